#include "internal/terminal/input.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lantix::terminal {

InputQueue::InputQueue(size_t capacity) : capacity_(capacity) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

InputQueue::~InputQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InputQueue::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void InputQueue::ClearWake() {
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
}

bool InputQueue::Push(std::string msg, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || q_.size() < capacity_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(msg));
  }
  cv_.notify_all();
  Wake();
  return true;
}

std::optional<std::string> InputQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return m;
}

std::optional<std::string> InputQueue::TryPop(bool* closed) {
  std::unique_lock lock(mu_);
  if (q_.empty()) {
    *closed = closed_;
    return std::nullopt;
  }
  *closed = false;
  std::string m = std::move(q_.front());
  q_.pop_front();
  lock.unlock();
  cv_.notify_all();
  return m;
}

void InputQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  Wake();
}

bool InputQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::string> readLine(InputQueue& in, bool echo, const std::function<void(std::string_view)>& write) {
  std::string line;
  for (;;) {
    auto msg = in.Pop();
    if (!msg) return Fail(Code::kCanceled, std::string(kInputClosed));
    for (unsigned char c : *msg) {
      if (c == 8 || c == 127) {
        if (!line.empty()) {
          line.pop_back();
          if (echo) write("\b \b");
        }
      } else if (c == 10 || c == 13) {
        write("\r\n");
        return line;
      } else if ((c >= 32 && c <= 126) || c >= 128) {
        line.push_back(static_cast<char>(c));
        if (echo) write(std::string_view(reinterpret_cast<const char*>(&c), 1));
      }
    }
  }
}

std::string normalizeCRLF(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  std::string out;
  out.reserve(lf.size() + 8);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace lantix::terminal
