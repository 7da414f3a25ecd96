// Single values out of the BGP-LS attribute (path attribute 29). No getter fails:
// truncation and wrong lengths give "not found" (or a shorter list).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/bgp/linkstate.h"

namespace lantix::bgp {

struct LSSIDRange {
  uint32_t Base = 0;
  uint32_t Range = 0;
  bool operator==(const LSSIDRange&) const = default;
};

struct LSAdjSID {
  uint8_t Flags = 0;
  uint8_t Weight = 0;
  uint32_t SID = 0;
  std::vector<uint8_t> NeighborID;
  bool operator==(const LSAdjSID&) const = default;
};

struct LSPrefixSIDInfo {
  uint8_t Flags = 0;
  uint8_t Algorithm = 0;
  uint32_t SID = 0;
  bool operator==(const LSPrefixSIDInfo&) const = default;
};

struct LSSRRanges {
  uint8_t Flags = 0;
  std::vector<LSSIDRange> Ranges;
  bool operator==(const LSSRRanges&) const = default;
};

using AttrBytes = std::span<const uint8_t>;

std::optional<std::string> LSNodeName(AttrBytes attr);
std::optional<std::vector<uint8_t>> LSISISArea(AttrBytes attr);
std::optional<std::array<uint8_t, 4>> LSLocalIPv4RouterID(AttrBytes attr);
std::optional<uint32_t> LSIGPMetric(AttrBytes attr);
std::optional<uint32_t> LSTEMetric(AttrBytes attr);
std::optional<float> LSMaxLinkBandwidth(AttrBytes attr);
std::optional<uint32_t> LSAdminGroup(AttrBytes attr);
std::optional<uint32_t> LSPrefixMetric(AttrBytes attr);
std::optional<LSSRRanges> LSSRCapabilities(AttrBytes attr);
std::optional<LSSRRanges> LSSRLocalBlock(AttrBytes attr);
std::optional<std::vector<uint8_t>> LSSRAlgorithms(AttrBytes attr);
std::optional<uint8_t> LSNodeMSD(AttrBytes attr);
std::vector<LSAdjSID> LSAdjacencySIDs(AttrBytes attr);
std::vector<LSAdjSID> LSLANAdjacencySIDs(AttrBytes attr, uint8_t protocol_id);
std::vector<LSPrefixSIDInfo> LSPrefixSIDs(AttrBytes attr);
std::optional<uint8_t> LSNodeFlags(AttrBytes attr);
std::optional<bool> LSIGPFlagDown(AttrBytes attr);

// The attribute as TLVs in wire order (offsets into `attr`); nothing when a header or
// value runs past the end. An empty attribute gives an empty list.
std::optional<std::vector<LinkStateTLVRef>> walkLinkStateAttr(AttrBytes attr);

}  // namespace lantix::bgp
