# The lab of `scripts/run --lab` (sourced by scripts/run, not run): three frr routers
# running OSPFv2 in network namespaces and a `lantix collector` adjacent to r1, with
# what the collector needs to reach the run's NATS; the hierarchy and the collector are
# registered through the api. Addresses only from 198.18.0.0/15; nothing leaves the
# machine.
#
#   col  ul 198.18.60.1/30 ==veth== 198.18.60.2/30 ul  r1      (underlay)
#   col  lxgre 198.18.61.1/30 <- GRE -> 198.18.61.2/30 lxgre r1 (kernel GRE, else user-space)
#   r1 to-r2 198.18.62.1/30 -- 198.18.62.2/30 to-r1 r2         area 0
#   r2 to-r3 198.18.63.1/30 -- 198.18.63.2/30 to-r2 r3         area 0
#   loopbacks 198.18.64.1/32 (r1), .2 (r2), .3 (r3); the collector's router ID 198.18.64.100
#
# lab_start needs: $state, $lantix, $lab_gre_endpoint, $nats_port, $api_port, $here.
# lab_stop removes everything lab_start made, whatever point it reached.

lab_nodes=(col r1 r2 r3)
lab_pids=()
lab_collector_id="lab-ospfv2"
lab_network="lab"

lab_ns() { printf 'lx%s-%s' "$lab_tag" "$1"; }
lab_in() { local n=$1; shift; ip netns exec "$(lab_ns "$n")" "$@"; }
# For a process started in the background (`lab_run_in NODE CMD... &`): the subshell
# becomes the command, so the PID that `$!` gives is the one that is stopped later.
lab_run_in() { local n=$1; shift; exec ip netns exec "$(lab_ns "$n")" "$@"; }

lab_link() {  # lab_link NODE_A IF_A ADDR_A NODE_B IF_B ADDR_B
  ip link add "lxtmp$$" type veth peer name "lxtmq$$"
  ip link set "lxtmp$$" netns "$(lab_ns "$1")"
  ip link set "lxtmq$$" netns "$(lab_ns "$4")"
  lab_in "$1" ip link set "lxtmp$$" name "$2"
  lab_in "$4" ip link set "lxtmq$$" name "$5"
  lab_in "$1" ip addr add "$3" dev "$2"
  lab_in "$4" ip addr add "$6" dev "$5"
  lab_in "$1" ip link set "$2" up
  lab_in "$4" ip link set "$5" up
}

lab_ospfd() {  # lab_ospfd HOST ROUTER_ID INTERFACE...
  local host=$1 rid=$2 dev
  shift 2
  printf 'hostname %s\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n' "$host"
  for dev in "$@"; do
    printf 'interface %s\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost 10\n' "$dev"
    printf ' ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n'
  done
  printf 'router ospf\n ospf router-id %s\n capability opaque\n!\n' "$rid"
}

lab_frr() {  # lab_frr NODE OSPFD_CONFIG
  local node=$1 dir="$lab_dir/$1" d
  mkdir -p "$dir"
  printf 'hostname %s\n' "$node" >"$dir/zebra.conf"
  printf '%s\n' "$2" >"$dir/ospfd.conf"
  chown -R frr:frr "$dir"
  chmod 750 "$dir"
  for d in zebra ospfd; do
    lab_in "$node" /usr/lib/frr/$d -d -f "$dir/$d.conf" -i "$dir/$d.pid" -z "$dir/zserv.api" \
      --vty_socket "$dir" -P 0 -u frr -g frr --log "file:$dir/$d.log" --log-level informational 9>&- ||
      { say "lab: $node: $d did not start (see $dir/$d.log)"; return 1; }
    for _ in $(seq 1 100); do [ -S "$dir/$d.vty" ] && [ -s "$dir/$d.pid" ] && break; sleep 0.1; done
    [ -S "$dir/$d.vty" ] || { say "lab: $node: $d opened no vty socket (see $dir/$d.log)"; return 1; }
  done
}

lab_vtysh() { local node=$1; shift; lab_in "$node" vtysh --vty_socket "$lab_dir/$node" "$@"; }

# The GRE tunnel between col and r1: the kernel's where it has GRE, else the project's
# user-space endpoint on a TUN device.
lab_gre() {
  local node=$1 local_ip=$2 remote_ip=$3 addr=$4
  if [ "$lab_kernel_gre" = 1 ]; then
    lab_in "$node" ip link add lxgre type gre local "$local_ip" remote "$remote_ip" ttl 64
    lab_in "$node" ip addr add "$addr" dev lxgre
    lab_in "$node" ip link set lxgre up
    return 0
  fi
  lab_run_in "$node" "$lab_gre_endpoint" --mode ip --name lxgre --local "$local_ip" --remote "$remote_ip" \
    --address "$addr" >"$lab_dir/gre-$node.log" 2>&1 9>&- &
  lab_pids+=($!)
  for _ in $(seq 1 100); do grep -q "gre endpoint ready" "$lab_dir/gre-$node.log" && return 0; sleep 0.1; done
  say "lab: the user-space GRE endpoint of $node did not come up:"; sed 's/^/  /' "$lab_dir/gre-$node.log"
  return 1
}

# api NAME METHOD PATH [BODY]: calls the run's api with the lab's session; prints the
# answer's "id" (or the whole answer with NAME=-); fails naming the call.
lab_api() {
  local what=$1 method=$2 path=$3 body=${4:-} code
  code=$(curl -s -o "$lab_dir/answer" -w '%{http_code}' -b "$lab_dir/cookies" -c "$lab_dir/cookies" \
    -X "$method" -H 'Content-Type: application/json' ${body:+-d "$body"} "http://127.0.0.1:${api_port}/api/v1$path")
  case "$code" in 2*) ;; *) say "lab: $what answered $code: $(head -c 300 "$lab_dir/answer")"; return 1 ;; esac
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get("id","") if isinstance(d,dict) else "")' \
    "$lab_dir/answer"
}

lab_start() {
  lab_tag=$(printf '%s' "$state" | sha256sum | cut -c1-6)
  # Under /run: frr's own user must reach its directories, which a closed home denies.
  lab_dir="/run/lantix-lab-$lab_tag"
  [ "$(id -u)" -eq 0 ] || { say "--lab needs root (network namespaces)"; return 1; }
  for tool in /usr/lib/frr/zebra /usr/lib/frr/ospfd vtysh python3 curl; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { say "--lab needs $tool (scripts/deps installs frr)"; return 1; }
  done
  lab_stop quiet  # what a killed run may have left
  mkdir -p "$lab_dir"
  chmod 755 "$lab_dir"
  local n
  for n in "${lab_nodes[@]}"; do
    ip netns add "$(lab_ns "$n")"
    lab_in "$n" ip link set lo up
    lab_in "$n" sysctl -q -w net.ipv4.ip_forward=1
  done
  lab_in r1 ip addr add 198.18.64.1/32 dev lo
  lab_in r2 ip addr add 198.18.64.2/32 dev lo
  lab_in r3 ip addr add 198.18.64.3/32 dev lo
  lab_link col ul 198.18.60.1/30 r1 ul 198.18.60.2/30
  lab_link r1 to-r2 198.18.62.1/30 r2 to-r1 198.18.62.2/30
  lab_link r2 to-r3 198.18.63.1/30 r3 to-r2 198.18.63.2/30
  lab_kernel_gre=0
  if lab_in col ip link add lxgreprobe type gre local 198.18.60.1 remote 198.18.60.2 2>/dev/null; then
    lab_in col ip link del lxgreprobe
    lab_kernel_gre=1
  else
    [ -x "$lab_gre_endpoint" ] || { say "lab: the kernel has no GRE and $lab_gre_endpoint is missing"; return 1; }
  fi
  lab_gre col 198.18.60.1 198.18.60.2 198.18.61.1/30 || return 1
  lab_gre r1 198.18.60.2 198.18.60.1 198.18.61.2/30 || return 1
  lab_frr r1 "$(lab_ospfd r1 198.18.64.1 lxgre to-r2)" || return 1
  lab_frr r2 "$(lab_ospfd r2 198.18.64.2 to-r1 to-r3)" || return 1
  lab_frr r3 "$(lab_ospfd r3 198.18.64.3 to-r2)" || return 1

  # NATS inside the collector's namespace: 127.0.0.1:4222 there is relayed to the run's.
  /usr/bin/python3 "$here/lab-relay.py" "/run/netns/$(lab_ns col)" 4222 127.0.0.1 "$nats_port" >"$lab_dir/relay.log" 2>&1 9>&- &
  lab_pids+=($!)
  for _ in $(seq 1 50); do grep -q "relay ready" "$lab_dir/relay.log" && break; sleep 0.1; done
  grep -q "relay ready" "$lab_dir/relay.log" || { say "lab: the NATS relay did not start:"; cat "$lab_dir/relay.log"; return 1; }

  # Registration through the api. The lab's session needs a changed password (writes are
  # held until then): the lab sets a new generated one and keeps it in admin_password.
  # $lab_password tells the run what became of it: "set" (the lab changed it), "kept"
  # (changed before, still logs in) or empty (it no longer logs in).
  local pw new net as rd pi area
  lab_password=""
  lab_area_id=""
  pw=$(cat "$state/admin_password")
  if lab_api "log in" POST /auth/login "{\"username\":\"admin\",\"password\":\"$pw\"}" >/dev/null 2>&1; then
    lab_password=kept
    if grep -q '"force_password_change":true' "$lab_dir/answer"; then
      new=$(openssl rand -base64 18 | tr -d '\n/+=')
      lab_api "password change" PUT /auth/password "{\"current_password\":\"$pw\",\"new_password\":\"Lab-$new-1\"}" >/dev/null || return 1
      (umask 077; printf '%s' "Lab-$new-1" >"$state/admin_password")
      lab_password=set
      say "lab: set the administrator's password for the lab's own calls; it is in $state/admin_password"
    fi
  else
    say "lab: cannot log in as admin with $state/admin_password (changed since?); register the collector by hand"
    say "     (README: Adding a network) with the name $lab_collector_id"
  fi
  if [ -s "$lab_dir/cookies" ] && [ -n "$lab_password" ]; then
    net=$(lab_api "the network" GET "/networks" | head -1)
    net=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); d=d.get("data",d) if isinstance(d,dict) else d
print(next((n["id"] for n in d if n.get("name")==sys.argv[2]),""))' "$lab_dir/answer" "$lab_network")
    if [ -z "$net" ]; then
      net=$(lab_api "POST /networks" POST /networks "{\"name\":\"$lab_network\"}") &&
        as=$(lab_api "POST autonomous-systems" POST "/networks/$net/autonomous-systems" '{"asn":65010,"name":"lab"}') &&
        rd=$(lab_api "POST routing-domains" POST "/networks/$net/autonomous-systems/$as/routing-domains" '{"name":"core"}') &&
        pi=$(lab_api "POST protocol-instances" POST \
          "/networks/$net/autonomous-systems/$as/routing-domains/$rd/protocol-instances" \
          '{"protocol":"ospfv2","process_id":"1","address_family":"ipv4"}') &&
        area=$(lab_api "POST areas" POST \
          "/networks/$net/autonomous-systems/$as/routing-domains/$rd/protocol-instances/$pi/areas" '{"area_id":"0.0.0.0"}') &&
        lab_api "POST /collectors" POST /collectors \
          "{\"name\":\"$lab_collector_id\",\"area_id\":\"$area\",\"config\":{},\"description\":\"scripts/run --lab\"}" \
          >/dev/null || return 1
      lab_area_id=$area
    else
      # A later run: the area is the home of the lab's registered collector.
      lab_api "the collectors" GET /collectors >/dev/null || return 1
      lab_area_id=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); d=d.get("data",d) if isinstance(d,dict) else d
print(next((c.get("area_id") or "" for c in d if c.get("name")==sys.argv[2]),""))' "$lab_dir/answer" "$lab_collector_id")
    fi
    printf '%s\n' "$lab_area_id" >"$lab_dir/area_id"
  fi

  cat >"$lab_dir/collector.yaml" <<YAML
collector:
  id: $lab_collector_id
  network: $lab_network
  autonomous_system: 65010
  routing_domain: core
  protocol_instance:
    protocol: ospfv2
    process_id: 1
ospf:
  router_id: 198.18.64.100
  area: 0.0.0.0
  interface:
    name: lxgre
    ip: 198.18.61.1/30
    peer: 198.18.61.2
    hello_interval: 1
    dead_interval: 4
gre:
  manage: false
  local: 198.18.60.1
  remote: 198.18.60.2
nats:
  url: nats://127.0.0.1:4222
  token: \${LANTIX_NATS_TOKEN}
logging:
  format: text
YAML
  rotate_log "$state/logs/collector.log"
  lab_run_in col "$lantix" collector -c "$lab_dir/collector.yaml" >>"$state/logs/collector.log" 2>&1 9>&- &
  role_pids+=($!)
  role_names+=(collector)
  info+=("lab namespaces $(for n in "${lab_nodes[@]}"; do printf '%s ' "$(lab_ns "$n")"; done)")
  say "lab: routers r1 (198.18.64.1), r2 (.2), r3 (.3) in namespaces $(lab_ns r1), $(lab_ns r2), $(lab_ns r3);"
  say "lab: the collector $lab_collector_id is adjacent to r1 over $([ $lab_kernel_gre = 1 ] && echo "kernel" || echo "user-space") GRE (log: $state/logs/collector.log)"
  [ -z "$lab_area_id" ] ||
    say "lab: the graph (signed in only; README: Day one keeps a session in $state/cookies): http://127.0.0.1:${api_port}/api/v1/topology/graph?area_id=$lab_area_id"
  say "lab: change a cost: ip netns exec $(lab_ns r2) vtysh --vty_socket $lab_dir/r2 -c 'conf t' -c 'interface to-r1' -c 'ip ospf cost 25'"
}

# lab_wait_graph SECONDS: waits until the lab's area holds r1, r2 and r3 and the two
# links between them, so that what a user asks once the run says it is ready (a path,
# a what-if) meets the whole lab rather than the first router the collector heard of.
# Returns non-zero when they are not all there in time.
lab_wait_graph() {
  local limit=$1 start=$SECONDS
  [ -n "${lab_area_id:-}" ] || return 1
  while [ $((SECONDS - start)) -lt "$limit" ]; do
    if lab_api graph GET "/topology/graph?area_id=$lab_area_id" >/dev/null 2>&1 &&
      python3 - "$lab_dir/answer" <<'PY'; then
import json, sys
want = {"198.18.64.1", "198.18.64.2", "198.18.64.3"}
g = json.load(open(sys.argv[1]))
nodes = {e["data"]["id"]: e["data"].get("router_id") for e in g if e.get("group") == "nodes"}
links = {frozenset((nodes.get(e["data"]["source"]), nodes.get(e["data"]["target"])))
         for e in g if e.get("group") == "edges"}
sys.exit(0 if want <= set(nodes.values()) and {frozenset(("198.18.64.1", "198.18.64.2")),
                                               frozenset(("198.18.64.2", "198.18.64.3"))} <= links else 1)
PY
      say "lab: r1, r2 and r3 and their links are in the graph ($((SECONDS - start)) s)"
      return 0
    fi
    sleep 1
  done
  return 1
}

lab_stop() {
  [ -n "${lab_dir:-}" ] || return 0
  local pid f n
  for pid in "${lab_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for f in "$lab_dir"/*/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    # Only a daemon of this lab: its command line names the lab's directory.
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$lab_dir/"; then
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  for _ in $(seq 1 30); do
    local alive=0
    for pid in "${lab_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.1
  done
  for n in "${lab_nodes[@]}"; do ip netns del "$(lab_ns "$n")" 2>/dev/null || true; done
  rm -rf "$lab_dir"
  [ "${1:-}" = quiet ] || say "lab: namespaces removed"
  lab_pids=()
}
