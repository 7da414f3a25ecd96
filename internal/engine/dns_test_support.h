// Shared by the DNS enrichment and cache clean-up tests: a small UDP name server that
// answers PTR queries from a table (NXDOMAIN for names it does not know, nothing at
// all for names marked silent), and access to the engine's caches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/engine/engine.h"

namespace lantix::engine {

// The engine's private caches, as the tests set them up and look at them.
struct pruneTestAccess {
  static ConcurrentMap<std::string, std::string>& dnsCache(Engine& e) { return e.dns_.dnsCache_; }
  static ConcurrentMap<std::string, std::string>& ifDNSCache(Engine& e) { return e.dns_.ifDNSCache_; }
  static ConcurrentMap<std::string, std::string>& areaUUIDs(Engine& e) { return e.areaUUIDs_; }
  static ConcurrentMap<std::string, uint64_t>& snapshotHashes(Engine& e) { return e.pipeline_.snapshotHashes_; }
  static ConcurrentMap<std::string, int64_t>& graphHashes(Engine& e) { return e.pipeline_.snapshotGraphHashes_; }
  static ConcurrentMap<std::string, Time>& areaLastSeen(Engine& e) { return e.areaLastSeen_; }
  static bool hasView(Engine& e, const std::string& area) { return e.pipeline_.areaViews_.Load(area).has_value(); }
};

}  // namespace lantix::engine

namespace lantix::engine::testing {

// The PTR owner name of an IPv4 or IPv6 address ("4.3.2.1.in-addr.arpa", nibbles for IPv6).
inline std::string PTRName(const std::string& address) {
  unsigned char b[16];
  std::string out;
  if (inet_pton(AF_INET, address.c_str(), b) == 1) {
    for (int i = 3; i >= 0; --i) out += std::to_string(b[i]) + ".";
    return out + "in-addr.arpa";
  }
  if (inet_pton(AF_INET6, address.c_str(), b) != 1) return "";
  static const char* hex = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out += hex[b[i] & 15];
    out += '.';
    out += hex[b[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

class PTRServer {
 public:
  PTRServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ok_ = ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~PTRServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  PTRServer(const PTRServer&) = delete;
  PTRServer& operator=(const PTRServer&) = delete;

  bool ok() const { return ok_; }
  // The c-ares server list naming this server.
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }

  // PTR answers for an address; names are written label by label (a trailing dot adds
  // nothing).
  void Answer(const std::string& address, std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    answers_[PTRName(address)] = std::move(names);
  }
  void Forget(const std::string& address) {
    std::lock_guard lock(mu_);
    answers_.erase(PTRName(address));
  }
  // Queries for the address are received and never answered.
  void Silent(const std::string& address) {
    std::lock_guard lock(mu_);
    silent_.insert(PTRName(address));
  }
  // How often the PTR name of `address` was asked.
  int Asked(const std::string& address) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(queries_.begin(), queries_.end(), PTRName(address)));
  }
  size_t Queries() const {
    std::lock_guard lock(mu_);
    return queries_.size();
  }

 private:
  static void Name(std::string& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      if (dot > start) {
        out += static_cast<char>(dot - start);
        out.append(name, start, dot - start);
      }
      start = dot + 1;
    }
    out += '\0';
  }
  static void U16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 255);
  }

  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      // The question: labels from offset 12, then type and class.
      size_t off = 12;
      std::string qname;
      while (off < static_cast<size_t>(n) && buf[off] != 0) {
        size_t l = buf[off++];
        if (off + l > static_cast<size_t>(n)) break;
        if (!qname.empty()) qname += '.';
        for (size_t i = 0; i < l; ++i) qname += static_cast<char>(std::tolower(buf[off + i]));
        off += l;
      }
      off += 1;
      if (off + 4 > static_cast<size_t>(n)) continue;
      const size_t question_end = off + 4;
      std::vector<std::string> names;
      bool silent = false, known = false;
      {
        std::lock_guard lock(mu_);
        queries_.push_back(qname);
        silent = silent_.contains(qname);
        auto it = answers_.find(qname);
        if (it != answers_.end()) {
          known = true;
          names = it->second;
        }
      }
      if (silent) continue;
      std::string r(reinterpret_cast<char*>(buf), 2);  // the query's ID
      U16(r, known ? 0x8580 : 0x8583);                // response, authoritative, RD/RA; NXDOMAIN
      U16(r, 1);
      U16(r, static_cast<uint16_t>(names.size()));
      U16(r, 0);
      U16(r, 0);
      r.append(reinterpret_cast<char*>(buf) + 12, question_end - 12);
      for (const auto& name : names) {
        U16(r, 0xC00C);  // the question's name
        U16(r, 12);      // PTR
        U16(r, 1);       // IN
        U16(r, 0);
        U16(r, 60);  // TTL
        std::string rdata;
        Name(rdata, name);
        U16(r, static_cast<uint16_t>(rdata.size()));
        r += rdata;
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::set<std::string> silent_;
  std::vector<std::string> queries_;
};

}  // namespace lantix::engine::testing
