#include "internal/api/httpd/json_body.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/httpd/query_text.h"
#include "internal/base/json_depth.h"

namespace lantix::api::httpd {
namespace {

std::string Arrays(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST(JSONBody, OneReaderDecidesEveryBody) {
  struct Case {
    std::string name, body;
    bool allow_empty;
    BodyFault want;
  } cases[] = {
      {"an object", R"({"name":"core","n":[1,{"x":null}]})", false, BodyFault::kNone},
      {"at the nesting bound", Arrays(kMaxJSONDepth), false, BodyFault::kNone},
      {"one level past the bound", Arrays(kMaxJSONDepth + 1), false, BodyFault::kTooDeep},
      {"deep and broken", std::string(100000, '['), false, BodyFault::kTooDeep},
      {"empty when allowed", " \r\n", true, BodyFault::kNone},
      {"empty when not allowed", "", false, BodyFault::kNotJSON},
      {"not JSON", "{name:1}", false, BodyFault::kNotJSON},
      {"trailing text", "{} x", false, BodyFault::kNotJSON},
      {"an array", "[1]", false, BodyFault::kNotObject},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", false, BodyFault::kNotJSON},
      {"a lone surrogate escape", R"({"a":"\ud800"})", false, BodyFault::kNotJSON},
      {"a raw NUL byte", std::string("{\"a\":\"x\0\"}", 10), false, BodyFault::kNotJSON},
      {"an escaped NUL in a value", R"({"a":["ok","x\u0000"]})", false, BodyFault::kNULText},
      {"an escaped NUL in a key", R"({"a":{"k\u0000":1}})", false, BodyFault::kNULText},
  };
  // The bounded reader the screen parses with decides every body within its bounds as
  // this reader does, and builds the same value.
  auto bounds = ArrayBounds::FromSchema(R"({"properties":{"n":{"type":"array","maxItems":5}}})");
  ASSERT_NE(bounds, nullptr);
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    nlohmann::ordered_json out;
    EXPECT_EQ(ReadJSONBody(req, out, c.allow_empty), c.want) << c.name;
    if (c.want == BodyFault::kNone) {
      EXPECT_TRUE(out.is_object()) << c.name;
    }
    if (c.allow_empty) continue;
    nlohmann::ordered_json bounded;
    std::string why;
    EXPECT_EQ(ReadBoundedJSONText(c.body, *bounds, &bounded, &why), c.want) << c.name;
    EXPECT_EQ(bounded, out) << c.name;
    EXPECT_EQ(why, "") << c.name;
  }
  Request big;
  big.body_too_large = true;
  nlohmann::ordered_json out;
  EXPECT_EQ(ReadJSONBody(big, out), BodyFault::kTooLarge);
  EXPECT_EQ(BodyFaultStatus(BodyFault::kTooLarge), 413);
  EXPECT_EQ(BodyFaultStatus(BodyFault::kTooDeep), 400);
  EXPECT_EQ(BodyFaultMessage(BodyFault::kTooDeep, "mine"), kJSONTooDeep);
  EXPECT_EQ(BodyFaultMessage(BodyFault::kNotObject, "mine"), "mine");
}

TEST(JSONBody, TheMiddlewareRefusesDeepJSONBodiesOnly) {
  struct Case {
    std::string content_type, body;
    int status;  // 0: passed to the endpoint
  } cases[] = {
      {"application/json", Arrays(kMaxJSONDepth + 1), 400},
      {"Application/JSON; charset=utf-8", Arrays(kMaxJSONDepth + 1), 400},
      {"application/scim+json", Arrays(kMaxJSONDepth + 1), 400},
      {"application/json", Arrays(kMaxJSONDepth), 0},
      {"application/json", "not json at all", 0},  // the endpoint's reader says why
      {"multipart/form-data; boundary=x", std::string(1000, '['), 0},
      {"", std::string(1000, '{'), 0},
  };
  for (const auto& c : cases) {
    bool reached = false;
    Handler h = RefuseDeepJSON()([&](Request&, Response&) { reached = true; });
    Request req;
    if (!c.content_type.empty()) req.headers.Add("Content-Type", c.content_type);
    req.body = c.body;
    Response res;
    h(req, res);
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(reached, c.status == 0);
    if (c.status) {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"]["message"], kJSONTooDeep);
    }
  }
}

TEST(QueryText, NamesTheParameterWhoseTextNoStoreCanKeep) {
  struct Case {
    std::string query;
    std::string want;  // "": accepted
  } cases[] = {
      {"", ""},
      {"q=caf%C3%A9&limit=10", ""},
      {"q=a+b&flag", ""},
      {"q=%zz", ""},  // a malformed escape stays as written
      {"q=a%00b", "invalid q: must be UTF-8 text without NUL characters"},
      {"limit=1&search=%ff", "invalid search: must be UTF-8 text without NUL characters"},
      {"user_id=%ED%A0%80", "invalid user_id: must be UTF-8 text without NUL characters"},
      {"%00=1", "invalid query parameter name: must be UTF-8 text without NUL characters"},
  };
  for (const auto& c : cases) {
    auto got = CheckQueryText(c.query);
    EXPECT_EQ(got.value_or(""), c.want) << c.query;
  }
}

}  // namespace
}  // namespace lantix::api::httpd
