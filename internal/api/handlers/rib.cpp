// GET /topology/rib and GET /devices/{deviceID}/rib: the routing table a device would
// hold, live or at a past instant.
#include <algorithm>

#include "internal/api/handlers/handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/rib.h"

namespace lantix::api::handlers {

void Handler::BindPaths(httpd::Bindings& b) {
  b["ComputeRIB"] = [this](Request& req, Response& res) { ComputeRIB(req, res); };
  b["ComputeDeviceRIB"] = [this](Request& req, Response& res) { ComputeDeviceRIB(req, res); };
  b["ComputePath"] = [this](Request& req, Response& res) { ComputePath(req, res); };
  b["GetEigrpObservedPath"] = [this](Request& req, Response& res) { GetEigrpObservedPath(req, res); };
}

namespace {
void answerRIB(const Handler& h, Response& res, std::expected<paths::RIBResponse, paths::RIBFailure> rib) {
  if (rib) {
    Handler::writeJSON(res, 200, json(*rib));
    return;
  }
  if (rib.error().status == 500 && rib.error().cause) {
    h.writeInternalError(res, *rib.error().cause, rib.error().message);
    return;
  }
  Handler::writeError(res, rib.error().status, rib.error().message);
}
}  // namespace

void Handler::ComputeRIB(Request& req, Response& res) {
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

void Handler::ComputeDeviceRIB(Request& req, Response& res) {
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

}  // namespace lantix::api::handlers
