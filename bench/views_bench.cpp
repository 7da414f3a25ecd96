// The OSPF protocol views on a large area (2,000 routers, 10,000 stub networks, 5,000
// inter-area, 500 ASBR and 5,000 external routes, one stored header per LSA): the
// rebuild of the link-state database from rows in memory (header lookup, router,
// network, summary and external LSAs, sort, cap) with the bytes it allocates per LSA,
// the interface merge, and GET /lsdb end to end through the handler against
// PostgreSQL (LANTIX_TEST_DATABASE_URL; a database of its own, dropped at exit).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <new>

#include "bench/bench_db.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/views_handler.h"

namespace {

// Bytes allocated by this thread while counting.
thread_local bool counting = false;
thread_local size_t counted = 0;

}  // namespace

void* operator new(size_t n) {
  if (counting) counted += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace lantix::api::handlers {
namespace {

constexpr int kDevices = 2000;
constexpr int kStubs = 10000;
constexpr int kInterArea = 5000;
constexpr int kASBR = 500;
constexpr int kExternal = 5000;
constexpr int kSegment = 10;  // routers per transit segment

std::string Addr(int base, int i) { return fmt::format("{}.{}.{}.{}", base, i >> 16 & 255, i >> 8 & 255, i & 255); }
std::string Prefix(int base, int i) { return fmt::format("{}.{}.{}.0/24", base, i >> 8 & 255, i & 255); }
std::string UUID(int kind, int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, i); }

// The area's rows as the store returns them, with one header per LSA.
struct Rows {
  std::vector<store::Device> devices;
  std::vector<store::Interface> interfaces;
  std::vector<store::StubNetwork> stubs;
  std::vector<store::InterAreaRoute> inter_area;
  std::vector<store::ASBREntry> asbr;
  std::vector<store::ExternalRouteEvidence> external;
  std::vector<store::LSDBHeader> headers;
  int64_t lsas = 0;
};

const Rows& AreaRows() {
  static const Rows rows = [] {
    Rows r;
    const std::string area = UUID(1, 0);
    const Time now = Now();
    auto header = [&](int type, std::string id, std::string adv) {
      store::LSDBHeader h;
      h.AreaID = area;
      h.LSAType = type;
      h.LSID = std::move(id);
      h.AdvRouter = std::move(adv);
      h.SeqNumber = 0x80000001;
      h.Checksum = 0x1234;
      h.UpdatedAt = now;
      r.headers.push_back(std::move(h));
    };
    for (int i = 0; i < kDevices; ++i) {
      store::Device d;
      d.ID = UUID(2, i);
      d.RouterID = Addr(10, i + 1);
      d.Hostname = fmt::format("router-{}", i);
      r.devices.push_back(d);
      header(1, d.RouterID, d.RouterID);
      // One interface on the segment of its group, whose first router is the DR.
      store::Interface f;
      f.DeviceID = d.ID;
      f.AreaID = area;
      f.IPAddress = fmt::format("172.{}.{}.{}", 16 + i / kSegment / 256, i / kSegment % 256, i % kSegment + 1);
      f.Mask = "255.255.255.0";
      f.PeerID = Addr(10, i / kSegment * kSegment + 1);
      f.LinkType = "transit";
      f.Cost = 10;
      f.IfName = "eth0";
      r.interfaces.push_back(f);
      if (i % kSegment == 0) header(2, f.IPAddress, f.PeerID);
    }
    for (int i = 0; i < kStubs; ++i) {
      store::StubNetwork s;
      s.Network = Prefix(20 + i / 65536, i);
      s.DeviceID = r.devices[i % kDevices].ID;
      s.Cost = i % 100;
      s.AreaID = area;
      r.stubs.push_back(s);
    }
    for (int i = 0; i < kInterArea; ++i) {
      store::InterAreaRoute ia;
      ia.Network = Prefix(30, i);
      ia.AdvRouter = r.devices[(i % 40) * 50].RouterID;
      ia.Metric = i % 1000;
      ia.AreaID = area;
      r.inter_area.push_back(ia);
      header(3, ia.Network.substr(0, ia.Network.find('/')), ia.AdvRouter);
    }
    for (int i = 0; i < kASBR; ++i) {
      store::ASBREntry e;
      e.ASBRID = Addr(40, i);
      e.AdvRouter = r.devices[(i % 40) * 50].RouterID;
      e.Metric = i;
      e.AreaID = area;
      r.asbr.push_back(e);
      header(4, e.ASBRID, e.AdvRouter);
    }
    for (int i = 0; i < kExternal; ++i) {
      store::ExternalRouteEvidence x;
      x.Network = Prefix(50, i);
      x.AdvRouter = r.devices[(i % 100) * 20].RouterID;
      x.MetricType = 1 + i % 2;
      x.Metric = i % 500;
      x.AreaID = area;
      x.AreaType = "normal";
      x.AreaTypeSource = "unknown";
      r.external.push_back(x);
      header(5, x.Network.substr(0, x.Network.find('/')), x.AdvRouter);
    }
    r.lsas = kDevices + kDevices / kSegment + kInterArea + kASBR + kExternal;
    return r;
  }();
  return rows;
}

LSDBInputs Inputs(const Rows& r) {
  LSDBInputs in;
  in.devices = &r.devices;
  in.interfaces = &r.interfaces;
  in.stubs = &r.stubs;
  in.inter_area = &r.inter_area;
  in.asbr = &r.asbr;
  in.external = &r.external;
  in.headers = {&r.headers};
  in.name_mode = "hostname";
  in.lsa_limit = 500;
  return in;
}

// The rebuild alone, before any JSON: goal at least 2 million LSAs a second on one
// core and at most 256 bytes allocated per LSA.
void BM_LSDBRebuildInMemory(benchmark::State& state) {
  const Rows& r = AreaRows();
  const LSDBInputs in = Inputs(r);
  size_t bytes = 0;
  for (auto _ : state) {
    counted = 0;
    counting = true;
    LSDBResult out = buildLSDB(in);
    counting = false;
    bytes = counted;
    benchmark::DoNotOptimize(out.router_lsas.data());
  }
  state.SetItemsProcessed(state.iterations() * r.lsas);
  state.counters["lsas"] = static_cast<double>(r.lsas);
  state.counters["bytes_per_lsa"] = static_cast<double>(bytes) / static_cast<double>(r.lsas);
}
BENCHMARK(BM_LSDBRebuildInMemory)->Unit(benchmark::kMillisecond);

// The answer's JSON of the capped lists, for scale.
void BM_LSDBResponseJSON(benchmark::State& state) {
  const Rows& r = AreaRows();
  const LSDBResult out = buildLSDB(Inputs(r));
  const Time now = Now();
  for (auto _ : state) benchmark::DoNotOptimize(encodeJSON(lsdbResponseJSON(out, "", now)).size());
}
BENCHMARK(BM_LSDBResponseJSON)->Unit(benchmark::kMillisecond);

// The interface merge: goal at least 5 million rows a second on one core. Every port
// has an IPv4 and an IPv6 row.
void BM_MergeInterfaces(benchmark::State& state) {
  std::vector<store::Interface> rows;
  std::unordered_map<std::string, std::string> labels = {{UUID(1, 0), "0.0.0.0"}};
  for (int i = 0; i < 10000; ++i) {
    store::Interface f;
    f.ID = UUID(3, i);
    f.DeviceID = UUID(2, i / 8 % kDevices);
    f.AreaID = UUID(1, 0);
    const int port = i / 2;
    f.IfName = fmt::format("Gi0/{}", port % 8);
    f.IfIndex = port % 8 + 1;
    f.IPAddress = i % 2 ? fmt::format("2001:db8::{:x}", port) : Addr(10, port);
    f.Mask = i % 2 ? "/64" : "255.255.255.252";
    f.Cost = 10 + i % 3;
    rows.push_back(std::move(f));
  }
  for (auto _ : state) {
    // The handler hands over the rows the store read; the copy is not the merge's.
    state.PauseTiming();
    std::vector<store::Interface> page = rows;
    state.ResumeTiming();
    auto merged = mergeInterfaces(page, labels);
    benchmark::DoNotOptimize(merged.data());
    // Freeing the page and the answer is the caller's, after the JSON is written.
    state.PauseTiming();
    merged = {};
    page = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}
BENCHMARK(BM_MergeInterfaces)->Unit(benchmark::kMicrosecond);

// ---- GET /lsdb against PostgreSQL ----

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string area;
  std::unique_ptr<Groups> groups;
};

Result<std::string> One(store::postgres::Store& s, std::string_view sql, const store::postgres::Args& args) {
  auto row = s.QueryRow(Context::Background(), sql, args);
  if (!row) return Fail(row.error());
  std::string v;
  if (auto st = row->Scan(v); !st) return Fail(st.error());
  return v;
}

Status Fill(Env& e) {
  using store::postgres::Args;
  auto s = bench::OpenStore(e.url, 4);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  store::postgres::Store& st = *e.store;
  auto bg = Context::Background();
  auto chain = st.EnsureHierarchy(bg, store::HierarchySpec{"bench", 65000, "default", "global", "ospfv2", "1", "ipv4",
                                                           "0.0.0.0", "normal"});
  if (!chain) return Fail(chain.error());
  e.area = chain->AreaID;
  const Rows& r = AreaRows();
  std::vector<std::string> rids;
  for (const auto& d : r.devices) rids.push_back(d.RouterID);
  // Devices, memberships, stubs and routes in set statements; the rows' own device
  // IDs are replaced by the database's.
  for (std::string_view sql : {
           "INSERT INTO device (router_id, hostname) SELECT rid, 'router-' || (n - 1) FROM unnest($1::inet[]) WITH "
           "ORDINALITY AS t(rid, n)",
           "INSERT INTO device_area_membership (device_id, area_id, role) SELECT id, $2::uuid, 'internal' "
           "FROM device WHERE router_id = ANY($1::inet[])",
       }) {
    if (auto x = st.Exec(bg, sql, sql.find("$2") == std::string_view::npos ? Args(rids) : Args(rids, e.area)); !x)
      return Fail(x.error());
  }
  auto ids = st.Query(bg, "SELECT id::text, host(router_id) FROM device ORDER BY router_id", Args());
  if (!ids) return Fail(ids.error());
  std::unordered_map<std::string, std::string> id_of;
  for (auto row : *ids) {
    std::string id, rid;
    if (auto x = row.Scan(id, rid); !x) return x;
    id_of[rid] = id;
  }
  auto routes = e.store->WithTx(bg, [&](store::Store& tx) -> Status {
    std::vector<store::StubNetwork> stubs = r.stubs;
    std::vector<store::StubNetwork*> sp;
    for (size_t i = 0; i < stubs.size(); ++i) {
      stubs[i].DeviceID = id_of[r.devices[i % kDevices].RouterID];
      stubs[i].AreaID = e.area;
      sp.push_back(&stubs[i]);
    }
    if (auto x = tx.UpsertStubNetworksBatch(bg, sp); !x) return x;
    std::vector<store::InterAreaRoute> ia = r.inter_area;
    std::vector<store::InterAreaRoute*> ip;
    for (auto& v : ia) {
      v.DeviceID = id_of[v.AdvRouter];
      v.AreaID = e.area;
      ip.push_back(&v);
    }
    if (auto x = tx.UpsertInterAreaRoutesBatch(bg, ip); !x) return x;
    std::vector<store::ASBREntry> asbr = r.asbr;
    std::vector<store::ASBREntry*> ap;
    for (auto& v : asbr) {
      v.DeviceID = id_of[v.AdvRouter];
      v.AreaID = e.area;
      ap.push_back(&v);
    }
    if (auto x = tx.UpsertASBREntriesBatch(bg, ap); !x) return x;
    std::vector<store::ExternalRoute> ext;
    std::vector<store::ExternalRoute*> xp;
    ext.reserve(r.external.size());
    for (const auto& v : r.external) {
      store::ExternalRoute x = v;
      x.DeviceID = id_of[v.AdvRouter];
      x.AreaID = e.area;
      ext.push_back(std::move(x));
    }
    for (auto& x : ext) xp.push_back(&x);
    return tx.UpsertExternalRoutesBatch(bg, xp);
  });
  if (!routes) return routes;
  // One header per LSA, written as the collector would.
  if (auto x = st.Exec(bg,
                       "INSERT INTO lsdb_header (area_id, lsa_type, ls_id, adv_router, seq_number, ls_age, checksum) "
                       "SELECT $1::uuid, 1, host(router_id), host(router_id), 2147483649, 1, 4660 FROM device "
                       "UNION ALL SELECT $1::uuid, 3, host(network), host(adv_router), 2147483649, 1, 4660 FROM "
                       "inter_area_route WHERE area_id = $1::uuid "
                       "UNION ALL SELECT $1::uuid, 4, host(asbr_id), host(adv_router), 2147483649, 1, 4660 FROM "
                       "asbr_entry WHERE area_id = $1::uuid "
                       "UNION ALL SELECT $1::uuid, 5, host(network), host(adv_router), 2147483649, 1, 4660 FROM "
                       "external_route WHERE area_id = $1::uuid",
                       Args(e.area));
      !x) {
    return Fail(x.error());
  }
  auth::Config cfg;
  cfg.JWTSecret = "views-bench-signing-key-32-bytes";
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  e.groups = std::make_unique<Groups>(*e.store, cfg, logging::Logger(quiet));
  return Ok();
}

// Goal: at most 100 ms per request (default cap of 500 per LSA type).
void BM_GetLSDBPostgres(benchmark::State& state) {
  Env* e = bench::SharedDatabase<Env>(state, "viewsbench", Fill);
  if (!e->store) return;
  const std::string query = "area_id=" + e->area + "&lsa_limit=" + std::to_string(state.range(0));
  size_t body = 0;
  for (auto _ : state) {
    Request req;
    req.method = "GET";
    req.query = query;
    Response res;
    e->groups->Of<ViewsHandler>().GetLSDB(req, res);
    if (res.Status() != 200) {
      state.SkipWithError(res.body.c_str());
      break;
    }
    body = res.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(body);
}
BENCHMARK(BM_GetLSDBPostgres)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::api::handlers


namespace lantix::api::handlers {
namespace {

// Where the request's time goes: each read of GET /lsdb alone, one after another, in
// milliseconds (the handler runs them side by side).
void BM_GetLSDBReads(benchmark::State& state) {
  Env* e = bench::SharedDatabase<Env>(state, "viewsbench", Fill);
  if (!e->store) return;
  auto bg = Context::Background();
  const std::vector<std::string> ids = {e->area};
  std::map<std::string, double> ms;
  auto timed = [&](const char* name, auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fn();
    benchmark::DoNotOptimize(r);
    ms[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    timed("devices", [&] { return e->store->ListDevicesOfAreas(bg, ids).has_value(); });
    timed("interfaces", [&] { return e->store->ListInterfacesByAreas(bg, ids).has_value(); });
    timed("stubs", [&] { return e->store->ListStubNetworksByAreas(bg, ids).has_value(); });
    timed("inter_area", [&] { return e->store->ListInterAreaRoutesByAreas(bg, ids).has_value(); });
    timed("asbr", [&] { return e->store->ListASBREntriesByAreas(bg, ids).has_value(); });
    timed("external", [&] { return e->store->ListExternalRouteEvidence(bg, ids, Time{}).has_value(); });
    timed("headers", [&] { return e->store->ListLSDBHeaders(bg, e->area).has_value(); });
    timed("truncated", [&] { return e->store->CountLSDBTruncatedAreas(bg, ids).has_value(); });
  }
  for (const auto& [k, v] : ms) state.counters[k + "_ms"] = v / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetLSDBReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::api::handlers
