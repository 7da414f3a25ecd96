#!/usr/bin/env bash
# The IS-IS collector's frr lab: two frr isisd routers and the collector in network
# namespaces (addresses only in 198.18.0.0/15; nothing leaves the machine).
#
#   col 198.18.110.1/30 (underlay col0) --veth-- 198.18.110.2/30 r1 (underlay to-col)
#   r1: TAP gre-col 198.18.254.2/30, the router's end of the IS-IS-in-GRE tunnel; the
#       test's user-space endpoint moves its frames (without Ethernet/LLC) as GRE
#       0x00FE between the TAP and the underlay.
#   r1 198.18.111.1/30 --veth-- 198.18.111.2/30 r2, lo 198.18.210.1 / 198.18.210.2
#
#   frr_lab.sh up RUN_DIR [MD5_KEY] | down RUN_DIR | vtysh RUN_DIR ROUTER CMD...
#                   | stop RUN_DIR ROUTER
set -euo pipefail
frr_bin="${FRR_LAB_FRR_BIN:-/usr/lib/frr}"
cmd=$1 run=$2
shift 2
# Namespaces are "<prefix>-col", "<prefix>-r1", "<prefix>-r2"; each test has its own prefix.
prefix="${ISIS_LAB_PREFIX:-colisis}"
ns() { printf '%s-%s' "$prefix" "$1"; }

conf_isisd() {
  local r=$1 sysid=$2 key=$3
  shift 3
  printf 'hostname %s\n!\ninterface lo\n ip router isis LAB\n isis passive\n!\n' "$r"
  local ifc
  for ifc in "$@"; do
    printf 'interface %s\n ip router isis LAB\n isis network point-to-point\n isis circuit-type level-2-only\n' "$ifc"
    printf ' isis metric 10\n isis hello-interval 2\n isis hello-multiplier 3\n'
    [ -n "$key" ] && printf ' isis password md5 %s\n' "$key"
    printf '!\n'
  done
  printf 'router isis LAB\n net 49.0001.%s.00\n is-type level-2-only\n metric-style wide\n' "$sysid"
  printf ' lsp-gen-interval 1\n spf-interval 1\n'
  [ -n "$key" ] && printf ' domain-password md5 %s authenticate snp validate\n' "$key"
  printf '!\n'
}

stop_router() {
  local r=$1 d pid
  for d in isisd zebra; do
    pid=$(cat "$run/$r/$d.pid" 2>/dev/null || true)
    if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qa -- "$run/" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

down() {
  local r
  for r in r1 r2; do stop_router "$r"; done
  for r in col r1 r2; do
    [ -e "/run/netns/$(ns "$r")" ] && ip netns del "$(ns "$r")" 2>/dev/null || true
  done
  return 0
}

up() {
  local key=${1:-}
  down
  local r
  for r in col r1 r2; do
    ip netns add "$(ns "$r")"
    ip -n "$(ns "$r")" link set lo up
  done
  ip -n "$(ns r1)" addr add 198.18.210.1/32 dev lo
  ip -n "$(ns r2)" addr add 198.18.210.2/32 dev lo
  ip -n "$(ns col)" link add col0 type veth peer name to-col netns "$(ns r1)"
  ip -n "$(ns col)" addr add 198.18.110.1/30 dev col0
  ip -n "$(ns r1)" addr add 198.18.110.2/30 dev to-col
  ip -n "$(ns r1)" tuntap add dev gre-col mode tap
  ip -n "$(ns r1)" link set gre-col mtu 1400
  ip -n "$(ns r1)" addr add 198.18.254.2/30 dev gre-col
  ip -n "$(ns r1)" link add to-r2 type veth peer name to-r1 netns "$(ns r2)"
  ip -n "$(ns r1)" addr add 198.18.111.1/30 dev to-r2
  ip -n "$(ns r2)" addr add 198.18.111.2/30 dev to-r1
  ip -n "$(ns col)" link set col0 up
  ip -n "$(ns r1)" link set to-col up
  ip -n "$(ns r1)" link set gre-col up
  ip -n "$(ns r1)" link set to-r2 up
  ip -n "$(ns r2)" link set to-r1 up
  for r in r1 r2; do
    mkdir -p "$run/$r"
    printf 'hostname %s\n' "$r" >"$run/$r/zebra.conf"
  done
  conf_isisd r1 0000.0000.0001 "$key" gre-col to-r2 >"$run/r1/isisd.conf"
  conf_isisd r2 0000.0000.0002 "$key" to-r1 >"$run/r2/isisd.conf"
  chown -R frr:frr "$run"
  for r in r1 r2; do
    for d in zebra isisd; do
      ip netns exec "$(ns "$r")" "$frr_bin/$d" -d -f "$run/$r/$d.conf" -i "$run/$r/$d.pid" \
        -z "$run/$r/zserv.api" --vty_socket "$run/$r" -P 0 -u frr -g frr \
        --log "file:$run/$r/$d.log" --log-level informational >>"$run/$r/start.log" 2>&1
      for _ in $(seq 100); do [ -S "$run/$r/$d.vty" ] && break; sleep 0.1; done
    done
  done
}

case "$cmd" in
  up) up "${1:-}" ;;
  down) down ;;
  stop) stop_router "$1" ;;
  vtysh)
    r=$1
    shift
    args=()
    for c in "$@"; do args+=(-c "$c"); done
    timeout 30 ip netns exec "$(ns "$r")" vtysh --vty_socket "$run/$r" "${args[@]}"
    ;;
  *) echo "usage: $0 up|down|stop|vtysh RUN_DIR ..." >&2; exit 2 ;;
esac
