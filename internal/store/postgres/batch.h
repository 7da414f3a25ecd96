// Batch upserts: one multi-row INSERT ... ON CONFLICT DO UPDATE ... RETURNING per chunk
// of records instead of one statement per record, with the database-assigned identity
// and timestamps filled back into the caller's records.
//
// Every value is a bound parameter; the statement text holds only fixed column names,
// casts, numbered placeholders and the ordinal of each tuple (a number the store
// writes itself), so no caller text ever becomes SQL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/store/postgres/db.h"

namespace lantix::store::postgres {

class Store;

// PostgreSQL's limit on the bind parameters of one statement.
inline constexpr size_t kMaxBindParams = 65535;

// Records per statement for `params_per_record` parameters a record (65535 div k).
constexpr size_t BatchChunkSize(size_t params_per_record) {
  return params_per_record == 0 ? 0 : kMaxBindParams / params_per_record;
}

// The chunking rules every batch follows: an empty list does nothing; a list of one
// goes to `single`; otherwise consecutive slices of at most `chunk` records go to
// `batch` in list order (a last slice of one to `single`). The first failure ends it;
// earlier slices stay written unless the caller's transaction rolls back.
template <typename T>
Status UpsertInChunks(std::span<T* const> records, size_t chunk,
                      const std::function<Status(T&)>& single,
                      const std::function<Status(std::span<T* const>)>& batch) {
  if (records.empty()) return Ok();
  if (chunk == 0) chunk = 1;
  for (size_t start = 0; start < records.size(); start += chunk) {
    auto slice = records.subspan(start, std::min(chunk, records.size() - start));
    Status st = slice.size() == 1 ? single(*slice[0]) : batch(slice);
    if (!st) return st;
  }
  return Ok();
}

// One placeholder a column: a template in which "{}" stands for "$n", such as
// "{}::cidr", "{}::uuid" or "NULLIF({}::text, '')::inet". Templates are fixed text
// of the store, never caller input.
struct BatchColumn {
  std::string_view name;
  std::string_view placeholder = "{}";
};

// "(<col 1 of record 0>, ..., <col k>[, 0]), (<record 1>[, 1]), ..." with placeholders
// numbered from `first_param` record after record; with `ordinals` each tuple ends
// with its record number written as a literal.
std::string BatchValues(size_t n, std::span<const BatchColumn> columns, size_t first_param,
                        bool ordinals);

// The ordinal form of a batch upsert statement.
struct OrdinalUpsert {
  std::string_view table;
  std::vector<BatchColumn> columns;  // inserted columns, in tuple and argument order
  // The conflict clause, "ON CONFLICT (a, b) DO UPDATE SET ...".
  std::string_view on_conflict;
  // Conflict-key columns: returned by the insert and joined back to the input.
  std::vector<std::string_view> key_columns;
  // Keys that may be NULL are compared with IS NOT DISTINCT FROM.
  std::vector<std::string_view> nullable_key_columns;
};

// WITH input (<columns>, ordinal) AS MATERIALIZED (VALUES ...),
//      written AS (INSERT INTO <table> (<columns>) SELECT <columns> FROM input
//                  ORDER BY ordinal <on_conflict> RETURNING id, first_seen, last_seen, <keys>)
// SELECT written.id::text, written.first_seen, written.last_seen, input.ordinal
// FROM written JOIN input ON <keys match>
std::string BuildOrdinalUpsert(const OrdinalUpsert& shape, size_t n);

// The rows of a batch as one array per column instead of a VALUES list: the text and
// plan of the statement stay the same whatever the batch's size (a VALUES list of
// thousands of rows cost the server more to parse and plan than to write them).
//
// "SELECT <column 1's template over v.c1>, ..., v.ord - 1 AS ordinal
//  FROM unnest($p::text[], ...) WITH ORDINALITY AS v(c1, ..., ck, ord)", parameters
// numbered from `first_param`. Each column travels as text and meets the cast of its
// template, so every value is read by the same input function as in the VALUES form.
std::string BatchArraysSelect(std::span<const BatchColumn> columns, size_t first_param);

// Values bound record after record, `columns` a record (as for BatchValues), turned
// into one binary text array a column: a NULL stays NULL, a text stays the same bytes
// (no quoting an element could be misread by). A value the VALUES form would have
// refused (a NUL byte) is refused with the same error, naming its place in that form
// (the VALUES form's parameters numbered from `first_param`).
Result<Args> BatchColumnArrays(const Args& rows, size_t columns, size_t first_param = 1);

// The ordinal upsert of BuildOrdinalUpsert with its input as BatchArraysSelect: the
// same rows in, the same rows back, one text array a column as its parameters.
std::string BuildOrdinalUpsertArrays(const OrdinalUpsert& shape);

// Receives one checked result row: the input record at `ordinal` gets these values.
using AssignReturning =
    std::function<void(size_t ordinal, const std::string& id, Time first_seen, Time last_seen)>;

// Reads the rows (id text, first_seen, last_seen, ordinal) of an ordinal batch for n
// records. Every ordinal must lie in 0..n-1 and come once, every ID be non-empty and
// come once, and there must be n rows; only when all rows passed is `assign` called,
// for each row in arrival order, so a failure leaves every record unchanged. Errors:
// "scan route batch result: ...", "route batch: invalid or repeated result ordinal",
// "route batch: empty or repeated result ID", "route batch: missing N result(s)".
Status assignRouteReturning(const Rows& rows, size_t n, const AssignReturning& assign);

// Runs one ordinal statement and maps its rows back. A statement that cannot be sent
// (no connection, cancelled) fails with "<phrase>: ..."; an error the server reports
// for the statement (a constraint, two records with one conflict key) is returned as
// it is.
Status RunOrdinalUpsert(const Context& ctx, Store& store, std::string_view sql, const Args& args,
                        size_t n, std::string_view phrase, const AssignReturning& assign);

// The whole ordinal batch for one kind of record: chunking by the parameter budget
// (or `chunk` when non-zero), the single-row upsert for lists and last slices of
// one, one statement per slice (its columns as arrays), and the mapping of the
// results.
template <typename T>
struct OrdinalBatch {
  OrdinalUpsert shape;
  std::string_view phrase;  // "upsert stub networks batch"
  // Appends the record's values in column order.
  std::function<void(Args&, const T&)> bind;
  // The single-row upsert, which fills the same fields.
  std::function<Status(const Context&, Store&, T&)> single;
  // Stores the returned identity and times in the record.
  std::function<void(T&, const std::string& id, Time first_seen, Time last_seen)> fill;
  size_t chunk = 0;

  Status Run(const Context& ctx, Store& store, std::span<T* const> records) const {
    const size_t k = shape.columns.size();
    const size_t size = chunk ? chunk : BatchChunkSize(k);
    return UpsertInChunks<T>(
        records, size, [&](T& r) { return single(ctx, store, r); },
        [&](std::span<T* const> slice) -> Status {
          Args args;
          args.Reserve(slice.size() * k);
          for (T* r : slice) bind(args, *r);
          auto arrays = BatchColumnArrays(args, k);
          if (!arrays) return FailWrap(arrays.error(), phrase);
          return RunOrdinalUpsert(ctx, store, BuildOrdinalUpsertArrays(shape), *arrays,
                                  slice.size(), phrase,
                                  [&](size_t ordinal, const std::string& id, Time first, Time last) {
                                    fill(*slice[ordinal], id, first, last);
                                  });
        });
  }
};

}  // namespace lantix::store::postgres
