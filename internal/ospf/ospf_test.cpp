#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/ospf/buffer_pool.h"
#include "internal/ospf/bytes.h"
#include "internal/base/clock.h"
#include "internal/ospf/dotted.h"
#include "internal/ospf/fletcher.h"
#include "internal/ospf/lsa_instance.h"
#include "internal/ospf/neighbor.h"

namespace lantix::ospf {
namespace {

TEST(NeighborState, Names) {
  using S = NeighborState;
  struct Case {
    S state;
    const char* want;
  } cases[] = {{S::kDown, "Down"},       {S::kAttempt, "Attempt"}, {S::kInit, "Init"},
               {S::kTwoWay, "2-Way"},    {S::kExStart, "ExStart"}, {S::kExchange, "Exchange"},
               {S::kLoading, "Loading"}, {S::kFull, "Full"},       {static_cast<S>(9), "Unknown(9)"},
               {static_cast<S>(255), "Unknown(255)"}};
  for (const auto& c : cases) EXPECT_EQ(String(c.state), c.want);
  EXPECT_EQ(static_cast<int>(S::kFull), 7);
}

TEST(Uint32ToDottedDecimal, Forms) {
  struct Case {
    uint32_t in;
    const char* want;
  } cases[] = {
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0x0A000001, "10.0.0.1"},
      {0xC0A80A64, "192.168.10.100"},
      {0x01020304, "1.2.3.4"},
      {0x00000100, "0.0.1.0"},
      {0x63096300, "99.9.99.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Uint32ToDottedDecimal(c.in), c.want) << c.in;
    EXPECT_EQ(Uint32ToDottedDecimal(c.in), c.want) << "memoised " << c.in;
  }
}

TEST(Uint32ToDottedDecimal, CacheIsBoundedAndStaysCorrectWhenFull) {
  // Many threads at once, more distinct values than the cache holds.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < 40000; ++i) {
        uint32_t v = 0x0B000000u + static_cast<uint32_t>(t) * 40000u + i;
        std::string s = Uint32ToDottedDecimal(v);
        ASSERT_EQ(s, std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(DottedDecimalCacheSize(), kDottedCacheCapacity);
  EXPECT_EQ(Uint32ToDottedDecimal(0xFEFEFEFE), "254.254.254.254");
  EXPECT_EQ(DottedDecimalCacheSize(), kDottedCacheCapacity);
}

TEST(BufferPool, HandsOutFullSizeBuffersAndReusesThem) {
  std::vector<uint8_t> a = GetBuffer();
  ASSERT_EQ(a.size(), kPacketBufferSize);
  const uint8_t* data = a.data();
  a.resize(10);  // a sender that shrank it still gives back a usable buffer
  PutBuffer(std::move(a));
  std::vector<uint8_t> b = GetBuffer();
  EXPECT_EQ(b.size(), kPacketBufferSize);
  EXPECT_EQ(b.data(), data);
  std::vector<uint8_t> c = GetBuffer();  // pool empty again: a new one
  EXPECT_EQ(c.size(), kPacketBufferSize);
  EXPECT_NE(c.data(), b.data());
  PutBuffer(std::move(b));
  PutBuffer(std::move(c));
}

TEST(Reader, ReadsBigEndianAndNeverPastTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  Reader r(data);
  EXPECT_EQ(r.U8(), 0x01);
  EXPECT_EQ(r.U16(), 0x0203);
  EXPECT_EQ(r.U24(), 0x040506u);
  EXPECT_EQ(r.Remaining(), 4u);
  EXPECT_FALSE(r.Bytes(5));
  EXPECT_FALSE(r.Skip(5));
  EXPECT_EQ(r.Offset(), 6u);  // failed reads move nothing
  auto sub = r.Sub(3);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->U16(), 0x0708);
  EXPECT_FALSE(sub->U16());
  EXPECT_EQ(sub->U8(), 0x09);
  EXPECT_TRUE(sub->Empty());
  EXPECT_FALSE(r.U32());
  EXPECT_EQ(r.U8(), 0x0A);
  EXPECT_FALSE(r.U8());
  EXPECT_TRUE(r.Empty());
}

TEST(Writer, WritesBigEndianAndFailsWithoutOverrun) {
  std::array<uint8_t, 8> buf{};
  buf.fill(0xEE);
  Writer w(std::span<uint8_t>(buf.data(), 7));
  EXPECT_TRUE(w.U16(0x0102));
  EXPECT_TRUE(w.U32(0x03040506));
  EXPECT_FALSE(w.U16(0x0708));  // one byte left
  EXPECT_FALSE(w.Ok());
  EXPECT_FALSE(w.U8(0x07));  // failed writers stay failed
  EXPECT_EQ(w.Offset(), 6u);
  EXPECT_EQ(buf[6], 0xEE);
  EXPECT_EQ(buf[7], 0xEE);
  EXPECT_EQ(Load32(buf.data() + 2), 0x03040506u);
}

// An LSA of `len` bytes with a plausible header and random body.
std::vector<uint8_t> RandomLSA(std::mt19937& rng, size_t len) {
  std::vector<uint8_t> lsa(len);
  for (auto& b : lsa) b = static_cast<uint8_t>(rng());
  Store16(lsa.data() + 18, static_cast<uint16_t>(len));
  Store16(lsa.data() + 16, 0);
  return lsa;
}

TEST(Fletcher, ComputedValueMakesBothSumsZero) {
  // The defining property, checked independently of the closed form: the two
  // running sums mod 255 over bytes 2.. are zero, and no byte of the value is 0.
  std::mt19937 rng(7);
  for (size_t len : {20u, 21u, 24u, 36u, 255u, 256u, 1000u, 5000u, 9000u}) {
    std::vector<uint8_t> lsa = RandomLSA(rng, len);
    uint16_t ck = FletcherChecksum(lsa, 16);
    ASSERT_NE(ck >> 8, 0) << len;
    ASSERT_NE(ck & 0xFF, 0) << len;
    Store16(lsa.data() + 16, ck);
    uint64_t c0 = 0, c1 = 0;
    for (size_t i = 2; i < len; ++i) {
      c0 = (c0 + lsa[i]) % 255;
      c1 = (c1 + c0) % 255;
    }
    EXPECT_EQ(c0, 0u) << len;
    EXPECT_EQ(c1, 0u) << len;
    EXPECT_TRUE(VerifyFletcherChecksum(lsa)) << len;
    // The age is not covered.
    lsa[0] ^= 0xFF;
    lsa[1] ^= 0x55;
    EXPECT_TRUE(VerifyFletcherChecksum(lsa)) << len;
  }
}

TEST(Fletcher, EveryByteOfARouterLSAIsCovered) {
  // Router-LSA of 10.0.0.1, seq 0x80000001, one point-to-point link to 10.0.0.2
  // metric 10 and one stub 10.0.0.0/30 metric 10.
  std::vector<uint8_t> lsa = {
      0x00, 0x01, 0x22, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x80, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x02, 0x0a, 0x00, 0x00, 0x02,
      0x0a, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0xff, 0xff,
      0xff, 0xfc, 0x03, 0x00, 0x00, 0x0a};
  uint16_t ck = FletcherChecksum(lsa, 16);
  Store16(lsa.data() + 16, ck);
  EXPECT_TRUE(VerifyFletcherChecksum(lsa));
  // Every single-bit change of the low bit from byte 2 on is caught. (Mod 255 cannot
  // tell 0x00 from 0xFF, so changes between those two are the one blind spot.)
  for (size_t i = 2; i < lsa.size(); ++i) {
    std::vector<uint8_t> bad = lsa;
    bad[i] ^= 0x01;
    EXPECT_FALSE(VerifyFletcherChecksum(bad)) << "byte " << i;
  }
}

TEST(Fletcher, RefusesMalformedInput) {
  std::mt19937 rng(3);
  std::vector<uint8_t> good = RandomLSA(rng, 40);
  Store16(good.data() + 16, FletcherChecksum(good, 16));
  ASSERT_TRUE(VerifyFletcherChecksum(good));

  struct Case {
    const char* name;
    std::vector<uint8_t> lsa;
  };
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
  {
    auto v = good;
    Store16(v.data() + 18, 19);
    cases.push_back({"length below header", v});
  }
  {
    auto v = good;
    Store16(v.data() + 18, 41);
    cases.push_back({"length beyond bytes", v});
  }
  {
    std::vector<uint8_t> v(20, 0);
    Store16(v.data() + 18, 20);
    cases.push_back({"all zero (checksum not computed)", v});
  }
  for (const auto& c : cases) EXPECT_FALSE(VerifyFletcherChecksum(c.lsa)) << c.name;

  // Trailing bytes beyond the length field are not covered.
  auto longer = good;
  longer.push_back(0x42);
  EXPECT_TRUE(VerifyFletcherChecksum(longer));

  EXPECT_EQ(FletcherChecksum(good, 1), 0);
  EXPECT_EQ(FletcherChecksum(good, 39), 0);
  EXPECT_EQ(FletcherChecksum({}, 16), 0);
}

TEST(Fletcher, OtherOffsets) {
  // The closed form holds wherever the field sits (the SNMP rebuild and OSPFv3 use 16,
  // but nothing in the algorithm depends on it).
  std::mt19937 rng(11);
  std::vector<uint8_t> data(64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t off : {2u, 10u, 30u, 62u}) {
    auto v = data;
    Store16(v.data() + off, FletcherChecksum(v, off));
    uint64_t c0 = 0, c1 = 0;
    for (size_t i = 2; i < v.size(); ++i) {
      c0 = (c0 + v[i]) % 255;
      c1 = (c1 + c0) % 255;
    }
    EXPECT_EQ(c0, 0u) << off;
    EXPECT_EQ(c1, 0u) << off;
  }
}

// Which of two instances is newer, on the header fields both versions share.
TEST(CompareLSAInstances, OrderOfRules) {
  struct Header {
    uint32_t SeqNumber = 0;
    uint16_t Checksum = 0;
    uint16_t LSAge = 0;
  };
  auto H = [](uint32_t seq, uint16_t csum, uint16_t age) { return Header{seq, csum, age}; };
  struct Case {
    const char* name;
    Header a, b;
    int want;
  } cases[] = {
      {"higher sequence", H(0x80000002, 1, 0), H(0x80000001, 9, 0), 1},
      {"sequence is signed", H(0x80000001, 1, 0), H(0x7FFFFFFF, 1, 0), -1},
      {"positive above negative", H(0x00000001, 1, 0), H(0x80000001, 1, 0), 1},
      {"initial above the lowest", H(0x80000001, 1, 0), H(0x80000000, 1, 0), 1},
      {"higher checksum", H(5, 0x1000, 0), H(5, 0x0FFF, 0), 1},
      {"MaxAge wins", H(5, 1, 3600), H(5, 1, 10), 1},
      {"MaxAge wins with DoNotAge", H(5, 1, 0x8E10), H(5, 1, 10), 1},
      {"both MaxAge", H(5, 1, 3600), H(5, 1, 3600), 0},
      {"younger by more than 900", H(5, 1, 100), H(5, 1, 1001), 1},
      {"difference of exactly 900 is the same", H(5, 1, 100), H(5, 1, 1000), 0},
      {"same instance", H(5, 1, 3), H(5, 1, 30), 0},
      {"DoNotAge bit ignored for the difference", H(5, 1, 0x8000 | 100), H(5, 1, 100), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lsa::CompareLSAInstances(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(lsa::CompareLSAInstances(c.b, c.a), -c.want) << c.name << " (reversed)";
  }
}

}  // namespace
}  // namespace lantix::ospf
