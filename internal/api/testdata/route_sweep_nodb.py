#!/usr/bin/python3
"""Every route of the route table against a running `lantix api` whose database is
stopped under it, then started again.

The rows of route_sweep.py are made first (the IDs the requests name are real), the
admin signs in, and the database is stopped (SWEEP_DB_STOP, a shell command). Each
route's valid request of the request table is then sent as the admin (the SCIM routes
with the SCIM token): a route that reads the store answers 503 in the error shape (the
database cannot be reached, or the request ran out of time waiting for it), a status
its operation declares; never a 2xx, a 4xx or a 500, except:
  KEPT      endpoints whose contract gives the outage an answer of its own (a
            redirect, a best-effort 200, a health report), each with that status;
  NO_STORE  endpoints that read nothing from the store, which answer as with it up.
The signed-in admin's account state is cached by the api for 30 s: the routes are sent
in rounds of at most 20 s, the database started (SWEEP_DB_START) and the state read
again before each round, so that every answer is the route's own and not the sign-in
check's. On a busy machine a round's last requests may still come after the state has
gone: an answer of the sign-in check ends the round, and its route is sent again first
in the next one, right after the state was read; the sign-in check answering it there
too fails the run. No verdict reads a time. Once every route was sent the
database is started and the api must answer a store read again within 60 s.

Environment: that of route_sweep.py, and SWEEP_DB_STOP and SWEEP_DB_START.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import route_sweep as rs  # noqa: E402

# Endpoints whose contract gives the database's outage an answer of its own, with
# that status.
KEPT = {
    # Logout ignores the failures of its revocations and always clears the cookies.
    "Logout": 200,
    # Redirect-only sign-on routes: any failure sends the browser back to the login
    # page with an error.
    "OIDCStart": 302, "OIDCCallback": 302, "SAMLStart": 302, "SAMLACS": 302,
    # A degraded health report is the route's own 503.
    "handleHealth": 503,
}
KEPT_GROUPS = {}

# Endpoints that read nothing from the store, and why.
NO_STORE = {
    "handleVersion": "the build's version",
    "handleCapabilities": "a fixed list",
    "GetBuiltinIconPNG": "icons built into the binary",
    "handleLogs": "the process's own recent lines",
    "BoostTraffic": "a request published on the bus",
    "TriggerL2Crawl": "a request published on the bus",
    "TriggerSNMPDiscovery": "a request published on the bus",
    "RefreshDNS": "a request published on the bus",
    "handleTopologyWS": "the hub's live events, read from the bus",
}

AUTH_UNAVAILABLE = "authentication is unavailable, try again"
BACKUP = [b"{}"]
REFUSED = []
RESENT = []
ROUND = 20.0
COUNTS = {"503": 0, "kept": 0, "no store": 0, "refused": 0}


def database(var):
    done = subprocess.run(os.environ[var], shell=True, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (var, (done.stdout + done.stderr)[-400:]))


def store_read(who):
    """A read that needs the store, as `who`: also reads the account state again."""
    route = rs.route_of("GET", "/networks")
    return rs.call_as(who, route, "GET", "/networks")


def request(who, key, row):
    route = rs.ROUTE_BY_KEY[key]
    method, pattern = key.split(" ", 1)
    kw = {}
    if "raw" in row:
        kw["raw"] = row["raw"]
    elif "body" in row:
        kw["body"] = rs.fill(row["body"], who, 0)
    if "content_type" in row:
        kw["content_type"] = row["content_type"]
    if route["group"] == "SCIM":
        who = rs.scim_principal()
    if row.get("special") == "config_restore":
        # The backup it restores is taken while the database is up.
        return rs.call_as(who, route, method, pattern, raw=BACKUP[0], content_type="application/json")
    if "special" in row:
        # A request the sweep makes from an earlier answer: made the same way, with the
        # answers it would have read missing.
        return rs.special(row["special"], key, who, route)
    path, _ = rs.path_of(pattern, row, who)
    if row.get("ws"):
        kw["ws"] = True
    return rs.call_as(who, route, method, path, **kw)


def by_sign_in_check(r):
    return r.status == 503 and r.message() == AUTH_UNAVAILABLE


def judge(key, row, r):
    name = "%s with the database stopped" % key
    scim = rs.ROUTE_BY_KEY[key]["group"] == "SCIM"
    if not rs.alive():
        rs.fail(name + ": the process ended")
        raise SystemExit(1)
    if r.status == 0:
        rs.fail(name + ": no answer (" + r.raw.decode(errors="replace")[:200] + ")")
        return
    rs.check_against_document(key, name, r)
    if by_sign_in_check(r):
        rs.fail(name + ": answered by the sign-in check, not the route, right after the account state was read")
        return
    route = rs.ROUTE_BY_KEY[key]
    kept = KEPT.get(route["endpoint"], KEPT_GROUPS.get(route["group"]))
    if kept is not None:
        COUNTS["kept"] += 1
        if r.status != kept:
            rs.fail("%s: %d, want the %d every failure of its read answers: %r" % (name, r.status, kept, r.raw[:200]))
        return
    if route["endpoint"] in NO_STORE:
        COUNTS["no store"] += 1
        if r.status >= 300:
            rs.fail("%s: %d from a route that reads nothing from the store (%s): %r"
                    % (name, r.status, NO_STORE[route["endpoint"]], r.raw[:200]))
        return
    refusals = [s for s in (row.get("want") or ()) if 400 <= s < 500 and s != 404]
    if r.status in refusals:
        COUNTS["refused"] += 1
        REFUSED.append("%s %d" % (key, r.status))
        return  # the row's own refusal, answered before the store is asked
    if r.status != 503:
        rs.fail("%s: %d, want 503: %r" % (name, r.status, r.raw[:200]))
        return
    COUNTS["503"] += 1
    if not rs.error_shaped(r, scim):
        rs.fail("%s: %d not in the %s error shape: %r" % (name, r.status, "SCIM" if scim else "API", r.raw[:200]))


def rows_of_the_sweep():
    """The rows the sweep mode makes beside set_up's, which some requests name."""
    area = rs.IDS["areaID"]
    role = "admin"
    gone = rs.IDS[role + "/device_to_delete"] = rs.psql(
        "INSERT INTO device (router_id, hostname) VALUES ('10.77.0.10', 'nodb-gone') RETURNING id")
    rs.IDS[role + "/link_to_delete"] = rs.psql(
        "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id) "
        "VALUES ('%s', '%s', 5, 5, 'point-to-point', '%s') RETURNING id" % (gone, rs.IDS["deviceID"], area))
    rs.IDS[role + "/free_device"] = rs.psql(
        "INSERT INTO device (router_id, hostname) VALUES ('10.77.0.20', 'nodb-free') RETURNING id")
    rs.IDS[role + "/alert_to_delete"] = rs.psql(
        "INSERT INTO alert_instance (rule_id, severity, summary, entity_key) VALUES ('%s', 'warning', 'nodb alert', "
        "'link:%s:%s') RETURNING id" % (rs.IDS["ruleID"], rs.IDS["linkID"], role))
    rs.IDS["network_to_reset"] = rs.IDS["networkID"]


def nodb():
    rs.set_up()
    rows_of_the_sweep()
    who = rs.admin()
    doc = rs.call_as(who, rs.route_of("GET", "/admin/backup"), "GET", "/admin/backup")
    if doc.status != 200:
        raise RuntimeError("a configuration backup before stopping the database: %d %r" % (doc.status, doc.raw[:200]))
    BACKUP[0] = doc.raw
    keys = [r["key"] for r in rs.ROUTES]
    order = ([k for k in keys if not rs.REQUESTS[k].get("late") and not rs.REQUESTS[k].get("last")] +
             [k for k in keys if rs.REQUESTS[k].get("late")] + [k for k in keys if rs.REQUESTS[k].get("last")])
    order = [k for k in order if k in rs.OPS or rs.REQUESTS[k].get("ws")]
    left = [k for k in keys if k not in order]
    if left:
        rs.fail("routes the database-down mode does not send: %s" % ", ".join(left))
    endpoints = {r["endpoint"] for r in rs.ROUTES}
    for k in list(KEPT) + list(NO_STORE):
        if k not in endpoints:
            rs.fail("%s is listed as kept or as reading nothing but is no endpoint of the table" % k)
    sent, rounds, again = 0, 0, []
    try:
        while sent < len(order) or again:
            if rounds:
                database("SWEEP_DB_START")
            r = store_read(who)
            if r.status != 200:
                raise RuntimeError("a store read before stopping the database: %d %r" % (r.status, r.raw[:200]))
            database("SWEEP_DB_STOP")
            rounds += 1
            until = time.monotonic() + ROUND
            # A route the sign-in check answered in the last round, first.
            for key in again:
                judge(key, rs.REQUESTS[key], request(who, key, rs.REQUESTS[key]))
            RESENT.extend(again)
            again = []
            while sent < len(order) and time.monotonic() < until:
                key = order[sent]
                sent += 1
                r = request(who, key, rs.REQUESTS[key])
                if by_sign_in_check(r) and rs.alive():
                    again.append(key)
                    break
                judge(key, rs.REQUESTS[key], r)
    finally:
        database("SWEEP_DB_START")
    # The api answers again once the database is back: its pool connects anew.
    deadline = time.monotonic() + 60
    back = store_read(who)
    while back.status != 200 and time.monotonic() < deadline:
        time.sleep(0.5)
        back = store_read(who)
    if back.status != 200:
        rs.fail("GET /networks after the database was started again: %d %r" % (back.status, back.raw[:200]))
    print("routes sent with the database stopped: %d of %d in %d rounds; 503: %d; kept: %d; reading nothing: %d; "
          "refused before the store: %d" % (sent, len(keys), rounds, COUNTS["503"], COUNTS["kept"], COUNTS["no store"],
                                            COUNTS["refused"]))
    if REFUSED:
        print("refused before the store: " + "; ".join(REFUSED))
    if RESENT:
        print("sent again after the account state was read anew: " + "; ".join(RESENT))


if __name__ == "__main__":
    rs.main(modes={"nodb": nodb})
