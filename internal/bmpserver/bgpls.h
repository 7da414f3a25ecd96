// The BGP-LS object builder: the BGP-LS content of one parsed UPDATE as the flat
// objects of a `BGPLSObjectBatch`, one per usable NLRI, keyed by the NLRI's key hash.
// Both BGP-LS receivers use it (the BMP sessions and the direct BGP-LS speaker). A
// pure computation: the caller owns the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bgp/linkstate.h"
#include "internal/bgp/update.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bmpserver {

struct BGPLSBuild {
  std::vector<bus::BGPLSObjectUpdate> Objects;  // reachable first, then withdrawn, each in wire order
  int Malformed = 0;  // NLRI that failed the syntactic check: no object
  int Undecoded = 0;  // NLRI of a type the reader does not decode: no object
};

// The objects of the UPDATE's MP_REACH_NLRI (reachable) and MP_UNREACH_NLRI
// (withdrawn) BGP-LS NLRI. The raw bytes of each NLRI that becomes an object move into
// that object instead of being copied: afterwards those NLRI hold no raw bytes and no
// descriptors. Everything else in the update is left as it was.
BGPLSBuild BuildBGPLSUpdates(bgp::Update& update);

// Fills the attribute-derived and descriptor fields of a reachable object whose
// identity fields are set. `attr_missing`: the UPDATE carried no BGP-LS attribute
// bytes (none, or discarded by the reader); `attr` is then empty.
void decomposeBGPLSObject(const bgp::LinkStateNLRI& nlri, std::span<const uint8_t> attr, bool attr_missing,
                          bus::BGPLSObjectUpdate& obj);

// The node's SR capability record (SR capabilities, local block, algorithms, node
// MSD), or none when the attribute holds none of the four.
std::optional<bus::BGPLSSRCapabilityUpdate> bgplsSRCapability(std::span<const uint8_t> attr);

// The node name without NUL characters; a name of 256 code points or more (each
// byte of an invalid sequence counting as one) is cut to its first 255, invalid bytes
// among them becoming U+FFFD. A shorter name comes back unchanged.
std::string bgplsSanitizeNodeName(std::string_view name);

// "router", "pseudonode" or "unknown" for an IGP router identifier of `length` bytes
// under the NLRI's protocol identifier.
std::string_view bgplsRouterKind(uint8_t protocol_id, size_t length);
// The metric label of an NLRI type: "node", "link", "prefix-v4", "prefix-v6",
// "sr-policy", "srv6-sid" or "other".
std::string_view bgplsObjectKind(uint16_t nlri_type);

}  // namespace lantix::bmpserver
