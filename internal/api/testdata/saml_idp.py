#!/usr/bin/python3
# A SAML 2.0 identity provider for the SAML login tests, built on pysaml2 (signatures
# and encryption through the xmlsec1 program), serving on 127.0.0.1 only.
#
#   saml_idp.py PORT WORKDIR
#
# GET /metadata   the IdP's metadata (signing key, HTTP-Redirect single sign-on)
# GET /sso        takes the service provider's AuthnRequest (HTTP-Redirect binding;
#                 the SP's metadata is fetched from its entity ID on first contact);
#                 the "browser" adds user=<name> (the account that signs in) and
#                 mode=<how the answer is made>; answers the usual auto-posting
#                 HTML form with the SAMLResponse for the requester's ACS.
#
# Modes: signed (assertion signed), signed_response (response signed only),
# encrypted (assertion signed, then encrypted for the SP's encryption key), unsigned,
# tampered (signed, then a value changed), wrong_irt (answers another request ID),
# unsolicited (no InResponseTo), expired (validity ended ten minutes ago),
# wrong_audience (made for another service provider), wrong_destination; each also
# as artifact_<mode>: the answer by HTTP-Artifact, resolved at POST /ars (SOAP).
import base64
import hashlib
import html
import os
import subprocess
import sys
import threading
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import saml2.entity
import saml2.s_utils
import saml2.samlp
import saml2.time_util
from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT, BINDING_SOAP
from saml2.assertion import Policy
from saml2.config import IdPConfig
from saml2.metadata import create_metadata_string
from saml2.saml import NAME_FORMAT_BASIC, NAMEID_FORMAT_TRANSIENT, NameID
from saml2.server import Server

ACCOUNTS = {
    "alice": {"mail": ["alice@saml.test"], "displayName": ["Alice Saml"], "groups": ["net", "staff"]},
    "carol": {"mail": ["carol@saml.test"], "displayName": ["Carol Art"], "groups": ["net"]},
    "bob": {"mail": ["bob@saml.test"], "displayName": ["Bob"], "groups": ["net"]},
    "mallory": {"mail": ["mallory@saml.test"], "displayName": ["Mallory"], "groups": ["net"]},
    "erin": {"mail": ["erin@saml.test"], "displayName": ["Erin Enc"], "groups": ["admins"]},
    "nobody": {"mail": ["nobody@saml.test"], "displayName": ["No Role"], "groups": ["visitors"]},
}

AES128_CBC = "http://www.w3.org/2001/04/xmlenc#aes128-cbc"
ARTIFACTS = {}
OTHER_SP = "http://127.0.0.1:1/other-sp/metadata"


def main():
    port, work = int(sys.argv[1]), sys.argv[2]
    os.makedirs(work, exist_ok=True)
    key, cert = os.path.join(work, "idp.key"), os.path.join(work, "idp.crt")
    if not os.path.exists(cert):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=saml-test-idp"], check=True, capture_output=True)
    base = "http://127.0.0.1:%d" % port
    conf = IdPConfig()
    conf.load({
        "entityid": base + "/metadata",
        "service": {"idp": {
            "endpoints": {"single_sign_on_service": [(base + "/sso", BINDING_HTTP_REDIRECT)],
                          "artifact_resolution_service": [(base + "/ars", BINDING_SOAP)]},
            "name_id_format": [NAMEID_FORMAT_TRANSIENT],
            "policy": {"default": {"lifetime": {"minutes": 5}, "name_form": NAME_FORMAT_BASIC,
                                   "attribute_restrictions": None}},
            "want_authn_requests_signed": False,
        }},
        "key_file": key,
        "cert_file": cert,
        "encryption_keypairs": [{"key_file": key, "cert_file": cert}],
        "metadata": {},
        "xmlsec_binary": "/usr/bin/xmlsec1",
        "allow_unknown_attributes": True,
    })
    idp = Server(config=conf)
    # Assertions are encrypted with AES-128-CBC (one of the methods the service
    # provider's metadata lists) under an RSA-OAEP key transport; the library's
    # default session cipher is triple DES.
    pre = saml2.entity.pre_encryption_part
    saml2.entity.pre_encryption_part = lambda **kw: pre(msg_enc=AES128_CBC, **kw)
    encrypt = idp.sec.encrypt_assertion
    idp.sec.encrypt_assertion = lambda statement, enc_key, template, key_type=None, node_xpath=None: encrypt(
        statement, enc_key, template, key_type="aes-128", node_xpath=node_xpath)
    metadata = create_metadata_string(None, config=conf, valid=2).decode()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, fmt, *args):
            sys.stderr.write("idp: " + (fmt % args) + "\n")

        def reply(self, status, body, ctype):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            if urlparse(self.path).path != "/ars":
                return self.reply(404, "no such service", "text/plain")
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            try:
                with lock:
                    soap = resolve(idp, body)
            except Exception as e:
                return self.reply(400, "idp error: %r" % e, "text/plain")
            return self.reply(200, soap, "text/xml")

        def do_GET(self):
            url = urlparse(self.path)
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            if url.path == "/metadata":
                return self.reply(200, metadata, "application/samlmetadata+xml")
            if url.path != "/sso":
                return self.reply(404, "no such page", "text/plain")
            try:
                with lock:
                    body = answer(idp, work, q)
            except Exception as e:  # the test reads the reason from the page
                return self.reply(400, "idp error: %r" % e, "text/plain")
            return self.reply(200, body, "text/html")

    srv = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    srv.serve_forever()


def learn_sp(idp, work, issuer):
    """Loads the SP's metadata from its entity ID, and a copy of it under another
    entity ID (the service provider a wrong-audience answer is made for)."""
    if issuer in idp.metadata.keys():
        return
    with urllib.request.urlopen(issuer, timeout=10) as r:
        sp_xml = r.read().decode()
    n = len(os.listdir(work))
    own, other = os.path.join(work, "sp-%d.xml" % n), os.path.join(work, "sp-%d-other.xml" % n)
    open(own, "w").write(sp_xml)
    open(other, "w").write(sp_xml.replace('entityID="%s"' % issuer, 'entityID="%s"' % OTHER_SP))
    idp.metadata.load("local", own)
    idp.metadata.load("local", other)


def answer(idp, work, q):
    issuer = saml2.samlp.authn_request_from_string(
        zlib.decompress(base64.b64decode(q["SAMLRequest"]), -15).decode()).issuer.text
    learn_sp(idp, work, issuer)
    req = idp.parse_authn_request(q["SAMLRequest"], BINDING_HTTP_REDIRECT)
    msg = req.message
    mode = q.get("mode", "signed")
    artifact = mode.startswith("artifact_")
    if artifact:
        mode = mode[len("artifact_"):]
    user = q.get("user", "alice")
    sp = msg.issuer.text
    acs = msg.assertion_consumer_service_url
    in_response_to = msg.id
    if mode == "wrong_irt":
        in_response_to = "id-" + "0" * 40
    elif mode == "unsolicited":
        in_response_to = None
    audience = OTHER_SP if mode == "wrong_audience" else sp
    destination = acs + "-elsewhere" if mode == "wrong_destination" else acs
    lifetime = {"minutes": -10} if mode == "expired" else {"minutes": 5}
    policy = Policy({"default": {"lifetime": lifetime, "name_form": NAME_FORMAT_BASIC,
                                 "attribute_restrictions": None}})
    kwargs = dict(sign_assertion=mode not in ("unsigned", "signed_response", "encrypted_unsigned"),
                  sign_response=mode == "signed_response", release_policy=policy)
    if mode in ("encrypted", "encrypted_unsigned"):
        certs = idp.metadata.certs(sp, "spsso", use="encryption")
        body = "".join(certs[0].split())
        pem = "\n".join(body[i:i + 64] for i in range(0, len(body), 64))  # PEM's line length
        kwargs.update(encrypt_assertion=True, encrypt_cert_assertion=pem)
    name_id = NameID(format=NAMEID_FORMAT_TRANSIENT, text="saml-" + user)
    resp = idp.create_authn_response(dict(ACCOUNTS[user]), in_response_to, destination, audience,
                                     name_id=name_id, userid=user, **kwargs)
    xml = str(resp)
    if mode == "tampered":
        # After signing: the groups now ask for more than the IdP gave.
        xml = xml.replace(">net<", ">admins<")
        if ">admins<" not in xml:
            raise ValueError("nothing to tamper with")
    if artifact:
        # HTTP-Artifact: the browser carries only a reference; the response waits here
        # for the service provider's ArtifactResolve (SAML artifact type 4, the
        # resolution service of index 1 as the metadata numbers it, our source ID, a
        # fresh handle).
        art = base64.b64encode(b"\x00\x04\x00\x01" + hashlib.sha1(idp.config.entityid.encode()).digest() +
                               os.urandom(20)).decode()
        ARTIFACTS[art] = xml
        return ('<html><body><form method="post" action="%s"><input type="hidden" name="SAMLart" value="%s"/>'
                '</form></body></html>' % (html.escape(acs), html.escape(art)))
    # The browser always goes to the requester's ACS, whatever the response names.
    info = idp.apply_binding(BINDING_HTTP_POST, xml, acs, relay_state="", response=True)
    return "".join(info["data"]) if isinstance(info["data"], list) else info["data"]


def resolve(idp, soap):
    """Answers an ArtifactResolve with the response the artifact stands for, once."""
    req = idp.parse_artifact_resolve(soap)
    xml = ARTIFACTS.pop(req.artifact.text, None)
    status = "urn:oasis:names:tc:SAML:2.0:status:Success"
    inner = ""
    if xml is not None:
        inner = xml.split("?>", 1)[1] if xml.startswith("<?xml") else xml
    return ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            '<samlp:ArtifactResponse xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
            'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="%s" InResponseTo="%s" Version="2.0" '
            'IssueInstant="%s"><saml:Issuer>%s</saml:Issuer><samlp:Status><samlp:StatusCode Value="%s"/>'
            '</samlp:Status>%s</samlp:ArtifactResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>') % (
        saml2.s_utils.sid(), req.id, saml2.time_util.instant(), idp.config.entityid, status, inner)


if __name__ == "__main__":
    main()
