/*
 * Holds the in-memory model of a set of routing areas and answers shortest-path and device
 * questions on it. The loaders at the end fill the labels, protocols and graphs from the store or
 * a cache, and finishModel derives backbone areas, device tables and search slots from them.
 * Searches go through memoised, which gets the compiled adjacency of an area, runs RunSPF and
 * keeps the tree under a key of search kind, slot and node. spfMemoMu_ guards the memo maps and
 * the lazily compiled adjacency. The device and area queries read the shared device tables and
 * areaHierarchy, so they depend on loading being complete.
 */
#include "internal/paths/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "internal/base/ipaddr.h"
#include "internal/topology/spf/search.h"

namespace lantix::paths {

namespace spf = topology::spf;

int SPFTree::Node(std::string_view device) const { return graph == nullptr ? -1 : graph->Find(device); }

// The root is compared by name first, so it is at distance 0 from itself even when the graph has
// no such node. With an absent root, every other device gives -1.
int64_t SPFTree::Dist(std::string_view device) const {
  if (device == rootID) return 0;
  if (root < 0) return -1;
  return DistNode(Node(device));
}

// Searches one area from root. With reverse set the search runs over the reversed graph, so the
// distances read as costs from each device towards root. The tree keeps plain pointers into area
// and owns nothing of it: the compiled area has to outlive the tree.
SPFTree RunSPF(const CompiledArea& area, std::string_view root, bool ecmp, bool reverse) {
  SPFTree t;
  t.area = &area;
  t.graph = reverse ? &area.reverse : &area.graph;
  t.rootID = std::string(root);
  t.root = t.graph->Find(root);
  // A root the graph does not know is not an error: the tree comes back with its rootID and no
  // arrays, and Dist still answers 0 for the root and -1 for others.
  if (t.root < 0) return t;
  // The heap and the settle order are working memory: each thread keeps its own, so a
  // search allocates only the arrays the tree keeps.
  thread_local spf::detail::Search s;
  s.Run(*t.graph, t.root);
  // Works on the arrays of the search just run, so it has to come after Run and before the moves
  // below empty them.
  if (ecmp) s.CollectPredecessors(*t.graph);
  t.dist = std::move(s.dist);
  t.pred_edge = std::move(s.pred_edge);
  if (ecmp) {
    t.pred_begin = std::move(s.pred_begin);
    t.preds = std::move(s.preds);
  }
  return t;
}

// ---- memo ----

const PerAreaData::Slot* PerAreaData::slot(const std::string& area, int* index) const {
  // The returned pointer points into slots_ and is good only until that vector grows. The index
  // stays valid for longer, since slots are replaced in place and not removed.
  auto it = slotIndex_.find(area);
  if (it == slotIndex_.end()) return nullptr;
  if (index) *index = it->second;
  return &slots_[it->second];
}

// Stores a graph with its compiled form, which may be null; adjacency then compiles it on first
// use. An area set again keeps its slot number, and trees already memoised under that number stay
// until resetSPFMemo drops them. No lock is taken here and slots_ may grow, so this must not run
// beside searches on the same model.
void PerAreaData::SetGraph(const std::string& area, std::shared_ptr<const store::TopologyGraph> graph,
                           std::shared_ptr<const CompiledArea> compiled) {
  graphs[area] = graph;
  auto it = slotIndex_.find(area);
  if (it == slotIndex_.end()) {
    slotIndex_[area] = static_cast<int>(slots_.size());
    slots_.push_back(Slot{std::move(graph), std::move(compiled)});
  } else {
    slots_[it->second] = Slot{std::move(graph), std::move(compiled)};
  }
}

// Returns the compiled form of an area, compiling it on first need, or null for an area without a
// slot or no longer in graphs. The slot check alone is not enough, because a slot outlives the
// removal of its area from graphs.
const CompiledArea* PerAreaData::adjacency(const std::string& area) const {
  int idx = -1;
  const Slot* s = slot(area, &idx);
  if (s == nullptr || !graphs.contains(area)) return nullptr;
  std::shared_ptr<const store::TopologyGraph> graph;
  {
    std::lock_guard lock(spfMemoMu_);
    if (slots_[idx].compiled) return slots_[idx].compiled.get();
    // A shared copy keeps the graph alive while it is compiled without the lock.
    graph = slots_[idx].graph;
  }
  // Compiling takes as long as a search: done outside the lock so that other areas'
  // searches go on. Two tasks may compile the same area at once; the first result
  // stays and the other is dropped.
  auto compiled = topocache::CompileArea(*graph);
  std::lock_guard lock(spfMemoMu_);
  // The result is stored only if the slot still holds the graph it was compiled from; an adjacency
  // of a replaced graph would give wrong paths.
  if (!slots_[idx].compiled && slots_[idx].graph == graph) slots_[idx].compiled = std::move(compiled);
  return slots_[idx].compiled ? slots_[idx].compiled.get() : nullptr;
}

// The common way to every tree. Kind 0 is a plain forward search, 1 a forward search that collects
// all equal-cost predecessors, 2 a search over the reversed graph. Returns null when the area has
// no adjacency. The lock is held for lookups and for storing, not for the search itself.
SPFTreePtr PerAreaData::memoised(const std::string& area, std::string_view root, int kind,
                                 const DeriveTree* derive) const {
  const CompiledArea* c = adjacency(area);
  if (c == nullptr) return nullptr;
  const int idx = slotIndex_.at(area);
  const int node = c->graph.Find(root);
  // A root outside the graph has no node number to build the compact key from, so these trees are
  // kept in a map of their own, keyed by the name. A derive function is not consulted for them.
  if (node < 0) {
    auto key = std::make_tuple(kind, idx, std::string(root));
    {
      std::lock_guard lock(spfMemoMu_);
      auto it = rootlessMemo_.find(key);
      if (it != rootlessMemo_.end()) return it->second;
    }
    auto t = std::make_shared<const SPFTree>(RunSPF(*c, root, kind == 1, kind == 2));
    std::lock_guard lock(spfMemoMu_);
    return rootlessMemo_.emplace(std::move(key), std::move(t)).first->second;
  }
  // Packs the key into 64 bits: kind in the top two, slot index from bit 40, node below that. Kind
  // 1, slot 3, node 5 gives (1 << 62) | (3 << 40) | 5. A fifth kind would not fit, and a slot
  // index of 2^22 or more would run into the kind bits.
  auto key_of = [&](int k) { return (uint64_t(k) << 62) | (uint64_t(idx) << 40) | uint64_t(node); };
  const uint64_t key = key_of(kind);
  {
    std::lock_guard lock(spfMemoMu_);
    auto it = memo_.find(key);
    if (it != memo_.end()) return it->second;
    // An equal-cost tree is the plain tree plus every predecessor: the same search,
    // the same first predecessors. A plain request takes it when it is there.
    if (kind == 0) {
      if (auto e = memo_.find(key_of(1)); e != memo_.end()) return e->second;
    }
  }
  // The search runs outside the lock, so that the workers of one request search in
  // parallel. Two workers missing the same key both search; the results are equal and
  // the first one stored is the one everybody gets.
  std::optional<SPFTree> derived;
  // The caller may know a cheaper way to get this tree than a full search. When it returns
  // nothing, the ordinary search below takes over. A derived tree is stored under the same key as
  // a searched one, so it has to be equal to what the search would give.
  if (derive != nullptr && *derive) derived = (*derive)(*c);
  auto t = std::make_shared<const SPFTree>(derived ? std::move(*derived) : RunSPF(*c, root, kind == 1, kind == 2));
  std::lock_guard lock(spfMemoMu_);
  return memo_.emplace(key, std::move(t)).first->second;
}

SPFTreePtr PerAreaData::dijkstraFull(const std::string& area, std::string_view root) const {
  return memoised(area, root, 0);
}
SPFTreePtr PerAreaData::dijkstraFullDerived(const std::string& area, std::string_view root,
                                            const DeriveTree& derive) const {
  return memoised(area, root, 0, &derive);
}
SPFTreePtr PerAreaData::dijkstraECMP(const std::string& area, std::string_view root) const {
  return memoised(area, root, 1);
}
// The target is the root of a reverse search, so one tree answers the distance from every device
// to that target.
SPFTreePtr PerAreaData::distancesTo(const std::string& area, std::string_view target) const {
  return memoised(area, target, 2);
}

// Brings the search state in line with graphs after graphs was changed directly. All trees are
// dropped, but the adjacency of an area whose graph object is unchanged is kept, which saves
// compiling it again.
void PerAreaData::resetSPFMemo() {
  std::lock_guard lock(spfMemoMu_);
  memo_.clear();
  rootlessMemo_.clear();
  for (auto& [area, idx] : slotIndex_) {
    auto g = graphs.find(area);
    // Graphs are compared by pointer, not by content: a new object with equal content still loses
    // its compiled form. An area gone from graphs keeps its slot with a null graph, so that the
    // other slot numbers do not shift.
    if (g == graphs.end() || g->second != slots_[idx].graph) {
      slots_[idx].graph = g == graphs.end() ? nullptr : g->second;
      slots_[idx].compiled = nullptr;
    }
  }
  // Areas added to graphs since the last call get a slot here. Without one, adjacency would return
  // null for them.
  for (auto& [area, g] : graphs) {
    if (!slotIndex_.contains(area)) {
      slotIndex_[area] = static_cast<int>(slots_.size());
      slots_.push_back(Slot{g, nullptr});
    }
  }
}

size_t PerAreaData::memoSize() const {
  std::lock_guard lock(spfMemoMu_);
  return memo_.size() + rootlessMemo_.size();
}

// Copies the model cheaply: graphs, compiled adjacencies and device tables are shared, not
// duplicated. Memoised trees are not carried over, so the copy starts with an empty memo and can
// have its graphs changed without meeting trees of the old ones.
std::unique_ptr<PerAreaData> PerAreaData::Clone() const {
  auto c = std::make_unique<PerAreaData>();
  c->graphs = graphs;
  c->areaLabels = areaLabels;
  c->tables_ = tables_;
  // Both now share the tables: whichever writes first takes its own copy.
  tablesOwned_ = false;
  c->backboneID = backboneID;
  c->backboneIDs = backboneIDs;
  c->displayMode = displayMode;
  c->areaProtocols = areaProtocols;
  c->areaTypes = areaTypes;
  c->eigrpAreas = eigrpAreas;
  c->eigrpGraphs = eigrpGraphs;
  c->areaHierarchy = areaHierarchy;
  c->adConfig = adConfig;
  c->topoCache = topoCache;
  {
    // Slots are copied under the lock because a search on another thread may be storing a compiled
    // adjacency in one of them at this moment.
    std::lock_guard lock(spfMemoMu_);
    c->slotIndex_ = slotIndex_;
    c->slots_ = slots_;
  }
  return c;
}

// Gives write access to the device tables, copying them first when they may be shared with a clone
// or with the process-wide table cache. Fetch the reference anew for each round of changes: after
// a Clone, a reference kept from before would still write into tables that both models read.
PerAreaData::DeviceTables& PerAreaData::mutableDeviceTables() {
  if (!tablesOwned_ || !tables_) {
    tables_ = tables_ ? std::make_shared<DeviceTables>(*tables_) : std::make_shared<DeviceTables>();
    tablesOwned_ = true;
  }
  // Owned tables are held through the const pointer the readers use; only this model
  // writes them.
  return const_cast<DeviceTables&>(*tables_);
}

// ---- queries ----

std::string PerAreaData::lookup(const std::unordered_map<std::string, std::string>& table,
                                const std::string& key) const {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// The entry of a device, or null when no tables are set or the device is unknown. The accessors
// below turn that null into an empty string, false or an empty list, so callers cannot tell an
// unknown device from an empty value.
const PerAreaData::DeviceEntry* PerAreaData::device_(const std::string& device) const {
  if (!tables_) return nullptr;
  auto it = tables_->devices.find(device);
  return it == tables_->devices.end() ? nullptr : &it->second;
}

// The static empty map lets this return a reference even before any tables are set.
const std::unordered_map<std::string, PerAreaData::DeviceEntry>& PerAreaData::devices() const {
  static const std::unordered_map<std::string, DeviceEntry> kNone;
  return tables_ ? tables_->devices : kNone;
}

std::string PerAreaData::routerIDOf(const std::string& d) const {
  const DeviceEntry* e = device_(d);
  return e ? e->routerID : std::string();
}
std::string PerAreaData::hostnameOf(const std::string& d) const {
  const DeviceEntry* e = device_(d);
  return e ? e->hostname : std::string();
}
std::string PerAreaData::dnsNameOf(const std::string& d) const {
  const DeviceEntry* e = device_(d);
  return e ? e->dnsName : std::string();
}
std::string PerAreaData::systemIDOf(const std::string& d) const {
  const DeviceEntry* e = device_(d);
  return e ? e->systemID : std::string();
}
bool PerAreaData::isABR(const std::string& d) const {
  const DeviceEntry* e = device_(d);
  return e != nullptr && e->isABR;
}
bool PerAreaData::routerExported(const std::string& area) const {
  return tables_ != nullptr && tables_->routerExportedAreas.contains(area);
}

const std::vector<std::string>& PerAreaData::areasOf(const std::string& device) const {
  static const std::vector<std::string> kNone;
  const DeviceEntry* e = device_(device);
  return e ? e->areas : kNone;
}

const store::AreaHierarchy* PerAreaData::hierarchyOf(const std::string& area) const {
  if (!areaHierarchy) return nullptr;
  auto it = areaHierarchy->find(area);
  return it == areaHierarchy->end() ? nullptr : &it->second;
}

// The first backbone area in the device's area list, or empty. The list is built in ascending area
// order, so the lowest ID wins when there are several.
std::string PerAreaData::deviceBackboneArea(const std::string& device) const {
  for (const auto& a : areasOf(device))
    if (isBackboneArea(a)) return a;
  return "";
}

// The backbone area of the device that belongs to the same protocol instance as area. A device in
// two instances must not have an area of one matched with the backbone of the other. When the
// instance of area is unknown, any backbone area of the device will do.
std::string PerAreaData::deviceBackboneAreaFor(const std::string& device, const std::string& area) const {
  const store::AreaHierarchy* h = hierarchyOf(area);
  if (h == nullptr || h->ProtocolInstanceID.empty()) return deviceBackboneArea(device);
  for (const auto& a : areasOf(device)) {
    if (!isBackboneArea(a)) continue;
    const store::AreaHierarchy* ha = hierarchyOf(a);
    if (ha != nullptr && ha->ProtocolInstanceID == h->ProtocolInstanceID) return a;
  }
  return "";
}

// Whether the device also sits in a backbone area that takes precedence over this area. Instances
// decide when the hierarchy is loaded; without it, an equal protocol name stands in for the same
// instance, and an area of unknown protocol is never overridden.
bool PerAreaData::backboneOverrides(const std::string& device, const std::string& area) const {
  if (isBackboneArea(area)) return false;
  if (areaHierarchy) {
    std::string b = deviceBackboneAreaFor(device, area);
    return !b.empty() && b != area;
  }
  const std::string proto = lookup(areaProtocols, area);
  if (proto.empty()) return false;
  for (const auto& a : areasOf(device))
    if (isBackboneArea(a) && lookup(areaProtocols, a) == proto) return true;
  return false;
}

// The device's areas less those its backbone overrides. A device in a backbone area and in area X
// of the same instance gives just the backbone area; one without a backbone area gives all its
// areas.
std::vector<std::string> PerAreaData::entryAreas(const std::string& device) const {
  const auto& all = areasOf(device);
  std::vector<std::string> out;
  for (const auto& a : all)
    if (!backboneOverrides(device, a)) out.push_back(a);
  // An empty result would leave a device with no area to start from, so the full list is returned
  // instead.
  if (out.empty() || out.size() == all.size()) return all;
  return out;
}

// The areas in which the device itself advertises its router ID as a /32 stub network, sorted.
// Empty when the router ID is unknown. Areas without an entry in graphs, as EIGRP areas are after
// finishModel, are passed over.
std::vector<std::string> PerAreaData::destAnchorAreas(const std::string& device) const {
  std::vector<std::string> out;
  const std::string rid = routerIDOf(device);
  if (rid.empty()) return out;
  const std::string host = rid + "/32";
  for (const auto& a : areasOf(device)) {
    auto g = graphs.find(a);
    if (g == graphs.end()) continue;
    for (const auto& s : g->second->StubNetworks) {
      if (s.DeviceID == device && s.Network == host) {
        out.push_back(a);
        // One match is enough; going on could list the same area twice.
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// A /128 of a global unicast IPv6 address (not unspecified, loopback, multicast,
// link-local or IPv4-mapped); the address text, or empty.
std::string globalHostRoute6(const std::string& network) {
  // The length must be exactly the text 128; a network without a slash is refused.
  auto slash = network.find('/');
  if (slash == std::string::npos || network.substr(slash + 1) != "128") return "";
  auto a = ParseIPAddr(std::string_view(network).substr(0, slash));
  if (!a || a->Family != 6) return "";
  const auto& b = a->Bytes;
  if (IsIPv4Mapped(b.data())) return "";
  if (b[0] == 0xff) return "";
  // Link-local is fe80::/10, so just the top two bits of the second byte count: 0x9a & 0xc0 is
  // 0x80 and matches, while 0xc0 & 0xc0 is 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "";
  // Checks the first 15 bytes; with those zero, a last byte of 0 is the unspecified address and 1
  // is loopback.
  bool zero = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; });
  if (zero && (b[15] == 0 || b[15] == 1)) return "";
  // The address is written out again from its bytes, so two spellings of one address compare equal
  // as strings.
  return FormatIPv6(b.data());
}

}  // namespace

// The areas where the device advertises its one global IPv6 host address. It answers only when
// that address identifies the device beyond doubt: all its areas are OSPFv3 IPv6 areas of one
// instance with a loaded graph, it has a single such address, and no other device in the instance
// advertises the same. In all other cases the result is empty.
std::vector<std::string> PerAreaData::ipv6CorridorAnchorAreas(const std::string& device) const {
  std::vector<std::string> out;
  std::string instance;
  for (const auto& a : areasOf(device)) {
    const store::AreaHierarchy* h = hierarchyOf(a);
    if (h == nullptr || h->Protocol != "ospfv3" || h->AddressFamily != "ipv6" || h->ProtocolInstanceID.empty() ||
        !graphs.contains(a))
      return {};
    if (instance.empty()) instance = h->ProtocolInstanceID;
    if (h->ProtocolInstanceID != instance) return {};
  }
  std::string anchor;
  // The loop above returned early for an area missing from graphs, which is why at() cannot throw
  // here.
  for (const auto& a : areasOf(device)) {
    bool counted = false;
    for (const auto& s : graphs.at(a)->StubNetworks) {
      if (s.DeviceID != device) continue;
      std::string addr = globalHostRoute6(s.Network);
      if (addr.empty()) continue;
      if (anchor.empty()) anchor = addr;
      // A second, different address makes the choice ambiguous, so the whole answer is dropped,
      // including areas already collected.
      if (addr != anchor) return {};
      counted = true;
    }
    if (counted) out.push_back(a);
  }
  if (anchor.empty()) return {};
  // Looks through the whole instance, not just the device's own areas: an address shared with
  // another device, as with anycast, does not single out this one.
  for (const auto& [area, g] : graphs) {
    const store::AreaHierarchy* h = hierarchyOf(area);
    if (h == nullptr || h->ProtocolInstanceID != instance) continue;
    for (const auto& s : g->StubNetworks)
      if (s.DeviceID != device && globalHostRoute6(s.Network) == anchor) return {};
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Chooses the areas a destination is looked for in, from the strongest evidence down: areas given
// by the caller, areas anchoring the router ID, areas anchoring the IPv6 host address, then every
// area of the device. The flag is true for the first three and false for the last, where nothing
// narrowed the choice.
std::pair<std::vector<std::string>, bool> PerAreaData::destAreas(const std::string& device,
                                                                 const std::vector<std::string>& given) const {
  if (!given.empty()) return {given, true};
  if (auto a = destAnchorAreas(device); !a.empty()) return {a, true};
  if (auto a = ipv6CorridorAnchorAreas(device); !a.empty()) return {a, true};
  return {areasOf(device), false};
}

std::string PerAreaData::instanceLabelForArea(const std::string& area) const {
  const store::AreaHierarchy* h = hierarchyOf(area);
  return h == nullptr ? "" : h->InstanceLabel();
}

// Counts distinct non-empty instance IDs, so five areas of two instances give 2. Returns 0 when no
// hierarchy is loaded.
int PerAreaData::scopeInstanceCount() const {
  if (!areaHierarchy) return 0;
  std::set<std::string> ids;
  for (const auto& [a, h] : *areaHierarchy)
    if (!h.ProtocolInstanceID.empty()) ids.insert(h.ProtocolInstanceID);
  return static_cast<int>(ids.size());
}

// Text that tells instances apart in output. With fewer than two instances in scope there is
// nothing to tell apart and it is empty.
std::string PerAreaData::instanceSuffix(const std::string& area) const {
  const store::AreaHierarchy* h = hierarchyOf(area);
  if (scopeInstanceCount() < 2 || h == nullptr) return "";
  return fmt::format(" [{} @ AS {}]", h->InstanceLabel(), h->ASN);
}

// The set removes repeats and sorts, so a device with three areas in one instance yields one
// label.
std::vector<std::string> PerAreaData::deviceInstanceLabels(const std::string& device) const {
  std::set<std::string> labels;
  for (const auto& a : areasOf(device)) {
    std::string l = instanceLabelForArea(a);
    if (!l.empty()) labels.insert(l);
  }
  return {labels.begin(), labels.end()};
}

// ---- loading ----

namespace {

std::shared_ptr<const PerAreaData::DeviceTables> buildDeviceTables(
    const std::map<std::string, std::shared_ptr<const store::TopologyGraph>>& graphs) {
  auto t = std::make_shared<PerAreaData::DeviceTables>();
  size_t total = 0;
  for (const auto& [area, g] : graphs) total += g->Devices.size();
  // The sum counts a border device once per area, so it is an upper bound that spares the map from
  // rehashing.
  t->devices.reserve(total);
  for (const auto& [area, g] : graphs) {
    // One router-exported link or device marks the whole area. Devices are scanned only if no link
    // has settled it.
    bool exported = std::any_of(g->Links.begin(), g->Links.end(),
                                [](const auto& l) { return l.EvidenceSource == "router_exported"; });
    if (!exported)
      exported = std::any_of(g->Devices.begin(), g->Devices.end(),
                             [](const auto& d) { return d.EvidenceSource == "router_exported"; });
    if (exported) t->routerExportedAreas.insert(area);
    for (const auto& d : g->Devices) {
      auto [it, fresh] = t->devices.try_emplace(d.ID);
      PerAreaData::DeviceEntry& e = it->second;
      // A later area's non-empty value wins, as when the tables were filled area by area.
      e.routerID = d.RouterID;
      if (!d.Hostname.empty()) e.hostname = d.Hostname;
      if (!d.DNSName.empty()) e.dnsName = d.DNSName;
      if (!d.SystemID.empty()) e.systemID = d.SystemID;
      // The flag is only ever set, so an area that does not see the device as a border router
      // cannot undo one that does.
      if (d.IsABR) e.isABR = true;
      // Areas come in ascending order (the map's), each once per device.
      if (e.areas.empty() || e.areas.back() != area) e.areas.push_back(area);
    }
  }
  return t;
}

// The device tables of recent graph sets, keyed by the graph objects themselves: a
// live model over the same cache entries finds its tables here. The graphs are held
// weakly, so an entry whose graphs are gone can never match a new set.
class deviceTablesCache {
 public:
  std::shared_ptr<const PerAreaData::DeviceTables> get(
      const std::map<std::string, std::shared_ptr<const store::TopologyGraph>>& graphs) {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.graphs.size() != graphs.size()) continue;
      bool same = true;
      auto it = graphs.begin();
      for (size_t i = 0; same && i < e.graphs.size(); ++i, ++it) {
        // Locking the weak pointer gives null once the graph is gone, so a new graph placed at the
        // same address cannot pass for the old one.
        auto held = e.graphs[i].second.lock();
        same = e.graphs[i].first == it->first && held && held == it->second;
      }
      if (same) {
        e.used = ++clock_;
        return e.tables;
      }
    }
    return nullptr;
  }
  void put(const std::map<std::string, std::shared_ptr<const store::TopologyGraph>>& graphs,
           std::shared_ptr<const PerAreaData::DeviceTables> tables) {
    std::lock_guard lock(mu_);
    Entry e;
    for (const auto& [a, g] : graphs) e.graphs.emplace_back(a, g);
    e.tables = std::move(tables);
    e.used = ++clock_;
    // Entries whose graphs are gone go first, then the least recently used.
    std::erase_if(entries_, [](const Entry& x) {
      return std::any_of(x.graphs.begin(), x.graphs.end(), [](const auto& g) { return g.second.expired(); });
    });
    // Runs before the new entry is added, so the list ends at no more than kMax entries.
    if (entries_.size() >= kMax) {
      auto lru = std::min_element(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.used < b.used; });
      entries_.erase(lru);
    }
    entries_.push_back(std::move(e));
  }

 private:
  static constexpr size_t kMax = 64;
  struct Entry {
    std::vector<std::pair<std::string, std::weak_ptr<const store::TopologyGraph>>> graphs;
    std::shared_ptr<const PerAreaData::DeviceTables> tables;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

deviceTablesCache& sharedDeviceTables() {
  static deviceTablesCache c;
  return c;
}

}  // namespace

// Builds the tables afresh from the current graphs. EIGRP graphs are added back because
// finishModel moved them out of graphs; without them, devices known only from EIGRP areas would
// vanish. Where an area is in both maps, the entry from graphs is used. The result is not put in
// the shared cache.
void PerAreaData::rebuildDeviceTables() {
  std::map<std::string, std::shared_ptr<const store::TopologyGraph>> all = graphs;
  for (const auto& [a, g] : eigrpGraphs) all.emplace(a, g);
  setDeviceTables(buildDeviceTables(all));
}

// Completes a model whose labels, types, protocols and graphs are filled in. The order matters:
// device tables are taken while the EIGRP graphs are still in graphs, then those graphs are moved
// away, and the search slots are set up last, from what remains.
void finishModel(PerAreaData& m) {
  // Backbone areas: OSPF area 0.0.0.0 or an IS-IS level-2 area; never EIGRP.
  std::set<std::string> known;
  for (const auto& [a, l] : m.areaLabels) known.insert(a);
  for (const auto& [a, t] : m.areaTypes) known.insert(a);
  for (const auto& a : known) {
    if (m.lookup(m.areaProtocols, a) == "eigrp") continue;
    if (m.lookup(m.areaLabels, a) == "0.0.0.0" || m.lookup(m.areaTypes, a) == "level-2") {
      // The set is walked in ascending order, so on a new model backboneID is the lowest of the
      // backbone IDs, while backboneIDs collects them all.
      if (m.backboneIDs.empty()) m.backboneID = a;
      m.backboneIDs.insert(a);
    }
  }
  auto tables = sharedDeviceTables().get(m.graphs);
  if (!tables) {
    tables = buildDeviceTables(m.graphs);
    sharedDeviceTables().put(m.graphs, tables);
  }
  m.setDeviceTables(std::move(tables));
  for (auto it = m.graphs.begin(); it != m.graphs.end();) {
    if (m.lookup(m.areaProtocols, it->first) == "eigrp") {
      m.eigrpGraphs[it->first] = it->second;
      // erase returns the next iterator; advancing the erased one would be invalid.
      it = m.graphs.erase(it);
    } else {
      ++it;
    }
  }
  // Goes by protocol rather than by graph, so an EIGRP area is listed even if no graph was loaded
  // for it.
  for (const auto& [a, p] : m.areaProtocols)
    if (p == "eigrp") m.eigrpAreas.insert(a);
  m.resetSPFMemo();
}

Result<store::ADConfig> GetADConfig(const Context& ctx, store::Store& st) {
  auto settings = st.ListSystemSettings(ctx);
  if (!settings) return Fail(settings.error());
  return store::GetADConfig(*settings);
}

// Lowercases the IDs and drops repeats, keeping the order of first appearance: A1, b2, a1 becomes
// a1, b2. Lowercasing comes first so that two spellings of one area do not load it twice.
std::vector<std::string> canonicalAreaIDs(const std::vector<std::string>& area_ids) {
  std::vector<std::string> out;
  out.reserve(area_ids.size());
  std::unordered_set<std::string> seen;
  seen.reserve(area_ids.size());
  for (const auto& a : area_ids) {
    std::string lower = a;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // insert stores a copy, so lower can still be moved into the result.
    if (seen.insert(lower).second) out.push_back(std::move(lower));
  }
  return out;
}

namespace {

// Whether the store has the area (its labels, keyed as the store writes IDs: in lower
// case, where a caller may have named it in upper case).
template <class Map>
bool knownArea(const Map& labels, const std::string& id) {
  if (labels.contains(id)) return true;
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return labels.contains(lower);
}

}  // namespace

// Loads the requested areas in one of three ways. A default-constructed time means live data,
// taken from the cache when there is one and otherwise read area by area from the store. Any other
// time loads the nearest snapshot of each area and bypasses the cache. All three end in
// finishModel.
Result<std::unique_ptr<PerAreaData>> loadPerAreaData(const Context& ctx, store::Store& st, topocache::TopoCache* cache,
                                                     const std::vector<std::string>& requested, Time at) {
  const std::vector<std::string> area_ids = canonicalAreaIDs(requested);
  auto m = std::make_unique<PerAreaData>();
  const bool live = at == Time{};
  std::unordered_map<std::string, std::shared_ptr<const CompiledArea>> compiled;
  if (!live || cache == nullptr) {
    auto labels = st.GetAreaLabelsAndTypes(ctx, area_ids);
    if (!labels) return Fail(labels.error());
    for (const auto& [a, lt] : *labels) {
      m->areaLabels[a] = lt.Label;
      m->areaTypes[a] = lt.AreaType;
    }
    auto protocols = st.GetAreaProtocols(ctx, area_ids);
    if (!protocols) return Fail(Wrap(protocols.error(), "get area protocols"));
    for (const auto& [a, p] : *protocols) m->areaProtocols[a] = p;
  } else {
    auto bundles = cache->graphsFor(ctx, st, area_ids);
    if (!bundles) return Fail(bundles.error());
    for (auto& [a, b] : *bundles) {
      m->areaLabels[a] = b.label;
      m->areaTypes[a] = b.areaType;
      m->areaProtocols[a] = b.protocol;
      m->graphs[a] = b.graph;
      // Held aside rather than put in the model now: finishModel sets up the slots without
      // adjacencies, and these are attached after it.
      compiled[a] = b.compiled;
    }
    m->topoCache = cache;
  }
  if (!live) {
    auto snaps = st.GetNearestSnapshotMulti(ctx, area_ids, at);
    if (!snaps) return Fail(snaps.error());
    std::vector<store::TopologyGraph> graphs;
    std::vector<std::string> areas;
    for (auto& s : *snaps) {
      // An area whose snapshot has no topology gets no graph but keeps its label, type and
      // protocol.
      if (!s.TopologyData) continue;
      areas.push_back(s.AreaID);
      graphs.push_back(std::move(*s.TopologyData));
    }
    std::set<std::string> ids;
    for (const auto& g : graphs)
      for (const auto& d : g.Devices) ids.insert(d.ID);
    // Snapshots may lack device names, so the store's names fill the gaps; a name recorded in the
    // snapshot is not overwritten. A failed name query is tolerated and leaves the names empty.
    if (!ids.empty()) {
      auto names = st.GetDeviceNames(ctx, std::vector<std::string>(ids.begin(), ids.end()));
      if (names) {
        for (auto& g : graphs) {
          for (auto& d : g.Devices) {
            auto it = names->find(d.ID);
            if (it == names->end()) continue;
            if (d.Hostname.empty()) d.Hostname = it->second.Hostname;
            if (d.DNSName.empty()) d.DNSName = it->second.DNSName;
          }
        }
      }
    }
    // areas and graphs were filled side by side, so the same index belongs to the same area. Names
    // had to be filled before this point, as the graphs become const here.
    for (size_t i = 0; i < graphs.size(); ++i)
      m->graphs[areas[i]] = std::make_shared<const store::TopologyGraph>(std::move(graphs[i]));
  } else if (cache == nullptr) {
    for (const auto& a : area_ids) {
      // An area the store does not have (its labels were read in one query above) has
      // no graph to load: no query is spent on it.
      if (m->graphs.contains(a) || !knownArea(m->areaLabels, a)) continue;
      auto g = st.GetTopologyGraph(ctx, a);
      if (!g) return Fail(g.error());
      m->graphs[a] = std::make_shared<const store::TopologyGraph>(std::move(*g));
    }
  }
  finishModel(*m);
  // Cached areas come with their adjacency compiled once per cache entry.
  for (auto& [a, c] : compiled)
    if (m->graphs.contains(a)) m->SetGraph(a, m->graphs.at(a), c);
  return m;
}

// Adds the area hierarchy and the AD configuration to a loaded model. A missing hierarchy fails
// the load, because the instance checks rest on it; a failed AD configuration is logged and
// replaced by defaults.
Result<std::unique_ptr<PerAreaData>> loadPerAreaDataWithHierarchy(const Context& ctx, store::Store& st,
                                                                  topocache::TopoCache* cache,
                                                                  const std::vector<std::string>& area_ids, Time at,
                                                                  const logging::Logger& log) {
  auto m = loadPerAreaData(ctx, st, cache, area_ids, at);
  if (!m) return m;
  auto h = st.GetAreaHierarchy(ctx, canonicalAreaIDs(area_ids));
  if (!h) return Fail(h.error());
  (*m)->areaHierarchy = std::move(*h);
  auto ad = GetADConfig(ctx, st);
  if (!ad) {
    log.Warn("load per-area data: AD config failed — using defaults", {logging::Err(ad.error())});
    (*m)->adConfig = store::ADConfig{};
  } else {
    (*m)->adConfig = *ad;
  }
  return m;
}

// The IPv4 network of a transit link, from a segment key of the form address:length, or empty when
// the link is down, is not a transit link or has no usable key.
std::string transitNetworkOf(const store::Link& l) {
  if (l.LinkType != store::kLinkTypeTransit || !l.SegmentKey || l.State == "down") return "";
  const std::string& key = *l.SegmentKey;
  // Splits at the last colon, so colons inside the address part do not disturb the length.
  auto colon = key.rfind(':');
  if (colon == std::string::npos) return "";
  auto a = ParseIPAddr(key.substr(0, colon));
  int len = -1;
  try {
    // stoi throws on text that is not a number and on one too large for an int; both end as an
    // empty result.
    len = std::stoi(key.substr(colon + 1));
  } catch (...) {
    return "";
  }
  if (!a || a->Family != 4 || len < 0 || len > 32) return "";
  // Clearing the host bits makes links on one subnet give the same text whichever address their
  // key holds: with length 26, a last octet of 77 becomes 64, since 77 & 192 is 64.
  ClearHostBits(a->Bytes, static_cast<unsigned>(len));
  return FormatIPv4(a->Bytes.data()) + "/" + std::to_string(len);
}

}  // namespace lantix::paths
