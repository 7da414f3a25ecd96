/*
 * Adds stored detail to paths that are already computed: interfaces, segment-routing labels, IS-IS
 * addresses and a note about TE tunnels. The functions change the path in place and collect the
 * devices or interfaces of all its hops first, so that the store is mostly asked in batches. A
 * failed lookup leaves the detail out instead of failing the path, except that the TE check
 * records the failure in its note. When both are used, enrichCLNSHops must follow
 * enrichPathInterfaces, which would otherwise write back the interface addresses it clears.
 */
#include "internal/paths/enrich.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/json_bounded.h"
#include "internal/paths/paths.h"

namespace lantix::paths {

// For "ipv6" the general address field serves only if it contains a colon. An interface with just
// an IPv4 address thus gets an empty IP, not one of the wrong family. An unknown speed becomes 0.
HopInterface toHopInterface(const store::Interface& i, const std::string& af) {
  HopInterface h;
  h.Name = i.IfName;
  if (af == "ipv6") {
    if (!i.IPv6Address.empty()) {
      h.IP = i.IPv6Address;
    } else if (i.IPAddress.find(':') != std::string::npos) {
      h.IP = i.IPAddress;
    }
  } else {
    h.IP = i.IPAddress;
  }
  h.IfIndex = i.IfIndex;
  h.Speed = i.SpeedMbps.value_or(0);
  return h;
}

namespace {

// The EIGRP neighbour tables of one call: device -> (remote device -> interface).
class NeighbourTables {
 public:
  NeighbourTables(const Context& ctx, store::Store& st, std::string af) : ctx_(ctx), st_(st), af_(std::move(af)) {}

  // Builds the device's table on the first request and answers later ones from memory. No value
  // means the peer is not listed or the table could not be built.
  std::optional<store::Interface> lookup(const std::string& device, const std::string& peer) {
    auto it = tables_.find(device);
    if (it == tables_.end()) it = build(device);
    auto e = it->second.find(peer);
    if (e == it->second.end()) return std::nullopt;
    return e->second;
  }

 private:
  using Table = std::unordered_map<std::string, store::Interface>;
  std::unordered_map<std::string, Table>::iterator build(const std::string& device) {
    // Remembered empty first, so a failed build is not retried in this call.
    auto it = tables_.emplace(device, Table{}).first;
    auto nbrs = st_.ListEigrpNeighborsByDevice(ctx_, device);
    if (!nbrs) return it;
    auto ifs = st_.ListInterfacesByDevice(ctx_, device);
    if (!ifs) return it;
    std::unordered_map<int, store::Interface> by_index;
    for (const auto& i : *ifs) {
      if (!i.IfIndex) continue;
      auto [slot, fresh] = by_index.emplace(*i.IfIndex, i);
      // Several rows can share an interface index. The first one stays, except that for IPv6 a
      // later row with an IPv6 address replaces one without.
      if (!fresh && af_ == "ipv6" && slot->second.IPv6Address.empty() && !i.IPv6Address.empty()) slot->second = i;
    }
    Table& t = it->second;
    for (const auto& n : *nbrs) {
      if (!n.RemoteDeviceID || n.RemoteDeviceID->empty() || !n.LocalIfIndex) continue;
      auto idx = by_index.find(*n.LocalIfIndex);
      if (idx == by_index.end()) continue;
      // The first entry for a peer is kept whatever its family, and an entry of the requested
      // family overwrites it, so the other family serves only as a fallback.
      if (!t.contains(*n.RemoteDeviceID) || n.AddressFamily == af_) t[*n.RemoteDeviceID] = idx->second;
    }
    return it;
  }

  // Both are references, so the object must not outlive the call that created it.
  const Context& ctx_;
  store::Store& st_;
  std::string af_;
  std::unordered_map<std::string, Table> tables_;
};

// An ID that is set but empty counts as absent, like a null one.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

void enrichPathInterfaces(const Context& ctx, store::Store& st, const PerAreaData& m, PathInfo* path,
                          const std::string& af) {
  if (path == nullptr || path->Hops.empty()) return;
  // The primary path and its variants are handled through pointers to their hop lists, so
  // ECMPPaths must not grow or shrink while these are in use.
  std::vector<std::vector<PathHop>*> lists{&path->Hops};
  for (auto& v : path->ECMPPaths) lists.push_back(&v);
  for (auto* l : lists)
    for (auto& h : *l)
      if (h.Protocol.empty())
        if (const auto* hier = m.hierarchyOf(h.AreaID)) h.Protocol = hier->Protocol;

  // The map points into the graphs owned by m. A link ID found twice keeps its first entry, so the
  // ordinary graphs take precedence over the EIGRP ones.
  std::unordered_map<std::string, const store::Link*> links;
  for (const auto* graphs : {&m.graphs, &m.eigrpGraphs})
    for (const auto& [area, g] : *graphs)
      for (const auto& l : g->Links) links.emplace(l.ID, &l);
  std::vector<std::string> ids;
  // Variants share many links, so each interface ID is requested once and all are loaded in one
  // query.
  std::unordered_set<std::string> wanted;
  for (auto* l : lists)
    for (const auto& h : *l) {
      if (h.LinkID.empty()) continue;
      auto it = links.find(h.LinkID);
      if (it == links.end()) continue;
      for (const auto* id : {&it->second->SourceInterfaceID, &it->second->DestInterfaceID})
        if (present(*id) && wanted.insert(**id).second) ids.push_back(**id);
    }
  std::unordered_map<std::string, store::Interface> index;
  if (!ids.empty()) {
    // If the query fails the index stays empty, and the lookups below simply find no interface.
    if (auto rows = st.ListInterfacesByIDs(ctx, ids))
      for (auto& i : *rows) index.emplace(i.ID, std::move(i));
  }
  auto get = [&](const std::optional<std::string>& id) -> std::optional<HopInterface> {
    if (!present(id)) return std::nullopt;
    auto it = index.find(*id);
    if (it == index.end()) return std::nullopt;
    return toHopInterface(it->second, af);
  };
  NeighbourTables nbrs(ctx, st, af);
  for (auto* l : lists) {
    auto& hops = *l;
    for (size_t i = 0; i < hops.size(); ++i) {
      PathHop& h = hops[i];
      if (h.LinkID.empty()) continue;
      auto it = links.find(h.LinkID);
      if (it == links.end()) continue;
      const store::Link& L = *it->second;
      PathHop* prev = i > 0 ? &hops[i - 1] : nullptr;
      // Some EIGRP links name no interface at either end. The neighbour tables then supply both
      // sides: this hop's interface towards the peer, and the previous hop's interface towards
      // this one.
      if (!present(L.SourceInterfaceID) && !present(L.DestInterfaceID) && m.eigrpAreas.contains(h.AreaID)) {
        const std::string peer = L.SourceDeviceID == h.DeviceID ? L.DestDeviceID : L.SourceDeviceID;
        if (auto in = nbrs.lookup(h.DeviceID, peer)) h.InInterface = toHopInterface(*in, af);
        if (prev && !prev->OutInterface)
          if (auto out = nbrs.lookup(prev->DeviceID, h.DeviceID)) prev->OutInterface = toHopInterface(*out, af);
        continue;
      }
      std::optional<std::string> in_id, out_id;
      // A link can be walked in either direction. The end on this hop is where traffic enters, the
      // other end is where it left the previous hop: for a link from r1 to r2 walked towards r2,
      // the destination interface is inbound on r2 and the source interface outbound on r1.
      if (L.DestDeviceID == h.DeviceID) {
        in_id = L.DestInterfaceID;
        out_id = L.SourceInterfaceID;
      } else if (L.SourceDeviceID == h.DeviceID) {
        in_id = L.SourceInterfaceID;
        out_id = L.DestInterfaceID;
      }
      if (prev && !prev->OutInterface)
        if (auto out = get(out_id)) prev->OutInterface = std::move(out);
      if (auto in = get(in_id)) h.InInterface = std::move(in);
    }
  }
}

// Matches labels to hops by device, so hops without a label are left unchanged. If the stack names
// a device twice, the later label is used. The result tells whether any hop got one.
bool applySRLabelsToHops(std::vector<PathHop>& hops, const std::map<std::string, std::vector<topology::SRGBRange>>& srgbs,
                         const std::vector<topology::SRPrefixSIDInfo>& sids) {
  if (hops.empty()) return false;
  std::vector<std::string> devices;
  devices.reserve(hops.size());
  for (const auto& h : hops) devices.push_back(h.DeviceID);
  auto labels = topology::ComputeSRLabelStack(devices, srgbs, sids);
  if (labels.empty()) return false;
  std::unordered_map<std::string, int64_t> by_device;
  for (const auto& l : labels) by_device[l.DeviceID] = l.Label;
  bool any = false;
  for (auto& h : hops) {
    auto it = by_device.find(h.DeviceID);
    if (it == by_device.end()) continue;
    h.Label = static_cast<int>(it->second);
    any = true;
  }
  return any;
}

bool enrichSRLabels(const Context& ctx, store::Store& st, PathResult* result, const std::vector<std::string>& area_ids,
                    const std::string& prefix) {
  if (result == nullptr || prefix.empty() || !result->ForwardPath) return false;
  PathInfo& fwd = *result->ForwardPath;
  if (fwd.TotalCost < 0 || fwd.Hops.empty()) return false;
  std::vector<std::string> devices;
  // Devices are gathered once across the primary path and all variants, so a single query covers
  // their capabilities.
  std::unordered_set<std::string> seen;
  auto collect = [&](const std::vector<PathHop>& hops) {
    for (const auto& h : hops)
      if (seen.insert(h.DeviceID).second) devices.push_back(h.DeviceID);
  };
  collect(fwd.Hops);
  for (const auto& v : fwd.ECMPPaths) collect(v);
  auto caps = st.GetSRCapabilitiesByDevices(ctx, devices);
  if (!caps || caps->empty()) return false;
  std::map<std::string, std::vector<topology::SRGBRange>> srgbs;
  for (const auto& [device, raw] : *caps) {
    // The capabilities are stored as JSON text. Anything that is not an array drops only that
    // device, and the others can still be labelled.
    auto j = ParseOrderedBoundedOrDiscarded(raw);
    if (j.is_discarded() || !j.is_array()) continue;
    // The range decoder refuses a value out of range or of another type with its own
    // exception, not only the JSON library's: either way the device is left out.
    try {
      srgbs[device] = j.get<std::vector<topology::SRGBRange>>();
    } catch (const std::exception&) {
      continue;
    }
  }
  if (srgbs.empty()) return false;
  std::vector<topology::SRPrefixSIDInfo> sids;
  // The prefix may be announced in several areas, so identifiers are collected from all of them;
  // an area whose query fails is passed over.
  for (const auto& area : area_ids) {
    auto rows = st.GetPrefixSIDsByPrefix(ctx, area, prefix);
    if (!rows) continue;
    for (const auto& s : *rows)
      sids.push_back({s.AdvRouterID, static_cast<uint32_t>(s.SIDValue), static_cast<uint16_t>(s.Flags),
                      static_cast<uint16_t>(s.Algorithm)});
  }
  if (sids.empty()) return false;
  bool any = applySRLabelsToHops(fwd.Hops, srgbs, sids);
  // The call stands to the left of the "or" so that it runs for each variant. The other way round,
  // a first success would skip the remaining ones.
  for (auto& v : fwd.ECMPPaths) any = applySRLabelsToHops(v, srgbs, sids) || any;
  return any;
}

void enrichCLNSHops(const Context& ctx, store::Store& st, const PerAreaData& m, const std::vector<std::string>& area_ids,
                    PathInfo* path) {
  if (path == nullptr || path->Hops.empty()) return;
  auto instances = st.GetAreaProtocolInstanceIDs(ctx, area_ids);
  if (!instances) return;
  std::vector<std::string> devices;
  for (const auto& h : path->Hops) devices.push_back(h.DeviceID);
  // Areas can belong to the same instance. Querying each instance once keeps its addresses from
  // being added twice.
  std::set<std::string> distinct;
  for (const auto& [area, inst] : *instances) distinct.insert(inst);
  std::unordered_map<std::string, std::vector<std::string>> addrs;
  for (const auto& inst : distinct) {
    auto rows = st.ListISISAreaAddressesByDevices(ctx, inst, devices);
    if (!rows) continue;
    for (const auto& [device, list] : *rows) addrs[device].insert(addrs[device].end(), list.begin(), list.end());
  }
  auto fill = [&](PathHop& h) {
    h.SystemID = m.systemIDOf(h.DeviceID);
    auto it = addrs.find(h.DeviceID);
    // An address is rebuilt from area addresses and a system ID, so a device that lacks either
    // gets none.
    if (it != addrs.end() && !h.SystemID.empty()) h.NETs = topology::ReconstructNETs(it->second, h.SystemID);
  };
  for (auto& h : path->Hops) {
    fill(h);
    if (h.InInterface) h.InInterface->IP.clear();
    if (h.OutInterface) h.OutInterface->IP.clear();
  }
  for (auto& v : path->ECMPPaths)
    for (auto& h : v) fill(h);
}

void applyPlainTECaveat(const Context& ctx, store::Store& st, const PerAreaData& m, Time at,
                        const std::vector<PathInfo*>& paths, const logging::Logger* log) {
  // Only a request without a set time is checked; the head-end lookup below is not given the time.
  if (at != Time{}) return;
  std::vector<std::string> devices;
  std::unordered_set<std::string> seen;
  auto collect = [&](const std::vector<PathHop>& hops) {
    for (const auto& h : hops)
      if (!h.DeviceID.empty() && seen.insert(h.DeviceID).second) devices.push_back(h.DeviceID);
  };
  for (const auto* p : paths) {
    if (p == nullptr) continue;
    collect(p->Hops);
    for (const auto& v : p->ECMPPaths) collect(v);
  }
  if (devices.empty()) return;
  auto heads = st.ListMPLSTunnelHeadendDevices(ctx, devices);
  if (!heads && log) log->Warn("path: TE head-end lookup failed", {logging::Err(heads.error())});
  for (auto* p : paths) {
    // Both notes written below contain "TE steering", so a path that already has one is skipped
    // and a second call does not repeat it.
    if (p == nullptr || p->Hops.empty() || p->ModelNote.find("TE steering") != std::string::npos) continue;
    std::string note;
    if (!heads) {
      // A failed lookup gets its own wording, so that a missing note is not mistaken for a finding
      // that no head-end lies on the path.
      note = "TE steering not evaluated: TE tunnel head-end lookup failed";
    } else {
      std::vector<const std::vector<PathHop>*> lists{&p->Hops};
      for (const auto& v : p->ECMPPaths) lists.push_back(&v);
      // The primary path is searched before the variants and the search stops at the first
      // head-end, so the note names one device even if several qualify.
      for (const auto* l : lists) {
        for (const auto& h : *l)
          if (heads->contains(h.DeviceID)) {
            note = fmt::format("IGP-derived path; TE steering may differ (TE tunnel head-end on {})",
                               resolveLabel(m, h.DeviceID));
            break;
          }
        if (!note.empty()) break;
      }
    }
    if (note.empty()) continue;
    p->ModelNote = p->ModelNote.empty() ? note : p->ModelNote + "; " + note;
    // Steps are numbered from 1, so after three existing entries this one becomes number 4.
    p->Explanation.push_back({static_cast<int>(p->Explanation.size()) + 1, "TE steering", note});
  }
}

}  // namespace lantix::paths
