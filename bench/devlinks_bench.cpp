// Cost of one area's device and link writes as the snapshot pipeline makes them: a
// 2,000-device, 8,000-link area refreshed through the batch upserts (against the
// link-by-link upsert they replace), a full link-to-interface binding run over the
// area's 10,000 interfaces, and the read of the area's links. Needs the PostgreSQL
// server of LANTIX_TEST_DATABASE_URL; each run uses a migrated database of its own.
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
constexpr int kNeighbours = 2;  // on each side of a ring: 4 links out of every device

std::string RouterID(int i) { return fmt::format("10.{}.{}.1", i / 250, i % 250); }

struct Env {
  std::string admin, url, area;
  std::unique_ptr<Store> store;
  std::vector<Device> devices;
  std::vector<Device*> device_refs;
  std::vector<Link> links;
  std::vector<Link*> link_refs;
  std::string error;
};

Status Build(Env& e) {
  auto bg = Context::Background();
  auto s = bench::OpenStore(e.url, 2);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  auto one = [&](std::string_view sql, const Args& args) -> Result<std::string> {
    auto rows = e.store->QueryRow(bg, sql, args);
    if (!rows) return Fail(rows.error());
    return std::string((*rows)[0].Text(0));
  };
  auto net = one("INSERT INTO network (name) VALUES ('bench') RETURNING id::text", Args());
  if (!net) return Fail(net.error());
  auto as = one("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) RETURNING id::text",
                Args(*net));
  if (!as) return Fail(as.error());
  auto rd = one("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') RETURNING id::text",
                Args(*as));
  if (!rd) return Fail(rd.error());
  auto pi = one("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
                Args(*rd));
  if (!pi) return Fail(pi.error());
  auto area = one("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') "
                  "RETURNING id::text",
                  Args(*pi));
  if (!area) return Fail(area.error());
  e.area = *area;

  e.devices.resize(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    e.devices[i].RouterID = RouterID(i);
    e.devices[i].Hostname = fmt::format("r{}", i);
    e.devices[i].IsOSPFABR = i % 50 == 0;
  }
  for (auto& d : e.devices) e.device_refs.push_back(&d);
  if (auto st = e.store->UpsertDevicesBatch(bg, e.device_refs, "ospfv2"); !st) return st;

  // A ring in which every device reaches two neighbours on each side: each ordered
  // pair is one point-to-point link with an interface at its source end that
  // records the far router as its peer. 2,000 interfaces without a peer complete the
  // 10,000.
  std::vector<std::string> if_device, if_ip, if_peer, if_type;
  for (int i = 0; i < kDevices; ++i) {
    for (int step = -kNeighbours; step <= kNeighbours; ++step) {
      if (step == 0) continue;
      int j = (i + step + kDevices) % kDevices;
      Link l;
      l.SourceDeviceID = e.devices[i].ID;
      l.DestDeviceID = e.devices[j].ID;
      l.AreaID = e.area;
      l.LinkType = "point-to-point";
      l.State = "up";
      l.CostForward = 10;
      l.CostReverse = 10;
      e.links.push_back(l);
      if_device.push_back(e.devices[i].ID);
      if_ip.push_back(fmt::format("172.{}.{}.{}", 16 + i / 250, i % 250, step + 10));
      if_peer.push_back(RouterID(j));
      if_type.push_back("point-to-point");
    }
    if_device.push_back(e.devices[i].ID);
    if_ip.push_back(fmt::format("192.168.{}.{}", i / 250, i % 250));
    if_peer.push_back("");
    if_type.push_back("loopback");
  }
  for (auto& l : e.links) e.link_refs.push_back(&l);
  if (auto st = e.store->UpsertLinksBatch(bg, e.link_refs); !st) return st;
  auto ins = e.store->Exec(bg,
                           "INSERT INTO interface (device_id, area_id, ip_address, peer_id, link_type) "
                           "SELECT d, $4::uuid, ip, NULLIF(p, '')::inet, t "
                           "FROM unnest($1::uuid[], $2::inet[], $3::text[], $5::text[]) AS v(d, ip, p, t)",
                           Args(if_device, if_ip, if_peer, e.area, if_type));
  if (!ins) return Fail(ins.error());
  return Ok();
}

Env* Setup(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "devlinksbench", Build); }

void BM_UpsertDevicesBatch2000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) {
      return tx.UpsertDevicesBatch(bg, e->device_refs, "ospfv2");
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_UpsertDevicesBatch2000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpsertLinksBatch8000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) {
      return tx.UpsertLinksBatch(bg, e->link_refs);
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e->links.size()));
}
BENCHMARK(BM_UpsertLinksBatch8000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same refresh, one statement a link.
void BM_UpsertLinkOneByOne8000Refresh(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) -> Status {
      for (Link* l : e->link_refs) {
        if (auto st = tx.UpsertLink(bg, *l); !st) return st;
      }
      return Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e->links.size()));
}
BENCHMARK(BM_UpsertLinkOneByOne8000Refresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// A full binding run: every link end bound by its recorded peer the first time,
// then kept (point-to-point bindings survive) on every later run.
void BM_BindLinkInterfacesArea(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto st = e->store->WithTx(bg, [&](store::Store& tx) -> Status {
      auto n = tx.BindLinkInterfaces(bg, e->area);
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e->links.size()));
}
BENCHMARK(BM_BindLinkInterfacesArea)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListLinksByArea8000(benchmark::State& state) {
  Env* e = Setup(state);
  if (!e->store) return;
  auto bg = Context::Background();
  for (auto _ : state) {
    auto links = e->store->ListLinksByArea(bg, e->area);
    if (!links) {
      state.SkipWithError(links.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(links);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e->links.size()));
}
BENCHMARK(BM_ListLinksByArea8000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres
