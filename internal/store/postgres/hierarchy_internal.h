// Package-private helpers of the hierarchy operations: the column lists that read
// each hierarchy record, their scanners, and the query shapes the operations share.
// Every SQL text here is fixed; values travel only as bound parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/collector.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/postgres/db.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres::hierarchy {

// Reads the columns of one row left to right, so that several records can be read
// from one joined row one after another.
class ColumnReader {
 public:
  explicit ColumnReader(Row row) : row_(row) {}

  template <typename... T>
  Status Read(T&... out) {
    Status st = Ok();
    (void)(((st = row_.ScanOne(col_++, out)).has_value()) && ...);
    return st;
  }
  // Whether the column `offset` places ahead is NULL (a left-joined record is absent
  // when its ID is).
  bool NullAhead(size_t offset = 0) const { return row_.IsNull(col_ + offset); }
  void Skip(size_t n) { col_ += n; }

 private:
  Row row_;
  size_t col_ = 0;
};

// The area label as stored for an instance of `protocol`. An OSPF area is a 32-bit
// value, stored in its dotted form however it was written ("0" and "0.0.0.0" are one
// area, "4294967295" is "255.255.255.255"), so that every writer finds the same row;
// a decimal beyond 32 bits is an Invalid error. Other protocols' labels stay as given.
Result<std::string> NormalizeAreaID(std::string_view protocol, const std::string& area_id);

// The same for an area of the protocol instance `protocol_instance_id` (its protocol
// read from the store); an unknown instance leaves the label as given.
Result<std::string> NormalizeAreaIDFor(Store& s, const Context& ctx, const std::string& protocol_instance_id,
                                       const std::string& area_id);

// "<alias>.id::text, ..." in the order the scanners below read. Null descriptions,
// names, route distinguishers and router IDs read as empty text; a null no_summary
// reads false.
std::string NetworkColumns(std::string_view alias);
std::string ASColumns(std::string_view alias);
std::string RoutingDomainColumns(std::string_view alias);
std::string ProtocolInstanceColumns(std::string_view alias);
std::string AreaColumns(std::string_view alias);

inline constexpr size_t kNetworkColumnCount = 26;
inline constexpr size_t kASColumnCount = 7;
inline constexpr size_t kRoutingDomainColumnCount = 9;
inline constexpr size_t kProtocolInstanceColumnCount = 10;
inline constexpr size_t kAreaColumnCount = 9;

// "SELECT <columns> FROM <table> <alias> " with the aliases n, s, d, p and a.
const std::string& NetworkSelect();
const std::string& ASSelect();
const std::string& RoutingDomainSelect();
const std::string& ProtocolInstanceSelect();
const std::string& AreaSelect();

Status ScanNetwork(ColumnReader& r, Network& n);
Status ScanAS(ColumnReader& r, AutonomousSystem& as);
Status ScanRoutingDomain(ColumnReader& r, RoutingDomain& d);
Status ScanProtocolInstance(ColumnReader& r, ProtocolInstance& pi);
Status ScanArea(ColumnReader& r, Area& a);

// Runs a list query: a failed statement is wrapped in `query_phrase`, an unreadable
// row in `scan_phrase`; no rows give an empty list.
template <typename T, typename ScanFn>
Result<std::vector<T>> QueryList(Store& s, const Context& ctx, std::string_view sql,
                                 const Args& args, std::string_view query_phrase,
                                 std::string_view scan_phrase, ScanFn&& scan) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), query_phrase);
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    ColumnReader r(row);
    T v{};
    if (auto st = scan(r, v); !st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(v));
  }
  return out;
}

// A list of one text column.
Result<std::vector<std::string>> QueryTexts(Store& s, const Context& ctx, std::string_view sql,
                                            const Args& args, std::string_view query_phrase,
                                            std::string_view scan_phrase);

// Runs a one-row read: no row gives NotFound ("entity not found"), and every failure
// is wrapped in `phrase`.
template <typename T, typename ScanFn>
Result<T> QueryOne(Store& s, const Context& ctx, std::string_view sql, const Args& args,
                   const std::string& phrase, ScanFn&& scan) {
  auto rows = s.QueryRow(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  ColumnReader r((*rows)[0]);
  T v{};
  if (auto st = scan(r, v); !st) return FailWrap(st.error(), phrase);
  return v;
}

// Runs an update or delete of one row: a failed statement is wrapped in `phrase`; a
// statement that matched no row fails with exactly "entity not found".
Status ExecOne(Store& s, const Context& ctx, std::string_view sql, const Args& args,
               std::string_view phrase);

// Fails (Invalid, "<phrase>: parent ...") when `parent_id` would put the domain on a
// loop of parent links (the parent is the domain itself or lies below it) or belongs
// to another AS than the domain: the stored domain's AS when `domain_id` is given (an
// update), else `as_id` (a create). Nothing to check without a parent; a parent or
// domain that does not exist is left to the statement that follows.
Status CheckDomainParent(Store& s, const Context& ctx, const std::optional<std::string>& parent_id,
                         const std::optional<std::string>& domain_id,
                         const std::optional<std::string>& as_id, std::string_view phrase);

// The IS-IS bootstrap status the tree shows on a bootstrap's parent recorder, read
// from the recorder's state document; none when the document is empty, does not
// decode, was written for another configuration version (or `config_version` is 0),
// or has no "bootstrap".
std::optional<ISISBootstrapStatus> parseISISBootstrapStatus(std::string_view raw_state,
                                                            int64_t config_version);

}  // namespace lantix::store::postgres::hierarchy
