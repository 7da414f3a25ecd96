// Decoders of the CISCO-EIGRP-MIB values and indexes, and the topology table's
// completeness verdict: pure functions, no I/O.
#include "internal/snmp/eigrp_ipv6rib.h"
#include "internal/snmp/eigrp_walk.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>


namespace lantix::snmp {
namespace eigrp_detail {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits only: empty text, signs, spaces and values above 64 bits fail, and out then keeps its old
// value.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Integer form: any integer width; decimal text; anything else 0.
int64_t IntValue(const client::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  // A value above the int64_t range turns negative here, which eigrpHistoryGauge32 then refuses.
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (auto* s = std::get_if<std::string>(&v)) {
    std::string_view t = Trim(*s);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return out;
  }
  return 0;
}

std::string TextValue(const client::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::string(Trim(*s));
  return "";
}

// 1 true, 2 false; anything else false and a failure.
bool TruthValue(const client::Value& v, bool& out) {
  // Accepts only the signed form, so a 1 that arrives as an unsigned type or as text counts as a
  // failure.
  const int64_t* i = std::get_if<int64_t>(&v);
  if (i && *i == 1) {
    out = true;
    return true;
  }
  out = false;
  return i && *i == 2;
}

// A cheap filter ahead of inet_pton: hex digits with at least one dot or colon. "1234" has no
// separator and fails.
bool LooksLikeAddressText(std::string_view s) {
  bool sep = false;
  for (char ch : s) {
    if (ch == '.' || ch == ':') {
      sep = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return sep;
}

// Expects 16 bytes. An IPv4-mapped address comes out as plain dotted IPv4, unlike in FormatAddr6,
// which keeps the mapped form.
std::string FormatV6(const unsigned char* b) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN];
  if (std::equal(kMapped, kMapped + 12, b)) {
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

// Printable address text in canonical form, "" when it is no address.
std::string CanonicalAddressText(std::string_view s) {
  // The size limit leaves room in z for the terminator that inet_pton needs, as a string_view has
  // none.
  if (!LooksLikeAddressText(s) || s.size() >= INET6_ADDRSTRLEN) return "";
  char z[INET6_ADDRSTRLEN];
  std::copy(s.begin(), s.end(), z);
  z[s.size()] = 0;
  unsigned char b[16];
  if (inet_pton(AF_INET, z, b) == 1) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b, buf, sizeof buf);
    return buf;
  }
  if (inet_pton(AF_INET6, z, b) == 1) return FormatV6(b);
  return "";
}

// Bit numbers of the topology columns in Entry::columns.
constexpr int kColActive = 5, kColSIA = 6, kColSuccessors = 7, kColFDistance = 8, kColOrigin = 9,
              kColNextHopType = 12, kColNextHop = 13, kColNextHopIf = 14, kColDistance = 15,
              kColReportDistance = 16;
}  // namespace eigrp_detail

using namespace eigrp_detail;

std::string eigrpAddrText(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() == 4) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b, buf, sizeof buf);
    return buf;
  }
  if (bytes.size() == 16) return FormatV6(b);
  return "";
}

// Succeeds only for exactly n numbers: "7.8" fits n = 2, but neither 1 nor 3. On failure, out
// holds the numbers read so far and must not be used.
bool eigrpIndexParts(std::string_view index, size_t n, std::vector<uint64_t>& out) {
  out.clear();
  while (true) {
    size_t dot = index.find('.');
    uint64_t v = 0;
    if (!ParseU64(index.substr(0, dot), v)) return false;
    out.push_back(v);
    if (out.size() > n) return false;
    if (dot == std::string_view::npos) break;
    index.remove_prefix(dot + 1);
  }
  return out.size() == n;
}

// Tries printable text first, whatever addr_type says, and only then raw octets, whose count must
// match the type: 4 for type 1, 16 for type 2. Everything else gives an empty string, which the
// decoder treats as a bad value.
std::string parseEigrpPeerAddr(int64_t addr_type, const client::Value& v) {
  const std::string* s = std::get_if<std::string>(&v);
  if (!s || s->empty()) return "";
  if (std::string t = CanonicalAddressText(*s); !t.empty()) return t;
  if (addr_type == 1 && s->size() == 4) return eigrpAddrText(*s);
  if (addr_type == 2 && s->size() == 16) return eigrpAddrText(*s);
  return "";
}

std::optional<eigrpTopoIndex> parseEigrpTopoIndex(std::string_view index) {
  // VPN . AS . type . n . n octets . prefix length
  uint64_t parts[5 + 16 + 1];
  size_t count = 0;
  while (true) {
    // Checked before each write, so an overlong index cannot run past the array.
    if (count == std::size(parts)) return std::nullopt;
    size_t dot = index.find('.');
    if (!ParseU64(index.substr(0, dot), parts[count])) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    index.remove_prefix(dot + 1);
  }
  if (count <= 5) return std::nullopt;
  const uint64_t type = parts[2], n = parts[3];
  // Limiting n first keeps n + 5 from wrapping around, so a huge announced length cannot match the
  // real count.
  if (type > UINT32_MAX || n > UINT32_MAX || count != n + 5) return std::nullopt;
  eigrpTopoIndex out{parts[0], parts[1], "", ""};
  if (type == 1 && n == 4) {
    out.af = "ipv4";
  } else if (type == 2 && n == 16) {
    out.af = "ipv6";
  } else {
    return std::nullopt;
  }
  char bytes[16];
  for (size_t i = 0; i < n + 1; ++i)
    if (parts[4 + i] > 255) return std::nullopt;
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(parts[4 + i]);
  out.destPrefix = eigrpAddrText(std::string_view(bytes, n)) + "/" + std::to_string(parts[4 + n]);
  return out;
}

// The number is returned even when the flag is false, so callers must look at both. Decimal text
// yields a number too but is not accepted, and the type must be Gauge32.
std::pair<int64_t, bool> eigrpHistoryGauge32(const client::Varbind& vb) {
  int64_t v = IntValue(vb.Val);
  bool numeric = std::holds_alternative<int64_t>(vb.Val) || std::holds_alternative<uint64_t>(vb.Val);
  bool ok = vb.Type == client::ber::kGauge32 && numeric && v >= 0 && v <= int64_t{UINT32_MAX};
  return {v, ok};
}

// Takes one cell of the table. The first cell seen for an index creates its row, whichever column
// it belongs to, and later cells fill it in. Bad input does not stop the decoding; it only makes
// Finish report the walk as incomplete.
void EigrpTopoDecoder::Add(int col, std::string_view index, const client::Varbind& vb) {
  auto it = rows_.find(std::string(index));
  if (it == rows_.end()) {
    auto parsed = parseEigrpTopoIndex(index);
    if (!parsed) {
      index_bad_ = true;
      return;
    }
    Entry e;
    e.row.vpnID = parsed->vpnID;
    e.row.asNumber = parsed->asNumber;
    e.row.af = std::move(parsed->af);
    e.row.destPrefix = std::move(parsed->destPrefix);
    e.row.valid = true;
    it = rows_.emplace(std::string(index), std::move(e)).first;
  }
  Entry& e = it->second;
  eigrpRouteRow& r = e.row;
  // Recorded even if the value turns out bad: this bit says the column was delivered, and
  // value_bad_ covers the content. Column numbers must stay below 32 for the shift.
  e.columns |= 1u << col;
  bool ok = true;
  switch (col) {
    case kColActive: ok = TruthValue(vb.Val, r.active); break;
    case kColSIA: ok = TruthValue(vb.Val, r.sia); break;
    case kColSuccessors: std::tie(r.successors, ok) = eigrpHistoryGauge32(vb); break;
    case kColFDistance: std::tie(r.fdistance, ok) = eigrpHistoryGauge32(vb); break;
    case kColDistance:
      std::tie(r.cdistance, ok) = eigrpHistoryGauge32(vb);
      r.hasCDistance = true;
      break;
    case kColReportDistance:
      std::tie(r.rdistance, ok) = eigrpHistoryGauge32(vb);
      r.hasRDistance = true;
      break;
    case kColOrigin:
      r.routeOrigin = TextValue(vb.Val);
      ok = !r.routeOrigin.empty();
      break;
    case kColNextHopType:
      r.nextHopType = IntValue(vb.Val);
      ok = r.nextHopType == 1 || r.nextHopType == 2;
      break;
    case kColNextHop:
      // Raw octets are read by the type stored in the row, so column 12 has to be added before
      // column 13.
      r.nextHop = parseEigrpPeerAddr(r.nextHopType, vb.Val);
      ok = !r.nextHop.empty();
      break;
    // The only required column whose value is not checked, so an empty interface name is accepted.
    case kColNextHopIf: r.nextHopInterface = TextValue(vb.Val); break;
    default: break;
  }
  if (!ok) value_bad_ = true;
}

// Moves the rows out, gives the verdict and resets the decoder for another walk. A walk with no
// rows and no bad input counts as complete.
EigrpRouteWalk EigrpTopoDecoder::Finish() {
  // Every row must be delivered by the required columns exactly as by cEigrpActive; the
  // two distance columns may be missing altogether but not for only some rows. An
  // undecodable index already marked the walk, so per-row bits stand for index sets.
  constexpr uint32_t kRequired = (1u << kColActive) | (1u << kColSIA) | (1u << kColSuccessors) |
                                 (1u << kColFDistance) | (1u << kColOrigin) | (1u << kColNextHopType) |
                                 (1u << kColNextHop) | (1u << kColNextHopIf);
  bool complete = !index_bad_ && !value_bad_;
  size_t with_dist = 0, with_report = 0;
  EigrpRouteWalk out;
  out.rows.reserve(rows_.size());
  for (auto& [_, e] : rows_) {
    if ((e.columns & kRequired) != kRequired) complete = false;
    if (e.columns & (1u << kColDistance)) ++with_dist;
    if (e.columns & (1u << kColReportDistance)) ++with_report;
    out.rows.push_back(std::move(e.row));
  }
  // With 10 rows, 0 or 10 distances are fine, while 7 mean that part of the column was lost.
  if (with_dist != 0 && with_dist != rows_.size()) complete = false;
  if (with_report != 0 && with_report != rows_.size()) complete = false;
  out.complete = complete;
  rows_.clear();
  index_bad_ = value_bad_ = false;
  return out;
}

// ---- the IPv6 forwarding-table index (inetCidrRouteTable) ----

namespace {

constexpr const char* kBadRIBIndex = "invalid or unsupported IPv6 RIB index";

// The canonical text (RFC 5952) into `out`, which holds INET6_ADDRSTRLEN bytes; its
// length. Addresses whose first 80 bits are zero (the IPv4-mapped and -compatible
// forms) are left to the system's formatter, which writes their dotted tails.
size_t FormatAddr6(const std::array<uint8_t, 16>& a, char* out) {
  if (std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; })) {
    inet_ntop(AF_INET6, a.data(), out, INET6_ADDRSTRLEN);
    return std::strlen(out);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);
  int best = -1, best_len = 1;  // the longest run of two or more zero groups, first on ties
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs, and starting from 1 leaves a single zero
    // group alone: the groups 1, 0, 0, 2, 0, 0, 3, 4 become 1::2:0:0:3:4.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  bool after_run = false;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out[n++] = ':';
      out[n++] = ':';
      // Skips the rest of the run; the loop's own increment covers its last group.
      i += best_len - 1;
      after_run = true;
      continue;
    }
    // The double colon already separates the next group, so no further colon follows it.
    if (i > 0 && !after_run) out[n++] = ':';
    after_run = false;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g[i] >> shift) & 0xf;
      // Drops leading zeros, so 0x0db8 prints as db8, but always keeps the last digit so that a
      // zero group prints as 0.
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      out[n++] = kHex[d];
    }
  }
  out[n] = 0;
  return n;
}

}  // namespace

std::string eigrpIPv6Via::Text() const {
  if (!valid) return "";
  char buf[INET6_ADDRSTRLEN];
  return std::string(buf, FormatAddr6(address, buf));
}

// Layout: 2, 16, the 16 destination octets, the prefix length, a policy OID preceded by its length
// a, then the next hop's type, length and octets. Only IPv6 destinations pass, with either an IPv6
// next hop or none. With a = 2 that is 40 or 24 numbers.
Result<ipv6RIBIndex> parseIPv6RIBIndex(std::string_view index) {
  auto bad = [] { return Fail(Code::kInvalid, kBadRIBIndex); };
  if (index.size() > kIPv6RIBMaxIndex || index.empty()) return bad();
  std::array<uint32_t, 117> c;
  size_t count = 0;
  uint64_t v = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= index.size(); ++i) {
    // An imagined dot after the end closes the last number like the others. A real trailing dot
    // therefore leaves an empty number, which is refused.
    const char ch = i < index.size() ? index[i] : '.';
    if (ch == '.') {
      if (digits == 0 || count == c.size()) return bad();
      c[count++] = static_cast<uint32_t>(v);
      v = 0;
      digits = 0;
      continue;
    }
    // Ten digits are enough for 4294967295 and far too few to overflow the 64-bit accumulator
    // before the range check below.
    if (ch < '0' || ch > '9' || ++digits > 10) return bad();
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > 0xffffffffULL) return bad();
  }
  const size_t n = count;
  // At least 23 numbers also keep n - 22 further down from wrapping below zero.
  if (n < 23 || c[0] != 2 || c[1] != 16) return bad();
  std::array<uint8_t, 16> dest{};
  for (int i = 0; i < 16; ++i) {
    if (c[2 + i] > 255) return bad();
    dest[i] = static_cast<uint8_t>(c[2 + i]);
  }
  const uint32_t len = c[18];
  if (len > 128) return bad();
  // Every bit behind the prefix length must be zero; with length 64, any bit set in the last 8
  // octets is an error.
  for (uint32_t bit = len; bit < 128; ++bit)
    if (dest[bit / 8] & (0x80u >> (bit % 8))) return bad();
  const size_t a = c[19];
  // The upper bound makes sure the next hop's type and length, at nh and nh + 1, lie within the
  // numbers read. The policy's own numbers are skipped unchecked.
  if (a < 2 || a > n - 22) return bad();
  const size_t nh = 20 + a;
  ipv6RIBIndex out;
  // The four extra bytes hold the longest suffix, "/128".
  char text[INET6_ADDRSTRLEN + 4];
  size_t tl = FormatAddr6(dest, text);
  text[tl++] = '/';
  tl = static_cast<size_t>(std::to_chars(text + tl, text + sizeof text, len).ptr - text);
  out.prefix.assign(text, tl);
  if (c[nh] == 0 && c[nh + 1] == 0) {
    // The total must match exactly, so surplus numbers after the next hop are refused.
    if (n != a + 22) return bad();
    return out;
  }
  if (c[nh] == 2 && c[nh + 1] == 16) {
    if (n != a + 38) return bad();
    for (int i = 0; i < 16; ++i) {
      if (c[nh + 2 + i] > 255) return bad();
      out.nextHop.address[i] = static_cast<uint8_t>(c[nh + 2 + i]);
    }
    out.nextHop.valid = true;
    return out;
  }
  return bad();
}

}  // namespace lantix::snmp
