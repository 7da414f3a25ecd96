// Error values shared by every package: a code that callers test, and a message
// that grows by wrapping ("upsert links batch: connection refused").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lantix {

enum class Code {
  kOk = 0,
  kNotFound,
  kDuplicate,
  kInvalid,
  kCanceled,
  kDeadlineExceeded,
  kUnavailable,
  kConflict,
  kPermissionDenied,
  kUnauthenticated,
  kInternal,
};

std::string_view CodeName(Code code);

class Error {
 public:
  Error() = default;
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  bool Is(Code code) const { return code_ == code; }

  // Prefixes the message with "phrase: " and keeps the code, so that a handler
  // can still tell a not-found from an internal failure after several layers.
  Error Wrapped(std::string_view phrase) const&;
  Error Wrapped(std::string_view phrase) &&;

 private:
  Code code_ = Code::kInternal;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Code code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

inline Error Wrap(const Error& err, std::string_view phrase) { return err.Wrapped(phrase); }
inline std::unexpected<Error> FailWrap(const Error& err, std::string_view phrase) {
  return std::unexpected<Error>(err.Wrapped(phrase));
}

inline Status Ok() { return {}; }

}  // namespace lantix
