/*
 * Checks OID parsing, ordering, index extraction, the two column callbacks and text cleaning,
 * mostly with tables of inputs and wanted results. The callback test feeds rows through one
 * callback into one map and compares the whole map at the end, so a row that should have been
 * skipped shows up as an extra entry.
 */
#include "internal/snmp/oid.h"

#include <gtest/gtest.h>

namespace lantix::snmp {
namespace {

using client::ber::kCounter32;
using client::ber::kGauge32;
using client::ber::kInteger;
using client::ber::kObjectIdentifier;
using client::ber::kOctetString;
using client::ber::kTimeTicks;

// Positions chain as in a real scan: ".1.3.6" read at 0 gives next position 2, reading there gives
// 4, and at 6 the text has ended.
TEST(OIDTest, NextComponent) {
  struct Case {
    const char* text;
    size_t pos;
    uint32_t value;
    size_t next;
    int status;
  } cases[] = {
      {".1.3.6", 0, 1, 2, kOIDComponent}, {".1.3.6", 2, 3, 4, kOIDComponent},
      {".1.3.6", 6, 0, 6, kOIDEnd},       {"1.3", 0, 1, 1, kOIDComponent},
      {".", 0, 0, 1, kOIDEnd},            {"", 0, 0, 0, kOIDEnd},
      {".4294967295", 0, 4294967295u, 11, kOIDComponent},
      {".4294967296", 0, 0, 10, kOIDMalformed},
      {"..1", 0, 0, 1, kOIDMalformed},    {".x", 0, 0, 1, kOIDMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.pos));
    auto [v, next, status] = nextOIDComponent(c.text, c.pos);
    EXPECT_EQ(status, c.status);
    // Value and next position are compared only for a component; for the other statuses the
    // table's numbers are not checked.
    if (status == kOIDComponent) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(next, c.next);
    }
  }
}

// The pairs with swapped arguments check that the sign flips. In ".1.4294967296" against ".1.5"
// the text rule puts "4" before "5", the reverse of the numeric order.
TEST(OIDTest, NumericCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      // Numeric, not text, order.
      {".1.3.6.1.2.1.2.2.1.10.2", ".1.3.6.1.2.1.2.2.1.10.10", -1},
      {".1.3.6.1.2.1.2.2.1.10.10", ".1.3.6.1.2.1.2.2.1.10.2", 1},
      {".1.3.6", ".1.3.6", 0},
      {".1.3.6", ".1.3.6.1", -1},
      {".1.3.6.1", ".1.3.6", 1},
      {"1.3.6", ".1.3.6", 0},
      {".1.4294967295", ".1.4294967294", 1},
      // A component above 2^32-1 makes both compare as text.
      {".1.4294967296", ".1.5", -1},
      {".1.5", ".1.4294967296", 1},
      {".1.x", ".1.x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(oidNumericCompare(c.a, c.b), c.want);
  }
}

// The name col + "0.3" extends the column's last number from 4 to 40, so the character after the
// prefix is "0" and not a dot.
TEST(OIDTest, ExtractIfIndex) {
  const std::string col = ".1.3.6.1.2.1.2.2.1.4";
  struct Case {
    std::string name;
    int64_t want;
  } cases[] = {
      {col + ".3", 3}, {col + ".0", 0}, {col + ".5.1", 0}, {col, 0},  {col + ".", 0},
      {col + "0.3", 0}, {".1.3.6.1.2.1.2.2.1.5.3", 0}, {col + ".12x", 0}, {col + ".4096", 4096},
  };
  for (const Case& c : cases) EXPECT_EQ(extractIfIndex(c.name, col), c.want) << c.name;
}

TEST(OIDTest, TypedColumnCallbacks) {
  const std::string mtu = ".1.3.6.1.2.1.2.2.1.4";
  std::map<int64_t, int64_t> ints;
  auto fi = walkIntTableFunc(mtu, &ints);
  struct Row {
    std::string name;
    uint8_t type;
    client::Value val;
  } rows[] = {
      {mtu + ".3", kInteger, int64_t{1500}},
      {mtu + ".4", kGauge32, uint64_t{9000}},
      {mtu + ".5", kCounter32, uint64_t{7}},
      {mtu + ".6", kOctetString, std::string("1500")},  // a text value: skipped
      {mtu + ".7", kTimeTicks, uint64_t{12}},           // not an integer column type
      {mtu + ".0", kInteger, int64_t{1}},               // index 0: skipped
      {mtu + ".8.1", kInteger, int64_t{1}},             // multi-part index: skipped
      {mtu + ".9", client::ber::kNoSuchInstance, std::monostate{}},
      {mtu + ".3", kInteger, int64_t{1400}},            // overwrites
  };
  // A skipped row still returns success, so the expectation holds for rows that store nothing.
  for (const Row& r : rows) EXPECT_TRUE(fi(client::Varbind{r.name, r.type, r.val}));
  // Index 3 appears twice in the rows; the later 1400 replaces 1500 in place.
  EXPECT_EQ(ints, (std::map<int64_t, int64_t>{{3, 1400}, {4, 9000}, {5, 7}}));

  const std::string name_col = ".1.3.6.1.2.1.31.1.1.1.1";
  std::map<int64_t, std::string> texts;
  auto fs = walkStringTableFunc(name_col, &texts);
  EXPECT_TRUE(fs({name_col + ".1", kOctetString, std::string("lo")}));
  // The explicit length 5 keeps the bytes after the NUL, which a plain C string would lose. The
  // callback stores them untouched, as cleaning is done by snmpString and not here.
  EXPECT_TRUE(fs({name_col + ".2", kOctetString, std::string("eth\0x", 5)}));
  EXPECT_TRUE(fs({name_col + ".3", kInteger, int64_t{5}}));
  // "-1" does parse as an integer, so this row is dropped by the callback's test for a positive
  // index and not by the parser.
  EXPECT_TRUE(fs({name_col + ".-1", kOctetString, std::string("neg")}));
  EXPECT_EQ(texts, (std::map<int64_t, std::string>{{1, "lo"}, {2, std::string("eth\0x", 5)}}));
}

// Invalid bytes vanish without a replacement character. For the cut sequence, E2 is dropped
// because a third byte is lacking, then 82 because it cannot start a sequence.
TEST(SnmpStringTest, Values) {
  struct Case {
    client::Value v;
    std::string want;
  } cases[] = {
      {std::string("abc\0", 4), "abc"},
      {std::string("a\0b\0c", 5), "abc"},
      {int64_t{42}, ""},
      {uint64_t{42}, ""},
      {std::monostate{}, ""},
      // An OBJECT IDENTIFIER (sysObjectID) gives its dotted text instead of nothing.
      {client::ObjectIdentifier{".1.3.6.1.4.1.9.1.516"}, ".1.3.6.1.4.1.9.1.516"},
      {std::string("caf\xc3\xa9"), "caf\xc3\xa9"},
      {std::string("bad\xff\xfe!"), "bad!"},
      {std::string("\xc0\xaf" "x"), "x"},          // overlong
      {std::string("\xed\xa0\x80" "y"), "y"},      // surrogate
      {std::string("trunc\xe2\x82"), "trunc"},     // cut sequence
      {std::string("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(snmpString(c.v), c.want);
}

}  // namespace
}  // namespace lantix::snmp
