#!/usr/bin/python3
"""Open terminal sessions per user seen from outside: a running `lantix api` and an
independent websocket client (python3-websockets). One engineer opens 10 idle
terminal websockets (no authentication message, so no device is dialled); the 11th
upgrade is refused with 429 and a JSON error naming the bound; another engineer is
not affected; once one of the 10 closes, the first engineer may open one again.

Arguments: API base URL (http://127.0.0.1:PORT), the token signing key, the host
(router ID of a device in the topology), two engineer account IDs. Exits non-zero at
the first failed check, naming it.
"""
import asyncio, http.client, json, sys, time, urllib.parse, uuid

import jwt
import websockets

BASE, SECRET, HOST, ENG_A, ENG_B = sys.argv[1:6]
API = urllib.parse.urlparse(BASE)
PATH = "/api/v1/ws/ssh?host=" + urllib.parse.quote(HOST)
WS = "ws://%s:%d%s" % (API.hostname, API.port, PATH)
LIMIT = 10
MESSAGE = "too many open terminal sessions: at most 10 per user"


def check(cond, what, extra=""):
    if not cond:
        print("FAILED:", what, extra)
        sys.exit(1)
    print("ok:", what)


def token(uid, role="engineer"):
    now = int(time.time())
    return jwt.encode({"iss": "lantix", "sub": uid, "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                       "exp": now + 900, "typ": "access", "uid": uid, "usr": "u-" + uid[:8], "rol": role},
                      SECRET, algorithm="HS256")


def cookie(uid):
    return {"Cookie": "lantix_access=" + token(uid)}


async def connect(uid):
    return await websockets.connect(WS, extra_headers=cookie(uid), compression=None, open_timeout=10)


async def refused_status(uid):
    """The status of a refused upgrade through the websocket client, or None when it opened."""
    try:
        ws = await connect(uid)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return None


def raw_upgrade(uid):
    """The same upgrade by hand, to read the refusal's body."""
    c = http.client.HTTPConnection(API.hostname, API.port, timeout=10)
    headers = dict(cookie(uid))
    headers.update({"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    c.request("GET", PATH, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.getheader("Content-Type", ""), body


async def main():
    open_a = []
    for i in range(LIMIT):
        try:
            open_a.append(await connect(ENG_A))
        except Exception as e:  # noqa: BLE001 - any failure of the first ten is the finding
            check(False, "terminal %d of %d opens" % (i + 1, LIMIT), repr(e))
    check(len(open_a) == LIMIT, "one engineer holds %d idle terminals" % LIMIT)
    check(await refused_status(ENG_A) == 429, "the next upgrade is refused with 429")
    status, ctype, body = raw_upgrade(ENG_A)
    check(status == 429, "the refusal over plain HTTP is 429", str(status))
    check(ctype.startswith("application/json"), "the refusal is JSON", ctype)
    err = json.loads(body)["error"]
    check(err["code"] == "RATE_LIMITED" and err["message"] == MESSAGE, "the refusal names the bound", body)
    for ws in open_a:
        check(ws.open, "the ten already open stay open")
    other = await connect(ENG_B)
    check(other.open, "another engineer still opens a terminal")
    await other.close()
    # One closes: the engineer may open one again once the server has let it go.
    await open_a.pop().close()
    deadline = time.time() + 20
    again = None
    while again is None and time.time() < deadline:
        try:
            again = await connect(ENG_A)
        except websockets.exceptions.InvalidStatusCode as e:
            check(e.status_code == 429, "only the bound refuses meanwhile", str(e.status_code))
            await asyncio.sleep(0.1)
    check(again is not None and again.open, "a closed terminal frees its slot")
    open_a.append(again)
    check(await refused_status(ENG_A) == 429, "and the bound holds again")
    for ws in open_a:
        await ws.close()
    print("terminal limit scenario passed")


asyncio.run(main())
