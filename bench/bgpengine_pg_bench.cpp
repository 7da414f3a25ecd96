// The engine absorbing a full initial RIB dump into PostgreSQL: RIB batches of 1,000
// announcements through `handleBGPRIBUpdate` (decode, candidate tables, best paths of
// every changed prefix; the scope's writer commits best paths and RIB entries meanwhile),
// for a scope of `prefixes` prefixes from `peers` peers spread over 4 monitored routers.
// One iteration is one whole dump into a fresh database, ending once every write is made. Needs the PostgreSQL server of
// LANTIX_TEST_DATABASE_URL; each run migrates a database of its own and drops it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/bench_db.h"
#include "bench/bench_size.h"
#include "internal/bus/noop.h"
#include "internal/engine/engine.h"

namespace lantix::engine {
namespace {

constexpr int kTargets = 4;
constexpr size_t kBatch = 1000;

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string as_id, rd_id;
  std::vector<std::string> targets;  // one device each
};

Result<std::string> One(store::postgres::Store& s, std::string_view sql,
                        const store::postgres::Args& args = store::postgres::Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 8);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  auto& st = *env.store;
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  auto as = One(st, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                    "RETURNING id::text", store::postgres::Args(*net));
  if (!as) return Fail(as.error());
  env.as_id = *as;
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text",
                store::postgres::Args(env.as_id));
  if (!rd) return Fail(rd.error());
  env.rd_id = *rd;
  for (int t = 0; t < kTargets; ++t) {
    auto dev = One(st, "INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text",
                   store::postgres::Args(fmt::format("10.0.0.{}", t + 1)));
    if (!dev) return Fail(dev.error());
    store::BMPTarget tg;
    tg.Name = fmt::format("r{}", t);
    tg.RouterIP = fmt::format("10.0.0.{}", t + 1);
    tg.ASID = env.as_id;
    tg.RoutingDomainID = env.rd_id;
    tg.DeviceID = *dev;
    tg.RIBMode = "adj_rib_in_post";
    tg.Enabled = true;
    tg.HistoryMode = "off";
    if (auto c = st.CreateBMPTarget(Context::Background(), tg); !c) return c;
    env.targets.push_back(tg.ID);
  }
  return Ok();
}

std::string PrefixText(size_t i) { return fmt::format("{}.{}.{}.0/24", 1 + (i >> 16) % 223, (i >> 8) & 255, i & 255); }

// The batches of one peer's dump, as the BMP server publishes them.
std::vector<std::string> DumpBatches(const std::string& target, int peer, const std::string& peer_id, size_t prefixes) {
  std::vector<std::string> out;
  const std::string ip = fmt::format("192.0.2.{}", peer + 1);
  for (size_t start = 0; start < prefixes; start += kBatch) {
    nlohmann::json updates = nlohmann::json::array();
    for (size_t i = start; i < std::min(prefixes, start + kBatch); ++i) {
      updates.push_back({{"peer_ip", ip}, {"peer_as", 65100 + peer}, {"peer_db_id", peer_id},
                         {"address_family", "ipv4"}, {"prefix", PrefixText(i)}, {"next_hop", ip},
                         {"as_path", fmt::format("{} 3356 1299 {}", 65100 + peer, 64500 + i % 1000)},
                         {"as_path_len", 4}, {"origin", "igp"}, {"origin_as", 64500 + i % 1000},
                         {"communities", "65000:100 65000:200"}, {"is_withdrawn", false}});
    }
    out.push_back(nlohmann::json{{"type", "bgp.rib.update"}, {"timestamp", "2026-12-19T10:00:00Z"},
                                 {"network", "bench"}, {"asn", 65000}, {"router_ip", "10.0.0.1"},
                                 {"target_id", target}, {"updates", updates}}
                      .dump());
  }
  return out;
}

void BM_InitialDumpIntoPostgres(benchmark::State& state) {
  const size_t prefixes = static_cast<size_t>(state.range(0));
  const int peers = static_cast<int>(state.range(1));
  auto* env = bench::SharedDatabase<Env>(state, "bgpengpg", Fill);
  if (!env->store) return;
  auto& st = *env->store;
  const Context bg = Context::Background();
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  int64_t absorbed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh scope: no rows, no peers, a new engine.
    (void)st.Exec(bg, "TRUNCATE bgp_best_path, bgp_rib_entry, bgp_peer CASCADE", {});
    std::vector<std::vector<std::string>> dumps;
    for (int p = 0; p < peers; ++p) {
      store::BGPPeer peer;
      peer.DeviceID = *One(st, "SELECT device_id::text FROM bmp_target WHERE id = $1::uuid",
                           store::postgres::Args(env->targets[p % kTargets]));
      peer.ASID = env->as_id;
      peer.PeerIP = fmt::format("192.0.2.{}", p + 1);
      peer.PeerAS = 65100 + p;
      peer.PeerType = "ebgp";
      peer.AddressFamily = "ipv4";
      peer.State = "up";
      peer.BMPTargetID = env->targets[p % kTargets];
      if (auto s = st.UpsertBGPPeer(bg, peer); !s) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
      dumps.push_back(DumpBatches(env->targets[p % kTargets], p, peer.ID, prefixes));
    }
    bus::Noop nobus;
    auto engine = NewEngine(nobus, st, nullptr, 90, logging::Logger(quiet));
    state.ResumeTiming();
    // The peers' dumps interleaved, as concurrent sessions deliver them.
    for (size_t b = 0; b < dumps[0].size(); ++b) {
      for (int p = 0; p < peers; ++p) engine->handleBGPRIBUpdate(bg, dumps[p][b]);
    }
    engine->flushBGPWrites();  // the dump counts as absorbed once it is in the store
    state.PauseTiming();
    if (engine->bgpPersistFailures() != 0) state.SkipWithError("best-path writes failed");
    auto rows = One(st, "SELECT count(*)::text FROM bgp_rib_entry");
    if (!rows || std::stoull(*rows) != prefixes * static_cast<size_t>(peers)) state.SkipWithError("rows missing");
    absorbed += static_cast<int64_t>(prefixes) * peers;
    state.ResumeTiming();
  }
  state.counters["prefixes/s"] = benchmark::Counter(static_cast<double>(absorbed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InitialDumpIntoPostgres)
    ->Args({lantix::bench::Sized(100000, 5000), 2})
    ->Args({lantix::bench::Sized(1000000, 10000), 2})
    ->Args({lantix::bench::Sized(250000, 5000), 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lantix::engine
