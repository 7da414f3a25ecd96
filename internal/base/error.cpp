/*
 * Turns codes into fixed names and adds context in front of error messages without changing the
 * code.
 */
#include "internal/base/error.h"

namespace lantix {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "ok";
    case Code::kNotFound: return "not_found";
    case Code::kDuplicate: return "duplicate";
    case Code::kInvalid: return "invalid";
    case Code::kCanceled: return "canceled";
    case Code::kDeadlineExceeded: return "deadline_exceeded";
    case Code::kUnavailable: return "unavailable";
    case Code::kConflict: return "conflict";
    case Code::kPermissionDenied: return "permission_denied";
    case Code::kUnauthenticated: return "unauthenticated";
    case Code::kInternal: return "internal";
  }
  // Reached for a value outside the enumerators, such as an integer cast to Code.
  return "unknown";
}

Error Error::Wrapped(std::string_view phrase) const& {
  std::string msg;
  msg.reserve(phrase.size() + 2 + message_.size());
  msg.append(phrase).append(": ").append(message_);
  return Error(code_, std::move(msg));
}

// Reuses the expiring error's string. The separator goes in first and the phrase before it:
// "refused" becomes ": refused", then "dial: refused".
Error Error::Wrapped(std::string_view phrase) && {
  message_.insert(0, ": ");
  message_.insert(0, phrase);
  return std::move(*this);
}

}  // namespace lantix
