// Decoders of the small TLVs: area addresses (1), protocols supported (129),
// interface addresses (132, 232), TE router IDs (134, 140), hostname (137), the
// point-to-point three-way adjacency (240) and authentication (10).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/isis/ids.h"
#include "internal/isis/tlv.h"

namespace lantix::isis {

// Each address as a length byte and 1 to 13 bytes; an error for an empty value, a
// zero or over-long address, or one that runs past the value.
Result<std::vector<AreaAddress>> DecodeAreaAddressesTLV(std::span<const uint8_t> value);
// The NLPIDs, one per byte.
std::vector<uint8_t> DecodeProtocolsSupportedTLV(std::span<const uint8_t> value);
// IPv4 addresses of 4 bytes (TLV 132) / IPv6 addresses of 16 bytes (TLV 232); an
// error when the value is not a whole number of addresses.
Result<std::vector<IPAddr>> DecodeIPInterfaceAddressTLV(std::span<const uint8_t> value);
Result<std::vector<IPAddr>> DecodeIPv6InterfaceAddressTLV(std::span<const uint8_t> value);
// TLV 134 (exactly 4 bytes) / TLV 140 (exactly 16 bytes).
Result<IPAddr> DecodeTERouterIDTLV(std::span<const uint8_t> value);
Result<IPAddr> DecodeIPv6TERouterIDTLV(std::span<const uint8_t> value);
// TLV 137: the name as carried (1 to 255 bytes).
Result<std::string> DecodeHostnameTLV(std::span<const uint8_t> value);

// Three-way adjacency state codes of TLV 240.
inline constexpr uint8_t kP2PAdjStateUp = 0;
inline constexpr uint8_t kP2PAdjStateInitializing = 1;
inline constexpr uint8_t kP2PAdjStateDown = 2;

// The value of TLV 240: the sender's state and extended local circuit ID, and what
// it knows of its neighbour (ours).
struct P2PAdjState {
  uint8_t State = kP2PAdjStateDown;
  std::optional<uint32_t> ExtLocalCircuitID;
  std::optional<isis::SystemID> NeighborSystemID;
  std::optional<uint32_t> NeighborExtLocalCircuitID;
  bool operator==(const P2PAdjState&) const = default;
};

// Lengths 1, 5, 11 and 15 are valid; a state code above 2 is an error.
Result<P2PAdjState> DecodeP2PAdjStateTLV(std::span<const uint8_t> value);
// Writes the fields that are set, in order (the neighbour's circuit ID only with
// its system ID).
TLV MarshalP2PAdjStateTLV(const P2PAdjState& state);

// Authentication types of TLV 10.
inline constexpr uint8_t kAuthTypeCleartext = 1;
inline constexpr uint8_t kAuthTypeCryptographic = 3;  // key ID and HMAC-SHA digest
inline constexpr uint8_t kAuthTypeHMACMD5 = 54;

struct Authentication {
  uint8_t Type = 0;
  std::vector<uint8_t> Value;  // the bytes after the type
};

// An error for an empty value.
Result<Authentication> DecodeAuthenticationTLV(std::span<const uint8_t> value);

}  // namespace lantix::isis
