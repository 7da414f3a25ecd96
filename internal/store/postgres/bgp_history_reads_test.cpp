#include <gtest/gtest.h>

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
  ASSERT_EQ(by->size(), 1u);
  const auto& only = by->begin()->second;
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].PeerID, live_peer.ID);
  EXPECT_EQ(only[0].LastSeen, kT0);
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

  auto at = store_->GetBGPPeerAt(bg, live.ID, kT0 + 90min);
  ASSERT_TRUE(at);
  ASSERT_TRUE(at->has_value());
  EXPECT_EQ((*at)->State, "down");
  auto before = store_->GetBGPPeerAt(bg, live.ID, kT0 - 1s);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->has_value());

  auto established = store_->ListEstablishedEBGPPeersByASesAt(bg, {s_.as_id}, kT0 + 2h);
  ASSERT_TRUE(established) << established.error().message();
  ASSERT_EQ(established->size(), 2u);
  for (const auto& p : *established) {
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
