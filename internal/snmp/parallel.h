// Column-by-column walks of one table: every column at once, each on its own cloned
// session (a walk changes its session's time-out and retries while it runs).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snmp/client/client.h"

namespace lantix::snmp {

struct walkTask {
  std::string oid;
  client::WalkFunc fn;
};

// Per-task errors: empty when every column succeeded, else one entry per task in task
// order, empty where that column succeeded.
using WalkErrors = std::vector<std::optional<Error>>;

// A new, unconnected session with the same target and security settings: no engine
// identity, boots, time or keys (the clone learns them anew).
std::unique_ptr<client::Session> cloneSNMPClient(const client::Session& session);

// No task: none. One task: walked on `session` itself. More: each column on a connected
// clone, all as concurrent requests on the SNMP I/O thread; a failing column never
// stops the others ("connect clone for OID: cause", "BulkWalk OID: cause"). The row
// callbacks run on the calling thread, one at a time.
WalkErrors parallelBulkWalk(const Context& ctx, client::Session& session, const std::vector<walkTask>& tasks);

// parallelBulkWalk for a concrete session; any other client walks the tasks one after
// another, each error unwrapped at its task's position.
WalkErrors doParallelWalk(const Context& ctx, client::SNMPClient& c, const std::vector<walkTask>& tasks);

}  // namespace lantix::snmp
