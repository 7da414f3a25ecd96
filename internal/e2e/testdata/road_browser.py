#!/usr/bin/python3
"""A browser on the whole road: reads the live graph of one area from `lantix api`
into a file, then follows the area on the topology websocket and prints the first
topology difference that mentions the expected cost.

Arguments: API base URL, token signing key, area ID, graph output file, ready file,
expected cost text, the ID of the (existing, active) account the browser signs in as.
"""
import asyncio, http.client, json, sys, time, urllib.parse, uuid

import jwt
import websockets

BASE, SECRET, AREA, GRAPH_FILE, READY_FILE, COST, USER_ID = sys.argv[1:8]
API = urllib.parse.urlparse(BASE)
now = int(time.time())
TOKEN = jwt.encode({"iss": "lantix", "sub": "road-viewer", "jti": str(uuid.uuid4()), "iat": now, "nbf": now,
                    "exp": now + 900, "typ": "access", "uid": USER_ID, "usr": "road", "rol": "viewer"},
                   SECRET, algorithm="HS256")

c = http.client.HTTPConnection(API.hostname, API.port, timeout=10)
c.request("GET", "/api/v1/topology/graph?area_id=" + AREA, headers={"Cookie": "lantix_access=" + TOKEN})
r = c.getresponse()
body = r.read()
with open(GRAPH_FILE, "wb") as f:
    f.write(body)
print("GRAPH", r.status, r.getheader("ETag"), flush=True)


async def follow():
    ws = await websockets.connect("ws://%s:%d/api/v1/ws/topology" % (API.hostname, API.port),
                                  extra_headers={"Cookie": "lantix_access=" + TOKEN})
    await ws.send(json.dumps({"type": "subscribe", "area_ids": [AREA]}))
    open(READY_FILE, "w").close()
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        raw = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
        m = json.loads(raw)
        if m.get("type") == "topology.diff" and m.get("area_id") == AREA and COST in json.dumps(m.get("changes")):
            print("DIFF", raw, flush=True)
            return
        print("OTHER", raw[:300], flush=True)
    print("NO DIFF", flush=True)


asyncio.run(follow())
