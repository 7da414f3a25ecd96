/*
 * Exercises small helpers used around the store: page normalising, administrative distances,
 * sentinel errors, display labels, LSP identifiers and base64. The tests share no state, and each
 * builds its inputs inline. Where a test is a table, one loop runs all rows, so a new case needs
 * only a new row.
 */
#include "internal/store/common.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/store/errors.h"
#include "internal/store/hierarchy.h"
#include "internal/store/lsdb.h"

namespace lantix::store {
namespace {

// The INT64 extremes show that out-of-range values are replaced by comparison alone, with no
// arithmetic that could overflow.
TEST(PaginationParams, Normalize) {
  struct Case {
    int64_t limit, offset, want_limit, want_offset;
  } cases[] = {
      {0, 0, 100, 0},          {-5, -1, 100, 0},    {1, 7, 1, 7},
      {1000, 0, 1000, 0},      {1001, 0, 1000, 0},  {INT64_MAX, INT64_MIN, 1000, 0},
      {INT64_MIN, 3, 100, 3},  {250, 0, 250, 0},
  };
  for (const auto& c : cases) {
    PaginationParams p{c.limit, c.offset};
    p.Normalize();
    EXPECT_EQ(p.Limit, c.want_limit) << c.limit;
    EXPECT_EQ(p.Offset, c.want_offset) << c.offset;
  }
  // 5000 lies above the ordinary ceiling of 1000 but below the store's 10000, so it survives only
  // if the ceiling passed in is the one applied.
  PaginationParams big{5000, -2};
  big.NormalizeUpTo(kMaxStorePageLimit);
  EXPECT_EQ(big.Limit, 5000);
  EXPECT_EQ(big.Offset, 0);
  big.Limit = 10001;
  big.NormalizeUpTo(kMaxStorePageLimit);
  EXPECT_EQ(big.Limit, 10000);
}

TEST(ADConfig, DefaultsAndOverrides) {
  ADConfig defaults = GetADConfig({});
  EXPECT_EQ(defaults.OSPFv2, 110);
  EXPECT_EQ(defaults.OSPFv3, 110);
  EXPECT_EQ(defaults.ISIS, 115);
  EXPECT_EQ(defaults.EBGP, 20);
  EXPECT_EQ(defaults.IBGP, 200);
  EXPECT_EQ(defaults.EIGRP, 90);
  EXPECT_EQ(defaults.EIGRPExternal, 170);

  // Refused text falls back to 115 and is not clamped: "256" gives 115, not 255. " 90" fails
  // because blanks are not skipped, and the twenty-digit value because it overflows long long.
  struct Case {
    std::string value;
    int want;  // for routing.ad.isis, default 115
  } cases[] = {
      {"1", 1},     {"255", 255}, {"0", 115},   {"256", 115},  {"-3", 115},     {"abc", 115},
      {"12x", 115}, {"", 115},    {" 90", 115}, {"90.0", 115}, {"+100", 100},   {"99999999999999999999", 115},
  };
  for (const auto& c : cases) {
    ADConfig cfg = GetADConfig({{"routing.ad.isis", c.value}});
    EXPECT_EQ(cfg.ISIS, c.want) << "value " << c.value;
    EXPECT_EQ(cfg.OSPFv2, 110) << "other keys keep their defaults";
  }

  // Gives each key a different number, so a key wired to the wrong field shows up. The unknown key
  // must simply be ignored.
  ADConfig all = GetADConfig({{"routing.ad.ospfv2", "1"},
                              {"routing.ad.ospfv3", "2"},
                              {"routing.ad.isis", "3"},
                              {"routing.ad.ebgp", "4"},
                              {"routing.ad.ibgp", "5"},
                              {"routing.ad.eigrp", "6"},
                              {"routing.ad.eigrp_external", "7"},
                              {"routing.ad.unknown", "8"}});
  EXPECT_EQ(all.OSPFv2, 1);
  EXPECT_EQ(all.OSPFv3, 2);
  EXPECT_EQ(all.ISIS, 3);
  EXPECT_EQ(all.EBGP, 4);
  EXPECT_EQ(all.IBGP, 5);
  EXPECT_EQ(all.EIGRP, 6);
  EXPECT_EQ(all.EIGRPExternal, 7);
}

TEST(StoreErrors, TextsAndCodes) {
  struct Case {
    const Error& err;
    Code code;
    const char* text;
  } cases[] = {
      {ErrLastActiveAdmin(), Code::kConflict, "cannot remove the last active admin"},
      {ErrRefreshTokenUsed(), Code::kConflict, "refresh token already used"},
      {ErrMFAChallengeConsumed(), Code::kConflict, "mfa challenge already consumed"},
      {ErrMFAFactorConsumed(), Code::kConflict, "mfa factor already consumed"},
      {ErrISISBootstrapHandoffPrecondition(), Code::kConflict, "IS-IS bootstrap handoff precondition failed"},
      {ErrEigrpHistoryNotCovered(), Code::kNotFound, "EIGRP route history not covered"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.code) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_TRUE(IsError(c.err, c.err));
    // Each Wrap puts its step in front of the text, so the outermost step reads first, and the
    // sentinel must still be recognised behind both.
    Error wrapped = Wrap(Wrap(c.err, "inner step"), "outer step");
    EXPECT_EQ(wrapped.message(), std::string("outer step: inner step: ") + c.text);
    EXPECT_TRUE(IsError(wrapped, c.err)) << c.text;
    for (const auto& other : cases) {
      // Skips the row itself by address. Five of the six sentinels share Code::kConflict, so
      // matching on the code alone would fail here.
      if (&other.err != &c.err) {
        EXPECT_FALSE(IsError(wrapped, other.err)) << c.text << " vs " << other.text;
      }
    }
  }
  EXPECT_EQ(ErrEntityNotFound().message(), "entity not found");
  // IsNotFound is wider than a match on one sentinel: it also accepts a not-found error with a
  // text of its own.
  EXPECT_TRUE(IsNotFound(Wrap(ErrEntityNotFound(), "update network")));
  EXPECT_TRUE(IsNotFound(NotFoundError("device d1 not found")));
  EXPECT_FALSE(IsNotFound(ErrLastActiveAdmin()));
}

TEST(StoreErrors, DetailAndLookalikes) {
  // WithDetail adds its text after the sentinel's and Wrap puts its own before it, so IsError has
  // to find the sentinel in the middle of the message.
  Error handoff = Wrap(WithDetail(ErrISISBootstrapHandoffPrecondition(), "collector c1 config version is 3, expected 2"),
                       "handoff");
  EXPECT_EQ(handoff.message(),
            "handoff: IS-IS bootstrap handoff precondition failed: collector c1 config version is 3, expected 2");
  EXPECT_TRUE(IsError(handoff, ErrISISBootstrapHandoffPrecondition()));
  // Same code, text only contained inside a longer word, or same text with another code.
  EXPECT_FALSE(IsError(Error(Code::kConflict, "xrefresh token already used"), ErrRefreshTokenUsed()));
  EXPECT_FALSE(IsError(Error(Code::kConflict, "refresh token already usedx"), ErrRefreshTokenUsed()));
  EXPECT_FALSE(IsError(Error(Code::kInternal, "refresh token already used"), ErrRefreshTokenUsed()));
}

// The domain label prefers ASName, then NetworkName, then the bare number. The fields are cleared
// in that order so that each fallback is seen in turn.
TEST(AreaHierarchy, Labels) {
  AreaHierarchy h{.Protocol = "ospfv2", .ProcessID = "1", .ASN = 65000, .ASName = "core", .NetworkName = "lab"};
  EXPECT_EQ(h.InstanceLabel(), "ospfv2/1");
  EXPECT_EQ(h.DomainLabel(), "AS 65000 'core'");
  h.ProcessID.clear();
  h.ASName.clear();
  EXPECT_EQ(h.InstanceLabel(), "ospfv2");
  EXPECT_EQ(h.DomainLabel(), "AS 65000 'lab'");
  h.NetworkName.clear();
  EXPECT_EQ(h.DomainLabel(), "AS 65000");
}

TEST(ISISLSPHeader, LSPIDText) {
  ISISLSPHeader h{.SystemID = "0100.0000.0001", .PseudonodeID = 0, .Fragment = 0};
  EXPECT_EQ(h.LSPID(), "0100.0000.0001.00-00");
  // Both numbers print as two lower-case hex digits: 171 is ab and 10 is 0a.
  h.PseudonodeID = 171;
  h.Fragment = 10;
  EXPECT_EQ(h.LSPID(), "0100.0000.0001.ab-0a");
}

TEST(Base64, RoundTripAndRefusals) {
  // Lengths 0 to 6 cover each remainder modulo 3, and so endings with no, one and two padding
  // signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    auto back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(EncodeBase64({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // In turn: a length that is not a multiple of four, a character outside the alphabet, data after
  // padding, a single digit that carries only six bits, and padding before the last group.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg=a", "Z===", "Zg==Zg=="}) {
    auto r = DecodeBase64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), Code::kInvalid);
  }
}

}  // namespace
}  // namespace lantix::store
