// BGP-LS NLRI (AFI 16388, SAFI 71): framing, a syntactic body check, descriptor
// accessors, and the identities of SR Policy candidate paths and SRv6 SIDs.
//
// Each NLRI owns one copy of its wire bytes (`Raw`); its descriptor TLVs are kept as
// offsets into that copy, so moving or copying an NLRI never leaves them dangling.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace lantix::bgp {

// One TLV as a record keeps it: type and a copy of the value.
struct LinkStateTLV {
  uint16_t Type = 0;
  std::vector<uint8_t> Value;

  bool operator==(const LinkStateTLV&) const = default;
};

// One TLV located inside a byte string that the holder owns: the value is the
// `Length` bytes at `Offset`.
struct LinkStateTLVRef {
  uint16_t Type = 0;
  uint32_t Offset = 0;
  uint16_t Length = 0;

  std::span<const uint8_t> ValueIn(std::span<const uint8_t> base) const { return base.subspan(Offset, Length); }
  bool operator==(const LinkStateTLVRef&) const = default;
};

struct LSPolicyState {
  uint8_t Priority = 0;
  uint16_t Flags = 0;
  uint32_t Preference = 0;
  bool operator==(const LSPolicyState&) const = default;
};

struct LSPolicySegment {
  uint8_t Type = 0;
  uint16_t Flags = 0;
  std::string EncodedSID;  // SRv6 SID text, empty when none
  std::optional<uint32_t> Label;
  bool SIDPresent = false;
  std::vector<uint8_t> Raw;
  bool operator==(const LSPolicySegment&) const = default;
};

struct LSPolicySegmentList {
  uint16_t Flags = 0;
  uint16_t MTID = 0;
  uint8_t Algorithm = 0;
  uint32_t Weight = 0;
  std::vector<LSPolicySegment> Segments;
  bool operator==(const LSPolicySegmentList&) const = default;
};

// An SR Policy candidate path: identity from the NLRI, the rest from the attribute.
struct LSPolicy {
  std::string WireFormat;  // "rfc9857" or "junos-legacy-v6"
  std::string HeadendIPv4;
  std::string HeadendIPv6;
  uint8_t Origin = 0;
  std::string Endpoint;
  uint32_t Color = 0;
  uint32_t OriginatorASN = 0;
  std::string OriginatorAddress;
  uint32_t Discriminator = 0;
  std::string CandidateName;
  std::string PolicyName;
  std::optional<LSPolicyState> State;
  std::vector<LSPolicySegmentList> SegmentLists;
  std::vector<uint8_t> AttributesRaw;
  std::vector<std::string> Notes;
  std::vector<uint16_t> UnconsumedTLVs;
  bool operator==(const LSPolicy&) const = default;

  // The JSON object with the keys of the bus form ("wire_format", ...).
  std::string JSON() const;
};

struct LinkStateNLRI {
  uint32_t PathID = 0;
  uint16_t Type = 0;  // 1 node, 2 link, 3 IPv4 prefix, 4 IPv6 prefix, 5 SR Policy, 6 SRv6 SID
  uint8_t ProtocolID = 0;
  uint64_t Identifier = 0;
  std::vector<uint8_t> Raw;  // type, length and body as received, without the path id
  std::vector<LinkStateTLVRef> Descriptors;  // offsets into Raw
  bool Undecoded = false;
  bool Malformed = false;

  bool operator==(const LinkStateNLRI&) const = default;

  // SHA-256 of Raw.
  std::array<uint8_t, 32> KeyHash() const;

  std::span<const uint8_t> RawView() const { return Raw; }
  std::span<const uint8_t> ValueOf(const LinkStateTLVRef& t) const { return t.ValueIn(Raw); }

  std::optional<std::span<const uint8_t>> Descriptor(uint16_t type) const;
  std::optional<std::span<const uint8_t>> LocalNodeSubTLV(uint16_t type) const;
  std::optional<std::span<const uint8_t>> RemoteNodeSubTLV(uint16_t type) const;
  std::optional<uint32_t> LocalASN() const;
  std::optional<std::span<const uint8_t>> LocalIGPRouterID() const;
  std::optional<std::span<const uint8_t>> RemoteIGPRouterID() const;
  std::optional<uint32_t> OSPFAreaID() const;
  std::optional<std::pair<uint32_t, uint32_t>> LinkIdentifiers() const;
  std::optional<std::array<uint8_t, 4>> IPv4InterfaceAddress() const;
  std::optional<std::array<uint8_t, 4>> IPv4NeighborAddress() const;
  std::optional<std::array<uint8_t, 16>> IPv6InterfaceAddress() const;
  std::optional<std::array<uint8_t, 16>> IPv6NeighborAddress() const;
  std::optional<uint16_t> MTID() const;
  std::optional<uint8_t> OSPFRouteType() const;
  struct LSPrefix {
    std::array<uint8_t, 16> IP{};  // bits beyond Length as received
    uint8_t Length = 0;
    bool IsIPv6 = false;
    bool operator==(const LSPrefix&) const = default;
  };
  std::optional<LSPrefix> Prefix() const;

  Result<LSPolicy> SRPolicyDescriptor() const;
  std::optional<std::array<uint8_t, 16>> SRv6SID() const;

 private:
  std::optional<std::span<const uint8_t>> nodeSubTLV(uint16_t outer, uint16_t type) const;
  std::optional<std::array<uint8_t, 4>> addr4(uint16_t type) const;
  std::optional<std::array<uint8_t, 16>> addr16(uint16_t type) const;
};

// Every NLRI of one MP_REACH / MP_UNREACH field, in wire order. On a framing fault
// the error comes back together with the NLRI read before it.
struct LinkStateParse {
  std::vector<LinkStateNLRI> NLRI;
  std::optional<Error> Err;
};
LinkStateParse ParseLinkStateNLRI(std::span<const uint8_t> field, bool add_path);

}  // namespace lantix::bgp
