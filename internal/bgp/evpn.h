// L2VPN EVPN routes (AFI 25, SAFI 70) and the SRv6 service TLVs of the BGP
// Prefix-SID attribute (type 40), with the transposition that builds a route's
// service SID from the base SID and the route's label field.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace lantix::bgp {

struct EVPNRoute {
  uint8_t RouteType = 0;             // 1 to 5
  std::array<uint8_t, 8> RD{};       // as on the wire
  std::array<uint8_t, 10> ESI{};     // as on the wire; zero for route type 3
  uint32_t EthernetTag = 0;
  std::array<uint8_t, 6> MAC{};      // route type 2
  uint8_t MACLen = 0;                // bits, route type 2
  std::array<uint8_t, 16> IP{};      // IPv4 in the first 4 bytes
  uint8_t IPLen = 0;                 // address bits (types 2-4) or prefix length (type 5)
  bool IsIPv6 = false;
  // Each the raw 3-byte label field as one 24-bit number.
  std::array<uint32_t, 2> Labels{};
  bool Label2Present = false;

  bool operator==(const EVPNRoute&) const = default;

  Status parseEthernetAD(std::span<const uint8_t> body);
  Status parseMACIP(std::span<const uint8_t> body);
  Status parseIMET(std::span<const uint8_t> body);
  Status parseEthernetSegment(std::span<const uint8_t> body);
  Status parseIPPrefix(std::span<const uint8_t> body);
};

// Every route of an EVPN NLRI field in wire order; types other than 1-5 are skipped.
Result<std::vector<EVPNRoute>> ParseEVPNRoutes(std::span<const uint8_t> nlri);
Status AppendEVPNRoutes(std::span<const uint8_t> nlri, std::vector<EVPNRoute>& out);

struct SRv6ServiceStructure {
  uint8_t LocatorBlock = 0;
  uint8_t LocatorNode = 0;
  uint8_t Function = 0;
  uint8_t Argument = 0;
  uint8_t TranspositionLength = 0;
  uint8_t TranspositionOffset = 0;

  bool operator==(const SRv6ServiceStructure&) const = default;
};

struct SRv6Service {
  uint8_t Type = 0;  // 5 SRv6 L3 Service, 6 SRv6 L2 Service
  std::array<uint8_t, 16> BaseSID{};
  uint16_t Behavior = 0;
  uint8_t Flags = 0;
  std::optional<SRv6ServiceStructure> Structure;

  bool operator==(const SRv6Service&) const = default;
};

// Walks TLVs of a 1-byte type and a 2-byte length; the first visitor error ends it.
Status walkServiceTLVs(std::span<const uint8_t> data,
                       const std::function<Status(uint8_t, std::span<const uint8_t>)>& visit);

// The SRv6 services of a Prefix-SID attribute value, in wire order (no partial list).
Result<std::vector<SRv6Service>> ParseSRv6Services(std::span<const uint8_t> value);

// The service SID of one route, or why it cannot be built.
Result<std::array<uint8_t, 16>> ResolveEVPNServiceSID(const SRv6Service& svc, uint8_t route_type,
                                                      uint32_t ethernet_tag, uint32_t label);

}  // namespace lantix::bgp
