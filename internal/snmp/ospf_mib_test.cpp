/*
 * Pins down how OSPF row indexes, SNMP values and SPF-run columns are decoded, and which session
 * settings follow from a recorder's configuration. Index cases build a name from a column and an
 * index and check the outputs as well as the result, including that a failed parse leaves them
 * empty or zero. Value cases cover the forms in which an address or number can arrive. The
 * settings cases vary the address family, the SNMP version and the credentials.
 */
#include "internal/snmp/ospf_mib.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lantix::snmp {
namespace {

using client::ObjectIdentifier;
using client::Value;

constexpr const char* kLsdb = ".1.3.6.1.2.1.14.4.1.8";

TEST(OSPFMibIndex, AreaAndLsdbRows) {
  struct Case {
    std::string name;
    bool ok;
    std::string area;
  };
  const std::string col = ".1.3";
  for (const auto& c : std::vector<Case>{
           {".1.3.0.0.0.1", true, "0.0.0.1"},
           {".1.3.0.0.0.1.7.9", true, "0.0.0.1"},  // trailing parts ignored
           {".1.3.a.b.c.d", true, "a.b.c.d"},      // parts need not be numbers
           {".1.3.0.0.1", false, ""},
           {".1.3", false, ""},                    // the column itself
           {".1.30.0.0.0.1", false, ""},           // another column sharing digits
           {".1.4.0.0.0.1", false, ""},
       }) {
    // Starts non-empty, so the wanted "" on failure proves that the parser cleared it and did not
    // merely leave it alone.
    std::string area = "x";
    EXPECT_EQ(extractAreaFromOID(c.name, col, area), c.ok) << c.name;
    EXPECT_EQ(area, c.area) << c.name;
  }

  struct LsdbCase {
    std::string idx;
    bool ok;
    int type;
  };
  for (const auto& c : std::vector<LsdbCase>{
           {"0.0.0.1.1.10.0.0.1.10.0.0.2", true, 1},
           {"0.0.0.1.+5.10.0.0.1.10.0.0.2", true, 5},
           {"0.0.0.1.-1.10.0.0.1.10.0.0.2", false, 0},
           {"0.0.0.1.+-5.10.0.0.1.10.0.0.2", false, 0},
           {"0.0.0.1.x.10.0.0.1.10.0.0.2", false, 0},
           {"0.0.0.1.1.10.0.0.1.10.0.0", false, 0},      // 12 parts
           {"0.0.0.1.1.10.0.0.1.10.0.0.2.3", false, 0},  // 14 parts
       }) {
    std::string area, lsid, adv;
    // A starting value that no case expects shows that the type is written on success and reset to
    // 0 on failure.
    int type = -7;
    bool ok = extractLsdbIndex(fmt::format("{}.{}", kLsdb, c.idx), kLsdb, area, type, lsid, adv);
    EXPECT_EQ(ok, c.ok) << c.idx;
    EXPECT_EQ(type, c.type) << c.idx;
    if (ok) {
      EXPECT_EQ(area, "0.0.0.1");
      EXPECT_EQ(lsid, "10.0.0.1");
      EXPECT_EQ(adv, "10.0.0.2");
    } else {
      // The joined text is empty only when all three outputs are, so one check covers them.
      EXPECT_EQ(area + lsid + adv, "");
    }
  }
}

TEST(OSPFMibIndex, NeighbourInterfaceAndV3Rows) {
  std::string addr;
  int idx = -1;
  // A short column such as ".9" is enough, because the parsers compare names only with the column
  // they are given.
  EXPECT_TRUE(extractNbrIndex(".9.10.0.0.2.0", ".9", addr, idx));
  EXPECT_EQ(addr, "10.0.0.2");
  EXPECT_EQ(idx, 0);
  // Reuses addr from the successful call above, so the empty result checked next shows that it was
  // cleared.
  EXPECT_FALSE(extractNbrIndex(".9.10.0.0.2.-3", ".9", addr, idx));
  EXPECT_EQ(addr, "");
  // Four parts are an address without its trailing index, which is one short of the five required.
  EXPECT_FALSE(extractIfIndex4(".9.10.0.0.2", ".9", addr, idx));
  EXPECT_TRUE(extractIfIndex4(".9.0.0.0.0.7", ".9", addr, idx));
  EXPECT_EQ(idx, 7);

  std::string area;
  EXPECT_TRUE(extractV3AreaFromOID(".9.1.5.6", ".9", area));
  EXPECT_EQ(area, "0.0.0.1");
  // The largest 32-bit area number passes and the next one up fails, which fixes the limit from
  // both sides.
  EXPECT_TRUE(extractV3AreaFromOID(".9.4294967295", ".9", area));
  EXPECT_EQ(area, "255.255.255.255");
  EXPECT_FALSE(extractV3AreaFromOID(".9.4294967296", ".9", area));
  // Area numbers take no sign, unlike the OSPFv2 LSDB type, where "+5" is accepted.
  EXPECT_FALSE(extractV3AreaFromOID(".9.+1", ".9", area));
  EXPECT_EQ(area, "");

  uint16_t t16 = 0;
  EXPECT_TRUE(extractV3AreaLsdbIndex(".9.0.8193.16909060.0", ".9", area, t16));
  EXPECT_EQ(t16, 0x2001);
  EXPECT_EQ(area, "0.0.0.0");
  EXPECT_FALSE(extractV3AreaLsdbIndex(".9.0.8193.16909060", ".9", area, t16));

  int ifi = 0, inst = 0;
  std::string rid;
  // 16909060 is 0x01020304, hence router 1.2.3.4. The instance of -1 is valid here, since that
  // part is read as signed.
  EXPECT_TRUE(extractV3NbrIndex(".9.3.-1.16909060", ".9", ifi, inst, rid));
  EXPECT_EQ(rid, "1.2.3.4");
  EXPECT_EQ(inst, -1);
  // The router part is read as unsigned, so a minus sign there fails the whole row.
  EXPECT_FALSE(extractV3NbrIndex(".9.3.0.-4", ".9", ifi, inst, rid));
  EXPECT_TRUE(extractV3IfIndex(".9.3.0", ".9", ifi, inst));
  EXPECT_FALSE(extractV3IfIndex(".9.3.0.1", ".9", ifi, inst));
  uint32_t t32 = 0;
  // The type 8 is the third part, after interface 3 and instance 0.
  EXPECT_TRUE(extractV3LinkLsdbIndex(".9.3.0.8.1.2", ".9", ifi, t32));
  EXPECT_EQ(ifi, 3);
  EXPECT_EQ(t32, 8u);
  EXPECT_FALSE(extractV3LinkLsdbIndex(".9.3.0.-8.1.2", ".9", ifi, t32));
}

TEST(OSPFMibValues, Readings) {
  EXPECT_EQ(snmpInt(Value{int64_t{-3}}), -3);
  EXPECT_EQ(snmpInt(Value{uint64_t{~0ull}}), -1);  // bit for bit
  // Text is not parsed as a number, even when it consists of digits.
  EXPECT_EQ(snmpInt(Value{std::string("42")}), 0);
  EXPECT_EQ(snmpInt(Value{}), 0);
  EXPECT_TRUE(snmpBool(Value{int64_t{1}}));
  EXPECT_FALSE(snmpBool(Value{int64_t{2}}));
  EXPECT_EQ(snmpBytes(Value{int64_t{1}}), "");
  EXPECT_EQ(snmpBytes(Value{std::string("ab")}), "ab");

  struct Case {
    Value v;
    std::string want;
  };
  // Sixteen raw bytes, not text: 20 01 0d b8, then zeros, then 1. The run of zeros is shortened to
  // "::" in the wanted result.
  std::string v6(16, '\0');
  v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = 1;
  std::string mapped(16, '\0');
  // Bytes 10 and 11 set to ff mark an IPv4-mapped address; the last four bytes are then 10, 0, 0
  // and 9.
  mapped[10] = mapped[11] = '\xff', mapped[12] = 10, mapped[15] = 9;
  for (const auto& c : std::vector<Case>{
           {Value{std::string("\x0a\x00\x00\x01", 4)}, "10.0.0.1"},
           {Value{std::string()}, ""},
           {Value{}, ""},
           {Value{int64_t{17}}, "17"},
           {Value{v6}, "2001:db8::1"},
           {Value{mapped}, "10.0.0.9"},
           {Value{std::string("10.1.2.3")}, "10.1.2.3"},  // an agent's dotted text passes through
           {Value{ObjectIdentifier{".1.3"}}, ".1.3"},
       }) {
    EXPECT_EQ(ipFromSNMP(c.v), c.want);
  }
  EXPECT_EQ(snmpUint32ToIP(Value{uint64_t{4294967295u}}), "255.255.255.255");
  // Only the low 32 bits count: 0x100000001 loses its top bit and leaves 1.
  EXPECT_EQ(snmpUint32ToIP(Value{int64_t{0x100000001}}), "0.0.0.1");
  // Four raw bytes give an address through ipFromSNMP, but this reading accepts integers alone.
  EXPECT_EQ(snmpUint32ToIP(Value{std::string("\x01\x02\x03\x04")}), "");
}

TEST(OSPFMibValues, IPToUint32) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  for (const auto& c : std::vector<Case>{{"1.2.3.4", 0x01020304},
                                         {"255.255.255.255", 0xffffffff},
                                         {"0.0.0.0", 0},
                                         {"1.2.3.256", 0},
                                         {"1.2.3", 0},
                                         {"1.2.3.4.5", 0},
                                         {"1.2.x.4", 0},
                                         {"1.2.-3.4", 0},
                                         {"", 0}}) {
    EXPECT_EQ(ipToUint32(c.text), c.want) << c.text;
  }
}

TEST(OSPFMibSPFRuns, ColumnPerProtocol) {
  // Any name other than "ospfv3", even an empty one, selects the OSPFv2 column.
  for (const char* p : {"ospfv2", "", "eigrp"}) {
    auto [col, ex] = spfRunsOIDAndExtractor(p);
    EXPECT_EQ(col, ".1.3.6.1.2.1.14.2.1.4");
    EXPECT_EQ(ex(".1.3.6.1.2.1.14.2.1.4.0.0.0.2"), "0.0.0.2");
    // Column 40 begins with the same digits as column 4; the dot required after the column keeps
    // its rows out.
    EXPECT_FALSE(ex(".1.3.6.1.2.1.14.2.1.40.0.0.0.2"));
  }
  auto [col, ex] = spfRunsOIDAndExtractor("ospfv3");
  EXPECT_EQ(col, ".1.3.6.1.2.1.191.1.2.1.3");
  EXPECT_EQ(ex(".1.3.6.1.2.1.191.1.2.1.3.2"), "0.0.0.2");
  EXPECT_EQ(spfRunsInstanceOID("ospfv2", "0.0.0.2"), ".1.3.6.1.2.1.14.2.1.4.0.0.0.2");
  EXPECT_EQ(spfRunsInstanceOID("ospfv3", "0.0.1.2"), ".1.3.6.1.2.1.191.1.2.1.3.258");
}

TEST(DiscoveryClient, Settings) {
  DiscoveryConfig cfg;
  cfg.SNMPVersion = "v2c";
  cfg.Community = "c1";
  cfg.Port = 1161;
  auto s = DiscoverySettings("198.51.100.1", cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Port, 1161);
  EXPECT_EQ(s->Transport, "udp");
  EXPECT_EQ(s->Timeout, std::chrono::seconds(10));
  EXPECT_EQ(s->Retries, 2);
  EXPECT_EQ(s->MaxOids, 60);
  EXPECT_EQ(s->MaxRepetitions, 25u);
  EXPECT_EQ(s->Community, "c1");
  // A mapped address is written in IPv6 form but reaches an IPv4 host, so it must select the IPv4
  // transport.
  EXPECT_EQ(DiscoverySettings("::ffff:198.51.100.1", cfg)->Transport, "udp");
  EXPECT_EQ(DiscoverySettings("2001:db8::1", cfg)->Transport, "udp6");

  struct Case {
    store::SNMPV3 v3;
    client::MsgFlags want;
  };
  // The second case names a privacy protocol but has no pass phrase for it, so the level falls
  // back to authentication only.
  for (const auto& c : std::vector<Case>{
           {{.User = "u", .AuthProto = "SHA", .AuthPass = "a", .PrivProto = "AES", .PrivPass = "p"},
            client::MsgFlags::kAuthPriv},
           {{.User = "u", .AuthProto = "SHA", .AuthPass = "a", .PrivProto = "AES"}, client::MsgFlags::kAuthNoPriv},
           {{.User = "u"}, client::MsgFlags::kNoAuthNoPriv},
       }) {
    DiscoveryConfig v3;
    v3.SNMPVersion = "v3";
    v3.V3Config = c.v3;
    // Set here and not in the table, so the context name is checked at all three security levels.
    v3.V3Config->ContextName = "ctx";
    auto got = DiscoverySettings("198.51.100.1", v3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Flags, c.want);
    EXPECT_EQ(got->ContextName, "ctx");
    EXPECT_EQ(got->Usm->UserName, "u");
  }
  // Only the version changes in a configuration that worked above, so the failure can come from
  // nothing else.
  cfg.SNMPVersion = "v1";
  auto bad = DiscoverySettings("198.51.100.1", cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported SNMP version: v1");
  EXPECT_FALSE(createDiscoveryClient("198.51.100.1", cfg));
}

}  // namespace
}  // namespace lantix::snmp
