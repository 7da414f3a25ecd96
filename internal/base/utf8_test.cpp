/*
 * Runs ValidUTF8 over a table of well-formed texts, among them the highest code point, and of
 * ill-formed ones that each break a particular rule.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lantix {
namespace {

TEST(UTF8, WellFormedTextOnly) {
  // text is a std::string so that a case can contain a NUL: built with length 3, "a\0b" keeps its
  // three bytes, where a bare literal would end at the NUL.
  struct Case {
    std::string name, text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "router-1 10.0.0.1", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"stray continuation", "a\x80", false},
      {"latin-1 byte", "caf\xE9", false},
      {"cut sequence", "\xE2\x82", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate half", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"no such lead byte", "\xFF", false},
      {"bad second continuation", "\xE2\x82(", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.name;
}

}  // namespace
}  // namespace lantix
