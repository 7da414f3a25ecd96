#include "internal/collector/wire/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "internal/collector/wire/packetio_test_support.h"

namespace lantix::collector::wire {
namespace {

using namespace std::chrono_literals;
using testing::BuildIPv4;
using testing::Frag;
using testing::IP;
using testing::Pattern;

const Time kT0 = Time{} + 1000s;

// Fragments of one datagram: (byte offset, length, more fragments).
struct Piece {
  uint32_t offset;
  uint32_t length;
  bool more;
};

class Fragments {
 public:
  explicit Fragments(std::vector<uint8_t> payload, uint16_t id = 7,
                     const char* src = "198.18.0.1")
      : payload_(std::move(payload)), id_(id), src_(src) {}

  std::vector<uint8_t> Build(const Piece& p) const {
    std::span<const uint8_t> part(payload_.data() + p.offset, p.length);
    return BuildIPv4(IP(src_), IP("198.18.0.2"), 47, part, id_, Frag(p.offset, p.more));
  }
  const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  std::vector<uint8_t> payload_;
  uint16_t id_;
  const char* src_;
};

IPv4Layer Layer(const std::vector<uint8_t>& packet) { return *DecodeIPv4(packet); }

TEST(Reassembler, UnfragmentedPacketsPassAsViews) {
  Reassembler r;
  auto pkt = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, Pattern(100));
  auto d = r.Process(Layer(pkt), kT0);
  ASSERT_TRUE(d && *d);
  EXPECT_FALSE((*d)->reassembled());
  EXPECT_EQ((*d)->payload().data(), pkt.data() + 20);
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Reassembler, CompletesInAnyOrder) {
  auto payload = Pattern(3000, 3);
  const std::vector<Piece> pieces = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};
  std::vector<std::vector<size_t>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    Fragments f(payload);
    Reassembler r;
    for (size_t i = 0; i < order.size(); ++i) {
      auto pkt = f.Build(pieces[order[i]]);
      auto d = r.Process(Layer(pkt), kT0 + std::chrono::milliseconds(i));
      ASSERT_TRUE(d) << d.error().message();
      if (i + 1 < order.size()) {
        EXPECT_FALSE(*d);
        EXPECT_EQ(r.Pending(), 1u);
        continue;
      }
      ASSERT_TRUE(*d);
      const Datagram& dg = **d;
      EXPECT_TRUE(dg.reassembled());
      EXPECT_TRUE(std::equal(dg.payload().begin(), dg.payload().end(), payload.begin(),
                             payload.end()));
      EXPECT_EQ(dg.ip().total_length, 20 + 3000);
      EXPECT_FALSE(dg.ip().IsFragment());
      EXPECT_EQ(dg.ip().protocol, 47);
      EXPECT_EQ(dg.ip().src, IP("198.18.0.1"));
      EXPECT_EQ(InternetChecksum(dg.ip().header), 0) << "rebuilt header verifies";
      // The views survive a move of the datagram.
      Datagram moved = std::move(**d);
      EXPECT_TRUE(std::equal(moved.payload().begin(), moved.payload().end(), payload.begin(),
                             payload.end()));
    }
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.BytesHeld(), 0u);
    EXPECT_EQ(r.stats().reassembled, 1u);
  }
}

TEST(Reassembler, RefusesFragmentsThatDoNotFit) {
  auto payload = Pattern(4000);
  struct Case {
    const char* name;
    std::vector<Piece> held;  // accepted first
    Piece bad;
  } cases[] = {
      {"overlaps the one before", {{0, 1480, true}}, {1472, 8, true}},
      {"overlaps the one after", {{1480, 1480, true}}, {1400, 96, true}},
      {"same offset again", {{0, 1480, true}}, {0, 1480, true}},
      {"covers a held one", {{8, 8, true}}, {0, 24, true}},
      {"two different ends", {{0, 8, true}, {1480, 40, false}}, {1480, 48, false}},
      {"data past the end", {{1480, 40, false}}, {2000, 8, true}},
      {"end before held data", {{2000, 8, true}}, {1480, 40, false}},
      {"length not a multiple of 8", {{0, 8, true}}, {8, 7, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fragments f(payload);
    Reassembler r;
    for (const Piece& p : c.held) {
      auto pkt = f.Build(p);
      auto d = r.Process(Layer(pkt), kT0);
      ASSERT_TRUE(d && !*d);
    }
    auto pkt = f.Build(c.bad);
    auto d = r.Process(Layer(pkt), kT0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code(), Code::kInvalid);
    EXPECT_TRUE(d.error().message().starts_with("IPv4 fragment refused: ")) << d.error().message();
    // Nothing of the datagram is kept: the rest of it cannot complete it any more.
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.BytesHeld(), 0u);
    EXPECT_EQ(r.stats().refused, 1u);
  }
}

TEST(Reassembler, RefusesImpossibleFragmentsOnTheirOwn) {
  Reassembler r;
  // A fragment whose end lies beyond 65535 bytes of datagram.
  std::vector<uint8_t> big(64);
  auto pkt = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, big, 9, Frag(65520, false));
  auto d = r.Process(Layer(pkt), kT0);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("largest datagram"), std::string::npos);
  // An empty fragment.
  auto empty = BuildIPv4(IP("198.18.0.1"), IP("198.18.0.2"), 47, {}, 9, Frag(8, true));
  EXPECT_FALSE(r.Process(Layer(empty), kT0));
  EXPECT_EQ(r.Pending(), 0u);
}

TEST(Reassembler, DatagramsAreKeptApartBySourceAndID) {
  auto pa = Pattern(16, 1), pb = Pattern(16, 2);
  Fragments a(pa, 1), b(pb, 2), c(pb, 1, "198.18.0.3");
  Reassembler r;
  for (const Fragments* f : {&a, &b, &c}) {
    auto first = f->Build({0, 8, true});
    ASSERT_TRUE(r.Process(Layer(first), kT0));
  }
  EXPECT_EQ(r.Pending(), 3u);
  auto last = b.Build({8, 8, false});
  auto d = r.Process(Layer(last), kT0);
  ASSERT_TRUE(d && *d);
  EXPECT_TRUE(std::equal((*d)->payload().begin(), (*d)->payload().end(), pb.begin(), pb.end()));
  EXPECT_EQ(r.Pending(), 2u);
}

TEST(Reassembler, IncompleteDatagramsExpire) {
  Fragments f(Pattern(16));
  Reassembler r;  // 30 s
  auto first = f.Build({0, 8, true});
  auto last = f.Build({8, 8, false});
  ASSERT_TRUE(r.Process(Layer(first), kT0));
  // The rest arrives too late: the old part is gone and the new one waits alone.
  auto d = r.Process(Layer(last), kT0 + 31s);
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  EXPECT_EQ(r.stats().expired, 1u);
  EXPECT_EQ(r.Pending(), 1u);

  // The sweep discards what began before the cut-off and keeps the rest.
  Fragments g(Pattern(16), 99);
  auto other = g.Build({0, 8, true});
  ASSERT_TRUE(r.Process(Layer(other), kT0 + 50s));
  EXPECT_EQ(r.DiscardOlderThan(kT0 + 40s), 1u);
  EXPECT_EQ(r.Pending(), 1u);
  EXPECT_EQ(r.DiscardOlderThan(kT0 + 60s), 1u);
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.BytesHeld(), 0u);
}

TEST(Reassembler, StaysWithinItsLimits) {
  {
    // Datagram count: the oldest gives way.
    Reassembler r(ReassemblerLimits{.max_datagrams = 3});
    for (uint16_t id = 0; id < 5; ++id) {
      Fragments f(Pattern(16), id);
      auto first = f.Build({0, 8, true});
      ASSERT_TRUE(r.Process(Layer(first), kT0 + std::chrono::seconds(id)));
    }
    EXPECT_EQ(r.Pending(), 3u);
    EXPECT_EQ(r.stats().evicted, 2u);
    Fragments oldest(Pattern(16), 0), newest(Pattern(16), 4);
    auto late = oldest.Build({8, 8, false});
    auto d = r.Process(Layer(late), kT0 + 6s);
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d) << "the evicted datagram cannot complete";
    auto done = newest.Build({8, 8, false});
    d = r.Process(Layer(done), kT0 + 6s);
    ASSERT_TRUE(d && *d);
  }
  {
    // Bytes: older datagrams give way; one datagram larger than the budget is refused.
    Reassembler r(ReassemblerLimits{.max_bytes = 3000});
    Fragments a(Pattern(4000), 1), b(Pattern(4000), 2);
    auto a1 = a.Build({0, 1480, true});
    auto b1 = b.Build({0, 1480, true});
    ASSERT_TRUE(r.Process(Layer(a1), kT0));
    ASSERT_TRUE(r.Process(Layer(b1), kT0 + 1s));
    EXPECT_EQ(r.BytesHeld(), 2960u);
    auto b2 = b.Build({1480, 1480, true});
    ASSERT_TRUE(r.Process(Layer(b2), kT0 + 2s));
    EXPECT_EQ(r.Pending(), 1u) << "a gave way to b";
    EXPECT_EQ(r.BytesHeld(), 2960u);
    EXPECT_EQ(r.stats().evicted, 1u);
    auto b3 = b.Build({2960, 1040, false});
    auto d = r.Process(Layer(b3), kT0 + 3s);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("larger than the reassembly buffer"), std::string::npos);
    EXPECT_LE(r.BytesHeld(), 3000u);
  }
  {
    // Fragment count per datagram.
    Reassembler r(ReassemblerLimits{.max_fragments = 4});
    Fragments f(Pattern(80));
    for (uint32_t i = 0; i < 4; ++i) {
      auto p = f.Build({i * 8, 8, true});
      ASSERT_TRUE(r.Process(Layer(p), kT0));
    }
    auto p = f.Build({32, 8, true});
    auto d = r.Process(Layer(p), kT0);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message().find("too many fragments"), std::string::npos);
    EXPECT_EQ(r.Pending(), 0u);
  }
}

}  // namespace
}  // namespace lantix::collector::wire
