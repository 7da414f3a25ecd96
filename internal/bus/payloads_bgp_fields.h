// The field descriptions of the BGP family's payloads (payloads_bgp.h,
// payloads_bgpls.h); see payload_fields.h.
#pragma once

#include <tuple>

#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"

namespace lantix::bus::fields {

// The identity every message of a monitored router starts with.
template <typename E>
constexpr auto RouterHeaderFields() {
  // Spells out the five keys that PutRouterHeader writes, in the same order. E can't be deduced,
  // as there are no arguments, so callers name it; any struct with these five members fits, since
  // only member pointers are taken. The result is a tuple, so a description has to splice it in
  // with std::tuple_cat: placed inside std::tuple{...} with other fields, it would become one
  // nested element instead of five fields.
  return std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp), Always("network", &E::Network),
                    Always("asn", &E::ASN), Always("router_ip", &E::RouterIP)};
}

// ---- RIB batches ----

LANTIX_DESCRIBE(BGPRIBUpdate, std::tuple{
                                  Always("peer_ip", &E::PeerIP),
                                  Always("peer_as", &E::PeerAS),
                                  OmitEmpty("peer_db_id", &E::PeerDBID),
                                  Always("address_family", &E::AddressFamily),
                                  Always("prefix", &E::Prefix),
                                  OmitEmpty("path_id", &E::PathID),
                                  OmitEmpty("next_hop", &E::NextHop),
                                  OmitEmpty("as_path", &E::ASPath),
                                  OmitEmpty("as_path_len", &E::ASPathLen),
                                  OmitEmpty("origin", &E::Origin),
                                  OmitEmpty("local_pref", &E::LocalPref),
                                  Always("local_pref_set", &E::LocalPrefSet),
                                  OmitEmpty("med", &E::MED),
                                  OmitEmpty("origin_as", &E::OriginAS),
                                  OmitEmpty("communities", &E::Communities),
                                  OmitEmpty("ext_communities", &E::ExtCommunities),
                                  OmitEmpty("large_communities", &E::LargeCommunities),
                                  Always("is_withdrawn", &E::IsWithdrawn),
                                  OmitEmpty("is_loc_rib", &E::IsLocRIB),
                              });

// std::tuple_cat flattens the header and the struct's two own keys into one tuple of seven fields,
// type first and updates last. The order matches to_json for the same struct. Both own keys are
// Always, so a session without target still shows an empty target_id.
LANTIX_DESCRIBE(BGPRIBUpdateBatch, std::tuple_cat(RouterHeaderFields<E>(), std::tuple{Always("target_id", &E::TargetID),
                                                                                      Always("updates", &E::Updates)}));

// ---- peer state, sync, statistics ----

// A peer coming up writes its up-only keys even when they are empty.
constexpr bool PeerUp(const BGPPeerStateEvent& e) { return e.State == kBGPPeerStateUp; }

// PeerUp is passed, not called: it takes the whole event, because whether an empty local_ip may be
// dropped depends on another field, State. With LocalAS 0, to_json writes "local_as":0 for "up"
// and no key for "down". Five keys carry the predicate, and state sits in the middle of them, so
// they can't be grouped without changing the key order. prefixes_received goes without it and is
// dropped at 0 in both states.
LANTIX_DESCRIBE(BGPPeerStateEvent, std::tuple_cat(RouterHeaderFields<E>(),
                                                  std::tuple{
                                                      Always("target_id", &E::TargetID),
                                                      Always("peer_ip", &E::PeerIP),
                                                      Always("peer_as", &E::PeerAS),
                                                      OmitEmpty("local_ip", &E::LocalIP, PeerUp),
                                                      OmitEmpty("local_as", &E::LocalAS, PeerUp),
                                                      Always("state", &E::State),
                                                      OmitEmpty("address_families", &E::AddressFamilies, PeerUp),
                                                      OmitEmpty("add_path_negotiated", &E::AddPathNegotiated, PeerUp),
                                                      OmitEmpty("peer_router_id", &E::PeerRouterID, PeerUp),
                                                      OmitEmpty("prefixes_received", &E::PrefixesReceived),
                                                  }));

// The two counts are Always because 0 is a result in its own right: a router with 10 IPv4 prefixes
// and no IPv6 ones still reports "prefix_count_ipv6":0. session_start is different: 0 is dropped,
// so a reader must take a missing key as 0.
LANTIX_DESCRIBE(BGPRIBSyncEvent,
                std::tuple_cat(RouterHeaderFields<E>(), std::tuple{
                                                            Always("target_id", &E::TargetID),
                                                            Always("prefix_count_ipv4", &E::PrefixCountIPv4),
                                                            Always("prefix_count_ipv6", &E::PrefixCountIPv6),
                                                            OmitEmpty("session_start", &E::SessionStart),
                                                        }));

// Eight keys of its own follow the five of the header. The four counters up to as_path_loops are
// kept at 0, but updates_received is dropped, so a message that never set it and one whose count
// was 0 look the same to a reader.
LANTIX_DESCRIBE(BGPStatsEvent,
                std::tuple_cat(RouterHeaderFields<E>(), std::tuple{
                                                            Always("target_id", &E::TargetID),
                                                            Always("peer_ip", &E::PeerIP),
                                                            Always("peer_as", &E::PeerAS),
                                                            Always("adj_rib_in", &E::AdjRIBIn),
                                                            Always("loc_rib", &E::LocRIB),
                                                            Always("prefixes_rejected", &E::PrefixesRejected),
                                                            Always("as_path_loops", &E::ASPathLoops),
                                                            OmitEmpty("updates_received", &E::UpdatesReceived),
                                                        }));

// ---- EVPN ----

LANTIX_DESCRIBE(SRv6ServiceEvent, std::tuple{
                                      OmitEmpty("sid", &E::SID),
                                      OmitEmpty("base_sid", &E::BaseSID),
                                      Always("behavior", &E::Behavior),
                                      Always("service_type", &E::ServiceType),
                                      Always("raw_label", &E::RawLabel),
                                      Always("status", &E::Status),
                                      OmitEmpty("reason", &E::Reason),
                                  });

// srv6_services comes first, before the peer, as in to_json. Only five keys are certain to appear:
// peer_ip, peer_as, route_type, rd and is_withdrawn. For the others a reader must supply the empty
// value itself: a prefix of length 0 has no ip_prefix_len, and an Ethernet tag of 0 has no
// ethernet_tag. Changing one of them to Always would alter the encoded text of each route where it
// is empty.
LANTIX_DESCRIBE(EVPNRouteUpdate, std::tuple{
                                     OmitEmpty("srv6_services", &E::SRv6Services),
                                     Always("peer_ip", &E::PeerIP),
                                     Always("peer_as", &E::PeerAS),
                                     Always("route_type", &E::RouteType),
                                     Always("rd", &E::RD),
                                     OmitEmpty("esi", &E::ESI),
                                     OmitEmpty("ethernet_tag", &E::EthernetTag),
                                     OmitEmpty("mac", &E::MAC),
                                     OmitEmpty("ip", &E::IP),
                                     OmitEmpty("ip_prefix_len", &E::IPPrefixLen),
                                     OmitEmpty("next_hop", &E::NextHop),
                                     OmitEmpty("vni_or_label", &E::VNIOrLabel),
                                     OmitEmpty("label2", &E::Label2),
                                     OmitEmpty("encap", &E::Encap),
                                     OmitEmpty("rts", &E::RTs),
                                     OmitEmpty("mobility_seq", &E::MobilitySeq),
                                     OmitEmpty("mobility_set", &E::MobilitySet),
                                     OmitEmpty("mobility_sticky", &E::MobilitySticky),
                                     Always("is_withdrawn", &E::IsWithdrawn),
                                     OmitEmpty("is_loc_rib", &E::IsLocRIB),
                                 });

// truncated and session_start sit between target_id and routes and appear only when set, so
// without them a message runs straight from target_id to routes. routes itself is Always: a batch
// that holds none still carries [], so a reader need not tell a missing list from an empty one.
LANTIX_DESCRIBE(EVPNRouteBatch,
                std::tuple_cat(RouterHeaderFields<E>(), std::tuple{
                                                            Always("target_id", &E::TargetID),
                                                            OmitEmpty("truncated", &E::Truncated),
                                                            OmitEmpty("session_start", &E::SessionStart),
                                                            Always("routes", &E::Routes),
                                                        }));

// ---- BGP-LS ----

LANTIX_DESCRIBE(BGPLSSRCapabilityUpdate, std::tuple{
                                             OmitEmpty("flags", &E::Flags),
                                             OmitEmpty("srgb", &E::SRGB),
                                             OmitEmpty("srlb", &E::SRLB),
                                             OmitEmpty("algorithms", &E::Algorithms),
                                             Always("node_msd", &E::NodeMSD),
                                         });

// neighbor_id needs the base64 form, since the JSON library writes a plain byte vector as an array
// of numbers: the bytes 255 and 0 travel as "/wA=", not [255,0]. The macro has to take a variable
// number of arguments, because the preprocessor splits at the commas inside std::tuple{...}; only
// parentheses shield them.
LANTIX_DESCRIBE(BGPLSAdjSIDUpdate,
                std::tuple{Always("sid", &E::SID), Always("flags", &E::Flags), Always("weight", &E::Weight),
                           Base64OmitEmpty("neighbor_id", &E::NeighborID)});

// All three keys are Always, so even a zero or empty value is written. The same key name can
// follow another rule elsewhere: flags is OmitEmpty in the SR capability. When copying an entry,
// go by the struct's to_json and not by the key.
LANTIX_DESCRIBE(BGPLSPrefixSIDUpdate,
                std::tuple{Always("sid", &E::SID), Always("flags", &E::Flags), Always("algorithm", &E::Algorithm)});

// One struct covers node, link and prefix details, so nearly every key can be absent; only
// nlri_type, protocol_id, identifier, raw and key_hash are always there. The last two use Base64
// and not Base64OmitEmpty, so empty bytes give "". For local_igp_router_id, isis_area and
// remote_igp_router_id, to_json goes by presence, and an engaged optional without bytes keeps its
// key. A new field belongs at the same place here as in to_json, or the two key orders part.
LANTIX_DESCRIBE(BGPLSObjectUpdate, std::tuple{
                                       OmitEmpty("srv6", &E::SRv6),
                                       OmitEmpty("path_id", &E::PathID),
                                       OmitEmpty("policy", &E::Policy),
                                       Always("nlri_type", &E::NLRIType),
                                       Always("protocol_id", &E::ProtocolID),
                                       Always("identifier", &E::Identifier),
                                       Base64("raw", &E::Raw),
                                       Base64("key_hash", &E::KeyHash),
                                       OmitEmpty("is_withdrawn", &E::IsWithdrawn),
                                       OmitEmpty("withheld", &E::Withheld),
                                       OmitEmpty("attrs_discarded", &E::AttrsDiscarded),
                                       OmitEmpty("mt_id", &E::MTID),
                                       OmitEmpty("local_asn", &E::LocalASN),
                                       Base64OmitEmpty("local_igp_router_id", &E::LocalIGPRouterID),
                                       OmitEmpty("local_router_kind", &E::LocalRouterKind),
                                       OmitEmpty("ospf_area_id", &E::OSPFAreaID),
                                       OmitEmpty("node_name", &E::NodeName),
                                       Base64OmitEmpty("isis_area", &E::ISISArea),
                                       OmitEmpty("ipv4_router_id", &E::IPv4RouterID),
                                       OmitEmpty("node_flags", &E::NodeFlags),
                                       OmitEmpty("remote_asn", &E::RemoteASN),
                                       Base64OmitEmpty("remote_igp_router_id", &E::RemoteIGPRouterID),
                                       OmitEmpty("remote_router_kind", &E::RemoteRouterKind),
                                       OmitEmpty("iface_addr", &E::IfaceAddr),
                                       OmitEmpty("neighbor_addr", &E::NeighborAddr),
                                       OmitEmpty("link_local_id", &E::LinkLocalID),
                                       OmitEmpty("link_remote_id", &E::LinkRemoteID),
                                       OmitEmpty("igp_metric", &E::IGPMetric),
                                       OmitEmpty("te_metric", &E::TEMetric),
                                       OmitEmpty("max_bandwidth_bps", &E::MaxBandwidthBps),
                                       OmitEmpty("admin_group", &E::AdminGroup),
                                       OmitEmpty("prefix", &E::Prefix),
                                       OmitEmpty("ospf_route_type", &E::OSPFRouteType),
                                       OmitEmpty("prefix_metric", &E::PrefixMetric),
                                       OmitEmpty("updown", &E::UpDown),
                                       OmitEmpty("sr_capability", &E::SRCapability),
                                       OmitEmpty("sr_adj_sids", &E::SRAdjSIDs),
                                       OmitEmpty("sr_prefix_sids", &E::SRPrefixSIDs),
                                   });

// Three parts are joined, not two, because the policy keys come before the header: a policy_source
// that is set precedes "type", so a reader must not expect "type" first. target_id is OmitEmpty,
// unlike in the RIB and EVPN batches, where it is Always. objects is Always too and closes the
// message, so a batch sent only for a flag such as session_ended still holds "objects":[].
LANTIX_DESCRIBE(BGPLSObjectBatch, std::tuple_cat(std::tuple{OmitEmpty("policy_source", &E::PolicySource),
                                                            OmitEmpty("policy_peer", &E::PolicyPeer),
                                                            OmitEmpty("policy_peer_ended", &E::PolicyPeerEnded)},
                                                 RouterHeaderFields<E>(),
                                                 std::tuple{
                                                     OmitEmpty("target_id", &E::TargetID),
                                                     OmitEmpty("peer_id", &E::PeerID),
                                                     OmitEmpty("exceeded", &E::Exceeded),
                                                     OmitEmpty("refusal_reason", &E::RefusalReason),
                                                     OmitEmpty("session_start", &E::SessionStart),
                                                     OmitEmpty("dump_complete", &E::DumpComplete),
                                                     OmitEmpty("dump_timed_out", &E::DumpTimedOut),
                                                     OmitEmpty("session_ended", &E::SessionEnded),
                                                     Always("objects", &E::Objects),
                                                 }));

// A description is a tuple even for a single key, so the braces stay. There is no header and thus
// no "type" to tell this message by; a reader has to know from where it arrived what it is
// decoding.
LANTIX_DESCRIBE(BGPLSIngestReadyEvent, std::tuple{Always("ready_at", &E::ReadyAt)});

// ---- BGP diff ----

LANTIX_DESCRIBE(BGPPeerChange,
                std::tuple{Always("action", &E::Action), Always("peer_ip", &E::PeerIP), Always("peer_as", &E::PeerAS),
                           Always("state", &E::State), OmitEmpty("prefix_count_change", &E::PrefixCountChange)});

// Names type and timestamp itself because RouterHeaderFields<E>() would not compile here: the
// event has a DeviceID in place of Network, ASN and RouterIP. changes is Always, so a diff without
// changes carries [], and each entry has the shape of BGPPeerChange above, where
// prefix_count_change vanishes at 0.
LANTIX_DESCRIBE(BGPDiffEvent, std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp),
                                         Always("device_id", &E::DeviceID), Always("changes", &E::Changes)});

}  // namespace lantix::bus::fields
