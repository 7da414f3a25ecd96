#!/usr/bin/python3
"""The listener of a running `lantix api` under the loads that once stopped the whole
API, with the short settings the test gives it (listener_load_test.cpp):
stream_workers 4, heavy_workers 4, heavy_memory_budget 768 MiB with
heavy_request_estimate 256 MiB (three heavy requests at once), heavy_wait_ms 1000,
unsent_bytes_budget 128 MiB, write_stall_seconds 2.

The store is seeded by SQL COPY with the cost pass's chain of 10,000 routers (one
area) and an area of 100,000 devices without links (its CSV export is about 16 MB).

  streams  40 connections ask the big area's CSV export and never read. While they
           hang: /health, /version, a login and an ordinary read (GET /networks) each
           answer 200 while the api still holds streams of the 40 open. Each of the 40 gets either a 429 or
           503 with Retry-After (one user's excess is its own 429) or a cut-off stream that the api closes itself (no
           progress for the stall timeout); then a reading client gets the whole
           export (every worker was given back).
  readers  200 connections from 200 addresses ask the chain's graph (GET
           /topology/graph, about 16 MB) and never read: the same answers while the api
           still holds readers of the 200,
           the api's RSS never more than the heavy and unsent budgets (plus 256 MB for
           everything else) above its RSS before, each connection answered (a 503 with
           Retry-After, a 429 with it, or the graph, cut off or not) or closed by the api, and RSS back
           near where it was.
  heavy    16 visio exports of the chain at once from reading clients: each answered
           2xx or 503 with Retry-After, none without an answer, the peak within the
           heavy budget (plus 256 MB).
  evpn     A network's streamed list of 32,000 Ethernet segments (about 2 MB): 24
           connections ask it and never read, then 30 clients read it at 75 KB/s while
           22 writes wait on one network row another session holds locked. Throughout,
           another user's ordinary read (GET /networks) and /health answer 200, while
           stalled readers are still held open, then while writes still wait on the row;
           every stalled reader gets a 429 or 503 with Retry-After, its whole answer, or is cut
           off by the api, and every write is answered (its success or a 503) once the
           lock goes.

  bodies   16 request bodies of 19.8 MB at once, of every shape the screen walks (an
           unknown member of empty arrays or of objects, a drawing kept as its text, a
           member of the wrong type after megabytes of text), beside 40 readers of the
           largest drawing a client makes of a 20,000-router network, by another user.
           Each is answered (2xx, 4xx or 503; none reset or left unanswered), /health
           answers 200 throughout, and the api's peak RSS above its RSS before is
           printed (the benchmark bench_api_body gives the peak per body byte).

No verdict reads a time: the probes' times are printed, and a probe that gets no
answer within NO_ANSWER (far past its route's deadline) fails; a probe held up past
its deadline answers 503 by the api's own clock.

  fair_streams, fair_heavy (caller_share_percent 50, heavy_wait_ms 30000): one user's
           12 non-reading exports, and one user's 40 visio exports, each past its
           part of the workers and of their line: its excess answered 429 with
           Retry-After, and another user's same request answered 200 (a wait for the
           next worker is sound) while the first user's are still held or waiting.

Usage: listener_load.py streams,readers,heavy,evpn,bodies  -- ends "<modes> passed".
Environment: as route_sweep.py.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import route_sweep as rs  # noqa: E402
import route_sweep_cost as rc  # noqa: E402

MB = 1024 * 1024
HEAVY_BUDGET = 768 * MB
UNSENT_BUDGET = 128 * MB
SLACK = 256 * MB
STALL = 2.0
# A bound on "no answer at all", far past every deadline the probes' routes declare;
# never a verdict on speed.
NO_ANSWER = 60
BIG_AREA = 100000
# Flood clients come from addresses of their own, so that no per-address limiter
# (the group limiter's burst is 200) refuses them before the listener is reached.
FLOOD = ["127.88.%d.%d" % (i // 250, 1 + i % 250) for i in range(600)]


def rss():
    with open("/proc/%d/status" % rs.PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


class Peak:
    """The api's RSS every 20 ms while a load runs."""

    def __init__(self):
        self.peak = rss()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.02):
            try:
                self.peak = max(self.peak, rss())
            except (OSError, RuntimeError):
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def seed():
    rs.sign_in_admin()
    base = rs.routing_domain_path("load", 65020)
    chain = [s for s in rc.shapes() if s.name == "chain"][0]
    big = rc.Shape("big", 104, BIG_AREA, [], 1, 0)
    for s in (chain, big):
        rc.hierarchy(base, s)
    started = time.monotonic()
    rc.seed([chain])
    rc.psql_script("BEGIN;\n" + rc.copy_rows("device", ["id", "router_id", "hostname"], [
        (d, "10.%d.%d.%d" % (104 + i // 62500, (i // 250) % 250, 1 + i % 250), "load-big-%d" % i)
        for i, d in enumerate(big.devices)]) + rc.copy_rows("device_area_membership", ["device_id", "area_id"], [
            (d, big.area) for d in big.devices]) + "COMMIT;\n")
    print("seeded: chain %d routers, area of %d devices in %.1f s" % (chain.n, big.n, time.monotonic() - started))
    return chain, big


def cookie_header():
    return "; ".join("%s=%s" % kv for kv in rs.admin().cookies.items() if kv[1])


def open_unread(method, path, addr, body=b""):
    """A connection that sends one request and then reads nothing: its receive window
    stays small, so that the api's writes stop as soon as its send buffer is full."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((addr, 0))
    s.settimeout(10)
    s.connect((rs.BASE.hostname, rs.BASE.port))
    head = "%s /api/v1%s HTTP/1.1\r\nHost: load\r\nCookie: %s\r\nContent-Length: %d\r\n" % (
        method, path, cookie_header(), len(body))
    if body:
        head += "Content-Type: application/json\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    return s


def outcome(s, within):
    """What one unread connection got, read now to its end: ("503" or "429", has Retry-After),
    ("cut", bytes) when the api closed it before the body's end, ("whole", bytes), or
    ("open", bytes) when it is still open after `within` seconds with its answer unfinished."""
    s.settimeout(0.5)
    got = bytearray()
    until = time.monotonic() + within
    ended = False
    while time.monotonic() < until:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            ended = True
            break
        if not chunk:
            ended = True
            break
        got += chunk
        if got.endswith(b"0\r\n\r\n"):
            break  # a whole chunked answer; the connection stays open for the next request
        end = got.find(b"\r\n\r\n")
        if end >= 0 and len(got) - end - 4 >= content_length(bytes(got[:end]).decode(errors="replace")):
            break  # a whole answer of a declared length, a refusal's among them
    s.close()
    head = bytes(got[:got.find(b"\r\n\r\n")]).decode(errors="replace")
    status = head.split(" ", 2)[1] if head.startswith("HTTP/1.") else "?"
    if status in ("503", "429"):
        return (status, "\r\nretry-after:" in head.lower())
    if not ended and not got.endswith(b"0\r\n\r\n"):
        return ("open", len(got))
    whole = got.endswith(b"0\r\n\r\n") or (b"content-length:" in head.lower().encode() and
                                           len(got) - len(head) - 4 >= content_length(head))
    return ("whole" if whole else "cut", len(got))


def outcomes(socks, what, within):
    """What each unread connection got (outcome), tallied by kind and printed; a 503
    without Retry-After fails."""
    got = [outcome(s, within) for s in socks]
    kinds = {k: sum(1 for g in got if g[0] == k) for k in ("503", "429", "cut", "whole", "open")}
    print("  %s: %d refused 503, %d refused 429, %d cut off by the api, %d whole, %d still open" % (
        what, kinds["503"], kinds["429"], kinds["cut"], kinds["whole"], kinds["open"]))
    if any(g[0] in ("503", "429") and not g[1] for g in got):
        rs.fail("%s: a refusal without Retry-After" % what)
    return kinds


def content_length(head):
    for line in head.split("\r\n"):
        if line.lower().startswith("content-length:"):
            return int(line.split(":", 1)[1])
    return 1 << 62


def timed(method, path, addr, body=None, cookies=None):
    started = time.monotonic()
    r = rs.send(method, path, addr, body, cookies=cookies, timeout=NO_ANSWER)
    return r, time.monotonic() - started




def held_open(socks):
    """How many of the unread connections the api still holds: its own end of each is
    still established (a connection the api closed is in FIN-WAIT however much of the
    answer the kernel still has to send), read from the kernel's socket table without
    consuming anything."""
    ours = set()
    for s in socks:
        try:
            ours.add("%s:%d" % s.getsockname())
        except OSError:
            pass
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % rs.BASE.port],
                         capture_output=True, text=True, timeout=30).stdout
    return sum(1 for line in out.splitlines() if len(line.split()) >= 4 and line.split()[3] in ours)


LOGIN_ADDR = [0]


def check_light(during, held=None):
    """/health, /version, a login and an ordinary read: each answers 200 (not 503, 429,
    a reset or nothing within NO_ANSWER), and while the load still holds the api:
    `held()` counts what of it the api still holds when each answer came, and must be
    above 0 (when given: after the stall timeout the load may have ended by itself).
    The times are printed."""
    LOGIN_ADDR[0] += 1
    addr = "127.89.0.%d" % LOGIN_ADDR[0]
    a = rs.admin()
    for what, (method, path, body, cookies) in (
            ("/health", ("GET", "/health", None, None)),
            ("/version", ("GET", "/version", None, None)),
            ("login", ("POST", "/auth/login", {"username": a.name, "password": a.password}, None)),
            ("GET /networks", ("GET", "/networks", None, a.cookies))):
        r, took = timed(method, path, addr, body, cookies=cookies)
        still = held() if held is not None else 1
        print("  %s during %s: %d in %.3f s%s" % (what, during, r.status, took,
                                                  ", %d of the load still held" % still if held else ""))
        if r.status != 200:
            rs.fail("%s during %s: %d %r" % (what, during, r.status, r.raw[:200]))
        elif still <= 0:
            rs.fail("%s during %s was answered only after the api had let all of the load go" % (what, during))


def streams(chain, big):
    path = "/devices/export?format=csv&area_id=" + big.area
    socks = [open_unread("GET", path, FLOOD[i]) for i in range(40)]
    time.sleep(0.5)
    check_light("40 non-reading streams", lambda: held_open(socks))
    time.sleep(STALL)
    check_light("40 non-reading streams, after the stall timeout")
    # Every stream in a worker stalls, is closed, and gives its worker to the next in
    # line: within a few stall timeouts all of them have ended.
    time.sleep(4 * STALL)
    kinds = outcomes(socks, "40 non-reading streams", 3 * STALL)
    if kinds["open"] or kinds["whole"]:
        rs.fail("non-reading streams left open or written whole: %r" % kinds)
    if kinds["cut"] < 4:
        rs.fail("fewer streams ran than the stream workers (4): %r" % kinds)
    started = time.monotonic()
    r = rs.send("GET", path, FLOOD[300], cookies=rs.admin().cookies, timeout=60)
    lines = r.raw.count(b"\n")
    print("  a reading client's export after them: %d, %d lines in %.1f s" % (r.status, lines,
                                                                                time.monotonic() - started))
    if r.status != 200 or lines < BIG_AREA:
        rs.fail("the export after the stalled streams: %d with %d lines" % (r.status, lines))


def readers(chain, big):
    path = "/topology/graph?area_id=" + chain.area
    # The graph once, read: its size, and the cache warm as it is for the readers.
    r = rs.send("GET", path, FLOOD[301], cookies=rs.admin().cookies, timeout=60)
    if r.status != 200:
        rs.fail("the chain's graph: %d %r" % (r.status, r.raw[:200]))
        return
    print("  the chain's graph: %.1f MB" % (len(r.raw) / MB))
    time.sleep(1)
    before = rss()
    peak = Peak()
    started = time.monotonic()
    socks = []
    for i in range(200):
        socks.append(open_unread("GET", path, FLOOD[100 + i]))
    print("  200 non-reading readers opened in %.1f s" % (time.monotonic() - started))
    check_light("200 non-reading readers", lambda: held_open(socks))
    time.sleep(STALL)
    check_light("200 non-reading readers, after the stall timeout")
    time.sleep(3 * STALL)
    top = peak.stop()
    kinds = outcomes(socks, "200 non-reading readers", 3 * STALL)
    bound = HEAVY_BUDGET + UNSENT_BUDGET + SLACK
    print("  RSS %.0f MB before, peak %.0f MB above (bound %.0f MB)" % (before / MB, (top - before) / MB, bound / MB))
    if kinds["open"]:
        rs.fail("non-reading readers still open after the stall timeouts: %d" % kinds["open"])
    if top - before > bound:
        rs.fail("RSS peaked %.0f MB above before, more than %.0f MB" % ((top - before) / MB, bound / MB))
    deadline = time.monotonic() + NO_ANSWER
    while rss() - before > 64 * MB and time.monotonic() < deadline:
        time.sleep(0.25)
    held = rss() - before
    print("  held after the readers: %.0f MB" % (held / MB))
    if held > 64 * MB:
        rs.fail("the api holds %.0f MB more than before the readers %d s after them" % (held / MB, NO_ANSWER))


def heavy(chain, big):
    path = "/export/visio?area_id=" + chain.area
    before = rss()
    peak = Peak()
    answers = [None] * 16

    def one(i):
        answers[i] = timed("POST", path, FLOOD[500 + i], {}, cookies=rs.admin().cookies)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(16)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - started
    top = peak.stop()
    codes = {}
    for r, _ in answers:
        codes[r.status] = codes.get(r.status, 0) + 1
        if r.status == 503 and not r.header("Retry-After"):
            rs.fail("a visio export refused with 503 has no Retry-After")
        elif r.status != 503 and not 200 <= r.status < 300:
            rs.fail("a visio export answered %d %r" % (r.status, r.raw[:200]))
    bound = HEAVY_BUDGET + SLACK
    print("  16 visio exports at once: %s in %.1f s; RSS %.0f MB before, peak %.0f MB above (bound %.0f MB)" % (
        ", ".join("%d x %d" % (n, c) for c, n in sorted(codes.items())), wall, before / MB, (top - before) / MB,
        bound / MB))
    if not any(200 <= c < 300 for c in codes):
        rs.fail("no visio export of the 16 was served")
    if top - before > bound:
        rs.fail("RSS peaked %.0f MB above before, more than %.0f MB" % ((top - before) / MB, bound / MB))


SEGMENTS = 32000


OTHER = []


def other_user():
    """The operator of the other user's reads, made once for every mode that needs one."""
    if OTHER:
        return OTHER[0]
    name, pw = "load-other", "Load-Passw0rd-1!"
    rs.must("POST", "/users", "/users", {"username": name, "password": pw, "role": "operator"})
    p = rs.Principal(name, "operator", pw)
    p.addr = "127.90.0.1"
    j = p.login()
    if j.get("force_password_change"):
        r = rs.send("PUT", "/auth/password", p.addr, {"current_password": pw, "new_password": pw + "2"},
                    cookies=p.cookies)
        if r.status != 200:
            raise RuntimeError("password change of %s: %d %r" % (name, r.status, r.raw[:200]))
        p.password, p.cookies = pw + "2", {}
        p.login()
    OTHER.append(p)
    return p


def check_other(who, during, addr, held):
    """Another user's ordinary read and /health: each answers 200 (not 503, 429, a reset
    or nothing within NO_ANSWER), while `held()` (what of the load the api still holds
    when the answer came) is above 0. The times are printed."""
    for what, (path, cookies) in (("/health", ("/health", None)), ("GET /networks", ("/networks", who.cookies))):
        r, took = timed("GET", path, addr, cookies=cookies)
        still = held()
        print("  %s of another user during %s: %d in %.3f s, %d of the load still held" % (
            what, during, r.status, took, still))
        if r.status != 200:
            rs.fail("%s of another user during %s: %d %r" % (what, during, r.status, r.raw[:200]))
        elif still <= 0:
            rs.fail("%s of another user during %s was answered only after the api had let all of the load go" % (
                what, during))


def slow_reader(path, addr, rate, stop, got):
    """Reads one answer at `rate` bytes a second until it ends or `stop` is set."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.bind((addr, 0))
    s.settimeout(1)
    try:
        s.connect((rs.BASE.hostname, rs.BASE.port))
        s.sendall(("GET /api/v1%s HTTP/1.1\r\nHost: load\r\nCookie: %s\r\n\r\n" % (path, cookie_header())).encode())
        n, head = 0, b""
        while not stop.is_set():
            started = time.monotonic()
            try:
                chunk = s.recv(int(rate / 10))
            except socket.timeout:
                continue
            if not chunk:
                break
            if len(head) < 16:
                head += chunk[:16]
            n += len(chunk)
            time.sleep(max(0.0, 0.1 - (time.monotonic() - started)))
        got.append((head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.") else "?", n))
    except OSError as e:
        got.append(("error " + str(e), 0))
    finally:
        s.close()


def wait_lock_waits():
    """Waits until a statement of the api waits on a lock, at most NO_ANSWER seconds."""
    deadline = time.monotonic() + NO_ANSWER
    while rs.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'") == "0":
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def evpn(chain, big):
    n, a, locked = (rs.psql("SELECT gen_random_uuid()") for _ in range(3))
    rc.psql_script("\n".join([
        "BEGIN;",
        "INSERT INTO network (id, name) VALUES ('%s', 'load-evpn'), ('%s', 'load-locked');" % (n, locked),
        "INSERT INTO autonomous_system (id, network_id, asn) VALUES ('%s', '%s', 64991);" % (a, n),
        "INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr) SELECT '%s', '00:' || lpad(to_hex(g), 16, '0'), "
        "'10.99.0.2' FROM generate_series(1, %d) g;" % (a, SEGMENTS),
        "COMMIT;", "ANALYZE evpn_ethernet_segment;"]))
    path = "/networks/%s/evpn/segments" % n
    who = other_user()
    r = rs.send("GET", path, FLOOD[302], cookies=rs.admin().cookies, timeout=60)
    if r.status != 200:
        rs.fail("the segments list: %d %r" % (r.status, r.raw[:200]))
        return
    print("  the segments list: %.1f MB" % (len(r.raw) / MB))
    socks = [open_unread("GET", path, FLOOD[400 + i]) for i in range(24)]
    time.sleep(0.5)
    check_other(who, "24 non-reading readers of the segments", "127.90.0.2", lambda: held_open(socks))
    time.sleep(STALL)
    check_other(who, "24 non-reading readers of the segments, after the stall timeout", "127.90.0.3",
                lambda: held_open(socks))
    time.sleep(3 * STALL)
    kinds = outcomes(socks, "24 non-reading readers of the segments", 3 * STALL)
    # A list this size can go whole into the kernel's buffers of a connection that reads
    # nothing: such a reader was served. One left open with its answer unfinished was not.
    if kinds["open"]:
        rs.fail("non-reading readers of the segments left open with their answers unfinished: %r" % kinds)

    # One network row held by another session; the writes on it queue on its lock.
    holder = subprocess.Popen(["psql", rs.DB_URL, "-v", "ON_ERROR_STOP=1", "-Atqc",
                               "BEGIN; SELECT id FROM network WHERE id = '%s' FOR UPDATE; SELECT pg_sleep(60);" % locked],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, PGAPPNAME="load-lock-holder"))
    try:
        deadline = time.monotonic() + 10
        while rs.psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                      "WHERE c.relname = 'network' AND l.mode = 'RowShareLock' AND l.granted") == "0":
            if time.monotonic() > deadline:
                raise RuntimeError("the network row was never locked")
            time.sleep(0.1)
        writes = [None] * 22

        def write(i):
            writes[i] = timed("PUT", "/networks/" + locked, "127.91.0.%d" % (1 + i),
                              {"name": "load-locked-%d" % i}, cookies=rs.admin().cookies)

        stop, read = threading.Event(), []
        threads = [threading.Thread(target=write, args=(i,)) for i in range(22)]
        threads += [threading.Thread(target=slow_reader, args=(path, FLOOD[450 + i], 75 * 1024, stop, read))
                    for i in range(30)]
        for t in threads:
            t.start()
        time.sleep(1)
        if not wait_lock_waits():
            rs.fail("no write waits on the locked row")
        # The row stays held (its holder ends only below): a read answered while a write
        # is still unanswered was answered before the lock's release.
        for k in range(3):
            check_other(who, "30 readers at 75 KB/s and 22 writes on a locked row", "127.90.0.%d" % (4 + k),
                        lambda: sum(1 for w in writes if w is None))
            time.sleep(1.5)
        stop.set()
    finally:
        # The holder's session ends its transaction by ending: its psql is ours, and so
        # is the backend that serves it.
        rs.psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                "AND application_name = 'load-lock-holder'")
        holder.wait()
    for t in threads:
        t.join(60)
    codes = {}
    for w in writes:
        if w is None:
            rs.fail("a write on the locked row never finished")
            continue
        codes[w[0].status] = codes.get(w[0].status, 0) + 1
        if w[0].status != 200 and w[0].status != 503:
            rs.fail("a write on the locked row answered %d %r" % (w[0].status, w[0].raw[:200]))
        elif w[0].status == 503 and not w[0].header("Retry-After"):
            rs.fail("a write on the locked row answered 503 without Retry-After")
    statuses = {}
    for status, _ in read:
        statuses[status] = statuses.get(status, 0) + 1
    print("  22 writes on the locked row: %s; 30 slow readers: %s, %.1f MB read" % (
        ", ".join("%d x %d" % (c, k) for k, c in sorted(codes.items())),
        ", ".join("%s x %d" % (k, c) for k, c in sorted(statuses.items())), sum(b for _, b in read) / MB))
    # A reader past its caller's part of the stream workers and their line is that
    # caller's excess (429); one past the kind's line, everyone's (503).
    if len(read) != 30 or any(k not in ("200", "429", "503") for k in statuses):
        rs.fail("the slow readers of the segments got %r" % statuses)
    if not statuses.get("200"):
        rs.fail("no slow reader of the segments was served")


BODY_BYTES = 19800000
ROUTERS = 20000


def drawing(routers):
    """A client's drawing of a network of `routers` routers: each router's place, label
    and pin, and the view's settings."""
    nodes = ",".join('"%08x-0000-4000-8000-%012x":{"x":%d.5,"y":%d.25,"label":"router-%05d","pinned":false}' %
                     (i, i, i % 400 * 40, i // 400 * 40, i) for i in range(routers))
    return '{"positions":{%s},"view":{"zoom":0.35,"pan":{"x":-1200,"y":-800},"labels":true,"theme":"dark"}}' % nodes


def padded(head, item, tail):
    """`head` + items + `tail`, the items repeated to a body of BODY_BYTES."""
    n = (BODY_BYTES - len(head) - len(tail)) // (len(item) + 1)
    return head + b",".join([item] * n) + tail


def bodies(chain, big):
    who = rs.admin()
    other = other_user()
    scope = "/layouts?scope_type=area&scope_id=" + chain.area
    text = drawing(ROUTERS)
    r = rs.send("POST", scope, FLOOD[400], raw='{"name":"largest drawing","is_public":true,"layout_data":%s}' % text,
                content_type="application/json", cookies=who.cookies, timeout=60)
    if r.status != 201:
        rs.fail("the largest drawing: %d %r" % (r.status, r.raw[:200]))
        return
    layout = r.json()["id"]
    first = rs.send("GET", "/layouts/" + layout, FLOOD[401], cookies=other.cookies, timeout=60)
    if first.status != 200 or first.json()["layout_data"] != json.loads(text):
        rs.fail("the largest drawing read back: %d, not as sent" % first.status)
        return
    print("  the largest drawing: %.1f MB as sent, %.1f MB as answered" % (len(text) / MB, len(first.raw) / MB))
    positions = padded(b'{"positions":{', b'"r":{"x":1,"y":2}', b"}}")
    shapes = ([("POST", "/networks", padded(b'{"name":"body-arrays-%d","junk":[' % i, b"[]", b"]}")) for i in range(6)] +
              [("POST", "/networks", padded(b'{"name":"body-objects-%d","junk":[' % i, b'{"a":{}}', b"]}"))
               for i in range(4)] +
              [("POST", scope, b'{"name":"body-drawing-%d","layout_data":' % i + positions + b"}")
               for i in range(3)] +
              [("POST", "/networks", padded(b'{"junk":[', b"[]", b'],"name":12345}')) for _ in range(3)])
    answers = [None] * len(shapes)
    reads = [None] * 40
    health = []
    stop = threading.Event()

    def send_body(i):
        method, path, raw = shapes[i]
        answers[i] = rs.send(method, path, FLOOD[420 + i], raw=raw, content_type="application/json",
                             cookies=who.cookies, timeout=120)

    def read_layout(i):
        reads[i] = rs.send("GET", "/layouts/" + layout, FLOOD[440 + i], cookies=other.cookies, timeout=120)

    def poll_health():
        while not stop.is_set():
            health.append(rs.send("GET", "/health", FLOOD[499], timeout=30).status)
            stop.wait(0.1)

    before = rss()
    peak = Peak()
    poller = threading.Thread(target=poll_health)
    poller.start()
    threads = [threading.Thread(target=send_body, args=(i,)) for i in range(len(shapes))] + \
              [threading.Thread(target=read_layout, args=(i,)) for i in range(len(reads))]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - started
    stop.set()
    poller.join()
    top = peak.stop()
    for what, got in (("bodies", answers), ("layout reads", reads)):
        codes = {}
        for r in got:
            codes[r.status] = codes.get(r.status, 0) + 1
            if r.status == 0:
                rs.fail("%s: a request reset or unanswered: %r" % (what, r.raw[:200]))
            elif r.status == 503 and not r.header("Retry-After"):
                rs.fail("%s: a 503 without Retry-After" % what)
            elif r.status >= 500 and r.status != 503:
                rs.fail("%s: answered %d %r" % (what, r.status, r.raw[:200]))
        print("  %d %s: %s" % (len(got), what, ", ".join("%d x %d" % (n, c) for c, n in sorted(codes.items()))))
    for r in reads:
        if r.status == 200 and r.raw != first.raw:
            rs.fail("a layout read answered %d bytes, not the %d of the drawing" % (len(r.raw), len(first.raw)))
            break
    if not any(200 <= r.status < 300 for r in reads):
        rs.fail("no reader of the drawing was served")
    bad = [h for h in health if h != 200]
    print("  /health during them: %d asked, %d not 200" % (len(health), len(bad)))
    if not health or bad:
        rs.fail("/health during the bodies and readers: %r" % bad[:5])
    print("  %d bodies of %.1f MB and %d readers in %.1f s; RSS %.0f MB before, peak %.0f MB above" % (
        len(shapes), BODY_BYTES / 1e6, len(reads), wall, before / MB, (top - before) / MB))


def fair_streams(chain, big):
    """One user's 12 non-reading streams, past the stream workers (4) and their line (4
    places): its excess is its own 429, and another user's same export is answered 200
    and whole while the first user's streams are still held."""
    path = "/devices/export?format=csv&area_id=" + big.area
    socks = [open_unread("GET", path, FLOOD[i]) for i in range(12)]
    time.sleep(0.5)
    other = other_user()
    holding = held_open(socks)
    r = rs.send("GET", path, other.addr, cookies=other.cookies, timeout=NO_ANSWER)
    lines = r.raw.count(b"\n")
    print("  another user's export beside one user's 12 unread streams (%d held open): %d, %d lines" % (
        holding, r.status, lines))
    if r.status != 200 or lines < BIG_AREA:
        rs.fail("another user's export beside one user's unread streams: %d with %d lines %r" % (
            r.status, lines, r.raw[:200]))
    if holding == 0:
        rs.fail("none of the user's streams was held when the other's export was asked: the check is void")
    time.sleep(4 * STALL)
    kinds = outcomes(socks, "one user's 12 non-reading streams", 3 * STALL)
    if kinds["429"] < 1:
        rs.fail("one user's streams past its part of the workers and line were not answered 429: %r" % kinds)
    if kinds["open"] or kinds["whole"]:
        rs.fail("non-reading streams left open or written whole: %r" % kinds)


def fair_heavy(chain, big):
    """One user's 40 visio exports at once, past the heavy workers (4; its part 2) and
    their line (32 places; its part 16): its excess is answered 429 at once, and another
    user's export, asked once the first refusals came, is answered 2xx (its wait for the
    next worker and room is sound)."""
    path = "/export/visio?area_id=" + chain.area
    answers = [None] * 40
    told = threading.Event()

    def one(i):
        answers[i] = timed("POST", path, FLOOD[500 + i], {}, cookies=rs.admin().cookies)
        told.set()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()
    if not told.wait(NO_ANSWER):
        rs.fail("none of one user's 40 exports was answered")
    first = sorted(set(a[0].status for a in answers if a is not None))
    other = other_user()
    r, took = timed("POST", path, other.addr, {}, cookies=other.cookies)
    pending = sum(1 for a in answers if a is None)
    print("  another user's export beside one user's 40 (first answers %r, %d unanswered): %d in %.1f s" % (
        first, pending, r.status, took))
    if not 200 <= r.status < 300:
        rs.fail("another user's heavy request beside one user's 40: %d %r" % (r.status, r.raw[:200]))
    for t in threads:
        t.join()
    codes = {}
    for a, _ in answers:
        codes[a.status] = codes.get(a.status, 0) + 1
        if a.status in (429, 503) and not a.header("Retry-After"):
            rs.fail("a refused export has no Retry-After: %d" % a.status)
        elif a.status not in (429, 503) and not 200 <= a.status < 300:
            rs.fail("an export answered %d %r" % (a.status, a.raw[:200]))
    print("  one user's 40 visio exports: %s" % ", ".join("%d x %d" % (n, c) for c, n in sorted(codes.items())))
    if codes.get(429, 0) < 1:
        rs.fail("one user's exports past its part of the heavy line were not answered 429: %r" % codes)


def main():
    modes = sys.argv[1].split(",")
    started = time.monotonic()
    chain, big = seed()
    rs.run_modes(modes, {"streams": streams, "readers": readers, "heavy": heavy, "evpn": evpn,
                              "bodies": bodies,
                         "fair_streams": fair_streams, "fair_heavy": fair_heavy}, started, chain, big)


if __name__ == "__main__":
    main()
