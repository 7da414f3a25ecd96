// The simdjson batch decoder against the generic bus decoder: the same record for
// every payload the generic one accepts, a refusal naming the field for every one it
// refuses, and refusals of text that is not one JSON document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bus/json.h"
#include "internal/engine/bgp_batch_decode.h"

namespace lantix::engine {
namespace {

std::string Canonical(const bus::BGPRIBUpdateBatch& b) {
  bus::Json j = b;
  return j.dump();
}

const char* kFull = R"({"type":"bgp.rib.update","timestamp":"2026-12-19T10:00:00.123456789Z","network":"lab",
  "asn":4200000000,"router_ip":"192.0.2.1","target_id":"t-1","updates":[
  {"peer_ip":"192.0.2.9","peer_as":65100,"peer_db_id":"p-1","address_family":"ipv4","prefix":"203.0.113.0/24",
   "path_id":7,"next_hop":"192.0.2.9","as_path":"65100 65200","as_path_len":2,"origin":"egp","local_pref":150,
   "local_pref_set":true,"med":4294967295,"origin_as":65200,"communities":"65000:1 65000:2",
   "ext_communities":"rt:65000:1","large_communities":"65000:1:2","is_withdrawn":false,"is_loc_rib":true},
  {"peer_ip":"2001:db8::9","address_family":"ipv6","prefix":"2001:db8:1::/48","is_withdrawn":true}]})";

// `depth` objects, one inside the other: {"y":{"y":...1...}}.
std::string Objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"y\":";
  return s + "1" + std::string(depth, '}');
}

TEST(BGPBatchDecode, AgreesWithTheGenericDecoder) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    // The generic decoder reads a number too large for 64 bits as a fraction and
    // refuses it at the field; simdjson refuses it while parsing.
    bool same_text = true;
  };
  const Case cases[] = {
      {"every field", kFull, true},
      {"empty object", "{}", true},
      {"nulls are zero values",
       R"({"type":null,"timestamp":null,"asn":null,"updates":[null,{"peer_as":null,"prefix":null,"is_withdrawn":null}]})",
       true},
      {"null list", R"({"target_id":"t","updates":null})", true},
      {"unknown keys, nested values ignored",
       R"({"x":{"a":[1,2,{"b":null}]},"updates":[{"prefix":"10.0.0.0/8","extra":[true,"s",1.5]}],"y":-3})", true},
      {"last duplicate wins", R"({"asn":1,"asn":2,"updates":[{"med":5,"med":6}]})", true},
      {"escapes in text", R"({"network":"a\"b\\c\u00e9\ud83d\ude00","updates":[{"as_path":"65000\t1"}]})", true},
      {"negative zero", R"({"asn":-0})", true},
      {"largest 32-bit values", R"({"asn":4294967295,"updates":[{"peer_as":4294967295,"path_id":4294967295}]})", true},
      {"64-bit length", R"({"updates":[{"as_path_len":-9223372036854775808}]})", true},
      // Refused by both.
      {"not an object", "[1,2]", false},
      {"a bare string", R"("x")", false},
      {"updates not a list", R"({"updates":{"prefix":"x"}})", false},
      {"an update not an object", R"({"updates":[{"prefix":"x"},7]})", false},
      {"text for a number", R"({"asn":"65000"})", false},
      {"a number for text", R"({"updates":[{"prefix":24}]})", false},
      {"a fraction", R"({"updates":[{"med":1.5}]})", false},
      {"a whole fraction", R"({"updates":[{"med":2.0}]})", false},
      {"an exponent", R"({"asn":1e3})", false},
      {"negative for unsigned", R"({"updates":[{"peer_as":-1}]})", false},
      {"beyond 32 bits", R"({"asn":4294967296})", false},
      {"beyond 64 bits", R"({"updates":[{"as_path_len":18446744073709551616}]})", false, false},
      {"a number for a boolean", R"({"updates":[{"is_withdrawn":1}]})", false},
      {"text for a boolean", R"({"updates":[{"local_pref_set":"true"}]})", false},
      {"a bad time", R"({"timestamp":"yesterday"})", false},
      {"a number for a time", R"({"timestamp":0})", false},
      {"an object for text", R"({"target_id":{}})", false},
      // The event is level 1; nothing may open past level 64.
      {"unknown member reaching the nesting bound", "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
       true},
      {"a value at the nesting bound", "{\"x\":" + std::string(63, '[') + "1" + std::string(63, ']') + "}", true},
      {"unknown member one past the nesting bound", "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       false},
      {"an update's member reaching the bound", "{\"updates\":[{\"x\":" + Objects(61) + "}]}", true},
      {"an update's member one past the bound", "{\"updates\":[{\"x\":" + Objects(62) + "}]}", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto generic = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(tc.payload);
    auto fast = decodeBGPRIBBatch(tc.payload);
    ASSERT_EQ(generic.has_value(), tc.ok) << (generic ? "" : generic.error().message());
    ASSERT_EQ(fast.has_value(), tc.ok) << (fast ? "" : fast.error().message());
    if (tc.ok) {
      EXPECT_EQ(Canonical(*fast), Canonical(*generic));
    } else {
      EXPECT_EQ(fast.error().code(), Code::kInvalid);
      if (tc.same_text) {
        EXPECT_EQ(fast.error().message(), generic.error().message());
      }
    }
  }
  // The full payload's values, read independently of either decoder.
  auto b = decodeBGPRIBBatch(kFull);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Updates.size(), 2u);
  EXPECT_EQ(b->ASN, 4200000000u);
  auto when = ParseRFC3339("2026-12-19T10:00:00.123456789Z");
  ASSERT_TRUE(when);
  EXPECT_EQ(b->Timestamp, *when);
  EXPECT_EQ(b->Updates[0].MED, 4294967295u);
  EXPECT_EQ(b->Updates[0].Origin, "egp");
  EXPECT_TRUE(b->Updates[0].IsLocRIB);
  EXPECT_TRUE(b->Updates[1].IsWithdrawn);
  EXPECT_EQ(b->Updates[1].Prefix, "2001:db8:1::/48");
}

// Records handed back after a batch are written into by the next decode: each decodes
// as if fresh, whatever the record held before (every field set), whether the batch
// has fewer updates than are kept, more, or failed half-way.
TEST(BGPBatchDecode, HandedBackRecordsDecodeAsFresh) {
  const std::string full = [] {
    std::string u = R"({"peer_ip":"192.0.2.9","peer_as":65100,"peer_db_id":"p-1","address_family":"ipv4",)"
                    R"("prefix":"203.0.113.0/24","path_id":7,"next_hop":"192.0.2.9","as_path":"65100 65200",)"
                    R"("as_path_len":2,"origin":"egp","local_pref":150,"local_pref_set":true,"med":9,)"
                    R"("origin_as":65200,"communities":"65000:1 65000:2","ext_communities":"rt:65000:1",)"
                    R"("large_communities":"65000:1:2","is_withdrawn":true,"is_loc_rib":true})";
    std::string list = u;
    for (int i = 0; i < 4; ++i) list += "," + u;
    return R"({"target_id":"t","updates":[)" + list + "]}";
  }();
  // Texts of every length up to past the short copies, each byte telling its place.
  const std::string lengths = [] {
    const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string list;
    for (size_t n = 0; n <= 48; ++n) {
      list += (n ? "," : "") + std::string(R"({"as_path":")") + digits.substr(0, n) + R"(","communities":")" +
              digits.substr(digits.size() - n) + R"("})";
    }
    return R"({"updates":[)" + list + "]}";
  }();
  const std::string cases[] = {
      lengths,
      lengths,
      R"({"updates":[{"prefix":"10.0.0.0/8"},null,{"peer_ip":"192.0.2.1","med":0}]})",
      R"({"updates":[{}]})",
      R"({"updates":[{"prefix":"a"},{"prefix":"b"},{"prefix":"c"},{"prefix":"d"},{"prefix":"e"},{"prefix":"f"},)"
      R"({"prefix":"g"}]})",
      R"({"updates":[{"prefix":"a"},{"prefix":"b"},{"med":"x"}]})",
      R"({"updates":[{"as_path":"1 2","communities":""},{"next_hop":null,"origin":"igp"}]})",
      R"({"updates":[]})",
  };
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload);
    auto seed = decodeBGPRIBBatch(full);
    ASSERT_TRUE(seed);
    recycleBGPUpdates(seed->Updates);
    EXPECT_TRUE(seed->Updates.empty());
    auto generic = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(payload);
    auto fast = decodeBGPRIBBatch(payload);
    ASSERT_EQ(fast.has_value(), generic.has_value());
    if (!generic) continue;
    EXPECT_EQ(Canonical(*fast), Canonical(*generic));
    recycleBGPUpdates(fast->Updates);
  }
}

// Text that is not one valid JSON document is refused, including damage inside
// values the decoder does not read.
TEST(BGPBatchDecode, RefusesBrokenText) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      R"({"updates":[{"prefix":"x"}])",
      R"({"updates":[]} trailing)",
      R"({"updates":[]}{})",
      R"({"unknown":[1,,2],"updates":[]})",
      R"({"unknown":tru,"updates":[]})",
      R"({"updates":[{"prefix":"x",}]})",
      R"({"network":"unterminated})",
      "{\"network\":\"bad \xff byte\"}",
      R"({"network":"bad \x escape"})",
  };
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload);
    auto fast = decodeBGPRIBBatch(payload);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error().code(), Code::kInvalid);
    EXPECT_TRUE(fast.error().message().starts_with("decode JSON: ")) << fast.error().message();
  }
}

}  // namespace
}  // namespace lantix::engine
