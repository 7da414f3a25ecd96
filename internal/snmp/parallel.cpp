/*
 * Walks the columns of a table and reports errors by task position, with an empty vector meaning
 * that nothing failed. A concrete session with two or more tasks gets one connected clone per
 * task, and all walks then run together. Any other client is walked in a plain loop. The clones
 * stay owned here until the walks have returned.
 */
#include "internal/snmp/parallel.h"

#include <fmt/format.h>

#include "internal/snmp/bulkwalk.h"

namespace lantix::snmp {

std::unique_ptr<client::Session> cloneSNMPClient(const client::Session& session) {
  // Settings hold only what a clone takes (target, transport, community, version,
  // limits and the USM user's protocols and passphrases); the engine data the source
  // learned lives in the library's session, which is not copied.
  client::Settings s = session.settings();
  // These are read from the live session and replace the values in the copied settings, so a clone
  // starts with what is in force now.
  s.Timeout = session.Timeout();
  s.Retries = session.Retries();
  return client::Session::New(std::move(s));
}

WalkErrors parallelBulkWalk(const Context& ctx, client::Session& session, const std::vector<walkTask>& tasks) {
  if (tasks.empty()) return {};
  if (tasks.size() == 1) {
    Status st = resumableWalkErr(ctx, session, tasks[0].oid, tasks[0].fn);
    // This error carries no "BulkWalk" prefix, unlike those of the concurrent path.
    if (!st) return {st.error()};
    return {};
  }
  WalkErrors errs(tasks.size());
  std::vector<std::unique_ptr<client::Session>> clones(tasks.size());
  std::vector<SessionWalk> walks;
  // Maps a walk back to its task, because a failed connect leaves no walk: with three tasks and
  // clone 1 failing, slot_of is {0, 2}.
  std::vector<size_t> slot_of;
  for (size_t i = 0; i < tasks.size(); ++i) {
    clones[i] = cloneSNMPClient(session);
    if (Status st = clones[i]->Connect(ctx); !st) {
      errs[i] = Wrap(st.error(), fmt::format("connect clone for {}", tasks[i].oid));
      continue;
    }
    SessionWalk w;
    w.Session = clones[i].get();
    w.Root = tasks[i].oid;
    w.Fn = tasks[i].fn;
    walks.push_back(std::move(w));
    slot_of.push_back(i);
  }
  walkSessionsConcurrently(ctx, walks, DiscardLogger());
  bool any = false;
  for (size_t k = 0; k < walks.size(); ++k) {
    const WalkOutcome& o = walks[k].Outcome;
    std::optional<Error> err;
    if (o.Err) {
      err = *o.Err;
    } else if (o.Truncated) {
      // A truncated walk has no Err of its own; without this the caller would take a partial
      // column as complete.
      err = Error(Code::kUnavailable, fmt::format("walk truncated after {} varbinds ({} backoffs)", o.Delivered,
                                                  o.Halvings));
    }
    if (err) errs[slot_of[k]] = Wrap(*err, fmt::format("BulkWalk {}", tasks[slot_of[k]].oid));
  }
  for (auto& c : clones) c->Close();
  for (const auto& e : errs) any |= e.has_value();
  if (!any) return {};
  return errs;
}

WalkErrors doParallelWalk(const Context& ctx, client::SNMPClient& c, const std::vector<walkTask>& tasks) {
  if (auto* s = dynamic_cast<client::Session*>(&c)) return parallelBulkWalk(ctx, *s, tasks);
  WalkErrors errs(tasks.size());
  bool any = false;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (Status st = resumableWalkErr(ctx, c, tasks[i].oid, tasks[i].fn); !st) {
      errs[i] = st.error();
      any = true;
    }
  }
  if (!any) return {};
  return errs;
}

}  // namespace lantix::snmp
