// Private pieces shared by the layer-2 store files: the one column list every
// neighbour-row read selects and its scanner, and the network-scope test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/l2.h"
#include "internal/store/postgres/db.h"

namespace lantix::store::postgres::l2 {

// Columns of a neighbour row (alias `ln`), in the scanner's order.
inline constexpr std::string_view kNeighborColumns =
    "ln.id::text, ln.local_device_id::text, ln.local_if_index, ln.local_port_name, ln.remote_device_id::text, "
    "ln.remote_chassis_id, ln.remote_port_id, COALESCE(ln.remote_port_descr, ''), COALESCE(ln.remote_sys_name, ''), "
    "COALESCE(host(ln.remote_mgmt_ip), ''), COALESCE(ln.remote_capabilities, 0), COALESCE(ln.remote_platform, ''), "
    "COALESCE(ln.remote_software_version, ''), ln.remote_native_vlan, COALESCE(ln.lag_if_name, ''), ln.protocol, "
    "ln.network_id::text, ln.hidden, ln.first_seen, ln.last_seen";
inline constexpr size_t kNeighborColumnCount = 20;

Status ScanNeighbor(const Row& row, store::L2Neighbor& n);
Result<std::vector<store::L2Neighbor>> ScanNeighbors(const Rows& rows, std::string_view scan_phrase);

// True when device `device` lies in the scope of network `network` (a UUID-valued SQL
// expression; null puts no device in scope): a layer-2 membership in it, or a
// membership of an area whose hierarchy leads to it.
std::string InNetworkScope(std::string_view device, std::string_view network);

}  // namespace lantix::store::postgres::l2
