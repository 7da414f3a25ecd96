// The traffic boost: asking the SNMP poller to poll some devices' counters faster for
// a minute. Only a process with a bus can ask; without one the request is still
// checked and answered, and nothing is sent.
#include "internal/api/handlers/bgp_views_handler.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"

namespace lantix::api::handlers {

namespace {
// The endpoint's maxItems and the 400 message below spell out the same 10, so a new limit has to
// be changed in all three places.
constexpr size_t kMaxBoostDevices = 10;
constexpr int64_t kBoostTTLSeconds = 60;
}  // namespace

const Endpoint BGPViewsHandler::kBoostTraffic = {
    .holds = httpd::kStoreWrite,
.summary = "Poll some devices' counters faster for a while, or stop",
    .body = R"({"type":"object","required":["action","device_ids"],"properties":{"action":{"type":"string","enum":["boost","unboost"],"x-lantix-checked-by-handler":true},"device_ids":{"type":"array","maxItems":10,"items":{"type":"string","format":"uuid"},"description":"An ID that names no device boosts nothing."}}})",
    .body_example = R"({"action":"boost","device_ids":["5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"]})",
    .answers = {{.status = 204, .description = "Done."}},
    .errors = {400, 409, 500},
};

void BGPViewsHandler::BoostTraffic(Request& req, Response& res) {
  const Input in(req, kBoostTraffic);
  json body;
  if (!decodeBody(in, res, &body)) return;
  bus::TrafficBoostEvent ev;
  // The time to live is fixed here and goes out with an unboost as well; nothing in the body can
  // change it.
  ev.TTLSec = kBoostTTLSeconds;
  auto ids = body.find("device_ids");
  // A missing or null list is no type error: it leaves DeviceIDs empty and is answered by
  // "device_ids is required" below. The loop itself asks only that each ID is a string.
  if (ids != body.end() && !ids->is_null()) {
    if (!ids->is_array()) return writeError(res, 400, "invalid JSON body");
    for (const auto& id : *ids) {
      if (!id.is_string()) return writeError(res, 400, "invalid JSON body");
      ev.DeviceIDs.push_back(id.get<std::string>());
    }
  }
  auto action = body.find("action");
  if (action != body.end() && !action->is_null()) {
    if (!action->is_string()) return writeError(res, 400, "invalid JSON body");
    ev.Action = action->get<std::string>();
  }
  // The IDs are judged before the action, so a body with neither a device nor a valid action is
  // told about device_ids.
  if (ev.DeviceIDs.empty()) return writeError(res, 400, "device_ids is required");
  if (ev.DeviceIDs.size() > kMaxBoostDevices) return writeError(res, 400, "maximum 10 device_ids per request");
  if (ev.Action != "boost" && ev.Action != "unboost") return writeError(res, 400, "action must be 'boost' or 'unboost'");
  // A failed publish is only logged and the caller still gets 204, so that status means the
  // request was well formed, not that a poller has heard it.
  if (bus::MessageBus* mb = messageBus()) {
    if (auto st = bus::PublishJSON(*mb, bus::kTrafficBoostSubject, ev); !st)
      log_.Warn("failed to publish traffic boost event", {logging::Err(st.error())});
  }
  res.status = 204;
}

}  // namespace lantix::api::handlers
