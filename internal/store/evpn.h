// EVPN observations as each BMP target saw them: one instance row per (target, RD),
// the PEs taking part in it with their MAC/IP counts, and the Ethernet-segment
// attachments of PEs; and the services users see, grouped at read time from shared
// route targets.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/events.h"
#include "internal/store/segment_routing.h"

namespace lantix::store {

inline constexpr std::string_view kEVPNServiceELAN = "elan";
inline constexpr std::string_view kEVPNServiceVPWS = "vpws";

// One (observing target, RD) observation.
struct EVPNInstance {
  std::string ID;
  std::string ASID;
  std::string TargetID;
  std::string RD;
  std::string ServiceKind;
  std::string Encap;
  std::string Name;
  bool Stale = false;
  Time FirstSeen{};
  Time LastSeen{};
  Time UpdatedAt{};
};

// A PE taking part in one observation.
struct EVPNMember {
  std::string SRv6Services;  // JSON array text; empty when none
  std::string ID;
  std::string InstanceID;
  std::string PEAddr;
  std::optional<std::string> PEDeviceID;
  int64_t VNIOrLabel = 0;
  int64_t MACCount = 0;
  int64_t IPCount = 0;
  std::string ETreeRole;
  bool Oper = true;
  Time FirstSeen{};
  Time LastSeen{};
};

// A PE attached to an Ethernet segment within an AS.
struct EVPNEthernetSegment {
  std::string ID;
  std::string ASID;
  std::string ESI;
  std::string PEAddr;
  std::optional<std::string> PEDeviceID;
  Time FirstSeen{};
  Time LastSeen{};
};

// One member's MAC/IP counts in a batched write: the member of (target, RD, PE), whose
// observation is created as "elan" when missing.
struct EVPNMemberCountsWrite {
  std::string ASID;
  std::string TargetID;
  std::string RD;
  std::string PEAddr;
  int64_t VNIOrLabel = 0;
  int64_t MACCount = 0;
  int64_t IPCount = 0;
};

// ---- read-time services ----

struct EVPNMemberRollup {
  std::vector<SRv6Service> SRv6Services;
  std::string PEAddr;
  std::string PEDeviceID;  // empty when unknown
  int64_t VNIOrLabel = 0;
  int64_t MACCount = 0;
  int64_t IPCount = 0;
  bool Oper = false;
};

struct EVPNInstanceRollup {
  std::string Name;
  std::string ServiceKind;
  std::string Encap;
  std::vector<std::string> RDs;
  std::vector<std::string> RTs;
  std::vector<EVPNMemberRollup> Members;
  int64_t MACCount = 0;
  bool Stale = false;
  int64_t Observations = 0;
  std::vector<std::string> InstanceIDs;
};

struct EVPNSegmentPE {
  std::string PEAddr;
  std::string PEDeviceID;  // empty when unknown
};

struct EVPNSegmentRollup {
  std::string ESI;
  std::vector<EVPNSegmentPE> PEs;
};

struct EVPNInstanceDetail {
  EVPNInstanceRollup Service;  // written inline at the top level
  std::vector<EVPNSegmentRollup> Segments;
  std::vector<TopologyEvent> RecentEvents;
};

// One loaded observation, the input of the grouping.
struct evpnObsRow {
  std::string id;
  std::string rd;
  std::string kind;
  std::string encap;
  std::string name;
  bool stale = false;
  std::vector<std::string> rts;
  std::vector<EVPNMemberRollup> members;
};

// Groups observations into services: observations sharing a route target, directly
// or through others, form one service; one PE's observations merge into one member.
// Services come sorted by name.
std::vector<EVPNInstanceRollup> rollupEVPNInstances(const std::vector<evpnObsRow>& observations);
// The grouping alone, from the observations' IDs, RDs, names and route targets (their
// members are not needed): each service as the positions of its observations in load
// order, services in the order rollupEVPNInstances answers them (by name, then by
// their first observation's ID).
std::vector<std::vector<size_t>> planEVPNServices(const std::vector<evpnObsRow>& observations);
// The one service of the observations at `positions` (in load order).
EVPNInstanceRollup rollupEVPNService(const std::vector<evpnObsRow>& observations,
                                     const std::vector<size_t>& positions);

void to_json(nlohmann::ordered_json& j, const EVPNInstance& v);
void to_json(nlohmann::ordered_json& j, const EVPNMember& v);
void to_json(nlohmann::ordered_json& j, const EVPNEthernetSegment& v);
void to_json(nlohmann::ordered_json& j, const EVPNMemberRollup& v);
void to_json(nlohmann::ordered_json& j, const EVPNInstanceRollup& v);
void to_json(nlohmann::ordered_json& j, const EVPNSegmentPE& v);
void to_json(nlohmann::ordered_json& j, const EVPNSegmentRollup& v);
void to_json(nlohmann::ordered_json& j, const EVPNInstanceDetail& v);

// Store contract domain interface: EVPN. Every operation runs on the store's executor
// and opens no transaction of its own.
class EVPNStore {
 public:
  virtual ~EVPNStore() = default;

  // Inserts or refreshes the (target, RD) observation and returns its ID. A known one
  // keeps "elan" once it had it, keeps its encapsulation and name when the new ones are
  // empty, and is no longer stale. A non-empty `rts` replaces the route targets; an
  // empty one leaves them.
  virtual Result<std::string> UpsertEVPNInstance(const Context& ctx, const EVPNInstance& inst,
                                                 const std::vector<std::string>& rts) = 0;
  // Inserts or refreshes a member (operational again); counts are left as they are.
  virtual Status UpsertEVPNMember(const Context& ctx, const EVPNMember& m) = 0;
  // Writes a member's MAC and IP counts, creating the member when missing.
  virtual Status UpsertEVPNMemberCounts(const Context& ctx, const std::string& instance_id,
                                        const std::string& pe_addr, int64_t vni_or_label,
                                        int64_t mac_count, int64_t ip_count) = 0;
  // For every entry, in one statement (all or nothing): refreshes the (target, RD)
  // observation as UpsertEVPNInstance does with service kind "elan" and no route
  // targets, then writes the member's counts as UpsertEVPNMemberCounts does.
  virtual Status UpsertEVPNMemberCountsBatch(const Context& ctx,
                                             const std::vector<EVPNMemberCountsWrite>& batch) = 0;
  // The ID of the observation of (target, RD); empty when there is none.
  virtual Result<std::string> GetEVPNInstanceIDByTargetRD(const Context& ctx,
                                                          const std::string& target_id,
                                                          const std::string& rd) = 0;
  virtual Status MarkEVPNMemberDown(const Context& ctx, const std::string& instance_id,
                                    const std::string& pe_addr) = 0;
  virtual Status UpsertEVPNSegment(const Context& ctx, const EVPNEthernetSegment& seg) = 0;
  // (live, total): the PE's member rows under the AS and RD, and those operational in a
  // non-stale observation.
  virtual Result<std::pair<int64_t, int64_t>> CountEVPNMemberObservations(
      const Context& ctx, const std::string& as_id, const std::string& rd,
      const std::string& pe_addr) = 0;
  virtual Status MarkEVPNStaleByTarget(const Context& ctx, const std::string& target_id,
                                       bool stale) = 0;

  // ---- views ----
  virtual Result<std::vector<EVPNInstanceRollup>> ListEVPNInstances(const Context& ctx,
                                                                    const std::string& network_id) = 0;
  // The same services in the same order, each as the IDs of its observations: a list a
  // caller reads a few services at a time with ReadEVPNServices, so that it never holds
  // the members of the whole network at once.
  virtual Result<std::vector<std::vector<std::string>>> PlanEVPNServices(const Context& ctx,
                                                                         const std::string& network_id) = 0;
  // One service for each list of observation IDs (a part of a plan), in the given order.
  virtual Result<std::vector<EVPNInstanceRollup>> ReadEVPNServices(
      const Context& ctx, const std::vector<std::vector<std::string>>& services) = 0;
  // The service holding the observation `instance_id`; the not-found error when none.
  virtual Result<EVPNInstanceDetail> GetEVPNInstance(const Context& ctx,
                                                     const std::string& instance_id) = 0;
  // MAC moves and lost PEs of the last 30 days matching the route-target key or one of
  // the RDs, newest first; a limit of 0 or less means 20.
  virtual Result<std::vector<TopologyEvent>> ListEVPNSymptomEvents(
      const Context& ctx, const std::string& rt_key, const std::vector<std::string>& rds,
      int limit) = 0;
  virtual Result<std::vector<EVPNSegmentRollup>> ListEVPNSegments(const Context& ctx,
                                                                  const std::string& network_id) = 0;
  // One page of the same list: the segments of at most `limit` ESIs that follow
  // `after_esi` (from the first when absent), in the list's order, so that a caller
  // reads the list a page at a time by the last ESI it was given.
  virtual Result<std::vector<EVPNSegmentRollup>> ListEVPNSegmentsAfter(const Context& ctx,
                                                                       const std::string& network_id,
                                                                       const std::optional<std::string>& after_esi,
                                                                       int limit) = 0;
};

}  // namespace lantix::store
