// The batch failure assessment and the BGP peer-failure simulation: every link and
// every router of a random connected area of 2,000 routers and 8,000 links (and of
// 10,000 and 40,000) failed in turn; the best-path re-selection in candidates per
// second; one peer failure over 100,000 affected prefixes against PostgreSQL; and an
// evaluation of the 2,000-router network failing one session that carries a full
// table of 1,000,000 prefixes (answer size, peak memory over idle); the hot-potato
// check of an interior router holding 1,000,000 best paths after a cost change of its
// link to its exit, live and at a past instant; one session's failure counted at a
// past instant, sixteen times over (held memory after each); and the BGP security
// report over 1,000,000 prefixes; and the failure assessment of every BGP peer of four
// full-table sessions, live and at a past instant.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ids.h"
#include "bench/bench_db.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/bgppath/bgppath.h"
#include "internal/paths/model.h"
#include "internal/store/postgres/store.h"
#include "internal/store/topology.h"
#include "internal/whatif/batch.h"
#include "internal/whatif/bgp_effects.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/hot_potato.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/path_context.h"
#include "internal/paths/paths_test_support.h"

namespace lantix::whatif {
namespace {

using bench::RandomUUID;

// Each router joins a random earlier one (a connected tree), the other links join
// random pairs; a sparse tail of routers hangs off by one link each so that there
// are bridges and separating routers to report.
std::unique_ptr<paths::PerAreaData> Network(int routers, int links) {
  std::mt19937_64 rng(42);
  store::TopologyGraph g;
  std::vector<std::string> ids;
  for (int i = 0; i < routers; ++i) {
    store::Device d;
    d.ID = RandomUUID(rng);
    d.RouterID = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
    d.Hostname = "r" + std::to_string(i);
    ids.push_back(d.ID);
    g.Devices.push_back(std::move(d));
  }
  const int core = routers * 9 / 10;
  for (int l = 0; l < links; ++l) {
    store::Link link;
    link.ID = RandomUUID(rng);
    int a, b;
    if (l + 1 < routers) {
      a = l + 1;
      b = static_cast<int>(rng() % (l + 1));
    } else {
      a = static_cast<int>(rng() % core);
      b = static_cast<int>(rng() % core);
      if (a == b) b = (b + 1) % core;
    }
    link.SourceDeviceID = ids[a];
    link.DestDeviceID = ids[b];
    link.CostForward = link.CostReverse = 10;
    link.State = "up";
    g.Links.push_back(std::move(link));
  }
  auto m = std::make_unique<paths::PerAreaData>();
  m->graphs["area0"] = std::make_shared<const store::TopologyGraph>(std::move(g));
  m->areaLabels["area0"] = "0.0.0.0";
  m->areaProtocols["area0"] = "ospfv2";
  m->areaTypes["area0"] = "normal";
  paths::finishModel(*m);
  return m;
}

const paths::PerAreaData& Model(int routers) {
  if (routers > 2000) {
    static const auto large = Network(10000, 40000);
    return *large;
  }
  static const auto small = Network(2000, 8000);
  return *small;
}

void BM_AssessAllLinks(benchmark::State& state) {
  const auto& m = Model(static_cast<int>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) rows = rankRows(assessAllLinks(m)).size();
  state.counters["cutting_links"] = static_cast<double>(rows);
}
BENCHMARK(BM_AssessAllLinks)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AssessAllNodes(benchmark::State& state) {
  const auto& m = Model(static_cast<int>(state.range(0)));
  size_t rows = 0;
  for (auto _ : state) rows = rankRows(assessAllNodes(m)).size();
  state.counters["cutting_routers"] = static_cast<double>(rows);
}
BENCHMARK(BM_AssessAllNodes)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three received paths per prefix converted from stored entries and re-selected, on
// one core.
void BM_Reselection(benchmark::State& state) {
  std::vector<store::BGPRIBEntry> entries;
  for (int p = 0; p < 3; ++p) {
    store::BGPRIBEntry e;
    e.PeerID = "peer-" + std::to_string(p);
    e.PeerIP = "198.18.0." + std::to_string(p + 1);
    e.PeerAS = 65100 + p;
    e.NextHop = e.PeerIP;
    e.ASPath = std::to_string(65100 + p) + " 65000";
    e.ASPathLen = 2 + (p == 1);
    e.Origin = "igp";
    e.LocalPref = 100 - p * 10;
    e.OriginAS = 65000;
    e.PeerType = "ebgp";
    entries.push_back(e);
  }
  int64_t candidates = 0;
  std::vector<bgppath::BGPCandidate> cands;
  std::vector<const bgppath::BGPCandidate*> ptrs;
  for (auto _ : state) {
    cands.clear();
    for (const auto& e : entries) cands.push_back(ribEntryToCandidate(e));
    ptrs.clear();
    for (const auto& c : cands) ptrs.push_back(&c);
    const auto* best = bgppath::SelectBestPath(ptrs, 64999);
    benchmark::DoNotOptimize(best);
    auto step = decisionStep(cands[0], best);
    benchmark::DoNotOptimize(step);
    candidates += static_cast<int64_t>(cands.size());
  }
  state.counters["candidates_per_s"] = benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reselection);

struct DB {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  store::BGPPeer failed;
};

constexpr int kPrefixes = 100000;

// The one text a seeding query returns (an ID), or its failure.
Result<std::string> QueryOne(store::postgres::Store& s, const std::string& sql, const store::postgres::Args& args) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto x = rows->Scan(v); !x) return Fail(x.error());
  return v;
}

Status Run(store::postgres::Store& s, const std::string& sql, const store::postgres::Args& args) {
  auto ok = s.Exec(Context::Background(), sql, args);
  if (!ok) return Fail(ok.error());
  return Ok();
}

// A network of one AS of that name and number: the AS's ID.
Result<std::string> InsertAS(store::postgres::Store& s, const std::string& name, int64_t asn) {
  using store::postgres::Args;
  auto net = QueryOne(s, "INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(name));
  if (!net) return net;
  return QueryOne(s,
                  "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, $2, $3) RETURNING id::text",
                  Args(*net, asn, name));
}

// One AS, one router with three upstreams: the first carries the best path of all
// 100,000 prefixes, the other two an alternative each.
Status Fill(DB& env) {
  auto st = bench::OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  auto& s = *env.store;
  const Context bg = Context::Background();
  auto one = [&](const std::string& sql, const store::postgres::Args& args) { return QueryOne(s, sql, args); };
  using store::postgres::Args;
  auto as = InsertAS(s, "bench", 64999);
  if (!as) return Fail(as.error());
  auto dev = one("INSERT INTO device (router_id, hostname) VALUES ('10.0.0.1', 'edge') RETURNING id::text", Args());
  if (!dev) return Fail(dev.error());
  std::vector<std::string> peers;
  for (int p = 0; p < 3; ++p) {
    auto id = one("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, "
                  "address_family) VALUES ($1::uuid, $2::uuid, $3::inet, $4, 'ebgp', 'up', 'bmp', 'ipv4') "
                  "RETURNING id::text",
                  Args(*dev, *as, "198.18.0." + std::to_string(p + 1), int64_t{65100 + p}));
    if (!id) return Fail(id.error());
    peers.push_back(*id);
  }
  for (int p = 0; p < 3; ++p) {
    auto ok = s.Exec(bg,
                     "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, "
                     "is_best, origin_as) SELECT $1::uuid, set_masklen('172.16.0.0'::inet + (g * 256), 24)::cidr, $2::inet, "
                     "$3, $4, 'igp', $5, $6, 65000 FROM generate_series(0, $7 - 1) g",
                     Args(peers[p], "198.18.0." + std::to_string(p + 1), std::to_string(65100 + p) + " 65000",
                          2 + (p == 1), 100 - p * 10, p == 0, kPrefixes));
    if (!ok) return Fail(ok.error());
  }
  (void)s.Exec(bg, "ANALYZE bgp_rib_entry", Args());
  auto peer = s.GetBGPPeer(bg, peers[0]);
  if (!peer) return Fail(peer.error());
  env.failed = *peer;
  return Ok();
}

void BM_PeerFailure100k(benchmark::State& state) {
  DB* env = bench::SharedDatabase<DB>(state, "whatif_bgp_bench", Fill);
  if (!env->store) return;
  int64_t affected = 0;
  for (auto _ : state) {
    auto r = SimulatePeerFailure(Context::Background(), *env->store, {env->failed}, Time{});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    affected = r->Summary.AffectedPrefixes;
  }
  state.counters["affected_prefixes"] = static_cast<double>(affected);
}
BENCHMARK(BM_PeerFailure100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(lantix::bench::Sized(3, 1));

// A full table on one session: the session (of the first router) carries the best
// path of every prefix, a second session of the same router an alternative for
// every prefix, one AS path longer.
struct FullTableDB {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string failedPeer;
  int prefixes = 0;
};

Status FillFullTable(FullTableDB& env) {
  auto st = bench::OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  env.prefixes = bench::Sized(1000000, 20000);
  auto& s = *env.store;
  const Context bg = Context::Background();
  using store::postgres::Args;
  auto one = [&](const std::string& sql, const Args& args) { return QueryOne(s, sql, args); };
  auto as = InsertAS(s, "bench-full", 64998);
  if (!as) return Fail(as.error());
  auto dev = one("INSERT INTO device (router_id, hostname) VALUES ('10.0.0.1', 'edge') RETURNING id::text", Args());
  if (!dev) return Fail(dev.error());
  std::vector<std::string> peers;
  for (int p = 0; p < 2; ++p) {
    auto id = one("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, "
                  "address_family) VALUES ($1::uuid, $2::uuid, $3::inet, $4, 'ebgp', 'up', 'bmp', 'ipv4') "
                  "RETURNING id::text",
                  Args(*dev, *as, "198.18.0." + std::to_string(p + 1), int64_t{65100 + p}));
    if (!id) return Fail(id.error());
    peers.push_back(*id);
  }
  for (int p = 0; p < 2; ++p) {
    auto ok = s.Exec(bg,
                     "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, "
                     "is_best, origin_as) SELECT $1::uuid, set_masklen('16.0.0.0'::inet + (g * 256), 24)::cidr, "
                     "$2::inet, $3, $4, 'igp', 100, $5, 65000 FROM generate_series(0, $6 - 1) g",
                     Args(peers[p], "198.18.0." + std::to_string(p + 1),
                          p == 0 ? std::string("65100 65000") : std::string("65101 65200 65000"), 2 + p, p == 0,
                          env.prefixes));
    if (!ok) return Fail(ok.error());
  }
  (void)s.Exec(bg, "ANALYZE bgp_rib_entry", Args());
  (void)s.Exec(bg, "ANALYZE bgp_peer", Args());
  env.failedPeer = peers[0];
  return Ok();
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// The evaluation answer of the 2,000-router network with the full-table session
// failed, as the api writes it: its size and the peak RSS over idle while it is made.
// Goals: the answer under 20 MB, the peak under 500 MB over idle.
void BM_EvaluationFullTablePeerFailure(benchmark::State& state) {
  FullTableDB* env = bench::SharedDatabase<FullTableDB>(state, "whatif_bgp_full", FillFullTable);
  if (!env->store) return;
  static auto model = Network(2000, 8000);
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  const logging::Logger log(quiet);
  BGPEffectsEvaluator effects(log);
  SimulationMutation m;
  m.Type = kPeerFailure;
  m.PeerID = env->failedPeer;
  double peak = 0, answer = 0, listed = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    EvaluateOptions opts;
    auto r = Evaluate(Context::Background(), *env->store, *model, {"area0"}, {m}, {}, opts, &effects, log,
                      std::chrono::steady_clock::now());
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    std::string body = EncodeEvaluateResponse(*r);
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    answer = static_cast<double>(body.size()) / 1e6;
    auto doc = nlohmann::ordered_json::parse(body);
    listed = static_cast<double>(doc["bgp_shifts"]["prefix_shifts"].size());
    total = doc["bgp_shifts"]["prefix_shifts_total"].get<double>();
    if (doc["bgp_shifts"]["summary"]["affected_prefixes"] != env->prefixes) {
      state.SkipWithError("the answer does not count every affected prefix");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["prefixes"] = env->prefixes;
  state.counters["answer_MB"] = answer;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["prefix_shifts_listed"] = listed;
  state.counters["prefix_shifts_total"] = total;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_EvaluationFullTablePeerFailure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);


// An interior router R reaches exit E1 over one link (cost 10) and exit E2 over A
// (10 + 10). R holds the best path of every prefix via E1; its two iBGP sessions,
// with E1 and E2, offer each prefix with the same attributes, so the IGP cost decides.
// The cost change makes E2 nearer: every prefix of R moves. History holds the same
// paths from an hour ago, so the check runs at a past instant too.
struct HotPotatoDB {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::unique_ptr<paths::PerAreaData> before, after;
  std::string asID, r, peerE1;
  store::BGPPeer failedAt;  // the session to E1, for its failure at the instant
  store::BGPPeer otherAt;   // the session to E2
  Time at;
  int prefixes = 0;
};

Status FillHotPotato(HotPotatoDB& env) {
  auto st = bench::OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  env.prefixes = bench::Sized(1000000, 20000);
  auto& s = *env.store;
  const Context bg = Context::Background();
  using store::postgres::Args;
  auto one = [&](const std::string& sql, const Args& args) { return QueryOne(s, sql, args); };
  auto exec = [&](const std::string& sql, const Args& args) { return Run(s, sql, args); };
  auto as = InsertAS(s, "bench-hp", 64997);
  if (!as) return Fail(as.error());
  env.asID = *as;
  auto rd = one("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'global') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  const std::vector<std::string> names = {"r", "a", "e1", "e2"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < names.size(); ++i) {
    auto id = one("INSERT INTO device (router_id, hostname) VALUES ($1, $2) RETURNING id::text",
                  Args("10.255.0." + std::to_string(i + 1), "hp-" + names[i]));
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  const std::string &r = ids[0], &a = ids[1], &e1 = ids[2], &e2 = ids[3];
  env.r = r;
  std::vector<std::string> peers;
  for (int p = 0; p < 2; ++p) {
    auto id = one("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, "
                  "address_family) VALUES ($1::uuid, $2::uuid, $3::inet, 64997, 'ibgp', 'up', 'bmp', 'ipv4') "
                  "RETURNING id::text",
                  Args(r, *as, "10.255.0." + std::to_string(p + 3)));
    if (!id) return Fail(id.error());
    peers.push_back(*id);
  }
  env.peerE1 = peers[0];
  const std::string prefix = "set_masklen('16.0.0.0'::inet + (g * 256), 24)::cidr";
  for (int p = 0; p < 2; ++p)
    if (auto ok = exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                       "local_pref, is_best, origin_as) SELECT $1::uuid, " + prefix + ", $2::inet, '65100 65000', 2, "
                       "'igp', 100, $3, 65000 FROM generate_series(0, $4 - 1) g",
                       Args(peers[p], "10.255.0." + std::to_string(p + 3), p == 0, env.prefixes));
        !ok)
      return ok;
  if (auto ok = exec("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, "
                     "origin_as, as_path, local_pref, source_peer_id, source, device_id) SELECT $1::uuid, $2::uuid, " +
                         prefix + ", '10.255.0.3', $3::uuid, 65000, '65100 65000', 100, $4::uuid, 'loc_rib', $5::uuid "
                         "FROM generate_series(0, $6 - 1) g",
                     Args(*as, *rd, e1, peers[0], r, env.prefixes));
      !ok)
    return ok;
  // A second exit in use: A's one best path leaves by E2.
  if (auto ok = exec("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, "
                     "origin_as, as_path, local_pref, source, device_id) VALUES ($1::uuid, $2::uuid, '15.0.0.0/24', "
                     "'10.255.0.4', $3::uuid, 65000, '65100 65000', 100, 'loc_rib', $4::uuid)",
                     Args(*as, *rd, e2, a));
      !ok)
    return ok;
  // History: the same paths, open since an hour before the instant asked.
  env.at = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now() - std::chrono::minutes(30));
  const Time from = env.at - std::chrono::hours(1);
  if (auto ok = exec("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                     "next_hop_device_id, origin_as, as_path, local_pref, source_peer_id, source, change_hash, "
                     "valid_from) SELECT as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, "
                     "origin_as, as_path, local_pref, source_peer_id, source, 0, $1 FROM bgp_best_path",
                     Args(from));
      !ok)
    return ok;
  if (auto ok = exec("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, "
                     "address_family, peer_as, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                     "local_pref, is_best, origin_as, change_hash, record_origin, valid_from) SELECT $1::uuid, "
                     "$2::uuid, p.device_id, p.peer_ip, 'ipv4', 64997, 'ibgp', e.prefix, 0, e.next_hop, e.as_path, "
                     "e.as_path_len, e.origin, e.local_pref, e.is_best, e.origin_as, 0, 'seed', $3 "
                     "FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id WHERE p.as_id = $1::uuid",
                     Args(*as, *rd, from));
      !ok)
    return ok;
  for (const char* t : {"bgp_rib_entry", "bgp_best_path", "bgp_best_path_history", "bgp_rib_entry_history", "bgp_peer"})
    (void)s.Exec(bg, std::string("ANALYZE ") + t, Args());
  auto peer = s.GetBGPPeer(bg, peers[0]);
  if (!peer) return Fail(peer.error());
  env.failedAt = *peer;
  auto other = s.GetBGPPeer(bg, peers[1]);
  if (!other) return Fail(other.error());
  env.otherAt = *other;

  using paths::pathtest::AreaPlan;
  env.before = paths::pathtest::Model({AreaPlan{
      .id = "A0",
      .label = "0.0.0.0",
      .protocol = "ospfv2",
      .type = "normal",
      .devices = {r + "@10.255.0.1", a + "@10.255.0.2", e1 + "@10.255.0.3", e2 + "@10.255.0.4"},
      .links = {{r, e1, 10}, {r, a, 10}, {a, e2, 10}}}});
  env.after = clonePerAreaData(*env.before);
  SimulationMutation m;
  m.Type = kCostChange;
  m.LinkID = "A0-l1";
  m.NewCostForward = m.NewCostReverse = 100;
  applyMutations(*env.after, {m}, {{"A0-l1", DevicePair{r, e1}}});
  return Ok();
}

void HotPotato(benchmark::State& state, bool past) {
  HotPotatoDB* env = bench::SharedDatabase<HotPotatoDB>(state, "whatif_bgp_hp", FillHotPotato);
  if (!env->store) return;
  double peak = 0, moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    PathContext pb(*env->before), pa(*env->after);
    auto r = detectHotPotatoShifts(Context::Background(), *env->store, pb, pa, {env->asID}, past ? env->at : Time{});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    moved = 0;
    for (const auto& s : *r)
      if (s.DeviceID == env->r) moved += static_cast<double>(s.PrefixCount);
    if (moved != env->prefixes) {
      state.SkipWithError("not every prefix of the router moved to the other exit");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["best_paths"] = env->prefixes;
  state.counters["moved"] = moved;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = LoadAverage();
}
// Goals: under 10 s and under 256 MB over idle at 1,000,000 best paths.
void BM_HotPotatoFullTable(benchmark::State& state) { HotPotato(state, false); }
void BM_HotPotatoFullTableAt(benchmark::State& state) { HotPotato(state, true); }
BENCHMARK(BM_HotPotatoFullTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HotPotatoFullTableAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The impact summary's work at a past instant (the session to E1 fails, its table is
// counted, nothing listed), sixteen times: the peak over idle of the first, and how
// much more is held after the last than after the first. Goals: the peak under 256 MB,
// the growth under 64 MB.
void BM_PeerFailureCountedAt(benchmark::State& state) {
  HotPotatoDB* env = bench::SharedDatabase<HotPotatoDB>(state, "whatif_bgp_hp", FillHotPotato);
  if (!env->store) return;
  double peak = 0, held_first = 0, held_last = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    for (int call = 0; call < 16; ++call) {
      auto r = SimulatePeerFailure(Context::Background(), *env->store, {env->failedAt}, env->at, kCountShiftsOnly);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      if (r->Summary.AffectedPrefixes != env->prefixes) {
        state.SkipWithError("the session's table is not counted whole");
        return;
      }
      if (call == 0) {
        peak = bench::StatusMiB("VmHWM") - idle;
        held_first = bench::StatusMiB("VmRSS") - idle;
      }
      held_last = bench::StatusMiB("VmRSS") - idle;
    }
  }
  state.counters["affected"] = env->prefixes;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["held_after_1_MiB"] = held_first;
  state.counters["held_after_16_MiB"] = held_last;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_PeerFailureCountedAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Both sessions of R fail at the instant (as when R itself fails): their pages are
// walked side by side and each pair re-selected once, every prefix left without a
// path, the first records listed. Goal: the peak under 256 MB over idle (it was
// +159.8 MiB in 8.76 s while every pair of both sessions was gathered first; walked
// side by side: +91.6 MiB in 8.18 s at load 9, 1,000,000 prefixes).
void BM_TwoSessionsFailAt(benchmark::State& state) {
  HotPotatoDB* env = bench::SharedDatabase<HotPotatoDB>(state, "whatif_bgp_hp", FillHotPotato);
  if (!env->store) return;
  double peak = 0, unreachable = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    auto r = SimulatePeerFailure(Context::Background(), *env->store, {env->failedAt, env->otherAt}, env->at);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    unreachable = static_cast<double>(r->Summary.UnreachableCount);
    if (r->Summary.AffectedPrefixes != env->prefixes) {
      state.SkipWithError("the sessions' table is not counted whole");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["affected"] = env->prefixes;
  state.counters["unreachable"] = unreachable;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_TwoSessionsFailAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Four sessions that each carry 1,000,000 prefixes, live and in history since an hour
// before the instant: eBGP sessions on two border routers E1 and E2 (each router's best
// path of every prefix), and the iBGP sessions of an interior router R to both (its
// best via E1). The failure assessment of every BGP peer of the instance fails each
// session in turn, several at once.
struct SessionsDB {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string pi;
  Time at;
  int prefixes = 0;
};

Status FillSessions(SessionsDB& env) {
  auto st = bench::OpenStore(env.url, 16);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  env.prefixes = bench::Sized(1000000, 20000);
  auto& s = *env.store;
  const Context bg = Context::Background();
  using store::postgres::Args;
  auto one = [&](const std::string& sql, const Args& args) { return QueryOne(s, sql, args); };
  auto exec = [&](const std::string& sql, const Args& args) { return Run(s, sql, args); };
  auto as = InsertAS(s, "bench-sessions", 64996);
  if (!as) return Fail(as.error());
  auto rd = one("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'global') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  auto pi = one("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
                "VALUES ($1::uuid, 'ospfv2', '1', 'ipv4') RETURNING id::text",
                Args(*rd));
  if (!pi) return Fail(pi.error());
  env.pi = *pi;
  std::vector<std::string> dev;
  for (const char* name : {"r", "e1", "e2"}) {
    auto id = one("INSERT INTO device (router_id, hostname) VALUES ($1, $2) RETURNING id::text",
                  Args("10.254.0." + std::to_string(dev.size() + 1), std::string("ss-") + name));
    if (!id) return Fail(id.error());
    dev.push_back(*id);
  }
  // (router, peer address, peer AS, type, best)
  struct Session {
    int router;
    std::string ip;
    int64_t peer_as;
    const char* type;
    bool best;
  };
  const std::vector<Session> sessions = {{1, "198.18.254.1", 65101, "ebgp", true},
                                         {2, "198.18.254.2", 65102, "ebgp", true},
                                         {0, "10.254.0.2", 64996, "ibgp", true},
                                         {0, "10.254.0.3", 64996, "ibgp", false}};
  const std::string prefix = "set_masklen('16.0.0.0'::inet + (g * 256), 24)::cidr";
  for (const auto& x : sessions) {
    auto id = one("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, "
                  "address_family) VALUES ($1::uuid, $2::uuid, $3::inet, $4, $5, 'up', 'bmp', 'ipv4') "
                  "RETURNING id::text",
                  Args(dev[x.router], *as, x.ip, x.peer_as, std::string(x.type)));
    if (!id) return Fail(id.error());
    if (auto ok = exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                       "local_pref, is_best, origin_as) SELECT $1::uuid, " + prefix + ", $2::inet, $3, 2, 'igp', 100, "
                       "$4, 65000 FROM generate_series(0, $5 - 1) g",
                       Args(*id, x.ip, std::to_string(x.type[0] == 'e' ? x.peer_as : 65101) + " 65000", x.best,
                            env.prefixes));
        !ok)
      return ok;
  }
  env.at = std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now() - std::chrono::minutes(30));
  const Time from = env.at - std::chrono::hours(1);
  if (auto ok = exec("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, "
                     "address_family, peer_as, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                     "local_pref, is_best, origin_as, change_hash, record_origin, valid_from) SELECT $1::uuid, "
                     "$2::uuid, p.device_id, p.peer_ip, 'ipv4', p.peer_as, p.peer_type, e.prefix, 0, e.next_hop, "
                     "e.as_path, e.as_path_len, e.origin, e.local_pref, e.is_best, e.origin_as, 0, 'seed', $3 "
                     "FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id WHERE p.as_id = $1::uuid",
                     Args(*as, *rd, from));
      !ok)
    return ok;
  if (auto ok = exec("INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                     "state, peer_id, origin, valid_from) SELECT device_id, as_id, peer_ip, peer_as, peer_type, "
                     "address_family, 'up', id, 'seed', $2 FROM bgp_peer WHERE as_id = $1::uuid",
                     Args(*as, from));
      !ok)
    return ok;
  for (const char* t : {"bgp_rib_entry", "bgp_rib_entry_history", "bgp_peer", "bgp_peer_history"})
    (void)s.Exec(bg, std::string("ANALYZE ") + t, Args());
  return Ok();
}

// The assessment of every BGP peer, live and at the instant: time, the peak over idle,
// the rows. Goal: the peak under 256 MB over idle. With a full page (20,000 prefixes)
// per session and four sessions at once, live: +336.7 MiB in 12.3 s (load 14); the
// pages sharing one budget: +132.5 MiB in 16.0 s (load 8), and at the instant
// +93.0 MiB in 36.3 s (load 23), 1,000,000 prefixes.
void AssessAllPeers(benchmark::State& state, bool past) {
  SessionsDB* env = bench::SharedDatabase<SessionsDB>(state, "whatif_bgp_sessions", FillSessions);
  if (!env->store) return;
  double peak = 0, rows = 0, unreachable = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double idle = bench::StatusMiB("VmRSS");
    ResetPeak();
    state.ResumeTiming();
    auto r = assessAllBGPPeers(Context::Background(), *env->store, env->pi, past ? env->at : Time{});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - idle;
    rows = static_cast<double>(r->rows.size());
    unreachable = 0;
    for (const auto& row : r->rows) unreachable += static_cast<double>(row.UnreachableDevices);
    // E1's and E2's eBGP sessions leave their routers without a path for every prefix
    // (each router has one): the two rows ranked; R keeps its other iBGP session.
    if (rows != 2 || unreachable != 2.0 * env->prefixes) {
      state.SkipWithError(fmt::format("the assessment does not count every session's table: {} rows, {} unreachable",
                                      rows, unreachable)
                              .c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["prefixes"] = env->prefixes;
  state.counters["rows"] = rows;
  state.counters["unreachable"] = unreachable;
  state.counters["peak_over_idle_MiB"] = peak;
  state.counters["load_avg_1m"] = LoadAverage();
}
void BM_AssessAllBGPPeers(benchmark::State& state) { AssessAllPeers(state, false); }
void BM_AssessAllBGPPeersAt(benchmark::State& state) { AssessAllPeers(state, true); }
BENCHMARK(BM_AssessAllBGPPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AssessAllBGPPeersAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The security report over the live table of the hot-potato database (two sessions,
// every prefix of one origin) with one covering /8 of another origin near the end of
// the prefix order (in history): the more-specific walk reads nearly the whole table before it
// finds its hits. Goal: under 10 s at 1,000,000 prefixes.
void BM_SecurityReportFullTable(benchmark::State& state) {
  HotPotatoDB* env = bench::SharedDatabase<HotPotatoDB>(state, "whatif_bgp_hp", FillHotPotato);
  if (!env->store) return;
  static const bool covered = [&] {
    auto ok = env->store->Exec(Context::Background(),
                               "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, "
                               "address_family, peer_as, peer_type, prefix, path_id, next_hop, as_path, as_path_len, "
                               "origin, local_pref, is_best, origin_as, change_hash, record_origin, valid_from) "
                               "SELECT as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
                               "peer_type, '31.0.0.0/8', 0, next_hop, '64000', 1, origin, local_pref, false, 64000, 0, "
                               "'seed', valid_from FROM bgp_rib_entry_history LIMIT 1",
                               store::postgres::Args());
    return static_cast<bool>(ok);
  }();
  if (!covered) {
    state.SkipWithError("could not add the covering prefixes");
    return;
  }
  // Asked of history (the live source needs the sessions' BMP target), where the same
  // table is recorded with every interval of it.
  double findings = 0;
  for (auto _ : state) {
    auto r = env->store->GetBGPSecurityReport(Context::Background(), env->at, "candidates_history", 500,
                                              {.ASID = env->asID});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    findings = static_cast<double>(r->MoreSpecifics.size());
  }
  state.counters["prefixes"] = env->prefixes;
  state.counters["more_specifics"] = findings;
  state.counters["load_avg_1m"] = LoadAverage();
}
BENCHMARK(BM_SecurityReportFullTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace lantix::whatif
