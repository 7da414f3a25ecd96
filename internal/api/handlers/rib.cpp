// GET /topology/rib and GET /devices/{deviceID}/rib: the routing table a device would
// hold, live or at a past instant.
#include <algorithm>

#include "internal/api/handlers/paths_handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/rib.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

PathsHandler::PathsHandler(HandlerContext& hc, store::Store& st) : GroupBase(hc), AreaScope(st, hc.log), store_(st) {}

namespace {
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

void PathsHandler::ComputeRIB(Request& req, Response& res) {
  auto device_id = queryUUID(req, res, "device_id");
  if (!device_id) return;
  const std::string device = *device_id;
  if (device.empty()) {
    writeError(res, 400, "device_id query parameter is required");
    return;
  }
  auto areas = resolveAreaIDs(res, req);
  if (!areas) return;
  if (areas->empty()) {
    writeJSON(res, 200, json(paths::RIBResponse{device, "", "", {}, std::nullopt, std::nullopt}));
    return;
  }
  auto at = parseAtParam(res, req, opts_.clock());
  if (!at) return;
  paths::RIBOptions o;
  o.at = *at;
  o.explain = req.Query("explain").value_or("") == "true";
  o.cache = opts_.topology_cache;
  o.log = &log_;
  answerRIB(*this, res, paths::computeRIBInternal(req.ctx, store_, device, *areas, o));
}

void PathsHandler::ComputeDeviceRIB(Request& req, Response& res) {
  const std::string device = req.Param("deviceID");
  auto parsed = parseAtParam(res, req, opts_.clock());
  if (!parsed) return;
  const Time at = *parsed;
  Context ctx = paths::withEigrpResolver(req.ctx, store_, at);
  std::vector<std::string> areas;
  auto area = queryUUID(req, res, "area_id");
  if (!area) return;
  if (!area->empty()) {
    areas.push_back(*area);
  } else {
    auto list = at != Time{} ? store_.ListAreaIDsForDeviceAt(ctx, device, at) : store_.ListAreaIDsForDevice(ctx, device);
    if (!list) {
      writeInternalError(res, list.error(), "list area IDs for device");
      return;
    }
    areas = std::move(*list);
  }
  if (areas.empty()) {
    paths::RIBResponse empty{device, "", "", {}, std::nullopt, std::nullopt};
    if (at != Time{}) empty.History = paths::HistoryScope{"historical", "unavailable", "device_scope_unavailable", at};
    writeJSON(res, 200, json(empty));
    return;
  }
  paths::RIBOptions o;
  o.at = at;
  o.explain = req.Query("explain").value_or("") == "true";
  o.cache = opts_.topology_cache;
  o.log = &log_;
  answerRIB(*this, res, paths::computeRIBInternal(ctx, store_, device, areas, o));
}

void PathsHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<PathsHandler>(b, this, {
      {"ComputePath", &PathsHandler::ComputePath},
      {"GetEigrpObservedPath", &PathsHandler::GetEigrpObservedPath},
      {"ComputeRIB", &PathsHandler::ComputeRIB},
      {"ComputeDeviceRIB", &PathsHandler::ComputeDeviceRIB},
  });
}

}  // namespace lantix::api::handlers
