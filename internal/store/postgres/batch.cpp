#include "internal/store/postgres/batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

std::string BatchValues(size_t n, std::span<const BatchColumn> columns, size_t first_param,
                        bool ordinals) {
  std::string out;
  // About 16 characters a placeholder with its cast and separator.
  out.reserve(n * (columns.size() * 16 + 12));
  size_t param = first_param;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out.push_back('(');
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) out += ", ";
      std::string ph = fmt::format("${}", param++);
      std::string_view tmpl = columns[c].placeholder;
      size_t at = tmpl.find("{}");
      if (at == std::string_view::npos) {
        out += ph;
      } else {
        out.append(tmpl.substr(0, at));
        out += ph;
        out.append(tmpl.substr(at + 2));
      }
    }
    if (ordinals) fmt::format_to(std::back_inserter(out), ", {}", i);
    out.push_back(')');
  }
  return out;
}

std::string BuildOrdinalUpsert(const OrdinalUpsert& shape, size_t n) {
  std::string cols;
  for (size_t c = 0; c < shape.columns.size(); ++c) {
    if (c) cols += ", ";
    cols.append(shape.columns[c].name);
  }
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
    join += fmt::format("written.{} {} input.{}", key, nullable ? "IS NOT DISTINCT FROM" : "=", key);
  }
  std::string sql;
  sql.reserve(n * (shape.columns.size() * 16 + 12) + 512);
  fmt::format_to(std::back_inserter(sql), "WITH input ({}, ordinal) AS MATERIALIZED (VALUES ", cols);
  sql += BatchValues(n, shape.columns, 1, true);
  fmt::format_to(std::back_inserter(sql),
                 "),\nwritten AS (\n  INSERT INTO {} ({})\n  SELECT {} FROM input ORDER BY ordinal\n"
                 "  {}\n  RETURNING id, first_seen, last_seen, {}\n)\n"
                 "SELECT written.id::text, written.first_seen, written.last_seen, input.ordinal\n"
                 "FROM written JOIN input ON {}",
                 shape.table, cols, cols, shape.on_conflict, keys, join);
  return sql;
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
    if (ordinal < 0 || static_cast<uint64_t>(ordinal) >= n || seen_ordinals[ordinal])
      return Fail(Code::kInternal, "route batch: invalid or repeated result ordinal");
    if (id.empty() || seen_ids.contains(id))
      return Fail(Code::kInternal, "route batch: empty or repeated result ID");
    seen_ordinals[ordinal] = true;
    seen_ids.insert(id);
    kept.push_back({static_cast<size_t>(ordinal), std::move(id), first, last});
  }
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
