// Statement arguments, result rows and the database error conventions of the
// PostgreSQL store. Every statement binds its values as numbered parameters ($1, $2,
// ...) through Args; no value is ever written into the SQL text.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace pqxx {
class result;
}

namespace lantix::store::postgres {

// The positional arguments of one statement, sent in PostgreSQL's text format. Casts
// belong in the SQL text ("$1::uuid", "$2::inet[]"). Absent optionals and AddNull bind
// SQL NULL; an empty text binds the empty text (callers that mean NULL say so).
// AddBinary sends a value in the binary format of the type its cast names instead; the
// arguments of one statement are either all text or all binary.
class Args {
 public:
  Args() = default;
  template <typename... T>
  explicit Args(const T&... values) {
    Reserve(sizeof...(values));
    (Add(values), ...);
  }

  void Reserve(size_t n) {
    values_.reserve(n);
    null_.reserve(n);
    binary_.reserve(n);
  }

  Args& AddNull();
  Args& Add(std::nullopt_t) { return AddNull(); }
  Args& Add(std::string_view v);
  Args& Add(const std::string& v) { return Add(std::string_view(v)); }
  // Takes the text over instead of copying it (a record of megabytes).
  Args& Add(std::string&& v) { return Push(std::move(v)); }
  Args& Add(const char* v) { return v ? Add(std::string_view(v)) : AddNull(); }
  Args& Add(bool v);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Args& Add(T v) {
    if constexpr (std::is_signed_v<T>) return AddInt(static_cast<int64_t>(v));
    else return AddUint(static_cast<uint64_t>(v));
  }
  Args& Add(double v);
  // RFC 3339 text, which timestamptz accepts.
  Args& Add(Time v);
  template <typename T>
  Args& Add(const std::optional<T>& v) {
    return v ? Add(*v) : AddNull();
  }
  // Array literals for "$n::text[]", "$n::uuid[]", "$n::inet[]", "$n::bigint[]", ...
  Args& Add(const std::vector<std::string>& v);
  Args& Add(const std::vector<int64_t>& v);
  Args& Add(const std::vector<int32_t>& v);
  Args& Add(const std::vector<int16_t>& v);
  Args& Add(const std::vector<uint16_t>& v);
  // "$n::integer[]" / "$n::bigint[]" whose absent elements are NULL.
  Args& Add(const std::vector<std::optional<int64_t>>& v);
  // "$n::timestamptz[]": each element as RFC 3339 text.
  Args& Add(const std::vector<Time>& v);
  // Raw bytes for a "$n::bytea" parameter.
  Args& AddBytes(std::string_view bytes);
  // Raw byte strings for a "$n::bytea[]" parameter.
  Args& AddBytesArray(const std::vector<std::string>& elements);
  // A value already in PostgreSQL's binary format for the type of its cast (see
  // pgbinary.h for arrays).
  Args& AddBinary(std::string bytes);

  size_t size() const { return values_.size(); }
  bool IsNull(size_t i) const { return null_[i]; }
  bool IsBinary(size_t i) const { return binary_[i]; }
  const std::string& Value(size_t i) const { return values_[i]; }

 private:
  Args& AddInt(int64_t v);
  Args& AddUint(uint64_t v);
  Args& Push(std::string v);
  std::vector<std::string> values_;
  std::vector<bool> null_;
  std::vector<bool> binary_;
};

class Rows;

// One field of a row as the scanners read it: its text, or that it is NULL, or that
// the row has no such column. The text points into the Rows it came from.
struct Cell {
  std::string_view text;
  bool null = false;
  bool missing = false;
};

// One row of a Rows; valid while the Rows it came from lives.
class Row {
 public:
  size_t size() const;
  bool IsNull(size_t col) const;
  // The column's text form ("" for NULL).
  std::string_view Text(size_t col) const;

  // Reads the columns in order into the targets: std::string, bool, integers (range
  // checked), double, Time, std::vector<std::string> / <int64_t> / <int32_t> /
  // <int16_t> (arrays), and std::optional of each of them (NULL gives no value). NULL
  // into a non-optional target, a value of the wrong form or too few columns fails
  // with an Internal error naming the column. The row's fields are looked up once
  // for the whole call.
  template <typename... T>
  Status Scan(T&... out) const {
    std::array<Cell, sizeof...(T)> cells{};
    Load(cells.data(), cells.size());
    size_t col = 0;
    Status st = Ok();
    // Stops at the first column that fails.
    (void)(((st = ScanCell(col, cells[col], out)), ++col, st.has_value()) && ...);
    return st;
  }

  // One column into one target, of any type Scan reads.
  template <typename T>
  Status ScanOne(size_t col, T& out) const {
    return ScanCell(col, CellAt(col), out);
  }

 private:
  Status ScanCell(size_t col, const Cell& cell, std::string& out) const;
  Status ScanCell(size_t col, const Cell& cell, bool& out) const;
  Status ScanCell(size_t col, const Cell& cell, int64_t& out) const;
  Status ScanCell(size_t col, const Cell& cell, uint64_t& out) const;
  Status ScanCell(size_t col, const Cell& cell, double& out) const;
  Status ScanCell(size_t col, const Cell& cell, Time& out) const;
  Status ScanCell(size_t col, const Cell& cell, std::vector<std::string>& out) const;
  Status ScanCell(size_t col, const Cell& cell, std::vector<int64_t>& out) const;
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t> && !std::same_as<T, uint64_t>)
  Status ScanCell(size_t col, const Cell& cell, T& out) const {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      if (auto st = ScanCell(col, cell, v); !st) return st;
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return OutOfRange(col);
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      if (auto st = ScanCell(col, cell, v); !st) return st;
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return OutOfRange(col);
      out = static_cast<T>(v);
    }
    return Ok();
  }
  template <std::integral T>
    requires(!std::same_as<T, int64_t>)
  Status ScanCell(size_t col, const Cell& cell, std::vector<T>& out) const {
    std::vector<int64_t> wide;
    if (auto st = ScanCell(col, cell, wide); !st) return st;
    out.clear();
    out.reserve(wide.size());
    for (int64_t v : wide) {
      bool fits;
      if constexpr (std::is_signed_v<T>) {
        fits = v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
               v <= static_cast<int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
      }
      if (!fits) return OutOfRange(col);
      out.push_back(static_cast<T>(v));
    }
    return Ok();
  }
  template <typename T>
  Status ScanCell(size_t col, const Cell& cell, std::optional<T>& out) const {
    if (cell.null && !cell.missing) {
      out.reset();
      return Ok();
    }
    T v{};
    if (auto st = ScanCell(col, cell, v); !st) return st;
    out = std::move(v);
    return Ok();
  }

  friend class Rows;
  Row(const pqxx::result* res, size_t index) : res_(res), index_(index) {}
  // The first `n` fields of the row, in one pass over it (missing ones marked).
  void Load(Cell* cells, size_t n) const;
  Cell CellAt(size_t col) const;
  Status OutOfRange(size_t col) const;
  const pqxx::result* res_;
  size_t index_;
};

// The rows of one statement, fully received. Cheap to copy (shared).
class Rows {
 public:
  Rows();
  explicit Rows(std::shared_ptr<const pqxx::result> res);

  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(res_.get(), i); }
  // Rows the statement inserted, updated or deleted (its command tag's count).
  int64_t RowsAffected() const;
  // Scans the first row; fails when there is none.
  template <typename... T>
  Status Scan(T&... out) const {
    if (empty()) return Fail(Code::kInternal, "scan: no row");
    return (*this)[0].Scan(out...);
  }

  class iterator {
   public:
    iterator(const pqxx::result* res, size_t i) : res_(res), i_(i) {}
    Row operator*() const { return Row(res_, i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const pqxx::result* res_;
    size_t i_;
  };
  iterator begin() const { return iterator(res_.get(), 0); }
  iterator end() const { return iterator(res_.get(), size()); }

  // The underlying client result, for code that reads it with libpqxx directly.
  const pqxx::result& raw() const { return *res_; }

 private:
  std::shared_ptr<const pqxx::result> res_;
};

// The outcome of Exec: the number of rows the statement changed.
struct CommandTag {
  int64_t rows_affected = 0;
  int64_t RowsAffected() const { return rows_affected; }
};

// ---- database errors ----
//
// A failure reported by the server reads "ERROR: <message> (SQLSTATE <code>)"; the
// code maps to a lantix Code:
//   23505 unique_violation                        Duplicate
//   40P01 deadlock, 40001 serialization failure   Conflict (retryable)
//   class 08, 57P01-57P03, lost connections       Unavailable
//   57014 query cancelled by the caller's context Canceled / DeadlineExceeded
//   42501 insufficient privilege                  PermissionDenied
//   anything else                                 Internal
// Class 22 (data) and the other class 23 (integrity) states are Internal too: the
// code that handed the value over decides whether it was the caller's.
// Wrapping keeps the trailing "(SQLSTATE ...)", so SQLState works on wrapped errors.

// The code of a SQLSTATE, as in the table above.
Code CodeForSQLState(std::string_view sqlstate);
// The SQLSTATE that ends the message of a database error, or "" for other errors.
std::string SQLState(const Error& err);
// True for a deadlock (40P01) or a serialization failure (40001): the whole
// transaction may be run again.
bool IsRetryable(const Error& err);

// What a one-row read returns when the statement returned no row: NotFound
// "entity not found". Store operations wrap it with their phrase.
Error ErrNoRows();
// True for ErrNoRows however wrapped (any NotFound error).
bool IsNoRows(const Error& err);

// `message` with every occurrence of the password of `url` (a "postgres://" URL or a
// "key=value" connection string, raw or percent-decoded) replaced by "xxxxx".
std::string ScrubPassword(std::string message, std::string_view url);

}  // namespace lantix::store::postgres
