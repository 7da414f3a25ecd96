// The held candidate records: one copy per distinct record, shared across prefixes,
// and the selections and RIB rows of a scope whose prefixes share them, against a
// plain model that keeps every path as its own record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "internal/engine/bgp_state.h"

namespace lantix::engine {
namespace {

using bgppath::BGPCandidate;

BGPCandidate Record() {
  BGPCandidate c;
  c.PeerIP = "192.0.2.1";
  c.NextHop = "198.51.100.1";
  c.ASPath = "65100 65200";
  c.ASPathLen = 2;
  c.PeerType = "ebgp";
  c.TargetID = "t1";
  c.SourcePeerID = "peer-1";
  return c;
}

// Equal records are one held copy; a record differing in any one field is another,
// and the copy goes with its last holder.
TEST(BGPHeldCandidate, OneCopyPerDistinctRecord) {
  const size_t before = heldCandidateRecords();
  const std::function<void(BGPCandidate&)> changes[] = {
      [](auto& c) { c.IGPCost = 7; },
      [](auto& c) { c.PeerIP = "192.0.2.9"; },
      [](auto& c) { c.NextHop = "198.51.100.9"; },
      [](auto& c) { c.ASPath = "65100 65201"; },
      [](auto& c) { c.PeerType = "ibgp"; },
      [](auto& c) { c.PeerRouterID = "10.0.0.1"; },
      [](auto& c) { c.Communities = "65000:1"; },
      [](auto& c) { c.ExtCommunities = "rt:1:1"; },
      [](auto& c) { c.LargeCommunities = "1:2:3"; },
      [](auto& c) { c.NextHopDeviceID = "d9"; },
      [](auto& c) { c.TargetID = "t2"; },
      [](auto& c) { c.SourcePeerID = "peer-2"; },
      [](auto& c) { c.PathID = 3; },
      [](auto& c) { c.PeerAS = 65300; },
      [](auto& c) { c.ASPathLen = 3; },
      [](auto& c) { c.LocalPref = 200; },
      [](auto& c) { c.MED = 5; },
      [](auto& c) { c.OriginAS = 65200; },
      [](auto& c) { c.Origin = 2; },
      [](auto& c) { c.LocalPrefSet = true; },
      [](auto& c) { c.IsLocRIB = true; },
  };
  {
    const CandidatePtr base = makeCandidate(Record());
    const CandidatePtr again = makeCandidate(Record());
    EXPECT_EQ(base.get(), again.get());
    EXPECT_EQ(heldCandidateRecords(), before + 1);
    std::vector<CandidatePtr> others;
    for (size_t i = 0; i < std::size(changes); ++i) {
      SCOPED_TRACE(i);
      BGPCandidate c = Record();
      changes[i](c);
      others.push_back(makeCandidate(c));
      EXPECT_NE(others.back().get(), base.get());
      // The copy holds what it was made of.
      EXPECT_EQ(candidateToRIBEntry(*others.back(), "p", false), candidateToRIBEntry(c, "p", false));
      EXPECT_EQ(others.back()->IGPCost, c.IGPCost);
      EXPECT_EQ(others.back()->NextHopDeviceID, c.NextHopDeviceID);
      EXPECT_EQ(others.back()->TargetID, c.TargetID);
    }
    EXPECT_EQ(heldCandidateRecords(), before + 1 + std::size(changes));
    others.clear();
    EXPECT_EQ(heldCandidateRecords(), before + 1);
  }
  EXPECT_EQ(heldCandidateRecords(), before);
}

// The plain model: every prefix's paths in the order the scope keeps them.
struct modelPath {
  std::string target, peer;
  uint32_t pathID = 0;
  BGPCandidate record;
};

struct model {
  std::map<std::string, std::vector<modelPath>> prefixes;

  void apply(const bus::BGPRIBUpdateBatch& batch, const std::vector<std::optional<BGPCandidate>>& built) {
    for (size_t i = 0; i < batch.Updates.size(); ++i) {
      const auto& u = batch.Updates[i];
      auto& list = prefixes[u.Prefix];
      auto it = std::find_if(list.begin(), list.end(), [&](const modelPath& p) {
        return p.target == batch.TargetID && p.peer == u.PeerIP && p.pathID == u.PathID;
      });
      if (u.IsWithdrawn) {
        if (it != list.end()) list.erase(it);
      } else if (it != list.end()) {
        it->record = *built[i];
      } else {
        list.push_back({batch.TargetID, u.PeerIP, u.PathID, *built[i]});
      }
      if (list.empty()) prefixes.erase(u.Prefix);
    }
  }
};

using ribKey = std::tuple<std::string, std::string, std::string, int32_t>;  // peer ID, peer, prefix, path ID

std::map<ribKey, store::BGPRIBEntry> Rows(const std::vector<store::BGPRIBEntry>& rows) {
  std::map<ribKey, store::BGPRIBEntry> out;
  for (const auto& r : rows) out[{r.PeerID, r.PeerIP, r.Prefix, r.PathID}] = r;
  return out;
}

// Random batches over few prefixes and a small vocabulary of attributes, so that
// prefixes share records all the time: after every batch each device's selection is
// the one the plain model gives, and the rows the batch writes, applied to the rows
// stored before, are the scope's whole RIB.
TEST(BGPHeldCandidate, SharedRecordsKeepSelectionsAndRows) {
  const size_t recordsBefore = heldCandidateRecords();
  std::mt19937 rng(67);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint32_t localAS = 65000;
  const std::string targets[] = {"t1", "t2", "t3"};
  // t1 and t3 are one device's two sessions.
  const TargetDeviceMap devices{{"t1", "d1"}, {"t2", "d2"}, {"t3", "d1"}};
  const char* paths[] = {"65100 65200", "65101 65200", "65100 65300 65200", "65102 65000 65200", "65103 65200"};
  const char* nextHops[] = {"198.51.100.1", "198.51.100.2"};
  const char* routerIDs[] = {"10.0.0.1", "10.0.0.2", ""};

  auto s = std::make_unique<bgpScopeState>();
  auto twin = std::make_unique<bgpScopeState>();
  size_t moasFindings = 0;
  model m;
  std::map<ribKey, store::BGPRIBEntry> stored;
  int checkedSelections = 0, flagTurns = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    bus::BGPRIBUpdateBatch batch;
    batch.TargetID = targets[pick(3)];
    const size_t n = 1 + pick(12);
    for (size_t i = 0; i < n; ++i) {
      bus::BGPRIBUpdate u;
      const size_t peer = pick(3);
      u.PeerIP = fmt::format("192.0.2.{}", peer + 1);
      u.PeerAS = peer == 2 ? localAS : 65100 + static_cast<uint32_t>(peer);
      u.PeerDBID = fmt::format("{}-peer-{}", batch.TargetID, peer);
      u.Prefix = fmt::format("203.0.113.{}/32", pick(24));
      u.PathID = static_cast<uint32_t>(pick(2));
      u.IsWithdrawn = pick(4) == 0;
      const size_t path = pick(std::size(paths));
      u.ASPath = paths[path];
      u.ASPathLen = path == 2 || path == 3 ? 3 : 2;
      u.OriginAS = path == 2 ? 65300 : 65200;
      u.NextHop = nextHops[pick(2)];
      u.Origin = pick(5) == 0 ? "incomplete" : "igp";
      u.MED = static_cast<uint32_t>(pick(3));
      if (pick(4) == 0) u.LocalPref = 150, u.LocalPrefSet = true;
      if (pick(2) == 0) u.Communities = "65000:100";
      batch.Updates.push_back(std::move(u));
    }
    auto routerID = [&](std::string_view peer) { return std::string(routerIDs[peer.back() - '1']); };
    auto cands = buildBatchCandidates(batch, localAS, routerID, nullptr);
    std::vector<std::optional<BGPCandidate>> built;
    for (const auto& c : cands.built) built.push_back(c ? std::optional<BGPCandidate>(*c) : std::nullopt);
    m.apply(batch, built);

    // The twin takes the same batch through the separate steps, which the one pass
    // of the batch road must equal row for row and in order.
    std::vector<CandidatePtr> twinBuilt = cands.built;
    auto twinFold = foldBatch(*twin, batch, twinBuilt);
    const auto selectedBefore = twin->selectedPaths(twinFold.changed);
    auto twinRC = twin->recomputeBestPaths("as", "rd", localAS, twinFold.changed, devices);
    const auto twinMOAS = twin->collectMOAS(twinFold.changed, devices);
    auto twinRIB = twin->changedRIBEntries(twinFold.changed, devices, twinFold.written, selectedBefore);

    auto fold = foldBatch(*s, batch, cands.built);
    auto outcome = s->recomputeBatch("as", "rd", localAS, fold.changed, devices, fold.written);
    auto& rc = outcome.rc;
    auto& rib = outcome.rib;
    ASSERT_EQ(rc.upserts, twinRC.upserts);
    ASSERT_EQ(rc.deletes, twinRC.deletes);
    ASSERT_EQ(rc.loops.size(), twinRC.loops.size());
    for (size_t i = 0; i < rc.loops.size(); ++i) {
      EXPECT_EQ(std::tie(rc.loops[i].Prefix, rc.loops[i].DeviceID, rc.loops[i].PeerIP, rc.loops[i].PeerAS,
                         rc.loops[i].ASPath),
                std::tie(twinRC.loops[i].Prefix, twinRC.loops[i].DeviceID, twinRC.loops[i].PeerIP,
                         twinRC.loops[i].PeerAS, twinRC.loops[i].ASPath));
    }
    ASSERT_EQ(outcome.moas.second, twinMOAS.second);
    ASSERT_EQ(outcome.moas.first.size(), twinMOAS.first.size());
    for (size_t i = 0; i < outcome.moas.first.size(); ++i) {
      EXPECT_EQ(std::tie(outcome.moas.first[i].Prefix, outcome.moas.first[i].Origins, outcome.moas.first[i].DeviceID),
                std::tie(twinMOAS.first[i].Prefix, twinMOAS.first[i].Origins, twinMOAS.first[i].DeviceID));
    }
    moasFindings += outcome.moas.first.size();
    ASSERT_EQ(rib, twinRIB);
    recycleBGPRows(twinRC.upserts);
    recycleBGPRows(twinRIB);

    for (const auto& d : fold.ribDeletes) stored.erase({d.PeerID, d.PeerIP, d.Prefix, static_cast<int32_t>(d.PathID)});
    for (const auto& r : rib) {
      auto& slot = stored[{r.PeerID, r.PeerIP, r.Prefix, r.PathID}];
      if (slot.IsBest != r.IsBest && !slot.PeerID.empty()) ++flagTurns;
      slot = r;
    }
    bgpPrefixSet all;
    for (const auto& [p, list] : m.prefixes) all.insert(bgppath::SharedText(p));
    ASSERT_EQ(Rows(s->snapshotRIBEntries(all, devices)), stored);
    ASSERT_EQ(s->candidateCount(), [&] {
      size_t c = 0;
      for (const auto& [p, list] : m.prefixes) c += list.size();
      return c;
    }());

    // Each device's selection at each prefix the batch touched, from the plain records.
    for (const auto& prefix : fold.changed) {
      for (const char* device : {"d1", "d2"}) {
        std::vector<const BGPCandidate*> group;
        if (auto it = m.prefixes.find(prefix.str()); it != m.prefixes.end()) {
          for (const auto& p : it->second) {
            if (devices.find(bgppath::SharedText(p.target))->second == device) group.push_back(&p.record);
          }
        }
        std::vector<uint8_t> loops;
        for (const auto* c : group) loops.push_back(bgppath::LoopIneligible(c, localAS) ? 1 : 0);
        const auto want = bgppath::SelectBestPathWithStep(group, loops);
        const bgpSelected* got = s->findBestPath(prefix, device);
        if (!want.Best) {
          EXPECT_EQ(got, nullptr) << prefix.view() << " " << device;
          continue;
        }
        ASSERT_NE(got, nullptr) << prefix.view() << " " << device;
        EXPECT_EQ(candidateToRIBEntry(*got->path, prefix, true), candidateToRIBEntry(*want.Best, prefix, true))
            << prefix.view() << " " << device;
        EXPECT_EQ(got->step.view(), want.Step);
        ++checkedSelections;
      }
    }
    recycleBGPRows(rc.upserts);
    recycleBGPRows(rib);
  }
  // The random rounds reached what they are for.
  EXPECT_GT(checkedSelections, 1000);
  EXPECT_GT(flagTurns, 50);
  EXPECT_GT(moasFindings, 50u);
  EXPECT_LT(heldCandidateRecords() - recordsBefore, s->candidateCount()) << "no record was shared";
  s.reset();
  twin.reset();
  EXPECT_EQ(heldCandidateRecords(), recordsBefore);
}

// A path replaced in its slot by a record of the same AS path takes the loop rule's
// verdict from the one it replaces only where the verdict holds for it: a Loc-RIB
// path is free of any AS, an Adj-RIB-In one with the same AS path is not.
TEST(BGPHeldCandidate, ReplacedPathsTakeOnlyVerdictsTrueOfThem) {
  const uint32_t localAS = 65000;
  struct Case {
    const char* asPath;
    bool locRIBBefore, locRIBAfter;
  };
  const Case cases[] = {
      {"65100 65000 65200", true, false}, {"65100 65000 65200", false, true}, {"65100 65000 65200", true, true},
      {"65100 65000 65200", false, false}, {"65100 65200", true, false},      {"65100 65200", false, false},
  };
  const TargetDeviceMap devices{{"t1", "d1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", tc.asPath, tc.locRIBBefore, tc.locRIBAfter));
    bgpScopeState s;
    const bgppath::SharedText prefix("198.51.100.0/24");
    BGPCandidate c = Record();
    c.ASPath = tc.asPath;
    c.IsLocRIB = tc.locRIBBefore;
    const bgpCandidateKey key{c.TargetID, c.PeerIP, c.PathID};
    s.putCandidate(prefix, key, makeCandidate(c));
    auto first = s.recomputeBestPaths("as", "rd", localAS, bgpPrefixSet{prefix}, devices);
    recycleBGPRows(first.upserts);
    c.MED = 7;
    c.IsLocRIB = tc.locRIBAfter;
    s.putCandidate(prefix, key, makeCandidate(c));
    auto rc = s.recomputeBestPaths("as", "rd", localAS, bgpPrefixSet{prefix}, devices);
    const bool loop = bgppath::LoopIneligible(&c, localAS);
    EXPECT_EQ(rc.loops.size(), loop ? 1u : 0u);
    const bgpSelected* got = s.findBestPath(prefix, "d1");
    EXPECT_EQ(got != nullptr, !loop);
    if (got) {
      EXPECT_EQ(got->path->MED, 7u);
    }
    recycleBGPRows(rc.upserts);
  }
}

// A recomputation keeps a selection without judging it again only when its group is
// the same: random puts, removals, a peer's every path gone, records replaced in
// their slot (as a next hop resolved later replaces them), the device map and the
// local AS changing, and prefixes recomputed with nothing changed. After each
// recomputation every selection of the prefixes recomputed is the one judged afresh
// from the paths the scope holds.
TEST(BGPHeldCandidate, KeptSelectionsEqualFreshOnes) {
  std::mt19937 rng(6767);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<TargetDeviceMap> maps = {
      {{"t1", "d1"}, {"t2", "d2"}, {"t3", "d1"}},
      {{"t1", "d1"}, {"t2", "d2"}, {"t3", "d2"}},  // t3 moves to the other device
      {{"t1", "d1"}, {"t3", "d1"}},                // t2 not cached
      {{"t1", "d2"}, {"t2", "d2"}, {"t3", "d1"}},
  };
  const uint32_t localASes[] = {65000, 65102};
  const char* targets[] = {"t1", "t2", "t3"};
  const char* paths[] = {"65100 65200", "65101 65200", "65100 65300 65200", "65102 65000 65200"};
  bgpScopeState s;
  size_t mapIndex = 0, asIndex = 0;
  int checked = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    bgpPrefixSet touched;
    const size_t ops = 1 + pick(4);
    for (size_t op = 0; op < ops; ++op) {
      const std::string prefix = fmt::format("203.0.113.{}/32", pick(8));
      const size_t peer = pick(3);
      BGPCandidate c;
      c.TargetID = targets[pick(3)];
      c.PeerIP = fmt::format("192.0.2.{}", peer + 1);
      c.PathID = static_cast<uint32_t>(pick(2));
      c.PeerAS = 65100 + static_cast<uint32_t>(peer);
      c.PeerType = "ebgp";
      c.PeerRouterID = fmt::format("10.0.0.{}", peer + 1);
      c.SourcePeerID = fmt::format("peer-{}", peer);
      const size_t path = pick(std::size(paths));
      c.ASPath = paths[path];
      c.ASPathLen = path >= 2 ? 3 : 2;
      c.OriginAS = path == 2 ? 65300 : 65200;
      c.MED = static_cast<uint32_t>(pick(3));
      c.NextHop = "198.51.100.1";
      const bgpCandidateKey key{c.TargetID, c.PeerIP, c.PathID};
      const bgppath::SharedText p(prefix);
      switch (pick(10)) {
        case 0:
        case 1:
          s.removeCandidate(p, key);
          break;
        case 2:
          for (const auto& [gone, cand] : s.removeKey(key)) touched.insert(gone);
          break;
        case 3:
          // A record replaced in its slot, as the next-hop re-resolution does.
          if (auto it = s.candidates.find(p); it != s.candidates.end() && !it->second.paths.empty()) {
            auto& slot = it.value().paths[pick(it->second.paths.size())];
            BGPCandidate next = *slot;
            next.IGPCost = static_cast<int64_t>(pick(3));
            slot = makeCandidate(std::move(next));
          }
          break;
        default:
          s.putCandidate(p, key, makeCandidate(c));
      }
      touched.insert(p);
    }
    if (pick(6) == 0) mapIndex = pick(maps.size());
    if (pick(8) == 0) asIndex = pick(2);
    // Untouched prefixes too, whose selections are mostly kept.
    for (int extra = 0; extra < 3; ++extra) {
      const auto p = bgppath::SharedText::Find(fmt::format("203.0.113.{}/32", pick(8)));
      if (!p.empty()) touched.insert(p);
    }
    const TargetDeviceMap& devices = maps[mapIndex];
    auto rc = s.recomputeBestPaths("as", "rd", localASes[asIndex], touched, devices);
    recycleBGPRows(rc.upserts);
    for (const auto& prefix : touched) {
      for (const char* device : {"d1", "d2"}) {
        bool mapped = false;
        std::vector<const BGPCandidate*> group;
        for (const auto& [t, d] : devices) mapped = mapped || d == device;
        if (!mapped) continue;  // a device not in the map keeps what it had
        if (auto it = s.candidates.find(prefix); it != s.candidates.end()) {
          for (const auto& c : it->second.paths) {
            if (auto d = devices.find(c->TargetID); d != devices.end() && d->second == device) group.push_back(c.get());
          }
        }
        std::vector<uint8_t> loops;
        for (const auto* c : group) loops.push_back(bgppath::LoopIneligible(c, localASes[asIndex]) ? 1 : 0);
        const auto want = bgppath::SelectBestPathWithStep(group, loops);
        const bgpSelected* got = s.findBestPath(prefix, device);
        if (!want.Best) {
          ASSERT_EQ(got, nullptr) << prefix.view() << " " << device;
          continue;
        }
        ASSERT_NE(got, nullptr) << prefix.view() << " " << device;
        ASSERT_EQ(got->path.get(), want.Best) << prefix.view() << " " << device;
        ASSERT_EQ(got->step.view(), want.Step) << prefix.view() << " " << device;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 2000);
  // The keeping was reached, and often.
  EXPECT_GT(s.keptSelections, 500u);
}

}  // namespace
}  // namespace lantix::engine
