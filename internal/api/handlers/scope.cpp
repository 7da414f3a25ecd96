// The request parameters shared by the topology, path and layer-2 groups.
#include "internal/api/handlers/scope.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <unordered_set>

#include "internal/api/httpd/endpoint.h"
#include "internal/api/httpd/middleware.h"
#include "internal/store/hierarchy.h"

namespace lantix::api::handlers {

namespace {

constexpr std::string_view kScopeRequired = "area_ids, area_id, pi_id, rd_id, or network_id query parameter is required";

template <class R>
std::optional<std::string> NonEmpty(const R& req, std::string_view name) {
  auto v = req.Query(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// ---- scope, time and paging parameters ----

namespace {
// The first scope parameter given (area_ids, area_id, pi_id, rd_id, network_id in that
// order) must name records: false after answering 400 naming it. An empty entry of
// area_ids is refused too: a list that lost an item is not read as a shorter one.
template <class R>
bool ScopeParameterValid(Response& res, const R& req) {
  for (std::string_view name : {"area_ids", "area_id", "pi_id", "rd_id", "network_id"}) {
    auto v = NonEmpty(req, name);
    if (!v) continue;
    bool ok = true;
    if (name == "area_ids") {
      size_t start = 0;
      while (ok) {
        size_t comma = v->find(',', start);
        std::string item = httpd::Trim(
            std::string_view(*v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        ok = httpd::IsUUID(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      ok = httpd::IsUUID(*v);
    }
    if (!ok) {
      writeError(res, 400, fmt::format("{} must contain valid UUIDs", name));
      return false;
    }
    break;
  }
  return true;
}
}  // namespace

template <class R>
std::optional<std::vector<std::string>> AreaScope::resolveAreaIDsOf(Response& res, const R& req) const {
  if (!ScopeParameterValid(res, req)) return std::nullopt;
  if (auto v = NonEmpty(req, "area_ids")) {
    // Each area once: the list's bound counts it as sent, and a repeated area would
    // only be read again. An ID is the same area in any case of its letters, so the
    // list is compared in the store's spelling (lower case).
    std::vector<std::string> ids = httpd::SplitList(*v);
    std::unordered_set<std::string> seen;
    for (std::string& id : ids)
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::erase_if(ids, [&](const std::string& id) { return !seen.insert(id).second; });
    return ids;
  }
  if (auto v = NonEmpty(req, "area_id")) return std::vector<std::string>{*v};
  Result<std::vector<std::string>> ids = std::vector<std::string>{};
  if (auto v = NonEmpty(req, "pi_id")) {
    ids = scope_store_.ListAreaIDsByProtocolInstance(req.ctx(), *v);
  } else if (auto rd = NonEmpty(req, "rd_id")) {
    ids = scope_store_.ListAreaIDsByRoutingDomain(req.ctx(), *rd);
  } else if (auto n = NonEmpty(req, "network_id")) {
    ids = scope_store_.ListAreaIDsByNetwork(req.ctx(), *n);
  } else {
    writeError(res, 400, kScopeRequired);
    return std::nullopt;
  }
  if (!ids) {
    writeInternalError(scope_log_, res, ids.error(), "resolve area IDs");
    return std::nullopt;
  }
  return std::move(*ids);
}

std::optional<std::vector<std::string>> AreaScope::resolveAreaIDs(Response& res, const Input& in) const {
  return resolveAreaIDsOf(res, in);
}

std::optional<std::vector<std::string>> AreaScope::resolveListAreaIDs(Response& res, const Input& in) const {
  return resolveAreaIDs(res, in);
}

namespace {
template <class R>
std::optional<Time> ParseAt(Response& res, const R& req, Time now) {
  auto v = NonEmpty(req, "at");
  if (!v) return Time{};
  auto t = ParseRFC3339(*v);
  if (!t) {
    writeError(res, 400, "invalid at parameter: " + t.error().message());
    return std::nullopt;
  }
  if (*t > now + std::chrono::seconds(2)) {
    writeError(res, 400, "at parameter must not be in the future");
    return std::nullopt;
  }
  return *t;
}
}  // namespace

std::optional<Time> parseAtParam(Response& res, const Input& in, Time now) { return ParseAt(res, in, now); }

namespace {
std::optional<int64_t> Decimal(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

template <class R>
ListParams ParseList(const R& req) {
  ListParams p;
  if (auto l = Decimal(req.Query("limit")); l && *l >= 1) p.limit = std::min<int64_t>(*l, 10000);
  if (auto o = Decimal(req.Query("offset")); o && *o >= 0) p.offset = *o;
  p.sort = req.Query("sort").value_or("");
  p.sort_dir = req.Query("sort_dir").value_or("");
  return p;
}

template <class R>
bool ExtendedScope(const R& req) {
  for (std::string_view name : {"area_ids", "area_id", "pi_id", "rd_id", "network_id"})
    if (NonEmpty(req, name)) return name != "area_id";
  return false;
}

template <class R>
std::pair<std::string, std::string> SearchMode(const R& req, std::string_view term) {
  std::string mode = "text";
  if (auto m = req.Query("search_mode"); m && *m == "regex") mode = "regex";
  bool negate = false;
  std::string t(term);
  if (!t.empty() && t.front() == '!') {
    negate = true;
    t.erase(0, 1);
  }
  if (mode == "regex" && !t.empty()) {
    // RE2 runs in linear time and has no recursion to exhaust: a pattern it cannot
    // compile is read as plain text.
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(t, o);
    if (!re.ok()) mode = "text";
  }
  if (negate) mode += "_negate";
  return {t, mode};
}
}  // namespace

ListParams parsePaginationParams(const Input& in) { return ParseList(in); }
bool usesExtendedListScope(const Input& in) { return ExtendedScope(in); }
std::pair<std::string, std::string> parseSearchMode(const Input& in, std::string_view term) {
  return SearchMode(in, term);
}

// ---- the declarations of the shared parameters ----

std::string scopeRule() {
  return "One of the scope parameters area_ids, area_id, pi_id, rd_id and network_id is required (the first given "
         "wins); without one the answer is 400 \"" + std::string(kScopeRequired) + "\".";
}

std::string laterScopeReading(std::string_view order) {
  return fmt::format("not read when a scope parameter before it ({}) is given; the first given is held to its "
                     "form and refused with 400 outside it",
                     order);
}

std::vector<Param> kScopeParams(bool example) {
  const std::string first = " The first scope parameter given (area_ids, area_id, pi_id, rd_id, network_id) wins; one is required.";
  std::vector<Param> out = {
      {.name = "area_ids", .type = ParamType::kUUIDList, .description = "Area IDs, separated by commas." + first,
       .max_items = 1000},
      {.name = "area_id", .type = ParamType::kUUID, .description = "One area's ID." + first},
      {.name = "pi_id", .type = ParamType::kUUID, .description = "A protocol instance's ID: its areas." + first},
      {.name = "rd_id", .type = ParamType::kUUID, .description = "A routing domain's ID: its areas." + first},
      {.name = "network_id", .type = ParamType::kUUID, .description = "A network's ID: its areas." + first},
  };
  // Only the first given is read, and resolveAreaIDs checks that one: the others are
  // not read whatever they hold.
  for (Param& p : out) {
    p.invalid = p.name + " must contain valid UUIDs";
    p.checked_by_handler = true;
    p.lenient = true;
    p.lenient_reads_as = laterScopeReading("area_ids, area_id, pi_id, rd_id, network_id");
  }
  if (example) out[1].example = "c4e8a2b6-1d3f-4a5c-8e7b-9f0a1b2c3d4e";
  return out;
}

std::vector<Param> kAtParams() {
  return {{.name = "at", .type = ParamType::kDateTime,
           .description = "A past instant (RFC 3339) to answer as of; absent: now. Not in the future.",
           // parseAtParam refuses a value that is not a time, or one in the future, in
           // its own words.
           .checked_by_handler = true}};
}

std::vector<Param> kListParams(std::vector<std::string> sort_keys) {
  return {
      {.name = "limit", .type = ParamType::kInteger,
       .description = "Rows per page; a value that is no number or below 1 reads as 100, one above 10000 as 10000.",
       .default_value = "100", .minimum = 1, .maximum = 10000, .lenient = true},
      {.name = "offset", .type = ParamType::kInteger,
       .description = "Rows to skip; a value that is no number or below 0 reads as 0.", .default_value = "0",
       .minimum = 0, .lenient = true},
      {.name = "sort", .description = "The column to sort by.", .enumeration = std::move(sort_keys)},
      {.name = "sort_dir", .description = "The sort direction: \"desc\" for descending; any other value, or none, ascending."},
  };
}

std::vector<Param> kSearchModeParams() {
  return {{.name = "search_mode",
           .description = "How `search` is matched: as text, or as an RE2 regular expression (one that does not "
                          "compile is read as text); any value other than \"regex\" reads as \"text\". A term led by \"!\" "
                          "matches what does not match the rest.",
           .default_value = "text"}};
}

}  // namespace lantix::api::handlers
