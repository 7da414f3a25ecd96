// The tunnel table's cell names, the row decoder, the merge of a tunnel's instances and
// the shared cell decoding rules, on varbinds as the client delivers them.
#include "internal/snmp/mpls_te.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lantix::snmp {
namespace {

namespace ber = client::ber;
using client::Varbind;

// Has the leading dot that the header's constant lacks, so most cases here also exercise the
// removal of that dot.
const std::string kE = ".1.3.6.1.2.1.10.166.3.2.2.1";

// ingress 198.18.0.1 = 3323068417, egress 198.18.0.2 = 3323068418
constexpr uint32_t kIn = 3323068417u, kOut = 3323068418u;

// The arguments follow the order of the cell name, with the instance right after the tunnel; the
// row key places the instance last.
std::string Cell(int col, uint32_t tunnel, uint32_t inst, uint32_t in = kIn, uint32_t out = kOut) {
  return fmt::format("{}.{}.{}.{}.{}.{}", kE, col, tunnel, inst, in, out);
}
// The type tag and the held alternative must agree, as the decoders look at both; cases that need
// another tag build the varbind by hand.
Varbind Int(const std::string& n, int64_t v) { return {n, ber::kInteger, v}; }
Varbind Text(const std::string& n, const std::string& v) { return {n, ber::kOctetString, v}; }

// Covers both ends of the range and the octet order: 0x0a000001 must give 10 first and 1 last.
TEST(MplsTe, U32ToIPv4) {
  EXPECT_EQ(u32ToIPv4(0), "0.0.0.0");
  EXPECT_EQ(u32ToIPv4(kIn), "198.18.0.1");
  EXPECT_EQ(u32ToIPv4(0xffffffffu), "255.255.255.255");
  EXPECT_EQ(u32ToIPv4(0x0a000001u), "10.0.0.1");
}

// Every refused name differs from a good one in one respect, such as the number of components, the
// range, a non-digit or the entry, so a failure points at the check concerned.
TEST(MplsTe, CellNames) {
  struct Case {
    std::string name;
    std::optional<std::string> want;  // "column tunnel instance ingress egress"
  } cases[] = {
      {Cell(5, 7, 0), "5 7 0 198.18.0.1 198.18.0.2"},
      {Cell(35, 7, 4294967295u), "35 7 4294967295 198.18.0.1 198.18.0.2"},
      {Cell(5, 7, 0).substr(1), "5 7 0 198.18.0.1 198.18.0.2"},  // without the leading dot
      {fmt::format("{}.5.7.0.{}", kE, kIn), std::nullopt},            // four index components
      {Cell(5, 7, 0) + ".1", std::nullopt},                            // six
      {fmt::format("{}.5.7.4294967296.{}.{}", kE, kIn, kOut), std::nullopt},  // beyond 32 bits
      {fmt::format("{}.5.7.x.{}.{}", kE, kIn, kOut), std::nullopt},
      {fmt::format("{}.5.7.-1.{}.{}", kE, kIn, kOut), std::nullopt},
      {fmt::format("{}.5.7..{}.{}", kE, kIn, kOut), std::nullopt},
      {Cell(5, 7, 0) + ".", std::nullopt},
      {".1.3.6.1.2.1.10.166.3.2.2.10.5.7.0.1.2", std::nullopt},  // another entry
      {kE, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseMplsTunnelOID(c.name);
    // Both sides are optionals, so a refused name matches only an expected nullopt, and an
    // accepted one is compared field by field through its text.
    EXPECT_EQ(got ? std::optional<std::string>(fmt::format("{} {} {} {} {}", got->Column, got->Index.TunnelIndex,
                                                           got->Index.Instance, got->Index.Ingress, got->Index.Egress))
                  : std::nullopt,
              c.want)
        << c.name;
  }
}

TEST(MplsTe, CellDecoding) {
  // Covers the edges of the 16-bit range and the same small number under different tags: 1 is
  // accepted as an INTEGER but refused as a Counter64 or as text.
  struct Small {
    Varbind v;
    std::optional<int16_t> want;
  } smalls[] = {
      {Int("", 1), 1},
      {Int("", -32768), -32768},
      {Int("", 32768), std::nullopt},
      {{"", ber::kGauge32, uint64_t{32767}}, 32767},
      {{"", ber::kGauge32, uint64_t{40000}}, std::nullopt},  // unsigned 40000
      {{"", ber::kCounter64, uint64_t{1}}, std::nullopt},    // a 64-bit counter
      {Text("", "1"), std::nullopt},
      {{"", ber::kNull, std::monostate{}}, std::nullopt},
  };
  for (const auto& c : smalls) EXPECT_EQ(snmpSmallInt(c.v), c.want);
  // 2^40 is far beyond a small integer and is a Counter64, both reasons for snmpSmallInt to refuse
  // it, yet it is a valid count.
  EXPECT_EQ(snmpCount({"", ber::kCounter64, uint64_t{1} << 40}), int64_t{1} << 40);
  EXPECT_EQ(snmpCount(Int("", -5)), -5);
  EXPECT_EQ(snmpCount(Text("", "5")), std::nullopt);

  // In the replacement case a, b and two bad octets make up the limit of 4 while cd is still left,
  // so the text is cut. Its literal is split in two because \xfe followed by cd would be read as
  // one longer hex escape.
  struct Txt {
    std::string in;
    size_t limit;
    std::string want;
  } texts[] = {
      {"tunnel-1", 255, "tunnel-1"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9l"},            // code points, not octets
      {"ab\xff\xfe" "cd", 4, "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut text: bad bytes replaced
      {"ab\xff", 8, "ab\xff"},                        // within the limit: as sent
  };
  for (const auto& c : texts) EXPECT_EQ(snmpText(Text("", c.in), c.limit), c.want) << c.in;
  // The four octets are held as a string and fit the limit, so only the IpAddress tag can make
  // this fail.
  EXPECT_EQ(snmpText({"", ber::kIpAddress, std::string("\x01\x02\x03\x04", 4)}, 64), std::nullopt);
  EXPECT_EQ(snmpText(Int("", 1), 64), std::nullopt);
}

// One instance's cells: role, admin and oper (0 leaves a cell out), name when given.
std::vector<Varbind> Instance(uint32_t tunnel, uint32_t inst, int role, int admin, int oper,
                              const std::string& name = "") {
  std::vector<Varbind> out;
  // Arguments of 0 send no cell at all; a case that wants a real 0 on the wire adds that cell
  // itself as a further list.
  if (!name.empty()) out.push_back(Text(Cell(5, tunnel, inst), name));
  if (role) out.push_back(Int(Cell(10, tunnel, inst), role));
  if (admin) out.push_back(Int(Cell(34, tunnel, inst), admin));
  if (oper) out.push_back(Int(Cell(35, tunnel, inst), oper));
  // Ensures that the row exists even when role, admin and oper are all left out, so the instance
  // still takes part in the merge.
  out.push_back(Int(Cell(1, tunnel, inst), tunnel));  // another column: only creates the row
  return out;
}

// Runs the cells through the row decoder and the merge and renders the result as one line, so that
// a case can compare every merged field with one string. Tunnels appear in key order, joined by ";
// ".
std::string Merge(const std::vector<std::vector<Varbind>>& instances, int* skipped = nullptr) {
  mplsTunnelRows rows;
  // Lists are applied in the order given, so a later list with the same index adds to or
  // overwrites fields of a row made by an earlier one.
  for (const auto& cells : instances)
    for (const auto& v : cells) addMplsTunnelCell(rows, v);
  auto [merged, skip] = mergeMplsRows(rows);
  if (skipped) *skipped = skip;
  std::string out;
  for (const auto& m : merged)
    out += fmt::format("{}{}@{} {}>{} '{}' role={} sig={} admin={} oper={}", out.empty() ? "" : "; ", m.TunnelIndex,
                       m.Instance, m.Ingress, m.Egress, m.Name, m.Role, m.Sig, m.Admin, m.Oper);
  return out;
}

TEST(MplsTe, MergeChoosesTheActiveInstance) {
  const std::string tail = " 198.18.0.1>198.18.0.2";
  // An undecodable role and a role of 0 differ. The unsigned 40000 leaves instance 5 without a
  // role, so role 2 is taken from instance 0; a decoded 0 is a role of its own and skips the
  // tunnel. In the protocol case the 0 of instance 0 is passed over and the 2 of instance 3 is
  // reported.
  struct Case {
    std::string what;
    std::vector<std::vector<Varbind>> instances;
    std::string want;
    int skipped;
  } cases[] = {
      {"0 down, 5 up: 5", {Instance(1, 0, 1, 1, 2, "to-pe2"), Instance(1, 5, 1, 1, 1)},
       "1@5" + tail + " 'to-pe2' role=1 sig=0 admin=1 oper=1", 0},
      {"3 and 7 both up: 7", {Instance(1, 3, 1, 1, 1), Instance(1, 7, 1, 1, 1)},
       "1@7" + tail + " '' role=1 sig=0 admin=1 oper=1", 0},
      {"2 down, 4 lowerLayerDown: 4", {Instance(1, 2, 1, 1, 2), Instance(1, 4, 1, 1, 7)},
       "1@4" + tail + " '' role=1 sig=0 admin=1 oper=7", 0},
      {"role from another instance", {Instance(1, 0, 1, 1, 2, "t"), Instance(1, 5, 0, 1, 1)},
       "1@5" + tail + " 't' role=1 sig=0 admin=1 oper=1", 0},
      {"no oper status anywhere", {Instance(1, 0, 1, 1, 0), Instance(1, 5, 1, 1, 0)}, "", 1},
      {"chosen instance without admin status", {Instance(1, 0, 1, 1, 2), Instance(1, 5, 1, 0, 1)}, "", 1},
      {"no role anywhere", {Instance(1, 0, 0, 1, 1)}, "", 1},
      {"a role read as 0", {Instance(1, 0, 0, 1, 1), {Int(Cell(10, 1, 0), 0)}}, "", 1},
      {"role unsigned 40000, another instance has one",
       {Instance(1, 0, 2, 1, 2), Instance(1, 5, 0, 1, 1), {{Cell(10, 1, 5), ber::kGauge32, uint64_t{40000}}}},
       "1@5" + tail + " '' role=2 sig=0 admin=1 oper=1", 0},
      {"role as text, alone: skipped", {Instance(1, 5, 0, 1, 1), {Text(Cell(10, 1, 5), "head")}}, "", 1},
      {"two tunnels, one skipped",
       {Instance(1, 0, 1, 1, 1), Instance(2, 0, 0, 1, 1)},
       "1@0" + tail + " '' role=1 sig=0 admin=1 oper=1", 1},
      {"signalling protocol from any instance, 0 not set",
       {Instance(1, 0, 1, 1, 2), {Int(Cell(12, 1, 0), 0)}, Instance(1, 3, 1, 1, 1), {Int(Cell(12, 1, 3), 2)}},
       "1@3" + tail + " '' role=1 sig=2 admin=1 oper=1", 0},
  };
  for (const auto& c : cases) {
    // Starts at -1, a count no merge returns, so a value that was not written cannot pass for an
    // expected 0.
    int skipped = -1;
    EXPECT_EQ(Merge(c.instances, &skipped), c.want) << c.what;
    EXPECT_EQ(skipped, c.skipped) << c.what;
  }
}

// Tunnel index and instance are equal throughout and only the egress differs, which must keep the
// rows in separate groups.
TEST(MplsTe, InstancesOfOtherEndpointsAreOtherTunnels) {
  mplsTunnelRows rows;
  // The value 1 serves as role, admin and oper alike, the three fields a tunnel needs in order not
  // to be skipped.
  for (uint32_t egress : {kOut, kOut + 1})
    for (int col : {10, 34, 35}) addMplsTunnelCell(rows, Int(Cell(col, 9, 1, kIn, egress), 1));
  addMplsTunnelCell(rows, Int(".1.3.6.1.2.1.10.166.3.2.2.1.35.9.1.1", 1));  // malformed: ignored
  // Two rows and not three: the name with only three index components must not create one.
  EXPECT_EQ(rows.size(), 2u);
  auto [merged, skipped] = mergeMplsRows(rows);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(skipped, 0);
  // The numeric egress in the row key fixes the order of the output, so the lower address comes
  // first.
  EXPECT_EQ(merged[0].Egress, "198.18.0.2");
  EXPECT_EQ(merged[1].Egress, "198.18.0.3");
}

}  // namespace
}  // namespace lantix::snmp
