// Cost of building subjects and of choosing an area's worker, both paid once per
// published or received message; and the generic JSON encoder and strict decoder of
// the payloads published at the highest rates.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/bmpserver/ribjson.h"
#include "internal/bus/area_key.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"

namespace lantix::bus {
namespace {

// The plain case, with names of letters and digits, to set against the odd names below.
// DoNotOptimize keeps each result in use; without it the compiler could drop work whose value is
// never read.
void BM_TopologySubject(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(TopologySubject("core", 65000, "backbone", "ospfv2", "1", "", "0.0.0.0"));
  }
}
BENCHMARK(BM_TopologySubject);

// Names that need replacing take the same single pass.
void BM_TopologySubjectOddNames(benchmark::State& state) {
  for (auto _ : state) {
    // These arguments hold spaces, dots, '*' and '>'. In a NATS subject a dot separates tokens and
    // '*' and '>' are wildcards, so none of them can stand as they are inside a single token.
    benchmark::DoNotOptimize(TopologySubject("dc.east *", 65000, "back bone", "isis", "CORE-1", "multi",
                                             "level-1:49.0001..>"));
  }
}
BENCHMARK(BM_TopologySubjectOddNames);

void BM_BGPRIBSubject(benchmark::State& state) {
  for (auto _ : state) {
    // 4200000000 is above the int32 limit of 2147483647 but fits uint32, and its ten digits are
    // the most a 32-bit AS number can need.
    benchmark::DoNotOptimize(BGPRIBSubject("core", 4200000000u, "192.0.2.254"));
  }
}
BENCHMARK(BM_BGPRIBSubject);

void BM_AreaKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", "0.0.0.0"));
  }
}
BENCHMARK(BM_AreaKey);

// Building the key and picking one of four workers, as the snapshot intake does.
void BM_WorkerSelection(benchmark::State& state) {
  std::vector<std::string> areas;
  // Made before the loop, so that formatting the area strings is not part of the measured time.
  for (int i = 0; i < 64; ++i) areas.push_back("0.0.0." + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the counter: 63 gives entry 63, 64 gives entry 0 again. This holds because
    // the list has 64 entries, a power of two; a list of another length needs another mask.
    std::string key = AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", areas[i++ & 63]);
    benchmark::DoNotOptimize(WorkerIndex(key, 4));
  }
}
BENCHMARK(BM_WorkerSelection);

// Hashing alone, over keys of growing length.
void BM_WorkerIndex(benchmark::State& state) {
  std::string key(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(WorkerIndex(key, 4));
  // Iterations times key length, so the byte rates at 16, 48 and 256 show how much of the cost is
  // fixed per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WorkerIndex)->Arg(16)->Arg(48)->Arg(256);

// ---- payload codecs ----

// A RIB batch of `n` routes as a BMP session publishes them.
BGPRIBUpdateBatch RIBBatch(int n) {
  // The fields follow from constants and the route's index, with no clock or random source, so the
  // generic and hand-written encoders get equal batches for the same n.
  BGPRIBUpdateBatch b;
  b.Type = std::string(kBGPRIBUpdateType);
  b.Timestamp = Time(std::chrono::nanoseconds(1767225600123456789));
  b.Network = "core";
  b.ASN = 65000;
  b.RouterIP = "10.0.0.1";
  b.TargetID = "3f1c9a0e-5d2b-4c1a-9e61-0d4b2a7c8f11";
  for (int i = 0; i < n; ++i) {
    BGPRIBUpdate u;
    u.PeerIP = "10.0.1." + std::to_string(i % 200);
    u.PeerAS = 65001 + static_cast<uint32_t>(i % 7);
    u.AddressFamily = "ipv4";
    u.Prefix = "172." + std::to_string(16 + i / 65536 % 16) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256) + "/32";
    u.NextHop = "10.0.1.254";
    // The last AS of the path is the same number as OriginAS below, and ASPathLen counts the three
    // listed here. Change them together, or the route contradicts itself.
    u.ASPath = "65001 65010 " + std::to_string(64512 + i % 1000);
    u.ASPathLen = 3;
    u.Origin = "igp";
    u.LocalPref = 100;
    u.LocalPrefSet = true;
    u.MED = static_cast<uint32_t>(i % 3);
    u.OriginAS = 64512 + static_cast<uint32_t>(i % 1000);
    // The optional parts vary by index: of 1,000 routes 250 carry communities and 100 are
    // withdrawals, 50 of them both. Withdrawn routes keep their attributes, so they are as long to
    // encode as the others.
    if (i % 4 == 0) u.Communities = "65001:100 65001:200";
    u.IsWithdrawn = i % 10 == 0;
    b.Updates.push_back(std::move(u));
  }
  return b;
}

TrafficUpdateEvent Traffic(int n) {
  TrafficUpdateEvent t;
  t.Type = std::string(kTrafficUpdateType);
  t.Timestamp = Time(std::chrono::nanoseconds(1767225600123456789));
  t.RouterID = "10.0.0.1";
  t.DeviceID = "8b0e6a52-4d8f-4a51-9d2b-6f0f3c1d2e77";
  for (int i = 0; i < n; ++i) {
    // Filled by position, so the order has to follow the declaration of the interface record;
    // swapping two values of the same type would still compile.
    t.Interfaces.push_back({i + 1, "ge-0/0/" + std::to_string(i), 1.25e9 + i, 9.5e8, 120000.5, 98000.25, i % 3, 0,
                            0.001 * i, 0, 12.5, 10000});
  }
  return t;
}

void BM_EncodeRIBBatch(benchmark::State& state) {
  const auto b = RIBBatch(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = EncodeJSON(b);
    // The batch does not change between passes, so the last length times the number of iterations
    // is the total output.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRIBBatch)->Arg(1000);

// The BMP server's hand-written writer of the same batch, for comparison.
void BM_EncodeRIBBatchHandWritten(benchmark::State& state) {
  const auto b = RIBBatch(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = bmpserver::EncodeRIBBatch(b);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRIBBatchHandWritten)->Arg(1000);

void BM_DecodeRIBBatch(benchmark::State& state) {
  // Encoded once outside the loop with the generic encoder, so only decoding is timed.
  const std::string text = EncodeJSON(RIBBatch(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto b = DecodeJSON<BGPRIBUpdateBatch>(text);
    // A failed decode marks the run as an error, so that the time of an early failure is not taken
    // for the cost of decoding.
    if (!b) state.SkipWithError(b.error().message().c_str());
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRIBBatch)->Arg(1000);

void BM_EncodeTrafficUpdate(benchmark::State& state) {
  const auto t = Traffic(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJSON(t));
}
BENCHMARK(BM_EncodeTrafficUpdate)->Arg(48);

void BM_DecodeTrafficUpdate(benchmark::State& state) {
  const std::string text = EncodeJSON(Traffic(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeJSON<TrafficUpdateEvent>(text));
}
BENCHMARK(BM_DecodeTrafficUpdate)->Arg(48);

}  // namespace
}  // namespace lantix::bus
