/*
 * Checks the LSDB walk, the rebuild and the recorder against in-memory fixture rows, without a
 * network. The first tests call the walk and build functions directly: one compares rebuilt
 * databases with the captured ones, one provokes the reason codes case by case, and one feeds the
 * builder by hand. The recorder tests then run a collector through Rig, which joins a
 * FixtureClient to a RecordingBus. They change the fixture between polls and look at what was
 * walked and published, so the order of the polls within a test matters.
 */
#include "internal/isissnmp/lsdb.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/bus/subjects.h"
#include "internal/isis/pdu.h"
#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/fixture_test_support.h"
#include "internal/isissnmp/lsdb_test_support.h"
#include "internal/testutil/captures/captures.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"

namespace lantix::isissnmp {
namespace {

using namespace testing;
using namespace lsdbtesting;
using nlohmann::json;


TEST(ISISLSDB, RebuildsTheCapturedDatabasesOfBothFlavours) {
  R2 r2;
  // More than one LSP per level is demanded first, since comparing two empty databases would prove
  // nothing.
  ASSERT_GT(r2.l1->Size(), 1u);
  ASSERT_GT(r2.l2->Size(), 1u);
  for (const auto& o : {stdISISOIDs(), ciscoISISOIDs()}) {
    SCOPED_TRACE(o.Base);
    FixtureClient f;
    Load(f, r2.Rows(o));
    EXPECT_TRUE(ProbeLSDBTable(Context::Background(), f, o));
    auto res = DiscoverISISLSDB(Context::Background(), f, o, nullptr, 0, Quiet());
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->L1 && res->L2);
    EXPECT_EQ(Facts(*res->L1), Facts(*r2.l1)) << Describe(Facts(*res->L1)) << "want\n" << Describe(Facts(*r2.l1));
    EXPECT_EQ(Facts(*res->L2), Facts(*r2.l2)) << Describe(Facts(*res->L2)) << "want\n" << Describe(Facts(*r2.l2));
    for (int lv : {1, 2}) {
      EXPECT_FALSE(res->Verdicts[lv].Truncated) << lv;
      EXPECT_TRUE(res->Verdicts[lv].Reasons.empty());
    }
    // LSPCount comes from the summary rows, so this ties the number the device lists to the size
    // of the captured database.
    EXPECT_EQ(res->Verdicts[2].LSPCount, static_cast<int>(r2.l2->Size()));
    auto ours = topology::ExtractTopologyISIS(*res->L2, "level-2", 2);
    // The builder drops TLV types 10 and 133, so the expected side goes through WithoutAuth before
    // hashing.
    auto want = topology::ExtractTopologyISIS(*WithoutAuth(*r2.l2), "level-2", 2);
    EXPECT_FALSE(ours.Devices.empty());
    EXPECT_EQ(topology::HashTopology(ours), topology::HashTopology(want));
    // The area key is derived from the rebuilt level-1 database itself, which shows that its area
    // TLV survived the walk.
    EXPECT_EQ(l1AreaKeyFromLSDB(res->L1.get()), "level-1:49.0001");
  }
  // A client that has the seed rows but no LSP tables answers requests and still has to be
  // reported as lacking the table.
  FixtureClient none;
  Load(none, SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 2}), 3, 0, 1));
  EXPECT_FALSE(ProbeLSDBTable(Context::Background(), none, kStd));
}

// Each case loads good rows, spoils one thing and expects its reason on exactly the listed levels.
TEST(ISISLSDB, EveryReasonCode) {
  R2 r2;
  const std::string sum3 = isisColumnOID(kStd.LSPSummary, 3), sum6 = isisColumnOID(kStd.LSPSummary, 6);
  const std::string tlvType = isisColumnOID(kStd.LSPTLV, 4), tlvValue = isisColumnOID(kStd.LSPTLV, 6);
  // the first level-2 LSP's index
  std::string first;
  for (const auto& r : r2.Rows()) {
    if (r.Name.starts_with(sum3 + ".2.")) {
      // Keeps what follows the column, such as ".2." and the rest of the index. The same suffix
      // then addresses this LSP in the other summary columns and, with a TLV index added, in the
      // TLV table.
      first = r.Name.substr(sum3.size());
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  // target is the level passed to the walk, and truncated lists the levels that must carry the
  // reason.
  struct Case {
    const char* reason;
    int target;
    std::function<void(FixtureClient&)> mod;
    std::set<int> truncated;
  };
  auto drop = [](FixtureClient& f, const std::string& prefix) {
    std::erase_if(f.rows, [&](const Varbind& v) { return v.Name.starts_with(prefix); });
  };
  // The two bad summary indexes show how a reason finds its level. In ".2.9.9" the first arc can
  // still be read, so only level 2 suffers. In ".7.9.9" it names no level, so the reason becomes
  // global and truncates both. Dropping column 6 leaves the bits 1 + 2 + 8 = 11 instead of 15, and
  // the 256-byte value is one byte over the limit.
  for (const auto& c : std::vector<Case>{
           {"summary_walk_failed", 2, [&](FixtureClient& f) { f.fail_walks.insert(sum3 + ".2"); }, {2}},
           {"summary_invalid_index", 0, [&](FixtureClient& f) { f.Add(sum3 + ".2.9.9", uint64_t{1}, ber::kGauge32); }, {2}},
           {"summary_invalid_index", 0, [&](FixtureClient& f) { f.Add(sum3 + ".7.9.9", uint64_t{1}, ber::kGauge32); }, {1, 2}},
           {"summary_incomplete_columns", 0, [&](FixtureClient& f) { drop(f, sum6 + first); }, {2}},
           {"empty_summary", 0, [&](FixtureClient& f) { drop(f, kStd.LSPSummary); }, {1, 2}},
           {"tlv_walk_failed", 1, [&](FixtureClient& f) { f.fail_walks.insert(tlvValue + ".1"); }, {1}},
           {"tlv_invalid_index", 2, [&](FixtureClient& f) { f.Add(tlvType + ".2.8.1", int64_t{1}, ber::kInteger); }, {2}},
           {"tlv_incomplete_columns", 0, [&](FixtureClient& f) { drop(f, tlvType + first + ".1"); }, {2}},
           {"tlv_invalid_value", 0, [&](FixtureClient& f) { f.Add(tlvValue + first + ".1", std::string(256, 'x')); }, {2}},
           {"summary_without_tlv", 0, [&](FixtureClient& f) { drop(f, tlvType + first), drop(f, tlvValue + first); }, {2}},
           {"tlv_without_summary", 0, [&](FixtureClient& f) {
              // All four columns must go; with one left, the row would still exist and count as
              // incomplete instead.
              for (int col : {3, 5, 6, 8}) drop(f, isisColumnOID(kStd.LSPSummary, col) + first);
            }, {2}},
       }) {
    SCOPED_TRACE(fmt::format("{} target {}", c.reason, c.target));
    FixtureClient f;
    Load(f, r2.Rows());
    c.mod(f);
    auto res = DiscoverISISLSDB(Context::Background(), f, kStd, nullptr, c.target, Quiet());
    ASSERT_TRUE(res);
    for (int lv : {1, 2}) {
      // With a target set, only that level was asked for, so the other one is not checked.
      if (c.target != 0 && lv != c.target) continue;
      bool want = c.truncated.contains(lv);
      EXPECT_EQ(res->Verdicts[lv].Truncated, want) << lv;
      const auto& rs = res->Verdicts[lv].Reasons;
      // Compared in both directions: the reason must be there on the listed levels and must not
      // leak to the others.
      EXPECT_EQ(std::find(rs.begin(), rs.end(), c.reason) != rs.end(), want) << lv;
      EXPECT_TRUE(std::is_sorted(rs.begin(), rs.end()));
      // a truncated level is never handed back
      if (want) {
        EXPECT_FALSE(lv == 1 ? res->L1 != nullptr : res->L2 != nullptr);
      }
    }
  }
  FixtureClient f;
  Load(f, r2.Rows());
  // The level is checked before anything is sent, which the empty walk log below confirms.
  auto bad = DiscoverISISLSDB(Context::Background(), f, kStd, nullptr, 3, Quiet());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid IS-IS LSDB target level 3");
  EXPECT_TRUE(f.walked.empty());
  // a level-2 walk never returns a level-1 database
  auto l2 = DiscoverISISLSDB(Context::Background(), f, kStd, nullptr, 2, Quiet());
  EXPECT_FALSE(l2->L1);
  EXPECT_TRUE(l2->L2);
  EXPECT_FALSE(l2->Verdicts.contains(1));
  // a summary walk that failed before any row: both reasons, in order
  FixtureClient dead;
  // A walk scoped to level 1 uses column OIDs ending in ".1", so these are the names that have to
  // fail.
  for (int col : {3, 5, 6, 8}) dead.fail_walks.insert(isisColumnOID(kStd.LSPSummary, col) + ".1");
  auto w = walkLSPSummaryTable(Context::Background(), dead, kStd, 1, Quiet());
  EXPECT_EQ(completeness(w)[1].Reasons, (std::vector<std::string>{"empty_summary", "summary_walk_failed"}));
}

// Feeds the builder by hand, without a client, so each rule can be traced from small inputs.
TEST(ISISLSDB, BuildRules) {
  lspKey k{1, {1, 0, 0, 0, 0, 1}, 0, 0};
  lspKey purged{1, {1, 0, 0, 0, 0, 2}, 0, 0};
  // The fields are sequence, checksum, lifetime, attributes and columns. Both rows have lifetime
  // 0, yet only the first is rebuilt: having TLVs decides that, not the lifetime.
  std::map<lspKey, lspSummaryData> sum = {{k, {7, 0x1234, 0, 0x8F, 15}}, {purged, {3, 1, 0, 0x03, 15}}};
  std::map<lspKey, std::vector<lspTLVRow>> tlvs = {
      {k, {{3, 137, "r1"}, {1, 1, std::string("\x03\x49\x00\x01", 4)}, {2, 10, "auth"}, {4, 133, "x"},
           {5, 22, std::string(255, 'a')}}}};
  auto built = BuildLSDBFromWalkData(sum, tlvs, Quiet());
  ASSERT_TRUE(built.L1);
  EXPECT_FALSE(built.L2);
  EXPECT_EQ(built.L1->Size(), 1u);  // the purged row without TLVs is not rebuilt
  auto e = built.L1->GetAll()[0].LSP;
  // Attributes 0x8F are 1000 1111 in binary: the top bit is PBit, the next four give ATTBits 0001,
  // then come OLBit 1 and ISType 11, which is 3.
  EXPECT_TRUE(e.PBit && e.OLBit);
  EXPECT_EQ(e.ATTBits, 1);
  EXPECT_EQ(e.ISType, 3);
  EXPECT_EQ(e.RemainingLifetime, 0);
  std::vector<int> types;
  for (const auto& t : e.TLVs) types.push_back(t.Type);
  // The input has indexes 3, 1, 2, 4, 5. Sorted, the types read 1, 10, 137, 133, 22, and dropping
  // 10 and 133 leaves this list.
  EXPECT_EQ(types, (std::vector<int>{1, 137, 22}));
  // 255 bytes is the longest value accepted and must still fit the one-octet length.
  EXPECT_EQ(e.TLVs[2].Length, 255);
  // After the column and its dot, "2.5" is left, so the arc is 2. The next case has arc 3, which
  // is no level, and in the last one the column is followed by a digit instead of a dot.
  EXPECT_EQ(indexedOIDLevel(".1.2.2.5", ".1.2"), 2);
  EXPECT_EQ(indexedOIDLevel(".1.2.3.5", ".1.2"), 0);
  EXPECT_EQ(indexedOIDLevel(".1.23.1", ".1.2"), 0);
}

// Stores every message with its subject in order of arrival, so tests can count snapshots and look
// up the latest health state.
class RecordingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view data) override {
    msgs.push_back({std::string(subject), json::parse(data)});
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  std::vector<std::pair<std::string, json>> msgs;
  int Snapshots() const {
    int n = 0;
    for (const auto& [s, _] : msgs) n += s.starts_with("lantix.topology.");
    return n;
  }
  // Searches from the newest message back and joins area, state and reason, as in "level-2
  // verified/spf_stable". Gives an empty string when no health message was sent.
  std::string LastHealth() const {
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (it->first == bus::kAreaHealthSubject) {
        return it->second["area"].get<std::string>() + " " + it->second["verification_state"].get<std::string>() +
               "/" + it->second["reason_code"].get<std::string>();
      }
    }
    return "";
  }
};

// Holds the fixture and the bus that a collector works with. The factory set in Make keeps a
// pointer to this Rig, so the Rig must not move and must outlive the collector; the tests declare
// it first for that reason.
struct Rig {
  FixtureClient f;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::unique_ptr<ISISDiscoveryCollector> Make(const std::string& area) {
    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = "198.51.100.2", cfg.Protocol = "isis", cfg.Network = "lab", cfg.AreaID = area;
    auto c = std::make_unique<ISISDiscoveryCollector>(cfg, bus, nullptr, Quiet());
    c->clientFactory = [this](const Context&, const std::string&, const snmp::DiscoveryConfig&)
        -> Result<std::unique_ptr<snmp::client::SNMPClient>> {
      // Every call hands out a new wrapper around the same fixture, so changes a test makes to f
      // between polls reach the collector.
      return std::unique_ptr<snmp::client::SNMPClient>(std::make_unique<SharedClient>(&f));
    };
    return c;
  }
};

// One collector goes through a chain of polls, each building on the state the last one left. The
// counts are running totals: two TLV walks stay two until another is needed.
TEST(ISISLSDBRecorder, PublishesSkipsAndKeepsTheLastCompleteTopology) {
  R2 r2;
  Rig rig;
  Load(rig.f, r2.Rows());
  auto c = rig.Make("level-2");
  c->pollOnce(Context::Background());
  ASSERT_TRUE(c->lastPollOK());
  EXPECT_TRUE(c->lsdbMode());
  EXPECT_EQ(rig.bus->Snapshots(), 1);
  EXPECT_EQ(rig.bus->LastHealth(), "level-2 verified/complete_snapshot");
  json snap;
  for (const auto& [s, j] : rig.bus->msgs) {
    if (s.starts_with("lantix.topology.")) snap = j;
  }
  EXPECT_EQ(snap["area_id"], "level-2");
  EXPECT_EQ(snap["lsdb_truncated"], false);
  EXPECT_EQ(snap["lsdb_lsa_count"], static_cast<int>(r2.l2->Size()));

  // Quiet: one GET of the level-2 counter, nothing else.
  int gets = rig.f.gets;
  // The log is emptied before the poll so that it shows only what that poll walked.
  rig.f.walked.clear();
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.f.gets - gets, 1);
  EXPECT_TRUE(rig.f.walked.empty());
  EXPECT_EQ(rig.bus->LastHealth(), "level-2 verified/spf_stable");

  // The counter moved, the sequence numbers did not: the summary only.
  Load(rig.f, r2.Rows(kStd, 0, 10));
  rig.f.walked.clear();
  c->pollOnce(Context::Background());
  // The count still stands at the one walk of the first poll.
  EXPECT_EQ(c->tlvWalks(), 1);
  EXPECT_EQ(rig.f.WalksUnder(kStd.LSPTLV), 0);
  // Four walks, one for each summary column.
  EXPECT_EQ(rig.f.WalksUnder(kStd.LSPSummary), 4);

  // A rewrite moves sequence numbers and counters together: a TLV walk, and the
  // unchanged topology is accepted without a new snapshot.
  Load(rig.f, r2.Rows(kStd, 1, 11));
  c->pollOnce(Context::Background());
  EXPECT_EQ(c->tlvWalks(), 2);
  // The sequence numbers forced a new walk, but they are not part of what the topology hash sees,
  // so no second snapshot follows.
  EXPECT_EQ(rig.bus->Snapshots(), 1);
  EXPECT_EQ(rig.bus->LastHealth(), "level-2 verified/complete_snapshot");

  // A truncated walk keeps the last topology and says so.
  Load(rig.f, r2.Rows(kStd, 2, 12));
  // Only the level-2 value column fails, which is enough to leave the TLV walk incomplete.
  rig.f.fail_walks.insert(isisColumnOID(kStd.LSPTLV, 6) + ".2");
  c->pollOnce(Context::Background());
  // A truncated level does not make the poll a failed one; it shows in the health state and in the
  // list of incomplete areas instead.
  EXPECT_TRUE(c->lastPollOK());
  EXPECT_EQ(rig.bus->Snapshots(), 1);
  EXPECT_EQ(rig.bus->LastHealth(), "level-2 truncated/lsdb_incomplete");
  EXPECT_TRUE(c->lsdbIncompleteAreas().contains("level-2"));
  // The next complete walk publishes although the hash is unchanged.
  rig.f.fail_walks.clear();
  // The rows are the same as in the truncated poll. The collector must therefore not have taken
  // that poll's counters and sequence numbers as done, or it would skip the walk here.
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->Snapshots(), 2);
  EXPECT_TRUE(c->lsdbIncompleteAreas().empty());
}

// The device's level-1 area is 49.0001. A well-formed key for another area must publish no
// topology and report the mismatch.
TEST(ISISLSDBRecorder, WrongAreaIsAScopeMismatch) {
  R2 r2;
  Rig rig;
  Load(rig.f, r2.Rows());
  auto c = rig.Make("level-1:49.0002");
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.bus->Snapshots(), 0);
  EXPECT_EQ(rig.bus->LastHealth(), "level-1:49.0002 pending/scope_mismatch");
  EXPECT_TRUE(c->lsdbIncompleteAreas().contains("level-1:49.0002"));

  // The counterpart with the same rows: only the area key differs, so the key alone decides
  // whether a snapshot is published.
  Rig ok;
  Load(ok.f, r2.Rows());
  auto home = ok.Make("level-1:49.0001");
  home->pollOnce(Context::Background());
  EXPECT_EQ(ok.bus->Snapshots(), 1);
}

// A key that does not parse stops the poll before any request. Unlike a wrong but well-formed
// area, it does not even produce a health message.
TEST(ISISLSDBRecorder, MalformedAreaPollsNothing) {
  Rig rig;
  R2 r2;
  Load(rig.f, r2.Rows());
  auto c = rig.Make("level-1:49.1");
  c->pollOnce(Context::Background());
  EXPECT_EQ(rig.f.gets, 0);
  EXPECT_TRUE(rig.f.walked.empty());
  EXPECT_TRUE(rig.bus->msgs.empty());
}

}  // namespace
}  // namespace lantix::isissnmp
