/*
 * Builds the routing table of one device from stored topology and route rows, and gives the result
 * its JSON form and readable explanations. computeRIBInternal loads the model, the inter-area,
 * external and ASBR rows and the observed EIGRP routes, then hands them to computeRIBFromModel.
 * That function runs a shortest-path search in each area of the device and offers rows to a
 * CandidateTable, which holds one winner per prefix. The order of offers matters: deferred
 * summaries and the device's own stubs that do not look connected depend on what the table already
 * holds. EIGRP evidence travels in the context, so it has to be noted before the history is read
 * back from that context.
 */
#include "internal/paths/rib.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "internal/paths/paths.h"

namespace lantix::paths {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const RIBRoute& v) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  j = ojson::object();
  j["prefix"] = v.Prefix;
  j["type"] = v.Type;
  j["metric"] = v.Metric;
  // An unset next-hop list becomes null, while a set but empty one becomes []. Connected rows
  // built from the topology carry the empty list; an EIGRP row without a usable next hop carries
  // the unset one.
  j["next_hops"] = v.NextHops ? ojson(*v.NextHops) : ojson(nullptr);
  j["via_area"] = v.ViaArea;
  j["adv_router"] = v.AdvRouter;
  j["tag"] = v.Tag;
  if (!v.Explanation.empty()) {
    j["explanation"] = ojson::array();
    for (const auto& s : v.Explanation) j["explanation"].push_back(s);
  }
}

void to_json(ojson& j, const RIBResponse& v) {
  j = ojson::object();
  j["device_id"] = v.DeviceID;
  j["router_id"] = v.RouterID;
  j["hostname"] = v.Hostname;
  j["route_count"] = v.Routes.size();
  j["routes"] = ojson::array();
  for (const auto& r : v.Routes) j["routes"].push_back(r);
  // The optional blocks are left out entirely when absent, not written as null, so a reader must
  // test for the key.
  if (v.History) {
    ojson h = ojson::object();
    h["mode"] = v.History->Mode;
    h["requested_at"] = FormatRFC3339(v.History->RequestedAt);
    h["coverage"] = v.History->Coverage;
    if (!v.History->Reason.empty()) h["reason"] = v.History->Reason;
    j["history_scope"] = std::move(h);
  }
  if (v.Eigrp) j["eigrp_history"] = *v.Eigrp;
}

// ---- self-stub classifier ----

namespace {

std::optional<std::pair<IPAddr, int>> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto a = ParseIPAddr(std::string_view(text).substr(0, slash));
  if (!a) return std::nullopt;
  int len = -1;
  try {
    len = std::stoi(text.substr(slash + 1));
  } catch (...) {
    return std::nullopt;
  }
  const int max = a->Family == 4 ? 32 : 128;
  if (len < 0 || len > max) return std::nullopt;
  return std::make_pair(*a, len);
}

// Compares the first `len` bits, most significant first. For a /20 the last bit compared is bit
// 19, which is byte 2 with mask 0x10. Length 0 matches every address of the same family; different
// families do not match.
bool contains(const IPAddr& net, int len, const IPAddr& a) {
  if (net.Family != a.Family) return false;
  for (int bit = 0; bit < len; ++bit) {
    const uint8_t mask = uint8_t(0x80 >> (bit % 8));
    if ((net.Bytes[bit / 8] & mask) != (a.Bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

void selfStubClassifier::addAddr(const std::string& text) {
  if (text.empty()) return;
  std::string t = text;
  if (auto slash = t.find('/'); slash != std::string::npos) t.resize(slash);
  auto a = ParseIPAddr(t);
  if (!a) return;
  if (a->Family == 6 && IsIPv4Mapped(a->Bytes.data())) {
    IPAddr v4;
    v4.Family = 4;
    std::copy(a->Bytes.begin() + 12, a->Bytes.end(), v4.Bytes.begin());
    a = v4;
  }
  (a->Family == 4 ? addrs4_ : addrs6_).push_back(*a);
}

// Collects what isConnected needs: whether the device has an IS-IS area that is not level 2, and
// the addresses it owns. Lookup failures are logged when a logger is given and do not stop the
// computation, because isConnected can fall back to the area levels when it has no address of the
// family.
selfStubClassifier selfStubClassifier::New(const Context& ctx, store::Store* st, const PerAreaData* m,
                                           const std::string& device, Time at, const logging::Logger* log) {
  selfStubClassifier c;
  c.pag_ = m;
  if (m == nullptr) return c;
  bool isis = false;
  for (const auto& a : m->areasOf(device)) {
    if (m->lookup(m->areaProtocols, a) != "isis") continue;
    isis = true;
    if (!isisAreaIsLevel2(*m, a)) c.hasL1Area_ = true;
  }
  // Addresses matter only to the IS-IS rule, so a device without an IS-IS area causes no store
  // reads here.
  if (!isis || st == nullptr) return c;
  Result<std::vector<store::Interface>> ifaces =
      at == Time{} ? st->ListInterfacesByDevice(ctx, device) : st->ListInterfacesByAreasAt(ctx, m->areasOf(device), at);
  // For a past time the interfaces are read by area, so the address list is treated as possibly
  // incomplete. A match in it still proves a connected prefix, but the lack of one proves nothing.
  if (at != Time{}) c.partialAddrs_ = true;
  if (!ifaces) {
    if (log)
      log->Warn("route type: interface lookup failed — falling back to level-based connected rule",
                {logging::Err(ifaces.error()), logging::String("device_id", device)});
  } else {
    for (const auto& i : *ifaces) {
      // The historical query covers whole areas and can return interfaces of other devices, whose
      // addresses must not count as this device's own.
      if (i.DeviceID != device) continue;
      c.addAddr(i.IPAddress);
      c.addAddr(i.IPv6Address);
    }
  }
  // The device IP list below is queried without a time, so it is used for the live table only.
  if (at != Time{}) return c;
  auto ips = st->ListDeviceIPsByDevices(ctx, {device});
  if (!ips) {
    if (log)
      log->Warn("route type: device IP lookup failed — falling back to level-based connected rule",
                {logging::Err(ips.error()), logging::String("device_id", device)});
  } else {
    for (const auto& ip : *ips) c.addAddr(ip.Address);
  }
  return c;
}

bool selfStubClassifier::isConnected(const std::string& area, const std::string& prefix, int64_t metric) const {
  if (pag_ == nullptr) return true;
  if (pag_->lookup(pag_->areaProtocols, area) != "isis" || metric == 0) return true;
  auto p = parsePrefix(prefix);
  if (!p) return true;
  const auto& list = p->first.Family == 4 ? addrs4_ : addrs6_;
  if (!list.empty()) {
    for (const auto& a : list)
      if (contains(p->first, p->second, a)) return true;
    // With a complete address list, no match means not connected. A partial list falls through to
    // the level rule.
    if (!partialAddrs_) return false;
  }
  // An L1/L2 router advertises its level-1 prefixes into level 2 as well, so a level-2 stub of a
  // device that also has a level-1 area may be a learned prefix and is not taken as connected.
  if (isisAreaIsLevel2(*pag_, area)) return !hasL1Area_;
  return true;
}

// ---- the table ----

RIBRoute eigrpRIBRoute(const store::EigrpRoute& r) {
  RIBRoute out;
  std::string origin = r.RouteOrigin;
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative char
  // values.
  std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) { return std::tolower(c); });
  // The origin is matched by lower-case substring, connected first, then external or
  // redistributed. Any other text, including an empty one, gives an internal "D" row.
  if (origin.find("connect") != std::string::npos) {
    out.Type = "C";
  } else if (origin.find("extern") != std::string::npos || origin.find("redistrib") != std::string::npos) {
    out.Type = "D EX";
  } else {
    out.Type = "D";
  }
  // The feasible distance is preferred, then the computed distance; with neither the metric is 0.
  out.Metric = r.FDistance ? *r.FDistance : (r.ComputedDistance ? *r.ComputedDistance : 0);
  auto usable = [](const std::string& ip) { return !ip.empty() && ip != "0.0.0.0" && ip != "::"; };
  // The set removes duplicates and fixes a text order, so the same route gives the same list on
  // each conversion. computeRIBInternal relies on that when it compares next hops. If a usable
  // alternative exists, the single NextHop field is not consulted.
  std::set<std::string> alts;
  if (r.AltNextHops)
    for (const auto& a : *r.AltNextHops)
      if (usable(a.IP)) alts.insert(a.IP);
  if (!alts.empty()) {
    out.NextHops = std::vector<std::string>(alts.begin(), alts.end());
  } else if (usable(r.NextHop)) {
    out.NextHops = std::vector<std::string>{r.NextHop};
  }
  out.Prefix = r.DestPrefix;
  out.ViaArea = fmt::format("AS {}", r.ASNumber);
  return out;
}

namespace {

// A row together with its preference; the lower number wins.
struct ribCandidate {
  RIBRoute route;
  int pref = 0;
};

// Holds the best row per prefix. Rows are compared by preference, then path type rank, then
// metric, the lower value winning each time, and a later criterion counts only when the earlier
// ones tie. Rows equal in all three are treated as equal-cost paths.
class CandidateTable {
 public:
  void offer(RIBRoute r, int pref) {
    auto it = table_.find(r.Prefix);
    if (it == table_.end()) {
      // The key is copied first because the same call moves the row, and its Prefix with it, into
      // the table.
      std::string key = r.Prefix;
      table_.emplace(std::move(key), ribCandidate{std::move(r), pref});
      return;
    }
    ribCandidate& cur = it->second;
    if (pref != cur.pref) {
      if (pref < cur.pref) cur = ribCandidate{std::move(r), pref};
      return;
    }
    const int rank = pathTypeRank(r.Type), cur_rank = pathTypeRank(cur.route.Type);
    if (rank != cur_rank) {
      if (rank < cur_rank) cur = ribCandidate{std::move(r), pref};
      return;
    }
    if (r.Metric != cur.route.Metric) {
      if (r.Metric < cur.route.Metric) cur = ribCandidate{std::move(r), pref};
      return;
    }
    if (!r.NextHops) return;
    if (!cur.route.NextHops) cur.route.NextHops.emplace();
    for (const auto& nh : *r.NextHops) {
      if (nh.empty()) continue;
      if (std::find(cur.route.NextHops->begin(), cur.route.NextHops->end(), nh) == cur.route.NextHops->end())
        cur.route.NextHops->push_back(nh);
    }
  }
  bool has(const std::string& prefix) const { return table_.contains(prefix); }
  std::vector<RIBRoute> sorted() && {
    std::vector<RIBRoute> out;
    out.reserve(table_.size());
    for (auto& [p, c] : table_) out.push_back(std::move(c.route));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Prefix < b.Prefix; });
    return out;
  }

 private:
  std::unordered_map<std::string, ribCandidate> table_;
};

// The neighbour of the root on the way to `node` in a tree, or -1.
int firstHopNode(const SPFTree& t, int node) {
  if (t.root < 0 || node < 0) return -1;
  size_t guard = 0;
  // Walks predecessor edges back towards the root. With root A and the path A-B-C, starting at C
  // steps to B, whose predecessor is A, so B is returned. Starting at the root itself gives -1, as
  // it has no predecessor edge. The guard bounds the walk by the node count, so a cycle in the
  // predecessors cannot hang it.
  while (node >= 0 && guard++ <= t.dist.size()) {
    const int e = t.pred_edge[node];
    if (e < 0) return -1;
    const int prev = t.graph->EdgeSource(e);
    if (prev == t.root) return node;
    node = prev;
  }
  return -1;
}

}  // namespace

// Offers rows in a fixed sequence: stubs and transit networks, summaries, externals, EIGRP, and
// last the fallback stubs. Each tree yields a single first hop per target, so several next hops on
// one topology row come from ties merged in the table.
Result<std::vector<RIBRoute>> computeRIBFromModel(const Context& ctx, store::Store* st, const PerAreaData& m,
                                                  const std::string& device, const store::ADConfig& ad,
                                                  const std::vector<store::InterAreaRoute>& iar,
                                                  const std::vector<store::ExternalRoute>& ext,
                                                  const std::vector<store::ASBREntry>& asbr,
                                                  const std::vector<store::EigrpRoute>* eigrp, Time at,
                                                  const logging::Logger* log) {
  const std::string self_rid = m.routerIDOf(device);
  // One full search per area of the device; areas in ascending ID order, so that a
  // device reached at one distance in two areas is attributed reproducibly.
  std::map<std::string, SPFTree> trees;
  for (const auto& area : m.areasOf(device)) {
    const CompiledArea* c = m.adjacency(area);
    if (c == nullptr) continue;
    trees.emplace(area, RunSPF(*c, device, false));
  }
  struct Best {
    int64_t dist;
    const SPFTree* tree;
  };
  std::unordered_map<std::string, Best> best;
  // The device is entered at distance 0 without a tree. That null tree is how bestFirstHop
  // recognises that there is no first hop to look for.
  best[device] = Best{0, nullptr};
  for (const auto& [area, t] : trees) {
    if (t.root < 0) continue;
    for (int v = 0; v < t.graph->NodeCount(); ++v) {
      if (t.dist[v] < 0) continue;
      std::string id(t.graph->NodeID(v));
      auto it = best.find(id);
      // Strictly smaller is required, so on equal distances the area with the lower ID keeps the
      // device.
      if (it == best.end() || t.dist[v] < it->second.dist) best[id] = Best{t.dist[v], &t};
    }
  }
  auto firstHopIn = [&](const SPFTree& t, const std::string& target) -> std::string {
    int n = firstHopNode(t, t.Node(target));
    return n < 0 ? "" : std::string(t.graph->NodeID(n));
  };
  auto bestFirstHop = [&](const std::string& target) -> std::string {
    auto it = best.find(target);
    if (it == best.end() || it->second.tree == nullptr) return "";
    return firstHopIn(*it->second.tree, target);
  };
  // IPv6 router addresses: the cheapest IPv6 host stub of each device.
  std::unordered_map<std::string, std::pair<int64_t, std::string>> v6addr;
  for (const auto& [area, g] : m.graphs) {
    for (const auto& s : g->StubNetworks) {
      if (s.Network.find(':') == std::string::npos || !s.Network.ends_with("/128")) continue;
      auto it = v6addr.find(s.DeviceID);
      // Cutting four characters removes "/128" and leaves the bare address.
      if (it == v6addr.end() || s.Cost < it->second.first)
        v6addr[s.DeviceID] = {s.Cost, s.Network.substr(0, s.Network.size() - 4)};
    }
  }
  auto nextHopForPrefix = [&](const std::string& prefix, const std::string& hop) -> std::string {
    // An IPv6 prefix gets the neighbour's IPv6 host address when one is known; in all other cases
    // the neighbour's router ID stands as the next hop.
    if (prefix.find(':') != std::string::npos) {
      auto it = v6addr.find(hop);
      if (it != v6addr.end() && !it->second.second.empty()) return it->second.second;
    }
    return m.routerIDOf(hop);
  };
  auto classifier = selfStubClassifier::New(ctx, st, &m, device, at, log);
  CandidateTable table;
  // Own stubs that the classifier does not accept as connected wait here until every other source
  // has been offered.
  std::vector<std::pair<RIBRoute, std::string>> fallback;  // route, area

  for (const auto& [area, g] : m.graphs) {
    const std::string code = areaRouteType(m, area, "O", "I L2", "I L1");
    const std::string label = m.lookup(m.areaLabels, area);
    auto t = trees.find(area);
    for (const auto& s : g->StubNetworks) {
      if (s.DeviceID == device) {
        RIBRoute r{s.Network, "C", s.Cost, std::vector<std::string>{}, label, self_rid, 0, {}};
        if (classifier.isConnected(area, s.Network, s.Cost)) {
          table.offer(std::move(r), 0);
        } else {
          r.Type = code;
          fallback.emplace_back(std::move(r), area);
        }
        continue;
      }
      if (t == trees.end()) continue;
      const int64_t d = t->second.Dist(s.DeviceID);
      if (d < 0) continue;
      // The metric is the distance to the advertising device plus its stub cost: distance 20 and
      // stub cost 1 give 21.
      RIBRoute r{s.Network,
                 code,
                 d + s.Cost,
                 std::vector<std::string>{nextHopForPrefix(s.Network, firstHopIn(t->second, s.DeviceID))},
                 label,
                 m.routerIDOf(s.DeviceID),
                 0,
                 {}};
      table.offer(std::move(r), routePreferenceInArea(m, area, code, ad));
    }
    // Broadcast (transit) networks have no stub of their own: their prefix comes from
    // the segment key of the links across them ("<DR address>:<length>"), reached
    // through each attached router at that router's cost onto the network.
    std::map<std::string, std::map<std::string, int64_t>> transit;  // prefix -> attached router -> cost
    for (const auto& l : g->Links) {
      auto net = transitNetworkOf(l);
      if (net.empty()) continue;
      auto& attached = transit[net];
      // Non-positive costs are not recorded. emplace keeps the first cost seen when several links
      // across the segment name the same router.
      if (l.CostForward > 0) attached.emplace(l.SourceDeviceID, l.CostForward);
      if (l.CostReverse > 0) attached.emplace(l.DestDeviceID, l.CostReverse);
    }
    for (const auto& [prefix, attached] : transit) {
      // If the device is itself attached, the network is a connected row and the paths through the
      // other attached routers are not offered.
      if (auto self = attached.find(device); self != attached.end()) {
        table.offer(RIBRoute{prefix, "C", self->second, std::vector<std::string>{}, label, self_rid, 0, {}}, 0);
        continue;
      }
      if (t == trees.end()) continue;
      for (const auto& [d, cost] : attached) {
        const int64_t dist = t->second.Dist(d);
        if (dist < 0) continue;
        table.offer(RIBRoute{prefix, code, dist + cost,
                             std::vector<std::string>{nextHopForPrefix(prefix, firstHopIn(t->second, d))}, label,
                             m.routerIDOf(d), 0, {}},
                    routePreferenceInArea(m, area, code, ad));
      }
    }
  }

  // Inter-area summaries.
  auto offerSummary = [&](const store::InterAreaRoute& r, int64_t cost, const std::string& hop) {
    const std::string code = areaRouteType(m, r.AreaID, "O IA", "I L2", "I IA");
    RIBRoute out{r.Network, code, cost + r.Metric, std::vector<std::string>{}, m.lookup(m.areaLabels, r.AreaID),
                 r.AdvRouter, 0, {}};
    // A summary that the device originates itself gets an empty next-hop list, which
    // explainRIBRoute later uses to describe the row as an advertisement.
    if (r.DeviceID != device) out.NextHops->push_back(nextHopForPrefix(r.Network, hop));
    table.offer(std::move(out), routePreferenceInArea(m, r.AreaID, code, ad));
  };
  std::vector<const store::InterAreaRoute*> deferred;
  for (const auto& r : iar) {
    auto t = trees.find(r.AreaID);
    // A summary waits when the backbone overrides its area for this device, when the device has no
    // tree for that area, or when its advertiser is unreachable in that tree.
    if (m.backboneOverrides(device, r.AreaID) || t == trees.end() || t->second.Dist(r.DeviceID) < 0) {
      deferred.push_back(&r);
      continue;
    }
    offerSummary(r, t->second.Dist(r.DeviceID), firstHopIn(t->second, r.DeviceID));
  }
  if (!deferred.empty()) {
    // The covered prefixes are collected before any deferred row is offered. Otherwise the first
    // deferred summary would shut out the others for the same prefix, and they could not compete
    // on metric or merge as equal-cost paths.
    std::set<std::string> covered;
    for (const auto* r : deferred)
      if (table.has(r->Network)) covered.insert(r->Network);
    for (const auto* r : deferred) {
      if (covered.contains(r->Network)) continue;
      auto t = trees.find(r->AreaID);
      // The distance within the summary's own area is preferred. The best distance over all areas
      // of the device is used only when that area cannot reach the advertiser.
      if (t != trees.end() && t->second.Dist(r->DeviceID) >= 0) {
        offerSummary(*r, t->second.Dist(r->DeviceID), firstHopIn(t->second, r->DeviceID));
      } else if (auto b = best.find(r->DeviceID); b != best.end()) {
        offerSummary(*r, b->second.dist, bestFirstHop(r->DeviceID));
      }
    }
  }

  // External routes, reached through their ASBR or an ASBR summary.
  std::unordered_map<std::string, std::pair<int64_t, std::string>> asbr_table;
  for (const auto& e : asbr) {
    auto b = best.find(e.DeviceID);
    if (b == best.end()) continue;
    // The cost to an ASBR is the distance to the device holding the entry plus the entry's metric:
    // 10 + 20 = 30. The cheapest entry per ASBR wins, and that device is remembered as the way
    // there.
    const int64_t cost = b->second.dist + e.Metric;
    auto it = asbr_table.find(e.ASBRID);
    if (it == asbr_table.end() || cost < it->second.first) asbr_table[e.ASBRID] = {cost, e.DeviceID};
  }
  for (const auto& x : ext) {
    int64_t base = 0;
    std::string via;
    // A directly reachable originating device is preferred over an ASBR summary, even if the
    // summary would be cheaper. An external route with neither is dropped.
    if (auto b = best.find(x.DeviceID); b != best.end()) {
      base = b->second.dist;
      via = x.DeviceID;
    } else if (auto a = asbr_table.find(x.AdvRouter); a != asbr_table.end()) {
      base = a->second.first;
      via = a->second.second;
    } else {
      continue;
    }
    std::string code = x.IsNSSA ? (x.MetricType == 1 ? "N1" : "N2") : (x.MetricType == 1 ? "E1" : "E2");
    // Type 1 adds the path cost: base 30 and external metric 20 give 50. Type 2 keeps 20 whatever
    // the base is.
    const bool type1 = code == "E1" || code == "N1";
    RIBRoute out{x.Network, code, type1 ? base + x.Metric : x.Metric, std::vector<std::string>{},
                 m.lookup(m.areaLabels, x.AreaID), x.AdvRouter, x.Tag, {}};
    if (via != device) out.NextHops->push_back(nextHopForPrefix(x.Network, bestFirstHop(via)));
    table.offer(std::move(out), routePreferenceInArea(m, x.AreaID, code, ad));
  }

  if (eigrp != nullptr) {
    for (const auto& r : *eigrp) {
      // A successor count of zero means the route has no active path and is skipped; an unknown
      // count is accepted.
      if (r.Successors && *r.Successors == 0) continue;
      RIBRoute out = eigrpRIBRoute(r);
      const int pref = routePreference(out.Type, ad);
      table.offer(std::move(out), pref);
    }
  }
  for (auto& [r, area] : fallback) {
    // The check runs against the growing table, so the first fallback stub for a prefix also
    // blocks later ones for it.
    if (table.has(r.Prefix)) continue;
    const int pref = routePreferenceInArea(m, area, r.Type, ad);
    table.offer(std::move(r), pref);
  }
  return std::move(table).sorted();
}

std::expected<RIBResponse, RIBFailure> computeRIBInternal(const Context& ctx_in, store::Store& st,
                                                          const std::string& device_id,
                                                          const std::vector<std::string>& area_ids,
                                                          const RIBOptions& opts) {
  // The EIGRP resolver is attached to the context first, because the route reads, the evidence
  // notes and the final history all go through this same context.
  const Context ctx = withEigrpResolver(ctx_in, st, opts.at);
  const bool historical = opts.at != Time{};
  auto ad = GetADConfig(ctx, st);
  if (!ad) return std::unexpected(RIBFailure{500, "load AD config for RIB", ad.error()});
  auto m = loadPerAreaData(ctx, st, opts.cache, area_ids, opts.at);
  if (!m) return std::unexpected(RIBFailure{500, "load per-area data for RIB", m.error()});
  const PerAreaData& model = **m;
  // Points into a graph owned by the loaded model, so it is valid only while `m` lives. Link-state
  // graphs are searched before the EIGRP ones.
  const store::Device* dev = nullptr;
  if (model.hasDevice(device_id)) {
    for (const auto* graphs : {&model.graphs, &model.eigrpGraphs}) {
      for (const auto& [a, g] : *graphs) {
        for (const auto& d : g->Devices)
          if (d.ID == device_id) dev = &d;
        if (dev) break;
      }
      if (dev) break;
    }
  }
  if (dev == nullptr) return std::unexpected(RIBFailure{404, "device not found in topology", std::nullopt});
  auto iar = historical ? st.ListInterAreaRoutesByAreasAt(ctx, area_ids, opts.at)
                        : st.ListInterAreaRoutesByAreas(ctx, area_ids);
  if (!iar) return std::unexpected(RIBFailure{500, "list inter-area routes for RIB", iar.error()});
  auto ext = historical ? st.ListExternalRoutesByAreasAt(ctx, area_ids, opts.at)
                        : st.ListExternalRoutesByAreas(ctx, area_ids);
  if (!ext) return std::unexpected(RIBFailure{500, "list external routes for RIB", ext.error()});
  auto asbr = historical ? st.ListASBREntriesByAreasAt(ctx, area_ids, opts.at) : st.ListASBREntriesByAreas(ctx, area_ids);
  // Unlike the other two lists, a failed ASBR read does not end the request. External routes are
  // then found only through originating devices that the searches reached.
  std::vector<store::ASBREntry> asbr_rows = asbr ? std::move(*asbr) : std::vector<store::ASBREntry>{};

  std::optional<std::vector<store::EigrpRoute>> eigrp;
  if (!model.eigrpAreas.empty()) {
    auto routes = eigrpRouteProvider(ctx, st)(device_id, false);
    if (routes) {
      eigrp = std::move(*routes);
    } else if (historical && !isNotCovered(routes.error())) {
      return std::unexpected(RIBFailure{500, "read observed EIGRP routes for RIB", routes.error()});
    }
    if (!historical && eigrpResolverLiveReadError(ctx) && opts.log)
      opts.log->Warn("rib: read observed eigrp routes failed", {logging::String("device_id", device_id)});
  }
  auto routes = computeRIBFromModel(ctx, &st, model, device_id, *ad, *iar, *ext, asbr_rows,
                                    eigrp ? &*eigrp : nullptr, opts.at, opts.log);
  if (!routes) return std::unexpected(RIBFailure{500, "compute RIB", routes.error()});
  RIBResponse resp;
  resp.DeviceID = device_id;
  resp.RouterID = dev->RouterID;
  resp.Hostname = dev->Hostname.empty() ? dev->DNSName : dev->Hostname;
  resp.Routes = std::move(*routes);
  // Evidence is noted only for EIGRP routes that won their prefix. Each observed route is
  // converted again and must equal the table row in type, metric and next hops, since the prefix
  // alone would also match a losing route.
  if (eigrp) {
    for (const auto& r : resp.Routes) {
      if (r.Type != "D" && r.Type != "D EX") continue;
      for (const auto& e : *eigrp) {
        if (e.DestPrefix != r.Prefix || (e.Successors && *e.Successors == 0)) continue;
        RIBRoute form = eigrpRIBRoute(e);
        if (form.Type == r.Type && form.Metric == r.Metric && form.NextHops == r.NextHops) {
          noteEigrpRouteEvidence(ctx, device_id, e);
          break;
        }
      }
    }
  }
  if (opts.explain)
    for (auto& r : resp.Routes) r.Explanation = explainRIBRoute(r, resp.RouterID);
  if (historical) resp.History = HistoryScope{"historical", "available", "", opts.at};
  // Read last, so that the evidence noted above is already in the context.
  resp.Eigrp = eigrpHistoryFromContext(ctx);
  return resp;
}

// ---- explanations of routing-table rows ----

std::vector<RouteStep> explainRIBRoute(const RIBRoute& r, const std::string& rid) {
  std::vector<RouteStep> s;
  // Steps are added with number 0 and numbered together by Renumber at the end, so a step can be
  // inserted anywhere without counting.
  auto add = [&](std::string d, std::string detail = "") { s.push_back(RouteStep{0, std::move(d), std::move(detail)}); };
  std::string hops;
  if (r.NextHops)
    for (size_t i = 0; i < r.NextHops->size(); ++i) hops += (i ? ", " : "") + (*r.NextHops)[i];
  // An unset list and an empty list are treated alike here.
  const bool has_hops = r.NextHops && !r.NextHops->empty();
  const std::string& t = r.Type;
  if (t == "C") {
    add("Connected route", fmt::format("Prefix {} is directly attached to {}", r.Prefix, rid));
    add(fmt::format("Metric: {} (interface cost)", r.Metric));
  } else if (t == "O") {
    add("Intra-area route (O)",
        fmt::format("Prefix {} learned via SPF in area {}, advertised by {}", r.Prefix, r.ViaArea, r.AdvRouter));
    add(fmt::format("Metric: {} (SPF cost to advertising router + stub cost)", r.Metric));
    if (has_hops) add("Next hop: " + hops);
  } else if (t == "E1" || t == "N1" || t == "E2" || t == "N2") {
    const bool nssa = t[0] == 'N';
    add(fmt::format("External route ({})", t), fmt::format("Prefix {} learned via {} LSA from ASBR {}", r.Prefix,
                                                           nssa ? "Type-7 NSSA" : "Type-5", r.AdvRouter));
    if (t == "E1" || t == "N1") {
      add(fmt::format("Metric: intra-area cost to ASBR + external metric = {}", r.Metric),
          "E1/N1 adds the path cost to the ASBR to the external metric");
    } else {
      add(fmt::format("Metric: {} (external metric only, intra cost used as tiebreaker)", r.Metric),
          "E2/N2 uses only the external metric — the path cost to the ASBR is only a tiebreaker");
    }
    if (has_hops) add("Next hop toward ASBR: " + hops);
  } else if (t == "I L1") {
    add("IS-IS Level-1 route (I L1)", fmt::format("Prefix {} learned in the router's own level-1 area {}, advertised by {}",
                                                  r.Prefix, r.ViaArea, r.AdvRouter));
    add(fmt::format("Metric: {} (SPF cost to advertising router + prefix metric)", r.Metric));
    if (has_hops) add("Next hop: " + hops);
  } else if (t == "I L2") {
    add("IS-IS Level-2 route (I L2)",
        fmt::format("Prefix {} learned via SPF in the level-2 backbone, advertised by {}", r.Prefix, r.AdvRouter));
    add(fmt::format("Metric: {} (SPF cost to advertising router + prefix metric)", r.Metric));
    if (has_hops) add("Next hop: " + hops);
  } else if (t == "I IA") {
    add("IS-IS inter-area route (I IA)",
        fmt::format("Prefix {} leaked into level-1 area {} by {} (up/down bit set)", r.Prefix, r.ViaArea, r.AdvRouter));
    add(fmt::format("Metric: {} (cost to the leaking L1/L2 router + leaked metric)", r.Metric));
    if (has_hops) add("Next hop toward L1/L2 router: " + hops);
  } else if (t == "O IA") {
    add("Inter-area route (O IA)",
        fmt::format("Prefix {} learned via Type-3 Summary LSA from ABR {} in area {}", r.Prefix, r.AdvRouter, r.ViaArea));
    add(fmt::format("Metric: {} (cost to ABR + summary metric)", r.Metric));
    if (has_hops) add("Next hop toward ABR: " + hops);
  } else if (t == "I E1" || t == "I E2") {
    add(t == "I E1" ? "IS-IS external route type 1 (I E1)" : "IS-IS external route type 2 (I E2)",
        fmt::format("Prefix {} redistributed into IS-IS by {}", r.Prefix, r.AdvRouter));
    add(t == "I E1" ? fmt::format("Metric: {} (internal cost + external metric)", r.Metric)
                    : fmt::format("Metric: {} (external metric only)", r.Metric));
    if (has_hops) add("Next hop: " + hops);
  } else {
    // EIGRP rows ("D", "D EX") also end here, along with any type not named above.
    add(fmt::format("Route type: {}", t), fmt::format("Prefix {}, metric {}", r.Prefix, r.Metric));
  }
  // Applies to rows the device advertises itself without a next hop, such as its own summaries.
  // EIGRP rows have no advertising router and are excluded by the empty check.
  if (t != "C" && !has_hops && !r.AdvRouter.empty() && r.AdvRouter == rid)
    add("No next hop in scope",
        fmt::format("{} advertises {} itself but is not attached to it — the next hop lies in an area outside the "
                    "requested scope, so this row is the advertisement, not an installed forwarding entry",
                    rid, r.Prefix));
  if (r.Tag != 0) add(fmt::format("Route tag: {}", r.Tag));
  Renumber(s);
  return s;
}

}  // namespace lantix::paths
