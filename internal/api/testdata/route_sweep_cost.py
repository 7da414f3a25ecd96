#!/usr/bin/python3
"""The route sweep's cost pass: what the routes that read topology, paths, reports,
simulations, diagnostics, exports and uploads cost the running `lantix api` on the
shapes that make their work grow.

Usage: route_sweep_cost.py GROUP[,GROUP...]   (the groups of GROUPS below)

The store is seeded by SQL (one psql call) with three shapes, each its own protocol
instance with one backbone area, every link cost 10:
  grid   40 x 40 routers, two link rows per adjacency (one each way, as both ends
         report it);
  ring   3,000 routers, one link row per adjacency: every pair of its links is a
         critical pair;
  chain  10,000 routers, one link row per adjacency.
Every link end has an interface with an address of its /30.

Each route of the groups asked for is sent, once per shape (the same request once when
it names nothing of a shape), its row of the sweep's request table with the shape's
IDs, or the document's request example with those IDs where the document gives one,
and once more with each other value a top-level body member or query parameter of it
declares in an enum (a mode of the work: every node rather than every link); then, for
each array input the served document declares (a query parameter or a body
member at any depth): a list one past its `maxItems`, a list at it (the seeded ID first,
then well-formed IDs that name nothing), and a list of copies of one seeded ID (in a
query as many as the 64 KiB header bound admits, in a body 50,000). The examples go
first, then the bounded lists, then the copies.

Per request: the time, the answer's size and the api's peak RSS above its RSS just
before (the kernel's high-water mark, reset before each request through clear_refs,
and a 20 ms sampler beside it). It fails when a request peaks more than 256 MB above
before, takes more than 30 s, is answered 5xx, or (where a `maxItems` is declared) a list
past the bound is not refused with a 4xx; and when a group leaves more than 64 MB held.

Held memory is read after each group's last request, and after each request that
peaked 64 MB or more above before (one that peaked less cannot hold more than the
bound): RSS must be back within 64 MB of before within 10 s; it is read every 0.25 s
and the wait ends as soon as it is (the figure printed is the reading that ended it).
The topology cache keeps areas on purpose (60 s, 512 per family; its expired entries
stay until a load evicts them): before each held reading the cache is
told to let go, by the enrichment notice it drops everything on (published on the
bus), and its own metric (lantix_api_topo_cache_entries) must then read 0. What is
held after that is the request's or the group's own.

A request over 30 s is abandoned by the client (at 35 s); if the api is still busy 10 s later,
the pass stops there (the process is ended, so that it does not take the machine's
memory) and says what was not sent. A request whose RSS passes COST_GUARD_MB (default
4096) above before ends the process the same way.

Every array input declares a `maxItems`: one without fails the pass (it is listed and
gets only the copies). Where the copies would pass the bound, a list of copies at the
bound is sent as well (the reader drops its duplicates: the work must be that of one
ID), and the longer one must be refused with a 4xx like the list past the bound. Where
the element is an ID, one more list names it in as many spellings of its letters' case
as the bound admits (up to 2^20): the same record to the store, so the same work as
one ID, however a reader drops duplicates.

It prints the ten costliest requests (by the larger share of a bound they used: peak
over 256 MB, time over 30 s) and ends "<groups> passed" when every check held.

Environment: as route_sweep.py (SWEEP_BASE, SWEEP_PID, SWEEP_ADMIN_PASSWORD,
SWEEP_ROUTES, SWEEP_DB_URL, SWEEP_NATS_URL, SWEEP_SOURCE_DIR, SWEEP_WORK); for a run by
hand, COST_ROUTES (a regular expression: only the routes of the groups it finds),
COST_SKIP (a regular expression on "SHAPE METHOD pattern": those requests are not sent,
to see past a known fault of one route on one shape) and COST_GUARD_MB.
"""
import copy
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

# The sweep's helpers, imported from beside this file without leaving compiled files
# in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import route_sweep as rs  # noqa: E402

MB = 1024 * 1024
PEAK_BOUND = 256 * MB
HELD_BOUND = 64 * MB
TIME_BOUND = 30.0
CLIENT_TIMEOUT = 35.0
GUARD = int(os.environ.get("COST_GUARD_MB", "4096")) * MB
HEADER_BOUND = 64 * 1024
BODY_COPIES = 50000
HELD_WAIT = 10.0

# The groups, by route: a route belongs to the first group one of whose patterns
# matches "METHOD pattern" of the route table.
GROUPS = [
    ("topology", [r"^GET /topology/(graph|graph/summary|area-clouds|snapshots/.*|isis-address-families|diff)$",
                  r"^GET /(lsdb|isis-lsdb|links|links/\{linkID\}|devices|stub-networks|interfaces|hierarchy/tree|search)$",
                  r"^GET /routes/", r"^GET /devices/\{deviceID\}/(interfaces|neighbors)$",
                  r"^GET /networks/\{networkID\}/eigrp/topology$", r"^GET /l2/topology", r"^GET /traffic/links$"]),
    ("paths", [r"^GET /topology/(path|spf-tree|local-repair|rib)$", r"^GET /devices/\{deviceID\}/rib$",
               r"^GET /eigrp/path$", r"^POST /simulation/path$", r"^GET /bgp/rib-paths$"]),
    ("reports", [r"^(GET|POST) /reports/", r"^GET /bgp/(history/.*|summary|selection-funnel|roa/summary|asbr-mapping)$",
                 r"^GET /bgp/peers/\{peerID\}/impact-summary$",
                 r"^GET /(usage-summary|networks/\{networkID\}/enrichment-summary)$"]),
    ("simulations", [r"^(GET|POST) /simulation/(bundle|evaluate|failure-assessment)$", r"^GET /simulation-scenarios",
                     r"^GET /srlgs/for-simulation$"]),
    ("diagnostics", [r"^GET /diagnostics/"]),
    ("exports", [r"^GET /devices/export$", r"^POST /export/visio$", r"^GET /admin/backup(/database)?$"]),
    ("uploads", [r"^POST /icon-packs/import$", r"^POST /bgp/roa/import$", r"^POST /admin/restore(/database)?$"]),
]


def group_of(key):
    for name, patterns in GROUPS:
        if any(re.search(p, key) for p in patterns):
            return name
    return None


# ---------------------------------------------------------------------------------
# The process's memory


def status_bytes(field):
    with open("/proc/%d/status" % rs.PID) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/%d/status" % (field, rs.PID))


def rss():
    return status_bytes("VmRSS")


def cpu_seconds():
    with open("/proc/%d/stat" % rs.PID) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


HWM = {"resettable": None}


def reset_peak():
    """Resets the kernel's high-water mark of the process to its RSS now; whether that
    is possible (it needs the right to write /proc/PID/clear_refs) is found once."""
    if HWM["resettable"] is False:
        return
    try:
        with open("/proc/%d/clear_refs" % rs.PID, "w") as f:
            f.write("5")
        if HWM["resettable"] is None:
            HWM["resettable"] = status_bytes("VmHWM") <= rss() + 4 * MB
            print("peak RSS: %s" % ("the kernel's high-water mark, reset before each request" if HWM["resettable"]
                                   else "sampled every 20 ms (the high-water mark did not reset)"))
    except OSError as e:
        HWM["resettable"] = False
        print("peak RSS: sampled every 20 ms (clear_refs: %s)" % e)


class Sampler:
    """RSS every 20 ms while a request runs: the peak where the high-water mark cannot
    be reset, and the guard that ends the process before it takes the machine."""

    def __init__(self, before):
        self.before, self.peak, self.guarded = before, before, False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.02):
            try:
                now = rss()
            except (OSError, RuntimeError):
                return
            self.peak = max(self.peak, now)
            if now - self.before > GUARD and not self.guarded:
                self.guarded = True
                end_process()

    def stop(self):
        self.done.set()
        self.thread.join()
        peak = self.peak
        if HWM["resettable"]:
            try:
                peak = max(peak, status_bytes("VmHWM"))
            except (OSError, RuntimeError):
                pass
        return peak


def end_process():
    try:
        os.kill(rs.PID, signal.SIGKILL)
    except OSError:
        pass


# ---------------------------------------------------------------------------------
# The topology cache: told to let go, and its own count read


def metrics_address():
    with open(os.path.join(rs.WORK, "server.yaml")) as f:
        text = f.read()
    m = re.search(r'^metrics:\s*\n(?:\s+#.*\n|\s+enabled:.*\n)*\s+listen:\s*"?([0-9.]+):(\d+)"?', text, re.M)
    if not m:
        raise RuntimeError("the server configuration names no metrics listener")
    return m.group(1), int(m.group(2))


def cache_entries():
    host, port = metrics_address()
    import http.client
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode(errors="replace")
    finally:
        conn.close()
    m = re.search(r"^lantix_api_topo_cache_entries(?:\{[^}]*\})? ([0-9.e+]+)$", text, re.M)
    if not m:
        raise RuntimeError("the metrics name no lantix_api_topo_cache_entries")
    return int(float(m.group(1)))


def let_cache_go():
    """Publishes the enrichment notice the cache drops every area on, over a plain NATS
    connection, and waits until the cache's own metric reads no entries."""
    url = urllib.parse.urlparse(os.environ["SWEEP_NATS_URL"])
    s = socket.create_connection((url.hostname or "127.0.0.1", url.port or 4222), timeout=10)
    try:
        s.recv(65536)  # INFO
        s.sendall(b'CONNECT {"verbose":false,"pedantic":false,"lang":"python","version":"0"}\r\n'
                  b"PUB lantix.enrichment.updated 2\r\n{}\r\nPING\r\n")
        got = b""
        while b"PONG" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("the bus closed the connection: %r" % got[:200])
            if b"-ERR" in chunk:
                raise RuntimeError("the bus refused the notice: %r" % chunk[:200])
            got += chunk
    finally:
        s.close()
    deadline = time.monotonic() + 5
    while True:
        n = cache_entries()
        if n == 0:
            return
        if time.monotonic() > deadline:
            rs.fail("the topology cache still holds %d entries 5 s after the enrichment notice" % n)
            return
        time.sleep(0.1)


def held_after(before):
    """RSS above `before` once the cache has let go: read every 0.25 s until it is
    back within HELD_BOUND of `before`, and at the latest when HELD_WAIT has passed
    (the bound is "back within 64 MB within 10 s": an api that has given its memory
    back after a second need not be watched for nine more)."""
    let_cache_go()
    deadline = time.monotonic() + HELD_WAIT
    while True:
        held = rss() - before
        if held <= HELD_BOUND or time.monotonic() >= deadline:
            return held
        time.sleep(0.25)


# ---------------------------------------------------------------------------------
# The shapes


def psql_script(script):
    out = subprocess.run(["psql", rs.DB_URL, "-v", "ON_ERROR_STOP=1", "-Atq", "-f", "-"], input=script,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("psql: %s" % out.stderr[-800:])
    return out.stdout


class Shape:
    def __init__(self, name, octet, n, adjacencies, rows_per_adjacency, far):
        self.name, self.octet, self.n = name, octet, n
        self.adjacencies, self.rows = adjacencies, rows_per_adjacency
        self.far = far  # the device index farthest from device 0
        self.devices = [str(uuid.uuid4()) for _ in range(n)]
        self.links, self.interfaces = [], []
        self.pi = self.area = None


def shapes():
    side = 40
    grid = []
    for r in range(side):
        for c in range(side):
            i = r * side + c
            if c + 1 < side:
                grid.append((i, i + 1))
            if r + 1 < side:
                grid.append((i, i + side))
    ring_n, chain_n = 3000, 10000
    return [Shape("grid", 101, side * side, grid, 2, side * side - 1),
            Shape("ring", 102, ring_n, [(i, (i + 1) % ring_n) for i in range(ring_n)], 1, ring_n // 2),
            Shape("chain", 103, chain_n, [(i, i + 1) for i in range(chain_n - 1)], 1, chain_n - 1)]


def hierarchy(base, shape):
    pi = rs.must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
                 base + "/protocol-instances", {"protocol": "ospfv2", "process_id": str(shape.octet)}).json()["id"]
    area = rs.must("POST",
                   "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
                   base + "/protocol-instances/" + pi + "/areas", {"area_id": "0.0.0.0"}).json()["id"]
    shape.pi, shape.area = pi, area


def copy_rows(table, columns, rows):
    lines = ["COPY %s (%s) FROM STDIN;" % (table, ", ".join(columns))]
    lines += ["\t".join("\\N" if v is None else str(v) for v in row) for row in rows]
    lines.append("\\.")
    return "\n".join(lines) + "\n"


def seed(all_shapes):
    """Every shape's routers, memberships, interfaces and links in one psql call."""
    script = ["BEGIN;"]
    for s in all_shapes:
        script.append(copy_rows("device", ["id", "router_id", "hostname"], [
            (d, "10.%d.%d.%d" % (s.octet, i // 250, 1 + i % 250), "cost-%s-%d" % (s.name, i))
            for i, d in enumerate(s.devices)]))
        script.append(copy_rows("device_area_membership", ["device_id", "area_id"],
                                [(d, s.area) for d in s.devices]))
        ifaces, links = [], []
        for k, (a, b) in enumerate(s.adjacencies):
            # The link's /30: 100.(64 + shape).x.y, the lower end at .1 and the upper at .2.
            net = k * 4
            ia, ib = str(uuid.uuid4()), str(uuid.uuid4())
            for iid, dev, host in ((ia, s.devices[a], 1), (ib, s.devices[b], 2)):
                ifaces.append((iid, dev, "eth%d" % k, "100.%d.%d.%d" % (s.octet - 37, net // 256, net % 256 + host),
                               "255.255.255.252", 10, "up", s.area))
            s.interfaces.append(ia)
            ends = [(s.devices[a], s.devices[b], ia, ib), (s.devices[b], s.devices[a], ib, ia)][:s.rows]
            for src, dst, si, di in ends:
                lid = str(uuid.uuid4())
                links.append((lid, src, dst, si, di, 10, 10, "point-to-point", s.area, "up"))
                s.links.append(lid)
        script.append(copy_rows("interface", ["id", "device_id", "name", "ip_address", "mask", "cost", "state",
                                              "area_id"], ifaces))
        script.append(copy_rows("link", ["id", "source_device_id", "destination_device_id", "source_interface_id",
                                         "destination_interface_id", "cost_forward", "cost_reverse", "link_type",
                                         "area_id", "state"], links))
    script.append("COMMIT;")
    psql_script("\n".join(script))


def set_up():
    rs.sign_in_admin()
    net = rs.must("POST", "/networks", "/networks", {"name": "cost-net"}).json()["id"]
    base = "/networks/" + net
    as_id = rs.must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                    {"asn": 65010, "name": "cost-as"}).json()["id"]
    base += "/autonomous-systems/" + as_id
    rd = rs.must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains", base + "/routing-domains",
                 {"name": "cost-rd"}).json()["id"]
    base += "/routing-domains/" + rd
    all_shapes = shapes()
    for s in all_shapes:
        hierarchy(base, s)
    started = time.monotonic()
    seed(all_shapes)
    print("seeded: %s in %.1f s" % ("; ".join("%s %d routers, %d links" % (s.name, s.n, len(s.links))
                                              for s in all_shapes), time.monotonic() - started))
    rs.IDS.update(networkID=net, asID=as_id, rdID=rd)
    for s in all_shapes:
        mid = len(s.links) // 2
        s.ids = dict(areaID=s.area, piID=s.pi, deviceID=s.devices[0], device2=s.devices[s.far],
                     linkID=s.links[mid], interfaceID=s.interfaces[0], interface2=s.interfaces[-1])
        rs.IDS.update(s.ids)
        s.ids["scenario"] = rs.must("POST", "/simulation-scenarios", "/simulation-scenarios", {
            "name": "cost-" + s.name, "scope_type": "protocol_instance", "scope_id": s.pi,
            "mutations": [{"type": "link_failure", "link_id": s.links[mid]}]}).json()["id"]
    # The stencil upload's pack and icon, and the incident row, exist in the sweep's own
    # set-up only; the rows that need them here are none of the cost pass's.
    return all_shapes


# ---------------------------------------------------------------------------------
# Array inputs


def merged(schema, depth=0):
    """The schema with its $ref followed and allOf folded in (enough to find members)."""
    schema = rs.deref(schema or {})
    if not isinstance(schema, dict) or depth > 8:
        return {}
    if "allOf" in schema:
        out = {k: v for k, v in schema.items() if k != "allOf"}
        props = dict(out.get("properties") or {})
        for part in schema["allOf"]:
            p = merged(part, depth + 1)
            props.update(p.get("properties") or {})
            for k, v in p.items():
                if k != "properties":
                    out.setdefault(k, v)
        out["properties"] = props
        return out
    return schema


def is_array(schema):
    t = schema.get("type")
    return t == "array" or (isinstance(t, list) and "array" in t)


def body_arrays(schema, path=(), depth=0):
    """(path, schema) of each array member of a body schema, at any depth (an array of
    objects: the members of its first element)."""
    schema = merged(schema)
    if depth > 4:
        return []
    out = []
    if is_array(schema):
        out.append((path, schema))
        items = merged(schema.get("items"))
        if items.get("properties"):
            out += body_arrays(items, path + (0,), depth + 1)
        return out
    for name, sub in (schema.get("properties") or {}).items():
        out += body_arrays(sub, path + (name,), depth + 1)
    return out


def query_arrays(key):
    op = rs.OPS.get(key)
    if op is None:
        return []
    pattern = key.split(" ", 1)[1]
    params = [rs.deref(p) for p in (rs.DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    return [(p["name"], merged(p.get("schema")), p) for p in params
            if p.get("in") == "query" and is_list(merged(p.get("schema")))]


def is_list(schema):
    """A query parameter that takes a list: an array, or text the document describes as
    comma-separated values (its form for lists of IDs)."""
    return is_array(schema) or (schema.get("type") == "string" and
                                "comma-separated" in (schema.get("description") or ""))


def body_schema(key):
    op = rs.OPS.get(key) or {}
    media = (rs.deref(op.get("requestBody") or {}).get("content") or {}).get("application/json")
    return rs.deref(media).get("schema") if media else None


def body_example(key):
    op = rs.OPS.get(key) or {}
    media = (rs.deref(op.get("requestBody") or {}).get("content") or {}).get("application/json")
    return rs.deref(media).get("example") if media else None


def get_at(body, path):
    v = body
    for p in path:
        if isinstance(p, int):
            if not isinstance(v, list) or len(v) <= p:
                return None
        elif not isinstance(v, dict) or p not in v:
            return None
        v = v[p]
    return v


def set_at(body, path, value):
    """A copy of the body with the member at `path` set (made where it is missing)."""
    out = copy.deepcopy(body) if body is not None else {}
    v = out
    for i, p in enumerate(path[:-1]):
        nxt = path[i + 1]
        if isinstance(p, int):
            while len(v) <= p:
                v.append({})
            v = v[p]
        else:
            if not isinstance(v.get(p), (dict, list)):
                v[p] = [] if isinstance(nxt, int) else {}
            v = v[p]
    v[path[-1]] = value
    return out


def element_for(field, items, sample):
    """One element of the array: the request's own first one, else one its items'
    schema describes (an ID of a seeded row where it is an ID)."""
    if sample is not None:
        return sample
    items = merged(items)
    if items.get("format") == "uuid" or (field or "").endswith("_ids"):
        singular = (field or "")[:-1] if (field or "").endswith("s") else field
        return rs.IDS.get(rs.EXAMPLE_IDS.get(field) or rs.EXAMPLE_IDS.get(singular) or "deviceID")
    if "example" in items:
        return items["example"]
    if items.get("enum"):
        return items["enum"][0]
    t = items.get("type")
    if t == "integer" or t == "number":
        return items.get("minimum", 1)
    if t == "string":
        return "x"
    return None


def distinct_like(element, n):
    """`n` elements like `element`: well-formed IDs that name nothing where it is an ID,
    else copies."""
    if isinstance(element, str) and rs.UUID_RE.match(element):
        return [element] + [str(uuid.uuid4()) for _ in range(n - 1)]
    return [copy.deepcopy(element) for _ in range(n)]


# ---------------------------------------------------------------------------------
# Requests


class Record:
    def __init__(self, key, case, shape, status, seconds, size, peak, held=None):
        self.key, self.case, self.shape, self.status = key, case, shape, status
        self.seconds, self.size, self.peak, self.held = seconds, size, peak, held

    def cost(self):
        return max(self.peak / PEAK_BOUND, self.seconds / TIME_BOUND)


RECORDS = []
STOPPED = []


class Stop(Exception):
    pass


def head_size(path, who):
    cookie = "; ".join("%s=%s" % kv for kv in who.cookies.items() if kv[1])
    return len("GET /api/v1%s HTTP/1.1\r\nHost: %s:%d\r\nAccept-Encoding: identity\r\nCookie: %s\r\n\r\n" %
               (path, rs.BASE.hostname, rs.BASE.port, cookie)) + 256


def measure(key, case, shape, method, path, body=None, refuse=False):
    """One request with its figures; the checks on them recorded as failures."""
    who = rs.admin()
    route = rs.ROUTE_BY_KEY[key]
    reset_peak()
    before = rss()
    sampler = Sampler(before)
    started = time.monotonic()
    r = rs.call_as(who, route, method, path, body=body, timeout=CLIENT_TIMEOUT)
    seconds = time.monotonic() - started
    peak = sampler.stop() - before
    name = "%s [%s, %s]" % (key, case, shape)
    rec = Record(key, case, shape, r.status, seconds, len(r.raw), peak)
    RECORDS.append(rec)
    if peak > PEAK_BOUND:
        rs.fail("%s: peak RSS %.0f MB above before (bound %d MB)" % (name, peak / MB, PEAK_BOUND // MB))
    if sampler.guarded:
        rs.fail("%s: RSS passed %d MB above before after %.1f s (the guard): the process was ended; the pass stops" %
                (name, GUARD // MB, seconds))
        raise Stop(name)
    if not rs.alive():
        rs.fail(name + ": the process ended")
        raise Stop(name)
    if seconds > TIME_BOUND or r.status == 0:
        rs.fail("%s: %s after %.1f s (bound %.0f s)" % (name, "no answer" if r.status == 0 else "answered %d" % r.status,
                                                       seconds, TIME_BOUND))
        if r.status == 0:
            wait_for_quiet(name, before)
    elif r.status >= 500:
        rs.fail("%s: %d %r" % (name, r.status, r.raw[:300]))
    elif r.status == 429:
        rs.fail("%s: 429: the pacing let a burst reach a limiter" % name)
    if refuse and not 400 <= r.status < 500:
        rs.fail("%s: %d for a list past its maxItems, want a 4xx" % (name, r.status))
    if peak >= HELD_BOUND and rs.alive():
        rec.held = held_after(before)
    print("  %-7s %-40s %-60s %3d %6.2f s %9d B  peak %+7.1f MB%s" % (
        shape, case[:40], key[:60], r.status, seconds, len(r.raw), peak / MB,
        "  held %+.1f MB" % (rec.held / MB) if rec.held is not None else ""), flush=True)
    return rec


def wait_for_quiet(name, before):
    """After an abandoned request: the api's CPU time must stop growing within 10 s, or
    the pass stops (and ends the process) rather than measure a busy one; the guard
    holds meanwhile."""
    deadline = time.monotonic() + 10
    last = cpu_seconds()
    while time.monotonic() < deadline and rs.alive():
        time.sleep(0.5)
        now = cpu_seconds()
        if rss() - before > GUARD:
            break
        if now - last < 0.03:
            return
        last = now
    rs.fail("%s: the api was still working on it after the client gave up (RSS %.0f MB above before): the process "
            "was ended and the pass stops" % (name, ((rss() if rs.alive() else before) - before) / MB))
    end_process()
    raise Stop(name)


def requests_of(key, shape_ids):
    """The route's declared request with the shape's IDs: (path, body)."""
    who = rs.admin()
    row = rs.REQUESTS[key]
    method, pattern = key.split(" ", 1)
    rs.IDS.update(shape_ids)
    body = rs.fill(row.get("body"), who, 0) if "body" in row else None
    example = body_example(key)
    if example is not None:
        body = rs.with_our_ids(example, body)
    path, query = rs.path_of(pattern, row, who)
    own = rs.fill(row.get("body"), who, 0) if "body" in row else None
    return path, query, body, own


def path_with_query(key, query):
    pattern = key.split(" ", 1)[1]
    path = rs.path_of(pattern, {k: v for k, v in rs.REQUESTS[key].items() if k != "query"}, rs.admin())[0]
    return path + ("?" + urllib.parse.urlencode(query, doseq=True) if query else "")


MISSING_MAX = set()
DECLARED_MAX = set()


def enum_cases(key, base_query, base_body):
    """(case, path, body) of each other value a top-level body member or a query
    parameter declares in its enum: a mode of the work (every node rather than every
    link, say) can cost more than the example's."""
    out = []
    op = rs.OPS.get(key)
    if op is None:
        return out
    pattern = key.split(" ", 1)[1]
    params = [rs.deref(p) for p in (rs.DOC["paths"][pattern].get("parameters") or []) + (op.get("parameters") or [])]
    for p in params:
        schema = merged(p.get("schema"))
        if p.get("in") != "query" or not schema.get("enum") or p["name"] not in (base_query or {}):
            continue
        for v in schema["enum"]:
            if str(v) != str(base_query[p["name"]]) and isinstance(v, (str, int)):
                out.append(("query %s=%s" % (p["name"], v), path_with_query(key, dict(base_query, **{p["name"]: v})),
                            base_body))
    schema = merged(body_schema(key))
    if isinstance(base_body, dict):
        for name, sub in (schema.get("properties") or {}).items():
            sub = merged(sub)
            if name not in base_body or not sub.get("enum"):
                continue
            for v in sub["enum"]:
                if v != base_body[name]:
                    out.append(("body %s=%s" % (name, v), path_with_query(key, base_query), dict(base_body, **{name: v})))
    return out


def case_variants(element, n):
    """Up to `n` spellings of one ID that differ only in the case of its letters: the
    same record to the store, a different text to a reader that drops duplicates by
    their text."""
    if not (isinstance(element, str) and rs.UUID_RE.match(element)):
        return []
    letters = [i for i, ch in enumerate(element) if ch.isalpha()]
    n = min(n, 1 << min(len(letters), 20))
    out = []
    for k in range(n):
        chars = list(element.lower())
        for bit, i in enumerate(letters[:20]):
            if k >> bit & 1:
                chars[i] = chars[i].upper()
        out.append("".join(chars))
    return out


def past_note(count, limit):
    return " (past maxItems)" if limit is not None and count > limit else ""


def array_cases(key, base_query, base_body, own_body=None):
    """(case, path, body, refuse) of each array input's lists: past the bound, at it, the
    copies."""
    method = key.split(" ", 1)[0]
    bounded, copies = [], []
    for name, schema, param in query_arrays(key):
        limit = schema.get("maxItems")
        (DECLARED_MAX if limit is not None else MISSING_MAX).add("%s query %s" % (key, name))
        given = (base_query or {}).get(name)
        sample = given.split(",")[0] if isinstance(given, str) and given else None
        element = element_for(name, schema.get("items"), sample)
        if element is None:
            print("  note: %s query %s: no element to repeat" % (key, name))
            continue
        element = str(element)
        # An array in a form query explodes unless it says otherwise; text is one value.
        explode = is_array(schema) and param.get("explode", param.get("style", "form") == "form")

        def with_list(values):
            q = dict(base_query or {})
            if explode:
                q[name] = values
            else:
                q[name] = ",".join(values)
            return path_with_query(key, q)

        if limit is not None:
            bounded.append(("query %s: %d (past maxItems)" % (name, limit + 1),
                            with_list(distinct_like(element, limit + 1)), base_body, True))
            bounded.append(("query %s: %d (at maxItems)" % (name, limit), with_list(distinct_like(element, limit)),
                            base_body, False))
        # As many copies as the header bound admits; where that is past the bound, a
        # list of copies at the bound too, whose duplicates the reader drops.
        empty = with_list([])
        per = len(urllib.parse.quote(element)) + (len(urllib.parse.quote(name)) + 2 if explode else 3)
        count = max(1, (HEADER_BOUND - head_size(empty, rs.admin())) // per)
        if limit is not None and count > limit:
            copies.append(("query %s: %d copies (at maxItems)" % (name, limit), with_list([element] * limit),
                           base_body, False))
        if limit is not None:
            spelt = case_variants(element, min(limit, count))
            if len(spelt) > 1:
                copies.append(("query %s: %d spellings of one ID" % (name, len(spelt)), with_list(spelt), base_body,
                               False))
        copies.append(("query %s: %d copies%s" % (name, count, past_note(count, limit)),
                       with_list([element] * count), base_body, limit is not None and count > limit))
    schema = body_schema(key)
    if schema is not None and method in ("POST", "PUT", "PATCH"):
        for path_in_body, arr in body_arrays(schema):
            field = next((p for p in reversed(path_in_body) if isinstance(p, str)), None)
            label = ".".join(str(p) for p in path_in_body)
            limit = arr.get("maxItems")
            (DECLARED_MAX if limit is not None else MISSING_MAX).add("%s body %s" % (key, label))
            # The element: the request's own first one, else the sweep's row's.
            given = get_at(base_body, path_in_body)
            if not (isinstance(given, list) and given):
                given = get_at(own_body, path_in_body)
            sample = given[0] if isinstance(given, list) and given else None
            element = element_for(field, arr.get("items"), sample)
            if element is None:
                print("  note: %s body %s: no element to repeat (neither the request nor the schema gives one)" %
                      (key, label))
                continue
            path = path_with_query(key, base_query)
            if limit is not None:
                bounded.append(("body %s: %d (past maxItems)" % (label, limit + 1), path,
                                set_at(base_body, path_in_body, distinct_like(element, limit + 1)), True))
                bounded.append(("body %s: %d (at maxItems)" % (label, limit), path,
                                set_at(base_body, path_in_body, distinct_like(element, limit)), False))
            if limit is not None and BODY_COPIES > limit:
                copies.append(("body %s: %d copies (at maxItems)" % (label, limit), path,
                               set_at(base_body, path_in_body, [copy.deepcopy(element) for _ in range(limit)]),
                               False))
            spelt = case_variants(element, limit) if limit is not None else []
            if len(spelt) > 1:
                copies.append(("body %s: %d spellings of one ID" % (label, len(spelt)), path,
                               set_at(base_body, path_in_body, spelt), False))
            copies.append(("body %s: %d copies%s" % (label, BODY_COPIES, past_note(BODY_COPIES, limit)), path,
                           set_at(base_body, path_in_body, [copy.deepcopy(element) for _ in range(BODY_COPIES)]),
                           limit is not None and BODY_COPIES > limit))
    return bounded, copies


def run_group(group, keys, all_shapes):
    print("group %s: %d routes: %s" % (group, len(keys), ", ".join(keys)), flush=True)
    let_cache_go()
    start_rss = rss()
    examples, bounded, copies = [], [], []
    seen = set()
    for key in keys:
        method = key.split(" ", 1)[0]
        for s in all_shapes:
            path, query, body, own = requests_of(key, s.ids)
            sig = (path, json.dumps(body, sort_keys=True))
            if sig in seen:
                continue  # names nothing of the shape: sent once
            seen.add(sig)
            examples.append((key, "example", s.name, method, path, body, False))
            examples += [(key, case, s.name, method, p, bd, False) for case, p, bd in enum_cases(key, query, body)]
            b, c = array_cases(key, query, body, own)
            bounded += [(key, case, s.name, method, p, bd, refuse) for case, p, bd, refuse in b]
            copies += [(key, case, s.name, method, p, bd, refuse) for case, p, bd, refuse in c]
    skip = os.environ.get("COST_SKIP")
    if skip:
        kept = [x for x in examples + bounded + copies if not re.search(skip, "%s %s" % (x[2], x[0]))]
        print("  COST_SKIP: %d requests of the group not sent" % (len(examples) + len(bounded) + len(copies) -
                                                                 len(kept)))
        examples, bounded, copies = kept, [], []
    for key, case, shape, method, path, body, refuse in examples + bounded + copies:
        try:
            measure(key, case, shape, method, path, body, refuse)
        except Stop:
            left = len(examples) + len(bounded) + len(copies) - [x[:3] for x in examples + bounded + copies].index(
                (key, case, shape)) - 1
            STOPPED.append("%s: %d requests of the group not sent" % (group, left))
            raise
    held = held_after(start_rss)
    print("group %s: %d requests; held %+.1f MB after its last request (RSS %.0f MB, %.0f MB before it)" % (
        group, len(examples) + len(bounded) + len(copies), held / MB, (start_rss + held) / MB, start_rss / MB),
        flush=True)
    if held > HELD_BOUND:
        rs.fail("group %s left %.0f MB held 10 s after its last request (bound %d MB)" % (group, held / MB,
                                                                                        HELD_BOUND // MB))


def table():
    top = sorted(RECORDS, key=lambda r: -r.cost())[:10]
    print("the ten costliest requests (cost: the larger of peak / 256 MB and time / 30 s):")
    print("  %-5s %-7s %-60s %-40s %6s %9s %11s %10s %10s" % ("cost", "shape", "route", "case", "status", "time",
                                                                "answer", "peak", "held"))
    for r in top:
        print("  %5.2f %-7s %-60s %-40s %6d %7.2f s %9d B %+7.1f MB %s" % (
            r.cost(), r.shape, r.key[:60], r.case[:40], r.status, r.seconds, r.size, r.peak / MB,
            "%+7.1f MB" % (r.held / MB) if r.held is not None else
            "  (not read: under 64 MB at its peak)" if r.peak < HELD_BOUND else "  (not read: the pass stopped)"))


def main():
    wanted = sys.argv[1].split(",")
    unknown = [g for g in wanted if g not in dict(GROUPS)]
    if unknown:
        print("unknown groups: %s (known: %s)" % (", ".join(unknown), ", ".join(n for n, _ in GROUPS)))
        sys.exit(2)
    started = time.monotonic()
    rs.load_document()
    by_group = {}
    only = os.environ.get("COST_ROUTES")  # by hand: only the routes this pattern finds
    for route in rs.ROUTES:
        g = group_of(route["key"])
        if g is not None and (not only or re.search(only, route["key"])):
            by_group.setdefault(g, []).append(route["key"])
    for name, patterns in GROUPS:
        for p in patterns:
            if not any(re.search(p, route["key"]) for route in rs.ROUTES):
                rs.fail("the group %s's pattern %s matches no route of the table" % (name, p))
    print("routes of the cost pass: %d of %d (%s)" % (sum(len(v) for v in by_group.values()), len(rs.ROUTES),
                                                    ", ".join("%s %d" % (n, len(by_group.get(n, []))) for n, _ in GROUPS)))
    try:
        all_shapes = set_up()
        for g in wanted:
            run_group(g, by_group.get(g, []), all_shapes)
    except Stop:
        pass
    except RuntimeError as e:
        rs.fail("set-up: " + str(e))
    table()
    for s in STOPPED:
        print("stopped: " + s)
    print("array inputs with maxItems: %d; without: %d" % (len(DECLARED_MAX), len(MISSING_MAX)))
    for m in sorted(MISSING_MAX):
        print("  no maxItems: " + m)
    if MISSING_MAX:
        for m in sorted(MISSING_MAX):
            rs.fail("the array input %s declares no maxItems" % m)
    print("the pass took %.0f s" % (time.monotonic() - started))
    if rs.FAILURES:
        print("%d failures" % len(rs.FAILURES))
        sys.exit(1)
    print(sys.argv[1] + " passed")


if __name__ == "__main__":
    main()
