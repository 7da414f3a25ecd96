// The BGP writers of the store: the RIB upsert of a full table of one peer (1.25
// million rows), the best-path and RIB history writers (transitions per second, each
// transition closing one interval and opening its successor), and the time the
// history tables stay locked while a month partition is created in front of a large
// default partition (detach, create, move, re-attach, which scans the default
// partition). Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
//
// The RIB upserts run twice, each side on a database of its own with the same schema:
// "one_writer" is the store on a pool of one connection, so the chunks of a batch go one
// after another (the writer as it was, and the way a caller's transaction runs them);
// the other side has a pool of 16, so the store writes up to 8 chunks at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {
namespace {

const size_t kFullTable = lantix::bench::Sized<size_t>(1250000, 12500);
constexpr size_t kHistoryIdentities = 3449 * 4;
const int64_t kDefaultPartitionRows = lantix::bench::Sized<int64_t>(1000000, 10000);

struct Side {
  Store* store = nullptr;
  std::string as_id, rd_id, device, target;
  std::vector<std::string> peers;
};

struct Env {
  std::string admin, url, single_url;
  std::unique_ptr<Store> store, single_store;
  Side after, single;
  std::string as_id, rd_id, device, target;
};

Result<std::string> One(Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

// Seconds of CPU the server processes of the store's database have used so far, read
// from /proc (the server runs on this machine for the benchmarks). On a shared machine
// the elapsed time also counts the time the server waited for a CPU; this does not.
double ServerCPUSeconds(Store& s) {
  auto rows = s.Query(Context::Background(),
                      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND backend_type = "
                      "'client backend'");
  if (!rows) return 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const Row& r : *rows) {
    int64_t pid = 0;
    if (!r.Scan(pid)) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stod(f);
      if (i == 15) stime = std::stod(f);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

std::string HostPrefix(size_t i) {
  return fmt::format("{}.{}.{}.0/24", 1 + (i >> 16) % 223, (i >> 8) & 255, i & 255);
}

Status FillSide(Store& st, Side& side) {
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  auto as = One(st, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                    "RETURNING id::text", Args(*net));
  if (!as) return Fail(as.error());
  side.as_id = *as;
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text",
                Args(side.as_id));
  if (!rd) return Fail(rd.error());
  side.rd_id = *rd;
  auto dev = One(st, "INSERT INTO device (router_id) VALUES ('10.0.0.1') RETURNING id::text");
  if (!dev) return Fail(dev.error());
  side.device = *dev;
  store::BMPTarget t;
  t.Name = "bench";
  t.RouterIP = "10.0.0.1";
  t.ASID = side.as_id;
  t.RoutingDomainID = side.rd_id;
  t.RIBMode = "adj_rib_in_pre";
  t.Enabled = true;
  t.HistoryMode = "full";
  if (auto c = st.CreateBMPTarget(Context::Background(), t); !c) return c;
  side.target = t.ID;
  return Ok();
}

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 16);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  env.after.store = env.store.get();
  if (auto f = FillSide(st, env.after); !f) return f;
  env.as_id = env.after.as_id;
  env.rd_id = env.after.rd_id;
  env.device = env.after.device;
  env.target = env.after.target;
  // The default partition of the peer history filled with open intervals.
  auto filled = st.Exec(Context::Background(),
                        "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                        "state, valid_from) SELECT gen_random_uuid(), $1::uuid, '192.0.2.1', 65001, 'ebgp', 'ipv4', "
                        "'up', now() FROM generate_series(1, $2::bigint)",
                        Args(env.as_id, kDefaultPartitionRows));
  if (!filled) return Fail(filled.error());

  env.single_url = testutil::CreateTestDatabase(env.admin, "bgpbench_single");
  static Env* self = &env;
  std::atexit([] {
    if (self->single_store) self->single_store->Close();
    testutil::DropTestDatabase(self->admin, self->single_url);
  });
  auto b = bench::OpenStore(env.single_url, 1);
  if (!b) return Fail(b.error());
  env.single_store = std::move(*b);
  env.single.store = env.single_store.get();
  return FillSide(*env.single.store, env.single);
}

Env* Database(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "bgpbench", Fill); }

Result<std::string> NewPeer(Side& side) {
  store::BGPPeer p;
  p.DeviceID = side.device;
  p.ASID = side.as_id;
  p.PeerIP = fmt::format("192.0.2.{}", side.peers.size() + 10);
  p.PeerAS = 65100;
  p.PeerType = "ebgp";
  p.AddressFamily = "ipv4";
  p.State = "up";
  p.BMPTargetID = side.target;
  if (auto st = side.store->UpsertBGPPeer(Context::Background(), p); !st) return Fail(st.error());
  side.peers.push_back(p.ID);
  return p.ID;
}

Status Upsert(Side& side, std::vector<store::BGPRIBEntry>& rows) {
  return side.store->UpsertBGPRIBEntryBatch(Context::Background(), rows);
}

Side& SideOf(Env& env, const benchmark::State& state) { return state.range(0) ? env.single : env.after; }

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

// A new peer's full table: every row an insert. Argument 1: one writer, 0: the store's writers.
void BM_UpsertBGPRIBEntryBatch_Insert(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  Side& side = SideOf(*env, state);
  double server_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = NewPeer(side);
    if (!peer) {
      state.SkipWithError(peer.error().message().c_str());
      return;
    }
    auto rows = FullTable(*peer, 0);
    const double cpu0 = ServerCPUSeconds(*side.store);
    state.ResumeTiming();
    if (auto st = Upsert(side, rows); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    server_cpu += ServerCPUSeconds(*side.store) - cpu0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFullTable));
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpsertBGPRIBEntryBatch_Insert)
    ->ArgName("one_writer")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The same peer's table again with a changed next hop: every row a conflict update.
// Two rounds, so that the second meets the row versions the first left behind.
void BM_UpsertBGPRIBEntryBatch_Refresh(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  Side& side = SideOf(*env, state);
  if (side.peers.empty()) {
    state.SkipWithError("needs the insert benchmark first");
    return;
  }
  int variant = 1;
  double server_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = FullTable(side.peers.front(), variant);
    variant ^= 1;
    const double cpu0 = ServerCPUSeconds(*side.store);
    state.ResumeTiming();
    if (auto st = Upsert(side, rows); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    server_cpu += ServerCPUSeconds(*side.store) - cpu0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFullTable));
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(state.iterations());
  auto pages = One(*side.store, "SELECT (pg_relation_size('bgp_rib_entry') / 8192)::text");
  if (pages) state.counters["table_pages"] = std::stod(*pages);
}
BENCHMARK(BM_UpsertBGPRIBEntryBatch_Refresh)
    ->ArgName("one_writer")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(lantix::bench::Sized(2, 1))
    ->UseRealTime();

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
BENCHMARK(BM_RecordBGPBestPathTransitions)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(10, 1))->UseRealTime();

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
BENCHMARK(BM_RecordBGPRIBEntryTransitions)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(10, 1))->UseRealTime();

// One full table of one peer written as the engine's writer writes it: kLanes lanes,
// each a thread with the prefixes of its own group in order and its own pooled
// connection, one transaction per kLaneTxRows rows (a best path and a RIB row per
// prefix), as the engine's writer commits a lane's deltas. Argument 0: a first load
// (a new device and peer, so every row is new); 1: the same table again, every row
// already stored (run after 0). Reports the server's CPU besides the elapsed time,
// which on a shared machine also counts the time the server waited for a CPU.
constexpr size_t kLanes = 8;
constexpr size_t kLaneTxRows = 8 * 1024;
const size_t kLanePrefixes = lantix::bench::Sized<size_t>(1000000, 10000);

void BM_FullTableLanes(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  Side& side = env->after;
  static std::string device, peer;
  const bool again = state.range(0) != 0;
  if (again && device.empty()) {
    state.SkipWithError("needs the first load first");
    return;
  }
  double server_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!again) {
      auto dev = One(*side.store, "INSERT INTO device (router_id) VALUES ('10.0.0.2') RETURNING id::text");
      if (!dev) {
        state.SkipWithError(dev.error().message().c_str());
        return;
      }
      device = *dev;
      auto p = NewPeer(side);
      if (!p) {
        state.SkipWithError(p.error().message().c_str());
        return;
      }
      peer = *p;
    }
    // Each lane's transactions, built before the clock starts.
    std::vector<std::vector<std::pair<std::vector<store::BGPBestPath>, std::vector<store::BGPRIBEntry>>>> lanes(kLanes);
    for (size_t i = 0; i < kLanePrefixes; ++i) {
      auto& txs = lanes[i % kLanes];
      if (txs.empty() || txs.back().first.size() * 2 >= kLaneTxRows) txs.emplace_back();
      store::BGPBestPath b;
      b.ASID = side.as_id;
      b.RoutingDomainID = side.rd_id;
      b.Prefix = HostPrefix(i);
      b.DeviceID = device;
      b.NextHop = again ? "192.0.2.2" : "192.0.2.1";
      b.OriginAS = 64500;
      b.ASPath = "65100 3356 1299 64500";
      b.LocalPref = 100;
      b.SourcePeerID = peer;
      b.Source = "inferred";
      b.ECMPCount = 1;
      b.DecidingStep = "only_path";
      txs.back().first.push_back(std::move(b));
      store::BGPRIBEntry e;
      e.PeerID = peer;
      e.Prefix = HostPrefix(i);
      e.NextHop = again ? "192.0.2.2" : "192.0.2.1";
      e.ASPath = "65100 3356 1299 64500";
      e.ASPathLen = 4;
      e.Origin = "igp";
      e.LocalPref = 100;
      e.OriginAS = 64500;
      e.IsBest = true;
      txs.back().second.push_back(std::move(e));
    }
    const double cpu0 = ServerCPUSeconds(*side.store);
    state.ResumeTiming();
    std::vector<std::optional<Error>> failed(kLanes);
    std::vector<std::thread> threads;
    for (size_t l = 0; l < kLanes; ++l) {
      threads.emplace_back([&, l] {
        for (auto& [best, rib] : lanes[l]) {
          auto st = side.store->WithTx(Context::Background(), [&](store::Store& tx) -> Status {
            if (auto s = tx.UpsertBGPBestPathBatch(Context::Background(), best); !s) return s;
            return tx.UpsertBGPRIBEntryBatch(Context::Background(), rib);
          });
          if (!st) {
            failed[l] = st.error();
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    for (const auto& f : failed) {
      if (f) {
        state.SkipWithError(f->message().c_str());
        return;
      }
    }
    server_cpu += ServerCPUSeconds(*side.store) - cpu0;
    auto rows = One(*side.store, "SELECT count(*)::text FROM bgp_best_path WHERE device_id = $1::uuid", Args(device));
    if (!rows || std::stoull(*rows) != kLanePrefixes) state.SkipWithError("best paths missing");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kLanePrefixes));
  state.counters["server_cpu_s"] = server_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullTableLanes)
    ->ArgName("again")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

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
BENCHMARK(BM_ReattachLargeDefaultPartition)->Unit(benchmark::kMillisecond)->Iterations(lantix::bench::Sized(5, 1))->UseRealTime();

}  // namespace
}  // namespace lantix::store::postgres
