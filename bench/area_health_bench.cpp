// Cost of the area cloud overview over a large deployment (500 areas, 20,000 devices,
// live and at a past moment), and of giving a month its event partition when that
// month's rows sit in a large default partition: how long the move takes and how long
// a concurrent event writer waits meanwhile. Needs the PostgreSQL server of
// LANTIX_TEST_DATABASE_URL; each run uses a migrated database of its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/bench_db.h"
#include "bench/bench_size.h"

namespace lantix::store::postgres {
namespace {

// Setup opens a Store and has Fill write the whole topology through it; each benchmark calls Setup
// first and returns at once when there is no store. The two overview benchmarks then read what
// Fill left in Env: the instance ids and, for the past view, a moment chosen to lie after the
// stored snapshots. The partition benchmark needs only the store: it lays out its own rows of
// March 2019 before each timed move and runs a second thread on the same Store. Failures while
// filling travel up as a Status, while those inside a timing loop end that benchmark through
// SkipWithError.
constexpr int kInstances = 10;
constexpr int kAreasPerInstance = 50;  // 500 areas
constexpr int kDevicesPerArea = 40;    // 20,000 devices
// The events lie 10 seconds apart from 1 March, so 200,000 of them cover about 23 days. More than
// about 267,000 would run into April and no longer belong to the one month being moved.
const int kMovedRows = lantix::bench::Sized(200000, 5000);

struct Env {
  std::string admin, url;
  // Null until Setup's callback has opened it, which is what the benchmarks test before they use
  // it.
  std::unique_ptr<Store> store;
  std::vector<std::string> instances;
  // The past moment asked for by BM_AreaCloudOverviewAt; Fill sets it once, after the snapshots
  // are stored.
  Time at{};
};

// Drops the command tag and keeps only success or failure, so a statement that touched no rows
// still counts as Ok.
Status Exec(Store& s, std::string_view sql, const Args& args = Args()) {
  auto tag = s.Exec(Context::Background(), sql, args);
  if (!tag) return Fail(tag.error());
  return Ok();
}

// Works from parent to child, since each insert needs the id of the row above it: network,
// autonomous system, then per instance a routing domain, a protocol instance, areas, devices,
// memberships and links. Ids come back as text and are cast to uuid again in the next statement.
// The first failure ends the filling.
Status Fill(Env& e) {
  Store& s = *e.store;
  const auto bg = Context::Background();
  auto net = s.QueryRow(bg, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  std::string net_id;
  (void)net->Scan(net_id);
  auto as = s.QueryRow(bg, "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                       Args(net_id));
  if (!as) return Fail(as.error());
  std::string as_id;
  (void)as->Scan(as_id);
  for (int i = 0; i < kInstances; ++i) {
    auto rd = s.QueryRow(bg, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, $2) RETURNING id::text",
                         Args(as_id, "rd" + std::to_string(i)));
    if (!rd) return Fail(rd.error());
    std::string rd_id;
    (void)rd->Scan(rd_id);
    auto pi = s.QueryRow(bg,
                         "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                         "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text",
                         Args(rd_id));
    if (!pi) return Fail(pi.error());
    std::string pi_id;
    (void)pi->Scan(pi_id);
    e.instances.push_back(pi_id);
    // Areas 0.0.0.0 .. 0.0.0.49, 40 devices each; the first two devices of every
    // non-backbone area also sit in the backbone (ABRs); 60 links per area, a few down.
    if (auto st = Exec(s,
                       "INSERT INTO area (protocol_instance_id, area_id) "
                       "SELECT $1::uuid, '0.0.0.' || a FROM generate_series(0, $2 - 1) a",
                       Args(pi_id, kAreasPerInstance));
        !st)
      return st;
    if (auto st = Exec(s,
                       "INSERT INTO device (router_id, is_ospf_abr) "
                       "SELECT ('10.' || $1 || '.0.0')::inet + (a * 256 + d), d < 2 "
                       "FROM generate_series(0, $2 - 1) a, generate_series(0, $3 - 1) d",
                       Args(i, kAreasPerInstance, kDevicesPerArea));
        !st)
      return st;
    if (auto st = Exec(s,
                       "INSERT INTO device_area_membership (device_id, area_id) "
                       "SELECT d.id, a.id FROM area a JOIN device d ON d.router_id - ('10.' || $2 || '.0.0')::inet "
                       "  BETWEEN split_part(a.area_id, '.', 4)::int * 256 AND split_part(a.area_id, '.', 4)::int * 256 + 255 "
                       "  AND d.router_id << ('10.' || $2 || '.0.0/16')::inet "
                       "WHERE a.protocol_instance_id = $1::uuid",
                       Args(pi_id, i));
        !st)
      return st;
    // The backbone's own devices are left out because they are members of it already. With two
    // devices from each of the other 49 areas it ends up with 40 + 98 = 138 members.
    if (auto st = Exec(s,
                       "INSERT INTO device_area_membership (device_id, area_id) "
                       "SELECT m.device_id, bb.id FROM device_area_membership m JOIN area a ON a.id = m.area_id "
                       "JOIN device d ON d.id = m.device_id JOIN area bb ON bb.protocol_instance_id = a.protocol_instance_id "
                       "AND bb.area_id = '0.0.0.0' WHERE a.protocol_instance_id = $1::uuid AND a.area_id <> '0.0.0.0' "
                       "AND d.is_ospf_abr",
                       Args(pi_id));
        !st)
      return st;
    // Numbers up to 31 members of the area and joins each to the next, which makes 30 pairs; k
    // doubles them to 60 links. Of each pair's two links, b1 is down and b2 is up.
    if (auto st = Exec(s,
                       "INSERT INTO link (source_device_id, destination_device_id, link_type, state, area_id, segment_key) "
                       "SELECT m1.device_id, m2.device_id, 'point-to-point', CASE WHEN k = 1 THEN 'down' ELSE 'up' END, "
                       "a.id, 'b' || k FROM area a "
                       "CROSS JOIN LATERAL (SELECT device_id, row_number() OVER () r FROM device_area_membership "
                       "  WHERE area_id = a.id LIMIT 31) m1 "
                       "JOIN LATERAL (SELECT device_id, row_number() OVER () r FROM device_area_membership "
                       "  WHERE area_id = a.id LIMIT 31) m2 ON m2.r = m1.r + 1 "
                       "CROSS JOIN generate_series(1, 2) k WHERE a.protocol_instance_id = $1::uuid",
                       Args(pi_id));
        !st)
      return st;
  }
  if (auto st = Exec(s,
                     "INSERT INTO alert_instance (rule_id, area_id, severity, status, summary, entity_key, fired_at) "
                     "SELECT 'a0000000-0000-0000-0000-000000000001', id, 'warning', 'firing', 's', 'e' || id, "
                     "now() - interval '1 hour' FROM area WHERE area_id LIKE '%.7'");
      !st)
    return st;
  if (auto st = Exec(s,
                     "INSERT INTO topology_incident (area_id, severity, root_cause_type, summary, first_event_at, "
                     "last_event_at) SELECT id, 'critical', 'link_down', 's', now() - interval '1 hour', now() "
                     "FROM area WHERE area_id LIKE '%.3'");
      !st)
    return st;
  // One snapshot per area, half an hour ago, from the area's own rows.
  auto areas = s.Query(bg, "SELECT id::text FROM area");
  if (!areas) return Fail(areas.error());
  for (Row r : *areas) {
    std::string area;
    (void)r.Scan(area);
    auto graph = s.GetTopologyGraph(bg, area);
    if (!graph) return Fail(graph.error());
    TopologySnapshot snap;
    snap.AreaID = area;
    snap.TopologyHash = 1;
    snap.TopologyData = *graph;
    if (auto st = s.InsertTopologySnapshot(bg, snap); !st) return st;
  }
  // One statement moves all snapshots to the same time, 20 minutes before the moment set next.
  // Changing either interval must keep the snapshots older than e.at.
  if (auto st = Exec(s, "UPDATE topology_snapshot SET snapshot_time = now() - interval '30 minutes'"); !st) return st;
  e.at = Now() - std::chrono::minutes(10);
  // Gives the planner statistics on the freshly loaded tables before anything is timed.
  return Exec(s, "ANALYZE");
}

Env* Setup(benchmark::State& state) {
  return bench::SharedDatabase<Env>(state, "cloudbench", [](Env& e) -> Status {
    auto st = bench::OpenStore(e.url, 8);
    if (!st) return Fail(st.error());
    e.store = std::move(*st);
    return Fill(e);
  });
}

void BM_AreaCloudOverviewLive(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  size_t areas = 0, abrs = 0;
  for (auto _ : state) {
    auto ov = e->store->GetAreaCloudOverview(Context::Background(), e->instances, false);
    // After SkipWithError the loop has to be left at once, so the counters below are set only by a
    // run without errors.
    if (!ov) {
      state.SkipWithError(ov.error().message().c_str());
      return;
    }
    areas = ov->Areas.size();
    abrs = ov->ABRs.size();
    benchmark::DoNotOptimize(ov->Edges.data());
  }
  state.counters["areas"] = static_cast<double>(areas);
  state.counters["abrs"] = static_cast<double>(abrs);
}
BENCHMARK(BM_AreaCloudOverviewLive)->Unit(benchmark::kMillisecond)->MinTime(lantix::bench::Sized(2.0, 0.01));

void BM_AreaCloudOverviewAt(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  size_t areas = 0, abrs = 0;
  for (auto _ : state) {
    auto ov = e->store->GetAreaCloudOverviewAt(Context::Background(), e->instances, e->at, false);
    if (!ov) {
      state.SkipWithError(ov.error().message().c_str());
      return;
    }
    areas = ov->Areas.size();
    abrs = ov->ABRs.size();
    benchmark::DoNotOptimize(ov->Edges.data());
  }
  state.counters["areas"] = static_cast<double>(areas);
  state.counters["abrs"] = static_cast<double>(abrs);
}
BENCHMARK(BM_AreaCloudOverviewAt)->Unit(benchmark::kMillisecond)->MinTime(lantix::bench::Sized(2.0, 0.01));

// Each iteration: kMovedRows events of a month without partition wait in the default
// partition; EnsureEventPartition makes the month's partition and moves them, while a
// writer keeps storing current events one by one. Reported: the move's time (the
// benchmark's time), the writer's longest single wait and how many writes it made.
void BM_MoveRowsOutOfDefaultPartition(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  Store& s = *e->store;
  const auto bg = Context::Background();
  // Midnight UTC on 11 March, far enough inside the month that no time zone shifts it into another
  // one.
  const Time month = Time(std::chrono::sys_days(std::chrono::year(2019) / 3 / 1)) + std::chrono::hours(240);
  double worst_ms = 0, writes = 0;
  for (auto _ : state) {
    // Dropping the partition made by the previous iteration also removes the rows moved into it.
    // If it stayed, the new rows would go straight there and leave nothing to move.
    state.PauseTiming();
    (void)Exec(s, "DROP TABLE IF EXISTS topology_event_2019_03");
    (void)Exec(s,
               "INSERT INTO topology_event (event_time, area_id, event_type, entity_type, detail) "
               "SELECT '2019-03-01'::timestamptz + i * interval '10 seconds', gen_random_uuid(), 'link_state_changed', "
               "'link', '{\"old_state\":\"up\",\"new_state\":\"down\"}' FROM generate_series(1, $1) i",
               Args(kMovedRows));
    (void)Exec(s, "ANALYZE topology_event_default");
    std::atomic<bool> stop{false};
    std::atomic<int64_t> max_wait_us{0}, n{0};
    std::thread writer([&] {
      TopologyEvent ev;
      ev.AreaID = "00000000-0000-4000-8000-000000000001";
      ev.EventType = "link_state_changed";
      ev.EntityType = "link";
      while (!stop.load()) {
        ev.EventTime = Now();
        auto t0 = std::chrono::steady_clock::now();
        (void)s.InsertTopologyEvents(bg, {ev});
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        // A plain load and store is enough because this thread alone writes the maximum; the
        // benchmark reads it after the join.
        if (us > max_wait_us.load()) max_wait_us = us;
        ++n;
      }
    });
    // Lets the writer get going before the clock starts. The writes of this pause and of the one
    // after the move count in writer_inserts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    auto st = s.EnsureEventPartition(bg, month);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    // Must come before the error check below: returning with the thread still joinable would end
    // the program, and the thread uses locals of this iteration.
    writer.join();
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    worst_ms = std::max(worst_ms, static_cast<double>(max_wait_us.load()) / 1000.0);
    writes += static_cast<double>(n.load());
    // The library expects a running timer at the end of an iteration, and the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.counters["moved_rows"] = kMovedRows;
  state.counters["writer_max_wait_ms"] = worst_ms;
  // The total is divided by the iterations, so 900 writes over 3 iterations show as 300, whereas
  // the longest wait is the maximum over all of them.
  state.counters["writer_inserts"] = benchmark::Counter(writes, benchmark::Counter::kAvgIterations);
}
// The count is fixed because the library would otherwise choose it from the timed part alone and
// repeat the untimed filling as often.
BENCHMARK(BM_MoveRowsOutOfDefaultPartition)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(3, 1));

}  // namespace
}  // namespace lantix::store::postgres

