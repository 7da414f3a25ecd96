#include "internal/api/httpd/json_body.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  auto bounds = ArrayBounds::FromSchema(R"({"properties":{"n":{"type":"array","maxItems":5}},"additionalProperties":true})");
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

// An array or object of a member the declaration does not name is walked and never
// built, whatever it holds: a body of the size limit made of one unknown member costs
// no more than the members read (an unknown scalar is built, one value). Its text is
// still JSON to judge (and its strings still text a store could keep).
TEST(JSONBody, MembersNotDeclaredAreWalkedAndNotBuilt) {
  auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","properties":{"name":{"type":"string"},"tags":{"type":"array","maxItems":3,"items":{"type":"string"}},"inner":{"type":"object","properties":{"k":{"type":"integer"}}}}})");
  ASSERT_NE(bounds, nullptr);
  std::string many = "[";
  for (int i = 0; i < 1000000; ++i) many += i ? ",[]" : "[]";
  many += "]";
  struct Case {
    std::string name, body;
    BodyFault want;
    std::string built;  // the value handed on, when it passes
  } cases[] = {
      {"a million unknown items", R"({"name":"x","junk":)" + many + "}", BodyFault::kNone, R"({"name":"x"})"},
      {"unknown members of every kind", R"({"a":null,"b":[1,"s",{"c":null}],"name":"x","d":{"e":{"f":1.5}},"g":true})",
       BodyFault::kNone, R"({"a":null,"name":"x","g":true})"},
      {"an unknown member nested in a declared one", R"({"inner":{"k":1,"other":[1,2,3]},"tags":["a"]})",
       BodyFault::kNone, R"({"inner":{"k":1},"tags":["a"]})"},
      {"unknown members are not held to the bounds of declared ones", R"({"tags":[],"t":[1,2,3,4,5],"k":"s"})",
       BodyFault::kNone, R"({"tags":[],"k":"s"})"},
      {"an escaped NUL in an unknown member", R"({"junk":["x\u0000"]})", BodyFault::kNULText, ""},
      {"broken text in an unknown member", R"({"junk":[1,}})", BodyFault::kNotJSON, ""},
      {"invalid UTF-8 in an unknown member", "{\"junk\":\"\xff\"}", BodyFault::kNotJSON, ""},
      {"an unknown member too deep", R"({"junk":)" + std::string(64, '[') + std::string(64, ']') + "}",
       BodyFault::kTooDeep, ""},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json out;
    std::string why;
    EXPECT_EQ(ReadBoundedJSONText(c.body, *bounds, &out, &why), c.want) << c.name << ": " << why;
    if (c.want == BodyFault::kNone) {
      EXPECT_EQ(out.dump(), c.built) << c.name;
    }
  }
  // A declaration that names no members, or takes others, keeps every member.
  for (const char* open : {R"({"type":"object"})", R"({"properties":{"name":{"type":"string"}},"additionalProperties":true})",
                           R"({"properties":{"name":{"type":"string"}},"additionalProperties":{"type":"integer"}})"}) {
    auto all = ArrayBounds::FromSchema(open);
    ASSERT_NE(all, nullptr) << open;
    nlohmann::ordered_json out;
    EXPECT_EQ(ReadBoundedJSONText(R"({"name":"x","n":1})", *all, &out, nullptr), BodyFault::kNone) << open;
    EXPECT_EQ(out.dump(), R"({"name":"x","n":1})") << open;
  }
}

// What is built is bounded: the body's values as a whole (its declaration's
// "x-lantix-max-nodes", else kDefaultBodyValues), and each free-form object by the
// values and levels it declares.
TEST(JSONBody, WhatIsBuiltIsBoundedByTheDeclaration) {
  auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","x-lantix-max-nodes":12,"properties":{"n":{"type":"array","maxItems":100},"config":{"type":"object","additionalProperties":true,"x-lantix-max-nodes":4,"x-lantix-max-depth":2}}})");
  ASSERT_NE(bounds, nullptr);
  EXPECT_EQ(bounds->max_values(), 12);
  struct Case {
    std::string name, body;
    BodyFault want;
    std::string why, field;
  } cases[] = {
      {"within every bound", R"({"n":[1,2,3],"config":{"a":1,"b":{"c":2}}})", BodyFault::kNone, "", ""},
      {"the config at its values", R"({"config":{"a":1,"b":2,"c":3}})", BodyFault::kNone, "", ""},
      {"the config past its values", R"({"config":{"a":1,"b":2,"c":3,"d":4}})", BodyFault::kTooManyValues,
       "config: at most 4 values", "config"},
      {"the config past its levels", R"({"config":{"a":{"b":[]}}})", BodyFault::kTooManyValues,
       "config: at most 2 levels deep", "config"},
      {"the body past its values", R"({"n":[1,2,3,4,5,6,7,8,9,10,11]})", BodyFault::kTooManyValues,
       "body: at most 12 values", "body"},
      {"unknown members do not count", R"({"n":[1],"x":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})", BodyFault::kNone, "", ""},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json out;
    std::string why, field;
    EXPECT_EQ(ReadBoundedJSONText(c.body, *bounds, &out, &why, nullptr, &field), c.want) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(field, c.field) << c.name;
    // Only judging builds nothing, so it holds no such bound.
    EXPECT_EQ(ReadBoundedJSONText(c.body, *bounds, nullptr, nullptr), BodyFault::kNone) << c.name;
  }
  // The reader of bodies whose declaration says nothing holds the default bound.
  std::string items = "[0";
  for (int64_t i = 0; i < kDefaultBodyValues; ++i) items += ",0";
  items += "]";
  nlohmann::ordered_json out;
  EXPECT_EQ(ReadJSONText(R"({"a":)" + items + "}", out), BodyFault::kTooManyValues);
  EXPECT_EQ(BodyFaultStatus(BodyFault::kTooManyValues), 400);
  EXPECT_EQ(ReadJSONText(R"({"a":[0,0,0]})", out), BodyFault::kNone);
  EXPECT_EQ(out.dump(), R"({"a":[0,0,0]})");
}

// A null passes only where the declaration takes one, at every level; what it does not
// declare (unknown members, free-form members it names no type for, lenient ones)
// takes any value.
TEST(JSONBody, NullOnlyWhereTheDeclarationTakesOne) {
  auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","properties":{"s":{"type":"string"},"ns":{"type":["string","null"]},"ref":{"$ref":"#/components/schemas/X"},"nref":{"oneOf":[{"$ref":"#/components/schemas/X"},{"type":"null"}]},"any":{"description":"of any type"},"lax":{"type":"integer","x-lantix-lenient":true},"list":{"type":"array","maxItems":5,"items":{"type":"string"}},"cfg":{"type":"object","additionalProperties":true,"properties":{"url":{"type":"string"},"port":{"type":"integer"}}}}})");
  ASSERT_NE(bounds, nullptr);
  struct Case {
    std::string body;
    std::string why;  // "": passes
  } cases[] = {
      {R"({"s":null})", "s: must not be null"},
      {R"({"ns":null})", ""},
      {R"({"ref":null})", "ref: must not be null"},
      {R"({"nref":null})", ""},
      {R"({"any":null})", ""},
      {R"({"lax":null})", ""},
      {R"({"list":["a",null]})", "list[1]: must not be null"},
      {R"({"list":null})", "list: must not be null"},
      {R"({"cfg":{"url":null}})", "cfg.url: must not be null"},
      {R"({"cfg":{"port":null}})", "cfg.port: must not be null"},
      {R"({"cfg":{"other":null}})", ""},
      {R"({"unknown":null})", ""},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json out;
    std::string why, field;
    const BodyFault f = ReadBoundedJSONText(c.body, *bounds, &out, &why, nullptr, &field);
    EXPECT_EQ(f, c.why.empty() ? BodyFault::kNone : BodyFault::kOutOfBounds) << c.body;
    EXPECT_EQ(why, c.why) << c.body;
  }
}

// Each text is one of its valid values and of its declared form, and each list holds
// its fewest items, at every depth: a value that breaks one is refused naming the member.
TEST(JSONBody, TextsHoldTheirValidValuesAndFormAtEveryDepth) {
  const std::string members =
      R"("action":{"type":"string","enum":["boost","unboost"]},"ids":{"type":"array","minItems":1,"items":{"type":"string","format":"uuid"}},"kind":{"const":"webhook"},"nkind":{"type":["string","null"],"enum":["a","b",null]},"at":{"type":"string","format":"date-time"},"v4":{"type":"string","format":"ipv4"},"v6":{"type":"string","format":"ipv6"},"either":{"oneOf":[{"type":"string","format":"uuid"},{"type":"string","enum":["none"]}]},"prof":{"oneOf":[{"type":"string","format":"uuid"},{"type":"string","enum":[""]}]},"two":{"anyOf":[{"type":"string","format":"uuid"},{"type":"string","format":"date-time"}]},"lax":{"type":"string","format":"uuid","x-lantix-lenient":true},"own":{"type":"string","format":"uuid","x-lantix-checked-by-handler":true},"host":{"type":"string","format":"hostname"},"id":{"type":"string","format":"uuid"})";
  // The same members at the body's own level and one level down.
  auto bounds = ArrayBounds::FromSchema(R"({"type":"object","properties":{)" + members +
                                        R"(,"o":{"type":"object","additionalProperties":true,"properties":{)" + members +
                                        R"(}},"links":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string","format":"uuid"}}}}}})");
  ASSERT_NE(bounds, nullptr);
  const std::string id = R"("5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21")";
  struct Case {
    std::string member;  // the member and its value, as JSON text
    std::string why;     // "": passes
    bool own = false;    // refused at the body's own level too (else that level is its handler's)
  } cases[] = {
      {R"("action":"boost")", ""},
      {R"("action":"reboot")", "action: must be one of boost, unboost"},
      {R"("action":"")", "action: must be one of boost, unboost"},
      {R"("ids":[)" + id + "]", ""},
      {R"("ids":[)" + id + R"(,"not-a-uuid"])", "invalid ids[1]: must be a valid UUID", true},
      {R"("ids":[""])", "invalid ids[0]: must be a valid UUID", true},
      {R"("ids":[])", "ids: at least 1 item"},
      {R"("kind":"webhook")", ""},
      {R"("kind":"slack")", "kind: must be one of webhook"},
      {R"("nkind":null)", ""},
      {R"("nkind":"c")", "nkind: must be one of a, b"},
      {R"("at":"2026-03-01T10:00:00Z")", ""},
      {R"("at":"yesterday")", "invalid at: must be an RFC 3339 time"},
      {R"("v4":"192.0.2.1")", ""},
      {R"("v4":"2001:db8::1")", "invalid v4: must be an IPv4 address"},
      {R"("v6":"2001:db8::1")", ""},
      {R"("v6":"192.0.2.1")", "invalid v6: must be an IPv6 address"},
      {R"("either":"none")", ""},
      {R"("either":)" + id, ""},
      {R"("either":"other")", "invalid either: must be a valid UUID or one of none"},
      {R"("prof":"")", ""},
      {R"("prof":"not-a-uuid")", "invalid prof: must be a valid UUID or empty"},
      {R"("two":"yesterday")", ""},
      {R"("lax":"anything")", ""},
      {R"("own":"anything")", ""},
      {R"("host":"any text")", ""},
      {R"("id":"")", "invalid id: must be a valid UUID"},
      {R"("id":)" + id, ""},
  };
  auto judge = [&](const std::string& body, const std::string& want) {
    nlohmann::ordered_json out;
    std::string why, field;
    const BodyFault f = ReadBoundedJSONText(body, *bounds, &out, &why, nullptr, &field);
    EXPECT_EQ(f, want.empty() ? BodyFault::kNone : BodyFault::kOutOfBounds) << body;
    EXPECT_EQ(why, want) << body;
    if (!want.empty()) {
      std::string named = want.substr(0, want.find(':'));
      if (named.starts_with("invalid ")) named = named.substr(8);
      EXPECT_EQ(field, named) << body;
    }
    // Only judging, nothing built, the verdict is the same.
    std::string judged;
    EXPECT_EQ(ReadBoundedJSONText(body, *bounds, nullptr, &judged), f) << body;
  };
  for (const auto& c : cases) {
    std::string nested = c.why;
    if (!nested.empty()) {
      const size_t at = nested.starts_with("invalid ") ? 8 : 0;
      nested.insert(at, "o.");
    }
    judge("{\"o\":{" + c.member + "}}", nested);
    judge("{" + c.member + "}", c.own ? c.why : "");
  }
  judge(R"({"links":[{"id":)" + id + R"(},{"id":""}]})", "invalid links[1].id: must be a valid UUID");
}

// The verdict on `body` (its refusal, "" when it passes), with the member it names,
// the same whether the value is built or only judged; a body that passes is built as
// sent.
std::string Judged(const ArrayBounds& bounds, const std::string& body, std::string* field = nullptr) {
  nlohmann::ordered_json out;
  std::string why, named;
  const BodyFault f = ReadBoundedJSONText(body, bounds, &out, &why, nullptr, &named);
  std::string judged;
  EXPECT_EQ(ReadBoundedJSONText(body, bounds, nullptr, &judged), f) << body;
  if (f == BodyFault::kNone) {
    EXPECT_EQ(out, nlohmann::ordered_json::parse(body)) << "built as sent: " << body;
  } else {
    EXPECT_FALSE(why.empty()) << body;
  }
  if (field) *field = named;
  return why;
}

// A member that refers to a component schema is held to what the component declares,
// as if declared in place, at any depth, in list items and through alternatives; the
// record keeps the members it does not name, whatever they hold.
TEST(JSONBody, AReferencedRecordIsHeldToItsComponent) {
  const auto components = nlohmann::ordered_json::parse(R"({
    "Link":{"type":"object","properties":{"cost":{"type":"integer","minimum":0},"name":{"type":"string","maxLength":5},
      "ends":{"type":"array","maxItems":2,"items":{"$ref":"#/components/schemas/End"}},
      "peer":{"$ref":"#/components/schemas/Missing"}}},
    "End":{"type":"object","properties":{"device_id":{"type":"string","format":"uuid"}}},
    "Change":{"oneOf":[{"$ref":"#/components/schemas/Cut"},{"$ref":"#/components/schemas/Add"}],
      "discriminator":{"propertyName":"type"},"x-lantix-typed-by-handler":true},
    "Cut":{"type":"object","properties":{"type":{"type":"string","const":"cut","x-lantix-checked-by-handler":true},
      "link_id":{"type":"string"}}},
    "Add":{"type":"object","properties":{"type":{"type":"string","const":"add","x-lantix-checked-by-handler":true},
      "cost":{"type":"integer","minimum":0}}}})");
  const std::string schema =
      R"({"type":"object","properties":{"link":{"$ref":"#/components/schemas/Link"},)"
      R"("links":{"type":"array","items":{"$ref":"#/components/schemas/Link"}},)"
      R"("changes":{"type":"array","items":{"$ref":"#/components/schemas/Change"}}}})";
  auto bounds = ArrayBounds::FromSchema(schema, false, &components);
  ASSERT_NE(bounds, nullptr);
  struct Case {
    std::string body;
    std::string why;    // "": passes, built as sent
    std::string field;  // the member named
  } cases[] = {
      {R"({"link":{"cost":"x"}})", "link.cost: must be an integer", "link.cost"},
      {R"({"link":{"cost":-1}})", "link.cost: must be an integer of at least 0", "link.cost"},
      {R"({"link":{"cost":null}})", "link.cost: must not be null", "link.cost"},
      {R"({"link":{"name":"longer"}})", "link.name: at most 5 characters", "link.name"},
      {R"({"link":{"ends":[{"device_id":"x"}]}})", "invalid link.ends[0].device_id: must be a valid UUID",
       "link.ends[0].device_id"},
      {R"({"link":{"ends":[{},{},{}]}})", "link.ends: at most 2 items", ""},
      {R"({"link":null})", "link: must not be null", "link"},
      {R"({"links":[{"cost":1},{"cost":-1}]})", "links[1].cost: must be an integer of at least 0", "links[1].cost"},
      {R"({"links":["x"]})", "links[0]: must be an object", "links[0]"},
      {R"({"link":{"cost":0,"name":"abcde","ends":[{"device_id":"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21"}]}})", "", ""},
      // Undeclared members of a record are kept as sent.
      {R"({"link":{"cost":1,"extra":[1,{"a":null}],"more":"x"},"links":[{"other":{"b":[2]}}]})", "", ""},
      // A reference that names no component is a record of any type but null, open.
      {R"({"link":{"peer":{"any":[1,"x",{"c":false}]}}})", "", ""},
      {R"({"link":{"peer":7}})", "", ""},
      {R"({"link":{"peer":null}})", "link.peer: must not be null", "link.peer"},
      // Alternatives: a member is held to what the alternative that names it declares.
      {R"({"changes":[{"type":"add","cost":-1}]})", "changes[0].cost: must be an integer of at least 0",
       "changes[0].cost"},
      {R"({"changes":[{"type":"cut","link_id":5}]})", "changes[0].link_id: must be a string", "changes[0].link_id"},
      {R"({"changes":[{"type":"cut","link_id":null}]})", "changes[0].link_id: must not be null",
       "changes[0].link_id"},
      {R"({"changes":[{"type":"cut","link_id":"l","note":{"x":[1]}}]})", "", ""},
      // The type chooses the record: a member is held to what that record declares,
      // and to nothing another record declares of it, wherever the type stands.
      {R"({"changes":[{"type":"cut","link_id":"l","cost":-1}]})", "", ""},
      {R"({"changes":[{"type":"add","link_id":5,"cost":0}]})", "", ""},
      {R"({"changes":[{"cost":-1,"type":"add"}]})", "changes[0].cost: must be an integer of at least 0",
       "changes[0].cost"},
      {R"({"changes":[{"type":"cut","cost":-1},{"type":"add","cost":-2}]})",
       "changes[1].cost: must be an integer of at least 0", "changes[1].cost"},
      // One whose type names no record is held to them all, laid over one another.
      {R"({"changes":[{"type":"bogus","cost":-1}]})", "changes[0].cost: must be an integer of at least 0",
       "changes[0].cost"},
      {R"({"changes":[{"type":null,"cost":1}]})", "changes[0].type: must not be null", "changes[0].type"},
      {R"({"changes":[{"cost":-1}]})", "changes[0].cost: must be an integer of at least 0", "changes[0].cost"},
      // The type and the record's own JSON type are the handler's, a null is not.
      {R"({"changes":[{"type":"bogus"},{"type":7}]})", "", ""},
      {R"({"changes":["x",1,[true]]})", "", ""},
      {R"({"changes":[{"type":"cut"},null]})", "changes[1]: must not be null", "changes[1]"},
  };
  for (const auto& c : cases) {
    std::string field;
    EXPECT_EQ(Judged(*bounds, c.body, &field), c.why) << c.body;
    EXPECT_EQ(field, c.field) << c.body;
  }
  // Without the components, the same declaration takes each record as open.
  auto alone = ArrayBounds::FromSchema(schema);
  ASSERT_NE(alone, nullptr);
  for (const char* body : {R"({"link":{"cost":-1,"name":7}})", R"({"links":[{"ends":[1,2,3]}]})",
                           R"({"changes":[{"type":"add","cost":-1}]})"})
    EXPECT_EQ(Judged(*alone, body), "") << body;
  EXPECT_EQ(Judged(*alone, R"({"links":[null]})"), "links[0]: must not be null");
}

// A record that holds itself, directly or through others, is read once: where it is
// named again the value is a record of any type but null, not looked into, so that
// reading the declaration ends.
TEST(JSONBody, ARecordThatHoldsItselfIsReadOnce) {
  const auto components = nlohmann::ordered_json::parse(R"({
    "Tree":{"type":"object","properties":{"name":{"type":"string","maxLength":3},
      "children":{"type":"array","maxItems":2,"items":{"$ref":"#/components/schemas/Tree"}}}},
    "Ping":{"type":"object","properties":{"n":{"type":"integer","minimum":0},"pong":{"$ref":"#/components/schemas/Pong"}}},
    "Pong":{"type":"object","properties":{"m":{"type":"integer","maximum":9},"ping":{"$ref":"#/components/schemas/Ping"}}},
    "Self":{"$ref":"#/components/schemas/Self"},
    "Loop":{"oneOf":[{"$ref":"#/components/schemas/Loop"},{"type":"object","properties":{"k":{"type":"integer","minimum":1}}}]}})");
  auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","properties":{"tree":{"$ref":"#/components/schemas/Tree"},"ping":{"$ref":"#/components/schemas/Ping"},)"
      R"("self":{"$ref":"#/components/schemas/Self"},"loop":{"$ref":"#/components/schemas/Loop"}}})",
      false, &components);
  ASSERT_NE(bounds, nullptr);
  // The tree's list is bounded once; what its items hold is not looked into.
  EXPECT_EQ(bounds->Arrays(), (std::vector<std::pair<std::string, int64_t>>{{"tree.children", 2}}));
  struct Case {
    std::string body, why;
  } cases[] = {
      {R"({"tree":{"name":"abcd"}})", "tree.name: at most 3 characters"},
      {R"({"tree":{"children":[1,2,3]}})", "tree.children: at most 2 items"},
      {R"({"tree":{"children":[null]}})", "tree.children[0]: must not be null"},
      {R"({"tree":{"name":"abc","children":[{"name":"abcdef","children":[{"x":1}]},"leaf"]}})", ""},
      {R"({"ping":{"pong":{"m":10}}})", "ping.pong.m: must be an integer of at most 9"},
      {R"({"ping":{"n":-1}})", "ping.n: must be an integer of at least 0"},
      {R"({"ping":{"pong":{"ping":{"n":-1,"pong":null}}}})", ""},
      {R"({"ping":{"pong":{"ping":null}}})", "ping.pong.ping: must not be null"},
      {R"({"self":{"a":[1]}})", ""},
      {R"({"self":null})", "self: must not be null"},
      {R"({"loop":{"k":0}})", "loop.k: must be an integer of at least 1"},
      {R"({"loop":{"k":1,"j":"x"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Judged(*bounds, c.body), c.why) << c.body;
}

// A document its handler keeps as sent is walked, never built: the handler takes its
// text from the body (MemberText), the last one when the name repeats.
TEST(JSONBody, ADocumentKeptAsTextIsWalkedAndHandedOnAsText) {
  auto bounds = ArrayBounds::FromSchema(
      R"({"type":"object","properties":{"name":{"type":"string"},"layout_data":{"type":"object","additionalProperties":true,"x-lantix-kept-as-text":true}}})");
  ASSERT_NE(bounds, nullptr);
  std::string positions = R"({"positions":{)";
  for (int i = 0; i < 20000; ++i) positions += fmt::format(R"({}"r{}":{{"x":{}.5,"y":-{}}})", i ? "," : "", i, i, i);
  positions += R"(},"view":{"zoom":1.25,"labels":[null,"a\"}b"]}})";
  struct Case {
    std::string name, body;
    BodyFault want;
    std::string built;                       // the value handed on
    std::optional<std::string> kept;  // MemberText of layout_data
  } cases[] = {
      {"a drawing of 20,000 routers", R"({"name":"v","layout_data":)" + positions + "}", BodyFault::kNone,
       R"({"name":"v"})", positions},
      {"spaced and repeated", "{ \"layout_data\" : {\"a\":1} , \"name\":\"v\",\"layout_data\":\t{ \"b\" : [ ] } }",
       BodyFault::kNone, R"({"name":"v"})", R"({ "b" : [ ] })"},
      {"an escaped name", R"({"layout\u005fdata":{"c":true}})", BodyFault::kNone, "{}", R"({"c":true})"},
      {"after a byte-order mark", "\xEF\xBB\xBF" R"({"layout_data":{"d":1}})", BodyFault::kNone, "{}", R"({"d":1})"},
      {"after a mark and white space", "\xEF\xBB\xBF \r\n\t" R"({"name":"v","layout_data":{"e":[2]}})",
       BodyFault::kNone, R"({"name":"v"})", R"({"e":[2]})"},
      {"a scalar is built for its handler to refuse", R"({"layout_data":"x"})", BodyFault::kNone,
       R"({"layout_data":"x"})", R"("x")"},
      {"none", R"({"name":"v"})", BodyFault::kNone, R"({"name":"v"})", std::nullopt},
      {"null where none is declared", R"({"layout_data":null})", BodyFault::kOutOfBounds, "", std::nullopt},
      {"broken text inside", R"({"layout_data":{"a":[1,}})", BodyFault::kNotJSON, "", std::nullopt},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json out;
    std::string why;
    ASSERT_EQ(ReadBoundedJSONText(c.body, *bounds, &out, &why), c.want) << c.name << ": " << why;
    if (c.want != BodyFault::kNone) continue;
    EXPECT_EQ(out.dump(), c.built) << c.name;
    auto kept = MemberText(c.body, "layout_data");
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.name;
    if (kept) {
      EXPECT_EQ(*kept, *c.kept) << c.name;
    }
  }
  EXPECT_EQ(MemberText("[1,2]", "a"), std::nullopt);
  EXPECT_EQ(MemberText("{}", "a"), std::nullopt);
  EXPECT_EQ(MemberText(R"({"a":12,"b":-1.5e3})", "b").value_or(""), "-1.5e3");
}

// An object of many members is built as the parser's own reader builds it (a repeated
// name keeps its first place and takes its last value), past the point where the walk
// finds its members by an index.
TEST(JSONBody, AnObjectOfManyMembersIsBuiltAsTheParserBuildsIt) {
  std::string body = R"({"m":{)";
  for (int i = 0; i < 100000; ++i) body += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
  body += R"(,"k5":"again","k99999":{"x":1},"k3":null}})";
  nlohmann::ordered_json out;
  ASSERT_EQ(ReadJSONText(body, out), BodyFault::kNone);
  ASSERT_EQ(out["m"].size(), 100000u);
  for (int i : {0, 17, 4242, 99998}) {
    EXPECT_EQ(std::next(out["m"].begin(), i).key(), fmt::format("k{}", i));
    EXPECT_EQ(std::next(out["m"].begin(), i).value(), i);
  }
  EXPECT_EQ(out["m"]["k99999"], nlohmann::ordered_json::parse(R"({"x":1})"));
  EXPECT_EQ(out["m"]["k5"], "again");
  EXPECT_EQ(std::next(out["m"].begin(), 5).key(), "k5");
  EXPECT_TRUE(out["m"]["k3"].is_null());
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
