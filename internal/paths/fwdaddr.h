// Pricing OSPFv2 external routes through their forwarding address: a non-zero
// forwarding address sends traffic towards that address rather than to the
// advertising ASBR, so the route is reached over whichever internal route covers the
// address (longest match, intra-area before inter-area, the area rules of type-5 and
// type-7 routes). Everything works on rows the prefix computation already read; one
// index per protocol instance and one answer per distinct question are built per
// request.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"
#include "internal/store/store.h"

namespace lantix::paths {

// One priced advertisement of an external route.
struct extCandidate {
  const store::ExternalRoute* route = nullptr;
  PathInfo path;
  int64_t pathCost = 0, e1Total = 0, metric = 0;
  int metricType = 2;
  std::string status;
  std::optional<ForwardingAddressResolution> resolution;
  std::string sortKey() const { return route->AreaID + "|" + route->DeviceID + "|" + route->AdvRouter; }
};

// The outcome of one read of the prefix computation.
template <typename T>
struct fwdAddrRead {
  const std::vector<T>* rows = nullptr;
  std::optional<Error> err;
  bool loaded = false;
};

// What the resolver reads: the request's model, source and scope, and the interface
// and inter-area rows of the scope.
struct fwdAddrSources {
  const PerAreaData* pag = nullptr;
  std::string sourceID;
  std::vector<std::string> areaIDs;
  fwdAddrRead<store::Interface> interfaces;
  fwdAddrRead<store::InterAreaRoute> summaries;
};

// One internal route covering a forwarding address.
struct fwdAddrRoute {
  std::string areaID;
  std::string areaType;
  std::string anchor;  // where the covered network attaches
  int rank = 0;        // 0 intra-area, 1 inter-area
  int64_t cost = 0;    // source to anchor plus networkCost
  int64_t networkCost = 0;
  SPFTreePtr paths;
  bool interfaceOnly = false;
};

struct fwdAddrIndex {
  std::string piID;
  std::string af = "ipv4";
  // (masked IPv4 network, length) -> its covering routes, all of one rank and cost.
  std::map<std::pair<uint32_t, int>, std::vector<fwdAddrRoute>> routes;
  std::vector<uint32_t> unmasked;  // addresses of interfaces without a mask
};

struct fwdAddrResolution {
  std::string status = "unknown";
  std::string reason = "scope_unavailable";
  std::string lookupBasis;
  std::string piID, af;
  std::string prefix;
  std::vector<fwdAddrRoute> routes;
  std::vector<std::string> limitations;
  std::optional<Error> err;  // behind "index_unavailable"; never shown
};

Result<fwdAddrIndex> buildFwdAddrIndex(const fwdAddrSources& in, const std::string& pi, const std::string& af);

// The covering routes that the area rules keep: a type-5 route only over "normal"
// areas, a type-7 route only over intra-area routes of its own NSSA.
fwdAddrResolution applyFwdAddrAreaPolicy(const std::vector<fwdAddrRoute>& routes, const std::string& area,
                                         const std::string& address, bool nssa, bool absent, fwdAddrResolution res);

class fwdAddrResolver {
 public:
  explicit fwdAddrResolver(const fwdAddrSources* in) : in_(in) {}
  // A copy of the memoised answer for the route's question.
  fwdAddrResolution resolve(const store::ExternalRoute& r);
  fwdAddrResolution lookup(const std::string& area, const std::string& address, bool nssa, bool absent);

 private:
  const fwdAddrSources* in_;
  std::map<std::pair<std::string, std::string>, std::pair<std::optional<fwdAddrIndex>, std::optional<Error>>> indexes_;
  std::map<std::tuple<std::string, std::string, bool, bool>, fwdAddrResolution> memo_;
};

// The per-request correction of external candidates whose forwarding address is
// covered by an internal route, with the evaluation attached to the answer.
class fwdAddrCostCorrection {
 public:
  explicit fwdAddrCostCorrection(fwdAddrSources in) : in_(std::move(in)) {}
  // The route's candidates priced through its forwarding address, and whether they
  // apply (otherwise the caller prices the route itself).
  std::pair<std::vector<extCandidate>, bool> candidates(const store::ExternalRoute& r);
  // Attaches the evaluation and its caveats to the answer.
  void finish(PathResult* result) const;
  const ForwardingAddressEvaluation& evaluation() const { return eval_; }

 private:
  fwdAddrSources in_;
  std::unique_ptr<fwdAddrResolver> resolver_;
  ForwardingAddressEvaluation eval_;
};

}  // namespace lantix::paths
