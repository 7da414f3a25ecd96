#!/usr/bin/env bash
# `scripts/run --lab` as a new user meets it: a fresh clone (under a directory of mode
# 700, as a home is), the run with its lab, a login and a password change the moment the
# run prints its first steps (which must not disturb the run), the graph
# over HTTP with r1, r2 and r3 and their costs within 60 s of the start, the websocket
# following the area, a cost change on r2 arriving on it, the README's "Day one" blocks
# run as written (scripts/readme-day-one); SIGTERM then leaves no lab namespace behind. Needs root and frr (exit 77, a skip, otherwise; a failure under CI).
#
# Usage: scripts/run_lab_test.sh LANTIX_BINARY GRE_ENDPOINT_BINARY
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$src/scripts/lib.sh"
binary=${1:?lantix binary}
endpoint=${2:?lantix-gre-endpoint binary}
skip() {
  echo "SKIP: $*"
  [ -z "${CI:-}" ] || { echo "FAIL: CI needs it"; exit 1; }
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces)"
[ -x /usr/lib/frr/ospfd ] || skip "needs frr (scripts/deps installs it)"
/usr/bin/python3 -c "import websockets" 2>/dev/null || skip "needs python3-websockets"

work="$(mktemp -d /tmp/lantix-lab-test.XXXXXX)"
chmod 700 "$work"
runpid=""
finish() {
  if [ -n "$runpid" ] && kill -0 "$runpid" 2>/dev/null; then
    kill -TERM "$runpid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$runpid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$runpid" 2>/dev/null || true
  fi
  local pg
  pg=$(cat "$work/repo/.lantix/pg_location" 2>/dev/null || true)
  if [ -n "$pg" ] && [ -f "$pg/data/postmaster.pid" ]; then stop_postgres "$pg"; fi
  stop_nats "$work/repo/.lantix/nats"
  case "$pg" in /var/lib/lantix-run/*) rm -rf "$(dirname "$pg")" ;; esac
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

git clone -q "$src" "$work/repo"
cp "$src"/scripts/* "$work/repo/scripts/"
export LANTIX_SKIP_DEPS=1 LANTIX_RUN_BINARY="$binary" LANTIX_RUN_GRE_ENDPOINT="$endpoint"
export LANTIX_PORT_BASE=$(free_port)
for v in LANTIX_PG_PORT LANTIX_NATS_PORT LANTIX_ENGINE_METRICS_PORT LANTIX_API_PORT LANTIX_API_METRICS_PORT \
         LANTIX_BMP_PORT LANTIX_BMP_METRICS_PORT LANTIX_MANAGER_METRICS_PORT LANTIX_POLLER_METRICS_PORT; do export $v=$(free_port); done
started=$(date +%s)
setsid env --default-signal=INT bash "$work/repo/scripts/run" --lab >"$work/run.log" 2>&1 &
runpid=$!
# A newcomer follows the first steps the moment they are printed.
for _ in $(seq 1 1200); do
  grep -q "lantix run: first steps:" "$work/run.log" && break
  kill -0 "$runpid" 2>/dev/null || break
  sleep 0.1
done
grep -q "lantix run: lab ready" "$work/run.log" || { fail "the lab did not come up"; tail -40 "$work/run.log"; exit 1; }
pass "the lab came up in $(( $(date +%s) - started )) s"
area=$(grep -o 'topology/graph?area_id=[0-9a-f-]*' "$work/run.log" | head -1 | cut -d= -f2)
ns_r2=$(grep -o "ip netns exec [^ ]* vtysh --vty_socket [^ ]*" "$work/run.log" | head -1)
[ -n "$area" ] && [ -n "$ns_r2" ] || { fail "the run does not say where to look"; tail -20 "$work/run.log"; exit 1; }

/usr/bin/python3 - "http://127.0.0.1:$LANTIX_API_PORT" "$work/repo/.lantix/admin_password" "$area" "$started" "$ns_r2" <<'PY' || failures=$((failures + 1))
import asyncio, http.client, json, subprocess, sys, time, urllib.parse
import websockets

base, pw_file, area, started, ns_r2 = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
api = urllib.parse.urlparse(base)
ok = True


def check(cond, what):
    global ok
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    ok = ok and cond


def call(method, path, body=None, cookie=None):
    c = http.client.HTTPConnection(api.hostname, api.port, timeout=15)
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = "lantix_access=" + cookie
    c.request(method, "/api/v1" + path, json.dumps(body) if body is not None else None, headers)
    r = c.getresponse()
    data = r.read()
    token = None
    for k, v in r.getheaders():
        if k.lower() == "set-cookie" and v.startswith("lantix_access="):
            token = v.split(";", 1)[0].split("=", 1)[1]
    return r.status, data, token


password = open(pw_file).read().strip()
status, body, cookie = call("POST", "/auth/login", {"username": "admin", "password": password})
check(status == 200 and cookie, "log in with the password in .lantix/admin_password (%d)" % status)
check(b'"force_password_change":false' in body, "the lab's password needs no change, as the run said")
new_password = "Lab-Test-Password-77!"
status, body, cookie2 = call("PUT", "/auth/password", {"current_password": password, "new_password": new_password},
                             cookie)
check(status == 200, "change the password (%d %s)" % (status, body[:200]))
# The user keeps the new password where the day-one commands read it.
open(pw_file, "w").write(new_password)
status, body, cookie = call("POST", "/auth/login", {"username": "admin", "password": new_password})
check(status == 200 and cookie, "log in with the new password (%d)" % status)

# Once the run has printed its first steps the whole lab is in the graph: a newcomer
# asks for a path at once, without waiting for the collector.
want = {"198.18.64.1", "198.18.64.2", "198.18.64.3"}
graph_ok = False
status, body, _ = call("GET", "/topology/graph?area_id=" + area, cookie=cookie)
if status == 200:
    g = json.loads(body)
    nodes = {e["data"]["id"]: e["data"].get("router_id") for e in g if e["group"] == "nodes"}
    costs = {(nodes.get(e["data"]["source"]), nodes.get(e["data"]["target"])): e["data"].get("cost")
             for e in g if e["group"] == "edges"}
    routed = {(a, b): c for (a, b), c in costs.items() if a in want and b in want}
    graph_ok = want <= set(nodes.values()) and len(routed) >= 2 and all(c == 10 for c in routed.values())
check(graph_ok, "r1, r2, r3 and their costs in the graph when the first steps are printed (%d s after the start)" %
      (time.time() - started))

# The collector's status follows its data: "running", seen, no longer "pending".
status, body, _ = call("GET", "/collectors", cookie=cookie)
listed = json.loads(body) if status == 200 else []
listed = listed.get("data", listed) if isinstance(listed, dict) else listed
ids = [c["id"] for c in listed if c.get("name") == "lab-ospfv2"]
st = {}
if ids:
    status, body, _ = call("GET", "/collectors/%s/status" % ids[0], cookie=cookie)
    st = json.loads(body) if status == 200 else {}
check(st.get("status") == "running" and st.get("last_seen"), "the collector reads running: %s" % st)


async def follow():
    ws = await websockets.connect("ws://%s:%d/api/v1/ws/topology" % (api.hostname, api.port),
                                  extra_headers={"Cookie": "lantix_access=" + cookie})
    await ws.send(json.dumps({"type": "subscribe", "area_ids": [area]}))
    await asyncio.sleep(1)
    cmd = ns_r2.split() + ["-c", "configure terminal", "-c", "interface to-r1", "-c", "ip ospf cost 25"]
    subprocess.run(cmd, check=True, capture_output=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        raw = await asyncio.wait_for(ws.recv(), deadline - time.monotonic())
        m = json.loads(raw)
        if m.get("type") == "topology.diff" and m.get("area_id") == area and "25" in json.dumps(m.get("changes")):
            return True
    return False

try:
    got = asyncio.run(follow())
except Exception as e:  # a closed socket or a timeout
    print("websocket:", repr(e))
    got = False
check(got, "the cost change on r2 arrives on the websocket")
sys.exit(0 if ok else 1)
PY

for _ in $(seq 1 600); do
  grep -q "lantix run: running; Ctrl-C stops everything" "$work/run.log" && break
  kill -0 "$runpid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$runpid" 2>/dev/null && grep -q "lantix run: running; Ctrl-C stops everything" "$work/run.log" &&
  pass "the run goes on after the login and password change" ||
  { fail "the run stopped after the first steps"; tail -20 "$work/run.log"; }
grep -q "snmp-poller metrics" "$work/run.log" && pass "the run started the snmp-poller" ||
  fail "the run did not start the snmp-poller"

# The README's day-one commands, as written, in the clone.
if bash "$src/scripts/readme-day-one" "$src/README.md" "$work/repo"; then
  pass "the README's day-one blocks"
else
  fail "the README's day-one blocks"
fi
# What the blocks write (session, exports, the feed's log) stays under .lantix/: the
# clone's status is as clean as before them (its scripts are copied over from the source).
left=$(git -C "$work/repo" status --porcelain --untracked-files=all -- . ':(exclude)scripts')
[ -z "$left" ] && pass "the day-one blocks leave the clone's git status clean" ||
  fail "the day-one blocks left files in the clone: $(tr '\n' ' ' <<<"$left")"

# The lab's own namespaces, by the tag the run printed (other labs may run beside it).
tag=$(grep -o 'in namespaces lx[0-9a-f]*-r1' "$work/run.log" | head -1 | sed 's/in namespaces //; s/-r1$//')
namespaces=""
for n in col r1 r2 r3; do
  ip netns list | awk '{print $1}' | grep -qx "$tag-$n" && namespaces+=" $tag-$n"
done
[ "$(echo $namespaces | wc -w)" = 4 ] || fail "the lab's four namespaces are not all there:$namespaces"
# The lab's directory, from the printed vtysh command: what the lab started names it
# on its command line or writes its output there.
lab_dir=$(grep -o -- '--vty_socket /[^ ]*/r2' "$work/run.log" | head -1 | sed 's/^--vty_socket //; s#/r2$##')
kill -TERM "$runpid"
rc=0; wait "$runpid" || rc=$?
runpid=""
[ "$rc" = 143 ] && pass "SIGTERM: exit status 143" || fail "SIGTERM: exit status $rc"
left=""
for n in $namespaces; do ip netns list | awk '{print $1}' | grep -qx "$n" && left+=" $n"; done
[ -n "$namespaces" ] && [ -z "$left" ] && pass "SIGTERM: the lab's namespaces are gone" ||
  fail "SIGTERM: namespaces left:$left (seen: $namespaces)"
grep -q "lantix run: lab: namespaces removed" "$work/run.log" || fail "the run does not say the lab went"
stray=""
if [ -n "$lab_dir" ]; then
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF "$lab_dir/" ||
       readlink "$p/fd/1" 2>/dev/null | grep -qF "$lab_dir/"; then
      stray+=" ${p#/proc/}"
    fi
  done
  [ -z "$stray" ] && pass "SIGTERM: no process of the lab is left" ||
    fail "SIGTERM: processes of the lab left:$stray ($(for q in $stray; do tr '\0' ' ' <"/proc/$q/cmdline"; echo; done))"
else
  fail "the run did not print the lab's directory"
fi
[ $failures -eq 0 ] || { tail -30 "$work/run.log"; echo "$failures check(s) failed"; exit 1; }
echo "scripts/run --lab: all checks passed"
