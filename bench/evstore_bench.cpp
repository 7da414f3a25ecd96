// Cost of the history stores on their hot paths: storing a batch of topology events
// in one statement, reading cursor pages of one area's events, and the historical
// views' nearest-snapshot read across many areas and the device-area look-up at a
// past time. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run uses a
// migrated database of its own.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "bench/bench_db.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

// Also the largest argument of the nearest-snapshot benchmark and the number of areas the device
// look-up must find, so the three change together.
constexpr int kSnapshotAreas = 200;
// Kept below 256 because the index becomes the last octet of a router address in Fill.
constexpr int kDevicesPerGraph = 50;
// Events lie one second apart, so this is also the span in seconds of the paged area, and half of
// it is where the cursor page starts.
constexpr int kPagedEvents = 50000;

// The area and device ids are bare UUIDs: Fill inserts no area or device rows, only the events and
// snapshots that mention them.
struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string paged_area;                // kPagedEvents events
  std::vector<std::string> snapshot_areas;  // three snapshots each
  std::string device_id;                 // in every area's newest graph
};

// Asks the server for a random UUID. A failed query or scan leaves the id empty.
std::string NewUUID(Store& s) {
  auto rows = s.QueryRow(Context::Background(), "SELECT gen_random_uuid()::text");
  std::string id;
  if (rows) (void)rows->Scan(id);
  return id;
}

// Apart from the area, only the time differs between events: index 0 falls on second 1,800,000,000
// and index 25,000 on 1,800,025,000, so the order by time is the order of i.
TopologyEvent Event(const std::string& area, int i) {
  TopologyEvent e;
  e.AreaID = area;
  e.CollectorID = "bench";
  e.EventType = "link_state_changed";
  e.EntityType = "link";
  e.RouterID = "10.0.0.1";
  e.EventTime = Time(std::chrono::seconds(1'800'000'000 + i));
  *e.Detail = {{"old_state", "up"}, {"new_state", "down"}, {"router_a", "10.0.0.1"},
              {"router_b", "10.0.0.2"}};
  return e;
}

bool Fill(Env& e) {
  const auto bg = Context::Background();
  e.paged_area = NewUUID(*e.store);
  // Splits the 50,000 events into six statements of 8,000 and a last one of 2,000, where std::min
  // stops the batch at the total.
  for (int start = 0; start < kPagedEvents; start += 8000) {
    std::vector<TopologyEvent> batch;
    for (int i = start; i < std::min(kPagedEvents, start + 8000); ++i) batch.push_back(Event(e.paged_area, i));
    if (!e.store->InsertTopologyEvents(bg, batch)) return false;
  }
  e.device_id = NewUUID(*e.store);
  // One graph is built here and stored unchanged in each area and version, so a look-up by device
  // finds the same content everywhere.
  TopologyGraph g;
  for (int i = 0; i < kDevicesPerGraph; ++i) {
    Device d;
    // The device at index 25 gets the id that the look-up benchmark searches for; the other 49 are
    // random and never asked for.
    d.ID = i == kDevicesPerGraph / 2 ? e.device_id : NewUUID(*e.store);
    d.RouterID = "10.1.0." + std::to_string(i);
    g.Devices.push_back(d);
  }
  for (int a = 0; a < kSnapshotAreas; ++a) {
    e.snapshot_areas.push_back(NewUUID(*e.store));
    for (int v = 0; v < 3; ++v) {
      // The hash is simply the version 0, 1 or 2 and is not derived from the graph, which is the
      // same in all three.
      TopologySnapshot s{.AreaID = e.snapshot_areas.back(), .TopologyHash = v, .TopologyData = g};
      if (!e.store->InsertTopologySnapshot(bg, s)) return false;
    }
  }
  return true;
}

// Joins opening the store and filling it into one setup step. Fill reports only success or
// failure, so its false becomes an internal error here.
Env* Setup(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "evstorebench", [](Env& e) -> Status {
    auto s = bench::OpenStore(e.url, 8);
    if (!s) return Fail(s.error());
    e.store = std::move(*s);
    if (!Fill(e)) return Fail(Code::kInternal, "filling the benchmark database failed");
    return Ok();
  });
}

// One statement per batch; items are events.
void BM_InsertTopologyEvents(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  // A new area for each run keeps these rows out of paged_area, whose event count the paging
  // benchmarks rely on.
  const std::string area = NewUUID(*e->store);
  // Built before the loop, so only the insert is timed. The same events are stored again in each
  // iteration, and the table grows by one batch every time.
  std::vector<TopologyEvent> batch;
  for (int i = 0; i < state.range(0); ++i) batch.push_back(Event(area, i));
  for (auto _ : state) {
    auto st = e->store->InsertTopologyEvents(bg, batch);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertTopologyEvents)->Arg(1)->Arg(100)->Arg(1000)->Arg(8191)->Unit(benchmark::kMicrosecond);

// A cursor page of the area's history deep in it, as the event list's "more" button.
void BM_ListTopologyEventsCursorPage(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  // The cursor stands at the middle second of the 50,000. The highest possible UUID serves as the
  // tie-breaker, so an event on exactly that second still sorts before the cursor and belongs to
  // the page.
  EventFilter f{.CursorPagination = true,
                .Before = EventPagePosition{Time(std::chrono::seconds(1'800'000'000 + kPagedEvents / 2)),
                                            "ffffffff-ffff-ffff-ffff-ffffffffffff"},
                .AreaID = e->paged_area,
                .Limit = state.range(0)};
  for (auto _ : state) {
    auto page = e->store->ListTopologyEvents(bg, f);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->Records.data());
  }
  // Counts one item more than the limit for each page, so a limit of 50 is reported as 51 items.
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_ListTopologyEventsCursorPage)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

// An offset page with its count, as the first page of the event list.
void BM_ListTopologyEventsOffsetPage(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  // Cursor paging stays at its default here, and the answer's Total is what the loop consumes.
  EventFilter f{.AreaID = e->paged_area, .Limit = 50};
  for (auto _ : state) {
    auto page = e->store->ListTopologyEvents(bg, f);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->Total);
  }
}
BENCHMARK(BM_ListTopologyEventsOffsetPage)->Unit(benchmark::kMicrosecond);

// The historical views: every area's graph at a moment, decoded whole.
void BM_GetNearestSnapshotMulti(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  // Takes the first areas of the list. The argument must not exceed kSnapshotAreas, or the end
  // iterator would pass the end of the vector.
  std::vector<std::string> areas(e->snapshot_areas.begin(), e->snapshot_areas.begin() + state.range(0));
  // An hour ahead of the clock, so the snapshots stored during setup lie before the moment asked
  // for.
  const Time at = Now() + std::chrono::hours(1);
  for (auto _ : state) {
    auto got = e->store->GetNearestSnapshotMulti(bg, areas, at);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetNearestSnapshotMulti)->Arg(1)->Arg(20)->Arg(kSnapshotAreas)->Unit(benchmark::kMicrosecond);

// The validators: newest hashes only, never the graphs.
void BM_GetLatestSnapshotHashMulti(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  for (auto _ : state) {
    auto got = e->store->GetLatestSnapshotHashMulti(bg, e->snapshot_areas);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->size());
  }
  state.SetItemsProcessed(state.iterations() * kSnapshotAreas);
}
BENCHMARK(BM_GetLatestSnapshotHashMulti)->Unit(benchmark::kMicrosecond);

// The device is in each of the 200 areas' graphs, so this is the look-up at its widest: no area
// can be ruled out.
void BM_ListAreaIDsForDeviceAt(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  const auto bg = Context::Background();
  const Time at = Now() + std::chrono::hours(1);
  for (auto _ : state) {
    auto got = e->store->ListAreaIDsForDeviceAt(bg, e->device_id, at);
    // The count is checked as well as the error, because a look-up that missed areas would do less
    // work and give a flattering time. The message tells the two cases apart.
    if (!got || got->size() != static_cast<size_t>(kSnapshotAreas)) {
      state.SkipWithError(got ? "device missing from some areas" : got.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ListAreaIDsForDeviceAt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix::store::postgres
