#!/usr/bin/env python3
"""The device terminal from a browser's side: python3-websockets against `lantix api`,
which dials a real OpenSSH sshd and an inetutils telnetd in the test's namespace.

Usage: terminal_scenario.py PHASE API_URL SECRET DB_URL USERS_JSON LAB_JSON
Prints "terminal phase PHASE passed" when every check held."""

import asyncio
import base64
import http.client
import json
import socket
import subprocess
import sys
import time
import urllib.parse
import uuid

import jwt
import websockets
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PHASE, API, SECRET, DB = sys.argv[1:5]
USERS = json.loads(sys.argv[5])
LAB = json.loads(sys.argv[6])
U = urllib.parse.urlparse(API)
WS = "ws://%s/api/v1/ws/ssh" % U.netloc
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def token(who):
    uid, role = USERS[who]["id"], USERS[who]["role"]
    now = int(time.time())
    return jwt.encode({"iss": "lantix", "sub": uid, "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                       "exp": now + 900, "typ": "access", "uid": uid, "usr": who, "rol": role},
                      SECRET, algorithm="HS256")


def psql(sql):
    return subprocess.run(["psql", DB, "-Atq", "-c", sql], capture_output=True, text=True, check=True).stdout.strip()


def setting(key, value):
    psql("INSERT INTO system_setting (key, value) VALUES ('%s', '%s') "
         "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value" % (key, value))


def rest(method, path, who):
    c = http.client.HTTPConnection(U.hostname, U.port, timeout=30)
    c.request(method, "/api/v1" + path, headers={"Cookie": "lantix_access=" + token(who)})
    r = c.getresponse()
    body = r.read()
    c.close()
    try:
        return r.status, json.loads(body)
    except ValueError:
        return r.status, body


def sessions():
    return int(psql("SELECT count(*) FROM ssh_session"))


class Term:
    def __init__(self, ws):
        self.ws, self.out, self.texts = ws, b"", []
        self.close_code, self.close_reason = None, None

    async def until(self, needle, timeout=20):
        """Reads output until `needle` (bytes) shows up after what was read before."""
        deadline = time.monotonic() + timeout
        start = len(self.out)
        while needle not in self.out[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                m = await asyncio.wait_for(self.ws.recv(), left)
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                return False
            if isinstance(m, bytes):
                self.out += m
            else:
                self.texts.append(m)
        return True

    async def closed(self, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            try:
                m = await asyncio.wait_for(self.ws.recv(), left)
                if isinstance(m, bytes):
                    self.out += m
                else:
                    self.texts.append(m)
            except websockets.ConnectionClosed as e:
                rcvd = e.rcvd
                return (rcvd.code, rcvd.reason) if rcvd else (None, None)
            except asyncio.TimeoutError:
                return None, None

    async def send(self, data):
        await self.ws.send(data)


async def connect(host, who="engineer", origin=None, auth=True):
    headers = {"Cookie": "lantix_access=" + token(who)} if auth else {}
    ws = await websockets.connect(WS + "?host=" + urllib.parse.quote(host), extra_headers=headers, origin=origin,
                                  compression=None, max_size=None, open_timeout=20)
    return Term(ws)


async def refused_before_upgrade(host, status, what, **kw):
    try:
        t = await connect(host, **kw)
        await t.ws.close()
        check(False, what + ": upgrade accepted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == status, "%s: status %s, want %s" % (what, e.status_code, status))


async def login(t, password=None, prompt=b"Password: "):
    if not check(await t.until(prompt), "password prompt, got %r" % t.out[-200:]):
        return False
    await t.send((password or LAB["password"]) + "\r")
    return check(await t.until(b"$ "), "shell prompt, got %r" % t.out[-200:])


async def auth(t, user=None):
    await t.send(json.dumps({"type": "auth", "username": user or LAB["user"], "password": "ignored"}))


async def shell_session(host, record_check=None):
    t = await connect(host)
    await auth(t)
    if not await login(t):
        return None
    await t.send("stty size\r")
    check(await t.until(b"24 80"), "initial size 24x80: %r" % t.out[-200:])
    await t.send(json.dumps({"type": "resize", "cols": 0, "rows": 40}))   # ignored
    await t.send(json.dumps({"type": "resize", "cols": "100", "rows": 40}))  # dropped
    await t.send(json.dumps({"type": "resize", "cols": 100, "rows": 40}))
    await asyncio.sleep(0.3)
    await t.send("stty size\r")
    check(await t.until(b"40 100"), "stty size follows the resize: %r" % t.out[-200:])
    # A JSON text of another type is terminal input: the shell sees it as a command.
    await t.send('{"type":"other"}\r')
    check(await t.until(b"other"), "other JSON reaches the shell as input")
    await t.send("echo done-$((6*7))\r")
    check(await t.until(b"done-42"), "command output")
    await t.send("exit\r")
    code, reason = await t.closed()
    check((code, reason) == (1000, "SSH session ended"), "shell end closes 1000: %s %r" % (code, reason))
    return t


async def auth_timeout():
    t = await connect(LAB["main"])
    t0 = time.monotonic()
    code, reason = await t.closed(timeout=75)
    took = time.monotonic() - t0
    check((code, reason) == (1008, "auth timeout"), "auth timeout close: %s %r" % (code, reason))
    check(55 <= took <= 70, "auth timeout after about 60 s, took %.1f" % took)


async def phase_main():
    slow = asyncio.ensure_future(auth_timeout())
    before = sessions()

    # Refusals before the upgrade: plain HTTP answers, no record.
    await refused_before_upgrade(LAB["main"], 401, "no claims", auth=False)
    await refused_before_upgrade(LAB["main"], 403, "operator role", who="operator")
    await refused_before_upgrade("", 400, "no host")
    await refused_before_upgrade("198.18.99.99", 403, "unknown device")
    await refused_before_upgrade("/" + LAB["main"], 403, "leading slash keeps the slash")
    for rid in LAB["blocked"]:
        await refused_before_upgrade(rid, 403, "blocked dial host of " + rid)
    await refused_before_upgrade(LAB["main"], 403, "foreign origin", origin="https://evil.example.test")
    setting("security.disable_ssh_proxy", "true")
    await refused_before_upgrade(LAB["main"], 403, "proxy disabled")
    setting("security.disable_ssh_proxy", "false")
    check(sessions() == before, "no record for refusals before the upgrade")

    # Refusals after the upgrade, before any dial: 1008 and no record.
    for msg, reason in [(b"\x01binary", "expected text message for auth"),
                        ("not json", "invalid auth message"),
                        (json.dumps({"type": "hello", "username": "x"}), "invalid auth message"),
                        (json.dumps({"type": "auth", "username": 5}), "invalid auth message"),
                        (json.dumps({"type": "auth", "username": ""}), "username is required")]:
        t = await connect(LAB["main"], origin="https://ui.example.test")
        await t.send(msg)
        code, got = await t.closed()
        check((code, got) == (1008, reason), "first message %r: %s %r" % (msg, code, got))
    check(sessions() == before, "no record for refused auth messages")

    # The /32 form names the device; kbd-int login, sizes, resize, exit.
    t = await shell_session(LAB["main"] + "/32")
    pinned = psql("SELECT key_type || ' ' || fingerprint FROM ssh_known_host WHERE host = '%s' AND port = 22" % LAB["main"])
    check(pinned == "ssh-rsa " + LAB["main_rsa_fp"], "ssh-rsa pinned for the RSA+Ed25519 host: %r" % pinned)
    rec = json.loads(psql("SELECT row_to_json(s) FROM ssh_session s ORDER BY started_at DESC LIMIT 1"))
    check(rec["protocol"] == "ssh" and rec["device_router_id"] == LAB["main"] and rec["ended_at"] is not None
          and rec["device_username"] == LAB["user"], "session record: %r" % rec)
    if t:
        check(rec["bytes_received"] == len(t.out), "bytes_received %s = shown %s" % (rec["bytes_received"], len(t.out)))
        check(rec["bytes_sent"] > 0, "bytes_sent counted")

    # Three refused logins: two retry notices, the final failure, one record.
    before = sessions()
    t = await connect(LAB["main"])
    await auth(t)
    for i in range(3):
        check(await t.until(b"Password: ", timeout=30), "prompt %d" % (i + 1))
        await t.send("wrong-%d\r" % i)
    code, reason = await t.closed(timeout=40)
    check(t.out.count(b"\r\nPermission denied, please try again.\r\n") == 2, "two retry notices: %r" % t.out)
    check(t.out.endswith(b"\r\nAuthentication failed.\r\n"), "final failure notice: %r" % t.out[-80:])
    check((code, reason) == (1000, "auth failed"), "auth failed close: %s %r" % (code, reason))
    check(sessions() == before + 1, "one record for three attempts")
    check(b"wrong-" not in t.out, "a password prompt without echo shows no password")

    # The browser leaves while the device keeps its shell busy: the input ends (end of
    # file to the device) and the channel is closed 5 s later, ending the record.
    t = await connect(LAB["main"])
    await auth(t)
    if await login(t):
        await t.send("sleep 600\r")
        await asyncio.sleep(0.5)
        sid = psql("SELECT id FROM ssh_session ORDER BY started_at DESC LIMIT 1")
        await t.ws.close()
        t0 = time.monotonic()
        ended = ""
        while time.monotonic() - t0 < 15 and not ended:
            ended = psql("SELECT ended_at FROM ssh_session WHERE id = '%s' AND ended_at IS NOT NULL" % sid)
            await asyncio.sleep(0.2)
        took = time.monotonic() - t0
        check(ended != "" and 4 <= took <= 8, "a held shell ends about 5 s after the browser left (%.1f s)" % took)

    # The legacy-only sshd.
    t = await connect(LAB["legacy"])
    await auth(t)
    if await login(t):
        await t.send("echo legacy-$((40+2))\r")
        check(await t.until(b"legacy-42"), "legacy sshd shell")
        await t.send("exit\r")
        await t.closed()

    # Port 22 refused, fallback off: one notice and 1000 "SSH failed".
    setting("ssh.allow_telnet_fallback", "false")
    t = await connect(LAB["telnet"])
    await auth(t)
    code, reason = await t.closed()
    check(t.out == b"SSH connection failed. Telnet fallback is disabled (cleartext credentials).\r\n",
          "fallback-off notice: %r" % t.out)
    check((code, reason) == (1000, "SSH failed"), "fallback-off close: %s %r" % (code, reason))

    # Fallback on: telnetd's login prompt reaches the browser, the record says telnet;
    # the device ending the connection closes the websocket.
    setting("ssh.allow_telnet_fallback", "true")
    t = await connect(LAB["telnet"])
    await auth(t)
    check(await t.until(b"login:", timeout=20), "telnet login prompt: %r" % t.out)
    check(t.out.startswith(b"WARNING: SSH failed, falling back to telnet (cleartext)...\r\nConnected via telnet\r\n"),
          "fallback notices: %r" % t.out[:120])
    check(b"\xff" not in t.out, "no negotiation bytes reach the browser")
    rec = psql("SELECT protocol FROM ssh_session ORDER BY started_at DESC LIMIT 1")
    check(rec == "telnet", "fallback record protocol: %r" % rec)
    subprocess.run(LAB["kill_telnet"], shell=True)
    code, reason = await t.closed(timeout=15)
    check((code, reason) == (1000, "telnet session ended"), "device closed telnet: %s %r" % (code, reason))
    setting("ssh.allow_telnet_fallback", "false")

    # Recording on (the server has an encryption key).
    setting("ssh.session_recording", "true")
    t = await shell_session(LAB["main"])
    setting("ssh.session_recording", "false")
    sid = psql("SELECT id FROM ssh_session ORDER BY started_at DESC LIMIT 1")
    sizes = [int(x) for x in psql("SELECT length(data) FROM ssh_session_log WHERE session_id = '%s' "
                                  "ORDER BY chunk_index" % sid).split()]
    check(len(sizes) >= 1, "chunks stored")
    raw = bytes.fromhex(psql("SELECT encode(data, 'hex') FROM ssh_session_log WHERE session_id = '%s' "
                             "AND chunk_index = 0" % sid))
    check(raw[:4] == b"ENC\x00", "stored chunk carries the marker")
    plain = AESGCM(base64.b64decode(LAB["key"])).decrypt(raw[4:16], raw[16:], None)
    check(t is not None and t.out.startswith(plain), "python3-cryptography decrypts chunk 0 to the shown output")
    status, chunks = rest("GET", "/ssh/sessions/%s/log" % sid, "engineer")
    check(status == 200, "log status %s" % status)
    if status == 200 and t:
        replay = b"".join(base64.b64decode(c["data"]) for c in chunks)
        check(replay == t.out, "log replays the output byte for byte (%d vs %d)" % (len(replay), len(t.out)))
        check([c["chunk_index"] for c in chunks] == list(range(len(chunks))), "chunk indexes in order")

    # Session list, one session, and who sees what.
    op_sid = psql("INSERT INTO ssh_session (user_id, device_router_id, protocol, client_ip) VALUES ('%s', '%s', "
                  "'ssh', '127.0.0.1') RETURNING id" % (USERS["operator"]["id"], LAB["main"]))
    status, body = rest("GET", "/ssh/sessions?router_id=%s&limit=5000" % LAB["main"], "operator")
    check(status == 200 and [s["id"] for s in body["sessions"]] == [op_sid] and body["limit"] == 1000,
          "operator sees only their own, limit 5000 gives 1000: %s %r" % (status, body))
    status, body = rest("GET", "/ssh/sessions?limit=-3&offset=-2", "engineer")
    check(status == 200 and body["limit"] == 50 and body["offset"] == 0 and body["total"] >= 5,
          "engineer sees everyone's, limit -3 gives 50: %s %r" % (status, body.get("total") if isinstance(body, dict) else body))
    status, _ = rest("GET", "/ssh/sessions/%s" % sid, "operator")
    check(status == 403, "operator reading another's session: %s" % status)
    status, _ = rest("GET", "/ssh/sessions/%s/log" % sid, "operator")
    check(status == 403, "operator reading another's log: %s" % status)
    status, body = rest("GET", "/ssh/sessions/%s" % op_sid, "operator")
    check(status == 200 and body["id"] == op_sid, "operator reads their own session")
    status, body = rest("GET", "/ssh/sessions/%s/log" % op_sid, "operator")
    check(status == 200 and body == [], "a session that printed nothing has an empty log: %r" % body)
    status, _ = rest("GET", "/ssh/sessions/%s" % uuid.uuid4(), "engineer")
    check(status == 404, "unknown session: %s" % status)

    await slow


async def phase_rekeyed():
    t = await connect(LAB["main"])
    await auth(t)
    code, reason = await t.closed()
    check(t.out.startswith(b"\r\nWARNING: SSH host key changed for " + LAB["main"].encode() +
                           b" -- possible man-in-the-middle attack."), "warning line: %r" % t.out)
    notice = json.loads(t.texts[0]) if t.texts else {}
    check(notice.get("type") == "hostkey_mismatch" and notice.get("host") == LAB["main"] and notice.get("port") == 22
          and notice.get("stored_fingerprint") == LAB["main_rsa_fp"] and notice.get("stored_key_type") == "ssh-rsa"
          and notice.get("offered_fingerprint") == LAB["new_rsa_fp"], "mismatch frame: %r" % notice)
    check((code, reason) == (1008, "host key mismatch"), "mismatch close: %s %r" % (code, reason))
    pinned = psql("SELECT fingerprint FROM ssh_known_host WHERE host = '%s'" % LAB["main"])
    check(pinned == LAB["main_rsa_fp"], "a changed key never replaces the pin")

    status, _ = rest("DELETE", "/admin/ssh/known-hosts?host=%s" % LAB["main"], "engineer")
    check(status == 403, "engineer cannot clear: %s" % status)
    for q, want in [("", 400), ("?host=%20", 400), ("?host=x&port=0", 400), ("?host=x&port=70000", 400),
                    ("?host=x&port=abc", 400)]:
        status, _ = rest("DELETE", "/admin/ssh/known-hosts" + q, "admin")
        check(status == want, "clear %r: %s" % (q, status))
    status, body = rest("DELETE", "/admin/ssh/known-hosts?host=%%20%s%%20&offered_fp=%s" %
                        (LAB["main"], urllib.parse.quote(LAB["new_rsa_fp"])), "admin")
    check(status == 200 and body == {"cleared": True, "host": LAB["main"], "port": 22,
                                     "fingerprint": LAB["main_rsa_fp"], "key_type": "ssh-rsa"}, "clear: %s %r" % (status, body))
    audit = psql("SELECT entity_id || ' ' || (detail->>'reported_offered_fingerprint') FROM audit_log "
                 "WHERE entity_type = 'ssh_known_host' AND action = 'clear'")
    check(audit == "%s:22 %s" % (LAB["main"], LAB["new_rsa_fp"]), "audit entry: %r" % audit)
    status, _ = rest("DELETE", "/admin/ssh/known-hosts?host=%s" % LAB["main"], "admin")
    check(status == 404, "second clear: %s" % status)

    await shell_session(LAB["main"])
    pinned = psql("SELECT fingerprint FROM ssh_known_host WHERE host = '%s'" % LAB["main"])
    check(pinned == LAB["new_rsa_fp"], "the next connection pins the new key: %r" % pinned)


async def phase_hold():
    """An open shell that the server's shutdown must end."""
    t = await connect(LAB["main"])
    await auth(t)
    if await login(t):
        print("holding", flush=True)
        code, reason = await t.closed(timeout=60)
        print("closed", code, reason, flush=True)


def api_alive():
    """The api process exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % LAB["api_pid"]) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def health_seconds():
    c = http.client.HTTPConnection(U.hostname, U.port, timeout=10)
    t0 = time.monotonic()
    c.request("GET", "/api/v1/health")
    status = c.getresponse().status
    c.close()
    return status, time.monotonic() - t0


async def phase_flood():
    """A shell that writes without end to a browser that stops reading (a 4 KiB receive
    buffer), next to a browser whose terminal keeps answering: the api stays up, the
    other terminal keeps working, and the stalled one is ended by the send limit."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((U.hostname, U.port))
    ws = await websockets.connect(WS + "?host=" + urllib.parse.quote(LAB["main"]), sock=s, compression=None,
                                  max_size=None, max_queue=1, read_limit=4096, open_timeout=20,
                                  extra_headers={"Cookie": "lantix_access=" + token("admin")})
    flood = Term(ws)
    await auth(flood)
    if not await login(flood):
        return
    other = await connect(LAB["main"])
    await auth(other)
    if not await login(other):
        return
    admin = USERS["admin"]["id"]
    await flood.send("yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\r")
    # From here the flood browser reads nothing.
    t0, n, worst, ended = time.monotonic(), 0, 0.0, None
    while time.monotonic() - t0 < 60:
        if not check(api_alive(), "the api is alive %.1f s into the flood" % (time.monotonic() - t0)):
            return
        status, took = await asyncio.to_thread(health_seconds)
        worst = max(worst, took)
        check(status == 200, "GET /health answers during the flood: %s" % status)
        n += 1
        await other.send("echo tick-$((%d+1000))\r" % n)
        check(await other.until(b"tick-%d" % (n + 1000), timeout=10), "the other terminal answers tick %d" % n)
        open_rows = psql("SELECT count(*) FROM ssh_session WHERE user_id = '%s' AND ended_at IS NULL" % admin)
        if open_rows == "0":
            ended = time.monotonic() - t0
            break
        await asyncio.sleep(0.5)
    check(ended is not None and 20 <= ended <= 50,
          "the stalled terminal is ended by the send limit (after %s s)" % ended)
    check(worst < 5, "GET /health within 5 s throughout the flood (worst %.3f s)" % worst)
    got = int(psql("SELECT coalesce(max(bytes_received), 0) FROM ssh_session WHERE user_id = '%s'" % admin))
    check(got > 100000, "the shell wrote much more than the browser took: %d bytes" % got)
    # Drained now, the stalled connection ends: its socket was closed under it.
    code, _ = await flood.closed(timeout=20)
    check(flood.ws.closed, "the stalled connection is closed once drained (%s)" % code)
    await other.send("exit\r")
    await other.closed()
    check(api_alive(), "the api is alive after the flood")
    print("flood: the stalled terminal ended after %s s; %d bytes from the shell; %d ticks answered; "
          "worst /health %.3f s" % (ended and round(ended, 1), got, n, worst), flush=True)


asyncio.run({"main": phase_main, "rekeyed": phase_rekeyed, "hold": phase_hold, "flood": phase_flood}[PHASE]())
if failures:
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("terminal phase %s passed" % PHASE)
