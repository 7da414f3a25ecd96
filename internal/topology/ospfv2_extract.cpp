#include "internal/topology/ospfv2_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/ospf/dotted.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/ospf/v2/lsdb.h"
#include "internal/ospf/v2/opaque.h"
#include "internal/topology/ospfv3_extract.h"

namespace lantix::topology {
namespace {

namespace v2 = ::lantix::ospf::v2;
using ::lantix::ospf::Uint32ToDottedDecimal;

// The metric with which a stub router (RFC 6987) advertises the links it will not
// carry transit traffic over.
constexpr uint16_t kMaxLinkMetric = 0xFFFF;
constexpr uint32_t kHostMask = 0xFFFFFFFF;

std::vector<v2::LSAEntry> LiveList(const v2::LSDB& db, uint8_t type) {
  auto list = db.GetByTypeShallow(type);
  std::erase_if(list, [](const v2::LSAEntry& e) { return !ospf_extract::IsLive(e.Header.LSAge); });
  return list;
}

int MaskLength(uint32_t mask) { return std::countl_one(mask); }
uint32_t MaskOf(int length) { return length <= 0 ? 0 : length >= 32 ? kHostMask : ~uint32_t{0} << (32 - length); }

// "a.b.c.d/len" with the host bits cleared; a mask that is not contiguous counts by
// its leading one bits.
std::string NetworkText(uint32_t address, uint32_t mask) {
  int length = MaskLength(mask);
  return Uint32ToDottedDecimal(address & MaskOf(length)) + "/" + std::to_string(length);
}

// Link Data inside 0.0.0.0/8 is an unnumbered interface's ifIndex, not an address.
bool IsAddress(uint32_t link_data) { return (link_data >> 24) != 0; }

// The interface addresses a Router-LSA shows, in link order, without repeats.
std::vector<uint32_t> InterfaceAddresses(const v2::RouterLSA& lsa) {
  std::vector<uint32_t> out;
  for (const auto& l : lsa.Links) {
    if (l.Type != v2::kLinkPointToPoint && l.Type != v2::kLinkTransit && l.Type != v2::kLinkVirtual) continue;
    if (!IsAddress(l.LinkData)) continue;
    if (std::find(out.begin(), out.end(), l.LinkData) == out.end()) out.push_back(l.LinkData);
  }
  return out;
}

// What the management-address choice looks at, gathered from a list of Router-LSAs.
struct ManagementTables {
  std::unordered_map<uint32_t, std::set<uint32_t>> hosts;       // router -> its /32 stub networks
  std::unordered_map<uint32_t, int> routers_per_host;           // /32 -> number of routers advertising it
  std::unordered_map<uint32_t, std::vector<uint32_t>> iface;    // router -> its interface addresses
  std::unordered_map<uint32_t, std::set<uint32_t>> iface_owner;  // address -> routers using it
};

ManagementTables GatherManagement(const std::vector<v2::RouterLSA>& lsas) {
  ManagementTables m;
  for (const auto& lsa : lsas) {
    uint32_t self = lsa.Header.AdvRouter;
    for (const auto& l : lsa.Links) {
      if (l.Type == v2::kLinkStub && l.LinkData == kHostMask) m.hosts[self].insert(l.LinkID);
    }
    auto& mine = m.iface[self];
    for (uint32_t addr : InterfaceAddresses(lsa)) {
      if (std::find(mine.begin(), mine.end(), addr) == mine.end()) mine.push_back(addr);
      m.iface_owner[addr].insert(self);
    }
  }
  for (const auto& [router, hosts] : m.hosts) {
    for (uint32_t h : hosts) ++m.routers_per_host[h];
  }
  return m;
}

std::pair<std::string, std::string_view> ManagementAddress(uint32_t router, const ManagementTables& m) {
  auto smallest_text = [](const auto& addresses, auto usable) {
    std::optional<std::string> best;
    for (uint32_t a : addresses) {
      if (!usable(a)) continue;
      std::string text = Uint32ToDottedDecimal(a);
      if (!best || text < *best) best = std::move(text);
    }
    return best;
  };
  if (auto it = m.hosts.find(router); it != m.hosts.end()) {
    auto best = smallest_text(it->second, [&](uint32_t h) {
      if (m.routers_per_host.at(h) != 1) return false;
      // A host route to a neighbour's end of a point-to-point link is not ours.
      auto owners = m.iface_owner.find(h);
      if (owners == m.iface_owner.end()) return true;
      return std::all_of(owners->second.begin(), owners->second.end(), [&](uint32_t o) { return o == router; });
    });
    if (best) return {std::move(*best), kManagementLoopback};
  }
  if (auto it = m.iface.find(router); it != m.iface.end()) {
    if (auto best = smallest_text(it->second, [](uint32_t) { return true; })) {
      return {std::move(*best), kManagementInterface};
    }
  }
  return {Uint32ToDottedDecimal(router), kManagementRouterID};
}

// The decoded Router-LSAs in list order, and each router's last one.
struct Routers {
  std::vector<v2::RouterLSA> lsas;
  std::unordered_map<uint32_t, size_t> last;

  const v2::RouterLSA* Last(uint32_t router) const {
    auto it = last.find(router);
    return it == last.end() ? nullptr : &lsas[it->second];
  }
};

// The live Network-LSAs, looked up by link-state ID (the designated router's
// interface address).
struct Networks {
  std::vector<v2::NetworkLSA> lsas;
  std::unordered_map<uint32_t, std::vector<size_t>> by_lsid;

  // Normally one LSA per address. While a designated router hands over, the old and
  // the new one may both be live; the one whose advertising router shows the address
  // as its own transit interface is the current one.
  const v2::NetworkLSA* Find(uint32_t lsid, const Routers& routers) const {
    auto it = by_lsid.find(lsid);
    if (it == by_lsid.end()) return nullptr;
    for (size_t i : it->second) {
      const v2::RouterLSA* dr = routers.Last(lsas[i].Header.AdvRouter);
      if (!dr) continue;
      for (const auto& l : dr->Links) {
        if (l.Type == v2::kLinkTransit && l.LinkID == lsid && l.LinkData == lsid) return &lsas[i];
      }
    }
    return &lsas[it->second.front()];
  }
};

// One direction of a point-to-point adjacency: a router's type-1 link.
struct Half {
  uint32_t link_data = 0;
  uint16_t metric = 0;
};

// Stub networks of one router: {network, mask}.
using Stubs = std::vector<std::pair<uint32_t, uint32_t>>;

// True when the two ends' addresses lie on one subnet that `a` or `b` advertises, or
// one router has a host route to the other's address.
bool SameSubnet(const Half& ha, const Half& hb, const Stubs* a, const Stubs* b) {
  if (!IsAddress(ha.link_data) || !IsAddress(hb.link_data)) return false;
  for (const Stubs* stubs : {a, b}) {
    if (!stubs) continue;
    for (auto [net, mask] : *stubs) {
      if (mask == kHostMask) {
        if ((stubs == a && net == hb.link_data) || (stubs == b && net == ha.link_data)) return true;
        continue;
      }
      if ((ha.link_data & mask) == (net & mask) && (hb.link_data & mask) == (net & mask)) return true;
    }
  }
  return false;
}

// True when the end's address lies in a subnet its own router advertises.
bool OnKnownSubnet(const Half& h, const Stubs* own) {
  if (!IsAddress(h.link_data) || !own) return false;
  return std::any_of(own->begin(), own->end(), [&](const std::pair<uint32_t, uint32_t>& s) {
    return s.second != kHostMask && (h.link_data & s.second) == (s.first & s.second);
  });
}

// Pairs the ends of router a (the smaller ID) with those of router b. Each result is
// {index into a's ends or -1, index into b's ends or -1}. Two ends that each lie on a
// subnet of their own router and did not match by subnet are on different links, so
// they are not paired by order either.
std::vector<std::pair<int, int>> PairHalves(const std::vector<Half>& ha, const std::vector<Half>& hb,
                                            const Stubs* stubs_a, const Stubs* stubs_b) {
  std::vector<int> match_a(ha.size(), -1);
  std::vector<bool> used_b(hb.size(), false);
  for (size_t i = 0; i < ha.size(); ++i) {
    for (size_t j = 0; j < hb.size(); ++j) {
      if (used_b[j] || !SameSubnet(ha[i], hb[j], stubs_a, stubs_b)) continue;
      match_a[i] = static_cast<int>(j);
      used_b[j] = true;
      break;
    }
  }
  for (size_t i = 0; i < ha.size(); ++i) {
    if (match_a[i] >= 0) continue;
    bool a_known = OnKnownSubnet(ha[i], stubs_a);
    for (size_t j = 0; j < hb.size(); ++j) {
      if (used_b[j] || (a_known && OnKnownSubnet(hb[j], stubs_b))) continue;
      match_a[i] = static_cast<int>(j);
      used_b[j] = true;
      break;
    }
  }
  std::vector<std::pair<int, int>> out;
  for (size_t i = 0; i < ha.size(); ++i) out.emplace_back(static_cast<int>(i), match_a[i]);
  for (size_t j = 0; j < hb.size(); ++j) {
    if (!used_b[j]) out.emplace_back(-1, static_cast<int>(j));
  }
  return out;
}

inline uint64_t Pair(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

void ExtractSegmentRouting(const v2::LSDB& lsdb, const Routers& routers, const Networks& networks, Topology& t) {
  struct Capability {
    std::optional<std::vector<SIDLabelRangeInfo>> srgb;
    std::optional<std::vector<SIDLabelRangeInfo>> srlb;
    std::optional<uint8_t> msd;
  };
  std::unordered_map<uint32_t, Capability> capabilities;
  auto ranges = [](const std::vector<v2::SIDLabelRange>& in) {
    std::vector<SIDLabelRangeInfo> out;
    for (const auto& r : in) out.push_back(SIDLabelRangeInfo{r.First.Value, r.RangeSize});
    return out;
  };

  for (uint8_t type : {v2::kOpaqueAreaLSA, v2::kOpaqueASLSA}) {
    for (const auto& e : LiveList(lsdb, type)) {
      const uint32_t adv = e.Header.AdvRouter;
      const std::string adv_text = Uint32ToDottedDecimal(adv);
      switch (v2::OpaqueType(e.Header.LSID)) {
        case v2::kOpaqueRouterInformation: {
          auto ri = v2::ParseRouterInformationLSA(e.Raw());
          if (!ri) break;
          Capability& c = capabilities[adv];
          if (!c.srgb && !ri->SRGBRanges.empty()) c.srgb = ranges(ri->SRGBRanges);
          if (!c.srlb && !ri->SRLBRanges.empty()) c.srlb = ranges(ri->SRLBRanges);
          if (!c.msd) c.msd = ri->BaseMPLSImpositionMSD();
          break;
        }
        case v2::kOpaqueExtendedPrefix: {
          auto ep = v2::ParseExtendedPrefixLSA(e.Raw());
          if (!ep) break;
          for (const auto& p : ep->Prefixes) {
            if (p.AddressFamily != 0 || p.PrefixLength > 32) continue;  // IPv4 unicast only
            std::string prefix = NetworkText(p.Prefix, MaskOf(p.PrefixLength));
            for (const auto& sid : p.PrefixSIDs) {
              if (sid.MTID != 0) continue;
              t.SRPrefixSIDs.push_back(SRPrefixSID{adv_text, prefix, sid.SID.Value, sid.Algorithm, sid.Flags});
            }
          }
          break;
        }
        case v2::kOpaqueExtendedLink: {
          auto el = v2::ParseExtendedLinkLSA(e.Raw());
          if (!el) break;
          for (const auto& link : el->Links) {
            for (const auto& adj : link.AdjSIDs) {
              if (adj.MTID != 0) continue;
              std::string neighbor;
              if (adj.NeighborID) {
                neighbor = Uint32ToDottedDecimal(*adj.NeighborID);
              } else if (link.LinkType == v2::kLinkTransit) {
                // The adjacency toward the designated router, named by its interface address.
                const v2::NetworkLSA* net = networks.Find(link.LinkID, routers);
                neighbor = Uint32ToDottedDecimal(net ? net->Header.AdvRouter : link.LinkID);
              } else {
                neighbor = Uint32ToDottedDecimal(link.LinkID);
              }
              t.SRAdjSIDs.push_back(SRAdjSID{adv_text, std::move(neighbor), adj.SID.Value, adj.Flags, adj.Weight});
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }

  for (auto& [router, c] : capabilities) {
    if (!c.srgb && !c.srlb && !c.msd) continue;
    SRCapabilityInfo info;
    info.SystemID = Uint32ToDottedDecimal(router);
    if (c.srgb) info.SRGBRanges = std::move(*c.srgb);
    if (c.srlb) info.SRLBRanges = std::move(*c.srlb);
    info.NodeMSD = c.msd;
    t.SRCapabilities.push_back(std::move(info));
  }
  std::sort(t.SRCapabilities.begin(), t.SRCapabilities.end(),
            [](const SRCapabilityInfo& x, const SRCapabilityInfo& y) { return x.SystemID < y.SystemID; });
  std::stable_sort(t.SRPrefixSIDs.begin(), t.SRPrefixSIDs.end(), [](const SRPrefixSID& x, const SRPrefixSID& y) {
    if (x.AdvRouterID != y.AdvRouterID) return x.AdvRouterID < y.AdvRouterID;
    return x.Prefix < y.Prefix;
  });
  std::stable_sort(t.SRAdjSIDs.begin(), t.SRAdjSIDs.end(), [](const SRAdjSID& x, const SRAdjSID& y) {
    if (x.AdvRouterID != y.AdvRouterID) return x.AdvRouterID < y.AdvRouterID;
    return x.NeighborID < y.NeighborID;
  });
}

}  // namespace

Topology ExtractTopology(const v2::LSDB& lsdb, std::string_view area_id) {
  Topology t;
  t.AreaID = std::string(area_id);

  // Devices from the decoded Router-LSAs; a router's last one gives its device.
  Routers routers;
  std::unordered_map<uint32_t, Device> devices;
  for (const auto& e : LiveList(lsdb, v2::kRouterLSA)) {
    auto r = v2::ParseRouterLSA(e.Raw());
    if (!r) continue;
    uint32_t adv = r->Header.AdvRouter;
    routers.lsas.push_back(std::move(*r));
    const auto& lsa = routers.lsas.back();
    routers.last[adv] = routers.lsas.size() - 1;
    bool border = (lsa.Flags & v2::kRouterFlagB) != 0;
    bool external = (lsa.Flags & v2::kRouterFlagE) != 0;
    Device d;
    d.RouterID = Uint32ToDottedDecimal(adv);
    d.Flags = ospf_extract::RouterFlagsText(border, external);
    d.IsABR = border;
    d.IsOSPFABR = border;
    d.IsASBR = external;
    d.Links = static_cast<int>(lsa.Links.size());
    devices[adv] = std::move(d);
  }

  // No transit: every transit-capable link of every Router-LSA of the router at the
  // maximum metric.
  {
    std::unordered_map<uint32_t, std::pair<int, int>> transit_links;  // router -> {links, at max metric}
    for (const auto& lsa : routers.lsas) {
      auto& [count, at_max] = transit_links[lsa.Header.AdvRouter];
      for (const auto& l : lsa.Links) {
        if (l.Type == v2::kLinkStub) continue;
        ++count;
        if (l.Metric == kMaxLinkMetric) ++at_max;
      }
    }
    for (auto& [router, d] : devices) {
      auto [count, at_max] = transit_links[router];
      d.NoTransit = count > 0 && at_max == count;
    }
  }

  // Management addresses.
  {
    ManagementTables m = GatherManagement(routers.lsas);
    for (auto& [router, d] : devices) {
      auto [addr, source] = ManagementAddress(router, m);
      d.ManagementIP = std::move(addr);
      d.ManagementIPSource = std::string(source);
    }
  }

  Networks networks;
  for (const auto& e : LiveList(lsdb, v2::kNetworkLSA)) {
    auto n = v2::ParseNetworkLSA(e.Raw());
    if (!n) continue;
    networks.by_lsid[n->Header.LSID].push_back(networks.lsas.size());
    networks.lsas.push_back(std::move(*n));
  }

  // Stub networks of every router (all of its Router-LSAs), for pairing and masks.
  std::unordered_map<uint32_t, Stubs> stubs;
  for (const auto& lsa : routers.lsas) {
    for (const auto& l : lsa.Links) {
      if (l.Type == v2::kLinkStub) stubs[lsa.Header.AdvRouter].emplace_back(l.LinkID, l.LinkData);
    }
  }
  auto stubs_of = [&](uint32_t router) -> const Stubs* {
    auto it = stubs.find(router);
    return it == stubs.end() ? nullptr : &it->second;
  };

  // Point-to-point ends per router pair {smaller, larger}, the pairs in the order met.
  struct PairEnds {
    std::vector<Half> a, b;
  };
  std::unordered_map<uint64_t, PairEnds> p2p;
  std::vector<uint64_t> p2p_order;
  // Transit claims: the networks (designated router addresses) each router is on.
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> transit_claims;
  for (const auto& lsa : routers.lsas) {
    const uint32_t self = lsa.Header.AdvRouter;
    for (const auto& l : lsa.Links) {
      if (l.Type == v2::kLinkTransit) transit_claims[self].insert(l.LinkID);
      if (l.Type != v2::kLinkPointToPoint) continue;
      uint64_t key = Pair(std::min(self, l.LinkID), std::max(self, l.LinkID));
      auto [it, inserted] = p2p.try_emplace(key);
      if (inserted) p2p_order.push_back(key);
      (self <= l.LinkID ? it->second.a : it->second.b).push_back(Half{l.LinkData, l.Metric});
    }
  }

  std::vector<Link> links;
  auto add_link = [&](uint32_t a, uint32_t b, std::string_view type, std::string segment, uint32_t cost_ab,
                      uint32_t cost_ba, bool up) {
    Link l;
    l.RouterA = Uint32ToDottedDecimal(a);
    l.RouterB = Uint32ToDottedDecimal(b);
    l.CostAtoB = cost_ab;
    l.CostBtoA = cost_ba;
    l.Type = std::string(type);
    l.State = std::string(up ? kLinkUp : kLinkDown);
    l.SegmentKey = std::move(segment);
    links.push_back(std::move(l));
  };

  // Links in the order of the Router-LSAs: a point-to-point pair when its first end
  // is met, a transit network when the first router on it is met.
  std::unordered_set<uint64_t> p2p_done;
  std::unordered_set<uint32_t> expanded;
  for (const auto& lsa : routers.lsas) {
    const uint32_t self = lsa.Header.AdvRouter;
    for (const auto& l : lsa.Links) {
      switch (l.Type) {
        case v2::kLinkVirtual: {
          uint32_t a = std::min(self, l.LinkID), b = std::max(self, l.LinkID);
          add_link(a, b, kLinkVirtual, "", self == a ? l.Metric : 0, self == a ? 0 : l.Metric, true);
          break;
        }
        case v2::kLinkPointToPoint: {
          uint32_t a = std::min(self, l.LinkID), b = std::max(self, l.LinkID);
          uint64_t key = Pair(a, b);
          if (!p2p_done.insert(key).second) break;
          const PairEnds& ends = p2p.at(key);
          if (a == b) {
            // A link of a router to itself is no adjacency.
            for (const Half& h : ends.a) {
              add_link(a, b, kLinkPointToPoint, fmt::format("p2p:{}-0.0.0.0", Uint32ToDottedDecimal(h.link_data)),
                       h.metric, 0, false);
            }
            break;
          }
          for (auto [i, j] : PairHalves(ends.a, ends.b, stubs_of(a), stubs_of(b))) {
            std::string segment =
                fmt::format("p2p:{}-{}", Uint32ToDottedDecimal(i >= 0 ? ends.a[i].link_data : 0),
                            Uint32ToDottedDecimal(j >= 0 ? ends.b[j].link_data : 0));
            add_link(a, b, kLinkPointToPoint, std::move(segment), i >= 0 ? ends.a[i].metric : 0,
                     j >= 0 ? ends.b[j].metric : 0, i >= 0 && j >= 0);
          }
          break;
        }
        case v2::kLinkTransit: {
          const uint32_t dr_addr = l.LinkID;
          if (!expanded.insert(dr_addr).second) break;
          const v2::NetworkLSA* net = networks.Find(dr_addr, routers);
          if (!net) break;
          const auto& attached = net->AttachedRouters;
          if (attached.size() > static_cast<size_t>(kMaxFullMeshRouters)) break;
          std::string segment = fmt::format("{}:{}", Uint32ToDottedDecimal(dr_addr), MaskLength(net->NetworkMask));
          std::vector<uint32_t> costs(attached.size(), 0);
          std::vector<bool> claims(attached.size(), false);
          for (size_t i = 0; i < attached.size(); ++i) {
            if (const v2::RouterLSA* r = routers.Last(attached[i])) {
              for (const auto& rl : r->Links) {
                if (rl.Type == v2::kLinkTransit && rl.LinkID == dr_addr) {
                  costs[i] = rl.Metric;
                  break;
                }
              }
            }
            auto c = transit_claims.find(attached[i]);
            claims[i] = c != transit_claims.end() && c->second.contains(dr_addr);
          }
          for (size_t i = 0; i < attached.size(); ++i) {
            for (size_t j = i + 1; j < attached.size(); ++j) {
              if (attached[i] == attached[j]) continue;
              size_t lo = attached[i] < attached[j] ? i : j;
              size_t hi = lo == i ? j : i;
              add_link(attached[lo], attached[hi], kLinkTransit, segment, costs[lo], costs[hi],
                       claims[lo] && claims[hi]);
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }

  t.Devices.reserve(devices.size());
  for (auto& [router, d] : devices) t.Devices.push_back(std::move(d));
  ospf_extract::MarkIsolated(t.Devices, links);

  // Stub networks and interfaces.
  {
    size_t stub_count = 0, interface_count = 0;
    for (const auto& lsa : routers.lsas) {
      for (const auto& l : lsa.Links) {
        stub_count += l.Type == v2::kLinkStub;
        interface_count += l.Type == v2::kLinkPointToPoint || l.Type == v2::kLinkTransit;
      }
    }
    t.StubNetworks.reserve(stub_count);
    t.Interfaces.reserve(interface_count);
  }
  for (const auto& lsa : routers.lsas) {
    const uint32_t self = lsa.Header.AdvRouter;
    const std::string self_text = Uint32ToDottedDecimal(self);
    for (const auto& l : lsa.Links) {
      if (l.Type == v2::kLinkStub) {
        t.StubNetworks.push_back(StubNetwork{NetworkText(l.LinkID, l.LinkData), self_text, l.Metric});
        continue;
      }
      if (l.Type != v2::kLinkPointToPoint && l.Type != v2::kLinkTransit) continue;
      Interface itf;
      itf.RouterID = self_text;
      itf.Cost = l.Metric;
      if (l.Type == v2::kLinkPointToPoint) {
        itf.LinkType = std::string(kLinkPointToPoint);
        itf.PeerID = Uint32ToDottedDecimal(l.LinkID);
        if (!IsAddress(l.LinkData)) {
          itf.IfIndex = static_cast<int>(l.LinkData);
        } else {
          itf.IPAddress = Uint32ToDottedDecimal(l.LinkData);
          // The interface's subnet: the longest non-host stub of the router holding it.
          int best = -1;
          if (const Stubs* s = stubs_of(self)) {
            for (auto [net, mask] : *s) {
              int length = MaskLength(mask);
              if (length >= 32 || length <= best) continue;
              if ((l.LinkData & MaskOf(length)) != (net & MaskOf(length))) continue;
              best = length;
              itf.Mask = Uint32ToDottedDecimal(MaskOf(length));
              itf.SegmentNetwork = NetworkText(net, mask);
            }
          }
        }
      } else {
        itf.LinkType = std::string(kLinkTransit);
        itf.IPAddress = Uint32ToDottedDecimal(l.LinkData);
        if (const v2::NetworkLSA* net = networks.Find(l.LinkID, routers)) {
          itf.PeerID = Uint32ToDottedDecimal(net->Header.AdvRouter);
          itf.Mask = Uint32ToDottedDecimal(MaskOf(MaskLength(net->NetworkMask)));
          itf.SegmentNetwork = NetworkText(net->Header.LSID, net->NetworkMask);
        }
      }
      t.Interfaces.push_back(std::move(itf));
    }
  }

  // Routes from other areas and from outside the AS; LSInfinity means none.
  for (const auto& e : LiveList(lsdb, v2::kSummaryLSA)) {
    auto s = v2::ParseSummaryLSA(e.Raw());
    if (!s || s->Metric >= v2::kLSInfinity) continue;
    t.InterAreaRoutes.push_back(InterAreaRoute{NetworkText(s->Header.LSID, s->NetworkMask),
                                               Uint32ToDottedDecimal(s->Header.AdvRouter), s->Metric});
  }
  for (const auto& e : LiveList(lsdb, v2::kASBRSummaryLSA)) {
    auto s = v2::ParseSummaryLSA(e.Raw());
    if (!s || s->Metric >= v2::kLSInfinity) continue;
    t.ASBREntries.push_back(
        ASBREntry{Uint32ToDottedDecimal(s->Header.LSID), Uint32ToDottedDecimal(s->Header.AdvRouter), s->Metric});
  }
  auto add_external = [&](const v2::ASExternalLSA& x, bool nssa) {
    if (x.Metric >= v2::kLSInfinity) return;
    ExternalRoute r;
    r.Network = NetworkText(x.Header.LSID, x.NetworkMask);
    r.AdvRouter = Uint32ToDottedDecimal(x.Header.AdvRouter);
    r.MetricType = x.MetricType;
    r.Metric = x.Metric;
    if (x.ForwardingAddress != 0) r.FwdAddr = Uint32ToDottedDecimal(x.ForwardingAddress);
    r.Tag = x.ExternalRouteTag;
    r.IsNSSA = nssa;
    t.ExternalRoutes.push_back(std::move(r));
  };
  for (const auto& e : LiveList(lsdb, v2::kASExternalLSA)) {
    if (auto x = v2::ParseASExternalLSA(e.Raw())) add_external(*x, false);
  }
  for (const auto& e : LiveList(lsdb, v2::kNSSALSA)) {
    if (auto x = v2::ParseNSSAExternalLSA(e.Raw())) add_external(*x, true);
  }

  ExtractSegmentRouting(lsdb, routers, networks, t);

  ospf_extract::FinishDevicesAndLinks(t, std::move(links));
  ospf_extract::SortRoutes(t);
  return t;
}

std::vector<ABRInfo> ExtractABRs(const v2::LSDB& lsdb) {
  // MaxAge copies count here: a border router that is flushing its LSAs is still a
  // place to look for the areas behind it.
  std::vector<v2::RouterLSA> lsas;
  for (const auto& e : lsdb.GetByTypeShallow(v2::kRouterLSA)) {
    if (auto r = v2::ParseRouterLSA(e.Raw())) lsas.push_back(std::move(*r));
  }
  ManagementTables m = GatherManagement(lsas);
  std::vector<ABRInfo> out;
  for (const auto& lsa : lsas) {
    if ((lsa.Flags & v2::kRouterFlagB) == 0) continue;
    ABRInfo abr;
    abr.RouterID = Uint32ToDottedDecimal(lsa.Header.AdvRouter);
    abr.ManagementIP = ManagementAddress(lsa.Header.AdvRouter, m).first;
    for (uint32_t addr : InterfaceAddresses(lsa)) abr.InterfaceIPs.push_back(Uint32ToDottedDecimal(addr));
    out.push_back(std::move(abr));
  }
  return out;
}

}  // namespace lantix::topology
