#!/usr/bin/python3
"""A hostile client against a running `lantix api` on loopback: body limits applied
while reading, login lockout per client address, and which proxy headers count.

Arguments: base URL (http://127.0.0.1:PORT), the initial administrator password, and
the phase: "default" (the configuration names no trusted proxy) or "proxies" (the
configuration trusts 127.0.0.2 and nothing else). Each client address is a real
source address on loopback (127.0.0.0/8 is all local). Exits non-zero at the first
failed check, naming it.
"""
import http.client, json, socket, sys, time, urllib.parse

BASE, ADMIN_PW, PHASE = sys.argv[1], sys.argv[2], sys.argv[3]
# The default phase's parts to run (all when not given): bodies, lockout, address.
PARTS = set(sys.argv[4].split(",")) if len(sys.argv) > 4 else {"bodies", "lockout", "address"}
HOST = urllib.parse.urlparse(BASE)
NEW_ADMIN_PW = "Adm1n-changed!"


def check(cond, what, detail=None):
    if not cond:
        print("FAILED: %s%s" % (what, "" if detail is None else ": %r" % (detail,)))
        sys.exit(1)
    print("ok: " + what)


class Resp:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body
        self.cookies = {}
        for k, v in headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                self.cookies[name] = rest.split(";", 1)[0]

    def json(self):
        return json.loads(self.body)

    def message(self):
        try:
            return self.json()["error"]["message"]
        except Exception:
            return None

    def __repr__(self):
        return "%d %s" % (self.status, self.body[:300])


def call(method, path, body=None, src="127.0.0.1", cookies=None, headers=None):
    conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=20, source_address=(src, 0))
    h = dict(headers or {})
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    conn.request(method, "/api/v1" + path, body=data, headers=h)
    r = conn.getresponse()
    resp = Resp(r.status, r.getheaders(), r.read())
    conn.close()
    return resp


def login(user, password, src, headers=None):
    return call("POST", "/auth/login", {"username": user, "password": password}, src=src, headers=headers)


def raw_upload(path, src, declared, send, chunked=False, headers=None, method="POST"):
    """Sends the header and `send` bytes of a body announced as `declared` bytes (or
    chunked, never ended), then waits for the answer without sending any more.
    Returns (status or None, bytes sent, whether the server closed the connection)."""
    s = socket.create_connection((HOST.hostname, HOST.port), timeout=10, source_address=(src, 0))
    lines = ["%s /api/v1%s HTTP/1.1" % (method, path), "Host: %s:%d" % (HOST.hostname, HOST.port),
             "Content-Type: application/json"]
    lines += ["%s: %s" % kv for kv in (headers or {}).items()]
    lines.append("Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % declared)
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    sent = 0
    piece = b"x" * 16384
    try:
        while sent < send:
            n = min(len(piece), send - sent)
            s.sendall(b"%x\r\n" % n + piece[:n] + b"\r\n" if chunked else piece[:n])
            sent += n
    except (BrokenPipeError, ConnectionResetError):
        pass
    data = b""
    closed = False
    try:
        while b"\r\n\r\n" not in data:
            more = s.recv(65536)
            if not more:
                closed = True
                break
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(rest) < length:
            more = s.recv(65536)
            if not more:
                break
            rest += more
        # After the answer the server ends the connection: the rest of the body is
        # never wanted.
        s.settimeout(5)
        while not closed:
            more = s.recv(65536)
            if not more:
                closed = True
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    s.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.1 ") else None
    return status, sent, closed, data


_src = [10]


def fresh_src():
    _src[0] += 1
    return "127.0.0.%d" % _src[0]


def change_admin_password(src):
    r = login("admin", ADMIN_PW, src)
    check(r.status == 200, "admin logs in with the initial password", r)
    r = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": NEW_ADMIN_PW},
             src=src, cookies={k: v for k, v in r.cookies.items() if v})
    check(r.status == 200, "admin changes the initial password", r)
    return {k: v for k, v in r.cookies.items() if v}


def session_address(admin, session_id, src):
    r = call("GET", "/sessions", src=src, cookies=admin)
    check(r.status == 200, "the session list", r)
    for s in r.json()["sessions"]:
        if s["id"] == session_id:
            return s.get("ip_address")
    return None


if PHASE == "default" and "bodies" in PARTS:
    # --- bodies: the route's limit holds while reading, before the body is whole
    MiB = 1024 * 1024
    ACS = "/auth/saml/00000000-0000-4000-8000-000000000000/acs"
    too_large = b'"request body too large"'
    cases = [
        # path, announced length (None: chunked, never ended), bytes sent, the status
        # and a piece of the answer that must come back, and whether the server ends
        # the connection (it does whenever it leaves a body unread)
        ("/auth/login", 20 * MiB, 64 * 1024, 413, too_large, True),
        ("/auth/login", None, 64 * 1024, 413, too_large, True),
        ("/auth/login", 9 * 1024, 9 * 1024, 413, too_large, True),
        ("/auth/login/mfa", 20 * MiB, 16 * 1024, 413, too_large, True),
        ("/auth/login/mfa/enroll/confirm", None, 16 * 1024, 413, too_large, True),
        # Endpoints that do not read their body answer as they always do, but
        # without waiting for the body either.
        ("/auth/refresh", 20 * MiB, 16 * 1024, 401, b"no refresh token", True),
        ("/auth/refresh", None, 16 * 1024, 401, b"no refresh token", True),
        # The SAML assertion consumer reads up to 256 KiB; without its state cookie
        # it redirects with an error.
        (ACS, 20 * MiB, 300 * 1024, 302, b"auth_error=", True),
        (ACS, None, 300 * 1024, 302, b"auth_error=", True),
        (ACS, 200 * 1024, 200 * 1024, 302, b"auth_error=", False),
    ]
    for path, declared, send, want, piece, ends in cases:
        status, sent, closed, data = raw_upload(path, fresh_src(), declared or 0, send, chunked=declared is None)
        what = "%s with %s: %d after %d bytes sent%s" % (
            path, "a chunked body" if declared is None else "%d bytes announced" % declared, want, sent,
            ", connection ended" if ends else ", connection kept")
        check(status == want and piece in data and closed == ends, what, data[:300])
    # A body within the route's limit is read and answered as usual.
    r = login("nobody", "x" * 6000, fresh_src())
    check(r.status == 401 and r.message() == "invalid credentials", "a 6 KiB login body is read", r)
    # The limiter comes first: past the login burst a big body is refused with 429
    # without being read.
    src = fresh_src()
    for i in range(5):
        login("nobody", "x", src)
    status, sent, closed, data = raw_upload("/auth/login", src, 20 * MiB, 0)
    check(status == 429 and b"RATE_LIMITED" in data and closed, "past the login limiter: 429 before the body",
          data[:300])
    # A route that needs credentials refuses a request without any before its body.
    status, sent, closed, data = raw_upload("/settings", fresh_src(), 20 * MiB, 64 * 1024, method="PUT")
    check(status == 401 and closed, "an authenticated route without credentials: 401 before the body", data[:300])
    status, sent, closed, data = raw_upload("/no/such/route", fresh_src(), 20 * MiB, 64 * 1024)
    check(status == 404 and closed, "an unknown path: 404 before the body", data[:300])
    # The connection was given up by the server each time, and the server still
    # answers.
    r = call("GET", "/version", src=fresh_src())
    check(r.status == 200, "the server still answers", r)

if PHASE == "default" and "lockout" in PARTS:
    # --- lockout: a stranger's failures lock the account for the stranger's address
    admin_src = fresh_src()
    admin = change_admin_password(admin_src)
    stranger = fresh_src()
    for i in range(5):
        r = login("admin", "Wrong-pass1!", stranger)
        check(r.status == 401 and r.message() == "invalid credentials", "stranger's wrong password %d" % (i + 1), r)
    r = login("admin", NEW_ADMIN_PW, fresh_src())
    check(r.status == 200, "the administrator logs in from another address after a stranger's 5 failures", r)
    r = login("admin", NEW_ADMIN_PW, admin_src)
    check(r.status == 200, "and from the address it used before", r)
    # The stranger's own address stays locked (one login token refills in 12 s).
    time.sleep(12.5)
    r = login("admin", NEW_ADMIN_PW, stranger)
    check(r.status == 429 and r.message() == "account temporarily locked, try again in 15 minute(s)",
          "the stranger's address is locked even with the right password", r)
    # The ceiling for the account as a whole: 4 x 5 failures from four addresses lock
    # it everywhere, the administrator's address included.
    for a in range(4):
        src = fresh_src()
        for i in range(5):
            r = login("admin", "Wrong-pass1!", src)
            check(r.status == 401, "spread failure %d from %s" % (i + 1, src), r)
    r = login("admin", NEW_ADMIN_PW, admin_src)
    check(r.status == 429 and r.message() == "account temporarily locked, try again in 15 minute(s)",
          "20 failures spread over 4 addresses lock the account from every address", r)

if PHASE == "default" and "address" in PARTS:
    # --- no proxy is trusted by default: headers from loopback change nothing
    src = fresh_src()
    statuses = []
    for i in range(6):
        # A new name each time, so that only the per-address limiter can refuse.
        r = login("stranger%d" % i, "x", src, headers={"X-Real-IP": "198.51.100.%d" % (i + 1),
                                                       "X-Forwarded-For": "198.51.100.%d" % (i + 1)})
        statuses.append((r.status, r.message()))
    check(statuses == [(401, "invalid credentials")] * 5 + [(429, "too many requests, please try again later")],
          "X-Real-IP from loopback does not dodge the login limiter", statuses)

if PHASE == "default":
    print("limits scenario passed")
elif PHASE == "proxies":
    admin_src = "127.0.0.50"
    admin = change_admin_password(admin_src)
    # peer, headers, the client address the server must record
    table = [
        ("127.0.0.2", {"X-Real-IP": "203.0.113.7"}, "203.0.113.7"),
        ("127.0.0.2", {"X-Real-IP": "2001:db8::5"}, "2001:db8::5"),
        ("127.0.0.2", {"X-Real-IP": "not-an-address"}, "127.0.0.2"),
        ("127.0.0.2", {"X-Real-IP": "203.0.113.7:8080"}, "127.0.0.2"),
        ("127.0.0.2", {"X-Forwarded-For": "203.0.113.8"}, "127.0.0.2"),
        ("127.0.0.1", {"X-Real-IP": "203.0.113.9"}, "127.0.0.1"),
        ("127.0.0.3", {"X-Real-IP": "203.0.113.10", "X-Forwarded-For": "203.0.113.10"}, "127.0.0.3"),
    ]
    for peer, headers, want in table:
        r = login("admin", NEW_ADMIN_PW, peer, headers=headers)
        check(r.status == 200, "login from %s with %s" % (peer, headers), r)
        got = session_address(admin, r.cookies.get("lantix_session"), admin_src)
        check(got == want, "from %s with %s the session records %s" % (peer, headers, want), got)
    # The audit entries carry the same addresses. They are written beside the answers,
    # by the server's background writer: read until the last one is there (bounded).
    believed = sorted({"127.0.0.50", "203.0.113.7", "2001:db8::5", "127.0.0.2", "127.0.0.1", "127.0.0.3"})
    until = time.time() + 10
    while True:
        r = call("GET", "/audit-log?action=login&limit=100", src=admin_src, cookies=admin)
        check(r.status == 200, "the audit log", r)
        body = r.json()
        entries = body.get("entries", body.get("items", body.get("data", [])))
        seen = sorted({e.get("ip_address") for e in entries if e.get("action") == "login"})
        if seen == believed or time.time() > until:
            break
        time.sleep(0.1)
    check(seen == believed, "the audit log names only believed addresses", seen)
    print("limits scenario passed")
else:
    check(False, "unknown phase " + PHASE)
