/*
 * Decodes OSPF table rows read over SNMP: the part of a variable name after its column becomes
 * areas, router IDs, interface indexes and types, and values become integers or address text. The
 * row parsers share one path: IndexOf strips the column, Split or a local scan cuts the index at
 * its dots, and strict number readers check the parts that are converted. Outputs are cleared on
 * entry and filled once the checks have passed. The SPF-run functions pair a column with the
 * matching area parser and build the name of a single counter.
 */
#include "internal/snmp/ospf_mib.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <vector>

#include "internal/ospf/dotted.h"

namespace lantix::snmp {

namespace {

// The index after "column.", or nothing.
std::optional<std::string_view> IndexOf(std::string_view name, std::string_view column) {
  // The length is tested first so that reading name[column.size()] stays in range; the extra 1
  // also refuses a name that ends right after the dot.
  if (name.size() <= column.size() + 1 || name.substr(0, column.size()) != column || name[column.size()] != '.') {
    return std::nullopt;
  }
  return name.substr(column.size() + 1);
}

// Splits at every "." into at most `max` parts; false when there are more.
bool Split(std::string_view s, std::string_view* parts, size_t want) {
  size_t n = 0;
  while (true) {
    size_t dot = s.find('.');
    // Tested before the write, so a surplus part returns false instead of running past the
    // caller's array.
    if (n == want) return false;
    parts[n++] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  // Too few parts fail as well: true means exactly `want` entries were filled. They are views into
  // the caller's text and last only as long as it does.
  return n == want;
}

// Optional sign then decimal digits, as a machine integer.
bool SignedDec(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') {
    // std::from_chars takes a minus sign but no plus, so the plus is removed here. The digit test
    // that follows stops "+-5" from being read as -5.
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both conditions matter: the first refuses a value too large for int, the second refuses
  // trailing characters such as "12x".
  return ec == std::errc() && p == s.data() + s.size();
}

// Decimal digits only, at most 4294967295.
bool U32Dec(std::string_view s, uint32_t& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads four entries from p, so callers pass an offset into a filled array, such as p + 5 for the
// second group.
std::string Join4(const std::string_view* p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace

bool extractAreaFromOID(std::string_view name, std::string_view column, std::string& area) {
  area.clear();
  auto idx = IndexOf(name, column);
  if (!idx) return false;
  std::string_view p[4];
  std::string_view rest = *idx;
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    // Only the first three parts need a dot after them. The fourth ends at the next dot or at the
    // end of the text, so "0.0.0.1.7.9" still gives 0.0.0.1.
    if (i < 3 && dot == std::string_view::npos) return false;
    p[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  area = Join4(p);
  return true;
}

bool extractLsdbIndex(std::string_view name, std::string_view column, std::string& area, int& ls_type,
                      std::string& lsid, std::string& adv_router) {
  area.clear(), lsid.clear(), adv_router.clear(), ls_type = 0;
  auto idx = IndexOf(name, column);
  std::string_view p[13];
  if (!idx || !Split(*idx, p, 13)) return false;
  int t = 0;
  // Parts 0 to 3 are the area, 4 the type, 5 to 8 the LSID and 9 to 12 the router. Only the type
  // is checked as a number; the others are joined as they stand.
  if (!SignedDec(p[4], t) || t < 0) return false;
  ls_type = t;
  area = Join4(p);
  lsid = Join4(p + 5);
  adv_router = Join4(p + 9);
  return true;
}

bool extractNbrIndex(std::string_view name, std::string_view column, std::string& address, int& addressless) {
  address.clear(), addressless = 0;
  auto idx = IndexOf(name, column);
  std::string_view p[5];
  if (!idx || !Split(*idx, p, 5)) return false;
  int i = 0;
  if (!SignedDec(p[4], i) || i < 0) return false;
  addressless = i;
  address = Join4(p);
  return true;
}

bool extractIfIndex4(std::string_view name, std::string_view column, std::string& address, int& addressless) {
  // This index has the same shape, four address parts and one number, so the neighbour parser
  // serves both tables.
  return extractNbrIndex(name, column, address, addressless);
}

bool extractV3AreaFromOID(std::string_view name, std::string_view column, std::string& area) {
  area.clear();
  auto idx = IndexOf(name, column);
  if (!idx) return false;
  uint32_t n = 0;
  // With no dot, find returns npos and substr takes the whole index, so a bare area number works
  // too.
  if (!U32Dec(idx->substr(0, idx->find('.')), n)) return false;
  area = ospf::Uint32ToDottedDecimal(n);
  return true;
}

bool extractV3AreaLsdbIndex(std::string_view name, std::string_view column, std::string& area, uint16_t& ls_type) {
  area.clear(), ls_type = 0;
  auto idx = IndexOf(name, column);
  std::string_view p[4];
  if (!idx || !Split(*idx, p, 4)) return false;
  uint32_t a = 0, t = 0;
  // The last two parts count towards the required four but are not read as numbers.
  if (!U32Dec(p[0], a) || !U32Dec(p[1], t)) return false;
  area = ospf::Uint32ToDottedDecimal(a);
  ls_type = static_cast<uint16_t>(t);
  return true;
}

bool extractV3NbrIndex(std::string_view name, std::string_view column, int& if_index, int& instance,
                       std::string& router_id) {
  if_index = 0, instance = 0, router_id.clear();
  auto idx = IndexOf(name, column);
  std::string_view p[3];
  if (!idx || !Split(*idx, p, 3)) return false;
  int i = 0, in = 0;
  uint32_t r = 0;
  // Index and instance may be negative, while the router part must be unsigned because it becomes
  // a dotted quad.
  if (!SignedDec(p[0], i) || !SignedDec(p[1], in) || !U32Dec(p[2], r)) return false;
  if_index = i, instance = in;
  router_id = ospf::Uint32ToDottedDecimal(r);
  return true;
}

bool extractV3IfIndex(std::string_view name, std::string_view column, int& if_index, int& instance) {
  if_index = 0, instance = 0;
  auto idx = IndexOf(name, column);
  std::string_view p[2];
  if (!idx || !Split(*idx, p, 2)) return false;
  int i = 0, in = 0;
  if (!SignedDec(p[0], i) || !SignedDec(p[1], in)) return false;
  if_index = i, instance = in;
  return true;
}

bool extractV3LinkLsdbIndex(std::string_view name, std::string_view column, int& if_index, uint32_t& ls_type) {
  if_index = 0, ls_type = 0;
  auto idx = IndexOf(name, column);
  std::string_view p[5];
  if (!idx || !Split(*idx, p, 5)) return false;
  int i = 0;
  uint32_t t = 0;
  // The type is the third part; the instance before it and the two parts after it only have to be
  // present.
  if (!SignedDec(p[0], i) || !U32Dec(p[2], t)) return false;
  if_index = i, ls_type = t;
  return true;
}

int64_t snmpInt(const client::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  return 0;
}

// SNMP truth values use 2 for false, so a test for non-zero would read false as true.
bool snmpBool(const client::Value& v) { return snmpInt(v) == 1; }

std::string_view snmpBytes(const client::Value& v) {
  // The result points into v's own string, so v must stay alive and unchanged while the view is in
  // use.
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

std::string ipFromSNMP(const client::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "";
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Unsigned bytes are needed for the formatting: a byte of 0xC0 must print as 192, not as a
    // negative number or a character.
    const auto* b = reinterpret_cast<const uint8_t*>(s->data());
    if (s->size() == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (s->size() == 16) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(kMapped, kMapped + 12, b)) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
      char buf[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, b, buf, sizeof buf)) return buf;
    }
    return *s;
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* o = std::get_if<client::ObjectIdentifier>(&v)) return o->Dotted;
  return "";
}

std::string snmpUint32ToIP(const client::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return ospf::Uint32ToDottedDecimal(static_cast<uint32_t>(*i));
  if (const auto* u = std::get_if<uint64_t>(&v)) return ospf::Uint32ToDottedDecimal(static_cast<uint32_t>(*u));
  return "";
}

uint32_t ipToUint32(std::string_view dotted) {
  std::string_view p[4];
  if (!Split(dotted, p, 4)) return 0;
  uint32_t out = 0;
  for (auto part : p) {
    int n = 0;
    if (!SignedDec(part, n) || n < 0 || n > 255) return 0;
    out = (out << 8) | static_cast<uint32_t>(n);
  }
  return out;
}

std::pair<std::string, AreaExtractor> spfRunsOIDAndExtractor(std::string_view protocol) {
  if (protocol == "ospfv3") {
    std::string col(kOSPFv3SPFRunsColumn);
    // The extractor captures its own copy of the column, so it stays usable after the returned
    // pair's string is gone.
    return {col, [col](std::string_view name) -> std::optional<std::string> {
              std::string a;
              if (!extractV3AreaFromOID(name, col, a)) return std::nullopt;
              return a;
            }};
  }
  std::string col(kOSPFv2SPFRunsColumn);
  return {col, [col](std::string_view name) -> std::optional<std::string> {
            std::string a;
            if (!extractAreaFromOID(name, col, a)) return std::nullopt;
            return a;
          }};
}

std::string spfRunsInstanceOID(std::string_view protocol, std::string_view area) {
  if (protocol == "ospfv3") return fmt::format("{}.{}", kOSPFv3SPFRunsColumn, ipToUint32(area));
  return fmt::format("{}.{}", kOSPFv2SPFRunsColumn, area);
}

}  // namespace lantix::snmp
