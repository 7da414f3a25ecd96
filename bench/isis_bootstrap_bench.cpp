// The IS-IS bootstrap hand-off: the acknowledgement read of 100 children, one
// statement on PostgreSQL. Goal: <= 20 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/bench_db.h"

namespace lantix {
namespace {

using nlohmann::json;
using store::postgres::Args;

constexpr int kChildren = 100;

// Fill needs url to be set before it runs; the timed query then takes parent, start and children
// from here unchanged.
struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string parent;
  Time start{};
  std::vector<store::ISISBootstrapChildRef> children;
};

Status Fill(Env& e) {
  auto s = bench::OpenStore(e.url, 4);
  if (!s) return Fail(s.error());
  e.store = std::move(*s);
  const auto bg = Context::Background();
  // The hierarchies differ only in their area, so the parent's level-2 area and all the level-1
  // areas sit under the same network, domain and process.
  auto hierarchyFor = [](const std::string& area) {
    return store::HierarchySpec{.NetworkName = "bench", .ASN = 4200000001, .DomainName = "core",
                                .DomainType = "global", .Protocol = "isis", .ProcessID = "1",
                                .AddressFamily = "", .AreaID = area, .AreaType = ""};
  };
  auto l2 = e.store->EnsureHierarchy(bg, hierarchyFor("level-2"));
  if (!l2) return Fail(l2.error());
  store::CollectorConfig parent;
  parent.Name = "bench-parent";
  parent.Enabled = true;
  parent.AreaID = l2->AreaID;
  parent.Config = JSONValue(json{{"discovery_mode", "isis-snmp"}, {"hierarchy", {{"area", "level-2"}}}});
  if (auto st = e.store->CreateCollectorConfig(bg, parent); !st) return st;
  // The ID is read from parent after the create call, which fills it in; the children name it as
  // managed_parent_id.
  e.parent = parent.ID;
  // The start time comes from the database because the coverage rows below are stamped by the
  // database's clock too. Taken from this host, a clock difference could put last_seen before it.
  auto t = e.store->DatabaseTime(bg);
  if (!t) return Fail(t.error());
  e.start = *t;
  for (int i = 0; i < kChildren; ++i) {
    std::string label = fmt::format("level-1:49.{:04x}", i + 1);
    auto a = e.store->EnsureHierarchy(bg, hierarchyFor(label));
    if (!a) return Fail(a.error());
    store::CollectorConfig c;
    // substr(8) drops "level-1:", so the first child's label "level-1:49.0001" gives a name ending
    // in "bench:49.0001".
    c.Name = fmt::format("{}bench:{}", store::kISISBootstrapChildNamePrefix, label.substr(8));
    c.Enabled = true;
    c.AreaID = a->AreaID;
    c.Config = JSONValue(json{{"discovery_mode", "isis-snmp"},
                              {"hierarchy", {{"area", label}}},
                              {"snmp", {{"crawl_abrs", false}}},
                              {"managed_by", "isis-bootstrap"},
                              {"managed_parent_id", e.parent}});
    if (auto st = e.store->CreateCollectorConfig(bg, c); !st) return st;
    // The row is read back for its ConfigVersion, which goes into the child reference the query is
    // given.
    auto stored = e.store->GetCollectorConfig(bg, c.ID);
    if (!stored) return Fail(stored.error());
    // The extra second puts last_seen clearly after e.start, even for a child inserted right after
    // that time was read.
    if (auto st = e.store->Exec(bg,
                                "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                                "VALUES ($1::uuid, $2::uuid, clock_timestamp() + interval '1 second')",
                                Args(c.ID, a->AreaID));
        !st)
      return Fail(st.error());
    e.children.push_back({label, a->AreaID, c.ID, stored->ConfigVersion, "managed"});
  }
  return Ok();
}

void BM_ListISISBootstrapChildAcks100(benchmark::State& state) {
  Env* env = bench::SharedDatabase<Env>(state, "isisbootbench", Fill);
  // Without a store there is nothing to measure, so the benchmark ends before its loop.
  if (!env->store) return;
  size_t acked = 0;
  for (auto _ : state) {
    auto acks = env->store->ListISISBootstrapChildAcks(Context::Background(), env->parent, env->start, env->children);
    if (!acks) {
      state.SkipWithError(acks.error().message().c_str());
      return;
    }
    acked = acks->size();
  }
  // The number of acknowledgements in the last answer, shown so that a fast run over too few rows
  // can be told from a real one; Fill prepares 100 children.
  state.counters["acknowledged"] = static_cast<double>(acked);
}
BENCHMARK(BM_ListISISBootstrapChildAcks100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantix
