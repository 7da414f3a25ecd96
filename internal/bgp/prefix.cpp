/*
 * Decodes length-prefixed address prefixes from wire bytes and prints them as text. ParsePrefix
 * reads one at a given offset, while AppendPrefixes walks a whole field and ParsePrefixes wraps it
 * with a fresh vector. All of them go through DecodeOne, which checks bounds before each read and
 * reports how many bytes it used, and that count moves the walk forward.
 */
#include "internal/bgp/prefix.h"

#include <fmt/format.h>

#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/ipaddr.h"

namespace lantix::bgp {

std::string Prefix::String() const {
  std::string addr;
  if (!IsIPv6) {
    addr = FormatIPv4(IP.data());
  } else if (IsIPv4Mapped(IP.data())) {
    addr = FormatIPv4(IP.data() + 12);
  } else {
    addr = FormatIPv6(IP.data());
  }
  addr += '/';
  addr += std::to_string(Length);
  return addr;
}

namespace {

// The decoding step shared by both entry points; `err` is filled on failure.
inline bool DecodeOne(std::span<const uint8_t> data, size_t start, bool ipv6, bool add_path, Prefix& p,
                      size_t& consumed, Error& err) {
  const size_t n = data.size();
  size_t pos = start;
  p.PathID = 0;
  if (add_path) {
    // Testing n < pos first keeps the unsigned n - pos from wrapping when start lies past the end.
    if (n < pos || n - pos < 4) {
      err = Error(Code::kInvalid, fmt::format("prefix Add-Path ID truncated at offset {}", pos));
      return false;
    }
    p.PathID = Load32(data.data() + pos);
    pos += 4;
  }
  if (pos >= n) {
    err = Error(Code::kInvalid, fmt::format("prefix length byte missing at offset {}", pos));
    return false;
  }
  const unsigned len = data[pos++];
  const unsigned max = ipv6 ? 128 : 32;
  if (len > max) {
    err = Error(Code::kInvalid, fmt::format("prefix length {} exceeds maximum {} for address family", len, max));
    return false;
  }
  // Rounds up to whole bytes: /23 takes 3, /0 takes none.
  const size_t bytes = (len + 7) / 8;
  if (n - pos < bytes) {
    err = Error(Code::kInvalid,
                fmt::format("prefix data truncated: need {} bytes at offset {}, have {}", bytes, pos, n - pos));
    return false;
  }
  p.IP.fill(0);
  if (bytes) {
    std::memcpy(p.IP.data(), data.data() + pos, bytes);
    // Clears host bits so that equal prefixes compare equal. For /23, rest is 7 and the mask 0xFE,
    // turning a last byte of 03 into 02.
    if (unsigned rest = len % 8) p.IP[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - rest));
  }
  p.Length = static_cast<uint8_t>(len);
  p.IsIPv6 = ipv6;
  consumed = pos + bytes - start;
  return true;
}

}  // namespace

Result<ParsedPrefix> ParsePrefix(std::span<const uint8_t> data, size_t start, bool ipv6, bool add_path) {
  ParsedPrefix out;
  Error err;
  if (!DecodeOne(data, start, ipv6, add_path, out.P, out.Consumed, err)) return Fail(std::move(err));
  return out;
}

Status AppendPrefixes(std::span<const uint8_t> data, bool ipv6, bool add_path, std::vector<Prefix>& out) {
  size_t pos = 0;
  Error err;
  while (pos < data.size()) {
    Prefix& p = out.emplace_back();
    size_t used = 0;
    // A failed decode may leave a half-filled element, so it is removed; prefixes decoded before
    // it stay in out.
    if (!DecodeOne(data, pos, ipv6, add_path, p, used, err)) {
      out.pop_back();
      return Fail(std::move(err));
    }
    pos += used;
  }
  return Ok();
}

Result<std::vector<Prefix>> ParsePrefixes(std::span<const uint8_t> data, bool ipv6, bool add_path) {
  std::vector<Prefix> out;
  if (auto st = AppendPrefixes(data, ipv6, add_path, out); !st) return Fail(st.error());
  return out;
}

}  // namespace lantix::bgp
