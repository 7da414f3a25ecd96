// The decoding failure of one payload field, shared by the strict JSON readers of
// payloads_events.h and the on-demand readers of the hot paths. Needs no JSON library.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace lantix::bus::strict {

// A decoding failure of one field; what() reads "changes[2].tunnel_index: reason".
class FieldError : public std::invalid_argument {
 public:
  FieldError(std::string path, std::string reason)
      : std::invalid_argument(path.empty() ? reason : path + ": " + reason),
        path_(std::move(path)),
        reason_(std::move(reason)) {}

  // The same failure seen from the enclosing value: `step` is a key or "[i]".
  FieldError Under(std::string_view step) const {
    std::string p(step);
    if (!path_.empty()) {
      if (path_.front() != '[') p += '.';
      p += path_;
    }
    return FieldError(std::move(p), reason_);
  }

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

}  // namespace lantix::bus::strict
