// The MPLS-TE tunnel pass against a real snmpd serving MPLS-TE-STD-MIB from a
// pass_persist fixture the test rewrites between polls (no Debian daemon speaks RSVP-TE),
// with the real SNMP client and PostgreSQL. The pass's clock runs 10 minutes ahead of
// the database's throughout: the sweeps must still keep what the walk just refreshed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>


#include "internal/metrics/metrics.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/metrics.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/inventory.h"
#include "internal/snmppoller/inventory_test_support.h"
#include "internal/snmppoller/poller_test_support.h"

namespace lantix::snmppoller {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;
using testing::PollerFixture;
using testing::RecordingBus;
using testing::RecordingClient;

constexpr const char* kHead = "198.18.80.1";
constexpr const char* kTail = "198.18.80.2";
constexpr const char* kElsewhere = "198.18.81.9";

uint32_t U32(const std::string& a) {
  unsigned b[4];
  sscanf(a.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

// One instance of the fixture: the cells a router serves for it.
struct Inst {
  uint32_t tunnel, instance;
  std::string egress;
  int role, admin, oper;
  std::string name;  // empty: no name cell
  int sig = 0;       // 0: no cell
};

class MplsTunnelSnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    fixture_ = ::testing::TempDir() + "/mpls_te_" + std::to_string(getpid()) + ".txt";
    Serve(2, 2, {});
    snmp::snmptest::SnmpdOptions o;
    o.ExtraConfig = {snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.10.166.3", fixture_)};
    auto d = snmp::snmptest::StartSnmpd(o);
    ASSERT_TRUE(d) << d.error().message();
    agent_ = std::move(*d);
    snmp::client::Settings s;
    s.Target = "127.0.0.1";
    s.Port = static_cast<uint16_t>(agent_->Port());
    s.Timeout = 2s;
    s.Retries = 1;
    s.Community = "public";
    session_ = snmp::client::Session::New(s);
    ASSERT_TRUE(session_->Connect(bg_));
    client_ = std::make_unique<RecordingClient>(*session_);

    MakeNetwork();
    auto t = MakeTarget("127.0.0.1");
    ts_.target = t;
    // The endpoints as devices of the network, found by router ID.
    for (const char* rid : {kHead, kTail}) {
      std::string dev = Col("INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'pe') "
                            "ON CONFLICT (router_id) DO UPDATE SET hostname = 'pe' RETURNING id::text",
                            rid);
      devices_.push_back(dev);
      ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) "
                                    "VALUES ($1::uuid, $2::uuid) ON CONFLICT DO NOTHING",
                               Args(dev, area_)));
      endpoint_[rid] = dev;
    }
    clock_ = std::make_shared<FakeClock>(Now() + 10min);
    inv_ = std::make_unique<Inventory>(*store_, &bus_, log_);
    inv_->SetClock(clock_);
    inv_->SetNetworkLookup([this](const std::string& dev) -> std::optional<store::Network> {
      if (dev != ts_.target.DeviceID || mode_.empty()) return std::nullopt;
      if (lookups_ >= 0 && lookups_-- == 0) return std::nullopt;  // the network went away
      return store::Network{.ID = netID_.empty() ? net_ : netID_, .MPLSDiscovery = mode_};
    });
    auto m = snmp::NewPollerMetrics(registry_);
    ASSERT_TRUE(m);
    metrics_ = std::move(*m);
    inv_->SetMetrics(metrics_.get());
  }
  void TearDown() override {
    if (agent_) agent_->Stop();
    PollerFixture::TearDown();
  }

  // Rewrites the fixture whole; the agent reads it again at its next request. A
  // negative count leaves that scalar out.
  void Serve(int configured, int active, const std::vector<Inst>& insts) {
    const std::string e = ".1.3.6.1.2.1.10.166.3.2.2.1";
    std::string text;
    if (configured >= 0) text += fmt::format(".1.3.6.1.2.1.10.166.3.1.1.0 gauge {}\n", configured);
    if (active >= 0) text += fmt::format(".1.3.6.1.2.1.10.166.3.1.2.0 gauge {}\n", active);
    for (const auto& i : insts) {
      const std::string idx = fmt::format("{}.{}.{}.{}", i.tunnel, i.instance, U32(kHead), U32(i.egress));
      text += fmt::format("{}.1.{} gauge {}\n", e, idx, i.tunnel);  // a column the pass does not read
      if (!i.name.empty()) text += fmt::format("{}.5.{} string {}\n", e, idx, i.name);
      if (i.role) text += fmt::format("{}.10.{} integer {}\n", e, idx, i.role);
      if (i.sig) text += fmt::format("{}.12.{} integer {}\n", e, idx, i.sig);
      if (i.admin) text += fmt::format("{}.34.{} integer {}\n", e, idx, i.admin);
      if (i.oper) text += fmt::format("{}.35.{} integer {}\n", e, idx, i.oper);
    }
    testing::ServeFixture(fixture_, text);
  }
  std::string Subject() const { return "lantix.mpls.tunnel.diff." + net_; }
  // "index egress instance name role admin oper sig head tail" of every stored row.
  std::vector<std::string> Stored() {
    auto rows = store_->ListMPLSTunnelsByObserver(bg_, ts_.target.DeviceID);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back(fmt::format("{} {} {} '{}' {} {} {} {} {} {}", r.TunnelIndex, r.EgressLSRID, r.ActiveInstance,
                                r.Name, r.TunnelRole, r.AdminStatus, r.OperStatus, r.SignallingProto,
                                r.HeadendDeviceID == endpoint_[kHead] ? "head" : r.HeadendDeviceID,
                                r.TailendDeviceID.empty() ? "-" : r.TailendDeviceID == endpoint_[kTail] ? "tail"
                                                                                                        : "?"));
    return out;
  }
  // The changes of the last event, "change index old_instance>new_instance old>new name".
  std::vector<std::string> LastChanges(size_t want_events) {
    auto evs = bus_.On(Subject());
    EXPECT_EQ(evs.size(), want_events);
    std::vector<std::string> out;
    if (evs.size() != want_events || evs.empty()) return out;
    const auto& ev = evs.back();
    EXPECT_EQ(ev["type"], "mpls.tunnel.diff");
    EXPECT_EQ(ev["network_id"], net_);
    for (const auto& c : ev["changes"]) {
      EXPECT_EQ(c["observed_by_device_id"], ts_.target.DeviceID);
      out.push_back(fmt::format("{} {} {}>{} {}>{} {}", c["change"].get<std::string>(), c["tunnel_index"].get<int>(),
                                c.value("old_instance", 0), c.value("new_instance", 0), c.value("old_oper_status", 0),
                                c.value("new_oper_status", 0), c.value("name", std::string("-"))));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  double Gauge() { return metrics_->MPLSTunnels->WithLabelValues(ts_.target.Hostname).Value(); }
  double WalkErrors() { return metrics_->MPLSWalkErrors->WithLabelValues(ts_.target.Hostname).Value(); }

  std::string fixture_;
  std::unique_ptr<snmp::snmptest::Snmpd> agent_;
  std::unique_ptr<snmp::client::Session> session_;
  std::unique_ptr<RecordingClient> client_;
  targetState ts_;
  std::map<std::string, std::string> endpoint_;
  std::string mode_ = "on";
  int lookups_ = -1;   // ≥ 0: the cached network is gone after that many look-ups
  std::string netID_;  // the cached network's ID when not the test's
  std::unique_ptr<Inventory> inv_;
  metrics::Registry registry_;
  std::unique_ptr<snmp::PollerMetrics> metrics_;
};

TEST_F(MplsTunnelSnmpdTest, GateAndProbe) {
  Serve(2, 2, {{1, 0, kTail, 1, 1, 1, "to-pe2"}});
  // "off", any other value, or no cached network: not one request.
  for (std::string mode : {"off", "yes", ""}) {
    mode_ = mode;
    client_->Reset();
    EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 0) << mode;
    EXPECT_EQ(client_->gets + client_->walks.size(), 0u) << mode;
    EXPECT_FALSE(ts_.mplsProbed);
  }
  // "auto" is walked like "on".
  mode_ = "auto";
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 1);
  EXPECT_EQ(client_->gets, 1);  // both scalars in one GET
  EXPECT_TRUE(ts_.mplsProbed && ts_.mplsCapable);
  EXPECT_EQ(ts_.mplsConfigured, 2u);
  EXPECT_EQ(Col("SELECT mpls_capable::text FROM device WHERE id = $1::uuid", ts_.target.DeviceID), "true");

  // A device answering neither scalar: flagged not capable on a discovery poll, not
  // walked, its stored tunnels kept.
  Serve(-1, -1, {});
  client_->Reset();
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 0);
  EXPECT_TRUE(client_->walks.empty());
  EXPECT_FALSE(ts_.mplsCapable);
  EXPECT_EQ(Col("SELECT mpls_capable::text FROM device WHERE id = $1::uuid", ts_.target.DeviceID), "false");
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(MplsTunnelSnmpdTest, AppearedReroutedStatusAndVanished) {
  // Tunnel 1: its head row names it, LSP 3 carries it. Tunnel 2 ends at an address no
  // device has. Tunnel 3 is down on both instances.
  std::vector<Inst> base = {{1, 0, kTail, 1, 1, 2, "to-pe2", 2}, {1, 3, kTail, 1, 1, 1, ""},
                            {2, 0, kElsewhere, 1, 1, 1, "to-nowhere"},
                            {3, 0, kTail, 1, 1, 2, "backup"}, {3, 3, kTail, 1, 1, 2, ""}};
  Serve(3, 2, base);
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);
  EXPECT_EQ(client_->walks, (std::vector<std::string>{".1.3.6.1.2.1.10.166.3.2.2.1"}));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1 198.18.80.2 3 'to-pe2' 1 1 1 2 head tail",
                                                "2 198.18.81.9 0 'to-nowhere' 1 1 1 0 head -",
                                                "3 198.18.80.2 3 'backup' 1 1 2 0 head tail"}));
  EXPECT_EQ(LastChanges(1), (std::vector<std::string>{"appeared 1 0>3 0>1 to-pe2", "appeared 2 0>0 0>1 to-nowhere",
                                                      "appeared 3 0>3 0>2 backup"}));
  auto ev = bus_.On(Subject())[0];
  EXPECT_EQ(ev["changes"][0].count("old_oper_status"), 0u) << "an appeared change carries no old values";
  // Stamped by the poller's clock, 10 minutes ahead of the database's.
  auto stamped = ParseRFC3339(ev["timestamp"].get<std::string>());
  ASSERT_TRUE(stamped);
  EXPECT_LT(std::chrono::abs(*stamped - clock_->Now()), 1s);
  EXPECT_EQ(Gauge(), 3);
  EXPECT_EQ(ts_.mplsKnown, 3);
  EXPECT_EQ(logw_->Matching({"mpls: tunnel inventory refreshed", "\"tunnels\":3"}).size(), 1u);

  // The same walk again: every row refreshed, none swept, nothing published.
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(bus_.On(Subject()).size(), 1u);

  // Tunnel 1 rerouted to LSP 4 (up to up); tunnel 2 goes down; tunnel 3 moves from LSP 3
  // to 4 staying down: not reported.
  base[1].instance = 4;
  base[2].oper = 2;
  base[4].instance = 4;
  Serve(3, 2, base);
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);
  EXPECT_EQ(LastChanges(2), (std::vector<std::string>{"rerouted 1 3>4 1>1 to-pe2", "status 2 0>0 1>2 to-nowhere"}));

  // Up on 3, down on 4: "status" only.
  base[1] = {1, 4, kTail, 1, 1, 2, ""};
  Serve(3, 2, base);
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);
  EXPECT_EQ(LastChanges(3), (std::vector<std::string>{"status 1 4>4 1>2 to-pe2"}));

  // Tunnel 2 is gone from a complete walk: swept and reported with its last values.
  base.erase(base.begin() + 2);
  Serve(2, 1, base);
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 2);
  EXPECT_EQ(LastChanges(4), (std::vector<std::string>{"vanished 2 0>0 2>0 to-nowhere"}));
  auto gone = bus_.On(Subject())[3]["changes"][0];
  EXPECT_EQ(gone.count("new_oper_status") + gone.count("new_instance"), 0u);
  EXPECT_EQ(gone["headend_device_id"], endpoint_[kHead]);
  EXPECT_EQ(Stored().size(), 2u);

  // The counts read 0 but tunnels are known: walked; the table is empty, the walk
  // complete, so every stored tunnel goes and is reported. Then nothing is walked.
  Serve(0, 0, {});
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 0);
  EXPECT_EQ(LastChanges(5), (std::vector<std::string>{"vanished 1 4>0 2>0 to-pe2", "vanished 3 4>0 2>0 backup"}));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(ts_.mplsKnown, 0);
  client_->Reset();
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 0);
  EXPECT_EQ(client_->gets, 1);
  EXPECT_TRUE(client_->walks.empty());
}

TEST_F(MplsTunnelSnmpdTest, StatusWalkSkewAndFailedWalkSweepNothing) {
  std::vector<Inst> base = {{1, 0, kTail, 1, 1, 1, "to-pe2", 2}, {2, 0, kTail, 1, 1, 1, "second", 2},
                            {3, 0, kElsewhere, 1, 1, 1, "third", 2}};
  Serve(3, 3, base);
  ASSERT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);

  // A counter poll reads the three status columns only; the names and protocols stay.
  base[0].oper = 2;
  Serve(3, 3, base);
  client_->Reset();
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, false), 3);
  const std::string e = ".1.3.6.1.2.1.10.166.3.2.2.1";
  EXPECT_EQ(client_->walks, (std::vector<std::string>{e + ".10", e + ".34", e + ".35"}));
  EXPECT_EQ(LastChanges(2), (std::vector<std::string>{"status 1 0>0 1>2 to-pe2"}));  // the stored name
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1 198.18.80.2 0 'to-pe2' 1 1 2 2 head tail",
                                                "2 198.18.80.2 0 'second' 1 1 1 2 head tail",
                                                "3 198.18.81.9 0 'third' 1 1 1 2 head -"}));
  EXPECT_EQ(logw_->Matching({"mpls: tunnel inventory refreshed"}).size(), 1u) << "full walks only";

  // A skewed walk: tunnel 2 lost its admin status and tunnel 3 is gone. Tunnel 2 is
  // neither stored nor reported and nothing is swept.
  Serve(3, 3, {base[0], {2, 0, kTail, 1, 0, 1, "second"}});
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 1);
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(logw_->Matching({"mpls: rows below completeness bar (walk skew); prior state retained",
                             "\"skipped\":1"}).size(), 1u);
  EXPECT_EQ(bus_.On(Subject()).size(), 2u);
  EXPECT_EQ(ts_.mplsKnown, 1);

  // A walk that fails part-way: what was read is stored and reported, nothing swept.
  base[0].oper = 1;
  Serve(3, 3, {base[0]});
  client_->failAfter = 5;  // the fixture serves tunnel 1's row cells first
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 0) << "cells by column: no oper status read yet";
  Serve(3, 3, {base[0], {9, 0, kTail, 1, 1, 1, "late"}});
  client_->failAfter = 10;  // column 1 (2 cells), 5 (2), 10 (2), 12 (1), 34 (2), then one 35
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 1);
  EXPECT_EQ(WalkErrors(), 2);
  EXPECT_EQ(logw_->Matching({"mpls: tunnel walk failed; keeping last-known state"}).size(), 2u);
  EXPECT_EQ(LastChanges(3), (std::vector<std::string>{"status 1 0>0 2>1 to-pe2"}));
  EXPECT_EQ(Stored().size(), 3u);
  client_->failAfter = -1;
  EXPECT_EQ(metrics_->MPLSWalkDuration->Count(), 5u);
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

// A network gone from the cache after the walk stores nothing; an upsert the store
// refuses (a cached network the database no longer has) ends the pass: no sweep, no
// event, the gauge and the known count as they were.
TEST_F(MplsTunnelSnmpdTest, NoNetworkAfterTheWalkAndARefusedUpsert) {
  Serve(1, 1, {{1, 0, kTail, 1, 1, 1, "to-pe2"}});
  ASSERT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 1);
  Serve(2, 2, {{1, 0, kTail, 1, 1, 2, "to-pe2"}, {2, 0, kTail, 1, 1, 1, "second"}});
  lookups_ = 1;  // the gate sees the network, the persist step does not
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 2);
  EXPECT_EQ(logw_->Matching({"mpls: no cached network config; skipping persist"}).size(), 1u);
  lookups_ = -1;
  netID_ = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 2);
  EXPECT_EQ(logw_->Matching({"mpls: upsert tunnels"}).size(), 1u);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1 198.18.80.2 0 'to-pe2' 1 1 1 0 head tail"}));
  EXPECT_EQ(bus_.On(Subject()).size(), 1u);
  EXPECT_EQ(ts_.mplsKnown, 1);
  EXPECT_EQ(Gauge(), 1);

  // Look-ups that fail: each of the three LSR IDs of six tunnel ends is asked once and
  // stays unresolved for the rest of the call.
  Serve(3, 3, {{1, 0, kTail, 1, 1, 1, "to-pe2"}, {2, 0, kTail, 1, 1, 1, "second"},
               {3, 0, kElsewhere, 1, 1, 1, "third"}});
  netID_ = "not-a-network-id";
  EXPECT_EQ(inv_->pollMPLSTunnels(bg_, *client_, ts_, true), 3);
  auto resolved = logw_->Matching({"mpls: resolve endpoint"});
  ASSERT_EQ(resolved.size(), 3u);
  std::set<std::string> asked;
  for (const auto& line : resolved)
    for (const char* a : {kHead, kTail, kElsewhere})
      if (line.find(std::string("\"lsr_id\":\"") + a + "\"") != std::string::npos) asked.insert(a);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(logw_->Matching({"mpls: upsert tunnels"}).size(), 2u);
  EXPECT_EQ(Stored().size(), 1u);
}

// The poll's passes: a discovery poll walks the tunnel table in full before the other
// inventories; a counter poll walks its status columns first.
TEST_F(MplsTunnelSnmpdTest, PollPassesRunTheTunnelPassOnBothPolls) {
  Serve(1, 1, {{1, 0, kTail, 1, 1, 1, "to-pe2"}});
  std::shared_ptr<Inventory> inv(std::move(inv_));
  auto passes = WithInventory(NewStandInPasses(), inv);
  const std::string e = ".1.3.6.1.2.1.10.166.3.2.2.1";
  (void)passes->Discovery(bg_, ts_, *client_);
  ASSERT_FALSE(client_->walks.empty());
  EXPECT_EQ(client_->walks[0], e);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1 198.18.80.2 0 'to-pe2' 1 1 1 0 head tail"}));
  Serve(1, 1, {{1, 0, kTail, 1, 1, 2, "to-pe2"}});
  client_->Reset();
  (void)passes->Counters(bg_, ts_, *client_);
  ASSERT_GE(client_->walks.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(client_->walks.begin(), client_->walks.begin() + 3),
            (std::vector<std::string>{e + ".10", e + ".34", e + ".35"}));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"1 198.18.80.2 0 'to-pe2' 1 1 2 0 head tail"}));
}

}  // namespace
}  // namespace lantix::snmppoller
