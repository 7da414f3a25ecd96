// The discovery inventory against a real agent: r1 runs snmpd as AgentX master with
// frr's bgpd (-M snmp) as subagent, a CISCO-BGP4-MIB fixture and PW-STD-MIB rows. The
// device-address pass must store exactly r1's IPv4 addresses without 127/8; the L3VPN
// pass frr's VRF RED with its route target; the pseudowire pass the wires whose peer
// address is one, skipping the other without losing them; the BGP peer pass the
// configured sessions with the 4-byte AS exact and the right peer types, sweeping a
// removed session only.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "internal/e2e/harness.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmppoller/inventory.h"
#include "internal/snmppoller/poller_test_support.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using store::postgres::Args;

using snmppoller::testing::RecordingBus;

constexpr const char* kR1 = "198.18.60.1";

// A session whose socket and I/O thread live in `ns`, while the calling thread stays
// where it is (the store's connections go on reaching the test's database).
std::unique_ptr<snmp::client::Session> SessionIn(const std::string& ns, const std::string& target) {
  std::unique_ptr<snmp::client::Session> out;
  std::thread t([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    close(fd);
    snmp::client::Settings s;
    s.Target = target;
    s.Timeout = std::chrono::seconds(2);
    s.Retries = 1;
    s.Community = "public";
    auto sess = snmp::client::Session::New(s);
    if (sess->Connect(Context::Background())) out = std::move(sess);
  });
  t.join();
  return out;
}

std::string One(store::postgres::Store& st, std::string_view sql, const Args& args) {
  auto row = st.QueryRow(Context::Background(), sql, args);
  if (!row) return "<" + row.error().message() + ">";
  std::string v;
  if (!row->Scan(v)) return "<scan>";
  return v;
}

TEST(SNMPInventoryE2E, AddressesVRFsPseudowiresAndBGPPeersOfOneRouter) {
  LANTIX_E2E_REQUIRE({"bgpd"});
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/bgpd_snmp.so", R_OK) != 0 || !snmp::snmptest::SnmpdAvailable()) {
    LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
  }
  LANTIX_REQUIRE_DATABASE(admin);
  std::string err;
  const std::string url = store::testing::NewMigratedDatabase(admin, "inve2e", &err);
  ASSERT_TRUE(err.empty()) << err;
  auto cw = std::make_shared<store::postgres::testing::CaptureWriter>();
  auto log = store::postgres::testing::CaptureLogger(cw);
  auto st = store::postgres::testing::OpenStore(url, {}, cw);
  ASSERT_NE(st, nullptr);
  const Context ctx = Context::Background();

  Lab lab("inv");
  ASSERT_TRUE(lab.Reset());
  ASSERT_TRUE(lab.AddNode("r1"));
  ASSERT_TRUE(lab.AddNode("r2"));
  ASSERT_TRUE(lab.Link("r1", "eth0", std::string(kR1) + "/30", "r2", "eth0", "198.18.60.2/30"));
  ASSERT_TRUE(lab.AddAddress("r1", "eth0", "198.18.61.1/24"));  // two addresses on one interface
  // PW-STD-MIB rows (no Debian daemon serves them), re-read by the agent when the file
  // changes: a wire to r2, one to an address no device has, and one whose peer address
  // cell holds no address.
  const std::string pw_fixture = lab.dir() + "/pw.txt";
  auto write_pws = [&](const std::vector<std::string>& rows) {
    std::string text = ".1.3.6.1.2.1.10.246.1.1.0 unsigned 9\n";
    for (const auto& r : rows) text += r + "\n";
    std::string tmp = pw_fixture + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), pw_fixture.c_str()), 0);
  };
  auto pw = [](int index, int col, const std::string& typed) {
    return fmt::format(".1.3.6.1.2.1.10.246.1.2.1.{}.{} {}", col, index, typed);
  };
  auto pw_row = [&](int index, int id, const std::string& peer, int oper) {
    return std::vector<std::string>{pw(index, 2, "integer 5"),  pw(index, 3, "integer 2"),
                                    pw(index, 4, "integer 1"),  pw(index, 8, "integer 1"),
                                    pw(index, 9, peer),         pw(index, 12, fmt::format("gauge {}", id)),
                                    pw(index, 32, "string wire-" + std::to_string(index)),
                                    pw(index, 37, "integer 1"), pw(index, 38, fmt::format("integer {}", oper))};
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  write_pws(join({pw_row(1, 100, "octet C6 12 3C 02", 1), pw_row(2, 200, "octet C6 12 3D 03", 1),
                  pw_row(3, 300, "string not-an-ip", 1)}));
  auto snmpd = lab.StartSnmpd("r1", {snmp::snmptest::PassPersistLine(".1.3.6.1.4.1.9.9.187", "cbgp_accepted.txt"),
                                     snmp::snmptest::PassPersistLine(".1.3.6.1.2.1.10.246", pw_fixture)});
  ASSERT_TRUE(snmpd) << snmpd.error().message();
  const std::string bgpd =
      "hostname r1\nagentx\n!\nrouter bgp 65000\n bgp router-id 198.18.60.1\n no bgp ebgp-requires-policy\n"
      " neighbor 198.18.60.2 remote-as 4200000001\n neighbor 198.18.61.3 remote-as 65000\n!\n"
      "vrf RED\nexit-vrf\n!\nrouter bgp 65000 vrf RED\n bgp router-id 198.18.60.1\n"
      " address-family ipv4 unicast\n  rd vpn export 65000:100\n  rt vpn both 65000:100\n"
      "  export vpn\n  import vpn\n exit-address-family\n!\n";
  ASSERT_TRUE(lab.StartFrr("r1", {{"bgpd", bgpd}}, {"bgpd"}));

  auto home = st->EnsureHierarchy(ctx, store::HierarchySpec{"inv" + std::to_string(getpid()), 65000, "core",
                                                            "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  std::string dev = One(*st, "INSERT INTO device (router_id, hostname) VALUES ('198.18.60.1', 'r1') RETURNING id::text",
                        Args());
  ASSERT_TRUE(st->Exec(ctx, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                       Args(dev, home->AreaID)));

  auto sess = SessionIn(lab.Namespace("r2"), kR1);
  ASSERT_NE(sess, nullptr);
  snmppoller::targetState ts;
  ts.target.DeviceID = dev;
  ts.target.Hostname = kR1;
  snmppoller::Inventory inv(*st, nullptr, log);

  // ---- device addresses: what `ip -4 addr` lists in r1, without 127/8 ----
  auto ip = lab.Exec("r1", {"ip", "-4", "-o", "addr", "show"});
  ASSERT_TRUE(ip.ok()) << ip.errors;
  std::set<std::string> want;
  {
    std::istringstream in(ip.output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string n, dev_name, fam, cidr;
      f >> n >> dev_name >> fam >> cidr;
      std::string addr = cidr.substr(0, cidr.find('/'));
      if (!addr.starts_with("127.")) want.insert(dev_name + " " + addr);
    }
  }
  ASSERT_EQ(want.size(), 2u) << ip.output;
  ASSERT_EQ(inv.pollDeviceIPs(ctx, *sess, ts), 2) << cw->Lines().size();
  auto stored = st->ListDeviceIPsByDevices(ctx, {dev});
  ASSERT_TRUE(stored) << stored.error().message();
  std::set<std::string> got;
  for (const auto& d : *stored) got.insert(d.IfName + " " + d.Address);
  EXPECT_EQ(got, want);

  // ---- L3VPN: frr's VRF RED, its route target and route count ----
  auto l3bus = std::make_unique<RecordingBus>();
  snmppoller::Inventory vpn(*st, l3bus.get(), log);
  vpn.SetNetworkLookup([&](const std::string&) {
    return std::optional<store::Network>(store::Network{.ID = home->NetworkID, .MPLSDiscovery = "on"});
  });
  ASSERT_TRUE(WaitUntil([&] { return vpn.pollL3VPNVRFs(ctx, *sess, ts) == 1; }, std::chrono::seconds(20)))
      << lab.Exec("r2", {"snmpwalk", "-v2c", "-c", "public", "-On", kR1, ".1.3.6.1.2.1.10.166.11"}).output;
  auto vrfs = st->ListL3VPNVRFsByDevice(ctx, dev);
  ASSERT_TRUE(vrfs && vrfs->size() == 1u);
  EXPECT_EQ((*vrfs)[0].VRFName, "RED");
  EXPECT_EQ((*vrfs)[0].RD, "65000:100");
  EXPECT_EQ((*vrfs)[0].AdminStatus, 1);
  EXPECT_TRUE((*vrfs)[0].RouteCount.has_value());
  auto red = st->GetL3VPNVRF(ctx, (*vrfs)[0].ID);
  ASSERT_TRUE(red);
  ASSERT_FALSE(red->RouteTargets.empty());
  EXPECT_EQ(red->RouteTargets[0].RTValue, "65000:100");
  EXPECT_EQ(One(*st, "SELECT l3vpn_pe::text FROM device WHERE id = $1::uuid", Args(dev)), "true");
  auto published = l3bus->On("lantix.mpls.l3vpn.diff." + home->NetworkID);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["changes"][0]["change"], "appeared");
  EXPECT_EQ(published[0]["changes"][0]["vrf_name"], "RED");
  // The same walk again: nothing changed, nothing swept, nothing published.
  EXPECT_EQ(vpn.pollL3VPNVRFs(ctx, *sess, ts), 1);
  EXPECT_EQ(l3bus->On("lantix.mpls.l3vpn.diff." + home->NetworkID).size(), 1u);

  // ---- pseudowires ----
  std::string peer_dev = One(*st, "INSERT INTO device (router_id, hostname) VALUES ('198.18.60.2', 'r2') "
                                  "RETURNING id::text", Args());
  ASSERT_TRUE(st->Exec(ctx, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                       Args(peer_dev, home->AreaID)));
  const std::string pw_subject = "lantix.mpls.pw.diff." + home->NetworkID;
  // The row whose peer address is no address is skipped and counted; the others are
  // stored, and nothing is swept.
  EXPECT_EQ(vpn.pollPseudowires(ctx, *sess, ts, true), 2);
  EXPECT_EQ(cw->Matching({"l2vpn: rows below completeness bar", "\"skipped\":1"}).size(), 1u);
  auto pws = st->ListMPLSPseudowiresByDevice(ctx, dev);
  ASSERT_TRUE(pws && pws->size() == 2u);
  EXPECT_EQ((*pws)[0].PeerAddr, "198.18.60.2");
  EXPECT_EQ((*pws)[0].PeerDeviceID, peer_dev);
  EXPECT_EQ((*pws)[0].Name, "wire-1");
  EXPECT_EQ((*pws)[1].PeerDeviceID, "");
  EXPECT_EQ(One(*st, "SELECT pw_capable::text FROM device WHERE id = $1::uuid", Args(dev)), "true");
  ASSERT_EQ(l3bus->On(pw_subject).size(), 1u);
  EXPECT_EQ(l3bus->On(pw_subject)[0]["changes"].size(), 2u);

  // The router drops two rows and wire 1 goes down: a complete walk sweeps row 2.
  write_pws(pw_row(1, 100, "octet C6 12 3C 02", 2));
  EXPECT_EQ(vpn.pollPseudowires(ctx, *sess, ts, true), 1);
  auto diff = l3bus->On(pw_subject);
  ASSERT_EQ(diff.size(), 2u);
  std::set<std::string> kinds;
  for (const auto& ch : diff[1]["changes"]) kinds.insert(ch["change"].get<std::string>() + " " +
                                                         std::to_string(ch["pw_index"].get<int64_t>()));
  EXPECT_EQ(kinds, (std::set<std::string>{"status 1", "vanished 2"}));
  // A counter poll walks the status column only and reports the way back up.
  write_pws(pw_row(1, 100, "octet C6 12 3C 02", 1));
  EXPECT_EQ(vpn.pollPseudowires(ctx, *sess, ts, false), 1);
  diff = l3bus->On(pw_subject);
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_EQ(diff[2]["changes"][0]["change"], "status");
  EXPECT_EQ(diff[2]["changes"][0]["old_oper_status"], 2);
  EXPECT_EQ(diff[2]["changes"][0]["new_oper_status"], 1);
  EXPECT_EQ(diff[2]["changes"][0]["peer_device_id"], peer_dev);

  // ---- BGP peers ----
  ASSERT_TRUE(WaitUntil([&] { return inv.pollBGPPeers(ctx, *sess, ts) == 4; }, std::chrono::seconds(20)))
      << lab.Exec("r2", {"snmpwalk", "-v2c", "-c", "public", "-On", kR1, ".1.3.6.1.2.1.15"}).output;
  struct Want {
    std::string peer, family, as, type, prefixes;
  } wants[] = {
      {"198.18.60.2", "ipv4", "4200000001", "ebgp", "120"},
      {"198.18.60.2", "ipv6", "4200000001", "ebgp", "30"},
      {"198.18.60.2", "vpnv4", "4200000001", "ebgp", "7"},
      {"198.18.61.3", "ipv4", "65000", "ibgp", "-"},
  };
  for (const auto& w : wants) {
    std::string row = One(*st,
                          "SELECT peer_as::text || ' ' || peer_type || ' ' || COALESCE(prefixes_received::text, '-') "
                          "|| ' ' || source || ' ' || COALESCE(local_as::text, '?') FROM bgp_peer "
                          "WHERE device_id = $1::uuid AND host(peer_ip) = $2 AND address_family = $3",
                          Args(dev, w.peer, w.family));
    EXPECT_EQ(row, w.as + " " + w.type + " " + w.prefixes + " snmp 65000") << w.peer << " " << w.family;
  }

  // A second discovery right away refreshes every row and sweeps none of them, however
  // far the poller's own clock runs ahead: the cut-off is the database's time.
  EXPECT_EQ(inv.pollBGPPeers(ctx, *sess, ts), 4);
  EXPECT_TRUE(cw->Matching({"swept stale snmp-discovered sessions"}).empty());
  EXPECT_EQ(One(*st, "SELECT count(*)::text FROM bgp_peer WHERE device_id = $1::uuid", Args(dev)), "4");

  // A session removed on the router goes at the next complete walk; the others stay.
  ASSERT_TRUE(lab.Vtysh("r1", {"configure terminal", "router bgp 65000", "no neighbor 198.18.61.3"}).ok());
  ASSERT_TRUE(WaitUntil([&] { return inv.pollBGPPeers(ctx, *sess, ts) == 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(One(*st, "SELECT count(*)::text FROM bgp_peer WHERE device_id = $1::uuid", Args(dev)), "3");

  // An agent that stops answering changes nothing: no address and no peer is deleted.
  EXPECT_EQ(cw->Matching({"swept stale snmp-discovered sessions", "\"removed\":1"}).size(), 1u);
  (*snmpd)->Stop();
  EXPECT_EQ(inv.pollDeviceIPs(ctx, *sess, ts), 0);
  EXPECT_EQ(inv.pollBGPPeers(ctx, *sess, ts), 0);
  EXPECT_EQ(One(*st, "SELECT count(*)::text FROM bgp_peer WHERE device_id = $1::uuid", Args(dev)), "3");
  EXPECT_EQ(One(*st, "SELECT count(*)::text FROM device_ip WHERE device_id = $1::uuid", Args(dev)), "2");
  (void)st->Exec(ctx, "DELETE FROM network WHERE id = $1::uuid", Args(home->NetworkID));
  (void)st->Exec(ctx, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(std::vector<std::string>{dev, peer_dev}));
}

}  // namespace
}  // namespace lantix::e2e
