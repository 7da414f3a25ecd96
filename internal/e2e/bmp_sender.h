// The router's side of a BMP session in the end-to-end tests: a free loopback port
// for the server and a non-blocking socket that sends a generated stream and reports
// when it stops taking bytes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/bgp/testwire.h"

namespace lantix::e2e {

// A router's side of the session: a non-blocking socket that reports when it stops
// taking bytes.
class Sender {
 public:
  bool Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) return false;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, 5000) == 1;
  }
  ~Sender() { Close(); }
  // Ends the session as a router would, with the connection closed.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends from `data` at `off` until all went or the socket took nothing for `quiet`;
  // false on a socket error.
  bool SendUntilStuck(const bgp::testwire::Bytes& data, size_t& off, std::chrono::milliseconds quiet) {
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
      if (r == 0) return true;  // stuck
      if (r < 0 && errno != EINTR) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace lantix::e2e
