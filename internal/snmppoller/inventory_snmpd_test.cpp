// The L3VPN and pseudowire passes against a real snmpd serving MPLS-L3VPN-STD-MIB,
// PW-STD-MIB and CISCO-IETF-PW-MIB from pass_persist fixtures the test rewrites between
// polls, with the real SNMP client and PostgreSQL. The passes' clock runs 10 minutes
// ahead of the database's: a repeated walk must keep every row it refreshed.
#include <gtest/gtest.h>
#include <unistd.h>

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
using testing::RecordingClient;

constexpr const char* kPeer = "198.18.90.2";

// The index components of a VRF name in the standard form: its length, then its octets.
std::string NameIndex(const std::string& name) {
  std::string out = std::to_string(name.size());
  for (unsigned char c : name) out += "." + std::to_string(c);
  return out;
}

struct Vrf {
  std::string name, rd{};
  int oper = 1, admin = 1;
  std::vector<std::pair<int, std::string>> rts{};  // (type, value)
  int routes = -1;                                // -1: no performance row
  bool vrfRow = true;                             // false: only the performance row
};

// A pseudowire row of a driver's table; 0 or "" leaves a cell out.
struct Pw {
  int index, id;
  std::string peer;  // pass_persist typed value, e.g. "octet C6 12 5A 02"
  int admin = 1;
  std::string oper = "integer 1";
  int in = 0, out = 0;  // Cisco only
};

class InventorySnmpdTest : public PollerFixture {
 protected:
  void SetUp() override {
    if (!snmp::snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    PollerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string dir = ::testing::TempDir() + "/inv_" + std::to_string(getpid());
    l3_ = dir + "_l3vpn.txt";
    pwstd_ = dir + "_pwstd.txt";
    pwcisco_ = dir + "_pwcisco.txt";
    for (const auto& f : {l3_, pwstd_, pwcisco_}) testing::ServeFixture(f, "");
    snmp::snmptest::SnmpdOptions o;
    o.ExtraConfig = {snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.10.166.11", l3_),
                     snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.10.246", pwstd_),
                     snmp::snmptest::PassPersistLine(".1.3.6.1.4.1.9.10.106", pwcisco_)};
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
    ts_.target = MakeTarget("127.0.0.1");
    peer_ = Col("INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'pe2') "
                "ON CONFLICT (router_id) DO UPDATE SET hostname = 'pe2' RETURNING id::text",
                kPeer);
    devices_.push_back(peer_);
    ASSERT_TRUE(store_->Exec(bg_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) "
                                  "ON CONFLICT DO NOTHING",
                             Args(peer_, area_)));
    clock_ = std::make_shared<FakeClock>(Now() + 10min);
    inv_ = std::make_unique<Inventory>(*store_, &bus_, log_);
    inv_->SetClock(clock_);
    inv_->SetNetworkLookup([this](const std::string& dev) -> std::optional<store::Network> {
      if (mode_.empty()) return std::nullopt;
      return store::Network{.ID = net_, .MPLSDiscovery = mode_};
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

  void ServeVrfs(int configured, int active, const std::vector<Vrf>& vrfs) {
    const std::string v = ".1.3.6.1.2.1.10.166.11.1.2.2.1", r = ".1.3.6.1.2.1.10.166.11.1.2.3.1",
                      p = ".1.3.6.1.2.1.10.166.11.1.3.1.1";
    std::string t;
    if (configured >= 0) t += fmt::format(".1.3.6.1.2.1.10.166.11.1.1.1.0 gauge {}\n", configured);
    if (active >= 0) t += fmt::format(".1.3.6.1.2.1.10.166.11.1.1.2.0 gauge {}\n", active);
    for (const auto& f : vrfs) {
      const std::string i = NameIndex(f.name);
      if (f.vrfRow) {
        t += fmt::format("{}.2.{} integer 1\n", v, i);  // a column the pass does not read
        t += fmt::format("{}.3.{} string customer {}\n", v, i, f.name);
        t += fmt::format("{}.4.{} string {}\n", v, i, f.rd);
        if (f.oper) t += fmt::format("{}.6.{} integer {}\n", v, i, f.oper);
        t += fmt::format("{}.7.{} gauge 2\n{}.8.{} gauge 3\n", v, i, v, i);
        if (f.admin) t += fmt::format("{}.14.{} integer {}\n", v, i, f.admin);
      }
      int k = 0;
      for (const auto& [type, value] : f.rts) {
        ++k;
        t += fmt::format("{}.4.{}.{}.{} string {}\n", r, i, k, type, value);
        t += fmt::format("{}.5.{}.{}.{} string AF_IPv4\n", r, i, k, type);
      }
      if (f.routes >= 0) t += fmt::format("{}.3.{} gauge {}\n", p, i, f.routes);
    }
    testing::ServeFixture(l3_, t);
  }
  // The driver's table (std: PW-STD-MIB columns, else CISCO-IETF-PW-MIB's) with its
  // index-next scalar when `scalar`.
  void ServePws(bool std_mib, bool scalar, const std::vector<Pw>& pws) {
    const std::string e = std_mib ? ".1.3.6.1.2.1.10.246.1.2.1" : ".1.3.6.1.4.1.9.10.106.1.2.1";
    const int colID = std_mib ? 12 : 10, colName = std_mib ? 32 : 21, colAdmin = std_mib ? 37 : 25,
              colOper = std_mib ? 38 : 26;
    std::string t;
    if (scalar) t += fmt::format("{} unsigned 9\n", std_mib ? ".1.3.6.1.2.1.10.246.1.1.0" : ".1.3.6.1.4.1.9.10.106.1.1.0");
    for (const auto& w : pws) {
      t += fmt::format("{}.2.{} integer 5\n{}.3.{} integer 1\n{}.4.{} integer 1\n{}.8.{} integer 1\n", e, w.index, e,
                       w.index, e, w.index, e, w.index);
      if (!w.peer.empty()) t += fmt::format("{}.9.{} {}\n", e, w.index, w.peer);
      if (w.id) t += fmt::format("{}.{}.{} gauge {}\n", e, colID, w.index, w.id);
      t += fmt::format("{}.{}.{} string pw-{}\n", e, colName, w.index, w.index);
      if (w.admin) t += fmt::format("{}.{}.{} integer {}\n", e, colAdmin, w.index, w.admin);
      if (!w.oper.empty()) t += fmt::format("{}.{}.{} {}\n", e, colOper, w.index, w.oper);
      if (w.in) t += fmt::format("{}.27.{} integer {}\n", e, w.index, w.in);
      if (w.out) t += fmt::format("{}.28.{} integer {}\n", e, w.index, w.out);
    }
    testing::ServeFixture(std_mib ? pwstd_ : pwcisco_, t);
  }

  // "name rd oper admin routes rts…" of every stored VRF.
  std::vector<std::string> StoredVrfs() {
    std::vector<std::string> out;
    auto vrfs = store_->ListL3VPNVRFsByDevice(bg_, ts_.target.DeviceID);
    EXPECT_TRUE(vrfs) << vrfs.error().message();
    if (!vrfs) return out;
    for (const auto& v : *vrfs) {
      auto full = store_->GetL3VPNVRF(bg_, v.ID);
      EXPECT_TRUE(full);
      std::string line = fmt::format("{} {} {} {} {}", v.VRFName, v.RD, v.OperStatus, v.AdminStatus,
                                     v.RouteCount ? std::to_string(*v.RouteCount) : "-");
      if (full)
        for (const auto& rt : full->RouteTargets) line += fmt::format(" {}/{}", rt.RTValue, rt.RTType);
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // "index id peer peer-device admin oper in out source" of every stored pseudowire.
  std::vector<std::string> StoredPws() {
    std::vector<std::string> out;
    auto pws = store_->ListMPLSPseudowiresByDevice(bg_, ts_.target.DeviceID);
    EXPECT_TRUE(pws) << pws.error().message();
    if (!pws) return out;
    for (const auto& p : *pws)
      out.push_back(fmt::format("{} {} {} {} {} {} {} {} {}", p.PWIndex, p.PWID, p.PeerAddr,
                                p.PeerDeviceID == peer_ ? "pe2" : p.PeerDeviceID.empty() ? "-" : "?", p.AdminStatus,
                                p.OperStatus, p.InboundOperStatus ? std::to_string(*p.InboundOperStatus) : "-",
                                p.OutboundOperStatus ? std::to_string(*p.OutboundOperStatus) : "-", p.MIBSource));
    return out;
  }
  // The changes of the last event on the subject, sorted, with the event count checked.
  std::vector<std::string> Changes(const std::string& kind, size_t want_events, const std::string& key) {
    auto evs = bus_.On("lantix.mpls." + kind + ".diff." + net_);
    EXPECT_EQ(evs.size(), want_events) << kind;
    std::vector<std::string> out;
    if (evs.size() != want_events || evs.empty()) return out;
    EXPECT_EQ(evs.back()["type"], "mpls." + kind + ".diff");
    for (const auto& c : evs.back()["changes"]) {
      EXPECT_EQ(c["device_id"], ts_.target.DeviceID);
      out.push_back(fmt::format("{} {} {}>{}", c["change"].get<std::string>(), c[key].dump(),
                                c.value("old_oper_status", 0), c.value("new_oper_status", 0)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Flag(const std::string& column) {
    return Col("SELECT " + column + "::text FROM device WHERE id = $1::uuid", ts_.target.DeviceID);
  }

  std::string l3_, pwstd_, pwcisco_, peer_;
  std::unique_ptr<snmp::snmptest::Snmpd> agent_;
  std::unique_ptr<snmp::client::Session> session_;
  std::unique_ptr<RecordingClient> client_;
  targetState ts_;
  std::string mode_ = "on";
  std::unique_ptr<Inventory> inv_;
  metrics::Registry registry_;
  std::unique_ptr<snmp::PollerMetrics> metrics_;
};

TEST_F(InventorySnmpdTest, L3VpnVrfsRouteTargetsAndSweeps) {
  const std::string rt_entry = ".1.3.6.1.2.1.10.166.11.1.2.3.1";
  mode_ = "off";
  ServeVrfs(2, 2, {{"RED", "65000:100", 1, 1, {{3, "65000:100"}}}});
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 0);
  EXPECT_EQ(client_->gets + client_->walks.size(), 0u) << "gated off: no request";

  mode_ = "auto";
  std::vector<Vrf> vrfs = {{"RED", "65000:100", 1, 1, {{3, "65000:100"}, {1, "65000:101"}}, 12},
                           {"BLUE", "65000:200", 1, 1, {{3, "65000:200"}}}};
  ServeVrfs(2, 2, vrfs);
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 2);
  EXPECT_EQ(StoredVrfs(), (std::vector<std::string>{"BLUE 65000:200 1 1 - 65000:200/3",
                                                    "RED 65000:100 1 1 12 65000:100/3 65000:101/1"}));
  EXPECT_EQ(Flag("l3vpn_pe"), "true");
  EXPECT_EQ(Changes("l3vpn", 1, "vrf_name"), (std::vector<std::string>{"appeared \"BLUE\" 0>1", "appeared \"RED\" 0>1"}));

  // The same walk: nothing swept although the passes' clock runs ahead; nothing sent.
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 2);
  EXPECT_EQ(StoredVrfs().size(), 2u);
  EXPECT_EQ(bus_.On("lantix.mpls.l3vpn.diff." + net_).size(), 1u);

  // RED goes down; BLUE's RD changes (stored, not reported); RED lists no route target
  // any more while the route-target walk fails: its stored route targets stay, and BLUE,
  // gone from the table, is not swept.
  vrfs[0].oper = 2;
  vrfs[0].rts.clear();
  vrfs[1].rd = "65000:201";
  // (A route target of a VRF missing from the VRF table gives the failing walk a cell.)
  ServeVrfs(2, 2, {vrfs[0], {.name = "BLUE", .rts = {{3, "65000:200"}}, .vrfRow = false}});
  client_->failRoot = rt_entry;
  client_->failAfter = 0;
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 1);
  EXPECT_EQ(Changes("l3vpn", 2, "vrf_name"), (std::vector<std::string>{"status \"RED\" 1>2"}));
  EXPECT_EQ(StoredVrfs(), (std::vector<std::string>{"BLUE 65000:200 1 1 - 65000:200/3",
                                                    "RED 65000:100 2 1 12 65000:100/3 65000:101/1"}));
  EXPECT_EQ(logw_->Matching({"l3vpn: VRF walk failed; keeping last-known state"}).size(), 1u);

  // The walk succeeds: RED's route targets are cleared and BLUE is swept as vanished.
  client_->failAfter = -1;
  ServeVrfs(2, 2, {vrfs[0], vrfs[1]});
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 2);
  EXPECT_EQ(StoredVrfs(), (std::vector<std::string>{"BLUE 65000:201 1 1 - 65000:200/3", "RED 65000:100 2 1 12"}));
  ServeVrfs(1, 1, {vrfs[0]});
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 1);
  EXPECT_EQ(Changes("l3vpn", 3, "vrf_name"), (std::vector<std::string>{"vanished \"BLUE\" 1>0"}));

  // A performance row of a VRF the VRF table lacks: incomplete, skipped, blocks the
  // sweep (RED, now gone from the VRF table, stays).
  ServeVrfs(1, 1, {{.name = "GREEN", .routes = 4, .vrfRow = false}});
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 0);
  EXPECT_EQ(logw_->Matching({"l3vpn: rows below completeness bar (walk skew); prior state retained",
                             "\"skipped\":1"}).size(), 1u);
  EXPECT_EQ(StoredVrfs().size(), 1u);

  // Counts of 0 with VRFs known: still a PE and walked. Here nothing was complete last
  // time, so none is known: not a PE, not walked, the row stays.
  ServeVrfs(0, 0, {vrfs[0]});
  client_->Reset();
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 0);
  EXPECT_TRUE(client_->walks.empty());
  EXPECT_EQ(Flag("l3vpn_pe"), "false");
  ts_.l3vpnKnown = 1;
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 1);
  EXPECT_EQ(Flag("l3vpn_pe"), "true");
  // An agent that no longer answers the scalars leaves the flag as stored.
  ServeVrfs(-1, -1, {});
  EXPECT_EQ(inv_->pollL3VPNVRFs(bg_, *client_, ts_), 0);
  EXPECT_FALSE(ts_.l3vpnCapable);
  EXPECT_EQ(Flag("l3vpn_pe"), "true");
}

TEST_F(InventorySnmpdTest, PseudowiresOfBothDriversStatusWalksAndMetrics) {
  // An agent answering only the Cisco scalar, with an empty table: capable, not walked.
  ServePws(false, true, {});
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, ts_, true), 0);
  EXPECT_EQ(ts_.pwDriver, 2);
  EXPECT_EQ(ts_.pwKnown, 0);
  EXPECT_EQ(Flag("pw_capable"), "true");
  EXPECT_EQ(client_->walks.size(), 1u) << "the row check only";

  // Rows: one to pe2, one to an address no device has, one whose oper status cell is
  // text, one without its pseudowire ID.
  ServePws(false, true, {{1, 100, "octet C6 12 5A 02", 1, "integer 1", 1, 1},
                         {2, 200, "octet C6 12 5B 09", 1, "integer 1", 1, 2},
                         {3, 300, "octet C6 12 5A 02", 1, "string up"},
                         {4, 0, "octet C6 12 5A 02"}});
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, ts_, true), 2);
  EXPECT_EQ(StoredPws(), (std::vector<std::string>{"1 100 198.18.90.2 pe2 1 1 1 1 2",
                                                   "2 200 198.18.91.9 - 1 1 1 2 2"}));
  EXPECT_EQ(logw_->Matching({"l2vpn: rows below completeness bar", "\"skipped\":2", "\"undecodable_status\":1"}).size(),
            1u);
  EXPECT_EQ(Changes("pw", 1, "pw_index"), (std::vector<std::string>{"appeared 1 0>1", "appeared 2 0>1"}));
  EXPECT_EQ(metrics_->L2VPNPWs->WithLabelValues("127.0.0.1").Value(), 2);

  // A complete walk without row 2 sweeps it (the clock ahead of the database's does not
  // sweep the rows refreshed).
  ServePws(false, true, {{1, 100, "octet C6 12 5A 02", 1, "integer 1", 1, 1}});
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, ts_, true), 1);
  EXPECT_EQ(Changes("pw", 2, "pw_index"), (std::vector<std::string>{"vanished 2 1>0"}));
  EXPECT_EQ(StoredPws().size(), 1u);

  // A counter poll walks the three status columns; an index nobody stored is neither
  // stored nor reported; the stored peer fields go with the change.
  ServePws(false, true, {{1, 100, "octet C6 12 5A 02", 1, "integer 2", 1, 2}, {7, 700, "octet C6 12 5A 02"}});
  client_->Reset();
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, ts_, false), 1);
  const std::string ce = ".1.3.6.1.4.1.9.10.106.1.2.1";
  EXPECT_EQ(client_->walks, (std::vector<std::string>{ce + ".26", ce + ".27", ce + ".28"}));
  EXPECT_EQ(client_->gets, 0) << "the driver is remembered";
  EXPECT_EQ(Changes("pw", 3, "pw_index"), (std::vector<std::string>{"status 1 1>2"}));
  EXPECT_EQ(bus_.On("lantix.mpls.pw.diff." + net_)[2]["changes"][0]["peer_device_id"], peer_);
  EXPECT_EQ(StoredPws(), (std::vector<std::string>{"1 100 198.18.90.2 pe2 1 2 1 2 2"}));

  // A walk failing part-way (after the ID cells, before any status cell): counted,
  // nothing stored, nothing swept.
  EXPECT_EQ(metrics_->L2VPNWalkErrors->WithLabelValues("127.0.0.1").Value(), 0);
  ServePws(false, true, {{1, 100, "octet C6 12 5A 02", 1, "integer 1", 1, 1}, {5, 500, "octet C6 12 5A 02"}});
  client_->failAfter = 12;
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, ts_, true), 0);
  EXPECT_EQ(metrics_->L2VPNWalkErrors->WithLabelValues("127.0.0.1").Value(), 1);
  EXPECT_EQ(logw_->Matching({"l2vpn: pseudowire walk failed; keeping last-known state"}).size(), 1u);
  EXPECT_EQ(StoredPws().size(), 1u);
  client_->failAfter = -1;
  EXPECT_EQ(metrics_->L2VPNWalkDuration->Count(), 4u);

  // Both drivers answer: PW-STD-MIB wins. A counter poll of a fresh target state probes
  // and walks in full.
  ServePws(true, true, {{1, 100, "octet C6 12 5A 02"}});
  targetState fresh;
  fresh.target = ts_.target;
  client_->Reset();
  EXPECT_EQ(inv_->pollPseudowires(bg_, *client_, fresh, false), 1);
  EXPECT_EQ(client_->gets, 1);
  EXPECT_EQ(fresh.pwDriver, 1);
  EXPECT_EQ(StoredPws(), (std::vector<std::string>{"1 100 198.18.90.2 pe2 1 1 - - 1"}));
}

}  // namespace
}  // namespace lantix::snmppoller
