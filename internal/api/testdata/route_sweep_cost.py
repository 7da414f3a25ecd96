#!/usr/bin/python3
"""The route sweep's cost pass: what the routes that read topology, paths, reports,
simulations, diagnostics, exports and uploads cost the running `lantix api` on the
shapes that make their work grow.

Usage: route_sweep_cost.py GROUP[,GROUP...]   (the groups of GROUPS below, or the
groups of one shape that grows: GROWTH_GROUPS)
       route_sweep_cost.py seed-bgp N   (only the BGP shape, at N prefixes, then its
       what-ifs' and reads' requests printed as one JSON object: seed_bgp)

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

Per request: the time, the answer's size, the api's peak RSS above its RSS just
before (the kernel's high-water mark, reset before each request through clear_refs,
and a 20 ms sampler beside it) and the store's work for it (blocks of the api's
database hit, read and spilled, from pg_stat_statements: StoreWork). Time is a figure
only: no verdict reads it, since a loaded machine makes any request slow. It fails
when a request peaks more than 256 MB above before, has no answer 10 s past its route's
deadline, is answered 5xx, or (where a `maxItems` is declared) a list past the bound is
not refused with a 4xx; and when a group leaves more than 64 MB held. A successful
request of a route not declared heavy (its x-lantix-work) that peaks more than 32 MB
above before fails as well: the route must be declared heavy. And a route declared
as only reading may not write (its statements run in read-only transactions; a write
that failed there is in the server's log).

Held memory is read after each group's last request, and after each request that
peaked 64 MB or more above before (one that peaked less cannot hold more than the
bound): RSS must be back within 64 MB of before within 10 s; it is read every 0.25 s
and the wait ends as soon as it is (the figure printed is the reading that ended it).
The topology cache keeps areas on purpose (60 s, 512 per family; its expired entries
stay until a load evicts them): before each held reading the cache is
told to let go, by the enrichment notice it drops everything on (published on the
bus), and its own metric (lantix_api_topo_cache_entries) must then read 0. What is
held after that is the request's or the group's own.

A request with no answer 10 s past its deadline is abandoned; if the api is still busy 10 s later,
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

The shapes that grow, each in a network of its own, seeded in one psql call per size
(COPY for the routers, interfaces and links, INSERT ... SELECT over generate_series for
the table's rows, so that the larger size adds rows and every ID a request names
stays):
  bgp    AS 65001 over a 15 x 20 OSPF grid (the grid's rows as above): an eBGP
         full-table session on each of two border routers (AS 64600, AS 64700), five
         iBGP sessions carrying the tables (to an interior router from both borders, to
         another from the first, and between the borders); per prefix seven received
         paths, four best paths (the borders', the interior router's by either border,
         the other one's), their history (open for two hours; every fourth prefix had
         another transit for the two hours before), the received paths' history (the
         first session's every fourth prefix withdrawn and announced again), a ROA for
         every fourth prefix, an EVPN instance for every seventh (route target and
         member) and an Ethernet segment for every tenth. AS paths: the neighbour, one of
         40 transits (a second one for every third prefix of the second session), one of
         2,000 origins (another for every fifth prefix of the second session: MOAS); every
         256th prefix is a /16 covering the /24s after it. The grid's topology is stored
         as its snapshot of three hours ago, so that the what-ifs `at` an hour ago have a
         network. Sizes: 40,000 prefixes, then 120,000: the session reads hold a page
         of 20,000 prefixes and the next one read meanwhile, so the smaller size already
         fills both and what grows past it is the table's own cost, not the pages
         filling; the larger is three times the smaller, so that the slowest request
         (the failure assessment of every session at an instant, 25 to 31 s at 160,000
         on a loaded machine) stays within the 30 s bound.
  areas  one OSPF instance of 8 areas, then 32: each area a 10 x 12 grid whose two far
         corners are its border routers, each joined in the backbone to one of two core
         routers joined to each other.
Their groups (GROWTH_GROUPS): bgp (the BGP, EVPN, ROA and security reads and the whole
store's backups), bgp-history, bgp-whatif (impact summary, session, border router and
cost what-ifs live and `at`, the traffic estimate, the failure assessment of every BGP
session), areas-topology and areas-paths (the routes of the groups topology, paths and
simulations and the Visio export, each with the sweep's request and the shape's IDs,
and the whole network's graph, summary and drawing, a backbone link and a border
router failing). Each request is sent with the other values of its enums, at the
smaller size, then at the larger, with the same bounds at each (peak, answer, 5xx,
held per group). A request that names a route or query parameter the document does not
declare, or a route of a group's patterns without a request, fails the pass. Then,
request by request (S the smaller size, L the larger):
  peak(L) - peak(S) may not pass max(32 MB, 50 % of peak(S)) plus the growth of the
  answer itself (a whole answer the contract makes grow may be held once); on the areas,
  whose network itself grows L / S times, plus (L / S - 1) x peak(S): memory may grow
  with the network, not faster;
  on a route declared neither heavy nor a stream, work(L) - work(S) (the store's blocks)
  may pass neither 2,000 blocks nor half the table's own growth, (L / S - 1) x work(S)
  / 2: a route whose store work grows with the whole table holds its worker longer the
  larger the table, so it must be declared heavy (route_sweep.py check_declared_work).
  A page of a bounded size grows only with its index's depth. The tables are vacuumed
  and analysed after each size is seeded, so that the plans follow from the rows.
Each request of these groups starts from an empty topology cache (told to let go as
above), so that its store work counts the areas it loads, whatever was cached before.
After a request of these groups that peaked 8 MB or more, the next waits (at most 6 s)
until the api's RSS is within 8 MB of the group's start or has fallen less than 1 MB in
a second: pages freed and not yet given back would make its peak read low by chance.
It prints the fifteen costliest of these requests with their figures at both sizes.

Environment: as route_sweep.py (SWEEP_BASE, SWEEP_PID, SWEEP_ADMIN_PASSWORD,
SWEEP_ROUTES, SWEEP_DB_URL, SWEEP_NATS_URL, SWEEP_SOURCE_DIR, SWEEP_WORK); for a run by
hand, COST_ROUTES (a regular expression: only the routes of the groups it finds),
COST_SKIP (a regular expression on "SHAPE METHOD pattern": those requests are not sent,
to see past a known fault of one route on one shape), COST_GUARD_MB, COST_BGP_PREFIXES
and COST_AREAS (the shapes' sizes: "N" for N and 4N, or "S,L"), and COST_SHOW (a regular
expression on "METHOD pattern [case, shape]": the start of those answers is printed,
with the SHA-256 of the whole).
"""
import copy
import hashlib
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
TIME_BOUND = 30.0  # the scale of the costliest-requests table: time is a figure, not a verdict
# The sample's request deadlines by class (testdata/config/server.yaml): the api answers
# by then (503 past it), so a request with no answer 10 s after its route's deadline
# is a fault whatever the machine's load.
DEADLINES = {"lane": 5, "reads": 60, "writes": 120, "reports": 120, "simulations": 180, "exports": 300,
             "imports": 300}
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
        time.sleep(0.02)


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
# What the store did for a request


class StoreWork:
    """The blocks the store touched for the api's statements (shared and local buffers
    hit plus read, and temporary blocks read and written), from pg_stat_statements
    (scripts/lib.sh loads it on the tests' PostgreSQL and makes its view in the
    "postgres" database). A buffer hit counts as a read does, so that what the cache
    holds does not decide; unlike a time, the figure does not change with the machine's
    load. It is read through one psql session of the sweep's database user, in the
    "postgres" database, so that its own statements are not the api's database's."""

    SUM = ("coalesce(sum(shared_blks_hit + shared_blks_read + local_blks_hit + local_blks_read + temp_blks_read + "
           "temp_blks_written), 0)")

    def __init__(self):
        url = urllib.parse.urlparse(rs.DB_URL)
        self.db = urllib.parse.unquote(url.path.lstrip("/"))
        self.psql = subprocess.Popen(["psql", url._replace(path="/postgres").geturl(), "-X", "-Atq"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        have = self.query("SELECT count(*) FROM pg_extension WHERE extname = 'pg_stat_statements'")
        if have != ["1"]:
            raise RuntimeError("pg_stat_statements is not in the test server's \"postgres\" database (%r): "
                               "scripts/lib.sh start_postgres loads it and makes its view" % have)
        name = "'" + self.db.replace("'", "''") + "'"
        self.dbid = self.query("SELECT oid FROM pg_database WHERE datname = " + name)[0]
        self.quiet_waits = True

    def query(self, sql):
        self.psql.stdin.write(sql.rstrip(";") + ";\n\\echo __end__\n")
        self.psql.stdin.flush()
        lines = []
        while True:
            line = self.psql.stdout.readline()
            if not line:
                raise RuntimeError("the psql session for pg_stat_statements ended: %r" % lines[-5:])
            line = line.rstrip("\n")
            if line == "__end__":
                return lines
            lines.append(line)

    def read(self):
        """(blocks so far, evictions so far) of the api's database."""
        row = self.query("SELECT %s, (SELECT dealloc FROM pg_stat_statements_info) FROM pg_stat_statements "
                         "WHERE dbid = %s" % (self.SUM, self.dbid))
        try:
            blocks, dealloc = row[0].split("|")
            return int(blocks), int(dealloc)
        except (IndexError, ValueError):
            raise RuntimeError("pg_stat_statements answered %r" % row)

    def quiet(self):
        """Waits (at most 2 s) until no statement of the api's database runs: a helper
        statement of the request (a page read ahead) is counted when it ends."""
        if not self.quiet_waits:
            return
        deadline = time.monotonic() + 2
        while self.query("SELECT count(*) FROM pg_stat_activity WHERE datid = %s AND state = 'active' AND "
                         "backend_type = 'client backend'" % self.dbid) != ["0"]:
            if time.monotonic() > deadline:
                print("  (a statement of the api's database stays active: the store's work is read without "
                      "waiting for it from here on)", flush=True)
                self.quiet_waits = False
                return
            time.sleep(0.02)


WORK = {}


def store_work():
    if "w" not in WORK:
        WORK["w"] = StoreWork()
    return WORK["w"]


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
    grid = rs.grid_adjacency(side, side)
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


def shape_rows(all_shapes):
    """The COPY scripts of every shape's routers, memberships, interfaces and links."""
    script = []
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
    return script


def seed(all_shapes):
    """Every shape's routers, memberships, interfaces and links in one psql call."""
    psql_script("\n".join(["BEGIN;"] + shape_rows(all_shapes) + ["COMMIT;"]))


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
    def __init__(self, key, case, shape, status, seconds, size, peak, held=None, work=None):
        self.key, self.case, self.shape, self.status = key, case, shape, status
        self.seconds, self.size, self.peak, self.held = seconds, size, peak, held
        self.work = work  # blocks the store touched for it; None where it could not be read whole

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
    sw = store_work()
    sw.quiet()
    work_before, evicted_before = sw.read()
    reset_peak()
    before = rss()
    sampler = Sampler(before)
    started = time.monotonic()
    client_timeout = DEADLINES.get(rs.work_of(key).get("deadline"), 300) + 10.0
    r = rs.call_as(who, route, method, path, body=body, timeout=client_timeout)
    seconds = time.monotonic() - started
    peak = sampler.stop() - before
    name = "%s [%s, %s]" % (key, case, shape)
    work = None
    if rs.alive():
        sw.quiet()
        work_after, evicted_after = sw.read()
        if evicted_after == evicted_before:
            work = work_after - work_before
        else:
            print("  (pg_stat_statements evicted entries while %s ran: its store work is not known)" % name)
    if os.environ.get("COST_SHOW") and re.search(os.environ["COST_SHOW"], name):
        print("  answer of %s (sha256 %s): %r" % (name, hashlib.sha256(r.raw).hexdigest()[:16], r.raw[:600]))
    rec = Record(key, case, shape, r.status, seconds, len(r.raw), peak, work=work)
    if r.status == 200 and AT_PAIRED.search(case):
        rec.answer = r.raw  # compared with its live or `at` twin (at_checks)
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
    if r.status == 0:
        rs.fail("%s: no answer after %.1f s (its route's deadline with 10 s to spare)" % (name, seconds))
        wait_for_quiet(name, before)
    elif r.status >= 500:
        rs.fail("%s: %d %r" % (name, r.status, r.raw[:300]))
    elif r.status == 429:
        rs.fail("%s: 429: the pacing let a burst reach a limiter" % name)
    # Time is a figure here, not a verdict: a loaded machine makes any request slow.
    # What a route's kind must answer for is its memory (here) and its store work's
    # growth with the table (growth_check).
    rs.check_declared_work(key, name, r, peak=peak)
    # What the growth check's declaration verdict reads of the answer, without its body.
    rec.resp = rs.Resp(r.status, [("Transfer-Encoding", r.header("Transfer-Encoding") or "")], b"")
    if refuse and not 400 <= r.status < 500:
        rs.fail("%s: %d for a list past its maxItems, want a 4xx" % (name, r.status))
    if peak >= HELD_BOUND and rs.alive():
        rec.held = held_after(before)
    print("  %-7s %-40s %-60s %3d %6.2f s %9d B %9s blk  peak %+7.1f MB%s" % (
        shape, case[:40], key[:60], r.status, seconds, len(r.raw), "?" if work is None else work, peak / MB,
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


def enum_cases(key, base_query, base_body, base_path=None):
    """(case, path, body) of each other value a top-level body member or a query
    parameter declares in its enum: a mode of the work (every node rather than every
    link, say) can cost more than the example's. `base_path` is the request's path
    without its query where the sweep's row does not name it."""
    if base_path is not None:
        def path_with_query(_key, query):
            return base_path + ("?" + urllib.parse.urlencode(query, doseq=True) if query else "")
    else:
        path_with_query = globals()["path_with_query"]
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


# ---------------------------------------------------------------------------------
# Shapes that grow: a BGP table at two sizes, and a network of many areas at two
# counts. The same requests are sent at both sizes (the rows added keep every ID the
# requests name), and the larger one's figures are checked against the smaller's.


def sizes_of(var, default):
    text = os.environ.get(var) or default
    try:
        parts = [int(x) for x in text.split(",")]
    except ValueError:
        raise SystemExit("%s: %r is not a size or two sizes separated by a comma" % (var, text))
    if len(parts) not in (1, 2) or min(parts) < 1 or (len(parts) == 2 and parts[1] <= parts[0]):
        raise SystemExit("%s: %r: one size, or a smaller and a larger one" % (var, text))
    return (parts[0], parts[1] if len(parts) == 2 else 4 * parts[0])


BGP_SIZES = sizes_of("COST_BGP_PREFIXES", "40000,120000")
AREA_SIZES = sizes_of("COST_AREAS", "8")
# Peak growth always admitted: a request run on every core holds each worker's scratch
# and allocator cache, which vary by a few tens of MB from one run to the next.
GROWTH_MB = 32 * MB
GROWTH_SHARE = 0.5           # ... or this share of the smaller size's peak
AREA_SIDE = (10, 12)         # each area's grid of routers
ASN = 65001
E1_AS, E2_AS = 64600, 64700


def bgp_prefix_sql(g):
    """The prefix of row number `g` (SQL): a /16 for every 256th row, covering the /24s
    that follow it, else a /24."""
    return ("(CASE WHEN {g} %% 256 = 0 THEN ((20 + ({g} >> 16))::text || '.' || (({g} >> 8) & 255)::text || '.0.0/16') "
            "ELSE ((20 + ({g} >> 16))::text || '.' || (({g} >> 8) & 255)::text || '.' || ({g} & 255)::text || '.0/24') "
            "END)::cidr").replace("{g}", g).replace("%%", "%")


def bgp_prefix(g):
    a, b = 20 + (g >> 16), (g >> 8) & 255
    return "%d.%d.0.0/16" % (a, b) if g % 256 == 0 else "%d.%d.%d.0/24" % (a, b, g & 255)


class BGPShape:
    """AS 65001 over an OSPF grid of 15 x 20 routers: an eBGP full-table session on
    each of two border routers, five iBGP sessions carrying the tables (to two interior
    routers, and between the borders), best paths on four routers, their history and
    the received paths' history, ROAs, EVPN instances and Ethernet segments; the grid's
    topology as a snapshot of three hours ago, so that what-ifs at a past instant have
    the same network to work on."""

    def __init__(self):
        side_r, side_c = 15, 20
        adj = rs.grid_adjacency(side_r, side_c)
        self.grid = Shape("bgp", 104, side_r * side_c, adj, 2, side_r * side_c - 1)
        self.b1, self.b2 = 0, side_r * side_c - 1
        self.r, self.x = 7 * side_c + 10, 3 * side_c + 4
        self.peers = {k: str(uuid.uuid4()) for k in ("e1", "e2", "i1", "i2", "i3", "i4", "i5")}
        self.target = str(uuid.uuid4())
        self.size = 0

    def rid(self, i):
        return "10.%d.%d.%d" % (self.grid.octet, i // 250, 1 + i % 250)

    def sessions(self):
        """(key, device index, peer address, peer AS, type)."""
        return [("e1", self.b1, "203.0.113.1", E1_AS, "ebgp"), ("e2", self.b2, "203.0.113.5", E2_AS, "ebgp"),
                ("i1", self.r, self.rid(self.b1), ASN, "ibgp"), ("i2", self.r, self.rid(self.b2), ASN, "ibgp"),
                ("i3", self.x, self.rid(self.b1), ASN, "ibgp"), ("i4", self.b1, self.rid(self.b2), ASN, "ibgp"),
                ("i5", self.b2, self.rid(self.b1), ASN, "ibgp")]

    def table_sql(self, lo, hi):
        """Every table's rows of row numbers [lo, hi), in SQL."""
        g = self.grid
        dev = g.devices
        ids = dict(as_id=self.as_id, rd=self.rd, target=self.target)
        pfx = bgp_prefix_sql("g")
        # The AS paths: each session's neighbour, one of 40 transits (two for every third
        # row of the second session), one of 2,000 origins; the second session names
        # another origin for every fifth row (a MOAS prefix).
        o1 = "(10000 + g % 2000)"
        o2 = "(CASE WHEN g % 5 = 0 THEN 10000 + (g + 1) % 2000 ELSE 10000 + g % 2000 END)"
        p1 = "'%d ' || (3000 + g %% 40)::text || ' ' || %s::text" % (E1_AS, o1)
        p2 = ("'%d ' || (3000 + (g + 7) %% 40)::text || CASE WHEN g %% 3 = 0 THEN ' ' || (3100 + g %% 7)::text "
              "ELSE '' END || ' ' || %s::text" % (E2_AS, o2))
        a1 = "ARRAY[%d, 3000 + g %% 40, %s]::bigint[]" % (E1_AS, o1)
        a2 = ("(CASE WHEN g %% 3 = 0 THEN ARRAY[%d, 3000 + (g + 7) %% 40, 3100 + g %% 7, %s] "
              "ELSE ARRAY[%d, 3000 + (g + 7) %% 40, %s] END)::bigint[]" % (E2_AS, o2, E2_AS, o2))
        l2 = "(CASE WHEN g % 3 = 0 THEN 4 ELSE 3 END)"
        series = "FROM generate_series(%d, %d) g" % (lo, hi - 1)
        out = []
        # Received paths: the two full tables, and the iBGP sessions carrying them (the
        # interior router hears both borders, the other one the first, and each border
        # the other's).
        recv = [("e1", "'203.0.113.1'", p1, o1, "3", "true"), ("e2", "'203.0.113.5'", p2, o2, l2, "true"),
                ("i1", "'%s'" % self.rid(self.b1), p1, o1, "3", "g % 2 = 0"),
                ("i2", "'%s'" % self.rid(self.b2), p2, o2, l2, "g % 2 = 1"),
                ("i3", "'%s'" % self.rid(self.b1), p1, o1, "3", "true"),
                ("i4", "'%s'" % self.rid(self.b2), p2, o2, l2, "false"),
                ("i5", "'%s'" % self.rid(self.b1), p1, o1, "3", "false")]
        for key, nh, path, origin, plen, best in recv:
            out.append("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, "
                       "is_best, origin_as, communities) SELECT '%s', %s, %s, %s, %s, 'igp', 100, %s, %s, "
                       "'%d:' || (g %% 50)::text %s;" % (self.peers[key], pfx, nh, path, plen, best, origin, ASN, series))
        # Best paths: each border its own session's; the interior router the first
        # border's for even rows and the second's for odd ones; the other one the
        # first border's.
        bests = [(self.b1, "'203.0.113.1'", "NULL", "e1", p1, o1, a1),
                 (self.b2, "'203.0.113.5'", "NULL", "e2", p2, o2, a2),
                 (self.r, "CASE WHEN g %% 2 = 0 THEN '%s' ELSE '%s' END" % (self.rid(self.b1), self.rid(self.b2)),
                  "CASE WHEN g %% 2 = 0 THEN '%s'::uuid ELSE '%s'::uuid END" % (dev[self.b1], dev[self.b2]),
                  None, "CASE WHEN g % 2 = 0 THEN " + p1 + " ELSE " + p2 + " END",
                  "CASE WHEN g % 2 = 0 THEN " + o1 + " ELSE " + o2 + " END",
                  "CASE WHEN g % 2 = 0 THEN " + a1 + " ELSE " + a2 + " END"),
                 (self.x, "'%s'" % self.rid(self.b1), "'%s'::uuid" % dev[self.b1], "i3", p1, o1, a1)]
        for d, nh, nhdev, peer, path, origin, asns in bests:
            if peer is None:
                src = "CASE WHEN g %% 2 = 0 THEN '%s'::uuid ELSE '%s'::uuid END" % (self.peers["i1"], self.peers["i2"])
            else:
                src = "'%s'::uuid" % self.peers[peer]
            cols = ("SELECT '%(as_id)s'::uuid, '%(rd)s'::uuid, " % ids + pfx + ", (" + nh + ")::inet, " + nhdev +
                    ", " + origin + ", " + path + ", 100, " + src + ", '%s'::uuid" % dev[d])
            out.append("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, "
                       "origin_as, as_path, local_pref, source_peer_id, device_id, source) %s, 'loc_rib' %s;"
                       % (cols, series))
            # History: open since two hours ago; every fourth row had another transit
            # for the two hours before.
            out.append("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, next_hop, "
                       "next_hop_device_id, origin_as, as_path, local_pref, source_peer_id, device_id, as_path_asns, "
                       "source, change_hash, origin, valid_from) %s, %s, 'loc_rib', g, 'seed', now() - interval '2 hours' %s;"
                       % (cols, asns, series))
            out.append("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, next_hop, "
                       "next_hop_device_id, origin_as, as_path, local_pref, source_peer_id, device_id, as_path_asns, "
                       "source, change_hash, origin, valid_from, valid_to) %s, %s, 'loc_rib', -g, 'change', "
                       "now() - interval '4 hours', now() - interval '2 hours' %s AND g %% 4 = 0;"
                       % (cols.replace("3000 + g", "3040 + g"), asns.replace("3000 + g", "3040 + g"),
                          series.replace(") g", ") g WHERE true")))
        # Received paths' history: each session's rows open since two hours ago, and the
        # first session's every fourth row withdrawn and re-announced before that. The
        # columns are those the history writer fills from the live rows: the session's
        # peer router ID (bgp_peer's) and the path's communities with the rest.
        for key, d, addr, peer_as, kind in self.sessions():
            rec = next(x for x in recv if x[0] == key)
            for extra, when in (("", "now() - interval '2 hours', NULL"),
                                (" AND g % 4 = 0", "now() - interval '5 hours', now() - interval '3 hours'")):
                if extra and key != "e1":
                    continue
                out.append("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, "
                           "address_family, peer_as, peer_router_id, peer_type, prefix, path_id, next_hop, as_path, "
                           "as_path_len, origin, local_pref, communities, is_best, origin_as, change_hash, record_origin, "
                           "valid_from, valid_to) SELECT '%s', '%s', '%s', '%s', 'ipv4', %d, '%s', '%s', %s, 0, %s, %s, %s, "
                           "'igp', 100, '%d:' || (g %% 50)::text, %s, %s, g, '%s', %s %s WHERE true%s;" % (
                               self.as_id, self.rd, dev[d], addr, peer_as, addr, kind, pfx, rec[1], rec[2], rec[4], ASN,
                               rec[5], rec[3], "change" if extra else "seed", when, series, extra))
        # ROAs for every fourth row, the origin the first session names.
        out.append("INSERT INTO bgp_roa (as_id, asn, prefix, max_length, valid_from) SELECT '%s', %s, %s, 24, "
                   "now() - interval '1 day' %s WHERE g %% 4 = 0;" % (self.as_id, o1, pfx, series))
        # EVPN: one instance for every seventh row (its route target and one member), one
        # Ethernet segment for every tenth.
        out.append("INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, encap, name) SELECT '%s', '%s', "
                   "'%d:' || g::text, 'elan', 'vxlan', 'evi-' || g::text %s WHERE g %% 7 = 0;"
                   % (self.as_id, self.target, ASN, series))
        out.append("INSERT INTO evpn_instance_rt (instance_id, rt) SELECT id, '%d:' || split_part(rd, ':', 2) "
                   "FROM evpn_instance WHERE target_id = '%s' AND split_part(rd, ':', 2)::bigint BETWEEN %d AND %d;"
                   % (ASN, self.target, lo, hi - 1))
        out.append("INSERT INTO evpn_member (instance_id, pe_addr, pe_device_id, vni_or_label, mac_count, ip_count) "
                   "SELECT id, '%s', '%s', 10000 + split_part(rd, ':', 2)::bigint, 12, 3 FROM evpn_instance WHERE "
                   "target_id = '%s' AND split_part(rd, ':', 2)::bigint BETWEEN %d AND %d;"
                   % (self.rid(self.b1), dev[self.b1], self.target, lo, hi - 1))
        out.append("INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr, pe_device_id) SELECT '%s', "
                   "'00:' || lpad(to_hex(g), 16, '0'), '%s', '%s' %s WHERE g %% 10 = 0;"
                   % (self.as_id, self.rid(self.b2), dev[self.b2], series))
        out.append("UPDATE bgp_peer SET prefixes_received = %d WHERE as_id = '%s';" % (hi, self.as_id))
        return out

    def seed(self, lo, hi):
        script = ["BEGIN;"]
        if lo == 0:
            script += grid_rows(self.grid)
            dev = self.grid.devices
            script.append("INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id, state, history_mode, "
                          "protocol_instance_id) VALUES ('%s', 'cost-bgp', '127.0.0.1', '%s', '%s', 'connected', 'full', "
                          "'%s');" % (self.target, self.as_id, self.rd, self.grid.pi))
            for key, d, addr, peer_as, kind in self.sessions():
                script.append("INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                              "state, bmp_target_id, peer_router_id) VALUES ('%s', '%s', '%s', '%s', %d, '%s', 'ipv4', "
                              "'up', '%s', '%s');" % (self.peers[key], dev[d], self.as_id, addr, peer_as, kind,
                                                       self.target, addr))
                script.append("INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                              "state, prefixes_received, bmp_target_id, peer_id, origin, valid_from) VALUES ('%s', '%s', "
                              "'%s', %d, '%s', 'ipv4', 'up', %d, '%s', '%s', 'seed', now() - interval '1 day');"
                              % (dev[d], self.as_id, addr, peer_as, kind, BGP_SIZES[1], self.target, self.peers[key]))
        script += self.table_sql(lo, hi)
        script.append("COMMIT;")
        script.append("ANALYZE;")
        psql_script("\n".join(script))
        self.size = hi


def grid_rows(s):
    """A shape's routers, memberships, interfaces and links (COPY scripts)."""
    return shape_rows([s])


class AreaShape:
    """One OSPF instance of many areas: each area a grid of routers whose two far corners
    are its border routers, each joined in the backbone to one of two core routers."""

    def __init__(self):
        self.octet = 105
        self.devices, self.areas, self.members = [], [], []   # members: (device index, area index)
        self.adjacencies = []  # (a, b, area index); area index 0 is the backbone
        self.links, self.interfaces = [], []
        self.area_ids = []
        self.core = None
        self.abrs = set()  # the area border routers, flagged as such like a collector flags them
        self.count = 0
        self.done = (0, 0)  # the devices and adjacencies seeded so far
        self.members_done = 0

    def add_device(self, area):
        self.devices.append(str(uuid.uuid4()))
        i = len(self.devices) - 1
        self.members.append((i, area))
        return i

    def build(self, count):
        """Adds the areas up to `count` (the rows of those before stay as they are)."""
        if self.core is None:
            self.core = (self.add_device(0), self.add_device(0))
            self.adjacencies.append((self.core[0], self.core[1], 0))
        rows, cols = AREA_SIDE
        for k in range(self.count + 1, count + 1):
            first = len(self.devices)
            for _ in range(rows * cols):
                self.add_device(k)
            self.adjacencies += [(first + a, first + b, k) for a, b in rs.grid_adjacency(rows, cols)]
            abr1, abr2 = first, first + rows * cols - 1
            self.abrs.update((abr1, abr2))
            self.members += [(abr1, 0), (abr2, 0)]
            self.adjacencies += [(abr1, self.core[0], 0), (abr2, self.core[1], 0)]
        self.count = count

    def rid(self, i):
        return "10.%d.%d.%d" % (self.octet, i // 250, 1 + i % 250)

    def rows(self):
        d0, a0 = self.done
        script = [copy_rows("device", ["id", "router_id", "hostname", "is_ospf_abr"], [
            (self.devices[i], self.rid(i), "cost-areas-%d" % i, "t" if i in self.abrs else "f")
            for i in range(d0, len(self.devices))])]
        script.append(copy_rows("device_area_membership", ["device_id", "area_id"], [
            (self.devices[i], self.area_ids[a]) for i, a in self.members[self.members_done:]]))
        ifaces, links = [], []
        for k in range(a0, len(self.adjacencies)):
            a, b, area = self.adjacencies[k]
            net = k * 4
            ia, ib = str(uuid.uuid4()), str(uuid.uuid4())
            for iid, dev, host in ((ia, self.devices[a], 1), (ib, self.devices[b], 2)):
                ifaces.append((iid, dev, "eth%d" % k, "100.%d.%d.%d" % (70 + net // 65536, net // 256 % 256,
                                                                       net % 256 + host),
                               "255.255.255.252", 10, "up", self.area_ids[area]))
            self.interfaces.append(ia)
            for src, dst, si, di in ((self.devices[a], self.devices[b], ia, ib), (self.devices[b], self.devices[a], ib, ia)):
                lid = str(uuid.uuid4())
                links.append((lid, src, dst, si, di, 10, 10, "point-to-point", self.area_ids[area], "up"))
                self.links.append(lid)
        script.append(copy_rows("interface", ["id", "device_id", "name", "ip_address", "mask", "cost", "state",
                                              "area_id"], ifaces))
        script.append(copy_rows("link", ["id", "source_device_id", "destination_device_id", "source_interface_id",
                                         "destination_interface_id", "cost_forward", "cost_reverse", "link_type",
                                         "area_id", "state"], links))
        self.done = (len(self.devices), len(self.adjacencies))
        self.members_done = len(self.members)
        return script


def iso(seconds_ago):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - seconds_ago))


# The groups of the shapes that grow: each route of the table that one of a group's
# patterns matches must have a request in the group's table (growth_requests).
GROWTH_GROUPS = [
    ("bgp", "bgp", [r"^GET /bgp/(peers|peers/stat-history|routes|rib-paths|summary|asbr-mapping|selection-funnel|"
                    r"roa/summary|targets|targets/\{id\})$", r"^GET /reports/bgp-",
                    r"^GET /(networks/\{networkID\}/)?evpn/", r"^GET /(devices/\{deviceID\}|topology)/rib$",
                    r"^GET /admin/backup(/database)?$"]),
    ("bgp-history", "bgp", [r"^GET /bgp/history/"]),
    ("bgp-whatif", "bgp", [r"^GET /bgp/peers/\{peerID\}/impact-summary$",
                           r"^POST /simulation/(evaluate|failure-assessment)$"]),
    ("areas-topology", "areas", GROUPS[0][1]),
    ("areas-paths", "areas", GROUPS[1][1] + GROUPS[3][1] + [r"^POST /export/visio$"]),
]
GROWTH = {name: (family, patterns) for name, family, patterns in GROWTH_GROUPS}


DEEPEST_OFFSET = 100000  # /bgp/routes clamps its offset here


def bgp_requests(sh, group):
    """(key, case, path, body) of the group on the BGP shape."""
    g = sh.grid
    dev = g.devices
    asq = {"as_id": sh.as_id}
    frm, to, at = iso(6 * 3600), iso(0), iso(3600)
    prefix, cover = bgp_prefix(2 * 256 + 5), bgp_prefix(2 * 256)
    out = []

    def get(key, case, query=None, path=None):
        pattern = key.split(" ", 1)[1]
        p = path or pattern
        out.append((key, case, p, query or {}, None))

    def post(key, case, body):
        out.append((key, case, key.split(" ", 1)[1], {}, body))

    if group == "bgp":
        get("GET /bgp/peers", "as", dict(asq, state="up"))
        get("GET /bgp/peers/stat-history", "as", dict(asq, hours=24))
        get("GET /bgp/routes", "first page", dict(asq, limit=10000))
        # The deepest page the route gives (its offset's bound), the same at both sizes:
        # its cost is bounded by the bound, not by the table.
        get("GET /bgp/routes", "deep page, live", dict(asq, limit=10000, offset=DEEPEST_OFFSET))
        get("GET /bgp/routes", "deep page, at", dict(asq, limit=10000, offset=DEEPEST_OFFSET, at=at))
        get("GET /bgp/routes", "covering prefix", dict(asq, prefix=cover, match="longer", limit=10000))
        get("GET /bgp/routes", "by origin", dict(asq, origin_as=10005, limit=10000))
        get("GET /bgp/rib-paths", "one prefix", dict(asq, prefix=prefix, device_id=dev[sh.r]))
        get("GET /bgp/summary", "as", asq)
        get("GET /bgp/asbr-mapping", "every AS")
        get("GET /bgp/selection-funnel", "two neighbours", dict(asq, from_asn=E1_AS, to_asn=E2_AS, limit=500))
        get("GET /bgp/roa/summary", "as", asq)
        get("GET /reports/bgp-security", "live", dict(asq, limit=500))
        get("GET /reports/bgp-security", "at", dict(asq, limit=500, at=at))
        get("GET /bgp/targets", "all")
        get("GET /bgp/targets/{id}", "one", path="/bgp/targets/" + sh.target)
        get("GET /networks/{networkID}/evpn/instances", "all", path="/networks/%s/evpn/instances" % sh.net)
        get("GET /networks/{networkID}/evpn/segments", "all", path="/networks/%s/evpn/segments" % sh.net)
        get("GET /evpn/instances/{id}", "one", path="/evpn/instances/" + sh.evpn_instance)
        get("GET /devices/{deviceID}/rib", "interior router", path="/devices/%s/rib" % dev[sh.r])
        get("GET /topology/rib", "interior router", {"area_id": g.area, "device_id": dev[sh.r]})
        get("GET /admin/backup", "whole store")
        get("GET /admin/backup/database", "whole database")
    elif group == "bgp-history":
        win = dict(asq, **{"from": frm, "to": to})
        get("GET /bgp/history/scenario", "one prefix", dict(win, prefix=prefix))
        get("GET /bgp/history/scenario", "covering prefix", dict(win, prefix=cover, match="longer"))
        get("GET /bgp/history/bins", "window", dict(win, buckets=48))
        get("GET /bgp/history/candidates", "one prefix", dict(win, prefix=prefix, device_id=dev[sh.r]))
        get("GET /bgp/history/half-life", "by peer", dict(win, group="peer"))
        get("GET /bgp/history/blind-spots", "window", win)
        get("GET /bgp/history/churn-shapes", "window", win)
        get("GET /bgp/history/as-graph", "live", dict(asq, presence_from=frm, presence_to=to, rank_by="origins",
                                                       source="best"))
        get("GET /bgp/history/as-graph", "at, widest", dict(asq, at=at, af="ipv4", rank_by="via_transit",
                                                             source="best", top_origins=1000))
        get("GET /bgp/history/as-flows", "window", win)
        get("GET /bgp/history/as-detail", "a transit", dict(win, asn=3005))
        get("GET /bgp/history/as-detail", "an origin", dict(win, asn=10005))
    elif group == "bgp-whatif":
        for case, q in (("live", {}), ("at", {"at": at})):
            get("GET /bgp/peers/{peerID}/impact-summary", case, q, path="/bgp/peers/%s/impact-summary" % sh.peers["e1"])
        r_links = sh.links_of(sh.r)
        muts = [("peer_failure of a full-table session", [{"type": "peer_failure", "peer_id": sh.peers["e1"]}]),
                ("node_failure of a border router", [{"type": "node_failure", "device_id": dev[sh.b1]}]),
                ("cost_change on an interior router's links",
                 [{"type": "cost_change", "link_id": l, "new_cost_forward": 1000, "new_cost_reverse": 1000}
                  for l in r_links])]
        for case, m in muts:
            for when, extra in (("live", {}), ("at", {"at": at})):
                post("POST /simulation/evaluate", "%s, %s" % (case, when),
                     dict({"pi_id": g.pi, "mutations": m, "include_bgp": True}, **extra))
        for with_bgp in (False, True):
            post("POST /simulation/evaluate", "link_failure, traffic_estimate, include_bgp %s" % str(with_bgp).lower(),
                 {"pi_id": g.pi, "mutations": [{"type": "link_failure", "link_id": r_links[0]}],
                  "compute": ["traffic_estimate"], "include_bgp": with_bgp})
        for when, extra in (("live", {}), ("at", {"at": at})):
            post("POST /simulation/failure-assessment", "all_bgp_peers, " + when,
                 dict({"pi_id": g.pi, "target": "all_bgp_peers"}, **extra))
    return out


def at_twin_requests(sh, group):
    """The requests of the group's what-ifs that the smaller size alone sends, live and at
    the instant, so that each answer at the instant is checked against the live one:
    every other router's node failure and every other session's failure (the group's
    own requests have the first border's and the first full-table session's, and the
    impact summary, which re-selects as a session's failure does). Their costs are
    those of the group's requests again, and are not measured."""
    if group != "bgp-whatif":
        return []
    g = sh.grid
    at = iso(3600)
    out = []
    for key, _, _, _, _ in sh.sessions():
        for when, q in (("live", {}), ("at", {"at": at})):
            if key != "e1":
                out.append(("POST /simulation/evaluate", "peer_failure of session %s, %s" % (key, when),
                            "/simulation/evaluate", {},
                            dict({"pi_id": g.pi, "mutations": [{"type": "peer_failure", "peer_id": sh.peers[key]}],
                                  "include_bgp": True}, **q)))
    for name, i in (("the second border router", sh.b2), ("the interior router", sh.r), ("the other router", sh.x)):
        for when, q in (("live", {}), ("at", {"at": at})):
            out.append(("POST /simulation/evaluate", "node_failure of %s, %s" % (name, when), "/simulation/evaluate",
                        {}, dict({"pi_id": g.pi, "mutations": [{"type": "node_failure", "device_id": g.devices[i]}],
                                  "include_bgp": True}, **q)))
    return [(key, case, key.split(" ", 1)[0], path + ("?" + urllib.parse.urlencode(query) if query else ""), body)
            for key, case, path, query, body in out]


class Answered:
    def __init__(self, raw):
        self.answer = raw


def at_twin_checks(group, label, requests):
    """Sends the at_twin_requests one after the other, without the figures and pauses
    of measure(), and checks each answer at the instant against its live twin."""
    who = rs.admin()
    got = {}
    for key, case, method, path, body in requests:
        timeout = DEADLINES.get(rs.work_of(key).get("deadline"), 300) + 10.0
        r = rs.call_as(who, rs.ROUTE_BY_KEY[key], method, path, body=body, timeout=timeout)
        if r.status != 200:
            rs.fail("%s [%s, %s]: %d %r" % (key, case, label, r.status, r.raw[:300]))
            continue
        got[(key, case)] = Answered(r.raw)
    at_checks(group, label, got)
    print("group %s at %s: %d answers at the instant checked against the live ones" % (
        group, label, len(got) // 2), flush=True)


def area_requests(sh, group):
    """(key, case, path, body) of the group on the many-area shape: each route's
    request of the sweep's table with the shape's IDs, and the whole network's."""
    out = []
    family, patterns = GROWTH[group]
    seen = set()
    for route in rs.ROUTES:
        key = route["key"]
        if not any(re.search(p, key) for p in patterns) or key not in rs.REQUESTS:
            continue
        path, query, body, _own = requests_of(key, sh.ids)
        sig = (path, json.dumps(body, sort_keys=True))
        if sig in seen:
            continue
        seen.add(sig)
        base = path.split("?", 1)[0]
        out.append((key, "example", base, query or {}, body))
    net, pi = sh.net, sh.pi
    if group == "areas-topology":
        out.append(("GET /topology/graph", "whole network", "/topology/graph", {"network_id": net}, None))
        out.append(("GET /topology/graph/summary", "whole network", "/topology/graph/summary", {"network_id": net},
                    None))
    else:
        out.append(("POST /export/visio", "whole network", "/export/visio", {"network_id": net}, {}))
        for case, m in (("backbone link_failure", [{"type": "link_failure", "link_id": sh.backbone_link}]),
                        ("border router node_failure", [{"type": "node_failure", "device_id": sh.abr}])):
            out.append(("POST /simulation/evaluate", case, "/simulation/evaluate", {},
                        {"pi_id": pi, "mutations": m}))
    return out


def hierarchy_base(name, asn):
    net = rs.must("POST", "/networks", "/networks", {"name": name}).json()["id"]
    base = "/networks/" + net
    as_id = rs.must("POST", "/networks/{networkID}/autonomous-systems", base + "/autonomous-systems",
                    {"asn": asn, "name": name + "-as"}).json()["id"]
    base += "/autonomous-systems/" + as_id
    rd = rs.must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains", base + "/routing-domains",
                 {"name": name + "-rd"}).json()["id"]
    return net, as_id, rd, base + "/routing-domains/" + rd


def links_from(shape, device_index):
    """The link rows that leave the device (its end first)."""
    dev = shape.devices[device_index]
    out = []
    k = 0
    for a, b in shape.adjacencies:
        for src in ((a, b), (b, a))[:shape.rows]:
            if shape.devices[src[0]] == dev:
                out.append(shape.links[k])
            k += 1
    return out


def stored_graph_sql(area):
    """The area's graph as a snapshot stores it (SQL giving the jsonb): the records'
    members as they encode, those left out when empty left out."""
    def ts(col):
        return "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')" % col

    def text(col):
        return "COALESCE(%s, '')" % col

    def opt(col):
        return "NULLIF(%s, '')" % col

    devices = ("jsonb_strip_nulls(jsonb_build_object('id', d.id, 'router_id', host(d.router_id), 'system_id', %s, "
               "'hostname', %s, 'dns_name', %s, 'vendor', %s, 'device_type', %s, 'model', %s, 'platform', %s, "
               "'software_version', %s, 'sys_object_id', %s, 'is_ospf_abr', d.is_ospf_abr, "
               "'is_isis_l1l2', d.is_isis_l1l2, 'is_abr', d.is_ospf_abr OR d.is_isis_l1l2, 'is_asbr', d.is_asbr, "
               "'is_collector', d.is_collector, 'first_seen', %s, 'last_seen', %s, 'created_at', %s, "
               "'updated_at', %s)) || jsonb_build_object('management_ip', %s, 'management_ip_source', %s, "
               "'evidence_source', %s)" % (
                   opt("d.system_id"), opt("d.hostname"), opt("d.dns_name"), text("d.vendor"), text("d.device_type"),
                   text("d.model"), text("d.platform"), text("d.software_version"), opt("d.sys_object_id"),
                   ts("d.first_seen"), ts("d.last_seen"), ts("d.created_at"), ts("d.updated_at"),
                   text("host(d.management_ip)"), text("d.management_ip_source"), text("d.evidence_source")))
    links = ("jsonb_strip_nulls(jsonb_build_object('id', l.id, 'source_device_id', l.source_device_id, "
             "'destination_device_id', l.destination_device_id, 'source_interface_id', l.source_interface_id, "
             "'destination_interface_id', l.destination_interface_id, 'cost_forward', l.cost_forward, "
             "'cost_reverse', l.cost_reverse, 'link_type', %s, 'state', %s, 'area_id', l.area_id, "
             "'segment_key', %s, 'reported_by_collector_id', l.reported_by_collector_id, 'evidence_source', %s, "
             "'first_seen', %s, 'last_seen', %s, 'created_at', %s, 'updated_at', %s))" % (
                 text("l.link_type"), text("l.state"), opt("l.segment_key"), opt("l.evidence_source"),
                 ts("l.first_seen"), ts("l.last_seen"), ts("l.created_at"), ts("l.updated_at")))
    members = ("jsonb_strip_nulls(jsonb_build_object('id', m.id, 'device_id', m.device_id, 'area_id', m.area_id, "
               "'area_label', a.area_id, 'area_type', a.area_type, 'role', %s, 'no_transit', "
               "CASE WHEN m.no_transit THEN true END, 'protocol', pi.protocol, 'process_id', %s, "
               "'protocol_instance_id', pi.id, 'address_family', %s))" % (
                   opt("m.role"), opt("pi.process_id"), opt("pi.address_family")))
    ifaces = ("jsonb_strip_nulls(jsonb_build_object('id', i.id, 'device_id', i.device_id, 'area_id', i.area_id, "
              "'ip_address', %s, 'mask', %s, 'cost', i.cost, 'link_type', %s, 'first_seen', %s, 'last_seen', %s)) "
              "|| jsonb_build_object('ip_address', %s, 'cost', i.cost, 'link_type', %s)" % (
                  text("host(i.ip_address)"), opt("host(i.mask)"), text("i.link_type"), ts("i.first_seen"),
                  ts("i.last_seen"), text("host(i.ip_address)"), text("i.link_type")))
    a = "'%s'::uuid" % area
    return ("SELECT jsonb_build_object("
            "'devices', COALESCE((SELECT jsonb_agg(%s ORDER BY d.id) FROM device d JOIN device_area_membership m0 "
            "ON m0.device_id = d.id WHERE m0.area_id = %s), '[]'::jsonb), "
            "'links', COALESCE((SELECT jsonb_agg(%s ORDER BY l.id) FROM link l WHERE l.area_id = %s), '[]'::jsonb), "
            "'stub_networks', '[]'::jsonb, "
            "'memberships', COALESCE((SELECT jsonb_agg(%s ORDER BY m.id) FROM device_area_membership m "
            "JOIN area a ON a.id = m.area_id JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
            "WHERE m.area_id = %s), '[]'::jsonb), "
            "'interfaces', COALESCE((SELECT jsonb_agg(%s ORDER BY i.id) FROM interface i WHERE i.area_id = %s), "
            "'[]'::jsonb))" % (devices, a, links, a, members, a, ifaces, a))


def set_up_bgp():
    rs.sign_in_admin()
    sh = BGPShape()
    sh.net, sh.as_id, sh.rd, base = hierarchy_base("cost-bgp-net", ASN)
    hierarchy(base, sh.grid)
    started = time.monotonic()
    sh.seed(0, BGP_SIZES[0])
    took = time.monotonic() - started
    sh.links_of = lambda i: links_from(sh.grid, i)
    sh.evpn_instance = rs.psql("SELECT id FROM evpn_instance WHERE target_id = '%s' AND rd = '%d:%d'" % (
        sh.target, ASN, 7 * (BGP_SIZES[0] // 14)))
    g = sh.grid
    rs.IDS.update(networkID=sh.net, asID=sh.as_id, rdID=sh.rd, areaID=g.area, piID=g.pi, deviceID=g.devices[sh.r],
                  device2=g.devices[sh.b1], linkID=g.links[0], evpn_instance=sh.evpn_instance, bmp_target=sh.target)
    # The grid as it is, stored as the area's snapshot of three hours ago, in the form
    # the engine stores (its devices, links, memberships and interfaces as records).
    psql_script("INSERT INTO topology_snapshot (area_id, topology_hash, topology_data, snapshot_time) SELECT "
                "'%s', 1, (%s), now() - interval '3 hours';" % (g.area, stored_graph_sql(g.area)))
    print("seeded bgp: %d routers; %s in %.1f s" % (g.n, table_counts(sh), took), flush=True)
    return sh


def table_counts(sh):
    counts = rs.psql("SELECT (SELECT count(*) FROM bgp_rib_entry) || ' received paths, ' || "
                     "(SELECT count(*) FROM bgp_best_path) || ' best paths, ' || "
                     "(SELECT count(*) FROM bgp_best_path_history) || ' best-path history rows, ' || "
                     "(SELECT count(*) FROM bgp_rib_entry_history) || ' received-path history rows, ' || "
                     "(SELECT count(*) FROM bgp_roa) || ' ROAs, ' || (SELECT count(*) FROM evpn_instance) || "
                     "' EVPN instances, ' || (SELECT count(*) FROM evpn_ethernet_segment) || ' Ethernet segments'")
    return "%d prefixes: %s" % (sh.size, counts)


def grow_bgp(sh):
    started = time.monotonic()
    sh.seed(BGP_SIZES[0], BGP_SIZES[1])
    print("grown bgp: %s in %.1f s" % (table_counts(sh), time.monotonic() - started), flush=True)


def add_areas(sh, base, count):
    for k in range(len(sh.area_ids), count + 1):
        sh.area_ids.append(rs.must(
            "POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances/{piID}/areas",
            base + "/protocol-instances/" + sh.pi + "/areas", {"area_id": "0.0.0.%d" % k}).json()["id"])
    sh.build(count)
    started = time.monotonic()
    psql_script("\n".join(["BEGIN;"] + sh.rows() + ["COMMIT;", "ANALYZE;"]))
    print("seeded areas: %d areas, %d routers, %d links in %.1f s" % (
        count, len(sh.devices), len(sh.links), time.monotonic() - started), flush=True)


def set_up_areas():
    rs.sign_in_admin()
    sh = AreaShape()
    sh.net, sh.as_id, sh.rd, base = hierarchy_base("cost-areas-net", 65020)
    sh.base = base
    sh.pi = rs.must("POST", "/networks/{networkID}/autonomous-systems/{asID}/routing-domains/{rdID}/protocol-instances",
                    base + "/protocol-instances", {"protocol": "ospfv2", "process_id": "105"}).json()["id"]
    add_areas(sh, base, AREA_SIZES[0])
    rows, cols = AREA_SIDE
    first = 2  # the first area's first router, after the two core routers
    # The first area's interior router and link; a router of the last area of the
    # smaller count; a backbone link and a border router.
    inner = first + (rows // 2) * cols + cols // 2
    link_k = next(k for k, (a, b, area) in enumerate(sh.adjacencies) if area == 1 and a == inner)
    last = first + (AREA_SIZES[0] - 1) * rows * cols + rows * cols // 2
    sh.backbone_link = sh.links[0]
    sh.abr = sh.devices[first]
    sh.ids = dict(networkID=sh.net, asID=sh.as_id, rdID=sh.rd, piID=sh.pi, areaID=sh.area_ids[1],
                  deviceID=sh.devices[inner], device2=sh.devices[last], linkID=sh.links[2 * link_k],
                  interfaceID=sh.interfaces[link_k], interface2=sh.interfaces[-1])
    rs.IDS.update(sh.ids)
    sh.ids["scenario"] = rs.must("POST", "/simulation-scenarios", "/simulation-scenarios", {
        "name": "cost-areas", "scope_type": "protocol_instance", "scope_id": sh.pi,
        "mutations": [{"type": "link_failure", "link_id": sh.ids["linkID"]}]}).json()["id"]
    rs.IDS.update(sh.ids)
    return sh


def declared_query(key):
    op = rs.OPS.get(key) or {}
    pattern = key.split(" ", 1)[1]
    params = [rs.deref(p) for p in (rs.DOC["paths"].get(pattern, {}).get("parameters") or []) +
              (op.get("parameters") or [])]
    return {p["name"] for p in params if p.get("in") == "query"}


def growth_cases(group, requests):
    """The group's requests with the other values of their enums; a request that names
    a route or a query parameter the document does not have fails the pass."""
    out = []
    family, patterns = GROWTH[group]
    for key, case, path, query, body in requests:
        if key not in rs.ROUTE_BY_KEY or key not in rs.OPS:
            rs.fail("group %s: %s is no route of the table and the document" % (group, key))
            continue
        unknown = sorted(set(query) - declared_query(key))
        if unknown:
            rs.fail("group %s: %s [%s] names query parameters the document does not declare: %s" % (
                group, key, case, ", ".join(unknown)))
        method = key.split(" ", 1)[0]
        full = path + ("?" + urllib.parse.urlencode(query, doseq=True) if query else "")
        out.append((key, case, method, full, body))
        for ecase, epath, ebody in enum_cases(key, query, body, base_path=path):
            out.append((key, case + "; " + ecase, method, epath, ebody))
    covered = {r[0] for r in requests}
    for route in rs.ROUTES:
        if any(re.search(p, route["key"]) for p in patterns) and route["key"] not in covered:
            rs.fail("group %s: the route %s has no request on its shape" % (group, route["key"]))
    for p in patterns:
        if not any(re.search(p, route["key"]) for route in rs.ROUTES):
            rs.fail("the group %s's pattern %s matches no route of the table" % (group, p))
    return out


# A case "..., live" and its twin "..., at": the shape's history says at the instant
# asked (an hour ago) what the live tables say now, and nothing changed since, so the
# two answers are the same but for the times in them.
AT_PAIRED = re.compile(r"(^|, )(live|at)(;|$)")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")


# Members that differ between two answers of the same question: how long each took,
# and where a report read its data (live or history).
VOLATILE = re.compile(r"(^|_)time_ms$|^data_source$")


def without_times(v):
    """The answer without its times (the values that are RFC 3339 times, and the
    members that say how long it took)."""
    if isinstance(v, dict):
        return {k: without_times(x) for k, x in v.items()
                if not (isinstance(x, str) and TIMESTAMP.match(x)) and not VOLATILE.search(k)}
    if isinstance(v, list):
        return [without_times(x) for x in v if not (isinstance(x, str) and TIMESTAMP.match(x))]
    return v


def substance(v):
    """What an answer says: its numbers and the lengths of its lists, summed (a "no
    change" or empty answer says 0)."""
    if isinstance(v, dict):
        return sum(substance(x) for x in v.values())
    if isinstance(v, list):
        return len(v) + sum(substance(x) for x in v)
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return 0
    return abs(v)


def first_difference(a, b, path="$"):
    if type(a) is not type(b):
        return "%s: %r / %r" % (path, str(a)[:80], str(b)[:80])
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return "%s.%s only in the %s answer" % (path, k, "live" if k in a else "at")
            d = first_difference(a[k], b[k], "%s.%s" % (path, k))
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d / %d elements" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    return None if a == b else "%s: %r / %r" % (path, str(a)[:80], str(b)[:80])


def at_checks(group, label, got):
    """Each `at` answer of the group against its live twin: not empty where the live one
    is not, and the same but for its times."""
    for (key, case), rec in got.items():
        twin = AT_PAIRED.sub(lambda m: m.group(1) + "at" + m.group(3), case)
        if twin == case or (key, twin) not in got:
            continue
        at = got[(key, twin)]
        name = "%s [%s / %s, %s]" % (key, case, twin, label)
        if getattr(rec, "answer", None) is None or getattr(at, "answer", None) is None:
            continue  # not answered: the bounds above said why
        try:
            live_j, at_j = json.loads(rec.answer), json.loads(at.answer)
        except ValueError:
            continue
        if substance(live_j) > 0 and substance(at_j) == 0:
            rs.fail("%s: the `at` answer is empty (%d B) where the live one is not (%d B)" % (
                name, len(at.answer), len(rec.answer)))
            continue
        d = first_difference(without_times(live_j), without_times(at_j))
        if d:
            rs.fail("%s: the `at` answer differs from the live one, nothing having changed since its instant: %s" % (
                name, d))
        rec.answer = at.answer = None


def run_requests(group, label, cases):
    print("group %s at %s: %d requests" % (group, label, len(cases)), flush=True)
    let_cache_go()
    start_rss = rss()
    got = {}
    last = None
    for i, (key, case, method, path, body) in enumerate(cases):
        if last is not None and last.peak >= SETTLE_AFTER:
            settle(start_rss)
        if key == "GET /admin/backup/database":
            # The server takes one database backup a minute.
            wait = DUMPED[0] + 61 - time.monotonic()
            if wait > 0:
                print("  (waiting %.0f s: one database backup a minute)" % wait, flush=True)
                time.sleep(wait)
            DUMPED[0] = time.monotonic()
        # Each request from an empty topology cache: its store work then includes the
        # areas it loads, whatever the requests before it left cached and however long
        # ago (the cache's entries expire after 60 s, which a loaded machine reaches
        # sooner in the pass): the figures of the two sizes compare like with like.
        let_cache_go()
        try:
            got[(key, case)] = last = measure(key, case, label, method, path, body)
        except Stop:
            STOPPED.append("%s at %s: %d requests of the group not sent" % (group, label, len(cases) - i - 1))
            raise
    at_checks(group, label, got)
    held = held_after(start_rss)
    print("group %s at %s: held %+.1f MB after its last request (RSS %.0f MB, %.0f MB before it)" % (
        group, label, held / MB, (start_rss + held) / MB, start_rss / MB), flush=True)
    if held > HELD_BOUND:
        rs.fail("group %s at %s left %.0f MB held 10 s after its last request (bound %d MB)" % (
            group, label, held / MB, HELD_BOUND // MB))
    return got


SETTLE_AFTER = 8 * MB
SETTLE_WAIT = 6.0
SETTLE_SPAN = 1.0
SETTLE_NEAR = 8 * MB


def settle(idle):
    """After a request that peaked 8 MB or more: waits (at most 6 s) until the api's RSS
    is back within 8 MB of the group's idle RSS, or has fallen less than 1 MB over a whole
    second, so that the next request does not take the pages that one freed and the
    allocator has not yet given back (its peak would read low, by chance, at one size and
    not at the other). The allocator hands pages back over about a second, in steps: a
    shorter quiet spell is not the end of it."""
    deadline = time.monotonic() + SETTLE_WAIT
    readings = [(time.monotonic(), rss())]
    while time.monotonic() < deadline:
        if readings[-1][1] <= idle + SETTLE_NEAR:
            return
        time.sleep(0.25)
        readings.append((time.monotonic(), rss()))
        span = [r for t, r in readings if t >= readings[-1][0] - SETTLE_SPAN - 0.01]
        if readings[-1][0] - readings[0][0] >= SETTLE_SPAN and max(span) - readings[-1][1] < MB:
            return


def growth_check(group, small, large, labels, factor, network_grows):
    """The larger size's figures against the smaller's, request by request."""
    judged = 0
    for k, a in small.items():
        b = large.get(k)
        if b is None:
            continue
        judged += 1
        name = "%s [%s] from %s to %s" % (k[0], k[1], labels[0], labels[1])
        # A whole answer that grows with the shape (the whole network's graph) may be
        # held once, and no more than once, on top of the allowance; where the network
        # itself grows (the areas), what the smaller one took may grow with it.
        allowance = max(GROWTH_MB, GROWTH_SHARE * max(a.peak, 0)) + max(0, b.size - a.size)
        if network_grows:
            allowance += (factor - 1) * max(a.peak, 0)
        if b.peak - max(a.peak, 0) > allowance:
            rs.fail("%s: peak grew %+.1f MB (%+.1f to %+.1f MB, the answer %.1f to %.1f MB; allowance %.1f MB)" % (
                name, (b.peak - max(a.peak, 0)) / MB, a.peak / MB, b.peak / MB, a.size / MB, b.size / MB,
                allowance / MB))
        if a.status == 200 and b.status == 200 and (a.work is None or b.work is None):
            rs.fail("%s: its store work is not known at both sizes (pg_stat_statements evicted entries meanwhile: "
                    "raise pg_stat_statements.max in scripts/lib.sh)" % name)
        elif a.work is not None and b.work is not None:
            # Work may grow with the table only on a route declared heavy (or a stream,
            # which pages it). How much faster than the table a heavy route's work grows
            # is a figure, not a verdict: a plan that turns from a scan (a block per page
            # of rows) to index probes (a few blocks a row) at the larger size moves the
            # count of blocks a hundredfold where the work barely changes.
            rs.check_declared_work(k[0], name, b.resp, work=(a.work, b.work, factor))
        GROWTH_ROWS.append((k, a, b))
    print("group %s: %d requests judged on their growth from %s to %s" % (group, judged, labels[0], labels[1]),
          flush=True)


GROWTH_ROWS = []
DUMPED = [-1000.0]


def run_growth(family, groups):
    """The family's shape at its smaller size, the groups' requests; then the larger
    size and the same requests again."""
    if family == "bgp":
        sh = set_up_bgp()
        sizes, labels = BGP_SIZES, ["bgp-%d" % BGP_SIZES[0], "bgp-%d" % BGP_SIZES[1]]
        make = bgp_requests
    else:
        sh = set_up_areas()
        sizes, labels = AREA_SIZES, ["areas-%d" % AREA_SIZES[0], "areas-%d" % AREA_SIZES[1]]
        make = area_requests
    cases = {g: growth_cases(g, make(sh, g)) for g in groups}
    twins = {g: at_twin_requests(sh, g) for g in groups} if family == "bgp" else {}
    results = [{}, {}]
    for i in range(2):
        if i == 1:
            if family == "bgp":
                grow_bgp(sh)
            else:
                add_areas(sh, sh.base, AREA_SIZES[1])
        settle_store()
        # The larger size takes the groups in the other order: the database backup (one
        # a minute) then comes last of the smaller size and last of the larger.
        for g in (groups if i == 0 else list(reversed(groups))):
            results[i][g] = run_requests(g, labels[i], cases[g])
            if i == 0 and twins.get(g):
                at_twin_checks(g, labels[i], twins[g])
    for g in groups:
        growth_check(g, results[0][g], results[1][g], labels, sizes[1] / sizes[0], family == "areas")


def work_text(w):
    return "?" if w is None else str(w)


def settle_store():
    """The seeded tables vacuumed and analysed before the requests: the plans, and so
    the store's work, then follow from the rows seeded, not from when the autovacuum
    came by (which a loaded machine delays)."""
    started = time.monotonic()
    out = subprocess.run(["psql", rs.DB_URL, "-X", "-q", "-c", "VACUUM (ANALYZE)"], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("VACUUM (ANALYZE): %s" % out.stderr[-800:])
    print("vacuumed and analysed the store in %.1f s" % (time.monotonic() - started), flush=True)


def growth_table():
    if not GROWTH_ROWS:
        return
    top = sorted(GROWTH_ROWS, key=lambda r: -max(r[2].cost(), r[1].cost()))[:15]
    print("the fifteen costliest requests of the shapes that grow (at the smaller size, then the larger; time is "
          "a figure, not a verdict):")
    print("  %-6s %-52s %-44s %-34s %-34s" % ("cost", "route", "case", "smaller: s, peak MB, blocks",
                                              "larger: s, peak MB, blocks"))
    for k, a, b in top:
        print("  %5.2f  %-52s %-44s %3d %7.2f s %+8.1f %9s   %3d %7.2f s %+8.1f %9s %9d B" % (
            max(a.cost(), b.cost()), k[0][:52], k[1][:44], a.status, a.seconds, a.peak / MB, work_text(a.work),
            b.status, b.seconds, b.peak / MB, work_text(b.work), b.size))
    known = [r for r in GROWTH_ROWS if r[1].work is not None and r[2].work is not None]
    grew = sorted(known, key=lambda r: -(r[2].work - r[1].work))[:15]
    print("the fifteen requests whose store work grew most (blocks at the smaller size, then the larger):")
    for k, a, b in grew:
        print("  %-52s %-44s %-8s %9d %9d  %+9d" % (k[0][:52], k[1][:44], rs.work_of(k[0]).get("kind"), a.work,
                                                  b.work, b.work - a.work))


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


def seed_bgp(n):
    """The BGP shape at `n` prefixes against the running api, and on stdout one JSON
    object: the seeded IDs, the instant the `at` requests ask, the administrator's
    password now, and the requests (method, path with its query, JSON body or null) of
    the bgp-whatif group, the ROA summary, the widest AS graph at the instant, and a
    deep page of /bgp/routes (offset 100,000, or a tenth of a smaller table) live and
    at the instant: the same requests the pass sends, for a benchmark to send again.
    What the seeding prints goes to stderr."""
    global BGP_SIZES
    BGP_SIZES = (n, 4 * n)
    out = sys.stdout
    sys.stdout = sys.stderr
    try:
        sh = set_up_bgp()
        wanted = {("GET /bgp/roa/summary", "as"), ("GET /bgp/history/as-graph", "at, widest")}
        reqs = bgp_requests(sh, "bgp-whatif")
        reqs += [r for r in bgp_requests(sh, "bgp") + bgp_requests(sh, "bgp-history") if (r[0], r[1]) in wanted]
        at = iso(3600)
        for case, extra in (("deep page, live", {}), ("deep page, at", {"at": at})):
            reqs.append(("GET /bgp/routes", case, "/bgp/routes",
                         dict({"as_id": sh.as_id, "limit": 10000, "offset": min(100000, n // 10)}, **extra), None))
    finally:
        sys.stdout = out
    g = sh.grid
    doc = {"prefixes": n, "at": at, "password": rs.admin().password,
           "ids": {"network": sh.net, "as": sh.as_id, "pi": g.pi, "area": g.area, "b1": g.devices[sh.b1],
                   "b2": g.devices[sh.b2], "interior": g.devices[sh.r], "peers": sh.peers},
           "requests": [{"key": key, "case": case, "method": key.split(" ", 1)[0],
                         "path": path + ("?" + urllib.parse.urlencode(query, doseq=True) if query else ""),
                         "body": body} for key, case, path, query, body in reqs]}
    print(json.dumps(doc), flush=True)
    if rs.FAILURES:
        sys.exit(1)


def main():
    if sys.argv[1] == "seed-bgp":
        seed_bgp(int(sys.argv[2]))
        return
    wanted = sys.argv[1].split(",")
    unknown = [g for g in wanted if g not in dict(GROUPS) and g not in GROWTH]
    if unknown:
        print("unknown groups: %s (known: %s)" % (", ".join(unknown), ", ".join(
            [n for n, _ in GROUPS] + [n for n, _, _ in GROWTH_GROUPS])))
        sys.exit(2)
    growing = [g for g in wanted if g in GROWTH]
    families = sorted({GROWTH[g][0] for g in growing})
    if growing and (len(families) > 1 or len(growing) < len(wanted)):
        print("the groups of one shape that grows run alone: %s" % ", ".join(wanted))
        sys.exit(2)
    started = time.monotonic()
    rs.load_document()
    if growing:
        print("sizes: the BGP table %d and %d prefixes, the network %d and %d areas of %d x %d routers" % (
            BGP_SIZES + AREA_SIZES + AREA_SIDE))
        try:
            run_growth(families[0], growing)
        except Stop:
            pass
        except RuntimeError as e:
            rs.fail("set-up: " + str(e))
        table()
        growth_table()
        rs.read_only_writes()
        for s in STOPPED:
            print("stopped: " + s)
        print("the pass took %.0f s" % (time.monotonic() - started))
        if rs.FAILURES:
            print("%d failures" % len(rs.FAILURES))
            sys.exit(1)
        print(sys.argv[1] + " passed")
        return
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
    rs.read_only_writes()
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
