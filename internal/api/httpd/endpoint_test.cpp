// Reading a request through its endpoint's declaration: a value that breaks the
// declaration is refused naming the parameter (and, for valid values, listing them),
// an absent one reads as its default, and a name the declaration lacks cannot be read.
#include "internal/api/httpd/endpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lantix::api::httpd {
namespace {

const Endpoint kDeclared = {
    .summary = "the declaration under test",
    .params =
        {
            PathParam("deviceID", "a device"),
            {.name = "af", .description = "family", .enumeration = {"ipv4", "ipv6"}},
            {.name = "id", .type = ParamType::kUUID, .description = "a record"},
            {.name = "need", .description = "required", .required = true, .missing = "need is required here"},
            {.name = "limit", .type = ParamType::kInteger, .description = "paging", .default_value = "100",
             .minimum = 1, .maximum = 1000, .lenient = true},
            {.name = "count", .type = ParamType::kInteger, .description = "strict", .minimum = 0, .maximum = 9},
            {.name = "explain", .type = ParamType::kBoolean, .description = "flag", .default_value = "false"},
            {.name = "at", .type = ParamType::kDateTime, .description = "instant",
             .invalid = "invalid 'at' parameter: must be RFC 3339 timestamp"},
            {.name = "ids", .type = ParamType::kUUIDList, .description = "records"},
        },
};

std::string Message(const Response& res) {
  return nlohmann::json::parse(res.body)["error"]["message"].get<std::string>();
}

TEST(EndpointInput, RefusalsNameTheParameterAndTheValidValues) {
  struct Case {
    std::string query, name, want;  // want: "" when the value passes
  };
  const Case cases[] = {
      {"af=link_down", "af", "invalid af: must be one of ipv4, ipv6"},
      {"af=ipv6", "af", ""},
      {"id=r1", "id", "invalid id: must be a valid UUID"},
      {"id=5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21", "id", ""},
      {"", "need", "need is required here"},
      {"need=", "need", "need is required here"},
      {"need=x", "need", ""},
      {"count=10", "count", "invalid count: must be an integer between 0 and 9"},
      {"count=x", "count", "invalid count: must be an integer between 0 and 9"},
      {"count=9", "count", ""},
      {"explain=yes", "explain", "invalid explain: must be true or false"},
      {"at=yesterday", "at", "invalid 'at' parameter: must be RFC 3339 timestamp"},
      {"at=2026-01-02T03:04:05Z", "at", ""},
      {"ids=5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21,%20r2", "ids",
       "invalid ids: must be a comma-separated list of valid UUIDs"},
      // A lenient number never refuses: it reads as its default or its bound.
      {"limit=abc", "limit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    Input in(req, kDeclared);
    Response res;
    std::string out;
    EXPECT_EQ(in.Read(res, c.name, &out), c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(Message(res), c.want);
    } else {
      EXPECT_FALSE(res.Written());
    }
  }
}

TEST(EndpointInput, DefaultsBoundsAndTypedReads) {
  struct Case {
    std::string query;
    int64_t limit;
    bool explain;
  };
  const Case cases[] = {
      {"", 100, false},          {"limit=abc", 100, false}, {"limit=0", 100, false},
      {"limit=5000", 1000, false}, {"limit=7&explain=true", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    Input in(req, kDeclared);
    Response res;
    int64_t limit = -1;
    bool explain = true;
    ASSERT_TRUE(in.Read(res, "limit", &limit));
    ASSERT_TRUE(in.Read(res, "explain", &explain));
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(explain, c.explain);
  }
  Request req;
  req.query = "ids=5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21,%200e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90";
  req.params = {{"deviceID", "d1"}};
  Input in(req, kDeclared);
  Response res;
  std::vector<std::string> ids;
  ASSERT_TRUE(in.Read(res, "ids", &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21",
                                           "0e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90"}));
  EXPECT_EQ(in.Path("deviceID"), "d1");
  EXPECT_EQ(in.Text("explain"), "false");  // absent: the default
  EXPECT_EQ(in.Query("explain"), std::nullopt);
}

TEST(EndpointInput, WhatTheDeclarationLacksCannotBeRead) {
  Request req;
  req.query = "secret=1";
  req.params = {{"linkID", "l1"}};
  Input in(req, kDeclared);
  EXPECT_THROW(in.Query("secret"), std::logic_error);
  EXPECT_THROW(in.Text("secret"), std::logic_error);
  EXPECT_THROW(in.Path("linkID"), std::logic_error);
  EXPECT_THROW(in.Path("af"), std::logic_error);  // a query parameter is no path parameter
  EXPECT_THROW(in.ExpectBody(), std::logic_error);

  // The route table bound the request to another declaration than the one read.
  const Endpoint other = {.summary = "another"};
  req.endpoint = &other;
  EXPECT_THROW(Input(req, kDeclared), std::logic_error);
  req.endpoint = &kDeclared;
  EXPECT_NO_THROW(Input(req, kDeclared));
}

}  // namespace
}  // namespace lantix::api::httpd
