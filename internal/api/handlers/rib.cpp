// GET /topology/rib and GET /devices/{deviceID}/rib: the routing table a device would
// hold, live or at a past instant.
#include <algorithm>

#include "internal/api/handlers/handler.h"
#include "internal/paths/eigrp_history.h"
#include "internal/paths/rib.h"

namespace lantix::api::handlers {

namespace {

// The area list of the request: `area_ids` (comma-separated; empty items dropped) or
// else `area_id`.
std::vector<std::string> ribAreaScope(const Request& req) {
  std::vector<std::string> out;
  if (auto list = req.Query("area_ids"); list && !list->empty()) {
    size_t start = 0;
    while (start <= list->size()) {
      size_t comma = list->find(',', start);
      if (comma == std::string::npos) comma = list->size();
      std::string item = list->substr(start, comma - start);
      item.erase(0, item.find_first_not_of(' '));
      item.erase(item.find_last_not_of(' ') + 1);
      if (!item.empty()) out.push_back(item);
      start = comma + 1;
    }
    return out;
  }
  if (auto one = req.Query("area_id"); one && !one->empty()) out.push_back(*one);
  return out;
}

// The optional past instant `at` (RFC 3339, at most 2 s ahead); false after answering 400.
bool ribAt(const Request& req, Response& res, Time now, Time* at) {
  *at = Time{};
  auto text = req.Query("at");
  if (!text || text->empty()) return true;
  auto t = ParseRFC3339(*text);
  if (!t) {
    Handler::writeError(res, 400, "invalid at parameter: must be RFC 3339");
    return false;
  }
  if (*t > now + std::chrono::seconds(2)) {
    Handler::writeError(res, 400, "at parameter must not be in the future");
    return false;
  }
  *at = *t;
  return true;
}

}  // namespace

void Handler::BindPaths(httpd::Bindings& b) {
  b["ComputeRIB"] = [this](Request& req, Response& res) { ComputeRIB(req, res); };
  b["ComputeDeviceRIB"] = [this](Request& req, Response& res) { ComputeDeviceRIB(req, res); };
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
  const std::string device = req.Query("device_id").value_or("");
  if (device.empty()) {
    writeError(res, 400, "device_id query parameter is required");
    return;
  }
  auto areas = ribAreaScope(req);
  if (areas.empty()) {
    writeJSON(res, 200, json(paths::RIBResponse{device, "", "", {}, std::nullopt, std::nullopt}));
    return;
  }
  Time at{};
  if (!ribAt(req, res, opts_.clock(), &at)) return;
  paths::RIBOptions o;
  o.at = at;
  o.explain = req.Query("explain").value_or("") == "true";
  o.cache = opts_.topology_cache;
  o.log = &log_;
  answerRIB(*this, res, paths::computeRIBInternal(req.ctx, store_, device, areas, o));
}

void Handler::ComputeDeviceRIB(Request& req, Response& res) {
  const std::string device = req.Param("deviceID");
  Time at{};
  if (!ribAt(req, res, opts_.clock(), &at)) return;
  Context ctx = paths::withEigrpResolver(req.ctx, store_, at);
  std::vector<std::string> areas;
  if (auto a = req.Query("area_id"); a && !a->empty()) {
    areas.push_back(*a);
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
