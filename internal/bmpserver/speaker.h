// The receive-only BGP-LS speaker of the BMP server: one runner per enabled
// `bgpls_peer`, one BGP session per runner attempt, and the session's intake, which
// turns UPDATEs into object batches and publishes them in order through one bounded
// lane. Private to the package.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bmpserver/impl.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/store/bgpls.h"

namespace lantix::bmpserver {

class serverImpl;

// ---- wire ----

inline constexpr uint16_t kLinkStateAFI = 16388;
inline constexpr uint8_t kLinkStateSAFI = 71;

// A TCP connection with a movable read deadline: moving it to the present wakes a
// read in progress. Writes are serialised and each carries a 10-second deadline.
class speakerConn {
 public:
  explicit speakerConn(int fd);
  ~speakerConn();
  speakerConn(const speakerConn&) = delete;
  speakerConn& operator=(const speakerConn&) = delete;

  int fd() const { return fd_; }
  // No deadline: reads wait for data, end of stream or a wake-up.
  void SetReadDeadline(std::optional<SteadyClock::time_point> at);
  // The read deadline becomes the present, for good: a deadline set later does not
  // revive the connection's reads.
  void WakeNow();
  // Reads exactly buf.size() bytes; a passed deadline gives kDeadlineExceeded.
  Status ReadFull(std::span<uint8_t> buf);
  Status write(std::span<const uint8_t> data);
  void Close();

 private:
  int fd_;
  int wake_fd_;
  std::mutex deadlineMu_;
  std::optional<SteadyClock::time_point> deadline_;
  bool woken_ = false;
  std::mutex writeMu_;
};

struct bgpMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Body;
};

// One BGP message: the 19-byte header checked (marker, length of at least 19), then the
// body. A short read returns the read's error.
Result<bgpMessage> readBGPMessage(speakerConn& conn);

std::vector<uint8_t> bgpKeepalive();
std::vector<uint8_t> bgpNotification(uint8_t code, uint8_t subcode);

// The local address's IPv4 bytes (an IPv4-mapped IPv6 address included); otherwise the
// FNV-1a of the peer ID with its top bit set, big-endian.
std::array<uint8_t, 4> bgplsBGPID(int fd, const std::string& peer_id);

// Connects to host:port within `timeout` (or until ctx ends), from `source` when it is
// an IP address; TCP keep-alive every 30 s.
Result<int> dialBGPPeer(const Context& ctx, const std::string& host, int port, const std::string& source,
                        std::chrono::milliseconds timeout);

// ---- dialer ----

std::string bgplsFingerprint(const store::BGPLSPeer& peer);

// A one-shot signal.
class doneSignal {
 public:
  void Close();
  bool Closed();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct bgplsRunner {
  std::string fingerprint;
  int64_t startedAt = 0;  // Unix ns
  std::function<void()> cancel;
  std::shared_ptr<doneSignal> done;
};

// Stops (cancels all, then waits for each) every runner started at or before `cutoff`
// and removes it; returns how many.
int restartBGPLSRunnersBefore(std::map<std::string, bgplsRunner>& runners, int64_t cutoff);

// The delay before the next attempt, given the last one and how long the session
// stayed established.
std::chrono::milliseconds nextBGPLSBackoff(std::chrono::milliseconds previous, std::chrono::nanoseconds established,
                                           const std::chrono::milliseconds initial,
                                           const std::chrono::milliseconds cap,
                                           const std::chrono::milliseconds stable);

// ---- intake ----

using BatchRef = std::shared_ptr<bus::BGPLSObjectBatch>;

// The bounded publishing lane of one session.
class bgplsLane {
 public:
  explicit bgplsLane(size_t capacity) : capacity_(capacity) {}
  bool TryOffer(BatchRef b);
  // Offers for up to `wait`, or until ctx ends.
  bool OfferWait(const Context& ctx, BatchRef b, std::chrono::milliseconds wait);
  // Waits until a batch arrives, `until` passes or the lane is closed and empty.
  // Returns the batch, or none; `closed` tells a closed, drained lane.
  BatchRef Take(SteadyClock::time_point until, bool& closed);
  size_t Size();
  void Close();

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BatchRef> q_;
  bool closed_ = false;
};

inline constexpr std::string_view kReasonMalformed = "malformed objects skipped";
inline constexpr std::string_view kReasonBudget = "budget";
inline constexpr std::string_view kReasonDropped = "objects dropped in transit";

class bgplsPeerSession {
 public:
  bgplsPeerSession(serverImpl& server, store::BGPLSPeer peer, std::string network, uint32_t asn,
                   int64_t session_start, size_t lane_capacity, bool latch_persisted);

  // Intake of one UPDATE body; an error means it cannot be read.
  Status handleUpdate(const Context& ctx, std::span<const uint8_t> body, bool four_octet);
  void markObject();
  void watchDumpQuiesce(const Context& ctx);
  bool enqueueMarker(const Context& ctx, BatchRef b);
  void setPendingCompletion(const BatchRef& b);
  void retryCompletion(const Context& ctx);
  void retryCompletionFinal();
  bool claimDumpDone();
  void latch(std::string_view reason);
  std::pair<bool, std::string> refusal();
  void persistRefusal(const Context& ctx);
  void persistRefusalUntil(std::chrono::milliseconds d);
  // The publisher task: runs until the lane is closed and drained.
  void publisher(const Context& runner_ctx, const Context& child_ctx);

  bgplsLane& lane() { return lane_; }
  BatchRef newBatch();
  std::string subject() const;

 private:
  store::BGPLSReporter reporter() const;

  serverImpl& server_;
  store::BGPLSPeer peer_;
  std::string network_;
  uint32_t asn_;
  int64_t sessionStart_;
  bgplsLane lane_;
  std::unordered_set<std::string> seen_;  // reading task only

  std::mutex mu_;
  bool exceeded_ = false;
  std::string refusalReason_;
  bool latchPersisted_ = false;
  std::optional<SteadyClock::time_point> lastObjectAt_;
  bool dumpDone_ = false;
  BatchRef pendingCompletion_;
  int64_t completionRetries_ = 0;
};

}  // namespace lantix::bmpserver
