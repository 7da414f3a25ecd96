/*
 * Answers health requests from a database ping, the state of the bus connection and the times of
 * the last service heartbeats. Bus deliveries record those times under seen_mu; Handle copies them
 * and judges their age at request time. Pings follow counters guarded by mu: DatabaseUp raises
 * requested, WorkerLoop copies it to started, pings without the lock, then sets last_ok and
 * completed together. NewHealthChecker subscribes before it starts the worker, and the destructor
 * unsubscribes, stops and joins the worker before it lets go of the state.
 */
#include "internal/health/health.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "internal/base/json_depth.h"

namespace lantix::health {

namespace {
constexpr char kSNMPPoller[] = "snmp-poller";
}

Option WithPingTimeout(std::chrono::nanoseconds d) {
  return [d](Config& c) { c.ping_timeout = d; };
}
Option WithAliveWindow(std::chrono::nanoseconds d) {
  return [d](Config& c) { c.alive_window = d; };
}
Option WithClock(std::function<Time()> clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}

struct HealthChecker::State {
  Config cfg;
  Pinger ping;
  ConnectedFunc connected;

  // Separate from mu, so that recording a heartbeat does not contend with the ping counters.
  std::mutex seen_mu;
  std::map<std::string, Time> last_seen;

  // The database ping runs on one worker thread, so that a hanging database never
  // piles up threads: a request waits at most the ping time-out for the ping in
  // flight, or for one it starts.
  std::mutex mu;
  std::condition_variable_any cv;
  // Ping generations, with completed <= started <= requested whenever mu is free. Two requests
  // that come before the worker wakes raise requested to 2; one ping then moves started and
  // completed to 2 and answers both.
  uint64_t requested = 0;
  uint64_t started = 0;
  uint64_t completed = 0;
  bool in_flight = false;
  bool stopping = false;
  bool last_ok = false;
  Context root = Context::Background();
  std::function<void()> cancel_root;
  std::thread worker;

  void OnHeartbeat(std::string_view data) {
    if (!JSONDepthWithin(data)) return;
    // With exceptions switched off, a syntax error yields a discarded value instead of throwing
    // into the bus that delivers the message.
    auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    auto it = j.find("service");
    if (it == j.end() || !it->is_string()) return;
    std::string name = it->get<std::string>();
    if (name.empty()) return;
    // Arrival by the local clock is what counts; a time inside the payload is not read.
    Time now = cfg.clock();
    std::lock_guard lock(seen_mu);
    last_seen[name] = now;
  }

  void WorkerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || requested > started; });
      if (stopping) return;
      uint64_t gen = requested;
      started = gen;
      in_flight = true;
      // The ping runs unlocked, so that requests can still join it and give up on their own
      // time-out while it hangs.
      lock.unlock();
      bool ok = false;
      {
        auto [ctx, cancel] = Context::WithTimeout(root, cfg.ping_timeout);
        try {
          ok = ping(ctx).has_value();
        } catch (...) {
          ok = false;
        }
        cancel();
      }
      lock.lock();
      last_ok = ok;
      completed = gen;
      in_flight = false;
      cv.notify_all();
    }
  }

  bool DatabaseUp(const Context& ctx) {
    std::unique_lock lock(mu);
    uint64_t target;
    if (in_flight) {
      target = started;
    } else {
      target = ++requested;
      cv.notify_all();
    }
    // The wait ends on completion, on the time-out or when the request's context stops. Without an
    // answer the database counts as down, whatever last_ok still holds from an earlier ping.
    bool answered = cv.wait_for(lock, ctx.StopToken(), cfg.ping_timeout, [&] { return completed >= target; });
    return answered && last_ok;
  }
};

HealthChecker::HealthChecker(std::shared_ptr<State> state, std::unique_ptr<bus::Subscription> sub)
    : state_(std::move(state)), sub_(std::move(sub)) {}

// Setting stopping under mu keeps the worker from missing it between its test and its wait.
// Cancelling the root reaches a ping in flight; the join still lasts until that ping returns.
HealthChecker::~HealthChecker() {
  if (sub_) (void)sub_->Unsubscribe();
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cancel_root();
  state_->cv.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

Response HealthChecker::Handle(const Context& ctx) {
  State& s = *state_;
  const bool db_up = s.DatabaseUp(ctx);
  bool bus_up = false;
  try {
    // An empty function counts as down, and so does one that throws.
    bus_up = s.connected && s.connected();
  } catch (...) {
    bus_up = false;
  }

  std::map<std::string, Time> seen;
  {
    std::lock_guard lock(s.seen_mu);
    seen = s.last_seen;
  }
  const Time now = s.cfg.clock();
  auto service = [&](const Time* last) {
    nlohmann::ordered_json c;
    c["status"] = (last && now - *last <= s.cfg.alive_window) ? "up" : "down";
    if (last) c["last_seen"] = FormatRFC3339(*last);
    return c;
  };

  nlohmann::ordered_json components;
  components["database"] = {{"status", db_up ? "up" : "down"}};
  components["nats"] = {{"status", bus_up ? "up" : "down"}};
  for (const auto& [name, last] : seen) {
    // The first two keys are fixed entries that a heartbeat of the same name must not overwrite.
    // The poller is added after the loop, so it comes last and appears even when it was never
    // seen.
    if (name == kSNMPPoller || name == "database" || name == "nats") continue;
    components[name] = service(&last);
  }
  auto poller = seen.find(kSNMPPoller);
  components[kSNMPPoller] = service(poller == seen.end() ? nullptr : &poller->second);

  const bool degraded = !db_up || !bus_up;
  nlohmann::ordered_json doc;
  doc["status"] = degraded ? "degraded" : "ok";
  doc["components"] = std::move(components);

  Response r;
  r.status = degraded ? 503 : 200;
  r.body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return r;
}

Result<std::unique_ptr<HealthChecker>> NewHealthChecker(Pinger ping, ConnectedFunc connected, bus::MessageBus& mb,
                                                        std::vector<Option> opts) {
  if (!ping) return Fail(Code::kInvalid, "health checker needs a database ping");
  auto state = std::make_shared<HealthChecker::State>();
  for (const auto& o : opts) o(state->cfg);
  state->ping = std::move(ping);
  state->connected = std::move(connected);
  auto [root, cancel] = Context::WithCancel(Context::Background());
  state->root = root;
  state->cancel_root = cancel;

  // The handler holds the state weakly: a delivery that races with the checker's end
  // either finds it gone or keeps it alive until the delivery returns.
  std::weak_ptr<HealthChecker::State> weak = state;
  auto sub = mb.Subscribe(kHeartbeatSubject, [weak](const std::string&, std::string_view data) {
    if (auto s = weak.lock()) s->OnHeartbeat(data);
  });
  if (!sub) return FailWrap(sub.error(), "subscribe to service heartbeats");
  // Started only once the subscription stands: dropping the state on the failure path with a
  // joinable thread in it would terminate the process.
  state->worker = std::thread([s = state.get()] { s->WorkerLoop(); });
  return std::make_unique<HealthChecker>(std::move(state), std::move(*sub));
}

Response FallbackResponse() { return Response{200, "application/json", R"({"status":"ok"})"}; }

}  // namespace lantix::health
