/*
 * Groups EVPN observations into services and turns stored rows and grouped results into JSON.
 * planEVPNServices links observations through their route targets and answers positions into the
 * caller's vector; BuildService folds the observations at such positions into one rollup.
 * Positions mean something only for the same vector in the same order. rollupEVPNInstances runs
 * both steps, rollupEVPNService just the second for one service. The to_json overloads fill
 * ordered objects, so the order of the assignments is the order of the keys.
 */
#include "internal/store/evpn.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;

namespace {

// Union-find over observation positions, roots found with path halving.
struct Clusters {
  // A root is its own parent. Every position starts as one, so an observation without route
  // targets stays a cluster of one.
  std::vector<size_t> parent;
  explicit Clusters(size_t n) : parent(n) {
    for (size_t i = 0; i < n; ++i) parent[i] = i;
  }
  size_t find(size_t x) {
    while (parent[x] != x) {
      // Pointing x at its grandparent shortens the path for later lookups: with 3 under 2 under 1
      // under 0, find(3) puts 3 under 1 and goes on from 1.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
};

// Entries that differ only in fields not compared here, such as Reason, count as one service, and
// the first one met is kept.
bool SameSRv6Service(const SRv6Service& a, const SRv6Service& b) {
  return a.SID == b.SID && a.BaseSID == b.BaseSID && a.Behavior == b.Behavior && a.Status == b.Status;
}

// One PE's member while its sightings are folded in; fromStale tells whether what it holds so far
// came from stale observations.
struct memberAgg {
  EVPNMemberRollup m;
  bool fromStale = false;
};

// Folds in a sighting of equal standing (both live or both stale). Counts take the larger value,
// not the sum, so 10 and 50 MACs give 50. A VNI of 0 and an empty device ID count as unknown and
// are filled from the later sighting.
void MergeMember(EVPNMemberRollup& kept, const EVPNMemberRollup& m) {
  for (const auto& s : m.SRv6Services) {
    bool known = std::any_of(kept.SRv6Services.begin(), kept.SRv6Services.end(),
                             [&](const SRv6Service& k) { return SameSRv6Service(k, s); });
    if (!known) kept.SRv6Services.push_back(s);
  }
  kept.MACCount = std::max(kept.MACCount, m.MACCount);
  kept.IPCount = std::max(kept.IPCount, m.IPCount);
  if (kept.VNIOrLabel == 0) kept.VNIOrLabel = m.VNIOrLabel;
  if (kept.PEDeviceID.empty()) kept.PEDeviceID = m.PEDeviceID;
  kept.Oper = kept.Oper || m.Oper;
}

// A service's name: the first name an observation gives (in load order) that is not
// its RD, else the smallest RD.
// An empty RD is an RD like any other: it sorts first and so names the service.
std::string ServiceName(const std::vector<evpnObsRow>& obs, const std::vector<size_t>& idx) {
  // Null means no RD seen yet; an empty string could not mark that, since an empty RD is a valid
  // candidate.
  const std::string* smallest_rd = nullptr;
  for (size_t i : idx) {
    const evpnObsRow& o = obs[i];
    if (!o.name.empty() && o.name != o.rd) return o.name;
    if (!smallest_rd || o.rd < *smallest_rd) smallest_rd = &o.rd;
  }
  return smallest_rd ? *smallest_rd : std::string();
}

EVPNInstanceRollup BuildService(const std::vector<evpnObsRow>& obs, const std::vector<size_t>& idx) {
  EVPNInstanceRollup s;
  s.Observations = static_cast<int64_t>(idx.size());
  std::set<std::string> rds, rts;
  // allStale falls with the first live observation. An empty idx would leave it true, but
  // planEVPNServices yields no empty list.
  bool anyELAN = false, allStale = true;
  std::vector<std::string> order;  // PE addresses in first-seen order
  std::unordered_map<std::string, memberAgg> members;
  for (size_t i : idx) {
    const evpnObsRow& o = obs[i];
    s.InstanceIDs.push_back(o.id);
    rds.insert(o.rd);
    rts.insert(o.rts.begin(), o.rts.end());
    anyELAN = anyELAN || o.kind == kEVPNServiceELAN;
    if (s.Encap.empty()) s.Encap = o.encap;
    allStale = allStale && o.stale;
    for (const auto& m : o.members) {
      auto [it, fresh] = members.try_emplace(m.PEAddr);
      memberAgg& agg = it->second;
      if (fresh) {
        agg.m = m;
        agg.fromStale = o.stale;
        order.push_back(m.PEAddr);
      } else if (agg.fromStale && !o.stale) {
        // The live sighting replaces the whole member: a stale 50 MACs followed by a live 10 gives
        // 10, and the stale device ID and VNI go too.
        agg.m = m;
        agg.fromStale = false;
      } else if (!agg.fromStale && o.stale) {
        // a live sighting outranks a stale one
      } else {
        MergeMember(agg.m, m);
      }
    }
  }
  // One elan observation outweighs the others' kinds; without one, the first loaded observation's
  // kind stands.
  s.ServiceKind = anyELAN ? std::string(kEVPNServiceELAN) : (idx.empty() ? "" : obs[idx.front()].kind);
  s.RDs.assign(rds.begin(), rds.end());
  s.RTs.assign(rts.begin(), rts.end());
  s.Name = ServiceName(obs, idx);
  s.Stale = allStale;
  std::sort(order.begin(), order.end());
  for (const auto& pe : order) {
    // The count is read before the member is moved out, and order holds each PE once, so none is
    // summed or moved twice.
    s.MACCount += members[pe].m.MACCount;
    s.Members.push_back(std::move(members[pe].m));
  }
  return s;
}

}  // namespace

std::vector<std::vector<size_t>> planEVPNServices(const std::vector<evpnObsRow>& obs) {
  Clusters uf(obs.size());
  std::unordered_map<std::string, size_t> firstWithRT;
  for (size_t i = 0; i < obs.size(); ++i) {
    for (const auto& rt : obs[i].rts) {
      auto [it, fresh] = firstWithRT.try_emplace(rt, i);
      if (fresh) continue;
      const size_t a = uf.find(it->second), b = uf.find(i);
      // The root need not be the lowest position: for route targets {A}, {B}, {A,B}, position 2
      // goes under 0, then 0 goes under 1.
      if (a != b) uf.parent[b] = a;
    }
  }
  std::vector<std::vector<size_t>> clusters;
  std::unordered_map<size_t, size_t> clusterOf;  // root -> cluster number
  for (size_t i = 0; i < obs.size(); ++i) {
    // Scanning positions upward keeps each cluster ascending whichever position is its root, so
    // front() is its first loaded observation.
    auto [it, fresh] = clusterOf.try_emplace(uf.find(i), clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[it->second].push_back(i);
  }
  std::vector<std::string> names;
  names.reserve(clusters.size());
  for (const auto& c : clusters) names.push_back(ServiceName(obs, c));
  std::vector<size_t> order(clusters.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (names[a] != names[b]) return names[a] < names[b];
    // Names can repeat: two observations with the same RD and no route targets are two services.
    // The ID settles their order, which std::sort, not being stable, would not.
    return obs[clusters[a].front()].id < obs[clusters[b].front()].id;
  });
  std::vector<std::vector<size_t>> out;
  out.reserve(clusters.size());
  for (size_t i : order) out.push_back(std::move(clusters[i]));
  return out;
}

EVPNInstanceRollup rollupEVPNService(const std::vector<evpnObsRow>& obs, const std::vector<size_t>& positions) {
  return BuildService(obs, positions);
}

std::vector<EVPNInstanceRollup> rollupEVPNInstances(const std::vector<evpnObsRow>& obs) {
  std::vector<EVPNInstanceRollup> out;
  for (const auto& c : planEVPNServices(obs)) out.push_back(BuildService(obs, c));
  return out;
}

// ---- JSON ----

namespace {

// Nests stored JSON text as a value instead of a quoted string. Text that does not parse makes
// Json::parse throw.
Json Embedded(const std::string& text) {
  if (text.empty()) return Json(nullptr);
  return Json::parse(text);
}

// Adds to j without resetting it, so j must already be an object; the detail form relies on this
// to put its own keys on the same level.
void PutRollup(Json& j, const EVPNInstanceRollup& v) {
  j["name"] = v.Name;
  j["service_kind"] = v.ServiceKind;
  j["encap"] = v.Encap;
  // Starting from array() makes an empty list come out as [] and not as null.
  j["rds"] = Json::array();
  for (const auto& s : v.RDs) j["rds"].push_back(s);
  j["rts"] = Json::array();
  for (const auto& s : v.RTs) j["rts"].push_back(s);
  j["members"] = Json::array();
  for (const auto& m : v.Members) j["members"].push_back(m);
  j["mac_count"] = v.MACCount;
  j["stale"] = v.Stale;
  j["observations"] = v.Observations;
  j["instance_ids"] = Json::array();
  for (const auto& s : v.InstanceIDs) j["instance_ids"].push_back(s);
}

}  // namespace

void to_json(Json& j, const EVPNInstance& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["as_id"] = v.ASID;
  j["target_id"] = v.TargetID;
  j["rd"] = v.RD;
  j["service_kind"] = v.ServiceKind;
  j["encap"] = v.Encap;
  j["name"] = v.Name;
  j["stale"] = v.Stale;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
  j["updated_at"] = v.UpdatedAt;
}

void to_json(Json& j, const EVPNMember& v) {
  j = Json::object();
  if (!v.SRv6Services.empty()) j["srv6_services"] = Embedded(v.SRv6Services);
  j["id"] = v.ID;
  j["instance_id"] = v.InstanceID;
  j["pe_addr"] = v.PEAddr;
  if (v.PEDeviceID) j["pe_device_id"] = *v.PEDeviceID;
  j["vni_or_label"] = v.VNIOrLabel;
  j["mac_count"] = v.MACCount;
  j["ip_count"] = v.IPCount;
  j["etree_role"] = v.ETreeRole;
  j["oper"] = v.Oper;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void to_json(Json& j, const EVPNEthernetSegment& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["as_id"] = v.ASID;
  j["esi"] = v.ESI;
  j["pe_addr"] = v.PEAddr;
  if (v.PEDeviceID) j["pe_device_id"] = *v.PEDeviceID;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void to_json(Json& j, const EVPNMemberRollup& v) {
  j = Json::object();
  if (!v.SRv6Services.empty()) j["srv6_services"] = v.SRv6Services;
  j["pe_addr"] = v.PEAddr;
  if (!v.PEDeviceID.empty()) j["pe_device_id"] = v.PEDeviceID;
  j["vni_or_label"] = v.VNIOrLabel;
  j["mac_count"] = v.MACCount;
  j["ip_count"] = v.IPCount;
  j["oper"] = v.Oper;
}

void to_json(Json& j, const EVPNInstanceRollup& v) {
  j = Json::object();
  PutRollup(j, v);
}

void to_json(Json& j, const EVPNSegmentPE& v) {
  j = Json::object();
  j["pe_addr"] = v.PEAddr;
  if (!v.PEDeviceID.empty()) j["pe_device_id"] = v.PEDeviceID;
}

void to_json(Json& j, const EVPNSegmentRollup& v) {
  j = Json::object();
  j["esi"] = v.ESI;
  j["pes"] = Json::array();
  for (const auto& p : v.PEs) j["pes"].push_back(p);
}

void to_json(Json& j, const EVPNInstanceDetail& v) {
  j = Json::object();
  PutRollup(j, v.Service);
  j["segments"] = Json::array();
  for (const auto& s : v.Segments) j["segments"].push_back(s);
  j["recent_events"] = Json::array();
  for (const auto& e : v.RecentEvents) j["recent_events"].push_back(e);
}

}  // namespace lantix::store
