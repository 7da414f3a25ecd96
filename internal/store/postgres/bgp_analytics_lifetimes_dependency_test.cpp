// Path half-life, per-AS detail, neighbour-AS dependency, edge presence and churn
// shapes on a real PostgreSQL over small SQL-seeded histories.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/store/postgres/bgp_analytics_test_support.h"

namespace lantix::store::postgres::testing {
namespace {

using namespace std::chrono_literals;

// Seeds and windows are offsets from this midnight in UTC. The bare-scope JSON in
// RolesStepsAndMissingHistory spells the instant out as text, so moving it means editing those
// strings as well.
const Time kT0 = *ParseRFC3339("2026-06-01T00:00:00Z");

// Adds a writer for the live best-path table to what the base fixture offers. The history tables
// are seeded through the inherited AddBest, AddRIB and AddPeerHistory, so a test can fill live
// state and history independently of each other.
class LifetimesTest : public AnalyticsTest {
 protected:
  // A live best path of the scope's AS, supplied by `peer_id` (empty: none).
  void AddLiveBest(const Scope& s, const std::string& prefix, const std::string& device, const std::string& peer_id,
                   const std::string& path, std::optional<int64_t> origin) {
    // NULLIF runs before the cast because an empty string is not a valid uuid: an empty peer_id
    // becomes NULL and the row has no source session. The bare scope of the dependency test relies
    // on this. The parameters are numbered in the order of Args, so the two lists have to change
    // together.
    Exec("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, origin_as, as_path, "
         "source_peer_id) VALUES ($1, $2, $3::cidr, $4, '192.0.2.1', $5, $6, NULLIF($7, '')::uuid)",
         Args(s.as_id, s.rd_id, prefix, device, origin, path, peer_id));
  }
};

// ---- path half-life ----

TEST_F(LifetimesTest, PathHalfLifeGroupsAndWindowEdges) {
  auto s = MakeScope();
  Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  Peer(s, "192.0.2.2", s.device, "ipv4", "ebgp", 200);
  // The AS path is the same "100 300" for every row, whatever the origin. The groups expected
  // below can therefore come only from the origin_as and peer_as columns: the row with origin 400
  // still forms group 400.
  auto rib = [&](const std::string& peer, int64_t peer_as, const std::string& prefix, std::optional<int64_t> origin,
                 std::chrono::seconds from, std::optional<std::chrono::seconds> to,
                 const std::string& record = "change") {
    // An unset `to` has to stay an unset end, since that is what marks a path as still open.
    // Otherwise the end is an offset from kT0 like the start, not a duration: 1200 s to 1230 s is
    // a lifetime of 30 s.
    std::optional<Time> end;
    if (to) end = kT0 + *to;
    AddRIB(s, {.prefix = prefix, .peer_ip = peer, .as_path = "100 300", .origin_as = origin, .from = kT0 + from,
               .to = end, .peer_as = peer_as, .record_origin = record});
  };
  rib("192.0.2.1", 100, "10.1.0.0/16", 300, 600s, 610s);         // 10 s
  rib("192.0.2.1", 100, "10.2.0.0/16", 300, 1200s, 1230s);       // 30 s
  rib("192.0.2.1", 100, "10.3.0.0/16", 400, 1800s, std::nullopt);  // still open
  rib("192.0.2.1", 100, "10.4.0.0/16", 300, 0s, 300s);           // opened exactly at `from`: out
  // Together with the row before, this fixes the window as open at its start and closed at its
  // end. The lifetime is not cut at `to`: the row closes an hour after the window does and still
  // counts 3600 s.
  rib("192.0.2.1", 100, "10.5.0.0/16", 500, 3600s, 7200s);       // opened exactly at `to`: in, full lifetime
  rib("192.0.2.1", 100, "10.6.0.0/16", 300, 900s, 905s, "seed");  // seeded, not a change
  // Without an origin the row falls into group 0 when grouping by origin. It is also the only row
  // of the session with AS 200, which gives that session an open path and no closed one.
  rib("192.0.2.2", 200, "10.7.0.0/16", std::nullopt, 2400s, std::nullopt);
  // No bgp_peer row exists for this address, so its 1 s lifetime must not show up anywhere. Were
  // it counted, origin 300 would have three closed paths and a median of 10 s instead of 20 s.
  rib("192.0.2.9", 100, "10.8.0.0/16", 300, 700s, 701s);  // session gone from the live table

  const Time from = kT0, to = kT0 + 1h;
  struct Want {
    std::string key;
    int closed, open;
    double median, p90;
  };
  auto keyOf = [](const store::BGPPathHalfLifeRow& r, const std::string& group) {
    if (group == "peer") return r.PeerIP;
    if (group == "peer_as") return std::to_string(r.PeerAS);
    return std::to_string(r.OriginAS);
  };
  struct Case {
    std::string group;
    uint32_t origin;
    std::vector<Want> want;
  };
  // Rows come with the larger closed count first, and in the origin case group 0 precedes 400 on a
  // tie. Origin argument 0 means no restriction, while 600 matches nothing and gives an empty
  // list. For lifetimes 10 and 30 s the median is 20 and the p90 is 10 + 0.9 × 20 = 28. Groups
  // with only open paths report 0 for both.
  const std::vector<Case> cases = {
      {"origin", 0, {{"300", 2, 0, 20, 28}, {"500", 1, 0, 3600, 3600}, {"0", 0, 1, 0, 0}, {"400", 0, 1, 0, 0}}},
      {"origin", 300, {{"300", 2, 0, 20, 28}}},
      {"origin", 600, {}},
      // Lifetimes 10, 30 and 3600 s: p90 interpolates 30 + 0.8 × 3570.
      {"peer", 0, {{"192.0.2.1", 3, 1, 30, 2886}, {"192.0.2.2", 0, 1, 0, 0}}},
      {"peer_as", 0, {{"100", 3, 1, 30, 2886}, {"200", 0, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto rows = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id}, from, to, c.group, c.origin);
    ASSERT_TRUE(rows) << c.group << ": " << rows.error().message();
    // Must be fatal: the loop below indexes the result by the positions of the expected list.
    ASSERT_EQ(rows->size(), c.want.size()) << c.group << " " << c.origin;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& r = (*rows)[i];
      const auto& w = c.want[i];
      const std::string at = c.group + " row " + std::to_string(i);
      EXPECT_EQ(keyOf(r, c.group), w.key) << at;
      EXPECT_EQ(r.ClosedCount, w.closed) << at;
      EXPECT_EQ(r.OpenCount, w.open) << at;
      EXPECT_DOUBLE_EQ(r.MedianSeconds, w.median) << at;
      EXPECT_DOUBLE_EQ(r.P90Seconds, w.p90) << at;
      // Only the peer grouping is checked for session identity; the JSON checks further down show
      // that the origin grouping leaves those keys out.
      if (c.group == "peer") {
        EXPECT_EQ(r.DeviceID, s.device) << at;
        EXPECT_EQ(r.AddressFamily, "ipv4") << at;
        EXPECT_FALSE(r.PeerID.empty()) << at;
      }
    }
  }

  // The origin group 0 is listed without an origin_as key; the other groupings'
  // fields stay out.
  auto rows = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id}, from, to, "origin", 0);
  ASSERT_TRUE(rows);
  // Row 2 is group 0 in the expected order above. The comparison is on text and ordered_json keeps
  // insertion order, so the order of the keys is part of what is tested.
  EXPECT_EQ(nlohmann::ordered_json((*rows)[2]).dump(),
            R"({"closed_count":0,"open_count":1,"median_seconds":0.0,"p90_seconds":0.0})");
  EXPECT_EQ(nlohmann::ordered_json((*rows)[0]).dump(),
            R"({"origin_as":300,"closed_count":2,"open_count":0,"median_seconds":20.0,"p90_seconds":28.0})");

  // Narrowing and empty windows.
  auto quiet = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id}, kT0 + 3h, kT0 + 4h, "origin", 0);
  // The latest path opened at 3600 s, so none opened between 3 h and 4 h. Paths still open at that
  // time do not count, because a path belongs to the window it was opened in.
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  auto v6 = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id, .AddressFamily = "ipv6"}, from, to, "peer", 0);
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->empty());
  auto other = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id, .DeviceID = s.device2}, from, to, "peer", 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // The group name is checked against a fixed set and echoed in the error. The malformed AS ID
  // below has a valid group, so only the prefix of its message is compared and the rest is left to
  // the database.
  auto bad = store_->ListBGPPathHalfLife(bg, {.ASID = s.as_id}, from, to, "prefix", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "list bgp path half-life: unknown group \"prefix\"");
  auto badID = store_->ListBGPPathHalfLife(bg, {.ASID = "not-a-uuid"}, from, to, "peer", 0);
  ASSERT_FALSE(badID);
  EXPECT_TRUE(badID.error().message().starts_with("list bgp path half-life: ")) << badID.error().message();
}

// ---- per-AS detail ----

class ASDetailTest : public LifetimesTest {
 protected:
  // The base SetUp has to run first because MakeScope and the seeding use its connection. A fatal
  // failure or a skip inside it only returns from that function, so without the check the seeding
  // would go on with a fixture that was never set up.
  void SetUp() override {
    LifetimesTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope();
    d1 = s.device;
    d2 = s.device2;
    // An empty end marks an interval that is still valid; the seeds below use it for everything
    // that lasts beyond the window.
    const auto open = std::optional<Time>{};
    auto best = [&](const std::string& prefix, const std::string& dev, const std::string& path,
                    std::optional<int64_t> origin, Time from, std::optional<Time> to) {
      AddBest(s, {.prefix = prefix, .as_path = path, .origin_as = origin, .from = from, .to = to, .device = dev});
    };
    best("10.1.0.0/16", d1, "100 300", 300, kT0 - 1h, open);                 // exit, whole window
    // The bounds are one and three steps of 3601 s, the step the two-day test ends up with. The
    // row therefore starts and ends exactly on share points, which shows that the start instant
    // counts and the end instant does not. Being absent at both window ends, it is neither gained
    // nor lost.
    best("10.2.0.0/16", d1, "200 100 400", 400, kT0 + 3601s, kT0 + 10803s);  // steps 1 and 2 only
    // The two rows meet at 10 h without a gap, so the prefix counts once at every share point. At
    // the window's ends it is present with different paths, both through 100, which makes it a
    // reroute rather than a loss and a gain.
    best("10.3.0.0/24", d2, "100 500", 500, kT0, kT0 + 10h);                 // rerouted
    best("10.3.0.0/24", d2, "100 600", 600, kT0 + 10h, open);
    best("10.4.0.0/16", d1, "300 400", 400, kT0 - 1h, open);                 // not through 100
    best("10.5.0.0/16", d2, "100 700", 700, kT0 - 1h, kT0 + 24h);            // lost
    // The confederation segment stands before 100, so 100 is not the first AS of the path. The
    // prefix counts for share, churn and space, but not for the exits of d2.
    best("10.6.0.0/16", d2, "(65001) 100 800", 800, kT0 + 1h, open);         // gained, no exit
    best("10.1.128.0/17", d2, "200 100", 100, kT0 - 1h, open);               // originated by 100
    best("2001:db8::/32", d1, "100", 100, kT0 - 1h, open);                   // IPv6: no space
    best("0.0.0.0/0", d1, "100 900", 900, kT0 - 1h, open);                   // default: no space

    // Sessions with AS 100 and one with AS 200.
    AddPeerHistory(s, {"192.0.2.1", 100, "up", kT0 - 2h, kT0 + 5h, "seed", d1});
    AddPeerHistory(s, {"192.0.2.1", 100, "down", kT0 + 5h, kT0 + 5h + 10min, "change", d1});
    AddPeerHistory(s, {"192.0.2.1", 100, "up", kT0 + 5h + 10min, open, "change", d1});
    // Closed at 20 h with no successor, which is why the session is expected as down at the end
    // although its last recorded state is up. It opened before the window, so its "change" record
    // adds no flap.
    AddPeerHistory(s, {"192.0.2.9", 100, "up", kT0 - 1h, kT0 + 20h, "change", d2});
    AddPeerHistory(s, {"192.0.2.5", 200, "up", kT0 - 1h, open, "change", d1});
    AddPeerHistory(s, {"192.0.2.6", 250, "up", kT0 - 1h, open, "change", d2});  // no best path through 250
    // Only this session with AS 100 exists in the live table. The half-life figures need that, as
    // they count paths over live sessions; the session history above is seeded separately.
    Peer(s, "192.0.2.1", d1, "ipv4", "ebgp", 100);

    // Candidates at the end: 10.1/16 on d1 has one through 100 and one not (backup);
    // 10.3/24 on d2 and 10.8/16 on d1 (inside a set) only through 100 (sole);
    // 1000 is not 100.
    const Time end = kT0 + 48h;
    auto cand = [&](const std::string& prefix, const std::string& dev, const std::string& peer,
                    const std::string& path, std::optional<int64_t> origin, Time from, std::optional<Time> to) {
      AddRIB(s, {.prefix = prefix, .peer_ip = peer, .as_path = path, .origin_as = origin, .from = from, .to = to,
                 .peer_as = 100, .device = dev});
    };
    cand("10.1.0.0/16", d1, "192.0.2.1", "100 300", 300, kT0 - 1h, open);
    cand("10.1.0.0/16", d1, "192.0.2.5", "200 300", 300, kT0 - 1h, open);
    cand("10.3.0.0/24", d2, "192.0.2.9", "100 600", 600, kT0 - 1h, open);
    cand("10.8.0.0/16", d1, "192.0.2.1", "{100 5} 9", 9, kT0 - 1h, open);
    cand("10.9.0.0/16", d1, "192.0.2.1", "1000 7", 7, kT0 - 1h, open);
    // Ends one second before the window does, so it is no candidate at the instant the shadow
    // figures are taken.
    cand("10.4.0.0/16", d1, "192.0.2.5", "300 400", 400, kT0 - 1h, end - 1s);  // gone before the end
    // Paths originated by 100 over the live session: 10 s and 30 s, one still open.
    cand("10.1.128.0/17", d1, "192.0.2.1", "200 100", 100, kT0 + 1h, kT0 + 1h + 10s);
    // The intervals of this prefix serve two results: the closed ones of 10 s and 30 s give the
    // half-life, and the one still open at the end makes the prefix another sole path for 100.
    cand("10.1.128.0/17", d1, "192.0.2.1", "200 100", 100, kT0 + 2h, kT0 + 2h + 30s);
    cand("10.1.128.0/17", d1, "192.0.2.1", "200 100", 100, kT0 + 3h, open);
  }
  Scope s;
  std::string d1, d2;
};

TEST_F(ASDetailTest, NeighbourOverTwoDays) {
  // A step of 0 leaves the choice to the store. With 3601 s, point 47 lies at 169247 s and is
  // inside the 172800 s of the window, while point 48 would lie at 172848 s and is not. That gives
  // points 0 to 47.
  auto d = store_->GetBGPASDetail(bg, {.ASID = s.as_id}, 100, kT0, kT0 + 48h, 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ASN, 100u);
  EXPECT_EQ(d->Role, "neighbor");

  // Step 0 over 48 hours: 3601 s, 48 points.
  ASSERT_EQ(d->Share.size(), 48u);
  // Traced through the conditions below, the count is 6 at step 0, 8 at steps 1 and 2, 7 from step
  // 3 to step 23, and 6 from step 24 on.
  for (size_t b = 0; b < d->Share.size(); ++b) {
    EXPECT_EQ(d->Share[b].T, kT0 + std::chrono::seconds(3601 * b)) << b;
    // Always: 10.1/16, 10.1.128/17, the IPv6 and default lanes, one 10.3/24 row.
    int want = 5;
    if (b <= 23) ++want;           // 10.5/16 until 24:00 (step 24 is at 24:00:24)
    if (b >= 1) ++want;            // 10.6/16 from 1:00, first counted at step 1
    if (b == 1 || b == 2) ++want;  // 10.2/16 starts at step 1's instant, ends at step 3's
    EXPECT_EQ(d->Share[b].Count, want) << "step " << b;
  }

  // Both ends give six, but not the same six: 10.5/16 is there only at the start and 10.6/16 only
  // at the end. Equal totals therefore do not mean no churn, which the next three checks show.
  EXPECT_EQ(d->CountAtStart, 6);
  EXPECT_EQ(d->CountAtEnd, 6);
  EXPECT_EQ(d->Churn.Gained, 1);
  EXPECT_EQ(d->Churn.Lost, 1);
  EXPECT_EQ(d->Churn.Rerouted, 1);

  // Prefix and device are compared as a pair because a best path is counted per device. These are
  // the six lanes present at the window's end, so 10.2/16 and 10.5/16 are missing.
  std::vector<std::pair<std::string, std::string>> top;
  for (const auto& p : d->TopPrefixes) top.emplace_back(p.Prefix, p.DeviceID);
  EXPECT_EQ(top, (std::vector<std::pair<std::string, std::string>>{{"0.0.0.0/0", d1},
                                                                    {"10.1.0.0/16", d1},
                                                                    {"10.1.128.0/17", d2},
                                                                    {"10.3.0.0/24", d2},
                                                                    {"10.6.0.0/16", d2},
                                                                    {"2001:db8::/32", d1}}));
  // On d1 the paths of 10.1/16, the IPv6 prefix and the default route start with 100. On d2 only
  // 10.3/24 does, since 10.1.128/17 starts with 200 and 10.6/16 with the confederation segment.
  ASSERT_EQ(d->Exits.size(), 2u);
  EXPECT_EQ(d->Exits[0].DeviceID, d1);
  EXPECT_EQ(d->Exits[0].Count, 3);
  EXPECT_EQ(d->Exits[1].DeviceID, d2);
  EXPECT_EQ(d->Exits[1].Count, 1);

  ASSERT_EQ(d->Sessions.size(), 2u);
  // The rows are ordered by device ID, which differs from run to run, so the two sessions are told
  // apart by address and the order is checked on its own.
  const auto& sessions = d->Sessions;
  const auto& up = sessions[0].PeerIP == "192.0.2.1" ? sessions[0] : sessions[1];
  const auto& gone = sessions[0].PeerIP == "192.0.2.1" ? sessions[1] : sessions[0];
  EXPECT_LT(sessions[0].DeviceID, sessions[1].DeviceID) << "ordered by device";
  EXPECT_EQ(up.DeviceID, d1);
  EXPECT_EQ(up.StateAtEnd, "up");
  // The down interval at 5 h and the up interval ten minutes later each count as one.
  EXPECT_EQ(up.Flaps, 2);  // the seed interval is no flap
  EXPECT_EQ(gone.DeviceID, d2);
  EXPECT_EQ(gone.StateAtEnd, "down");  // its last interval closed before the end
  EXPECT_EQ(gone.Flaps, 0);

  // 10.1/16 (holding 10.1.128/17), 10.3.0/24 and 10.6/16; not IPv6, not the default.
  EXPECT_EQ(d->TransitSpace, 65536 + 256 + 65536);
  EXPECT_EQ(d->TransitPrefixes, 4);

  EXPECT_TRUE(d->Shadow.Available);
  // The one backup is 10.1/16 on d1, which also has the candidate "200 300". 10.9/16 is in neither
  // figure because AS numbers are compared whole: 1000 does not match 100.
  EXPECT_EQ(d->Shadow.BackupFor, 1);
  EXPECT_EQ(d->Shadow.SolePathFor, 3);  // 10.3/24, 10.8/16 and the open 10.1.128/17
  EXPECT_TRUE(d->HalfLife.Available);
  EXPECT_EQ(d->HalfLife.ClosedCount, 2);
  EXPECT_EQ(d->HalfLife.OpenCount, 1);
  // Only the closed lifetimes enter: the median of 10 and 30 is 20, and the p90 is 10 + 0.9 × 20 =
  // 28.
  EXPECT_DOUBLE_EQ(d->HalfLife.MedianSeconds, 20);
  EXPECT_DOUBLE_EQ(d->HalfLife.P90Seconds, 28);

  // A device narrows every history step; the sessions step too.
  auto one = store_->GetBGPASDetail(bg, {.ASID = s.as_id, .DeviceID = d2}, 100, kT0, kT0 + 48h, 0);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->CountAtEnd, 3);
  ASSERT_EQ(one->Sessions.size(), 1u);
  EXPECT_EQ(one->Sessions[0].PeerIP, "192.0.2.9");
  EXPECT_EQ(one->Shadow.SolePathFor, 1);
  EXPECT_EQ(one->Shadow.BackupFor, 0);
}

TEST_F(ASDetailTest, RolesStepsAndMissingHistory) {
  struct Case {
    uint32_t asn;
    std::string role;
    int64_t space;
    size_t exits;
  };
  // The role comes from the data: first AS of a path or a session makes a neighbour, otherwise
  // originating makes an origin, and everything else is transit, even an AS that occurs nowhere.
  // AS 300 covers two separate /16 blocks, 10.1/16 and 10.4/16, but both sit on d1, hence one
  // exit.
  const std::vector<Case> cases = {
      {800, "origin", 65536, 0},   // originates 10.6/16, never first
      {65001, "transit", 65536, 0},  // only inside a confederation segment: no exit
      {300, "neighbor", 2 * 65536, 1},     // first AS of 10.4/16; also inside 10.1/16
      {64999, "transit", 0, 0},    // in no path at all
  };
  for (const auto& c : cases) {
    auto d = store_->GetBGPASDetail(bg, {.ASID = s.as_id}, c.asn, kT0, kT0 + 48h, 0);
    ASSERT_TRUE(d) << c.asn << ": " << d.error().message();
    EXPECT_EQ(d->Role, c.role) << c.asn;
    EXPECT_EQ(d->TransitSpace, c.space) << c.asn;
    EXPECT_EQ(d->Exits.size(), c.exits) << c.asn;
  }

  // An AS with a session but no best paths: neighbour, every share point 0.
  auto n = store_->GetBGPASDetail(bg, {.ASID = s.as_id}, 250, kT0 + 49h, kT0 + 50h, 600);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Role, "neighbor");
  ASSERT_EQ(n->Share.size(), 7u);  // 0..6 at 600 s over one hour
  for (const auto& p : n->Share) EXPECT_EQ(p.Count, 0);
  // None of these counts can be negative, so a sum of 0 means each one is 0.
  EXPECT_EQ(n->CountAtStart + n->CountAtEnd + n->Churn.Gained + n->Churn.Lost + n->Churn.Rerouted, 0);

  // Step 60 over seven days would give 10080 steps: 3025 s and 200 points.
  auto week = store_->GetBGPASDetail(bg, {.ASID = s.as_id}, 64999, kT0, kT0 + 7 * 24h, 60);
  ASSERT_TRUE(week);
  ASSERT_EQ(week->Share.size(), 200u);
  EXPECT_EQ(week->Share[199].T, kT0 + 199 * 3025s);

  // An AS without RIB history: shadow and half-life unavailable, empty lists as [].
  auto bare = MakeScope();
  // A fresh scope has no history of any kind. The hour at 1800 s gives three points, and
  // `available` is what separates zeros without data from real zeros.
  auto b = store_->GetBGPASDetail(bg, {.ASID = bare.as_id}, 100, kT0, kT0 + 1h, 1800);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(nlohmann::ordered_json(*b).dump(),
            R"({"asn":100,"role":"transit","count_at_start":0,"count_at_end":0,"share":[)"
            R"({"t":"2026-06-01T00:00:00Z","count":0},{"t":"2026-06-01T00:30:00Z","count":0},)"
            R"({"t":"2026-06-01T01:00:00Z","count":0}],"churn":{"gained":0,"lost":0,"rerouted":0},)"
            R"("top_prefixes":[],"exits":[],"sessions":[],"shadow":{"backup_for":0,"sole_path_for":0,)"
            R"("available":false},"half_life":{"closed_count":0,"open_count":0,"median_seconds":0.0,)"
            R"("p90_seconds":0.0,"available":false},"transit_space":0,"transit_prefixes":0})");

  // The prefix of the message names the step that failed, here the share query, so the malformed
  // device ID is refused there before any other step reports it.
  auto bad = store_->GetBGPASDetail(bg, {.ASID = s.as_id, .DeviceID = "nope"}, 100, kT0, kT0 + 1h, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("as-detail share: ")) << bad.error().message();
}

// ---- neighbour-AS summary and dependency ----

TEST_F(LifetimesTest, NeighbourASSummaryAndDependency) {
  auto s = MakeScope();
  auto a1 = Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  auto a2 = Peer(s, "192.0.2.2", s.device2, "ipv4", "ebgp", 100);
  auto b = Peer(s, "192.0.2.3", s.device, "ipv4", "ebgp", 200);
  auto i = Peer(s, "192.0.2.4", s.device, "ipv4", "ibgp", 65000);
  // A session that is down still counts for the summary and the dependency: AS 100 keeps a peer
  // count of 2 and the prefix supplied over this session. Only CountEBGPPeersByPeerAS, checked
  // further down, looks at the state.
  Exec("UPDATE bgp_peer SET state = 'down' WHERE id = $1", Args(a2.ID));
  std::vector<store::BGPRIBEntry> offers;
  // Offers are only collected here and written in one batch before the first query. They decide
  // whether a prefix has an alternative; the best paths decide who supplies it.
  auto offer = [&](const store::BGPPeer& p, const std::string& prefix) { offers.push_back(Entry(p.ID, prefix)); };
  // Supplied by 100.
  AddLiveBest(s, "10.0.0.0/16", s.device, a1.ID, "100 300", 300);
  // Prefixes are counted once per AS, not per device, so this row does not raise the total of 5.
  // The dependency list shows the origin 300 of the other row.
  AddLiveBest(s, "10.0.0.0/16", s.device2, a2.ID, "100 301", 301);  // the same prefix on another device
  offer(a1, "10.0.0.0/16");
  offer(a2, "10.0.0.0/16");  // only 100 again, over a second session: no alternative
  AddLiveBest(s, "10.0.1.0/24", s.device, a1.ID, "100 300", 300);
  offer(a1, "10.0.1.0/24");
  AddLiveBest(s, "10.1.0.0/16", s.device, a1.ID, "100 310", 310);
  offer(a1, "10.1.0.0/16");
  offer(b, "10.1.0.0/16");  // alternative from 200
  AddLiveBest(s, "10.2.0.0/16", s.device2, a2.ID, "100 320", 320);
  offer(a2, "10.2.0.0/16");
  offer(i, "10.2.0.0/16");  // an iBGP offer comes from the own AS: an alternative
  // The origin is left NULL although the path is just "100". The column decides, so the prefix
  // counts as transit, and its JSON entry has no origin_as. It adds no IPv4 space.
  AddLiveBest(s, "2001:db8::/32", s.device, a1.ID, "100", std::nullopt);
  offer(a1, "2001:db8::/32");
  // Supplied by 200.
  AddLiveBest(s, "10.9.0.0/16", s.device, b.ID, "200 900", 900);
  // Transit counts every best path through 100 not originated by it: the five above
  // and this one.
  AddLiveBest(s, "10.7.0.0/16", s.device, b.ID, "200 100 300", 300);
  AddLiveBest(s, "10.6.0.0/16", s.device, b.ID, "200 {100}", 100);    // inside a set: no match
  AddLiveBest(s, "10.5.0.0/16", s.device, b.ID, "200 100", 100);      // originated by 100
  for (const auto* p : {"10.9.0.0/16", "10.7.0.0/16", "10.6.0.0/16", "10.5.0.0/16"}) offer(b, p);
  // Learned over iBGP: names no neighbour AS.
  AddLiveBest(s, "10.8.0.0/16", s.device, i.ID, "", std::nullopt);
  // Its supplier is the iBGP session, so 65000 gets no row and the summary has exactly two.
  offer(i, "10.8.0.0/16");
  ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, offers));

  auto sum = store_->ListPeerASSummary(bg, s.as_id);
  ASSERT_TRUE(sum) << sum.error().message();
  ASSERT_EQ(sum->size(), 2u);
  EXPECT_EQ(nlohmann::ordered_json((*sum)[0]).dump(),
            R"({"peer_as":200,"peer_count":1,"total_prefixes":4,"ipv4_space":262144,"no_alternative_ratio":1.0})");
  EXPECT_EQ(nlohmann::ordered_json((*sum)[1]).dump(),
            R"({"peer_as":100,"peer_count":2,"total_prefixes":5,"ipv4_space":196608,"no_alternative_ratio":0.6})");

  auto dep = store_->GetPeerASDependency(bg, s.as_id, 100, 0, 0);
  ASSERT_TRUE(dep) << dep.error().message();
  EXPECT_EQ(nlohmann::ordered_json(*dep).dump(),
            R"({"total_prefixes":5,"no_alternative":3,"with_alternative":2,"ipv4_space_lost":65536,)"
            R"("transit_prefixes":6,"prefixes":[)"
            R"({"prefix":"10.0.0.0/16","has_alternative":false,"ipv4_space":65536,"origin_as":300},)"
            R"({"prefix":"10.1.0.0/16","has_alternative":true,"ipv4_space":65536,"origin_as":310},)"
            R"({"prefix":"10.2.0.0/16","has_alternative":true,"ipv4_space":65536,"origin_as":320},)"
            R"({"prefix":"10.0.1.0/24","has_alternative":false,"ipv4_space":256,"origin_as":300},)"
            R"({"prefix":"2001:db8::/32","has_alternative":false,"ipv4_space":0}],"prefix_total":5})");

  struct Page {
    int limit, offset;
    std::vector<std::string> want;
  };
  // A negative offset counts as 0. An offset past the end gives an empty page, while the total
  // checked in the loop stays 5, so a caller can still tell how many there are.
  const std::vector<Page> pages = {
      {2, 1, {"10.1.0.0/16", "10.2.0.0/16"}},
      {10000, -5, {"10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16", "10.0.1.0/24", "2001:db8::/32"}},
      {1, 10, {}},
  };
  for (const auto& p : pages) {
    auto d = store_->GetPeerASDependency(bg, s.as_id, 100, p.limit, p.offset);
    ASSERT_TRUE(d) << d.error().message();
    std::vector<std::string> got;
    for (const auto& x : d->Prefixes) got.push_back(x.Prefix);
    EXPECT_EQ(got, p.want) << p.limit << "/" << p.offset;
    EXPECT_EQ(d->PrefixTotal, 5);
  }

  auto counts = store_->CountEBGPPeersByPeerAS(bg, s.as_id, {100, 200, 65000, 999});
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (std::map<int64_t, int>{{100, 1}, {200, 1}}));  // the down session and iBGP not counted
  // Once its last session is down, AS 200 disappears from the map instead of appearing with 0. A
  // caller has to read a missing key as none up.
  Exec("UPDATE bgp_peer SET state = 'down' WHERE id = $1", Args(b.ID));
  counts = store_->CountEBGPPeersByPeerAS(bg, s.as_id, {100, 200});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<int64_t, int>{{100, 1}}));
  auto none = store_->CountEBGPPeersByPeerAS(bg, "not-a-uuid", {});
  ASSERT_TRUE(none) << "an empty list asks nothing";
  EXPECT_TRUE(none->empty());
  // The same AS ID as above now fails because the list is not empty, which shows that the earlier
  // success came from skipping the statement.
  auto bad = store_->CountEBGPPeersByPeerAS(bg, "not-a-uuid", {100});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("count ebgp peers by peer AS: ")) << bad.error().message();

  // An AS without sessions: nothing supplied, but transit still counted.
  auto bare = MakeScope();
  // The empty peer ID stores no source session. Transit is read from the path and so still finds
  // 100 here, whereas supplied prefixes need a session to name the AS.
  AddLiveBest(bare, "10.50.0.0/16", bare.device, "", "400 100 500", 500);
  auto empty = store_->ListPeerASSummary(bg, bare.as_id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bd = store_->GetPeerASDependency(bg, bare.as_id, 100, 0, 0);
  ASSERT_TRUE(bd) << bd.error().message();
  EXPECT_EQ(nlohmann::ordered_json(*bd).dump(),
            R"({"total_prefixes":0,"no_alternative":0,"with_alternative":0,"ipv4_space_lost":0,)"
            R"("transit_prefixes":1,"prefixes":[],"prefix_total":0})");
}

TEST_F(LifetimesTest, DependencyPageLimits) {
  auto s = MakeScope();
  auto p = Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  Exec("INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, device_id, next_hop, origin_as, as_path, "
       "source_peer_id) SELECT $1, $2, ('10.' || (g / 256) || '.' || (g % 256) || '.0/24')::cidr, $3, '192.0.2.1', "
       "300, '100 300', $4 FROM generate_series(0, 500) g",
       Args(s.as_id, s.rd_id, s.device, p.ID));
  // Zero and negative limits both fall back to 500. Larger limits are honoured, so 501 and 10000
  // both return all 501 rows.
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 500}, {-1, 500}, {501, 501}, {10000, 501}}) {
    auto d = store_->GetPeerASDependency(bg, s.as_id, 100, limit, 0);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Prefixes.size(), want) << limit;
    EXPECT_EQ(d->PrefixTotal, 501);
    // Independent of the page: no offers are seeded, so all 501 separate /24 blocks are lost even
    // when only 500 are listed.
    EXPECT_EQ(d->IPv4SpaceLost, 501 * 256);
  }
}

// ---- AS-flow edge presence ----

TEST_F(LifetimesTest, EdgePresenceOverFourHours) {
  auto s = MakeScope();
  const std::optional<Time> open;
  AddBest(s, {.prefix = "10.1.0.0/16", .as_path = "100 200", .origin_as = 200, .from = kT0 - 1h, .to = open});
  // Two minutes around the first hour mark are enough to set both the first and the second bucket:
  // an edge is present in a bucket if it was there at some time during it.
  AddBest(s, {.prefix = "10.2.0.0/16", .as_path = "100 300", .origin_as = 300, .from = kT0 + 59min,
              .to = kT0 + 61min});
  // Ends exactly on the boundary at 1 h and must not set the second bucket, since the end instant
  // no longer belongs to the interval.
  AddBest(s, {.prefix = "10.3.0.0/16", .as_path = "400", .origin_as = 400, .from = kT0, .to = kT0 + 1h});
  // A path with AS 0 is dropped whole, so neither 100 to 0 nor 0 to 500 may appear in the expected
  // edges.
  AddBest(s, {.prefix = "10.4.0.0/16", .as_path = "100 0 500", .origin_as = 500, .from = kT0, .to = open});
  // Ends exactly when the window starts, so no edge to 600 is expected.
  AddBest(s, {.prefix = "10.5.0.0/16", .as_path = "600", .origin_as = 600, .from = kT0 - 2h, .to = kT0});
  AddBest(s, {.prefix = "10.6.0.0/16", .as_path = "100 700", .origin_as = 700, .from = kT0 + 3h, .to = open,
              .device = s.device2});
  const Time to = kT0 + 4h;
  using Edges = std::map<std::pair<uint32_t, uint32_t>, std::vector<bool>>;
  // Turns the result into a map keyed by plain pairs, which can be compared as a whole with the
  // expected edges; a surplus or missing edge then fails just like a wrong bucket.
  auto flat = [](const store::ASFlowEdgePresence& m) {
    Edges out;
    for (const auto& [k, v] : m) out[{k.From, k.To}] = v;
    return out;
  };
  const std::vector<bool> all(4, true);
  struct Case {
    const char* name;
    store::BGPHistoryFilter f;
    uint32_t centre;
    Edges want;
  };
  // The window of 4 h in four buckets gives one hour each. AS 65000 is passed as the local AS and
  // starts each path, so it leads to the first AS. With centre 100 the edge from 65000 into 100 is
  // left out and those going out of 100 remain. Under the covering filter only 10.2/16 holds the
  // address, so even the edge 65000 to 100 is limited to two buckets.
  const std::vector<Case> cases = {
      {"whole graph",
       {.ASID = s.as_id},
       0,
       {{{65000, 100}, all},
        {{100, 200}, all},
        {{100, 300}, {true, true, false, false}},
        {{65000, 400}, {true, false, false, false}},
        {{100, 700}, {false, false, false, true}}}},
      {"centre 100", {.ASID = s.as_id}, 100, {{{100, 200}, all}, {{100, 300}, {true, true, false, false}},
                                              {{100, 700}, {false, false, false, true}}}},
      {"one device", {.ASID = s.as_id, .DeviceID = s.device2}, 0,
       {{{65000, 100}, {false, false, false, true}}, {{100, 700}, {false, false, false, true}}}},
      {"covering prefix", {.ASID = s.as_id, .Prefix = "10.2.3.4", .Match = "covering"}, 0,
       {{{65000, 100}, {true, true, false, false}}, {{100, 300}, {true, true, false, false}}}},
  };
  for (const auto& c : cases) {
    auto m = store_->ListBGPASFlowEdgePresence(bg, c.f, 65000, c.centre, kT0, to, 4);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(flat(*m), c.want) << c.name;
  }

  // Asks for more buckets than allowed; the answer is capped at 1000 rather than refused.
  auto wide = store_->ListBGPASFlowEdgePresence(bg, {.ASID = s.as_id}, 65000, 0, kT0, to, 5000);
  ASSERT_TRUE(wide);
  // Needed because the loop over an empty map would check nothing and pass.
  ASSERT_FALSE(wide->empty());
  for (const auto& [k, v] : *wide) EXPECT_EQ(v.size(), 1000u) << k.From << "->" << k.To;
  // No statement runs for these: even an AS ID the database would refuse answers empty.
  for (auto [buckets, end] : std::vector<std::pair<int, Time>>{{0, to}, {-3, to}, {4, kT0}, {4, kT0 - 1h}}) {
    auto e = store_->ListBGPASFlowEdgePresence(bg, {.ASID = "not-a-uuid"}, 65000, 0, kT0, end, buckets);
    ASSERT_TRUE(e) << buckets;
    EXPECT_TRUE(e->empty());
  }
  // The same AS ID with a usable window and bucket count does reach the database and fails, which
  // confirms the early return above.
  auto bad = store_->ListBGPASFlowEdgePresence(bg, {.ASID = "not-a-uuid"}, 65000, 0, kT0, to, 4);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list asflow edge presence: ")) << bad.error().message();
}

// ---- churn shapes ----

TEST_F(LifetimesTest, ChurnShapesPerSession) {
  auto s = MakeScope();
  auto p1 = Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  auto p2 = Peer(s, "192.0.2.2", s.device2, "ipv4", "ebgp", 200);
  const std::optional<Time> open;
  // Columns the seeding helper does not set.
  auto set = [&](const std::string& peer, const std::string& prefix, Time from, const std::string& assignments,
                 const Args& extra = Args()) {
    // The first four values identify one history row, so the start must be exactly the instant the
    // row was seeded with, and the row must be inserted before this is called. Extra values follow
    // as parameter 5 onwards.
    Args args(s.as_id, peer, prefix, from);
    for (size_t k = 0; k < extra.size(); ++k) args.Add(extra.Value(k));
    Exec(fmt::format("UPDATE bgp_rib_entry_history SET {} WHERE as_id = $1 AND peer_ip = $2::inet "
                     "AND prefix = $3::cidr AND valid_from = $4",
                     assignments),
         args);
  };
  auto rib = [&](const std::string& peer, const std::string& prefix, const std::string& path, int64_t origin,
                 Time from, std::optional<Time> to, const std::string& dev = "") {
    AddRIB(s, {.prefix = prefix, .peer_ip = peer, .as_path = path, .origin_as = origin, .from = from, .to = to,
               .device = dev});
  };
  const Time from = kT0, to = kT0 + 1h;
  // p1: announced and withdrawn inside (2 events on 10.1/16).
  rib("192.0.2.1", "10.1.0.0/16", "100 200", 200, kT0 + 10min, kT0 + 20min);
  // p1: path hunting on 10.2/16, then a best-flag flip.
  rib("192.0.2.1", "10.2.0.0/16", "100 200", 200, kT0 - 1h, kT0 + 5min);
  // The origin stays 200 while the path changes from "100 200" to "100 300 200". That is what the
  // path-hunting count stands for, in contrast to 10.5/16 below, where the origin changes.
  rib("192.0.2.1", "10.2.0.0/16", "100 300 200", 200, kT0 + 5min, kT0 + 6min);
  // Path and attributes are those of the previous row, so once the best flag is set it is the only
  // difference and the transition is a selection flip.
  rib("192.0.2.1", "10.2.0.0/16", "100 300 200", 200, kT0 + 6min, open);
  set("192.0.2.1", "10.2.0.0/16", kT0 + 6min, "is_best = true");
  // p1: MED only on 10.3/16 (cosmetic); communities only later (cosmetic).
  rib("192.0.2.1", "10.3.0.0/16", "100 400", 400, kT0 - 1h, kT0 + 7min);
  rib("192.0.2.1", "10.3.0.0/16", "100 400", 400, kT0 + 7min, kT0 + 8min);
  set("192.0.2.1", "10.3.0.0/16", kT0 + 7min, "med = 5");
  // MED is set to 5 again so that only the communities differ from the row before. That makes this
  // the second of p1's two cosmetic transitions.
  rib("192.0.2.1", "10.3.0.0/16", "100 400", 400, kT0 + 8min, open);
  set("192.0.2.1", "10.3.0.0/16", kT0 + 8min, "med = 5, large_communities = '65000:1:1'");
  // p1: next hop only on 10.4/16; then next hop and MED (attribute change).
  rib("192.0.2.1", "10.4.0.0/16", "100 500", 500, kT0 - 1h, kT0 + 9min);
  rib("192.0.2.1", "10.4.0.0/16", "100 500", 500, kT0 + 9min, kT0 + 10min);
  set("192.0.2.1", "10.4.0.0/16", kT0 + 9min, "next_hop = '192.0.2.77'");
  // Next hop and MED change together, so the transition no longer counts as next hop only but as
  // an attribute change.
  rib("192.0.2.1", "10.4.0.0/16", "100 500", 500, kT0 + 10min, open);
  set("192.0.2.1", "10.4.0.0/16", kT0 + 10min, "next_hop = '192.0.2.78', med = 9");
  // p1: a change of origin AS is an attribute change.
  rib("192.0.2.1", "10.5.0.0/16", "100 600", 600, kT0 - 1h, kT0 + 11min);
  rib("192.0.2.1", "10.5.0.0/16", "100 700", 700, kT0 + 11min, open);
  // p2: gaps of exactly 300 s (one transition) and 301 s (withdrawal and announcement).
  rib("192.0.2.2", "10.6.0.0/16", "200 800", 800, kT0 - 1h, kT0 + 10min, s.device2);
  // The gap from 10 to 15 min is exactly 300 s and is bridged: the two rows are compared like
  // neighbours. As nothing differs between them, the result is one cosmetic transition.
  rib("192.0.2.2", "10.6.0.0/16", "200 800", 800, kT0 + 15min, kT0 + 30min, s.device2);
  // One second more than the limit splits the gap into a withdrawal at 30 min and an announcement
  // at 35 min 1 s. With the bridged gap this makes p2's total of 3.
  rib("192.0.2.2", "10.6.0.0/16", "200 800", 800, kT0 + 35min + 1s, open, s.device2);
  // A row of p2's address on the other device is another session's.
  rib("192.0.2.2", "10.7.0.0/16", "200 800", 800, kT0 + 10min, kT0 + 20min, s.device);

  auto r = store_->ListBGPChurnShapes(bg, from, to, {.ASID = s.as_id});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->FullHistory);
  ASSERT_EQ(r->Peers.size(), 2u);
  // The test assumes no order of the sessions and picks them by address.
  const auto& a = r->Peers[0].PeerIP == "192.0.2.1" ? r->Peers[0] : r->Peers[1];
  const auto& b = r->Peers[0].PeerIP == "192.0.2.1" ? r->Peers[1] : r->Peers[0];
  EXPECT_EQ(a.PeerID, p1.ID);
  EXPECT_EQ(a.PeerAS, 100);
  EXPECT_EQ(a.Announces, 1);
  EXPECT_EQ(a.Withdrawals, 1);
  EXPECT_EQ(a.PathHunting, 1);
  EXPECT_EQ(a.SelectionFlips, 1);
  EXPECT_EQ(a.Cosmetic, 2);
  EXPECT_EQ(a.NextHopOnly, 1);
  EXPECT_EQ(a.AttributeChanges, 2);
  // Each transition is counted in one class only, so the total is the sum of them: 1 + 1 + 1 + 1 +
  // 2 + 1 + 2 = 9.
  EXPECT_EQ(a.Total, 9);
  ASSERT_EQ(a.HotPrefixes.size(), 5u);
  // Four prefixes have two transitions and 10.5/16 has one, which again adds up to 9. The first
  // check fixes the order on a tie, the last one the order by count.
  EXPECT_EQ(a.HotPrefixes[0].Prefix, "10.1.0.0/16");  // 2 each, text order
  EXPECT_EQ(a.HotPrefixes[4].Prefix, "10.5.0.0/16");
  EXPECT_EQ(a.HotPrefixes[4].Transitions, 1);
  EXPECT_FALSE(a.Truncated);
  EXPECT_EQ(b.PeerID, p2.ID);
  EXPECT_EQ(b.Cosmetic, 1);
  EXPECT_EQ(b.Withdrawals, 1);
  EXPECT_EQ(b.Announces, 1);
  EXPECT_EQ(b.Total, 3);
  // The doubled braces are how fmt writes literal ones; the single pairs take the generated IDs.
  // The hot-prefix list also shows that 10.7/16, seeded on the other device, is not credited to
  // this session.
  EXPECT_EQ(nlohmann::ordered_json(b).dump(),
            fmt::format(R"({{"peer_id":"{}","device_id":"{}","peer_ip":"192.0.2.2","address_family":"ipv4",)"
                        R"("peer_as":200,"selection_flips":0,"next_hop_only":0,"path_hunting":0,"cosmetic":1,)"
                        R"("attribute_changes":0,"announces":1,"withdrawals":1,"total":3,"hot_prefixes":[)"
                        R"({{"prefix":"10.6.0.0/16","transitions":3}}],"truncated":false}})",
                        p2.ID, s.device2));

  // Narrowed to one device; a quiet window lists the session without hot prefixes.
  auto one = store_->ListBGPChurnShapes(bg, from, to, {.ASID = s.as_id, .DeviceID = s.device2});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Peers.size(), 1u);
  // The rows still open during this window neither start nor end in it, so they give no
  // transitions. The session is listed from the live table all the same, and the hot_prefixes key
  // is left out instead of being an empty list.
  auto quiet = store_->ListBGPChurnShapes(bg, kT0 + 2h, kT0 + 3h, {.ASID = s.as_id, .DeviceID = s.device2});
  ASSERT_TRUE(quiet);
  ASSERT_EQ(quiet->Peers.size(), 1u);
  EXPECT_EQ(quiet->Peers[0].Total, 0);
  EXPECT_EQ(nlohmann::ordered_json(quiet->Peers[0]).count("hot_prefixes"), 0u);

  // Without RIB history the flag is false and the sessions are still listed.
  auto bare = MakeScope();
  Peer(bare, "192.0.2.1", bare.device, "ipv4", "ebgp", 100);
  auto nb = store_->ListBGPChurnShapes(bg, from, to, {.ASID = bare.as_id});
  ASSERT_TRUE(nb) << nb.error().message();
  EXPECT_FALSE(nb->FullHistory);
  ASSERT_EQ(nb->Peers.size(), 1u);
  EXPECT_EQ(nb->Peers[0].Total, 0);
  // The message names the check for RIB history, which therefore runs before the sessions are
  // read.
  auto bad = store_->ListBGPChurnShapes(bg, from, to, {.ASID = "not-a-uuid"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("churn shapes capability: ")) << bad.error().message();
}

TEST_F(LifetimesTest, ChurnShapesReadAtMostTheCap) {
  auto s = MakeScope();
  Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100);
  // 100,001 announcements inside the window, one per /32.
  Exec("INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
       "peer_type, prefix, next_hop, as_path, origin_as, change_hash, record_origin, valid_from) "
       "SELECT $1, $2, $3, '192.0.2.1', 'ipv4', 100, 'ebgp', ('172.16.0.0'::inet + g)::cidr, '192.0.2.1', "
       "'100 200', 200, 0, 'change', $4::timestamptz FROM generate_series(0, 100000) g",
       Args(s.as_id, s.rd_id, s.device, kT0 + 10min));
  auto r = store_->ListBGPChurnShapes(bg, kT0, kT0 + 1h, {.ASID = s.as_id});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Peers.size(), 1u);
  EXPECT_TRUE(r->Peers[0].Truncated);
  // The series yields 100001 rows and the count stops at 100000, so one row beyond the cap is
  // enough to set the truncated flag. The hot prefixes have their own limit of 10.
  EXPECT_EQ(r->Peers[0].Announces, 100000);
  EXPECT_EQ(r->Peers[0].HotPrefixes.size(), 10u);
}

}  // namespace
}  // namespace lantix::store::postgres::testing
