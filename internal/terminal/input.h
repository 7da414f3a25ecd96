// The browser's input on its way to a device: a bounded queue of whole websocket
// messages with back-pressure (a full queue makes the reader wait, nothing is
// dropped), and the line editing of the proxy's own authentication prompts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::terminal {

class InputQueue {
 public:
  explicit InputQueue(size_t capacity);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Waits for room; false once the queue is closed or `stop` is requested.
  bool Push(std::string msg, std::stop_token stop = {});
  // Waits for an entry; nothing once the queue is closed and drained.
  std::optional<std::string> Pop();
  // An entry if one is waiting; `*closed` tells a closed, drained queue apart.
  std::optional<std::string> TryPop(bool* closed);
  // No more entries; waiting readers see the end after the rest is taken.
  void Close();
  bool Closed() const;

  // A descriptor that polls readable while an entry waits, after Close and after
  // Wake; the consumer calls ClearWake before it looks again.
  int WakeFD() const { return wake_fd_; }
  void Wake();
  void ClearWake();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> q_;
  size_t capacity_;
  bool closed_ = false;
  int wake_fd_ = -1;
};

inline constexpr std::string_view kInputClosed = "client input stream closed";

// One line typed at a prompt, edited byte by byte: backspace and delete remove the
// last byte (shown as backspace, space, backspace when echoing), CR or LF ends the
// line (shown as CR LF; the rest of that message is discarded), printable bytes and
// bytes from 128 up are kept (and shown when echoing), other control bytes are
// ignored. A queue closed before the line ends gives "client input stream closed".
Result<std::string> readLine(InputQueue& in, bool echo, const std::function<void(std::string_view)>& write);

// Every line break as CR LF (CR LF pairs first become LF, then every LF CR LF).
std::string normalizeCRLF(std::string_view text);

}  // namespace lantix::terminal
