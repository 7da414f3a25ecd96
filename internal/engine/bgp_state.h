// The engine's BGP state: per (AS, routing domain) scope the candidate paths of every
// prefix and each monitored router's selected best path, the caches of BMP target and
// peer facts, the queues of the BGP workers, the gates of the security findings, the
// next-hop resolver and the two interval-history recorders.
//
// Lock order: a scope's `mu` before the read side of `metaMu`; `scopeMu` is held only
// while a scope is looked up or created; the write side of `metaMu` only with no scope
// lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/base/time.h"
#include "internal/bgppath/bgppath.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/logging/logging.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/store/store.h"
#include "internal/topology/spf/spf.h"

namespace lantix::engine {

inline constexpr size_t kBGPWorkers = 4;
inline constexpr size_t kBGPQueueDepth = 64;
// A worker joins at most this many consecutive RIB batches of one subject, of at most
// this many payload bytes together, into one.
inline constexpr size_t kBGPRunItems = 512;
inline constexpr size_t kBGPRunBytes = 4u << 20;
inline constexpr size_t kBGPLoopSeenCap = 10000;
inline constexpr std::chrono::seconds kNextHopLookupTimeout{2};

// ---- keys ----

struct bgpScopeKey {
  std::string ASID;
  std::string RDID;
  // The scope's prefix group (bgp_shards.h): each group's tables are a scope state
  // of their own, with their own lock.
  uint32_t Shard = 0;
  bool operator==(const bgpScopeKey&) const = default;
};

// The texts are the candidates' own interned ones, so keys compare by number.
struct bgpCandidateKey {
  bgppath::SharedText TargetID;
  bgppath::SharedText PeerIP;
  uint32_t PathID = 0;
  bool operator==(const bgpCandidateKey&) const = default;
};

struct bestPathKey {
  std::string Prefix;
  std::string DeviceID;
  bool operator==(const bestPathKey&) const = default;
};

// Prefix tables are looked up by any text of the prefix.
struct bgpTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct bgpKeyHash {
  size_t operator()(const bgpScopeKey& k) const;
  size_t operator()(const bgpCandidateKey& k) const;
  size_t operator()(const bestPathKey& k) const;
};

// ---- deltas ----

struct ribDeleteKey {
  std::string PeerID;  // empty when the path had no stored peer (history only)
  std::string PeerIP;
  std::string Prefix;
  int64_t PathID = 0;
};

struct loopOffer {
  std::string Prefix;
  std::string DeviceID;
  std::string PeerIP;
  uint32_t PeerAS = 0;
  std::string ASPath;
};

struct bgpMOASFinding {
  std::string Prefix;
  std::vector<uint32_t> Origins;  // distinct, non-zero, ascending
  std::string DeviceID;
};

struct bgpRecomputeResult {
  std::vector<store::BGPBestPath> upserts;
  std::vector<bestPathKey> deletes;
  std::vector<loopOffer> loops;
};

struct bgpDelta {
  std::vector<store::BGPBestPath> upserts;
  std::vector<bestPathKey> deletes;
  std::vector<store::BGPRIBEntry> rib;
  std::vector<ribDeleteKey> ribDeletes;
  bool empty() const { return upserts.empty() && deletes.empty() && rib.empty() && ribDeletes.empty(); }
};

// target ID -> device ID; keyed by the interned ID the candidates carry (open
// addressing: every candidate of a recomputation and a snapshot looks its target up).
using TargetDeviceMap = tsl::robin_map<bgppath::SharedText, bgppath::SharedText, bgppath::SharedTextHash>;

// A set of interned prefixes (or other texts), open addressing.
class bgpPrefixSet : public tsl::robin_set<bgppath::SharedText, bgppath::SharedTextHash> {
 public:
  bgpPrefixSet() { max_load_factor(0.8f); }
  bgpPrefixSet(std::initializer_list<bgppath::SharedText> texts) : bgpPrefixSet() { insert(texts.begin(), texts.end()); }
};

// One path of one prefix: a held record is shared across prefixes, so a path is named
// by the two together (the prefix by its text's number, its own while the batch's
// changed set holds the text).
struct bgpPathRef {
  uint32_t prefix = 0;  // the prefix text's number
  const bgppath::BGPCandidate* path = nullptr;
  bool operator==(const bgpPathRef&) const = default;
};

struct bgpPathRefHash {
  size_t operator()(const bgpPathRef& r) const noexcept {
    uint64_t x = reinterpret_cast<uintptr_t>(r.path) ^ (uint64_t{r.prefix} << 32 | r.prefix);
    x *= 0x9e3779b97f4a7c15ULL;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

class bgpPathSet : public tsl::robin_set<bgpPathRef, bgpPathRefHash> {
 public:
  bool contains(const bgppath::SharedText& prefix, const bgppath::BGPCandidate* path) const {
    return tsl::robin_set<bgpPathRef, bgpPathRefHash>::contains(bgpPathRef{prefix.id(), path});
  }
  void insert(const bgppath::SharedText& prefix, const bgppath::BGPCandidate* path) {
    tsl::robin_set<bgpPathRef, bgpPathRefHash>::insert(bgpPathRef{prefix.id(), path});
  }
};

// A candidate as the tables hold it: one immutable copy per distinct record, shared by
// every prefix whose path carries the same attributes (a full table repeats a peer's
// few attribute sets across thousands of prefixes) and by the selections made of
// them, with its count of holders inside. Within one prefix the paths differ in their
// key, so a pointer still names one path there; across prefixes it names a record.
struct heldCandidate : bgppath::BGPCandidate {
  explicit heldCandidate(bgppath::BGPCandidate c) : bgppath::BGPCandidate(std::move(c)) {}
  mutable std::atomic<uint32_t> refs{0};
  // A local AS the AS path is known not to carry (0: none known), so that the loop
  // rule scans a shared path once, not at every prefix and recomputation. Any holder
  // may write it: every value it takes is true of the path.
  mutable std::atomic<uint32_t> loopFreeOf{0};
};

class CandidatePtr {
 public:
  CandidatePtr() = default;
  CandidatePtr(std::nullptr_t) {}  // NOLINT
  CandidatePtr(const CandidatePtr& o) noexcept : p_(o.p_) { retain(); }
  CandidatePtr(CandidatePtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CandidatePtr& operator=(const CandidatePtr& o) noexcept {
    if (p_ != o.p_) {
      o.retain();
      release();
      p_ = o.p_;
    }
    return *this;
  }
  CandidatePtr& operator=(CandidatePtr&& o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~CandidatePtr() { release(); }

  const bgppath::BGPCandidate* get() const { return p_; }
  const bgppath::BGPCandidate& operator*() const { return *p_; }
  const bgppath::BGPCandidate* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const CandidatePtr& a, const CandidatePtr& b) { return a.p_ == b.p_; }

 private:
  friend CandidatePtr makeCandidate(bgppath::BGPCandidate c);
  // Takes over a count already made for it.
  struct adopt {};
  CandidatePtr(const heldCandidate* p, adopt) : p_(p) {}
  void retain() const {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (!p_) return;
    // Only the step to zero takes the table's lock, so that a concurrent
    // makeCandidate of an equal record either finds this one alive or not at all.
    uint32_t r = p_->refs.load(std::memory_order_relaxed);
    while (r > 1) {
      if (p_->refs.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        p_ = nullptr;
        return;
      }
    }
    releaseLast(p_);
    p_ = nullptr;
  }
  static void releaseLast(const heldCandidate* p) noexcept;
  const heldCandidate* p_ = nullptr;
};

// Distinct held records now (tests and benchmarks).
size_t heldCandidateRecords();

// The held copy of a finished candidate: the one already held when an equal record is.
CandidatePtr makeCandidate(bgppath::BGPCandidate c);

// The decision rules as the recomputation reaches them; tests may replace the set.
// The selection and the ECMP count take the loop rule's verdict on each candidate
// (LoopIneligible, asked once per candidate and recomputation) instead of the local AS.
struct bgpDecisionRules {
  static bgppath::Selection StandardSelection(bgppath::Candidates c, bgppath::LoopFlags loops) {
    return bgppath::SelectBestPathWithStep(c, loops);
  }
  std::function<bgppath::Selection(bgppath::Candidates, bgppath::LoopFlags)> SelectBestPathWithStep =
      &StandardSelection;
  std::function<bool(const bgppath::BGPCandidate*, const bgppath::BGPCandidate*)> BestPathChanged =
      bgppath::BestPathChanged;
  std::function<bool(const bgppath::BGPCandidate*, uint32_t)> LoopIneligible = bgppath::LoopIneligible;
  std::function<int(const bgppath::BGPCandidate*, bgppath::Candidates, bgppath::LoopFlags)> CountECMP =
      [](const bgppath::BGPCandidate* b, bgppath::Candidates c, bgppath::LoopFlags loops) {
        return bgppath::CountECMP(b, c, loops);
      };
  std::function<uint8_t(std::string_view)> ParseOrigin = bgppath::ParseOrigin;
  std::function<std::string_view(uint8_t)> OriginString = bgppath::OriginString;
};
bgpDecisionRules& bgpRules();

// ---- scope tables ----

// A growable array with 32-bit size and capacity: a prefix entry holds two of them,
// and a table of a million prefixes feels every byte. Elements must move without
// throwing.
template <typename T>
class bgpSmallVec {
 public:
  bgpSmallVec() = default;
  bgpSmallVec(const bgpSmallVec&) = delete;
  bgpSmallVec& operator=(const bgpSmallVec&) = delete;
  bgpSmallVec(bgpSmallVec&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  bgpSmallVec& operator=(bgpSmallVec&& o) noexcept {
    if (this != &o) {
      destroy();
      data_ = o.data_, size_ = o.size_, cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~bgpSmallVec() { destroy(); }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  template <typename... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) grow();
    T* slot = new (data_ + size_) T(std::forward<A>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(T v) { emplace_back(std::move(v)); }
  // Keeps the order of the others.
  void erase(size_t i) {
    for (size_t j = i + 1; j < size_; ++j) data_[j - 1] = std::move(data_[j]);
    data_[--size_].~T();
    if (size_ == 0) destroy();
  }

 private:
  void grow() {
    const uint32_t cap = cap_ ? cap_ * 2 : 1;
    T* fresh = static_cast<T*>(::operator new(sizeof(T) * cap));
    for (uint32_t i = 0; i < size_; ++i) {
      new (fresh + i) T(std::move(data_[i]));
      data_[i].~T();
    }
    ::operator delete(data_);
    data_ = fresh;
    cap_ = cap;
  }
  void destroy() noexcept {
    for (uint32_t i = 0; i < size_; ++i) data_[i].~T();
    ::operator delete(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

// A number from one process-wide count that only grows: every record placed in a
// path slot takes a fresh one, so a slot's number is newer than any selection made
// before the record was placed (2^64 numbers: the count does not wrap).
uint64_t nextPathStamp();

// One path of a prefix: the held record and the number it took when placed there.
// Every placing goes through the slot (the fold's puts and a next hop resolved
// later alike), so no record can sit in a slot under an older number.
class bgpPathSlot {
 public:
  explicit bgpPathSlot(CandidatePtr c) : c_(std::move(c)), stamp_(nextPathStamp()) {}
  bgpPathSlot(bgpPathSlot&&) noexcept = default;
  bgpPathSlot& operator=(bgpPathSlot&&) noexcept = default;
  bgpPathSlot& operator=(CandidatePtr c) {
    c_ = std::move(c);
    stamp_ = nextPathStamp();
    return *this;
  }

  const bgppath::BGPCandidate* get() const { return c_.get(); }
  const bgppath::BGPCandidate& operator*() const { return *c_; }
  const bgppath::BGPCandidate* operator->() const { return c_.get(); }
  explicit operator bool() const { return static_cast<bool>(c_); }
  operator const CandidatePtr&() const { return c_; }  // NOLINT
  // Empties the slot, handing over its record.
  CandidatePtr take() { return std::move(c_); }
  uint64_t stamp() const { return stamp_; }

 private:
  CandidatePtr c_;
  uint64_t stamp_;
};

// One device's selection at a prefix.
struct bgpSelected {
  CandidatePtr path;  // the very object held in the prefix's paths
  bgppath::SharedText device;
  bgppath::SharedText step;
  // What the selection was made of: the path number taken by the recomputation that
  // made or confirmed it (high 56 bits) and its group's count of paths (low 8); 0
  // when unknown. See bgpScopeState::recompute.
  uint64_t made = 0;
};

// What one prefix holds: its paths (few, so a flat list; a path's key is its own
// target, peer and path ID) and the selection of each device that has one, side by
// side so that a recomputation finds both with one look-up.
struct bgpPrefixState {
  bgpSmallVec<bgpPathSlot> paths;
  bgpSmallVec<bgpSelected> best;
  bgpSelected* findBest(const bgppath::SharedText& device);
  const bgpSelected* findBest(const bgppath::SharedText& device) const;
  bool eraseBest(const bgppath::SharedText& device);
};

// The candidate tables of one scope; every member is guarded by `mu`.
struct bgpScopeState {
  bgpScopeState();

  std::mutex mu;
  // prefix -> its paths and selections; an entry goes when both are empty.
  tsl::robin_map<bgppath::SharedText, bgpPrefixState, bgppath::SharedTextHash> candidates;
  // The prefixes each path key holds; kept by putCandidate and removeCandidate.
  std::unordered_map<bgpCandidateKey, bgpPrefixSet, bgpKeyHash> peerPrefixes;
  // Best paths whose removal did not reach the store: deleted again by the next
  // recomputation of their prefix unless a new selection is written first.
  std::unordered_set<bestPathKey, bgpKeyHash> unstoredDeletes;

  // Caller holds `mu` for all of these.
  const CandidatePtr* findCandidate(std::string_view prefix, const bgpCandidateKey& key) const;
  // `c` carries the key's target, peer and path ID.
  void putCandidate(const bgppath::SharedText& prefix, const bgpCandidateKey& key, CandidatePtr c);
  // The same, keyed by the (non-null) candidate's own target, peer and path ID: a key
  // (two counted texts) is made only for a path new to the prefix.
  void putCandidate(const bgppath::SharedText& prefix, CandidatePtr c);
  // Removes and returns the candidate (null when none).
  CandidatePtr removeCandidate(const bgppath::SharedText& prefix, const bgpCandidateKey& key);
  // Removes every candidate of `key`; returns (prefix, candidate) pairs.
  std::vector<std::pair<bgppath::SharedText, CandidatePtr>> removeKey(const bgpCandidateKey& key);
  size_t candidateCount() const;
  // The selections (prefix, device) held now.
  size_t bestPathCount() const;
  const bgpSelected* findBestPath(std::string_view prefix, std::string_view device) const;
  // Forgets one selection (true when there was one).
  bool eraseBestPath(std::string_view prefix, std::string_view device);
  // Forgets every selection of `device`; returns their keys.
  std::vector<bestPathKey> eraseDeviceBestPaths(const bgppath::SharedText& device);
  bool holdsPrefix(std::string_view prefix) const;

  // Selections a recomputation found made of the same paths under the same device
  // map and local AS, and kept without judging again (tests and benchmarks).
  size_t keptSelections = 0;

 private:
  size_t held_ = 0;  // candidates in `candidates`
  // The device map and local AS of the last recomputation, and the path number taken
  // when they last differed from those before: a selection made earlier was made of
  // other groups or another loop rule.
  TargetDeviceMap lastDevices_;
  uint32_t lastLocalAS_ = 0;
  uint64_t inputsChangedAt_ = 0;

 public:

  bgpRecomputeResult recomputeBestPaths(const std::string& asID, const std::string& rdID, uint32_t localAS,
                                        const bgpPrefixSet& changed, const TargetDeviceMap& devices);
  std::vector<store::BGPRIBEntry> snapshotRIBEntries(const bgpPrefixSet& changed,
                                                     const TargetDeviceMap& devices) const;
  // The paths selected in `changed` now (to tell, after a recomputation, whose
  // selection flag turned).
  bgpPathSet selectedPaths(const bgpPrefixSet& changed) const;
  // Only the rows that change: the paths a batch wrote (`written`) and those whose
  // selection flag differs from `selectedBefore`.
  std::vector<store::BGPRIBEntry> changedRIBEntries(const bgpPrefixSet& changed, const TargetDeviceMap& devices,
                                                    const bgpPathSet& written, const bgpPathSet& selectedBefore) const;
  // (findings, other prefixes)
  std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> collectMOAS(
      const bgpPrefixSet& changed, const TargetDeviceMap& devices) const;

  // What a RIB batch needs once folded in, in one pass over its changed prefixes:
  // the same as selectedPaths before, then recomputeBestPaths, collectMOAS and
  // changedRIBEntries, each prefix looked up and each path's device found once.
  struct batchOutcome {
    bgpRecomputeResult rc;
    std::pair<std::vector<bgpMOASFinding>, std::vector<std::string>> moas;
    std::vector<store::BGPRIBEntry> rib;
  };
  batchOutcome recomputeBatch(const std::string& asID, const std::string& rdID, uint32_t localAS,
                              const bgpPrefixSet& changed, const TargetDeviceMap& devices, const bgpPathSet& written);

 private:
  struct batchParts;
  void recompute(const std::string& asID, const std::string& rdID, uint32_t localAS, const bgpPrefixSet& changed,
                 const TargetDeviceMap& devices, bgpRecomputeResult& out, batchParts* batch);
};

// ---- RIB batches, before anything is stored ----

// Whether an eBGP route's next hop is its peer's own address of the other family (an
// IPv6 next hop over an IPv4 session or the reverse), which only a directly connected
// peer gives: such a next hop resolves as the peer's session address does, at cost 0.
bool connectedPeerNextHop(std::string_view nextHop, std::string_view peerIP);

// Where one next hop leads, as a batch sees it.
struct bgpNextHopFacts {
  bgppath::SharedText device;
  bool ok = false;
  int64_t cost = -1;
};

struct bgpBatchCandidates {
  std::vector<CandidatePtr> built;  // by update; withdrawals stay null
  int64_t announcements = 0, unresolved = 0, ebgp = 0;  // counted when next hops are resolved
};

// The candidates of a batch's announcements. `routerID` gives a peer's router ID (empty
// when unknown); `resolve`, when given, where a next hop leads (asked once per
// distinct next hop of the batch).
bgpBatchCandidates buildBatchCandidates(const bus::BGPRIBUpdateBatch& batch, uint32_t localAS,
                                        const std::function<std::string(std::string_view)>& routerID,
                                        const std::function<bgpNextHopFacts(std::string_view)>* resolve);

struct bgpBatchFold {
  bgpPrefixSet changed;
  std::vector<ribDeleteKey> ribDeletes;
  bgpPathSet written;  // the paths the batch put
};

// Folds a batch into the scope (caller holds its `mu`): withdrawals remove, the built
// candidates replace or join. Takes the candidates out of `built`.
bgpBatchFold foldBatch(bgpScopeState& scope, const bus::BGPRIBUpdateBatch& batch, std::vector<CandidatePtr>& built);

store::BGPBestPath candidateToBestPath(const std::string& asID, const std::string& rdID, uint32_t localAS,
                                       std::string_view prefix, std::string_view deviceID,
                                       const bgppath::BGPCandidate& best, bgppath::Candidates group,
                                       std::string_view step);
store::BGPRIBEntry candidateToRIBEntry(const bgppath::BGPCandidate& c, std::string_view prefix, bool isBest);

// The same records written into rows that may hold an earlier record: every field is
// set, and texts are assigned into the buffers the row already has. No text given
// may lie inside the row itself.
void fillBestPath(store::BGPBestPath& p, std::string_view asID, std::string_view rdID, std::string_view prefix,
                  std::string_view deviceID, const bgppath::BGPCandidate& best, int ecmpCount, std::string_view step);
void fillRIBEntry(store::BGPRIBEntry& e, const bgppath::BGPCandidate& c, std::string_view prefix, bool isBest);

// Output rows handed back once every consumer is done with them: the next
// recomputation or snapshot on this thread writes into them again, so that a batch's
// rows allocate nothing once their texts' buffers have grown. `rows` ends empty.
void recycleBGPRows(std::vector<store::BGPBestPath>& rows);
void recycleBGPRows(std::vector<store::BGPRIBEntry>& rows);

// ---- caches ----

// A parsed history prefix filter entry (host bits cleared).
struct bgpPrefix {
  IPAddr addr;
  int bits = 0;
};
std::optional<bgpPrefix> parseBGPPrefix(std::string_view text);
std::vector<bgpPrefix> parseHistoryFilter(const std::vector<std::string>& texts);
bool prefixAllowed(const std::vector<bgpPrefix>& filter, std::string_view prefix);

struct bgpTargetMeta {
  std::string ASID;
  std::string RDID;
  std::string DeviceID;
  std::string RIBMode;
  uint32_t LocalAS = 0;
  std::string HistoryMode;
  std::vector<bgpPrefix> HistoryFilter;
};

struct bgpPeerMeta {
  std::string PeerRouterID;
  std::string PeerType;
};

struct bgpEngineState {
  mutable std::shared_mutex scopeMu;
  std::unordered_map<bgpScopeKey, std::shared_ptr<bgpScopeState>, bgpKeyHash> scopes;
  mutable std::shared_mutex metaMu;
  std::unordered_map<std::string, bgpTargetMeta> targets;
  std::unordered_map<std::string, bgpPeerMeta> peers;  // target ID, '\0', peer address
  // The scope and device each target was last resolved to (kept across
  // invalidations), so that a move can purge what it left behind. Guarded by metaMu.
  std::unordered_map<std::string, bgpTargetMeta> lastPlacement;

  std::shared_ptr<bgpScopeState> getOrCreateScope(const std::string& asID, const std::string& rdID,
                                                  uint32_t shard = 0);
  static std::string peerKey(std::string_view targetID, std::string_view peerIP);
};

// ---- worker queues ----

struct bgpWork {
  std::string subject;
  std::string data;
  // The item's place in its BMP session's numbered stream (0: not numbered).
  uint64_t flowSession = 0, flowSeq = 0;
};

class BGPQueue {
 public:
  explicit BGPQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false (the item is dropped) when `ctx` ended first.
  bool Push(const Context& ctx, bgpWork item);
  // Queues an item the sender's credit already bounds, without waiting for room: the
  // BMP server keeps at most its window of a session's items outstanding, so these
  // cannot grow past what the credit allows, and the bus's delivery never stops on them.
  void PushCredited(bgpWork item);
  // Waits for an item; nullopt once `ctx` has ended.
  std::optional<bgpWork> Pop(const Context& ctx);
  // The first item when `take` accepts it, without waiting; nullopt otherwise.
  std::optional<bgpWork> TryPopIf(const std::function<bool(const bgpWork&)>& take);
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<bgpWork> items_;
};

// The index of the worker queue for a payload: FNV-1a of its `target_id`.
size_t bgpQueueIndex(std::string_view data);

// ---- security finding gates ----

struct bgpAlertState {
  std::mutex mu;
  std::unordered_map<std::string, bool> moasActive;
  std::unordered_map<std::string, Time> moasFired;
  std::unordered_map<std::string, Time> ownASFired;
  std::unordered_map<std::string, Time> hourStart;
  std::unordered_map<std::string, int> hourCount;

  bool checkMOAS(const std::string& asID, const std::string& prefix, Time now);
  bool allowMOAS(const std::string& asID, const std::string& prefix, Time now);
  bool peekCleared(const std::string& asID, const std::string& prefix);
  void commitCleared(const std::string& asID, const std::string& prefix);
  bool checkOwnAS(const std::string& asID, const std::string& prefix, const std::string& peerIP, Time now);
  bool allowOwnAS(const std::string& asID, const std::string& prefix, const std::string& peerIP, Time now);

 private:
  bool underCeiling(const std::string& asID, Time now);  // mu held
  bool moasOpen(const std::string& key, const std::string& asID, Time now);
  bool ownASOpen(const std::string& key, const std::string& asID, Time now);
};

// ---- next-hop resolver ----

class NextHopResolver {
 public:
  NextHopResolver(store::Store& st, const logging::Logger& log);

  Status Load(const Context& ctx);
  // Store look-ups run under `ctx` (callers give it a short deadline).
  std::pair<std::string, bool> Resolve(const Context& ctx, std::string_view nextHop);
  int64_t IGPCost(const Context& ctx, const std::string& from, const std::string& to);
  void InvalidateArea(const std::string& areaID);
  Status Refresh(const Context& ctx);
  bool loaded() const;
  size_t negativeCount() const;

 private:
  static std::optional<IPAddr> parse(std::string_view text);
  void recordNegative(const IPAddr& addr, uint64_t gen);
  std::string cacheFallback(const IPAddr& addr, const std::string& device);
  std::optional<topology::spf::Result> computeSPF(const Context& ctx, const std::string& device);

  struct addrHash {
    size_t operator()(const IPAddr& a) const;
  };

  store::Store& store_;
  logging::Logger log_;
  mutable std::shared_mutex mu_;
  std::unordered_map<IPAddr, std::string, addrHash> byRouterID_;
  std::unordered_map<IPAddr, std::string, addrHash> byIfaceIP_;
  std::unordered_map<std::string, std::string> bySystemID_;
  bool loaded_ = false;
  bool loggedFirst_ = false;
  std::unordered_set<IPAddr, addrHash> negIfaceIP_;
  uint64_t loadGen_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const topology::spf::Result>> spfCache_;
  uint64_t spfGen_ = 0;
};

inline constexpr size_t kNextHopNegativeCap = 4096;
inline constexpr int kReResolveLimit = 10000;

// ---- interval-history recorders ----

struct bgpHistoryDelta {
  std::vector<std::shared_ptr<const store::BGPBestPath>> changed;
  std::vector<bestPathKey> removed;
  Time timestamp{};
};

struct bgpRIBHistoryDelta {
  std::vector<store::BGPRIBEntry> entries;
  std::vector<ribDeleteKey> removed;
  Time timestamp{};
};

// The storm breaker of one recorder: an hourly admission ceiling per target.
class historyStorm {
 public:
  struct Outcome {
    bool admit = false;
    bool resumed = false;    // an episode ends (with `suppressed` rows)
    bool tripped = false;    // an episode begins (after `resumed`, when both)
    int64_t suppressed = 0;
  };
  explicit historyStorm(int ceiling) : ceiling_(ceiling) {}
  int ceiling() const { return ceiling_; }
  Outcome allows(const std::string& targetID, size_t n, Time now);

 private:
  struct state {
    Time windowStart{};
    int64_t count = 0;
    bool tripped = false;
    int64_t suppressed = 0;
  };
  const int ceiling_;
  std::mutex mu_;
  std::unordered_map<std::string, state> states_;
};

// The recorders' partition of the keys by prefix: a prefix's keys always fall in one
// lane, and a lane in one group (lane % groups). The groups are the BGP workers'
// prefix groups (kBGPScopeShards) and the lanes the path writer's (kBGPWriteLanes),
// so that each prefix group's worker fills one group of the buffer, and the lanes of
// a write go at once, each on its own connection, never locking another lane's rows.
inline constexpr size_t kHistoryGroups = 4;
inline constexpr size_t kHistoryLanes = 8;
size_t historyLaneOf(std::string_view prefix);

// Behaviour shared by the best-path and the RIB recorder; `Traits` names the kind,
// the transition and key types and the store calls.
//
// The buffer is cut into kHistoryGroups groups by prefix, each with its own lock, so
// that the prefix groups' workers of one batch buffer at once. When the groups
// together hold the cap, the buffer is full: the caller that found it full collects
// every group and writes them in its own task, all kHistoryLanes lanes at once, each
// on its own connection, and waits for them; callers that find it full meanwhile wait
// for that write. One group's keys are written by one flush at a time (the tick's, a
// full buffer's or a direct write's), so a key's transitions reach the store in the
// order recorded.
template <typename Traits>
class historyTap {
 public:
  using Transition = typename Traits::Transition;

  historyTap(store::BGPStore& st, metrics::EngineMetrics* em, std::chrono::seconds window, int ceiling,
             size_t bufferCap, const logging::Logger& log);
  ~historyTap();

  void start(const Context& ctx);
  // Waits for the flush loop (after the run context ended) and any seeding.
  void wait();
  // Storm breaker, then buffer or direct flush.
  void admit(const std::string& targetID, const std::string& asID, std::vector<Transition> list);
  void seedFromLive(const Context& ctx);
  size_t pending() const;
  std::chrono::seconds window() const { return window_; }
  // The clock of the storm breaker and the buffer (tests).
  void setClock(std::function<Time()> clock) { clock_ = std::move(clock); }

 private:
  // A buffered transition, found by its key fields: the buffer holds no copy of the
  // key. A later transition of the key replaces `t` in place (key fields equal).
  struct pending_ {
    mutable Transition t;
    Time enqueuedAt{};
  };
  struct byKey {
    using is_transparent = void;
    size_t operator()(const Transition& t) const { return Traits::hashOf(t); }
    size_t operator()(const pending_& p) const { return Traits::hashOf(p.t); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Traits::sameKey(transitionOf(a), transitionOf(b));
    }
    static const Transition& transitionOf(const Transition& t) { return t; }
    static const Transition& transitionOf(const pending_& p) { return p.t; }
  };
  struct group {
    mutable std::mutex mu;  // guards buf
    std::unordered_set<pending_, byKey, byKey> buf;
    std::mutex flushMu;  // held from a collection of this group until its write returned
  };

  // Adds one group's transitions; returns the keys pending in all groups.
  size_t buffer(group& g, std::vector<Transition> list);
  std::vector<Transition> collect(group& g, bool all);
  void flush(const Context& ctx, const std::vector<Transition>& list);
  // Writes a list, its lanes at once (the caller takes one), and returns when all are
  // written. Called with the flushMu of every group the list holds keys of.
  void flushLanes(const Context& ctx, std::vector<Transition> list);
  using lanes_t = std::array<std::vector<Transition>, kHistoryLanes>;
  // Writes each lane's list on its own connection at once (the caller takes one).
  void writeLanes(const Context& ctx, lanes_t& lanes);
  // A full buffer: every group collected and written in the caller's task.
  void flushFull();
  // Moves every key of a group into the list of its lane.
  void collectLanes(group& g, lanes_t& lanes);
  void flushLoop();
  void persistStormEdge(bool closing, const std::string& targetID, const std::string& asID, Time t,
                        int64_t suppressed);
  Context runCtx() const;
  Time now() const { return clock_ ? clock_() : Now(); }

  store::BGPStore& store_;
  metrics::EngineMetrics* metrics_;
  logging::Logger log_;
  std::chrono::seconds window_;
  historyStorm storm_;
  size_t bufferCap_;
  std::atomic<size_t> pending_n_{0};  // keys in all groups
  std::mutex fullMu_;  // held by the caller writing a full buffer
  mutable std::mutex ctxMu_;
  std::optional<Context> ctx_;
  std::vector<std::unique_ptr<group>> groups_;
  std::atomic<int> seeding_{0};
  std::function<Time()> clock_;
  std::thread flushThread_;
  std::vector<std::thread> seeders_;
  std::mutex seedersMu_;
};

// A recorder kind's key: the fields of a transition that name its interval.
struct bestPathHistoryTraits {
  using Transition = store::BGPBestPathTransition;
  static constexpr std::string_view kKind = "best_path";
  static constexpr std::string_view kComponent = "bgp-history";
  static constexpr size_t kDefaultCap = 100000;
  static size_t hashOf(const Transition& t);
  static bool sameKey(const Transition& a, const Transition& b) {
    return a.Prefix == b.Prefix && a.DeviceID == b.DeviceID && a.ASID == b.ASID &&
           a.RoutingDomainID == b.RoutingDomainID;
  }
};

struct ribHistoryTraits {
  using Transition = store::BGPRIBEntryTransition;
  static constexpr std::string_view kKind = "rib";
  static constexpr std::string_view kComponent = "bgp-rib-history";
  static constexpr size_t kDefaultCap = 500000;
  static size_t hashOf(const Transition& t);
  static bool sameKey(const Transition& a, const Transition& b) {
    return a.Prefix == b.Prefix && a.PathID == b.PathID && a.PeerIP == b.PeerIP && a.DeviceID == b.DeviceID &&
           a.AddressFamily == b.AddressFamily;
  }
};

class bgpHistoryTap : public historyTap<bestPathHistoryTraits> {
 public:
  using historyTap::historyTap;
  void record(const std::string& targetID, const bgpTargetMeta& meta, const std::string& asID,
              const std::string& rdID, bool peerDown, const bgpHistoryDelta& delta);
};

class bgpRIBHistoryTap : public historyTap<ribHistoryTraits> {
 public:
  using historyTap::historyTap;
  void record(const std::string& targetID, const bgpTargetMeta& meta, const std::string& asID,
              const std::string& rdID, const bgpRIBHistoryDelta& delta);
};

std::unique_ptr<bgpHistoryTap> newBGPHistoryTap(store::BGPStore& st, metrics::EngineMetrics* em,
                                                std::chrono::seconds window, int ceiling,
                                                const logging::Logger& log);
// `memoryLimitBytes` 0: no limit configured, no check.
std::unique_ptr<bgpRIBHistoryTap> newBGPRIBHistoryTap(store::BGPStore& st, metrics::EngineMetrics* em,
                                                      std::chrono::seconds window, int ceiling, int bufferCap,
                                                      const logging::Logger& log, uint64_t memoryLimitBytes = 0);

}  // namespace lantix::engine
