// The EVPN services users see, computed at read time from the observations: a
// network's services (three queries whatever its size), one service in detail with
// the owners of its SRv6 SIDs, its segments and its recent symptoms, and the
// network's Ethernet segments.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "internal/store/postgres/pgbinary.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The stored SRv6 service list of a member: null reads as none, anything but an array
// of objects fails.
Status DecodeSRv6Services(std::string_view text, std::vector<store::SRv6Service>& out) {
  out.clear();
  if (text.empty()) return Ok();
  auto j = ParseOrderedBoundedOrDiscarded(text);
  if (j.is_discarded()) return Fail(Code::kInternal, "srv6_services is not JSON");
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(Code::kInternal, "srv6_services is not a JSON array");
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(Code::kInternal, "srv6_services holds a non-object");
    try {
      out.push_back(e.get<store::SRv6Service>());
    } catch (const std::exception& ex) {
      return Fail(Code::kInternal, std::string("srv6_services: ") + ex.what());
    }
  }
  return Ok();
}

}  // namespace

Result<std::vector<store::EVPNInstanceRollup>> Store::ListEVPNInstances(const Context& ctx,
                                                                        const std::string& network_id) {
  auto rows = Query(ctx,
                    "SELECT i.id::text, i.rd, i.service_kind, i.encap, i.name, i.stale\n"
                    "FROM evpn_instance i JOIN autonomous_system a ON a.id = i.as_id\n"
                    "WHERE a.network_id = $1::uuid\n"
                    "ORDER BY i.rd, i.id",
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list evpn instances");
  std::vector<store::evpnObsRow> obs;
  obs.reserve(rows->size());
  std::unordered_map<std::string, size_t> byID;
  std::vector<std::string> ids;
  for (Row r : *rows) {
    store::evpnObsRow o;
    if (auto st = r.Scan(o.id, o.rd, o.kind, o.encap, o.name, o.stale); !st)
      return FailWrap(st.error(), "scan evpn instance");
    byID.emplace(o.id, obs.size());
    ids.push_back(o.id);
    obs.push_back(std::move(o));
  }
  if (obs.empty()) return std::vector<store::EVPNInstanceRollup>{};

  auto rts = Query(ctx,
                   "SELECT instance_id::text, rt FROM evpn_instance_rt WHERE instance_id = ANY($1::uuid[]) "
                   "ORDER BY instance_id, rt",
                   Args(ids));
  if (!rts) return FailWrap(rts.error(), "list evpn instance rts");
  for (Row r : *rts) {
    std::string id, rt;
    if (auto st = r.Scan(id, rt); !st) return FailWrap(st.error(), "scan evpn rt");
    if (auto it = byID.find(id); it != byID.end()) obs[it->second].rts.push_back(std::move(rt));
  }

  auto members = Query(ctx,
                       "SELECT instance_id::text, host(pe_addr), COALESCE(pe_device_id::text, ''),\n"
                       "       vni_or_label, mac_count, ip_count, oper, COALESCE(srv6_services::text, '')\n"
                       "FROM evpn_member WHERE instance_id = ANY($1::uuid[])\n"
                       "ORDER BY instance_id, pe_addr",
                       Args(ids));
  if (!members) return FailWrap(members.error(), "list evpn members");
  for (Row r : *members) {
    std::string id, srv6;
    store::EVPNMemberRollup m;
    if (auto st = r.Scan(id, m.PEAddr, m.PEDeviceID, m.VNIOrLabel, m.MACCount, m.IPCount, m.Oper, srv6);
        !st)
      return FailWrap(st.error(), "scan evpn member");
    if (auto st = DecodeSRv6Services(srv6, m.SRv6Services); !st)
      return FailWrap(st.error(), "scan evpn member");
    if (auto it = byID.find(id); it != byID.end()) obs[it->second].members.push_back(std::move(m));
  }
  return store::rollupEVPNInstances(obs);
}

Result<store::EVPNInstanceDetail> Store::GetEVPNInstance(const Context& ctx,
                                                         const std::string& instance_id) {
  // An ID that is no UUID names no instance: the caller's not-found, not a database
  // error from the cast.
  std::string uuid_bytes;
  if (!pgbinary::ParseUUID(instance_id, uuid_bytes)) return std::unexpected(ErrNoRows());
  auto net = QueryRow(ctx,
                      "SELECT a.network_id::text, i.id::text FROM evpn_instance i\n"
                      "JOIN autonomous_system a ON a.id = i.as_id WHERE i.id = $1::uuid",
                      Args(instance_id));
  if (!net) {
    if (IsNoRows(net.error())) return std::unexpected(net.error());
    return FailWrap(net.error(), "get evpn instance network");
  }
  // The stored form of the ID (lower case), which the services list.
  std::string network_id, stored_id;
  if (auto st = net->Scan(network_id, stored_id); !st) return FailWrap(st.error(), "get evpn instance network");

  auto services = ListEVPNInstances(ctx, network_id);
  if (!services) return std::unexpected(services.error());
  store::EVPNInstanceDetail out;
  bool found = false;
  for (auto& s : *services) {
    if (std::find(s.InstanceIDs.begin(), s.InstanceIDs.end(), stored_id) != s.InstanceIDs.end()) {
      out.Service = std::move(s);
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected(ErrNoRows());

  for (auto& m : out.Service.Members) {
    for (auto& svc : m.SRv6Services) {
      if (auto st = resolveSRv6Owners(ctx, out.Service.InstanceIDs, svc); !st) return std::unexpected(st.error());
    }
  }

  auto segments = ListEVPNSegments(ctx, network_id);
  if (!segments) return std::unexpected(segments.error());
  for (auto& seg : *segments) {
    bool shared = false;
    for (const auto& pe : seg.PEs) {
      for (const auto& m : out.Service.Members) shared = shared || pe.PEAddr == m.PEAddr;
    }
    if (shared) out.Segments.push_back(std::move(seg));
  }

  std::string key;
  for (const auto& rt : out.Service.RTs) {
    if (!key.empty()) key += ",";
    key += rt;
  }
  auto events = ListEVPNSymptomEvents(ctx, key, out.Service.RDs, 20);
  if (!events) return std::unexpected(events.error());
  out.RecentEvents = std::move(*events);
  return out;
}

Result<std::vector<store::TopologyEvent>> Store::ListEVPNSymptomEvents(const Context& ctx,
                                                                       const std::string& rt_key,
                                                                       const std::vector<std::string>& rds,
                                                                       int limit) {
  if (limit <= 0) limit = 20;
  auto rows = Query(ctx,
                    "SELECT " + topologyEventColumns() +
                        "\nFROM topology_event e\n"
                        "WHERE e.event_type IN ('evpn_mac_move', 'evpn_pe_lost')\n"
                        "  AND e.event_time >= NOW() - INTERVAL '30 days'\n"
                        "  AND (e.detail->>'evi_rt' = $1 OR e.detail->>'rd' = ANY($2::text[]))\n"
                        "ORDER BY e.event_time DESC, e.id DESC LIMIT $3",
                    Args(rt_key, rds, static_cast<int64_t>(limit)));
  if (!rows) return FailWrap(rows.error(), "list evpn symptom events");
  std::vector<store::TopologyEvent> out;
  out.reserve(rows->size());
  for (Row r : *rows) {
    store::TopologyEvent e;
    if (auto st = scanTopologyEvent(r, e); !st) return FailWrap(st.error(), "scan evpn symptom event");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<store::EVPNSegmentRollup>> Store::ListEVPNSegments(const Context& ctx,
                                                                      const std::string& network_id) {
  auto rows = Query(ctx,
                    "SELECT s.esi, host(s.pe_addr), COALESCE(s.pe_device_id::text, '')\n"
                    "FROM evpn_ethernet_segment s JOIN autonomous_system a ON a.id = s.as_id\n"
                    "WHERE a.network_id = $1::uuid\n"
                    "ORDER BY s.esi, s.pe_addr",
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list evpn segments");
  std::vector<store::EVPNSegmentRollup> out;
  for (Row r : *rows) {
    std::string esi;
    store::EVPNSegmentPE pe;
    if (auto st = r.Scan(esi, pe.PEAddr, pe.PEDeviceID); !st) return FailWrap(st.error(), "scan evpn segment");
    if (out.empty() || out.back().ESI != esi) out.push_back(store::EVPNSegmentRollup{esi, {}});
    out.back().PEs.push_back(std::move(pe));
  }
  return out;
}

}  // namespace lantix::store::postgres
