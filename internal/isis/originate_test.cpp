#include "internal/isis/originate.h"

#include <gtest/gtest.h>

#include "internal/isis/checksum.h"
#include "internal/isis/reachability.h"
#include "internal/isis/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

using namespace std::chrono_literals;

const SystemID kSelf{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}};
const SystemID kPeer{{0x19, 0x21, 0x68, 0x00, 0x20, 0x02}};
const AreaAddress kArea{{0x49, 0x00, 0x01}};

std::vector<uint8_t> Types(const LSP& lsp) {
  std::vector<uint8_t> out;
  for (const auto& t : lsp.TLVs) out.push_back(t.Type);
  return out;
}

TEST(OriginatedLSP, BuildsTheOwnLSP) {
  lantix::FakeClock clock{testing::kTestEpoch};
  OriginatedLSP gen(2, kSelf, kArea, 1, OriginatedLSPOptions{testing::NowOf(clock)});
  gen.SetInterfaceIP(*ParseIPAddr("10.254.0.1"));

  // Before the peer is known: no TLV 22.
  auto first = gen.OriginateLSP();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Types(*first), (std::vector<uint8_t>{1, 129, 137, 132}));
  EXPECT_EQ(first->SeqNumber, 1u);
  EXPECT_EQ(gen.SeqNumber(), 2u);

  clock.Advance(5s);
  gen.SetPeer(kPeer);
  auto lsp = gen.OriginateLSP();
  ASSERT_TRUE(lsp.has_value());
  EXPECT_EQ(lsp->Level, 2);
  EXPECT_EQ(lsp->LSPID.String(), "1921.6800.1001.00-00");
  EXPECT_EQ(lsp->RemainingLifetime, 1200);
  EXPECT_EQ(lsp->SeqNumber, 2u);
  EXPECT_TRUE(lsp->OLBit);
  EXPECT_FALSE(lsp->PBit);
  EXPECT_EQ(lsp->ATTBits, 0);
  EXPECT_EQ(lsp->ISType, 3);
  EXPECT_EQ(Types(*lsp), (std::vector<uint8_t>{1, 129, 22, 137, 132}));
  EXPECT_EQ(lsp->TLVs[0].Value, testing::Hex("03490001"));
  EXPECT_EQ(lsp->TLVs[1].Value, testing::Hex("cc8e"));
  auto is = DecodeExtISReachabilityTLV(lsp->TLVs[2].Value);
  ASSERT_EQ(is.size(), 1u);
  EXPECT_EQ(is[0].NeighborID, (NodeID{kPeer, 0}));
  EXPECT_EQ(is[0].Metric, 16777215u);
  EXPECT_TRUE(is[0].SubTLVs.empty());
  EXPECT_EQ(*DecodeHostnameTLV(lsp->TLVs[3].Value), "lantix-collector");
  EXPECT_EQ(lsp->TLVs[4].Value, testing::Hex("0afe0001"));
  // The raw form is the PDU, with a valid checksum and length.
  EXPECT_EQ(lsp->Raw.size(), lsp->PDULength);
  EXPECT_EQ(lsp->Raw[4], kPDUTypeL2LSP);
  EXPECT_TRUE(VerifyFletcherChecksum(lsp->Raw));
  EXPECT_EQ(lsp->Checksum, ComputeLSPChecksum(lsp->Raw));
}

TEST(OriginatedLSP, FiveSecondSpacingAndSequenceNumbers) {
  lantix::FakeClock clock{testing::kTestEpoch};
  OriginatedLSP gen(1, kSelf, kArea, 1, OriginatedLSPOptions{testing::NowOf(clock)});
  auto a = gen.OriginateLSP();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Level, 1);
  EXPECT_EQ(a->ISType, 1);
  EXPECT_EQ(a->Raw[4], kPDUTypeL1LSP);
  // A stale copy with 41 raises the next number; within 5 s nothing is built.
  clock.Advance(4999ms);
  gen.SetSeqNumber(42);
  EXPECT_FALSE(gen.OriginateLSP().has_value());
  EXPECT_EQ(gen.SeqNumber(), 42u);
  clock.Advance(1ms);
  auto b = gen.OriginateLSP();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->SeqNumber, 42u);
  // The purge is not spaced and does not advance the number.
  auto purge = gen.OriginatePurgeLSP();
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->SeqNumber, 43u);
  EXPECT_EQ(purge->RemainingLifetime, 0);
  EXPECT_TRUE(purge->TLVs.empty());
  EXPECT_TRUE(purge->OLBit);
  EXPECT_EQ(purge->ISType, 1);
  EXPECT_EQ(gen.OriginatePurgeLSP()->SeqNumber, 43u);
  EXPECT_EQ(gen.SeqNumber(), 43u);
}

TEST(OriginatedLSP, PurgeBeforeAnyOrigination) {
  OriginatedLSP gen(2, kSelf, kArea);
  auto purge = gen.OriginatePurgeLSP();
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->SeqNumber, 1u);
  EXPECT_EQ(purge->PDULength, 27);
}

TEST(OriginatedLSP, SignedLSPAndPurgeVerify) {
  for (std::string_view mode : {kAuthModeMD5, kAuthModeHMACSHA256}) {
    SCOPED_TRACE(std::string(mode));
    std::vector<uint8_t> key = {'k', 'e', 'y'};
    auto auth = std::make_shared<Authenticator>(mode, key, 9);
    OriginatedLSP gen(2, kSelf, kArea);
    gen.SetPeer(kPeer);
    gen.SetAuthenticator(auth);
    for (auto lsp : {gen.OriginateLSP(), gen.OriginatePurgeLSP()}) {
      ASSERT_TRUE(lsp.has_value());
      EXPECT_EQ(lsp->TLVs.back().Type, kTLVAuthentication);
      EXPECT_EQ(lsp->TLVs.back().Length + 2u, auth->TLVSize());
      EXPECT_TRUE(auth->Verify(lsp->Raw).has_value());
      EXPECT_TRUE(VerifyFletcherChecksum(lsp->Raw));
      EXPECT_EQ(lsp->PDULength, lsp->Raw.size());
    }
  }
}

TEST(OriginatedLSP, FailuresGiveNothingAndKeepTheSequence) {
  // An IPv6 interface address cannot go into TLV 132.
  OriginatedLSP gen(2, kSelf, kArea);
  gen.SetInterfaceIP(*ParseIPAddr("2001:db8::1"));
  EXPECT_FALSE(gen.OriginateLSP().has_value());
  EXPECT_EQ(gen.SeqNumber(), 1u);
  // Without an area address there is no TLV 1 to build.
  OriginatedLSP no_area(2, kSelf, AreaAddress{});
  EXPECT_FALSE(no_area.OriginateLSP().has_value());
  // A failed origination does not start the 5 s spacing.
  gen.SetInterfaceIP(std::nullopt);
  EXPECT_TRUE(gen.OriginateLSP().has_value());
}

}  // namespace
}  // namespace lantix::isis
