// The engine's EVPN state: the per-member MAC/IP count aggregator with its flush task,
// the MAC mobility tracker with its event gates, the cache of target scopes and the
// index of which BGP peer carried which membership.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/logging/logging.h"
#include "internal/store/evpn.h"

namespace lantix::engine {

inline constexpr size_t kEVPNMemberMACCap = 100000;
inline constexpr size_t kEVPNInstanceMACCap = 100000;
inline constexpr std::chrono::seconds kEVPNFlushWindow{5};
inline constexpr std::chrono::seconds kEVPNFinalFlushTimeout{15};
inline constexpr size_t kEVPNFlushBatch = 1000;  // changed members per write statement
inline constexpr std::chrono::seconds kEVPNMoveDebounce{60};
inline constexpr std::chrono::hours kEVPNStormWindow{1};
inline constexpr int kEVPNStormCeiling = 500;
inline constexpr std::chrono::minutes kEVPNPELostGate{15};
inline constexpr uint32_t kEVPNPerSegmentTag = 0xFFFFFFFFu;

// ---- MAC/IP count aggregator ----

struct evpnAggKey {
  std::string targetID;
  std::string rd;
  std::string peAddr;
  bool operator==(const evpnAggKey&) const = default;
};

struct evpnKeyHash {
  size_t operator()(const evpnAggKey& k) const;
};

struct evpnMACEntry {
  std::string ip;
  int64_t session = 0;
};

struct evpnAggState {
  std::unordered_map<std::string, evpnMACEntry> macs;
  int64_t ipCount = 0;
  std::string asID;
  int64_t vni = 0;
  bool truncated = false;
  bool dirty = false;
  // The (MAC, IP) counts of a member no longer tracked whose last write failed: the
  // retry writes these, not the empty set it holds.
  std::optional<std::pair<int64_t, int64_t>> held;
};

struct evpnAggDue {
  evpnAggKey key;
  std::string asID;
  int64_t vni = 0;
  int64_t macCount = 0;
  int64_t ipCount = 0;
};

// Keeps per member (target, RD, PE) the MACs it advertises and writes only the two
// counts, at most once per window and only for members whose counts changed.
class evpnAggTap {
 public:
  evpnAggTap(store::EVPNStore& st, logging::Logger log,
             std::chrono::milliseconds window = std::chrono::duration_cast<std::chrono::milliseconds>(kEVPNFlushWindow));
  ~evpnAggTap();

  // Starts the flush task; it flushes every window until `ctx` ends, then once more.
  void start(const Context& ctx);
  // Waits for the flush task to end (after the run context ended).
  void wait();

  void addMAC(const std::string& targetID, const std::string& rd, const std::string& peAddr,
              const std::string& asID, int64_t vni, const std::string& mac, const std::string& ip,
              int64_t session);
  // Whether the member held the MAC (and no longer does).
  bool removeMAC(const std::string& targetID, const std::string& rd, const std::string& peAddr,
                 const std::string& mac);
  // Removes the MAC from the first member of (target, RD) holding it; its PE or empty.
  std::string removeMACByRD(const std::string& targetID, const std::string& rd, const std::string& mac);
  // Forgets the member after writing its counts' changes not yet flushed.
  void dropMember(const Context& ctx, const std::string& targetID, const std::string& rd, const std::string& peAddr);
  std::vector<std::string> memberMACs(const std::string& targetID, const std::string& rd,
                                      const std::string& peAddr) const;
  // Drops the target's MACs last announced by a session older than `sessionStart`.
  void reconcileTarget(const std::string& targetID, int64_t sessionStart);
  void flush(const Context& ctx);
  // How many changed members one write statement carries (at least 1).
  void setFlushBatch(size_t n) { flushBatch_ = n > 0 ? n : 1; }

  // For tests and benchmarks: the member's (MAC count, IP count, dirty), when known.
  std::optional<std::tuple<int64_t, int64_t, bool>> peek(const evpnAggKey& key) const;
  size_t members() const;

 private:
  void markRetry(const evpnAggDue& due);
  // Writes the members' counts, in batches; a failed batch member by member.
  void writeDue(const Context& ctx, const std::vector<evpnAggDue>& due);
  // Writes one member's counts on its own (the path of a failed batch).
  void flushOne(const Context& ctx, const evpnAggDue& due);
  void flushLoop(Context ctx);
  void eraseMAC(evpnAggState& s, std::unordered_map<std::string, evpnMACEntry>::iterator it);

  store::EVPNStore& store_;
  logging::Logger log_;
  std::chrono::milliseconds window_;
  size_t flushBatch_ = kEVPNFlushBatch;
  mutable std::mutex mu_;
  // Held over taking counts and writing them (flush, dropMember), so that an older
  // reading of a member is never written after a newer one.
  std::mutex writeMu_;
  std::unordered_map<evpnAggKey, evpnAggState, evpnKeyHash> buf_;
  std::thread task_;
};

// ---- MAC mobility and PE loss ----

struct evpnMoveKey {
  std::string asID;
  std::string rtKey;
  std::string mac;
  bool operator==(const evpnMoveKey&) const = default;
};

struct evpnRDKey {
  std::string asID;
  std::string rd;
  std::string mac;  // the PE address in peLostFired
  bool operator==(const evpnRDKey&) const = default;
};

struct evpnMoveHash {
  size_t operator()(const evpnMoveKey& k) const;
  size_t operator()(const evpnRDKey& k) const;
};

struct evpnPEClaim {
  std::string esi;
  uint32_t seq = 0;
};

struct evpnMoveStormState {
  Time windowStart{};
  int count = 0;
};

struct evpnMove {
  std::string mac;
  std::string rtKey;
  std::string rd;
  std::string oldPE;
  std::string newPE;
  std::string oldESI;
  std::string newESI;
  uint32_t seq = 0;
  uint32_t vni = 0;
};

// The route-target key: the route targets sorted and joined with ",".
std::string rtKeyOf(std::vector<std::string> rts);

// Which PEs advertise each MAC of an instance (an AS and a route-target set), and the
// gates that limit how often moves and lost PEs are reported. The gates' time maps are
// swept of entries whose window has passed, so they stay as large as the recent events.
class evpnMoveState {
 public:
  // (move, cap flag): the flag asks the caller to log that the instance is capped.
  std::pair<std::optional<evpnMove>, bool> observe(const std::string& asID, const bus::EVPNRouteUpdate& r,
                                                   const std::string& peAddr);
  void withdraw(const std::string& asID, const std::string& rd, const std::string& mac, const std::string& peAddr);
  // The suppression reason ("debounce", "storm"), empty when the move may be reported.
  std::string moveGate(const std::string& targetID, const std::string& asID, const std::string& rtKey,
                       const std::string& mac, Time now, bool commit);
  bool allowPELost(const std::string& asID, const std::string& rd, const std::string& peAddr, Time now);

  // Sizes, for tests: tracked MAC keys, rd index, debounce, PE-lost and storm entries.
  struct Sizes {
    size_t macs, rdIndex, lastFired, peLostFired, storm, instances;
  };
  Sizes sizes() const;

 private:
  void pruneGates(Time now);  // mu_ held

  mutable std::mutex mu_;
  std::unordered_map<evpnMoveKey, std::unordered_map<std::string, evpnPEClaim>, evpnMoveHash> macs_;
  std::unordered_map<evpnRDKey, std::string, evpnMoveHash> rdIndex_;
  std::unordered_map<std::string, size_t> eviCount_;
  std::unordered_map<std::string, bool> eviTrunc_;
  std::unordered_map<evpnMoveKey, Time, evpnMoveHash> lastFired_;
  std::unordered_map<evpnRDKey, Time, evpnMoveHash> peLostFired_;
  std::unordered_map<std::string, evpnMoveStormState> storm_;
  Time lastPrune_{};
};

// ---- scopes and peer claims ----

struct evpnScope {
  std::string asID;
  std::string networkID;
  std::string targetDeviceID;
};

struct evpnPeerClaim {
  std::string rd;
  std::string peAddr;
  bool operator==(const evpnPeerClaim&) const = default;
};

struct evpnClaimHash {
  size_t operator()(const evpnPeerClaim& c) const;
};

// The PE address of a route: rule A (auto-discovery, inclusive multicast, segment)
// falls back to the IP field, rule B (MAC/IP) does not.
std::string rdHost(const std::string& rd);
std::string evpnPEByRuleA(const bus::EVPNRouteUpdate& r);
std::string evpnPEByRuleB(const bus::EVPNRouteUpdate& r);

struct evpnEngineState {
  evpnEngineState(store::EVPNStore& st, logging::Logger log) : agg(st, std::move(log)) {}
  std::shared_mutex scopeMu;
  std::unordered_map<std::string, evpnScope> scopes;
  std::mutex peerIdxMu;
  std::unordered_map<std::string, std::unordered_map<std::string, std::unordered_set<evpnPeerClaim, evpnClaimHash>>>
      peerIdx;
  evpnAggTap agg;
  evpnMoveState moves;
};

}  // namespace lantix::engine
