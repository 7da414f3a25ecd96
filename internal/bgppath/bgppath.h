// The BGP decision process as every part of the system applies it: pairwise steps
// ("local_pref", "as_path_len", "origin", "med", "ebgp_over_ibgp", "igp_cost",
// "router_id", "tie"), a winner per origin AS (where MED applies), then the winners
// compared in ascending origin-AS order. Pure functions over plain records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/bgppath/shared_text.h"

namespace lantix::bgppath {

// The texts are interned (SharedText, 4 bytes each): a full table shares its AS
// paths, community lists and per-peer fields, and a candidate takes 80 bytes.
struct BGPCandidate {
  int64_t IGPCost = -1;  // negative: unknown
  SharedText PeerIP;
  SharedText NextHop;
  SharedText ASPath;
  SharedText PeerType;  // "ebgp" or "ibgp"
  SharedText PeerRouterID;
  SharedText Communities;
  SharedText ExtCommunities;
  SharedText LargeCommunities;
  SharedText NextHopDeviceID;
  SharedText TargetID;
  SharedText SourcePeerID;
  uint32_t PathID = 0;
  uint32_t PeerAS = 0;
  int ASPathLen = 0;
  uint32_t LocalPref = 0;
  uint32_t MED = 0;
  uint32_t OriginAS = 0;
  uint8_t Origin = 0;  // 0 IGP, 1 EGP, 2 INCOMPLETE
  bool LocalPrefSet = false;  // when false the rules use 100
  bool IsLocRIB = false;
};

// Candidates by pointer; an absent entry is a null pointer.
using Candidates = std::span<const BGPCandidate* const>;

bool HasASN(std::string_view as_path, uint32_t asn);
bool LoopIneligible(const BGPCandidate* c, uint32_t local_as);
// (a wins, step text).
std::pair<bool, std::string_view> DecidingStep(const BGPCandidate& a, const BGPCandidate& b);
const BGPCandidate* SelectBestPath(Candidates candidates, uint32_t local_as);

struct Selection {
  const BGPCandidate* Best = nullptr;
  const BGPCandidate* RunnerUp = nullptr;
  std::string_view Step;
};
Selection SelectBestPathWithStep(Candidates candidates, uint32_t local_as);
int CountECMP(const BGPCandidate* best, Candidates candidates, uint32_t local_as);

// The same two with the loop rule already applied by the caller: `loops[i]` is
// LoopIneligible(candidates[i], local_as), so each AS path is scanned once however
// many passes the selection makes. `loops` has one entry per candidate.
using LoopFlags = std::span<const uint8_t>;
Selection SelectBestPathWithStep(Candidates candidates, LoopFlags loops);
int CountECMP(const BGPCandidate* best, Candidates candidates, LoopFlags loops);
bool BestPathChanged(const BGPCandidate* old_path, const BGPCandidate* new_path);
uint8_t ParseOrigin(std::string_view text);
std::string_view OriginString(uint8_t code);

}  // namespace lantix::bgppath
