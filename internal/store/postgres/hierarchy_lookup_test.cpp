// Look-ups by sets of area IDs, the IDs below or above a scope, the paged lists and
// the area tombstones, on a real PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::CancelledContext;
using testing::Chain;
using testing::HierarchyTest;
using testing::kUnknownID;

// For look-ups that promise no order: both sides are sorted before they are compared. Taking the
// vector by value leaves the caller's list as it was.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(HierarchyTest, AreaSetLookupsAnswerForExistingAreasOnly) {
  // The largest 32-bit AS number, which does not fit a signed 32-bit integer; the hierarchy
  // look-up below has to bring it back unchanged.
  Chain c = MakeChain(4294967295u);
  // A null AS name, so that the hierarchy look-up has to read it as empty text.
  Run("UPDATE autonomous_system SET name = NULL WHERE id = $1::uuid", Args(c.as.ID));
  std::string sub_id, sub_pi;
  // The nested domain has its own instance and area, whose IDs differ from those of the chain; an
  // answer taken from the parent domain would show.
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id, &sub_pi);
  Run("UPDATE area SET name = 'edge' WHERE id = $1::uuid", Args(sub_area));
  // An instance that differs from the OSPF ones in protocol, process ID and address family, so
  // that mixed-up rows or columns give a visibly wrong value.
  auto isis = Instance(c.domain.ID, "isis", "core");
  isis.AddressFamily = "multi";
  ASSERT_TRUE(store_->CreateProtocolInstance(bg, isis));
  auto l2 = AreaOf(isis.ID, "level-2");
  l2.AreaType = "level-2";
  l2.Name = "";
  ASSERT_TRUE(store_->CreateArea(bg, l2));

  // The same ID twice and an unknown one: one entry per existing area.
  const std::vector<std::string> ids{c.area.ID, sub_area, l2.ID, kUnknownID, c.area.ID};

  auto labels = store_->GetAreaLabels(bg, ids);
  ASSERT_TRUE(labels) << labels.error().message();
  // Comparing the whole map checks the keys as well: five IDs go in, and exactly three entries
  // come out.
  EXPECT_EQ(*labels, (std::unordered_map<std::string, std::string>{
                         {c.area.ID, "0.0.0.0"}, {sub_area, "0.0.0.1"}, {l2.ID, "level-2"}}));

  auto types = store_->GetAreaLabelsAndTypes(bg, ids);
  ASSERT_TRUE(types) << types.error().message();
  // With the count known to be three, an extra or missing area shows up here and not as an
  // exception from at().
  ASSERT_EQ(types->size(), 3u);
  EXPECT_EQ(types->at(l2.ID).Label, "level-2");
  EXPECT_EQ(types->at(l2.ID).AreaType, "level-2");
  EXPECT_EQ(types->at(c.area.ID).AreaType, "normal");

  // The name when there is one, else the label (null and empty names alike).
  auto names = store_->GetAreaDisplayNames(bg, ids);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::unordered_map<std::string, std::string>{
                        {c.area.ID, "0.0.0.0"}, {sub_area, "edge"}, {l2.ID, "level-2"}}));

  auto families = store_->GetAreaAddressFamilies(bg, ids);
  ASSERT_TRUE(families) << families.error().message();
  // The family comes from each area's own instance: two areas of one domain give two different
  // answers.
  EXPECT_EQ(families->at(l2.ID), "multi");
  EXPECT_EQ(families->at(c.area.ID), "ipv4");

  auto scopes = store_->GetAreaScopes(bg, ids);
  ASSERT_TRUE(scopes) << scopes.error().message();
  const auto& s = scopes->at(l2.ID);
  // Joining the fields into one text checks all four at once, and a failure shows which of them
  // changed places.
  EXPECT_EQ(s.Protocol + "|" + s.ProcessID + "|" + s.AddressFamily + "|" + s.AreaID,
            "isis|core|multi|level-2");

  auto protocols = store_->GetAreaProtocols(bg, ids);
  ASSERT_TRUE(protocols) << protocols.error().message();
  EXPECT_EQ(protocols->at(l2.ID), "isis");
  EXPECT_EQ(protocols->at(sub_area), "ospfv2");

  // A nested domain's area belongs to the domain's own AS.
  auto ases = store_->GetAreaASIDs(bg, ids);
  ASSERT_TRUE(ases) << ases.error().message();
  EXPECT_EQ(*ases, (std::unordered_map<std::string, std::string>{
                       {c.area.ID, c.as.ID}, {sub_area, c.as.ID}, {l2.ID, c.as.ID}}));

  auto pis = store_->GetAreaProtocolInstanceIDs(bg, ids);
  ASSERT_TRUE(pis) << pis.error().message();
  // Three areas, three instances: this map is the one where no two values are equal, so an ID
  // assigned to the wrong area cannot go unnoticed.
  EXPECT_EQ(*pis, (std::unordered_map<std::string, std::string>{
                      {c.area.ID, c.instance.ID}, {sub_area, sub_pi}, {l2.ID, isis.ID}}));

  auto chains = store_->GetAreaHierarchy(bg, ids);
  ASSERT_TRUE(chains) << chains.error().message();
  ASSERT_EQ(chains->size(), 3u);
  // The nested area is the telling one: its instance and domain are its own, while AS and network
  // are shared with the chain.
  const auto& h = chains->at(sub_area);
  EXPECT_EQ(h.ProtocolInstanceID, sub_pi);
  EXPECT_EQ(h.Protocol, "ospfv2");
  EXPECT_EQ(h.ProcessID, "1");
  EXPECT_EQ(h.AddressFamily, "ipv4");
  EXPECT_EQ(h.RoutingDomainID, sub_id);
  EXPECT_EQ(h.ASID, c.as.ID);
  // A signed 32-bit column or conversion on the way would fail here or give -1.
  EXPECT_EQ(h.ASN, 4294967295u);
  EXPECT_EQ(h.ASName, "");
  EXPECT_EQ(h.NetworkID, c.network.ID);
  EXPECT_EQ(h.NetworkName, c.network.Name);

  // An ID that is not a UUID fails the whole call, in the operation's phrase.
  auto bad = store_->GetAreaLabels(bg, {c.area.ID, "nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("get area labels: ")) << bad.error().message();
}

TEST_F(HierarchyTest, EmptyListsAnswerWithoutAStatement) {
  // A cancelled context fails any statement, so success means none ran.
  const Context done = CancelledContext();
  const std::vector<std::string> none;
  // value() throws when the call has failed, so a statement that did run fails the test here
  // instead of passing as an empty map.
  EXPECT_TRUE(store_->GetAreaLabels(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaLabelsAndTypes(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaDisplayNames(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaAddressFamilies(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaScopes(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaProtocols(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaASIDs(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaProtocolInstanceIDs(done, none).value().empty());
  EXPECT_TRUE(store_->GetAreaHierarchy(done, none).value().empty());
  EXPECT_TRUE(store_->ListASIDsByAreaIDs(done, none).value().empty());
  EXPECT_TRUE(store_->ListNetworkIDsByAreaIDs(done, none).value().empty());
  // This list holds AS numbers and not IDs; the early return is a separate one from AreaMap's.
  EXPECT_TRUE(store_->ListASIDsByNumbers(done, {}).value().empty());
  // This one returns a bare status, so success itself is the whole check.
  EXPECT_TRUE(store_->RecordDeletedAreas(done, none));
  // Look-ups of one ID always ask.
  EXPECT_FALSE(store_->ListAreaIDsByNetwork(done, kUnknownID));
}

TEST_F(HierarchyTest, ListAreaIDsForDevice) {
  Chain c = MakeChain();
  // The conflict branch does an update, even if a needless one, because RETURNING gives no row
  // after DO NOTHING; this way the ID comes back whether the device is new or already there.
  auto dev = store_->QueryRow(bg, "INSERT INTO device (router_id) VALUES ('192.0.2.91')"
                                  " ON CONFLICT (router_id) DO UPDATE SET hostname = NULL"
                                  " RETURNING id::text");
  ASSERT_TRUE(dev) << dev.error().message();
  std::string device_id;
  ASSERT_TRUE(dev->Scan(device_id));
  // A device without memberships is a success with an empty list, not a NotFound error.
  auto empty = store_->ListAreaIDsForDevice(bg, device_id);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  std::string sub_id;
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id);
  // The two areas lie in different domains: memberships are listed as stored, with no regard to
  // the hierarchy.
  for (const auto& area : {c.area.ID, sub_area}) {
    Run("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
        Args(device_id, area));
  }
  auto got = store_->ListAreaIDsForDevice(bg, device_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Sorted(*got), Sorted({c.area.ID, sub_area}));
}

TEST_F(HierarchyTest, ScopeLookupsWalkNestedDomains) {
  // Builds three levels, domain, sub-domain and sub-sub-domain, each with one instance and one
  // area, so the length of a result tells how deep a look-up went.
  Chain c = MakeChain();
  std::string sub_id, sub_pi, subsub_id, subsub_pi;
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id, &sub_pi);
  const std::string subsub_area = AddSubDomainArea(c, sub_id, &subsub_id, &subsub_pi);
  // A second, unrelated chain: its IDs must stay out of every case that starts from the first one.
  Chain other = MakeChain();

  // The operations are lambdas so that look-ups with different arguments fit one table. They
  // capture the chains and IDs by reference, which holds because the table is used within this
  // test only.
  struct Case {
    const char* name;
    std::function<Result<std::vector<std::string>>()> op;
    std::vector<std::string> want;
  };
  // The sub-domain case leaves out the top area, which shows that the walk goes down and never up.
  // The last case passes three areas, two of them in one AS, and expects two AS IDs.
  const Case cases[] = {
      {"areas of the top domain",
       [&] { return store_->ListAreaIDsByRoutingDomain(bg, c.domain.ID); },
       {c.area.ID, sub_area, subsub_area}},
      {"areas of the sub-domain", [&] { return store_->ListAreaIDsByRoutingDomain(bg, sub_id); },
       {sub_area, subsub_area}},
      {"areas of the network", [&] { return store_->ListAreaIDsByNetwork(bg, c.network.ID); },
       {c.area.ID, sub_area, subsub_area}},
      {"areas of an instance",
       [&] { return store_->ListAreaIDsByProtocolInstance(bg, sub_pi); },
       {sub_area}},
      {"instances of the top domain",
       [&] { return store_->ListPIIDsByRoutingDomain(bg, c.domain.ID); },
       {c.instance.ID, sub_pi, subsub_pi}},
      {"instances of the network", [&] { return store_->ListPIIDsByNetwork(bg, c.network.ID); },
       {c.instance.ID, sub_pi, subsub_pi}},
      {"unknown domain", [&] { return store_->ListAreaIDsByRoutingDomain(bg, kUnknownID); }, {}},
      {"AS of two areas of one AS",
       [&] { return store_->ListASIDsByAreaIDs(bg, {c.area.ID, subsub_area, other.area.ID}); },
       {c.as.ID, other.as.ID}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.op();
    // ASSERT ends the whole test, not just this case, so the cases after a failed call are not
    // run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Sorted(*got), Sorted(tc.want));
  }

  // The paged list of a parent domain holds its own instances only.
  auto page = store_->ListProtocolInstancesByRDPaginated(bg, c.domain.ID, {});
  ASSERT_TRUE(page) << page.error().message();
  // One instance, where ListPIIDsByRoutingDomain gave three for the same domain.
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Records.size(), 1u);
  EXPECT_EQ(page->Records[0].ID, c.instance.ID);

  // A loop of parent links (written around the store's own check) still ends.
  Run("UPDATE routing_domain SET parent_id = $1::uuid WHERE id = $2::uuid",
      Args(subsub_id, c.domain.ID));
  // From the sub-domain the walk now goes to the sub-sub-domain, on to the top domain (now its
  // child) and back to the sub-domain, which is already known, so it stops. The top area is
  // therefore in this result, though it was not before the loop.
  auto looped = store_->ListAreaIDsByRoutingDomain(bg, sub_id);
  ASSERT_TRUE(looped) << looped.error().message();
  EXPECT_EQ(Sorted(*looped), Sorted({c.area.ID, sub_area, subsub_area}));
  // Takes the loop out again, so that the domains are a tree when the test goes on.
  Run("UPDATE routing_domain SET parent_id = NULL WHERE id = $1::uuid", Args(c.domain.ID));

  // Text that is not a UUID fails in the cast and is an error, unlike the well-formed unknown ID
  // above, which gives an empty list.
  auto failed = store_->ListPIIDsByNetwork(bg, "nope");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("list PI IDs by network: "))
      << failed.error().message();
}

TEST_F(HierarchyTest, NetworkAndASIDsByAreasAndNumbers) {
  // Two networks may use the same AS number; the third chain has a number of its own.
  Chain a = MakeChain(64512);
  Chain b = MakeChain(64512);
  Chain z = MakeChain(64513);
  // Rename so that the networks' names order them z < a < b.
  Run("UPDATE network SET name = '0' || name WHERE id = $1::uuid", Args(z.network.ID));
  // The areas are passed in neither name nor creation order, and one of them twice.
  auto nets = store_->ListNetworkIDsByAreaIDs(bg, {b.area.ID, a.area.ID, z.area.ID, b.area.ID});
  ASSERT_TRUE(nets) << nets.error().message();
  // Compared without sorting, because the order by name is part of what this look-up promises; the
  // repeated area adds no second entry.
  EXPECT_EQ(*nets, (std::vector<std::string>{z.network.ID, a.network.ID, b.network.ID}));

  auto by_number = store_->ListASIDsByNumbers(bg, {64512, 64513, 1});
  ASSERT_TRUE(by_number) << by_number.error().message();
  // count, not at: a number without an AS has no entry, and at would throw.
  EXPECT_EQ(by_number->count(1), 0u);
  ASSERT_EQ(by_number->count(64513), 1u);
  EXPECT_EQ(by_number->at(64513), z.as.ID);
  // A number held in two networks maps to one of its ASes.
  ASSERT_EQ(by_number->count(64512), 1u);
  EXPECT_TRUE(by_number->at(64512) == a.as.ID || by_number->at(64512) == b.as.ID);
}

TEST_F(HierarchyTest, PagedListsNormaliseTheirPage) {
  Chain c = MakeChain();
  // 1,104 more areas: labels 1.0.0.0 ... sort as text after 0.0.0.0.
  Run("INSERT INTO area (protocol_instance_id, area_id)"
      " SELECT $1::uuid, '1.0.' || (g / 256) || '.' || (g % 256)"
      " FROM generate_series(1, 1104) AS g",
      Args(c.instance.ID));
  // The 1,104 inserted areas and the chain's own one.
  const int64_t total = 1105;
  struct Case {
    int64_t limit, offset;
    size_t rows;
    std::string first;  // label of the first row, when any
  };
  const Case cases[] = {
      {0, 0, 100, "0.0.0.0"},  {-5, 0, 100, "0.0.0.0"},    {5000, 0, 1000, "0.0.0.0"},
      {10, -3, 10, "0.0.0.0"}, {10, 1, 10, "1.0.0.1"},    {10, 1100, 5, ""},
      {10, 5000, 0, ""},       {1000, 1000, 105, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", tc.limit, tc.offset));
    auto page = store_->ListAreasByProtocolInstancePaginated(
        bg, c.instance.ID, store::PaginationParams{tc.limit, tc.offset});
    ASSERT_TRUE(page) << page.error().message();
    // The same for every case: neither the limit nor an offset past the end changes Total.
    EXPECT_EQ(page->Total, total);
    EXPECT_EQ(page->Records.size(), tc.rows);
    // An empty expectation means that the first label is not checked; the second condition keeps
    // [0] from reading an empty page after a failed row count.
    if (!tc.first.empty() && !page->Records.empty()) {
      EXPECT_EQ(page->Records[0].AreaID, tc.first);
    }
  }

  // Each level's list counts the parent's children and reads them in order.
  auto as2 = store::AutonomousSystem{.NetworkID = c.network.ID, .ASN = 1};
  ASSERT_TRUE(store_->CreateAS(bg, as2));
  // A limit of one: Total still counts both ASes, while Records holds the lowest number alone.
  auto ases = store_->ListASByNetworkPaginated(bg, c.network.ID, {1, 0});
  ASSERT_TRUE(ases) << ases.error().message();
  EXPECT_EQ(ases->Total, 2);
  ASSERT_EQ(ases->Records.size(), 1u);
  EXPECT_EQ(ases->Records[0].ASN, 1u);

  std::string sub_id;
  AddSubDomainArea(c, c.domain.ID, &sub_id);
  auto domains = store_->ListRoutingDomainsByASPaginated(bg, c.as.ID, {});
  ASSERT_TRUE(domains) << domains.error().message();
  // Both domains carry the same as_id, so the nested one counts too.
  EXPECT_EQ(domains->Total, 2);
  ASSERT_EQ(domains->Records.size(), 2u);
  EXPECT_EQ(domains->Records[1].ParentID, c.domain.ID) << "nested domains in the flat list";

  // The table may hold networks from elsewhere, so the checks are bounds, and Total is compared
  // with a direct count instead of a fixed number.
  auto networks = store_->ListNetworksPaginated(bg, {2, 0});
  ASSERT_TRUE(networks) << networks.error().message();
  EXPECT_GE(networks->Total, 1);
  EXPECT_LE(networks->Records.size(), 2u);
  EXPECT_EQ(networks->Total, Count("SELECT count(*) FROM network"));

  auto failed = store_->ListAreasByProtocolInstancePaginated(bg, "nope", {});
  ASSERT_FALSE(failed);
  // The count runs before the page is read, so a bad parent ID is reported under the count's
  // phrase and not under "list areas paginated".
  EXPECT_TRUE(failed.error().message().starts_with("count areas: ")) << failed.error().message();
}

TEST_F(HierarchyTest, Tombstones) {
  Chain c = MakeChain();
  // A name other than the label, so that the tombstone shows that both were copied.
  Run("UPDATE area SET name = 'core' WHERE id = $1::uuid", Args(c.area.ID));

  // Nothing is written for an ID without an area row.
  ASSERT_TRUE(store_->RecordDeletedAreas(bg, {kUnknownID}));
  EXPECT_EQ(Count("SELECT count(*) FROM deleted_area WHERE id = $1::uuid", Args(kUnknownID)), 0);

  // The tombstone is written before the delete, while the area row can still be read, and in the
  // same transaction, so both take effect or neither does. The savepoint inside shows that the
  // call also works nested.
  ASSERT_TRUE(store_->WithTx(bg, [&](store::Store& tx) -> Status {
    if (auto st = tx.WithSavepoint(bg, [&](store::Store& sp) {
          // The ID is passed twice on purpose; the statement must still insert a single row.
          return sp.RecordDeletedAreas(bg, {c.area.ID, c.area.ID});
        });
        !st)
      return st;
    return tx.DeleteArea(bg, c.area.ID);
  }));
  auto listed = store_->ListDeletedAreas(bg);
  ASSERT_TRUE(listed) << listed.error().message();
  // Searches by ID instead of taking the first entry, since the table may hold other tombstones.
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const store::DeletedArea& d) { return d.ID == c.area.ID; });
  ASSERT_NE(it, listed->end());
  EXPECT_EQ(it->AreaLabel, "0.0.0.0");
  EXPECT_EQ(it->AreaName, "core");
  EXPECT_EQ(it->Protocol, "ospfv2");
  EXPECT_EQ(it->NetworkName, c.network.Name);
  // Copied out now because `listed` is assigned again below, which ends the life of what `it`
  // points to.
  const Time first_deletion = it->DeletedAt;

  // The same ID recreated and deleted again refreshes the one tombstone.
  Run("INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($1::uuid, $2::uuid, '0.0.0.7')",
      Args(c.area.ID, c.instance.ID));
  // No delete follows here: recording alone is enough to refresh the tombstone, and the area row
  // stays.
  ASSERT_TRUE(store_->RecordDeletedAreas(bg, {c.area.ID}));
  EXPECT_EQ(Count("SELECT count(*) FROM deleted_area WHERE id = $1::uuid", Args(c.area.ID)), 1);
  listed = store_->ListDeletedAreas(bg);
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  // Starts at 1 to compare each entry with the one before it; equal times are allowed, as areas
  // recorded in one statement share their time.
  for (size_t i = 1; i < listed->size(); ++i)
    EXPECT_GE((*listed)[i - 1].DeletedAt, (*listed)[i].DeletedAt) << "latest first";
  // The search is repeated because the iterator from the first listing is no longer valid.
  it = std::find_if(listed->begin(), listed->end(),
                    [&](const store::DeletedArea& d) { return d.ID == c.area.ID; });
  ASSERT_NE(it, listed->end());
  EXPECT_EQ(it->AreaLabel, "0.0.0.7");
  // The recreated area has no name: its null replaces the earlier 'core' and is read as empty
  // text.
  EXPECT_EQ(it->AreaName, "");
  // Strictly later: NOW() is the start time of the transaction, and the two recordings ran in
  // different ones.
  EXPECT_GT(it->DeletedAt, first_deletion);

  // An empty table lists as an empty list.
  auto empty = store_->WithTx(bg, [&](store::Store& tx) -> Status {
    // The callback receives the general store interface, while the raw DELETE goes through the
    // PostgreSQL class. The cast is not checked at run time; it holds because the transaction
    // comes from a PostgreSQL store.
    auto& pg = static_cast<Store&>(tx);
    EXPECT_TRUE(pg.Exec(bg, "DELETE FROM deleted_area"));
    auto none = tx.ListDeletedAreas(bg);
    // Testing `none` first avoids dereferencing a failed result.
    EXPECT_TRUE(none && none->empty());
    // Returning an error makes WithTx roll back, so the emptied table gets its tombstones back.
    return Fail(Code::kInternal, "roll back");
  });
  // The failure is the expected outcome: it is the error returned above to force the rollback.
  EXPECT_FALSE(empty);
  auto bad = store_->RecordDeletedAreas(bg, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("record deleted areas: ")) << bad.error().message();
}

}  // namespace
}  // namespace lantix::store::postgres
