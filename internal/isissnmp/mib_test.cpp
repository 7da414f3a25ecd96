/*
 * Checks the MIB vocabulary against literal OIDs, indexes and texts, with no live device. The
 * probe runs against a FixtureClient that answers, reports an absent object or times out per OID,
 * and once against a real session on loopback to see that its settings come back. The decoder
 * tests mostly preset their outputs to values that no failure may leave behind, so a missing reset
 * shows up as well as a wrong result.
 */
#include "internal/isissnmp/mib.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/isissnmp/fixture_test_support.h"
#include "internal/snmp/bulkwalk.h"

namespace lantix::isissnmp {
namespace {

using testing::FixtureClient;
using snmp::client::Value;
namespace ber = snmp::client::ber;

TEST(ISISMib, OIDSetsOfBothFlavours) {
  // An empty base and a mere prefix of the Cisco base both fall back to the standard set, since
  // only an exact match selects Cisco.
  for (std::string_view base : {std::string_view(""), std::string_view(".1.3.6.1.4.1.9"), kStdISISBase}) {
    auto s = oisForBase(base);
    EXPECT_EQ(s.Base, kStdISISBase);
    EXPECT_FALSE(s.IsCisco);
    EXPECT_EQ(isisColumnOID(s.CircTable, s.ColCircType), ".1.3.6.1.2.1.138.1.3.2.1.5");
  }
  auto c = oisForBase(kCiscoISISBase);
  EXPECT_TRUE(c.IsCisco);
  EXPECT_EQ(c.SysAdminState, ".1.3.6.1.4.1.9.10.118.1.1.1.8.0");
  EXPECT_EQ(c.LSPTLV, ".1.3.6.1.4.1.9.10.118.1.9.2");
  // The four circuit columns that differ between the flavours, followed by adjacency columns that
  // must not move with them.
  EXPECT_EQ(std::vector<int>({c.ColCircType, c.ColCircLevelType, c.ColCircPassive, c.ColCircAdmin}),
            std::vector<int>({6, 8, 9, 4}));
  EXPECT_EQ(std::vector<int>({c.ColAdjState, c.ColAdjNeighSysID, c.ColAdjNeighType, c.ColAdjUsage}),
            std::vector<int>({2, 6, 5, 8}));
  EXPECT_EQ(isisSpfRunsOID(stdISISOIDs()), ".1.3.6.1.2.1.138.1.5.1.1.12");
  EXPECT_EQ(scopedISISColumnOID(".1.2", 2), ".1.2.2");
  // Levels 0 and 3 name no single level, so the column comes back without a suffix.
  EXPECT_EQ(scopedISISColumnOID(".1.2", 0), ".1.2");
  EXPECT_EQ(scopedISISColumnOID(".1.2", 3), ".1.2");
}

TEST(ISISMib, ProbeFindsTheFlavour) {
  struct Case {
    const char* name;
    std::optional<uint8_t> std_type, cisco_type;  // none: the GET times out
    std::string want;                             // a base, or "unsupported"/"noresponse"
    int gets;
  };
  // The GET counts pin the order: a standard answer ends the probe after one request, otherwise
  // the Cisco OID is tried too, even after a time-out. One device answer, even "no such object",
  // is enough for "unsupported"; "noresponse" needs both GETs to time out.
  for (const auto& c : std::vector<Case>{
           {"standard", ber::kInteger, ber::kInteger, std::string(kStdISISBase), 1},
           {"cisco", ber::kNoSuchObject, ber::kInteger, std::string(kCiscoISISBase), 2},
           {"neither", ber::kNoSuchObject, ber::kNoSuchInstance, "unsupported", 2},
           {"std timeout, cisco absent", std::nullopt, ber::kNoSuchObject, "unsupported", 2},
           {"silent", std::nullopt, std::nullopt, "noresponse", 2},
       }) {
    SCOPED_TRACE(c.name);
    FixtureClient f;
    // The value is the same in each case; the type byte alone tells a present object from an
    // absent one.
    if (c.std_type) f.Add(stdISISOIDs().SysAdminState, int64_t{1}, *c.std_type);
    else f.timeout_gets.insert(stdISISOIDs().SysAdminState);
    if (c.cisco_type) f.Add(ciscoISISOIDs().SysAdminState, int64_t{1}, *c.cisco_type);
    else f.timeout_gets.insert(ciscoISISOIDs().SysAdminState);
    auto r = probeISISMIB(Context::Background(), f, snmp::DiscardLogger());
    EXPECT_EQ(f.gets, c.gets);
    if (c.want == "unsupported") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsISISMIBUnsupported(r.error()));
      EXPECT_FALSE(IsISISProbeNoResponse(r.error()));
      EXPECT_EQ(r.error().message(), kISISMIBUnsupportedText);
    } else if (c.want == "noresponse") {
      ASSERT_FALSE(r);
      // Wrapping puts a phrase in front of the text, so this covers the match that is not at the
      // start of the message.
      EXPECT_TRUE(IsISISProbeNoResponse(Wrap(r.error(), "poll")));
      // The underlying error follows the fixed text, which is why the test for this error cannot
      // compare whole messages.
      EXPECT_EQ(r.error().message(), fmt::format("{}: request timed out", kISISProbeNoResponseText));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ISISMib, ProbeRestoresTheSessionsTimeout) {
  // Nothing listens on this loopback port: both GETs time out.
  snmp::client::Settings s;
  s.Target = "127.0.0.1";
  s.Port = 9;
  // Seven seconds and four retries differ from the probe's own 3 s and one retry, so settings left
  // behind by the probe would be noticed.
  s.Timeout = std::chrono::milliseconds(7000);
  s.Retries = 4;
  auto sess = snmp::client::Session::New(s);
  ASSERT_TRUE(sess->Connect(Context::Background()));
  // The deadline is far below the probe's 3 s time-out, which keeps the test short and exercises
  // the restore on a failing path.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = probeISISMIB(ctx, *sess, snmp::DiscardLogger());
  cancel();
  EXPECT_FALSE(r);
  EXPECT_EQ(sess->Timeout(), std::chrono::milliseconds(7000));
  EXPECT_EQ(sess->Retries(), 4);
  sess->Close();
}

TEST(ISISMib, StrictArcs) {
  EXPECT_EQ(*atoiOIDArc("0"), 0);
  EXPECT_EQ(*atoiOIDArc("4294"), 4294);
  // Each refusal has its own message, so the cases also fix which check catches which input: "00"
  // and "07" are made of digits and fail only for the leading zero.
  for (auto [arc, msg] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty OID component"},
           {"00", "non-canonical OID component \"00\""},
           {"07", "non-canonical OID component \"07\""},
           {"1a", "invalid OID component \"1a\""},
           {"-1", "invalid OID component \"-1\""},
       }) {
    auto r = atoiOIDArc(arc);
    ASSERT_FALSE(r) << arc;
    EXPECT_EQ(r.error().message(), msg);
  }
  // Twenty digits overflow int, so this reaches the range check after the digit and leading-zero
  // checks have passed.
  EXPECT_FALSE(atoiOIDArc("99999999999999999999"));
}

TEST(ISISMib, CircuitAdjacencyAndCounterIndexes) {
  const std::string col = ".1.2";
  int a = -1, b = -1, c = -1;
  // The arc after the circuit is not a number, yet the row decodes, because only the first arc is
  // read.
  EXPECT_TRUE(extractIsisCircIndex(".1.2.7.x", col, a));
  EXPECT_EQ(a, 7);
  // In order: the column itself, an empty index, a longer arc that merely begins like the column,
  // another column, a leading zero, and an empty first arc.
  for (const char* bad : {".1.2", ".1.2.", ".1.23.4", ".1.3.4", ".1.2.07", ".1.2..1"}) {
    EXPECT_FALSE(extractIsisCircIndex(bad, col, a)) << bad;
    EXPECT_EQ(a, 0);
  }
  EXPECT_TRUE(extractIsisCircLevelIndex(".1.2.3.2.9", col, a, b));
  EXPECT_EQ(std::pair(a, b), std::pair(3, 2));
  EXPECT_FALSE(extractIsisCircLevelIndex(".1.2.3", col, a, b));
  // The circuit 3 decodes before "02" is refused, so the zero pair expected next proves that the
  // first output is cleared again.
  EXPECT_FALSE(extractIsisCircLevelIndex(".1.2.3.02", col, a, b));
  EXPECT_EQ(std::pair(a, b), std::pair(0, 0));
  EXPECT_TRUE(extractIsisAdjIndex(".1.2.1.2", col, a, b));
  EXPECT_EQ(std::pair(a, b), std::pair(1, 2));
  // The fourth arc is extra and ignored; the failing call below has only two arcs and must clear
  // all three outputs.
  EXPECT_TRUE(extractIsisAdjIPIndex(".1.2.1.2.3.4", col, a, b, c));
  EXPECT_EQ(std::tuple(a, b, c), std::tuple(1, 2, 3));
  EXPECT_FALSE(extractIsisAdjIPIndex(".1.2.1.2", col, a, b, c));
  EXPECT_EQ(std::tuple(a, b, c), std::tuple(0, 0, 0));
  EXPECT_TRUE(extractIsisSysCounterLevel(".1.2.2.5", col, a));
  EXPECT_EQ(a, 2);
  EXPECT_FALSE(extractIsisSysCounterLevel(".1.2.x", col, a));
}

TEST(ISISMib, RouterIndexWithAndWithoutLengthArc) {
  const std::string col = ".1.3.6.1.2.1.138.1.1.6.1.3";
  struct Case {
    std::string idx;
    bool ok;
    std::string sysid;
    int level;
  };
  // The failing rows cover an arc too big for a byte, a missing level and a level that is not a
  // number.
  for (const auto& c : std::vector<Case>{
           {"1.0.0.0.0.2.2", true, "0100.0000.0002", 2},
           {"1.0.0.0.0.2.1.99", true, "0100.0000.0002", 1},  // trailing arcs ignored
           {"6.1.0.0.0.0.2.2", true, "0100.0000.0002", 2},   // frr's length arc
           {"6.1.0.0.0.0.2", true, "0601.0000.0000", 2},     // seven arcs: no length arc
           {"1.0.0.0.0.256.2", false, "", 0},
           {"1.0.0.0.0.2", false, "", 0},
           {"1.0.0.0.0.2.x", false, "", 0},
       }) {
    // Both outputs start with values no case expects, so the failing rows also prove the reset to
    // empty and 0.
    std::string id = "x";
    int lv = -1;
    EXPECT_EQ(extractIsisRouterIndex(col + "." + c.idx, col, id, lv), c.ok) << c.idx;
    EXPECT_EQ(id, c.sysid) << c.idx;
    EXPECT_EQ(lv, c.level) << c.idx;
  }
}

TEST(ISISMib, LSPIndexes) {
  const std::string col = ".9";
  LSPIndex a, b;
  // The same LSP with and without the length arc 8; both spellings must give equal fields.
  ASSERT_TRUE(extractLSPSummaryIndex(".9.1.8.1.2.3.4.5.6.0.0", col, a));
  ASSERT_TRUE(extractLSPSummaryIndex(".9.1.1.2.3.4.5.6.0.0", col, b));
  EXPECT_EQ(a.Level, 1);
  EXPECT_EQ(a.SystemID, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(a.SystemID, b.SystemID);
  EXPECT_EQ(std::pair(a.Pseudonode, a.Fragment), std::pair(b.Pseudonode, b.Fragment));
  // In order: level 3, a length arc of 7 instead of 8, a byte of 256, one arc too few, and eleven
  // arcs, which is one more than a summary index with its length arc can have.
  for (const char* bad : {".9.3.1.2.3.4.5.6.0.0", ".9.1.7.1.2.3.4.5.6.0.0", ".9.1.1.2.3.4.5.256.0.0",
                          ".9.1.1.2.3.4.5.6.0", ".9.1.1.2.3.4.5.6.0.0.0.0"}) {
    LSPIndex x;
    // A level no row can carry, so the 0 expected after the failure must come from the decoder.
    x.Level = 9;
    EXPECT_FALSE(extractLSPSummaryIndex(bad, col, x)) << bad;
    EXPECT_EQ(x.Level, 0);
  }
  LSPIndex t;
  // Eleven arcs: level 2, length 8, six ID bytes, pseudonode 1, fragment 3 and TLV index 17.
  ASSERT_TRUE(extractLSPTLVIndex(".9.2.8.1.2.3.4.5.6.1.3.17", col, t));
  EXPECT_EQ(std::tuple(t.Level, t.Pseudonode, t.Fragment, t.TLVIndex), std::tuple(2, 1, 3, 17));
  ASSERT_TRUE(extractLSPTLVIndex(".9.2.1.2.3.4.5.6.1.3.17", col, t));
  EXPECT_EQ(t.TLVIndex, 17);
  // Nine arcs make a valid summary index but lack the TLV index, so the TLV decoder must refuse
  // them.
  EXPECT_FALSE(extractLSPTLVIndex(".9.2.1.2.3.4.5.6.1.3", col, t));
}

TEST(ISISMib, ManualAreaAddressIndex) {
  const std::string col = ".5";
  struct Case {
    std::string idx;
    bool ok;
    std::string bytes;
  };
  std::string many = "1";
  // Makes 21 arcs. The leading 1 does not equal the 20 arcs after it, so it counts as an address
  // byte and the total passes the limit of 20.
  for (int i = 0; i < 20; ++i) many += ".1";
  // The expected strings give their length explicitly, because the zero byte inside would
  // otherwise end them early. In "2.300.1" the length arc fits, and the row fails only because 300
  // is not a byte.
  for (const auto& c : std::vector<Case>{
           {"3.73.0.1", true, std::string("\x49\x00\x01", 3)},
           {"73.0.1", true, std::string("\x49\x00\x01", 3)},
           {"3.0.1", true, std::string("\x03\x00\x01", 3)},
           {many, false, ""},  // 21 bytes
           {"2.300.1", false, ""},
       }) {
    std::string b = "x";
    EXPECT_EQ(extractIsisManAreaAddr(col + "." + c.idx, col, b), c.ok) << c.idx;
    EXPECT_EQ(b, c.bytes) << c.idx;
  }
}

TEST(ISISMib, TextForms) {
  // Six bytes is the only accepted size; five and seven give an empty string.
  EXPECT_EQ(FormatSystemID(std::string("\x01\x00\x00\x00\x00\x01", 6)), "0100.0000.0001");
  EXPECT_EQ(FormatSystemID(std::string(5, '\1')), "");
  EXPECT_EQ(FormatSystemID(std::string(7, '\1')), "");
  EXPECT_EQ(*ParseSystemID("0100.0000.0001"), *ParseSystemID("010000000001"));
  // Hex digits are accepted in either case, and the result is raw bytes, not text.
  EXPECT_EQ(*ParseSystemID("ABCD.ef01.2345"), std::string("\xab\xcd\xef\x01\x23\x45", 6));
  // Ten digits remain once the dots are dropped. The message quotes the text as given, dots
  // included.
  auto bad = ParseSystemID("0100.0000.01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid system ID length: \"0100.0000.01\"");
  EXPECT_FALSE(ParseSystemID("0100.0000.000g"));
  // One to four bytes show the grouping: the first byte alone, then pairs, with a single byte left
  // at the end when the count is even.
  EXPECT_EQ(FormatAreaAddress("\x49"), "49");
  EXPECT_EQ(FormatAreaAddress("\x49\x01"), "49.01");
  EXPECT_EQ(FormatAreaAddress(std::string("\x49\x00\x01", 3)), "49.0001");
  EXPECT_EQ(FormatAreaAddress(std::string("\x49\x00\x01\x02", 4)), "49.0001.02");
  EXPECT_EQ(FormatAreaAddress(""), "");
  std::vector<std::string_view> parts = {"1", "0", "0", "0", "0", "255"};
  EXPECT_EQ(formatSystemIDFromOIDParts(parts), "0100.0000.00ff");
  parts[5] = "256";
  EXPECT_EQ(formatSystemIDFromOIDParts(parts), "");
  // As a number this would be a valid byte; it is refused for its leading zero, as in the row
  // indexes.
  parts[5] = "01";
  EXPECT_EQ(formatSystemIDFromOIDParts(parts), "");
  EXPECT_EQ(isisLevelName(3), "level-1-2");
  // Unknown numbers stay visible in the long names, while the short level name goes empty.
  EXPECT_EQ(isisLevelName(0), "level-0");
  EXPECT_EQ(isisLevelShortName(3), "L1L2");
  EXPECT_EQ(isisLevelShortName(4), "");
  EXPECT_EQ(isisCircTypeName(2), "p2p");
  EXPECT_EQ(isisCircTypeName(9), "unknown(9)");
  EXPECT_EQ(isisAdjStateName(3), "up");
  EXPECT_EQ(isisAdjStateName(7), "unknown(7)");
  EXPECT_TRUE(isisDeviceFlags(3).L1L2);
  EXPECT_EQ(isisDeviceFlags(2).Flags, "L2");
  EXPECT_FALSE(isisDeviceFlags(2).L1L2);
}

}  // namespace
}  // namespace lantix::isissnmp
