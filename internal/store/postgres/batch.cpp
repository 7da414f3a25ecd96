/*
 * Builds the SQL text and arguments of multi-row upserts and maps the rows that come back to the
 * caller's records by ordinal. Two forms of the statement share the tail from OrdinalUpsertRest:
 * BuildOrdinalUpsert puts a VALUES list before it, BuildOrdinalUpsertArrays a select over unnested
 * arrays. BatchColumnArrays turns record-ordered arguments into the one array per column that the
 * second form binds. RunOrdinalUpsert sends either statement and passes its rows to
 * assignRouteReturning. The column order of the shape must match the order in which the values
 * were bound, since parameters are matched by position alone.
 */
#include "internal/store/postgres/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// A column's value in its placeholder template: the "{}" in the template (a cast
// around it, say) replaced by the value; a template without one is the value alone.
void AppendPlaceholder(std::string& out, std::string_view tmpl, std::string_view value) {
  const size_t at = tmpl.find("{}");
  if (at == std::string_view::npos) {
    out += value;
    return;
  }
  out.append(tmpl.substr(0, at));
  out += value;
  // The 2 skips the "{}" itself. Only the first "{}" is replaced: "NULLIF({}::text, '')::inet"
  // with "$3" gives "NULLIF($3::text, '')::inet".
  out.append(tmpl.substr(at + 2));
}

}  // namespace

std::string BatchValues(size_t n, std::span<const BatchColumn> columns, size_t first_param,
                        bool ordinals) {
  std::string out;
  // About 16 characters a placeholder with its cast and separator.
  out.reserve(n * (columns.size() * 16 + 12));
  // The number runs on across records and is not reset per tuple: with 3 columns and first_param
  // 2, record 1 starts at $5.
  size_t param = first_param;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out.push_back('(');
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) out += ", ";
      AppendPlaceholder(out, columns[c].placeholder, fmt::format("${}", param++));
    }
    if (ordinals) fmt::format_to(std::back_inserter(out), ", {}", i);
    out.push_back(')');
  }
  return out;
}

namespace {

// The column list of an insert, "a, b, c".
std::string ColumnNames(std::span<const BatchColumn> columns) {
  std::string cols;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) cols += ", ";
    cols.append(columns[c].name);
  }
  return cols;
}

// The statement after the input's rows: the insert in ordinal order with its conflict
// clause, and the join of what it wrote back to the input by the conflict key.
std::string OrdinalUpsertRest(const OrdinalUpsert& shape, const std::string& cols) {
  std::string keys;
  std::string join;
  for (size_t k = 0; k < shape.key_columns.size(); ++k) {
    std::string_view key = shape.key_columns[k];
    if (k) {
      keys += ", ";
      join += " AND ";
    }
    keys.append(key);
    bool nullable = std::find(shape.nullable_key_columns.begin(), shape.nullable_key_columns.end(),
                              key) != shape.nullable_key_columns.end();
    // With "=", a NULL key would match nothing, not even the NULL it was inserted from. The join
    // would drop that row, and assignRouteReturning would then report a missing result.
    join += fmt::format("written.{} {} input.{}", key, nullable ? "IS NOT DISTINCT FROM" : "=", key);
  }
  // The leading ")" closes the parenthesis that both callers leave open after "AS MATERIALIZED (".
  // The keys are in RETURNING only so that the join can find each written row's input record,
  // because RETURNING cannot give back the ordinal, which is not a column of the table.
  return fmt::format(
      "),\nwritten AS (\n  INSERT INTO {} ({})\n  SELECT {} FROM input ORDER BY ordinal\n"
      "  {}\n  RETURNING id, first_seen, last_seen, {}\n)\n"
      "SELECT written.id::text, written.first_seen, written.last_seen, input.ordinal\n"
      "FROM written JOIN input ON {}",
      shape.table, cols, cols, shape.on_conflict, keys, join);
}

}  // namespace

std::string BuildOrdinalUpsert(const OrdinalUpsert& shape, size_t n) {
  const std::string cols = ColumnNames(shape.columns);
  std::string sql;
  sql.reserve(n * (shape.columns.size() * 16 + 12) + 512);
  fmt::format_to(std::back_inserter(sql), "WITH input ({}, ordinal) AS MATERIALIZED (VALUES ", cols);
  sql += BatchValues(n, shape.columns, 1, true);
  sql += OrdinalUpsertRest(shape, cols);
  return sql;
}

std::string BatchArraysSelect(std::span<const BatchColumn> columns, size_t first_param) {
  std::string select = "SELECT ";
  std::string arrays, names;
  for (size_t c = 0; c < columns.size(); ++c) {
    AppendPlaceholder(select, columns[c].placeholder, fmt::format("v.c{}", c + 1));
    select += ", ";
    if (c) arrays += ", ";
    fmt::format_to(std::back_inserter(arrays), "${}::text[]", first_param + c);
    fmt::format_to(std::back_inserter(names), "c{}, ", c + 1);
  }
  // WITH ORDINALITY counts from 1, so 1 is taken off to get the record's index. Columns "{}::cidr"
  // and "{}" give "SELECT v.c1::cidr, v.c2, v.ord - 1 AS ordinal FROM unnest($1::text[],
  // $2::text[]) WITH ORDINALITY AS v(c1, c2, ord)".
  fmt::format_to(std::back_inserter(select), "v.ord - 1 AS ordinal FROM unnest({}) WITH ORDINALITY AS v({}ord)",
                 arrays, names);
  return select;
}

Result<Args> BatchColumnArrays(const Args& rows, size_t columns, size_t first_param) {
  // The zero test must come first, as it guards the modulo and the division below.
  if (columns == 0 || rows.size() % columns != 0)
    return Fail(Code::kInternal, "batch arrays: the values do not fill whole records");
  const size_t n = rows.size() / columns;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows.IsBinary(i))
      return Fail(Code::kInternal, fmt::format("batch arrays: argument ${} is not text", i + 1));
    if (!rows.IsNull(i) && !pgbinary::TextFits(rows.Value(i)))
      return Fail(Code::kInvalid, fmt::format("argument ${} holds a NUL byte", i + first_param));
  }
  Args out;
  out.Reserve(columns);
  for (size_t c = 0; c < columns; ++c) {
    pgbinary::ArrayWriter w(pgbinary::kTextOID, n, 24);
    for (size_t r = 0; r < n; ++r) {
      // Transposes records to columns: with 2 columns, the values a, b, c, d become the arrays {a,
      // c} and {b, d}.
      const size_t i = r * columns + c;
      if (rows.IsNull(i)) {
        w.Null();
      } else {
        w.Raw(rows.Value(i));
      }
    }
    out.AddBinary(w.Finish());
  }
  return out;
}

std::string BuildOrdinalUpsertArrays(const OrdinalUpsert& shape) {
  const std::string cols = ColumnNames(shape.columns);
  return fmt::format("WITH input ({}, ordinal) AS MATERIALIZED ({}", cols, BatchArraysSelect(shape.columns, 1)) +
         OrdinalUpsertRest(shape, cols);
}

Status assignRouteReturning(const Rows& rows, size_t n, const AssignReturning& assign) {
  struct Kept {
    size_t ordinal;
    std::string id;
    Time first_seen;
    Time last_seen;
  };
  std::vector<bool> seen_ordinals(n, false);
  std::unordered_set<std::string> seen_ids;
  seen_ids.reserve(n);
  std::vector<Kept> kept;
  kept.reserve(std::min(n, rows.size()));
  for (Row row : rows) {
    std::string id;
    Time first{}, last{};
    int64_t ordinal = 0;
    if (auto st = row.Scan(id, first, last, ordinal); !st)
      return FailWrap(st.error(), "scan route batch result");
    // The order of the tests matters: a negative ordinal is caught before the cast to unsigned,
    // and the range is checked before the ordinal indexes seen_ordinals.
    if (ordinal < 0 || static_cast<uint64_t>(ordinal) >= n || seen_ordinals[ordinal])
      return Fail(Code::kInternal, "route batch: invalid or repeated result ordinal");
    if (id.empty() || seen_ids.contains(id))
      return Fail(Code::kInternal, "route batch: empty or repeated result ID");
    seen_ordinals[ordinal] = true;
    seen_ids.insert(id);
    kept.push_back({static_cast<size_t>(ordinal), std::move(id), first, last});
  }
  // Accepted ordinals are distinct and below n, so there can never be more than n rows here.
  // Reaching n therefore means that every record has exactly one result.
  if (kept.size() < n)
    return Fail(Code::kInternal, fmt::format("route batch: missing {} result(s)", n - kept.size()));
  for (const auto& k : kept) assign(k.ordinal, k.id, k.first_seen, k.last_seen);
  return Ok();
}

Status RunOrdinalUpsert(const Context& ctx, Store& store, std::string_view sql, const Args& args,
                        size_t n, std::string_view phrase, const AssignReturning& assign) {
  auto rows = store.Query(ctx, sql, args);
  if (!rows) {
    // The server's verdict on the statement comes back as it is; a statement that
    // never reached the server carries the batch's phrase.
    if (!SQLState(rows.error()).empty()) return Fail(rows.error());
    return FailWrap(rows.error(), phrase);
  }
  return assignRouteReturning(*rows, n, assign);
}

}  // namespace lantix::store::postgres
