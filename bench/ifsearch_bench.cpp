// Cost of the interface writes and reads the snapshot pipeline and the API make on a
// large inventory: a 10,000-interface area refreshed through the batch upsert (against
// the row-by-row upsert it replaces), the address list read for every snapshot, the
// merged graph of four 500-device areas, and the global search over 2,000 devices and
// 100,000 interfaces. Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// uses a migrated database of its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"
#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/testutil/testutil.h"

namespace lantix::store::postgres {
namespace {

constexpr int kDevices = 2000;
constexpr int kAreas = 4;
constexpr int kAreaInterfaces = 10000;  // the refreshed area: 5 interfaces per device
constexpr int kExtraInterfaces = 90000;  // spread over the other areas, for the search

// Filled by Build and then shared by the benchmarks. The pointers in area_refs lead into
// area_ifaces, so that vector must not grow once they are taken.
struct Env {
  std::string admin, url;
  std::vector<std::string> areas;
  std::unique_ptr<Store> store;
  std::vector<Interface> area_ifaces;  // of areas[0]
  std::vector<Interface*> area_refs;
  std::string error;
};

// Device 1999 becomes 10.7.249.1. Interfaces use the same function for PeerID, so each peer is the
// router ID of an existing device.
std::string RouterID(int i) { return fmt::format("10.{}.{}.1", i / 250, i % 250); }

Status Build(Env& e) {
  auto bg = Context::Background();
  auto s = bench::OpenStore(e.url, 2);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  // Runs a statement that returns a row and hands back its first column as text; the inserts below
  // use it to fetch the new ID.
  auto one = [&](std::string_view sql, const Args& args) -> Result<std::string> {
    auto rows = e.store->QueryRow(bg, sql, args);
    if (!rows) return Fail(rows.error());
    return std::string((*rows)[0].Text(0));
  };
  // One statement creates the whole chain, each insert taking the ID returned by the one before,
  // and yields the ID of the protocol instance that the areas hang from.
  auto pi = one(
      "WITH n AS (INSERT INTO network (name) VALUES ('bench') RETURNING id), "
      "a AS (INSERT INTO autonomous_system (network_id, asn) SELECT id, 65000 FROM n RETURNING id), "
      "r AS (INSERT INTO routing_domain (as_id, name) SELECT id, 'default' FROM a RETURNING id) "
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
      "SELECT id, 'ospfv2', '1' FROM r RETURNING id::text",
      Args());
  if (!pi) return Fail(pi.error());
  for (int a = 0; a < kAreas; ++a) {
    auto area = one("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, $2) RETURNING id::text",
                    Args(*pi, fmt::format("0.0.0.{}", a)));
    if (!area) return Fail(area.error());
    e.areas.push_back(*area);
  }

  std::vector<Device> devices(kDevices);
  std::vector<Device*> refs;
  for (int i = 0; i < kDevices; ++i) {
    devices[i].RouterID = RouterID(i);
    // Every seventh device is an edge one, so device 7 is core-edge-7, which the search for
    // "edge-7" looks for.
    devices[i].Hostname = fmt::format("core-{}-{}", i % 7 == 0 ? "edge" : "agg", i);
    devices[i].Model = i % 3 == 0 ? "mx480" : "asr9k";
  }
  for (auto& d : devices) refs.push_back(&d);
  // Must run before the memberships and interfaces are built, since they read the ID of each
  // device and nothing else here sets it.
  if (auto st = e.store->UpsertDevicesBatch(bg, refs, "ospfv2"); !st) return st;

  // Every device is a member of one of the four areas (500 each) and of the first.
  std::vector<std::string> m_device, m_area;
  for (int i = 0; i < kDevices; ++i) {
    m_device.push_back(devices[i].ID);
    m_area.push_back(e.areas[i % kAreas]);
    // Devices with i % 4 == 0 already have the first area as their own, and a second entry would
    // duplicate the pair. The result is 3,500 rows: 2,000 in the first area and 500 in each of the
    // others.
    if (i % kAreas != 0) {
      m_device.push_back(devices[i].ID);
      m_area.push_back(e.areas[0]);
    }
  }
  auto members = e.store->Exec(bg,
                               "INSERT INTO device_area_membership (device_id, area_id) "
                               "SELECT unnest($1::uuid[]), unnest($2::uuid[])",
                               Args(m_device, m_area));
  // The two arrays have equal length and are unnested in step, so entry n of one pairs with entry
  // n of the other.
  if (!members) return Fail(members.error());

  for (int k = 0; k < kAreaInterfaces; ++k) {
    Interface i;
    i.DeviceID = devices[k % kDevices].ID;
    i.AreaID = e.areas[0];
    i.IPAddress = fmt::format("172.{}.{}.{}", 16 + k / 62500, (k / 250) % 250, k % 250 + 1);
    i.Mask = "255.255.255.252";
    // The peer is the next device, and the last one wraps round to device 0.
    i.PeerID = RouterID((k + 1) % kDevices);
    i.Cost = 10;
    i.LinkType = "point-to-point";
    e.area_ifaces.push_back(i);
  }
  // Pointers are taken in a loop of their own because push_back may move the elements while the
  // vector is still growing.
  for (auto& i : e.area_ifaces) e.area_refs.push_back(&i);
  // This first pass creates the rows, so the timed upserts below meet existing interfaces.
  if (auto st = e.store->UpsertInterfacesBatch(bg, e.area_refs); !st) return st;

  // The rest of the inventory, named like router ports.
  auto extra = e.store->Exec(
      bg,
      "INSERT INTO interface (device_id, area_id, ip_address, if_name, if_alias, link_type) "
      "SELECT d.id, $2::uuid, ('100.64.0.0'::inet + g), 'ge-0/0/' || (g % 48), "
      "'to-' || (g % 997), 'transit' "
      "FROM generate_series(1, $1::integer) g "
      "JOIN LATERAL (SELECT id FROM device ORDER BY id OFFSET (g % 2000) LIMIT 1) d ON true",
      Args(kExtraInterfaces, e.areas[1]));
  if (!extra) return Fail(extra.error());
  // Updates the planner's statistics after the bulk load, so the timed queries are planned for the
  // tables as filled.
  if (auto st = e.store->Exec(bg, "ANALYZE"); !st) return Fail(st.error());
  return Ok();
}

Env* Setup(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "ifsearchbench", Build); }

void BM_UpsertInterfacesBatch10000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    // Each iteration is a transaction of its own, so its begin and end are part of the measured
    // time.
    auto st = e->store->WithTx(bg, [&](store::Store& tx) {
      return tx.UpsertInterfacesBatch(bg, e->area_refs);
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAreaInterfaces);
}
// Wall-clock time is used because the client spends much of a call waiting for the server, which
// its CPU time would not show.
BENCHMARK(BM_UpsertInterfacesBatch10000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same refresh, one statement an interface.
void BM_UpsertInterfaceOneByOne10000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) -> Status {
      for (Interface* i : e->area_refs) {
        // The first failure leaves the callback, which ends the pass; the outer check then stops
        // the benchmark with that message.
        if (auto st = tx.UpsertInterface(bg, *i); !st) return st;
      }
      return Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAreaInterfaces);
}
// The iteration count is set by hand, since a single pass already makes 10,000 upsert calls.
BENCHMARK(BM_UpsertInterfaceOneByOne10000Refresh)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lantix::bench::Sized(3, 1));

void BM_ListInterfaceAddresses100000(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto addrs = e->store->ListInterfaceAddresses(bg);
    if (!addrs) {
      state.SkipWithError(addrs.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(addrs);
  }
  // Counts both loads, 10,000 plus 90,000 rows an iteration, so the reported rate is addresses per
  // second.
  state.SetItemsProcessed(state.iterations() * (kAreaInterfaces + kExtraInterfaces));
}
BENCHMARK(BM_ListInterfaceAddresses100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetTopologyGraphMulti4x500(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto g = e->store->GetTopologyGraphMulti(bg, e->areas);
    if (!g) {
      state.SkipWithError(g.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_GetTopologyGraphMulti4x500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Queries as typed into the search box: a host name fragment, an address, a prefix,
// an interface alias, and text that matches nothing.
void BM_GlobalSearch(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  static const char* kQueries[] = {"edge-7", "172.16.3.1", "100.64.1.0/24", "to-99", "no-such-thing"};
  const std::string query = kQueries[state.range(0)];
  state.SetLabel(query);
  auto bg = Context::Background();
  for (auto _ : state) {
    auto r = e->store->GlobalSearch(bg, query, 10);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
// The range includes both ends and indexes kQueries, so it has to change along with the number of
// queries.
BENCHMARK(BM_GlobalSearch)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text "ge-0/0/1" occurs in 11 of the 48 port names, ge-0/0/1 and ge-0/0/10 to ge-0/0/19,
// which 20,625 of the extra interfaces carry. The interfaces of the refreshed area are given no
// name.
void BM_InterfacesPageSearch(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto page = e->store->ListInterfacesByAreasPaginated(bg, e->areas, "ge-0/0/1", "text", "ifName",
                                                         "asc", 100, 0);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_InterfacesPageSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres
