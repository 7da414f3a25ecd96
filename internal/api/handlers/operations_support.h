// Private helpers of the operations group: its body reader (every failure is
// "invalid request body"), typed reads of body keys, its paging rule, RFC 3339
// query times, and the display-name lookup shared by incidents and alerts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/respond.h"
#include "internal/base/context.h"
#include "internal/base/time.h"

namespace lantix::store {
class TopologyStore;
}

namespace lantix::api::handlers::ops {

inline constexpr std::string_view kInvalidBody = "invalid request body";
inline constexpr std::string_view kAuthRequired = "authentication required";

// Reads a JSON object body; false after answering (400 "invalid request body", or
// the reader's own answer for a body too large or nested too deeply). `allow_empty`:
// a body of white space only reads as {}.
bool ReadBody(const Request& req, Response& res, json& out, bool allow_empty = false);

// Typed reads of an optional key. kBad: the key holds a value of another JSON type.
enum class Got { kAbsent, kNull, kValue, kBad };
Got Text(const json& body, std::string_view key, std::string& out);
Got Bool(const json& body, std::string_view key, bool& out);
Got Int(const json& body, std::string_view key, int64_t& out);
Got Object(const json& body, std::string_view key, json& out);

// A decimal integer, the whole text; nothing otherwise.
std::optional<int64_t> ParseInteger(std::string_view s);

// The list paging of incidents and alerts: a limit outside 1..1000 (or absent, or not
// a number) is 100; an offset that is not a number is 0, a negative one 0.
struct Paging {
  int64_t limit = 100, offset = 0;
};
Paging ReadPaging(const Input& in);
// The query parameters of a list of incidents or alerts past its own filters: the
// window QueryTime reads (from, to) and what ReadPaging reads (limit, offset).
// The window and paging of a list; `lenient_window`: a from or to that is not a time
// is ignored instead of refused (the alerts list).
std::vector<Param> WindowPageParams(bool lenient_window);

// The first value of a query parameter ("" when absent).
std::string Query(const Input& in, std::string_view name);
// An RFC 3339 query time; the zero time when absent or unparsable.
Time QueryTime(const Input& in, std::string_view name);

// Display names of devices by router ID or IS-IS system ID; empty when the lookup
// fails or there is nothing to look up.
std::map<std::string, std::string> LookupDisplayNames(const Context& ctx, store::TopologyStore& st,
                                                      const std::vector<std::string>& keys,
                                                      const std::string& mode);

// Keeps the order of first appearance, drops empties and repeats.
void AddUnique(std::vector<std::string>& list, std::string_view value);

}  // namespace lantix::api::handlers::ops
