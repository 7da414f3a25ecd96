#include "internal/api/httpd/byte_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace lantix::api::httpd {
namespace {

using V = ByteBudget::Verdict;

// One budget of 100 bytes, each caller's part 50, taken step by step: a caller past its
// part is refused as the caller's while others still take theirs; the whole budget
// refuses anyone once full; one holding fits whatever its size while its holder (and,
// for the whole, everyone) holds nothing else; what is given back makes room again.
TEST(ByteBudget, EachCallerHoldsAtMostItsPart) {
  ByteBudget b(100, 50);
  EXPECT_EQ(b.CallerPart(), 50);
  struct Step {
    const char* what;
    std::string caller;
    int64_t want, own;
    bool give;
    V expect;
  } steps[] = {
      {"a's first body", "a", 40, 0, false, V::kFits},
      {"a past its part", "a", 20, 0, false, V::kCallerFull},
      {"b beside a", "b", 50, 0, false, V::kFits},
      {"c past the whole", "c", 20, 0, false, V::kFull},
      {"no caller past the whole", "", 20, 0, false, V::kFull},
      {"b gives its body back", "b", 50, 0, true, V::kFits},
      {"c now fits", "c", 20, 0, false, V::kFits},
      {"a gives back", "a", 40, 0, true, V::kFits},
      {"c gives back", "c", 20, 0, true, V::kFits},
      {"one body larger than a part, nothing else held", "d", 80, 0, false, V::kFits},
      {"and its own next bytes", "d", 10, 80, false, V::kFits},
      {"a second body of d's", "d", 1, 0, false, V::kCallerFull},
  };
  for (const Step& s : steps) {
    if (s.give) {
      b.Give(s.caller, s.want);
      continue;
    }
    EXPECT_EQ(b.Take(s.caller, s.want, s.own), s.expect) << s.what;
  }
  EXPECT_EQ(b.Held(), 90);
  EXPECT_EQ(b.HeldBy("d"), 90);
  EXPECT_EQ(b.HeldBy("a"), 0);
  // The whole budget for every caller where no part is set.
  ByteBudget whole(100, 100);
  EXPECT_EQ(whole.Take("a", 90), V::kFits);
  EXPECT_EQ(whole.Fits("a", 10), V::kFits);
  EXPECT_EQ(whole.Fits("a", 11), V::kFull);
}

}  // namespace
}  // namespace lantix::api::httpd
