#include "internal/topology/ospfv3_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/ospf/dotted.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/lsdb.h"

namespace lantix::topology {

namespace ospf_extract {
namespace {

// A stable sort that moves each element once: the records carry up to seven short
// strings, and moving them through every merge pass costs more than the comparisons.
template <typename T, typename Less>
void StableSortMovingOnce(std::vector<T>& v, Less less) {
  if (v.size() < 2) return;
  std::vector<uint32_t> order(v.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return less(v[x], v[y]); });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (uint32_t i : order) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

}  // namespace

std::string RouterFlagsText(bool border, bool external) {
  if (border && external) return "ABR+ASBR";
  if (border) return "ABR";
  if (external) return "ASBR";
  return "";
}

void MarkIsolated(std::vector<Device>& devices, const std::vector<Link>& links) {
  struct Stats {
    int total = 0;
    int down = 0;
  };
  std::unordered_map<std::string_view, Stats> stats;
  for (const auto& l : links) {
    bool down = l.State == kLinkDown;
    for (const std::string* router : {&l.RouterA, &l.RouterB}) {
      Stats& s = stats[*router];
      ++s.total;
      if (down) ++s.down;
    }
  }
  for (auto& d : devices) {
    auto it = stats.find(d.RouterID);
    d.Isolated = it != stats.end() && it->second.total >= 1 && it->second.down == it->second.total;
  }
}

void FinishDevicesAndLinks(Topology& t, std::vector<Link> links) {
  StableSortMovingOnce(t.Devices, [](const Device& x, const Device& y) { return x.RouterID < y.RouterID; });

  // Merge the copies of one link: both ends of a virtual link, or an adjacency
  // listed twice. The key joins the three texts with a byte none of them holds.
  std::vector<Link> kept;
  kept.reserve(links.size());
  std::unordered_map<std::string, size_t> index;
  index.reserve(links.size());
  std::string key;
  for (auto& l : links) {
    key.clear();
    key.append(l.RouterA).push_back('\0');
    key.append(l.RouterB).push_back('\0');
    key.append(l.SegmentKey);
    auto [it, inserted] = index.try_emplace(key, kept.size());
    if (inserted) {
      kept.push_back(std::move(l));
      continue;
    }
    Link& k = kept[it->second];
    if (l.CostAtoB != 0 && (k.CostAtoB == 0 || k.CostAtoB > l.CostAtoB)) k.CostAtoB = l.CostAtoB;
    if (l.CostBtoA != 0 && (k.CostBtoA == 0 || k.CostBtoA > l.CostBtoA)) k.CostBtoA = l.CostBtoA;
    if (l.State == kLinkUp) k.State = std::string(kLinkUp);
  }

  StableSortMovingOnce(kept, [](const Link& x, const Link& y) {
    if (x.RouterA != y.RouterA) return x.RouterA < y.RouterA;
    return x.RouterB < y.RouterB;
  });

  std::unordered_set<std::string_view> present;
  present.reserve(t.Devices.size());
  for (const auto& d : t.Devices) present.insert(d.RouterID);
  std::erase_if(kept, [&](const Link& l) { return !present.contains(l.RouterA) || !present.contains(l.RouterB); });
  t.Links = std::move(kept);
}

void SortRoutes(Topology& t) {
  StableSortMovingOnce(t.StubNetworks, [](const StubNetwork& x, const StubNetwork& y) { return x.Network < y.Network; });
  StableSortMovingOnce(t.InterAreaRoutes,
                       [](const InterAreaRoute& x, const InterAreaRoute& y) { return x.Network < y.Network; });
  StableSortMovingOnce(t.ASBREntries, [](const ASBREntry& x, const ASBREntry& y) { return x.ASBRID < y.ASBRID; });
  StableSortMovingOnce(t.ExternalRoutes,
                       [](const ExternalRoute& x, const ExternalRoute& y) { return x.Network < y.Network; });
  StableSortMovingOnce(t.Interfaces, [](const Interface& x, const Interface& y) {
    if (x.RouterID != y.RouterID) return x.RouterID < y.RouterID;
    return x.IPAddress < y.IPAddress;
  });
}

std::string IPv6Text(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF &&
                std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; });
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first on a tie.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (groups[i] >> shift) & 0xF;
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      out += kHex[nibble];
    }
  }
  return out;
}

}  // namespace ospf_extract

namespace {

namespace v3 = ::lantix::ospf::v3;
using ::lantix::ospf::Uint32ToDottedDecimal;
using ospf_extract::IPv6Text;

// A metric of LSInfinity withdraws a route.
constexpr uint32_t kLSInfinity = 0xFFFFFF;

// Two 32-bit numbers as one key: {router, neighbour}, {advertising router, link-state
// ID}, {designated router, interface ID}.
inline uint64_t Pair(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }

std::span<const uint8_t> Raw(const v3::LSAEntry& e) {
  return e.RawBytes ? std::span<const uint8_t>(*e.RawBytes) : std::span<const uint8_t>();
}

// The database's list of one LS type in its order, without the entries at MaxAge.
std::vector<v3::LSAEntry> LiveList(const v3::LSDB& db, uint16_t type) {
  auto list = db.GetByTypeShallow(type);
  std::erase_if(list, [](const v3::LSAEntry& e) { return !ospf_extract::IsLive(e.Header.LSAge); });
  return list;
}

std::vector<v3::IntraAreaPrefixLSA> DecodePrefixLSAs(const std::vector<v3::LSAEntry>& entries) {
  std::vector<v3::IntraAreaPrefixLSA> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (auto p = v3::ParseIntraAreaPrefixLSA(Raw(e))) out.push_back(std::move(*p));
  }
  return out;
}

std::string PrefixText(const v3::PrefixData& p) {
  return IPv6Text(v3::PrefixToIPNet(p).IP) + "/" + std::to_string(p.PrefixLength);
}

// The 128-bit mask of a prefix length as address text (ffff:ffff:ffff:ffff:: for 64).
const std::string& MaskText(int length) {
  static const std::array<std::string, 129> kMasks = [] {
    std::array<std::string, 129> out;
    for (int n = 0; n <= 128; ++n) {
      std::array<uint8_t, 16> mask{};
      for (int i = 0, left = n; i < 16 && left > 0; ++i, left -= 8) {
        mask[i] = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
      }
      out[n] = IPv6Text(mask);
    }
    return out;
  }();
  return kMasks[std::clamp(length, 0, 128)];
}

bool IsUnspecified(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 16> kZero{};
  static constexpr std::array<uint8_t, 16> kMappedZero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  return a == kZero || a == kMappedZero;
}

// The /128 host prefixes each router advertises (address text to prefix text, in
// text order) and, per prefix text, the number of routers advertising it.
struct HostPrefixes {
  std::unordered_map<uint32_t, std::map<std::string, std::string>> by_router;
  std::unordered_map<std::string, int> routers_per_prefix;
};

HostPrefixes GatherV3HostPrefixes(const std::vector<v3::IntraAreaPrefixLSA>& lsas) {
  HostPrefixes hp;
  for (const auto& lsa : lsas) {
    for (const auto& p : lsa.Prefixes) {
      if (p.PrefixLength != 128 || (p.PrefixOptions & v3::kPrefixNU) != 0) continue;
      std::string addr = IPv6Text(v3::PrefixToIPNet(p).IP);
      std::string prefix = addr + "/128";
      hp.by_router[lsa.RefAdvRouter].insert_or_assign(std::move(addr), std::move(prefix));
    }
  }
  for (const auto& [router, hosts] : hp.by_router) {
    for (const auto& [addr, prefix] : hosts) ++hp.routers_per_prefix[prefix];
  }
  return hp;
}

// The smallest host address no other router advertises, else the router ID.
std::pair<std::string, std::string_view> ManagementAddress(uint32_t router, const HostPrefixes& hp) {
  if (auto it = hp.by_router.find(router); it != hp.by_router.end()) {
    for (const auto& [addr, prefix] : it->second) {
      if (hp.routers_per_prefix.at(prefix) == 1) return {addr, kManagementLoopback};
    }
  }
  return {Uint32ToDottedDecimal(router), kManagementRouterID};
}

// The metric of `router`'s first transit link to {dr, ifid} in its last Router-LSA.
uint32_t TransitCost(const std::vector<v3::RouterLSA>& routers, const std::unordered_map<uint32_t, size_t>& last,
                     uint32_t router, uint32_t dr, uint32_t ifid) {
  auto it = last.find(router);
  if (it == last.end()) return 0;
  for (const auto& l : routers[it->second].Links) {
    if (l.Type == v3::kLinkTransit && l.NeighborRouterID == dr && l.NeighborInterfaceID == ifid) return l.Metric;
  }
  return 0;
}

}  // namespace

// The steps are numbered as they run; their order matters, for example the link
// statistics of step 10 count the links before the merge and the removal.
Topology ExtractTopologyV3(const v3::LSDB& lsdb, std::string_view area_id) {
  // 1.
  Topology t;
  t.AreaID = std::string(area_id);

  // 2. Devices from the decoded Router-LSAs; a router's last one gives its device.
  std::vector<v3::RouterLSA> routers;
  std::unordered_map<uint32_t, size_t> last;
  std::unordered_map<uint32_t, uint32_t> options;
  std::unordered_map<uint32_t, Device> devices;
  for (const auto& e : LiveList(lsdb, v3::kRouterLSA)) {
    auto r = v3::ParseRouterLSA(Raw(e));
    if (!r) continue;
    uint32_t adv = r->Header.AdvRouter;
    routers.push_back(std::move(*r));
    const auto& lsa = routers.back();
    last[adv] = routers.size() - 1;
    options[adv] |= lsa.Options;
    bool border = (lsa.Flags & v3::kRouterFlagB) != 0;
    bool external = (lsa.Flags & v3::kRouterFlagE) != 0;
    Device d;
    d.RouterID = Uint32ToDottedDecimal(adv);
    d.Flags = ospf_extract::RouterFlagsText(border, external);
    d.IsABR = border;
    d.IsOSPFABR = border;
    d.IsASBR = external;
    d.Links = static_cast<int>(lsa.Links.size());
    devices[adv] = std::move(d);
  }

  // 3. A router that clears the R bit in all of its Router-LSAs forwards no transit traffic.
  for (auto& [router, d] : devices) d.NoTransit = (options[router] & v3::kOptionR) == 0;

  // 4. Management addresses from the live Intra-Area-Prefix-LSAs.
  auto prefix_lsas = DecodePrefixLSAs(LiveList(lsdb, v3::kIntraAreaPrefixLSA));
  {
    HostPrefixes hp = GatherV3HostPrefixes(prefix_lsas);
    for (auto& [router, d] : devices) {
      auto [addr, source] = ManagementAddress(router, hp);
      d.ManagementIP = std::move(addr);
      d.ManagementIPSource = std::string(source);
    }
  }

  // 5. Network-LSAs by {designated router, its interface ID}.
  std::unordered_map<uint64_t, std::vector<uint32_t>> networks;
  for (const auto& e : LiveList(lsdb, v3::kNetworkLSA)) {
    auto n = v3::ParseNetworkLSA(Raw(e));
    if (!n) continue;
    networks[Pair(n->Header.AdvRouter, n->Header.LSID)] = std::move(n->AttachedRouters);
  }

  // 6. Transit network prefixes: the longest prefix without the LA bit of each network.
  std::unordered_map<uint64_t, std::string> transit_mask;
  std::unordered_map<uint64_t, std::string> transit_prefix;
  for (const auto& lsa : prefix_lsas) {
    if (lsa.RefLSType != v3::kNetworkLSA) continue;
    uint64_t key = Pair(lsa.RefAdvRouter, lsa.RefLSID);
    if (!networks.contains(key)) continue;
    int best = 0;
    for (const auto& p : lsa.Prefixes) {
      if ((p.PrefixOptions & v3::kPrefixLA) != 0 || p.PrefixLength <= best) continue;
      transit_mask[key] = MaskText(p.PrefixLength);
      transit_prefix[key] = PrefixText(p);
      best = p.PrefixLength;
    }
  }

  // 7. The interface ID each router uses toward each point-to-point neighbour, marked
  // when it uses more than one (then no other router may borrow it).
  struct IfID {
    uint32_t id = 0;
    bool ambiguous = false;
  };
  std::unordered_map<uint64_t, IfID> p2p_ifids;
  for (const auto& lsa : routers) {
    for (const auto& l : lsa.Links) {
      if (l.Type != v3::kLinkPointToPoint) continue;
      auto [it, inserted] = p2p_ifids.try_emplace(Pair(lsa.Header.AdvRouter, l.NeighborRouterID));
      if (!inserted && it->second.id != l.InterfaceID) it->second.ambiguous = true;
      it->second.id = l.InterfaceID;
    }
  }

  // 8. Links. `ends` keeps the two router IDs of each link as numbers, for step 10.
  std::vector<Link> links;
  std::vector<std::pair<uint32_t, uint32_t>> ends;
  std::unordered_set<uint64_t> expanded;
  std::unordered_map<uint32_t, std::set<std::pair<uint32_t, std::string>>> p2p_claims;
  std::unordered_map<std::string, size_t> p2p_index;
  auto add_link = [&](uint32_t a, uint32_t b, std::string_view type, std::string segment) {
    Link l;
    l.RouterA = Uint32ToDottedDecimal(a);
    l.RouterB = Uint32ToDottedDecimal(b);
    l.Type = std::string(type);
    l.SegmentKey = std::move(segment);
    links.push_back(std::move(l));
    ends.emplace_back(a, b);
    return links.size() - 1;
  };
  for (const auto& lsa : routers) {
    const uint32_t self = lsa.Header.AdvRouter;
    for (const auto& l : lsa.Links) {
      const uint32_t nbr = l.NeighborRouterID;
      const uint32_t a = std::min(self, nbr);
      const uint32_t b = std::max(self, nbr);
      switch (l.Type) {
        case v3::kLinkVirtual: {
          size_t i = add_link(a, b, kLinkVirtual, "");
          (self == a ? links[i].CostAtoB : links[i].CostBtoA) = l.Metric;
          break;
        }
        case v3::kLinkTransit: {
          const uint32_t dr = nbr;
          const uint32_t dr_if = l.NeighborInterfaceID;
          if (!expanded.insert(Pair(dr, dr_if)).second) break;
          auto net = networks.find(Pair(dr, dr_if));
          if (net == networks.end()) break;
          const auto& attached = net->second;
          if (attached.size() > static_cast<size_t>(kMaxFullMeshRouters)) break;
          std::string segment = fmt::format("{}:{}", Uint32ToDottedDecimal(dr), dr_if);
          std::vector<uint32_t> costs(attached.size());
          for (size_t i = 0; i < attached.size(); ++i) costs[i] = TransitCost(routers, last, attached[i], dr, dr_if);
          for (size_t i = 0; i < attached.size(); ++i) {
            for (size_t j = i + 1; j < attached.size(); ++j) {
              if (attached[i] == attached[j]) continue;
              bool i_first = attached[i] < attached[j];
              size_t k = add_link(i_first ? attached[i] : attached[j], i_first ? attached[j] : attached[i],
                                  kLinkTransit, segment);
              links[k].CostAtoB = i_first ? costs[i] : costs[j];
              links[k].CostBtoA = i_first ? costs[j] : costs[i];
            }
          }
          break;
        }
        case v3::kLinkPointToPoint: {
          uint32_t nbr_if = l.NeighborInterfaceID;
          if (nbr_if == 0) {
            // The neighbour's own link toward us names its interface, unless it has several.
            auto it = p2p_ifids.find(Pair(nbr, self));
            if (it != p2p_ifids.end() && !it->second.ambiguous && it->second.id != 0) nbr_if = it->second.id;
          }
          std::string segment = self <= nbr ? fmt::format("ifid:{}-{}", l.InterfaceID, nbr_if)
                                            : fmt::format("ifid:{}-{}", nbr_if, l.InterfaceID);
          p2p_claims[self].emplace(nbr, segment);
          std::string index_key = fmt::format("{}-{}-{}", a, b, segment);
          size_t i;
          if (auto it = p2p_index.find(index_key); it != p2p_index.end()) {
            i = it->second;
          } else {
            i = add_link(a, b, kLinkPointToPoint, std::move(segment));
            p2p_index.emplace(std::move(index_key), i);
          }
          (self == a ? links[i].CostAtoB : links[i].CostBtoA) = l.Metric;
          break;
        }
        default:
          break;
      }
    }
  }

  // 9. Transit claims: the networks each router says it is attached to.
  std::unordered_map<uint32_t, std::unordered_set<std::string>> transit_claims;
  for (const auto& lsa : routers) {
    for (const auto& l : lsa.Links) {
      if (l.Type != v3::kLinkTransit) continue;
      transit_claims[lsa.Header.AdvRouter].insert(
          fmt::format("{}:{}", Uint32ToDottedDecimal(l.NeighborRouterID), l.NeighborInterfaceID));
    }
  }

  // 10. A link is up when both of its ends claim it.
  auto claims_p2p = [&](uint32_t router, uint32_t peer, const std::string& segment) {
    auto it = p2p_claims.find(router);
    return it != p2p_claims.end() && it->second.contains({peer, segment});
  };
  auto claims_transit = [&](uint32_t router, const std::string& segment) {
    auto it = transit_claims.find(router);
    return it != transit_claims.end() && it->second.contains(segment);
  };
  for (size_t i = 0; i < links.size(); ++i) {
    Link& l = links[i];
    auto [a, b] = ends[i];
    bool up = true;
    if (l.Type == kLinkPointToPoint) {
      up = claims_p2p(a, b, l.SegmentKey) && claims_p2p(b, a, l.SegmentKey);
    } else if (l.Type == kLinkTransit) {
      up = claims_transit(a, l.SegmentKey) && claims_transit(b, l.SegmentKey);
    }
    l.State = std::string(up ? kLinkUp : kLinkDown);
  }

  // 11. Isolation, counted on the links before the merge and the removal.
  t.Devices.reserve(devices.size());
  for (auto& [router, d] : devices) t.Devices.push_back(std::move(d));
  ospf_extract::MarkIsolated(t.Devices, links);

  // 12. Stub networks and the /64../128 prefixes of each router.
  std::unordered_map<uint32_t, std::vector<std::pair<std::string, int>>> router_prefixes;
  for (const auto& lsa : prefix_lsas) {
    if (lsa.RefLSType != v3::kRouterLSA) continue;
    for (const auto& p : lsa.Prefixes) {
      if ((p.PrefixOptions & v3::kPrefixNU) != 0) continue;
      if ((p.PrefixOptions & v3::kPrefixLA) != 0 && p.PrefixLength != 128) continue;
      std::string text = PrefixText(p);
      if (p.PrefixLength >= 64) router_prefixes[lsa.RefAdvRouter].emplace_back(text, p.PrefixLength);
      t.StubNetworks.push_back(StubNetwork{std::move(text), Uint32ToDottedDecimal(lsa.RefAdvRouter), p.Metric});
    }
  }

  // Link-local addresses by {router, interface ID}.
  std::unordered_map<uint64_t, std::string> link_locals;
  for (const auto& e : LiveList(lsdb, v3::kLinkLSA)) {
    auto ll = v3::ParseLinkLSA(Raw(e));
    if (!ll || !ll->LinkLocalAddr) continue;
    link_locals[Pair(ll->Header.AdvRouter, ll->Header.LSID)] = IPv6Text(*ll->LinkLocalAddr);
  }

  // Interfaces: one per point-to-point or transit router link, whether or not the
  // link itself was built.
  static const std::vector<std::pair<std::string, int>> kNoPrefixes;
  auto prefixes_of = [&](uint32_t router) -> const std::vector<std::pair<std::string, int>>& {
    auto it = router_prefixes.find(router);
    return it == router_prefixes.end() ? kNoPrefixes : it->second;
  };
  size_t interfaces = 0;
  for (const auto& lsa : routers) {
    for (const auto& l : lsa.Links) interfaces += l.Type == v3::kLinkPointToPoint || l.Type == v3::kLinkTransit;
  }
  t.Interfaces.reserve(interfaces);
  for (const auto& lsa : routers) {
    const uint32_t self = lsa.Header.AdvRouter;
    for (const auto& l : lsa.Links) {
      if (l.Type != v3::kLinkPointToPoint && l.Type != v3::kLinkTransit) continue;
      Interface itf;
      itf.RouterID = Uint32ToDottedDecimal(self);
      if (auto it = link_locals.find(Pair(self, l.InterfaceID)); it != link_locals.end()) itf.IPAddress = it->second;
      itf.PeerID = Uint32ToDottedDecimal(l.NeighborRouterID);
      itf.Cost = l.Metric;
      itf.IfIndex = static_cast<int>(l.InterfaceID);
      if (l.Type == v3::kLinkPointToPoint) {
        itf.LinkType = std::string(kLinkPointToPoint);
        // The longest network both ends advertise is the link's own subnet.
        int best = 0;
        for (const auto& [mine, mine_len] : prefixes_of(self)) {
          for (const auto& [theirs, theirs_len] : prefixes_of(l.NeighborRouterID)) {
            if (mine == theirs && mine_len > best) {
              best = mine_len;
              itf.SegmentNetwork = mine;
              itf.Mask = MaskText(mine_len);
            }
          }
        }
      } else {
        itf.LinkType = std::string(kLinkTransit);
        uint64_t key = Pair(l.NeighborRouterID, l.NeighborInterfaceID);
        if (auto it = transit_mask.find(key); it != transit_mask.end()) itf.Mask = it->second;
        if (auto it = transit_prefix.find(key); it != transit_prefix.end()) itf.SegmentNetwork = it->second;
      }
      t.Interfaces.push_back(std::move(itf));
    }
  }

  // Routes learnt from other areas and from outside the AS; LSInfinity means none.
  for (const auto& e : LiveList(lsdb, v3::kInterAreaPrefixLSA)) {
    auto p = v3::ParseInterAreaPrefixLSA(Raw(e));
    if (!p || p->Metric >= kLSInfinity) continue;
    t.InterAreaRoutes.push_back(
        InterAreaRoute{PrefixText(p->Prefix), Uint32ToDottedDecimal(p->Header.AdvRouter), p->Metric});
  }
  for (const auto& e : LiveList(lsdb, v3::kInterAreaRouterLSA)) {
    auto r = v3::ParseInterAreaRouterLSA(Raw(e));
    if (!r || r->Metric >= kLSInfinity) continue;
    t.ASBREntries.push_back(
        ASBREntry{Uint32ToDottedDecimal(r->DestRouterID), Uint32ToDottedDecimal(r->Header.AdvRouter), r->Metric});
  }
  auto add_external = [&](const v3::ASExternalLSA& x, bool nssa) {
    if (x.Metric >= kLSInfinity) return;
    ExternalRoute r;
    r.Network = PrefixText(x.Prefix);
    r.AdvRouter = Uint32ToDottedDecimal(x.Header.AdvRouter);
    r.MetricType = x.MetricType;
    r.Metric = x.Metric;
    if (x.ForwardingAddress && !IsUnspecified(*x.ForwardingAddress)) r.FwdAddr = IPv6Text(*x.ForwardingAddress);
    r.Tag = x.ExternalRouteTag;
    r.IsNSSA = nssa;
    t.ExternalRoutes.push_back(std::move(r));
  };
  for (const auto& e : LiveList(lsdb, v3::kASExternalLSA)) {
    if (auto x = v3::ParseASExternalLSA(Raw(e))) add_external(*x, false);
  }
  for (const auto& e : LiveList(lsdb, v3::kNSSALSA)) {
    if (auto x = v3::ParseNSSAExternalLSA(Raw(e))) add_external(*x, true);
  }

  // 13.-16. Devices sorted; links merged, sorted and those toward absent routers removed.
  ospf_extract::FinishDevicesAndLinks(t, std::move(links));
  ospf_extract::SortRoutes(t);
  return t;
}

std::vector<ABRInfo> ExtractABRsV3(const v3::LSDB& lsdb) {
  // MaxAge copies count here: a border router that is flushing its LSAs is still a
  // place to look for the areas behind it.
  HostPrefixes hp = GatherV3HostPrefixes(DecodePrefixLSAs(lsdb.GetByTypeShallow(v3::kIntraAreaPrefixLSA)));
  std::vector<ABRInfo> out;
  for (const auto& e : lsdb.GetByTypeShallow(v3::kRouterLSA)) {
    auto r = v3::ParseRouterLSA(Raw(e));
    if (!r || (r->Flags & v3::kRouterFlagB) == 0) continue;
    ABRInfo abr;
    abr.RouterID = Uint32ToDottedDecimal(r->Header.AdvRouter);
    abr.ManagementIP = ManagementAddress(r->Header.AdvRouter, hp).first;
    out.push_back(std::move(abr));
  }
  return out;
}

}  // namespace lantix::topology
