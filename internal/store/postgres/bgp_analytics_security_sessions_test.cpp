// Security findings and session health on a real PostgreSQL.
#include <algorithm>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/bgp_analytics_test_support.h"

namespace lantix::store::postgres::testing {
namespace {

class SecurityReportTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope();
    for (int i = 1; i <= 5; ++i)
      peers.push_back(Peer(s, fmt::format("192.0.2.{}", i), i <= 2 || i == 5 ? s.device : s.device2, "ipv4", "ebgp",
                           100 * i));
  }
  void Offer(int peer, const std::string& prefix, const std::string& path, std::optional<int64_t> origin) {
    auto e = Entry(peers[peer - 1].ID, prefix);
    e.ASPath = path;
    e.OriginAS = origin;
    entries.push_back(e);
  }
  void Write() { ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries)); }
  Scope s;
  std::vector<store::BGPPeer> peers;
  std::vector<store::BGPRIBEntry> entries;
};

TEST_F(SecurityReportTest, FindingsOverTheLiveCandidates) {
  Offer(1, "10.0.0.0/8", "100", 100);
  Offer(2, "10.1.0.0/16", "200", 200);   // more specific of another origin
  Offer(1, "11.0.0.0/8", "100", 100);
  Offer(2, "11.1.0.0/16", "200 100", 100);  // same origin: no finding
  Offer(1, "10.9.0.0/16", "100 300", 300);
  Offer(3, "10.9.0.0/16", "300 400", 400);
  Offer(2, "10.9.0.0/16", "200 300", 300);
  for (int p = 1; p <= 4; ++p) Offer(p, "172.16.0.0/16", fmt::format("{} 500", 100 * p), 500);
  Offer(5, "172.16.0.0/16", "500 600", 600);
  Offer(1, "192.168.0.0/16", "100 {65000 7}", 7);  // own AS inside a set
  Offer(2, "192.168.1.0/24", "200 650001", 650001);  // a longer number is not the own AS
  Offer(3, "192.168.2.0/24", "300 (65000) 9", std::nullopt);
  Write();

  auto r = store_->GetBGPSecurityReport(bg, At("2026-06-01T12:00:00Z"), "candidates_live", 0, {.ASID = s.as_id});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->OwnAS, 65000u);
  EXPECT_EQ(r->DataSource, "live");
  EXPECT_TRUE(r->Available);
  EXPECT_FALSE(r->Truncated);
  ASSERT_EQ(r->MOAS.size(), 2u);
  EXPECT_EQ(r->MOAS[0].Prefix, "10.9.0.0/16");
  ASSERT_EQ(r->MOAS[0].Origins.size(), 2u);
  EXPECT_EQ(r->MOAS[0].Origins[0].OriginAS, 300);
  EXPECT_EQ(r->MOAS[0].Origins[0].SessionCount, 2);
  EXPECT_EQ(r->MOAS[0].Origins[1].OriginAS, 400);
  EXPECT_EQ(r->MOAS[1].Prefix, "172.16.0.0/16");
  EXPECT_EQ(r->MOAS[1].Origins[0].SessionCount, 4);
  EXPECT_EQ(r->MOAS[1].Origins[0].Sessions.size(), 3u);
  EXPECT_EQ(r->MOAS[1].Origins[1].OriginAS, 600);

  // 10.1/16 and 10.9/16 from other origins than 10/8, one finding per covering pair;
  // 192.168.1/24 from another origin than 192.168/16.
  ASSERT_EQ(r->MoreSpecifics.size(), 4u);
  EXPECT_EQ(r->MoreSpecifics[0].Prefix, "10.1.0.0/16");
  EXPECT_EQ(r->MoreSpecifics[0].OriginAS, 200);
  EXPECT_EQ(r->MoreSpecifics[0].CoveringPrefix, "10.0.0.0/8");
  EXPECT_EQ(r->MoreSpecifics[0].CoveringOrigin, 100);
  EXPECT_EQ(r->MoreSpecifics[1].Prefix, "10.9.0.0/16");
  EXPECT_EQ(r->MoreSpecifics[1].OriginAS, 300);
  EXPECT_EQ(r->MoreSpecifics[1].SessionCount, 2);
  EXPECT_EQ(r->MoreSpecifics[2].OriginAS, 400);
  EXPECT_EQ(r->MoreSpecifics[3].Prefix, "192.168.1.0/24");
  EXPECT_EQ(r->MoreSpecifics[3].CoveringOrigin, 7);

  ASSERT_EQ(r->OwnASOffers.size(), 2u);
  EXPECT_EQ(r->OwnASOffers[0].Prefix, "192.168.0.0/16");
  EXPECT_EQ(r->OwnASOffers[0].ASPath, "100 {65000 7}");
  EXPECT_EQ(r->OwnASOffers[0].Session.PeerIP, "192.0.2.1");
  EXPECT_EQ(r->OwnASOffers[1].Prefix, "192.168.2.0/24");

  auto cut = store_->GetBGPSecurityReport(bg, At("2026-06-01T12:00:00Z"), "candidates_live", 1, {.ASID = s.as_id});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->MOAS.size(), 1u);
  EXPECT_EQ(cut->MoreSpecifics.size(), 1u);
  EXPECT_EQ(cut->OwnASOffers.size(), 1u);
}

TEST_F(SecurityReportTest, SourcesAndRefusals) {
  const Time t = At("2026-06-01T12:00:00Z");
  auto bad = store_->GetBGPSecurityReport(bg, t, "best", 0, {.ASID = s.as_id});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bgp security report: unknown source \"best\"");
  auto noas = store_->GetBGPSecurityReport(bg, t, "best", 0, {.ASID = "00000000-0000-0000-0000-0000000000bb"});
  ASSERT_FALSE(noas);
  EXPECT_EQ(noas.error().message().rfind("bgp security own asn: ", 0), 0u) << noas.error().message();

  // History: a vpnv4 session drops out under family ipv4.
  AddRIB(s, {.prefix = "10.0.0.0/8", .peer_ip = "192.0.2.1", .as_path = "100", .origin_as = 100,
             .from = At("2026-06-01T11:00:00Z")});
  AddRIB(s, {.prefix = "10.0.0.0/8", .peer_ip = "192.0.2.9", .as_path = "900", .origin_as = 900,
             .from = At("2026-06-01T11:00:00Z"), .family = "vpnv4"});
  auto all = store_->GetBGPSecurityReport(bg, t, "candidates_history", 0, {.ASID = s.as_id});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->DataSource, "history");
  EXPECT_EQ(all->MOAS.size(), 1u);
  auto v4 = store_->GetBGPSecurityReport(bg, t, "candidates_history", 0, {.ASID = s.as_id, .AddressFamily = "ipv4"});
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->MOAS.empty());
  auto before = store_->GetBGPSecurityReport(bg, At("2026-06-01T10:00:00Z"), "candidates_history", 0,
                                             {.ASID = s.as_id});
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->Available);

  Exec("UPDATE bmp_target SET enabled = false WHERE id = $1", Args(s.target));
  auto off = store_->GetBGPSecurityReport(bg, t, "candidates_live", 0, {.ASID = s.as_id});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->Available);
  EXPECT_EQ(nlohmann::ordered_json(*off).dump(),
            R"({"at":"2026-06-01T12:00:00Z","own_as":65000,"scope":"presence","data_source":"live",)"
            R"("available":false,"moas":[],"more_specifics":[],"own_as_offers":[],"truncated":false})");
}

// ---- session health ----

class SessionHealthTest : public AnalyticsTest {
 protected:
  void SetUp() override {
    AnalyticsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope("full");
    // Sessions are listed in device order: the second device sorts after the first.
    while (s.device2 < s.device) s.device2 = AddDevice();
    const Time t9 = At("2026-06-01T09:00:00Z");
    const Time down = At("2026-06-01T10:30:00Z"), back = *ParseRFC3339("2026-06-01T10:31:30.7Z");
    // A: a 90.7 s outage, then a table transfer.
    AddPeerHistory(s, {.peer_ip = "192.0.2.1", .peer_as = 100, .state = "up", .from = t9, .to = down});
    AddPeerHistory(s, {.peer_ip = "192.0.2.1", .peer_as = 100, .state = "down", .from = down, .to = back});
    AddPeerHistory(s, {.peer_ip = "192.0.2.1", .peer_as = 100, .state = "up", .from = back});
    // B: up all along; its live row is gone.
    AddPeerHistory(s, {.peer_ip = "192.0.2.2", .peer_as = 200, .state = "up", .from = t9});
    // C: on the second device, down from 11:50 past the window's end.
    AddPeerHistory(s, {.peer_ip = "192.0.2.3", .peer_as = 300, .state = "up", .from = t9,
                       .to = At("2026-06-01T11:50:00Z"), .device = s.device2});
    AddPeerHistory(s, {.peer_ip = "192.0.2.3", .peer_as = 300, .state = "down", .from = At("2026-06-01T11:50:00Z"),
                       .device = s.device2});
    a = Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
    c = Peer(s, "192.0.2.3", s.device2, "ipv4", "ibgp", 300);
    d = Peer(s, "192.0.2.4", s.device2, "ipv4", "ebgp", 400);
    // A's transfer: three paths within ten minutes of coming up, one later.
    for (const char* at : {"2026-06-01T10:31:31Z", "2026-06-01T10:33:00Z", "2026-06-01T10:35:00.7Z",
                           "2026-06-01T10:45:00Z"})
      AddRIB(s, {.prefix = fmt::format("10.50.{}.0/24", entries++), .peer_ip = "192.0.2.1", .as_path = "100",
                 .origin_as = 100, .from = *ParseRFC3339(at)});
    // D: no state history, RIB history re-seeded twice.
    for (const char* at : {"2026-06-01T10:05:00Z", "2026-06-01T11:05:00Z"})
      AddRIB(s, {.prefix = fmt::format("10.60.{}.0/24", entries++), .peer_ip = "192.0.2.4", .as_path = "400",
                 .origin_as = 400, .from = At(at), .device = s.device2, .record_origin = "seed"});
    auto sup = [&](const char* from, std::optional<const char*> to, int64_t rows) {
      Exec("INSERT INTO bgp_history_suppression (bmp_target_id, as_id, kind, started_at, ended_at, suppressed_rows) "
           "VALUES ($1, $2, 'rib', $3, $4, $5)",
           Args(s.target, s.as_id, At(from), to ? std::optional<Time>(At(*to)) : std::nullopt, rows));
    };
    sup("2026-06-01T08:00:00Z", "2026-06-01T08:30:00Z", 5);  // before the window
    sup("2026-06-01T11:00:00Z", "2026-06-01T11:20:00Z", 1234);
    sup("2026-06-01T11:40:00Z", std::nullopt, 0);
  }

  // The ledger's text with the random IDs and names replaced.
  std::string Stable(const nlohmann::ordered_json& j) {
    std::string text = j.dump(2);
    auto hostname = [&](const std::string& dev) {
      auto rows = store_->QueryRow(bg, "SELECT hostname FROM device WHERE id = $1", Args(dev));
      std::string h;
      if (rows) {
        EXPECT_TRUE(rows->Scan(h));
      }
      return h;
    };
    std::vector<std::pair<std::string, std::string>> subs = {
        {s.device, "<device-1>"}, {s.device2, "<device-2>"}, {s.target, "<target>"},
        {hostname(s.device), "<host-1>"}, {hostname(s.device2), "<host-2>"},
        {a.ID, "<peer-a>"}, {c.ID, "<peer-c>"}, {d.ID, "<peer-d>"}};
    // Longest first: one generated name can be the start of another ("h-1", "h-14").
    std::ranges::sort(subs, [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    for (const auto& [from, to] : subs) {
      if (from.empty()) continue;
      for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
    }
    return text;
  }

  Scope s;
  store::BGPPeer a, c, d;
  int entries = 0;
  const Time from = At("2026-06-01T10:00:00Z"), to = At("2026-06-01T12:00:00Z");
};

TEST_F(SessionHealthTest, GoldenBlindSpotLedger) {
  auto l = store_->ListBGPBlindSpots(bg, {.ASID = s.as_id}, from, to);
  ASSERT_TRUE(l) << l.error().message();
  nlohmann::ordered_json j = *l;
  ExpectGolden("blind-spots.json", nlohmann::ordered_json::parse(Stable(j)));
  EXPECT_EQ(l->PeerCount, 4);
  ASSERT_EQ(l->Peers.size(), 3u);
  EXPECT_EQ(l->Peers[0].DownSeconds, 90);
  ASSERT_EQ(l->Peers[0].DownIntervals.size(), 1u);
  EXPECT_EQ(l->Peers[1].DownSeconds, 600);
  EXPECT_EQ(l->Peers[1].DownIntervals[0].To, to);
  EXPECT_EQ(l->Peers[2].PeerAS, 0);
  EXPECT_EQ(l->Peers[2].SeedCount, 2);
  EXPECT_EQ(l->Suppressions.size(), 2u);

  // The device filter keeps the second device's sessions.
  auto dev = store_->ListBGPBlindSpots(bg, {.ASID = s.as_id, .DeviceID = s.device2}, from, to);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->PeerCount, 2);
  EXPECT_EQ(dev->Suppressions.size(), 2u);
}

TEST_F(SessionHealthTest, GoldenScorecards) {
  auto cards = store_->ListBGPPeerScorecards(bg, s.as_id, from, to);
  ASSERT_TRUE(cards) << cards.error().message();
  nlohmann::ordered_json j = *cards;
  ExpectGolden("scorecards.json", nlohmann::ordered_json::parse(Stable(j)));
  ASSERT_EQ(cards->size(), 3u);
  const auto& ca = (*cards)[0];
  EXPECT_EQ(ca.PeerID, a.ID);
  EXPECT_EQ(ca.Flaps, 2);
  EXPECT_EQ(ca.UptimeSeconds, 7109);
  EXPECT_EQ(ca.ChurnOpens, 4);
  EXPECT_DOUBLE_EQ(ca.LastDumpSeconds, 210.0);
  EXPECT_EQ(ca.LastDumpRoutes, 3);
  const auto& cb = (*cards)[1];
  EXPECT_EQ(cb.PeerID, "");
  EXPECT_EQ(cb.ChurnOpens, -1);
  EXPECT_EQ(cb.UptimeSeconds, 7200);
  const auto& cc = (*cards)[2];
  EXPECT_EQ(cc.PeerType, "ibgp");
  EXPECT_EQ(cc.ChurnOpens, -1);  // its device's target is not the full-history one
  EXPECT_EQ(cc.UptimeSeconds, 6600);

  auto tiny = store_->ListBGPPeerScorecards(bg, s.as_id, from, from + std::chrono::milliseconds(900));
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
}

TEST_F(SessionHealthTest, StatisticsHistoryIsCapped) {
  auto none = store_->ListBGPPeerStatHistory(bg, "", "", from);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "list bgp peer stat history: asID or targetID required");

  Exec("INSERT INTO bgp_peer_stat_history (peer_id, recorded_at, adj_rib_in) "
       "SELECT $1::uuid, $2::timestamptz + g * interval '1 second', g FROM generate_series(1, 3) g",
       Args(c.ID, from));
  auto few = store_->ListBGPPeerStatHistory(bg, s.as_id, s.target, from);
  ASSERT_TRUE(few) << few.error().message();
  EXPECT_FALSE(few->Truncated);
  ASSERT_EQ(few->Samples.size(), 3u);
  EXPECT_EQ(few->Samples[2].AdjRIBIn, 3);
  auto later = store_->ListBGPPeerStatHistory(bg, s.as_id, "", from + std::chrono::seconds(3));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Samples.size(), 1u);

  Exec("INSERT INTO bgp_peer_stat_history (peer_id, recorded_at) "
       "SELECT $1::uuid, $2::timestamptz + g * interval '1 second' FROM generate_series(1, $3::int) g",
       Args(a.ID, from, static_cast<int64_t>(store::kBGPPeerStatCap)));
  auto many = store_->ListBGPPeerStatHistory(bg, s.as_id, "", from);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_TRUE(many->Truncated);
  EXPECT_EQ(many->Samples.size(), store::kBGPPeerStatCap);
}

}  // namespace
}  // namespace lantix::store::postgres::testing
