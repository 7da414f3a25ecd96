// Test helpers: the hand-built fixtures of testdata/ospfv2 and a logger that keeps
// its lines.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospf::v2::testing {

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// throws, so it is not mistaken for an empty packet.
inline std::vector<uint8_t> Fixture(const std::string& name) {
  std::string path = testutil::SourceDir() + "/testdata/ospfv2/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t IP(const char* text) {
  unsigned a, b, c, d;
  if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::runtime_error("bad address");
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class CaptureWriter : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool Contains(std::string_view text) {
    // Lines takes the lock itself, so `mu` must not be held here: std::mutex cannot be locked
    // twice by one thread.
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct TestLogger {
  // Must stay declared before `logger`: members are initialised in this order, and the logger's
  // options need the writer.
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  logging::Logger logger;
  TestLogger() : logger(MakeOptions(writer)) {}
  static logging::Options MakeOptions(std::shared_ptr<CaptureWriter> w) {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.writer = std::move(w);
    o.max_rate = 1000000;
    return o;
  }
};

}  // namespace lantix::ospf::v2::testing
