/*
 * Checks that the session and sequence keys survive a write and a read, both at the head of a
 * batch and in whole credit and probe objects. Malformed input must come back as an empty
 * optional.
 */
#include "internal/bus/flow.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::bus {
namespace {

TEST(Flow, PrefixReadsBackAndRefusesEverythingElse) {
  const std::string body = R"({"type":"bgp.rib.update","updates":[]})";
  // The prefix brings its own "{" and ends in a comma, so the body's "{" is cut off. The session
  // is 2^62-1, which a detour through double would round to 2^62.
  std::string numbered = FlowPrefix(4611686018427387903ULL, 17) + body.substr(1);
  auto f = ReadFlowPrefix(numbered);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Session, 4611686018427387903ULL);
  EXPECT_EQ(f->Seq, 17u);
  EXPECT_TRUE(Json::parse(numbered).is_object());  // still one JSON object
  // The keys must come first, in this order, as unsigned numbers that fit 64 bits, with a comma or
  // "}" right after the second. Text that ends straight after the 2 is refused, as the number may
  // be cut short.
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"({"flow_session":1,"flow_seq":2})", true},
      {R"({"flow_session":1,"flow_seq":2,"x":1})", true},
      {R"({"type":"bgp.rib.update"})", false},
      {R"({"flow_session":"1","flow_seq":2,)", false},
      {R"({"flow_session":1,"flow_seq":-2,)", false},
      {R"({"flow_session":1,"flow_seq":2)", false},
      {R"({"flow_session":1,"flow_seq":2x)", false},
      {R"({"flow_session":99999999999999999999999,"flow_seq":2,)", false},
      {R"({"flow_seq":2,"flow_session":1,)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFlowPrefix(c.in).has_value(), c.ok) << c.in;
}

TEST(Flow, CreditAndProbeRoundTrip) {
  BGPFlowCredit c{"e1", 5, 99, true};
  auto back = DecodeFlowCredit(EncodeFlowCredit(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Engine, "e1");
  EXPECT_EQ(back->Session, 5u);
  EXPECT_EQ(back->Seq, 99u);
  EXPECT_TRUE(back->Gap);
  auto p = DecodeFlowProbe(EncodeFlowProbe({7, 8}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Session, 7u);
  EXPECT_EQ(p->Seq, 8u);
  // "[]" is valid JSON but no object; the later inputs are objects with one key of the wrong type,
  // sign or form.
  for (const char* bad : {"", "[]", "not json", R"({"flow_session":-1})", R"({"flow_seq":1.5})", R"({"gap":"yes"})",
                          R"({"engine":3})"}) {
    EXPECT_FALSE(DecodeFlowCredit(bad)) << bad;
  }
  EXPECT_FALSE(DecodeFlowProbe(R"({"flow_session":"x"})"));
}

}  // namespace
}  // namespace lantix::bus
