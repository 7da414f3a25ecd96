// The BGP writers of the store: the RIB upsert of a full table of one peer (1.25
// million rows), the best-path and RIB history writers (transitions per second, each
// transition closing one interval and opening its successor), and the time the
// history tables stay locked while a month partition is created in front of a large
// default partition (detach, create, move, re-attach, which scans the default
// partition). Needs the PostgreSQL server of LANTIX_TEST_DATABASE_URL; each run
// migrates a database of its own and drops it at exit.
//
// The RIB upserts run twice: "before" is the writer as it was before the binary
// arrays and the per-statement peer check (text arrays, a second database migrated
// only up to version 230: a foreign key checked per row, fillfactor 80), kept here as
// the reference; "after" is the store's UpsertBGPRIBEntryBatch on the current schema.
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
#include <vector>

#include "bench/bench_db.h"
#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {
namespace {

constexpr size_t kFullTable = 1250000;
constexpr size_t kHistoryIdentities = 3449 * 4;
constexpr int64_t kDefaultPartitionRows = 1000000;

// The schema version the "before" database stops at.
constexpr int64_t kBeforeVersion = 230;

struct Side {
  Store* store = nullptr;
  std::string as_id, rd_id, device, target;
  std::vector<std::string> peers;
};

struct Env {
  std::string admin, url, before_url;
  std::unique_ptr<Store> store, before_store;
  Side after, before;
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
  auto s = bench::OpenStore(env.url, 8);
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

  env.before_url = testutil::CreateTestDatabase(env.admin, "bgpbench_before");
  static Env* self = &env;
  std::atexit([] {
    if (self->before_store) self->before_store->Close();
    testutil::DropTestDatabase(self->admin, self->before_url);
  });
  std::vector<MigrationFile> files;
  for (auto& f : EmbeddedMigrationFiles()) {
    if (std::stoll(f.name.substr(0, 6)) <= kBeforeVersion) files.push_back(std::move(f));
  }
  auto source = MigrationSource::FromFiles(std::move(files));
  if (!source) return Fail(source.error());
  MigrateOptions options;
  options.source = std::move(*source);
  if (auto m = Migrate(env.before_url, options); !m) return Fail(m.error());
  auto b = bench::OpenStore(env.before_url, 8, false);
  if (!b) return Fail(b.error());
  env.before_store = std::move(*b);
  env.before.store = env.before_store.get();
  return FillSide(*env.before.store, env.before);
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

// The writer as it was: each chunk of 4095 rows sorted by key and sent as 15 arrays
// in text form.
Status UpsertTextArrays(Store& store, std::vector<store::BGPRIBEntry>& entries) {
  constexpr size_t kChunk = 4095;
  constexpr std::string_view kUpsert =
      "INSERT INTO bgp_rib_entry (peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, "
      "med, communities, ext_communities, large_communities, is_best, origin_as, igp_metric, last_seen) "
      "SELECT peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, med, "
      "NULLIF(communities, ''), NULLIF(ext_communities, ''), NULLIF(large_communities, ''), is_best <> 0, "
      "origin_as, igp_metric, NOW() FROM unnest($1::uuid[], $2::cidr[], $3::integer[], $4::inet[], $5::text[], "
      "$6::integer[], $7::text[], $8::integer[], $9::integer[], $10::text[], $11::text[], $12::text[], "
      "$13::smallint[], $14::bigint[], $15::integer[]) AS t(peer_id, prefix, path_id, next_hop, as_path, "
      "as_path_len, origin, local_pref, med, communities, ext_communities, large_communities, is_best, origin_as, "
      "igp_metric) "
      "ON CONFLICT (peer_id, prefix, path_id) DO UPDATE SET next_hop = EXCLUDED.next_hop, "
      "as_path = EXCLUDED.as_path, as_path_len = EXCLUDED.as_path_len, origin = EXCLUDED.origin, "
      "local_pref = EXCLUDED.local_pref, med = EXCLUDED.med, communities = EXCLUDED.communities, "
      "ext_communities = EXCLUDED.ext_communities, large_communities = EXCLUDED.large_communities, "
      "is_best = EXCLUDED.is_best, origin_as = EXCLUDED.origin_as, igp_metric = EXCLUDED.igp_metric, "
      "last_seen = EXCLUDED.last_seen";
  for (size_t start = 0; start < entries.size(); start += kChunk) {
    const size_t n = std::min(kChunk, entries.size() - start);
    auto first = entries.begin() + static_cast<ptrdiff_t>(start);
    std::sort(first, first + static_cast<ptrdiff_t>(n), [](const auto& a, const auto& b) {
      return std::tie(a.PeerID, a.Prefix, a.PathID) < std::tie(b.PeerID, b.Prefix, b.PathID);
    });
    std::vector<std::string> peer, prefix, next_hop, as_path, origin, communities, ext, large;
    std::vector<int32_t> path_id, as_path_len, med;
    std::vector<std::optional<int64_t>> local_pref, origin_as, igp_metric;
    std::vector<int16_t> is_best;
    for (size_t i = 0; i < n; ++i) {
      const auto& e = first[static_cast<ptrdiff_t>(i)];
      peer.push_back(e.PeerID);
      prefix.push_back(e.Prefix);
      path_id.push_back(e.PathID);
      next_hop.push_back(e.NextHop);
      as_path.push_back(e.ASPath);
      as_path_len.push_back(e.ASPathLen);
      origin.push_back(e.Origin);
      local_pref.push_back(e.LocalPref ? std::optional<int64_t>(*e.LocalPref) : std::nullopt);
      med.push_back(e.MED);
      communities.push_back(e.Communities);
      ext.push_back(e.ExtCommunities);
      large.push_back(e.LargeCommunities);
      is_best.push_back(e.IsBest ? 1 : 0);
      origin_as.push_back(e.OriginAS);
      igp_metric.push_back(e.IGPMetric ? std::optional<int64_t>(*e.IGPMetric) : std::nullopt);
    }
    Args args;
    args.Add(peer).Add(prefix).Add(path_id).Add(next_hop).Add(as_path).Add(as_path_len).Add(origin);
    args.Add(local_pref).Add(med).Add(communities).Add(ext).Add(large).Add(is_best).Add(origin_as);
    args.Add(igp_metric);
    if (auto tag = store.Exec(Context::Background(), kUpsert, args); !tag) return Fail(tag.error());
  }
  return Ok();
}

Status Upsert(bool before, Side& side, std::vector<store::BGPRIBEntry>& rows) {
  if (before) return UpsertTextArrays(*side.store, rows);
  return side.store->UpsertBGPRIBEntryBatch(Context::Background(), rows);
}

Side& SideOf(Env& env, const benchmark::State& state) { return state.range(0) ? env.before : env.after; }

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

// A new peer's full table: every row an insert. Argument 1: before, 0: after.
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
    if (auto st = Upsert(state.range(0) != 0, side, rows); !st) {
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
    ->ArgName("before")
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
    if (auto st = Upsert(state.range(0) != 0, side, rows); !st) {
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
    ->ArgName("before")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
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
