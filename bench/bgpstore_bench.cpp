// The BGP writers of the store: the RIB upsert of a full table of one peer (1.25
// million rows), the best-path and RIB history writers (transitions per second, each
// transition closing one interval and opening its successor), and the time the
// history tables stay locked while a month partition is created in front of a large
// default partition (detach, create, move, re-attach, which scans the default
// partition). Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_db.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {
namespace {

constexpr size_t kFullTable = 1250000;
constexpr size_t kHistoryIdentities = 3449 * 4;
constexpr int64_t kDefaultPartitionRows = 1000000;

struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string as_id, rd_id, device, target;
  std::vector<std::string> peers;
};

Result<std::string> One(Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

std::string HostPrefix(size_t i) {
  return fmt::format("{}.{}.{}.0/24", 1 + (i >> 16) % 223, (i >> 8) & 255, i & 255);
}

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  auto as = One(st, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                    "RETURNING id::text", Args(*net));
  if (!as) return Fail(as.error());
  env.as_id = *as;
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text",
                Args(env.as_id));
  if (!rd) return Fail(rd.error());
  env.rd_id = *rd;
  auto dev = One(st, "INSERT INTO device (router_id) VALUES ('10.0.0.1') RETURNING id::text");
  if (!dev) return Fail(dev.error());
  env.device = *dev;
  store::BMPTarget t;
  t.Name = "bench";
  t.RouterIP = "10.0.0.1";
  t.ASID = env.as_id;
  t.RoutingDomainID = env.rd_id;
  t.RIBMode = "adj_rib_in_pre";
  t.Enabled = true;
  t.HistoryMode = "full";
  if (auto c = st.CreateBMPTarget(Context::Background(), t); !c) return c;
  env.target = t.ID;
  // The default partition of the peer history filled with open intervals.
  auto filled = st.Exec(Context::Background(),
                        "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                        "state, valid_from) SELECT gen_random_uuid(), $1::uuid, '192.0.2.1', 65001, 'ebgp', 'ipv4', "
                        "'up', now() FROM generate_series(1, $2::bigint)",
                        Args(env.as_id, kDefaultPartitionRows));
  if (!filled) return Fail(filled.error());
  return Ok();
}

Env* Database(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "bgpbench", Fill); }

Result<std::string> NewPeer(Env& env) {
  store::BGPPeer p;
  p.DeviceID = env.device;
  p.ASID = env.as_id;
  p.PeerIP = fmt::format("192.0.2.{}", env.peers.size() + 10);
  p.PeerAS = 65100;
  p.PeerType = "ebgp";
  p.AddressFamily = "ipv4";
  p.State = "up";
  p.BMPTargetID = env.target;
  if (auto st = env.store->UpsertBGPPeer(Context::Background(), p); !st) return Fail(st.error());
  env.peers.push_back(p.ID);
  return p.ID;
}

std::vector<store::BGPRIBEntry> FullTable(const std::string& peer, int variant) {
  std::vector<store::BGPRIBEntry> out(kFullTable);
  for (size_t i = 0; i < kFullTable; ++i) {
    auto& e = out[i];
    e.PeerID = peer;
    e.Prefix = HostPrefix(i);
    e.NextHop = variant ? "192.0.2.2" : "192.0.2.1";
    e.ASPath = "65100 3356 1299 64500";
    e.ASPathLen = 4;
    e.Origin = "igp";
    e.LocalPref = 100;
    e.Communities = "65100:1 65100:2";
    e.OriginAS = 64500;
  }
  return out;
}

// A new peer's full table: every row an insert.
void BM_UpsertBGPRIBEntryBatch_Insert(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = NewPeer(*env);
    if (!peer) {
      state.SkipWithError(peer.error().message().c_str());
      return;
    }
    auto rows = FullTable(*peer, 0);
    state.ResumeTiming();
    if (auto st = env->store->UpsertBGPRIBEntryBatch(Context::Background(), rows); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFullTable));
}
BENCHMARK(BM_UpsertBGPRIBEntryBatch_Insert)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same peer's table again with a changed next hop: every row a conflict update.
void BM_UpsertBGPRIBEntryBatch_Refresh(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  if (env->peers.empty()) {
    state.SkipWithError("needs the insert benchmark first");
    return;
  }
  int variant = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = FullTable(env->peers.front(), variant);
    variant ^= 1;
    state.ResumeTiming();
    if (auto st = env->store->UpsertBGPRIBEntryBatch(Context::Background(), rows); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFullTable));
}
BENCHMARK(BM_UpsertBGPRIBEntryBatch_Refresh)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Every transition changes the path of its identity: one close and one open each.
void BM_RecordBGPBestPathTransitions(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  auto base = std::make_shared<store::BGPBestPath>();
  base->NextHop = "192.0.2.1";
  base->ASPath = "65100 3356 64500";
  base->OriginAS = 64500;
  base->Source = "inferred";
  base->ECMPCount = 1;
  auto other = std::make_shared<store::BGPBestPath>(*base);
  other->NextHop = "192.0.2.2";
  std::vector<store::BGPBestPathTransition> batch(kHistoryIdentities);
  Time at = Now();
  int round = 0;
  for (auto _ : state) {
    at += std::chrono::seconds(1);
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& t = batch[i];
      t.ASID = env->as_id;
      t.RoutingDomainID = env->rd_id;
      t.Prefix = HostPrefix(i);
      t.DeviceID = env->device;
      t.EventTime = at;
      t.New = round % 2 ? other : base;
    }
    ++round;
    auto r = env->store->RecordBGPBestPathTransitions(Context::Background(), batch);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kHistoryIdentities));
}
BENCHMARK(BM_RecordBGPBestPathTransitions)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_RecordBGPRIBEntryTransitions(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  auto base = std::make_shared<store::BGPRIBEntry>();
  base->NextHop = "192.0.2.1";
  base->ASPath = "65100 3356 64500";
  base->ASPathLen = 3;
  base->Origin = "igp";
  auto other = std::make_shared<store::BGPRIBEntry>(*base);
  other->IsBest = true;
  std::vector<store::BGPRIBEntryTransition> batch(kHistoryIdentities);
  Time at = Now();
  int round = 0;
  for (auto _ : state) {
    at += std::chrono::seconds(1);
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& t = batch[i];
      t.ASID = env->as_id;
      t.RoutingDomainID = env->rd_id;
      t.DeviceID = env->device;
      t.PeerIP = "192.0.2.10";
      t.AddressFamily = "ipv4";
      t.PeerAS = 65100;
      t.PeerType = "ebgp";
      t.Prefix = HostPrefix(i);
      t.EventTime = at;
      t.New = round % 2 ? other : base;
    }
    ++round;
    auto r = env->store->RecordBGPRIBEntryTransitions(Context::Background(), batch);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kHistoryIdentities));
}
BENCHMARK(BM_RecordBGPRIBEntryTransitions)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The whole creation of a month partition of bgp_peer_history in one transaction,
// which holds the table's exclusive lock from the detach to the re-attach; the
// re-attach validates all kDefaultPartitionRows open rows of the default partition.
void BM_ReattachLargeDefaultPartition(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  int year = 2040;
  for (auto _ : state) {
    const Time month = std::chrono::sys_days(std::chrono::year(year++) / 1 / 1);
    if (auto st = env->store->ensureValidToPartition(Context::Background(), "bgp_peer_history", month); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["default_rows"] = static_cast<double>(kDefaultPartitionRows);
}
BENCHMARK(BM_ReattachLargeDefaultPartition)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres
