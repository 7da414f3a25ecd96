#!/usr/bin/python3
"""The websocket hub seen from outside: a running `lantix api`, a real nats-server
(published to over its own text protocol), and independent websocket clients
(python3-websockets).

Arguments: API base URL (http://127.0.0.1:PORT), NATS URL (nats://127.0.0.1:PORT),
the token signing key, one listed CORS origin; HUB_USERS holds the IDs of accounts
that exist (comma-separated): a token only opens a connection for a real, active
account. Exits non-zero at the first failed
check, naming it.
"""
import asyncio, http.client, json, os, socket, sys, time, urllib.parse, uuid

import jwt
import websockets

BASE, NATS, SECRET, CORS_ORIGIN = sys.argv[1:5]
API = urllib.parse.urlparse(BASE)
WS = "ws://%s:%d/api/v1/ws/topology" % (API.hostname, API.port)
NATS_ADDR = urllib.parse.urlparse(NATS)


def check(cond, what, extra=""):
    if not cond:
        print("FAILED:", what, extra)
        sys.exit(1)
    print("ok:", what)


_users = [u for u in os.environ.get("HUB_USERS", "").split(",") if u]


def next_user():
    """A fresh existing account for every client that must count on its own."""
    if not _users:
        print("FAILED: HUB_USERS ran out of accounts")
        sys.exit(1)
    return _users.pop()


def token(uid, role):
    now = int(time.time())
    return jwt.encode({"iss": "lantix", "sub": uid, "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                       "exp": now + 900, "typ": "access", "uid": uid, "usr": "u-" + uid[:8], "rol": role},
                      SECRET, algorithm="HS256")


class Nats:
    """A publisher speaking the NATS text protocol directly."""

    def __init__(self):
        self.s = socket.create_connection((NATS_ADDR.hostname, NATS_ADDR.port), timeout=10)
        self.s.recv(4096)  # INFO
        self.s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')

    def pub(self, subject, payload):
        data = payload if isinstance(payload, bytes) else json.dumps(payload, separators=(",", ":")).encode()
        self.s.sendall(b"PUB %s %d\r\n%s\r\n" % (subject.encode(), len(data), data))

    def flush(self):
        self.s.sendall(b"PING\r\n")
        buf = b""
        while b"PONG" not in buf:
            buf += self.s.recv(4096)


nats = Nats()


async def connect(uid, role, origin=None, **kw):
    headers = {"Cookie": "lantix_access=" + token(uid, role)}
    return await websockets.connect(WS, extra_headers=headers, origin=origin, compression=None, **kw)


async def recv_json(ws, timeout=5):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def recv_until(ws, pred, timeout=5):
    """Messages up to and including the first for which pred holds."""
    got = []
    deadline = time.monotonic() + timeout
    while True:
        m = await recv_json(ws, max(0.05, deadline - time.monotonic()))
        got.append(m)
        if pred(m):
            return got


async def settle(ws, subject, blocked_key, blocked_value):
    """Waits until the client's last choice is in force: a probe it must not receive
    is followed by a marker it receives; repeats until the probe stays out."""
    for n in range(100):
        tag = "%s-%d" % (uuid.uuid4(), n)
        nats.pub(subject, {blocked_key: blocked_value, "probe": tag})
        nats.pub(subject, {"marker": tag})
        nats.flush()
        got = await recv_until(ws, lambda m: m.get("marker") == tag)
        if not any(m.get("probe") == tag for m in got):
            return
    check(False, "the client's choice took effect")


def raw_upgrade(uid, role, origin=None):
    """The handshake request over a plain socket: status line and body as sent."""
    s = socket.create_connection((API.hostname, API.port), timeout=10)
    req = ("GET /api/v1/ws/topology HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Cookie: lantix_access=%s\r\n" % (API.hostname, API.port, token(uid, role)))
    if origin:
        req += "Origin: %s\r\n" % origin
    s.sendall((req + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return status, body, s


def get(path, role):
    c = http.client.HTTPConnection(API.hostname, API.port, timeout=10)
    c.request("GET", "/api/v1" + path, headers={"Cookie": "lantix_access=" + token(next_user(), role)})
    r = c.getresponse()
    return r.status, r.read()


async def filters():
    plain = await connect(next_user(), "viewer")
    chooser = await connect(next_user(), "engineer")
    empty = await connect(next_user(), "engineer")
    await chooser.send(json.dumps({"type": "subscribe", "area_ids": ["area-A"]}))
    await empty.send(json.dumps({"type": "subscribe", "area_ids": []}))
    await settle(chooser, "lantix.topology.diff", "area_id", "area-B")
    await settle(empty, "lantix.topology.diff", "area_id", "area-A")

    for subject in ("lantix.topology.diff", "lantix.event", "lantix.incident"):
        nats.pub(subject, {"area_id": "area-A", "n": 1})
        nats.pub(subject, {"area_id": "area-B", "n": 2})
        nats.pub(subject, {"n": 3})
        nats.pub(subject, {"outer": {"area_id": "area-B"}, "area_id": "area-A", "n": 4})
        nats.pub(subject, {"done": subject})
        nats.flush()
        want = {"plain": [1, 2, 3, 4], "chooser": [1, 3], "empty": [3]}
        for name, ws in (("plain", plain), ("chooser", chooser), ("empty", empty)):
            got = await recv_until(ws, lambda m: m.get("done") == subject)
            ns = [m["n"] for m in got if "n" in m]
            check(ns == want[name], "%s: %s receives %s" % (subject, name, want[name]), ns)

    # Every client gets alerts, traffic data, BGP, enrichment and MPLS messages, but
    # never the traffic boost request. Each subject has its own delivery order, so
    # the boost is checked against a marker on the traffic subscription itself.
    wanted = ["lantix.alerts", "lantix.traffic.interfaces", "lantix.bgp.diff", "lantix.enrichment.updated",
              "lantix.mpls.tunnel.diff.n1", "lantix.mpls.l3vpn.diff.n1", "lantix.mpls.pw.diff.n1"]
    nats.pub("lantix.traffic.boost", {"area_id": "area-B", "subject": "lantix.traffic.boost"})
    for subject in wanted:
        nats.pub(subject, {"area_id": "area-B", "subject": subject})
    nats.pub("lantix.traffic.zz", {"done": "traffic"})
    nats.flush()
    for name, ws in (("plain", plain), ("chooser", chooser), ("empty", empty)):
        seen = []
        deadline = time.monotonic() + 5
        while not (set(wanted) <= set(seen) and "traffic" in seen) and time.monotonic() < deadline:
            m = await recv_json(ws, deadline - time.monotonic())
            if "subject" in m:
                seen.append(m["subject"])
            if m.get("done") == "traffic":
                seen.append("traffic")
        check(set(wanted) <= set(seen) and "lantix.traffic.boost" not in seen,
              "%s receives every broadcast subject but the boost request" % name, seen)

    # Layer-2 diffs: by network once chosen, all again after l2_unsubscribe.
    await chooser.send(json.dumps({"type": "l2_subscribe", "network_id": "net-N"}))
    await settle(chooser, "lantix.l2.diff.net-M", "network_id", "net-M")
    for label, wanted in (("chosen", [1, 3]), ("unsubscribed", [1, 2, 3])):
        nats.pub("lantix.l2.diff.net-N", {"network_id": "net-N", "n": 1})
        nats.pub("lantix.l2.diff.net-M", {"network_id": "net-M", "n": 2})
        nats.pub("lantix.l2.diff.x", {"n": 3})
        nats.pub("lantix.l2.diff.x", {"done": label})
        nats.flush()
        got = await recv_until(chooser, lambda m: m.get("done") == label)
        ns = [m["n"] for m in got if "n" in m]
        check(ns == wanted, "layer-2 diffs when %s: %s" % (label, wanted), ns)
        got = await recv_until(plain, lambda m: m.get("done") == label)
        check([m["n"] for m in got if "n" in m] == [1, 2, 3], "a client that never chose gets every L2 diff")
        if label == "chosen":
            await chooser.send(json.dumps({"type": "l2_unsubscribe"}))
            # l2_unsubscribe has no answer: wait until net-M arrives again.
            for _ in range(100):
                nats.pub("lantix.l2.diff.net-M", {"network_id": "net-M", "again": 1})
                nats.flush()
                try:
                    m = await recv_json(chooser, 0.2)
                    if m.get("again"):
                        break
                except asyncio.TimeoutError:
                    pass
            # Drain what `plain` got meanwhile.
            while True:
                try:
                    await recv_json(plain, 0.2)
                except asyncio.TimeoutError:
                    break
    for ws in (plain, chooser, empty):
        await ws.close()


async def logs():
    eng = await connect(next_user(), "engineer")
    adm = await connect(next_user(), "admin")
    await eng.send(json.dumps({"type": "log_subscribe"}))
    await adm.send(json.dumps({"type": "log_subscribe"}))
    m = {}
    for n in range(100):
        line = {"type": "log", "timestamp": "2026-01-01T00:00:00Z", "level": "warn", "service": "engine",
                "message": "Collector TIMEOUT on area %d" % n}
        nats.pub("lantix.logs.engine.warn", line)
        nats.flush()
        try:
            got = await recv_until(adm, lambda x: x.get("type") == "log" and x.get("service") == "engine", 0.3)
            m = got[-1]
            break
        except asyncio.TimeoutError:
            pass
    check(m.get("service") == "engine", "an administrator who asked receives log lines")
    nats.pub("lantix.logs.engine.info", {"type": "log", "timestamp": "2026-01-01T00:00:01Z", "level": "info",
                                         "service": "engine", "message": "quiet line"})
    nats.pub("lantix.logs.api.error", {"type": "log", "timestamp": "2026-01-01T00:00:02Z", "level": "error",
                                       "service": "api", "message": "another timeout"})
    nats.pub("lantix.logs.api.error", b"not a log line")
    nats.flush()
    got = await recv_until(adm, lambda m: m.get("message") == "another timeout")
    # The hub has handled every log line by now; an alert after them closes the check.
    nats.pub("lantix.alerts", {"done": "logs"})
    nats.flush()
    got = await recv_until(eng, lambda m: m.get("done") == "logs")
    check(all(m.get("type") != "log" for m in got), "an engineer's log_subscribe changes nothing")
    check(eng.open, "and leaves the connection open")

    status, body = get("/logs?level=warn&search=timeout", "admin")
    doc = json.loads(body)
    check(status == 200 and doc["logs"][0]["message"] == "another timeout"
          and all(l["level"] in ("warn", "error") for l in doc["logs"]) and doc["total"] >= 3,
          "GET /logs filters by level and search, newest first", body[:300])
    status, body = get("/logs?service=api&limit=abc", "admin")
    doc = json.loads(body)
    # The api's own lines travel the bus too, so "api" holds more than the one sent here.
    check(status == 200 and doc["logs"] and all(l["service"] == "api" for l in doc["logs"])
          and any(l["message"] == "another timeout" for l in doc["logs"]) and len(doc["logs"]) <= 200,
          "service filter; a bad limit is ignored", body[:300])
    status, body = get("/logs?level=verbose&limit=2", "admin")
    check(status == 200 and len(json.loads(body)["logs"]) == 2, "an unknown level passes every line; limit 2")
    status, _ = get("/logs", "engineer")
    check(status == 403, "GET /logs is for administrators", status)
    await eng.close()
    await adm.close()


async def close_codes():
    ws = await connect(next_user(), "viewer")
    await ws.send("this is not json")
    try:
        await asyncio.wait_for(ws.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    check(ws.close_code == 1007, "a message that is not JSON closes with 1007", ws.close_code)
    ws = await connect(next_user(), "viewer")
    await ws.send(json.dumps({"type": "subscribe", "area_ids": ["x" * 4100]}))
    try:
        await asyncio.wait_for(ws.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    check(ws.close_code == 1009, "a message above 4096 bytes closes with 1009", ws.close_code)
    ws = await connect(next_user(), "viewer")
    await ws.send('{"type":"subscribe","area_ids":[],"x":' + "[" * 1500 + "]" * 1500 + "}")
    try:
        await asyncio.wait_for(ws.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    check(ws.close_code == 1007, "a message nested past 64 levels closes with 1007", ws.close_code)
    ws = await connect(next_user(), "viewer")
    await ws.send(b"\x00\x01binary")
    try:
        await asyncio.wait_for(ws.recv(), 5)
    except websockets.ConnectionClosed:
        pass
    check(ws.close_code == 1007, "a binary message that is not JSON closes with 1007", ws.close_code)


async def origins():
    status, body, s = raw_upgrade(next_user(), "viewer", origin="https://evil.example.test")
    s.close()
    check(status == 403 and error_message(body) == "websocket: request origin not allowed",
          "a foreign Origin is refused with 403 in the API's error form", (status, body))
    ws = await connect(next_user(), "viewer", origin=CORS_ORIGIN)
    check(ws.open, "a listed origin is accepted")
    await ws.close()
    ws = await connect(next_user(), "viewer", origin="http://%s:%d" % (API.hostname, API.port))
    check(ws.open, "the server's own host as Origin is accepted")
    await ws.close()
    status, body = get("/ws/topology", "viewer")
    check(status == 400 and error_message(body) == "websocket: the client is not using the websocket protocol",
          "a plain GET without the upgrade is refused in the API's error form", (status, body))


def error_message(body):
    """The message of the API's JSON error body ("" for any other body)."""
    try:
        return json.loads(body)["error"]["message"]
    except (ValueError, KeyError, TypeError):
        return ""


async def limits():
    user = next_user()
    mine = [await connect(user, "viewer") for _ in range(10)]
    status, body, s = raw_upgrade(user, "viewer")
    s.close()
    check(status == 503 and error_message(body) == "too many WebSocket connections for this user",
          "the eleventh connection of one user gets 503", (status, body))
    await mine[0].close()
    ok = False
    for _ in range(100):
        status, _, s = raw_upgrade(user, "viewer")
        s.close()
        if status == 101:
            ok = True
            break
        await asyncio.sleep(0.05)
    check(ok, "after one of the ten closes, the next succeeds")
    for ws in mine[1:]:
        await ws.close()
    # 100 in all (ten users of ten), then any user is refused.
    others = []
    for _ in range(200):
        if len(others) == 100:
            break
        try:
            others.append(await connect(next_user(), "viewer"))
        except websockets.InvalidStatusCode:
            await asyncio.sleep(0.05)  # closed probes not yet released
    check(len(others) == 100, "100 connections are accepted", len(others))
    status, body, s = raw_upgrade(next_user(), "viewer")
    s.close()
    check(status == 503 and error_message(body) == "too many WebSocket connections",
          "the 101st connection gets 503 even for a new user", (status, body))
    for ws in others:
        await ws.close()


async def slow_client():
    # max_queue 1 and no reading: once the socket buffers fill, the hub's writer
    # stalls and the queue of 512 overflows.
    slow = await connect(next_user(), "viewer", max_queue=1, max_size=2 ** 24)
    await slow.send(json.dumps({"type": "subscribe", "area_ids": ["slow"]}))
    await settle(slow, "lantix.topology.diff", "area_id", "other")
    total = 1500
    pad = "x" * 20000
    for i in range(total):
        nats.pub("lantix.topology.diff", {"area_id": "slow", "seq": i, "pad": pad})
        if i % 100 == 0:
            nats.flush()
    nats.flush()
    # Read everything; once nothing more arrives, one last message follows, and a
    # notice must precede it if drops are still unannounced.
    seqs, notices, final_sent = [], [], False
    while True:
        try:
            m = await recv_json(slow, 1.0 if not final_sent else 10)
        except asyncio.TimeoutError:
            check(not final_sent, "the last message arrives")
            nats.pub("lantix.topology.diff", {"area_id": "slow", "final": True})
            nats.flush()
            final_sent = True
            continue
        if m.get("type") == "resync":
            notices.append(m)
            continue
        if m.get("final"):
            break
        seqs.append(m["seq"])
    dropped = sum(n["dropped"] for n in notices)
    check(notices and all(list(n.keys()) == ["dropped", "reason", "type"] and n["reason"] == "slow_client"
                          for n in notices), "the slow client is told to resync", notices)
    check(len(seqs) + dropped == total and dropped > 0 and len(seqs) >= 512,
          "received plus announced drops equals published (%d received, %d dropped, %d notices)"
          % (len(seqs), dropped, len(notices)), (len(seqs), dropped))
    check(seqs == sorted(seqs), "messages keep their order")
    await slow.close()


async def main():
    status, body = get("/health", "viewer")
    doc = json.loads(body)
    check(status == 200 and doc["status"] == "ok" and doc["components"]["database"]["status"] == "up"
          and doc["components"]["nats"]["status"] == "up", "GET /health reports database and bus", body)
    await filters()
    await logs()
    await close_codes()
    await origins()
    await limits()
    await slow_client()
    print("hub scenario passed")


asyncio.run(main())
