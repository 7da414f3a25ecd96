// The hierarchy tree, the covering recorders and the IS-IS bootstrap status, on a
// real PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using hierarchy::parseISISBootstrapStatus;
using testing::CancelledContext;
using testing::Chain;
using testing::HierarchyTest;

const store::NetworkNode* FindNetwork(const store::HierarchyTree& t, const std::string& id) {
  for (const auto& n : t.Networks)
    if (n.ID == id) return &n;
  return nullptr;
}

// The area node with `id` anywhere below the network, or null.
const store::AreaNode* FindArea(const store::NetworkNode& n, const std::string& id) {
  std::function<const store::AreaNode*(const store::RoutingDomainNode&)> in_domain =
      [&](const store::RoutingDomainNode& d) -> const store::AreaNode* {
    for (const auto& pi : d.ProtocolInstances)
      for (const auto& a : pi.Areas)
        if (a.ID == id) return &a;
    for (const auto& child : d.Children)
      if (auto* a = in_domain(child)) return a;
    return nullptr;
  };
  for (const auto& as : n.AutonomousSystems)
    for (const auto& d : as.RoutingDomains)
      if (auto* a = in_domain(d)) return a;
  return nullptr;
}

TEST_F(HierarchyTest, TreeOfAnEmptyDatabaseAndOfBareLevels) {
  // Every network removed inside a transaction that is then rolled back.
  auto rolled = store_->WithTx(bg, [&](store::Store& tx) -> Status {
    EXPECT_TRUE(static_cast<Store&>(tx).Exec(bg, "DELETE FROM network"));
    auto tree = tx.GetHierarchyTree(bg);
    EXPECT_TRUE(tree) << tree.error().message();
    if (tree) {
      EXPECT_TRUE(tree->Networks.empty());
    }
    return Fail(Code::kInternal, "roll back");
  });
  EXPECT_FALSE(rolled);

  store::Network bare{.Name = Unique("bare")};
  ASSERT_TRUE(store_->CreateNetwork(bg, bare));
  Chain c = MakeChain();
  auto tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<std::string> order;
  for (const auto& n : tree->Networks) order.push_back(n.ID);
  EXPECT_EQ(order, NetworkIDsByName()) << "networks in the database's order of names";
  const auto* n = FindNetwork(*tree, bare.ID);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->AutonomousSystems.empty());
  EXPECT_EQ(n->SNMPTimeoutSeconds, 5) << "the network's settings come along";

  n = FindNetwork(*tree, c.network.ID);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->AutonomousSystems.size(), 1u);
  EXPECT_EQ(n->AutonomousSystems[0].Name, "core");
  ASSERT_EQ(n->AutonomousSystems[0].RoutingDomains.size(), 1u);
  const auto& d = n->AutonomousSystems[0].RoutingDomains[0];
  EXPECT_TRUE(d.Children.empty());
  ASSERT_EQ(d.ProtocolInstances.size(), 1u);
  ASSERT_EQ(d.ProtocolInstances[0].Areas.size(), 1u);
  const auto& a = d.ProtocolInstances[0].Areas[0];
  EXPECT_EQ(a.ID, c.area.ID);
  EXPECT_TRUE(a.Collectors.empty());
  EXPECT_TRUE(a.CoveringRecorders.empty());
}

TEST_F(HierarchyTest, TreeNestsDomainsAndLeavesLoopsOut) {
  Chain c = MakeChain();
  std::string sub_id, subsub_id;
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id);
  const std::string subsub_area = AddSubDomainArea(c, sub_id, &subsub_id);
  // A domain that is its own parent, and a pair of domains pointing at each other,
  // written around the store's own refusal.
  std::string self_id, loop_a, loop_b;
  const std::string self_area = AddSubDomainArea(c, c.domain.ID, &self_id);
  AddSubDomainArea(c, c.domain.ID, &loop_a);
  AddSubDomainArea(c, loop_a, &loop_b);
  Run("UPDATE routing_domain SET parent_id = id WHERE id = $1::uuid", Args(self_id));
  Run("UPDATE routing_domain SET parent_id = $1::uuid WHERE id = $2::uuid", Args(loop_b, loop_a));

  auto tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree) << tree.error().message();
  const auto* n = FindNetwork(*tree, c.network.ID);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->AutonomousSystems.size(), 1u);
  const auto& top = n->AutonomousSystems[0].RoutingDomains;
  ASSERT_EQ(top.size(), 1u) << "sub-domains only under their parents";
  EXPECT_EQ(top[0].ID, c.domain.ID);
  ASSERT_EQ(top[0].Children.size(), 1u);
  EXPECT_EQ(top[0].Children[0].ID, sub_id);
  ASSERT_EQ(top[0].Children[0].Children.size(), 1u);
  EXPECT_EQ(top[0].Children[0].Children[0].ID, subsub_id);
  EXPECT_NE(FindArea(*n, sub_area), nullptr);
  EXPECT_NE(FindArea(*n, subsub_area), nullptr);
  EXPECT_EQ(FindArea(*n, self_area), nullptr) << "a loop is reachable from no AS";
}

TEST_F(HierarchyTest, TreeShowsHomeCollectorsAndFreshForeignCoverage) {
  Chain c = MakeChain();
  auto b = AreaOf(c.instance.ID, "0.0.0.1");
  ASSERT_TRUE(store_->CreateArea(bg, b));
  const std::string home_a = AddCollector(Unique("a-home"), c.area.ID,
                                          HierarchyConfig(c.network.Name, "0.0.0.0"));
  const std::string eigrp =
      AddCollector(Unique("b-eigrp"), c.area.ID, {{"discovery_mode", "eigrp-snmp"}}, false);
  const std::string odd = AddCollector(Unique("c-odd"), c.area.ID, nlohmann::json::array({1}));
  const std::string bgpls = AddCollector(Unique("d-bgpls"), std::nullopt, {{"discovery_mode", "bgpls"}});
  Run("UPDATE collector_config SET status = 'running', last_error = 'none yet', config_version = 3"
      " WHERE id = $1::uuid",
      Args(home_a));
  // Coverage of the home area (shown on the collector record) and of B.
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, verification_state,"
      " verification_reason_code, lsdb_truncated, lsdb_lsa_count, last_verified_at)"
      " VALUES ($1::uuid, $2::uuid, 'verified', 'ok', true, 42, NOW())",
      Args(home_a, c.area.ID));
  for (const auto& id : {home_a, eigrp, bgpls}) {
    Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen)"
        " VALUES ($1::uuid, $2::uuid, NOW() - interval '1 hour')",
        Args(id, b.ID));
  }
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen)"
      " VALUES ($1::uuid, $2::uuid, NOW())",
      Args(eigrp, c.area.ID));
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id) VALUES ($1::uuid, $2::uuid)",
      Args(bgpls, c.area.ID));

  auto tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree) << tree.error().message();
  const auto* n = FindNetwork(*tree, c.network.ID);
  ASSERT_NE(n, nullptr);
  const auto* area_a = FindArea(*n, c.area.ID);
  const auto* area_b = FindArea(*n, b.ID);
  ASSERT_NE(area_a, nullptr);
  ASSERT_NE(area_b, nullptr);

  ASSERT_EQ(area_a->Collectors.size(), 3u) << "by name; disabled ones too; never the BGP-LS source";
  const auto& rec = area_a->Collectors[0];
  EXPECT_EQ(rec.ID, home_a);
  EXPECT_EQ(rec.Status, "running");
  EXPECT_EQ(rec.LastError, "none yet");
  EXPECT_EQ(rec.ConfigVersion, 3);
  EXPECT_EQ(rec.AreaID, c.area.ID);
  EXPECT_TRUE(rec.Enabled);
  EXPECT_EQ((*rec.Config)["hierarchy"]["area"], "0.0.0.0");
  EXPECT_EQ(rec.VerificationState, "verified");
  EXPECT_EQ(rec.VerificationReasonCode, "ok");
  EXPECT_TRUE(rec.LSDBTruncated);
  EXPECT_EQ(rec.LSDBLSACount, 42);
  EXPECT_TRUE(rec.LastVerifiedAt);
  EXPECT_FALSE(rec.LastObservedAt) << "only EIGRP-over-SNMP recorders";
  EXPECT_FALSE(rec.ISISBootstrap);
  EXPECT_FALSE(rec.BootstrapProvisioned);
  const auto& e = area_a->Collectors[1];
  EXPECT_EQ(e.ID, eigrp);
  EXPECT_FALSE(e.Enabled);
  EXPECT_EQ(e.Status, "pending");
  EXPECT_TRUE(e.LastObservedAt);
  EXPECT_EQ(e.VerificationState, "unknown");
  const auto& o = area_a->Collectors[2];
  EXPECT_EQ(o.ID, odd);
  EXPECT_TRUE(o.Config->is_null()) << "a document that is no object is left out";
  EXPECT_EQ(o.VerificationState, "") << "no coverage row";

  // Foreign coverage: the BGP-LS source under both areas, the others under B only.
  ASSERT_EQ(area_a->CoveringRecorders.size(), 1u);
  EXPECT_EQ(area_a->CoveringRecorders[0].CollectorConfigID, bgpls);
  EXPECT_EQ(area_a->CoveringRecorders[0].HomeAreaLabel, "");
  ASSERT_EQ(area_b->CoveringRecorders.size(), 3u);
  EXPECT_EQ(area_b->CoveringRecorders[0].CollectorConfigID, home_a);
  EXPECT_EQ(area_b->CoveringRecorders[0].HomeAreaLabel, "0.0.0.0");
  EXPECT_EQ(area_b->CoveringRecorders[0].DiscoveryMode, "ospf");
  EXPECT_EQ(area_b->CoveringRecorders[0].Status, "running");
  EXPECT_FALSE(area_b->CoveringRecorders[0].LastObservedAt);
  EXPECT_EQ(area_b->CoveringRecorders[1].CollectorConfigID, eigrp);
  EXPECT_FALSE(area_b->CoveringRecorders[1].Enabled);
  EXPECT_TRUE(area_b->CoveringRecorders[1].LastObservedAt);
  EXPECT_EQ(area_b->CoveringRecorders[2].CollectorConfigID, bgpls);
  EXPECT_EQ(area_b->CoveringRecorders[2].DiscoveryMode, "bgpls");
  EXPECT_TRUE(area_b->Collectors.empty());
}

TEST_F(HierarchyTest, ForeignCoverageRetentionWindow) {
  struct Case {
    const char* setting;  // nullptr: no setting row
    int discovery_hours;
    int age_hours;
    bool listed;
  };
  const Case cases[] = {
      {"24", 6, 30, false},   // max(24, 24, 12) = 24
      {"24", 24, 30, true},   // max(24, 24, 48) = 48
      {"24", 9000, 30, true},   // the interval is clamped to 8760 first
      {"1", 1, 23, true},     // never below 24
      {"1", 1, 25, false},
      {"200", 6, 199, true},
      {"200", 6, 201, false},
      {"0", 6, 160, true},    // 0 counts as 168
      {"0", 6, 170, false},
      {"9999", 6, 170, false},
      {"+72", 6, 160, true},
      {" ", 6, 160, true},
      {"", 6, 170, false},
      {nullptr, 6, 160, true},
      {nullptr, 6, 170, false},
  };
  Chain c = MakeChain();
  auto b = AreaOf(c.instance.ID, "0.0.0.1");
  ASSERT_TRUE(store_->CreateArea(bg, b));
  const std::string rec = AddCollector(Unique("rec"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("setting {} interval {} age {}", tc.setting ? tc.setting : "missing",
                             tc.discovery_hours, tc.age_hours));
    // Each case changes the global setting inside a transaction that is rolled back.
    auto rolled = store_->WithTx(bg, [&](store::Store& tx) -> Status {
      auto& pg = static_cast<Store&>(tx);
      EXPECT_TRUE(pg.Exec(bg, "DELETE FROM system_setting WHERE key = 'topology.stale_retention_hours'"));
      if (tc.setting) {
        EXPECT_TRUE(pg.Exec(bg,
                            "INSERT INTO system_setting (key, value)"
                            " VALUES ('topology.stale_retention_hours', $1)",
                            Args(tc.setting)));
      }
      EXPECT_TRUE(pg.Exec(bg, "UPDATE network SET discovery_interval_hours = $1 WHERE id = $2::uuid",
                          Args(tc.discovery_hours, c.network.ID)));
      EXPECT_TRUE(pg.Exec(bg,
                          "INSERT INTO collector_area_coverage (collector_config_id, area_id,"
                          " last_seen) VALUES ($1::uuid, $2::uuid, NOW() - make_interval(hours => $3))",
                          Args(rec, b.ID, tc.age_hours)));
      auto tree = tx.GetHierarchyTree(bg);
      EXPECT_TRUE(tree) << tree.error().message();
      if (tree) {
        const auto* n = FindNetwork(*tree, c.network.ID);
        const auto* area = n ? FindArea(*n, b.ID) : nullptr;
        EXPECT_NE(area, nullptr);
        if (area) {
          EXPECT_EQ(area->CoveringRecorders.size(), tc.listed ? 1u : 0u);
        }
      }
      return Fail(Code::kInternal, "roll back");
    });
    EXPECT_FALSE(rolled);
  }
  // A recorder's retention claim counts as evidence like a snapshot.
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen,"
      " last_retained_at) VALUES ($1::uuid, $2::uuid, NOW() - interval '900 hours', NOW())",
      Args(rec, b.ID));
  auto tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(FindArea(*FindNetwork(*tree, c.network.ID), b.ID)->CoveringRecorders.size(), 1u);
}

TEST_F(HierarchyTest, TreeShowsTheBootstrapStatusOfTheCurrentVersionOnly) {
  Chain c = MakeChain();
  const std::string parent = AddCollector(Unique("isis-parent"), c.area.ID, {{"discovery_mode", "isis-snmp"}});
  const nlohmann::json state = {
      {"config_version", 3},
      {"bootstrap",
       {{"generation_id", "g1"},
        {"phase", "handoff"},
        {"desired_areas", {"49.0002", "49.0001"}},
        {"children", {{"49.0001", {{"config_id", "child-1"}, {"acked", true}}}}}}}};
  Run("UPDATE collector_config SET collector_state = $1::jsonb, config_version = 4"
      " WHERE id = $2::uuid",
      Args(state.dump(), parent));
  auto tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree) << tree.error().message();
  const auto* area = FindArea(*FindNetwork(*tree, c.network.ID), c.area.ID);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->Collectors.size(), 1u);
  EXPECT_FALSE(area->Collectors[0].ISISBootstrap) << "written for version 3, record at 4";

  Run("UPDATE collector_config SET config_version = 3 WHERE id = $1::uuid", Args(parent));
  tree = store_->GetHierarchyTree(bg);
  ASSERT_TRUE(tree);
  area = FindArea(*FindNetwork(*tree, c.network.ID), c.area.ID);
  ASSERT_TRUE(area->Collectors[0].ISISBootstrap);
  const auto& b = *area->Collectors[0].ISISBootstrap;
  ASSERT_EQ(b.Areas.size(), 2u);
  EXPECT_EQ(b.Areas[0].Area, "49.0001");
  EXPECT_EQ(b.Areas[1].Area, "49.0002");
  EXPECT_EQ(b.AckedCount, 1);
}

TEST(ParseISISBootstrapStatus, Cases) {
  const std::string full = R"({
    "config_version": 4,
    "bootstrap": {
      "generation_id": "gen-7", "phase": "provisioning",
      "handoff_started_at": "2026-12-18T10:00:00Z",
      "desired_areas": ["49.0003", "49.0001", "49.0002", "49.0001"],
      "children": {
        "49.0001": {"config_id": "c1", "target": "10.0.0.1", "management_source": "lsp",
                    "acked": true, "retry": {"failures": 2, "next_attempt_at": "2026-12-18T11:00:00.5Z"}},
        "49.0003": {"config_id": "c3", "acked": false},
        "49.0009": {"config_id": "ignored", "acked": true}
      }
    },
    "other": {"kept": "out"}
  })";
  auto got = parseISISBootstrapStatus(full, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GenerationID, "gen-7");
  EXPECT_EQ(got->Phase, "provisioning");
  EXPECT_EQ(got->HandoffStartedAt, ParseRFC3339("2026-12-18T10:00:00Z").value());
  EXPECT_EQ(got->DesiredCount, 4) << "a repeated area counts each time";
  ASSERT_EQ(got->Areas.size(), 4u);
  std::vector<std::string> order;
  for (const auto& a : got->Areas) order.push_back(a.Area);
  EXPECT_EQ(order, (std::vector<std::string>{"49.0001", "49.0001", "49.0002", "49.0003"}));
  EXPECT_EQ(got->AckedCount, 2) << "each desired entry of an acked child";
  EXPECT_EQ(got->Areas[0].CollectorConfigID, "c1");
  EXPECT_EQ(got->Areas[0].Target, "10.0.0.1");
  EXPECT_EQ(got->Areas[0].ManagementSource, "lsp");
  EXPECT_TRUE(got->Areas[0].Acked);
  EXPECT_EQ(got->Areas[0].RetryFailures, 2);
  EXPECT_EQ(got->Areas[0].NextAttemptAt, ParseRFC3339("2026-12-18T11:00:00.5Z").value());
  EXPECT_EQ(got->Areas[2].CollectorConfigID, "") << "no child for 49.0002";
  EXPECT_FALSE(got->Areas[2].Acked);
  EXPECT_EQ(got->Areas[3].CollectorConfigID, "c3");

  auto no_areas = parseISISBootstrapStatus(R"({"config_version":1,"bootstrap":{"phase":"idle"}})", 1);
  ASSERT_TRUE(no_areas);
  EXPECT_TRUE(no_areas->Areas.empty());
  EXPECT_EQ(no_areas->DesiredCount, 0);

  struct Case {
    const char* name;
    std::string doc;
    int64_t version;
  };
  const Case none[] = {
      {"empty document", "", 4},
      {"version 0", full, 0},
      {"another version", full, 5},
      {"not JSON", "{", 4},
      {"JSON null", "null", 4},
      {"an array", "[1]", 4},
      {"no bootstrap", R"({"config_version":4})", 4},
      {"null bootstrap", R"({"config_version":4,"bootstrap":null})", 4},
      {"version as text", R"({"config_version":"4","bootstrap":{}})", 4},
      {"bad time", R"({"config_version":4,"bootstrap":{"handoff_started_at":"yesterday"}})", 4},
      {"areas not texts", R"({"config_version":4,"bootstrap":{"desired_areas":[1]}})", 4},
      {"acked not a flag",
       R"({"config_version":4,"bootstrap":{"children":{"a":{"acked":"yes"}}}})", 4},
  };
  for (const auto& tc : none) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(parseISISBootstrapStatus(tc.doc, tc.version));
  }
}

TEST_F(HierarchyTest, ListCoveringRecordersForAreas) {
  Chain c = MakeChain();
  auto b = AreaOf(c.instance.ID, "0.0.0.1");
  ASSERT_TRUE(store_->CreateArea(bg, b));
  auto elsewhere = AreaOf(c.instance.ID, "0.0.0.2");
  ASSERT_TRUE(store_->CreateArea(bg, elsewhere));
  const std::string in_a = AddCollector(Unique("a-in-a"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  const std::string old_source = AddCollector(Unique("b-bgpls"), std::nullopt, {{"discovery_mode", "bgpls"}});
  const std::string outside = AddCollector(Unique("c-outside"), elsewhere.ID, {{"discovery_mode", "isis-snmp"}});
  const std::string disabled =
      AddCollector(Unique("d-disabled"), elsewhere.ID, HierarchyConfig(c.network.Name, "0.0.0.2"), false);
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id) VALUES ($1::uuid, $2::uuid)",
      Args(in_a, b.ID));
  Run("INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen)"
      " VALUES ($1::uuid, $2::uuid, NOW() - interval '5000 hours')",
      Args(old_source, c.area.ID));
  for (const auto& id : {outside, disabled}) {
    Run("INSERT INTO collector_area_coverage (collector_config_id, area_id) VALUES ($1::uuid, $2::uuid)",
        Args(id, b.ID));
  }
  Run("UPDATE collector_config SET status = 'degraded' WHERE id = $1::uuid", Args(outside));

  auto got = store_->ListCoveringRecordersForAreas(bg, {c.area.ID, b.ID});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].CollectorConfigID, old_source);
  EXPECT_EQ((*got)[0].HomeAreaLabel, "");
  EXPECT_EQ((*got)[0].DiscoveryMode, "bgpls");
  EXPECT_EQ((*got)[1].CollectorConfigID, outside);
  EXPECT_EQ((*got)[1].HomeAreaLabel, "0.0.0.2");
  EXPECT_EQ((*got)[1].Status, "degraded");
  EXPECT_TRUE((*got)[1].Enabled);
  EXPECT_EQ((*got)[1].VerificationState, "");

  auto only_b = store_->ListCoveringRecordersForAreas(bg, {b.ID});
  ASSERT_TRUE(only_b) << only_b.error().message();
  ASSERT_EQ(only_b->size(), 2u) << "homed in A, it feeds B from outside B";
  EXPECT_EQ((*only_b)[0].CollectorConfigID, in_a);
  EXPECT_EQ((*only_b)[0].HomeAreaLabel, "0.0.0.0");

  auto empty = store_->ListCoveringRecordersForAreas(CancelledContext(), {});
  ASSERT_TRUE(empty) << "no statement for an empty list";
  EXPECT_TRUE(empty->empty());
  auto bad = store_->ListCoveringRecordersForAreas(bg, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("list covering recorders for areas: "))
      << bad.error().message();
}

}  // namespace
}  // namespace lantix::store::postgres
