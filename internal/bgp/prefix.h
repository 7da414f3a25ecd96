// IPv4 and IPv6 prefixes in the compact NLRI encoding, optionally preceded by an
// ADD-PATH path identifier: [path id, 4 bytes] [length in bits] [ceil(length/8) bytes].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace lantix::bgp {

struct Prefix {
  // Address bytes from the first on; bytes past the prefix and the bits of the last
  // byte past the length are zero. IPv4 uses the first 4 bytes.
  std::array<uint8_t, 16> IP{};
  uint8_t Length = 0;
  uint32_t PathID = 0;  // 0 when the family carries none
  bool IsIPv6 = false;

  // "10.1.0.0/16", "2001:db8::/32"; an IPv6 prefix in the IPv4-mapped range prints as
  // dotted IPv4. The path identifier is not part of the text.
  std::string String() const;

  bool operator==(const Prefix&) const = default;
};

// One prefix at `start`; on success also the number of bytes it occupied.
struct ParsedPrefix {
  Prefix P;
  size_t Consumed = 0;
};
Result<ParsedPrefix> ParsePrefix(std::span<const uint8_t> data, size_t start, bool ipv6, bool add_path);

// Every prefix of a field, in wire order; the first fault ends the field.
Result<std::vector<Prefix>> ParsePrefixes(std::span<const uint8_t> data, bool ipv6, bool add_path);
// The same, appending to `out` (which keeps what it held before).
Status AppendPrefixes(std::span<const uint8_t> data, bool ipv6, bool add_path, std::vector<Prefix>& out);

}  // namespace lantix::bgp
