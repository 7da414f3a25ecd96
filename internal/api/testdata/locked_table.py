#!/usr/bin/python3
"""A table locked by a second session under a running `lantix api`, as a long pg_dump,
a hand-run ALTER TABLE or a stuck transaction holds one.

The api runs with short deadlines (reads 3 s, writes 20 s) and a read lock time-out of
1 s (locked_table_test.cpp sets them). A psql session takes
`LOCK TABLE <table> IN ACCESS EXCLUSIVE MODE` and sleeps; the lock ends when the test
cancels that session's statement.

Mode "device": 100 concurrent `GET /devices?area_id=...` wait on the lock; meanwhile
/health, /version and a login each answer 200 while the lock is held; every locked
read answers 503 "request timed out" before the lock's release; 40 deletes whose
clients give up after 2 s free their database sessions (pg_stat_activity) before the
lock's release and before the writes' deadline could have ended them; once the lock
is released everything answers again.

Mode "app_user": with the accounts' table locked and no flood, a login and a signed-in
read give up with 503 before the lock's release (the login before the writes'
deadline could end it), /health and /version answer 200 while it is held, no session
is left waiting, and after the release both answer 200.

Mode "app_user_keys": with the accounts' table locked, 6 `POST /networks` with a valid
API key answer 503 (the key's lookup gave up on the lock: the server's failure, not an
invalid key) before the lock's release and before the writes' deadline, 6 more whose
clients leave at once and 25 logouts of one operator run alongside; /health and
/version answer 200 while it is held; each logout answers 200 before the release and
clears the three cookies; no api session waits on the lock once the clients left
(before the writes' deadline could end them); after the release the key writes again.
Then the SCIM tokens' table is locked: a valid bearer token answers 503 in SCIM's error
shape (not 401) before the release, and an unknown one stays 401 once the lock is
released.

Mode "stuck_services": an LDAP directory and an OIDC provider that accept connections
and never answer. Sign-ins through them hold at most their slots (2 each): while those
wait (none of them answered yet), one more of each is refused with 503, and /health,
/version and a local sign-in answer 200; the held ones end with their time-outs
(10 s), not signed in.

No verdict reads a time: times are printed, an answer is judged by its status and by
what it came before (the lock's release, the held requests' end, the writes'
deadline), and a request with no answer within NO_ANSWER (far past every deadline
here) fails.

Mode "streams": every streamed answer (both EVPN lists, the devices' CSV export, the
database backup) with its table locked before the request, over HTTP/1.1 and 1.0:
503 "request timed out", never a 200 with an empty or cut body; and with the table
locked while the answer is being sent (the client holds its reading until the lock is
granted): an answer that still reads pages ends before its closing bracket (chunked:
without the last chunk; HTTP/1.0: closed early), so that its body is never valid
JSON; one whose rows were all read first, or whose reader holds its own lock (the
backup), arrives whole.

Mode "callers" (reads 8 s, read lock time-out 4 s): with `device` locked, 80
concurrent `GET /devices?area_id=` of one operator's API key, then one each of 80
operators' API keys; each
time another user's `GET /networks` (a table nobody locked) answers 200 while the lock
is still held (it is released only after that answer), before half of the one
caller's reads answered; every read of the flood is answered (503, 429 or 200, none
left without an answer). Its latency is printed as a figure, never judged.

Modes "made_up_keys", "caller_writes", "one_account" (store_workers 8, write_workers
4, a caller's part half of them): `api_key` locked under 40 writes of one address with
made-up keys, then `topology_layout` locked under one operator's 12 layout writes, then
`device` locked under the reads of one account's 8 sessions and 8 API keys (and a 17th
credential): another user's read or write answers 2xx while the lock is held; the
made-up keys' refusals carry Retry-After; the account's lock waits stay within one
caller's part of the workers.

Every check is run and printed; the last line is "<mode> passed" when all held.
Environment: SWEEP_BASE, SWEEP_ADMIN_PASSWORD, SWEEP_DB_URL (as route_sweep.py).
"""
import gzip
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

BASE = os.environ["SWEEP_BASE"]
ADMIN_PW = os.environ["SWEEP_ADMIN_PASSWORD"]
DB_URL = os.environ["SWEEP_DB_URL"]
HOST = urllib.parse.urlparse(BASE)
NEW_ADMIN_PW = "Adm1n-locked-table!"
READ_DEADLINE = 3.0
AUTH_COOKIES = ("lantix_access", "lantix_refresh", "lantix_session")
WRITE_DEADLINE = 20.0
TIMED_OUT = "request timed out"
# A bound on "no answer at all", far past every deadline the api has here; never a
# verdict on speed.
NO_ANSWER = 60.0
LOCKER = "lantix-test-locker"
FAILED = []


def check(cond, what, detail=None):
    if cond:
        print("ok: " + what)
    else:
        FAILED.append(what)
        print("FAILED: %s%s" % (what, "" if detail is None else ": %r" % (detail,)))
    sys.stdout.flush()


class Resp:
    def __init__(self, status, headers, body, elapsed):
        self.status, self.headers, self.body, self.elapsed = status, headers, body, elapsed
        self.cookies = {}
        self.cleared = set()
        for k, v in headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                value = rest.split(";", 1)[0]
                if value:
                    self.cookies[name] = value
                else:
                    self.cleared.add(name)

    def message(self):
        try:
            return json.loads(self.body)["error"]["message"]
        except Exception:
            return None

    def code(self):
        try:
            return json.loads(self.body)["error"]["code"]
        except Exception:
            return None

    def __repr__(self):
        return "%s in %.2fs %s" % (self.status, self.elapsed, self.body[:200])


def call(method, path, body=None, src="127.0.0.1", cookies=None, timeout=NO_ANSWER, headers=None):
    """The answer, or a Resp with status None when the client gave up first."""
    start = time.monotonic()
    conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=timeout, source_address=(src, 0))
    h = dict(headers or {})
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    try:
        conn.request(method, "/api/v1" + path, body=data, headers=h)
        r = conn.getresponse()
        resp = Resp(r.status, r.getheaders(), r.read(), time.monotonic() - start)
    except (TimeoutError, OSError) as e:
        resp = Resp(None, [], str(e).encode(), time.monotonic() - start)
    finally:
        conn.close()
    return resp


_src = [30]


def fresh_src():
    _src[0] += 1
    return "127.0.0.%d" % _src[0]


def login(user, password, timeout=NO_ANSWER):
    return call("POST", "/auth/login", {"username": user, "password": password}, src=fresh_src(), timeout=timeout)


def psql(sql):
    env = dict(os.environ, PGAPPNAME="lantix-test-probe", PGOPTIONS="-c client_min_messages=warning")
    out = subprocess.run(["psql", DB_URL, "-v", "ON_ERROR_STOP=1", "-Atqc", sql], capture_output=True, text=True,
                         env=env, timeout=30)
    if out.returncode != 0:
        raise RuntimeError("psql: %s" % out.stderr.strip())
    return out.stdout.strip()


def api_sessions(where):
    """The api's database sessions matching `where` (the test's own sessions aside)."""
    return int(psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND application_name NOT LIKE 'lantix-test%%' AND (%s)" % where))


class Lock:
    """ACCESS EXCLUSIVE on `table`, held by a psql session of its own until release()."""

    def __init__(self, table):
        self.table = table
        env = dict(os.environ, PGAPPNAME=LOCKER)
        self.proc = subprocess.Popen(["psql", DB_URL, "-v", "ON_ERROR_STOP=1", "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, text=True)
        self.proc.stdin.write("BEGIN; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120); COMMIT;\n" % table)
        self.proc.stdin.close()
        until = time.monotonic() + NO_ANSWER
        while time.monotonic() < until:
            if self.held():
                return
            time.sleep(0.05)
        raise RuntimeError("the lock on %s was not granted within %d s" % (table, NO_ANSWER))

    def held(self):
        return psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                    "WHERE c.relname = '%s' AND l.mode = 'AccessExclusiveLock' AND l.granted" % self.table) == "1"

    def release(self):
        psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
             "AND application_name = '%s'" % LOCKER)
        self.proc.wait(timeout=10)


def sign_in_admin():
    r = login("admin", ADMIN_PW)
    if r.status != 200:
        raise RuntimeError("admin login: %r" % r)
    r2 = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": NEW_ADMIN_PW},
              src="127.0.0.2", cookies=r.cookies)
    if r2.status != 200:
        raise RuntimeError("password change: %r" % r2)
    cookies = r2.cookies or r.cookies
    r3 = call("GET", "/networks", src="127.0.0.2", cookies=cookies)
    if r3.status != 200:
        raise RuntimeError("first read: %r" % r3)
    return cookies


def in_parallel(n, fn):
    out = [None] * n

    def run(i):
        out[i] = fn(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    return threads, out


def join(threads):
    for t in threads:
        t.join()


def timed_out(r):
    return r.status == 503 and r.message() == TIMED_OUT and r.code() == "INTERNAL_ERROR"


def lanes(what, sign_in=True, held=None):
    """/health, /version and (unless the accounts are what is locked) a login each
    answer 200 (not 503, a reset or nothing within NO_ANSWER); `held()`, when given,
    must still hold once each answered: the answer came before the load let go (the
    lock's release, the held sign-ins' end). The times are printed."""
    probes = [("GET %s" % path, lambda path=path: call("GET", path, src=fresh_src(), timeout=NO_ANSWER))
              for path in ("/health", "/version")]
    if sign_in:
        probes.append(("a login", lambda: login("admin", NEW_ADMIN_PW, timeout=NO_ANSWER)))
    for name, probe in probes:
        r = probe()
        still = held() if held is not None else True
        print("%s: %s: %s in %.3f s" % (what, name, r.status, r.elapsed))
        check(r.status == 200 and still, "%s: %s answers 200%s" % (what, name, " while it holds" if held else ""),
              (r, "still held" if still else "no longer held"))


def device(cookies):
    area = str(uuid.uuid4())
    lock = Lock("device")
    flood_threads, flood = in_parallel(
        100, lambda i: call("GET", "/devices?area_id=" + area, src="127.0.0.20", cookies=cookies, timeout=30))
    time.sleep(0.3)
    lanes("100 reads on a locked table", held=lock.held)
    join(flood_threads)
    statuses = sorted(set(r.status for r in flood))
    check(all(timed_out(r) for r in flood) and lock.held(),
          "every locked read answers 503 \"request timed out\" before the lock's release",
          [r for r in flood if not timed_out(r)][:3] or statuses)
    print("locked reads: slowest %.2f s (deadline %.1f s)" % (max(r.elapsed for r in flood), READ_DEADLINE))
    wait_no_lock_waits(NO_ANSWER, "no api session waits on the lock once the reads answered")
    check(lock.held(), "and none waits before the lock's release")

    # Writes wait for a lock up to their deadline: only the client's leaving ends these.
    abandon_threads, abandoned = in_parallel(
        40, lambda i: call("DELETE", "/devices/" + str(uuid.uuid4()), src="127.0.0.21", cookies=cookies, timeout=2.0))
    sent = time.monotonic()
    join(abandon_threads)
    gone = time.monotonic()
    check(all(r.status is None for r in abandoned), "the 40 deletes are still waiting when their clients leave",
          [r for r in abandoned if r.status is not None][:3])
    freed = freed_before_deadline(sent, "abandoned requests free their database sessions")
    print("abandoned deletes: their sessions freed %.2f s after their clients left" % (freed - gone))
    check(lock.held(), "before the lock's release")
    lanes("40 abandoned writes on a locked table", held=lock.held)

    lock.release()
    until = time.monotonic() + NO_ANSWER
    r = None
    while time.monotonic() < until:
        r = call("GET", "/devices?area_id=" + area, src="127.0.0.2", cookies=cookies, timeout=10)
        if r.status == 200:
            break
        time.sleep(0.2)
    check(r is not None and r.status == 200, "the devices answer 200 once the lock is released", r)
    lanes("after the release")


def app_user(cookies):
    lock = Lock("app_user")
    lanes("the accounts' table locked", sign_in=False, held=lock.held)
    r = login("admin", NEW_ADMIN_PW, timeout=NO_ANSWER)
    check(timed_out(r) and lock.held() and r.elapsed < WRITE_DEADLINE,
          "a login gives up on the locked accounts with 503 before the release and the writes' deadline", r)
    r = call("GET", "/auth/me", src="127.0.0.2", cookies=cookies, timeout=NO_ANSWER)
    check(r.status == 503 and lock.held(), "a signed-in read answers 503 before the release", r)
    wait_no_lock_waits(NO_ANSWER, "no api session waits on the accounts' lock")
    check(lock.held(), "and none waits before the lock's release")
    lock.release()
    r = login("admin", NEW_ADMIN_PW, timeout=10)
    check(r.status == 200, "a login answers 200 once the lock is released", r)
    r = call("GET", "/auth/me", src="127.0.0.2", cookies=cookies, timeout=10)
    check(r.status == 200, "a signed-in read answers 200 once the lock is released", r)


def wait_no_lock_waits(within, what, where="wait_event_type = 'Lock'"):
    waiting = None
    until = time.monotonic() + within
    while time.monotonic() < until:
        waiting = api_sessions(where)
        if waiting == 0:
            break
        time.sleep(0.1)
    check(waiting == 0, what, "%s still waiting" % waiting)
    return time.monotonic()


def freed_before_deadline(sent, what, where="wait_event_type = 'Lock'"):
    """Waits until no api session waits on a lock (`where`) and checks that it came
    before the writes' deadline, counted from `sent`, could have ended the requests:
    their clients' leaving freed them, not their deadline. The time it took is
    printed by the caller."""
    freed = wait_no_lock_waits(NO_ANSWER, what, where)
    check(freed < sent + WRITE_DEADLINE, what + ", before the writes' deadline could end them",
          "%.1f s after they were sent" % (freed - sent))
    return freed


def app_user_keys(cookies):
    r = call("POST", "/api-keys", {"name": "locked-table", "role": "admin"}, src="127.0.0.2", cookies=cookies)
    if r.status != 201:
        raise RuntimeError("api key: %r" % r)
    key = {"X-API-Key": json.loads(r.body)["key"]}
    # Made now: the logouts below end every session of the account that makes it.
    r = call("POST", "/admin/scim-tokens", {"description": "locked-table"}, src="127.0.0.2", cookies=cookies)
    if r.status != 201:
        raise RuntimeError("scim token: %r" % r)
    bearer = {"Authorization": "Bearer " + json.loads(r.body)["token"]}

    def write(timeout):
        return call("POST", "/networks", {"name": "lt-" + uuid.uuid4().hex[:12]}, src="127.0.0.22", headers=key,
                    timeout=timeout)

    r = write(10)
    check(r.status == 201, "the key writes before the lock", r)
    operator = login("admin", NEW_ADMIN_PW)
    if operator.status != 200:
        raise RuntimeError("login for the logouts: %r" % operator)
    check(set(AUTH_COOKIES) <= set(operator.cookies), "a login sets the three cookies", operator.cookies)

    lock = Lock("app_user")
    sent = time.monotonic()
    kept_threads, kept = in_parallel(6, lambda i: write(NO_ANSWER))
    gone_threads, gone = in_parallel(6, lambda i: write(0.3))
    out_threads, outs = in_parallel(
        25, lambda i: call("POST", "/auth/logout", src="127.0.0.23", cookies=operator.cookies, timeout=NO_ANSWER))
    time.sleep(0.3)
    lanes("key writes and logouts on the locked accounts", sign_in=False, held=lock.held)
    join(gone_threads)
    left = time.monotonic()
    check(all(r.status is None for r in gone), "the abandoned key writes are still waiting when their clients leave",
          [r for r in gone if r.status is not None][:3])
    join(kept_threads)
    join(out_threads)
    held = lock.held()
    check(all(r.status == 503 for r in kept), "a key whose lookup gives up on the lock answers 503, not 401",
          [r for r in kept if r.status != 503][:3])
    slowest = max(r.elapsed for r in kept)
    check(held and slowest < WRITE_DEADLINE,
          "the key writes end with the header check's lock time-out, before the release and the writes' deadline",
          "slowest %.2f s" % slowest)
    check(all(r.status == 200 for r in outs) and held, "every logout answers 200 before the release",
          [r for r in outs if r.status != 200][:3])
    check(all(set(AUTH_COOKIES) <= r.cleared for r in outs), "every logout clears the three cookies",
          [sorted(r.cleared) for r in outs if not set(AUTH_COOKIES) <= r.cleared][:3])
    print("key writes: slowest %.2f s; logouts: slowest %.2f s" % (max(r.elapsed for r in kept),
                                                                  max(r.elapsed for r in outs)))
    # The background writer's audit entries (the logouts') wait for the lock on its own
    # connection until it goes: that is no request's session.
    freed = freed_before_deadline(sent, "no api session waits on the lock once its client left",
                                  "wait_event_type = 'Lock' AND query NOT LIKE 'INSERT INTO audit_log%%'")
    print("abandoned key writes: their sessions freed %.2f s after their clients left" % (freed - left))
    check(lock.held(), "before the lock's release")
    lanes("after the key writes and logouts", sign_in=False, held=lock.held)
    lock.release()
    r = write(10)
    check(r.status == 201, "the key writes again once the lock is released", r)
    r = call("POST", "/auth/logout", src="127.0.0.23", cookies=login("admin", NEW_ADMIN_PW).cookies, timeout=10)
    check(r.status == 200 and set(AUTH_COOKIES) <= r.cleared, "a logout answers 200 once the lock is released", r)
    scim_token(bearer)


def scim_token(bearer):
    """The SCIM tokens' table locked: a valid token's lookup gives up and answers 503 in
    SCIM's error shape, not 401; once released it answers, and an unknown token is 401."""

    def scim(method, headers, timeout=NO_ANSWER):
        body = None
        if method == "POST":
            body = {"schemas": ["urn:ietf:params:scim:schemas:core:2.0:User"], "userName": "scim-" + uuid.uuid4().hex[:8],
                    "active": True}
        return call(method, "/scim/v2/Users", body, src="127.0.0.24", headers=headers, timeout=timeout)

    def scim_shape(r, status):
        try:
            j = json.loads(r.body)
        except ValueError:
            return False
        return r.status == status and j.get("status") == str(status) and \
            "urn:ietf:params:scim:api:messages:2.0:Error" in j.get("schemas", [])

    lock = Lock("scim_token")
    for method in ("GET", "POST"):
        r = scim(method, bearer)
        check(scim_shape(r, 503) and lock.held() and r.elapsed < WRITE_DEADLINE,
              "SCIM %s: a token whose lookup gives up on the lock answers 503 in SCIM's shape, not 401, before the "
              "release and the writes' deadline" % method, r)
    lock.release()
    r = scim("GET", bearer, timeout=10)
    check(r.status == 200, "SCIM answers 200 once the lock is released", r)
    r = scim("GET", {"Authorization": "Bearer not-a-token-of-this-server"}, timeout=10)
    check(scim_shape(r, 401), "an unknown SCIM token stays 401", r)


class Silent:
    """A TCP service on loopback that accepts every connection and never answers."""

    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


def busy(r, held):
    """A refusal: 503, answered while the held sign-ins still wait (none answered)."""
    return r.status == 503 and all(h is None for h in held)


def stuck_services(cookies):
    directory, provider = Silent(), Silent()
    made = {}
    for kind, config in (("ldap", {"url": "ldap://127.0.0.1:%d" % directory.port, "base_dn": "dc=lantix,dc=test",
                                   "allow_private_network": True}),
                         ("oidc", {"issuer": "http://127.0.0.1:%d" % provider.port, "client_id": "lantix",
                                   "allow_private_network": True})):
        r = call("POST", "/admin/auth-providers", {"name": "silent " + kind, "type": kind, "enabled": True,
                                                   "config": config, "default_role": "operator"},
                 src="127.0.0.2", cookies=cookies)
        if r.status != 201:
            raise RuntimeError("%s provider: %r" % (kind, r))
        made[kind] = json.loads(r.body)["id"]

    def ldap_login(i):
        return login("directory-user-%d" % i, "Directory-Passw0rd-%d" % i, timeout=NO_ANSWER)

    def oidc_start(i):
        return call("GET", "/auth/oidc/%s/start" % made["oidc"], src=fresh_src(), timeout=NO_ANSWER)

    started = time.monotonic()
    held_threads, held = in_parallel(2, ldap_login)
    oidc_threads, oidc_held = in_parallel(2, oidc_start)
    until = time.monotonic() + NO_ANSWER
    while time.monotonic() < until and (len(directory.conns) < 2 or len(provider.conns) < 2):
        time.sleep(0.05)
    check(directory.conns and provider.conns, "the sign-ins reached the silent directory and provider",
          (len(directory.conns), len(provider.conns)))
    r = ldap_login(9)
    check(busy(r, held + oidc_held), "one more directory sign-in is refused with 503 while the held ones wait", r)
    r = oidc_start(9)
    check(busy(r, held + oidc_held), "one more provider sign-in is refused with 503 while the held ones wait", r)
    lanes("a directory and a provider that never answer", held=lambda: all(h is None for h in held + oidc_held))
    join(held_threads)
    join(oidc_threads)
    ended = time.monotonic() - started
    print("held sign-ins ended after %.1f s: %s" % (ended, sorted(set(r.status for r in held + oidc_held))))
    check(all(r.status is not None and r.status != 200 for r in held + oidc_held),
          "the held sign-ins end with their time-outs (answered, not signed in)", held + oidc_held)
    directory.close()
    provider.close()
    lanes("after the silent services")


def psql_script(script):
    out = subprocess.run(["psql", DB_URL, "-v", "ON_ERROR_STOP=1", "-Atq", "-f", "-"], input=script,
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("psql: %s" % out.stderr[-800:])
    return out.stdout


# Sizes: each list is many of the api's pages (500 observations, 1,000 segments) and
# well past what the sockets of a client that stopped reading hold (on loopback up to
# 4 MB of send buffer), so that a page is still to be read when the lock is taken.
def send_buffer_max():
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


# The bytes each list is made of: half as much again as a send buffer may grow to.
LIST_BYTES = max(6 << 20, send_buffer_max() * 3 // 2)
NAME_PAD = 230
SERVICES = LIST_BYTES // 530  # a service of a 240-character name writes about 530 bytes
SEGMENTS = LIST_BYTES // 62  # a segment of one PE about 62
DEVICES = 300


def stream_rows():
    """A network with EVPN services and segments, and an area with devices: the IDs."""
    n, a, rd, pi, area, target = (str(uuid.uuid4()) for _ in range(6))
    series = "FROM generate_series(1, %d) g"
    psql_script("\n".join([
        "BEGIN;",
        "INSERT INTO network (id, name) VALUES ('%s', 'streams');" % n,
        "INSERT INTO autonomous_system (id, network_id, asn) VALUES ('%s', '%s', 64990);" % (a, n),
        "INSERT INTO routing_domain (id, as_id, name) VALUES ('%s', '%s', 'streams');" % (rd, a),
        "INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ('%s', '%s', 'ospfv2', '1');"
        % (pi, rd),
        "INSERT INTO area (id, protocol_instance_id, area_id) VALUES ('%s', '%s', '0.0.0.0');" % (area, pi),
        "INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id) VALUES ('%s', 'streams', '127.0.0.9', "
        "'%s', '%s');" % (target, a, rd),
        # One service per route target, one member each.
        ("INSERT INTO evpn_instance (as_id, target_id, rd, name) SELECT '%s', '%s', '64990:' || g, 'evi-' || lpad(g::text, 5, '0') "
         "|| repeat('-', %d) " + series + ";") % (a, target, NAME_PAD, SERVICES),
        "INSERT INTO evpn_instance_rt (instance_id, rt) SELECT id, 'rt:' || rd FROM evpn_instance WHERE target_id = '%s';"
        % target,
        "INSERT INTO evpn_member (instance_id, pe_addr, vni_or_label, mac_count) SELECT id, '10.99.0.1', 100, 5 "
        "FROM evpn_instance WHERE target_id = '%s';" % target,
        ("INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr) SELECT '%s', '00:' || lpad(to_hex(g), 16, '0'), "
         "'10.99.0.2' " + series + ";") % (a, SEGMENTS),
        ("INSERT INTO device (router_id, hostname) SELECT ('10.98.0.0'::inet + g), 'stream-' || g " + series + ";")
        % DEVICES,
        "INSERT INTO device_area_membership (device_id, area_id) SELECT id, '%s' FROM device WHERE hostname LIKE 'stream-%%';"
        % area,
        "COMMIT;", "ANALYZE;"]))
    return n, area


class Raw:
    """A GET read off a socket as it arrives: the status, the headers and the body as
    sent (chunked or not), and whether the transfer ended whole."""

    def __init__(self, path, cookies, version, hold=None, small_window=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window: a client that stops reading stops the server's writes soon.
        # A client that reads it all takes the usual window, or a loaded machine makes
        # the transfer itself outlast the test's short read deadline.
        if small_window:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(30)
        self.sock.bind((fresh_src(), 0))
        self.sock.connect((HOST.hostname, HOST.port))
        start = time.monotonic()
        cookie = "; ".join("%s=%s" % kv for kv in cookies.items())
        self.sock.sendall(("GET /api/v1%s HTTP/%s\r\nHost: %s\r\nCookie: %s\r\n\r\n"
                           % (path, version, HOST.netloc, cookie)).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            got = self.sock.recv(4096)
            if not got:
                break
            data += got
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else None
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (ln.partition(":") for ln in lines[1:])}
        self.elapsed = time.monotonic() - start
        if hold is not None and self.status == 200:
            hold()
        while not self.complete(rest):
            try:
                got = self.sock.recv(1 << 16)
            except (TimeoutError, OSError):
                break
            if not got:
                break
            rest += got
        self.sock.close()
        self.raw = rest

    def complete(self, rest):
        # A whole chunked body ends with its last chunk, one with a length at its
        # length; the connection may stay open after either.
        if self.chunked():
            return rest.endswith(b"0\r\n\r\n") and self.body_of(rest)[1]
        return "content-length" in self.headers and len(rest) >= int(self.headers["content-length"])

    def chunked(self):
        return self.headers.get("transfer-encoding", "").lower() == "chunked"

    def body(self):
        """The body, and whether its transfer ended whole."""
        if not self.chunked():
            whole = "content-length" not in self.headers or len(self.raw) == int(self.headers["content-length"])
            return self.raw, whole
        return self.body_of(self.raw)

    @staticmethod
    def body_of(raw):
        out, at = b"", 0
        while True:
            end = raw.find(b"\r\n", at)
            if end < 0:
                return out, False
            size = int(raw[at:end].split(b";")[0] or b"0", 16)
            if size == 0:
                return out, True
            if end + 2 + size + 2 > len(raw):
                return out + raw[end + 2:end + 2 + size], False
            out += raw[end + 2:end + 2 + size]
            at = end + 2 + size + 2

    def message(self):
        try:
            return json.loads(self.body()[0])["error"]["message"]
        except Exception:
            return None

    def __repr__(self):
        body, whole = self.body()
        return "%s %s in %.2fs, %d bytes%s: %r" % (self.status, self.headers.get("transfer-encoding", ""), self.elapsed,
                                                   len(body), "" if whole else " (cut)", body[:120])


def valid_json(body):
    try:
        json.loads(body)
        return True
    except ValueError:
        return False


def streams(cookies):
    network, area = stream_rows()
    # The backup may be asked once a minute per account: a second administrator asks
    # the second time.
    r = call("POST", "/users", {"username": "streams-admin", "password": NEW_ADMIN_PW, "role": "admin"},
             src="127.0.0.2", cookies=cookies)
    if r.status != 201:
        raise RuntimeError("second admin: %r" % r)
    second = login("streams-admin", NEW_ADMIN_PW)
    if second.status != 200:
        raise RuntimeError("second admin login: %r" % second)
    changed = call("PUT", "/auth/password", {"current_password": NEW_ADMIN_PW, "new_password": NEW_ADMIN_PW + "2"},
                   src="127.0.0.2", cookies=second.cookies)
    second_cookies = changed.cookies or second.cookies
    routes = [
        # path, table the first page reads, whether later pages read it too
        ("/networks/%s/evpn/instances" % network, "evpn_member", True, "json"),
        ("/networks/%s/evpn/segments" % network, "evpn_ethernet_segment", True, "json"),
        ("/devices/export?area_id=%s&format=csv" % area, "device", False, "csv"),
        ("/admin/backup/database", "device", False, "dump"),
    ]
    for path, table, pages, kind in routes:
        who = cookies
        if kind == "dump":
            versions = ("1.1",)  # once a minute per account: one ask with the table locked
        else:
            versions = ("1.1", "1.0")
        lock = Lock(table)
        for v in versions:
            if not lock.held():
                raise RuntimeError("the lock on %s is no longer held" % table)
            r = Raw(path, who, v)
            check(r.status == 503 and r.message() == TIMED_OUT and lock.held(),
                  "GET %s over HTTP/%s with %s locked: 503 \"request timed out\" before the release"
                  % (path.split("?")[0], v, table), r)
        lock.release()
        check(api_sessions("wait_event_type = 'Lock'") == 0, "%s: no api session waits on the lock" % path.split("?")[0])

        if kind == "dump":
            who = second_cookies
        for v in versions:
            held = {}

            def hold():
                # The answer has begun and the client reads no more: now the lock.
                if kind == "dump":
                    # The dump holds its own share of every table until it ends: the
                    # lock waits (and gives up) instead of cutting it.
                    try:
                        psql("SET lock_timeout = '1s'; LOCK TABLE %s IN ACCESS EXCLUSIVE MODE" % table)
                        held["refused"] = False
                    except RuntimeError:
                        held["refused"] = True
                    return
                held["lock"] = Lock(table)

            r = Raw(path, who, v, hold=hold)
            body, whole = r.body()
            if "lock" in held:
                held["lock"].release()
            name = "GET %s over HTTP/%s with %s locked during the answer" % (path.split("?")[0], v, table)
            check(r.status == 200, name + ": the answer began with 200", r)
            if pages:
                # Without chunks (HTTP/1.0) only the body tells a cut: the close came early.
                cut = not whole if r.chunked() else True
                check(cut and not valid_json(body) and not body.rstrip().endswith(b"]"),
                      name + ": the answer ends cut, before its closing bracket, never valid JSON", r)
            elif kind == "csv":
                check(whole and body.count(b"\n") == DEVICES + 1,
                      name + ": read before the status, the CSV arrives whole (%d rows)" % DEVICES, r)
            else:
                try:
                    text = gzip.decompress(body).decode(errors="replace")
                except (OSError, EOFError) as e:
                    text = "not gzip: %s" % e
                check(whole and "PostgreSQL database dump complete" in text,
                      name + ": the dump arrives whole (the lock %s)"
                      % ("waited on the dump" if held.get("refused") else "came after it"), r)
        time.sleep(0.3)
        check(api_sessions("wait_event_type = 'Lock'") == 0,
              "%s: no api session waits on a lock after the answers" % path.split("?")[0])
    # And with nothing locked, every list is whole and valid.
    for path, table, pages, kind in routes[:2]:
        r = Raw(path, cookies, "1.1", small_window=False)
        body, whole = r.body()
        ok = whole and valid_json(body)
        n = len(json.loads(body)) if ok else -1
        check(r.status == 200 and ok and n == (SERVICES if "instances" in path else SEGMENTS),
              "GET %s unlocked: whole, every element (%d)" % (path, n), r)


class HeldBy:
    """A second session holding what `sql` takes (a row FOR UPDATE, a table in SHARE
    mode) until release(); held() tells whether it still does."""

    def __init__(self, sql, app):
        self.app = app
        env = dict(os.environ, PGAPPNAME=app)
        self.proc = subprocess.Popen(["psql", DB_URL, "-v", "ON_ERROR_STOP=1", "-q"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, text=True)
        self.proc.stdin.write("BEGIN; %s; SELECT pg_sleep(120); COMMIT;\n" % sql)
        self.proc.stdin.close()
        until = time.monotonic() + NO_ANSWER
        while time.monotonic() < until and not self.held():
            time.sleep(0.05)
        if not self.held():
            raise RuntimeError("%s was not taken within %d s" % (sql, NO_ANSWER))

    def held(self):
        return psql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND application_name = '%s' AND query LIKE '%%pg_sleep%%' AND state = 'active'" % self.app) == "1"

    def release(self):
        psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
             "AND application_name = '%s'" % self.app)
        self.proc.wait(timeout=10)


def auth_entries(pairs):
    """How many of the (action, client address) audit entries are written."""
    return sum(int(psql("SELECT count(*) FROM audit_log WHERE entity_type = 'auth' AND action = '%s' "
                        "AND host(ip_address) = '%s'" % (a, ip))) for a, ip in pairs)


def wait_for(cond, within):
    """Polls `cond` until it holds or `within` seconds pass; its last value."""
    until = time.monotonic() + within
    while True:
        v = cond()
        if v or time.monotonic() > until:
            return v
        time.sleep(0.1)


def sign_in_events(what):
    """A sign-in, a failed sign-in and a logout, each from an address of its own: the
    answers, and the (action, address) pairs of the entries they leave."""
    ok_src, bad_src, out_src = fresh_src(), fresh_src(), fresh_src()
    ok = call("POST", "/auth/login", {"username": "admin", "password": NEW_ADMIN_PW}, src=ok_src, timeout=30)
    check(ok.status == 200 and set(AUTH_COOKIES) <= set(ok.cookies),
          "%s: a sign-in answers 200 with the three cookies" % what, (ok, sorted(ok.cookies)))
    session = ok.cookies.get("lantix_session", "")
    rows = psql("SELECT count(*) FROM user_session WHERE id::text = '%s'" % session.replace("'", "")) if session else "0"
    check(rows == "1", "%s: its session row is written" % what, rows)
    bad = call("POST", "/auth/login", {"username": "admin", "password": "not-the-password"}, src=bad_src, timeout=30)
    check(bad.status == 401, "%s: a wrong password answers 401" % what, bad)
    out = call("POST", "/auth/logout", src=out_src, cookies=ok.cookies, timeout=30)
    check(out.status == 200 and set(AUTH_COOKIES) <= out.cleared, "%s: a logout answers 200" % what, out)
    print("%s: sign-in %.2f s, wrong password %.2f s, logout %.2f s" % (what, ok.elapsed, bad.elapsed, out.elapsed))
    return [("login", ok_src), ("login_failed", bad_src), ("logout", out_src)]


def sign_in_pool(cookies):
    """database.max_connections is 4 and the write workers 4 (the test sets them). A
    network's row is held FOR UPDATE by a second session and 8 renames of it, 2 from
    each of 4 accounts (one account holds at most its part of the write workers, 2),
    wait on the row, holding every connection of the pool: a sign-in answers 200 with
    its session row, a wrong password 401 and a logout 200, and their three audit
    entries are written, all before the row is released; then the renames answer."""
    r = call("POST", "/networks", {"name": "pool-" + uuid.uuid4().hex[:10]}, src="127.0.0.2", cookies=cookies)
    if r.status != 201:
        raise RuntimeError("network: %r" % r)
    net = json.loads(r.body)["id"]
    writers = [cookies]
    for k in range(3):
        name = "pool-writer-%d" % k
        writers.append(login(name, new_user(cookies, name, "engineer")).cookies)
    row = HeldBy("SELECT id FROM network WHERE id = '%s' FOR UPDATE" % net, "lantix-test-row")
    renames, answers = in_parallel(8, lambda i: call("PUT", "/networks/" + net, {"name": "pool-r%d" % i},
                                                    src="127.0.0.24", cookies=writers[i % 4], timeout=60))
    held = wait_for(lambda: api_sessions("wait_event_type = 'Lock'") >= 4, NO_ANSWER)
    check(held, "the renames hold every connection of the pool on the held row")
    pairs = sign_in_events("a pool held by writes on a locked row")
    written = wait_for(lambda: auth_entries(pairs) == len(pairs), NO_ANSWER)
    check(written, "every audit entry of them is written", auth_entries(pairs))
    check(row.held() and api_sessions("wait_event_type = 'Lock'") >= 4,
          "all of it before the row is released, the pool still held by the renames")
    row.release()
    join(renames)
    check(all(a.status == 200 for a in answers), "the renames answer 200 once the row is released",
          [a for a in answers if a.status != 200][:3])


def audit_log_share(cookies):
    """The audit table held in SHARE mode (its inserts wait, reads go on): a sign-in, a
    wrong password and a logout answer before the release, none of their entries is
    written while it is held, and all are written once it goes."""
    lock = HeldBy("LOCK TABLE audit_log IN SHARE MODE", "lantix-test-audit")
    pairs = sign_in_events("audit_log held")
    more = []
    for _ in range(2):
        src = fresh_src()
        r = call("POST", "/auth/login", {"username": "admin", "password": NEW_ADMIN_PW}, src=src, timeout=30)
        check(r.status == 200, "audit_log held: another sign-in answers 200", r)
        more.append(("login", src))
    check(lock.held(), "each answered while audit_log is still held")
    check(auth_entries(pairs + more) == 0, "no entry is written while it is held", auth_entries(pairs + more))
    lock.release()
    written = wait_for(lambda: auth_entries(pairs + more) == len(pairs + more), NO_ANSWER)
    check(written, "every entry is written once the lock goes (%d of %d)" % (auth_entries(pairs + more),
                                                                          len(pairs + more)))


def metric(name):
    """The value of an unlabelled metric of the api (SWEEP_METRICS: its metrics listener)."""
    import urllib.request
    text = urllib.request.urlopen(os.environ["SWEEP_METRICS"] + "/metrics", timeout=10).read().decode()
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise RuntimeError("the api's metrics carry no %s" % name)


def user_session_locked(cookies):
    """The sessions' table locked: a sign-in still answers 200 with its access and
    refresh cookies and no session cookie, before the release (its wait bounded by the
    lane's), the row's failure counted in lantix_api_session_row_failures_total, and its
    audit entry written; after the release a sign-in has its session again."""
    before = metric("lantix_api_session_row_failures_total")
    lock = Lock("user_session")
    src = fresh_src()
    r = call("POST", "/auth/login", {"username": "admin", "password": NEW_ADMIN_PW}, src=src, timeout=30)
    check(r.status == 200 and {"lantix_access", "lantix_refresh"} <= set(r.cookies),
          "user_session locked: a sign-in answers 200 with its access and refresh cookies", r)
    check("lantix_session" not in r.cookies, "and without a session cookie", sorted(r.cookies))
    check(lock.held(), "answered while user_session is still locked")
    check(metric("lantix_api_session_row_failures_total") == before + 1, "the session row's failure is counted",
          (before, metric("lantix_api_session_row_failures_total")))
    written = wait_for(lambda: auth_entries([("login", src)]) == 1, NO_ANSWER)
    check(written, "its audit entry is written")
    lock.release()
    r = login("admin", NEW_ADMIN_PW)
    check(r.status == 200 and "lantix_session" in r.cookies, "after the release a sign-in has its session cookie", r)
def operators_keys(prefix, n):
    """`n` operators, each with one API key of its own, made in the store (a caller is
    the account, so that n callers need n accounts): the keys' texts."""
    psql("WITH u AS (INSERT INTO app_user (username, password_hash, role) "
         "SELECT '%s-' || g, 'no-password', 'operator' FROM generate_series(1, %d) g RETURNING id, username) "
         "INSERT INTO api_key (user_id, name, key_hash, key_prefix, role) "
         "SELECT id, username, encode(sha256(('lantix_' || username)::bytea), 'hex'), "
         "left('lantix_' || username, 15), 'operator' FROM u" % (prefix, n))
    return ["lantix_%s-%d" % (prefix, g) for g in range(1, n + 1)]


def callers(cookies):
    keys = operators_keys("callers", 81)
    area = str(uuid.uuid4())
    rounds = (("one caller's 80 reads", "127.0.0.23", lambda i: keys[0]),
              ("80 callers' reads", "127.0.0.24", lambda i: keys[1 + i]))
    for label, src, key_of in rounds:
        lock = Lock("device")
        flood_threads, flood = in_parallel(
            80, lambda i: call("GET", "/devices?area_id=" + area, src=src, headers={"X-API-Key": key_of(i)},
                               timeout=60))
        # The flood is in once its reads wait on the lock.
        until = time.monotonic() + NO_ANSWER
        while time.monotonic() < until and api_sessions("wait_event_type = 'Lock'") == 0:
            time.sleep(0.02)
        r = call("GET", "/networks", src="127.0.0.2", cookies=cookies, timeout=60)
        answered_before = sum(1 for f in flood if f is not None)
        held = lock.held()
        check(r.status == 200 and held,
              "%s: another user's read of another table answers 200 while the lock is held" % label, r)
        if key_of(0) == key_of(1):
            check(answered_before < 40, "%s: it answers before half of them (%d did)" % (label, answered_before))
        print("figure: %s: another user's GET /networks answered in %.3f s, %d of the 80 reads before it"
              % (label, r.elapsed, answered_before))
        lock.release()
        join(flood_threads)
        statuses = sorted(set(str(f.status) for f in flood))
        check(all(f.status in (200, 429, 503) for f in flood), "%s: every read is answered (%s)" % (label, statuses),
              [f for f in flood if f.status not in (200, 429, 503)][:3])
        lanes("after " + label)


STORE_WORKERS = 8  # the test sets store_workers 8 and write_workers 4 for these modes
CALLER_READS = STORE_WORKERS // 2  # a caller's part (caller_share_percent 50)


def new_user(cookies, name, role):
    """A user of its own, signed in with its first password changed: its cookies."""
    pw = "Locked-Passw0rd-1!"
    r = call("POST", "/users", {"username": name, "password": pw, "role": role}, src="127.0.0.2", cookies=cookies)
    if r.status not in (200, 201):
        raise RuntimeError("user %s: %r" % (name, r))
    r = login(name, pw)
    if r.status != 200:
        raise RuntimeError("login of %s: %r" % (name, r))
    if not json.loads(r.body).get("force_password_change"):
        return pw
    r2 = call("PUT", "/auth/password", {"current_password": pw, "new_password": pw + "2"}, src=fresh_src(),
              cookies=r.cookies)
    if r2.status != 200:
        raise RuntimeError("password change of %s: %r" % (name, r2))
    return pw + "2"


def made_up_keys(cookies):
    """`api_key` locked; 40 `POST /networks` from one address, each with a made-up key
    and no other credential: another user's cookie read answers 200 while the lock is
    held, and each of the 40 is answered 429 or 503 with Retry-After while it is still
    held (its lookup gives up on the lock)."""
    lock = Lock("api_key")
    threads, outs = in_parallel(
        40, lambda i: call("POST", "/networks", {"name": "mk-%d" % i}, src="127.0.0.25",
                           headers={"X-API-Key": "lntx_" + uuid.uuid4().hex}, timeout=NO_ANSWER))
    until = time.monotonic() + NO_ANSWER
    while time.monotonic() < until and api_sessions("wait_event_type = 'Lock'") == 0:
        time.sleep(0.02)
    r = call("GET", "/networks", src="127.0.0.2", cookies=cookies, timeout=NO_ANSWER)
    pending = sum(1 for o in outs if o is None)
    held = lock.held()
    print("figure: another user's GET /networks beside 40 made-up keys on a locked api_key: %s in %.3f s, "
          "%d of the 40 still unanswered" % (r.status, r.elapsed, pending))
    check(r.status == 200 and held, "another user's cookie read answers 200 while api_key is locked", r)
    # Each lookup gives up on the lock: all of them are answered while it is held.
    join(threads)
    held = lock.held()
    lock.release()
    codes = sorted(set(o.status for o in outs))
    check(held and all(o.status in (429, 503) for o in outs),
          "each made-up key is answered 429 or 503 while the lock is held (%s)" % codes,
          [o for o in outs if o.status not in (429, 503)][:3])
    check(all(dict((k.lower(), v) for k, v in o.headers).get("retry-after") for o in outs if o.status in (429, 503)),
          "every 429 and 503 of the made-up keys has Retry-After",
          [o for o in outs if o.status in (429, 503)][:1])
    lanes("after the made-up keys")


def caller_writes(cookies):
    """`topology_layout` locked; one operator's 12 layout writes wait on it, past the
    write workers (4; its part 2): another user's write answers 201 while the lock is
    held, and every one of the 12 is answered once it is released."""
    pw = new_user(cookies, "lt-writer", "operator")
    writer = login("lt-writer", pw).cookies
    area = str(uuid.uuid4())
    lock = Lock("topology_layout")
    threads, outs = in_parallel(
        12, lambda i: call("POST", "/layouts?scope_type=area&scope_id=" + area,
                           {"name": "lt-%d" % i, "layout_data": {"positions": {}}}, src="127.0.0.26",
                           cookies=writer, timeout=NO_ANSWER))
    until = time.monotonic() + NO_ANSWER
    while time.monotonic() < until and api_sessions("wait_event_type = 'Lock'") < 2:
        time.sleep(0.02)
    waiting = api_sessions("wait_event_type = 'Lock'")
    r = call("POST", "/networks", {"name": "lt-net-" + uuid.uuid4().hex[:8]}, src="127.0.0.2", cookies=cookies,
             timeout=NO_ANSWER)
    held = lock.held()
    pending = sum(1 for o in outs if o is None)
    print("figure: another user's POST /networks beside one operator's 12 writes on a locked table (%d waiting on "
          "it): %s in %.3f s, %d of the 12 unanswered" % (waiting, r.status, r.elapsed, pending))
    check(r.status == 201 and held, "another user's write answers 201 while one operator's writes wait on the lock", r)
    check(waiting <= 3, "one operator's writes hold fewer than the write workers (%d wait on the lock)" % waiting)
    lock.release()
    join(threads)
    codes = sorted(set(str(o.status) for o in outs))
    check(all(o.status in (201, 400, 404, 422, 429, 503) for o in outs),
          "every one of the operator's writes is answered (%s)" % codes,
          [o for o in outs if o.status not in (201, 400, 404, 422, 429, 503)][:3])


def one_account(cookies):
    """`device` locked; one account's 8 sessions and 8 API keys (and then a 17th
    credential, a new session) read it in 40 loops: they count as one caller, so at
    most its part of the store workers wait on the lock at once, and another user's
    read of another table answers 200 while the lock is held."""
    pw = new_user(cookies, "lt-account", "admin")
    sessions = [login("lt-account", pw).cookies for _ in range(8)]
    keys = []
    for i in range(8):
        r = call("POST", "/api-keys", {"name": "lt-account-%d" % i, "role": "operator"}, src=fresh_src(),
                 cookies=sessions[0])
        if r.status != 201:
            raise RuntimeError("api key: %r" % r)
        keys.append(json.loads(r.body)["key"])
    creds = [{"cookies": c} for c in sessions] + [{"headers": {"X-API-Key": k}} for k in keys]
    # Each key once before the lock: its owner is known from then on.
    for c in creds:
        r = call("GET", "/networks", src=fresh_src(), timeout=NO_ANSWER, **c)
        if r.status != 200:
            raise RuntimeError("a first read: %r" % r)
    area = str(uuid.uuid4())
    lock = Lock("device")
    stop = threading.Event()
    seen = {"most": 0, "answers": 0}

    def loop(i):
        src = "127.0.1.%d" % (1 + i)
        while not stop.is_set():
            call("GET", "/devices?area_id=" + area, src=src, timeout=NO_ANSWER, **creds[i % len(creds)])
            seen["answers"] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(40)]
    for t in threads:
        t.start()

    def sample(seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            seen["most"] = max(seen["most"], api_sessions("wait_event_type = 'Lock'"))
            time.sleep(0.05)

    sample(4)
    sixteen = seen["most"]
    # The 17th credential: a new session of the same account joins the loops.
    creds.append({"cookies": login("lt-account", pw).cookies})
    sample(3)
    r = call("GET", "/networks", src="127.0.0.2", cookies=cookies, timeout=NO_ANSWER)
    held = lock.held()
    print("figure: one account's 16 credentials in 40 loops on a locked table: at most %d reads waited on the lock "
          "(%d with a 17th credential); another user's GET /networks %s in %.3f s" % (
              sixteen, seen["most"], r.status, r.elapsed))
    check(r.status == 200 and held, "another user's read answers 200 while one account's loops wait on the lock", r)
    check(seen["answers"] > 0 and seen["most"] <= CALLER_READS,
          "one account's 16 and then 17 credentials count as one caller: at most its part (%d) of the store workers "
          "wait on the lock (%d did)" % (CALLER_READS, seen["most"]))
    stop.set()
    lock.release()
    join(threads)
    lanes("after one account's loops")


def main():
    mode = sys.argv[1]
    cookies = sign_in_admin()
    {"device": device, "app_user": app_user, "app_user_keys": app_user_keys,
     "stuck_services": stuck_services, "streams": streams,
     "sign_in_pool": sign_in_pool, "audit_log": audit_log_share, "user_session": user_session_locked,
     "callers": callers, "made_up_keys": made_up_keys, "caller_writes": caller_writes,
     "one_account": one_account}[mode](cookies)
    if FAILED:
        print("%d checks failed: %s" % (len(FAILED), "; ".join(FAILED)))
        sys.exit(1)
    print("%s passed" % mode)


if __name__ == "__main__":
    main()
