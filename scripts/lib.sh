# Shared helpers of scripts/test and scripts/run (sourced, not run).

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# A TCP port on the loopback that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$(( 20000 + RANDOM % 40000 ))
    if ! ss -Htan "( sport = :$port )" 2>/dev/null | grep -q .; then
      echo "$port"; return 0
    fi
  done
  echo "no free port found" >&2; return 1
}

pg_bin() { echo "/usr/lib/postgresql/15/bin"; }

# Runs a command as the PostgreSQL user when we are root (initdb refuses root).
as_pg_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# start_postgres DIR PORT: a private cluster in DIR, listening on 127.0.0.1:PORT.
start_postgres() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    as_pg_user "$(pg_bin)/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  as_pg_user "$(pg_bin)/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w -t 60 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir -c max_connections=400 -c fsync=off -c shared_buffers=256MB" \
    start >/dev/null || { tail -20 "$dir/postgres.log" >&2; return 1; }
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

stop_nats() {
  local dir=$1
  if [ -f "$dir/nats.pid" ]; then kill "$(cat "$dir/nats.pid")" 2>/dev/null || true; rm -f "$dir/nats.pid"; fi
}

build_lantix() {
  local root=$1 dir=$2
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$dir/cmake.log" 2>&1 \
    || { cat "$dir/cmake.log" >&2; return 1; }
  ninja -C "$dir" -j "$(nproc)"
}
