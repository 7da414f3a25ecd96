// Decoders of the OSPFv2 LSA bodies the topology extraction reads: Router (1),
// Network (2), Summary (3 and 4), AS-external (5) and NSSA (7). Each takes one whole
// LSA (header included, as stored) and reads only within its length field; a body
// that is truncated, oversized or inconsistent is an error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/ospf/v2/lsa.h"

namespace lantix::ospf::v2 {

struct RouterLSA {
  LSAHeader Header;
  uint8_t Flags = 0;  // kRouterFlagB, kRouterFlagE, kRouterFlagV, kRouterFlagNt
  std::vector<RouterLink> Links;
};

struct NetworkLSA {
  LSAHeader Header;
  uint32_t NetworkMask = 0;
  std::vector<uint32_t> AttachedRouters;  // in LSA order
};

struct SummaryTOSMetric {
  uint8_t TOS = 0;
  uint32_t Metric = 0;  // 24 bits
};

// Type 3 (a network: LSID and mask) or type 4 (an ASBR: LSID is its router ID and
// the mask is 0).
struct SummaryLSA {
  LSAHeader Header;
  uint32_t NetworkMask = 0;
  uint32_t Metric = 0;  // 24 bits
  std::vector<SummaryTOSMetric> TOSMetrics;
};

inline constexpr uint32_t kLSInfinity = 0xFFFFFF;
// The E bit of an external metric.
inline constexpr uint8_t kExternalBitE = 0x80;

struct ExternalTOSRoute {
  uint8_t TOS = 0;
  uint8_t MetricType = 1;
  uint32_t Metric = 0;
  uint32_t ForwardingAddress = 0;
  uint32_t ExternalRouteTag = 0;
};

// Type 5 and type 7. The first metric block (TOS 0) gives the route; further TOS
// blocks are kept apart.
struct ASExternalLSA {
  LSAHeader Header;
  uint32_t NetworkMask = 0;
  uint8_t MetricType = 1;  // 2 when the E bit is set
  uint32_t Metric = 0;     // 24 bits
  uint32_t ForwardingAddress = 0;
  uint32_t ExternalRouteTag = 0;
  // Type 7 only: the P bit (0x08) of the options asks an NSSA border router to
  // translate the route into a type-5 LSA.
  bool PropagateNSSA = false;
  std::vector<ExternalTOSRoute> TOSRoutes;
};

Result<RouterLSA> ParseRouterLSA(std::span<const uint8_t> lsa);
Result<NetworkLSA> ParseNetworkLSA(std::span<const uint8_t> lsa);
// Types 3 and 4.
Result<SummaryLSA> ParseSummaryLSA(std::span<const uint8_t> lsa);
Result<ASExternalLSA> ParseASExternalLSA(std::span<const uint8_t> lsa);
Result<ASExternalLSA> ParseNSSAExternalLSA(std::span<const uint8_t> lsa);

}  // namespace lantix::ospf::v2
