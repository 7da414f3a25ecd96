#include "internal/base/answer_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

namespace lantix {
namespace {

// Records of uneven sizes offered in order or shuffled, with their text or by its size
// only, split over several keepers merged at the end (as workers are): the kept ones are always the longest run of the
// smallest keys that fits the bound (a smaller record after one that did not fit
// stays out), whatever the order and the split.
TEST(AnswerList, KeepsTheFirstRecordsWithinTheBound) {
  std::vector<std::string> texts;
  for (int k = 0; k < 200; ++k) texts.push_back(std::string(static_cast<size_t>(1 + (k * 37) % 50), 'x'));
  auto prefix = [&](ListBound b) {
    size_t n = 0, bytes = 0;
    while (n < texts.size() && n < b.items && bytes + texts[n].size() <= b.bytes) bytes += texts[n++].size();
    return n;
  };
  const ListBound bounds[] = {{.items = 0}, {.items = 1}, {.items = 17}, {.items = 199}, {.items = 200},
                              {.items = 5000}, {.items = 5000, .bytes = 1}, {.items = 5000, .bytes = 300},
                              {.items = 10, .bytes = 100000}, {.items = 150, .bytes = 1000}};
  std::mt19937 rng(5);
  for (const auto& b : bounds) {
    for (size_t keepers : {1, 3, 7})
    for (bool shuffled : {false, true})
    for (bool sized : {false, true}) {
      SCOPED_TRACE(std::to_string(b.items) + " items, " + std::to_string(b.bytes) + " bytes, " +
                   std::to_string(keepers) + " keepers" + (shuffled ? ", shuffled" : ", in order") +
                   (sized ? ", by size" : ", with text"));
      std::vector<int> order(texts.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
      if (shuffled) std::shuffle(order.begin(), order.end(), rng);
      std::vector<FirstWithin<int, int>> parts(keepers, FirstWithin<int, int>(b));
      for (size_t k = 0; k < order.size(); ++k) {
        auto& part = parts[k % keepers];
        const int key = order[k];
        const std::string& text = texts[static_cast<size_t>(key)];
        if (!part.wants(key)) continue;
        if (sized) {
          part.addSized(key, key * 10, text.size());
        } else {
          part.add(key, key * 10, text);
        }
      }
      FirstWithin<int, int> all(b);
      for (auto& p : parts) all.merge(std::move(p));
      auto kept = all.take();
      ASSERT_EQ(kept.size(), prefix(b));
      for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k].key, static_cast<int>(k));
        EXPECT_EQ(kept[k].rec, static_cast<int>(k) * 10);
        EXPECT_EQ(kept[k].text, sized ? "" : texts[k]);
        EXPECT_EQ(kept[k].bytes, texts[k].size());
      }
    }
  }
}

// A keeper cut by bytes sets where the run over all keys ends, also for the keepers
// merged before it: records they hold from that key on must go, or the answer lists
// the true first records, a gap, and records from the end. Each case splits the keys
// 0..count-1 over keepers (as workers split a folded list: one worker may hold both the
// first and the last rows), and every merge order must give the prefix of the whole
// sorted list that fits the bound.
TEST(AnswerList, AKeeperCutByBytesCutsTheKeepersMergedBeforeIt) {
  struct Case {
    const char* name;
    int count;
    size_t keepers;
    size_t (*keeper_of)(int key, int count);
    size_t (*size_of)(int key);
    ListBound bound;
  };
  const std::vector<Case> cases = {
      {"folded rows: keeper 0 holds the head and the tail, keeper 1 a heavy record in the middle", 300, 2,
       [](int k, int n) -> size_t { return k < 40 || k >= n - 40 ? 0 : 1; },
       [](int k) -> size_t { return k == 60 ? 3000 : 10; }, {.items = 2000, .bytes = 2000}},
      {"the tail's keeper alone, then the head's, cut at its first records", 100, 2,
       [](int k, int) -> size_t { return k >= 50 ? 0 : 1; },
       [](int k) -> size_t { return k >= 50 ? 1 : 40; }, {.items = 2000, .bytes = 150}},
      {"one record past the bound by itself in the middle keeper", 120, 3,
       [](int k, int) -> size_t { return static_cast<size_t>(k / 40); },
       [](int k) -> size_t { return k == 45 ? 5000 : 20; }, {.items = 2000, .bytes = 4000}},
      {"the first record alone is past the bound", 60, 3,
       [](int k, int) -> size_t { return static_cast<size_t>(k % 3); },
       [](int k) -> size_t { return k == 0 ? 1000 : 5; }, {.items = 2000, .bytes = 999}},
      {"interleaved keepers, bytes and items both near", 400, 4,
       [](int k, int) -> size_t { return static_cast<size_t>((k / 7) % 4); },
       [](int k) -> size_t { return static_cast<size_t>(5 + (k * 13) % 29); }, {.items = 150, .bytes = 2500}},
      {"eight keepers of folded rows", 300, 8,
       [](int k, int n) -> size_t {
         const int row = k < n / 2 ? k / 19 : (n - 1 - k) / 19;
         return static_cast<size_t>(row % 8);
       },
       [](int k) -> size_t { return k == 100 ? 30000 : static_cast<size_t>(30 + (k * 7) % 90); },
       {.items = 2000, .bytes = 20000}},
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    size_t want = 0, bytes = 0;
    while (want < static_cast<size_t>(c.count) && want < c.bound.items && bytes + c.size_of(static_cast<int>(want)) <= c.bound.bytes) {
      bytes += c.size_of(static_cast<int>(want++));
    }
    ASSERT_LT(want, static_cast<size_t>(c.count)) << c.name << ": the case must cut the list";
    std::vector<size_t> order(c.keepers);
    for (size_t k = 0; k < c.keepers; ++k) order[k] = k;
    // Every merge order for the small splits, a sample of them for eight keepers.
    for (int round = 0; round < 40; ++round) {
      if (c.keepers <= 4) {
        if (round > 0 && !std::next_permutation(order.begin(), order.end())) break;
      } else {
        std::shuffle(order.begin(), order.end(), rng);
      }
      std::string merged;
      for (size_t k : order) merged += std::to_string(k) + " ";
      SCOPED_TRACE(std::string(c.name) + ", merged in the order " + merged);
      std::vector<int> keys(static_cast<size_t>(c.count));
      for (int k = 0; k < c.count; ++k) keys[static_cast<size_t>(k)] = k;
      std::shuffle(keys.begin(), keys.end(), rng);
      std::vector<FirstWithin<int, int>> parts(c.keepers, FirstWithin<int, int>(c.bound));
      for (int k : keys) {
        auto& part = parts[c.keeper_of(k, c.count)];
        if (part.wants(k)) part.addSized(k, -k, c.size_of(k));
      }
      FirstWithin<int, int> all(c.bound);
      for (size_t k : order) all.merge(std::move(parts[k]));
      const auto kept = all.take();
      EXPECT_EQ(kept.size(), want);
      for (size_t k = 0; k < std::min(kept.size(), want); ++k) {
        EXPECT_EQ(kept[k].key, static_cast<int>(k));
        EXPECT_EQ(kept[k].rec, -static_cast<int>(k));
      }
    }
  }
}

TEST(AnswerList, RecordsAreEncodedAsTheAPIWritesThem) {
  const nlohmann::ordered_json v = {{"label", "a<b>&c"}, {"n", 1}};
  EXPECT_EQ(EncodeAnswerRecord(v), R"({"label":"a\u003cb\u003e\u0026c","n":1})");
  EXPECT_EQ(EncodeAnswerRecord(nlohmann::ordered_json::array({"plain"})), R"(["plain"])");
}

}  // namespace
}  // namespace lantix
