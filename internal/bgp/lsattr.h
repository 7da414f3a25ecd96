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

using Bytes = std::span<const uint8_t>;

std::optional<std::string> LSNodeName(Bytes attr);
std::optional<std::vector<uint8_t>> LSISISArea(Bytes attr);
std::optional<std::array<uint8_t, 4>> LSLocalIPv4RouterID(Bytes attr);
std::optional<uint32_t> LSIGPMetric(Bytes attr);
std::optional<uint32_t> LSTEMetric(Bytes attr);
std::optional<float> LSMaxLinkBandwidth(Bytes attr);
std::optional<uint32_t> LSAdminGroup(Bytes attr);
std::optional<uint32_t> LSPrefixMetric(Bytes attr);
std::optional<LSSRRanges> LSSRCapabilities(Bytes attr);
std::optional<LSSRRanges> LSSRLocalBlock(Bytes attr);
std::optional<std::vector<uint8_t>> LSSRAlgorithms(Bytes attr);
std::optional<uint8_t> LSNodeMSD(Bytes attr);
std::vector<LSAdjSID> LSAdjacencySIDs(Bytes attr);
std::vector<LSAdjSID> LSLANAdjacencySIDs(Bytes attr, uint8_t protocol_id);
std::vector<LSPrefixSIDInfo> LSPrefixSIDs(Bytes attr);
std::optional<uint8_t> LSNodeFlags(Bytes attr);
std::optional<bool> LSIGPFlagDown(Bytes attr);

// The attribute as TLVs in wire order (offsets into `attr`); nothing when a header or
// value runs past the end. An empty attribute gives an empty list.
std::optional<std::vector<LinkStateTLVRef>> walkLinkStateAttr(Bytes attr);

}  // namespace lantix::bgp
