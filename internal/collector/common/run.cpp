/*
 * Wraps a collector's run in resources that clean up after themselves. A tunnel is created before
 * its owner object exists and removed by that object's destructor, while tasks run in a group that
 * is cancelled and then waited for on a separate thread, so that the wait can be bounded.
 */
#include "internal/collector/common/run.h"

#include <future>
#include <thread>

#include "internal/collector/wire/gre.h"
#include "internal/task/task.h"

namespace lantix::collector::common {

TunnelSpec TunnelFor(const config::CollectorConfig& cfg, const std::string& name, const std::string& cidr,
                     const std::optional<IPAddr>& peer) {
  // Only the low eight bits of the TTL are kept: 64 stays 64, and 256 would become 0.
  return {.manage = cfg.GRE.Manage, .name = name, .cidr = cidr, .local = wire::ParseAddr(cfg.GRE.Local),
          .remote = wire::ParseAddr(cfg.GRE.Remote), .peer = peer,
          .ttl = static_cast<uint8_t>(cfg.GRE.TTL & 0xFF)};
}

Result<std::unique_ptr<RunTunnel>> RunTunnel::Up(const TunnelSpec& tunnel, const logging::Logger& log) {
  std::unique_ptr<wire::GREManager> gre;
  if (tunnel.manage) {
    gre = std::make_unique<wire::GREManager>(tunnel.name, tunnel.local, tunnel.remote, tunnel.peer, tunnel.ttl, log,
                                       wire::NetlinkGRELinkOps());
    if (auto st = gre->Create(tunnel.cidr); !st) return FailWrap(st.error(), "create GRE tunnel");
  }
  // The constructor is private, so std::make_unique cannot reach it. An unmanaged tunnel leaves
  // gre null.
  return std::unique_ptr<RunTunnel>(new RunTunnel(std::move(gre), log));
}

RunTunnel::RunTunnel(std::unique_ptr<wire::GREManager> gre, logging::Logger log) : gre_(std::move(gre)), log_(std::move(log)) {}

RunTunnel::~RunTunnel() {
  if (!gre_) return;
  if (auto st = gre_->Destroy(); !st) log_.Error("failed to destroy GRE tunnel", {logging::Err(st.error())});
}

RunTasks::RunTasks(const Context& parent, logging::Logger log)
    : group_(std::make_shared<task::Group>(parent, std::move(log))), ctx_(group_->ctx()) {}

RunTasks::~RunTasks() {
  // A group still running (Stop not called, or timed out) is waited for elsewhere.
  if (group_) Stop(kShutdownTimeout);
}

const Context& RunTasks::ctx() const { return ctx_; }

// Has to be called before Stop, which moves the group away and leaves group_ null.
void RunTasks::Go(std::string name, std::function<void(const Context&)> fn) {
  group_->Go(std::move(name), std::move(fn), task::Options{.restart = false});
}

void RunTasks::Cancel() {
  if (group_) group_->Cancel();
}

bool RunTasks::Stop(std::chrono::milliseconds timeout) {
  // An earlier Stop has already taken the group, so a repeated call returns at once.
  if (!group_) return true;
  auto group = std::move(group_);
  group->Cancel();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The waiter owns the group: when the time-out passes first, the tasks keep it
  // alive until they return.
  std::thread waiter([group, done] {
    group->Wait();
    done->set_value();
  });
  if (finished.wait_for(timeout) == std::future_status::ready) {
    // The promise is the thread's last step, so this join is short.
    waiter.join();
    return true;
  }
  waiter.detach();
  return false;
}

void WaitUntilDone(const Context& ctx) {
  // A sleep that runs its full hour only starts the next one.
  while (ctx.SleepFor(std::chrono::hours(1))) {
  }
}

}  // namespace lantix::collector::common
