// The best-path history recorder against PostgreSQL: its groups and lanes, written at
// once by binary COPY, store what one serial writer with the multi-row insert stores.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <thread>

#include "internal/engine/bgp_state.h"
#include "internal/engine/engine_test_support.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using Form = store::postgres::Store::bppInsertForm;

class BGPHistoryRecorderDB : public store::postgres::testing::BGPStoreTest {
 protected:
  // Every stored interval of the AS, each row's columns as the database prints them,
  // sorted.
  std::vector<std::string> Intervals(const std::string& as_id) {
    auto rows = store_->Query(
        bg,
        "SELECT concat_ws('|', as_id, routing_domain_id, prefix, device_id, next_hop, next_hop_device_id, origin_as, "
        "as_path, local_pref, med, communities, source_peer_id, igp_metric, source, ecmp_count, change_hash, origin, "
        "to_char(valid_from AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
        "to_char(valid_to AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), as_path_asns::text, "
        "(valid_to IS NULL)::text) FROM bgp_best_path_history WHERE as_id = $1::uuid "
        "ORDER BY prefix, device_id, valid_from, valid_to NULLS LAST",
        Args(as_id));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string line;
      EXPECT_TRUE(r.Scan(line));
      out.push_back(line);
    }
    // Zero-width intervals of one key at one instant have no order of their own.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<testing::CaptureWriter> writer_ = std::make_shared<testing::CaptureWriter>();
  logging::Logger logger_ = testing::CaptureLogger(writer_);
};

// One record call: the transitions a worker hands over at once.
struct call {
  std::vector<store::BGPBestPathTransition> list;
  size_t group = 0;  // the group of every prefix, or kHistoryGroups for a call over all
};

// With debounce 0 every call is written at once, so the stored result depends only on
// the order of each key's transitions, which the groups keep.
TEST_F(BGPHistoryRecorderDB, GroupsAndLanesStoreWhatOneSerialWriterStores) {
  auto s = MakeScope("best_path");
  const Time t0 = *ParseRFC3339("2026-12-01T10:00:00Z");
  std::mt19937 rng(81);

  // Prefixes of /8 to /24 and a few IPv6 ones, on two devices.
  std::vector<std::string> prefixes;
  for (int i = 0; i < 22000; ++i) {
    const int len = 8 + i % 17;
    const uint32_t a = (static_cast<uint32_t>(i) * 2654435761u) & ~((len == 32 ? 0u : 0xFFFFFFFFu >> len));
    prefixes.push_back(fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len));
  }
  for (int i = 0; i < 300; ++i) prefixes.push_back(fmt::format("2001:db8:{:x}::/48", i + 1));
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());

  auto path = [&](const std::string& prefix, const std::string& device, int variant) {
    store::BGPBestPath p;
    p.ASID = s.as_id;
    p.RoutingDomainID = s.rd_id;
    p.Prefix = prefix;
    p.DeviceID = device;
    const bool v6 = prefix.find(':') != std::string::npos;
    p.NextHop = v6 ? fmt::format("2001:db8:ffff::{:x}", 1 + variant % 3) : fmt::format("198.51.100.{}", 1 + variant % 3);
    p.ASPath = variant % 5 == 4 ? "65100 {65201,65202} (65010)" : fmt::format("65100 {}", 65200 + variant % 4);
    if (variant == 17) p.ASPath.clear();  // a path of the local AS
    if (variant % 7 != 6) p.OriginAS = 65200 + variant % 4;
    if (variant % 6 != 5) p.LocalPref = 100 + 10 * (variant % 2);
    p.MED = variant % 3 == 0 ? 0 : 50 * (variant % 3);
    if (variant % 4 != 3) p.Communities = fmt::format("65100:{} 65100:9", variant % 4);
    if (variant % 3 == 1) p.SourcePeerID = s.device2;
    if (variant % 5 == 2) p.SourcePeerID = std::string();
    if (variant % 2 == 0) p.NextHopDeviceID = s.device2;
    if (variant % 9 == 8) p.NextHopDeviceID = std::string();
    if (variant % 4 != 1) p.IGPMetric = 10 + variant % 3;
    p.Source = variant % 2 ? "ebgp" : "inferred";
    p.ECMPCount = 1 + variant % 2;
    return p;
  };
  auto change = [&](const std::string& prefix, const std::string& device, Time at, std::optional<int> variant) {
    store::BGPBestPathTransition t;
    t.ASID = s.as_id;
    t.RoutingDomainID = s.rd_id;
    t.Prefix = prefix;
    t.DeviceID = device;
    t.EventTime = at;
    t.Origin = variant ? "change" : "";
    if (variant) t.New = std::make_shared<const store::BGPBestPath>(path(prefix, device, *variant));
    return t;
  };
  auto groupOf = [](const std::string& prefix) { return historyLaneOf(prefix) % kHistoryGroups; };

  // Rounds: each group's worker hands a batch of its prefixes, then one call spans every
  // group (as a peer's loss does). The first round announces everything, in one call a
  // group (large enough to be cut into lanes); later rounds change, correct in place,
  // withdraw and re-announce, with times now and then before the open interval's start
  // and fractions of a microsecond that the server rounds.
  std::vector<std::vector<call>> rounds;
  {
    std::vector<call> first(kHistoryGroups);
    for (size_t g = 0; g < kHistoryGroups; ++g) first[g].group = g;
    for (const auto& p : prefixes) {
      first[groupOf(p)].list.push_back(change(p, s.device, t0, 0));
      if (p.size() % 3 == 0) first[groupOf(p)].list.push_back(change(p, s.device2, t0 + std::chrono::nanoseconds(500), 1));
    }
    rounds.push_back(std::move(first));
  }
  for (int round = 1; round <= 6; ++round) {
    std::vector<call> calls;
    for (size_t g = 0; g < kHistoryGroups; ++g) {
      for (int batch = 0; batch < 3; ++batch) {
        call c;
        c.group = g;
        const Time at = t0 + std::chrono::seconds(round * 60 + batch) + std::chrono::nanoseconds(rng() % 3000);
        for (int k = 0; k < 400; ++k) {
          const auto& p = prefixes[rng() % prefixes.size()];
          if (groupOf(p) != g) continue;
          const int what = static_cast<int>(rng() % 10);
          const std::string& dev = what == 9 ? s.device2 : s.device;
          const Time when = what == 8 ? t0 - std::chrono::seconds(5) : at;
          if (what < 2) c.list.push_back(change(p, dev, when, std::nullopt));
          else c.list.push_back(change(p, dev, when, static_cast<int>(rng() % 18)));
        }
        calls.push_back(std::move(c));
      }
    }
    call all;
    all.group = kHistoryGroups;
    const Time at = t0 + std::chrono::seconds(round * 60 + 30) + std::chrono::nanoseconds(1500);
    for (int k = 0; k < 600; ++k) {
      const auto& p = prefixes[rng() % prefixes.size()];
      all.list.push_back(change(p, s.device, at, rng() % 3 == 0 ? std::nullopt : std::optional<int>(rng() % 18)));
    }
    calls.push_back(std::move(all));
    rounds.push_back(std::move(calls));
  }

  // Today's writer: one caller, each call in order, the multi-row insert.
  for (const auto& r : rounds) {
    for (const auto& c : r) {
      auto w = store_->recordBGPBestPathTransitions(bg, c.list, Form::kValues);
      ASSERT_TRUE(w) << w.error().message();
    }
  }
  const auto serial = Intervals(s.as_id);
  ASSERT_GT(serial.size(), prefixes.size());
  ASSERT_TRUE(store_->Exec(bg, "DELETE FROM bgp_best_path_history WHERE as_id = $1::uuid", Args(s.as_id)));

  // The recorder: one task per group at once, the calls over every group between them.
  bgpHistoryTap tap(*store_, nullptr, std::chrono::seconds(0), 1000000, 0, logger_);
  for (const auto& r : rounds) {
    std::vector<std::thread> workers;
    for (size_t g = 0; g < kHistoryGroups; ++g) {
      workers.emplace_back([&, g] {
        for (const auto& c : r) {
          if (c.group == g) tap.admit(s.target, s.as_id, c.list);
        }
      });
    }
    for (auto& w : workers) w.join();
    for (const auto& c : r) {
      if (c.group == kHistoryGroups) tap.admit(s.target, s.as_id, c.list);
    }
  }
  EXPECT_EQ(tap.pending(), 0u);
  EXPECT_TRUE(writer_->Matching({"failed to record BGP best-path history"}).empty()) << writer_->All();
  const auto grouped = Intervals(s.as_id);
  ASSERT_EQ(grouped.size(), serial.size());
  for (size_t i = 0; i < serial.size(); ++i) {
    ASSERT_EQ(grouped[i], serial[i]) << "interval " << i;
  }
  // The stream reached every kind of step.
  auto count = [&](const std::string& where) {
    auto row = store_->QueryRow(bg, "SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND " + where,
                                Args(s.as_id));
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  };
  EXPECT_GT(count("valid_to IS NOT NULL AND valid_to = valid_from"), 0);  // raised to the open row's start
  EXPECT_GT(count("valid_to IS NOT NULL AND valid_to > valid_from"), 0);
  EXPECT_GT(count("as_path_asns IS NULL"), 0);
  EXPECT_GT(count("as_path LIKE '%{%' AND cardinality(as_path_asns) = 2"), 0);
  EXPECT_GT(count("communities IS NULL AND source_peer_id IS NULL AND next_hop_device_id IS NULL"), 0);
  EXPECT_GT(count("family(prefix) = 6"), 0);
  EXPECT_GT(count("extract(microseconds FROM valid_from)::bigint % 1000000 <> 0"), 0);
}

// A full buffer is written by the caller that filled it, every key of every group.
TEST_F(BGPHistoryRecorderDB, AFullBufferIsWrittenByItsCaller) {
  auto s = MakeScope("best_path");
  const Time t0 = *ParseRFC3339("2026-12-01T10:00:00Z");
  // A cap of 400 keys: 100 in each group.
  bgpHistoryTap tap(*store_, nullptr, std::chrono::seconds(3600), 1000000, 400, logger_);
  std::array<std::vector<store::BGPBestPathTransition>, kHistoryGroups> byGroup;
  for (int i = 0; byGroup[0].size() < 100 || byGroup[1].size() < 100 || byGroup[2].size() < 100 ||
                  byGroup[3].size() < 100;
       ++i) {
    const std::string p = fmt::format("10.{}.{}.0/24", i / 256, i % 256);
    auto& list = byGroup[historyLaneOf(p) % kHistoryGroups];
    if (list.size() == 100) continue;
    auto bp = Path(s, p);
    list.push_back({s.as_id, s.rd_id, p, s.device, t0, "change", std::make_shared<const store::BGPBestPath>(bp)});
  }
  auto stored = [&](size_t g) {
    std::vector<std::string> prefixes;
    for (const auto& t : byGroup[g]) prefixes.push_back(t.Prefix);
    return Count("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL "
                 "AND prefix = ANY($2::cidr[])",
                 Args(s.as_id, prefixes));
  };
  for (size_t g = 1; g < kHistoryGroups; ++g) tap.admit(s.target, s.as_id, byGroup[g]);
  auto& first = byGroup[0];
  tap.admit(s.target, s.as_id, std::vector(first.begin(), first.end() - 1));
  EXPECT_EQ(tap.pending(), 399u);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid", Args(s.as_id)), 0);
  // A later change of a buffered key takes its place: still 399 keys, and the stored
  // interval is the later one's.
  auto later = Path(s, first.front().Prefix);
  later.MED += 5;
  tap.admit(s.target, s.as_id,
            {{s.as_id, s.rd_id, first.front().Prefix, s.device, t0 + std::chrono::seconds(1), "change",
              std::make_shared<const store::BGPBestPath>(later)}});
  EXPECT_EQ(tap.pending(), 399u);
  // The 400th key: its caller writes every group before it returns.
  tap.admit(s.target, s.as_id, {first.back()});
  EXPECT_EQ(tap.pending(), 0u);
  for (size_t g = 0; g < kHistoryGroups; ++g) EXPECT_EQ(stored(g), 100) << "group " << g;
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND prefix = $2::cidr "
                  "AND med = $3 AND valid_from = $4",
                  Args(s.as_id, first.front().Prefix, later.MED, t0 + std::chrono::seconds(1))),
            1);
  // Then the buffer takes transitions again.
  tap.admit(s.target, s.as_id,
            {{s.as_id, s.rd_id, first.front().Prefix, s.device, t0 + std::chrono::seconds(3), "change",
              std::make_shared<const store::BGPBestPath>(Path(s, first.front().Prefix))}});
  EXPECT_EQ(tap.pending(), 1u);
}

}  // namespace
}  // namespace lantix::engine
