// OPEN and NOTIFICATION readers and the OPEN writer of the receive-only speaker.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace lantix::bgp {

struct Capability {
  uint8_t Code = 0;
  std::vector<uint8_t> Value;
  bool operator==(const Capability&) const = default;
};

struct MultiprotoCapability {
  uint16_t AFI = 0;
  uint8_t SAFI = 0;
  bool operator==(const MultiprotoCapability&) const = default;
};

struct AddPathCap {
  uint16_t AFI = 0;
  uint8_t SAFI = 0;
  uint8_t Mode = 0;  // 1 receive, 2 send, 3 both
  bool operator==(const AddPathCap&) const = default;
};

struct OpenMessage {
  uint8_t Version = 0;
  uint16_t MyAS = 0;
  uint16_t HoldTime = 0;
  std::array<uint8_t, 4> BGPID{};
  std::vector<Capability> Capabilities;
  uint32_t FourByteASN = 0;
  std::vector<AddPathCap> AddPathCaps;
  bool ExtendedMsg = false;
  std::vector<MultiprotoCapability> MPCaps;

  bool operator==(const OpenMessage&) const = default;

  // Adds what one Capabilities optional parameter holds.
  Status parseCapabilities(std::span<const uint8_t> value);
};

struct Notification {
  uint8_t Code = 0;
  uint8_t Subcode = 0;
  std::vector<uint8_t> Data;
  bool operator==(const Notification&) const = default;
};

struct OpenParams {
  uint32_t LocalAS = 0;
  uint16_t HoldTime = 0;
  std::array<uint8_t, 4> BGPID{};
  std::vector<MultiprotoCapability> Families;  // at most 41
};

// The OPEN body, the bytes behind the 19-byte BGP header.
Result<OpenMessage> ParseOpen(std::span<const uint8_t> body);
Result<Notification> ParseNotification(std::span<const uint8_t> body);
// A complete OPEN message, header included.
std::vector<uint8_t> SerializeOpen(const OpenParams& params);

}  // namespace lantix::bgp
