#!/usr/bin/python3
"""Every route of the route table against a running `lantix api`, as every role.

Modes:
  sweep    signs in as each role ("admin", "engineer", "operator"; the SCIM routes
           with a SCIM token, the public ones also without credentials) and sends
           each route of internal/api/testdata/routes.tsv a valid request built from
           the table REQUESTS below, with the IDs of rows it made first.
  crashes  the rows of crash_rows(): requests that once ended the process, each with the
           answer its endpoint gives.
  bounds   what-if evaluations on grids seeded in the store: one whose changed pairs
           pass the answer's bound (the first pairs in order, the true total, the list
           said to be cut, the links of every changed pair) and one under it (every
           pair), each against shortest paths computed here.
  malformed  each route's valid request with one path or query parameter, or one member
           of its JSON body, of the wrong form (and each optional query parameter left
           out): a 4xx in the error shape where the document refuses the value (a 2xx
           where it marks the value as read leniently), never a 5xx, and never a
           status the document does not list for the operation. A member with valid
           values or a typed list counts as checked unless the document marks it
           as read leniently. Every path and query parameter, read from the
           document, is also sent one value of the wrong type, one outside its valid
           values or bounds and, for a list, one with an empty item: each must answer
           400 naming it unless the document marks it lenient (x-lantix-lenient says
           what it reads such a value as, and then it is no 400); an optional query
           parameter sent empty answers as without it where the document sets
           allowEmptyValue, and 400 elsewhere.
  prefixes every prefix parameter the document declares (x-lantix-host-bits) sent
           prefixes of both families with and without bits past their length, at the
           edges of the lengths: refused naming it, or read as its network, as declared.
  read_only_key  every operation that takes an API key, through a read-only one: the
           read-only refusal exactly where the document's x-lantix-read-only-key says.

Checks, after every request: the process is still running (its /proc entry is there
and not a zombie); the answer is not a 5xx (a 502 only from a route that tests an
upstream, listed in UPSTREAM with the peer the sweep gives it) and no 429; a role the
route does not admit gets 403, no credentials get 401 (public routes aside); an
admitted role gets 2xx unless the row names the answer instead (an ID no row has, a
refusal that is the endpoint's valid answer); and where the API document the binary
serves (GET /api-reference/openapi.json) describes the operation, the query and body
sent and the answer's body are validated against it (python3-jsonschema), so the
checks grow with the document; a status the document does not list for the operation
fails the run. A route of the table, or an operation of the document, that has no row
in REQUESTS fails the run, and so does a row for a route the table no longer has.

Security: each operation is also sent through every scheme its `security` lists that
the role rows did not use (the session cookie login sets; an API key of the lowest
role the route admits, in the header the scheme names; the SCIM token as bearer), and
must be honoured: a 401 through a declared scheme fails, and so does a scheme this
client does not know how to use. The same checks are shown to catch a document whose
scheme the server ignores. Examples: every operation, read or write, that the
document gives examples for (of its parameters or its body) is sent those examples
(the IDs in them those of rows made here) and fails on a 4xx its own row does not get.

What each route may hold: every operation declares it (x-lantix-work: its kind of
workers, its deadline, whether it only reads); a streamed (chunked) answer from a
route declared neither a stream nor heavy fails, and so does a write of a route
declared as only reading (its statements run in read-only transactions, so the write
fails there and the server logs it; SWEEP_LOG names the log).

The request table is data: per "METHOD pattern", the path parameters (names of IDs
made earlier, by default the parameter's own name), the query, the body and what the
answer gives to later rows. It is meant to be replaceable by the endpoints' own
declarations of their parameters and bodies.

Rate limits: every request is paced by a model of the server's per-address limiters
(the group limiter 50/s with a burst of 200, the login limiter 5 then one per 12 s,
...) at a fraction of their rate, and a request whose limiter has no token left at
the current address moves to another loopback source address (127.77.x.y) that has
one. No burst ever reaches a limiter.

Environment: SWEEP_BASE (http://127.0.0.1:PORT), SWEEP_PID, SWEEP_ADMIN_PASSWORD,
SWEEP_ROUTES, SWEEP_DB_URL, SWEEP_NATS_URL, SWEEP_SOURCE_DIR, SWEEP_WORK.
"""
import atexit
import base64
import re
import hashlib
import hmac
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
import zipfile
import io

import aiosmtpd.controller
import jsonschema

BASE = urllib.parse.urlparse(os.environ["SWEEP_BASE"])
PID = int(os.environ["SWEEP_PID"])
ADMIN_PW = os.environ["SWEEP_ADMIN_PASSWORD"]
DB_URL = os.environ["SWEEP_DB_URL"]
SOURCE = os.environ["SWEEP_SOURCE_DIR"]
WORK = os.environ["SWEEP_WORK"]
ROLES = ["operator", "engineer", "admin"]
FAILURES = []


def fail(what):
    FAILURES.append(what)
    print("FAILED: " + what, flush=True)


# ---------------------------------------------------------------------------------
# The process and the limiters


def alive():
    try:
        with open("/proc/%d/stat" % PID) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except OSError:
        return False


def routing_domain_path(name, asn):
    """A network, an autonomous system and a routing domain named after `name`: the
    routing domain's path."""
    net = must("POST", "/networks", "/networks", {"name": name + "-net"}).json()["id"]
    base = "/networks/" + net
    as_id = must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                 {"asn": asn, "name": name + "-as"}).json()["id"]
    base += "/autonomous-systems/" + as_id
    rd = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains", base + "/routing-domains",
              {"name": name + "-rd"}).json()["id"]
    return base + "/routing-domains/" + rd


def run_modes(modes, runners, started, *args):
    """Runs each named mode (runners: name -> function of args) while the api lives,
    timing each; ends with "<modes> passed" when nothing failed."""
    for mode in modes:
        t = time.monotonic()
        print("%s:" % mode, flush=True)
        runners[mode](*args)
        print("%s: %.1f s" % (mode, time.monotonic() - t), flush=True)
        if not alive():
            fail("the api ended during %s" % mode)
            break
    print("wall time %.1f s" % (time.monotonic() - started))
    if not FAILURES:
        print("%s passed" % ",".join(modes))


class Bucket:
    def __init__(self, rate, burst):
        self.rate, self.burst = rate, burst
        self.tokens, self.last = burst, time.monotonic()

    def refill(self):
        now = time.monotonic()
        self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        self.last = now
        return self.tokens


# The server's limiters (internal/api/router.h), modelled at 40% of their rate and
# one token short of their burst, so that the model runs dry before the server does.
LIMITS = {
    "group": (50, 200), "second_group": (50, 200), "login": (1 / 12, 5), "refresh": (0.5, 15),
    "sign_on": (0.5, 10), "self_service": (1 / 20, 3), "scim": (1, 30), "area_cloud": (0.5, 5),
}
BUCKETS = {}


def limiters_of(route):
    group, guard = route["group"], route["guard"]
    out = []
    if group in ("Self-service", "Authenticated", "Writers", "Administrators"):
        out.append("group")
    if group in ("Authenticated", "Writers", "Administrators"):
        out.append("second_group")
    if group == "SCIM":
        out.append("scim")
    out += {"login limiter": ["login"], "refresh limiter": ["refresh"], "sign-on limiter": ["sign_on"],
            "self-service limiter": ["self_service"], "area-cloud limiter": ["area_cloud"]}.get(guard, [])
    return out


ADDRESSES = ["127.77.%d.%d" % (i // 250, 1 + i % 250) for i in range(2000)]


def bucket(limiter, addr):
    key = (limiter, addr)
    if key not in BUCKETS:
        rate, burst = LIMITS[limiter]
        BUCKETS[key] = Bucket(rate * 0.4, max(1, burst - 1))
    return BUCKETS[key]


def pick_address(limiters, preferred):
    """An address whose modelled buckets all have a token, the preferred one first;
    the tokens are taken. Waits (for the buckets to refill) when none has one."""
    while True:
        for addr in [preferred] + ADDRESSES:
            buckets = [bucket(l, addr) for l in limiters]
            if all(b.refill() >= 1 for b in buckets):
                for b in buckets:
                    b.tokens -= 1
                return addr
        time.sleep(0.2)


# ---------------------------------------------------------------------------------
# HTTP


class Resp:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.raw = status, headers, body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def cookies(self):
        out = {}
        for k, v in self.headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                out[name] = rest.split(";", 1)[0]
        return out

    def json(self):
        try:
            return json.loads(self.raw)
        except ValueError:
            return None

    def message(self):
        j = self.json()
        if isinstance(j, dict) and isinstance(j.get("error"), dict):
            return j["error"].get("message", "")
        return ""


def send(method, path, addr, body=None, raw=None, content_type=None, headers=None, cookies=None, timeout=120,
         prefix="/api/v1"):
    h = dict(headers or {})
    data = None
    if raw is not None:
        data = raw if isinstance(raw, bytes) else raw.encode()
    elif body is not None:
        data = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    if content_type is not None:
        h["Content-Type"] = content_type
    if cookies:
        h["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items() if kv[1])
    conn = http.client.HTTPConnection(BASE.hostname, BASE.port, timeout=timeout, source_address=(addr, 0))
    try:
        conn.request(method, prefix + path, body=data, headers=h)
        r = conn.getresponse()
        return Resp(r.status, r.getheaders(), r.read())
    except (OSError, http.client.HTTPException) as e:
        return Resp(0, [], str(e).encode())
    finally:
        conn.close()


def websocket_upgrade(path, addr, cookies, headers=None):
    """A real websocket opening handshake; the status line's code (101 when accepted)."""
    key = base64.b64encode(os.urandom(16)).decode()
    credentials = dict(headers or {})
    if cookies:
        credentials["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
    s = socket.create_connection((BASE.hostname, BASE.port), timeout=30, source_address=(addr, 0))
    try:
        req = ("GET /api/v1%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: https://localhost:3443\r\n"
               "%s\r\n") % (path, BASE.hostname, BASE.port, key,
                            "".join("%s: %s\r\n" % kv for kv in credentials.items()))
        s.sendall(req.encode())
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        parts = lines[0].split()
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
        if status == 101:
            # A close frame (masked, as a client's must be), then the connection goes.
            s.sendall(bytes([0x88, 0x82]) + os.urandom(4) + b"\x00\x00")
            return Resp(status, headers, b"")
        # A refusal: its body, as long as it says.
        length = next((int(v) for k, v in headers if k.lower() == "content-length" and v.isdigit()), None)
        while length is not None and len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        return Resp(status, headers, body)
    except OSError as e:
        return Resp(0, [], str(e).encode())
    finally:
        s.close()


def totp(secret_b32, at=None):
    key = base64.b32decode(secret_b32.upper() + "=" * (-len(secret_b32) % 8))
    counter = int((at or time.time()) // 30)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    code = (struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000
    return "%06d" % code


def psql(sql):
    out = subprocess.run(["psql", DB_URL, "-v", "ON_ERROR_STOP=1", "-Atqc", sql], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("psql: %s: %s" % (sql[:80], out.stderr))
    return out.stdout.strip()


# ---------------------------------------------------------------------------------
# The principals


class Principal:
    def __init__(self, name, role, password):
        self.name, self.role, self.password = name, role, password
        self.kind = "session"
        self.cookies = {}
        self.addr = ADDRESSES[len(PRINCIPALS) * 50]
        self.mfa_secret = None
        self.recovery_codes = []
        self.headers = {}

    def login(self):
        addr = pick_address(["login"], self.addr)
        r = send("POST", "/auth/login", addr, {"username": self.name, "password": self.password})
        if r.status != 200:
            raise RuntimeError("login of %s: %d %r" % (self.name, r.status, r.raw[:300]))
        j = r.json() or {}
        if j.get("mfa_required") or j.get("mfa_token"):
            addr = pick_address(["login"], self.addr)
            r = send("POST", "/auth/login/mfa", addr, {"mfa_token": j.get("mfa_token"), "code": totp(self.mfa_secret)})
            if r.status != 200:
                raise RuntimeError("MFA login of %s: %d %r" % (self.name, r.status, r.raw[:300]))
            j = r.json() or {}
        self.cookies.update(r.cookies())
        return j


PRINCIPALS = {}
IDS = {}
COUNTER = [0]


def uniq(prefix):
    COUNTER[0] += 1
    return "%s-%d" % (prefix, COUNTER[0])


def call_as(who, route, method, path, **kw):
    """One paced request as `who` (a Principal, or None for no credentials)."""
    limiters = limiters_of(route) if route else ["group"]
    preferred = who.addr if who else ADDRESSES[1999]
    addr = pick_address(limiters, preferred)
    cookies = dict(who.cookies) if who else None
    if who is not None and who.headers:
        kw["headers"] = dict(who.headers, **(kw.get("headers") or {}))
    if kw.pop("ws", False):
        return websocket_upgrade(path, addr, cookies or {}, kw.get("headers"))
    r = send(method, path, addr, cookies=cookies, **kw)
    if who is not None:
        # A refresh rotates the tokens: the client keeps what the server last set.
        who.cookies.update({k: v for k, v in r.cookies().items() if v})
    return r


def admin():
    return PRINCIPALS["admin"]


def route_of(method, pattern):
    return ROUTE_BY_KEY.get(method + " " + pattern)


class Missing(dict):
    """The answer of a set-up request that failed (the failure is recorded): its
    fields are IDs no row has, so that the rows after it still run."""

    def __getitem__(self, key):
        if key == "icons":
            return [self]
        return str(uuid.uuid4())


class Answer:
    def __init__(self, r, ok):
        self.r, self.ok = r, ok

    def json(self):
        j = self.r.json() if self.ok else None
        return Lenient(j, self.r) if isinstance(j, dict) else Missing()


class Lenient(dict):
    """A set-up answer: a field it lacks is a recorded failure and an ID no row has."""

    def __init__(self, d, r):
        super().__init__(d)
        self.r = r

    def __getitem__(self, key):
        if key not in self:
            fail("set-up: the answer %r has no field %r" % (self.r.raw[:200], key))
            return Missing()[key]
        return dict.__getitem__(self, key)


def must(method, pattern, path, body=None, who=None, want=(200, 201), **kw):
    r = call_as(who or admin(), route_of(method, pattern), method, path, body=body, **kw)
    if r.status not in want:
        fail("set-up: %s %s: %d %r" % (method, path, r.status, r.raw[:400]))
        return Answer(r, False)
    return Answer(r, True)


# ---------------------------------------------------------------------------------
# Rows the sweep refers to


def stencil_base64():
    """The stencil the test made from a drawing of testdata/vsdx (its masters without
    its pages)."""
    path = os.path.join(WORK, "stencil.vssx")
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def sign_in_admin():
    a = PRINCIPALS["admin"] = Principal("admin", "admin", ADMIN_PW)
    j = a.login()
    new_pw = "Sweep-Adm1n-changed!"
    if j.get("force_password_change"):
        r = send("PUT", "/auth/password", pick_address(["group", "self_service"], a.addr),
                 {"current_password": ADMIN_PW, "new_password": new_pw}, cookies=a.cookies)
        if r.status != 200:
            raise RuntimeError("password change: %d %r" % (r.status, r.raw[:300]))
        a.password = new_pw
        a.cookies = {}
        a.login()
    return a


def set_up():
    a = sign_in_admin()
    for role in ("engineer", "operator"):
        name = "sweep-" + role
        must("POST", "/users", "/users", {"username": name, "password": "Sweep-Passw0rd!", "role": role})
        p = PRINCIPALS[role] = Principal(name, role, "Sweep-Passw0rd!")
        j = p.login()
        if j.get("force_password_change"):
            r = send("PUT", "/auth/password", pick_address(["group", "self_service"], p.addr),
                     {"current_password": "Sweep-Passw0rd!", "new_password": "Sweep-Passw0rd-2!"}, cookies=p.cookies)
            if r.status != 200:
                raise RuntimeError("password change of %s: %d %r" % (name, r.status, r.raw[:300]))
            p.password = "Sweep-Passw0rd-2!"
            p.cookies = {}
            p.login()
    # An account whose sessions and settings the administration routes change.
    spare = must("POST", "/users", "/users", {"username": "sweep-spare", "password": "Sweep-Passw0rd!",
                                               "role": "operator"}).json()
    IDS["userID"] = spare["id"]
    sp = Principal("sweep-spare", "operator", "Sweep-Passw0rd!")
    sp.addr = ADDRESSES[900]
    sp.login()
    IDS["spare_cookies"] = sp.cookies
    me = send("GET", "/auth/me", pick_address(["group"], a.addr), cookies=a.cookies).json() or {}
    IDS["admin_user"] = me.get("id", "")

    # The hierarchy, through the API.
    net = must("POST", "/networks", "/networks", {"name": "sweep-net"}).json()
    IDS["networkID"] = net["id"]
    base = "/networks/" + net["id"]
    IDS["asID"] = must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                       {"asn": 65001, "name": "sweep-as"}).json()["id"]
    base += "/autonomous-systems/" + IDS["asID"]
    IDS["rdID"] = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains",
                       base + "/routing-domains", {"name": "sweep-rd"}).json()["id"]
    base += "/routing-domains/" + IDS["rdID"]
    IDS["piID"] = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
                       base + "/protocol-instances", {"protocol": "ospfv2", "process_id": "1"}).json()["id"]
    base += "/protocol-instances/" + IDS["piID"]
    IDS["areaID"] = must("POST",
                         "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
                         base + "/areas", {"area_id": "0.0.0.0"}).json()["id"]

    # What only collectors and pollers write: two routers, their interfaces, a link
    # and an incident, in the store.
    area = IDS["areaID"]
    d1 = psql("INSERT INTO device (router_id, hostname) VALUES ('10.77.0.1', 'sweep-r1') RETURNING id")
    d2 = psql("INSERT INTO device (router_id, hostname) VALUES ('10.77.0.2', 'sweep-r2') RETURNING id")
    for d in (d1, d2):
        psql("INSERT INTO device_area_membership (device_id, area_id) VALUES ('%s', '%s')" % (d, area))
    i1 = psql("INSERT INTO interface (device_id, name, ip_address) VALUES ('%s', 'eth0', '10.77.1.1') RETURNING id" % d1)
    i2 = psql("INSERT INTO interface (device_id, name, ip_address) VALUES ('%s', 'eth0', '10.77.1.2') RETURNING id" % d2)
    link = psql("INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
                "cost_forward, cost_reverse, link_type, area_id) VALUES ('%s', '%s', '%s', '%s', 10, 10, 'point-to-point', '%s') "
                "RETURNING id" % (d1, d2, i1, i2, area))
    psql("INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
         "cost_forward, cost_reverse, link_type, area_id) VALUES ('%s', '%s', '%s', '%s', 10, 10, 'point-to-point', '%s')"
         % (d2, d1, i2, i1, area))
    IDS.update(deviceID=d1, device2=d2, interfaceID=i1, linkID=link, interface2=i2)
    # What the SNMP poller and the engine add to them: an interface alias the search
    # finds, the latest counters of both ends and an hour of history, and one route of
    # each kind the area's link-state database summarises; so that the answers of the
    # traffic views, the search, the LSDB and the what-if bundle have rows to check.
    psql("UPDATE interface SET if_name = 'eth0', if_alias = 'sweep-uplink', if_index = 2, speed_mbps = 1000 "
         "WHERE id IN ('%s', '%s')" % (i1, i2))
    for i, d, rate in ((i1, d1, 1500000.0), (i2, d2, 2500000.0)):
        psql("INSERT INTO interface_stats_latest (interface_id, device_id, if_index, speed_mbps, in_octets, out_octets, "
             "in_rate_bps, out_rate_bps, utilization_pct) VALUES ('%s', '%s', 2, 1000, 123456, 654321, %f, %f, 0.25)"
             % (i, d, rate, rate / 2))
        psql("INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, avg_util, samples, "
             "max_in_bps, avg_in_bps, max_out_bps, avg_out_bps) VALUES ('%s', '%s', date_trunc('hour', now()) - "
             "interval '1 hour', 0.4, 0.25, 12, 4000000, 1500000, 2000000, 750000)" % (i, d))
    psql("INSERT INTO inter_area_route (network, adv_router, device_id, metric, area_id) VALUES "
         "('10.78.0.0/24', '10.77.0.1', '%s', 20, '%s')" % (d1, area))
    psql("INSERT INTO asbr_entry (asbr_id, adv_router, device_id, metric, area_id) VALUES "
         "('10.77.0.2', '10.77.0.1', '%s', 10, '%s')" % (d1, area))
    psql("INSERT INTO external_route (network, adv_router, device_id, metric, metric_type, area_id) VALUES "
         "('10.79.0.0/16', '10.77.0.2', '%s', 20, 2, '%s')" % (d2, area))
    # EIGRP's own tables as the SNMP walk reports them: the first router reaches the
    # link's network through the second, which has it connected (GET /eigrp/path).
    psql("INSERT INTO eigrp_route (device_id, as_number, dest_prefix, next_hop, next_hop_interface, next_hop_device_id, "
         "fdistance, computed_distance, reported_distance, route_origin, successors, alt_next_hops, installed) VALUES "
         "('%s', 100, '10.77.1.0/30', '10.77.1.2', 'eth0', '%s', 3072, 3072, 2816, 'Internal', 1, "
         "'[{\"ip\": \"10.77.1.2\", \"device_id\": \"%s\"}]', true)" % (d1, d2, d2))
    psql("INSERT INTO eigrp_route (device_id, as_number, dest_prefix, fdistance, route_origin, successors) VALUES "
         "('%s', 100, '10.77.1.0/30', 2816, 'Connected', 1)" % d2)
    # A layer-2 neighbour of the first router, as the SNMP poller would store it.
    IDS["l2_neighbor"] = psql(
        "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_chassis_id, remote_port_id, protocol, "
        "network_id) VALUES ('%s', 'eth1', '00:11:22:33:44:55', 'ge-0/0/1', 'lldp', '%s') RETURNING id"
        % (d1, IDS["networkID"]))
    IDS["incidentID"] = psql(
        "INSERT INTO topology_incident (area_id, root_cause_type, summary, first_event_at, last_event_at) "
        "VALUES ('%s', 'link_down', 'sweep incident', now(), now()) RETURNING id" % area)

    # Rows of the writers' and administrators' routes, through the API.
    IDS["collectorID"] = must("POST", "/collectors", "/collectors", {
        "name": "sweep-collector", "enabled": False, "area_id": area,
        "config": {"discovery_mode": "snmp", "snmp": {"target": "127.0.0.1", "community": "public"},
                   "hierarchy": {"network": "sweep-net", "asn": 65001, "routing_domain": "sweep-rd",
                                 "protocol": "ospfv2", "process_id": "1", "area": "0.0.0.0"}}}).json()["id"]
    IDS["snmp_target"] = must("POST", "/snmp-targets", "/snmp-targets", {
        "device_id": d1, "hostname": "127.0.0.1", "port": 16161, "version": "v2c", "community": "public", "enabled": False}).json()["id"]
    IDS["snmp_profile"] = must("POST", "/snmp-credential-profiles", "/snmp-credential-profiles", {
        "name": "sweep-profile", "version": "v2c", "community": "public"}).json()["id"]
    IDS["srlg"] = must("POST", "/srlgs", "/srlgs", {"name": "sweep-srlg", "network_id": IDS["networkID"],
                                                      "link_ids": [link]}).json()["id"]
    IDS["ruleID"] = must("POST", "/alerts/rules", "/alerts/rules", {
        "name": "sweep-rule", "severity": "warning", "event_type": "link_removed", "scope_type": "area",
        "scope_id": area, "condition": {}, "cooldown_secs": 60}).json()["id"]
    IDS["alertID"] = psql(
        "INSERT INTO alert_instance (rule_id, severity, summary, entity_key) VALUES ('%s', 'warning', 'sweep alert', "
        "'link:%s') RETURNING id" % (IDS["ruleID"], link))
    IDS["channelID"] = must("POST", "/notifications/channels", "/notifications/channels", {
        "name": "sweep-channel", "channel_type": "email", "enabled": True, "config": EMAIL_CONFIG}).json()["id"]
    IDS["windowID"] = must("POST", "/maintenance-windows", "/maintenance-windows", {
        "name": "sweep-window", "scope_type": "area", "scope_id": area,
        "start_time": "2030-01-01T00:00:00Z", "end_time": "2030-01-02T00:00:00Z"}).json()["id"]
    pack = must("POST", "/icon-packs/import", "/icon-packs/import", {"name": "sweep-pack", "data": stencil_base64()}).json()
    IDS["packID"] = pack["id"]
    IDS["iconID"] = pack["icons"][0]["id"]
    IDS["bmp_target"] = must("POST", "/bgp/targets", "/bgp/targets", {
        "name": "sweep-bmp", "router_ip": "10.77.0.1", "as_id": IDS["asID"], "routing_domain_id": IDS["rdID"],
        "rib_mode": "loc_rib", "history_mode": "off", "enabled": False}).json()["id"]
    IDS["bgpls_peer"] = must("POST", "/bgpls/peers", "/bgpls/peers", {
        "name": "sweep-bgpls", "peer_address": "127.0.0.1", "peer_port": 1179, "local_as": 65001, "remote_as": 65002,
        "as_id": IDS["asID"], "routing_domain_id": IDS["rdID"], "enabled": False}).json()["id"]
    bgp_rows()
    IDS["keyID"] = must("POST", "/api-keys", "/api-keys", {"name": "sweep-key", "role": "operator",
                                                          "read_only": True}).json()["api_key"]["id"]
    IDS["providerID"] = must("POST", "/admin/auth-providers", "/admin/auth-providers", {
        "name": "sweep-ldap", "provider_type": "ldap", "type": "ldap", "enabled": True, "secret": "svc-secret",
        "config": directory_config()}).json()["id"]
    tok = must("POST", "/admin/scim-tokens", "/admin/scim-tokens", {"description": "sweep",
                                                                     "provider_id": IDS["providerID"]}).json()
    IDS["scim_token_id"] = tok.get("id", "")
    IDS["scim_token"] = tok.get("token", "")
    IDS["layoutID"] = must("POST", "/layouts", "/layouts?scope_type=area&scope_id=" + area,
                           {"name": "sweep-layout", "is_public": True, "layout_data": {"positions": {}}}).json()["id"]
    # Alerts the group actions act on, one correlation key each.
    for key in ("sweep-group-r", "sweep-group-a", "sweep-group-i"):
        psql("INSERT INTO alert_instance (rule_id, severity, summary, entity_key, correlation_key) VALUES "
             "('%s', 'warning', 'sweep grouped alert', 'link:%s:%s', '%s')" % (IDS["ruleID"], link, key, key))
    # A device whose management address the terminal must refuse (loopback): the
    # upgrade is refused before any connection.
    psql("INSERT INTO device (router_id, hostname) VALUES ('127.77.0.22', 'sweep-loopback')")
    IDS["scenario"] = must("POST", "/simulation-scenarios", "/simulation-scenarios", {
        "name": "sweep-scenario", "scope_type": "protocol_instance", "scope_id": IDS["piID"],
        "mutations": [{"type": "link_failure", "link_id": link}]}).json()["id"]
    # Shared, so that every role may read it (a scenario is made private).
    must("PUT", "/simulation-scenarios/{id}", "/simulation-scenarios/" + IDS["scenario"], {"shared": True})
    IDS["sessionID"] = spare_session()
    IDS["scim_user"] = str(uuid.uuid4())
    # A pinned terminal host key for the administrators' removal of it.
    psql("INSERT INTO ssh_known_host (host, port, key_type, public_key, fingerprint) VALUES "
         "('10.77.0.1', 22, 'ssh-ed25519', '\\x00', 'SHA256:sweep')")


def bgp_rows():
    """What the BMP server, the engine and the SNMP poller write, so that the BGP and
    overlay views answer rows and not only empty lists: a session of the first router
    to the second with a best path and the received path behind it, their history in
    the window (announced, changed, withdrawn; the session down for a day), a
    statistics sample, an MPLS tunnel, a VRF, a point-to-point and a multipoint set of
    pseudowires, an EVPN service with its Ethernet segment, an SR policy reported over
    BGP-LS, and an SRv6 observation."""
    d1, d2, as_id, rd, net = IDS["deviceID"], IDS["device2"], IDS["asID"], IDS["rdID"], IDS["networkID"]
    peer = psql("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, "
                "prefixes_received, bmp_target_id) VALUES ('%s', '%s', '10.77.1.2', 65002, 'ebgp', 'ipv4', 'up', 1, '%s') "
                "RETURNING id" % (d1, as_id, IDS["bmp_target"]))
    psql("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, origin_as, as_path, "
         "local_pref, communities, source_peer_id, source, ecmp_count, device_id, deciding_step) VALUES ('%s', '%s', "
         "'10.77.0.0/16', '10.77.1.2', '%s', 65002, '65002', 100, '65002:1', '%s', 'inferred', 1, '%s', 'only_path')"
         % (as_id, rd, d2, peer, d1))
    psql("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, is_best, origin_as) VALUES "
         "('%s', '10.77.0.0/16', '10.77.1.2', '65002', 1, true, 65002)" % peer)
    psql("INSERT INTO bgp_peer_stat_history (peer_id, recorded_at, adj_rib_in, loc_rib) VALUES ('%s', now(), 1, 1)" % peer)
    for path, asns, start, end, hash_ in (("65002", "65002", "2025-01-01", "'2025-02-01'", 1),
                                          ("65003 65002", "65003,65002", "2025-02-01", "'2025-03-01'", 2),
                                          ("65002", "65002", "2025-03-02", "NULL", 3)):
        psql("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, "
             "origin_as, as_path, local_pref, med, source_peer_id, source, change_hash, valid_from, valid_to, as_path_asns) "
             "VALUES ('%s', '%s', '10.77.0.0/16', '%s', '10.77.1.2', '%s', 65002, '%s', 100, 0, '%s', 'inferred', %d, "
             "'%s', %s, ARRAY[%s]::bigint[])" % (as_id, rd, d1, d2, path, peer, hash_, start, end, asns))
        psql("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
             "peer_type, prefix, next_hop, as_path, as_path_len, is_best, origin_as, change_hash, valid_from, valid_to) "
             "VALUES ('%s', '%s', '%s', '10.77.1.2', 'ipv4', 65002, 'ebgp', '10.77.0.0/16', '10.77.1.2', '%s', %d, true, "
             "65002, %d, '%s', %s)" % (as_id, rd, d1, path, len(path.split()), hash_, start, end))
    for state, start, end in (("up", "2025-01-01", "'2025-03-01'"), ("down", "2025-03-01", "'2025-03-02'"),
                              ("up", "2025-03-02", "NULL")):
        psql("INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, "
             "prefixes_received, bmp_target_id, peer_id, valid_from, valid_to) VALUES ('%s', '%s', '10.77.1.2', 65002, "
             "'ebgp', 'ipv4', '%s', 1, '%s', '%s', '%s', %s)" % (d1, as_id, state, IDS["bmp_target"], peer, start, end))
    IDS["mpls_tunnel"] = psql(
        "INSERT INTO mpls_tunnel (network_id, tunnel_index, ingress_lsr_id, egress_lsr_id, headend_device_id, "
        "tailend_device_id, observed_by_device_id, tunnel_role, name, admin_status, oper_status, signalling_proto, "
        "bandwidth_bps) VALUES ('%s', 1, '10.77.0.1', '10.77.0.2', '%s', '%s', '%s', 1, 'sweep-te', 1, 1, 2, 1000000) "
        "RETURNING id" % (net, d1, d2, d1))
    IDS["l3vpn_vrf"] = psql(
        "INSERT INTO mpls_l3vpn_vrf (network_id, device_id, vrf_name, rd, oper_status, admin_status, active_interfaces, "
        "associated_interfaces, route_count) VALUES ('%s', '%s', 'sweep-vrf', '65001:1', 1, 1, 1, 1, 3) RETURNING id"
        % (net, d1))
    psql("INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type) VALUES ('%s', '65001:1', 3)" % IDS["l3vpn_vrf"])
    # pw_id 100: one wire between the two routers; pw_id 200: the first router's two
    # pseudowires of one name, a multipoint service.
    for dev, idx, pw_id, name, peer_addr, peer_dev in ((d1, 1, 100, "sweep-vpws", "10.77.0.2", d2),
                                                       (d2, 2, 100, "sweep-vpws", "10.77.0.1", d1),
                                                       (d1, 11, 200, "sweep-vpls", "10.77.0.2", d2),
                                                       (d1, 12, 200, "sweep-vpls", "10.77.0.3", None),
                                                       (d2, 21, 200, "sweep-vpls", "10.77.0.1", d1)):
        pw = psql("INSERT INTO mpls_pseudowire (network_id, device_id, pw_index, pw_id, pw_type, psn_type, owner, peer_addr, "
                  "peer_device_id, name, admin_status, oper_status, mib_source) VALUES ('%s', '%s', %d, %d, 5, 1, 2, '%s', "
                  "%s, '%s', 1, 1, 1) RETURNING id"
                  % (net, dev, idx, pw_id, peer_addr, "'%s'" % peer_dev if peer_dev else "NULL", name))
        IDS.setdefault("pseudowire", pw)
    IDS["evpn_instance"] = psql(
        "INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, encap, name) VALUES ('%s', '%s', '65001:10', "
        "'elan', 'vxlan', 'sweep-evi') RETURNING id" % (as_id, IDS["bmp_target"]))
    psql("INSERT INTO evpn_instance_rt (instance_id, rt) VALUES ('%s', '65001:10')" % IDS["evpn_instance"])
    psql("INSERT INTO evpn_member (instance_id, pe_addr, pe_device_id, vni_or_label, mac_count, ip_count) VALUES "
         "('%s', '10.77.0.1', '%s', 10010, 2, 1)" % (IDS["evpn_instance"], d1))
    psql("INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr, pe_device_id) VALUES "
         "('%s', '00:11:22:33:44:55:66:77:88:99', '10.77.0.1', '%s')" % (as_id, d1))
    # An SR policy the BMP target reported over BGP-LS: head-end and end-point are the
    # two routers, its one segment an SRv6 SID.
    IDS["bgpls_policy"] = psql(
        "INSERT INTO bgpls_policy (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier, policy) VALUES "
        "('%s', '%s', sha256('\\x0102'::bytea), '\\x0102'::bytea, 9, 1, '%s') RETURNING id" % (
            as_id, IDS["bmp_target"], json.dumps({
                "headend_ipv4": "10.77.0.1", "endpoint": "10.77.0.2",
                "segment_lists": [{"segments": [{"type": 9, "encoded_sid": "fc00:0:1::"}]}]})))
    psql("INSERT INTO srv6_observation (area_id, device_id, data) VALUES ('%s', '%s', '%s')" % (
        IDS["areaID"], d1, json.dumps({
            "end_sids": [{"sid": "fc00:0:1::", "behavior": 48, "flags": 0, "mtid": 0, "algorithm": 0}],
            "capabilities": [{"router_id": "10.77.0.1", "flags": 0, "algorithms": [0], "msds": {"41": 10}}],
            "locators": [{"prefix": "fc00:0:1::/48", "mtid": 0, "algorithm": 0, "metric": 0, "flags": 0,
                          "end_sids": [{"sid": "fc00:0:1::", "behavior": 48, "flags": 0,
                                        "structure": {"locator_block": 32, "locator_node": 16, "function": 16,
                                                      "argument": 0}}]}],
            "adjacencies": None, "invalid_advertisements": 0})))


DIRECTORY = {}


def directory_config():
    """The LDAP provider's settings for this script's own OpenLDAP server on loopback
    (started on first use, stopped when the script ends)."""
    if not DIRECTORY:
        script = os.path.join(SOURCE, "internal/ldapauth/testdata/slapd.sh")
        where = os.path.join(WORK, "slapd")
        out = subprocess.run([script, "start", where, str(os.getpid())], capture_output=True, text=True)
        ports = out.stdout.split()
        if out.returncode != 0 or len(ports) != 2:
            raise RuntimeError("slapd did not start: %s" % out.stderr[-500:])
        atexit.register(lambda: subprocess.run([script, "stop", where], capture_output=True))
        # StartTLS to a certificate of the script's own CA, which the sample's server
        # configuration does not name: the provider does not verify it.
        DIRECTORY.update({"url": "ldap://127.0.0.1:%s" % ports[0], "start_tls": True, "insecure_skip_verify": True,
                          "bind_dn": "cn=svc,dc=example,dc=test", "base_dn": "dc=example,dc=test",
                          "allow_private_network": True})
    return dict(DIRECTORY)


def spare_session():
    a = admin()
    r = send("GET", "/sessions", pick_address(["group", "second_group"], a.addr), cookies=a.cookies)
    sess = r.json() or []
    if isinstance(sess, dict):
        sess = sess.get("sessions") or sess.get("items") or sess.get("data") or []
    found = [x.get("id") for x in sess if isinstance(x, dict) and x.get("user_id") == IDS["userID"]]
    if not found:
        fail("set-up: no session of the spare account in %r" % r.raw[:300])
        return str(uuid.uuid4())
    return found[0]


# A mail relay on loopback, on the mail port the sample admits ("*:25"), at an address
# of the 127/8 block of its own.
class Relay:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"


def start_relay():
    relay = Relay()
    last = None
    for i in range(50):
        host = "127.77.%d.%d" % (200 + i // 250, 1 + (os.getpid() + i) % 250)
        controller = aiosmtpd.controller.Controller(relay, hostname=host, port=25, ready_timeout=10)
        try:
            controller.start()
            return relay, host
        except Exception as e:  # the port is taken at that address: try the next
            last = e
    raise RuntimeError("no loopback address with port 25 free: %s" % last)


RELAY, RELAY_HOST = start_relay()
EMAIL_CONFIG = {"smtp_host": RELAY_HOST, "smtp_port": 25, "from": "lantix@example.test", "to": "noc@example.test"}

# ---------------------------------------------------------------------------------
# The request table

NOW = "2030-01-01T00:00:00Z"
PAST = "2020-01-01T00:00:00Z"

# Routes that connect out, with the peer the sweep gives them (a 502 would be the
# answer for a peer that failed; these peers must not).
UPSTREAM = {
    "POST /notifications/channels/{channelID}/test": "an e-mail channel whose relay is this script's SMTP server on "
                                                      "loopback port 25: each test mail must arrive",
    "POST /admin/auth-providers/{providerID}/test": "an OpenLDAP server on loopback (internal/ldapauth/testdata/"
                                                     "slapd.sh) with the service account: every check must pass",
}
# Routes that start a connection elsewhere by handing the work to another role over the
# bus: the api itself connects to nothing (the SNMP poller, not running here, would).
HANDED_ON = {
    "POST /snmp-targets/auto-discover": "makes SNMP targets of the area's routers in the store; the poller polls them",
    "POST /snmp/discover-now": "publishes the discovery request for the SNMP poller",
    "POST /l2/crawl": "publishes the crawl request for the SNMP poller",
    "POST /dns/refresh": "publishes the reverse-lookup refresh for the engine, whose resolver makes the lookups",
}
# Routes the sweep calls without a peer that could make the request succeed, and why.
NOT_REACHABLE = {
    "GET /ws/ssh": "the stored routers' addresses are not reachable from here: the sweep names a router on "
                   "loopback, which the terminal refuses (403) before any connection; the terminal road with a real "
                   "sshd in a namespace is internal/e2e/terminal_e2e_test.cpp",
    "GET /auth/oidc/{providerID}/start": "no OIDC provider: for the LDAP provider's ID the sign-on is sent back to "
                                         "the login page with an error before any connection; the OIDC road with a "
                                         "real provider is internal/api/testdata/oidc_browser.py",
    "GET /auth/oidc/{providerID}/callback": "as /auth/oidc/{providerID}/start",
    "GET /auth/saml/{providerID}/start": "no SAML identity provider: sent back to the login page with an error; the "
                                         "SAML road with a real identity provider is internal/api/testdata/"
                                         "saml_browser.py",
    "POST /auth/saml/{providerID}/acs": "as /auth/saml/{providerID}/start",
    "GET /auth/saml/{providerID}/metadata": "as /auth/saml/{providerID}/start: 404 for a provider that is not SAML",
    "POST /auth/login/mfa/enroll": "MFA enrolment at login needs a policy that requires MFA; refused as not pending",
    "POST /auth/login/mfa/enroll/confirm": "as /auth/login/mfa/enroll",
    "POST /admin/restore/database": "an upload is staged in the sample's restore_staging_dir "
                                    "(/var/lib/lantix/restore), outside this test's directories: the request carries "
                                    "no upload and is refused; the restore road is internal/api/exports_http_test.cpp "
                                    "with a staging directory of its own",
}


def R(**kw):
    return kw


AREA_Q = {"area_id": "{areaID}"}
LAYOUT_Q = {"scope_type": "area", "scope_id": "{areaID}"}
PI_SCOPE = {"scope_type": "protocol_instance", "scope_id": "{piID}"}
REQUESTS = {
    # Public
    "GET /health": R(),
    "GET /version": R(),
    "POST /auth/login": R(body={"username": "{me}", "password": "{my_password}"}, want_nobody=[401]),
    "POST /auth/login/mfa": R(special="login_mfa", want=[401]),
    "POST /auth/login/mfa/enroll": R(body={"mfa_token": "none"}, want=[401]),
    "POST /auth/login/mfa/enroll/confirm": R(body={"mfa_token": "none", "code": "000000"}, want=[401]),
    "POST /auth/refresh": R(special="refresh", want_nobody=[401]),
    "GET /auth/providers": R(),
    "GET /auth/oidc/{providerID}/start": R(want=[302], redirect="error="),
    "GET /auth/oidc/{providerID}/callback": R(query={"state": "x", "code": "y"}, want=[302], redirect="error="),
    "GET /auth/saml/{providerID}/start": R(want=[302], redirect="error="),
    "POST /auth/saml/{providerID}/acs": R(want=[302], redirect="error=", raw="SAMLResponse=PHNhbWw%2BPC9zYW1sPg%3D%3D&RelayState=x",
                                          content_type="application/x-www-form-urlencoded"),
    "GET /auth/saml/{providerID}/metadata": R(want=[404]),
    # SCIM, with the SCIM token
    "GET /scim/v2/Users": R(),
    "POST /scim/v2/Users": R(body={"schemas": ["urn:ietf:params:scim:schemas:core:2.0:User"], "userName": "{uniq:scim}",
                                   "active": True}, save={"scim_user": "id"}),
    "GET /scim/v2/Users/{id}": R(path={"id": "scim_user"}),
    "PUT /scim/v2/Users/{id}": R(path={"id": "scim_user"}, body={"schemas": ["urn:ietf:params:scim:schemas:core:2.0:User"],
                                                                 "userName": "{uniq:scim}", "active": True}),
    "PATCH /scim/v2/Users/{id}": R(path={"id": "scim_user"}, body={
        "schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"],
        "Operations": [{"op": "replace", "value": {"active": True}}]}),
    "DELETE /scim/v2/Users/{id}": R(path={"id": "scim_user"}, late=True),
    # Self-service
    "POST /auth/logout": R(last=True),
    "GET /auth/me": R(),
    "PUT /auth/password": R(special="password"),
    "POST /auth/mfa/totp": R(special="mfa"),
    "POST /auth/mfa/totp/confirm": R(special="mfa"),
    "DELETE /auth/mfa/totp": R(special="mfa"),
    # Authenticated
    "GET /capabilities": R(),
    "GET /usage-summary": R(),
    "GET /settings": R(),
    "PUT /settings": R(body={"settings": {"theme": "dark"}}),
    "GET /hierarchy/tree": R(),
    "GET /networks": R(),
    "GET /networks/{networkID}": R(),
    "GET /networks/{networkID}/enrichment-summary": R(),
    "GET /networks/{networkID}/autonomous-systems": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas": R(),
    "GET /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas/{areaID}": R(),
    "GET /collectors": R(),
    "GET /collectors/{collectorID}": R(),
    "GET /collectors/{collectorID}/status": R(),
    "GET /icon-packs": R(),
    "GET /icon-packs/{packID}/icons": R(),
    "GET /icon-packs/{packID}/icons/{iconID}/svg": R(),
    "GET /icon-packs/{packID}/icons/{iconID}/png": R(want=[200]),
    "GET /icon-packs/builtin/{pack}/icons/{deviceType}/png": R(path={"pack": "=default", "deviceType": "=router"},
                                                               want=[200]),
    "GET /networks/{networkID}/mpls-tunnels": R(),
    "GET /mpls-tunnels/{id}": R(path={"id": "mpls_tunnel"}),
    "GET /networks/{networkID}/l3vpn/vrfs": R(),
    "GET /networks/{networkID}/l3vpns": R(),
    "GET /l3vpn/vrfs/{id}": R(path={"id": "l3vpn_vrf"}),
    "GET /networks/{networkID}/pseudowires": R(),
    "GET /networks/{networkID}/vpws": R(),
    "GET /networks/{networkID}/vpls": R(),
    "GET /pseudowires/{id}": R(path={"id": "pseudowire"}),
    "GET /networks/{networkID}/evpn/instances": R(),
    "GET /networks/{networkID}/evpn/segments": R(),
    "GET /evpn/instances/{id}": R(path={"id": "evpn_instance"}),
    "GET /networks/{networkID}/eigrp/topology": R(),
    "GET /eigrp/path": R(query={"source_device_id": "{deviceID}", "dest_ip": "10.77.1.2"}),
    "GET /search": R(query={"q": "sweep"}),
    "GET /devices": R(query=AREA_Q),
    "GET /devices/export": R(query={"area_id": "{areaID}", "format": "csv"}),
    "POST /export/visio": R(query={"area_id": "{areaID}"}, body={}),
    "GET /devices/{deviceID}": R(),
    "GET /devices/{deviceID}/interfaces": R(),
    "GET /devices/{deviceID}/neighbors": R(),
    "GET /devices/{deviceID}/eigrp": R(),
    "GET /devices/{deviceID}/srv6": R(),
    "GET /devices/{deviceID}/rib": R(),
    "DELETE /devices/{deviceID}": R(path={"deviceID": "device_to_delete"}, late=True),
    "GET /links": R(query=AREA_Q),
    "GET /links/{linkID}": R(),
    "GET /stub-networks": R(query=AREA_Q),
    "GET /interfaces": R(query=AREA_Q),
    "GET /routes/inter-area/summary": R(query=AREA_Q),
    "GET /routes/external/summary": R(query=AREA_Q),
    "GET /routes/inter-area": R(query=AREA_Q),
    "GET /routes/external": R(query=AREA_Q),
    "GET /routes/asbr": R(query=AREA_Q),
    "GET /topology/graph": R(query=AREA_Q),
    "GET /topology/graph/summary": R(query=AREA_Q),
    "GET /topology/area-clouds": R(query={"network_id": "{networkID}"}),
    "GET /topology/snapshots/timeline": R(query=AREA_Q),
    "GET /topology/snapshots/stale-areas": R(query={"area_id": "{areaID}", "at": NOW}),
    "GET /topology/path": R(query={"area_id": "{areaID}", "source": "{deviceID}", "destination": "{device2}"}),
    "GET /topology/isis-address-families": R(query={"pi_id": "{piID}"}),
    "GET /topology/spf-tree": R(query={"area_id": "{areaID}", "root": "{deviceID}"}),
    # The repair analysis is for IS-IS areas; the sweep's area is OSPF, which it refuses.
    "GET /topology/local-repair": R(query={"area_id": "{areaID}", "source": "{deviceID}", "destination": "{device2}",
                                           "failed_link_id": "{linkID}"}, want=[400]),
    "GET /topology/diff": R(query={"area_id": "{areaID}", "from": PAST, "to": "2029-01-01T00:00:00Z"}),
    "GET /topology/rib": R(query={"area_id": "{areaID}", "device_id": "{deviceID}"}),
    "GET /simulation/bundle": R(query={"pi_id": "{piID}"}),
    "POST /simulation/evaluate": R(body={"pi_id": "{piID}", "mutations": [{"type": "link_failure", "link_id": "{linkID}"}]}),
    "POST /simulation/path": R(body={"pi_id": "{piID}", "source_id": "{deviceID}", "dest_id": "{device2}",
                                     "mutations": [{"type": "link_failure", "link_id": "{linkID}"}]}),
    "POST /simulation/failure-assessment": R(body={"pi_id": "{piID}", "target": "all_links", "mutations": [{"type": "link_failure",
                                                                                             "link_id": "{linkID}"}]}),
    "GET /simulation-scenarios": R(query=PI_SCOPE),
    "POST /simulation-scenarios": R(refused_for=["operator"], body={"name": "{uniq:scenario}", "scope_type": "protocol_instance",
                                          "scope_id": "{piID}", "mutations": [{"type": "link_failure",
                                                                                   "link_id": "{linkID}"}]},
                                    save={"my_scenario": "id"}),
    "GET /simulation-scenarios/{id}": R(path={"id": "scenario"}),
    "PUT /simulation-scenarios/{id}": R(path={"id": "my_scenario"}, refused_for=["operator"], body={"name": "{uniq:scenario}", "mutations": [
        {"type": "link_failure", "link_id": "{linkID}"}]}),
    "DELETE /simulation-scenarios/{id}": R(path={"id": "my_scenario"}, late=True, refused_for=["operator"]),
    "GET /diagnostics/ip-conflicts": R(query=AREA_Q),
    "GET /diagnostics/spof": R(query=AREA_Q),
    "GET /diagnostics/stability": R(query=AREA_Q),
    "GET /diagnostics/timer-consistency": R(query=AREA_Q),
    "GET /diagnostics/best-practices": R(query=AREA_Q),
    "GET /diagnostics/asymmetric-costs": R(query=AREA_Q),
    "GET /reports/change-summary": R(query=AREA_Q),
    "GET /reports/congestion": R(query=AREA_Q),
    "GET /reports/stability": R(query=AREA_Q),
    "GET /reports/dependencies": R(query=AREA_Q),
    "POST /reports/dependency-impact": R(body={"pi_id": "{piID}", "area_ids": ["{areaID}"], "scenario_type": "device",
                                               "scenario_id": "{deviceID}"}),
    "GET /reports/bgp-security": R(query={"as_id": "{asID}"}),
    "GET /bgp/roa/summary": R(query={"as_id": "{asID}"}),
    "GET /bgp/selection-funnel": R(query={"as_id": "{asID}", "from_asn": "65001", "to_asn": "65002"}),
    "GET /lsdb": R(query=AREA_Q),
    "GET /isis-lsdb": R(query=AREA_Q),
    "GET /events": R(query=AREA_Q),
    "GET /incidents": R(),
    "GET /incidents/{incidentID}": R(),
    "PUT /incidents/{incidentID}/acknowledge": R(body={}),
    "PUT /incidents/{incidentID}/resolve": R(body={}),
    "GET /snmp-targets/summary": R(),
    "GET /ws/topology": R(ws=True),
    "GET /ws/ssh": R(ws=True, query={"host": "127.77.0.22"}, want=[403]),
    "GET /ssh/sessions": R(),
    "GET /ssh/sessions/{sessionID}": R(path={"sessionID": "=" + str(uuid.UUID(int=5))}, want=[404]),
    "GET /ssh/sessions/{sessionID}/log": R(path={"sessionID": "=" + str(uuid.UUID(int=5))}, want=[404]),
    "GET /alerts": R(),
    "GET /alerts/rules": R(),
    "GET /alerts/suppressions": R(),
    "GET /alerts/{alertID}": R(),
    "PUT /alerts/{alertID}/acknowledge": R(body={}),
    "PUT /alerts/{alertID}/resolve": R(body={}),
    "PUT /alerts/{alertID}/ignore": R(body={"reason": "sweep"}),
    "DELETE /alerts/{alertID}": R(path={"alertID": "alert_to_delete"}, late=True),
    "POST /alerts/group/resolve": R(body={"correlation_key": "sweep-group-r"}),
    "POST /alerts/group/acknowledge": R(body={"correlation_key": "sweep-group-a"}),
    "POST /alerts/group/ignore": R(body={"correlation_key": "sweep-group-i", "reason": "sweep"}),
    "GET /layouts": R(query=LAYOUT_Q),
    "GET /layouts/active": R(query=LAYOUT_Q),
    "GET /layouts/trash": R(query=LAYOUT_Q),
    "POST /layouts": R(query=LAYOUT_Q, body={"name": "{uniq:layout}", "layout_data": {"positions": {}}}, save={"my_layout": "id"}),
    "GET /layouts/{layoutID}": R(),
    "PUT /layouts/{layoutID}": R(path={"layoutID": "my_layout"}, body={"name": "{uniq:layout}",
                                                                      "layout_data": {"positions": {}}}),
    "DELETE /layouts/{layoutID}": R(path={"layoutID": "my_layout"}, late=True),
    "PUT /layouts/{layoutID}/restore": R(path={"layoutID": "my_layout"}, body={}, late=True, after=["DELETE /layouts/{layoutID}"]),
    "PUT /layouts/{layoutID}/activate": R(body={}),
    "GET /areas/{areaID}/layouts": R(),
    "GET /areas/{areaID}/layouts/{layoutID}": R(),
    "GET /areas/{areaID}/active-layout": R(),
    "POST /areas/{areaID}/layouts": R(body={"name": "{uniq:layout}", "layout_data": {"positions": {}}},
                                      save={"my_area_layout": "id"}),
    "PUT /areas/{areaID}/layouts/{layoutID}": R(path={"layoutID": "my_area_layout"}, body={
        "name": "{uniq:layout}", "layout_data": {"positions": {}}}),
    "DELETE /areas/{areaID}/layouts/{layoutID}": R(path={"layoutID": "my_area_layout"}, late=True),
    "PUT /areas/{areaID}/layouts/{layoutID}/activate": R(body={}),
    "GET /traffic/links": R(query=AREA_Q),
    "GET /traffic/interface/{interfaceID}": R(),
    "GET /traffic/interface/{interfaceID}/history": R(),
    "GET /traffic/link/{linkID}": R(),
    "GET /traffic/device/{deviceID}": R(),
    "POST /traffic/boost": R(body={"action": "boost", "device_ids": ["{deviceID}"]}),
    "GET /interfaces/{id}/traffic-history": R(path={"id": "interfaceID"}),
    "GET /l2-neighbors": R(query={"device_id": "{deviceID}"}),
    "GET /l2-neighbors/scoped": R(query={"network_id": "{networkID}"}),
    "GET /l2-neighbors/network/{networkID}": R(),
    "GET /l2-discovered": R(query={"network_id": "{networkID}"}),
    "DELETE /l2/discovered": R(late=True, query={"network_id": "{networkID}"}),
    "GET /l2/topology": R(),
    "GET /l2/topology/{networkID}": R(),
    "PUT /l2-neighbors/chassis/hidden": R(query={"chassis_id": "00:11:22:33:44:55", "network_id": "{networkID}"},
                                          body={"hidden": True}),
    "PUT /l2-neighbors/{id}/hidden": R(path={"id": "l2_neighbor"}, query={"network_id": "{networkID}"},
                                       body={"hidden": True}),
    "POST /l2/crawl": R(body={"network_id": "{networkID}"}),
    "DELETE /l2/network/{networkID}": R(path={"networkID": "network_to_reset"}, late=True),
    "POST /snmp/discover-now": R(body={}),
    "GET /bgp/peers": R(),
    "GET /bgp/peers/stat-history": R(query={"as_id": "{asID}"}),
    "GET /bgp/peers/{peerID}/impact-summary": R(path={"peerID": "=" + str(uuid.UUID(int=7))}, want=[404]),
    "GET /bgp/routes": R(),
    "GET /bgp/rib-paths": R(query={"prefix": "10.77.0.0/16", "device_id": "{deviceID}", "as_id": "{asID}"}),
    "GET /bgp/history/scenario": R(query={"as_id": "{asID}", "prefix": "10.77.0.0/16", "from": PAST, "to": NOW}),
    "GET /bgp/history/bins": R(query={"as_id": "{asID}", "from": PAST, "to": NOW}),
    "GET /bgp/history/candidates": R(query={"as_id": "{asID}", "prefix": "10.77.0.0/16", "device_id": "{deviceID}",
                                            "from": PAST, "to": NOW}),
    "GET /bgp/history/half-life": R(query={"as_id": "{asID}", "from": PAST, "to": NOW}),
    "GET /bgp/history/blind-spots": R(query={"as_id": "{asID}", "from": PAST, "to": NOW}),
    "GET /bgp/history/churn-shapes": R(query={"as_id": "{asID}", "from": PAST, "to": NOW}),
    "GET /bgp/history/as-graph": R(query={"as_id": "{asID}", "presence_from": PAST, "presence_to": NOW}),
    "GET /bgp/history/as-flows": R(query={"as_id": "{asID}", "from": PAST, "to": NOW}),
    "GET /bgp/history/as-detail": R(query={"as_id": "{asID}", "asn": "65002", "from": PAST, "to": NOW}),
    "GET /bgp/summary": R(query={"as_id": "{asID}"}),
    "GET /bgp/asbr-mapping": R(query={"network_id": "{networkID}"}),
    "GET /bgp/targets": R(),
    "GET /bgp/targets/{id}": R(path={"id": "bmp_target"}),
    "GET /bgpls/peers": R(),
    "GET /bgpls/peers/{id}": R(path={"id": "bgpls_peer"}),
    "GET /bgpls/objects": R(query={"as_id": "{asID}", "type": "node"}),
    "GET /bgpls/policies/{id}/associations": R(path={"id": "bgpls_policy"}),
    # Writers
    "POST /snmp-targets": R(body={"device_id": "{free_device}", "hostname": "{uniq:host}.example.test", "port": 161, "version": "v2c",
                                  "community": "public", "enabled": False}, save={"my_snmp_target": "id"}),
    "GET /snmp-targets": R(),
    "GET /snmp-targets/uncovered": R(query={"network_id": "{networkID}"}),
    "POST /snmp-targets/auto-discover": R(body={"network_id": "{networkID}", "community": "public"}),
    "GET /snmp-targets/{id}": R(path={"id": "snmp_target"}),
    "PUT /snmp-targets/{id}": R(path={"id": "snmp_target"}, body={"hostname": "127.0.0.1", "port": 16161,
                                                                  "version": "v2c", "community": "public",
                                                                  "enabled": False}),
    "POST /snmp-targets/{id}/toggle": R(path={"id": "snmp_target"}, body={}),
    "PUT /snmp-targets/{id}/toggle": R(path={"id": "snmp_target"}, body={}),
    "DELETE /snmp-targets/{id}": R(path={"id": "my_snmp_target"}, late=True),
    "POST /snmp-credential-profiles": R(body={"name": "{uniq:profile}", "version": "v2c", "community": "public"},
                                        save={"my_profile": "id"}),
    "GET /snmp-credential-profiles": R(),
    "GET /snmp-credential-profiles/{id}": R(path={"id": "snmp_profile"}),
    "PUT /snmp-credential-profiles/{id}": R(path={"id": "snmp_profile"}, body={"name": "sweep-profile", "version": "v2c",
                                                                              "community": "public2"}),
    "DELETE /snmp-credential-profiles/{id}": R(path={"id": "my_profile"}, late=True),
    "POST /srlgs": R(body={"name": "{uniq:srlg}", "network_id": "{networkID}", "link_ids": ["{linkID}"]},
                     save={"my_srlg": "id"}),
    "GET /srlgs": R(query={"network_id": "{networkID}"}),
    "GET /srlgs/for-simulation": R(query={"network_id": "{networkID}"}),
    "GET /srlgs/{id}": R(path={"id": "srlg"}),
    "PUT /srlgs/{id}": R(path={"id": "srlg"}, body={"name": "sweep-srlg", "link_ids": ["{linkID}"]}),
    "DELETE /srlgs/{id}": R(path={"id": "my_srlg"}, late=True),
    "GET /srlgs/{id}/members": R(path={"id": "srlg"}),
    "POST /networks": R(body={"name": "{uniq:net}"}, save={"my_network": "id"}),
    "PUT /networks/{networkID}": R(body={"name": "sweep-net", "description": "swept"}),
    "DELETE /networks/{networkID}": R(path={"networkID": "my_network"}, late=True),
    "POST /networks/{networkID}/autonomous-systems": R(path={"networkID": "my_network"}, body={"asn": 65100},
                                                       save={"my_as": "id"}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}": R(body={"asn": 65001, "name": "sweep-as"}),
    "DELETE /networks/{networkID}/autonomous-systems/{asID}": R(path={"networkID": "my_network", "asID": "my_as"},
                                                                late=True),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains": R(
        path={"networkID": "my_network", "asID": "my_as"}, body={"name": "{uniq:rd}"}, save={"my_rd": "id"}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}": R(body={"name": "sweep-rd"}),
    "DELETE /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}": R(
        path={"networkID": "my_network", "asID": "my_as", "rdID": "my_rd"}, late=True),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances": R(
        path={"networkID": "my_network", "asID": "my_as", "rdID": "my_rd"},
        body={"protocol": "ospfv2", "process_id": "{uniq:p}"}, save={"my_pi": "id"}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}": R(
        body={"protocol": "ospfv2", "process_id": "1", "description": "swept"}),
    "DELETE /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}": R(
        path={"networkID": "my_network", "asID": "my_as", "rdID": "my_rd", "piID": "my_pi"}, late=True),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas": R(
        path={"networkID": "my_network", "asID": "my_as", "rdID": "my_rd", "piID": "my_pi"},
        body={"area_id": "0.0.0.1"}, save={"my_area": "id"}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas/{areaID}": R(
        body={"area_id": "0.0.0.0", "area_type": "normal"}),
    "DELETE /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas/{areaID}": R(
        path={"networkID": "my_network", "asID": "my_as", "rdID": "my_rd", "piID": "my_pi", "areaID": "my_area"},
        late=True),
    "POST /collectors": R(body={"name": "{uniq:collector}", "enabled": False, "area_id": "{areaID}", "config": {
        "discovery_mode": "snmp", "snmp": {"target": "127.0.0.1", "community": "public"},
        "hierarchy": {"network": "sweep-net", "asn": 65001, "routing_domain": "sweep-rd", "protocol": "ospfv2",
                      "process_id": "1", "area": "0.0.0.0"}}}, save={"my_collector": "id"}),
    "PUT /collectors/{collectorID}": R(body={"description": "swept"}),
    "POST /collectors/{collectorID}/toggle": R(body={}),
    "PUT /collectors/{collectorID}/toggle": R(body={}),
    "DELETE /collectors/{collectorID}": R(path={"collectorID": "my_collector"}, late=True),
    "DELETE /links/{linkID}": R(path={"linkID": "link_to_delete"}, late=True),
    "POST /dns/refresh": R(body={}),
    "DELETE /alerts": R(late=True, query={"status": "resolved"}),
    "DELETE /alerts/suppressions": R(late=True, query={"rule_id": "{ruleID}", "entity_key": "link:{linkID}"}),
    "POST /alerts/rules": R(body={"name": "{uniq:rule}", "severity": "info", "event_type": "link_removed",
                                  "scope_type": "area", "scope_id": "{areaID}", "condition": {}, "cooldown_secs": 60},
                            save={"my_rule": "id"}),
    "GET /alerts/rules/{ruleID}": R(),
    "PUT /alerts/rules/{ruleID}": R(body={"name": "sweep-rule", "severity": "warning", "event_type": "link_removed",
                                          "scope_type": "area", "scope_id": "{areaID}", "condition": {},
                                          "cooldown_secs": 120}),
    "DELETE /alerts/rules/{ruleID}": R(path={"ruleID": "my_rule"}, late=True),
    "POST /alerts/rules/{ruleID}/toggle": R(body={}),
    "PUT /alerts/rules/{ruleID}/toggle": R(body={}),
    "GET /alerts/rules/{ruleID}/channels": R(),
    "PUT /alerts/rules/{ruleID}/channels": R(body=[{"channel_id": "{channelID}", "notify_on": "both"}]),
    "POST /notifications/channels": R(body={"name": "{uniq:channel}", "channel_type": "webhook", "enabled": False,
                                            "config": {"url": "https://hooks.example.test/x"}},
                                      save={"my_channel": "id"}),
    "GET /notifications/channels": R(),
    "PUT /notifications/channels/{channelID}": R(body={"name": "sweep-channel", "channel_type": "email",
                                                       "enabled": True, "config": EMAIL_CONFIG}),
    "DELETE /notifications/channels/{channelID}": R(path={"channelID": "my_channel"}, late=True),
    "POST /notifications/channels/{channelID}/test": R(body={}, special="channel_test"),
    "POST /maintenance-windows": R(body={"name": "{uniq:window}", "scope_type": "area", "scope_id": "{areaID}",
                                         "start_time": NOW, "end_time": "2030-01-03T00:00:00Z"},
                                   save={"my_window": "id"}),
    "GET /maintenance-windows": R(),
    "GET /maintenance-windows/{windowID}": R(),
    "PUT /maintenance-windows/{windowID}": R(body={"name": "sweep-window", "scope_type": "area",
                                                   "scope_id": "{areaID}", "start_time": NOW,
                                                   "end_time": "2030-01-04T00:00:00Z"}),
    "DELETE /maintenance-windows/{windowID}": R(path={"windowID": "my_window"}, late=True),
    "POST /icon-packs/import": R(body={"name": "{uniq:pack}", "data": "{stencil}"}, save={"my_pack": "id"}),
    "PUT /icon-packs/{packID}/icons/{iconID}": R(body={"device_type": "router"}),
    "POST /icon-packs/{packID}/icons/{iconID}/duplicate": R(body={}),
    "DELETE /icon-packs/{packID}": R(path={"packID": "my_pack"}, late=True),
    "POST /bgp/targets": R(body={"name": "{uniq:bmp}", "router_ip": "10.77.9.{n}", "as_id": "{asID}",
                                 "routing_domain_id": "{rdID}", "rib_mode": "loc_rib", "history_mode": "off",
                                 "enabled": False}, save={"my_bmp": "id"}),
    "PUT /bgp/targets/{id}": R(path={"id": "bmp_target"}, body={"name": "sweep-bmp", "router_ip": "10.77.0.1",
                                                                "as_id": "{asID}", "routing_domain_id": "{rdID}",
                                                                "rib_mode": "loc_rib", "history_mode": "off"}),
    "POST /bgp/targets/{id}/toggle": R(path={"id": "bmp_target"}, body={}),
    "PUT /bgp/targets/{id}/toggle": R(path={"id": "bmp_target"}, body={}),
    "DELETE /bgp/targets/{id}": R(path={"id": "my_bmp"}, late=True),
    "POST /bgp/roa/import": R(query={"as_id": "{asID}", "source": "sweep"}, body={"roas": [
        {"prefix": "10.77.0.0/16", "max_length": 24, "asn": 65001}]}),
    "POST /bgpls/peers": R(body={"name": "{uniq:bgpls}", "peer_address": "127.0.0.{n}", "peer_port": 1179,
                                 "local_as": 65001, "remote_as": 65002, "as_id": "{asID}",
                                 "routing_domain_id": "{rdID}", "enabled": False}, save={"my_bgpls": "id"}),
    "PUT /bgpls/peers/{id}": R(path={"id": "bgpls_peer"}, body={"name": "sweep-bgpls", "peer_address": "127.0.0.1",
                                                                "peer_port": 1179, "local_as": 65001,
                                                                "remote_as": 65002, "as_id": "{asID}",
                                                                "routing_domain_id": "{rdID}"}),
    "POST /bgpls/peers/{id}/toggle": R(path={"id": "bgpls_peer"}, body={}),
    "PUT /bgpls/peers/{id}/toggle": R(path={"id": "bgpls_peer"}, body={}),
    "DELETE /bgpls/peers/{id}": R(path={"id": "my_bgpls"}, late=True),
    # Administrators
    "GET /settings/system": R(),
    "PUT /settings/system": R(body={"settings": {"display.device_name_mode": "hostname"}}),
    "GET /users": R(),
    "POST /users": R(body={"username": "{uniq:user}", "password": "Sweep-Passw0rd!", "role": "operator"},
                     save={"my_user": "id"}),
    "GET /users/{userID}": R(),
    "PUT /users/{userID}": R(body={"display_name": "Spare", "role": "operator", "is_active": True}),
    "PUT /users/{userID}/password": R(body={"password": "Sweep-Passw0rd-3!"}),
    "DELETE /users/{userID}/mfa": R(),
    "DELETE /users/{userID}": R(path={"userID": "my_user"}, late=True),
    "PUT /layouts/{layoutID}/set-default": R(body={}),
    "PUT /areas/{areaID}/layouts/{layoutID}/set-default": R(body={}),
    "POST /api-keys": R(body={"name": "{uniq:key}", "role": "operator", "read_only": True},
                        save={"my_key": "api_key.id"}),
    "GET /api-keys": R(),
    "DELETE /api-keys/{keyID}": R(path={"keyID": "my_key"}, late=True),
    "GET /admin/auth-providers": R(),
    "POST /admin/auth-providers": R(body={"name": "{uniq:ldap}", "provider_type": "ldap", "type": "ldap",
                                          "enabled": False, "config": {"url": "ldap://127.0.0.1:389",
                                                                       "base_dn": "dc=example,dc=test"}},
                                    save={"my_provider": "id"}),
    "GET /admin/auth-providers/{providerID}": R(),
    "PUT /admin/auth-providers/{providerID}": R(body={"name": "sweep-ldap", "provider_type": "ldap", "type": "ldap",
                                                      "enabled": True, "secret": "svc-secret",
                                                      "config": "{directory}"}),
    "POST /admin/auth-providers/{providerID}/toggle": R(body={}),
    "PUT /admin/auth-providers/{providerID}/toggle": R(body={}),
    "DELETE /admin/auth-providers/{providerID}": R(path={"providerID": "my_provider"}, late=True),
    "POST /admin/auth-providers/{providerID}/test": R(body={}, field={"overall": "ok"}),
    "GET /admin/scim-tokens": R(),
    "POST /admin/scim-tokens": R(body={"description": "{uniq:scim}", "provider_id": "{providerID}"},
                                 save={"my_scim_token": "id"}),
    "DELETE /admin/scim-tokens/{id}": R(path={"id": "my_scim_token"}, late=True),
    "GET /sessions": R(),
    "DELETE /sessions/{sessionID}": R(late=True),
    "DELETE /sessions/user/{userID}": R(late=True, after=["DELETE /sessions/{sessionID}"]),
    "GET /audit-log": R(),
    "DELETE /admin/ssh/known-hosts": R(query={"host": "10.77.0.1"}),
    "GET /logs": R(),
    "GET /admin/backup": R(),
    "GET /admin/backup/database": R(special="database_dump"),
    "POST /admin/restore": R(special="config_restore"),
    "POST /admin/restore/database": R(raw=b"", content_type="multipart/form-data; boundary=sweep", late=True, want=[400]),
    "GET /admin/deleted-areas": R(),
    "DELETE /admin/history": R(query={"area_ids": str(uuid.UUID(int=9))}, late=True),
}

def nested_channel_document(depth):
    config = '{"k":' * depth + "1" + "}" * depth
    return ('{"version":"1.0","notification_channels":[{"name":"deep-%d","channel_type":"webhook",'
            '"enabled":false,"config":%s}]}' % (depth, config))


def long_font_stencil():
    """The stencil with "url(" and 60,000 more characters as the font of every
    Character row its masters have, and text for those rows to style."""
    path = os.path.join(WORK, "stencil.vssx")
    src = zipfile.ZipFile(path)
    out = io.BytesIO()
    font = "url(" + "A" * 60000
    fonts = 0
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename.startswith("visio/masters/master") and info.filename.endswith(".xml"):
                text = data.decode("utf-8")
                text, n = re.subn(r"""(N=['"]Font['"] V=)(['"])[^'"]*\2""", lambda m: m.group(1) + m.group(2) + font + m.group(2),
                                  text)
                fonts += n
                # Text the Character rows apply to (the masters' own texts are empty).
                text = re.sub(r"(<cp IX=['\"]0['\"]\s*/>)\s*</Text>", r"\1long font</Text>", text)
                data = text.encode("utf-8")
            z.writestr(info, data)
    if fonts == 0:
        raise RuntimeError("the stencil has no Character row to give the long font to")
    return base64.b64encode(out.getvalue()).decode()


def shared_part_stencil(masters, text_bytes):
    """A few kilobytes of upload whose `masters` masters all name one part, the box of
    the shared-part seed with its text grown to `text_bytes`: what it would store is
    the part's drawing once per master."""
    seed = os.path.join(SOURCE, "fuzz/vsdx/stencil_seeds/shared_part.vssx")
    src = zipfile.ZipFile(seed)
    part = src.read("visio/masters/master1.xml").decode("utf-8").replace("<Text>r</Text>",
                                                                         "<Text>" + "r" * text_bytes + "</Text>")
    ns = ("xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
          "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'")
    listed = "".join("<Master ID='%d' NameU='Router %d' Name='Router %d'><Rel r:id='rId%d'/></Master>"
                     % (i + 2, i, i, i + 1) for i in range(masters))
    rels = "".join("<Relationship Id='rId%d' Type='http://schemas.microsoft.com/visio/2010/relationships/master' "
                   "Target='master1.xml'/>" % (i + 1) for i in range(masters))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", src.read("[Content_Types].xml"))
        z.writestr("visio/masters/_rels/masters.xml.rels", "<?xml version='1.0' encoding='UTF-8'?><Relationships "
                   "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>" + rels + "</Relationships>")
        z.writestr("visio/masters/masters.xml", "<Masters " + ns + ">" + listed + "</Masters>")
        z.writestr("visio/masters/master1.xml", part)
    return base64.b64encode(out.getvalue()).decode()


def text_box_stencil(name, width, text):
    """One master, a box `width` inches wide and 1 high without text margins whose text
    is `text`: a small upload whose drawing wraps into a line per word."""
    seed = os.path.join(SOURCE, "fuzz/vsdx/stencil_seeds/shared_part.vssx")
    src = zipfile.ZipFile(seed)
    ns = ("xmlns='http://schemas.microsoft.com/office/visio/2012/main' "
          "xmlns:r='http://schemas.openxmlformats.org/officeDocument/2006/relationships'")
    shape = ("<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='%s'/>"
             "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0'/><Cell N='LocPinY' V='0'/>"
             "<Cell N='LeftMargin' V='0'/><Cell N='RightMargin' V='0'/><Cell N='TopMargin' V='0'/>"
             "<Cell N='BottomMargin' V='0'/><Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'>"
             "<Cell N='X' V='0'/><Cell N='Y' V='0'/></Row><Row T='RelLineTo' IX='2'><Cell N='X' V='1'/>"
             "<Cell N='Y' V='1'/></Row></Section><Text>" % width) + text + "</Text></Shape>"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", src.read("[Content_Types].xml"))
        z.writestr("visio/masters/_rels/masters.xml.rels", "<?xml version='1.0' encoding='UTF-8'?><Relationships "
                   "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'><Relationship Id='rId1' "
                   "Type='http://schemas.microsoft.com/visio/2010/relationships/master' Target='master1.xml'/>"
                   "</Relationships>")
        z.writestr("visio/masters/masters.xml", "<Masters " + ns + "><Master ID='2' NameU='%s' Name='%s'>"
                   "<Rel r:id='rId1'/></Master></Masters>" % (name, name))
        z.writestr("visio/masters/master1.xml", "<MasterContents " + ns + "><Shapes>" + shape +
                   "</Shapes></MasterContents>")
    return base64.b64encode(out.getvalue()).decode()


def long_font_dropped(who, r):
    """The pack imported from the long-font stencil: each icon is drawn (its PNG) and
    its SVG names no font of that length, as for a font the drawing does not know."""
    j = r.json() or {}
    icons = j.get("icons") or []
    if not icons:
        fail("long-font stencil: no icons imported: %r" % r.raw[:300])
        return False
    for icon in icons:
        base = "/icon-packs/%s/icons/%s" % (j.get("id"), icon.get("id"))
        svg = call_as(who, route_of("GET", "/icon-packs/{packID}/icons/{iconID}/svg"), "GET", base + "/svg")
        png = call_as(who, route_of("GET", "/icon-packs/{packID}/icons/{iconID}/png"), "GET", base + "/png")
        if not alive():
            fail("long-font stencil: the process ended drawing " + base)
            raise SystemExit(1)
        if svg.status != 200 or b"A" * 257 in svg.raw:
            fail("long-font stencil: %s/svg: %d, long font %s" % (base, svg.status,
                                                                  "kept" if b"A" * 257 in svg.raw else "dropped"))
            return False
        if png.status != 200 or not png.raw.startswith(b"\x89PNG"):
            fail("long-font stencil: %s/png: %d %r" % (base, png.status, png.raw[:100]))
            return False
    return True


def crash_rows():
    # An icon whose stored drawing the renderer cannot draw (rows may come from a
    # restore): its PNG is the fallback picture, answered 200 like any other.
    IDS["broken_icon"] = psql(
        "INSERT INTO icon_pack_icon (pack_id, name, svg_data, width, height) VALUES ('%s', 'sweep-broken', "
        "'<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"-1\" height=\"0\"><rect', 1, 1) RETURNING id"
        % IDS["packID"])
    return [
        ("a pack icon the renderer cannot draw, as PNG: the fallback picture", "operator", "GET",
         "/icon-packs/{packID}/icons/{iconID}/png", "/icon-packs/%s/icons/%s/png" % (IDS["packID"], IDS["broken_icon"]),
         {}, [200], "fallback"),
        ("the built-in router icon as PNG, lowest role", "operator", "GET",
         "/icon-packs/builtin/{pack}/icons/{deviceType}/png", "/icon-packs/builtin/default/icons/router/png", {},
         [200], "png"),
        ("a pack icon as PNG, lowest role", "operator", "GET", "/icon-packs/{packID}/icons/{iconID}/png",
         "/icon-packs/%s/icons/%s/png" % (IDS["packID"], IDS["iconID"]), {}, [200], "png"),
        ("deleting an icon pack", "engineer", "DELETE", "/icon-packs/{packID}", "/icon-packs/%s" % IDS["packID"],
         {}, [204], None),
        ("configuration import as plain text, a channel configuration 50,000 deep", "admin", "POST", "/admin/restore",
         "/admin/restore", {"raw": nested_channel_document(50000), "content_type": "text/plain"}, [400],
         "invalid JSON: JSON nested too deeply"),
        ("configuration import as plain text, a channel configuration 5,000 deep", "admin", "POST", "/admin/restore",
         "/admin/restore", {"raw": nested_channel_document(5000), "content_type": "text/plain"}, [400],
         "invalid JSON: JSON nested too deeply"),
        ("stencil import whose Character Font is url( and 60,000 characters", "engineer", "POST",
         "/icon-packs/import", "/icon-packs/import", {"body": {"name": "long-font", "data": long_font_stencil()}},
         [201], "long_font"),
        ("stencil import of a few kilobytes whose 200 masters name one 1.4 MiB part: refused before anything is "
         "stored", "engineer", "POST", "/icon-packs/import", "/icon-packs/import",
         {"body": {"name": "shared-part-200", "data": shared_part_stencil(200, 1400 << 10)}}, [413],
         "stencil too large: its icons hold more than 32 MiB of SVG"),
        ("the same part named by 40 masters with a small text: imported whole", "engineer", "POST",
         "/icon-packs/import", "/icon-packs/import",
         {"body": {"name": "shared-part-40", "data": shared_part_stencil(40, 1)}}, [201], "icons=40"),
        # Texts that wrap into a line per byte or two: the drawing stops at the icon's
        # bound while it is laid out, and the master is skipped.
        ("stencil import of one master whose text is 30 MiB of hyphens in a box 0.05 inch wide", "engineer",
         "POST", "/icon-packs/import", "/icon-packs/import",
         {"body": {"name": "hyphens-30m", "data": text_box_stencil("Hyphens", "0.05", "-" * (30 << 20))}}, [400],
         "no icons could be converted from the stencil"),
        ("stencil import of one master whose text is 30 MiB of \"a\" lines", "engineer", "POST",
         "/icon-packs/import", "/icon-packs/import",
         {"body": {"name": "lines-30m", "data": text_box_stencil("Lines", "1", "a\n" * (15 << 20))}}, [400],
         "no icons could be converted from the stencil"),
        ("the hyphen box with 40,000 hyphens, within the icon's bound: imported whole", "engineer", "POST",
         "/icon-packs/import", "/icon-packs/import",
         {"body": {"name": "hyphens-40k", "data": text_box_stencil("Hyphens", "0.05", "-" * 40000)}}, [201],
         "tspans=40000"),
    ]



# ---------------------------------------------------------------------------------
# The API document: each answer against the response it describes

DOC = {}
OPS = {}
VALIDATED = {"checked": 0, "no schema": 0, "not described": 0}
UNDESCRIBED = set()


def load_document():
    """The running binary's own description of what it serves (public, like the table)."""
    r = send("GET", "/api-reference/openapi.json", pick_address([], ADDRESSES[1998]), prefix="")
    doc = r.json()
    if r.status != 200 or not isinstance(doc, dict) or not str(doc.get("openapi", "")).startswith("3."):
        raise RuntimeError("the API document: %d %r" % (r.status, r.raw[:200]))
    DOC.update(doc)
    for pattern, item in (doc.get("paths") or {}).items():
        for method, op in item.items():
            if method.upper() in ("GET", "PUT", "POST", "DELETE", "PATCH") and isinstance(op, dict):
                OPS[method.upper() + " " + pattern] = op


def document_holds():
    """The served document's references resolve and its defaults and examples fit
    their schemas (the check the declarations' own test makes of the same document)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import openapi_check
    checked = openapi_check.check(DOC)
    for f in checked.faults:
        fail("the API document: " + f)
    print("the API document: %(references)d references, %(defaults)d defaults, %(examples)d examples checked"
          % checked.counts)


def lint_served_document():
    """The served document (it lists the routes outside the groups too: /health,
    /version, the sign-in redirects) under the linter's project rules: no problem but
    the places its ignore file lists, each with why (testdata/lint)."""
    lint = os.path.join(SOURCE, "internal/api/testdata/lint")
    cli = os.path.join(lint, "node_modules/.bin/redocly")
    if not os.path.exists(cli):
        fail("the linter is not installed in %s (scripts/deps runs npm ci there)" % lint)
        return
    work = os.path.join(WORK, "lint")
    os.makedirs(work, exist_ok=True)
    for f in ("redocly.yaml", ".redocly.lint-ignore.yaml"):
        with open(os.path.join(lint, f)) as src, open(os.path.join(work, f), "w") as dst:
            dst.write(src.read())
    with open(os.path.join(work, "openapi.json"), "w") as f:
        json.dump(DOC, f, indent=1)
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
    r = subprocess.run([cli, "lint", "openapi.json", "--config", "redocly.yaml", "--format=stylish",
                        "--max-problems=1000"], cwd=work, env=env, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        fail("the served document under the linter's rules:\n" + (r.stdout + r.stderr)[-6000:])
    else:
        print("the served document lints clean under the project's rules")


def deref(node):
    """A Response or Media object that is a $ref, followed within the document."""
    seen = 0
    while isinstance(node, dict) and "$ref" in node and seen < 20:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise RuntimeError("the API document refers outside itself: " + ref)
        node = DOC
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        seen += 1
    return node


def described_response(op, status):
    """The Response object for `status`: its own, its range's, or (for an error) the
    operation's default, which the document gives as its error answer. A success the
    document does not list is not described, rather than judged as an error."""
    responses = op.get("responses") or {}
    keys = [str(status), "%dXX" % (status // 100), "%dxx" % (status // 100)]
    if status >= 400:
        keys.append("default")
    for key in keys:
        if key in responses:
            return deref(responses[key])
    return None


def media_for(content, ctype):
    if ctype in content:
        return content[ctype]
    major = ctype.split("/")[0]
    return content.get(major + "/*") or content.get("*/*")


# What a route may hold is part of its declaration (the operation's x-lantix-work);
# the sweep holds each route to it. The cost pass's bounds of the store kind, judged by
# memory and by the store's work (blocks touched), never by time, which moves with
# the machine's load: a request that peaks above STORE_PEAK, or whose store work grows
# with the whole table (from the smaller size of a shape to the larger, by more than
# WORK_SHARE of the table's own growth and by more than WORK_FLOOR blocks), must be
# declared heavy. A page of a bounded size read from an index grows with the index's
# depth only.
STORE_PEAK = 32 << 20
WORK_FLOOR = 2000          # blocks (16 MB of pages): growth under this is not judged
WORK_SHARE = 0.5
WORK_KINDS = ("lane", "open", "store", "stream", "heavy")
DEADLINES = ("lane", "reads", "writes", "reports", "simulations", "exports", "imports")


def work_of(key):
    return (OPS.get(key) or {}).get("x-lantix-work") or {}


def declared_work_holds():
    """Every operation declares what it may hold."""
    for key, op in sorted(OPS.items()):
        w = op.get("x-lantix-work")
        if not isinstance(w, dict) or w.get("kind") not in WORK_KINDS or w.get("deadline") not in DEADLINES or \
                not isinstance(w.get("reads_only"), bool):
            fail("%s: the document declares no valid x-lantix-work: %r" % (key, w))


def grows_with_table(small, large, factor):
    """Store work (blocks) at a shape's smaller and larger size, the larger `factor`
    times the smaller: whether it grows with the table rather than staying a page's."""
    return large - small > WORK_FLOOR and large - small > WORK_SHARE * (factor - 1) * max(small, 0)


def check_declared_work(key, name, r, peak=None, work=None, report=None):
    """The answer against what its route declares it may hold: a streamed (chunked)
    answer only from a stream or a heavy route; in the cost pass, a peak past the store
    kind's bound only from a heavy route, and store work that grows with the whole table
    (`work`: the blocks at the smaller and the larger size and their ratio) only from a
    heavy route or a stream (a stream is paged: its work is its transfer's)."""
    report = report or fail
    if key not in OPS or r.status < 200 or r.status >= 400:
        return
    kind = work_of(key).get("kind")
    chunked = "chunked" in (r.header("Transfer-Encoding") or "").lower()
    if chunked and kind not in ("stream", "heavy"):
        report("%s: the answer is streamed (chunked), but the route is declared %r: declare it a stream or heavy" %
             (name, kind))
    if kind == "heavy":
        return
    if peak is not None and peak > STORE_PEAK:
        report("%s: peak %+.1f MB passes the store kind's bound (%d MB), but the route is declared %r: declare it "
             "heavy" % (name, peak / (1 << 20), STORE_PEAK >> 20, kind))
    if work is not None and kind != "stream" and grows_with_table(*work):
        small, large, factor = work
        report("%s: its store work grows with the whole table (%d to %d blocks for a table %.1f times larger), but "
               "the route is declared %r: declare it heavy" % (name, small, large, factor, kind))


def declaration_check_holds():
    """The check itself, on answers made here: it refuses what it must refuse and passes
    the rest, so that a sweep that finds nothing has not simply looked at nothing."""
    key = "GET /declaration-check"
    saved = OPS.get(key)
    streamed = Resp(200, [("Transfer-Encoding", "chunked")], b"")
    whole = Resp(200, [("Content-Length", "2")], b"{}")
    grows = (1000, 1000 + 2 * WORK_FLOOR + 1, 3.0)      # a scan of the table: three times the work
    page = (10 * WORK_FLOOR, 11 * WORK_FLOOR + 1, 3.0)  # pages: past the floor, far under the table's growth
    small = (10, 10 + WORK_FLOOR, 3.0)                     # tripled, but under the floor
    cases = [
        ("store", streamed, None, None, True),
        ("stream", streamed, None, None, False),
        ("heavy", streamed, None, None, False),
        ("store", whole, None, None, False),
        ("store", whole, STORE_PEAK + 1, None, True),
        ("stream", whole, STORE_PEAK + 1, None, True),
        ("stream", streamed, 1 << 20, grows, False),
        ("heavy", whole, 4 * STORE_PEAK, grows, False),
        ("store", whole, 1 << 20, grows, True),
        ("lane", whole, 1 << 20, grows, True),
        ("store", whole, STORE_PEAK, page, False),
        ("store", whole, 1 << 20, small, False),
        ("store", Resp(503, [("Transfer-Encoding", "chunked")], b""), STORE_PEAK * 2, grows, False),
    ]
    wrong = []
    for kind, r, peak, work, refused in cases:
        OPS[key] = {"x-lantix-work": {"kind": kind, "deadline": "reads", "reads_only": True}}
        found = []
        check_declared_work(key, "check", r, peak=peak, work=work, report=found.append)
        if bool(found) != refused:
            wrong.append((kind, r.status, peak, work, refused))
    if saved is None:
        del OPS[key]
    else:
        OPS[key] = saved
    for w in wrong:
        fail("the declaration check judged %r wrongly (want refused: %s)" % (w[:4], w[4]))
    print("declaration check: %d cases judged as meant" % (len(cases) - len(wrong)))


def read_only_writes():
    """A route declared as only reading runs its statements in read-only transactions:
    a write it makes fails there, and the server logs the failure. None may appear."""
    path = os.environ.get("SWEEP_LOG")
    if not path or not os.path.exists(path):
        fail("the server's log is not given (SWEEP_LOG): the read-only routes' writes cannot be looked for")
        return
    with open(path, errors="replace") as f:
        lines = [l for l in f if "read-only transaction" in l]
    for l in lines[:20]:
        fail("a route declared as only reading wrote: " + l.strip()[:400])
    print("writes of routes declared as only reading: %d" % len(lines))


def check_against_document(key, name, r):
    """The answer's body against the schema the document gives for its status. What the
    document does not describe is counted, not judged: the check grows with it."""
    op = OPS.get(key)
    if op is None or r.status < 200 or r.status == 101:
        return
    desc = described_response(op, r.status)
    if desc is None:
        VALIDATED["not described"] += 1
        UNDESCRIBED.add("%s %d" % (key, r.status))
        fail("%s: answered %d, which the document does not list for the operation (%s): %r" %
             (name, r.status, ", ".join(sorted(op.get("responses") or {})), r.raw[:200]))
        return
    content = desc.get("content")
    if not content or (not r.raw and r.status in (204, 304)):
        VALIDATED["no schema"] += 1
        return
    ctype = (r.header("Content-Type") or "").split(";")[0].strip().lower()
    media = media_for(content, ctype)
    if media is None:
        fail("%s: %d answered as %r; the document describes %s" % (name, r.status, ctype, sorted(content)))
        return
    schema = deref(media).get("schema")
    if schema is None:
        VALIDATED["no schema"] += 1
        return
    if not (ctype == "application/json" or ctype.endswith("+json")):
        VALIDATED["no schema"] += 1  # a schema of a non-JSON body (a PNG, a CSV) is not a JSON instance
        return
    try:
        instance = json.loads(r.raw)
    except ValueError as e:
        fail("%s: %d says %s but is not JSON: %s" % (name, r.status, ctype, e))
        return
    errors = sorted(validator_for(schema).iter_errors(instance), key=lambda e: list(e.absolute_path))
    VALIDATED["checked"] += 1
    if errors:
        e = errors[0]
        fail("%s: %d does not match the document's schema at %s: %s (%d errors)" %
             (name, r.status, "/".join(str(p) for p in e.absolute_path) or "(root)", e.message[:300], len(errors)))

def coerce(text, schema):
    """A query value (text) as the type its schema names, for validation."""
    schema = deref(schema or {})
    kind = schema.get("type")
    kinds = kind if isinstance(kind, list) else [kind]
    try:
        if "integer" in kinds:
            return int(text)
        if "number" in kinds:
            return float(text)
    except ValueError:
        return text
    if "boolean" in kinds and text in ("true", "false"):
        return text == "true"
    if "array" in kinds:
        return text.split(",")
    return text


def check_request(key, name, query, body):
    """The request a row sends against the operation's declaration, where the document
    has one: the query parameters it names (an undeclared one, a required one left out
    or a value outside its schema is the row's or the document's fault), and the JSON
    body against the request schema."""
    op = OPS.get(key)
    if op is None:
        return
    method, pattern = key.split(" ", 1)
    params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    declared = {p.get("name"): p for p in params if p.get("in") == "query"}
    if declared:
        for q in query or {}:
            if q not in declared:
                fail("%s: sends the query parameter %r, which the document does not declare (%s)" %
                     (name, q, ", ".join(sorted(declared))))
        for q, p in declared.items():
            if p.get("required") and q not in (query or {}):
                fail("%s: leaves out the required query parameter %r" % (name, q))
            elif q in (query or {}) and "schema" in p:
                errors = list(validator_for(p["schema"]).iter_errors(coerce(str(query[q]), p["schema"])))
                if errors:
                    fail("%s: query %s=%r: %s" % (name, q, query[q], errors[0].message[:200]))
    content = (deref(op.get("requestBody") or {}).get("content") or {})
    media = content.get("application/json")
    if body is not None and media and "schema" in deref(media):
        errors = sorted(validator_for(deref(media)["schema"]).iter_errors(body), key=lambda e: list(e.absolute_path))
        if errors:
            e = errors[0]
            fail("%s: the request body does not match the document's schema at %s: %s" %
                 (name, "/".join(str(x) for x in e.absolute_path) or "(root)", e.message[:300]))


def validator_for(schema):
    return jsonschema.Draft202012Validator(schema, resolver=jsonschema.RefResolver("", DOC),
                                           format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)


# ---------------------------------------------------------------------------------
# Running the table


def fill(value, who, n):
    """Template substitution: "{key}" from IDS, "{uniq:prefix}", "{me}", "{n}"."""
    if isinstance(value, dict):
        return {k: fill(v, who, n) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, who, n) for v in value]
    if not isinstance(value, str) or "{" not in value:
        return value
    if value.startswith("{uniq:") and value.endswith("}"):
        return uniq("sweep-" + value[6:-1])
    if value == "{stencil}":
        return stencil_base64()
    if value == "{directory}":
        return directory_config()
    out = value.replace("{n}", str(n % 250 + 2))
    if who is not None:
        out = out.replace("{me}", who.name).replace("{my_password}", who.password)
        # The rows this role made come first: "{my_x}" is the role's own "my_x".
        for k, v in IDS.items():
            if k.startswith(who.role + "/") and isinstance(v, str):
                out = out.replace("{" + k[len(who.role) + 1:] + "}", v)
    for k, v in IDS.items():
        if isinstance(v, str):
            out = out.replace("{" + k + "}", v)
    return out


def lookup(source, who):
    if who is not None and (who.role + "/" + source) in IDS:
        return IDS[who.role + "/" + source]
    return IDS.get(source)


def path_of(pattern, row, who):
    out = pattern
    for part in pattern.split("/"):
        if part.startswith("{") and part.endswith("}"):
            name = part[1:-1]
            source = row.get("path", {}).get(name, name)
            value = source[1:] if source.startswith("=") else lookup(source, who)
            if value is None:
                value = str(uuid.uuid4())
            out = out.replace(part, urllib.parse.quote(str(value), safe=""), 1)
    q = fill(row.get("query"), who, 0)
    if q:
        out += "?" + urllib.parse.urlencode(q)
    return out, q


STATS = {}


ANSWERS = open(os.environ["SWEEP_ANSWERS"], "w") if os.environ.get("SWEEP_ANSWERS") else None


def server_fault(name, key, r):
    """Whether the answer is a fault of the server (recorded): the process ended (which
    ends the run), no answer, a 429 the pacing should have kept away, or a 5xx (a 502
    only from a route that tests an upstream)."""
    if not alive():
        fail(name + ": the process ended")
        raise SystemExit(1)
    if r.status == 429:
        fail(name + ": 429: the pacing let a burst reach a limiter")
    elif r.status == 0:
        fail(name + ": no answer (" + r.raw.decode(errors="replace")[:200] + ")")
    elif r.status >= 500 and not (r.status == 502 and key in UPSTREAM):
        fail("%s: %d %s" % (name, r.status, r.raw[:300]))
    else:
        return False
    return True


def judge(key, who, r):
    name = "%s as %s" % (key, who.name if who else "nobody")
    STATS[r.status] = STATS.get(r.status, 0) + 1
    if ANSWERS:
        ANSWERS.write("%s\t%s\t%d\t%s\n" % (key, who.role if who else "-", r.status,
                                              (r.message() or r.raw[:80].decode(errors="replace")).replace("\n", " ")))
        ANSWERS.flush()
    if server_fault(name, key, r):
        pass
    elif who is not None and not permitted(ROUTE_BY_KEY[key], who.role) and r.status != 403:
        fail("%s: %d, but the route is not for the role %s: want 403" % (name, r.status, who.role))
    check_against_document(key, name, r)
    check_declared_work(key, name, r)
    return r


def permitted(route, role):
    """Whether the route's group and guard admit a session of `role`."""
    if route["group"] in ("Writers",) and role == "operator":
        return False
    if route["group"] == "Administrators" and role != "admin":
        return False
    guard = route["guard"]
    if guard == 'role "admin" only' and role != "admin":
        return False
    if guard == 'roles "admin" and "engineer" only' and role == "operator":
        return False
    return True


def special(kind, key, who, route):
    """Rows whose request depends on an earlier answer."""
    if kind == "refresh":
        return call_as(who, route, "POST", "/auth/refresh", body={})
    if kind == "login_mfa":
        return call_as(None, route, "POST", "/auth/login/mfa", body={"mfa_token": "not-a-token", "code": "000000"})
    if kind == "password":
        new = who.password + "x"
        r = call_as(who, route, "PUT", "/auth/password", body={"current_password": who.password, "new_password": new})
        if r.status == 200:
            who.password = new
            who.cookies.update(r.cookies())
        return r
    if kind == "mfa":
        if key == "POST /auth/mfa/totp":
            r = call_as(who, route, "POST", "/auth/mfa/totp", body={})
            j = r.json() or {}
            who.mfa_secret = j.get("secret")
            return r
        if key == "POST /auth/mfa/totp/confirm":
            r = call_as(who, route, "POST", "/auth/mfa/totp/confirm",
                        body={"code": totp(who.mfa_secret) if who.mfa_secret else "000000"})
            j = r.json() or {}
            if r.status == 200:
                who.recovery_codes = j.get("recovery_codes") or []
            return r
        # A recovery code: the confirmation's TOTP code may not be used twice.
        codes = who.recovery_codes or ["none"]
        r = call_as(who, route, "DELETE", "/auth/mfa/totp", body={"password": who.password, "recovery_code": codes[0]})
        if r.status == 200:
            who.mfa_secret = None
        return r
    if kind == "channel_test":
        before = len(RELAY.messages)
        r = call_as(who, route, "POST", "/notifications/channels/%s/test" % IDS["channelID"], body={})
        if r.status == 200 and len(RELAY.messages) != before + 1:
            fail("channel test as %s: answered 200 but the relay received %d mails" % (who.name,
                                                                                      len(RELAY.messages) - before))
        return r
    if kind == "database_dump":
        r = call_as(who, route, "GET", "/admin/backup/database")
        if r.status == 200:
            IDS["dump"] = r.raw
        return r
    if kind == "config_restore":
        doc = call_as(admin(), route_of("GET", "/admin/backup"), "GET", "/admin/backup")
        return call_as(who, route, "POST", "/admin/restore", raw=doc.raw if doc.status == 200 else b"{}",
                       content_type="application/json")
    raise RuntimeError(kind)


def run_row(key, row, who, n):
    route = ROUTE_BY_KEY[key]
    if "special" in row:
        r = judge(key, who, special(row["special"], key, who, route))
        note_scheme(key, who, r)
        expect(key, row, who, r)
        return r
    method, pattern = key.split(" ", 1)
    kw = {}
    if "body" in row:
        kw["body"] = fill(row["body"], who, n)
    if "raw" in row:
        kw["raw"] = row["raw"]
    if "content_type" in row:
        kw["content_type"] = row["content_type"]
    if row.get("ws"):
        kw["ws"] = True
    if route["group"] == "SCIM" and who is not None:
        who = scim_principal()
    path, query = path_of(pattern, row, who)
    if who is None or permitted(route, who.role):
        check_request(key, "%s as %s" % (key, who.name if who else "nobody"), query,
                      kw.get("body") if "raw" not in kw else None)
    r = judge(key, who, call_as(who, route, method, path, **kw))
    note_scheme(key, who, r)
    if who is None or who.kind == "session" or route["group"] == "SCIM":
        expect(key, row, who, r)
    if row.get("save") and r.status in (200, 201) and (who is None or who.kind in ("session", "bearer")):
        j = r.json()
        if isinstance(j, dict):
            for id_key, field in row["save"].items():
                v = j
                for part in field.split("."):
                    v = v.get(part) if isinstance(v, dict) else None
                if v is not None:
                    IDS[id_key] = str(v)
                    if who is not None:
                        IDS[who.role + "/" + id_key] = str(v)
    return r


def expect(key, row, who, r):
    """A valid request from a role the route admits succeeds (2xx; 101 for a websocket),
    unless its row names the answer it gets instead (an ID that no row has, say)."""
    if who is not None and not permitted(ROUTE_BY_KEY[key], who.role):
        return
    want = row.get("want_nobody") if who is None and "want_nobody" in row else row.get("want")
    if who is not None and who.role in row.get("refused_for", ()):
        want = [403]  # the handler admits fewer roles than its group
    ok = r.status in want if want else (200 <= r.status < 300 or (row.get("ws") and r.status == 101))
    if not ok:
        fail("%s as %s: %d, want %s: %r" % (key, who.name if who else "nobody", r.status, want or "2xx",
                                           r.raw[:200]))
    elif "field" in row and any((r.json() or {}).get(k) != v for k, v in row["field"].items()):
        fail("%s as %s: %r, want the fields %r" % (key, who.name if who else "nobody", r.raw[:400], row["field"]))
    elif "redirect" in row and row["redirect"] not in (r.header("Location") or ""):
        fail("%s as %s: redirected to %r, want a location with %r" % (key, who.name if who else "nobody",
                                                                     r.header("Location"), row["redirect"]))


# ---------------------------------------------------------------------------------
# The security schemes the document declares: each one signed in through and honoured


EXERCISED = {}  # (operation key, use) -> the status the server answered through it
KEY_PRINCIPALS = {}


def scheme_use(scheme):
    """How a client uses a declared scheme: "session" (the cookie login sets), ("header",
    name) (an API key in that header) or "bearer" (a SCIM token); None for a scheme
    this client does not know how to use."""
    kind, where = scheme.get("type"), scheme.get("in")
    if kind == "apiKey" and where == "cookie" and scheme.get("name") == "lantix_access":
        return "session"
    if kind == "apiKey" and where == "header" and scheme.get("name"):
        return ("header", scheme["name"])
    if kind == "http" and str(scheme.get("scheme", "")).lower() == "bearer":
        return "bearer"
    return None


def declared_uses(doc, key, failures):
    """The uses of every scheme the operation's security lists (the document's own
    security when the operation has none); an undefined or unusable one is a failure."""
    op = doc["paths"][key.split(" ", 1)[1]][key.split(" ", 1)[0].lower()]
    security = op.get("security", doc.get("security") or [])
    schemes = (doc.get("components") or {}).get("securitySchemes") or {}
    uses = []
    for requirement in security:
        for name in requirement:
            if name not in schemes:
                failures.append("%s: its security names the scheme %r, which the document does not define" % (key, name))
                continue
            use = scheme_use(schemes[name])
            if use is None:
                failures.append("%s: the scheme %r (%s) is one this client does not know how to use" %
                                (key, name, json.dumps(schemes[name], sort_keys=True)))
            elif use not in uses:
                uses.append(use)
    return uses


def use_name(use):
    return use if isinstance(use, str) else "header " + use[1]


def scim_principal():
    p = Principal("scim-token", "admin", "")
    p.kind = "bearer"
    p.headers = {"Authorization": "Bearer " + IDS.get("scim_token", "")}
    return p


def key_owner():
    """An administrator of its own whose API keys the scheme rows use: what they do to
    their owner (a sign-out, a per-account budget) leaves the admin's own alone."""
    if "key_owner" not in IDS:
        must("POST", "/users", "/users", {"username": "sweep-key-owner", "password": "Sweep-Passw0rd!", "role": "admin"})
        p = Principal("sweep-key-owner", "admin", "Sweep-Passw0rd!")
        p.addr = ADDRESSES[950]
        if p.login().get("force_password_change"):
            r = send("PUT", "/auth/password", pick_address(["group", "self_service"], p.addr),
                     {"current_password": p.password, "new_password": "Sweep-Passw0rd-2!"}, cookies=p.cookies)
            if r.status != 200:
                fail("password change of the key owner: %d %r" % (r.status, r.raw[:300]))
            p.password, p.cookies = "Sweep-Passw0rd-2!", {}
            p.login()
        IDS["key_owner"] = p
    return IDS["key_owner"]


def key_principal(role, header):
    """An API key of `role` (acting as that role), sent in `header`."""
    if (role, header) not in KEY_PRINCIPALS:
        j = must("POST", "/api-keys", "/api-keys", {"name": uniq("sweep-%s-key" % role), "role": role,
                                                      "read_only": False}, who=key_owner()).json()
        p = Principal("api key of role " + role, role, "")
        p.kind = ("header", header)
        p.headers = {header: j.get("key") or j.get("api_key", {}).get("key") or ""}
        p.addr = ADDRESSES[1000 + 50 * len(KEY_PRINCIPALS)]
        KEY_PRINCIPALS[(role, header)] = p
    return KEY_PRINCIPALS[(role, header)]


def note_scheme(key, who, r):
    """The answer of a request sent through one scheme: a 401 means the server does not
    honour a credential the document tells clients to send."""
    op = OPS.get(key)
    if who is None or op is None or not op.get("security", DOC.get("security")):
        return
    EXERCISED[(key, who.kind)] = r.status
    if r.status == 401:
        fail("%s through the %s scheme (%s): 401: the server does not honour a credential the document declares: %r"
             % (key, use_name(who.kind), who.name, r.raw[:200]))


def lowest_role(route):
    return next(role for role in ROLES if permitted(route, role))


def through_scheme(key, row, who, n):
    """One request of the row through `who`'s credential alone. A row that would change
    or remove what later rows need (a deletion, an account's own password or second
    factor, a restore) is sent so that it is refused after the sign-in (an ID no row
    has, a body that is no JSON) rather than carried out."""
    route = ROUTE_BY_KEY[key]
    method, pattern = key.split(" ", 1)
    if method == "GET" or not (row.get("late") or row.get("last") or "special" in row):
        if "special" not in row:
            return run_row(key, row, who, n)
        r = judge(key, who, call_as(who, route, method, path_of(pattern, row, who)[0]))
        note_scheme(key, who, r)
        return r
    gone = dict(row, path={name[1:-1]: "=" + str(uuid.uuid4()) for name in pattern.split("/")
                           if name.startswith("{")})
    path, _ = path_of(pattern, gone, who)
    kw = {"raw": b"[", "content_type": "application/json"} if method != "DELETE" else {}
    r = judge(key, who, call_as(who, route, method, path, **kw))
    note_scheme(key, who, r)
    return r


def scheme_pass(n):
    """Each declared scheme of each operation that the role rows did not use: an API
    key of the lowest role the route admits, the SCIM token, a session; each must be
    honoured (no 401)."""
    failures = []
    sent = 0
    for p in PRINCIPALS.values():
        p.cookies = {}  # the last rows signed out
        p.login()
    # The keys first: a row sent through one may end the administrator's sessions.
    for scheme in ((DOC.get("components") or {}).get("securitySchemes") or {}).values():
        use = scheme_use(scheme)
        if isinstance(use, tuple):
            for role in ROLES:
                key_principal(role, use[1])
    for route in ROUTES:
        key = route["key"]
        if key not in OPS or route["group"] == "Public":
            continue
        for use in declared_uses(DOC, key, failures):
            if (key, use) in EXERCISED:
                continue
            if use == "bearer":
                who = scim_principal()
            elif use == "session":
                who = PRINCIPALS[lowest_role(route)]
            else:
                who = key_principal(lowest_role(route), use[1])
            n += 1
            sent += 1
            through_scheme(key, REQUESTS[key], who, n)
            if (key, use) not in EXERCISED:
                fail("%s: no request went through its %s scheme" % (key, use_name(use)))
    for f in failures:
        fail(f)
    print("requests through a scheme the role rows did not use: %d; operations and schemes signed in through: %d"
          % (sent, len(EXERCISED)))
    return n


def scheme_self_check():
    """The scheme checks against documents with the faults they are there for: a bearer
    scheme on the API's own routes (which read no bearer), a scheme of a kind this
    client cannot use and one the document does not define. Each must be caught."""
    key = "GET /networks"
    route = ROUTE_BY_KEY[key]
    cases = [
        ("a bearer scheme on a session route", {"bearer": {"type": "http", "scheme": "bearer"}}, [{"bearer": []}]),
        ("an OAuth scheme", {"oauth": {"type": "oauth2", "flows": {}}}, [{"oauth": []}]),
        ("an undefined scheme", {}, [{"nowhere": []}]),
    ]
    for what, schemes, security in cases:
        doc = json.loads(json.dumps(DOC))
        doc["components"]["securitySchemes"] = schemes
        doc["paths"]["/networks"]["get"]["security"] = security
        failures = []
        for use in declared_uses(doc, key, failures):
            who = scim_principal() if use == "bearer" else key_principal("operator", use[1])
            r = call_as(who, route, "GET", "/networks")
            if r.status == 401:
                failures.append("401 through " + use_name(use))
        if not failures:
            fail("the scheme check let a document with %s pass" % what)
        else:
            print("ok: the scheme check catches %s: %s" % (what, failures[0][:160]))


# ---------------------------------------------------------------------------------
# The document's own request examples, as a client would send them


# The rows an example's IDs stand for, by the field that holds them, where the row's
# own body does not hold the field.
EXAMPLE_IDS = {"area_id": "areaID", "pi_id": "piID", "protocol_instance_id": "piID", "as_id": "asID",
               "routing_domain_id": "rdID", "network_id": "networkID", "device_id": "deviceID",
               "source_device_id": "deviceID", "channel_id": "channelID", "link_id": "linkID", "rule_id": "ruleID",
               "provider_id": "providerID", "interface_id": "interfaceID", "scenario_id": "deviceID",
               "source_id": "deviceID", "dest_id": "device2", "destination_id": "device2", "user_id": "userID",
               "area_ids": "areaID", "link_ids": "linkID", "member_link_ids": "linkID", "device_ids": "deviceID",
               "scope_id": "areaID"}
UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$")


def with_our_ids(example, mine, field=None):
    """The example with each ID it holds replaced by the one the row's own body has at
    that place, else by the row of the sweep its field names; other values kept."""
    if isinstance(example, dict):
        return {k: with_our_ids(v, mine.get(k) if isinstance(mine, dict) else None, k) for k, v in example.items()}
    if isinstance(example, list):
        out = []
        for i, v in enumerate(example):
            theirs = mine[i] if isinstance(mine, list) and i < len(mine) else (
                mine[0] if isinstance(mine, list) and mine else None)
            out.append(with_our_ids(v, theirs, field))
        return out
    if isinstance(example, str) and UUID_RE.match(example):
        if isinstance(mine, str) and UUID_RE.match(mine):
            return mine
        if field in EXAMPLE_IDS and IDS.get(EXAMPLE_IDS[field]):
            return IDS[EXAMPLE_IDS[field]]
    return example


def websockets_without_upgrade():
    """Each websocket route asked by a plain GET, as a client that does not speak the
    protocol would: refused as the document describes (its media type and body), not
    in a form of the handshake's own."""
    who = admin()
    for route in ROUTES:
        key = route["key"]
        row = REQUESTS[key]
        if not row.get("ws"):
            continue
        path, _ = path_of(key.split(" ", 1)[1], row, who)
        r = judge(key, who, call_as(who, route, "GET", path))
        if not 400 <= r.status < 500 or r.message() == "":
            fail("%s without an upgrade: %d %r, want a refusal in the API's error form" % (key, r.status, r.raw[:200]))


def with_own_secrets(key, body, who):
    """The example with what only the signed-in account knows put in: its password, and
    a current code of the second factor it is enrolling (enrolled here first)."""
    if not isinstance(body, dict):
        return body
    if key == "POST /auth/login":
        body = dict(body, username=who.name, password=who.password)
    if key == "PUT /auth/password":
        body = dict(body, current_password=who.password)
    if key == "DELETE /auth/mfa/totp" and "password" in body:
        body = dict(body, password=who.password)
    if key == "POST /auth/mfa/totp/confirm":
        r = call_as(who, route_of("POST", "/auth/mfa/totp"), "POST", "/auth/mfa/totp", body={})
        who.mfa_secret = (r.json() or {}).get("secret") or who.mfa_secret
        if not who.mfa_secret:
            fail("example of %s: no enrolment to confirm: %d %r" % (key, r.status, r.raw[:200]))
        else:
            body = dict(body, code=totp(who.mfa_secret))
    return body


def example_pass(n):
    """Every operation the document gives examples for, sent those examples as an
    administrator: its parameters' examples as the query (with the row's own values
    only for required parameters the examples leave out), its body's example as the
    body, the IDs in them those of rows made here. A 4xx the operation's own row does
    not get too means the document shows a request the server refuses."""
    who = admin()
    who.cookies = {}
    who.login()
    sent = 0
    made = set()  # the declarations whose example made a record already
    for route in ROUTES:
        key = route["key"]
        op = OPS.get(key)
        row = REQUESTS[key]
        if op is None or row.get("ws"):
            continue
        # One declaration serving several routes has one example: a second route would
        # make the same record again (a duplicate name), not test another example.
        if route["method"] == "POST" and op.get("x-lantix-endpoint") in made:
            continue
        request = example_request(key, op, row, who, n)
        if request is None:
            continue
        method, pattern = key.split(" ", 1)
        path, query, body = request
        if query:
            path += "?" + urllib.parse.urlencode(query)
        n += 1
        sent += 1
        name = "%s with the document's examples" % key
        check_request(key, name, query, body)
        caller = scim_principal() if route["group"] == "SCIM" else who
        kw = {"body": body} if body is not None else {}
        r = judge(key, caller, call_as(caller, route, method, path, **kw))
        if method == "POST" and r.status == 201:
            made.add(op.get("x-lantix-endpoint"))
        if 400 <= r.status < 500 and r.status not in (row.get("want") or ()) and not row_refused_too(key, row, who,
                                                                                                      r.status, n):
            fail("%s: %d: %s (sent %s %s)" % (name, r.status, r.message() or r.raw[:200], path,
                                              json.dumps(body)[:300] if body is not None else ""))
        if key == "PUT /auth/password" and r.status == 200:
            who.password = body["new_password"]
        if key == "POST /auth/mfa/totp/confirm" and r.status == 200:
            who.recovery_codes = (r.json() or {}).get("recovery_codes") or []
        if key == "DELETE /auth/mfa/totp" and 200 <= r.status < 300:
            who.mfa_secret = None
        if r.status == 401 or key in ("PUT /auth/password", "POST /auth/logout"):
            who.cookies = {}
            who.login()
    print("operations sent the document's examples: %d" % sent)
    for line in EXAMPLES_STALE:
        print("  example refused as the operation's own row is by now: " + line)
    return n


def row_refused_too(key, row, who, status, n):
    """Whether the operation's own row, sent now, gets the refusal its example got: the
    rows it names are gone by the end of the sweep (a late row deleted them), which is
    no fault of the example."""
    if "special" in row:
        return False
    method, pattern = key.split(" ", 1)
    route = ROUTE_BY_KEY[key]
    path, _ = path_of(pattern, row, who)
    kw = {}
    if "body" in row:
        kw["body"] = fill(row["body"], who, n)
    elif "raw" in row:
        kw["raw"] = row["raw"]
    if "content_type" in row:
        kw["content_type"] = row["content_type"]
    caller = scim_principal() if route["group"] == "SCIM" else who
    again = call_as(caller, route, method, path, **kw)
    if again.status == status:
        EXAMPLES_STALE.append("%s: %d as its own row" % (key, status))
        return True
    return False


EXAMPLES_STALE = []


def example_request(key, op, row, who, n):
    """(path, query, body) of the operation's examples with the sweep's IDs put in, or
    None when the document gives the operation no example."""
    method, pattern = key.split(" ", 1)
    params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    mine_query = fill(row.get("query"), who, 0) or {}
    query, any_example = {}, False
    for p in params:
        if p.get("in") != "query":
            continue
        examples = [p["example"]] if "example" in p else [e.get("value") for e in (p.get("examples") or {}).values()]
        if examples:
            any_example = True
            value = with_our_ids(examples[0], mine_query.get(p["name"]), p["name"])
            query[p["name"]] = json.dumps(value) if isinstance(value, bool) else value
        elif p.get("required") and p["name"] in mine_query:
            query[p["name"]] = mine_query[p["name"]]
    media = (deref(op.get("requestBody") or {}).get("content") or {}).get("application/json")
    mine = fill(row.get("body"), who, n) if "body" in row else None
    body = None
    if media and "example" in deref(media):
        any_example = True
        body = with_own_secrets(key, with_our_ids(deref(media)["example"], mine), who)
    elif "body" in row and "raw" not in row:
        body = mine
    if not any_example:
        return None
    path, _ = path_of(pattern, dict(row, query=None), who)
    return path, query, body


def sweep():
    lint_served_document()
    set_up()
    # Rows some late deletions consume.
    area = IDS["areaID"]
    for i, role in enumerate(("engineer", "admin")):
        gone = IDS[role + "/device_to_delete"] = psql(
            "INSERT INTO device (router_id, hostname) VALUES ('10.77.0.%d', 'sweep-gone-%s') RETURNING id" % (9 + i, role))
        IDS[role + "/link_to_delete"] = psql(
            "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id) "
            "VALUES ('%s', '%s', 5, 5, 'point-to-point', '%s') RETURNING id" % (gone, IDS["deviceID"], area))
        # A device of its own for the role's new SNMP target (one target per device).
        IDS[role + "/free_device"] = psql(
            "INSERT INTO device (router_id, hostname) VALUES ('10.77.0.%d', 'sweep-free-%s') RETURNING id" % (19 + i, role))
    for role in ROLES:
        IDS[role + "/alert_to_delete"] = psql(
            "INSERT INTO alert_instance (rule_id, severity, summary, entity_key) VALUES ('%s', 'warning', 'sweep alert', "
            "'link:%s:%s') RETURNING id" % (IDS["ruleID"], IDS["linkID"], role))
    IDS["network_to_reset"] = IDS["networkID"]

    keys = [r["key"] for r in ROUTES]
    main = [k for k in keys if not REQUESTS[k].get("late") and not REQUESTS[k].get("last")]
    late = [k for k in reversed(keys) if REQUESTS[k].get("late")]
    for k in [k for k in late if REQUESTS[k].get("after")]:
        late.remove(k)
        late.insert(max(late.index(d) for d in REQUESTS[k]["after"]) + 1, k)
    last = [k for k in keys if REQUESTS[k].get("last")]
    n = 0
    for role in ROLES:
        who = PRINCIPALS[role]
        for key in main:
            route = ROUTE_BY_KEY[key]
            if route["group"] == "SCIM" and role != "admin":
                continue  # the SCIM routes take the SCIM token, not a session
            n += 1
            run_row(key, REQUESTS[key], who, n)
            if key == "PUT /auth/password" or key == "DELETE /auth/mfa/totp":
                who.cookies = {}
                who.login()
    # Without credentials: the public routes as they are, every other route refused
    # with 401 before it acts.
    for key in keys:
        n += 1
        if ROUTE_BY_KEY[key]["group"] == "Public":
            if key in main:
                run_row(key, REQUESTS[key], None, n)
            continue
        row = REQUESTS[key]
        method, pattern = key.split(" ", 1)
        path, _ = path_of(pattern, row, None)
        r = judge(key, None, call_as(None, ROUTE_BY_KEY[key], method, path, ws=bool(row.get("ws"))))
        if r.status != 401:
            fail("%s without credentials: %d, want 401: %r" % (key, r.status, r.raw[:200]))
    # A session of the spare account for the administrators' revocation (the password
    # reset of the main rows ended the one it had).
    spare = Principal("sweep-spare", "operator", "Sweep-Passw0rd-3!")
    spare.addr = ADDRESSES[900]
    spare.login()
    IDS["sessionID"] = spare_session()
    for role in ROLES:
        who = PRINCIPALS[role]
        for key in late:
            if ROUTE_BY_KEY[key]["group"] == "SCIM" and role != "admin":
                continue
            n += 1
            run_row(key, REQUESTS[key], who, n)
        for p in PRINCIPALS.values():
            if not p.cookies:
                try:
                    p.login()
                except RuntimeError as e:
                    print("note: " + str(e))
    for role in ROLES:
        who = PRINCIPALS[role]
        for key in last:
            n += 1
            run_row(key, REQUESTS[key], who, n)
    n = scheme_pass(n)
    scheme_self_check()
    probe_declared_values()
    websockets_without_upgrade()
    n = example_pass(n)
    print("requests: %d; answers by status: %s" % (n, ", ".join("%d: %d" % kv for kv in sorted(STATS.items()))))


def declared_values(schema):
    """The values a query parameter's schema names as valid: each of its enum, both
    booleans, an integer's bounds."""
    schema = deref(schema or {})
    if "enum" in schema:
        return [v if isinstance(v, str) else json.dumps(v) for v in schema["enum"]]
    kind = schema.get("type")
    if kind == "boolean":
        return ["true", "false"]
    if kind == "integer":
        return [str(schema[b]) for b in ("minimum", "maximum") if b in schema]
    return []


def probe_declared_values():
    """Every value the document names for a query parameter of a read (an enum's
    values, true and false, an integer's bounds) is taken by the server: a 400 for a
    documented value means the handler reads its input apart from its declaration.
    Each value is sent alone on the row's own valid request, as the admin."""
    who = admin()
    who.cookies = {}
    who.login()  # the late rows revoke sessions
    n = 0
    for key in [r["key"] for r in ROUTES]:
        row = REQUESTS[key]
        method, pattern = key.split(" ", 1)
        op = OPS.get(key)
        if (method != "GET" or op is None or "special" in row or row.get("ws") or row.get("want")
                or row.get("late") or row.get("last") or not permitted(ROUTE_BY_KEY[key], "admin")
                or ROUTE_BY_KEY[key]["group"] == "SCIM"):
            continue
        params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
        for p in params:
            if p.get("in") != "query":
                continue
            for value in declared_values(p.get("schema")):
                row2 = dict(row)
                row2["query"] = dict(row.get("query") or {})
                row2["query"][p["name"]] = value
                path, query = path_of(pattern, row2, who)
                name = "%s with %s=%s" % (key, p["name"], value)
                check_request(key, name, query, None)
                r = judge(key, who, call_as(who, ROUTE_BY_KEY[key], method, path))
                n += 1
                if r.status == 400:
                    fail("%s: 400 for a value the document names as valid: %r" % (name, r.raw[:200]))
                elif not 200 <= r.status < 300:
                    fail("%s: %d, want 2xx as without it: %r" % (name, r.status, r.raw[:200]))
    print("documented parameter values sent: %d" % n)


def crashes():
    set_up()
    drawn, fallback = [], []
    for what, role, method, pattern, path, kw, want, check in crash_rows():
        who = PRINCIPALS[role]
        route = ROUTE_BY_KEY[method + " " + pattern]
        r = call_as(who, route, method, path, **kw)
        if not alive():
            fail(what + ": the process ended")
            raise SystemExit(1)
        if r.status not in want:
            fail("%s: %d, want %s: %r" % (what, r.status, want, r.raw[:300]))
            continue
        if check in ("png", "fallback") and not r.raw.startswith(b"\x89PNG"):
            fail(what + ": not a PNG")
            continue
        if check == "png":
            drawn.append(r.raw)
        if check == "fallback":
            fallback.append(r.raw)
        check_against_document(method + " " + pattern, what, r)
        if check == "long_font" and not long_font_dropped(who, r):
            continue
        if check and check.startswith("tspans="):
            icons = (r.json() or {}).get("icons") or []
            lines = icons[0].get("svg_data", "").count("<tspan") if len(icons) == 1 else -1
            if lines != int(check[7:]):
                fail("%s: %d icons, %d wrapped lines, want one icon with %s" % (what, len(icons), lines, check[7:]))
                continue
        elif check and check.startswith("icons="):
            if len((r.json() or {}).get("icons") or []) != int(check[6:]):
                fail("%s: %d icons, want %s" % (what, len((r.json() or {}).get("icons") or []), check[6:]))
                continue
        elif check and check not in ("png", "fallback", "long_font") and r.message() != check:
            fail("%s: message %r, want %r" % (what, r.message(), check))
            continue
        print("ok: %s: %d" % (what, r.status))
    # The fallback is one picture, not the drawing of an icon.
    if fallback and any(png == fallback[0] for png in drawn):
        fail("a drawn icon was answered with the fallback picture")
    stored = psql("SELECT count(*) FROM icon_pack WHERE name = 'shared-part-200'")
    if stored != "0":
        fail("the refused 200-master stencil left a pack behind")
    stored = psql("SELECT count(*) FROM icon_pack WHERE name IN ('hyphens-30m', 'lines-30m')")
    if stored != "0":
        fail("a refused 30 MiB text stencil left a pack behind")
    deep = psql("SELECT count(*) FROM notification_channel WHERE name LIKE 'deep-%'")
    if deep != "0":
        fail("a deep channel configuration was stored")


# ---------------------------------------------------------------------------------
# Values of the wrong form


def lenient(node):
    """Whether the document marks a parameter or body member as read leniently: a value
    of the wrong form reads as a default (or is kept as sent) instead of a refusal."""
    node = deref(node or {})
    return bool(node.get("x-lantix-lenient") or deref(node.get("schema") or {}).get("x-lantix-lenient"))


def wrong_texts(schema):
    """Texts of the wrong form for a path or query parameter's schema: a word where a
    number, an ID, an address or a time is wanted, an unknown value of an enum, and one
    past each bound of a number."""
    schema = deref(schema or {})
    out = ["x", "-1", "[]"]
    if schema.get("format") == "uuid":
        out.append(str(uuid.uuid4()))  # of the form, naming no row
    kind = schema.get("type")
    if kind in ("integer", "number"):
        out += ["1.5"] if kind == "integer" else []
        out += [str(schema["minimum"] - 1)] if "minimum" in schema else []
        out += [str(schema["maximum"] + 1)] if "maximum" in schema else []
    if "enum" in schema:
        out.append("not-one-of-them")
    return out


def wrong_members(schema):
    """Values of the wrong form for a body member's schema: another JSON type, a word
    where an ID, an address or a prefix is wanted (also as a list's item), one past each
    bound of a number."""
    schema = deref(schema or {})
    kind = schema.get("type")
    kinds = kind if isinstance(kind, list) else [kind]
    out = []
    if "string" in kinds:
        out.append(12345)
        if "format" in schema or "pattern" in schema or "enum" in schema:
            out.append("x")
        if schema.get("format") == "uuid":
            out.append(str(uuid.uuid4()))  # of the form, naming no row
    elif "integer" in kinds or "number" in kinds:
        out.append("x")
        out += [schema["minimum"] - 1] if "minimum" in schema else []
        out += [schema["maximum"] + 1] if "maximum" in schema else []
    elif "boolean" in kinds:
        out.append("x")
    elif "array" in kinds:
        out.append("x")
        items = deref(schema.get("items") or {})
        if items.get("type") == "string" and ("format" in items or "pattern" in items or "enum" in items):
            out.append(["x"])
        out += wrong_items(items)
    elif "object" in kinds:
        out.append("x")
    return out


def item_type(items):
    """The JSON type a list's items' schema names: its own, or the one every branch of
    its oneOf or anyOf names (a choice of objects)."""
    if items.get("type"):
        return items["type"]
    kinds = {deref(b).get("type") for b in (items.get("oneOf") or items.get("anyOf") or [])}
    return kinds.pop() if len(kinds) == 1 else None


def wrong_items(items):
    """A list with one item of another JSON type than its items' schema names."""
    kind = item_type(items)
    if kind == "string":
        return [[12345]]
    if kind in ("integer", "number", "boolean", "object"):
        return [["x"]]
    return []


def names_record(schema):
    """Whether a schema gives a text the form of a record's ID, an address or a prefix
    (a format or a pattern): what the server must check before the text reaches the
    database. Numbers, flags and valid values have readings of their own, often lenient
    ones, and are only held to no 5xx."""
    schema = deref(schema or {})
    if schema.get("type") == "array":
        return names_record(schema.get("items"))
    branches = [deref(s) for s in schema.get("anyOf") or []]
    if schema.get("type") != "string" and not (branches and all(b.get("type") == "string" for b in branches)):
        return False
    formats = [schema.get("format")] + [b.get("format") for b in branches]
    return "pattern" in schema or any(f in ("uuid", "ipv4", "ipv6") for f in formats)


def refuses(schema, value):
    """Whether the document's schema refuses the value (a query text read as its type)."""
    if isinstance(value, str) and deref(schema or {}).get("type") != "object":
        value = coerce(value, schema)
    return any(True for _ in validator_for(schema).iter_errors(value))


def error_shaped(r, scim):
    j = r.json()
    if scim:
        return isinstance(j, dict) and "urn:ietf:params:scim:api:messages:2.0:Error" in (j.get("schemas") or [])
    e = j.get("error") if isinstance(j, dict) else None
    return isinstance(e, dict) and isinstance(e.get("code"), str) and isinstance(e.get("message"), str)


MALFORMED = {"sent": 0, "4xx": 0, "2xx": 0, "other": 0}
# The request scope: the first of these given decides and the others are not read, so
# a wrong value of one is sent without the others.
SCOPE = ("area_ids", "area_id", "pi_id", "rd_id", "network_id")


def judge_malformed(what, key, row, r, refused, lax):
    """A value of the wrong form is the caller's error: a 4xx in the error shape, or
    (for a value the document admits, or marks as read leniently) an answer that is no
    failure of the server. Never a 5xx, never a status the operation does not declare,
    and the process stays up."""
    MALFORMED["sent"] += 1
    scim = ROUTE_BY_KEY[key]["group"] == "SCIM"
    check_against_document(key, what, r)
    if server_fault(what, key, r):
        pass
    elif 400 <= r.status < 500:
        MALFORMED["4xx"] += 1
        if not error_shaped(r, scim):
            fail("%s: %d not in the %s error shape: %r" % (what, r.status, "SCIM" if scim else "API", r.raw[:200]))
    elif refused and not lax and r.status not in (row.get("want") or ()):
        MALFORMED["other" if r.status >= 300 else "2xx"] += 1
        fail("%s: %d for a value the document refuses, want a 4xx: %r" % (what, r.status, r.raw[:200]))
    else:
        MALFORMED["other" if r.status >= 300 else "2xx"] += 1
        if 200 <= r.status < 300:
            read_back(MALFORMED_WHO[0], key, r, what)


def declared_status(what, key, r):
    """A status the document does not list for the operation fails the run: a client
    written from the document has no reading for it."""
    op = OPS.get(key)
    if op is None or r.status == 0 or r.status == 101 or described_response(op, r.status) is not None:
        return
    UNDESCRIBED.add("%s %d" % (key, r.status))
    fail("%s: answered %d, which the document does not list for the operation (%s): %r" %
         (what, r.status, ", ".join(sorted(op.get("responses") or {})), r.raw[:200]))


def checks_form(schema):
    """Whether a body member's schema names its valid values or its items' type: a
    value outside them is refused unless the document marks the member as read
    leniently."""
    schema = deref(schema or {})
    if "enum" in schema:
        return True
    items = deref(schema.get("items") or {})
    return schema.get("type") == "array" and ("enum" in items or item_type(items) in
                                              ("string", "integer", "number", "boolean", "object"))


def send_variant(who, key, row, path_values=None, query=None, body=None, drop_body=False, raw=None):
    """The row's request with some path values, the query or the body replaced (`raw`:
    the body's bytes as they stand)."""
    route = ROUTE_BY_KEY[key]
    method, pattern = key.split(" ", 1)
    path, base_query = path_of(pattern, dict(row, query=None), who)
    for name, value in (path_values or {}).items():
        path = path_of(pattern, dict(row, query=None, path=dict(row.get("path") or {}, **{name: "=" + value})), who)[0]
    q = (fill(row.get("query"), who, 0) or {}) if query is None else query
    if q:
        path += "?" + urllib.parse.urlencode(q)
    kw = {}
    if raw is not None:
        kw["raw"] = raw
        kw["content_type"] = row.get("content_type") or "application/json"
    elif "raw" in row and body is None:
        kw["raw"] = row["raw"]
    elif body is not None:
        kw["body"] = body
    elif "body" in row and not drop_body:
        kw["body"] = fill(row["body"], who, 0)
    if "content_type" in row and raw is None:
        kw["content_type"] = row["content_type"]
    if route["group"] == "SCIM":
        kw["headers"] = {"Authorization": "Bearer " + IDS.get("scim_token", "")}
    r = call_as(who, route, method, path, **kw)
    if r.status == 401 and who is not None and route["group"] != "SCIM":
        who.cookies = {}
        who.login()  # a route before this one ended the session; once more with a new one
        r = call_as(who, route, method, path, **kw)
    return r


def malformed_route(who, key):
    row = REQUESTS[key]
    method, pattern = key.split(" ", 1)
    op = OPS[key]
    params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    query = fill(row.get("query"), who, 0) or {}
    for p in params:
        name, schema = p.get("name"), p.get("schema") or {}
        for text in wrong_texts(schema):
            what = "%s with %s %s=%r" % (key, p.get("in"), name, text)
            if p.get("in") == "path":
                r = send_variant(who, key, row, path_values={name: text})
            elif p.get("in") == "query":
                base = {k: v for k, v in query.items() if name not in SCOPE or k not in SCOPE}
                r = send_variant(who, key, row, query=dict(base, **{name: text}))
            else:
                continue
            judge_malformed(what, key, row, r, names_record(schema) and refuses(schema, text), lenient(p))
        if p.get("in") == "query" and name in query:
            rest = {k: v for k, v in query.items() if k != name}
            r = send_variant(who, key, row, query=rest)
            judge_malformed("%s without %s" % (key, name), key, row, r, bool(p.get("required")), False)
    media = (deref(op.get("requestBody") or {}).get("content") or {}).get("application/json")
    if not media or "raw" in row or not isinstance(row.get("body", {}), dict):
        return
    body_schema = deref(deref(media).get("schema") or {})
    members = body_schema.get("properties") or {}
    base = fill(row.get("body") or {}, who, 0)
    for name, member in members.items():
        for value in wrong_members(member):
            body = dict(base, **{name: value})
            r = send_variant(who, key, row, body=body)
            judge_malformed("%s with body %s=%r" % (key, name, value), key, row, r,
                            (names_record(member) or checks_form(member)) and refuses(body_schema, body),
                            lenient(member))


def array_inputs(schema, at=()):
    """Each array a request body schema declares, at any depth, as (path, schema): a path
    of member names and 0 for "the first item"."""
    schema = deref(schema or {})
    out = []
    for alt in (schema.get("oneOf") or []) + (schema.get("anyOf") or []) + (schema.get("allOf") or []):
        out += array_inputs(alt, at)
    kind = schema.get("type")
    if kind == "array" or (isinstance(kind, list) and "array" in kind) or "items" in schema:
        out.append((at, schema))
        out += array_inputs(schema.get("items"), at + (0,))
    for name, member in (schema.get("properties") or {}).items():
        out += array_inputs(member, at + (name,))
    return out


def list_item(schema, sample):
    """An item of a list: the request's own when it has one, else one of the item's type."""
    if sample:
        return sample[0]
    items = deref((schema or {}).get("items") or {})
    kind = items.get("type")
    if kind == "string":
        return str(uuid.uuid4()) if items.get("format") == "uuid" else "x"
    return {"integer": 1, "number": 1, "boolean": True, "array": []}.get(kind, {})


def with_list_at(body, path, value):
    """`body` with the list at `path` replaced by `value`, the members and first items on
    the way made where the request has none."""
    body = json.loads(json.dumps(body))
    node = body
    for i, step in enumerate(path):
        last = i == len(path) - 1
        fresh = value if last else ([] if path[i + 1] == 0 else {})
        if step == 0:
            if not node:
                node.append(fresh)
            elif last or not isinstance(node[0], (dict, list)):
                node[0] = fresh
        elif last or not isinstance(node.get(step), (dict, list)):
            node[step] = fresh
        node = node[step]
    return body


OVERSIZED = []


def oversized_lists(who, key):
    """Each declared list of the route (query or body, at any depth) one item past its
    maxItems, the one item repeated (the bound counts the list as sent): a 400 in the
    error shape that names the member and the bound. A list without a bound fails."""
    row = REQUESTS[key]
    method, pattern = key.split(" ", 1)
    op = OPS[key]
    scim = ROUTE_BY_KEY[key]["group"] == "SCIM"

    def judge(what, member, bound, r):
        MALFORMED["sent"] += 1
        OVERSIZED.append(what)
        text = r.message() if not scim else str((r.json() or {}).get("detail", ""))
        if server_fault(what, key, r):
            return
        if r.status != 400 or not error_shaped(r, scim):
            fail("%s: %d, want a 400 in the error shape: %r" % (what, r.status, r.raw[:200]))
        elif str(bound) not in text or (member not in text and "(%d > %d)" % (bound + 1, bound) not in text):
            # An endpoint with words of its own for the refusal (the ROA import's "too
            # many entries (N > B)") names how many were sent instead of the member.
            fail("%s: the refusal %r does not name %s and its bound %d" % (what, text, member, bound))
        else:
            MALFORMED["4xx"] += 1

    params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    query = fill(row.get("query"), who, 0) or {}
    for p in params:
        schema = deref(p.get("schema") or {})
        if p.get("in") != "query" or "maxItems" not in schema:
            continue
        name, bound = p["name"], schema["maxItems"]
        base = {k: v for k, v in query.items() if name not in SCOPE or k not in SCOPE}
        r = send_variant(who, key, row, query=dict(base, **{name: ",".join([str(uuid.uuid4())] * (bound + 1))}))
        judge("%s with %d items in ?%s" % (key, bound + 1, name), name, bound, r)
    media = (deref(op.get("requestBody") or {}).get("content") or {}).get("application/json")
    if not media or "raw" in row or not isinstance(row.get("body", {}), dict):
        return
    base = fill(row.get("body") or {}, who, 0)
    for path, schema in array_inputs(deref(media).get("schema")):
        where = ".".join(str(s) for s in path)
        if "maxItems" not in schema:
            fail("%s: the body's list %s declares no maxItems" % (key, where))
            continue
        bound = schema["maxItems"]
        sample = base
        for step in path:
            sample = sample[step] if isinstance(sample, (dict, list)) and (
                step in sample if isinstance(sample, dict) else len(sample) > step) else None
        body = with_list_at(base, path, [list_item(schema, sample if isinstance(sample, list) else None)] * (bound + 1))
        if len(json.dumps(body)) > op.get("x-lantix-body-limit", 1 << 20) // 2:
            # The bound counts items, whatever they hold: the smallest of the item's type.
            body = with_list_at(base, path, [list_item(schema, None)] * (bound + 1))
        r = send_variant(who, key, row, body=body)
        names = [s for s in path if not isinstance(s, int)]
        judge("%s with %d items in body %s" % (key, bound + 1, where), names[-1] if names else "", bound, r)


# The writes that raise what later writes of the sweep's own hierarchy and collector
# depend on (counters, renames into the collectors' configurations): after a value at
# its bound is accepted anywhere, each of them still answers 2xx.
POISON_PROBES = [
    "PUT /networks/{networkID}",
    "PUT /networks/{networkID}/autonomous-systems/{asID}",
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}",
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}",
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas/"
    "{areaID}",
    "PUT /collectors/{collectorID}",
    "PUT /collectors/{collectorID}/toggle",
]
BOUNDED = {"members": 0, "at": 0, "accepted": 0, "past": 0, "probes": 0, "refused as its own request": 0}


def values_at_and_past(member):
    """The values of a body member at each of its declared bounds, and those one past them
    (for an integer also a fraction and 1e30). A text at its bound is made of two-byte
    characters, so that the bound is held in characters, as the database counts them,
    unless the member takes only a pattern's characters."""
    kinds = kinds_of(member)
    at, past = [], []
    if "enum" in member or "const" in member:
        return at, past
    if "string" in kinds and isinstance(member.get("maxLength"), int) and "format" not in member:
        n = member["maxLength"]
        at.append(("a" if "pattern" in member else "\u00e9") * n)
        past.append("a" * (n + 1))
    if "integer" in kinds:
        low, high = member.get("minimum"), member.get("maximum")
        at += [b for b in (low, high) if b is not None]
        past += [low - 1] if low is not None else []
        past += [high + 1] if high is not None else []
        past += [(low if low is not None else 0) + 0.5, 1e30]
    return at, past


def created_id(r):
    doc = r.json()
    if isinstance(doc, dict):
        for holder in (doc, doc.get("api_key"), doc.get("token")):
            if isinstance(holder, dict) and isinstance(holder.get("id"), str):
                return holder["id"]
    return None


def update_after(who, key, r):
    """The record a value at its bound was accepted into, updated again with its route's
    valid request, and each write of the sweep's hierarchy and collector: each a 2xx."""
    method, pattern = key.split(" ", 1)
    follow = []
    if method in ("PUT", "PATCH"):
        follow.append((key, None, None))
    elif method == "POST":
        rid = created_id(r)
        for other in REQUESTS:
            m, pat = other.split(" ", 1)
            if rid and m == "PUT" and pat.startswith(pattern + "/{") and pat.count("/") == pattern.count("/") + 1:
                # The row's update, with the new record's own values where the record
                # has the member (its name, its address): the row's own name another.
                body = REQUESTS[other].get("body")
                made = r.json() if isinstance(r.json(), dict) else {}
                if isinstance(body, dict):
                    body = {k: made.get(k, v) if isinstance(made.get(k), type(v)) else v
                            for k, v in fill(body, who, 0).items()}
                else:
                    body = None
                follow.append((other, {pat[len(pattern) + 2:-1]: rid}, body))
    follow += [(k, None, None) for k in POISON_PROBES if k in REQUESTS and k != key]
    for other, path_values, body in follow:
        BOUNDED["probes"] += 1
        resp = send_variant(who, other, REQUESTS[other], path_values=path_values, body=body)
        what = "%s after %s accepted a value at its bound" % (other, key)
        if server_fault(what, other, resp):
            continue
        if not 200 <= resp.status < 300:
            fail("%s: %d, want a 2xx: %r" % (what, resp.status, resp.raw[:200]))


def value_bounds(who, key):
    """Each text and integer member of the route's body at its declared bounds (no server
    fault; when accepted, the later writes still succeed) and one past them: a 400 in the
    error shape."""
    row = REQUESTS[key]
    method = key.split(" ", 1)[0]
    if method not in ("POST", "PUT", "PATCH") or "raw" in row or not isinstance(row.get("body", {}), dict):
        return
    body_schema = body_schema_of(key)
    members = body_schema.get("properties") or {}
    if not members:
        return
    scim = ROUTE_BY_KEY[key]["group"] == "SCIM"
    for name, member in members.items():
        member = deref(member)
        if lenient(member):
            continue
        at, past = values_at_and_past(member)
        if not at and not past:
            continue
        BOUNDED["members"] += 1
        for value in at:
            BOUNDED["at"] += 1
            what = "%s with body %s at its bound (%s)" % (key, name, shown(value))
            r = send_variant(who, key, row, body=dict(fill(row.get("body") or {}, who, 0), **{name: value}))
            check_against_document(key, what, r)
            if server_fault(what, key, r):
                continue
            if 200 <= r.status < 300:
                BOUNDED["accepted"] += 1
                read_back(who, key, r, what)
                update_after(who, key, r)
        for value in past:
            BOUNDED["past"] += 1
            what = "%s with body %s one past its bound (%s)" % (key, name, shown(value))
            r = send_variant(who, key, row, body=dict(fill(row.get("body") or {}, who, 0), **{name: value}))
            check_against_document(key, what, r)
            if server_fault(what, key, r):
                continue
            if r.status == 400 and error_shaped(r, scim):
                continue
            if 400 <= r.status < 500 and error_shaped(r, scim) and own_refusal(who, key, row) == r.status:
                # The route refuses its own request here (a path naming nothing of this
                # mode's records) before it reads the body: the same answer is no fault.
                BOUNDED["refused as its own request"] += 1
                continue
            fail("%s: %d, want a 400 in the error shape: %r" % (what, r.status, r.raw[:200]))


OWN_REFUSAL = {}


def own_refusal(who, key, row):
    """The 4xx the route answers its own valid request with (0 for none), asked once."""
    if key not in OWN_REFUSAL:
        r = send_variant(who, key, row)
        OWN_REFUSAL[key] = r.status if 400 <= r.status < 500 else 0
    return OWN_REFUSAL[key]


def shown(value):
    return "%d characters" % len(value) if isinstance(value, str) else repr(value)


# The caller the malformed mode sends as (set once it has signed in).
MALFORMED_WHO = [None]
READ_BACK = {"reads": 0, "records": 0}


def reader_of(key, r):
    """The read that answers the record a write made or changed: (read key, its path
    values), or None. A create's record by its new ID under the collection's pattern, an
    update's by its own path; failing a read by ID, the collection's list."""
    method, pattern = key.split(" ", 1)
    if method == "POST":
        rid = created_id(r)
        for other in OPS:
            m, pat = other.split(" ", 1)
            if rid and m == "GET" and pat.startswith(pattern + "/{") and pat.endswith("}") and \
                    pat.count("/") == pattern.count("/") + 1:
                return other, {pat[len(pattern) + 2:-1]: rid}
        if "GET " + pattern in OPS:
            return "GET " + pattern, None
    elif method in ("PUT", "PATCH"):
        if "GET " + pattern in OPS:
            return "GET " + pattern, None
        parent = pattern.rsplit("/", 1)[0]
        if pattern.endswith("}") and "GET " + parent in OPS:
            return "GET " + parent, None
    return None


def read_back(who, key, r, what):
    """After a write the server accepted, the record read back as the document describes
    it: a value stored against its type or bounds shows here, where a client reads it."""
    found = reader_of(key, r)
    if found is None or found[0] not in REQUESTS:
        return
    other, path_values = found
    row = REQUESTS[other]
    if "special" in row or row.get("ws") or not permitted(ROUTE_BY_KEY[other], "admin"):
        return
    READ_BACK["reads"] += 1
    # Without a new ID, the read's own row, whose path values are those of the write.
    got = send_variant(who, other, row, path_values=path_values)
    name = "%s: read back with %s" % (what, other)
    if server_fault(name, other, got):
        return
    if 200 <= got.status < 300:
        READ_BACK["records"] += 1
    check_against_document(other, name, got)


def member_paths(schema, at=()):
    """Each member of a request body's schema at any depth, through objects, array items
    and $refs, as (path, schema): a path of member names and 0 for "the first item"."""
    schema = deref(schema or {})
    out = []
    for alt in (schema.get("oneOf") or []) + (schema.get("anyOf") or []) + (schema.get("allOf") or []):
        out += member_paths(alt, at)
    if len(at) > 6:
        return out
    for name, member in (schema.get("properties") or {}).items():
        out.append((at + (name,), deref(member)))
        out += member_paths(member, at + (name,))
    if "items" in schema:
        out.append((at + (0,), deref(schema["items"])))
        out += member_paths(schema["items"], at + (0,))
    return out


def json_kinds(schema):
    """The JSON types a schema admits (None: any), as the server's screen reads them."""
    schema = deref(schema or {})
    if schema.get("x-lantix-lenient"):
        return None
    kind = schema.get("type")
    if kind is not None:
        kinds = set(kind if isinstance(kind, list) else [kind])
        return kinds | ({"integer"} if "number" in kinds else set())
    alts = (schema.get("oneOf") or []) + (schema.get("anyOf") or [])
    if alts:
        out = set()
        for a in alts:
            k = json_kinds(a)
            if k is None:
                return None
            out |= k
        return out
    if "const" in schema:
        return {json_type(schema["const"])}
    if "enum" in schema:
        return {json_type(v) for v in schema["enum"]}
    return None


def json_type(v):
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, int):
        return "integer"
    if isinstance(v, float):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    if isinstance(v, dict):
        return "object"
    return "null"


# One value of each JSON type, sent where the member takes none of its type.
OF_TYPE = {"string": "x", "integer": 12345, "boolean": True, "object": {"x": 1}, "array": ["x"]}


def with_value_at(body, path, value):
    """`body` with the member at `path` set to `value`, the objects and first items on the
    way made where the request has none (an item made of another type is replaced)."""
    body = json.loads(json.dumps(body))
    if not path:
        return value
    node = body
    for i, step in enumerate(path):
        last = i == len(path) - 1
        nxt = None if last else path[i + 1]
        fresh = value if last else ([] if nxt == 0 else {})
        if step == 0:
            if not isinstance(node, list):
                return None
            if not node:
                node.append(fresh)
            elif last or not isinstance(node[0], list if nxt == 0 else dict):
                node[0] = fresh
        else:
            if not isinstance(node, dict):
                return None
            if last or not isinstance(node.get(step), list if nxt == 0 else dict):
                node[step] = fresh
        node = node[step]
    return body


def marked_on_the_way(schema, path, marked):
    """Whether `marked` holds of a member on the way to `path` (through lists, members
    and their alternatives), or of the member there."""
    node = deref(schema or {})
    for step in path:
        if marked(node):
            return True
        nxt = None
        for alt in [node] + [deref(a) for a in (node.get("oneOf") or []) + (node.get("anyOf") or []) +
                             (node.get("allOf") or [])]:
            if step == 0 and "items" in alt:
                nxt = deref(alt["items"])
            elif step != 0 and step in (alt.get("properties") or {}):
                nxt = deref(alt["properties"][step])
            if nxt is not None:
                break
        if nxt is None:
            return False
        node = nxt
    return marked(node)


def lenient_on_the_way(schema, path):
    """Whether a member on the way to `path` is read leniently (or not read): what lies
    below it is then the handler's to keep as sent."""
    return marked_on_the_way(schema, path, lenient)


# The routes whose body a client may send undecodable: the diagram export reads what it
# can and applies its defaults to the rest.
DECODING_IGNORED = {"POST /export/visio"}
TYPED = {"members": 0, "cases": 0}


def json_write_body(who, key):
    """The declared JSON object body of a write and its example filled in for `who`, or
    None where the operation takes no such body (a read, an upload, a raw body)."""
    row = REQUESTS[key]
    method = key.split(" ", 1)[0]
    content = deref(OPS[key].get("requestBody") or {}).get("content") or {}
    media = content.get("application/json") or content.get("application/scim+json")
    if method not in ("POST", "PUT", "PATCH") or not media or "raw" in row or \
            not isinstance(row.get("body", {}), dict):
        return None
    return deref(deref(media).get("schema") or {}), fill(row.get("body") or {}, who, 0)


def typed_members(who, key):
    """Each member of the body, at any depth (nested objects, list items, $ref'd schemas,
    a record a discriminator chooses with its discriminator set), with a value of a JSON
    type it does not take; each list of IDs with "" and a word in it; a text with invalid
    UTF-8; a body that does not parse. Each is the caller's error: a 400 in the error
    shape the document declares."""
    written = json_write_body(who, key)
    if written is None:
        return
    row = REQUESTS[key]
    schema, base = written
    seen = set()
    for path, member in member_paths(schema):
        where = ".".join(str(x) for x in path)
        kinds = json_kinds(member)
        if kinds is None or where in seen or lenient_on_the_way(schema, path):
            continue
        seen.add(where)
        TYPED["members"] += 1
        values = [v for k, v in OF_TYPE.items() if k not in kinds and not (k == "integer" and "number" in kinds)]
        items = deref(member.get("items") or {}) if "array" in kinds else {}
        if items.get("format") == "uuid" and not lenient(items):
            values += [[""], ["not-an-id"]]
        # In a record chosen by a discriminator (a mutation of one type), the value is
        # sent in the record that declares the member.
        chosen, _ = chosen_alternatives(schema, path, member)
        for value in values[:3] if len(path) > 1 else values:
            body = with_choices(with_value_at(base, path, value), path, chosen)
            if body is None:
                continue
            TYPED["cases"] += 1
            r = send_variant(who, key, row, body=body)
            judge_malformed("%s with body %s=%s" % (key, where, json.dumps(value)[:40]), key, row, r, True, False)
    if key in DECODING_IGNORED:
        return
    text = json.dumps(base)
    invalid = b'{"\xff":1' + (b"}" if text == "{}" else b"," + text[1:].encode())
    for what, raw in (("a body that does not parse", b'{"'), ("a body that is no object", b"[]"),
                      ("a text of invalid UTF-8", invalid)):
        if raw is None:
            continue
        TYPED["cases"] += 1
        r = send_variant(who, key, row, raw=raw)
        judge_malformed("%s with %s" % (key, what), key, row, r, True, False)


# What the null cases sent: members sent null where the document declares no null, and
# how many of them were answered 400.
NULLS = {"members": 0, "refused": 0}


def null_paths(schema, at=(), on_the_way=()):
    """Each member of a request body's schema at any depth, through objects, array items,
    alternatives and $ref'd records, as (path, schema), the path as member_paths gives
    it. A record that holds itself is read once, as the screen reads it: where it is
    named again it is a path of its own (never null) and what lies in it is not looked
    into. A lenient member and what lies below it take any value."""
    out = []
    if isinstance(schema, dict) and "$ref" in schema:
        if schema["$ref"] in on_the_way:
            return out
        on_the_way += (schema["$ref"],)
        schema = deref(schema)
    if not isinstance(schema, dict) or schema.get("x-lantix-lenient") or len(at) > 6:
        return out
    # What a member its handler checks holds is the handler's to judge, nulls included.
    if at and schema.get("x-lantix-checked-by-handler"):
        return out
    for alt in (schema.get("oneOf") or []) + (schema.get("anyOf") or []) + (schema.get("allOf") or []):
        out += null_paths(alt, at, on_the_way)
    for name, member in (schema.get("properties") or {}).items():
        out.append((at + (name,), member))
        out += null_paths(member, at + (name,), on_the_way)
    if isinstance(schema.get("items"), dict):
        out.append((at + (0,), schema["items"]))
        out += null_paths(schema["items"], at + (0,), on_the_way)
    return out


def takes_null(schema, on_the_way=()):
    """Whether a member's schema, as the document declares it, takes a null: a type
    naming "null", an alternative that does, or no type at all (a member of any value).
    A $ref is read from the record it names; a record named again on the way is any
    record, never null."""
    if not isinstance(schema, dict):
        return True
    if schema.get("x-lantix-lenient"):
        return True
    if "$ref" in schema:
        if schema["$ref"] in on_the_way:
            return False
        return takes_null(deref(schema), on_the_way + (schema["$ref"],))
    kind = schema.get("type")
    if kind is not None:
        return "null" in (kind if isinstance(kind, list) else [kind])
    alts = (schema.get("oneOf") or []) + (schema.get("anyOf") or [])
    if alts:
        return any(takes_null(a, on_the_way) for a in alts)
    if "const" in schema:
        return schema["const"] is None
    if "enum" in schema:
        return None in schema["enum"]
    return True


def null_members(who, key):
    """Each member of the body, at any depth (nested objects, list items, $ref'd records,
    the members a free-form configuration declares), sent null where the document does
    not declare it nullable: the caller's error, a 400 in the error shape the document
    declares, and nothing stored. A member of a record chosen by a discriminator is
    sent in that record (its discriminator set). Read from the document, not listed by
    hand."""
    written = json_write_body(who, key)
    if written is None:
        return
    row = REQUESTS[key]
    schema, base = written
    seen = set()
    for path, member in null_paths(schema):
        where = ".".join(str(x) for x in path)
        if where in seen or takes_null(member) or lenient_on_the_way(schema, path):
            continue
        seen.add(where)
        chosen, _ = chosen_alternatives(schema, path, deref(member))
        body = with_choices(with_value_at(base, path, None), path, chosen)
        if body is None:
            continue
        NULLS["members"] += 1
        r = send_variant(who, key, row, body=body)
        if r.status == 400:
            NULLS["refused"] += 1
        elif 400 < r.status < 500:
            # The screen answers before the handler runs, so no lookup or conflict can.
            fail("%s with body %s=null: %d, want the screen's 400: %r" % (key, where, r.status, r.raw[:200]))
        judge_malformed("%s with body %s=null" % (key, where), key, row, r, True, False)


# What the nullable cases sent: body members the document declares nullable, sent null
# and left out; of them, those it marks as read as their absence, with the records
# read back after each compared.
NULLABLE = {"members": 0, "as absent": 0, "records compared": 0}
# What changes with every write, whatever it holds: left out of the records compared.
VOLATILE = ("updated_at", "config_version", "last_seen", "last_used_at")


def declares_null(schema):
    """Whether the document names null among a member's types (not a member of any value)."""
    if not isinstance(schema, dict) or schema.get("x-lantix-lenient"):
        return False
    kind = schema.get("type")
    return isinstance(kind, list) and "null" in kind


def steady(value):
    """A record read back without what every write changes."""
    if isinstance(value, dict):
        return {k: steady(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [steady(v) for v in value]
    return value


def read_record(who, key, r):
    """The record a write made or changed, as its read answers it (None when there is no
    read of it)."""
    found = reader_of(key, r)
    if found is None or found[0] not in REQUESTS:
        return None
    other, path_values = found
    row = REQUESTS[other]
    if "special" in row or row.get("ws") or not permitted(ROUTE_BY_KEY[other], "admin"):
        return None
    got = send_variant(who, other, row, path_values=path_values)
    return steady(got.json()) if got.status == 200 else None


def nullable_members(who, key):
    """Each body member the document declares nullable, sent null and left out of the same
    request: never the screen's refusal, and the same status either way (a null read as
    its absence where the document says so, a null that clears where it says that). A
    member marked x-lantix-null-as-absent on an update leaves the record as its absence
    does: both read back the same."""
    written = json_write_body(who, key)
    if written is None:
        return
    row = REQUESTS[key]
    schema, base = written
    method = key.split(" ", 1)[0]
    for name, member in (schema.get("properties") or {}).items():
        member = deref(member)
        if not declares_null(member):
            continue
        NULLABLE["members"] += 1
        got = {}
        for what in ("absent", "null"):
            # An update sends the same values both times, so that the records can be
            # compared; a creation takes fresh ones (a name taken once is a conflict).
            body = fill(row.get("body") or {}, who, 0) if method == "POST" else json.loads(json.dumps(base))
            body.pop(name, None)
            if what == "null":
                body[name] = None
            r = send_variant(who, key, row, body=body)
            check_against_document(key, "%s with body %s %s" % (key, name, what), r)
            server_fault("%s with body %s %s" % (key, name, what), key, r)
            record = read_record(who, key, r) if method in ("PUT", "PATCH") and 200 <= r.status < 300 else None
            got[what] = (r, record)
        (ra, reca), (rn, recn) = got["absent"], got["null"]
        where = "%s with body %s=null" % (key, name)
        if rn.status == 400 and "must not be null" in (rn.message() or ""):
            fail("%s: refused by the screen, which the document says takes a null: %r" % (where, rn.raw[:200]))
        elif rn.status != ra.status:
            fail("%s: %d, but %d without the member: %r" % (where, rn.status, ra.status, rn.raw[:200]))
        if member.get("x-lantix-null-as-absent"):
            NULLABLE["as absent"] += 1
            if reca is not None and recn is not None:
                NULLABLE["records compared"] += 1
                if reca != recn:
                    fail("%s: the record read back differs from the one without the member: %r, %r" %
                         (where, json.dumps(recn)[:300], json.dumps(reca)[:300]))


# What the broken-constraint cases sent: per kind of constraint, the cases and how many
# were answered 400 naming the member.
BROKEN = {"operations": 0, "cases": 0, "refused": 0, "deep": 0, "seconds": 0.0, "kinds": {}}
SCREENED_FORMATS = ("uuid", "date-time", "ipv4", "ipv6")


def broken_values(member):
    """One value per constraint the member's schema declares, each breaking only that
    one, as (kind, value): a text outside its valid values, one not of its format, one
    below its minLength or above its maxLength, a number below its minimum or above its
    maximum, a list with fewer items than its minItems, and a list whose first item
    breaks one of the item's own constraints. Alternatives (oneOf, anyOf) are left out:
    a value one of them refuses another may take."""
    s = deref(member or {})
    if not isinstance(s, dict) or lenient(s) or s.get("x-lantix-checked-by-handler") or \
            any(k in s for k in ("oneOf", "anyOf", "allOf")):
        return []
    kinds = json_kinds(s) or set()
    out = []
    if "string" in kinds:
        values = [v for v in (s.get("enum") or ([s["const"]] if "const" in s else [])) if v is not None]
        if values and all(isinstance(v, str) for v in values):
            out.append(("enum", "not-one-of-them"))
        if s.get("format") in SCREENED_FORMATS:
            out.append(("format", "not-of-the-form"))
        if (s.get("minLength") or 0) > 0:
            out.append(("minLength", "x" * (s["minLength"] - 1)))
        if isinstance(s.get("maxLength"), int) and s["maxLength"] < 100000:
            out.append(("maxLength", "x" * (s["maxLength"] + 1)))
    if kinds & {"integer", "number"}:
        if isinstance(s.get("minimum"), (int, float)):
            out.append(("minimum", s["minimum"] - 1))
        if isinstance(s.get("maximum"), (int, float)):
            out.append(("maximum", s["maximum"] + 1))
    if "array" in kinds:
        if s.get("minItems") == 1:
            out.append(("minItems", []))
        for kind, value in broken_values(s.get("items")):
            if kind in ("enum", "format", "minLength", "maxLength", "minimum", "maximum"):
                out.append(("item " + kind, [value]))
                break
    return out


def broken_failure(where, r, scim, own=False):
    """What is wrong with the answer to a value that breaks one declared constraint of
    the body member `where` ("" when right): below the body's own members, the screen's
    400, in the error shape, naming the member; a member of the body's own (`own`) is
    its handler's to judge in its words and order (a lookup that names nothing may come
    first), so a 4xx in the error shape."""
    if own:
        if 400 <= r.status < 500 and error_shaped(r, scim):
            return ""
        return "%d, want a 4xx in the error shape: %r" % (r.status, r.raw[:200])
    if r.status != 400:
        return "%d, want 400 naming %s" % (r.status, where)
    if not error_shaped(r, scim):
        return "400 not in the error shape: %r" % r.raw[:200]
    name = where.split(".")[-1]
    if name.encode() not in r.raw:
        return "400 that does not name %s: %r" % (where, r.raw[:200])
    return ""


def broken_cases(schema, base):
    """The broken-constraint cases of a body's schema, as (path, kind, value, body,
    chosen): each member at any depth with one value per constraint it declares
    (broken_values), set in the body `base` with each discriminator on the way set to
    the alternative that declares the member (`chosen`, as chosen_alternatives gives
    it). Members read leniently or checked by their handler, and those in alternatives
    that no discriminator chooses between, are left out."""
    for path, member in member_paths(schema):
        if lenient_on_the_way(schema, path) or checked_on_the_way(schema, path):
            continue
        chosen, open_choice = chosen_alternatives(schema, path, member)
        if open_choice:
            continue
        for kind, value in broken_values(member):
            body = with_choices(with_value_at(base, path, value), path, chosen)
            if body is not None:
                yield path, kind, value, body, chosen


def broken_constraint_members(who, key):
    """Each member of the body at any depth (nested objects, list items, $ref'd records,
    a free-form configuration's declared members), read from the document, sent with one
    value per constraint it declares, broken: each answers 400 naming the member, before
    any handler runs, so nothing is stored. One case per member, kind of constraint and
    chosen record (a member reached on two ways, once); members the handler checks itself, or read
    leniently, are the handler's. A member of a record a discriminator chooses (a
    mutation of one type) is sent in that record; one of alternatives no discriminator
    chooses between is not sent (another alternative may take the value)."""
    written = json_write_body(who, key)
    if written is None:
        return
    row = REQUESTS[key]
    began = time.time()
    schema, base = written
    scim = ROUTE_BY_KEY[key]["group"] == "SCIM"
    sent = set()
    counted = False
    for path, kind, value, body, chosen in broken_cases(schema, base):
        case = (path, kind, json.dumps(chosen))
        if case in sent:
            continue
        sent.add(case)
        if not counted:
            BROKEN["operations"] += 1
            counted = True
        BROKEN["cases"] += 1
        BROKEN["kinds"][kind] = BROKEN["kinds"].get(kind, 0) + 1
        where = ".".join(str(x) for x in path)
        what = "%s with body %s=%s (%s broken)" % (key, where, json.dumps(value)[:40], kind)
        if chosen:
            what += " as " + ", ".join("%s=%s" % (".".join(str(x) for x in at + (prop,)), json.dumps(v))
                                       for at, prop, v in chosen)
        r = send_variant(who, key, row, body=body)
        check_against_document(key, what, r)
        if server_fault(what, key, r):
            continue
        why = broken_failure(where, r, scim, len(path) == 1)
        if why:
            fail("%s: %s" % (what, why))
        else:
            BROKEN["refused"] += 1
            BROKEN["deep"] += len(path) > 1
    BROKEN["seconds"] += time.time() - began


def discriminator_key(node, alt):
    """The value of `node`'s discriminator member that chooses the alternative `alt`: its
    mapping key (the mapping names the alternative's $ref), else the one text the
    alternative's own discriminator member takes; None when neither says."""
    disc = node.get("discriminator") or {}
    prop = disc.get("propertyName")
    for key, target in (disc.get("mapping") or {}).items():
        if isinstance(alt, dict) and alt.get("$ref") == target:
            return key
    member = deref((deref(alt).get("properties") or {}).get(prop) or {})
    if "const" in member:
        return member["const"]
    if len(member.get("enum") or []) == 1:
        return member["enum"][0]
    return None


def step_into(node, step):
    """The schema one step (a member name, or 0 for the first item) below `node`, through
    its allOf parts (each of which applies); None where it declares no such step."""
    for part in [node] + [deref(a) for a in node.get("allOf") or []]:
        if step == 0 and isinstance(part.get("items"), dict):
            return deref(part["items"])
        if step != 0 and step in (part.get("properties") or {}):
            return deref(part["properties"][step])
    return None


def chosen_alternatives(schema, path, member=None):
    """The alternatives (oneOf, anyOf) on the way to the member at `path`, as the
    discriminator values that choose them: ([(object path, discriminator member, value),
    ...], whether an alternative no discriminator chooses lies on the way). The
    alternative taken is the first that declares the next step (at the last step, the
    one whose declaration is `member`, as member_paths gives it): a value sent there with
    its discriminator set is read by that alternative, where another one could take it
    (a mutation of another type)."""
    node = deref(schema or {})
    chosen, open_choice = [], False
    for i, step in enumerate(path):
        last = i == len(path) - 1
        own = step_into(node, step)
        alts = (node.get("oneOf") or []) + (node.get("anyOf") or [])
        if own is not None and (not alts or not last or member is None or own is member):
            node = own
            continue
        prop = (node.get("discriminator") or {}).get("propertyName")
        pick = None
        for alt in alts:
            nxt = step_into(deref(alt), step)
            if nxt is None:
                continue
            if pick is None or (last and nxt is member):
                pick = (nxt, discriminator_key(node, alt) if prop else None)
            if not last or member is None or nxt is member:
                break
        if pick is None:
            if own is None:
                return chosen, open_choice or bool(alts)
            node = own
            continue
        if pick[1] is not None:
            chosen.append((tuple(path[:i]), prop, pick[1]))
        else:
            open_choice = True
        node = pick[0]
    return chosen, open_choice


def with_choices(body, path, chosen):
    """`body` with each discriminator on the way to `path` set to the alternative chosen,
    unless the member at `path` is that discriminator itself."""
    for at, prop, key in chosen:
        if body is None:
            return None
        if at + (prop,) != tuple(path):
            body = with_value_at(body, at + (prop,), key)
    return body


def checked_on_the_way(schema, path):
    """Whether a member on the way to `path` (or the member itself) is one its handler
    checks in its own words: what it holds is then the handler's to judge."""
    return marked_on_the_way(schema, path, lambda node: bool(node.get("x-lantix-checked-by-handler")))


def broken_self_check():
    """The judgement of broken constraints against crafted wrong answers it must catch:
    a 204 for a list item that is no ID, a 409 (a handler ran), a 400 that names another
    member, a 400 out of the error shape; and the cases it sends for a crafted schema."""
    named = json.dumps({"error": {"code": "VALIDATION_ERROR", "message": "device_ids[0]: must be a valid UUID",
                                  "field": "device_ids[0]"}}).encode()
    other = json.dumps({"error": {"code": "BAD_REQUEST", "message": "invalid request"}}).encode()
    cases = [
        ("a 204 for a list item that is no ID", Resp(204, [], b"")),
        ("a 409 after a handler ran", Resp(409, [], other)),
        ("a 400 that names another member", Resp(400, [], other)),
        ("a 400 out of the error shape", Resp(400, [], b"device_ids")),
    ]
    for what, r in cases:
        if broken_failure("device_ids", r, False):
            print("ok: the constraint check catches %s" % what)
        else:
            fail("the constraint check let %s pass" % what)
    for what, r in (("a 204 for a member of the body's own", Resp(204, [], b"")),
                    ("a 400 out of the error shape for a member of the body's own", Resp(400, [], b"x"))):
        if broken_failure("version", r, False, True):
            print("ok: the constraint check catches %s" % what)
        else:
            fail("the constraint check let %s pass" % what)
    if broken_failure("device_ids", Resp(400, [], named), False):
        fail("the constraint check refuses a right answer: a 400 naming the member")
    crafted = {"type": "array", "minItems": 1, "items": {"type": "string", "format": "uuid"}}
    kinds = [k for k, _ in broken_values(crafted)]
    if kinds != ["minItems", "item format"]:
        fail("the constraint check sends %r for a list of IDs, want a short list and an item of another form" % kinds)
    kinds = [k for k, _ in broken_values({"type": "string", "enum": ["a"], "minLength": 1, "maxLength": 3})]
    if kinds != ["enum", "minLength", "maxLength"]:
        fail("the constraint check sends %r for a bounded text of valid values" % kinds)
    print("ok: the constraint check sends one broken value per constraint: %r" % kinds)
    # A member of a record a discriminator chooses is sent in that record: the
    # discriminator set to the record's value, the other members as they stand. Between
    # alternatives no discriminator chooses, a value one refuses another may take: none
    # is sent.
    record = {"type": "array", "items": {"oneOf": [
        {"type": "object", "properties": {"kind": {"type": "string", "const": "cut", "x-lantix-checked-by-handler": True},
                                          "link": {"type": "string"}}},
        {"type": "object", "properties": {"kind": {"type": "string", "const": "add", "x-lantix-checked-by-handler": True},
                                          "cost": {"type": "integer", "minimum": 0}}}],
        "discriminator": {"propertyName": "kind"}}}
    crafted = {"type": "object", "properties": {"changes": record}}
    base = {"changes": [{"kind": "cut", "link": "l1"}]}
    sent = [(p, k, b) for p, k, _, b, _ in broken_cases(crafted, base)]
    want = [(("changes", 0, "cost"), "minimum", {"changes": [{"kind": "add", "link": "l1", "cost": -1}]})]
    if sent != want:
        fail("the constraint check sends %r for a member of a chosen record, want %r" % (sent, want))
    else:
        print("ok: the constraint check sends a member of a chosen record with its discriminator: %s"
              % json.dumps(sent[0][2]))
    undiscriminated = json.loads(json.dumps(crafted))
    del undiscriminated["properties"]["changes"]["items"]["discriminator"]
    sent = list(broken_cases(undiscriminated, base))
    if sent:
        fail("the constraint check sends %r between alternatives no discriminator chooses" % sent)
    # The document's own mutations: a hypothetical link's cost is sent as one.
    mutations = {"type": "object", "properties": {"mutations": {"type": "array", "items": {
        "$ref": "#/components/schemas/Mutation"}}}}
    sent = [b for p, k, _, b, _ in broken_cases(mutations, {"mutations": [{"type": "link_failure", "link_id": "x"}]})
            if p == ("mutations", 0, "cost_forward") and k == "minimum"]
    if sent != [{"mutations": [{"type": "hypothetical_link", "link_id": "x", "cost_forward": -1}]}]:
        fail("the constraint check sends %r for a hypothetical link's cost below its minimum" % sent)


def listener_refusals():
    """The listener's own refusal of a request line past its limit, on every operation:
    a 400 the operation declares, in the error shape of its path (SCIM's under the SCIM
    routes) with the code BAD_REQUEST; and every operation with a body declares the 413 of
    a body past its limit."""
    n = 0
    for key, op in sorted(OPS.items()):
        if "requestBody" in op and "413" not in (op.get("responses") or {}):
            fail("%s: the document does not declare the 413 of a body past its limit" % key)
        method, pattern = key.split(" ", 1)
        path = re.sub(r"\{\w+\}", str(uuid.uuid4()), pattern) + "?q=" + "a" * 100000
        r = send(method, path, pick_address([], ADDRESSES[1998]))
        n += 1
        name = "%s with a request line of 100 KB" % key
        if server_fault(name, key, r):
            continue
        scim = ROUTE_BY_KEY.get(key, {}).get("group") == "SCIM" or pattern.startswith("/scim/")
        if r.status != 400 or not error_shaped(r, scim):
            fail("%s: %d, want a 400 in the %s error shape: %r" % (name, r.status, "SCIM" if scim else "API",
                                                                   r.raw[:200]))
        elif not scim and (r.json()["error"].get("code") != "BAD_REQUEST"):
            fail("%s: the code %r, want BAD_REQUEST" % (name, r.json()["error"].get("code")))
        check_against_document(key, name, r)
    print("operations sent a request line past the listener's limit: %d" % n)


# ---------------------------------------------------------------------------------
# Query and path values held to their declared form


HELD = {"params": 0, "cases": 0, "refused": 0, "lenient": 0, "empty": 0, "seconds": 0.0}


def is_list_param(schema):
    """Whether a parameter's schema is that of a comma-separated list (the document
    keeps such a list a string and says so in its description)."""
    return schema.get("type") == "string" and "comma-separated" in (schema.get("description") or "")


def param_cases(schema, valid):
    """Texts outside a path or query parameter's declared form, as (what, text): one of
    the wrong type, one outside its valid values and one past each bound, and for a list
    one with an empty item. `valid` is a text of the form (the row's), or None."""
    schema = deref(schema or {})
    kind = schema.get("type")
    out = []
    if is_list_param(schema):
        first = (valid or "").split(",")[0].strip()
        if not first:
            first = str(uuid.uuid4()) if "pattern" in schema else "a"
        out.append(("a list with an empty item", first + ","))
        out.append(("a list with an empty item first", "," + first))
        if "pattern" in schema:
            out.append(("a list with an item of another type", first + ",not-an-id"))
    elif kind == "integer":
        out += [("a word for an integer", "many"), ("a fraction for an integer", "1.5")]
    elif kind == "number":
        out.append(("a word for a number", "many"))
    elif kind == "boolean":
        out.append(("a word for a boolean", "maybe"))
    elif schema.get("format") == "uuid":
        out.append(("a word for an ID", "not-an-id"))
    elif schema.get("format") == "date-time":
        out.append(("a word for a time", "yesterday"))
    elif schema.get("anyOf"):
        out.append(("a word for an address", "not-an-address"))
    elif "pattern" in schema:
        out.append(("a word of another form", "not of the form"))
    if "enum" in schema and not is_list_param(schema):
        out.append(("a value outside the valid ones", "not-one-of-them"))
    if kind in ("integer", "number"):
        out += [("one below the minimum", str(schema["minimum"] - 1))] if "minimum" in schema else []
        out += [("one above the maximum", str(schema["maximum"] + 1))] if "maximum" in schema else []
    return out


def held_failure(p, r, strict):
    """What is wrong with an answer to a value outside a parameter's form ("" when it is
    right): a parameter the document does not call lenient is refused with 400 naming
    it; a lenient one is read (no 400) as the document says."""
    name = p.get("name")
    if strict:
        if r.status != 400:
            return "%d, want 400 naming %s (the document does not mark it lenient)" % (r.status, name)
        if name.encode() not in r.raw:
            return "400 that does not name %s: %r" % (name, r.raw[:200])
        return ""
    if r.status == 400:
        return "400 for a parameter the document marks lenient (%s): %r" % (lenient_text(p), r.raw[:200])
    return ""


def lenient_text(p):
    return deref(p.get("schema") or {}).get("x-lantix-lenient") or p.get("x-lantix-lenient")


def held_strict(p):
    """Whether a value outside the parameter's form must be refused. The request scope's
    parameters are lenient only as the others than the first given (they are not read);
    each is sent alone, so it is read and held to its form."""
    return not lenient(p) or p.get("name") in SCOPE


def held_params(who, key):
    """Every path and query parameter of the operation, read from the document, sent
    outside its form on the route's valid request, and each optional query parameter
    sent empty: the document says an empty value reads as absent where it sets
    allowEmptyValue, so that answers as the request without it does; elsewhere it is
    refused with 400."""
    row = REQUESTS[key]
    method, pattern = key.split(" ", 1)
    op = OPS[key]
    params = [deref(p) for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    query = fill(row.get("query"), who, 0) or {}
    absent = {}
    for p in params:
        name, where = p.get("name"), p.get("in")
        if where not in ("path", "query"):
            continue
        HELD["params"] += 1
        valid = query.get(name) if where == "query" else None
        base = {k: v for k, v in query.items() if name not in SCOPE or k not in SCOPE}
        strict = held_strict(p)
        if not strict:
            HELD["lenient"] += 1
        for what, text in param_cases(p.get("schema"), None if valid is None else str(valid)):
            HELD["cases"] += 1
            label = "%s with %s %s=%r (%s)" % (key, where, name, text, what)
            if where == "path":
                r = send_variant(who, key, row, path_values={name: text})
            else:
                r = send_variant(who, key, row, query=dict(base, **{name: text}))
            check_against_document(key, label, r)
            if server_fault(label, key, r):
                continue
            why = held_failure(p, r, strict)
            if why:
                fail("%s: %s" % (label, why))
            elif r.status == 400:
                HELD["refused"] += 1
        if where != "query":
            continue
        HELD["empty"] += 1
        label = "%s with query %s empty" % (key, name)
        r = send_variant(who, key, row, query=dict(base, **{name: ""}))
        check_against_document(key, label, r)
        if server_fault(label, key, r):
            continue
        if p.get("allowEmptyValue"):
            without = {k: v for k, v in base.items() if k != name}
            state = json.dumps(sorted(without.items()))
            if state not in absent:
                absent[state] = send_variant(who, key, row, query=without).status
            if r.status != absent[state]:
                fail("%s: %d, but %d without it (the document says an empty value reads as absent)" %
                     (label, r.status, absent[state]))
        elif r.status != 400:
            fail("%s: %d, want 400 (the document does not say an empty value reads as absent)" % (label, r.status))


def held_self_check():
    """The judgement of values outside a parameter's form against crafted wrong answers
    it must catch: a 2xx and a 404 for a value the document does not call lenient, a 400
    that does not name the parameter, a 400 for a lenient one, and a list parameter
    whose empty item is not sent."""
    strict = {"name": "area_id", "in": "query", "schema": {"type": "string", "format": "uuid"}}
    loose = {"name": "af", "in": "query", "schema": {"type": "string", "enum": ["ipv4", "ipv6"],
                                                       "x-lantix-lenient": "any other value: every family"}}
    named = json.dumps({"error": {"code": "BAD_REQUEST", "message": "invalid area_id: must be a valid UUID"}}).encode()
    other = json.dumps({"error": {"code": "BAD_REQUEST", "message": "invalid request"}}).encode()
    cases = [
        ("a 200 for a mistyped ID", strict, Resp(200, [], b"{}")),
        ("a 404 for a mistyped ID", strict, Resp(404, [], other)),
        ("a 400 that names nothing", strict, Resp(400, [], other)),
        ("a 400 for a lenient value", loose, Resp(400, [], named)),
    ]
    for what, p, r in cases:
        if held_failure(p, r, held_strict(p)):
            print("ok: the parameter check catches %s" % what)
        else:
            fail("the parameter check let %s pass" % what)
    if held_failure(strict, Resp(400, [], named), True):
        fail("the parameter check refuses a right answer: a 400 naming the parameter")
    lists = [c for c in param_cases({"type": "string", "description": "comma-separated UUIDs",
                                      "pattern": "^x$"}, None) if c[1].endswith(",") or c[1].startswith(",")]
    if not lists:
        fail("the parameter check sends no empty item of a list")
    else:
        print("ok: the parameter check sends a list with an empty item: %r" % lists[0][1])


def malformed():
    """Every declared path and query parameter and every member of every declared
    request body with values of the wrong form, and each optional query parameter left
    out, on each route's own valid request as the admin (the SCIM routes with the SCIM
    token); the rows that end sessions or delete what later rows use go last."""
    set_up()
    who = admin()
    MALFORMED_WHO[0] = who
    # A device of its own for the new SNMP target of each case (one target per device).
    IDS["admin/free_device"] = psql(
        "INSERT INTO device (router_id, hostname) VALUES ('10.77.0.30', 'sweep-free-malformed') RETURNING id")
    started = time.time()
    listener_refusals()
    held_self_check()
    broken_self_check()
    keys = [r["key"] for r in ROUTES]
    order = ([k for k in keys if not REQUESTS[k].get("late") and not REQUESTS[k].get("last")] +
             [k for k in keys if REQUESTS[k].get("late")] + [k for k in keys if REQUESTS[k].get("last")])
    for key in order:
        row = REQUESTS[key]
        if key not in OPS or "special" in row or row.get("ws"):
            continue
        malformed_route(who, key)
        began = time.time()
        held_params(who, key)
        HELD["seconds"] += time.time() - began
        typed_members(who, key)
        null_members(who, key)
        nullable_members(who, key)
        broken_constraint_members(who, key)
        oversized_lists(who, key)
        value_bounds(who, key)
    print("wrong-form requests: %(sent)d; refused with a 4xx: %(4xx)d; 2xx (a value the document admits, or one "
          "read leniently): %(2xx)d; other: %(other)d" % MALFORMED)
    print("body members sent values of another type (at any depth): %(members)d, cases (with IDs, invalid "
          "UTF-8 and bodies that do not parse): %(cases)d" % TYPED)
    print("body members sent null where the document declares none: %(members)d, answered 400: %(refused)d" % NULLS)
    print("body members the document declares nullable, sent null and absent: %(members)d, read as absent: "
          "%(as absent)d, records read back and compared: %(records compared)d" % NULLABLE)
    print("accepted writes read back: %(reads)d, records read: %(records)d" % READ_BACK)
    print("body members sent one value per broken constraint (at any depth): %(operations)d operations, %(cases)d "
          "cases, refused as declared: %(refused)d (below the body's own members, 400 naming the member: %(deep)d); "
          "these took %(seconds).1f s" % BROKEN)
    print("broken constraints by kind: %s" % ", ".join("%s %d" % kv for kv in sorted(BROKEN["kinds"].items())))
    print("path and query parameters held to their form: %(params)d (lenient: %(lenient)d); values outside it "
          "sent: %(cases)d, refused with 400: %(refused)d; query parameters sent empty: %(empty)d; these took "
          "%(seconds).1f s" % HELD)
    print("malformed mode took %.1f s" % (time.time() - started))
    print("lists one past their maxItems sent: %d" % len(OVERSIZED))
    print("members held to their bounds: %(members)d; values at a bound: %(at)d, of them accepted: %(accepted)d; "
          "updates after them: %(probes)d; values past a bound: %(past)d, of them answered as the route's own "
          "request is: %(refused as its own request)d" % BOUNDED)


# The stored members of the write routes and the table that keeps them: each member is
# the column of its own name unless the map names another ("." reaches into an object).
STORED = {
    "POST /collectors": ("collector_config", {}),
    "PUT /collectors/{collectorID}": ("collector_config", {}),
    "POST /api-keys": ("api_key", {}),
    "POST /admin/scim-tokens": ("scim_token", {}),
    "POST /scim/v2/Users": ("app_user", {"userName": "username", "displayName": "display_name",
                                         "externalId": "scim_external_id", "name.formatted": "display_name"}),
    "PUT /scim/v2/Users/{id}": ("app_user", {"userName": "username", "displayName": "display_name",
                                             "externalId": "scim_external_id", "name.formatted": "display_name"}),
    "POST /alerts/rules": ("alert_rule", {}),
    "PUT /alerts/rules/{ruleID}": ("alert_rule", {}),
    "POST /networks": ("network", {}),
    "PUT /networks/{networkID}": ("network", {}),
    "POST /networks/{networkID}/autonomous-systems": ("autonomous_system", {}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}": ("autonomous_system", {}),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains": ("routing_domain", {}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}": ("routing_domain", {}),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances":
        ("protocol_instance", {}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}":
        ("protocol_instance", {}),
    "POST /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas":
        ("area", {}),
    "PUT /networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas/"
    "{areaID}": ("area", {}),
    "POST /bgpls/peers": ("bgpls_peer", {}),
    "PUT /bgpls/peers/{id}": ("bgpls_peer", {}),
    "POST /bgp/targets": ("bmp_target", {}),
    "PUT /bgp/targets/{id}": ("bmp_target", {}),
    "POST /simulation-scenarios": ("simulation_scenario", {}),
    "PUT /simulation-scenarios/{id}": ("simulation_scenario", {}),
    "POST /layouts": ("topology_layout", {}),
    "PUT /layouts/{layoutID}": ("topology_layout", {}),
    "POST /areas/{areaID}/layouts": ("topology_layout", {}),
    "PUT /areas/{areaID}/layouts/{layoutID}": ("topology_layout", {}),
    "POST /snmp-targets": ("snmp_target", {}),
    "PUT /snmp-targets/{id}": ("snmp_target", {}),
    "POST /snmp-credential-profiles": ("snmp_credential_profile", {}),
    "PUT /snmp-credential-profiles/{id}": ("snmp_credential_profile", {}),
    "POST /srlgs": ("srlg", {}),
    "PUT /srlgs/{id}": ("srlg", {}),
    "POST /notifications/channels": ("notification_channel", {}),
    "PUT /notifications/channels/{channelID}": ("notification_channel", {}),
    "POST /maintenance-windows": ("maintenance_window", {}),
    "PUT /maintenance-windows/{windowID}": ("maintenance_window", {}),
    "PUT /icon-packs/{packID}/icons/{iconID}": ("icon_pack_icon", {}),
    "POST /users": ("app_user", {}),
    "PUT /users/{userID}": ("app_user", {}),
    "POST /admin/auth-providers": ("auth_provider", {}),
    "PUT /admin/auth-providers/{providerID}": ("auth_provider", {}),
    "PUT /alerts/{alertID}/ignore": ("alert_suppression", {}),
    "POST /alerts/group/ignore": ("alert_suppression", {}),
}

# The members over a column without a bound that keep a bound of the system's own
# (a name's length, a note's), each with where it comes from.
OWN_TEXT_BOUNDS = {
    ("POST /alerts/rules", "description"): "a rule's description: at most 2000 bytes",
    ("PUT /alerts/rules/{ruleID}", "description"): "a rule's description: at most 2000 bytes",
    ("POST /maintenance-windows", "description"): "a window's description: at most 2000 bytes",
    ("PUT /maintenance-windows/{windowID}", "description"): "a window's description: at most 2000 bytes",
    ("POST /simulation-scenarios", "description"): "a scenario's description: at most 1000 bytes",
    ("PUT /simulation-scenarios/{id}", "description"): "a scenario's description: at most 1000 bytes",
    ("POST /simulation-scenarios", "context_note"): "a scenario's note: at most 500 bytes, as its update",
    ("PUT /simulation-scenarios/{id}", "context_note"): "a scenario's note: at most 500 bytes",
}

# The range of each integer column type.
INTEGER_RANGE = {"smallint": (-(1 << 15), (1 << 15) - 1), "integer": (-(1 << 31), (1 << 31) - 1),
                 "bigint": (-(1 << 63), (1 << 63) - 1)}


def body_members(schema, at=""):
    """Each member of a request body's schema at any depth of objects, as (path, schema)."""
    schema = deref(schema or {})
    out = []
    for alt in (schema.get("oneOf") or []) + (schema.get("anyOf") or []) + (schema.get("allOf") or []):
        out += body_members(alt, at)
    for name, member in (schema.get("properties") or {}).items():
        path = at + "." + name if at else name
        member = deref(member)
        out.append((path, member))
        out += body_members(member, path)
    return out


def kinds_of(schema):
    kind = schema.get("type")
    return set(kind if isinstance(kind, list) else [kind])


def body_schema_of(key):
    op = OPS.get(key) or {}
    content = deref(op.get("requestBody") or {}).get("content") or {}
    media = content.get("application/json") or content.get("application/scim+json")
    return deref(deref(media or {}).get("schema") or {})


def column_bounds():
    """Every stored member of the write routes declares the bound of the column that keeps
    it, read from the migrated database: a text's maxLength within VARCHAR(n) (and one at
    all for TEXT), an integer's minimum and maximum within its column's type, a list's
    maxItems; a member missing its bound or wider than its column fails."""
    checked = 0
    for key, (table, renamed) in sorted(STORED.items()):
        if key not in OPS:
            fail("%s: no operation of the document (the table of stored members is stale)" % key)
            continue
        rows = psql("SELECT column_name, data_type, COALESCE(character_maximum_length, -1) "
                    "FROM information_schema.columns WHERE table_schema = 'public' AND table_name = '%s'" % table)
        columns = {}
        for line in rows.splitlines():
            name, kind, length = line.split("|")
            columns[name] = (kind, int(length))
        if not columns:
            fail("%s: the table %s has no columns" % (key, table))
            continue
        for path, member in body_members(body_schema_of(key)):
            column = renamed.get(path, path if "." not in path else None)
            if column not in columns:
                continue
            kind, length = columns[column]
            kinds = kinds_of(member)
            what = "%s: body member %s (column %s.%s, %s%s)" % (key, path, table, column, kind,
                                                               "(%d)" % length if length > 0 else "")
            checked += 1
            if kind == "text" and "string" in kinds:
                # A column without a bound keeps what the route's body limit lets through:
                # a bound of the member's own would refuse a record read back and sent
                # again unchanged. Only a bound the system sets itself stays.
                bound = member.get("maxLength")
                if isinstance(bound, int) and "enum" not in member and (key, path) not in OWN_TEXT_BOUNDS:
                    fail("%s declares maxLength %d over a column without a bound" % (what, bound))
            elif kind in ("character varying", "character") and "string" in kinds:
                bound = member.get("maxLength")
                if "enum" in member:
                    # Only its valid values reach the column.
                    bound = max(len(str(v)) for v in member["enum"])
                elif member.get("format") in ("uuid", "date-time"):
                    bound = 36  # of the form or refused by its handler
                if not isinstance(bound, int):
                    fail(what + " declares no maxLength")
                elif length > 0 and bound > length:
                    fail("%s declares maxLength %d, wider than its column" % (what, bound))
            elif kind in INTEGER_RANGE and kinds & {"integer", "number"}:
                low, high = INTEGER_RANGE[kind]
                if "minimum" not in member or "maximum" not in member:
                    fail(what + " declares no minimum or no maximum")
                elif member["minimum"] < low or member["maximum"] > high:
                    fail("%s declares %s..%s, wider than its column's %d..%d" %
                         (what, member["minimum"], member["maximum"], low, high))
            elif kind == "ARRAY" and "array" in kinds:
                if not isinstance(member.get("maxItems"), int):
                    fail(what + " declares no maxItems")
            else:
                checked -= 1
    print("stored members checked against their columns: %d" % checked)
    if checked < 60:
        fail("only %d stored members were found: the table of stored members no longer meets the document" % checked)


def read_routes():
    out = []
    with open(os.environ["SWEEP_ROUTES"]) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            group, method, pattern, endpoint, guard = (line.rstrip("\n").split("\t") + [""])[:5]
            out.append({"group": group, "method": method, "pattern": pattern, "endpoint": endpoint, "guard": guard,
                        "key": method + " " + pattern})
    return out


ROUTES = read_routes()
ROUTE_BY_KEY = {r["key"]: r for r in ROUTES}


# ---------------------------------------------------------------------------------
# Bounded answers


def grid_adjacency(rows, cols):
    """The neighbour pairs (i, j), i < j, of a rows x cols grid numbered row by row:
    each router's right-hand neighbour, then the one below it."""
    pairs = []
    for r in range(rows):
        for c in range(cols):
            i = r * cols + c
            if c + 1 < cols:
                pairs.append((i, i + 1))
            if r + 1 < rows:
                pairs.append((i, i + cols))
    return pairs


def make_grid(base, name, octet, side, rng):
    """A protocol instance holding one backbone area with a side x side grid of
    routers, one link per neighbour pair, each with a random cost (the same both ways)
    from a range wide enough that shortest paths do not tie. Its ID, the devices in
    grid order and the links as {(a, b): (link ID, cost)} over device indexes."""
    pi = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
              base + "/protocol-instances", {"protocol": "ospfv2", "process_id": str(octet)}).json()["id"]
    area = must("POST",
                "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
                base + "/protocol-instances/" + pi + "/areas", {"area_id": "0.0.0.0"}).json()["id"]
    n = side * side
    rows = psql("WITH d AS (INSERT INTO device (router_id, hostname) SELECT ('10.%d.' || (g / 250) || '.' || (1 + g %% 250))::inet, "
                "'%s-' || g FROM generate_series(0, %d) g RETURNING id, hostname) "
                "SELECT hostname || ' ' || id FROM d" % (octet, name, n - 1))
    devices = [None] * n
    for line in rows.splitlines():
        host, dev = line.split()
        devices[int(host.rsplit("-", 1)[1])] = dev
    psql("INSERT INTO device_area_membership (device_id, area_id) SELECT unnest(ARRAY[%s]::uuid[]), '%s'"
         % (",".join("'%s'" % d for d in devices), area))
    pairs = grid_adjacency(side, side)
    costs = [rng.randint(1, 65535) for _ in pairs]
    values = ",".join("('%s'::uuid, '%s'::uuid, %d)" % (devices[a], devices[b], c) for (a, b), c in zip(pairs, costs))
    rows = psql("INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
                "state) SELECT s, d, c, c, 'point-to-point', '%s', 'up' FROM (VALUES %s) AS v(s, d, c) "
                "RETURNING source_device_id || ' ' || destination_device_id || ' ' || id" % (area, values))
    index = {d: i for i, d in enumerate(devices)}
    cost_of = dict(zip(pairs, costs))
    links = {}
    for line in rows.splitlines():
        s_, d_, lid = line.split()
        key = (index[s_], index[d_])
        links[key] = (lid, cost_of[key])
    return pi, area, devices, links


def shortest(n, edges):
    """From every device: the cost of the shortest path to each other device, the
    number of such paths (capped at 2) and the links of one of them."""
    import heapq
    adj = [[] for _ in range(n)]
    for (a, b), (lid, c) in edges.items():
        adj[a].append((b, c, lid))
        adj[b].append((a, c, lid))
    out = []
    for s_ in range(n):
        dist, ways, via = [None] * n, [0] * n, [None] * n
        dist[s_], ways[s_] = 0, 1
        heap, done = [(0, s_)], [False] * n
        while heap:
            d, u = heapq.heappop(heap)
            if done[u]:
                continue
            done[u] = True
            for v, c, lid in adj[u]:
                nd = d + c
                if dist[v] is None or nd < dist[v]:
                    dist[v], ways[v], via[v] = nd, ways[u], (u, lid)
                    heapq.heappush(heap, (nd, v))
                elif nd == dist[v]:
                    ways[v] = min(2, ways[v] + ways[u])
        out.append((dist, ways, via))
    return out


def links_on(tree, t):
    dist, ways, via = tree
    out = []
    while via[t] is not None:
        u, lid = via[t]
        out.append(lid)
        t = u
    return out


def expected_changes(devices, before, after):
    """The pairs (source ID before destination ID) whose path the change moves, in the
    answer's order, with their costs and the links of both paths. With no tie in the
    changed graph, a pair whose cost stays keeps its one path."""
    n = len(devices)
    b, a = shortest(n, before), shortest(n, after)
    order = sorted(range(n), key=lambda i: devices[i])
    out = []
    for x in range(n):
        for y in range(x + 1, n):
            i, j = order[x], order[y]
            if a[i][0][j] == b[i][0][j]:
                if a[i][1][j] != 1:
                    raise RuntimeError("the grid has a tie between %s and %s" % (devices[i], devices[j]))
                continue
            out.append((devices[i], devices[j], b[i][0][j], a[i][0][j], links_on(b[i], j) + links_on(a[i], j)))
    return out


def check_bounded_evaluation(what, pi, mutations, devices, before, after):
    want = expected_changes(devices, before, after)
    r = call_as(admin(), route_of("POST", "/simulation/evaluate"), "POST", "/simulation/evaluate",
                body={"pi_id": pi, "mutations": mutations}, timeout=600)
    check_against_document("POST /simulation/evaluate", what, r)
    j = r.json()
    if r.status != 200 or not isinstance(j, dict):
        fail("%s: %d %r" % (what, r.status, r.raw[:300]))
        return
    got = j.get("path_changes", [])
    listed = len(got)
    print("%s: %d pairs changed, %d listed, truncated %s, answer %d bytes" %
          (what, j.get("path_changes_total"), listed, j.get("path_changes_truncated"), len(r.raw)))
    if j.get("path_changes_total") != len(want):
        fail("%s: path_changes_total %r, want %d" % (what, j.get("path_changes_total"), len(want)))
    bound = min(len(want), 2000)
    if listed != bound:
        fail("%s: %d path changes listed, want %d" % (what, listed, bound))
    if j.get("path_changes_truncated") is not (len(want) > bound):
        fail("%s: path_changes_truncated %r with %d changed" % (what, j.get("path_changes_truncated"), len(want)))
    for k, (c, w) in enumerate(zip(got, want)):
        if (c["source_device_id"], c["dest_device_id"], c["before_cost"], c["after_cost"]) != w[:4]:
            fail("%s: change %d is %r, want %r" % (what, k, [c[x] for x in ("source_device_id", "dest_device_id",
                                                                           "before_cost", "after_cost")], w[:4]))
            break
    links = sorted({l for w in want for l in w[4]})
    if j.get("affected_links") != links:
        fail("%s: affected_links lists %d links, want the %d of every changed pair" %
             (what, len(j.get("affected_links") or []), len(links)))


def check_bounded_whatif_lists(base, as_id, n=1500):
    """A chain of `n` routers seeded in the store, every router failed in turn: each
    interior router cuts off the shorter end. The rows are ranked from the counts
    (most first, then by label) and only the first within 2000 rows and 8 MiB of
    records are listed, with the true total; the listed rows carry their labels, in
    order. Long host names make the records pass 8 MiB well before 2000 rows.
    Then two sessions of the chain's first two routers, each carrying the best path
    of the same 1,100 prefixes (the first router has a second session with the even
    ones), failed in one evaluation: 2,200 pairs, of which prefix_shifts lists the
    first 2,000 by prefix, then device, with the true total and counts."""
    what = "failure assessment of a chain of %d" % n
    pi = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
              base + "/protocol-instances", {"protocol": "ospfv2", "process_id": "84"}).json()["id"]
    area = must("POST",
                "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
                base + "/protocol-instances/" + pi + "/areas", {"area_id": "0.0.0.0"}).json()["id"]
    rows = psql("WITH d AS (INSERT INTO device (router_id, hostname) SELECT ('10.85.' || (g / 250) || '.' || (1 + g %% 250))::inet, "
                "'bounds-chain-router-label-' || lpad(g::text, 5, '0') FROM generate_series(0, %d) g RETURNING id, hostname) "
                "SELECT hostname || ' ' || id FROM d" % (n - 1))
    devices, labels = [None] * n, [None] * n
    for line in rows.splitlines():
        host, dev = line.split()
        i = int(host.rsplit("-", 1)[1])
        devices[i], labels[i] = dev, host
    psql("INSERT INTO device_area_membership (device_id, area_id) SELECT unnest(ARRAY[%s]::uuid[]), '%s'"
         % (",".join("'%s'" % d for d in devices), area))
    psql("INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, state) "
         "SELECT s, d, 10, 10, 'point-to-point', '%s', 'up' FROM unnest(ARRAY[%s]::uuid[], ARRAY[%s]::uuid[]) AS v(s, d)"
         % (area, ",".join("'%s'" % d for d in devices[:-1]), ",".join("'%s'" % d for d in devices[1:])))
    # Router i leaves [0, i) and (i, n); with n even the two never tie, the shorter goes.
    want = []
    for i in range(1, n - 1):
        cut = range(0, i) if i < n - 1 - i else range(i + 1, n)
        want.append({"entity_type": "node", "entity_id": devices[i], "entity_label": labels[i],
                     "unreachable_devices": len(cut),
                     "unreachable_device_labels": sorted(labels[k] for k in cut),
                     "unreachable_device_labels_truncated": False})
    want.sort(key=lambda r: (-r["unreachable_devices"], r["entity_label"], r["entity_id"]))
    listed, size = 0, 0
    for r in want:
        text = len(json.dumps(r, separators=(",", ":")))
        if listed >= 2000 or size + text > 8 << 20:
            break
        size += text
        listed += 1
    r = call_as(admin(), route_of("POST", "/simulation/failure-assessment"), "POST", "/simulation/failure-assessment",
                body={"pi_id": pi, "target": "all_nodes"}, timeout=300)
    check_against_document("POST /simulation/failure-assessment", what, r)
    j = r.json()
    if r.status != 200 or not isinstance(j, dict):
        fail("%s: %d %r" % (what, r.status, r.raw[:300]))
        return
    got = j.get("results") or []
    print("%s: %r rows, %d listed (want %d), truncated %r, answer %d bytes" %
          (what, j.get("total_entities"), len(got), listed, j.get("results_truncated"), len(r.raw)))
    if j.get("total_entities") != len(want):
        fail("%s: total_entities %r, want %d" % (what, j.get("total_entities"), len(want)))
    if len(got) != listed or not 0 < listed < len(want):
        fail("%s: %d rows listed, want %d of %d" % (what, len(got), listed, len(want)))
    if j.get("results_truncated") is not (listed < len(want)):
        fail("%s: results_truncated %r with %d of %d listed" % (what, j.get("results_truncated"), len(got), len(want)))
    for k, (g, w) in enumerate(zip(got, want)):
        if g != w:
            fail("%s: row %d is %r (%r labels), want %r (%r labels)" % (
                what, k, [g.get(x) for x in ("entity_id", "entity_label", "unreachable_devices")],
                len(g.get("unreachable_device_labels") or []),
                [w[x] for x in ("entity_id", "entity_label", "unreachable_devices")], len(w["unreachable_device_labels"])))
            break

    what = "peer failures of two full sessions"
    count = 1100
    peers = {}
    for name, dev, ip, asn in (("a", devices[0], "10.84.255.1", 65101), ("b", devices[1], "10.84.255.2", 65102),
                               ("c", devices[0], "10.84.255.3", 65103)):
        peers[name] = psql("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state) "
                           "VALUES ('%s', '%s', '%s', %d, 'ebgp', 'ipv4', 'up') RETURNING id" % (dev, as_id, ip, asn))
    for name, best, which in (("a", "true", "true"), ("b", "true", "true"), ("c", "false", "g % 2 = 0")):
        psql("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, is_best, "
             "origin_as) SELECT '%s', set_masklen('10.84.0.0'::inet + (g * 16), 28)::cidr, '10.84.255.9', '65100 65000', "
             "2, 'igp', 100, %s, 65000 FROM generate_series(0, %d) g WHERE %s" % (peers[name], best, count - 1, which))
    prefixes = psql("SELECT set_masklen('10.84.0.0'::inet + (g * 16), 28)::cidr FROM generate_series(0, %d) g"
                    % (count - 1)).split()
    pairs = sorted((p, d) for p in prefixes for d in (devices[0], devices[1]))
    r = call_as(admin(), route_of("POST", "/simulation/evaluate"), "POST", "/simulation/evaluate",
                body={"pi_id": pi, "mutations": [{"type": "peer_failure", "peer_id": peers["a"]},
                                                 {"type": "peer_failure", "peer_id": peers["b"]}]}, timeout=300)
    check_against_document("POST /simulation/evaluate", what, r)
    j = r.json()
    shifts = (j.get("bgp_shifts") or {}) if isinstance(j, dict) else {}
    if r.status != 200 or not shifts:
        fail("%s: %d %r" % (what, r.status, r.raw[:300]))
        return
    got = shifts.get("prefix_shifts") or []
    summary = shifts.get("summary") or {}
    print("%s: %r pairs, %d listed, truncated %r, answer %d bytes" %
          (what, shifts.get("prefix_shifts_total"), len(got), shifts.get("prefix_shifts_truncated"), len(r.raw)))
    if shifts.get("prefix_shifts_total") != len(pairs) or summary.get("affected_prefixes") != len(pairs):
        fail("%s: prefix_shifts_total %r, affected_prefixes %r, want %d" % (
            what, shifts.get("prefix_shifts_total"), summary.get("affected_prefixes"), len(pairs)))
    if len(got) != 2000 or shifts.get("prefix_shifts_truncated") is not True:
        fail("%s: %d shifts listed, truncated %r; want 2000 of %d, cut" % (
            what, len(got), shifts.get("prefix_shifts_truncated"), len(pairs)))
    if summary.get("unreachable_count") != count // 2 + count:
        fail("%s: unreachable_count %r, want %d" % (what, summary.get("unreachable_count"), count // 2 + count))
    old_peer = {devices[0]: peers["a"], devices[1]: peers["b"]}
    place = {p: i for i, p in enumerate(prefixes)}
    for k, (g, (prefix, dev)) in enumerate(zip(got, pairs)):
        even = place[prefix] % 2 == 0
        want_new = peers["c"] if dev == devices[0] and even else None
        if (g.get("prefix"), g.get("old_peer_id"), g.get("new_peer_id")) != (prefix, old_peer[dev], want_new):
            fail("%s: shift %d is %r, want %r" % (what, k, [g.get(x) for x in ("prefix", "old_peer_id", "new_peer_id")],
                                                   [prefix, old_peer[dev], want_new]))
            break



def check_dependency_pairs(base, net):
    """A ring of 200 routers, one link row per neighbour pair: every two links cut it,
    so of its 19,900 link pairs the 19,500 that leave three or more routers apart are
    counted and the first 2,000 listed, largest small side first, then by the device
    IDs of each link. Two opposite links share an SRLG (a third link is in another with
    one of them), which only their pair names."""
    n = 200
    pi = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
              base + "/protocol-instances", {"protocol": "ospfv2", "process_id": "83"}).json()["id"]
    area = must("POST",
                "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
                base + "/protocol-instances/" + pi + "/areas", {"area_id": "0.0.0.0"}).json()["id"]
    rows = psql("WITH d AS (INSERT INTO device (router_id, hostname) SELECT ('10.83.' || (g / 250) || '.' || "
                "(1 + g %% 250))::inet, 'ring-' || g FROM generate_series(0, %d) g RETURNING id, hostname) "
                "SELECT hostname || ' ' || id FROM d" % (n - 1))
    devices = [None] * n
    for line in rows.splitlines():
        host, dev = line.split()
        devices[int(host.rsplit("-", 1)[1])] = dev
    psql("INSERT INTO device_area_membership (device_id, area_id) SELECT unnest(ARRAY[%s]::uuid[]), '%s'"
         % (",".join("'%s'" % d for d in devices), area))
    values = ",".join("(%d, '%s'::uuid, '%s'::uuid)" % (i, devices[i], devices[(i + 1) % n]) for i in range(n))
    rows = psql("INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, "
                "area_id, state) SELECT s, d, 10, 10, 'point-to-point', '%s', 'up' FROM (VALUES %s) AS v(k, s, d) "
                "ORDER BY k RETURNING source_device_id || ' ' || id" % (area, values))
    index = {d: i for i, d in enumerate(devices)}
    link = [None] * n  # link k joins devices k and k + 1
    for line in rows.splitlines():
        src, lid = line.split()
        link[index[src]] = lid
    shared = psql("WITH s AS (INSERT INTO srlg (network_id, name) VALUES ('%s', 'ring-duct'), ('%s', 'ring-pole') "
                  "RETURNING id, name) SELECT id FROM s ORDER BY name" % (net, net)).split()
    psql("INSERT INTO srlg_member (srlg_id, link_id) VALUES ('%s', '%s'), ('%s', '%s'), ('%s', '%s'), ('%s', '%s')"
         % (shared[0], link[0], shared[0], link[100], shared[1], link[0], shared[1], link[1]))

    def edge(k):
        a, b = devices[k], devices[(k + 1) % n]
        return (min(a, b), max(a, b), link[k])
    want = []
    for x in range(n):
        for y in range(x + 1, n):
            small = min(y - x, n - (y - x))
            if small >= 3:
                a, b = sorted([edge(x), edge(y)])
                srlgs = [shared[0]] if {x, y} == {0, 100} else []
                want.append((-small, a, b, srlgs))
    want.sort()
    what = "dependency pairs of a ring of %d" % n
    r = call_as(admin(), route_of("GET", "/reports/dependencies"), "GET", "/reports/dependencies?area_id=" + area,
                timeout=120)
    check_against_document("GET /reports/dependencies", what, r)
    j = r.json()
    if r.status != 200 or not isinstance(j, dict):
        fail("%s: %d %r" % (what, r.status, r.raw[:300]))
        return
    got = j.get("critical_pairs") or []
    print("%s: %r pairs, %d listed, truncated %r, answer %d bytes" %
          (what, j.get("critical_pairs_total"), len(got), j.get("critical_pairs_truncated"), len(r.raw)))
    if j.get("critical_pairs_total") != len(want):
        fail("%s: critical_pairs_total %r, want %d" % (what, j.get("critical_pairs_total"), len(want)))
    if len(got) != 2000 or j.get("critical_pairs_truncated") is not True:
        fail("%s: %d pairs listed, truncated %r; want 2000 of %d, truncated" %
             (what, len(got), j.get("critical_pairs_truncated"), len(want)))
    host = {d: "ring-%d" % i for i, d in enumerate(devices)}
    for k, (c, w) in enumerate(zip(got, want)):
        side = (-c["small_side"], (c["edge_a"]["u"], c["edge_a"]["v"], c["edge_a"].get("link_id")),
                (c["edge_b"]["u"], c["edge_b"]["v"], c["edge_b"].get("link_id")), c["shared_srlgs"])
        names = [(e["u_name"], e["v_name"]) == (host[e["u"]], host[e["v"]]) for e in (c["edge_a"], c["edge_b"])
                 if e["u"] in host and e["v"] in host]
        if side != w or names != [True, True]:
            fail("%s: pair %d is %r, want %r" % (what, k, c, w))
            break


def bounds():
    sign_in_admin()
    import random
    rng = random.Random(20261231)
    net = must("POST", "/networks", "/networks", {"name": "bounds-net"}).json()["id"]
    base = "/networks/" + net
    as_id = must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                 {"asn": 65002, "name": "bounds-as"}).json()["id"]
    base += "/autonomous-systems/" + as_id
    rd = must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains", base + "/routing-domains",
              {"name": "bounds-rd"}).json()["id"]
    base += "/routing-domains/" + rd

    # Over the bound: a new link between opposite corners of an 18 x 18 grid moves
    # thousands of pairs, most with neither end at the link.
    pi, area, devices, links = make_grid(base, "big", 81, 18, rng)
    n = len(devices)
    hyp = "hyp-%s-%s-0" % (devices[0][:8], devices[n - 1][:8])
    after = dict(links)
    after[(0, n - 1)] = (hyp, 30)
    check_bounded_evaluation("corner link on 18 x 18", pi, [{
        "type": "hypothetical_link", "area_id": area, "source_device_id": devices[0],
        "target_device_id": devices[n - 1], "cost_forward": 30, "cost_reverse": 30}], devices, links, after)

    # Under it: one failed link of a 3 x 3 grid; every changed pair is listed.
    pi, area, devices, links = make_grid(base, "small", 82, 3, rng)
    gone = (4, 5)
    after = {k: v for k, v in links.items() if k != gone}
    check_bounded_evaluation("link failure on 3 x 3", pi, [{"type": "link_failure", "link_id": links[gone][0]}],
                             devices, links, after)
    check_dependency_pairs(base, net)
    check_bounded_whatif_lists(base, as_id)


# ---------------------------------------------------------------------------------
# The nulls the document gives a meaning


def nulls_call(method, pattern, path, body):
    return call_as(admin(), route_of(method, pattern), method, path, body=body)


def null_meanings():
    """Each member whose null the document gives a meaning, sent null and left out against
    the running api: the answer, and the record read back, are what that meaning says:
    kept (as its absence), cleared, or a creation's default. A member whose null has no
    meaning is still refused by the screen, naming it."""
    set_up()
    area = IDS["areaID"]
    rd_base = "/networks/%s/autonomous-systems/%s/routing-domains" % (IDS["networkID"], IDS["asID"])
    rd_pattern = "/networks/{networkID}/autonomous-systems/{asID}/routing-domains"
    child = must("POST", rd_pattern, rd_base, {"name": "null-child", "parent_id": IDS["rdID"]}).json()["id"]
    layout = must("POST", "/layouts", "/layouts?scope_type=area&scope_id=" + area,
                  {"name": "null-layout", "layout_data": {"positions": {"r1": {"x": 1.5e3, "y": -2}}}}).json()["id"]
    net, rule, ch, bmp, peer = IDS["networkID"], IDS["ruleID"], IDS["channelID"], IDS["bmp_target"], IDS["bgpls_peer"]
    coll, srlg = IDS["collectorID"], IDS["srlg"]

    def record(get, path, pick=None):
        r = nulls_call("GET", get, path, None)
        if r.status != 200:
            fail("nulls: GET %s: %d %r" % (path, r.status, r.raw[:200]))
            return None
        j = r.json()
        if pick is not None:
            j = pick(j)
        return steady(j)

    def channel(j):
        return next((c for c in j or [] if c.get("id") == ch), None)

    # An update's member: (operation, path, read, read path, member, a value to store first,
    # what the null leaves: "kept" (the stored record unchanged, as absent) or a value
    # the member reads back as).
    upd = "PUT "
    rd_one = rd_pattern + "/{rdID}"
    updates = [
        ("/networks/{networkID}", "/networks/" + net, "/networks/{networkID}", "/networks/" + net, None,
         "description", "a lab", ""),
        (rd_one, rd_base + "/" + child, rd_one, rd_base + "/" + child, None, "parent_id", IDS["rdID"], None),
        ("/srlgs/{id}", "/srlgs/" + srlg, "/srlgs/{id}", "/srlgs/" + srlg, None, "member_link_ids",
         [IDS["linkID"]], "kept"),
        ("/bgp/targets/{id}", "/bgp/targets/" + bmp, "/bgp/targets/{id}", "/bgp/targets/" + bmp, None,
         "history_prefix_filter", ["10.0.0.0/8"], "kept"),
        ("/bgpls/peers/{id}", "/bgpls/peers/" + peer, "/bgpls/peers/{id}", "/bgpls/peers/" + peer, None,
         "description", "a speaker", "kept"),
        ("/bgpls/peers/{id}", "/bgpls/peers/" + peer, "/bgpls/peers/{id}", "/bgpls/peers/" + peer, None,
         "hold_time", 120, "kept"),
        ("/collectors/{collectorID}", "/collectors/" + coll, "/collectors/{collectorID}", "/collectors/" + coll,
         None, "name", "null-collector", "kept"),
        ("/collectors/{collectorID}", "/collectors/" + coll, "/collectors/{collectorID}", "/collectors/" + coll,
         None, "area_id", area, "kept"),
        ("/collectors/{collectorID}", "/collectors/" + coll, "/collectors/{collectorID}", "/collectors/" + coll,
         None, "config", {"discovery_mode": "snmp", "snmp": {"target": "127.0.0.2", "community": "public"},
                          "hierarchy": {"network": "sweep-net", "asn": 65001, "routing_domain": "sweep-rd",
                                        "protocol": "ospfv2", "process_id": "1", "area": "0.0.0.0"}}, "kept"),
        ("/layouts/{layoutID}", "/layouts/" + layout, "/layouts/{layoutID}", "/layouts/" + layout, None,
         "layout_data", {"positions": {"r2": {"x": 1e2}}}, "kept"),
    ]
    for member, value in (("name", "null-rule"), ("description", "a rule"), ("severity", "critical"),
                          ("event_type", "link_added"), ("condition", {"state": "down"}), ("scope_type", "area"),
                          ("scope_id", area), ("cooldown_secs", 90), ("enabled", False)):
        updates.append(("/alerts/rules/{ruleID}", "/alerts/rules/" + rule, "/alerts/rules/{ruleID}",
                        "/alerts/rules/" + rule, None, member, value, "kept"))
    for member, value in (("name", "null-channel"), ("channel_type", "email"), ("config", EMAIL_CONFIG),
                          ("enabled", False)):
        updates.append(("/notifications/channels/{channelID}", "/notifications/channels/" + ch,
                        "/notifications/channels", "/notifications/channels", channel, member, value, "kept"))
    for pattern, path, get, get_path, pick, member, value, after in updates:
        what = "PUT %s %s" % (pattern, member)
        r = nulls_call("PUT", pattern, path, {member: value})
        if r.status != 200:
            fail("nulls: %s: storing %r first: %d %r" % (what, value, r.status, r.raw[:200]))
            continue
        stored = record(get, get_path, pick)
        # Absent: the stored record stays whatever the null means.
        r = nulls_call("PUT", pattern, path, {})
        if r.status != 200:
            fail("nulls: %s absent: %d %r" % (what, r.status, r.raw[:200]))
        elif record(get, get_path, pick) != stored:
            fail("nulls: %s absent changed the record" % what)
        r = nulls_call("PUT", pattern, path, {member: None})
        got = record(get, get_path, pick) if r.status == 200 else None
        if r.status != 200:
            fail("nulls: %s null: %d, want 200: %r" % (what, r.status, r.raw[:200]))
        elif after == "kept":
            if got != stored:
                fail("nulls: %s null changed the record: %r, was %r" % (what, json.dumps(got)[:300],
                                                                         json.dumps(stored)[:300]))
        else:
            want = dict(stored or {})
            want.pop(member, None)
            have = dict(got or {})
            cleared = have.pop(member, None)
            if cleared not in (after, None) or have != want or (after is None and cleared):
                fail("nulls: %s null: read back %r, want the member cleared (%r) and the rest unchanged" %
                     (what, json.dumps(got)[:300], after))
        print("null of %s: %s, %d" % (what, "kept" if after == "kept" else "cleared", r.status))

    # A creation's member: its null reads as its absence, the creation's default.
    creates = [
        ("/srlgs", "/srlgs", {"name": "{uniq:srlg}", "network_id": net}, "member_link_ids",
         lambda j: j.get("member_link_ids") == [] and j.get("member_count", 0) == 0),
        ("/notifications/channels", "/notifications/channels", {"name": "{uniq:channel}", "channel_type": "in_app"},
         "config", lambda j: j.get("config") == {}),
        ("/admin/scim-tokens", "/admin/scim-tokens", {"description": "{uniq:scim}"}, "provider_id",
         lambda j: "provider_id" not in j),
        ("/admin/scim-tokens", "/admin/scim-tokens", {"description": "{uniq:scim}"}, "expires_at",
         lambda j: "expires_at" not in j),
    ]
    for pattern, path, body, member, holds in creates:
        for sent in ("absent", "null"):
            b = fill(body, admin(), 0)
            if sent == "null":
                b[member] = None
            r = nulls_call("POST", pattern, path, b)
            if r.status != 201:
                fail("nulls: POST %s %s %s: %d, want 201: %r" % (pattern, member, sent, r.status, r.raw[:200]))
            elif not holds(r.json() or {}):
                fail("nulls: POST %s %s %s: %r is not the creation's default" % (pattern, member, sent, r.raw[:300]))
        print("null of POST %s %s: as absent" % (pattern, member))

    # Nulls nobody gave a meaning: the screen's refusal, naming the member; nothing changes.
    refused = [
        ("POST", "/notifications/channels", "/notifications/channels",
         {"name": "{uniq:channel}", "channel_type": "in_app", "enabled": None}, "enabled"),
        ("PUT", "/bgpls/peers/{id}", "/bgpls/peers/" + peer, {"name": None}, "name"),
        ("POST", "/alerts/rules", "/alerts/rules", {"name": None, "event_type": "link_added", "scope_id": area}, "name"),
        ("PUT", "/layouts/{layoutID}", "/layouts/" + layout, {"name": None}, "name"),
    ]
    for method, pattern, path, body, member in refused:
        r = nulls_call(method, pattern, path, fill(body, admin(), 0))
        j = r.json() or {}
        err = j.get("error") if isinstance(j, dict) else None
        if r.status != 400 or not isinstance(err, dict) or err.get("field") != member or \
                "must not be null" not in err.get("message", ""):
            fail("nulls: %s %s %s null: %d %r, want the screen's 400 naming it" % (method, pattern, member,
                                                                                 r.status, r.raw[:200]))
        print("null of %s %s %s: refused" % (method, pattern, member))


# Prefixes and read-only keys, read from the document's declarations

# Prefix texts of both families, each with the network the server reads it as when it
# has bits set past its length (None: it has none), at the edges of the lengths.
PREFIX_CASES = [
    ("10.77.3.4/16", "10.77.0.0/16"), ("fd00:77::1/32", "fd00:77::/32"),
    ("10.77.0.1/31", "10.77.0.0/31"), ("fd00:77::1/127", "fd00:77::/127"),
    ("10.77.0.1/0", "0.0.0.0/0"), ("fd00:77::1/0", "::/0"),
    ("10.77.0.0/16", None), ("fd00:77::/32", None), ("0.0.0.0/0", None), ("::/0", None),
    ("10.77.0.1/32", None), ("fd00:77::1/128", None), ("10.77.0.1", None), ("fd00:77::1", None),
]


def prefix_params():
    """(operation key, parameter) for every path and query parameter the document
    declares as an address prefix: a schema that says what a prefix with bits set
    past its length reads as (x-lantix-host-bits)."""
    out = []
    for key, op in sorted(OPS.items()):
        pattern = key.split(" ", 1)[1]
        for p in (DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or []):
            p = deref(p)
            if p.get("in") in ("path", "query") and deref(p.get("schema") or {}).get("x-lantix-host-bits"):
                out.append((key, p))
    return out


def prefixes():
    """Every prefix parameter of the document sent each text of PREFIX_CASES on its
    route's own request: with bits set past its length, a 400 naming the parameter and
    its network where the document says such a prefix is refused, and the very answer
    its network gets where the document says it is read as its network; without, the
    answer the route's own request gets. Never a 5xx."""
    set_up()
    who = admin()
    found = prefix_params()
    if not found:
        fail("the document declares no prefix parameter (x-lantix-host-bits): the table is empty")
    sent = refused = read_as_network = 0
    for key, p in found:
        name, how = p["name"], deref(p["schema"])["x-lantix-host-bits"]
        if how not in ("refused", "network"):
            fail("%s: %s declares x-lantix-host-bits %r, neither refused nor network" % (key, name, how))
            continue
        row = REQUESTS[key]
        query = fill(row.get("query"), who, 0) or {}
        own = send_variant(who, key, row)
        if server_fault("%s (its own request)" % key, key, own):
            continue
        for text, network in PREFIX_CASES:
            label = "%s with %s=%r" % (key, name, text)
            sent += 1
            r = send_variant(who, key, row, query=dict(query, **{name: text}))
            check_against_document(key, label, r)
            if server_fault(label, key, r):
                continue
            if network is None:
                if r.status != own.status:
                    fail("%s: %d, but the route's own request answers %d (the prefix has no bits past its length): %r"
                         % (label, r.status, own.status, r.raw[:200]))
            elif how == "refused":
                refused += 1
                if r.status != 400 or name.encode() not in r.raw or network.encode() not in r.raw:
                    fail("%s: %d %r, want 400 naming %s and its network %s (the document refuses bits past the "
                         "length)" % (label, r.status, r.raw[:200], name, network))
                elif not error_shaped(r, ROUTE_BY_KEY[key]["group"] == "SCIM"):
                    fail("%s: the refusal is not in the error shape: %r" % (label, r.raw[:200]))
            else:
                read_as_network += 1
                as_network = send_variant(who, key, row, query=dict(query, **{name: network}))
                if (r.status, r.json()) != (as_network.status, as_network.json()):
                    fail("%s: %d %r, but its network %s answers %d %r (the document reads it as its network)"
                         % (label, r.status, r.raw[:200], network, as_network.status, as_network.raw[:200]))
    print("prefix parameters in the document: %d (%s); texts sent: %d; with bits past the length refused: %d, "
          "read as their network: %d" % (len(found), ", ".join("%s ?%s" % (k, p["name"]) for k, p in found), sent,
                                         refused, read_as_network))


READ_ONLY_REFUSAL = "this read-only API key does not allow this operation"


def read_only_key():
    """Every operation an API key may call, through a read-only key of an administrator:
    where the document says such a key may call it (x-lantix-read-only-key), never the
    read-only refusal; elsewhere exactly it (403). Each operation that takes an API
    key must say which. The requests name IDs no row has and carry an empty body, so
    that what a read-only key may do is all that is judged."""
    sign_in_admin()
    failures = []
    allowed = refused = 0
    principals = {}
    for key in sorted(OPS):
        op = OPS[key]
        headers = [u[1] for u in declared_uses(DOC, key, failures) if isinstance(u, tuple)]
        declared = op.get("x-lantix-read-only-key")
        if not headers:
            if declared is not None:
                fail("%s: says whether a read-only API key may call it, but takes no API key" % key)
            continue
        if not isinstance(declared, bool):
            fail("%s: takes an API key and does not say whether a read-only one may call it "
                 "(x-lantix-read-only-key)" % key)
            continue
        header = headers[0]
        if header not in principals:
            j = must("POST", "/api-keys", "/api-keys", {"name": uniq("sweep-read-only-key"), "role": "admin",
                                                          "read_only": True}, who=key_owner()).json()
            p = Principal("read-only api key", "admin", "")
            p.kind = ("header", header)
            p.headers = {header: j.get("key") or j.get("api_key", {}).get("key") or ""}
            p.addr = ADDRESSES[1700]
            principals[header] = p
        who = principals[header]
        method, pattern = key.split(" ", 1)
        path = pattern
        for part in pattern.split("/"):
            if part.startswith("{") and part.endswith("}"):
                path = path.replace(part, str(uuid.uuid4()), 1)
        kw = {"raw": b"{}", "content_type": "application/json"} if method in ("POST", "PUT", "PATCH") else {}
        r = call_as(who, ROUTE_BY_KEY[key], method, path, **kw)
        label = "%s through a read-only API key" % key
        if server_fault(label, key, r):
            continue
        message = r.message()
        if declared:
            allowed += 1
            if r.status in (401, 403):
                fail("%s: %d %r, but the document says a read-only key may call it" % (label, r.status, r.raw[:200]))
        else:
            refused += 1
            if r.status != 403 or message != READ_ONLY_REFUSAL:
                fail("%s: %d %r, want 403 %r (the document says a read-only key may not call it)"
                     % (label, r.status, r.raw[:200], READ_ONLY_REFUSAL))
    for f in failures:
        fail(f)
    if allowed == 0 or refused == 0:
        fail("read-only key: %d operations allowed and %d refused: the document's answers were not read" %
             (allowed, refused))
    print("operations through a read-only API key: allowed as declared %d, refused as declared %d" % (allowed, refused))


def main(modes=None):
    mode = sys.argv[1]
    missing = [k for k in ROUTE_BY_KEY if k not in REQUESTS]
    stale = [k for k in REQUESTS if k not in ROUTE_BY_KEY]
    for k in missing:
        fail("route %s has no row in the request table" % k)
    for k in stale:
        fail("request row %s names no route of the table" % k)
    for k in list(UPSTREAM) + list(NOT_REACHABLE) + list(HANDED_ON):
        if k not in ROUTE_BY_KEY:
            fail("%s is listed as connecting out but is no route of the table" % k)
    try:
        load_document()
    except RuntimeError as e:
        fail(str(e))
    document_holds()
    declared_work_holds()
    declaration_check_holds()
    # The binary's own list: an operation it serves without a row here fails the run,
    # whether or not the route table's golden file has been brought along.
    for k in OPS:
        if k not in REQUESTS:
            fail("the API serves %s, which has no row in the request table" % k)
    if FAILURES:
        sys.exit(1)
    print("operations the API document lists: %d" % len(OPS))
    print("routes in the table: %d; connecting out, with a peer: %d; handing the connection to another role: %d; "
          "without a peer that could make them succeed: %d" % (len(ROUTES), len(UPSTREAM), len(HANDED_ON),
                                                              len(NOT_REACHABLE)))
    for title, table in (("peer", UPSTREAM), ("handed on", HANDED_ON), ("not reachable", NOT_REACHABLE)):
        for k, why in sorted(table.items()):
            print("  %s: %s: %s" % (title, k, why))
    try:
        dict({"sweep": sweep, "crashes": crashes, "bounds": bounds, "malformed": malformed, "columns": column_bounds,
              "nulls": null_meanings, "prefixes": prefixes, "read_only_key": read_only_key},
             **(modes or {}))[mode]()
    except RuntimeError as e:
        fail("set-up: " + str(e))
    if not alive():
        fail("the process ended")
    read_only_writes()
    print("answers checked against the document's schema: %(checked)d; described without a schema: %(no schema)d; "
          "status not described: %(not described)d" % VALIDATED)
    for k in sorted(UNDESCRIBED):
        print("  answer status the document does not list: " + k)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        sys.exit(1)
    print(mode + " passed")


if __name__ == "__main__":
    main()
