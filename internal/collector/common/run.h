// What every collector's run does around its protocol: bring the managed GRE tunnel
// up and take it down again on every exit path, run its tasks under one supervisor
// (a crash is logged with its stack and ends that task), and stop them within a
// time-out when the run's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"

namespace lantix::task {
class Group;
}

namespace lantix::collector::wire {
class GREManager;
}

namespace lantix::collector::common {

inline constexpr std::chrono::seconds kShutdownTimeout{5};

struct TunnelSpec {
  bool manage = false;  // gre.manage: without it the tunnel is the operator's and left alone
  std::string name;     // the tunnel interface
  std::string cidr;     // the collector's address on it
  std::optional<IPAddr> local, remote, peer;
  uint8_t ttl = 255;
};

// The tunnel of a collector file (gre.*) whose interface is `name` with the
// collector's address `cidr` and the router's address `peer`.
TunnelSpec TunnelFor(const config::CollectorConfig& cfg, const std::string& name, const std::string& cidr,
                     const std::optional<IPAddr>& peer);

// A tunnel created for one run; destroying it removes the link ("failed to destroy GRE
// tunnel" is logged when that fails). Holds nothing when the tunnel is not managed.
class RunTunnel {
 public:
  // Creates the tunnel of `tunnel` when it is managed. Error: "create GRE tunnel: <cause>".
  static Result<std::unique_ptr<RunTunnel>> Up(const TunnelSpec& tunnel, const logging::Logger& log);
  ~RunTunnel();
  RunTunnel(const RunTunnel&) = delete;
  RunTunnel& operator=(const RunTunnel&) = delete;

 private:
  RunTunnel(std::unique_ptr<wire::GREManager> gre, logging::Logger log);
  std::unique_ptr<wire::GREManager> gre_;
  logging::Logger log_;
};

// The tasks of one run, on a task group under a child of the run's context.
class RunTasks {
 public:
  RunTasks(const Context& parent, logging::Logger log);
  ~RunTasks();
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;

  // The context the tasks see; cancelled by Stop.
  const Context& ctx() const;
  // Starts `fn` once; a crash is logged ("task crashed" with "panic" and "stack") and
  // ends the task without a restart.
  void Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the tasks' context, without waiting.
  void Cancel();
  // Cancels the tasks and waits for them at most `timeout`. False when some had not
  // returned by then; they are left to end on their own.
  bool Stop(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<task::Group> group_;
  Context ctx_;  // the group's, kept for after Stop has handed the group over
};

// Sleeps until `ctx` ends: the body of a run between start-up and shutdown.
void WaitUntilDone(const Context& ctx);

}  // namespace lantix::collector::common
