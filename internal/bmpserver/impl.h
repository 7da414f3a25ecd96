// The server's inner parts: the session record, the per-peer state, the publishing
// lanes, and the server object that owns the sessions. Private to the package.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/time.h"
#include "internal/bgp/update.h"
#include "internal/bmp/bmp.h"
#include "internal/bmpserver/flatset.h"
#include "internal/bmpserver/server.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/store/store.h"

namespace lantix::bmpserver {

using SteadyClock = std::chrono::steady_clock;

// A prefix path key wider than 64 bits: IPv6, or IPv4 with a large path identifier.
struct WideKey {
  uint64_t Hi = 0, Lo = 0;
  uint32_t PathID = 0;
  uint8_t Len = 0xFF;  // 0xFF: the empty slot
  uint8_t V6 = 0;
  uint16_t Pad = 0;
  bool operator==(const WideKey&) const = default;
};
struct WideTraits {
  static WideKey Empty() { return WideKey{}; }
  static bool IsEmpty(const WideKey& k) { return k.Len == 0xFF; }
  static size_t Hash(const WideKey& k) {
    return static_cast<size_t>(mix64(k.Hi ^ mix64(k.Lo ^ (static_cast<uint64_t>(k.PathID) << 8 | k.Len | k.V6 << 7))));
  }
};

// The live paths of one peer and family, keyed on (prefix, path identifier).
class PrefixSet {
 public:
  // True when the set changed.
  bool Add(const bgp::Prefix& p) { return narrowable(p) ? narrow_.insert(narrowKey(p)) : wide_.insert(wideKey(p)); }
  bool Remove(const bgp::Prefix& p) { return narrowable(p) ? narrow_.erase(narrowKey(p)) : wide_.erase(wideKey(p)); }
  size_t size() const { return narrow_.size() + wide_.size(); }
  size_t MemoryBytes() const { return narrow_.MemoryBytes() + wide_.MemoryBytes(); }
  // Every member, as the prefix (with its path identifier) it was added as.
  template <typename F>
  void ForEach(F&& f) const {
    narrow_.ForEach([&](uint64_t k) {
      bgp::Prefix p;
      uint32_t a = static_cast<uint32_t>(k >> 32);
      for (int i = 0; i < 4; ++i) p.IP[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
      p.Length = static_cast<uint8_t>((k >> 26) & 0x3F);
      p.PathID = static_cast<uint32_t>(k & ((1u << 26) - 1));
      f(p);
    });
    wide_.ForEach([&](const WideKey& k) {
      bgp::Prefix p;
      for (int i = 0; i < 8; ++i) p.IP[i] = static_cast<uint8_t>(k.Hi >> (56 - 8 * i));
      for (int i = 0; i < 8; ++i) p.IP[8 + i] = static_cast<uint8_t>(k.Lo >> (56 - 8 * i));
      p.PathID = k.PathID;
      p.Length = k.Len;
      p.IsIPv6 = k.V6 != 0;
      f(p);
    });
  }

 private:
  static bool narrowable(const bgp::Prefix& p) { return !p.IsIPv6 && p.PathID < (1u << 26); }
  static uint64_t narrowKey(const bgp::Prefix& p) {
    uint64_t a = static_cast<uint64_t>(p.IP[0]) << 24 | static_cast<uint64_t>(p.IP[1]) << 16 |
                 static_cast<uint64_t>(p.IP[2]) << 8 | p.IP[3];
    return a << 32 | static_cast<uint64_t>(p.Length & 0x3F) << 26 | p.PathID;
  }
  static WideKey wideKey(const bgp::Prefix& p) {
    WideKey k;
    for (int i = 0; i < 8; ++i) k.Hi = k.Hi << 8 | p.IP[i];
    for (int i = 8; i < 16; ++i) k.Lo = k.Lo << 8 | p.IP[i];
    k.PathID = p.PathID;
    k.Len = p.Length;
    k.V6 = p.IsIPv6 ? 1 : 0;
    return k;
  }
  U64Set narrow_;
  FlatSet<WideKey, WideTraits> wide_;
};

struct peerState {
  std::string peerIP;
  uint32_t peerAS = 0;
  std::string localIP;
  uint32_t localAS = 0;
  bool fourByteASN = false;
  std::optional<bgp::AddPathSet> addPathRx;
  std::optional<bgp::AddPathSet> addPathTx;
  std::vector<std::string> addressFamilies;
  std::string peerRouterID;
  bool addPathNeg = false;
  // The Peer Up came without OPEN messages: ADD-PATH and the AS width are taken from
  // what the messages show.
  bool capsUnknown = false;
  std::string peerID;
  std::unique_ptr<PrefixSet> prefixes;
  int64_t lastPersistedPrefixes = -1;
  std::optional<SteadyClock::time_point> lastStatSample;
};

// One item a lane carries: a payload ready for the bus.
struct PubItem {
  enum Kind : uint8_t { kRIB, kEVPN, kSync, kBGPLS } kind = kRIB;
  std::string subject;
  std::string payload;
  bool duringDump = false;  // produced while the initial dump was in progress
  // BGP-LS batches: what the publisher must know of the batch without decoding it.
  bool lsDumpComplete = false;
  bool lsSessionEnded = false;
  int64_t lsSessionStart = 0;
};

// The RIB, EVPN and BGP-LS lanes of one session; the sync event travels in the RIB
// lane so that it is published after every batch of the dump it closes. A full lane
// holds its producer (the session's reader, which then stops reading its socket)
// until the publisher has made room: nothing a router sent is dropped here.
class Lanes {
 public:
  static constexpr size_t kRIBCapacity = 10000;
  static constexpr size_t kEVPNCapacity = 1000;
  static constexpr size_t kBGPLSCapacity = 1000;
  // The publisher is woken once this many items wait, or when the reader runs dry.
  static constexpr size_t kWakeBatch = 64;

  // Queues the item, waiting while its lane is full; false only when ctx ended
  // first. `waiting` runs about every 100 ms while it waits.
  bool Put(PubItem&& item, const Context& ctx, const std::function<void()>& waiting = {});
  // Queues the item when its lane has room, without waiting.
  bool Offer(PubItem&& item);
  // Offers until the lane has room, at most `wait` or until ctx ends.
  bool OfferWithin(PubItem&& item, std::chrono::milliseconds wait, const Context& ctx);
  // Wakes a waiting publisher when items are queued (the reader calls it before it
  // waits for its socket).
  void Flush();
  // Waits up to `wait` for an item; false when none came.
  bool Take(PubItem& out, std::chrono::milliseconds wait);
  size_t Size();
  size_t BGPLSSize();
  void Wake();

 private:
  std::deque<PubItem>& laneOf(PubItem::Kind k);
  static size_t capacityOf(PubItem::Kind k);
  std::mutex mu_;
  std::condition_variable cv_;    // the publisher: items arrived
  std::condition_variable room_;  // producers: room in a lane
  std::deque<PubItem> rib_, evpn_, bgpls_;
  unsigned turn_ = 0;
  size_t unsignalled_ = 0;  // items queued since the publisher was last woken
  bool takerWaits_ = false;
  int putters_ = 0;  // producers waiting for room
};

// The session's side of the numbered hand-off to the engine (internal/bus/flow.h).
struct sessionFlow {
  // The window covers several of the engine's runs of batches (kBGPRunItems), so the
  // session goes on sending while the engine works one: a window of one run or two
  // left the engine waiting for the credit's round trip after each.
  static constexpr uint64_t kWindowItems = 8192;
  static constexpr size_t kWindowBytes = 16 << 20;

  uint64_t id = 0;  // the session's number on the bus, never 0
  std::mutex mu;
  std::condition_variable cv;
  uint64_t sent = 0;   // items published
  uint64_t taken = 0;  // items the engine granted
  std::deque<std::pair<uint64_t, size_t>> outstanding;  // (seq, bytes) sent, not yet granted
  size_t outstandingBytes = 0;
  bool gap = false;  // the engine missed items: the session is reset
  // The engine whose credit the session follows, and when it last granted: another
  // engine's word counts only once that one has been silent for a while (an engine
  // restarted), so that a second engine on the bus cannot reset the session.
  std::string engine;
  SteadyClock::time_point lastGrant{};
};

class SocketStream : public bmp::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Runs before a read that has to wait for the socket.
  std::function<void()> beforeWait;

 private:
  int fd_;
};

struct bmpConn {
  std::optional<store::BMPTarget> target;  // guarded by the server's mu once the session runs
  int fd = -1;
  std::unique_ptr<SocketStream> stream;
  std::unique_ptr<bmp::Reader> reader;
  Context ctx = Context::Background();
  std::function<void()> cancel;
  std::string remote;    // address and port
  std::string remoteIP;  // normalised address
  Time sessionStart{};
  std::string label;  // target name, or the remote address

  std::shared_mutex peersMu;
  std::unordered_map<std::string, std::unique_ptr<peerState>> peers;
  // Counts changes of the peer table's membership (reader task only), so that Route
  // Monitoring can keep the entries of its last peer without looking them up again.
  uint64_t peersGen = 0;
  struct PeerMemo {
    uint64_t gen = ~0ULL;
    bmp::IPAddress addr;
    std::string peer;           // canonical text of addr
    peerState* any = nullptr;   // the entry of the peer whose family settles its decoding
    std::string af;             // the family of `exact`
    peerState* exact = nullptr;
    bool exactKnown = false;
  } peerMemo;
  // The target's ID as the RIB road writes it (reader task only; reset when the
  // session's target changes).
  std::optional<std::string> ribTargetID;
  std::vector<std::string> ribPayloads;  // the encoder's output, reused (reader task only)

  Lanes lanes;
  sessionFlow flow;
  std::atomic<bool> pubStop{false};

  std::string sysName, sysDescr;

  std::once_flag hierarchyOnce;
  std::string hierNetwork = "default";
  uint32_t hierASN = 0;

  std::mutex syncMu;
  std::unordered_map<std::string, bool> synced;
  std::optional<Time> dumpStart;
  std::atomic<int64_t> lastUpdate{0};
  // How long the reader waited for room in its lanes (ns): that time does not count
  // against the initial dump's limits.
  std::atomic<int64_t> heldNs{0};
  // Peers whose Peer Up without OPEN messages was warned about (reader task only).
  std::unordered_set<std::string> peerUpWithoutOpenWarned;
  // The exporter's own-AS habit was logged and recorded (reader task only).
  bool exporterPrependsNoted = false;
  // When the last UPDATE carrying BGP-LS NLRI was handled (Unix ns; 0 before the
  // first): the lane's quiet period runs from it.
  std::atomic<int64_t> lastBGPLSObject{0};

  int64_t ribV4 = 0, ribV6 = 0;  // peer lock
  std::optional<SteadyClock::time_point> lastPrefixCountSweep;
  int64_t lastStatsV4 = -1, lastStatsV6 = -1;

  int64_t evpnRoutes = 0;
  bool evpnTruncated = false;
  U64Set evpnKeys;  // distinct EVPN routes admitted (peer lock)

  // The RIB subject, fixed once the session's hierarchy is known, before the first RIB
  // batch is queued (written by the reader task; the publisher reads it for the batches).
  std::string ribSubject;

  // The one BMP view this session accepts (reader task only).
  std::string view;
  uint64_t viewDropped = 0;
  std::set<std::string> addPathWarned;

  // An initial-dump batch was dropped or failed: the sync event is withheld.
  std::atomic<bool> lossy{false};

  std::mutex watchersMu;
  std::vector<std::jthread> watchers;

  // ---- BGP-LS (peer lock unless noted) ----
  std::unique_ptr<std::unordered_set<std::string>> bgplsSeen;  // object keys accepted; created on first use
  bool bgplsExceeded = false;       // the refusal latch
  std::string bgplsRefusalReason;   // its first reason
  bool bgplsLatchPersisted = false; // the stored latch equals this one
  bool bgplsDumpMarkerSent = false; // the dump-complete marker was produced (sync lock)
  struct PendingMarker {
    PubItem item;
    uint64_t seq = 0;  // tells one pending marker from a later one
  };
  std::optional<PendingMarker> bgplsPendingCompletion;
  uint64_t bgplsPendingSeq = 0;
  int64_t bgplsCompletionRetryCount = 0;
};

class serverImpl;

}  // namespace lantix::bmpserver
