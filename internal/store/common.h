// Records shared by many store operations: the page request of list operations and
// the administrative distances read from the system settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {

// The marker written in place of a secret in API output.
inline constexpr std::string_view kMaskedSecret = "***";

inline constexpr int64_t kDefaultPageLimit = 100;
inline constexpr int64_t kMaxPageLimit = 1000;
// The store's own paged route, stub-network, interface and layer-2 lists allow
// larger pages than the API lists.
inline constexpr int64_t kMaxStorePageLimit = 10000;

// The page of a list request. Callers may hand in any values; Normalize brings them
// into range.
struct PaginationParams {
  int64_t Limit = 0;
  int64_t Offset = 0;

  // A limit below 1 becomes 100, above 1000 becomes 1000; a negative offset becomes 0.
  void Normalize() { NormalizeUpTo(kMaxPageLimit); }
  // The same with another ceiling (kMaxStorePageLimit for the store's own lists).
  void NormalizeUpTo(int64_t max_limit) {
    if (Limit < 1) Limit = kDefaultPageLimit;
    if (Limit > max_limit) Limit = max_limit;
    if (Offset < 0) Offset = 0;
  }
};

// Administrative distances by protocol.
struct ADConfig {
  int OSPFv2 = 110;
  int OSPFv3 = 110;
  int ISIS = 115;
  int EBGP = 20;
  int IBGP = 200;
  int EIGRP = 90;
  int EIGRPExternal = 170;
};

// The settings keys GetADConfig reads.
inline constexpr const char* kSettingADOSPFv2 = "routing.ad.ospfv2";
inline constexpr const char* kSettingADOSPFv3 = "routing.ad.ospfv3";
inline constexpr const char* kSettingADISIS = "routing.ad.isis";
inline constexpr const char* kSettingADEBGP = "routing.ad.ebgp";
inline constexpr const char* kSettingADIBGP = "routing.ad.ibgp";
inline constexpr const char* kSettingADEIGRP = "routing.ad.eigrp";
inline constexpr const char* kSettingADEIGRPExternal = "routing.ad.eigrp_external";

// The distances from a table of system settings (key to value text). Each value is
// used when it is a decimal integer from 1 to 255; a missing, unreadable or
// out-of-range value takes its default (110, 110, 115, 20, 200, 90, 170).
ADConfig GetADConfig(const std::map<std::string, std::string>& settings);

}  // namespace lantix::store
