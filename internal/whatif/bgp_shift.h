// What failing BGP sessions does to the stored best paths: every (prefix, router)
// whose best path came over a failed session picks a new one among its remaining
// received paths by the BGP decision rules, or is left without a path. The same
// re-selection, fed with IGP costs of a changed topology, finds the routers whose
// exit moves (hot potato).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/answer_list.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bgppath/bgppath.h"

namespace lantix::store {
class Store;
struct BGPPeer;
struct BGPRIBEntry;
struct BGPRIBPagePath;
struct PrefixDevicePair;
struct PrefixDeviceKey;
}  // namespace lantix::store

namespace lantix::whatif {

// The decision process's candidate of one received path of a RIB page, its texts taken
// from the page's shared texts (indexed by the path's text numbers).
void CandidateOfPagePath(const store::BGPRIBPagePath& e, const std::vector<bgppath::SharedText>& shared,
                         bgppath::BGPCandidate& c);

struct FailedPeerInfo {
  std::string PeerID, PeerIP;
  int64_t PeerAS = 0;
  std::string PeerType, Source;
};

struct BGPTransition {
  std::string NewPeerID, NewPeerIP;
  int64_t NewPeerAS = 0;
  int64_t PrefixCount = 0;
  std::string MappingMethod;  // filled by the traffic projection
};

struct BGPShiftSummary {
  std::vector<FailedPeerInfo> FailedPeers;
  int64_t AffectedPrefixes = 0;
  int64_t UnreachableCount = 0;
  std::vector<BGPTransition> Transitions;  // by prefix count, largest first, then peer ID
  std::vector<std::string> Notes;
};

struct BGPPrefixShift {
  std::string Prefix, OldPeerID, OldPeerIP;
  std::optional<std::string> NewPeerID, NewPeerIP;
  std::string OldNextHop;
  std::optional<std::string> NewNextHop;
  bool IsUnreachable = false;
  std::string DecisionStep;
};

struct BGPShiftResult {
  BGPShiftSummary Summary;
  // By prefix, then device ID (both as text): the first within the answer's bound.
  std::vector<BGPPrefixShift> PrefixShifts;
  size_t PrefixShiftsTotal = 0;  // the affected pairs, listed or not
  bool PrefixShiftsTruncated = false;
  bool IsApproximation = false;
};

// For a caller that reads only the summary: no shift record is built.
inline constexpr ListBound kCountShiftsOnly{0, 0};

void to_json(nlohmann::ordered_json& j, const FailedPeerInfo& v);
void to_json(nlohmann::ordered_json& j, const BGPTransition& v);
void to_json(nlohmann::ordered_json& j, const BGPShiftSummary& v);
void to_json(nlohmann::ordered_json& j, const BGPPrefixShift& v);
void to_json(nlohmann::ordered_json& j, const BGPShiftResult& v);

// The candidate of one stored received path (no next-hop device; IGP cost -1 when
// the entry has no metric).
bgppath::BGPCandidate ribEntryToCandidate(const store::BGPRIBEntry& e);

// The first step of the decision order at which the two paths differ ("no_alternative"
// without a new path); it does not say which of the two wins.
std::string decisionStep(const bgppath::BGPCandidate& old_best, const bgppath::BGPCandidate* new_best);

// True when the path's first AS is one of `lost`.
bool isASPathFromFailedASN(const std::string& as_path, const std::set<int64_t>& lost);

// The received paths of the pairs (live when `at` is zero, else at that instant),
// filed by (prefix, device). A long list is read in a few parts at once.
Result<std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>> ReadRIBEntries(
    const Context& ctx, store::Store& st, const std::vector<store::PrefixDevicePair>& pairs, const std::string& as_id,
    Time at);

// Fails the sessions (in order; a peer ID given twice counts once) and re-selects
// every best path that came over one of them. Each AS of the sessions is read with
// its own sessions, best paths, received paths and local AS, and the results merged
// in the order the ASes first appear. `at` zero: live tables; otherwise the history
// at that instant (the caller checks that full received-path history exists). Every
// pair is counted in the summary; `shifts` bounds the records listed. The sessions'
// best paths are read `page_size` prefixes at a time (what is held follows it; the
// answer does not).
inline constexpr int kBestPathPage = 20000;
Result<BGPShiftResult> SimulatePeerFailure(const Context& ctx, store::Store& st,
                                           const std::vector<store::BGPPeer>& peers, Time at, ListBound shifts = {},
                                           int page_size = kBestPathPage);

// The pairs left without a path when each session fails on its own (the summary's
// unreachable count of SimulatePeerFailure of that session alone), in the order of
// `peers`. The sessions of one AS are re-selected together over one walk of their
// routers' received paths: each page is read once for all of them.
Result<std::vector<int64_t>> CountUnreachableOfEachPeer(const Context& ctx, store::Store& st,
                                                        const std::vector<store::BGPPeer>& peers, Time at,
                                                        int page_size = kBestPathPage);

}  // namespace lantix::whatif
