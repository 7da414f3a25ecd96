// IS-IS identifiers and their text forms: system IDs, area addresses, NETs, node IDs
// (system ID plus pseudonode) and LSP IDs.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::isis {

inline constexpr size_t kSystemIDLength = 6;
inline constexpr size_t kMaxAreaAddressLength = 13;
// System-ID texts kept in the process-wide cache of SystemID::String.
inline constexpr size_t kSystemIDCacheCapacity = 100000;

// A 6-byte system ID.
struct SystemID {
  std::array<uint8_t, kSystemIDLength> Bytes{};

  // Three groups of four lower-case hex digits joined by dots ("1921.6800.1001").
  // Memoised process-wide (thread-safe) for at most kSystemIDCacheCapacity values.
  std::string String() const;
  bool IsZero() const;
  // The ID as a number, most significant byte first.
  uint64_t ToUint64() const;
  static SystemID FromSpan(std::span<const uint8_t> b);  // the first 6 bytes (zero-padded)

  auto operator<=>(const SystemID&) const = default;
  bool operator==(const SystemID&) const = default;
};

// Parses "1921.6800.1001" (dots optional, hex digits of either case).
Result<SystemID> ParseSystemID(std::string_view text);

// An area address of 1 to 13 bytes (the empty address prints as "").
struct AreaAddress {
  std::vector<uint8_t> Bytes;

  // Dotted hex, lower case: the first byte alone, then pairs of bytes, a lone last
  // byte alone ("49.0001", "39.0f01.0002.00").
  std::string String() const;
  auto operator<=>(const AreaAddress&) const = default;
  bool operator==(const AreaAddress&) const = default;
};

// A network entity title: area address, system ID and the selector 00.
struct NET {
  std::vector<uint8_t> Bytes;

  // The same dotted form as an area address ("49.0001.1921.6800.1001.00").
  std::string String() const;
  // The six bytes before the selector; zero when the NET is shorter than 8 bytes.
  SystemID SysID() const;
  // Everything before the system ID; empty when the NET is shorter than 8 bytes.
  AreaAddress Area() const;
  bool operator==(const NET&) const = default;
};

// Ignores dots, reads hex; refuses an empty text, an odd number of digits, fewer than
// 8 bytes, more than 20 bytes, anything but hex digits and dots, and a last byte
// other than the selector 00.
Result<NET> ParseNET(std::string_view text);

// A system ID with a pseudonode byte: the 7-byte source ID of SNPs and the neighbour
// ID of IS reachability.
struct NodeID {
  isis::SystemID SystemID;
  uint8_t PseudonodeID = 0;

  // "1921.6800.1001.00".
  std::string String() const;
  auto operator<=>(const NodeID&) const = default;
  bool operator==(const NodeID&) const = default;
};

struct LSPID {
  isis::SystemID SystemID;
  uint8_t PseudonodeID = 0;
  uint8_t Fragment = 0;

  // "1921.6800.1001.00-00".
  std::string String() const;
  // The 8 bytes read as one number, most significant first, so that numbers compare
  // in LSP-ID order (0000.0000.0000.00-00 is 0, FFFF.FFFF.FFFF.FF-FF the largest).
  uint64_t ToUint64() const;
  static LSPID FromUint64(uint64_t v);
  bool IsPseudonode() const { return PseudonodeID != 0; }

  auto operator<=>(const LSPID&) const = default;
  bool operator==(const LSPID&) const = default;
};

// Parses "1921.6800.1001.00-00".
Result<LSPID> ParseLSPID(std::string_view text);

}  // namespace lantix::isis

template <>
struct std::hash<lantix::isis::SystemID> {
  size_t operator()(const lantix::isis::SystemID& id) const noexcept {
    return std::hash<uint64_t>{}(id.ToUint64());
  }
};
template <>
struct std::hash<lantix::isis::LSPID> {
  size_t operator()(const lantix::isis::LSPID& id) const noexcept {
    return std::hash<uint64_t>{}(id.ToUint64());
  }
};
