// SR Policy and SRv6 views of a BGP-LS object, decoded from its NLRI and attribute.
// Both keep what they cannot interpret visible (notes, unconsumed TLV types, SRv6
// extension sub-TLVs) instead of dropping it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/bgp/linkstate.h"

namespace lantix::bgp {

struct LSSRv6Structure {
  uint8_t LocatorBlock = 0;
  uint8_t LocatorNode = 0;
  uint8_t Function = 0;
  uint8_t Argument = 0;
  bool operator==(const LSSRv6Structure&) const = default;
};

struct LSSRv6SID {
  std::string SID;
  uint16_t Behavior = 0;
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  uint8_t Weight = 0;
  std::vector<uint8_t> NeighborID;
  bool LAN = false;
  std::optional<LSSRv6Structure> Structure;
  std::vector<LinkStateTLV> Extensions;
  bool operator==(const LSSRv6SID&) const = default;
};

struct LSSRv6Locator {
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  uint32_t Metric = 0;
  std::vector<LinkStateTLV> Extensions;
  bool operator==(const LSSRv6Locator&) const = default;
};

struct LSSRv6Peer {
  uint8_t Flags = 0;
  uint8_t Weight = 0;
  uint32_t ASN = 0;
  std::string RouterID;
  bool operator==(const LSSRv6Peer&) const = default;
};

struct LSSRv6 {
  std::optional<uint16_t> CapabilityFlags;
  std::vector<int> Algorithms;
  std::map<std::string, uint8_t> NodeMSD;
  std::map<std::string, uint8_t> LinkMSD;
  std::optional<LSSRv6Locator> Locator;
  std::optional<uint8_t> PrefixFlags;
  std::optional<LSSRv6SID> EndSID;
  std::vector<LSSRv6SID> Adjacencies;
  std::vector<LSSRv6Peer> Peers;
  std::vector<uint8_t> Raw;
  std::string Error;
  bool operator==(const LSSRv6&) const = default;

  // The JSON object with the keys of the bus form ("capability_flags", ...).
  std::string JSON() const;
};

struct LSPolicyResult {
  std::optional<LSPolicy> Policy;  // absent when the identity failed
  std::optional<lantix::Error> Err;
};
// `attr` absent: the object carried no BGP-LS attribute.
LSPolicyResult DecodeLSPolicy(const LinkStateNLRI& nlri, std::optional<std::span<const uint8_t>> attr);

// Nothing (and no error) when the object carries no SRv6 content.
Result<std::optional<LSSRv6>> DecodeLSSRv6(const LinkStateNLRI& nlri, std::optional<std::span<const uint8_t>> attr);

}  // namespace lantix::bgp
