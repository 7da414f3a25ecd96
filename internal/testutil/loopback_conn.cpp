/*
 * Blocking IPv4 sockets carry one request and its answer. GetStatusFrom ties the other functions
 * together: it connects, sends the request, collects the answer until the server ends the
 * connection or time runs out, and closes the descriptor. ConnectLoopbackFrom hands its descriptor
 * to the caller, who must close it; ReadUntilEnded and SendAll leave theirs open.
 */
#include "internal/testutil/loopback_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace lantix::testutil {

int ConnectLoopbackFrom(const std::string& from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  // src keeps port 0, so bind fixes only the address and the kernel picks the port. It must
  // precede connect, which would otherwise choose the source itself.
  if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 || ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::pair<std::string, bool> ReadUntilEnded(int fd, std::chrono::milliseconds within) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go round again; the remaining time decides whether to
    // stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int GetStatusFrom(const std::string& from, uint16_t port, const std::string& path, std::chrono::milliseconds within) {
  int fd = ConnectLoopbackFrom(from, port);
  if (fd < 0) return 0;
  int status = 0;
  if (SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    // An answer cut short by the deadline still counts once its first 12 bytes are there.
    auto [text, ended] = ReadUntilEnded(fd, within);
    // "HTTP/1.1 200 OK"
    if (text.size() >= 12 && text.starts_with("HTTP/1.")) status = std::atoi(text.substr(9, 3).c_str());
  }
  ::close(fd);
  return status;
}

}  // namespace lantix::testutil
