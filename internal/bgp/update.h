// The BGP UPDATE reader: one UPDATE body (everything behind the 19-byte header) into
// one `Update` record with every path attribute decoded. A pure reader: the first
// fault rejects the whole message with an error text; it never answers with a
// NOTIFICATION. Records come from a pool (`GetUpdate` / `PutUpdate`).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/bgp/evpn.h"
#include "internal/bgp/linkstate.h"
#include "internal/bgp/prefix.h"

namespace lantix::bgp {

inline constexpr uint32_t FamilyKey(uint16_t afi, uint8_t safi) { return (static_cast<uint32_t>(afi) << 8) | safi; }
inline constexpr uint32_t kFamilyIPv4Unicast = FamilyKey(1, 1);      // 257
inline constexpr uint32_t kFamilyLinkState = FamilyKey(16388, 71);  // 4195399

// Families whose NLRI carry ADD-PATH path identifiers (value true). An absent set or
// a missing family means no path identifiers.
using AddPathSet = std::unordered_map<uint32_t, bool>;
inline bool HasAddPath(const AddPathSet* set, uint32_t key) {
  if (!set || set->empty()) return false;
  auto it = set->find(key);
  return it != set->end() && it->second;
}

struct ASPathSegment {
  uint8_t Type = 0;  // 1 AS_SET, 2 AS_SEQUENCE, 3 AS_CONFED_SEQUENCE, 4 AS_CONFED_SET
  std::vector<uint32_t> ASNs;
  bool operator==(const ASPathSegment&) const = default;
};
inline constexpr uint8_t kASSet = 1, kASSequence = 2, kASConfedSequence = 3, kASConfedSet = 4;

struct Aggregator {
  uint32_t ASN = 0;
  std::array<uint8_t, 4> IP{};
  bool operator==(const Aggregator&) const = default;
};

struct LargeCommunity {
  uint32_t GlobalAdmin = 0;
  uint32_t LocalData1 = 0;
  uint32_t LocalData2 = 0;
  bool operator==(const LargeCommunity&) const = default;
};

struct MPReachNLRI {
  uint16_t AFI = 0;
  uint8_t SAFI = 0;
  std::vector<uint8_t> NextHop;
  std::vector<Prefix> NLRI;
  std::vector<EVPNRoute> EVPNRoutes;
  std::vector<LinkStateNLRI> LinkState;
  bool NLRIUnparsed = false;
  bool operator==(const MPReachNLRI&) const = default;
};

struct MPUnreachNLRI {
  uint16_t AFI = 0;
  uint8_t SAFI = 0;
  std::vector<Prefix> Withdrawn;
  std::vector<EVPNRoute> EVPNWithdrawn;
  std::vector<LinkStateNLRI> LinkStateWithdrawn;
  bool NLRIUnparsed = false;
  bool operator==(const MPUnreachNLRI&) const = default;
};

struct RawAttribute {
  uint8_t Flags = 0;
  uint8_t Type = 0;
  std::vector<uint8_t> Value;
  bool operator==(const RawAttribute&) const = default;
};

struct Update {
  std::vector<Prefix> WithdrawnRoutes;
  uint8_t Origin = 0;
  bool OriginSet = false;
  std::vector<ASPathSegment> ASPath;
  std::array<uint8_t, 4> NextHop{};
  bool NextHopSet = false;
  uint32_t MED = 0;
  bool MEDSet = false;
  uint32_t LocalPref = 0;
  bool LocalPrefSet = false;
  bool AtomicAgg = false;
  std::optional<bgp::Aggregator> Aggregator;
  std::vector<uint32_t> Communities;
  std::vector<uint64_t> ExtCommunities;
  std::vector<LargeCommunity> LargeCommunities;
  std::optional<MPReachNLRI> MPReach;
  std::optional<MPUnreachNLRI> MPUnreach;
  std::vector<ASPathSegment> AS4Path;
  std::optional<bgp::Aggregator> AS4Aggregator;
  std::vector<Prefix> NLRI;
  std::vector<uint8_t> LinkStateAttr;
  bool LinkStateAttrSet = false;  // LinkStateAttr holds the attribute (possibly empty)
  bool LinkStateAttrDiscarded = false;
  std::vector<RawAttribute> UnknownAttrs;

  bool operator==(const Update&) const = default;
};

void Reset(Update& u);

void PutUpdate(Update* u);
struct UpdateReturner {
  void operator()(Update* u) const { PutUpdate(u); }
};
// A pooled record; dropping it returns it to the pool.
using UpdatePtr = std::unique_ptr<Update, UpdateReturner>;

// A reset record from the pool (a new one when the pool is empty).
UpdatePtr GetUpdate();
// Returns a record to the pool; an empty pointer is ignored.
inline void PutUpdate(UpdatePtr u) { u.reset(); }

// `four_octet_as`: AS numbers of AS_PATH and AGGREGATOR are 4 bytes wide.
// `add_path`: the families whose NLRI carry path identifiers, or none.
Result<UpdatePtr> ParseUpdate(std::span<const uint8_t> body, bool four_octet_as, const AddPathSet* add_path);

// The steps behind ParseUpdate, for callers that bring their own record.
Status parseUpdateInto(Update& u, std::span<const uint8_t> body, bool four_octet_as, const AddPathSet* add_path);
Status parsePathAttributes(Update& u, std::span<const uint8_t> attrs, bool four_octet_as,
                           const AddPathSet* add_path);
Status parseASPathSegments(std::span<const uint8_t> value, int as_width, std::vector<ASPathSegment>& out);
Result<bgp::Aggregator> parseAggregator(std::span<const uint8_t> value, bool four_octet_as);
Status parseMPReachNLRI(std::span<const uint8_t> value, const AddPathSet* add_path, MPReachNLRI& out);
Status parseMPUnreachNLRI(std::span<const uint8_t> value, const AddPathSet* add_path, MPUnreachNLRI& out);

}  // namespace lantix::bgp
