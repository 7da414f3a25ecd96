#!/usr/bin/env bash
# The OSPFv3 collector's frr lab: three frr ospf6d routers and the collector in
# network namespaces (IPv6 link-local on every link, global addresses only in
# fd00::/8, underlay in 198.18.0.0/15; nothing leaves the machine). Between the
# collector and r1 either a veth link stands in for the GRE tunnel (mode "veth"), or
# a real GRE tunnel runs over a veth underlay 198.18.60.1/30 -- 198.18.60.2/30 with
# the user-space GRE endpoint at $LANTIX_GRE_ENDPOINT on both ends (mode "gre": TUN
# devices col0 fe80::1/64 and to-col fe80::2/64, MTU 1476).
#
#   col (198.18.250.3) col0 --tunnel-- to-col r1 (198.18.210.1, ABR)   area 0
#   r1 to-r2 fd00:10:12::1/64 --veth-- fd00:10:12::2/64 to-r1 r2 (198.18.210.2)   area 0
#   r1 to-r3 fd00:10:13::1/64 --veth-- fd00:10:13::3/64 to-r1 r3 (198.18.210.3)   area 0.0.0.1
#   loopbacks fd00:99::1/128, fd00:99::2/128 (area 0), fd00:99::3/128 (area 0.0.0.1)
#
#   frr_lab.sh up RUN_DIR [veth|gre] | down RUN_DIR | vtysh RUN_DIR ROUTER CMD... |
#                     stop RUN_DIR ROUTER
set -euo pipefail
frr_bin="${FRR_LAB_FRR_BIN:-/usr/lib/frr}"
cmd=$1 run=$2
shift 2
# Namespaces are named <prefix>-col, <prefix>-r1, ...; runs side by side need
# prefixes of their own.
prefix=${COLV3_LAB_PREFIX:-colv3}
routers="r1 r2 r3"
ns() { printf '%s-%s' "$prefix" "$1"; }

# conf_ospf6d ROUTER RID IFACE:AREA...
conf_ospf6d() {
  local r=$1 rid=$2
  shift 2
  printf 'hostname %s\n!\n' "$r"
  local pair ifc area
  for pair in "$@"; do
    ifc=${pair%%:*} area=${pair#*:}
    printf 'interface %s\n ipv6 ospf6 area %s\n' "$ifc" "$area"
    if [ "$ifc" != lo ]; then
      printf ' ipv6 ospf6 network point-to-point\n ipv6 ospf6 cost 10\n'
      printf ' ipv6 ospf6 hello-interval 2\n ipv6 ospf6 dead-interval 8\n'
    fi
    printf '!\n'
  done
  printf 'router ospf6\n ospf6 router-id %s\n!\n' "$rid"
}

stop_daemons() {
  local r=$1 d pid
  for d in ospf6d zebra; do
    pid=$(cat "$run/$r/$d.pid" 2>/dev/null || true)
    # Only a daemon started for this run directory is ever signalled.
    if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qa -- "$run/" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

stop_endpoints() {
  local side pid
  for side in col r1; do
    pid=$(cat "$run/gre-$side.pid" 2>/dev/null || true)
    # Only the endpoint this run started (its pid file) is signalled.
    if [[ "$pid" =~ ^[0-9]+$ ]] && grep -qa -- "--mode" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$run/gre-$side.pid"
  done
}

# endpoint SIDE NAME LOCAL REMOTE ADDRESS: a GRE endpoint in SIDE's namespace.
endpoint() {
  local side=$1 name=$2 local_ip=$3 remote_ip=$4 addr=$5
  ip netns exec "$(ns "$side")" "$LANTIX_GRE_ENDPOINT" --mode ip --name "$name" --local "$local_ip" \
    --remote "$remote_ip" --mtu 1476 --address "$addr" >"$run/gre-$side.log" 2>&1 &
  echo $! >"$run/gre-$side.pid"
  for _ in $(seq 50); do
    grep -q "gre endpoint ready" "$run/gre-$side.log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$run/gre-$side.log" >&2
  return 1
}

down() {
  local r
  for r in $routers; do stop_daemons "$r"; done
  stop_endpoints
  for r in col $routers; do
    [ -e "/run/netns/$(ns "$r")" ] && ip netns del "$(ns "$r")" 2>/dev/null || true
  done
  return 0
}

veth() {  # veth NS_A IF_A NS_B IF_B
  ip -n "$(ns "$1")" link add "$2" type veth peer name "$4" netns "$(ns "$3")"
}

up() {
  local mode=${1:-veth}
  down
  local r
  for r in col $routers; do
    ip netns add "$(ns "$r")"
    # Addresses are usable at once: no duplicate address detection on the lab links.
    ip netns exec "$(ns "$r")" sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0
    ip netns exec "$(ns "$r")" sysctl -qw net.ipv6.conf.all.forwarding=1
    ip -n "$(ns "$r")" link set lo up
  done
  ip -n "$(ns r1)" addr add fd00:99::1/128 dev lo
  ip -n "$(ns r2)" addr add fd00:99::2/128 dev lo
  ip -n "$(ns r3)" addr add fd00:99::3/128 dev lo
  if [ "$mode" = gre ]; then
    [ -x "${LANTIX_GRE_ENDPOINT:-}" ] || { echo "LANTIX_GRE_ENDPOINT is not an executable" >&2; return 1; }
    veth col ul0 r1 ul1
    ip -n "$(ns col)" addr add 198.18.60.1/30 dev ul0
    ip -n "$(ns r1)" addr add 198.18.60.2/30 dev ul1
    ip -n "$(ns col)" link set ul0 up
    ip -n "$(ns r1)" link set ul1 up
    endpoint col col0 198.18.60.1 198.18.60.2 fe80::1/64
    endpoint r1 to-col 198.18.60.2 198.18.60.1 fe80::2/64
  else
    veth col col0 r1 to-col
  fi
  veth r1 to-r2 r2 to-r1
  veth r1 to-r3 r3 to-r1
  ip -n "$(ns r1)" addr add fd00:10:12::1/64 dev to-r2
  ip -n "$(ns r2)" addr add fd00:10:12::2/64 dev to-r1
  ip -n "$(ns r1)" addr add fd00:10:13::1/64 dev to-r3
  ip -n "$(ns r3)" addr add fd00:10:13::3/64 dev to-r1
  ip -n "$(ns col)" link set col0 up
  ip -n "$(ns r1)" link set to-col up
  ip -n "$(ns r1)" link set to-r2 up
  ip -n "$(ns r1)" link set to-r3 up
  ip -n "$(ns r2)" link set to-r1 up
  ip -n "$(ns r3)" link set to-r1 up
  for r in $routers; do
    mkdir -p "$run/$r"
    printf 'hostname %s\n' "$r" >"$run/$r/zebra.conf"
  done
  conf_ospf6d r1 198.18.210.1 lo:0.0.0.0 to-col:0.0.0.0 to-r2:0.0.0.0 to-r3:0.0.0.1 >"$run/r1/ospf6d.conf"
  conf_ospf6d r2 198.18.210.2 lo:0.0.0.0 to-r1:0.0.0.0 >"$run/r2/ospf6d.conf"
  conf_ospf6d r3 198.18.210.3 lo:0.0.0.1 to-r1:0.0.0.1 >"$run/r3/ospf6d.conf"
  chown -R frr:frr "$run"
  for r in $routers; do
    for d in zebra ospf6d; do
      ip netns exec "$(ns "$r")" "$frr_bin/$d" -d -f "$run/$r/$d.conf" -i "$run/$r/$d.pid" \
        -z "$run/$r/zserv.api" --vty_socket "$run/$r" -P 0 -u frr -g frr \
        --log "file:$run/$r/$d.log" --log-level informational >>"$run/$r/start.log" 2>&1
      for _ in $(seq 100); do [ -S "$run/$r/$d.vty" ] && break; sleep 0.1; done
    done
  done
}

case "$cmd" in
  up) up "${1:-veth}" ;;
  down) down ;;
  stop) stop_daemons "$1" ;;
  vtysh)
    r=$1
    shift
    args=()
    for c in "$@"; do args+=(-c "$c"); done
    timeout 30 ip netns exec "$(ns "$r")" vtysh --vty_socket "$run/$r" "${args[@]}"
    ;;
  *) echo "usage: $0 up|down|stop|vtysh RUN_DIR ..." >&2; exit 2 ;;
esac
