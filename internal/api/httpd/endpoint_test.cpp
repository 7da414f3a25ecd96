// Reading a request through its endpoint's declaration: a value that breaks the
// declaration is refused naming the parameter (and, for valid values, listing them),
// an absent one reads as its default, and a name the declaration lacks cannot be read.
#include "internal/api/httpd/endpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace lantix::api::httpd {
namespace {

// Declares one parameter per type and rule that the EndpointInput tests read: a strict and a
// lenient integer, a required text, one with refusal words of its own, single and list UUIDs, both
// prefix readings. The expected messages below are built from these names, enumerations and
// bounds, so changing one here changes the text the cases must expect. The names "secret" and
// "linkID" must stay out of it, because the last test relies on their being undeclared.
const Endpoint kDeclared = {
    .holds = kStoreRead,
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
            {.name = "addr", .type = ParamType::kIPAddress, .description = "an address"},
            {.name = "net", .type = ParamType::kPrefix, .description = "a prefix"},
            {.name = "any", .type = ParamType::kUUIDForms, .description = "a record, in any form"},
            {.name = "wide", .type = ParamType::kPrefix, .description = "a prefix read as its network",
             .host_bits_read_as_network = true},
            {.name = "anys", .type = ParamType::kUUIDFormsList, .description = "records, in any form"},
        },
};

// Reads the message out of the default error shape, {"error":{"message":...}}. A body that is not
// JSON, or one without that member, makes nlohmann throw, so the test fails there instead of
// comparing an empty string. An endpoint that sets its own refuse answers in another shape and
// cannot be read with this.
std::string Message(const Response& res) {
  return nlohmann::json::parse(res.body)["error"]["message"].get<std::string>();
}

// Every parameter is read into a string here, whatever its declared type, so what is under test is
// the check and its wording and not the conversion.
TEST(EndpointInput, RefusalsNameTheParameterAndTheValidValues) {
  struct Case {
    // The parameter is named apart from the query so that a row can read one the query leaves out,
    // as the empty query does for "need".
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
      // A list with an empty item is refused, wherever the item is.
      {"ids=5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21,", "ids",
       "invalid ids: must be a comma-separated list of valid UUIDs without empty items"},
      {"ids=,5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21", "ids",
       "invalid ids: must be a comma-separated list of valid UUIDs without empty items"},
      {"ids=%20", "ids", "invalid ids: must be a comma-separated list of valid UUIDs without empty items"},
      {"count=1.5", "count", "invalid count: must be an integer between 0 and 9"},
      // A lenient number never refuses: it reads as its default or its bound.
      {"limit=abc", "limit", ""},
      {"limit=1.5", "limit", ""},
      {"addr=10.0.0.1", "addr", ""},
      {"addr=2001:db8::1", "addr", ""},
      {"addr=10.0.0.256", "addr", "invalid addr: must be an IPv4 or IPv6 address"},
      {"addr=fe80::1%25eth0", "addr", "invalid addr: must be an IPv4 or IPv6 address"},
      {"net=10.0.0.0/8", "net", ""},
      {"net=2001:db8::/32", "net", ""},
      {"net=10.0.0.1", "net", ""},  // a single address is its own prefix
      {"net=10.0.0.0/33", "net", "invalid net: must be an address prefix (address/length)"},
      {"net=*", "net", "invalid net: must be an address prefix (address/length)"},
      {"any=5B1F0C1E-8D4E-4D3C-9A51-2F7F6A0E4B21", "any", ""},
      {"any=%7B5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21%7D", "any", ""},
      {"any=urn:uuid:5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21", "any", ""},
      {"any=5b1f0c1e8d4e4d3c9a512f7f6a0e4b21", "any", ""},
      {"any=%7B5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21", "any", "invalid any: must be a valid UUID"},
      {"any=5b1f0c1e8d4e4d3c9a512f7f6a0e4b2g", "any", "invalid any: must be a valid UUID"},
      // A prefix with bits set past its length is refused naming the parameter (both
      // families, the edges of the lengths), unless it is read as its network.
      {"net=198.18.0.1/16", "net", "invalid net: 198.18.0.1/16 has bits set past its length (its network is 198.18.0.0/16)"},
      {"net=fd00::1/8", "net", "invalid net: fd00::1/8 has bits set past its length (its network is fd00::/8)"},
      {"net=198.18.0.1/31", "net", "invalid net: 198.18.0.1/31 has bits set past its length (its network is 198.18.0.0/31)"},
      {"net=fd00::1/127", "net", "invalid net: fd00::1/127 has bits set past its length (its network is fd00::/127)"},
      {"net=10.0.0.1/0", "net", "invalid net: 10.0.0.1/0 has bits set past its length (its network is 0.0.0.0/0)"},
      {"net=fd00::1/0", "net", "invalid net: fd00::1/0 has bits set past its length (its network is ::/0)"},
      {"net=0.0.0.0/0", "net", ""},
      {"net=::/0", "net", ""},
      {"net=198.18.0.1/32", "net", ""},
      {"net=fd00::1/128", "net", ""},
      {"net=fd00::1", "net", ""},
      {"wide=198.18.0.1/16", "wide", ""},
      {"wide=fd00::1/0", "wide", ""},
      {"wide=198.18.0.1/33", "wide", "invalid wide: must be an address prefix (address/length)"},
      // A well-formed time the server cannot hold is refused in the parameter's words and
      // the range; a zone offset no zone has is malformed.
      {"at=9999-12-31T23:59:59Z", "at",
       "invalid 'at' parameter: must be RFC 3339 timestamp: time \"9999-12-31T23:59:59Z\" is outside the supported "
       "range 1678–2262"},
      {"at=2026-01-01T00:00:00%2B25:00", "at", "invalid 'at' parameter: must be RFC 3339 timestamp"},
      {"at=2026-01-01T00:00:00%2B23:59", "at", ""},
      {"anys=5b1f0c1e8d4e4d3c9a512f7f6a0e4b21,%20%7B5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21%7D", "anys", ""},
      {"anys=5b1f0c1e8d4e4d3c9a512f7f6a0e4b21,x", "anys", "invalid anys: must be a comma-separated list of valid UUIDs"},
      {"anys=5b1f0c1e8d4e4d3c9a512f7f6a0e4b21,", "anys",
       "invalid anys: must be a comma-separated list without empty items"},
  };
  // Request and Response are made anew for each row, so a status or body left by one refusal
  // cannot satisfy the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.query = c.query;
    // The query is set before the Input is built, so the rows hold whether Input takes the query
    // apart at once or at the first read.
    Input in(req, kDeclared);
    Response res;
    std::string out;
    // Read returns true when the handler may go on and false when it has refused, so an empty want
    // stands for true.
    EXPECT_EQ(in.Read(res, c.name, &out), c.want.empty());
    if (!c.want.empty()) {
      // On a refusal Read itself writes the 400 and its message; the caller only has to return.
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(Message(res), c.want);
    } else {
      // A value that passes must leave the response unwritten, since the handler still has its own
      // answer to write there.
      EXPECT_FALSE(res.Written());
    }
  }
}

// The network a prefix is read as: its address with the bits past its length
// cleared; a single address, or a text that is no prefix, as it stands.
TEST(EndpointInput, ThePrefixNetwork) {
  struct Case {
    const char *in, *network;
    bool host_bits;
  } cases[] = {
      {"198.18.0.1/16", "198.18.0.0/16", true}, {"fd00::1/8", "fd00::/8", true},
      {"198.18.255.255/0", "0.0.0.0/0", true},  {"fd00::1/0", "::/0", true},
      {"198.18.0.1/32", "198.18.0.1/32", false}, {"fd00::1/128", "fd00::1/128", false},
      {"198.18.0.0/15", "198.18.0.0/15", false}, {"198.18.0.1", "198.18.0.1", false},
      {"fd00::1", "fd00::1", false},             {"x", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixNetwork(c.in), c.network) << c.in;
    // HasHostBits is asked on the same text as PrefixNetwork, so the two cannot drift apart: a
    // text that is no prefix, such as "x", has no host bits and is returned unchanged.
    EXPECT_EQ(HasHostBits(c.in), c.host_bits) << c.in;
  }
}

// Reads into an integer, a boolean and a list, then compares the ways an absent parameter can be
// read.
TEST(EndpointInput, DefaultsBoundsAndTypedReads) {
  struct Case {
    std::string query;
    int64_t limit;
    bool explain;
  };
  // The lenient limit, declared from 1 to 1000 with default 100, treats its two ends differently:
  // 5000 is cut to the maximum 1000, but 0 lies below the minimum and reads as the default 100,
  // not as 1. Text that is no number reads as 100 too.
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
    // Both variables start with values that would show up if Read left them untouched: -1 is no
    // limit in the table, and true is wrong for explain in every row but the last.
    int64_t limit = -1;
    bool explain = true;
    // An ASSERT, because the comparisons after it mean nothing if the read was refused.
    ASSERT_TRUE(in.Read(res, "limit", &limit));
    ASSERT_TRUE(in.Read(res, "explain", &explain));
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(explain, c.explain);
  }
  Request req;
  // The space after the comma is sent as %20 and must be trimmed from the second ID, while the
  // order stays as sent.
  req.query = "ids=5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21,%200e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90";
  // Path parameters reach the request through params, apart from the query string, so a test has
  // to fill them in itself.
  req.params = {{"deviceID", "d1"}};
  Input in(req, kDeclared);
  Response res;
  std::vector<std::string> ids;
  ASSERT_TRUE(in.Read(res, "ids", &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21",
                                           "0e9d6a43-21c4-4f63-8b0e-7f3d1c2b5a90"}));
  EXPECT_EQ(in.Path("deviceID"), "d1");
  EXPECT_EQ(in.Text("explain"), "false");  // absent: the default
  // Query tells what was sent and Text what it reads as: for the same absent flag, Query gives
  // nullopt where Text gives the default. A handler that must tell "not sent" from "sent as false"
  // needs Query.
  EXPECT_EQ(in.Query("explain"), std::nullopt);
}

// The screen in front of every handler: a query value outside its declared type, valid
// values or bounds is refused before the handler (and so the database) sees it; what
// is lenient, left to its handler, sent empty or a path parameter is let through for
// the handler to read and answer.
TEST(EndpointScreen, RefusesValuesOutsideTheirDeclaredForm) {
  // The lambda captures nothing, which is what lets it convert to a plain function pointer. It
  // writes the message under "detail" instead of "error", so a refusal that ignored the endpoint's
  // own shape would be noticed.
  static void (*const kOwnShape)(Response&, int, std::string_view) = [](Response& res, int status,
                                                                         std::string_view message) {
    res.status = status;
    res.body = nlohmann::json{{"detail", message}}.dump();
  };
  // Sets strict parameters beside the kinds the screen lets through: a path parameter, one marked
  // checked_by_handler and two marked lenient. "count" declares only a maximum, so its refusal
  // says "of at most 9" where a parameter with both bounds says "between".
  const Endpoint screened = {
    .holds = kStoreRead,
      .summary = "screened",
      .params = {PathParam("deviceID", "a device"),
                 {.name = "area_id", .type = ParamType::kUUID, .description = "an area"},
                 {.name = "scope", .type = ParamType::kUUID, .description = "first given wins",
                  .checked_by_handler = true},
                 {.name = "loose", .type = ParamType::kUUID, .description = "read leniently", .lenient = true},
                 {.name = "next_hop", .type = ParamType::kIPAddress, .description = "an address"},
                 {.name = "prefix", .type = ParamType::kPrefix, .description = "a prefix"},
                 {.name = "count", .type = ParamType::kInteger, .description = "a number", .maximum = 9},
                 {.name = "ratio", .type = ParamType::kNumber, .description = "a fraction", .minimum = 0, .maximum = 1},
                 {.name = "enabled", .type = ParamType::kBoolean, .description = "a flag"},
                 {.name = "from", .type = ParamType::kDateTime, .description = "an instant"},
                 {.name = "format", .description = "a valid value", .enumeration = {"csv", "json"}},
                 {.name = "kinds", .type = ParamType::kList, .description = "texts"},
                 {.name = "family", .description = "read leniently", .enumeration = {"ipv4", "ipv6"},
                  .lenient = true, .lenient_reads_as = "any other value: every family"}},
  };
  struct Case {
    // The path is the value given to deviceID, which the screen does not judge: "r1" is no UUID
    // and still passes in every row that expects it to.
    std::string path, query, want;  // want: "" when the request passes
  };
  // "ratio=nan" needs its own row because a NaN compares false with both 0 and 1, so a check that
  // only asks "below the minimum or above the maximum" would let it in. "family=IPv4" differs from
  // the declared value in case and passes only because that parameter is lenient.
  const Case cases[] = {
      {"5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21", "", ""},
      {"r1", "", ""},  // its handler answers an ID that names nothing
      {"r1", "area_id=aaaa", "invalid area_id: must be a valid UUID"},
      {"r1", "area_id=-1", "invalid area_id: must be a valid UUID"},
      {"r1", "area_id=", ""},  // empty counts as absent
      {"r1", "scope=x", ""},
      {"r1", "loose=x", ""},
      {"r1", "next_hop=x", "invalid next_hop: must be an IPv4 or IPv6 address"},
      {"r1", "next_hop=10.1.1.1", ""},
      {"r1", "prefix=*", "invalid prefix: must be an address prefix (address/length)"},
      {"r1", "prefix=10.0.0.0/8", ""},
      {"r1", "count=x", "invalid count: must be an integer of at most 9"},
      {"r1", "count=10", "invalid count: must be an integer of at most 9"},
      {"r1", "count=9", ""},
      {"r1", "ratio=0.5", ""},
      {"r1", "ratio=nan", "invalid ratio: must be a number between 0 and 1"},
      {"r1", "ratio=1.5", "invalid ratio: must be a number between 0 and 1"},
      {"r1", "enabled=maybe", "invalid enabled: must be true or false"},
      {"r1", "enabled=true", ""},
      {"r1", "from=yesterday", "invalid from: must be an RFC 3339 time"},
      {"r1", "from=2026-01-02T03:04:05Z", ""},
      {"r1", "format=xml", "invalid format: must be one of csv, json"},
      {"r1", "format=csv", ""},
      {"r1", "kinds=a,b", ""},
      {"r1", "kinds=a,,b", "invalid kinds: must be a comma-separated list without empty items"},
      {"r1", "family=IPv4", ""},
      {"r1", "enabled=", ""},  // empty counts as absent
  };
  // One Screen serves every row, as it would serve many requests, so nothing of a refused request
  // may carry over to the next.
  Screen screen(screened);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    Request req;
    req.params = {{"deviceID", c.path}};
    req.query = c.query;
    // Check returns the refusal's words and writes nothing, and Admit turns the same verdict into
    // a response. Both are called on the same request, so Check must leave it fit to be judged
    // again.
    EXPECT_EQ(screen.Check(req), c.want);
    Response res;
    EXPECT_EQ(screen.Admit(req, res), c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(Message(res), c.want);
    }
  }
  // An endpoint with an error shape of its own answers in it.
  Endpoint own = screened;
  // Only refuse differs from the endpoint above, so the status and the message must stay the same
  // and only the shape around them may change.
  own.refuse = kOwnShape;
  Request req;
  req.query = "area_id=x";
  Response res;
  EXPECT_FALSE(Screen(own).Admit(req, res));
  EXPECT_EQ(res.Status(), 400);
  EXPECT_EQ(nlohmann::json::parse(res.body)["detail"], "invalid area_id: must be a valid UUID");
}

// A list's bound counts it as sent (a repeated item counts each time), in the query
// and at any depth of a JSON body, whoever else reads the value; a body that passes is
// parsed once and handed to the handler's reader as parsed.
TEST(EndpointScreen, HoldsEveryListToItsBoundAsSent) {
  // The bounds differ on purpose where names repeat: "ids" allows 3 at the top level but 1 inside
  // "plain". "hops" bounds both the outer list (2) and each inner one (1), "by_name" and "icons"
  // bound a map's values and a map itself, and "free" declares no bound. Object is given the
  // members alone, without the braces around them.
  const Endpoint bounded = {
    .holds = kStoreRead,
      .summary = "bounded lists",
      .params = {{.name = "area_ids", .type = ParamType::kUUIDList, .description = "areas", .max_items = 3},
                 {.name = "names", .type = ParamType::kList, .description = "read by its handler",
                  .checked_by_handler = true, .max_items = 2}},
      .body = Object(R"("ids":{"type":"array","maxItems":3,"items":{"type":"string"}},
          "links":{"type":"array","maxItems":2,"items":{"type":"object","properties":{
            "srlg_ids":{"type":"array","maxItems":1,"items":{"type":"string"}},
            "hops":{"type":"array","maxItems":2,"items":{"type":"array","maxItems":1,"items":{"type":"integer"}}}}}},
          "by_name":{"type":"object","additionalProperties":{"type":"array","maxItems":1}},
          "either":{"oneOf":[{"type":"array","maxItems":1},{"type":"array","maxItems":2},{"type":"string"}]},
          "free":{"type":"array","items":{"type":"string"}},
          "icons":{"type":"object","maxProperties":2,"additionalProperties":{"type":"string"}},
          "plain":{"type":"object","properties":{"ids":{"type":"array","maxItems":1}}})"),
  };
  // A valid UUID, so that a row repeating it can be refused for the count alone and not for an
  // item's form.
  const std::string id = "5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21";
  struct Case {
    std::string name, query, body, want;  // want: "" when the request passes
  };
  // The row with empty items splits into six pieces, three IDs and three blanks; three is within
  // the bound, so the refusal is about the blanks. The cut-off body with four items is refused for
  // its count although it is not JSON, which requires counting while the text is read. For
  // "icons", the name "a" sent twice plus "b" makes three members, though a parsed object would
  // hold two. Indexes in the messages start at 0.
  const Case cases[] = {
      {"query under", "area_ids=" + id, "", ""},
      {"query at", "area_ids=" + id + "," + id + "," + id, "", ""},
      {"query past, one ID repeated", "area_ids=" + id + "," + id + "," + id + "," + id, "",
       "area_ids: at most 3 items"},
      {"query empty items are not counted, and refused", "area_ids=" + id + ",,," + id + ", ," + id, "",
       "invalid area_ids: must be a comma-separated list of valid UUIDs without empty items"},
      {"query past on a list its handler checks", "names=a,b,c", "", "names: at most 2 items"},
      {"body under", "", R"({"ids":["a"]})", ""},
      {"body at", "", R"({"ids":["a","a","a"]})", ""},
      {"body past, one item repeated", "", R"({"ids":["a","a","a","a"]})", "ids: at most 3 items"},
      {"body past before text that is not JSON", "", R"({"ids":["a","a","a","a",)", "ids: at most 3 items"},
      {"nested at", "", R"({"links":[{"srlg_ids":["s"],"hops":[[1],[2]]},{}]})", ""},
      {"nested past", "", R"({"links":[{},{"srlg_ids":["s","t"]}]})", "links[1].srlg_ids: at most 1 items"},
      {"array of arrays past", "", R"({"links":[{"hops":[[1],[2,3]]}]})", "links[0].hops[1]: at most 1 items"},
      {"outer past", "", R"({"links":[{},{},{}]})", "links: at most 2 items"},
      {"a map's member past", "", R"({"by_name":{"x":[1],"y":[1,2]}})", "by_name.y: at most 1 items"},
      {"alternatives: the largest bound", "", R"({"either":[1,2]})", ""},
      {"alternatives past", "", R"({"either":[1,2,3]})", "either: at most 2 items"},
      {"a list with no bound is not cut", "", R"({"free":["a","a","a","a","a"]})", ""},
      {"a map at its bound", "", R"({"icons":{"a":"x","b":"y"}})", ""},
      {"a map past, one name repeated", "", R"({"icons":{"a":"x","a":"y","b":"z"}})", "icons: at most 2 members"},
      {"a bound applies only where declared", "", R"({"plain":{"ids":[1]},"ids":["a"],"other":[1,2,3,4,5]})", ""},
      {"the same name elsewhere has its own bound", "", R"({"plain":{"ids":[1,2]}})", "plain.ids: at most 1 items"},
      {"a repeated member: each value is held to the bound", "", R"({"ids":["a"],"ids":["a","b","c","d"]})",
       "ids: at most 3 items"},
      {"not JSON is the handler's to answer", "", R"({"ids":)", ""},
      {"an array body is the handler's to answer", "", R"([1,2,3,4])", ""},
      {"both: the query is judged first", "area_ids=" + id + "," + id + "," + id + "," + id,
       R"({"ids":["a","b","c","d"]})", "area_ids: at most 3 items"},
  };
  Screen screen(bounded);
  // A Screen without body bounds would admit every body, so the rows below would all fail for this
  // one reason; stopping here names it.
  ASSERT_NE(screen.body_bounds(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.query = c.query;
    req.body = c.body;
    Response res;
    // Rows about the query leave the body empty, and an empty body is admitted. Passing rows also
    // include text that is not JSON, so a parsed body cannot be asked of them here as it is in the
    // test of value bounds.
    EXPECT_EQ(screen.Admit(req, res), c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(res.Status(), 400);
      EXPECT_EQ(Message(res), c.want);
      EXPECT_EQ(req.parsed_body, nullptr) << "nothing is kept of a refused body";
    }
  }
  // A body that passes is read once: the handler's reader takes the screen's value, and
  // a second read parses the text again.
  Request req;
  // Besides the two declared lists the body has "n", "t" and "z", which the declaration does not
  // name; being plain values and not arrays or objects, they are kept in what the screen builds.
  req.body = R"({"ids":["a","b"],"links":[{"srlg_ids":["s"]}],"n":1.5,"t":true,"z":null})";
  Response res;
  ASSERT_TRUE(screen.Admit(req, res));
  ASSERT_NE(req.parsed_body, nullptr);
  // Borrowed from req.parsed_body, so it may be used only until the first ReadJSONBody, which
  // takes the value and leaves that pointer null.
  const nlohmann::ordered_json* kept = req.parsed_body.get();
  EXPECT_EQ(*kept, nlohmann::ordered_json::parse(req.body)) << "the value the parser itself builds";
  nlohmann::ordered_json first, second;
  // The first read moves the screen's value out, which the null pointer right after it shows. The
  // second finds nothing kept and has to parse req.body, so the text must still be there after the
  // screen has run.
  ASSERT_EQ(ReadJSONBody(req, first), BodyFault::kNone);
  EXPECT_EQ(req.parsed_body, nullptr);
  ASSERT_EQ(ReadJSONBody(req, second), BodyFault::kNone);
  EXPECT_EQ(first, second);
  // dump() writes no spaces, as the body was sent, so the text can be compared as a whole, with
  // the fraction, the boolean and the null unchanged.
  EXPECT_EQ(first.dump(), R"({"ids":["a","b"],"links":[{"srlg_ids":["s"]}],"n":1.5,"t":true,"z":null})");
  // An endpoint whose body declares no bound still has its body walked: what it names
  // is built and handed on, an array or object it does not name is not.
  const Endpoint plain = {.holds = kStoreRead, .summary = "no lists", .body = Object(R"("name":{"description":"of any type"})")};
  // The bounds object exists for any declared body, even one with nothing to enforce, because the
  // same walk also builds the value handed to the handler.
  ASSERT_NE(Screen(plain).body_bounds(), nullptr);
  Request named;
  // "junk" is an undeclared array holding further arrays. It must be skipped without being built,
  // yet its nesting still has to be followed so that the rest of the body is read correctly.
  named.body = R"({"name":"x","junk":[[],[],[[]]]})";
  Response ok;
  EXPECT_TRUE(Screen(plain).Admit(named, ok));
  ASSERT_NE(named.parsed_body, nullptr);
  // Only arrays and objects the declaration lacks are dropped; a handler that reads the kept value
  // will not find "junk" in it.
  EXPECT_EQ(named.parsed_body->dump(), R"({"name":"x"})");
}

// Each string and integer of a body is held to the bounds its declaration gives (the
// column that keeps it), in characters as the database counts them, before the handler
// runs: past them is the caller's error, 400 VALIDATION_ERROR naming the member, and
// nothing is shortened or saturated.
TEST(EndpointScreen, HoldsEachValueToTheBoundsOfItsColumn) {
  // Two marks loosen the screen in different ways. Under x-lantix-checked-by-handler a value's
  // type and its own range are left to the handler ("own" takes 99), but the length bound of a
  // member below it still holds ("mine.a" at 3). Under x-lantix-lenient any type passes, also
  // further down, and lengths still hold: drawing.x may be "left", while a three-character
  // drawing.tag is refused.
  const Endpoint bounded = {
    .holds = kStoreRead,
      .summary = "bounded values",
      .body = Object(R"("name":{"type":"string","maxLength":3},
          "n":{"type":"integer","minimum":0,"maximum":2147483647},
          "big":{"type":"integer","minimum":-9223372036854775808,"maximum":9223372036854775807},
          "ratio":{"type":"number","minimum":0,"maximum":1},
          "free":{"type":"integer"},
          "own":{"type":"integer","minimum":1,"maximum":5,"x-lantix-checked-by-handler":true},
          "either":{"oneOf":[{"type":"string","maxLength":2},{"type":"string","maxLength":4},{"type":"integer","minimum":0,"maximum":9}]},
          "rows":{"type":"array","maxItems":5,"items":{"type":"object","properties":{"label":{"type":"string","maxLength":1}}}},
          "tags":{"type":"object","additionalProperties":{"type":"string","maxLength":2}},
          "label":{"type":"string","minLength":1},
          "code":{"type":"string","minLength":2,"maxLength":4},
          "flag":{"type":["boolean","string"]},
          "role":{"type":"string","enum":["admin","operator"]},
          "kind":{"enum":["a",1]},
          "config":{"type":"object","additionalProperties":true,"properties":{"url":{"type":"string"},"tls":{"type":"boolean"},
            "port":{"type":"integer","minimum":1,"maximum":65535}}},
          "ids":{"type":"array","maxItems":5,"items":{"type":"string","format":"uuid"}},
          "loose":{"type":"string","x-lantix-lenient":true},
          "drawing":{"type":"object","x-lantix-lenient":true,"properties":{"x":{"type":"number"},"tag":{"type":"string","maxLength":2}}},
          "anything":{"description":"of any type"},
          "mine":{"type":"object","x-lantix-checked-by-handler":true,"additionalProperties":{"type":"string","maxLength":3}},
          "typed":{"type":"object","properties":{"name":{"type":"string"},"n":{"type":"integer"},"ratio":{"type":"number"},
            "list":{"type":"array","items":{"type":"string"}},"flag":{"type":["boolean","string"]},
            "either":{"oneOf":[{"type":"string"},{"type":"integer"}]},"role":{"type":"string","enum":["admin","operator"]},
            "kind":{"enum":["a",1]},"own":{"type":"integer","minimum":1,"maximum":5,"x-lantix-checked-by-handler":true}}})"),
  };
  struct Case {
    // The field is the path to the offending value, the same one that opens the message, so a
    // client can find it without taking the message apart.
    std::string name, body, want, field;  // want: "" when the request passes
  };
  // Three emoji are 12 bytes but 3 characters and fit a maxLength of 3; that row is no raw string
  // because its \x escapes must be interpreted. 9223372036854775808 is one past the signed 64-bit
  // maximum, yet as a double that maximum rounds to the same number, so comparing as doubles would
  // let it pass. Body members themselves may be of a wrong type, which their handler answers, but
  // not null; below them the type is checked too. "flag" is declared boolean first, yet the
  // message names the string first.
  const Case cases[] = {
      {"a string at its bound", R"({"name":"abc"})", "", ""},
      {"one character past", R"({"name":"abcd"})", "name: at most 3 characters", "name"},
      {"characters, not bytes", R"({"name":"äöü"})", "", ""},
      {"a character of four bytes counts once", "{\"name\":\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"}", "",
       ""},
      {"past in characters", R"({"name":"äöüß"})", "name: at most 3 characters", "name"},
      {"an integer at its top", R"({"n":2147483647})", "", ""},
      {"one past its top", R"({"n":2147483648})", "n: must be an integer from 0 to 2147483647", "n"},
      {"one below its floor", R"({"n":-1})", "n: must be an integer from 0 to 2147483647", "n"},
      {"a fraction", R"({"n":1.5})", "n: must be an integer from 0 to 2147483647", "n"},
      {"a number past every column", R"({"n":1e30})", "n: must be an integer from 0 to 2147483647", "n"},
      {"an integral number in range", R"({"n":2.0})", "", ""},
      {"a 64-bit column at its top", R"({"big":9223372036854775807})", "", ""},
      {"past the 64-bit column", R"({"big":9223372036854775808})",
       "big: must be an integer from -9223372036854775808 to 9223372036854775807", "big"},
      {"a fraction for an integer without a range", R"({"free":0.5})", "free: must be an integer", "free"},
      {"an integer without a range", R"({"free":123456789012})", "", ""},
      {"a number takes a fraction", R"({"ratio":0.5})", "", ""},
      {"a number past its range", R"({"ratio":1.5})", "ratio: must be a number from 0 to 1", "ratio"},
      {"a value its handler holds is left to it", R"({"own":99})", "", ""},
      {"alternatives: the widest bound", R"({"either":"abcd"})", "", ""},
      {"alternatives past", R"({"either":"abcde"})", "either: at most 4 characters", "either"},
      {"alternatives: the number's range", R"({"either":10})", "either: must be an integer from 0 to 9", "either"},
      {"an item's member", R"({"rows":[{"label":"a"},{"label":"ab"}]})", "rows[1].label: at most 1 characters",
       "rows[1].label"},
      {"a map's member", R"({"tags":{"x":"ab","y":"abc"}})", "tags.y: at most 2 characters", "tags.y"},
      {"undeclared members are the handler's", R"({"other":"abcdefgh","more":1e30})", "", ""},
      {"the body's own members are typed by their handler", R"({"name":7,"n":"x","role":12345,"rows":"x"})", "", ""},
      {"a number for a text", R"({"typed":{"name":7}})", "typed.name: must be a string", "typed.name"},
      {"a text for an integer", R"({"typed":{"n":"x"}})", "typed.n: must be an integer", "typed.n"},
      {"a text for a number", R"({"typed":{"ratio":"0.5"}})", "typed.ratio: must be a number", "typed.ratio"},
      {"an integer is a number", R"({"typed":{"ratio":1}})", "", ""},
      {"an object for a text", R"({"typed":{"name":{}}})", "typed.name: must be a string", "typed.name"},
      {"a list for a text", R"({"typed":{"name":["a"]}})", "typed.name: must be a string", "typed.name"},
      {"a null where none is declared", R"({"typed":{"name":null,"n":1}})", "typed.name: must not be null", "typed.name"},
      {"a null body member where none is declared", R"({"n":null})", "n: must not be null", "n"},
      {"a null item", R"({"typed":{"list":["a",null]}})", "typed.list[1]: must not be null", "typed.list[1]"},
      {"a null of a member of any type", R"({"anything":null,"config":{"extra":null}})", "", ""},
      {"a text for a list", R"({"typed":{"list":"x"}})", "typed.list: must be an array", "typed.list"},
      {"an item of another type", R"({"rows":[{"label":"a"},"x"]})", "rows[1]: must be an object", "rows[1]"},
      {"an item's member of another type", R"({"rows":[{"label":1}]})", "rows[0].label: must be a string",
       "rows[0].label"},
      {"a list's item of another type", R"({"ids":["5b1f0c1e-8d4e-4d3c-9a51-2f7f6a0e4b21",7]})",
       "ids[1]: must be a string", "ids[1]"},
      {"a map's member of another type", R"({"tags":{"x":1}})", "tags.x: must be a string", "tags.x"},
      {"either of two types", R"({"typed":{"flag":"true"}})", "", ""},
      {"neither of two types", R"({"typed":{"flag":1}})", "typed.flag: must be a string or a boolean", "typed.flag"},
      {"alternatives of two types", R"({"typed":{"either":true}})", "typed.either: must be a string or an integer",
       "typed.either"},
      {"an enum's type", R"({"typed":{"role":12345}})", "typed.role: must be a string", "typed.role"},
      {"the types an enum names", R"({"typed":{"kind":true}})", "typed.kind: must be a string or an integer",
       "typed.kind"},
      {"a member of a free-form object", R"({"config":{"url":12345}})", "config.url: must be a string", "config.url"},
      {"a flag of a free-form object", R"({"config":{"tls":1}})", "config.tls: must be a boolean", "config.tls"},
      {"a number past its range in an object", R"({"config":{"port":0}})",
       "config.port: must be an integer from 1 to 65535", "config.port"},
      {"members the object leaves free", R"({"config":{"headers":{"a":"b"},"extra":1}})", "", ""},
      {"a member its handler checks is typed by it", R"({"typed":{"own":"x"}})", "", ""},
      {"and so is what it holds", R"({"mine":{"a":1}})", "", ""},
      {"though not past its members' bounds", R"({"mine":{"a":"abcd"}})", "mine.a: at most 3 characters", "mine.a"},
      {"a member read leniently is of any type", R"({"loose":12})", "", ""},
      {"what lies below a lenient member is of any type", R"({"drawing":{"x":"left","tag":[1]}})", "", ""},
      {"and still held to its bounds", R"({"drawing":{"tag":"abc"}})", "drawing.tag: at most 2 characters",
       "drawing.tag"},
      {"a member of any type", R"({"anything":[1,{"a":true}]})", "", ""},
      {"an empty text where one is required", R"({"label":""})", "label: must not be empty", "label"},
      {"a text at its fewest", R"({"label":"x","code":"ab"})", "", ""},
      {"a text below its fewest", R"({"code":"a"})", "code: at least 2 characters", "code"},
      {"undeclared members keep any type", R"({"other":{"x":[1]}})", "", ""},
  };
  Screen screen(bounded);
  // The bounds are also read directly after the loop, so a null here must stop the test before it
  // is dereferenced.
  ASSERT_NE(screen.body_bounds(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.body = c.body;
    Response res;
    // No row sets a query, so each verdict comes from the body alone.
    EXPECT_EQ(screen.Admit(req, res), c.want.empty());
    if (c.want.empty()) {
      // Unlike the test of list bounds, every passing body here is a JSON object, so each one must
      // arrive already parsed.
      EXPECT_NE(req.parsed_body, nullptr) << "a body that passes is handed on as parsed";
      continue;
    }
    EXPECT_EQ(res.Status(), 400);
    // The last argument turns parse exceptions off: a reply that is not JSON becomes a discarded
    // value instead of throwing a parse error.
    auto body = nlohmann::json::parse(res.body, nullptr, false);
    // value() with a default reads a missing member as an empty string, so the comparison fails
    // and prints the whole reply instead of throwing.
    EXPECT_EQ(body["error"].value("code", ""), "VALIDATION_ERROR") << res.body;
    EXPECT_EQ(body["error"].value("message", ""), c.want) << res.body;
    EXPECT_EQ(body["error"].value("field", ""), c.field) << res.body;
    EXPECT_EQ(req.parsed_body, nullptr) << "nothing is kept of a refused body";
  }
  // The declared bounds as the checks of the document read them.
  bool listed = false;
  // Looks for the path "n" exactly, since "typed.n" is a different entry without a range. The flag
  // set inside the loop matters: if no entry matched, the expectations in the loop would never run
  // and the test would pass without having checked them.
  for (const auto& v : screen.body_bounds()->Values()) {
    if (v.at != "n") continue;
    listed = true;
    EXPECT_EQ(v.kind, "integer");
    EXPECT_EQ(v.minimum, 0);
    EXPECT_EQ(v.maximum, 2147483647);
  }
  EXPECT_TRUE(listed);
}

// A handler that reads member names without regard to case has them screened the same
// way: "operations" is held to the bound of "Operations".
TEST(EndpointScreen, MembersReadWithoutRegardToCaseAreHeldAlike) {
  // Combines matching without regard to case with a refusal shape of its own, so both must work
  // together at the top level and inside list items.
  const Endpoint any_case = {
    .holds = kStoreRead,
      .summary = "members of any case",
      .body = Object(R"("Operations":{"type":"array","maxItems":2,"items":{"type":"object","properties":{"op":{"type":"string","maxLength":3}}}})"),
      .refuse = SCIMError,
      .body_members_any_case = true,
  };
  struct Case {
    std::string name, body;
    bool pass;
  };
  // Three items break the bound of 2 under each spelling. In the nested row both names differ in
  // case from the declaration, "operations" and "OP", and "replace" has 7 characters where "op"
  // allows 3, so the matching must reach below the first level.
  const Case cases[] = {
      {"as declared", R"({"Operations":[{"op":"add"},{"op":"add"}]})", true},
      {"as declared, past", R"({"Operations":[{},{},{}]})", false},
      {"lower case, past", R"({"operations":[{},{},{}]})", false},
      {"upper case, past", R"({"OPERATIONS":[{},{},{}]})", false},
      {"a nested member of another case, past", R"({"operations":[{"OP":"replace"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.body = c.body;
    Response res;
    // The Screen is built within the expression and gone after it; what it decided lives on in req
    // and res.
    EXPECT_EQ(Screen(any_case).Admit(req, res), c.pass);
    if (!c.pass) {
      EXPECT_EQ(res.Status(), 400);
      // Finding the SCIM error schema in the reply shows that the refusal went through the
      // endpoint's refuse function and not into the default shape.
      EXPECT_NE(res.body.find("urn:ietf:params:scim:api:messages:2.0:Error"), std::string::npos) << res.body;
    }
  }
  // Where case counts, another spelling is another member.
  Endpoint exact = any_case;
  // With the flag off, "operations" is not the declared "Operations" but an undeclared member,
  // which has no bound, so the same three items pass.
  exact.body_members_any_case = false;
  Request req;
  req.body = R"({"operations":[{},{},{}]})";
  Response res;
  EXPECT_TRUE(Screen(exact).Admit(req, res));
}

// Reading an undeclared name is a mistake in the handler and not in the request, so it throws
// std::logic_error instead of answering 400.
TEST(EndpointInput, WhatTheDeclarationLacksCannotBeRead) {
  Request req;
  // The request does carry "secret" and "linkID", so what makes the reads throw is the missing
  // declaration and not a missing value.
  req.query = "secret=1";
  req.params = {{"linkID", "l1"}};
  Input in(req, kDeclared);
  EXPECT_THROW(in.Query("secret"), std::logic_error);
  EXPECT_THROW(in.Text("secret"), std::logic_error);
  EXPECT_THROW(in.Path("linkID"), std::logic_error);
  EXPECT_THROW(in.Path("af"), std::logic_error);  // a query parameter is no path parameter
  // kDeclared has no body, so a handler that expects one contradicts its own declaration and is
  // stopped in the same way.
  EXPECT_THROW(in.ExpectBody(), std::logic_error);

  // The route table bound the request to another declaration than the one read.
  const Endpoint other = {.holds = kStoreRead, .summary = "another"};
  // Up to here the request had no endpoint set, and Input accepted it with kDeclared. Once one is
  // set, it must be the very declaration being read.
  req.endpoint = &other;
  EXPECT_THROW(Input(req, kDeclared), std::logic_error);
  // Pointing the request at kDeclared again shows that the mismatch caused the throw, and not the
  // mere presence of an endpoint.
  req.endpoint = &kDeclared;
  EXPECT_NO_THROW(Input(req, kDeclared));
}

}  // namespace
}  // namespace lantix::api::httpd
