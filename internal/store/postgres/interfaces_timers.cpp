// The OSPF timer consistency report: the two ends of every bound link compared for
// MTU, hello and dead intervals, authentication, network type and non-default timers.
#include <unordered_set>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// One compared link end as the report's statement returns it.
struct linkSide {
  // Text fields are empty when the column is NULL, while the optionals keep NULL apart from a real
  // number, and Compare relies on both conventions.
  std::string deviceID;
  std::string routerID;
  std::string ipAddress;
  std::string ifName;
  std::optional<int> helloInterval;
  std::optional<int> deadInterval;
  std::string authType;
  std::string networkType;
  std::optional<int> ifMtu;

  // Hostname stays empty because the statement selects no name for the device.
  TimerMismatchSide Side() const {
    return TimerMismatchSide{.DeviceID = deviceID,
                             .RouterID = routerID,
                             .Hostname = {},
                             .IPAddress = ipAddress,
                             .IfName = ifName,
                             .HelloInterval = helloInterval,
                             .DeadInterval = deadInterval,
                             .AuthType = authType,
                             .NetworkType = networkType,
                             .IfMtu = ifMtu};
  }
};

// Only the source device's membership is tested against $1, so a link gives one row per requested
// area of that device and an empty array gives none. Rows without a hello interval or MTU at
// either end are dropped, even if a dead interval is present. The ordering puts the lowest area id
// first for each link.
constexpr std::string_view kTimerSQL =
    "SELECT m.area_id::text, "
    "sd.id::text, COALESCE(host(sd.router_id), ''), COALESCE(host(si.ip_address), ''), "
    "COALESCE(si.if_name, ''), si.ospf_hello_interval, si.ospf_dead_interval, "
    "COALESCE(si.ospf_auth_type, ''), COALESCE(si.ospf_network_type, ''), si.if_mtu, "
    "dd.id::text, COALESCE(host(dd.router_id), ''), COALESCE(host(di.ip_address), ''), "
    "COALESCE(di.if_name, ''), di.ospf_hello_interval, di.ospf_dead_interval, "
    "COALESCE(di.ospf_auth_type, ''), COALESCE(di.ospf_network_type, ''), di.if_mtu "
    "FROM link l "
    "JOIN interface si ON si.id = l.source_interface_id "
    "JOIN interface di ON di.id = l.destination_interface_id "
    "JOIN device sd ON sd.id = l.source_device_id "
    "JOIN device dd ON dd.id = l.destination_device_id "
    "JOIN device_area_membership m ON m.device_id = l.source_device_id "
    "AND m.area_id = ANY($1::uuid[]) "
    "WHERE NOT sd.is_collector AND NOT dd.is_collector "
    "AND (si.ospf_hello_interval IS NOT NULL OR di.ospf_hello_interval IS NOT NULL "
    "OR si.if_mtu IS NOT NULL OR di.if_mtu IS NOT NULL) "
    "ORDER BY l.id, m.area_id";

// An empty type is not accepted, so the non-default finding needs a known network type at both
// ends.
bool DefaultCapableNetworkType(const std::string& t) { return t == "broadcast" || t == "p2p"; }

// The findings of one link in report order.
void Compare(const std::string& area_id, const linkSide& a, const linkSide& b,
             std::vector<TimerMismatch>& out) {
  auto add = [&](std::string_view type) {
    out.push_back(TimerMismatch{area_id, a.Side(), b.Side(), std::string(type)});
  };
  if (a.ifMtu && b.ifMtu && *a.ifMtu != *b.ifMtu) add(kTimerMismatchMTU);
  // The MTU is judged before this return because it does not depend on timers. With one hello
  // interval missing, the dead interval, authentication and network type are not compared either.
  if (!a.helloInterval || !b.helloInterval) return;
  if (*a.helloInterval != *b.helloInterval) add(kTimerMismatchHello);
  const bool both_dead = a.deadInterval && b.deadInterval;
  if (both_dead && *a.deadInterval != *b.deadInterval) add(kTimerMismatchDead);
  if (!a.authType.empty() && !b.authType.empty() && a.authType != b.authType)
    add(kTimerMismatchAuth);
  if (!a.networkType.empty() && !b.networkType.empty() && a.networkType != b.networkType)
    add(kTimerMismatchNetworkType);
  // This finding concerns ends that agree with each other but not with 10/40. Two p2p ends at 5/20
  // are reported, two at 10/40 are not, and 5/20 against 10/40 gives the hello and dead findings
  // instead.
  if (both_dead && *a.helloInterval == *b.helloInterval && *a.deadInterval == *b.deadInterval &&
      !(*a.helloInterval == 10 && *a.deadInterval == 40) &&
      DefaultCapableNetworkType(a.networkType) && DefaultCapableNetworkType(b.networkType))
    add(kTimerMismatchNonDefault);
}

}  // namespace

// Runs the statement once and feeds each row that is not a repeat to Compare, which appends
// straight to the report. A failed query or scan discards what was gathered.
Result<TimerConsistencyReport> Store::GetTimerConsistencyReport(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, kTimerSQL, Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "get timer consistency report");
  TimerConsistencyReport report;
  // A link is read once per requested area of its source device; the first row wins.
  std::unordered_set<std::string> seen;
  for (Row row : *rows) {
    std::string area_id;
    linkSide a, b;
    auto st = row.Scan(area_id, a.deviceID, a.routerID, a.ipAddress, a.ifName, a.helloInterval,
                       a.deadInterval, a.authType, a.networkType, a.ifMtu, b.deviceID, b.routerID,
                       b.ipAddress, b.ifName, b.helloInterval, b.deadInterval, b.authType,
                       b.networkType, b.ifMtu);
    if (!st) return FailWrap(st.error(), "scan timer row");
    // The check stands before the counter, so a repeated row neither raises InterfacesChecked nor
    // adds its findings again. The area reported is that of the first row.
    if (!seen.insert(a.ipAddress + "-" + b.ipAddress).second) continue;
    // Both ends count even when Compare finds nothing.
    report.InterfacesChecked += 2;
    Compare(area_id, a, b, report.Mismatches);
  }
  return report;
}

}  // namespace lantix::store::postgres
