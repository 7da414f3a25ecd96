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

// The observations the first query lists (ID, RD, kind, encapsulation, name, stale, in
// the services' order), each with its route targets and members.
Result<std::vector<store::evpnObsRow>> LoadEVPNObservations(Store& s, const Context& ctx, std::string_view sql,
                                                            const Args& args) {
  auto rows = s.Query(ctx, sql, args);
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
  if (obs.empty()) return obs;

  auto rts = s.Query(ctx,
                     "SELECT instance_id::text, rt FROM evpn_instance_rt WHERE instance_id = ANY($1::uuid[]) "
                     "ORDER BY instance_id, rt",
                     Args(ids));
  if (!rts) return FailWrap(rts.error(), "list evpn instance rts");
  for (Row r : *rts) {
    std::string id, rt;
    if (auto st = r.Scan(id, rt); !st) return FailWrap(st.error(), "scan evpn rt");
    if (auto it = byID.find(id); it != byID.end()) obs[it->second].rts.push_back(std::move(rt));
  }

  auto members = s.Query(ctx,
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
  return obs;
}

// The segments of a network whose rows the filter selects, grouped by ESI.
Result<std::vector<store::EVPNSegmentRollup>> LoadEVPNSegments(Store& s, const Context& ctx, std::string_view sql,
                                                               const Args& args) {
  auto rows = s.Query(ctx, sql, args);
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

constexpr std::string_view kObservationColumns =
    "SELECT i.id::text, i.rd, i.service_kind, i.encap, i.name, i.stale\n"
    "FROM evpn_instance i JOIN autonomous_system a ON a.id = i.as_id\n";

constexpr std::string_view kSegmentColumns =
    "SELECT s.esi, host(s.pe_addr), COALESCE(s.pe_device_id::text, '')\n"
    "FROM evpn_ethernet_segment s JOIN autonomous_system a ON a.id = s.as_id\n";

}  // namespace

Result<std::vector<store::EVPNInstanceRollup>> Store::ListEVPNInstances(const Context& ctx,
                                                                        const std::string& network_id) {
  auto plan = PlanEVPNServices(ctx, network_id);
  if (!plan) return std::unexpected(plan.error());
  return ReadEVPNServices(ctx, *plan);
}

Result<std::vector<std::vector<std::string>>> Store::PlanEVPNServices(const Context& ctx,
                                                                      const std::string& network_id) {
  // What grouping and naming need, and no member: the IDs, RDs and names in load
  // order, then the route targets.
  auto rows = Query(ctx,
                    "SELECT i.id::text, i.rd, i.name\n"
                    "FROM evpn_instance i JOIN autonomous_system a ON a.id = i.as_id\n"
                    "WHERE a.network_id = $1::uuid\n"
                    "ORDER BY i.rd, i.id",
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "plan evpn services");
  std::vector<store::evpnObsRow> obs;
  obs.reserve(rows->size());
  for (Row r : *rows) {
    store::evpnObsRow o;
    if (auto st = r.Scan(o.id, o.rd, o.name); !st) return FailWrap(st.error(), "scan evpn instance");
    obs.push_back(std::move(o));
  }
  rows = Rows();
  // In the observations' own order, so that each target lands on its observation
  // without a map of the network's IDs.
  auto rts = Query(ctx,
                   "SELECT r.instance_id::text, r.rt FROM evpn_instance_rt r\n"
                   "JOIN evpn_instance i ON i.id = r.instance_id JOIN autonomous_system a ON a.id = i.as_id\n"
                   "WHERE a.network_id = $1::uuid ORDER BY i.rd, i.id, r.rt",
                   Args(network_id));
  if (!rts) return FailWrap(rts.error(), "plan evpn services");
  size_t at = 0;
  for (Row r : *rts) {
    std::string id, rt;
    if (auto st = r.Scan(id, rt); !st) return FailWrap(st.error(), "scan evpn rt");
    while (at < obs.size() && obs[at].id != id) ++at;
    // An observation added between the two reads is not in the plan.
    if (at == obs.size()) break;
    obs[at].rts.push_back(std::move(rt));
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& c : store::planEVPNServices(obs)) {
    auto& ids = out.emplace_back();
    ids.reserve(c.size());
    for (size_t i : c) ids.push_back(std::move(obs[i].id));
  }
  return out;
}

Result<std::vector<store::EVPNInstanceRollup>> Store::ReadEVPNServices(
    const Context& ctx, const std::vector<std::vector<std::string>>& services) {
  std::vector<std::string> ids;
  for (const auto& s : services) ids.insert(ids.end(), s.begin(), s.end());
  std::vector<store::EVPNInstanceRollup> out;
  if (ids.empty()) return out;
  auto obs = LoadEVPNObservations(*this, ctx,
                                  std::string(kObservationColumns) +
                                      "WHERE i.id = ANY($1::uuid[])\n"
                                      "ORDER BY i.rd, i.id",
                                  Args(ids));
  if (!obs) return std::unexpected(obs.error());
  std::unordered_map<std::string, size_t> at;
  for (size_t i = 0; i < obs->size(); ++i) at.emplace((*obs)[i].id, i);
  out.reserve(services.size());
  for (const auto& s : services) {
    // The service's observations in load order, as the plan had them; one removed
    // since the plan was made is left out, and a service left with none.
    std::vector<size_t> idx;
    for (const auto& id : s)
      if (auto it = at.find(id); it != at.end()) idx.push_back(it->second);
    if (idx.empty()) continue;
    std::sort(idx.begin(), idx.end());
    out.push_back(store::rollupEVPNService(*obs, idx));
  }
  return out;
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

  // Only the observations of this one's service: those joined to it through shared
  // route targets within its network, directly or through others.
  auto obs = LoadEVPNObservations(
      *this, ctx,
      std::string("WITH RECURSIVE service(id) AS (\n"
                  "  SELECT $1::uuid\n"
                  "  UNION\n"
                  "  SELECT o.instance_id FROM service\n"
                  "  JOIN evpn_instance_rt r ON r.instance_id = service.id\n"
                  "  JOIN evpn_instance_rt o ON o.rt = r.rt\n"
                  "  JOIN evpn_instance oi ON oi.id = o.instance_id\n"
                  "  JOIN autonomous_system oa ON oa.id = oi.as_id\n"
                  "  WHERE oa.network_id = $2::uuid)\n") +
          std::string(kObservationColumns) +
          "WHERE i.id IN (SELECT id FROM service)\n"
          "ORDER BY i.rd, i.id",
      Args(stored_id, network_id));
  if (!obs) return std::unexpected(obs.error());
  auto services = store::rollupEVPNInstances(*obs);
  store::EVPNInstanceDetail out;
  bool found = false;
  for (auto& s : services) {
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

  // The network's segments that share a PE with one of the service's members.
  std::vector<std::string> pes;
  for (const auto& m : out.Service.Members) pes.push_back(m.PEAddr);
  auto segments = LoadEVPNSegments(*this, ctx,
                                   std::string(kSegmentColumns) +
                                       "WHERE a.network_id = $1::uuid AND s.esi IN (\n"
                                       "  SELECT x.esi FROM evpn_ethernet_segment x\n"
                                       "  JOIN autonomous_system xa ON xa.id = x.as_id\n"
                                       "  WHERE xa.network_id = $1::uuid AND host(x.pe_addr) = ANY($2::text[]))\n"
                                       "ORDER BY s.esi, s.pe_addr",
                                   Args(network_id, pes));
  if (!segments) return std::unexpected(segments.error());
  out.Segments = std::move(*segments);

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
  return LoadEVPNSegments(*this, ctx,
                          std::string(kSegmentColumns) +
                              "WHERE a.network_id = $1::uuid\n"
                              "ORDER BY s.esi, s.pe_addr",
                          Args(network_id));
}

Result<std::vector<store::EVPNSegmentRollup>> Store::ListEVPNSegmentsAfter(
    const Context& ctx, const std::string& network_id, const std::optional<std::string>& after_esi, int limit) {
  // The page's ESIs first (keyset on the ESI, compared as the list sorts it), then
  // every row of those: a segment is never split between two pages.
  return LoadEVPNSegments(*this, ctx,
                          "WITH page AS (\n"
                          "  SELECT DISTINCT x.esi FROM evpn_ethernet_segment x\n"
                          "  JOIN autonomous_system xa ON xa.id = x.as_id\n"
                          "  WHERE xa.network_id = $1::uuid AND (NOT $2::boolean OR x.esi > $3)\n"
                          "  ORDER BY x.esi LIMIT $4)\n" +
                              std::string(kSegmentColumns) +
                              "WHERE a.network_id = $1::uuid AND s.esi IN (SELECT esi FROM page)\n"
                              "ORDER BY s.esi, s.pe_addr",
                          Args(network_id, after_esi.has_value(), after_esi.value_or(""),
                               static_cast<int64_t>(std::max(limit, 1))));
}

}  // namespace lantix::store::postgres
