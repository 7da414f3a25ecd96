// The BGP-LS speaker's connection: dialling, deadlines, message framing and the
// fixed messages it writes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/fnv.h"
#include "internal/base/ipaddr.h"
#include "internal/bmpserver/speaker.h"

namespace lantix::bmpserver {

namespace {

constexpr auto kWriteDeadline = std::chrono::seconds(10);

// No deadline gives -1, an unlimited wait, and a past one gives 0. The cast drops fractions, so 1
// ms is added to keep poll from returning early: 2.7 ms left becomes 3. Waits are capped at
// 1,000,000 ms, so callers must loop and recompute.
int pollTimeout(std::optional<SteadyClock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1000 * 1000));
}

// This code marks an expired wait in ReadFull or write; a broken connection is kUnavailable, as is
// a timeout in dialBGPPeer.
Error timeoutError() { return Error(Code::kDeadlineExceeded, "i/o timeout"); }

// A family other than 4 is handled as IPv6 and needs 16 bytes in ip.Bytes. Address bytes are
// copied unchanged, so they must already be in network order. The port must fit 16 bits.
bool fillSockaddr(const IPAddr& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  if (ip.Family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&s->sin_addr, ip.Bytes.data(), 4);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&s->sin6_addr, ip.Bytes.data(), 16);
  len = sizeof(sockaddr_in6);
  return true;
}

}  // namespace

speakerConn::speakerConn(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

speakerConn::~speakerConn() {
  Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A second call does nothing, as fd_ is then -1. Sharing writeMu_ with write() means this waits
// for a write in progress.
void speakerConn::Close() {
  std::lock_guard l(writeMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A ReadFull already inside poll keeps the timeout it worked out and sees the new deadline on its
// next pass. WakeNow interrupts the wait instead.
void speakerConn::SetReadDeadline(std::optional<SteadyClock::time_point> at) {
  std::lock_guard l(deadlineMu_);
  deadline_ = at;
}

// SetReadDeadline does not clear woken_, so a new deadline cannot undo a wake-up. Both fields are
// set before the eventfd write, so the reader it rouses finds them.
void speakerConn::WakeNow() {
  {
    std::lock_guard l(deadlineMu_);
    deadline_ = SteadyClock::now();
    woken_ = true;
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
}

// Returns Ok only once buf is full. A timeout or EOF part-way loses count of the bytes already
// taken, so the caller cannot pick up the message where it stopped.
Status speakerConn::ReadFull(std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    std::optional<SteadyClock::time_point> until;
    {
      std::lock_guard l(deadlineMu_);
      until = deadline_;
      if (woken_) return std::unexpected(timeoutError());
    }
    if (until && SteadyClock::now() >= *until) return std::unexpected(timeoutError());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, pollTimeout(until));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Code::kUnavailable, std::strerror(errno));
    }
    // Reading resets the eventfd counter; left set, it would make the next poll return at once.
    // woken_ then ends the loop at the top of the next pass.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof(v));
    }
    if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd_, buf.data() + off, buf.size() - off, 0);
    if (n == 0) return Fail(Code::kUnavailable, "EOF");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Code::kUnavailable, std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// Holding writeMu_ for the whole span keeps messages from different threads from mixing. On a
// timeout, part of data may already have been sent.
Status speakerConn::write(std::span<const uint8_t> data) {
  std::lock_guard l(writeMu_);
  if (fd_ < 0) return Fail(Code::kUnavailable, "use of closed network connection");
  auto until = SteadyClock::now() + kWriteDeadline;
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE rather than SIGPIPE, and MSG_DONTWAIT
    // keeps send from blocking past the deadline.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return Fail(Code::kUnavailable, std::strerror(errno));
    if (SteadyClock::now() >= until) return std::unexpected(timeoutError());
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, pollTimeout(until));
  }
  return Ok();
}

Result<bgpMessage> readBGPMessage(speakerConn& conn) {
  uint8_t hdr[19];
  if (auto s = conn.ReadFull(hdr); !s) return std::unexpected(s.error());
  for (int i = 0; i < 16; ++i) {
    if (hdr[i] != 0xFF) return Fail(Code::kInvalid, "bad BGP marker");
  }
  // Big-endian, and it counts the 19 header bytes: 0x00 0x17 is 23, leaving a 4-byte body. A
  // length of 19 means no body.
  int length = hdr[16] << 8 | hdr[17];
  if (length < 19) return Fail(Code::kInvalid, fmt::format("bad BGP message length {}", length));
  bgpMessage m;
  m.Type = hdr[18];
  m.Body.resize(static_cast<size_t>(length - 19));
  if (!m.Body.empty()) {
    if (auto s = conn.ReadFull(m.Body); !s) return std::unexpected(s.error());
  }
  return m;
}

std::vector<uint8_t> bgpKeepalive() {
  std::vector<uint8_t> m(19, 0xFF);
  m[16] = 0;
  m[17] = 19;
  m[18] = 4;
  return m;
}

std::vector<uint8_t> bgpNotification(uint8_t code, uint8_t subcode) {
  std::vector<uint8_t> m(21, 0xFF);
  m[16] = 0;
  m[17] = 21;
  m[18] = 3;
  m[19] = code;
  m[20] = subcode;
  return m;
}

// Uses the connection's local IPv4 address, also when it is mapped into IPv6. A plain IPv6 socket
// or a failed lookup falls through to a hash of peer_id.
std::array<uint8_t, 4> bgplsBGPID(int fd, const std::string& peer_id) {
  std::array<uint8_t, 4> id{};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) {
      std::memcpy(id.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
      return id;
    }
    if (ss.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
      if (IsIPv4Mapped(a)) {
        std::memcpy(id.data(), a + 12, 4);
        return id;
      }
    }
  }
  // The top bit keeps the ID non-zero, and the same peer_id gives the same ID. A hash of
  // 0x140c9201 becomes 0x940c9201, bytes 148, 12, 146, 1.
  uint32_t h = FNV1a32(peer_id) | 0x80000000u;
  id = {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
        static_cast<uint8_t>(h)};
  return id;
}

// The host must be a literal IP; no name is looked up. On success the caller owns the returned
// non-blocking descriptor; failures after socket() close it here.
Result<int> dialBGPPeer(const Context& ctx, const std::string& host, int port, const std::string& source,
                        std::chrono::milliseconds timeout) {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  shown += ":" + std::to_string(port);
  auto dial_err = [&](std::string_view what) {
    return Fail(Code::kUnavailable, fmt::format("dial tcp {}: {}", shown, what));
  };
  auto ip = ParseIPAddr(host);
  if (!ip) return dial_err("host must be an IP address");
  if (port < 1 || port > 65535) return dial_err("invalid port");
  sockaddr_storage dst{};
  socklen_t dlen = 0;
  fillSockaddr(*ip, port, dst, dlen);
  int fd = ::socket(dst.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return dial_err(std::strerror(errno));
  if (!source.empty()) {
    if (auto src = ParseIPAddr(source)) {
      sockaddr_storage ss{};
      socklen_t slen = 0;
      fillSockaddr(*src, 0, ss, slen);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), slen) != 0) {
        // Saved before close, which may change errno.
        std::string e = std::strerror(errno);
        ::close(fd);
        return dial_err("bind " + source + ": " + e);
      }
    }
  }
  int one = 1, period = 30;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dlen) != 0 && errno != EINPROGRESS) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return dial_err("connect: " + e);
  }
  auto until = SteadyClock::now() + timeout;
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return dial_err("operation was canceled");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return dial_err("i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    // Slices of at most 100 ms let the loop notice a cancelled ctx long before the timeout.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
    if (r < 0 && errno != EINTR) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return dial_err(e);
    }
    if (r > 0) break;
  }
  // The socket also turns writable when the connect fails, so SO_ERROR tells the outcome.
  int err = 0;
  socklen_t el = sizeof(err);
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    ::close(fd);
    return dial_err(std::string("connect: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace lantix::bmpserver
