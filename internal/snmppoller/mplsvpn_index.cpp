/*
 * Turns the textual OIDs of L3VPN table cells into a column number and a decoded row index.
 * splitL3VpnOID strips the table entry and parses the remaining components; the two decoders then
 * take the index part. Both try the length-prefixed name first and a bare printable name second,
 * and input that fits neither yields nullopt.
 */
#include "internal/snmppoller/mplsvpn_index.h"

#include <charconv>

namespace lantix::snmppoller {

// The whole string must be a number that fits: "", "-1" and "12a" fail. On failure out may still
// have been changed, as "12a" leaves 12 in it.
bool parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::string_view> indexAfter(std::string_view name, std::string_view root) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (root.starts_with('.')) root.remove_prefix(1);
  if (name.size() <= root.size() + 1 || !name.starts_with(root) || name[root.size()] != '.') return std::nullopt;
  return name.substr(root.size() + 1);
}

namespace {

std::optional<std::string> octetsName(const std::vector<uint32_t>& idx, size_t from, size_t to, bool printable) {
  if (to <= from || to - from > 255) return std::nullopt;
  std::string name;
  for (size_t i = from; i < to; ++i) {
    if (idx[i] > 255) return std::nullopt;
    if (printable && (idx[i] < 0x20 || idx[i] > 0x7e)) return std::nullopt;
    name.push_back(static_cast<char>(idx[i]));
  }
  return name;
}

// The standard form: the length, then the name's octets, then `trailing` components.
std::optional<std::string> lengthPrefixed(const std::vector<uint32_t>& idx, size_t trailing) {
  // The size must match exactly: "red" with two trailing components is 3.114.101.100.2.1, and 1 +
  // 3 + 2 = 6.
  if (idx.empty() || idx[0] < 1 || idx[0] > 255 || idx.size() != 1 + idx[0] + trailing) return std::nullopt;
  return octetsName(idx, 1, 1 + idx[0], false);
}

}  // namespace

std::optional<std::pair<uint32_t, std::vector<uint32_t>>> splitL3VpnOID(std::string_view name,
                                                                         std::string_view entry) {
  auto rest = indexAfter(name, entry);
  if (!rest) return std::nullopt;
  std::vector<uint32_t> parts;
  std::string_view r = *rest;
  while (true) {
    auto dot = r.find('.');
    uint64_t n = 0;
    // Parsing into 64 bits lets a component above UINT32_MAX be refused, not truncated; an empty
    // one, as in 1..2, fails too.
    if (!parseUint(r.substr(0, dot), n) || n > UINT32_MAX) return std::nullopt;
    parts.push_back(static_cast<uint32_t>(n));
    if (dot == std::string_view::npos) break;
    r.remove_prefix(dot + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  uint32_t col = parts[0];
  parts.erase(parts.begin());
  return std::make_pair(col, std::move(parts));
}

std::optional<L3VpnIndex> decodeL3VpnVrfIndex(const std::vector<uint32_t>& idx) {
  if (auto n = lengthPrefixed(idx, 0)) return L3VpnIndex{*n};
  if (auto n = octetsName(idx, 0, idx.size(), true)) return L3VpnIndex{*n};
  return std::nullopt;
}

std::optional<L3VpnRTIndex> decodeL3VpnRTIndex(const std::vector<uint32_t>& idx) {
  if (auto n = lengthPrefixed(idx, 2)) return L3VpnRTIndex{*n, idx[idx.size() - 2], idx.back()};
  // frr: the name, a route-target index of four octets, then the type.
  if (idx.size() > 5) {
    // For 114.101.100.0.0.0.1.2 the size is 8 and at is 3: the name is "red", rt is 1 and the type
    // is 2. A size above 5 leaves at least one octet for the name.
    size_t at = idx.size() - 5;
    bool octets = true;
    uint32_t rt = 0;
    for (size_t i = at; i < at + 4; ++i) {
      octets = octets && idx[i] <= 255;
      rt = rt << 8 | (idx[i] & 0xff);
    }
    if (octets)
      if (auto n = octetsName(idx, 0, at, true)) return L3VpnRTIndex{*n, rt, idx.back()};
  }
  return std::nullopt;
}

}  // namespace lantix::snmppoller
