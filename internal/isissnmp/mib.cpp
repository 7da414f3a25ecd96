/*
 * Builds the OID sets of both MIB flavours from one layout, decodes row indexes out of dotted OID
 * text, and turns raw bytes and numbers into display text. The index decoders first split the row
 * with indexArcs, then read the arcs through arcInt or arcByte, and both of those rely on
 * atoiOIDArc for the strict number rules. A decoder that fails reports false with its outputs
 * reset, so a half-read index does not reach the caller. The two probe-error tests match on both
 * the error code and the message text.
 */
#include "internal/isissnmp/mib.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace lantix::isissnmp {


namespace {

// Scalars carry their ".0" instance here, so they can be fetched as they stand. Tables stop before
// the entry arc, which isisColumnOID adds together with the column number.
isisOIDSet setFor(std::string_view base, bool cisco) {
  std::string b(base);
  isisOIDSet s;
  s.Base = b;
  s.IsCisco = cisco;
  s.SysID = b + ".1.1.1.3.0";
  s.SysType = b + ".1.1.1.2.0";
  s.SysAdminState = b + ".1.1.1.8.0";
  s.ManAreaAddr = b + ".1.1.2";
  s.CircTable = b + ".1.3.2";
  s.CircLevelTable = b + ".1.4.1";
  s.SysLevelTable = b + ".1.2.1";
  s.ISAdjTable = b + ".1.6.1";
  s.ISAdjIPAddr = b + ".1.6.3";
  s.ISAdjAreaAddr = b + ".1.6.2";
  s.RouterTable = b + ".1.1.6";
  s.SysCounter = b + ".1.5.1";
  s.LSPSummary = b + ".1.9.1";
  s.LSPTLV = b + ".1.9.2";
  // These four circuit columns sit one higher than the defaults in isisOIDSet, for example 5
  // becomes 6 for the circuit type. ColCircIfIndex and the adjacency columns keep their defaults
  // in both flavours.
  if (cisco) {
    s.ColCircType = 6;
    s.ColCircLevelType = 8;
    s.ColCircPassive = 9;
    s.ColCircAdmin = 4;
  }
  return s;
}

// The index arcs of a row under a column, or false when the row is not under it.
bool indexArcs(std::string_view row, std::string_view column, std::vector<std::string_view>& arcs) {
  // The arcs are views into the row, so the row's text must outlive them. On true there is at
  // least one arc, though it may be empty, which is why callers read a[0] without a size check.
  arcs.clear();
  // The size test comes first so that row[column.size()] is in range. The dot test keeps ".1.23.4"
  // from passing as a row of column ".1.2".
  if (row.size() <= column.size() || row.substr(0, column.size()) != column || row[column.size()] != '.') {
    return false;
  }
  std::string_view rest = row.substr(column.size() + 1);
  while (true) {
    size_t dot = rest.find('.');
    arcs.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return true;
}

// Leaves v untouched on failure, so the caller's starting value survives.
bool arcInt(std::string_view arc, int& v) {
  auto r = atoiOIDArc(arc);
  if (!r) return false;
  v = *r;
  return true;
}

bool arcByte(std::string_view arc, uint8_t& b) {
  int v = 0;
  // Only the upper bound needs a test, because atoiOIDArc refuses a minus sign.
  if (!arcInt(arc, v) || v > 255) return false;
  b = static_cast<uint8_t>(v);
  return true;
}

bool errorIs(const Error& e, std::string_view text) {
  const std::string& m = e.message();
  if (m.size() < text.size()) return false;
  // the text stands first, or after a "phrase: " of a wrapping caller
  if (m.starts_with(text)) return true;
  return m.find(std::string(": ") + std::string(text)) != std::string::npos;
}

}  // namespace

isisOIDSet stdISISOIDs() { return setFor(kStdISISBase, false); }
isisOIDSet ciscoISISOIDs() { return setFor(kCiscoISISBase, true); }
isisOIDSet oisForBase(std::string_view base) { return base == kCiscoISISBase ? ciscoISISOIDs() : stdISISOIDs(); }

std::string isisColumnOID(std::string_view table, int column) { return fmt::format("{}.1.{}", table, column); }
std::string isisSpfRunsOID(const isisOIDSet& ois) { return isisColumnOID(ois.SysCounter, 12); }
std::string scopedISISColumnOID(std::string_view column, int level) {
  if (level == 1 || level == 2) return fmt::format("{}.{}", column, level);
  return std::string(column);
}

// The code must match as well as the text, so the same words under another code do not count.
bool IsISISProbeNoResponse(const Error& e) {
  return e.code() == Code::kUnavailable && errorIs(e, kISISProbeNoResponseText);
}
bool IsISISMIBUnsupported(const Error& e) { return e.code() == Code::kNotFound && errorIs(e, kISISMIBUnsupportedText); }

Result<int> atoiOIDArc(std::string_view arc) {
  if (arc.empty()) return Fail(Code::kInvalid, "empty OID component");
  for (char ch : arc) {
    if (ch < '0' || ch > '9') return Fail(Code::kInvalid, fmt::format("invalid OID component \"{}\"", arc));
  }
  // A lone "0" is valid, but "07" is refused. Otherwise two spellings would decode to the same
  // index.
  if (arc.size() >= 2 && arc[0] == '0') return Fail(Code::kInvalid, fmt::format("non-canonical OID component \"{}\"", arc));
  int v = 0;
  auto [p, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), v);
  // The characters are known to be digits by now, so what fails here is a value too large for int.
  if (ec != std::errc() || p != arc.data() + arc.size()) {
    return Fail(Code::kInvalid, fmt::format("OID component \"{}\": value out of range", arc));
  }
  return v;
}

// Arcs after the first are not looked at: "7.x" under the column still gives circuit 7.
bool extractIsisCircIndex(std::string_view row, std::string_view column, int& circ) {
  circ = 0;
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a) || !arcInt(a[0], circ)) return circ = 0, false;
  return true;
}

bool extractIsisCircLevelIndex(std::string_view row, std::string_view column, int& circ, int& level) {
  circ = level = 0;
  std::vector<std::string_view> a;
  // The size test must stay ahead of the reads of a[0] and a[1]. For "3.02" circ is already 3 when
  // the level fails, hence the reset below.
  if (!indexArcs(row, column, a) || a.size() < 2 || !arcInt(a[0], circ) || !arcInt(a[1], level)) {
    circ = level = 0;
    return false;
  }
  return true;
}

bool extractIsisAdjIndex(std::string_view row, std::string_view column, int& circ, int& adj) {
  circ = adj = 0;
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a) || a.size() < 2 || !arcInt(a[0], circ) || !arcInt(a[1], adj)) {
    circ = adj = 0;
    return false;
  }
  return true;
}

bool extractIsisAdjIPIndex(std::string_view row, std::string_view column, int& circ, int& adj, int& third) {
  circ = adj = third = 0;
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a) || a.size() < 3 || !arcInt(a[0], circ) || !arcInt(a[1], adj) ||
      !arcInt(a[2], third)) {
    circ = adj = third = 0;
    return false;
  }
  return true;
}

bool extractIsisRouterIndex(std::string_view row, std::string_view column, std::string& sysid, int& level) {
  sysid.clear();
  level = 0;
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a) || a.size() < 7) return false;
  // The length arc is skipped only with exactly eight arcs: "6.1.0.0.0.0.2.2" gives 0100.0000.0002
  // at level 2. With seven arcs, "6.1.0.0.0.0.2" keeps the 6 as the first ID byte and gives
  // 0601.0000.0000.
  size_t off = (a.size() == 8 && a[0] == "6") ? 1 : 0;
  std::string id = formatSystemIDFromOIDParts(std::span<const std::string_view>(a.data() + off, 6));
  int lv = 0;
  // An empty id means that one of the six arcs was not a byte. The outputs are written only after
  // the level has decoded too, and the level is not limited to 1 or 2.
  if (id.empty() || !arcInt(a[off + 6], lv)) return false;
  sysid = std::move(id);
  level = lv;
  return true;
}

bool extractIsisSysCounterLevel(std::string_view row, std::string_view column, int& level) {
  level = 0;
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a) || !arcInt(a[0], level)) return level = 0, false;
  return true;
}

namespace {

// Shared by the summary and TLV decoders. The nine arcs are the level, six system ID bytes,
// pseudonode and fragment; a TLV row adds its index as a tenth.
bool lspIndex(std::string_view row, std::string_view column, LSPIndex& out, bool tlv) {
  out = LSPIndex{};
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a)) return false;
  const size_t base = tlv ? 10 : 9;
  size_t off = 0;
  // The 8 is a length covering system ID, pseudonode and fragment. The arc count decides whether
  // it is one, so a system ID whose first byte is 8 still decodes when no length precedes it.
  if (a.size() == base + 1 && a[1] == "8") off = 1;
  else if (a.size() != base) return false;
  // Filled separately and copied at the end, so a failure part way leaves out at its defaults.
  LSPIndex r;
  if (!arcInt(a[0], r.Level) || (r.Level != 1 && r.Level != 2)) return false;
  for (int i = 0; i < 6; ++i) {
    if (!arcByte(a[1 + off + i], r.SystemID[i])) return false;
  }
  if (!arcByte(a[7 + off], r.Pseudonode) || !arcByte(a[8 + off], r.Fragment)) return false;
  if (tlv && !arcInt(a[9 + off], r.TLVIndex)) return false;
  out = r;
  return true;
}

}  // namespace

bool extractLSPSummaryIndex(std::string_view row, std::string_view column, LSPIndex& out) {
  return lspIndex(row, column, out, false);
}
bool extractLSPTLVIndex(std::string_view row, std::string_view column, LSPIndex& out) {
  return lspIndex(row, column, out, true);
}

bool extractIsisManAreaAddr(std::string_view row, std::string_view column, std::string& bytes) {
  bytes.clear();
  std::vector<std::string_view> a;
  if (!indexArcs(row, column, a)) return false;
  size_t start = 0;
  int n = 0;
  if (arcInt(a[0], n) && n >= 1 && n <= 20 && a.size() == static_cast<size_t>(n) + 1) start = 1;
  if (a.size() - start > 20) return false;
  std::string out;
  for (size_t i = start; i < a.size(); ++i) {
    uint8_t b = 0;
    if (!arcByte(a[i], b)) return false;
    out.push_back(static_cast<char>(b));
  }
  bytes = std::move(out);
  return true;
}

std::string FormatSystemID(std::string_view b) {
  if (b.size() != 6) return "";
  // The step through uint8_t stops a negative char from widening into a large unsigned number and
  // printing more than two digits.
  auto u = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  return fmt::format("{:02x}{:02x}.{:02x}{:02x}.{:02x}{:02x}", u(0), u(1), u(2), u(3), u(4), u(5));
}

std::string formatSystemIDFromOIDParts(std::span<const std::string_view> parts) {
  if (parts.size() != 6) return "";
  std::string b;
  for (auto p : parts) {
    uint8_t v = 0;
    if (!arcByte(p, v)) return "";
    b.push_back(static_cast<char>(v));
  }
  return FormatSystemID(b);
}

// Returns six raw bytes, the form FormatSystemID takes. Dots are dropped wherever they stand, so
// only the count of the other characters is checked.
Result<std::string> ParseSystemID(std::string_view text) {
  std::string hex;
  for (char ch : text) {
    if (ch != '.') hex.push_back(ch);
  }
  if (hex.size() != 12) return Fail(Code::kInvalid, fmt::format("invalid system ID length: \"{}\"", text));
  std::string out;
  auto nib = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 12; i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the single offending character, the high digit first when both are bad.
      return Fail(Code::kInvalid, fmt::format("invalid hex byte \"{}\" in system ID", hex.substr(hi < 0 ? i : i + 1, 1)));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string FormatAreaAddress(std::string_view b) {
  if (b.empty()) return "";
  auto u = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  std::string out = fmt::format("{:02x}", u(0));
  // After the first byte the rest goes in pairs, and an odd last byte stands alone: 49 00 01 02
  // becomes "49.0001.02".
  for (size_t i = 1; i < b.size(); i += 2) {
    if (i + 1 < b.size()) out += fmt::format(".{:02x}{:02x}", u(i), u(i + 1));
    else out += fmt::format(".{:02x}", u(i));
  }
  return out;
}

std::string isisAdjStateName(int64_t s) {
  switch (s) {
    case 1: return "down";
    case 2: return "init";
    case 3: return "up";
    case 4: return "failed";
    default: return fmt::format("unknown({})", s);
  }
}

std::string isisLevelName(int64_t l) {
  switch (l) {
    case 1: return "level-1";
    case 2: return "level-2";
    case 3: return "level-1-2";
    default: return fmt::format("level-{}", l);
  }
}

// Unlike isisLevelName, an unknown level gives an empty string, which isisDeviceFlags passes on as
// empty Flags.
std::string isisLevelShortName(int64_t l) {
  switch (l) {
    case 1: return "L1";
    case 2: return "L2";
    case 3: return "L1L2";
    default: return "";
  }
}

std::string isisCircTypeName(int64_t t) {
  switch (t) {
    case 1: return "broadcast";
    case 2: return "p2p";
    default: return fmt::format("unknown({})", t);
  }
}

ISISDeviceFlags isisDeviceFlags(int64_t is_type) { return {isisLevelShortName(is_type), is_type == 3}; }

}  // namespace lantix::isissnmp
