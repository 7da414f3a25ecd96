/*
 * Builds the SQL fragments and identifier texts that the store's queries share, and keeps one
 * counter. A requested sort key passes through sanitizeOrderBy, which emits only text held in the
 * whitelist it is given, while the other helpers rewrite or splice in text supplied by their
 * callers. The whitelists are built during static initialisation, so another file's static
 * initialiser must not read them; the rank order and the counter are function-local statics built
 * at first use. Only the counter changes afterwards.
 */
#include "internal/store/postgres/tables.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "internal/metrics/metrics.h"

namespace lantix::store::postgres {

const std::string& ManagementAddressRankOrder() {
  // Built once even under concurrent first calls, so the returned reference stays valid until
  // program exit. PostgreSQL sorts false before true: ASC on the threshold test puts failing
  // addresses last, and DESC on the reachability test puts confirmed ones first. Term order
  // matters, as each term only settles ties left by those before it.
  static const std::string order = fmt::format(
      "(consecutive_failures >= {}) ASC,\n\t"
      "(reachable_confirmed_at IS NOT NULL) DESC,\n\t"
      "priority ASC,\n\t"
      "consecutive_failures ASC,\n\t"
      "reachable_confirmed_at DESC NULLS LAST,\n\t"
      "created_at ASC",
      kManagementAddressFailureThreshold);
  return order;
}

std::string UUIDText(std::string_view text) {
  std::string_view s = text;
  // The size check comes first because front() and back() are undefined on an empty view. A brace
  // without its partner stays and is then refused as a non-hex character.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(36);
  for (char c : s) {
    // Input hyphens are dropped, and the output's own are placed by position below.
    if (c == '-') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::string(text);
    // The lengths include hyphens already written: 8 digits, then 8+1+4 = 13, 18 and 23. Testing
    // before the push means a hyphen appears only when another digit follows it.
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out.push_back('-');
    // 32 digits and 4 hyphens fill 36 characters, so a 33rd digit ends here with the caller's text
    // unchanged.
    if (out.size() >= 36) return std::string(text);
    out.push_back(c);
  }
  // Too few digits also return the input with its case and braces intact: 31 digits give only 35
  // characters.
  return out.size() == 36 ? out : std::string(text);
}

// The later of two times is before the cutoff exactly when both are, hence the AND. The IS NULL
// branch is needed because NULL NOT IN a non-empty list yields NULL, which would drop rows without
// a sighting. The cutoff is spliced in verbatim, twice, so pass a placeholder such as $1 and never
// a raw request value. The outer parentheses let the condition be combined with others.
std::string SeenBefore(std::string_view cutoff) {
  return fmt::format(
      "(last_seen < {0} AND (sighting_id IS NULL OR sighting_id NOT IN "
      "(SELECT id FROM area_sighting WHERE seen_at >= {0})))",
      cutoff);
}

// Removes characters without checking what remains, so any text is accepted and letter case is
// kept.
std::string NormalizeLinkKeyText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-' && c != '{' && c != '}') out.push_back(c);
  }
  return out;
}

// Left is the request key, right the SQL name, and they may differ: "speed" orders by speed_mbps.
// With no tie-break terms the result is a single ORDER BY term.
const SortWhitelist kInterfaceSort{
    {{"ipAddress", "ip_address"},
     {"ifName", "if_name"},
     {"cost", "cost"},
     {"speed", "speed_mbps"},
     {"firstSeen", "first_seen"},
     {"lastSeen", "last_seen"}},
    "ip_address",
    {}};

const SortWhitelist kInterAreaRouteSort{{{"network", "network"},
                                         {"advRouter", "adv_router"},
                                         {"metric", "metric"},
                                         {"firstSeen", "first_seen"},
                                         {"lastSeen", "last_seen"}},
                                        "network",
                                        {}};

const SortWhitelist kASBREntrySort{{{"asbrId", "asbr_id"},
                                    {"advRouter", "adv_router"},
                                    {"metric", "metric"},
                                    {"firstSeen", "first_seen"},
                                    {"lastSeen", "last_seen"}},
                                   "asbr_id",
                                   {}};

const SortWhitelist kExternalRouteSort{{{"network", "network"},
                                        {"advRouter", "adv_router"},
                                        {"metricType", "metric_type"},
                                        {"metric", "metric"},
                                        {"fwdAddr", "fwd_addr"},
                                        {"tag", "tag"},
                                        {"firstSeen", "first_seen"},
                                        {"lastSeen", "last_seen"}},
                                       "network",
                                       {}};

// Keep the right-hand sides bare names: PostgreSQL accepts a result alias in ORDER BY only on its
// own, not inside an expression.
const SortWhitelist kInterAreaRouteSummarySort{{{"network", "network"},
                                                {"routers", "router_count"},
                                                {"minMetric", "min_metric"},
                                                {"maxMetric", "max_metric"},
                                                {"areas", "area_count"},
                                                {"firstSeen", "first_seen"},
                                                {"lastSeen", "last_seen"}},
                                               "network",
                                               {}};

// Tie-break terms carry their own direction and are copied as they stand, so "desc" reverses only
// the first term. Sorting by network repeats that column, and the repeat has no effect.
const SortWhitelist kExternalRouteSummarySort{
    {{"network", "network"},
     {"metricType", "metric_type"},
     {"asbrs", "asbr_count"},
     {"minMetric", "min_metric"},
     {"maxMetric", "max_metric"},
     {"firstSeen", "first_seen"},
     {"lastSeen", "last_seen"},
     {"process", "protocol_context"}},
    "network",
    {"network ASC", "metric_type ASC", "is_nssa ASC", "protocol_instance_id ASC"}};

const SortWhitelist kInterAreaRoutesByNetworkSort{{{"network", "network"},
                                                   {"advRouter", "adv_router"},
                                                   {"metric", "metric"},
                                                   {"firstSeen", "first_seen"},
                                                   {"lastSeen", "last_seen"}},
                                                  "metric",
                                                  {}};

// Rows with equal sort values are ordered by id, ascending even when the main term is descending:
// "metric DESC, id ASC".
const SortWhitelist kExternalRoutesByNetworkSort{{{"network", "network"},
                                                  {"metricType", "metric_type"},
                                                  {"advRouter", "adv_router"},
                                                  {"metric", "metric"},
                                                  {"fwdAddr", "fwd_addr"},
                                                  {"tag", "tag"},
                                                  {"firstSeen", "first_seen"},
                                                  {"lastSeen", "last_seen"},
                                                  {"process", "protocol_context"}},
                                                 "metric",
                                                 {"id ASC"}};

const SortWhitelist kStubNetworkSort{{{"network", "network"},
                                      {"cost", "cost"},
                                      {"firstSeen", "first_seen"},
                                      {"lastSeen", "last_seen"}},
                                     "network",
                                     {}};

std::string sanitizeOrderBy(std::string_view sort_key, std::string_view order,
                            const std::map<std::string, std::string, std::less<>>& whitelist,
                            std::string_view default_column,
                            std::span<const std::string> tie_break) {
  // The map's std::less<> comparator allows a lookup by string_view without building a string.
  auto it = whitelist.find(sort_key);
  // The cast gives both branches one type; the chosen text is copied into out at once.
  std::string out(it == whitelist.end() ? default_column : std::string_view(it->second));
  out += order == "desc" ? " DESC" : " ASC";
  if (!tie_break.empty()) {
    out += ", ";
    for (size_t i = 0; i < tie_break.size(); ++i) {
      if (i) out += ", ";
      out += tie_break[i];
    }
  }
  return out;
}

std::string sanitizeOrderBy(std::string_view sort_key, std::string_view order,
                            const SortWhitelist& list) {
  return sanitizeOrderBy(sort_key, order, list.columns, list.default_column, list.tie_break);
}

namespace {

metrics::Counter* EigrpHistoryStaleWrites() {
  // Created before any store runs; registered once, at the first increment, however
  // many tasks increment it first at the same time.
  static const std::shared_ptr<metrics::Counter> counter = [] {
    auto c = metrics::NewCounter(
        {"lantix_store_eigrp_history_stale_writes_total",
         "Out-of-order EIGRP history writers rejected with content differing from the current "
         "timeline."});
    // A failed creation is stored as null and not tried again in this process.
    return c ? *c : nullptr;
  }();
  static std::once_flag registered;
  // Concurrent first callers wait here until registration has ended. Its result is discarded, so
  // counting goes on whatever Register returns.
  std::call_once(registered, [] {
    if (counter) (void)metrics::DefaultRegistry().Register(counter);
  });
  return counter.get();
}

}  // namespace

// Without a counter this does nothing, so a metrics failure does not reach the calling writer.
void IncEigrpHistoryStaleWrites() {
  if (auto* c = EigrpHistoryStaleWrites()) c->Inc();
}

}  // namespace lantix::store::postgres
