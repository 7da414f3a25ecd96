// The interval history writers: best paths and peer sessions, and every received path
// of targets in "full" history mode. Each change closes the identity's open interval
// at the event time and opens its successor at the same instant; the open rows a
// chunk changes are locked first, and the unique open-row indexes turn a race between
// two first inserts into a unique violation that the loser retries.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <unordered_map>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace bgp {

// Serialization failure, deadlock and unique violation: in each of them a new transaction may
// succeed. After a unique violation the rerun finds the winner's open row, which the first read
// could not see, and compares against it instead of inserting blindly.
bool isRetryableRecordError(const Error& err) {
  const std::string state = SQLState(err);
  return state == "40001" || state == "40P01" || state == "23505";
}

// The SQL counterpart of ASPathASNs, for use inside a statement. `column` is spliced in as SQL
// text, so it is an expression, not a value. The doubled braces are fmt's escapes: the server sees
// '{}()' mapped to four blanks, and a limit of 18 digits, which keeps the cast within bigint. The
// ordinality keeps the path's order, which an array built from a set would not promise.
std::string ASPathASNsSQL(std::string_view column) {
  return fmt::format(
      "ARRAY(SELECT t.token::bigint FROM regexp_split_to_table(btrim(translate({}, '{{}}()', '    ')), '\\s+') "
      "WITH ORDINALITY AS t(token, position) WHERE t.token ~ '^[0-9]{{1,18}}$' ORDER BY t.position)",
      column);
}

// The numbers of an AS path in path order, repeats included: "65001 65001 {65002 65003}" gives
// 65001, 65001, 65002, 65003. A token that is not wholly a number is dropped and the rest are
// kept; an empty path gives an empty vector.
std::vector<int64_t> ASPathASNs(std::string_view as_path) {
  std::vector<int64_t> asns;
  size_t i = 0;
  while (i < as_path.size()) {
    // Tokens are split on white space once the set and confederation brackets are gone.
    auto separator = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' || c == '(' || c == ')';
    };
    while (i < as_path.size() && separator(as_path[i])) ++i;
    size_t j = i;
    while (j < as_path.size() && !separator(as_path[j])) ++j;
    // Empty when the text ends in separators; there is no token left to parse then.
    if (j > i) {
      std::string_view tok = as_path.substr(i, j - i);
      int64_t v = 0;
      auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      // from_chars stops quietly at the first non-digit, so the end check is what drops "12a";
      // `ec` drops a number too large for int64, and the sign check what from_chars would take as
      // negative.
      if (ec == std::errc() && end == tok.data() + tok.size() && tok[0] != '-') asns.push_back(v);
    }
    i = j;
  }
  return asns;
}

// A path without numbers is bound as NULL, not as an empty array. CopyBestPathHistoryBinary writes
// NULL in the same case, so the stored value does not depend on the insert form.
void AddASPathASNs(Args& args, std::string_view as_path) {
  auto asns = ASPathASNs(as_path);
  if (asns.empty()) {
    args.AddNull();
  } else {
    args.Add(asns);
  }
}

}  // namespace bgp

namespace {

using bgp::strOrNil;

// A PostgreSQL statement binds at most 65535 parameters, and each chunk size is the largest row
// count that fits: one more row would need 65550 in either table. A column added to an insert
// changes both its parameter count and its chunk. The COPY form keeps to the same chunk because it
// can fall back to the multi-row insert.
constexpr size_t kBestPathHistoryParams = 19;
constexpr size_t kBestPathHistoryChunk = 3449;  // 3449 x 19 = 65531
constexpr size_t kRIBHistoryParams = 25;
constexpr size_t kRIBHistoryChunk = 2621;  // 2621 x 25 = 65525
// Runs in all, the first one included.
constexpr int kRecordAttempts = 3;

// Each part is ended by a NUL, so that ("ab", "c") and ("a", "bc") give different keys. PostgreSQL
// text cannot hold a NUL, so a value read back cannot imitate the boundary.
std::string JoinKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto p : parts) {
    key.append(p);
    key.push_back('\0');
  }
  return key;
}

// Looked up among keys built from the server's own text, in this same field order. The IDs and the
// prefix must therefore be spelled as uuid::text and cidr::text spell them; another spelling of
// the same identity would miss its open row, and the insert would then run into the unique
// open-row index.
std::string BestPathKey(const store::BGPBestPathTransition& t) {
  return JoinKey({t.ASID, t.RoutingDomainID, t.Prefix, t.DeviceID});
}

// PeerIP has to be the bare address, as host() returns it for the open rows, and the path ID is
// compared in decimal.
std::string RIBKey(const store::BGPRIBEntryTransition& t) {
  return JoinKey({t.DeviceID, t.PeerIP, t.AddressFamily, t.Prefix, std::to_string(t.PathID)});
}

// What the open interval holds that a new transition is judged by. The next hop's device and the
// IGP metric are kept beside the hash because a change in them alone is corrected in place and
// opens no interval. `ctid` stays empty in the keyed form.
struct bppOpenRow {
  int64_t hash = 0;
  std::optional<std::string> nhDeviceID;
  std::optional<int32_t> igpMetric;
  Time validFrom{};
  std::string ctid;  // the row's place, "(page,item)"
};

// Received paths have no in-place correction: the hash alone decides whether a new interval is
// due.
struct ribOpenRow {
  int64_t hash = 0;
  Time validFrom{};
};

// The first transition of an identity takes a place; later ones replace it there.
template <typename T, typename KeyFn>
std::vector<const T*> Collapse(const std::vector<T>& in, KeyFn key) {
  // The result points into `in`, which must outlive it. For A1, B1, A2 it is A2, B1: A1 gets no
  // interval of its own. The chunk writers depend on there being one transition per identity,
  // since each is judged against the open row as read at the start and not against an earlier
  // transition of the same chunk.
  std::vector<const T*> out;
  out.reserve(in.size());
  std::unordered_map<std::string, size_t> at;
  at.reserve(in.size());
  for (const auto& t : in) {
    auto [it, fresh] = at.try_emplace(key(t), out.size());
    if (fresh) {
      out.push_back(&t);
    } else {
      out[it->second] = &t;
    }
  }
  return out;
}

// The view points into `origin` when that is not empty, so the string must live as long as the
// view is used.
std::string_view OriginOr(const std::string& origin) {
  return origin.empty() ? std::string_view("change") : std::string_view(origin);
}

// The columns of an opened interval, in the order of both insert forms.
constexpr std::string_view kBestPathHistoryColumns =
    "as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, origin_as, as_path, local_pref, "
    "med, communities, source_peer_id, igp_metric, source, ecmp_count, change_hash, origin, valid_from, "
    "as_path_asns";

const std::string kBestPathHistoryCopy =
    fmt::format("COPY bgp_best_path_history ({}) FROM STDIN (FORMAT binary)", kBestPathHistoryColumns);

// The opened intervals as the stream of a binary COPY into kBestPathHistoryCopy's
// columns: the same values the multi-row insert binds, each in its column type's
// binary form. False when a value has no exact binary form here (a text the server
// would have to judge, a NUL byte, an ECMP count beyond smallint); the chunk then goes
// by the multi-row insert, which lets the server accept or refuse it.
bool CopyBestPathHistoryBinary(const std::vector<Store::bppOpened>& rows, std::string& out) {
  namespace pb = pgbinary;
  pb::CopyWriter w(rows.size() * 280);
  bgp::BestPathCopyRuns runs;
  for (const auto& row : rows) {
    const auto& t = *row.t;
    const auto& p = *t.New;
    const std::string_view origin = t.Origin.empty() ? std::string_view("change") : std::string_view(t.Origin);
    // Origin is checked here because it is written raw; PutBestPathColumns reports a misfit among
    // its own columns by returning false.
    if (!pb::TextFits(origin)) return false;
    w.Row(19);
    // Writes the first fifteen of the nineteen columns. The hash, origin, start and AS numbers
    // follow in the order of kBestPathHistoryColumns: binary COPY matches fields by position
    // alone.
    if (!bgp::PutBestPathColumns(w, runs, t.ASID, t.RoutingDomainID, t.Prefix, t.DeviceID, p)) return false;
    // Cast just as where the open row's hash is compared. Both sides must go through the same
    // conversion, or unchanged paths would look changed.
    w.Int8(static_cast<int64_t>(bgpBestPathChangeHash(p)));
    w.Raw(origin);
    w.Int8(pb::TimestampMicrosOf(row.at.time_since_epoch().count()));
    auto asns = bgp::ASPathASNs(p.ASPath);
    if (asns.empty()) {
      w.Null();
    } else {
      pb::ArrayWriter a(pb::kInt8OID, asns.size(), 8);
      for (int64_t v : asns) a.Int8(v);
      w.Raw(a.Finish());
    }
  }
  // Set only after the last row, so a false return leaves `out` as it was and drops the partial
  // stream.
  out = w.Finish();
  return true;
}

}  // namespace

// The multi-row insert of opened intervals: one group of numbered placeholders a row.
Status Store::insertBestPathHistoryValues(const Context& ctx, const std::vector<bppOpened>& rows) {
  std::string sql = fmt::format("INSERT INTO bgp_best_path_history ({}) VALUES ", kBestPathHistoryColumns);
  Args args;
  args.Reserve(rows.size() * kBestPathHistoryParams);
  auto out = std::back_inserter(sql);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row 0 uses $1 to $19, row 1 $20 to $38. The Add calls below must follow the column list
    // exactly, as nothing else ties a value to its column.
    const size_t b = i * kBestPathHistoryParams;
    if (i) sql += ", ";
    fmt::format_to(out, "(${},${},${}::cidr,${},${}::inet,${},${},${},${},${},${},${},${},${},${},${},${},${},${})",
                   b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13,
                   b + 14, b + 15, b + 16, b + 17, b + 18, b + 19);
    const auto& t = *rows[i].t;
    const auto& p = *t.New;
    args.Add(t.ASID).Add(t.RoutingDomainID).Add(t.Prefix).Add(t.DeviceID).Add(p.NextHop);
    args.Add(strOrNil(p.NextHopDeviceID)).Add(p.OriginAS).Add(p.ASPath).Add(p.LocalPref).Add(p.MED);
    args.Add(strOrNil(p.Communities)).Add(strOrNil(p.SourcePeerID)).Add(p.IGPMetric).Add(p.Source);
    args.Add(p.ECMPCount).Add(static_cast<int64_t>(bgpBestPathChangeHash(p))).Add(OriginOr(t.Origin));
    args.Add(rows[i].at);
    bgp::AddASPathASNs(args, p.ASPath);
  }
  auto tag = Exec(ctx, sql, args);
  if (!tag) return Fail(tag.error());
  return Ok();
}

// `fn` may run up to three times, each in a new transaction after the last was rolled back, so it
// must read its state afresh and must not add to results held outside it. An error that is not
// retryable returns at once; the last attempt's error returns as it is.
Status Store::runHistoryTx(const Context& ctx, const std::function<Status(Store&)>& fn) {
  // Inside a caller's transaction a failed statement has aborted it, so only the
  // caller can start again; its own retry does.
  const int attempts = InTx() ? 1 : kRecordAttempts;
  Status st = Ok();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    st = WithTx(ctx, [&](store::Store& tx) { return fn(static_cast<Store&>(tx)); });
    if (st || !bgp::isRetryableRecordError(st.error())) return st;
  }
  return st;
}

// ---- best paths ----

Result<std::pair<int64_t, int64_t>> Store::RecordBGPBestPathTransitions(
    const Context& ctx, const std::vector<store::BGPBestPathTransition>& transitions) {
  // The bulk form. kValues goes through the same steps, but finds and updates rows by key arrays
  // and inserts them with bound parameters.
  return recordBGPBestPathTransitions(ctx, transitions, bppInsertForm::kCopy);
}

// Returns the intervals opened and closed. Outside a caller's transaction each chunk commits by
// itself, so an error in the second leaves the first written and its counts unreported. Giving the
// same transitions again is harmless: a path already recorded has an equal hash, and a withdrawal
// already recorded finds no open row.
Result<std::pair<int64_t, int64_t>> Store::recordBGPBestPathTransitions(
    const Context& ctx, const std::vector<store::BGPBestPathTransition>& transitions, bppInsertForm form) {
  if (transitions.empty()) return std::pair<int64_t, int64_t>{0, 0};
  auto work = Collapse(transitions, BestPathKey);
  // One order for all callers, so that batches which overlap are cut into chunks and take their
  // row locks in much the same sequence. Opposite orders would end in deadlocks, which cost an
  // attempt each.
  std::sort(work.begin(), work.end(), [](const auto* a, const auto* b) {
    return std::tie(a->ASID, a->RoutingDomainID, a->Prefix, a->DeviceID) <
           std::tie(b->ASID, b->RoutingDomainID, b->Prefix, b->DeviceID);
  });
  int64_t opened = 0, closed = 0;
  // 10000 transitions go as chunks of 3449, 3449 and 3102.
  for (size_t start = 0; start < work.size(); start += kBestPathHistoryChunk) {
    const size_t n = std::min(kBestPathHistoryChunk, work.size() - start);
    auto r = recordBGPBestPathChunk(ctx, std::span(work).subspan(start, n), form);
    if (!r) return Fail(r.error());
    opened += r->first;
    closed += r->second;
    // Not in a caller's transaction: an ANALYZE that the server refuses would abort the caller's
    // work along with it.
    if (r->first > 0 && !InTx()) analyzeOpenBestPathHistoryOnce(ctx);
  }
  return std::pair<int64_t, int64_t>{opened, closed};
}

void Store::analyzeOpenBestPathHistoryOnce(const Context& ctx) {
  // Until the open rows' partition has statistics the planner takes every AS, domain
  // and device for one of 200, so that the three of a chunk seem to single out a row,
  // and it reads the chunk's open rows by scanning all of them under those three and
  // filtering the prefixes (half a second a chunk at a million rows) rather than
  // looking each prefix up. A table filled from empty by a full table, faster than
  // autovacuum wakes, would be written that way throughout: the first write that
  // opens intervals in a table without statistics has it analyzed.
  static std::atomic<bool> done{false};
  // The flag is one for the process, shared by all Store objects; once it is set this costs a
  // single atomic load.
  if (done.load(std::memory_order_relaxed)) return;
  auto row = QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM pg_stats WHERE schemaname = current_schema() "
                      "AND tablename = 'bgp_best_path_history_default' AND attname = 'as_id')",
                      Args());
  bool has = false;
  if (!row || !row->Scan(has)) return;  // asked again after the next write
  // Tried once: a refusal (a role that may not analyze) would only repeat; autovacuum
  // comes in the end.
  if (done.exchange(true)) return;
  // The exchange above lets one thread through when several asked at once. The flag is set even
  // where statistics already exist, so the question is not put again either.
  if (!has) (void)Exec(ctx, "ANALYZE bgp_best_path_history_default", Args());
}

Result<std::pair<int64_t, int64_t>> Store::recordBGPBestPathChunk(
    const Context& ctx, std::span<const store::BGPBestPathTransition* const> chunk, bppInsertForm form) {
  std::pair<int64_t, int64_t> counts{0, 0};
  auto st = runHistoryTx(ctx, [&](Store& tx) -> Status {
    auto r = tx.recordBGPBestPathChunkTx(ctx, chunk, form);
    if (!r) return Fail(r.error());
    // Assigned, not added: the counts of an attempt that was rolled back must not remain.
    counts = *r;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return counts;
}

// Locks and reads the chunk's open rows, sorts the transitions into corrections, closes and opens,
// then writes the three lists in that order. It has to run inside a transaction: the row locks,
// the rows' places and the local planner setting all last no longer than that.
Result<std::pair<int64_t, int64_t>> Store::recordBGPBestPathChunkTx(
    const Context& ctx, std::span<const store::BGPBestPathTransition* const> chunk, bppInsertForm form) {
  const bool keyed = form == bppInsertForm::kValues;
  std::unordered_map<std::string, bppOpenRow> open;
  auto scanOpen = [&](const Rows& rows) -> Status {
    for (const Row& row : rows) {
      std::string a, r, p, d;
      bppOpenRow o;
      // The keyed query returns eight columns, the other one a ninth, the row's place. The scan
      // lists must match their queries.
      Status st = keyed ? row.Scan(a, r, p, d, o.hash, o.nhDeviceID, o.igpMetric, o.validFrom)
                        : row.Scan(a, r, p, d, o.hash, o.nhDeviceID, o.igpMetric, o.validFrom, o.ctid);
      if (!st) return FailWrap(st.error(), "scan open best-path interval");
      // The parts go in the order BestPathKey uses; a different order would make every lookup
      // miss.
      open.emplace(JoinKey({a, r, p, d}), std::move(o));
    }
    return Ok();
  };
  // Four parallel arrays, zipped by unnest: the elements at one index make up one identity, so all
  // four must be filled together.
  if (keyed) {
    std::vector<std::string> as_ids, rd_ids, prefixes, device_ids;
    for (const auto* t : chunk) {
      as_ids.push_back(t->ASID);
      rd_ids.push_back(t->RoutingDomainID);
      prefixes.push_back(t->Prefix);
      device_ids.push_back(t->DeviceID);
    }
    auto rows = Query(ctx,
                      "SELECT h.as_id::text, h.routing_domain_id::text, h.prefix::text, h.device_id::text, "
                      "h.change_hash, h.next_hop_device_id::text, h.igp_metric, h.valid_from "
                      "FROM bgp_best_path_history h WHERE h.valid_to IS NULL "
                      "AND (h.as_id, h.routing_domain_id, h.prefix, h.device_id) IN "
                      "(SELECT * FROM unnest($1::uuid[], $2::uuid[], $3::cidr[], $4::uuid[])) FOR UPDATE",
                      Args(as_ids, rd_ids, prefixes, device_ids));
    if (!rows) return FailWrap(rows.error(), "load open best-path intervals");
    if (auto st = scanOpen(*rows); !st) return Fail(st.error());
  } else {
    // The open rows are read one (AS, routing domain, device) at a time, with the
    // chunk's prefixes of each as one array: the unique open-row index finds them all
    // in one scan. The prefix's GiST index must not serve the read: an equality probe
    // of it on a table of /8 to /24 prefixes descends into most of its overlapping
    // pages, 1.3 ms a key against 10 us through the unique index on a million
    // intervals, yet the planner's estimate for it is the lower, both for a join
    // against four key arrays (a probe a key) and for the prefix array (a bitmap
    // scan, the only way a GiST index takes an array). With bitmap scans off for the
    // read the unique index is the one index that can take the array.
    auto prior = QueryRow(ctx,
                          "SELECT current_setting('enable_bitmapscan'), set_config('enable_bitmapscan', 'off', true)",
                          Args());
    if (!prior) return FailWrap(prior.error(), "turn bitmap scans off for the open best-path intervals");
    // `bitmapscan` receives the setting as it was before, for putting it back after the reads.
    // `off` only takes up set_config's own answer. The `true` in the call limits the change to
    // this transaction.
    std::string bitmapscan, off;
    if (auto st = prior->Scan(bitmapscan, off); !st)
      return FailWrap(st.error(), "turn bitmap scans off for the open best-path intervals");
    struct scope {
      const store::BGPBestPathTransition* first = nullptr;  // gives the scope's IDs
      std::vector<std::string> prefixes;
    };
    // An ordered map, so that every writer visits the scopes, and locks their rows, in the same
    // sequence; a hash map would give no such order. A chunk with one AS, one routing domain and
    // three devices makes three queries.
    std::map<std::string, scope> scopes;
    for (const auto* t : chunk) {
      auto& sc = scopes[JoinKey({t->ASID, t->RoutingDomainID, t->DeviceID})];
      if (!sc.first) sc.first = t;
      sc.prefixes.push_back(t->Prefix);
    }
    for (const auto& [_, sc] : scopes) {
      auto rows = Query(ctx,
                        "SELECT h.as_id::text, h.routing_domain_id::text, h.prefix::text, h.device_id::text, "
                        "h.change_hash, h.next_hop_device_id::text, h.igp_metric, h.valid_from, h.ctid::text "
                        "FROM bgp_best_path_history h WHERE h.valid_to IS NULL AND h.as_id = $1::uuid "
                        "AND h.routing_domain_id = $2::uuid AND h.device_id = $3::uuid "
                        "AND h.prefix = ANY($4::cidr[]) FOR UPDATE",
                        Args(sc.first->ASID, sc.first->RoutingDomainID, sc.first->DeviceID, sc.prefixes));
      if (!rows) return FailWrap(rows.error(), "load open best-path intervals");
      if (auto st = scanOpen(*rows); !st) return Fail(st.error());
    }
    // Back to what it was: inside a caller's transaction the setting is the caller's.
    if (auto back = Exec(ctx, "SELECT set_config('enable_bitmapscan', $1, true)", Args(bitmapscan)); !back)
      return FailWrap(back.error(), "restore enable_bitmapscan");
  }

  // Shared by all three lists. `at` is the end of a close or the start of an open, and a
  // correction does not use it. `row` points into `open`, which must stay unchanged until the
  // updates are built; opens leave it null.
  struct Close {
    const store::BGPBestPathTransition* t;
    Time at;
    const bppOpenRow* row = nullptr;
  };
  std::vector<Close> corrections;
  std::vector<Close> closes;
  std::vector<Close> opens;
  // With a new path: no open row opens an interval, an equal hash keeps the one there is, and a
  // different hash closes it and opens the next. Without one the path is gone: an open row is
  // closed, and where there is none nothing is written.
  for (const auto* t : chunk) {
    auto it = open.find(BestPathKey(*t));
    const bppOpenRow* o = it == open.end() ? nullptr : &it->second;
    Time event = t->EventTime;
    // An event may arrive dated before the open interval began. With the row open since 10:05 and
    // an event of 10:03, both the close and the successor take 10:05, so that the old interval has
    // no length rather than a negative one, and the two still meet.
    if (o && event < o->validFrom) event = o->validFrom;
    if (t->New) {
      const int64_t hash = static_cast<int64_t>(bgpBestPathChangeHash(*t->New));
      if (o && hash == o->hash) {
        // These two columns can change while the hash stays equal. They are then updated in the
        // open row, whose start stays as it is, so history shows the latest value for the whole
        // interval.
        if (strOrNil(t->New->NextHopDeviceID) != o->nhDeviceID || t->New->IGPMetric != o->igpMetric)
          corrections.push_back({t, event, o});
        // An identity is thus in either corrections or closes, not both. That matters for the ctid
        // form: the correcting UPDATE gives its row a new place, and a close by the old place
        // would find nothing.
        continue;
      }
      if (o) closes.push_back({t, event, o});
      opens.push_back({t, event});
    } else if (o) {
      closes.push_back({t, event, o});
    }
  }

  // The rows to change: by their keys joined with arrays (the reference form), or by
  // their places, read above under the row lock that keeps them there until this
  // transaction ends (an open row is always in the default partition, where a place
  // names one row). A key join meets the same GiST choice as the read.
  // `types` and `columns`: the arrays of the values to set and their names in k.
  auto from = [&](const std::vector<Close>& list, Args& args, std::string_view types, std::string_view columns) {
    // Returns the tail of an UPDATE and replaces `args` with the row keys. The caller's value
    // arrays must be added after this call, in the order of `columns`, to get the numbers put into
    // `types`: $5 and $6 after the four key arrays, $2 and $3 after the single array of places.
    // With one value column fmt ignores the second number.
    if (keyed) {
      std::array<std::vector<std::string>, 4> k;
      for (const auto& c : list) {
        k[0].push_back(c.t->ASID);
        k[1].push_back(c.t->RoutingDomainID);
        k[2].push_back(c.t->Prefix);
        k[3].push_back(c.t->DeviceID);
      }
      args = Args(k[0], k[1], k[2], k[3]);
      return fmt::format(" FROM unnest($1::uuid[], $2::uuid[], $3::cidr[], $4::uuid[], {}) AS k(a, r, p, d, {}) "
                         "WHERE h.as_id = k.a AND h.routing_domain_id = k.r AND h.prefix = k.p "
                         "AND h.device_id = k.d AND h.valid_to IS NULL",
                         fmt::format(fmt::runtime(types), 5, 6), columns);
    }
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c.row->ctid);
    args = Args(ids);
    return fmt::format(" FROM unnest($1::tid[], {}) AS k(id, {}) WHERE h.ctid = k.id AND h.valid_to IS NULL",
                       fmt::format(fmt::runtime(types), 2, 3), columns);
  };
  if (!corrections.empty()) {
    Args args;
    const std::string sql =
        "UPDATE bgp_best_path_history h SET next_hop_device_id = NULLIF(k.nh, '')::uuid, igp_metric = k.m" +
        from(corrections, args, "${}::text[], ${}::integer[]", "nh, m");
    // The text array has no nulls here: a missing device travels as an empty string, which the
    // statement's NULLIF turns back into NULL. The metric uses optionals, as no integer could
    // stand for a missing one.
    std::vector<std::string> nh;
    std::vector<std::optional<int64_t>> igp;
    for (const auto& c : corrections) {
      nh.push_back(c.t->New->NextHopDeviceID.value_or(""));
      igp.push_back(c.t->New->IGPMetric ? std::optional<int64_t>(*c.t->New->IGPMetric) : std::nullopt);
    }
    // `from` has run by now and filled in the keys, so these arrays take the numbers after them.
    args.Add(nh).Add(igp);
    if (auto tag = Exec(ctx, sql, args); !tag) return FailWrap(tag.error(), "correct open best-path interval igp columns");
  }
  // Closes come before opens: the unique index allows an identity one open row, so a successor
  // inserted while its predecessor is open would be refused, and a retry would fail the same way.
  if (!closes.empty()) {
    Args args;
    const std::string sql =
        "UPDATE bgp_best_path_history h SET valid_to = k.t" + from(closes, args, "${}::timestamptz[]", "t");
    std::vector<Time> at;
    for (const auto& c : closes) at.push_back(c.at);
    args.Add(at);
    if (auto tag = Exec(ctx, sql, args); !tag) return FailWrap(tag.error(), "close best-path intervals");
  }
  if (!opens.empty()) {
    std::vector<bppOpened> rows;
    rows.reserve(opens.size());
    for (const auto& o : opens) rows.push_back({o.t, o.at});
    std::string copy;
    // The stream is built in full before anything is sent, so a value that has no binary form
    // costs the conversion alone, and the whole chunk goes by the multi-row insert.
    Status st = form == bppInsertForm::kCopy && CopyBestPathHistoryBinary(rows, copy)
                    ? CopyIn(ctx, kBestPathHistoryCopy, copy)
                    : insertBestPathHistoryValues(ctx, rows);
    if (!st) return FailWrap(st.error(), "open best-path intervals");
  }
  // A changed path counts once as opened and once as closed; corrections are in neither number.
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(opens.size()), static_cast<int64_t>(closes.size())};
}

namespace {

// A server-side cursor over `sql`, fetched `batch` rows at a time, so that a stream
// over a large table holds one batch in memory.
Status StreamRows(Store& s, const Context& ctx, std::string_view sql, int batch,
                  std::string_view query_phrase, const std::function<Status(const Rows&)>& each) {
  static std::atomic<uint64_t> next_cursor{0};
  const std::string cursor = fmt::format("bgp_stream_{}", next_cursor.fetch_add(1));
  // The cursor lives as long as its transaction, so the entire stream, `each` included, runs
  // inside one. The rows are those visible when the cursor was declared, whatever is written while
  // it is read.
  return s.WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    if (auto tag = tx.Exec(ctx, fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", cursor, sql)); !tag)
      return FailWrap(tag.error(), query_phrase);
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", batch, cursor);
    while (true) {
      auto rows = tx.Query(ctx, fetch);
      if (!rows) return FailWrap(rows.error(), query_phrase);
      // With batches of 5000, 10000 rows take a third, empty fetch to end the loop; 12000 rows end
      // it with the short third page and save a fourth.
      if (rows->empty()) break;
      if (auto st = each(*rows); !st) return st;
      if (rows->size() < static_cast<size_t>(batch)) break;
    }
    // Closed with the transaction; closed here too for a caller's transaction.
    if (tx.InTx()) (void)tx.Exec(ctx, fmt::format("CLOSE {}", cursor));
    return Ok();
  });
}

}  // namespace

// Hands full batches to `fn` while the stream is open, and the remainder after it has ended: 12000
// rows in batches of 5000 make two calls inside the transaction and one of 2000 after it. An empty
// table makes no call. A batch size below 1 becomes 5000.
Status Store::ForEachBGPBestPath(const Context& ctx, int batch_size, const store::BGPStore::BestPathVisitor& fn) {
  if (batch_size < 1) batch_size = 5000;
  std::vector<std::shared_ptr<store::BGPBestPath>> batch;
  batch.reserve(static_cast<size_t>(batch_size));
  // Keeps the visitor's own error, so that the caller gets it back unchanged whatever the layers
  // between make of the failure.
  std::optional<Error> visit_error;
  auto st = StreamRows(
      *this, ctx,
      "SELECT as_id::text, routing_domain_id::text, prefix::text, device_id::text, host(next_hop), "
      "next_hop_device_id::text, origin_as, as_path, local_pref, COALESCE(med, 0), COALESCE(communities, ''), "
      "source_peer_id::text, igp_metric, source, ecmp_count FROM bgp_best_path",
      batch_size, "stream bgp best paths", [&](const Rows& rows) -> Status {
        for (const Row& row : rows) {
          auto p = std::make_shared<store::BGPBestPath>();
          if (auto st = row.Scan(p->ASID, p->RoutingDomainID, p->Prefix, p->DeviceID, p->NextHop, p->NextHopDeviceID,
                                 p->OriginAS, p->ASPath, p->LocalPref, p->MED, p->Communities, p->SourcePeerID,
                                 p->IGPMetric, p->Source, p->ECMPCount);
              !st)
            return FailWrap(st.error(), "scan bgp best path for seed");
          batch.push_back(std::move(p));
          if (batch.size() == static_cast<size_t>(batch_size)) {
            if (auto v = fn(batch); !v) {
              visit_error = v.error();
              return Fail(v.error());
            }
            // Releases this vector's hold on the paths. They are shared pointers, so a visitor
            // that copied them keeps its paths.
            batch.clear();
          }
        }
        return Ok();
      });
  // Asked before `st`, which has failed too when the visitor did. A failed stream also returns
  // before the remainder is delivered.
  if (visit_error) return Fail(*visit_error);
  if (!st) return st;
  if (!batch.empty()) return fn(batch);
  return Ok();
}

// Closes the open intervals whose path is no longer in the current table, and returns how many.
// GREATEST keeps the end from falling before the start: with `at` 10:00, an interval begun at
// 10:02 ends at 10:02. Repeating the call finds those intervals closed and leaves their ends
// alone.
Result<int64_t> Store::CloseOrphanedBGPBestPathIntervals(const Context& ctx, Time at) {
  auto tag = Exec(ctx,
                  "UPDATE bgp_best_path_history h SET valid_to = GREATEST($1::timestamptz, h.valid_from) "
                  "WHERE h.valid_to IS NULL AND NOT EXISTS (SELECT 1 FROM bgp_best_path bp "
                  "WHERE bp.as_id = h.as_id AND bp.routing_domain_id = h.routing_domain_id "
                  "AND bp.prefix = h.prefix AND bp.device_id = h.device_id)",
                  Args(at));
  if (!tag) return FailWrap(tag.error(), "close orphaned best-path intervals");
  return tag->RowsAffected();
}

// ---- peer sessions ----

Status Store::RecordBGPPeerTransition(const Context& ctx, const store::BGPPeerInterval& interval) {
  return runHistoryTx(ctx, [&](Store& tx) { return tx.recordBGPPeerTransitionTx(ctx, interval); });
}

// Closes the session's open interval and opens the next when the state differs; must run in a
// transaction, so that the lock holds from the read to the writes. A session without an open
// interval just gets its first one.
Status Store::recordBGPPeerTransitionTx(const Context& ctx, const store::BGPPeerInterval& in) {
  auto rows = Query(ctx,
                    "SELECT state, valid_from FROM bgp_peer_history WHERE device_id = $1::uuid "
                    "AND peer_ip = $2::inet AND address_family = $3 AND valid_to IS NULL FOR UPDATE",
                    Args(in.DeviceID, in.PeerIP, in.AddressFamily));
  if (!rows) return FailWrap(rows.error(), "load open peer interval");
  Time event = in.EventTime;
  if (!rows->empty()) {
    std::string state;
    Time valid_from{};
    if (auto st = rows->Scan(state, valid_from); !st) return FailWrap(st.error(), "load open peer interval");
    // The state alone decides: a different prefix count, peer type or target with the same state
    // writes nothing, and the open row keeps the values it was opened with.
    if (state == in.State) return Ok();
    // The new interval uses this moved time as well, so a late event leaves neither a gap nor an
    // overlap.
    if (event < valid_from) event = valid_from;
    auto tag = Exec(ctx,
                    "UPDATE bgp_peer_history SET valid_to = $4 WHERE device_id = $1::uuid AND peer_ip = $2::inet "
                    "AND address_family = $3 AND valid_to IS NULL",
                    Args(in.DeviceID, in.PeerIP, in.AddressFamily, event));
    if (!tag) return FailWrap(tag.error(), "close peer interval");
  }
  Args args;
  // In the order of $1 to $12 in the insert below.
  args.Add(in.DeviceID).Add(in.ASID).Add(in.PeerIP).Add(in.PeerAS).Add(in.PeerType).Add(in.AddressFamily);
  args.Add(in.State).Add(in.PrefixesReceived).Add(strOrNil(in.BMPTargetID)).Add(strOrNil(in.PeerID));
  args.Add(OriginOr(in.Origin)).Add(event);
  auto tag = Exec(ctx,
                  "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                  "state, prefixes_received, bmp_target_id, peer_id, origin, valid_from) VALUES ($1::uuid, $2::uuid, "
                  "$3::inet, $4, $5, $6, $7, $8, $9::uuid, $10::uuid, $11, $12)",
                  args);
  if (!tag) return FailWrap(tag.error(), "open peer interval");
  return Ok();
}

// ---- received paths ----

Result<std::pair<int64_t, int64_t>> Store::RecordBGPRIBEntryTransitions(
    const Context& ctx, const std::vector<store::BGPRIBEntryTransition>& transitions) {
  // Follows the same path as the best paths: collapse, sort, and one transaction a chunk outside a
  // caller's own. 6000 transitions go as 2621, 2621 and 758, and chunks already committed stay
  // when a later one fails.
  if (transitions.empty()) return std::pair<int64_t, int64_t>{0, 0};
  auto work = Collapse(transitions, RIBKey);
  std::sort(work.begin(), work.end(), [](const auto* a, const auto* b) {
    return std::tie(a->DeviceID, a->PeerIP, a->AddressFamily, a->Prefix, a->PathID) <
           std::tie(b->DeviceID, b->PeerIP, b->AddressFamily, b->Prefix, b->PathID);
  });
  int64_t opened = 0, closed = 0;
  for (size_t start = 0; start < work.size(); start += kRIBHistoryChunk) {
    const size_t n = std::min(kRIBHistoryChunk, work.size() - start);
    auto r = recordBGPRIBEntryChunk(ctx, std::span(work).subspan(start, n));
    if (!r) return Fail(r.error());
    opened += r->first;
    closed += r->second;
  }
  return std::pair<int64_t, int64_t>{opened, closed};
}

Result<std::pair<int64_t, int64_t>> Store::recordBGPRIBEntryChunk(
    const Context& ctx, std::span<const store::BGPRIBEntryTransition* const> chunk) {
  std::pair<int64_t, int64_t> counts{0, 0};
  auto st = runHistoryTx(ctx, [&](Store& tx) -> Status {
    auto r = tx.recordBGPRIBEntryChunkTx(ctx, chunk);
    if (!r) return Fail(r.error());
    counts = *r;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return counts;
}

// Compares each transition with its locked open row and writes the closes, then the opens. Rows
// are found by their five-part key in both the read and the update. When the hashes are equal
// nothing is written, so a difference the hash does not cover stays out of the history.
Result<std::pair<int64_t, int64_t>> Store::recordBGPRIBEntryChunkTx(
    const Context& ctx, std::span<const store::BGPRIBEntryTransition* const> chunk) {
  // Splits a list into five parallel arrays, one index a path, in the order in which the unnest
  // calls name them. `get` finds the transition in an item, so the chunk and the closes can share
  // this.
  auto key_arrays = [](const auto& list, auto get) {
    std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>,
               std::vector<std::string>, std::vector<int32_t>>
        k;
    for (const auto& item : list) {
      const store::BGPRIBEntryTransition* t = get(item);
      std::get<0>(k).push_back(t->DeviceID);
      std::get<1>(k).push_back(t->PeerIP);
      std::get<2>(k).push_back(t->AddressFamily);
      std::get<3>(k).push_back(t->Prefix);
      std::get<4>(k).push_back(t->PathID);
    }
    return k;
  };
  auto [d, ip, af, p, pid] = key_arrays(chunk, [](const auto* t) { return t; });
  auto rows = Query(ctx,
                    "SELECT h.device_id::text, host(h.peer_ip), h.address_family, h.prefix::text, h.path_id, "
                    "h.change_hash, h.valid_from FROM bgp_rib_entry_history h WHERE h.valid_to IS NULL "
                    "AND (h.device_id, h.peer_ip, h.address_family, h.prefix, h.path_id) IN "
                    "(SELECT * FROM unnest($1::uuid[], $2::inet[], $3::text[], $4::cidr[], $5::integer[])) FOR UPDATE",
                    Args(d, ip, af, p, pid));
  if (!rows) return FailWrap(rows.error(), "load open rib intervals");
  std::unordered_map<std::string, ribOpenRow> open;
  for (const Row& row : *rows) {
    std::string rd, rip, raf, rp;
    int32_t rpid = 0;
    ribOpenRow o;
    if (auto st = row.Scan(rd, rip, raf, rp, rpid, o.hash, o.validFrom); !st)
      return FailWrap(st.error(), "scan open rib interval");
    // The same parts in the same order as RIBKey.
    open.emplace(JoinKey({rd, rip, raf, rp, std::to_string(rpid)}), o);
  }
  struct Change {
    const store::BGPRIBEntryTransition* t;
    Time at;
  };
  std::vector<Change> closes, opens;
  for (const auto* t : chunk) {
    auto it = open.find(RIBKey(*t));
    const ribOpenRow* o = it == open.end() ? nullptr : &it->second;
    Time event = t->EventTime;
    // A late event is moved up to the open interval's start, so that no interval ends before it
    // begins.
    if (o && event < o->validFrom) event = o->validFrom;
    if (t->New) {
      // Taken before the pushes: a path announced again without a change must neither close nor
      // open anything.
      if (o && static_cast<int64_t>(bgpRIBEntryChangeHash(*t->New)) == o->hash) continue;
      if (o) closes.push_back({t, event});
      opens.push_back({t, event});
    } else if (o) {
      closes.push_back({t, event});
    }
  }
  // First the closes, since the open-row index would refuse a successor beside its open
  // predecessor.
  if (!closes.empty()) {
    auto [cd, cip, caf, cp, cpid] = key_arrays(closes, [](const Change& c) { return c.t; });
    // Parallel to the key arrays, which were filled from the same list in the same order.
    std::vector<Time> at;
    for (const auto& c : closes) at.push_back(c.at);
    auto tag = Exec(ctx,
                    "UPDATE bgp_rib_entry_history h SET valid_to = k.t FROM unnest($1::uuid[], $2::inet[], "
                    "$3::text[], $4::cidr[], $5::integer[], $6::timestamptz[]) AS k(d, ip, af, p, pid, t) "
                    "WHERE h.device_id = k.d AND h.peer_ip = k.ip AND h.address_family = k.af AND h.prefix = k.p "
                    "AND h.path_id = k.pid AND h.valid_to IS NULL",
                    Args(cd, cip, caf, cp, cpid, at));
    if (!tag) return FailWrap(tag.error(), "close rib intervals");
  }
  if (!opens.empty()) {
    std::string sql =
        "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
        "peer_router_id, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, med, "
        "communities, ext_communities, large_communities, is_best, origin_as, igp_metric, change_hash, "
        "record_origin, valid_from) VALUES ";
    Args args;
    args.Reserve(opens.size() * kRIBHistoryParams);
    for (size_t i = 0; i < opens.size(); ++i) {
      if (i) sql += ", ";
      sql.push_back('(');
      for (size_t c = 1; c <= kRIBHistoryParams; ++c) {
        if (c > 1) sql.push_back(',');
        // By position in the column list: 4 is peer_ip, 7 peer_router_id, 11 next_hop and 9
        // prefix. A column inserted before one of them shifts these numbers.
        const std::string_view cast = (c == 4 || c == 7 || c == 11) ? "::inet" : c == 9 ? "::cidr" : "";
        // The second row's peer_ip, with i = 1 and c = 4, becomes $29::inet.
        fmt::format_to(std::back_inserter(sql), "${}{}", i * kRIBHistoryParams + c, cast);
      }
      sql.push_back(')');
      const auto& t = *opens[i].t;
      const auto& e = *t.New;
      args.Add(t.ASID).Add(t.RoutingDomainID).Add(t.DeviceID).Add(t.PeerIP).Add(t.AddressFamily).Add(t.PeerAS);
      args.Add(strOrNil(t.PeerRouterID)).Add(t.PeerType).Add(t.Prefix).Add(t.PathID).Add(e.NextHop).Add(e.ASPath);
      // `e.Origin` is the route's own attribute and goes to `origin`; the transition's
      // RecordOrigin, with its default, goes to `record_origin`.
      args.Add(e.ASPathLen).Add(e.Origin).Add(e.LocalPref).Add(e.MED).Add(strOrNil(e.Communities));
      args.Add(strOrNil(e.ExtCommunities)).Add(strOrNil(e.LargeCommunities)).Add(e.IsBest).Add(e.OriginAS);
      args.Add(e.IGPMetric).Add(static_cast<int64_t>(bgpRIBEntryChangeHash(e))).Add(OriginOr(t.RecordOrigin));
      args.Add(opens[i].at);
    }
    auto tag = Exec(ctx, sql, args);
    if (!tag) return FailWrap(tag.error(), "open rib intervals");
  }
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(opens.size()), static_cast<int64_t>(closes.size())};
}

// Streams the received paths of "full" targets that have no open interval with the same content,
// so a history already up to date yields nothing. Null and empty community lists count as equal,
// as do a null and a zero MED, and addresses are compared without their masks. The IGP metric is
// not compared. Batches reach `fn` as in ForEachBGPBestPath.
Status Store::ForEachBGPRIBEntry(const Context& ctx, int batch_size, const store::BGPStore::RIBEntryVisitor& fn) {
  if (batch_size < 1) batch_size = 5000;
  std::vector<store::BGPRIBEntryTransition> batch;
  batch.reserve(static_cast<size_t>(batch_size));
  std::optional<Error> visit_error;
  auto st = StreamRows(
      *this, ctx,
      "SELECT p.as_id::text, t.routing_domain_id::text, p.device_id::text, host(p.peer_ip), p.address_family, "
      "p.peer_as, host(p.peer_router_id), p.peer_type, r.prefix::text, r.path_id, host(r.next_hop), r.as_path, "
      "r.as_path_len, r.origin, r.local_pref, COALESCE(r.med, 0), COALESCE(r.communities, ''), "
      "COALESCE(r.ext_communities, ''), COALESCE(r.large_communities, ''), r.is_best, r.origin_as, r.igp_metric "
      "FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id JOIN bmp_target t ON t.id = p.bmp_target_id "
      "WHERE t.history_mode = 'full' AND NOT EXISTS (SELECT 1 FROM bgp_rib_entry_history h "
      "WHERE h.valid_to IS NULL AND h.device_id = p.device_id AND host(h.peer_ip) = host(p.peer_ip) "
      "AND h.address_family = p.address_family AND h.prefix = r.prefix AND h.path_id = r.path_id "
      "AND host(h.next_hop) = host(r.next_hop) AND h.as_path = r.as_path AND h.as_path_len = r.as_path_len "
      "AND h.origin = r.origin AND h.local_pref IS NOT DISTINCT FROM r.local_pref "
      "AND h.origin_as IS NOT DISTINCT FROM r.origin_as AND COALESCE(h.med, 0) = COALESCE(r.med, 0) "
      "AND COALESCE(h.communities, '') = COALESCE(r.communities, '') "
      "AND COALESCE(h.ext_communities, '') = COALESCE(r.ext_communities, '') "
      "AND COALESCE(h.large_communities, '') = COALESCE(r.large_communities, '') AND h.is_best = r.is_best)",
      batch_size, "stream bgp rib entries", [&](const Rows& rows) -> Status {
        for (const Row& row : rows) {
          store::BGPRIBEntryTransition t;
          auto e = std::make_shared<store::BGPRIBEntry>();
          if (auto st = row.Scan(t.ASID, t.RoutingDomainID, t.DeviceID, t.PeerIP, t.AddressFamily, t.PeerAS,
                                 t.PeerRouterID, t.PeerType, t.Prefix, t.PathID, e->NextHop, e->ASPath, e->ASPathLen,
                                 e->Origin, e->LocalPref, e->MED, e->Communities, e->ExtCommunities,
                                 e->LargeCommunities, e->IsBest, e->OriginAS, e->IGPMetric);
              !st)
            return FailWrap(st.error(), "scan bgp rib entry for seed");
          // The scan put the identity into the transition; the entry carries prefix and path ID as
          // well. EventTime and RecordOrigin are not filled in here.
          e->Prefix = t.Prefix;
          e->PathID = t.PathID;
          t.New = std::move(e);
          batch.push_back(std::move(t));
          if (batch.size() == static_cast<size_t>(batch_size)) {
            if (auto v = fn(batch); !v) {
              visit_error = v.error();
              return Fail(v.error());
            }
            batch.clear();
          }
        }
        return Ok();
      });
  if (visit_error) return Fail(*visit_error);
  if (!st) return st;
  if (!batch.empty()) return fn(batch);
  return Ok();
}

// Closes the open intervals of paths that are no longer received. A session whose bgp_peer row is
// gone matches nothing in the join, so all its open intervals close too. The target's history mode
// is not asked. GREATEST gives an interval begun after `at` an end equal to its start.
Result<int64_t> Store::CloseOrphanedBGPRIBEntryIntervals(const Context& ctx, Time at) {
  auto tag = Exec(ctx,
                  "UPDATE bgp_rib_entry_history h SET valid_to = GREATEST($1::timestamptz, h.valid_from) "
                  "WHERE h.valid_to IS NULL AND NOT EXISTS (SELECT 1 FROM bgp_rib_entry r "
                  "JOIN bgp_peer p ON p.id = r.peer_id WHERE p.device_id = h.device_id AND p.peer_ip = h.peer_ip "
                  "AND p.address_family = h.address_family AND r.prefix = h.prefix AND r.path_id = h.path_id)",
                  Args(at));
  if (!tag) return FailWrap(tag.error(), "close orphaned rib intervals");
  return tag->RowsAffected();
}

}  // namespace lantix::store::postgres
