/*
 * Derives the SR-MPLS label of each transit hop and the NETs of a node, and converts SRGB ranges
 * to and from JSON. The label code first picks one prefix SID for the destination, then applies it
 * to hop after hop, so hops differ only through their own SRGB and the last one's popping. Nothing
 * is kept between calls.
 */
#include "internal/topology/sr_mpls.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/bus/json.h"

namespace lantix::topology {

std::vector<HopLabel> ComputeSRLabelStack(std::span<const std::string> path,
                                          const std::map<std::string, std::vector<SRGBRange>>& srgbs,
                                          std::span<const SRPrefixSIDInfo> prefix_sids) {
  if (path.size() < 3) return {};
  const std::string& destination = path.back();
  const SRPrefixSIDInfo* sid = nullptr;
  for (const auto& candidate : prefix_sids) {
    if (candidate.AdvRouterID == destination && candidate.Algorithm == 0) {
      sid = &candidate;
      break;
    }
  }
  if (sid == nullptr) return {};

  // The length check above keeps this unsigned subtraction from wrapping. For s, a, c, d it gives
  // 2, so the loop visits a and c.
  const size_t last_transit = path.size() - 2;
  std::vector<HopLabel> labels;
  labels.reserve(last_transit);
  for (size_t i = 1; i <= last_transit; ++i) {
    int64_t label = -1;
    // Tested before V, so with P clear the last transit hop gets 3 even when the SID is itself a
    // label.
    if (i == last_transit && (sid->Flags & kPrefixSIDFlagNoPHP) == 0) {
      label = kImplicitNullLabel;
    } else if ((sid->Flags & kPrefixSIDFlagValue) != 0) {
      label = sid->SIDValue;
    } else if (auto it = srgbs.find(path[i]); it != srgbs.end() && !it->second.empty()) {
      label = static_cast<uint32_t>(it->second.front().Base + sid->SIDValue);
    }
    labels.push_back({path[i], label});
  }
  return labels;
}

std::vector<std::string> ReconstructNETs(std::span<const std::string> area_addresses,
                                         const std::string& system_id) {
  if (system_id.empty() || area_addresses.empty()) return {};
  std::vector<std::string> nets;
  nets.reserve(area_addresses.size());
  for (const auto& area : area_addresses) nets.push_back(area + "." + system_id + ".00");
  std::sort(nets.begin(), nets.end());
  return nets;
}

void to_json(bus::Json& j, const SRGBRange& v) {
  j = bus::Json::object();
  j["base"] = v.Base;
  j["range"] = v.Range;
}

namespace {

// An absent or null key leaves `out` as it was. The number must be stored as unsigned: a parsed -1
// is signed and therefore throws.
void GetUint32(const bus::Json& j, const char* key, uint32_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
    throw std::invalid_argument(std::string("SRGB range: \"") + key + "\" must be an unsigned 32-bit integer");
  }
  out = static_cast<uint32_t>(it->get<uint64_t>());
}

}  // namespace

void from_json(const bus::Json& j, SRGBRange& v) {
  if (!j.is_object()) throw std::invalid_argument("SRGB range must be an object");
  GetUint32(j, "base", v.Base);
  GetUint32(j, "range", v.Range);
}

}  // namespace lantix::topology
