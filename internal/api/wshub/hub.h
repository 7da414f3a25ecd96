// The websocket hub of the api process: forwards bus notifications (topology diffs,
// events, incidents, alerts, traffic, layer-2 and BGP diffs, enrichment and MPLS
// changes) to connected browsers as the bytes that arrived, filtered by the areas and
// layer-2 network each browser chose, and keeps the latest log lines of every process
// in a ring for the administrators' log view.
//
// A slow browser never slows the bus: each client has a queue of 512 messages; what
// does not fit is dropped, counted, and announced to the client by one resync notice
// before its next message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/http.h"
#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"
#include "internal/bus/log_entry.h"
#include "internal/logging/logging.h"

namespace lantix::metrics {
class WSMetrics;
}

namespace lantix::api::wshub {

inline constexpr size_t kSendQueue = 512;
inline constexpr size_t kLogRing = 50000;
inline constexpr size_t kMaxClientMessage = 4096;

// The area (or network) named by the first `"<key>":"` in a compact JSON payload: the
// bytes up to the next double quote; empty when there is none.
std::string_view ScanKey(std::string_view payload, std::string_view needle);
inline std::string_view AreaOf(std::string_view payload) { return ScanKey(payload, "\"area_id\":\""); }
inline std::string_view NetworkOf(std::string_view payload) { return ScanKey(payload, "\"network_id\":\""); }

// Ring of the most recent log lines.
class LogBuffer {
 public:
  LogBuffer();
  void Add(bus::LogEntry e);
  struct Page {
    std::vector<bus::LogEntry> lines;  // newest first
    size_t count = 0;                  // lines held
  };
  Page Recent(int64_t limit, std::string_view level, std::string_view service, std::string_view search) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<bus::LogEntry> entries_;
  size_t head_ = 0, count_ = 0;
};

struct Client;

struct HubOptions {
  // The origins the handshake accepts besides the request's own host.
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds pong_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
};

class Hub {
 public:
  Hub(bus::MessageBus& mb, metrics::WSMetrics* m, int max_clients, int max_per_user, logging::Logger log,
      HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Subscribes to the bus; a failure of the first subscription stops the others.
  void Start(const Context& ctx);

  // Registers a connection under the limits and hands its handshake to the listener
  // (through res.upgrade); answers 503 at the limits and 403 for a foreign Origin.
  void HandleWebSocket(httpd::Request& req, httpd::Response& res, const std::string& user_id,
                       const std::string& role);
  // GET /logs: recent log lines as {"logs":[...],"total":N}.
  void HandleLogs(const httpd::Input& in, httpd::Response& res);

  // Ends every connection of the account (close code 1008, "session ended"): its
  // login changed, so what it was let in under no longer holds.
  size_t CloseUser(const std::string& user_id);

  LogBuffer& Logs() { return log_buf_; }
  size_t ClientCount() const;

  // Fan-out of one bus message (exposed for the benchmark).
  enum class Filter { kAll, kArea, kL2 };
  void Broadcast(std::string_view payload, Filter filter);
  void HandleLog(std::string_view payload);

  // Internal: used by the connection code.
  void Remove(const std::shared_ptr<Client>& c, bool count_gauge);
  void ReportDrops(uint64_t n);
  const logging::Logger& Log() const { return log_; }
  metrics::WSMetrics* Metrics() const { return metrics_; }
  const HubOptions& Options() const { return opts_; }
  // Registers a client without a connection (benchmarks and tests of the fan-out).
  std::shared_ptr<Client> AddDetached(const std::string& user_id, const std::string& role);

 private:
  bool OriginAllowed(const httpd::Request& req) const;

  bus::MessageBus& mb_;
  metrics::WSMetrics* metrics_;
  logging::Logger log_;
  HubOptions opts_;
  int max_clients_, max_per_user_;
  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;
  LogBuffer log_buf_;
  std::mutex drop_warn_mu_;
  uint64_t drop_accum_ = 0;
  std::chrono::steady_clock::time_point last_drop_warn_{};
  bool warned_once_ = false;
  std::vector<std::unique_ptr<bus::Subscription>> subs_;
};

// One client's queue and choices; the connection itself lives in hub.cpp.
struct Client : std::enable_shared_from_this<Client> {
  std::string user_id, role;
  std::atomic<bool> gap{false};
  std::atomic<uint64_t> gap_count{0};

  std::mutex mu;
  bool subscribed = false;
  std::unordered_set<std::string> area_ids;
  bool want_logs = false;
  std::string l2_network_id;

  // Puts a message into the queue without waiting; false (and the gap marked) when full.
  bool Offer(const std::shared_ptr<const std::string>& msg, metrics::WSMetrics* m);
  // Takes the next queued message (the writer; tests).
  std::shared_ptr<const std::string> Take();
  size_t Queued();

  std::mutex qmu;
  std::vector<std::shared_ptr<const std::string>> ring;  // capacity kSendQueue
  size_t qhead = 0, qsize = 0;
  bool pump_pending = false;
  std::function<void()> wake;  // set once the connection is up; called under qmu
  std::function<void()> close;  // likewise: ends the connection
  bool ended_by_hub = false;     // under qmu: CloseUser reached it, maybe before it was up
};

}  // namespace lantix::api::wshub
