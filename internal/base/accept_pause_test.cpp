#include "internal/base/accept_pause.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lantix {
namespace {

using std::chrono::milliseconds;

// A listener's accept results in time: 'F' a failure for want of descriptors, 'S' a
// connection kept, 'C' one closed at once by admission (not told to the tracker), at
// `at` milliseconds. Which failures begin an episode.
struct Event {
  char what;
  int at;
};

std::vector<int> Beginnings(const std::vector<Event>& events) {
  AcceptShortage s;
  auto t0 = AcceptShortage::Clock::now();
  std::vector<int> begun;
  for (const auto& e : events) {
    auto now = t0 + milliseconds(e.at);
    if (e.what == 'F' && s.Failed(now)) begun.push_back(e.at);
    if (e.what == 'S') s.Served();
  }
  return begun;
}

TEST(AcceptShortage, AnEpisodeEndsOnlyAfterServingWithoutShortage) {
  const int q = static_cast<int>(kShortageQuiet.count());
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<int> begun;
  } cases[] = {
      {"one failure", {{'F', 0}}, {0}},
      {"a sustained shortage retried at each pause", {{'F', 0}, {'F', 100}, {'F', 200}, {'F', 300}}, {0}},
      // A descriptor freed for a moment lets one connection through; the next accept fails.
      {"a freed descriptor now and then",
       {{'F', 0}, {'S', 100}, {'F', 101}, {'S', 400}, {'F', 401}, {'S', 900}, {'F', 901}, {'S', 1500}, {'F', 1501}},
       {0}},
      {"connections closed at once, long apart", {{'F', 0}, {'C', 100}, {'F', 2 * q}, {'C', 3 * q}, {'F', 5 * q}}, {0}},
      {"served, then quiet for the interval", {{'F', 0}, {'S', 100}, {'F', 100 + q}}, {0, 100 + q}},
      {"served at once, a new shortage much later", {{'F', 0}, {'S', 1}, {'F', 10 * q}}, {0, 10 * q}},
      {"served, but a failure within the interval", {{'F', 0}, {'S', 100}, {'F', q - 1}}, {0}},
      // The interval counts from the last failure, not from the first.
      {"long episode, then a short gap",
       {{'F', 0}, {'F', q}, {'F', 2 * q}, {'S', 2 * q + 10}, {'F', 3 * q - 1}}, {0}},
      {"three episodes",
       {{'F', 0}, {'S', 10}, {'F', 2 * q}, {'F', 2 * q + 100}, {'S', 2 * q + 200}, {'F', 4 * q}, {'S', 4 * q + 1}},
       {0, 2 * q, 4 * q}},
      {"served before any failure", {{'S', 0}, {'F', 10}, {'F', 20}}, {10}},
  };
  for (const auto& c : cases) EXPECT_EQ(Beginnings(c.events), c.begun) << c.name;
}

}  // namespace
}  // namespace lantix
