/*
 * Runs the store against a real PostgreSQL database and checks what it keeps for BMP targets,
 * peers, best paths, statistics samples, suppression episodes and history partitions. The fixture
 * tests build a chain or scope of parent rows first, write through the store and read back through
 * it, or through plain SQL where the store's reads would hide a detail such as NULL. Steps within
 * a test build on one another, so their order matters. Names and addresses come from generators,
 * and reads that span all scopes are checked with lower bounds. The partition test opens its own
 * database and passes fixed dates instead of using the clock.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::BGPStoreTest;
using namespace std::chrono_literals;

class BGPTargetsTest : public BGPStoreTest {};

// Follows one target through create, read, update and two kinds of refusal. The limits are left
// unset at first so that the stored values can come from CreateBMPTarget's defaults.
TEST_F(BGPTargetsTest, CreateFillsDefaultsAndUpdateKeepsZeroRouteBudget) {
  auto c = MakeChain();
  store::BMPTarget t;
  t.Name = Unique("t");
  t.RouterIP = NextAddress();
  t.ASID = c.as.ID;
  t.RoutingDomainID = c.domain.ID;
  t.RIBMode = "loc_rib";
  t.Enabled = true;
  // The create writes the new id into t, which the later reads and the raw query use.
  ASSERT_TRUE(store_->CreateBMPTarget(bg, t));
  auto got = store_->GetBMPTarget(bg, t.ID);
  // ASSERT leaves the test here, before got is dereferenced; the EXPECT checks that follow may
  // fail one by one without stopping it.
  ASSERT_TRUE(got) << got.error().message();
  // The insert does not name the state column, so this value is the database's own default.
  EXPECT_EQ(got->State, "pending");
  EXPECT_EQ(got->MaxInitialDumpSeconds, 300);
  EXPECT_EQ(got->HistoryMode, "best_path_peer");
  EXPECT_EQ(got->MaxEVPNRoutes, 500000);
  EXPECT_EQ(got->MaxBGPLSNLRI, 100000);
  EXPECT_EQ(got->Description, "");
  EXPECT_TRUE(got->HistoryPrefixFilter.empty());
  // The AS name is not stored with the target; it arrives through the join on as_id.
  EXPECT_EQ(got->ASName, "core");
  EXPECT_EQ(got->RouterIP, t.RouterIP);
  // GetBMPTarget turns NULL into an empty string or list, so a plain query has to show that the
  // columns really hold NULL.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bmp_target WHERE id = $1::uuid AND description IS NULL "
                  "AND sys_name IS NULL AND history_prefix_filter IS NULL",
                  Args(t.ID)),
            1);

  // Both limits are set to 0, but the update treats them differently: the EVPN budget is stored as
  // 0, while the BGP-LS limit goes back to 100000.
  got->MaxEVPNRoutes = 0;
  got->MaxBGPLSNLRI = 0;
  got->HistoryPrefixFilter = {"10.0.0.0/8"};
  ASSERT_TRUE(store_->UpdateBMPTarget(bg, *got));
  auto updated = store_->GetBMPTarget(bg, t.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->MaxEVPNRoutes, 0);
  EXPECT_EQ(updated->MaxBGPLSNLRI, 100000);
  EXPECT_EQ(updated->HistoryPrefixFilter, std::vector<std::string>{"10.0.0.0/8"});

  // The same address in the same domain: the database's unique violation, unwrapped.
  store::BMPTarget dup = t;
  // With a fresh name, the address within the same domain is what collides. The id copied from t
  // does no harm, as the insert does not send it.
  dup.Name = Unique("dup");
  auto st = store_->CreateBMPTarget(bg, dup);
  ASSERT_FALSE(st);
  // CreateBMPTarget passes the error on without a prefix, so the SQLSTATE can be read and the text
  // still begins with the server's "ERROR:".
  EXPECT_EQ(SQLState(st.error()), "23505");
  EXPECT_TRUE(st.error().message().starts_with("ERROR:")) << st.error().message();
  // ... and in another domain it is accepted.
  auto other = Domain(c.as.ID, Unique("rd2"));
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, other));
  // Only the domain changes between the refused create and this one, which shows that an address
  // has to be unique per domain and not overall.
  dup.RoutingDomainID = other.ID;
  EXPECT_TRUE(store_->CreateBMPTarget(bg, dup));

  store::BMPTarget missing = *updated;
  // The other fields come from a valid target, so the update itself runs without a database error
  // and the failure comes from the zero row count.
  missing.ID = "00000000-0000-0000-0000-000000000001";
  auto nf = store_->UpdateBMPTarget(bg, missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "update bmp target: not found");
}

// Checks that the failure count and the last error build up over failures, outlast a plain
// disconnect and are cleared by a connect.
TEST_F(BGPTargetsTest, StateCountsFailuresAndConnectedResets) {
  auto s = MakeScope();
  // The steps share one target, so each expectation includes the effect of the rows above it. The
  // count goes 1, 2, stays at 2 for the disconnect without text, and drops to 0 on connect, where
  // the text "ignored" must not be stored. Reordering the rows changes the expected numbers.
  const struct {
    const char* state;
    std::optional<std::string> error;
    int failures;
    const char* last_error;
  } steps[] = {
      {"error", "AS mismatch", 1, "AS mismatch"},
      {"error", "AS mismatch", 2, "AS mismatch"},
      {"disconnected", std::nullopt, 2, "AS mismatch"},
      {"connected", "ignored", 0, ""},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(store_->UpdateBMPTargetState(bg, s.target, step.state, step.error));
    auto t = store_->GetBMPTarget(bg, s.target);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->State, step.state);
    EXPECT_EQ(t->ConsecutiveFailures, step.failures) << step.state;
    EXPECT_EQ(t->LastError, step.last_error) << step.state;
  }
  // The timestamp was set by the "connected" step, the last one in the table.
  auto t = store_->GetBMPTarget(bg, s.target);
  EXPECT_TRUE(t->LastConnected.has_value());
  // An unknown id is an error for this call, even with a valid state.
  auto nf = store_->UpdateBMPTargetState(bg, "00000000-0000-0000-0000-000000000002", "connected", std::nullopt);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "update bmp target state: not found");
  EXPECT_TRUE(store_->UpdateBMPTargetStats(bg, s.target, 10, 20));
  EXPECT_FALSE(store_->UpdateBMPTargetRIBMode(bg, s.target, "bogus"));  // the CHECK list
  EXPECT_TRUE(store_->UpdateBMPTargetDeviceID(bg, s.target, std::nullopt));
  auto after = store_->GetBMPTarget(bg, s.target);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->StatsPrefixesIPv6, 20);
  EXPECT_FALSE(after->DeviceID.has_value());

  // Zero rows is a successful result here, in contrast to the state update above.
  auto by_pi = store_->DisableBMPTargetsByPI(bg, s.chain.instance.ID);
  ASSERT_TRUE(by_pi);
  EXPECT_EQ(*by_pi, 0);  // no target of that instance
}

// Follows one peer row that SNMP creates and BMP then takes over, and checks which writer may
// change what afterwards, up to the point where the row is marked stale.
TEST_F(BGPTargetsTest, PeerOwnershipAndStaleMarking) {
  auto s = MakeScope();
  const std::string ip = NextAddress();
  store::BGPPeer snmp;
  snmp.DeviceID = s.device;
  snmp.ASID = s.as_id;
  snmp.PeerIP = ip;
  snmp.PeerAS = 65001;
  snmp.PeerType = "ibgp";
  snmp.AddressFamily = "ipv4";
  snmp.State = "down";
  snmp.PrefixesReceived = 5;
  ASSERT_TRUE(store_->UpsertBGPPeerFromSNMP(bg, snmp));
  // The listing supplies the row id, which the later steps need to show that the same row is still
  // in use. It returns a pair, with the peers in its first half.
  auto first = store_->ListBGPPeers(bg, {.Limit = 10}, {.DeviceID = s.device});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->first.size(), 1u);
  const std::string id = first->first[0].ID;
  EXPECT_EQ(first->first[0].Source, "snmp");

  // Same device, address and family as the SNMP row, but another AS and type, so a takeover shows
  // in the values while the id stays.
  auto bmp = Peer(s, ip, s.device, "ipv4", "ebgp", 65002);
  EXPECT_EQ(bmp.ID, id);  // the row is taken over, not replaced
  auto got = store_->GetBGPPeer(bg, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "bmp");
  EXPECT_EQ(got->PeerAS, 65002);
  EXPECT_EQ(got->PrefixesReceived, 5);  // no count given: the stored one stays
  // An AS number that differs from the stored 65002 makes an unwanted overwrite by SNMP visible.
  snmp.PeerAS = 1;
  ASSERT_TRUE(store_->UpsertBGPPeerFromSNMP(bg, snmp));  // no change, no error
  EXPECT_EQ(store_->GetBGPPeer(bg, id)->PeerAS, 65002);

  // The second call passes no codes. It must leave the stored 6 and 2 in place instead of clearing
  // them.
  ASSERT_TRUE(store_->UpdateBGPPeerState(bg, id, "down", 6, 2));
  ASSERT_TRUE(store_->UpdateBGPPeerState(bg, id, "down", std::nullopt, std::nullopt));
  EXPECT_EQ(store_->GetBGPPeer(bg, id)->LastNotificationCode, 6);
  Peer(s, ip, s.device, "ipv4", "ebgp", 65002);  // back up over BMP: the code stays
  EXPECT_EQ(store_->GetBGPPeer(bg, id)->LastNotificationSubcode, 2);

  // A cutoff one hour ahead lies after anything written so far, so age cannot be what spares a
  // peer in the calls below.
  auto cutoff = Now() + 1h;
  auto stale = store_->MarkBGPPeersStale(bg, s.target, cutoff);
  ASSERT_TRUE(stale) << stale.error().message();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0].PeerIP, ip);
  // The same call again finds nothing, because a peer that is already marked is not returned
  // twice.
  auto again = store_->MarkBGPPeersStale(bg, s.target, cutoff);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto removed = store_->RemoveStaleSNMPBGPPeers(bg, s.device, cutoff);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);  // BMP-owned rows are never removed here

  // A family the schema does not hold is refused by the CHECK; callers test first.
  EXPECT_FALSE(store::BGPAddressFamilyStored("ipv4-multicast"));
  EXPECT_FALSE(store::BGPAddressFamilyStored("afi1-safi5"));
  EXPECT_TRUE(store::BGPAddressFamilyStored("l2vpn-evpn"));
  // A copy of a peer that was accepted, so the address family is the one difference that can cause
  // the refusal.
  store::BGPPeer multicast = bmp;
  multicast.AddressFamily = "ipv4-multicast";
  EXPECT_FALSE(store_->UpsertBGPPeer(bg, multicast));

  // One peer shows that the refused multicast row was not stored. The peer had come back up over
  // BMP, so its being down is the result of the stale marking.
  auto summary = store_->GetBGPSummary(bg, s.as_id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->PeerCount, 1);
  EXPECT_EQ(summary->PeersDown, 1);
  // An empty AS list gives an empty result, not an error and not the peers of all ASes.
  auto empty = store_->ListEstablishedEBGPPeersByASes(bg, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Covers the choice between a preferred device and a longer prefix, the overwrite on a second
// upsert, and the error for deleting an absent path.
TEST_F(BGPTargetsTest, BestPathUpsertsAndReads) {
  auto s = MakeScope();
  // The two paths sit on different devices, and both cover 10.30.1.5.
  auto p24 = Path(s, "10.30.1.0/24", s.device2);
  auto p16 = Path(s, "10.30.0.0/16", s.device);
  p16.DecidingStep = "med";
  std::vector<store::BGPBestPath> batch = {p24, p16};
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, batch));
  // The preferred device outranks prefix length: the /24 is longer but belongs to device2, so the
  // /16 of the requested device is returned.
  auto pref = store_->FindBGPBestPathByPrefix(bg, "10.30.1.5", {s.as_id}, s.device);
  ASSERT_TRUE(pref);
  ASSERT_TRUE(pref->has_value());
  EXPECT_EQ((*pref)->Prefix, "10.30.0.0/16");
  // With no preferred device, length alone decides and the /24 wins.
  auto any = store_->FindBGPBestPathByPrefix(bg, "10.30.1.5", {s.as_id}, "");
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->Prefix, "10.30.1.0/24");
  // A re-upsert without a deciding step clears it.
  batch = {p16};
  batch[0].DecidingStep = "";
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, batch));
  // A total of 2 shows that the second upsert changed the stored /16 and did not add a third row.
  auto listed = store_->ListBGPBestPaths(bg, {.Limit = 10}, {.ASID = s.as_id, .Community = ""});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->second.Total, 2);
  for (const auto& p : listed->first) EXPECT_EQ(p.DecidingStep, "");
  auto missing = store_->DeleteBGPBestPath(bg, s.as_id, s.rd_id, "10.31.0.0/16", s.device);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "delete bgp best path: not found");
  // The argument 0 does not mean an empty result. The read is not limited to this scope's AS, so
  // other rows may be present and the check is a lower bound.
  auto unresolved = store_->ListUnresolvedBGPBestPaths(bg, 0);
  ASSERT_TRUE(unresolved);
  EXPECT_GE(unresolved->size(), 2u);
}

// The live table keeps no index that answers "covers this address" (>>=): its readers
// ask for the address's covering prefixes by equality. They must find exactly the rows
// containment finds, for host addresses and prefixes of both families, for an address
// with host bits beyond its length, and with no row of another AS.
TEST_F(BGPTargetsTest, CoveringReadsFindWhatContainmentFinds) {
  // The paths of the second scope cover some of the same addresses, so a read that forgot its AS
  // filter would return them.
  auto s = MakeScope();
  auto other = MakeScope("full", 65001);
  std::vector<store::BGPBestPath> batch;
  for (const char* pfx : {"0.0.0.0/0", "10.0.0.0/8", "10.30.0.0/16", "10.30.1.0/24", "10.30.1.5/32", "10.31.0.0/16",
                          "::/0", "2001:db8::/32", "2001:db8:1::/48", "2001:db8:1::1/128"}) {
    batch.push_back(Path(s, pfx));
  }
  batch.push_back(Path(s, "10.30.1.0/24", s.device2));  // two devices at the longest length
  batch.push_back(Path(s, "2001:db8:1::/48", s.device2));
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, batch));
  std::vector<store::BGPBestPath> foreign = {Path(other, "10.30.1.0/25"), Path(other, "2001:db8:1::/64")};
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, foreign));

  // What containment finds: every covering row, and the rows of the longest length.
  auto truth = [&](const std::string& address, bool longestOnly) {
    // The flag in $3 switches the second half: false makes NOT $3 true and lets all covering rows
    // through, true keeps those whose length equals the maximum. The subquery repeats the AS
    // condition, because otherwise a longer foreign prefix would set the maximum and no row would
    // match.
    auto rows = store_->Query(
        bg,
        "SELECT prefix::text || ' ' || device_id::text FROM bgp_best_path WHERE prefix >>= $1::inet "
        "AND as_id = $2::uuid AND (NOT $3 OR masklen(prefix) = (SELECT max(masklen(prefix)) FROM bgp_best_path "
        "WHERE prefix >>= $1::inet AND as_id = $2::uuid)) ORDER BY 1",
        Args(address, s.as_id, longestOnly));
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const Row& r : *rows) {
      std::string v;
      EXPECT_TRUE(r.Scan(v));
      out.push_back(v);
    }
    return out;
  };
  // Builds the same "prefix device" text as the query above and sorts it, so the comparison does
  // not depend on the order in which the store returns its rows.
  auto keys = [](const std::vector<store::BGPBestPath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.Prefix + " " + p.DeviceID);
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char* address;
    size_t covering;  // rows covering it (a guard that the cases reach several lengths)
  } cases[] = {
      {"10.30.1.5", 6},       {"10.30.1.6", 5},        {"10.30.2.1", 3},       {"10.99.0.1", 2},
      {"11.0.0.1", 1},        {"10.30.0.0/16", 3},     {"10.30.1.0/25", 5},    {"10.30.1.5/8", 2},
      {"2001:db8:1::1", 5},   {"2001:db8:1::2", 4},    {"2001:db8:2::1", 2},   {"2001:db9::1", 1},
      {"2001:db8:1::/47", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto all = truth(c.address, false);
    // Checks the reference query itself, so that an empty result on both sides cannot pass as
    // agreement.
    EXPECT_EQ(all.size(), c.covering);
    auto cand = store_->FindBGPBestPathCandidates(bg, c.address, {s.as_id});
    ASSERT_TRUE(cand) << cand.error().message();
    EXPECT_EQ(keys(*cand), truth(c.address, true));
    // The single best: the longest covering prefix, a preferred device's first.
    for (const std::string& device : {std::string(), s.device2}) {
      auto want = store_->Query(bg,
                                "SELECT prefix::text, device_id::text FROM bgp_best_path WHERE prefix >>= $1::inet "
                                "AND as_id = $2::uuid ORDER BY CASE WHEN device_id::text = $3 THEN 0 ELSE 1 END, "
                                "masklen(prefix) DESC LIMIT 1",
                                Args(c.address, s.as_id, device));
      ASSERT_TRUE(want) << want.error().message();
      std::string wantPrefix, wantDevice;
      ASSERT_TRUE((*want)[0].Scan(wantPrefix, wantDevice));
      auto one = store_->FindBGPBestPathByPrefix(bg, c.address, {s.as_id}, device);
      ASSERT_TRUE(one) << one.error().message();
      ASSERT_TRUE(one->has_value());
      EXPECT_EQ((*one)->Prefix, wantPrefix);
      // The device is compared only when the preferred one won. In the other cases two devices can
      // tie on the same prefix, and the query does not say which of them comes first.
      if (!device.empty() && wantDevice == device) {
        EXPECT_EQ((*one)->DeviceID, device);
      }
    }
    auto listed = store_->ListBGPBestPaths(bg, {.Limit = 100}, {.ASID = s.as_id, .Prefix = c.address, .Match = "longest"});
    ASSERT_TRUE(listed) << listed.error().message();
    // The list's longest match is one row: of the longest covering prefix.
    ASSERT_EQ(listed->first.size(), 1u);
    // Where two devices hold the longest prefix, either row is a correct answer, so the test looks
    // for membership and not for one fixed row.
    const auto longestRows = truth(c.address, true);
    EXPECT_NE(std::find(longestRows.begin(), longestRows.end(), keys(listed->first)[0]), longestRows.end());
  }
  // "Covered by" reads the prefix range of the B-tree now.
  auto covered = store_->ListBGPBestPaths(bg, {.Limit = 100}, {.ASID = s.as_id, .Prefix = "10.30.0.0/16", .Match = "covered"});
  ASSERT_TRUE(covered) << covered.error().message();
  std::vector<std::string> wantCovered = {"10.30.0.0/16 " + s.device, "10.30.1.0/24 " + s.device,
                                           "10.30.1.0/24 " + s.device2, "10.30.1.5/32 " + s.device};
  // Device ids are generated, so the order of the two /24 entries is not known when the list is
  // written.
  std::sort(wantCovered.begin(), wantCovered.end());
  EXPECT_EQ(keys(covered->first), wantCovered);
}

// Every column survives the upsert whether the chunk travels as binary arrays or,
// holding a value with no exact binary form here, as one bound value a parameter;
// absent and empty optionals are stored as NULL either way, and a value the server
// refuses fails the call with the server's own words.
TEST_F(BGPTargetsTest, BestPathUpsertStoresEveryColumnInBothForms) {
  // The peer row has to exist before a path can name it as its source.
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  // This path sets each optional column to a value that bare lacks or holds differently, so the
  // rewrite further down can show that nothing of it is left.
  auto full = Path(s, "10.50.1.0/24");
  full.NextHopDeviceID = s.device2;
  full.SourcePeerID = peer.ID;
  full.MED = 7;
  full.Communities = "65000:1 65000:2";
  full.IGPMetric = 30;
  full.Source = "loc_rib";
  full.ECMPCount = 3;
  full.DecidingStep = "igp_cost";
  auto bare = Path(s, "10.50.2.0/24");
  bare.OriginAS.reset();
  bare.LocalPref.reset();
  bare.NextHopDeviceID = "";  // empty: no device
  bare.SourcePeerID.reset();
  auto v6 = Path(s, "2001:db8:50::/48");
  v6.NextHop = "2001:db8::1";
  // Upper-case hexadecimal digits have no exact binary form here: the text statement.
  auto upper = Path(s, "2001:DB8:51::/48");
  upper.NextHop = "2001:DB8::1";
  upper.DecidingStep = "med";

  // The stored text has its own fields because the server normalizes addresses: 2001:DB8:51::/48
  // goes in and 2001:db8:51::/48 comes out. The remaining columns are compared with the input.
  struct Case {
    std::string name;
    store::BGPBestPath in;
    std::string prefix, next_hop;  // as stored
  };
  const std::vector<Case> cases = {
      {"every optional set", full, "10.50.1.0/24", "192.0.2.1"},
      {"every optional absent", bare, "10.50.2.0/24", "192.0.2.1"},
      {"IPv6", v6, "2001:db8:50::/48", "2001:db8::1"},
      {"text form", upper, "2001:db8:51::/48", "2001:db8::1"},
  };
  // Each path goes in a batch of its own, so a value that needs the text form cannot pull the
  // other cases into that form.
  for (const auto& c : cases) {
    std::vector<store::BGPBestPath> batch = {c.in};
    ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, batch)) << c.name;
    auto rows = store_->ListBGPBestPaths(bg, {.Limit = 10}, {.ASID = s.as_id, .Prefix = c.prefix});
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().message();
    ASSERT_EQ(rows->first.size(), 1u) << c.name;
    const auto& got = rows->first[0];
    EXPECT_EQ(got.Prefix, c.prefix) << c.name;
    EXPECT_EQ(got.DeviceID, c.in.DeviceID) << c.name;
    EXPECT_EQ(got.NextHop, c.next_hop) << c.name;
    // An empty device id counts as absent, so the expected presence is computed here; comparing
    // the two optionals directly would fail for bare.
    const bool device = c.in.NextHopDeviceID && !c.in.NextHopDeviceID->empty();
    EXPECT_EQ(got.NextHopDeviceID.has_value(), device) << c.name;
    if (device && got.NextHopDeviceID) {
      EXPECT_EQ(*got.NextHopDeviceID, *c.in.NextHopDeviceID) << c.name;
    }
    // These comparisons cover presence as well as value, so an absent optional must come back
    // absent.
    EXPECT_EQ(got.OriginAS, c.in.OriginAS) << c.name;
    EXPECT_EQ(got.ASPath, c.in.ASPath) << c.name;
    EXPECT_EQ(got.LocalPref, c.in.LocalPref) << c.name;
    EXPECT_EQ(got.MED, c.in.MED) << c.name;
    EXPECT_EQ(got.Communities, c.in.Communities) << c.name;
    EXPECT_EQ(got.SourcePeerID, c.in.SourcePeerID) << c.name;
    EXPECT_EQ(got.IGPMetric, c.in.IGPMetric) << c.name;
    EXPECT_EQ(got.Source, c.in.Source) << c.name;
    EXPECT_EQ(got.ECMPCount, c.in.ECMPCount) << c.name;
    EXPECT_EQ(got.DecidingStep, c.in.DecidingStep) << c.name;
  }
  // Asks the table directly for NULL in four columns at once. The full path has all four set, and
  // the upper-case one has a deciding step, so neither counts.
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND communities IS NULL AND "
                  "deciding_step IS NULL AND next_hop_device_id IS NULL AND source_peer_id IS NULL",
                  Args(s.as_id)),
            2);  // bare and v6

  // A rewrite through the arrays replaces every column of the stored row.
  std::vector<store::BGPBestPath> rewrite = {bare};
  // Giving bare the prefix of full aims the upsert at the row already stored for full. The MED of
  // 7, the source "loc_rib" and the ECMP count of 3 must all give way to bare's values.
  rewrite[0].Prefix = "10.50.1.0/24";
  ASSERT_TRUE(store_->UpsertBGPBestPathBatch(bg, rewrite));
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = '10.50.1.0/24' AND "
                  "next_hop_device_id IS NULL AND med = 0 AND source = 'inferred' AND ecmp_count = 1",
                  Args(s.as_id)),
            1);

  // Host bits after the length: the server refuses the chunk, nothing of it is stored.
  std::vector<store::BGPBestPath> bad = {Path(s, "10.50.3.0/24"), Path(s, "10.50.4.1/24")};
  // The valid /24 comes first in the batch, so its absence afterwards shows that the batch is
  // stored as a whole or not at all.
  auto st = store_->UpsertBGPBestPathBatch(bg, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("upsert bgp best path batch: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("cidr"), std::string::npos) << st.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = '10.50.3.0/24'",
                  Args(s.as_id)),
            0);
}

// Checks that the first sample for a time stands, and that episodes open once per target and kind
// and close by the same key.
TEST_F(BGPTargetsTest, StatSamplesAndSuppressionEpisodes) {
  auto s = MakeScope();
  auto peer = Peer(s, NextAddress());
  // A fixed time gives both samples the same key and lets the episode times below be compared
  // exactly.
  const Time t1 = At("2026-10-01T00:00:00Z");
  ASSERT_TRUE(store_->InsertBGPPeerStatSample(bg, {.PeerID = peer.ID, .RecordedAt = t1, .PrefixesRejected = 1}));
  ASSERT_TRUE(store_->InsertBGPPeerStatSample(bg, {.PeerID = peer.ID, .RecordedAt = t1, .PrefixesRejected = 9}));
  // The query selects the counter, not a row count: 1 is the value of the first sample, and 9
  // would mean that the second had replaced it.
  EXPECT_EQ(Count("SELECT prefixes_rejected FROM bgp_peer_stat_history WHERE peer_id = $1::uuid", Args(peer.ID)), 1);
  // The conflict clause covers duplicates alone. A sample for an unknown peer still fails, with
  // the store's prefix in front of the error.
  auto fk = store_->InsertBGPPeerStatSample(bg, {.PeerID = "00000000-0000-0000-0000-000000000003", .RecordedAt = t1});
  ASSERT_FALSE(fk);
  EXPECT_TRUE(fk.error().message().starts_with("insert bgp peer stat sample: "));

  auto other = MakeScope();
  ASSERT_TRUE(store_->OpenBGPHistorySuppression(bg, s.target, s.as_id, "rib", t1));
  // The episode opened at t1 is still open, so this call succeeds without effect. The count below
  // looks for the start time t1 to show that the later one was not taken.
  ASSERT_TRUE(store_->OpenBGPHistorySuppression(bg, s.target, s.as_id, "rib", t1 + 1h));
  // Another kind on the same target, and the same kind on another target, are separate episodes
  // and can be open side by side.
  ASSERT_TRUE(store_->OpenBGPHistorySuppression(bg, s.target, s.as_id, "best_path", t1));
  ASSERT_TRUE(store_->OpenBGPHistorySuppression(bg, other.target, other.as_id, "rib", t1));
  EXPECT_FALSE(store_->OpenBGPHistorySuppression(bg, s.target, s.as_id, "bogus", t1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_history_suppression WHERE bmp_target_id = $1::uuid AND kind = 'rib' "
                  "AND started_at = $2",
                  Args(s.target, t1)),
            1);
  auto closed = store_->CloseBGPHistorySuppression(bg, s.target, "rib", t1 + 2h, 77);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1);
  // The episode now has an end time, so the same call finds nothing to close and returns 0.
  closed = store_->CloseBGPHistorySuppression(bg, s.target, "rib", t1 + 2h, 77);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0);
  // The empty target id closes "rib" for all targets. The other scope's episode is still open, so
  // at least one row is affected; episodes of further scopes may add to the number.
  closed = store_->CloseBGPHistorySuppression(bg, "", "rib", t1 + 3h, 0);
  ASSERT_TRUE(closed);
  EXPECT_GE(*closed, 1);
  // The "best_path" episode outlasts both ways of closing "rib", because the kind is part of the
  // condition in each.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_history_suppression WHERE bmp_target_id = $1::uuid "
                  "AND kind = 'best_path' AND ended_at IS NULL",
                  Args(s.target)),
            1);
}

// Partitions are made and dropped on fixed dates, in a database of their own so that
// no other test sees the months come and go.
TEST(BGPHistoryPartitions, CreatedAndDroppedOnFixedDates) {
  // The macro provides admin, which the calls that create and drop the test database use.
  LANTIX_REQUIRE_DATABASE(admin);
  const std::string url = testutil::CreateTestDatabase(admin, "bgpparts");
  ASSERT_TRUE(RunMigrations(url));
  // Collects the store's log lines, which the test counts to tell whether a partition was really
  // created.
  auto w = std::make_shared<testing::CaptureWriter>();
  auto s = testing::OpenStore(url, {}, w);
  ASSERT_TRUE(s);
  const auto bg = Context::Background();
  // Looks for the partition by its relation name in the PostgreSQL catalog, which works for empty
  // partitions too.
  auto exists = [&](const std::string& name) {
    auto r = s->QueryRow(bg, "SELECT EXISTS(SELECT 1 FROM pg_class WHERE relname = $1)", Args(name));
    bool found = false;
    EXPECT_TRUE(r && r->Scan(found));
    return found;
  };
  const char* tables[] = {"bgp_best_path_history", "bgp_peer_history", "bgp_rib_entry_history"};

  // Rows closed in May 2027 before its partition exists wait in the default partition.
  for (int i = 0; i < 3; ++i) {
    // The end times are 10:00, 10:01 and 10:02 on 20 May, so the three rows belong to the same
    // month.
    ASSERT_TRUE(s->Exec(bg,
                        "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, "
                        "state, valid_from, valid_to) VALUES (gen_random_uuid(), gen_random_uuid(), '192.0.2.1', 1, "
                        "'ebgp', 'ipv4', 'up', '2027-05-01T00:00:00Z', $1)",
                        Args(*ParseRFC3339("2027-05-20T10:00:00Z") + std::chrono::minutes(i))));
  }
  // Each call must provide the month of its date and the next one. The first date crosses the year
  // end. The second is the last second of a 31-day month, where adding a month to the date itself
  // would point at 31 February. The third creates May, where the waiting rows belong.
  const struct {
    const char* at;
    std::vector<std::string> months;
  } ensure[] = {
      {"2026-12-15T12:00:00Z", {"2026_12", "2027_01"}},
      {"2027-01-31T23:59:59Z", {"2027_01", "2027_02"}},
      {"2027-05-10T00:00:00Z", {"2027_05", "2027_06"}},
  };
  for (const auto& e : ensure) {
    auto st = s->EnsureBGPHistoryPartitions(bg, *ParseRFC3339(e.at));
    ASSERT_TRUE(st) << e.at << ": " << st.error().message();
    for (const char* t : tables)
      for (const auto& m : e.months) EXPECT_TRUE(exists(fmt::format("{}_{}", t, m))) << t << " " << m;
  }
  // One line for June in this table: the creation is logged once.
  EXPECT_EQ(w->Matching({"created bgp history partition", "bgp_rib_entry_history_2027_06"}).size(), 1u);
  // Nothing changes when all are present.
  const size_t lines = w->Matching({"created bgp history partition"}).size();
  // Another day in the same month needs no new partition, so the number of log lines stays the
  // same.
  ASSERT_TRUE(s->EnsureBGPHistoryPartitions(bg, *ParseRFC3339("2027-05-11T00:00:00Z")));
  EXPECT_EQ(w->Matching({"created bgp history partition"}).size(), lines);
  // The May rows moved out of the default partition.
  auto moved = s->QueryRow(bg,
                           "SELECT (SELECT COUNT(*) FROM bgp_peer_history_2027_05), "
                           "(SELECT COUNT(*) FROM bgp_peer_history_default WHERE valid_to IS NOT NULL)");
  ASSERT_TRUE(moved);
  int64_t in_may = 0, in_default = 0;
  // Three rows in May and no closed row in the default partition show that the rows were moved,
  // neither lost nor copied.
  ASSERT_TRUE(moved->Scan(in_may, in_default));
  EXPECT_EQ(in_may, 3);
  EXPECT_EQ(in_default, 0);

  // 90 days on 2027-04-15: the cutoff 2027-01-15 lies in January, so December 2026
  // and earlier go, January onwards stay.
  auto dropped = s->dropExpiredBGPHistoryPartitionsAt(bg, 90, *ParseRFC3339("2027-04-15T12:00:00Z"));
  ASSERT_TRUE(dropped) << dropped.error().message();
  // The number counts partitions over all three tables together.
  EXPECT_GE(*dropped, 3);  // 2026_12 of each table, and the migration's earlier months
  for (const char* t : tables) {
    EXPECT_FALSE(exists(fmt::format("{}_2026_12", t))) << t;
    EXPECT_TRUE(exists(fmt::format("{}_2027_01", t))) << t;
    EXPECT_TRUE(exists(fmt::format("{}_default", t))) << t;
  }
  // A retention of 0 days keeps the current month only.
  dropped = s->dropExpiredBGPHistoryPartitionsAt(bg, 0, *ParseRFC3339("2027-05-15T12:00:00Z"));
  ASSERT_TRUE(dropped);
  for (const char* t : tables) {
    // With 0 days the cutoff is 15 May itself. February ended before it and goes, while May
    // contains it and stays.
    EXPECT_FALSE(exists(fmt::format("{}_2027_02", t))) << t;
    EXPECT_TRUE(exists(fmt::format("{}_2027_05", t))) << t;
  }
  // The store's connections must be closed first, as PostgreSQL refuses an ordinary drop of a
  // database that still has sessions.
  s->Close();
  testutil::DropTestDatabase(admin, url);
}

}  // namespace
}  // namespace lantix::store::postgres
