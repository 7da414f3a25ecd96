// Counters and traffic alert rules end to end: `lantix snmp-poller` as a process polls
// snmpd in namespace r1 over a management veth, with the test's PostgreSQL and
// nats-server. The eighteen stored interfaces of r1 (lo aside) have chosen ifIndexes,
// so that the counter GETs fall into three requests of distinct sizes: six indexes
// below 128, six of two encoded bytes (200-205) and six of three (20000-20005). Beside
// the management port they are veths to r2, which sends a trickle to each (so every
// counter moves between runs) and a ping flood over eth0. Under a traffic boost the poller runs every 10 s; the test follows the
// runs through the traffic updates on the bus and checks:
//   - the recorded rates of eth0 against ifHCInOctets deltas read by snmpget, the
//     latest rows as the last update said, every sample above 0 in its hour's bucket;
//   - snmpd restarted (sysUpTime drops): exactly one run without rates, then rates;
//   - the middle request dropped by nft: exactly its six interfaces unrecorded;
//   - a deleted veth (snmpd then answers noSuchInstance): nothing recorded, its rows
//     kept;
//   - three utilisation rules stored in PostgreSQL, driven by the flood: one with the
//     default three samples and an hour's cooldown, one with two samples and no
//     cooldown, one suppressed for eth0; firing, resolving (also inside a maintenance
//     window), counting on through the window, and the cooldowns of the two rules kept
//     apart; every change on "lantix.alerts".
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/bus/nats/nats.h"
#include "internal/crypto/encryptor.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using e2e::BusMessage;
using e2e::WaitUntil;
using store::postgres::Args;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

constexpr const char* kRootIf = "lxtlmgmt";
constexpr const char* kMgmtRoot = "198.18.126.1/30";
constexpr const char* kMgmtR1 = "198.18.126.2";
constexpr const char* kRouterID = "203.0.113.126";
constexpr const char* kInOctets = ".1.3.6.1.2.1.31.1.1.1.6";

// r1's veths to r2: name and ifIndex, in request order; 10.126.<position>.1/30 on r1.
struct Port {
  std::string name;
  int index;
};
const std::vector<Port>& Ports() {
  static const std::vector<Port> ports = [] {
    std::vector<Port> p = {{"eth0", 3}, {"eth1", 4}, {"v5", 5}, {"v6", 6}, {"v7", 7}};
    for (int i = 200; i <= 205; ++i) p.push_back({fmt::format("v{}", i), i});
    for (int i = 20000; i <= 20005; ++i) p.push_back({fmt::format("v{}", i), i});
    return p;
  }();
  return ports;
}
std::string R1Addr(size_t pos) { return fmt::format("10.126.{}.1", pos); }
std::string R2Addr(size_t pos) { return fmt::format("10.126.{}.2", pos); }

// What one traffic update said about one interface.
struct Entry {
  double in_bps = 0, util = 0;
  std::string name;
};
std::map<int, Entry> Entries(const BusMessage& m) {
  std::map<int, Entry> out;
  for (const auto& i : m.body.value("interfaces", nlohmann::json::array()))
    out[i.value("if_index", -1)] = {i.value("in_rate_bps", -1.0), i.value("utilization_pct", -1.0),
                                    i.value("if_name", "")};
  return out;
}

Time Stamp(const std::string& text) {
  auto t = ParseRFC3339(text);
  return t ? *t : Time{};
}

class TrafficLab : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto* p : {&flood_, &trickle_})
      if (*p) (*p)->Stop(2s);
    if (poller_) poller_->Stop(10s);
    Sh(std::string("ip link del ") + kRootIf);
  }
  std::string Col(const std::string& sql, const Args& args = Args()) {
    auto row = os_.st->QueryRow(bg_, sql, args);
    if (!row) return "<" + row.error().message() + ">";
    std::optional<std::string> v;
    if (!row->Scan(v)) return "<scan>";
    return v.value_or("<null>");
  }
  void Exec(const std::string& sql, const Args& args = Args()) {
    auto r = os_.st->Exec(bg_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // ifHCInOctets of eth0 as snmpget reads it inside r1, and when.
  std::pair<double, std::chrono::steady_clock::time_point> ReadInOctets() {
    auto r = lab_.Exec("r1", {"env", "MIBS=", "snmpget", "-v2c", "-c", "public", "-Oqv", "-t", "2", "-r", "1",
                              "127.0.0.1", std::string(kInOctets) + ".3"});
    const auto at = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.ok()) << r.errors;
    return {r.ok() ? std::stod(r.output) : -1.0, at};
  }
  Status StartFlood() {
    auto p = e2e::Spawn({"ip", "netns", "exec", lab_.Namespace("r2"), "ping", "-f", "-q", "-s", "1400", R1Addr(0)},
                        lab_.dir() + "/flood.out", lab_.dir() + "/flood.err");
    if (!p) return Fail(p.error());
    flood_ = std::move(*p);
    return Ok();
  }
  // The bus messages of the run, traffic updates and alert changes, in arrival order.
  std::vector<BusMessage> Stream() {
    std::vector<BusMessage> out;
    for (auto& m : inbox_->Matching("lantix."))
      if (m.subject == traffic_subject_ || m.subject == "lantix.alerts") out.push_back(std::move(m));
    return out;
  }
  // Position in Stream() of the n-th traffic update (1-based), waiting for it. The wait
  // wakes as the update arrives, so an snmpget right after reads what the run read.
  std::optional<size_t> Traffic(int n) {
    auto nth = [&]() -> std::optional<size_t> {
      int seen = 0;
      auto s = Stream();
      for (size_t i = 0; i < s.size(); ++i)
        if (s[i].subject == traffic_subject_ && ++seen == n) return i;
      return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    for (;;) {
      if (auto at = nth()) {
        last_traffic_ = Stamp(Stream()[*at].body.value("timestamp", ""));
        return at;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      inbox_->WaitFor(
          traffic_subject_,
          [&](const BusMessage& m) { return Stamp(m.body.value("timestamp", "")) > last_traffic_; }, 1s);
    }
  }
  // Positions of the alert changes of one type and rule.
  std::vector<size_t> Alerts(const std::string& type, const std::string& rule) {
    std::vector<size_t> out;
    auto s = Stream();
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i].subject == "lantix.alerts" && s[i].body.value("type", "") == type &&
          s[i].body.value("rule_id", "") == rule)
        out.push_back(i);
    return out;
  }
  // The poller's log lines whose message begins so, as (time, line).
  std::vector<std::pair<Time, nlohmann::json>> Logged(const std::string& message) {
    std::vector<std::pair<Time, nlohmann::json>> out;
    std::istringstream in(poller_->Stderr());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("message", "").starts_with(message)) out.emplace_back(Stamp(j.value("time", "")), j);
    }
    return out;
  }

  Context bg_ = Context::Background();
  e2e::TestDatabase db_;  // dropped last, after the poller has stopped
  e2e::OpenStore os_;
  e2e::Lab lab_{"trafficlab"};
  std::unique_ptr<e2e::Process> flood_, trickle_;
  e2e::Process* poller_ = nullptr;
  std::unique_ptr<e2e::BusInbox> inbox_;
  std::string traffic_subject_ = std::string("lantix.traffic.") + kRouterID;
  Time last_traffic_{};  // of the last update Traffic() returned
};

TEST_F(TrafficLab, CountersAndAlertRulesThroughThePoller) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{});
  if (access("/usr/sbin/snmpd", X_OK) != 0 || access("/usr/bin/ping", X_OK) != 0) {
    LANTIX_MISSING_PEER() << "snmpd or ping is not installed (scripts/deps installs them)";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = e2e::LantixBinary();
  db_.admin_url = admin_url;
  db_.url = testutil::CreateTestDatabase(admin_url, "trafficlab");
  ASSERT_FALSE(db_.url.empty());
  ASSERT_EQ(e2e::MigrateAndOpen(bg_, binary, db_.url, os_), "");
  auto enc = crypto::NewEncryptor(e2e::kTestEncryptionKey);
  ASSERT_TRUE(enc);
  os_.st->SetEncryptor(*enc);
  store::Store& st = *os_.st;

  // ---- the lab ----
  ASSERT_TRUE(lab_.Reset());
  Sh(std::string("ip link del ") + kRootIf);  // left by a killed run
  ASSERT_TRUE(lab_.AddNode("r1"));
  ASSERT_TRUE(lab_.AddNode("r2"));
  const std::string ns1 = lab_.Namespace("r1"), ns2 = lab_.Namespace("r2");
  const auto& ports = Ports();
  for (size_t pos = 0; pos < ports.size(); ++pos) {
    const auto& [name, idx] = ports[pos];
    const std::string i = std::to_string(idx);
    ASSERT_TRUE(lab_.IP("r1", {"link", "add", "name", name, "index", i, "type", "veth", "peer", "name", name, "netns",
                               ns2, "index", i}));
    ASSERT_TRUE(lab_.IP("r1", {"addr", "add", R1Addr(pos) + "/30", "dev", name}));
    ASSERT_TRUE(lab_.IP("r2", {"addr", "add", R2Addr(pos) + "/30", "dev", name}));
    ASSERT_TRUE(lab_.IP("r1", {"link", "set", name, "up"}));
    ASSERT_TRUE(lab_.IP("r2", {"link", "set", name, "up"}));
  }
  for (const std::string& c :
       {fmt::format("ip link add {} type veth peer name mgmt0 netns {} index 2", kRootIf, ns1),
        fmt::format("ip addr add {} dev {}", kMgmtRoot, kRootIf), fmt::format("ip link set {} up", kRootIf),
        fmt::format("ip -n {} addr add {}/30 dev mgmt0", ns1, kMgmtR1), fmt::format("ip -n {} link set mgmt0 up", ns1)})
    ASSERT_EQ(Sh(c), 0) << c;
  for (const auto& [name, idx] : ports)
    ASSERT_EQ(lab_.Exec("r1", {"cat", "/sys/class/net/" + name + "/ifindex"}).output, std::to_string(idx) + "\n");
  // snmpd keeps a removed interface for interface_fadeout seconds (300 by default) as
  // down with its last counters; after that it answers noSuchInstance.
  auto snmpd = lab_.StartSnmpd("r1", {"interface_fadeout 1"});
  ASSERT_TRUE(snmpd) << snmpd.error().message();

  std::string trickle = "while :; do for a in";
  for (size_t pos = 0; pos < ports.size(); ++pos) trickle += " " + R1Addr(pos);
  trickle += "; do echo x 2>/dev/null >/dev/udp/$a/9; done; sleep 0.2; done";
  {
    auto p = e2e::Spawn({"ip", "netns", "exec", ns2, "bash", "-c", trickle}, lab_.dir() + "/trickle.out",
                        lab_.dir() + "/trickle.err");
    ASSERT_TRUE(p) << p.error().message();
    trickle_ = std::move(*p);
  }
  ASSERT_TRUE(StartFlood());
  // The flood's utilisation of eth0's 10 Gbit/s, from the kernel's counter; the rules'
  // threshold is 40 % of it, so a run with the flood breaches and one without does not.
  auto rx = [&] { return std::stod(lab_.Exec("r1", {"cat", "/sys/class/net/eth0/statistics/rx_bytes"}).output); };
  const double rx0 = rx();
  const auto rx0_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double flood_util =
      (rx() - rx0) * 8 / std::chrono::duration<double>(std::chrono::steady_clock::now() - rx0_at).count() / 1e10 * 100;
  ASSERT_GT(flood_util, 0.05) << "the flood is too thin to tell from the trickle";
  const double threshold = std::round(flood_util * 0.4 * 1000) / 1000;
  RecordProperty("flood_utilization_pct", fmt::format("{:.3f}", flood_util));

  // ---- the store ----
  auto home = st.EnsureHierarchy(bg_, store::HierarchySpec{"tlnet", 65126, "core", "global", "ospfv2", "1", "ipv4",
                                                          "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  Exec("UPDATE network SET snmp_timeout_seconds = 1, snmp_retries = 0, counters_enabled = true, "
       "counters_interval_minutes = 5, discovery_enabled = true WHERE id = $1::uuid",
       Args(home->NetworkID));
  const std::string dev =
      Col("INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'r1') RETURNING id::text", Args(kRouterID));
  Exec("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)", Args(dev, home->AreaID));
  // The stored interfaces, by address only: discovery ties them to r1's ifIndexes.
  auto iface = [&](const std::string& ip) {
    return Col("INSERT INTO interface (device_id, area_id, ip_address) VALUES ($1::uuid, $2::uuid, $3::inet) "
               "RETURNING id::text",
               Args(dev, home->AreaID, ip));
  };
  std::map<int, std::string> ids;  // ifIndex -> interface ID
  ids[2] = iface(kMgmtR1);
  for (size_t pos = 0; pos < ports.size(); ++pos) ids[ports[pos].index] = iface(R1Addr(pos));
  store::SNMPTarget target{.DeviceID = dev, .Hostname = kMgmtR1, .Port = 161, .Version = "v2c",
                           .Community = "public", .Enabled = true};
  ASSERT_TRUE(st.CreateSNMPTarget(bg_, target));
  auto rule = [&](const std::string& name, nlohmann::json cond, int64_t cooldown) {
    cond["threshold"] = threshold;
    store::AlertRule r{.Name = name, .Severity = "warning", .EventType = "traffic.high_utilization",
                       .Condition = JSONValue(cond), .ScopeType = "area", .ScopeID = home->AreaID,
                       .Enabled = true, .CooldownSecs = cooldown};
    EXPECT_TRUE(st.CreateAlertRule(bg_, r));
    return r.ID;
  };
  const std::string slow = rule("eth0 busy", nlohmann::json::object(), 3600);
  const std::string quick = rule("eth0 busy soon", {{"sustained_samples", 2}}, 0);
  const std::string hushed = rule("eth0 busy at once", {{"sustained_samples", 1}}, 0);
  const std::string entity = std::string("interface:") + kRouterID + ":eth0";
  store::AlertSuppression sup{.RuleID = hushed, .EntityKey = entity, .Reason = "lab"};
  ASSERT_TRUE(st.CreateAlertSuppression(bg_, sup));

  // ---- the poller ----
  auto in = e2e::BusInbox::Open(nats_url, "lantix.>");
  ASSERT_TRUE(in) << in.error().message();
  inbox_ = std::move(*in);
  auto publisher = bus::nats::Connect(bg_, nats_url, "");
  ASSERT_TRUE(publisher);
  auto yaml = lab_.WriteFile("poller.yaml",
                             fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\nmetrics:\n  enabled: false\n"
                                         "encryption_key: \"{}\"\nlogging:\n  level: debug\n  format: json\n",
                                         db_.url, nats_url, e2e::kTestEncryptionKey));
  ASSERT_TRUE(yaml);
  auto proc = lab_.StartLantix("", "poller", {"snmp-poller", "-c", *yaml});
  ASSERT_TRUE(proc);
  poller_ = *proc;
  // The first poll discovers: every stored interface tied to its ifIndex and named.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Col("SELECT count(*)::text FROM interface WHERE device_id = $1::uuid AND if_index IS NOT NULL "
                   "AND if_name IS NOT NULL AND speed_mbps = 10000",
                   Args(dev)) == "18";
      },
      60s))
      << poller_->Stderr();
  for (const auto& [idx, id] : ids)
    EXPECT_EQ(Col("SELECT if_index::text FROM interface WHERE id = $1::uuid", Args(id)), std::to_string(idx));
  // snmpd answers the interface table from a cache of about 3 s: a boosted run sooner
  // than that after the first would find no counter moved (and publish nothing).
  ASSERT_TRUE(WaitUntil([&] { return !Logged("poll successful").empty(); }, 30s));
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE((*publisher)
                  ->Publish("lantix.traffic.boost",
                            nlohmann::json{{"device_ids", {dev}}, {"action", "boost"}, {"ttl_sec", 900}}.dump()));

  // Runs 1-3 under the flood. Every update carries all eighteen interfaces by name;
  // eth0's rate follows snmpget's ifHCInOctets over the same interval.
  std::vector<std::pair<double, std::chrono::steady_clock::time_point>> reads;
  auto t = [&](int n) {
    auto at = Traffic(n);
    EXPECT_TRUE(at) << "traffic update " << n << " never came: " << poller_->Stderr().substr(0, 4000);
    return at;
  };
  std::vector<size_t> pos(9);
  for (int n = 1; n <= 3; ++n) {
    auto at = t(n);
    ASSERT_TRUE(at);
    pos[n] = *at;
    reads.push_back(ReadInOctets());
    const BusMessage m = Stream()[*at];
    EXPECT_EQ(m.body.value("type", ""), "traffic.update");
    EXPECT_EQ(m.body.value("router_id", ""), kRouterID);
    EXPECT_EQ(m.body.value("device_id", ""), dev);
    auto e = Entries(m);
    EXPECT_EQ(e.size(), 18u) << m.body.dump();
    for (const auto& [name, idx] : ports) EXPECT_EQ(e[idx].name, name);
    EXPECT_EQ(e[2].name, "mgmt0");
    EXPECT_GE(e[3].util, threshold) << "a flood run breaches";
    if (n == 1) continue;
    const double snmp_bps = (reads[n - 1].first - reads[n - 2].first) * 8 /
                            std::chrono::duration<double>(reads[n - 1].second - reads[n - 2].second).count();
    EXPECT_NEAR(e[3].in_bps, snmp_bps, snmp_bps * 0.05) << "run " << n;
    RecordProperty(fmt::format("run{}_eth0_bps", n), fmt::format("{:.0f} (snmpget {:.0f})", e[3].in_bps, snmp_bps));
  }
  const Time t3 = Stamp(Stream()[pos[3]].body.value("timestamp", ""));

  // snmpd restarted right after run 3: the next run sees sysUpTime drop and records
  // without rates (no update); the one after has rates again.
  (*snmpd)->Stop();
  snmpd = lab_.StartSnmpd("r1", {"interface_fadeout 1"});
  ASSERT_TRUE(snmpd) << snmpd.error().message();
  {
    auto at = t(4);
    ASSERT_TRUE(at);
    pos[4] = *at;
    const BusMessage m = Stream()[*at];
    EXPECT_EQ(Entries(m).size(), 18u);
    const Time t4 = Stamp(m.body.value("timestamp", ""));
    auto reboot = Logged("sysUpTime decreased — device reboot detected, discarding rate samples");
    ASSERT_EQ(reboot.size(), 1u) << poller_->Stderr().substr(0, 4000);
    EXPECT_GT(reboot[0].first, t3);
    int polls = 0;
    for (const auto& [at_log, _] : Logged("poll successful")) polls += at_log >= reboot[0].first && at_log < t4;
    EXPECT_EQ(polls, 1) << "exactly one run between the restart and the next rates";
    EXPECT_TRUE(Logged("poll failed").empty());
  }
  // The rules so far: "soon" fired on its second breaching sample, the default rule on
  // its third (not its second), the suppressed one never.
  {
    auto q = Alerts("alert.fired", quick), s = Alerts("alert.fired", slow);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_GT(q[0], pos[2]);
    EXPECT_LT(q[0], pos[3]);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GT(s[0], pos[3]);
    EXPECT_LT(s[0], pos[4]);
    const BusMessage f = Stream()[s[0]];
    EXPECT_EQ(f.body.value("status", ""), "firing");
    EXPECT_EQ(f.body.value("severity", ""), "warning");
    EXPECT_EQ(f.body.value("router_id", ""), kRouterID);
    EXPECT_NE(f.body.value("summary", "").find("eth0 busy on r1 eth0 ("), std::string::npos) << f.body.dump();
    EXPECT_EQ(Col("SELECT entity_key || '|' || status FROM alert_instance WHERE id = $1::uuid",
                  Args(f.body.value("alert_id", ""))),
              entity + "|firing");
    EXPECT_TRUE(Alerts("alert.fired", hushed).empty());
  }

  // A maintenance window on r1, and the flood stopped: both open alerts resolve at the
  // first sample below, window or not.
  store::MaintenanceWindow w{.Name = "lab window", .ScopeType = "device", .ScopeID = dev,
                             .StartTime = Now() - 1h, .EndTime = Now() + 1h};
  ASSERT_TRUE(st.CreateMaintenanceWindow(bg_, w));
  flood_->Stop(2s);
  flood_.reset();
  {
    auto at = t(5);
    ASSERT_TRUE(at);
    pos[5] = *at;
    auto e = Entries(Stream()[*at]);
    ASSERT_TRUE(e.contains(3)) << "the trickle keeps eth0 in every run";
    EXPECT_LT(e[3].util, threshold);
  }
  const std::string t5_text = Stream()[pos[5]].body.value("timestamp", "");
  std::string t6_text;

  // Then the flood again, the middle request dropped and eth1 deleted.
  ASSERT_TRUE(StartFlood());
  // The poller's requests of 48 counter OIDs with community "public" are about 835
  // bytes of UDP with one-byte ifIndexes, 883 with two and 931 with three.
  ASSERT_TRUE(lab_.Exec("r1", {"nft", "add table inet tl; add chain inet tl in { type filter hook input priority 0; }; "
                                      "add rule inet tl in udp dport 161 udp length 870-896 drop"})
                  .ok());
  ASSERT_TRUE(lab_.IP("r1", {"link", "del", "eth1"}));
  std::set<int> middle;
  for (int i = 200; i <= 205; ++i) middle.insert(i);
  for (int n = 6; n <= 8; ++n) {
    auto at = t(n);
    ASSERT_TRUE(at);
    pos[n] = *at;
    if (n == 6) t6_text = Stream()[*at].body.value("timestamp", "");
    auto e = Entries(Stream()[*at]);
    for (int i : middle) EXPECT_FALSE(e.contains(i)) << "run " << n << ": ifIndex " << i << " of the dropped request";
    for (int i : {2, 3, 5, 6, 7, 20000, 20001, 20002, 20003, 20004, 20005})
      EXPECT_TRUE(e.contains(i)) << "run " << n << ": ifIndex " << i;
    if (n >= 7) {
      EXPECT_FALSE(e.contains(4)) << "run " << n << ": the deleted eth1";
    }
    EXPECT_GE(e[3].util, threshold) << "run " << n;
    // The window ends after the second breaching sample: the quick rule kept counting
    // and fires on the next, the slow one stays held by its hour's cooldown.
    if (n == 7) {
      // Only once run 7 has checked its rules (its poll is logged as done after
      // them): deleted as soon as its update is seen, the window may already be gone
      // for run 7's own check.
      ASSERT_TRUE(WaitUntil(
          [&] {
            for (const auto& [at_log, _] : Logged("poll successful"))
              if (at_log >= last_traffic_) return true;
            return false;
          },
          30s));
      ASSERT_TRUE(st.DeleteMaintenanceWindow(bg_, w.ID));
    }
  }
  // Run 8 has checked the rules once its poll is logged as done.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& [at_log, _] : Logged("poll successful"))
          if (at_log >= last_traffic_) return true;
        return false;
      },
      30s));
  poller_->Stop(10s);
  const std::vector<BusMessage> all = Stream();
  {
    auto q = Alerts("alert.fired", quick), s = Alerts("alert.fired", slow);
    auto qr = Alerts("alert.resolved", quick), sr = Alerts("alert.resolved", slow);
    ASSERT_EQ(qr.size(), 1u);
    ASSERT_EQ(sr.size(), 1u);
    for (size_t r : {qr[0], sr[0]}) {
      EXPECT_GT(r, pos[5]);
      EXPECT_LT(r, pos[6]);
    }
    EXPECT_EQ(all[sr[0]].body.value("alert_id", ""), all[s[0]].body.value("alert_id", ""));
    EXPECT_EQ(all[sr[0]].body.value("status", ""), "resolved");
    ASSERT_EQ(q.size(), 2u) << "fired again after the window, not in it";
    EXPECT_GT(q[1], pos[8]);
    EXPECT_EQ(s.size(), 1u) << "the slow rule's cooldown holds";
    EXPECT_TRUE(Alerts("alert.fired", hushed).empty());
    EXPECT_EQ(Col("SELECT string_agg(status, ',' ORDER BY fired_at) FROM alert_instance WHERE rule_id = $1::uuid",
                  Args(quick)),
              "resolved,firing");
    EXPECT_EQ(Col("SELECT string_agg(status, ',') FROM alert_instance WHERE rule_id = $1::uuid", Args(slow)),
              "resolved");
    EXPECT_EQ(Col("SELECT count(*)::text FROM alert_instance WHERE rule_id = $1::uuid", Args(hushed)), "0");
  }

  // The rows as the last run left them: its interfaces with its time and rates; the
  // dropped six and the deleted eth1 with what they had before, their rows kept.
  const BusMessage* last = nullptr;
  for (const auto& m : all)
    if (m.subject == traffic_subject_) last = &m;
  ASSERT_NE(last, nullptr);
  const std::string last_at = last->body.value("timestamp", "");
  for (const auto& [idx, e] : Entries(*last)) {
    ASSERT_TRUE(ids.contains(idx));
    EXPECT_EQ(Col("SELECT (collected_at = $2::timestamptz)::text || '|' || "
                  "(abs(in_rate_bps - $3::float8) <= 1e-6 * $3::float8)::text "
                  "FROM interface_stats_latest WHERE interface_id = $1::uuid",
                  Args(ids[idx], last_at, e.in_bps)),
              "true|true")
        << "ifIndex " << idx;
  }
  // Every sample with a utilisation above 0 went into its hour's bucket, and no other.
  for (const auto& [idx, id] : ids) {
    int want = 0;
    for (const auto& m : all)
      if (m.subject == traffic_subject_) {
        auto e = Entries(m);
        want += e.contains(idx) && e[idx].util > 0;
      }
    EXPECT_EQ(Col("SELECT COALESCE(sum(samples), 0)::text FROM utilization_history WHERE interface_id = $1::uuid",
                  Args(id)),
              std::to_string(want))
        << "ifIndex " << idx;
  }
  EXPECT_EQ(Col("SELECT (max(max_util) >= $2::float8)::text FROM utilization_history WHERE interface_id = $1::uuid",
                Args(ids[3], threshold)),
            "true");
  // (eth1 may still have answered run 6 from snmpd's last cache.)
  for (int idx : {4, 200, 201, 202, 203, 204, 205})
    EXPECT_EQ(Col("SELECT (collected_at <= $2::timestamptz)::text || '|' || (in_octets > 0)::text "
                  "FROM interface_stats_latest s JOIN interface i ON i.id = s.interface_id WHERE s.interface_id = $1::uuid",
                  Args(ids[idx], idx == 4 ? t6_text : t5_text)),
              "true|true")
        << "ifIndex " << idx;
}

}  // namespace
}  // namespace lantix::snmppoller
