/*
 * Checks the bounded snapshot queue and the area key on their own, then the engine's worker pool
 * by publishing JSON messages to a test bus. The engine tests install an observer that records,
 * delays, blocks or throws, and then poll for the outcome, since delivery runs on other threads.
 * Several use collector_config_version as a sequence number to prove order. Expected workers are
 * computed from the area key with the same index function the dispatcher uses.
 */
#include "internal/engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/bus/area_key.h"
#include "internal/bus/json.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;
using testing::Eventually;

// Only the type and area are filled in, which is enough to tell queued items apart.
snapshotWork Work(std::string area) {
  snapshotWork w;
  w.evt.Type = std::string(bus::kTopologySnapshotType);
  w.evt.AreaID = std::move(area);
  return w;
}

// Capacity is two, so the third push has to block until a Pop makes room, and a fourth is released
// only by cancelling.
TEST(SnapshotQueue, FullQueueMakesThePusherWaitAndCancelDropsTheItem) {
  SnapshotQueue q(2);
  auto root = Context::WithCancel(Context::Background());
  ASSERT_TRUE(q.Push(root.first, Work("a")));
  ASSERT_TRUE(q.Push(root.first, Work("b")));

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    pushed = q.Push(root.first, Work("c"));
  });
  // Gives the producer time to reach its wait. A thread that starts late cannot fail the check;
  // only a push that returns too early can.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed.load());  // still waiting for room
  auto first = q.Pop(root.first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->evt.AreaID, "a");
  // The Pop freed one place, so the producer finishes and the queue holds two items again, b and
  // c.
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Size(), 2u);

  // With the queue full again, cancelling releases a waiting producer and drops its item.
  std::atomic<int> result{-1};
  // The result stays -1 while Push is blocked, then becomes 1 for stored or 0 for refused.
  std::thread blocked([&] { result = q.Push(root.first, Work("d")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  root.second();
  blocked.join();
  EXPECT_EQ(result.load(), 0);
  // Items b and c are still queued, yet Pop returns nothing because it looks at the context first.
  EXPECT_FALSE(q.Pop(root.first));  // a cancelled consumer gets nothing
}

// A missing address family leaves an empty field between two colons instead of taking a default,
// so the two events below have different keys although all else is equal.
TEST(SnapshotAreaKey, EmptyAddressFamilyStaysEmpty) {
  bus::TopologySnapshotEvent a;
  a.Network = "core";
  a.ASN = 0;
  a.Domain = "d";
  a.Protocol = "ospfv3";
  a.ProcessID = "1";
  a.AreaID = "0";
  bus::TopologySnapshotEvent b = a;
  b.AddressFamily = "ipv4";
  EXPECT_EQ(snapshotAreaKey(a), "core:0:d:ospfv3:1::0");
  EXPECT_EQ(snapshotAreaKey(b), "core:0:d:ospfv3:1:ipv4:0");
}

// One observer call; seq carries the snapshot's collector_config_version.
struct Seen {
  size_t worker;
  std::string key;
  int seq;
};

// Publishes 30 rounds over six areas, 180 snapshots in all. Each area must arrive complete, on a
// single worker, with its sequence numbers running from 1 to 30.
TEST_F(EngineFixture, SnapshotsOfOneAreaReachTheSameWorkerInOrder) {
  std::mutex mu;
  std::vector<Seen> seen;
  Build({WithSnapshotObserver([&](size_t worker, const bus::TopologySnapshotEvent& evt) {
    // A slow worker makes the queues fill, so the delivery has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu);
    seen.push_back({worker, snapshotAreaKey(evt), evt.CollectorConfigVersion});
  })});
  Start();

  const std::vector<std::string> areas = {"0.0.0.0", "0.0.0.1", "0.0.0.2", "0.0.0.3", "0.0.0.4", "0.0.0.5"};
  const int per_area = 30;
  // The rounds are the outer loop, so messages of different areas interleave and order within an
  // area is not just a result of publishing it in one block.
  for (int i = 0; i < per_area; ++i) {
    for (const auto& area : areas) {
      bus::Json j = {{"type", "topology.snapshot"}, {"collector_id", "c1"},    {"collector_config_version", i + 1},
                     {"network", "core"},          {"asn", 65000},             {"domain", "backbone"},
                     {"protocol", "ospfv2"},       {"process_id", "1"},        {"address_family", "ipv4"},
                     {"area_id", area},            {"devices", bus::Json::array()}, {"links", bus::Json::array()}};
      ASSERT_TRUE(bus_->Publish("lantix.topology.core.65000.backbone.ospfv2-1-ipv4.area-" + area, j.dump()));
    }
    // Halfway through, at i = 15, one cut-off JSON text goes out. It must be counted as malformed
    // once and must not disturb the snapshots around it.
    if (i == per_area / 2) {
      ASSERT_TRUE(bus_->Publish("lantix.topology.core.x", "{\"type\":"));
    }
  }
  const size_t total = areas.size() * per_area;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == total;
  }, std::chrono::milliseconds(20000))) << seen.size();
  EXPECT_EQ(engine_->malformed(), 1u);

  std::lock_guard lock(mu);
  std::map<std::string, std::vector<Seen>> by_area;
  for (const auto& s : seen) by_area[s.key].push_back(s);
  ASSERT_EQ(by_area.size(), areas.size());
  std::set<size_t> workers_used;
  for (const auto& [key, list] : by_area) {
    ASSERT_EQ(list.size(), static_cast<size_t>(per_area)) << key;
    size_t want = bus::WorkerIndex(key, kSnapshotWorkers);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].worker, want) << key;
      EXPECT_EQ(list[i].seq, static_cast<int>(i) + 1) << key;
    }
    workers_used.insert(want);
  }
  EXPECT_GT(workers_used.size(), 1u);  // the areas spread over more than one worker
}

// The observer throws on version 3, which ends the inner worker loop. The restarted worker must
// carry on with versions 4 to 6 from the same queue.
TEST_F(EngineFixture, CrashedWorkerResumesOnItsOwnQueueInOrder) {
  std::mutex mu;
  std::vector<Seen> seen;
  Build({WithSnapshotObserver([&](size_t worker, const bus::TopologySnapshotEvent& evt) {
    if (evt.CollectorConfigVersion == 3) throw std::runtime_error("processing fault");
    std::lock_guard lock(mu);
    seen.push_back({worker, snapshotAreaKey(evt), evt.CollectorConfigVersion});
  })});
  Start();
  for (int i = 1; i <= 6; ++i) {
    bus::Json j = {{"type", "topology.snapshot"}, {"collector_id", "c1"}, {"collector_config_version", i},
                   {"network", "core"}, {"asn", 1}, {"domain", "d"}, {"protocol", "isis"}, {"process_id", 1},
                   {"address_family", "ipv4"}, {"area_id", "49.0001"}};
    ASSERT_TRUE(bus_->Publish("lantix.topology.core.1.d.isis-1-ipv4.area-49.0001", j.dump()));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // Five of the six: version 3 throws before it is recorded.
    return seen.size() == 5;
  }, std::chrono::milliseconds(20000))) << writer_->All();  // symbolising the crash stack can be slow
  EXPECT_EQ(writer_->Matching({"recovered panic, restarting worker", "processing fault", "snapshot-worker"}).size(),
            1u);
  std::lock_guard lock(mu);
  // The messages carry process_id as a number, while the key holds it as text.
  const size_t want = bus::WorkerIndex("core:1:d:isis:1:ipv4:49.0001", kSnapshotWorkers);
  const int order[] = {1, 2, 4, 5, 6};  // the item in hand at the crash is lost
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].worker, want);
    EXPECT_EQ(seen[i].seq, order[i]);
  }
}

// The observer holds the worker on its first snapshot until release is set, so the queue behind it
// fills and the bus delivery has to wait.
TEST_F(EngineFixture, FullQueueHoldsBackOnlyItsSubscriptionAndLosesNothing) {
  std::atomic<bool> release{false};
  Build({WithSnapshotObserver([&](size_t, const bus::TopologySnapshotEvent&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  })});
  Start();
  // With a queue depth of 16 this is 1 + 16 + 3 = 20 snapshots.
  const int total = 1 + static_cast<int>(kSnapshotQueueDepth) + 3;  // one in hand, a full queue, three waiting
  for (int i = 0; i < total; ++i) {
    bus::Json j = {{"type", "topology.snapshot"}, {"collector_id", "c1"}, {"collector_config_version", i + 1},
                   {"network", "core"}, {"asn", 1}, {"domain", "d"}, {"protocol", "ospfv2"},
                   {"process_id", "1"}, {"address_family", "ipv4"}, {"area_id", "0.0.0.1"}};
    ASSERT_TRUE(bus_->Publish("lantix.topology.core.1.d.ospfv2-1-ipv4.area-0.0.0.1", j.dump()));
  }
  // The worker is stuck on its first item; the other feeds still flow.
  ASSERT_TRUE(bus_->Publish("lantix.heartbeat",
                            R"({"type":"area.heartbeat","collector_id":"c1","network":"core","asn":1,)"
                            R"("domain":"d","protocol":"ospfv2","process_id":"1","address_family":"ipv4","areas":[]})"));
  ASSERT_TRUE(Eventually([&] { return engine_->received(Feed::kHeartbeat) == 1; }));
  // A snapshot is counted as received before it is pushed, so the one blocked in Push is included:
  // 1 + 16 + 1 = 18.
  ASSERT_TRUE(Eventually([&] { return engine_->received(Feed::kTopology) == 1 + kSnapshotQueueDepth + 1; }));
  // Leaves time for a 19th delivery to show up if the full queue did not hold the subscription
  // back.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine_->snapshotsTaken(), 1u);
  // Decoded and waiting for room: the 18th; the last two are still with the bus.
  EXPECT_EQ(engine_->received(Feed::kTopology), 1 + kSnapshotQueueDepth + 1);

  release = true;
  EXPECT_TRUE(Eventually([&] { return engine_->snapshotsTaken() == static_cast<uint64_t>(total); }));
  EXPECT_EQ(engine_->received(Feed::kTopology), static_cast<uint64_t>(total));
}

// The snapshot has two devices and one link, so the device and link counters must read 2 and 1,
// with no error counted.
TEST_F(EngineFixture, WorkerRecordsEachSnapshotInTheMetricSet) {
  metrics::Registry registry;
  auto em = metrics::NewEngineMetrics(registry);
  ASSERT_TRUE(em) << em.error().message();
  Build({}, em->get());
  Start();
  bus::Json j = {{"type", "topology.snapshot"}, {"collector_id", "c1"}, {"network", "core"}, {"asn", 1},
                 {"domain", "d"}, {"protocol", "ospfv2"}, {"process_id", "1"}, {"address_family", "ipv4"},
                 {"area_id", "0.0.0.7"},
                 {"devices", {{{"router_id", "10.0.0.1"}}, {{"router_id", "10.0.0.2"}}}},
                 {"links", {{{"router_a", "10.0.0.1"}, {"router_b", "10.0.0.2"}}}}};
  ASSERT_TRUE(bus_->Publish("lantix.topology.core.1.d.ospfv2-1-ipv4.area-0.0.0.7", j.dump()));
  ASSERT_TRUE(Eventually([&] { return engine_->snapshotsTaken() == 1; }));
  // snapshotsTaken rises before processing and the metrics are set after it, so the metric text
  // needs its own polling.
  ASSERT_TRUE(Eventually([&] {
    return registry.Expose().find("lantix_engine_snapshots_total{area=\"0.0.0.7\"} 1") != std::string::npos;
  })) << registry.Expose();
  std::string text = registry.Expose();
  EXPECT_NE(text.find("lantix_engine_devices_processed_total 2"), std::string::npos) << text;
  EXPECT_NE(text.find("lantix_engine_links_processed_total 1"), std::string::npos) << text;
  EXPECT_NE(text.find("lantix_engine_snapshot_errors_total 0"), std::string::npos) << text;
  Stop();  // the workers end before the metric set goes
}

// The first call gets the status from a real run through the worker; the second shows what an
// ended context gives.
TEST_F(EngineFixture, ApplySnapshotReturnsTheWorkersResult) {
  Build();
  Start();
  auto work = Work("0.0.0.9");
  work.evt.Network = "apply-result";
  work.evt.Protocol = "ospfv2";
  work.evt.ASN = 65000;
  auto applied = engine_->applySnapshot(ctx_, work);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
  // Only the derived context is cancelled. Push then refuses the item, Wait ends without a result,
  // and the caller gets the context's error while the engine keeps running on ctx_.
  auto [short_ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto st = engine_->applySnapshot(short_ctx, Work("0.0.0.9"));
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace lantix::engine
