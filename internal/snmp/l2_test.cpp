/*
 * Checks the layer-2 normalisers and index parsers on literal inputs, then runs the LLDP, CDP and
 * interface-stack walks against an in-memory agent. The walk tests fill a TableClient with rows
 * under full dotted OIDs, and the walk functions pull them back through BulkWalk in numeric OID
 * order. Some expectations rest on that order, such as which management address wins. The last
 * test also feeds the records from WalkCDP into mergeCDPIntoLLDP, so a change in CDP decoding can
 * show up there as a merge failure.
 */
#include "internal/snmp/l2.h"
#include "internal/snmp/oid.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

namespace lantix::snmp {
namespace {

using client::Varbind;
namespace ber = client::ber;

// Builds raw octets one by one, because a string made from a plain literal would end at its first
// zero octet.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

Varbind Oct(std::string name, std::string v) { return Varbind{std::move(name), ber::kOctetString, std::move(v)}; }
Varbind Int(std::string name, int64_t v) { return Varbind{std::move(name), ber::kInteger, v}; }

// A client that answers walks and GETs from a fixed table of rows.
class TableClient final : public client::SNMPClient {
 public:
  // The keys carry the leading dot, since the walks ask for dotted roots; a row added without it
  // would not be found.
  std::map<std::string, Varbind> rows;  // by OID
  // The name is copied into the key before the assignment moves the row out of vb. A second row
  // with the same OID replaces the first.
  void Add(Varbind vb) { rows[vb.Name] = std::move(vb); }
  Result<client::Packet> Get(const Context&, const std::vector<std::string>& oids) override {
    client::Packet p;
    for (const auto& o : oids) {
      auto it = rows.find(o);
      // An unknown OID becomes a noSuchObject variable in its own position, not an error, so the
      // reply has one variable per requested OID in request order.
      p.Variables.push_back(it == rows.end() ? Varbind{o, ber::kNoSuchObject, {}} : it->second);
    }
    return p;
  }
  Status BulkWalk(const Context&, const std::string& root, const client::WalkFunc& fn) override {
    // The dot added to the root keeps longer siblings out: a walk of column ".1" must not pick up
    // rows of column ".11".
    std::vector<const Varbind*> sel;
    for (const auto& [name, vb] : rows)
      if (name.starts_with(root + ".")) sel.push_back(&vb);
    std::sort(sel.begin(), sel.end(),
              [](const Varbind* a, const Varbind* b) { return oidNumericCompare(a->Name, b->Name) < 0; });
    // A failing callback ends the walk and its status goes back to the caller. A root with no rows
    // is a success without any callback.
    for (const auto* vb : sel)
      if (auto s = fn(*vb); !s) return s;
    return Ok();
  }
};

TEST(L2Normalize, ChassisAndPortIDs) {
  struct Case {
    // Selects the normaliser: true for port IDs, false for chassis IDs. The MAC and
    // network-address subtypes are 3 and 4 for ports but 4 and 5 for chassis, so one number means
    // different things in the two halves of the table.
    bool port;
    int64_t subtype;
    std::string octets;
    std::string want;
  } cases[] = {
      {false, 4, B({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1a:2b:3c:4d:5e"},
      {false, 4, B({1, 2, 3, 4, 5, 6, 7, 8}), "0102030405060708"},
      {false, 5, B({1, 10, 0, 0, 1}), "10.0.0.1"},
      {false, 5, B({2, 0x20, 0x01, 0x0d, 0xb8}), "0220010db8"},
      {false, 7, "  sw1 ", "sw1"},
      {false, 7, "   ", "202020"},
      {false, 4, "", ""},
      {true, 3, B({0xaa, 0xbb, 0xcc, 0, 1, 2}), "aa:bb:cc:00:01:02"},
      {true, 3, B({0xaa, 0xbb}), "aabb"},
      {true, 4, B({1, 198, 18, 0, 2}), "198.18.0.2"},
      {true, 5, " Gi0/1 ", "Gi0/1"},
      {true, 5, B({'e', 0x00, 'x'}), "650078"},
      {true, 5, B({'e', 0x7f}), "657f"},
      {true, 7, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.port ? normalizeLLDPPortID(c.subtype, c.octets) : normalizeLLDPChassisID(c.subtype, c.octets), c.want);
  }
}

TEST(L2Normalize, CapabilitiesAddressesDeviceIDsNames) {
  // 0x28 is 00101000; reversed it is 00010100, which is 16 (router) plus 4 (bridge). The second
  // octet does not count.
  EXPECT_EQ(lldpBitsToPositionCaps(B({0x28, 0x00})), 20);
  EXPECT_EQ(lldpBitsToPositionCaps(""), 0);
  EXPECT_EQ(lldpBitsToPositionCaps(B({0x01})), 128);
  // Three bits are set in 0x29, yet the sum is only router 16 plus bridge 4, so input bits and
  // capability values do not pair off one to one.
  EXPECT_EQ(cdpCapsToPositionCaps(0x29), 20);
  EXPECT_EQ(cdpCapsToPositionCaps(0x90), 160);

  // Four octets are the address itself. In the six-octet form the leading 1 is skipped, the next
  // four octets are used and the trailing 9 is ignored.
  EXPECT_EQ(parseCDPAddress(B({10, 1, 2, 3})), "10.1.2.3");
  EXPECT_EQ(parseCDPAddress(B({1, 10, 1, 2, 3, 9})), "10.1.2.3");
  EXPECT_EQ(parseCDPAddress(B({2, 10, 1, 2, 3})), "");
  EXPECT_EQ(parseCDPAddress(B({10, 1})), "");

  for (const char* id : {"0011.2233.4455", "00-11-22-33-44-55", "001122334455", "00:11:22:33:44:55"})
    EXPECT_EQ(normalizeCDPDeviceID(id), "00:11:22:33:44:55") << id;
  EXPECT_EQ(normalizeCDPDeviceID("  core-sw1.example  "), "core-sw1.example");
  // Twelve characters, but "g" is no hex digit, so the text must not be rewritten as a MAC
  // address.
  EXPECT_EQ(normalizeCDPDeviceID("00112233445g"), "00112233445g");

  // The bracketed part is not always the name: "ABC123 (DEF456)" has the same shape as the first
  // entry but yields the part before it. With nothing before the bracket, or text after it, the
  // input is only trimmed.
  struct {
    const char* in;
    const char* want;
  } names[] = {
      {"FOC1234X0AB (core-sw1)", "core-sw1"}, {"core-sw1(FOC1234X0AB)", "core-sw1"},
      {"ABC123 (DEF456)", "ABC123"},          {"(x)", "(x)"},
      {" a (b) c ", "a (b) c"},                {"  ", ""},
      {"plain", "plain"},
  };
  for (const auto& n : names) EXPECT_EQ(sanitizeSysName(n.in), n.want) << n.in;

  EXPECT_TRUE(remotePortIsSubIf("Gi0/1.100"));
  for (const char* p : {"10.1.1.1", "Gi0/1.", ".100", "Gi0/1"}) EXPECT_FALSE(remotePortIsSubIf(p)) << p;
}

TEST(L2Index, BoundsAndForms) {
  // After the column come a time mark, the local port number and the remote index. The time mark
  // may be 0 or 7 alike, but port 0 is refused and all three parts must be there.
  const std::string rem = "1.0.8802.1.1.2.1.4.1.1.5";
  EXPECT_EQ(extractLLDPRemIndex("." + rem + ".0.3.1", rem)->portNum, 3);
  EXPECT_EQ(extractLLDPRemIndex(rem + ".7.3.2", rem)->remIndex, 2);
  EXPECT_FALSE(extractLLDPRemIndex("." + rem + ".0.0.1", rem));
  EXPECT_FALSE(extractLLDPRemIndex("." + rem + ".0.3", rem));
  EXPECT_FALSE(extractLLDPRemIndex(".1.3.6.1.0.3.1", rem));

  const std::string man = "1.0.8802.1.1.2.1.4.2";
  // Read after the table root: entry 1, column 3, time mark 0, port 2, remote index 1, subtype 1,
  // length 4, then the four address octets.
  auto ok = extractLLDPManAddrIndex("." + man + ".1.3.0.2.1.1.4.198.18.0.2", man);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->address, (std::vector<uint8_t>{198, 18, 0, 2}));
  EXPECT_FALSE(extractLLDPManAddrIndex("." + man + ".1.3.0.2.1.1.17.1.2.3.4", man));   // length 17
  EXPECT_FALSE(extractLLDPManAddrIndex("." + man + ".1.3.0.2.1.1.4.198.256.0.2", man));  // octet 256
  EXPECT_FALSE(extractLLDPManAddrIndex("." + man + ".1.3.0.2.1.1.4.198.18", man));       // too short
  EXPECT_FALSE(extractLLDPManAddrIndex("." + man + ".1.3.0.0.1.1.4.1.2.3.4", man));      // port 0

  // This column is passed with a leading dot, the others here without one; the parsers have to
  // accept both.
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1.6";
  EXPECT_EQ(extractCDPIndex(cdp + ".5.2", cdp)->ifIndex, 5);
  EXPECT_FALSE(extractCDPIndex(cdp + ".0.2", cdp));
  EXPECT_FALSE(extractCDPIndex(cdp + ".5", cdp));

  const std::string stack = "1.3.6.1.2.1.31.1.2.1.3";
  // Interface 10 is stacked on 2. A 0 on either side means there is no interface above or below,
  // so such rows give no pair.
  EXPECT_EQ(extractIfStackIndex("." + stack + ".10.2", stack), (std::pair<int64_t, int64_t>{10, 2}));
  EXPECT_FALSE(extractIfStackIndex("." + stack + ".0.2", stack));
  EXPECT_FALSE(extractIfStackIndex("." + stack + ".10.0", stack));

  const std::string loc = "1.0.8802.1.1.2.1.3.7.1.4";
  // Exactly one positive component may follow the column.
  EXPECT_EQ(extractLastOIDComponent("." + loc + ".3", loc), 3);
  EXPECT_FALSE(extractLastOIDComponent("." + loc + ".0", loc));
  EXPECT_FALSE(extractLastOIDComponent("." + loc + ".3.1", loc));
  EXPECT_FALSE(extractLastOIDComponent("." + loc + ".-2", loc));
}

constexpr const char* kRem = ".1.0.8802.1.1.2.1.4.1.1";
constexpr const char* kLoc = ".1.0.8802.1.1.2.1.3.7.1";

void AddRemote(TableClient& c, int port, int idx, std::string chassis, std::string port_id, std::string name,
               std::string caps) {
  // Names one cell of the remote table: column, time mark 0, local port, remote index. Rows
  // sharing port and index form one neighbour.
  auto n = [&](int col) { return fmt::format("{}.{}.0.{}.{}", kRem, col, port, idx); };
  c.Add(Int(n(4), 4));
  c.Add(Oct(n(5), std::move(chassis)));
  c.Add(Int(n(6), 5));
  c.Add(Oct(n(7), std::move(port_id)));
  c.Add(Oct(n(8), "GigabitEthernet0/2"));
  c.Add(Oct(n(9), std::move(name)));
  c.Add(Oct(n(10), "switch os 1.0"));
  c.Add(Oct(n(12), std::move(caps)));
}

TEST(L2Walk, LLDPRecordsAddressesAndRawLocalPortID) {
  TableClient c;
  const std::string mac = B({0x02, 0x00, 0x00, 0x00, 0x00, 0x01});
  // Port 1 names itself by a MAC-address port ID (subtype 3) and no ifName matches.
  c.Add(Int(fmt::format("{}.2.1", kLoc), 3));
  // No name matches this MAC and port 1 is not an ifIndex in the name map, so LocalIfIndex stays 0
  // and the formatted MAC serves as the port name.
  c.Add(Oct(fmt::format("{}.3.1", kLoc), B({0x52, 0x54, 0x00, 0x12, 0x34, 0x56})));
  // Port 2: an interface name that resolves.
  c.Add(Int(fmt::format("{}.2.2", kLoc), 5));
  c.Add(Oct(fmt::format("{}.3.2", kLoc), "GigabitEthernet0/1"));
  AddRemote(c, 1, 1, mac, "eth0", "FOC1234X0AB (sw-a)", B({0x28, 0}));
  AddRemote(c, 2, 1, B({0x02, 0, 0, 0, 0, 2}), "Gi0/3", "sw-b", B({0x20, 0}));
  AddRemote(c, 2, 2, "", "x", "no-chassis", B({0x20, 0}));  // dropped
  const std::string man = ".1.0.8802.1.1.2.1.4.2.1";
  // The address is taken from the row's index; the integer value plays no part in it.
  c.Add(Int(man + ".3.0.1.1.1.4.198.18.0.9", 2));
  c.Add(Int(man + ".3.0.1.1.1.4.198.18.0.10", 2));   // second address: the first wins
  c.Add(Int(man + ".3.0.2.1.1.17.1.2.3.4", 2));       // length 17: ignored
  c.Add(Int(man + ".3.0.2.1.1.4.198.256.0.1", 2));    // octet 256: ignored
  c.Add(Int(man + ".3.0.2.1.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1", 2));  // IPv6: ignored

  IfNameMap names{{7, "GigabitEthernet0/1"}};
  auto got = WalkLLDP(Context::Background(), c, names);
  // Records come ordered by local port, then remote index, so the positions below are fixed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].LocalIfIndex, 0);
  EXPECT_EQ(got[0].LocalPortName, "52:54:00:12:34:56");
  EXPECT_EQ(got[0].RemoteChassisID, "02:00:00:00:00:01");
  EXPECT_EQ(got[0].RemotePortID, "eth0");
  EXPECT_EQ(got[0].RemotePortDescr, "Gi0/2");
  EXPECT_EQ(got[0].RemoteSysName, "sw-a");
  EXPECT_EQ(got[0].RemoteMgmtIP, "198.18.0.9");
  EXPECT_EQ(got[0].RemoteCapabilities, 20);
  EXPECT_EQ(got[0].Protocol, "lldp");
  EXPECT_EQ(got[1].LocalIfIndex, 7);
  EXPECT_EQ(got[1].LocalPortName, "Gi0/1");
  EXPECT_EQ(got[1].RemoteMgmtIP, "");
  // 0x20 is 00100000, reversed 00000100, which is bridge alone.
  EXPECT_EQ(got[1].RemoteCapabilities, 4);
}

TEST(L2Walk, EmptyLocalPortTableGivesNothing) {
  TableClient c;
  // The neighbour itself is complete; it is the lack of local port rows that makes WalkLLDP return
  // early.
  AddRemote(c, 1, 1, B({2, 0, 0, 0, 0, 1}), "eth0", "sw", B({0x28, 0}));
  EXPECT_TRUE(WalkLLDP(Context::Background(), c, {}).empty());
}

TEST(L2Walk, IfStackAggregates) {
  TableClient c;
  const std::string st = ".1.3.6.1.2.1.31.1.2.1.3";
  // Each pair is (higher, lower). Member 3 drops out because "Bundle-Ether1" has no aggregate
  // prefix, 4 because its higher side is 0, and 6 because interface 40 has an empty name.
  for (auto [h, l] : std::vector<std::pair<int, int>>{{10, 1}, {10, 2}, {20, 3}, {0, 4}, {30, 5}, {40, 6}})
    c.Add(Int(fmt::format("{}.{}.{}", st, h, l), 1));
  IfNameMap names{{10, "Port-channel1"}, {20, "Bundle-Ether1"}, {30, "ae0"}, {40, ""}};
  auto got = WalkIfStack(Context::Background(), c, names);
  EXPECT_EQ(got, (std::map<int64_t, std::string>{{1, "Po1"}, {2, "Po1"}, {5, "ae0"}}));
}

TEST(L2Walk, CDPAndMerge) {
  TableClient c;
  const std::string cdp = ".1.3.6.1.4.1.9.9.23.1.2.1.1";
  c.Add(Oct(cdp + ".4.7.2", B({198, 18, 0, 5})));
  c.Add(Oct(cdp + ".5.7.2", "Cisco IOS 15.2"));
  c.Add(Oct(cdp + ".6.7.2", "core1(FOC1234X0AB)"));
  c.Add(Oct(cdp + ".7.7.2", "GigabitEthernet0/3"));
  c.Add(Oct(cdp + ".8.7.2", "cisco WS-C3750"));
  c.Add(Oct(cdp + ".9.7.2", B({0, 0, 0, 0x29})));
  c.Add(Int(cdp + ".11.7.2", 10));
  // Device index 1 sorts before 2, so this record is cdp_rows[0] and the fully filled one is
  // cdp_rows[1].
  c.Add(Oct(cdp + ".6.7.1", "other-on-same-port"));  // two on one port: only one kept
  c.Add(Oct(cdp + ".6.9.1", "lonely"));
  c.Add(Oct(cdp + ".7.9.1", ""));  // empty text is not taken
  IfNameMap names{{7, "GigabitEthernet0/1"}};
  auto cdp_rows = WalkCDP(Context::Background(), c, &names);
  ASSERT_EQ(cdp_rows.size(), 3u);
  EXPECT_EQ(cdp_rows[1].RemoteSysName, "core1");
  EXPECT_EQ(cdp_rows[1].RemotePortID, "Gi0/3");
  EXPECT_EQ(cdp_rows[1].RemoteCapabilities, 20);
  EXPECT_EQ(cdp_rows[1].RemoteMgmtIP, "198.18.0.5");
  EXPECT_EQ(cdp_rows[1].NativeVLAN, 10);
  // Interface 9 is not in the name map, so the port name is built from its number.
  EXPECT_EQ(cdp_rows[2].LocalPortName, "ifIndex-9");

  L2NeighborResult a;
  a.LocalIfIndex = 7;
  a.LocalPortName = "Gi0/1";
  a.RemoteChassisID = "02:00:00:00:00:01";
  // Both LLDP records sit on port 7. This one names a sub-interface, so the CDP data must go to
  // the other.
  a.RemotePortID = "Gi0/2.10";
  a.SoftwareVersion = "lldp text";
  a.Protocol = "lldp";
  L2NeighborResult b = a;
  b.RemotePortID = "Gi0/3";
  auto merged = mergeCDPIntoLLDP({a, b}, cdp_rows);
  // Port 7 has two CDP records: one enriches an LLDP record and the other is not appended.
  ASSERT_EQ(merged.size(), 3u);  // two LLDP + the lonely CDP record
  EXPECT_EQ(merged[0].Protocol, "lldp");
  EXPECT_EQ(merged[1].Protocol, "lldp+cdp");
  EXPECT_EQ(merged[1].RemoteChassisID, "02:00:00:00:00:01");
  EXPECT_EQ(merged[1].SoftwareVersion, "Cisco IOS 15.2");
  EXPECT_EQ(merged[1].RemotePlatform, "cisco WS-C3750");
  EXPECT_EQ(merged[1].RemotePortID, "Gi0/3");
  EXPECT_EQ(merged[2].RemoteSysName, "lonely");

  // Neither a sub-interface: the smaller port ID wins.
  a.RemotePortID = "Gi0/2";
  // The order is swapped so that the winner is again not the first record. It also keeps its own
  // port ID, Gi0/2, over the Gi0/3 that CDP reported.
  merged = mergeCDPIntoLLDP({b, a}, cdp_rows);
  EXPECT_EQ(merged[1].Protocol, "lldp+cdp");
  EXPECT_EQ(merged[1].RemotePortID, "Gi0/2");
}

}  // namespace
}  // namespace lantix::snmp
