/*
 * Checks the small building blocks the rest of the program leans on: errors, contexts, times,
 * checksums, buffer reuse and hashes. Each test stands alone and builds its own objects. The time
 * and checksum tests run tables of cases and name the failing input in the message, while the
 * context tests use real clocks and, in one case, a second thread. The checksum is compared with a
 * slow reference written here, the hashes with known values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/buffer_pool.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fletcher.h"

namespace lantix {
namespace {

// Wrapping twice puts the outermost text first and leaves the code as it was. The original error
// keeps its own message, so it can still be used after being wrapped.
TEST(Error, WrapKeepsCodeAndPrefixesMessage) {
  Error e(Code::kNotFound, "entity not found");
  Error w = Wrap(Wrap(e, "get device"), "load graph");
  EXPECT_EQ(w.code(), Code::kNotFound);
  EXPECT_EQ(w.message(), "load graph: get device: entity not found");
  EXPECT_EQ(e.message(), "entity not found");
}

// The middle of a chain of three is cancelled, so a single call shows both directions: the
// grandchild ends with kCanceled while the parent goes on.
TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().error().code(), Code::kCanceled);
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

// The child asks for an hour but must keep its parent's 20 ms. The 5 s sleep outlasts that, so it
// reports false, and the error is kDeadlineExceeded rather than kCanceled.
TEST(Context, DeadlineIsTheEarlierOfParentAndChild) {
  auto now = Context::Clock::now();
  auto [p, cp] = Context::WithDeadline(Context::Background(), now + std::chrono::milliseconds(20));
  auto [c, cc] = Context::WithDeadline(p, now + std::chrono::hours(1));
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), now + std::chrono::milliseconds(20));
  EXPECT_FALSE(c.SleepFor(std::chrono::seconds(5)));
  EXPECT_EQ(c.Err().error().code(), Code::kDeadlineExceeded);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread holds its own copy of the cancel function.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(30)));
  // The limit lies far above the 10 ms before the cancel, so a slow machine passes, and well below
  // the 30 s that an unnoticed cancel would take.
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(10));
  // The checks above are EXPECT, which carry on after a failure. An ASSERT would return with the
  // thread still joinable, and its destructor would then end the process.
  t.join();
  EXPECT_TRUE(Context::Background().SleepFor(std::chrono::milliseconds(1)));
}

// A lookup walks from the context towards its ancestors, here through a cancel context that holds
// no value itself, and never down to descendants: a does not see "user".
TEST(Context, ValuesAreFoundThroughAncestors) {
  Context a = Context::WithValue(Context::Background(), "request_id", std::string("r-1"));
  auto [b, cancel] = Context::WithCancel(a);
  Context c = Context::WithValue(b, "user", 7);
  // ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(c.ValueAs<std::string>("request_id"), nullptr);
  EXPECT_EQ(*c.ValueAs<std::string>("request_id"), "r-1");
  EXPECT_EQ(*c.ValueAs<int>("user"), 7);
  EXPECT_EQ(c.Value("missing"), nullptr);
  EXPECT_EQ(a.Value("user"), nullptr);
}

}  // namespace
}  // namespace lantix

#include "internal/base/fnv.h"
#include "internal/base/time.h"

namespace lantix {
namespace {

// Output is in UTC with the trailing zeros of the fraction dropped. The offset is subtracted, so
// 00:00 at -00:30 becomes 00:30Z.
TEST(Time, FormatAndParseRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-18T22:15:03Z", "2026-12-18T22:15:03Z"},
      {"2026-12-18T22:15:03.500Z", "2026-12-18T22:15:03.5Z"},
      {"2026-12-18T23:15:03.000000001+01:00", "2026-12-18T22:15:03.000000001Z"},
      {"2024-02-29T00:00:00-00:30", "2024-02-29T00:30:00Z"},
      {"2262-01-01T00:00:00Z", "2262-01-01T00:00:00Z"},
      {"1700-06-01T12:00:00Z", "1700-06-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out) << c.in;
  }
  // Among these are a month 13, a missing zone, text after the zone, 29 February in a common year
  // and a fraction point without digits.
  for (const char* bad : {"", "2026-12-18", "2026-13-01T00:00:00Z", "2026-12-18T22:15:03", "2026-12-18T22:15:03Zx",
                          "2023-02-29T00:00:00Z", "2026-12-18T22:15:03.Z",
                          // beyond what 64-bit nanoseconds hold: refused, not wrapped around
                          "2999-01-01T00:00:00Z", "2262-12-31T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().code(), Code::kInvalid);
  }
}

// A zone offset is within -23:59 to +23:59; a well-formed time outside the years a
// Time holds is refused with the range named, and a caller's own refusal gains the
// range only for such a time.
TEST(Time, OffsetsAndTheSupportedRange) {
  // The offsets are the two extremes and zero. 2262-04-11 is accepted here and 2262-04-12 refused
  // below, which pins the upper end to the day.
  for (const char* ok : {"2026-01-01T00:00:00+23:59", "2026-01-01T00:00:00-23:59", "2026-01-01T00:00:00+00:00",
                         "2262-04-11T00:00:00Z", "1678-01-01T00:00:00Z"})
    EXPECT_TRUE(ParseRFC3339(ok)) << ok;
  struct Case {
    const char* in;
    std::string message;  // of ParseRFC3339
    std::string refusal;  // TimeRefusal("invalid x", in)
  } cases[] = {
      {"2026-01-01T00:00:00+25:00",
       "invalid RFC 3339 time \"2026-01-01T00:00:00+25:00\": its zone offset is outside -23:59 to +23:59", "invalid x"},
      {"2026-01-01T00:00:00-24:00",
       "invalid RFC 3339 time \"2026-01-01T00:00:00-24:00\": its zone offset is outside -23:59 to +23:59", "invalid x"},
      {"2026-01-01T00:00:00+01:60",
       "invalid RFC 3339 time \"2026-01-01T00:00:00+01:60\": its zone offset is outside -23:59 to +23:59", "invalid x"},
      {"9999-12-31T23:59:59Z", "time \"9999-12-31T23:59:59Z\" is outside the supported range 1678–2262",
       "invalid x: time \"9999-12-31T23:59:59Z\" is outside the supported range 1678–2262"},
      {"2262-04-12T00:00:00Z", "time \"2262-04-12T00:00:00Z\" is outside the supported range 1678–2262",
       "invalid x: time \"2262-04-12T00:00:00Z\" is outside the supported range 1678–2262"},
      {"0001-01-01T00:00:00+01:00",
       "time \"0001-01-01T00:00:00+01:00\" is outside the supported range 1678–2262",
       "invalid x: time \"0001-01-01T00:00:00+01:00\" is outside the supported range 1678–2262"},
      {"2026-02-30T00:00:00Z", "invalid RFC 3339 time \"2026-02-30T00:00:00Z\"", "invalid x"},
      {"9999-12-31", "invalid RFC 3339 time \"9999-12-31\"", "invalid x"},
  };
  // Both functions get the same input. A bad offset or an impossible date such as 30 February
  // leaves the caller's "invalid x" bare, and only a well-formed time out of range extends it.
  // Year 1 at +01:00 counts as well-formed although in UTC it falls before that year.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.message) << c.in;
    EXPECT_EQ(TimeRefusal("invalid x", c.in), c.refusal) << c.in;
  }
  // A time that parses adds nothing to the caller's text.
  EXPECT_EQ(TimeRefusal("invalid x", "2026-01-01T00:00:00Z"), "invalid x");
}

// The checksum byte by byte, as ISO 8473 writes it down, to check the fast form.
std::pair<int, int> ReferenceSums(const std::vector<uint8_t>& d) {
  // c1 sums the running values of c0, so it depends on the order of the bytes: {1, 2} gives c0 = 3
  // and c1 = 1 + 3 = 4, while {2, 1} gives 3 and 5.
  int c0 = 0, c1 = 0;
  for (uint8_t b : d) {
    c0 = (c0 + b) % 255;
    c1 = (c1 + c0) % 255;
  }
  return {c0, c1};
}

// Fills a buffer with random bytes, stores the computed value in its two-byte field, high byte
// first, and expects both sums to become zero. Neither byte of the value may be 0; modulo 255 the
// byte 255 can stand in for it.
TEST(Fletcher, CheckValueZeroesBothSumsAndCatchesDamage) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  // The field is tried at the start, in the middle and in the last two bytes, as in {100, 98}.
  struct Case {
    size_t size;
    size_t field;
  } cases[] = {{2, 0}, {3, 1}, {20, 14}, {27, 12}, {100, 0}, {100, 98}, {1023, 500}, {1024, 1022}, {5000, 4000}};
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const uint16_t v = FletcherCheckValue(d, c.field);
    EXPECT_NE(v >> 8, 0) << c.size << "/" << c.field;
    EXPECT_NE(v & 0xFF, 0) << c.size << "/" << c.field;
    d[c.field] = static_cast<uint8_t>(v >> 8);
    d[c.field + 1] = static_cast<uint8_t>(v);
    EXPECT_EQ(ReferenceSums(d), std::make_pair(0, 0)) << c.size << "/" << c.field;
    EXPECT_TRUE(FletcherSumsZero(d)) << c.size << "/" << c.field;
    // The value does not depend on what the field held before.
    EXPECT_EQ(FletcherCheckValue(d, c.field), v);
    // Flipping the lowest bit changes one byte by 1, which moves the first sum off zero wherever
    // the byte lies, even inside the field.
    d[c.size / 2] ^= 0x01;
    EXPECT_FALSE(FletcherSumsZero(d)) << c.size << "/" << c.field;
  }
  // At 9 the second byte of the field would be at index 10, one past the end. The answer 0 cannot
  // be confused with the values above, whose bytes are both non-zero.
  std::vector<uint8_t> small(10, 1);
  EXPECT_EQ(FletcherCheckValue(small, 9), 0);   // the field would pass the end
  EXPECT_EQ(FletcherCheckValue(small, 11), 0);  // beyond the end
  EXPECT_EQ(FletcherCheckValue({}, 0), 0);
}

// Three buffers are taken from an empty pool that keeps two, so the third one given back has no
// place and z has to be newly made.
TEST(BufferPool, ReusesBuffersUpToItsLimitAtFullSize) {
  BufferPool pool(64, 2);
  std::vector<uint8_t> a = pool.Get();
  std::vector<uint8_t> b = pool.Get();
  std::vector<uint8_t> c = pool.Get();
  ASSERT_EQ(a.size(), 64u);
  const uint8_t* a_data = a.data();
  // Shrinking a vector keeps its storage, so growing it back to 64 does not move it and a_data can
  // still be compared below.
  a.resize(3);  // given back at another size: restored
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));  // beyond the limit: freed
  std::vector<uint8_t> x = pool.Get();
  std::vector<uint8_t> y = pool.Get();
  std::vector<uint8_t> z = pool.Get();
  EXPECT_EQ(x.size(), 64u);
  EXPECT_EQ(y.size(), 64u);
  EXPECT_EQ(z.size(), 64u);
  // Either place will do, so the test does not fix the order in which buffers are reused.
  EXPECT_TRUE(x.data() == a_data || y.data() == a_data);
}

TEST(FNV1a, KnownVectors) {
  // Empty input yields the starting value of the hash. The value for "a" depends on the byte being
  // mixed in before the multiplication, not after it.
  EXPECT_EQ(FNV1a32(""), 0x811c9dc5u);
  EXPECT_EQ(FNV1a32("a"), 0xe40c292cu);
  EXPECT_EQ(FNV1a32("foobar"), 0xbf9cf968u);
  // The published 64-bit test vectors.
  EXPECT_EQ(FNV1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FNV1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(FNV1a64("foobar"), 0x85944171f73967e8ULL);
  // Fed in pieces it is the hash of the pieces joined.
  EXPECT_EQ(FNV1a64Hasher().Bytes("foo").Byte('b').Bytes("ar").Sum(), FNV1a64("foobar"));
}

}  // namespace
}  // namespace lantix
