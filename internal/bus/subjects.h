// The subject scheme of the bus. Every subject begins with "lantix."; per-area
// subjects end in the area key
//
//   <network>.<AS>.<domain>.<protocol>-<process ID>-<address family>.area-<area>
//
// and the BMP feeds end in <network>.<AS>.<router address>.
//
// Names come from operators, so a builder never lets one of its inputs change the
// shape of the subject: inside a single-token input (network, domain, protocol,
// process ID, address family, network ID, service, level) every ".", "*", ">",
// white space or control character becomes "_", and an empty token becomes "_"
// (the server silently drops messages whose subject has an empty token). Protocol
// and process ID also turn "-" into "_", since "-" separates them inside the
// protocol token. The area and router addresses are dotted by nature, so there
// dots stay and only the other characters are replaced, segment by segment. Normal
// inputs come out exactly as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantix::bus {

// ---- fixed subjects ----
inline constexpr std::string_view kHeartbeatSubject = "lantix.heartbeat";
inline constexpr std::string_view kAreaHealthSubject = "lantix.area.health";
inline constexpr std::string_view kTopologyDiffSubject = "lantix.topology.diff";
inline constexpr std::string_view kEventSubject = "lantix.event";
inline constexpr std::string_view kIncidentSubject = "lantix.incident";
inline constexpr std::string_view kAlertsSubject = "lantix.alerts";
inline constexpr std::string_view kBGPDiffSubject = "lantix.bgp.diff";
inline constexpr std::string_view kEnrichmentUpdatedSubject = "lantix.enrichment.updated";
inline constexpr std::string_view kSNMPDiscoverNowSubject = "lantix.snmp.discover_now";
inline constexpr std::string_view kTrafficBoostSubject = "lantix.traffic.boost";
inline constexpr std::string_view kL2CrawlTriggerSubject = "lantix.l2.crawl.trigger";
inline constexpr std::string_view kBGPLSIngestReadySubject = "lantix.bgpls.ingest.ready";
inline constexpr std::string_view kServiceHeartbeatSubject = "lantix.service.heartbeat";
inline constexpr std::string_view kBMPTargetUpdatedSubject = "lantix.config.bmp_target.updated";
inline constexpr std::string_view kBGPLSPeerUpdatedSubject = "lantix.config.bgpls_peer.updated";
inline constexpr std::string_view kASUpdatedSubject = "lantix.config.as.updated";
inline constexpr std::string_view kDNSRefreshSubject = "lantix.dns.refresh";
// The hand-off of RIB batches from the BMP server to the engine: the engine grants
// credit (what it has taken of each session's numbered stream) on the first; the BMP
// server asks on the second, in order behind its batches, whether all it sent arrived.
inline constexpr std::string_view kBMPCreditSubject = "lantix.bmp.credit";
inline constexpr std::string_view kBGPProbeSubject = "lantix.bgp.probe";

// ---- prefixes of the built subjects (a subscriber appends ">" or a key) ----
inline constexpr std::string_view kTopologyPrefix = "lantix.topology.";
inline constexpr std::string_view kLSDBPrefix = "lantix.lsdb.";
inline constexpr std::string_view kAdjacencyPrefix = "lantix.adjacency.";
inline constexpr std::string_view kBGPPrefix = "lantix.bgp.";
inline constexpr std::string_view kBGPRIBPrefix = "lantix.bgp.rib.";
inline constexpr std::string_view kBGPPeerPrefix = "lantix.bgp.peer.";
inline constexpr std::string_view kBGPSyncPrefix = "lantix.bgp.sync.";
inline constexpr std::string_view kBGPStatsPrefix = "lantix.bgp.stats.";
inline constexpr std::string_view kEVPNRIBPrefix = "lantix.evpn.rib.";
inline constexpr std::string_view kBGPLSRIBPrefix = "lantix.bgpls.rib.";
inline constexpr std::string_view kMPLSTunnelDiffPrefix = "lantix.mpls.tunnel.diff.";
inline constexpr std::string_view kMPLSL3VPNDiffPrefix = "lantix.mpls.l3vpn.diff.";
inline constexpr std::string_view kMPLSPWDiffPrefix = "lantix.mpls.pw.diff.";
inline constexpr std::string_view kEigrpNeighborDiffPrefix = "lantix.eigrp.neighbor.diff.";
inline constexpr std::string_view kL2DiffPrefix = "lantix.l2.diff.";
inline constexpr std::string_view kTrafficPrefix = "lantix.traffic.";
inline constexpr std::string_view kLogsPrefix = "lantix.logs.";

// ---- per-area subjects; an empty address family is written "ipv4"; never fail ----
std::string TopologySubject(std::string_view network, uint32_t asn, std::string_view domain,
                            std::string_view protocol, std::string_view process_id,
                            std::string_view address_family, std::string_view area);
std::string LSDBSubject(std::string_view network, uint32_t asn, std::string_view domain,
                        std::string_view protocol, std::string_view process_id,
                        std::string_view address_family, std::string_view area);
std::string AdjacencySubject(std::string_view network, uint32_t asn, std::string_view domain,
                             std::string_view protocol, std::string_view process_id,
                             std::string_view address_family, std::string_view area);

// ---- BMP feeds: prefix + network name "." AS in decimal "." router address ----
std::string BGPRIBSubject(std::string_view network, uint32_t asn, std::string_view router);
std::string BGPPeerSubject(std::string_view network, uint32_t asn, std::string_view router);
std::string BGPSyncSubject(std::string_view network, uint32_t asn, std::string_view router);
std::string BGPStatsSubject(std::string_view network, uint32_t asn, std::string_view router);
std::string EVPNRIBSubject(std::string_view network, uint32_t asn, std::string_view router);
std::string BGPLSRIBSubject(std::string_view network, uint32_t asn, std::string_view router);

// ---- per-network diffs: prefix + network ID ----
std::string MPLSTunnelDiffSubject(std::string_view network_id);
std::string MPLSL3VPNDiffSubject(std::string_view network_id);
std::string MPLSPWDiffSubject(std::string_view network_id);
std::string EigrpNeighborDiffSubject(std::string_view network_id);
std::string L2DiffSubject(std::string_view network_id);

// "lantix.traffic." + router ID (dotted, kept as a tail).
std::string TrafficSubject(std::string_view router_id);
// "lantix.logs." + service + "." + level.
std::string LogsSubject(std::string_view service, std::string_view level);

}  // namespace lantix::bus
