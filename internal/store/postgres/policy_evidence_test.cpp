/*
 * Checks GetPolicyAssociationEvidence by inserting rows and reading the decoded evidence back
 * through the store. SetUp creates one routing domain with two protocol instances; the helpers
 * then add sources, policies, memberships, observations and coverage to it, mostly returning the
 * new IDs for the next helper to use. A test builds its source before the policy that refers to
 * it, and its nodes before it asks for evidence. The tests cover source readiness, node contents
 * and order, coverage freshness and the node limit.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// A routing domain with an IS-IS and an OSPF instance, and policies reported over a
// BMP target or a BGP-LS peer of that domain.
class PolicyEvidenceTest : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    // The base fixture can leave store_ empty, and the queries below would then dereference
    // nothing.
    if (!store_) return;
    isis_ = NewInstance("isis");
    auto ids = store_->QueryRow(bg_,
                                "SELECT rd.id::text, rd.as_id::text FROM protocol_instance pi "
                                "JOIN routing_domain rd ON rd.id = pi.routing_domain_id "
                                "WHERE pi.id = $1::uuid",
                                Args(isis_));
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_TRUE(ids->Scan(domain_, as_));
    // This instance shares the IS-IS instance's domain, so only the statement's protocol filter
    // keeps its areas out of the nodes.
    ospf_ = One(
        "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
        "VALUES ($1::uuid, 'ospfv2', '1') RETURNING id::text",
        Args(domain_));
  }

  // With state "connected" the defaults describe a ready target; changing one argument breaks one
  // of the conditions that the statement combines.
  std::string Target(const std::string& state, bool enabled = true, bool bgpls = true,
                     bool exceeded = false) {
    return One(
        "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id, state, enabled, "
        "bgpls_enabled, bgpls_exceeded) VALUES ($1, $2::inet, $3::uuid, $4::uuid, $5, $6, $7, $8) "
        "RETURNING id::text",
        Args(Unique("bmp"), fmt::format("192.0.2.{}", ++n_), as_, domain_, state, enabled, bgpls,
             exceeded));
  }

  // Without with_domain the column is bound as NULL while the AS is still set, which gives a valid
  // peer that belongs to no routing domain.
  std::string Peer(const std::string& state, bool exceeded = false, bool with_domain = true) {
    return One(
        "INSERT INTO bgpls_peer (as_id, routing_domain_id, name, peer_address, remote_as, "
        "local_as, state, bgpls_exceeded) VALUES ($1::uuid, $2::uuid, $3, $4::inet, 65001, "
        "65000, $5, $6) RETURNING id::text",
        Args(as_, with_domain ? std::optional(domain_) : std::nullopt, Unique("peer"),
             fmt::format("198.51.100.{}", ++n_), state, exceeded));
  }

  // A policy reported by the target or peer (`column` is "target_id" or "peer_id").
  std::string Policy(const std::string& column, const std::string& source) {
    // A column name cannot be a bound parameter, so it goes into the statement's text, limited to
    // two fixed names. The doubled braces come out of fmt::format as the empty object '{}'.
    const std::string sql = fmt::format(
        "INSERT INTO bgpls_policy (as_id, {}, nlri_hash, nlri_raw, protocol_id, identifier, policy) "
        "VALUES ($1::uuid, $2::uuid, sha256($3::bytea), $3::bytea, 9, 1, '{{}}'::jsonb) "
        "RETURNING id::text",
        column == "peer_id" ? "peer_id" : "target_id");
    // The unique text gives each policy its own NLRI and hash, so one test can insert several
    // policies.
    return One(sql, Args(as_, source, Unique("nlri")));
  }

  std::string Join(const std::string& device, const std::string& area) {
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // returning a string. Returning the device lets calls nest, which puts one device in two
    // areas.
    EXPECT_TRUE(store_->Exec(bg_,
                             "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                             Args(device, area)));
    return device;
  }

  void Stub(const std::string& device, const std::string& area, const std::string& prefix) {
    StubNetwork s;
    s.DeviceID = device;
    s.AreaID = area;
    s.Network = prefix;
    ASSERT_TRUE(store_->UpsertStubNetwork(bg_, s));
  }

  void Observe(const std::string& device, const std::string& area, const std::string& data) {
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO srv6_observation (area_id, device_id, data) "
                             "VALUES ($1::uuid, $2::uuid, $3::jsonb)",
                             Args(area, device, data)));
  }

  // Coverage of the area by a collector with the given freshness (seconds ago).
  void Cover(const std::string& area, int seen_ago, int verified_ago, bool truncated = false,
             const std::string& state = "verified") {
    // Each call adds a new running collector. The server subtracts the ages from its own now(),
    // the clock the statement compares against, so the test host's clock does not matter.
    const std::string collector = One(
        "INSERT INTO collector_config (name, config, area_id, status, last_seen) "
        "VALUES ($1, '{}'::jsonb, $2::uuid, 'running', now() - make_interval(secs => $3)) "
        "RETURNING id::text",
        Args(Unique("cov"), area, seen_ago));
    ASSERT_TRUE(store_->Exec(bg_,
                             "INSERT INTO collector_area_coverage (collector_config_id, area_id, "
                             "verification_state, lsdb_truncated, last_verified_at) "
                             "VALUES ($1::uuid, $2::uuid, $3, $4, now() - make_interval(secs => $5))",
                             Args(collector, area, state, truncated, verified_ago)));
  }

  Result<PolicyAssociationEvidence> Evidence(const std::string& policy) {
    return store_->GetPolicyAssociationEvidence(bg_, policy);
  }

  std::string isis_, ospf_, domain_, as_;
  // Target and Peer increment this before use to get distinct last octets, starting at 1. A new
  // fixture object per test starts it again at 0.
  int n_ = 0;
};

TEST_F(PolicyEvidenceTest, SourceReadiness) {
  struct Case {
    const char* name;
    std::string column, source;
    bool ready;
  };
  // The sources are inserted while the array is built, all in the same domain. Each row that is
  // not ready departs from a ready target or peer in one condition.
  const Case cases[] = {
      {"connected target", "target_id", Target("connected"), true},
      {"disconnected target", "target_id", Target("disconnected"), false},
      {"target without BGP-LS", "target_id", Target("connected", true, false), false},
      {"disabled target", "target_id", Target("connected", false), false},
      {"target over its limit", "target_id", Target("connected", true, true, true), false},
      {"established peer", "peer_id", Peer("established"), true},
      {"established peer over its limit", "peer_id", Peer("established", true), false},
      {"idle peer", "peer_id", Peer("idle"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Evidence(Policy(c.column, c.source));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->SourceReady, c.ready);
    EXPECT_EQ(e->RoutingDomainID, domain_);
  }

  // A source without a routing domain yields no nodes.
  const std::string area = NewAreaIn(isis_, "49.0001");
  // A member device exists in the IS-IS area, so the empty list below comes from the missing
  // domain: a NULL domain equals no instance's domain in the join.
  Join(NewDevice(), area);
  auto none = Evidence(Policy("peer_id", Peer("established", false, false)));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->RoutingDomainID, "");
  EXPECT_TRUE(none->Nodes.empty());

  // A well-formed ID without a policy leaves the source empty, and the outer SELECT then returns
  // no row at all. The wrapped error must still be recognised by IsNoRows.
  auto missing = Evidence("00000000-0000-0000-0000-00000000abcd");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  EXPECT_EQ(missing.error().message(), "read policy association evidence: entity not found");
  // This text fails the cast to uuid, so the query itself errors, which is distinct from finding
  // no row.
  auto bad = Evidence("not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInternal);
}

TEST_F(PolicyEvidenceTest, NodesAddressesObservationsAndCoverage) {
  const std::string a1 = NewAreaIn(isis_, "49.0001");
  const std::string a2 = NewAreaIn(isis_, "49.0002");
  const std::string ospf_area = NewAreaIn(ospf_, "0.0.0.0");
  std::string rid;
  // One device in two areas must appear as two nodes, each with the addresses, observation and
  // coverage of its own area.
  const std::string both = Join(Join(NewDevice(&rid), a1), a2);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET hostname = 'pe1' WHERE id = $1::uuid", Args(both)));
  const std::string bare = Join(NewDevice(), a1);
  // The collector joins the covered area like the others, so only its flag, set next, can exclude
  // it.
  const std::string collector = Join(NewDevice(), a1);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET is_collector = true WHERE id = $1::uuid", Args(collector)));
  Join(NewDevice(), ospf_area);

  Stub(both, a1, "10.0.0.1/32");
  // A /30 is not a host route, so it must be missing from the addresses, while the /32 and /128
  // around it remain.
  Stub(both, a1, "10.0.12.0/30");
  Stub(both, a1, "2001:db8::1/128");
  Stub(both, a2, "10.0.0.2/32");
  Observe(both, a1, R"({"locators":[{"prefix":"fc00:1::/48"}]})");
  Cover(a1, 10, 30);        // fresh: verified
  Cover(a2, 91, 30);        // collector seen 91 s ago: not verified

  auto e = Evidence(Policy("target_id", Target("connected")));
  ASSERT_TRUE(e) << e.error().message();
  // Ordered by area, then device; collectors and OSPF areas never appear.
  std::vector<std::string> want_order;
  // The IDs are known only at run time, so the expected order is computed. Sorting the text agrees
  // with the database because UUIDs print as fixed-width lower-case hexadecimal, which sorts as
  // their bytes do.
  for (const auto& [area, device] : std::vector<std::pair<std::string, std::string>>{
           {a1, both}, {a1, bare}, {a2, both}})
    want_order.push_back(area + "/" + device);
  std::sort(want_order.begin(), want_order.end());
  std::vector<std::string> got_order;
  for (const auto& n : e->Nodes) got_order.push_back(n.AreaID + "/" + n.DeviceID);
  EXPECT_EQ(got_order, want_order);

  for (const auto& n : e->Nodes) {
    SCOPED_TRACE(n.AreaID + "/" + n.DeviceID);
    EXPECT_EQ(n.ProtocolInstanceID, isis_);
    if (n.DeviceID == both && n.AreaID == a1) {
      // The prefix lengths are gone because the statement applies host(), and IPv4 sorts before
      // IPv6 in the network order.
      EXPECT_EQ(n.Addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
      EXPECT_EQ(n.Hostname, "pe1");
      EXPECT_EQ(n.RouterID, rid);
      // Both sides are parsed because jsonb does not keep the spacing of the text it was given.
      EXPECT_EQ(nlohmann::json::parse(n.Data), nlohmann::json::parse(R"({"locators":[{"prefix":"fc00:1::/48"}]})"));
      EXPECT_TRUE(n.ObservedAt.has_value());
      EXPECT_TRUE(n.Verified);
    } else if (n.DeviceID == both) {
      EXPECT_EQ(n.Addresses, std::vector<std::string>{"10.0.0.2"});
      // With no observation for this area the left join yields a JSON null, which Data holds as
      // the text "null", not as an empty string.
      EXPECT_EQ(n.Data, "null");
      EXPECT_FALSE(n.ObservedAt.has_value());
      EXPECT_FALSE(n.Verified);
    } else {
      // This is the bare device: no stub networks gives an empty list, and it is still verified
      // because coverage belongs to the area, not the device.
      EXPECT_TRUE(n.Addresses.empty());
      EXPECT_TRUE(n.Verified);
    }
  }
  // Encoding the evidence again must give an array for the addresses of whichever node sorts
  // first, even one that has none.
  nlohmann::ordered_json j = *e;
  EXPECT_TRUE(j["nodes"][0]["addresses"].is_array());
}

TEST_F(PolicyEvidenceTest, CoverageFreshness) {
  struct Case {
    const char* name;
    int seen_ago, verified_ago;
    bool truncated;
    std::string state;
    bool verified;
  };
  // The first row is the baseline and each later one changes a single value. The limits are 90 s
  // since the collector was seen and 300 s since verification, so 91 and 360 fall outside.
  const Case cases[] = {
      {"fresh and verified", 5, 60, false, "verified", true},
      {"pending counts", 5, 60, false, "pending", true},
      {"collector seen 91 s ago", 91, 60, false, "verified", false},
      {"verified 6 minutes ago", 5, 360, false, "verified", false},
      {"truncated LSDB", 5, 60, true, "verified", false},
      {"unreachable", 5, 60, false, "unreachable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new area per case keeps the coverage of earlier cases from counting here. Their nodes stay
    // in the shared domain, so the loop below skips other areas.
    const std::string area = NewAreaIn(isis_, Unique("49"));
    Join(NewDevice(), area);
    Cover(area, c.seen_ago, c.verified_ago, c.truncated, c.state);
    auto e = Evidence(Policy("peer_id", Peer("established")));
    ASSERT_TRUE(e) << e.error().message();
    bool found = false;
    for (const auto& n : e->Nodes) {
      if (n.AreaID != area) continue;
      found = true;
      EXPECT_EQ(n.Verified, c.verified);
    }
    // Without this check a missing node would let the case pass with nothing compared.
    EXPECT_TRUE(found);
  }
}

TEST_F(PolicyEvidenceTest, NodeListStopsOnePastTheLimit) {
  const std::string area = NewAreaIn(isis_, "49.0009");
  // The limit constant is passed unchanged as the statement's LIMIT, so the 10001 expected below
  // fixes its value; 10003 members leave two to cut.
  auto devices = NewDevices(10003);
  ASSERT_EQ(devices.size(), 10003u);
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO device_area_membership (device_id, area_id) "
                           "SELECT unnest($1::uuid[]), $2::uuid",
                           Args(devices, area)));
  auto e = Evidence(Policy("target_id", Target("connected")));
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->Nodes.size(), 10001u);
  // The statement orders before it limits, so with one area the kept nodes are the lowest device
  // IDs, indexes 0 to 10000 of the sorted list.
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(e->Nodes.front().DeviceID, devices.front());
  EXPECT_EQ(e->Nodes.back().DeviceID, devices[10000]);
}

}  // namespace
}  // namespace lantix::store::postgres
