// Segment routing learnt from IS-IS (SR capabilities, prefix SIDs and adjacency SIDs
// of each area) and SRv6 observations with their searchable locators, and the
// interface that stores them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

// One device's SR capability. The range documents are JSON arrays of objects with the
// integer members "base" and "range", carried as JSON text.
struct SRCapability {
  std::string DeviceID;
  std::string SRGBRanges;            // JSON text
  std::string SRLBRanges;            // JSON text; empty when not advertised
  std::optional<int16_t> NodeMSD;    // absent when not advertised
  Time UpdatedAt{};
};

struct SRPrefixSID {
  std::string AreaID;
  std::string Prefix;  // network text, "/" and mask length
  int32_t SIDValue = 0;
  int16_t Algorithm = 0;
  int16_t Flags = 0;
  std::string AdvRouterID;
  Time UpdatedAt{};
};

struct SRAdjSID {
  std::string AreaID;
  std::string DeviceID;
  std::string NeighborID;
  int32_t SIDLabel = 0;
  int16_t Flags = 0;
  int16_t Weight = 0;
  Time UpdatedAt{};
};

// A locator of an SRv6 observation in searchable form (never serialised).
struct SRv6Locator {
  std::string Prefix;
  uint16_t MTID = 0;
  uint8_t Algorithm = 0;
  uint8_t Flags = 0;
  std::optional<uint8_t> PrefixFlags;
};

// The SRv6 record of one device in one area. Data is the record's JSON text, stored
// and returned as given.
struct SRv6Observation {
  std::string AreaID;
  std::string DeviceID;
  std::string Data;  // JSON text
  Time ObservedAt{};
  std::vector<SRv6Locator> Locators;  // written, never read back nor serialised
};

// A router owning the locator that holds an SRv6 service SID.
struct SRv6Owner {
  std::string DeviceID;
  std::string Hostname;
  std::string AreaID;
  std::string Locator;
  int64_t MTID = 0;
  int64_t Algorithm = 0;
};

inline constexpr std::string_view kSRv6OwnershipUnique = "unique";
inline constexpr std::string_view kSRv6OwnershipAmbiguous = "ambiguous";
inline constexpr std::string_view kSRv6OwnershipUnknown = "unknown";

// An SRv6 service SID carried by an EVPN route, with its resolved owners.
struct SRv6Service {
  std::string SID;
  std::string BaseSID;
  uint16_t Behavior = 0;
  uint8_t ServiceType = 0;
  uint32_t RawLabel = 0;
  std::string Status;
  std::string Reason;
  std::vector<SRv6Owner> Owners;
  std::string Ownership;  // "unique", "ambiguous", "unknown" or empty
};

void to_json(nlohmann::ordered_json& j, const SRCapability& v);
void from_json(const nlohmann::ordered_json& j, SRCapability& v);
void to_json(nlohmann::ordered_json& j, const SRPrefixSID& v);
void from_json(const nlohmann::ordered_json& j, SRPrefixSID& v);
void to_json(nlohmann::ordered_json& j, const SRAdjSID& v);
void from_json(const nlohmann::ordered_json& j, SRAdjSID& v);
void to_json(nlohmann::ordered_json& j, const SRv6Observation& v);
void from_json(const nlohmann::ordered_json& j, SRv6Observation& v);
void to_json(nlohmann::ordered_json& j, const SRv6Owner& v);
void from_json(const nlohmann::ordered_json& j, SRv6Owner& v);
void to_json(nlohmann::ordered_json& j, const SRv6Service& v);
void from_json(const nlohmann::ordered_json& j, SRv6Service& v);

// Store contract domain interface: segment routing and SRv6. Every operation runs on
// the store's executor (inside the caller's transaction when there is one) and opens
// none of its own; a multi-statement write is atomic only inside the caller's
// transaction.
class SegmentRoutingStore {
 public:
  virtual ~SegmentRoutingStore() = default;

  // ---- SR-MPLS ----
  // Inserts or replaces the device's capability (absent SRLB and MSD become null);
  // updated_at is the transaction time.
  virtual Status UpsertSRCapability(const Context& ctx, const SRCapability& cap) = 0;
  // Inserts or refreshes the prefix SIDs of `area_id` (the records' own AreaID is not
  // read), one statement per 10922 records; a known key takes the new SID value and
  // flags. Each key may appear once in a call. An empty list writes nothing.
  virtual Status UpsertSRPrefixSIDs(const Context& ctx, const std::string& area_id,
                                    const std::vector<SRPrefixSID>& sids) = 0;
  // The same for adjacency SIDs; a known key takes the new flags and weight.
  virtual Status UpsertSRAdjSIDs(const Context& ctx, const std::string& area_id,
                                 const std::vector<SRAdjSID>& sids) = 0;
  // Device ID to SRGB JSON text, for the listed devices that have a capability.
  virtual Result<std::unordered_map<std::string, std::string>> GetSRCapabilitiesByDevices(
      const Context& ctx, const std::vector<std::string>& device_ids) = 0;
  // Deletes the capabilities of the listed devices updated strictly before `cutoff`;
  // returns how many. An empty list deletes nothing.
  virtual Result<int64_t> RemoveStaleSRCapability(const Context& ctx,
                                                  const std::vector<std::string>& device_ids,
                                                  Time cutoff) = 0;
  // Deletes the area's prefix SIDs advertised by the listed devices and updated strictly
  // before `cutoff`; returns how many.
  virtual Result<int64_t> RemoveStaleSRPrefixSIDs(const Context& ctx, const std::string& area_id,
                                                  const std::vector<std::string>& device_ids,
                                                  Time cutoff) = 0;
  // Deletes the area's adjacency SIDs of the listed devices updated strictly before
  // `cutoff`; returns how many.
  virtual Result<int64_t> RemoveStaleSRAdjSIDs(const Context& ctx, const std::string& area_id,
                                               const std::vector<std::string>& device_ids,
                                               Time cutoff) = 0;
  // The area's prefix SIDs whose prefix equals `prefix` read as CIDR.
  virtual Result<std::vector<SRPrefixSID>> GetPrefixSIDsByPrefix(const Context& ctx,
                                                                 const std::string& area_id,
                                                                 const std::string& prefix) = 0;

  // ---- SRv6 ----
  // Replaces every observation of the area (with their locators) by `observations`
  // (reads DeviceID, Data and Locators); a locator key repeated within one observation
  // is stored once. An empty list leaves the area without observations.
  virtual Status ReplaceSRv6Observations(const Context& ctx, const std::string& area_id,
                                         const std::vector<SRv6Observation>& observations) = 0;
  // The device's observations in the areas it is currently a member of, by area ID;
  // Locators stay empty.
  virtual Result<std::vector<SRv6Observation>> GetDeviceSRv6(const Context& ctx,
                                                             const std::string& device_id) = 0;
  // All observations of the area, by device ID; Locators stay empty.
  virtual Result<std::vector<SRv6Observation>> GetAreaSRv6(const Context& ctx,
                                                           const std::string& area_id) = 0;
};

}  // namespace lantix::store
