// The health document of the api process: the database and the bus connection, and
// which services sent a heartbeat lately.
//
// Document layout (keys in this order):
//   {"status": "ok" | "degraded",
//    "components": {
//      "database":    {"status": "up" | "down"},
//      "nats":        {"status": "up" | "down"},
//      "<service>":   {"status": "up" | "down", "last_seen": "<RFC 3339>"},   one per service seen, by name
//      "snmp-poller": {"status": "up" | "down"[, "last_seen": ...]}}}        always present
// The overall status is "degraded" when the database or the bus is down, and the
// answer is then 503; services only report. A service is "up" while its last
// heartbeat is at most three heartbeat periods (45 s) old.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"

namespace lantix::health {

inline constexpr char kHeartbeatSubject[] = "lantix.service.heartbeat";
inline constexpr std::chrono::seconds kPingTimeout{3};
inline constexpr std::chrono::seconds kAliveWindow{45};

// Checks the database; gets a context whose deadline is the ping time-out.
using Pinger = std::function<Status(const Context&)>;
// Whether the bus connection is up right now.
using ConnectedFunc = std::function<bool()>;

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

struct Config {
  std::chrono::nanoseconds ping_timeout = kPingTimeout;
  std::chrono::nanoseconds alive_window = kAliveWindow;
  std::function<Time()> clock = Now;
};
using Option = std::function<void(Config&)>;
Option WithPingTimeout(std::chrono::nanoseconds d);
Option WithAliveWindow(std::chrono::nanoseconds d);
Option WithClock(std::function<Time()> clock);

class HealthChecker {
 public:
  struct State;
  HealthChecker(std::shared_ptr<State> state, std::unique_ptr<bus::Subscription> sub);
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Pings the database (at most one ping runs at a time; requests that arrive during
  // a ping share its answer), reads the bus state and renders the document.
  Response Handle(const Context& ctx);

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<bus::Subscription> sub_;
};

// Subscribes to the heartbeats on `mb`; the subscription ends with the checker.
Result<std::unique_ptr<HealthChecker>> NewHealthChecker(Pinger ping, ConnectedFunc connected, bus::MessageBus& mb,
                                                        std::vector<Option> opts = {});

// The answer when metrics are off and no checker is built: 200 {"status":"ok"}.
Response FallbackResponse();

}  // namespace lantix::health
