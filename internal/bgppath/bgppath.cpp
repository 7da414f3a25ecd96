/*
 * Picks the best BGP path among candidates, names the step that decided, and counts the paths
 * equal to the winner. DecidingStep compares two paths; the selection uses it first to find a
 * winner per origin AS and then to compare those winners. The public overloads differ only in
 * where the loop verdicts come from, a scan of the AS path or flags given by the caller. Results
 * are pointers to the caller's candidates, so those must outlive the result.
 */
#include "internal/bgppath/bgppath.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/ipaddr.h"

namespace lantix::bgppath {

// 8 bytes of cost, 11 texts of 4, 6 numbers of 4 and 3 single-byte fields make 79, padded to 80.
// One more byte fits; any larger field breaks the build here.
static_assert(sizeof(BGPCandidate) == 80, "keep the held record small");

namespace {

// An unset preference therefore equals an explicit 100 and loses to 150.
uint32_t EffectiveLocalPref(const BGPCandidate& c) { return c.LocalPrefSet ? c.LocalPref : 100; }

// IPv4 before IPv6, then address bytes, then zone; <0, 0, >0.
int CompareAddr(const IPAddr& a, const IPAddr& b) {
  if (a.Family != b.Family) return a.Family < b.Family ? -1 : 1;
  // Only the first 4 bytes of an IPv4 address take part, so whatever the rest of the array holds
  // cannot affect the order.
  const size_t n = a.Family == 4 ? 4 : 16;
  if (int c = std::memcmp(a.Bytes.data(), b.Bytes.data(), n)) return c < 0 ? -1 : 1;
  if (a.Zone != b.Zone) return a.Zone < b.Zone ? -1 : 1;
  return 0;
}

// A null candidate is not eligible here, whereas LoopIneligible returns false for null. A local AS
// of 0 turns the loop rule off.
bool Eligible(const BGPCandidate* c, uint32_t local_as) {
  if (!c) return false;
  if (local_as != 0 && !c->IsLocRIB && HasASN(c->ASPath, local_as)) return false;
  return true;
}

}  // namespace

// Compares whole runs of digits by value; any other character ends a run. "650000" does not
// contain 65000, while "{65000,65001}" and "065000" do.
bool HasASN(std::string_view path, uint32_t asn) {
  uint64_t v = 0;
  bool in_run = false;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The extra round past the end supplies a space, which closes a run that reaches the end of
    // the text.
    const char c = i < path.size() ? path[i] : ' ';
    if (c >= '0' && c <= '9') {
      if (!in_run) v = 0;
      in_run = true;
      // Stops adding digits once the value exceeds 32 bits. It can no longer equal an ASN, and a
      // long run of digits cannot wrap round to one.
      if (v <= 0xFFFFFFFFull) v = v * 10 + static_cast<unsigned>(c - '0');
      continue;
    }
    if (in_run && v == asn) return true;
    in_run = false;
  }
  return false;
}

bool LoopIneligible(const BGPCandidate* c, uint32_t local_as) {
  if (!c || local_as == 0 || c->IsLocRIB) return false;
  return HasASN(c->ASPath, local_as);
}

// The first step on which the paths differ decides. A tie returns false, so neither argument beats
// the other and callers keep the one they already hold.
std::pair<bool, std::string_view> DecidingStep(const BGPCandidate& a, const BGPCandidate& b) {
  const uint32_t lpa = EffectiveLocalPref(a), lpb = EffectiveLocalPref(b);
  if (lpa != lpb) return {lpa > lpb, "local_pref"};
  if (a.ASPathLen != b.ASPathLen) return {a.ASPathLen < b.ASPathLen, "as_path_len"};
  if (a.Origin != b.Origin) return {a.Origin < b.Origin, "origin"};
  // MED counts only between paths of the same non-zero origin AS. This makes pairwise results
  // depend on the pairing, which is why selection groups by origin AS first.
  if (a.OriginAS != 0 && a.OriginAS == b.OriginAS && a.MED != b.MED) return {a.MED < b.MED, "med"};
  static const SharedText ebgp("ebgp");
  const bool ea = a.PeerType == ebgp, eb = b.PeerType == ebgp;
  if (ea != eb) return {ea, "ebgp_over_ibgp"};
  // Negative costs are all "unknown": -1 and -7 do not decide, and any known cost beats them.
  const bool ka = a.IGPCost >= 0, kb = b.IGPCost >= 0;
  if (ka || kb) {
    if (ka != kb) return {ka, "igp_cost"};
    if (a.IGPCost != b.IGPCost) return {a.IGPCost < b.IGPCost, "igp_cost"};
  }
  auto ra = ParseIPAddr(a.PeerRouterID), rb = ParseIPAddr(b.PeerRouterID);
  if (ra && rb) {
    int c = CompareAddr(*ra, *rb);
    if (c == 0) return {false, "tie"};
    return {c < 0, "router_id"};
  }
  if (ra) return {true, "router_id"};
  if (rb) return {false, "router_id"};
  if (a.PeerRouterID == b.PeerRouterID) return {false, "tie"};
  return {a.PeerRouterID < b.PeerRouterID, "router_id"};
}

namespace {

// Whether candidates[i] may be selected: present and, when the loop rule applies, free
// of the local AS (from `loops` when the caller gives them, else scanned here).
// A candidate past the end of `loops` counts as free of it.
struct eligibility {
  uint32_t local_as = 0;
  bool given = false;
  // A view of the caller's flags, read while the selection runs.
  LoopFlags loops;
  bool operator()(Candidates candidates, size_t i) const {
    const BGPCandidate* c = candidates[i];
    if (!c) return false;
    if (!given) return Eligible(c, local_as);
    return i >= loops.size() || loops[i] == 0;
  }
};

// The best of `candidates` leaving out `skip`.
const BGPCandidate* SelectBestPathSkipping(Candidates candidates, const eligibility& eligible,
                                           const BGPCandidate* skip) {
  if (candidates.empty()) return nullptr;
  // Group holders in first-seen order; origin ASes sorted afterwards. The buffer is
  // the thread's own, so a selection allocates nothing once it has grown.
  thread_local std::vector<std::pair<uint32_t, const BGPCandidate*>> groups;
  // Drops the pointers left by this thread's previous selection but keeps the storage.
  groups.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const BGPCandidate* c = candidates[i];
    if (c == skip || !eligible(candidates, i)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == c->OriginAS; });
    if (it == groups.end()) {
      groups.emplace_back(c->OriginAS, c);
    } else if (DecidingStep(*c, *it->second).first) {
      // Replaced only on a strict win, so the earlier of two tied candidates stays.
      it->second = c;
    }
  }
  if (groups.empty()) return nullptr;
  // Fixes the order in which winners meet, whatever the input order; on a tie the smaller origin
  // AS stays. Each origin AS occurs once, so the sort has no equal keys.
  std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const BGPCandidate* best = groups[0].second;
  for (size_t i = 1; i < groups.size(); ++i) {
    if (DecidingStep(*groups[i].second, *best).first) best = groups[i].second;
  }
  return best;
}

Selection SelectWithStep(Candidates candidates, const eligibility& eligible) {
  Selection s;
  s.Best = SelectBestPathSkipping(candidates, eligible, nullptr);
  if (!s.Best) return s;
  // Counts absent and ineligible entries too: one usable path among nulls yields "eligibility",
  // not "only_path".
  if (candidates.size() == 1) {
    s.Step = "only_path";
    return s;
  }
  // Runs the whole selection again without the best, so the runner-up can come from the best
  // path's own group.
  s.RunnerUp = SelectBestPathSkipping(candidates, eligible, s.Best);
  if (!s.RunnerUp) {
    s.Step = "eligibility";
    return s;
  }
  auto [wins, step] = DecidingStep(*s.Best, *s.RunnerUp);
  s.Step = (wins || step == "tie") ? step : "undetermined";
  return s;
}

// The loop rule here is the selection's own: a loop-ineligible path is no equal of the best.
int CountEqual(const BGPCandidate* best, Candidates candidates, const eligibility& eligible) {
  if (!best || candidates.empty()) return 0;
  int n = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const BGPCandidate* c = candidates[i];
    if (!c || !eligible(candidates, i)) continue;  // callers pass no absent entries; never dereference one
    if (EffectiveLocalPref(*c) != EffectiveLocalPref(*best)) continue;
    if (c->ASPathLen != best->ASPathLen || c->Origin != best->Origin) continue;
    if (best->OriginAS != 0 && best->OriginAS == c->OriginAS && best->MED != c->MED) continue;
    if (c->PeerType != best->PeerType) continue;
    const bool kc = c->IGPCost >= 0, kb = best->IGPCost >= 0;
    // Router IDs are not compared, so paths that differ only there count as equal. The best path
    // counts itself if it is in the list and eligible.
    if (kc != kb || (kc && c->IGPCost != best->IGPCost)) continue;
    ++n;
  }
  return n;
}

}  // namespace

const BGPCandidate* SelectBestPath(Candidates candidates, uint32_t local_as) {
  return SelectBestPathSkipping(candidates, eligibility{local_as, false, {}}, nullptr);
}

Selection SelectBestPathWithStep(Candidates candidates, uint32_t local_as) {
  return SelectWithStep(candidates, eligibility{local_as, false, {}});
}

Selection SelectBestPathWithStep(Candidates candidates, LoopFlags loops) {
  return SelectWithStep(candidates, eligibility{0, true, loops});
}

int CountECMP(const BGPCandidate* best, Candidates candidates, uint32_t local_as) {
  return CountEqual(best, candidates, eligibility{local_as, false, {}});
}

int CountECMP(const BGPCandidate* best, Candidates candidates, LoopFlags loops) {
  return CountEqual(best, candidates, eligibility{0, true, loops});
}

bool BestPathChanged(const BGPCandidate* o, const BGPCandidate* n) {
  // Two nulls are no change; one null is.
  if (!o || !n) return o != n;
  return o->PeerIP != n->PeerIP || o->TargetID != n->TargetID || o->NextHop != n->NextHop ||
         o->NextHopDeviceID != n->NextHopDeviceID || o->ASPath != n->ASPath || o->Origin != n->Origin ||
         EffectiveLocalPref(*o) != EffectiveLocalPref(*n) || o->MED != n->MED || o->OriginAS != n->OriginAS ||
         o->IGPCost != n->IGPCost || o->IsLocRIB != n->IsLocRIB || o->Communities != n->Communities;
}

uint8_t ParseOrigin(std::string_view text) {
  if (text == "igp") return 0;
  if (text == "egp") return 1;
  // Matching is case-sensitive, and unknown text gets the least preferred of the three codes.
  return 2;
}

std::string_view OriginString(uint8_t code) {
  switch (code) {
    case 0: return "igp";
    case 1: return "egp";
    default: return "incomplete";
  }
}

}  // namespace lantix::bgppath
