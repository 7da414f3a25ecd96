#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/ipaddr.h"
#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::BGPStoreTest;
using namespace std::chrono_literals;

const Time kT0 = *ParseRFC3339("2026-11-02T08:00:00Z");

class BGPHistoryReadsTest : public BGPStoreTest {
 protected:
  void SetUp() override {
    BGPStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s_ = MakeScope();
  }
  void Record(const std::string& prefix, const std::string& device, Time at, std::optional<store::BGPBestPath> p) {
    store::BGPBestPathTransition t;
    t.ASID = s_.as_id;
    t.RoutingDomainID = s_.rd_id;
    t.Prefix = prefix;
    t.DeviceID = device;
    t.EventTime = at;
    if (p) t.New = std::make_shared<store::BGPBestPath>(*p);
    auto r = store_->RecordBGPBestPathTransitions(bg, {t});
    ASSERT_TRUE(r) << r.error().message();
  }
  void RecordRIB(const std::string& device, const std::string& peer_ip, const std::string& prefix, Time at,
                 std::optional<store::BGPRIBEntry> e) {
    store::BGPRIBEntryTransition t;
    t.ASID = s_.as_id;
    t.RoutingDomainID = s_.rd_id;
    t.DeviceID = device;
    t.PeerIP = peer_ip;
    t.AddressFamily = "ipv4";
    t.PeerAS = 65100;
    t.PeerType = "ebgp";
    t.Prefix = prefix;
    t.EventTime = at;
    if (e) t.New = std::make_shared<store::BGPRIBEntry>(*e);
    auto r = store_->RecordBGPRIBEntryTransitions(bg, {t});
    ASSERT_TRUE(r) << r.error().message();
  }
  void RecordPeer(const std::string& device, const std::string& ip, const std::string& state, Time at,
                  const std::optional<std::string>& peer_id = std::nullopt, int64_t peer_as = 65100) {
    store::BGPPeerInterval p;
    p.DeviceID = device;
    p.ASID = s_.as_id;
    p.PeerIP = ip;
    p.PeerAS = peer_as;
    p.PeerType = "ebgp";
    p.AddressFamily = "ipv4";
    p.State = state;
    p.PeerID = peer_id;
    p.EventTime = at;
    auto st = store_->RecordBGPPeerTransition(bg, p);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The partitions of the received-path history.
  int64_t HistoryPartitions() {
    auto parts = store_->Query(bg,
                               "SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhparent "
                               "WHERE c.relname = 'bgp_rib_entry_history'");
    int64_t partitions = 0;
    EXPECT_TRUE(parts && (*parts)[0].Scan(partitions));
    return partitions;
  }
  // The first instant of this month: no partition of a month is pruned.
  static Time FirstOfThisMonth() { return *ParseRFC3339(FormatRFC3339(Now()).substr(0, 7) + "-01T00:00:00Z"); }
  // The plan of `sql` with `args`, sequential scans off, one line a row; "" with a
  // failure recorded when it cannot be read.
  std::string PlanOf(const std::string& sql, const Args& args) {
    std::string plan;
    auto tx = store_->WithTx(bg, [&](store::Store& t) -> Status {
      auto& pg = static_cast<Store&>(t);
      if (auto st = pg.Exec(bg, "SET LOCAL enable_seqscan = off"); !st) return Fail(st.error());
      auto got = pg.Query(bg, "EXPLAIN " + sql, args);
      if (!got) return Fail(got.error());
      for (const Row& r : *got) {
        std::string line;
        if (auto st = r.Scan(line); !st) return st;
        plan += line + "\n";
      }
      return Ok();
    });
    EXPECT_TRUE(tx) << tx.error().message();
    return plan;
  }
  // The plan's lines that read a partition of the received-path history.
  static std::vector<std::string> PartitionScans(const std::string& plan) {
    std::vector<std::string> lines;
    for (size_t at = plan.find(" on bgp_rib_entry_history_"); at != std::string::npos;
         at = plan.find(" on bgp_rib_entry_history_", at + 1)) {
      const size_t line_start = plan.rfind('\n', at) + 1;
      lines.push_back(plan.substr(line_start, plan.find('\n', at) - line_start));
    }
    return lines;
  }
  // Each node of the plan that reads a partition of `table` ("bgp_rib_entry_history"),
  // with its detail lines (conditions, filters) up to the next node.
  static std::vector<std::string> PartitionNodes(const std::string& plan, const std::string& table) {
    std::vector<std::string> nodes;
    bool in = false;
    for (size_t at = 0; at < plan.size();) {
      const size_t end = std::min(plan.find('\n', at), plan.size());
      const std::string line = plan.substr(at, end - at);
      at = end + 1;
      const bool node = line.find("->") != std::string::npos || nodes.empty();
      if (node) in = line.find(" on " + table + "_") != std::string::npos;
      if (!in) continue;
      if (node) {
        nodes.push_back(line);
      } else {
        nodes.back() += "\n" + line;
      }
    }
    return nodes;
  }
  // Analyses every partition of the table, and not the partitioned table itself.
  void AnalyzePartitions(const std::string& table) {
    auto parts = store_->Query(bg,
                               "SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
                               "JOIN pg_class p ON p.oid = i.inhparent WHERE p.relname = $1",
                               Args(table));
    ASSERT_TRUE(parts) << parts.error().message();
    for (const Row& r : *parts) {
      std::string name;
      ASSERT_TRUE(r.Scan(name));
      auto sql = store_->QueryRow(bg, "SELECT format('ANALYZE %I', $1::text)", Args(name));
      std::string analyze;
      ASSERT_TRUE(sql && sql->Scan(analyze));
      ASSERT_TRUE(store_->Exec(bg, analyze));
    }
  }
  Scope s_;
};

TEST_F(BGPHistoryReadsTest, BestPathsAtAPointInTime) {
  auto p8 = Path(s_, "10.0.0.0/8");
  auto p16 = Path(s_, "10.1.0.0/16");
  p16.NextHopDeviceID = s_.device2;
  p16.ASPath = "65100 {65010 65011} 65200";
  // /8 valid [T0, T0+2h); /16 on both devices valid from T0+1h; a zero-width interval
  // of 10.2.0.0/16 at T0+30m.
  Record("10.0.0.0/8", s_.device, kT0, p8);
  Record("10.0.0.0/8", s_.device, kT0 + 2h, std::nullopt);
  Record("10.1.0.0/16", s_.device, kT0 + 1h, p16);
  Record("10.1.0.0/16", s_.device2, kT0 + 1h, p16);
  auto z = Path(s_, "10.2.0.0/16");
  Record("10.2.0.0/16", s_.device, kT0 + 30min, z);
  auto z2 = z;
  z2.NextHop = "192.0.2.50";
  Record("10.2.0.0/16", s_.device, kT0, z2);  // earlier than the open interval: zero width

  auto list = [&](Time t, store::BGPRouteFilter f = {}) {
    f.ASID = s_.as_id;
    auto r = store_->ListBGPBestPathsAt(bg, f, 100, 0, t);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> prefixes;
    if (r)
      for (const auto& p : r->first) prefixes.push_back(p.Prefix + "@" + (p.DeviceID == s_.device ? "d1" : "d2"));
    std::sort(prefixes.begin(), prefixes.end());
    return prefixes;
  };
  const struct {
    Time t;
    std::vector<std::string> want;
  } cases[] = {
      {kT0 - 1s, {}},
      {kT0, {"10.0.0.0/8@d1"}},                                       // valid_from = t is in
      {kT0 + 30min, {"10.0.0.0/8@d1", "10.2.0.0/16@d1"}},            // the zero-width one is never in
      {kT0 + 1h, {"10.0.0.0/8@d1", "10.1.0.0/16@d1", "10.1.0.0/16@d2", "10.2.0.0/16@d1"}},
      {kT0 + 2h, {"10.1.0.0/16@d1", "10.1.0.0/16@d2", "10.2.0.0/16@d1"}},  // valid_to = t is out
  };
  for (const auto& c : cases) {
    auto got = list(c.t);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << FormatRFC3339(c.t);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to = valid_from",
                  Args(s_.as_id)),
            1);

  // Longest match: the most specific covering prefix only, stats 1 and 1.
  store::BGPRouteFilter longest;
  longest.ASID = s_.as_id;
  longest.Prefix = "10.1.2.0/24";
  longest.Match = "longest";
  auto l = store_->ListBGPBestPathsAt(bg, longest, 100, 0, kT0 + 90min);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->first.size(), 1u);
  EXPECT_EQ(l->first[0].Prefix, "10.1.0.0/16");
  EXPECT_EQ(l->second.Total, 1);
  EXPECT_EQ(l->second.UniquePrefixes, 1);
  // DeviceID is the next-hop device; a family in capitals adds no condition.
  store::BGPRouteFilter by_nh;
  by_nh.DeviceID = s_.device2;
  by_nh.AF = "IPV4";
  EXPECT_EQ(list(kT0 + 90min, by_nh), (std::vector<std::string>{"10.1.0.0/16@d1", "10.1.0.0/16@d2"}));

  // Candidates of 10.1.2.3: the /16 intervals of every device, not the /8.
  auto cand = store_->FindBGPBestPathCandidatesAt(bg, "10.1.2.3", {s_.as_id}, kT0 + 90min);
  ASSERT_TRUE(cand) << cand.error().message();
  ASSERT_EQ(cand->size(), 2u);
  for (const auto& p : *cand) {
    EXPECT_EQ(p.Prefix, "10.1.0.0/16");
    EXPECT_EQ(p.UpdatedAt, kT0 + 1h);
  }
  auto none = store_->FindBGPBestPathCandidatesAt(bg, "10.1.2.3", {}, kT0 + 90min);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto devices = store_->ListBGPNextHopDevicesAt(bg, {s_.as_id}, kT0 + 90min);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, std::vector<std::string>{s_.device2});
  auto by_devices = store_->ListBGPBestPathsByDevicesAt(bg, {s_.device2}, {s_.as_id}, kT0 + 90min);
  ASSERT_TRUE(by_devices);
  EXPECT_EQ(by_devices->size(), 1u);
  auto mappings = store_->ListBGPNextHopMappingsAt(bg, kT0 + 90min);
  ASSERT_TRUE(mappings);
  bool found = false;
  for (const auto& m : *mappings) found = found || (m.NextHop == "192.0.2.1" && m.DeviceID == s_.device2);
  EXPECT_TRUE(found);
}

// The live search and the search at t read a path the same way: numbers inside sets
// and confederation segments count, and the path with the fewest numbers wins.
TEST_F(BGPHistoryReadsTest, ASPathSearchesLiveAndAtTAgree) {
  const struct {
    std::string prefix, path;
  } paths[] = {
      {"10.9.0.0/16", "65100 {65010 65011} 65200"},
      {"10.10.0.0/16", "(65001 65002) 65100 65300"},
      {"10.11.0.0/16", "({65020 65021}) 65400"},
      {"10.12.0.0/16", "65500 65501 65502 65100 65503"},
  };
  std::vector<store::BGPBestPath> live;
  for (const auto& p : paths) {
    auto bp = Path(s_, p.prefix);
    bp.ASPath = p.path;
    Record(p.prefix, s_.device, kT0, bp);
    live.push_back(bp);
  }
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, live));
  const struct {
    uint32_t asn;
    std::string want;
  } cases[] = {
      {65010, paths[0].path},  // inside a set
      {65002, paths[1].path},  // inside a confederation sequence
      {65021, paths[2].path},  // inside a confederation set
      {65100, paths[0].path},  // on three paths: the one with the fewest numbers (4)
      {65503, paths[3].path},
      {6510, ""},  // a prefix of a number is not the number
      {65999, ""},
  };
  for (const auto& c : cases) {
    auto at = store_->FindASPathToASNAt(bg, {s_.as_id}, c.asn, kT0 + 1min);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(*at, c.want) << "at t: " << c.asn;
    auto now = store_->FindASPathToASN(bg, {s_.as_id}, c.asn);
    ASSERT_TRUE(now) << now.error().message();
    EXPECT_EQ(*now, c.want) << "live: " << c.asn;
  }
  auto before = store_->FindASPathToASNAt(bg, {s_.as_id}, 65100, kT0 - 1s);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, "");
}

TEST_F(BGPHistoryReadsTest, RIBReadsAtAPointInTime) {
  auto live_peer = Peer(s_, "192.0.2.20", s_.device);
  const std::string gone_ip = "192.0.2.21";  // no live peer row
  EXPECT_FALSE(*store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, kT0));
  auto e = Entry("", "10.20.0.0/16");
  e.ASPath = "65100 65300 65400";
  e.ASPathLen = 3;
  auto best = e;
  best.IsBest = true;
  RecordRIB(s_.device, live_peer.PeerIP, "10.20.0.0/16", kT0, best);
  RecordRIB(s_.device2, gone_ip, "10.20.0.0/16", kT0, e);
  RecordRIB(s_.device, live_peer.PeerIP, "10.20.0.0/16", kT0 + 1h, std::nullopt);

  EXPECT_FALSE(*store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, kT0 - 1s));
  EXPECT_TRUE(*store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, kT0));
  EXPECT_FALSE(*store_->BGPHasFullRIBHistoryAt(bg, {}, kT0));

  auto by = store_->ListBGPRIBEntriesByPrefixesAt(bg, {{"10.20.0.0/16", s_.device}, {"10.20.0.0/16", s_.device2}},
                                                 s_.as_id, kT0 + 1min);
  ASSERT_TRUE(by) << by.error().message();
  // Each named router's interval, under its own device.
  ASSERT_EQ(by->size(), 2u);
  const auto& first = (*by)[(store::PrefixDeviceKey{"10.20.0.0/16", s_.device})];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].PeerID, live_peer.ID);
  EXPECT_EQ(first[0].LastSeen, kT0);
  const auto& second = (*by)[(store::PrefixDeviceKey{"10.20.0.0/16", s_.device2})];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].PeerIP, gone_ip);
  auto one = store_->ListBGPRIBEntriesByPrefixesAt(bg, {{"10.20.0.0/16", s_.device2}}, s_.as_id, kT0 + 1min);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->first.DeviceID, s_.device2);
  auto all = store_->ListBGPRIBEntriesByPrefixesAt(bg, {{"10.20.0.0/16", ""}}, s_.as_id, kT0 + 1min);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[(store::PrefixDeviceKey{"10.20.0.0/16", s_.device2})][0].PeerID, "");  // no live peer
  auto later = store_->ListBGPRIBEntriesByPrefixesAt(bg, {{"10.20.0.0/16", ""}}, s_.as_id, kT0 + 2h);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);

  auto sourced = store_->ListBGPBestPathsBySourcePeerAt(bg, s_.device, live_peer.PeerIP, "ipv4", s_.as_id, kT0 + 1min);
  ASSERT_TRUE(sourced) << sourced.error().message();
  ASSERT_EQ(sourced->size(), 1u);
  EXPECT_EQ((*sourced)[0].SourcePeerID, live_peer.ID);

  auto through = store_->FindASPathThroughASNsAt(bg, 65300, 65400, kT0 + 1min);
  ASSERT_TRUE(through);
  EXPECT_EQ(*through, "65100 65300 65400");
  auto nothing = store_->FindASPathThroughASNsAt(bg, 65300, 1, kT0 + 1min);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");
}

// The received paths of many prefixes are read by ranges: every key's rows come back,
// filed under the key's own router, whatever the order the keys come in (text order
// is not the database's order of prefixes) and however many ranges they span; the
// rows of prefixes in a range that no key names, and of routers no key names, are not.
TEST_F(BGPHistoryReadsTest, RIBReadsAtAnInstantByRangesAnswerEveryKeyAndNothingElse) {
  const std::string peer_ip = "192.0.2.30";
  std::vector<std::string> prefixes;
  for (int i = 0; i < 40; ++i) prefixes.push_back(fmt::format("10.{}.{}.0/24", 1 + i % 12, i));
  prefixes.push_back("10.2.0.0/16");  // covers some of the /24s, sorts before them
  for (const auto& p : prefixes) {
    auto e = Entry("", p);
    RecordRIB(s_.device, peer_ip, p, kT0, e);
    RecordRIB(s_.device2, peer_ip, p, kT0, e);
  }
  std::vector<store::PrefixDevicePair> keys;
  for (size_t i = 0; i < prefixes.size(); i += 2) keys.push_back({prefixes[i], i % 4 == 0 ? s_.device : ""});
  for (size_t per_range : {size_t{1}, size_t{3}, size_t{1000}}) {
    const bgp::PrefixWalk walk = bgp::DistinctPrefixes(keys);
    auto ranges = bgp::PrefixRanges(walk, per_range);
    ASSERT_TRUE(ranges) << ranges.error().message();
    EXPECT_EQ(ranges->size(), (walk.prefixes.size() + per_range - 1) / per_range);
    for (size_t i = 1; i < ranges->size(); ++i)
      EXPECT_LT(*ParseIPPrefix((*ranges)[i - 1].last), *ParseIPPrefix((*ranges)[i].first)) << per_range;
  }
  auto by = store_->ListBGPRIBEntriesByPrefixesAt(bg, keys, s_.as_id, kT0 + 1min);
  ASSERT_TRUE(by) << by.error().message();
  size_t want = 0;
  for (const auto& k : keys) {
    for (const auto& d : {s_.device, s_.device2}) {
      if (!k.DeviceID.empty() && d != k.DeviceID) {
        EXPECT_FALSE(by->contains(store::PrefixDeviceKey{k.Prefix, d})) << k.Prefix;
        continue;
      }
      auto it = by->find(store::PrefixDeviceKey{k.Prefix, d});
      ASSERT_NE(it, by->end()) << k.Prefix;
      ASSERT_EQ(it->second.size(), 1u);
      EXPECT_EQ(it->second[0].Prefix, k.Prefix);
      ++want;
    }
  }
  EXPECT_EQ(by->size(), want);
  auto bad = store_->ListBGPRIBEntriesByPrefixesAt(bg, {{"not a prefix", s_.device}}, s_.as_id, kT0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
}

// The read of a range of received paths at an instant is an index range on the router
// and prefix on every partition the instant leaves (the months after it and the
// default one), never the GiST prefix index nor a scan of a whole partition; asked for
// every router, a range of the AS-and-prefix index.
TEST_F(BGPHistoryReadsTest, RIBRangeReadAtAnInstantUsesTheRouterPrefixIndexOnEveryPartition) {
  const int64_t partitions = HistoryPartitions();
  ASSERT_GE(partitions, 2);
  const Time instant = FirstOfThisMonth();
  for (bool every : {false, true}) {
    const std::string plan =
        PlanOf(bgp::RIBEntriesInRangeAtSQL(every),
               every ? Args(instant, s_.as_id, "10.0.0.0/24", "10.9.0.0/24")
                     : Args(instant, s_.as_id, "10.0.0.0/24", "10.9.0.0/24", s_.device));
    ASSERT_FALSE(plan.empty());
    // One index range per partition, each through the router-and-prefix index.
    size_t scans = 0;
    for (const std::string& line : PartitionScans(plan)) {
      // Every router's rows of a range: the AS-and-prefix index; one router's: the
      // router-AS-and-prefix one.
      EXPECT_NE(line.find(every ? "_as_id_prefix_idx" : "_device_id_as_id_prefix_idx"), std::string::npos)
          << line << "\n" << plan;
      if (every) {
        EXPECT_EQ(line.find("device_id"), std::string::npos) << line;
      }
      ++scans;
    }
    EXPECT_EQ(scans, static_cast<size_t>(partitions)) << plan;
    EXPECT_EQ(plan.find("gist"), std::string::npos) << plan;
  }
}

// The best paths of an AS at an instant, a page at a time: each path's count of the
// received paths then valid of its router and prefix (closed ones and other routers'
// not counted), and pages past an offset that follow on from each other.
TEST_F(BGPHistoryReadsTest, BestPathsAtAnInstantCountTheirReceivedPathsPageByPage) {
  std::map<std::string, int64_t> want;  // prefix@device -> received paths valid at kT0 + 1h
  for (int i = 0; i < 5; ++i) {
    const std::string prefix = fmt::format("10.30.{}.0/24", i);
    for (const auto* d : {&s_.device, &s_.device2}) {
      Record(prefix, *d, kT0, Path(s_, prefix));
      const int open = (i + (d == &s_.device ? 0 : 1)) % 3;
      for (int k = 0; k < open; ++k) RecordRIB(*d, fmt::format("192.0.2.{}", 40 + k), prefix, kT0, Entry("", prefix));
      // Closed before the instant: not counted.
      RecordRIB(*d, "192.0.2.60", prefix, kT0, Entry("", prefix));
      RecordRIB(*d, "192.0.2.60", prefix, kT0 + 30min, std::nullopt);
      want[prefix + "@" + *d] = open;
    }
  }
  store::BGPRouteFilter f;
  f.ASID = s_.as_id;
  const Time t = kT0 + 1h;
  auto all = store_->ListBGPBestPathsAt(bg, f, 100, 0, t);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->first.size(), 10u);
  EXPECT_EQ(all->second.Total, 10);
  EXPECT_EQ(all->second.UniquePrefixes, 5);
  std::vector<std::string> order;
  for (const auto& p : all->first) {
    const std::string key = p.Prefix + "@" + p.DeviceID;
    EXPECT_EQ(p.PathCount, want[key]) << key;
    order.push_back(key);
  }
  EXPECT_TRUE(std::is_sorted(all->first.begin(), all->first.end(), [](const auto& a, const auto& b) {
    return *ParseIPPrefix(a.Prefix) < *ParseIPPrefix(b.Prefix);
  }));
  // Pages of three past each offset: the same paths in the same order, the same counts.
  std::vector<std::string> paged;
  for (int64_t offset = 0; offset < 12; offset += 3) {
    auto page = store_->ListBGPBestPathsAt(bg, f, 3, offset, t);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->second.Total, 10);
    for (const auto& p : page->first) {
      paged.push_back(p.Prefix + "@" + p.DeviceID);
      EXPECT_EQ(p.PathCount, want[paged.back()]) << paged.back();
    }
  }
  EXPECT_EQ(paged, order);
}

// The path counts of a page at an instant read every partition the instant leaves
// through a B-tree by AS (or router and AS) and prefix, never the GiST prefix index,
// which is probed a prefix at a time at a cost even where it finds nothing.
TEST_F(BGPHistoryReadsTest, PathCountsAtAnInstantUseAPrefixBTreeOnEveryPartition) {
  const int64_t partitions = HistoryPartitions();
  ASSERT_GE(partitions, 2);
  const std::string plan =
      PlanOf(bgp::RIBPathCountsAtSQL(),
             Args(FirstOfThisMonth(), std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24", "10.9.0.0/16"},
                  std::vector<std::string>{s_.device, s_.device2}, std::vector<std::string>{s_.as_id}));
  ASSERT_FALSE(plan.empty());
  size_t scans = 0;
  for (const std::string& line : PartitionScans(plan)) {
    if (line.find("Heap Scan") != std::string::npos) continue;  // the index scan under it is checked
    EXPECT_NE(line.find("as_id_prefix_idx"), std::string::npos) << line << "\n" << plan;
    ++scans;
  }
  EXPECT_EQ(scans, static_cast<size_t>(partitions)) << plan;
}

// Where a month's partition holds many closed rows that all ended before the instant
// (a day of churn on a full table), every page read at the instant reads only its
// page's range of each partition: the index condition of each partition's scan carries
// the page's upper prefix bound. The bounds themselves count every row of the range,
// valid at the instant or not, so that each stops after a page's rows however many of
// a partition's rows closed before the instant.
TEST_F(BGPHistoryReadsTest, PagesAtAnInstantInAChurnedMonthReadOnlyTheirRange) {
  const Time month = FirstOfThisMonth();
  const Time opened = month + 1h, churned = month + 2h, instant = month + 3h;
  const std::string peer_ip = "198.51.100.77";
  constexpr int kRows = 4000;
  // The session's best received paths: closed at `churned` in this month's partition,
  // re-opened then in the default one; the routers' best paths alike.
  auto ok = store_->Exec(
      bg,
      fmt::format("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, "
                  "peer_as, peer_router_id, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                  "local_pref, is_best, origin_as, change_hash, record_origin, valid_from, valid_to) "
                  "SELECT $1::uuid, $2::uuid, $3::uuid, $4::inet, 'ipv4', 65100, $4::inet, 'ebgp', "
                  "set_masklen('10.64.0.0'::inet + g * 256, 24)::cidr, 0, $4::inet, '65100 65000', 2, 'igp', 100, "
                  "true, 65000, g, 'change', w.f, w.t FROM generate_series(0, {}) g, "
                  "(VALUES ($5::timestamptz, $6::timestamptz), ($6::timestamptz, NULL::timestamptz)) w(f, t)",
                  kRows - 1),
      Args(s_.as_id, s_.rd_id, s_.device, peer_ip, opened, churned));
  ASSERT_TRUE(ok) << ok.error().message();
  ok = store_->Exec(
      bg,
      fmt::format("INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                  "as_path, local_pref, source, change_hash, origin, valid_from, valid_to) "
                  "SELECT $1::uuid, $2::uuid, set_masklen('10.64.0.0'::inet + g * 256, 24)::cidr, $3::uuid, "
                  "$4::inet, '65100 65000', 100, 'loc_rib', g, 'change', w.f, w.t FROM generate_series(0, {}) g, "
                  "(VALUES ($5::timestamptz, $6::timestamptz), ($6::timestamptz, NULL::timestamptz)) w(f, t)",
                  kRows - 1),
      Args(s_.as_id, s_.rd_id, s_.device, peer_ip, opened, churned));
  ASSERT_TRUE(ok) << ok.error().message();
  AnalyzePartitions("bgp_rib_entry_history");
  AnalyzePartitions("bgp_best_path_history");
  // The churned month's partition.
  auto part = store_->QueryRow(bg, "SELECT tableoid::regclass::text FROM bgp_rib_entry_history WHERE valid_to = $1 LIMIT 1",
                               Args(churned));
  std::string month_part;
  ASSERT_TRUE(part && part->Scan(month_part));
  ASSERT_NE(month_part, "bgp_rib_entry_history_default");

  const std::string after = "10.64.16.0/24", upto = "10.64.40.0/24";
  const std::vector<std::string> routers{s_.device};
  struct Read {
    const char* name;
    std::string table, sql;
    Args args;
    const char* from;  // the lower bound's comparison (the prefix's)
  } reads[] = {
      {"a session's page", "bgp_rib_entry_history", bgp::SourcePeerPathsAtSQL(false, true),
       Args(s_.device, peer_ip, "ipv4", instant, s_.as_id, after, upto), ")::inet >"},
      {"a router's page", "bgp_rib_entry_history", bgp::RIBPathsOfDevicesAtSQL(false, true),
       Args(instant, routers, s_.as_id, after, upto), ")::inet >"},
      {"a hot-potato page", "bgp_best_path_history", bgp::BestPathsOfDevicesAtSQL(false, true),
       Args(instant, s_.as_id, routers, after, upto), ")::inet >"},
      {"a page's received paths", "bgp_rib_entry_history", bgp::RIBEntriesInRangeAtSQL(false),
       Args(instant, s_.as_id, after, upto, s_.device), ")::inet >="},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    const std::string plan = PlanOf(r.sql, r.args);
    ASSERT_FALSE(plan.empty());
    const auto nodes = PartitionNodes(plan, r.table);
    // This month's partition and the default one (earlier months are pruned).
    EXPECT_GE(nodes.size(), 2u) << plan;
    bool churned_read = false;
    for (const auto& node : nodes) {
      churned_read = churned_read || node.find(" on " + month_part) != std::string::npos;
      const size_t cond = node.find("Cond: ");
      ASSERT_NE(cond, std::string::npos) << node << "\n" << plan;
      // The planner writes the prefix's comparisons as "(prefix)::inet <= '...'::inet".
      EXPECT_NE(node.find(" <= '" + upto + "'", cond), std::string::npos) << node << "\n" << plan;
      EXPECT_NE(node.find(std::string(r.from) + " '" + after + "'", cond), std::string::npos) << node << "\n" << plan;
    }
    if (r.table == "bgp_rib_entry_history") {
      EXPECT_TRUE(churned_read) << plan;
    }
  }
  // Where each page ends: every row of the range counts, so that no bound filters the
  // rows by the instant (a partition of closed rows then gave none to stop at).
  struct Bound {
    const char* name;
    std::string table, sql;
    Args args;
  } bounds[] = {
      {"a session's page", "bgp_rib_entry_history", bgp::SourcePeerPathsBoundAtSQL(false),
       Args(s_.device, peer_ip, "ipv4", s_.as_id, int64_t{100}, after)},
      {"a router's page", "bgp_rib_entry_history", bgp::RIBPathsOfDevicesBoundAtSQL(false),
       Args(routers, s_.as_id, after, int64_t{100})},
      {"a hot-potato page", "bgp_best_path_history", bgp::BestPathsOfDevicesBoundAtSQL(false, true),
       Args(s_.as_id, routers, int64_t{100}, after, upto)},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    const std::string plan = PlanOf(b.sql, b.args);
    ASSERT_FALSE(plan.empty());
    const auto nodes = PartitionNodes(plan, b.table);
    EXPECT_GE(nodes.size(), 2u) << plan;
    for (const auto& node : nodes) {
      EXPECT_NE(node.find("Index"), std::string::npos) << node << "\n" << plan;
      EXPECT_NE(node.find("prefix"), std::string::npos) << node << "\n" << plan;
    }
    EXPECT_EQ(plan.find("valid_"), std::string::npos) << plan;
  }
  // The probe for a recorded received path reads the open rows' partition alone first.
  {
    const std::string plan = PlanOf(bgp::HasRIBHistoryAtSQL(true), Args(instant, std::vector<std::string>{s_.as_id}));
    const auto nodes = PartitionNodes(plan, "bgp_rib_entry_history");
    ASSERT_FALSE(nodes.empty()) << plan;
    for (const auto& node : nodes) EXPECT_NE(node.find(" on bgp_rib_entry_history_default"), std::string::npos) << plan;
    auto has = store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, instant);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_TRUE(*has);
    // Before the first row: none, open or closed.
    has = store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, opened - 1s);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_FALSE(*has);
    // Between the rows' opening and the churn only closed rows cover the instant.
    ASSERT_TRUE(store_->Exec(bg, "DELETE FROM bgp_rib_entry_history WHERE device_id = $1::uuid AND valid_to IS NULL "
                                 "AND peer_ip = $2::inet",
                             Args(s_.device, peer_ip)));
    has = store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, opened + 30min);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_TRUE(*has);
    has = store_->BGPHasFullRIBHistoryAt(bg, {s_.as_id}, instant);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_FALSE(*has);
  }
}

// The pages of a session at an instant in a churned month answer what a whole read does.
TEST_F(BGPHistoryReadsTest, SessionPagesAtAnInstantInAChurnedMonthAnswerTheWholeRead) {
  const Time month = FirstOfThisMonth();
  const Time opened = month + 1h, churned = month + 2h, instant = month + 3h;
  const std::string peer_ip = "198.51.100.78";
  constexpr int kRows = 3000;
  auto ok = store_->Exec(
      bg,
      fmt::format("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, "
                  "peer_as, peer_router_id, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                  "local_pref, is_best, origin_as, change_hash, record_origin, valid_from, valid_to) "
                  "SELECT $1::uuid, $2::uuid, $3::uuid, $4::inet, 'ipv4', 65100, $4::inet, 'ebgp', "
                  "set_masklen('10.72.0.0'::inet + g * 256, 24)::cidr, 0, $4::inet, '65100 65000', 2, 'igp', 100, "
                  "true, 65000, g, 'change', w.f, w.t FROM generate_series(0, {}) g, "
                  "(VALUES ($5::timestamptz, $6::timestamptz), ($6::timestamptz, NULL::timestamptz)) w(f, t) "
                  "WHERE w.t IS NOT NULL OR g % 3 = 0",
                  kRows - 1),
      Args(s_.as_id, s_.rd_id, s_.device, peer_ip, opened, churned));
  ASSERT_TRUE(ok) << ok.error().message();
  auto whole = store_->ListBGPBestPathsBySourcePeerAt(bg, s_.device, peer_ip, "ipv4", s_.as_id, instant);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), static_cast<size_t>((kRows + 2) / 3));
  std::multiset<std::string> want, paged;
  for (const auto& p : *whole) want.insert(p.Prefix);
  int pages = 0;
  for (std::string from;;) {
    auto page = store_->ListBGPBestPathsBySourcePeerAtPage(bg, s_.device, peer_ip, "ipv4", s_.as_id, instant, from, 700);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    EXPECT_LE(page->size(), 700u);
    for (const auto& p : *page) paged.insert(p.Prefix);
    from = page->back().Prefix;
    ASSERT_LT(++pages, 100);
  }
  EXPECT_EQ(paged, want);
}

// The ranges of the walks at an instant come from the history partitions' own
// statistics, which the autovacuum daemon keeps; a partitioned table's own, which
// nothing but an ANALYZE of it makes, are not needed. Here no ANALYZE of the parent
// runs: the cuts still part the history's rows into ranges of about equal rows, the
// open rows' partition and a month's weighed by their rows.
TEST_F(BGPHistoryReadsTest, PrefixCutsWithoutTheParentsStatistics) {
  const Time month = FirstOfThisMonth();
  auto ok = store_->Exec(bg,
                         "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                         "as_path, local_pref, source, change_hash, origin, valid_from, valid_to) "
                         "SELECT $1::uuid, $2::uuid, set_masklen('10.96.0.0'::inet + g * 256, 24)::cidr, $3::uuid, "
                         "'198.51.100.1', '65100', 100, 'loc_rib', g, 'change', $4::timestamptz, "
                         "CASE WHEN g < 6000 THEN $5::timestamptz END FROM generate_series(0, 7999) g",
                         Args(s_.as_id, s_.rd_id, s_.device, month + 1h, month + 2h));
  ASSERT_TRUE(ok) << ok.error().message();
  AnalyzePartitions("bgp_best_path_history");
  auto parent = store_->QueryRow(bg,
                                 "SELECT count(*) FROM pg_stats WHERE schemaname = current_schema() "
                                 "AND tablename = 'bgp_best_path_history' AND inherited");
  int64_t parent_stats = -1;
  ASSERT_TRUE(parent && parent->Scan(parent_stats));
  ASSERT_EQ(parent_stats, 0) << "the test wants a parent without statistics";
  constexpr int kRanges = 8;
  auto cuts = store_->ListBGPBestPathPrefixCuts(bg, true, kRanges);
  ASSERT_TRUE(cuts) << cuts.error().message();
  ASSERT_GE(cuts->size(), static_cast<size_t>(kRanges / 2));
  ASSERT_LT(cuts->size(), static_cast<size_t>(kRanges));
  // The rows of each range (every AS's: the cuts are the whole table's).
  std::vector<std::string> bounds = *cuts;
  int64_t total = 0;
  std::vector<int64_t> counts;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    if (i > 0 && i < bounds.size()) {
      EXPECT_LT(*ParseIPPrefix(bounds[i - 1]), *ParseIPPrefix(bounds[i]));
    }
    Args args;
    std::string where = "true";
    if (i > 0) args.Add(bounds[i - 1]), where += " AND prefix > $1::cidr";
    if (i < bounds.size()) args.Add(bounds[i]), where += fmt::format(" AND prefix <= ${}::cidr", args.size());
    auto n = store_->QueryRow(bg, "SELECT count(*) FROM bgp_best_path_history WHERE " + where, args);
    int64_t c = 0;
    ASSERT_TRUE(n && n->Scan(c));
    counts.push_back(c);
    total += c;
  }
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_LE(counts[i], 13 * total / (10 * kRanges)) << "range " << i << " of " << counts.size() << ": " << counts[i]
                                              << " of " << total << " rows";
}

TEST_F(BGPHistoryReadsTest, PeerReadsAtAPointInTime) {
  auto live = Peer(s_, "192.0.2.30", s_.device);
  RecordPeer(s_.device, live.PeerIP, "up", kT0, live.ID);
  RecordPeer(s_.device, live.PeerIP, "down", kT0 + 1h, live.ID);
  RecordPeer(s_.device, live.PeerIP, "up", kT0 + 2h, live.ID);
  RecordPeer(s_.device2, "192.0.2.31", "up", kT0 + 30min, std::nullopt, 65200);  // no live row

  const struct {
    Time t;
    bool up;
  } device_cases[] = {{kT0 - 1s, false}, {kT0, true}, {kT0 + 1h, false}, {kT0 + 90min, false}, {kT0 + 2h, true}};
  for (const auto& c : device_cases) {
    auto up = store_->BGPDeviceHasUpPeerAt(bg, s_.device, c.t);
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, c.up) << FormatRFC3339(c.t);
  }
  auto live_up = store_->BGPDeviceHasUpPeer(bg, s_.device);
  ASSERT_TRUE(live_up);
  EXPECT_TRUE(*live_up);

  store::BGPPeerFilter f;
  f.ASID = s_.as_id;
  auto listed = store_->ListBGPPeersAt(bg, f, 10, 0, kT0 + 90min);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->second.Total, 2);
  EXPECT_EQ(listed->second.Up, 1);
  EXPECT_EQ(listed->second.UniquePeers, 2);
  ASSERT_EQ(listed->first.size(), 2u);
  EXPECT_EQ(listed->first[0].State, "down");
  EXPECT_EQ(listed->first[0].ID, live.ID);
  // Only the BMP station records sessions: each one's source is the live row's, or
  // "bmp" where it has none, as the what-ifs name a failed session's.
  for (const auto& p : listed->first) EXPECT_EQ(p.Source, "bmp") << p.PeerIP;

  auto at = store_->GetBGPPeerAt(bg, live.ID, kT0 + 90min);
  ASSERT_TRUE(at);
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((*at)->State, "down");
  EXPECT_EQ((*at)->Source, "bmp");
  auto before = store_->GetBGPPeerAt(bg, live.ID, kT0 - 1s);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());

  auto established = store_->ListEstablishedEBGPPeersByASesAt(bg, {s_.as_id}, kT0 + 2h);
  ASSERT_TRUE(established) << established.error().message();
  ASSERT_EQ(established->size(), 2u);
  for (const auto& p : *established) {
    EXPECT_EQ(p.Source, "bmp") << p.PeerIP;
    if (p.PeerIP == "192.0.2.31") {
      EXPECT_EQ(p.LocalIP, "");
      EXPECT_EQ(p.PeerRouterID, "");
      EXPECT_FALSE(p.LocalAS.has_value());
    }
  }
  auto counts = store_->CountEBGPPeersByPeerASAt(bg, s_.as_id, {65100, 65200, 1}, kT0 + 90min);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{65200, 1}}));  // 65100 was down then

  // The live row gone: no peer at t, although its history is kept.
  ASSERT_TRUE(store_->Exec(bg, "DELETE FROM bgp_peer WHERE id = $1::uuid", Args(live.ID)));
  auto deleted = store_->GetBGPPeerAt(bg, live.ID, kT0 + 90min);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->has_value());
}

}  // namespace
}  // namespace lantix::store::postgres
