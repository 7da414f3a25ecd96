#!/usr/bin/python3
"""Browsers that do not keep up, against a running `lantix api`: one that never reads
(a 4 KiB receive buffer), one that reads slowly, and one that reads everything, while
64 KiB messages arrive on lantix.alerts at about 100 a second for 15 s (published to
a real nats-server over its text protocol); a second non-reading browser's account
changes 3 s into the burst, which ends its connection while its send is stuck.

Environment: SLOW_BASE (http://127.0.0.1:PORT), SLOW_METRICS (http://127.0.0.1:PORT),
SLOW_NATS (nats://...), SLOW_SECRET (the token signing key), SLOW_USERS (four
account IDs, comma-separated), SLOW_PID (the api's process ID). Prints "slow clients
passed" when every check held; exits non-zero at the first that did not.
"""
import asyncio, http.client, json, os, socket, sys, threading, time, urllib.parse, uuid

import jwt
import websockets

BASE = urllib.parse.urlparse(os.environ["SLOW_BASE"])
METRICS = urllib.parse.urlparse(os.environ["SLOW_METRICS"])
NATS = urllib.parse.urlparse(os.environ["SLOW_NATS"])
SECRET = os.environ["SLOW_SECRET"]
USERS = os.environ["SLOW_USERS"].split(",")
PID = int(os.environ["SLOW_PID"])
WS_PATH = "/api/v1/ws/topology"
RATE, SECONDS, SIZE = 100, 15, 64 * 1024


def check(cond, what, extra=""):
    if not cond:
        print("FAILED:", what, extra, flush=True)
        sys.exit(1)
    print("ok:", what, flush=True)


def alive():
    """The process exists and is no zombie (it is the test's child, reaped only later)."""
    try:
        with open("/proc/%d/stat" % PID) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def token(uid):
    now = int(time.time())
    return jwt.encode({"iss": "lantix", "sub": uid, "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                       "exp": now + 900, "typ": "access", "uid": uid, "usr": "u-" + uid[:8], "rol": "viewer"},
                      SECRET, algorithm="HS256")


def small_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect((BASE.hostname, BASE.port))
    return s


def raw_upgrade(uid):
    """A websocket handshake over a socket with a 4 KiB receive buffer; the socket."""
    s = small_socket()
    s.settimeout(10)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Cookie: lantix_access=%s\r\n\r\n" % (WS_PATH, BASE.hostname, BASE.port, token(uid))).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    check(head.startswith(b"HTTP/1.1 101"), "the non-reading client's handshake", head[:200])
    return s


def metric(name):
    c = http.client.HTTPConnection(METRICS.hostname, METRICS.port, timeout=10)
    c.request("GET", "/metrics")
    text = c.getresponse().read().decode()
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def health():
    c = http.client.HTTPConnection(BASE.hostname, BASE.port, timeout=10)
    t0 = time.monotonic()
    c.request("GET", "/api/v1/health")
    r = c.getresponse()
    r.read()
    return r.status, time.monotonic() - t0


class Publisher(threading.Thread):
    """Publishes SECONDS * RATE messages of SIZE bytes, paced to RATE a second."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sent = 0

    def run(self):
        s = socket.create_connection((NATS.hostname, NATS.port), timeout=10)
        s.recv(4096)
        s.sendall(b'CONNECT {"verbose":false,"pedantic":false}\r\n')
        pad = "x" * (SIZE - 40)
        start = time.monotonic()
        for i in range(RATE * SECONDS):
            data = json.dumps({"seq": i, "pad": pad}, separators=(",", ":")).encode()
            s.sendall(b"PUB lantix.alerts %d\r\n%s\r\n" % (len(data), data))
            self.sent += 1
            if i == 3 * RATE:
                # The account of the second non-reading browser changed (as an
                # administrator's edit announces it to every api process).
                note = json.dumps({"user_id": USERS[3]}).encode()
                s.sendall(b"PUB lantix.auth.user_changed %d\r\n%s\r\n" % (len(note), note))
            ahead = start + (i + 1) / RATE - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
        self.s = s
        self.done(1)

    def done(self, k):
        """The closing marker, numbered: one that finds a full queue is dropped like
        any message, so more follow until the slow browser has one."""
        data = b'{"done":%d}' % k
        self.s.sendall(b"PUB lantix.alerts %d\r\n%s\r\nPING\r\n" % (len(data), data))
        buf = b""
        while b"PONG" not in buf:
            buf += self.s.recv(4096)


burst = {"on": True}


async def reader(ws, pause, out):
    """Reads until the closing marker (or the end of the connection), pausing between
    messages while the burst lasts; records the sequence numbers and the resync
    notices."""
    try:
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if m.get("type") == "resync":
                out["notices"].append(m)
            elif m.get("done"):
                out["done"] = m["done"]
                return
            else:
                out["seqs"].append(m["seq"])
            if pause and burst["on"]:
                await asyncio.sleep(pause)
    except websockets.ConnectionClosed as e:
        out["closed"] = e.code
    except asyncio.TimeoutError:
        out["stalled"] = True


async def main():
    dropped_before = metric("lantix_ws_messages_dropped_total") or 0.0
    normal = await websockets.connect("ws://%s:%d%s" % (BASE.hostname, BASE.port, WS_PATH), compression=None,
                                      extra_headers={"Cookie": "lantix_access=" + token(USERS[0])},
                                      max_size=2 ** 20, max_queue=None)
    slow = await websockets.connect("ws://%s:%d%s" % (BASE.hostname, BASE.port, WS_PATH), compression=None,
                                    extra_headers={"Cookie": "lantix_access=" + token(USERS[1])},
                                    max_size=2 ** 20, max_queue=1, read_limit=4096, sock=small_socket())
    stuck = raw_upgrade(USERS[2])
    changed = raw_upgrade(USERS[3])
    connected = None
    for _ in range(100):
        connected = metric("lantix_ws_clients_connected")
        if connected == 4:
            break
        await asyncio.sleep(0.05)
    check(connected == 4, "four browsers connected", connected)

    pub = Publisher()
    pub.start()
    got_normal = {"seqs": [], "notices": [], "done": False, "closed": None}
    got_slow = {"seqs": [], "notices": [], "done": False, "closed": None}
    tasks = [asyncio.create_task(reader(normal, 0, got_normal)), asyncio.create_task(reader(slow, 0.05, got_slow))]
    worst, least = 0.0, 4.0
    while pub.is_alive():
        if not alive():
            check(False, "the api is alive during the burst", "after %d messages" % pub.sent)
        least = min(least, await asyncio.to_thread(metric, "lantix_ws_clients_connected") or 4.0)
        status, took = await asyncio.to_thread(health)
        worst = max(worst, took)
        if status != 200:
            check(False, "GET /health answers 200 during the burst", status)
        await asyncio.sleep(0.5)
    burst["on"] = False
    check(alive(), "the api is alive after %d messages of 64 KiB" % pub.sent)
    check(worst < 5, "GET /health answered within 5 s throughout (worst %.3f s)" % worst)
    await asyncio.wait_for(tasks[0], 60)
    total = RATE * SECONDS
    check(got_normal["done"] == 1 and not got_normal["notices"] and got_normal["seqs"] == list(range(total)),
          "the reading browser got all %d messages in order, no resync" % total,
          (len(got_normal["seqs"]), got_normal["notices"][:3], got_normal["closed"]))

    # The slow browser: messages it could not take were dropped and announced (or its
    # connection ended by the send limit). The markers before the one it got were
    # dropped too.
    k = 1
    while not tasks[1].done() and k < 60:
        await asyncio.sleep(1)
        if not tasks[1].done():
            k += 1
            await asyncio.to_thread(pub.done, k)
    await asyncio.wait_for(tasks[1], 70)
    announced = sum(n["dropped"] for n in got_slow["notices"])
    markers_lost = got_slow["done"] - 1 if got_slow["done"] else 0
    check((got_slow["done"] and announced > 0 and len(got_slow["seqs"]) + announced == total + markers_lost)
          or got_slow["closed"] is not None,
          "the slow browser was told what it lost (%d received, %d announced in %d notices, %d markers lost, "
          "closed %s)" % (len(got_slow["seqs"]), announced, len(got_slow["notices"]), markers_lost, got_slow["closed"]),
          "stalled: nothing for 60 s after %d messages" % len(got_slow["seqs"]) if got_slow.get("stalled") else "")
    check(got_slow["seqs"] == sorted(got_slow["seqs"]), "the slow browser's messages keep their order")
    dropped = (metric("lantix_ws_messages_dropped_total") or 0.0) - dropped_before
    check(dropped >= announced and dropped > 0, "drops are counted in lantix_ws_messages_dropped_total",
          (dropped, announced))

    # The browsers that never read: one's send stalled past the limit, the other's
    # account changed while its send was stuck; the api closed each socket under it.
    # Drained now, each ends in end-of-file or a reset.
    for name, sock in (("non-reading", stuck), ("changed account's", changed)):
        ended, n, deadline = False, 0, time.monotonic() + 20
        sock.settimeout(1)
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                ended = True
                break
            if not chunk:
                ended = True
                break
            n += len(chunk)
        check(ended, "the %s browser's connection was ended (%d bytes drained)" % (name, n))
        sock.close()
    check(least <= 2, "both left the hub during the burst, not when it was over", least)
    await normal.close()
    await slow.close()
    status, _ = health()
    check(status == 200 and alive(), "the api still answers after the browsers left")
    print("slow clients passed", flush=True)


asyncio.run(main())
