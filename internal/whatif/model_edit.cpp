/*
 * Plays a list of changes through a copy of the per-area model. resolveLinkDevicePairs finds the
 * end devices of the named links and may load further areas, unknownMutationTargets lists the
 * changes that name nothing, and applyMutations writes the changes through one ModelEditor. The
 * editor copies an area's graph before its first write and finds links by their position, through
 * an index built on the first lookup. Links may therefore be marked down or appended, but not
 * removed or reordered. The pairs have to be resolved before the other two steps use them.
 */
#include "internal/whatif/model_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::whatif {

using paths::PerAreaData;

std::unique_ptr<PerAreaData> clonePerAreaData(const PerAreaData& m) {
  auto c = m.Clone();
  // The copy is about to be edited, so it must not go on using the cache of the model it came
  // from.
  c->topoCache = nullptr;
  return c;
}

// Gives a writable graph of the area, or null when the model has none. The first call replaces the
// model's shared graph with a copy, so other holders of the old graph see no edits. Code that only
// reads should go through the model's graphs and spare the copy.
store::TopologyGraph* ModelEditor::graph(const std::string& area) {
  auto it = m_.graphs.find(area);
  if (it == m_.graphs.end()) return nullptr;
  auto own = owned_.find(area);
  // The pointers are compared because an entry replaced in the model since the last call is no
  // longer the editor's own and has to be copied again.
  if (own != owned_.end() && it->second == own->second) return own->second.get();
  auto copy = std::make_shared<store::TopologyGraph>(*it->second);
  it->second = copy;
  owned_[area] = copy;
  return copy.get();
}

// The smaller ID goes first, so both directions of a link share one key. The zero byte keeps "ab"
// with "c" apart from "a" with "bc".
std::string ModelEditor::pairKey(const std::string& a, const std::string& b) {
  const std::string& lo = a < b ? a : b;
  const std::string& hi = a < b ? b : a;
  std::string k;
  k.reserve(lo.size() + hi.size() + 1);
  k.append(lo).push_back('\0');
  k.append(hi);
  return k;
}

// Records area and position, not pointers, so the entries stay right when graph() swaps in a copy
// with the same link order.
void ModelEditor::indexLinks() {
  if (indexed_) return;
  indexed_ = true;
  for (const auto& [area, g] : m_.graphs) {
    for (size_t i = 0; i < g->Links.size(); ++i) {
      const store::Link& l = g->Links[i];
      byID_[l.ID].emplace_back(area, i);
      byPair_[pairKey(l.SourceDeviceID, l.DestDeviceID)].emplace_back(area, i);
      byDevice_[l.SourceDeviceID].emplace_back(area, i);
      // A link from a device to itself is listed once under that device.
      if (l.DestDeviceID != l.SourceDeviceID) byDevice_[l.DestDeviceID].emplace_back(area, i);
    }
  }
}

const std::vector<ModelEditor::LinkPlace>& ModelEditor::linksAt(const std::string& device) {
  indexLinks();
  auto it = byDevice_.find(device);
  return it == byDevice_.end() ? none_ : it->second;
}

const std::vector<ModelEditor::LinkPlace>& ModelEditor::linksWithID(const std::string& id) {
  indexLinks();
  auto it = byID_.find(id);
  return it == byID_.end() ? none_ : it->second;
}

const std::vector<ModelEditor::LinkPlace>& ModelEditor::linksJoining(const std::string& a, const std::string& b) {
  indexLinks();
  auto it = byPair_.find(pairKey(a, b));
  return it == byPair_.end() ? none_ : it->second;
}

// The set of an area is filled on the first question and kept in step by addDevice and
// removeDevice; a device put into the graph by another way would be missed. An area without a
// graph gets an empty set.
bool ModelEditor::graphHasDevice(const std::string& area, const std::string& device) {
  auto it = devices_.find(area);
  if (it == devices_.end()) {
    std::unordered_set<std::string> ids;
    if (auto g = m_.graphs.find(area); g != m_.graphs.end())
      for (const auto& d : g->second->Devices) ids.insert(d.ID);
    it = devices_.emplace(area, std::move(ids)).first;
  }
  return it->second.contains(device);
}

// The area must have a graph, as the pointer is used unchecked; applyHypotheticalLink tests this
// first.
void ModelEditor::addLink(const std::string& area, store::Link link) {
  store::TopologyGraph* g = graph(area);
  if (indexed_) {
    // The size before the append is the new link's position. Without an index nothing is recorded,
    // since a later build finds the link in the graph.
    byID_[link.ID].emplace_back(area, g->Links.size());
    byPair_[pairKey(link.SourceDeviceID, link.DestDeviceID)].emplace_back(area, g->Links.size());
    byDevice_[link.SourceDeviceID].emplace_back(area, g->Links.size());
    if (link.DestDeviceID != link.SourceDeviceID) byDevice_[link.DestDeviceID].emplace_back(area, g->Links.size());
  }
  g->Links.push_back(std::move(link));
}

void ModelEditor::addDevice(const std::string& area, store::Device device) {
  (void)graphHasDevice(area, device.ID);
  // The call above has filled the set from the graph. Were the set first created here, it would
  // hold the new device alone and the area's other devices would seem absent.
  devices_[area].insert(device.ID);
  graph(area)->Devices.push_back(std::move(device));
}

void ModelEditor::removeDevice(const std::string& area, const std::string& device) {
  // Leaving early spares a graph copy for areas that do not hold the device.
  if (!graphHasDevice(area, device)) return;
  devices_[area].erase(device);
  std::erase_if(graph(area)->Devices, [&](const store::Device& d) { return d.ID == device; });
}

// Device IDs are cut to eight characters, so the index is what tells apart links whose ends
// shorten alike: "router-east" and "router-west" at index 3 give "hyp-router-e-router-w-3".
std::string hypotheticalLinkID(const std::string& source, const std::string& target, size_t index) {
  return fmt::format("hyp-{}-{}-{}", source.substr(0, 8), target.substr(0, 8), index);
}

namespace {

bool joins(const store::Link& l, const std::string& a, const std::string& b) {
  return (l.SourceDeviceID == a && l.DestDeviceID == b) || (l.SourceDeviceID == b && l.DestDeviceID == a);
}

// Caps only at the top, so 3000000000 becomes 2147483647 and does not wrap; the caller passes
// positive values.
int clampCost(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

// The list must already be ascending; a value it holds is not added twice.
void insertSorted(std::vector<std::string>& list, const std::string& v) {
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) list.insert(it, v);
}

}  // namespace

// Takes down every link with the ID in any area, then every other link between the same two
// devices, whatever its ID or direction. A parallel link therefore fails too.
void applyLinkFailure(ModelEditor& ed, const std::string& link_id, const std::string& src, const std::string& dst) {
  PerAreaData& m = ed.model();
  DevicePair found;
  for (const auto& [area, at] : ed.linksWithID(link_id)) {
    store::Link& l = ed.graph(area)->Links[at];
    l.State = "down";
    found = DevicePair{l.SourceDeviceID, l.DestDeviceID};
  }
  // The ends read from the model win; the passed ones serve when no link of the model has the ID.
  const DevicePair pair = found.src.empty() ? DevicePair{src, dst} : found;
  if (!pair.src.empty()) {
    for (const auto& [area, at] : ed.linksJoining(pair.src, pair.dst)) {
      const store::Link& seen = m.graphs.at(area)->Links[at];
      // Reads through the model first, so an area whose matching links are all down already is not
      // copied.
      if (seen.State == "down" || !joins(seen, pair.src, pair.dst)) continue;
      ed.graph(area)->Links[at].State = "down";
    }
  }
  m.resetSPFMemo();
}

void applyNodeFailure(ModelEditor& ed, const std::string& device) {
  PerAreaData& m = ed.model();
  // The links stay in the list as down, which keeps the indexed positions valid after the device
  // itself is gone.
  for (const auto& [area, at] : ed.linksAt(device)) ed.graph(area)->Links[at].State = "down";
  std::vector<std::string> areas;
  for (const auto& [area, g] : m.graphs) areas.push_back(area);
  for (const auto& area : areas) ed.removeDevice(area, device);
  if (m.hasDevice(device)) ed.tables().devices.erase(device);
  m.resetSPFMemo();
}

void applyCostChange(ModelEditor& ed, const std::string& link_id, const std::string& direction, int64_t new_forward,
                     int64_t new_reverse, const std::string& src, const std::string& dst) {
  PerAreaData& m = ed.model();
  DevicePair pair{src, dst};
  for (const auto& [area, at] : ed.linksWithID(link_id)) {
    const store::Link& l = m.graphs.at(area)->Links[at];
    // Links without a source are passed over; the first usable one sets which direction counts as
    // forward.
    if (l.SourceDeviceID.empty()) continue;
    pair = DevicePair{l.SourceDeviceID, l.DestDeviceID};
    break;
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
  if (write_ab || write_ba) {
    for (const auto& [area, at] : ed.linksJoining(pair.src, pair.dst)) {
      if (!joins(m.graphs.at(area)->Links[at], pair.src, pair.dst)) continue;
      store::Link& l = ed.graph(area)->Links[at];
      // With new costs 30 forward and 40 back for r1 to r2, a link stored as r1-r2 gets 30/40,
      // while one stored as r2-r1 gets 40/30.
      const bool same = l.SourceDeviceID == pair.src;
      int& ab = same ? l.CostForward : l.CostReverse;  // the link's cost in the sense src -> dst
      int& ba = same ? l.CostReverse : l.CostForward;
      if (write_ab) ab = clampCost(new_forward);
      if (write_ba) ba = clampCost(new_reverse);
    }
  }
  m.resetSPFMemo();
}

// Makes only a table entry, with no area added. The device enters a graph when a hypothetical link
// names it.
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
  store::Link l;
  l.ID = hypotheticalLinkID(mu.SourceDeviceID, mu.TargetDeviceID, index);
  l.SourceDeviceID = mu.SourceDeviceID;
  l.DestDeviceID = mu.TargetDeviceID;
  // Clamped at both ends, so zero and negative costs pass through as given, unlike in a cost
  // change.
  l.CostForward = static_cast<int>(std::clamp<int64_t>(mu.CostForward, INT_MIN, INT_MAX));
  l.CostReverse = static_cast<int>(std::clamp<int64_t>(mu.CostReverse, INT_MIN, INT_MAX));
  l.State = "up";
  l.LinkType = "point_to_point";
  l.AreaID = mu.AreaID;
  ed.addLink(mu.AreaID, std::move(l));
  for (const std::string* dev : {&mu.SourceDeviceID, &mu.TargetDeviceID}) {
    auto& e = ed.tables().devices[*dev];
    insertSorted(e.areas, mu.AreaID);
    // A device listed in "A0" that gets a link in "A1" now has two areas and becomes an ABR. The
    // flag is only ever set here, not cleared.
    if (e.areas.size() > 1) e.isABR = true;
    // A device may be in the table but not in this area's graph, so the graph entry is made from
    // the table's router ID and hostname.
    if (!ed.graphHasDevice(mu.AreaID, *dev)) {
      store::Device d;
      d.ID = *dev;
      d.RouterID = e.routerID;
      d.Hostname = e.hostname;
      d.DeviceType = "router";
      ed.addDevice(mu.AreaID, std::move(d));
    }
  }
  m.resetSPFMemo();
}

std::set<std::string> applyMutations(PerAreaData& copy, const std::vector<SimulationMutation>& mutations,
                                     const DevicePairs& pairs) {
  ModelEditor ed(copy);
  // Nodes come first, wherever they stand in the list, so a link listed ahead of its node still
  // finds the hostname.
  for (const auto& mu : mutations)
    if (mu.Type == kHypotheticalNode) applyHypotheticalNode(ed, mu);
  std::set<std::string> failed;
  // The rest runs in list order, which matters: a hypothetical link listed after the failure of
  // its device puts that device back into the graph. The device is still returned as failed.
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

// Looks in the model first and asks the store only for IDs it lacks. An ID that cannot be read
// gets no pair, which unknownMutationTargets later reports as an unknown link.
DevicePairs resolveLinkDevicePairs(const Context& ctx, store::Store& st, PerAreaData& m,
                                   const std::vector<SimulationMutation>& mutations, Time at,
                                   const logging::Logger& log) {
  DevicePairs pairs;
  std::vector<std::string> unresolved;
  // The pair of every link ID of the model (the first found, in area order), read once
  // when the list names any link.
  std::unordered_map<std::string, DevicePair> known;
  bool indexed = false;
  std::unordered_set<std::string> queued;
  for (const auto& mu : mutations) {
    if ((mu.Type != kLinkFailure && mu.Type != kCostChange) || pairs.contains(mu.LinkID)) continue;
    if (!indexed) {
      indexed = true;
      for (const auto& [area, g] : m.graphs)
        for (const auto& l : g->Links) known.try_emplace(l.ID, DevicePair{l.SourceDeviceID, l.DestDeviceID});
    }
    if (auto it = known.find(mu.LinkID); it != known.end()) {
      pairs[mu.LinkID] = it->second;
      continue;
    }
    if (queued.insert(mu.LinkID).second) unresolved.push_back(mu.LinkID);
  }
  std::set<std::string> load;
  for (const auto& id : unresolved) {
    auto link = st.GetLink(ctx, id);
    if (!link || link->ID.empty()) continue;
    pairs[id] = DevicePair{link->SourceDeviceID, link->DestDeviceID};
    // A link outside the loaded areas brings in every missing area of its protocol instance, or
    // just its own area when the instance cannot be found.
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
  // The areas of all links are collected first, so the model is expanded at most once.
  if (!load.empty()) expandPerAreaData(ctx, st, m, load, at, log);
  return pairs;
}

std::vector<SkippedMutation> unknownMutationTargets(const Context& ctx, store::Store& st, const PerAreaData& model,
                                                    const std::vector<SimulationMutation>& mutations,
                                                    const DevicePairs& pairs) {
  std::unordered_set<std::string> made;  // devices the list itself brings in
  for (const auto& mu : mutations) {
    if (mu.Type == kHypotheticalNode) made.insert(mu.DeviceID);
    // A link in an unknown area is not applied, so it brings in no devices either.
    if (mu.Type == kHypotheticalLink && model.graphs.contains(mu.AreaID)) {
      made.insert(mu.SourceDeviceID);
      made.insert(mu.TargetDeviceID);
    }
  }
  std::vector<SkippedMutation> out;
  std::unordered_map<std::string, bool> stored;  // device ID -> the store holds it
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& mu = mutations[i];
    auto skip = [&](const char* reason, const std::string& id) {
      out.push_back(SkippedMutation{static_cast<int64_t>(i), mu.Type, reason + id});
    };
    if (mu.Type == kLinkFailure || mu.Type == kCostChange) {
      if (!pairs.contains(mu.LinkID)) skip(kUnknownLinkReason, mu.LinkID);
    } else if (mu.Type == kNodeFailure) {
      // The position in the list is ignored: a failure listed before the change that makes its
      // device is not reported.
      if (model.hasDevice(mu.DeviceID) || made.contains(mu.DeviceID)) continue;
      auto it = stored.find(mu.DeviceID);
      if (it == stored.end()) {
        // Only an answer that the device does not exist counts; a failed read says nothing.
        auto d = st.GetDevice(ctx, mu.DeviceID);
        bool absent = !d && (store::NamesNothing(d.error()) || d.error().Is(Code::kInvalid));
        // The answer is kept per device, so repeated failures of one device read the store once,
        // yet each is reported.
        it = stored.emplace(mu.DeviceID, !absent).first;
      }
      if (!it->second) skip(kUnknownDeviceReason, mu.DeviceID);
    } else if (mu.Type == kHypotheticalLink) {
      if (!model.graphs.contains(mu.AreaID)) skip(kUnknownAreaReason, mu.AreaID);
    }
  }
  return out;
}

// Works as far as the store answers: without protocols nothing is changed, without labels the
// graphs are still loaded, and an area without a graph is left out.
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
        // A backbone already set is kept; otherwise the first match in area ID order is taken.
        if (m.backboneID.empty()) m.backboneID = a;
      }
    }
  }
  std::map<std::string, std::shared_ptr<const store::TopologyGraph>> got;
  // A set time reads the nearest snapshots, the zero time the current graphs.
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
  // Protocols and labels written above stay in the model even when no graph came back.
  if (got.empty()) return;
  for (auto& [a, g] : got) {
    // EIGRP graphs go into a map of their own, so the editor's link index, which walks m.graphs,
    // does not hold their links.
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
