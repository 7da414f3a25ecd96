/*
 * Checks reverse DNS naming at three levels: the plain helper functions, the c-ares resolver
 * against a name server on the loopback address, and whole resolution cycles of an engine backed
 * by a database. In the engine tests the name server plays the network, so a test steers a cycle
 * through the answers it registers and then compares the engine's caches, the stored rows, the
 * server's query counts and the log lines. Build comes before Learn, LearnInterface or any direct
 * call on the enrichment, because these work on the engine itself. Answers must be registered
 * before the cycle that is meant to see them.
 */
#include "internal/engine/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include "internal/engine/dns_test_support.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::PTRServer;

TEST(DNSNames, OneTrailingDotIsRemoved) {
  // Two trailing dots lose just one, and the root name "." becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"router-a.example.", "router-a.example"}, {"router-a.example..", "router-a.example."},
      {"router-a.example", "router-a.example"},  {".", ""},
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(trimTrailingDot(in), want) << in;
}

TEST(DNSNames, BackoffDoublesFromTwoMinutesAndStopsAtAnHour) {
  // The argument counts earlier failures: 2 minutes doubled n times, so 4 gives 32 and 5 would
  // give 64, which is cut to 60. The case of 40 matters because 120 s doubled that often no longer
  // fits in 32 bits, and the cap must still hold.
  const std::pair<int, std::chrono::seconds> cases[] = {
      {0, 2min}, {1, 4min}, {2, 8min}, {3, 16min}, {4, 32min}, {5, 60min}, {6, 60min}, {40, 60min}};
  for (const auto& [n, want] : cases) EXPECT_EQ(dnsBackoffDelay(n), want) << n;
}

TEST(DNSNames, TicksDueDuringACycleStartOneCycleAtOnce) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    Clock::duration cycle_ended;  // after t0, the tick the cycle began on
    Clock::duration want;         // the tick waited for next
  };
  // The wanted tick is the end time rounded down to a multiple of 60 s, but at least the first
  // tick after t0. So 150 s gives 120 s, while 5 s would round to 0 and is raised to 60 s.
  const Case cases[] = {
      {5s, 60s},     // a short cycle waits for the next tick
      {60s, 60s},    // ended right on the next tick: it is due at once
      {90s, 60s},    // one tick missed: due at once
      {150s, 120s},  // two missed: the latest is due at once, the earlier one dropped
      {179s, 120s},
      {180s, 180s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nextTickAfter(t0, 60s, t0 + c.cycle_ended) - t0, c.want)
        << std::chrono::duration_cast<std::chrono::seconds>(c.cycle_ended).count();
}

// The c-ares resolver against a name server of the test's own.
class CaresResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    auto r = NewCaresResolver({.servers = server_.Servers(), .timeoutMs = 300, .tries = 1});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty result or a null resolver.
    ASSERT_TRUE(r) << r.error().message();
    resolver_ = *r;
  }
  // Declared before the resolver so that it is destroyed after this fixture's reference to the
  // resolver is released.
  PTRServer server_;
  std::shared_ptr<ReverseResolver> resolver_;
};

TEST_F(CaresResolverTest, AnswersAndRefusals) {
  // The trailing dot does not travel on the wire, since the server writes names label by label. It
  // shows up in no expected name.
  server_.Answer("198.18.7.1", {"router-a.example.", "alias.example"});
  server_.Answer("fd00:7::1", {"v6.example"});
  struct Case {
    std::string address;
    std::optional<std::string> first;  // absent: an error of `code`
    Code code = Code::kOk;
  };
  // The address ending in .2 has no entry, so the server replies NXDOMAIN, which must surface as
  // not found. The last two are not addresses at all, a prefix with a length included, and must be
  // reported as invalid instead.
  const Case cases[] = {
      {"198.18.7.1", "router-a.example"},
      {"fd00:7::1", "v6.example"},
      {"198.18.7.2", std::nullopt, Code::kNotFound},
      {"not-an-address", std::nullopt, Code::kInvalid},
      {"198.18.7.0/24", std::nullopt, Code::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto names = resolver_->LookupAddr(Context::Background(), c.address);
    if (c.first) {
      ASSERT_TRUE(names) << names.error().message();
      ASSERT_FALSE(names->empty());
      EXPECT_EQ((*names)[0], *c.first);
    } else {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().code(), c.code) << names.error().message();
    }
  }
  // Asked again to check the whole list: both names come back, in the order the server put them in
  // its reply.
  auto both = resolver_->LookupAddr(Context::Background(), "198.18.7.1");
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<std::string>{"router-a.example", "alias.example"}));
}

TEST_F(CaresResolverTest, CancellationEndsALookupThatGetsNoAnswer) {
  // The fixture's resolver gives up after 300 ms, which could end the lookup before the
  // cancellation does. With 60 s, a prompt return can be put down to the cancellation.
  auto r = NewCaresResolver({.servers = server_.Servers(), .timeoutMs = 60000, .tries = 1});
  ASSERT_TRUE(r) << r.error().message();
  // A silent address is still recorded as asked, which is how the other thread learns that the
  // lookup is under way.
  server_.Silent("198.18.7.9");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the query has reached the server.
    while (server_.Asked("198.18.7.9") == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto names = (*r)->LookupAddr(ctx, "198.18.7.9");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().code(), Code::kCanceled) << names.error().message();
}

TEST(CaresResolver, BadServerListIsRefused) {
  // A server list that cannot be used is reported when the resolver is created, not at the first
  // lookup.
  auto r = NewCaresResolver({.servers = "no server here"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kInvalid) << r.error().message();
}

// Wraps the real resolver: counts lookups running at once and crashes on one address.
class WatchedResolver final : public ReverseResolver {
 public:
  WatchedResolver(std::shared_ptr<ReverseResolver> inner, std::string crash_on)
      : inner_(std::move(inner)), crashOn_(std::move(crash_on)) {}
  Result<std::vector<std::string>> LookupAddr(const Context& ctx, const std::string& address) override {
    const int now = ++running_;
    int seen = peak_.load();
    // Raises the peak without a lock. When the exchange fails, seen is reloaded with the current
    // peak: with now at 4 and another thread having just stored 5, the condition turns false and
    // the higher value stays.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    // Lowers the count on every way out, including the exception below. It has to stand before the
    // throw, or the crashed lookup would be counted as running for the rest of the test.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{running_};
    if (address == crashOn_) throw std::runtime_error("resolver exploded");
    std::this_thread::sleep_for(10ms);  // keeps lookups overlapping
    return inner_->LookupAddr(ctx, address);
  }
  int peak() const { return peak_.load(); }

 private:
  std::shared_ptr<ReverseResolver> inner_;
  std::string crashOn_;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

class DNSEnrichmentTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server_.ok());
    auto r = NewCaresResolver({.servers = server_.Servers(), .timeoutMs = 500, .tries = 1});
    ASSERT_TRUE(r) << r.error().message();
    resolver_ = *r;
    static std::mt19937 gen(std::random_device{}());
    // The third octet lies between 1 and 250, and each test appends the last one: a draw of 1234
    // gives "198.19.235.". The random part makes a clash with rows left by another run less
    // likely.
    net_ = "198.19." + std::to_string(gen() % 250 + 1) + ".";
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed, so the store may be missing. The rows go
    // before the base class tears down, and a failed delete does not fail the test.
    if (store_)
      (void)store_->Exec(Context::Background(), "DELETE FROM device WHERE id = ANY($1::uuid[])", store::postgres::Args(devices_));
    EngineFixture::TearDown();
  }

  // Returns the first column of the first row as text. SQL NULL and a failed query both give "",
  // but the failed query also marks the test as failed without stopping it.
  std::string One(std::string_view sql, const store::postgres::Args& args) {
    auto rows = store_->QueryRow(Context::Background(), sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows || (*rows)[0].IsNull(0)) return "";
    return std::string((*rows)[0].Text(0));
  }
  // A device with the router ID, optional management address and stored DNS name.
  std::string Device(const std::string& rid, const std::string& mgmt = "", const std::string& dns = "") {
    // NULLIF has to run before the cast, since an empty string is not a valid inet while NULL
    // casts without error. The default arguments thus store NULL.
    std::string id = One(
        "INSERT INTO device (router_id, management_ip, dns_name) VALUES ($1::inet, NULLIF($2, '')::inet, "
        "NULLIF($3, '')) RETURNING id::text",
        store::postgres::Args(rid, mgmt, dns));
    devices_.push_back(id);
    return id;
  }
  void Interface(const std::string& device, const std::string& ip) {
    // RETURNING is there because One reads a row, which a plain INSERT does not produce.
    One("INSERT INTO interface (device_id, ip_address) VALUES ($1::uuid, $2::inet) RETURNING id::text",
        store::postgres::Args(device, ip));
  }
  std::string DeviceDNS(const std::string& id) {
    return One("SELECT dns_name FROM device WHERE id = $1::uuid", store::postgres::Args(id));
  }
  std::string InterfaceDNS(const std::string& ip) {
    // string_agg skips NULL, so an unnamed interface is written as "-". That keeps it apart from
    // an address without any row, where the aggregate is NULL and One returns "".
    return One("SELECT string_agg(COALESCE(dns_name, '-'), ',') FROM interface WHERE ip_address = $1::inet",
               store::postgres::Args(ip));
  }
  // An empty name in the cache marks an address as known but still to be resolved, so the next
  // cycle takes it up without the seeding step.
  void Learn(const std::string& rid) { pruneTestAccess::dnsCache(*engine_).Store(rid, ""); }
  void LearnInterface(const std::string& ip) { pruneTestAccess::ifDNSCache(*engine_).Store(ip, ""); }

  PTRServer server_;
  std::shared_ptr<ReverseResolver> resolver_;
  std::string net_;
  std::vector<std::string> devices_;
};

TEST_F(DNSEnrichmentTest, SeedLoadsStoredNamesAndPendingKeys) {
  // One row has a stored name and the other has none, so the seed meets both a resolved and a
  // pending key. No cycle runs here, so the name can only come from the row.
  Device(net_ + "1", "", "stored.example");
  std::string d2 = Device(net_ + "2");
  Interface(d2, net_ + "102");
  Build({WithReverseResolver(resolver_)});
  engine_->dns().seedDNSCache(ctx_);
  engine_->dns().seedInterfaceDNSCache(ctx_);
  EXPECT_EQ(engine_->dns().CachedDeviceName(net_ + "1"), "stored.example");
  EXPECT_EQ(engine_->dns().CachedDeviceName(net_ + "2"), "");
  EXPECT_EQ(engine_->dns().CachedInterfaceName(net_ + "102"), "");
  auto seeded = writer_->Matching({"seeded DNS cache from database", "\"devices\"", "\"resolved\"", "\"pending\""});
  EXPECT_EQ(seeded.size(), 1u) << writer_->All();
  EXPECT_EQ(writer_->Matching({"seeded interface DNS cache from database", "\"interfaces\""}).size(), 1u);
}

TEST_F(DNSEnrichmentTest, CycleNamesDevicesByManagementAddressAndInterfacesByTheirOwn) {
  const std::string r1 = net_ + "1", m1 = net_ + "201";  // named after its management address
  const std::string r2 = net_ + "2", m2 = net_ + "202";  // its management address has no name
  const std::string r3 = net_ + "3";                     // named after its router ID
  const std::string a1 = net_ + "101";                   // an interface address
  std::string d1 = Device(r1, m1), d2 = Device(r2, m2), d3 = Device(r3);
  Interface(d1, a1);
  Interface(d2, r3);  // an interface whose address is a router ID
  server_.Answer(m1, {"router-a.example."});
  // Bait: if a cycle asked for the router ID of a device that has a management address, this name
  // would appear in the results.
  server_.Answer(r1, {"wrong.example"});
  server_.Answer(r2, {"wrong.example"});
  server_.Answer(r3, {"r3.example"});
  server_.Answer(a1, {"if-a1.example"});
  Build({WithReverseResolver(resolver_)});
  for (const auto& r : {r1, r2, r3}) Learn(r);
  for (const auto& a : {a1, r3}) LearnInterface(a);

  engine_->dns().resolveAllDNS(ctx_);
  EXPECT_EQ(engine_->dns().CachedDeviceName(r1), "router-a.example");
  EXPECT_EQ(engine_->dns().CachedDeviceName(r2), "");
  EXPECT_EQ(engine_->dns().CachedDeviceName(r3), "r3.example");
  EXPECT_EQ(engine_->dns().CachedInterfaceName(a1), "if-a1.example");
  EXPECT_EQ(engine_->dns().CachedInterfaceName(r3), "");
  EXPECT_EQ(DeviceDNS(d1), "router-a.example");
  EXPECT_EQ(DeviceDNS(d2), "");
  EXPECT_EQ(DeviceDNS(d3), "r3.example");
  EXPECT_EQ(InterfaceDNS(a1), "if-a1.example");
  EXPECT_EQ(InterfaceDNS(r3), "-") << "an address that is a router ID gets no interface name";
  EXPECT_EQ(server_.Asked(r1), 0);
  EXPECT_EQ(server_.Asked(r2), 0) << "the management address is asked instead";
  EXPECT_EQ(server_.Asked(m2), 1);
  EXPECT_EQ(server_.Asked(r3), 1) << "asked once, for the device";
  // The failure backs off under the router ID, not the management address.
  EXPECT_FALSE(engine_->dns().dnsRetryDue(r2, Now()));
  // No failure is held under the management address, so it counts as due.
  EXPECT_TRUE(engine_->dns().dnsRetryDue(m2, Now()));
  EXPECT_TRUE(engine_->dns().dnsRetryDue(r2, Now() + 2min + 1s));
  // The four attempts are m1, m2, r3 and a1, of which m2 has no name. The interface entry for r3
  // is passed over and not counted.
  auto cycle = writer_->Matching({"DNS reverse resolution cycle", "\"resolved\":3", "\"attempted\":4"});
  EXPECT_EQ(cycle.size(), 1u) << writer_->All();

  // Nothing is due now: no lookup, no store call, no log line.
  const size_t queries = server_.Queries();
  const size_t lines = writer_->Lines().size();
  // The named entries are done, r2 is still backing off, and the unnamed interface entry r3 is
  // skipped as a router ID.
  engine_->dns().resolveAllDNS(ctx_);
  EXPECT_EQ(server_.Queries(), queries);
  EXPECT_EQ(writer_->Lines().size(), lines);

  // A refresh blanks every name, forgets the back-off and asks again at once.
  server_.Answer(m2, {"router-b.example"});
  engine_->dns().refreshAllDNS(ctx_);
  EXPECT_EQ(writer_->Matching({"DNS caches cleared, starting full re-resolution", "\"devices\":3",
                               "\"interfaces\":2"})
                .size(),
            1u)
      << writer_->All();
  // One query from the first cycle and one from the refresh, although the 2 minutes of back-off
  // had not passed.
  EXPECT_EQ(server_.Asked(m2), 2);
  EXPECT_EQ(engine_->dns().CachedDeviceName(r2), "router-b.example");
  EXPECT_EQ(DeviceDNS(d2), "router-b.example");
  EXPECT_EQ(engine_->dns().CachedDeviceName(r1), "router-a.example");
}

TEST_F(DNSEnrichmentTest, FailuresBackOffPerAddressAndASuccessStartsAgain) {
  Build({WithReverseResolver(resolver_)});
  const std::string a = net_ + "50";
  const Time t0 = Now();
  // Six failures in a row, each at the first moment it is due: 2, 4, 8, 16, 32, 60
  // minutes, then 60 again.
  Time at = t0;
  for (auto wait : {2min, 4min, 8min, 16min, 32min, 60min, 60min}) {
    ASSERT_TRUE(engine_->dns().dnsRetryDue(a, at));
    engine_->dns().dnsRecordFailure(a, at);
    EXPECT_FALSE(engine_->dns().dnsRetryDue(a, at + wait - 1s)) << wait.count();
    EXPECT_TRUE(engine_->dns().dnsRetryDue(a, at + wait)) << wait.count();
    // Times are passed in, so nothing sleeps. The failures fall at 0, 2, 6, 14, 30, 62 and 122
    // minutes after t0.
    at += wait;
  }

  // A success removes the entry; the next failure waits 2 minutes again.
  const std::string rid = net_ + "51";
  server_.Answer(rid, {"back.example"});
  Learn(rid);
  engine_->dns().dnsRecordFailure(rid, t0 - 1h);
  // A second failure an hour ago means a 4 minute wait that is long over, so the cycle may ask.
  // Without the reset on success, the failure recorded below would be the third and wait 8
  // minutes, not 2.
  engine_->dns().dnsRecordFailure(rid, t0 - 1h);
  engine_->dns().resolveAllDNS(ctx_);
  EXPECT_EQ(engine_->dns().CachedDeviceName(rid), "back.example");
  engine_->dns().dnsRecordFailure(rid, t0);
  EXPECT_TRUE(engine_->dns().dnsRetryDue(rid, t0 + 2min));
  EXPECT_FALSE(engine_->dns().dnsRetryDue(rid, t0 + 2min - 1s));
}

TEST_F(DNSEnrichmentTest, AtMostTenLookupsRunAndACrashEndsOnlyItsOwn) {
  auto watched = std::make_shared<WatchedResolver>(resolver_, net_ + "66");
  Build({WithReverseResolver(watched)});
  // Twenty-five addresses, well above the limit of ten, so that the limit comes into play.
  for (int i = 60; i < 85; ++i) {
    const std::string ip = net_ + std::to_string(i);
    server_.Answer(ip, {"host-" + std::to_string(i) + ".example"});
    LearnInterface(ip);
  }
  engine_->dns().resolveAllDNS(ctx_);
  EXPECT_LE(watched->peak(), 10);
  // Without this, a cycle that ran its lookups one after another would pass the upper bound as
  // well.
  EXPECT_GT(watched->peak(), 1);
  EXPECT_EQ(writer_->Matching({"interface DNS resolution task", "resolver exploded", net_ + "66"}).size(), 1u)
      << writer_->All();
  for (int i = 60; i < 85; ++i) {
    const std::string ip = net_ + std::to_string(i);
    EXPECT_EQ(engine_->dns().CachedInterfaceName(ip), i == 66 ? "" : "host-" + std::to_string(i) + ".example") << ip;
  }
  // The crashed lookup counts as attempted but not as resolved, hence 24 of 25.
  EXPECT_EQ(writer_->Matching({"DNS reverse resolution cycle", "\"resolved\":24", "\"attempted\":25"}).size(), 1u)
      << writer_->All();
}

TEST_F(DNSEnrichmentTest, ACancelledCycleCountsItsLookupsAsFailures) {
  const std::string rid = net_ + "30";
  server_.Answer(rid, {"never.example"});
  Build({WithReverseResolver(resolver_)});
  Learn(rid);
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  // Cancelled before the cycle begins, so the name server's ready answer must not reach the cache
  // and the address goes into back-off.
  cancel();
  engine_->dns().resolveAllDNS(cancelled);
  EXPECT_EQ(engine_->dns().CachedDeviceName(rid), "");
  EXPECT_FALSE(engine_->dns().dnsRetryDue(rid, Now()));
  EXPECT_EQ(writer_->Matching({"DNS: management-IP lookup failed, resolving router IDs directly"}).size(), 1u)
      << writer_->All();
  EXPECT_TRUE(writer_->Matching({"DNS reverse resolution cycle"}).empty());
}

TEST_F(DNSEnrichmentTest, RefreshRequestOnTheBusRunsACycle) {
  const std::string rid = net_ + "9";
  // The row has to exist before enrichment starts: nothing is put in the cache by hand here, so
  // the seed is what makes the router ID known.
  std::string d = Device(rid);
  server_.Answer(rid, {"bus.example"});
  Build({WithReverseResolver(resolver_)});
  // Started on its own: seeds the caches (the cycle of the loop also runs).
  ASSERT_TRUE(engine_->startDNSEnrichment(ctx_));
  ASSERT_TRUE(testing::Eventually([&] { return engine_->dns().CachedDeviceName(rid) == "bus.example"; }))
      << writer_->All();
  // Changed before the request is published, so the refresh cycle finds the new name. An ordinary
  // cycle would leave an already named device alone.
  server_.Answer(rid, {"renamed.example"});
  ASSERT_TRUE(bus_->Publish("lantix.dns.refresh", "{}"));
  ASSERT_TRUE(testing::Eventually([&] { return engine_->dns().CachedDeviceName(rid) == "renamed.example"; }))
      << writer_->All();
  EXPECT_EQ(writer_->Matching({"DNS refresh requested via API"}).size(), 1u);
  // The cycle fills the cache before it writes the device row.
  EXPECT_TRUE(testing::Eventually([&] { return DeviceDNS(d) == "renamed.example"; })) << DeviceDNS(d);
  // The engine's restartable tasks run until their context ends and its destructor waits for them,
  // so the context is cancelled first.
  cancel_();
}

}  // namespace
}  // namespace lantix::engine
