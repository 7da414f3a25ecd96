// The inventory's cell decoding and record assembly on agent answers given as varbinds.
#include <gtest/gtest.h>

#include "internal/snmppoller/inventory.h"

namespace lantix::snmppoller {
namespace {

namespace ber = snmp::client::ber;
using snmp::client::Varbind;

// An agent answering walks from a fixed, ordered table; a root in `failing` fails.
class TableAgent final : public snmp::client::SNMPClient {
 public:
  // BulkWalk hands rows out in this order. If two rows share a name, Get returns the last of them.
  std::vector<Varbind> rows;
  // Compared with the walk's root as a whole string, so an entry needs the leading dot and no
  // trailing one. Get ignores it.
  std::set<std::string> failing;
  Result<snmp::client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    snmp::client::Packet p;
    for (const auto& o : oids) {
      // An OID absent from the table is answered with noSuchObject inside a successful packet, so
      // the caller has to look at the varbind's type and not only at the result.
      Varbind v{o, ber::kNoSuchObject, std::monostate{}};
      for (const auto& r : rows)
        if (r.Name == o) v = r;
      p.Variables.push_back(v);
    }
    return p;
  }
  Status BulkWalk(const Context&, const std::string& root, const snmp::client::WalkFunc& fn) override {
    // The failure comes before any cell is delivered. An unknown root, in contrast, succeeds with
    // no cells, so the tests can tell an empty table from a failed walk.
    if (failing.count(root)) return Fail(Code::kUnavailable, "timeout");
    // The dot added to the root keeps a walk of column 1 from also taking column 10. A callback
    // that fails ends the walk with its own error.
    for (const auto& r : rows)
      if (r.Name.starts_with(root + "."))
        if (auto st = fn(r); !st) return st;
    return Ok();
  }
};

// Int carries a signed value and Gauge an unsigned one, so a decoder under test meets different
// value types for the same number.
Varbind Int(const std::string& oid, int64_t v) { return {oid, ber::kInteger, v}; }
Varbind Gauge(const std::string& oid, uint64_t v) { return {oid, ber::kGauge32, v}; }
Varbind Text(const std::string& oid, const std::string& v) { return {oid, ber::kOctetString, v}; }

// A negative INTEGER is read modulo 2^32: -94967295 + 4294967296 = 4200000001, and -1 becomes
// 4294967295. Text is refused even when it spells a number.
TEST(InventoryDecode, AS32TakesTheUnsignedLow32Bits) {
  struct Case {
    Varbind v;
    std::optional<uint32_t> want;
  } cases[] = {
      {Int(".1", -94967295), 4200000001u},  // a 4-byte AS sent as a negative INTEGER
      {Int(".1", 65000), 65000u},
      {Gauge(".1", 4200000001u), 4200000001u},
      {Int(".1", -1), 4294967295u},
      {Text(".1", "65000"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snmpAS32(c.v), c.want) << c.v.Name;
}

TEST(InventoryDecode, BGPPeersFromTheTables) {
  const std::string st = ".1.3.6.1.2.1.15.3.1.2.", as = ".1.3.6.1.2.1.15.3.1.9.", la = ".1.3.6.1.2.1.15.3.1.5.";
  const std::string ap = ".1.3.6.1.4.1.9.9.187.1.2.4.1.1.";
  TableAgent a;
  // Each peer covers one case: .2 has every cell, .3 shares the local AS, .4 has no AS cell and .5
  // has AS 0; the last two must give no row. The prefix cells add two numbers after the peer
  // address: 1.1 is ipv4, 2.1 ipv6 and 1.128 vpnv4, while 1.133 and an index one number short are
  // ignored. The local address needs its explicit length of 4 because its third octet is zero.
  a.rows = {
      Int(".1.3.6.1.2.1.15.2.0", 65000),
      Int(st + "198.18.0.2", 6), Int(st + "198.18.0.3", 5), Int(st + "198.18.0.4", 6), Int(st + "198.18.0.5", 6),
      Int(as + "198.18.0.2", -94967295), Int(as + "198.18.0.3", 65000), Int(as + "198.18.0.5", 0),
      {la + "198.18.0.2", ber::kIpAddress, std::string("\xc6\x12\x00\x01", 4)},
      Gauge(ap + "198.18.0.2.1.1", 120), Gauge(ap + "198.18.0.2.2.1", 30), Gauge(ap + "198.18.0.2.1.128", 7),
      Gauge(ap + "198.18.0.2.1.133", 9), Gauge(ap + "198.18.0.2.1", 1),
  };
  const Context ctx = Context::Background();
  auto local = probeBGPLocalAS(ctx, a);
  ASSERT_EQ(local, 65000u);
  auto rows = walkBGPPeerRows(ctx, a);
  ASSERT_TRUE(rows);
  auto acc = walkCbgpAcceptedPrefixes(ctx, a);
  ASSERT_TRUE(acc);
  struct Case {
    uint32_t local_as;
    const AcceptedPrefixes* acc;
    // The text ends with the local address, which the quoted list leaves out; for a peer without
    // one the string ends in a space, as in "down - ".
    std::vector<std::string> want;  // "peer family as type state prefixes"
  } cases[] = {
      {65000, &*acc,
       {"198.18.0.2 ipv4 4200000001 ebgp up 120 198.18.0.1", "198.18.0.2 ipv6 4200000001 ebgp up 30 198.18.0.1",
        "198.18.0.2 vpnv4 4200000001 ebgp up 7 198.18.0.1", "198.18.0.3 ipv4 65000 ibgp down - "}},
      // Local AS 0: every peer is external; without the Cisco table only "ipv4" rows.
      {0, nullptr, {"198.18.0.2 ipv4 4200000001 ebgp up - 198.18.0.1", "198.18.0.3 ipv4 65000 ebgp down - "}},
  };
  for (const auto& c : cases) {
    auto peers = assembleSNMPBGPPeers(*rows, c.acc, c.local_as, "dev", "as");
    std::vector<std::string> got;
    for (const auto& p : peers) {
      // Local AS 0 must come out as a present 0, not as an empty optional.
      EXPECT_EQ(p.LocalAS, std::optional<int64_t>(c.local_as));
      got.push_back(fmt::format("{} {} {} {} {} {} {}", p.PeerIP, p.AddressFamily, p.PeerAS, p.PeerType, p.State,
                                p.PrefixesReceived ? std::to_string(*p.PrefixesReceived) : "-", p.LocalIP));
    }
    // The order counts too: peers by address, then ipv4, ipv6 and vpnv4 within a peer.
    EXPECT_EQ(got, c.want);
  }

  // A device answering noSuchObject for its local AS runs no BGP; a failing peer walk
  // is an error, not an empty table.
  TableAgent none;
  EXPECT_FALSE(probeBGPLocalAS(ctx, none));
  // Only the AS column fails here while the other columns still answer, so one failed column is
  // enough to fail the whole peer walk.
  a.failing = {".1.3.6.1.2.1.15.3.1.9"};
  EXPECT_FALSE(walkBGPPeerRows(ctx, a));
}

TEST(InventoryDecode, DeviceAddressesSkipLoopbackAndBadCells) {
  const std::string ad = ".1.3.6.1.2.1.4.20.1.2.", nm = ".1.3.6.1.2.1.31.1.1.1.1.";
  TableAgent a;
  a.rows = {Int(ad + "0.0.0.0", 1),     Int(ad + "127.0.0.1", 1),  Int(ad + "198.18.0.1", 2),
            Int(ad + "198.18.0.9", 2),  Int(ad + "198.18.1.1", 0), Int(ad + "198.18.300.1", 3),
            Text(nm + "2", "eth0"),     Text(nm + "3", "eth1"),    Int(nm + "4", 7)};
  auto addrs = walkDeviceIPv4s(Context::Background(), a);
  ASSERT_TRUE(addrs);
  EXPECT_EQ(*addrs, (std::map<std::string, int>{{"198.18.0.1", 2}, {"198.18.0.9", 2}}));
  // Interface 3 has a valid name too, but was not asked for and must not appear.
  auto names = walkIfNamesFor(Context::Background(), a, {2});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::map<int, std::string>{{2, "eth0"}}));
}

}  // namespace
}  // namespace lantix::snmppoller

namespace lantix::snmppoller {
namespace {

TEST(InventoryDecode, L3VpnCellNames) {
  // Written without a leading dot, while the names under test come both with and without one.
  const std::string e = "1.3.6.1.2.1.10.166.11.1.2.2.1";
  struct Split {
    std::string name;
    bool ok;
    uint32_t col = 0;
    size_t parts = 0;
  } splits[] = {
      {"." + e + ".6.3.82.69.68", true, 6, 4},
      {e + ".6.3.82.69.68", true, 6, 4},
      {"." + e + ".6", false},                 // no index
      {"." + e + ".6.x", false},               // not a number
      {"." + e + ".6.4294967296", false},      // beyond 32 bits
      {"." + e + "0.6.3", false},              // another entry
      {".1.3.6.1.2.1.10.166.11.1.2.3.1.4.1", false},
  };
  for (const auto& c : splits) {
    auto got = splitL3VpnOID(c.name, e);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    // The column and index size mean something only for a name that splits: ".6.3.82.69.68" gives
    // column 6 and the four parts 3, 82, 69 and 68.
    if (got) {
      EXPECT_EQ(got->first, c.col);
      EXPECT_EQ(got->second.size(), c.parts);
    }
  }
  using V = std::vector<uint32_t>;
  // Each index number is one octet of the name, so 82, 69, 68 spells RED. {3, 82, 69} promises
  // three octets but holds two, and must not pass as a three-octet name with its length implied.
  // An empty name, a number above 255 and octets left over are refused as well.
  struct Name {
    V idx;
    std::optional<std::string> want;
  } names[] = {
      {{3, 82, 69, 68}, "RED"},  // with its length
      {{82, 69, 68}, "RED"},     // frr: the length implied
      {{3, 82, 69}, std::nullopt},
      {{0}, std::nullopt},
      {{256, 82}, std::nullopt},
      {{3, 82, 69, 68, 1}, std::nullopt},
      {{2, 0, 255}, std::string("\x00\xff", 2)},  // the standard form takes any octets
  };
  for (const auto& c : names) {
    auto got = decodeL3VpnVrfIndex(c.idx);
    EXPECT_EQ(got ? std::optional<std::string>(got->name) : std::nullopt, c.want);
  }
  // In the second form the four octets are big-endian: 0, 0, 1, 2 is 1 * 256 + 2 = 258, and the
  // number after them is the type. An octet of 300 spoils the whole index.
  struct RT {
    V idx;
    std::optional<std::string> want;  // "name index type"
  } rts[] = {
      {{3, 82, 69, 68, 1, 3}, "RED 1 3"},
      {{82, 69, 68, 0, 0, 0, 1, 3}, "RED 1 3"},      // frr: a four-octet index, then the type
      {{82, 69, 68, 0, 0, 1, 2, 2}, "RED 258 2"},
      {{3, 82, 69, 68, 1}, std::nullopt},            // one component after the name
      {{3, 82, 69, 68, 1, 2, 3}, std::nullopt},      // three
      {{82, 69, 68, 0, 0, 300, 1, 3}, std::nullopt},
  };
  for (const auto& c : rts) {
    auto got = decodeL3VpnRTIndex(c.idx);
    EXPECT_EQ(got ? std::optional<std::string>(fmt::format("{} {} {}", got->name, got->rtIndex, got->rtType))
                  : std::nullopt,
              c.want);
  }
}

TEST(InventoryDecode, L3VpnWalkOfFrrRows) {
  const std::string v = ".1.3.6.1.2.1.10.166.11.1.2.2.1.", r = ".1.3.6.1.2.1.10.166.11.1.2.3.1.",
                    p = ".1.3.6.1.2.1.10.166.11.1.3.1.1.";
  TableAgent a;
  // RED's cells leave the name's length out, while BLUE's single cell includes it, so both index
  // forms meet in one walk.
  a.rows = {
      Text(v + "3.82.69.68", "red customer"), Text(v + "4.82.69.68", "65000:100"), Int(v + "6.82.69.68", 2),
      Int(v + "7.82.69.68", 0), Int(v + "14.82.69.68", 1), Int(v + "6.3.82.69", 1),  // too few octets: ignored
      Text(r + "4.82.69.68.0.0.0.1.3", "65000:100"), Text(r + "5.82.69.68.0.0.0.1.3", "RT both for VRF RED"),
      Text(r + "5.82.69.68.0.0.0.2.1", "no value: dropped"), Gauge(p + "3.82.69.68", 4),
      Gauge(p + "3.4.66.76.85.69", 9),  // a VRF the VRF table lacks: incomplete
  };
  auto w = walkL3VpnVRFs(Context::Background(), a);
  ASSERT_FALSE(w.err);
  ASSERT_EQ(w.rows.size(), 2u);
  const auto& red = w.rows.at("RED");
  // The flags tell a value that was read from a field that merely holds its default. BLUE, known
  // only from a route count, must not look as if it had a status.
  EXPECT_TRUE(red.hasOper && red.hasAdmin);
  EXPECT_EQ(red.rd, "65000:100");
  EXPECT_EQ(red.desc, "red customer");
  EXPECT_EQ(red.oper, 2);
  EXPECT_EQ(red.routeCount, std::optional<int64_t>(4));
  EXPECT_FALSE(w.rows.at("BLUE").hasOper);
  ASSERT_TRUE(w.rts);
  // The second route target has a cell in column 5 but none in column 4, which holds the value, so
  // only the first is left.
  ASSERT_EQ(w.rts->at("RED").size(), 1u);
  EXPECT_EQ(w.rts->at("RED")[0].RTValue, "65000:100");
  EXPECT_EQ(w.rts->at("RED")[0].RTType, 3);
  EXPECT_EQ(w.rts->at("RED")[0].AddressFamily, "RT both for VRF RED");

  // A failing route-target walk keeps the VRFs and gives no route targets.
  a.failing = {r.substr(0, r.size() - 1)};
  auto failed = walkL3VpnVRFs(Context::Background(), a);
  EXPECT_TRUE(failed.err);
  EXPECT_FALSE(failed.rts);
  // One row instead of two: BLUE exists only through its route-count cell and is absent from this
  // result.
  EXPECT_EQ(failed.rows.size(), 1u);
}

}  // namespace
}  // namespace lantix::snmppoller
