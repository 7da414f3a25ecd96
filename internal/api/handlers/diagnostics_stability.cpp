// Stability over a recent window: the flapping links and unstable devices the event
// history reports, the graded report with a 0-100 score per area, and the counts of
// device, link and stub changes by kind.
#include <time.h>

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>

#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/config/duration.h"
#include "internal/store/hierarchy.h"
#include "internal/store/reports.h"

namespace lantix::api::handlers {

using namespace std::chrono_literals;

// Tries the general duration parser first and falls back to the two literal day forms, so "7d"
// gives 168h and "30d" 720h while "14d" counts as not understood. A zero or negative duration also
// falls through to the 24h default. Empty text gives 24h too but leaves understood true, so a
// caller that must tell "absent" from "valid" has to test for emptiness itself. The understood
// pointer may be null.
std::chrono::nanoseconds parsePeriod(std::string_view text, bool* understood) {
  if (understood) *understood = true;
  if (text.empty()) return 24h;
  if (auto d = config::ParseDuration(text); d && *d > std::chrono::nanoseconds::zero()) return *d;
  if (text == "7d") return 168h;
  if (text == "30d") return 720h;
  if (understood) *understood = false;
  return 24h;
}

// Runs parsePeriod again so the echoed text agrees with the window really used: "90m" comes back
// as "90m", while "abc", "0s" and "" come back as "24h". The extra emptiness test is needed
// because parsePeriod reports empty text as understood.
std::string periodEcho(std::string_view text) {
  bool understood = false;
  (void)parsePeriod(text, &understood);
  return understood && !text.empty() ? std::string(text) : std::string("24h");
}

namespace {

// RFC 3339 in the server's own zone, to the second, as the change summary gives it.
std::string FormatLocalRFC3339(Time t) {
  // The cast drops the fraction of a second, since time_t and the format below carry whole
  // seconds.
  const time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  // localtime_r writes into the caller's struct, whereas localtime shares one static buffer
  // between threads.
  localtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is the offset in seconds east of UTC, daylight saving included, that localtime_r
  // found for this very instant. Two times on either side of a clock change can therefore carry
  // different offsets.
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is printed separately, so the hours and minutes must come from the absolute value. An
  // offset of -12600 gives a = 12600, which is 3 hours and 1800 / 60 = 30 minutes, printed as
  // "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The thresholds are inclusive and tested from the highest down, so callers must pass them in
// falling order. With 16, 8 and 4, a count of 9 fails the first test, passes the second and grades
// as "high".
std::string Severity(int64_t n, int64_t critical, int64_t high, int64_t warning) {
  if (n >= critical) return "critical";
  if (n >= high) return "high";
  if (n >= warning) return "warning";
  return "ok";
}

// An event type that did not occur has no entry and counts as zero. The map is const, so find is
// used instead of operator[], which would insert.
int64_t Count(const std::map<std::string, int64_t>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Collects both ends of the links and the devices into a set, so a router named in several rows is
// looked up once. Empty IDs are left out. It runs on the unfiltered report, so it may include
// routers whose rows GetStabilityReport later drops.
std::vector<std::string> RouterIDsOf(const store::StabilityReport& r) {
  std::set<std::string> keys;
  for (const auto& l : r.FlappingLinks) {
    if (!l.SourceRouterID.empty()) keys.insert(l.SourceRouterID);
    if (!l.TargetRouterID.empty()) keys.insert(l.TargetRouterID);
  }
  for (const auto& d : r.UnstableDevices) {
    if (!d.RouterID.empty()) keys.insert(d.RouterID);
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

// The schema has to be kept in step with the JSON that GetStability builds by hand. The hostname
// properties are missing from the required lists because the handler leaves them out when no name
// is known.
const Endpoint DiagnosticsHandler::kGetStability = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
    .summary = "Flapping links and unstable devices over a recent period",
    .description = scopeRule(),
    .params = Params({
        kScopeParams(true),
        {{.name = "period",
          .description = "How far back: a duration (e.g. 24h, 90m) or 7d or 30d; one not understood reads as 24h.",
          .default_value = "24h", .example = "7d"}},
    }),
    .answers = {{.status = 200,
                 .description = "The unstable links and devices with a summary.",
                 .schema = httpd::Object(R"("flapping_links":{"type":"array","items":{"type":"object",
                      "required":["entity_id","source_router_id","target_router_id","state_changes","period_hours",
                        "first_event","last_event"],
                      "properties":{"entity_id":{"type":"string"},"source_router_id":{"type":"string"},
                        "source_hostname":{"type":"string"},"target_router_id":{"type":"string"},
                        "target_hostname":{"type":"string"},"state_changes":{"type":"integer"},
                        "period_hours":{"type":"integer"},"first_event":{"type":"string","format":"date-time"},
                        "last_event":{"type":"string","format":"date-time"}}}},
                    "unstable_devices":{"type":"array","items":{"type":"object",
                      "required":["router_id","event_count","period_hours","breakdown","first_event","last_event"],
                      "properties":{"router_id":{"type":"string"},"hostname":{"type":"string"},
                        "event_count":{"type":"integer"},"period_hours":{"type":"integer"},
                        "breakdown":{"type":"object","description":"Event count by event type.",
                          "additionalProperties":{"type":"integer"}},
                        "first_event":{"type":"string","format":"date-time"},
                        "last_event":{"type":"string","format":"date-time"}}}},
                    "summary":{"type":"object","required":["flapping_links","unstable_devices","total_events","period_hours"],
                      "properties":{"flapping_links":{"type":"integer"},
                      "unstable_devices":{"type":"integer"},"total_events":{"type":"integer"},
                      "period_hours":{"type":"integer"}}})",
                                         {"flapping_links", "unstable_devices", "summary"})}},
    .errors = {400, 500},
};

// Resolves the scope to area IDs, reads the report from the store, adds hostnames and writes the
// rows unfiltered. When resolveAreaIDs yields nothing the handler returns without writing, because
// the refusal is already in res.
void DiagnosticsHandler::GetStability(Request& req, Response& res) {
  const Input in(req, kGetStability);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // A scope that resolves to no areas is a valid request and answers 200 with zeros. period_hours
  // is 0 here as well, because the period is not read on this path.
  if (area_ids->empty()) {
    writeJSON(res, 200,
              {{"flapping_links", json::array()},
               {"unstable_devices", json::array()},
               {"summary", {{"flapping_links", 0}, {"unstable_devices", 0}, {"total_events", 0}, {"period_hours", 0}}}});
    return;
  }
  const auto period = parsePeriod(in.Text("period"));
  const Time since = now() - period;
  auto report = st_.reports.GetStabilityReport(req.ctx, *area_ids, since);
  if (!report) return writeInternalError(res, report.error(), "get stability report");
  // The names are fetched in one call for the whole report instead of once per row.
  const auto names = namesByRouterID(req.ctx, RouterIDsOf(*report));
  // An unknown router gives an empty string, which the rows below take as the sign to leave the
  // hostname out.
  auto name_of = [&](const std::string& rid) {
    auto it = names.find(rid);
    return it == names.end() ? std::string() : it->second;
  };
  // The cast rounds down to whole hours, so a period of 90m is reported as 1 and one of 30m as 0.
  // The query itself uses the exact period.
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(period).count();
  json links = json::array();
  // No minimum count is applied here: a link with three changes is listed, while
  // GetStabilityReport drops it.
  for (const auto& l : report->FlappingLinks) {
    json j = {{"entity_id", l.EntityID}, {"source_router_id", l.SourceRouterID}};
    if (auto n = name_of(l.SourceRouterID); !n.empty()) j["source_hostname"] = n;
    j["target_router_id"] = l.TargetRouterID;
    if (auto n = name_of(l.TargetRouterID); !n.empty()) j["target_hostname"] = n;
    j["state_changes"] = l.StateChanges;
    j["period_hours"] = hours;
    j["first_event"] = FormatRFC3339(l.FirstEvent);
    j["last_event"] = FormatRFC3339(l.LastEvent);
    links.push_back(std::move(j));
  }
  json devices = json::array();
  for (const auto& d : report->UnstableDevices) {
    json j = {{"router_id", d.RouterID}};
    if (auto n = name_of(d.RouterID); !n.empty()) j["hostname"] = n;
    j["event_count"] = d.EventCount;
    j["period_hours"] = hours;
    // Starts as an object so that a device without a breakdown prints {} and not null, as the
    // schema asks.
    json breakdown = json::object();
    for (const auto& [k, v] : d.Breakdown) breakdown[k] = v;
    j["breakdown"] = breakdown;
    j["first_event"] = FormatRFC3339(d.FirstEvent);
    j["last_event"] = FormatRFC3339(d.LastEvent);
    devices.push_back(std::move(j));
  }
  // The two row counts come from the arrays just built, but total_events is the store's own figure
  // and need not equal the sum over the rows.
  writeJSON(res, 200,
            {{"flapping_links", links},
             {"unstable_devices", devices},
             {"summary",
              {{"flapping_links", links.size()}, {"unstable_devices", devices.size()},
               {"total_events", report->TotalEvents}, {"period_hours", hours}}}});
}

// The limits named in the description, four changes and six events, are repeated as literals in
// GetStabilityReport and must change together with them. Those limits are also the lowest severity
// thresholds, so a listed row grades as "warning" or above even though the enum allows "ok".
// Hostname fields are required here and are empty when unknown.
const Endpoint DiagnosticsHandler::kGetStabilityReport = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "The stability report of a scope: events, flapping links, unstable routers and area scores",
    .description = scopeRule(),
    .params = Params({
        kScopeParams(true),
        {{.name = "window", .description = "How far back: a duration (e.g. 24h) or 7d or 30d; one not understood reads as 24h.",
           .default_value = "24h", .example = "7d"}},
    }),
    .answers = {{.status = 200,
                 .description = "The window read, the links that changed state four times or more and the routers "
                                "with six events or more (each with a severity), and a score per area.",
                 .schema = httpd::Object(R"("window":{"type":"string"},"from":{"type":"string","format":"date-time"},
                    "to":{"type":"string","format":"date-time"},
                    "summary":{"type":"object","required":["total_events","flapping_links","unstable_routers","area_scores"],
                      "properties":{"total_events":{"type":"integer"},"flapping_links":{"type":"integer"},
                        "unstable_routers":{"type":"integer"},
                        "area_scores":{"type":"array","items":{"type":"object",
                          "required":["area_id","area_label","score","event_count","flap_count"],
                          "properties":{"area_id":{"type":"string"},"area_label":{"type":"string"},
                            "score":{"type":"integer","minimum":0,"maximum":100},"event_count":{"type":"integer"},
                            "flap_count":{"type":"integer"}}}}}},
                    "flapping_links":{"type":"array","items":{"type":"object",
                      "required":["link_id","source_device","source_router_id","dest_device","dest_router_id",
                        "state_changes","last_change","severity"],
                      "properties":{"link_id":{"type":"string"},"source_device":{"type":"string"},
                        "source_router_id":{"type":"string"},"dest_device":{"type":"string"},
                        "dest_router_id":{"type":"string"},"state_changes":{"type":"integer"},
                        "last_change":{"type":"string","format":"date-time"},
                        "severity":{"type":"string","enum":["critical","high","warning","ok"]}}}},
                    "unstable_routers":{"type":"array","items":{"type":"object",
                      "required":["router_id","hostname","adjacency_resets","link_flaps","event_count","severity",
                        "last_event"],
                      "properties":{"router_id":{"type":"string"},"hostname":{"type":"string"},
                        "adjacency_resets":{"type":"integer"},"link_flaps":{"type":"integer"},
                        "event_count":{"type":"integer"},
                        "severity":{"type":"string","enum":["critical","high","warning","ok"]},
                        "last_event":{"type":"string","format":"date-time"}}}})",
                                         {"window", "from", "to", "summary", "flapping_links", "unstable_routers"})}},
    .errors = {400, 500},
};

// Uses the same store report as GetStability but grades it: weak rows are dropped, links between
// the same two routers are merged into one row, and each area of the scope gets a score. The store
// reads come first, so a failed report or label query ends the request before any JSON is built.
void DiagnosticsHandler::GetStabilityReport(Request& req, Response& res) {
  const Input in(req, kGetStabilityReport);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  // The raw text is kept because it is needed twice, by parsePeriod for the window and by
  // periodEcho for the answer. An absent parameter becomes empty text, which reads as 24h.
  const std::string window = in.Query("window").value_or("");
  // The clock is read once, so from and to lie exactly one period apart in the answer.
  const Time to = now();
  if (area_ids->empty()) {
    // With no areas the requested window is not looked at: the answer names 24h and a matching
    // from and to, even when the caller asked for 7d.
    writeJSON(res, 200,
              {{"window", "24h"},
               {"from", FormatRFC3339(to - 24h)},
               {"to", FormatRFC3339(to)},
               {"summary", {{"total_events", 0}, {"flapping_links", 0}, {"unstable_routers", 0},
                            {"area_scores", json::array()}}},
               {"flapping_links", json::array()},
               {"unstable_routers", json::array()}});
    return;
  }
  const auto period = parsePeriod(window);
  const Time from = to - period;
  auto report = st_.reports.GetStabilityReport(req.ctx, *area_ids, from);
  if (!report) return writeInternalError(res, report.error(), "get enhanced stability report");
  auto labels = st_.routing_hierarchy.GetAreaLabels(req.ctx, *area_ids);
  if (!labels) return writeInternalError(res, labels.error(), "get area labels for stability report");
  // Unlike a failure of the two reads above, a failure here does not end the request. label_of
  // tests protocols before use and simply leaves the suffix off.
  auto protocols = st_.routing_hierarchy.GetAreaProtocols(req.ctx, *area_ids);

  // One label carried by areas of two protocols names its protocol too.
  std::map<std::string, int> label_uses;
  for (const auto& id : *area_ids) {
    if (auto it = labels->find(id); it != labels->end()) ++label_uses[it->second];
  }
  auto label_of = [&](const std::string& id) {
    std::string label;
    if (auto it = labels->find(id); it != labels->end()) label = it->second;
    if (!label.empty() && label_uses[label] >= 2 && protocols) {
      if (auto p = protocols->find(id); p != protocols->end() && !p->second.empty()) {
        label += " (" + p->second + ")";
      }
    }
    return label.empty() ? id : label;
  };

  std::map<std::string, std::string> hostnames;
  // The call also fills hostnames through its third argument, so that map is empty until this line
  // has run. Link rows read from names, router rows from hostnames.
  const auto names = namesByRouterID(req.ctx, RouterIDsOf(*report), &hostnames);
  auto lookup = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };

  json links = json::array();
  // Maps a router pair to the index of its row in links. An index stays valid when push_back moves
  // the array's storage; a pointer to the row would not.
  std::map<std::string, size_t> pair_entry;
  for (const auto& l : report->FlappingLinks) {
    // The limit applies to a single link before pairs are merged, and counts are not added up: two
    // parallel links with three changes each give no row.
    if (l.StateChanges < 4) continue;
    const std::string key = l.SourceRouterID < l.TargetRouterID ? l.SourceRouterID + "-" + l.TargetRouterID
                                                                 : l.TargetRouterID + "-" + l.SourceRouterID;
    // links.size() is taken before the push below and so is the index the new row will get. If the
    // pair is already present, emplace changes nothing and returns the existing entry.
    auto [it, fresh] = pair_entry.emplace(key, links.size());
    if (fresh) {
      links.push_back({{"link_id", l.EntityID},
                       {"source_device", lookup(names, l.SourceRouterID)},
                       {"source_router_id", l.SourceRouterID},
                       {"dest_device", lookup(names, l.TargetRouterID)},
                       {"dest_router_id", l.TargetRouterID},
                       {"state_changes", l.StateChanges},
                       {"last_change", FormatRFC3339(l.LastEvent)},
                       {"severity", Severity(l.StateChanges, 16, 8, 4)}});
    } else if (l.StateChanges > links[it->second]["state_changes"].get<int64_t>()) {
      // The pair keeps the larger count of its links, not their sum, so the severity has to be
      // graded again from the new count. The link named in the row remains the first one met.
      links[it->second]["state_changes"] = l.StateChanges;
      links[it->second]["severity"] = Severity(l.StateChanges, 16, 8, 4);
    }
  }
  json routers = json::array();
  for (const auto& d : report->UnstableDevices) {
    if (d.EventCount < 6) continue;
    // The two partial counts come from the event breakdown by type. Ten device_added events and no
    // device_removed give adjacency_resets 10, and 10 events fall between 6 and 12, so the
    // severity is "warning".
    routers.push_back({{"router_id", d.RouterID},
                       {"hostname", lookup(hostnames, d.RouterID)},
                       {"adjacency_resets", Count(d.Breakdown, "device_added") + Count(d.Breakdown, "device_removed")},
                       {"link_flaps", Count(d.Breakdown, "link_state_changed") + Count(d.Breakdown, "link_added") +
                                          Count(d.Breakdown, "link_removed")},
                       {"event_count", d.EventCount},
                       {"severity", Severity(d.EventCount, 24, 12, 6)},
                       {"last_event", FormatRFC3339(d.LastEvent)}});
  }
  // The map holds pointers into report, which must stay alive and unchanged until the scores are
  // built.
  std::map<std::string, const store::AreaEventCount*> counts;
  for (const auto& c : report->AreaEventCounts) counts[c.AreaID] = &c;
  // A window under one hour counts as one hour.
  const double hours = std::chrono::duration<double, std::ratio<3600>>(period).count();
  // The scores use events per day, so the window is turned into days: 168h is 7. Without the lower
  // limit a window of a few seconds would divide by almost nothing and push an area with a single
  // event to 0.
  const double days = std::max(hours / 24.0, 1.0 / 24.0);
  json scores = json::array();
  // Walks the scope and not the counts, so an area without events still appears, with a score of
  // 100, and the rows keep the order of area_ids.
  for (const auto& id : *area_ids) {
    int64_t events = 0, flaps = 0;
    if (auto it = counts.find(id); it != counts.end()) {
      events = it->second->EventCount;
      flaps = it->second->FlapCount;
    }
    // The penalty is five points per flap and one per event, both per day. Over 7 days, 7 flaps
    // and 14 events cost 5 + 2 = 7 and leave 93. The cast drops fractions, so 3 events in 7 days
    // cost nothing. Penalties above 100 are held at a score of 0.
    const auto x = static_cast<int64_t>(5.0 * static_cast<double>(flaps) / days + static_cast<double>(events) / days);
    scores.push_back({{"area_id", id},
                      {"area_label", label_of(id)},
                      {"score", x <= 100 ? 100 - x : 0},
                      {"event_count", events},
                      {"flap_count", flaps}});
  }
  // flapping_links and unstable_routers count the rows left after the limits and the merging,
  // while total_events is the store's figure for the whole window.
  writeJSON(res, 200,
            {{"window", periodEcho(window)},
             {"from", FormatRFC3339(from)},
             {"to", FormatRFC3339(to)},
             {"summary", {{"total_events", report->TotalEvents}, {"flapping_links", links.size()},
                          {"unstable_routers", routers.size()}, {"area_scores", scores}}},
             {"flapping_links", links},
             {"unstable_routers", routers}});
}

// The from and to strings carry no date-time format in the schema because both are empty for a
// scope without areas. The period answered is not the caller's text but the two resulting times.
const Endpoint DiagnosticsHandler::kGetChangeSummary = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "What changed in a scope over a recent period, summed up",
    .description = scopeRule(),
    .params = Params({
        kScopeParams(true),
        {{.name = "period", .description = "How far back: a duration (e.g. 24h) or 7d or 30d; one not understood reads as 24h.",
           .default_value = "24h", .example = "7d"}},
    }),
    .answers = {{.status = 200,
                 .description = "The period read (both ends empty for a scope without areas), the devices, links and "
                                "stubs added, removed and changed in it, and the count of every event type.",
                 .schema = httpd::Object(R"("period":{"type":"object","required":["from","to"],
                      "properties":{"from":{"type":"string"},"to":{"type":"string"}}},
                    "devices":{"type":"object","required":["added","removed","changed"],
                      "properties":{"added":{"type":"integer"},"removed":{"type":"integer"},"changed":{"type":"integer"}}},
                    "links":{"type":"object","required":["added","removed","state_changes","cost_changes"],
                      "properties":{"added":{"type":"integer"},"removed":{"type":"integer"},
                        "state_changes":{"type":"integer"},"cost_changes":{"type":"integer"}}},
                    "stubs":{"type":"object","required":["added","removed","changed"],
                      "properties":{"added":{"type":"integer"},"removed":{"type":"integer"},"changed":{"type":"integer"}}},
                    "total_events":{"type":"integer"},
                    "raw_counts":{"type":"object","description":"Event count by event type.",
                      "additionalProperties":{"type":"integer"}})",
                                         {"period", "devices", "links", "stubs", "total_events", "raw_counts"})}},
    .errors = {400, 500},
};

// Both the empty scope and the normal path go through the answer lambda, so the two replies cannot
// drift apart in shape.
void DiagnosticsHandler::GetChangeSummary(Request& req, Response& res) {
  const Input in(req, kGetChangeSummary);
  auto area_ids = resolveAreaIDs(res, in);
  if (!area_ids) return;
  auto answer = [&](std::string from, std::string to, const store::ChangeSummary& s) {
    const auto& c = s.Counts;
    json raw = json::object();
    // Copies the counts under their own names, so event types that none of the groups below picks
    // up still show in raw_counts.
    for (const auto& [k, v] : c) raw[k] = v;
    writeJSON(res, 200,
              {{"period", {{"from", from}, {"to", to}}},
               {"devices", {{"added", Count(c, "device_added")}, {"removed", Count(c, "device_removed")},
                            {"changed", Count(c, "device_flags_changed")}}},
               {"links", {{"added", Count(c, "link_added")}, {"removed", Count(c, "link_removed")},
                          {"state_changes", Count(c, "link_state_changed")},
                          {"cost_changes", Count(c, "link_cost_changed")}}},
               {"stubs", {{"added", Count(c, "stub_added")}, {"removed", Count(c, "stub_removed")},
                          {"changed", Count(c, "stub_cost_changed")}}},
               {"total_events", s.Total},
               {"raw_counts", raw}});
  };
  // The default summary has no counts, so the groups come out as zeros. The temporary lives until
  // the call returns, which is long enough for the reference parameter.
  if (area_ids->empty()) return answer("", "", store::ChangeSummary{});
  const Time to = now();
  // to is read once and also used as the base for from, which keeps the printed period equal to
  // the one queried.
  const Time from = to - parsePeriod(in.Query("period").value_or(""));
  auto summary = st_.reports.GetChangeSummary(req.ctx, *area_ids, from);
  if (!summary) return writeInternalError(res, summary.error(), "get change summary");
  // These times carry the server's own offset, where the stability report formats its times with
  // FormatRFC3339.
  answer(FormatLocalRFC3339(from), FormatLocalRFC3339(to), *summary);
}

}  // namespace lantix::api::handlers
