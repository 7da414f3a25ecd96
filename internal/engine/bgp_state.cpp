#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <set>

#include <simdjson.h>

#include "internal/base/fnv.h"
#include "internal/bus/json.h"
#include "internal/engine/bgp_state.h"
#include "internal/engine/bgp_text_copy.h"

namespace lantix::engine {

namespace {

size_t mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t bgpKeyHash::operator()(const bgpScopeKey& k) const {
  return mix(mix(std::hash<std::string>{}(k.ASID), std::hash<std::string>{}(k.RDID)), k.Shard);
}
size_t bgpKeyHash::operator()(const bgpCandidateKey& k) const {
  return mix(mix(std::hash<bgppath::SharedText>{}(k.TargetID), std::hash<bgppath::SharedText>{}(k.PeerIP)),
             std::hash<int64_t>{}(k.PathID));
}
size_t bgpKeyHash::operator()(const bestPathKey& k) const {
  return mix(std::hash<std::string>{}(k.Prefix), std::hash<std::string>{}(k.DeviceID));
}

bgpDecisionRules& bgpRules() {
  static bgpDecisionRules rules;
  return rules;
}

// ---- scope tables ----

// A new field of the record must join candidateHash and sameRecord below, or records
// that differ in it would be held as one.
static_assert(sizeof(bgppath::BGPCandidate) == 80, "every field of the record is hashed and compared");
static_assert(sizeof(heldCandidate) <= 88, "a held candidate must stay within 96 bytes of heap");

namespace {

uint64_t mix64(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 32);
}

uint64_t pair32(uint32_t a, uint32_t b) { return uint64_t{a} << 32 | b; }

size_t candidateHash(const bgppath::BGPCandidate& c) {
  uint64_t h = static_cast<uint64_t>(c.IGPCost);
  h = mix64(h, pair32(c.PeerIP.id(), c.NextHop.id()));
  h = mix64(h, pair32(c.ASPath.id(), c.PeerType.id()));
  h = mix64(h, pair32(c.PeerRouterID.id(), c.Communities.id()));
  h = mix64(h, pair32(c.ExtCommunities.id(), c.LargeCommunities.id()));
  h = mix64(h, pair32(c.NextHopDeviceID.id(), c.TargetID.id()));
  h = mix64(h, pair32(c.SourcePeerID.id(), c.PathID));
  h = mix64(h, pair32(c.PeerAS, static_cast<uint32_t>(c.ASPathLen)));
  h = mix64(h, pair32(c.LocalPref, c.MED));
  h = mix64(h, pair32(c.OriginAS, uint32_t{c.Origin} | uint32_t{c.LocalPrefSet} << 8 | uint32_t{c.IsLocRIB} << 16));
  return static_cast<size_t>(h);
}

bool sameRecord(const bgppath::BGPCandidate& a, const bgppath::BGPCandidate& b) {
  return a.IGPCost == b.IGPCost && a.PeerIP == b.PeerIP && a.NextHop == b.NextHop && a.ASPath == b.ASPath &&
         a.PeerType == b.PeerType && a.PeerRouterID == b.PeerRouterID && a.Communities == b.Communities &&
         a.ExtCommunities == b.ExtCommunities && a.LargeCommunities == b.LargeCommunities &&
         a.NextHopDeviceID == b.NextHopDeviceID && a.TargetID == b.TargetID && a.SourcePeerID == b.SourcePeerID &&
         a.PathID == b.PathID && a.PeerAS == b.PeerAS && a.ASPathLen == b.ASPathLen && a.LocalPref == b.LocalPref &&
         a.MED == b.MED && a.OriginAS == b.OriginAS && a.Origin == b.Origin && a.LocalPrefSet == b.LocalPrefSet &&
         a.IsLocRIB == b.IsLocRIB;
}

struct recordHash {
  using is_transparent = void;
  size_t operator()(const heldCandidate* p) const noexcept { return candidateHash(*p); }
  size_t operator()(const bgppath::BGPCandidate& c) const noexcept { return candidateHash(c); }
};

struct recordEq {
  using is_transparent = void;
  bool operator()(const heldCandidate* a, const heldCandidate* b) const noexcept { return a == b; }
  bool operator()(const bgppath::BGPCandidate& c, const heldCandidate* p) const noexcept { return sameRecord(c, *p); }
  bool operator()(const heldCandidate* p, const bgppath::BGPCandidate& c) const noexcept { return sameRecord(c, *p); }
};

// The held records, in shards so that the workers of different scopes seldom wait on
// one lock. A record's shard comes from the top bits of its hash, its place in the
// shard's table from the low ones.
constexpr unsigned kRecordShardBits = 6;
struct recordShard {
  recordShard() { records.max_load_factor(0.8f); }
  std::mutex mu;
  tsl::robin_set<const heldCandidate*, recordHash, recordEq, std::allocator<const heldCandidate*>, true> records;
};

// Never destroyed: candidates may be dropped by static objects during exit.
recordShard* recordShards() {
  static auto* s = new recordShard[size_t{1} << kRecordShardBits];
  return s;
}

recordShard& shardOf(size_t hash) { return recordShards()[static_cast<uint64_t>(hash) >> (64 - kRecordShardBits)]; }

}  // namespace

CandidatePtr makeCandidate(bgppath::BGPCandidate c) {
  const size_t hash = candidateHash(c);
  recordShard& shard = shardOf(hash);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.records.find(c, hash); it != shard.records.end()) {
    (*it)->refs.fetch_add(1, std::memory_order_relaxed);
    return CandidatePtr(*it, CandidatePtr::adopt{});
  }
  auto* p = new heldCandidate(std::move(c));
  p->refs.store(1, std::memory_order_relaxed);
  try {
    shard.records.insert(p);
  } catch (...) {
    delete p;
    throw;
  }
  return CandidatePtr(p, CandidatePtr::adopt{});
}

void CandidatePtr::releaseLast(const heldCandidate* p) noexcept {
  recordShard& shard = shardOf(candidateHash(*p));
  {
    std::lock_guard lock(shard.mu);
    // Another holder may have taken the record from the table meanwhile.
    if (p->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    shard.records.erase(p);
  }
  delete p;
}

namespace {
std::atomic<uint64_t> pathStamps{0};
}  // namespace

uint64_t nextPathStamp() { return pathStamps.fetch_add(1, std::memory_order_relaxed) + 1; }

size_t heldCandidateRecords() {
  size_t n = 0;
  for (size_t i = 0; i < (size_t{1} << kRecordShardBits); ++i) {
    recordShard& s = recordShards()[i];
    std::lock_guard lock(s.mu);
    n += s.records.size();
  }
  return n;
}

namespace {

bool hasKey(const bgppath::BGPCandidate& c, const bgpCandidateKey& key) {
  return c.PathID == key.PathID && c.PeerIP == key.PeerIP && c.TargetID == key.TargetID;
}

}  // namespace

bgpSelected* bgpPrefixState::findBest(const bgppath::SharedText& device) {
  for (auto& sel : best) {
    if (sel.device == device) return &sel;
  }
  return nullptr;
}

const bgpSelected* bgpPrefixState::findBest(const bgppath::SharedText& device) const {
  return const_cast<bgpPrefixState*>(this)->findBest(device);
}

bool bgpPrefixState::eraseBest(const bgppath::SharedText& device) {
  for (size_t i = 0; i < best.size(); ++i) {
    if (best[i].device == device) {
      best.erase(i);
      return true;
    }
  }
  return false;
}

bgpScopeState::bgpScopeState() { candidates.max_load_factor(0.8f); }

const CandidatePtr* bgpScopeState::findCandidate(std::string_view prefix, const bgpCandidateKey& key) const {
  const bgppath::SharedText p = bgppath::SharedText::Find(prefix);
  if (p.empty()) return nullptr;
  auto it = candidates.find(p);
  if (it == candidates.end()) return nullptr;
  for (const auto& c : it->second.paths) {
    if (hasKey(*c, key)) return &static_cast<const CandidatePtr&>(c);
  }
  return nullptr;
}

namespace {

// A path found free of a local AS stays free of it under the same AS path: the record
// that replaces it (most often the same route with another MED) takes the verdict
// instead of scanning its path again. A verdict given for a Loc-RIB path (free of
// any AS) passes only to another one.
void carryLoopVerdict(const bgppath::BGPCandidate* from, const bgppath::BGPCandidate* to) {
  const auto* f = static_cast<const heldCandidate*>(from);
  const auto* t = static_cast<const heldCandidate*>(to);
  if (f == t || f->ASPath != t->ASPath || (f->IsLocRIB && !t->IsLocRIB)) return;
  const uint32_t as = f->loopFreeOf.load(std::memory_order_relaxed);
  if (as != 0 && t->loopFreeOf.load(std::memory_order_relaxed) == 0) t->loopFreeOf.store(as, std::memory_order_relaxed);
}

}  // namespace

void bgpScopeState::putCandidate(const bgppath::SharedText& prefix, const bgpCandidateKey& key, CandidatePtr c) {
  auto& list = candidates[prefix].paths;
  for (auto& old : list) {
    if (hasKey(*old, key)) {
      if (c) carryLoopVerdict(old.get(), c.get());
      old = std::move(c);  // a fresh number
      return;
    }
  }
  list.emplace_back(std::move(c));
  ++held_;
  peerPrefixes[key].insert(prefix);
}

void bgpScopeState::putCandidate(const bgppath::SharedText& prefix, CandidatePtr c) {
  auto& list = candidates[prefix].paths;
  for (auto& old : list) {
    if (old->PathID == c->PathID && old->PeerIP == c->PeerIP && old->TargetID == c->TargetID) {
      carryLoopVerdict(old.get(), c.get());
      old = std::move(c);  // a fresh number
      return;
    }
  }
  bgpCandidateKey key{c->TargetID, c->PeerIP, c->PathID};
  list.emplace_back(std::move(c));
  ++held_;
  peerPrefixes[std::move(key)].insert(prefix);
}

CandidatePtr bgpScopeState::removeCandidate(const bgppath::SharedText& prefix, const bgpCandidateKey& key) {
  auto it = candidates.find(prefix);
  if (it == candidates.end()) return nullptr;
  auto& list = it.value().paths;
  for (size_t i = 0; i < list.size(); ++i) {
    if (hasKey(*list[i], key)) {
      CandidatePtr out = list[i].take();
      list.erase(i);
      --held_;
      // The selections stay until the prefix is recomputed.
      if (list.empty() && it->second.best.empty()) candidates.erase(it);
      if (auto pp = peerPrefixes.find(key); pp != peerPrefixes.end()) {
        pp->second.erase(prefix);
        if (pp->second.empty()) peerPrefixes.erase(pp);
      }
      return out;
    }
  }
  return nullptr;
}

std::vector<std::pair<bgppath::SharedText, CandidatePtr>> bgpScopeState::removeKey(const bgpCandidateKey& key) {
  std::vector<std::pair<bgppath::SharedText, CandidatePtr>> out;
  auto pp = peerPrefixes.find(key);
  if (pp == peerPrefixes.end()) return out;
  bgpPrefixSet prefixes = std::move(pp->second);
  peerPrefixes.erase(pp);
  out.reserve(prefixes.size());
  for (const auto& prefix : prefixes) {
    auto it = candidates.find(prefix);
    if (it == candidates.end()) continue;
    auto& list = it.value().paths;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!hasKey(*list[i], key)) continue;
      out.emplace_back(prefix, list[i].take());
      list.erase(i);
      --held_;
      if (list.empty() && it->second.best.empty()) candidates.erase(it);
      break;
    }
  }
  return out;
}

size_t bgpScopeState::candidateCount() const { return held_; }

size_t bgpScopeState::bestPathCount() const {
  size_t n = 0;
  for (const auto& [p, e] : candidates) n += e.best.size();
  return n;
}

bool bgpScopeState::holdsPrefix(std::string_view prefix) const {
  const bgppath::SharedText p = bgppath::SharedText::Find(prefix);
  return !p.empty() && candidates.contains(p);
}

const bgpSelected* bgpScopeState::findBestPath(std::string_view prefix, std::string_view device) const {
  const bgppath::SharedText p = bgppath::SharedText::Find(prefix), d = bgppath::SharedText::Find(device);
  if (p.empty() || d.empty()) return nullptr;
  auto it = candidates.find(p);
  return it == candidates.end() ? nullptr : it->second.findBest(d);
}

bool bgpScopeState::eraseBestPath(std::string_view prefix, std::string_view device) {
  const bgppath::SharedText p = bgppath::SharedText::Find(prefix), d = bgppath::SharedText::Find(device);
  if (p.empty() || d.empty()) return false;
  auto it = candidates.find(p);
  if (it == candidates.end() || !it.value().eraseBest(d)) return false;
  if (it->second.paths.empty() && it->second.best.empty()) candidates.erase(it);
  return true;
}

std::vector<bestPathKey> bgpScopeState::eraseDeviceBestPaths(const bgppath::SharedText& device) {
  std::vector<bestPathKey> out;
  for (auto it = candidates.begin(); it != candidates.end();) {
    if (it.value().eraseBest(device)) out.push_back({it->first.str(), device.str()});
    if (it->second.paths.empty() && it->second.best.empty()) {
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

// A row's text written over the one it held (the sources are interned texts and the
// caller's IDs, never the row's own).
void putText(std::string& s, std::string_view v) { assignText(s, v); }

void setText(std::optional<std::string>& o, std::string_view v) {
  if (v.empty()) {
    o.reset();
  } else if (o) {
    putText(*o, v);
  } else {
    o.emplace(v);
  }
}

// Rows kept between uses, one list per kind and thread; a list longer than this is
// let go (a peer down's or a dump's one-off giant).
constexpr size_t kKeptRows = 65536;

template <typename Row>
std::vector<Row>& keptRows() {
  thread_local std::vector<Row> rows;
  return rows;
}

template <typename Row>
std::vector<Row> takeRows() {
  return std::exchange(keptRows<Row>(), {});
}

// Joins `rows` to the kept ones (moving the shorter list), up to the bound.
template <typename Row>
void keepRows(std::vector<Row>& rows) {
  auto& kept = keptRows<Row>();
  if (rows.size() > kept.size()) kept.swap(rows);
  for (auto& r : rows) {
    if (kept.size() >= kKeptRows) break;
    kept.push_back(std::move(r));
  }
  rows.clear();
}

// Writes rows front to back into a list that may hold earlier rows; `finish` puts
// the ones not written again back among the kept rows.
template <typename Row>
class rowWriter {
 public:
  explicit rowWriter(std::vector<Row>& out) : out_(out) {}
  Row& next() {
    if (n_ < out_.size()) return out_[n_++];
    ++n_;
    return out_.emplace_back();
  }
  void finish() {
    if (n_ == out_.size()) return;
    std::vector<Row> rest(std::make_move_iterator(out_.begin() + static_cast<std::ptrdiff_t>(n_)),
                          std::make_move_iterator(out_.end()));
    out_.resize(n_);
    keepRows(rest);
  }

 private:
  std::vector<Row>& out_;
  size_t n_ = 0;
};

}  // namespace

void recycleBGPRows(std::vector<store::BGPBestPath>& rows) { keepRows(rows); }
void recycleBGPRows(std::vector<store::BGPRIBEntry>& rows) { keepRows(rows); }

void fillBestPath(store::BGPBestPath& p, std::string_view asID, std::string_view rdID, std::string_view prefix,
                  std::string_view deviceID, const bgppath::BGPCandidate& best, int ecmpCount, std::string_view step) {
  putText(p.ASID, asID);
  putText(p.RoutingDomainID, rdID);
  putText(p.Prefix, prefix);
  putText(p.DeviceID, deviceID);
  putText(p.NextHop, best.NextHop.view());
  setText(p.NextHopDeviceID, best.NextHopDeviceID.view());
  if (best.OriginAS != 0) {
    p.OriginAS = best.OriginAS;
  } else {
    p.OriginAS.reset();
  }
  putText(p.ASPath, best.ASPath.view());
  p.LocalPref = static_cast<int32_t>(best.LocalPrefSet ? best.LocalPref : 100);
  p.MED = static_cast<int32_t>(best.MED);
  putText(p.Communities, best.Communities.view());
  setText(p.SourcePeerID, best.SourcePeerID.view());
  p.SourcePeerType.reset();
  if (best.IGPCost >= 0) {
    p.IGPMetric = static_cast<int32_t>(best.IGPCost);
  } else {
    p.IGPMetric.reset();
  }
  putText(p.Source, best.IsLocRIB ? "loc_rib" : "inferred");
  p.ECMPCount = ecmpCount;
  putText(p.DecidingStep, step);
  p.PathCount = 0;
  p.UpdatedAt = {};
  p.DeviceHostname.clear();
}

void fillRIBEntry(store::BGPRIBEntry& e, const bgppath::BGPCandidate& c, std::string_view prefix, bool isBest) {
  putText(e.PeerID, c.SourcePeerID.view());
  putText(e.Prefix, prefix);
  e.PathID = static_cast<int32_t>(c.PathID);
  putText(e.NextHop, c.NextHop.view());
  putText(e.ASPath, c.ASPath.view());
  e.ASPathLen = c.ASPathLen;
  putText(e.Origin, bgpRules().OriginString(c.Origin));
  if (c.LocalPrefSet) {
    e.LocalPref = static_cast<int32_t>(c.LocalPref);
  } else {
    e.LocalPref.reset();
  }
  e.MED = static_cast<int32_t>(c.MED);
  putText(e.Communities, c.Communities.view());
  putText(e.ExtCommunities, c.ExtCommunities.view());
  putText(e.LargeCommunities, c.LargeCommunities.view());
  e.IsBest = isBest;
  if (c.OriginAS != 0) {
    e.OriginAS = c.OriginAS;
  } else {
    e.OriginAS.reset();
  }
  if (c.IGPCost >= 0) {
    e.IGPMetric = static_cast<int32_t>(c.IGPCost);
  } else {
    e.IGPMetric.reset();
  }
  e.FirstSeen = {};
  e.LastSeen = {};
  putText(e.PeerIP, c.PeerIP.view());
  e.PeerAS = c.PeerAS;
  setText(e.PeerRouterID, c.PeerRouterID.view());
  putText(e.PeerType, c.PeerType.view());
  e.ROAStatus.clear();
}

store::BGPBestPath candidateToBestPath(const std::string& asID, const std::string& rdID, uint32_t localAS,
                                       std::string_view prefix, std::string_view deviceID,
                                       const bgppath::BGPCandidate& best, bgppath::Candidates group,
                                       std::string_view step) {
  const auto& rules = bgpRules();
  std::vector<uint8_t> loops(group.size());
  for (size_t i = 0; i < group.size(); ++i) loops[i] = rules.LoopIneligible(group[i], localAS) ? 1 : 0;
  store::BGPBestPath p;
  fillBestPath(p, asID, rdID, prefix, deviceID, best, rules.CountECMP(&best, group, loops), step);
  return p;
}

store::BGPRIBEntry candidateToRIBEntry(const bgppath::BGPCandidate& c, std::string_view prefix, bool isBest) {
  store::BGPRIBEntry e;
  fillRIBEntry(e, c, prefix, isBest);
  return e;
}

// What recomputeBatch asks of the recomputation besides the selections.
struct bgpScopeState::batchParts {
  const bgpPathSet* written = nullptr;
  std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>>* moas = nullptr;
  rowWriter<store::BGPRIBEntry>* rib = nullptr;
};

bgpRecomputeResult bgpScopeState::recomputeBestPaths(const std::string& asID, const std::string& rdID,
                                                     uint32_t localAS, const bgpPrefixSet& changed,
                                                     const TargetDeviceMap& devices) {
  bgpRecomputeResult out;
  recompute(asID, rdID, localAS, changed, devices, out, nullptr);
  return out;
}

bgpScopeState::batchOutcome bgpScopeState::recomputeBatch(const std::string& asID, const std::string& rdID,
                                                          uint32_t localAS, const bgpPrefixSet& changed,
                                                          const TargetDeviceMap& devices, const bgpPathSet& written) {
  batchOutcome out;
  out.rib = takeRows<store::BGPRIBEntry>();
  rowWriter<store::BGPRIBEntry> rows(out.rib);
  out.rib.reserve(written.size() + 2 * changed.size());
  out.moas.second.reserve(changed.size());
  batchParts parts{&written, &out.moas, &rows};
  recompute(asID, rdID, localAS, changed, devices, out.rc, &parts);
  rows.finish();
  return out;
}

void bgpScopeState::recompute(const std::string& asID, const std::string& rdID, uint32_t localAS,
                              const bgpPrefixSet& changed, const TargetDeviceMap& devices, bgpRecomputeResult& out,
                              batchParts* batch) {
  out.upserts = takeRows<store::BGPBestPath>();
  rowWriter<store::BGPBestPath> upserts(out.upserts);
  out.upserts.reserve(changed.size());
  const auto& rules = bgpRules();
  std::vector<uint8_t> loops;  // the loop rule's verdict on each candidate of a group
  // The distinct devices that may hold a best path: only these are judged (a device
  // whose target is not cached right now keeps its selections).
  std::vector<bgppath::SharedText> allDevices;
  for (const auto& [t, d] : devices) {
    if (std::find(allDevices.begin(), allDevices.end(), d) == allDevices.end()) allDevices.push_back(d);
  }
  auto known = [&](const bgppath::SharedText& d) {
    return std::find(allDevices.begin(), allDevices.end(), d) != allDevices.end();
  };
  // A removal that did not reach the store earlier is sent again.
  auto unstored = [&](const bgppath::SharedText& prefix, const bgppath::SharedText& device) {
    if (unstoredDeletes.empty()) return false;
    bestPathKey key{prefix.str(), device.str()};
    return unstoredDeletes.erase(key) > 0;
  };
  // The loop rule's verdict; with the standard rule a path found free of the local AS
  // keeps that answer for the next prefix and recomputation that holds it.
  using loopRule = bool (*)(const bgppath::BGPCandidate*, uint32_t);
  const loopRule* given = rules.LoopIneligible.target<loopRule>();
  const bool standardLoopRule = given && *given == &bgppath::LoopIneligible;
  auto loopIneligible = [&](const heldCandidate* c) {
    if (!standardLoopRule) return rules.LoopIneligible(c, localAS);
    if (localAS != 0 && c->loopFreeOf.load(std::memory_order_relaxed) == localAS) return false;
    const bool loop = bgppath::LoopIneligible(c, localAS);
    if (!loop && localAS != 0) c->loopFreeOf.store(localAS, std::memory_order_relaxed);
    return loop;
  };
  // The step texts repeat: interned once per run of equal values.
  bgppath::SharedText lastStep;
  auto stepText = [&](std::string_view step) -> const bgppath::SharedText& {
    if (lastStep.view() != step) lastStep = bgppath::SharedText(step);
    return lastStep;
  };

  // A selection is kept without judging it again when nothing it was made of can
  // have changed: the rules are the standard ones, the device map and the local AS
  // are those of the recomputation that made or confirmed it, its group has as many
  // paths as then, and every one of them was placed before it (a path's number is
  // older than the selection's). Under one map a group's paths are those of its
  // device's targets, so a path that was not in the group then is newer, or was in it
  // and the count would differ: the same count, all older, is the same group. No
  // pointer or address is compared: a freed record's memory may hold another.
  using selectRule = bgppath::Selection (*)(bgppath::Candidates, bgppath::LoopFlags);
  using changedRule = bool (*)(const bgppath::BGPCandidate*, const bgppath::BGPCandidate*);
  const selectRule* givenSelect = rules.SelectBestPathWithStep.target<selectRule>();
  const changedRule* givenChanged = rules.BestPathChanged.target<changedRule>();
  const bool standardRules = standardLoopRule && givenSelect &&
                             *givenSelect == &bgpDecisionRules::StandardSelection && givenChanged &&
                             *givenChanged == &bgppath::BestPathChanged;
  if (localAS != lastLocalAS_ || devices != lastDevices_) {
    lastDevices_ = devices;
    lastLocalAS_ = localAS;
    inputsChangedAt_ = nextPathStamp();
  }
  const uint64_t callStamp = nextPathStamp();

  // The candidates of one prefix by device, with the newest number of their paths;
  // entries past `used` are spare buffers.
  // (The device is the map's own text, which outlives the call: no count is taken per
  // path and prefix.)
  struct deviceGroup {
    const bgppath::SharedText* device = nullptr;
    std::vector<const bgppath::BGPCandidate*> paths;
    uint64_t newest = 0;
  };
  std::vector<deviceGroup> groups;
  size_t used = 0;
  auto madeOf = [&](const deviceGroup& g) -> uint64_t {
    return standardRules && g.paths.size() < 256 ? callStamp << 8 | g.paths.size() : 0;
  };
  auto sameInputs = [&](const bgpSelected& sel, const deviceGroup& g) {
    const uint64_t at = sel.made >> 8;
    return standardRules && sel.made != 0 && at > inputsChangedAt_ && (sel.made & 0xff) == g.paths.size() &&
           g.newest < at;
  };
  // For a batch: each path's group (kNoGroup: its target has no device now), the
  // paths selected before, the origins of the MOAS check.
  constexpr size_t kNoGroup = ~size_t{0};
  std::vector<size_t> pathGroup;
  std::vector<const bgppath::BGPCandidate*> before;
  std::vector<uint32_t> origins;
  // The entries are found first, and each path list asked for from memory ahead of
  // its use (each path too, a prefix ahead): a batch's prefixes lie anywhere in a
  // large table, and one cache miss waited on after another was most of the time.
  // Nothing is inserted into the table until the end, so the entries stay put; the
  // entries left empty are removed then.
  std::vector<bgpPrefixState*> entries;
  entries.reserve(changed.size());
  for (const auto& prefix : changed) {
    auto it = candidates.find(prefix);
    if (it == candidates.end()) {
      entries.push_back(nullptr);
      continue;
    }
    entries.push_back(&it.value());
    __builtin_prefetch(it->second.paths.begin());
    __builtin_prefetch(it->second.best.begin());
  }
  bool emptied = false;
  size_t k = 0;
  for (const auto& prefix : changed) {
    bgpPrefixState* const found = entries[k++];
    if (k < entries.size() && entries[k]) {
      for (const auto& c : entries[k]->paths) __builtin_prefetch(c.get());
    }
    if (!found) {
      // Nothing held: only removals that have yet to reach the store remain.
      if (!unstoredDeletes.empty()) {
        for (const auto& d : allDevices) {
          if (unstored(prefix, d)) out.deletes.push_back({prefix.str(), d.str()});
        }
      }
      if (batch) batch->moas->second.push_back(prefix.str());
      continue;
    }
    bgpPrefixState& entry = *found;
    if (batch) {
      before.clear();
      for (const auto& b : entry.best) before.push_back(b.path.get());
      pathGroup.clear();
    }
    used = 0;
    for (const auto& cand : entry.paths) {
      auto dev = devices.find(cand->TargetID);
      if (dev == devices.end()) {
        if (batch) pathGroup.push_back(kNoGroup);
        continue;
      }
      size_t g = 0;
      while (g < used && *groups[g].device != dev->second) ++g;
      if (g == used) {
        if (used == groups.size()) groups.emplace_back();
        groups[used].device = &dev->second;
        groups[used].paths.clear();
        groups[used].newest = 0;
        ++used;
      }
      groups[g].paths.push_back(cand.get());
      groups[g].newest = std::max(groups[g].newest, cand.stamp());
      if (batch) pathGroup.push_back(g);
    }
    // Devices that hold a selection here but no candidate any more lose it.
    for (size_t b = 0; b < entry.best.size();) {
      const bgppath::SharedText& device = entry.best[b].device;  // used up before the erase
      bool held = !known(device);
      for (size_t g = 0; g < used && !held; ++g) held = *groups[g].device == device;
      if (held) {
        ++b;
        continue;
      }
      unstored(prefix, device);
      out.deletes.push_back({prefix.str(), device.str()});
      entry.best.erase(b);
    }
    if (!unstoredDeletes.empty()) {
      for (const auto& d : allDevices) {
        bool held = false;
        for (size_t g = 0; g < used && !held; ++g) held = *groups[g].device == d;
        if (!held && unstored(prefix, d)) out.deletes.push_back({prefix.str(), d.str()});
      }
    }
    for (size_t g = 0; g < used; ++g) {
      const bgppath::SharedText& device = *groups[g].device;
      const auto& group = groups[g].paths;
      loops.resize(group.size());
      for (size_t i = 0; i < group.size(); ++i) {
        const auto* c = group[i];
        loops[i] = loopIneligible(static_cast<const heldCandidate*>(c)) ? 1 : 0;
        if (loops[i]) out.loops.push_back({prefix.str(), device.str(), c->PeerIP.str(), c->PeerAS, c->ASPath.str()});
      }
      const bgppath::Candidates cands(group.data(), group.size());
      bgpSelected* cur = entry.findBest(device);
      if (cur && sameInputs(*cur, groups[g])) {
        ++keptSelections;
        continue;
      }
      bgppath::Selection sel = rules.SelectBestPathWithStep(cands, loops);
      if (!sel.Best) {
        const bool had = cur != nullptr;
        if (cur) entry.eraseBest(device);
        if (unstored(prefix, device) || had) out.deletes.push_back({prefix.str(), device.str()});
        continue;
      }
      // The held pointer of the selected object (taken only where it is not held
      // already: each count taken and dropped is an atomic step).
      const CandidatePtr* bestPtr = nullptr;
      for (const auto& c : entry.paths) {
        if (c.get() == sel.Best) {
          bestPtr = &static_cast<const CandidatePtr&>(c);
          break;
        }
      }
      const bgppath::BGPCandidate* old = cur ? cur->path.get() : nullptr;
      if (cur && !rules.BestPathChanged(old, sel.Best) && cur->step == sel.Step) {
        if (old != sel.Best) cur->path = bestPtr ? *bestPtr : CandidatePtr();
        cur->made = madeOf(groups[g]);
        continue;
      }
      if (cur) {
        if (old != sel.Best) cur->path = bestPtr ? *bestPtr : CandidatePtr();
        cur->step = stepText(sel.Step);
        cur->made = madeOf(groups[g]);
      } else {
        entry.best.push_back(
            bgpSelected{bestPtr ? *bestPtr : CandidatePtr(), device, stepText(sel.Step), madeOf(groups[g])});
      }
      unstored(prefix, device);
      fillBestPath(upserts.next(), asID, rdID, prefix, device, *sel.Best, rules.CountECMP(sel.Best, cands, loops),
                   sel.Step);
    }
    if (batch) {
      // The origins of the prefix's paths and the device of the first path that has one.
      origins.clear();
      const bgppath::SharedText* moasDevice = nullptr;
      for (size_t i = 0; i < entry.paths.size(); ++i) {
        const auto& c = entry.paths[i];
        if (c->OriginAS != 0 && std::find(origins.begin(), origins.end(), c->OriginAS) == origins.end()) {
          origins.push_back(c->OriginAS);
        }
        if (!moasDevice && pathGroup[i] != kNoGroup) moasDevice = groups[pathGroup[i]].device;
      }
      if (origins.size() >= 2) {
        std::sort(origins.begin(), origins.end());
        batch->moas->first.push_back({prefix.str(), origins, moasDevice ? moasDevice->str() : std::string()});
      } else {
        batch->moas->second.push_back(prefix.str());
      }
      // The rows that change: the paths the batch wrote and those whose flag turned.
      for (size_t i = 0; i < entry.paths.size(); ++i) {
        const auto& c = entry.paths[i];
        if (c->SourcePeerID.empty()) continue;
        bool best = false;
        if (pathGroup[i] != kNoGroup) {
          const bgpSelected* b = entry.findBest(*groups[pathGroup[i]].device);
          best = b && b->path.get() == c.get();
        }
        const bool was = std::find(before.begin(), before.end(), c.get()) != before.end();
        if (best == was && !batch->written->contains(prefix, c.get())) continue;
        fillRIBEntry(batch->rib->next(), *c, prefix, best);
      }
    }
    emptied = emptied || (entry.paths.empty() && entry.best.empty());
  }
  if (emptied) {
    for (const auto& prefix : changed) {
      auto it = candidates.find(prefix);
      if (it != candidates.end() && it->second.paths.empty() && it->second.best.empty()) candidates.erase(it);
    }
  }
  upserts.finish();
}

std::vector<store::BGPRIBEntry> bgpScopeState::snapshotRIBEntries(const bgpPrefixSet& changed,
                                                                  const TargetDeviceMap& devices) const {
  std::vector<store::BGPRIBEntry> out = takeRows<store::BGPRIBEntry>();
  rowWriter<store::BGPRIBEntry> rows(out);
  // About as many rows per prefix as the scope holds paths per prefix.
  out.reserve(changed.size() * (candidates.empty() ? 1 : held_ / candidates.size() + 1));
  // As in the recomputation: the entries found first, their paths asked for ahead.
  std::vector<const bgpPrefixState*> entries;
  entries.reserve(changed.size());
  for (const auto& prefix : changed) {
    auto it = candidates.find(prefix);
    entries.push_back(it == candidates.end() ? nullptr : &it->second);
    if (it != candidates.end()) __builtin_prefetch(it->second.paths.begin());
  }
  size_t k = 0;
  for (const auto& prefix : changed) {
    const bgpPrefixState* entry = entries[k++];
    if (k < entries.size() && entries[k]) {
      for (const auto& c : entries[k]->paths) __builtin_prefetch(c.get());
    }
    if (!entry) continue;
    for (const auto& c : entry->paths) {
      if (c->SourcePeerID.empty()) continue;
      bool best = false;
      if (auto dev = devices.find(c->TargetID); dev != devices.end()) {
        const bgpSelected* b = entry->findBest(dev->second);
        best = b && b->path.get() == c.get();
      }
      fillRIBEntry(rows.next(), *c, prefix, best);
    }
  }
  rows.finish();
  return out;
}

bgpPathSet bgpScopeState::selectedPaths(const bgpPrefixSet& changed) const {
  bgpPathSet out;
  out.reserve(changed.size() * 2);
  for (const auto& prefix : changed) {
    auto it = candidates.find(prefix);
    if (it == candidates.end()) continue;
    for (const auto& b : it->second.best) out.insert(prefix, b.path.get());
  }
  return out;
}

std::vector<store::BGPRIBEntry> bgpScopeState::changedRIBEntries(
    const bgpPrefixSet& changed, const TargetDeviceMap& devices,
    const bgpPathSet& written, const bgpPathSet& selectedBefore) const {
  std::vector<store::BGPRIBEntry> out = takeRows<store::BGPRIBEntry>();
  rowWriter<store::BGPRIBEntry> rows(out);
  out.reserve(written.size() + 2 * changed.size());
  for (const auto& prefix : changed) {
    auto it = candidates.find(prefix);
    if (it == candidates.end()) continue;
    for (const auto& c : it->second.paths) {
      if (c->SourcePeerID.empty()) continue;
      bool best = false;
      if (auto dev = devices.find(c->TargetID); dev != devices.end()) {
        const bgpSelected* b = it->second.findBest(dev->second);
        best = b && b->path.get() == c.get();
      }
      // A path the batch left alone keeps its stored row unless its flag turned.
      if (!written.contains(prefix, c.get()) && best == selectedBefore.contains(prefix, c.get())) continue;
      fillRIBEntry(rows.next(), *c, prefix, best);
    }
  }
  rows.finish();
  return out;
}

std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> bgpScopeState::collectMOAS(
    const bgpPrefixSet& changed, const TargetDeviceMap& devices) const {
  std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> out;
  out.second.reserve(changed.size());
  std::vector<uint32_t> origins;  // reused while a prefix has fewer than two
  for (const auto& prefix : changed) {
    origins.clear();
    bgppath::SharedText device;
    if (auto it = candidates.find(prefix); it != candidates.end()) {
      for (const auto& c : it->second.paths) {
        if (c->OriginAS != 0 && std::find(origins.begin(), origins.end(), c->OriginAS) == origins.end()) {
          origins.push_back(c->OriginAS);
        }
        if (device.empty()) {
          if (auto d = devices.find(c->TargetID); d != devices.end()) device = d->second;
        }
      }
    }
    if (origins.size() >= 2) {
      std::sort(origins.begin(), origins.end());
      out.first.push_back({prefix.str(), std::move(origins), device.str()});
    } else {
      out.second.push_back(prefix.str());
    }
  }
  return out;
}

// ---- RIB batches ----

bool connectedPeerNextHop(std::string_view nextHop, std::string_view peerIP) {
  if (nextHop.empty() || peerIP.empty() || nextHop == peerIP) return false;
  auto nh = ParseIPAddr(nextHop);
  auto peer = ParseIPAddr(peerIP);
  if (!nh || !peer) return false;
  const IPAddr n = Unmap(*nh), p = Unmap(*peer);
  return n.Family != p.Family;
}

bgpBatchCandidates buildBatchCandidates(const bus::BGPRIBUpdateBatch& batch, uint32_t localAS,
                                        const std::function<std::string(std::string_view)>& routerID,
                                        const std::function<bgpNextHopFacts(std::string_view)>* resolve) {
  bgpBatchCandidates out;
  out.built.resize(batch.Updates.size());
  const auto& rules = bgpRules();
  std::unordered_map<std::string_view, bgpNextHopFacts> resolved;
  const bgppath::SharedText target(batch.TargetID), ibgpText("ibgp"), ebgpText("ebgp");
  // The per-peer texts repeat through a batch: each is interned once per run of
  // equal values (`text` is always the copy of `key`, which the batch holds).
  struct lastText {
    std::string_view key;
    bgppath::SharedText text;
    const bgppath::SharedText& operator()(std::string_view s) {
      if (s != key) {
        key = s;
        text = bgppath::SharedText(s);
      }
      return text;
    }
  } peerIP, nextHop, asPath, communities, extCommunities, largeCommunities, sourcePeer;
  std::string_view hopText;  // the next hop whose facts `hop` points at (nodes stay put)
  const bgpNextHopFacts* hop = nullptr;
  std::string_view routerPeer;
  bgppath::SharedText routerText;
  bool routerKnown = false;
  for (size_t i = 0; i < batch.Updates.size(); ++i) {
    const auto& u = batch.Updates[i];
    if (u.IsWithdrawn) continue;
    if (!routerKnown || u.PeerIP != routerPeer) {
      routerPeer = u.PeerIP;
      routerText = bgppath::SharedText(routerID(u.PeerIP));
      routerKnown = true;
    }
    bgppath::BGPCandidate c;
    c.PeerIP = peerIP(u.PeerIP);
    c.PeerAS = u.PeerAS;
    c.NextHop = nextHop(u.NextHop);
    c.ASPath = asPath(u.ASPath);
    c.ASPathLen = static_cast<int>(u.ASPathLen);
    c.Origin = rules.ParseOrigin(u.Origin);
    c.LocalPref = u.LocalPref;
    c.LocalPrefSet = u.LocalPrefSet;
    c.MED = u.MED;
    c.OriginAS = u.OriginAS;
    c.PeerType = u.PeerAS == localAS ? ibgpText : ebgpText;
    c.PeerRouterID = routerText;
    c.Communities = communities(u.Communities);
    c.ExtCommunities = extCommunities(u.ExtCommunities);
    c.LargeCommunities = largeCommunities(u.LargeCommunities);
    c.PathID = u.PathID;
    c.IsLocRIB = u.IsLocRIB;
    c.TargetID = target;
    c.SourcePeerID = sourcePeer(u.PeerDBID);
    c.IGPCost = -1;
    if (resolve) {
      // A peer's updates mostly share one next hop: the last one's facts serve again.
      if (!hop || u.NextHop != hopText) {
        auto [it, fresh] = resolved.try_emplace(u.NextHop);
        if (fresh) it->second = (*resolve)(u.NextHop);
        hop = &it->second;
        hopText = u.NextHop;
      }
      const bgpNextHopFacts* facts = hop;
      if (!facts->ok && c.PeerType == ebgpText && connectedPeerNextHop(u.NextHop, u.PeerIP)) {
        // A directly connected eBGP peer's own address of the other family (the
        // IPv6 next hop of a session over IPv4, and the reverse) is in no topology:
        // it leads where the peer's session address leads, over the connected link.
        auto [p, pfresh] = resolved.try_emplace(u.PeerIP);
        if (pfresh) p->second = (*resolve)(u.PeerIP);
        if (p->second.ok) facts = &p->second;
      }
      if (facts->ok) {
        c.NextHopDeviceID = facts->device;
        c.IGPCost = facts->cost;
        if (c.IGPCost < 0 && c.PeerType == ebgpText) c.IGPCost = 0;
        if (facts != hop) c.IGPCost = 0;  // connected
      }
      ++out.announcements;
      if (!facts->ok) ++out.unresolved;
      if (u.PeerAS != localAS) ++out.ebgp;
    }
    out.built[i] = makeCandidate(std::move(c));
  }
  return out;
}

bgpBatchFold foldBatch(bgpScopeState& scope, const bus::BGPRIBUpdateBatch& batch, std::vector<CandidatePtr>& built) {
  bgpBatchFold out;
  // The row deletes of this batch by prefix, peer and path ID, while any are pending.
  std::unordered_map<std::string, size_t> deletedAt;
  bool cancelled = false;
  const auto deleteKey = [](std::string_view prefix, std::string_view peer, uint32_t pathID) {
    std::string k;
    k.reserve(prefix.size() + peer.size() + 6);
    k.append(prefix).push_back('\0');
    k.append(peer).push_back('\0');
    k.append(reinterpret_cast<const char*>(&pathID), sizeof pathID);
    return k;
  };
  out.changed.reserve(batch.Updates.size());
  out.written.reserve(batch.Updates.size());
  const bgppath::SharedText target(batch.TargetID);
  // The prefixes first, and the entries of those held asked for from memory before
  // the fold reaches them (their look-ups do not wait on one another).
  std::vector<bgppath::SharedText> prefixes;
  prefixes.reserve(batch.Updates.size());
  for (const auto& u : batch.Updates) prefixes.emplace_back(u.Prefix);
  for (const auto& prefix : prefixes) {
    if (auto it = scope.candidates.find(prefix); it != scope.candidates.end()) {
      for (const auto& c : it->second.paths) __builtin_prefetch(c.get());
    }
  }
  bgppath::SharedText lastPeer;
  for (size_t i = 0; i < batch.Updates.size(); ++i) {
    const auto& u = batch.Updates[i];
    const bgppath::SharedText& prefix = prefixes[i];
    out.changed.insert(prefix);
    if (u.IsWithdrawn) {
      if (lastPeer != u.PeerIP) lastPeer = bgppath::SharedText(u.PeerIP);
      const bgpCandidateKey key{target, lastPeer, u.PathID};
      if (auto old = scope.removeCandidate(prefix, key)) {
        if (!old->SourcePeerID.empty()) {
          deletedAt[deleteKey(u.Prefix, old->PeerIP.view(), old->PathID)] = out.ribDeletes.size();
          out.ribDeletes.push_back({old->SourcePeerID.str(), old->PeerIP.str(), u.Prefix, old->PathID});
        }
      }
      continue;
    }
    const bgppath::BGPCandidate& c = *built[i];
    if (!deletedAt.empty()) {
      // Withdrawn earlier in this batch and announced again: the row is written, not
      // deleted (a batch's row deletes go after its row writes).
      if (auto it = deletedAt.find(deleteKey(u.Prefix, c.PeerIP.view(), c.PathID)); it != deletedAt.end()) {
        out.ribDeletes[it->second].Prefix.clear();
        deletedAt.erase(it);
        cancelled = true;
      }
    }
    out.written.insert(prefix, &c);
    scope.putCandidate(prefix, std::move(built[i]));
  }
  if (cancelled) std::erase_if(out.ribDeletes, [](const ribDeleteKey& k) { return k.Prefix.empty(); });
  return out;
}

std::shared_ptr<bgpScopeState> bgpEngineState::getOrCreateScope(const std::string& asID, const std::string& rdID,
                                                                uint32_t shard) {
  bgpScopeKey key{asID, rdID, shard};
  {
    std::shared_lock lock(scopeMu);
    if (auto it = scopes.find(key); it != scopes.end()) return it->second;
  }
  std::unique_lock lock(scopeMu);
  auto& slot = scopes[key];
  if (!slot) slot = std::make_shared<bgpScopeState>();
  return slot;
}

std::string bgpEngineState::peerKey(std::string_view targetID, std::string_view peerIP) {
  std::string k;
  k.reserve(targetID.size() + 1 + peerIP.size());
  k.append(targetID);
  k.push_back('\0');
  k.append(peerIP);
  return k;
}

// ---- prefix filters ----

std::optional<bgpPrefix> parseBGPPrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIPAddr(text.substr(0, slash));
  if (!addr || !addr->Zone.empty()) return std::nullopt;
  auto lenText = text.substr(slash + 1);
  int bits = -1;
  auto [ptr, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), bits);
  if (ec != std::errc() || ptr != lenText.data() + lenText.size()) return std::nullopt;
  const int max = addr->Family == 4 ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  bgpPrefix p{*addr, bits};
  for (int i = bits; i < max; ++i) p.addr.Bytes[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  return p;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool contains(const bgpPrefix& p, const IPAddr& a) {
  if (a.Family != p.addr.Family) return false;
  for (int i = 0; i < p.bits; ++i) {
    const uint8_t m = static_cast<uint8_t>(0x80u >> (i % 8));
    if ((a.Bytes[i / 8] & m) != (p.addr.Bytes[i / 8] & m)) return false;
  }
  return true;
}

}  // namespace

std::vector<bgpPrefix> parseHistoryFilter(const std::vector<std::string>& texts) {
  std::vector<bgpPrefix> out;
  for (const auto& t : texts) {
    if (auto p = parseBGPPrefix(trim(t))) out.push_back(*p);
  }
  return out;
}

bool prefixAllowed(const std::vector<bgpPrefix>& filter, std::string_view prefix) {
  if (filter.empty()) return true;
  auto slash = prefix.find('/');
  auto addr = ParseIPAddr(prefix.substr(0, slash));
  if (!addr) return false;
  // A prefix text without a length is refused like any text that does not parse.
  if (slash == std::string_view::npos || !parseBGPPrefix(prefix)) return false;
  for (const auto& f : filter) {
    if (contains(f, *addr)) return true;
  }
  return false;
}

// ---- worker queues ----

bool BGPQueue::Push(const Context& ctx, bgpWork item) {
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.StopToken();
  if (!notFull_.wait(lock, stop, [&] { return items_.size() < capacity_; })) return false;
  items_.push_back(std::move(item));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

std::optional<bgpWork> BGPQueue::TryPopIf(const std::function<bool(const bgpWork&)>& take) {
  std::unique_lock lock(mu_);
  if (items_.empty() || !take(items_.front())) return std::nullopt;
  bgpWork item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return item;
}

void BGPQueue::PushCredited(bgpWork item) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  notEmpty_.notify_one();
}

std::optional<bgpWork> BGPQueue::Pop(const Context& ctx) {
  if (ctx.Done()) return std::nullopt;
  std::unique_lock lock(mu_);
  std::stop_token stop = ctx.StopToken();
  if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  bgpWork item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return item;
}

size_t BGPQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t bgpQueueIndex(std::string_view data) {
  // Runs on the bus's delivery thread for every message of the BGP road, and a batch
  // is up to megabytes: only the top-level target_id is read, by the SIMD parser into
  // its reused buffers (no tree of values built and freed per message). As the batch
  // decoder reads the fields in order, a repeated key counts by its last value.
  thread_local simdjson::dom::parser parser;
  std::string_view target;
  simdjson::dom::object root;
  if (parser.parse(data.data(), data.size(), true).get(root) == simdjson::SUCCESS) {
    for (simdjson::dom::key_value_pair f : root) {
      std::string_view t;
      if (f.key == "target_id") target = f.value.get_string().get(t) == simdjson::SUCCESS ? t : std::string_view();
    }
  }
  return FNV1a32(target) % kBGPWorkers;
}

// ---- security finding gates ----

namespace {
constexpr int kFindingCeilingPerHour = 200;
constexpr auto kMOASRefire = std::chrono::minutes(15);
constexpr auto kOwnASRefire = std::chrono::hours(1);
}  // namespace

bool bgpAlertState::underCeiling(const std::string& asID, Time now) {
  auto it = hourStart.find(asID);
  if (it == hourStart.end() || now - it->second >= std::chrono::hours(1)) {
    hourStart[asID] = now;
    hourCount[asID] = 0;
  }
  return hourCount[asID] < kFindingCeilingPerHour;
}

bool bgpAlertState::moasOpen(const std::string& key, const std::string& asID, Time now) {
  if (auto a = moasActive.find(key); a != moasActive.end() && a->second) return false;
  if (auto f = moasFired.find(key); f != moasFired.end() && now - f->second < kMOASRefire) return false;
  return underCeiling(asID, now);
}

bool bgpAlertState::ownASOpen(const std::string& key, const std::string& asID, Time now) {
  if (auto f = ownASFired.find(key); f != ownASFired.end() && now - f->second < kOwnASRefire) return false;
  return underCeiling(asID, now);
}

bool bgpAlertState::checkMOAS(const std::string& asID, const std::string& prefix, Time now) {
  std::lock_guard lock(mu);
  return moasOpen(asID + "|" + prefix, asID, now);
}

bool bgpAlertState::allowMOAS(const std::string& asID, const std::string& prefix, Time now) {
  std::lock_guard lock(mu);
  const std::string key = asID + "|" + prefix;
  if (!moasOpen(key, asID, now)) return false;
  moasFired[key] = now;
  moasActive[key] = true;
  ++hourCount[asID];
  return true;
}

bool bgpAlertState::peekCleared(const std::string& asID, const std::string& prefix) {
  std::lock_guard lock(mu);
  auto it = moasActive.find(asID + "|" + prefix);
  return it != moasActive.end() && it->second;
}

void bgpAlertState::commitCleared(const std::string& asID, const std::string& prefix) {
  std::lock_guard lock(mu);
  moasActive.erase(asID + "|" + prefix);
}

bool bgpAlertState::checkOwnAS(const std::string& asID, const std::string& prefix, const std::string& peerIP,
                               Time now) {
  std::lock_guard lock(mu);
  return ownASOpen(asID + "|" + prefix + "|" + peerIP, asID, now);
}

bool bgpAlertState::allowOwnAS(const std::string& asID, const std::string& prefix, const std::string& peerIP,
                               Time now) {
  std::lock_guard lock(mu);
  const std::string key = asID + "|" + prefix + "|" + peerIP;
  if (!ownASOpen(key, asID, now)) return false;
  ownASFired[key] = now;
  ++hourCount[asID];
  return true;
}

}  // namespace lantix::engine
