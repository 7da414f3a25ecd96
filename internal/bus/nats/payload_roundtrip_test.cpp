// Every bus payload type travels through a real server and comes back byte for
// byte: the golden document of each type is published, received, decoded and
// encoded again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "internal/bus/nats/nats.h"
#include "internal/bus/payload_registry.h"
#include "internal/testutil/testutil.h"

namespace lantix::bus::nats {
namespace {

namespace fs = std::filesystem;

// Golden documents by payload type name (the file name without ".json"). A single
// trailing newline, if an editor left one, is not part of the document.
std::map<std::string, std::string> GoldenPayloads() {
  std::map<std::string, std::string> out;
  fs::path dir = fs::path(testutil::SourceDir()) / "testdata" / "payloads";
  std::error_code ec;
  // With the error code overload, a directory that cannot be opened gives an empty range instead
  // of an exception, so the map stays empty and the callers' ASSERT_FALSE reports it.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The newline goes first so that a CRLF ending is removed whole: "{}\r\n" becomes "{}". A file
    // ending in two newlines keeps one of them.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    out.emplace(entry.path().stem().string(), std::move(text));
  }
  return out;
}

TEST(PayloadRoundTrip, EveryGoldenFileHasACodecAndEveryCodecAGoldenFile) {
  auto golden = GoldenPayloads();
  ASSERT_FALSE(golden.empty()) << "no golden payloads under testdata/payloads";
  std::map<std::string, int> codec_names;
  // Counted rather than put in a set, so that a name registered twice shows up as 2.
  for (const auto& codec : PayloadCodecs()) codec_names[codec.name]++;
  for (const auto& [name, count] : codec_names) {
    EXPECT_EQ(count, 1) << "codec registered more than once: " << name;
    EXPECT_TRUE(golden.contains(name)) << "codec without golden file: " << name;
  }
  for (const auto& [name, _] : golden) {
    EXPECT_TRUE(codec_names.contains(name)) << "golden file without codec: " << name << ".json";
  }
}

TEST(PayloadRoundTrip, ThroughARealServer) {
  LANTIX_REQUIRE_NATS(url);
  auto golden = GoldenPayloads();
  ASSERT_FALSE(golden.empty());
  auto connected = Connect(Context::Background(), url, "");
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  auto& bus = *connected;

  // The process id keeps concurrent runs on one server apart. The final dot matters, because "*"
  // matches exactly one subject token: the codec name after the prefix.
  const std::string prefix = "lantix.test.roundtrip." + std::to_string(getpid()) + ".";
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> received;
  auto sub = bus->Subscribe(prefix + "*", [&](const std::string& subject, std::string_view data) {
    {
      std::lock_guard lock(mu);
      // The prefix is cut off to leave the codec name as key, and the bytes are copied because the
      // view need not outlive the callback.
      received[subject.substr(prefix.size())] = std::string(data);
    }
    cv.notify_all();
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().message();

  size_t sent = 0;
  for (const auto& codec : PayloadCodecs()) {
    auto it = golden.find(codec.name);
    if (it == golden.end()) continue;  // reported by the test above
    ASSERT_TRUE(bus->Publish(prefix + codec.name, it->second).has_value()) << codec.name;
    // Counts only what was published, so the wait below does not hold out for a codec that has no
    // golden document.
    ++sent;
  }
  {
    std::unique_lock lock(mu);
    // The predicate also sees messages that arrived before the wait began. A timeout is not
    // checked here; the loop below then names the payload that is missing.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= sent; });
  }

  // The subscription is still live, so reading the map needs the lock the handler takes.
  std::lock_guard lock(mu);
  for (const auto& codec : PayloadCodecs()) {
    auto want = golden.find(codec.name);
    if (want == golden.end()) continue;
    SCOPED_TRACE(codec.name);
    auto got = received.find(codec.name);
    ASSERT_NE(got, received.end()) << "not received";
    EXPECT_EQ(got->second, want->second) << "the bus changed the bytes";
    // Starts from the received bytes and compares as text, so a change in key order, spacing or
    // number format fails even if the JSON means the same.
    auto again = codec.reencode(got->second);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, want->second);
  }
}

}  // namespace
}  // namespace lantix::bus::nats
