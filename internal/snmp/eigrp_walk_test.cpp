/*
 * Checks the EIGRP readers at three levels: index, address and gauge parsing on literal inputs,
 * the topology decoder on hand-built bindings, and the walkers against a running snmpd. FullRow
 * supplies one complete topology row, and the verdict cases alter it to see when the decoder still
 * calls a table complete. The live test serves the EIGRP subtree from a fixture file while kernel
 * routes fill ipCidrRouteTable. It then rewrites that file and at last stops the agent, so its
 * steps depend on their order and share one session.
 */
#include "internal/snmp/eigrp_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmp {
namespace {

using client::Varbind;
namespace ber = client::ber;

// The name stays empty because the decoder is handed column and index as separate arguments. The
// explicit type tag lets a case pair a tag with a value it does not normally carry, such as
// Gauge32 with a string.
Varbind VB(uint8_t type, client::Value v) { return Varbind{"", type, std::move(v)}; }
Varbind Int(int64_t v) { return VB(ber::kInteger, v); }
Varbind Gauge(uint64_t v) { return VB(ber::kGauge32, v); }
Varbind Str(std::string v) { return VB(ber::kOctetString, std::move(v)); }

TEST(EigrpIndexTest, TopologyIndexes) {
  struct Case {
    const char* index;
    bool ok;
    uint64_t vpn, as;
    const char* af;
    const char* prefix;
  } cases[] = {
      {"0.100.1.4.10.0.0.0.24", true, 0, 100, "ipv4", "10.0.0.0/24"},
      {"0.100.1.4.10.1.1.1.24", true, 0, 100, "ipv4", "10.1.1.1/24"},  // not masked
      {"7.65535.2.16.32.1.13.184.0.7.0.0.0.0.0.0.0.0.0.0.64", true, 7, 65535, "ipv6", "2001:db8:7::/64"},
      {"0.100.2.4.10.0.0.0.24", false, 0, 0, "", ""},      // type 2 with 4 octets
      {"0.100.1.4.10.0.0.24", false, 0, 0, "", ""},        // too few octets
      {"0.100.1.4.10.0.0.0.24.1", false, 0, 0, "", ""},    // too many
      {"0.100.1.4.10.0.256.0.24", false, 0, 0, "", ""},    // octet above 255
      {"0.100.1.4.10.0.0.0.256", false, 0, 0, "", ""},     // length above 255
      {"0.100.3.4.10.0.0.0.24", false, 0, 0, "", ""},      // unknown type
      {"0.100.1.4", false, 0, 0, "", ""},
      {"0.x.1.4.10.0.0.0.24", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto got = parseEigrpTopoIndex(c.index);
    // Has to be fatal: the accepted cases dereference `got` below, which an empty optional does
    // not allow.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->vpnID, c.vpn);
    EXPECT_EQ(got->asNumber, c.as);
    EXPECT_EQ(got->af, c.af);
    EXPECT_EQ(got->destPrefix, c.prefix);
  }
  std::vector<uint64_t> parts;
  EXPECT_TRUE(eigrpIndexParts("0.100.7", 3, parts));
  EXPECT_EQ(parts, (std::vector<uint64_t>{0, 100, 7}));
  EXPECT_FALSE(eigrpIndexParts("0.100", 3, parts));
  EXPECT_FALSE(eigrpIndexParts("0.100.7.1", 3, parts));
  // An empty component is an error, not a zero.
  EXPECT_FALSE(eigrpIndexParts("0..7", 3, parts));
  // The last number is 2^64, one above the largest uint64_t, so this pins that overflow is refused
  // instead of wrapping.
  EXPECT_FALSE(eigrpIndexParts("0.100.18446744073709551616", 3, parts));
}

TEST(EigrpIndexTest, Addresses) {
  std::string fe80(16, '\0');
  fe80[0] = '\xfe';
  fe80[1] = '\x80';
  fe80[15] = '\x02';
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = '\x0a';
  mapped[15] = '\x01';
  struct Case {
    int64_t type;
    client::Value v;
    const char* want;
  } cases[] = {
      {2, std::string("10.1.1.2"), "10.1.1.2"},  // printable text wins over the type
      {1, std::string("FE80:0:0::2"), "fe80::2"},
      {1, std::string("::ffff:10.0.0.1"), "10.0.0.1"},
      {1, std::string("\xc6\x33\x64\x03", 4), "198.51.100.3"},
      {2, std::string("\xc6\x33\x64\x03", 4), ""},  // four raw bytes with type 2
      {2, fe80, "fe80::2"},
      {2, mapped, "10.0.0.1"},
      {1, fe80, ""},
      {1, std::string(""), ""},
      {1, int64_t{5}, ""},
      {1, std::string("not.an:addr"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseEigrpPeerAddr(c.type, c.v), c.want) << c.want;
}

// The number comes back even when the flag is false, so a caller can keep a value it does not
// accept. The flag needs both the Gauge32 tag and a numeric value, hence false for Counter32,
// Integer and the text "7".
TEST(EigrpIndexTest, Gauge) {
  EXPECT_EQ(eigrpHistoryGauge32(Gauge(4294967295)), std::make_pair(int64_t{4294967295}, true));
  EXPECT_EQ(eigrpHistoryGauge32(VB(ber::kCounter32, uint64_t{7})), std::make_pair(int64_t{7}, false));
  EXPECT_EQ(eigrpHistoryGauge32(Int(7)), std::make_pair(int64_t{7}, false));
  EXPECT_EQ(eigrpHistoryGauge32(VB(ber::kGauge32, std::string("7"))), std::make_pair(int64_t{7}, false));
  // 2^32 is the first value out of range; just the flag is checked here, the returned number is
  // left open.
  EXPECT_EQ(eigrpHistoryGauge32(Gauge(4294967296)).second, false);
}

// Bindings of one complete IPv4 row, by column.
std::vector<std::pair<int, Varbind>> FullRow() {
  return {{5, Int(2)},          {6, Int(2)},  {7, Gauge(1)},          {8, Gauge(28160)},    {15, Gauge(28160)},
          {16, Gauge(25600)},   {9, Str("Internal ")}, {12, Int(1)}, {13, Str("\xc6\x33\x64\x02")}, {14, Str("Et0/1")}};
}

// `complete` and the row count are separate answers: a row with a bad or missing cell is still
// returned, but the walk no longer counts as complete. A malformed index yields no row and spoils
// the verdict all the same.
TEST(EigrpTopoVerdictTest, Cases) {
  const std::string a = "0.100.1.4.198.18.6.0.24", b = "0.100.1.4.198.18.7.0.24";
  struct Case {
    const char* name;
    std::function<void(EigrpTopoDecoder&)> feed;
    bool complete;
    size_t rows;
  } cases[] = {
      {"two full rows", [&](EigrpTopoDecoder& d) {
         // The rows are fed one after the other, whereas column walks deliver a column for both
         // rows before the next column starts; the verdict must not depend on that.
         for (auto& [c, vb] : FullRow()) d.Add(c, a, vb);
         for (auto& [c, vb] : FullRow()) d.Add(c, b, vb);
       }, true, 2},
      {"Counter32 cEigrpFdistance", [&](EigrpTopoDecoder& d) {
         // The number is the same 28160 as in the full row, so the type tag alone must turn the
         // verdict.
         for (auto& [c, vb] : FullRow()) d.Add(c, a, c == 8 ? VB(ber::kCounter32, uint64_t{28160}) : vb);
       }, false, 1},
      {"missing next-hop-interface cell", [&](EigrpTopoDecoder& d) {
         for (auto& [c, vb] : FullRow()) d.Add(c, a, vb);
         for (auto& [c, vb] : FullRow())
           if (c != 14) d.Add(c, b, vb);
       }, false, 2},
      {"no distance columns", [&](EigrpTopoDecoder& d) {
         // Columns 15 and 16 may be absent, provided that they are absent from the whole table.
         for (auto& [c, vb] : FullRow())
           if (c != 15 && c != 16) d.Add(c, a, vb);
       }, true, 1},
      {"distance for only one of two rows", [&](EigrpTopoDecoder& d) {
         // Row a delivers column 15, so its absence from row b is a gap and not a column the agent
         // lacks.
         for (auto& [c, vb] : FullRow()) d.Add(c, a, vb);
         for (auto& [c, vb] : FullRow())
           if (c != 15) d.Add(c, b, vb);
       }, false, 2},
      {"cEigrpActive 3", [&](EigrpTopoDecoder& d) {
         for (auto& [c, vb] : FullRow()) d.Add(c, a, c == 5 ? Int(3) : vb);
       }, false, 1},
      {"malformed index", [&](EigrpTopoDecoder& d) {
         // The good row accounts for the one row expected; the extra index announces 4 octets but
         // carries 3.
         for (auto& [c, vb] : FullRow()) d.Add(c, a, vb);
         d.Add(5, "0.100.1.4.10.0.0.24", Int(2));
       }, false, 1},
      {"empty origin", [&](EigrpTopoDecoder& d) {
         // Blanks alone trim to nothing, which counts as no origin.
         for (auto& [c, vb] : FullRow()) d.Add(c, a, c == 9 ? Str("  ") : vb);
       }, false, 1},
      {"next-hop type 3", [&](EigrpTopoDecoder& d) {
         for (auto& [c, vb] : FullRow()) d.Add(c, a, c == 12 ? Int(3) : vb);
       }, false, 1},
      {"empty table", [](EigrpTopoDecoder&) {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder accumulates what it is given, so each case needs a new one.
    EigrpTopoDecoder d;
    c.feed(d);
    EigrpRouteWalk w = d.Finish();
    EXPECT_EQ(w.complete, c.complete);
    EXPECT_EQ(w.rows.size(), c.rows);
  }
  // Values are kept when they are not accepted, and a missing cell stays empty.
  EigrpTopoDecoder d;
  for (auto& [c, vb] : FullRow())
    if (c != 14) d.Add(c, a, c == 8 ? VB(ber::kCounter32, uint64_t{99}) : vb);
  EigrpRouteWalk w = d.Finish();
  // Fatal, because the checks below index rows[0].
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_EQ(w.rows[0].fdistance, 99);
  EXPECT_EQ(w.rows[0].nextHopInterface, "");
  EXPECT_EQ(w.rows[0].routeOrigin, "Internal");
  EXPECT_EQ(w.rows[0].nextHop, "198.51.100.2");
  EXPECT_TRUE(w.rows[0].hasCDistance);
  EXPECT_EQ(w.rows[0].destPrefix, "198.18.6.0/24");
}

class EigrpWalkSnmpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!snmptest::SnmpdAvailable()) {
      LANTIX_MISSING_PEER() << "snmpd not installed (scripts/deps installs it)";
    }
    // The test replaces the default route, so it has to be in a network namespace of its own
    // before the first ip command runs and before snmpd starts and reads the kernel's routes.
    ASSERT_TRUE(snmptest::EnterPrivateNetns());
  }
  // A failed connect is recorded with EXPECT because the fatal ASSERT macros work only in
  // functions returning void; the session is returned either way.
  static std::unique_ptr<client::Session> Connected(const snmptest::Snmpd& a) {
    client::Settings s;
    s.Target = a.Address();
    s.Port = static_cast<uint16_t>(a.Port());
    s.Timeout = std::chrono::milliseconds(1000);
    s.Retries = 1;
    s.Community = "public";
    auto sess = client::Session::New(s);
    EXPECT_TRUE(sess->Connect(Context::Background()));
    return sess;
  }
};

// A file that cannot be opened reads as empty text, which is why the caller asserts that the
// fixture is not empty.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the fixture whole, as the fixture agent expects.
void WriteFixture(const std::string& path, const std::string& text) {
  // Written beside the target and renamed over it, so a reader finds either the old text or the
  // new one, never a half-written file.
  std::string tmp = path + ".new";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST_F(EigrpWalkSnmpdTest, RouterTablesAndKernelRoutes) {
  // Kernel routes for ipCidrRouteTable: one route with a single next hop, an ECMP route
  // (the table shows only its first next hop) with a brother of another metric, and the
  // default route.
  ASSERT_EQ(Sh("ip route replace 198.18.6.0/24 nexthop via 198.51.100.2 nexthop via 198.51.100.3"), 0);
  ASSERT_EQ(Sh("ip route append 198.18.6.0/24 via 198.51.100.3 metric 200"), 0);
  ASSERT_EQ(Sh("ip route replace 198.18.7.0/24 via 198.51.100.3"), 0);
  ASSERT_EQ(Sh("ip route replace default via 198.51.100.254"), 0);

  std::string fixture = testing::TempDir() + "/eigrp_walk_r1.txt";
  const std::string base = ReadFile(testutil::SourceDir() + "/testdata/snmp/eigrp_r1.txt");
  ASSERT_FALSE(base.empty());
  WriteFixture(fixture, base);
  snmptest::SnmpdOptions o;
  o.ExtraConfig = {snmptest::PassPersistLine(".1.3.6.1.4.1.9.9.449", fixture)};
  auto agent = snmptest::StartSnmpd(o);
  ASSERT_TRUE(agent) << agent.error().message();
  auto s = Connected(**agent);
  const Context ctx = Context::Background();

  auto vpns = walkEigrpVpnNames(ctx, *s);
  ASSERT_TRUE(vpns) << vpns.error().message();
  EXPECT_EQ(*vpns, (std::map<uint64_t, std::string>{{0, "default"}, {1, "blue"}, {2, "default"}}));

  auto peers = walkEigrpPeers(ctx, *s);
  ASSERT_TRUE(peers) << peers.error().message();
  std::map<std::string, eigrpPeerRow> by_addr;
  // Peers sharing an address would collapse into one key, so the size check below also proves the
  // addresses distinct. It comes first because operator[] would quietly create a default row for a
  // missing peer.
  for (auto& p : *peers) by_addr[p.peerAddr] = p;
  ASSERT_EQ(by_addr.size(), 4u);
  EXPECT_EQ(by_addr["198.51.100.2"].upTime, "00:06:02");
  EXPECT_EQ(by_addr["198.51.100.2"].srtt, 12);
  EXPECT_EQ(by_addr["198.51.100.3"].handle, 1u);
  EXPECT_EQ(by_addr["198.18.9.2"].vpnID, 1u);
  EXPECT_EQ(by_addr["198.18.9.2"].asNumber, 200u);
  EXPECT_EQ(by_addr["fe80::2"].addrType, 2);
  EXPECT_EQ(by_addr["fe80::2"].ifIndex, 2);
  EXPECT_TRUE(by_addr["fe80::2"].hasAddr);

  auto ifs = walkEigrpInterfaces(ctx, *s);
  ASSERT_TRUE(ifs) << ifs.error().message();
  ASSERT_EQ(ifs->size(), 2u);
  EXPECT_EQ((*ifs)[2].PeerCount, 2);  // the largest of AS 100 IPv4 (2) and IPv6 (1)
  EXPECT_EQ((*ifs)[2].HelloInterval, 5);
  EXPECT_EQ((*ifs)[3].MeanSRTT, 40);

  auto topo = walkEigrpRoutes(ctx, *s);
  ASSERT_TRUE(topo) << topo.error().message();
  EXPECT_TRUE(topo->complete);
  std::map<std::string, eigrpRouteRow> routes;
  for (auto& r : topo->rows) routes[r.destPrefix] = r;
  ASSERT_EQ(routes.size(), 6u);
  // The largest Gauge32 value is a legal distance: it is kept as is and the walk above still
  // counts as complete.
  EXPECT_EQ(routes["198.18.7.0/24"].fdistance, 4294967295);
  EXPECT_EQ(routes["198.18.7.0/24"].successors, 0);
  EXPECT_EQ(routes["2001:db8:7::/64"].nextHop, "fe80::2");
  EXPECT_EQ(routes["2001:db8:7::/64"].af, "ipv6");
  EXPECT_EQ(routes["198.51.100.0/24"].routeOrigin, "Connected");
  EXPECT_EQ(routes["198.18.10.0/24"].vpnID, 1u);

  auto rib = walkIPCidrRouteNextHops(ctx, *s);
  ASSERT_TRUE(rib) << rib.error().message();
  // The multipath route shows its first next hop only; the brother of metric 200 adds
  // the second.
  EXPECT_EQ((*rib)["198.18.6.0/24"], (std::vector<std::string>{"198.51.100.2", "198.51.100.3"}));
  EXPECT_EQ((*rib)["198.18.7.0/24"], (std::vector<std::string>{"198.51.100.3"}));
  EXPECT_EQ((*rib)["0.0.0.0/0"], (std::vector<std::string>{"198.51.100.254"}));
  EXPECT_EQ(rib->count("198.51.100.0/24"), 0u);  // connected: next hop 0.0.0.0

  // The router loses a peer and one route's next-hop interface cell: the next walks see
  // it without restarting the agent, and the topology walk turns incomplete.
  std::string changed;
  {
    std::stringstream in(base), out;
    for (std::string line; std::getline(in, line);) {
      bool peer_1 = line.find(".4.1.1.") != std::string::npos && line.find(".0.100.1 ") != std::string::npos;
      bool nhif = line.find(".3.1.1.14.0.100.1.4.198.18.7.0.24 ") != std::string::npos;
      if (!peer_1 && !nhif) out << line << "\n";
    }
    changed = out.str();
  }
  WriteFixture(fixture, changed);
  auto peers2 = walkEigrpPeers(ctx, *s);
  ASSERT_TRUE(peers2);
  EXPECT_EQ(peers2->size(), 3u);
  for (auto& p : *peers2) EXPECT_NE(p.peerAddr, "198.51.100.3");
  auto topo2 = walkEigrpRoutes(ctx, *s);
  ASSERT_TRUE(topo2);
  EXPECT_FALSE(topo2->complete);
  // The route itself stays listed, since its other columns still arrive; one lost cell changes the
  // verdict, not the row count.
  EXPECT_EQ(topo2->rows.size(), 6u);

  // A stopped agent: every walker fails with the client's error.
  (*agent)->Stop();
  EXPECT_FALSE(walkEigrpVpnNames(ctx, *s));
  EXPECT_FALSE(walkEigrpRoutes(ctx, *s));
}

}  // namespace
}  // namespace lantix::snmp
