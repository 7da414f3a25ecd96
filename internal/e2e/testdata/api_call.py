#!/usr/bin/python3
"""One request to `lantix api` as a signed-in account: prints the status line and the
body. Arguments: API base URL, token signing key, account ID, account role, method,
path, and optionally a JSON body."""
import http.client, sys, time, urllib.parse, uuid

import jwt

BASE, SECRET, USER_ID, ROLE, METHOD, PATH = sys.argv[1:7]
BODY = sys.argv[7] if len(sys.argv) > 7 else None
API = urllib.parse.urlparse(BASE)
now = int(time.time())
TOKEN = jwt.encode({"iss": "lantix", "sub": "e2e", "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                    "exp": now + 900, "typ": "access", "uid": USER_ID, "usr": "e2e", "rol": ROLE},
                   SECRET, algorithm="HS256")
c = http.client.HTTPConnection(API.hostname, API.port, timeout=20)
headers = {"Cookie": "lantix_access=" + TOKEN}
if BODY is not None:
    headers["Content-Type"] = "application/json"
c.request(METHOD, "/api/v1" + PATH, body=BODY, headers=headers)
r = c.getresponse()
print(r.status)
sys.stdout.write(r.read().decode())
