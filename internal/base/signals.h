// Turns SIGINT and SIGTERM into a call on a watcher thread, so that the handler may
// log, cancel the root context and take locks (none of which a signal handler may do).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace lantix {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and in every thread started after
  // it) and calls on_signal with "interrupt" or "terminated" from a watcher thread.
  // Call it in main() before any other thread starts.
  explicit SignalWatcher(std::function<void(const std::string& signal_name)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::thread thread_;
  int wake_fd_ = -1;
};

}  // namespace lantix
