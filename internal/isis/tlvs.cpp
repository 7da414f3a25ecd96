/*
 * Turns the values of the small IS-IS TLVs into typed results, and writes the point-to-point
 * adjacency TLV back into bytes. Each decoder takes only the value, without the type and length
 * bytes, and copies what it returns. Sizes are checked before reading, which is why several reads
 * dereference the Reader's result directly. One bad element fails the whole TLV, so callers never
 * get a partial list.
 */
#include "internal/isis/tlvs.h"

#include <fmt/format.h>

#include "internal/isis/bytes.h"

namespace lantix::isis {
namespace {

// An empty value passes, since 0 is a multiple of any size, and gives an empty list.
Result<std::vector<IPAddr>> Addresses(std::span<const uint8_t> value, size_t size, std::string_view what) {
  if (value.size() % size != 0) {
    return Fail(Code::kInvalid, fmt::format("{} TLV of {} bytes is not a whole number of {}-byte addresses", what,
                                            value.size(), size));
  }
  std::vector<IPAddr> out;
  for (size_t i = 0; i < value.size(); i += size) {
    auto a = value.subspan(i, size);
    out.push_back(size == 4 ? IPv4Addr(a) : IPv6Addr(a));
  }
  return out;
}

}  // namespace

Result<std::vector<AreaAddress>> DecodeAreaAddressesTLV(std::span<const uint8_t> value) {
  if (value.empty()) return Fail(Code::kInvalid, "empty area addresses TLV");
  std::vector<AreaAddress> out;
  Reader r(value);
  while (!r.Empty()) {
    // The loop condition guarantees this one byte; the address bytes after it need their own
    // check.
    uint8_t len = *r.U8();
    if (len == 0 || len > kMaxAreaAddressLength) {
      return Fail(Code::kInvalid, fmt::format("area address length {}; want 1 to 13", len));
    }
    auto b = r.Bytes(len);
    if (!b) return Fail(Code::kInvalid, fmt::format("truncated area address: length {}, {} bytes left", len, r.Remaining()));
    out.push_back(AreaAddress{std::vector<uint8_t>(b->begin(), b->end())});
  }
  return out;
}

std::vector<uint8_t> DecodeProtocolsSupportedTLV(std::span<const uint8_t> value) {
  return std::vector<uint8_t>(value.begin(), value.end());
}

Result<std::vector<IPAddr>> DecodeIPInterfaceAddressTLV(std::span<const uint8_t> value) {
  return Addresses(value, 4, "IP interface address");
}

Result<std::vector<IPAddr>> DecodeIPv6InterfaceAddressTLV(std::span<const uint8_t> value) {
  return Addresses(value, 16, "IPv6 interface address");
}

Result<IPAddr> DecodeTERouterIDTLV(std::span<const uint8_t> value) {
  if (value.size() != 4) return Fail(Code::kInvalid, fmt::format("TE router ID TLV is {} bytes, want 4", value.size()));
  return IPv4Addr(value);
}

Result<IPAddr> DecodeIPv6TERouterIDTLV(std::span<const uint8_t> value) {
  if (value.size() != 16) {
    return Fail(Code::kInvalid, fmt::format("IPv6 TE router ID TLV is {} bytes, want 16", value.size()));
  }
  return IPv6Addr(value);
}

Result<std::string> DecodeHostnameTLV(std::span<const uint8_t> value) {
  if (value.empty()) return Fail(Code::kInvalid, "empty hostname TLV");
  return std::string(value.begin(), value.end());
}

Result<P2PAdjState> DecodeP2PAdjStateTLV(std::span<const uint8_t> value) {
  size_t n = value.size();
  // Each size ends on a field boundary: 1 state byte, +4 circuit ID, +6 system ID, +4 neighbour
  // circuit ID.
  if (n != 1 && n != 5 && n != 11 && n != 15) {
    return Fail(Code::kInvalid, fmt::format("P2P adjacency state TLV is {} bytes; want 1, 5, 11 or 15", n));
  }
  Reader r(value);
  P2PAdjState s;
  s.State = *r.U8();
  // Down, 2, is the highest known code.
  if (s.State > kP2PAdjStateDown) {
    return Fail(Code::kInvalid, fmt::format("P2P adjacency state code {} is unknown", s.State));
  }
  // The size check above already guarantees the bytes for this and the reads below.
  if (n >= 5) s.ExtLocalCircuitID = *r.U32();
  if (n >= 11) {
    isis::SystemID id;
    r.CopyTo(id.Bytes.data(), kSystemIDLength);
    s.NeighborSystemID = id;
  }
  if (n == 15) s.NeighborExtLocalCircuitID = *r.U32();
  return s;
}

TLV MarshalP2PAdjStateTLV(const P2PAdjState& state) {
  std::vector<uint8_t> v;
  v.push_back(state.State);
  auto put32 = [&v](uint32_t x) {
    // Most significant byte first: 5 is written as 00 00 00 05.
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
  };
  if (state.ExtLocalCircuitID) {
    put32(*state.ExtLocalCircuitID);
    // Fields are told apart only by the total length, so one may follow only if those before it
    // are present. A circuit ID without its system ID would give 9 bytes, which the decoder
    // refuses.
    if (state.NeighborSystemID) {
      v.insert(v.end(), state.NeighborSystemID->Bytes.begin(), state.NeighborSystemID->Bytes.end());
      if (state.NeighborExtLocalCircuitID) put32(*state.NeighborExtLocalCircuitID);
    }
  }
  // Braced initialisers are evaluated left to right, so the size is read before v is moved from.
  // It is at most 15.
  return TLV{kTLVP2PAdjState, static_cast<uint8_t>(v.size()), std::move(v)};
}

Result<Authentication> DecodeAuthenticationTLV(std::span<const uint8_t> value) {
  if (value.empty()) return Fail(Code::kInvalid, "empty authentication TLV");
  return Authentication{value[0], std::vector<uint8_t>(value.begin() + 1, value.end())};
}

}  // namespace lantix::isis
