// Helpers shared by this package's tests (not part of the library).
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/base/clock.h"
#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"

namespace lantix::isis::testing {

// A file that cannot be opened gives an empty vector instead of an error, so a wrong path shows up
// in a test as zero bytes of input.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A hand-built PDU of testdata/isis.
inline std::vector<uint8_t> Fixture(std::string_view name) {
  return ReadFile(testutil::SourceDir() + "/testdata/isis/" + std::string(name));
}

// Characters that are not hex digits are skipped, even between the two digits of a byte, so
// "0a:1F" gives 0A 1F. An unpaired last digit is dropped. A "0x" prefix does not work: its 0
// counts as a digit, and "0x1F" gives the single byte 01.
inline std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Keeps log lines in memory. The mutex lets a test read while other threads log, and Lines returns
// a copy for the same reason.
class CaptureWriter : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `text`.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLogger {
  CapturedLogger() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    // The writer exists by now because member initializers run before the constructor body.
    o.writer = writer;
    o.max_rate = 1000000;
    logger = logging::Logger(o);
  }
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  logging::Logger logger;
};

// Where the tests' fake clocks start.
inline const Time kTestEpoch = Time(std::chrono::sys_days(std::chrono::year(2026) / 5 / 4)) + std::chrono::hours(10);

// The time of a fake clock, for the options that take a time function.
inline std::function<Time()> NowOf(lantix::FakeClock& clock) {
  // Captures the clock by reference: later changes to its time are seen, and the clock must
  // outlive the returned function.
  return [&clock] { return clock.Now(); };
}

}  // namespace lantix::isis::testing
