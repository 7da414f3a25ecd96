#!/usr/bin/python3
"""Ending access, seen from outside: two running `lantix api` processes on one database
and one nats-server, an HTTP client and websocket clients (python3-websockets).

For each change that must end an account's open access (logout, a revoked session,
an administrator's password reset, deactivation, demotion) the account signs in on
process A, opens a websocket on each process, the change is made through A, and then
the old cookie is refused on A at once and on B as soon as the announcement arrived,
and both websockets are closed. An account nothing happened to keeps working, and
its cookie requests cost no store read (A's metrics count them).

Arguments: base URL of A, base URL of B, A's metrics URL, the initial administrator
password. Exits non-zero at the first failed check, naming it.
"""
import asyncio, http.client, json, sys, time, urllib.parse, urllib.request

import websockets

BASE_A, BASE_B, METRICS_A, ADMIN_PW = sys.argv[1:5]
PASSWORD = "Str0ng-Passw0rd!x"
_ip = [0]


def fresh_ip():
    _ip[0] += 1
    return "198.51.100.%d" % _ip[0]


class Resp:
    def __init__(self, r, body):
        self.status = r.status
        self.headers = r.getheaders()
        self.raw = body
        self.cookies = {}
        for k, v in self.headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                self.cookies[name] = rest.split(";", 1)[0]

    def json(self):
        return json.loads(self.raw)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def call(base, method, path, body=None, cookies=None, ip=None, content_type="application/json", headers=None):
    u = urllib.parse.urlparse(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    h = {"X-Real-IP": ip or fresh_ip()}
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        if content_type is not None:
            h["Content-Type"] = content_type
    h.update(headers or {})
    conn.request(method, "/api/v1" + path, body=data, headers=h)
    r = conn.getresponse()
    resp = Resp(r, r.read())
    conn.close()
    return resp


def check(cond, what, resp=None):
    if not cond:
        extra = ""
        if resp is not None:
            extra = " (status %d, body %r)" % (resp.status, resp.raw[:300])
        print("FAILED: " + what + extra)
        sys.exit(1)
    print("ok: " + what)


def login(base, user, password):
    r = call(base, "POST", "/auth/login", {"username": user, "password": password})
    check(r.status == 200, "%s signs in" % user, r)
    return {k: v for k, v in r.cookies.items() if v}


def auth_state_reads():
    text = urllib.request.urlopen(METRICS_A, timeout=10).read().decode()
    for line in text.splitlines():
        if line.startswith("lantix_api_auth_state_reads_total "):
            return float(line.split()[1])
    check(False, "A's metrics carry lantix_api_auth_state_reads_total")


async def ws_connect(base, cookies):
    u = urllib.parse.urlparse(base)
    return await websockets.connect("ws://%s:%d/api/v1/ws/topology" % (u.hostname, u.port),
                                    extra_headers={"Cookie": "lantix_access=" + cookies["lantix_access"]},
                                    compression=None)


async def closed_with(ws, code, within=5):
    deadline = time.monotonic() + within
    try:
        while time.monotonic() < deadline:
            await asyncio.wait_for(ws.recv(), max(0.05, deadline - time.monotonic()))
    except websockets.ConnectionClosed:
        return ws.close_code == code
    except asyncio.TimeoutError:
        return False
    return False


async def still_open(ws, wait=1.0):
    try:
        await asyncio.wait_for(ws.recv(), wait)
    except asyncio.TimeoutError:
        return True
    except websockets.ConnectionClosed:
        return False
    return True


def refused_within(base, cookies, within):
    deadline = time.monotonic() + within
    while True:
        r = call(base, "GET", "/auth/me", cookies={"lantix_access": cookies["lantix_access"]})
        if r.status == 401 or time.monotonic() > deadline:
            return r
        time.sleep(0.05)


# --- the administrator: the initial password is changed first
admin = login(BASE_A, "admin", ADMIN_PW)
r = call(BASE_A, "PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": PASSWORD}, cookies=admin)
check(r.status == 200, "the administrator sets its own password", r)
check(r.header("Cache-Control") == "no-store",
      "the password change, which carries new cookies, is not cached", r)
admin = {k: v for k, v in r.cookies.items() if v}
r = call(BASE_A, "GET", "/auth/me", cookies=admin)
check(r.status == 200, "the cookies of the password change work", r)
r = call(BASE_A, "POST", "/networks", {"name": "ending-access"}, cookies=admin)
check(r.status == 201, "a network to make SRLGs in", r)
network = r.json()["id"]
_n = [0]


def new_account(role):
    _n[0] += 1
    name = "acct-%d" % _n[0]
    r = call(BASE_A, "POST", "/users", {"username": name, "password": PASSWORD, "role": role}, cookies=admin)
    check(r.status == 201, "account %s (%s) created" % (name, role), r)
    return name, r.json()["id"]


def session_of(uid):
    r = call(BASE_A, "GET", "/sessions?active_only=true&user_id=" + uid, cookies=admin)
    check(r.status == 200 and len(r.json()["sessions"]) == 1, "the account has one live session", r)
    return r.json()["sessions"][0]["id"]


def do_logout(uid, cookies):
    return call(BASE_A, "POST", "/auth/logout", cookies=cookies), 200


def do_revoke(uid, cookies):
    return call(BASE_A, "DELETE", "/sessions/" + session_of(uid), cookies=admin), 204


def do_reset(uid, cookies):
    return call(BASE_A, "PUT", "/users/%s/password" % uid, {"password": "An0ther-Passw0rd!"}, cookies=admin), 200


def do_deactivate(uid, cookies):
    return call(BASE_A, "PUT", "/users/" + uid, {"is_active": False}, cookies=admin), 200


def do_demote(uid, cookies):
    return call(BASE_A, "PUT", "/users/" + uid, {"role": "operator"}, cookies=admin), 200


def hardening():
    """What a hostile page or a passer-by can no longer do, one table per rule."""
    eng, _ = new_account("engineer")
    ck = login(BASE_B, eng, PASSWORD)
    access = {"lantix_access": ck["lantix_access"]}

    # Credentials are never cached: the answers that carry them say no-store.
    r = call(BASE_B, "POST", "/auth/login", {"username": eng, "password": PASSWORD})
    check(r.status == 200 and r.header("Cache-Control") == "no-store", "login: Cache-Control no-store", r)
    r = call(BASE_B, "POST", "/auth/refresh", b"", cookies={"lantix_refresh": r.cookies["lantix_refresh"]},
             content_type=None)
    check(r.status == 200 and r.header("Cache-Control") == "no-store", "refresh: Cache-Control no-store", r)
    r = call(BASE_B, "POST", "/api-keys", {"name": "script", "role": "operator"}, cookies=admin)
    check(r.status == 201 and r.header("Cache-Control") == "no-store", "the one-time API key: no-store", r)
    r = call(BASE_B, "POST", "/auth/mfa/totp", b"", cookies=access, content_type=None)
    check(r.status == 200 and "secret" in r.json() and r.header("Cache-Control") == "no-store",
          "MFA enrolment: no-store", r)
    r = call(BASE_B, "GET", "/auth/me", cookies=access)
    check(r.status == 200 and r.header("Cache-Control") != "no-store", "an ordinary read keeps its caching", r)

    # JSON answers carry a policy that lets a browser run or load nothing from them.
    for method, path, cookies, want in (("GET", "/version", None, 200), ("GET", "/auth/me", access, 200),
                                        ("GET", "/no/such/path", None, 404), ("GET", "/capabilities", None, 401),
                                        ("GET", "/health", None, 200)):
        r = call(BASE_B, method, path, cookies=cookies)
        check(r.status == want and r.header("Content-Security-Policy") == "default-src 'none'",
              "%s %s (%d): Content-Security-Policy default-src 'none'" % (method, path, want), r)

    # An API key that expired before it was made is refused, and says why.
    for when, status in (("2000-01-01T00:00:00Z", 400), ("2099-01-01T00:00:00Z", 201)):
        r = call(BASE_B, "POST", "/api-keys", {"name": "k-" + when[:4], "role": "operator", "expires_at": when},
                 cookies=admin)
        check(r.status == status, "API key expiring %s: %d" % (when, status), r)
        if status == 400:
            err = r.json()["error"]
            check(err["message"] == "expires_at must be in the future" and err.get("field") == "expires_at",
                  "the refusal names expires_at", r)

    # A JSON body must say it is JSON: a cross-site form cannot.
    srlg = json.dumps({"network_id": network, "name": "typed"}).encode()
    for ctype, status in (("text/plain", 415), ("text/plain;charset=UTF-8", 415),
                          ("application/x-www-form-urlencoded", 415), ("multipart/form-data; boundary=x", 415),
                          (None, 415), ("application/jsonx", 415), ("application/json; charset=utf-8", 201),
                          ("Application/JSON", 201), ("application/vnd.lantix+json", 201)):
        r = call(BASE_B, "POST", "/srlgs", srlg.replace(b"typed", ("typed-%s" % ctype).encode()), cookies=access,
                 content_type=ctype)
        check(r.status == status, "SRLG body as %s: %d" % (ctype, status), r)
        if status == 415:
            check(r.json()["error"]["message"] == "Content-Type must be application/json", "415 says why", r)
    login_body = json.dumps({"username": eng, "password": PASSWORD}).encode()
    r = call(BASE_B, "POST", "/auth/login", login_body, content_type="text/plain")
    check(r.status == 415 and not r.cookies, "a login posted as text/plain: 415 and no cookie", r)
    r = call(BASE_B, "PUT", "/users/00000000-0000-4000-8000-000000000000", b'{"role":"admin"}', cookies=admin,
             content_type="text/plain")
    check(r.status == 415, "an administrator's write posted as text/plain: 415", r)

    # /health: up or down for anyone, the components only for a signed-in caller.
    for cookies, detailed, what in ((None, False, "no credentials"),
                                    ({"lantix_access": "not-a-token"}, False, "a bad cookie"),
                                    (access, True, "a signed-in user")):
        r = call(BASE_B, "GET", "/health", cookies=cookies)
        body = r.json()
        check(r.status == 200 and body.get("status") == "ok", "/health with %s: up" % what, r)
        check(("components" in body) == detailed and (detailed or set(body) == {"status"}),
              "/health with %s: %s" % (what, "components shown" if detailed else "status only"), r)


CASES = [
    ("logout", do_logout),
    ("session revoked by an administrator", do_revoke),
    ("password reset by an administrator", do_reset),
    ("deactivation", do_deactivate),
    ("demotion", do_demote),
]


async def main():
    # The control: an account nothing happens to.
    ctl_name, ctl_id = new_account("engineer")
    ctl = login(BASE_A, ctl_name, PASSWORD)
    ctl_ws = await ws_connect(BASE_B, ctl)

    for name, action in CASES:
        user, uid = new_account("engineer")
        cookies = login(BASE_A, user, PASSWORD)
        for base, where in ((BASE_A, "A"), (BASE_B, "B")):
            r = call(base, "GET", "/auth/me", cookies={"lantix_access": cookies["lantix_access"]})
            check(r.status == 200, "%s: the cookie works on %s before" % (name, where), r)
        r = call(BASE_B, "POST", "/srlgs", {"network_id": network, "name": "before-" + user},
                 cookies={"lantix_access": cookies["lantix_access"]})
        check(r.status == 201, "%s: the engineer creates an SRLG before" % name, r)
        ws_a = await ws_connect(BASE_A, cookies)
        ws_b = await ws_connect(BASE_B, cookies)

        r, want = action(uid, cookies)
        check(r.status == want, "%s: the change is made" % name, r)

        r = call(BASE_A, "GET", "/auth/me", cookies={"lantix_access": cookies["lantix_access"]})
        check(r.status == 401, "%s: the old cookie is refused at once on A" % name, r)
        r = refused_within(BASE_B, cookies, 5)
        check(r.status == 401, "%s: the old cookie is refused on B once the change is announced" % name, r)
        for base, where in ((BASE_A, "A"), (BASE_B, "B")):
            r = call(base, "POST", "/srlgs", {"network_id": network, "name": "after-" + user + where},
                     cookies={"lantix_access": cookies["lantix_access"]})
            check(r.status == 401, "%s: the old cookie creates no SRLG on %s" % (name, where), r)
        check(await closed_with(ws_a, 1008), "%s: the websocket on A is closed (1008)" % name)
        check(await closed_with(ws_b, 1008), "%s: the websocket on B is closed (1008)" % name)

    r = call(BASE_A, "GET", "/srlgs?network_id=" + network, cookies=admin)
    check(r.status == 200, "the SRLGs are listed", r)
    text = r.raw.decode()
    check(text.count('"before-') == len(CASES) and '"after-' not in text,
          "the SRLGs made before the changes are there, none with an old cookie", r)

    # The control kept everything, and cookie requests cost no store read while
    # nothing changed.
    check(await still_open(ctl_ws), "the untouched account's websocket on B stays open")
    r = call(BASE_A, "GET", "/auth/me", cookies={"lantix_access": ctl["lantix_access"]})
    check(r.status == 200, "the untouched account's cookie still works", r)
    before = auth_state_reads()
    for _ in range(50):
        r = call(BASE_A, "GET", "/auth/me", cookies={"lantix_access": ctl["lantix_access"]})
        if r.status != 200:
            check(False, "a read with an unchanged account", r)
    after = auth_state_reads()
    check(after == before, "50 cookie reads with nothing changed: %d store reads of the account" % (after - before))
    await ctl_ws.close()


asyncio.run(main())
hardening()
print("auth scenario passed")
