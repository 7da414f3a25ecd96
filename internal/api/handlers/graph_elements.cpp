/*
 * Turns a stored topology (devices, area memberships, links and interfaces) into graph nodes and
 * edges, and writes those as JSON. toGraphElements gathers interfaces and memberships into one
 * Lookups, builds a node per device, then has BuildEdges merge the links into edges. The lookups,
 * backbone labels and collector IDs have to be filled before the edges are built, because merging,
 * coloring and endpoint matching read them. CollectorPairs then thins the edges that touch
 * collectors, and transformPseudonodes replaces shared segments with a hub node. In the encoded
 * form an element carries finished JSON in Text and little or nothing in Data, so the writers take
 * Text whenever it is not empty.
 */
#include "internal/api/handlers/graph_elements.h"

#include "internal/base/answer_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>

#include "internal/base/time.h"

namespace lantix::api::handlers {

using json = nlohmann::json;
using store::Interface;

namespace {

// Endpoint field names without their "source_" or "target_" prefix, which transformPseudonodes
// copies onto pseudonode edges. The list has to follow the names WriteEndpoint and
// setEndpointAddrs write: a field added there but not here is lost when a segment is folded.
constexpr std::array<std::string_view, 22> kEndpointSuffixes = {
    "if_name",   "if_alias",  "if_descr",     "ip",          "ip_v6",     "mask",          "mask_v6",
    "speed_mbps", "interface_id", "dns_name", "if_mtu",      "ospf_hello", "ospf_dead",    "ospf_auth",
    "ospf_network_type", "isis_hello", "isis_hold", "isis_metric", "isis_circuit_type", "isis_level",
    "isis_priority", "first_seen"};

// The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise both
// give "abc". LinkCounts splits such a key at its first separator, so a device ID must not contain
// that character.
std::string Key2(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '\x1f';
  k += b;
  return k;
}
std::string Key3(std::string_view a, std::string_view b, std::string_view c) { return Key2(Key2(a, b), c); }

bool IsSynthetic(std::string_view router_id) {
  return router_id.starts_with("198.18.") || router_id.starts_with("198.19.");
}

// Lets the strongest membership decide a device's role. Unlisted roles and the empty one rank 0,
// so they cannot displace a role that is already held.
int RoleRank(std::string_view role) {
  if (role == "abr") return 1;
  if (role == "asbr") return 2;
  if (role == "abr+asbr") return 3;
  return 0;
}

// The order in which protocols compete for the color of a merged edge. Rank 0 means unknown, and
// resolveEdgeColorLabel passes over such areas.
int ProtocolRank(std::string_view p) {
  if (p == "ospfv2") return 4;
  if (p == "ospfv3") return 3;
  if (p == "isis") return 2;
  if (p == "eigrp") return 1;
  return 0;
}

// Unlike operator[], this neither inserts nor needs a mutable map, so it works on a const Lookups.
// A missing key and a stored empty value look the same to the caller.
template <typename M>
typename M::mapped_type Lookup(const M& m, const typename M::key_type& k) {
  auto it = m.find(k);
  return it == m.end() ? typename M::mapped_type{} : it->second;
}

// The raw pointers own nothing: they point into toGraphElements' area_ifaces parameter and, for
// ifaceByID, also into the caller's extra_ifaces. They hold for that one call, and neither vector
// may grow or be reordered meanwhile.
struct Lookups {
  std::unordered_map<std::string, std::string> routerIDByDevice;
  std::unordered_map<std::string, const Interface*> ifaceByID;
  // The device part of the key is a device ID, but the peer part is the neighbor's router ID,
  // which is why lookups go through routerIDByDevice first.
  std::unordered_map<std::string, Interface*> ifaceByKey;  // device, peer, area
  std::vector<std::string> ifaceKeyOrder;
  std::unordered_map<std::string, Interface*> firstIfaceByPeer;  // device, peer
  // Owned copies, because several extra interfaces for one device and peer are merged into one
  // entry while the input vector is const.
  std::unordered_map<std::string, std::shared_ptr<Interface>> extraIfaceByPeer;
  // Keyed by device alone, with the address and mask removed.
  std::unordered_map<std::string, std::shared_ptr<Interface>> transitFallback;
  // All four are keyed by area ID, not by label; several area IDs may share one label.
  std::unordered_map<std::string, std::string> areaLabelByID, areaProtocolByID, areaFamilyByID, areaProcessByID;
  std::unordered_set<std::string> backboneLabels;
  std::unordered_set<std::string> collectorIDs;
};

// The overloads differ in how the map holds its interfaces. Each returns a borrowed pointer, or
// nullptr when the key is missing, so callers can chain fallbacks.
const Interface* Find(const std::unordered_map<std::string, Interface*>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}
const Interface* Find(const std::unordered_map<std::string, std::shared_ptr<Interface>>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second.get();
}
const Interface* Find(const std::unordered_map<std::string, const Interface*>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}

// ---- edges ----

void setEndpointAddrs(json& data, std::string_view p, const Interface& iface, std::string_view protocol,
                      std::string_view family, std::string_view area) {
  // An interface that belongs to another area gives its name and speed to the edge but not its
  // addresses. An interface without an area is accepted, and EIGRP is exempt from the comparison.
  if (!iface.AreaID.empty() && iface.AreaID != area && protocol != "eigrp") return;
  // An EIGRP link shows addresses of its own family: with "ipv6" v4 is false and v6 true, with any
  // other family the reverse. For other protocols both are true.
  bool v4 = !(protocol == "eigrp" && family == "ipv6");
  bool v6 = protocol != "eigrp" || family == "ipv6";
  std::string pre(p);
  if (!iface.IPAddress.empty()) {
    // IPAddress can hold either family, and a colon marks IPv6. The mask is stored under the same
    // family as its address. These assignments overwrite, so in a merged edge a later link's
    // IPAddress replaces an earlier one.
    bool has_colon = iface.IPAddress.find(':') != std::string::npos;
    if (!has_colon && v4) {
      data[pre + "_ip"] = iface.IPAddress;
      if (!iface.Mask.empty()) data[pre + "_mask"] = iface.Mask;
    }
    if (has_colon && v6) {
      data[pre + "_ip_v6"] = iface.IPAddress;
      if (!iface.Mask.empty()) data[pre + "_mask_v6"] = iface.Mask;
    }
  }
  // The separate IPv6 field fills a gap and does not replace an IPv6 address already written for
  // this end. Its prefix length is written in mask form, so 64 becomes "/64".
  if (v6 && !iface.IPv6Address.empty() && !data.contains(pre + "_ip_v6")) {
    data[pre + "_ip_v6"] = iface.IPv6Address;
    if (iface.IPv6PrefixLen) data[pre + "_mask_v6"] = "/" + std::to_string(*iface.IPv6PrefixLen);
  }
}

// Chosen from the lead link of a group and used for every link in it. It selects which timers and
// metrics WriteEndpoint adds; kEIGRP adds neither the OSPF nor the IS-IS set.
enum class Family { kOSPF, kISIS, kEIGRP };

// Called once per link of a merged edge, on the same data. Because put keeps what is already
// there, the link with the lowest ID wins and later links fill the gaps; the addresses follow the
// rules of setEndpointAddrs instead.
void WriteEndpoint(json& data, std::string_view p, const Interface& iface, std::string_view protocol,
                   std::string_view family_text, std::string_view area, Family family) {
  std::string pre(p);
  auto put = [&](const char* suffix, json v) {
    std::string k = pre + suffix;
    if (!data.contains(k)) data[k] = std::move(v);
  };
  if (!iface.IfName.empty()) put("_if_name", iface.IfName);
  if (!iface.IfAlias.empty()) put("_if_alias", iface.IfAlias);
  if (iface.SpeedMbps) put("_speed_mbps", *iface.SpeedMbps);
  setEndpointAddrs(data, p, iface, protocol, family_text, area);
  put("_interface_id", iface.ID);
  if (!iface.DNSName.empty()) put("_dns_name", iface.DNSName);
  if (!iface.IfDescr.empty()) put("_if_descr", iface.IfDescr);
  if (family == Family::kOSPF) {
    if (iface.OSPFHelloInterval) put("_ospf_hello", *iface.OSPFHelloInterval);
    if (iface.OSPFDeadInterval) put("_ospf_dead", *iface.OSPFDeadInterval);
    if (!iface.OSPFAuthType.empty()) put("_ospf_auth", iface.OSPFAuthType);
    if (!iface.OSPFNetworkType.empty()) put("_ospf_network_type", iface.OSPFNetworkType);
  }
  if (iface.IfMtu) put("_if_mtu", *iface.IfMtu);
  if (family == Family::kISIS) {
    if (iface.ISISHelloInterval) put("_isis_hello", *iface.ISISHelloInterval);
    if (iface.ISISHoldTime) put("_isis_hold", *iface.ISISHoldTime);
    if (iface.ISISMetric) put("_isis_metric", *iface.ISISMetric);
    if (!iface.ISISCircuitType.empty()) put("_isis_circuit_type", iface.ISISCircuitType);
    if (!iface.ISISLevel.empty()) put("_isis_level", iface.ISISLevel);
    if (iface.ISISPriority) put("_isis_priority", *iface.ISISPriority);
  }
  // A default-constructed time means that no first sighting is known, and the field is then left
  // out. Fractions of a second are dropped before formatting.
  if (iface.FirstSeen != Time{})
    put("_first_seen", FormatRFC3339(std::chrono::floor<std::chrono::seconds>(iface.FirstSeen)));
}

std::pair<std::string, std::string> resolveEdgeColorLabel(const std::vector<std::string>& area_ids, const Lookups& lk) {
  const std::string* taken = nullptr;
  int taken_rank = 0;
  for (const auto& a : area_ids) {
    std::string proto = Lookup(lk.areaProtocolByID, a);
    int rank = ProtocolRank(proto);
    if (rank == 0) continue;
    bool take = false;
    if (!taken) {
      take = true;
    } else if (rank > taken_rank) {
      take = true;
    } else if (rank == taken_rank && lk.backboneLabels.contains(Lookup(lk.areaLabelByID, a)) &&
               !lk.backboneLabels.contains(Lookup(lk.areaLabelByID, *taken))) {
      take = true;
    }
    if (take) {
      taken = &a;
      taken_rank = rank;
    }
  }
  if (!taken) return {"", ""};
  return {Lookup(lk.areaLabelByID, *taken), Lookup(lk.areaProtocolByID, *taken) == "isis" ? "isis" : "ospf"};
}

// Compact output. Invalid UTF-8, which a device name or description might contain, is replaced
// instead of making dump throw.
std::string DataText(const json& data) { return data.dump(-1, ' ', false, json::error_handler_t::replace); }

// An edge whose data no later step reads whole (every edge but a transit segment's,
// which may fold into a pseudonode) is encoded at once; the collector pairs read its
// ends, state and ID, which stay beside the text when there are collectors.
void EncodeEdge(GraphElement& e, bool keep_ends) {
  // The text has to be made before Data is cut down. Without collectors Data ends up null, which
  // TextOf reads as having no fields, so later steps pass the edge through.
  e.Text = DataText(e.Data);
  json small;
  if (keep_ends)
    for (const char* key : {"id", "source", "target", "state"})
      if (auto it = e.Data.find(key); it != e.Data.end()) small[key] = *it;
  e.Data = std::move(small);
}

// Works in three passes: group the links that describe one connection, find interfaces by shared
// segment, then write one edge per group. Groups keep the order in which their first link appears.
std::vector<GraphElement> BuildEdges(const std::vector<store::Link>& links, const Lookups& lk, ElementForm form) {
  // 1. Merge keys.
  std::unordered_map<std::string, size_t> group_of;
  std::vector<std::vector<const store::Link*>> groups;
  for (const auto& l : links) {
    const std::string& a = l.SourceDeviceID;
    const std::string& b = l.DestDeviceID;
    // Ordering the two device IDs makes the key independent of which end a link calls its source,
    // so links reported from opposite sides can meet in one group.
    bool src_first = a <= b;
    const std::string& devA = src_first ? a : b;
    const std::string& devB = src_first ? b : a;
    std::string disc;
    const Interface* si = l.SourceInterfaceID ? Find(lk.ifaceByID, *l.SourceInterfaceID) : nullptr;
    const Interface* di = l.DestInterfaceID ? Find(lk.ifaceByID, *l.DestInterfaceID) : nullptr;
    std::string proto = Lookup(lk.areaProtocolByID, l.AreaID);
    // Interface indexes tell parallel links apart and let several protocols on the same ports
    // merge. The indexes follow the device order: A to B with 3 and 7 gives "if:3:7", and so does
    // B to A with 7 and 3.
    if (si && di && si->IfIndex && di->IfIndex) {
      disc = src_first ? fmt::format("if:{}:{}", *si->IfIndex, *di->IfIndex)
                       : fmt::format("if:{}:{}", *di->IfIndex, *si->IfIndex);
    } else {
      bool done = false;
      if (proto == "eigrp") {
        // EIGRP gets a second try through the peer's router ID when the link's own interface IDs
        // do not yield both indexes. The area is left out of this lookup.
        auto end = [&](const std::string& x, const std::string& y) -> const Interface* {
          std::string k = Key2(x, Lookup(lk.routerIDByDevice, y));
          if (auto* f = Find(lk.firstIfaceByPeer, k)) return f;
          return Find(lk.extraIfaceByPeer, k);
        };
        const Interface* se = end(a, b);
        const Interface* de = end(b, a);
        if (se && de && se->IfIndex && de->IfIndex) {
          disc = src_first ? fmt::format("if:{}:{}", *se->IfIndex, *de->IfIndex)
                           : fmt::format("if:{}:{}", *de->IfIndex, *se->IfIndex);
          done = true;
        }
      }
      // Without both indexes, links merge when they share device pair, area label and segment key.
      // A missing segment key counts as empty, so two parallel links in one area with neither
      // indexes nor segment key become one edge.
      if (!done) disc = "seg\x1f" + Key2(Lookup(lk.areaLabelByID, l.AreaID), l.SegmentKey.value_or(""));
    }
    std::string key = Key3(devA, devB, disc);
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(&l);
  }

  // 2. Segment interfaces.
  std::unordered_map<std::string, const Interface*> segment_iface;
  for (const auto& l : links) {
    if (l.LinkType != store::kLinkTypeTransit || !l.SegmentKey || l.SegmentKey->empty()) continue;
    for (int end = 0; end < 2; ++end) {
      const std::string& x = end == 0 ? l.SourceDeviceID : l.DestDeviceID;
      const std::string& y = end == 0 ? l.DestDeviceID : l.SourceDeviceID;
      std::string k = Key2(x, *l.SegmentKey);
      // The first interface found for a device on a segment is kept, so input order decides
      // between several.
      if (segment_iface.contains(k)) continue;
      std::string peer = Lookup(lk.routerIDByDevice, y);
      const Interface* f = Find(lk.ifaceByKey, Key3(x, peer, l.AreaID));
      if (!f) f = Find(lk.extraIfaceByPeer, Key2(x, peer));
      if (f) segment_iface[k] = f;
    }
  }

  // 3. One edge per group.
  std::vector<GraphElement> out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    // The link with the lowest ID leads the group and gives the edge its ID, direction and area.
    // Sorting makes that choice independent of the input order.
    std::stable_sort(g.begin(), g.end(), [](const store::Link* x, const store::Link* y) { return x->ID < y->ID; });
    const store::Link& lead = *g.front();
    bool any_up = false;
    for (const auto* l : g) any_up = any_up || l->State == store::kLinkStateUp;
    // One link that is up makes the whole edge up. Otherwise the edge takes the lead's state,
    // which need not be "down".
    std::string state = any_up ? std::string(store::kLinkStateUp) : lead.State;
    int not_up = 0;
    for (const auto* l : g)
      if (l->State != store::kLinkStateUp) ++not_up;
    // Edges that touch a collector are not marked degraded when some of their links are not up.
    if (lk.collectorIDs.contains(lead.SourceDeviceID) || lk.collectorIDs.contains(lead.DestDeviceID)) not_up = 0;
    // Each direction takes the smallest positive cost, and 0 stands for none found. When the edge
    // is up, links that are not up are skipped, so a dead link's lower cost does not show.
    int fwd = 0, rev = 0;
    for (const auto* l : g) {
      if (state == store::kLinkStateUp && l->State != store::kLinkStateUp) continue;
      if (l->CostForward > 0 && (fwd == 0 || l->CostForward < fwd)) fwd = l->CostForward;
      if (l->CostReverse > 0 && (rev == 0 || l->CostReverse < rev)) rev = l->CostReverse;
    }
    std::string classes = state;
    if (state == store::kLinkStateUp && not_up > 0) classes += " degraded";
    // The value is either a number or text, and readers must accept both. Costs 10 and 20 give
    // "→10 / ←20" and the class "asymmetric"; two equal costs give a plain number.
    json cost;
    if (state == store::kLinkStateDown) {
      cost = "∞";
    } else if (fwd == 0 || rev == 0 || fwd == rev) {
      cost = fwd;
    } else {
      cost = fmt::format("→{} / ←{}", fwd, rev);
      classes += " asymmetric";
    }
    std::string lead_proto = Lookup(lk.areaProtocolByID, lead.AreaID);
    json d = json::object();
    d["id"] = lead.ID;
    d["source"] = lead.SourceDeviceID;
    d["target"] = lead.DestDeviceID;
    d["cost_forward"] = fwd;
    d["cost_reverse"] = rev;
    d["cost"] = cost;
    d["link_type"] = lead.LinkType;
    d["state"] = state;
    d["area_color_label"] = Lookup(lk.areaLabelByID, lead.AreaID);
    d["area_id"] = lead.AreaID;
    // This field knows two values, so EIGRP also appears as "ospf" here. The real protocol names
    // are in "protocols".
    d["protocol"] = lead_proto == "isis" ? "isis" : "ospf";
    // The three known protocols come first in a fixed order, then the remaining ones in order of
    // appearance, each listed once.
    std::vector<std::string> protos, others;
    for (std::string_view p : {"ospfv2", "ospfv3", "isis"}) {
      for (const auto* l : g) {
        if (Lookup(lk.areaProtocolByID, l->AreaID) == p) {
          protos.emplace_back(p);
          break;
        }
      }
    }
    for (const auto* l : g) {
      std::string p = Lookup(lk.areaProtocolByID, l->AreaID);
      if (p.empty() || p == "ospfv2" || p == "ospfv3" || p == "isis") continue;
      if (std::find(others.begin(), others.end(), p) == others.end()) others.push_back(p);
    }
    protos.insert(protos.end(), others.begin(), others.end());
    d["protocols"] = protos;
    if (lead.SegmentKey && !lead.SegmentKey->empty()) d["segment_key"] = *lead.SegmentKey;
    if (lead.ReportedByCollectorID) d["reported_by_collector_id"] = *lead.ReportedByCollectorID;
    if (!lead.EvidenceSource.empty()) d["evidence_source"] = lead.EvidenceSource;
    // The merged fields exist only when at least two links share the edge, and protocol_count is
    // the number of links: two links of one protocol give 2.
    if (g.size() >= 2) {
      json ids = json::array(), merged = json::array();
      std::vector<std::string> area_ids;
      for (const auto* l : g) {
        ids.push_back(l->ID);
        json m = json::object();
        m["protocol"] = Lookup(lk.areaProtocolByID, l->AreaID);
        m["area_label"] = Lookup(lk.areaLabelByID, l->AreaID);
        m["area_id"] = l->AreaID;
        m["pid"] = Lookup(lk.areaProcessByID, l->AreaID);
        m["address_family"] = Lookup(lk.areaFamilyByID, l->AreaID);
        m["cost_forward"] = l->CostForward;
        m["cost_reverse"] = l->CostReverse;
        m["state"] = l->State;
        m["link_id"] = l->ID;
        merged.push_back(std::move(m));
        area_ids.push_back(l->AreaID);
      }
      d["merged_link_ids"] = std::move(ids);
      d["merged_protocols"] = std::move(merged);
      d["protocol_count"] = g.size();
      auto [label, proto] = resolveEdgeColorLabel(area_ids, lk);
      // With no known protocol in the group the label is empty, and the lead's color and protocol
      // set above stay.
      if (!label.empty()) {
        d["area_color_label"] = label;
        d["protocol"] = proto;
      }
    }
    Family family = Family::kOSPF;
    if (lead_proto == "eigrp") {
      d["pid"] = Lookup(lk.areaProcessByID, lead.AreaID);
      d["address_family"] = Lookup(lk.areaFamilyByID, lead.AreaID);
      family = Family::kEIGRP;
    } else if (lead_proto == "isis") {
      family = Family::kISIS;
    }
    const std::string& edge_source = lead.SourceDeviceID;
    for (const auto* l : g) {
      std::string proto = Lookup(lk.areaProtocolByID, l->AreaID);
      std::string fam = Lookup(lk.areaFamilyByID, l->AreaID);
      // Tries the most specific match first: the link's own interface ID, then device, peer and
      // area, then the shared segment, and after that matches that ignore the area. An unknown
      // peer gives an empty router ID, which finds nothing in the peer maps because interfaces
      // without a peer are not stored there.
      auto find_end = [&](bool src) -> const Interface* {
        const std::string& x = src ? l->SourceDeviceID : l->DestDeviceID;
        const std::string& y = src ? l->DestDeviceID : l->SourceDeviceID;
        const auto& own = src ? l->SourceInterfaceID : l->DestInterfaceID;
        if (own)
          if (auto* f = Find(lk.ifaceByID, *own)) return f;
        std::string peer = Lookup(lk.routerIDByDevice, y);
        if (auto* f = Find(lk.ifaceByKey, Key3(x, peer, l->AreaID))) return f;
        if (l->SegmentKey && !l->SegmentKey->empty())
          if (auto* f = Find(segment_iface, Key2(x, *l->SegmentKey))) return f;
        if (proto == "eigrp")
          if (auto* f = Find(lk.firstIfaceByPeer, Key2(x, peer))) return f;
        if (auto* f = Find(lk.extraIfaceByPeer, Key2(x, peer))) return f;
        // The last resort knows the device alone, so it is limited to transit links, and its
        // entries carry no address.
        if (l->LinkType == store::kLinkTypeTransit)
          if (auto* f = Find(lk.transitFallback, x)) return f;
        return nullptr;
      };
      // The end at the edge's source device is written as "source".
      bool same_direction = l->SourceDeviceID == edge_source;
      const Interface* src_iface = find_end(same_direction);
      const Interface* dst_iface = find_end(!same_direction);
      if (src_iface) WriteEndpoint(d, "source", *src_iface, proto, fam, l->AreaID, family);
      if (dst_iface) WriteEndpoint(d, "target", *dst_iface, proto, fam, l->AreaID, family);
    }
    out.push_back(GraphElement{"edges", std::move(d), std::move(classes)});
    // An edge that may fold keeps its full Data, because transformPseudonodes reads its costs and
    // endpoint fields. Encoding it here would leave it out of the folding.
    bool may_fold = lead.LinkType == store::kLinkTypeTransit && lead.SegmentKey && !lead.SegmentKey->empty();
    if (form == ElementForm::kEncoded && !may_fold) EncodeEdge(out.back(), !lk.collectorIDs.empty());
  }
  return out;
}

// A missing key, a value that is not a string and null data all give an empty string, so encoded
// elements can be queried without a check.
std::string TextOf(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions are cut toward zero, so 2.9 becomes 2. A missing or non-numeric value gives 0, which
// transformPseudonodes treats as no cost.
int64_t IntOf(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
  return 0;
}

// ---- collector pairs and isolation ----

std::vector<GraphElement> CollectorPairs(std::vector<GraphElement> in, const std::unordered_set<std::string>& ids) {
  // Leaves at most one edge between a collector and any other device, whichever way the edges
  // point. Nodes and edges without a collector pass through in order. It reads id, source, target
  // and state, the fields EncodeEdge keeps.
  std::vector<GraphElement> out;
  out.reserve(in.size());
  std::unordered_map<std::string, size_t> kept;
  for (auto& e : in) {
    if (e.Group == "nodes") {
      out.push_back(std::move(e));
      continue;
    }
    std::string s = TextOf(e.Data, "source"), t = TextOf(e.Data, "target");
    if (!ids.contains(s) && !ids.contains(t)) {
      out.push_back(std::move(e));
      continue;
    }
    std::string key = s <= t ? Key2(s, t) : Key2(t, s);
    auto it = kept.find(key);
    if (it == kept.end()) {
      kept.emplace(key, out.size());
      out.push_back(std::move(e));
      continue;
    }
    GraphElement& old = out[it->second];
    // An edge that is up beats one that is not; when both are alike, the lower ID wins. The winner
    // takes the old slot, so the index stored in kept stays valid.
    bool old_up = TextOf(old.Data, "state") == "up", new_up = TextOf(e.Data, "state") == "up";
    if ((!old_up && new_up) || (old_up == new_up && TextOf(e.Data, "id") < TextOf(old.Data, "id")))
      old = std::move(e);
  }
  return out;
}

// The devices every link of which is down (or that have none): a device's links are
// counted once per device pair, a pair up when any of its links is.
struct LinkCount {
  int total = 0, down = 0;
};
// Folds the link states per pair first, then adds each pair to both of its devices. A device
// without links gets no entry, and the caller reads that as isolated.
std::unordered_map<std::string, LinkCount> LinkCounts(const std::vector<store::Link>& links) {
  std::unordered_map<std::string, std::string> pair_state;
  std::vector<std::string> order;
  for (const auto& l : links) {
    std::string k = Key2(l.SourceDeviceID, l.DestDeviceID);
    auto [it, fresh] = pair_state.try_emplace(k, l.State);
    if (fresh) {
      order.push_back(k);
    } else if (it->second == "down" && l.State != "down") {
      // Any state other than "down" lifts the pair, so a link in some third state also keeps its
      // devices from counting as isolated.
      it->second = l.State;
    }
  }
  std::unordered_map<std::string, LinkCount> counts;
  for (const auto& k : order) {
    size_t sep = k.find('\x1f');
    bool down = pair_state[k] == "down";
    for (const std::string& dev : {k.substr(0, sep), k.substr(sep + 1)}) {
      auto& c = counts[dev];
      ++c.total;
      if (down) ++c.down;
    }
  }
  return counts;
}

}  // namespace

// ---- public helpers ----

std::string resolveDisplayName(std::string_view hostname, std::string_view dns_name, std::string_view router_id,
                               std::string_view mode, std::string_view system_id) {
  // Every mode falls back to the router ID when the names it wants are empty. An unknown mode
  // behaves like "hostname": hostname, then DNS name, then ID. A router ID in the synthetic range
  // is replaced by the system ID if there is one.
  std::string rid(router_id);
  if (IsSynthetic(router_id) && !system_id.empty()) rid = std::string(system_id);
  if (mode == "router_id") return rid;
  if (mode == "hostname_ip") {
    if (!hostname.empty()) return fmt::format("{} ({})", hostname, rid);
    if (!dns_name.empty()) return fmt::format("{} ({})", dns_name, rid);
    return rid;
  }
  if (mode == "dns") {
    if (!dns_name.empty()) return std::string(dns_name);
    if (!hostname.empty()) return std::string(hostname);
    return rid;
  }
  if (!hostname.empty()) return std::string(hostname);
  if (!dns_name.empty()) return std::string(dns_name);
  return rid;
}

// Fills empty fields of target and leaves set ones alone, except that an IPv6 address replaces an
// address that is not IPv6. The order of calls therefore matters: the first non-empty name stays.
void mergeIfaceData(Interface& target, const Interface& source) {
  if (target.IfName.empty() && !source.IfName.empty()) target.IfName = source.IfName;
  if (target.IfAlias.empty() && !source.IfAlias.empty()) target.IfAlias = source.IfAlias;
  if (!target.SpeedMbps && source.SpeedMbps) target.SpeedMbps = source.SpeedMbps;
  // Address and mask move together, so an IPv4 mask does not stay behind beside the new IPv6
  // address, even if the source mask is empty.
  if (source.IPAddress.find(':') != std::string::npos && target.IPAddress.find(':') == std::string::npos) {
    target.IPAddress = source.IPAddress;
    target.Mask = source.Mask;
  }
  // A mask on its own is taken over only when both sides have the same address; otherwise it would
  // describe another subnet.
  if (target.Mask.empty() && !source.Mask.empty() && target.IPAddress == source.IPAddress) target.Mask = source.Mask;
}

uint32_t areaToUint32(std::string_view label) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = label.find('.', start);
    parts.push_back(label.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return 0;
  uint32_t v = 0;
  for (auto p : parts) {
    uint32_t n = 0;
    // Characters that are not digits are skipped, and an empty part counts as 0. Only the low
    // eight bits of a part are used, so 256 also counts as 0.
    for (char c : p)
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint32_t>(c - '0');
    v = (v << 8) | (n & 0xff);
  }
  return v;
}

// Chooses the area that colors a device. Candidates of the preferred protocol are considered alone
// if there are any; otherwise all others are. A border device takes the first backbone label in
// that pool. No candidates give an empty label.
std::string resolveColorArea(bool border, const std::vector<colorCandidate>& candidates,
                             const std::unordered_set<std::string>& backbone, std::string_view preferred) {
  if (candidates.empty()) return {};
  std::vector<const colorCandidate*> pool;
  for (const auto& c : candidates)
    if (c.protocol == preferred) pool.push_back(&c);
  if (pool.empty())
    for (const auto& c : candidates)
      if (c.protocol != preferred) pool.push_back(&c);
  if (border && !backbone.empty()) {
    for (const auto* c : pool)
      if (backbone.contains(c->label)) return c->label;
  }
  const colorCandidate* best = nullptr;
  uint32_t best_v = 0;
  for (const auto* c : pool) {
    uint32_t v = areaToUint32(c->label);
    if (!best || v < best_v || (v == best_v && c->label < best->label)) {
      best = c;
      best_v = v;
    }
  }
  return best ? best->label : std::string();
}

nlohmann::ordered_json ElementsJSON(const std::vector<GraphElement>& elements) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : elements) {
    nlohmann::ordered_json j;
    j["group"] = e.Group;
    // For an encoded element Data is null or a small extract, so the full content has to be parsed
    // back from Text.
    j["data"] = e.Text.empty() ? e.Data : json::parse(e.Text);
    if (!e.Classes.empty()) j["classes"] = e.Classes;
    out.push_back(std::move(j));
  }
  return out;
}

// Takes the elements by value so that it can free them one by one while writing. A caller that
// wants to avoid a copy has to move them in.
void AppendElementsText(std::string& out, std::vector<GraphElement> elements) {
  // A size estimate to limit reallocations. Elements that are not encoded count without their
  // data, and out still grows when the estimate is too low.
  size_t bytes = 2;
  for (const auto& e : elements) bytes += e.Text.size() + e.Classes.size() + 40;
  out.reserve(out.size() + bytes);
  out += '[';
  for (size_t i = 0; i < elements.size(); ++i) {
    GraphElement& e = elements[i];
    std::string text = i == 0 ? "{" : ",{";
    text += "\"group\":" + DataText(json(e.Group)) + ",";
    text += "\"data\":";
    text += e.Text.empty() ? DataText(e.Data) : e.Text;
    if (!e.Classes.empty()) text += ",\"classes\":" + DataText(json(e.Classes));
    text += '}';
    // Releases this element's text and data before the output grows further, so the whole graph is
    // not held twice.
    e = GraphElement();
    AppendEscapedJSON(out, text);
  }
  out += ']';
}

std::string ElementsText(std::vector<GraphElement> elements) {
  std::string out;
  AppendElementsText(out, std::move(elements));
  out += '\n';
  return out;
}

// ---- pseudonodes ----

std::vector<GraphElement> transformPseudonodes(std::vector<GraphElement> elements) {
  // Replaces the mesh of edges on a shared segment with one hub node and one edge per device: four
  // fully meshed routers go from six edges to a node and four edges. Works on indexes and moves
  // the elements only at the end, so references into them stay valid until then.
  std::vector<size_t> nodes, rest;
  std::vector<std::vector<size_t>> groups;
  std::vector<std::pair<std::string, std::string>> group_keys;
  std::unordered_map<std::string, size_t> group_of;
  for (size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    if (e.Group == "nodes") {
      nodes.push_back(i);
      continue;
    }
    std::string seg = TextOf(e.Data, "segment_key");
    if (TextOf(e.Data, "link_type") == "transit" && !seg.empty()) {
      std::string label = TextOf(e.Data, "area_color_label");
      // The area label is part of the key, so the same segment key under two labels makes two
      // groups.
      auto [it, fresh] = group_of.try_emplace(Key2(label, seg), groups.size());
      if (fresh) {
        groups.emplace_back();
        group_keys.emplace_back(label, seg);
      }
      groups[it->second].push_back(i);
    } else {
      rest.push_back(i);
    }
  }
  if (groups.empty()) return elements;

  std::vector<GraphElement> pseudo_nodes, pseudo_edges;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    std::vector<std::string> devices;
    for (size_t i : g) {
      for (const char* k : {"source", "target"}) {
        std::string d = TextOf(elements[i].Data, k);
        if (!d.empty() && std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
      }
    }
    // Two devices on a segment need no hub, so their edges stay as they are, though they move
    // behind the other ordinary edges.
    if (devices.size() < 3) {
      rest.insert(rest.end(), g.begin(), g.end());
      continue;
    }
    std::sort(devices.begin(), devices.end());
    const auto& [label, seg] = group_keys[gi];
    const json& first = elements[g.front()].Data;
    std::string area = TextOf(first, "area_id"), protocol = TextOf(first, "protocol");
    std::string pid = fmt::format("pseudo-{}-{}", area, seg);
    struct DeviceInfo {
      int64_t cost = 0;
      bool up = false;
      bool have_iface = false;
      json iface = json::object();
    };
    std::unordered_map<std::string, DeviceInfo> info;
    // Creates an entry for each device up front; the find below then misses only for ends without
    // a device ID.
    for (const auto& d : devices) info[d];
    for (size_t i : g) {
      const json& d = elements[i].Data;
      int64_t fwd = IntOf(d, "cost_forward"), rev = IntOf(d, "cost_reverse");
      bool up = TextOf(d, "state") == "up";
      for (int end = 0; end < 2; ++end) {
        std::string dev = TextOf(d, end == 0 ? "source" : "target");
        auto it = info.find(dev);
        if (it == info.end()) continue;
        DeviceInfo& di = it->second;
        // Each end uses the cost of its own outgoing direction: an edge from A to B with forward
        // 10 and reverse 20 gives A 10 and B 20. The first positive cost is kept.
        int64_t c = end == 0 ? fwd : rev;
        if (c > 0 && di.cost == 0) di.cost = c;
        if (up) di.up = true;
        // Interface fields come from the first edge that touches the device and are not mixed with
        // later ones. They are renamed from "target_" to "source_" where needed, because the
        // device is always the source of its pseudonode edge.
        if (!di.have_iface) {
          di.have_iface = true;
          std::string from = end == 0 ? "source_" : "target_";
          for (auto suffix : kEndpointSuffixes) {
            auto v = d.find(from + std::string(suffix));
            if (v != d.end()) di.iface["source_" + std::string(suffix)] = *v;
          }
        }
      }
    }
    json n = json::object();
    n["id"] = pid;
    n["_pseudo"] = true;
    n["segment_key"] = seg;
    n["area_color_label"] = label;
    n["label"] = "";
    n["attached_count"] = devices.size();
    n["attached_devices"] = devices;
    n["dr_identity"] = seg;
    n["protocol"] = protocol;
    pseudo_nodes.push_back(GraphElement{"nodes", std::move(n), "pseudonode"});
    for (const auto& dev : devices) {
      const DeviceInfo& di = info[dev];
      std::string state = di.up ? "up" : "down";
      json e = json::object();
      e["id"] = fmt::format("pseudo-edge-{}-{}-{}", area, seg, dev);
      e["source"] = dev;
      e["target"] = pid;
      e["_pseudo_edge"] = true;
      e["segment_key"] = seg;
      e["link_type"] = "transit";
      e["cost"] = di.cost;
      e["cost_forward"] = di.cost;
      // The way from the hub back to the device costs nothing, as with a network node in OSPF, so
      // a path across the segment is charged once.
      e["cost_reverse"] = 0;
      e["state"] = state;
      e["area_color_label"] = label;
      e["protocol"] = protocol;
      for (auto it = di.iface.begin(); it != di.iface.end(); ++it) e[it.key()] = it.value();
      pseudo_edges.push_back(GraphElement{"edges", std::move(e), state});
    }
  }
  std::vector<GraphElement> out;
  out.reserve(nodes.size() + rest.size() + pseudo_nodes.size() + pseudo_edges.size());
  for (size_t i : nodes) out.push_back(std::move(elements[i]));
  for (size_t i : rest) out.push_back(std::move(elements[i]));
  for (auto& e : pseudo_nodes) out.push_back(std::move(e));
  for (auto& e : pseudo_edges) out.push_back(std::move(e));
  return out;
}

// ---- the conversion ----

std::vector<GraphElement> toGraphElements(const store::TopologyGraph& graph, std::vector<Interface> area_ifaces,
                                          const std::vector<Interface>& extra_ifaces,
                                          const std::unordered_map<std::string, bool>& overloaded,
                                          const std::map<std::string, std::vector<std::string>>& area_addresses,
                                          const std::vector<std::string>& opts, ElementForm form) {
  // opts is positional: the display name mode, then the protocol preferred for node colors.
  // Missing or empty entries fall back to "hostname" and "ospf".
  std::string mode = !opts.empty() && !opts[0].empty() ? opts[0] : "hostname";
  std::string preference = opts.size() > 1 && !opts[1].empty() ? opts[1] : "ospf";
  Lookups lk;
  for (const auto& d : graph.Devices) lk.routerIDByDevice[d.ID] = d.RouterID;

  std::unordered_set<std::string> with_area_ifaces;
  // Iterates by reference because the lookups keep pointers to these elements and merging changes
  // them in place. The first interface for a device, peer and area becomes the entry, and later
  // ones fill its gaps.
  for (auto& i : area_ifaces) {
    lk.ifaceByID[i.ID] = &i;
    with_area_ifaces.insert(i.DeviceID);
    if (i.PeerID.empty()) continue;
    std::string k = Key3(i.DeviceID, i.PeerID, i.AreaID);
    auto it = lk.ifaceByKey.find(k);
    if (it != lk.ifaceByKey.end()) {
      mergeIfaceData(*it->second, i);
    } else {
      lk.ifaceByKey.emplace(k, &i);
      lk.ifaceKeyOrder.push_back(k);
    }
  }
  // The first interface for a device and peer is also the first for its area key, so this points
  // at the entry that received the merged data.
  for (auto& i : area_ifaces)
    if (!i.PeerID.empty()) lk.firstIfaceByPeer.try_emplace(Key2(i.DeviceID, i.PeerID), &i);

  for (const auto& s : extra_ifaces) {
    if (s.PeerID.empty()) continue;
    // When a device has area interfaces, extra ones only complete those for the same peer, in
    // every area. They get no entries of their own, not even by ID.
    if (with_area_ifaces.contains(s.DeviceID)) {
      Interface copy = s;
      // With the address cleared, mergeIfaceData cannot replace an area interface's IPv4 address
      // with an extra IPv6 one.
      copy.IPAddress.clear();
      copy.Mask.clear();
      for (const auto& k : lk.ifaceKeyOrder) {
        Interface* target = lk.ifaceByKey[k];
        if (target->DeviceID == s.DeviceID && target->PeerID == s.PeerID) mergeIfaceData(*target, copy);
      }
      continue;
    }
    std::string k = Key2(s.DeviceID, s.PeerID);
    auto it = lk.extraIfaceByPeer.find(k);
    if (it != lk.extraIfaceByPeer.end()) {
      mergeIfaceData(*it->second, s);
    } else {
      lk.extraIfaceByPeer.emplace(k, std::make_shared<Interface>(s));
    }
    // Points at the single input row, not at the merged copy, so a lookup by ID returns that row's
    // own values.
    lk.ifaceByID[s.ID] = &s;
  }
  {
    std::unordered_map<std::string, std::pair<const Interface*, int>> transit;
    for (const auto& s : extra_ifaces) {
      if (s.LinkType != store::kLinkTypeTransit || with_area_ifaces.contains(s.DeviceID)) continue;
      auto [it, fresh] = transit.try_emplace(s.DeviceID, &s, 0);
      ++it->second.second;
    }
    for (const auto& [dev, entry] : transit) {
      // With exactly one transit interface the choice is clear; with two or more there is no
      // telling which one a link uses, so the device gets no fallback. The address is dropped from
      // the copy.
      if (entry.second != 1) continue;
      auto copy = std::make_shared<Interface>(*entry.first);
      copy->IPAddress.clear();
      copy->Mask.clear();
      lk.transitFallback.emplace(dev, std::move(copy));
    }
  }

  struct DeviceAreas {
    std::vector<std::string> labels;
    std::vector<colorCandidate> colors;
    json infos = json::array();
    std::unordered_set<std::string> seen_labels, seen_ids;
    std::string role;
    bool has_role = false;
  };
  std::unordered_map<std::string, DeviceAreas> dev_areas;
  for (const auto& m : graph.Memberships) {
    DeviceAreas& da = dev_areas[m.DeviceID];
    // Labels and colors are kept once per label, but the area details below once per area ID, so
    // two areas that share a label both appear in area_info.
    if (da.seen_labels.insert(m.AreaLabel).second) {
      da.labels.push_back(m.AreaLabel);
      da.colors.push_back({m.AreaLabel, m.Protocol == "isis" ? "isis" : "ospf"});
    }
    if (da.seen_ids.insert(m.AreaID).second) {
      json a = json::object();
      a["id"] = m.AreaID;
      a["label"] = m.AreaLabel;
      a["protocol"] = m.Protocol;
      if (!m.AreaType.empty()) a["area_type"] = m.AreaType;
      if (!m.Role.empty()) a["role"] = m.Role;
      if (!m.ProcessID.empty()) a["pid"] = m.ProcessID;
      if (!m.ProtocolInstanceID.empty()) a["protocol_instance_id"] = m.ProtocolInstanceID;
      if (!m.AddressFamily.empty()) a["address_family"] = m.AddressFamily;
      da.infos.push_back(std::move(a));
    }
    // The flag separates "no membership yet" from an empty role. The first membership sets the
    // role, and later ones replace it only with a higher rank.
    if (!da.has_role) {
      da.role = m.Role;
      da.has_role = true;
    } else if (RoleRank(m.Role) > RoleRank(da.role)) {
      da.role = m.Role;
    }
    lk.areaLabelByID[m.AreaID] = m.AreaLabel;
    lk.areaProtocolByID[m.AreaID] = m.Protocol;
    lk.areaFamilyByID[m.AreaID] = m.AddressFamily;
    lk.areaProcessByID[m.AreaID] = m.ProcessID;
    if (m.AreaLabel == "0.0.0.0" || m.AreaType == "level-2") lk.backboneLabels.insert(m.AreaLabel);
  }

  std::vector<GraphElement> out;
  out.reserve(graph.Devices.size() + graph.Links.size());
  const auto link_counts = LinkCounts(graph.Links);
  static const DeviceAreas kNone;
  for (const auto& d : graph.Devices) {
    auto it = dev_areas.find(d.ID);
    const DeviceAreas& da = it == dev_areas.end() ? kNone : it->second;
    std::string role = da.role.empty() ? "internal" : da.role;
    // Covers both OSPF area borders and IS-IS level 1-2 routers, so is_abr below can be true for a
    // device that runs no OSPF.
    bool border = d.IsOSPFABR || d.IsISISL1L2;
    std::string shown = d.RouterID;
    if (IsSynthetic(d.RouterID) && !d.SystemID.empty()) shown = d.SystemID;
    std::string classes = role;
    if (d.IsCollector) {
      classes += " collector";
      // BuildEdges and CollectorPairs both rely on this set, so the device loop has to finish
      // before either runs.
      lk.collectorIDs.insert(d.ID);
    }
    json n = json::object();
    n["id"] = d.ID;
    n["router_id"] = shown;
    n["system_id"] = d.SystemID;
    n["label"] = resolveDisplayName(d.Hostname, d.DNSName, d.RouterID, mode, d.SystemID);
    n["hostname"] = d.Hostname;
    n["dns_name"] = d.DNSName;
    n["management_ip"] = d.ManagementIP;
    n["management_ip_source"] = d.ManagementIPSource;
    n["vendor"] = d.Vendor;
    n["model"] = d.Model;
    n["platform"] = d.Platform;
    n["software_version"] = d.SoftwareVersion;
    n["device_type"] = d.DeviceType;
    n["role"] = role;
    n["is_abr"] = border;
    n["is_asbr"] = role == "asbr" || role == "abr+asbr";
    n["is_collector"] = d.IsCollector;
    n["evidence_source"] = d.EvidenceSource;
    n["area_color_label"] = resolveColorArea(border, da.colors, lk.backboneLabels, preference);
    n["first_seen"] = FormatRFC3339(d.FirstSeen);
    n["last_seen"] = FormatRFC3339(d.LastSeen);
    n["areas"] = da.labels;
    n["area_info"] = da.infos;
    if (!d.SystemID.empty()) {
      // The overload map is keyed by system ID, while the area addresses below are keyed by device
      // ID. Devices without a system ID get none of these fields.
      auto ov = overloaded.find(d.SystemID);
      n["is_overloaded"] = ov != overloaded.end() && ov->second;
      auto aa = area_addresses.find(d.ID);
      if (aa != area_addresses.end() && !aa->second.empty()) n["area_addresses"] = aa->second;
      if (!d.ProtocolsSupported.empty()) {
        json ps = json::array();
        for (auto p : d.ProtocolsSupported) ps.push_back(static_cast<int>(p));
        n["protocols_supported"] = std::move(ps);
      }
    }
    // A collector is never isolated; any other device is when it has no link up.
    bool isolated = false;
    if (!d.IsCollector) {
      auto c = link_counts.find(d.ID);
      isolated = c == link_counts.end() || c->second.total == c->second.down;
    }
    n["isolated"] = isolated;
    if (isolated) classes += " isolated";
    out.push_back(GraphElement{"nodes", std::move(n), std::move(classes)});
    // No later step reads a device's node: it is written as it is.
    if (form == ElementForm::kEncoded) {
      out.back().Text = DataText(out.back().Data);
      out.back().Data = json();
    }
  }
  auto edges = BuildEdges(graph.Links, lk, form);
  for (auto& e : edges) out.push_back(std::move(e));
  edges = {};
  // Runs before the folding, while edges still join two devices; afterwards the far end of a
  // folded edge is a pseudonode and the pair could no longer be compared.
  if (!lk.collectorIDs.empty()) out = CollectorPairs(std::move(out), lk.collectorIDs);
  return transformPseudonodes(std::move(out));
}

}  // namespace lantix::api::handlers
