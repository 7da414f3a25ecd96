// Helpers shared by the package's tests: a logger whose lines can be inspected, an
// LSA builder and fixture reading.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/ospf/bytes.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospf::v3::testing {

// Keeps log lines in memory so that a test can examine them. One mutex guards the list, so lines
// may be written from other threads while the test reads.
class CaptureWriter : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, which the caller can walk while logging goes on.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message is exactly `message`.
  size_t Count(const std::string& message) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Searches for the quoted JSON field, so "up" does not match a line whose message is "up
    // again". The text is not escaped here: a message containing quotes or backslashes must be
    // passed as it appears in the JSON.
    std::string needle = "\"message\":\"" + message + "\"";
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLogger {
  // Must stay declared before logger: members are initialized in declaration order, and logger's
  // initializer uses writer.
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  // JSON output is what CaptureWriter::Count searches, so another format would make its counts
  // zero.
  logging::Logger logger{logging::Options{.level = logging::Level::kDebug,
                                          .format = logging::Format::kJSON,
                                          .max_rate = 1000000,
                                          .writer = writer,
                                          .now = nullptr,
                                          .steady_now = nullptr}};
};

// A whole LSA: the header fields given, the length of 20 + body, a valid checksum.
inline std::vector<uint8_t> BuildLSA(uint16_t type, uint32_t lsid, uint32_t adv, uint32_t seq,
                                     const std::vector<uint8_t>& body, uint16_t age = 0) {
  std::vector<uint8_t> out(kLSAHeaderLength + body.size());
  // The checksum starts as zero and is stored last. The length is cut to 16 bits, so header and
  // body together must not exceed 65,535 bytes.
  LSAHeader h{age, type, lsid, adv, seq, 0, static_cast<uint16_t>(out.size())};
  EXPECT_TRUE(h.Marshal(out).has_value());
  // The body has to be in place before the checksum is computed, because the checksum covers it.
  std::copy(body.begin(), body.end(), out.begin() + kLSAHeaderLength);
  ::lantix::ospf::Store16(out.data() + 16, FletcherChecksum(out, 16));
  return out;
}

// Appends in network byte order: 0x0113 becomes 01 13.
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
// Bits above the low 24 are dropped.
inline void Put24(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x >> 16));
  Put16(v, static_cast<uint16_t>(x));
}
inline void PutBytes(std::vector<uint8_t>& v, std::initializer_list<uint8_t> b) {
  v.insert(v.end(), b.begin(), b.end());
}

// A file that cannot be opened is reported as a test failure, but the function still returns, with
// an empty vector.
inline std::vector<uint8_t> ReadFixture(const std::string& relative) {
  std::ifstream in(testutil::SourceDir() + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << relative;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr uint32_t IP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Widening first matters: a uint8_t would be promoted to int, and 192 << 24 does not fit in a
  // signed 32-bit value. IP4(10, 0, 0, 1) gives 0x0a000001.
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

}  // namespace lantix::ospf::v3::testing
