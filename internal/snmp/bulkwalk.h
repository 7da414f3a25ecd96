// The resumable GETBULK walk of one subtree, its per-table memory of repetitions, and
// concurrent walks of many subtrees from one caller thread.
//
// A walk survives agents that drop large responses: after a failed request it checks
// once, with a short sysUpTime GET, that the device is still alive, then halves the
// repetitions and resumes at its cursor instead of restarting the subtree. Every
// outcome says whether the walk was truncated; rows delivered before a failure stay
// delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"
#include "internal/snmp/client/client.h"

namespace lantix::snmp {

inline constexpr uint32_t kDefaultWalkRepetitions = 50;
inline constexpr uint32_t kMaxGrownRepetitions = 50;
inline constexpr int kMaxHalvings = 5;
inline constexpr int kWalkRequestCap = 20000;
inline constexpr int kGrowthStreak = 24;
inline constexpr std::string_view kProbeOID = ".1.3.6.1.2.1.1.3.0";  // sysUpTime.0
inline constexpr std::chrono::seconds kProbeTimeout{2};

struct WalkOutcome {
  bool Truncated = false;    // stopped before the end of the subtree
  std::optional<Error> Err;  // the cause, when there is one
  int64_t Delivered = 0;     // varbinds handed to the callback
  uint32_t Repetitions = 0;  // max-repetitions in force when the walk ended
  int Halvings = 0;          // repetition halvings of this walk ("backoffs" in logs)
};

// ".1.3.6.1" for "" and "."; a leading dot added when missing.
std::string NormalizeRoot(std::string_view root);

// Walks `root` from `repetitions` (0 means 50). A client without GETBULK walks with
// its own BulkWalk. A concrete session's time-out and retries are lowered to the
// probe's after the first failure and put back when the walk ends.
WalkOutcome resumableBulkWalk(const Context& ctx, client::SNMPClient& c, std::string_view root, uint32_t repetitions,
                              const client::WalkFunc& fn, const logging::Logger& log);

// The walk as an error: the walk's error, else "walk truncated after N varbinds (M
// backoffs)" for a truncated walk, else Ok. Logs nothing.
Status resumableWalkErr(const Context& ctx, client::SNMPClient& c, std::string_view root, const client::WalkFunc& fn);

// Per-table memory of repetitions for one long-lived owner, which runs its walks one
// after another (no lock). A table that needed fewer repetitions starts there next
// time and grows back by one doubling per 24 clean walks, never above 50.
class WalkTuning {
 public:
  std::map<std::string, uint32_t> Reps;   // what the owner persists; absent means 0 (default)
  std::map<std::string, bool> Truncated;  // whether the last walk under the key was truncated

  // Walks with the key's remembered repetitions and learns from the outcome.
  WalkOutcome walk(const Context& ctx, client::SNMPClient& c, std::string_view root, const std::string& key,
                   const client::WalkFunc& fn, const logging::Logger& log);
  // Seeds Reps from stored state; an empty map changes nothing.
  void RestoreReps(const std::map<std::string, uint32_t>& stored);
  // Learns from one walk's outcome under `key` (the second half of walk).
  void Learn(const std::string& key, const WalkOutcome& outcome);
  int Successes(const std::string& key) const;

 private:
  std::map<std::string, int> successes_;
};

// walk of an absent tuning is resumableBulkWalk from the default repetitions.
WalkOutcome walk(WalkTuning* tuning, const Context& ctx, client::SNMPClient& c, std::string_view root,
                 const std::string& key, const client::WalkFunc& fn, const logging::Logger& log);

// One walk of a concurrent batch: the session it runs on (one walk per session), the
// subtree, the starting repetitions (0 means 50), the row callback, and the outcome
// once the batch returns.
struct SessionWalk {
  client::Session* Session = nullptr;
  std::string Root;
  uint32_t Repetitions = 0;
  client::WalkFunc Fn;
  WalkOutcome Outcome;
};

// Runs every walk at once as concurrent requests on the SNMP I/O thread, without a
// thread per walk. The callbacks all run on the calling thread, one at a time. A
// cancelled context ends every walk still running, truncated with the context's error.
void walkSessionsConcurrently(const Context& ctx, std::span<SessionWalk> walks, const logging::Logger& log);

// A logger that drops every line.
const logging::Logger& DiscardLogger();

}  // namespace lantix::snmp
