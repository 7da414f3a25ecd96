/*
 * Builds and adjusts path values and turns them into JSON. The library finds each to_json overload
 * by argument type, so converting a whole result descends through paths, hops and interfaces
 * without explicit calls. Keys come out in the order they are assigned, because ordered_json keeps
 * insertion order. Keys written without a condition are present in every object, while guarded
 * ones are left out when the value is unset, empty, zero or false, depending on the guard.
 */
#include "internal/paths/result.h"

#include <nlohmann/json.hpp>

namespace lantix::paths {

using ojson = nlohmann::ordered_json;

// Takes the steps by value so they can be moved into the path, then numbers them there. The cost
// of -1 sets the result apart from a real path of cost 0, and it reaches the JSON as it is because
// total_cost is written without a condition.
PathInfo NoPath(std::vector<RouteStep> steps) {
  PathInfo p;
  p.TotalCost = -1;
  p.Explanation = std::move(steps);
  Renumber(p.Explanation);
  return p;
}

// Numbers by position from 1 and overwrites what was there, so it can be run again after steps are
// inserted, removed or joined from several lists. Three steps become 1, 2, 3; an empty list is
// left alone.
void Renumber(std::vector<RouteStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) steps[i].Step = static_cast<int>(i + 1);
}

// Adds to earlier caveats instead of replacing them: "a" followed by "b" gives "a; b". A null path
// or empty text changes nothing, so callers need not test for either. Repeated text is not
// filtered out.
void appendCaveat(PathInfo* path, const std::string& text) {
  if (path == nullptr || text.empty()) return;
  path->Caveat = path->Caveat.empty() ? text : path->Caveat + "; " + text;
}

void to_json(ojson& j, const RouteStep& v) {
  // Starting from an empty object discards anything j held before, and makes the value an object
  // even if no key were to follow.
  j = ojson::object();
  j["step"] = v.Step;
  j["description"] = v.Description;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
}

void to_json(ojson& j, const HopInterface& v) {
  j = ojson::object();
  j["name"] = v.Name;
  if (!v.IP.empty()) j["ip"] = v.IP;
  // The guard tests whether a value is present, not what it is, so a speed or index that is set to
  // 0 is still written.
  if (v.Speed) j["speed"] = *v.Speed;
  if (v.IfIndex) j["if_index"] = *v.IfIndex;
}

void to_json(ojson& j, const PathHop& v) {
  j = ojson::object();
  j["device_id"] = v.DeviceID;
  j["router_id"] = v.RouterID;
  if (!v.Hostname.empty()) j["hostname"] = v.Hostname;
  if (!v.DNSName.empty()) j["dns_name"] = v.DNSName;
  if (!v.SystemID.empty()) j["system_id"] = v.SystemID;
  if (!v.NETs.empty()) j["nets"] = v.NETs;
  if (!v.LinkID.empty()) j["link_id"] = v.LinkID;
  // Written even at 0, so a reader can rely on the key for each hop, unlike the metrics below,
  // which appear just when they are set.
  j["cost"] = v.Cost;
  if (v.FD) j["fd"] = *v.FD;
  if (v.CD) j["cd"] = *v.CD;
  if (v.RD) j["rd"] = *v.RD;
  j["area_id"] = v.AreaID;
  j["area_label"] = v.AreaLabel;
  if (!v.Protocol.empty()) j["protocol"] = v.Protocol;
  // Flags in this object are written when true and left out otherwise, so a reader must take a
  // missing key as false.
  if (v.IsABR) j["is_abr"] = true;
  if (v.IsBackbone) j["is_backbone"] = true;
  if (v.IsBGPEgress) j["is_bgp_egress"] = true;
  // The interface is converted by its own overload above and nested as an object.
  if (v.InInterface) j["in_interface"] = *v.InInterface;
  if (v.OutInterface) j["out_interface"] = *v.OutInterface;
  if (v.Label) j["label"] = *v.Label;
  if (v.EBGPHop) j["ebgp_hop"] = *v.EBGPHop;
  if (v.RouteMetric) j["route_metric"] = *v.RouteMetric;
  if (!v.RouteType.empty()) j["route_type"] = v.RouteType;
  // A count of 0 means no key, not a key holding 0.
  if (v.ECMPBranches > 0) j["ecmp_branches"] = v.ECMPBranches;
  if (v.Proven) j["proven"] = true;
}

void to_json(ojson& j, const L2FabricNode& v) {
  j = ojson::object();
  if (!v.DeviceID.empty()) j["device_id"] = v.DeviceID;
  j["name"] = v.Name;
  if (!v.FromLocalPort.empty()) j["from_local_port"] = v.FromLocalPort;
  if (!v.FromFabricPort.empty()) j["from_fabric_port"] = v.FromFabricPort;
  if (!v.ToLocalPort.empty()) j["to_local_port"] = v.ToLocalPort;
  if (!v.ToFabricPort.empty()) j["to_fabric_port"] = v.ToFabricPort;
  // Zero doubles as "not given" here: an age of 0 seconds leaves no key, so the two cannot be told
  // apart in the output.
  if (v.AgeSecs != 0) j["age_secs"] = v.AgeSecs;
}

void to_json(ojson& j, const EBGPHopInfo& v) {
  j = ojson::object();
  j["local_as"] = v.LocalAS;
  j["peer_as"] = v.PeerAS;
  j["evidence"] = v.Evidence;
  if (!v.LocalPort.empty()) j["local_port"] = v.LocalPort;
  if (!v.PeerPort.empty()) j["peer_port"] = v.PeerPort;
  if (v.L2AgeSecs != 0) j["l2_age_secs"] = v.L2AgeSecs;
  // With no fabric nodes the key is absent; no empty array is written. Otherwise the nodes keep
  // their order in the list.
  if (!v.L2Fabric.empty()) {
    j["l2_fabric"] = ojson::array();
    for (const auto& n : v.L2Fabric) j["l2_fabric"].push_back(n);
  }
  if (v.L2Bound) j["l2_bound"] = true;
  if (!v.TransitFabric.empty()) j["transit_fabric"] = v.TransitFabric;
  if (!v.RSName.empty()) j["rs_name"] = v.RSName;
  if (!v.RSDeviceID.empty()) j["rs_device_id"] = v.RSDeviceID;
}

void to_json(ojson& j, const DomainSegment& v) {
  j = ojson::object();
  j["asn"] = v.ASN;
  if (!v.ASName.empty()) j["as_name"] = v.ASName;
  if (!v.NetworkName.empty()) j["network_name"] = v.NetworkName;
  if (!v.Instance.empty()) j["instance"] = v.Instance;
  j["start_hop"] = v.StartHop;
  j["end_hop"] = v.EndHop;
  // The plain cost is present for each segment, while segment_fd and segment_cd depend on being
  // set, so a 0 in them is a real value.
  j["segment_cost"] = v.SegmentCost;
  if (v.SegmentFD) j["segment_fd"] = *v.SegmentFD;
  if (v.SegmentCD) j["segment_cd"] = *v.SegmentCD;
  j["confidence"] = v.Confidence;
  j["note"] = v.Note;
  if (v.EigrpHistory) j["eigrp_history"] = *v.EigrpHistory;
}

void to_json(ojson& j, const PathDomainEndpoint& v) {
  j = ojson::object();
  j["device_id"] = v.DeviceID;
  j["label"] = v.Label;
  j["asn"] = v.ASN;
  if (!v.ASName.empty()) j["as_name"] = v.ASName;
  if (!v.NetworkID.empty()) j["network_id"] = v.NetworkID;
  if (!v.NetworkName.empty()) j["network_name"] = v.NetworkName;
  j["instances"] = v.Instances;
}

void to_json(ojson& j, const PathDomainInfo& v) {
  j = ojson::object();
  j["source"] = v.Source;
  j["destination"] = v.Destination;
  if (!v.BGPChainHint.empty()) j["bgp_chain_hint"] = v.BGPChainHint;
}

void to_json(ojson& j, const AreaSegment& v) {
  j = ojson::object();
  j["area_id"] = v.AreaID;
  j["area_label"] = v.AreaLabel;
  j["start_hop"] = v.StartHop;
  j["end_hop"] = v.EndHop;
  j["cost"] = v.Cost;
  if (v.IsBackbone) j["is_backbone"] = true;
}

void to_json(ojson& j, const ForwardingAddressResolution& v) {
  j = ojson::object();
  j["status"] = v.Status;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.FwdAddr) j["fwd_addr"] = *v.FwdAddr;
  if (!v.LookupBasis.empty()) j["lookup_basis"] = v.LookupBasis;
  if (!v.MatchedPrefix.empty()) j["matched_prefix"] = v.MatchedPrefix;
  if (!v.RouteType.empty()) j["route_type"] = v.RouteType;
  if (!v.AreaID.empty()) j["area_id"] = v.AreaID;
  if (!v.ProtocolInstanceID.empty()) j["protocol_instance_id"] = v.ProtocolInstanceID;
  // Costs are tested for presence, so a resolved cost of 0 is still reported and differs from an
  // unknown one.
  if (v.IGPCost) j["igp_cost"] = *v.IGPCost;
  if (v.NetworkCost) j["network_cost"] = *v.NetworkCost;
  if (!v.Limitations.empty()) j["limitations"] = v.Limitations;
}

void to_json(ojson& j, const ForwardingAddressEvaluation& v) {
  j = ojson::object();
  // These three counts are written even at 0, which tells a reader that nothing was counted and
  // not that the figure is unavailable.
  j["evaluated_candidates"] = v.EvaluatedCandidates;
  j["excluded_candidates"] = v.ExcludedCandidates;
  j["unknown_candidates"] = v.UnknownCandidates;
  // Written for both true and false, unlike the hop flags, where false is shown by a missing key.
  j["selection_assumed"] = v.SelectionAssumed;
  if (!v.Reasons.empty()) j["reasons"] = v.Reasons;
  if (!v.Limitations.empty()) j["limitations"] = v.Limitations;
}

void to_json(ojson& j, const BGPRouteInfo& v) {
  j = ojson::object();
  j["prefix"] = v.Prefix;
  j["as_path"] = v.ASPath;
  j["next_hop"] = v.NextHop;
  if (v.LocalPref) j["local_pref"] = *v.LocalPref;
  // Plain value, so a MED of 0 is written, while local_pref and origin_as appear when they are
  // set.
  j["med"] = v.MED;
  if (v.OriginAS) j["origin_as"] = *v.OriginAS;
  j["communities"] = v.Communities;
  j["source"] = v.Source;
  j["ecmp_count"] = v.ECMPCount;
}

void to_json(ojson& j, const ExternalRouteInfo& v) {
  j = ojson::object();
  j["prefix"] = v.Prefix;
  j["metric_type"] = v.MetricType;
  j["metric"] = v.Metric;
  j["adv_router"] = v.AdvRouter;
  if (v.FwdAddr) j["fwd_addr"] = *v.FwdAddr;
  // A tag of 0 is treated as no tag and gets no key.
  if (v.Tag != 0) j["tag"] = v.Tag;
  if (v.IsNSSA) j["is_nssa"] = true;
  if (!v.FwdAddrStatus.empty()) j["fwd_addr_status"] = v.FwdAddrStatus;
  // Presence is tested before the content is reached, and both an unset list and an empty one
  // leave the key out.
  if (v.ECMPFwdAddrStatuses && !v.ECMPFwdAddrStatuses->empty()) j["ecmp_fwd_addr_statuses"] = *v.ECMPFwdAddrStatuses;
  if (v.FwdAddrResolution) j["fwd_addr_resolution"] = *v.FwdAddrResolution;
  if (!v.ECMPFwdAddrResolutions.empty()) {
    j["ecmp_fwd_addr_resolutions"] = ojson::array();
    for (const auto& r : v.ECMPFwdAddrResolutions) j["ecmp_fwd_addr_resolutions"].push_back(r);
  }
}

void to_json(ojson& j, const PathInfo& v) {
  j = ojson::object();
  // Hops and area segments are created as arrays before filling, so a result from NoPath still
  // shows [] for both and a client can loop over them without a check.
  j["hops"] = ojson::array();
  for (const auto& h : v.Hops) j["hops"].push_back(h);
  j["total_cost"] = v.TotalCost;
  j["route_type"] = v.RouteType;
  j["area_segments"] = ojson::array();
  for (const auto& s : v.AreaSegments) j["area_segments"].push_back(s);
  if (!v.ECMPPaths.empty()) {
    // Each path becomes an inner array of hops: two equal-cost paths of three hops give an outer
    // array of two arrays with three objects each. The finished arrays are moved to avoid copying
    // them.
    ojson all = ojson::array();
    for (const auto& p : v.ECMPPaths) {
      ojson one = ojson::array();
      for (const auto& h : p) one.push_back(h);
      all.push_back(std::move(one));
    }
    j["ecmp_paths"] = std::move(all);
  }
  if (v.ECMPCount != 0) j["ecmp_count"] = v.ECMPCount;
  if (v.ExternalRoute) j["external_route"] = *v.ExternalRoute;
  // The step numbers go out as stored; nothing is renumbered here, so the list must be in its
  // final order and numbered beforehand.
  if (!v.Explanation.empty()) {
    j["explanation"] = ojson::array();
    for (const auto& s : v.Explanation) j["explanation"].push_back(s);
  }
  if (!v.IGPRouteType.empty()) j["igp_route_type"] = v.IGPRouteType;
  if (!v.Role.empty()) j["role"] = v.Role;
  if (!v.Caveat.empty()) j["caveat"] = v.Caveat;
  if (!v.DomainSegments.empty()) {
    j["domain_segments"] = ojson::array();
    for (const auto& s : v.DomainSegments) j["domain_segments"].push_back(s);
  }
  if (!v.PathModel.empty()) j["path_model"] = v.PathModel;
  if (!v.ModelNote.empty()) j["model_note"] = v.ModelNote;
  if (!v.Terminated.empty()) j["terminated"] = v.Terminated;
  // Left out at 0, unlike total_cost, which is written whatever its value.
  if (v.TraversedCost != 0) j["traversed_cost"] = v.TraversedCost;
  if (v.EigrpHistoryJSON) j["eigrp_history"] = *v.EigrpHistoryJSON;
}

void to_json(ojson& j, const PathResult& v) {
  j = ojson::object();
  // Both directions keep their key: with just a forward path computed, reverse_path is null. The
  // explicit ojson on each side gives the conditional expression one common type.
  j["forward_path"] = v.ForwardPath ? ojson(*v.ForwardPath) : ojson(nullptr);
  j["reverse_path"] = v.ReversePath ? ojson(*v.ReversePath) : ojson(nullptr);
  if (!v.SourceAddr.empty()) j["source_addr"] = v.SourceAddr;
  if (!v.DestAddr.empty()) j["dest_addr"] = v.DestAddr;
  if (!v.Protocol.empty()) j["protocol"] = v.Protocol;
  if (!v.AddressFamily.empty()) j["address_family"] = v.AddressFamily;
  j["sr_enabled"] = v.SREnabled;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.BGPInfo) j["bgp_info"] = *v.BGPInfo;
  if (!v.Warning.empty()) j["warning"] = v.Warning;
  if (v.ADValue) j["ad_value"] = *v.ADValue;
  if (v.DomainInfo) j["domain_info"] = *v.DomainInfo;
  if (!v.PathKind.empty()) j["path_kind"] = v.PathKind;
  // Tested separately for each direction, so one view can be present without the other.
  if (v.SourceView) j["source_view"] = *v.SourceView;
  if (v.SourceViewReverse) j["source_view_reverse"] = *v.SourceViewReverse;
  if (!v.ResolvedDestAddr.empty()) j["resolved_dest_addr"] = v.ResolvedDestAddr;
  if (!v.ResolvedDestKind.empty()) j["resolved_dest_kind"] = v.ResolvedDestKind;
  if (v.FwdAddrEvaluation) j["fwd_addr_evaluation"] = *v.FwdAddrEvaluation;
  if (!v.MatchedPrefix.empty()) j["matched_prefix"] = v.MatchedPrefix;
}

}  // namespace lantix::paths
