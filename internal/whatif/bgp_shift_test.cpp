// The peer-failure re-selection's list of shifts over rows stored in a real
// PostgreSQL: ordered by prefix, then device, cut within the bound by count or by
// bytes, and counted the same whether the records are built or not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <set>

#include "internal/base/work_pool.h"
#include "internal/store/postgres/test_support.h"
#include "internal/store/store.h"
#include "internal/whatif/bgp_shift.h"
#include "internal/whatif/hot_potato.h"
#include "internal/whatif/listed.h"

namespace lantix::whatif {
namespace {

using store::postgres::Args;

constexpr int kShiftPrefixes = 40;

class BGPShiftList : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin),
                                                 {store::postgres::WithMaxConns(4)});
    ASSERT_TRUE(store_);
    const std::string tag =
        fmt::format("shiftlist-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(tag));
    as_ = One("INSERT INTO autonomous_system (network_id, asn, name) VALUES ($1::uuid, 64990, $2) RETURNING id::text",
              Args(net, tag));
    r1_ = One("INSERT INTO device (router_id, hostname) VALUES ('10.250.0.1', 'sl-r1') RETURNING id::text", Args());
    r2_ = One("INSERT INTO device (router_id, hostname) VALUES ('10.250.0.2', 'sl-r2') RETURNING id::text", Args());
    // p1 (on r1) and p2 (on r2) carry the best path of every prefix; p3 offers r1 the
    // even ones, p4 offers r2 every third.
    p1_ = Peer(r1_, "198.18.250.1", 65101);
    p2_ = Peer(r2_, "198.18.250.2", 65102);
    const std::string p3 = Peer(r1_, "198.18.250.3", 65103), p4 = Peer(r2_, "198.18.250.4", 65104);
    RIB(p1_, "198.18.250.1", "65101 65000", true, "true");
    RIB(p2_, "198.18.250.2", "65102 65000", true, "true");
    RIB(p3, "198.18.250.3", "65103 65000", false, "g % 2 = 0");
    RIB(p4, "198.18.250.4", "65104 65000", false, "g % 3 = 0");
    for (const auto& id : {p1_, p2_}) {
      auto p = store_->GetBGPPeer(bg_, id);
      ASSERT_TRUE(p) << p.error().message();
      failed_.push_back(*p);
    }
  }
  void TearDown() override {
    if (!store_ || as_.empty()) return;
    (void)store_->Exec(bg_, "DELETE FROM bgp_peer WHERE as_id = $1::uuid", Args(as_));
    (void)store_->Exec(bg_, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(std::vector<std::string>{r1_, r2_}));
    (void)store_->Exec(bg_, "DELETE FROM autonomous_system WHERE id = $1::uuid", Args(as_));
  }
  std::string One(const std::string& sql, const Args& args) {
    auto rows = store_->QueryRow(bg_, sql, args);
    EXPECT_TRUE(rows) << rows.error().message();
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }
  std::string Peer(const std::string& dev, const std::string& ip, int64_t asn) {
    return One("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, address_family) "
               "VALUES ($1::uuid, $2::uuid, $3::inet, $4, 'ebgp', 'up', 'bmp', 'ipv4') RETURNING id::text",
               Args(dev, as_, ip, asn));
  }
  // Prefixes 10.0.0.0/16 .. 10.39.0.0/16 where `which` holds (text order is not
  // numeric order: 10.10 comes before 10.2).
  void RIB(const std::string& peer, const std::string& ip, const std::string& path, bool best, const std::string& which) {
    auto ok = store_->Exec(
        bg_,
        fmt::format("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, "
                    "is_best, origin_as) SELECT $1::uuid, set_masklen('10.0.0.0'::inet + (g * 65536), 16)::cidr, "
                    "$2::inet, $3, 2, 'igp', 100, $4, 65000 FROM generate_series(0, {}) g WHERE {}",
                    kShiftPrefixes - 1, which),
        Args(peer, ip, path, best));
    ASSERT_TRUE(ok) << ok.error().message();
  }

  Context bg_ = Context::Background();
  std::unique_ptr<store::postgres::Store> store_;
  std::string as_, r1_, r2_, p1_, p2_;
  std::vector<store::BGPPeer> failed_;
};

std::string ShiftText(const BGPPrefixShift& s) { return EncodeAnswerRecord(nlohmann::ordered_json(s)); }

TEST_F(BGPShiftList, ByPrefixThenDeviceCutByCountOrBytesAndCountedAlike) {
  const ListBound all{100000, size_t{1} << 30};
  auto whole = SimulatePeerFailure(bg_, *store_, failed_, Time{}, all);
  ASSERT_TRUE(whole) << whole.error().message();
  const size_t pairs = 2 * kShiftPrefixes;
  ASSERT_EQ(whole->PrefixShifts.size(), pairs);
  EXPECT_EQ(whole->PrefixShiftsTotal, pairs);
  EXPECT_FALSE(whole->PrefixShiftsTruncated);
  EXPECT_EQ(whole->Summary.AffectedPrefixes, static_cast<int64_t>(pairs));
  // r1 keeps the even prefixes (p3), r2 every third (p4).
  const int64_t r2_kept = (kShiftPrefixes + 2) / 3;
  EXPECT_EQ(whole->Summary.UnreachableCount, kShiftPrefixes / 2 + (kShiftPrefixes - r2_kept));
  ASSERT_EQ(whole->Summary.Transitions.size(), 2u);
  EXPECT_EQ(whole->Summary.Transitions[0].PrefixCount, kShiftPrefixes / 2);
  EXPECT_EQ(whole->Summary.Transitions[1].PrefixCount, r2_kept);

  // By prefix text, then device ID; each prefix once per router, the old peer that
  // router's own.
  std::vector<std::pair<std::string, std::string>> want;
  for (int g = 0; g < kShiftPrefixes; ++g)
    for (const auto* d : {&r1_, &r2_}) want.emplace_back(fmt::format("10.{}.0.0/16", g), *d);
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < pairs; ++i) {
    const auto& s = whole->PrefixShifts[i];
    EXPECT_EQ(s.Prefix, want[i].first) << i;
    EXPECT_EQ(s.OldPeerID, want[i].second == r1_ ? p1_ : p2_) << i;
  }

  size_t ten = 0;
  for (int i = 0; i < 10; ++i) ten += ShiftText(whole->PrefixShifts[i]).size();
  struct Case {
    const char* name;
    ListBound bound;
    size_t listed;
  } cases[] = {
      {"under the bound", {2000, size_t{8} << 20}, pairs},
      {"at it by count", {pairs, size_t{8} << 20}, pairs},
      {"past it by count", {25, size_t{8} << 20}, 25},
      {"past it by bytes", {2000, ten + 40}, 10},
      {"at it by bytes", {2000, ten}, 10},
      {"counted only", kCountShiftsOnly, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SimulatePeerFailure(bg_, *store_, failed_, Time{}, c.bound);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->PrefixShifts.size(), c.listed);
    for (size_t i = 0; i < c.listed; ++i) EXPECT_EQ(ShiftText(r->PrefixShifts[i]), ShiftText(whole->PrefixShifts[i])) << i;
    EXPECT_EQ(r->PrefixShiftsTotal, pairs);
    EXPECT_EQ(r->PrefixShiftsTruncated, c.listed < pairs);
    // The summary does not depend on what is listed.
    EXPECT_EQ(nlohmann::ordered_json(r->Summary), nlohmann::ordered_json(whole->Summary));
    auto j = nlohmann::ordered_json(*r);
    EXPECT_EQ(j["prefix_shifts_total"], pairs);
    EXPECT_EQ(j["prefix_shifts_truncated"], c.listed < pairs);
  }
}

// A full table is read a page of prefixes at a time: the pages together are the whole
// list, each prefix once and all of its paths in one page.
TEST_F(BGPShiftList, BestPathsOfASessionPageByPage) {
  // Two best paths (add-path) of p1 for 10.3.0.0/16.
  auto ok = store_->Exec(bg_,
                         "INSERT INTO bgp_rib_entry (peer_id, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                         "is_best, origin_as) VALUES ($1::uuid, '10.3.0.0/16', 7, '198.18.250.1', '65101 65000', 2, "
                         "'igp', true, 65000)",
                         Args(p1_));
  ASSERT_TRUE(ok) << ok.error().message();
  auto whole = store_->ListBGPBestPathsBySourcePeer(bg_, p1_, as_);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), static_cast<size_t>(kShiftPrefixes + 1));
  std::multiset<std::string> want, got;
  for (const auto& p : *whole) want.insert(p.Prefix);
  std::vector<std::string> firsts;
  int pages = 0;
  for (std::string after;;) {
    auto page = store_->ListBGPBestPathsBySourcePeerPage(bg_, p1_, as_, after, 7);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    ++pages;
    std::set<std::string> distinct;
    for (const auto& p : *page) {
      got.insert(p.Prefix);
      distinct.insert(p.Prefix);
      EXPECT_EQ(p.SourcePeerID, p1_);
      EXPECT_EQ(p.DeviceID, r1_);
    }
    EXPECT_LE(distinct.size(), 7u);
    after = page->back().Prefix;
    ASSERT_LT(pages, 20);
  }
  EXPECT_GE(pages, (kShiftPrefixes + 6) / 7);
  EXPECT_LE(pages, (kShiftPrefixes + 1 + 6) / 7 + 1);
  EXPECT_EQ(got, want);
  // The other AS's view of the session has none.
  auto other = store_->ListBGPBestPathsBySourcePeerPage(bg_, p1_, "00000000-0000-4000-8000-000000000000", "", 7);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->empty());
}

// The reads that walk a table a page of prefixes at a time: the pages together are the
// whole read, each (prefix, router) once, every path of a prefix in one page.
TEST_F(BGPShiftList, BestPathsAtAnInstantAndOfRoutersPageByPage) {
  using Paths = std::vector<store::BGPBestPath>;
  auto walk = [&](const std::function<Result<Paths>(const std::string&, int)>& page, int limit,
                  std::multiset<std::string>& got) {
    int pages = 0;
    std::set<std::string> before;  // the prefixes of earlier pages
    for (std::string after;;) {
      auto p = page(after, limit);
      ASSERT_TRUE(p) << p.error().message();
      if (p->empty()) break;
      ++pages;
      std::set<std::string> distinct;
      for (const auto& bp : *p) {
        got.insert(bp.Prefix + " " + bp.DeviceID);
        distinct.insert(bp.Prefix);
        EXPECT_FALSE(before.contains(bp.Prefix)) << bp.Prefix << " in two pages";
      }
      EXPECT_LE(distinct.size(), static_cast<size_t>(limit));
      before.insert(distinct.begin(), distinct.end());
      after = p->back().Prefix;
      ASSERT_LT(pages, 100);
    }
  };
  // History of p1's session: every prefix open since 10:00; the even ones had an
  // earlier interval that closed at 11:00, and the first five close at 11:30, before
  // the instant (12:00), so they are not part of it.
  const std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'g') RETURNING id::text",
                             Args(as_));
  auto hist = [&](const char* from, const char* to, const std::string& which) {
    auto ok = store_->Exec(
        bg_,
        fmt::format("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, "
                    "peer_as, peer_type, prefix, path_id, next_hop, as_path, origin, local_pref, is_best, origin_as, "
                    "change_hash, record_origin, valid_from, valid_to) SELECT $1::uuid, $2::uuid, $3::uuid, "
                    "'198.18.250.1', 'ipv4', 65101, 'ebgp', set_masklen('10.0.0.0'::inet + (g * 65536), 16)::cidr, 0, "
                    "'198.18.250.1', '65101 65000', 'igp', 100, true, 65000, 0, 'change', $4::timestamptz, "
                    "$5::timestamptz FROM generate_series(0, {}) g WHERE {}",
                    kShiftPrefixes - 1, which),
        Args(as_, rd, r1_, std::string(from), to ? std::optional<std::string>(to) : std::nullopt));
    ASSERT_TRUE(ok) << ok.error().message();
  };
  hist("2026-06-01T09:00:00Z", "2026-06-01T11:00:00Z", "g % 2 = 0");
  hist("2026-06-01T11:00:00Z", "2026-06-01T11:30:00Z", "g % 2 = 0 AND g < 5");
  hist("2026-06-01T11:00:00Z", nullptr, "g % 2 = 0 AND g >= 5");
  hist("2026-06-01T10:00:00Z", "2026-06-01T11:30:00Z", "g % 2 = 1 AND g < 5");
  hist("2026-06-01T10:00:00Z", nullptr, "g % 2 = 1 AND g >= 5");
  const Time at = *ParseRFC3339("2026-06-01T12:00:00Z");
  auto whole = store_->ListBGPBestPathsBySourcePeerAt(bg_, r1_, "198.18.250.1", "ipv4", as_, at);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), static_cast<size_t>(kShiftPrefixes - 5));
  std::multiset<std::string> want;
  for (const auto& bp : *whole) want.insert(bp.Prefix + " " + bp.DeviceID);
  for (int limit : {1, 7, 1000}) {
    SCOPED_TRACE(limit);
    std::multiset<std::string> got;
    walk(
        [&](const std::string& after, int n) {
          return store_->ListBGPBestPathsBySourcePeerAtPage(bg_, r1_, "198.18.250.1", "ipv4", as_, at, after, n);
        },
        limit, got);
    EXPECT_EQ(got, want);
  }

  // Live and recorded best paths of both routers (r2 every third prefix).
  auto ok = store_->Exec(bg_,
                         fmt::format("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, "
                                     "next_hop_device_id, as_path, source, device_id) SELECT $1::uuid, $2::uuid, "
                                     "set_masklen('10.0.0.0'::inet + (g * 65536), 16)::cidr, '198.18.250.1', $3::uuid, "
                                     "'65101', 'loc_rib', d FROM generate_series(0, {}) g, unnest($4::uuid[]) d "
                                     "WHERE d = $3::uuid OR g % 3 = 0",
                                     kShiftPrefixes - 1),
                         Args(as_, rd, r1_, std::vector<std::string>{r1_, r2_}));
  ASSERT_TRUE(ok) << ok.error().message();
  ok = store_->Exec(bg_,
                    "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, "
                    "next_hop_device_id, as_path, source, change_hash, valid_from) SELECT as_id, routing_domain_id, "
                    "prefix, device_id, next_hop, next_hop_device_id, as_path, source, 0, '2026-06-01T10:00:00Z' "
                    "FROM bgp_best_path WHERE as_id = $1::uuid",
                    Args(as_));
  ASSERT_TRUE(ok) << ok.error().message();
  for (bool past : {false, true}) {
    SCOPED_TRACE(past ? "at the instant" : "live");
    const std::vector<std::string> both{r1_, r2_};
    auto all = past ? store_->ListBGPBestPathsByDevicesAt(bg_, both, {as_}, at)
                    : store_->ListBGPBestPathsByDevices(bg_, both, {as_});
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), static_cast<size_t>(kShiftPrefixes + (kShiftPrefixes + 2) / 3));
    std::multiset<std::string> routers_want;
    for (const auto& bp : *all) routers_want.insert(bp.Prefix + " " + bp.DeviceID);
    for (int limit : {1, 7, 1000}) {
      SCOPED_TRACE(limit);
      std::multiset<std::string> got;
      walk(
          [&](const std::string& after, int n) {
            return past ? store_->ListBGPBestPathsByDevicesAtPage(bg_, both, as_, at, after, n)
                        : store_->ListBGPBestPathsByDevicesPage(bg_, both, as_, after, n);
          },
          limit, got);
      EXPECT_EQ(got, routers_want);
    }
    auto hops = past ? store_->ListBGPBestPathNextHopsByDevicesAt(bg_, both, {as_}, at)
                     : store_->ListBGPBestPathNextHopsByDevices(bg_, both, {as_});
    ASSERT_TRUE(hops) << hops.error().message();
    ASSERT_EQ(hops->size(), 1u);
    EXPECT_EQ((*hops)[0].NextHop, "198.18.250.1");
    EXPECT_EQ((*hops)[0].DeviceID, r1_);
  }
}

// Several failed sessions are walked side by side a page at a time: whatever the page,
// the answer is the one of a single page holding every session's paths (the pairs all
// gathered at once). p5 on r1 carries best paths of its own for some prefixes p1
// carries too (multipath), so a pair comes from two sessions, in different pages when
// pages are small; the first session of the list is the one that failed it.
TEST_F(BGPShiftList, SeveralSessionsPagedSideBySideAnswerAsGatheredWhole) {
  const std::string p5 = Peer(r1_, "198.18.250.5", 65105);
  // p5: every fifth prefix, plus 10.200.0.0/16 that only it carries.
  RIB(p5, "198.18.250.5", "65105 65000", true, "g % 5 = 0");
  auto ok = store_->Exec(bg_,
                         "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                         "local_pref, is_best, origin_as) VALUES ($1::uuid, '10.200.0.0/16', '198.18.250.5', "
                         "'65105 65000', 2, 'igp', 100, true, 65000)",
                         Args(p5));
  ASSERT_TRUE(ok) << ok.error().message();
  auto five = store_->GetBGPPeer(bg_, p5);
  ASSERT_TRUE(five) << five.error().message();
  const size_t pairs = 2 * kShiftPrefixes + 1;
  struct Order {
    const char* name;
    std::vector<store::BGPPeer> peers;
    std::string shared_old;  // the old peer of a pair both p1 and p5 carry
  } orders[] = {
      {"p1 first", {failed_[0], *five, failed_[1]}, p1_},
      {"p5 first", {*five, failed_[1], failed_[0]}, p5},
  };
  const ListBound bounds[] = {{100000, size_t{1} << 30}, {25, size_t{8} << 20}, kCountShiftsOnly};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.name);
    for (const auto& bound : bounds) {
      SCOPED_TRACE(bound.items);
      auto whole = SimulatePeerFailure(bg_, *store_, o.peers, Time{}, bound, 100000);
      ASSERT_TRUE(whole) << whole.error().message();
      ASSERT_EQ(whole->PrefixShiftsTotal, pairs);
      EXPECT_EQ(whole->Summary.AffectedPrefixes, static_cast<int64_t>(pairs));
      if (bound.items > pairs) {
        ASSERT_EQ(whole->PrefixShifts.size(), pairs);
        for (const auto& sh : whole->PrefixShifts) {
          if (sh.Prefix == "10.200.0.0/16") {
            EXPECT_EQ(sh.OldPeerID, p5);
          }
          if (sh.Prefix == "10.5.0.0/16" && sh.OldPeerID != p2_) {
            EXPECT_EQ(sh.OldPeerID, o.shared_old);
          }
        }
      }
      const std::string want = nlohmann::ordered_json(*whole).dump();
      for (int page : {1, 3, 7, 16}) {
        SCOPED_TRACE(page);
        auto paged = SimulatePeerFailure(bg_, *store_, o.peers, Time{}, bound, page);
        ASSERT_TRUE(paged) << paged.error().message();
        EXPECT_EQ(nlohmann::ordered_json(*paged).dump(), want);
      }
    }
  }
  // One session alone (re-selected page by page as it is read) answers alike whatever
  // its page.
  for (const auto& one : {failed_[0], *five}) {
    SCOPED_TRACE(one.PeerIP);
    auto whole = SimulatePeerFailure(bg_, *store_, {one}, Time{}, {100000, size_t{1} << 30}, 100000);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_GT(whole->PrefixShiftsTotal, 8u);
    for (int page : {1, 3, 7}) {
      auto paged = SimulatePeerFailure(bg_, *store_, {one}, Time{}, {100000, size_t{1} << 30}, page);
      ASSERT_TRUE(paged) << paged.error().message();
      EXPECT_EQ(nlohmann::ordered_json(*paged).dump(), nlohmann::ordered_json(*whole).dump()) << page;
    }
  }
}

// Every session failed on its own, counted over one walk of the routers' pages, counts
// what the session's own re-selection counts, live and at an instant whose history
// holds the same paths, whatever the page: a count taken from another session's rows,
// or a pair's paths split or mixed across routers, shows here. Sessions on different
// routers failed together answer as each one alone, merged.
TEST_F(BGPShiftList, EachSessionAloneInOneWalkCountsAsItsOwnReselection) {
  // p5 on r1: best for every fifth prefix alongside p1 (multipath), its only path for
  // 10.200.0.0/16; p6 on r1 an iBGP session learnt from p1's AS for every seventh.
  const std::string p5 = Peer(r1_, "198.18.250.5", 65105);
  RIB(p5, "198.18.250.5", "65105 65000", true, "g % 5 = 0");
  auto ok = store_->Exec(bg_,
                         "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                         "local_pref, is_best, origin_as) VALUES ($1::uuid, '10.200.0.0/16', '198.18.250.5', "
                         "'65105 65000', 2, 'igp', 100, true, 65000)",
                         Args(p5));
  ASSERT_TRUE(ok) << ok.error().message();
  const std::string p6 =
      One("INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, address_family) "
          "VALUES ($1::uuid, $2::uuid, '10.250.0.9', 64990, 'ibgp', 'up', 'bmp', 'ipv4') RETURNING id::text",
          Args(r1_, as_));
  RIB(p6, "10.250.0.9", "65101 65000", false, "g % 7 = 0");
  // The history: every live path open since 09:00.
  const std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'g') RETURNING id::text",
                             Args(as_));
  ok = store_->Exec(bg_,
                    "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, "
                    "peer_as, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, local_pref, is_best, "
                    "origin_as, change_hash, record_origin, valid_from) SELECT $1::uuid, $2::uuid, p.device_id, "
                    "p.peer_ip, p.address_family, p.peer_as, p.peer_type, r.prefix, r.path_id, r.next_hop, r.as_path, "
                    "r.as_path_len, r.origin, r.local_pref, r.is_best, r.origin_as, 0, 'change', "
                    "'2026-06-01T09:00:00Z' FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id "
                    "WHERE p.as_id = $1::uuid",
                    Args(as_, rd));
  ASSERT_TRUE(ok) << ok.error().message();
  ok = store_->Exec(bg_,
                    "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                    "state, peer_id, origin, valid_from) SELECT device_id, as_id, peer_ip, peer_as, peer_type, "
                    "address_family, 'up', id, 'seed', '2026-06-01T08:00:00Z' FROM bgp_peer WHERE as_id = $1::uuid",
                    Args(as_));
  ASSERT_TRUE(ok) << ok.error().message();
  store::BGPPeerFilter of_as;
  of_as.ASID = as_;
  auto listed = store_->ListBGPPeers(bg_, store::PaginationParams{100, 0}, of_as);
  ASSERT_TRUE(listed) << listed.error().message();
  const std::vector<store::BGPPeer>& peers = listed->first;
  ASSERT_EQ(peers.size(), 6u);
  const auto instant = ParseRFC3339("2026-06-01T12:00:00Z");
  ASSERT_TRUE(instant);
  const Time at = *instant;
  std::vector<int64_t> alone_live;
  for (const Time when : {Time{}, at}) {
    SCOPED_TRACE(when == Time{} ? "live" : "at");
    std::vector<int64_t> alone;
    for (const auto& p : peers) {
      auto one = SimulatePeerFailure(bg_, *store_, {p}, when, kCountShiftsOnly);
      ASSERT_TRUE(one) << one.error().message();
      alone.push_back(one->Summary.UnreachableCount);
    }
    if (when == Time{}) {
      alone_live = alone;
    } else {
      EXPECT_EQ(alone, alone_live);
    }
    EXPECT_GT(*std::max_element(alone.begin(), alone.end()), 0);
    for (int page : {1, 3, 7, 100000}) {
      SCOPED_TRACE(page);
      auto counted = CountUnreachableOfEachPeer(bg_, *store_, peers, when, page);
      ASSERT_TRUE(counted) << counted.error().message();
      EXPECT_EQ(*counted, alone);
    }
  }
  // p1 (on r1) and p2 (on r2) failed together: each pair is one router's, so the
  // answer is both sessions' own answers merged in (prefix, router) order.
  const ListBound all{100000, size_t{1} << 30};
  auto a = SimulatePeerFailure(bg_, *store_, {failed_[0]}, Time{}, all);
  auto b = SimulatePeerFailure(bg_, *store_, {failed_[1]}, Time{}, all);
  ASSERT_TRUE(a && b);
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> keyed;
  for (const auto* r : {&*a, &*b})
    for (const auto& sh : r->PrefixShifts) keyed.push_back({{sh.Prefix, sh.OldPeerID == p1_ ? r1_ : r2_}, ShiftText(sh)});
  std::sort(keyed.begin(), keyed.end());
  for (int page : {1, 3, 100000}) {
    SCOPED_TRACE(page);
    auto both = SimulatePeerFailure(bg_, *store_, {failed_[0], failed_[1]}, Time{}, all, page);
    ASSERT_TRUE(both) << both.error().message();
    ASSERT_EQ(both->PrefixShifts.size(), keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) EXPECT_EQ(ShiftText(both->PrefixShifts[i]), keyed[i].second) << i;
    EXPECT_EQ(both->Summary.UnreachableCount, a->Summary.UnreachableCount + b->Summary.UnreachableCount);
    EXPECT_EQ(both->Summary.AffectedPrefixes, a->Summary.AffectedPrefixes + b->Summary.AffectedPrefixes);
  }
}

// The pages of a walk go to whichever of the request's workers comes for the next one:
// the answers (the listed shifts, the transitions, the counts of each session alone)
// are those of one worker taking every page in order, whatever the workers and the
// page.
TEST_F(BGPShiftList, AnyNumberOfWorkersAnswersAsOne) {
  const std::string p5 = Peer(r1_, "198.18.250.5", 65105);
  RIB(p5, "198.18.250.5", "65105 65000", true, "g % 5 = 0");
  store::BGPPeerFilter of_as;
  of_as.ASID = as_;
  auto listed = store_->ListBGPPeers(bg_, store::PaginationParams{100, 0}, of_as);
  ASSERT_TRUE(listed) << listed.error().message();
  const std::vector<store::BGPPeer>& peers = listed->first;
  auto five = std::find_if(peers.begin(), peers.end(), [&](const store::BGPPeer& p) { return p.ID == p5; });
  ASSERT_NE(five, peers.end());
  struct Failure {
    const char* name;
    std::vector<store::BGPPeer> peers;
    ListBound bound;
  } failures[] = {
      {"one session", {failed_[0]}, {100000, size_t{1} << 30}},
      {"a router's sessions, cut at 7", {failed_[0], *five}, {7, size_t{8} << 20}},
      {"sessions of two routers", {failed_[0], failed_[1], *five}, {100000, size_t{1} << 30}},
      {"counted only", {failed_[1], *five}, kCountShiftsOnly},
  };
  struct Restore {
    ~Restore() { SetRequestWorkers(0); }
  } restore;
  for (int page : {1, 3, 100000}) {
    SCOPED_TRACE(page);
    std::vector<std::string> one;
    std::vector<int64_t> counts_one;
    for (size_t workers : {1, 2, 5}) {
      SCOPED_TRACE(workers);
      SetRequestWorkers(workers);
      std::vector<std::string> answers;
      for (const auto& f : failures) {
        auto r = SimulatePeerFailure(bg_, *store_, f.peers, Time{}, f.bound, page);
        ASSERT_TRUE(r) << f.name << ": " << r.error().message();
        EXPECT_GT(r->PrefixShiftsTotal, 0u) << f.name;
        answers.push_back(nlohmann::ordered_json(*r).dump());
      }
      auto counts = CountUnreachableOfEachPeer(bg_, *store_, peers, Time{}, page);
      ASSERT_TRUE(counts) << counts.error().message();
      if (workers == 1) {
        one = answers;
        counts_one = *counts;
        EXPECT_GT(*std::max_element(counts_one.begin(), counts_one.end()), 0);
      } else {
        EXPECT_EQ(answers, one);
        EXPECT_EQ(*counts, counts_one);
      }
    }
  }
}

// At an instant where nothing changed since, a failure re-selects as it does live, the
// ties included: each prefix's failed best path has two alternatives that tie up to one
// step of the decision (or up to the router ID), and the history of their received
// paths holds their peers' router IDs or not (the session's record then gives it).
// Failed alone, the session's paths are read a session's page at a time; failed with
// another session of its router, a page of the router's received paths at a time. The
// alternative first in the pages' order (by session ID) is the one whose router ID
// loses, so that a tie broken by order and not by router ID shows.
TEST_F(BGPShiftList, TiesAtAnInstantBreakAsLive) {
  const std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'ties') RETURNING id::text",
                             Args(as_));
  struct Session {
    const char* id;
    const char* ip;
    const char* router_id;
    int64_t asn;
  } sessions[] = {{"00000000-0000-4000-8000-0000000000a1", "198.18.251.1", "10.251.0.5", 65201},
                  {"00000000-0000-4000-8000-0000000000b1", "198.18.251.2", "10.251.0.9", 65202},
                  {"00000000-0000-4000-8000-0000000000c1", "198.18.251.3", "10.251.0.2", 65203},
                  {"00000000-0000-4000-8000-0000000000d1", "198.18.251.4", "10.251.0.7", 65204}};
  for (const auto& se : sessions) {
    auto ok = store_->Exec(
        bg_,
        "INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, peer_type, state, source, address_family, "
        "peer_router_id) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::inet, $5, 'ebgp', 'up', 'bmp', 'ipv4', $6::inet)",
        Args(std::string(se.id), r1_, as_, std::string(se.ip), se.asn, std::string(se.router_id)));
    ASSERT_TRUE(ok) << ok.error().message();
    ok = store_->Exec(bg_,
                      "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                      "state, peer_id, valid_from) VALUES ($1::uuid, $2::uuid, $3::inet, $4, 'ebgp', 'ipv4', 'up', "
                      "$5::uuid, '2026-06-01T10:00:00Z')",
                      Args(r1_, as_, std::string(se.ip), se.asn, std::string(se.id)));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // The two alternatives of each prefix (b over the second session, c over the
  // third); the failed best path over the first is "65201 65000", igp, 100.
  struct Alt {
    const char* path;
    int len;
    const char* origin;
    int64_t local_pref, med;
  };
  struct Case {
    const char* name;
    Alt b, c;
    const char* winner;  // the peer address of the new best path
    const char* step;    // the step that parts it from the failed one
  } cases[] = {
      {"all equal: the router ID", {"65202 65000", 2, "igp", 100, 0}, {"65203 65000", 2, "igp", 100, 0},
       "198.18.251.3", "router_id_tiebreak"},
      {"local preference", {"65202 65000", 2, "igp", 200, 0}, {"65203 65000", 2, "igp", 100, 0}, "198.18.251.2",
       "local_pref"},
      {"equal local preference, AS path length", {"65202 65000", 2, "igp", 100, 0},
       {"65203 65100 65000", 3, "igp", 100, 0}, "198.18.251.2", "router_id_tiebreak"},
      {"equal AS path length, origin", {"65202 65000", 2, "incomplete", 100, 0}, {"65203 65000", 2, "igp", 100, 0},
       "198.18.251.3", "router_id_tiebreak"},
      {"equal origin, MED", {"65202 65000", 2, "igp", 100, 10}, {"65203 65000", 2, "igp", 100, 20}, "198.18.251.2",
       "med"},
      {"equal MED: the router ID", {"65202 65000", 2, "igp", 100, 30}, {"65203 65000", 2, "igp", 100, 30},
       "198.18.251.3", "med"},
  };
  auto row = [&](const Session& se, int k, const Alt& a, bool best) {
    const std::string prefix = fmt::format("10.201.{}.0/24", k);
    auto ok = store_->Exec(bg_,
                           "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                           "local_pref, med, is_best, origin_as) VALUES ($1::uuid, $2::cidr, $3::inet, $4, $5, $6, $7, "
                           "NULLIF($8, 0), $9, 65000)",
                           Args(std::string(se.id), prefix, std::string(se.ip), std::string(a.path), a.len,
                                std::string(a.origin), a.local_pref, a.med, best));
    ASSERT_TRUE(ok) << ok.error().message();
    ok = store_->Exec(bg_,
                      "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, "
                      "peer_as, peer_router_id, peer_type, prefix, path_id, next_hop, as_path, as_path_len, origin, "
                      "local_pref, med, is_best, origin_as, change_hash, record_origin, valid_from) VALUES ($1::uuid, "
                      "$2::uuid, $3::uuid, $4::inet, 'ipv4', $5, $6::inet, 'ebgp', $7::cidr, 0, $4::inet, $8, $9, $10, "
                      "$11, NULLIF($12, 0), $13, 65000, 0, 'change', '2026-06-01T10:00:00Z')",
                      Args(as_, rd, r1_, std::string(se.ip), se.asn, std::string(se.router_id), prefix,
                           std::string(a.path), a.len, std::string(a.origin), a.local_pref, a.med, best));
    ASSERT_TRUE(ok) << ok.error().message();
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    row(sessions[0], static_cast<int>(k), Alt{"65201 65000", 2, "igp", 100, 0}, true);
    row(sessions[1], static_cast<int>(k), cases[k].b, false);
    row(sessions[2], static_cast<int>(k), cases[k].c, false);
  }
  const Time at = *ParseRFC3339("2026-06-01T12:00:00Z");
  const ListBound all{100000, size_t{1} << 30};
  // Each session as the what-ifs read it: live, or as recorded at the instant.
  auto peer = [&](const Session& se, bool live) {
    if (live) {
      auto p = store_->GetBGPPeer(bg_, se.id);
      EXPECT_TRUE(p) << p.error().message();
      return p ? *p : store::BGPPeer{};
    }
    auto h = store_->GetBGPPeerAt(bg_, se.id, at);
    EXPECT_TRUE(h && h->has_value());
    return h && h->has_value() ? **h : store::BGPPeer{};
  };
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "router IDs in the history" : "no router ID in the history");
    if (!recorded) {
      auto ok = store_->Exec(bg_, "UPDATE bgp_rib_entry_history SET peer_router_id = NULL WHERE device_id = $1::uuid",
                             Args(r1_));
      ASSERT_TRUE(ok) << ok.error().message();
    }
    for (size_t failing : {size_t{1}, size_t{2}}) {
      SCOPED_TRACE(failing == 1 ? "the session alone" : "with another session of its router");
      std::vector<store::BGPPeer> live_peers{peer(sessions[0], true)}, at_peers{peer(sessions[0], false)};
      if (failing == 2) live_peers.push_back(peer(sessions[3], true)), at_peers.push_back(peer(sessions[3], false));
      auto live = SimulatePeerFailure(bg_, *store_, live_peers, Time{}, all);
      auto then = SimulatePeerFailure(bg_, *store_, at_peers, at, all);
      ASSERT_TRUE(live) << live.error().message();
      ASSERT_TRUE(then) << then.error().message();
      ASSERT_EQ(live->PrefixShifts.size(), std::size(cases));
      ASSERT_EQ(then->PrefixShifts.size(), std::size(cases));
      for (const auto& sh : live->PrefixShifts) {
        const size_t k = static_cast<size_t>(std::stoi(sh.Prefix.substr(7)));
        ASSERT_LT(k, std::size(cases));
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(sh.NewPeerIP.value_or(""), cases[k].winner);
        EXPECT_EQ(sh.DecisionStep, cases[k].step);
      }
      for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(ShiftText(then->PrefixShifts[i]), ShiftText(live->PrefixShifts[i])) << live->PrefixShifts[i].Prefix;
      // The summary too, each failed session's source with it.
      EXPECT_EQ(nlohmann::ordered_json(then->Summary), nlohmann::ordered_json(live->Summary));
      ASSERT_EQ(then->Summary.FailedPeers.size(), failing);
      EXPECT_EQ(then->Summary.FailedPeers[0].Source, "bmp");
    }
  }
}

// The answer's cut of a list already in its order (hot-potato moves, traffic rows).
TEST(ListWithin, FirstRecordsWithinCountAndBytes) {
  std::vector<HotPotatoShift> moves(30);
  for (size_t i = 0; i < moves.size(); ++i) {
    moves[i].DeviceID = fmt::format("dev-{:02}", i);
    moves[i].PrefixCount = static_cast<int64_t>(100 - i);
  }
  const size_t one = EncodeAnswerRecord(nlohmann::ordered_json(moves[0])).size();
  struct Case {
    const char* name;
    ListBound bound;
    size_t listed;
  } cases[] = {
      {"under the bound", {100, size_t{8} << 20}, 30},
      {"at it by count", {30, size_t{8} << 20}, 30},
      {"past it by count", {12, size_t{8} << 20}, 12},
      {"past it by bytes", {100, one * 4 + one / 2}, 4},
      {"at it by bytes", {100, one * 4}, 4},
      {"nothing", {0, size_t{8} << 20}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = listWithin(moves, c.bound);
    ASSERT_EQ(l.list.size(), c.listed);
    for (size_t i = 0; i < c.listed; ++i) EXPECT_EQ(l.list[i]["device_id"], moves[i].DeviceID);
    EXPECT_EQ(l.total, 30u);
    EXPECT_EQ(l.truncated, c.listed < 30);
  }
  EXPECT_EQ(listWithin(std::vector<HotPotatoShift>{}).list, nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace lantix::whatif
