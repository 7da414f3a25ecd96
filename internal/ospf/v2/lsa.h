// OSPFv2 link-state advertisements: the 20-byte header, keys and stored entries,
// the comparison of instances, the Fletcher checksum and the Router-LSA encoder.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/ospf/fletcher.h"
#include "internal/ospf/shared_bytes.h"
#include "internal/ospf/lsa_instance.h"

namespace lantix::ospf::v2 {

using ::lantix::ospf::kLSAHeaderLength;
using ::lantix::ospf::SharedBytes;

// LS types.
inline constexpr uint8_t kRouterLSA = 1;
inline constexpr uint8_t kNetworkLSA = 2;
inline constexpr uint8_t kSummaryLSA = 3;
inline constexpr uint8_t kASBRSummaryLSA = 4;
inline constexpr uint8_t kASExternalLSA = 5;
inline constexpr uint8_t kNSSALSA = 7;
inline constexpr uint8_t kOpaqueLinkLSA = 9;
inline constexpr uint8_t kOpaqueAreaLSA = 10;
inline constexpr uint8_t kOpaqueASLSA = 11;

// Ages, sequence numbers and the instance comparison, the same for both versions.
using namespace ::lantix::ospf::lsa;

// Options bits.
inline constexpr uint8_t kOptionE = 0x02;
inline constexpr uint8_t kOptionMC = 0x04;
inline constexpr uint8_t kOptionNP = 0x08;
inline constexpr uint8_t kOptionDC = 0x20;
inline constexpr uint8_t kOptionO = 0x40;

struct LSAKey {
  uint8_t LSType = 0;
  uint32_t LSID = 0;
  uint32_t AdvRouter = 0;
  auto operator<=>(const LSAKey&) const = default;
};

struct LSAKeyHash {
  size_t operator()(const LSAKey& k) const {
    uint64_t v = (static_cast<uint64_t>(k.LSID) << 32) | k.AdvRouter;
    v ^= static_cast<uint64_t>(k.LSType) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

struct LSAHeader {
  uint16_t LSAge = 0;
  uint8_t Options = 0;
  uint8_t LSType = 0;
  uint32_t LSID = 0;
  uint32_t AdvRouter = 0;
  uint32_t SeqNumber = 0;
  uint16_t Checksum = 0;
  uint16_t Length = 0;

  LSAKey Key() const { return LSAKey{LSType, LSID, AdvRouter}; }

  // Decodes the 20 bytes at `offset` of `data`. Only the size is checked; the
  // length field is taken as it stands.
  Status Unmarshal(std::span<const uint8_t> data, size_t offset = 0);
  // Writes the 20 bytes at `offset` of `buf`.
  Status Marshal(std::span<uint8_t> buf, size_t offset = 0) const;

  bool operator==(const LSAHeader&) const = default;
};

// One stored LSA. The raw bytes are shared between copies and never change once
// stored; `Header.LSAge` is the current age (the age field inside the shared raw
// bytes keeps the value the LSA arrived with, except in copies made by LSDB::Get,
// which carry the current age).
struct LSAEntry {
  LSAHeader Header;
  SharedBytes RawBytes;
  Time Received;

  std::span<const uint8_t> Raw() const { return RawBytes.span(); }
};

// 1 when `a` is the newer instance, -1 when `b` is, 0 when they are the same
// instance: the higher sequence number (signed), then the higher checksum, then the
// one at MaxAge, then, when the ages differ by more than 900 s, the younger.
// DoNotAge does not take part in the age comparisons.
int CompareLSA(const LSAHeader& a, const LSAHeader& b);

// The LSA checksum, the same for both versions (internal/ospf/fletcher.h).
using ::lantix::ospf::FletcherChecksum;
using ::lantix::ospf::VerifyFletcherChecksum;

// Router-LSA link types.
inline constexpr uint8_t kLinkPointToPoint = 1;
inline constexpr uint8_t kLinkTransit = 2;
inline constexpr uint8_t kLinkStub = 3;
inline constexpr uint8_t kLinkVirtual = 4;

// Router-LSA flags.
inline constexpr uint8_t kRouterFlagB = 0x01;
inline constexpr uint8_t kRouterFlagE = 0x02;
inline constexpr uint8_t kRouterFlagV = 0x04;
inline constexpr uint8_t kRouterFlagNt = 0x10;

struct TOSMetric {
  uint8_t TOS = 0;
  uint16_t Metric = 0;
  bool operator==(const TOSMetric&) const = default;
};

struct RouterLink {
  uint32_t LinkID = 0;
  uint32_t LinkData = 0;
  uint8_t Type = 0;
  // The number of TOS metrics, always the size of TOSMetrics (0 in practice).
  uint8_t NumTOS = 0;
  uint16_t Metric = 0;
  std::vector<TOSMetric> TOSMetrics;
  bool operator==(const RouterLink&) const = default;
};

// Writes a Router-LSA at `offset` of `buf`: `header` supplies age, options, link-state
// ID, advertising router and sequence number (the LS type is 1 and length and
// checksum are computed), then `flags`, the number of links and the links. Returns
// the LSA's length (24 plus 12 per link, plus 4 per TOS metric).
Result<size_t> MarshalRouterLSA(std::span<uint8_t> buf, size_t offset, uint8_t flags,
                                std::span<const RouterLink> links, const LSAHeader& header);

}  // namespace lantix::ospf::v2
