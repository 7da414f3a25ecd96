// The EVPN lane of a BMP session: EVPN routes of an UPDATE as `EVPNRouteUpdate`
// records with their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/bgp/update.h"
#include "internal/bmp/bmp.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::bmpserver {

std::string formatMPNextHop(std::span<const uint8_t> nh);
std::string formatRD(const std::array<uint8_t, 8>& rd);
std::string formatESI(const std::array<uint8_t, 10>& esi);
std::string formatEVPNIP(const bgp::EVPNRoute& r);
std::vector<std::string> extractRouteTargets(const std::vector<uint64_t>& ext);
std::vector<bus::EVPNRouteUpdate> buildEVPNUpdates(const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                                   const bmp::PerPeerHeader& hdr);
// The identity of one EVPN route of a peer, for counting distinct routes.
uint64_t evpnRouteKey(const std::string& peer, const bgp::EVPNRoute& r);

}  // namespace lantix::bmpserver
