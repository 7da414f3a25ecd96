#!/usr/bin/python3
"""An SMTP server for the alert tests (aiosmtpd). Modes: "starttls" offers STARTTLS
and AUTH (required over TLS), "plain" offers neither TLS nor a secure AUTH,
"implicit" speaks TLS from the first byte with AUTH. Each accepted message and each
login is recorded as one JSON line. Prints "ready" once listening.

usage: smtp_server.py HOST PORT MODE CERT KEY USER PASSWORD LOG"""
import asyncio
import json
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

host, port, mode, cert, key, user, password, log_path = sys.argv[1:9]
port = int(port)


def encrypted(server, session):
    # After STARTTLS the session is renewed without its ssl data; the protocol knows.
    # With TLS from the first byte the transport itself carries it.
    transport = getattr(server, "transport", None)
    return session.ssl is not None or getattr(server, "_tls_protocol", None) is not None or \
        (transport is not None and transport.get_extra_info("sslcontext") is not None)


def record(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler:
    async def handle_DATA(self, server, session, envelope):
        record({"kind": "message", "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.content.decode("utf-8", "replace"), "tls": encrypted(server, session),
                "auth": session.authenticated, "at": time.time()})
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
        auth_data.password.decode() == password
    record({"kind": "auth", "mechanism": mechanism, "ok": ok, "tls": encrypted(server, session)})
    return AuthResult(success=ok)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)


class TestController(Controller):
    def factory(self):
        if mode == "starttls":
            return SMTP(self.handler, tls_context=ctx, require_starttls=False, authenticator=authenticator,
                        auth_require_tls=True)
        if mode == "implicit":
            return SMTP(self.handler, authenticator=authenticator, auth_require_tls=False)
        # plain: AUTH would only be offered over TLS, which this mode lacks
        return SMTP(self.handler, authenticator=authenticator, auth_require_tls=True)


kwargs = {}
if mode == "implicit":
    kwargs["ssl_context"] = ctx
controller = TestController(Handler(), hostname=host, port=port, **kwargs)
controller.start()
print("ready", flush=True)
try:
    asyncio.get_event_loop().run_forever()
except KeyboardInterrupt:
    pass
finally:
    controller.stop()
