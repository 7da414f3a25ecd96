/*
 * Tests the metrics library through its public interface: metrics are made by the constructor
 * functions, updated, and then read back directly or through a registry's exposition text. Tests
 * that need a registry build their own instead of using the process-wide one, so the same metric
 * names can recur without clashing. The exposition tests compare exact text, which pins down
 * ordering, escaping and number formatting together. The remaining tests cover refused definitions
 * and registrations, the lifetime of vector children, exact totals under contention, and values
 * pulled from a callback at scrape time.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lantix::metrics {
namespace {

// Unwraps a constructor result, so a test can use the metric directly. A failure is recorded with
// its message and null is returned. EXPECT is needed here because the ASSERT macros return without
// a value and so compile only in functions returning void.
template <typename T>
std::shared_ptr<T> Must(Result<std::shared_ptr<T>> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// The collectors are registered in a different order from the one expected in the text, so the
// output shows sorting by name. The vector without children must produce nothing, not even its
// HELP and TYPE lines.
TEST(Exposition, GoldenTextForEveryKind) {
  Registry reg;
  auto requests = Must(NewCounterVec(
      {"test_requests_total", "Requests \"handled\".\nSecond \\ line", {{"zone", "eu"}}}, {"path", "code"}));
  auto temperature = Must(NewGauge({"test_temperature", "Current temperature."}));
  auto latency = Must(NewHistogramVec({"test_latency_seconds", "Latency."}, {"op"}, {0.5, 1, 5}));
  auto plain = Must(NewCounter({"test_plain_total", "Plain."}));
  auto unused = Must(NewCounterVec({"test_unused_total", "Never incremented."}, {"x"}));
  for (const std::shared_ptr<Collector>& c : std::vector<std::shared_ptr<Collector>>{
           requests, temperature, latency, plain, unused}) {
    ASSERT_TRUE(reg.Register(c).has_value());
  }

  // The children are created out of order, and path is declared before code. In the output code
  // comes first, so the series sort by code and then path: 200 with /a, 200 with /a"b, then 500.
  requests->WithLabelValues("/a\"b", "200").Add(3);
  requests->WithLabelValues("C:\\dir\nx", "500").Inc();
  requests->WithLabelValues("/a", "200").Inc();
  temperature->Set(-3.5);
  // The value 0.5 lies exactly on a bound and belongs to that bucket. The cumulative counts for
  // read are therefore 2 at 0.5, 2 at 1, 3 at 5 and 3 at +Inf, with a sum of 0.25 + 0.5 + 2 =
  // 2.75.
  latency->WithLabelValues("read").Observe(0.25);
  latency->WithLabelValues("read").Observe(0.5);
  latency->WithLabelValues("read").Observe(2);
  // Ten is above the highest finite bound, so it shows up only in the +Inf bucket, the sum and the
  // count.
  latency->WithLabelValues("write").Observe(10);
  plain->Add(1e6);

  // Escaping differs by place: help text escapes backslashes and newlines but keeps its quotes,
  // while label values escape quotes as well. The le label comes after op although it sorts before
  // it, because it is appended to the series' own labels.
  const std::string want =
      "# HELP test_latency_seconds Latency.\n"
      "# TYPE test_latency_seconds histogram\n"
      "test_latency_seconds_bucket{op=\"read\",le=\"0.5\"} 2\n"
      "test_latency_seconds_bucket{op=\"read\",le=\"1\"} 2\n"
      "test_latency_seconds_bucket{op=\"read\",le=\"5\"} 3\n"
      "test_latency_seconds_bucket{op=\"read\",le=\"+Inf\"} 3\n"
      "test_latency_seconds_sum{op=\"read\"} 2.75\n"
      "test_latency_seconds_count{op=\"read\"} 3\n"
      "test_latency_seconds_bucket{op=\"write\",le=\"0.5\"} 0\n"
      "test_latency_seconds_bucket{op=\"write\",le=\"1\"} 0\n"
      "test_latency_seconds_bucket{op=\"write\",le=\"5\"} 0\n"
      "test_latency_seconds_bucket{op=\"write\",le=\"+Inf\"} 1\n"
      "test_latency_seconds_sum{op=\"write\"} 10\n"
      "test_latency_seconds_count{op=\"write\"} 1\n"
      "# HELP test_plain_total Plain.\n"
      "# TYPE test_plain_total counter\n"
      "test_plain_total 1e+06\n"
      "# HELP test_requests_total Requests \"handled\".\\nSecond \\\\ line\n"
      "# TYPE test_requests_total counter\n"
      "test_requests_total{code=\"200\",path=\"/a\",zone=\"eu\"} 1\n"
      "test_requests_total{code=\"200\",path=\"/a\\\"b\",zone=\"eu\"} 3\n"
      "test_requests_total{code=\"500\",path=\"C:\\\\dir\\nx\",zone=\"eu\"} 1\n"
      "# HELP test_temperature Current temperature.\n"
      "# TYPE test_temperature gauge\n"
      "test_temperature -3.5\n";
  EXPECT_EQ(reg.Expose(), want);
  // A second scrape of unchanged state is byte for byte the same.
  EXPECT_EQ(reg.Expose(), want);
}

TEST(Exposition, UnlabelledHistogramWithDefaultBuckets) {
  Registry reg;
  auto h = Must(NewHistogram({"test_wait_seconds", "Wait."}));
  ASSERT_TRUE(reg.Register(h).has_value());
  // The value falls between the neighbouring default bounds 0.005 and 0.01, so the count steps
  // from 0 to 1 there and stays at 1 up to +Inf.
  h->Observe(0.007);
  std::string text = reg.Expose();
  for (const char* line : {"test_wait_seconds_bucket{le=\"0.005\"} 0\n", "test_wait_seconds_bucket{le=\"0.01\"} 1\n",
                           "test_wait_seconds_bucket{le=\"10\"} 1\n", "test_wait_seconds_bucket{le=\"+Inf\"} 1\n",
                           "test_wait_seconds_sum 0.007\n", "test_wait_seconds_count 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_EQ(h->Count(), 1u);
}

// The cases sit on both sides of the switch to exponent form: 0.0001 has exponent -4 and stays
// plain while 0.00001 does not, and 123456 has exponent 5 and stays plain while 1e6 does not.
// Comparing text also lets NaN be checked, which would never equal itself as a number.
TEST(Exposition, FormatValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {1, "1"},
      {-2.5, "-2.5"},    {0.1, "0.1"},
      {0.005, "0.005"},  {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"},
      {1.5e300, "1.5e+300"}, {inf, "+Inf"},
      {-inf, "-Inf"},    {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(Exposition, SameNameWithOtherConstantLabelsIsMergedIntoOneFamily) {
  Registry reg;
  // The collector labelled b is registered first, yet the series labelled a must come first under
  // a single HELP and TYPE header. Samples from separate collectors are thus sorted together, not
  // just joined in registration order.
  auto a = Must(NewCounterVec({"test_lsp_total", "LSPs.", {{"collector_id", "b"}}}, {"level"}));
  auto b = Must(NewCounterVec({"test_lsp_total", "LSPs.", {{"collector_id", "a"}}}, {"level"}));
  ASSERT_TRUE(reg.Register(a).has_value());
  ASSERT_TRUE(reg.Register(b).has_value());
  a->WithLabelValues("1").Inc();
  b->WithLabelValues("2").Add(2);
  EXPECT_EQ(reg.Expose(),
            "# HELP test_lsp_total LSPs.\n"
            "# TYPE test_lsp_total counter\n"
            "test_lsp_total{collector_id=\"a\",level=\"2\"} 2\n"
            "test_lsp_total{collector_id=\"b\",level=\"1\"} 1\n");
}

TEST(Registry, DuplicateAndInconsistentRegistrations) {
  Registry reg;
  ASSERT_TRUE(reg.Register(Must(NewCounter({"test_x_total", "X."}))).has_value());
  ASSERT_TRUE(reg.Register(Must(NewCounter({"test_y_total", "Y.", {{"id", "1"}}}))).has_value());

  // The first three cases reuse a set of constant labels that is already taken, and that decides
  // the error: a gauge under the counter's name is a duplicate, not a type mismatch. The last
  // three use the free value id="2", so they get as far as the comparison of help, type and label
  // names.
  struct Case {
    const char* what;
    std::shared_ptr<Collector> c;
    Code want;
  } cases[] = {
      {"same name", Must(NewCounter({"test_x_total", "X."})), Code::kDuplicate},
      {"same name as a gauge", Must(NewGauge({"test_x_total", "X."})), Code::kDuplicate},
      {"same constant labels", Must(NewCounter({"test_y_total", "Y.", {{"id", "1"}}})), Code::kDuplicate},
      {"other help", Must(NewCounter({"test_y_total", "Other.", {{"id", "2"}}})), Code::kInvalid},
      {"other type", Must(NewGauge({"test_y_total", "Y.", {{"id", "2"}}})), Code::kInvalid},
      {"other label names", Must(NewCounterVec({"test_y_total", "Y.", {{"id", "2"}}}, {"level"})), Code::kInvalid},
  };
  // Every case runs against the same registry, which works because a refused registration leaves
  // it unchanged.
  for (const auto& c : cases) {
    auto s = reg.Register(c.c);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().code(), c.want) << c.what;
  }
  auto s = reg.Register(Must(NewCounter({"test_x_total", "X."})));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("\"test_x_total\""), std::string::npos) << s.error().message();
  EXPECT_FALSE(reg.Register(nullptr).has_value());
}

// A collector that describes two names, the second of them taken.
class PairCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    // The order matters: the free name comes before the taken one, so a registry that stored names
    // while still checking them would already have kept test_fresh_total when the clash is found.
    return {Desc{"test_fresh_total", "Fresh.", MetricType::kCounter, {}, {}, {}},
            Desc{"test_taken_total", "Taken.", MetricType::kCounter, {}, {}, {}}};
  }
  void Collect(std::vector<Family>&) const override {}
};

TEST(Registry, FailedRegistrationLeavesNothingBehind) {
  Registry reg;
  ASSERT_TRUE(reg.Register(Must(NewCounter({"test_taken_total", "Taken."}))).has_value());
  auto s = reg.Register(std::make_shared<PairCollector>());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), Code::kDuplicate);
  // test_fresh_total was not kept by the failed registration.
  EXPECT_TRUE(reg.Register(Must(NewCounter({"test_fresh_total", "Fresh."}))).has_value());
}

TEST(Registry, InvalidDefinitionsAreRefusedWithTheirName) {
  struct Case {
    const char* what;
    Result<std::shared_ptr<Collector>> made;
    const char* needle;
  };
  // The constructors return results of different pointer types. This brings them to the one type
  // the case table holds, passing an error on unchanged so that its code and message can still be
  // checked.
  auto as_collector = [](auto r) -> Result<std::shared_ptr<Collector>> {
    if (!r) return Fail(r.error());
    return std::shared_ptr<Collector>(*r);
  };
  // Each needle is the part of the message that tells the user which definition or rule is at
  // fault. For "label twice" the clash is between a constant label and a variable label of the
  // same name. The name le is refused on a histogram because the exposition adds that label to
  // every bucket line itself.
  Case cases[] = {
      {"bad metric name", as_collector(NewCounter({"9lives_total", "X."})), "9lives_total"},
      {"dash in name", as_collector(NewGauge({"test-x", "X."})), "test-x"},
      {"empty help", as_collector(NewCounter({"test_nohelp_total", ""})), "test_nohelp_total"},
      {"bad label name", as_collector(NewCounterVec({"test_a_total", "A."}, {"bad-label"})), "bad-label"},
      {"reserved label name", as_collector(NewCounterVec({"test_a_total", "A."}, {"__name"})), "__name"},
      {"label twice", as_collector(NewCounterVec({"test_a_total", "A.", {{"x", "1"}}}, {"x"})), "\"x\""},
      {"le on a histogram", as_collector(NewHistogramVec({"test_h", "H."}, {"le"})), "\"le\""},
      {"unsorted buckets", as_collector(NewHistogram({"test_h", "H."}, {1, 0.5})), "ascending"},
      {"NaN bucket", as_collector(NewHistogram({"test_h", "H."}, {std::nan("")})), "finite"},
      {"histogram callback",
       NewCallbackCollector({{MetricType::kHistogram, {"test_cb", "CB."}}}, [] { return std::vector<double>{}; }),
       "test_cb"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.made.has_value()) << c.what;
    EXPECT_EQ(c.made.error().code(), Code::kInvalid) << c.what;
    EXPECT_NE(c.made.error().message().find(c.needle), std::string::npos) << c.what << ": " << c.made.error().message();
  }
}

TEST(MetricVec, WrongNumberOfLabelValues) {
  Registry reg;
  auto v = Must(NewCounterVec({"test_pairs_total", "Pairs."}, {"a", "b"}));
  ASSERT_TRUE(reg.Register(v).has_value());
  std::vector<std::string_view> one = {"x"};
  auto r = v->GetMetricWithLabelValues(one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kInvalid);
  EXPECT_NE(r.error().message().find("1 label values given for 2"), std::string::npos) << r.error().message();
  // The short form does not crash and exposes nothing for the bad call.
  v->WithLabelValues("x").Inc();
  // The vector is registered but has no child of its own yet, so the increment on the detached
  // child leaves the exposition empty.
  EXPECT_EQ(reg.Expose(), "");
  std::vector<std::string_view> two = {"x", "y"};
  auto ok = v->GetMetricWithLabelValues(two);
  ASSERT_TRUE(ok.has_value());
  (*ok)->Inc();
  // The same label values always give the same child.
  EXPECT_EQ(*ok, &v->WithLabelValues("x", "y"));
  EXPECT_EQ(reg.Expose(),
            "# HELP test_pairs_total Pairs.\n# TYPE test_pairs_total counter\ntest_pairs_total{a=\"x\",b=\"y\"} 1\n");
}

// Joined without a boundary, both pairs of values would give the text "ab" and share one child,
// which would then read 3. The lookup key has to keep the values apart, including an empty one.
TEST(MetricVec, LabelValuesThatShareTextStayApart) {
  auto v = Must(NewCounterVec({"test_parts_total", "Parts."}, {"a", "b"}));
  v->WithLabelValues("ab", "").Inc();
  v->WithLabelValues("a", "b").Add(2);
  EXPECT_EQ(v->WithLabelValues("ab", "").Value(), 1);
  EXPECT_EQ(v->WithLabelValues("a", "b").Value(), 2);
}

TEST(MetricVec, ADeletedSeriesIsNoLongerExposedAndComesBackNew) {
  Registry reg;
  auto v = Must(NewGaugeVec({"test_state", "State."}, {"area", "state"}));
  ASSERT_TRUE(reg.Register(v).has_value());
  // Held by reference on purpose, since the later steps write through it and compare its address
  // after the series has been deleted.
  Gauge& held = v->WithLabelValues("49.0001", "verified");
  held.Set(1);
  v->WithLabelValues("49.0002", "verified").Set(1);
  EXPECT_TRUE(v->DeleteLabelValues("49.0001", "verified"));
  EXPECT_FALSE(v->DeleteLabelValues("49.0001", "verified"));  // already gone
  EXPECT_FALSE(v->DeleteLabelValues("49.0001"));              // wrong number of values
  EXPECT_EQ(reg.Expose(), "# HELP test_state State.\n# TYPE test_state gauge\ntest_state{area=\"49.0002\",state=\"verified\"} 1\n");
  // A reference taken before the delete stays usable and is not exposed.
  held.Set(5);
  EXPECT_EQ(reg.Expose().find("49.0001"), std::string::npos);
  // The same labels again start a new series.
  EXPECT_EQ(v->WithLabelValues("49.0001", "verified").Value(), 0);
  // The old child still exists, so its address cannot have been reused and differing addresses
  // prove that a new child was made.
  EXPECT_NE(&v->WithLabelValues("49.0001", "verified"), &held);
  // The lookups just above already created the new child, so it is exposed at 0 without ever being
  // set.
  EXPECT_NE(reg.Expose().find("test_state{area=\"49.0001\",state=\"verified\"} 0"), std::string::npos);
}

// The total is 2 + 0.5 + 1 = 3.5. Whole and fractional amounts are mixed because the counter keeps
// them in separate atomics that Value has to combine. A NaN that got through would turn every
// later reading into NaN.
TEST(Counter, OnlyGoesUp) {
  auto c = Must(NewCounter({"test_c_total", "C."}));
  c->Add(2);
  c->Add(0.5);
  c->Add(-10);
  c->Add(std::nan(""));
  c->Inc();
  EXPECT_DOUBLE_EQ(c->Value(), 3.5);
}

// The sums can be compared for exact equality because 0.5, 1 and 1.5 and all their partial sums
// here are exact doubles, so the order in which threads add them makes no difference.
TEST(Concurrency, IncrementsFromManyThreadsSumExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100000;
  auto plain = Must(NewCounter({"test_plain_total", "P."}));
  auto halves = Must(NewCounter({"test_halves_total", "H."}));
  auto vec = Must(NewCounterVec({"test_vec_total", "V."}, {"k"}));
  auto gauge = Must(NewGauge({"test_g", "G."}));
  auto hist = Must(NewHistogramVec({"test_h", "H."}, {"k"}, {1, 2}));
  const char* keys[] = {"a", "b", "c", "d"};
  {
    // A jthread joins when destroyed, so the end of this block waits for all the workers and the
    // checks below read final values.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes t while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          plain->Inc();
          halves->Add(0.5);
          // Adding t starts threads on different keys, while the histogram below uses i alone.
          // Either way each thread visits each key 25000 times, which gives 200000 per key over 8
          // threads.
          vec->WithLabelValues(keys[(i + t) % 4]).Inc();
          // Four threads add 1 and four subtract 1 equally often, so the gauge must end at 0.
          gauge->Add(t % 2 == 0 ? 1 : -1);
          hist->WithLabelValues(keys[i % 4]).Observe(1.5);
        }
      });
    }
  }
  const double total = double(kThreads) * kPerThread;
  EXPECT_EQ(plain->Value(), total);
  EXPECT_EQ(halves->Value(), total / 2);
  double vec_sum = 0;
  for (const char* k : keys) {
    EXPECT_EQ(vec->WithLabelValues(k).Value(), total / 4) << k;
    vec_sum += vec->WithLabelValues(k).Value();
    EXPECT_EQ(hist->WithLabelValues(k).Count(), uint64_t(total / 4)) << k;
    EXPECT_EQ(hist->WithLabelValues(k).Sum(), 1.5 * total / 4) << k;
  }
  EXPECT_EQ(vec_sum, total);
  EXPECT_EQ(gauge->Value(), 0);
}

TEST(Concurrency, ScrapesDuringUpdatesStayConsistent) {
  Registry reg;
  auto hist = Must(NewHistogramVec({"test_h", "H."}, {"k"}, {1}));
  ASSERT_TRUE(reg.Register(hist).has_value());
  std::atomic<bool> done{false};
  // Declared after everything it captures, so if an ASSERT leaves the test early the jthread is
  // joined before the histogram and the flag are destroyed.
  std::jthread writer([&] {
    // The first observation for each of the 50 keys creates a child, so scrapes run alongside
    // insertions as well as updates. The values cycle through 0, 1 and 2, and only 2 lies above
    // the single bound.
    for (int i = 0; i < 300000; ++i) hist->WithLabelValues(std::to_string(i % 50)).Observe(i % 3);
    done = true;
  });
  int scrapes = 0;
  while (!done) {
    ++scrapes;
    for (const Family& f : reg.Gather()) {
      for (const Sample& s : f.samples) {
        ASSERT_EQ(s.buckets.size(), 1u);
        // Cumulative counts may not exceed the total even when a scrape lands in the middle of an
        // update. The exact numbers are not checked here because they keep moving.
        ASSERT_LE(s.buckets[0].second, s.count);
      }
    }
  }
  // The exact total is only meaningful once the writer has finished: 50 series of 6000
  // observations each make 300000.
  writer.join();
  uint64_t total = 0;
  const std::vector<Family> families = reg.Gather();
  ASSERT_EQ(families.size(), 1u);
  for (const Sample& s : families[0].samples) total += s.count;
  EXPECT_EQ(total, 300000u);
  EXPECT_GT(scrapes, 0);
}

TEST(Callback, ReadAtEveryScrape) {
  Registry reg;
  double hits = 1;
  int calls = 0;
  bool fail = false;
  // The two metrics pair by position with the vector the function returns, so hits goes to
  // test_hits_total and 7 to test_size.
  auto c = NewCallbackCollector({{MetricType::kCounter, {"test_hits_total", "Hits."}},
                                 {MetricType::kGauge, {"test_size", "Size.", {{"pool", "main"}}}}},
                                [&] {
                                  ++calls;
                                  if (fail) throw std::runtime_error("source gone");
                                  return std::vector<double>{hits, 7};
                                });
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(reg.Register(*c).has_value());
  // Registering only describes the collector, so the function has not run yet.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reg.Expose(),
            "# HELP test_hits_total Hits.\n# TYPE test_hits_total counter\ntest_hits_total 1\n"
            "# HELP test_size Size.\n# TYPE test_size gauge\ntest_size{pool=\"main\"} 7\n");
  hits = 42;
  EXPECT_NE(reg.Expose().find("test_hits_total 42\n"), std::string::npos);
  // One call per Expose, and one call supplies both metrics.
  EXPECT_EQ(calls, 2);
  fail = true;
  // Collect must not throw, so an exception from the function costs this collector its families
  // for that scrape, headers included, and does not reach the caller of Expose.
  EXPECT_EQ(reg.Expose(), "");
}

}  // namespace
}  // namespace lantix::metrics
