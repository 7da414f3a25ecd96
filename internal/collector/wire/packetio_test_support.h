// Test helpers of the collector's packet I/O: network namespaces with veth pairs,
// hand-built IPv4 packets and frames, and a logger whose lines a test can read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::wire::testing {

// Network namespaces, raw sockets and captures need root. By hand a test without it
// is skipped; under CI it fails, since CI runs as root.
#define LANTIX_REQUIRE_ROOT()                                                          \
  do {                                                                                 \
    if (::geteuid() != 0) {                                                            \
      LANTIX_MISSING_PEER() << "needs root (network namespaces, raw sockets, packet capture)"; \
    }                                                                                  \
  } while (0)

// Runs a shell command; returns its exit status and puts its output in `out`.
inline int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  std::string text;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A network namespace for one test, deleted with the object. Its name carries the
// process ID, so namespaces that a crashed test left behind are found and removed
// by the next test that makes one.
class Netns {
 public:
  explicit Netns(const std::string& tag) {
    RemoveOrphans();
    static std::atomic<int> counter{0};
    name_ = "lxcio-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + tag;
    std::string out;
    ok_ = Shell("ip netns add " + name_, &out) == 0;
    if (!ok_) error_ = out;
  }
  ~Netns() {
    if (ok_) Shell("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // Runs "ip -n <name> <args>"; true on success, the output in `out`.
  bool Ip(const std::string& args, std::string* out = nullptr) const {
    return Shell("ip -n " + name_ + " " + args, out) == 0;
  }
  // Runs a command inside the namespace.
  bool Exec(const std::string& cmd, std::string* out = nullptr) const {
    return Shell("ip netns exec " + name_ + " " + cmd, out) == 0;
  }

  // Runs `f` on this thread inside the namespace and comes back. Sockets and
  // captures opened in `f` stay in the namespace.
  template <typename F>
  auto In(F&& f) const -> decltype(f()) {
    int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    struct Back {
      int self, target;
      ~Back() {
        if (self >= 0) {
          if (::setns(self, CLONE_NEWNET) != 0) std::abort();  // never stay in the namespace
          ::close(self);
        }
        if (target >= 0) ::close(target);
      }
    } back{self, target};
    if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) std::abort();
    return f();
  }

 private:
  static void RemoveOrphans() {
    DIR* d = ::opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!n.starts_with("lxcio-")) continue;
      int pid = std::atoi(n.c_str() + 6);
      if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : stale) Shell("ip netns del " + n);
  }

  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// Two namespaces joined by a veth pair: "va" in a with 198.18.0.1/24 and fd00::1/64,
// "vb" in b with 198.18.0.2/24 and fd00::2/64, both up, without duplicate-address
// detection so that link-local addresses are usable at once.
struct VethPair {
  Netns a{"a"};
  Netns b{"b"};
  bool ok = false;
  std::string error;

  VethPair() {
    if (!a.ok() || !b.ok()) {
      error = a.error() + b.error();
      return;
    }
    for (const Netns* ns : {&a, &b}) {
      if (!ns->Exec("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0",
                    &error)) {
        return;
      }
    }
    const std::vector<std::pair<const Netns*, std::string>> steps = {
        {&a, "link add va type veth peer name vb netns " + b.name()},
        {&a, "addr add 198.18.0.1/24 dev va"},
        {&a, "addr add fd00::1/64 dev va nodad"},
        {&a, "link set va up"},
        {&a, "link set lo up"},
        {&b, "addr add 198.18.0.2/24 dev vb"},
        {&b, "addr add fd00::2/64 dev vb nodad"},
        {&b, "link set vb up"},
        {&b, "link set lo up"},
    };
    for (const auto& [ns, args] : steps) {
      if (!ns->Ip(args, &error)) {
        error = "ip " + args + ": " + error;
        return;
      }
    }
    ok = true;
  }
};

// Keeps every line a logger writes.
class LineRecorder : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose message is exactly `message`.
  std::vector<std::string> With(const std::string& message) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find("\"message\":\"" + message + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& message) const { return With(message).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline logging::Logger RecordingLogger(std::shared_ptr<LineRecorder> rec) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.writer = std::move(rec);
  o.max_rate = 1000000;
  return logging::Logger(o);
}

// An IPv4 packet with a valid header checksum. `frag` is the 16-bit flags and
// fragment offset field.
inline std::vector<uint8_t> BuildIPv4(const IPAddr& src, const IPAddr& dst, uint8_t protocol,
                                      std::span<const uint8_t> payload, uint16_t id = 1,
                                      uint16_t frag = 0, uint8_t ttl = 64) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[6] = static_cast<uint8_t>(frag >> 8);
  p[7] = static_cast<uint8_t>(frag);
  p[8] = ttl;
  p[9] = protocol;
  auto s = *IPv4Bytes(src);
  auto d = *IPv4Bytes(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  uint16_t sum = InternetChecksum(std::span<const uint8_t>(p).first(20));
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The fragment field of a fragment at byte offset `offset` (a multiple of 8).
inline uint16_t Frag(uint32_t offset, bool more) {
  return static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
}

// An Ethernet frame around `packet` with `ethertype`.
inline std::vector<uint8_t> BuildEthernet(std::span<const uint8_t> packet,
                                          uint16_t ethertype = 0x0800) {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1,
                            static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype)};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

inline IPAddr IP(const char* text) { return *ParseAddr(text); }

}  // namespace lantix::collector::wire::testing
