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

TEST(AnswerList, RecordsAreEncodedAsTheAPIWritesThem) {
  const nlohmann::ordered_json v = {{"label", "a<b>&c"}, {"n", 1}};
  EXPECT_EQ(EncodeAnswerRecord(v), R"({"label":"a\u003cb\u003e\u0026c","n":1})");
  EXPECT_EQ(EncodeAnswerRecord(nlohmann::ordered_json::array({"plain"})), R"(["plain"])");
}

}  // namespace
}  // namespace lantix
