// The collectors group: the collector configurations and their status. Source:
// collectors.cpp.
#pragma once

#include "internal/api/handlers/collector_config.h"
#include "internal/api/handlers/context.h"

namespace lantix::store {
class CollectorStore;
}

namespace lantix::api::handlers {

class CollectorsHandler : public GroupBase {
 public:
  CollectorsHandler(HandlerContext& hc, store::CollectorStore& st) : GroupBase(hc), collectors_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListCollectorConfigs(Request& req, Response& res);
  void GetCollectorConfig(Request& req, Response& res);
  void GetCollectorStatus(Request& req, Response& res);
  void CreateCollectorConfig(Request& req, Response& res);
  void UpdateCollectorConfig(Request& req, Response& res);
  void ToggleCollectorConfig(Request& req, Response& res);
  void DeleteCollectorConfig(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListCollectorConfigs, kGetCollectorConfig, kGetCollectorStatus, kCreateCollectorConfig, kUpdateCollectorConfig, kToggleCollectorConfig, kDeleteCollectorConfig;

 private:
  store::CollectorStore& collectors_;
};

}  // namespace lantix::api::handlers
