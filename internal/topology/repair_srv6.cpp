/*
 * Decides whether each segment of a computed repair, and its destination, can be tied to one
 * advertised SRv6 SID, then compares the nodes' MSD values with what such a segment list needs. A
 * Resolver first indexes the graph's devices and decodes the area's observations; after that it
 * only answers queries. Bind gathers candidate SIDs, Offer filters them, and OwnershipConflict
 * searches the whole area for a rival claim. ResolveRepairSRv6 goes on to the MSD checks only when
 * every binding is resolved, because they use the bound nodes and behaviors.
 */
#include "internal/topology/repair_srv6.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/bus/payloads_topology.h"
#include "internal/base/ipaddr.h"
#include "internal/topology/raw_json.h"

namespace lantix::topology {

using bus::Json;

namespace {

// The browser reads this as "never observed".
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

constexpr uint8_t kLocatorFlagDown = 0x80;     // D: leaked down a level
constexpr uint8_t kPrefixAttrExternal = 0x80;  // X
constexpr uint8_t kPrefixAttrReadvertised = 0x40;  // R
constexpr uint8_t kPrefixAttrAnycast = 0x08;   // A
// Has the same value as the R bit above but is tested on an adjacency's Flags, not on a locator's
// PrefixFlags.
constexpr uint8_t kEndXAdjacencySet = 0x40;    // the End.X SID stands for a set of adjacencies

// The reason texts reach the JSON unchanged and the tests compare them word for word, so a
// rewording must be made in both places.
constexpr std::string_view kReasonObservationMissing = "SRv6 observation missing or invalid";
constexpr std::string_view kReasonAreaIncomplete =
    "Area observations incomplete; unique ownership cannot be established";
constexpr std::string_view kReasonNoAlgorithm0 = "Algorithm 0 support not consistently advertised";
constexpr std::string_view kReasonNoEndSID = "No matching End SID in MTID 0 / algorithm 0";
constexpr std::string_view kReasonNoEndX = "No matching point-to-point End.X SID";
constexpr std::string_view kReasonUnidentifiedCircuit =
    "Parallel or unidentified circuit: advertised interface ID is not an SNMP ifIndex";
constexpr std::string_view kReasonLANOrSet = "LAN or adjacency-set SID cannot identify this circuit";
constexpr std::string_view kReasonMultipleSIDs = "Multiple matching SID advertisements; no arbitrary selection";
constexpr std::string_view kReasonInvalidContainment = "Invalid SID or locator containment";
constexpr std::string_view kReasonLeaked = "Leaked or external locator is outside the single-area model";
constexpr std::string_view kReasonAnycast = "Anycast locator cannot identify one node";
constexpr std::string_view kReasonBehavior = "Endpoint behavior is outside the End/End.X and PSP model";
constexpr std::string_view kReasonConflictingSID = "Conflicting SID endpoint advertisements";
constexpr std::string_view kReasonOverlappingLocator = "Overlapping or anycast locator makes SID ownership ambiguous";
constexpr std::string_view kReasonStubOverride = "Observed prefix may override locator forwarding";
constexpr std::string_view kReasonCapabilityMissing = "Node capability observation missing or conflicting";
constexpr std::string_view kReasonMSDMissing = "Node MSD missing or conflicting; link-level absence is not established";
constexpr std::string_view kReasonMSDExceeded =
    "Minimum model exceeds this node advertisement; link override is unknown";

struct Observed {
  bus::SRv6DeviceEvent Event;
  Time ObservedAt{};
};

// A candidate that passed every test.
struct Kept {
  std::string SID;  // canonical text
  uint16_t Behavior = 0;
  std::string Locator;

  // Orders by SID, behavior and locator, so that Bind can sort the candidates and fold those equal
  // in all three.
  auto operator<=>(const Kept&) const = default;
};

// What one binding is about.
struct Segment {
  // The fields are views into the repair path or into constants, so a Segment must not outlive the
  // path it was made from.
  std::string_view Kind;
  std::string_view NodeID;
  std::string_view LinkID;
  std::string_view Target;

  bool IsNode() const { return Kind == spf::kSegmentNode; }
};

// A capability with no algorithm list counts as not supporting algorithm 0.
bool ListsAlgorithm0(const bus::SRv6CapabilityEvent& cap) {
  return cap.Algorithms && std::find(cap.Algorithms->begin(), cap.Algorithms->end(), 0) != cap.Algorithms->end();
}

// At least one SRv6 capability, and every one lists algorithm 0.
bool ConsistentAlgorithm0(const bus::SRv6DeviceEvent& ev) {
  if (!ev.Capabilities || ev.Capabilities->empty()) return false;
  return std::all_of(ev.Capabilities->begin(), ev.Capabilities->end(), ListsAlgorithm0);
}

// Compares parsed addresses, so "FC00:0:B:0:0:0:0:0" equals "fc00:0:b::". Text that does not parse
// equals nothing.
bool SameAddress(std::string_view text, const IPAddr& addr) {
  auto other = ParseIPAddr(text);
  return other && *other == addr;
}

// Holds the area's indexed state. The constructor does all the filling and the query methods are
// const, so the order of queries does not affect their answers. The graph must outlive the
// resolver, which keeps a reference to it, pointers to its devices and views of their IDs.
class Resolver {
 public:
  Resolver(std::string_view area_id, const store::TopologyGraph& graph,
           std::span<const SRv6Observation> observations)
      : graph_(graph) {
    for (const auto& d : graph.Devices) {
      if (!d.IsCollector) devices_.emplace(d.ID, &d);
    }
    for (const auto& o : observations) {
      // This filter comes before decoding, so that broken data of another area or of an unlisted
      // device cannot mark this area incomplete.
      if (o.AreaID != area_id || !devices_.contains(o.DeviceID)) continue;
      if (IsEmptyOrNullJSON(o.Data)) {
        incomplete_ = true;
        continue;
      }
      auto ev = bus::DecodeJSON<bus::SRv6DeviceEvent>(o.Data);
      // A rejected observation is not stored either: its own device then reports a missing
      // observation, while the other devices report an incomplete area.
      if (!ev || ev->InvalidAdvertisements != 0) {
        incomplete_ = true;
        continue;
      }
      // The first observation of a device is kept. A second one, even with the same content, marks
      // the area incomplete, as nothing here tells which of them holds.
      if (!observed_.emplace(o.DeviceID, Observed{std::move(*ev), o.ObservedAt}).second) incomplete_ = true;
    }
    // One silent device is enough to block every binding, since it might advertise the same SID or
    // a covering locator without being seen.
    for (const auto& [id, device] : devices_) {
      if (!observed_.contains(id)) incomplete_ = true;
    }
  }

  // Binds one segment. The tests run from the broadest doubt to the narrowest, and the first that
  // fails sets the reason. LinkID and Target matter only for segments that are not node segments.
  RepairSIDBinding Bind(const Segment& seg) const {
    RepairSIDBinding b;
    b.Kind = seg.Kind;
    b.NodeID = seg.NodeID;
    b.LinkID = seg.LinkID;
    b.Status = kBindingUnknown;

    auto obs = observed_.find(seg.NodeID);
    // Tested before incomplete_, which is also set in this case, so that the node itself gets the
    // more exact reason. ObservedAt stays absent here.
    if (obs == observed_.end()) {
      b.Reason = kReasonObservationMissing;
      return b;
    }
    b.ObservedAt = obs->second.ObservedAt;
    if (incomplete_) {
      b.Reason = kReasonAreaIncomplete;
      return b;
    }
    const bus::SRv6DeviceEvent& ev = obs->second.Event;
    if (!ConsistentAlgorithm0(ev)) {
      b.Reason = kReasonNoAlgorithm0;
      return b;
    }

    // Holds the reason to report if no candidate survives. Each failed test overwrites it, so the
    // last failure wins; candidates of another topology or algorithm are skipped without touching
    // it.
    std::string_view pending = kReasonNoEndSID;
    std::vector<Kept> kept;
    if (seg.IsNode()) {
      for (const auto& loc : Locators(ev)) {
        if (!loc.EndSIDs) continue;
        for (const auto& sid : *loc.EndSIDs) Offer(seg, nullptr, sid, loc, pending, kept);
      }
    } else {
      pending = kReasonNoEndX;
      const store::Device* target = UsableCircuitTarget(seg);
      if (target == nullptr) {
        b.Reason = kReasonUnidentifiedCircuit;
        return b;
      }
      if (ev.Adjacencies) {
        for (const auto& adj : *ev.Adjacencies) {
          // The neighbor is matched by IS-IS system ID, not by device ID, which is why
          // UsableCircuitTarget insists on a target that has one.
          if (adj.NeighborID != target->SystemID || adj.MTID != 0 || adj.Algorithm != 0) continue;
          if (adj.LAN || (adj.Flags & kEndXAdjacencySet) != 0) {
            pending = kReasonLANOrSet;
            continue;
          }
          auto addr = ParseIPAddr(adj.SID);
          if (!addr) continue;
          // An End.X SID is not nested under a locator in the event, so its locator is found by
          // containment. A SID inside two locators of the node is offered twice, and if both pass,
          // the differing locators make the binding ambiguous.
          for (const auto& loc : Locators(ev)) {
            auto prefix = ParseIPPrefix(loc.Prefix);
            if (prefix && PrefixContains(*prefix, *addr)) Offer(seg, target, adj, loc, pending, kept);
          }
        }
      }
    }

    // Sorting must come first because unique only drops equal neighbors. A SID listed twice with
    // the same behavior and locator thus counts once.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // The pending reason is used only when nothing was kept; one surviving candidate resolves the
    // binding even if others failed.
    if (kept.empty()) {
      b.Reason = pending;
    } else if (kept.size() == 1) {
      b.Status = kBindingResolved;
      b.SID = kept.front().SID;
      b.Behavior = kept.front().Behavior;
      b.Locator = kept.front().Locator;
    } else {
      b.Status = kBindingAmbiguous;
      b.Reason = kReasonMultipleSIDs;
    }
    return b;
  }

  // Compares one MSD type of a node with the required minimum. It does not look at incomplete_,
  // which the caller has already ruled out by resolving at least the destination.
  RepairMSDCheck CheckMSD(std::string_view node_id, std::string_view type, int required) const {
    RepairMSDCheck c;
    c.NodeID = node_id;
    c.Type = type;
    c.Required = required;
    c.Status = kMSDUnknown;
    auto obs = observed_.find(node_id);
    if (obs == observed_.end() || !ConsistentAlgorithm0(obs->second.Event)) {
      c.Reason = kReasonCapabilityMissing;
      return c;
    }
    bool missing = false, conflicting = false;
    // Capabilities can be dereferenced here because ConsistentAlgorithm0 above is false for an
    // absent or empty list.
    for (const auto& cap : *obs->second.Event.Capabilities) {
      if (!cap.MSDs) {
        missing = true;
        continue;
      }
      auto it = cap.MSDs->find(std::string(type));
      if (it == cap.MSDs->end()) {
        missing = true;
        continue;
      }
      // The last value found is the one reported. With 4 and then 9, Advertised becomes 9, but the
      // status stays unknown because of the conflict.
      if (c.Advertised && *c.Advertised != it->second) conflicting = true;
      c.Advertised = it->second;
    }
    // Doubt is settled before the comparison: a type missing from one capability gives unknown
    // even if another capability lists a sufficient value.
    if (missing || conflicting || !c.Advertised) {
      c.Reason = kReasonMSDMissing;
    } else if (*c.Advertised < required) {
      c.Status = kMSDExceedsNodeMSD;
      c.Reason = kReasonMSDExceeded;
    } else {
      c.Status = kMSDWithinNodeMSD;
    }
    return c;
  }

 private:
  // The static empty vector gives callers a reference that stays valid when the event has no
  // locator list.
  static const std::vector<bus::SRv6LocatorEvent>& Locators(const bus::SRv6DeviceEvent& ev) {
    static const std::vector<bus::SRv6LocatorEvent> kNone;
    return ev.Locators ? *ev.Locators : kNone;
  }

  // The target of an adjacency segment when exactly one link joins the node and the
  // target, it is the segment's link, up and point-to-point, and the target is a known
  // device with a system ID; otherwise null.
  const store::Device* UsableCircuitTarget(const Segment& seg) const {
    int between = 0;
    bool usable = false;
    for (const auto& l : graph_.Links) {
      // A link record may be stored in either direction, so both are tried.
      bool joins = (l.SourceDeviceID == seg.NodeID && l.DestDeviceID == seg.Target) ||
                   (l.SourceDeviceID == seg.Target && l.DestDeviceID == seg.NodeID);
      if (!joins) continue;
      // Links that are down are counted too, so a second link between the pair rules out the
      // circuit whatever its state.
      ++between;
      if (l.ID == seg.LinkID) {
        usable = l.State != store::kLinkStateDown && l.LinkType == store::kLinkTypePointToPoint;
      }
    }
    auto target = devices_.find(seg.Target);
    if (between != 1 || !usable || target == devices_.end() || target->second->SystemID.empty()) return nullptr;
    return target->second;
  }

  // Tests one (SID, locator) pair; a failed test records its reason in `pending`.
  void Offer(const Segment& seg, const store::Device* target, const bus::SRv6SIDEvent& sid,
             const bus::SRv6LocatorEvent& loc, std::string_view& pending, std::vector<Kept>& kept) const {
    if (loc.MTID != 0 || loc.Algorithm != 0) return;

    auto prefix = ParseIPPrefix(loc.Prefix);
    auto addr = ParseIPAddr(sid.SID);
    // This reason also covers text that does not parse and addresses that are not global unicast
    // IPv6, not just a SID outside its locator.
    if (!prefix || !addr || addr->Family != 6 || IsIPv4Mapped(*addr) ||
        !IsGlobalUnicastIPv6(*addr) || !PrefixContains(*prefix, *addr)) {
      pending = kReasonInvalidContainment;
      return;
    }
    // Absent prefix attributes are read as no flag set.
    uint8_t attrs = loc.PrefixFlags.value_or(0);
    if ((loc.Flags & kLocatorFlagDown) != 0 || (attrs & (kPrefixAttrExternal | kPrefixAttrReadvertised)) != 0) {
      pending = kReasonLeaked;
      return;
    }
    if ((attrs & kPrefixAttrAnycast) != 0) {
      pending = kReasonAnycast;
      return;
    }
    bool behavior_ok = true;
    if (seg.Kind == spf::kSegmentNode) {
      behavior_ok = sid.Behavior == 1 || sid.Behavior == 2;
    } else if (seg.Kind == spf::kSegmentAdjacency) {
      behavior_ok = sid.Behavior == 5 || sid.Behavior == 6;
    }
    if (!behavior_ok) {
      pending = kReasonBehavior;
      return;
    }
    // Runs after the candidate's own tests, so a flaw of the candidate itself is reported in
    // preference to a conflict with another advertisement.
    if (auto conflict = OwnershipConflict(seg, target, sid.Behavior, *addr)) {
      pending = *conflict;
      return;
    }
    for (const auto& stub : graph_.StubNetworks) {
      auto net = ParseIPPrefix(stub.Network);
      // Only a stub at least as long as the locator can win a longest-prefix match against it. For
      // a /48 locator, a /16 stub is ignored and a /64 holding the SID is refused.
      if (!net || !PrefixContains(*net, *addr) || net->Bits < prefix->Bits) continue;
      // The node's own stub of equal length leads to the same node, so it does not change the
      // owner.
      if (stub.DeviceID == seg.NodeID && net->Bits == prefix->Bits) continue;
      pending = kReasonStubOverride;
      return;
    }
    kept.push_back({FormatIPAddr(*addr), sid.Behavior, loc.Prefix});
  }

  // The first advertisement of any device that makes the SID's owner doubtful.
  std::optional<std::string_view> OwnershipConflict(const Segment& seg, const store::Device* target,
                                                    uint16_t behavior, const IPAddr& addr) const {
    // Visits the bound node as well as the others, in order of device ID. The candidate finds its
    // own advertisement on the way, so the conditions below must let exactly that one through.
    for (const auto& [device_id, obs] : observed_) {
      const bool own = device_id == seg.NodeID;
      const bus::SRv6DeviceEvent& ev = obs.Event;
      if (ev.Adjacencies) {
        for (const auto& adj : *ev.Adjacencies) {
          if (!SameAddress(adj.SID, addr)) continue;
          // The same SID may be repeated by this node for this neighbor with the same behavior; a
          // different behavior for one address is a conflict.
          bool same_circuit = own && !seg.IsNode() && target != nullptr && target->SystemID == adj.NeighborID &&
                              adj.Behavior == behavior && !adj.LAN && (adj.Flags & kEndXAdjacencySet) == 0;
          if (!same_circuit) return kReasonConflictingSID;
        }
      }
      for (const auto& loc : Locators(ev)) {
        if (loc.EndSIDs) {
          for (const auto& end : *loc.EndSIDs) {
            if (!SameAddress(end.SID, addr)) continue;
            if (!(own && seg.IsNode() && end.Behavior == behavior)) return kReasonConflictingSID;
          }
        }
        // Locators of other topologies and algorithms are not skipped here, unlike in Offer: if
        // one covers the SID, ownership is in doubt.
        auto prefix = ParseIPPrefix(loc.Prefix);
        if (!prefix || !PrefixContains(*prefix, addr)) continue;
        uint8_t attrs = loc.PrefixFlags.value_or(0);
        bool clean = loc.MTID == 0 && loc.Algorithm == 0 && (loc.Flags & kLocatorFlagDown) == 0 &&
                     (attrs & (kPrefixAttrExternal | kPrefixAttrReadvertised | kPrefixAttrAnycast)) == 0;
        if (!(own && clean)) return kReasonOverlappingLocator;
      }
    }
    return std::nullopt;
  }

  const store::TopologyGraph& graph_;
  std::map<std::string_view, const store::Device*, std::less<>> devices_;
  // Owns the decoded events under their device IDs; std::less<> allows lookup by string_view
  // without building a string.
  std::map<std::string, Observed, std::less<>> observed_;
  bool incomplete_ = false;
};

}  // namespace

RepairSRv6Resolution ResolveRepairSRv6(std::string_view area_id, const store::TopologyGraph* graph,
                                       const spf::RepairPath* path,
                                       std::span<const SRv6Observation> observations) {
  RepairSRv6Resolution r;
  r.Status = kRepairSRv6NotApplicable;
  r.MSDStatus = kMSDNotEvaluated;
  r.Note = kRepairSRv6Note;
  if (path == nullptr || path->Status != spf::kRepairComputed || graph == nullptr) return r;

  Resolver resolver(area_id, *graph, observations);
  r.Status = kRepairSRv6Resolved;
  for (const auto& seg : path->Segments) {
    auto b = resolver.Bind({seg.Kind, seg.NodeID, seg.LinkID, seg.Target});
    // The loop goes on after a failure, so the result holds a binding and a reason for every
    // segment.
    if (b.Status != kBindingResolved) r.Status = kRepairSRv6Unresolved;
    r.Bindings.push_back(std::move(b));
  }
  r.Destination = resolver.Bind({spf::kSegmentNode, path->Destination, "", ""});
  if (r.Destination->Status != kBindingResolved) r.Status = kRepairSRv6Unresolved;
  if (r.Status != kRepairSRv6Resolved) return r;

  r.MSDStatus = kMSDNodeLimitsMatchMinimum;
  if (r.Bindings.empty()) {
    r.MSDStatus = kMSDNoAdditionalSegments;
    return r;
  }
  // Adds one check and folds it into the summary, where exceeding outranks unknown and unknown
  // outranks a match. The order of the checks therefore does not change the summary.
  auto check = [&](std::string_view node, std::string_view type, int required) {
    RepairMSDCheck c = resolver.CheckMSD(node, type, required);
    if (c.Status == kMSDExceedsNodeMSD) {
      r.MSDStatus = kMSDExceedsNodeMSD;
    } else if (c.Status == kMSDUnknown && r.MSDStatus != kMSDExceedsNodeMSD) {
      r.MSDStatus = kMSDUnknown;
    }
    r.MSDChecks.push_back(std::move(c));
  };
  // With two bindings, the source needs H.Encaps 3 (two segments plus the destination), and the
  // bound nodes need Segments Left 2 and then 1.
  const int b = static_cast<int>(r.Bindings.size());
  check(path->Source, kMSDHEncaps, b + 1);
  for (int j = 0; j < b; ++j) {
    const auto& binding = r.Bindings[j];
    check(binding.NodeID, kMSDSegmentsLeft, b - j);
    // End Pop is required only of the last repair node, and only for behaviors 2 and 6; with two
    // bindings the value is 3.
    if (j == b - 1 && (binding.Behavior == 2 || binding.Behavior == 6)) check(binding.NodeID, kMSDEndPop, b + 1);
  }
  return r;
}

// ---- JSON ----

void to_json(Json& j, const RepairSIDBinding& v) {
  // Json keeps insertion order, so the order of these assignments is the order of the keys in the
  // output.
  j = Json::object();
  j["kind"] = v.Kind;
  j["node_id"] = v.NodeID;
  bus::PutOmitEmpty(j, "link_id", v.LinkID);
  j["status"] = v.Status;
  bus::PutOmitEmpty(j, "reason", v.Reason);
  bus::PutOmitEmpty(j, "sid", v.SID);
  bus::PutOmitEmpty(j, "behavior", v.Behavior);
  bus::PutOmitEmpty(j, "locator", v.Locator);
  if (v.ObservedAt) bus::PutTime(j, "observed_at", *v.ObservedAt); else j["observed_at"] = kZeroTimeText;
}

void to_json(Json& j, const RepairMSDCheck& v) {
  j = Json::object();
  j["node_id"] = v.NodeID;
  j["type"] = v.Type;
  j["required"] = v.Required;
  if (v.Advertised) j["advertised"] = *v.Advertised;
  j["status"] = v.Status;
  bus::PutOmitEmpty(j, "reason", v.Reason);
}

void to_json(Json& j, const RepairSRv6Resolution& v) {
  j = Json::object();
  j["status"] = v.Status;
  j["mtid"] = v.MTID;
  j["algorithm"] = v.Algorithm;
  // Made an array up front so that an empty list is written as [] and not as null.
  j["bindings"] = Json::array();
  for (const auto& b : v.Bindings) j["bindings"].push_back(b);
  if (v.Destination) j["destination"] = *v.Destination;
  j["msd_status"] = v.MSDStatus;
  j["msd_checks"] = Json::array();
  for (const auto& c : v.MSDChecks) j["msd_checks"].push_back(c);
  j["note"] = v.Note;
}

}  // namespace lantix::topology
