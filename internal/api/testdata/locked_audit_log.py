#!/usr/bin/python3
"""The audit table held in SHARE mode by a second session (its inserts wait, reads go
on) under a running `lantix api`, while far more sign-in events come than the side
writer's queue holds (locked_table_test.cpp, LockedAuditLog).

While it is held: 400 `GET /networks` with one API key (each a use of the key to
stamp), then a name locked by its failures gets 300 sign-ins, 8 at a time, each from
an address of its own (each an audit entry, answered 429 without a password check),
then the administrator signs in 5 times and fails once. Every one of them is
answered, and answered before the lock's release (the order is the verdict, never a
time); the key's last use is stamped while the table is still held. Once the lock
goes, every entry is written, each with the time of its event (before the release),
none counted as lost, and the entries past the queue's room counted as spilled.

Environment as locked_table.py (SWEEP_BASE, SWEEP_ADMIN_PASSWORD, SWEEP_DB_URL,
SWEEP_METRICS). The last line is "audit_queue passed" when every check held.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import locked_table as lt  # noqa: E402

LOCKED_NAME = "ghost-locked"
FLOOD = 300
KEY_READS = 400

_n = [0]
_mu = threading.Lock()


def src():
    """A loopback address of its own (127.61.x.y), past the per-address limiter."""
    with _mu:
        _n[0] += 1
        n = _n[0]
    return "127.61.%d.%d" % (n // 250, 1 + n % 250)


def run_all(n, fn, width=8):
    out = [None] * n
    work = list(range(n))

    def runner():
        while True:
            with _mu:
                if not work:
                    return
                i = work.pop()
            out[i] = fn(i)

    threads = [threading.Thread(target=runner) for _ in range(width)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def audit_queue(cookies):
    r = lt.call("POST", "/api-keys", {"name": "audit-queue", "role": "operator"}, src="127.0.0.2", cookies=cookies)
    if r.status != 201:
        raise RuntimeError("api key: %r" % r)
    key = json.loads(r.body)
    key_id, key_text = key["api_key"]["id"], key["key"]
    # The name is locked from every address by failures from many.
    for _ in range(25):
        r = lt.call("POST", "/auth/login", {"username": LOCKED_NAME, "password": "Wrong-passw0rd"}, src=src())
        if r.status == 429:
            break
    r = lt.call("POST", "/auth/login", {"username": LOCKED_NAME, "password": "Wrong-passw0rd"}, src=src())
    if r.status != 429:
        raise RuntimeError("the name did not lock: %r" % r)
    spilled_before = lt.metric("lantix_api_auth_audit_spilled_total")
    failures_before = lt.metric("lantix_api_auth_audit_failures_total")
    locked_before = int(lt.psql("SELECT count(*) FROM audit_log WHERE action = 'login_failed' AND username = '%s' "
                                "AND detail->>'reason' = 'locked'" % LOCKED_NAME))

    lock = lt.HeldBy("LOCK TABLE audit_log IN SHARE MODE", "lantix-test-audit")
    # Two at a time (one caller within its share of the workers), each from an address
    # of its own (within the per-address limiter).
    reads = run_all(KEY_READS, lambda i: lt.call("GET", "/networks", src="127.62.%d.%d" % (i // 250, 1 + i % 250),
                                                 headers={"X-API-Key": key_text}, timeout=lt.NO_ANSWER), width=2)
    lt.check(all(x.status == 200 for x in reads), "audit_log held: %d reads with one key answer 200" % KEY_READS,
             [x for x in reads if x.status != 200][:3])
    stamped = lt.wait_for(lambda: lt.psql("SELECT last_used_at IS NOT NULL FROM api_key WHERE id = '%s'" % key_id)
                          == "t", lt.NO_ANSWER)
    lt.check(stamped and lock.held(), "the key's use is stamped while audit_log is still held")

    sources = [src() for _ in range(FLOOD)]
    flood = run_all(FLOOD, lambda i: lt.call("POST", "/auth/login", {"username": LOCKED_NAME, "password": "x"},
                                             src=sources[i], timeout=lt.NO_ANSWER))
    lt.check(all(x.status == 429 and "locked" in (x.message() or "") for x in flood),
             "%d sign-ins of the locked name are answered 429 locked" % FLOOD,
             [x for x in flood if x.status != 429][:3])
    admin = []
    for _ in range(5):
        s = src()
        r = lt.call("POST", "/auth/login", {"username": "admin", "password": lt.NEW_ADMIN_PW}, src=s,
                    timeout=lt.NO_ANSWER)
        admin.append((r, s))
        lt.check(r.status == 200, "audit_log held, past the queue's room: the administrator's sign-in answers 200", r)
    bad_src = src()
    bad = lt.call("POST", "/auth/login", {"username": "admin", "password": "not-the-password"}, src=bad_src,
                  timeout=lt.NO_ANSWER)
    lt.check(bad.status == 401, "and a wrong password 401", bad)
    held = lock.held()
    lt.check(held, "every one of them answered while audit_log is still held")
    spilled = lt.metric("lantix_api_auth_audit_spilled_total") - spilled_before
    lt.check(spilled > 0, "entries went past the queue's room (%d spilled)" % spilled)
    print("figure: administrator's sign-ins beside the held audit_log: %s s; 300 locked-name answers: max %.2f s"
          % (", ".join("%.2f" % r.elapsed for r, _ in admin), max(x.elapsed for x in flood)))
    release_at = lt.psql("SELECT clock_timestamp()")
    lock.release()

    def count(sql):
        return int(lt.psql(sql))

    want_locked = locked_before + FLOOD
    srcs = "', '".join(s for _, s in admin)
    written = lt.wait_for(lambda: count("SELECT count(*) FROM audit_log WHERE action = 'login_failed' AND username = "
                                        "'%s' AND detail->>'reason' = 'locked'" % LOCKED_NAME) == want_locked
                          and count("SELECT count(*) FROM audit_log WHERE action = 'login' AND "
                                    "host(ip_address) IN ('%s')" % srcs) == 5
                          and count("SELECT count(*) FROM audit_log WHERE action = 'login_failed' AND "
                                    "host(ip_address) = '%s'" % bad_src) == 1, lt.NO_ANSWER)
    lt.check(written, "every entry is written once the lock goes")
    # Written after the release, each with the time of its event, before it.
    late = count("SELECT count(*) FROM audit_log WHERE entity_type = 'auth' AND ip_address <<= '127.61.0.0/16' "
                 "AND created_at >= '%s'::timestamptz" % release_at)
    total = count("SELECT count(*) FROM audit_log WHERE entity_type = 'auth' AND ip_address <<= '127.61.0.0/16'")
    lt.check(late == 0 and total >= FLOOD + 6, "each with its event's time, before the release (%d of %d later)"
             % (late, total))
    # In order: the flood's entries by their time follow the order they were answered in
    # no later than the administrator's, which came after all of them.
    order = lt.psql("SELECT max(created_at) < (SELECT min(created_at) FROM audit_log WHERE action = 'login' AND "
                    "host(ip_address) IN ('%s')) FROM audit_log WHERE username = '%s' AND detail->>'reason' = 'locked'"
                    % (srcs, LOCKED_NAME))
    lt.check(order == "t", "the flood's entries are timed before the administrator's sign-ins that followed them")
    lost = lt.metric("lantix_api_auth_audit_failures_total") - failures_before
    lt.check(lost == 0, "none is counted as lost", lost)
    lt.check(lt.metric("lantix_api_side_writes_pending") == 0, "nothing is left pending")


def main():
    cookies = lt.sign_in_admin()
    audit_queue(cookies)
    if lt.FAILED:
        print("%d checks failed: %s" % (len(lt.FAILED), "; ".join(lt.FAILED)))
        sys.exit(1)
    print("audit_queue passed")


if __name__ == "__main__":
    main()
