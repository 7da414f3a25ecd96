# Shared helpers of scripts/test and scripts/run (sourced, not run).

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# The kernel's ephemeral port range, "LOW HIGH": ports it hands out to outgoing
# connections, so a server port chosen inside it can be taken at any moment.
ephemeral_range() {
  local r
  r=$(cat /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo "32768 60999")
  echo $r
}

# in_ephemeral_range PORT: true when PORT lies inside that range.
in_ephemeral_range() {
  local low high
  read -r low high <<<"$(ephemeral_range)"
  [ "$1" -ge "$low" ] && [ "$1" -le "$high" ]
}

# port_busy PORT: true when a TCP socket on this machine listens on PORT.
port_busy() {
  ss -Htln "( sport = :$1 )" 2>/dev/null | grep -q .
}

# A TCP port that nothing listens on, outside the ephemeral range where the system
# leaves room for one (else anywhere above 1024).
free_port() {
  local port low high lo=10000 hi
  read -r low high <<<"$(ephemeral_range)"
  if [ "$low" -gt $((lo + 1000)) ]; then hi=$((low - 1))
  elif [ "$high" -lt 64535 ]; then lo=$((high + 1)); hi=65535
  else lo=1025; hi=65535
  fi
  for _ in $(seq 1 200); do
    port=$(( lo + (RANDOM * 32768 + RANDOM) % (hi - lo + 1) ))
    if ! port_busy "$port" && ! ss -Htan "( sport = :$port )" 2>/dev/null | grep -q .; then
      echo "$port"; return 0
    fi
  done
  echo "no free port found" >&2; return 1
}

# free_mib DIR: MiB free on the file system that holds DIR (or its nearest existing
# parent, for a directory not made yet).
free_mib() {
  df -Pm "$(existing_dir "$1")" | awk 'NR == 2 { print $4 }'
}

# existing_dir DIR: DIR, or its nearest parent that exists.
existing_dir() {
  local d=$1
  while [ ! -e "$d" ]; do d=$(dirname "$d"); done
  echo "$d"
}

# same_fs A B: true when A and B (or their nearest existing parents) lie on one file system.
same_fs() {
  [ "$(stat -c %d "$(existing_dir "$1")")" = "$(stat -c %d "$(existing_dir "$2")")" ]
}

# require_free_mib DIR MIB WHAT: fails, naming what needs the room and how much is
# missing, when the file system of DIR has less than MIB free. A full disk otherwise
# shows up much later as tests failing one by one with the database's "could not
# write" or "checkpoint request failed", far from its cause.
require_free_mib() {
  local dir=$1 need=$2 what=$3 have
  have=$(free_mib "$dir")
  if [ "$have" -lt "$need" ]; then
    echo "not enough disk for $what: about $need MiB must be free on the file system of $dir, $have MiB are" >&2
    return 1
  fi
}

# watch_free_mib DIR FILE: in the background, keeps in FILE the least room seen free on
# the file system of DIR, sampled every few seconds; its pid is in FILE.pid.
watch_free_mib() {
  local dir=$1 file=$2
  free_mib "$dir" >"$file"
  (
    trap 'exit 0' TERM
    while sleep 5; do
      local now least
      now=$(free_mib "$dir") least=$(cat "$file")
      [ "$now" -ge "$least" ] || echo "$now" >"$file"
    done
  ) &
  echo $! >"$file.pid"
}

# stop_watch_free_mib FILE: stops what watch_free_mib started for FILE.
stop_watch_free_mib() {
  local file=$1
  [ -f "$file.pid" ] || return 0
  kill "$(cat "$file.pid")" 2>/dev/null || true
  wait "$(cat "$file.pid")" 2>/dev/null || true
  rm -f "$file.pid"
}

# postgres_faults DIR: the lines of the private cluster's log in DIR where the server
# itself failed (disk, memory, a crash), as opposed to the errors tests provoke on
# purpose; the last 20 of them.
postgres_faults() {
  local log="$1/postgres.log"
  [ -f "$log" ] || return 0
  grep -E 'PANIC|No space left|could not (write|extend|fsync)|checkpoint.*fail|out of memory|terminated by signal|server process .* (was terminated|exited with exit code)' \
    "$log" | tail -20 || true
}

pg_bin() { echo "/usr/lib/postgresql/15/bin"; }

# Runs a command as the PostgreSQL user when we are root (initdb refuses root).
as_pg_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# start_postgres DIR PORT [--statements]: a private cluster in DIR, listening on
# 127.0.0.1:PORT. With --statements (the tests' cluster) pg_stat_statements is loaded
# and its view made in the "postgres" database: the route sweep's cost pass reads from
# it what the store did for each request (buffers hit and read), which, unlike a time,
# does not change with the machine's load. Its table holds room for the statements of
# every test database of a run at once (an entry evicted under a measurement would
# make that measurement read low).
start_postgres() {
  local dir=$1 port=$2 statements=${3:-}
  local extra=""
  [ "$statements" = --statements ] &&
    extra=" -c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.max=100000 -c pg_stat_statements.track=top"
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_user "$(pg_bin)/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  as_pg_user "$(pg_bin)/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c max_connections=400 -c fsync=off -c shared_buffers=256MB$extra" \
    start >/dev/null || { tail -20 "$dir/postgres.log" >&2; return 1; }
  if [ "$statements" = --statements ]; then
    "$(pg_bin)/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
      -c "CREATE EXTENSION IF NOT EXISTS pg_stat_statements" >/dev/null \
      || { tail -20 "$dir/postgres.log" >&2; return 1; }
  fi
}

stop_postgres() {
  local dir=$1
  [ -f "$dir/data/postmaster.pid" ] && as_pg_user "$(pg_bin)/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# start_nats DIR PORT [extra args]: a nats-server on 127.0.0.1:PORT; its pid in DIR/nats.pid.
start_nats() {
  local dir=$1 port=$2; shift 2
  mkdir -p "$dir"
  nats-server -a 127.0.0.1 -p "$port" "$@" >"$dir/nats.log" 2>&1 &
  echo $! >"$dir/nats.pid"
  for _ in $(seq 1 100); do
    if ss -Htln "( sport = :$port )" 2>/dev/null | grep -q .; then return 0; fi
    sleep 0.1
  done
  cat "$dir/nats.log" >&2; return 1
}

# stop_nats DIR: stops the nats-server start_nats left in DIR and waits until it is gone.
stop_nats() {
  local dir=$1 pid
  [ -f "$dir/nats.pid" ] || return 0
  pid=$(cat "$dir/nats.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/nats.pid"
}

# build_lantix ROOT DIR [TARGET...]: configures DIR and builds the targets named (every
# target when none is). LANTIX_BUILD_JOBS bounds the parallel jobs (all cores by default).
build_lantix() {
  local root=$1 dir=$2; shift 2
  mkdir -p "$dir"
  # Paths under the checkout are hashed relative to it, so another clone of the tree
  # reuses the compiler cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  # The objects carry (small) debug information, for which the compiler cache would
  # otherwise also hash the build directory and never hit from another clone.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # Every unit includes the shared precompiled header (LANTIX_PCH): the compiler cache
  # hits on such units only when it may ignore the macros and timestamps the header
  # records, and the header being fresher than the unit (it is rebuilt just before).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  # LANTIX_WERROR=ON makes a compiler warning fail the build. CI turns it on (a new
  # warning fails the run); a hand build only warns unless asked, so that a merge
  # bringing a warning still builds while it is fixed. The flag is part of what the
  # compiler cache keys on: a hand build with LANTIX_WERROR=ON shares CI's entries.
  local werror=${LANTIX_WERROR:-}
  if [ -z "$werror" ]; then
    case ${CI:-} in "" | false | 0) werror=OFF ;; *) werror=ON ;; esac
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLANTIX_WERROR="$werror" >"$dir/cmake.log" 2>&1 \
    || { cat "$dir/cmake.log" >&2; return 1; }
  ninja -C "$dir" -j "${LANTIX_BUILD_JOBS:-$(nproc)}" "$@"
}

# netns_slots_for CORES: how many namespace-lab tests run at once on CORES cores: three
# quarters of them, at least 2 and at most 6. They wait mostly on protocol timers, but
# each starts routing daemons, agents and lantix processes whose timers need a core
# when they fire. On 8 cores of a loaded machine the group took 579 s at 4 and 400 s
# at 6 (green in every run); at 8 (309 s) an alert's delivery missed its bound in two
# runs of three, at 12 (225 s) a traffic rate too: more than 6 at once has not been
# seen green, whatever the cores.
netns_slots_for() {
  local slots=$(($1 * 3 / 4))
  [ "$slots" -ge 2 ] || slots=2
  [ "$slots" -le 6 ] || slots=6
  echo "$slots"
}

# seed_test_costs TABLE COSTFILE: when ctest has recorded no durations in COSTFILE yet
# (a fresh build directory), writes the durations of TABLE ("test seconds" a line, #
# comments) in ctest's format, so that the longest tests start first from the first run.
seed_test_costs() {
  local table=$1 costs=$2
  [ ! -s "$costs" ] && [ -f "$table" ] || return 0
  mkdir -p "$(dirname "$costs")"
  awk '!/^#/ && NF == 2 { print $1, 1, $2 } END { print "---" }' "$table" >"$costs"
}
