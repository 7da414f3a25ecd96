/*
 * Converts what-if mutations between JSON and structs, checks a request's list and rewrites its
 * shared-risk groups as link failures. Decoding checks only JSON types; which fields a mutation
 * needs is decided by the validation, which reads no store. The expansion tests nothing but the
 * type of each entry, so it relies on a list that was validated first. Nothing here keeps state
 * between calls.
 */
#include "internal/whatif/mutation.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/store/srlg.h"

namespace lantix::whatif {

using json = nlohmann::ordered_json;

namespace {

void putText(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Only zero is dropped: a negative value is written, and an omitted zero decodes back to zero.
void putInt(json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
// A key that is absent or null leaves the field empty; any other JSON type than the
// field's throws.
void getText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw json::type_error::create(302, fmt::format("{} must be a string", key), &*it);
  out = it->get<std::string>();
}
void getInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Without this test the library would convert a fraction silently, turning 2.7 into 2. A value
  // written as 10.0 is a float to the parser and is refused too.
  if (!it->is_number_integer())
    throw json::type_error::create(302, fmt::format("{} must be an integer", key), &*it);
  out = it->get<int64_t>();
}

}  // namespace

void to_json(json& j, const SimulationMutation& m) {
  j = json::object();
  // Written even when empty, unlike the fields below. The ordered JSON type keeps insertion order,
  // so the order of these calls is the key order of the output.
  j["type"] = m.Type;
  putText(j, "link_id", m.LinkID);
  putText(j, "device_id", m.DeviceID);
  putText(j, "direction", m.Direction);
  putInt(j, "new_cost_forward", m.NewCostForward);
  putInt(j, "new_cost_reverse", m.NewCostReverse);
  putText(j, "source_device_id", m.SourceDeviceID);
  putText(j, "target_device_id", m.TargetDeviceID);
  putInt(j, "cost_forward", m.CostForward);
  putInt(j, "cost_reverse", m.CostReverse);
  putText(j, "area_id", m.AreaID);
  putInt(j, "capacity_mbps", m.CapacityMbps);
  putText(j, "display_name", m.DisplayName);
  putText(j, "srlg_id", m.SRLGID);
  putText(j, "peer_id", m.PeerID);
}

void from_json(const json& j, SimulationMutation& m) {
  if (!j.is_object()) throw json::type_error::create(302, "mutation must be an object", &j);
  // The getters skip absent keys, so without this reset a reused object would keep values from an
  // earlier decode.
  m = SimulationMutation{};
  getText(j, "type", m.Type);
  getText(j, "link_id", m.LinkID);
  getText(j, "device_id", m.DeviceID);
  getText(j, "direction", m.Direction);
  getInt(j, "new_cost_forward", m.NewCostForward);
  getInt(j, "new_cost_reverse", m.NewCostReverse);
  getText(j, "source_device_id", m.SourceDeviceID);
  getText(j, "target_device_id", m.TargetDeviceID);
  getInt(j, "cost_forward", m.CostForward);
  getInt(j, "cost_reverse", m.CostReverse);
  getText(j, "area_id", m.AreaID);
  getInt(j, "capacity_mbps", m.CapacityMbps);
  getText(j, "display_name", m.DisplayName);
  getText(j, "srlg_id", m.SRLGID);
  getText(j, "peer_id", m.PeerID);
}

void to_json(json& j, const SkippedMutation& s) {
  // All three keys are written unconditionally, so index 0 stays visible.
  j = json{{"index", s.Index}, {"type", s.Type}, {"reason", s.Reason}};
}

std::string validateSimMutations(const std::vector<SimulationMutation>& mutations) {
  if (mutations.size() > kMaxMutationsPerRequest)
    return fmt::format("at most {} mutations per request", kMaxMutationsPerRequest);
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations[i];
    // Positions count from 0: a fault in the second entry reads "mutation 1: ...".
    auto fault = [&](std::string_view suffix) { return fmt::format("mutation {}{}", i, suffix); };
    if (m.Type == kSRLG) {
      if (m.SRLGID.empty()) return fault(": srlg_id required for srlg");
    } else if (m.Type == kCostChange) {
      if (m.LinkID.empty()) return fault(": link_id required for cost_change");
      // One positive cost is enough: 0 forward with 20 reverse passes, while 0 with 0, or -5 with
      // 0, is refused because applying it would write neither direction.
      if (m.NewCostForward <= 0 && m.NewCostReverse <= 0)
        return fault(": at least one cost must be positive for cost_change");
    } else if (m.Type == kLinkFailure) {
      if (m.LinkID.empty()) return fault(": link_id required for link_failure");
    } else if (m.Type == kNodeFailure) {
      if (m.DeviceID.empty()) return fault(": device_id required for node_failure");
    } else if (m.Type == kPeerFailure) {
      if (m.PeerID.empty()) return fault(": peer_id required for peer_failure");
    } else if (m.Type == kHypotheticalLink) {
      if (m.SourceDeviceID.empty() || m.TargetDeviceID.empty())
        return fault(": source_device_id and target_device_id required for hypothetical_link");
      if (m.AreaID.empty()) return fault(": area_id required for hypothetical_link");
      // A negative cost would break every shortest-path computation of the model, and a
      // negative capacity every load estimate over it.
      for (auto [value, name] : {std::pair{m.CostForward, "cost_forward"}, std::pair{m.CostReverse, "cost_reverse"},
                                 std::pair{m.CapacityMbps, "capacity_mbps"}})
        if (value < 0) return fault(fmt::format(": {} must not be negative for hypothetical_link", name));
    } else if (m.Type == kHypotheticalNode) {
      if (m.DeviceID.empty()) return fault(": device_id required for hypothetical_node");
    } else {
      // This message carries the type but no position.
      return "unknown mutation type: " + m.Type;
    }
  }
  return "";
}

Result<SRLGExpansion> expandSRLGMutations(const Context& ctx, store::SRLGStore& st,
                                          std::vector<SimulationMutation> mutations) {
  SRLGExpansion out;
  bool any = false;
  // A list without groups is handed back unchanged and costs no store read.
  for (const auto& m : mutations) any = any || m.Type == kSRLG;
  if (!any) {
    out.mutations = std::move(mutations);
    return out;
  }
  // Only a starting size, since a group with several links makes the list grow past it.
  out.mutations.reserve(mutations.size());
  for (auto& m : mutations) {
    if (m.Type != kSRLG) {
      out.mutations.push_back(std::move(m));
      continue;
    }
    // One read per group entry, so a group listed twice is read twice. A failed read drops
    // everything expanded so far and returns the error alone.
    auto group = st.GetSRLGWithMembers(ctx, m.SRLGID);
    if (!group) {
      // An identifier that names no group (or is no identifier at all) is the user's
      // choice of an empty group; anything else is a failed read.
      if (!store::NamesNothing(group.error()) && !group.error().Is(Code::kInvalid))
        return Fail(Wrap(group.error(), fmt::format("get shared-risk group {}", m.SRLGID)));
      out.notices.push_back(fmt::format("shared-risk group {} has no member links", m.SRLGID));
      continue;
    }
    if (group->MemberLinkIDs.empty()) {
      out.notices.push_back(fmt::format("shared-risk group {} has no member links", m.SRLGID));
      continue;
    }
    // Links keep the order the store gave and are not deduplicated: a link in two groups yields
    // two failures. Later entries shift, so a group of three links at index 0 moves the entry at
    // index 1 to index 3, and positions reported afterwards refer to this longer list.
    for (const auto& link : group->MemberLinkIDs) {
      SimulationMutation f;
      f.Type = kLinkFailure;
      f.LinkID = link;
      out.mutations.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace lantix::whatif
