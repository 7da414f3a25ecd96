/*
 * Checks AS path handling in both directions: segment lists are turned into text, and text is read
 * back into numbers. Two operations that rewrite a path are covered as well, the merge of AS4_PATH
 * into AS_PATH and the removal of an exporter's own AS. The tests are mostly tables whose rows
 * each pin one rule, and the row's name or text is added to a failure message. Results are often
 * compared as text, so a change in FormatASPath can make the other tests fail too.
 */
#include <gtest/gtest.h>

#include "internal/bgp/aspath.h"

namespace lantix::bgp {
namespace {

using Segs = std::vector<ASPathSegment>;
// One builder per segment kind keeps a table row close to the path it stands for. The text forms
// are 1 2 for a sequence, {1 2} for a set, (1 2) for a confederation sequence and ({1 2}) for a
// confederation set.
ASPathSegment Seq(std::vector<uint32_t> a) { return {kASSequence, std::move(a)}; }
ASPathSegment Set(std::vector<uint32_t> a) { return {kASSet, std::move(a)}; }
ASPathSegment CSeq(std::vector<uint32_t> a) { return {kASConfedSequence, std::move(a)}; }
ASPathSegment CSet(std::vector<uint32_t> a) { return {kASConfedSet, std::move(a)}; }

// The origin is the last number outside confederation segments, so {3 4} at the end gives 4, and a
// path with confederation segments alone gives 0. An empty sequence prints nothing, not even a
// space, while the other empty kinds keep their brackets.
TEST(ASPath, TextFormAndOrigin) {
  struct Case {
    const char* name;
    Segs segs;
    const char* text;
    uint32_t origin;
  };
  const Case cases[] = {
      {"empty", {}, "", 0},
      {"sequence then set", {Seq({65000, 65001}), Set({3, 4})}, "65000 65001 {3 4}", 4},
      {"confed then sequence", {CSeq({64512, 65100}), Seq({65001})}, "(64512 65100) 65001", 65001},
      {"confed set", {CSet({1, 2}), Seq({7})}, "({1 2}) 7", 7},
      {"one set", {Set({1, 2})}, "{1 2}", 2},
      {"only confederation segments", {CSeq({64512}), CSet({64513})}, "(64512) ({64513})", 0},
      {"empty segments", {Seq({}), Set({}), CSeq({}), CSet({}), Seq({5})}, "{} () ({}) 5", 5},
      {"trailing empty segment ignored for origin", {Seq({1, 2}), Seq({})}, "1 2", 2},
      {"unknown type contributes nothing", {Seq({1}), {9, {2}}}, "1", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatASPath(c.segs), c.text);
    EXPECT_EQ(OriginAS(c.segs), c.origin);
  }
}

// AS4_PATH replaces the tail of AS_PATH. In the first row 3 - 2 = 1 leading number is kept, then
// the two from AS4_PATH follow. Confederation segments in AS4_PATH are neither counted nor copied,
// and an AS4_PATH longer than AS_PATH leaves the path as it was.
TEST(ASPath, MergeAS4Path) {
  struct Case {
    const char* name;
    Segs as_path, as4_path, want;
  };
  const Case cases[] = {
      {"reconstruction", {Seq({65001, 23456, 23456})}, {Seq({65536, 100000})}, {Seq({65001}), Seq({65536, 100000})}},
      {"empty AS4_PATH", {Seq({1, 2})}, {}, {Seq({1, 2})}},
      {"longer AS4_PATH ignored", {Seq({1})}, {Seq({5, 6})}, {Seq({1})}},
      {"only confederation in AS4_PATH", {Seq({1, 2})}, {CSeq({5})}, {Seq({1, 2})}},
      {"set kept", {Set({23456}), Seq({23456})}, {Seq({65536})}, {Set({23456}), Seq({65536})}},
      {"equal lengths", {Seq({1, 2, 3})}, {Seq({5, 6, 7})}, {Seq({5, 6, 7})}},
      {"confed copied before the stop", {CSeq({64512}), Seq({1, 23456})}, {Seq({70000})},
       {CSeq({64512}), Seq({1}), Seq({70000})}},
      {"confed in AS4_PATH dropped", {Seq({1, 2, 23456})}, {CSeq({9}), Seq({70000})}, {Seq({1, 2}), Seq({70000})}},
      {"sequence across segments", {Seq({1}), Seq({2, 3, 23456})}, {Seq({70000})}, {Seq({1}), Seq({2, 3}), Seq({70000})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeAS4Path(c.as_path, c.as4_path), c.want);
  }
  // The merge leaves two neighbouring sequences, but their boundary does not show in the text.
  EXPECT_EQ(FormatASPath(MergeAS4Path({Seq({65001, 23456, 23456})}, {Seq({65536, 100000})})), "65001 65536 100000");
}

// The readers treat a bad token differently: 4294967296 does not fit 32 bits, so there is no first
// AS, yet the sequence reader just drops it and still returns 65001.
TEST(ASPath, ReadingTextBack) {
  struct Case {
    const char* text;
    std::optional<uint32_t> first;
    std::vector<uint32_t> external, all;
  };
  const Case cases[] = {
      {"", std::nullopt, {}, {}},
      {"{1 2}", std::nullopt, {}, {1, 2}},
      {"(64512) 65001 65100", 65001, {65001, 65100}, {64512, 65001, 65100}},
      {"(64512 65100) 65001 {3 4}", 65001, {65001}, {64512, 65100, 65001, 3, 4}},
      {"65000  65001", 65000, {65000, 65001}, {65000, 65001}},
      {"4294967296 65001", std::nullopt, {65001}, {65001}},
      {"+5 -6 7", std::nullopt, {7}, {7}},
      {"4294967295", 4294967295u, {4294967295u}, {4294967295u}},
      {"1\t2", std::nullopt, {}, {1, 2}},  // a tab is no token separator, but white space for ASPathTokens
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FirstExternalAS(c.text), c.first);
    EXPECT_EQ(ExternalASSequence(c.text), c.external);
    EXPECT_EQ(ASPathTokens(c.text), c.all);
  }
  // A bracketed group stays one token in spite of the spaces inside it.
  EXPECT_EQ(tokenizeASPath("(64512 65100) 65001 {3 4}"),
            (std::vector<std::string>{"(64512 65100)", "65001", "{3 4}"}));
  // Closing brackets with no opening one form an ordinary token, and runs of spaces give no empty
  // tokens.
  EXPECT_EQ(tokenizeASPath("  a  )) b "), (std::vector<std::string>{"a", "))", "b"}));
}

TEST(ASPath, TextRoundTripKeepsEveryNumber) {
  Segs segs = {CSeq({64512, 64513}), Seq({65000, 4200000000u}), Set({7, 8, 9}), CSet({1}), Seq({})};
  EXPECT_EQ(ASPathTokens(FormatASPath(segs)),
            (std::vector<uint32_t>{64512, 64513, 65000, 4200000000u, 7, 8, 9, 1}));
}

// The local AS goes only when it stands first and the next number in a sequence is the peer. With
// 65002 in front twice, the next number is 65002 again, so nothing is removed. A set behind it
// does not count as the peer, even if the peer is a member.
TEST(ASPath, ExporterLocalASIsTakenOffOnlyInFrontOfThePeer) {
  auto seq = [](std::vector<uint32_t> a) { return ASPathSegment{kASSequence, std::move(a)}; };
  auto set = [](std::vector<uint32_t> a) { return ASPathSegment{kASSet, std::move(a)}; };
  const struct {
    const char* name;
    std::vector<ASPathSegment> in;
    uint32_t local, peer;
    bool stripped;
    std::string out;
  } cases[] = {
      {"frr's eBGP export", {seq({65002, 65003})}, 65002, 65003, true, "65003"},
      {"longer path", {seq({65002, 65003, 65010, 65020})}, 65002, 65003, true, "65003 65010 65020"},
      {"peer in the next segment", {seq({65002}), seq({65003, 65010})}, 65002, 65003, true, "65003 65010"},
      {"own AS then a set", {seq({65002}), set({65003, 65004})}, 65002, 65003, false, "65002 {65003 65004}"},
      {"a real loop through our AS", {seq({65003, 65002, 65010})}, 65002, 65003, false, "65003 65002 65010"},
      {"own AS not followed by the peer", {seq({65002, 65010})}, 65002, 65003, false, "65002 65010"},
      {"iBGP (peer in our AS)", {seq({65002, 65002})}, 65002, 65002, false, "65002 65002"},
      {"prepended by the peer too", {seq({65002, 65003, 65003})}, 65002, 65003, true, "65003 65003"},
      {"own AS twice", {seq({65002, 65002, 65003})}, 65002, 65003, false, "65002 65002 65003"},
      {"empty", {}, 65002, 65003, false, ""},
      {"unknown local AS", {seq({65002, 65003})}, 0, 65003, false, "65002 65003"},
  };
  for (const auto& c : cases) {
    // The call edits its argument, so each row works on a copy; the text check then also proves
    // that a refused path is unchanged.
    auto path = c.in;
    EXPECT_EQ(StripExporterLocalAS(path, c.local, c.peer), c.stripped) << c.name;
    EXPECT_EQ(FormatASPath(path), c.out) << c.name;
  }
}

}  // namespace
}  // namespace lantix::bgp
