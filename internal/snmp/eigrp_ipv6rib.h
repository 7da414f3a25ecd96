// The installed IPv6 EIGRP routes of a router, read from the RFC 4292 forwarding table
// (inetCidrRouteTable, IPv6 destinations only), and the comparison of each IPv6
// topology route with them: which of its next hops the router installed, whether its
// own successor is among them and which device sits behind each.
//
// IPv6 successors are link-local, so a next hop means something only together with
// the interface it leaves through; a neighbour address seen on two interfaces cannot
// be pinned and lowers the evidence instead of guessing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/eigrp_walk.h"
#include "internal/store/eigrp.h"

namespace lantix::snmp {

inline constexpr std::string_view kInetCidrRouteEntry = ".1.3.6.1.2.1.4.24.7.1";
inline constexpr size_t kIPv6RIBMaxIndex = 1408;
inline constexpr size_t kIPv6RIBMaxRows = 20000;

// One installed next hop. The zero via (no address, ifIndex 0) stands for a neighbour
// address that is unknown or ambiguous.
struct eigrpIPv6Via {
  bool valid = false;
  std::array<uint8_t, 16> address{};
  int64_t ifIndex = 0;
  std::string Text() const;
  auto operator<=>(const eigrpIPv6Via&) const = default;
};

// Destination prefix text and next hop (invalid when the row has none).
struct ipv6RIBIndex {
  std::string prefix;
  eigrpIPv6Via nextHop;  // ifIndex unset
};
Result<ipv6RIBIndex> parseIPv6RIBIndex(std::string_view index);

// The IPv6 RIB evidence of the device's one IPv6 EIGRP process.
struct eigrpIPv6RIB {
  uint64_t vpnID = 0;
  uint64_t asNumber = 0;
  std::map<std::string, std::vector<eigrpIPv6Via>> routes;  // sorted vias per prefix
  std::map<eigrpIPv6Via, std::string> viaDevice;
  std::map<std::array<uint8_t, 16>, eigrpIPv6Via> peerVia;
};

// Prefix text → its installed EIGRP vias, sorted by address then ifIndex.
Result<std::map<std::string, std::vector<eigrpIPv6Via>>> walkEigrpIPv6RIB(const Context& ctx, client::SNMPClient& c);

// Ties the record's vias to the neighbour rows of the same pass and the devices found
// behind their interfaces. Does nothing without a record.
void bindEigrpIPv6RIB(eigrpIPv6RIB* rib, const std::vector<eigrpPeerRow>& peers,
                      const std::map<int64_t, std::string>* remote_by_if);
// The route's IPv6 evidence: installed next-hop set, installed flag, successor device.
void attachEigrpIPv6RIB(const eigrpIPv6RIB* rib, store::EigrpRoute& r, uint64_t vpn_id, uint64_t as_number);

}  // namespace lantix::snmp
