// OSPFv3 link-state advertisements: the 20-byte LSA header, LSA identity and
// comparison, the Router-LSA encoder and the decoders of the LSA bodies that
// topology extraction reads (RFC 5340 appendix A.4).
//
// Decoders take the whole LSA (header and body). The LSA's own length field bounds
// the body: it must be at least the fixed part of the type and no more than the bytes
// given; bytes past it are ignored. Nothing is ever read outside the given span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/ospf/fletcher.h"
#include "internal/ospf/lsa_instance.h"

namespace lantix::ospf::v3 {

// The Fletcher checksum is the same for both OSPF versions (field at offset 16).
using ::lantix::ospf::FletcherChecksum;
using ::lantix::ospf::VerifyFletcherChecksum;

using ::lantix::ospf::kLSAHeaderLength;

// LS types (16 bits: U bit, scope bits, function code).
inline constexpr uint16_t kRouterLSA = 0x2001;
inline constexpr uint16_t kNetworkLSA = 0x2002;
inline constexpr uint16_t kInterAreaPrefixLSA = 0x2003;
inline constexpr uint16_t kInterAreaRouterLSA = 0x2004;
inline constexpr uint16_t kASExternalLSA = 0x4005;
inline constexpr uint16_t kNSSALSA = 0x2007;
inline constexpr uint16_t kLinkLSA = 0x0008;
inline constexpr uint16_t kIntraAreaPrefixLSA = 0x2009;

// Ages, sequence numbers and the instance comparison, the same for both versions.
using namespace ::lantix::ospf::lsa;

// Router-LSA flags and options.
inline constexpr uint8_t kRouterFlagB = 0x01;
inline constexpr uint8_t kRouterFlagE = 0x02;
inline constexpr uint8_t kRouterFlagV = 0x04;
inline constexpr uint32_t kOptionV6 = 0x01;
inline constexpr uint32_t kOptionE = 0x02;
inline constexpr uint32_t kOptionN = 0x08;
inline constexpr uint32_t kOptionR = 0x10;
inline constexpr uint32_t kOptionAF = 0x100;

// Router link types.
inline constexpr uint8_t kLinkPointToPoint = 1;
inline constexpr uint8_t kLinkTransit = 2;
inline constexpr uint8_t kLinkVirtual = 4;

// Prefix options.
inline constexpr uint8_t kPrefixNU = 0x01;
inline constexpr uint8_t kPrefixLA = 0x02;
inline constexpr uint8_t kPrefixP = 0x08;

// AS-External / NSSA flags.
inline constexpr uint8_t kExternalFlagT = 0x01;
inline constexpr uint8_t kExternalFlagF = 0x02;
inline constexpr uint8_t kExternalFlagE = 0x04;

struct LSAHeader {
  uint16_t LSAge = 0;  // top bit: DoNotAge
  uint16_t LSType = 0;
  uint32_t LSID = 0;
  uint32_t AdvRouter = 0;
  uint32_t SeqNumber = 0;
  uint16_t Checksum = 0;
  uint16_t Length = 0;

  // Decodes the 20 bytes at `offset`; fails when fewer remain.
  Status Unmarshal(std::span<const uint8_t> data, size_t offset = 0);
  // Writes the 20 bytes at `offset`; fails when they do not fit.
  Status Marshal(std::span<uint8_t> buf, size_t offset = 0) const;

  // LS age without the DoNotAge bit.
  uint16_t Age() const { return LSAge & 0x7FFF; }
  bool DoNotAge() const { return (LSAge & kDoNotAge) != 0; }

  bool operator==(const LSAHeader&) const = default;
};

// What identifies one LSA in a database: (LS type, link-state ID, advertising router).
struct LSAKey {
  uint16_t LSType = 0;
  uint32_t LSID = 0;
  uint32_t AdvRouter = 0;

  bool operator==(const LSAKey&) const = default;
  auto operator<=>(const LSAKey&) const = default;
};

inline LSAKey KeyOf(const LSAHeader& h) { return LSAKey{h.LSType, h.LSID, h.AdvRouter}; }

struct LSAKeyHash {
  size_t operator()(const LSAKey& k) const noexcept {
    uint64_t v = (static_cast<uint64_t>(k.LSID) << 32) ^ k.AdvRouter ^
                 (static_cast<uint64_t>(k.LSType) << 16);
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

// 1 when `a` is the newer instance, -1 when `b` is, 0 when they are the same instance:
// the sequence number (signed), then the checksum, then MaxAge (an instance at MaxAge
// is newer), then an age difference above MaxAgeDiff (the younger is newer). Ages are
// compared without the DoNotAge bit.
int CompareLSA(const LSAHeader& a, const LSAHeader& b);

// One interface of a Router-LSA.
struct RouterLink {
  uint8_t Type = 0;  // 1 point-to-point, 2 transit, 4 virtual link
  uint16_t Metric = 0;
  uint32_t InterfaceID = 0;
  uint32_t NeighborInterfaceID = 0;
  uint32_t NeighborRouterID = 0;

  bool operator==(const RouterLink&) const = default;
};

struct RouterLSA {
  LSAHeader Header;
  uint8_t Flags = 0;     // B 0x01, E 0x02, V 0x04
  uint32_t Options = 0;  // 24 bits
  std::vector<RouterLink> Links;
};

// Writes a Router-LSA at `offset` of `buf`: the header (LS type 0x2001, the length
// 24 + 16 per interface; age, link-state ID, advertising router and sequence number
// from `header`), the flags, the options and the interfaces, then its Fletcher
// checksum. Returns the LSA's length.
Result<size_t> MarshalRouterLSA(std::span<uint8_t> buf, size_t offset, uint8_t flags,
                                uint32_t options, std::span<const RouterLink> links,
                                const LSAHeader& header);

Result<RouterLSA> ParseRouterLSA(std::span<const uint8_t> lsa);

struct NetworkLSA {
  LSAHeader Header;
  uint32_t Options = 0;
  std::vector<uint32_t> AttachedRouters;
};
Result<NetworkLSA> ParseNetworkLSA(std::span<const uint8_t> lsa);

// One address prefix (RFC 5340 A.4.1). `Prefix` holds the address words as carried
// (ceil(PrefixLength/32) words), the remaining bytes zero. `Metric` is the 16-bit
// field after the options: the metric in Intra-Area-Prefix-LSAs, the reserved field
// elsewhere (kept as received); in AS-External and NSSA LSAs that field is the
// referenced LS type and is reported there instead.
struct PrefixData {
  uint8_t PrefixLength = 0;  // at most 128
  uint8_t PrefixOptions = 0;
  uint16_t Metric = 0;
  std::array<uint8_t, 16> Prefix{};

  // Bytes the prefix occupies on the wire after the 4-byte length/options/metric part.
  size_t WireBytes() const { return (static_cast<size_t>(PrefixLength) + 31) / 32 * 4; }
  bool operator==(const PrefixData&) const = default;
};

struct IntraAreaPrefixLSA {
  LSAHeader Header;
  uint16_t NumPrefixes = 0;
  uint16_t RefLSType = 0;
  uint32_t RefLSID = 0;
  uint32_t RefAdvRouter = 0;
  // The prefixes that decoded, in LSA order: decoding stops at the first prefix that
  // is bad or runs past the LSA, keeping those before it.
  std::vector<PrefixData> Prefixes;
};
Result<IntraAreaPrefixLSA> ParseIntraAreaPrefixLSA(std::span<const uint8_t> lsa);

struct LinkLSA {
  LSAHeader Header;  // the link-state ID is the originating interface's ID
  uint8_t Priority = 0;
  uint32_t Options = 0;
  // Absent when the LSA carries the unspecified address (::).
  std::optional<std::array<uint8_t, 16>> LinkLocalAddr;
  // As for Intra-Area-Prefix-LSAs: the prefixes before the first bad one.
  std::vector<PrefixData> Prefixes;
};
Result<LinkLSA> ParseLinkLSA(std::span<const uint8_t> lsa);

struct InterAreaPrefixLSA {
  LSAHeader Header;
  uint32_t Metric = 0;  // 24 bits
  PrefixData Prefix;
};
Result<InterAreaPrefixLSA> ParseInterAreaPrefixLSA(std::span<const uint8_t> lsa);

struct InterAreaRouterLSA {
  LSAHeader Header;
  uint32_t Options = 0;  // 24 bits
  uint32_t Metric = 0;   // 24 bits
  uint32_t DestRouterID = 0;
};
Result<InterAreaRouterLSA> ParseInterAreaRouterLSA(std::span<const uint8_t> lsa);

struct ASExternalLSA {
  LSAHeader Header;
  uint8_t Flags = 0;       // E 0x04, F 0x02, T 0x01
  uint8_t MetricType = 1;  // 2 when E is set
  uint32_t Metric = 0;     // 24 bits
  PrefixData Prefix;
  std::optional<std::array<uint8_t, 16>> ForwardingAddress;  // present when F is set
  uint32_t ExternalRouteTag = 0;                              // 0 unless T is set
  uint16_t RefLSType = 0;
  std::optional<uint32_t> RefLSID;  // present when RefLSType is not 0
};
Result<ASExternalLSA> ParseASExternalLSA(std::span<const uint8_t> lsa);

struct NSSAExternalLSA : ASExternalLSA {
  bool PropagateNSSA = false;  // the P bit of the prefix options
};
Result<NSSAExternalLSA> ParseNSSAExternalLSA(std::span<const uint8_t> lsa);

struct IPNet {
  std::array<uint8_t, 16> IP{};    // host bits cleared
  std::array<uint8_t, 16> Mask{};  // PrefixLength leading one bits
  bool operator==(const IPNet&) const = default;
};
// The prefix as a 16-byte network: the address bits beyond the length cleared and the
// mask of the length (a length above 128 counts as 128).
IPNet PrefixToIPNet(const PrefixData& prefix);

// The 24-bit options an LSA carries in bytes 21-23 (Link, Router, Network and
// Inter-Area-Router LSAs); 0 for other types or an LSA too short to hold them.
uint32_t LSAOptions(std::span<const uint8_t> lsa);

}  // namespace lantix::ospf::v3
