// The RIB road of a BMP session: the text forms of received routes and the
// hand-written encoder of `BGPRIBUpdateBatch` payloads. The encoder writes the same
// bytes as the generic JSON encoder of the bus payloads (a test holds them equal),
// straight from the decoded UPDATE: the texts shared by all routes of one UPDATE are
// written once, and a batch is cut into several payloads when it would pass the
// bus's maximum payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/bgp/update.h"
#include "internal/bmp/bmp.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::bmpserver {

std::string afiSafiToString(uint16_t afi, uint8_t safi);
// The family of the MP_REACH_NLRI, else of the MP_UNREACH_NLRI, else "ipv4".
std::string addressFamilyFromUpdate(const bgp::Update& u);
std::string parseMPNextHop(std::span<const uint8_t> nh, uint16_t afi);
std::string formatCommunities(const std::vector<uint32_t>& v);
std::string formatExtCommunities(const std::vector<uint64_t>& v);
std::string formatLargeCommunities(const std::vector<bgp::LargeCommunity>& v);
std::string originString(uint8_t origin);
bool isEndOfRIB(const bgp::Update& u);
bool hasEVPNRoutes(const bgp::Update& u);
bool hasLinkStateNLRI(const bgp::Update& u);
// The path length: an AS_SET counts 1, an AS_SEQUENCE its members, confederation
// segments nothing.
int64_t asPathLen(const std::vector<bgp::ASPathSegment>& segs);

// One announcement per classic NLRI prefix, one withdrawal per classic withdrawn
// prefix, then the MP_REACH_NLRI announcements and MP_UNREACH_NLRI withdrawals.
std::vector<bus::BGPRIBUpdate> buildRIBUpdates(const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                                               const std::string& af, const std::string& peer_db_id,
                                               const bmp::PerPeerHeader& hdr);

// The batch fields around the updates (views: the texts outlive the encoding call).
struct RIBBatchHeader {
  std::string_view Network;
  uint32_t ASN = 0;
  std::string_view RouterIP;
  std::string_view TargetID;
  Time Timestamp{};
};

// Appends the RFC 3339 text of `t` as FormatRFC3339 writes it.
void appendRFC3339(std::string& out, Time t);

// Appends the JSON text of `s` (quoted, escaped as the generic encoder does).
void appendJSONString(std::string& out, std::string_view s);

// Encodes the routes of one UPDATE as one or more complete batch payloads, each at
// most `max_payload` bytes unless a single route is larger; returns the number of
// routes written. The payloads are appended to `out`.
size_t EncodeRIBBatches(const RIBBatchHeader& h, const bgp::Update& u, const std::string& peer, uint32_t peer_as,
                        const std::string& af, const std::string& peer_db_id, bool loc_rib, size_t max_payload,
                        std::vector<std::string>& out);

// The same encoder over built records (one payload, no cut).
std::string EncodeRIBBatch(const bus::BGPRIBUpdateBatch& b);

}  // namespace lantix::bmpserver
