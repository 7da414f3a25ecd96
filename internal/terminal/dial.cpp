#include "internal/terminal/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "internal/base/ipaddr.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::terminal {

namespace {

bool RefusedAddr(const IPAddr& ip) {
  IPAddr a = Unmap(ip);
  const auto& b = a.Bytes;
  if (a.Family == 4) {
    return b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224) || b[0] == 0;
  }
  // ::1, and :: (the unspecified address), which Linux connects to this host's loopback
  // as it does 0.0.0.0.
  bool low = b[15] <= 1;
  for (int i = 0; i < 15 && low; ++i) low = b[i] == 0;
  return low || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

// The ranges above, and every address of this host itself: a device whose address is
// one of the api host's own would hand the browser a terminal on the api's host.
bool RefusedOrOwn(const IPAddr& ip) {
  IPAddr a = Unmap(ip);
  return RefusedAddr(a) || urlsafe::OwnAddress(a.Family == 4 ? AF_INET : AF_INET6, a.Bytes.data());
}

IPAddr FromSockaddr(const sockaddr* sa) {
  IPAddr a;
  if (sa->sa_family == AF_INET) {
    a.Family = 4;
    std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    a.Family = 6;
    std::memcpy(a.Bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return a;
}

Result<int> Dial(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout,
                 bool guarded);

}  // namespace

bool isRefusedDialHost(std::string_view host) {
  if (auto ip = ParseIPAddr(host); ip && RefusedOrOwn(*ip)) return true;
  // The dial resolves the host with the C library, which also reads "127.1", "0",
  // "2130706433" or "0x7f.1" as IPv4 addresses: judge what it will connect to.
  if (host.empty() || host.size() > 128) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &res) != 0) return false;  // a name
  bool refused = false;
  for (addrinfo* ai = res; ai && !refused; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    refused = RefusedOrOwn(FromSockaddr(ai->ai_addr));
  }
  ::freeaddrinfo(res);
  return refused;
}

bool isConnLevelErr(const Error& err) {
  return err.code() == Code::kUnavailable || err.code() == Code::kDeadlineExceeded;
}

bool isRefusedDialErr(const Error& err) { return err.code() == Code::kPermissionDenied; }

Result<int> DialTCP(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout) {
  return Dial(ctx, host, port, timeout, false);
}

Result<int> DialDevice(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout) {
  return Dial(ctx, host, port, timeout, true);
}

namespace {

Result<int> Dial(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout,
                 bool guarded) {
  const std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                               : fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0)
    return Fail(Code::kUnavailable, fmt::format("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  if (guarded) {
    // Every address the name stands for, before any of them is tried: what the
    // resolver answers now is what the connection would reach.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      const IPAddr a = FromSockaddr(ai->ai_addr);
      if (!RefusedOrOwn(a)) continue;
      ::freeaddrinfo(res);
      return Fail(Code::kPermissionDenied, fmt::format("dial tcp {}: address {} is refused", addr, FormatIPAddr(Unmap(a))));
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  Code last_code = Code::kUnavailable;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      while (!ctx.Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        if (n > 0) {
          socklen_t len = sizeof err;
          err = 0;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
      if (ctx.Done() && err == ETIMEDOUT) err = ECANCELED;
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
    last_code = err == ECANCELED ? Code::kCanceled : Code::kUnavailable;
  }
  ::freeaddrinfo(res);
  return Fail(last_code == Code::kCanceled ? Code::kCanceled : Code::kUnavailable,
              fmt::format("dial tcp {}: connect: {}", addr, last));
}

}  // namespace

}  // namespace lantix::terminal
