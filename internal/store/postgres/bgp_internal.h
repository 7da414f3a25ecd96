// Helpers shared by the BGP files of the store.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/bgp.h"
#include "internal/store/postgres/db.h"

namespace lantix::store::postgres::bgp {

// SQL NULL for an absent or empty text, else the text.
inline std::optional<std::string> strOrNil(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}
inline std::optional<std::string> strOrNil(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// True for the SQLSTATEs a history writer retries at once: 40001 (serialization
// failure), 40P01 (deadlock) and 23505 (another writer opened the interval first).
bool isRetryableRecordError(const Error& err);

// The AS numbers of an AS path text in order (set and confederation brackets
// dropped, numeric tokens only), SQL NULL when there are none.
void AddASPathASNs(Args& args, std::string_view as_path);

// The same reading in SQL, over the text column `column`: a bigint[] of the path's AS
// numbers in order, those inside sets and confederation segments included (set and
// confederation brackets separate like blanks, non-numeric tokens are skipped). The
// live searches read paths with it, the past-time searches read the list that
// AddASPathASNs stored, so both find the same paths.
std::string ASPathASNsSQL(std::string_view column);

// The conditions of a route filter over the table alias `alias` (" WHERE ..." or ""),
// appended to `conds` (conditions already in place) with parameters numbered on from
// args.size().
std::string RouteFilterWhere(const store::BGPRouteFilter& f, std::string_view alias, Args& args,
                             std::vector<std::string> conds);


// The ROA status ("valid", "invalid", "unknown") of the row aliased `alias` (which has
// `prefix` and `origin_as`) against the ROAs of the AS in parameter `as_param` that are
// in force at the SQL instant `at`.
std::string roaStatusExpr(int as_param, std::string_view alias, std::string_view at);

// The prefix lookups of the what-if simulation: each prefix once, with the device of
// the first key that names it, queried in chunks of kPrefixChunk.
inline constexpr size_t kPrefixChunk = 1000;
struct PrefixWalk {
  std::vector<std::string> prefixes;
  std::map<std::string, std::string> device;
};
PrefixWalk DistinctPrefixes(const std::vector<store::PrefixDevicePair>& keys);
// Files an entry under its key: dropped when the prefix's remembered device differs
// from the row's device; grouped under the row's own device when none was named.
void GroupByPrefixDevice(const PrefixWalk& w, const std::string& row_prefix, const std::string& row_device,
                         store::BGPRIBEntry e, std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>& out);

// The 15 column arrays of a RIB upsert chunk (entries [first, first + n)) in binary,
// appended to `args`; false, with `args` untouched, when a value has no exact binary
// form (the chunk then goes as text and the server reads such values itself).
bool BindRIBBinary(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n, Args& args);

// PostgreSQL's limit of bind parameters per statement.
inline constexpr size_t kMaxParams = 65535;

}  // namespace lantix::store::postgres::bgp
