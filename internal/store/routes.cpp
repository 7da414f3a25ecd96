/*
 * Converts the three stored route records to and from JSON objects. Each pair of functions shares
 * its key strings, so a renamed key must change in both or a written record no longer reads back.
 * Keys appear in the order they are assigned, because the documents are ordered_json.
 */
#include "internal/store/routes.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const InterAreaRoute& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["device_id"] = v.DeviceID;
  j["metric"] = v.Metric;
  j["area_id"] = v.AreaID;
  // Optional members go through PutOmitEmpty, the others are assigned directly, so a metric of 0
  // still appears.
  PutOmitEmpty(j, "reported_by_collector_id", v.ReportedByCollectorID);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void from_json(const Json& j, InterAreaRoute& v) {
  Get(j, "id", v.ID);
  Get(j, "network", v.Network);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "device_id", v.DeviceID);
  Get(j, "metric", v.Metric);
  Get(j, "area_id", v.AreaID);
  Get(j, "reported_by_collector_id", v.ReportedByCollectorID);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

// Same layout as the inter-area form, with asbr_id in place of network.
void to_json(Json& j, const ASBREntry& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["asbr_id"] = v.ASBRID;
  j["adv_router"] = v.AdvRouter;
  j["device_id"] = v.DeviceID;
  j["metric"] = v.Metric;
  j["area_id"] = v.AreaID;
  PutOmitEmpty(j, "reported_by_collector_id", v.ReportedByCollectorID);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void from_json(const Json& j, ASBREntry& v) {
  Get(j, "id", v.ID);
  Get(j, "asbr_id", v.ASBRID);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "device_id", v.DeviceID);
  Get(j, "metric", v.Metric);
  Get(j, "area_id", v.AreaID);
  Get(j, "reported_by_collector_id", v.ReportedByCollectorID);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

void to_json(Json& j, const ExternalRoute& v) {
  // Discards whatever j held, so a caller adding keys, as the ExternalRouteReport form does, must
  // add them after this conversion.
  j = Json::object();
  j["id"] = v.ID;
  j["network"] = v.Network;
  j["adv_router"] = v.AdvRouter;
  j["device_id"] = v.DeviceID;
  j["metric_type"] = v.MetricType;
  j["metric"] = v.Metric;
  PutOmitEmpty(j, "fwd_addr", v.FwdAddr);
  // Assigned directly, so a tag of 0 and a false is_nssa are still written.
  j["tag"] = v.Tag;
  j["is_nssa"] = v.IsNSSA;
  j["area_id"] = v.AreaID;
  PutOmitEmpty(j, "reported_by_collector_id", v.ReportedByCollectorID);
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

// Fills only the ExternalRoute members; extra keys of a derived record are not read here.
void from_json(const Json& j, ExternalRoute& v) {
  Get(j, "id", v.ID);
  Get(j, "network", v.Network);
  Get(j, "adv_router", v.AdvRouter);
  Get(j, "device_id", v.DeviceID);
  Get(j, "metric_type", v.MetricType);
  Get(j, "metric", v.Metric);
  Get(j, "fwd_addr", v.FwdAddr);
  Get(j, "tag", v.Tag);
  Get(j, "is_nssa", v.IsNSSA);
  Get(j, "area_id", v.AreaID);
  Get(j, "reported_by_collector_id", v.ReportedByCollectorID);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

}  // namespace lantix::store
