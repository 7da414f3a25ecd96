#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/bgppath/shared_text.h"

namespace lantix::bgppath {
namespace {

TEST(SharedText, EqualTextsShareOneCopyUntilTheLastHolderGoes) {
  const size_t base = SharedText::PoolSize();
  std::string built = "65001 3356 ";
  built += "1299";
  SharedText a("65001 3356 1299");
  SharedText b(built);
  SharedText c(std::string_view(built).substr(0, 10));  // "65001 3356"
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_NE(a.identity(), c.identity());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, "65001 3356 1299");
  EXPECT_EQ(a, built);
  EXPECT_EQ(c.view(), "65001 3356");
  EXPECT_EQ(SharedText::PoolSize(), base + 2);

  // Order is the texts' order, not the copies' addresses.
  EXPECT_LT(c, a);
  EXPECT_GT(SharedText("9"), a);

  {
    SharedText copy = a;
    SharedText moved = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT: a moved-from text is empty
    EXPECT_EQ(moved, copy);
    a = SharedText();
  }
  // Every holder of "65001 3356 1299" is gone: its copy with them.
  EXPECT_EQ(SharedText::PoolSize(), base + 1);
  SharedText again("65001 3356 1299");
  EXPECT_EQ(again.view(), "65001 3356 1299");
  EXPECT_EQ(SharedText::PoolSize(), base + 2);
}

TEST(SharedText, EmptyTextsHoldNothing) {
  const size_t base = SharedText::PoolSize();
  const SharedText cases[] = {SharedText(), SharedText(""), SharedText(std::string()), SharedText(std::string_view()),
                              SharedText(static_cast<const char*>(nullptr))};
  for (const auto& t : cases) {
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.view(), "");
    EXPECT_STREQ(t.data(), "");
    EXPECT_EQ(t, SharedText());
  }
  EXPECT_EQ(SharedText::PoolSize(), base);
}

TEST(SharedText, TextsWithNulBytesKeepTheirLength) {
  const std::string withNul("a\0b", 3);
  SharedText t(withNul);
  SharedText prefix("a");
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.view(), withNul);
  EXPECT_NE(t, prefix);
}

// Threads making and dropping the same few texts at once: every text read back is
// the one made, and nothing is left in the table afterwards.
TEST(SharedText, ConcurrentHoldersAgree) {
  const size_t base = SharedText::PoolSize();
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "peer-" + std::to_string(i % 7);
        SharedText a(text);
        SharedText b = a;
        if (a.view() != text || b != a) ++wrong[t];
        if ((i + t) % 3 == 0) {
          SharedText c(text);
          if (c.identity() != a.identity()) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(SharedText::PoolSize(), base);
}

// Find looks a text up without making a copy of it; a number freed by the last
// holder goes to a later text, and the number always reads back its own text.
TEST(SharedText, FindAndNumbersReused) {
  const size_t base = SharedText::PoolSize();
  EXPECT_TRUE(SharedText::Find("never-made-7f3a").empty());
  EXPECT_TRUE(SharedText::Find("").empty());
  EXPECT_EQ(SharedText::PoolSize(), base);
  SharedText held("10.9.8.0/24");
  const SharedText found = SharedText::Find("10.9.8.0/24");
  EXPECT_EQ(found, held);
  EXPECT_EQ(found.id(), held.id());
  EXPECT_NE(found.id(), 0u);
  EXPECT_EQ(SharedText().id(), 0u);

  // Many texts made and dropped in turns: every one reads back as made, and numbers
  // stay distinct among the texts held at once.
  std::vector<SharedText> texts;
  for (int round = 0; round < 3; ++round) {
    texts.clear();
    for (int i = 0; i < 5000; ++i) texts.emplace_back("text-" + std::to_string(round) + "-" + std::to_string(i));
    std::unordered_set<uint32_t> ids;
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(texts[static_cast<size_t>(i)].view(), "text-" + std::to_string(round) + "-" + std::to_string(i));
      ids.insert(texts[static_cast<size_t>(i)].id());
    }
    EXPECT_EQ(ids.size(), 5000u);
  }
  texts.clear();
  EXPECT_EQ(SharedText::PoolSize(), base + 1);  // "10.9.8.0/24" alone
}

TEST(SharedText, HashesByIdentityInSets) {
  std::unordered_set<SharedText> set;
  set.insert(SharedText("10.0.0.0/8"));
  set.insert(SharedText(std::string("10.0.0.0/8")));
  set.insert(SharedText("10.0.0.0/9"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(SharedText("10.0.0.0/9")));
  EXPECT_EQ(set.erase(SharedText("10.0.0.0/8")), 1u);
  EXPECT_FALSE(set.contains(SharedText("10.0.0.0/8")));
}

}  // namespace
}  // namespace lantix::bgppath
