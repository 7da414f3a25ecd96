/*
 * Rebuilds the path a packet takes router by router, each router choosing its own route, instead
 * of reading one path off the source's shortest-path tree. The constructor, addRows and
 * addASBRSummaries index networks by area and prefix, and classifyInstances marks what cannot be
 * modelled; this has to be done before the first decision. walk then asks decideHop at each
 * device, which tries prefix lengths longest first through candidatesAt and selectCandidate.
 * renderWalk turns a walk into a PathInfo, and chainVariants replays it over other equal-cost next
 * hops. Device questions enter through chainOrSPF, prefix questions through
 * prefixForwardingChainWith, which refuses unless the chain agrees with the route already chosen.
 */
#include "internal/paths/fwdchain.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fmt/format.h>

#include "internal/paths/paths.h"
#include "internal/topology/spf/spf.h"

namespace lantix::paths {

namespace {

// Limit on the devices recorded in one walk; reaching it ends the walk as "max_hops".
constexpr int kHopBudget = 32;
// Extra paths kept beside the main walk, so an answer carries at most 8 equal-cost paths.
constexpr size_t kMaxVariants = 7;
// A variant that already departs from the default choice at this many hops is still reported but
// not branched further, which bounds the search in chainVariants.
constexpr size_t kMaxOverrides = 4;

// Callers test for empty text first, so a missing protocol name counts as unknown rather than as
// unsupported.
bool isOSPFText(const std::string& p) { return p == "ospf" || p == "ospfv2" || p == "ospfv3"; }

int familyBits(const IPAddr& a) { return a.Family == 4 ? 32 : 128; }

IPPrefix masked(IPPrefix p) {
  p.Address.Zone.clear();
  ClearHostBits(p.Address.Bytes, static_cast<unsigned>(p.Bits));
  return p;
}

// Returns nothing for text that does not parse; the index builders skip such a row and keep the
// others.
std::optional<IPPrefix> parseMasked(const std::string& text) {
  auto p = ParseIPPrefix(text);
  if (!p) return std::nullopt;
  return masked(*p);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Not unspecified, loopback, link-local, multicast or (IPv4) the limited broadcast.
bool globalUnicast(const IPAddr& a) {
  if (a.Family == 6) return IsGlobalUnicastIPv6(a);
  const auto& b = a.Bytes;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239)) return false;
  return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// Lower address first: IPv4 before IPv6, then numerically.
bool addrLess(const IPAddr& a, const IPAddr& b) {
  if (a.Family != b.Family) return a.Family < b.Family;
  // Address bytes are in network order, so a bytewise comparison is also the numeric one.
  return std::memcmp(a.Bytes.data(), b.Bytes.data(), a.Bytes.size()) < 0;
}

}  // namespace

bool chainAFCarries(const std::string& family, const IPAddr& addr) {
  if (family.empty() || family == "multi") return true;
  const bool v4 = addr.Family == 4 || IsIPv4Mapped(addr);
  if (family == "ipv6") return !v4;
  return v4;
}

// Indexes what the area graphs alone provide: stub networks, broadcast networks, collector devices
// and areas with virtual links. Inter-area and external rows come later through addRows, which
// merges its prefix lengths with the ones found here.
chainCtx::chainCtx(const PerAreaData& m, std::string protocol) : pag(m), detectedProtocol(std::move(protocol)) {
  if (m.adConfig) adConfig = *m.adConfig;
  std::set<int> lens;
  for (const auto& [area, g] : m.graphs) {
    if (!g) continue;
    for (const auto& d : g->Devices)
      if (d.IsCollector) collectorDevices.insert(d.ID);
    for (const auto& s : g->StubNetworks) {
      auto p = parseMasked(s.Network);
      if (!p) continue;
      stubIdx_[key(area, p->Address, p->Bits)].push_back({*p, s.DeviceID, s.Cost});
      lens.insert(p->Bits);
    }
    // A broadcast network has no stub of its own: every router attached to it owns it,
    // at that router's cost onto it (one row per router, its lowest cost).
    std::map<std::string, std::map<std::string, int64_t>> transit;  // network -> attached device -> cost
    for (const auto& l : g->Links) {
      // An empty name means the link does not belong to a broadcast network, so it contributes
      // nothing here.
      const std::string net = transitNetworkOf(l);
      if (net.empty()) continue;
      auto& attached = transit[net];
      // Each end of a link has its own cost onto the network: the forward cost belongs to the
      // source, the reverse cost to the destination. A cost of zero or less is not taken as an
      // attachment. A router seen with costs 10 and 5 on the same network keeps 5.
      for (auto [dev, cost] : {std::pair{&l.SourceDeviceID, l.CostForward}, std::pair{&l.DestDeviceID, l.CostReverse}}) {
        if (cost <= 0 || dev->empty()) continue;
        auto [it, inserted] = attached.emplace(*dev, cost);
        if (!inserted) it->second = std::min<int64_t>(it->second, cost);
      }
    }
    for (const auto& [net, attached] : transit) {
      auto p = parseMasked(net);
      if (!p) continue;
      for (const auto& [dev, cost] : attached) stubIdx_[key(area, p->Address, p->Bits)].push_back({*p, dev, cost});
      lens.insert(p->Bits);
    }
    for (const auto& l : g->Links)
      if (l.LinkType == store::kLinkTypeVirtualLink) virtualLinkAreas.insert(area);
  }
  // The set is ascending, so reading it backwards stores the longest length first. decideHop stops
  // at the first length that yields a route, so longest match depends on this order.
  plens_.assign(lens.rbegin(), lens.rend());
}

std::string chainCtx::key(const std::string& area, const IPAddr& addr, int bits) {
  std::string k = area;
  k.push_back('|');
  k.push_back(static_cast<char>(addr.Family));
  k.push_back(static_cast<char>(bits));
  auto bytes = addr.Bytes;
  ClearHostBits(bytes, static_cast<unsigned>(bits));
  k.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return k;
}

// Adds inter-area and external rows to the indexes. External rows are indexed by pointer into
// externals_, so they are moved into place before the loop and the vector must not be replaced or
// resized afterwards; a second call would leave the earlier pointers dangling.
void chainCtx::addRows(const std::vector<store::InterAreaRoute>& summaries,
                       std::vector<store::ExternalRoute> externals) {
  std::set<int> lens(plens_.begin(), plens_.end());
  for (const auto& r : summaries) {
    auto p = parseMasked(r.Network);
    if (!p) continue;
    iaIdx_[key(r.AreaID, p->Address, p->Bits)].push_back({*p, r.DeviceID, r.Metric});
    lens.insert(p->Bits);
  }
  externals_ = std::move(externals);
  for (const auto& r : externals_) {
    auto p = parseMasked(r.Network);
    if (!p) continue;
    extIdx_[key(r.AreaID, p->Address, p->Bits)].push_back({*p, &r});
    // Remembers which routers originate an NSSA route for the prefix, as "area|device".
    // translatedBy uses this to recognise a border router that merely translates another router's
    // route.
    if (r.IsNSSA && !r.DeviceID.empty()) nssaOrigins_[FormatIPPrefix(*p)].insert(r.AreaID + "|" + r.DeviceID);
    // AS-external rows are indexed a second time without an area, so that candidatesAt can find
    // one recorded in a different area of the same instance.
    if (!r.IsNSSA) asExtIdx_[key("", p->Address, p->Bits)].push_back({*p, &r});
    lens.insert(p->Bits);
  }
  plens_.assign(lens.rbegin(), lens.rend());
}

// Groups the summaries by area and ASBR, the key externalCandidate looks up when the ASBR is not
// reachable inside the area. Entries without an advertising device are dropped, since no distance
// to them could be computed.
void chainCtx::addASBRSummaries(std::vector<store::ASBREntry> entries) {
  for (auto& e : entries) {
    if (e.DeviceID.empty()) continue;
    // The key has to be built before the entry is moved from.
    const std::string k = e.AreaID + "|" + e.ASBRID;
    asbrIdx_[k].push_back(std::move(e));
  }
}

// Two areas share an instance when both have a hierarchy row with the same non-empty instance ID.
// If just one has a row, or the first one's ID is empty, the answer is no. With no row for either,
// the protocol names of the areas are compared instead.
bool chainCtx::sameInstance(const std::string& a, const std::string& b) const {
  const store::AreaHierarchy* ha = pag.hierarchyOf(a);
  const store::AreaHierarchy* hb = pag.hierarchyOf(b);
  if (ha != nullptr && hb != nullptr && !ha->ProtocolInstanceID.empty())
    return ha->ProtocolInstanceID == hb->ProtocolInstanceID;
  if (ha != nullptr || hb != nullptr) return false;
  return pag.lookup(pag.areaProtocols, a) == pag.lookup(pag.areaProtocols, b);
}

// True when another router in one of the device's areas originates an NSSA route for this prefix.
// The device's own NSSA origination does not count, because then the external route really is its
// own. The prefix must be in the text form FormatIPPrefix gives, as stored by addRows.
bool chainCtx::translatedBy(const std::string& device, const std::string& prefix) const {
  auto it = nssaOrigins_.find(prefix);
  if (it == nssaOrigins_.end()) return false;
  for (const auto& area : pag.areasOf(device)) {
    for (const auto& origin : it->second) {
      if (origin.starts_with(area + "|") && origin != area + "|" + device) return true;
    }
  }
  return false;
}

// Fills unsupportedPI and incompletePI, which unmodelledAt reads for each hop. An instance is
// incomplete when the lister names an area outside the requested ones, since a router there could
// hold routes this model does not see.
void chainCtx::classifyInstances(const InstanceAreaLister& list, const std::vector<std::string>& areas) {
  // With no hierarchy there are no instance IDs, so unsupported areas are recorded under their own
  // area ID. unmodelledAt falls back to the area ID in the same way.
  if (!pag.areaHierarchy) {
    for (const auto& a : areas) {
      const std::string proto = pag.lookup(pag.areaProtocols, a);
      if (!proto.empty() && !isOSPFText(proto)) unsupportedPI.insert(a);
    }
    return;
  }
  std::set<std::string> instances;
  for (const auto& a : areas) {
    const store::AreaHierarchy* h = pag.hierarchyOf(a);
    if (h == nullptr || h->ProtocolInstanceID.empty()) continue;
    instances.insert(h->ProtocolInstanceID);
    if (!h->Protocol.empty() && !isOSPFText(h->Protocol)) unsupportedPI.insert(h->ProtocolInstanceID);
  }
  for (const auto& pi : instances) {
    if (unsupportedPI.contains(pi)) continue;
    auto listed = list(pi);
    // A failed or empty listing cannot show that the scope is whole, so the instance counts as
    // incomplete.
    if (!listed || listed->empty()) {
      incompletePI.insert(pi);
      continue;
    }
    for (const auto& a : *listed)
      if (!contains(areas, a)) {
        incompletePI.insert(pi);
        break;
      }
  }
}

// Adds one network row for a device. With keepLower an existing row for the same network and
// device is updated to the smaller cost instead of being duplicated, so a network known both from
// the graph at cost 10 and from an interface at cost 5 ends as one row at 5.
void chainCtx::addStub(const std::string& area, const IPPrefix& p, const std::string& dev, int64_t cost,
                       bool keepLower) {
  auto& rows = stubIdx_[key(area, p.Address, p.Bits)];
  if (keepLower) {
    for (auto& r : rows)
      if (r.pfx == p && r.dev == dev) {
        r.cost = std::min(r.cost, cost);
        return;
      }
  }
  rows.push_back({p, dev, cost});
  // A new length goes to the end and breaks the longest-first order; the caller has to sort plens_
  // again before the next decision.
  if (std::find(plens_.begin(), plens_.end(), p.Bits) == plens_.end()) plens_.push_back(p.Bits);
}

// Adds the networks of interfaces to the stub index and records in prefixOwners which routers are
// connected to the target prefix. It succeeds only if at least one owner is found. A row in scope
// with an unreadable address or mask, a negative cost or an area its device is not in fails the
// whole call. Rows indexed up to that point stay, so the context should be dropped after a false
// result, as prefixForwardingChainWith does.
bool chainCtx::indexPrefixInterfaces(const std::vector<store::Interface>& rows, const std::string& target) {
  auto tgt = ParseIPPrefix(target);
  if (!tgt) return false;
  for (const auto& i : rows) {
    // Rows outside the model's areas, without an address, or on a collector are ignored rather
    // than treated as errors.
    if (!pag.graphs.contains(i.AreaID) || i.IPAddress.empty() || collectorDevices.contains(i.DeviceID)) continue;
    auto addr = ParseIPAddr(i.IPAddress);
    if (!addr) return false;
    if (addr->Family != tgt->Address.Family) continue;
    if (!globalUnicast(*addr)) continue;
    auto mask = ParseIPAddr(i.Mask);
    if (!mask || mask->Family != addr->Family) return false;
    // A contiguous mask: ones followed only by zeros.
    int bits = 0;
    bool zero = false;
    const int nbytes = addr->Family == 4 ? 4 : 16;
    for (int b = 0; b < nbytes * 8; ++b) {
      const bool one = (mask->Bytes[b / 8] >> (7 - b % 8)) & 1;
      if (one && zero) return false;
      if (one) ++bits;
      else zero = true;
    }
    if (i.Cost < 0) return false;
    if (!contains(pag.areasOf(i.DeviceID), i.AreaID)) return false;
    IPPrefix net = masked(IPPrefix{*addr, bits});
    if (net == *tgt) prefixOwners.insert(i.AreaID + "|" + i.DeviceID);
    addStub(i.AreaID, net, i.DeviceID, i.Cost, true);
  }
  // Restores the longest-first order after addStub has appended new lengths.
  std::sort(plens_.begin(), plens_.end(), std::greater<>());
  return !prefixOwners.empty();
}

// Distance from one device to another inside an area, read from a tree rooted at the destination
// so that asking for many sources reuses the same target. Callers treat a negative result as
// unreachable; a device is at distance 0 from itself.
int64_t chainCtx::distTo(const std::string& area, const std::string& from, const std::string& to) {
  if (from == to) return 0;
  searched_.insert(area + "|" + to);
  auto tree = pag.distancesTo(area, to);
  if (!tree) return -1;
  return tree->Dist(from);
}

// The neighbours of a device that lie on a shortest path towards the target, sorted and without
// duplicates. The list is empty when the two are the same device, when the device is not in the
// area's graph, or when the target cannot be reached.
std::vector<std::string> chainCtx::firstHops(const std::string& area, const std::string& from,
                                             const std::string& to) {
  std::vector<std::string> out;
  if (from == to) return out;
  searched_.insert(area + "|" + to);
  auto tree = pag.distancesTo(area, to);
  const CompiledArea* c = pag.adjacency(area);
  if (!tree || c == nullptr) return out;
  const int node = c->graph.Find(from);
  if (node < 0) return out;
  const int64_t d = tree->DistNode(node);
  if (d <= 0) return out;
  for (int e = c->graph.EdgeBegin(node); e < c->graph.EdgeEnd(node); ++e) {
    const int cost = c->graph.EdgeCost(e);
    if (cost < 1) continue;
    const int64_t dn = tree->DistNode(c->graph.EdgeTarget(e));
    // An edge is on a shortest path when its cost plus the neighbour's remaining distance equals
    // the node's own. At distance 30, a neighbour at 20 over cost 10 qualifies; one at 25 over
    // cost 10 would make 35 and does not.
    if (dn >= 0 && dn + cost == d) out.emplace_back(c->graph.NodeID(c->graph.EdgeTarget(e)));
  }
  std::sort(out.begin(), out.end());
  // Parallel links of equal cost lead to the same neighbour and would otherwise list it twice.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

int chainCtx::areaAD(const std::string& area) const { return candidateAD(pag, area, detectedProtocol, adConfig); }

std::string chainCtx::displayName(const std::string& device) const { return resolveLabel(pag, device); }

std::string chainCtx::areaText(const std::string& area) const {
  std::string label = pag.lookup(pag.areaLabels, area);
  std::string out = "area " + (label.empty() ? area : label);
  const store::AreaHierarchy* h = pag.hierarchyOf(area);
  const std::string inst = h == nullptr ? "" : h->InstanceLabel();
  if (!inst.empty()) out += " (" + inst + ")";
  return out;
}

// Maps a forwarding address to the device whose interface holds it, or to an empty string. The
// index is built on first use and kept. The match is on the address text, so a different spelling
// of the same address is not found.
const std::string& chainCtx::fwdAddrOwner(const std::string& addr) {
  static const std::string kNone;
  if (!ifaceOwners_) {
    // One index of interface addresses, areas in ascending order: the first
    // interface holding an address owns it.
    ifaceOwners_.emplace();
    for (const auto& [area, g] : pag.graphs) {
      if (!g) continue;
      for (const auto& i : g->Interfaces) {
        if (i.DeviceID.empty()) continue;
        if (!i.IPAddress.empty()) ifaceOwners_->emplace(i.IPAddress, i.DeviceID);
        if (!i.IPv6Address.empty()) ifaceOwners_->emplace(i.IPv6Address, i.DeviceID);
      }
    }
  }
  auto it = ifaceOwners_->find(addr);
  return it == ifaceOwners_->end() ? kNone : it->second;
}

// Gives a refusal code and a sentence when the decision at this device cannot be modelled, or two
// empty strings when it can. Areas are checked in order and the first obstacle wins; within one
// area a partly selected instance comes before an unsupported protocol, and that before a virtual
// link. The check for competing instances comes last and depends on the destination's address
// family.
std::pair<std::string, std::string> chainCtx::unmodelledAt(const std::string& device, const IPAddr& dest) const {
  const auto& areas = pag.areasOf(device);
  for (const auto& area : areas) {
    const store::AreaHierarchy* h = pag.hierarchyOf(area);
    const std::string pi = h == nullptr ? "" : h->ProtocolInstanceID;
    if (!pi.empty() && incompletePI.contains(pi))
      return {"area_out_of_scope", fmt::format("{} is in protocol instance {}, whose areas are not all in the selected "
                                               "scope",
                                               displayName(device), h->InstanceLabel())};
    if (unsupportedPI.contains(pi.empty() ? area : pi))
      return {"unmodelled", fmt::format("{} participates in {}, whose inter-area reachability Lantix does not model "
                                        "hop-by-hop",
                                        displayName(device), areaText(area))};
    if (virtualLinkAreas.contains(area))
      return {"unmodelled", fmt::format("{} is attached to {}, which carries a virtual link — RFC 2328 §16.3 "
                                        "transit-area paths are not modelled",
                                        displayName(device), areaText(area))};
  }
  if (pag.areaHierarchy) {
    // Collected as a set because several areas of one instance are no conflict; two different
    // instances that can both carry the destination are.
    std::set<std::string> carrying;
    for (const auto& area : areas) {
      const store::AreaHierarchy* h = pag.hierarchyOf(area);
      if (h == nullptr || h->ProtocolInstanceID.empty()) continue;
      if (chainAFCarries(h->AddressFamily, dest)) carrying.insert(h->ProtocolInstanceID);
    }
    if (carrying.size() > 1)
      return {"unmodelled", fmt::format("{} runs {} protocol instances that can both carry this address family — the "
                                        "administrative-distance race between them is not modelled",
                                        displayName(device), carrying.size())};
  }
  return {"", ""};
}

// Prices one external route as seen from a device in an area, or returns nothing if its exit
// cannot be reached. The exit is the device owning the forwarding address when that owner is
// known, otherwise the originating device.
std::optional<chainCandidate> chainCtx::externalCandidate(const std::string& area, const std::string& device,
                                                          const chainExtRow& row) {
  const store::ExternalRoute& r = *row.ext;
  chainCandidate c;
  std::string via = r.DeviceID;
  if (r.FwdAddr && !r.FwdAddr->empty()) {
    const std::string& owner = fwdAddrOwner(*r.FwdAddr);
    if (!owner.empty()) {
      via = owner;
      c.fwdVia = owner;
    }
  }
  int64_t d = via == device ? 0 : distTo(area, device, via);
  // Looking for a border router makes sense only when the traffic is headed for the ASBR itself.
  // With a known forwarding address owner that is unreachable in this area, the route is dropped.
  if (d < 0 && c.fwdVia.empty()) {
    // The ASBR lies in another area: it is reached through the border router whose
    // ASBR summary in this area is cheapest (distance to that router plus the summary's
    // metric), and the packet goes to that border router.
    if (auto it = asbrIdx_.find(area + "|" + r.AdvRouter); it != asbrIdx_.end()) {
      for (const auto& e : it->second) {
        // The device's own summary would be at distance 0 and make it look like the exit, turning
        // the route into a local external.
        if (e.DeviceID == device) continue;
        const int64_t de = distTo(area, device, e.DeviceID);
        if (de < 0) continue;
        // A border router at distance 10 with summary metric 30 gives 40; another at 25 with
        // metric 10 gives 35 and is chosen. On equal sums the earlier entry stays.
        if (d < 0 || de + e.Metric < d) {
          d = de + e.Metric;
          via = e.DeviceID;
        }
      }
    }
  }
  if (d < 0) return std::nullopt;
  c.areaID = area;
  c.adv = via;
  c.ad = areaAD(area);
  // A type-1 metric adds the distance to the exit: metric 20 at distance 15 costs 35. A type-2
  // metric stays 20 however far the exit is; the 15 is kept in viaDist and serves only to break
  // ties in selectCandidate.
  if (r.MetricType == 1) {
    c.routeType = r.IsNSSA ? "N1" : "E1";
    c.rank = 3;
    c.metric = r.Metric + d;
  } else {
    c.routeType = r.IsNSSA ? "N2" : "E2";
    c.rank = 4;
    c.metric = r.Metric;
  }
  c.viaDist = d;
  c.localExternal = via == device;
  c.prefix = FormatIPPrefix(row.pfx);
  return c;
}

// Collects the routes a device holds for the destination at exactly one prefix length, over the
// given areas. Unreachable advertisers are left out, so an empty result lets decideHop go on to a
// shorter length. Ranks run from 0 for connected through 1 intra-area, 2 inter-area and 3 type-1
// to 4 type-2 external.
std::vector<chainCandidate> chainCtx::candidatesAt(const std::string& device, const IPAddr& dest, int plen,
                                                   const std::vector<std::string>& areas) {
  std::vector<chainCandidate> out;
  for (const auto& area : areas) {
    const std::string k = key(area, dest, plen);
    if (auto it = stubIdx_.find(k); it != stubIdx_.end()) {
      for (const auto& row : it->second) {
        chainCandidate c;
        c.areaID = area;
        c.prefix = FormatIPPrefix(row.pfx);
        // A network on the device itself is a connected route with administrative distance 0,
        // which ends the walk there. For another device's network the cost is the distance to that
        // device plus its own cost: 20 away with network cost 1 gives 21.
        if (row.dev == device) {
          c.adv = device;
          c.routeType = "C";
          c.rank = 0;
          c.ad = 0;
          c.metric = row.cost;
          c.selfOwned = true;
        } else {
          const int64_t d = distTo(area, device, row.dev);
          if (d < 0) continue;
          c.adv = row.dev;
          c.routeType = "O";
          c.rank = 1;
          c.ad = areaAD(area);
          c.metric = d + row.cost;
        }
        out.push_back(std::move(c));
      }
    }
    // Inter-area rows of this area are left out where the model says the device's backbone
    // attachment takes precedence over them.
    if (!pag.backboneOverrides(device, area)) {
      if (auto it = iaIdx_.find(k); it != iaIdx_.end()) {
        for (const auto& row : it->second) {
          // A summary the device itself advertises is no route for it: the distance would be 0 and
          // firstHops would find no next hop.
          if (row.dev == device) continue;
          const int64_t d = distTo(area, device, row.dev);
          if (d < 0) continue;
          chainCandidate c;
          c.areaID = area;
          c.adv = row.dev;
          c.routeType = "O IA";
          c.rank = 2;
          c.ad = areaAD(area);
          c.metric = d + row.cost;
          c.prefix = FormatIPPrefix(row.pfx);
          out.push_back(std::move(c));
        }
      }
    }
    if (auto it = extIdx_.find(k); it != extIdx_.end()) {
      for (const auto& row : it->second) {
        // A border router's own AS-external LSA that translates an NSSA route of
        // another router is not its route: it forwards on that NSSA route.
        const store::ExternalRoute& r = *row.ext;
        if (!r.IsNSSA && r.DeviceID == device && translatedBy(device, FormatIPPrefix(row.pfx))) continue;
        if (auto c = externalCandidate(area, device, row)) out.push_back(std::move(*c));
      }
    }
    // An AS-external LSA is flooded into every area of its instance that takes
    // externals: one recorded only in another area of the instance holds here too.
    if (const std::string type = pag.lookup(pag.areaTypes, area); type.empty() || type == "normal") {
      if (auto it = asExtIdx_.find(key("", dest, plen)); it != asExtIdx_.end()) {
        const auto here = extIdx_.find(k);
        for (const auto& row : it->second) {
          const store::ExternalRoute& r = *row.ext;
          // Rows of this same area were already handled through extIdx_, and another instance's
          // flooding does not reach here.
          if (r.AreaID == area || !sameInstance(r.AreaID, area)) continue;
          bool recorded = false;  // here, or in an earlier area of the list already taken
          if (here != extIdx_.end())
            for (const auto& h : here->second) recorded |= !h.ext->IsNSSA && h.ext->AdvRouter == r.AdvRouter;
          for (const auto& other : it->second)
            if (&other == &row) break;
            else
              recorded |= other.ext->AdvRouter == r.AdvRouter && other.ext->AreaID != area &&
                          sameInstance(other.ext->AreaID, area);
          if (recorded) continue;
          if (r.DeviceID == device && translatedBy(device, FormatIPPrefix(row.pfx))) continue;
          if (auto c = externalCandidate(area, device, row)) out.push_back(std::move(*c));
        }
      }
    }
  }
  return out;
}

void chainCtx::sortNextHops(std::vector<std::string>* hops) const {
  std::stable_sort(hops->begin(), hops->end(), [&](const std::string& a, const std::string& b) {
    auto ra = ParseIPAddr(pag.routerIDOf(a)), rb = ParseIPAddr(pag.routerIDOf(b));
    if (ra && rb && *ra != *rb) return addrLess(*ra, *rb);
    if (ra.has_value() != rb.has_value()) return ra.has_value();
    const std::string sa = pag.systemIDOf(a), sb = pag.systemIDOf(b);
    if (sa == sb) return a < b;
    return sa < sb;
  });
}

// Picks the best route and merges those that tie with it into one decision. The list must not be
// empty. Administrative distance is compared first, then rank, then metric, so at equal
// administrative distance a type-1 external of cost 35 beats a type-2 external of metric 20.
hopDecision chainCtx::selectCandidate(const std::string& device, std::vector<chainCandidate> cands) {
  // Among type-2 externals of equal metric the nearer exit wins (RFC 2328 §16.4 (6)(d)):
  // the distance to the device the route is reached through breaks their tie.
  auto tieKey = [](const chainCandidate& c) {
    return std::tuple(c.ad, c.rank, c.metric, c.rank == 4 ? c.viaDist : int64_t{0});
  };
  // Area and advertiser only fix the order among equals, so the prefix, type and flags copied from
  // the first entry do not depend on input order. They are not part of tieKey and so do not stop
  // two routes from sharing the load.
  std::stable_sort(cands.begin(), cands.end(), [&](const chainCandidate& a, const chainCandidate& b) {
    return std::tuple_cat(tieKey(a), std::tie(a.areaID, a.adv)) < std::tuple_cat(tieKey(b), std::tie(b.areaID, b.adv));
  });
  const chainCandidate& sel = cands.front();
  hopDecision d;
  d.Prefix = sel.prefix;
  d.RouteType = sel.routeType;
  d.Metric = sel.metric;
  d.AD = sel.ad;
  d.Rank = sel.rank;
  d.SelfOwned = sel.selfOwned;
  d.LocalExternal = sel.localExternal;
  for (const auto& tie : cands) {
    // The list is sorted by this key, so the first difference ends the group of equal routes.
    if (tieKey(tie) != tieKey(sel)) break;
    d.AreaIDs.push_back(tie.areaID);
    d.Advertisers.push_back(tie.adv);
    if (tie.selfOwned) {
      d.SelfOwned = true;
      continue;
    }
    // This device is itself the exit of such a route, so there is no internal next hop to add. If
    // no other tied route supplies one, walk stops here as unmodelled.
    if (tie.localExternal) continue;
    for (auto& hop : firstHops(tie.areaID, device, tie.fwdVia.empty() ? tie.adv : tie.fwdVia)) {
      // A hop reached through two tied routes is listed once and stays assigned to the area that
      // offered it first; renderWalk reads that area from areaOf.
      if (contains(d.NextHops, hop)) continue;
      d.areaOf.emplace(hop, tie.areaID);
      d.NextHops.push_back(std::move(hop));
    }
  }
  for (auto* v : {&d.AreaIDs, &d.Advertisers}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  sortNextHops(&d.NextHops);
  return d;
}

// Longest-match decision of one device. There are three outcomes: nothing when no prefix length
// yields a reachable route, a decision with Unmodelled set when the device must not be judged, and
// otherwise a selected route.
std::optional<hopDecision> chainCtx::decideHop(const std::string& device, const IPAddr& dest) {
  if (auto [code, sentence] = unmodelledAt(device, dest); !code.empty()) {
    hopDecision d;
    d.Unmodelled = sentence;
    d.Reason = code;
    return d;
  }
  const auto& areas = pag.areasOf(device);
  for (int plen : plens_) {
    // plens_ mixes both families, and a length above 32 has no meaning for an IPv4 destination.
    if (plen > familyBits(dest)) continue;
    auto cands = candidatesAt(device, dest, plen, areas);
    // A length whose candidates are all unreachable does not block the search: if a /24 has no
    // usable advertiser, a covering /16 can still win.
    if (!cands.empty()) return selectCandidate(device, std::move(cands));
  }
  return std::nullopt;
}

// Follows the decisions from src until delivery, an obstacle or the hop budget. devices, decisions
// and followed grow together, so the same index means the same hop in all three. overrides maps a
// hop index to the next hop to take there; if that hop is not among the decision's choices the
// result is empty, which tells a caller the requested variant does not exist. A budget below 1
// means the default.
std::optional<chainWalk> chainCtx::walk(const std::string& src, const IPAddr& dest, const std::string& destDevice,
                                        int budget, const std::map<int, std::string>& overrides) {
  if (budget < 1) budget = kHopBudget;
  chainWalk w;
  std::set<std::string> visited;
  std::string cur = src;
  auto record = [&](std::shared_ptr<const hopDecision> d, std::string next) {
    w.devices.push_back(cur);
    w.decisions.push_back(std::move(d));
    w.followed.push_back(std::move(next));
  };
  auto owns = [&](const hopDecision& d) {
    for (const auto& a : d.AreaIDs)
      if (prefixOwners.contains(a + "|" + cur)) return true;
    return false;
  };
  for (;;) {
    if (static_cast<int>(w.devices.size()) >= budget) {
      w.terminated = "max_hops";
      return w;
    }
    // A revisited device is not recorded again; the last entry in followed already names it.
    if (visited.contains(cur)) {
      w.terminated = "loop";
      return w;
    }
    visited.insert(cur);
    auto decided = decideHop(cur, dest);
    if (!decided) {
      record(nullptr, "");
      w.terminated = "no_route";
      return w;
    }
    auto d = std::make_shared<hopDecision>(std::move(*decided));
    if (!d->Unmodelled.empty()) {
      const std::string reason = d->Reason;
      record(d, "");
      w.terminated = reason;
      return w;
    }
    // In prefix mode each router on the way must choose exactly the requested prefix through a
    // connected, intra-area or inter-area route. A more specific prefix or an external route at a
    // later hop would take the packet somewhere the prefix answer does not describe.
    if (!prefixTarget.empty() &&
        (d->Prefix != prefixTarget || (d->RouteType != "C" && d->RouteType != "O" && d->RouteType != "O IA"))) {
      record(d, "");
      w.terminated = "unmodelled";
      return w;
    }
    if (d->SelfOwned) {
      // The device must also have been recorded by indexPrefixInterfaces as connected to the
      // prefix, in one of the decision's areas; a stub row from the graph alone is not enough.
      const bool delivered_prefix = !prefixTarget.empty() && d->RouteType == "C" && owns(*d);
      record(d, "");
      if (!prefixTarget.empty()) {
        w.complete = delivered_prefix;
        w.terminated = delivered_prefix ? "delivered_prefix" : "unmodelled";
      } else {
        // Arriving at a device that has the network itself ends the walk even if it is not the
        // device asked about; that case is reported as "delivered_elsewhere".
        w.complete = cur == destDevice;
        w.terminated = w.complete ? "delivered" : "delivered_elsewhere";
      }
      return w;
    }
    if (!d->NextHops.empty()) {
      std::string next = d->NextHops.front();
      // The number of recorded devices equals the index of the current hop, because the hop is
      // recorded only afterwards.
      if (auto o = overrides.find(static_cast<int>(w.devices.size())); o != overrides.end()) {
        if (!contains(d->NextHops, o->second)) return std::nullopt;
        next = o->second;
      }
      record(d, next);
      cur = next;
      continue;
    }
    if (!d->LocalExternal) {
      record(d, "");
      w.terminated = "next_hop_unknown";
      return w;
    }
    d->Unmodelled = fmt::format("{} reaches the destination through a redistributed external route ({}) — the onward "
                                "path is decided by the protocol that redistributed it, which Lantix does not read here",
                                displayName(cur), d->RouteType);
    d->Reason = "unmodelled";
    record(d, "");
    w.terminated = "unmodelled";
    return w;
  }
}

// The cheapest usable link in the given direction between two devices, as link ID and cost. An
// area's index is built at the first question and kept, even when the area has no graph. Links
// that are down or have no positive cost in that direction are left out.
std::optional<std::pair<std::string, int64_t>> chainCtx::resolveLink(const std::string& area, const std::string& from,
                                                                     const std::string& to) {
  auto it = linkIdx_.find(area);
  if (it == linkIdx_.end()) {
    auto& idx = linkIdx_[area];
    auto g = pag.graphs.find(area);
    if (g != pag.graphs.end() && g->second) {
      auto offer = [&](const std::string& a, const std::string& b, int64_t cost, const std::string& id) {
        auto [slot, fresh] = idx.try_emplace({a, b}, id, cost);
        // Between parallel links the lower cost wins, and at equal cost the smaller ID, so the
        // shown link does not depend on row order.
        if (!fresh && (cost < slot->second.second || (cost == slot->second.second && id < slot->second.first)))
          slot->second = {id, cost};
      };
      for (const auto& l : g->second->Links) {
        if (l.State == "down") continue;
        if (l.CostForward > 0) offer(l.SourceDeviceID, l.DestDeviceID, l.CostForward, l.ID);
        if (l.CostReverse > 0) offer(l.DestDeviceID, l.SourceDeviceID, l.CostReverse, l.ID);
      }
    }
    it = linkIdx_.find(area);
  }
  auto hit = it->second.find({from, to});
  if (hit == it->second.end()) return std::nullopt;
  return hit->second;
}

// Turns a walk into the displayed path. TotalCost is what the first router's table says, while
// TraversedCost adds up the links really crossed; the two can differ, and chainCaveat explains it
// when they do.
PathInfo chainCtx::renderWalk(const chainWalk& w, bool anchored) {
  // The area in which a device sends the packet on. A device without a next hop takes the first
  // area of its decision, and one without a decision has none.
  auto outgoing = [&](size_t i) -> std::string {
    const auto& d = w.decisions[i];
    if (!d) return "";
    if (!w.followed[i].empty())
      if (auto it = d->areaOf.find(w.followed[i]); it != d->areaOf.end()) return it->second;
    return d->AreaIDs.empty() ? "" : d->AreaIDs.front();
  };
  // A hop counts as proven only when the caller says the destination is anchored, and then only
  // for connected delivery or for an intra-area step whose two devices both belong to the area.
  auto proven = [&](const hopDecision& d, const std::string& dev, const std::string& next, const std::string& area) {
    if (!anchored) return false;
    if (d.SelfOwned) return d.RouteType == "C";
    if (next.empty() || area.empty() || d.Rank != 1) return false;
    return contains(pag.areasOf(dev), area) && contains(pag.areasOf(next), area);
  };
  PathInfo p;
  int64_t links = 0;
  bool resolved = true;
  for (size_t i = 0; i < w.devices.size(); ++i) {
    const std::string out = outgoing(i);
    // A hop is shown in the area it was entered through, which is the area its predecessor left
    // by; the source has no predecessor and uses its own.
    const std::string in = i == 0 ? out : outgoing(i - 1);
    PathHop h = makeHop(pag, w.devices[i], "", 0, in);
    if (i > 0) {
      if (auto l = resolveLink(in, w.devices[i - 1], w.devices[i])) {
        h.LinkID = l->first;
        h.Cost = l->second;
        links += l->second;
      } else {
        // The marker -1 shows that no link was found for this step. It also makes TraversedCost
        // unknown, since a sum with a gap would look too cheap.
        h.Cost = -1;
        resolved = false;
      }
    }
    if (const auto& d = w.decisions[i]) {
      h.RouteMetric = !prefixTarget.empty() && d->SelfOwned ? 0 : d->Metric;
      h.RouteType = d->RouteType;
      if (!d->NextHops.empty()) h.ECMPBranches = static_cast<int>(d->NextHops.size());
      h.Proven = proven(*d, w.devices[i], w.followed[i], out);
    }
    p.Hops.push_back(std::move(h));
  }
  p.AreaSegments = computeSegments(p.Hops);
  if (!w.decisions.empty() && w.decisions.front()) {
    p.TotalCost = w.decisions.front()->Metric;
    p.RouteType = w.decisions.front()->RouteType;
  } else {
    p.TotalCost = -1;
  }
  // Links of 10 and 20 followed by a connected network of cost 1 give 31. The last decision's
  // metric is just that network's cost because a complete walk ends at a device owning it.
  p.TraversedCost = w.complete && resolved && w.decisions.back() ? w.decisions.back()->Metric + links : -1;
  return p;
}

// Searches breadth-first for other complete walks over equal-cost next hops, by replaying the walk
// from the source with one more hop overridden. An incomplete main walk has no variants, and
// incomplete ones found on the way are dropped.
std::vector<chainWalk> chainCtx::chainVariants(const chainWalk& w, const IPAddr& dest, const std::string& destDevice) {
  std::vector<chainWalk> out;
  if (!w.complete) return out;
  // The device sequence identifies a walk, so different overrides leading to the same devices
  // count once.
  auto seq = [](const chainWalk& x) {
    std::string s;
    for (size_t i = 0; i < x.devices.size(); ++i) s += (i ? ">" : "") + x.devices[i];
    return s;
  };
  std::set<std::string> seen{seq(w)};
  std::map<int, std::string> initial;
  // In prefix mode the first hop may have been forced to a choice that is not the first in order.
  // It is kept as an override, otherwise replays that change a later hop would silently return to
  // the default first hop.
  if (!prefixTarget.empty() && !w.decisions.empty() && w.decisions[0] && !w.decisions[0]->NextHops.empty() &&
      w.followed[0] != w.decisions[0]->NextHops.front())
    initial[0] = w.followed[0];
  struct entry {
    chainWalk walk;
    std::map<int, std::string> overrides;
    size_t start;
  };
  std::deque<entry> queue;
  queue.push_back({w, initial, 0});
  while (!queue.empty()) {
    entry e = std::move(queue.front());
    queue.pop_front();
    if (e.overrides.size() >= kMaxOverrides) continue;
    for (size_t k = e.start; k < e.walk.devices.size(); ++k) {
      const auto& d = e.walk.decisions[k];
      if (!d || d->NextHops.size() < 2) continue;
      for (const auto& nh : d->NextHops) {
        if (nh == e.walk.followed[k]) continue;
        if (out.size() >= kMaxVariants) return out;
        auto ov = e.overrides;
        ov[static_cast<int>(k)] = nh;
        auto v = walk(e.walk.devices.front(), dest, destDevice, kHopBudget, ov);
        if (!v || !v->complete) continue;
        auto s = seq(*v);
        if (!seen.insert(s).second) continue;
        out.push_back(*v);
        // Further branching starts after the hop just changed, so the same combination is not
        // produced in a different order. From A>B>D with C as the other choice at A, the override
        // {0: C} gives A>C>D, which is then examined from index 1 on.
        queue.push_back({std::move(*v), std::move(ov), k + 1});
      }
    }
  }
  return out;
}

// Explains in words why a chain is partial and why its two costs differ, joined by semicolons. It
// is empty for a delivered walk whose costs agree or whose crossed cost is unknown.
std::string chainCtx::chainCaveat(const chainWalk& w, const PathInfo& p) const {
  std::vector<std::string> parts;
  const std::string last = w.devices.empty() ? "" : displayName(w.devices.back());
  const std::string& t = w.terminated;
  if (t == "loop") {
    parts.push_back("partial forwarding chain: the per-router decisions revisit a device (routing loop in the modelled "
                    "data)");
  } else if (t == "max_hops") {
    parts.push_back(fmt::format("partial forwarding chain: the {}-hop budget ran out", kHopBudget));
  } else if (t == "no_route") {
    parts.push_back(fmt::format("partial forwarding chain: {} holds no route to the destination address in the areas "
                                "Lantix can see",
                                last));
  } else if (t == "next_hop_unknown") {
    parts.push_back(
        fmt::format("partial forwarding chain: {} selected a route whose next-hop set could not be resolved", last));
  } else if (t == "delivered_elsewhere") {
    parts.push_back(fmt::format("the packet is delivered at {}, which advertises the destination prefix itself — not "
                                "at the device asked about (duplicate advertisement)",
                                last));
  } else if (t != "delivered" && t != "delivered_prefix") {
    const auto& d = w.decisions.empty() ? nullptr : w.decisions.back();
    if (d && !d->Unmodelled.empty()) parts.push_back("partial forwarding chain: " + d->Unmodelled);
    else parts.push_back("partial forwarding chain (" + t + ")");
  }
  if (p.TraversedCost > 0 && p.TotalCost >= 0 && p.TraversedCost != p.TotalCost)
    parts.push_back(fmt::format("the source's routing table says metric {}, while the links the packet actually "
                                "crosses sum to {} — OSPF inter-area metrics are computed against the advertising "
                                "ABR, which is not the router the packet reaches (RFC 2328 §16.2)",
                                p.TotalCost, p.TraversedCost));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// Runs walk, rendering, variants and caveat for a device destination. Hops can be marked proven
// only if the destination is anchored in exactly one area. ECMPCount includes the main path and is
// left alone when there are no variants.
std::optional<PathInfo> chainCtx::chainPathInfo(const std::string& src, const std::string& dst, const IPAddr& dest) {
  auto w = walk(src, dest, dst, kHopBudget, {});
  if (!w || w->devices.empty()) return std::nullopt;
  const bool anchored = pag.destAnchorAreas(dst).size() == 1;
  PathInfo p = renderWalk(*w, anchored);
  p.PathModel = "chain";
  p.Terminated = w->terminated;
  auto variants = chainVariants(*w, dest, dst);
  for (const auto& v : variants) p.ECMPPaths.push_back(renderWalk(v, anchored).Hops);
  if (!variants.empty()) p.ECMPCount = static_cast<int>(variants.size()) + 1;
  p.Caveat = chainCaveat(*w, p);
  return p;
}

// Translates the obstacle at a device into the short code shown for a refusal. The order within an
// area follows unmodelledAt, so the code names the same obstacle; an incomplete instance is
// handled by isChainComputable before it calls this.
std::string chainCtx::refusalDetailFor(const std::string& device, const IPAddr& dest) const {
  for (const auto& area : pag.areasOf(device)) {
    const store::AreaHierarchy* h = pag.hierarchyOf(area);
    const std::string pi = h == nullptr || h->ProtocolInstanceID.empty() ? area : h->ProtocolInstanceID;
    if (unsupportedPI.contains(pi)) return "protocol_not_modelled";
    if (virtualLinkAreas.contains(area)) return "virtual_link_in_scope";
  }
  if (!unmodelledAt(device, dest).first.empty()) return "multi_instance_address_family";
  return "protocol_not_modelled";
}

// Decides up front whether a chain may be built between two devices; an empty code means yes. The
// destination is represented by its router ID, which has to parse as an address. The address is
// stored before the later checks so that chainOrSPF can show it even with a refusal.
chainCtx::computability chainCtx::isChainComputable(const std::string& src, const std::string& dst) {
  computability c;
  // Without the summaries a missing inter-area route could not be told from a failed read.
  if (summaryReadFailed) {
    c.code = "summary_data_unavailable";
    return c;
  }
  auto addr = ParseIPAddr(pag.routerIDOf(dst));
  if (!addr) {
    c.code = "destination_address_unresolvable";
    return c;
  }
  c.address = *addr;
  c.kind = "router_id_loopback";
  if (pag.destAnchorAreas(dst).empty()) {
    c.code = "no_intra_area_host_anchor";
    return c;
  }
  // Only the two ends are checked here; devices in between are judged by decideHop as the walk
  // reaches them.
  for (const std::string* end : {&src, &dst}) {
    auto [code, sentence] = unmodelledAt(*end, *addr);
    if (code.empty()) continue;
    c.code = code == "area_out_of_scope" ? "protocol_instance_out_of_scope" : refusalDetailFor(*end, *addr);
    return c;
  }
  return c;
}

// Returns the chain when it can be computed, otherwise the given shortest-path answer, marked with
// the refusal code when there is one. The result has no path if the caller passed none and no
// chain could be built.
ChainAnswer chainCtx::chainOrSPF(const std::string& from, const std::string& to, std::optional<PathInfo> spf) {
  computability c = isChainComputable(from, to);
  ChainAnswer a;
  if (c.address) {
    a.resolvedAddress = FormatIPAddr(*c.address);
    a.resolvedKind = c.kind;
  }
  if (!c.code.empty()) {
    if (spf) markChainFallback(&*spf, c.code);
    a.path = std::move(spf);
    return a;
  }
  if (auto chain = chainPathInfo(from, to, *c.address)) {
    a.path = std::move(chain);
  } else {
    if (spf) spf->PathModel = "spf";
    a.path = std::move(spf);
  }
  return a;
}

std::unique_ptr<chainCtx> chainCtxFromRows(const PerAreaData& m, const std::string& protocol,
                                           const std::vector<store::InterAreaRoute>& summaries,
                                           std::vector<store::ExternalRoute> externals) {
  auto c = std::make_unique<chainCtx>(m, protocol);
  c->addRows(summaries, std::move(externals));
  return c;
}

namespace {

constexpr const char* kPrefixChainNote =
    "Each intermediate router's route is recomputed for the requested address. The chain ends at its connected "
    "destination network, not at a verified destination device.";
constexpr const char* kPrefixChainCaveat =
    "Based on retained topology and route observations; reaching the connected network does not prove delivery to "
    "the requested address. Equal-cost variants are bounded and include only completed model paths.";

// The returned function refers to the context and the store, so it must not outlive them; both
// callers use it only during their own call.
InstanceAreaLister storeLister(const Context& ctx, store::Store& st) {
  return [&ctx, &st](const std::string& pi) { return st.ListAreaIDsByProtocolInstance(ctx, pi); };
}

class chainModel final : public ForwardingChains {
 public:
  std::unique_ptr<ChainContext> newChainCtx(const Context& ctx, store::Store& st, const PerAreaData& m, Time at,
                                            const std::string& protocol) override {
    std::vector<std::string> areas;
    for (const auto& [area, g] : m.graphs) areas.push_back(area);
    // A default Time means current data. Only then is the topology cache consulted; historical
    // reads go to the store.
    const bool live = at == Time{};
    Result<std::vector<store::InterAreaRoute>> iar =
        !live ? st.ListInterAreaRoutesByAreasAt(ctx, areas, at)
              : (m.topoCache != nullptr ? m.topoCache->iarFor(ctx, st, areas) : st.ListInterAreaRoutesByAreas(ctx, areas));
    Result<std::vector<store::ExternalRoute>> ext =
        !live ? st.ListExternalRoutesByAreasAt(ctx, areas, at)
              : (m.topoCache != nullptr ? m.topoCache->extFor(ctx, st, areas) : st.ListExternalRoutesByAreas(ctx, areas));
    static const std::vector<store::InterAreaRoute> kNoSummaries;
    auto c = chainCtxFromRows(m, protocol, iar ? *iar : kNoSummaries,
                              ext ? std::move(*ext) : std::vector<store::ExternalRoute>{});
    // Without ASBR summaries (a failed read) externals of another area's ASBR have no route.
    auto asbr = !live ? st.ListASBREntriesByAreasAt(ctx, areas, at) : st.ListASBREntriesByAreas(ctx, areas);
    if (asbr) c->addASBRSummaries(std::move(*asbr));
    // Failed summaries are replaced by an empty list above, so this flag is what keeps
    // isChainComputable from reading them as "no routes".
    c->summaryReadFailed = !iar;
    c->classifyInstances(storeLister(ctx, st), areas);
    return c;
  }

  std::optional<PathInfo> prefixForwardingChain(const Context& ctx, store::Store& st, const FwdAddrInput& in,
                                                const std::string& prefix, const std::string& protocol,
                                                const std::vector<store::ExternalRoute>& externals,
                                                bool externals_failed, const PathResult& winner) override {
    return prefixForwardingChainWith(storeLister(ctx, st), in, prefix, protocol, externals, externals_failed, winner);
  }
};

}  // namespace

// Builds the chain for a prefix answer, or returns nothing at the first condition that does not
// hold. It requires current data, completed reads, a single OSPF instance of the address's family
// without virtual links, and a first decision that matches the winning route. Anything less would
// show a chain that contradicts the answer it is attached to.
std::optional<PathInfo> prefixForwardingChainWith(const InstanceAreaLister& list, const FwdAddrInput& in,
                                                const std::string& prefix, const std::string& protocol,
                                                const std::vector<store::ExternalRoute>& externals,
                                                bool externals_failed, const PathResult& winner) {
  if (in.model == nullptr || !winner.ForwardPath) return std::nullopt;
  const PerAreaData& m = *in.model;
  const PathInfo& fwd = *winner.ForwardPath;
  if (!fwd.prefixChainEligible || !fwd.Caveat.empty() || in.at != Time{}) return std::nullopt;
  if (!in.interfacesRead || in.interfaceReadFailed || in.interfaces == nullptr) return std::nullopt;
  if (!in.summariesRead || in.summaryReadFailed || in.summaries == nullptr) return std::nullopt;
  if (externals_failed || in.sourceInterfaceReadFailed) return std::nullopt;
  auto addr = ParseIPAddr(in.chainAddress);
  auto pfx = ParseIPPrefix(prefix);
  if (!addr || !pfx || !addr->Zone.empty() || !PrefixContains(*pfx, *addr)) return std::nullopt;
  if (!globalUnicast(*addr)) return std::nullopt;
  if (masked(*pfx) != *pfx) return std::nullopt;
  std::string instance;
  std::vector<std::string> areas;
  for (const auto& [area, g] : m.graphs) areas.push_back(area);
  if (areas.empty()) return std::nullopt;
  for (const auto& area : areas) {
    if (!m.graphs.at(area) || m.routerExported(area)) return std::nullopt;
    const store::AreaHierarchy* h = m.hierarchyOf(area);
    if (h == nullptr) return std::nullopt;
    if (h->AddressFamily != (addr->Family == 4 ? "ipv4" : "ipv6")) return std::nullopt;
    if (h->Protocol != "ospfv2" && h->Protocol != "ospfv3") return std::nullopt;
    // All areas must name the same non-empty instance; the first one sets it and the others are
    // compared with it.
    if (h->ProtocolInstanceID.empty() || (!instance.empty() && instance != h->ProtocolInstanceID))
      return std::nullopt;
    instance = h->ProtocolInstanceID;
  }
  auto c = chainCtxFromRows(m, protocol, *in.summaries, externals);
  c->prefixTarget = FormatIPPrefix(*pfx);
  // Must run before the first decision, because it adds networks to the indexes and fills
  // prefixOwners, without which walk cannot report "delivered_prefix".
  if (!c->indexPrefixInterfaces(*in.interfaces, c->prefixTarget)) return std::nullopt;
  if (!c->virtualLinkAreas.empty()) return std::nullopt;
  c->classifyInstances(list, areas);
  if (!c->incompletePI.empty() || !c->unsupportedPI.empty()) return std::nullopt;
  auto d = c->decideHop(in.sourceID, *addr);
  if (!d || !d->Unmodelled.empty() || d->Prefix != c->prefixTarget) return std::nullopt;
  // The chain's first decision has to reproduce the winner's cost and type, and below also its
  // administrative distance and next hop. A difference means the two models disagree about the
  // source, and then no chain is given.
  if (d->Metric != fwd.TotalCost || d->RouteType != fwd.RouteType) return std::nullopt;
  if (!winner.ADValue || *winner.ADValue != d->AD || fwd.Hops.size() < 2) return std::nullopt;
  const std::string& second = fwd.Hops[1].DeviceID;
  if (!contains(d->NextHops, second)) return std::nullopt;
  // The first step is pinned to the second hop of the winning path, so the chain starts as the
  // answer does even where the source has other equal-cost choices.
  auto w = c->walk(in.sourceID, *addr, "", kHopBudget, {{0, second}});
  if (!w || !w->complete || w->terminated != "delivered_prefix") return std::nullopt;
  // The destination is a network and not a verified device, so no hop is marked proven.
  PathInfo p = c->renderWalk(*w, false);
  // A step without a matching link leaves the crossed cost unknown, and such a chain is not
  // returned.
  if (p.TraversedCost < 0) return std::nullopt;
  p.PathModel = "chain";
  p.Terminated = "delivered_prefix";
  p.ModelNote = kPrefixChainNote;
  p.Caveat = kPrefixChainCaveat;
  auto variants = c->chainVariants(*w, *addr, "");
  for (const auto& v : variants) p.ECMPPaths.push_back(c->renderWalk(v, false).Hops);
  p.ECMPCount = static_cast<int>(variants.size()) + 1;
  return p;
}

// One shared instance, created at the first call and owned here; callers must not delete it.
ForwardingChains* forwardingChainModel() {
  static chainModel model;
  return &model;
}

}  // namespace lantix::paths
