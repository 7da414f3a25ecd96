// A full table through a stalled engine: a generated BMP stream goes over TCP to
// `lantix bmp-server`, which hands it over the test's nats-server to `lantix engine`
// on the test's PostgreSQL. The engine's RIB table is locked, so its writes wait; the
// stall must travel back to the router — the test's sender sees its socket stop
// taking bytes — and, once the table is free again, every prefix must be stored.
// While the table is locked the engine's waiting connections are also cut, so its
// writes fail and must be written again.
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/bmp/testfeed.h"
#include "internal/e2e/bmp_sender.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

TEST(BMPFlowE2E, StalledEngineHoldsTheRouterAndLosesNothing) {
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string binary = LantixBinary();
  const Context ctx = Context::Background();
  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "bmpflow")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, binary, db.url, os), "");
  auto& st = *os.st;
  const std::string network = "bmpflow" + std::to_string(getpid());
  auto target = SeedFeedTarget(ctx, st, network, 600);
  ASSERT_TRUE(target) << target.error().message();

  Lab lab("bmpflow");
  ASSERT_TRUE(lab.Reset());
  auto server_yaml = lab.WriteServerConfig(db.url, nats_url);
  ASSERT_TRUE(server_yaml) << server_yaml.error().message();
  auto engine = lab.StartEngine(*server_yaml);
  ASSERT_TRUE(engine) << engine.error().message();
  const int port = FreeTCPPort();
  ASSERT_GT(port, 0);
  auto srv = StartBMPServer(lab, {.node = "", .db_url = db.url, .nats_url = nats_url, .listen = fmt::format("127.0.0.1:{}", port),
                                  .allowed_cidrs = "127.0.0.0/8", .log_level = "info"});
  ASSERT_TRUE(srv) << srv.error().message();
  ASSERT_TRUE((*srv)->WaitForOutput("an engine grants credit", 30s)) << (*srv)->Stderr();

  // The table the engine writes RIB rows to is locked before the first byte.
  auto holder = store::postgres::testing::OpenStore(db.url);
  ASSERT_TRUE(holder);
  std::promise<void> locked;
  std::atomic<bool> release{false};
  std::thread lock_thread([&] {
    auto s = holder->WithTx(ctx, [&](store::Store& tx) -> Status {
      auto& pg = dynamic_cast<store::postgres::Store&>(tx);
      if (auto l = pg.Exec(ctx, "LOCK TABLE bgp_rib_entry IN ACCESS EXCLUSIVE MODE", {}); !l) return Fail(l.error());
      locked.set_value();
      for (int i = 0; i < 600 && !release; ++i) (void)pg.Exec(ctx, "SELECT pg_sleep(0.1)", {});
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
  });
  locked.get_future().wait();

  // 300,000 prefixes one to an UPDATE: far more than every queue on the way holds.
  bmp::testfeed::Feed feed{.peers = 1, .prefixes = 300000, .per_update = 1};
  const auto stream = bmp::testfeed::Stream(feed);
  Sender router;
  ASSERT_TRUE(router.Connect(port));
  size_t sent = 0;
  ASSERT_TRUE(router.SendUntilStuck(stream, sent, 5s));
  ASSERT_LT(sent, stream.size()) << "the router was never held back";
  // Held: while the table stays locked the socket stops again before the end.
  ASSERT_TRUE(router.SendUntilStuck(stream, sent, 3s));
  EXPECT_LT(sent, stream.size()) << "the socket kept taking bytes";
  const size_t held_at = sent;

  // The engine's connections that wait for the table are cut: their writes fail.
  auto cut = st.QueryRow(ctx,
                         "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
                         "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()",
                         {});
  ASSERT_TRUE(cut) << cut.error().message();
  int64_t cut_n = 0;
  ASSERT_TRUE(cut->Scan(cut_n));
  EXPECT_GE(cut_n, 1);
  RecordProperty("held_at_bytes", std::to_string(held_at));
  RecordProperty("stream_bytes", std::to_string(stream.size()));
  std::this_thread::sleep_for(2s);
  release = true;
  lock_thread.join();

  // The rest of the stream goes once the engine takes it again.
  auto until = std::chrono::steady_clock::now() + 180s;
  while (sent < stream.size() && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(router.SendUntilStuck(stream, sent, 1s));
  }
  ASSERT_EQ(sent, stream.size()) << "the router stayed held after the engine resumed";

  auto count = [&](const char* table) -> int64_t {
    auto row = st.QueryRow(ctx, fmt::format("SELECT count(*) FROM {}", table), {});
    int64_t n = -1;
    if (row) (void)row->Scan(n);
    return n;
  };
  int64_t rib = 0, best = 0;
  for (auto t = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < t;) {
    rib = count("bgp_rib_entry");
    best = count("bgp_best_path");
    if (rib >= feed.prefixes && best >= feed.prefixes) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(rib, feed.prefixes) << (*engine)->Stderr().substr(0, 4000);
  EXPECT_EQ(best, feed.prefixes);
  // Nothing was lost or reset on the way, and the writes that failed were made again.
  const std::string bmp_log = (*srv)->Stderr(), eng_log = (*engine)->Stderr();
  for (const char* bad : {"missed BGP batches", "not published", "not queued", "withholding"}) {
    EXPECT_EQ(bmp_log.find(bad), std::string::npos) << bad;
    EXPECT_EQ(eng_log.find(bad), std::string::npos) << bad;
  }
  // The engine takes every BGP subject on one subscription; while it is stalled that
  // subscription can overflow on a loaded machine (seen once under CI). Whatever it
  // dropped, no route was lost: every row is stored above and no gap or reset was
  // logged. Which subjects overflowed is printed for the record.
  std::istringstream lines(eng_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("slow consumer") != std::string::npos) std::cerr << "engine: " << line << "\n";
  }
  EXPECT_EQ(eng_log.find("never arrived"), std::string::npos);
  EXPECT_EQ(eng_log.find("failed to persist BGP best-path deltas"), std::string::npos);
  EXPECT_NE(eng_log.find("writing them again"), std::string::npos);
  EXPECT_TRUE((*srv)->WaitForOutput("initial RIB dump complete", 30s));
}

}  // namespace
}  // namespace lantix::e2e
