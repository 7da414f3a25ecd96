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
    // A fatal assertion or a skip inside the base SetUp returns from that function alone, so it
    // has to be checked here before building on a setup that did not finish.
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope();
    for (int i = 1; i <= 5; ++i)
      peers.push_back(Peer(s, fmt::format("192.0.2.{}", i), i <= 2 || i == 5 ? s.device : s.device2, "ipv4", "ebgp",
                           100 * i));
  }
  // The peer number counts from 1, so Offer(3, ...) speaks for 192.0.2.3. Path and origin are set
  // separately and nothing derives one from the other; a test has to keep them in step itself.
  void Offer(int peer, const std::string& prefix, const std::string& path, std::optional<int64_t> origin) {
    auto e = Entry(peers[peer - 1].ID, prefix);
    e.ASPath = path;
    e.OriginAS = origin;
    entries.push_back(e);
  }
  // Sends the whole vector and leaves it filled, so a test that writes again must clear it first
  // or it offers the old paths once more. A failed ASSERT leaves this helper but not the calling
  // test.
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
  // Four sessions agree on origin 500, one more than the three a finding names, which lets the
  // test tell SessionCount (4) from the size of Sessions (3).
  for (int p = 1; p <= 4; ++p) Offer(p, "172.16.0.0/16", fmt::format("{} 500", 100 * p), 500);
  Offer(5, "172.16.0.0/16", "500 600", 600);
  Offer(1, "192.168.0.0/16", "100 {65000 7}", 7);  // own AS inside a set
  Offer(2, "192.168.1.0/24", "200 650001", 650001);  // a longer number is not the own AS
  Offer(3, "192.168.2.0/24", "300 (65000) 9", std::nullopt);
  Write();

  // Limit 0 brings back the full lists here, with Truncated unset.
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

  // The same data holds 2, 4 and 2 findings. Limit 1 applies to each list by itself, not to their
  // sum, and the one flag covers the three of them.
  auto cut = store_->GetBGPSecurityReport(bg, At("2026-06-01T12:00:00Z"), "candidates_live", 1, {.ASID = s.as_id});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->MOAS.size(), 1u);
  EXPECT_EQ(cut->MoreSpecifics.size(), 1u);
  EXPECT_EQ(cut->OwnASOffers.size(), 1u);
}

// The more-specific findings equal those of the plain self-join of the distinct
// (prefix, origin) pairs on ">>", ordered by the more specific prefix and origin,
// then the covering ones, cut at the limit.
TEST_F(SecurityReportTest, MoreSpecificsEqualTheSelfJoin) {
  struct Offered {
    int peer;
    const char* prefix;
    int64_t origin;
  };
  struct Case {
    const char* name;
    std::vector<Offered> offers;
  };
  const std::vector<Case> cases = {
      {"nested chain, origins alternate",
       {{1, "10.0.0.0/8", 100}, {2, "10.1.0.0/16", 200}, {3, "10.1.1.0/24", 100}, {1, "10.1.1.128/25", 300},
        {2, "10.1.1.128/26", 100}, {4, "10.2.0.0/16", 100}}},
      {"several origins on a covering and a covered prefix",
       {{1, "10.0.0.0/8", 100}, {2, "10.0.0.0/8", 200}, {3, "10.0.0.0/8", 300}, {1, "10.4.0.0/14", 200},
        {4, "10.4.0.0/14", 400}, {2, "10.4.0.0/14", 400}, {5, "10.4.0.0/14", 400}, {3, "10.5.0.0/16", 100},
        {1, "11.0.0.0/8", 100}}},
      {"siblings, a gap and a second tree",
       {{1, "10.0.0.0/16", 1}, {1, "10.0.0.0/24", 2}, {2, "10.0.1.0/24", 1}, {3, "10.0.2.0/24", 3},
        {1, "10.1.0.0/24", 4}, {2, "10.0.0.0/15", 9}, {4, "172.16.0.0/12", 5}, {4, "172.16.5.0/24", 6},
        {5, "172.31.255.0/24", 5}, {3, "0.0.0.0/0", 7}}},
      {"both families",
       {{1, "10.0.0.0/8", 1}, {2, "10.9.0.0/16", 2}, {1, "2001:db8::/32", 1}, {2, "2001:db8:1::/48", 2},
        {3, "2001:db8:1::/64", 1}, {4, "::/0", 3}, {4, "2001:db9::/32", 1}}},
      {"no finding", {{1, "10.0.0.0/8", 1}, {2, "10.1.0.0/16", 1}, {3, "11.0.0.0/8", 2}}},
  };
  // The reference answer. The DISTINCT pairs keep several sessions with one offer from multiplying
  // the findings; the sessions are joined back afterwards for the count and the first three names.
  // The operator ">>" is strict, so two origins on the same prefix are no hit here.
  const std::string ref_sql =
      "WITH cand AS (SELECT r.prefix, r.origin_as, p.device_id::text AS device_id, host(p.peer_ip) AS peer_ip, "
      "p.address_family, p.peer_as FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id "
      "WHERE p.as_id = $1 AND r.origin_as IS NOT NULL), u AS (SELECT DISTINCT prefix, origin_as FROM cand), "
      "hits AS (SELECT s.prefix AS narrow, s.origin_as AS sorig, b.prefix AS cov, b.origin_as AS corig "
      "FROM u s JOIN u b ON b.prefix >> s.prefix AND b.origin_as <> s.origin_as) "
      "SELECT h.narrow::text, h.sorig, h.cov::text, h.corig, count(*), "
      "(array_agg(c.device_id || ' ' || c.peer_ip ORDER BY c.device_id, c.peer_ip))[1:3]::text "
      "FROM hits h JOIN cand c ON c.prefix = h.narrow AND c.origin_as = h.sorig "
      "GROUP BY h.narrow, h.sorig, h.cov, h.corig ORDER BY h.narrow, h.sorig, h.cov, h.corig";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both the table and the queued entries must be emptied, or the offers of the case before
    // would join into this one.
    Exec("DELETE FROM bgp_rib_entry");
    entries.clear();
    // The path is the origin alone, so the two agree in each case.
    for (const auto& o : tc.offers) Offer(o.peer, o.prefix, std::to_string(o.origin), o.origin);
    Write();
    auto ref = store_->Query(bg, ref_sql, Args(s.as_id));
    ASSERT_TRUE(ref) << ref.error().message();
    std::vector<std::string> want;
    for (const Row& row : *ref) {
      std::string specific, cov, sess;
      int64_t so = 0, co = 0, n = 0;
      ASSERT_TRUE(row.Scan(specific, so, cov, co, n, sess));
      want.push_back(fmt::format("{} {} < {} {} x{} {}", specific, so, cov, co, n, sess));
    }
    // The small limits cut most lists at different places, also between two covering prefixes of
    // one pair, while 100 is above the length of all of them.
    for (int limit : {1, 2, 3, 5, 100}) {
      SCOPED_TRACE(limit);
      auto r = store_->GetBGPSecurityReport(bg, At("2026-06-01T12:00:00Z"), "candidates_live", limit,
                                            {.ASID = s.as_id});
      ASSERT_TRUE(r) << r.error().message();
      std::vector<std::string> got;
      for (const auto& f : r->MoreSpecifics) {
        std::vector<std::string> ss;
        // PostgreSQL puts array elements that contain a space in double quotes when it prints them
        // as text. The quotes here and the outer braces below rebuild that form.
        for (const auto& x : f.Sessions) ss.push_back("\"" + x.DeviceID + " " + x.PeerIP + "\"");
        got.push_back(fmt::format("{} {} < {} {} x{} {{{}}}", f.Prefix, f.OriginAS, f.CoveringPrefix,
                                  f.CoveringOrigin, f.SessionCount, fmt::join(ss, ",")));
      }
      // A cut report must be the start of the full list, not just some findings of the right
      // number.
      std::vector<std::string> first(want.begin(), want.begin() + std::min<ptrdiff_t>(limit, ssize(want)));
      EXPECT_EQ(got, first);
      // The MOAS list cuts too; the flag says whether either list was cut.
      const bool moas_cut = r->MOAS.size() == static_cast<size_t>(limit);
      // A MOAS list as long as the limit may be cut or may just fit, and the report does not tell
      // which. The second case has two such prefixes, so at limit 2 the list is full; the exact
      // check of the flag is then skipped.
      if (!moas_cut) {
        EXPECT_EQ(r->Truncated, ssize(want) > limit);
      }
      // This direction holds whatever the MOAS list did: more findings than the limit must set the
      // flag.
      if (ssize(want) > limit) {
        EXPECT_TRUE(r->Truncated);
      }
    }
  }
}

// A walk that reads ranges of prefixes keeps the covering prefixes of one range for
// the next: one /8 first, then more than a range's rows of /24s under it of its own
// origin, then the few of another origin at the end, live and in history.
TEST_F(SecurityReportTest, MoreSpecificsAcrossRanges) {
  const Time t = At("2026-06-01T12:00:00Z");
  Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, is_best, "
       "origin_as) SELECT $1::uuid, set_masklen('10.0.0.0'::inet + (g * 256), 24)::cidr, '192.0.2.1', "
       "CASE WHEN g >= 30000 THEN '200' ELSE '100' END, 1, 'igp', 100, true, "
       "CASE WHEN g >= 30000 THEN 200 ELSE 100 END FROM generate_series(0, 30002) g",
       Args(peers[0].ID));
  Offer(2, "10.0.0.0/8", "100", 100);
  Offer(3, "10.117.50.0/23", "300", 300);  // covers the last /24 (g 30002)
  Write();
  // Copies the /24s of peer 1 into history, open since 11:00 and thus valid at 12:00. This has to
  // follow the bulk insert. The two covering prefixes belong to other peers, so the WHERE leaves
  // them out and they are added one by one below.
  Exec("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
       "peer_type, prefix, path_id, next_hop, as_path, origin, local_pref, is_best, origin_as, change_hash, "
       "record_origin, valid_from) SELECT $1, $2, $3, '192.0.2.1', 'ipv4', 100, 'ebgp', p.prefix, 0, '192.0.2.1', "
       "p.as_path, 'igp', 100, false, p.origin_as, 0, 'change', '2026-06-01T11:00:00Z' FROM bgp_rib_entry p "
       "WHERE p.peer_id = $4",
       Args(s.as_id, s.rd_id, s.device, peers[0].ID));
  AddRIB(s, {.prefix = "10.0.0.0/8", .peer_ip = "192.0.2.2", .as_path = "100", .origin_as = 100,
             .from = At("2026-06-01T11:00:00Z")});
  AddRIB(s, {.prefix = "10.117.50.0/23", .peer_ip = "192.0.2.3", .as_path = "300", .origin_as = 300,
             .from = At("2026-06-01T11:00:00Z")});
  const std::vector<std::string> want = {
      "10.117.48.0/24 200 < 10.0.0.0/8 100", "10.117.49.0/24 200 < 10.0.0.0/8 100",
      "10.117.50.0/23 300 < 10.0.0.0/8 100", "10.117.50.0/24 200 < 10.0.0.0/8 100",
      "10.117.50.0/24 200 < 10.117.50.0/23 300"};
  // Both sources hold the same offers, so one expected list serves them both.
  for (const char* source : {"candidates_live", "candidates_history"}) {
    SCOPED_TRACE(source);
    auto r = store_->GetBGPSecurityReport(bg, t, source, 100, {.ASID = s.as_id});
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got;
    for (const auto& f : r->MoreSpecifics)
      got.push_back(fmt::format("{} {} < {} {}", f.Prefix, f.OriginAS, f.CoveringPrefix, f.CoveringOrigin));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(r->Truncated);
  }
}

TEST_F(SecurityReportTest, SourcesAndRefusals) {
  const Time t = At("2026-06-01T12:00:00Z");
  auto bad = store_->GetBGPSecurityReport(bg, t, "best", 0, {.ASID = s.as_id});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bgp security report: unknown source \"best\"");
  // The source is wrong here as well, yet the error is about the own AS number: that lookup comes
  // before the check of the source. The rfind at position 0 tests the start of the message, as the
  // rest comes from the lookup.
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
  // Both rows start at 11:00, so at 10:00 history holds nothing yet. That is a report with
  // Available false, not an error.
  auto before = store_->GetBGPSecurityReport(bg, At("2026-06-01T10:00:00Z"), "candidates_history", 0,
                                             {.ASID = s.as_id});
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->Available);

  Exec("UPDATE bmp_target SET enabled = false WHERE id = $1", Args(s.target));
  auto off = store_->GetBGPSecurityReport(bg, t, "candidates_live", 0, {.ASID = s.as_id});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->Available);
  // Pins the JSON for an unavailable report: the keys keep their order, and empty lists are
  // written as [] instead of null or being dropped.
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
    // With mode "full" the churn of the first device's sessions can be measured; the scorecard
    // test relies on it.
    s = MakeScope("full");
    // Sessions are listed in device order: the second device sorts after the first.
    while (s.device2 < s.device) s.device2 = AddDevice();
    // One hour before the window starts, so the time up before 10:00 has to be clipped off.
    const Time t9 = At("2026-06-01T09:00:00Z");
    // The fraction is deliberate to the checks: whole seconds down are 90, while the rounded time
    // up is 7200 - 90.7 = 7109.3, thus 7109.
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
    // The record has no end, so the outage must be closed at the window's end: 11:50 to 12:00 is
    // 600 seconds.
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
    // Without an end time the row stays open, which the ledger must treat as still running at the
    // window's end.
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
      // A failed lookup gives an empty name, which the replacement loop below then skips.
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
      // An empty search text is found at position 0 every time, so the loop below would not end.
      if (from.empty()) continue;
      // The search starts again from the front after each replacement. A placeholder must
      // therefore not contain the text it stands for.
      for (size_t pos; (pos = text.find(from)) != std::string::npos;) text.replace(pos, from.size(), to);
    }
    return text;
  }

  Scope s;
  store::BGPPeer a, c, d;
  // Numbers the prefixes of the RIB rows, so that no two rows of the fixture share one.
  int entries = 0;
  // The window is two hours, 7200 seconds, and the expected times up and down are measured against
  // it.
  const Time from = At("2026-06-01T10:00:00Z"), to = At("2026-06-01T12:00:00Z");
};

TEST_F(SessionHealthTest, GoldenBlindSpotLedger) {
  auto l = store_->ListBGPBlindSpots(bg, {.ASID = s.as_id}, from, to);
  ASSERT_TRUE(l) << l.error().message();
  nlohmann::ordered_json j = *l;
  // The text with placeholders is parsed back to JSON before the comparison, so the replacements
  // must leave it valid. The checks below repeat the figures that matter most.
  ExpectGolden("blind-spots.json", nlohmann::ordered_json::parse(Stable(j)));
  EXPECT_EQ(l->PeerCount, 4);
  ASSERT_EQ(l->Peers.size(), 3u);
  EXPECT_EQ(l->Peers[0].DownSeconds, 90);
  ASSERT_EQ(l->Peers[0].DownIntervals.size(), 1u);
  EXPECT_EQ(l->Peers[1].DownSeconds, 600);
  EXPECT_EQ(l->Peers[1].DownIntervals[0].To, to);
  // This session is known from its seeds alone, and that query brings no AS number, hence 0. It
  // comes last because the sessions with state history are entered first.
  EXPECT_EQ(l->Peers[2].PeerAS, 0);
  EXPECT_EQ(l->Peers[2].SeedCount, 2);
  EXPECT_EQ(l->Suppressions.size(), 2u);

  // The device filter keeps the second device's sessions.
  auto dev = store_->ListBGPBlindSpots(bg, {.ASID = s.as_id, .DeviceID = s.device2}, from, to);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->PeerCount, 2);
  // Suppressions belong to a target and not to a session, so the device filter leaves both in
  // place.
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
  // The change to down and the change back to up count separately, so one outage makes two flaps.
  EXPECT_EQ(ca.Flaps, 2);
  EXPECT_EQ(ca.UptimeSeconds, 7109);
  // The path of 10:45 counts as churn, but it is past the ten minutes after 10:31:30.7. The
  // transfer therefore has three routes and ends at 10:35:00.7, 210 seconds after the session came
  // up.
  EXPECT_EQ(ca.ChurnOpens, 4);
  EXPECT_DOUBLE_EQ(ca.LastDumpSeconds, 210.0);
  EXPECT_EQ(ca.LastDumpRoutes, 3);
  const auto& cb = (*cards)[1];
  EXPECT_EQ(cb.PeerID, "");
  // A value of -1 says that churn was not measured, unlike 0, which says that nothing changed.
  // This session has no live row to measure it through.
  EXPECT_EQ(cb.ChurnOpens, -1);
  EXPECT_EQ(cb.UptimeSeconds, 7200);
  const auto& cc = (*cards)[2];
  EXPECT_EQ(cc.PeerType, "ibgp");
  EXPECT_EQ(cc.ChurnOpens, -1);  // its device's target is not the full-history one
  EXPECT_EQ(cc.UptimeSeconds, 6600);

  // 900 milliseconds are zero whole seconds, and such a window gives an empty list instead of an
  // error.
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
  // The start is inclusive: the sample taken exactly three seconds in is kept and the two before
  // it are not.
  auto later = store_->ListBGPPeerStatHistory(bg, s.as_id, "", from + std::chrono::seconds(3));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Samples.size(), 1u);

  // These rows alone would just fill the cap. Together with the three samples above there are
  // three too many, so the result must stop at the cap and say so.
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
