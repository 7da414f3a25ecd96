// The engine's BGP candidate tables in memory: folding RIB batches into a scope and
// recomputing the best paths of the changed prefixes (no database), the heap cost of
// one held candidate, and decoding a batch payload.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bench/bench_size.h"
#include "internal/base/json_depth.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/engine/bgp_batch_decode.h"
#include "internal/engine/bgp_state.h"

namespace lantix::engine {
namespace {

std::string PrefixText(uint32_t i) { return fmt::format("{}.{}.{}.0/24", 16 + (i >> 16), (i >> 8) & 255, i & 255); }

bgppath::BGPCandidate Candidate(int peer, uint32_t i, const std::string& target) {
  bgppath::BGPCandidate c;
  c.PeerIP = fmt::format("192.0.2.{}", peer + 1);
  c.PeerAS = 65100 + peer;
  c.NextHop = c.PeerIP;
  c.ASPath = fmt::format("{} 3356 {} {}", 65100 + peer, 1299 + peer, 64500 + (i % 1000));
  c.ASPathLen = 4;
  c.OriginAS = 64500 + (i % 1000);
  c.Communities = "65000:100 65000:200";
  c.PeerType = "ebgp";
  c.TargetID = target;
  c.SourcePeerID = fmt::format("00000000-0000-0000-0000-00000000000{}", peer);
  c.IGPCost = 10;
  return c;
}

void Hold(bgpScopeState& scope, uint32_t i, bgppath::BGPCandidate c) {
  bgpCandidateKey k{c.TargetID, c.PeerIP, c.PathID};
  scope.putCandidate(PrefixText(i), k, makeCandidate(std::move(c)));
}

// One batch of 1000 announcements per peer folded in and recomputed, over a scope
// of `prefixes` prefixes from `peers` peers, 4 targets each linked to a device.
void BM_FoldAndRecompute(benchmark::State& state) {
  const uint32_t prefixes = static_cast<uint32_t>(state.range(0));
  const int peers = static_cast<int>(state.range(1));
  bgpScopeState scope;
  TargetDeviceMap devices;
  for (int t = 0; t < 4; ++t) devices[fmt::format("target-{}", t)] = fmt::format("device-{}", t);
  for (uint32_t i = 0; i < prefixes; ++i) {
    for (int p = 0; p < peers; ++p) Hold(scope, i, Candidate(p, i, fmt::format("target-{}", p % 4)));
  }
  uint32_t cursor = 0;
  int64_t updates = 0;
  for (auto _ : state) {
    bgpPrefixSet changed;
    for (int n = 0; n < 1000; ++n, ++cursor) {
      const uint32_t i = cursor % prefixes;
      const int p = static_cast<int>(cursor % static_cast<uint32_t>(peers));
      auto c = Candidate(p, i, fmt::format("target-{}", p % 4));
      c.MED = cursor;  // a real change, so the selection is rewritten
      const bgppath::SharedText prefix(PrefixText(i));
      bgpCandidateKey key{c.TargetID, c.PeerIP, 0};
      scope.putCandidate(prefix, key, makeCandidate(std::move(c)));
      changed.insert(prefix);
    }
    auto rc = scope.recomputeBestPaths("as", "rd", 65000, changed, devices);
    auto rib = scope.snapshotRIBEntries(changed, devices);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(rib);
    // As the engine does once the rows are stored.
    recycleBGPRows(rc.upserts);
    recycleBGPRows(rib);
    updates += 1000;
  }
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FoldAndRecompute)->Args({lantix::bench::Sized(100000, 5000), 2})->Args({lantix::bench::Sized(100000, 5000), 8})->Unit(benchmark::kMillisecond);

// Heap bytes per held candidate (tables and interned texts included), measured by the
// allocator: 50,000 prefixes from 4 peers of 4 targets, whose paths share a peer's
// 1000 attribute sets as a full table shares them; then (argument 1) each device's
// selection at every prefix as well; and (argument 2) a table whose every path has
// attributes of its own (a MED per prefix), the case where nothing is shared.
void BM_BytesPerCandidate(benchmark::State& state) {
  const uint32_t prefixes = 50000;
  const int peers = 4;
  const bool selections = state.range(0) == 1;
  const bool distinct = state.range(0) == 2;
  state.SetLabel(selections ? "with selections" : distinct ? "every path its own attributes" : "candidates only");
  for (auto _ : state) {
    TargetDeviceMap devices;
    bgpPrefixSet all;
    const size_t before = mallinfo2().uordblks;
    auto scope = std::make_unique<bgpScopeState>();
    for (uint32_t i = 0; i < prefixes; ++i) {
      for (int p = 0; p < peers; ++p) {
        auto c = Candidate(p, i, fmt::format("target-{}", p % 4));
        if (distinct) c.MED = i;
        Hold(*scope, i, std::move(c));
      }
    }
    size_t held = mallinfo2().uordblks;
    if (selections) {
      // The recomputation's own buffers and output rows are not held: measured apart.
      for (int t = 0; t < 4; ++t) devices[fmt::format("target-{}", t)] = fmt::format("device-{}", t);
      const size_t setBefore = mallinfo2().uordblks;
      for (uint32_t i = 0; i < prefixes; ++i) all.insert(bgppath::SharedText::Find(PrefixText(i)));
      const size_t setBytes = mallinfo2().uordblks - setBefore;
      // A local AS that no path carries: every path is eligible.
      auto rc = scope->recomputeBestPaths("as", "rd", 64499, all, devices);
      if (rc.upserts.size() != prefixes * 4) state.SkipWithError("expected one selection per device and prefix");
      rc = {};
      held = mallinfo2().uordblks - setBytes;
    }
    state.counters["bytes/candidate"] = static_cast<double>(held - before) / (prefixes * peers);
    benchmark::DoNotOptimize(scope);
  }
}
BENCHMARK(BM_BytesPerCandidate)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string BatchPayload() {
  nlohmann::json updates = nlohmann::json::array();
  for (uint32_t i = 0; i < 1000; ++i) {
    updates.push_back({{"peer_ip", "192.0.2.1"}, {"peer_as", 65100}, {"peer_db_id", "00000000-0000-0000-0000-000000000001"},
                       {"address_family", "ipv4"}, {"prefix", PrefixText(i)}, {"next_hop", "192.0.2.1"},
                       {"as_path", "65100 3356 1299 64500"}, {"as_path_len", 4}, {"origin", "igp"},
                       {"origin_as", 64500}, {"communities", "65000:100"}, {"is_withdrawn", false}});
  }
  const std::string payload = nlohmann::json{{"type", "bgp.rib.update"}, {"timestamp", "2026-12-19T10:00:00Z"},
                                             {"target_id", "t"}, {"updates", updates}}
                                  .dump();
  return payload;
}

// One peer's batch of 1000 announcements as the BMP lane publishes it; `med` makes
// each a real change. Written directly (no document tree), so that making it between
// timed rounds leaves the allocator as it found it.
// IDs as the store makes them (UUID texts), so the output rows cost what they do.
std::string UUID(uint32_t kind, uint32_t n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, n); }

std::string PeerBatch(int peer, uint32_t first, uint32_t prefixes, uint32_t med) {
  std::string out;
  out.reserve(400 * 1000);
  fmt::format_to(std::back_inserter(out),
                 R"({{"type":"bgp.rib.update","timestamp":"2026-12-19T10:00:00Z","target_id":"{}","updates":[)",
                 UUID(1, static_cast<uint32_t>(peer % 4)));
  for (uint32_t n = 0; n < 1000; ++n) {
    const uint32_t i = (first + n) % prefixes;
    fmt::format_to(std::back_inserter(out),
                   R"({}{{"peer_ip":"192.0.2.{}","peer_as":{},"peer_db_id":"{}",)"
                   R"("address_family":"ipv4","prefix":"{}","next_hop":"192.0.2.{}","as_path":"{} 3356 {} {}",)"
                   R"("as_path_len":4,"origin":"igp","origin_as":{},"med":{},"communities":"65000:100 65000:200",)"
                   R"("is_withdrawn":false}})",
                   n ? "," : "", peer + 1, 65100 + peer, UUID(3, static_cast<uint32_t>(peer)), PrefixText(i), peer + 1,
                   65100 + peer, 1299 + peer,
                   64500 + (i % 1000), 64500 + (i % 1000), med);
  }
  out += "]}";
  return out;
}

// What handleBGPRIBBatch does with a batch before the store sees it: decode, build
// the candidates (next hops resolved from a warm cache), fold them into the scope,
// then in one pass recompute the changed prefixes, look for MOAS and make the RIB
// rows that change (the paths written and those whose selection flag turned); the
// update records are handed back for the next decode, as the engine does. The
// scope holds `prefixes` prefixes from `peers` peers of 4 targets.
void BM_RIBBatchInMemory(benchmark::State& state) {
  const uint32_t prefixes = static_cast<uint32_t>(state.range(0));
  const int peers = static_cast<int>(state.range(1));
  bgpScopeState scope;
  TargetDeviceMap devices;
  for (uint32_t t = 0; t < 4; ++t) devices[UUID(1, t)] = UUID(2, t);
  const std::string asID = UUID(4, 0), rdID = UUID(5, 0);
  auto routerID = [](std::string_view peerIP) { return std::string(peerIP); };
  const std::function<bgpNextHopFacts(std::string_view)> resolve = [](std::string_view) {
    return bgpNextHopFacts{bgppath::SharedText(UUID(2, 9)), true, 10};
  };
  auto road = [&](const std::string& payload) {
    auto batch = decodeBGPRIBBatch(payload);
    if (!batch) return size_t{0};
    auto cands = buildBatchCandidates(*batch, 65000, routerID, &resolve);
    std::lock_guard lock(scope.mu);
    auto fold = foldBatch(scope, *batch, cands.built);
    auto out = scope.recomputeBatch(asID, rdID, 65000, fold.changed, devices, fold.written);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(scope.candidateCount());
    recycleBGPRows(out.rc.upserts);
    recycleBGPRows(out.rib);
    const size_t n = batch->Updates.size();
    recycleBGPUpdates(batch->Updates);
    return n;
  };
  for (int p = 0; p < peers; ++p) {
    for (uint32_t first = 0; first < prefixes; first += 1000) road(PeerBatch(p, first, prefixes, 0));
  }
  uint32_t round = 0;
  int64_t updates = 0;
  const size_t keptBefore = scope.keptSelections;
  for (auto _ : state) {
    state.PauseTiming();
    const int p = static_cast<int>(round % static_cast<uint32_t>(peers));
    const std::string payload = PeerBatch(p, (round / static_cast<uint32_t>(peers)) * 1000, prefixes, round + 1);
    ++round;
    state.ResumeTiming();
    const size_t n = road(payload);
    if (n != 1000) {
      state.SkipWithError("the batch did not decode");
      break;
    }
    updates += static_cast<int64_t>(n);
  }
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
  // Selections whose paths did not change, kept without judging them again.
  state.counters["kept/batch"] = static_cast<double>(scope.keptSelections - keptBefore) /
                                 static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
}
BENCHMARK(BM_RIBBatchInMemory)->Args({lantix::bench::Sized(100000, 5000), 2})->Args({lantix::bench::Sized(100000, 5000), 8})->Unit(benchmark::kMillisecond);

// Decoding a 1000-update batch payload into the bus record: the generic decoder
// (nlohmann) against the engine's simdjson one.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string payload = BatchPayload();
  const bool fast = state.range(0) == 1;
  state.SetLabel(fast ? "simdjson" : "nlohmann");
  int64_t n = 0;
  for (auto _ : state) {
    auto b = fast ? decodeBGPRIBBatch(payload) : bus::DecodeJSON<bus::BGPRIBUpdateBatch>(payload);
    if (!b || b->Updates.size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b);
    n += 1000;
  }
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The nesting check both decoders run over a batch before parsing it.
void BM_BatchNestingCheck(benchmark::State& state) {
  const std::string payload = BatchPayload();
  for (auto _ : state) benchmark::DoNotOptimize(JSONDepthWithin(payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_BatchNestingCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lantix::engine
