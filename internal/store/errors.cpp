/*
 * Creates the store's errors and recognises them again after callers have wrapped them.
 * Recognition rests on the code and the message text alone: SQLState reads the database code from
 * the end of a message, and IsError looks for a fixed error's text between ": " separators.
 * Wrapping must therefore add text in front and keep both the code and that ending.
 */
#include "internal/store/errors.h"

namespace lantix::store {

Error ErrEntityNotFound() { return Error(Code::kNotFound, std::string(kEntityNotFoundText)); }

Error NotFoundError(std::string message) { return Error(Code::kNotFound, std::move(message)); }

bool IsNotFound(const Error& err) { return err.Is(Code::kNotFound); }

std::string SQLState(const Error& err) {
  const std::string& m = err.message();
  static constexpr std::string_view kTag = "(SQLSTATE ";
  if (m.size() < kTag.size() + 6 || m.back() != ')') return "";
  // The tail is 16 characters long, and the length test above keeps this unsigned subtraction from
  // wrapping. For "x (SQLSTATE 40P01)", 18 characters long, `at` is 2 and the code is read from
  // position 12.
  size_t at = m.size() - 1 - 5 - kTag.size();
  if (std::string_view(m).substr(at, kTag.size()) != kTag) return "";
  return m.substr(at + kTag.size(), 5);
}

bool IsRetryable(const Error& err) {
  // The state alone is not enough: the error must still carry the Conflict code.
  if (!err.Is(Code::kConflict)) return false;
  std::string s = SQLState(err);
  return s == "40P01" || s == "40001";
}

bool IsForeignKeyViolation(const Error& err) { return SQLState(err) == "23503"; }

bool IsOutage(const Error& err) {
  if (err.Is(Code::kDeadlineExceeded) || err.Is(Code::kCanceled) || err.Is(Code::kUnavailable)) return true;
  const std::string s = SQLState(err);
  // These states are a lock that could not be had (55P03) and a cancelled statement (57014).
  return s == "55P03" || s == "57014";
}

bool NamesNothing(const Error& err) {
  // The database's refusal of a text as a uuid names the type it wanted; any other
  // unreadable text (a stored row's, say) is no ID at all.
  return IsNotFound(err) ||
         (SQLState(err) == "22P02" && err.message().find("invalid input syntax for type uuid") != std::string::npos);
}

const Error& ErrLastActiveAdmin() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the fixed errors below work the same way.
  static const Error err(Code::kConflict, "cannot remove the last active admin");
  return err;
}

const Error& ErrRefreshTokenUsed() {
  static const Error err(Code::kConflict, "refresh token already used");
  return err;
}

const Error& ErrMFAChallengeConsumed() {
  static const Error err(Code::kConflict, "mfa challenge already consumed");
  return err;
}

const Error& ErrMFAFactorConsumed() {
  static const Error err(Code::kConflict, "mfa factor already consumed");
  return err;
}

const Error& ErrISISBootstrapHandoffPrecondition() {
  static const Error err(Code::kConflict, "IS-IS bootstrap handoff precondition failed");
  return err;
}

const Error& ErrEigrpHistoryNotCovered() {
  static const Error err(Code::kNotFound, "EIGRP route history not covered");
  return err;
}

const Error& ErrNoEncryptionKey() {
  static const Error err(Code::kInternal, "an encryption key must be configured to store it");
  return err;
}

Error WithDetail(const Error& sentinel, std::string_view detail) {
  std::string msg = sentinel.message();
  // The ": " is what lets IsError see the sentinel's text as a whole segment.
  msg.append(": ").append(detail);
  return Error(sentinel.code(), std::move(msg));
}

bool IsError(const Error& err, const Error& sentinel) {
  if (err.code() != sentinel.code()) return false;
  std::string_view msg = err.message();
  std::string_view text = sentinel.message();
  // An empty text would be found at any position, so it matches only an empty message.
  if (text.empty()) return msg.empty();
  // The search goes on after a hit inside a longer word. In "identity not found: entity not found"
  // the hit at 2 fails the start test, and the one at 20 passes.
  for (size_t pos = msg.find(text); pos != std::string_view::npos; pos = msg.find(text, pos + 1)) {
    bool starts = pos == 0 || (pos >= 2 && msg.substr(pos - 2, 2) == ": ");
    size_t end = pos + text.size();
    bool ends = end == msg.size() || msg.substr(end, 2) == ": ";
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace lantix::store
