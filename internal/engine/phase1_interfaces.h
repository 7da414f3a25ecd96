// Pure rules of phase 1's interface step: masks, interface networks and the match of
// a link-state interface to a row the SNMP poller enriched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/store/topology.h"

namespace lantix::engine {

// An address prefix with the bits beyond its length cleared.
struct ipPrefix {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4
  int bits = 0;
  bool operator==(const ipPrefix&) const = default;
  std::string String() const;
};

// The prefix of a text such as "10.0.0.0/24" or "fd00::/64", cut to its own length;
// nothing when it does not parse.
std::optional<ipPrefix> parsePrefix(std::string_view text);

// The number of one bits of a mask in address form (255.255.255.0 gives 24). An IPv4
// mask, also in IPv4-mapped IPv6 form, counts its 4 bytes, any other its 16; the
// bits are counted, not tested for contiguity (255.0.255.0 gives 16). Nothing when
// the text is no address.
std::optional<int> maskBits(std::string_view mask);

// The network of an interface address and mask: both non-empty, the address parses
// (an IPv6 zone is dropped), the mask gives at most 32 bits for an IPv4 address and
// at most 128 for an IPv6 one; the address cut to that many bits.
std::optional<ipPrefix> interfaceNetwork(std::string_view address, std::string_view mask);

// The enriched row (an interface the SNMP poller named) that a link-state interface
// denotes, skipping rows already claimed in `matched`: first by segment network, then
// by peer and interface identifier, then by peer alone; none for an empty peer that
// the segment network did not match.
const store::Interface* matchEnrichedInterface(std::string_view peer_id, std::string_view segment_network,
                                               int if_index, const std::vector<store::Interface>& rows,
                                               const std::unordered_set<std::string>& matched);

// Whether the address-keyed upsert of `row` over the stored row of its device,
// address and area would leave every column but last_seen and updated_at as it is:
// an empty mask or peer system ID keeps the stored one, the peer ID, cost and link
// type are replaced. A stored cost of 0 or an empty link type may be a null the read
// folded, so those count as changed.
bool interfaceRowUnchanged(const store::Interface& stored, const store::Interface& row);

}  // namespace lantix::engine
