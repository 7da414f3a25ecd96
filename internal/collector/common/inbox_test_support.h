// Test helpers shared by the collector tests: a subscriber on a real bus that keeps
// what arrives, a log writer that keeps the lines, and a bus connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/bus/bus.h"
#include "internal/bus/nats/nats.h"
#include "internal/logging/logging.h"

namespace lantix::collector::common::testing {

struct Message {
  std::string subject;
  nlohmann::json body;
};

class Inbox {
 public:
  // The handler captures this, so the Inbox must outlive the subscription that holds it.
  bus::Handler handler() {
    return [this](const std::string& subject, std::string_view data) {
      std::lock_guard lock(mu_);
      // Parsing with exceptions off turns a malformed payload into a discarded JSON value. Such a
      // message is still stored and still counts towards WaitFor.
      got_.push_back({subject, nlohmann::json::parse(data, nullptr, false)});
      cv_.notify_all();
    };
  }
  // Waits until at least `n` messages on subjects starting with `prefix` arrived.
  std::vector<Message> WaitFor(std::string_view prefix, size_t n,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // The result of the wait is ignored: on a timeout the caller gets whatever has arrived,
    // possibly fewer than n messages, and has to check the size itself.
    cv_.wait_for(lock, timeout, [&] { return MatchingLocked(prefix).size() >= n; });
    return MatchingLocked(prefix);
  }
  std::vector<Message> Matching(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return MatchingLocked(prefix);
  }

 private:
  // The caller must hold mu_. WaitFor's predicate runs with the lock already taken, and std::mutex
  // is not recursive, so it cannot go through Matching.
  std::vector<Message> MatchingLocked(std::string_view prefix) const {
    std::vector<Message> out;
    for (const auto& m : got_) {
      if (m.subject.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
};

class LogLines : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline logging::Logger TestLogger(std::shared_ptr<LogLines> lines) {
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.max_rate = 100000;
  o.writer = std::move(lines);
  return logging::Logger(o);
}

inline std::shared_ptr<bus::MessageBus> MustConnect(const std::string& url) {
  auto b = bus::nats::Connect(Context::Background(), url, "");
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
  // EXPECT_TRUE records the failure but lets the function go on, so this check keeps the error
  // case from being dereferenced. Callers must be ready for a null bus.
  if (!b) return nullptr;
  return std::shared_ptr<bus::MessageBus>(std::move(*b));
}

}  // namespace lantix::collector::common::testing
