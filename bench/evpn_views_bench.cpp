// The EVPN views of a network of 150,000 observations (pairs sharing a route target,
// one member each) and 100,000 Ethernet segments: one observation's detail, and the
// network's services and segments as the API sends them, element by element. Peak
// memory is this process's above what it held before the step.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <optional>

#include "bench/bench_db.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/bgp_views_query.h"

namespace lantix {
namespace {

using store::postgres::Args;
using store::postgres::Store;

// The second number is the size under LANTIX_BENCH_SMALL. Both sizes are chosen when the program
// starts, so they are const and not constexpr.
const int kInstances = bench::Sized(150000, 2000);
const int kSegments = bench::Sized(100000, 1000);

// Network is what the two list benchmarks ask for, and one is the observation the detail benchmark
// reads. Both stay empty until Fill has set them.
struct Env {
  std::string admin, url;
  std::unique_ptr<Store> store;
  std::string network, one;
};

// Reads a single text column of a single row, and hands a query or scan failure to the caller
// unchanged.
Result<std::string> One(Store& s, std::string_view sql, const Args& args = Args()) {
  auto rows = s.QueryRow(Context::Background(), sql, args);
  if (!rows) return Fail(rows.error());
  std::string v;
  if (auto st = rows->Scan(v); !st) return Fail(st.error());
  return v;
}

// Order matters here: the route targets and members are selected from the instances already
// stored, statistics are gathered once the rows are in, and the observation to read is picked
// last.
Status Fill(Env& env) {
  auto s = bench::OpenStore(env.url, 4);
  if (!s) return Fail(s.error());
  env.store = std::move(*s);
  Store& st = *env.store;
  auto net = One(st, "INSERT INTO network (name) VALUES ('bench') RETURNING id::text");
  if (!net) return Fail(net.error());
  env.network = *net;
  auto as = One(st, "INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 65000, 'a') "
                    "RETURNING id::text", Args(*net));
  if (!as) return Fail(as.error());
  auto rd = One(st, "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'rd') RETURNING id::text", Args(*as));
  if (!rd) return Fail(rd.error());
  auto t = One(st, "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ('bench', "
                   "'127.0.0.1', $1::uuid, $2::uuid) RETURNING id::text", Args(*as, *rd));
  if (!t) return Fail(t.error());
  const Context bg = Context::Background();
  auto inst = st.Exec(bg,
                      "INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, name) "
                      "SELECT $1::uuid, $2::uuid, '10.0.' || (g / 250) || '.' || (g % 250) || ':' || g, 'elan', "
                      "'svc-' || (g / 2) FROM generate_series(1, $3::int) g",
                      Args(*as, *t, kInstances));
  if (!inst) return Fail(inst.error());
  // The first statement takes the number after the colon of the distinguisher and halves it, so
  // 1234 and 1235 both get 65000:617, the same pairing as their names. The second gives each
  // instance one member, spread over 200 provider edge addresses by row number.
  for (std::string_view sql : {
           "INSERT INTO evpn_instance_rt (instance_id, rt) "
           "SELECT id, '65000:' || (split_part(rd, ':', 2)::int / 2) FROM evpn_instance WHERE as_id = $1::uuid",
           "INSERT INTO evpn_member (instance_id, pe_addr, vni_or_label, mac_count, ip_count) "
           "SELECT id, ('10.100.' || ((row_number() OVER (ORDER BY rd)) % 200) || '.1')::inet, 5000, 12, 3 "
           "FROM evpn_instance WHERE as_id = $1::uuid",
       }) {
    auto r = st.Exec(bg, sql, Args(*as));
    if (!r) return Fail(r.error());
  }
  auto seg = st.Exec(bg,
                     "INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr) "
                     "SELECT $1::uuid, '00:' || lpad(to_hex(g / 2), 12, '0'), ('10.101.' || (g % 200) || '.' || (g % 2 + 1))::inet "
                     "FROM generate_series(1, $2::int) g",
                     Args(*as, kSegments));
  if (!seg) return Fail(seg.error());
  // Fresh bulk loads have no planner statistics until they are analyzed. Doing it here keeps the
  // query plans from depending on when autovacuum gets to the tables.
  auto an = st.Exec(bg, "ANALYZE evpn_instance, evpn_instance_rt, evpn_member, evpn_ethernet_segment");
  if (!an) return Fail(an.error());
  // Takes an observation from the middle of the text order of the distinguishers, offset 75,000 at
  // full size, so that neither end of an index is favoured.
  auto one = One(st, "SELECT id::text FROM evpn_instance WHERE as_id = $1::uuid ORDER BY rd LIMIT 1 OFFSET $2::int",
                 Args(*as, kInstances / 2));
  if (!one) return Fail(one.error());
  env.one = *one;
  return Ok();
}

Env* Database(benchmark::State& state) { return bench::SharedDatabase<Env>(state, "evpnviews", Fill); }

// Counts what a streamed answer writes.
class CountingWriter : public api::httpd::BodyWriter {
 public:
  // Reports success for any data, so the JSON writer is never stopped early and the whole answer
  // is counted.
  bool Write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  size_t bytes = 0;
};

// VmHWM is the highest resident size since the peak was last reset, so callers must read VmRSS and
// then call ResetPeak before their loop. The byte count is that of the last iteration.
void Report(benchmark::State& state, double before, size_t bytes) {
  state.counters["peak_MiB_above_before"] = bench::StatusMiB("VmHWM") - before;
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["load"] = bench::LoadAverage();
}

void BM_EVPNInstanceDetail(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  // Read after the database is ready, so memory still held from filling it belongs to the baseline
  // and not to the step.
  const double before = bench::StatusMiB("VmRSS");
  // The peak otherwise only rises, and the filling or an earlier benchmark could hide what this
  // step needs.
  bench::ResetPeak();
  size_t bytes = 0;
  for (auto _ : state) {
    auto d = env->store->GetEVPNInstance(Context::Background(), env->one);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    // Building the JSON and its text is part of the timed work; only the length is kept.
    bytes = nlohmann::ordered_json(*d).dump().size();
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_EVPNInstanceDetail)->Unit(benchmark::kMillisecond);

// The plan, then 2,000 services at a time as they are written.
void BM_EVPNListInstances(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const Context bg = Context::Background();
  const double before = bench::StatusMiB("VmRSS");
  bench::ResetPeak();
  size_t bytes = 0;
  for (auto _ : state) {
    // Planned anew in each iteration, and held whole while the services are read, so the plan
    // counts in both the time and the peak.
    auto plan = env->store->PlanEVPNServices(bg, env->network);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    CountingWriter w;
    api::handlers::bgpviews::JSONArrayWriter out(w);
    // A plan of 4,500 services is read as 2,000, 2,000 and 500, the min below cutting the last
    // page short. An empty plan reads nothing and goes straight to Finish.
    for (size_t at = 0; at < plan->size(); at += 2000) {
      std::vector<std::vector<std::string>> page(plan->begin() + static_cast<std::ptrdiff_t>(at),
                                                 plan->begin() + static_cast<std::ptrdiff_t>(std::min(at + 2000, plan->size())));
      // Lives for one page only, so the services of earlier pages are freed before the next are
      // read and the peak does not grow with them.
      auto services = env->store->ReadEVPNServices(bg, page);
      if (!services) {
        state.SkipWithError(services.error().message().c_str());
        return;
      }
      for (const auto& s : *services) out.Add(s);
    }
    // Comes before the count is read, so that whatever the writer adds at the end of the array is
    // in it.
    out.Finish();
    bytes = w.bytes;
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_EVPNListInstances)->Unit(benchmark::kMillisecond);

// As the API answers it: 1,000 ESIs at a time, each page after the last ESI given.
void BM_EVPNListSegments(benchmark::State& state) {
  Env* env = Database(state);
  if (!env->store) return;
  const Context bg = Context::Background();
  const double before = bench::StatusMiB("VmRSS");
  bench::ResetPeak();
  size_t bytes = 0;
  constexpr int kPage = 1000;
  for (auto _ : state) {
    CountingWriter w;
    api::handlers::bgpviews::JSONArrayWriter out(w);
    // Empty for the first page, which therefore starts at the beginning of the network's segments.
    std::optional<std::string> after;
    while (true) {
      auto page = env->store->ListEVPNSegmentsAfter(bg, env->network, after, kPage);
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        return;
      }
      for (const auto& s : *page) out.Add(s);
      // A short page is the last. When the total is an exact multiple of 1,000, one more read
      // returns an empty page and ends the loop here, so back() below is never called on an empty
      // page.
      if (page->size() < static_cast<size_t>(kPage)) break;
      // The next page starts after this ESI and not at an offset, so the server need not walk the
      // earlier pages again.
      after = page->back().ESI;
    }
    out.Finish();
    bytes = w.bytes;
  }
  Report(state, before, bytes);
}
BENCHMARK(BM_EVPNListSegments)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix


