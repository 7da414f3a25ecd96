/*
 * Checks that a JSONValue behaves like the nlohmann::json it holds: initial values, access through
 * * and ->, comparison, copy, move, assignment and streaming. A second test sends the same
 * documents through nlohmann::json and nlohmann::ordered_json and back, and compares the results
 * with the value parsed from the text.
 */
#include "internal/base/json_value.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lantix {
namespace {

struct Holder {
  JSONValue Detail;
  JSONValue Settings = JSONValue::Object();
};

TEST(JSONValue, HoldsAValueLikeTheJSONTypeItself) {
  Holder h;
  EXPECT_TRUE(h.Detail->is_null());
  EXPECT_EQ(h.Settings->dump(), "{}");

  *h.Detail = {{"router_a", "10.0.0.1"}, {"cost", 10}};
  (*h.Detail)["cost"] = 20;
  const nlohmann::json& view = h.Detail;  // passes where a const json& is taken
  EXPECT_EQ(view.at("cost"), 20);
  EXPECT_EQ(h.Detail, (nlohmann::json{{"router_a", "10.0.0.1"}, {"cost", 20}}));
  EXPECT_NE(h.Detail, nlohmann::json::object());

  // Copies are deep: changing one leaves the other as it was.
  Holder copy = h;
  // If the two holders shared one value, this erase would also drop "cost" from h; the sizes 2 and
  // 1 below show that they do not.
  copy.Detail->erase("cost");
  EXPECT_EQ(h.Detail->size(), 2u);
  EXPECT_EQ(copy.Detail->size(), 1u);
  EXPECT_NE(copy.Detail, h.Detail);
  copy = h;
  EXPECT_EQ(copy.Detail, h.Detail);

  Holder moved = std::move(copy);
  EXPECT_EQ(moved.Detail, h.Detail);
  moved.Detail = nlohmann::json::array({1, 2});
  EXPECT_EQ(moved.Detail->dump(), "[1,2]");
  moved.Detail = moved.Detail;  // self-assignment keeps the value
  EXPECT_EQ(moved.Detail->dump(), "[1,2]");
  moved.Detail = nullptr;
  EXPECT_TRUE(moved.Detail->is_null());

  std::ostringstream os;
  // nlohmann::json keeps object keys sorted, so "cost" is printed before "router_a" although it
  // was written second.
  os << h.Detail;
  EXPECT_EQ(os.str(), R"({"cost":20,"router_a":"10.0.0.1"})");
}

TEST(JSONValue, ConvertsThroughBothJSONTypesUnchanged) {
  // Object keys in these texts are in alphabetical order, so the sorted json and the
  // insertion-ordered ordered_json dump to the same string; a case with keys out of order would
  // fail the dump comparison below.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "null"},
      {"empty object", "{}"},
      {"nested object", R"({"a":{"b":[1,2,{"c":null}]},"z":"x"})"},
      {"array of mixed", R"([true,false,"t",1.5,-3])"},
      {"largest integers", R"({"i":-9223372036854775808,"u":18446744073709551615})"},
      {"text with escapes and UTF-8", R"({"s":"line\nbreak \"q\" \u00e9\u4e2d"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const nlohmann::json want = nlohmann::json::parse(text);

    nlohmann::ordered_json o;
    o["v"] = JSONValue(want);
    EXPECT_EQ(o["v"].dump(), want.dump());
    JSONValue back = o["v"].get<JSONValue>();
    EXPECT_EQ(back, want);

    nlohmann::json j = JSONValue(want);
    EXPECT_EQ(j, want);
    EXPECT_EQ(j.get<JSONValue>(), want);

    JSONValue from_ordered(nlohmann::ordered_json::parse(text));
    EXPECT_EQ(from_ordered, want);
  }
  // Integer kinds survive: an unsigned value stays unsigned, a signed one signed.
  JSONValue u(nlohmann::json(std::numeric_limits<uint64_t>::max()));
  JSONValue s(nlohmann::json(std::numeric_limits<int64_t>::min()));
  EXPECT_TRUE(u->is_number_unsigned());
  // is_number_integer() is true for unsigned values too, so the second condition is what shows
  // that the value stayed signed.
  EXPECT_TRUE(s->is_number_integer() && !s->is_number_unsigned());
}

}  // namespace
}  // namespace lantix
