// Snapshot records through the running engine: the per-collector content gate, the
// per-area graph gate, and the graph hash remembered across a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/bus/area_key.h"
#include "internal/engine/engine_test_support.h"
#include "internal/engine/snapshot_records.h"

#include <nlohmann/json.hpp>
#include <algorithm>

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
      for (const std::string& rid : rids_) {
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
  std::vector<std::string> rids_{"172.36.0.1", "172.36.0.2"};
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

// A record built from what each snapshot wrote is the area as read back: new rows,
// renewals, a changed cost, a re-keyed and a bound link, a link marked down, stubs
// and interfaces gone, an ifIndex row, management addresses. The check compares each
// built record with the read-back; the newest stored row is compared here too. A
// snapshot without devices (whose memberships phase 1 does not read) reads back.
TEST_F(SnapshotRecords, BuiltRecordIsTheAreaReadBack) {
  // The check is on for this engine whether or not the test command turned it on.
  const char* was = std::getenv("LANTIX_CHECK_SNAPSHOT_RECORDS");
  const std::string before = was ? was : "";
  if (before.empty()) ::setenv("LANTIX_CHECK_SNAPSHOT_RECORDS", "1", 1);
  Build();
  if (before.empty()) ::unsetenv("LANTIX_CHECK_SNAPSHOT_RECORDS");
  Start();
  rids_ = {"172.36.0.1", "172.36.0.2", "172.36.0.3"};

  auto base = Snapshot({"172.36.0.1", "172.36.0.2"}, "");
  for (auto& d : *base.Devices) {
    d.ManagementIP = d.RouterID;
    d.ManagementIPSource = "loopback";
  }
  base.Links->push_back(bus::SnapshotLink{"172.36.0.1", "172.36.0.2", 10, 10, "point-to-point", "up", "10.9.0.0/31"});
  base.StubNets = std::vector<bus::SnapshotStub>{{"172.36.0.1/32", "172.36.0.1", 0},
                                                 {"10.9.0.0/31", "172.36.0.1", 10},
                                                 {"10.9.0.0/31", "172.36.0.2", 10}};
  base.Interfaces = {{"172.36.0.1", "10.9.0.0", "255.255.255.254", "172.36.0.2", "", 10, "point-to-point", 0, ""},
                     {"172.36.0.2", "10.9.0.1", "255.255.255.254", "172.36.0.1", "", 10, "point-to-point", 7, ""}};

  auto grown = base;  // a third router and link, a cost and a mask changed
  grown.Devices->push_back(bus::SnapshotDevice{});
  grown.Devices->back().RouterID = "172.36.0.3";
  grown.Links->push_back(bus::SnapshotLink{"172.36.0.2", "172.36.0.3", 5, 5, "point-to-point", "up", ""});
  (*grown.Links)[0].CostAtoB = 12;
  grown.StubNets->push_back({"172.36.0.3/32", "172.36.0.3", 0});
  grown.Interfaces[1].Mask = "255.255.255.252";

  auto shrunk = grown;  // the new link, a stub and an interface gone again
  shrunk.Links->pop_back();
  shrunk.StubNets->erase(shrunk.StubNets->begin());
  shrunk.Interfaces.pop_back();

  auto empty = Snapshot({}, "");

  struct Step {
    const char* name;
    const bus::TopologySnapshotEvent* evt;
    bool readBack;
  };
  const Step steps[] = {{"first", &base, false},   {"grown", &grown, false}, {"shrunk", &shrunk, false},
                        {"renewed", &shrunk, false}, {"no devices", &empty, true}};
  std::string area;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t checks = engine_->pipeline().recordChecks();
    const uint64_t readBacks = engine_->pipeline().recordReadBacks();
    auto evt = *step.evt;
    evt.Timestamp = Now();
    ASSERT_TRUE(engine_->applySnapshot(ctx_, snapshotWork{evt, nullptr}));
    ASSERT_TRUE(engine_->waitSnapshotTasks(evt, std::chrono::seconds(30)));
    area = engine_->cachedAreaUUID(snapshotAreaKey(evt)).value_or("");
    ASSERT_FALSE(area.empty());
    EXPECT_EQ(engine_->pipeline().recordReadBacks() - readBacks, step.readBack ? 1u : 0u);
    if (step.readBack) continue;
    EXPECT_EQ(engine_->pipeline().recordChecks(), checks + 1);
    EXPECT_EQ(engine_->pipeline().recordMismatches(), 0u) << writer_->All();

    // The stored row, when this step wrote one, is the read-back too.
    if (step.evt == &shrunk && std::string(step.name) == "renewed") continue;  // same graph hash: no row
    auto stored = store_->GetNearestSnapshot(ctx_, area, Now() + std::chrono::hours(1));
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_TRUE(stored->TopologyData);
    auto back = store_->GetTopologyGraph(ctx_, area);
    ASSERT_TRUE(back);
    auto ifaces = store_->ListInterfacesByAreas(ctx_, {area});
    ASSERT_TRUE(ifaces);
    back->Interfaces = std::move(*ifaces);
    sortLikeReadBack(*back);
    store::TopologyGraph got = *stored->TopologyData;
    sortLikeReadBack(got);  // the stored document's lists as jsonb keeps them
    EXPECT_EQ(nlohmann::ordered_json(got).dump(), nlohmann::ordered_json(*back).dump());
  }
  // The link the shrunk snapshot left out went down, and the other one with the
  // snapshot without devices: the records above saw both marks.
  auto links = store_->ListLinksByArea(ctx_, area);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 2u);
  EXPECT_EQ(std::count_if(links->begin(), links->end(), [](const store::Link& l) { return l.State == "down"; }), 2);
}

}  // namespace
}  // namespace lantix::engine
