// The traffic views: the latest sample of an interface, a device and both ends of a
// link, live utilisation of a scope's links, and an interface's hourly history. Only
// the store's not-found reads as "no sample"; any other failure answers 500.
#include <nlohmann/json.hpp>

#include <chrono>

#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

namespace {

using namespace std::chrono_literals;

// A sample is usable when it is at most 300 s old and has a non-zero bit rate.
bool hasUsableTraffic(const std::optional<store::InterfaceStats>& s, Time now) {
  // The limit is inclusive: a sample of exactly 300 s passes and one of 301 s does not. Testing
  // for a missing sample first is what allows the dereferences after it.
  if (!s || now - s->CollectedAt > 300s) return false;
  // One moving direction is enough, so in 0 and out 5 is usable. A rate that is absent counts like
  // a zero one.
  return (s->InRateBps && *s->InRateBps != 0) || (s->OutRateBps && *s->OutRateBps != 0);
}

// The far end's view of a sample: in and out swapped, no identity.
store::InterfaceStats Mirror(const store::InterfaceStats& s) {
  // The interface and device IDs are left at their defaults on purpose of the swap: the copy must
  // not pass for a sample taken on the far interface. A new directional field in InterfaceStats
  // needs its own pair of lines here, or the mirror drops it.
  store::InterfaceStats m;
  m.CollectedAt = s.CollectedAt;
  // Speed and utilisation have no in or out side, so they carry over unchanged.
  m.SpeedMbps = s.SpeedMbps;
  m.UtilizationPct = s.UtilizationPct;
  m.InOctets = s.OutOctets;
  m.OutOctets = s.InOctets;
  m.InUcastPkts = s.OutUcastPkts;
  m.OutUcastPkts = s.InUcastPkts;
  m.InErrors = s.OutErrors;
  m.OutErrors = s.InErrors;
  m.InDiscards = s.OutDiscards;
  m.OutDiscards = s.InDiscards;
  // A source with 1000 in and 5 out gives a mirror with 5 in and 1000 out.
  m.InRateBps = s.OutRateBps;
  m.OutRateBps = s.InRateBps;
  m.InPps = s.OutPps;
  m.OutPps = s.InPps;
  return m;
}

// The sample is turned into an ordered_json first and then into the json type that the handlers
// collect and write.
json Stats(const store::InterfaceStats& s) { return json(nlohmann::ordered_json(s)); }

}  // namespace

const Endpoint BGPViewsHandler::kGetInterfaceTraffic = {
    .holds = httpd::kStoreRead,
.summary = "An interface's current traffic",
    .params = Params({{PathParam("interfaceID", "The interface's ID.")}}),
    .answers = {{.status = 200, .description = "The interface's latest sample, as a list of one; empty when it has none.",
                 .schema = httpd::ArrayOf(httpd::Ref("InterfaceTrafficSample"))}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetInterfaceTraffic(Request& req, Response& res) {
  const Input in(req, kGetInterfaceTraffic);
  auto s = st_.traffic.GetLatestInterfaceStats(req.ctx, in.Path("interfaceID"));
  if (!s) {
    // Having no sample is a normal state for an interface, so it gives 200 with an empty list.
    // This test has to come before the general error answer, which would otherwise turn it into a
    // failure.
    if (store::IsNotFound(s.error())) return writeJSON(res, 200, json::array());
    // Errors of reads keyed by a value straight from the request go through callerInput first;
    // GetLinkTraffic skips it for reads keyed by IDs taken from the stored link.
    return writeInternalError(res, callerInput(s.error()), "get interface traffic");
  }
  // The single sample is wrapped in a list so that clients get the same shape with and without
  // one.
  writeJSON(res, 200, json::array({Stats(*s)}));
}

const Endpoint BGPViewsHandler::kGetDeviceTraffic = {
    .holds = httpd::kStoreRead,
.summary = "A device's interfaces' current traffic",
    .params = Params({{PathParam("deviceID", "The device's ID (a UUID, not its router ID).")}}),
    .answers = {{.status = 200, .description = "The latest sample of each of the device's interfaces, with the BGP session over it.",
                 .schema = httpd::ArrayOf(httpd::Ref("InterfaceTrafficSample"))}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetDeviceTraffic(Request& req, Response& res) {
  const Input in(req, kGetDeviceTraffic);
  auto list = st_.traffic.ListLatestStatsByDevice(req.ctx, in.Path("deviceID"));
  if (!list) return writeInternalError(res, callerInput(list.error()), "list device traffic");
  // Starting from an explicit array makes a device without samples answer [] and not null.
  json out = json::array();
  for (const auto& s : *list) out.push_back(Stats(s));
  writeJSON(res, 200, out);
}

const Endpoint BGPViewsHandler::kGetInterfaceUtilizationHistory = {
    .holds = httpd::kStoreRead,
.summary = "An interface's utilisation over a window",
    .params = Params({{PathParam("interfaceID", "The interface's ID."),
         {.name = "from", .type = ParamType::kDateTime, .description = "The window's start (RFC 3339).", .lenient = true,
          .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, reads as 24 hours ago"},
         {.name = "to", .type = ParamType::kDateTime, .description = "The window's end (RFC 3339).", .lenient = true,
          .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, reads as now"}}}),
    .answers = {{.status = 200, .description = "The hourly buckets of the window (the last 24 hours by default).",
                 .schema = httpd::ArrayOf(R"({"type":"object","required":["bucket_time","max_util","avg_util","samples"],
                   "properties":{"bucket_time":{"type":"string","format":"date-time","description":"The hour's start."},
                   "max_util":{"type":"number","description":"Percent."},"avg_util":{"type":"number","description":"Percent."},
                   "samples":{"type":"integer"}}})")}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetInterfaceUtilizationHistory(Request& req, Response& res) {
  const Input in(req, kGetInterfaceUtilizationHistory);
  // Both defaults come from one clock reading, so the default window is exactly 24 hours. A given
  // "to" does not move "from", whose default stays at 24 hours before now.
  Time to = now(), from = to - 24h;
  // A value that does not parse leaves the default in place and raises no error: "from=yesterday"
  // reads the last 24 hours. The same holds for "to".
  if (auto v = in.Query("from"))
    if (auto t = ParseRFC3339(*v)) from = *t;
  if (auto v = in.Query("to"))
    if (auto t = ParseRFC3339(*v)) to = *t;
  auto list = st_.traffic.ListUtilizationHistory(req.ctx, in.Path("interfaceID"), from, to);
  if (!list) return writeInternalError(res, callerInput(list.error()), "list utilization history");
  json out = json::array();
  // The reply is built field by field, so the names here must match those the endpoint's schema
  // lists as required.
  for (const auto& b : *list)
    out.push_back({{"bucket_time", FormatRFC3339(b.BucketTime)},
                   {"max_util", b.MaxUtil},
                   {"avg_util", b.AvgUtil},
                   {"samples", b.Samples}});
  writeJSON(res, 200, out);
}

const Endpoint BGPViewsHandler::kGetTrafficHistory = {
    .holds = httpd::kStoreRead,
.summary = "An interface's traffic over a period",
    .params = Params({{PathParam("id", "The record's ID."),
         {.name = "period", .description = "How far back (24h, 7d, 30d …)."}}}),
    .answers = {{.status = 200, .description = "The interface's traffic per bucket over the period.",
                 .schema = httpd::Object(R"("interface_id":{"type":"string"},
                   "period":{"type":"string","enum":["daily","weekly","monthly","yearly"],"description":"The period read (any other value reads as daily)."},
                   "data":{"type":"array","items":{"type":"object",
                     "required":["bucket_time","max_in_bps","avg_in_bps","max_out_bps","avg_out_bps","utilization_pct"],
                     "properties":{"bucket_time":{"type":"string","format":"date-time"},
                     "max_in_bps":{"type":["integer","null"],"description":"Bits per second; null without samples."},
                     "avg_in_bps":{"type":["integer","null"]},"max_out_bps":{"type":["integer","null"]},
                     "avg_out_bps":{"type":["integer","null"]},"utilization_pct":{"type":"number"},
                     "in_errors_total":{"type":"integer"},"out_errors_total":{"type":"integer"}}}})",
                                         {"interface_id", "period", "data"})}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetTrafficHistory(Request& req, Response& res) {
  const Input in(req, kGetTrafficHistory);
  const std::string id = in.Path("id");
  // An empty ID is turned away here, before the store is asked.
  if (id.empty()) return writeError(res, 400, "interface id is required");
  std::string period = in.Query("period").value_or("");
  // This starting value is the daily span; the last branch below relies on it and sets only the
  // name.
  std::chrono::hours span = 24h;
  // The spans are fixed lengths, not calendar ones: weekly is 168 hours, monthly 720 and yearly
  // 8760. Any other value, including none, falls to the last branch, which overwrites period so
  // that the reply names the window really read: "fortnightly" comes back as "daily".
  if (period == "weekly") span = 7 * 24h;
  else if (period == "monthly") span = 30 * 24h;
  else if (period == "yearly") span = 365 * 24h;
  else period = "daily";
  // The clock is read once and used for both ends, so the window is exactly as long as the span.
  const Time to = now();
  auto list = st_.traffic.GetTrafficHistory(req.ctx, id, to - span, to);
  if (!list) return writeInternalError(res, callerInput(list.error()), "get traffic history");
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& p : *list) data.push_back(p);
  nlohmann::ordered_json out;
  // The ID is echoed as the caller gave it, while period is the normalised name from the branches
  // above.
  out["interface_id"] = id;
  out["period"] = period;
  out["data"] = std::move(data);
  writeJSON(res, 200, json(out));
}

const Endpoint BGPViewsHandler::kGetBulkLinkUtilization = {
    .holds = httpd::kStoreRead,
.summary = "The utilisation of every link of a scope",
    // The first scope given decides and only it is read: each after the first is held
    // to its form only when it is the first given.
    .params = Params({{{.name = "area_id", .type = ParamType::kUUID, .description = "One area's ID; the first of area_id, pi_id, rd_id, network_id given wins, and one is required.", .checked_by_handler = true},
         {.name = "pi_id", .type = ParamType::kUUID, .description = "The protocol instance's ID.", .lenient = true, .lenient_reads_as = laterScopeReading("area_id, pi_id, rd_id, network_id"), .checked_by_handler = true},
         {.name = "rd_id", .type = ParamType::kUUID, .description = "A routing domain's ID: its areas.", .lenient = true, .lenient_reads_as = laterScopeReading("area_id, pi_id, rd_id, network_id"), .checked_by_handler = true},
         {.name = "network_id", .type = ParamType::kUUID, .description = "A network's ID: its areas.", .lenient = true, .lenient_reads_as = laterScopeReading("area_id, pi_id, rd_id, network_id"), .checked_by_handler = true}}}),
    .answers = {{.status = 200, .description = "The live utilisation of each link of the scope that has a sample.",
                 .schema = httpd::ArrayOf(R"({"type":"object",
                   "required":["link_id","utilization_pct","source_name","source_router_id","target_name","target_router_id"],
                   "properties":{"link_id":{"type":"string","format":"uuid"},
                   "utilization_pct":{"type":"number","description":"Percent of the link's speed."},
                   "source_name":{"type":"string"},"source_router_id":{"type":"string"},
                   "target_name":{"type":"string"},"target_router_id":{"type":"string"}}})")}},
    .errors = {400, 500},
};

void BGPViewsHandler::GetBulkLinkUtilization(Request& req, Response& res) {
  const Input in(req, kGetBulkLinkUtilization);
  // An absent parameter and an empty one read alike, so "area_id=&pi_id=X" is decided by pi_id.
  auto q = [&](const char* k) -> std::string {
    auto v = in.Query(k);
    return v ? *v : "";
  };
  // The first scope given decides; only it is read, so only it is checked.
  for (const char* k : {"area_id", "pi_id", "rd_id", "network_id"}) {
    std::string v = q(k);
    if (v.empty()) continue;
    // The result of Find is dereferenced without a test, so each name in the loop must be declared
    // as a query parameter of the endpoint. It is copied because the endpoint is a shared constant
    // and the next line changes the copy.
    httpd::Param first = *kGetBulkLinkUtilization.Find(k, httpd::ParamIn::kQuery);
    first.lenient = false;  // lenient only while another comes before it
    // A malformed deciding scope is answered with 400 before any store read.
    if (std::string why = httpd::CheckParam(first, v); !why.empty()) return writeError(res, 400, why);
    // Stopping here leaves later scopes unchecked: a valid area_id with a malformed network_id is
    // still served by area.
    break;
  }
  Result<std::vector<std::string>> areas = std::vector<std::string>{};
  // This chain must try the scopes in the same order as the loop above; otherwise the value used
  // would not be the one that was checked. An area_id is used directly, while the other three are
  // resolved to area IDs by the store.
  if (auto a = q("area_id"); !a.empty()) areas = std::vector<std::string>{a};
  else if (auto pi = q("pi_id"); !pi.empty()) areas = store_.ListAreaIDsByProtocolInstance(req.ctx, pi);
  else if (auto rd = q("rd_id"); !rd.empty()) areas = store_.ListAreaIDsByRoutingDomain(req.ctx, rd);
  else if (auto n = q("network_id"); !n.empty()) areas = store_.ListAreaIDsByNetwork(req.ctx, n);
  else return writeError(res, 400, "area_id, pi_id, rd_id, or network_id query parameter is required");
  if (!areas) return writeInternalError(res, callerInput(areas.error()), "resolve area IDs for bulk utilization");
  // A scope that resolves to no areas ends here with an empty list, so the utilisation query is
  // not run with an empty set of areas.
  if (areas->empty()) return writeJSON(res, 200, json::array());
  auto list = st_.traffic.ListLinkUtilization(req.ctx, *areas);
  // By now the IDs have been checked for form or came from the store, so this error is passed on
  // without callerInput.
  if (!list) return writeInternalError(res, list.error(), "list link utilization");
  json out = json::array();
  for (const auto& l : *list) out.push_back(json(nlohmann::ordered_json(l)));
  writeJSON(res, 200, out);
}

const Endpoint BGPViewsHandler::kGetLinkTraffic = {
    .holds = httpd::kStoreRead,
.summary = "A link's current traffic",
    .params = Params({{PathParam("linkID", "The link's ID.")}}),
    .answers = {{.status = 200,
                 .description = "The latest sample at each end; an end without a usable one is shown as the far end's, "
                                "in and out swapped.",
                 .schema = httpd::Object(R"("source_stats":{"oneOf":[{"$ref":"#/components/schemas/InterfaceTrafficSample"},{"type":"null"}]},
                   "target_stats":{"oneOf":[{"$ref":"#/components/schemas/InterfaceTrafficSample"},{"type":"null"}]})",
                                         {"source_stats", "target_stats"})}},
    .errors = {400, 404, 500},
};

void BGPViewsHandler::GetLinkTraffic(Request& req, Response& res) {
  const Input in(req, kGetLinkTraffic);
  auto link = st_.topology.GetLink(req.ctx, in.Path("linkID"));
  if (!link) return writeLookupError(res, link.error(), "link not found", "get link for traffic");
  // The source device is needed for its router ID, by which the target end's interface can be
  // found below. Without that device the view fails, unlike with a missing destination.
  auto src = st_.topology.GetDevice(req.ctx, link->SourceDeviceID);
  if (!src) return writeLookupError(res, src.error(), "source device not found", "get source device for traffic");
  // Both keys are set to null up front, so they are present in every 200 answer, whichever return
  // is taken.
  json out = {{"source_stats", nullptr}, {"target_stats", nullptr}};
  // A link with no destination device answers two nulls at once; the source's sample is not read
  // even if there is one.
  if (link->DestDeviceID.empty()) return writeJSON(res, 200, out);
  auto dst = st_.topology.GetDevice(req.ctx, link->DestDeviceID);
  if (!dst) {
    // A destination ID whose device is not found is treated like a link without a destination.
    if (store::IsNotFound(dst.error())) return writeJSON(res, 200, out);
    return writeInternalError(res, dst.error(), "get destination device for traffic");
  }
  // One end's sample: its own interface's, else the device's interface facing the far
  // router in the link's area. Not-found is "no sample"; other failures fail the view.
  bool failed = false;
  // On a store failure the lambda writes the error answer itself and sets failed. An empty result
  // alone means only that there is no sample, so the caller must test failed after each call and
  // return, or a second answer would be written over the first.
  auto sample = [&](const std::optional<std::string>& iface, const std::string& device,
                    const std::string& far_router) -> std::optional<store::InterfaceStats> {
    // A null or empty interface ID goes straight to the lookup by endpoint. So does an interface
    // that has no sample, because not-found falls through instead of returning.
    if (iface && !iface->empty()) {
      auto s = st_.traffic.GetLatestStatsByInterfaceID(req.ctx, *iface);
      if (s) return *s;
      if (!store::IsNotFound(s.error())) {
        writeInternalError(res, s.error(), "get link traffic sample");
        failed = true;
        return std::nullopt;
      }
    }
    auto s = st_.traffic.GetLatestStatsByLinkEndpoint(req.ctx, device, far_router, link->AreaID);
    if (s) return *s;
    if (!store::IsNotFound(s.error())) {
      writeInternalError(res, s.error(), "get link traffic sample");
      failed = true;
    }
    return std::nullopt;
  };
  // Each end is looked up with the other end's router ID: the source faces the destination's
  // router, and the target faces the source's.
  auto source = sample(link->SourceInterfaceID, link->SourceDeviceID, dst->RouterID);
  if (failed) return;
  auto target = sample(link->DestInterfaceID, link->DestDeviceID, src->RouterID);
  if (failed) return;
  // One reading of the clock judges both ends, so neither can expire between the two checks.
  const Time t = now();
  const bool su = hasUsableTraffic(source, t), tu = hasUsableTraffic(target, t);
  // Mirroring happens only when exactly one end is usable, and it then replaces even a stale or
  // zero sample at the other. When both or neither are usable, each end keeps what was read, so an
  // old sample can still be shown.
  if (!su && tu) source = Mirror(*target);
  else if (!tu && su) target = Mirror(*source);
  // An end that still has no sample keeps the null set at the start.
  if (source) out["source_stats"] = Stats(*source);
  if (target) out["target_stats"] = Stats(*target);
  writeJSON(res, 200, out);
}

}  // namespace lantix::api::handlers
