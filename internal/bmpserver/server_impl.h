// The server object. Private to the package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/bmpserver/impl.h"
#include "internal/bmpserver/server.h"

namespace lantix::bmpserver {

inline constexpr std::string_view kRefusalMalformed = "malformed objects skipped";
inline constexpr std::string_view kRefusalBudget = "budget";
inline constexpr std::string_view kRefusalDroppedInTransit = "objects dropped in transit";
inline constexpr std::string_view kRefusalUnparsable = "unparsable update";

// "type/distinguisher/address/AS/BGP-ID/": the start of the policy source of every
// Route Monitoring message of one monitored peer; the full source adds the peer flags.
std::string bgplsPolicySourcePrefix(const bmp::PerPeerHeader& h);

struct allowedNet {
  IPAddr addr;
  int bits = 0;
};

std::string normalizeIP(const std::string& remote);
// A fresh session number for the hand-off to the engine (never 0).
uint64_t newFlowID();
std::optional<allowedNet> parseCIDR(const std::string& text);
bool netContains(const allowedNet& n, const IPAddr& a);

class serverImpl : public Server {
 public:
  serverImpl(const config::BMPConfig& cfg, store::Store& st, bus::MessageBus& mb, metrics::BMPMetrics* m,
             const logging::Logger& log, Options opt);
  Status Run(const Context& ctx) override;
  std::string ListenAddr() const override;
  ServerCounters Counters() const override;
  std::pair<uint64_t, uint64_t> LivePrefixes() const override;

  // ---- admission (server.cpp) ----
  Status refreshTargets(const Context& ctx);
  void refreshTargetsLoop(const Context& ctx);
  std::pair<std::optional<store::BMPTarget>, bool> validateSourceIP(const std::string& remote);
  bool ipInAllowedNets(const std::string& ip) const;
  bool acquireConnection(const std::string& remote, const std::shared_ptr<bmpConn>& c);
  void releaseConnection(const std::string& remote);
  void checkMemoryBudget();
  Status shutdown();
  uint64_t memoryLimit() const;

  // ---- session (session.cpp) ----
  void handleConnection(std::shared_ptr<bmpConn> c);
  void dispatchMessage(bmpConn& c, const bmp::Message& m);
  void publishLoop(bmpConn& c);
  // Publishes one item; false when it did not go out (the caller tries it again).
  // RIB-lane items wait for the engine's credit unless `no_credit`.
  bool publishOne(bmpConn& c, PubItem& item, bool no_credit = false);
  // Waits until the session may send one more item to the engine; false when the
  // session ends first.
  bool waitForCredit(bmpConn& c);
  void handleCredit(std::string_view payload);
  // Queues an item for the publisher, holding the reader while its lane is full;
  // false when the session ended first (the loss is counted and logged).
  bool queueItem(bmpConn& c, PubItem&& item);

  // ---- events and identity (events.cpp) ----
  void handleInitiation(bmpConn& c, std::span<const uint8_t> body);
  void handleTermination(bmpConn& c, std::span<const uint8_t> body);
  void resolveTargetDeviceFromBGPID(bmpConn& c, const std::optional<bgp::OpenMessage>& sent);
  std::pair<std::string, uint32_t> resolveHierarchy(bmpConn& c);
  void markTargetConnected(const std::string& id);
  void markTargetDisconnected(const std::string& id);
  void disconnectTarget(bmpConn& c);
  void handleASUpdated(std::string_view payload);
  void handleBGPLSIngestReady(std::string_view payload);

  // ---- peers and statistics (peers.cpp) ----
  void handlePeerUp(bmpConn& c, std::span<const uint8_t> body);
  void handlePeerDown(bmpConn& c, std::span<const uint8_t> body);
  void recordPeerHistory(bmpConn& c, const std::string& peer_ip, const std::string& af, uint32_t peer_as,
                         const std::string& peer_type, const std::string& state, const std::string& peer_id,
                         Time event_time);
  void seedPeerHistory(const Context& ctx);
  void persistPeerPrefixCounts(bmpConn& c);
  std::pair<int64_t, int64_t> ribCounts(bmpConn& c);
  void handleStatsReport(bmpConn& c, std::span<const uint8_t> body);

  // ---- route monitoring, end-of-RIB (routemon.cpp) ----
  void handleRouteMonitoring(bmpConn& c, std::span<const uint8_t> body);
  // Withdraws on the bus every path the session's current view announced and empties
  // its prefix accounting.
  void withdrawView(bmpConn& c);
  // The exporter writes the router's own AS in front of eBGP paths: logged and recorded
  // on the target once per session.
  void noteExporterPrependsLocalAS(bmpConn& c, const std::string& peer);
  void queueRIBPayloads(bmpConn& c, const std::string& network, uint32_t asn, std::vector<std::string>& payloads);
  void recordEndOfRIB(bmpConn& c, const std::string& peer, const std::string& af);
  void eorTimeoutWatcher(bmpConn& c, std::stop_token stop, std::chrono::seconds max_dump);
  void finishInitialDump(bmpConn& c, std::chrono::nanoseconds elapsed, std::chrono::seconds max_dump,
                         const std::string& reason);
  void queueSync(bmpConn& c);
  void handleEVPNRoutes(bmpConn& c, const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                        const bmp::PerPeerHeader& hdr);


  // ---- the BGP-LS lane (bgpls_lane.cpp) ----
  void handleLinkState(bmpConn& c, bgp::Update& u, const bmp::PerPeerHeader& hdr);
  void latchBGPLSRefusal(bmpConn& c, std::string_view reason);
  bool bgplsRefusalLatched(bmpConn& c);
  bool persistBGPLSRefusal(bmpConn& c, const Context& ctx);
  void persistBGPLSRefusalUntil(bmpConn& c, std::chrono::milliseconds limit);
  // Clears the stored refusal for this session and records it as the target's active
  // BGP-LS session; on failure logs `failure` and leaves the retry to the publisher.
  void rearmBGPLSRefusal(bmpConn& c, const store::BMPTarget& t, const char* failure);
  std::optional<bus::BGPLSObjectBatch> newBGPLSMarker(bmpConn& c);
  bool enqueueBGPLSMarker(bmpConn& c, const bus::BGPLSObjectBatch& marker, const Context& ctx);
  void enqueueBGPLSDumpComplete(bmpConn& c, bool timed_out);
  void enqueueBGPLSSessionEnd(bmpConn& c);
  void setBGPLSPendingCompletion(bmpConn& c, const PubItem& marker);
  void retryBGPLSCompletion(bmpConn& c, const Context& ctx);
  void retryBGPLSCompletionFinal(bmpConn& c);
  // Whether a completion warning for `key` may be logged now (once per 15 minutes).
  bool allowCompletionWarning(const std::string& key);
  void markBGPLSStale(bmpConn& c, const store::BMPTarget& t);

  // ---- BGP-LS speaker (speaker_dialer.cpp, speaker_session.cpp) ----
  void runBGPLSDialer(const Context& ctx);
  void runBGPLSPeer(const Context& ctx, const store::BGPLSPeer& peer);
  // One attempt at a session; returns how long it stayed established (0: never).
  std::chrono::nanoseconds bgplsSession(const Context& ctx, const store::BGPLSPeer& peer);
  std::pair<std::string, uint32_t> bgplsPeerHierarchy(const Context& ctx, const store::BGPLSPeer& peer);

  std::string targetID(bmpConn& c);
  void parseError() {
    parseErrors_.fetch_add(1);
    if (m_) m_->ParseErrors().Inc();
  }

  config::BMPConfig cfg_;
  store::Store& st_;
  bus::MessageBus& mb_;
  metrics::BMPMetrics* m_;
  logging::Logger log_;
  Options opt_;
  std::vector<allowedNet> allowedNets_;

  int listenFd_ = -1;
  std::string listenAddr_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<bmpConn>> conns_;
  std::map<std::string, int> connsByIP_;
  std::map<std::string, store::BMPTarget> targets_;
  std::set<std::string> connectedTargets_;

  std::mutex completionWarnMu_;
  std::map<std::string, SteadyClock::time_point> completionWarnAt_;
  std::mutex refreshMu_;
  std::deque<int64_t> bgplsRefresh_;  // readiness times for the BGP-LS speaker, at most 8
  std::condition_variable_any bgplsRefreshCv_;  // signalled with refreshMu_ when one arrives

  std::atomic<bool> memWarnActive_{false};

  // The wait group of every task Run starts, connection handlers included.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wg_ = 0;
  void wgAdd() {
    std::lock_guard l(wgMu_);
    ++wg_;
  }
  void wgDone() {
    std::lock_guard l(wgMu_);
    if (--wg_ == 0) wgCv_.notify_all();
  }

  std::atomic<uint64_t> rejected_{0}, sessionErrors_{0}, parseErrors_{0}, viewDropped_{0}, batchesDropped_{0},
      syncsWithheld_{0}, flowResets_{0};
  // An engine granted credit or greeted since the start: sessions keep to its window.
  std::atomic<bool> engineHeard_{false};
};

}  // namespace lantix::bmpserver
