// IS-IS library speeds: PDU and TLV decoding, the LSP checksum, signing and
// verifying, CSNP marshalling and database installs for a 10,000-LSP level.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/isis/auth.h"
#include "internal/isis/buffer_pool.h"
#include "internal/isis/checksum.h"
#include "internal/isis/lsdb.h"
#include "internal/isis/pdu.h"
#include "internal/isis/reachability.h"
#include "internal/isis/tlv.h"

namespace {

using namespace lantix::isis;

// The TLV 22 value of a router with `n` neighbours, each with link IDs and an Adj-SID.
std::vector<uint8_t> ExtISValue(int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) {
    // One entry is 28 bytes: a 6-byte system ID ending in i, the pseudonode byte, a 3-byte metric
    // of 10, the sub-TLV length and 17 bytes of sub-TLVs. Those 17 are 2 + 8 for the link IDs and
    // 2 + 5 for the Adj-SID, so adding or removing a sub-TLV means changing that length byte too.
    const uint8_t entry[] = {0x19, 0x21, 0x68, 0x00, 0x00, static_cast<uint8_t>(i), 0, 0, 0, 10, 17,
                             4, 8, 0, 0, 0, static_cast<uint8_t>(i), 0, 0, 0, 1,
                             31, 5, 0x30, 0, 0x00, 0x5d, static_cast<uint8_t>(i)};
    v.insert(v.end(), std::begin(entry), std::end(entry));
  }
  return v;
}

// The TLV 135 value of `n` /32 prefixes with Prefix-SIDs.
std::vector<uint8_t> ExtIPValue(int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) {
    // One entry is 18 bytes: a 4-byte metric, the control byte, the 4-byte prefix, the sub-TLV
    // length 8 and a Prefix-SID of 2 + 6 bytes. In the control byte 0x40 announces the sub-TLVs
    // and 32 is the prefix length.
    const uint8_t entry[] = {0, 0, 0, 10, 0x40 | 32, 10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i),
                             8, 3, 6, 0x40, 0, 0, 0, 0, static_cast<uint8_t>(i)};
    v.insert(v.end(), std::begin(entry), std::end(entry));
  }
  return v;
}

// A level-2 LSP of about 1,400 bytes: hostname, 8 neighbours, 5 TLVs of 13 prefixes.
LSP TypicalLSP(uint32_t node) {
  LSP lsp;
  lsp.Level = 2;
  lsp.RemainingLifetime = 1200;
  // The shift leaves the low 16 bits zero, so node values that differ give LSP IDs that differ.
  lsp.LSPID = LSPID::FromUint64(static_cast<uint64_t>(node) << 16);
  lsp.SeqNumber = 1;
  lsp.ISType = 3;
  lsp.TLVs.push_back(*MakeTLV(kTLVHostname, std::vector<uint8_t>{'r', 'o', 'u', 't', 'e', 'r'}));
  lsp.TLVs.push_back(*MakeTLV(kTLVExtISReachability, ExtISValue(8)));
  for (int i = 0; i < 5; ++i) lsp.TLVs.push_back(*MakeTLV(kTLVExtIPReachability, ExtIPValue(13)));
  std::vector<uint8_t> buf(kPDUBufferSize);
  size_t n = *MarshalLSP(buf, lsp);
  // The benchmarks read the encoded form from Raw, so it is cut to the n bytes written; PDULength
  // comes from the same n and the two agree.
  lsp.Raw.assign(buf.begin(), buf.begin() + n);
  lsp.PDULength = static_cast<uint16_t>(n);
  return lsp;
}

void BM_ParseLSP(benchmark::State& state) {
  LSP lsp = TypicalLSP(1);
  for (auto _ : state) benchmark::DoNotOptimize(ParseLSP(lsp.Raw));
  state.SetBytesProcessed(state.iterations() * lsp.Raw.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLSP);

void BM_VerifyFletcherChecksum(benchmark::State& state) {
  LSP lsp = TypicalLSP(1);
  for (auto _ : state) benchmark::DoNotOptimize(VerifyFletcherChecksum(lsp.Raw));
  state.SetBytesProcessed(state.iterations() * lsp.Raw.size());
}
BENCHMARK(BM_VerifyFletcherChecksum);

void BM_DecodeExtISReachability(benchmark::State& state) {
  // Nine entries of 28 bytes make 252, the most that fit the 255 bytes a TLV value can hold.
  auto v = ExtISValue(9);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeExtISReachabilityTLV(v));
  state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_DecodeExtISReachability);

void BM_DecodeExtIPReachability(benchmark::State& state) {
  // Fourteen entries of 18 bytes also make 252; a fifteenth would pass 255.
  auto v = ExtIPValue(14);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeExtIPReachabilityTLV(v));
  state.SetItemsProcessed(state.iterations() * 14);
}
BENCHMARK(BM_DecodeExtIPReachability);

void BM_SignVerify(benchmark::State& state) {
  Authenticator auth(state.range(0) ? kAuthModeHMACSHA256 : kAuthModeMD5, std::vector<uint8_t>{'k', 'e', 'y'}, 1);
  LSP lsp = TypicalLSP(1);
  std::vector<uint8_t> buf(kPDUBufferSize);
  for (auto _ : state) {
    // Signing works in buf, so each pass starts again from the unsigned PDU. The copy is part of
    // the measured time.
    std::copy(lsp.Raw.begin(), lsp.Raw.end(), buf.begin());
    auto n = auth.Sign(buf, lsp.Raw.size());
    // Only the length Sign returned is verified, as the rest of buf is not part of the PDU.
    benchmark::DoNotOptimize(auth.Verify(std::span(buf).first(*n)));
  }
  state.SetLabel(state.range(0) ? "hmac-sha-256" : "md5");
}
BENCHMARK(BM_SignVerify)->Arg(0)->Arg(1);

void BM_MarshalCSNP251(benchmark::State& state) {
  CSNP csnp;
  csnp.Level = 2;
  for (uint32_t i = 0; i < 251; ++i) csnp.Entries.push_back(SNPEntry{1200, LSPID::FromUint64(uint64_t{i} << 16), i, 0});
  for (auto _ : state) {
    // Taking the buffer and giving it back inside the loop puts the pool's round trip into the
    // figure.
    auto buf = GetBuffer();
    benchmark::DoNotOptimize(MarshalCSNP(buf, csnp));
    PutBuffer(std::move(buf));
  }
}
BENCHMARK(BM_MarshalCSNP251);

// Installing a whole level of 10,000 LSPs into an empty database, then aging it.
void BM_LSDBInstall10k(benchmark::State& state) {
  std::vector<LSP> lsps;
  for (uint32_t i = 0; i < 10000; ++i) lsps.push_back(TypicalLSP(i));
  lantix::logging::Logger log;
  for (auto _ : state) {
    // A new database each pass makes every Install an insert of an ID not yet present; with one
    // kept across passes, later rounds would meet their own copies. Building and destroying it is
    // timed as well.
    LSDB db(log);
    for (const auto& lsp : lsps) db.Install(lsp);
    benchmark::DoNotOptimize(db.AgeOut(std::chrono::seconds(1)));
  }
  state.SetItemsProcessed(state.iterations() * lsps.size());
}
BENCHMARK(BM_LSDBInstall10k)->Unit(benchmark::kMillisecond);

}  // namespace
