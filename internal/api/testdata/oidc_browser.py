#!/usr/bin/python3
"""A scripted browser for the OIDC login tests.

    oidc_browser.py <api_base> <provider_id> <account> [--abort] [--nonce VALUE] [--client-ip IP]

Asks the API to start the login, follows the redirects to the provider, signs in
as <account> there (or refuses with --abort) and stops at the redirect back to the
API's callback, which it does not call: the test calls it with the cookie it
chooses. --nonce replaces the nonce of the authorization request before the
provider sees it. Prints one JSON object: the start's status, Location and
Set-Cookie lines, and the callback URL the provider sent the browser to.
"""
import json
import sys
import urllib.parse

import requests


def main():
    args = sys.argv[1:]
    api, provider, account = args[:3]
    opts = args[3:]
    abort = "--abort" in opts
    nonce = opts[opts.index("--nonce") + 1] if "--nonce" in opts else None
    client_ip = opts[opts.index("--client-ip") + 1] if "--client-ip" in opts else "127.0.0.1"

    s = requests.Session()
    start = s.get(f"{api}/api/v1/auth/oidc/{provider}/start", allow_redirects=False,
                  headers={"X-Real-IP": client_ip}, timeout=10)
    out = {
        "start_status": start.status_code,
        "start_location": start.headers.get("Location", ""),
        "set_cookie": start.raw.headers.getlist("Set-Cookie"),
        "callback_url": "",
        "provider_trail": [],
    }
    loc = out["start_location"]
    if start.status_code != 302 or not loc.startswith("http"):
        print(json.dumps(out))
        return
    if nonce is not None:
        u = urllib.parse.urlsplit(loc)
        q = [(k, nonce if k == "nonce" else v) for k, v in urllib.parse.parse_qsl(u.query)]
        loc = urllib.parse.urlunsplit(u._replace(query=urllib.parse.urlencode(q)))
    callback_prefix = f"{api}/api/v1/auth/oidc/{provider}/callback"
    for _ in range(12):
        if loc.startswith(callback_prefix):
            out["callback_url"] = loc
            break
        r = s.get(loc, allow_redirects=False, timeout=10)
        out["provider_trail"].append([r.status_code, urllib.parse.urlsplit(loc).path])
        if r.status_code in (301, 302, 303, 307, 308):
            loc = urllib.parse.urljoin(loc, r.headers["Location"])
            continue
        path = urllib.parse.urlsplit(loc).path
        if r.status_code == 200 and path.startswith("/interaction/"):
            action = "abort" if abort else "login?account=" + urllib.parse.quote(account)
            loc = urllib.parse.urljoin(loc, path.rstrip("/") + "/" + action)
            continue
        out["provider_error"] = r.text[:500]
        break
    print(json.dumps(out))


if __name__ == "__main__":
    main()
