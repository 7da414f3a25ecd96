/*
 * Turns one report request into one store query and a JSON answer. The scope becomes a list of
 * area IDs, the period a start time and the threshold a percentage, and the store's hotspots then
 * get display names before they are written out. A failed scope or store query ends the request,
 * while a failed name lookup does not. The report is bound through the shared endpoint table, so
 * its declaration is screened before the handler runs.
 */
#include <charconv>
#include <cmath>
#include <set>

#include "internal/api/handlers/congestion_report_handler.h"
#include "internal/api/handlers/diagnostics_handler.h"
#include "internal/paths/paths.h"
#include "internal/store/topology.h"
#include "internal/store/traffic.h"

namespace lantix::api::handlers {

double congestionThreshold(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be a number: "75" gives 75, but "75%" stops at the percent sign and gives
  // 80, as do "0" and "100.5". The finite check is needed because from_chars accepts "nan", and
  // NaN would pass both range comparisons.
  if (text.empty() || ec != std::errc() || p != end || !std::isfinite(v) || v <= 0 || v > 100) return 80;
  return v;
}

void CongestionReportHandler::Bind(httpd::Bindings& b) {
  // The binding keeps the bare pointer to this group, so the group must outlive the bindings and
  // whatever serves from them.
  bindEndpoints(b, this, {{"GetCongestionReport", &CongestionReportHandler::GetCongestionReport, &kGetCongestionReport}});
}

// The property names repeat the keys the handler writes by hand, so both change together. The
// hostname is not listed as required because a row without a name omits it.
const Endpoint CongestionReportHandler::kGetCongestionReport = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReports, httpd::Access::kReadsOnly},
.summary = "The links of a scope whose use passed a threshold over a period",
    .params = Params({
        kScopeParams(),
        {
            {.name = "period", .description = "How far back (24h, 7d, 30d …).", .default_value = "24h"},
            {.name = "threshold", .type = ParamType::kNumber,
             .description = "Percent of capacity; outside (0, 100] or not a number: 80.", .default_value = "80",
             .minimum = 0, .maximum = 100, .lenient = true},
        },
    }),
    .answers = {{.status = 200,
                 .description = "The interfaces whose use passed the threshold in the period (hotspots, each with its "
                                "hourly peaks), and a summary of what was checked.",
                 .schema = httpd::Object(R"("hotspots":{"type":"array","items":{"type":"object",
                      "required":["interface_id","device_id","router_id","if_name","speed_mbps","max_utilization",
                        "avg_utilization","hours_above_threshold","total_hours","trend","history"],
                      "properties":{"interface_id":{"type":"string"},"device_id":{"type":"string"},
                        "router_id":{"type":"string"},"hostname":{"type":"string"},"if_name":{"type":"string"},
                        "speed_mbps":{"type":"integer"},"max_utilization":{"type":"number"},
                        "avg_utilization":{"type":"number"},"hours_above_threshold":{"type":"integer"},
                        "total_hours":{"type":"integer"},"trend":{"type":"string","enum":["increasing","decreasing","stable"]},
                        "history":{"type":"array","items":{"type":"object","required":["bucket_time","max_util"],
                          "properties":{"bucket_time":{"type":"string","format":"date-time"},
                            "max_util":{"type":"number"}}}}}}},
                    "summary":{"type":"object","required":["interfaces_checked","above_threshold","threshold","period"],
                      "properties":{"interfaces_checked":{"type":"integer"},"above_threshold":{"type":"integer"},
                        "threshold":{"type":"number"},"period":{"type":"string"}}})",
                                         {"hotspots", "summary"})}},
    .errors = {400, 500},
};

void CongestionReportHandler::GetCongestionReport(Request& req, Response& res) {
  const Input in(req, kGetCongestionReport);
  // A null result ends the request with nothing more written here; an empty list is a valid scope
  // and goes on.
  auto areas = resolveAreaIDs(res, in);
  if (!areas) return;
  // The text as sent is kept, since the summary must later tell an absent period from a given one.
  const std::string sent = in.Query("period").value_or("");
  const double threshold = congestionThreshold(in.Query("threshold").value_or(""));
  json out = json::object();
  // A scope without areas is answered with 200 and zero counts, without a store query.
  if (areas->empty()) {
    out["hotspots"] = json::array();
    out["summary"] = {{"interfaces_checked", 0}, {"above_threshold", 0}, {"threshold", threshold}, {"period", ""}};
    return writeJSON(res, 200, out);
  }
  // Without a period the report looks back seven days; a period that is not understood
  // looks back one day and is echoed as the one day used.
  const std::string period = sent.empty() ? std::string("7d") : sent;
  const Time since = Now() - std::chrono::duration_cast<Time::duration>(parsePeriod(period));
  const Context& ctx = req.ctx;
  auto rep = traffic_.GetCongestionReport(ctx, *areas, since, threshold);
  if (!rep) return writeInternalError(res, rep.error(), "get congestion report");

  const std::string mode = displayNameMode(ctx);
  std::vector<std::string> rids;
  {
    // The set drops repeats while the vector keeps first-seen order: r1, r2, r1 is looked up as
    // r1, r2.
    std::set<std::string> seen;
    for (const auto& h : rep->Hotspots)
      if (!h.RouterID.empty() && seen.insert(h.RouterID).second) rids.push_back(h.RouterID);
  }
  std::map<std::string, store::DeviceNames> names;
  // A failed lookup is ignored on purpose of the result: the map stays empty and the rows keep the
  // hostname that came with the hotspot.
  if (!rids.empty())
    if (auto n = topology_.GetDeviceNamesByRouterIDs(ctx, rids)) names = std::move(*n);

  // Explicit arrays make an empty list appear as [] in the answer; a default json value would be
  // null.
  json hotspots = json::array();
  for (const auto& h : rep->Hotspots) {
    std::string hostname = h.Hostname;
    // A router found in the map has its name resolved by the display mode, replacing the hotspot's
    // own hostname.
    if (auto it = names.find(h.RouterID); it != names.end())
      hostname = paths::resolveDisplayName(it->second.Hostname, it->second.DNSName, h.RouterID, mode,
                                           it->second.SystemID);
    json row = json::object();
    row["interface_id"] = h.InterfaceID;
    row["device_id"] = h.DeviceID;
    row["router_id"] = h.RouterID;
    if (!hostname.empty()) row["hostname"] = hostname;
    row["if_name"] = h.IfName;
    row["speed_mbps"] = h.SpeedMbps;
    row["max_utilization"] = h.MaxUtil;
    row["avg_utilization"] = h.AvgUtil;
    row["hours_above_threshold"] = h.HoursAbove;
    row["total_hours"] = h.TotalHours;
    row["trend"] = h.Trend;
    json history = json::array();
    for (const auto& b : h.History)
      history.push_back({{"bucket_time", FormatRFC3339(b.BucketTime)}, {"max_util", b.MaxUtil}});
    row["history"] = std::move(history);
    hotspots.push_back(std::move(row));
  }
  out["hotspots"] = std::move(hotspots);
  // The count above the threshold is the number of rows listed, while the number checked comes
  // from the store.
  out["summary"] = {{"interfaces_checked", rep->InterfacesChecked},
                    {"above_threshold", static_cast<int64_t>(rep->Hotspots.size())},
                    {"threshold", threshold},
                    {"period", sent.empty() ? std::string("7d") : periodEcho(sent)}};
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
