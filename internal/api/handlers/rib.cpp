// GET /topology/rib and GET /devices/{deviceID}/rib: the routing table a device would
// hold, live or at a past instant.
#include <algorithm>

#include "internal/api/handlers/paths_handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/rib.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

// Turns a request for a device's routing table into a call of paths::computeRIBInternal, and its
// result into the HTTP answer. Both handlers settle which areas to compute over and at which
// instant, answer an empty table themselves when no area is left, and otherwise fill a RIBOptions
// and hand the outcome to answerRIB. ComputeRIB takes the areas from the request's scope
// parameters; ComputeDeviceRIB asks the store for the device's own, unless area_id names one. A
// reader that gives back nothing has already written its refusal, so the handlers then just
// return.
PathsHandler::PathsHandler(HandlerContext& hc, store::Store& st) : GroupBase(hc), AreaScope(st, hc.log), store_(st) {}

namespace {
// Only a 500 that carries a cause goes to the handler's writeInternalError, so that the cause is
// logged and kept out of the answer. Another failure is answered with the status and message it
// brought, so a 404 for an unknown device stays a 404.
void answerRIB(const PathsHandler& h, Response& res, std::expected<paths::RIBResponse, paths::RIBFailure> rib) {
  if (rib) {
    writeJSON(res, 200, json(*rib));
    return;
  }
  if (rib.error().status == 500 && rib.error().cause) {
    h.writeInternalError(res, *rib.error().cause, rib.error().message);
    return;
  }
  writeError(res, rib.error().status, rib.error().message);
}
}  // namespace

namespace {
// Both endpoints declare this one schema. Members that are not in every answer, such as
// history_scope and a route's explanation, stay out of the `required` lists.
constexpr std::string_view kRIBAnswer = R"({"type":"object",
  "required":["device_id","router_id","hostname","route_count","routes"],"properties":{
  "device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},"hostname":{"type":"string"},
  "route_count":{"type":"integer","minimum":0},
  "routes":{"type":"array","items":{"type":"object",
    "required":["prefix","type","metric","next_hops","via_area","adv_router","tag"],
    "properties":{"prefix":{"type":"string"},"type":{"type":"string"},
    "metric":{"type":"integer"},"next_hops":{"type":["array","null"],"items":{"type":"string"},
      "description":"The next hops' addresses; null for an EIGRP route without a usable next hop."},
    "via_area":{"type":"string"},"adv_router":{"type":"string"},"tag":{"type":"integer"},
    "explanation":{"type":"array","items":{"$ref":"#/components/schemas/RouteStep"}}}}},
  "history_scope":{"type":"object","required":["mode","requested_at","coverage"],
    "properties":{"mode":{"type":"string"},"requested_at":{"type":"string","format":"date-time"},
    "coverage":{"type":"string"},"reason":{"type":"string"}}},
  "eigrp_history":{"$ref":"#/components/schemas/EigrpHistory"}}})";
}  // namespace

// The `missing` text of device_id and the one ComputeRIB writes for an empty value are the same
// sentence; keep them alike.
const Endpoint PathsHandler::kComputeRIB = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The routing table a device would hold, computed from the topology",
    .description = "The device is named by its ID (a UUID, not its router ID); the area scope limits the "
                   "topology it is computed over (a scope without areas answers an empty table).",
    .params = Params({
        {{.name = "device_id", .type = ParamType::kUUID, .description = "The device's ID.", .required = true,
          .missing = "device_id query parameter is required", .checked_by_handler = true}},
        kScopeParams(),
        kAtParams(),
        {{.name = "explain", .type = ParamType::kBoolean, .description = "Add each route's reasons.",
          .default_value = "false"}},
    }),
    .answers = {{.status = 200, .description = "The computed routing table.", .schema = std::string(kRIBAnswer)}},
    .errors = {400, 404, 500},
};

const Endpoint PathsHandler::kComputeDeviceRIB = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kReads, httpd::Access::kReadsOnly},
    .summary = "The routing table a device would hold, over the areas it is in",
    .description = "As GET /topology/rib, over every area the device is in (or the one `area_id` names).",
    .params = Params({
        {httpd::PathParam("deviceID", "The device's ID (a UUID, not its router ID).")},
        {{.name = "area_id", .type = ParamType::kUUID, .description = "Only this area; absent: every area of the device.", .checked_by_handler = true}},
        kAtParams(),
        {{.name = "explain", .type = ParamType::kBoolean, .description = "Add each route's reasons.",
          .default_value = "false"}},
    }),
    .answers = {{.status = 200, .description = "The computed routing table.", .schema = std::string(kRIBAnswer)}},
    .errors = {400, 404, 500},
};

void PathsHandler::ComputeRIB(Request& req, Response& res) {
  const Input in(req, kComputeRIB);
  // Two results to tell apart: nothing means a malformed ID was already answered 400, an empty
  // string means the parameter was absent or empty and is refused below.
  auto device_id = queryUUID(in, res, "device_id");
  if (!device_id) return;
  const std::string device = *device_id;
  if (device.empty()) {
    writeError(res, 400, "device_id query parameter is required");
    return;
  }
  auto areas = resolveAreaIDs(res, in);
  if (!areas) return;
  // A scope that resolves to no areas is no failure: the table is empty but still names the
  // device, and router_id and hostname stay empty because no topology is computed.
  if (areas->empty()) {
    writeJSON(res, 200, json(paths::RIBResponse{device, "", "", {}, std::nullopt, std::nullopt}));
    return;
  }
  auto at = parseAtParam(res, in, opts_.clock());
  if (!at) return;
  paths::RIBOptions o;
  o.at = *at;
  o.explain = in.Query("explain").value_or("") == "true";
  o.cache = opts_.topology_cache;
  o.log = &log_;
  answerRIB(*this, res, paths::computeRIBInternal(req.ctx, store_, device, *areas, o));
}

void PathsHandler::ComputeDeviceRIB(Request& req, Response& res) {
  const Input in(req, kComputeDeviceRIB);
  const std::string device = in.Path("deviceID");
  auto parsed = parseAtParam(res, in, opts_.clock());
  if (!parsed) return;
  const Time at = *parsed;
  // From here on `ctx`, not req.ctx, is the context to pass: the area queries and the computation
  // both run with the resolver for this instant.
  Context ctx = paths::withEigrpResolver(req.ctx, store_, at);
  std::vector<std::string> areas;
  auto area = queryUUID(in, res, "area_id");
  if (!area) return;
  if (!area->empty()) {
    areas.push_back(*area);
  } else {
    // A default Time stands for the live table. For a past instant the areas are those the device
    // had then, not those it has now.
    auto list = at != Time{} ? store_.ListAreaIDsForDeviceAt(ctx, device, at) : store_.ListAreaIDsForDevice(ctx, device);
    if (!list) {
      // `device` comes from the path, so a value the database refuses is the caller's error (400),
      // which callerInput marks.
      writeInternalError(res, callerInput(list.error()), "list area IDs for device");
      return;
    }
    areas = std::move(*list);
  }
  if (areas.empty()) {
    paths::RIBResponse empty{device, "", "", {}, std::nullopt, std::nullopt};
    // A live answer leaves history_scope out; a past one says why the table is empty.
    if (at != Time{}) empty.History = paths::HistoryScope{"historical", "unavailable", "device_scope_unavailable", at};
    writeJSON(res, 200, json(empty));
    return;
  }
  paths::RIBOptions o;
  o.at = at;
  o.explain = in.Query("explain").value_or("") == "true";
  o.cache = opts_.topology_cache;
  o.log = &log_;
  answerRIB(*this, res, paths::computeRIBInternal(ctx, store_, device, areas, o));
}

void PathsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<PathsHandler>(b, this, {
      {"ComputePath", &PathsHandler::ComputePath, &kComputePath},
      {"GetEigrpObservedPath", &PathsHandler::GetEigrpObservedPath, &kGetEigrpObservedPath},
      {"ComputeRIB", &PathsHandler::ComputeRIB, &kComputeRIB},
      {"ComputeDeviceRIB", &PathsHandler::ComputeDeviceRIB, &kComputeDeviceRIB},
  });
}

}  // namespace lantix::api::handlers
