#!/usr/bin/python3
"""A client with forged, expired, unknown or insufficient credentials against a running
`lantix api` on loopback: every such request with a large body is answered 401 or 403
while the body is still being sent, the process's memory stays flat while many such
connections stall, and nothing reaches the restore staging directory.

Environment: ER_BASE (http://127.0.0.1:PORT), ER_PID (the api's process ID),
ER_ADMIN_PASSWORD (the initial administrator password), ER_STAGING (the configured
restore_staging_dir), ER_JWT_SECRET (the configured signing key). Exits non-zero at
the first failed check, naming it; ends with "early refusal passed".
"""
import base64, hashlib, hmac, http.client, json, os, socket, sys, threading, time, urllib.parse

MODE = sys.argv[1] if len(sys.argv) > 1 else "credentials"
BASE = os.environ["ER_BASE"]
PID = int(os.environ["ER_PID"])
ADMIN_PW = os.environ["ER_ADMIN_PASSWORD"]
STAGING = os.environ["ER_STAGING"]
SECRET = os.environ["ER_JWT_SECRET"].encode()
HOST = urllib.parse.urlparse(BASE)
MiB = 1 << 20
HOLD = 50            # stalled connections per case
SEND = 2 * MiB       # body bytes each tries to send before stalling
ANNOUNCED = 20 * MiB - 1024
RSS_GROWTH = 64 * MiB
# A bound on "no answer at all", far past every deadline of the routes asked; never a
# verdict on speed.
NO_ANSWER = 30


def check(cond, what, detail=None):
    if not cond:
        print("FAILED: %s%s" % (what, "" if detail is None else ": %r" % (detail,)))
        sys.exit(1)
    print("ok: " + what)


def rss():
    with open("/proc/%d/status" % PID) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


_addr = [0]


def fresh_src():
    """A loopback source address of its own, so that the per-address limiters stay out
    of the way unless a case wants them."""
    _addr[0] += 1
    return "127.0.%d.%d" % (20 + _addr[0] // 250, 1 + _addr[0] % 250)


def call(method, path, body=None, src=None, cookies=None, headers=None):
    conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=30, source_address=(src or fresh_src(), 0))
    h = dict(headers or {})
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    conn.request(method, "/api/v1" + path, body=data, headers=h)
    r = conn.getresponse()
    raw = r.read()
    cookies_out = {}
    for k, v in r.getheaders():
        if k.lower() == "set-cookie":
            name, _, rest = v.partition("=")
            value = rest.split(";", 1)[0]
            if value:
                cookies_out[name] = value
    conn.close()
    try:
        j = json.loads(raw) if raw else None
    except ValueError:
        j = None
    return r.status, j, cookies_out, raw


def sign_in(user, password):
    status, j, cookies, raw = call("POST", "/auth/login", {"username": user, "password": password})
    check(status == 200, "%s signs in" % user, raw[:300])
    return cookies, j


def access_token(claims_edit, good_signature=True, cookie=None):
    """The access token of `cookie` with its claims changed by `claims_edit`, signed
    with the configured key (or with a wrong one)."""
    head, payload, _ = cookie.split(".")
    pad = "=" * (-len(payload) % 4)
    claims = json.loads(base64.urlsafe_b64decode(payload + pad))
    claims_edit(claims)
    body = base64.urlsafe_b64encode(json.dumps(claims, separators=(",", ":")).encode()).rstrip(b"=").decode()
    key = SECRET if good_signature else b"x" * len(SECRET)
    sig = hmac.new(key, ("%s.%s" % (head, body)).encode(), hashlib.sha256).digest()
    return "%s.%s.%s" % (head, body, base64.urlsafe_b64encode(sig).rstrip(b"=").decode())


def open_stalled(path, headers, src):
    """A connection that sends the header of a POST announcing ANNOUNCED bytes and
    then as much of SEND bytes of body as the server takes without waiting."""
    s = socket.create_connection((HOST.hostname, HOST.port), timeout=10, source_address=(src, 0))
    lines = ["POST /api/v1%s HTTP/1.1" % path, "Host: %s:%d" % (HOST.hostname, HOST.port),
             "Content-Type: application/octet-stream", "Content-Length: %d" % ANNOUNCED]
    lines += ["%s: %s" % kv for kv in headers.items()]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    s.setblocking(False)
    return {"sock": s, "sent": 0, "data": b"", "closed": False}


PIECE = b"x" * 65536


def pump(conns, seconds):
    """Sends body bytes where the server takes them and collects answers, for
    `seconds`; stops early once every connection has its answer and was closed."""
    end = time.time() + seconds
    while time.time() < end:
        busy = False
        for c in conns:
            s = c["sock"]
            if c["closed"]:
                continue
            busy = True
            if c["sent"] < SEND:
                try:
                    c["sent"] += s.send(PIECE[:min(len(PIECE), SEND - c["sent"])])
                except (BlockingIOError, InterruptedError):
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    pass
            try:
                more = s.recv(65536)
                if more:
                    c["data"] += more
                else:
                    c["closed"] = True
            except (BlockingIOError, InterruptedError):
                pass
            except ConnectionResetError:
                c["closed"] = True
        if not busy:
            return
        time.sleep(0.01)


def status_of(c):
    d = c["data"]
    return int(d.split(b" ", 2)[1]) if d.startswith(b"HTTP/1.1 ") else None


def staged():
    return sorted(os.listdir(STAGING)) if os.path.isdir(STAGING) else []




def cpu_seconds():
    with open("/proc/%d/stat" % PID) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Requests sent to reach a limiter's refusal: the group limiter's burst is 200 at 50 a
# second, the SCIM one's 30 at 1 a second. Sent from 16 clients at once, so that the
# burst is spent however slowly a busy machine answers each one (one after another,
# at fewer than about 380 a second, 230 requests never spend the group's burst).
GROUP_TRIES = 2000
SCIM_TRIES = 300


def until_limited(send_one, tries):
    """Calls `send_one()` (it returns a status) from 16 threads until one answer is
    429 or `tries` were sent; the set of statuses and the number sent."""
    codes, lock, sent = set(), threading.Lock(), [0]

    def client():
        while True:
            with lock:
                if 429 in codes or sent[0] >= tries:
                    return
                sent[0] += 1
            status = send_one()
            with lock:
                codes.add(status)

    threads = [threading.Thread(target=client) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return codes, sent[0]


def limited_before_body(limiter, what, path, headers, send_one, tries, statuses, piece):
    """Spends `limiter`'s burst from a fresh address with `send_one(src)`, then opens a
    stalled upload to `path` from that address: it must be answered 429 (with `piece`)
    while its body is unsent (`statuses`: all the answers the burst may get, or None).
    The bucket refills between the last refusal and the upload
    (more so on a busy machine), so an upload let through by a refilled token (401) is
    tried again, up to 5 times, each on a freshly spent burst."""
    for attempt in range(1, 6):
        src = fresh_src()
        codes, sent = until_limited(lambda: send_one(src), tries)
        check(429 in codes and (statuses is None or codes == statuses), "%s refuses %s past its burst (%d sent)" % (limiter, what, sent), codes)
        c = open_stalled(path, headers, src)
        pump([c], NO_ANSWER)
        c["sock"].close()
        if status_of(c) != 401:
            break
    check(status_of(c) == 429 and piece in c["data"], "past %s: 429 before the body (try %d)" % (limiter, attempt),
          c["data"][:300])


def credentials():
    # --- the accounts and credentials the cases use
    admin, j = sign_in("admin", ADMIN_PW)
    if j.get("force_password_change"):
        status, _, _, raw = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": "Early-Adm1n-2!"},
                                 cookies=admin)
        check(status == 200, "the administrator changes the initial password", raw[:300])
        admin, _ = sign_in("admin", "Early-Adm1n-2!")
    for name, role in (("early-operator", "operator"), ("early-engineer", "engineer")):
        status, _, _, raw = call("POST", "/users", {"username": name, "password": "Early-Passw0rd!", "role": role},
                                 cookies=admin)
        check(status in (200, 201), "user %s made" % name, raw[:300])


    def signed_in_user(name):
        cookies, j = sign_in(name, "Early-Passw0rd!")
        if j.get("force_password_change"):
            status, _, _, raw = call("PUT", "/auth/password", {"current_password": "Early-Passw0rd!",
                                                               "new_password": "Early-Passw0rd-2!"}, cookies=cookies)
            check(status == 200, "%s changes the first password" % name, raw[:300])
            cookies, _ = sign_in(name, "Early-Passw0rd-2!")
        return cookies


    operator = signed_in_user("early-operator")
    engineer = signed_in_user("early-engineer")
    status, j, _, raw = call("POST", "/api-keys", {"name": "early-ro", "role": "admin", "read_only": True}, cookies=admin)
    check(status in (200, 201) and j.get("key"), "a read-only API key made", raw[:300])
    read_only_key = j["key"]
    status, j, _, raw = call("POST", "/api-keys", {"name": "early-rw", "role": "admin", "read_only": False}, cookies=admin)
    check(status in (200, 201) and j.get("key"), "an API key made", raw[:300])
    admin_key = j["key"]
    expired = access_token(lambda c: c.update(exp=int(time.time()) - 60, iat=int(time.time()) - 1000),
                           cookie=admin["lantix_access"])
    wrong_sig = access_token(lambda c: None, good_signature=False, cookie=admin["lantix_access"])

    IMPORT, RESTORE, SCIM = "/icon-packs/import", "/admin/restore/database", "/scim/v2/Users"
    cases = [
        # what, path, headers, status, a piece of the answer
        ("a forged cookie", IMPORT, {"Cookie": "lantix_access=x"}, 401, b"invalid or expired token"),
        ("a forged cookie", RESTORE, {"Cookie": "lantix_access=x"}, 401, b"invalid or expired token"),
        ("an expired token", RESTORE, {"Cookie": "lantix_access=" + expired}, 401, b"invalid or expired token"),
        ("a token with a wrong signature", IMPORT, {"Cookie": "lantix_access=" + wrong_sig}, 401,
         b"invalid or expired token"),
        ("an unknown API key", RESTORE, {"X-API-Key": "lantix_000000000000000000000000000000"}, 401, b"invalid API key"),
        ("a read-only API key on a write", RESTORE, {"X-API-Key": read_only_key}, 403,
         b"this read-only API key does not allow this operation"),
        ("a bad SCIM bearer token", SCIM, {"Authorization": "Bearer not-a-token"}, 401, b"invalid token"),
        ("an operator", IMPORT, {"Cookie": "lantix_access=" + operator["lantix_access"]}, 403,
         b"insufficient permissions"),
        ("an engineer", RESTORE, {"Cookie": "lantix_access=" + engineer["lantix_access"]}, 403,
         b"insufficient permissions"),
    ]

    base_rss = rss()
    peak = base_rss
    for what, path, headers, want, piece in cases:
        started = time.time()
        conns = [open_stalled(path, headers, fresh_src()) for _ in range(HOLD)]
        pump(conns, NO_ANSWER)
        took = time.time() - started
        peak = max(peak, rss())
        statuses = sorted({status_of(c) for c in conns})
        answered = all(status_of(c) == want and piece in c["data"] for c in conns)
        check(answered, "%s on %s: %d connections answered %d while their bodies were unsent" % (what, path, HOLD, want),
              (statuses, conns[0]["data"][:300]))
        check(all(c["closed"] for c in conns), "%s on %s: the server ended each connection, within %.1f s" %
              (what, path, took), sum(1 for c in conns if not c["closed"]))
        check(staged() == [], "%s on %s: nothing staged" % (what, path), staged())
        for c in conns:
            c["sock"].close()
    check(peak - base_rss < RSS_GROWTH, "the api's RSS stayed within %d MiB of %d MiB (peak %d MiB)" %
          (RSS_GROWTH // MiB, base_rss // MiB, peak // MiB), (base_rss, peak))

    # The read-only key's refusals were audited (one entry a minute per key).
    status, j, _, raw = call("GET", "/audit-log?action=api_key.read_only_denied&limit=10", cookies=admin)
    entries = (j or {}).get("entries", (j or {}).get("items", (j or {}).get("data", [])))
    check(status == 200 and any(e.get("action") == "api_key.read_only_denied" for e in entries),
          "the read-only key's refusal wrote its audit entry", raw[:300])

    # The group limiter still comes first: past its burst a forged cookie gets 429, also
    # for a body it never reads. So does the SCIM limiter, in the SCIM error form.
    limited_before_body("the group limiter", "a forged cookie", IMPORT, {"Cookie": "lantix_access=x"},
                        lambda src: call("GET", "/capabilities", src=src, cookies={"lantix_access": "x"})[0],
                        GROUP_TRIES, None, b"RATE_LIMITED")
    limited_before_body("the SCIM limiter", "a bad bearer token", SCIM, {"Authorization": "Bearer not-a-token"},
                        lambda src: call("GET", "/scim/v2/Users", src=src,
                                         headers={"Authorization": "Bearer not-a-token"})[0],
                        SCIM_TRIES, {401, 429}, b"scim")

    # Valid credentials still get their bodies read: an API key's import is judged on its
    # body (not a stencil), and an administrator's restore upload is spooled to staging
    # as it arrives.
    status, j, _, raw = call("POST", IMPORT, None, headers={"X-API-Key": admin_key, "Content-Type": "text/plain"})
    check(status not in (401, 403, 429), "an administrator's API key reaches the import", raw[:300])
    c = open_stalled(RESTORE, {"Cookie": "lantix_access=" + admin["lantix_access"]}, fresh_src())
    spooled = []
    end = time.time() + NO_ANSWER
    while time.time() < end and not spooled:
        pump([c], 0.2)
        spooled = staged()
    check(spooled and status_of(c) is None, "an administrator's restore body is spooled while it arrives", spooled)
    c["sock"].close()
    end = time.time() + NO_ANSWER
    while time.time() < end and staged():
        time.sleep(0.1)
    check(staged() == [], "the spooled part goes with the connection", staged())

    print("early refusal passed")


def signins():
    slots = int(os.environ.get("ER_HASH_SLOTS", "4"))
    # A new name for each attempt (no lockout) and at most the per-address limiter's
    # burst of 5 from each address; the flood runs until a second after the
    # administrator's sign-in is answered.
    addresses = ["127.1.%d.%d" % (a // 250, 1 + a % 250) for a in range(2000)]
    results, lock = [], threading.Lock()
    todo = [(i * 2000 + a, addresses[a]) for i in range(5) for a in range(2000)]
    todo.reverse()
    stop = [False]

    def flood():
        while True:
            with lock:
                if not todo or stop[0]:
                    return
                n, src = todo.pop()
            conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=60, source_address=(src, 0))
            conn.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "nobody-%d" % n,
                                                                        "password": "Wrong-passw0rd"}),
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            raw = r.read()
            retry = r.getheader("Retry-After")
            conn.close()
            try:
                err = json.loads(raw)["error"]
            except Exception:
                err = {}
            with lock:
                results.append((r.status, retry, err.get("code"), err.get("message")))

    cpu0, t0 = cpu_seconds(), time.time()
    threads = [threading.Thread(target=flood) for _ in range(64)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    started = time.time()
    status, j, _, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    took = time.time() - started
    with lock:
        in_flood = len(todo) > 0
    check(status == 200, "the administrator signs in from another network during the flood (%.2f s)" % took, raw[:300])
    check(in_flood, "the flood was still running when the sign-in was answered")
    time.sleep(1.0)
    stop[0] = True
    for t in threads:
        t.join()
    wall = time.time() - t0
    cores = (cpu_seconds() - cpu0) / wall
    by = {}
    for st, retry, code, msg in results:
        by[(st, retry, code, msg)] = by.get((st, retry, code, msg), 0) + 1
    print("answers: %r; %.1f s, the api used %.2f cores" % (by, wall, cores))
    allowed = {(401, None, "AUTH_REQUIRED", "invalid credentials"),
               (429, "60", "RATE_LIMITED", "too many requests, please try again later")}
    check(set(by) <= allowed, "every failed sign-in is 401 invalid credentials or the 429 of the bound", by)
    limited = by.get((429, "60", "RATE_LIMITED", "too many requests, please try again later"), 0)
    check(limited > 0, "past the bound sign-ins are refused with 429 (%d of %d)" % (limited, len(results)))
    check(by.get((401, None, "AUTH_REQUIRED", "invalid credentials"), 0) > 0, "within it they are checked")
    check(cores < slots + 3, "the api used at most a few cores on the flood (%.2f, bound %d)" % (cores, slots), cores)
    status, _, _, raw = call("GET", "/health", src="127.9.0.2")
    check(status == 200, "the api answers after the flood", raw[:200])
    print("sign-in flood passed")


def networks():
    # The api trusts 127.0.0.1 as a proxy (the test configures it so): the flood comes
    # through it naming a fresh /64 of a fresh /48 in X-Real-IP for every attempt, so neither
    # the per-address limiter nor an aggregate's share of the waiting places holds it
    # back, and every waiting place is taken by a network that never signed in.
    status, _, _, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    check(status == 200, "the administrator signs in from 127.9.0.0/24 before the flood", raw[:300])
    results, lock, stop, counter = [], threading.Lock(), [False], [0]

    def flood():
        while not stop[0]:
            with lock:
                counter[0] += 1
                n = counter[0]
            xri = "fd%02x:%x:%x:1::1" % ((n >> 32) & 0xFF, (n >> 16) & 0xFFFF, n & 0xFFFF)
            conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=60, source_address=("127.0.0.1", 0))
            conn.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "nobody-%d" % n,
                                                                        "password": "Wrong-passw0rd"}),
                         headers={"Content-Type": "application/json", "X-Real-IP": xri})
            r = conn.getresponse()
            raw = r.read()
            retry = r.getheader("Retry-After")
            conn.close()
            try:
                err = json.loads(raw)["error"]
            except Exception:
                err = {}
            with lock:
                results.append((r.status, retry, err.get("code"), err.get("message")))

    # Daemon threads, stopped on the way out however it goes: a failed check ends the
    # client instead of leaving it flooding.
    threads = [threading.Thread(target=flood, daemon=True) for _ in range(64)]
    for t in threads:
        t.start()
    took = []
    try:
        time.sleep(1.5)
        for i in range(5):
            started = time.time()
            status, _, _, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW},
                                     src="127.9.0.%d" % (2 + i))
            took.append(time.time() - started)
            check(status == 200, "sign-in %d from the network that signed in before, during the flood (%.2f s)"
                  % (i + 1, took[-1]), raw[:300])
            time.sleep(max(0.0, 1.0 - took[-1]))
    finally:
        stop[0] = True
        for t in threads:
            t.join(70)
    # A 200 is a check granted within the server's 3 s wait; the time beyond it is the
    # machine's, so it is shown, not judged.
    print("the administrator's sign-ins took %.2f s at most" % max(took))
    by = {}
    for st, retry, code, msg in results:
        by[(st, retry, code, msg)] = by.get((st, retry, code, msg), 0) + 1
    print("answers: %r" % (by,))
    allowed = {(401, None, "AUTH_REQUIRED", "invalid credentials"),
               (429, "60", "RATE_LIMITED", "too many requests, please try again later")}
    check(set(by) <= allowed, "every failed sign-in is 401 invalid credentials or the 429 of the bound", by)
    limited = by.get((429, "60", "RATE_LIMITED", "too many requests, please try again later"), 0)
    check(limited > 0, "the flood filled the waiting places: %d of %d refused at once" % (limited, len(results)))
    checked = by.get((401, None, "AUTH_REQUIRED", "invalid credentials"), 0)
    check(checked >= 20, "the flood's networks each passed the per-address limiter: %d checked" % checked)
    print("sign-in flood from fresh networks passed")


BOUND_429 = (429, "60", "RATE_LIMITED", "too many requests, please try again later")
CHECKED_401 = (401, None, "AUTH_REQUIRED", "invalid credentials")


def flood_and_sign_in(xri_of, what, password=None):
    """64 clients through the trusted proxy send failing sign-ins for a fresh name each
    from the address `xri_of(n)` names, while the administrator signs in 5 times from
    its own network, one after another, each after the previous one was answered. The
    verdict is by counts: the administrator's 5 answers are 200 (none 429), and the
    flood filled the waiting places (some of it was refused with the bound's 429)."""
    results, lock, stop, counter = [], threading.Lock(), [False], [0]
    admin_done = threading.Event()

    def flood():
        while not stop[0]:
            with lock:
                counter[0] += 1
                n = counter[0]
            conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=60, source_address=("127.0.0.1", 0))
            conn.request("POST", "/api/v1/auth/login", body=json.dumps({"username": "nobody-%d" % n,
                                                                        "password": "Wrong-passw0rd"}),
                         headers={"Content-Type": "application/json", "X-Real-IP": xri_of(n)})
            r = conn.getresponse()
            raw = r.read()
            retry = r.getheader("Retry-After")
            conn.close()
            try:
                err = json.loads(raw)["error"]
            except Exception:
                err = {}
            with lock:
                results.append((r.status, retry, err.get("code"), err.get("message"), admin_done.is_set()))

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(64)]
    for t in threads:
        t.start()
    admin = []
    try:
        # The administrator starts once the flood has been refused at the bound: every
        # waiting place is taken.
        until = time.time() + 30
        while time.time() < until:
            with lock:
                if any(r[:4] == BOUND_429 for r in results):
                    break
            time.sleep(0.05)
        for i in range(5):
            status, _, _, raw = call("POST", "/auth/login", {"username": "admin", "password": password or ADMIN_PW},
                                     src="127.9.0.%d" % (2 + i))
            admin.append((status, raw[:200]))
            with lock:
                refused_before = sum(1 for r in results if r[:4] == BOUND_429)
        admin_done.set()
        time.sleep(0.5)
    finally:
        stop[0] = True
        for t in threads:
            t.join(70)
    by = {}
    for st, retry, code, msg, _ in results:
        by[(st, retry, code, msg)] = by.get((st, retry, code, msg), 0) + 1
    print("%s: administrator %r; flood answers %r" % (what, [a[0] for a in admin], by))
    check(sum(1 for a in admin if a[0] == 200) == 5, "%s: 5 of 5 sign-ins of the administrator answer 200" % what, admin)
    check(not any(a[0] == 429 for a in admin), "%s: none of them is refused with 429" % what, admin)
    check(set(by) <= {CHECKED_401, BOUND_429}, "%s: every failed sign-in is 401 or the bound's 429" % what, by)
    check(refused_before > 0, "%s: the flood was refused at the bound while the administrator signed in (%d)"
          % (what, refused_before))
    check(by.get(CHECKED_401, 0) > 0, "%s: the flood's sign-ins were checked too" % what)


def operator_networks():
    """An operator signs in from 55 /16s, then a flood of failing sign-ins comes from
    those networks: it waits in the line of networks that never signed in, since its
    names never signed in from them (and one account counts for its last 8 networks
    only), so the administrator from its own network is not kept out."""
    status, _, cookies, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    check(status == 200, "the administrator signs in from 127.9.0.0/24 before the flood", raw[:300])
    # The initial password is changed first, as accounts may be made only after that.
    password = "Early-Adm1n-networks!"
    status, _, changed, raw = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": password},
                                   src="127.9.0.1", cookies=cookies)
    check(status == 200, "the administrator changes the initial password", raw[:300])
    cookies = changed or cookies
    status, _, _, raw = call("POST", "/users", {"username": "flood-operator", "password": "Harbour-Lantern-42-Quay",
                                                "role": "operator"}, cookies=cookies)
    check(status == 201, "an operator account is made", raw[:300])
    nets = 55
    signed, lock = [], threading.Lock()

    def operator(k):
        conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=60, source_address=("127.0.0.1", 0))
        conn.request("POST", "/api/v1/auth/login",
                     body=json.dumps({"username": "flood-operator", "password": "Harbour-Lantern-42-Quay"}),
                     headers={"Content-Type": "application/json", "X-Real-IP": "10.%d.0.1" % k})
        r = conn.getresponse()
        r.read()
        conn.close()
        with lock:
            signed.append(r.status)

    work = list(range(nets))

    def runner():
        while True:
            with lock:
                if not work:
                    return
                k = work.pop()
            operator(k)

    threads = [threading.Thread(target=runner) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(signed.count(200) == nets, "the operator signs in from each of the %d /16s" % nets, signed)
    flood_and_sign_in(lambda n: "10.%d.0.%d" % (n % nets, 2 + (n // nets) % 250), "a flood from the operator's networks",
                      password)
    print("sign-in flood from an operator's networks passed")


def two_cores():
    """The api runs on 2 cores (the test pins its process before it starts): there are
    places to wait in all the same, so the administrator from a network that signed in
    before gets its sign-ins while a flood from fresh networks keeps the checks busy."""
    allowed = os.sched_getaffinity(PID)
    check(len(allowed) == 2, "the api runs on 2 cores", sorted(allowed))
    status, _, _, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    check(status == 200, "the administrator signs in from 127.9.0.0/24 before the flood", raw[:300])
    flood_and_sign_in(lambda n: "fd%02x:%x:%x:1::1" % ((n >> 32) & 0xFF, (n >> 16) & 0xFFFF, n & 0xFFFF),
                      "2 cores, a flood from fresh networks")
    print("sign-in flood on 2 cores passed")


def before_restart():
    """The administrator signs in from 127.9.0.0/24; the test then restarts the api."""
    status, _, _, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    check(status == 200, "the administrator signs in from 127.9.0.0/24 before the restart", raw[:300])
    print("signed in before the restart passed")


def after_restart():
    """After the restart, with no sign-in since: a flood from fresh networks, and the
    administrator from the network it signed in from before the restart gets 5 of 5."""
    flood_and_sign_in(lambda n: "fd%02x:%x:%x:1::1" % ((n >> 32) & 0xFF, (n >> 16) & 0xFFFF, n & 0xFFFF),
                      "after a restart, a flood from fresh networks")
    print("sign-in flood after a restart passed")


def spelling(i):
    """The i-th of 4,096 spellings of "alice": its letters' case, and spaces around it."""
    word = "".join(c.upper() if (i >> b) & 1 else c for b, c in enumerate("alice"))
    return " " * ((i >> 5) % 16) + word + " " * (i >> 9)


def directory_spellings():
    """One directory account (the fixture directory's alice, ER_LDAP_URL) signs in under
    4,096 spellings of its name (case, surrounding spaces), each from a /24 of its own
    through the trusted proxy: the administrator's pair, signed in before, stays known,
    so under a flood from fresh networks it gets 5 of 5."""
    status, _, cookies, raw = call("POST", "/auth/login", {"username": "admin", "password": ADMIN_PW}, src="127.9.0.1")
    check(status == 200, "the administrator signs in from 127.9.0.0/24", raw[:300])
    password = "Early-Adm1n-spellings!"
    status, _, changed, raw = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": password},
                                   src="127.9.0.1", cookies=cookies)
    check(status == 200, "the administrator changes the initial password", raw[:300])
    cookies = changed or cookies
    provider = {
        "name": "spellings-ldap", "provider_type": "ldap", "type": "ldap", "enabled": True, "secret": "svc-secret",
        "config": {"url": os.environ["ER_LDAP_URL"], "start_tls": True, "insecure_skip_verify": True,
                   "bind_dn": "cn=svc,dc=example,dc=test", "base_dn": "dc=example,dc=test",
                   "user_filter": "(uid=%s)", "allow_private_network": True},
        "default_role": "operator"}
    status, body, _, raw = call("POST", "/admin/auth-providers", provider, src="127.9.0.1", cookies=cookies)
    check(status == 201, "a directory provider is made", raw[:300])
    provider_id = body["id"]
    answers, lock, work = {}, threading.Lock(), list(range(4096))
    account = set()

    def one(i):
        body = json.dumps({"username": spelling(i), "password": "alice-pw"})
        for _ in range(200):
            conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=60, source_address=("127.0.0.1", 0))
            conn.request("POST", "/api/v1/auth/login", body=body,
                         headers={"Content-Type": "application/json", "X-Real-IP": "10.%d.%d.1" % (i // 256, i % 256)})
            r = conn.getresponse()
            raw = r.read()
            conn.close()
            # Both directory slots taken by this client's other sign-in: again.
            if r.status != 503:
                break
            time.sleep(0.05)
        try:
            uid = json.loads(raw)["user"]["id"]
        except Exception:
            uid = None
        with lock:
            answers[r.status] = answers.get(r.status, 0) + 1
            if uid:
                account.add(uid)

    def runner():
        while True:
            with lock:
                if not work:
                    return
                i = work.pop()
            one(i)

    # The first makes the account; the rest, two at a time, sign in to it.
    one(work.pop())
    threads = [threading.Thread(target=runner) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("4,096 spellings: answers %r, accounts %d" % (answers, len(account)))
    check(answers.get(200, 0) == 4096, "every spelling signs in", answers)
    check(len(account) == 1, "as one account", len(account))
    # The flood's unknown names are then checked here, not sent to the directory, as in
    # the other floods.
    status, _, _, raw = call("PUT", "/admin/auth-providers/" + provider_id, dict(provider, enabled=False),
                             src="127.9.0.1", cookies=cookies)
    check(status == 200, "the directory provider is disabled", raw[:300])
    flood_and_sign_in(lambda n: "fd%02x:%x:%x:1::1" % ((n >> 32) & 0xFF, (n >> 16) & 0xFFFF, n & 0xFFFF),
                      "after 4,096 spellings of one account, a flood from fresh networks", password)
    print("one account's spellings passed")


if MODE == "credentials":
    credentials()
elif MODE == "signins":
    signins()
elif MODE == "networks":
    networks()
elif MODE == "operator_networks":
    operator_networks()
elif MODE == "two_cores":
    two_cores()
elif MODE == "before_restart":
    before_restart()
elif MODE == "after_restart":
    after_restart()
elif MODE == "directory_spellings":
    directory_spellings()
else:
    check(False, "unknown mode " + MODE)
