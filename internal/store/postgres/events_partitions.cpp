// The monthly partitions of the two time-partitioned history tables, topology_event
// and utilization_history: creating a month's partition (moving its rows out of the
// default partition) and dropping the months that retention has passed.
//
// DDL cannot take bound parameters, so partition names and bounds are written into the
// statements; they come only from a year and month the store computed itself, or from
// catalogue names that match the table's partition pattern exactly.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// One row per partitioned table. The views point at string literals, so they stay valid for the
// life of the program, and the name and column go into SQL text unquoted, so both must be plain
// identifiers.
struct PartitionedTable {
  std::string_view name;
  std::string_view time_column;
  std::string_view created_message;
};

// The list of tables this code will touch: the drop path and ensureValidToPartition refuse a name
// that is missing here. The array size is written out, so a new row needs the 5 raised as well.
constexpr std::array<PartitionedTable, 5> kPartitionedTables = {{
    {"topology_event", "event_time", "created event partition"},
    {"utilization_history", "bucket_time", "created utilization partition"},
    // The BGP interval history: closed rows by the month of their valid_to; open rows
    // (no valid_to) stay in the default partition.
    {"bgp_best_path_history", "valid_to", "created bgp history partition"},
    {"bgp_peer_history", "valid_to", "created bgp history partition"},
    {"bgp_rib_entry_history", "valid_to", "created bgp history partition"},
}};

// Exact match on the name. The pointer refers into the constant array, so callers may keep it;
// nullptr means the table is not listed.
const PartitionedTable* FindTable(std::string_view name) {
  for (const auto& t : kPartitionedTables)
    if (t.name == name) return &t;
  return nullptr;
}

struct Month {
  int year = 0;
  unsigned month = 0;  // 1..12
};

// Floors to the day before splitting, so a time before 1970 still falls on its own day rather than
// the next. 2031-04-30T23:59:59.999999Z gives {2031, 4}.
Month MonthOf(Time t) {
  const auto ymd = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month())};
}

// Midnight UTC on the first of the month, used both as a partition bound and as the value by which
// months are compared.
Time MonthStart(Month m) {
  return std::chrono::sys_days(std::chrono::year(m.year) / std::chrono::month(m.month) / 1);
}

// December wraps into the next year: {2031, 12} gives {2032, 1}. Its start is the exclusive upper
// bound of the month before.
Month NextMonth(Month m) { return m.month == 12 ? Month{m.year + 1, 1} : Month{m.year, m.month + 1}; }

// {2031, 4} of topology_event gives "topology_event_2031_04". ParsePartitionName has to read this
// form back, so a change here needs one there, or retention stops recognising the partitions.
std::string PartitionName(std::string_view table, Month m) {
  return fmt::format("{}_{}_{:02d}", table, m.year, m.month);
}

// "<table>_<year>_<month>" with nothing but digits in the two numbers; anything else
// is not one of the table's monthly partitions.
std::optional<Month> ParsePartitionName(std::string_view table, std::string_view name) {
  // The length test comes first because the later tests index the character after the table name.
  if (name.size() <= table.size() + 1 || name.substr(0, table.size()) != table ||
      name[table.size()] != '_')
    return std::nullopt;
  // For "topology_event_archive" the rest is "archive", which has no second underscore and is
  // refused below.
  std::string_view rest = name.substr(table.size() + 1);
  const size_t sep = rest.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  // Checking for digits and length first rules out signs, trailing text and overflow, so the
  // result of from_chars needs no check. A month part such as "04_x" is already too long at four
  // characters.
  auto number = [](std::string_view s, size_t max_digits, int& out) {
    if (s.empty() || s.size() > max_digits) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return true;
  };
  int year = 0, month = 0;
  if (!number(rest.substr(0, sep), 4, year) || !number(rest.substr(sep + 1), 2, month))
    return std::nullopt;
  // Keeps MonthStart from being handed a month that does not exist, such as 13.
  if (month < 1 || month > 12) return std::nullopt;
  return Month{year, static_cast<unsigned>(month)};
}

// Creates the partition for the month that holds t. Callers may repeat it for the same month: once
// the partition exists, the call succeeds without changing anything.
Status EnsurePartition(Store& s, const Context& ctx, const PartitionedTable& table, Time t) {
  const Month m = MonthOf(t);
  const std::string name = PartitionName(table.name, m);
  // Bounds outside four-digit years would not print as RFC 3339.
  if (m.year < 1 || m.year > 9998) {
    // The upper limit is 9998 because December's upper bound lies in the following year: 9998-12
    // ends at 9999-01-01, while 9999-12 would need a five-digit year.
    return Fail(Code::kInvalid, fmt::format("create partition {}: year {} out of range", name, m.year));
  }
  auto exists = s.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pg_class WHERE relname = $1)", Args(name));
  if (!exists) return FailWrap(exists.error(), fmt::format("check partition {}", name));
  bool found = false;
  if (auto st = exists->Scan(found); !st) return FailWrap(st.error(), fmt::format("check partition {}", name));
  // Returns before the log line, so the created message appears once per partition and not once
  // per call.
  if (found) return Ok();

  // Bounds are half-open, as PostgreSQL range partitions are: April 2031 takes
  // 2031-04-01T00:00:00Z and leaves 2031-05-01T00:00:00Z to the next month. The same two strings
  // select the rows to move, so partition and move agree.
  const std::string from = FormatRFC3339(MonthStart(m));
  const std::string to = FormatRFC3339(MonthStart(NextMonth(m)));
  const std::string def = fmt::format("{}_default", table.name);
  // The order matters. PostgreSQL refuses a new partition while an attached default holds rows in
  // its range, so the default is detached first; the rows are copied and then deleted, since
  // attaching it again fails if any of them remain. A row whose time column is NULL matches
  // neither comparison and stays in the default partition.
  const std::vector<std::string> ddl = {
      fmt::format("ALTER TABLE {} DETACH PARTITION {}", table.name, def),
      fmt::format("CREATE TABLE {} PARTITION OF {} FOR VALUES FROM ('{}') TO ('{}') "
                  "WITH (autovacuum_vacuum_scale_factor = 0.05, "
                  "autovacuum_analyze_scale_factor = 0.02)",
                  name, table.name, from, to),
      fmt::format("INSERT INTO {} SELECT * FROM {} WHERE {} >= '{}' AND {} < '{}'", name, def,
                  table.time_column, from, table.time_column, to),
      fmt::format("DELETE FROM {} WHERE {} >= '{}' AND {} < '{}'", def, table.time_column, from,
                  table.time_column, to),
      fmt::format("ALTER TABLE {} ATTACH PARTITION {} DEFAULT", table.name, def),
  };
  // One transaction for all five statements, so a failure after the detach, such as an overlapping
  // range, leaves the default partition attached and no rows moved.
  auto st = s.WithTx(ctx, [&](store::Store& tx_store) -> Status {
    // The statements must go through this store and not through s, which would run them outside
    // the transaction. The cast relies on WithTx handing back a store of this same class.
    auto& tx = static_cast<Store&>(tx_store);
    for (const auto& stmt : ddl) {
      if (auto tag = tx.Exec(ctx, stmt); !tag) return Fail(tag.error());
    }
    return Ok();
  });
  if (!st) return FailWrap(st.error(), fmt::format("create partition {}", name));
  s.Log().Info(table.created_message, {logging::String("partition", name)});
  return Ok();
}

}  // namespace

// The pointer is dereferenced unchecked, so the literal has to stay in kPartitionedTables.
Status Store::EnsureEventPartition(const Context& ctx, Time t) {
  return EnsurePartition(*this, ctx, *FindTable("topology_event"), t);
}

Status Store::EnsureUtilizationPartition(const Context& ctx, Time t) {
  return EnsurePartition(*this, ctx, *FindTable("utilization_history"), t);
}

// For the history tables split by valid_to. A listed table with another time column is refused
// too: "topology_event" is found but gives kInvalid.
Status Store::ensureValidToPartition(const Context& ctx, std::string_view table, Time t) {
  const PartitionedTable* found = FindTable(table);
  if (!found || found->time_column != "valid_to") {
    return Fail(Code::kInvalid, fmt::format("ensure partition of {}: not a bgp history table", table));
  }
  return EnsurePartition(*this, ctx, *found, t);
}

// Drops the count and passes on the error. A partition that could not be dropped does not make
// this fail; it shows in the log alone.
Status Store::DropExpiredPartitions(const Context& ctx, int64_t retention_days) {
  auto n = dropExpiredPartitionsForTable(ctx, "topology_event", retention_days);
  if (!n) return Fail(n.error());
  return Ok();
}

Status Store::DropExpiredUtilizationPartitions(const Context& ctx, int64_t retention_days) {
  auto n = dropExpiredPartitionsForTable(ctx, "utilization_history", retention_days);
  if (!n) return Fail(n.error());
  return Ok();
}

Result<int64_t> Store::dropExpiredPartitionsForTable(const Context& ctx, std::string_view table,
                                                     int64_t retention_days) {
  // Reads the clock once and hands it on, so all partitions of the run are judged against the same
  // cut-off.
  return dropExpiredPartitionsForTableAt(ctx, table, retention_days, Now());
}

// Lists the attached partitions, picks the expired months and drops them one by one, returning how
// many went. The time is a parameter so that a caller can fix the moment.
Result<int64_t> Store::dropExpiredPartitionsForTableAt(const Context& ctx, std::string_view table,
                                                       int64_t retention_days, Time now) {
  // Checked before the name is used to build SQL or to match partition names.
  if (!FindTable(table)) {
    return Fail(Code::kInvalid, fmt::format("list {} partitions: not a partitioned history table", table));
  }
  // The cut-off's month in UTC, the zone the partition bounds are written in.
  const Time cutoff_month = MonthStart(MonthOf(retentionCutoff(now, retention_days)));

  auto rows = Query(ctx,
                    "SELECT c.relname::text FROM pg_inherits i "
                    "JOIN pg_class c ON c.oid = i.inhrelid "
                    "WHERE i.inhparent = $1::regclass ORDER BY c.relname",
                    Args(table));
  if (!rows) return FailWrap(rows.error(), fmt::format("list {} partitions", table));
  // Names are gathered first and dropped after the whole list has been read, so an error while
  // scanning leaves every partition in place.
  std::vector<std::string> expired;
  const std::string def = fmt::format("{}_default", table);
  for (const Row& row : *rows) {
    std::string name;
    if (auto st = row.Scan(name); !st) return FailWrap(st.error(), "scan partition name");
    if (name == def) continue;
    auto m = ParsePartitionName(table, name);
    if (!m) continue;
    // Strictly before the cut-off's month: with a cut-off of 30 January, December goes and January
    // stays whole, although most of its days are past retention. Rows can therefore outlive
    // retention by up to a month, but none is dropped early.
    if (MonthStart(*m) < cutoff_month) expired.push_back(std::move(name));
  }
  int64_t dropped = 0;
  for (const auto& name : expired) {
    // The name matched "<table>_<digits>_<digits>", so it is a plain identifier.
    auto tag = Exec(ctx, fmt::format("DROP TABLE IF EXISTS {}", name));
    // A failed drop is logged and left out of the count, and the loop goes on, so one partition
    // that cannot be dropped does not hold up the rest.
    if (!tag) {
      log_.Error("failed to drop expired partition",
                 {logging::Err(tag.error()), logging::String("partition", name)});
      continue;
    }
    ++dropped;
    log_.Info("dropped expired partition", {logging::String("partition", name)});
  }
  return dropped;
}

}  // namespace lantix::store::postgres
