#include "internal/store/postgres/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <pqxx/pqxx>

#include "internal/store/errors.h"
#include "internal/store/postgres/db_internal.h"
#include "internal/store/session_limits.h"

namespace lantix::store::postgres {

// ---- Args ----

Args& Args::Push(std::string v) {
  values_.push_back(std::move(v));
  null_.push_back(false);
  binary_.push_back(false);
  return *this;
}

Args& Args::AddNull() {
  values_.emplace_back();
  null_.push_back(true);
  binary_.push_back(false);
  return *this;
}

Args& Args::AddBinary(std::string bytes) {
  values_.push_back(std::move(bytes));
  null_.push_back(false);
  binary_.push_back(true);
  return *this;
}

Args& Args::Add(std::string_view v) { return Push(std::string(v)); }
Args& Args::Add(bool v) { return Push(v ? "true" : "false"); }
Args& Args::AddInt(int64_t v) { return Push(std::to_string(v)); }
Args& Args::AddUint(uint64_t v) { return Push(std::to_string(v)); }

Args& Args::Add(double v) {
  if (std::isnan(v)) return Push("NaN");
  if (std::isinf(v)) return Push(v > 0 ? "Infinity" : "-Infinity");
  return Push(fmt::format("{}", v));  // shortest text that reads back to the same value
}

Args& Args::Add(Time v) { return Push(FormatRFC3339(v)); }

namespace {

void AppendQuotedElement(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

template <typename T>
std::string IntArrayLiteral(const std::vector<T>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(v[i]);
  }
  out.push_back('}');
  return out;
}

}  // namespace

Args& Args::Add(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    AppendQuotedElement(out, v[i]);
  }
  out.push_back('}');
  return Push(std::move(out));
}
Args& Args::Add(const std::vector<int64_t>& v) { return Push(IntArrayLiteral(v)); }
Args& Args::Add(const std::vector<int32_t>& v) { return Push(IntArrayLiteral(v)); }
Args& Args::Add(const std::vector<int16_t>& v) { return Push(IntArrayLiteral(v)); }
Args& Args::Add(const std::vector<uint16_t>& v) { return Push(IntArrayLiteral(v)); }

namespace {

// bytea's hex input form, "\\x0a1b...", appended to `out`.
void AppendHexBytes(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

}  // namespace

Args& Args::AddBytes(std::string_view bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 2);
  AppendHexBytes(out, bytes);
  return Push(std::move(out));
}

Args& Args::AddBytesArray(const std::vector<std::string>& elements) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out.push_back(',');
    // Quoted, so the backslash of the hex form is itself escaped inside the literal.
    std::string hex;
    hex.reserve(2 + elements[i].size() * 2);
    AppendHexBytes(hex, elements[i]);
    AppendQuotedElement(out, hex);
  }
  out.push_back('}');
  return Push(std::move(out));
}

Args& Args::Add(const std::vector<std::optional<int64_t>>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    out += v[i] ? std::to_string(*v[i]) : std::string("NULL");
  }
  out.push_back('}');
  return Push(std::move(out));
}

Args& Args::Add(const std::vector<Time>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    AppendQuotedElement(out, FormatRFC3339(v[i]));
  }
  out.push_back('}');
  return Push(std::move(out));
}

// ---- Row / Rows ----

Rows::Rows() : res_(std::make_shared<const pqxx::result>()) {}
Rows::Rows(std::shared_ptr<const pqxx::result> res) : res_(std::move(res)) {}
size_t Rows::size() const { return res_->size(); }
int64_t Rows::RowsAffected() const { return static_cast<int64_t>(res_->affected_rows()); }

size_t Row::size() const { return res_->columns(); }

bool Row::IsNull(size_t col) const {
  return (*res_)[static_cast<pqxx::result::size_type>(index_)][static_cast<pqxx::row::size_type>(col)]
      .is_null();
}

std::string_view Row::Text(size_t col) const {
  auto f = (*res_)[static_cast<pqxx::result::size_type>(index_)][static_cast<pqxx::row::size_type>(col)];
  if (f.is_null()) return {};
  return std::string_view(f.c_str(), f.size());
}

namespace {

std::string ColumnName(const pqxx::result* res, size_t col) {
  if (col >= res->columns()) return std::to_string(col);
  const char* name = res->column_name(static_cast<pqxx::row::size_type>(col));
  return name ? std::string(name) : std::to_string(col);
}

}  // namespace

Status Row::OutOfRange(size_t col) const {
  return Fail(Code::kInternal,
              fmt::format("scan column {}: value out of range", ColumnName(res_, col)));
}

void Row::Load(Cell* cells, size_t n) const {
  const size_t have = std::min(n, size());
  if (have > 0) {
    // One row and one field cursor for the whole pass: each field read through them
    // costs no copy of the result.
    const pqxx::row row = (*res_)[static_cast<pqxx::result::size_type>(index_)];
    pqxx::row::const_iterator f = row.begin();
    for (size_t c = 0; c < have; ++c, ++f) {
      cells[c].null = f->is_null();
      cells[c].text = cells[c].null ? std::string_view() : std::string_view(f->c_str(), f->size());
    }
  }
  for (size_t c = have; c < n; ++c) cells[c].missing = true;
}

Cell Row::CellAt(size_t col) const {
  Cell cell;
  if (col >= size()) {
    cell.missing = true;
    return cell;
  }
  cell.null = IsNull(col);
  cell.text = Text(col);
  return cell;
}

#define LANTIX_SCAN_PRELUDE(col, cell)                                                    \
  if ((cell).missing)                                                                     \
    return Fail(Code::kInternal, fmt::format("scan: column {} missing ({} columns)", col, \
                                             size()));                                   \
  if ((cell).null)                                                                        \
    return Fail(Code::kInternal,                                                          \
                fmt::format("scan column {}: NULL into a non-optional value",            \
                            ColumnName(res_, col)));                                     \
  std::string_view text = (cell).text

Status Row::ScanCell(size_t col, const Cell& cell, std::string& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  out.assign(text);
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, bool& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return Fail(Code::kInternal, fmt::format("scan column {}: not a boolean", ColumnName(res_, col)));
  }
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, int64_t& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return OutOfRange(col);
  if (ec != std::errc() || p != text.data() + text.size())
    return Fail(Code::kInternal, fmt::format("scan column {}: not an integer", ColumnName(res_, col)));
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, uint64_t& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  if (!text.empty() && text[0] == '-') return OutOfRange(col);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return OutOfRange(col);
  if (ec != std::errc() || p != text.data() + text.size())
    return Fail(Code::kInternal, fmt::format("scan column {}: not an integer", ColumnName(res_, col)));
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, double& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size())
    return Fail(Code::kInternal, fmt::format("scan column {}: not a number", ColumnName(res_, col)));
  return Ok();
}

namespace {

bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

// PostgreSQL's ISO output of timestamptz ("2026-12-18 22:15:03.123456+00",
// "+05:30", "-03:00:12") or timestamp (no offset: read as UTC). "T" is accepted
// in place of the space.
std::optional<Time> ParsePGTimestamp(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(s, pos, 4, year)) return std::nullopt;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {  // years past 9999
    year = year * 10 + (s[pos++] - '0');
  }
  if (pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, day)) return std::nullopt;
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return std::nullopt;
  ++pos;
  if (!ReadDigits(s, pos, 2, hour)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':' || !ReadDigits(s, pos, 2, minute)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != ':' || !ReadDigits(s, pos, 2, second)) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_seconds = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!ReadDigits(s, pos, 2, oh)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!ReadDigits(s, pos, 2, om)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!ReadDigits(s, pos, 2, os)) return std::nullopt;
      }
    }
    offset_seconds = sign * (oh * 3600 + om * 60 + os);
  } else if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  }
  if (pos != s.size()) return std::nullopt;  // " BC" and anything else
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Time counts nanoseconds in 64 bits: years 1678 to 2261 fit; others would wrap.
  if (year < 1678 || year > 2261) return std::nullopt;
  Time t = time_point_cast<nanoseconds>(sys_days(ymd)) + hours(hour) + minutes(minute) +
           seconds(second) + nanoseconds(nanos) - seconds(offset_seconds);
  return t;
}

// One-dimensional array text output: {a,"b c",NULL}. NULL elements are refused.
std::optional<std::vector<std::string>> ParseArray(std::string_view s, bool& had_null) {
  had_null = false;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::vector<std::string> out;
  size_t pos = 1;
  const size_t end = s.size() - 1;
  if (pos == end) return out;
  while (true) {
    std::string elem;
    if (pos < end && s[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < end) {
        char c = s[pos++];
        if (c == '\\' && pos < end) {
          elem.push_back(s[pos++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          elem.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      size_t start = pos;
      while (pos < end && s[pos] != ',') {
        if (s[pos] == '{' || s[pos] == '"') return std::nullopt;  // nested or malformed
        ++pos;
      }
      elem.assign(s.substr(start, pos - start));
      if (elem == "NULL") had_null = true;
    }
    out.push_back(std::move(elem));
    if (pos == end) break;
    if (s[pos] != ',') return std::nullopt;
    ++pos;
  }
  return out;
}

}  // namespace

Status Row::ScanCell(size_t col, const Cell& cell, Time& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  auto t = ParsePGTimestamp(text);
  if (!t)
    return Fail(Code::kInternal, fmt::format("scan column {}: not a timestamp in range", ColumnName(res_, col)));
  out = *t;
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, std::vector<std::string>& out) const {
  LANTIX_SCAN_PRELUDE(col, cell);
  bool had_null = false;
  auto v = ParseArray(text, had_null);
  if (!v)
    return Fail(Code::kInternal, fmt::format("scan column {}: not a one-dimensional array",
                                             ColumnName(res_, col)));
  if (had_null)
    return Fail(Code::kInternal,
                fmt::format("scan column {}: array holds a NULL element", ColumnName(res_, col)));
  out = std::move(*v);
  return Ok();
}

Status Row::ScanCell(size_t col, const Cell& cell, std::vector<int64_t>& out) const {
  std::vector<std::string> texts;
  if (auto st = ScanCell(col, cell, texts); !st) return st;
  out.clear();
  out.reserve(texts.size());
  for (const auto& t : texts) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size())
      return Fail(Code::kInternal,
                  fmt::format("scan column {}: not an integer array", ColumnName(res_, col)));
    out.push_back(v);
  }
  return Ok();
}

#undef LANTIX_SCAN_PRELUDE

// ---- errors ----

Code CodeForSQLState(std::string_view s) {
  if (s == "23505") return Code::kDuplicate;
  if (s == "40P01" || s == "40001") return Code::kConflict;
  if (s == "57014") return Code::kCanceled;
  // A lock wait that passed the session's lock_timeout: a time limit, as a deadline is.
  if (s == "55P03") return Code::kDeadlineExceeded;
  if (s == "42501") return Code::kPermissionDenied;
  if (s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03") return Code::kUnavailable;
  // A data exception (class 22) or a broken constraint (class 23) says only that a
  // statement met a value the database would not take. Whether that value was a
  // caller's, a stored row's or one the statement made itself only the code that
  // passed it knows: it is the server's fault unless that code says otherwise (the
  // state stays in the message, see store::SQLState).
  return Code::kInternal;
}

std::string SQLState(const Error& err) { return store::SQLState(err); }

bool IsRetryable(const Error& err) { return store::IsRetryable(err); }

Error ErrNoRows() { return store::ErrEntityNotFound(); }
bool IsNoRows(const Error& err) { return err.Is(Code::kNotFound); }

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// The passwords a connection string may carry, as written.
std::vector<std::string> PasswordsIn(std::string_view url) {
  std::vector<std::string> out;
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    size_t q = rest.find('?');
    std::string_view head = rest.substr(0, q);
    size_t at = head.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = head.substr(0, at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) out.emplace_back(userinfo.substr(colon + 1));
    }
    if (q != std::string_view::npos) {
      std::string_view query = rest.substr(q + 1);
      while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view kv = query.substr(0, amp);
        if (kv.starts_with("password=")) out.emplace_back(kv.substr(9));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
      }
    }
    return out;
  }
  // key=value form: password=secret or password='se cret' (backslash escapes).
  for (size_t pos = url.find("password"); pos != std::string_view::npos;
       pos = url.find("password", pos + 8)) {
    if (pos > 0 && url[pos - 1] != ' ' && url[pos - 1] != '\t') continue;
    size_t i = pos + 8;
    while (i < url.size() && url[i] == ' ') ++i;
    if (i >= url.size() || url[i] != '=') continue;
    ++i;
    while (i < url.size() && url[i] == ' ') ++i;
    std::string value;
    if (i < url.size() && url[i] == '\'') {
      ++i;
      while (i < url.size() && url[i] != '\'') {
        if (url[i] == '\\' && i + 1 < url.size()) ++i;
        value.push_back(url[i++]);
      }
    } else {
      while (i < url.size() && url[i] != ' ' && url[i] != '\t') value.push_back(url[i++]);
    }
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::string ScrubPassword(std::string message, std::string_view url) {
  for (const std::string& pw : PasswordsIn(url)) {
    if (pw.empty()) continue;
    ReplaceAll(message, pw, "xxxxx");
    std::string decoded = PercentDecode(pw);
    if (decoded != pw) ReplaceAll(message, decoded, "xxxxx");
  }
  return message;
}

namespace internal {

namespace {

bool IsSQLStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The first line of a server message without its severity, and the SQLSTATE that
// verbose messages put in front of the text ("ERROR:  42501: permission denied").
std::pair<std::string, std::string> SplitServerMessage(std::string_view what) {
  std::string_view line = what.substr(0, what.find('\n'));
  for (std::string_view prefix : {"ERROR:", "FATAL:", "PANIC:"}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  std::string state;
  if (line.size() >= 7 && line[5] == ':' && line[6] == ' ' &&
      std::all_of(line.begin(), line.begin() + 5, IsSQLStateChar)) {
    state.assign(line.substr(0, 5));
    line.remove_prefix(7);
  }
  return {state, std::string(line)};
}

}  // namespace

std::string FormatServerError(std::string_view what, std::string_view sqlstate) {
  auto [parsed, text] = SplitServerMessage(what);
  std::string_view state = sqlstate.empty() ? std::string_view(parsed) : sqlstate;
  if (state.empty()) return text;
  return fmt::format("ERROR: {} (SQLSTATE {})", text, state);
}

std::string SQLStateOf(std::string_view what) { return SplitServerMessage(what).first; }

namespace {

std::string OneLine(std::string_view what) {
  std::string s(what);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Error Cancelled(const Context& ctx, std::string message) {
  Status st = ctx.Err();
  Code code = st ? Code::kCanceled : st.error().code();
  return Error(code, std::move(message));
}

}  // namespace

DBFailure CurrentException(const Context& ctx, std::string_view conninfo) {
  // The server's verdict: code from the SQLSTATE (carried by the exception or, for
  // the exception classes that drop it, read from the verbose message).
  auto server = [&](std::string_view what, std::string state, bool broken) -> DBFailure {
    if (state.empty()) state = SQLStateOf(what);
    std::string msg = ScrubPassword(FormatServerError(what, state), conninfo);
    if (state == "57014" || state == "55P03") {
      if (const store::SessionLimits* l = store::GetSessionLimits(ctx); l && l->ran_out) l->ran_out->store(true);
    }
    if (state == "57014") return {Cancelled(ctx, std::move(msg)), broken};
    Code code = state.empty() ? Code::kInternal : CodeForSQLState(state);
    return {Error(code, std::move(msg)), broken || code == Code::kUnavailable};
  };
  try {
    throw;
  } catch (const pqxx::sql_error& e) {
    return server(e.what(), e.sqlstate(), false);
  } catch (const pqxx::deadlock_detected& e) {
    return server(e.what(), "40P01", false);
  } catch (const pqxx::serialization_failure& e) {
    return server(e.what(), "40001", false);
  } catch (const pqxx::statement_completion_unknown& e) {
    return server(e.what(), "40003", true);
  } catch (const pqxx::transaction_rollback& e) {
    return server(e.what(), "", false);
  } catch (const pqxx::broken_connection& e) {
    if (!SQLStateOf(e.what()).empty()) return server(e.what(), "", true);
    std::string msg = ScrubPassword(OneLine(e.what()), conninfo);
    if (ctx.Done()) return {Cancelled(ctx, std::move(msg)), true};
    return {Error(Code::kUnavailable, std::move(msg)), true};
  } catch (const pqxx::in_doubt_error& e) {
    return {Error(Code::kUnavailable, OneLine(e.what())), true};
  } catch (const std::exception& e) {
    return {Error(Code::kInternal, ScrubPassword(OneLine(e.what()), conninfo)), false};
  } catch (...) {
    return {Error(Code::kInternal, "unknown database client failure"), true};
  }
}

Status CheckArgs(const Args& args) {
  const bool binary = args.size() > 0 && args.IsBinary(0);
  for (size_t i = 0; i < args.size(); ++i) {
    // libpq takes one format for all the values it is given here.
    if (args.IsBinary(i) != binary)
      return Fail(Code::kInternal, fmt::format("argument ${} mixes text and binary arguments", i + 1));
    if (!binary && !args.IsNull(i) && args.Value(i).find('\0') != std::string::npos)
      return Fail(Code::kInvalid, fmt::format("argument ${} holds a NUL byte", i + 1));
  }
  return Ok();
}

Rows ExecPreparedParams(pqxx::transaction_base& txn, pqxx::connection_base& conn, const std::string& name,
                        std::string_view sql, const Args& args) {
  // libpqxx keeps the definitions per connection: the same one again is no change, and
  // the server prepares it at its first execution there.
  conn.prepare(name, std::string(sql));
  if (args.size() > 0 && args.IsBinary(0)) {
    std::vector<pqxx::binarystring> values;
    values.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) values.emplace_back(args.Value(i).data(), args.Value(i).size());
    pqxx::result r = txn.exec_prepared(name, pqxx::prepare::make_dynamic_params(values));
    return Rows(std::make_shared<const pqxx::result>(std::move(r)));
  }
  std::vector<const char*> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    values[i] = args.IsNull(i) ? nullptr : args.Value(i).c_str();
  }
  pqxx::result r = txn.exec_prepared(name, pqxx::prepare::make_dynamic_params(values));
  return Rows(std::make_shared<const pqxx::result>(std::move(r)));
}

Rows ExecParams(pqxx::transaction_base& txn, std::string_view sql, const Args& args) {
  if (args.size() > 0 && args.IsBinary(0)) {
    std::vector<pqxx::binarystring> values;
    values.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) values.emplace_back(args.Value(i).data(), args.Value(i).size());
    pqxx::result r = txn.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
    return Rows(std::make_shared<const pqxx::result>(std::move(r)));
  }
  std::vector<const char*> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    values[i] = args.IsNull(i) ? nullptr : args.Value(i).c_str();
  }
  pqxx::result r = txn.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
  return Rows(std::make_shared<const pqxx::result>(std::move(r)));
}

}  // namespace internal

}  // namespace lantix::store::postgres
