// Shared by the tests of this package: one migrated database per test program and
// a log writer that keeps the lines it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres::testing {

// A fresh database holding every migration, made on first use and reused by the
// rest of the program's tests (each test keeps to its own tables or rows).
inline const std::string& MigratedDatabase(const std::string& admin_url) {
  // Heap-held and never destroyed, so the exit hook that drops the database still
  // has both URLs when it runs.
  static const std::pair<std::string, std::string>* urls = [&] {
    std::string err;
    auto* p = new std::pair<std::string, std::string>(admin_url,
                                                      store::testing::NewMigratedDatabase(admin_url, "storecore", &err));
    if (!err.empty()) ADD_FAILURE() << err;
    return p;
  }();
  static const bool registered = [] {
    // Stores still open at exit lose their connections; the drop terminates them.
    std::atexit([] { testutil::DropTestDatabase(urls->first, urls->second); });
    return true;
  }();
  (void)registered;
  return urls->second;
}

class CaptureWriter final : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline logging::Logger CaptureLogger(std::shared_ptr<CaptureWriter> w) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.writer = std::move(w);
  o.max_rate = 100000;
  return logging::Logger(o);
}

// Opens a store on `url`; fails the test when New fails.
inline std::unique_ptr<Store> OpenStore(const std::string& url, std::vector<Option> options = {},
                                        std::shared_ptr<CaptureWriter> w = nullptr) {
  if (!w) w = std::make_shared<CaptureWriter>();
  auto s = New(Context::Background(), url, CaptureLogger(w), options);
  if (!s) {
    ADD_FAILURE() << "New: " << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// Sets the process's time zone (TZ) for one scope and restores the one before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* prev = std::getenv("TZ")) prev_ = prev;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (prev_) ::setenv("TZ", prev_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> prev_;
};

}  // namespace lantix::store::postgres::testing
