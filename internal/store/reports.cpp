/*
 * Writes the report, area cloud and scenario records as JSON and computes the derived parts of the
 * area cloud: health, role and edges. nlohmann::json finds the to_json overloads by argument type,
 * so assigning a list of records in an outer overload runs the matching overload for each element.
 * Keys come out in the order they are written here, because the JSON type is the ordered one. The
 * functions share no state, and the computed values must be put into the records before these are
 * serialised.
 */
#include "internal/store/reports.h"

#include <algorithm>
#include <map>

#include "internal/store/json_internal.h"
#include "internal/store/scenarios.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const FlappingLink& v) {
  // nlohmann::json makes an object of a braced list when every element is a pair that starts with
  // a string.
  j = Json{{"entity_id", v.EntityID},           {"source_router_id", v.SourceRouterID},
           {"target_router_id", v.TargetRouterID}, {"state_changes", v.StateChanges},
           {"first_event", v.FirstEvent},       {"last_event", v.LastEvent}};
}

void to_json(Json& j, const UnstableDevice& v) {
  // Starts as an object so that no events give {}; a default Json would stay null.
  Json breakdown = Json::object();
  for (const auto& [k, n] : v.Breakdown) breakdown[k] = n;
  j = Json{{"router_id", v.RouterID},
           {"event_count", v.EventCount},
           {"breakdown", std::move(breakdown)},
           {"first_event", v.FirstEvent},
           {"last_event", v.LastEvent}};
}

void to_json(Json& j, const AreaEventCount& v) {
  j = Json{{"area_id", v.AreaID}, {"event_count", v.EventCount}, {"flap_count", v.FlapCount}};
}

void to_json(Json& j, const StabilityReport& v) {
  j = Json::object();
  // The report of no areas has no lists at all; any other has them, possibly empty.
  if (v.listsPresent) {
    j["flapping_links"] = v.FlappingLinks;
    j["unstable_devices"] = v.UnstableDevices;
  } else {
    // An explicit null keeps the key in the output, where an empty list would be written as [].
    j["flapping_links"] = nullptr;
    j["unstable_devices"] = nullptr;
  }
  j["total_events"] = v.TotalEvents;
  // Unlike the two lists above, this key is left out when there is nothing to report.
  if (!v.AreaEventCounts.empty()) j["area_event_counts"] = v.AreaEventCounts;
}

void to_json(Json& j, const ChangeSummary& v) {
  Json counts = Json::object();
  for (const auto& [k, n] : v.Counts) counts[k] = n;
  j = Json{{"counts", std::move(counts)}, {"total", v.Total}};
}

// Health is copied as it stands, so whoever builds the entry has to set it first, from
// AreaCloudHealth.
void to_json(Json& j, const AreaCloudEntry& v) {
  j = Json{{"area_id", v.AreaID},
           {"area_label", v.AreaLabel},
           {"name", v.Name},
           {"area_type", v.AreaType},
           {"protocol", v.Protocol},
           {"address_family", v.AddressFamily},
           {"protocol_instance_id", v.ProtocolInstanceID},
           {"pid", v.PID},
           {"device_count", v.DeviceCount},
           {"link_count_total", v.LinkCountTotal},
           {"link_count_down", v.LinkCountDown},
           {"abr_count", v.ABRCount},
           {"active_alerts",
            Json{{"info", v.ActiveAlerts.Info}, {"warning", v.ActiveAlerts.Warning}, {"critical", v.ActiveAlerts.Critical}}},
           {"active_incidents", v.ActiveIncidents},
           {"health", v.Health},
           {"flags", Json{{"lsdb_stale", v.Flags.LSDBStale}, {"lsdb_truncated", v.Flags.LSDBTruncated}}}};
}

void to_json(Json& j, const AreaCloudABR& v) {
  j = Json::object();
  j["device_id"] = v.DeviceID;
  j["router_id"] = v.RouterID;
  PutOmitEmpty(j, "hostname", v.Hostname);
  PutOmitEmpty(j, "dns_name", v.DNSName);
  PutOmitEmpty(j, "system_id", v.SystemID);
  j["role"] = v.Role;
  j["protocol_instance_ids"] = v.ProtocolInstanceIDs;
  j["area_ids"] = v.AreaIDs;
  j["is_ospf_abr"] = v.IsOSPFABR;
  j["is_isis_l1l2"] = v.IsISISL1L2;
  j["is_asbr"] = v.IsASBR;
  j["flags"] = Json{{"non_standard", v.Flags.NonStandard}};
}

void to_json(Json& j, const AreaCloudEdge& v) {
  j = Json{{"from_area_id", v.FromAreaID},
           {"to_area_id", v.ToAreaID},
           {"abr_device_ids", v.ABRDeviceIDs},
           {"abr_count", v.ABRCount},
           {"kind", v.Kind}};
}

void to_json(Json& j, const AreaCloudOverview& v) {
  // The arrays exist before the loops, so an empty overview still has all three keys, each with
  // [].
  j = Json{{"areas", Json::array()}, {"abrs", Json::array()}, {"edges", Json::array()}};
  for (const auto& e : v.Areas) j["areas"].push_back(e);
  for (const auto& a : v.ABRs) j["abrs"].push_back(a);
  for (const auto& e : v.Edges) j["edges"].push_back(e);
}

void to_json(Json& j, const SimulationScenario& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  PutOmitEmpty(j, "username", v.Username);
  j["scope_type"] = v.ScopeType;
  j["scope_id"] = v.ScopeID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  // Depends on whether the note is set, not on its text: a note set to the empty string is still
  // written.
  if (v.ContextNote) j["context_note"] = *v.ContextNote;
  if (v.Mutations) {
    try {
      // The mutations are held as JSON text and parsed here so that they appear as nested data,
      // not as a quoted string.
      j["mutations"] = Json::parse(*v.Mutations);
    } catch (const std::exception&) {
      // Text that does not parse gives null, so one bad scenario does not fail the whole response.
      j["mutations"] = nullptr;
    }
  } else {
    j["mutations"] = nullptr;
  }
  if (v.MutationCount != 0) j["mutation_count"] = v.MutationCount;
  j["shared"] = v.Shared;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// The first match wins, so the critical tests must stay ahead of the warning ones.
std::string AreaCloudHealth(const AreaCloudEntry& e, int64_t critical_incidents, int64_t warning_incidents) {
  if (e.ActiveAlerts.Critical > 0 || critical_incidents > 0) return "critical";
  // The limit is a tenth of the links, rounded down, but at least 3. With 50 links, 5 down is
  // critical and 4 is a warning; with 20 the limit is 3, not 2; an area whose only 2 links are
  // both down stays at warning.
  if (e.LinkCountTotal > 0 && e.LinkCountDown >= std::max<int64_t>(3, e.LinkCountTotal / 10)) return "critical";
  if (e.ActiveAlerts.Warning > 0 || warning_incidents > 0 || e.LinkCountDown > 0 || e.Flags.LSDBStale ||
      e.Flags.LSDBTruncated)
    return "warning";
  return "healthy";
}

// The order decides mixed cases: an ASBR that is also L1/L2 but no OSPF ABR is "asbr", and an OSPF
// ABR that is also L1/L2 is "l1l2". "abr" is the fallback, also when no flag is set.
std::string AreaCloudRole(bool is_asbr, bool is_ospf_abr, bool is_isis_l1l2) {
  if (is_asbr && is_ospf_abr) return "abr+asbr";
  if (is_asbr) return "asbr";
  if (is_isis_l1l2) return "l1l2";
  return "abr";
}

std::vector<AreaCloudEdge> computeABREdges(const std::vector<AreaCloudABR>& abrs) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> keyed;
  for (const auto& abr : abrs) {
    for (size_t i = 0; i < abr.AreaIDs.size(); ++i) {
      // Starting at i + 1 visits each pair once: three areas give 3 edges, a single area none. The
      // ids of one router need to be distinct, or an area would be paired with itself.
      for (size_t k = i + 1; k < abr.AreaIDs.size(); ++k) {
        const auto& a = abr.AreaIDs[i];
        const auto& b = abr.AreaIDs[k];
        // The smaller id goes first, so routers that list the same two areas in opposite order add
        // to one edge. Ids compare as text, which puts "10" before "9".
        auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
        keyed[key].push_back(abr.DeviceID);
      }
    }
  }
  std::vector<AreaCloudEdge> out;
  out.reserve(keyed.size());
  for (auto& [key, ids] : keyed) {
    AreaCloudEdge e;
    e.FromAreaID = key.first;
    e.ToAreaID = key.second;
    // The count is taken before the move below empties ids.
    e.ABRCount = static_cast<int64_t>(ids.size());
    e.ABRDeviceIDs = std::move(ids);
    e.Kind = "abr";
    out.push_back(std::move(e));
  }
  return out;  // std::map keeps the byte-wise order of the pairs
}

}  // namespace lantix::store
