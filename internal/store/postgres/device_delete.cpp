// Deleting a device: the row goes with everything that references it, and its
// addresses leave the seed lists of the EIGRP recorders of its network, which hold
// them inside their stored configuration rather than by reference.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Joins the addresses for the log entries of DeleteDevice; an empty list gives an empty text.
std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// The recorder's seeds: the distinct non-empty texts of `targets` in order, then
// `target` when it is a non-empty text not already among them.
std::vector<std::string> EigrpSeedList(const nlohmann::json& snmp) {
  std::vector<std::string> seeds;
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || std::find(seeds.begin(), seeds.end(), s) != seeds.end()) return;
    seeds.push_back(s);
  };
  // A missing `targets`, or one that isn't an array, counts as empty, so `target` alone can still
  // supply a seed.
  if (auto it = snmp.find("targets"); it != snmp.end() && it->is_array()) {
    for (const auto& v : *it) add(v);
  }
  if (auto it = snmp.find("target"); it != snmp.end()) add(*it);
  return seeds;
}

}  // namespace

Result<std::vector<std::string>> Store::deviceSeedAddresses(const Context& ctx,
                                                            const std::string& device_id) {
  auto rows = Query(ctx,
                    "SELECT DISTINCT a FROM ("
                    "SELECT hostname AS a FROM snmp_target WHERE device_id = $1::uuid "
                    "UNION ALL SELECT host(router_id) FROM device WHERE id = $1::uuid "
                    "UNION ALL SELECT host(address) FROM device_address WHERE device_id = $1::uuid"
                    ") s WHERE a IS NOT NULL AND a <> '' ORDER BY a",
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), fmt::format("read seed addresses for device {}", device_id));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    std::string a;
    if (auto st = row.Scan(a); !st) return FailWrap(st.error(), "scan seed address");
    out.push_back(std::move(a));
  }
  return out;
}

// Prefers the network reached through the device's areas, then a direct network membership, taking
// the first by name in either case. The final '' in COALESCE guarantees one non-NULL row, so a
// device without a network, or an unknown one, yields an empty name rather than a no-rows error.
Result<std::string> Store::deviceNetworkName(const Context& ctx, const std::string& device_id) {
  auto rows = QueryRow(
      ctx,
      "SELECT COALESCE("
      "(SELECT n.name FROM device_area_membership m JOIN area a ON a.id = m.area_id "
      " JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
      " JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
      " JOIN autonomous_system s ON s.id = rd.as_id JOIN network n ON n.id = s.network_id "
      " WHERE m.device_id = $1::uuid ORDER BY n.name LIMIT 1), "
      "(SELECT n.name FROM device_network_membership dnm JOIN network n ON n.id = dnm.network_id "
      " WHERE dnm.device_id = $1::uuid ORDER BY n.name LIMIT 1), '')",
      Args(device_id));
  const std::string phrase = fmt::format("resolve network for device {}", device_id);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::string name;
  if (auto st = rows->Scan(name); !st) return FailWrap(st.error(), phrase);
  return name;
}

// Removes `addresses` from the seeds of the network's recorders and returns how many recorders
// were rewritten. A seed goes only when its text matches exactly. Call it inside a transaction,
// since the row locks must last until the updates below; locking in id order keeps two prunes of
// the same network from taking the rows in opposite orders.
Result<int64_t> Store::pruneEigrpRecorderSeeds(const Context& ctx, const std::string& network,
                                               const std::vector<std::string>& addresses) {
  // Locked until the deletion's transaction ends, so a concurrent edit waits and
  // then sees the pruned list with its raised version.
  auto rows = Query(ctx,
                    "SELECT id::text, config::text FROM collector_config "
                    "WHERE config->>'discovery_mode' = 'eigrp-snmp' "
                    "AND config->'hierarchy'->>'network' = $1::text ORDER BY id FOR UPDATE",
                    Args(network));
  if (!rows) return FailWrap(rows.error(), "list EIGRP recorders for seed prune");

  // The new seed members of one recorder. An absent `target` binds as SQL NULL, which tells the
  // UPDATE to remove the member.
  struct Rewrite {
    std::string id;
    std::string targets;  // JSON array text
    std::optional<std::string> target;
  };
  std::vector<Rewrite> rewrites;
  for (Row row : *rows) {
    std::string id, config_text;
    if (auto st = row.Scan(id, config_text); !st)
      return FailWrap(st.error(), "scan EIGRP recorder for seed prune");
    nlohmann::json config;
    try {
      config = ParseBoundedOrThrow(config_text);
    } catch (const nlohmann::json::exception& e) {
      // An undecodable configuration isn't skipped: the error passes up through DeleteDevice, so
      // the deletion reports failure.
      return Fail(Code::kInvalid, fmt::format("decode EIGRP recorder config: {}", e.what()));
    }
    if (!config.is_object()) continue;
    auto snmp = config.find("snmp");
    if (snmp == config.end() || !snmp->is_object()) continue;
    std::vector<std::string> seeds = EigrpSeedList(*snmp);
    std::vector<std::string> kept;
    for (auto& s : seeds) {
      if (std::find(addresses.begin(), addresses.end(), s) == addresses.end()) kept.push_back(s);
    }
    // Equal sizes mean that none of the addresses was a seed. Such a recorder isn't written, so
    // its config_version doesn't rise without a change.
    if (kept.size() == seeds.size()) continue;
    Rewrite r{std::move(id), {}, std::nullopt};
    try {
      // dump() throws on text that isn't valid UTF-8, hence the catch.
      r.targets = nlohmann::json(kept).dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Code::kInternal, fmt::format("encode pruned EIGRP recorder config: {}", e.what()));
    }
    if (!kept.empty()) r.target = kept.front();
    rewrites.push_back(std::move(r));
  }

  // Only the two seed members change, and they change inside the database, so every
  // other member (numbers with all their digits included) stays exactly as stored.
  for (const auto& r : rewrites) {
    // The CASE is needed because jsonb_set returns NULL when its new value is NULL, which would
    // wipe out the whole config instead of one member. The `snmp` object was checked above, and
    // jsonb_set adds `targets` to it where only `target` existed.
    auto res = Exec(ctx,
                    "UPDATE collector_config SET config = CASE WHEN $3::text IS NULL "
                    "THEN jsonb_set(config, '{snmp,targets}', $2::jsonb) #- '{snmp,target}' "
                    "ELSE jsonb_set(jsonb_set(config, '{snmp,targets}', $2::jsonb), "
                    "'{snmp,target}', to_jsonb($3::text)) END, "
                    "config_version = config_version + 1, updated_at = NOW() WHERE id = $1::uuid",
                    Args(r.id, r.targets, r.target));
    if (!res) return FailWrap(res.error(), "prune EIGRP recorder seeds");
  }
  return static_cast<int64_t>(rewrites.size());
}

// Addresses and network are read before the DELETE because the rows that hold them go with the
// device. Reads, deletion and pruning share one transaction through `tx`; calling the outer store
// here instead would step outside it.
Status Store::DeleteDevice(const Context& ctx, const std::string& device_id) {
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    auto addresses = tx.deviceSeedAddresses(ctx, device_id);
    if (!addresses) return Fail(addresses.error());
    auto network = tx.deviceNetworkName(ctx, device_id);
    if (!network) return Fail(network.error());
    auto res = tx.Exec(ctx, "DELETE FROM device WHERE id = $1::uuid", Args(device_id));
    if (!res) return FailWrap(res.error(), fmt::format("delete device {}", device_id));
    // An unknown id is noticed only here, since both reads above succeed with empty results for
    // it.
    if (res->RowsAffected() == 0)
      return Fail(NotFoundError(fmt::format("device {} not found", device_id)));
    // Without a network there is no way to select the recorders, so the deletion stands and the
    // warning records the addresses that may still be listed as seeds.
    if (network->empty()) {
      tx.Log().Warn("deleted device has no resolvable network; EIGRP recorder seeds left untouched",
                    {logging::String("device_id", device_id),
                     logging::String("addresses", JoinAddresses(*addresses))});
      return Ok();
    }
    auto pruned = tx.pruneEigrpRecorderSeeds(ctx, *network, *addresses);
    if (!pruned) return Fail(pruned.error());
    // Zero is normal, when no recorder listed the device, and isn't logged.
    if (*pruned > 0) {
      tx.Log().Info("removed deleted device from EIGRP recorder seed lists",
                    {logging::String("device_id", device_id), logging::String("network", *network),
                     logging::String("addresses", JoinAddresses(*addresses)),
                     logging::Int("recorders", *pruned)});
    }
    return Ok();
  });
}

}  // namespace lantix::store::postgres
