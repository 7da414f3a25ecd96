#!/usr/bin/python3
"""The listener of a running `lantix api` under floods of connections and of open
requests, at CI's sizes, with the settings the test gives it (listener_flood_test.cpp):
the process started with an open-files limit of 1,024 (so it holds at most 768
connections, the limit less descriptor_reserve 256), unsent_bytes_budget 1,000,000,
heavy_wait_ms 1000, store_workers 8 (of which writes hold at most half),
write_stall_seconds 2, body_bytes_budget 4 MiB, body_min_bytes_per_second 4096 (the
sample's).

The store is seeded by SQL COPY with a chain of CHAIN_N routers in one area; the heavy
work runs with heavy_workers 12, heavy_memory_budget 128 MiB and heavy_request_estimate
8 MiB (below what one graph of the chain takes).

  unsent     the chain's graph, larger than the unsent budget, asked three times one
             after the other on an otherwise idle api: each answer is 200 and whole.
  graphs     12 reading clients of the chain's graph at once: each answered 200 or 503 with
             Retry-After, at least one served, and the RSS rises at most the heavy
             budget, their answers and a slack of 64 MB (admitted on the estimate
             alone, all 12 would run at once and pass it).
  abandoned  two whole-chain drawings whose clients send one byte
             more after the request and close: the api sees them gone and their work
             ends (what it spends on them after they left, until it is quiet, is
             less CPU than one whole drawing), and a reading client's drawing after
             them is served, not refused for want of heavy room.
  rowlock    a second session holds one network's row FOR UPDATE while 22 clients
             rename that network (they queue in the writes' line); the row is held
             until an operator's `GET /networks` has answered 200 four times, each
             while renames still wait on it; once the row is released every rename
             is answered.
  document   300 clients read the API document in loops (half asking gzip): an
             admin sign-in from another address and /health each answer 200 while
             readers' requests are still unanswered, and the document's answers are
             200 and whole (gzip ones decompress to the plain one).
  idle       1,100 idle keep-alive connections from 11 addresses (100 each, under the
             per-address bound): an admin sign-in from another address and /health
             each answer 200 every time while the api still holds idle ones open;
             the api holds fewer descriptors than its limit and closed the oldest
             idle connections to make room.
  No verdict reads a time: the probes' times are printed, and a probe that gets no
  answer within NO_ANSWER (far past its route's deadline) fails; a probe held up past
  its deadline answers 503 by the api's own clock.
  slow       About 1,000 connections, renewed as soon as the api ends one, of four
             kinds (from 10 addresses each): one byte of a request and no more, a
             header sent a byte at a time, a layout upload of 19 MB sent a byte at a
             time, and nothing at all; first the three kinds that have sent something
             (334 each), then all four (250 each). With the api held at its bound by
             them, /health, /version and the admin's sign-in from fresh connections
             each answer 200 (nothing of the flood is let go by the clients
             meanwhile); the api holds fewer descriptors than its limit, and it ended
             connections of every kind.
  uploads    12 drawing uploads of an operator (as many as the heavy workers), each
             announcing 1 MB and sending it at three times the body floor: while all
             12 are still sending, the admin's graph of the chain (heavy) answers 200.
             4 uploads that send a byte a second are ended by the api. With one layout
             upload holding most of body_bytes_budget (4 MiB), another announcing 2 MB
             with Expect: 100-continue is answered 503 with Retry-After and never told
             to continue; once the first is gone the same upload is told to continue.
  caller_bodies  8 layout uploads of an operator, each announcing 1 MB and sending
             600 KB at once, then more above the floor: its excess past its part of
             the bodies' budget (half of 4 MiB) is answered 429 with Retry-After, and
             the admin's 1 MB layout beside the ones still sending answers 201.
  crowded_upload  a stranger (no credential) holds 1,000 idle connections from 10
             addresses, opening again each one the api closes, so that the api stays
             past nine tenths of its bound; the admin's layout upload at four times the
             body floor, needing 45 s (inside the 60 s read limit, past the crowded
             quarter of it), is read whole and answered 201.
  Past 256 KiB of pipelined bytes (abandoned): a third drawing's client sends 320 KiB
             more and closes; it is seen gone as the others are.

Usage: listener_flood.py unsent,graphs,abandoned,rowlock,document,idle,slow,uploads -- ends "<modes> passed".
Environment: as route_sweep.py.
"""
import gzip
import multiprocessing
import os
import resource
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
CHAIN_N = 6000
UNSENT_BUDGET = 1000000
HEAVY_BUDGET = 128 * MB
HEAVY_ESTIMATE = 8 * MB
PAGE_SLACK = 64 * MB
BODY_BUDGET = 4 * MB
BODY_FLOOR = 4096
HEAVY_WORKERS = 12
FILES_LIMIT = 1024
CONN_BOUND = FILES_LIMIT - 256
# A bound on "no answer at all", far past every deadline the probes' routes declare;
# never a verdict on speed.
NO_ANSWER = 60
# Below this many CPU seconds a drawing is too short to tell an abandoned one that ran
# on from one that stopped.
ABANDON_MEASURABLE = 1.0
DOCUMENT = "/api-reference/openapi.json"
# Clients of each flood come from addresses of their own, apart from the sign-ins.
FLOOD = ["127.91.%d.%d" % (i // 250, 1 + i % 250) for i in range(1000)]
PROBE = ["127.92.0.%d" % i for i in range(1, 250)]
NEXT_PROBE = [0]


def probe_addr():
    NEXT_PROBE[0] += 1
    return PROBE[NEXT_PROBE[0] % len(PROBE)]


def cpu_seconds():
    with open("/proc/%d/stat" % rs.PID) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_files():
    return len(os.listdir("/proc/%d/fd" % rs.PID))


def timed(method, path, addr, body=None, cookies=None, headers=None, prefix="/api/v1", timeout=30):
    started = time.monotonic()
    r = rs.send(method, path, addr, body, cookies=cookies, headers=headers, timeout=timeout, prefix=prefix)
    return r, time.monotonic() - started


def check_sign_in_and_health(during, samples=3, flood_pending=None):
    """An admin sign-in from a fresh address and /health, `samples` times: each answers
    200 (not 503, 429, a reset or nothing within NO_ANSWER, far past the lane's
    deadline), while the flood still runs: `flood_pending()`, when given, counts the
    flood's requests still unanswered when each answer came, and must be above 0. A
    sign-in held up past its deadline answers 503 by the api's own clock, so the
    verdict reads the answers, not the machine's time; the times are printed."""
    a = rs.admin()
    worst = {"sign-in": 0.0, "/health": 0.0}
    pending = []
    for _ in range(samples):
        for what, (r, took) in (
                ("sign-in", timed("POST", "/auth/login", probe_addr(), {"username": a.name, "password": a.password},
                                  timeout=NO_ANSWER)),
                ("/health", timed("GET", "/health", probe_addr(), timeout=NO_ANSWER))):
            worst[what] = max(worst[what], took)
            if flood_pending is not None:
                pending.append(flood_pending())
                if pending[-1] <= 0:
                    rs.fail("%s during %s was answered after the flood had stopped: the check is void" % (what, during))
            if r.status != 200:
                rs.fail("%s during %s: %d %r" % (what, during, r.status, r.raw[:200]))
        time.sleep(0.2)
    print("  during %s: sign-in at most %.3f s, /health at most %.3f s%s" % (
        during, worst["sign-in"], worst["/health"],
        "; what the flood still held unanswered or open at each answer: %d to %d" % (min(pending), max(pending)) if pending else ""))


def seed():
    rs.sign_in_admin()
    net = rs.must("POST", "/networks", "/networks", {"name": "flood-net"}).json()["id"]
    base = "/networks/" + net
    as_id = rs.must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                    {"asn": 65030, "name": "flood-as"}).json()["id"]
    base += "/autonomous-systems/" + as_id
    rd = rs.must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains", base + "/routing-domains",
                 {"name": "flood-rd"}).json()["id"]
    base += "/routing-domains/" + rd
    chain = rc.Shape("chain", 103, CHAIN_N, [(i, i + 1) for i in range(CHAIN_N - 1)], 1, CHAIN_N - 1)
    rc.hierarchy(base, chain)
    rc.seed([chain])
    # The reader of the row-lock mode: an operator of its own.
    rs.must("POST", "/users", "/users", {"username": "flood-reader", "password": "Flood-Passw0rd!",
                                          "role": "operator"})
    reader = rs.Principal("flood-reader", "operator", "Flood-Passw0rd!")
    reader.addr = FLOOD[999]
    j = reader.login()
    if j.get("force_password_change"):
        r = rs.send("PUT", "/auth/password", reader.addr, {"current_password": "Flood-Passw0rd!",
                                                            "new_password": "Flood-Passw0rd-2!"}, cookies=reader.cookies)
        if r.status != 200:
            raise RuntimeError("password change of the reader: %d %r" % (r.status, r.raw[:300]))
        reader.password = "Flood-Passw0rd-2!"
        reader.cookies = {}
        reader.login()
    return {"net": net, "chain": chain, "reader": reader}


def unsent(world):
    path = "/topology/graph?area_id=" + world["chain"].area
    for i in range(3):
        r, took = timed("GET", path, FLOOD[i], cookies=rs.admin().cookies, timeout=60)
        size = len(r.raw)
        print("  the chain's graph on an idle api (unsent budget %d bytes): %d, %d bytes in %.2f s" % (
            UNSENT_BUDGET, r.status, size, took))
        if r.status != 200 or r.json() is None:
            rs.fail("the graph larger than the unsent budget: %d %r" % (r.status, r.raw[:200]))
        elif size <= UNSENT_BUDGET:
            rs.fail("the graph (%d bytes) is not larger than the unsent budget: the case is not tested" % size)


def abandon(path, addr, cookies):
    """Sends a request, then one byte more, then closes: a client that left."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((addr, 0))
    s.settimeout(10)
    s.connect((rs.BASE.hostname, rs.BASE.port))
    head = "POST /api/v1%s HTTP/1.1\r\nHost: flood\r\nCookie: %s\r\nContent-Type: application/json\r\n" \
           "Content-Length: 2\r\n\r\n{}" % (path, "; ".join("%s=%s" % kv for kv in cookies.items() if kv[1]))
    s.sendall(head.encode())
    return s


def running_threads():
    """The api's threads that are running or waiting for a core (state R): a thread at
    work counts however busy the machine is."""
    n = 0
    for tid in os.listdir("/proc/%d/task" % rs.PID):
        try:
            with open("/proc/%d/task/%s/stat" % (rs.PID, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "R":
                    n += 1
        except OSError:
            pass
    return n


def until_quiet():
    """The api's CPU seconds once it is quiet: a second in which it spent less than
    0.05 CPU seconds and no sample of it (every 0.05 s) found more than one thread at
    work. At most NO_ANSWER seconds; None when it never got quiet."""
    deadline = time.monotonic() + NO_ANSWER
    while time.monotonic() < deadline:
        c0 = cpu_seconds()
        busy = 0
        for _ in range(20):
            busy = max(busy, running_threads())
            time.sleep(0.05)
        c1 = cpu_seconds()
        if c1 - c0 < 0.05 and busy <= 1:
            return c1
    return None


def abandoned(world):
    """Three drawings whose clients left: the CPU the api spends on them after they left
    (until it is quiet) is judged against what one whole drawing costs, CPU seconds
    against CPU seconds, so that a busy machine does not decide."""
    path = "/export/visio?area_id=" + world["chain"].area
    cookies = rs.admin().cookies
    # One drawing read whole first: what it takes, and the caches warm.
    c0 = until_quiet()
    r, took = timed("POST", path, FLOOD[10], {}, cookies=cookies, timeout=NO_ANSWER * 2)
    one = (until_quiet() or cpu_seconds()) - (c0 or 0.0)
    print("  one drawing of the chain: %d, %.1f MB in %.2f s, %.2f CPU seconds of the api" % (
        r.status, len(r.raw) / MB, took, one))
    if r.status != 200:
        rs.fail("the chain's drawing: %d %r" % (r.status, r.raw[:200]))
        return
    socks = [abandon(path, FLOOD[11 + i], cookies) for i in range(3)]
    time.sleep(0.3)
    for i, s in enumerate(socks):
        if i < 2:
            s.sendall(b"G")  # the first byte of a next request, then gone
        else:
            # More than the api keeps of pipelined bytes: the rest is dropped, and its
            # leaving is still seen.
            s.settimeout(30)
            s.sendall(b"G" * (320 * 1024))
        s.close()
    left, c_left = time.monotonic(), cpu_seconds()
    quiet = until_quiet()
    if quiet is None:
        rs.fail("the api was still at work %d s after three abandoned drawings' clients left" % NO_ANSWER)
        return
    spent = quiet - c_left
    print("  three abandoned drawings (one after 320 KiB more): the api spent %.2f CPU seconds after their clients "
          "left, until quiet %.1f s later (one whole drawing: %.2f)" % (spent, time.monotonic() - left, one))
    if one < ABANDON_MEASURABLE:
        print("  (one drawing takes %.2f CPU seconds: the work is too short to tell whether it ran on)" % one)
    elif spent > one:
        rs.fail("the abandoned drawings' work went on after their clients left: %.2f CPU seconds, more than one "
                "whole drawing's %.2f" % (spent, one))
    r, took2 = timed("POST", path, FLOOD[20], {}, cookies=cookies, timeout=NO_ANSWER * 2)
    print("  a reading client's drawing after them: %d in %.2f s" % (r.status, took2))
    if r.status != 200:
        rs.fail("a drawing after the abandoned ones: %d %r" % (r.status, r.raw[:200]))


def wait_for(what, cond):
    """Waits until `cond()` holds, at most NO_ANSWER seconds; False (and a failure
    named `what`) when it never did."""
    deadline = time.monotonic() + NO_ANSWER
    while not cond():
        if time.monotonic() > deadline:
            rs.fail("%s: not within %d s" % (what, NO_ANSWER))
            return False
        time.sleep(0.05)
    return True


def rowlock(world):
    """The row stays held until the operator's reads are answered: each read answers 200
    while the row is still held and the renames still wait on it (an event, not a
    number of seconds); then the row is released and every rename is answered."""
    net = world["net"]
    locker = subprocess.Popen(["psql", rs.DB_URL, "-v", "ON_ERROR_STOP=1", "-Atq"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    locker.stdin.write("BEGIN;\nSELECT id FROM network WHERE id = '%s' FOR UPDATE;\n" % net)
    locker.stdin.flush()
    threads = []
    try:
        if not wait_for("the second session holds the network's row", lambda: rs.psql(
                "SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' "
                "AND query LIKE '%%FOR UPDATE%%' AND pid <> pg_backend_pid()") != "0"):
            return
        answers = [None] * 22

        def rename(i):
            answers[i] = timed("PUT", "/networks/" + net, FLOOD[100 + i], {"name": "flood-net-%d" % i},
                               cookies=rs.admin().cookies, timeout=NO_ANSWER)

        threads = [threading.Thread(target=rename, args=(i,)) for i in range(22)]
        for t in threads:
            t.start()
        if not wait_for("a rename waits on the held row", lambda: rs.psql(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") != "0"):
            return
        reader = world["reader"]
        worst, pending = 0.0, []
        for k in range(4):
            r, took = timed("GET", "/networks", FLOOD[200 + k], cookies=reader.cookies, timeout=NO_ANSWER)
            worst = max(worst, took)
            pending.append(sum(1 for a in answers if a is None))
            if r.status != 200:
                rs.fail("an operator's GET /networks with 22 writes on a held row: %d %r" % (r.status, r.raw[:200]))
            elif pending[-1] == 0:
                rs.fail("an operator's GET /networks was answered after every rename: the check is void")
            time.sleep(0.5)
        waiting = rs.psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")
        print("  22 renames on a held row (%s sessions wait on the lock): the operator's reads answered while it was "
              "held, %d to %d renames unanswered at each, at most %.3f s" % (waiting, min(pending), max(pending), worst))
    finally:
        try:
            locker.stdin.write("COMMIT;\n")
            locker.stdin.close()
        except OSError:
            pass
        locker.wait(timeout=30)
    for t in threads:
        t.join(timeout=60)
    codes = {}
    for a in answers:
        code = a[0].status if a else -1
        codes[code] = codes.get(code, 0) + 1
    print("  the renames once the row was released: %s" % ", ".join("%d x %d" % (n, c) for c, n in sorted(codes.items())))
    if any(c not in (200, 503) for c in codes):
        rs.fail("a rename on the held row got no proper answer: %r" % codes)
    if not codes.get(200):
        rs.fail("no rename went through once the row was released: %r" % codes)


def rss():
    with open("/proc/%d/status" % rs.PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def graphs(world):
    """12 reading clients of the chain's graph at once, with a heavy estimate below what
    one graph takes: what the heavy work holds is charged as it is taken, so the RSS
    rises at most the heavy budget plus one graph's answer and a page of slack."""
    path = "/topology/graph?area_id=" + world["chain"].area
    time.sleep(1.0)
    before = rss()
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.wait(0.01):
            try:
                peak[0] = max(peak[0], rss())
            except (OSError, RuntimeError):
                return

    w = threading.Thread(target=watch, daemon=True)
    w.start()
    answers = [None] * 12

    def one(i):
        answers[i] = timed("GET", path, FLOOD[600 + i], cookies=rs.admin().cookies, timeout=60)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    w.join()
    codes = {}
    size = 0
    for r, _ in answers:
        codes[r.status] = codes.get(r.status, 0) + 1
        if r.status == 200:
            size = max(size, len(r.raw))
        elif r.status == 503 and not r.header("Retry-After"):
            rs.fail("a graph refused with 503 has no Retry-After")
        elif r.status != 503:
            rs.fail("a graph answered %d %r" % (r.status, r.raw[:200]))
    rise = peak[0] - before
    print("  12 readers of the chain's graph at once: %s; RSS %.0f MB before, peak %.0f MB above "
          "(heavy budget %.0f MB, estimate %.0f MB)" % (
              ", ".join("%d x %d" % (n, c) for c, n in sorted(codes.items())), before / MB, rise / MB,
              HEAVY_BUDGET / MB, HEAVY_ESTIMATE / MB))
    if not codes.get(200):
        rs.fail("no graph of the 12 was served")
    bound = HEAVY_BUDGET + 12 * size + PAGE_SLACK
    if rise > bound:
        rs.fail("RSS rose %.0f MB, more than the heavy budget and the answers (%.0f MB)" % (rise / MB, bound / MB))


def read_document(first, count, plain, stop, served, wrong, in_flight):
    """`count` reader threads in a process of their own (so that the sign-in probe of
    the test is not slowed by their interpreter), half of them asking gzip;
    `in_flight` counts their requests sent and not yet answered."""
    lock = threading.Lock()

    def read(i):
        addr = FLOOD[300 + i]
        gz = i % 2 == 0
        headers = {"Accept-Encoding": "gzip"} if gz else {}
        while not stop.is_set():
            with in_flight.get_lock():
                in_flight.value += 1
            r = rs.send("GET", DOCUMENT, addr, headers=headers, timeout=30, prefix="")
            with in_flight.get_lock():
                in_flight.value -= 1
            ok = r.status == 503
            if r.status == 200:
                body = r.raw
                if gz and (r.header("Content-Encoding") or "") == "gzip":
                    body = gzip.decompress(body)
                ok = body == plain
            with lock:
                served.value += 1
                if not ok:
                    wrong.value += 1

    threads = [threading.Thread(target=read, args=(first + i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def document(world):
    plain, _ = timed("GET", DOCUMENT, FLOOD[300], prefix="")
    if plain.status != 200 or len(plain.raw) < 100000:
        rs.fail("the API document: %d, %d bytes" % (plain.status, len(plain.raw)))
        return
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    served, wrong, in_flight = ctx.Value("l", 0), ctx.Value("l", 0), ctx.Value("l", 0)
    procs = [ctx.Process(target=read_document, args=(k * 50, 50, plain.raw, stop, served, wrong, in_flight),
                         daemon=True) for k in range(6)]
    for p in procs:
        p.start()
    # The probes start once the readers have been answered at least once each.
    deadline = time.monotonic() + NO_ANSWER
    while served.value < 300 and time.monotonic() < deadline:
        time.sleep(0.1)
    try:
        check_sign_in_and_health("300 readers of the API document", samples=4,
                                 flood_pending=lambda: in_flight.value)
    finally:
        stop.set()
        for p in procs:
            p.join(timeout=30)
    print("  300 readers of the API document: %d answers, %d wrong" % (served.value, wrong.value))
    if served.value < 300:
        rs.fail("the readers of the API document got only %d answers" % served.value)
    if wrong.value:
        rs.fail("%d answers of the API document were not the document" % wrong.value)


def idle_open(s):
    """True while the api keeps the idle connection `s` open (nothing to read, no end)."""
    s.setblocking(False)
    try:
        s.recv(1, socket.MSG_PEEK)  # an end of stream, or bytes it never should send
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def idle(world):
    socks = []
    started = time.monotonic()
    for i in range(1100):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((FLOOD[400 + i // 100], 0))
        s.settimeout(5)
        try:
            s.connect((rs.BASE.hostname, rs.BASE.port))
        except OSError as e:
            rs.fail("idle connection %d: %s" % (i, e))
            s.close()
            break
        socks.append(s)
    print("  1,100 idle connections opened in %.1f s; the api holds %d descriptors (limit %d)" % (
        time.monotonic() - started, open_files(), FILES_LIMIT))
    time.sleep(0.5)

    def still_open():
        return sum(1 for s in socks if idle_open(s))

    try:
        check_sign_in_and_health("1,100 idle connections", samples=5, flood_pending=still_open)
        held = open_files()
        # The ones the api closed to make room read an end of stream.
        closed = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        print("  the api holds %d descriptors; %d of the idle connections were closed by it" % (held, closed))
        if held >= FILES_LIMIT:
            rs.fail("the api holds %d descriptors, its whole limit" % held)
        if closed < len(socks) - CONN_BOUND:
            rs.fail("only %d idle connections were closed; more than the bound %d stay open" % (closed, CONN_BOUND))
    finally:
        for s in socks:
            s.close()
    check_sign_in_and_health("after the idle connections", samples=1)


def closed_by_peer(s):
    """True when the api ended the connection (an end of stream, a reset, or an answer
    it sent before closing); False while it is open and silent."""
    timeout = s.gettimeout()
    try:
        s.setblocking(False)
        data = s.recv(65536)
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        try:
            s.settimeout(timeout)
        except OSError:
            pass
    return True if not data else None  # None: an answer came (read again later)


SLOW_KINDS = ("one-byte", "slow-header", "slow-body", "idle")


def probe_fresh(during, rounds):
    """/health, /version and the admin's sign-in, each from a fresh connection of a
    fresh address, `rounds` times: each must answer 200 (their times are printed)."""
    a = rs.admin()
    worst = {}
    for _ in range(rounds):
        for what, (r, took) in (
                ("/health", timed("GET", "/health", probe_addr())),
                ("/version", timed("GET", "/version", probe_addr())),
                ("sign-in", timed("POST", "/auth/login", probe_addr(), {"username": a.name, "password": a.password}))):
            worst[what] = max(worst.get(what, 0.0), took)
            if r.status != 200:
                rs.fail("%s from a fresh connection %s: %d %r" % (what, during, r.status, r.raw[:200]))
        time.sleep(0.3)
    print("  %s, from fresh connections: %s" % (during, ", ".join(
        "%s at most %.3f s" % kv for kv in sorted(worst.items()))))


def hold_slow(kinds, per_kind, cookie, stop, opened, ended, ready):
    """The slow mode's flood, in a process of its own: `per_kind` connections of each
    of `kinds` (indexes into SLOW_KINDS), each renewed as soon as the api ends it, a
    byte sent on each every 0.5 s (the upload's every 1 s) until `stop`. The clients
    never close one themselves."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    heads = {
        "one-byte": b"G",
        "slow-header": b"GET /api/v1/health HTTP/1.1\r\nHost: flood\r\n",
        "slow-body": ("POST /api/v1/layouts HTTP/1.1\r\nHost: flood\r\nCookie: %s\r\n"
                      "Content-Type: application/json\r\nContent-Length: 19000000\r\n\r\n" % cookie).encode(),
        "idle": b"",
    }
    conns = []

    def connect(k, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((FLOOD[500 + k * 10 + i % 10], 0))
        s.settimeout(5)
        try:
            s.connect((rs.BASE.hostname, rs.BASE.port))
            if heads[SLOW_KINDS[k]]:
                s.sendall(heads[SLOW_KINDS[k]])
            # From here each look and each byte must not wait.
            s.setblocking(False)
        except OSError:
            s.close()
            return None
        opened[k] += 1
        return s

    for i in range(per_kind):
        for k in kinds:
            conns.append([k, i, connect(k, i), 0])
    ready.set()
    tick = 0
    while not stop.is_set():
        tick += 1
        for c in conns:
            k, i, s, _ = c
            gone = s is None
            if not gone:
                state = closed_by_peer(s)
                if state is None:
                    state = True  # an answer (a refusal): the connection is over
                gone = state
            if gone:
                if s is not None:
                    ended[k] += 1
                    s.close()
                c[2] = connect(k, i)
                continue
            kind = SLOW_KINDS[k]
            try:
                if kind == "slow-header":
                    s.send(b"X")
                elif kind == "slow-body" and tick % 2 == 0:
                    s.send(b" ")
            except OSError:
                pass
        stop.wait(0.5)
    for c in conns:
        if c[2] is not None:
            c[2].close()


def slow_round(kinds, per_kind):
    """One flood of slow connections of `kinds` holding the api at its bound, and the
    fresh connections' probes among it."""
    ctx = multiprocessing.get_context("fork")
    stop, ready = ctx.Event(), ctx.Event()
    opened = ctx.Array("l", len(SLOW_KINDS))
    ended = ctx.Array("l", len(SLOW_KINDS))
    cookie = "; ".join("%s=%s" % kv for kv in rs.admin().cookies.items() if kv[1])
    flood = ctx.Process(target=hold_slow, args=(kinds, per_kind, cookie, stop, opened, ended, ready), daemon=True)
    names = ", ".join(SLOW_KINDS[k] for k in kinds)
    flood.start()
    try:
        if not ready.wait(120):
            rs.fail("the slow connections were not opened within 120 s")
            return
        # The flood holds the bound before anything is asked of the api.
        deadline = time.monotonic() + NO_ANSWER
        while open_files() < CONN_BOUND and time.monotonic() < deadline:
            time.sleep(0.1)
        held = open_files()
        print("  %d slow connections (%s) opened; the api holds %d descriptors (bound %d, limit %d)" % (
            per_kind * len(kinds), names, held, CONN_BOUND, FILES_LIMIT))
        if held < CONN_BOUND:
            rs.fail("the slow connections did not bring the api to its bound (%d descriptors)" % held)
        probe_fresh("among slow connections (%s)" % names, 5)
        held = open_files()
        if held >= FILES_LIMIT:
            rs.fail("the api holds %d descriptors, its whole limit" % held)
    finally:
        stop.set()
        flood.join(timeout=60)
    print("  connections opened / ended by the api: %s" % ", ".join(
        "%s %d / %d" % (SLOW_KINDS[k], opened[k], ended[k]) for k in kinds))
    for k in kinds:
        if ended[k] == 0:
            rs.fail("no %s connection was ever ended by the api" % SLOW_KINDS[k])


def slow(world):
    # Without idle ones first: every place is held by a connection that has sent
    # something, none of them a whole request.
    slow_round([0, 1, 2], 334)
    slow_round([0, 1, 2, 3], 250)
    probe_fresh("after the slow connections", 1)


def upload(path, addr, cookies, length, expect=False, first=b""):
    """Starts a POST of `length` bytes to `path` and sends `first` of its body."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((addr, 0))
    s.settimeout(10)
    s.connect((rs.BASE.hostname, rs.BASE.port))
    head = "POST /api/v1%s HTTP/1.1\r\nHost: flood\r\nCookie: %s\r\nContent-Type: application/json\r\n" \
           "Content-Length: %d\r\n%s\r\n" % (path, "; ".join("%s=%s" % kv for kv in cookies.items() if kv[1]),
                                             length, "Expect: 100-continue\r\n" if expect else "")
    s.sendall(head.encode() + first)
    return s


def head_of(s, timeout=30):
    """The head of the first answer on `s` (its status line and headers)."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def uploads(world):
    path = "/export/visio?area_id=" + world["chain"].area
    reader = world["reader"]
    # Sent at three times the floor (a piece every 0.5 s): none of them is slow enough
    # to be ended, and together they stay far below the bodies' budget.
    piece = b" " * (BODY_FLOOR * 3 // 2)
    socks = [upload(path, FLOOD[700 + i], reader.cookies, 1000000, first=piece) for i in range(HEAVY_WORKERS)]
    stop = threading.Event()

    def feed():
        while not stop.wait(0.5):
            for s in socks:
                try:
                    s.send(piece, socket.MSG_DONTWAIT)
                except OSError:
                    pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        time.sleep(1.0)
        r, took = timed("GET", "/topology/graph?area_id=" + world["chain"].area, FLOOD[720], cookies=rs.admin().cookies,
                        timeout=60)
        still = sum(1 for s in socks if closed_by_peer(s) is False)
        print("  %d drawing uploads still sending: the admin's graph %d in %.2f s" % (still, r.status, took))
        if r.status != 200:
            rs.fail("the admin's graph with %d slow heavy uploads: %d %r" % (HEAVY_WORKERS, r.status, r.raw[:200]))
        if still != HEAVY_WORKERS:
            rs.fail("only %d of the %d uploads were still sending when the graph was answered: the check is void" % (
                still, HEAVY_WORKERS))
    finally:
        stop.set()
        feeder.join()
        for s in socks:
            s.close()

    # Below the floor: each is ended by the api (the test's own limit is far above the
    # grace and far below the read limit).
    trickles = [upload(path, FLOOD[730 + i], reader.cookies, 1000000, first=b" ") for i in range(4)]
    ended, started = set(), time.monotonic()
    while len(ended) < len(trickles) and time.monotonic() - started < 40:
        for i, s in enumerate(trickles):
            if i in ended:
                continue
            if closed_by_peer(s) is not False:
                ended.add(i)
                continue
            try:
                s.send(b" ", socket.MSG_DONTWAIT)
            except OSError:
                ended.add(i)
        time.sleep(1.0)
    for s in trickles:
        s.close()
    print("  uploads sending a byte a second: %d of %d ended by the api" % (len(ended), len(trickles)))
    if len(ended) != len(trickles):
        rs.fail("%d uploads below the body floor were not ended" % (len(trickles) - len(ended)))

    # The bodies' budget: one layout upload of the admin's holds 3.5 MB of it, and
    # another user's upload is refused for the whole budget, not for a share of its own
    # (the admin's own second upload would be past the admin's share and answered 429).
    cookies = rs.admin().cookies
    holder = upload("/layouts", FLOOD[740], cookies, 19000000)
    holder.settimeout(30)
    holder.sendall(b" " * (3500 * 1024))
    # Asked until the api has taken the holder's bytes (a 100 Continue before that is
    # an upload told to go on while there was room, and it is dropped at once).
    head, tries, deadline = b"", 0, time.monotonic() + NO_ANSWER
    while not head.startswith(b"HTTP/1.1 503") and time.monotonic() < deadline:
        tries += 1
        if tries > 1:
            time.sleep(0.25)
        refused = upload("/layouts", FLOOD[741], reader.cookies, 2000000, expect=True)
        head = head_of(refused)
        refused.close()
        if not head.startswith(b"HTTP/1.1 100") and not head.startswith(b"HTTP/1.1 503"):
            break
    print("  a 2 MB upload beside 3.5 MB in flight (budget 4 MiB, try %d): %r" % (tries, head.split(b"\r\n")[0]))
    if closed_by_peer(holder) is not False:
        rs.fail("the upload holding the bodies' budget was ended before the refusal: the check is void")
    if not head.startswith(b"HTTP/1.1 503"):
        rs.fail("an upload past the bodies' budget was answered %r, not 503" % head[:200])
    elif b"\r\nretry-after:" not in head.lower():
        rs.fail("the 503 of an upload past the bodies' budget has no Retry-After: %r" % head[:300])
    holder.close()
    # The holder's bytes are given back once the api sees it gone: asked again until
    # then.
    head, tries, deadline = b"", 0, time.monotonic() + NO_ANSWER
    while not head.startswith(b"HTTP/1.1 100") and time.monotonic() < deadline:
        tries += 1
        time.sleep(0.25)
        again = upload("/layouts", FLOOD[742], cookies, 2000000, expect=True)
        head = head_of(again)
        again.close()
    print("  the same upload once the first is gone (try %d): %r" % (tries, head.split(b"\r\n")[0]))
    if not head.startswith(b"HTTP/1.1 100"):
        rs.fail("an upload with room in the bodies' budget was answered %r, not 100 Continue" % head[:200])


def layout_body(length):
    """A valid layout of exactly `length` bytes: the document padded with spaces."""
    doc = b'{"name":"flood-layout-%d","layout_data":{"positions":{}}}' % time.monotonic_ns()
    return b" " * (length - len(doc)) + doc


def answer_of(s, timeout=NO_ANSWER):
    """The status of the answer on `s` (None when the api closed it without one)."""
    head = head_of(s, timeout)
    if not head.startswith(b"HTTP/1."):
        return None, head
    return int(head.split(b" ", 2)[1]), head


def caller_bodies(world):
    """One operator's uploads fill what it may hold of the bodies' budget; the admin's
    upload is still read and answered."""
    reader, admin = world["reader"], rs.admin()
    path = "/layouts?scope_type=area&scope_id=" + world["chain"].area
    # Each announces 1 MB and sends 600 KB at once, then keeps sending above the floor:
    # the operator's part of the budget (half of 4 MiB) holds three of them, the others
    # are its own excess.
    first = b" " * (600 * 1024)
    socks = [upload(path, FLOOD[760 + i], reader.cookies, 1000000, first=first) for i in range(8)]
    stop = threading.Event()
    piece = b" " * (BODY_FLOOR * 2 // 2)

    def feed():
        while not stop.wait(0.5):
            for s in socks:
                try:
                    s.send(piece, socket.MSG_DONTWAIT)
                except OSError:
                    pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        # The operator's excess is told so (429, unread) once its held bytes pass its part.
        refused = []
        for s in socks:
            s.settimeout(0.2)
        until = time.monotonic() + NO_ANSWER
        while time.monotonic() < until and len(refused) < 1:
            for i, s in enumerate(socks):
                if i in [r[0] for r in refused]:
                    continue
                try:
                    data = s.recv(4096, socket.MSG_PEEK)
                except (BlockingIOError, socket.timeout):
                    continue
                except OSError:
                    data = b""
                refused.append((i, data))
        statuses = [d.split(b" ", 2)[1] if d.startswith(b"HTTP/1.") else b"closed" for _, d in refused]
        print("  the operator's uploads told first: %r" % statuses)
        if not any(st == b"429" for st in statuses):
            rs.fail("the operator's uploads past its part of the bodies' budget were not answered 429: %r" % statuses)
        for _, d in refused:
            if d.startswith(b"HTTP/1.1 429") and b"\r\nretry-after:" not in d.lower():
                rs.fail("the operator's 429 has no Retry-After: %r" % d[:300])
        sending = [i for i, s in enumerate(socks) if closed_by_peer(s) is False]
        body = layout_body(1000000)
        ups = upload(path, FLOOD[770], admin.cookies, len(body), first=body)
        status, head = answer_of(ups)
        ups.close()
        still = sum(1 for i in sending if closed_by_peer(socks[i]) is False)
        print("  the admin's 1 MB upload beside %d of the operator's still sending: %r" % (still, status))
        if status != 201:
            rs.fail("the admin's upload beside an operator's that fill its part of the bodies' budget: %r %r" % (
                status, head[:300]))
        if still == 0:
            rs.fail("none of the operator's uploads was still sending when the admin's was answered: the check is void")
    finally:
        stop.set()
        feeder.join()
        for s in socks:
            s.close()


def crowded_upload(world):
    """A stranger holds the connection bound with idle sockets, opening again each one
    the api closes; the admin's upload at four times the body floor, needing some 45 s
    (inside the 60 s read limit), is read whole and answered 201."""
    stop = threading.Event()
    socks, lock = [], threading.Lock()

    def hold():
        # 1,000 idle connections from 10 addresses (100 each), renewed when closed.
        n = 0
        while not stop.is_set():
            with lock:
                live = [s for s in socks if idle_open(s)]
                for s in socks:
                    if s not in live:
                        s.close()
                socks[:] = live
                want = 1000 - len(socks)
            for _ in range(want):
                if stop.is_set():
                    break
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind((FLOOD[500 + n % 10], 0))
                n += 1
                s.settimeout(2)
                try:
                    s.connect((rs.BASE.hostname, rs.BASE.port))
                except OSError:
                    s.close()
                    continue
                with lock:
                    socks.append(s)
            stop.wait(0.5)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    try:
        until = time.monotonic() + NO_ANSWER
        while time.monotonic() < until and open_files() < CONN_BOUND * 9 // 10:
            time.sleep(0.2)
        print("  the stranger's idle connections hold the api at %d descriptors (bound %d)" % (open_files(), CONN_BOUND))
        if open_files() < CONN_BOUND * 9 // 10:
            rs.fail("the idle connections never crowded the api: the check is void")
        rate = BODY_FLOOR * 4
        body = layout_body(rate * 45)
        path = "/layouts?scope_type=area&scope_id=" + world["chain"].area
        started = time.monotonic()
        ups = upload(path, "127.93.0.1", rs.admin().cookies, len(body), first=body[:rate])
        sent, ok = rate, True
        while sent < len(body):
            # A second's worth each second, after the first at once.
            wait = started + sent / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                ups.sendall(body[sent:sent + rate // 4])
            except OSError as e:
                ok = False
                print("  the upload was cut after %.1f s and %d bytes: %s" % (time.monotonic() - started, sent, e))
                break
            sent += rate // 4
        status, head = answer_of(ups)
        ups.close()
        crowded = open_files() >= CONN_BOUND * 9 // 10
        print("  the admin's upload of %d bytes at %d B/s: %r after %.1f s (the api still crowded: %s)" % (
            len(body), rate, status, time.monotonic() - started, crowded))
        if not ok or status != 201:
            rs.fail("an upload above the body floor beside a stranger's idle connections: %r %r" % (status, head[:300]))
        if not crowded:
            rs.fail("the idle connections no longer crowded the api when the upload ended: the check is void")
    finally:
        stop.set()
        holder.join()
        with lock:
            for s in socks:
                s.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096 and hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    modes = sys.argv[1].split(",")
    started = time.monotonic()
    world = seed()
    print("seeded a chain of %d routers in %.1f s" % (CHAIN_N, time.monotonic() - started), flush=True)
    rs.run_modes(modes, {"unsent": unsent, "graphs": graphs, "abandoned": abandoned, "rowlock": rowlock,
                         "document": document, "idle": idle, "slow": slow, "uploads": uploads,
                         "caller_bodies": caller_bodies, "crowded_upload": crowded_upload}, started, world)


if __name__ == "__main__":
    main()
