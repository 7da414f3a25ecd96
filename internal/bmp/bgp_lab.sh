#!/usr/bin/env bash
# Records real BMP streams into testdata/bmp/, together with what each sender was told
# to send, for the BMP and BGP codec tests.
#
#   internal/bmp/bgp_lab.sh record [DIR]   run the labs and write their files into
#                                          testdata/bmp (or DIR); BGP_LAB_LABS picks labs
#                                          (default "frr gobgp bgpls exabgp")
#
# frr lab (testdata/bmp/frr.bmp): r1 (AS 65001) runs bgpd -M bmp and exports pre- and
# post-policy views of IPv4 and IPv6 unicast to a sink on r1's loopback. r2 (AS 65002)
# announces IPv4 and IPv6 prefixes with communities and a MED; r1 keeps
# soft-reconfiguration inbound for r2 and applies an inbound local preference. r3
# (AS 65003) announces IPv4 prefixes with ADD-PATH (addpath-tx-all-paths), and r1 keeps
# no soft-reconfiguration for it. Half way r2 withdraws one prefix.
#
# gobgpd lab (testdata/bmp/gobgp.bmp): g1 (AS 65010) exports pre-policy, post-policy and
# Loc-RIB views to a sink on g1's loopback; g2 (AS 65020) announces IPv4 prefixes and
# originates EVPN route types 1 to 5.
#
# Addresses only from 198.18.0.0/15; the sinks listen on 127.0.0.1 inside the labs'
# own namespaces. The whole run happens in private PID, mount and network namespaces
# (unshare --kill-child), so every daemon and namespace goes away with it. Run it under
# `flock /tmp/lantix-netns.lock`.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out_dir="$root/testdata/bmp"
frr_bin="${BGP_LAB_FRR_BIN:-/usr/lib/frr}"
run=/run/bgp-lab
prefix=bgplab

log() { printf 'bgp-lab: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
ns() { printf '%s-%s' "$prefix" "$1"; }

check_tools() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
  local t
  for t in ip unshare timeout python3 vtysh gobgpd gobgp exabgp jq; do
    command -v "$t" >/dev/null || die "$t is missing; run scripts/deps"
  done
  [ -x "$frr_bin/bgpd" ] || die "$frr_bin/bgpd is missing (package frr)"
}

# node NAME ADDR/32: a namespace with loopback up.
node() {
  ip netns add "$(ns "$1")"
  ip -n "$(ns "$1")" link set lo up
  ip -n "$(ns "$1")" addr add "$2" dev lo
}
# link A IFA ADDR_A B IFB ADDR_B
link() {
  ip -n "$(ns "$1")" link add "$2" type veth peer name "$5" netns "$(ns "$4")"
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$4")" addr add "$6" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}

frr_start() { # router daemon [module args...]
  local r=$1 d=$2 dir="$run/$1" i
  shift 2
  ip netns exec "$(ns "$r")" "$frr_bin/$d" -d "$@" -f "$dir/$d.conf" -i "$dir/$d.pid" -z "$dir/zserv.api" \
    --vty_socket "$dir" -u frr -g frr --log "file:$dir/$d.log" >>"$dir/start.log" 2>&1 ||
    die "$r: $d did not start (see $dir)"
  for i in $(seq 100); do
    [ -S "$dir/$d.vty" ] && return 0
    sleep 0.1
  done
  die "$r: $d opened no vty socket"
}
vty() {
  local r=$1 args=() c
  shift
  for c in "$@"; do args+=(-c "$c"); done
  timeout 30 ip netns exec "$(ns "$r")" vtysh --vty_socket "$run/$r" "${args[@]}"
}
frr_router() { # router bgpd.conf-text
  mkdir -p "$run/$1"
  printf 'hostname %s\n' "$1" >"$run/$1/zebra.conf"
  printf '%s\n' "$2" >"$run/$1/bgpd.conf"
  chown -R frr:frr "$run/$1"
  frr_start "$1" zebra
  if [ "$1" = r1 ]; then frr_start r1 bgpd -M bmp; else frr_start "$1" bgpd; fi
}

sink_start() { # namespace port file
  rm -f "$run/stop-$2"
  ip netns exec "$(ns "$1")" python3 "$here/bmp_sink.py" "$2" "$3" "$run/stop-$2" &
  echo $! >"$run/sink-$2.pid"
}
sink_stop() { # port
  touch "$run/stop-$1"
  wait "$(cat "$run/sink-$1.pid")" 2>/dev/null || true
}

# Waits until `vtysh show bgp summary json` of r1 shows every peer established with
# at least one prefix received in each family.
frr_wait() {
  local i
  for i in $(seq 90); do
    if vty r1 'show bgp ipv4 unicast summary json' | jq -e '[.peers[] | select(.state == "Established" and .pfxRcd > 0)] | length == 2' >/dev/null 2>&1 &&
      vty r1 'show bgp ipv6 unicast summary json' | jq -e '[.peers[] | select(.state == "Established" and .pfxRcd > 0)] | length >= 1' >/dev/null 2>&1; then
      return 0
    fi
    sleep 1
  done
  vty r1 'show bgp summary' >&2 || true
  die "frr sessions did not come up"
}

frr_lab() {
  node r1 198.18.0.1/32
  node r2 198.18.0.2/32
  node r3 198.18.0.3/32
  link r1 to-r2 198.18.12.1/24 r2 to-r1 198.18.12.2/24
  link r1 to-r3 198.18.13.1/24 r3 to-r1 198.18.13.3/24
  local r2_nets="" r3_nets="" r2_v6="" i
  for i in $(seq 0 19); do r2_nets+="  network 10.2.$i.0/24 route-map tag"$'\n'; done
  for i in $(seq 0 4); do r2_v6+="  network 2001:db8:2:$i::/64"$'\n'; done
  for i in $(seq 0 9); do r3_nets+="  network 10.3.$i.0/24"$'\n'; done
  frr_router r2 "router bgp 65002
 bgp router-id 198.18.0.2
 no bgp ebgp-requires-policy
 no bgp network import-check
 neighbor 198.18.12.1 remote-as 65001
 address-family ipv4 unicast
$r2_nets exit-address-family
 address-family ipv6 unicast
  neighbor 198.18.12.1 activate
$r2_v6 exit-address-family
!
route-map tag permit 10
 set community 65002:100 65002:200
 set large-community 65002:1:2
 set metric 50
!"
  frr_router r3 "router bgp 65003
 bgp router-id 198.18.0.3
 no bgp ebgp-requires-policy
 no bgp network import-check
 neighbor 198.18.13.1 remote-as 65001
 address-family ipv4 unicast
  neighbor 198.18.13.1 addpath-tx-all-paths
$r3_nets exit-address-family
!"
  sink_start r1 11019 "$run/out/frr.bmp"
  frr_router r1 "router bgp 65001
 bgp router-id 198.18.0.1
 no bgp ebgp-requires-policy
 neighbor 198.18.12.2 remote-as 65002
 neighbor 198.18.13.3 remote-as 65003
 address-family ipv4 unicast
  neighbor 198.18.12.2 soft-reconfiguration inbound
  neighbor 198.18.12.2 route-map pref in
 exit-address-family
 address-family ipv6 unicast
  neighbor 198.18.12.2 activate
  neighbor 198.18.12.2 soft-reconfiguration inbound
  neighbor 198.18.12.2 route-map pref in
 exit-address-family
 bmp targets lab
  bmp monitor ipv4 unicast pre-policy
  bmp monitor ipv4 unicast post-policy
  bmp monitor ipv6 unicast pre-policy
  bmp monitor ipv6 unicast post-policy
  bmp stats interval 2000
  bmp connect 127.0.0.1 port 11019 min-retry 100 max-retry 500
 exit
!
route-map pref permit 10
 set local-preference 200
!"
  frr_wait
  log "frr sessions up; recording"
  sleep 5
  vty r2 'configure terminal' 'router bgp 65002' 'address-family ipv4 unicast' 'no network 10.2.0.0/24' >/dev/null
  sleep 5
  # What the senders were told to send, and what r1 holds, after the withdrawal.
  vty r2 'show bgp ipv4 unicast json' >"$run/out/frr-r2-ipv4.json"
  vty r2 'show bgp ipv6 unicast json' >"$run/out/frr-r2-ipv6.json"
  vty r3 'show bgp ipv4 unicast json' >"$run/out/frr-r3-ipv4.json"
  vty r1 'show bgp ipv4 unicast json' >"$run/out/frr-r1-ipv4.json"
  vty r1 'show bgp ipv6 unicast json' >"$run/out/frr-r1-ipv6.json"
  sink_stop 11019
  log "frr: $(stat -c %s "$run/out/frr.bmp") bytes of BMP"
}

gobgp_cli() { # node cli-args...
  local n=$1
  shift
  ip netns exec "$(ns "$n")" timeout 20 gobgp -p "${gport[$n]}" "$@"
}
declare -A gport=([g1]=50061 [g2]=50062)

gobgp_lab() {
  node g1 198.18.0.11/32
  node g2 198.18.0.12/32
  link g1 to-g2 198.18.112.1/24 g2 to-g1 198.18.112.2/24
  mkdir -p "$run/g1" "$run/g2"
  cat >"$run/g1/gobgpd.toml" <<CONF
[global.config]
  as = 65010
  router-id = "198.18.0.11"
  port = 179
[[neighbors]]
  [neighbors.config]
    neighbor-address = "198.18.112.2"
    peer-as = 65020
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ipv4-unicast"
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "l2vpn-evpn"
[[bmp-servers]]
  [bmp-servers.config]
    address = "127.0.0.1"
    port = 11020
    route-monitoring-policy = "all"
    statistics-timeout = 15
CONF
  cat >"$run/g2/gobgpd.toml" <<CONF
[global.config]
  as = 65020
  router-id = "198.18.0.12"
  port = 179
[[neighbors]]
  [neighbors.config]
    neighbor-address = "198.18.112.1"
    peer-as = 65010
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ipv4-unicast"
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "l2vpn-evpn"
CONF
  sink_start g1 11020 "$run/out/gobgp.bmp"
  local g
  for g in g1 g2; do
    ip netns exec "$(ns "$g")" gobgpd -f "$run/$g/gobgpd.toml" --api-hosts "127.0.0.1:${gport[$g]}" \
      >"$run/$g/gobgpd.log" 2>&1 &
    echo $! >"$run/$g/gobgpd.pid"
  done
  local i
  for i in $(seq 60); do
    gobgp_cli g1 neighbor 2>/dev/null | grep -q Establ && break
    sleep 1
  done
  gobgp_cli g1 neighbor | grep -q Establ || die "gobgpd session did not come up (see $run/g1)"
  log "gobgpd session up; originating routes"
  for i in 0 1 2 3 4; do gobgp_cli g2 global rib add -a ipv4 "10.20.$i.0/24" community "65020:$i" med 7 >/dev/null; done
  local route
  while read -r route; do
    [ -n "$route" ] || continue
    # shellcheck disable=SC2086
    gobgp_cli g2 global rib add -a $route >/dev/null 2>"$run/g2/add.err" || log "gobgp refused: $route ($(cat "$run/g2/add.err"))"
  done <<'ROUTES'
  evpn a-d esi 0 etag 100 label 1000 rd 65020:100 rt 65020:100
  evpn a-d esi AS 65020 5 etag 101 label 1001 rd 198.18.0.12:101 rt 65020:100 encap mpls
  evpn macadv aa:bb:cc:00:00:01 0.0.0.0 etag 0 label 200 rd 65020:200 rt 65020:200 encap vxlan
  evpn macadv aa:bb:cc:00:00:02 10.200.0.2 esi LACP aa:bb:cc:dd:ee:ff 1 etag 0 label 200 rd 198.18.0.12:200 rt 65020:200 encap vxlan router-mac aa:bb:cc:00:00:99
  evpn multicast 198.18.0.12 etag 0 rd 65020:300 rt 65020:300 encap vxlan
  evpn esi 198.18.0.12 esi LACP aa:bb:cc:dd:ee:ff 1 rd 65020:400
  evpn prefix 10.50.0.0/24 gw 198.18.0.12 esi 0 etag 0 label 500 rd 65020:500 rt 65020:500 encap vxlan
ROUTES
  sleep 6
  gobgp_cli g2 global rib -a ipv4 -j >"$run/out/gobgp-g2-ipv4.json"
  gobgp_cli g2 global rib -a evpn -j >"$run/out/gobgp-g2-evpn.json"
  gobgp_cli g1 global rib -a ipv4 -j >"$run/out/gobgp-g1-ipv4.json"
  sleep 12 # one statistics report (statistics-timeout is at least 15 s)
  sink_stop 11020
  log "gobgpd: $(stat -c %s "$run/out/gobgp.bmp") bytes of BMP"
}

# gobgpd relays a scripted BGP-LS speaker's UPDATEs into BMP Route Monitoring
# (gobgp-bgpls.bmp); the speaker writes the NLRI and attributes it sent
# (gobgp-bgpls-sent.txt).
bgpls_lab() {
  node g3 198.18.0.13/32
  node s1 198.18.0.31/32
  link g3 to-s1 198.18.113.1/24 s1 to-g3 198.18.113.3/24
  mkdir -p "$run/g3"
  cat >"$run/g3/gobgpd.toml" <<CONF
[global.config]
  as = 65010
  router-id = "198.18.0.13"
  port = 179
[[neighbors]]
  [neighbors.config]
    neighbor-address = "198.18.113.3"
    peer-as = 65030
  [[neighbors.afi-safis]]
    [neighbors.afi-safis.config]
      afi-safi-name = "ls"
[[bmp-servers]]
  [bmp-servers.config]
    address = "127.0.0.1"
    port = 11021
    route-monitoring-policy = "all"
    statistics-timeout = 15
CONF
  sink_start g3 11021 "$run/out/gobgp-bgpls.bmp"
  ip netns exec "$(ns g3)" gobgpd -f "$run/g3/gobgpd.toml" --api-hosts 127.0.0.1:50063 >"$run/g3/gobgpd.log" 2>&1 &
  sleep 3
  ip netns exec "$(ns s1)" python3 "$here/ls_speaker.py" 198.18.113.1 65030 198.18.0.31 10 \
    "$run/out/gobgp-bgpls-received.bgp" "$run/out/gobgp-bgpls-sent.txt" || die "BGP-LS speaker failed"
  sleep 1
  sink_stop 11021
  log "gobgpd BGP-LS relay: $(stat -c %s "$run/out/gobgp-bgpls.bmp") bytes of BMP"
}

# exabgp as a passive BGP-LS peer answers the speaker's OPEN with its OPEN, a
# KEEPALIVE and the BGP-LS End-of-RIB (exabgp-bgpls.bgp: the bytes exabgp sent).
exabgp_lab() {
  node x1 198.18.0.41/32
  node s2 198.18.0.32/32
  link x1 to-s2 198.18.114.1/24 s2 to-x1 198.18.114.2/24
  mkdir -p "$run/x1"
  cat >"$run/x1/exabgp.conf" <<CONF
neighbor 198.18.114.2 {
  router-id 198.18.0.41;
  local-address 198.18.114.1;
  local-as 65040;
  peer-as 65030;
  passive;
  listen 179;
  family {
    bgp-ls bgp-ls;
  }
}
CONF
  ip netns exec "$(ns x1)" env exabgp.daemon.user=root exabgp.daemon.drop=false exabgp.log.destination="$run/x1/exabgp.log" \
    exabgp "$run/x1/exabgp.conf" >"$run/x1/stdout.log" 2>&1 &
  sleep 4
  ip netns exec "$(ns s2)" python3 "$here/ls_speaker.py" 198.18.114.1 65030 198.18.0.32 6 "$run/out/exabgp-bgpls.bgp" ||
    { cat "$run/x1/stdout.log" >&2; die "exabgp did not answer"; }
  log "exabgp: $(stat -c %s "$run/out/exabgp-bgpls.bgp") bytes of BGP"
}

record_inner() {
  check_tools
  if [ -n "${1:-}" ]; then
    mkdir -p "$1"
    out_dir="$(cd "$1" && pwd)"
  fi
  mount --make-rprivate /
  mkdir -p /run/netns "$run"
  mount -t tmpfs -o mode=0755 bgp-lab-netns /run/netns
  mount -t tmpfs -o mode=0755 bgp-lab-run "$run"
  mkdir -p "$run/out"
  local lab
  for lab in ${BGP_LAB_LABS:-frr gobgp bgpls exabgp}; do "${lab}_lab"; done
  local f
  for f in "$run/out"/*; do cp "$f" "$out_dir/"; done
  log "recordings written to $out_dir"
}

case "${1:-}" in
  record)
    shift
    if [ "${BGP_LAB_INNER:-}" = 1 ]; then
      record_inner "$@"
    else
      check_tools
      BGP_LAB_INNER=1 exec unshare --pid --mount --fork --kill-child --mount-proc bash "$here/bgp_lab.sh" record "$@"
    fi ;;
  *) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
