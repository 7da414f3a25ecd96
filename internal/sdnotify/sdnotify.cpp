/*
 * Turns the service manager's environment values into a Notifier and sends state texts to its Unix
 * datagram socket. FromEnvironment hands the raw texts to FromValues, which validates them and
 * settles the address and the watchdog time-out. Notify opens and closes a socket of its own on
 * each call, so no descriptor is kept between sends. RunWatchdog blocks its caller's thread and
 * goes through the same path for its pings.
 */
#include "internal/sdnotify/sdnotify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace lantix::sdnotify {
namespace {

// An unset variable and an empty one both give an empty view. The view points into the
// environment, so it must be used before the variable is changed.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

Result<unsigned long long> ParseUnsigned(std::string_view name, std::string_view text) {
  unsigned long long v = 0;
  // from_chars skips no spaces, takes no sign here and stops at the first other character: "30s"
  // yields 30 with `end` at the "s", which the second check refuses.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Code::kInvalid, fmt::format("invalid {} {:?}: out of range", name, std::string(text)));
  }
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Code::kInvalid, fmt::format("invalid {} {:?}: want a decimal number", name, std::string(text)));
  }
  return v;
}

}  // namespace

Result<Notifier> Notifier::FromEnvironment() {
  return FromValues(Env("NOTIFY_SOCKET"), Env("WATCHDOG_USEC"), Env("WATCHDOG_PID"));
}

Result<Notifier> Notifier::FromValues(std::string_view notify_socket, std::string_view watchdog_usec,
                                      std::string_view watchdog_pid) {
  Notifier n;
  if (!notify_socket.empty()) {
    constexpr size_t kMax = sizeof(sockaddr_un{}.sun_path);
    if (notify_socket[0] == '/') {
      if (notify_socket.size() >= kMax) {  // room for the terminating NUL
        return Fail(Code::kInvalid, fmt::format("NOTIFY_SOCKET path is longer than {} bytes", kMax - 1));
      }
      n.address_ = std::string(notify_socket);
    } else if (notify_socket[0] == '@' && notify_socket.size() > 1) {
      // The "@" gives its byte to the leading NUL and no terminator is needed, so the whole text
      // may fill sun_path, one byte more than a path may.
      if (notify_socket.size() > kMax) {
        return Fail(Code::kInvalid, fmt::format("NOTIFY_SOCKET abstract name is longer than {} bytes", kMax - 1));
      }
      n.address_ = std::string(1, '\0');
      n.address_.append(notify_socket.substr(1));
    } else {
      return Fail(Code::kInvalid, fmt::format("unsupported NOTIFY_SOCKET address {:?}: want an absolute path or @name",
                                              std::string(notify_socket)));
    }
  }
  if (!watchdog_usec.empty()) {
    auto usec = ParseUnsigned("WATCHDOG_USEC", watchdog_usec);
    if (!usec) return Fail(usec.error());
    // The count is signed, so a larger value would not survive the cast below.
    if (*usec > static_cast<unsigned long long>(std::chrono::microseconds::max().count())) {
      return Fail(Code::kInvalid, fmt::format("invalid WATCHDOG_USEC {:?}: out of range", std::string(watchdog_usec)));
    }
    bool ours = true;
    if (!watchdog_pid.empty()) {
      auto pid = ParseUnsigned("WATCHDOG_PID", watchdog_pid);
      if (!pid) return Fail(pid.error());
      ours = *pid == static_cast<unsigned long long>(::getpid());
    }
    // The watchdog is meant for another process (a parent that exec'd us keeps it).
    if (ours) n.watchdog_ = std::chrono::microseconds(static_cast<long long>(*usec));
  }
  // Pings need somewhere to go.
  if (n.address_.empty()) n.watchdog_ = std::chrono::microseconds(0);
  return n;
}

Status Notifier::Notify(std::string_view state) const {
  if (address_.empty()) return Ok();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kUnavailable, fmt::format("notify service manager: socket: {}", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address may begin with a NUL, so it is copied by length. FromValues has made sure that it
  // fits.
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // For an abstract name every byte counted here is part of the name, so passing the full
  // structure size would address a different socket.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  // close may overwrite errno, so it is saved first.
  int err = errno;
  ::close(fd);
  if (sent < 0) return Fail(Code::kUnavailable, fmt::format("notify service manager: {}", std::strerror(err)));
  if (static_cast<size_t>(sent) != state.size()) {
    return Fail(Code::kUnavailable, "notify service manager: short write");
  }
  return Ok();
}

void Notifier::RunWatchdog(const Context& ctx, const logging::Logger& log) const {
  if (address_.empty() || watchdog_.count() <= 0) return;
  // A time-out of a few microseconds would turn this into a busy loop.
  auto period = std::max<std::chrono::microseconds>(WatchdogPeriod(), std::chrono::milliseconds(1));
  // Remembers the last ping's result: fail, fail, success, fail logs the first and the fourth.
  bool failing = false;
  do {
    auto st = Watchdog();
    if (!st && !failing) log.Warn("service manager watchdog ping failed", {logging::Err(st.error())});
    failing = !st;
  } while (ctx.SleepFor(period));
}

}  // namespace lantix::sdnotify
