// The paths group: the path between two devices or towards a prefix, the EIGRP
// observed path, and the routing table a device would hold. Sources: path.cpp, rib.cpp.
#pragma once

#include "internal/api/handlers/context.h"
#include "internal/api/handlers/scope.h"

namespace lantix::store {
class Store;
}

namespace lantix::api::handlers {

class PathsHandler : public GroupBase, private AreaScope {
 public:
  // The path engine reads across every domain of the store.
  PathsHandler(HandlerContext& hc, store::Store& st);

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ComputePath(Request& req, Response& res);
  void GetEigrpObservedPath(Request& req, Response& res);
  void ComputeRIB(Request& req, Response& res);
  void ComputeDeviceRIB(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kComputePath, kGetEigrpObservedPath, kComputeRIB, kComputeDeviceRIB;

 private:
  store::Store& store_;
};

}  // namespace lantix::api::handlers
