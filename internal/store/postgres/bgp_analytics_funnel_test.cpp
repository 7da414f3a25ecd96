// The selection funnel over a real live RIB, checked against the decision rules the
// engine's recomputation applies, run here on the same candidates.
#include <gtest/gtest.h>

#include <map>

#include "internal/bgp/aspath.h"
#include "internal/store/postgres/bgp_analytics_test_support.h"
#include "internal/bgppath/bgppath.h"

namespace lantix::store::postgres::testing {
namespace {

// Seeds a live RIB with a few offers and compares the funnel's answer with a direct run of
// SelectBestPathWithStep over the same offers. Seed writes each offer as a RIB entry, while
// Expected turns the same offers into candidates and records the deciding step per prefix. Both
// refer to peers by index, so SetUp must have filled that list first. The tests then check step
// counts, margins, truncation, disagreement with the stored best path and the refused input.
class FunnelStoreTest : public AnalyticsTest {
 protected:
  struct Offer {
    std::string prefix;
    int peer;  // index into peers
    std::string as_path;
    // Left empty, the entry carries no local preference at all, which differs from a preference of
    // 0.
    std::optional<int32_t> local_pref;
    int32_t med = 0;
    bool is_best = false;
  };

  void Seed(const std::vector<Offer>& offers) {
    std::vector<store::BGPRIBEntry> entries;
    for (const auto& o : offers) {
      auto e = Entry(peers[o.peer].ID, o.prefix);
      e.ASPath = o.as_path;
      e.ASPathLen = static_cast<int32_t>(lantix::bgp::ExternalASSequence(o.as_path).size());
      const auto seq = lantix::bgp::ExternalASSequence(o.as_path);
      // The origin is the last external AS of the path, and an empty path leaves it unset.
      e.OriginAS = seq.empty() ? std::nullopt : std::optional<int64_t>(seq.back());
      e.LocalPref = o.local_pref;
      e.MED = o.med;
      e.IsBest = o.is_best;
      entries.push_back(e);
    }
    ASSERT_TRUE(store_->UpsertBGPRIBEntryBatch(bg, entries));
  }

  // The step the rules pick per prefix for the offers, as the engine would run them.
  std::map<std::string, std::string> Expected(const std::vector<Offer>& offers) {
    std::map<std::string, std::vector<bgppath::BGPCandidate>> by;
    for (const auto& o : offers) {
      bgppath::BGPCandidate c;
      c.PeerIP = peers[o.peer].PeerIP;
      c.PeerAS = static_cast<uint32_t>(peers[o.peer].PeerAS);
      c.PeerType = "ebgp";
      c.ASPath = o.as_path;
      c.ASPathLen = static_cast<int>(lantix::bgp::ExternalASSequence(o.as_path).size());
      // Reading back() needs at least one external AS in the path, so offers passed here must not
      // have an empty one.
      c.OriginAS = lantix::bgp::ExternalASSequence(o.as_path).back();
      c.LocalPref = static_cast<uint32_t>(o.local_pref.value_or(0));
      c.LocalPrefSet = o.local_pref.has_value();
      c.MED = static_cast<uint32_t>(o.med);
      by[o.prefix].push_back(c);
    }
    std::map<std::string, std::string> out;
    for (const auto& [prefix, cands] : by) {
      // The pointers refer into the vectors held by the map, which is complete by now and no
      // longer changes.
      std::vector<const bgppath::BGPCandidate*> ptrs;
      for (const auto& c : cands) ptrs.push_back(&c);
      // 65000 is the local AS of the comparison and matches the from_asn that the tests ask the
      // funnel about.
      out[prefix] = std::string(bgppath::SelectBestPathWithStep({ptrs.data(), ptrs.size()}, 65000).Step);
    }
    return out;
  }

  void SetUp() override {
    AnalyticsTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (HasFatalFailure() || IsSkipped()) return;
    s = MakeScope();
    // Peers 0 and 2 share AS 100, which lets two offers for one prefix come from the same
    // neighbour AS and be decided by MED. Peer 1 in AS 200 supplies the rivals.
    peers.push_back(Peer(s, "192.0.2.1", s.device, "ipv4", "ebgp", 100));
    peers.push_back(Peer(s, "192.0.2.2", s.device, "ipv4", "ebgp", 200));
    peers.push_back(Peer(s, "192.0.2.3", s.device, "ipv4", "ebgp", 100));
  }
  Scope s;
  std::vector<store::BGPPeer> peers;
};

TEST_F(FunnelStoreTest, AgreesWithTheDecisionRulesOnTheSameCandidates) {
  const std::vector<Offer> offers = {
      {"10.0.0.0/24", 0, "100 300", 200},
      {"10.0.0.0/24", 1, "200 300", 100},
      {"10.0.1.0/24", 0, "100 300", 100},
      {"10.0.1.0/24", 1, "200 400 300", 100},
      {"10.0.2.0/24", 0, "100 300", 100, 50},
      {"10.0.2.0/24", 2, "100 300", 100, 10},
      {"10.0.3.0/24", 1, "200 300", 100},  // never mentions 100
      {"10.0.5.0/24", 0, "100 500", std::nullopt},
  };
  Seed(offers);
  auto f = store_->GetBGPSelectionFunnel(bg, 65000, 100, 0, {.ASID = s.as_id});
  ASSERT_TRUE(f) << f.error().message();
  // Every pair the funnel sees crosses 65000 -> 100; tally the rules' steps for them.
  std::map<std::string, int> want;
  for (const auto& [prefix, step] : Expected(offers))
    if (prefix != "10.0.3.0/24") ++want[step];
  std::map<std::string, int> got;
  for (const auto& st : f->Steps) got[st.Step] = st.Count;
  EXPECT_EQ(got, want);
  EXPECT_EQ(f->Prefixes, 4);
  EXPECT_EQ(f->Undetermined, 0);
  EXPECT_FALSE(f->Truncated);
  // The margins follow from the offers: local preference 200 against 100 gives 100, three ASes
  // against two give 1, and MED 50 against 10 gives 40. A lone path has no rival and gives 0.
  std::map<std::string, double> margin;
  for (const auto& st : f->Steps) margin[st.Step] = st.MedianMargin;
  EXPECT_DOUBLE_EQ(margin["local_pref"], 100);
  EXPECT_DOUBLE_EQ(margin["as_path_len"], 1);
  EXPECT_DOUBLE_EQ(margin["med"], 40);
  EXPECT_DOUBLE_EQ(margin["only_path"], 0);

  // The edge 100 -> 300 is crossed by the 300-origin winners only.
  auto inner = store_->GetBGPSelectionFunnel(bg, 100, 300, 0, {.ASID = s.as_id});
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->Prefixes, 3);
  // With a limit of 1 the store finds a second pair, drops it and reports the cut.
  auto cut = store_->GetBGPSelectionFunnel(bg, 65000, 100, 1, {.ASID = s.as_id});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->Truncated);
  ASSERT_EQ(cut->Steps.size(), 1u);
  EXPECT_EQ(cut->Steps[0].Step, "local_pref");  // 10.0.0.0/24, the smallest prefix text
}

TEST_F(FunnelStoreTest, StoredBestDisagreementAndRefusals) {
  // The rules prefer the first path with two ASes over the second with three, yet the second is
  // flagged as stored best. The pair is counted as undetermined and adds no step.
  Seed({{"10.0.4.0/24", 0, "100 300", 100, 0, false}, {"10.0.4.0/24", 1, "200 100 300", 100, 0, true}});
  auto f = store_->GetBGPSelectionFunnel(bg, 65000, 100, 0, {.ASID = s.as_id});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Prefixes, 1);
  EXPECT_EQ(f->Undetermined, 1);
  EXPECT_TRUE(f->Steps.empty());

  auto zero = store_->GetBGPSelectionFunnel(bg, 65000, 0, 0, {.ASID = s.as_id});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "selection funnel: the fold column carries no per-adjacency claim");
  // Paths that mention 300 are still found, but no winner goes from 300 to 300, so the result is
  // empty rather than an error.
  auto same = store_->GetBGPSelectionFunnel(bg, 300, 300, 0, {.ASID = s.as_id});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Prefixes, 0);
  nlohmann::ordered_json j = *same;
  // The ordered JSON type keeps insertion order, so this comparison pins the field order as well
  // as the values.
  EXPECT_EQ(j.dump(), R"({"from_asn":300,"to_asn":300,"prefixes":0,"steps":[],"undetermined":0,"truncated":false})");
}

}  // namespace
}  // namespace lantix::store::postgres::testing
