// The log of a role run inside an end-to-end test, kept in memory, and a count of its
// lines that hold given texts.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/logging/logging.h"

namespace lantix::e2e {

class LogBuffer : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu_);
    text_.append(line);
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Lines of a JSON log holding every one of `parts`.
inline size_t LogLines(const std::string& log, std::initializer_list<std::string_view> parts) {
  size_t n = 0, start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    start = end + 1;
  }
  return n;
}

}  // namespace lantix::e2e
