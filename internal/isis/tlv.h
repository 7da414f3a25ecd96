// The TLV layer of IS-IS PDUs: the TLV record, walking and writing TLV sequences,
// and the builders of the TLVs the collector sends (1, 129, 132, 137).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ipaddr.h"
#include "internal/isis/bytes.h"
#include "internal/isis/ids.h"

namespace lantix::isis {

// TLV codes this library reads or writes.
inline constexpr uint8_t kTLVAreaAddresses = 1;
inline constexpr uint8_t kTLVPadding = 8;
inline constexpr uint8_t kTLVLSPEntries = 9;
inline constexpr uint8_t kTLVAuthentication = 10;
inline constexpr uint8_t kTLVExtISReachability = 22;
inline constexpr uint8_t kTLVSRv6Locator = 27;
inline constexpr uint8_t kTLVProtocolsSupported = 129;
inline constexpr uint8_t kTLVIPInterfaceAddress = 132;
inline constexpr uint8_t kTLVTERouterID = 134;
inline constexpr uint8_t kTLVExtIPReachability = 135;
inline constexpr uint8_t kTLVHostname = 137;
inline constexpr uint8_t kTLVIPv6TERouterID = 140;
inline constexpr uint8_t kTLVMTISNeighbors = 222;
inline constexpr uint8_t kTLVIPv6InterfaceAddress = 232;
inline constexpr uint8_t kTLVMTIPReachability = 235;
inline constexpr uint8_t kTLVIPv6Reachability = 236;
inline constexpr uint8_t kTLVMTIPv6Reachability = 237;
inline constexpr uint8_t kTLVP2PAdjState = 240;
inline constexpr uint8_t kTLVRouterCapability = 242;

// Network layer protocol identifiers of TLV 129.
inline constexpr uint8_t kNLPIDIPv4 = 0xCC;
inline constexpr uint8_t kNLPIDIPv6 = 0x8E;

inline constexpr size_t kMaxTLVValue = 255;

// One TLV or sub-TLV. `Length` is the value's length as carried.
struct TLV {
  uint8_t Type = 0;
  uint8_t Length = 0;
  std::vector<uint8_t> Value;

  bool operator==(const TLV&) const = default;
};

// Builds a TLV; an error when the value exceeds 255 bytes.
Result<TLV> MakeTLV(uint8_t type, std::span<const uint8_t> value);

// Reads a sequence of TLVs that must fill `data` exactly: a TLV whose value runs
// past the end is an error ("truncated TLV %d at offset %d: length %d, %d bytes left").
Result<std::vector<TLV>> ParseTLVs(std::span<const uint8_t> data);

// Reads TLVs until the data ends or a TLV would run past it; the complete TLVs
// before that point are returned. For sub-TLV lists whose damage stays local.
std::vector<TLV> ParseTLVsLenient(std::span<const uint8_t> data);

// Writes type, length and value; false (writer failed) when it does not fit or the
// value's size does not match `Length`.
bool WriteTLV(Writer& w, const TLV& tlv);

// The first TLV of `type`, or null.
const TLV* FindTLV(std::span<const TLV> tlvs, uint8_t type);

// TLV 1 with each area address as length byte and bytes. Errors for an empty list,
// an address of 0 or more than 13 bytes, or a value beyond 255 bytes.
Result<TLV> MarshalAreaAddressesTLV(std::span<const AreaAddress> areas);
// TLV 129 with the NLPIDs in the given order.
Result<TLV> MarshalProtocolsSupportedTLV(std::span<const uint8_t> nlpids);
// TLV 132 with 4 bytes per address. IPv4 and IPv4-mapped IPv6 addresses are
// accepted; any other address is an error.
Result<TLV> MarshalIPInterfaceAddressTLV(std::span<const IPAddr> addrs);
// TLV 137 carrying the name (1 to 255 bytes).
Result<TLV> MarshalHostnameTLV(std::string_view name);

}  // namespace lantix::isis
