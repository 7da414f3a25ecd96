// The one thread that makes every libsnmp call (private to the client package).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lantix::snmp::client {

// A session registered with the loop: the loop polls its socket and its time-outs.
class LoopSession {
 public:
  virtual ~LoopSession() = default;
  virtual void* SessionHandle() = 0;  // libsnmp's single-session handle
  // Whether requests are in flight. Only those sessions are polled: an answer nobody
  // waits for any more stays in the socket until the session's next request, whose
  // read drops it as unmatched.
  virtual bool Active() const = 0;
};

class IoLoop {
 public:
  // The process's loop; the first call initialises libsnmp and starts the thread.
  static IoLoop& Instance();

  // Runs `task` on the loop thread, soon. Never blocks on the loop.
  void Post(std::function<void()> task);
  // Loop thread only.
  void Add(LoopSession* s);
  void Remove(LoopSession* s);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  IoLoop();
  void Run();
  void Wake();

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool wake_pending_ = false;
  int wake_fd_ = -1;
  std::vector<LoopSession*> sessions_;  // loop thread only
  std::vector<LoopSession*> active_;    // loop thread only: this round's polled sessions
  std::thread::id thread_id_;
};

}  // namespace lantix::snmp::client
