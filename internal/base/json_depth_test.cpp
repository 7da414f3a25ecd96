/*
 * Checks that the nesting bound holds at exactly kMaxJSONDepth levels and breaks at one more, for
 * raw text, for the parsing functions and for values already built. Two helpers generate text of a
 * chosen depth, and each test feeds it to one group of functions. The groups differ in how they
 * report failure: a bool, an Invalid error, a discarded value or a thrown parse_error. Depths of
 * 50000 and more stand for input that must be turned away before a value is built.
 */
#include "internal/base/json_depth.h"

#include "internal/base/json_bounded.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace lantix {
namespace {

// Puts `depth` openers before `inner` and as many closers after it: Nested(3) is [[[]]]. Passing a
// space as `close` leaves the brackets open.
std::string Nested(int depth, char open = '[', char close = ']', std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// {"k":{"k":...{"k":1}...}} with `depth` objects.
std::string NestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Sums behind the less obvious rows: an object around 64 arrays makes 65 levels and fails, while
// two 63-level siblings in one array reach only 64. In the escaped backslash row the string ends
// at its second quote, so the arrays after it count, 1 + 64. Leading closers leave the depth at
// zero instead of driving it negative, so 65 openers still fail. The unterminated string passes
// because the scan does not judge whether text is JSON.
TEST(JSONDepth, TextAtTheBoundPassesOneLevelMoreDoesNot) {
  struct Case {
    std::string name, text;
    bool within;
  } cases[] = {
      {"scalar", "42", true},
      {"empty object", "{}", true},
      {"arrays at the bound", Nested(kMaxJSONDepth), true},
      {"arrays one past", Nested(kMaxJSONDepth + 1), false},
      {"objects at the bound", NestedObjects(kMaxJSONDepth), true},
      {"objects one past", NestedObjects(kMaxJSONDepth + 1), false},
      {"mixed one past", "{\"a\":" + Nested(kMaxJSONDepth) + "}", false},
      {"siblings do not add up", "[" + Nested(kMaxJSONDepth - 1) + "," + Nested(kMaxJSONDepth - 1) + "]", true},
      {"brackets in a string do not count", "[\"" + Nested(200) + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + Nested(200) + "\"]", true},
      {"escaped backslash closes the string", "[\"\\\\\"," + Nested(kMaxJSONDepth) + "]", false},
      {"unbalanced closers cannot buy depth", std::string(100, ']') + Nested(kMaxJSONDepth + 1, '[', ' '), false},
      {"a hundred thousand deep", NestedObjects(100000), false},
      {"unterminated string", "[\"" + std::string(10, '['), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONDepthWithin(c.text), c.within) << c.name;
  }
  EXPECT_TRUE(JSONDepthWithin(Nested(3), 3));
  EXPECT_FALSE(JSONDepthWithin(Nested(4), 3));
}

TEST(JSONDepth, ParsersRefuseDeepTextAndSayWhy) {
  auto deep = ParseJSON(NestedObjects(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().code(), Code::kInvalid);
  EXPECT_EQ(deep.error().message(), kJSONTooDeep);
  auto deep_ordered = ParseOrderedJSON(Nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(deep_ordered);
  EXPECT_EQ(deep_ordered.error().message(), kJSONTooDeep);

  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
  // Only the prefix is compared, because the rest of the message is the JSON library's own
  // wording.
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON: ")) << bad.error().message();

  auto ok = ParseOrderedJSON(NestedObjects(kMaxJSONDepth));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(JSONValueDepthWithin(*ok));
  // The accepted value is exactly 64 levels deep, so a bound of 63 must refuse it. This shows that
  // the text scan and the value check count levels alike.
  EXPECT_FALSE(JSONValueDepthWithin(*ok, kMaxJSONDepth - 1));
  auto keys = ParseJSON(R"({"b":2,"a":1})");
  ASSERT_TRUE(keys);
  // nlohmann::json sorts its keys, so b and a come out swapped. Callers that need the written
  // order use ParseOrderedJSON.
  EXPECT_EQ(keys->dump(), R"({"a":1,"b":2})");
}

// The reader of documents that may be followed by anything: what follows the first
// value is not read, the value itself is bounded like every other body.
TEST(JSONDepth, FirstValueIsBoundedAndWhatFollowsIsNotRead) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // For an accepted row, the expected dump, with an empty string skipping that comparison. For a
    // refused row, the start of the error message.
    std::string dump_or_message;
  } cases[] = {
      {"a value and trailing text", R"( {"a":[1,"]}"]} trailing {{{ )", true, R"({"a":[1,"]}"]})"},
      {"deep text after the value is not read", "{}" + Nested(100000), true, "{}"},
      {"a value at the bound", NestedObjects(kMaxJSONDepth), true, ""},
      {"one level past the bound", NestedObjects(kMaxJSONDepth + 1), false, std::string(kJSONTooDeep)},
      {"fifty thousand deep", NestedObjects(50000), false, std::string(kJSONTooDeep)},
      {"deep inside a list", "[" + NestedObjects(kMaxJSONDepth) + "]", false, std::string(kJSONTooDeep)},
      {"a scalar first", "42 [[[", true, "42"},
      {"an unclosed value", "{\"a\":[1,", false, "invalid JSON: "},
      {"no value at all", "   ", false, "invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto got = ParseFirstJSONValue(c.text);
    // The comparison is on success alone, and a mismatch prints whichever side the result holds,
    // since reading the other would be wrong.
    ASSERT_EQ(bool(got), c.ok) << c.name << ": " << (got ? got->dump() : got.error().message());
    if (got && !c.dump_or_message.empty()) {
      EXPECT_EQ(got->dump(), c.dump_or_message) << c.name;
    }
    if (!got) {
      EXPECT_EQ(got.error().code(), Code::kInvalid) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.dump_or_message)) << c.name << ": " << got.error().message();
    }
  }
}

// Stored documents read the parser's way: past the bound they read as the parser's
// own failure (discarded, or its parse_error), within it as the value.
TEST(JSONDepth, StoredReadersAnswerDeepTextAsTheParsersFailure) {
  // One text far past the bound and one exactly at it. "{" is the third kind used below: shallow
  // but not JSON, which must fail in the same way as the deep one.
  const std::string deep = NestedObjects(50000), fits = NestedObjects(kMaxJSONDepth);
  EXPECT_TRUE(ParseBoundedOrDiscarded(deep).is_discarded());
  EXPECT_TRUE(ParseOrderedBoundedOrDiscarded(deep).is_discarded());
  EXPECT_TRUE(ParseBoundedOrDiscarded("{").is_discarded());
  EXPECT_TRUE(ParseBoundedOrDiscarded(fits).is_object());
  EXPECT_THROW(ParseBoundedOrThrow(deep), nlohmann::json::parse_error);
  EXPECT_THROW(ParseOrderedBoundedOrThrow(deep), nlohmann::json::parse_error);
  EXPECT_THROW(ParseBoundedOrThrow("{"), nlohmann::json::parse_error);
  EXPECT_EQ(ParseBoundedOrThrow(R"({"a":[1]})").dump(), R"({"a":[1]})");
  EXPECT_EQ(ParseOrderedBoundedOrThrow(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
}

// The value check keeps its own list of containers to visit, so its stack use does not grow with
// the nesting.
TEST(JSONDepth, BuiltValuesAreMeasuredWithoutRecursion) {
  // Built in place from the inside out: no copy of the deep value is made.
  nlohmann::json v = 1;
  // Each pass wraps the previous value in one more array, so the result is 100000 levels deep.
  for (int i = 0; i < 100000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_FALSE(JSONValueDepthWithin(v));
  // The outer array is level 1, the object level 2 and the empty array level 3, so a bound of 3
  // passes and 2 fails. An empty container still counts as a level.
  EXPECT_TRUE(JSONValueDepthWithin(nlohmann::json::parse("[1,{\"a\":[]}]"), 3));
  EXPECT_FALSE(JSONValueDepthWithin(nlohmann::json::parse("[1,{\"a\":[]}]"), 2));
  // A scalar opens no level and fits even a bound of zero.
  EXPECT_TRUE(JSONValueDepthWithin(nlohmann::json("text"), 0));
}

}  // namespace
}  // namespace lantix
