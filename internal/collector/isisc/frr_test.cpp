// The IS-IS collector against real frr isisd routers in network namespaces. The
// router's end of the IS-IS-in-GRE tunnel is a TAP device: frr speaks IS-IS only
// with 802.2 LLC on Ethernet-type interfaces, so a small user-space endpoint here
// strips Ethernet and LLC from the TAP's frames and sends the bare PDU as GRE
// 0x00FE on the underlay, and adds them back on the way in. Real GRE crosses the
// veth between the namespaces; the collector runs with gre.manage false.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/bus/nats/nats.h"
#include "internal/collector/common/inbox_test_support.h"
#include "internal/collector/common/netns_run_test_support.h"
#include "internal/collector/isisc/collector.h"
#include "internal/collector/isisc/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::collector::isisc {
namespace {

using namespace std::chrono_literals;
namespace lisis = lantix::isis;

std::string Output(const std::string& command) { return testutil::CommandOutput(command); }

// Runs `fn` on a thread that has entered the namespace `ns` (sockets and devices it
// opens stay bound to that namespace).
template <typename F>
bool InNamespace(const std::string& ns, F fn) {
  bool ok = false;
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (setns(fd, CLONE_NEWNET) == 0) ok = fn();
    close(fd);
  });
  t.join();
  return ok;
}

// The router side of the tunnel: TAP frames (Ethernet, 802.3 length, LLC FE FE 03)
// to GRE 0x00FE towards the collector's underlay address, and back.
class TapGREEndpoint {
 public:
  TapGREEndpoint(std::string ns, std::string tap, std::string peer) : ns_(ns), tap_(tap), peer_(peer) {}
  ~TapGREEndpoint() { Stop(); }

  bool Start() {
    bool ok = InNamespace(ns_, [&] {
      tap_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tap_fd_ < 0) return false;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", tap_.c_str());
      if (ioctl(tap_fd_, TUNSETIFF, &ifr) != 0) return false;
      raw_fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_GRE);
      return raw_fd_ >= 0;
    });
    if (!ok) return false;
    inet_pton(AF_INET, peer_.c_str(), &peer_addr_);
    running_ = true;
    out_ = std::thread([this] { TapToGRE(); });
    in_ = std::thread([this] { GREToTap(); });
    return true;
  }
  void Stop() {
    running_ = false;
    if (out_.joinable()) out_.join();
    if (in_.joinable()) in_.join();
    if (tap_fd_ >= 0) close(tap_fd_);
    if (raw_fd_ >= 0) close(raw_fd_);
    tap_fd_ = raw_fd_ = -1;
  }
  // When set, LSPs towards the collector get one byte of their body flipped.
  void CorruptLSPs(bool on) { corrupt_ = on; }
  uint64_t Corrupted() const { return corrupted_.load(); }

 private:
  void TapToGRE() {
    std::vector<uint8_t> frame(65536);
    while (running_) {
      pollfd p{tap_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(tap_fd_, frame.data(), frame.size());
      if (n < 17) continue;
      const size_t len = size_t{frame[12]} << 8 | frame[13];
      if (len >= 0x600 || frame[14] != 0xFE || frame[15] != 0xFE || frame[16] != 0x03) continue;
      if (14 + len > static_cast<size_t>(n) || len < 3) continue;
      std::vector<uint8_t> gre = {0, 0, 0, 0xFE};
      gre.insert(gre.end(), frame.begin() + 17, frame.begin() + 14 + len);
      const uint8_t type = gre.size() > 8 ? (gre[8] & 0x1f) : 0;
      if (corrupt_ && (type == 18 || type == 20) && gre.size() > 40) {
        gre[gre.size() - 1] ^= 0x5a;
        ++corrupted_;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = peer_addr_;
      (void)sendto(raw_fd_, gre.data(), gre.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  void GREToTap() {
    std::vector<uint8_t> pkt(65536);
    static const uint8_t kAllL2ISs[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x15};
    static const uint8_t kSrc[6] = {0x02, 0x00, 0x5e, 0x12, 0x00, 0x01};
    while (running_) {
      pollfd p{raw_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(raw_fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 24 || from.sin_addr.s_addr != peer_addr_.s_addr) continue;
      const size_t ihl = (pkt[0] & 0x0f) * 4;
      if (static_cast<size_t>(n) < ihl + 4 + 8) continue;
      const uint8_t* g = pkt.data() + ihl;
      if (g[0] != 0 || g[1] != 0 || g[2] != 0x00 || g[3] != 0xFE) continue;
      const size_t pdu_len = n - ihl - 4;
      std::vector<uint8_t> frame(kAllL2ISs, kAllL2ISs + 6);
      frame.insert(frame.end(), kSrc, kSrc + 6);
      const size_t len = pdu_len + 3;
      frame.push_back(static_cast<uint8_t>(len >> 8));
      frame.push_back(static_cast<uint8_t>(len));
      frame.insert(frame.end(), {0xFE, 0xFE, 0x03});
      frame.insert(frame.end(), g + 4, g + 4 + pdu_len);
      (void)write(tap_fd_, frame.data(), frame.size());
    }
  }

  std::string ns_, tap_, peer_;
  in_addr peer_addr_{};
  int tap_fd_ = -1, raw_fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> corrupt_{false};
  std::atomic<uint64_t> corrupted_{0};
  std::thread out_, in_;
};

class IsisLab {
 public:
  // `prefix` names the lab's namespaces, so that tests running at once stay apart.
  explicit IsisLab(std::string prefix) : prefix_(std::move(prefix)) {
    script_ = "ISIS_LAB_PREFIX=" + prefix_ + " " + testutil::SourceDir() + "/internal/collector/isisc/frr_lab.sh";
    char dir[] = "/tmp/colisis-frr-XXXXXX";
    run_ = mkdtemp(dir) ? dir : "";
  }
  ~IsisLab() {
    endpoint_.reset();
    if (!run_.empty()) {
      (void)std::system((script_ + " down " + run_ + " >/dev/null 2>&1").c_str());
      std::filesystem::remove_all(run_);
    }
  }
  bool Up(const std::string& key = "") {
    if (std::system((script_ + " up " + run_ + " " + key).c_str()) != 0) return false;
    endpoint_ = std::make_unique<TapGREEndpoint>(Namespace("r1"), "gre-col", "198.18.110.1");
    return endpoint_->Start();
  }
  std::string Vtysh(const std::string& router, std::initializer_list<std::string> cmds) {
    std::string c = script_ + " vtysh " + run_ + " " + router;
    for (const auto& s : cmds) c += " '" + s + "'";
    return Output(c + " 2>&1");
  }
  void StopRouter(const std::string& r) { (void)std::system((script_ + " stop " + run_ + " " + r).c_str()); }
  TapGREEndpoint& Endpoint() { return *endpoint_; }
  std::string Namespace(const std::string& node) const { return prefix_ + "-" + node; }
  const std::string& RunDir() const { return run_; }

 private:
  std::string prefix_;
  std::string script_;
  std::string run_;
  std::unique_ptr<TapGREEndpoint> endpoint_;
};

std::string CollectorYAML(const std::string& id, const std::string& network, const std::string& auth_type = "",
                          const std::string& key = "", const std::string& nats = "") {
  std::string y = "collector:\n  id: " + id + "\n  network: " + network +
                  "\n  autonomous_system: 65001\n  routing_domain: core\n  protocol_instance:\n"
                  "    protocol: isis\n    process_id: 1\n"
                  "isis:\n  net: 49.0001.1921.6818.0001.00\n  level: level-2\n  interface:\n"
                  "    name: gre-col\n    ip: 198.18.254.1/30\n    hello_interval: 2\n    hold_multiplier: 3\n";
  if (!auth_type.empty()) y += "  authentication:\n    type: " + auth_type + "\n    key: " + key + "\n    key_id: 1\n";
  y += "gre:\n  manage: false\n  local: 198.18.110.1\n  remote: 198.18.110.2\n";
  if (!nats.empty()) y += "nats:\n  url: " + nats + "\n";
  y += "logging:\n  level: info\n  format: json\n";
  return y;
}

// Cost from a to b (system IDs) in a snapshot, or -1.
int64_t Cost(const nlohmann::json& snap, const std::string& a, const std::string& b) {
  if (!snap.contains("links") || !snap["links"].is_array() || !snap["devices"].is_array()) return -1;
  std::map<std::string, std::string> rid;
  for (const auto& d : snap["devices"]) rid[d.value("system_id", "")] = d.value("router_id", "");
  const std::string ra = rid[a], rb = rid[b];
  for (const auto& l : snap["links"]) {
    if (l.value("router_a", "") == ra && l.value("router_b", "") == rb) return l.value("cost_a_to_b", int64_t{-1});
    if (l.value("router_a", "") == rb && l.value("router_b", "") == ra) return l.value("cost_b_to_a", int64_t{-1});
  }
  return -1;
}

std::set<std::string> SystemIDs(const nlohmann::json& snap) {
  std::set<std::string> out;
  if (snap.contains("devices") && snap["devices"].is_array()) {
    for (const auto& d : snap["devices"]) out.insert(d.value("system_id", ""));
  }
  return out;
}

const char* kR1 = "0000.0000.0001";
const char* kR2 = "0000.0000.0002";
const char* kCol = "1921.6818.0001";

bool NeedRootAndIsisd() {
  return geteuid() == 0 && std::filesystem::exists("/usr/lib/frr/isisd") && std::filesystem::exists("/dev/net/tun");
}

using RunningCollector = common::testing::RunningCollector<ISISCollector>;

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(ISISFrrTest, AdjacencySnapshotMetricChangeAndRouterLoss) {
  if (!NeedRootAndIsisd()) {
    LANTIX_MISSING_PEER() << "the frr test needs root, frr's isisd and /dev/net/tun";
  }
  LANTIX_REQUIRE_NATS(url);
  IsisLab lab("colisa");
  ASSERT_TRUE(lab.Up());
  auto mb = common::testing::MustConnect(url);
  ASSERT_NE(mb, nullptr);
  common::testing::Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());

  const std::string network = "isisfrr" + std::to_string(getpid());
  const std::string id = "isis-frr-" + std::to_string(getpid());
  auto cfg = config::LoadCollectorConfigText(CollectorYAML(id, network));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto made = NewISISCollector(*cfg, mb, logging::Logger());
  ASSERT_TRUE(made.has_value());
  RunningCollector rc;
  rc.ns = lab.Namespace("col");
  rc.col = *made;
  std::ostringstream display;
  rc.col->SetDisplayStream(&display);
  rc.col->SetDisplay(true);
  rc.Start();
  const std::string topo = rc.col->TopologySubject();
  const std::string adj = rc.col->AdjacencySubject();

  ASSERT_TRUE(WaitUntil([&] { return rc.col->AdjacencyUp(); }, 60s))
      << lab.Vtysh("r1", {"show isis neighbor"}) << lab.Vtysh("r1", {"show isis interface detail"});

  // frr lists the collector as an Up neighbour on the tunnel.
  std::string nbr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        nbr = lab.Vtysh("r1", {"show isis neighbor json"});
        return nbr.find("lantix-collector") != std::string::npos || nbr.find(kCol) != std::string::npos;
      },
      30s))
      << nbr;
  EXPECT_NE(nbr.find("Up"), std::string::npos) << nbr;

  // The snapshot: frr's routers and the collector, with the metrics frr configured.
  nlohmann::json snap;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto msgs = inbox.Matching(topo);
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
          if (Cost(it->body, kR1, kR2) == 10 && Cost(it->body, kR2, kR1) == 10 &&
              SystemIDs(it->body).count(kCol)) {
            snap = it->body;
            return true;
          }
        }
        return false;
      },
      60s))
      << (inbox.Matching(topo).empty() ? "no snapshot" : inbox.Matching(topo).back().body.dump());
  EXPECT_EQ(SystemIDs(snap), (std::set<std::string>{kR1, kR2, kCol}));
  EXPECT_EQ(snap["area_id"], "level-2");
  EXPECT_EQ(Cost(snap, kR1, kCol), 10);
  EXPECT_EQ(Cost(snap, kCol, kR1), 16777215);
  std::map<std::string, std::string> hostnames;
  for (const auto& d : snap["devices"]) hostnames[d.value("system_id", "")] = d.value("hostname", "");
  EXPECT_EQ(hostnames[kR1], "r1");
  EXPECT_EQ(hostnames[kR2], "r2");
  EXPECT_EQ(hostnames[kCol], "lantix-collector");

  // The same routers as frr's own database holds them.
  auto db = lab.Vtysh("r2", {"show isis database"});
  // frr shortens long hostnames in this table.
  for (const char* name : {"r1.00-00", "r2.00-00", "lantix-collect"}) {
    EXPECT_NE(db.find(name), std::string::npos) << db;
  }
  // The collector's LSP carries the overload bit (ATT/P/OL 0/0/1): no router routes
  // through it, and r2 reaches the tunnel network over r1's veth only.
  ASSERT_NE(db.find("lantix-collect"), std::string::npos);
  auto own_line = db.substr(db.find("lantix-collect"));
  own_line = own_line.substr(0, own_line.find('\n'));
  EXPECT_NE(own_line.find("0/0/1"), std::string::npos) << own_line;
  std::string route;
  EXPECT_TRUE(WaitUntil(
      [&] {
        route = lab.Vtysh("r2", {"show ip route 198.18.254.0/30"});
        return route.find("198.18.111.1") != std::string::npos;
      },
      60s))
      << route << lab.Vtysh("r2", {"show isis database detail"});
  EXPECT_EQ(route.find("198.18.254.1"), std::string::npos) << route;

  // The JSON display printed the same topology.
  EXPECT_NE(display.str().find("\"system_id\": \"0000.0000.0002\""), std::string::npos);

  // A metric change on frr gives a new snapshot with the new metric.
  // On a loaded machine the adjacency can drop and form again before the new LSP is
  // in (an LSP refused for its checksum was seen once beside other labs): the snapshot
  // after the resynchronisation carries the metric too.
  lab.Vtysh("r1", {"configure terminal", "interface to-r2", "isis metric 77"});
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto msgs = inbox.Matching(topo);
        return !msgs.empty() && Cost(msgs.back().body, kR1, kR2) == 77;
      },
      120s))
      << inbox.Matching(topo).back().body.dump();

  // A damaged LSP from the router is dropped and logged, the database keeps its copy.
  const size_t before = rc.col->Database().Size();
  lab.Endpoint().CorruptLSPs(true);
  lab.Vtysh("r1", {"configure terminal", "interface to-r2", "isis metric 78"});
  EXPECT_TRUE(WaitUntil([&] { return lab.Endpoint().Corrupted() > 0; }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_GE(rc.col->Database().Size(), before);
  EXPECT_NE(Cost(inbox.Matching(topo).back().body, kR1, kR2), 78);
  lab.Endpoint().CorruptLSPs(false);

  // Stopping the router: its last IIH reports Down (Up -> Init), then the hold
  // timer runs out (-> Down); the loss events and the empty snapshot follow.
  lab.StopRouter("r1");
  EXPECT_TRUE(WaitUntil(
      [&] {
        bool left_up = false, down = false;
        for (const auto& m : inbox.Matching(adj)) {
          if (m.body.value("old_state", "") == "Up" && m.body.value("new_state", "") != "Up") left_up = true;
          if (left_up && m.body.value("new_state", "") == "Down") down = true;
        }
        return down;
      },
      30s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto msgs = inbox.Matching(topo);
        return !msgs.empty() && msgs.back().body.contains("devices") && msgs.back().body["devices"].is_null();
      },
      30s));
  EXPECT_FALSE(rc.col->AdjacencyUp());

  EXPECT_LT(rc.Stop(), 5s);
  EXPECT_TRUE(rc.result.has_value()) << rc.result.error().message();
  mb->Close();
}

TEST(ISISFrrTest, HMACMD5WithFrrAndAWrongKey) {
  if (!NeedRootAndIsisd()) {
    LANTIX_MISSING_PEER() << "the frr test needs root, frr's isisd and /dev/net/tun";
  }
  IsisLab lab("colisb");
  ASSERT_TRUE(lab.Up("lab-md5-key"));
  const std::string net = "isismd5" + std::to_string(getpid());

  {
    // The wrong key: nothing the router sends passes, no adjacency.
    const std::string id = "isis-md5-wrong-" + std::to_string(getpid());
    auto cfg = config::LoadCollectorConfigText(CollectorYAML(id, net, "md5", "not-the-key"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    RunningCollector rc;
    rc.ns = lab.Namespace("col");
    rc.col = *NewISISCollector(*cfg, nullptr, logging::Logger());
    rc.Start();
    EXPECT_TRUE(WaitUntil([&] { return testing::MetricValue("lantix_isis_auth_failures_total", id) >= 2; }, 30s));
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(rc.col->AdjacencyUp());
    rc.Stop();
    EXPECT_TRUE(rc.result.has_value());
  }
  {
    const std::string id = "isis-md5-" + std::to_string(getpid());
    auto cfg = config::LoadCollectorConfigText(CollectorYAML(id, net, "md5", "lab-md5-key"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto bus = std::make_shared<testing::RecordingBus>();
    RunningCollector rc;
    rc.ns = lab.Namespace("col");
    rc.col = *NewISISCollector(*cfg, bus, logging::Logger());
    rc.Start();
    ASSERT_TRUE(WaitUntil([&] { return rc.col->AdjacencyUp(); }, 60s)) << lab.Vtysh("r1", {"show isis neighbor"});
    // Signed LSPs and CSNPs both ways: the gate opens and the snapshot lists frr's
    // routers; frr accepted the collector's signed LSP.
    auto snaps = bus->WaitOn(
        rc.col->TopologySubject(), 1,
        [](const nlohmann::json& b) { return SystemIDs(b) == std::set<std::string>{kR1, kR2, kCol}; }, 60s);
    EXPECT_EQ(snaps.size(), 1u);
    EXPECT_TRUE(WaitUntil(
        [&] { return lab.Vtysh("r2", {"show isis database"}).find("lantix-collect") != std::string::npos; },
        30s));
    rc.Stop();
    EXPECT_TRUE(rc.result.has_value());
  }
}


// The `collector` command end to end: `lantix collector --json` in the collector's
// namespace, publishing to a real nats-server, printing the topology as JSON, and
// stopping on SIGTERM.
TEST(ISISFrrTest, CollectorCommandPrintsAndPublishes) {
  if (!NeedRootAndIsisd()) {
    LANTIX_MISSING_PEER() << "the frr test needs root, frr's isisd and /dev/net/tun";
  }
  const std::string binary = testutil::LantixBinary();
  if (binary.empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_BINARY is not set";
  }
  LANTIX_REQUIRE_TOOL("nats-server");
  IsisLab lab("colisc");
  const std::string col_ns = lab.Namespace("col");
  ASSERT_TRUE(lab.Up());
  // The command runs inside the collector's namespace, so its nats-server does too;
  // the test's connection is made from there as well.
  const std::string url = "nats://127.0.0.1:14222";
  pid_t nats = fork();
  ASSERT_GE(nats, 0);
  if (nats == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("ip", "ip", "netns", "exec", col_ns.c_str(), "nats-server", "-a", "127.0.0.1", "-p", "14222",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  struct KillNats {
    pid_t pid;
    ~KillNats() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } kill_nats{nats};
  std::shared_ptr<bus::MessageBus> mb;
  ASSERT_TRUE(WaitUntil(
      [&] {
        InNamespace(col_ns, [&] {
          auto b = bus::nats::Connect(Context::Background(), url, "");
          if (b) mb = std::shared_ptr<bus::MessageBus>(std::move(*b));
          return mb != nullptr;
        });
        return mb != nullptr;
      },
      10s));
  common::testing::Inbox inbox;
  auto sub = mb->Subscribe("lantix.>", inbox.handler());
  ASSERT_TRUE(sub.has_value());

  const std::string network = "isiscmd" + std::to_string(getpid());
  const std::string id = "isis-cmd-" + std::to_string(getpid());
  const std::string yaml_path = lab.RunDir() + "/collector.yaml";
  const std::string out_path = lab.RunDir() + "/collector.out";
  const std::string err_path = lab.RunDir() + "/collector.err";
  {
    std::ofstream(yaml_path) << CollectorYAML(id, network, "", "", url);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    execlp("ip", "ip", "netns", "exec", col_ns.c_str(), binary.c_str(), "collector", "--config", yaml_path.c_str(),
           "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto read_file = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };

  // The snapshot on the bus lists frr's routers and the collector.
  const std::string topo = "lantix.topology." + network + ".65001.core.isis-1-ipv4.";
  nlohmann::json snap;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : inbox.Matching(topo)) {
          if (SystemIDs(m.body) == std::set<std::string>{kR1, kR2, kCol} && Cost(m.body, kR1, kR2) == 10) {
            snap = m.body;
            return true;
          }
        }
        return false;
      },
      90s))
      << read_file(err_path);
  EXPECT_EQ(snap["area_id"], "level-2");
  EXPECT_EQ(snap["collector_id"], id);

  // The hostnames frr maps the system IDs to are those of the snapshot.
  auto hosts = lab.Vtysh("r2", {"show isis hostname"});
  for (const auto& d : snap["devices"]) {
    const std::string sysid = d.value("system_id", "");
    const std::string host = d.value("hostname", "");
    auto line = hosts.find(sysid);
    ASSERT_NE(line, std::string::npos) << hosts;
    EXPECT_NE(hosts.substr(line, hosts.find('\n', line) - line).find(host.substr(0, 14)), std::string::npos)
        << sysid << " " << host << "\n" << hosts;
  }

  // The console display: the topology as indented JSON on standard output.
  EXPECT_TRUE(WaitUntil([&] { return read_file(out_path).find("\"system_id\": \"0000.0000.0002\"") != std::string::npos; },
                        10s))
      << read_file(out_path).substr(0, 2000);

  // SIGTERM: the collector purges its LSP and ends cleanly within 5 s.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() - t0 < 10s) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  reap.done = exited;
  ASSERT_TRUE(exited);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(err_path);
  const std::string err = read_file(err_path);
  EXPECT_NE(err.find("sent purge LSP for graceful shutdown"), std::string::npos) << err;
  EXPECT_NE(err.find("IS-IS collector shutdown complete"), std::string::npos) << err;
  EXPECT_EQ(err.find("IS-IS collector is not available"), std::string::npos);
  // The router drops the purged LSP at once instead of keeping it for its lifetime.
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto db = lab.Vtysh("r2", {"show isis database"});
        auto at = db.find("lantix-collect");
        if (at == std::string::npos) return true;
        std::istringstream line(db.substr(at, db.find('\n', at) - at));
        std::vector<std::string> cols{std::istream_iterator<std::string>(line), {}};
        // LSP ID, PduLen, SeqNumber, Chksum, Holdtime, ATT/P/OL: the purge carries the
        // sequence number after the collector's LSP (1) and no lifetime; frr shows the
        // time it keeps the purge in parentheses.
        return cols.size() == 6 && cols[2] == "0x00000002" && (cols[4] == "0" || cols[4].starts_with("("));
      },
      30s))
      << lab.Vtysh("r2", {"show isis database"});
  mb->Close();
}

}  // namespace
}  // namespace lantix::collector::isisc
