// The request parameters the topology, path and layer-2 groups read alike: the area
// scope of a request, the `at` instant, the list paging and sorting, and the search
// mode of free-text filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/handlers/respond.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"

namespace lantix::store {
class HierarchyStore;
}

namespace lantix::api::handlers {

// The declarations of the parameters below, for an endpoint's parameter list. With
// `example`, `area_id` carries an example, so that the operation's examples make a
// request the server takes.
std::vector<Param> kScopeParams(bool example = false);
// The rule of the scope parameters, for the description of an operation that needs
// one: which are read, and the 400 without any.
std::string scopeRule();
// What the document says a later scope parameter reads a value outside its form as,
// for an operation whose scope parameters are `order` (e.g. "area_id, pi_id, rd_id,
// network_id"): it is not read when one before it is given; the first given is held
// to its form.
std::string laterScopeReading(std::string_view order);
std::vector<Param> kAtParams();
// `limit`, `offset`, `sort` (one of `sort_keys`; empty: any) and `sort_dir`.
std::vector<Param> kListParams(std::vector<std::string> sort_keys = {});
std::vector<Param> kSearchModeParams();

// `at`: the zero time when absent; nothing after answering 400.
std::optional<Time> parseAtParam(Response& res, const Input& in, Time now);
struct ListParams {
  int64_t limit = 100, offset = 0;
  std::string sort, sort_dir;
};
ListParams parsePaginationParams(const Input& in);
// Whether the request names its scope by something wider than one area.
bool usesExtendedListScope(const Input& in);
// Search term and mode ("text" or "regex", with "_negate" for a term led by "!").
std::pair<std::string, std::string> parseSearchMode(const Input& in, std::string_view term);

// The base of the groups that read a request's area scope.
class AreaScope {
 protected:
  AreaScope(store::HierarchyStore& st, const logging::Logger& log) : scope_store_(st), scope_log_(log) {}
  // Scope of a request (area_ids, area_id, pi_id, rd_id, network_id, first non-empty
  // wins); nothing after answering 400 or 500.
  std::optional<std::vector<std::string>> resolveAreaIDs(Response& res, const Input& in) const;
  // The strict form for the scoped lists: every ID must be a hyphenated UUID.
  std::optional<std::vector<std::string>> resolveListAreaIDs(Response& res, const Input& in) const;

 private:
  template <class R>
  std::optional<std::vector<std::string>> resolveAreaIDsOf(Response& res, const R& req) const;
  store::HierarchyStore& scope_store_;
  logging::Logger scope_log_;
};

}  // namespace lantix::api::handlers
