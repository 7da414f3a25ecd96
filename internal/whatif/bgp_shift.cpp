#include "internal/whatif/bgp_shift.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "internal/store/helper_connections.h"
#include "internal/base/ipaddr.h"
#include "internal/store/store.h"
#include "internal/base/work_pool.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

void to_json(json& j, const FailedPeerInfo& v) {
  j = json{{"peer_id", v.PeerID}, {"peer_ip", v.PeerIP}, {"peer_as", v.PeerAS}, {"peer_type", v.PeerType}};
  if (!v.Source.empty()) j["source"] = v.Source;
}

void to_json(json& j, const BGPTransition& v) {
  j = json{{"new_peer_id", v.NewPeerID},
           {"new_peer_ip", v.NewPeerIP},
           {"new_peer_as", v.NewPeerAS},
           {"prefix_count", v.PrefixCount},
           {"mapping_method", v.MappingMethod}};
}

void to_json(json& j, const BGPShiftSummary& v) {
  j = json::object();
  j["failed_peers"] = json::array();
  for (const auto& p : v.FailedPeers) j["failed_peers"].push_back(json(p));
  j["affected_prefixes"] = v.AffectedPrefixes;
  j["unreachable_count"] = v.UnreachableCount;
  j["transitions"] = json::array();
  for (const auto& t : v.Transitions) j["transitions"].push_back(json(t));
  if (!v.Notes.empty()) j["notes"] = v.Notes;
}

void to_json(json& j, const BGPPrefixShift& v) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  j = json{{"prefix", v.Prefix},
           {"old_peer_id", v.OldPeerID},
           {"old_peer_ip", v.OldPeerIP},
           {"new_peer_id", opt(v.NewPeerID)},
           {"new_peer_ip", opt(v.NewPeerIP)},
           {"old_next_hop", v.OldNextHop},
           {"new_next_hop", opt(v.NewNextHop)},
           {"is_unreachable", v.IsUnreachable},
           {"decision_step", v.DecisionStep}};
}

void to_json(json& j, const BGPShiftResult& v) {
  j = json::object();
  j["summary"] = json(v.Summary);
  j["prefix_shifts"] = json::array();
  for (const auto& s : v.PrefixShifts) j["prefix_shifts"].push_back(json(s));
  j["prefix_shifts_total"] = v.PrefixShiftsTotal;
  j["prefix_shifts_truncated"] = v.PrefixShiftsTruncated;
  j["is_approximation"] = v.IsApproximation;
}

bgppath::BGPCandidate ribEntryToCandidate(const store::BGPRIBEntry& e) {
  bgppath::BGPCandidate c;
  c.PeerIP = e.PeerIP;
  c.PeerAS = e.PeerAS;
  c.NextHop = e.NextHop;
  c.ASPath = e.ASPath;
  c.ASPathLen = e.ASPathLen;
  c.MED = static_cast<uint32_t>(e.MED);
  c.PeerType = e.PeerType;
  c.Communities = e.Communities;
  c.ExtCommunities = e.ExtCommunities;
  c.LargeCommunities = e.LargeCommunities;
  c.PathID = static_cast<uint32_t>(e.PathID);
  c.Origin = e.Origin == "igp" ? 0 : e.Origin == "egp" ? 1 : 2;
  if (e.LocalPref) {
    c.LocalPref = static_cast<uint32_t>(*e.LocalPref);
    c.LocalPrefSet = true;
  }
  c.OriginAS = e.OriginAS ? static_cast<uint32_t>(*e.OriginAS) : 0;
  if (e.PeerRouterID) c.PeerRouterID = *e.PeerRouterID;
  c.IGPCost = e.IGPMetric ? *e.IGPMetric : -1;
  c.SourcePeerID = e.PeerID;
  return c;
}

std::string decisionStep(const bgppath::BGPCandidate& o, const bgppath::BGPCandidate* n) {
  if (n == nullptr) return "no_alternative";
  const uint32_t lo = o.LocalPrefSet ? o.LocalPref : 100, ln = n->LocalPrefSet ? n->LocalPref : 100;
  if (lo != ln) return "local_pref";
  if (o.ASPathLen != n->ASPathLen) return "as_path_len";
  if (o.Origin != n->Origin) return "origin";
  if (o.OriginAS != 0 && o.OriginAS == n->OriginAS && o.MED != n->MED) return "med";
  if (o.PeerType != n->PeerType) return "peer_type";
  if ((o.IGPCost < 0 && n->IGPCost < 0) || o.IGPCost == n->IGPCost) return "router_id_tiebreak";
  return "igp_cost";
}

bool isASPathFromFailedASN(const std::string& as_path, const std::set<int64_t>& lost) {
  if (as_path.empty()) return false;
  const size_t sp = as_path.find(' ');
  const std::string_view first(as_path.data(), sp == std::string::npos ? as_path.size() : sp);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v, 10);
  if (ec != std::errc() || p != first.data() + first.size()) return false;
  return lost.contains(v);
}

namespace {

// One session: its ID, or where that is missing the router, peer address and family.
std::string sessionKey(const store::BGPPeer& p) {
  return p.ID.empty() ? p.DeviceID + "|" + p.PeerIP + "|" + p.AddressFamily : p.ID;
}

// The failing sessions of one AS of the list, in list order.
struct asGroup {
  std::string asID;
  std::vector<const store::BGPPeer*> modelled;
};

Result<std::set<int64_t>> lostASes(const Context& ctx, store::Store& st, const asGroup& g, Time at) {
  std::map<int64_t, int64_t> failing;
  for (const auto* p : g.modelled)
    if (p->PeerType == "ebgp") ++failing[p->PeerAS];
  std::set<int64_t> lost;
  if (failing.empty()) return lost;
  std::vector<int64_t> asns;
  for (const auto& [a, n] : failing) asns.push_back(a);
  std::map<int64_t, int64_t> counted;
  if (at == Time{}) {
    auto c = st.CountEBGPPeersByPeerAS(ctx, g.asID, asns);
    if (!c) return FailWrap(c.error(), "count ebgp peers by AS");
    for (const auto& [a, n] : *c) counted[a] = n;
  } else {
    auto c = st.CountEBGPPeersByPeerASAt(ctx, g.asID, asns, at);
    if (!c) return FailWrap(c.error(), "count ebgp peers by AS");
    counted = std::move(*c);
  }
  for (const auto& [a, n] : failing) {
    auto it = counted.find(a);
    if (it != counted.end() && n >= it->second) lost.insert(a);
  }
  return lost;
}


// ---- re-selection over pages of the routers' received paths ----

// One failure re-selected over the pages: the sessions that fail together (of one AS,
// in list order; a pair whose best path came over several of them is the first's),
// the identities every row of a failed session is known by (a session of the history
// may have lost its ID: then its router and peer address), and the ASes lost with them.
struct PageFailure {
  std::vector<const store::BGPPeer*> sessions;
  std::set<std::string> ids;
  std::set<std::pair<std::string, std::string>> addresses;  // (router, peer address)
  std::set<int64_t> lost;
  std::vector<std::string> substituteType;  // per session: the peer type of a substitute old path
};

// What one affected pair came to: the session that failed it, its best path before,
// the path found (none: unreachable) and the old path as a candidate (only when asked).
struct PageOutcome {
  uint32_t session = 0;
  const store::BGPRIBPagePath* oldBest = nullptr;
  const bgppath::BGPCandidate* newBest = nullptr;
  const bgppath::BGPCandidate* oldCandidate = nullptr;
};

// A page's texts as the candidates hold them, and its texts by content.
struct PageTexts {
  explicit PageTexts(const store::BGPRIBPage& page) : shared(page.Texts.begin(), page.Texts.end()) {
    index.reserve(page.Texts.size());
    for (uint32_t i = 0; i < page.Texts.size(); ++i) index.emplace(page.Texts[i], i);
  }
  // The index of `text` in the page; 0 (the empty text) when the page does not hold it.
  uint32_t find(const std::string& text) const {
    auto it = index.find(text);
    return it == index.end() ? 0 : it->second;
  }
  std::vector<bgppath::SharedText> shared;
  std::unordered_map<std::string_view, uint32_t> index;
};

// Re-selects, for `f`, every (prefix, router) of the page whose best path came over one
// of its sessions, calling `fn(outcome)` for each in the page's order. As the pairs'
// own reads decide: the best path of a session is its best path with the least path ID,
// the candidates are the pair's paths but the failed sessions' and the iBGP paths
// learnt from a lost AS, in the page's order (best first, by local preference).
template <class Fn>
void reselectPage(const store::BGPRIBPage& page, const PageTexts& texts, const PageFailure& f, bool live,
                  uint32_t local_as, bool want_old, Fn&& fn) {
  const auto& rows = page.Paths;
  if (rows.empty() || f.sessions.empty()) return;
  const size_t nt = page.Texts.size();
  // A row is a best path of session s: live by the session's ID; at an instant by its
  // router, peer address and family.
  struct sessionKey {
    uint32_t id = 0, device = 0, peerIP = 0, family = 0;
    bool present = false;
  };
  std::vector<sessionKey> keys(f.sessions.size());
  for (size_t s = 0; s < f.sessions.size(); ++s) {
    const auto* p = f.sessions[s];
    auto& k = keys[s];
    k.peerIP = texts.find(p->PeerIP);
    if (live) {
      k.id = texts.find(p->ID);
      k.present = k.id != 0;
    } else {
      k.device = texts.find(p->DeviceID);
      k.family = texts.find(p->AddressFamily);
      k.present = k.device != 0 && k.peerIP != 0 && k.family != 0;
    }
  }
  constexpr uint32_t kNone = UINT32_MAX;
  auto sessionOf = [&](const store::BGPRIBPagePath& r) -> uint32_t {
    for (uint32_t s = 0; s < keys.size(); ++s) {
      const auto& k = keys[s];
      if (!k.present) continue;
      if (live ? r.PeerID == k.id
               : (r.DeviceID == k.device && r.PeerIP == k.peerIP && r.AddressFamily == k.family))
        return s;
    }
    return kNone;
  };
  std::vector<char> failedID(nt, 0);
  for (const auto& id : f.ids)
    if (uint32_t i = texts.find(id); i != 0) failedID[i] = 1;
  std::vector<std::pair<uint32_t, uint32_t>> failedAddress;
  for (const auto& [d, ip] : f.addresses) {
    const uint32_t di = texts.find(d), ii = texts.find(ip);
    if (di != 0 && ii != 0) failedAddress.emplace_back(di, ii);
  }
  auto failed = [&](const store::BGPRIBPagePath& r) {
    if (failedID[r.PeerID]) return true;
    for (const auto& [d, ip] : failedAddress)
      if (r.DeviceID == d && r.PeerIP == ip) return true;
    return false;
  };
  const uint32_t ibgp = texts.find("ibgp");
  std::vector<int8_t> fromLost(f.lost.empty() ? 0 : nt, -1);  // by AS path: learnt from a lost AS
  auto learntFromLost = [&](uint32_t path) {
    int8_t& v = fromLost[path];
    if (v < 0) v = isASPathFromFailedASN(page.Texts[path], f.lost) ? 1 : 0;
    return v == 1;
  };
  auto candidate = [&](const store::BGPRIBPagePath& e, bgppath::BGPCandidate& c) {
    c = bgppath::BGPCandidate{};
    CandidateOfPagePath(e, texts.shared, c);
  };
  std::vector<bgppath::BGPCandidate> cands;
  std::vector<const bgppath::BGPCandidate*> ptrs;
  bgppath::BGPCandidate old;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j].Prefix == rows[i].Prefix && rows[j].DeviceID == rows[i].DeviceID) ++j;
    uint32_t session = kNone;
    const store::BGPRIBPagePath* best = nullptr;
    for (size_t k = i; k < j; ++k) {
      if (!rows[k].IsBest) continue;
      const uint32_t s = sessionOf(rows[k]);
      if (s == kNone) continue;
      if (session == kNone || s < session || (s == session && rows[k].PathID < best->PathID)) {
        session = s;
        best = &rows[k];
      }
    }
    if (best == nullptr) {
      i = j;
      continue;
    }
    const uint32_t oldIP = keys[session].peerIP;
    bool haveOld = false;
    cands.resize(j - i);
    size_t n = 0;
    for (size_t k = i; k < j; ++k) {
      const auto& e = rows[k];
      if (failed(e)) {
        if (want_old && !haveOld && oldIP != 0 && e.PeerIP == oldIP) {
          candidate(e, old);
          haveOld = true;
        }
        continue;
      }
      if (e.PeerType == ibgp && ibgp != 0 && !f.lost.empty() && learntFromLost(e.ASPath)) continue;
      candidate(e, cands[n++]);
    }
    if (want_old && !haveOld) {
      const auto* p = f.sessions[session];
      old = bgppath::BGPCandidate{};
      old.PeerIP = p->PeerIP;
      old.SourcePeerID = p->ID;
      old.PeerType = f.substituteType[session];
      old.IGPCost = 0;
    }
    ptrs.clear();
    for (size_t k = 0; k < n; ++k) ptrs.push_back(&cands[k]);
    PageOutcome o;
    o.session = session;
    o.oldBest = best;
    o.newBest = bgppath::SelectBestPath(ptrs, local_as);
    o.oldCandidate = want_old ? &old : nullptr;
    fn(o);
    i = j;
  }
}

// Walks the pages of received paths of a list of walks (each the routers whose paths
// are read together), a page at a time, on the request's reading workers: the calling
// thread (worker 0) and one more per helper slot the request has left, `workers` at
// most, each reading on a connection of its own. Where each page ends is found one
// after the other (a short read of an index), by whichever worker comes for the next
// page; the page is then read and given to `fn(worker, walk, page)` on that worker, so
// that what a worker gathers is its own and is merged by the caller once every page is
// done (in any order: the pages of one walk do not share a pair). The first failure
// stops the other workers from taking more. Returns the workers that ran.
template <class Fn>
Result<size_t> walkRouterPages(const Context& ctx, store::Store& st, const std::vector<std::vector<std::string>>& walks,
                               const std::string& as_id, Time at, int limit, size_t workers, Fn&& fn) {
  if (walks.empty()) return size_t{0};
  const store::ReadingWorkers reading = store::TakeReadingWorkers(ctx, std::max<size_t>(1, workers));
  // The workers share one page's budget: what the walk holds at once does not grow
  // with the workers, nor with the table once it has a page for each of them.
  const int page = std::max(std::min(limit, 1000), limit / static_cast<int>(reading.workers));
  std::mutex mu;
  size_t walk = 0;     // the walk whose next page is to be bounded
  std::string after;   // where that page starts
  std::optional<Error> failed;
  std::atomic<bool> stop{false};
  auto fail = [&](Error e) {
    std::lock_guard lock(mu);
    if (!failed) failed = std::move(e);
    stop = true;
  };
  auto work = [&](size_t worker) {
    WorkerShare within(1);
    while (!stop.load()) {
      size_t w = 0;
      std::string from;
      std::optional<std::string> upto;
      {
        std::lock_guard lock(mu);
        if (walk >= walks.size() || stop.load()) return;
        w = walk;
        from = after;
        auto bound = st.BoundBGPRIBPathsOfDevicesPage(ctx, walks[w], as_id, at, from, page);
        if (!bound) {
          if (!failed) failed = FailWrap(bound.error(), "bound a page of rib paths of the failed sessions' routers").error();
          stop = true;
          return;
        }
        upto = *bound;
        if (upto) {
          after = *upto;
        } else {
          ++walk;  // this page reads the walk to its end
          after.clear();
        }
      }
      auto page = st.ListBGPRIBPathsOfDevicesRange(ctx, walks[w], as_id, at, from, upto);
      if (!page) return fail(FailWrap(page.error(), "list a page of rib paths of the failed sessions' routers").error());
      if (auto ok = fn(worker, w, *page); !ok) return fail(ok.error());
    }
  };
  {
    std::vector<RequestThread> helpers;
    helpers.reserve(reading.workers - 1);
    for (size_t k = 1; k < reading.workers; ++k) helpers.emplace_back(ctx, [&work, k] { work(k); });
    work(0);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return reading.workers;
}

// The routers of the sessions, each once, in order.
std::vector<std::string> routersOf(const std::vector<const store::BGPPeer*>& sessions) {
  std::vector<std::string> out;
  for (const auto* p : sessions)
    if (std::find(out.begin(), out.end(), p->DeviceID) == out.end()) out.push_back(p->DeviceID);
  return out;
}

// The prefixes of a page: the sessions share one page's budget, so that what is held
// does not grow with the sessions failed at once.
int pageLimit(int page_size, size_t sessions) {
  const int page = std::max(page_size, 1);
  return std::max(std::min(page, 1000), page / static_cast<int>(std::max<size_t>(1, sessions)));
}

}  // namespace

void CandidateOfPagePath(const store::BGPRIBPagePath& e, const std::vector<bgppath::SharedText>& shared,
                         bgppath::BGPCandidate& c) {
  c.PeerIP = shared[e.PeerIP];
  c.PeerAS = e.PeerAS;
  c.NextHop = shared[e.NextHop];
  c.ASPath = shared[e.ASPath];
  c.ASPathLen = e.ASPathLen;
  c.MED = static_cast<uint32_t>(e.MED);
  c.PeerType = shared[e.PeerType];
  c.PathID = static_cast<uint32_t>(e.PathID);
  c.Origin = e.Origin;
  if (e.HasLocalPref) {
    c.LocalPref = static_cast<uint32_t>(e.LocalPref);
    c.LocalPrefSet = true;
  }
  c.OriginAS = e.HasOriginAS ? static_cast<uint32_t>(e.OriginAS) : 0;
  c.PeerRouterID = shared[e.PeerRouterID];
  c.IGPCost = e.HasIGPMetric ? e.IGPMetric : -1;
  c.SourcePeerID = shared[e.PeerID];
}

// The received paths of the pairs. A long list is read in a few parts at once, each
// part a run of the pairs in prefix order (so that each part's ranges of prefixes are
// its own, and the parts together read each received path once); each part files its
// rows under its own pairs, so the parts merge without overlap. The store reads a part
// a range of prefixes at a time, one range after the other.
Result<std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>> ReadRIBEntries(
    const Context& ctx, store::Store& st, const std::vector<store::PrefixDevicePair>& pairs, const std::string& as_id,
    Time at) {
  auto read = [&](const std::vector<store::PrefixDevicePair>& part) {
    return at == Time{} ? st.ListBGPRIBEntriesByPrefixes(ctx, part, as_id)
                        : st.ListBGPRIBEntriesByPrefixesAt(ctx, part, as_id, at);
  };
  constexpr size_t kPart = 2500;
  if (pairs.size() <= kPart) return read(pairs);
  // The pairs in the database's order of their prefixes (a text that is no prefix
  // last, for the store to refuse).
  std::vector<std::pair<std::optional<IPPrefix>, const store::PrefixDevicePair*>> order;
  order.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto parsed = ParseIPPrefix(p.Prefix);
    order.emplace_back(parsed ? std::optional<IPPrefix>(*parsed) : std::nullopt, &p);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first.has_value() && *a.first < *b.first;
  });
  using Map = std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>;
  // Each part reads on a connection of its own: as many parts at once as the
  // request has helper slots for.
  const store::ReadingWorkers reading =
      store::TakeReadingWorkers(ctx, std::min(requestWorkers(), (pairs.size() + kPart - 1) / kPart));
  const size_t workers = reading.workers;
  auto parts = runChunked<Result<Map>>(
      ctx, pairs.size(),
      [&](size_t b, size_t e) -> Result<Map> {
        // A prefix is read by one part only: a part starts after the run of the
        // prefix that the previous part ends in, and ends with its own last prefix's.
        auto same = [&](size_t i, size_t j) {
          return order[i].first && order[j].first && *order[i].first == *order[j].first;
        };
        while (b > 0 && b < e && same(b, b - 1)) ++b;
        while (e < order.size() && same(e, e - 1)) ++e;
        std::vector<store::PrefixDevicePair> part;
        part.reserve(e > b ? e - b : 0);
        for (size_t i = b; i < e; ++i) part.push_back(*order[i].second);
        if (part.empty()) return Map{};
        return read(part);
      },
      workers);
  Map out;
  for (auto& p : parts) {
    if (!p) return std::unexpected(p.error());
    out.merge(*p);
  }
  return out;
}

Result<BGPShiftResult> SimulatePeerFailure(const Context& ctx, store::Store& st,
                                           const std::vector<store::BGPPeer>& peers_in, Time at, ListBound shifts,
                                           int page_size) {
  BGPShiftResult r;
  // The same session named twice (a peer failure and the node failure of its router)
  // fails once.
  std::vector<const store::BGPPeer*> peers;
  {
    std::unordered_set<std::string> seen;
    for (const auto& p : peers_in)
      if (seen.insert(sessionKey(p)).second) peers.push_back(&p);
  }
  if (peers.empty()) return r;

  // A session recorded in history may have lost its row (and so its ID); the paths of
  // such a session are known by the router and the peer address.
  std::set<std::string> failed_ids;
  std::set<std::pair<std::string, std::string>> failed_sessions;  // (device, peer address)
  std::vector<asGroup> groups;
  for (const auto* p : peers) {
    r.Summary.FailedPeers.push_back(FailedPeerInfo{p->ID, p->PeerIP, p->PeerAS, p->PeerType, p->Source});
    if (p->Source == "snmp") {
      r.Summary.Notes.push_back(fmt::format(
          "peer {} (AS {}): session discovered via SNMP (BGP4-MIB) — no RIB visibility on this router; RIB impact "
          "cannot be computed",
          p->PeerIP, p->PeerAS));
      r.IsApproximation = true;
      continue;
    }
    if (!p->ID.empty())
      failed_ids.insert(p->ID);
    else
      failed_sessions.emplace(p->DeviceID, p->PeerIP);
    if (p->PeerType == "ibgp") r.IsApproximation = true;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const asGroup& x) { return x.asID == p->ASID; });
    if (g == groups.end()) g = groups.insert(groups.end(), asGroup{p->ASID, {}});
    g->modelled.push_back(p);
  }

  // Peer type of a remembered failed peer, for a substitute old path.
  auto peer_type_of = [&](const std::string& id) -> std::string {
    for (const auto* p : peers)
      if (p->ID == id) return p->PeerType;
    return "";
  };

  // A full table on a failed session makes a million pairs: each is held as its
  // prefix and small indexes (routers and next hops are few), not as the best path
  // the store returned.
  std::vector<std::string> devices, next_hops;
  std::unordered_map<std::string, uint32_t> device_index, next_hop_index;
  auto intern = [](std::vector<std::string>& names, std::unordered_map<std::string, uint32_t>& index,
                   const std::string& name) {
    auto [it, fresh] = index.try_emplace(name, static_cast<uint32_t>(names.size()));
    if (fresh) names.push_back(name);
    return it->second;
  };
  struct affected {
    std::string prefix;
    uint32_t device, nextHop, peer;  // the peer: its place in `peers` of its group
  };
  // The keys of earlier ASes, so that a pair is re-selected for the first AS only.
  std::vector<std::pair<std::string, std::string>> earlier, taken;

  using ShiftKey = std::pair<std::string, std::string>;  // (prefix, device ID)
  FirstWithin<ShiftKey, BGPPrefixShift> listed(shifts);
  std::unordered_map<std::string, BGPTransition> transitions;
  std::vector<std::string> transition_order;
  size_t total = 0;
  for (const auto& g : groups) {
    auto lost = lostASes(ctx, st, g, at);
    if (!lost) return std::unexpected(lost.error());

    uint32_t local_as = 0;
    bool local_as_read = false;
    // Re-selects the pairs (in the order of their keys or not: the listed records are
    // kept by key).
    using RIBMap = std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>;
    // `pre`: the received paths of all the pairs, already read.
    auto reselect = [&](const std::vector<affected>& pairs, const RIBMap* pre = nullptr) -> Status {
      if (!local_as_read) {
        if (auto as = st.GetAS(ctx, g.asID)) local_as = static_cast<uint32_t>(as->ASN);
        local_as_read = true;
      }
      // The received paths are read a window of pairs at a time, so that what is held
      // follows the window and not the table.
      constexpr size_t kWindow = 40000;
      std::vector<bgppath::BGPCandidate> cands;
      std::vector<const bgppath::BGPCandidate*> ptrs;
      std::vector<store::PrefixDevicePair> window;
      for (size_t start = 0; start < pairs.size(); start += kWindow) {
        const size_t end = std::min(pairs.size(), start + kWindow);
        window.clear();
        for (size_t i = start; i < end; ++i) window.push_back({pairs[i].prefix, devices[pairs[i].device]});
        RIBMap read;
        const RIBMap* ribs = pre;
        if (pre == nullptr || start != 0 || end != pairs.size()) {
          auto got = ReadRIBEntries(ctx, st, window, g.asID, at);
          if (!got) return FailWrap(got.error(), "list rib entries for affected prefixes");
          read = std::move(*got);
          ribs = &read;
        }
        for (size_t i = start; i < end; ++i) {
          const affected& pair = pairs[i];
          const store::BGPPeer& failed_peer = *g.modelled[pair.peer];
          const std::string& device = devices[pair.device];
          cands.clear();
          std::optional<bgppath::BGPCandidate> old_cand;
          if (auto it = ribs->find(store::PrefixDeviceKey{pair.prefix, device}); it != ribs->end()) {
            cands.reserve(it->second.size());
            for (const auto& e : it->second) {
              if (failed_ids.contains(e.PeerID) || failed_sessions.contains({device, e.PeerIP})) {
                if (!old_cand && e.PeerIP == failed_peer.PeerIP) old_cand = ribEntryToCandidate(e);
                continue;
              }
              if (e.PeerType == "ibgp" && !lost->empty() && isASPathFromFailedASN(e.ASPath, *lost)) continue;
              cands.push_back(ribEntryToCandidate(e));
            }
          }
          if (!old_cand) {
            bgppath::BGPCandidate s;
            s.PeerIP = failed_peer.PeerIP;
            s.SourcePeerID = failed_peer.ID;
            s.PeerType = peer_type_of(failed_peer.ID);
            s.IGPCost = 0;
            old_cand = std::move(s);
          }
          ptrs.clear();
          for (const auto& c : cands) ptrs.push_back(&c);
          const bgppath::BGPCandidate* best = bgppath::SelectBestPath(ptrs, local_as);

          if (best != nullptr) {
            auto [t, fresh] = transitions.try_emplace(std::string(best->SourcePeerID.view()));
            if (fresh) {
              t->second.NewPeerID = t->first;
              t->second.NewPeerIP = std::string(best->PeerIP.view());
              t->second.NewPeerAS = best->PeerAS;
              transition_order.push_back(t->first);
            }
            ++t->second.PrefixCount;
          } else {
            ++r.Summary.UnreachableCount;
          }
          // The record only for a pair the answer may still list.
          ShiftKey key{pair.prefix, device};
          if (!listed.wants(key)) continue;
          BGPPrefixShift sh;
          sh.Prefix = pair.prefix;
          sh.OldPeerID = failed_peer.ID;
          sh.OldPeerIP = failed_peer.PeerIP;
          sh.OldNextHop = next_hops[pair.nextHop];
          if (best != nullptr) {
            sh.NewPeerID = std::string(best->SourcePeerID.view());
            sh.NewPeerIP = std::string(best->PeerIP.view());
            sh.NewNextHop = std::string(best->NextHop.view());
            sh.DecisionStep = decisionStep(*old_cand, best);
          } else {
            sh.IsUnreachable = true;
            sh.DecisionStep = "no_alternative";
          }
          const size_t bytes = EncodeAnswerRecord(json(sh)).size();
          listed.addSized(std::move(key), std::move(sh), bytes);
        }
      }
      return Ok();
    };
    // By prefix, then device; of one pair carried by several failed peers the first
    // peer of the list is the one that failed it.
    auto order = [&](std::vector<affected>& pairs) {
      std::stable_sort(pairs.begin(), pairs.end(), [&](const affected& a, const affected& b) {
        if (int c = a.prefix.compare(b.prefix); c != 0) return c < 0;
        return devices[a.device] < devices[b.device];
      });
      pairs.erase(std::unique(pairs.begin(), pairs.end(),
                              [](const affected& a, const affected& b) {
                                return a.prefix == b.prefix && a.device == b.device;
                              }),
                  pairs.end());
      if (!earlier.empty())
        std::erase_if(pairs, [&](const affected& a) {
          return std::binary_search(earlier.begin(), earlier.end(), ShiftKey{a.prefix, devices[a.device]});
        });
    };
    // A page of prefixes at a time, live or at the instant: a full table is never held
    // as the store's records.
    const int kPage = std::max(page_size, 1);
    auto read_page = [&st, &ctx, &g, at](const store::BGPPeer* p, const std::string& after, int limit) {
      return at == Time{} ? st.ListBGPBestPathsBySourcePeerPage(ctx, p->ID, g.asID, after, limit)
                          : st.ListBGPBestPathsBySourcePeerAtPage(ctx, p->DeviceID, p->PeerIP, p->AddressFamily,
                                                                  g.asID, at, after, limit);
    };
    std::vector<affected> pairs;
    // The only AS (the impact summary, a peer failure, a router's node failure): each
    // page of the sessions' routers' received paths is read once for all of its failed
    // sessions, best paths and alternatives together, the pages on the request's
    // workers at once. All paths of a (prefix, router) pair come in one page, so no
    // pair is in two pages.
    if (groups.size() == 1) {
      if (!local_as_read) {
        if (auto as = st.GetAS(ctx, g.asID)) local_as = static_cast<uint32_t>(as->ASN);
        local_as_read = true;
      }
      PageFailure f;
      f.sessions = g.modelled;
      f.ids = failed_ids;
      f.addresses = failed_sessions;
      f.lost = *lost;
      for (const auto* p : g.modelled) f.substituteType.push_back(peer_type_of(p->ID));
      const bool want_old = shifts.items > 0;
      // What one worker gathers over its pages, merged below: the transitions by new
      // session, the pairs left without a path, the pairs counted and the shifts it
      // would list.
      struct gathered {
        std::unordered_map<std::string, BGPTransition> transitions;
        int64_t unreachable = 0;
        size_t total = 0;
        FirstWithin<ShiftKey, BGPPrefixShift> listed;
      };
      std::deque<gathered> by_worker;
      std::mutex by_worker_mu;
      auto worker_state = [&](size_t worker) -> gathered& {
        std::lock_guard lock(by_worker_mu);
        while (by_worker.size() <= worker) by_worker.push_back(gathered{{}, 0, 0, FirstWithin<ShiftKey, BGPPrefixShift>(shifts)});
        return by_worker[worker];
      };
      // A pair is one router's, so each router is walked on its own, its pages on the
      // request's workers.
      const int limit = pageLimit(kPage, g.modelled.size());
      std::vector<std::vector<std::string>> walks;
      for (const auto& router : routersOf(g.modelled)) walks.push_back({router});
      auto done = walkRouterPages(
          ctx, st, walks, g.asID, at, limit, requestWorkers(),
          [&](size_t worker, size_t, const store::BGPRIBPage& page) -> Status {
            gathered& mine = worker_state(worker);
            const PageTexts texts(page);
            ShiftKey key;
            // The transitions by the number of their session's text, so that a pair
            // makes no string of it.
            std::unordered_map<uint32_t, BGPTransition*> by_text;
            reselectPage(page, texts, f, at == Time{}, local_as, want_old, [&](const PageOutcome& o) {
              ++mine.total;
              const bgppath::BGPCandidate* best = o.newBest;
              if (best != nullptr) {
                BGPTransition*& held = by_text[best->SourcePeerID.id()];
                if (held == nullptr) {
                  auto [t, fresh] = mine.transitions.try_emplace(std::string(best->SourcePeerID.view()));
                  if (fresh) {
                    t->second.NewPeerID = t->first;
                    t->second.NewPeerIP = std::string(best->PeerIP.view());
                    t->second.NewPeerAS = best->PeerAS;
                  }
                  held = &t->second;
                }
                ++held->PrefixCount;
              } else {
                ++mine.unreachable;
              }
              if (!want_old) return;
              key.first.assign(page.Texts[o.oldBest->Prefix]);
              key.second.assign(page.Texts[o.oldBest->DeviceID]);
              if (!mine.listed.wants(key)) return;
              const store::BGPPeer& failed_peer = *g.modelled[o.session];
              BGPPrefixShift sh;
              sh.Prefix = key.first;
              sh.OldPeerID = failed_peer.ID;
              sh.OldPeerIP = failed_peer.PeerIP;
              sh.OldNextHop = page.Texts[o.oldBest->NextHop];
              if (best != nullptr) {
                sh.NewPeerID = std::string(best->SourcePeerID.view());
                sh.NewPeerIP = std::string(best->PeerIP.view());
                sh.NewNextHop = std::string(best->NextHop.view());
                sh.DecisionStep = decisionStep(*o.oldCandidate, best);
              } else {
                sh.IsUnreachable = true;
                sh.DecisionStep = "no_alternative";
              }
              const size_t bytes = EncodeAnswerRecord(json(sh)).size();
              mine.listed.addSized(key, std::move(sh), bytes);
            });
            return Ok();
          });
      if (!done) return std::unexpected(done.error());
      // The workers' parts in worker order; the transitions are ordered by count and
      // session below, the listed shifts by key, so the answer does not depend on
      // which worker took which page.
      for (auto& mine : by_worker) {
        total += mine.total;
        r.Summary.UnreachableCount += mine.unreachable;
        listed.merge(std::move(mine.listed));
        for (auto& [id, t] : mine.transitions) {
          auto [held, fresh] = transitions.try_emplace(id, t);
          if (fresh)
            transition_order.push_back(id);
          else
            held->second.PrefixCount += t.PrefixCount;
        }
      }
      continue;
    }
    // Several ASes: each AS's sessions' pages are walked side by side in the store's
    // prefix order. Every prefix up to the least last prefix of the sessions' current
    // pages is complete in what is held (each session gives all of a prefix's paths in
    // one page), so those pairs are re-selected together, a pair carried by several
    // sessions once. The sessions' pages share one page's budget, so that what is held
    // does not grow with the sessions failed at once (a router's node failure fails all
    // of its sessions).
    const int sessions = static_cast<int>(std::max<size_t>(1, g.modelled.size()));
    const int session_page = std::max(std::min(kPage, 1000), kPage / sessions);
    struct SessionWalk {
      std::vector<store::BGPBestPath> page;
      size_t next = 0;  // the first row of the page not yet taken
      std::string after;
      std::optional<IPPrefix> last;  // the page's last prefix, in the store's order
      bool done = false;
    };
    std::vector<SessionWalk> walks(g.modelled.size());
    auto cidr = [](const std::string& text) -> IPPrefix {
      // The store's text of a CIDR value; cidr values carry no host bits, so the order
      // of (family, address, length) is the database's.
      auto parsed = ParseIPPrefix(text);
      return parsed ? *parsed : IPPrefix{};
    };
    // A session's next page is read on a thread of its own while the pairs up to the
    // bound are re-selected (as a single session's are), once it is known that the
    // session's current page is taken to its end. Destroyed (and so waited for) before
    // anything the reads use goes.
    using PageRead = Result<std::vector<store::BGPBestPath>>;
    std::vector<std::future<PageRead>> next_pages(walks.size());
    auto read_ahead = [&, share = requestWorkers()](const store::BGPPeer* p, std::string after) -> PageRead {
      WorkerShare within(share);
      return read_page(p, after, session_page);
    };
    for (;;) {
      for (uint32_t pi = 0; pi < walks.size(); ++pi) {
        auto& w = walks[pi];
        if (w.done || w.next < w.page.size()) continue;
        const auto* p = g.modelled[pi];
        auto page = next_pages[pi].valid() ? next_pages[pi].get() : read_page(p, w.after, session_page);
        if (!page) return FailWrap(page.error(), fmt::format("list affected best paths for peer {}", p->ID));
        w.page = std::move(*page);
        w.next = 0;
        if (w.page.empty()) {
          w.done = true;
          continue;
        }
        w.after = w.page.back().Prefix;
        w.last = cidr(w.after);
      }
      // The least last prefix of the sessions still being read; a session read to its
      // end bounds nothing.
      std::optional<IPPrefix> bound;
      for (const auto& w : walks)
        if (!w.done && (!bound || *w.last < *bound)) bound = w.last;
      if (!bound) break;
      for (uint32_t pi = 0; pi < walks.size(); ++pi) {
        auto& w = walks[pi];
        for (; w.next < w.page.size(); ++w.next) {
          auto& bp = w.page[w.next];
          if (*bound < cidr(bp.Prefix)) break;
          pairs.push_back(affected{std::move(bp.Prefix), intern(devices, device_index, bp.DeviceID),
                                   intern(next_hops, next_hop_index, bp.NextHop), pi});
        }
      }
      for (uint32_t pi = 0; pi < walks.size(); ++pi) {
        const auto& w = walks[pi];
        if (!w.done && w.next >= w.page.size())
          next_pages[pi] =
              store::ReadBeside(ctx, [read_ahead, p = g.modelled[pi], after = w.after] { return read_ahead(p, after); });
      }
      order(pairs);
      total += pairs.size();
      if (auto ok = reselect(pairs); !ok) return std::unexpected(ok.error());
      if (groups.size() > 1)
        for (const auto& a : pairs) taken.emplace_back(a.prefix, devices[a.device]);
      pairs.clear();
    }
    if (!taken.empty()) {
      earlier.insert(earlier.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
      taken.clear();
      std::sort(earlier.begin(), earlier.end());
    }
  }
  r.Summary.AffectedPrefixes = static_cast<int64_t>(total);
  for (auto& e : listed.take()) r.PrefixShifts.push_back(std::move(e.rec));
  r.PrefixShiftsTotal = total;
  r.PrefixShiftsTruncated = r.PrefixShifts.size() < total;
  for (const auto& id : transition_order) r.Summary.Transitions.push_back(std::move(transitions.at(id)));
  std::stable_sort(r.Summary.Transitions.begin(), r.Summary.Transitions.end(),
                   [](const BGPTransition& a, const BGPTransition& b) {
                     if (a.PrefixCount != b.PrefixCount) return a.PrefixCount > b.PrefixCount;
                     return a.NewPeerID < b.NewPeerID;
                   });
  return r;
}

Result<std::vector<int64_t>> CountUnreachableOfEachPeer(const Context& ctx, store::Store& st,
                                                        const std::vector<store::BGPPeer>& peers, Time at,
                                                        int page_size) {
  std::vector<int64_t> out(peers.size(), 0);
  // The ASes in the order they first appear, each with its sessions (a session with
  // no received paths of its own, found by SNMP, fails nothing).
  std::vector<asGroup> groups;
  std::vector<std::vector<size_t>> places;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    if (p.Source == "snmp") continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const asGroup& x) { return x.asID == p.ASID; });
    if (g == groups.end()) {
      g = groups.insert(groups.end(), asGroup{p.ASID, {}});
      places.emplace_back();
    }
    g->modelled.push_back(&p);
    places[static_cast<size_t>(g - groups.begin())].push_back(i);
  }
  const bool live = at == Time{};
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    std::vector<PageFailure> failures;
    for (const auto* p : g.modelled) {
      PageFailure f;
      f.sessions = {p};
      if (!p->ID.empty())
        f.ids.insert(p->ID);
      else
        f.addresses.emplace(p->DeviceID, p->PeerIP);
      auto lost = lostASes(ctx, st, asGroup{g.asID, {p}}, at);
      if (!lost) return std::unexpected(lost.error());
      f.lost = std::move(*lost);
      f.substituteType = {p->PeerType};
      failures.push_back(std::move(f));
    }
    uint32_t local_as = 0;
    if (auto as = st.GetAS(ctx, g.asID)) local_as = static_cast<uint32_t>(as->ASN);
    // A session's best paths are its router's: each router is walked on its own, its
    // pages re-selected for the sessions on it only, the pages of every router on the
    // request's workers at once (those of one router at a time in turn, the routers with
    // the most sessions first, so that the last pages are of the smaller walks).
    std::vector<std::string> routers = routersOf(g.modelled);
    std::map<std::string, size_t> sessions_of;
    for (const auto* p : g.modelled) ++sessions_of[p->DeviceID];
    std::stable_sort(routers.begin(), routers.end(), [&](const std::string& a, const std::string& b) {
      return sessions_of[a] > sessions_of[b];
    });
    // A page holds its router's sessions' paths of its prefixes: the page's budget is
    // shared by the most sessions a router has.
    const int limit = pageLimit(page_size, routers.empty() ? 1 : sessions_of[routers.front()]);
    std::vector<std::vector<size_t>> mine(routers.size());  // the failures on each router
    std::vector<std::vector<std::string>> walks;
    for (size_t ri = 0; ri < routers.size(); ++ri) {
      walks.push_back({routers[ri]});
      for (size_t k = 0; k < failures.size(); ++k)
        if (failures[k].sessions[0]->DeviceID == routers[ri]) mine[ri].push_back(k);
    }
    // The unreachable pairs of each failure, per worker (merged below).
    std::deque<std::vector<int64_t>> counts;
    std::mutex counts_mu;
    auto counts_of = [&](size_t worker) -> std::vector<int64_t>& {
      std::lock_guard lock(counts_mu);
      while (counts.size() <= worker) counts.emplace_back(failures.size(), 0);
      return counts[worker];
    };
    auto done = walkRouterPages(ctx, st, walks, g.asID, at, limit, requestWorkers(),
                                [&](size_t worker, size_t ri, const store::BGPRIBPage& page) -> Status {
                                  std::vector<int64_t>& n = counts_of(worker);
                                  const PageTexts texts(page);
                                  for (size_t k : mine[ri])
                                    reselectPage(page, texts, failures[k], live, local_as, false,
                                                 [&](const PageOutcome& o) {
                                                   if (o.newBest == nullptr) ++n[k];
                                                 });
                                  return Ok();
                                });
    if (!done) return std::unexpected(done.error());
    for (const auto& n : counts)
      for (size_t k = 0; k < n.size(); ++k) out[places[gi][k]] += n[k];
  }
  return out;
}

}  // namespace lantix::whatif
