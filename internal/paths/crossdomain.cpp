/*
 * Answers path requests between devices whose IGP instances and routing domains are disjoint, and
 * collects the eBGP edges between ASes. crossDomainVerdict compares the ID sets of both devices,
 * describes each end, looks for an AS chain when the ASes differ, and words the result once per
 * direction. loadInterDomainEdges passes one edge vector through address, layer-2 and router-ID
 * matching; the two later passes touch only edges whose far end is still empty, so the order of
 * the calls ranks the evidence. Nothing is kept between calls, and a failed store look-up is
 * logged and leaves a thinner answer.
 */
#include "internal/paths/crossdomain.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "internal/paths/paths.h"

namespace lantix::paths {

namespace {

// The chain hint is written with this separator and split on it again in reverseChainHint, so both
// must use the same constant.
const char* const kArrow = " → ";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Ten characters are enough for the largest 32-bit number, 4294967295. The 64-bit variable lets a
// ten-digit value such as 4294967296 be read in full and then refused by the range test instead of
// wrapping.
std::optional<uint32_t> parseASN(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, so a field that only starts with digits, such
  // as "65001x", is refused as well.
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xffffffffULL) return std::nullopt;
  return static_cast<uint32_t>(v);
}

void warn(const logging::Logger* log, std::string_view message, const Error& err) {
  if (log) log->Warn(message, {logging::Err(err)});
}

// Blank IDs are left out; otherwise two devices with unset domains would seem to share one and get
// no verdict.
std::set<std::string> routingDomains(const PerAreaData& m, const std::string& device) {
  std::set<std::string> out;
  for (const auto& a : m.areasOf(device))
    if (const auto* h = m.hierarchyOf(a); h != nullptr && !h->RoutingDomainID.empty()) out.insert(h->RoutingDomainID);
  return out;
}

// An empty set meets nothing, so a device without IDs never counts as sharing.
bool intersects(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.contains(x); });
}

}  // namespace

// The first hierarchy entry decides even if its ASN is 0; later areas are not tried.
uint32_t deviceASN(const PerAreaData& m, const std::string& device) {
  for (const auto& a : m.areasOf(device))
    if (const auto* h = m.hierarchyOf(a)) return h->ASN;
  return 0;
}

// The set removes duplicates and gives the sorted order in which the IDs reach the store.
std::vector<std::string> deviceASIDs(const PerAreaData& m, const std::string& device) {
  std::set<std::string> ids;
  for (const auto& a : m.areasOf(device))
    if (const auto* h = m.hierarchyOf(a); h != nullptr && !h->ASID.empty()) ids.insert(h->ASID);
  return {ids.begin(), ids.end()};
}

std::set<std::string> deviceInstanceIDs(const PerAreaData& m, const std::string& device) {
  std::set<std::string> out;
  for (const auto& a : m.areasOf(device))
    if (const auto* h = m.hierarchyOf(a); h != nullptr && !h->ProtocolInstanceID.empty())
      out.insert(h->ProtocolInstanceID);
  return out;
}

bool shareInstance(const PerAreaData& m, const std::string& a, const std::string& b) {
  return intersects(deviceInstanceIDs(m, a), deviceInstanceIDs(m, b));
}

// ---- the verdict ----

PathDomainEndpoint buildDomainEndpoint(const PerAreaData& m, const std::string& device) {
  PathDomainEndpoint e;
  e.DeviceID = device;
  e.Label = resolveLabel(m, device);
  std::set<std::string> instances;
  for (const auto& a : m.areasOf(device)) {
    const auto* h = m.hierarchyOf(a);
    if (h == nullptr) continue;
    // NetworkID doubles as the "already filled" mark. An entry with a blank one leaves the test
    // true, so the next entry replaces all four fields together and they always describe a single
    // area.
    if (e.NetworkID.empty()) {
      e.ASN = h->ASN;
      e.ASName = h->ASName;
      e.NetworkID = h->NetworkID;
      e.NetworkName = h->NetworkName;
    }
    // Instance labels, unlike the fields above, are gathered from every area with a hierarchy
    // entry, sorted and without repeats.
    if (auto label = h->InstanceLabel(); !label.empty()) instances.insert(label);
  }
  e.Instances.assign(instances.begin(), instances.end());
  return e;
}

// The AS name is preferred and the network name stands in for it: ASN 65001 with only the network
// name "core" gives "AS 65001 'core'", and with no name at all "AS 65001".
std::string domainLabelFor(const PathDomainEndpoint& e) {
  const std::string& name = e.ASName.empty() ? e.NetworkName : e.ASName;
  if (name.empty()) return fmt::format("AS {}", e.ASN);
  return fmt::format("AS {} '{}'", e.ASN, name);
}

std::vector<RouteStep> domainVerdictSteps(const std::string& hint, const PathDomainEndpoint& a,
                                          const PathDomainEndpoint& b) {
  std::vector<RouteStep> steps;
  std::string detail = fmt::format("Source {} lives in {} ({}); destination {} in {} ({}).", a.Label,
                                   domainLabelFor(a), join(a.Instances, ", "), b.Label, domainLabelFor(b),
                                   join(b.Instances, ", "));
  // The sentence quotes both names, so it is added only when neither is blank.
  if (a.NetworkID != b.NetworkID && !a.NetworkName.empty() && !b.NetworkName.empty())
    detail += fmt::format(" The devices belong to different tenant networks ('{}' vs '{}').", a.NetworkName,
                          b.NetworkName);
  steps.push_back({1, "Different routing domains — no IGP path can exist", detail});
  // Within one AS crossDomainVerdict looks up no chain, so this branch normally ends the list at
  // two steps.
  if (a.ASN == b.ASN) {
    steps.push_back({2, "Endpoints share the AS but no routing domain",
                     "No shared IGP instance; connectivity requires route leaking or BGP (VRF handoff)."});
  } else {
    steps.push_back({2, "Inter-domain connectivity is BGP",
                     "The domains share no IGP instance by design; any dataplane path between them is established "
                     "via BGP."});
  }
  // The title names the AS of b, so the hint must read from a to b. For the reverse path the
  // caller swaps the endpoints and turns the hint round as well.
  if (!hint.empty())
    steps.push_back({3, fmt::format("BGP chain toward AS {}", b.ASN), hint + " — see the AS-Flow view."});
  return steps;
}

// The comparison is on text and the match itself is kept: 65001, 65002, 65003 cut at 65002 gives
// 65001, 65002. Without a match all fields come back.
std::vector<std::string> truncateAtASN(const std::vector<std::string>& fields, uint32_t asn) {
  const std::string want = std::to_string(asn);
  std::vector<std::string> out;
  for (const auto& f : fields) {
    out.push_back(f);
    if (f == want) break;
  }
  return out;
}

// Turns "65001 → 65002 → 65003" into "65003 → 65002 → 65001"; a hint without an arrow comes back
// unchanged.
std::string reverseChainHint(const std::string& hint) {
  if (hint.empty()) return "";
  std::vector<std::string> parts;
  const std::string_view sep = kArrow;
  size_t start = 0;
  while (true) {
    size_t at = hint.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(hint.substr(start));
      break;
    }
    parts.push_back(hint.substr(start, at - start));
    // The step is the separator's length in bytes, because the arrow takes more than one byte in
    // UTF-8.
    start = at + sep.size();
  }
  std::reverse(parts.begin(), parts.end());
  return join(parts, sep);
}

// Tries three sources in turn: paths stored for the source's ASes, paths stored for the
// destination's ASes, and paths that cross both ASes. An empty answer moves on to the next source,
// while a failed look-up ends the search with an empty hint. The result always reads from source
// to destination.
std::string buildBGPChainHint(const Context& ctx, store::Store& st, const PerAreaData& m, const std::string& source,
                              const std::string& dest, uint32_t source_asn, uint32_t dest_asn, Time at,
                              const logging::Logger* log) {
  auto near = findASPathToASN(ctx, st, deviceASIDs(m, source), dest_asn, at);
  if (!near) {
    warn(log, "cross-domain verdict: AS-path hint lookup failed", near.error());
    return "";
  }
  if (!near->empty()) {
    std::vector<std::string> parts{std::to_string(source_asn)};
    // The source's own AS is put in front of the stored path. With source 65001, destination 65003
    // and the path "65002 65002 65003 65004", the hint is 65001 → 65002 → 65003.
    for (auto& f : truncateAtASN(collapseASPath(*near), dest_asn)) parts.push_back(std::move(f));
    return join(parts, kArrow);
  }
  auto far = findASPathToASN(ctx, st, deviceASIDs(m, dest), source_asn, at);
  if (!far) {
    warn(log, "cross-domain verdict: reverse AS-path hint lookup failed", far.error());
    return "";
  }
  if (!far->empty()) {
    auto parts = truncateAtASN(collapseASPath(*far), source_asn);
    // This path was read from the destination's side, so it is turned round before the destination
    // AS is appended: "65002 65001" with destination 65003 becomes 65001, 65002, 65003.
    std::reverse(parts.begin(), parts.end());
    parts.push_back(std::to_string(dest_asn));
    return join(parts, kArrow);
  }
  auto through = findASPathThroughASNs(ctx, st, source_asn, dest_asn, at);
  if (!through) {
    warn(log, "cross-domain verdict: through-path hint lookup failed", through.error());
    return "";
  }
  if (through->empty()) return "";
  const auto fields = collapseASPath(*through);
  // Gives the position of the first field that is exactly this number, or -1; a number inside an
  // AS set does not match.
  const auto find = [&](uint32_t asn) {
    auto it = std::find(fields.begin(), fields.end(), std::to_string(asn));
    return it == fields.end() ? -1 : static_cast<int>(it - fields.begin());
  };
  const int i = find(source_asn), j = find(dest_asn);
  // Without two separate positions there is no stretch to cut out, so the hint stays empty.
  if (i < 0 || j < 0 || i == j) return "";
  std::vector<std::string> parts;
  // The path may pass the two ASes in either order; walking from i towards j keeps the source
  // first in both cases.
  if (i < j) {
    for (int k = i; k <= j; ++k) parts.push_back(fields[k]);
  } else {
    for (int k = i; k >= j; --k) parts.push_back(fields[k]);
  }
  return join(parts, kArrow);
}

std::optional<PathResult> crossDomainVerdict(const Context& ctx, store::Store& st, const PerAreaData& m,
                                             const std::string& source, const std::string& dest, Time at,
                                             const logging::Logger* log) {
  const auto src_instances = deviceInstanceIDs(m, source);
  const auto dst_instances = deviceInstanceIDs(m, dest);
  // A device without any known instance proves nothing about separation, so no verdict is given.
  if (src_instances.empty() || dst_instances.empty()) return std::nullopt;
  if (intersects(src_instances, dst_instances)) return std::nullopt;
  // Different instances may still belong to one routing domain, so a shared domain also rules the
  // verdict out.
  if (intersects(routingDomains(m, source), routingDomains(m, dest))) return std::nullopt;
  PathDomainInfo info;
  info.Source = buildDomainEndpoint(m, source);
  info.Destination = buildDomainEndpoint(m, dest);
  if (info.Source.ASN != info.Destination.ASN)
    info.BGPChainHint =
        buildBGPChainHint(ctx, st, m, source, dest, info.Source.ASN, info.Destination.ASN, at, log);
  PathResult r;
  r.ForwardPath = NoPath(domainVerdictSteps(info.BGPChainHint, info.Source, info.Destination));
  r.ReversePath = NoPath(domainVerdictSteps(reverseChainHint(info.BGPChainHint), info.Destination, info.Source));
  // Both step lists read the info, so it may be moved only after they are built.
  r.DomainInfo = std::move(info);
  return r;
}

// ---- AS paths ----

Result<std::string> findASPathToASN(const Context& ctx, store::Store& st, const std::vector<std::string>& as_ids,
                                    uint32_t asn, Time at) {
  if (at == Time{}) return st.FindASPathToASN(ctx, as_ids, asn);
  return st.FindASPathToASNAt(ctx, as_ids, asn, at);
}

Result<std::string> findASPathThroughASNs(const Context& ctx, store::Store& st, uint32_t a, uint32_t b, Time at) {
  if (at == Time{}) return st.FindASPathThroughASNs(ctx, a, b);
  return st.FindASPathThroughASNsAt(ctx, a, b, at);
}

// Only neighbouring repeats are dropped: "65001 65001 65002 65001" gives 65001, 65002, 65001.
std::vector<std::string> collapseASPath(const std::string& path) {
  std::vector<std::string> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && space(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !space(path[j])) ++j;
    // Nothing is left to add when the inner loops ran over trailing white space to the end.
    if (j > i) {
      std::string f = path.substr(i, j - i);
      if (out.empty() || out.back() != f) out.push_back(std::move(f));
    }
    i = j;
  }
  return out;
}

// Repeats are collapsed before unreadable fields are skipped, so equal numbers on both sides of an
// AS set both stay in the result.
std::vector<uint32_t> parseASChain(const std::string& path, uint32_t stop) {
  std::vector<uint32_t> out;
  for (const auto& f : collapseASPath(path)) {
    auto n = parseASN(f);
    if (!n) continue;
    out.push_back(*n);
    if (stop != 0 && *n == stop) break;
  }
  return out;
}

// For the path "65001 65002 65003", x = 65003 and y = 65001 give 65002, 65001. Each number is
// located at its first occurrence.
std::vector<uint32_t> chainBetweenASNs(const std::string& path, uint32_t x, uint32_t y) {
  const auto fields = collapseASPath(path);
  auto find = [&](uint32_t asn) {
    auto it = std::find(fields.begin(), fields.end(), std::to_string(asn));
    return it == fields.end() ? -1 : static_cast<int>(it - fields.begin());
  };
  const int i = find(x), j = find(y);
  if (i < 0 || j < 0 || i == j) return {};
  std::vector<uint32_t> out;
  // One unreadable field empties the whole result, since leaving it out would make two ASes look
  // adjacent that are not.
  auto take = [&](int k) {
    auto n = parseASN(fields[k]);
    if (!n) return false;
    out.push_back(*n);
    return true;
  };
  if (i < j) {
    for (int k = i + 1; k <= j; ++k)
      if (!take(k)) return {};
  } else {
    for (int k = i - 1; k >= j; --k)
      if (!take(k)) return {};
  }
  return out;
}

// ---- inter-domain edges ----

std::vector<interDomainEdge> buildInterDomainEdges(const PerAreaData& m, const std::vector<store::BGPPeer>& peers,
                                                   const std::map<std::string, std::string>* owners) {
  // Fallback indexes built from the model alone. emplace keeps the first device filed for an
  // address or router ID; later ones with the same key are ignored.
  std::unordered_map<std::string, std::string> by_interface, by_router_id;
  for (const auto& [area, g] : m.graphs)
    for (const auto& i : g->Interfaces)
      if (!i.IPAddress.empty()) by_interface.emplace(i.IPAddress, i.DeviceID);
  for (const auto& [id, e] : m.devices())
    if (!e.routerID.empty()) by_router_id.emplace(e.routerID, id);
  std::vector<interDomainEdge> out;
  for (const auto& p : peers) {
    // Sessions of another type or state produce no edge, whatever the store returned.
    if (p.PeerType != "ebgp" || p.State != "up") continue;
    interDomainEdge e;
    e.fromDevice = p.DeviceID;
    // An address owner counts only if its AS equals the session's non-zero peer AS; otherwise the
    // indexes are tried, interface addresses before router IDs.
    if (owners != nullptr) {
      if (auto it = owners->find(p.PeerIP);
          it != owners->end() && p.PeerAS != 0 && static_cast<int64_t>(deviceASN(m, it->second)) == p.PeerAS)
        e.toDevice = it->second;
    }
    if (e.toDevice.empty()) {
      if (auto it = by_interface.find(p.PeerIP); it != by_interface.end()) {
        e.toDevice = it->second;
      } else if (auto r = by_router_id.find(p.PeerIP); r != by_router_id.end()) {
        e.toDevice = r->second;
      }
    }
    // The AS the session itself reports wins when it is positive; otherwise the device's AS from
    // the model is used, which can be 0.
    e.localASN = p.LocalAS && *p.LocalAS > 0 ? static_cast<uint32_t>(*p.LocalAS) : deviceASN(m, p.DeviceID);
    e.peerASN = static_cast<uint32_t>(p.PeerAS);
    // The later passes append to this text, so an exact comparison with "snmp-peer" works only
    // before they run.
    e.evidence = p.Source == "snmp" ? "snmp-peer" : "bmp-peer";
    e.localIP = p.LocalIP;
    e.peerIP = p.PeerIP;
    e.peerRouterID = p.PeerRouterID;
    out.push_back(std::move(e));
  }
  return out;
}

void resolveEdgesViaL2(const Context& ctx, store::Store& st, const PerAreaData& m, std::vector<interDomainEdge>& edges,
                       const logging::Logger* log) {
  std::unordered_map<std::string, std::vector<store::L2Neighbor>> rows_of;
  for (auto& e : edges) {
    // The peer AS is the filter for candidates, so an edge without one cannot be resolved here.
    if (!e.toDevice.empty() || e.peerASN == 0) continue;
    auto it = rows_of.find(e.fromDevice);
    if (it == rows_of.end()) {
      auto rows = st.ListL2NeighborsByDevice(ctx, e.fromDevice);
      if (!rows) {
        if (log)
          log->Warn("cross-domain stitch: L2 neighbor lookup failed",
                    {logging::Err(rows.error()), logging::String("device", e.fromDevice)});
        // A failed look-up is not stored, so the next open edge of the same device asks again.
        continue;
      }
      it = rows_of.emplace(e.fromDevice, std::move(*rows)).first;
    }
    std::set<std::string> candidates;
    for (const auto& r : it->second) {
      if (r.Hidden || !r.RemoteDeviceID || r.RemoteDeviceID->empty()) continue;
      if (deviceASN(m, *r.RemoteDeviceID) == e.peerASN) candidates.insert(*r.RemoteDeviceID);
    }
    // Two different neighbours in the peer AS leave the far end undecided; several rows naming the
    // same neighbour count once, thanks to the set.
    if (candidates.size() != 1) continue;
    e.toDevice = *candidates.begin();
    e.evidence += "+l2";
  }
}

void resolveEdgesViaRouterID(const PerAreaData& m, std::vector<interDomainEdge>& edges) {
  // Built at the first edge that needs it, so a call with nothing left to resolve never walks the
  // devices.
  std::optional<std::unordered_map<std::string, std::string>> unique;
  for (auto& e : edges) {
    if (!e.toDevice.empty() || e.peerASN == 0 || e.peerRouterID.empty()) continue;
    if (!unique) {
      unique.emplace();
      std::unordered_set<std::string> shared;
      for (const auto& [id, d] : m.devices()) {
        // IDs found twice are remembered here; without that, a third device with the same ID would
        // be filed as its only holder.
        if (d.routerID.empty() || shared.contains(d.routerID)) continue;
        if (!unique->emplace(d.routerID, id).second) {
          unique->erase(d.routerID);
          shared.insert(d.routerID);
        }
      }
    }
    auto it = unique->find(e.peerRouterID);
    // The router ID must be held by one device only, and that device must also lie in the peer AS.
    if (it == unique->end() || deviceASN(m, it->second) != e.peerASN) continue;
    e.toDevice = it->second;
    e.evidence += "+rid";
  }
}

std::pair<std::vector<interDomainEdge>, ASPairs> loadInterDomainEdges(const Context& ctx, store::Store& st,
                                                                      const PerAreaData& m, const std::string& af,
                                                                      Time at, const logging::Logger* log) {
  std::set<std::string> ids;
  if (m.areaHierarchy)
    for (const auto& [area, h] : *m.areaHierarchy)
      if (!h.ASID.empty()) ids.insert(h.ASID);
  if (ids.empty()) return {};
  const std::vector<std::string> as_ids(ids.begin(), ids.end());
  const bool live = at == Time{};
  auto sessions = live ? st.ListEstablishedEBGPPeersByASes(ctx, as_ids)
                       : st.ListEstablishedEBGPPeersByASesAt(ctx, as_ids, at);
  if (!sessions) {
    warn(log, "cross-domain stitch: peer edge load failed", sessions.error());
    return {};
  }
  // Only "ipv6" narrows the sessions; any other value keeps all of them.
  if (af == "ipv6")
    std::erase_if(*sessions, [](const store::BGPPeer& p) { return p.AddressFamily != "ipv6"; });
  std::optional<std::map<std::string, std::string>> owners;
  if (!sessions->empty()) {
    std::vector<std::string> addrs;
    std::unordered_set<std::string> seen;
    // Each peer address is asked for once, however many sessions share it.
    for (const auto& p : *sessions)
      if (!p.PeerIP.empty() && seen.insert(p.PeerIP).second) addrs.push_back(p.PeerIP);
    auto found = st.FindDevicesByAddresses(ctx, addrs);
    if (!found) {
      // The owners stay unset here, and buildInterDomainEdges then gets a null pointer and works
      // from the model alone.
      warn(log, "cross-domain stitch: peer address owner lookup failed", found.error());
    } else {
      owners = std::move(*found);
    }
  }
  auto edges = buildInterDomainEdges(m, *sessions, owners ? &*owners : nullptr);
  resolveEdgesViaL2(ctx, st, m, edges, log);
  resolveEdgesViaRouterID(m, edges);
  if (live) return {std::move(edges), {}};
  // For a past instant the live sessions are read too, only to learn which AS pairs SNMP reports;
  // a failure here keeps the edges already found.
  auto now = st.ListEstablishedEBGPPeersByASes(ctx, as_ids);
  if (!now) {
    warn(log, "cross-domain stitch: live snmp-evidence probe failed", now.error());
    return {std::move(edges), {}};
  }
  ASPairs pairs;
  // Far ends do not matter for the pairs, so no owners are passed and the resolving passes are
  // skipped, which also leaves the evidence text without a suffix.
  for (const auto& e : buildInterDomainEdges(m, *now, nullptr))
    if (e.evidence == "snmp-peer" && e.localASN != 0) pairs.emplace(e.localASN, e.peerASN);
  return {std::move(edges), std::move(pairs)};
}

}  // namespace lantix::paths
