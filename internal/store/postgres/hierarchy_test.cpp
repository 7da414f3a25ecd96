// Create, read, list, delete and update of the hierarchy rows, with the renames into
// the collector configurations, on a real PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include "internal/store/errors.h"
#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::Chain;
using testing::HierarchyTest;
using testing::kUnknownID;

// Builds one row at each level from the network down, because a child needs the ID of the parent
// created before it. For a network, only the name is taken from the caller at creation; the ID and
// the creation time are written back into the caller's record, which is how the later steps can
// use n.ID.
TEST_F(HierarchyTest, CreateStoresColumnDefaultsAndReadsBackTheRow) {
  store::Network n;
  n.Name = Unique("net");
  n.SNMPTimeoutSeconds = 99;  // ignored: a new network takes every setting's default
  n.MPLSDiscovery = "on";
  n.PollerPaused = true;
  ASSERT_TRUE(store_->CreateNetwork(bg, n));
  // A UUID in its usual text form is 32 hex digits and 4 hyphens, so 36 characters.
  EXPECT_EQ(n.ID.size(), 36u);
  EXPECT_GT(n.CreatedAt.time_since_epoch().count(), 0);

  auto got = store_->GetNetwork(bg, n.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, n.Name);
  EXPECT_EQ(got->Description, "");
  EXPECT_EQ(got->SNMPTimeoutSeconds, 5);
  EXPECT_EQ(got->SNMPRetries, 2);
  EXPECT_EQ(got->SNMPAutoDisableThreshold, 10);
  EXPECT_EQ(got->MPLSDiscovery, "off");
  EXPECT_FALSE(got->PollerPaused);
  EXPECT_TRUE(got->DiscoveryEnabled);
  EXPECT_EQ(got->DiscoveryIntervalHours, 6);
  EXPECT_EQ(got->CountersPollIntervalSeconds, 300);
  EXPECT_EQ(got->L2StaleHours, 72);
  EXPECT_EQ(got->L2CrawlMaxDepth, 3);
  EXPECT_FALSE(got->SNMPCredentialProfileID);
  // The creation time handed back by the create equals the one read later, so callers can compare
  // the two without allowing for rounding.
  EXPECT_EQ(got->CreatedAt, n.CreatedAt);

  auto by_name = store_->GetNetworkByName(bg, n.Name);
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ(by_name->ID, n.ID);
  // Names match exactly.
  std::string upper = n.Name;
  // Only the case of one letter changes here, so a case-insensitive comparison or column would
  // wrongly find the row.
  upper[0] = 'N';
  EXPECT_TRUE(IsNoRows(store_->GetNetworkByName(bg, upper).error()));

  // Empty texts are stored as empty texts, and null reads back as empty text.
  store::AutonomousSystem as{.NetworkID = n.ID, .ASN = 4294967295u};
  ASSERT_TRUE(store_->CreateAS(bg, as));
  // The check runs in SQL because GetAS turns null into empty text and so cannot tell the two
  // apart. In SQL, name = '' is not true for a null name, so the count is 1 only when real empty
  // texts were stored.
  EXPECT_EQ(Count("SELECT count(*) FROM autonomous_system WHERE id = $1::uuid AND name = ''"
                  " AND description = ''",
                  Args(as.ID)),
            1);
  // The nulls are written with plain SQL, since the create has just been shown to store empty text
  // instead.
  Run("UPDATE autonomous_system SET name = NULL, description = NULL WHERE id = $1::uuid",
      Args(as.ID));
  auto got_as = store_->GetAS(bg, as.ID);
  ASSERT_TRUE(got_as) << got_as.error().message();
  // 4294967295 is the largest 32-bit unsigned number and lies above 2147483647, the limit of a
  // signed 32-bit integer. Column, parameter and scan must all be wide enough for it to come back
  // unchanged.
  EXPECT_EQ(got_as->ASN, 4294967295u);
  EXPECT_EQ(got_as->Name, "");
  EXPECT_EQ(got_as->NetworkID, n.ID);

  auto d = Domain(as.ID, "top");
  d.RD = "65000:1";
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, d));
  EXPECT_FALSE(d.ParentID);
  auto sub = Domain(as.ID, "sub", d.ID);
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, sub));
  // ParentID is optional: absent means a domain at the top of its AS. An absent value does not
  // equal any ID, so this also fails if the parent was dropped on the way.
  ASSERT_EQ(sub.ParentID, d.ID);
  auto got_sub = store_->GetRoutingDomain(bg, sub.ID);
  ASSERT_TRUE(got_sub) << got_sub.error().message();
  EXPECT_EQ(got_sub->ParentID, d.ID);
  EXPECT_EQ(store_->GetRoutingDomain(bg, d.ID)->RD, "65000:1");

  auto pi = Instance(d.ID, "ospfv3", "7");
  pi.ReferenceBandwidth = 100000;
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, pi));
  // The create changes its argument: an empty address family is filled in on the record itself as
  // well as in the row, so the caller need not read it back.
  EXPECT_EQ(pi.AddressFamily, "ipv4") << "the caller's record gets the default";
  auto got_pi = store_->GetProtocolInstance(bg, pi.ID);
  ASSERT_TRUE(got_pi) << got_pi.error().message();
  EXPECT_EQ(got_pi->AddressFamily, "ipv4");
  EXPECT_EQ(got_pi->ReferenceBandwidth, 100000);
  EXPECT_EQ(got_pi->RouterID, "");

  auto a = AreaOf(pi.ID, "0.0.0.1");
  a.DefaultCost = 10;
  a.NoSummary = true;
  a.Name = "backbone edge";
  ASSERT_TRUE(store_->CreateArea(bg, a));
  // An area label is only unique inside its protocol instance, so the lookup needs both the
  // instance ID and the label.
  auto got_area = store_->GetAreaByProtocolAndAreaID(bg, pi.ID, "0.0.0.1");
  ASSERT_TRUE(got_area) << got_area.error().message();
  EXPECT_EQ(got_area->ID, a.ID);
  EXPECT_EQ(got_area->DefaultCost, 10);
  EXPECT_TRUE(got_area->NoSummary);
  EXPECT_EQ(got_area->Name, "backbone edge");
  // Both columns accept null, and the read has to map it to false and empty text. The row held
  // true and "backbone edge" before, so values left over from the create would show up here.
  Run("UPDATE area SET no_summary = NULL, name = NULL WHERE id = $1::uuid", Args(a.ID));
  got_area = store_->GetArea(bg, a.ID);
  ASSERT_TRUE(got_area) << got_area.error().message();
  EXPECT_FALSE(got_area->NoSummary);
  EXPECT_EQ(got_area->Name, "");
}

// Each case breaks one rule of the schema and checks three things: the phrase naming the
// operation, the store's own code, and the SQLSTATE kept from PostgreSQL. Of these, the unique
// violations (23505) become kDuplicate; the check (23514), foreign key (23503) and malformed text
// (22P02) errors stay kInternal, so only the SQLSTATE tells those apart.
TEST_F(HierarchyTest, DatabaseRefusalsKeepTheirCodeAndSQLState) {
  Chain c = MakeChain();
  Chain other = MakeChain();
  // The operations are stored as callables and run in the loop below, not while the table is
  // built. They capture by reference, so the two chains must outlive the table.
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string phrase;
    Code code;
    std::string sqlstate;
  };
  const Case cases[] = {
      {"duplicate network name",
       [&] {
         store::Network n{.Name = c.network.Name};
         return store_->CreateNetwork(bg, n);
       },
       "create network: ", Code::kDuplicate, "23505"},
      {"duplicate AS number in one network",
       [&] {
         store::AutonomousSystem as{.NetworkID = c.network.ID, .ASN = c.as.ASN};
         return store_->CreateAS(bg, as);
       },
       "create AS: ", Code::kDuplicate, "23505"},
      {"AS number 0",
       [&] {
         store::AutonomousSystem as{.NetworkID = c.network.ID, .ASN = 0};
         return store_->CreateAS(bg, as);
       },
       "create AS: ", Code::kInternal, "23514"},
      {"domain name taken in the AS under another parent",
       [&] {
         // The new domain gets a parent of its own, made inside the case, while the existing one
         // with that name sits at the top. The refusal shows that a name is unique across the
         // whole AS and not just among siblings.
         auto d = Domain(c.as.ID, c.domain.Name);
         std::string sub_id;
         AddSubDomainArea(c, c.domain.ID, &sub_id);
         d.ParentID = sub_id;
         return store_->CreateRoutingDomain(bg, d);
       },
       "create routing domain: ", Code::kDuplicate, "23505"},
      {"unknown domain type",
       [&] {
         auto d = Domain(c.as.ID, Unique("rd"));
         d.Type = "mesh";
         return store_->CreateRoutingDomain(bg, d);
       },
       "create routing domain: ", Code::kInternal, "23514"},
      {"empty domain type has no default",
       [&] {
         // The empty type goes to the database as it is and fails the check constraint there. This
         // differs from the empty address family of an instance, which the store replaces with
         // ipv4.
         auto d = Domain(c.as.ID, Unique("rd"));
         d.Type = "";
         return store_->CreateRoutingDomain(bg, d);
       },
       "create routing domain: ", Code::kInternal, "23514"},
      {"parent that does not exist",
       [&] {
         // A parent that doesn't exist is left to the foreign key and gives 23503. A parent that
         // exists in another AS is refused with the store's own message and kInvalid, as
         // UpdatesOfMissingRowsAndRefusals checks.
         auto d = Domain(c.as.ID, Unique("rd"), kUnknownID);
         return store_->CreateRoutingDomain(bg, d);
       },
       "create routing domain: ", Code::kInternal, "23503"},
      {"duplicate instance key",
       [&] {
         // The chain already holds ospfv2 with process 1, and the address family left empty here
         // becomes ipv4, so all parts of the key collide. With another family the insert would
         // pass, as ListsComeInTheirOrder shows with ospfv2/10.
         auto p = Instance(c.domain.ID, "ospfv2", "1");
         return store_->CreateProtocolInstance(bg, p);
       },
       "create protocol instance: ", Code::kDuplicate, "23505"},
      {"unknown protocol",
       [&] {
         auto p = Instance(c.domain.ID, "rip", "1");
         return store_->CreateProtocolInstance(bg, p);
       },
       "create protocol instance: ", Code::kInternal, "23514"},
      {"duplicate area label",
       [&] {
         auto a = AreaOf(c.instance.ID, "0.0.0.0");
         return store_->CreateArea(bg, a);
       },
       "create area: ", Code::kDuplicate, "23505"},
      {"empty area type has no default",
       [&] {
         auto a = AreaOf(c.instance.ID, "0.0.0.9");
         a.AreaType = "";
         return store_->CreateArea(bg, a);
       },
       "create area: ", Code::kInternal, "23514"},
      {"ID that is not a UUID",
       [&] {
         auto a = AreaOf("not-a-uuid", "0.0.0.9");
         return store_->CreateArea(bg, a);
       },
       "create area: ", Code::kInternal, "22P02"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.op();
    // This has to be an ASSERT: if an operation succeeds by mistake there is no error object, and
    // the st.error() calls below would be undefined.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), tc.code) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with(tc.phrase)) << st.error().message();
    EXPECT_EQ(SQLState(st.error()), tc.sqlstate) << st.error().message();
  }

  // The same AS number in another network is fine.
  store::AutonomousSystem same{.NetworkID = other.network.ID, .ASN = c.as.ASN + 1};
  // The next number after the chain's is inserted once in each network. Both inserts pass, so
  // uniqueness covers the pair of network and number, not the number alone.
  ASSERT_TRUE(store_->CreateAS(bg, same));
  store::AutonomousSystem again{.NetworkID = c.network.ID, .ASN = c.as.ASN + 1};
  EXPECT_TRUE(store_->CreateAS(bg, again));
}

// Pins the exact text of each one-row read: the operation, the key that was looked up, then
// "entity not found". IsNoRows must still recognise the error through that wrapping, because
// callers use it and not the text to detect an absent row.
TEST_F(HierarchyTest, OneRowReadsWrapNoRowsInTheirPhrase) {
  Chain c = MakeChain();
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string want;
  };
  const std::string id = kUnknownID;
  const Case cases[] = {
      {"network", [&] { return store_->GetNetwork(bg, id).error(); },
       "get network " + id + ": entity not found"},
      {"network by name", [&] { return store_->GetNetworkByName(bg, "nowhere").error(); },
       "get network by name nowhere: entity not found"},
      {"AS", [&] { return store_->GetAS(bg, id).error(); }, "get AS " + id + ": entity not found"},
      {"domain", [&] { return store_->GetRoutingDomain(bg, id).error(); },
       "get routing domain " + id + ": entity not found"},
      {"instance", [&] { return store_->GetProtocolInstance(bg, id).error(); },
       "get protocol instance " + id + ": entity not found"},
      {"area", [&] { return store_->GetArea(bg, id).error(); },
       "get area " + id + ": entity not found"},
      {"area by label",
       [&] { return store_->GetAreaByProtocolAndAreaID(bg, c.instance.ID, "9.9.9.9").error(); },
       "get area by pi=" + c.instance.ID + " area=9.9.9.9: entity not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error err = tc.op();
    // The whole message is compared, so a change to a phrase or to the way the key is printed in
    // one of these reads breaks this test.
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_TRUE(IsNoRows(err));
  }
  // A text that is not a UUID is a database error in the same phrase, not "no rows".
  auto bad = store_->GetNetwork(bg, "nope");
  // The cast to uuid fails before a row can be looked for. If this counted as "no rows", a caller
  // would take a malformed ID for a row that was deleted.
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsNoRows(bad.error()));
  EXPECT_TRUE(bad.error().message().starts_with("get network nope: ")) << bad.error().message();
  EXPECT_EQ(SQLState(bad.error()), "22P02");
}

TEST_F(HierarchyTest, ListsComeInTheirOrder) {
  Chain c = MakeChain(65001);
  // The numbers go in out of order around the chain's 65001. They also expose a wrong sort: as
  // text, 4294967295 would come before 65001, and as a signed 32-bit value it would be -1 and come
  // first.
  for (uint32_t asn : {4294967295u, 100u}) {
    store::AutonomousSystem as{.NetworkID = c.network.ID, .ASN = asn};
    ASSERT_TRUE(store_->CreateAS(bg, as));
  }
  auto ases = store_->ListASByNetwork(bg, c.network.ID);
  ASSERT_TRUE(ases) << ases.error().message();
  std::vector<uint32_t> asns;
  for (const auto& a : *ases) asns.push_back(a.ASN);
  EXPECT_EQ(asns, (std::vector<uint32_t>{100, 65001, 4294967295u}));

  std::string sub_id;
  AddSubDomainArea(c, c.domain.ID, &sub_id);
  auto domains = store_->ListRoutingDomainsByAS(bg, c.as.ID);
  ASSERT_TRUE(domains) << domains.error().message();
  // An ASSERT on the size is needed because the next two lines index into the vector.
  ASSERT_EQ(domains->size(), 2u) << "nested domains are listed too";
  EXPECT_EQ((*domains)[0].Name, c.domain.Name);  // "rd-..." sorts before "sub-..."
  EXPECT_EQ((*domains)[1].ParentID, c.domain.ID);

  // These four join the chain's own ospfv2/1/ipv4, which makes five keys. The order is protocol,
  // then process ID, then address family, and each part gets to decide once: isis before ospfv2,
  // "10" before "2", ipv4 before ipv6.
  for (auto [proto, pid, af] : {std::tuple{"ospfv2", "2", "ipv4"}, {"ospfv2", "10", "ipv4"},
                               {"isis", "1", "multi"}, {"ospfv2", "10", "ipv6"}}) {
    auto p = Instance(c.domain.ID, proto, pid);
    p.AddressFamily = af;
    ASSERT_TRUE(store_->CreateProtocolInstance(bg, p));
  }
  auto pis = store_->ListProtocolInstancesByRD(bg, c.domain.ID);
  ASSERT_TRUE(pis) << pis.error().message();
  std::vector<std::string> keys;
  for (const auto& p : *pis) keys.push_back(p.Protocol + "/" + p.ProcessID + "/" + p.AddressFamily);
  EXPECT_EQ(keys, (std::vector<std::string>{"isis/1/multi", "ospfv2/1/ipv4", "ospfv2/10/ipv4",
                                            "ospfv2/10/ipv6", "ospfv2/2/ipv4"}))
      << "process IDs sort as text; sub-domain instances are not listed";

  for (const char* label : {"0.0.0.10", "0.0.0.2"}) {
    auto a = AreaOf(c.instance.ID, label);
    ASSERT_TRUE(store_->CreateArea(bg, a));
  }
  auto areas = store_->ListAreasByProtocolInstance(bg, c.instance.ID);
  ASSERT_TRUE(areas) << areas.error().message();
  std::vector<std::string> labels;
  for (const auto& a : *areas) labels.push_back(a.AreaID);
  EXPECT_EQ(labels, (std::vector<std::string>{"0.0.0.0", "0.0.0.10", "0.0.0.2"}));

  // A list under a parent that doesn't exist succeeds and is empty, so a caller can't use it to
  // learn whether the parent exists. Only a malformed ID makes it fail.
  auto none = store_->ListAreasByProtocolInstance(bg, kUnknownID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto failed = store_->ListASByNetwork(bg, "nope");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("list AS: ")) << failed.error().message();
}

// The tunnel count is filled by the list alone. The one-row reads leave it at 0, so a 0 from them
// means "not counted" and not "no tunnels".
TEST_F(HierarchyTest, ListNetworksCountsTunnelsAndGetDoesNot) {
  Chain c = MakeChain();
  // router_id is unique, and a device with this address may already be there. DO UPDATE is used
  // because RETURNING gives no row when DO NOTHING skips the insert; the update makes the existing
  // ID come back.
  auto dev = store_->QueryRow(bg, "INSERT INTO device (router_id) VALUES ('192.0.2.77')"
                                  " ON CONFLICT (router_id) DO UPDATE SET hostname = NULL"
                                  " RETURNING id::text");
  ASSERT_TRUE(dev) << dev.error().message();
  std::string device_id;
  ASSERT_TRUE(dev->Scan(device_id));
  // The two rows differ only in tunnel_index, so a count over distinct endpoints or devices would
  // give 1 and not 2.
  for (int index : {1, 2}) {
    Run("INSERT INTO mpls_tunnel (network_id, tunnel_index, ingress_lsr_id, egress_lsr_id,"
        " observed_by_device_id, tunnel_role, admin_status, oper_status)"
        " VALUES ($1::uuid, $2, '192.0.2.1', '192.0.2.2', $3::uuid, 1, 1, 1)",
        Args(c.network.ID, index, device_id));
  }
  // The list covers every network in the database, including those of other tests, so the test
  // picks out its own by ID and makes no claim about the size.
  auto all = store_->ListNetworks(bg);
  ASSERT_TRUE(all) << all.error().message();
  bool found = false;
  std::vector<std::string> ids;
  for (const auto& n : *all) {
    ids.push_back(n.ID);
    if (n.ID == c.network.ID) {
      found = true;
      EXPECT_EQ(n.MPLSTunnelCount, 2);
    }
  }
  EXPECT_TRUE(found);
  // The expected order is asked of the database because its collation decides it. Sorting the
  // names in C++ compares bytes and can give another order.
  EXPECT_EQ(ids, NetworkIDsByName()) << "in the database's order of names";
  EXPECT_EQ(store_->GetNetwork(bg, c.network.ID)->MPLSTunnelCount, 0);
  EXPECT_EQ(store_->GetNetworkByName(bg, c.network.Name)->MPLSTunnelCount, 0);
}

// Checks two failures that all five deletes share, then follows the cascade from a domain and from
// a network.
TEST_F(HierarchyTest, DeletesCascadeAndReportMissingRows) {
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> op;
  };
  const Case cases[] = {
      {"network", [&](const std::string& id) { return store_->DeleteNetwork(bg, id); }},
      {"AS", [&](const std::string& id) { return store_->DeleteAS(bg, id); }},
      {"domain", [&](const std::string& id) { return store_->DeleteRoutingDomain(bg, id); }},
      {"instance", [&](const std::string& id) { return store_->DeleteProtocolInstance(bg, id); }},
      {"area", [&](const std::string& id) { return store_->DeleteArea(bg, id); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.op(kUnknownID);
    ASSERT_FALSE(st);
    // Unlike the one-row reads, a delete that matches no row returns the bare text with no phrase
    // or ID in front, and callers tell it by kNotFound.
    EXPECT_EQ(st.error().message(), "entity not found");
    EXPECT_EQ(st.error().code(), Code::kNotFound);
    // A malformed ID is a failed statement and not an absent row, so it carries the "delete "
    // phrase and must not be reported as kNotFound.
    auto bad = tc.op("nope");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("delete ")) << bad.error().message();
    EXPECT_NE(bad.error().code(), Code::kNotFound);
  }

  // A routing domain takes its sub-domains and everything under them.
  Chain c = MakeChain();
  std::string sub_id, subsub_id;
  // Builds three levels, the chain's domain, a sub-domain and one below that, so the cascade has
  // to go deeper than direct children.
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id);
  const std::string subsub_area = AddSubDomainArea(c, sub_id, &subsub_id);
  // The collector hangs on the area at the deepest level. It can only vanish if the delete passes
  // through domains, instances and areas down to the configurations.
  const std::string collector =
      AddCollector(Unique("rec"), subsub_area, HierarchyConfig(c.network.Name, "0.0.0.1"));
  ASSERT_TRUE(store_->DeleteRoutingDomain(bg, c.domain.ID));
  // The query counts the survivors among the three IDs, so 0 means that each of them is gone and
  // not just the one named in the delete.
  EXPECT_EQ(Count("SELECT count(*) FROM routing_domain WHERE id = ANY($1::uuid[])",
                  Args(std::vector<std::string>{c.domain.ID, sub_id, subsub_id})),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM area WHERE id = ANY($1::uuid[])",
                  Args(std::vector<std::string>{c.area.ID, sub_area, subsub_area})),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM collector_config WHERE id = $1::uuid", Args(collector)), 0);
  EXPECT_TRUE(store_->GetAS(bg, c.as.ID)) << "the AS above stays";

  // A network takes the whole chain with it.
  Chain n = MakeChain();
  ASSERT_TRUE(store_->DeleteNetwork(bg, n.network.ID));
  // Checks the bottom of the chain and a middle level; both reads must report an absent row and
  // not some other error.
  EXPECT_TRUE(IsNoRows(store_->GetArea(bg, n.area.ID).error()));
  EXPECT_TRUE(IsNoRows(store_->GetAS(bg, n.as.ID).error()));
}

// ---- updates and renames ----

TEST_F(HierarchyTest, PatchNetwork) {
  // In a patch, Fields says which columns to write and the other members only supply values. A
  // value whose field isn't listed is ignored, and a listed field without a value is written as
  // null.
  Chain c = MakeChain();
  const std::string rec = AddCollector(Unique("rec"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  auto before = store_->GetNetwork(bg, c.network.ID);
  ASSERT_TRUE(before);

  // Nothing to change: no statement, not even updated_at.
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {}));
  EXPECT_EQ(store_->GetNetwork(bg, c.network.ID)->UpdatedAt, before->UpdatedAt);

  // An unknown field refuses the whole patch before any statement.
  store::NetworkPatch bad{.Fields = {"description", "secret\"field"}, .Description = "changed"};
  auto st = store_->PatchNetwork(bg, c.network.ID, bad);
  ASSERT_FALSE(st);
  // The name of the refused field is quoted and escaped in the message: secret"field comes out as
  // "secret\"field", so an odd name can't blur where the quoted part ends.
  EXPECT_EQ(st.error().message(), "patch network: unknown field \"secret\\\"field\"");
  EXPECT_EQ(st.error().code(), Code::kInvalid);
  auto after = store_->GetNetwork(bg, c.network.ID);
  // "description" was valid and stood first in the list, yet it was not written. The field names
  // are therefore all checked before anything is changed, not one by one while writing.
  EXPECT_EQ(after->Description, "");
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);

  // A column name spelled as SQL is no field.
  store::NetworkPatch injected{.Fields = {"name = 'x', description"}};
  st = store_->PatchNetwork(bg, c.network.ID, injected);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("patch network: unknown field ")) << st.error().message();

  store::NetworkPatch desc{.Fields = {"description"}, .Description = "x"};
  // The patch itself is valid, so this reaches the database and fails only because no row has the
  // ID. The empty patch above returns success without such a check.
  st = store_->PatchNetwork(bg, kUnknownID, desc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entity not found");

  // Settings and a profile, then the profile cleared with an absent value.
  auto prof = store_->QueryRow(bg,
                               "INSERT INTO snmp_credential_profile (name, version) VALUES ($1,"
                               " 'v2c') RETURNING id::text",
                               Args(Unique("prof")));
  ASSERT_TRUE(prof) << prof.error().message();
  std::string profile_id;
  ASSERT_TRUE(prof->Scan(profile_id));
  // Four fields of different types go in one patch, two of them text-like and two not, and the
  // listed order differs from the order of the members. Values must therefore be matched by field
  // name and not by position.
  store::NetworkPatch settings{.Fields = {"snmp_retries", "poller_paused",
                                          "snmp_credential_profile_id", "mpls_discovery"},
                               .PollerPaused = true,
                               .SNMPRetries = 7,
                               .SNMPCredentialProfileID = profile_id,
                               .MPLSDiscovery = "on"};
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, settings));
  after = store_->GetNetwork(bg, c.network.ID);
  EXPECT_EQ(after->SNMPRetries, 7);
  EXPECT_TRUE(after->PollerPaused);
  EXPECT_EQ(after->SNMPCredentialProfileID, profile_id);
  EXPECT_EQ(after->MPLSDiscovery, "on");
  EXPECT_GT(after->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(Collector(rec).version, 1) << "only a name renames";

  // The field is listed but has no value, which sets the column to null. Leaving it out of Fields
  // would have kept the profile.
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {.Fields = {"snmp_credential_profile_id"}}));
  EXPECT_FALSE(store_->GetNetwork(bg, c.network.ID)->SNMPCredentialProfileID);

  // The same form on a column that does not allow null is not caught by the store; the database
  // refuses it with 23502, the not-null violation.
  st = store_->PatchNetwork(bg, c.network.ID, {.Fields = {"poller_paused"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("patch network: ")) << st.error().message();
  EXPECT_EQ(SQLState(st.error()), "23502");

  // A value that would be SQL stays a value.
  const std::string hostile = "x'; DROP TABLE network; --";
  // The text comes back character for character, quote and semicolon included, because values
  // travel as parameters. Only names from the fixed set of fields become part of the statement.
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {.Fields = {"description"}, .Description = hostile}));
  EXPECT_EQ(store_->GetNetwork(bg, c.network.ID)->Description, hostile);

  // A new name renames the configurations under the network.
  const std::string renamed = Unique("renamed");
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {.Fields = {"name"}, .Name = renamed}));
  // The patch replaces one member inside the stored JSON and raises the version from 1 to 2. The
  // checks on area and discovery_mode make sure that the rest of the document was not rebuilt.
  auto stored = Collector(rec);
  EXPECT_EQ(stored.config["hierarchy"]["network"], renamed);
  EXPECT_EQ(stored.config["hierarchy"]["area"], "0.0.0.0") << "other members stay";
  EXPECT_EQ(stored.config["discovery_mode"], "ospf");
  EXPECT_EQ(stored.version, 2);

  // An empty name is stored, and renames nothing.
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {.Fields = {"name"}, .Name = ""}));
  EXPECT_EQ(store_->GetNetwork(bg, c.network.ID)->Name, "");
  // The row now has an empty name while the configuration still holds the previous one, so after
  // this case the two differ on purpose.
  EXPECT_EQ(Collector(rec).version, 2);
  // Network names are unique, so the empty name is given up again and not left in use by this row.
  ASSERT_TRUE(store_->PatchNetwork(bg, c.network.ID, {.Fields = {"name"}, .Name = renamed}));
}

// A full update runs the rename each time without comparing names, so it raises the version of the
// configurations below even if only a setting changed. PatchNetwork differs: it renames only when
// a non-empty name is listed.
TEST_F(HierarchyTest, UpdateNetworkRenamesEvenWhenTheNameIsUnchanged) {
  Chain c = MakeChain();
  Chain other = MakeChain();
  const std::string rec = AddCollector(Unique("rec"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  const std::string elsewhere =
      AddCollector(Unique("rec"), other.area.ID, HierarchyConfig(other.network.Name, "0.0.0.0"));
  const std::string no_hierarchy = AddCollector(Unique("rec"), c.area.ID, {{"discovery_mode", "ospf"}});
  // Here "hierarchy" exists but is an array, so there is no object to put a network name into. The
  // rename must leave the array alone and still not fail.
  const std::string odd_hierarchy =
      AddCollector(Unique("rec"), c.area.ID, {{"hierarchy", nlohmann::json::array({1, 2})}});

  auto n = store_->GetNetwork(bg, c.network.ID);
  ASSERT_TRUE(n);
  // The record was read first and then changed, because the update takes the whole record and not
  // a list of changed fields.
  n->MPLSDiscovery = "on";
  n->L2StaleHours = 12;
  ASSERT_TRUE(store_->UpdateNetwork(bg, *n));
  auto got = store_->GetNetwork(bg, c.network.ID);
  EXPECT_EQ(got->MPLSDiscovery, "on");
  EXPECT_EQ(got->L2StaleHours, 12);
  EXPECT_EQ(Collector(rec).version, 2);
  EXPECT_EQ(Collector(rec).config["hierarchy"]["network"], c.network.Name);
  // The version of the collector in the other network stays at 1, so the rename follows the
  // network's own rows and does not touch every configuration.
  EXPECT_EQ(Collector(elsewhere).version, 1);
  // Without a hierarchy object the document stays as it is; the version still rises.
  EXPECT_EQ(Collector(no_hierarchy).config, (nlohmann::json{{"discovery_mode", "ospf"}}));
  EXPECT_EQ(Collector(no_hierarchy).version, 2);
  EXPECT_EQ(Collector(odd_hierarchy).config["hierarchy"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(Collector(odd_hierarchy).version, 2);

  // An empty MPLS discovery keeps the stored value.
  n->MPLSDiscovery = "";
  // For this member empty means "keep", so the stored "on" survives. The rename still runs, which
  // takes the version from 2 to 3.
  ASSERT_TRUE(store_->UpdateNetwork(bg, *n));
  EXPECT_EQ(store_->GetNetwork(bg, c.network.ID)->MPLSDiscovery, "on");
  EXPECT_EQ(Collector(rec).version, 3);

  store::Network missing = *n;
  missing.ID = kUnknownID;
  auto st = store_->UpdateNetwork(bg, missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "entity not found");
  missing = *n;
  // Taking the name of another network breaks the unique constraint; the update reports kDuplicate
  // with its phrase, while an unknown ID gives the bare "entity not found".
  missing.Name = other.network.Name;
  st = store_->UpdateNetwork(bg, missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("update network: ")) << st.error().message();
  EXPECT_EQ(st.error().code(), Code::kDuplicate);
}

// Changes one level after another and follows two collectors, one under the domain and one under
// its sub-domain. Their versions show who was reached: the top one goes 1, 2, 3, 4 with the
// domain, instance and area, and the lower one moves only with the AS number.
TEST_F(HierarchyTest, RenamesReachTheirScopeOnly) {
  Chain c = MakeChain();
  std::string sub_id, sub_pi;
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id, &sub_pi);
  const std::string top = AddCollector(Unique("rec"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  const std::string sub = AddCollector(Unique("rec"), sub_area, HierarchyConfig(c.network.Name, "0.0.0.1"));

  // A domain rename stops at the domain's own instances.
  auto d = c.domain;
  d.Name = Unique("renamed-rd");
  ASSERT_TRUE(store_->UpdateRoutingDomain(bg, d));
  EXPECT_EQ(Collector(top).config["hierarchy"]["routing_domain"], d.Name);
  EXPECT_EQ(Collector(top).version, 2);
  // "default" is the value the test configuration started with. The lower collector belongs to the
  // sub-domain, whose own name did not change, so it must not take the parent's new name.
  EXPECT_EQ(Collector(sub).config["hierarchy"]["routing_domain"], "default");
  EXPECT_EQ(Collector(sub).version, 1);

  // The instance's process ID becomes a JSON string where it was a number.
  auto pi = c.instance;
  pi.ProcessID = "42";
  pi.AddressFamily = "";
  ASSERT_TRUE(store_->UpdateProtocolInstance(bg, pi));
  // As with the create, an empty address family becomes ipv4 in the caller's record too.
  EXPECT_EQ(pi.AddressFamily, "ipv4");
  // nlohmann::json("42") is a string and does not equal the number 42, so this checks the type as
  // well as the digits.
  EXPECT_EQ(Collector(top).config["hierarchy"]["process_id"], nlohmann::json("42"));
  EXPECT_EQ(Collector(top).version, 3);
  EXPECT_EQ(Collector(sub).version, 1);

  auto area = c.area;
  area.AreaID = "0.0.0.5";
  ASSERT_TRUE(store_->UpdateArea(bg, area));
  EXPECT_EQ(Collector(top).config["hierarchy"]["area"], "0.0.0.5");
  EXPECT_EQ(Collector(top).version, 4);

  // The AS number goes in as a JSON number, under every domain of the AS.
  auto as = c.as;
  as.ASN = 4200000000u;
  // Unlike the other updates in this test, UpdateAS does not rename by itself; CascadeASNRename is
  // a separate call. The transaction joins the two, so that an error from the second also takes
  // back the new number in the row.
  ASSERT_TRUE(store_->WithTx(bg, [&](store::Store& tx) -> Status {
    if (auto st = tx.UpdateAS(bg, as); !st) return st;
    auto n = tx.CascadeASNRename(bg, as.ID, as.ASN);
    if (!n) return std::unexpected(n.error());
    // The cascade returns how many configurations it changed: the top one and the one in the
    // sub-domain.
    EXPECT_EQ(*n, 2);
    return Ok();
  }));
  EXPECT_EQ(store_->GetAS(bg, c.as.ID)->ASN, 4200000000u);
  EXPECT_EQ(Collector(top).config["hierarchy"]["asn"], nlohmann::json(4200000000u));
  // The lower collector rises from 1 to 2 here, its first change in the test, by the cascade
  // alone.
  EXPECT_TRUE(Collector(sub).config["hierarchy"]["asn"].is_number());
  EXPECT_EQ(Collector(sub).version, 2);

  Chain empty = MakeChain();
  // An AS with no collectors under it is a success with a count of 0, not an error.
  auto none = store_->CascadeASNRename(bg, empty.as.ID, 1);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  auto bad = store_->CascadeASNRename(bg, "nope", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cascade ASN rename to collector_config: "))
      << bad.error().message();
}

// Separates the refusals of an update by their code: kNotFound for a missing row, kInvalid for a
// parent the store rejects itself, and kDuplicate or kInternal for what the database refuses.
TEST_F(HierarchyTest, UpdatesOfMissingRowsAndRefusals) {
  Chain c = MakeChain();
  Chain other = MakeChain();
  std::string sub_id;
  AddSubDomainArea(c, c.domain.ID, &sub_id);
  // Messages the store writes itself are compared whole. Where the text of the database follows
  // the phrase, only the start is compared, since that text isn't the store's to fix.
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix;
    Code code;
  };
  auto missing_domain = c.domain;
  missing_domain.ID = kUnknownID;
  const Case cases[] = {
      {"AS",
       [&] {
         auto as = c.as;
         as.ID = kUnknownID;
         return store_->UpdateAS(bg, as);
       },
       "entity not found", false, Code::kNotFound},
      {"domain", [&] { return store_->UpdateRoutingDomain(bg, missing_domain); }, "entity not found",
       false, Code::kNotFound},
      {"instance",
       [&] {
         auto p = c.instance;
         p.ID = kUnknownID;
         return store_->UpdateProtocolInstance(bg, p);
       },
       "entity not found", false, Code::kNotFound},
      {"area",
       [&] {
         auto a = c.area;
         a.ID = kUnknownID;
         return store_->UpdateArea(bg, a);
       },
       "entity not found", false, Code::kNotFound},
      {"domain as its own parent",
       [&] {
         auto d = c.domain;
         // A domain under itself would form a loop that can't be reached from the top of the AS.
         // The foreign key would accept it, because the row does exist, so the store has to check.
         d.ParentID = d.ID;
         return store_->UpdateRoutingDomain(bg, d);
       },
       "update routing domain: parent " + c.domain.ID + " is the domain itself or lies below it",
       false, Code::kInvalid},
      {"domain below its own sub-domain",
       [&] {
         auto d = c.domain;
         // The loop can also be longer. The sub-domain already lies below this domain, so making
         // it the parent would close a ring of two; the check must look at everything below the
         // domain and not just its own ID.
         d.ParentID = sub_id;
         return store_->UpdateRoutingDomain(bg, d);
       },
       "update routing domain: parent " + sub_id + " is the domain itself or lies below it", false,
       Code::kInvalid},
      {"parent in another AS",
       [&] {
         auto d = c.domain;
         // The parent is a real domain, so the foreign key is satisfied, but parent and child must
         // share an AS. The create in the next case keeps the same rule under its own phrase.
         d.ParentID = other.domain.ID;
         return store_->UpdateRoutingDomain(bg, d);
       },
       "update routing domain: parent " + other.domain.ID + " belongs to another AS", false,
       Code::kInvalid},
      {"create under a parent of another AS",
       [&] {
         auto d = Domain(c.as.ID, Unique("rd"), other.domain.ID);
         return store_->CreateRoutingDomain(bg, d);
       },
       "create routing domain: parent " + other.domain.ID + " belongs to another AS", false,
       Code::kInvalid},
      {"area type outside the check",
       [&] {
         auto a = c.area;
         a.AreaType = "backbone";
         return store_->UpdateArea(bg, a);
       },
       "update area: ", true, Code::kInternal},
      {"duplicate area label",
       [&] {
         auto a = AreaOf(c.instance.ID, "0.0.0.3");
         EXPECT_TRUE(store_->CreateArea(bg, a));
         a.AreaID = c.area.AreaID;
         return store_->UpdateArea(bg, a);
       },
       "update area: ", true, Code::kDuplicate},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.op();
    ASSERT_FALSE(st);
    if (tc.prefix) {
      EXPECT_TRUE(st.error().message().starts_with(tc.want)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), tc.want);
    }
    EXPECT_EQ(st.error().code(), tc.code) << st.error().message();
  }
  // A sub-domain can move under another domain of its AS, and up to the top.
  auto moved = store_->GetRoutingDomain(bg, sub_id);
  ASSERT_TRUE(moved);
  auto sibling = Domain(c.as.ID, Unique("rd"));
  ASSERT_TRUE(store_->CreateRoutingDomain(bg, sibling));
  // The first move goes sideways to a domain that isn't below the one being moved, so no loop
  // arises and the parent check lets it pass.
  moved->ParentID = sibling.ID;
  ASSERT_TRUE(store_->UpdateRoutingDomain(bg, *moved));
  EXPECT_EQ(store_->GetRoutingDomain(bg, sub_id)->ParentID, sibling.ID);
  // Clearing the optional writes null, which turns the sub-domain into a top domain of the same
  // AS.
  moved->ParentID.reset();
  ASSERT_TRUE(store_->UpdateRoutingDomain(bg, *moved));
  EXPECT_FALSE(store_->GetRoutingDomain(bg, sub_id)->ParentID);
}

// The result has two layers: the outer one says whether the statement worked, the inner bool
// whether a row was changed. Testing only the outer one would take "nothing changed" for a change.
TEST_F(HierarchyTest, UpdateAreaTypeIfChanged) {
  Chain c = MakeChain();
  auto first = store_->UpdateAreaTypeIfChanged(bg, c.area.ID, "stub");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  const Time stamped = store_->GetArea(bg, c.area.ID)->UpdatedAt;
  auto second = store_->UpdateAreaTypeIfChanged(bg, c.area.ID, "stub");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Setting the same type again must leave the row untouched, so updated_at keeps marking the last
  // real change.
  EXPECT_EQ(store_->GetArea(bg, c.area.ID)->UpdatedAt, stamped);
  EXPECT_EQ(store_->GetArea(bg, c.area.ID)->AreaType, "stub");

  auto unknown = store_->UpdateAreaTypeIfChanged(bg, kUnknownID, "nssa");
  // An unknown ID gives false and no error, the same answer as an unchanged type. A caller that
  // must tell the two apart has to read the area.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // "level-3" differs from the stored "stub", so the write is attempted and fails; the error comes
  // in the outer layer with its phrase.
  auto bad = store_->UpdateAreaTypeIfChanged(bg, c.area.ID, "level-3");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("update area type: ")) << bad.error().message();
}

// UpdateArea changes the area row and the collector configurations below it. When the caller's
// transaction fails afterwards, both must return to their old state, or the configuration would
// name an area label that no row has.
TEST_F(HierarchyTest, UpdateAndRenameAreOneUnitOnlyInsideATransaction) {
  Chain c = MakeChain();
  const std::string rec = AddCollector(Unique("rec"), c.area.ID, HierarchyConfig(c.network.Name, "0.0.0.0"));
  auto a = c.area;
  a.AreaID = "0.0.0.8";
  // The update itself succeeds, and then the callback returns an error. That error alone makes
  // WithTx roll back and report failure.
  auto rolled = store_->WithTx(bg, [&](store::Store& tx) -> Status {
    if (auto st = tx.UpdateArea(bg, a); !st) return st;
    return Fail(Code::kInternal, "caller gave up");
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(store_->GetArea(bg, c.area.ID)->AreaID, "0.0.0.0");
  EXPECT_EQ(Collector(rec).version, 1);
  EXPECT_EQ(Collector(rec).config["hierarchy"]["area"], "0.0.0.0");
}

}  // namespace
}  // namespace lantix::store::postgres
