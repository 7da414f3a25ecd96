// Interface reads: the lists by device, ID and area, the searchable page, the
// address lookups and the DNS entries.
#include <fmt/format.h>

#include "internal/store/postgres/store.h"
#include "internal/store/postgres/tables.h"

namespace lantix::store::postgres {

Result<Interface> Store::scanInterface(const Row& row) {
  Interface i;
  auto st = row.Scan(i.ID, i.DeviceID, i.AreaID, i.IPAddress, i.Mask, i.IPv6Address,
                     i.IPv6PrefixLen, i.PeerID, i.PeerSystemID, i.Cost, i.LinkType, i.Source,
                     i.IfIndex, i.IfName, i.IfDescr, i.IfAlias, i.SpeedMbps, i.IfMtu, i.DNSName,
                     i.OSPFHelloInterval, i.OSPFDeadInterval, i.OSPFAuthType, i.OSPFNetworkType,
                     i.ISISHelloInterval, i.ISISHoldTime, i.ISISMetric, i.ISISCircuitType,
                     i.ISISLevel, i.ISISPriority, i.FirstSeen, i.LastSeen);
  if (!st) return Fail(st.error());
  return i;
}

namespace {

Result<std::vector<Interface>> ScanInterfaces(const Rows& rows, std::string_view phrase) {
  std::vector<Interface> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    auto i = Store::scanInterface(row);
    if (!i) return FailWrap(i.error(), phrase);
    out.push_back(std::move(*i));
  }
  return out;
}

// The interface list of the rows matching `where` (fixed text over alias "i").
std::string ListSQL(std::string_view where) {
  return fmt::format("SELECT {} FROM interface i WHERE {} ORDER BY i.ip_address",
                     Store::kInterfaceSelectList, where);
}

}  // namespace

Result<std::vector<Interface>> Store::ListInterfacesByDevice(const Context& ctx,
                                                             const std::string& device_id) {
  auto rows = Query(ctx, ListSQL("i.device_id = $1::uuid"), Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list interfaces by device");
  return ScanInterfaces(*rows, "scan interface");
}

Result<std::vector<Interface>> Store::ListInterfacesByDevices(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  if (device_ids.empty()) return std::vector<Interface>{};
  auto rows = Query(ctx, ListSQL("i.device_id = ANY($1::uuid[])"), Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "list interfaces by devices");
  return ScanInterfaces(*rows, "scan interface");
}

Result<std::vector<Interface>> Store::ListInterfacesByIDs(
    const Context& ctx, const std::vector<std::string>& interface_ids) {
  if (interface_ids.empty()) return std::vector<Interface>{};
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM interface i WHERE i.id = ANY($1::uuid[])",
                                kInterfaceSelectList),
                    Args(interface_ids));
  if (!rows) return FailWrap(rows.error(), "list interfaces by IDs");
  return ScanInterfaces(*rows, "scan interface");
}

namespace {

// kInterfaceSelectList without the area column (every row's is the argument) and
// with NULL columns left NULL instead of COALESCE-d on the server: a NULL costs the
// server no output conversion, and most optional columns of an area's interfaces are
// NULL. ScanAreaInterfaces gives them the same defaults.
constexpr std::string_view kAreaInterfaceSelectList =
    "i.id, i.device_id, host(i.ip_address), host(i.mask), host(i.ipv6_address), i.ipv6_prefix_len, "
    "host(i.peer_id), i.peer_system_id, i.cost, i.link_type, i.source, i.if_index, i.if_name, i.if_descr, "
    "i.if_alias, i.speed_mbps, i.if_mtu, i.dns_name, i.ospf_hello_interval, i.ospf_dead_interval, "
    "i.ospf_auth_type, i.ospf_network_type, i.isis_hello_interval, i.isis_hold_time, i.isis_metric, "
    "i.isis_circuit_type, i.isis_level, i.isis_priority, i.first_seen, i.last_seen";

Result<std::vector<Interface>> ScanAreaInterfaces(const Rows& rows, const std::string& area) {
  std::vector<Interface> out;
  out.reserve(rows.size());
  using Text = std::optional<std::string>;
  Text ip, mask, ipv6, peer, peerSystem, linkType, source, ifName, ifDescr, ifAlias, dns, authType, netType,
      circuitType, level;
  std::optional<int> cost;
  for (Row row : rows) {
    Interface i;
    auto st = row.Scan(i.ID, i.DeviceID, ip, mask, ipv6, i.IPv6PrefixLen, peer, peerSystem, cost, linkType,
                       source, i.IfIndex, ifName, ifDescr, ifAlias, i.SpeedMbps, i.IfMtu, dns, i.OSPFHelloInterval,
                       i.OSPFDeadInterval, authType, netType, i.ISISHelloInterval, i.ISISHoldTime, i.ISISMetric,
                       circuitType, level, i.ISISPriority, i.FirstSeen, i.LastSeen);
    if (!st) return FailWrap(st.error(), "scan interface");
    auto take = [](Text& v, std::string& to, std::string_view otherwise = {}) {
      if (v) {
        to = std::move(*v);
      } else {
        to.assign(otherwise);
      }
    };
    i.AreaID = area;
    take(ip, i.IPAddress);
    take(mask, i.Mask);
    take(ipv6, i.IPv6Address);
    take(peer, i.PeerID);
    take(peerSystem, i.PeerSystemID);
    i.Cost = cost.value_or(0);
    take(linkType, i.LinkType);
    take(source, i.Source, "ospf");
    take(ifName, i.IfName);
    take(ifDescr, i.IfDescr);
    take(ifAlias, i.IfAlias);
    take(dns, i.DNSName);
    take(authType, i.OSPFAuthType);
    take(netType, i.OSPFNetworkType);
    take(circuitType, i.ISISCircuitType);
    take(level, i.ISISLevel);
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace

Result<std::vector<Interface>> Store::ListInterfacesByArea(const Context& ctx,
                                                           const std::string& area_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM interface i WHERE i.area_id = $1::uuid ORDER BY i.ip_address", kAreaInterfaceSelectList);
  auto rows = Query(ctx, sql, Args(area_id));
  if (!rows) return FailWrap(rows.error(), "list interfaces by area");
  return ScanAreaInterfaces(*rows, UUIDText(area_id));
}

Result<std::vector<Interface>> Store::ListInterfacesByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  auto rows = Query(ctx, ListSQL("i.area_id = ANY($1::uuid[])"), Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "list interfaces by areas");
  return ScanInterfaces(*rows, "scan interface");
}

Result<std::vector<InterfaceLabel>> Store::ListInterfaceLabelsByAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // The columns a drawing reads, in the order of the whole list.
  auto rows = Query(ctx,
                    "SELECT i.id::text, i.device_id::text, COALESCE(i.area_id::text, ''), "
                    "COALESCE(host(i.ip_address), ''), COALESCE(host(i.mask), ''), COALESCE(host(i.peer_id), ''), "
                    "COALESCE(i.if_name, ''), COALESCE(i.if_descr, ''), COALESCE(i.if_alias, '') "
                    "FROM interface i WHERE i.area_id = ANY($1::uuid[]) ORDER BY i.ip_address",
                    Args(area_ids));
  if (!rows) return FailWrap(rows.error(), "list interface labels by areas");
  std::vector<InterfaceLabel> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    InterfaceLabel i;
    if (auto st = row.Scan(i.ID, i.DeviceID, i.AreaID, i.IPAddress, i.Mask, i.PeerID, i.IfName, i.IfDescr, i.IfAlias);
        !st) {
      return FailWrap(st.error(), "scan interface label");
    }
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<Interface>> Store::ListInterfacesByAreasAt(
    const Context& ctx, const std::vector<std::string>& area_ids, Time at) {
  auto rows = Query(ctx, ListSQL("i.area_id = ANY($1::uuid[]) AND i.first_seen <= $2::timestamptz"),
                    Args(area_ids, at));
  if (!rows) return FailWrap(rows.error(), "list interfaces by areas at");
  return ScanInterfaces(*rows, "scan interface");
}

Result<InterfacePage> Store::ListInterfacesByAreasPaginated(
    const Context& ctx, const std::vector<std::string>& area_ids, const std::string& search,
    const std::string& search_mode, const std::string& sort_key, const std::string& sort_order,
    int64_t limit, int64_t offset) {
  static constexpr std::string_view kColumns[] = {"COALESCE(if_name,'')",
                                                  "COALESCE(host(ip_address),'')"};
  const std::string order = sanitizeOrderBy(sort_key, sort_order, kInterfaceSort);
  const std::string filter = searchFilter("$2", validateSearchMode(search, search_mode), kColumns);
  PaginationParams page{limit, offset};
  page.NormalizeUpTo(kMaxStorePageLimit);

  InterfacePage out;
  auto count = QueryRow(ctx,
                        fmt::format("SELECT count(*) FROM interface i "
                                    "WHERE i.area_id = ANY($1::uuid[]) AND {}",
                                    filter),
                        Args(area_ids, search));
  if (!count) return FailWrap(count.error(), "count interfaces paginated");
  if (auto st = count->Scan(out.Total); !st) return FailWrap(st.error(), "count interfaces paginated");

  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM interface i WHERE i.area_id = ANY($1::uuid[]) "
                                "AND {} ORDER BY {} LIMIT $3::bigint OFFSET $4::bigint",
                                kInterfaceSelectList, filter, order),
                    Args(area_ids, search, page.Limit, page.Offset));
  if (!rows) return FailWrap(rows.error(), "list interfaces paginated");
  auto list = ScanInterfaces(*rows, "scan interface paginated");
  if (!list) return Fail(list.error());
  out.Interfaces = std::move(*list);
  return out;
}

Result<Interface> Store::GetInterfaceByDeviceAndIP(const Context& ctx, const std::string& device_id,
                                                   const std::string& address) {
  constexpr std::string_view kPhrase = "get interface by device and ip";
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {} FROM interface i WHERE i.device_id = $1::uuid "
                                   "AND i.ip_address = $2::inet LIMIT 1",
                                   kInterfaceSelectList),
                       Args(device_id, address));
  if (!rows) return FailWrap(rows.error(), kPhrase);
  auto i = scanInterface((*rows)[0]);
  if (!i) return FailWrap(i.error(), kPhrase);
  return i;
}

Result<std::vector<InterfaceAddr>> Store::ListInterfaceAddresses(const Context& ctx) {
  // A dual-stack row gives one element per address.
  static constexpr std::string_view kSQL =
      "SELECT device_id::text, host(ip_address), area_id IS NOT NULL FROM interface "
      "WHERE ip_address IS NOT NULL "
      "UNION ALL "
      "SELECT device_id::text, host(ipv6_address), area_id IS NOT NULL FROM interface "
      "WHERE ipv6_address IS NOT NULL";
  auto rows = Query(ctx, kSQL);
  if (!rows) return FailWrap(rows.error(), "list interface addresses");
  std::vector<InterfaceAddr> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    InterfaceAddr a;
    if (auto st = row.Scan(a.DeviceID, a.Address, a.AreaScoped); !st)
      return FailWrap(st.error(), "scan interface address");
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::FindDevicesByAddresses(
    const Context& ctx, const std::vector<std::string>& addresses) {
  std::map<std::string, std::string> out;
  if (addresses.empty()) return out;
  // One owner per address: an area row ahead of area-less BGP rows, then the lowest
  // device ID.
  static constexpr std::string_view kSQL =
      "SELECT DISTINCT ON (addr) addr, device_id::text FROM ("
      "SELECT host(ip_address) AS addr, device_id, area_id FROM interface "
      "WHERE ip_address IS NOT NULL AND host(ip_address) = ANY($1::text[]) "
      "UNION ALL "
      "SELECT host(ipv6_address), device_id, area_id FROM interface "
      "WHERE ipv6_address IS NOT NULL AND host(ipv6_address) = ANY($1::text[])) c "
      "ORDER BY addr, (area_id IS NULL), device_id";
  auto rows = Query(ctx, kSQL, Args(addresses));
  if (!rows) return FailWrap(rows.error(), "find devices by addresses");
  for (Row row : *rows) {
    std::string addr, device;
    if (auto st = row.Scan(addr, device); !st) return FailWrap(st.error(), "scan device by address");
    out.emplace(std::move(addr), std::move(device));
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::ListInterfaceDNSEntries(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT DISTINCT host(ip_address), COALESCE(dns_name, '') FROM interface "
                    "WHERE ip_address IS NOT NULL");
  if (!rows) return FailWrap(rows.error(), "list interface dns entries");
  std::map<std::string, std::string> out;
  for (Row row : *rows) {
    std::string addr, name;
    if (auto st = row.Scan(addr, name); !st) return FailWrap(st.error(), "scan interface dns entry");
    out[std::move(addr)] = std::move(name);
  }
  return out;
}

}  // namespace lantix::store::postgres
