// The engine's BGP road: the selection tables and gates on their own, then RIB
// batches, peer state and End-of-RIB against real PostgreSQL and nats-server.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <random>
#include <optional>
#include <thread>
#include <map>
#include <set>

#include "internal/base/fnv.h"
#include "internal/bus/nats/nats.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_support.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::engine {
namespace {

using bgppath::BGPCandidate;
using testing::Eventually;
using testing::SubjectRecorder;

std::shared_ptr<BGPCandidate> Cand(std::string peer, std::string nh, std::string path, int len,
                                   std::string type = "ebgp") {
  auto c = std::make_shared<BGPCandidate>();
  c->PeerIP = std::move(peer);
  c->PeerAS = type == "ibgp" ? 65000 : 65100;
  c->NextHop = std::move(nh);
  c->ASPath = std::move(path);
  c->ASPathLen = len;
  c->PeerType = std::move(type);
  c->TargetID = "t1";
  c->SourcePeerID = "peer-" + c->PeerIP.str();
  return c;
}

// Holds a copy of the candidate as built so far; returns the held object.
CandidatePtr Put(bgpScopeState& s, const std::string& prefix, const std::shared_ptr<BGPCandidate>& c) {
  bgpCandidateKey k{c->TargetID, c->PeerIP, c->PathID};
  CandidatePtr held = makeCandidate(*c);
  s.putCandidate(prefix, k, held);
  return held;
}

// Each step of the decision process decides one pair; the winner is always "A".
TEST(BGPRecompute, DecidingStepsTable) {
  struct Case {
    const char* step;
    std::function<void(BGPCandidate&, BGPCandidate&)> shape;
  };
  const Case cases[] = {
      {"local_pref", [](auto& a, auto&) { a.LocalPref = 200, a.LocalPrefSet = true; }},
      {"as_path_len", [](auto& a, auto& b) { b.ASPath = "65100 65300 65200", b.ASPathLen = 3; }},
      {"origin", [](auto&, auto& b) { b.Origin = 2; }},
      {"med", [](auto& a, auto& b) { a.OriginAS = b.OriginAS = 65200, a.MED = 10, b.MED = 20; }},
      {"ebgp_over_ibgp", [](auto&, auto& b) { b.PeerType = "ibgp"; }},
      {"igp_cost", [](auto& a, auto& b) { a.IGPCost = 5, b.IGPCost = 10; }},
      {"router_id", [](auto& a, auto& b) { a.PeerRouterID = "1.1.1.1", b.PeerRouterID = "2.2.2.2"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step);
    bgpScopeState s;
    auto a = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
    auto b = Cand("192.0.2.2", "198.51.100.2", "65101 65200", 2);
    tc.shape(*a, *b);
    Put(s, "203.0.113.0/24", b);
    Put(s, "203.0.113.0/24", a);
    auto rc = s.recomputeBestPaths("as", "rd", 65000, {"203.0.113.0/24"}, {{"t1", "d1"}});
    ASSERT_EQ(rc.upserts.size(), 1u);
    EXPECT_EQ(rc.upserts[0].NextHop, "198.51.100.1");
    EXPECT_EQ(rc.upserts[0].DecidingStep, tc.step);
    EXPECT_EQ(rc.upserts[0].DeviceID, "d1");
    EXPECT_TRUE(rc.deletes.empty());
  }
}

TEST(BGPRecompute, ChangesWritesAndDeletes) {
  bgpScopeState s;
  const std::string p = "203.0.113.0/24";
  const TargetDeviceMap dev{{"t1", "d1"}};
  auto a = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  Put(s, p, a);
  auto rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  EXPECT_EQ(rc.upserts[0].DecidingStep, "only_path");
  EXPECT_EQ(rc.upserts[0].LocalPref, 100);  // none carried: the default
  EXPECT_EQ(rc.upserts[0].Source, "inferred");
  EXPECT_EQ(rc.upserts[0].ECMPCount, 1);

  // Re-announced with equal attributes (a new object): nothing written, the new
  // object is the one marked best. Extended communities alone change nothing either.
  auto a2 = std::make_shared<BGPCandidate>(*a);
  a2->ExtCommunities = "rt:65000:1";
  Put(s, p, a2);
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  EXPECT_TRUE(rc.upserts.empty());
  auto rib = s.snapshotRIBEntries({p}, dev);
  ASSERT_EQ(rib.size(), 1u);
  EXPECT_TRUE(rib[0].IsBest);
  EXPECT_FALSE(rib[0].LocalPref.has_value());

  auto a3 = std::make_shared<BGPCandidate>(*a2);
  a3->MED = 7;
  Put(s, p, a3);
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  EXPECT_EQ(rc.upserts[0].MED, 7);

  // A second path that loses, then goes: the survivor's step changes and is rewritten.
  auto b = Cand("192.0.2.2", "198.51.100.2", "65100 65300 65200", 3);
  Put(s, p, b);
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  EXPECT_EQ(rc.upserts[0].DecidingStep, "as_path_len");
  ASSERT_TRUE(s.removeCandidate(p, {"t1", "192.0.2.2", 0}));
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  EXPECT_EQ(rc.upserts[0].DecidingStep, "only_path");

  // A target missing from the map takes part in nothing, but its entry is still written.
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, {});
  EXPECT_TRUE(rc.upserts.empty());
  EXPECT_TRUE(rc.deletes.empty());
  rib = s.snapshotRIBEntries({p}, {});
  ASSERT_EQ(rib.size(), 1u);
  EXPECT_FALSE(rib[0].IsBest);

  // The last path withdrawn: the device loses its best path, no RIB entry remains.
  ASSERT_TRUE(s.removeCandidate(p, {"t1", "192.0.2.1", 0}));
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.deletes.size(), 1u);
  EXPECT_EQ(rc.deletes[0], (bestPathKey{p, "d1"}));
  EXPECT_TRUE(s.snapshotRIBEntries({p}, dev).empty());
  EXPECT_EQ(s.bestPathCount(), 0u);
}

// Two devices select on one prefix. A device whose target is not in the map right now
// (its cache entry was invalidated) keeps its selection; a device that loses its last
// candidate loses its selection, and a removal the store never took is sent again by
// the next recomputation even once the prefix holds nothing.
TEST(BGPRecompute, SelectionsPerDevice) {
  bgpScopeState s;
  const std::string p = "203.0.113.0/24";
  auto a = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  auto b = Cand("192.0.2.2", "198.51.100.2", "65100 65200", 2);
  b->TargetID = "t2";
  Put(s, p, a);
  const CandidatePtr heldB = Put(s, p, b);
  const TargetDeviceMap both{{"t1", "d1"}, {"t2", "d2"}};
  auto rc = s.recomputeBestPaths("as", "rd", 65000, {p}, both);
  ASSERT_EQ(rc.upserts.size(), 2u);
  EXPECT_EQ(s.bestPathCount(), 2u);
  ASSERT_NE(s.findBestPath(p, "d2"), nullptr);
  EXPECT_EQ(s.findBestPath(p, "d2")->path.get(), heldB.get());

  // t2 not cached: d2 is not judged, its selection stays.
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, {{"t1", "d1"}});
  EXPECT_TRUE(rc.upserts.empty());
  EXPECT_TRUE(rc.deletes.empty());
  EXPECT_EQ(s.bestPathCount(), 2u);

  // d2's only path withdrawn: the entry keeps the selection until the recomputation.
  ASSERT_TRUE(s.removeCandidate(p, {"t2", "192.0.2.2", 0}));
  EXPECT_NE(s.findBestPath(p, "d2"), nullptr);
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, both);
  ASSERT_EQ(rc.deletes.size(), 1u);
  EXPECT_EQ(rc.deletes[0], (bestPathKey{p, "d2"}));
  EXPECT_EQ(s.findBestPath(p, "d2"), nullptr);
  EXPECT_EQ(s.bestPathCount(), 1u);

  // d1's path goes too, but its removal does not reach the store (as a failed write
  // leaves it): the prefix holds nothing, and the next recomputation deletes again.
  ASSERT_TRUE(s.removeCandidate(p, {"t1", "192.0.2.1", 0}));
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, both);
  ASSERT_EQ(rc.deletes.size(), 1u);
  s.unstoredDeletes.insert(rc.deletes[0]);
  EXPECT_FALSE(s.holdsPrefix(p));
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, both);
  ASSERT_EQ(rc.deletes.size(), 1u);
  EXPECT_EQ(rc.deletes[0], (bestPathKey{p, "d1"}));
  EXPECT_TRUE(s.unstoredDeletes.empty());
  rc = s.recomputeBestPaths("as", "rd", 65000, {p}, both);
  EXPECT_TRUE(rc.deletes.empty());

  // Every selection of one device forgotten at once (a target that moved away).
  Put(s, p, a);
  Put(s, "198.51.100.0/24", a);
  rc = s.recomputeBestPaths("as", "rd", 65000, {p, "198.51.100.0/24"}, both);
  ASSERT_EQ(rc.upserts.size(), 2u);
  auto gone = s.eraseDeviceBestPaths("d1");
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(s.bestPathCount(), 0u);
  EXPECT_EQ(s.candidateCount(), 2u);
}

// The per-key prefix index and the candidate count follow every put, replacement and
// removal, so that a peer's paths can be taken out at once and counted without a walk.
TEST(BGPRecompute, PerKeyIndexFollowsTheTables) {
  bgpScopeState s;
  auto a = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  auto b = Cand("192.0.2.2", "198.51.100.2", "65100 65200", 2);
  const bgpCandidateKey ka{"t1", "192.0.2.1", 0}, kb{"t1", "192.0.2.2", 0};
  const std::string p1 = "203.0.113.0/24", p2 = "198.51.100.0/24", p3 = "192.0.2.0/24";
  auto prefixesOf = [&](const bgpCandidateKey& k) {
    std::set<std::string> out;
    if (auto it = s.peerPrefixes.find(k); it != s.peerPrefixes.end()) {
      for (const auto& p : it->second) out.insert(p.str());
    }
    return out;
  };
  auto recount = [&] {
    size_t n = 0;
    for (const auto& [p, e] : s.candidates) n += e.paths.size();
    return n;
  };
  size_t takenOut = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::set<std::string> ofA, ofB;
    size_t count;
  };
  const Step steps[] = {
      {"a at two prefixes", [&] { Put(s, p1, a), Put(s, p2, a); }, {p1, p2}, {}, 2},
      {"a replaced at p1",
       [&] {
         auto a2 = std::make_shared<BGPCandidate>(*a);
         a2->MED = 5;
         Put(s, p1, a2);
       },
       {p1, p2}, {}, 2},
      {"b joins p1", [&] { Put(s, p1, b); }, {p1, p2}, {p1}, 3},
      {"a withdrawn at p2", [&] { EXPECT_TRUE(s.removeCandidate(p2, ka)); }, {p1}, {p1}, 2},
      {"nothing held there or by that key",
       [&] {
         EXPECT_FALSE(s.removeCandidate(p3, ka));
         EXPECT_FALSE(s.removeCandidate(p2, ka));
         EXPECT_FALSE(s.removeCandidate(p1, {"t2", "192.0.2.1", 0}));
         EXPECT_FALSE(s.removeCandidate(p1, {"t1", "192.0.2.1", 7}));
       },
       {p1}, {p1}, 2},
      {"b taken out whole", [&] { takenOut = s.removeKey(kb).size(); }, {p1}, {}, 1},
      {"a taken out whole", [&] { takenOut += s.removeKey(ka).size(); }, {}, {}, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    st.run();
    EXPECT_EQ(prefixesOf(ka), st.ofA);
    EXPECT_EQ(prefixesOf(kb), st.ofB);
    EXPECT_EQ(s.candidateCount(), st.count);
    EXPECT_EQ(recount(), st.count);
  }
  EXPECT_EQ(takenOut, 2u);
  EXPECT_TRUE(s.peerPrefixes.empty());
  EXPECT_FALSE(s.holdsPrefix(p1));
  EXPECT_TRUE(s.removeKey(ka).empty());
}

TEST(BGPRecompute, LoopOffersAndMOAS) {
  bgpScopeState s;
  const std::string p = "203.0.113.0/24";
  const TargetDeviceMap dev{{"t1", "d1"}};
  auto ok = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  ok->OriginAS = 65200;
  Put(s, p, ok);
  ASSERT_EQ(s.recomputeBestPaths("as", "rd", 65000, {p}, dev).upserts.size(), 1u);
  // The remaining path carries the router's own AS: reported, not selected, and the
  // earlier best path is deleted.
  ASSERT_TRUE(s.removeCandidate(p, {"t1", "192.0.2.1", 0}));
  auto loop = Cand("192.0.2.3", "198.51.100.3", "65100 65000 65300", 3);
  loop->OriginAS = 65300;
  Put(s, p, loop);
  auto rc = s.recomputeBestPaths("as", "rd", 65000, {p}, dev);
  ASSERT_EQ(rc.loops.size(), 1u);
  EXPECT_EQ(rc.loops[0].PeerIP, "192.0.2.3");
  EXPECT_EQ(rc.deletes.size(), 1u);
  EXPECT_TRUE(rc.upserts.empty());

  Put(s, p, ok);
  auto zero = Cand("192.0.2.4", "198.51.100.4", "", 0);  // origin AS unknown
  Put(s, "198.51.100.0/24", zero);
  auto [findings, others] = s.collectMOAS({p, "198.51.100.0/24"}, dev);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Origins, (std::vector<uint32_t>{65200, 65300}));
  EXPECT_EQ(findings[0].DeviceID, "d1");
  EXPECT_EQ(others, (std::vector<std::string>{"198.51.100.0/24"}));
}

// The loop rule is asked once per candidate of a recomputation, however many passes
// the selection and the ECMP count make over the group.
TEST(BGPRecompute, LoopRuleAskedOncePerCandidate) {
  auto& rules = bgpRules();
  const auto saved = rules.LoopIneligible;
  std::map<const BGPCandidate*, int> asked;
  rules.LoopIneligible = [&](const BGPCandidate* c, uint32_t localAS) {
    ++asked[c];
    return saved(c, localAS);
  };
  bgpScopeState s;
  const std::string p = "203.0.113.0/24";
  auto a = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  auto b = Cand("192.0.2.2", "198.51.100.2", "65101 65200", 2);
  auto loop = Cand("192.0.2.3", "198.51.100.3", "65102 65000 65200", 3);
  const CandidatePtr ha = Put(s, p, a), hb = Put(s, p, b), hl = Put(s, p, loop);
  auto rc = s.recomputeBestPaths("as", "rd", 65000, {p}, {{"t1", "d1"}});
  rules.LoopIneligible = saved;
  EXPECT_EQ(asked, (std::map<const BGPCandidate*, int>{{ha.get(), 1}, {hb.get(), 1}, {hl.get(), 1}}));
  ASSERT_EQ(rc.upserts.size(), 1u);
  EXPECT_EQ(rc.upserts[0].ECMPCount, 2);  // the looping path is no equal
  ASSERT_EQ(rc.loops.size(), 1u);
  EXPECT_EQ(rc.loops[0].PeerIP, "192.0.2.3");
}

// Rows handed back are written again by the next recomputation and snapshot: a row
// that held a record with every optional field set equals a fresh one afterwards.
TEST(BGPRecompute, RecycledRowsEqualFreshRows) {
  bgpScopeState s;
  const TargetDeviceMap dev{{"t1", "d1"}};
  const std::string full = "203.0.113.0/24", bare = "198.51.100.0/24";
  auto rich = Cand("192.0.2.1", "198.51.100.1", "65100 65200", 2);
  rich->LocalPref = 300, rich->LocalPrefSet = true, rich->MED = 9, rich->OriginAS = 65200, rich->IGPCost = 12;
  rich->PeerRouterID = "10.0.0.1", rich->NextHopDeviceID = "d9", rich->IsLocRIB = true, rich->Origin = 1;
  rich->Communities = "65000:1", rich->ExtCommunities = "rt:1:1", rich->LargeCommunities = "1:2:3";
  Put(s, full, rich);
  auto rc = s.recomputeBestPaths("as-long-identifier-of-the-scope", "rd", 65000, {full}, dev);
  auto rib = s.snapshotRIBEntries({full}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  ASSERT_EQ(rib.size(), 1u);
  EXPECT_EQ(rc.upserts[0].NextHopDeviceID, "d9");
  EXPECT_EQ(rib[0].PeerRouterID, "10.0.0.1");
  // Fields only readers fill, set as a reader would have.
  rc.upserts[0].SourcePeerType = "ebgp", rc.upserts[0].PathCount = 4, rc.upserts[0].DeviceHostname = "r1";
  rc.upserts[0].UpdatedAt = Now();
  rib[0].FirstSeen = rib[0].LastSeen = Now(), rib[0].ROAStatus = "valid";
  recycleBGPRows(rc.upserts);
  recycleBGPRows(rib);
  EXPECT_TRUE(rc.upserts.empty());
  EXPECT_TRUE(rib.empty());

  auto plain = Cand("192.0.2.2", "198.51.100.2", "", 0);
  plain->SourcePeerID = "p";
  const CandidatePtr held = Put(s, bare, plain);
  rc = s.recomputeBestPaths("as", "rd", 65000, {bare}, dev);
  rib = s.snapshotRIBEntries({bare}, dev);
  ASSERT_EQ(rc.upserts.size(), 1u);
  ASSERT_EQ(rib.size(), 1u);
  const std::vector<const BGPCandidate*> group{held.get()};
  EXPECT_EQ(rc.upserts[0], candidateToBestPath("as", "rd", 65000, bare, "d1", *held, group, "only_path"));
  EXPECT_EQ(rib[0], candidateToRIBEntry(*held, bare, true));
  EXPECT_FALSE(rc.upserts[0].NextHopDeviceID.has_value());
  EXPECT_FALSE(rib[0].LocalPref.has_value());
  EXPECT_EQ(rib[0].Origin, "igp");
}

TEST(BGPHistoryFilter, Table) {
  auto f = parseHistoryFilter({" 10.0.0.0/8 ", "bogus", "10.1.2.3/33"});
  ASSERT_EQ(f.size(), 1u);
  struct Case {
    const char* prefix;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{{"10.0.0.0/7", true},
                                                    {"10.9.0.0/16", true},
                                                    {"11.0.0.0/8", false},
                                                    {"2001:db8::/32", false},
                                                    {"not-a-prefix", false}}) {
    EXPECT_EQ(prefixAllowed(f, c.prefix), c.allowed) << c.prefix;
  }
  // A filter whose entries all fail to parse admits everything.
  EXPECT_TRUE(prefixAllowed(parseHistoryFilter({"x", "y/2"}), "192.0.2.0/24"));
  auto host = parseBGPPrefix("192.0.2.77/24");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->addr.Bytes[3], 0);  // masked
}

TEST(BGPHistoryStorm, TripHoldResume) {
  historyStorm storm(1000);
  Time t0 = Now();
  auto a = storm.allows("t", 600, t0);
  EXPECT_TRUE(a.admit);
  auto b = storm.allows("t", 600, t0 + std::chrono::minutes(1));
  EXPECT_FALSE(b.admit);
  EXPECT_TRUE(b.tripped);
  auto c = storm.allows("t", 50, t0 + std::chrono::minutes(2));
  EXPECT_FALSE(c.admit);
  EXPECT_FALSE(c.tripped);
  // The first roll finds the trip window's count (1200) above a tenth of the ceiling.
  auto d = storm.allows("t", 10, t0 + std::chrono::minutes(61));
  EXPECT_FALSE(d.admit);
  EXPECT_FALSE(d.resumed);
  // The second roll finds 0 and resumes, closing the episode with every dropped row.
  auto e = storm.allows("t", 10, t0 + std::chrono::minutes(122));
  EXPECT_TRUE(e.admit);
  EXPECT_TRUE(e.resumed);
  EXPECT_EQ(e.suppressed, 600 + 50 + 10);
  // Another target is not affected.
  EXPECT_TRUE(storm.allows("u", 900, t0 + std::chrono::minutes(1)).admit);
}

TEST(BGPAlertGates, MOASRefireAndCeiling) {
  bgpAlertState g;
  Time t = Now();
  EXPECT_TRUE(g.allowMOAS("as", "p", t));
  EXPECT_FALSE(g.checkMOAS("as", "p", t + std::chrono::hours(5)));  // active
  EXPECT_TRUE(g.peekCleared("as", "p"));
  g.commitCleared("as", "p");
  EXPECT_FALSE(g.checkMOAS("as", "p", t + std::chrono::minutes(5)));
  EXPECT_TRUE(g.checkMOAS("as", "p", t + std::chrono::minutes(15)));
  // Own-AS: one report an hour per (prefix, peer); another peer is another key.
  EXPECT_TRUE(g.allowOwnAS("as", "q", "192.0.2.1", t));
  EXPECT_FALSE(g.allowOwnAS("as", "q", "192.0.2.1", t + std::chrono::minutes(59)));
  EXPECT_TRUE(g.allowOwnAS("as", "q", "192.0.2.2", t));
  // 200 commits an hour per AS; the 201st is refused and a new hour admits again.
  bgpAlertState h;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(h.allowMOAS("as", "p" + std::to_string(i), t));
  EXPECT_FALSE(h.allowMOAS("as", "x", t + std::chrono::minutes(30)));
  EXPECT_TRUE(h.allowMOAS("as", "x", t + std::chrono::minutes(61)));
}

// Deltas written together keep, per key, only their last write or removal, in the
// order the deltas gave them.
TEST(BGPWriter, MergeKeepsTheLastOperationPerKey) {
  auto best = [](std::string prefix, std::string device, std::string path) {
    store::BGPBestPath b;
    b.Prefix = std::move(prefix);
    b.DeviceID = std::move(device);
    b.ASPath = std::move(path);
    return b;
  };
  auto rib = [](std::string peer, std::string prefix, int32_t pathID, std::string path) {
    store::BGPRIBEntry e;
    e.PeerID = std::move(peer);
    e.Prefix = std::move(prefix);
    e.PathID = pathID;
    e.ASPath = std::move(path);
    return e;
  };
  bgpDelta d1, d2, d3;
  d1.upserts = {best("p1", "d", "1"), best("p2", "d", "1"), best("p3", "d", "1")};
  d1.rib = {rib("a", "p1", 0, "1"), rib("a", "p1", 1, "1"), rib("b", "p2", 0, "1")};
  d2.deletes = {{"p1", "d"}};
  d2.upserts = {best("p2", "d", "2"), best("p2", "e", "2")};
  d2.ribDeletes = {{"a", "192.0.2.1", "p1", 0}, {"", "192.0.2.9", "p2", 0}};
  d2.rib = {rib("b", "p2", 0, "2")};
  d3.upserts = {best("p1", "d", "3")};
  d3.rib = {rib("a", "p1", 0, "3")};
  d3.deletes = {{"p3", "d"}};

  struct Case {
    std::string name;
    std::vector<const bgpDelta*> in;
    std::vector<std::string> upserts, deletes, rib, ribDeletes;  // "key=path"
  };
  const std::vector<Case> cases = {
      {"one delta as it is", {&d1}, {"p1/d=1", "p2/d=1", "p3/d=1"}, {}, {"a/p1/0=1", "a/p1/1=1", "b/p2/0=1"}, {}},
      {"removal after write, newer write, removal without peer dropped",
       {&d1, &d2},
       {"p3/d=1", "p2/d=2", "p2/e=2"},
       {"p1/d"},
       {"a/p1/1=1", "b/p2/0=2"},
       {"a/p1/0"}},
      {"write after removal",
       {&d1, &d2, &d3},
       {"p2/d=2", "p2/e=2", "p1/d=3"},
       {"p3/d"},
       {"a/p1/1=1", "b/p2/0=2", "a/p1/0=3"},
       {}},
  };
  for (const auto& c : cases) {
    bgpDelta m = mergeBGPDeltas(c.in);
    std::vector<std::string> ups, dels, ribs, ribDels;
    for (const auto& u : m.upserts) ups.push_back(u.Prefix + "/" + u.DeviceID + "=" + u.ASPath);
    for (const auto& k : m.deletes) dels.push_back(k.Prefix + "/" + k.DeviceID);
    for (const auto& e : m.rib) ribs.push_back(e.PeerID + "/" + e.Prefix + "/" + std::to_string(e.PathID) + "=" + e.ASPath);
    for (const auto& k : m.ribDeletes) ribDels.push_back(k.PeerID + "/" + k.Prefix + "/" + std::to_string(k.PathID));
    EXPECT_EQ(ups, c.upserts) << c.name;
    EXPECT_EQ(dels, c.deletes) << c.name;
    EXPECT_EQ(ribs, c.rib) << c.name;
    EXPECT_EQ(ribDels, c.ribDeletes) << c.name;
  }
}

// A directly connected eBGP peer's next hop of the other family (frr's IPv6 routes over
// an IPv4 session carry the peer's fd00:12::2) resolves as the peer's session address
// does, at cost 0 (connected); third-party next hops and iBGP ones are left alone.
TEST(BGPCandidates, ConnectedPeerNextHopOfTheOtherFamily) {
  std::map<std::string, int> asked;
  const std::function<bgpNextHopFacts(std::string_view)> resolve = [&](std::string_view nh) {
    ++asked[std::string(nh)];
    bgpNextHopFacts f;
    if (nh == "198.18.12.2" || nh == "fd00:12::2:0") {
      f.ok = true;
      f.device = bgppath::SharedText("dev-peer");
      f.cost = 7;
    }
    return f;
  };
  const struct {
    const char* name;
    const char* peer;
    uint32_t peer_as;
    const char* next_hop;
    const char* device;  // "" unresolved
    int64_t cost;
  } cases[] = {
      {"eBGP, IPv6 next hop over IPv4", "198.18.12.2", 65002, "fd00:12::2", "dev-peer", 0},
      {"eBGP, IPv4 next hop over IPv6", "fd00:12::2:0", 65002, "198.18.99.2", "dev-peer", 0},
      {"eBGP, the peer's own address", "198.18.12.2", 65002, "198.18.12.2", "dev-peer", 7},
      {"eBGP, a third-party next hop", "198.18.12.2", 65002, "198.18.12.9", "", -1},
      {"iBGP, IPv6 next hop over IPv4", "198.18.12.2", 65001, "fd00:12::2", "", -1},
      {"eBGP, peer address unknown too", "198.18.13.3", 65003, "fd00:13::3", "", -1},
  };
  for (const auto& c : cases) {
    asked.clear();
    bus::BGPRIBUpdateBatch b;
    b.TargetID = "t";
    bus::BGPRIBUpdate u;
    u.PeerIP = c.peer;
    u.PeerAS = c.peer_as;
    u.Prefix = "2001:db8::/64";
    u.NextHop = c.next_hop;
    u.ASPath = std::to_string(c.peer_as);
    b.Updates = {u, u};
    auto out = buildBatchCandidates(b, 65001, [](std::string_view) { return std::string(); }, &resolve);
    ASSERT_EQ(out.built.size(), 2u);
    for (const auto& cand : out.built) {
      EXPECT_EQ(cand->NextHopDeviceID.str(), c.device) << c.name;
      EXPECT_EQ(cand->IGPCost, c.cost) << c.name;
    }
    EXPECT_EQ(out.unresolved, std::string(c.device).empty() ? 2 : 0) << c.name;
    // Each address is asked once per batch however many updates name it.
    for (const auto& [addr, n] : asked) EXPECT_EQ(n, 1) << c.name << ": " << addr;
  }
}

TEST(BGPDispatch, QueueIndexByTarget) {
  EXPECT_EQ(bgpQueueIndex("{}"), 1u);
  EXPECT_EQ(bgpQueueIndex("not json"), 1u);
  const std::string t = "5b0c2c8e-1f0e-4f5e-9a4b-3d2f1e0c9b8a";
  EXPECT_EQ(bgpQueueIndex(R"({"target_id":")" + t + R"(","updates":[]})"), FNV1a32(t) % 4);
  // Only the top level counts, wherever the key stands, by its last value as the batch
  // decoder reads it; a target that is no text is none.
  const std::string u = "0f0e0d0c-0b0a-0908-0706-050403020101";  // another queue than t's
  ASSERT_NE(FNV1a32(u) % 4, FNV1a32(t) % 4);
  EXPECT_EQ(bgpQueueIndex(R"({"updates":[{"target_id":")" + u + R"("}],"target_id":")" + t + R"("})"),
            FNV1a32(t) % 4);
  EXPECT_EQ(bgpQueueIndex(R"({"target_id":")" + u + R"(","target_id":")" + t + R"("})"), FNV1a32(t) % 4);
  EXPECT_EQ(bgpQueueIndex(R"({"target_id":7})"), FNV1a32("") % 4);
  EXPECT_EQ(bgpQueueIndex(R"({"target_id":")" + t + R"(")"), FNV1a32("") % 4);  // cut short
}

// ---- against PostgreSQL and nats-server ----

class BGPEngineDB : public store::postgres::testing::BGPStoreTest {
 protected:
  void SetUp() override {
    BGPStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_REQUIRE_NATS(nats_url);
    auto mb = bus::nats::Connect(bg, nats_url, "");
    ASSERT_TRUE(mb) << mb.error().message();
    bus_ = std::move(*mb);
    s_ = MakeScope("best_path");
    // The next-hop router shares the OSPF area with the target's router, 10 away.
    nhRouter_ = RouterID(s_.device2);
    for (const auto& d : {s_.device, s_.device2}) {
      ASSERT_TRUE(store_->Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                               store::postgres::Args(d, s_.chain.area.ID)));
    }
    ASSERT_TRUE(store_->Exec(bg,
                             "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, "
                             "link_type, area_id) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid)",
                             store::postgres::Args(s_.device, s_.device2, s_.chain.area.ID)));
    ebgp_ = Peer(s_, NextAddress(), s_.device, "ipv4", "ebgp", 65100);
    ibgp_ = Peer(s_, NextAddress(), s_.device, "ipv4", "ibgp", 65000);
    engine_ = NewEngine(*bus_, *store_, nullptr, 90, logger_);
    auto r = std::make_unique<NextHopResolver>(*store_, logger_);
    ASSERT_TRUE(r->Load(bg));
    engine_->setNHResolver(std::move(r));
    engine_->SetBGPHistoryConfig(true, std::chrono::seconds(0), 1000000, 0);
  }
  void TearDown() override {
    engine_.reset();
    if (bus_) bus_->Close();
    BGPStoreTest::TearDown();
  }

  std::string RouterID(const std::string& device) {
    auto rows = store_->QueryRow(bg, "SELECT host(router_id) FROM device WHERE id = $1::uuid", store::postgres::Args(device));
    std::string out;
    if (rows) {
      EXPECT_TRUE(rows->Scan(out));
    }
    return out;
  }

  nlohmann::json Update(const store::BGPPeer& peer, const std::string& prefix, const std::string& path,
                        uint32_t origin_as, bool withdrawn = false) {
    nlohmann::json u = {{"peer_ip", peer.PeerIP}, {"peer_as", peer.PeerAS}, {"peer_db_id", peer.ID},
                        {"address_family", "ipv4"}, {"prefix", prefix}, {"is_withdrawn", withdrawn}};
    if (!withdrawn) {
      u["next_hop"] = nhRouter_;
      u["as_path"] = path;
      u["as_path_len"] = std::count(path.begin(), path.end(), ' ') + (path.empty() ? 0 : 1);
      u["origin"] = "igp";
      u["origin_as"] = origin_as;
      if (peer.PeerType == "ibgp") {
        u["local_pref"] = 200;
        u["local_pref_set"] = true;
      }
    }
    return u;
  }

  void Batch(std::vector<nlohmann::json> updates) {
    nlohmann::json b = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())}, {"network", "n"},
                        {"asn", 65000},           {"router_ip", "192.0.2.250"},         {"target_id", s_.target},
                        {"updates", updates}};
    engine_->handleBGPRIBUpdate(bg, b.dump());
    engine_->flushBGPWrites();
  }

  // The batch handed to the engine; its writes may still be on their way.
  void BatchQueued(std::vector<nlohmann::json> updates) {
    nlohmann::json b = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                        {"updates", updates}};
    engine_->handleBGPRIBUpdate(bg, b.dump());
  }

  // Holds `table` in ACCESS EXCLUSIVE mode from a connection of its own until
  // Release, so that the engine's writer waits on it meanwhile.
  class TableLock {
   public:
    TableLock(const std::string& url, const std::string& table) : holder_(store::postgres::testing::OpenStore(url)) {
      auto ready = locked_.get_future();
      thread_ = std::thread([this, table] {
        auto s = holder_->WithTx(Context::Background(), [&](store::Store& tx) -> Status {
          auto& pg = dynamic_cast<store::postgres::Store&>(tx);
          if (auto l = pg.Exec(Context::Background(), "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE", {}); !l) {
            locked_.set_value();
            return Fail(l.error());
          }
          locked_.set_value();
          // 60 s at most, so that a broken test cannot hang.
          for (int i = 0; i < 600 && !release_; ++i) (void)pg.Exec(Context::Background(), "SELECT pg_sleep(0.1)", {});
          return Ok();
        });
        EXPECT_TRUE(s) << s.error().message();
      });
      ready.wait();
    }
    ~TableLock() { Release(); }
    void Release() {
      release_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::unique_ptr<store::postgres::Store> holder_;
    std::promise<void> locked_;
    std::atomic<bool> release_{false};
    std::thread thread_;
  };

  // True once some statement of this database waits for a lock.
  bool SomeoneWaitsForALock() {
    return Eventually([&] {
      return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                   "wait_event_type = 'Lock'",
                   {}) > 0;
    });
  }

  int64_t BestPaths(const std::string& prefix, const std::string& as_path = "") {
    return Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr AND "
                 "($3 = '' OR as_path = $3)",
                 store::postgres::Args(s_.as_id, prefix, as_path));
  }
  int64_t RIBRows(const store::BGPPeer& peer, const std::string& prefix, const std::string& as_path = "") {
    return Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix = $2::cidr AND "
                 "($3 = '' OR as_path = $3)",
                 store::postgres::Args(peer.ID, prefix, as_path));
  }

  void PeerEvent(const store::BGPPeer& peer, const std::string& state) {
    nlohmann::json e = {{"type", "bgp.peer.state"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                        {"peer_ip", peer.PeerIP},    {"peer_as", peer.PeerAS},              {"state", state},
                        {"peer_router_id", "192.0.2.99"}};
    engine_->handleBGPPeerState(bg, e.dump());
  }

  int64_t Rows(const std::string& sql) { return Count(sql, store::postgres::Args(s_.as_id)); }

  std::unique_ptr<bus::MessageBus> bus_;
  std::shared_ptr<testing::CaptureWriter> writer_ = std::make_shared<testing::CaptureWriter>();
  logging::Logger logger_ = testing::CaptureLogger(writer_);
  Scope s_;
  std::string nhRouter_;
  store::BGPPeer ebgp_, ibgp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(BGPEngineDB, BatchWithdrawPeerDownAndDiffs) {
  SubjectRecorder diffs(*bus_, "lantix.bgp.diff");
  const std::string p = "203.0.113.0/24";
  Batch({Update(ebgp_, p, "65100 65200", 65200), Update(ibgp_, p, "65200", 65200)});
  ASSERT_EQ(engine_->bgpPersistFailures(), 0u) << writer_->All();

  auto row = store_->QueryRow(bg,
                              "SELECT deciding_step, next_hop_device_id::text, igp_metric, local_pref, ecmp_count, "
                              "source_peer_id::text FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr",
                              store::postgres::Args(s_.as_id, p));
  ASSERT_TRUE(row) << row.error().message();
  std::string step, nhdev, src;
  int32_t igp = 0, lp = 0, ecmp = 0;
  ASSERT_TRUE(row->Scan(step, nhdev, igp, lp, ecmp, src));
  EXPECT_EQ(step, "local_pref");
  EXPECT_EQ(nhdev, s_.device2);
  EXPECT_EQ(igp, 10);  // from the area's link
  EXPECT_EQ(lp, 200);
  EXPECT_EQ(ecmp, 1);
  EXPECT_EQ(src, ibgp_.ID);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_rib_entry r JOIN bgp_peer p ON p.id = r.peer_id WHERE p.as_id = $1::uuid"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND is_best",
                  store::postgres::Args(ibgp_.ID)),
            1);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL"), 1);
  ASSERT_TRUE(Eventually([&] { return !diffs.All().empty(); }));
  auto d = diffs.All()[0];
  EXPECT_EQ(d["type"], "bgp.diff");
  EXPECT_EQ(d["device_id"], s_.device2);
  EXPECT_EQ(d["changes"][0]["action"], "prefix_update");
  EXPECT_EQ(d["changes"][0]["prefix_count_change"], 1);

  // The iBGP path withdrawn: the eBGP one is the only path, its RIB row the best.
  Batch({Update(ibgp_, p, "", 0, true)});
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ibgp_.ID)), 0);
  row = store_->QueryRow(bg, "SELECT deciding_step FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr",
                         store::postgres::Args(s_.as_id, p));
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->Scan(step));
  EXPECT_EQ(step, "only_path");
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND is_best",
                  store::postgres::Args(ebgp_.ID)),
            1);

  // The eBGP peer goes down: no best path, no RIB rows, the history interval closed,
  // and the router's diff counts the removal.
  PeerEvent(ebgp_, "up");
  PeerEvent(ebgp_, "down");
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL"), 0);
  EXPECT_GE(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid"), 2);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : diffs.All()) {
      if (m["device_id"] == s_.device && m["changes"][0].value("prefix_count_change", 0) == -1) return true;
    }
    return false;
  })) << nlohmann::json(diffs.All()).dump();
  EXPECT_FALSE(writer_->Matching({"BGP peer down, recomputed best-paths"}).empty());
}

TEST_F(BGPEngineDB, MOASObservedAndClearedInTheScopesArea) {
  SubjectRecorder events(*bus_, "lantix.event");
  const std::string p = "198.51.100.0/24";
  Batch({Update(ebgp_, p, "65100 65200", 65200), Update(ibgp_, p, "65300", 65300)});
  const std::string q = "SELECT count(*) FROM topology_event WHERE area_id = $1::uuid AND event_type = $2 AND detail->>'prefix' = $3";
  EXPECT_EQ(Count(q, store::postgres::Args(s_.chain.area.ID, "bgp_moas_observed", p)), 1) << writer_->All();
  // Still two origins: nothing more while the finding is active.
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  EXPECT_EQ(Count(q, store::postgres::Args(s_.chain.area.ID, "bgp_moas_observed", p)), 1);
  Batch({Update(ibgp_, p, "", 0, true)});
  EXPECT_EQ(Count(q, store::postgres::Args(s_.chain.area.ID, "bgp_moas_cleared", p)), 1);
  ASSERT_TRUE(Eventually([&] { return events.All().size() >= 2; }));
  auto first = events.All()[0];
  EXPECT_FALSE(first.contains("type"));
  EXPECT_EQ(first["event_type"], "bgp_moas_observed");
  EXPECT_EQ(first["detail"]["origins"], nlohmann::json::array({65200, 65300}));
  EXPECT_EQ(first["detail"]["origin_count"], 2);
}

// A finding with no device of its own (a cleared MOAS) is placed on a device of the
// same AS and routing domain, never on another scope's router, even when that one
// sorts first.
TEST_F(BGPEngineDB, SecurityEventFallbackStaysInTheScope) {
  static std::atomic<int> seq{0};
  auto low_device = [&](const std::string& area) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:06x}{:06x}", getpid() & 0xffffff, ++seq);
    EXPECT_TRUE(store_->Exec(bg, "INSERT INTO device (id, router_id, hostname) VALUES ($1::uuid, $2::inet, $3)",
                             store::postgres::Args(id, NextAddress(), Unique("low"))));
    EXPECT_TRUE(store_->Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             store::postgres::Args(id, area)));
    return id;
  };
  // Another AS, and another routing domain of this AS, each with a target whose device
  // has a lower ID than any random one and sits in an area of its own.
  Scope other = MakeScope("best_path", 65010);
  ASSERT_TRUE(store_->UpdateBMPTargetDeviceID(bg, other.target, low_device(other.chain.area.ID)));
  store::RoutingDomain rd2 = Domain(s_.as_id, Unique("rd"));
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, rd2));
  store::ProtocolInstance inst2 = Instance(rd2.ID, "ospfv2", "2");
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, inst2));
  store::Area area2 = AreaOf(inst2.ID, "0.0.0.1");
  ASSERT_TRUE(store_->CreateArea(bg, area2));
  store::BMPTarget t2;
  t2.Name = Unique("bmp");
  t2.RouterIP = NextAddress();
  t2.ASID = s_.as_id;
  t2.RoutingDomainID = rd2.ID;
  t2.DeviceID = low_device(area2.ID);
  t2.RIBMode = "adj_rib_in_pre";
  t2.Enabled = true;
  t2.HistoryMode = "best_path";
  ASSERT_TRUE(store_->CreateBMPTarget(bg, t2));
  for (const auto& id : {other.target, t2.ID, s_.target}) ASSERT_TRUE(engine_->resolveBGPTarget(bg, id)) << id;

  const std::string p = "198.51.100.128/25";
  Batch({Update(ebgp_, p, "65100 65200", 65200), Update(ibgp_, p, "65300", 65300)});
  Batch({Update(ibgp_, p, "", 0, true)});
  const std::string q = "SELECT count(*) FROM topology_event WHERE event_type = 'bgp_moas_cleared' AND "
                        "detail->>'prefix' = $1 AND area_id = $2::uuid AND router_id = $3";
  EXPECT_EQ(Count(q, store::postgres::Args(p, s_.chain.area.ID, RouterID(s_.device))), 1) << writer_->All();
  EXPECT_EQ(Count("SELECT count(*) FROM topology_event WHERE event_type = 'bgp_moas_cleared' AND detail->>'prefix' = $1",
                  store::postgres::Args(p)),
            1);
}

// Refreshes requested while one runs collapse into a single rerun after it.
TEST_F(BGPEngineDB, NextHopRefreshIsSingleFlightWithOneRerun) {
  auto loads = [&] { return writer_->Matching({"next-hop resolver loaded"}).size(); };
  const size_t before = loads();
  // Hold the interface table so that the first refresh blocks inside its read.
  auto holder = store::postgres::testing::OpenStore(url_);
  ASSERT_TRUE(holder);
  std::promise<void> locked, release;
  auto release_f = release.get_future().share();
  std::thread lock_thread([&] {
    auto s = holder->WithTx(bg, [&](store::Store& tx) -> Status {
      auto& pg = dynamic_cast<store::postgres::Store&>(tx);
      if (auto l = pg.Exec(bg, "LOCK TABLE interface IN ACCESS EXCLUSIVE MODE", {}); !l) return Fail(l.error());
      locked.set_value();
      release_f.wait();
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
  });
  locked.get_future().wait();
  auto [ctx, cancel] = Context::WithCancel(bg);
  engine_->refreshNextHops(ctx);
  ASSERT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                 "'%FROM interface%'",
                 {}) >= 1;
  })) << "the first refresh never reached the locked table";
  for (int i = 0; i < 20; ++i) engine_->refreshNextHops(ctx);
  release.set_value();
  lock_thread.join();
  // The blocked run, then exactly one rerun for the twenty requests made meanwhile.
  EXPECT_TRUE(Eventually([&] { return loads() - before >= 2u; })) << writer_->All();
  EXPECT_FALSE(Eventually([&] { return loads() - before > 2u; }, std::chrono::milliseconds(500))) << writer_->All();
  // Idle again: a new request runs.
  engine_->refreshNextHops(ctx);
  EXPECT_TRUE(Eventually([&] { return loads() - before == 3u; }));
  cancel();
}

// A next hop that resolves only after its best path was stored is filled in through
// the scope's writer, after the writes queued before it: a newer path of the prefix,
// still waiting to be written while the re-resolution reads the old row, is not
// overwritten by the old row with its next-hop device.
TEST_F(BGPEngineDB, ReResolvedNextHopDoesNotOverwriteANewerPath) {
  const std::string p = "203.0.113.0/24";
  const std::string nh = NextAddress();
  auto via = [&](const std::string& path, uint32_t origin) {
    auto u = Update(ebgp_, p, path, origin);
    u["next_hop"] = nh;
    return u;
  };
  Batch({via("65100 65200", 65200)});
  ASSERT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr AND "
                  "next_hop_device_id IS NULL",
                  store::postgres::Args(s_.as_id, p)),
            1);
  // Writes to the best paths wait while reads go on.
  auto holder = store::postgres::testing::OpenStore(url_);
  ASSERT_TRUE(holder);
  std::promise<void> locked;
  std::atomic<bool> release{false};
  std::thread lock_thread([&] {
    auto st = holder->WithTx(bg, [&](store::Store& tx) -> Status {
      auto& pg = dynamic_cast<store::postgres::Store&>(tx);
      if (auto l = pg.Exec(bg, "LOCK TABLE bgp_best_path IN SHARE MODE", {}); !l) return Fail(l.error());
      locked.set_value();
      for (int i = 0; i < 300 && !release; ++i) (void)pg.Exec(bg, "SELECT pg_sleep(0.1)", {});
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  locked.get_future().wait();
  BatchQueued({via("65100 65300", 65300)});  // the newer path, held back by the lock
  ASSERT_TRUE(SomeoneWaitsForALock());
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO interface (device_id, ip_address, mask) VALUES ($1::uuid, $2::inet, "
                           "'255.255.255.255')",
                           store::postgres::Args(s_.device2, nh)));
  const auto reResolved = [&] {
    return writer_->Matching({"re-resolved previously unresolved BGP next-hops after topology refresh"}).size();
  };
  const size_t before = reResolved();
  engine_->refreshNextHops(bg);
  // The re-resolution read the old row and has handed its result on (or waits to
  // write it beside the held-back batch).
  EXPECT_TRUE(Eventually([&] {
    return reResolved() > before ||
           Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock'",
                 {}) >= 2;
  }));
  release = true;
  lock_thread.join();
  ASSERT_TRUE(Eventually([&] { return reResolved() > before; })) << writer_->All();
  engine_->flushBGPWrites();
  auto rows = store_->Query(bg,
                            "SELECT as_path, COALESCE(next_hop_device_id::text, '') FROM bgp_best_path "
                            "WHERE as_id = $1::uuid AND prefix = $2::cidr",
                            store::postgres::Args(s_.as_id, p));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  std::string path, device;
  ASSERT_TRUE((*rows)[0].Scan(path, device));
  EXPECT_EQ(path, "65100 65300") << "the newer path was overwritten";
  EXPECT_EQ(device, s_.device2);
}

// A next-hop look-up that meets a stalled database gives up at its own deadline: the
// batch is stored while the table is still locked (its path without a next-hop
// device), and the failure is not remembered as "no such address", so the same next
// hop resolves once the database answers again.
TEST_F(BGPEngineDB, NextHopLookupGivesUpOnAStalledDatabase) {
  const std::string nh = NextAddress();
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO interface (device_id, ip_address, mask) VALUES ($1::uuid, $2::inet, "
                           "'255.255.255.255')",
                           store::postgres::Args(s_.device2, nh)));
  auto holder = store::postgres::testing::OpenStore(url_);
  ASSERT_TRUE(holder);
  std::promise<void> locked;
  std::atomic<bool> done{false}, held{true};
  std::thread lock_thread([&] {
    auto s = holder->WithTx(bg, [&](store::Store& tx) -> Status {
      auto& pg = dynamic_cast<store::postgres::Store&>(tx);
      if (auto l = pg.Exec(bg, "LOCK TABLE interface IN ACCESS EXCLUSIVE MODE", {}); !l) return Fail(l.error());
      locked.set_value();
      // Held until the batch is through, or 30 s at most, far past a look-up's deadline.
      for (int i = 0; i < 150 && !done; ++i) (void)pg.Exec(bg, "SELECT pg_sleep(0.2)", {});
      held = false;
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
  });
  locked.get_future().wait();
  const size_t negatives = engine_->nhResolver()->negativeCount();
  auto u = Update(ebgp_, "192.0.2.0/26", "65100 65200", 65200);
  u["next_hop"] = nh;
  Batch({u});
  const bool returned_while_locked = held.load();
  done = true;
  lock_thread.join();
  EXPECT_TRUE(returned_while_locked) << "the batch waited for the locked table";
  const std::string q = "SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = '192.0.2.0/26' AND "
                        "next_hop_device_id IS NULL";
  EXPECT_EQ(Rows(q), 1);
  EXPECT_EQ(engine_->nhResolver()->negativeCount(), negatives);
  // The database answers again: the next announcement finds the next hop's device.
  u["as_path"] = "65100 65300";
  u["origin_as"] = 65300;
  Batch({u});
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = '192.0.2.0/26' AND "
                  "next_hop_device_id = $2::uuid",
                  store::postgres::Args(s_.as_id, s_.device2)),
            1)
      << writer_->All();
}

// A peer's new path writes its own RIB row and the rows whose selection turned, not
// every other peer's row of the prefix again. A row's version (xmin) tells whether
// it was written.
TEST_F(BGPEngineDB, NewPathWritesOnlyTheRowsThatChange) {
  const std::string p = "192.0.2.64/26";
  const auto worse = Peer(s_, NextAddress(), s_.device, "ipv4", "ebgp", 65300);
  auto version = [&](const store::BGPPeer& peer) {
    auto row = store_->QueryRow(bg,
                                "SELECT xmin::text || '/' || is_best::text FROM bgp_rib_entry WHERE peer_id = $1::uuid "
                                "AND prefix = $2::cidr",
                                store::postgres::Args(peer.ID, p));
    std::string v;
    if (row) (void)row->Scan(v);
    return v;
  };
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  const std::string first = version(ebgp_);
  ASSERT_NE(first, "");
  EXPECT_TRUE(first.ends_with("/true"));
  // A longer path from another peer: only its own row is written.
  Batch({Update(worse, p, "65300 65400 65200", 65200)});
  EXPECT_EQ(version(ebgp_), first);
  const std::string worse_first = version(worse);
  EXPECT_TRUE(worse_first.ends_with("/false")) << worse_first;
  // An iBGP path with a higher local preference wins: the earlier best's row is
  // written again with its flag down; the other loser's row stays as it was.
  Batch({Update(ibgp_, p, "65200", 65200)});
  const std::string now = version(ebgp_);
  EXPECT_NE(now, first);
  EXPECT_TRUE(now.ends_with("/false")) << now;
  EXPECT_TRUE(version(ibgp_).ends_with("/true"));
  EXPECT_EQ(version(worse), worse_first);
  // The same path announced again (a new session's dump) is written again.
  Batch({Update(worse, p, "65300 65400 65200", 65200)});
  EXPECT_NE(version(worse), worse_first);
}

TEST_F(BGPEngineDB, FailedWriteIsRetriedByTheNextChange) {
  const std::string p = "192.0.2.128/25";
  // A constraint the row breaks: the store refuses the write for good.
  const std::string cname = "test_refuse_" + std::to_string(getpid());
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path ADD CONSTRAINT " + cname + " CHECK (prefix <> '" + p +
                                   "'::cidr) NOT VALID",
                           {}));
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  EXPECT_EQ(engine_->bgpPersistFailures(), 1u);
  EXPECT_FALSE(writer_->Matching({"failed to persist BGP best-path deltas"}).empty());
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path DROP CONSTRAINT " + cname, {}));
  // The same path announced again: memory had dropped the unwritten selection, so it
  // is written now.
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  EXPECT_EQ(engine_->bgpPersistFailures(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr",
                  store::postgres::Args(s_.as_id, p)),
            1);
}

// Batches queued behind a write that waits are committed after it, together, with
// the effect they have one after another: a withdrawal after an announcement leaves
// nothing, a newer path replaces an older one.
TEST_F(BGPEngineDB, QueuedBatchesCommitInTheirOrder) {
  const std::string p0 = "192.0.2.0/26", p1 = "198.51.100.0/25", p2 = "198.51.100.128/25", p3 = "203.0.113.0/24";
  {
    TableLock lock(url_, "bgp_best_path");
    BatchQueued({Update(ebgp_, p0, "65100 65200", 65200)});
    ASSERT_TRUE(SomeoneWaitsForALock());
    // These three wait behind p0's write and then share one transaction.
    BatchQueued({Update(ebgp_, p1, "65100 65200", 65200), Update(ebgp_, p2, "65100 65200", 65200)});
    BatchQueued({Update(ebgp_, p1, "", 0, true), Update(ebgp_, p2, "65100 65300", 65300)});
    BatchQueued({Update(ebgp_, p3, "65100 65400", 65400)});
    // The batches returned while their writes wait: nothing is stored yet.
    EXPECT_EQ(RIBRows(ebgp_, p0), 0);
    EXPECT_EQ(RIBRows(ebgp_, p2), 0);
  }
  engine_->flushBGPWrites();
  EXPECT_EQ(engine_->bgpPersistFailures(), 0u) << writer_->All();
  EXPECT_EQ(BestPaths(p0), 1);
  EXPECT_EQ(BestPaths(p1), 0);
  EXPECT_EQ(RIBRows(ebgp_, p1), 0);
  EXPECT_EQ(BestPaths(p2, "65100 65300"), 1);
  EXPECT_EQ(BestPaths(p2), 1);
  EXPECT_EQ(RIBRows(ebgp_, p2, "65100 65300"), 1);
  EXPECT_EQ(RIBRows(ebgp_, p2), 1);
  EXPECT_EQ(BestPaths(p3, "65100 65400"), 1);
  EXPECT_EQ(RIBRows(ebgp_, p3), 1);
}

// Two workers computing batches of one scope at once (two targets of one router, each
// on its own worker) hand their writes over in the order the scope computed them: the
// stored best paths and RIB rows end as the last computation left them, whatever the
// interleaving, also while the writes wait and share transactions.
TEST_F(BGPEngineDB, TwoWorkersOfOneScopeCommitInComputationOrder) {
  store::BMPTarget t2;
  t2.Name = Unique("bmp");
  t2.RouterIP = NextAddress();
  t2.ASID = s_.as_id;
  t2.RoutingDomainID = s_.rd_id;
  t2.DeviceID = s_.device;
  t2.RIBMode = "adj_rib_in_pre";
  t2.Enabled = true;
  t2.HistoryMode = "best_path";
  ASSERT_TRUE(store_->CreateBMPTarget(bg, t2));
  store::BGPPeer other;
  other.DeviceID = s_.device;
  other.ASID = s_.as_id;
  other.PeerIP = NextAddress();
  other.PeerAS = 65300;
  other.PeerType = "ebgp";
  other.AddressFamily = "ipv4";
  other.State = "up";
  other.BMPTargetID = t2.ID;
  ASSERT_TRUE(store_->UpsertBGPPeer(bg, other));

  std::vector<std::string> prefixes;
  for (int i = 0; i < 40; ++i) prefixes.push_back(fmt::format("100.70.{}.0/24", i));
  // Round r of a peer offers every prefix with a path of `len` hops; the shorter wins.
  auto path = [](uint32_t first, int len) {
    std::string p = std::to_string(first);
    for (int i = 1; i < len; ++i) p += " " + std::to_string(64900 + i);
    return p;
  };
  auto send = [&](const store::BGPPeer& peer, const std::string& target, int len) {
    std::vector<nlohmann::json> ups;
    for (const auto& p : prefixes) ups.push_back(Update(peer, p, path(peer.PeerAS, len), 64900 + len - 1));
    nlohmann::json b = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", target},
                        {"updates", ups}};
    engine_->handleBGPRIBUpdate(bg, b.dump());
  };
  // The stored best path of every prefix is the one the engine holds after the round.
  auto stored_equals_held = [&]() -> std::string {
    for (const auto& p : prefixes) {
      std::string held;
      {
        auto scope = engine_->bgpScopeOf(s_.as_id, s_.rd_id, p);
        std::lock_guard l(scope->mu);
        if (const auto* sel = scope->findBestPath(p, s_.device)) held = sel->path->ASPath.str();
      }
      auto rows = store_->Query(bg,
                                "SELECT as_path FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr AND "
                                "device_id = $3::uuid",
                                store::postgres::Args(s_.as_id, p, s_.device));
      std::string stored = "(none)";
      if (rows && rows->size() == 1) {
        EXPECT_TRUE((*rows)[0].Scan(stored));
      }
      if (stored != held) return p + ": stored " + stored + ", held " + held;
    }
    return "";
  };
  // Each round both send at once; even rounds favour ebgp_ (2 hops against 4), odd
  // ones `other`, so each computation may hand the selection over and the last one
  // computed decides. The last round leaves ebgp_ with 2 hops and `other` with 3.
  constexpr int kRounds = 40;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "writes wait behind a lock" : "writes go at once");
    std::optional<TableLock> lock;
    if (pass == 0) lock.emplace(url_, "bgp_best_path");
    for (int r = 0; r < kRounds; ++r) {
      const bool last = r == kRounds - 1;
      std::atomic<int> ready{0};
      auto go = [&](const store::BGPPeer& peer, const std::string& target, int len) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        send(peer, target, len);
      };
      std::thread a(go, std::cref(ebgp_), s_.target, last ? 2 : (r % 2 ? 4 : 2));
      std::thread b(go, std::cref(other), t2.ID, last ? 3 : (r % 2 ? 2 : 4));
      a.join();
      b.join();
      if (pass == 1) {
        engine_->flushBGPWrites();
        const std::string diff = stored_equals_held();
        ASSERT_EQ(diff, "") << "round " << r;
      }
    }
    if (lock) lock->Release();
    engine_->flushBGPWrites();
    ASSERT_EQ(stored_equals_held(), "");
    EXPECT_EQ(engine_->bgpPersistFailures(), 0u) << writer_->All();
    const std::string want_best = path(ebgp_.PeerAS, 2), want_other = path(other.PeerAS, 3);
    EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND device_id = $2::uuid AND "
                    "prefix <<= '100.70.0.0/16' AND as_path = $3 AND source_peer_id = $4::uuid",
                    store::postgres::Args(s_.as_id, s_.device, want_best, ebgp_.ID)),
              static_cast<int64_t>(prefixes.size()));
    for (const auto& [peer, want] : {std::pair{&ebgp_, want_best}, std::pair{&other, want_other}}) {
      EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix <<= '100.70.0.0/16' "
                      "AND as_path = $2",
                      store::postgres::Args(peer->ID, want)),
                static_cast<int64_t>(prefixes.size()))
          << peer->PeerIP;
    }
  }
}

// Batches that share a transaction share its failure: none of their rows is stored,
// each counts as a failed write, and each one's selections leave memory, so that
// announcing the same paths again writes them.
TEST_F(BGPEngineDB, AFailedSharedWriteRepairsEveryBatchInIt) {
  // Three prefixes of one write lane (the hash modulo the writer's eight lanes): the
  // second and third wait behind the first's write, in that lane's queue.
  std::vector<std::string> lane;
  for (int i = 0; lane.size() < 3 && i < 64; ++i) {
    const std::string p = fmt::format("198.51.100.{}/30", 4 * i);
    if (lane.empty() || FNV1a32(p) % 8 == FNV1a32(lane[0]) % 8) lane.push_back(p);
  }
  ASSERT_EQ(lane.size(), 3u);
  const std::string p0 = lane[0], p1 = lane[1], p2 = lane[2];
  const std::string cname = "test_refuse_shared_" + std::to_string(getpid());
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path ADD CONSTRAINT " + cname + " CHECK (prefix <> '" + p2 +
                                   "'::cidr) NOT VALID",
                           {}));
  {
    TableLock lock(url_, "bgp_best_path");
    BatchQueued({Update(ebgp_, p0, "65100 65200", 65200)});
    ASSERT_TRUE(SomeoneWaitsForALock());
    // Both wait behind p0's write and go in one transaction, which p2 fails.
    BatchQueued({Update(ebgp_, p1, "65100 65200", 65200)});
    BatchQueued({Update(ebgp_, p2, "65100 65200", 65200)});
  }
  engine_->flushBGPWrites();
  EXPECT_EQ(engine_->bgpPersistFailures(), 2u);
  EXPECT_EQ(BestPaths(p0), 1);
  EXPECT_EQ(BestPaths(p1), 0);
  EXPECT_EQ(RIBRows(ebgp_, p1), 0);
  EXPECT_EQ(BestPaths(p2), 0);
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path DROP CONSTRAINT " + cname, {}));
  Batch({Update(ebgp_, p1, "65100 65200", 65200)});
  Batch({Update(ebgp_, p2, "65100 65200", 65200)});
  EXPECT_EQ(engine_->bgpPersistFailures(), 2u);
  EXPECT_EQ(BestPaths(p1), 1);
  EXPECT_EQ(RIBRows(ebgp_, p1), 1);
  EXPECT_EQ(BestPaths(p2), 1);
}

// A write goes as several transactions at once, one per write lane (group of
// prefixes): a group that fails loses its own prefixes only (their best paths and RIB
// rows together), and only their selections leave memory.
TEST_F(BGPEngineDB, ALargeWriteFailsByPrefixGroup) {
  constexpr uint32_t kPrefixes = 4200;  // best paths and RIB rows: some in every lane
  auto prefix = [](uint32_t i) { return fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256); };
  const std::string refused = prefix(17);
  const std::string cname = "test_refuse_group_" + std::to_string(getpid());
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path ADD CONSTRAINT " + cname + " CHECK (prefix <> '" +
                                   refused + "'::cidr) NOT VALID",
                           {}));
  std::vector<nlohmann::json> updates;
  for (uint32_t i = 0; i < kPrefixes; ++i) updates.push_back(Update(ebgp_, prefix(i), "65100 65200", 65200));
  // The prefixes that share the refused one's group: the hash modulo the writer's
  // eight lanes.
  std::set<std::string> lost;
  for (uint32_t i = 0; i < kPrefixes; ++i) {
    if (FNV1a32(prefix(i)) % 8 == FNV1a32(refused) % 8) lost.insert(prefix(i));
  }
  ASSERT_GT(lost.size(), 1u);
  ASSERT_LT(lost.size(), kPrefixes);
  Batch(updates);
  EXPECT_EQ(engine_->bgpPersistFailures(), 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid"),
            static_cast<int64_t>(kPrefixes - lost.size()));
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)),
            static_cast<int64_t>(kPrefixes - lost.size()));
  EXPECT_EQ(BestPaths(refused), 0);
  EXPECT_EQ(RIBRows(ebgp_, refused), 0);
  EXPECT_EQ(BestPaths(*lost.begin()), 0);
  EXPECT_EQ(RIBRows(ebgp_, *lost.rbegin()), 0);

  // The same announcements again: what committed is unchanged and not written again,
  // the lost group is written now.
  ASSERT_TRUE(store_->Exec(bg, "ALTER TABLE bgp_best_path DROP CONSTRAINT " + cname, {}));
  SubjectRecorder diffs(*bus_, "lantix.bgp.diff");
  Batch(updates);
  EXPECT_EQ(engine_->bgpPersistFailures(), 1u);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid"), static_cast<int64_t>(kPrefixes));
  EXPECT_EQ(BestPaths(refused), 1);
  EXPECT_EQ(RIBRows(ebgp_, refused), 1);
  // The diff counts the rewritten selections only: those of the lost group.
  ASSERT_TRUE(Eventually([&] { return !diffs.All().empty(); }));
  EXPECT_EQ(diffs.All()[0]["changes"][0]["prefix_count_change"], static_cast<int64_t>(lost.size()));
}

// A peer down waits for the writes queued before it, so its purge of the peer's RIB
// rows comes after them; and the engine's end writes what is still queued.
TEST_F(BGPEngineDB, PeerDownAndShutdownComeAfterQueuedWrites) {
  const std::string p1 = "198.51.100.0/24", p2 = "203.0.113.0/24";
  PeerEvent(ebgp_, "up");
  {
    TableLock lock(url_, "bgp_best_path");
    BatchQueued({Update(ebgp_, p1, "65100 65200", 65200)});
    ASSERT_TRUE(SomeoneWaitsForALock());
    std::thread down([&] { PeerEvent(ebgp_, "down"); });
    lock.Release();
    down.join();
  }
  engine_->flushBGPWrites();  // nothing is left queued; a write queued past the purge would land now
  EXPECT_EQ(engine_->bgpPersistFailures(), 0u) << writer_->All();
  EXPECT_EQ(RIBRows(ebgp_, p1), 0);
  EXPECT_EQ(BestPaths(p1), 0);

  {
    TableLock lock(url_, "bgp_best_path");
    BatchQueued({Update(ibgp_, p2, "65200", 65200)});
    ASSERT_TRUE(SomeoneWaitsForALock());
    std::thread end([&] { engine_.reset(); });
    // Gives the destructor time to reach the writer; either way the row must be stored.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock.Release();
    end.join();
  }
  EXPECT_EQ(BestPaths(p2), 1);
  EXPECT_EQ(RIBRows(ibgp_, p2), 1);
}

TEST_F(BGPEngineDB, MovedTargetLeavesNothingBehind) {
  const std::string p = "203.0.113.0/24";
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  ASSERT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE device_id = $1::uuid", store::postgres::Args(s_.device)), 1);
  const std::string other = AddDevice();
  ASSERT_TRUE(store_->UpdateBMPTargetDeviceID(bg, s_.target, other));
  engine_->handleBMPTargetUpdated(nlohmann::json{{"id", s_.target}}.dump());
  Batch({Update(ebgp_, "198.51.100.0/24", "65100 65200", 65200)});
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE device_id = $1::uuid", store::postgres::Args(s_.device)), 0);
  // The old path left the candidate tables: only the new batch's prefix is held.
  auto holds = [&](const std::string& prefix) {
    auto scope = engine_->bgpScopeOf(s_.as_id, s_.rd_id, prefix);
    std::lock_guard lock(scope->mu);
    return scope->holdsPrefix(prefix);
  };
  EXPECT_FALSE(holds(p));
  EXPECT_TRUE(holds("198.51.100.0/24"));
}

TEST_F(BGPEngineDB, UnlinkedTargetStoresNothingAndSyncSweepsStaleRows) {
  const std::string p = "203.0.113.0/24";
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  ASSERT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)), 1);
  // A completed dump of a session that began after the row was written removes it.
  ASSERT_TRUE(store_->UpdateBMPTargetState(bg, s_.target, "connected", std::nullopt));
  const int64_t start = Now().time_since_epoch().count();
  engine_->handleBGPSync(bg, nlohmann::json{{"type", "bgp.rib.sync"}, {"target_id", s_.target},
                                            {"session_start", start}}.dump());
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)), 0);
  EXPECT_FALSE(writer_->Matching({"reconciled RIB entries against completed dump"}).empty());

  ASSERT_TRUE(store_->UpdateBMPTargetDeviceID(bg, s_.target, std::nullopt));
  engine_->handleBMPTargetUpdated("{}");
  Batch({Update(ebgp_, "198.51.100.0/24", "65100 65200", 65200)});
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND prefix = '198.51.100.0/24'",
                  store::postgres::Args(ebgp_.ID)),
            0);
  EXPECT_FALSE(writer_->Matching({"BMP target has no linked device_id"}).empty());
}

// The End-of-RIB sweep judges rows by the session's start as the database saw it, so
// a BMP host whose clock runs ahead or behind (session_start in its own clock) neither
// sweeps the rows its dump refreshed nor keeps the ones it did not.
// A worker joins a run of one subject's batches into one: the result must be that of
// the batches one by one, in their order (a path replaced, withdrawn and announced
// again within the run; a better path that comes and goes).
TEST_F(BGPEngineDB, ARunOfBatchesEndsAsTheBatchesOneByOne) {
  const std::string p1 = "203.0.113.0/24", p2 = "198.51.100.0/24";
  const std::vector<std::vector<nlohmann::json>> batches = {
      {Update(ebgp_, p1, "65100 65200", 65200)},
      {Update(ibgp_, p1, "65300", 65300)},  // local preference 200: the better path
      {Update(ebgp_, p2, "65100 65200", 65200)},
      {Update(ibgp_, p1, "", 0, true)},
      {Update(ebgp_, p2, "", 0, true)},
      {Update(ebgp_, p2, "65100 65300", 65300), Update(ebgp_, p1, "65100 65201", 65201)},
  };
  std::vector<bgpWork> run;
  for (const auto& u : batches) {
    nlohmann::json b = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                        {"updates", u}};
    run.push_back(bgpWork{"lantix.bgp.rib.n.65000.r", b.dump()});
  }
  engine_->handleBGPRIBRun(bg, run);
  engine_->flushBGPWrites();
  EXPECT_EQ(RIBRows(ibgp_, p1), 0);
  EXPECT_EQ(RIBRows(ebgp_, p1, "65100 65201"), 1);
  EXPECT_EQ(RIBRows(ebgp_, p1), 1);
  EXPECT_EQ(RIBRows(ebgp_, p2, "65100 65300"), 1);
  EXPECT_EQ(RIBRows(ebgp_, p2), 1);
  EXPECT_EQ(BestPaths(p1, "65100 65201"), 1);
  EXPECT_EQ(BestPaths(p1), 1);
  EXPECT_EQ(BestPaths(p2, "65100 65300"), 1);
  EXPECT_EQ(BestPaths(p2), 1);
}

// A scope's tables cut into prefix groups, the groups of each batch worked at once,
// end as one group working every batch alone would: random runs of announcements,
// replacements and withdrawals of three peers (a prefix several times within a batch
// and within a run), with peers going down and up between runs, leave the same best
// paths and RIB rows.
TEST_F(BGPEngineDB, PrefixGroupsEndAsOneGroupWould) {
  const store::BGPPeer third = Peer(s_, NextAddress(), s_.device, "ipv4", "ebgp", 65300);
  const std::vector<const store::BGPPeer*> peers = {&ebgp_, &ibgp_, &third};
  const std::string best_rows =
      "SELECT COALESCE(string_agg(r, E'\\n' ORDER BY r), '') FROM (SELECT concat_ws(' ', prefix, device_id, "
      "next_hop, next_hop_device_id, as_path, local_pref, source_peer_id, ecmp_count, deciding_step, igp_metric) "
      "AS r FROM bgp_best_path WHERE as_id = $1::uuid) t";
  const std::string rib_rows =
      "SELECT COALESCE(string_agg(r, E'\\n' ORDER BY r), '') FROM (SELECT concat_ws(' ', e.peer_id, e.prefix, "
      "e.path_id, e.as_path, e.is_best, e.igp_metric) AS r FROM bgp_rib_entry e JOIN bgp_peer p ON p.id = e.peer_id "
      "WHERE p.as_id = $1::uuid) t";
  auto text = [&](const std::string& sql) {
    auto row = store_->QueryRow(bg, sql, store::postgres::Args(s_.as_id));
    std::string out;
    EXPECT_TRUE(row && row->Scan(out));
    return out;
  };
  for (uint32_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    struct step {
      std::vector<bgpWork> run;
      const store::BGPPeer* bounce = nullptr;  // goes down and up after the run
    };
    std::vector<step> script;
    for (int r = 0; r < 14; ++r) {
      step st;
      const int batches = 1 + static_cast<int>(rng() % 6);
      for (int b = 0; b < batches; ++b) {
        std::vector<nlohmann::json> ups;
        const int n = 1 + static_cast<int>(rng() % 80);
        for (int i = 0; i < n; ++i) {
          const std::string prefix = fmt::format("10.{}.{}.0/24", 200 + rng() % 2, rng() % 100);
          const store::BGPPeer& peer = *peers[rng() % peers.size()];
          if (rng() % 4 == 0) {
            ups.push_back(Update(peer, prefix, "", 0, true));
            continue;
          }
          std::string path = peer.PeerType == "ibgp" ? "" : std::to_string(peer.PeerAS);
          const int len = 1 + static_cast<int>(rng() % 3);
          uint32_t origin = 0;
          for (int k = 0; k < len; ++k) {
            origin = 64600 + rng() % 5;
            path += (path.empty() ? "" : " ") + std::to_string(origin);
          }
          ups.push_back(Update(peer, prefix, path, origin));
        }
        nlohmann::json batch = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())},
                                {"target_id", s_.target}, {"updates", ups}};
        st.run.push_back(bgpWork{"lantix.bgp.rib.n.65000.r", batch.dump()});
      }
      if (rng() % 5 == 0) st.bounce = peers[rng() % peers.size()];
      script.push_back(std::move(st));
    }
    auto play = [&](size_t groups) -> std::pair<std::string, std::string> {
      engine_ = NewEngine(*bus_, *store_, nullptr, 90, logger_);
      auto r = std::make_unique<NextHopResolver>(*store_, logger_);
      EXPECT_TRUE(r->Load(bg));
      engine_->setNHResolver(std::move(r));
      engine_->SetBGPShards(groups);
      for (const auto* p : peers) PeerEvent(*p, "up");
      for (const auto& st : script) {
        engine_->handleBGPRIBRun(bg, st.run);
        if (st.bounce) {
          PeerEvent(*st.bounce, "down");
          PeerEvent(*st.bounce, "up");
        }
      }
      engine_->flushBGPWrites();
      EXPECT_EQ(engine_->bgpPersistFailures(), 0u);
      auto out = std::make_pair(text(best_rows), text(rib_rows));
      engine_.reset();
      EXPECT_TRUE(store_->Exec(bg, "DELETE FROM bgp_best_path WHERE as_id = $1::uuid", store::postgres::Args(s_.as_id)));
      EXPECT_TRUE(store_->Exec(bg,
                               "DELETE FROM bgp_rib_entry e USING bgp_peer p WHERE p.id = e.peer_id AND "
                               "p.as_id = $1::uuid",
                               store::postgres::Args(s_.as_id)));
      return out;
    };
    const auto alone = play(1);
    ASSERT_FALSE(alone.first.empty());
    ASSERT_FALSE(alone.second.empty());
    for (size_t groups : {4u, 3u}) {
      SCOPED_TRACE(::testing::Message() << groups << " prefix groups");
      const auto cut = play(groups);
      EXPECT_EQ(cut.first, alone.first);
      EXPECT_EQ(cut.second, alone.second);
    }
  }
}

// What a worker does between batches waits for every prefix group of the batches
// before it and for their writes: a Peer Down and an End-of-RIB queued behind batches
// whose writes are held remove the downed peer's rows after those writes, and the
// sweep removes only the rows the dump did not refresh.
TEST_F(BGPEngineDB, PeerDownAndEndOfRIBWaitForEveryGroupOfTheBatchesBefore) {
  constexpr int kPrefixes = 240;
  auto prefix = [](int i) { return fmt::format("10.{}.{}.0/24", 210 + i / 200, i % 200); };
  // The earlier session: every prefix from the eBGP peer.
  std::vector<nlohmann::json> all;
  for (int i = 0; i < kPrefixes; ++i) all.push_back(Update(ebgp_, prefix(i), "65100 65200", 65200));
  Batch(all);
  ASSERT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)),
            kPrefixes);
  // A new session starts; its dump refreshes the first 200 prefixes only.
  ASSERT_TRUE(store_->UpdateBMPTargetState(bg, s_.target, "connected", std::nullopt));
  constexpr int kRefreshed = 200;
  auto [ctx, cancel] = Context::WithCancel(bg);
  engine_->startBGPWorkers(ctx);
  const std::string rib = "lantix.bgp.rib.n.65000.r";
  auto batch = [&](std::vector<nlohmann::json> ups) {
    return nlohmann::json{{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())},
                          {"target_id", s_.target}, {"updates", std::move(ups)}}
        .dump();
  };
  {
    TableLock lock(url_, "bgp_best_path");
    engine_->dispatchBGP(ctx, "lantix.bgp.peer.n.65000.r",
                         nlohmann::json{{"type", "bgp.peer.state"}, {"timestamp", FormatRFC3339(Now())},
                                        {"target_id", s_.target}, {"peer_ip", ibgp_.PeerIP},
                                        {"peer_as", ibgp_.PeerAS}, {"state", "up"}}
                             .dump());
    for (int b = 0; b < kRefreshed; b += 20) {
      std::vector<nlohmann::json> ups;
      for (int i = b; i < b + 20; ++i) {
        ups.push_back(Update(ebgp_, prefix(i), "65100 65201", 65201));
        ups.push_back(Update(ibgp_, prefix(i), "65300", 65300));
      }
      engine_->dispatchBGP(ctx, rib, batch(std::move(ups)));
    }
    engine_->dispatchBGP(ctx, "lantix.bgp.peer.n.65000.r",
                         nlohmann::json{{"type", "bgp.peer.state"}, {"timestamp", FormatRFC3339(Now())},
                                        {"target_id", s_.target}, {"peer_ip", ibgp_.PeerIP},
                                        {"peer_as", ibgp_.PeerAS}, {"state", "down"}}
                             .dump());
    engine_->dispatchBGP(ctx, "lantix.bgp.sync.n.65000.r",
                         nlohmann::json{{"type", "bgp.rib.sync"}, {"target_id", s_.target},
                                        {"session_start", Now().time_since_epoch().count()}}
                             .dump());
    ASSERT_TRUE(SomeoneWaitsForALock());
    // Held writes: nothing of the new session is stored, and nothing was swept.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(writer_->Matching({"BGP End-of-RIB sync complete"}).empty());
    EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)),
              kPrefixes);
  }
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"reconciled RIB entries against completed dump"}).empty(); }))
      << writer_->All();
  cancel();
  engine_.reset();
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid AND as_path = '65100 65201'",
                  store::postgres::Args(ebgp_.ID)),
            kRefreshed);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ebgp_.ID)),
            kRefreshed);
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_rib_entry WHERE peer_id = $1::uuid", store::postgres::Args(ibgp_.ID)), 0);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND as_path = '65100 65201'"), kRefreshed);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid"), kPrefixes);
}

TEST_F(BGPEngineDB, SyncSweepKeepsToTheDatabasesClock) {
  using namespace std::chrono_literals;
  const std::string stale = "203.0.113.0/24", fresh = "198.51.100.0/24";
  for (const std::chrono::seconds offset : {-600s, -1s, 0s, 1s, 600s}) {
    SCOPED_TRACE(::testing::Message() << "BMP host clock off by " << offset.count() << " s");
    Batch({Update(ebgp_, stale, "65100 65200", 65200), Update(ebgp_, fresh, "65100 65200", 65200)});
    // The session begins (the server records the connection), then its dump refreshes
    // one of the two rows.
    ASSERT_TRUE(store_->UpdateBMPTargetState(bg, s_.target, "connected", std::nullopt));
    Batch({Update(ebgp_, fresh, "65100 65200", 65200)});
    auto target = store_->GetBMPTarget(bg, s_.target);
    ASSERT_TRUE(target && target->LastConnected);
    const int64_t host_start = (target->LastConnected->time_since_epoch() + offset).count();
    engine_->handleBGPSync(bg, nlohmann::json{{"type", "bgp.rib.sync"}, {"target_id", s_.target},
                                              {"session_start", host_start}}.dump());
    EXPECT_EQ(RIBRows(ebgp_, stale), 0) << "stale row kept";
    EXPECT_EQ(RIBRows(ebgp_, fresh), 1) << "fresh row swept";
    EXPECT_EQ(BestPaths(fresh), 1);
  }
}

TEST_F(BGPEngineDB, SeedingClosesOrphansAfterRestart) {
  const std::string p = "203.0.113.0/24";
  Batch({Update(ebgp_, p, "65100 65200", 65200)});
  ASSERT_EQ(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL"), 1);
  // The live row goes while no engine records it (as across a restart).
  ASSERT_TRUE(store_->DeleteBGPBestPath(bg, s_.as_id, s_.rd_id, p, s_.device));
  engine_->bgpHistory()->seedFromLive(bg);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL"), 0);
  EXPECT_FALSE(writer_->Matching({"D-SEED: BGP best-path history reconciled from live table"}).empty());
}

TEST_F(BGPEngineDB, NextHopResolverNegativeCacheAndCosts) {
  auto* r = engine_->nhResolver();
  auto [dev, ok] = r->Resolve(bg, nhRouter_);
  EXPECT_TRUE(ok);
  EXPECT_EQ(dev, s_.device2);
  // IPv4-mapped IPv6 is the IPv4 address.
  EXPECT_EQ(r->Resolve(bg, "::ffff:" + nhRouter_).first, s_.device2);
  EXPECT_EQ(r->IGPCost(bg, s_.device, s_.device2), 10);
  EXPECT_EQ(r->IGPCost(bg, s_.device, s_.device), 0);
  EXPECT_EQ(r->IGPCost(bg, s_.device, AddDevice()), -1);
  const size_t before = r->negativeCount();
  EXPECT_FALSE(r->Resolve(bg, "100.64.77.1").second);
  EXPECT_EQ(r->negativeCount(), before + 1);
  // A cancelled look-up is a failure, not a "no row": nothing is remembered.
  auto [cctx, cancel] = Context::WithCancel(bg);
  cancel();
  EXPECT_FALSE(r->Resolve(cctx, "100.64.77.2").second);
  EXPECT_EQ(r->negativeCount(), before + 1);
}

// The running engine: the bus subscription, the worker queues and the history
// recorders started by Run carry a batch published on the bus into the tables.
TEST_F(BGPEngineDB, RunRoutesBusBatchesThroughTheWorkers) {
  std::vector<Option> options;
  // Reverse DNS stays on this host (nothing listens on the discard port).
  if (auto r = NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.push_back(WithReverseResolver(*r));
  engine_ = NewEngine(*bus_, *store_, nullptr, 90, logger_, options);
  engine_->SetBGPHistoryConfig(true, std::chrono::seconds(1), 1000000, 0);
  auto [ctx, cancel] = Context::WithCancel(bg);
  Status run = Ok();
  std::thread runner([&, c = ctx] { run = engine_->Run(c); });
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"engine started"}).empty(); })) << writer_->All();
  EXPECT_FALSE(writer_->Matching({"BGP worker pool started"}).empty());
  const std::string p = "203.0.113.0/24";
  nlohmann::json b = {{"type", "bgp.rib.update"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                      {"updates", {Update(ebgp_, p, "65100 65200", 65200)}}};
  ASSERT_TRUE(bus_->Publish("lantix.bgp.stats.n.65000.r", "{\"target_id\":\"" + s_.target + "\"}"));
  ASSERT_TRUE(bus_->Publish("lantix.bgp.rib.n.65000.r", b.dump()));
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND prefix = $2::cidr",
                 store::postgres::Args(s_.as_id, p)) == 1;
  })) << writer_->All();
  // The next-hop resolver built by Run resolved the next hop to the area's router.
  EXPECT_EQ(Count("SELECT count(*) FROM bgp_best_path WHERE as_id = $1::uuid AND next_hop_device_id = $2::uuid",
                  store::postgres::Args(s_.as_id, s_.device2)),
            1);
  // With a 1 s debounce window the interval arrives after the flush loop's tick, or
  // at the latest with the final flush of the shutdown.
  cancel();
  runner.join();
  EXPECT_TRUE(run);
  EXPECT_EQ(Rows("SELECT count(*) FROM bgp_best_path_history WHERE as_id = $1::uuid AND valid_to IS NULL"), 1);
  EXPECT_EQ(engine_->bgpMessagesHandled(), 1u);
}

}  // namespace
}  // namespace lantix::engine
