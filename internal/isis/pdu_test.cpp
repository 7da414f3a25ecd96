#include "internal/isis/pdu.h"

#include <gtest/gtest.h>

#include "internal/isis/buffer_pool.h"
#include "internal/isis/checksum.h"
#include "internal/isis/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

using testing::Fixture;

const SystemID kRouter{{0x19, 0x21, 0x68, 0x00, 0x20, 0x02}};
const SystemID kCollector{{0x19, 0x21, 0x68, 0x00, 0x10, 0x01}};

std::vector<uint8_t> Marshalled(const Result<size_t>& n, const std::vector<uint8_t>& buf) {
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
  if (!n) return {};
  return std::vector<uint8_t>(buf.begin(), buf.begin() + *n);
}

TEST(ParseP2PIIH, HandBuiltThreeWayIIHDecodesAndReencodes) {
  auto bytes = Fixture("p2p_iih_3way.bin");
  ASSERT_FALSE(bytes.empty());
  auto iih = ParseP2PIIH(bytes);
  ASSERT_TRUE(iih.has_value()) << iih.error().message();
  EXPECT_EQ(iih->CircuitType, 2);
  EXPECT_EQ(iih->SourceID, kRouter);
  EXPECT_EQ(iih->HoldingTime, 30);
  EXPECT_EQ(iih->PDULength, bytes.size());
  EXPECT_EQ(iih->LocalCircuitID, 5);
  ASSERT_EQ(iih->TLVs.size(), 4u);
  EXPECT_EQ(iih->TLVs[0].Type, kTLVAreaAddresses);
  EXPECT_EQ(iih->TLVs[3].Type, kTLVP2PAdjState);
  auto adj = DecodeP2PAdjStateTLV(iih->TLVs[3].Value);
  ASSERT_TRUE(adj.has_value());
  EXPECT_EQ(adj->State, kP2PAdjStateInitializing);
  EXPECT_EQ(adj->ExtLocalCircuitID, 5u);
  EXPECT_EQ(adj->NeighborSystemID, kCollector);
  EXPECT_EQ(adj->NeighborExtLocalCircuitID, 1u);

  std::vector<uint8_t> buf(kPDUBufferSize);
  EXPECT_EQ(Marshalled(MarshalP2PIIH(buf, *iih), buf), bytes);
}

TEST(ParseLSP, HandBuiltLSPsDecodeAndReencode) {
  struct Case {
    const char* file;
    int level;
    uint16_t lifetime;
    const char* id;
    uint32_t seq;
    uint8_t is_type;
    size_t tlvs;
  } cases[] = {
      {"lsp_l2_full.bin", 2, 1199, "1921.6800.2002.00-00", 0x2A, 3, 15},
      {"lsp_l1_md5.bin", 1, 1000, "1921.6800.2002.00-01", 7, 1, 3},
      {"lsp_l2_purge.bin", 2, 0, "1921.6800.2002.00-00", 0x2B, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = Fixture(c.file);
    auto lsp = ParseLSP(bytes);
    ASSERT_TRUE(lsp.has_value()) << lsp.error().message();
    EXPECT_EQ(lsp->Level, c.level);
    EXPECT_EQ(lsp->PDULength, bytes.size());
    EXPECT_EQ(lsp->RemainingLifetime, c.lifetime);
    EXPECT_EQ(lsp->LSPID.String(), c.id);
    EXPECT_EQ(lsp->SeqNumber, c.seq);
    EXPECT_EQ(lsp->ISType, c.is_type);
    EXPECT_FALSE(lsp->PBit);
    EXPECT_FALSE(lsp->OLBit);
    EXPECT_EQ(lsp->ATTBits, 0);
    EXPECT_EQ(lsp->TLVs.size(), c.tlvs);
    EXPECT_EQ(lsp->Raw, bytes);
    // The generator found the checksum by search; the library must agree with it.
    EXPECT_TRUE(VerifyFletcherChecksum(bytes));
    EXPECT_EQ(lsp->Checksum, ComputeLSPChecksum(bytes));
    std::vector<uint8_t> buf(kPDUBufferSize);
    EXPECT_EQ(Marshalled(MarshalLSP(buf, *lsp), buf), bytes);
  }
}

TEST(ParseLSP, FlagBits) {
  struct Case {
    uint8_t byte;
    bool p, ol;
    uint8_t att, is_type;
  } cases[] = {{0x8F, true, true, 1, 3}, {0x03, false, false, 0, 3}, {0x7B, false, false, 0x0F, 3}, {0x05, false, true, 0, 1}};
  for (const auto& c : cases) {
    auto bytes = Fixture("lsp_l2_purge.bin");
    bytes[26] = c.byte;
    auto lsp = ParseLSP(bytes);
    ASSERT_TRUE(lsp.has_value());
    EXPECT_EQ(lsp->PBit, c.p);
    EXPECT_EQ(lsp->OLBit, c.ol);
    EXPECT_EQ(lsp->ATTBits, c.att);
    EXPECT_EQ(lsp->ISType, c.is_type);
    std::vector<uint8_t> buf(64);
    auto out = Marshalled(MarshalLSP(buf, *lsp), buf);
    ASSERT_EQ(out.size(), bytes.size());
    EXPECT_EQ(out[26], c.byte);
  }
}

TEST(ParseCSNP, EntriesOverTwoTLVsAndReencode) {
  auto bytes = Fixture("csnp_l2.bin");
  auto csnp = ParseCSNP(bytes);
  ASSERT_TRUE(csnp.has_value()) << csnp.error().message();
  EXPECT_EQ(csnp->Level, 2);
  EXPECT_EQ(csnp->PDULength, bytes.size());
  EXPECT_EQ(csnp->SourceID.String(), "1921.6800.2002.00");
  EXPECT_EQ(csnp->StartLSPID.ToUint64(), 0u);
  EXPECT_EQ(csnp->EndLSPID.ToUint64(), UINT64_MAX);
  ASSERT_EQ(csnp->Entries.size(), 20u);
  EXPECT_EQ(csnp->Entries[0], (SNPEntry{1200, *ParseLSPID("1921.6800.2000.00-00"), 100, 0x1000}));
  EXPECT_EQ(csnp->Entries[19], (SNPEntry{1181, *ParseLSPID("1921.6800.2013.00-00"), 119, 0x1013}));
  std::vector<uint8_t> buf(kPDUBufferSize);
  EXPECT_EQ(Marshalled(MarshalCSNP(buf, *csnp), buf), bytes);
}

TEST(ParsePSNP, EntriesAndReencode) {
  auto bytes = Fixture("psnp_l2.bin");
  auto psnp = ParsePSNP(bytes);
  ASSERT_TRUE(psnp.has_value()) << psnp.error().message();
  EXPECT_EQ(psnp->Level, 2);
  EXPECT_EQ(psnp->SourceID.String(), "1921.6800.2002.00");
  ASSERT_EQ(psnp->Entries.size(), 2u);
  EXPECT_EQ(psnp->Entries[1].LSPID.String(), "1921.6800.3003.01-00");
  EXPECT_EQ(psnp->Entries[1].Checksum, 0xBEEF);
  std::vector<uint8_t> buf(kPDUBufferSize);
  EXPECT_EQ(Marshalled(MarshalPSNP(buf, *psnp), buf), bytes);
}

TEST(ParsePDUs, BadInputsAreErrors) {
  auto iih = Fixture("p2p_iih_3way.bin");
  auto lsp = Fixture("lsp_l2_full.bin");
  auto csnp = Fixture("csnp_l2.bin");
  auto psnp = Fixture("psnp_l2.bin");
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  struct Case {
    const char* name;
    std::function<bool()> fails;
    std::string message;  // a part of the error text
  } cases[] = {
      {"empty IIH", [&] { return !ParseP2PIIH({}).has_value(); }, ""},
      {"IIH shorter than header", [&] { return !ParseP2PIIH(cut(iih, 19)).has_value(); }, ""},
      {"wrong discriminator", [&] { return !ParseP2PIIH(with(iih, 0, 0x82)).has_value(); }, ""},
      {"LAN IIH as P2P", [&] { return !ParseP2PIIH(with(iih, 4, 15)).has_value(); }, ""},
      {"bad header length", [&] { return !ParseP2PIIH(with(iih, 1, 27)).has_value(); }, ""},
      {"ID length 8", [&] { return !ParseP2PIIH(with(iih, 3, 8)).has_value(); }, ""},
      {"IIH PDU length beyond bytes", [&] { return !ParseP2PIIH(cut(iih, iih.size() - 1)).has_value(); }, ""},
      {"IIH PDU length below header", [&] { return !ParseP2PIIH(with(with(iih, 17, 0), 18, 10)).has_value(); }, ""},
      {"IIH TLV past PDU end", [&] { return !ParseP2PIIH(with(iih, 21, 200)).has_value(); }, ""},
      {"LSP truncated", [&] { return !ParseLSP(cut(lsp, 100)).has_value(); }, ""},
      {"LSP as CSNP", [&] { return !ParseCSNP(lsp).has_value(); }, ""},
      {"CSNP as LSP", [&] { return !ParseLSP(csnp).has_value(); }, ""},
      {"CSNP header cut", [&] { return !ParseCSNP(cut(csnp, 32)).has_value(); }, ""},
      {"PSNP header cut", [&] { return !ParsePSNP(cut(psnp, 16)).has_value(); }, ""},
      {"PSNP TLV past end", [&] { return !ParsePSNP(with(psnp, 18, 40)).has_value(); }, ""},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.fails()) << c.name;
  // Bytes after the PDU length are not part of the PDU.
  auto padded = lsp;
  padded.insert(padded.end(), {0xde, 0xad});
  auto parsed = ParseLSP(padded);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Raw, lsp);
  EXPECT_EQ(ParseLSP(cut(lsp, 100)).error().message(), "LSP PDU length 401 outside 27..100");
  EXPECT_EQ(ParseP2PIIH(with(iih, 0, 0x82)).error().message(), "not an IS-IS PDU: discriminator 0x82");
}

TEST(ParseCSNP, PartialEntryIsDroppedButWholeOnesKept) {
  // A TLV 9 of 20 bytes: one entry and 4 stray bytes. The parser keeps the entry;
  // it is the synchronisation check that refuses such a CSNP as a whole.
  std::vector<uint8_t> b = {0x83, 33, 1, 0, 25, 1, 0, 0, 0, 0};
  b.insert(b.end(), 7, 0x11);
  b.insert(b.end(), 8, 0x00);
  b.insert(b.end(), 8, 0xff);
  b.push_back(kTLVLSPEntries);
  b.push_back(20);
  for (int i = 0; i < 20; ++i) b.push_back(static_cast<uint8_t>(i + 1));
  b[9] = static_cast<uint8_t>(b.size());
  auto csnp = ParseCSNP(b);
  ASSERT_TRUE(csnp.has_value()) << csnp.error().message();
  ASSERT_EQ(csnp->Entries.size(), 1u);
  EXPECT_EQ(csnp->Entries[0].RemainingLifetime, 0x0102);
}

SNPEntry Entry(uint32_t i) {
  return SNPEntry{1200, LSPID{SystemID{{0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}}, 0, 0},
                  i + 1, static_cast<uint16_t>(i)};
}

TEST(MarshalCSNP, FifteenEntriesPerTLVAndBufferLimit) {
  std::vector<uint8_t> buf(kPDUBufferSize);
  CSNP csnp;
  csnp.Level = 2;
  csnp.SourceID = NodeID{kCollector, 0};
  csnp.EndLSPID = LSPID::FromUint64(UINT64_MAX);
  for (uint32_t i = 0; i < 251; ++i) csnp.Entries.push_back(Entry(i));
  auto n = MarshalCSNP(buf, csnp);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 33 + 251 * 16 + 2 * 17u);  // 16 full TLVs and one of 11 entries
  EXPECT_EQ(buf[33], kTLVLSPEntries);
  EXPECT_EQ(buf[34], 240);
  auto back = ParseCSNP(std::span(buf).first(*n));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Entries, csnp.Entries);

  csnp.Entries.push_back(Entry(251));
  auto full = MarshalCSNP(buf, csnp);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "buffer too small for CSNP: need 4099, have 4096");

  for (int level : {0, 3, -1}) {
    csnp.Level = level;
    auto bad = MarshalCSNP(buf, csnp);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid CSNP level: " + std::to_string(level));
  }
}

TEST(MarshalPSNP, LevelsAndSmallBuffer) {
  PSNP psnp;
  psnp.Level = 1;
  psnp.SourceID = NodeID{kCollector, 0};
  psnp.Entries = {Entry(1)};
  std::vector<uint8_t> buf(kPDUBufferSize);
  auto n = MarshalPSNP(buf, psnp);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(buf[4], kPDUTypeL1PSNP);
  EXPECT_EQ(*n, 17 + 2 + 16u);
  std::vector<uint8_t> small(20);
  EXPECT_EQ(MarshalPSNP(small, psnp).error().message(), "buffer too small for PSNP: need 35, have 20");
  psnp.Level = 7;
  EXPECT_EQ(MarshalPSNP(buf, psnp).error().message(), "invalid PSNP level: 7");
}

TEST(MarshalP2PIIH, BuildsWhatTheCollectorSends) {
  P2PIIH iih;
  iih.CircuitType = 2;
  iih.SourceID = kCollector;
  iih.HoldingTime = 30;
  iih.LocalCircuitID = 1;
  AreaAddress area{{0x49, 0x00, 0x01}};
  const uint8_t nlpid[] = {kNLPIDIPv4};
  IPAddr ip = *ParseIPAddr("10.254.0.1");
  iih.TLVs = {*MarshalAreaAddressesTLV(std::span(&area, 1)), *MarshalProtocolsSupportedTLV(nlpid),
              *MarshalIPInterfaceAddressTLV(std::span(&ip, 1)),
              MarshalP2PAdjStateTLV(P2PAdjState{kP2PAdjStateDown, 1, {}, {}})};
  std::vector<uint8_t> buf(kPDUBufferSize);
  auto n = MarshalP2PIIH(buf, iih);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n),
            testing::Hex("831401001101 0000 02 192168001001 001e 002a 01"
                         "0104 03490001  8101cc  8404 0afe0001  f005 0200000001"));
  std::vector<uint8_t> small(30);
  EXPECT_FALSE(MarshalP2PIIH(small, iih).has_value());
  // A TLV whose Length disagrees with its value is refused.
  iih.TLVs[0].Length = 9;
  EXPECT_FALSE(MarshalP2PIIH(buf, iih).has_value());
}

TEST(BufferPool, HandsOutFullSizeBuffers) {
  auto a = GetBuffer();
  EXPECT_EQ(a.size(), kPDUBufferSize);
  a.resize(10);
  PutBuffer(std::move(a));
  auto b = GetBuffer();
  EXPECT_EQ(b.size(), kPDUBufferSize);
  PutBuffer(std::move(b));
}

}  // namespace
}  // namespace lantix::isis
