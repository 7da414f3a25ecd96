/*
 * Walks OID text one component at a time, so that OIDs can be ordered by number instead of by
 * character. It also files table rows into maps keyed by the integer that follows the column name;
 * the two row callbacks get that key from extractIfIndex and treat 0 or less as no row. Text from
 * a device is copied sequence by sequence, keeping what decodes as UTF-8. Bad input is reported
 * through a status, a 0 or a skipped byte.
 */
#include "internal/snmp/oid.h"

#include <charconv>
#include <limits>

namespace lantix::snmp {

std::tuple<uint32_t, size_t, int> nextOIDComponent(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '.') ++pos;
  if (pos >= text.size()) return {0, pos, kOIDEnd};
  uint64_t v = 0;
  size_t i = pos;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit keeps v small enough that the 64-bit multiply cannot wrap:
    // "4294967296" is rejected at its last digit.
    if (v > std::numeric_limits<uint32_t>::max()) return {0, i, kOIDMalformed};
    ++i;
  }
  // Catches an empty component, as in "..1", where one dot is skipped and the next is not a digit.
  if (i == pos) return {0, pos, kOIDMalformed};
  return {static_cast<uint32_t>(v), i, kOIDComponent};
}

int oidNumericCompare(std::string_view a, std::string_view b) {
  size_t pa = 0, pb = 0;
  for (;;) {
    auto [va, na, sa] = nextOIDComponent(a, pa);
    auto [vb, nb, sb] = nextOIDComponent(b, pb);
    // Decided at the first malformed component reached; an earlier numeric difference has already
    // returned, so ".1.x" against ".2" is -1 by number.
    if (sa == kOIDMalformed || sb == kOIDMalformed) {
      int c = a.compare(b);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // A text that ends first is a prefix of the other and sorts before it, so a parent comes
    // before its children.
    if (sa == kOIDEnd) return sb == kOIDEnd ? 0 : -1;
    if (sb == kOIDEnd) return 1;
    if (va != vb) return va < vb ? -1 : 1;
    pa = na;
    pb = nb;
  }
}

int64_t extractIfIndex(std::string_view name, std::string_view column) {
  // The size test must come first: it keeps name[column.size()] in range and rejects an empty
  // index.
  if (name.size() <= column.size() + 1 || name.substr(0, column.size()) != column || name[column.size()] != '.') {
    return 0;
  }
  std::string_view rest = name.substr(column.size() + 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Requires the parse to use up the rest: "5.1" stops at the dot and gives 0 rather than 5.
  if (ec != std::errc() || p != rest.data() + rest.size()) return 0;
  return v;
}

client::WalkFunc walkIntTableFunc(std::string column, std::map<int64_t, int64_t>* out) {
  // The callback owns its column text but holds only a pointer to the map, so the map must outlive
  // it.
  return [column = std::move(column), out](const client::Varbind& vb) -> Status {
    int64_t idx = extractIfIndex(vb.Name, column);
    if (idx <= 0) return Ok();
    if (const auto* i = std::get_if<int64_t>(&vb.Val)) {
      (*out)[idx] = *i;
    } else if (const auto* u = std::get_if<uint64_t>(&vb.Val);
               u && (vb.Type == client::ber::kCounter32 || vb.Type == client::ber::kGauge32)) {
      (*out)[idx] = static_cast<int64_t>(*u);
    }
    return Ok();
  };
}

client::WalkFunc walkStringTableFunc(std::string column, std::map<int64_t, std::string>* out) {
  return [column = std::move(column), out](const client::Varbind& vb) -> Status {
    int64_t idx = extractIfIndex(vb.Name, column);
    if (idx <= 0) return Ok();
    if (const auto* s = std::get_if<std::string>(&vb.Val); s && vb.Type == client::ber::kOctetString) {
      (*out)[idx] = *s;
    }
    return Ok();
  };
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms, and the last branch stops
  // at F4 because higher leads exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not settle these ranges: ED A0 80 decodes to 0xD800, a surrogate, and
  // is refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string snmpString(const client::Value& v) {
  std::string_view in;
  if (const auto* s = std::get_if<std::string>(&v)) {
    in = *s;
  } else if (const auto* o = std::get_if<client::ObjectIdentifier>(&v)) {
    return o->Dotted;  // a sysObjectID read as text keeps its value
  } else {
    return {};
  }
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\0') {
      ++i;
      continue;
    }
    size_t n = ValidSequence(in, i);
    // Skips one byte, not a whole sequence, so valid text right after a bad lead byte is kept.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace lantix::snmp
