// Hop-by-hop forwarding chains, as the path requests see them. The chain model itself
// (each router's own view of its next hop, built from summaries and external routes)
// is a separate component behind `ForwardingChains`;
// a request without one answers with its shortest-path view, marked "spf", exactly as
// when the chain model refuses a path. The refusal checks and their notes are small
// and fixed, so they live here and serve both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// The model note for a refused chain; an unknown code is given back followed by ".".
std::string chainFallbackDetail(const std::string& code);

// Marks a shortest-path answer as such: "path_model" "spf" and, when the path has no
// note yet, the note of `code`. Nothing for no path.
void markChainFallback(PathInfo* path, const std::string& code);

// Why no chain can be built between two devices of the model, or empty: the target's
// router ID is not an address, the target has no anchor area, or an area of either
// end runs a protocol the chain model does not follow or carries a virtual link.
std::string chainPreflight(const PerAreaData& m, const std::string& from, const std::string& to);

// The answer of a chain context for one direction.
struct ChainAnswer {
  std::optional<PathInfo> path;
  std::string resolvedAddress;  // canonical text, empty when none
  std::string resolvedKind;     // "router_id_loopback" or empty
};

// A request's chain context: its summary and external routes, read once and shared
// by both directions.
class ChainContext {
 public:
  virtual ~ChainContext() = default;
  // The chain between two devices, or the given shortest-path answer when the chain
  // is refused or has no hops.
  virtual ChainAnswer chainOrSPF(const std::string& from, const std::string& to, std::optional<PathInfo> spf) = 0;

  // Set only by a simulation. Segments inside a domain keep their shortest-path view on
  // the changed model; an EIGRP segment (no shortest path, an EIGRP source) comes from
  // `eigrpSegment`, which reports whether the change altered the observed chain; that
  // report is ORed into `eigrpTouched`.
  bool simulationSPF = false;
  std::function<std::pair<std::optional<PathInfo>, bool>(const Context& ctx, const std::string& from,
                                                         const std::string& to)>
      eigrpSegment;
  bool eigrpTouched = false;
};

// What a prefix path hands the chain model: the request's model, ends and reads.
struct FwdAddrInput {
  const PerAreaData* model = nullptr;
  std::string sourceID;
  std::vector<std::string> areaIDs;
  Time at{};
  std::string chainAddress;  // the destination address inside the prefix ("dest_addr")
  bool interfacesRead = false, summariesRead = false;
  // The rows read, while the prefix answer is being computed.
  const std::vector<store::Interface>* interfaces = nullptr;
  const std::vector<store::InterAreaRoute>* summaries = nullptr;
  bool interfaceReadFailed = false, summaryReadFailed = false, sourceInterfaceReadFailed = false;
};

class ForwardingChains {
 public:
  virtual ~ForwardingChains() = default;

  virtual std::unique_ptr<ChainContext> newChainCtx(const Context& ctx, store::Store& st, const PerAreaData& m, Time at,
                                                    const std::string& protocol) = 0;
  // A chain towards a prefix that replaces the winner's forward path, or none.
  virtual std::optional<PathInfo> prefixForwardingChain(const Context& ctx, store::Store& st, const FwdAddrInput& in,
                                                        const std::string& prefix, const std::string& protocol,
                                                        const std::vector<store::ExternalRoute>& externals,
                                                        bool externals_failed, const PathResult& winner) = 0;
};

// The chain context of `chains`, or, without one, a context that gives back every
// shortest-path answer marked "spf" with no note (there was no refusal).
// (`st` is only handed on to `chains`.)
std::unique_ptr<ChainContext> newChainCtx(ForwardingChains* chains, const Context& ctx, store::Store* st,
                                          const PerAreaData& m, Time at, const std::string& protocol);

}  // namespace lantix::paths
