// The End-of-RIB sweep under a BMP host whose clock is wrong: `lantix bmp-server` runs
// with its wall clock shifted (testdata/clock_shift.c), ten minutes ahead or behind, while the engine and PostgreSQL keep the
// right time. A first session stores a table; the engine is away while that session
// ends and a second one starts, which sends only part of the table again. At the second
// End-of-RIB every row the second session sent must stay and every other row of the
// target must go, whichever way the host's clock is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "internal/base/time.h"
#include "internal/bmp/testfeed.h"
#include "internal/e2e/bmp_sender.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

struct Offset {
  const char* name;
  int64_t seconds;  // how far the BMP host's wall clock runs ahead
};

void PrintTo(const Offset& o, std::ostream* os) { *os << o.name; }

class BMPClockE2E : public ::testing::TestWithParam<Offset> {};

// How far ahead of this process's clock the process that wrote `log` ran, from the
// time of its first JSON log line (nullopt when there is none).
std::optional<int64_t> ClockAhead(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("time")) continue;
    auto t = ParseRFC3339(j["time"].get<std::string>());
    if (!t) continue;
    return std::chrono::duration_cast<std::chrono::seconds>(*t - Now()).count();
  }
  return std::nullopt;
}

TEST_P(BMPClockE2E, StaleSweepKeepsFreshRowsAndRemovesStaleOnes) {
  if (access(LANTIX_CLOCK_SHIFT_LIBRARY, R_OK) != 0) {
    LANTIX_MISSING_PEER() << "the clock shift library is missing (it is built with the tests): "
                          << LANTIX_CLOCK_SHIFT_LIBRARY;
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const Offset off = GetParam();
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bmpclock")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  const std::string network = "bmpclock" + std::to_string(getpid());
  auto target = SeedFeedTarget(ctx, st, network, 60);
  ASSERT_TRUE(target) << target.error().message();

  Lab lab("bmpclock");
  ASSERT_TRUE(lab.Reset());
  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const int port = FreeTCPPort();
  ASSERT_GT(port, 0);
  // Only the BMP host's wall clock is shifted; its timers keep the true pace.
  auto srv = StartBMPServer(lab, {.node = "", .db_url = db.url, .nats_url = nats_url,
                                  .listen = fmt::format("127.0.0.1:{}", port), .allowed_cidrs = "127.0.0.0/8",
                                  .log_level = "info",
                                  .wrapper = {"env", std::string("LD_PRELOAD=") + LANTIX_CLOCK_SHIFT_LIBRARY,
                                              fmt::format("LANTIX_CLOCK_SHIFT_SECONDS={}", off.seconds)}});
  ASSERT_TRUE(srv) << srv.error().message();
  auto ahead = ClockAhead((*srv)->Stderr());
  ASSERT_TRUE(ahead) << (*srv)->Stderr();
  EXPECT_NEAR(static_cast<double>(*ahead), static_cast<double>(off.seconds), 30.0) << "the host's clock is not shifted";

  const bmp::testfeed::Feed feed{.peers = 1, .prefixes = 2000, .per_update = 1};
  const int kept = 1200;  // the second session sends prefixes [0, kept)
  auto count = [&](const std::string& where) -> int64_t {
    auto row = st.QueryRow(ctx,
                           "SELECT count(*) FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id WHERE "
                           "p.bmp_target_id = $1::uuid AND " + where,
                           store::postgres::Args(target->ID));
    int64_t n = -1;
    if (row) (void)row->Scan(n);
    return n;
  };
  // Prefix n is in the second session's part when n < kept: 1.0.0.0/24 … 1.4.175.0/24.
  const std::string fresh = fmt::format("e.prefix < '{}'::cidr", bmp::testfeed::PrefixText(kept));
  const std::string stale = fmt::format("e.prefix >= '{}'::cidr", bmp::testfeed::PrefixText(kept));
  auto send_all = [&](Sender& s, const bgp::testwire::Bytes& bytes) {
    size_t sent = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s; sent < bytes.size() && std::chrono::steady_clock::now() < until;) {
      if (!s.SendUntilStuck(bytes, sent, 1s)) return false;
    }
    return sent == bytes.size();
  };

  // The first session: the whole table.
  {
    Sender first;
    ASSERT_TRUE(first.Connect(port));
    ASSERT_TRUE(send_all(first, bmp::testfeed::Stream(feed)));
    ASSERT_TRUE(WaitUntil([&] { return count("true") == feed.prefixes; }, 60s))
        << count("true") << "\n" << (*engine)->Stderr().substr(0, 4000);
    ASSERT_TRUE((*engine)->WaitForOutput("BGP End-of-RIB sync complete", 30s));
    // The engine goes away; the session ends and a new one starts while it is gone, so
    // nothing withdraws the rows the new session will not send again.
    EXPECT_EQ((*engine)->Stop(30s), 0);
  }
  ASSERT_TRUE((*srv)->WaitForOutput("BMP connection closed by peer", 30s)) << (*srv)->Stderr();
  ASSERT_EQ(count("true"), feed.prefixes);
  auto engine2 = lab.StartEngine(*server_yaml, "engine-again");
  ASSERT_TRUE(engine2) << engine2.error().message();

  // The second session: part of the table, then its End-of-RIB.
  bgp::testwire::Bytes second_stream = bmp::testfeed::Initiation();
  const auto up = bmp::testfeed::PeerUp(feed, 0);
  second_stream.insert(second_stream.end(), up.begin(), up.end());
  bmp::testfeed::AppendRoutes(feed, 0, 0, kept, second_stream);
  const auto eor = bmp::testfeed::EndOfRIB(feed, 0);
  second_stream.insert(second_stream.end(), eor.begin(), eor.end());
  Sender second;
  ASSERT_TRUE(second.Connect(port));
  ASSERT_TRUE(send_all(second, second_stream));
  ASSERT_TRUE((*engine2)->WaitForOutput("BGP End-of-RIB sync complete", 60s)) << (*engine2)->Stderr();
  // The sweep runs behind the sync's log line: wait for the stale rows to go, then
  // judge both parts.
  WaitUntil([&] { return count(stale) == 0; }, 20s);
  EXPECT_EQ(count(fresh), kept) << "fresh rows swept\n" << (*engine2)->Stderr().substr(0, 6000);
  EXPECT_EQ(count(stale), 0) << "stale rows kept\n" << (*engine2)->Stderr().substr(0, 6000);
  EXPECT_TRUE((*engine2)->WaitForOutput("reconciled RIB entries against completed dump", 10s));
  EXPECT_TRUE((*srv)->Running());
  EXPECT_TRUE((*engine2)->Running());
}

INSTANTIATE_TEST_SUITE_P(HostClock, BMPClockE2E,
                         ::testing::Values(Offset{"TenMinutesAhead", 600},
                                           Offset{"TenMinutesBehind", -600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lantix::e2e
