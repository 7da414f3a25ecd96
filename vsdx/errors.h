// Error values of the drawing-package library. A failure carries its full text
// ("loading pages: parsing visio/pages/page1.xml: …") and, where one of the package's
// named error values is its innermost cause, that value, so callers can test for it
// by identity after any number of wrappings.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace lantix::vsdx {

// A named error value; two values are the same error only when they are the same object.
struct ErrorValue {
  const char* text;
};

extern const ErrorValue ErrInvalidFormat;
extern const ErrorValue ErrShapeNotFound;
extern const ErrorValue ErrNotGroup;
extern const ErrorValue ErrUngroupUnsupported;
extern const ErrorValue ErrFormulaNotImplemented;
extern const ErrorValue ErrFormulaSyntax;
extern const ErrorValue ErrSourceMasterNil;
// Opening with a bound on the bytes of XML to read met a package that holds more.
extern const ErrorValue ErrPartsTooLarge;
// A rendering would write more SVG than its bound allows; it gives no document.
extern const ErrorValue ErrSVGTooLarge;

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorValue& value) : message_(value.text), value_(&value) {}  // NOLINT: implicit on purpose
  // The value itself with more said after it ("invalid vsdx format: pages.xml not found").
  Error(const ErrorValue& value, std::string_view detail)
      : message_(std::string(value.text) + ": " + std::string(detail)), value_(&value) {}

  const std::string& message() const { return message_; }
  // True when `value` is this error's innermost named cause.
  bool Is(const ErrorValue& value) const { return value_ == &value; }
  // The part path of the innermost failure tied to one part, when there is one.
  const std::string& path() const { return path_; }

  Error Wrapped(std::string_view phrase) const {
    Error e = *this;
    e.message_.insert(0, ": ");
    e.message_.insert(0, phrase);
    return e;
  }
  // A failure tied to one part: "<path>: <cause>".
  static Error File(std::string path, const Error& cause) {
    Error e = cause.Wrapped(path);
    if (e.path_.empty()) e.path_ = std::move(path);
    return e;
  }
  // For callers outside the library, which speak the system's error values.
  lantix::Error ToError() const { return lantix::Error(lantix::Code::kInvalid, message_); }

 private:
  std::string message_;
  const ErrorValue* value_ = nullptr;
  std::string path_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }
inline std::unexpected<Error> FailWrap(const Error& err, std::string_view phrase) {
  return std::unexpected<Error>(err.Wrapped(phrase));
}

}  // namespace lantix::vsdx
