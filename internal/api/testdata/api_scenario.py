#!/usr/bin/python3
"""The API seen from outside: a running `lantix api` over HTTP on loopback.

Arguments: base URL (http://127.0.0.1:PORT), the initial administrator password,
the token signing key. Exits non-zero at the first failed check, naming it.
"""
import base64, gzip, http.client, json, os, subprocess, sys, tempfile, time, urllib.parse

import jwt

BASE, ADMIN_PW, SECRET = sys.argv[1], sys.argv[2], sys.argv[3]
HOST = urllib.parse.urlparse(BASE)
_ip = [0]


def fresh_ip():
    """A new client address, reported through the trusted loopback proxy header,
    so that every phase starts with full rate-limit buckets."""
    _ip[0] += 1
    return "198.51.100.%d" % _ip[0]


class Resp:
    def __init__(self, r, body):
        self.status = r.status
        self.headers = r.getheaders()
        self.raw = body
        self.cookies = {}
        self.cookie_lines = {}
        for k, v in self.headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                self.cookies[name] = rest.split(";", 1)[0]
                self.cookie_lines[name] = v

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def headers_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        data = self.raw
        if self.header("Content-Encoding") == "gzip":
            data = gzip.decompress(data)
        return json.loads(data)


def call(method, path, body=None, cookies=None, headers=None, ip=None):
    conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=30)
    h = {"X-Real-IP": ip or CLIENT}
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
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


def error_of(resp):
    return resp.json()["error"]


def login(user, password, ip=None):
    return call("POST", "/auth/login", {"username": user, "password": password}, ip=ip)


def auth_cookies(resp):
    return {k: v for k, v in resp.cookies.items() if v}


def totp(secret, offset=0):
    return subprocess.check_output(
        ["oathtool", "--totp", "-b", secret, "-N", "@%d" % (int(time.time()) + offset)]).decode().strip()


CLIENT = fresh_ip()

# --- public documents, cross-origin handling, compression
r = call("GET", "/version")
check(r.status == 200 and "version" in r.json(), "GET /version answers the version", r)
r = call("GET", "/version", headers={"Accept-Encoding": "gzip"})
check(r.header("Content-Encoding") == "gzip" and "version" in r.json(), "a JSON answer is gzip-compressed", r)
r = call("OPTIONS", "/users", headers={"Origin": "https://ui.example.test"})
check(r.status == 204 and r.header("Access-Control-Allow-Origin") == "https://ui.example.test"
      and r.header("Access-Control-Allow-Credentials") == "true", "OPTIONS from a listed origin: 204 with CORS", r)
r = call("OPTIONS", "/nowhere", headers={"Origin": "https://UI.example.test"})
check(r.status == 204 and r.header("Access-Control-Allow-Origin") is None and r.header("Vary") == "Origin",
      "OPTIONS from an origin differing in case: 204 without CORS", r)
check(r.header("X-Frame-Options") == "DENY" and r.header("X-Content-Type-Options") == "nosniff",
      "security headers on every answer", r)
r = call("GET", "/auth/login")
check(r.status == 405 and r.headers_all("Allow") == ["POST"], "GET on the login path: 405 Allow POST", r)
r = call("GET", "/no/such/path")
check(r.status == 404 and error_of(r)["code"] == "NOT_FOUND", "unknown path: 404 NOT_FOUND", r)
r = call("GET", "/capabilities")
check(r.status == 401 and error_of(r)["message"] == "authentication required", "no credentials: 401", r)

# --- the seeded administrator must change its password first
r = login("admin", ADMIN_PW)
check(r.status == 200, "admin logs in with the initial password", r)
body = r.json()
check(body["force_password_change"] is True and body["default_password_warning"] is True,
      "the login reports the forced change and the default-password warning", r)
check(set(r.cookies) == {"lantix_access", "lantix_refresh", "lantix_session"}, "three cookies are set", r)
line = r.cookie_lines["lantix_access"]
check("Path=/api/" in line and "HttpOnly" in line and "SameSite=Strict" in line and "Max-Age=900" in line
      and "Secure" not in line, "access cookie attributes", r)
check("Path=/api/v1/auth/" in r.cookie_lines["lantix_refresh"], "refresh cookie is limited to /api/v1/auth/", r)
claims = jwt.decode(r.cookies["lantix_access"], SECRET, algorithms=["HS256"], issuer="lantix")
check(claims["typ"] == "access" and claims["rol"] == "admin" and claims["fpc"] is True
      and claims["exp"] - claims["iat"] == 900 and claims["sub"] == claims["uid"],
      "python3-jwt verifies the access token and reads its claims")
admin = auth_cookies(r)
r = call("GET", "/capabilities", cookies=admin)
check(r.status == 403 and error_of(r)["message"] == "password change required before accessing this resource: change it with PUT /api/v1/auth/password",
      "data routes are held until the password is changed", r)
r = call("GET", "/auth/me", cookies=admin)
check(r.status == 200 and r.json()["default_password_warning"] is True, "the account is readable meanwhile", r)
r = call("PUT", "/auth/password", {"current_password": "wrong", "new_password": "weak"}, cookies=admin)
check(r.status == 400 and error_of(r)["message"] == "password must be at least 8 characters; "
      "password must contain at least one uppercase letter; password must contain at least one number; "
      "password must contain at least one special character",
      "a weak new password is refused by the policy first, every rule it breaks in one answer", r)
NEW_ADMIN_PW = "Adm1n-changed!"
r = call("PUT", "/auth/password", {"current_password": ADMIN_PW, "new_password": NEW_ADMIN_PW}, cookies=admin)
check(r.status == 200 and r.json()["message"] == "password updated successfully", "admin changes the password", r)
admin = auth_cookies(r)
claims = jwt.decode(admin["lantix_access"], SECRET, algorithms=["HS256"], issuer="lantix")
check("fpc" not in claims, "the new access token carries no forced change")
r = call("GET", "/capabilities", cookies=admin)
check(r.status == 200 and r.header("Cache-Control") == "private, no-store"
      and r.json()["features"][0] == "api_keys.read_only", "capabilities after the change", r)
r = call("GET", "/auth/me", cookies=admin)
check(r.json()["default_password_warning"] is False and r.json()["force_password_change"] is False,
      "the warning and the flag are gone", r)

# --- refresh rotation, replay revokes the family, logout
CLIENT = fresh_ip()
r = login("admin", NEW_ADMIN_PW)
check(r.status == 200, "admin logs in with the new password", r)
s1 = auth_cookies(r)
r = call("POST", "/auth/refresh", cookies={"lantix_refresh": s1["lantix_refresh"], "lantix_session": s1["lantix_session"]})
check(r.status == 200 and r.cookies.get("lantix_refresh") not in (None, "", s1["lantix_refresh"])
      and r.cookies.get("lantix_access"), "refresh rotates the refresh token and issues an access token", r)
r2 = r.cookies["lantix_refresh"]
r = call("POST", "/auth/refresh", cookies={"lantix_refresh": s1["lantix_refresh"]})
check(r.status == 401 and error_of(r)["message"] == "refresh token reuse detected",
      "a replayed refresh token is detected", r)
check(all(r.cookie_lines[c].find("Max-Age=0") > 0 for c in ("lantix_access", "lantix_refresh", "lantix_session")),
      "the replay answer clears the three cookies", r)
r = call("POST", "/auth/refresh", cookies={"lantix_refresh": r2})
check(r.status == 401 and error_of(r)["message"] == "invalid refresh token",
      "the replay revoked the whole family, the newest token too", r)
r = login("admin", NEW_ADMIN_PW)
s2 = auth_cookies(r)
r = call("POST", "/auth/logout", cookies=s2)
check(r.status == 200 and "Max-Age=0" in r.cookie_lines["lantix_refresh"], "logout clears the cookies", r)
r = call("POST", "/auth/refresh", cookies={"lantix_refresh": s2["lantix_refresh"]})
check(r.status == 401 and error_of(r)["message"] == "invalid refresh token", "logout ended the refresh family", r)
r = login("admin", NEW_ADMIN_PW)
admin = auth_cookies(r)

# --- users, validation, path identifiers
r = call("POST", "/users", {"username": "u" * 101, "password": "Aa1!aaaaaa"}, cookies=admin)
check(r.status == 400 and error_of(r) == {"code": "VALIDATION_ERROR", "message": "username exceeds maximum length",
                                          "field": "username"}, "a 101-character user name is refused with 400", r)
r = call("POST", "/users", {"username": "eve", "password": "Passw0rd!", "role": "Admin"}, cookies=admin)
check(r.status == 400 and error_of(r)["field"] == "role", "a role is case-sensitive", r)
r = call("POST", "/users", {"username": "eve", "password": "Passw0rd!"}, cookies=admin)
check(r.status == 201 and r.json()["role"] == "operator" and "password_hash" not in r.json(),
      "a user without a role is an operator", r)
eve_id = r.json()["id"]
r = call("POST", "/users", {"username": "eve", "password": "Passw0rd!"}, cookies=admin)
check(r.status == 409 and error_of(r)["message"] == "already exists (duplicate name or key)", "a taken name: 409", r)
r = call("GET", "/users/not-a-uuid", cookies=admin)
check(r.status == 400 and error_of(r)["message"] == "invalid userID: must be a valid UUID", "UUID check: 400", r)
r = call("GET", "/users/00000000-0000-4000-8000-000000000000", cookies=admin)
check(r.status == 404 and error_of(r)["message"] == "user not found", "an unknown user: 404", r)
r = call("GET", "/users", cookies=admin)
check(r.status == 200 and r.json()["total"] == 2 and r.json()["limit"] == 100, "the user list envelope", r)

# --- lockout after the configured failures (5, 15 minutes), per client address
stranger = fresh_ip()
for i in range(5):
    r = login("eve", "Wrong-pass1!", ip=stranger)
    check(r.status == 401 and error_of(r)["message"] == "invalid credentials", "wrong password %d" % (i + 1), r)
r = login("eve", "Passw0rd!", ip=fresh_ip())
check(r.status == 200, "a stranger's five failures do not lock the owner out from another address", r)

# --- the login rate limit
CLIENT = fresh_ip()
for i in range(5):
    login("nobody", "x")
r = login("nobody", "x")
check(r.status == 429 and r.header("Retry-After") == "60" and error_of(r)["code"] == "RATE_LIMITED",
      "the sixth login within a minute: 429 with Retry-After 60", r)

# --- second factor: enrolment, QR image, codes accepted once, recovery codes
CLIENT = fresh_ip()
r = call("POST", "/users", {"username": "mia", "password": "Mia-pass1!", "role": "engineer"}, cookies=admin)
mia_id = r.json()["id"]
r = login("mia", "Mia-pass1!")
mia = auth_cookies(r)
r = call("POST", "/auth/mfa/totp", cookies=mia)
check(r.status == 200 and len(r.json()["secret"]) == 32, "enrolment starts with a 32-character secret", r)
enr = r.json()
check(enr["otpauth_uri"] == "otpauth://totp/Lantix:mia?algorithm=SHA1&digits=6&issuer=Lantix&period=30&secret="
      + enr["secret"], "the key URI", r)
png = base64.b64decode(enr["qr_png"].split(",", 1)[1])
with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
    f.write(png)
decoded = subprocess.check_output(["zbarimg", "--quiet", "--raw", f.name], stderr=subprocess.DEVNULL).decode().strip()
os.unlink(f.name)
check(decoded == enr["otpauth_uri"], "zbarimg decodes the QR image back to the key URI")
secret = enr["secret"]
r = call("POST", "/auth/mfa/totp/confirm", {"code": "000000" if totp(secret) != "000000" else "111111"}, cookies=mia)
check(r.status == 400 and error_of(r)["message"] == "incorrect code", "a wrong code does not confirm", r)
r = call("POST", "/auth/mfa/totp/confirm", {"code": totp(secret)}, cookies=mia)
check(r.status == 200 and len(r.json()["recovery_codes"]) == 10, "confirmation returns ten recovery codes", r)
recovery = r.json()["recovery_codes"]
r = call("GET", "/auth/me", cookies=mia)
check(r.json()["user"]["mfa_enabled"] is True, "the account shows the factor", r)

CLIENT = fresh_ip()
r = login("mia", "Mia-pass1!")
check(r.status == 200 and r.json()["mfa_required"] is True and r.json()["user"] is None and not r.cookies,
      "the password step asks for the second factor and sets no cookie", r)
mfa_token = r.json()["mfa_token"]
mclaims = jwt.decode(mfa_token, SECRET, algorithms=["HS256"], issuer="lantix", audience="mfa")
check(mclaims["typ"] == "mfa" and mclaims["exp"] - mclaims["iat"] == 120, "python3-jwt reads the MFA token")
code = totp(secret, 30)  # the next step: the confirmation used the current one
r = call("POST", "/auth/login/mfa", {"mfa_token": mfa_token, "code": code})
check(r.status == 200 and r.json()["user"]["username"] == "mia" and r.cookies.get("lantix_access"),
      "the oathtool code completes the login", r)
r = login("mia", "Mia-pass1!")
r = call("POST", "/auth/login/mfa", {"mfa_token": r.json()["mfa_token"], "code": code})
check(r.status == 401 and error_of(r)["message"] == "incorrect verification code", "the same code is accepted once", r)
CLIENT = fresh_ip()
r = login("mia", "Mia-pass1!")
tok = r.json()["mfa_token"]
rc = recovery[0].replace("-", "").lower()
r = call("POST", "/auth/login/mfa", {"mfa_token": tok, "recovery_code": "  " + rc + " "})
check(r.status == 200, "a recovery code in lower case without its dash is accepted", r)
CLIENT = fresh_ip()
r = login("mia", "Mia-pass1!")
r = call("POST", "/auth/login/mfa", {"mfa_token": r.json()["mfa_token"], "recovery_code": recovery[0]})
check(r.status == 401, "the same recovery code is refused the second time", r)

# A rename does not redirect the password change: it finds the account by ID.
r = call("PUT", "/users/" + mia_id, {"username": "mia2"}, cookies=admin)
check(r.status == 200 and r.json()["username"] == "mia2", "admin renames mia", r)
r = call("PUT", "/auth/password", {"current_password": "Mia-pass1!", "new_password": "Mia-pass2!"}, cookies=mia,
         ip=fresh_ip())
check(r.status == 200, "the old token (old name) still changes its own account's password", r)
CLIENT = fresh_ip()
r = login("mia2", "Mia-pass2!")
check(r.status == 200 and r.json()["mfa_required"] is True, "the renamed account has the new password", r)

# --- API keys
CLIENT = fresh_ip()
r = call("POST", "/api-keys", {"name": "script", "role": "engineer"}, cookies=admin)
check(r.status == 201 and len(r.json()["key"]) == 71 and r.json()["key"].startswith(r.json()["api_key"]["key_prefix"]),
      "an API key is created and shown once", r)
key, key_id = r.json()["key"], r.json()["api_key"]["id"]
r = call("POST", "/api-keys", {"name": "reader", "role": "admin", "read_only": True}, cookies=admin)
ro_key = r.json()["key"]
r = call("GET", "/auth/me", headers={"X-API-Key": key})
check(r.status == 200 and r.json()["user"]["username"] == "admin", "the key authenticates as its owner", r)
r = call("GET", "/users", headers={"X-API-Key": key})
check(r.status == 403 and error_of(r)["message"] == "insufficient permissions", "an engineer key is no admin", r)
r = call("GET", "/capabilities", headers={"X-API-Key": ro_key})
check(r.status == 200, "a read-only key may read the capabilities", r)
r = call("POST", "/api-keys", {"name": "x", "role": "operator"}, headers={"X-API-Key": ro_key})
check(r.status == 403 and error_of(r)["message"] == "this read-only API key does not allow this operation",
      "a read-only key is refused a write", r)
r = call("GET", "/api-keys", cookies=admin)
check(r.status == 200 and len(r.json()) == 2 and all("key" not in k for k in r.json()), "the key list hides keys", r)
r = call("GET", "/capabilities", cookies=admin, headers={"X-API-Key": "lantix_" + "0" * 64})
check(r.status == 401 and error_of(r)["message"] == "invalid API key", "an unknown key wins over a valid cookie", r)
r = call("DELETE", "/api-keys/" + key_id, cookies=admin)
check(r.status == 200 and r.json() == {"status": "deleted"}, "the key is deleted", r)
r = call("DELETE", "/api-keys/" + key_id, cookies=admin)
check(r.status == 404 and error_of(r)["message"] == "API key not found", "deleting twice: 404", r)
r = call("GET", "/auth/me", headers={"X-API-Key": key})
check(r.status == 401 and error_of(r)["message"] == "invalid API key", "a deleted key stops working", r)

# --- sessions
r = call("GET", "/sessions?user_id=" + mia_id, cookies=admin)
check(r.status == 200 and len(r.json()["sessions"]) >= 1 and r.json()["sessions"][0]["username"] == "mia2",
      "the session list names the owner", r)

# --- body limit: 21 MiB announced to an ordinary route
conn = http.client.HTTPConnection(HOST.hostname, HOST.port, timeout=30)
conn.putrequest("POST", "/api/v1/auth/login")
conn.putheader("Content-Type", "application/json")
conn.putheader("Content-Length", str(21 * 1024 * 1024))
conn.putheader("X-Real-IP", fresh_ip())
conn.endheaders()
conn.send(b"{" + b" " * 1024)
resp = conn.getresponse()
check(resp.status == 413, "a body over 20 MiB is refused with 413")
conn.close()

print("scenario passed")
