// `lantix snmp-poller` as a process with an "eigrp-snmp" recorder, polling two snmpd
// agents in their own namespaces: each serves its CISCO-EIGRP-MIB rows and its LLDP-MIB
// rows by pass_persist from files the test rewrites, as a router that runs EIGRP and
// LLDP on the same links would. The layer-2 pass resolves each LLDP neighbour to the
// other agent's device by its management address, which lets the EIGRP pass name the
// remote device of every adjacency. On a real nats-server: one topology snapshot per
// protocol instance (a second link between the same two routers is "p2p#2"), not sent
// again by later polls of an unchanged topology, area heartbeats every 60 s, and a
// removed peer published as one "down" change followed by a new snapshot.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <tuple>

#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/crypto/encryptor.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using store::postgres::Args;

constexpr const char* kEncKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kR1 = "198.18.78.2";  // the agents, as the poller reaches them
constexpr const char* kR2 = "198.18.78.10";
constexpr uint32_t kASN = 65078;

// One cEigrpPeerTable row (VPN, AS, handle) typed as a router types it.
std::string PeerRow(int vpn, int as, int handle, const std::string& addr_octets, int ifindex, int hold) {
  const std::string idx = fmt::format("{}.{}.{}", vpn, as, handle);
  const std::string p = ".1.3.6.1.4.1.9.9.449.1.4.1.1.";
  return fmt::format(
      "{0}2.{1} integer 1\n{0}3.{1} octet {2}\n{0}4.{1} integer {3}\n{0}5.{1} integer {4}\n"
      "{0}6.{1} string 01:02:03\n{0}7.{1} integer 12\n{0}8.{1} integer 200\n",
      p, idx, addr_octets, ifindex, hold);
}

// The VPN table of both routers: VPN 0 the global table, VPN 1 VRF blue.
constexpr const char* kVpns =
    ".1.3.6.1.4.1.9.9.449.1.1.1.1.2.0 string default\n"
    ".1.3.6.1.4.1.9.9.449.1.1.1.1.2.1 string blue\n";

// One LLDP neighbour on local port `port` (named as the interface is), the remote end
// announcing itself as a router with `mgmt` as its management address.
std::string LldpNeighbour(int port, const std::string& local_if, const std::string& remote_name,
                          const std::string& remote_mac, const std::string& remote_if, const std::string& mgmt) {
  const std::string loc = ".1.0.8802.1.1.2.1.3.7.1.";
  const std::string rem = fmt::format(".0.{}.1", port);
  const std::string r = ".1.0.8802.1.1.2.1.4.1.1.";
  std::string out = fmt::format("{0}2.{1} integer 5\n{0}3.{1} string {2}\n{0}4.{1} string {2}\n", loc, port, local_if);
  out += fmt::format(
      "{0}4{1} integer 4\n{0}5{1} octet {2}\n{0}6{1} integer 5\n{0}7{1} string {3}\n{0}8{1} string {3}\n"
      "{0}9{1} string {4}\n{0}10{1} string lab router\n{0}12{1} octet 08 00\n",
      r, rem, remote_mac, remote_if, remote_name);
  out += fmt::format(".1.0.8802.1.1.2.1.4.2.1.3{}.1.4.{} integer 2\n", rem, mgmt);
  return out;
}

class EigrpSNMPE2E : public ::testing::Test {
 protected:
  std::string Col(const std::string& sql, const Args& args) {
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
  static void Write(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << text;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  }

  Context bg_ = Context::Background();
  OpenStore os_;
};

// The snapshots of one protocol instance (by its process ID) seen so far.
std::vector<BusMessage> SnapshotsOf(BusInbox& in, const std::string& process_id) {
  std::vector<BusMessage> out;
  for (auto& m : in.Matching("lantix.topology."))
    if (m.body.is_object() && m.body.value("protocol", "") == "eigrp" && m.body.value("process_id", "") == process_id)
      out.push_back(m);
  return out;
}

// "routerA-routerB/segment" for every link, in the snapshot's order.
std::string Links(const nlohmann::json& snap) {
  std::string out;
  if (!snap["links"].is_array()) return "<none>";
  for (const auto& l : snap["links"])
    out += l.value("router_a", "") + "-" + l.value("router_b", "") + "/" + l.value("segment_key", "") + " ";
  return out;
}

TEST_F(EigrpSNMPE2E, SnapshotsPerInstanceHeartbeatsAndAPeerDown) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{});
  LANTIX_REQUIRE_TOOL("/usr/sbin/snmpd");
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();

  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "eigrpe2e")};
  ASSERT_FALSE(db.url.empty());
  ASSERT_EQ(MigrateAndOpen(bg_, binary, db.url, os_), "");
  auto enc = crypto::NewEncryptor(kEncKey);
  ASSERT_TRUE(enc);
  os_.st->SetEncryptor(*enc);
  store::Store& st = *os_.st;

  // r1 and r2 joined by two links (p1, p2); the poller reaches each over its own link.
  Lab lab("eigrpsnmp");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"pol", "r1", "r2"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("pol", "to-r1", "198.18.78.1/29", "r1", "eth0", std::string(kR1) + "/29"));
  ASSERT_TRUE(lab.Link("pol", "to-r2", "198.18.78.9/29", "r2", "eth0", std::string(kR2) + "/29"));
  ASSERT_TRUE(lab.Link("r1", "p1", "198.51.100.1/24", "r2", "p1", "198.51.100.2/24"));
  ASSERT_TRUE(lab.Link("r1", "p2", "198.51.101.1/24", "r2", "p2", "198.51.101.2/24"));
  ASSERT_TRUE(lab.AddAddress("r1", "p1", "198.51.102.1/24"));  // VRF blue's peering
  ASSERT_TRUE(lab.AddAddress("r2", "p1", "198.51.102.2/24"));
  auto ifindex = [&](const std::string& node, const std::string& dev) {
    auto r = lab.Exec(node, {"cat", "/sys/class/net/" + dev + "/ifindex"});
    EXPECT_TRUE(r.ok()) << r.output << r.errors;
    return r.ok() ? std::stoi(r.output) : -1;
  };
  const int r1p1 = ifindex("r1", "p1"), r1p2 = ifindex("r1", "p2"), r2p1 = ifindex("r2", "p1");
  ASSERT_GT(r1p1, 0);
  ASSERT_GT(r1p2, 0);
  ASSERT_GT(r2p1, 0);

  // r1 sees r2 on both links under AS 100 and once in VRF blue under AS 200; r2 sees r1
  // once under each. Each agent names the other as its LLDP neighbour on those ports.
  const std::string r1_peers_p1 = PeerRow(0, 100, 0, "c6 33 64 02", r1p1, 13) + PeerRow(1, 200, 0, "c6 33 66 02", r1p1, 14);
  const std::string r1_peer_p2 = PeerRow(0, 100, 1, "c6 33 65 02", r1p2, 11);
  const std::string r2_peers = PeerRow(0, 100, 0, "c6 33 64 01", r2p1, 12) + PeerRow(1, 200, 0, "c6 33 66 01", r2p1, 12);
  const std::string f_r1 = lab.dir() + "/eigrp_r1.txt", f_r2 = lab.dir() + "/eigrp_r2.txt";
  Write(f_r1, std::string(kVpns) + r1_peers_p1 + r1_peer_p2);
  Write(f_r2, std::string(kVpns) + r2_peers);
  const std::string l_r1 = lab.dir() + "/lldp_r1.txt", l_r2 = lab.dir() + "/lldp_r2.txt";
  Write(l_r1, LldpNeighbour(1, "p1", "r2", "02 00 00 00 78 02", "p1", kR2) +
                  LldpNeighbour(2, "p2", "r2", "02 00 00 00 78 02", "p2", kR2));
  Write(l_r2, LldpNeighbour(1, "p1", "r1", "02 00 00 00 78 01", "p1", kR1));
  for (auto [node, eigrp, lldp] : {std::tuple{"r1", f_r1, l_r1}, std::tuple{"r2", f_r2, l_r2}})
    ASSERT_TRUE(lab.StartSnmpd(node, {snmp::snmptest::PassPersistLine(".1.3.6.1.4.1.9.9.449", eigrp),
                                      snmp::snmptest::PassPersistLine(".1.0.8802.1.1.2", lldp)}));

  // The network records EIGRP; counters every minute (heartbeats expire after two).
  auto home = st.EnsureHierarchy(bg_, store::HierarchySpec{"eigrpnet", kASN, "core", "global", "ospfv2", "1", "ipv4",
                                                          "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  Exec("UPDATE network SET snmp_timeout_seconds = 1, snmp_retries = 1, counters_enabled = true, "
       "counters_interval_minutes = 1, discovery_enabled = true, l2_enrichment_enabled = true, "
       "l2_crawl_enabled = false WHERE id = $1::uuid",
       Args(home->NetworkID));
  Exec("INSERT INTO collector_config (name, config, area_id) VALUES ('eigrp-rec', $1::jsonb, $2::uuid)",
       Args(fmt::format(R"({{"discovery_mode":"eigrp-snmp","hierarchy":{{"network":"eigrpnet","asn":{}}},)"
                        R"("snmp":{{"targets":[]}}}})",
                        kASN),
            home->AreaID));
  std::map<std::string, std::string> dev;  // agent address → device ID
  for (const char* a : {kR1, kR2}) {
    dev[a] = Col("INSERT INTO device (router_id, hostname) VALUES ($1::inet, $2) RETURNING id::text",
                 Args(std::string(a), std::string(a) == kR1 ? std::string("r1") : std::string("r2")));
    Exec("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
         Args(dev[a], home->AreaID));
    store::SNMPTarget t{.DeviceID = dev[a], .Hostname = a, .Port = 161, .Version = "v2c", .Community = "public",
                        .Enabled = true};
    auto made = st.CreateSNMPTarget(bg_, t);
    ASSERT_TRUE(made) << made.error().message();
  }

  auto nats_relay = lab.RelayToNode("pol", nats_url);
  ASSERT_TRUE(nats_relay);
  auto pg_relay = lab.RelayToNode("pol", db.url);
  ASSERT_TRUE(pg_relay);
  std::string pg_in = db.url;
  {
    auto at = pg_in.find('@');
    auto slash = pg_in.find('/', at);
    pg_in = pg_in.substr(0, at + 1) + "127.0.0.1:" + std::to_string((*pg_relay)->port()) + pg_in.substr(slash);
  }
  auto yaml = lab.WriteFile("poller.yaml", fmt::format("database:\n  url: \"{}\"\nnats:\n  url: nats://127.0.0.1:{}\n"
                                                       "encryption_key: \"{}\"\nlogging:\n  level: info\n  format: json\n",
                                                       pg_in, (*nats_relay)->port(), kEncKey));
  ASSERT_TRUE(yaml);
  auto topo = BusInbox::Open(nats_url, "lantix.topology.>");
  ASSERT_TRUE(topo);
  auto beats = BusInbox::Open(nats_url, "lantix.heartbeat");
  ASSERT_TRUE(beats);
  auto diffs = BusInbox::Open(nats_url, "lantix.eigrp.neighbor.diff.>");
  ASSERT_TRUE(diffs);
  auto publisher = bus::nats::Connect(bg_, nats_url, "");
  ASSERT_TRUE(publisher);
  auto discover_now = [&](std::vector<std::string> ids) {
    ASSERT_TRUE((*publisher)->Publish("lantix.snmp.discover_now", nlohmann::json{{"device_ids", ids}}.dump()));
  };

  const auto started = std::chrono::steady_clock::now();
  auto proc = lab.StartLantix("pol", "poller", {"snmp-poller", "-c", *yaml});
  ASSERT_TRUE(proc);
  Process* p = *proc;
  ASSERT_TRUE(p->WaitForOutput("SNMP poller starting", 30s)) << p->Stderr();

  // The layer-2 pass runs at once (no layer-2 rows yet) and resolves each LLDP
  // neighbour to the other agent's device through its target.
  const std::string resolved_sql =
      "SELECT count(*)::text FROM l2_neighbor WHERE local_device_id = $1::uuid AND remote_device_id = $2::uuid";
  ASSERT_TRUE(WaitUntil([&] { return Col(resolved_sql, Args(dev[kR1], dev[kR2])) == "2" &&
                                     Col(resolved_sql, Args(dev[kR2], dev[kR1])) == "1"; },
                        60s))
      << p->Stderr();

  // A discovery of both: every adjacency now has its remote device, and each protocol
  // instance is published on its own topology subject. (An instance may have been
  // published before with the adjacencies then resolved: the latest snapshot counts.)
  discover_now({dev[kR1], dev[kR2]});
  ASSERT_TRUE(WaitUntil([&] {
    return Col("SELECT count(*)::text FROM eigrp_neighbor WHERE remote_device_id IS NOT NULL", Args()) == "5";
  }, 60s)) << p->Stderr();
  // Router IDs in text order: "198.18.78.10" before "198.18.78.2".
  const std::string pair = std::string(kR2) + "-" + kR1;
  ASSERT_TRUE(WaitUntil([&] {
    auto a = SnapshotsOf(**topo, "100");
    auto b = SnapshotsOf(**topo, "200");
    return !a.empty() && !b.empty() && Links(a.back().body) == pair + "/ " + pair + "/p2p#2 " &&
           Links(b.back().body) == pair + "/ ";
  }, 60s)) << p->Stderr();
  auto a = SnapshotsOf(**topo, "100");
  const nlohmann::json sa = a.back().body;
  const std::string subject_a = a.back().subject;
  EXPECT_EQ(sa["type"], "topology.snapshot");
  EXPECT_EQ(sa["network"], "eigrpnet");
  EXPECT_EQ(sa["asn"], kASN);
  EXPECT_EQ(sa["address_family"], "ipv4");
  EXPECT_EQ(sa["area_id"], "0.0.0.0");
  EXPECT_EQ(subject_a, bus::TopologySubject("eigrpnet", kASN, sa.value("domain", ""), "eigrp", "100", "ipv4",
                                               "0.0.0.0"));
  // r1 reports r2 twice: two links, the second one "p2p#2"; both routers count two.
  EXPECT_EQ(Links(sa), pair + "/ " + pair + "/p2p#2 ");
  ASSERT_TRUE(sa["devices"].is_array());
  ASSERT_EQ(sa["devices"].size(), 2u);
  for (const auto& d : sa["devices"]) EXPECT_EQ(d["link_count"], 2) << d.dump();
  EXPECT_EQ(sa["devices"][0]["hostname"], "r2");
  EXPECT_EQ(sa["devices"][1]["hostname"], "r1");
  auto b = SnapshotsOf(**topo, "200");
  const nlohmann::json sb = b.back().body;
  EXPECT_NE(b.back().subject, subject_a);
  EXPECT_EQ(b.back().subject, bus::TopologySubject("eigrpnet", kASN, sb.value("domain", ""), "eigrp", "200", "ipv4",
                                                   "0.0.0.0"));
  const size_t sent_a = a.size(), sent_b = b.size();
  const std::string pi_a = Col(
      "SELECT DISTINCT protocol_instance_id::text FROM eigrp_neighbor WHERE as_number = 100", Args());
  EXPECT_EQ(pi_a.size(), 36u) << pi_a << " (one protocol instance for AS 100 over both routers)";

  // Later polls of the same topology send nothing new: the next snapshot of an
  // unchanged instance waits for the hourly refresh.
  const std::string seen_sql =
      "SELECT (min(last_seen) > $1::timestamptz)::text FROM eigrp_neighbor WHERE device_id = ANY($2::uuid[])";
  const std::string mark = Col("SELECT now()::text", Args());
  discover_now({dev[kR1], dev[kR2]});
  ASSERT_TRUE(WaitUntil([&] {
    return Col(seen_sql, Args(mark, "{" + dev[kR1] + "," + dev[kR2] + "}")) == "true";
  }, 60s)) << p->Stderr();
  EXPECT_EQ(SnapshotsOf(**topo, "100").size(), sent_a);
  EXPECT_EQ(SnapshotsOf(**topo, "200").size(), sent_b);

  // Area heartbeats: the first cycle runs 60 s after the start, one per live instance.
  auto beat_of = [&](const std::string& pid) {
    return (*beats)->WaitFor("lantix.heartbeat", [&](const BusMessage& m) {
      return m.body.is_object() && m.body.value("protocol", "") == "eigrp" && m.body.value("process_id", "") == pid;
    }, 90s);
  };
  auto hb100 = beat_of("100");
  ASSERT_TRUE(hb100) << p->Stderr();
  auto hb200 = beat_of("200");
  ASSERT_TRUE(hb200) << p->Stderr();
  for (const auto& m : (*beats)->Matching("lantix.heartbeat"))
    if (m.body.is_object() && m.body.value("protocol", "") == "eigrp") {
      EXPECT_GE(m.at - started, 59s) << "no heartbeat before the first 60-second tick";
    }
  EXPECT_EQ(hb100->body["type"], "area.heartbeat");
  EXPECT_EQ(hb100->body["network"], "eigrpnet");
  EXPECT_EQ(hb100->body["asn"], kASN);
  EXPECT_EQ(hb100->body["domain"], sa["domain"]);
  EXPECT_EQ(hb100->body["address_family"], "ipv4");
  EXPECT_EQ(hb100->body["areas"], nlohmann::json::array({"0.0.0.0"}));
  EXPECT_EQ(hb100->body["collector_id"], "");
  EXPECT_EQ(hb200->body["domain"], sb["domain"]);

  // r1 loses its peer on p2: one "down" change on the network's diff subject, and
  // instance 100 is published again with a single link; instance 200 stays as it was.
  Write(f_r1, std::string(kVpns) + r1_peers_p1);
  discover_now({dev[kR1]});
  auto down = (*diffs)->WaitFor("lantix.eigrp.neighbor.diff.", [](const BusMessage&) { return true; }, 60s);
  ASSERT_TRUE(down) << p->Stderr();
  EXPECT_EQ(down->subject, "lantix.eigrp.neighbor.diff." + home->NetworkID);
  EXPECT_EQ(down->body["type"], "eigrp.neighbor.diff");
  EXPECT_EQ(down->body["network_id"], home->NetworkID);
  ASSERT_EQ(down->body["changes"].size(), 1u) << down->body.dump();
  const auto& ch = down->body["changes"][0];
  EXPECT_EQ(ch["change"], "down");
  EXPECT_EQ(ch["peer_addr"], "198.51.101.2");
  EXPECT_EQ(ch["device_id"], dev[kR1]);
  EXPECT_EQ(ch["remote_device_id"], dev[kR2]);
  EXPECT_EQ(ch["as_number"], 100);
  EXPECT_EQ(ch["vrf_name"], "default");
  ASSERT_TRUE(WaitUntil([&] { return SnapshotsOf(**topo, "100").size() == sent_a + 1; }, 30s)) << p->Stderr();
  auto again = SnapshotsOf(**topo, "100");
  EXPECT_EQ(Links(again.back().body), pair + "/ ");
  for (const auto& d : again.back().body["devices"]) EXPECT_EQ(d["link_count"], 1) << d.dump();
  EXPECT_EQ((*diffs)->Matching("lantix.eigrp.neighbor.diff.").size(), 1u);
  EXPECT_EQ(SnapshotsOf(**topo, "200").size(), sent_b);
  EXPECT_EQ(Col("SELECT count(*)::text FROM eigrp_neighbor WHERE device_id = $1::uuid", Args(dev[kR1])), "2");

  EXPECT_EQ(p->Stop(10s), 0) << p->Stderr();
}

}  // namespace
}  // namespace lantix::e2e
