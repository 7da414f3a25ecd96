// The field descriptions of the topology payloads (payloads_topology.h); see
// payload_fields.h. The bus's encoder and decoder and the engine's on-demand snapshot
// reader are all driven by these.
#pragma once

#include <tuple>

#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::bus::fields {

// ---- SR-MPLS ----

LANTIX_DESCRIBE(SIDLabelRangeEvent, std::tuple{Always("base", &E::Base), Always("range", &E::Range)});

// E is the record being described, so &E::SRGBRanges binds a key to a member. The commas between
// entries stand inside braces, which do not shield them from the preprocessor, so the macro has to
// accept the description as variable arguments. A member added to the struct without an entry here
// still compiles but is neither written nor read. The two range lists are plain vectors: a missing
// key and an empty list both read back as an empty vector.
LANTIX_DESCRIBE(SRCapabilityEvent,
                std::tuple{OmitEmpty("srgb_ranges", &E::SRGBRanges), OmitEmpty("srlb_ranges", &E::SRLBRanges),
                           OmitEmpty("node_msd", &E::NodeMSD)});

LANTIX_DESCRIBE(SRPrefixSIDEvent, std::tuple{Always("prefix", &E::Prefix), Always("sid_value", &E::SIDValue),
                                             Always("algorithm", &E::Algorithm), Always("flags", &E::Flags)});

// Nothing is omitted, so a weight of 0 appears in the output as 0. A reader still cannot tell it
// from a missing "weight" after decoding, as both leave the member at 0.
LANTIX_DESCRIBE(SRAdjSIDEvent, std::tuple{Always("neighbor_id", &E::NeighborID), Always("sid_label", &E::SIDLabel),
                                          Always("flags", &E::Flags), Always("weight", &E::Weight)});

// ---- SRv6 ----

LANTIX_DESCRIBE(SRv6StructureEvent,
                std::tuple{Always("locator_block", &E::LocatorBlock), Always("locator_node", &E::LocatorNode),
                           Always("function", &E::Function), Always("argument", &E::Argument)});

// This description has to stand before the two that splice in its kFields; the member pointers to
// SRv6SIDEvent work on those records because they derive from it. Entry order also drives
// SortSRv6, which compares encoded bytes. For two SRv6SIDEvent elements with equal sid, behavior
// and flags, the one with a structure sorts first, since after the flags it continues with ','
// (0x2C) where the other ends with '}' (0x7D).
LANTIX_DESCRIBE(SRv6SIDEvent, std::tuple{Always("sid", &E::SID), Always("behavior", &E::Behavior),
                                         Always("flags", &E::Flags), OmitEmpty("structure", &E::Structure)});

// The SID fields first, inline, then the adjacency's own.
LANTIX_DESCRIBE(SRv6AdjacencyEvent, std::tuple_cat(Described<SRv6SIDEvent>::kFields,
                                                   std::tuple{
                                                       Always("neighbor_id", &E::NeighborID),
                                                       OmitEmpty("local_interface_id", &E::LocalInterfaceID),
                                                       Always("mtid", &E::MTID),
                                                       Always("algorithm", &E::Algorithm),
                                                       Always("weight", &E::Weight),
                                                       Always("lan", &E::LAN),
                                                   }));

// The SID fields first, inline, then the node SID's own.
LANTIX_DESCRIBE(SRv6NodeSIDEvent,
                std::tuple_cat(Described<SRv6SIDEvent>::kFields,
                               std::tuple{Always("mtid", &E::MTID), Always("algorithm", &E::Algorithm)}));

// With "router_id" first, SortSRv6 orders capabilities by router ID text before anything else. The
// msds map has string keys, so their order is textual too: "100" comes before "41". Algorithms
// that were never set encode as null, an empty list as [], and the two sort apart because their
// bytes differ.
LANTIX_DESCRIBE(SRv6CapabilityEvent, std::tuple{Always("router_id", &E::RouterID), Always("flags", &E::Flags),
                                                Always("algorithms", &E::Algorithms), Always("msds", &E::MSDs)});

// PrefixFlags is an optional, so a value of 0 that was set is still written as "prefix_flags":0,
// and the key disappears only when nothing was set. Changing the entry order changes how SortSRv6
// orders locators. Numbers compare as text there: with equal prefixes, "mtid":10 sorts before
// "mtid":2.
LANTIX_DESCRIBE(SRv6LocatorEvent, std::tuple{
                                      Always("prefix", &E::Prefix),
                                      Always("mtid", &E::MTID),
                                      Always("algorithm", &E::Algorithm),
                                      Always("metric", &E::Metric),
                                      Always("flags", &E::Flags),
                                      OmitEmpty("prefix_flags", &E::PrefixFlags),
                                      Always("end_sids", &E::EndSIDs),
                                  });

// "end_sids" follows a different rule here than in a locator: this one is a plain vector and
// vanishes when empty, while the locator's is an optional list and shows null or []. A default
// record therefore encodes as
// {"capabilities":null,"locators":null,"adjacencies":null,"invalid_advertisements":0}.
LANTIX_DESCRIBE(SRv6DeviceEvent, std::tuple{
                                     OmitEmpty("end_sids", &E::EndSIDs),
                                     Always("capabilities", &E::Capabilities),
                                     Always("locators", &E::Locators),
                                     Always("adjacencies", &E::Adjacencies),
                                     Always("invalid_advertisements", &E::InvalidAdvertisements),
                                 });

// ---- snapshot elements ----

LANTIX_DESCRIBE(SnapshotDevice, std::tuple{
                                    Always("router_id", &E::RouterID),
                                    OmitEmpty("system_id", &E::SystemID),
                                    OmitEmpty("hostname", &E::Hostname),
                                    Always("flags", &E::Flags),
                                    Always("is_abr", &E::IsABR),
                                    Always("is_ospf_abr", &E::IsOSPFABR),
                                    Always("is_isis_l1l2", &E::IsISISL1L2),
                                    Always("is_asbr", &E::IsASBR),
                                    Always("link_count", &E::Links),
                                    Always("isolated", &E::Isolated),
                                    OmitEmpty("no_transit", &E::NoTransit),
                                    OmitEmpty("management_ip", &E::ManagementIP),
                                    OmitEmpty("management_ip_source", &E::ManagementIPSource),
                                    OmitEmpty("area_addresses", &E::AreaAddresses),
                                    OmitEmpty("protocols_supported", &E::ProtocolsSupported),
                                    OmitEmpty("srv6", &E::SRv6),
                                    OmitEmpty("sr_capability", &E::SRCapability),
                                    OmitEmpty("sr_prefix_sids", &E::SRPrefixSIDs),
                                    OmitEmpty("sr_adj_sids", &E::SRAdjSIDs),
                                });

// The two directions carry separate costs, so swapping RouterA and RouterB also means swapping
// CostAtoB and CostBtoA. For a link with empty State and SegmentKey the output ends with
// "state":"" and has no "segment_key".
LANTIX_DESCRIBE(SnapshotLink, std::tuple{
                                  Always("router_a", &E::RouterA),
                                  Always("router_b", &E::RouterB),
                                  Always("cost_a_to_b", &E::CostAtoB),
                                  Always("cost_b_to_a", &E::CostBtoA),
                                  Always("type", &E::Type),
                                  Always("state", &E::State),
                                  OmitEmpty("segment_key", &E::SegmentKey),
                              });

LANTIX_DESCRIBE(SnapshotStub,
                std::tuple{Always("network", &E::Network), Always("router", &E::Router), Always("cost", &E::Cost)});

// The metric is held in 32 bits: 4294967295 decodes, while 4294967296 or 1.5 is an Invalid error
// that names "metric".
LANTIX_DESCRIBE(SnapshotInterAreaRoute, std::tuple{Always("network", &E::Network), Always("adv_router", &E::AdvRouter),
                                                   Always("metric", &E::Metric)});

// The shape matches the inter-area route except for the first key, which names a router and not a
// network. The records share no base type, so the common entries are bound to this record's own
// members.
LANTIX_DESCRIBE(SnapshotASBREntry, std::tuple{Always("asbr_id", &E::ASBRID), Always("adv_router", &E::AdvRouter),
                                              Always("metric", &E::Metric)});

// A route with MetricType 2, Metric 20, Tag 0, no forwarding address and IsNSSA false encodes with
// four keys: network, adv_router, metric_type and metric. The omitted ones read back as "", 0 and
// false, so a consumer cannot tell a tag of 0 from no tag.
LANTIX_DESCRIBE(SnapshotExternalRoute, std::tuple{
                                           Always("network", &E::Network),
                                           Always("adv_router", &E::AdvRouter),
                                           Always("metric_type", &E::MetricType),
                                           Always("metric", &E::Metric),
                                           OmitEmpty("fwd_addr", &E::FwdAddr),
                                           OmitEmpty("tag", &E::Tag),
                                           OmitEmpty("is_nssa", &E::IsNSSA),
                                       });

// Omission loses nothing because a missing key leaves the member at its default, which is the same
// empty value that was left out. That holds only while the defaults in the struct stay "" and 0:
// were IfIndex to start at -1, an omitted 0 would come back as -1.
LANTIX_DESCRIBE(SnapshotInterface, std::tuple{
                                       Always("router_id", &E::RouterID),
                                       Always("ip_address", &E::IPAddress),
                                       OmitEmpty("mask", &E::Mask),
                                       OmitEmpty("peer_id", &E::PeerID),
                                       OmitEmpty("peer_system_id", &E::PeerSystemID),
                                       Always("cost", &E::Cost),
                                       Always("link_type", &E::LinkType),
                                       OmitEmpty("if_index", &E::IfIndex),
                                       OmitEmpty("segment_network", &E::SegmentNetwork),
                                   });

// ---- top-level messages ----

LANTIX_DESCRIBE(TopologySnapshotEvent, std::tuple{
                                           Always("type", &E::Type),
                                           Always("timestamp", &E::Timestamp),
                                           Always("collector_id", &E::CollectorID),
                                           OmitEmpty("collector_config_version", &E::CollectorConfigVersion),
                                           OmitEmpty("collector_router_id", &E::CollectorRouterID),
                                           Always("network", &E::Network),
                                           Always("asn", &E::ASN),
                                           Always("domain", &E::Domain),
                                           Always("protocol", &E::Protocol),
                                           Always("process_id", &E::ProcessID),
                                           Always("address_family", &E::AddressFamily),
                                           Always("area_id", &E::AreaID),
                                           Always("devices", &E::Devices),
                                           Always("links", &E::Links),
                                           Always("stub_networks", &E::StubNets),
                                           OmitEmpty("inter_area_routes", &E::InterAreaRoutes),
                                           OmitEmpty("asbr_entries", &E::ASBREntries),
                                           OmitEmpty("external_routes", &E::ExternalRoutes),
                                           OmitEmpty("interfaces", &E::Interfaces),
                                           OmitEmpty("lsdb_truncated", &E::LSDBTruncated),
                                           OmitEmpty("lsdb_lsa_count", &E::LSDBLSACount),
                                           OmitEmpty("topo_hash", &E::TopoHash),
                                       });

// OSPF sequence numbers start at 0x80000001, which is written as the unsigned 2147483649 and would
// not fit a signed 32-bit member. "ls_age" is kept at 0 because that is the real age of a newly
// originated LSA, whereas an old_seq_number of 0 is dropped.
LANTIX_DESCRIBE(LSAUpdateEvent, std::tuple{
                                    Always("type", &E::Type),
                                    Always("timestamp", &E::Timestamp),
                                    Always("collector_id", &E::CollectorID),
                                    Always("area_id", &E::AreaID),
                                    Always("action", &E::Action),
                                    Always("lsa_type", &E::LSAType),
                                    Always("lsid", &E::LSID),
                                    Always("adv_router", &E::AdvRouter),
                                    Always("seq_number", &E::SeqNumber),
                                    OmitEmpty("old_seq_number", &E::OldSeqNumber),
                                    Always("ls_age", &E::LSAge),
                                    OmitEmpty("checksum", &E::Checksum),
                                    OmitEmpty("options", &E::Options),
                                });

// "remaining_lifetime" must stay in the output at 0, since in IS-IS a zero lifetime marks a purged
// LSP. The overload flag is likewise written when false, while att_bits and is_type disappear at
// 0. ProcessID is a std::string here and not a FlexProcessID, so the same entry decodes more
// strictly than in the snapshot.
LANTIX_DESCRIBE(LSPUpdateEvent, std::tuple{
                                    Always("type", &E::Type),
                                    Always("timestamp", &E::Timestamp),
                                    Always("collector_id", &E::CollectorID),
                                    Always("area_id", &E::AreaID),
                                    Always("action", &E::Action),
                                    Always("lsp_id", &E::LSPID),
                                    Always("seq_number", &E::SeqNumber),
                                    OmitEmpty("old_seq_number", &E::OldSeqNumber),
                                    OmitEmpty("checksum", &E::Checksum),
                                    Always("remaining_lifetime", &E::Lifetime),
                                    Always("overload", &E::Overload),
                                    OmitEmpty("att_bits", &E::ATTBits),
                                    OmitEmpty("is_type", &E::ISType),
                                    Always("level", &E::Level),
                                    OmitEmpty("hostname", &E::Hostname),
                                    Always("network", &E::Network),
                                    Always("asn", &E::ASN),
                                    Always("domain", &E::Domain),
                                    Always("protocol", &E::Protocol),
                                    Always("process_id", &E::ProcessID),
                                });

// Both states are written even when empty, so a change with no known earlier state shows
// "old_state":"". They are plain strings, and the description puts no limit on their values.
LANTIX_DESCRIBE(AdjacencyStateEvent, std::tuple{
                                         Always("type", &E::Type),
                                         Always("timestamp", &E::Timestamp),
                                         Always("collector_id", &E::CollectorID),
                                         Always("area_id", &E::AreaID),
                                         Always("neighbor_router_id", &E::NeighborRID),
                                         OmitEmpty("local_router_id", &E::LocalRID),
                                         Always("old_state", &E::OldState),
                                         Always("new_state", &E::NewState),
                                     });

// The keys a heartbeat and a health verdict both start with.
template <typename E>
constexpr auto AreaIdentityFields() {
  // The two records have no common base, so the entries are built per record: E supplies its own
  // member pointers, and a record lacking one of these member names fails to compile. Adding,
  // removing or moving an entry changes both messages at once.
  return std::tuple{Always("type", &E::Type),
                    Always("timestamp", &E::Timestamp),
                    Always("collector_id", &E::CollectorID),
                    Always("network", &E::Network),
                    Always("asn", &E::ASN),
                    Always("domain", &E::Domain),
                    Always("protocol", &E::Protocol),
                    Always("process_id", &E::ProcessID),
                    Always("address_family", &E::AddressFamily)};
}

// tuple_cat joins tuples only, hence the one-element tuple around "areas". Areas is an optional
// list, so a heartbeat that never set it sends null and one that covers no areas sends [].
LANTIX_DESCRIBE(AreaHeartbeatEvent, std::tuple_cat(AreaIdentityFields<E>(), std::tuple{Always("areas", &E::Areas)}));

// The last two entries treat empty values differently. With LSDBTruncated set to false and
// LSDBLSACount 0, the message ends in "lsdb_truncated":false with no count; with LSDBTruncated
// unset, both keys are gone and "reason_code" comes last.
LANTIX_DESCRIBE(AreaHealthEvent,
                std::tuple_cat(AreaIdentityFields<E>(), std::tuple{
                                                            Always("area", &E::Area),
                                                            Always("verification_state", &E::VerificationState),
                                                            Always("reason_code", &E::ReasonCode),
                                                            OmitEmpty("lsdb_truncated", &E::LSDBTruncated),
                                                            OmitEmpty("lsdb_lsa_count", &E::LSDBLSACount),
                                                        }));

}  // namespace lantix::bus::fields
