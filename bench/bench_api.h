// A `lantix api` of a benchmark's own (LANTIX_BINARY): a fresh database on the server
// of LANTIX_TEST_DATABASE_URL, migrated with a known administrator password, the
// nats-server of the tests, and a configuration file of its own listening on a free
// loopback port. The process is ended and the database dropped with the object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_pin.h"
#include "internal/store/migrations/migrations.h"
#include "internal/testutil/testutil.h"

namespace lantix::bench {

// The cookies an answer's head sets, as one Cookie header (cleared ones left out).
inline std::string CookiesOf(const std::string& head) {
  std::string out;
  for (size_t at = head.find("Set-Cookie: "); at != std::string::npos; at = head.find("Set-Cookie: ", at + 1)) {
    size_t start = at + 12, end = head.find_first_of(";\r", start);
    std::string kv = head.substr(start, end - start);
    if (kv.back() == '=') continue;
    out += (out.empty() ? "" : "; ") + kv;
  }
  return out;
}

// A socket from 127.x.y.z to the api's port, with time limits; -1 when it failed.
inline int Connect(int port, uint32_t src, std::chrono::seconds limit, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(src);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An answer of one request on a connection of its own.
struct Answer {
  int status = 0;  // 0: none within the limit
  std::string head, body;
  double ms = 0;
  // The cookies it set, as one Cookie header.
  std::string Cookies() const { return CookiesOf(head); }
};

// Sends `req` on `fd` (a request with Connection: close) and reads the answer to the
// connection's end into `a`: status, head and body; status 0 when none came whole.
inline void ExchangeToClose(int fd, const std::string& req, Answer& a) {
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) == 0 && end != std::string::npos) {
    a.status = std::atoi(got.substr(9, 3).c_str());
    a.head = got.substr(0, end);
    a.body = got.substr(end + 4);
  }
}

// One request from 127.0.0.1 on a connection of its own, read to its end (a limit of
// 10 minutes: the slowest requests at full size are the figures sought, not failures).
inline Answer CallOnce(int port, const std::string& method, const std::string& path, const std::string& cookie = "",
                       const std::string& body = "") {
  Answer a;
  const auto start = std::chrono::steady_clock::now();
  int fd = Connect(port, INADDR_LOOPBACK, std::chrono::seconds(600));
  if (fd >= 0) {
    std::string req = method + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    ExchangeToClose(fd, req, a);
    close(fd);
  }
  a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return a;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct APIProcess {
  pid_t pid = -1;
  int port = 0;
  std::string admin, db, log, error;
  // Runs before the database is dropped (a lock of the benchmark's own let go).
  std::function<void(const std::string& db)> before_drop;
  // Set: the api runs with this open-files limit, soft and hard, as under
  // `prlimit --nofile=N`.
  rlim_t files_limit = 0;

  APIProcess() = default;
  APIProcess(const APIProcess&) = delete;
  APIProcess& operator=(const APIProcess&) = delete;
  ~APIProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!db.empty()) {
      if (before_drop) before_drop(db);
      testutil::DropTestDatabase(admin, db);
    }
  }
};

// The database, migrated with `admin_password` for the administrator; false with
// `error` set when it cannot be had.
inline bool CreateAPIDatabase(APIProcess& p, const std::string& prefix, const std::string& admin_password) {
  const char* admin = std::getenv("LANTIX_TEST_DATABASE_URL");
  if (!admin || !*admin) {
    p.error = "LANTIX_TEST_DATABASE_URL is not set";
    return false;
  }
  p.admin = admin;
  p.db = testutil::CreateTestDatabase(p.admin, prefix);
  store::MigrateOptions mopts;
  mopts.admin_password = admin_password;
  if (auto m = store::Migrate(p.db, mopts); !m) {
    p.error = "migrate: " + m.error().message();
    return false;
  }
  return true;
}

// The status of GET /api/v1/version on the port, 0 without an answer.
inline int VersionStatus(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 12 && std::string(buf, 9) == "HTTP/1.1 ") status = std::atoi(std::string(buf + 9, 3).c_str());
    }
  }
  close(fd);
  return status;
}

// Writes the configuration (the database, the bus, the listener, a fixed encryption key
// and signing key, logging at error, then `extra`: YAML lines of top-level sections,
// an `api` section's further keys indented under `api_extra`) and starts the binary;
// true once /version answers, false with `error` set when it ended or never answered
// within 30 s.
// Whether process `pid` holds the socket listening on 127.0.0.1:`port` (the kernel's
// table of TCP sockets, matched by inode with the process's descriptors).
inline bool ListensOn(pid_t pid, int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, node;
    f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    if (local == want && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string target = "socket:[" + inode + "]";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string() == target) return true;
  }
  return false;
}

inline bool LaunchAPI(APIProcess& p, const std::string& name, const std::string& api_extra = "",
                      const std::string& extra = "") {
  std::string nats_why, nats = testutil::NatsURL(&nats_why);
  std::string binary = testutil::LantixBinary();
  if (nats.empty()) p.error = "no nats-server: " + nats_why;
  else if (binary.empty()) p.error = "LANTIX_BINARY is not set";
  if (!p.error.empty()) return false;
  cpu_set_t cpus;
  const bool pin = !PinnedCPUList().empty();
  if (pin && !ParseCPUList(PinnedCPUList(), &cpus)) {
    p.error = "LANTIX_BENCH_CPUS=\"" + PinnedCPUList() + "\" is no list of cores";
    return false;
  }
  // A probed port is free only when probed: another program's client may take it as
  // its source port (or another api its listen) first. The api that lost it ends, and
  // is started again on a fresh one; an answer on the port counts only from our own.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    p.port = testutil::FreeLoopbackPort();
    std::string config = testutil::ScratchDir() + "/lantix_api_" + name + ".yaml";
    p.log = testutil::ScratchDir() + "/lantix_api_" + name + ".log";
    std::ofstream(config) << "database:\n  url: \"" << p.db << "\"\n"
                          << "nats:\n  url: \"" << nats << "\"\n"
                          << "api:\n  listen: \"127.0.0.1:" << p.port << "\"\n"
                          << api_extra
                          << "encryption_key: \"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\"\n"
                          << "logging:\n  level: error\n"
                          << extra;
    p.pid = fork();
    if (p.pid == 0) {
      int fd = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // The api and every thread it starts on LANTIX_BENCH_CPUS's cores, when set.
      if (pin && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        const char why[] = "LANTIX_BENCH_CPUS: the api cannot be pinned to these cores\n";
        if (write(2, why, sizeof why - 1) < 0) _exit(126);
        _exit(126);
      }
      if (p.files_limit > 0) {
        rlimit files{.rlim_cur = p.files_limit, .rlim_max = p.files_limit};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
      }
      execl(binary.c_str(), "lantix", "api", "-c", config.c_str(), nullptr);
      _exit(127);
    }
    bool lost_port = false;
    for (int i = 0; i < 300 && !lost_port; ++i) {
      if (ListensOn(p.pid, p.port) && VersionStatus(p.port) == 200) return true;
      if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
        p.pid = -1;
        const std::string log = ReadWholeFile(p.log);
        if (attempt < 3 && log.find("Address already in use") != std::string::npos) {
          lost_port = true;
          break;
        }
        p.error = "lantix api ended: " + log.substr(0, 2000);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!lost_port) break;
  }
  p.error = "lantix api did not answer within 30 s";
  return false;
}

}  // namespace lantix::bench
