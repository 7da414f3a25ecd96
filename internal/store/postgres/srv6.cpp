// SRv6 data that IS-IS advertises, per area and device: the device's SRv6 record as
// JSON, replaced whole for an area by each snapshot, its locators in a table searched
// by address containment, and the owners of SRv6 service SIDs found through them.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

constexpr size_t kLocatorParams = 7;
constexpr size_t kLocatorRows = 65535 / kLocatorParams;

// Inserts the locators of one observation, at most kLocatorRows per statement; a key
// already present (also one repeated in the list) is skipped.
Status InsertLocators(const Context& ctx, Store& s, const std::string& area_id,
                      const store::SRv6Observation& o) {
  const auto& locs = o.Locators;
  for (size_t start = 0; start < locs.size(); start += kLocatorRows) {
    const size_t n = std::min(kLocatorRows, locs.size() - start);
    std::string sql =
        "INSERT INTO srv6_locator (area_id, device_id, locator, mtid, algorithm, flags, "
        "prefix_flags) VALUES ";
    Args args;
    args.Reserve(n * kLocatorParams);
    for (size_t k = 0; k < n; ++k) {
      const size_t p = k * kLocatorParams;
      if (k) sql += ", ";
      fmt::format_to(std::back_inserter(sql),
                     "(${}::uuid, ${}::uuid, ${}::cidr, ${}::integer, ${}::smallint, "
                     "${}::smallint, ${}::smallint)",
                     p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7);
      const auto& l = locs[start + k];
      args.Add(area_id);
      args.Add(o.DeviceID);
      args.Add(l.Prefix);
      args.Add(l.MTID);
      args.Add(l.Algorithm);
      args.Add(l.Flags);
      args.Add(l.PrefixFlags);
    }
    sql += " ON CONFLICT (area_id, device_id, locator, mtid, algorithm) DO NOTHING";
    if (auto tag = s.Exec(ctx, sql, args); !tag) return FailWrap(tag.error(), "insert SRv6 locator");
  }
  return Ok();
}

Result<std::vector<store::SRv6Observation>> ScanObservations(const Rows& rows) {
  std::vector<store::SRv6Observation> out;
  out.reserve(rows.size());
  for (Row row : rows) {
    store::SRv6Observation o;
    if (auto st = row.Scan(o.AreaID, o.DeviceID, o.Data, o.ObservedAt); !st)
      return std::unexpected(st.error());
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

Status Store::ReplaceSRv6Observations(const Context& ctx, const std::string& area_id,
                                      const std::vector<store::SRv6Observation>& observations) {
  if (auto tag = Exec(ctx, "DELETE FROM srv6_observation WHERE area_id = $1::uuid", Args(area_id));
      !tag)
    return FailWrap(tag.error(), "clear SRv6 observations");
  for (const auto& o : observations) {
    auto tag = Exec(ctx,
                    "INSERT INTO srv6_observation (area_id, device_id, data, observed_at) "
                    "VALUES ($1::uuid, $2::uuid, $3::jsonb, NOW())",
                    Args(area_id, o.DeviceID, o.Data));
    if (!tag) return FailWrap(tag.error(), "insert SRv6 observation");
    if (auto st = InsertLocators(ctx, *this, area_id, o); !st) return st;
  }
  return Ok();
}

Result<std::vector<store::SRv6Observation>> Store::GetDeviceSRv6(const Context& ctx,
                                                                 const std::string& device_id) {
  auto rows = Query(ctx,
                    "SELECT o.area_id::text, o.device_id::text, o.data::text, o.observed_at\n"
                    "FROM srv6_observation o\n"
                    "JOIN device_area_membership dam\n"
                    "  ON dam.device_id = o.device_id AND dam.area_id = o.area_id\n"
                    "WHERE o.device_id = $1::uuid\n"
                    "ORDER BY o.area_id",
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "get device SRv6");
  return ScanObservations(*rows);
}

Result<std::vector<store::SRv6Observation>> Store::GetAreaSRv6(const Context& ctx,
                                                               const std::string& area_id) {
  auto rows = Query(ctx,
                    "SELECT area_id::text, device_id::text, data::text, observed_at\n"
                    "FROM srv6_observation WHERE area_id = $1::uuid ORDER BY device_id",
                    Args(area_id));
  if (!rows) return FailWrap(rows.error(), "get area SRv6");
  return ScanObservations(*rows);
}

Status Store::resolveSRv6Owners(const Context& ctx,
                                const std::vector<std::string>& evpn_instance_ids,
                                store::SRv6Service& service) {
  service.Owners.clear();
  service.Ownership = std::string(store::kSRv6OwnershipUnknown);
  if (service.SID.empty() || service.Status != "complete") return Ok();
  // A locator owns the SID when it holds it, was not leaked down from level 2 (locator
  // D bit 0x80), is neither external nor re-advertised (prefix flags X 0x80, R 0x40),
  // its device is still a member of its area, and its area's AS is that of one of the
  // instances. A device without a hostname reads as an empty name. Text keys sort by
  // bytes.
  static constexpr std::string_view kSQL =
      "SELECT DISTINCT l.device_id::text COLLATE \"C\", COALESCE(d.hostname, ''),\n"
      "       l.area_id::text COLLATE \"C\", l.locator::text COLLATE \"C\", l.mtid, l.algorithm\n"
      "FROM srv6_locator l\n"
      "JOIN device d ON d.id = l.device_id\n"
      "JOIN device_area_membership dam ON dam.device_id = l.device_id AND dam.area_id = l.area_id\n"
      "JOIN area a ON a.id = l.area_id\n"
      "JOIN protocol_instance pi ON pi.id = a.protocol_instance_id\n"
      "JOIN routing_domain rd ON rd.id = pi.routing_domain_id\n"
      "WHERE l.locator >>= $1::inet\n"
      "  AND (l.flags & 128) = 0\n"
      "  AND (COALESCE(l.prefix_flags, 0) & 192) = 0\n"
      "  AND rd.as_id IN (SELECT ei.as_id FROM evpn_instance ei WHERE ei.id = ANY($2::uuid[]))\n"
      "ORDER BY 1, 3, 4, 5, 6";
  auto rows = Query(ctx, kSQL, Args(service.SID, evpn_instance_ids));
  if (!rows) return FailWrap(rows.error(), "resolve SRv6 owners");
  std::vector<store::SRv6Owner> owners;
  std::set<std::string> devices;
  for (Row row : *rows) {
    store::SRv6Owner o;
    if (auto st = row.Scan(o.DeviceID, o.Hostname, o.AreaID, o.Locator, o.MTID, o.Algorithm); !st)
      return st;
    devices.insert(o.DeviceID);
    owners.push_back(std::move(o));
  }
  service.Owners = std::move(owners);
  if (devices.size() == 1) service.Ownership = std::string(store::kSRv6OwnershipUnique);
  else if (devices.size() > 1) service.Ownership = std::string(store::kSRv6OwnershipAmbiguous);
  return Ok();
}

}  // namespace lantix::store::postgres
