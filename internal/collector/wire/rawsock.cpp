#include "internal/collector/wire/rawsock.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lantix::collector::wire {

Error ErrnoError(int err) {
  Code code = Code::kUnavailable;
  switch (err) {
    case EPERM:
    case EACCES:
      code = Code::kPermissionDenied;
      break;
    case ENODEV:
    case ENXIO:
      code = Code::kNotFound;
      break;
    case EINVAL:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
      code = Code::kInvalid;
      break;
    default:
      break;
  }
  return Error(code, std::strerror(err));
}

Result<int> OpenRawSocket(int family, int protocol) {
  int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(ErrnoError(errno));
  return fd;
}

Status SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return Fail(ErrnoError(errno));
  return Ok();
}

namespace {

// Fills a socket address of `family` for `addr`; false when the address does not fit.
bool FillSockaddr(int family, const IPAddr& addr, uint32_t scope_id, sockaddr_storage* ss,
                  socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  if (addr.Family != 4 && addr.Family != 6) return false;
  if (family == AF_INET) {
    auto v4 = IPv4Bytes(addr);
    if (!v4) return false;
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, v4->data(), 4);
    *len = sizeof *sin;
    return true;
  }
  const auto v6 = IPv6Form(addr);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, v6.data(), 16);
  sin6->sin6_scope_id = scope_id;
  *len = sizeof *sin6;
  return true;
}

}  // namespace

std::string BindPhrase(const IPAddr& addr, const std::string& iface) {
  const bool exists = !iface.empty() && ::if_nametoindex(iface.c_str()) != 0;
  return fmt::format("bind to {} on interface {}{}", AddrText(addr), iface, exists ? "" : " (no such interface)");
}

Status BindAddress(int fd, const IPAddr& addr, uint32_t scope_id) {
  sockaddr_storage ss;
  socklen_t len = 0;
  int family = IPv4Bytes(addr) ? AF_INET : AF_INET6;
  if (!FillSockaddr(family, addr, scope_id, &ss, &len)) {
    return Fail(Code::kInvalid, "no address to bind to");
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fail(ErrnoError(errno));
  return Ok();
}

Status SendTo(int fd, int family, std::span<const uint8_t> data, const IPAddr& dst,
              uint32_t scope_id) {
  if (fd <= 0) return Fail(ErrnoError(EBADF));
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!FillSockaddr(family, dst, scope_id, &ss, &len)) {
    return Fail(Code::kInvalid, "destination of the wrong address family");
  }
  ssize_t n;
  do {
    n = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrnoError(errno));
  return Ok();
}

void CloseFD(int fd) {
  if (fd > 0) ::close(fd);
}

}  // namespace lantix::collector::wire
