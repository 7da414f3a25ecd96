#!/usr/bin/env bash
# The OSPFv2 collector's frr lab: two frr routers and the collector in network
# namespaces, a veth link standing in for the GRE tunnel (addresses only in
# 198.18.0.0/15; nothing leaves the machine).
#
#   col (198.18.250.1) 198.18.100.1/30 --veth-- 198.18.100.2/30 r1 (198.18.200.1)
#   r1 198.18.101.1/30 --veth-- 198.18.101.2/30 r2 (198.18.200.2)
#
#   frr_lab.sh up RUN_DIR | down RUN_DIR | vtysh RUN_DIR ROUTER CMD...
set -euo pipefail
frr_bin="${FRR_LAB_FRR_BIN:-/usr/lib/frr}"
cmd=$1 run=$2
shift 2
prefix=colospf
ns() { printf '%s-%s' "$prefix" "$1"; }

conf_ospfd() {
  local r=$1 rid=$2
  shift 2
  printf 'hostname %s\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n' "$r"
  local ifc
  for ifc in "$@"; do
    printf 'interface %s\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost 10\n' "$ifc"
    printf ' ip ospf hello-interval 2\n ip ospf dead-interval 8\n!\n'
  done
  printf 'router ospf\n ospf router-id %s\n!\n' "$rid"
}

down() {
  local r pid
  for r in r1 r2; do
    for d in ospfd zebra; do
      pid=$(cat "$run/$r/$d.pid" 2>/dev/null || true)
      if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qa -- "$run/" "/proc/$pid/cmdline" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
  done
  for r in col r1 r2; do
    [ -e "/run/netns/$(ns "$r")" ] && ip netns del "$(ns "$r")" 2>/dev/null || true
  done
  return 0
}

up() {
  down
  local r
  for r in col r1 r2; do
    ip netns add "$(ns "$r")"
    ip -n "$(ns "$r")" link set lo up
  done
  ip -n "$(ns r1)" addr add 198.18.200.1/32 dev lo
  ip -n "$(ns r2)" addr add 198.18.200.2/32 dev lo
  ip -n "$(ns col)" link add col0 type veth peer name to-col netns "$(ns r1)"
  ip -n "$(ns col)" addr add 198.18.100.1/30 dev col0
  ip -n "$(ns r1)" addr add 198.18.100.2/30 dev to-col
  ip -n "$(ns r1)" link add to-r2 type veth peer name to-r1 netns "$(ns r2)"
  ip -n "$(ns r1)" addr add 198.18.101.1/30 dev to-r2
  ip -n "$(ns r2)" addr add 198.18.101.2/30 dev to-r1
  ip -n "$(ns col)" link set col0 up
  ip -n "$(ns r1)" link set to-col up
  ip -n "$(ns r1)" link set to-r2 up
  ip -n "$(ns r2)" link set to-r1 up
  for r in r1 r2; do
    mkdir -p "$run/$r"
    printf 'hostname %s\n' "$r" >"$run/$r/zebra.conf"
  done
  conf_ospfd r1 198.18.200.1 to-col to-r2 >"$run/r1/ospfd.conf"
  conf_ospfd r2 198.18.200.2 to-r1 >"$run/r2/ospfd.conf"
  chown -R frr:frr "$run"
  for r in r1 r2; do
    for d in zebra ospfd; do
      ip netns exec "$(ns "$r")" "$frr_bin/$d" -d -f "$run/$r/$d.conf" -i "$run/$r/$d.pid" \
        -z "$run/$r/zserv.api" --vty_socket "$run/$r" -P 0 -u frr -g frr \
        --log "file:$run/$r/$d.log" --log-level informational >>"$run/$r/start.log" 2>&1
      for _ in $(seq 100); do [ -S "$run/$r/$d.vty" ] && break; sleep 0.1; done
    done
  done
}

case "$cmd" in
  up) up ;;
  down) down ;;
  vtysh)
    r=$1
    shift
    args=()
    for c in "$@"; do args+=(-c "$c"); done
    timeout 30 ip netns exec "$(ns "$r")" vtysh --vty_socket "$run/$r" "${args[@]}"
    ;;
  *) echo "usage: $0 up|down|vtysh RUN_DIR ..." >&2; exit 2 ;;
esac
