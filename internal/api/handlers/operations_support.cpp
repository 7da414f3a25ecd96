/*
 * Turns request bodies and query parameters into typed values for the incident, alert and channel
 * handlers. ReadBody comes first and answers the client itself on failure; the typed readers then
 * pick keys out of the parsed object and report what they found, leaving the answer to the caller.
 * Query values are treated more leniently: paging and times fall back to defaults without an
 * error. Nothing here keeps state between calls.
 */
#include "internal/api/handlers/operations_support.h"

#include <charconv>
#include <cmath>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/httpd/json_body.h"
#include "internal/store/topology.h"

namespace lantix::api::handlers::ops {

// A caller must return at once on false, since the response is already written. The content type
// is checked before the body is read.
bool ReadBody(const Request& req, Response& res, json& out, bool allow_empty) {
  if (!requireJSONContentType(req, res)) return false;
  const httpd::BodyFault fault = httpd::ReadJSONBody(req, out, allow_empty);
  if (fault == httpd::BodyFault::kNone) return true;
  writeError(res, httpd::BodyFaultStatus(fault), httpd::BodyFaultMessage(fault, kInvalidBody));
  return false;
}

namespace {
// A missing key gives end(), and so does a body that is not an object, so the readers below report
// kAbsent for both.
json::const_iterator Find(const json& body, std::string_view key) { return body.find(std::string(key)); }
}  // namespace

// Writes `out` only for kValue, so a default set by the caller survives the other results. An
// empty string is still kValue; callers that need text must check for that.
Got Text(const json& body, std::string_view key, std::string& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (!it->is_string()) return Got::kBad;
  out = it->get<std::string>();
  return Got::kValue;
}

// Nothing is coerced: 1 and "true" are both kBad.
Got Bool(const json& body, std::string_view key, bool& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (!it->is_boolean()) return Got::kBad;
  out = it->get<bool>();
  return Got::kValue;
}

Got Int(const json& body, std::string_view key, int64_t& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // 9223372036854775808 would not fit in int64_t.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return Got::kBad;
    out = static_cast<int64_t>(v);
    return Got::kValue;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Got::kValue;
  }
  // Whole numbers written as floats are accepted: 1e3 gives 1000, 2.5 is kBad. The 9.0e15 bound
  // lies below 2^53, where a double still holds each integer exactly, and keeps the cast in range.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return Got::kBad;
    out = static_cast<int64_t>(d);
    return Got::kValue;
  }
  return Got::kBad;
}

// Hands out a copy, so `out` stays valid after `body` is gone. An array is kBad; {} is kValue.
Got Object(const json& body, std::string_view key, json& out) {
  auto it = Find(body, key);
  if (it == body.end()) return Got::kAbsent;
  if (it->is_null()) return Got::kNull;
  if (!it->is_object()) return Got::kBad;
  out = *it;
  return Got::kValue;
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const char* begin = s.data();
  // from_chars does not accept a leading plus, so it is skipped here: "+5" gives 5, and a lone "+"
  // fails.
  if (*begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // Checks the end pointer as well as the error, because from_chars stops quietly at the first
  // foreign character: "12a" would otherwise read as 12. Overflow arrives as an error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Out-of-range values are dropped, not clamped: limit=5000 gives 100, not 1000.
Paging ReadPaging(const Input& in) {
  Paging p;
  if (auto l = in.Query("limit")) {
    if (auto v = ParseInteger(*l); v && *v >= 1 && *v <= 1000) p.limit = *v;
  }
  if (auto o = in.Query("offset")) {
    if (auto v = ParseInteger(*o); v && *v > 0) p.offset = *v;
  }
  return p;
}

// The flag changes only from and to; limit and offset are lenient in both lists and must stay in
// step with ReadPaging.
std::vector<Param> WindowPageParams(bool lenient_window) {
  if (!lenient_window)
    return {
        {.name = "from", .type = ParamType::kDateTime, .description = "Not before (RFC 3339)."},
        {.name = "to", .type = ParamType::kDateTime, .description = "Not after (RFC 3339)."},
        {.name = "limit", .type = ParamType::kInteger,
         .description = "Rows per page; outside 1 to 1000 or not a number: the default.", .minimum = 1,
         .maximum = 1000, .lenient = true},
        {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip.", .minimum = 0, .lenient = true},
    };
  return {
      {.name = "from", .type = ParamType::kDateTime, .description = "Not before (RFC 3339); not a time: ignored.",
       .lenient = true, .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no lower bound"},
      {.name = "to", .type = ParamType::kDateTime, .description = "Not after (RFC 3339); not a time: ignored.",
       .lenient = true, .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no upper bound"},
      {.name = "limit", .type = ParamType::kInteger,
       .description = "Rows per page; outside 1 to 1000 or not a number: the default.", .minimum = 1, .maximum = 1000,
       .lenient = true},
      {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip.", .minimum = 0, .lenient = true},
  };
}

std::string Query(const Input& in, std::string_view name) { return in.Query(name).value_or(""); }

// The caller cannot tell an absent time from an unreadable one; both mean no bound.
Time QueryTime(const Input& in, std::string_view name) {
  auto v = in.Query(name);
  if (!v || v->empty()) return Time{};
  auto t = ParseRFC3339(*v);
  return t ? *t : Time{};
}

// A failed lookup is not reported, so names are a nicety: callers must cope with a key that has no
// entry.
std::map<std::string, std::string> LookupDisplayNames(const Context& ctx, store::TopologyStore& st,
                                                      const std::vector<std::string>& keys,
                                                      const std::string& mode) {
  std::map<std::string, std::string> out;
  if (keys.empty()) return out;
  auto found = st.GetDeviceNamesByRouterIDs(ctx, keys);
  if (!found) return out;
  for (const auto& [key, n] : *found) {
    out[key] = resolveDisplayName(n.Hostname, n.DNSName, key, mode, n.SystemID);
  }
  return out;
}

// Scans the whole list on each call, which suits short lists.
void AddUnique(std::vector<std::string>& list, std::string_view value) {
  if (value.empty()) return;
  for (const auto& v : list)
    if (v == value) return;
  list.emplace_back(value);
}

}  // namespace lantix::api::handlers::ops
