// IS-IS identities: the store side of tying a node known only by its system ID (and
// so carrying a synthetic 198.18.0.0/15 router ID) to a device already known under a
// real one, and the area addresses each router advertises per protocol instance.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// "0100.0000.0001" gives "01:00:00:00:00:01" (letter case kept); any other shape of
// system ID gives no chassis ID to look for.
std::optional<std::string> ChassisIDCandidate(const std::string& system_id) {
  // The length test comes first so that indexes 4 and 9 are in range. The characters between the
  // dots are not checked to be hex digits; the result only serves for a text comparison with
  // device.chassis_id.
  if (system_id.size() != 14 || system_id[4] != '.' || system_id[9] != '.') return std::nullopt;
  std::string digits;
  for (char c : system_id)
    if (c != '.') digits += c;
  // A further dot can pass the shape test: "01.0.0000.0001" has 14 characters and dots at 4 and 9,
  // but leaves 11 characters here. The pairing loop below needs exactly 12.
  if (digits.size() != 12) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i) out += ':';
    out.append(digits, i, 2);
  }
  return out;
}

// Devices whose router ID is not one of the synthetic IS-IS identities.
constexpr std::string_view kRealRouterID =
    "host(d.router_id) NOT LIKE '198.18.%' AND host(d.router_id) NOT LIKE '198.19.%'";

}  // namespace

// Matches the system ID alone and does not filter on the router ID, so a device with a synthetic
// router ID can come back. GetDeviceBySystemIDOrChassisID leaves those out. An unknown system ID
// is an error that satisfies IsNoRows, not an empty device.
Result<store::Device> Store::GetDeviceBySystemID(const Context& ctx, const std::string& system_id) {
  const std::string phrase = fmt::format("get device by system_id {}", system_id);
  auto rows = QueryRow(
      ctx, fmt::format("SELECT {} FROM device d WHERE d.system_id = $1", kDeviceSelectList),
      Args(system_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  auto d = scanDevice((*rows)[0]);
  if (!d) return FailWrap(d.error(), phrase);
  return d;
}

// Finds the real device behind a system ID in one query that gathers the candidates of four rules
// and keeps the best ranked: 0 for the system ID, 1 for the hostname within the network, 2 for a
// hostname held by one real device, 3 for the chassis ID. The router ID filter stands outside the
// OR, so a synthetic device is dropped even when it holds the very system ID asked for.
Result<store::Device> Store::GetDeviceBySystemIDOrChassisID(const Context& ctx,
                                                            const std::string& system_id,
                                                            const std::string& hostname,
                                                            const std::string& network_id) {
  const std::string phrase =
      fmt::format("get device by system_id/hostname/chassis_id {}", system_id);
  // An empty string cannot be cast to uuid and would fail the whole query; as NULL it merely
  // switches the in-network rule off.
  std::optional<std::string> network;
  if (!network_id.empty()) network = network_id;
  // $1 system ID, $2 hostname ("" for none), $3 network (NULL for none), $4 chassis ID
  // candidate (NULL for none). A hostname shared by several real devices matches only
  // within the given network.
  const std::string in_network =
      "($2::text <> '' AND $3::uuid IS NOT NULL AND d.hostname = $2::text AND EXISTS ("
      "SELECT 1 FROM device_network_membership m "
      "WHERE m.device_id = d.id AND m.network_id = $3::uuid))";
  // The subquery counts real devices only, so a synthetic twin with the same hostname does not
  // make the name ambiguous: one real device plus one twin still counts 1. The in_network text
  // goes into both WHERE and ORDER BY, which keeps the filter and its rank the same test.
  const std::string sql = fmt::format(
      "SELECT {cols} FROM device d "
      "WHERE {real} AND ("
      "  d.system_id = $1::text"
      "  OR {in_network}"
      "  OR ($2::text <> '' AND d.hostname = $2::text AND ("
      "      SELECT count(*) FROM device x WHERE x.hostname = $2::text"
      "      AND host(x.router_id) NOT LIKE '198.18.%' AND host(x.router_id) NOT LIKE '198.19.%'"
      "    ) = 1)"
      "  OR ($4::text IS NOT NULL AND d.chassis_id = $4::text)) "
      "ORDER BY CASE WHEN d.system_id = $1::text THEN 0"
      "              WHEN {in_network} THEN 1"
      "              WHEN $2::text <> '' AND d.hostname = $2::text THEN 2"
      "              ELSE 3 END "
      "LIMIT 1",
      fmt::arg("cols", kDeviceSelectList), fmt::arg("real", kRealRouterID),
      fmt::arg("in_network", in_network));
  auto rows = QueryRow(ctx, sql, Args(system_id, hostname, network, ChassisIDCandidate(system_id)));
  if (!rows) return FailWrap(rows.error(), phrase);
  auto d = scanDevice((*rows)[0]);
  if (!d) return FailWrap(d.error(), phrase);
  return d;
}

// Frees a system ID so that another device can take it; while one device holds it, giving it to a
// second is refused. The IS NOT NULL condition makes the row count meaningful: a first call
// returns true, a repeat or an unknown router ID returns false. Text that is no address fails in
// the inet cast.
Result<bool> Store::ClearDeviceSystemID(const Context& ctx, const std::string& router_id) {
  auto tag = Exec(ctx,
                  "UPDATE device SET system_id = NULL, updated_at = NOW() "
                  "WHERE router_id = $1::inet AND system_id IS NOT NULL",
                  Args(router_id));
  if (!tag) return FailWrap(tag.error(), fmt::format("clear device system_id {}", router_id));
  return tag->RowsAffected() > 0;
}

// Makes the stored set equal to the given list for one device and instance. With 49.0001 and
// 49.0002 stored, a call with 49.0003 and 49.0002 deletes the first, keeps the second and adds the
// third. No transaction is opened here, so an insert that fails leaves the delete and the earlier
// inserts in place.
Status Store::UpsertISISAreaAddresses(const Context& ctx, const std::string& device_id,
                                      const std::string& protocol_instance_id,
                                      const std::vector<std::string>& area_addresses) {
  // For an empty list, = ANY over an empty array is false and NOT makes it true, so all addresses
  // of this device and instance go.
  auto del = Exec(ctx,
                  "DELETE FROM isis_area_address WHERE device_id = $1::uuid "
                  "AND protocol_instance_id = $2::uuid AND NOT (area_address = ANY($3::text[]))",
                  Args(device_id, protocol_instance_id, area_addresses));
  if (!del) return FailWrap(del.error(), "delete stale isis area addresses");
  // DO NOTHING covers the addresses the delete kept as well as one that occurs twice in the list.
  for (const auto& addr : area_addresses) {
    auto ins = Exec(ctx,
                    "INSERT INTO isis_area_address (device_id, protocol_instance_id, area_address) "
                    "VALUES ($1::uuid, $2::uuid, $3) ON CONFLICT DO NOTHING",
                    Args(device_id, protocol_instance_id, addr));
    if (!ins) return FailWrap(ins.error(), fmt::format("upsert isis area address {}", addr));
  }
  return Ok();
}

// Devices count through their area memberships, and DISTINCT keeps a device in two areas from
// counting twice. The aggregate has no GROUP BY, so an instance without devices still yields one
// row of zeros. A device whose protocols_supported is NULL adds to none of the three counts.
Result<std::vector<store::ISISAddressFamily>> Store::GetISISAddressFamilies(
    const Context& ctx, const std::string& protocol_instance_id) {
  auto rows = QueryRow(
      ctx,
      "WITH areas AS (SELECT id FROM area WHERE protocol_instance_id = $1::uuid), "
      "devs AS (SELECT DISTINCT m.device_id FROM device_area_membership m "
      "         JOIN areas a ON a.id = m.area_id), "
      "counts AS (SELECT count(*) FILTER (WHERE 204 = ANY(d.protocols_supported)) AS v4, "
      "                  count(*) FILTER (WHERE 142 = ANY(d.protocols_supported)) AS v6, "
      "                  count(*) FILTER (WHERE d.protocols_supported IS NOT NULL) AS tlv "
      "           FROM device d JOIN devs ON devs.device_id = d.id) "
      "SELECT v4, v6, tlv, "
      "  EXISTS (SELECT 1 FROM stub_network s JOIN areas a ON a.id = s.area_id "
      "          WHERE family(s.network) = 4), "
      "  EXISTS (SELECT 1 FROM stub_network s JOIN areas a ON a.id = s.area_id "
      "          WHERE family(s.network) = 6), "
      "  EXISTS (SELECT 1 FROM isis_area_address WHERE protocol_instance_id = $1::uuid) "
      "FROM counts",
      Args(protocol_instance_id));
  if (!rows) return FailWrap(rows.error(), "get isis address families");
  int64_t v4 = 0, v6 = 0, tlv = 0;
  bool v4_data = false, v6_data = false, clns_data = false;
  if (auto st = rows->Scan(v4, v6, tlv, v4_data, v6_data, clns_data); !st)
    return FailWrap(st.error(), "get isis address families");
  // Once any device has reported its NLPIDs they decide which IP families are offered;
  // before that, the presence of prefixes does.
  const bool reported = tlv > 0;
  // Visible follows the reported NLPIDs once there are any, Enabled follows the stored prefixes
  // throughout, so the two can differ. One device reporting 204 alone, plus an IPv6 stub network,
  // gives ipv6 Visible false and Enabled true.
  return std::vector<store::ISISAddressFamily>{
      {.Name = "ipv4", .Visible = reported ? v4 > 0 : v4_data, .Enabled = v4_data},
      {.Name = "ipv6", .Visible = reported ? v6 > 0 : v6_data, .Enabled = v6_data},
      {.Name = "clns", .Visible = true, .Enabled = clns_data},
  };
}

// The "C" collation sorts the addresses by byte value, so their order does not change with the
// locale of the database.
Result<std::vector<store::ISISAreaAddress>> Store::ListISISAreaAddresses(
    const Context& ctx, const std::string& protocol_instance_id) {
  auto rows = Query(ctx,
                    "SELECT device_id::text, protocol_instance_id::text, area_address "
                    "FROM isis_area_address WHERE protocol_instance_id = $1::uuid "
                    "ORDER BY device_id, area_address COLLATE \"C\"",
                    Args(protocol_instance_id));
  if (!rows) return FailWrap(rows.error(), "list isis area addresses");
  std::vector<store::ISISAreaAddress> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    store::ISISAreaAddress a;
    if (auto st = row.Scan(a.DeviceID, a.ProtocolInstanceID, a.AreaAddress); !st)
      return FailWrap(st.error(), "scan isis area address");
    out.push_back(std::move(a));
  }
  return out;
}

// A device without addresses in this instance gets no key at all, so callers must allow for a
// missing entry.
Result<std::map<std::string, std::vector<std::string>>> Store::ListISISAreaAddressesByDevices(
    const Context& ctx, const std::string& protocol_instance_id,
    const std::vector<std::string>& device_ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT device_id::text, area_address FROM isis_area_address "
                    "WHERE protocol_instance_id = $1::uuid AND device_id = ANY($2::uuid[]) "
                    "ORDER BY device_id, area_address COLLATE \"C\"",
                    Args(protocol_instance_id, device_ids));
  if (!rows) return FailWrap(rows.error(), "list isis area addresses by devices");
  for (Row row : *rows) {
    std::string device, addr;
    if (auto st = row.Scan(device, addr); !st)
      return FailWrap(st.error(), "scan isis area address");
    // Rows come sorted by address within a device, so appending keeps each vector in that order.
    out[device].push_back(std::move(addr));
  }
  return out;
}

}  // namespace lantix::store::postgres
