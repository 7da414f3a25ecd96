// The IS-IS bootstrap hand-off on PostgreSQL: acknowledgements at the coverage
// boundary, the completion's effects, and completions and legacy transfers that
// overlap on separate connections, which must run one after the other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres::testing {
namespace {

using nlohmann::json;

// Takes h by value, so the caller's hierarchy object keeps no area of its own and can serve as the
// base for several configs.
json With(json h, const std::string& area) {
  h["area"] = area;
  return h;
}

class ISISBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    url_ = MigratedDatabase(admin);
    store_ = OpenStore(url_, {});
    ASSERT_NE(store_, nullptr);
    static std::atomic<int> n{0};
    // The process id keeps parallel test processes apart and the counter keeps tests within one
    // process apart, so the hierarchies and config names built from net_ do not collide.
    net_ = "isisboot-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  void TearDown() override {
    // store_ is still null when SetUp stops before the store is open.
    if (store_) store_->Close();
  }
  // The label, for example "level-1:49.0001", goes in as the spec's AreaID. The AreaID of the
  // result is a different value: the uuid that config and coverage rows refer to.
  store::ResolvedHierarchy Area(const std::string& label) {
    auto r = store_->EnsureHierarchy(bg, store::HierarchySpec{.NetworkName = net_, .ASN = 4200000001,
                                                              .DomainName = "core", .DomainType = "global",
                                                              .Protocol = "isis", .ProcessID = "1",
                                                              .AddressFamily = "", .AreaID = label, .AreaType = ""});
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  // Returns the id that CreateCollectorConfig writes into rec. Callers that need the stored
  // version read it back with Version() instead of relying on the number passed in here.
  std::string Create(const std::string& name, const json& doc, const std::string& area_id, int64_t version = 0) {
    store::CollectorConfig rec;
    rec.ConfigVersion = version;
    // A child name must keep the bootstrap prefix at its very start, so it is taken as given and
    // its callers put net_ after the prefix themselves. Other names get net_ in front.
    rec.Name = name.starts_with(store::kISISBootstrapChildNamePrefix) ? name : net_ + "-" + name;
    rec.Enabled = true;
    rec.AreaID = area_id;
    rec.Config = JSONValue(doc);
    auto st = store_->CreateCollectorConfig(bg, rec);
    EXPECT_TRUE(st) << st.error().message();
    return rec.ID;
  }
  int64_t Version(const std::string& id) { return store_->GetCollectorConfig(bg, id)->ConfigVersion; }
  json Doc(const std::string& id) { return *store_->GetCollectorConfig(bg, id)->Config; }
  // Upserts one coverage row, so a second call for the same config and area moves its time. at_sql
  // is spliced into the statement as an SQL expression and evaluated by the server, which is why
  // it must be a literal from this file; the ids are bound as parameters.
  void Cover(const std::string& id, const std::string& area_id, const std::string& at_sql) {
    auto st = store_->Exec(bg,
                           "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                           "VALUES ($1::uuid, $2::uuid, " + at_sql + ") ON CONFLICT (collector_config_id, area_id) "
                           "DO UPDATE SET last_seen = EXCLUDED.last_seen",
                           Args(id, area_id));
    ASSERT_TRUE(st) << st.error().message();
  }
  // Reads a time from the database server. The hand-off start and the coverage times then come
  // from one clock, and a skew between the test host and the server cannot change their order.
  Time DBTime(const std::string& sql) {
    Time t{};
    EXPECT_TRUE(store_->QueryRow(bg, "SELECT " + sql)->Scan(t));
    return t;
  }

  // A parent on level 2 with two level-1 areas: a managed child in 49.0001 and an
  // operator's recorder in 49.0002, both covering their area after the start.
  struct World {
    store::ResolvedHierarchy l2, a1, a2;
    std::string parent, managed, op;
    store::ISISBootstrapHandoffRequest req;
  };
  // Builds a hand-off that is ready to complete: configs, saved state, coverage and a request that
  // agrees with all three. Tests then disturb one part at a time. The tag keeps config names
  // distinct, and version is given to all three configs.
  World Build(const std::string& tag = "", int64_t version = 0) {
    World w;
    w.l2 = Area("level-2"), w.a1 = Area("level-1:49.0001"), w.a2 = Area("level-1:49.0002");
    json hierarchy = {{"network", net_}, {"asn", 4200000001}, {"protocol", "isis"}};
    json parent = {{"discovery_mode", "isis-snmp"},
                   {"hierarchy", With(hierarchy, "level-2")},
                   {"snmp", {{"crawl_abrs", true}, {"bootstrap_recorders", true}, {"target", "198.51.100.2"}}}};
    // The parent has to exist before the managed child, whose document carries the parent's id in
    // managed_parent_id.
    w.parent = Create("parent" + tag, parent, w.l2.AreaID, version);
    json managed = {{"discovery_mode", "isis-snmp"},
                    {"hierarchy", With(hierarchy, "level-1:49.0001")},
                    {"snmp", {{"crawl_abrs", false}}},
                    {"managed_by", "isis-bootstrap"},
                    {"managed_parent_id", w.parent}};
    w.managed = Create(std::string(store::kISISBootstrapChildNamePrefix) + net_ + tag + ":49.0001", managed, w.a1.AreaID,
                       version);
    json op = {{"discovery_mode", "isis-snmp"},
               {"hierarchy", With(hierarchy, "level-1:49.0002")},
               {"snmp", {{"crawl_abrs", false}}}};
    w.op = Create("operator" + tag, op, w.a2.AreaID, version);
    // Taken before any coverage is written, so that the rows below fall after it. The same value
    // goes into the saved state and into the request, and the two must agree or the completion
    // reports a changed acknowledgement boundary.
    Time start = DBTime("clock_timestamp()");
    json state = {{"config_version", Version(w.parent)},
                  {"bootstrap", {{"generation_id", "g1"}, {"phase", "handoff"},
                                 {"handoff_started_at", FormatRFC3339(start)},
                                 {"desired_areas", {"level-1:49.0001", "level-1:49.0002"}}}}};
    // The state is saved under the parent's current version and names two desired areas, which the
    // request has to match with two children.
    EXPECT_TRUE(store_->SaveCollectorStateForVersion(bg, w.parent, Version(w.parent), state.dump()));
    // The parent covers its home area and both level-1 areas. A completion keeps the home row and
    // deletes the other two.
    Cover(w.parent, w.l2.AreaID, "NOW()");
    Cover(w.parent, w.a1.AreaID, "NOW()");
    Cover(w.parent, w.a2.AreaID, "NOW()");
    // The extra second puts each child's coverage clearly past the start, so both count as
    // acknowledged unless a test moves them.
    Cover(w.managed, w.a1.AreaID, "clock_timestamp() + interval '1 second'");
    Cover(w.op, w.a2.AreaID, "clock_timestamp() + interval '1 second'");
    w.req.ParentConfigID = w.parent;
    w.req.ExpectedParentConfigVersion = Version(w.parent);
    w.req.GenerationID = "g1";
    w.req.HandoffStartedAt = start;
    w.req.HomeAreaID = w.l2.AreaID;
    // Each entry gives the area label, area uuid, config id, expected version and management
    // source. The labels are those in desired_areas, and the source tells the bootstrap's own
    // child from the operator's recorder.
    w.req.Children = {{"level-1:49.0001", w.a1.AreaID, w.managed, Version(w.managed), "managed"},
                      {"level-1:49.0002", w.a2.AreaID, w.op, Version(w.op), "operator"}};
    return w;
  }

  const Context bg = Context::Background();
  std::string url_, net_;
  std::unique_ptr<Store> store_;
};

// The comparison is strict: with a start of 12:00:00.000000, coverage at that same instant is no
// acknowledgement, while 12:00:00.000001 is. The listing and the completion are both checked on
// each side, since they have to agree on the boundary.
TEST_F(ISISBootstrapTest, CoverageExactlyAtTheBoundaryIsRefusedAndOneMicrosecondLaterAccepted) {
  auto w = Build();
  // the managed child covered its area exactly at the start
  auto st = store_->Exec(bg, "UPDATE collector_area_coverage SET last_seen = $3::timestamptz "
                             "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                         Args(w.managed, w.a1.AreaID, FormatRFC3339(w.req.HandoffStartedAt)));
  ASSERT_TRUE(st) << st.error().message();
  auto acks = store_->ListISISBootstrapChildAcks(bg, w.parent, w.req.HandoffStartedAt, w.req.Children);
  ASSERT_TRUE(acks);
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].CollectorConfigID, w.op);
  // A refusal must leave the hand-off open, because the same request is sent again below and has
  // to succeed.
  auto refused = store_->CompleteISISBootstrapHandoff(bg, w.req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(store::IsError(refused.error(), store::ErrISISBootstrapHandoffPrecondition()));
  EXPECT_NE(refused.error().message().find("does not follow handoff start"), std::string::npos)
      << refused.error().message();

  // One microsecond is the resolution of timestamptz, so this is the smallest step past the
  // boundary.
  ASSERT_TRUE(store_->Exec(bg, "UPDATE collector_area_coverage SET last_seen = $3::timestamptz + interval '1 microsecond' "
                               "WHERE collector_config_id = $1::uuid AND area_id = $2::uuid",
                           Args(w.managed, w.a1.AreaID, FormatRFC3339(w.req.HandoffStartedAt))));
  acks = store_->ListISISBootstrapChildAcks(bg, w.parent, w.req.HandoffStartedAt, w.req.Children);
  ASSERT_EQ(acks->size(), 2u);
  auto done = store_->CompleteISISBootstrapHandoff(bg, w.req);
  ASSERT_TRUE(done) << done.error().message();

  // the parent: strict level 2 at version + 1, state cleared, other coverage gone
  EXPECT_EQ(done->NewConfigVersion, w.req.ExpectedParentConfigVersion + 1);
  EXPECT_EQ(Version(w.parent), done->NewConfigVersion);
  // Three parent rows less the one for the home area.
  EXPECT_EQ(done->CoverageDeleted, 2);
  json p = Doc(w.parent);
  EXPECT_EQ(p["snmp"]["crawl_abrs"], false);
  EXPECT_EQ(p["isis_bootstrap"]["completed_generation"], "g1");
  EXPECT_EQ(p["isis_bootstrap"]["ownership_model"], "operator");
  std::vector<std::string> ids = {w.managed, w.op};
  // The ids are recorded in sorted order, whatever the order of the request's children. They are
  // generated values, so the expected list has to be sorted too.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(p["isis_bootstrap"]["child_config_ids"], json(ids));
  EXPECT_EQ(*store_->GetCollectorState(bg, w.parent), "");
  // the managed child is the operator's now, at its old version
  json m = Doc(w.managed);
  EXPECT_FALSE(m.contains("managed_by"));
  EXPECT_EQ(m["provisioned_by"], "isis-bootstrap");
  EXPECT_EQ(m["provisioned_parent_id"], w.parent);
  // The child's document is rewritten without raising its version.
  EXPECT_EQ(Version(w.managed), w.req.Children[0].ConfigVersion);
  // Counts over both attempts: the refused one adds no entry and the accepted one adds a single
  // entry.
  int64_t audits = 0;
  ASSERT_TRUE(store_->QueryRow(bg, "SELECT count(*) FROM audit_log WHERE action = 'isis_bootstrap_handoff' "
                                   "AND entity_id = $1", Args(w.parent))->Scan(audits));
  EXPECT_EQ(audits, 1);
}

// The hand-off raises the parent's version: from the largest a caller may set, it still
// completes.
TEST_F(ISISBootstrapTest, TheHandoffRaisesAVersionAtTheLargestACallerMaySet) {
  auto w = Build("", store::kMaxConfigVersion);
  // Makes sure the limit was stored unchanged; from a lower version the completion would not cross
  // it.
  ASSERT_EQ(w.req.ExpectedParentConfigVersion, store::kMaxConfigVersion);
  auto done = store_->CompleteISISBootstrapHandoff(bg, w.req);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->NewConfigVersion, store::kMaxConfigVersion + 1);
  EXPECT_EQ(Version(w.parent), store::kMaxConfigVersion + 1);
}

// Each case breaks one thing in an otherwise valid request. All refusals share one error kind, so
// the message text is what shows which check fired. The first four are refused for the request's
// own contents, while a stale version, another generation or a missing child only shows against
// the stored parent and its state.
TEST_F(ISISBootstrapTest, RequestAndParentChecks) {
  auto w = Build();
  struct Case {
    const char* name;
    std::function<void(store::ISISBootstrapHandoffRequest&)> mod;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"no children", [](auto& r) { r.Children.clear(); }, "incomplete handoff request"},
           {"version 0", [](auto& r) { r.ExpectedParentConfigVersion = 0; }, "incomplete handoff request"},
           {"child without area", [](auto& r) { r.Children[1].AreaID.clear(); }, "incomplete child reference"},
           {"duplicate", [](auto& r) { r.Children[1].Area = r.Children[0].Area; }, "duplicate child area or config"},
           {"stale version", [](auto& r) { r.ExpectedParentConfigVersion += 5; }, "parent enabled/version changed"},
           {"other generation", [](auto& r) { r.GenerationID = "g0"; }, "acknowledgement boundary changed"},
           {"one child", [](auto& r) { r.Children.pop_back(); }, "desired area count is 2, handoff contains 1 children"},
           {"unknown source", [](auto& r) { r.Children[1].ManagementSource = "nobody"; }, "unknown management source"},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up and hide one check behind another.
    auto r = w.req;
    c.mod(r);
    auto res = store_->CompleteISISBootstrapHandoff(bg, r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(store::IsError(res.error(), store::ErrISISBootstrapHandoffPrecondition()));
    EXPECT_NE(res.error().message().find(c.detail), std::string::npos) << res.error().message();
  }
  // All cases share one parent. A completion that slipped through would raise its version and make
  // later cases fail for the wrong reason.
  EXPECT_EQ(Version(w.parent), w.req.ExpectedParentConfigVersion);  // nothing changed
}

// Holds a row lock on collector_config (ROW EXCLUSIVE on the table) until released,
// so that the operations started meanwhile all queue for their table lock and are
// let go together.
class Gate {
 public:
  // Returns only once the UPDATE has run and its transaction is open, so whatever the caller
  // starts next meets the lock.
  Gate(const std::string& url, const std::string& row) {
    th_ = std::thread([this, url, row] {
      auto s = OpenStore(url, {});
      (void)s->WithTx(Context::Background(), [&](store::Store& tx) -> Status {
        // The UPDATE goes through the transaction's own store, so its locks last until the
        // callback returns.
        auto& t = static_cast<Store&>(tx);
        (void)t.Exec(Context::Background(), "UPDATE collector_config SET updated_at = NOW() WHERE id = $1::uuid",
                     Args(row));
        held_ = true;
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Returning ends the transaction, and that is what lets the queued operations go.
        return Ok();
      });
      s->Close();
    });
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits for the thread, so the transaction is over when this returns. Call it exactly once: a
  // thread can be joined only once, and destroying one that was never joined terminates the
  // process.
  void Release() {
    release_ = true;
    th_.join();
  }

 private:
  std::thread th_;
  // Declared after th_, yet initialised before the thread uses them, because the thread is started
  // in the constructor's body and not in its initialiser list. They are atomic since both threads
  // poll them.
  std::atomic<bool> held_{false}, release_{false};
};

// Two completions of the same hand-off and one legacy transfer are queued on the same table lock
// and released together. The result must be the same whichever order they run in.
TEST_F(ISISBootstrapTest, OverlappingCompletionsAndTheLegacyTransferSerialise) {
  auto w = Build("a");
  // a legacy completed parent with one managed child
  auto legacy_area = Area("level-1:49.0003");
  json hierarchy = {{"network", net_}, {"asn", 4200000001}, {"protocol", "isis"}};
  std::string legacy = Create("legacy", json{{"discovery_mode", "isis-snmp"},
                                             {"hierarchy", With(hierarchy, "level-2")},
                                             {"snmp", {{"crawl_abrs", false}}}}, w.l2.AreaID);
  std::string lchild = Create(std::string(store::kISISBootstrapChildNamePrefix) + net_ + ":49.0003",
                              json{{"discovery_mode", "isis-snmp"},
                                   {"hierarchy", With(hierarchy, "level-1:49.0003")},
                                   {"snmp", {{"crawl_abrs", false}}},
                                   {"managed_by", "isis-bootstrap"},
                                   {"managed_parent_id", legacy}}, legacy_area.AreaID);
  json ldoc = Doc(legacy);
  // A completion record from generation g0 without an ownership_model, next to a child that still
  // carries managed_by: the state the transfer is there to convert.
  ldoc["isis_bootstrap"] = {{"completed_generation", "g0"}, {"completed_at", "2026-01-01T00:00:00Z"},
                            {"child_config_ids", {lchild}}};
  ASSERT_TRUE(store_->Exec(bg, "UPDATE collector_config SET config = $2::jsonb WHERE id = $1::uuid",
                           Args(legacy, ldoc.dump())));

  // One store per operation, so that each can block on its own connection while store_ stays free
  // to watch the locks.
  auto a = OpenStore(url_, {}), b = OpenStore(url_, {}), c = OpenStore(url_, {});
  // Any row of the table would do, since it is the ROW EXCLUSIVE lock on the table that the
  // operations wait behind. It must be held before the threads start.
  Gate gate(url_, w.op);
  // Empty until the threads fill them, and read only after the joins.
  std::optional<Result<store::ISISBootstrapHandoffResult>> r1, r2;
  std::optional<Result<store::ISISBootstrapOwnershipTransferResult>> r3;
  std::thread t1([&] { r1 = a->CompleteISISBootstrapHandoff(bg, w.req); });
  std::thread t2([&] { r2 = b->CompleteISISBootstrapHandoff(bg, w.req); });
  std::thread t3([&] { r3 = c->TransferCompletedISISBootstrapOwnership(bg); });
  // all three wait for the table lock behind the gate's row lock
  for (int64_t waiting = 0; waiting < 3;) {
    // Counts table lock requests that are not yet granted. Waits for a row appear under other lock
    // types and are not counted. Releasing the gate before all three are queued could let them run
    // one by one without ever overlapping.
    ASSERT_TRUE(store_->QueryRow(bg, "SELECT count(*) FROM pg_locks WHERE relation = 'collector_config'::regclass "
                                     "AND locktype = 'relation' AND NOT granted")->Scan(waiting));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gate.Release();
  t1.join(), t2.join(), t3.join();
  ASSERT_TRUE(r1 && r2 && r3);
  // exactly one completion wins; the other finds the version moved on; no deadlock
  int won = (*r1).has_value() + (*r2).has_value();
  EXPECT_EQ(won, 1);
  for (const auto* r : {&*r1, &*r2}) {
    if (r->has_value()) continue;
    // Both requests expect version v. The winner moves the parent to v + 1, so the loser has to be
    // refused by the version check and not by a database error.
    EXPECT_TRUE(store::IsError(r->error(), store::ErrISISBootstrapHandoffPrecondition())) << r->error().message();
    EXPECT_EQ(r->error().message().find("deadlock"), std::string::npos) << r->error().message();
  }
  ASSERT_TRUE(*r3) << (*r3).error().message();
  EXPECT_EQ((*r3)->PendingParents, 0) << ((*r3)->Issues.empty() ? "" : (*r3)->Issues[0]);
  // Only the legacy child counts. The other parent's managed child is not transferred here,
  // whether its completion ran before or after.
  EXPECT_EQ((*r3)->TransferredChildren, 1);
  EXPECT_EQ(Doc(lchild)["provisioned_parent_id"], legacy);
  // Raised once, not once per attempt.
  EXPECT_EQ(Version(w.parent), w.req.ExpectedParentConfigVersion + 1);
  a->Close(), b->Close(), c->Close();
}

}  // namespace
}  // namespace lantix::store::postgres::testing
