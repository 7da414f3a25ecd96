// The BMP server's side of the hand-off to the engine, against a scripted engine on a
// real nats-server: at most a window of batches outstanding, more as credit comes, a
// second engine's word ignored, and a reported gap resets the session.
#include <gtest/gtest.h>

#include "internal/bmp/testfeed.h"
#include "internal/bmpserver/impl.h"
#include "internal/bmpserver/server_test_support.h"
#include "internal/bus/flow.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {
namespace {

using namespace testing;

class FlowTest : public ServerTest {};

TEST_F(FlowTest, WindowCreditAndGapReset) {
  LANTIX_REQUIRE_NATS(nats_url);
  auto engine = bus::nats::Connect(bg, nats_url, "");
  ASSERT_TRUE(engine) << engine.error().message();
  auto grant = [&](const std::string& id, uint64_t session, uint64_t seq, bool gap) {
    ASSERT_TRUE((*engine)->Publish(bus::kBMPCreditSubject, bus::EncodeFlowCredit({id, session, seq, gap})));
  };
  Target("127.0.0.2", 65010);
  StartServer({});
  grant("engine-1", 0, 0, false);  // an engine greets: sessions keep to its window
  ASSERT_TRUE(Eventually([&] { return !LogLines({"an engine grants credit"}).empty(); }));

  // More than the window and the credit below: a prefix to a batch.
  const uint64_t window = sessionFlow::kWindowItems;
  bmp::testfeed::Feed feed{.peers = 1, .prefixes = static_cast<int>(window) + 2000, .per_update = 1};
  Client cl("127.0.0.2", addr);
  ASSERT_TRUE(cl.Send(bmp::testfeed::Stream(feed)));
  auto batches = [&] { return rec.With("lantix.bgp.rib.").size(); };
  ASSERT_TRUE(rec.WaitFor([&] { return batches() >= window; }, 60s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(batches(), window) << "more than the window went out without credit";
  auto first = bus::ReadFlowPrefix(rec.With("lantix.bgp.rib.").front().second);
  ASSERT_TRUE(first);
  const uint64_t session = first->Session;
  EXPECT_EQ(first->Seq, 1u);

  // Credit for 500 lets exactly 500 more go.
  grant("engine-1", session, 500, false);
  ASSERT_TRUE(rec.WaitFor([&] { return batches() >= window + 500; }, 60s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(batches(), window + 500);

  // Another engine on the bus reports a gap: the session follows engine-1, which
  // granted a moment ago, and goes on.
  grant("engine-2", session, 0, true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv_->Counters().flow_resets, 0u);
  EXPECT_FALSE(cl.ClosedByServer(200ms));

  // Its own engine reports a gap: the session is reset, the loss counted and logged.
  grant("engine-1", session, 600, true);
  EXPECT_TRUE(cl.ClosedByServer(5s));
  EXPECT_TRUE(Eventually([&] { return srv_->Counters().flow_resets == 1; }));
  EXPECT_EQ(LogLines({"the engine missed BGP batches of this session"}).size(), 1u);
  EXPECT_TRUE(rec.With("lantix.bgp.sync.").empty());
  (*engine)->Close();
}

}  // namespace
}  // namespace lantix::bmpserver
