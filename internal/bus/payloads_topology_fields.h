// The field descriptions of the topology payloads (payloads_topology.h); see
// payload_fields.h. The bus's encoder and decoder and the engine's on-demand snapshot
// reader are all driven by these.
#pragma once

#include <tuple>

#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::bus::fields {

// ---- SR-MPLS ----

template <>
struct Described<SIDLabelRangeEvent> {
  static constexpr auto kFields =
      std::tuple{Always("base", &SIDLabelRangeEvent::Base), Always("range", &SIDLabelRangeEvent::Range)};
};

template <>
struct Described<SRCapabilityEvent> {
  using E = SRCapabilityEvent;
  static constexpr auto kFields = std::tuple{OmitEmpty("srgb_ranges", &E::SRGBRanges),
                                             OmitEmpty("srlb_ranges", &E::SRLBRanges),
                                             OmitEmpty("node_msd", &E::NodeMSD)};
};

template <>
struct Described<SRPrefixSIDEvent> {
  using E = SRPrefixSIDEvent;
  static constexpr auto kFields = std::tuple{Always("prefix", &E::Prefix), Always("sid_value", &E::SIDValue),
                                             Always("algorithm", &E::Algorithm), Always("flags", &E::Flags)};
};

template <>
struct Described<SRAdjSIDEvent> {
  using E = SRAdjSIDEvent;
  static constexpr auto kFields = std::tuple{Always("neighbor_id", &E::NeighborID), Always("sid_label", &E::SIDLabel),
                                             Always("flags", &E::Flags), Always("weight", &E::Weight)};
};

// ---- SRv6 ----

template <>
struct Described<SRv6StructureEvent> {
  using E = SRv6StructureEvent;
  static constexpr auto kFields =
      std::tuple{Always("locator_block", &E::LocatorBlock), Always("locator_node", &E::LocatorNode),
                 Always("function", &E::Function), Always("argument", &E::Argument)};
};

template <>
struct Described<SRv6SIDEvent> {
  using E = SRv6SIDEvent;
  static constexpr auto kFields = std::tuple{Always("sid", &E::SID), Always("behavior", &E::Behavior),
                                             Always("flags", &E::Flags), OmitEmpty("structure", &E::Structure)};
};

// The SID fields first, inline, then the adjacency's own.
template <>
struct Described<SRv6AdjacencyEvent> {
  using E = SRv6AdjacencyEvent;
  static constexpr auto kFields = std::tuple_cat(Described<SRv6SIDEvent>::kFields, std::tuple{
      Always("neighbor_id", &E::NeighborID),
      OmitEmpty("local_interface_id", &E::LocalInterfaceID),
      Always("mtid", &E::MTID),
      Always("algorithm", &E::Algorithm),
      Always("weight", &E::Weight),
      Always("lan", &E::LAN),
  });
};

// The SID fields first, inline, then the node SID's own.
template <>
struct Described<SRv6NodeSIDEvent> {
  using E = SRv6NodeSIDEvent;
  static constexpr auto kFields = std::tuple_cat(Described<SRv6SIDEvent>::kFields,
                                                 std::tuple{Always("mtid", &E::MTID), Always("algorithm", &E::Algorithm)});
};

template <>
struct Described<SRv6CapabilityEvent> {
  using E = SRv6CapabilityEvent;
  static constexpr auto kFields = std::tuple{Always("router_id", &E::RouterID), Always("flags", &E::Flags),
                                             Always("algorithms", &E::Algorithms), Always("msds", &E::MSDs)};
};

template <>
struct Described<SRv6LocatorEvent> {
  using E = SRv6LocatorEvent;
  static constexpr auto kFields = std::tuple{
      Always("prefix", &E::Prefix),
      Always("mtid", &E::MTID),
      Always("algorithm", &E::Algorithm),
      Always("metric", &E::Metric),
      Always("flags", &E::Flags),
      OmitEmpty("prefix_flags", &E::PrefixFlags),
      Always("end_sids", &E::EndSIDs),
  };
};

template <>
struct Described<SRv6DeviceEvent> {
  using E = SRv6DeviceEvent;
  static constexpr auto kFields = std::tuple{
      OmitEmpty("end_sids", &E::EndSIDs),
      Always("capabilities", &E::Capabilities),
      Always("locators", &E::Locators),
      Always("adjacencies", &E::Adjacencies),
      Always("invalid_advertisements", &E::InvalidAdvertisements),
  };
};

// ---- snapshot elements ----

template <>
struct Described<SnapshotDevice> {
  using E = SnapshotDevice;
  static constexpr auto kFields = std::tuple{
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
  };
};

template <>
struct Described<SnapshotLink> {
  using E = SnapshotLink;
  static constexpr auto kFields = std::tuple{
      Always("router_a", &E::RouterA),
      Always("router_b", &E::RouterB),
      Always("cost_a_to_b", &E::CostAtoB),
      Always("cost_b_to_a", &E::CostBtoA),
      Always("type", &E::Type),
      Always("state", &E::State),
      OmitEmpty("segment_key", &E::SegmentKey),
  };
};

template <>
struct Described<SnapshotStub> {
  using E = SnapshotStub;
  static constexpr auto kFields =
      std::tuple{Always("network", &E::Network), Always("router", &E::Router), Always("cost", &E::Cost)};
};

template <>
struct Described<SnapshotInterAreaRoute> {
  using E = SnapshotInterAreaRoute;
  static constexpr auto kFields =
      std::tuple{Always("network", &E::Network), Always("adv_router", &E::AdvRouter), Always("metric", &E::Metric)};
};

template <>
struct Described<SnapshotASBREntry> {
  using E = SnapshotASBREntry;
  static constexpr auto kFields =
      std::tuple{Always("asbr_id", &E::ASBRID), Always("adv_router", &E::AdvRouter), Always("metric", &E::Metric)};
};

template <>
struct Described<SnapshotExternalRoute> {
  using E = SnapshotExternalRoute;
  static constexpr auto kFields = std::tuple{
      Always("network", &E::Network),
      Always("adv_router", &E::AdvRouter),
      Always("metric_type", &E::MetricType),
      Always("metric", &E::Metric),
      OmitEmpty("fwd_addr", &E::FwdAddr),
      OmitEmpty("tag", &E::Tag),
      OmitEmpty("is_nssa", &E::IsNSSA),
  };
};

template <>
struct Described<SnapshotInterface> {
  using E = SnapshotInterface;
  static constexpr auto kFields = std::tuple{
      Always("router_id", &E::RouterID),
      Always("ip_address", &E::IPAddress),
      OmitEmpty("mask", &E::Mask),
      OmitEmpty("peer_id", &E::PeerID),
      OmitEmpty("peer_system_id", &E::PeerSystemID),
      Always("cost", &E::Cost),
      Always("link_type", &E::LinkType),
      OmitEmpty("if_index", &E::IfIndex),
      OmitEmpty("segment_network", &E::SegmentNetwork),
  };
};

// ---- top-level messages ----

template <>
struct Described<TopologySnapshotEvent> {
  using E = TopologySnapshotEvent;
  static constexpr auto kFields = std::tuple{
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
  };
};

template <>
struct Described<LSAUpdateEvent> {
  using E = LSAUpdateEvent;
  static constexpr auto kFields = std::tuple{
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
  };
};

template <>
struct Described<LSPUpdateEvent> {
  using E = LSPUpdateEvent;
  static constexpr auto kFields = std::tuple{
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
  };
};

template <>
struct Described<AdjacencyStateEvent> {
  using E = AdjacencyStateEvent;
  static constexpr auto kFields = std::tuple{
      Always("type", &E::Type),
      Always("timestamp", &E::Timestamp),
      Always("collector_id", &E::CollectorID),
      Always("area_id", &E::AreaID),
      Always("neighbor_router_id", &E::NeighborRID),
      OmitEmpty("local_router_id", &E::LocalRID),
      Always("old_state", &E::OldState),
      Always("new_state", &E::NewState),
  };
};

// The keys a heartbeat and a health verdict both start with.
template <typename E>
constexpr auto AreaIdentityFields() {
  return std::tuple{Always("type", &E::Type),         Always("timestamp", &E::Timestamp),
                    Always("collector_id", &E::CollectorID), Always("network", &E::Network),
                    Always("asn", &E::ASN),           Always("domain", &E::Domain),
                    Always("protocol", &E::Protocol), Always("process_id", &E::ProcessID),
                    Always("address_family", &E::AddressFamily)};
}

template <>
struct Described<AreaHeartbeatEvent> {
  using E = AreaHeartbeatEvent;
  static constexpr auto kFields = std::tuple_cat(AreaIdentityFields<E>(), std::tuple{Always("areas", &E::Areas)});
};

template <>
struct Described<AreaHealthEvent> {
  using E = AreaHealthEvent;
  static constexpr auto kFields = std::tuple_cat(AreaIdentityFields<E>(), std::tuple{
      Always("area", &E::Area),
      Always("verification_state", &E::VerificationState),
      Always("reason_code", &E::ReasonCode),
      OmitEmpty("lsdb_truncated", &E::LSDBTruncated),
      OmitEmpty("lsdb_lsa_count", &E::LSDBLSACount),
  });
};

}  // namespace lantix::bus::fields
