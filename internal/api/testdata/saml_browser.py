#!/usr/bin/python3
"""A scripted browser for the SAML login tests.

    saml_browser.py <api_base> <provider_id> <account> <mode> [--client-ip IP]

Asks the API to start the login, follows its redirect to the identity provider
(saml_idp.py), signs in there as <account> (the IdP makes its answer as <mode>
says) and stops at the auto-posting form that would carry the answer back to the
API's assertion consumer, which it does not post: the test posts it with the cookie
it chooses. Prints one JSON object: the start's status, Location and Set-Cookie
lines, the authentication request the redirect carried (inflated), the form's
action and its fields, and the response document the form carries (decoded).
"""
import base64
import html
import json
import re
import sys
import urllib.parse
import zlib

import requests


def main():
    args = sys.argv[1:]
    api, provider, account, mode = args[:4]
    opts = args[4:]
    client_ip = opts[opts.index("--client-ip") + 1] if "--client-ip" in opts else "127.0.0.1"

    s = requests.Session()
    start = s.get(f"{api}/api/v1/auth/saml/{provider}/start", allow_redirects=False,
                  headers={"X-Real-IP": client_ip}, timeout=10)
    out = {
        "start_status": start.status_code,
        "start_location": start.headers.get("Location", ""),
        "set_cookie": start.raw.headers.getlist("Set-Cookie"),
        "request_xml": "",
        "idp_status": 0,
        "action": "",
        "fields": {},
        "post_body": "",
        "response_xml": "",
    }
    loc = out["start_location"]
    if start.status_code != 302 or not loc.startswith("http"):
        print(json.dumps(out))
        return
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(loc).query))
    if "SAMLRequest" in query:
        out["request_xml"] = zlib.decompress(base64.b64decode(query["SAMLRequest"]), -15).decode()
    # The IdP's sign-in page: this browser names the account and the way to answer.
    r = s.get(loc + "&" + urllib.parse.urlencode({"user": account, "mode": mode}), timeout=30)
    out["idp_status"] = r.status_code
    page = r.text
    m = re.search(r'<form[^>]*action="([^"]*)"', page)
    if m:
        out["action"] = html.unescape(m.group(1))
    fields = {}
    for tag in re.findall(r"<input[^>]*>", page):
        name = re.search(r'name="([^"]*)"', tag)
        value = re.search(r'value="([^"]*)"', tag)
        if name:
            fields[html.unescape(name.group(1))] = html.unescape(value.group(1)) if value else ""
    out["fields"] = fields
    out["post_body"] = urllib.parse.urlencode(fields)
    if "SAMLResponse" in fields:
        out["response_xml"] = base64.b64decode(fields["SAMLResponse"]).decode(errors="replace")
    if not m:
        out["page"] = page[:2000]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
