// Snapshot records through the running engine: the per-collector content gate, the
// per-area graph gate, and the graph hash remembered across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/bus/area_key.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;
using testing::Eventually;

class SnapshotRecords : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> seq{0};
    network_ = "records-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  }

  bus::TopologySnapshotEvent Snapshot(std::vector<std::string> rids, std::string collector) {
    bus::TopologySnapshotEvent evt;
    evt.Type = std::string(bus::kTopologySnapshotType);
    evt.Timestamp = Now();
    evt.CollectorID = std::move(collector);
    evt.Network = network_;
    evt.ASN = 65001;
    evt.Domain = "core";
    evt.Protocol = "ospfv2";
    evt.ProcessID.value = "1";
    evt.AreaID = "0.0.0.0";
    evt.Devices = std::vector<bus::SnapshotDevice>{};
    for (auto& r : rids) {
      bus::SnapshotDevice d;
      d.RouterID = r;
      evt.Devices->push_back(d);
    }
    evt.Links = std::vector<bus::SnapshotLink>{};
    return evt;
  }

  void MakeCollector(const std::string& name) {
    store::CollectorConfig c;
    c.Name = name;
    c.Enabled = true;
    c.Config = nlohmann::json::object();
    auto home = store_->EnsureHierarchy(
        ctx_, store::HierarchySpec{network_ + "-home", 65001, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
    ASSERT_TRUE(home) << home.error().message();
    c.AreaID = home->AreaID;
    ASSERT_TRUE(store_->CreateCollectorConfig(ctx_, c));
  }

  // Router IDs are global: the devices go with the test, so a repeated run starts clean.
  void TearDown() override {
    Stop();
    if (store_) {
      for (const char* rid : {"172.36.0.1", "172.36.0.2"}) {
        if (auto d = store_->GetDeviceByRouterID(Context::Background(), rid)) (void)store_->DeleteDevice(Context::Background(), d->ID);
      }
    }
    EngineFixture::TearDown();
  }

  int64_t Rows(const std::string& area) {
    auto rows = store_->QueryRow(ctx_, "SELECT count(*) FROM topology_snapshot WHERE area_id = $1::uuid",
                                 store::postgres::Args(area));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoll(std::string((*rows)[0].Text(0))) : -1;
  }

  size_t Tasks(const std::string& area, std::string_view what) {
    return writer_->Matching({what, area}).size();
  }

  std::string network_;
};

TEST_F(SnapshotRecords, OneRowPerGraphChangeWhicheverCollectorTriggersIt) {
  const std::string c1 = network_ + "-c1", c2 = network_ + "-c2";
  MakeCollector(c1);
  MakeCollector(c2);
  Build();
  Start();

  auto s1 = Snapshot({"172.36.0.1", "172.36.0.2"}, c1);
  s1.Links->push_back(bus::SnapshotLink{"172.36.0.1", "172.36.0.2", 10, 10, "point-to-point", "up", ""});
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{s1, nullptr}));
  const std::string area = engine_->cachedAreaUUID(snapshotAreaKey(s1)).value_or("");
  ASSERT_FALSE(area.empty());
  ASSERT_TRUE(Eventually([&] { return Rows(area) == 1; })) << writer_->All();

  // The same content again from the same collector starts no task at all.
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{s1, nullptr}));
  // A second collector's overlapping snapshot (other content, same merged graph)
  // starts a task that ends at the graph gate.
  auto s2 = Snapshot({"172.36.0.1", "172.36.0.2"}, c2);
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{s2, nullptr}));
  ASSERT_TRUE(Eventually([&] { return Tasks(area, "topology snapshot skipped: merged graph unchanged") == 1; }))
      << writer_->All();
  EXPECT_EQ(Rows(area), 1);

  // A real change of the graph writes the next row.
  auto s3 = s1;
  (*s3.Links)[0].CostBtoA = 20;
  ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{s3, nullptr}));
  ASSERT_TRUE(Eventually([&] { return Rows(area) == 2; })) << writer_->All();
  EXPECT_EQ(Tasks(area, "topology snapshot skipped: merged graph unchanged"), 1u);
  auto latest = store_->GetLatestSnapshotHash(ctx_, area);
  ASSERT_TRUE(latest);
  EXPECT_EQ(engine_->pipeline().cachedGraphHash(area), *latest);

  // A restarted engine remembers the last row: the same snapshot writes none.
  auto [ctx2, cancel2] = Context::WithCancel(ctx_);
  auto fresh = NewEngine(*bus_, *store_, nullptr, 90, log_);
  Status run2 = Ok();
  std::thread runner2([&] { run2 = fresh->Run(ctx2); });
  ASSERT_TRUE(Eventually([&] { return writer_->Matching({"engine started"}).size() == 2; }));
  EXPECT_EQ(fresh->pipeline().cachedGraphHash(area), *latest);
  ASSERT_TRUE(fresh->applySnapshot(ctx_, snapshotWork{s3, nullptr}));
  ASSERT_TRUE(Eventually([&] { return Tasks(area, "topology snapshot skipped: merged graph unchanged") == 2; }))
      << writer_->All();
  EXPECT_EQ(Rows(area), 2);
  cancel2();
  runner2.join();
  EXPECT_TRUE(run2);
}

}  // namespace
}  // namespace lantix::engine
