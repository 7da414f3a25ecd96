#!/usr/bin/env bash
# scripts/run as a new user meets it, on a fresh clone of the repository: started as a
# service manager would (its own session), stopped by a signal to the script's own PID
# only, it must leave no process and no listening port behind within 10 s; the same
# when a role fails to start (its metrics port taken), where the run must also say
# which role ended and exit non-zero on its own. Every address the run prints answers
# when it is printed; a second run on the same clone names the first and exits
# non-zero, leaving the first running and its logs whole; NATS refuses a client
# without the run's token. Run as root, the clone lives under a directory of mode 700
# (a home), which PostgreSQL's own user cannot enter.
#
# Usage: scripts/run_test.sh [lantix binary]. With a binary (or LANTIX_BINARY) the run
# uses it instead of building one in the clone; LANTIX_RUN_TEST_BUILD=1 builds anyway.
# The clone carries the working tree's scripts/, so uncommitted changes are tested.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$src/scripts/lib.sh"
binary=${1:-${LANTIX_BINARY:-}}

work="$(mktemp -d /tmp/lantix-run-test.XXXXXX)"
# Closed to other users, as a home directory is.
chmod 700 "$work"
blocker=""
runpid=""
pg_dir_of_run() { cat "$work/repo/.lantix/pg_location" 2>/dev/null || echo "$work/repo/.lantix/pg"; }
finish() {
  [ -z "$runpid" ] || kill -KILL "$runpid" 2>/dev/null || true
  [ -z "$blocker" ] || kill "$blocker" 2>/dev/null || true
  local pg
  pg=$(pg_dir_of_run)
  if [ -f "$pg/data/postmaster.pid" ]; then stop_postgres "$pg"; fi
  stop_nats "$work/repo/.lantix/nats"
  # A cluster kept outside the clone goes with it.
  case "$pg" in /var/lib/lantix-run/*) rm -rf "$(dirname "$pg")" ;; esac
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

git clone -q "$src" "$work/repo"
cp "$src"/scripts/* "$work/repo/scripts/"
export LANTIX_SKIP_DEPS=1
if [ -n "$binary" ] && [ "${LANTIX_RUN_TEST_BUILD:-0}" != 1 ]; then
  export LANTIX_RUN_BINARY="$binary"
else
  export LANTIX_BUILD_DIR="$work/build" LANTIX_BUILD_JOBS="${LANTIX_BUILD_JOBS:-4}"
fi

# Ports of our own, given explicitly (a port named by a variable is used as given).
pick_ports() {
  export LANTIX_PG_PORT=$(free_port) LANTIX_NATS_PORT=$(free_port) LANTIX_ENGINE_METRICS_PORT=$(free_port)
  export LANTIX_API_PORT=$(free_port) LANTIX_API_METRICS_PORT=$(free_port)
  export LANTIX_BMP_PORT=$(free_port) LANTIX_BMP_METRICS_PORT=$(free_port)
  export LANTIX_MANAGER_METRICS_PORT=$(free_port) LANTIX_POLLER_METRICS_PORT=$(free_port)
}
ports_of_run() {
  echo "$LANTIX_PG_PORT $LANTIX_NATS_PORT $LANTIX_ENGINE_METRICS_PORT $LANTIX_API_PORT $LANTIX_API_METRICS_PORT" \
    "$LANTIX_BMP_PORT $LANTIX_BMP_METRICS_PORT $LANTIX_MANAGER_METRICS_PORT $LANTIX_POLLER_METRICS_PORT"
}

# The processes of the run: its session (the script, roles, tee, nats-server) and the
# PostgreSQL server, which pg_ctl detaches into a session of its own.
processes_of_run() {
  local sid
  sid=$(ps -o sid= -p "$runpid" 2>/dev/null | tr -d ' ') || true
  [ -z "$sid" ] || ps -eo pid=,sid= | awk -v s="$sid" '$2 == s {print $1}'
  local pidfile
  pidfile="$(pg_dir_of_run)/data/postmaster.pid"
  if [ -f "$pidfile" ]; then
    local pm
    pm=$(head -1 "$pidfile")
    echo "$pm"
    ps -eo pid=,ppid= | awk -v p="$pm" '$2 == p {print $1}'
  fi
}

# Waits up to $2 seconds for a line matching $1 in the run's output.
wait_for_output() {
  local pattern=$1 limit=$2
  for _ in $(seq 1 $((limit * 10))); do
    grep -q -- "$pattern" "$work/run.log" 2>/dev/null && return 0
    kill -0 "$runpid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# left_behind PIDS... PORTS: prints what is still alive or listening.
left_behind() {
  local pids=$1 ports=$2 p out=""
  for p in $pids; do
    if kill -0 "$p" 2>/dev/null; then out+=" process $p ($(ps -o comm= -p "$p" 2>/dev/null))"; fi
  done
  for p in $ports; do
    if [ -n "$blocker" ] && [ "$p" = "$LANTIX_ENGINE_METRICS_PORT" ]; then continue; fi
    if port_busy "$p"; then out+=" port $p"; fi
  done
  echo "$out"
}

# Waits up to 10 s for the run's processes and ports to be gone; fails naming the rest.
expect_all_gone() {
  local what=$1 pids=$2 ports=$3 rest=""
  for _ in $(seq 1 100); do
    rest=$(left_behind "$pids" "$ports")
    [ -n "$rest" ] || { pass "$what: no process or port left"; return 0; }
    sleep 0.1
  done
  fail "$what: left after 10 s:$rest"
  tail -30 "$work/run.log"
}

# Every URL and address the run printed answers at the moment it was printed (the
# lines come only once the listener is up); NATS wants the token.
check_printout() {
  local what=$1 url n=0
  for url in $(grep '^lantix run: ' "$work/run.log" | grep -o 'http://127\.0\.0\.1:[0-9]*/[a-z/0-9]*' | sort -u); do
    n=$((n + 1))
    case "$url" in
      */api/v1) url="$url/health" ;;
    esac
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url" || true)
    [ "$code" = 200 ] && pass "$what: $url answers" || fail "$what: $url answers $code"
  done
  [ $n -ge 4 ] || fail "$what: only $n URLs printed (engine, api and bmp-server metrics, the api base)"
  grep -q "bmp-server  bmp       127.0.0.1:$LANTIX_BMP_PORT" "$work/run.log" && port_busy "$LANTIX_BMP_PORT" &&
    pass "$what: bmp-server listens where printed" || fail "$what: the BMP listener is not printed or not up"
  grep -q 'initial password (valid until changed)' "$work/run.log" && grep -q 'section "Adding a network"' "$work/run.log" &&
    pass "$what: first steps printed" || fail "$what: the initial password or the first steps are not printed"
  local answer
  answer=$(timeout 5 python3 -c "
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.recv(4096)
s.sendall(b'CONNECT {\"verbose\":false}\r\nPING\r\n')
time.sleep(0.5)
print(s.recv(4096).decode(errors='replace'))" "$LANTIX_NATS_PORT" 2>&1 || true)
  [[ $answer == *"Authorization Violation"* ]] && pass "$what: NATS refuses a client without the token" ||
    fail "$what: NATS without the token answered: $answer"
}

# The calls of the README's "Adding a network", as a new user types them.
adding_a_network() {
  local B="http://127.0.0.1:$LANTIX_API_PORT/api/v1" J='Content-Type: application/json' jar="$work/cookies"
  local pw out id net as rd pi area coll
  pw=$(cat "$work/repo/.lantix/admin_password")
  post() {  # post PATH BODY: prints the new object's id, fails unless 201
    local code
    code=$(curl -s -o "$work/answer" -w '%{http_code}' -b "$jar" -c "$jar" -H "$J" -d "$2" "$B$1")
    [ "$code" = 201 ] || [ "$code" = 200 ] || { echo "POST $1: $code $(cat "$work/answer")" >&2; return 1; }
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("id",""))' "$work/answer"
  }
  post /auth/login "{\"username\":\"admin\",\"password\":\"$pw\"}" >/dev/null || { fail "README: login"; return; }
  out=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" -c "$jar" -X PUT -H "$J" \
    -d "{\"current_password\":\"$pw\",\"new_password\":\"Run-Test-Password-42\"}" "$B/auth/password")
  [ "$out" = 200 ] || { fail "README: password change answered $out"; return; }
  net=$(post /networks '{"name":"lab"}') &&
    as=$(post "/networks/$net/autonomous-systems" '{"asn":65001,"name":"lab"}') &&
    rd=$(post "/networks/$net/autonomous-systems/$as/routing-domains" '{"name":"core"}') &&
    pi=$(post "/networks/$net/autonomous-systems/$as/routing-domains/$rd/protocol-instances" \
      '{"protocol":"ospfv2","process_id":"1"}') &&
    area=$(post "/networks/$net/autonomous-systems/$as/routing-domains/$rd/protocol-instances/$pi/areas" \
      '{"area_id":"0.0.0.0"}') &&
    coll=$(post /collectors "{\"name\":\"lab-ospf-area0\",\"area_id\":\"$area\",\"config\":{}}") ||
    { fail "README: the calls of Adding a network"; return; }
  out=$(curl -s -b "$jar" "$B/collectors/$coll/status")
  [[ $out == *'"status":"pending"'* ]] && pass "README: Adding a network registers the collector" ||
    fail "README: the new collector's status reads $out"
  out=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" "$B/topology/graph?area_id=$area")
  [ "$out" = 200 ] && pass "README: the area's graph answers" || fail "README: the area's graph answers $out"
  # The initial password is spent: the printout called it valid until changed.
  out=$(curl -s -o /dev/null -w '%{http_code}' -H "$J" -d "{\"username\":\"admin\",\"password\":\"$pw\"}" "$B/auth/login")
  [ "$out" = 401 ] && pass "README: the initial password no longer logs in" || fail "README: the old password answers $out"
}

start_run() {
  : >"$work/run.log"
  # Its own session, as a service manager starts it: a signal reaches only the script.
  # A background job of this shell starts with SIGINT ignored, which bash could not
  # trap; a terminal or service manager hands the default on, so do the same.
  setsid env --default-signal=INT bash "$work/repo/scripts/run" >"$work/run.log" 2>&1 &
  runpid=$!
}

# --- stopped by a signal to the script's PID ------------------------------------------
for sig in TERM INT; do
  pick_ports
  start_run
  if ! wait_for_output "running; Ctrl-C stops everything" 600; then
    fail "SIG$sig: the run did not come up"; tail -40 "$work/run.log"; exit 1
  fi
  for port in $LANTIX_PG_PORT $LANTIX_NATS_PORT $LANTIX_ENGINE_METRICS_PORT; do
    grep -q "127.0.0.1:$port" "$work/run.log" || fail "SIG$sig: the run does not print the address with port $port"
    # Bound to the loopback only.
    if ss -Htln "( sport = :$port )" | awk '{print $4}' | grep -vq "^127.0.0.1:"; then
      fail "SIG$sig: port $port listens beyond the loopback: $(ss -Htln "( sport = :$port )" | awk '{print $4}')"
    fi
  done
  port_busy "$LANTIX_ENGINE_METRICS_PORT" || fail "SIG$sig: the engine's metrics listener is not up"
  if [ $sig = TERM ]; then
    check_printout "SIG$sig"
    if [ "$(id -u)" -eq 0 ]; then
      grep -q "the postgres user cannot reach $work/repo/.lantix" "$work/run.log" &&
        [[ $(pg_dir_of_run) == /var/lib/lantix-run/* ]] && pass "mode-700 clone: the cluster lives where postgres reaches it" ||
        fail "mode-700 clone: no word on where PostgreSQL keeps its data ($(pg_dir_of_run))"
    fi
    adding_a_network
    # A second run on the same clone: refused, naming the first; the first goes on.
    engine_log_lines=$(wc -l <"$work/repo/.lantix/logs/engine.log")
    second=0
    bash "$work/repo/scripts/run" >"$work/second.log" 2>&1 || second=$?
    [ "$second" != 0 ] && pass "second run: exits with status $second" || fail "second run: exit status 0"
    grep -q "another run is using $work/repo/.lantix" "$work/second.log" && grep -q "pid $runpid" "$work/second.log" &&
      grep -q "127.0.0.1:$LANTIX_API_PORT" "$work/second.log" && pass "second run: names the first's PID and addresses" ||
      { fail "second run: does not name the first run"; cat "$work/second.log"; }
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$LANTIX_API_PORT/api/v1/health" || true)
    [ "$code" = 200 ] && pass "second run: the first run stays healthy" || fail "second run: the first answers $code"
    [ "$(wc -l <"$work/repo/.lantix/logs/engine.log")" -ge "$engine_log_lines" ] &&
      pass "second run: the first's log is whole" || fail "second run: the engine log was truncated"
  fi
  pids=$(processes_of_run | sort -u | tr '\n' ' ')
  [ "$(echo "$pids" | wc -w)" -ge 4 ] || fail "SIG$sig: too few processes found for the run: $pids"
  kill -"$sig" "$runpid"
  expect_all_gone "SIG$sig" "$pids" "$(ports_of_run)"
  kill -0 "$runpid" 2>/dev/null && kill -TERM "$runpid"  # a failed check must not hang the test
  rc=0; wait "$runpid" || rc=$?
  runpid=""
  want=$([ $sig = TERM ] && echo 143 || echo 130)
  [ "$rc" = "$want" ] && pass "SIG$sig: exit status $rc" || fail "SIG$sig: exit status $rc, want $want"
  grep -q "lantix run: stopped" "$work/run.log" || fail "SIG$sig: the run did not report its clean-up"
done
# Logs of earlier runs are kept: the engine's log holds both runs above.
[ "$(grep -c 'scripts/run (PID .*) starts engine' "$work/repo/.lantix/logs/engine.log")" -ge 2 ] &&
  pass "logs: appended across runs" || fail "logs: the engine log does not hold both runs"

# --- PostgreSQL cannot start (its port taken): non-zero, with the reason ----------------
pick_ports
python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); time.sleep(600)" "$LANTIX_PG_PORT" &
blocker=$!
for _ in $(seq 1 50); do port_busy "$LANTIX_PG_PORT" && break; sleep 0.1; done
start_run
rc=0; wait "$runpid" || rc=$?
runpid=""
kill "$blocker" 2>/dev/null || true; wait "$blocker" 2>/dev/null || true; blocker=""
[ "$rc" != 0 ] && pass "PostgreSQL down: exit status $rc" || fail "PostgreSQL down: the run exited with status 0"
grep -q "PostgreSQL did not start" "$work/run.log" && pass "PostgreSQL down: the run says so" ||
  { fail "PostgreSQL down: no reason given"; tail -20 "$work/run.log"; }

# --- a role that fails to start -----------------------------------------------------
pick_ports
python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(1); time.sleep(600)" "$LANTIX_ENGINE_METRICS_PORT" &
blocker=$!
for _ in $(seq 1 50); do port_busy "$LANTIX_ENGINE_METRICS_PORT" && break; sleep 0.1; done
start_run
pids=""
for _ in $(seq 1 1200); do
  pids="$pids $(processes_of_run | tr '\n' ' ')"
  kill -0 "$runpid" 2>/dev/null || break
  sleep 0.1
done
rc=0; wait "$runpid" || rc=$?
runpid=""
[ "$rc" != 0 ] && pass "failed role: the run exits by itself, status $rc" || fail "failed role: the run exited with status 0"
grep -q "role engine ended on its own" "$work/run.log" && pass "failed role: the run names the role" ||
  { fail "failed role: the run does not name the role that ended"; tail -30 "$work/run.log"; }
grep -q "failed to start metrics listener" "$work/run.log" && pass "failed role: the run shows why" ||
  fail "failed role: the reason is not shown"
expect_all_gone "failed role" "$(echo "$pids" | tr ' ' '\n' | sort -u | tr '\n' ' ')" "$(ports_of_run)"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "scripts/run: all checks passed"
