#include "internal/whatif/model_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "internal/store/store.h"

namespace lantix::whatif {

using paths::PerAreaData;

std::unique_ptr<PerAreaData> clonePerAreaData(const PerAreaData& m) {
  auto c = m.Clone();
  c->topoCache = nullptr;
  return c;
}

store::TopologyGraph* ModelEditor::graph(const std::string& area) {
  auto it = m_.graphs.find(area);
  if (it == m_.graphs.end()) return nullptr;
  auto own = owned_.find(area);
  if (own != owned_.end() && it->second == own->second) return own->second.get();
  auto copy = std::make_shared<store::TopologyGraph>(*it->second);
  it->second = copy;
  owned_[area] = copy;
  return copy.get();
}

std::string hypotheticalLinkID(const std::string& source, const std::string& target, size_t index) {
  return fmt::format("hyp-{}-{}-{}", source.substr(0, 8), target.substr(0, 8), index);
}

namespace {

bool joins(const store::Link& l, const std::string& a, const std::string& b) {
  return (l.SourceDeviceID == a && l.DestDeviceID == b) || (l.SourceDeviceID == b && l.DestDeviceID == a);
}

// The areas whose graph holds a link for which `pred` is true: only those are copied.
template <class P>
std::vector<std::string> areasWith(const PerAreaData& m, P pred) {
  std::vector<std::string> out;
  for (const auto& [area, g] : m.graphs)
    if (std::any_of(g->Links.begin(), g->Links.end(), pred)) out.push_back(area);
  return out;
}

int clampCost(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

void insertSorted(std::vector<std::string>& list, const std::string& v) {
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) list.insert(it, v);
}

}  // namespace

void applyLinkFailure(ModelEditor& ed, const std::string& link_id, const std::string& src, const std::string& dst) {
  PerAreaData& m = ed.model();
  DevicePair found;
  for (const auto& area : areasWith(m, [&](const store::Link& l) { return l.ID == link_id; })) {
    for (auto& l : ed.graph(area)->Links) {
      if (l.ID != link_id) continue;
      l.State = "down";
      found = DevicePair{l.SourceDeviceID, l.DestDeviceID};
    }
  }
  const DevicePair pair = found.src.empty() ? DevicePair{src, dst} : found;
  if (!pair.src.empty()) {
    auto hit = [&](const store::Link& l) { return l.State != "down" && joins(l, pair.src, pair.dst); };
    for (const auto& area : areasWith(m, hit))
      for (auto& l : ed.graph(area)->Links)
        if (hit(l)) l.State = "down";
  }
  m.resetSPFMemo();
}

void applyNodeFailure(ModelEditor& ed, const std::string& device) {
  PerAreaData& m = ed.model();
  std::vector<std::string> touched;
  for (const auto& [area, g] : m.graphs) {
    bool t = std::any_of(g->Devices.begin(), g->Devices.end(), [&](const auto& d) { return d.ID == device; }) ||
             std::any_of(g->Links.begin(), g->Links.end(), [&](const auto& l) {
               return l.SourceDeviceID == device || l.DestDeviceID == device;
             });
    if (t) touched.push_back(area);
  }
  for (const auto& area : touched) {
    store::TopologyGraph* g = ed.graph(area);
    for (auto& l : g->Links)
      if (l.SourceDeviceID == device || l.DestDeviceID == device) l.State = "down";
    std::erase_if(g->Devices, [&](const store::Device& d) { return d.ID == device; });
  }
  if (m.hasDevice(device)) ed.tables().devices.erase(device);
  m.resetSPFMemo();
}

void applyCostChange(ModelEditor& ed, const std::string& link_id, const std::string& direction, int64_t new_forward,
                     int64_t new_reverse, const std::string& src, const std::string& dst) {
  PerAreaData& m = ed.model();
  DevicePair pair{src, dst};
  for (const auto& [area, g] : m.graphs) {
    auto it = std::find_if(g->Links.begin(), g->Links.end(),
                           [&](const store::Link& l) { return l.ID == link_id && !l.SourceDeviceID.empty(); });
    if (it != g->Links.end()) {
      pair = DevicePair{it->SourceDeviceID, it->DestDeviceID};
      break;
    }
  }
  if (pair.src.empty()) {
    m.resetSPFMemo();
    return;
  }
  // The value for the sense pair source -> destination and the one for the way back;
  // a value of 0 or less writes nothing (it would take the direction out of service).
  const bool fwd_only = direction == "forward", rev_only = direction == "reverse";
  const bool write_ab = !rev_only && new_forward > 0;
  const bool write_ba = !fwd_only && new_reverse > 0;
  auto hit = [&](const store::Link& l) { return joins(l, pair.src, pair.dst); };
  if (write_ab || write_ba) {
    for (const auto& area : areasWith(m, hit)) {
      for (auto& l : ed.graph(area)->Links) {
        if (!hit(l)) continue;
        const bool same = l.SourceDeviceID == pair.src;
        int& ab = same ? l.CostForward : l.CostReverse;  // the link's cost in the sense src -> dst
        int& ba = same ? l.CostReverse : l.CostForward;
        if (write_ab) ab = clampCost(new_forward);
        if (write_ba) ba = clampCost(new_reverse);
      }
    }
  }
  m.resetSPFMemo();
}

void applyHypotheticalNode(ModelEditor& ed, const SimulationMutation& mu) {
  auto& e = ed.tables().devices[mu.DeviceID];
  e.routerID = mu.DeviceID;
  if (!mu.DisplayName.empty()) e.hostname = mu.DisplayName;
  ed.model().resetSPFMemo();
}

void applyHypotheticalLink(ModelEditor& ed, size_t index, const SimulationMutation& mu) {
  PerAreaData& m = ed.model();
  if (!m.graphs.contains(mu.AreaID)) {
    m.resetSPFMemo();
    return;
  }
  store::TopologyGraph* g = ed.graph(mu.AreaID);
  store::Link l;
  l.ID = hypotheticalLinkID(mu.SourceDeviceID, mu.TargetDeviceID, index);
  l.SourceDeviceID = mu.SourceDeviceID;
  l.DestDeviceID = mu.TargetDeviceID;
  l.CostForward = static_cast<int>(std::clamp<int64_t>(mu.CostForward, INT_MIN, INT_MAX));
  l.CostReverse = static_cast<int>(std::clamp<int64_t>(mu.CostReverse, INT_MIN, INT_MAX));
  l.State = "up";
  l.LinkType = "point_to_point";
  l.AreaID = mu.AreaID;
  g->Links.push_back(std::move(l));
  for (const std::string* dev : {&mu.SourceDeviceID, &mu.TargetDeviceID}) {
    auto& e = ed.tables().devices[*dev];
    insertSorted(e.areas, mu.AreaID);
    if (e.areas.size() > 1) e.isABR = true;
    if (std::none_of(g->Devices.begin(), g->Devices.end(), [&](const auto& d) { return d.ID == *dev; })) {
      store::Device d;
      d.ID = *dev;
      d.RouterID = e.routerID;
      d.Hostname = e.hostname;
      d.DeviceType = "router";
      g->Devices.push_back(std::move(d));
    }
  }
  m.resetSPFMemo();
}

std::set<std::string> applyMutations(PerAreaData& copy, const std::vector<SimulationMutation>& mutations,
                                     const DevicePairs& pairs) {
  ModelEditor ed(copy);
  for (const auto& mu : mutations)
    if (mu.Type == kHypotheticalNode) applyHypotheticalNode(ed, mu);
  std::set<std::string> failed;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& mu = mutations[i];
    DevicePair pair;
    if (auto it = pairs.find(mu.LinkID); it != pairs.end()) pair = it->second;
    if (mu.Type == kLinkFailure) {
      applyLinkFailure(ed, mu.LinkID, pair.src, pair.dst);
    } else if (mu.Type == kNodeFailure) {
      applyNodeFailure(ed, mu.DeviceID);
      failed.insert(mu.DeviceID);
    } else if (mu.Type == kCostChange) {
      applyCostChange(ed, mu.LinkID, mu.Direction, mu.NewCostForward, mu.NewCostReverse, pair.src, pair.dst);
    } else if (mu.Type == kHypotheticalLink) {
      applyHypotheticalLink(ed, i, mu);
    }
  }
  return failed;
}

DevicePairs resolveLinkDevicePairs(const Context& ctx, store::Store& st, PerAreaData& m,
                                   const std::vector<SimulationMutation>& mutations, Time at,
                                   const logging::Logger& log) {
  DevicePairs pairs;
  std::vector<std::string> unresolved;
  for (const auto& mu : mutations) {
    if ((mu.Type != kLinkFailure && mu.Type != kCostChange) || pairs.contains(mu.LinkID)) continue;
    bool found = false;
    for (const auto& [area, g] : m.graphs) {
      for (const auto& l : g->Links) {
        if (l.ID != mu.LinkID) continue;
        pairs[mu.LinkID] = DevicePair{l.SourceDeviceID, l.DestDeviceID};
        found = true;
        break;
      }
      if (found) break;
    }
    if (!found && std::find(unresolved.begin(), unresolved.end(), mu.LinkID) == unresolved.end())
      unresolved.push_back(mu.LinkID);
  }
  std::set<std::string> load;
  for (const auto& id : unresolved) {
    auto link = st.GetLink(ctx, id);
    if (!link || link->ID.empty()) continue;
    pairs[id] = DevicePair{link->SourceDeviceID, link->DestDeviceID};
    if (link->AreaID.empty() || m.graphs.contains(link->AreaID)) continue;
    auto area = st.GetArea(ctx, link->AreaID);
    if (!area || area->ProtocolInstanceID.empty()) {
      load.insert(link->AreaID);
      continue;
    }
    auto siblings = st.ListAreasByProtocolInstance(ctx, area->ProtocolInstanceID);
    if (!siblings || siblings->empty()) {
      load.insert(link->AreaID);
      continue;
    }
    for (const auto& a : *siblings)
      if (!m.graphs.contains(a.ID)) load.insert(a.ID);
  }
  if (!load.empty()) expandPerAreaData(ctx, st, m, load, at, log);
  return pairs;
}

void expandPerAreaData(const Context& ctx, store::Store& st, PerAreaData& m, const std::set<std::string>& areas,
                       Time at, const logging::Logger& log) {
  const std::vector<std::string> list(areas.begin(), areas.end());
  auto protocols = st.GetAreaProtocols(ctx, list);
  if (!protocols) {
    log.Warn("simulation: cross-PI area protocol lookup failed — skipping expansion", {logging::Err(protocols.error())});
    return;
  }
  auto protocolOf = [&](const std::string& a) {
    auto it = protocols->find(a);
    return it == protocols->end() ? std::string() : it->second;
  };
  // The protocols are kept: an IS-IS area loaded here ranks and labels as IS-IS.
  for (const auto& [a, p] : *protocols) m.areaProtocols[a] = p;
  if (auto labels = st.GetAreaLabelsAndTypes(ctx, list)) {
    for (const auto& a : list) {
      auto it = labels->find(a);
      if (it == labels->end()) continue;
      m.areaLabels[a] = it->second.Label;
      m.areaTypes[a] = it->second.AreaType;
      if (protocolOf(a) == "eigrp") continue;
      if (it->second.Label == "0.0.0.0" || it->second.AreaType == "level-2") {
        m.backboneIDs.insert(a);
        if (m.backboneID.empty()) m.backboneID = a;
      }
    }
  }
  std::map<std::string, std::shared_ptr<const store::TopologyGraph>> got;
  if (at != Time{}) {
    auto snaps = st.GetNearestSnapshotMulti(ctx, list, at);
    if (snaps) {
      for (auto& s : *snaps)
        if (s.TopologyData && areas.contains(s.AreaID))
          got[s.AreaID] = std::make_shared<const store::TopologyGraph>(std::move(*s.TopologyData));
    }
  } else {
    for (const auto& a : list) {
      auto g = st.GetTopologyGraph(ctx, a);
      if (!g || (g->Devices.empty() && g->Links.empty())) continue;
      got[a] = std::make_shared<const store::TopologyGraph>(std::move(*g));
    }
  }
  if (got.empty()) return;
  for (auto& [a, g] : got) {
    if (protocolOf(a) == "eigrp") {
      m.eigrpGraphs[a] = g;
      m.eigrpAreas.insert(a);
    } else {
      m.graphs[a] = g;
    }
  }
  m.rebuildDeviceTables();
  m.resetSPFMemo();
}

}  // namespace lantix::whatif
