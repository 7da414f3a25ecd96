// A path question after its parameters were read: scope narrowing by destination,
// protocol and address family, the model, and the prefix or device branch with the
// enrichment of what they found.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/paths/chain.h"
#include "internal/paths/model.h"
#include "internal/paths/result.h"

namespace lantix::paths {

struct PathRequest {
  std::vector<std::string> areas;  // the resolved scope, not empty
  std::string source, destination;
  std::string prefix;        // canonical when it parsed
  std::string prefixFamily;  // "ipv4"/"ipv6", empty when the prefix is no prefix
  std::string sourceAddr, destAddr, af, protocol;
  bool explain = false;
  Time at{};  // zero: live
};

struct PathRequestOptions {
  topocache::TopoCache* cache = nullptr;
  const logging::Logger* log = nullptr;
  std::string displayMode;
  ForwardingChains* chains = nullptr;
};

// A refusal: the HTTP status and the text answered; with a cause for a 500.
struct PathFailure {
  int status = 400;
  std::string message;
  std::optional<Error> cause;
};

// The scope of a device pair rebuilt from the areas before protocol narrowing: one
// address family when the scope mixes them, and, with a protocol, every area of
// another AS kept whatever its protocol, the source's own ASes only with that
// protocol. Every failed read falls back to a list it already has.
std::vector<std::string> rebuildScopeAreaIDs(const Context& ctx, store::Store& st,
                                             const std::vector<std::string>& areas, const std::string& source,
                                             const std::string& dest, const std::string& source_addr,
                                             const std::string& dest_addr, const std::string& protocol);

// `ctx` carries the request's EIGRP resolver (withEigrpResolver).
std::expected<PathResult, PathFailure> computePathRequest(const Context& ctx, store::Store& st, PathRequest req,
                                                          const PathRequestOptions& opts);

}  // namespace lantix::paths
