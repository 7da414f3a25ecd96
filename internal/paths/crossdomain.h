// Device pairs in different routing domains: the verdict that no IGP path can join
// them (both endpoints with their AS, network and IGP instances, and the AS chain the
// stored BGP paths suggest), the eBGP sessions where the ASes of the scope meet, and
// the helpers that read a stored AS path as a chain of AS numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// One established eBGP session, oriented from the device that reports it.
struct interDomainEdge {
  std::string fromDevice;
  std::string toDevice;  // empty when the far end is not known
  uint32_t localASN = 0;
  uint32_t peerASN = 0;
  std::string evidence;  // "bmp-peer" or "snmp-peer", maybe with "+l2" or "+rid"
  std::string localIP;
  std::string peerIP;
  std::string peerRouterID;
};

// Ordered (local AS, peer AS) pairs.
using ASPairs = std::set<std::pair<uint32_t, uint32_t>>;

// The AS of a device: that of the first of its areas with a hierarchy entry, or 0.
uint32_t deviceASN(const PerAreaData& m, const std::string& device);
// The distinct non-empty AS record IDs of the device's areas, ascending.
std::vector<std::string> deviceASIDs(const PerAreaData& m, const std::string& device);
// The distinct non-empty protocol-instance IDs of the device's areas.
std::set<std::string> deviceInstanceIDs(const PerAreaData& m, const std::string& device);
bool shareInstance(const PerAreaData& m, const std::string& a, const std::string& b);

// The answer for two devices that share neither a protocol instance nor a routing
// domain, or nothing (then an ordinary path applies). Never fails: a failed AS-path
// look-up only loses the chain hint.
std::optional<PathResult> crossDomainVerdict(const Context& ctx, store::Store& st, const PerAreaData& m,
                                             const std::string& source, const std::string& dest, Time at,
                                             const logging::Logger* log);
PathDomainEndpoint buildDomainEndpoint(const PerAreaData& m, const std::string& device);
std::string domainLabelFor(const PathDomainEndpoint& e);
std::vector<RouteStep> domainVerdictSteps(const std::string& hint, const PathDomainEndpoint& a,
                                          const PathDomainEndpoint& b);
std::string buildBGPChainHint(const Context& ctx, store::Store& st, const PerAreaData& m, const std::string& source,
                              const std::string& dest, uint32_t source_asn, uint32_t dest_asn, Time at,
                              const logging::Logger* log);
std::vector<std::string> truncateAtASN(const std::vector<std::string>& fields, uint32_t asn);
std::string reverseChainHint(const std::string& hint);

// The eBGP sessions between the ASes of the model's hierarchy (live, or at `at`), one
// edge per session in the store's order, with the far ends found by address, layer-2
// neighbours or router ID; at a past instant also the AS pairs whose only evidence is
// a live session discovered by SNMP. Failures are logged and degrade the edges.
std::pair<std::vector<interDomainEdge>, ASPairs> loadInterDomainEdges(const Context& ctx, store::Store& st,
                                                                      const PerAreaData& m, const std::string& af,
                                                                      Time at, const logging::Logger* log);
std::vector<interDomainEdge> buildInterDomainEdges(const PerAreaData& m, const std::vector<store::BGPPeer>& peers,
                                                   const std::map<std::string, std::string>* owners);
void resolveEdgesViaL2(const Context& ctx, store::Store& st, const PerAreaData& m, std::vector<interDomainEdge>& edges,
                       const logging::Logger* log);
void resolveEdgesViaRouterID(const PerAreaData& m, std::vector<interDomainEdge>& edges);

// The store's AS-path look-ups, live for the zero time, else at `at`.
Result<std::string> findASPathToASN(const Context& ctx, store::Store& st, const std::vector<std::string>& as_ids,
                                    uint32_t asn, Time at);
Result<std::string> findASPathThroughASNs(const Context& ctx, store::Store& st, uint32_t a, uint32_t b, Time at);
// The fields of an AS path with neighbouring repeats (prepends) collapsed.
std::vector<std::string> collapseASPath(const std::string& path);
// The AS numbers of the path up to and including `stop` (all of them for 0 or when
// `stop` does not occur); fields that are no 32-bit number (AS sets) are skipped.
std::vector<uint32_t> parseASChain(const std::string& path, uint32_t stop);
// The chain walked from x to y, x excluded and y included; empty when either is
// missing, they are the same field, or a field on the way is no number.
std::vector<uint32_t> chainBetweenASNs(const std::string& path, uint32_t x, uint32_t y);

}  // namespace lantix::paths
