// Notifications to the service manager over its notification socket: readiness,
// watchdog pings and the start of shutdown. Without NOTIFY_SOCKET every call does
// nothing and succeeds, so a process run by hand behaves the same.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace lantix::sdnotify {

class Notifier {
 public:
  // Notifies nobody.
  Notifier() = default;

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A malformed value is an
  // Invalid error naming the variable.
  static Result<Notifier> FromEnvironment();
  // The same from given texts ("" = unset). The socket is an absolute path or an
  // abstract name written "@name". A watchdog is kept only when WATCHDOG_USEC is a
  // positive number and WATCHDOG_PID is unset or this process's ID.
  static Result<Notifier> FromValues(std::string_view notify_socket, std::string_view watchdog_usec,
                                     std::string_view watchdog_pid);

  bool Enabled() const { return !address_.empty(); }
  // The manager's watchdog time-out; zero when it asked for none.
  std::chrono::microseconds WatchdogTimeout() const { return watchdog_; }
  // How often RunWatchdog pings: half the time-out, so one late ping is survived.
  std::chrono::microseconds WatchdogPeriod() const { return watchdog_ / 2; }

  // Sends one state text, e.g. "READY=1". Does nothing without a socket.
  Status Notify(std::string_view state) const;
  Status Ready() const { return Notify("READY=1"); }
  Status Watchdog() const { return Notify("WATCHDOG=1"); }
  Status Stopping() const { return Notify("STOPPING=1"); }

  // Pings "WATCHDOG=1" at once and then every WatchdogPeriod() until `ctx` ends;
  // returns at once when there is no socket or no watchdog. A failing ping is logged
  // (once until pings succeed again) and retried on the next period.
  void RunWatchdog(const Context& ctx, const logging::Logger& log) const;

 private:
  std::string address_;  // the sun_path bytes; a leading NUL for an abstract name
  std::chrono::microseconds watchdog_{0};
};

}  // namespace lantix::sdnotify
