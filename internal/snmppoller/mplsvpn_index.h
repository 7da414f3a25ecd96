// Cell names of the MPLS/VPN tables: the column and index components after a table
// entry, and the VRF-name indexes of the L3VPN tables in their standard form (length
// first) and in frr's (length implied). No dependencies, so fuzz targets link it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantix::snmppoller {

// The index after `root.` in `name`, either with or without its leading dot.
std::optional<std::string_view> indexAfter(std::string_view name, std::string_view root);
// A whole decimal number.
bool parseUint(std::string_view s, uint64_t& out);

// The column and the index components after `entry.` in `name`: at least two decimal
// components, each within 32 bits unsigned; nullopt when the name is malformed.
std::optional<std::pair<uint32_t, std::vector<uint32_t>>> splitL3VpnOID(std::string_view name,
                                                                         std::string_view entry);
// The VRF name of a VRF-table or performance-table index. The standard form carries
// the name's length first and nothing after the name; frr leaves the length out, so
// the whole index is the name, whose octets must then be printable (which keeps a
// standard index with too few octets from reading as a name).
struct L3VpnIndex {
  std::string name;
};
std::optional<L3VpnIndex> decodeL3VpnVrfIndex(const std::vector<uint32_t>& idx);
// The route-target table: the name, then the route target's index and its type; frr
// writes the index as four octets after a name of implied length.
struct L3VpnRTIndex {
  std::string name;
  uint32_t rtIndex = 0;
  uint32_t rtType = 0;
};
std::optional<L3VpnRTIndex> decodeL3VpnRTIndex(const std::vector<uint32_t>& idx);

}  // namespace lantix::snmppoller
