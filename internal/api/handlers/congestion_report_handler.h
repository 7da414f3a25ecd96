// GET /reports/congestion: the interfaces of a scope whose hourly utilisation reached
// a threshold in a recent period, with their peak, mean, hours above, trend and hourly
// history. The store selects and ranks them; this group resolves the scope, reads the
// parameters and names the devices. Source: congestion_report.cpp.
#pragma once

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"

namespace lantix::store {
class HierarchyStore;
class TrafficStore;
class TopologyStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

// The threshold in percent: a number above 0 and at most 100, else 80.
double congestionThreshold(std::string_view text);

class CongestionReportHandler : public GroupBase, private AreaScope {
 public:
  CongestionReportHandler(HandlerContext& hc, store::HierarchyStore& hierarchy, store::TrafficStore& traffic,
                          store::TopologyStore& topology)
      : GroupBase(hc), AreaScope(hierarchy, hc.log), traffic_(traffic), topology_(topology) {}

  void Bind(httpd::Bindings& b);
  void GetCongestionReport(Request& req, Response& res);
  static const Endpoint kGetCongestionReport;

 private:
  store::TrafficStore& traffic_;
  store::TopologyStore& topology_;
};

}  // namespace lantix::api::handlers
