#!/usr/bin/python3
"""A table locked by a second session under a running `lantix api`, as a long pg_dump,
a hand-run ALTER TABLE or a stuck transaction holds one.

The api runs with short deadlines (reads 3 s, writes 20 s) and a read lock time-out of
1 s (locked_table_test.cpp sets them). A psql session takes
`LOCK TABLE <table> IN ACCESS EXCLUSIVE MODE` and sleeps; the lock ends when the test
cancels that session's statement.

Mode "device": 100 concurrent `GET /devices?area_id=...` wait on the lock; meanwhile
/health, /version and a login each answer within 1 s; every locked read answers 503
"request timed out" within its deadline; 40 deletes whose clients give up after 2 s
free their database sessions within 2 s of that (pg_stat_activity); once the lock is
released everything answers again.

Mode "app_user": with the accounts' table locked and no flood, a login and a signed-in
read give up with 503 within the lock time-out (not the writes' deadline), /health and
/version answer within 1 s, no session is left waiting, and after the release both
answer 200.

Mode "app_user_keys": with the accounts' table locked, 6 `POST /networks` with a valid
API key answer 503 (the key's lookup gave up on the lock: the server's failure, not an
invalid key) within the lock time-out, 6 more whose clients leave at once and 25
logouts of one operator run alongside; /health and /version answer within 1 s; each
logout answers 200 within the lane's deadline (3 s) and clears the three cookies; no
api session waits on the lock 5 s after the clients left; after the release the key
writes again. Then the SCIM tokens' table is locked: a valid bearer token answers 503 in
SCIM's error shape (not 401) within the lock time-out, and an unknown one stays 401
once the lock is released.

Mode "stuck_services": an LDAP directory and an OIDC provider that accept connections
and never answer. Sign-ins through them hold at most their slots (2 each): while those
wait, one more of each is refused with 503 at once, and /health, /version and a local
sign-in answer within 1 s; the held ones end with their time-outs (10 s).

Every check is run and printed; the last line is "<mode> passed" when all held.
Environment: SWEEP_BASE, SWEEP_ADMIN_PASSWORD, SWEEP_DB_URL (as route_sweep.py).
"""
import http.client
import json
import os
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
READ_LOCK = 1.0
LANE_DEADLINE = 3.0
AUTH_COOKIES = ("lantix_access", "lantix_refresh", "lantix_session")
WRITE_DEADLINE = 20.0
TIMED_OUT = "request timed out"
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


def call(method, path, body=None, src="127.0.0.1", cookies=None, timeout=30.0, headers=None):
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


def login(user, password, timeout=30.0):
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
        until = time.monotonic() + 10
        while time.monotonic() < until:
            if psql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                    "WHERE c.relname = '%s' AND l.mode = 'AccessExclusiveLock' AND l.granted" % table) == "1":
                return
            time.sleep(0.05)
        raise RuntimeError("the lock on %s was not granted within 10 s" % table)

    def release(self):
        psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = '%s'" % LOCKER)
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


def lanes(what, sign_in=True):
    """/health, /version and (unless the accounts are what is locked) a login each
    answer within 1 s."""
    for path in ("/health", "/version"):
        r = call("GET", path, src=fresh_src(), timeout=10)
        check(r.status == 200 and r.elapsed < 1.0, "%s: GET %s answers 200 within 1 s" % (what, path), r)
    if not sign_in:
        return
    r = login("admin", NEW_ADMIN_PW, timeout=10)
    check(r.status == 200 and r.elapsed < 1.0, "%s: a login answers 200 within 1 s" % what, r)


def device(cookies):
    area = str(uuid.uuid4())
    lock = Lock("device")
    flood_threads, flood = in_parallel(
        100, lambda i: call("GET", "/devices?area_id=" + area, src="127.0.0.20", cookies=cookies, timeout=30))
    time.sleep(0.3)
    lanes("100 reads on a locked table")
    join(flood_threads)
    statuses = sorted(set(r.status for r in flood))
    check(all(timed_out(r) for r in flood), "every locked read answers 503 \"request timed out\"",
          [r for r in flood if not timed_out(r)][:3] or statuses)
    slowest = max(r.elapsed for r in flood)
    check(slowest < READ_DEADLINE + 1.5, "every locked read answers within its deadline (%.1f s)" % READ_DEADLINE,
          "slowest %.2f s" % slowest)
    time.sleep(0.5)
    check(api_sessions("wait_event_type = 'Lock'") == 0, "no api session waits on the lock once the reads answered")

    # Writes wait for a lock up to their deadline: only the client's leaving ends these.
    abandon_threads, abandoned = in_parallel(
        40, lambda i: call("DELETE", "/devices/" + str(uuid.uuid4()), src="127.0.0.21", cookies=cookies, timeout=2.0))
    join(abandon_threads)
    gone = time.monotonic()
    check(all(r.status is None for r in abandoned), "the 40 deletes are still waiting when their clients leave",
          [r for r in abandoned if r.status is not None][:3])
    waiting = None
    while time.monotonic() < gone + 2.0:
        waiting = api_sessions("wait_event_type = 'Lock'")
        if waiting == 0:
            break
        time.sleep(0.1)
    check(waiting == 0, "abandoned requests free their database sessions within 2 s", "%s still waiting" % waiting)
    lanes("40 abandoned writes on a locked table")

    lock.release()
    until = time.monotonic() + 10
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
    lanes("the accounts' table locked", sign_in=False)
    r = login("admin", NEW_ADMIN_PW, timeout=30)
    check(timed_out(r) and r.elapsed < READ_LOCK + 1.5,
          "a login gives up on the locked accounts with 503 within the lock time-out", r)
    r = call("GET", "/auth/me", src="127.0.0.2", cookies=cookies, timeout=30)
    check(r.status == 503 and r.elapsed < READ_DEADLINE + 1.5, "a signed-in read answers 503 within its deadline", r)
    time.sleep(0.5)
    check(api_sessions("wait_event_type = 'Lock'") == 0, "no api session waits on the accounts' lock")
    lock.release()
    r = login("admin", NEW_ADMIN_PW, timeout=10)
    check(r.status == 200, "a login answers 200 once the lock is released", r)
    r = call("GET", "/auth/me", src="127.0.0.2", cookies=cookies, timeout=10)
    check(r.status == 200, "a signed-in read answers 200 once the lock is released", r)


def wait_no_lock_waits(within, what):
    waiting = None
    until = time.monotonic() + within
    while time.monotonic() < until:
        waiting = api_sessions("wait_event_type = 'Lock'")
        if waiting == 0:
            break
        time.sleep(0.1)
    check(waiting == 0, what, "%s still waiting" % waiting)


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
    kept_threads, kept = in_parallel(6, lambda i: write(30))
    gone_threads, gone = in_parallel(6, lambda i: write(0.3))
    out_threads, outs = in_parallel(
        25, lambda i: call("POST", "/auth/logout", src="127.0.0.23", cookies=operator.cookies, timeout=30))
    time.sleep(0.3)
    lanes("key writes and logouts on the locked accounts", sign_in=False)
    join(gone_threads)
    left = time.monotonic()
    check(all(r.status is None for r in gone), "the abandoned key writes are still waiting when their clients leave",
          [r for r in gone if r.status is not None][:3])
    join(kept_threads)
    join(out_threads)
    check(all(r.status == 503 for r in kept), "a key whose lookup gives up on the lock answers 503, not 401",
          [r for r in kept if r.status != 503][:3])
    slowest = max(r.elapsed for r in kept)
    check(slowest < READ_LOCK + 1.5, "the key writes end within the header check's lock time-out (%.1f s)" % READ_LOCK,
          "slowest %.2f s" % slowest)
    check(all(r.status == 200 for r in outs), "every logout answers 200", [r for r in outs if r.status != 200][:3])
    check(all(set(AUTH_COOKIES) <= r.cleared for r in outs), "every logout clears the three cookies",
          [sorted(r.cleared) for r in outs if not set(AUTH_COOKIES) <= r.cleared][:3])
    print("key writes: slowest %.2f s; logouts: slowest %.2f s" % (max(r.elapsed for r in kept),
                                                                  max(r.elapsed for r in outs)))
    slowest = max(r.elapsed for r in outs)
    check(slowest < LANE_DEADLINE + 1.5, "every logout ends within the lane's deadline (%.1f s)" % LANE_DEADLINE,
          "slowest %.2f s" % slowest)
    wait_no_lock_waits(max(0.1, left + 5.0 - time.monotonic()),
                       "no api session waits on the lock 5 s after its client left")
    lanes("after the key writes and logouts", sign_in=False)
    lock.release()
    r = write(10)
    check(r.status == 201, "the key writes again once the lock is released", r)
    r = call("POST", "/auth/logout", src="127.0.0.23", cookies=login("admin", NEW_ADMIN_PW).cookies, timeout=10)
    check(r.status == 200 and set(AUTH_COOKIES) <= r.cleared, "a logout answers 200 once the lock is released", r)
    scim_token(bearer)


def scim_token(bearer):
    """The SCIM tokens' table locked: a valid token's lookup gives up and answers 503 in
    SCIM's error shape, not 401; once released it answers, and an unknown token is 401."""

    def scim(method, headers, timeout=30):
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
        check(scim_shape(r, 503) and r.elapsed < READ_LOCK + 1.5,
              "SCIM %s: a token whose lookup gives up on the lock answers 503 in SCIM's shape, not 401" % method, r)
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


def busy(r):
    return r.status == 503 and r.elapsed < 1.0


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
        return login("directory-user-%d" % i, "Directory-Passw0rd-%d" % i, timeout=30)

    def oidc_start(i):
        return call("GET", "/auth/oidc/%s/start" % made["oidc"], src=fresh_src(), timeout=30)

    started = time.monotonic()
    held_threads, held = in_parallel(2, ldap_login)
    oidc_threads, oidc_held = in_parallel(2, oidc_start)
    time.sleep(1.0)
    check(directory.conns and provider.conns, "the sign-ins reached the silent directory and provider",
          (len(directory.conns), len(provider.conns)))
    r = ldap_login(9)
    check(busy(r), "one more directory sign-in is refused with 503 at once", r)
    r = oidc_start(9)
    check(busy(r), "one more provider sign-in is refused with 503 at once", r)
    lanes("a directory and a provider that never answer")
    join(held_threads)
    join(oidc_threads)
    ended = time.monotonic() - started
    print("held sign-ins ended after %.1f s: %s" % (ended, sorted(set(r.status for r in held + oidc_held))))
    check(all(r.status is not None and r.status != 200 for r in held + oidc_held),
          "the held sign-ins end without signing in", held + oidc_held)
    check(ended < 15.0, "the held sign-ins end with their time-outs", "%.1f s" % ended)
    directory.close()
    provider.close()
    lanes("after the silent services")


def main():
    mode = sys.argv[1]
    cookies = sign_in_admin()
    {"device": device, "app_user": app_user, "app_user_keys": app_user_keys,
     "stuck_services": stuck_services}[mode](cookies)
    if FAILED:
        print("%d checks failed: %s" % (len(FAILED), "; ".join(FAILED)))
        sys.exit(1)
    print("%s passed" % mode)


if __name__ == "__main__":
    main()
