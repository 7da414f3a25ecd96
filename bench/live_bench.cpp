// Cost of the live topology paths of the api role: the websocket hub's fan-out of one
// 1 KiB diff to 100 clients with area filters, the element conversion of a graph of
// 2,000 devices and 8,000 links, the graph endpoint answering 304 against 200, and
// cursor pages deep into 100,000 events (time per page should not grow with depth).
// The last two need the PostgreSQL server of LANTIX_TEST_DATABASE_URL.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/bench_db.h"
#include "bench/bench_proc.h"
#include "bench/bench_size.h"
#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/topology_handler.h"
#include "internal/api/wshub/hub.h"
#include "internal/bus/noop.h"

namespace lantix::bench {
namespace {

using api::handlers::Groups;
using api::handlers::TopologyHandler;

// ---- hub fan-out ----

void BM_HubFanOut1KiB100Clients(benchmark::State& state) {
  bus::Noop mb;
  // Only errors are logged, which keeps log output out of the timing.
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  api::wshub::Hub hub(mb, nullptr, 200, 200, logging::Logger(quiet));
  std::vector<std::shared_ptr<api::wshub::Client>> clients;
  for (int i = 0; i < 100; ++i) {
    auto c = hub.AddDetached("u" + std::to_string(i), "viewer");
    // Set by hand, since no client sends a subscribe message here.
    c->subscribed = true;
    c->area_ids = {fmt::format("area-{}", i % 10)};  // a tenth of them want each area
    clients.push_back(c);
  }
  // The text before the changes is 54 bytes and each filler is 15, so the loop stops after 65 of
  // them at 1,029 bytes; the closing brace makes it 1,030.
  std::string payload = R"({"type":"topology.diff","area_id":"area-3","changes":[)";
  while (payload.size() < 1024 - 3) payload += R"({"action":"x"},)";
  // The last filler ends in a comma, which is overwritten by the bracket that closes the array.
  payload.back() = ']';
  payload += "}";
  uint64_t delivered = 0;
  for (auto _ : state) {
    // The payload names area-3, which clients 3, 13 and so on up to 93 asked for, so ten
    // deliveries per message are expected in the counter.
    hub.Broadcast(payload, api::wshub::Hub::Filter::kArea);
    // The queues are emptied in each pass, so no message waits over into the next; the draining is
    // timed with the broadcast.
    for (auto& c : clients)
      while (c->Take()) ++delivered;
  }
  state.counters["delivered_per_msg"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_HubFanOut1KiB100Clients);

// ---- element conversion ----

store::TopologyGraph SyntheticGraph(int devices, int links, std::vector<store::Interface>* ifaces) {
  // Everything is derived from the index, so the same arguments give the same graph in each run.
  // Interfaces are appended to ifaces, which must not be null and is not cleared first.
  store::TopologyGraph g;
  for (int i = 0; i < devices; ++i) {
    store::Device d;
    d.ID = fmt::format("dev-{:05d}", i);
    // The index is spread over three octets: device 1999 becomes 10.0.7.207.
    d.RouterID = fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256);
    d.Hostname = fmt::format("r{}", i);
    g.Devices.push_back(d);
    store::DeviceAreaMembership m;
    m.DeviceID = d.ID;
    m.AreaID = fmt::format("area-{}", i % 8);
    m.AreaLabel = fmt::format("0.0.0.{}", i % 8);
    m.Protocol = i % 3 == 0 ? "isis" : "ospfv2";
    m.Role = i % 50 == 0 ? "abr" : "internal";
    g.Memberships.push_back(m);
  }
  for (int i = 0; i < links; ++i) {
    // With 2,000 devices link 300 runs from device 300 to 101. An even device count keeps a link
    // from joining a device to itself, as 6i + 1 is odd; an odd count could allow it. Beyond one
    // round the pairs repeat, so 8,000 links are four parallel ones per pair.
    int a = i % devices, b = (i * 7 + 1) % devices;
    store::Link l;
    l.ID = fmt::format("link-{:06d}", i);
    l.SourceDeviceID = g.Devices[a].ID;
    l.DestDeviceID = g.Devices[b].ID;
    // The same modulus as in the memberships, so a link lies in the area of its source device.
    l.AreaID = fmt::format("area-{}", a % 8);
    l.CostForward = 10 + i % 5;
    l.CostReverse = 10 + i % 3;
    l.State = i % 20 == 0 ? "down" : "up";
    l.LinkType = i % 40 == 0 ? "transit" : "point-to-point";
    // Three transit links share each segment: 0, 40 and 80 are on seg-0, and 120, 160 and 200 on
    // seg-1.
    if (i % 40 == 0) l.SegmentKey = fmt::format("seg-{}", i / 120);
    g.Links.push_back(l);
    // One interface per link, on the source side; its peer is given by router ID, not by device
    // ID.
    store::Interface f;
    f.ID = fmt::format("if-{:06d}", i);
    f.DeviceID = l.SourceDeviceID;
    f.PeerID = g.Devices[b].RouterID;
    f.AreaID = l.AreaID;
    f.IfName = fmt::format("eth{}", i % 48);
    f.IPAddress = fmt::format("192.0.{}.{}", (i / 256) % 256, i % 256);
    ifaces->push_back(f);
  }
  return g;
}

void BM_ElementConversion2000Devices8000Links(benchmark::State& state) {
  std::vector<store::Interface> ifaces;
  store::TopologyGraph g = SyntheticGraph(2000, 8000, &ifaces);
  size_t n = 0;
  for (auto _ : state) {
    auto els = api::handlers::toGraphElements(g, ifaces, {}, {}, {}, {});
    n = els.size();
    benchmark::DoNotOptimize(els);
  }
  state.counters["elements"] = static_cast<double>(n);
}
BENCHMARK(BM_ElementConversion2000Devices8000Links)->Unit(benchmark::kMillisecond);

void BM_ElementJSON2000Devices8000Links(benchmark::State& state) {
  std::vector<store::Interface> ifaces;
  store::TopologyGraph g = SyntheticGraph(2000, 8000, &ifaces);
  // Converted before the loop, so only the JSON tree and its writing are timed.
  auto els = api::handlers::toGraphElements(g, ifaces, {}, {}, {}, {});
  size_t bytes = 0;
  for (auto _ : state) {
    api::httpd::Response res;
    api::handlers::writeJSON(res, 200, api::handlers::ElementsJSON(els));
    bytes = res.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ElementJSON2000Devices8000Links)->Unit(benchmark::kMillisecond);

// The answer of a whole network's graph (20,480 devices, 40,960 links) made from its
// elements: through a tree of the whole list as before (arg 0), and element by element
// as the endpoint writes it now (arg 1). Peak is this process's above what it held
// with the elements built.
void BM_GraphAnswerOfAWholeNetwork(benchmark::State& state) {
  // Argument 2 is a third way: it starts from the graph and makes the elements inside the timed
  // part, in encoded form, before joining them into the body. Its time therefore includes the
  // conversion that the other two are spared.
  std::vector<store::Interface> ifaces;
  store::TopologyGraph g = SyntheticGraph(bench::Sized(20480, 2048), bench::Sized(40960, 4096), &ifaces);
  const auto built = api::handlers::toGraphElements(g, ifaces, {}, {}, {}, {});
  size_t bytes = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Argument 1 moves the elements away, so each pass works on a copy made while the clock is
    // stopped. Argument 2 makes its own and gets an empty list.
    auto els = state.range(0) == 2 ? std::vector<api::handlers::GraphElement>() : built;
    // Read after the copy, so that the copy belongs to the baseline. The peak is reset next, or
    // the high-water mark could still be that of an earlier pass.
    const double before = bench::StatusMiB("VmRSS");
    bench::ResetPeak();
    state.ResumeTiming();
    api::httpd::Response res;
    if (state.range(0) == 2) {
      res.body = api::handlers::ElementsText(
          api::handlers::toGraphElements(g, ifaces, {}, {}, {}, {}, api::handlers::ElementForm::kEncoded));
    } else if (state.range(0) == 0) {
      api::handlers::writeJSON(res, 200, api::handlers::ElementsJSON(els));
    } else {
      res.body = api::handlers::ElementsText(std::move(els));
    }
    bytes = res.body.size();
    // The clock stops before the peak is read from the process status, and the counter keeps the
    // value of the last pass.
    state.PauseTiming();
    peak = bench::StatusMiB("VmHWM") - before;
    state.ResumeTiming();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MiB_above_elements"] = peak;
  state.counters["load"] = bench::LoadAverage();
}
BENCHMARK(BM_GraphAnswerOfAWholeNetwork)->Arg(0)->Arg(1)->Arg(2)->ArgName("by_element")->Unit(benchmark::kMillisecond);

// ---- the database-backed paths ----

struct Env {
  std::string admin, url;
  std::unique_ptr<store::postgres::Store> store;
  std::string graph_area, events_area;
  // Built on *store and declared after it, so it is destroyed first.
  std::unique_ptr<Groups> handler;
};

// Needs env.url to be set. The steps depend on each other: areas first, then devices, then the
// links between them, then a snapshot of the stored graph. The first error ends it and is
// returned.
Status Fill(Env& env) {
  auto st = OpenStore(env.url, 8);
  if (!st) return Fail(st.error());
  env.store = std::move(*st);
  Context bg = Context::Background();
  store::HierarchySpec chain{"bench-net", 65000, "rd", "global", "ospfv2", "1", "ipv4", "0.0.0.1", "normal"};
  auto h = env.store->EnsureHierarchy(bg, chain);
  if (!h) return Fail(h.error());
  env.graph_area = h->AreaID;
  // The same chain with another area, so the events are kept apart from the area whose graph is
  // read.
  chain.AreaID = "0.0.0.2";
  auto h2 = env.store->EnsureHierarchy(bg, chain);
  if (!h2) return Fail(h2.error());
  env.events_area = h2->AreaID;
  // 200 devices in a ring with chords, and one snapshot.
  std::vector<store::Device> devs;
  for (int i = 0; i < 200; ++i) {
    store::Device d;
    d.RouterID = fmt::format("10.200.{}.{}", i / 256, i % 256);
    if (auto s = env.store->UpsertDevice(bg, d, "ospfv2"); !s) return s;
    store::DeviceAreaMembership m;
    m.DeviceID = d.ID;
    m.AreaID = env.graph_area;
    m.AreaLabel = "0.0.0.1";
    m.Protocol = "ospfv2";
    m.Role = "internal";
    if (auto s = env.store->UpsertDeviceAreaMembership(bg, m); !s) return s;
    // Kept only after the upsert, which fills in the ID that the links refer to.
    devs.push_back(d);
  }
  for (int i = 0; i < 200; ++i) {
    // Step 1 makes the ring and step 17 the chords, 400 links in all; device 190 is linked to 191
    // and, past the end, to 7.
    for (int step : {1, 17}) {
      store::Link l;
      l.SourceDeviceID = devs[i].ID;
      l.DestDeviceID = devs[(i + step) % 200].ID;
      l.AreaID = env.graph_area;
      l.CostForward = 10;
      l.CostReverse = 10;
      l.LinkType = "point-to-point";
      l.State = "up";
      if (auto s = env.store->UpsertLink(bg, l); !s) return s;
    }
  }
  // The graph is read back from the store, so the snapshot holds it with the stored IDs.
  auto g = env.store->GetTopologyGraph(bg, env.graph_area);
  if (!g) return Fail(g.error());
  store::TopologySnapshot snap;
  snap.AreaID = env.graph_area;
  snap.SnapshotTime = Now();
  snap.TopologyHash = 42;
  snap.TopologyData = *g;
  if (auto s = env.store->InsertTopologySnapshot(bg, snap); !s) return s;
  // 100,000 events in batches.
  for (int batch = 0; batch < 100; ++batch) {
    std::vector<store::TopologyEvent> evs;
    for (int i = 0; i < 1000; ++i) {
      store::TopologyEvent e;
      e.AreaID = env.events_area;
      e.EventType = "link_state_changed";
      e.EntityType = "link";
      // Events lie one second apart across batches too: batch 2, item 5 is at 1,700,002,005. No
      // two share a time, so their order in time is unambiguous.
      e.EventTime = Time(std::chrono::seconds(1'700'000'000 + batch * 1000 + i));
      e.Detail = nlohmann::json::object();
      evs.push_back(std::move(e));
    }
    // One call per 1,000 events, so filling the table takes 100 inserts and not 100,000.
    if (auto s = env.store->InsertTopologyEvents(bg, evs); !s) return s;
  }
  auth::Config cfg;
  cfg.JWTSecret = "bench-signing-secret-of-32-bytes";
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  env.handler = std::make_unique<Groups>(*env.store, cfg, logging::Logger(quiet));
  return Ok();
}

// Calls the handler method directly, so no socket or server is part of the measured time. An empty
// inm sends no If-None-Match header, which makes the request unconditional.
api::httpd::Response Call(Groups& h, void (TopologyHandler::*fn)(api::httpd::Request&, api::httpd::Response&),
                          const std::string& query, const std::string& inm = "") {
  api::httpd::Request req;
  req.method = "GET";
  req.query = query;
  if (!inm.empty()) req.headers.Add("If-None-Match", inm);
  api::httpd::Response res;
  (h.Topology().*fn)(req, res);
  return res;
}

void BM_GraphEndpoint(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "benchlive", Fill);
  if (!env->store) return;
  bool conditional = state.range(0) == 1;
  std::string q = "area_id=" + env->graph_area;
  // An unconditional request made before timing supplies the tag. It is copied into a string
  // because the response it comes from is a temporary that ends with this statement.
  std::string tag(Call(*env->handler, &TopologyHandler::GetTopologyGraph, q).headers.Get("ETag"));
  int status = 0;
  for (auto _ : state) status = Call(*env->handler, &TopologyHandler::GetTopologyGraph, q, conditional ? tag : "").Status();
  // The status really returned by the last call, to be compared with the label, which only says
  // what was asked for.
  state.counters["status"] = status;
  state.SetLabel(conditional ? "304" : "200");
}
BENCHMARK(BM_GraphEndpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Page N of a cursor traversal of 100 events per page: the cursors are walked once
// before timing, and the timed loop reads that page again and again.
void BM_EventCursorPage(benchmark::State& state) {
  Env* env = SharedDatabase<Env>(state, "benchlive", Fill);
  if (!env->store) return;
  int64_t depth = state.range(0);
  std::string base = "area_id=" + env->events_area + "&pagination=cursor&limit=100";
  std::string cursor;
  // Each answer gives the cursor for the next request, so reaching a page means reading all those
  // before it. With depth 0 the loop is skipped and the first page is read without a cursor.
  for (int64_t p = 0; p < depth; ++p) {
    auto r = Call(*env->handler, &TopologyHandler::ListTopologyEvents, base + (cursor.empty() ? "" : "&cursor=" + cursor));
    auto j = nlohmann::json::parse(r.body);
    // If the events run out early, the cursor stays at the last page reached and that page is
    // timed.
    if (!j.value("has_more", false)) break;
    cursor = j["next_cursor"].get<std::string>();
  }
  std::string q = base + (cursor.empty() ? "" : "&cursor=" + cursor);
  size_t n = 0;
  for (auto _ : state) {
    auto r = Call(*env->handler, &TopologyHandler::ListTopologyEvents, q);
    n = r.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(n);
}
// The argument is the number of pages skipped. The 100,000 events fill 1,000 pages of 100, so even
// 990 lands on a full page.
BENCHMARK(BM_EventCursorPage)->Arg(0)->Arg(100)->Arg(500)->Arg(990)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lantix::bench

BENCHMARK_MAIN();
