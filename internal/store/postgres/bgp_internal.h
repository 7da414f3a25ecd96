// Helpers shared by the BGP files of the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/store/bgp.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/pgbinary.h"

namespace lantix::store::postgres {
class Store;
}  // namespace lantix::store::postgres

namespace lantix::store::postgres::bgp {

// SQL NULL for an absent or empty text, else the text.
inline std::optional<std::string> strOrNil(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}
inline std::optional<std::string> strOrNil(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// True for the SQLSTATEs a history writer retries at once: 40001 (serialization
// failure), 40P01 (deadlock) and 23505 (another writer opened the interval first).
bool isRetryableRecordError(const Error& err);

// The AS numbers of an AS path text in order (set and confederation brackets
// dropped, numeric tokens only).
std::vector<int64_t> ASPathASNs(std::string_view as_path);
// The same as one bound value, SQL NULL when there are none.
void AddASPathASNs(Args& args, std::string_view as_path);

// The same reading in SQL, over the text column `column`: a bigint[] of the path's AS
// numbers in order, those inside sets and confederation segments included (set and
// confederation brackets separate like blanks, non-numeric tokens are skipped). The
// live searches read paths with it, the past-time searches read the list that
// AddASPathASNs stored, so both find the same paths.
std::string ASPathASNsSQL(std::string_view column);

// The conditions of a route filter over the table alias `alias` (" WHERE ..." or ""),
// appended to `conds` (conditions already in place) with parameters numbered on from
// args.size().
// Runs the count of a route list (`sql`, with `args`: its total and distinct prefixes)
// beside the caller, on a connection of its own (in the caller's turn when the store
// is bound to a transaction); `phrase` names its failure.
std::future<Result<store::BGPRouteStats>> CountRoutesBeside(Store& st, const Context& ctx, std::string sql, Args args,
                                                           std::string phrase);
std::string RouteFilterWhere(const store::BGPRouteFilter& f, std::string_view alias, Args& args,
                             std::vector<std::string> conds);


// The ROA status ("valid", "invalid", "unknown") of the row aliased `alias` (which has
// `prefix` and `origin_as`) against the ROAs of the AS in parameter `as_param` that are
// in force at the SQL instant `at`.
std::string roaStatusExpr(int as_param, std::string_view alias, std::string_view at);

// The prefix lookups of the what-if simulation: each prefix queried once (in chunks of
// kPrefixChunk), with every device that a key names for it; a key with an empty device
// asks for every device's rows of that prefix.
inline constexpr size_t kPrefixChunk = 1000;
struct PrefixDevices {
  bool any = false;               // some key named no device
  std::set<std::string> devices;  // the devices that keys named
};
struct PrefixWalk {
  std::vector<std::string> prefixes;
  std::map<std::string, PrefixDevices> device;
};
PrefixWalk DistinctPrefixes(const std::vector<store::PrefixDevicePair>& keys);
// Files an entry under (its prefix, its own device) when a key asked for that device
// of the prefix, or for every device of it; drops it otherwise. Each row lands once,
// so two keys of one prefix and device do not duplicate it.
void GroupByPrefixDevice(const PrefixWalk& w, const std::string& row_prefix, const std::string& row_device,
                         store::BGPRIBEntry e, std::map<store::PrefixDeviceKey, std::vector<store::BGPRIBEntry>>& out);

// The walk's prefixes in the database's order of CIDR values, cut into ranges of at
// most `per_range` prefixes: each range is read as one ordered scan of an index whose
// key ends with the prefix (from `first` to `last`, both included), never as one
// lookup per prefix. `devices` are the routers some key of the range named (sorted);
// `any` when a key asked for every router. A prefix that is not CIDR text fails.
struct PrefixRange {
  std::string first, last;
  std::vector<std::string> devices;
  bool any = false;
};
inline constexpr size_t kPrefixRange = 5000;
Result<std::vector<PrefixRange>> PrefixRanges(const PrefixWalk& w, size_t per_range = kPrefixRange);
// The received paths valid at the instant $1 of AS $2 with a prefix from $3 to $4 (both
// included), of the routers $5 unless `every_device`; by prefix, best first.
std::string RIBEntriesInRangeAtSQL(bool every_device);
// The page read of ListBGPRIBPathsOfDevicesPage at an instant: `BoundAtSQL` the least
// of the routers' ($1, AS $2) $4-th prefix after $3 among all their rows, valid at the
// instant or not (NULL when none has that many); `PathsAtSQL` the paths valid at $1 of
// the routers $2 in the AS $3 after $4 up to $5 (or every one after $4 when `bounded`
// is false). `first`: no prefix to start after, the parameters after it one lower.
std::string RIBPathsOfDevicesBoundAtSQL(bool first);
std::string RIBPathsOfDevicesAtSQL(bool first, bool bounded);
// The counts of the received paths valid at $1 of prefixes $2, routers $3 and ASes $4,
// by AS, router and prefix (the path counts of a page of best paths at an instant).
std::string RIBPathCountsAtSQL();
// The page read of ListBGPBestPathsBySourcePeerAtPage: `BoundAtSQL` the $5-th prefix
// after $6 (every one when `first`, the parameters after it one lower) among all the
// best rows of the session (router $1, peer address $2, family $3), valid at the
// instant or not (NULL when it has fewer); `AtSQL` the session's best paths valid at $4
// in the AS $5 after $6 up to $7 (or every one after $6 when `bounded` is false).
std::string SourcePeerPathsBoundAtSQL(bool first);
std::string SourcePeerPathsAtSQL(bool first, bool bounded);
// The same for ListBGPBestPathsByDevicesAtPage, over the best-path history: the bound
// the $3-th prefix of the routers $2 in the AS $1 after $4 (when not `first`) up to the
// range's end (next, when `upto`); the read the routers' paths valid at $1 in the AS $2
// after $4 up to $5 (the parameters one lower when `first`).
std::string BestPathsOfDevicesBoundAtSQL(bool first, bool upto);
std::string BestPathsOfDevicesAtSQL(bool first, bool bounded);
// Whether a received path of the ASes $2 is recorded valid at $1: among the open rows
// (`open`: the default partition's, where the history is kept nearly always one valid
// at the instant), else among the closed ones, which only the months from the
// instant's on hold. Asked of every partition at once the probe read a month's closed
// rows before it came to the open ones.
std::string HasRIBHistoryAtSQL(bool open);
// The prefix quantiles of the best-path history from its partitions' own statistics,
// each bound weighed by its partition's rows: $1 ranges (the autovacuum daemon never
// analyses a partitioned parent, so its own statistics may never exist).
std::string HistoryPrefixCutsSQL();
// A statement of the history at an instant that reads many intervals (a page of a
// full table, a scan of an AS's paths), run with JIT off (compiling it took longer
// than running a page) and the work memory its sorts and hashes take on a full table.
Result<Rows> QueryLongAt(Store& st, const Context& ctx, std::string_view sql, const Args& args);
// The rows of a best-path read by devices (its 16 columns, no peer type), as records;
// an unreadable row fails with `scan_phrase`.
Result<std::vector<store::BGPBestPath>> ScanDevicesBestPaths(const Rows& rows, std::string_view scan_phrase);

// The 15 column arrays of a RIB upsert chunk (entries [first, first + n)) in binary,
// appended to `args`; false, with `args` untouched, when a value has no exact binary
// form (the chunk then goes as text and the server reads such values itself).
bool BindRIBBinary(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n, Args& args);
// The same rows as the stream of a binary COPY into bgp_rib_entry's columns but the
// two times; false as for BindRIBBinary.
bool CopyRIBBinary(std::vector<store::BGPRIBEntry>::const_iterator first, size_t n, std::string& out);

// Whether a chunk of a batch upsert is first tried as a plain insert. A full table
// written into a peer or device that has no rows yet inserts every row: without the
// conflict clause each row skips the speculative insertion (a probe of the unique
// index before the row goes in, a second descent after) and the update trigger, which
// together were a fifth or more of the statement's time. A chunk whose rows partly
// exist fails on the first of them (unique_violation) and is written again by the
// upsert; after such a failure the next kSkipAfterConflict chunks of the table go
// straight to the upsert (a refresh of a full table conflicts on every chunk, and
// each failed try leaves its rows dead in the heap and in every index), then one more
// try is made. Only a guess of what pays: the rows written are the same either way.
// A transaction makes at most kMaxTries such tries: each one that commits is a
// subtransaction kept until the transaction ends, and past 64 of them the server's
// snapshots of every session take a slower path while the transaction is open.
class FreshInsertHint {
 public:
  static constexpr uint32_t kSkipAfterConflict = 32;
  static constexpr int kMaxTries = 16;
  bool Try() {
    uint32_t s = skip_.load(std::memory_order_relaxed);
    while (s > 0) {
      if (skip_.compare_exchange_weak(s, s - 1, std::memory_order_relaxed)) return false;
    }
    return true;
  }
  void Conflicted() { skip_.store(kSkipAfterConflict, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> skip_{0};
};

// Writes one chunk: inside a transaction, when `hint` says so, `insert_new` (the rows
// as new ones: a plain insert or a COPY, on the savepoint's store) under a savepoint,
// and on a unique violation `upsert` (the same rows with the conflict clause);
// otherwise `upsert` at once (also once the transaction has begun kMaxTries
// savepoints). Any other failure of `insert_new` is returned as it is (the
// transaction is still usable: the savepoint was rolled back). Outside a transaction
// there is no savepoint to fall back to, so `upsert` runs.
Status InsertNewOrUpsert(Store& store, const Context& ctx, FreshInsertHint& hint,
                         const std::function<Status(Store&)>& insert_new, const std::function<Status(Store&)>& upsert);

// What the binary COPY encoders of best paths carry from row to row: IDs repeat (one
// AS and domain, a few devices and peers), so each is parsed once per run of equal
// texts, and one buffer takes each network's binary form.
struct BestPathCopyRuns {
  pgbinary::UUIDRun as_id, rd_id, device_id, nh_device_id, peer_id;
  std::string net;
};

// Writes the fifteen columns a best path and its history share, as_id through
// ecmp_count, in that order, after the caller's Row(n). False when a value has no
// exact binary form here (a text the server would have to judge, a NUL byte, an ECMP
// count beyond smallint); the caller then sends the chunk another way.
bool PutBestPathColumns(pgbinary::CopyWriter& w, BestPathCopyRuns& runs, std::string_view as_id,
                        std::string_view routing_domain_id, std::string_view prefix, std::string_view device_id,
                        const BGPBestPath& p);

// PostgreSQL's limit of bind parameters per statement.
inline constexpr size_t kMaxParams = 65535;

}  // namespace lantix::store::postgres::bgp
