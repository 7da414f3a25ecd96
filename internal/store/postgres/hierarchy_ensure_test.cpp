// The ensure chain (also under concurrency) and the chain verification, on a real
// PostgreSQL.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::Chain;
using testing::HierarchyTest;
using testing::kUnknownID;

// The opening part of the warning logged by EnsureHierarchy. The two texts have to be changed
// together, or the tests that count this warning find nothing.
constexpr std::string_view kGhostWarning = "EnsureHierarchy created AS with zero routing domains";

// Describes a complete OSPF chain and leaves domain type, address family and area type empty, so a
// test sees the defaults of EnsureHierarchy unless it sets them itself.
store::HierarchySpec ChainOf(std::string network, uint32_t asn = 65001) {
  return store::HierarchySpec{.NetworkName = std::move(network),
                              .ASN = asn,
                              .DomainName = "default",
                              .Protocol = "ospfv2",
                              .ProcessID = "1",
                              .AreaID = "0.0.0.0"};
}

// Calls the chain three times: to create it, to find it again after an operator's edits, and to
// add a second domain under the same AS.
TEST_F(HierarchyTest, EnsureHierarchyCreatesOnceAndOnlyTouchesAfterwards) {
  const auto wanted = ChainOf(Unique("ensure"));
  auto first = store_->EnsureHierarchy(bg, wanted);
  ASSERT_TRUE(first) << first.error().message();

  auto as = store_->GetAS(bg, first->ASID);
  ASSERT_TRUE(as) << as.error().message();
  EXPECT_EQ(as->Name, "AS65001");
  EXPECT_EQ(as->NetworkID, first->NetworkID);
  auto domain = store_->GetRoutingDomain(bg, first->RoutingDomainID);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->Type, "global");
  // The ensure step inserts no parent_id, so a domain it creates is a top-level one.
  EXPECT_FALSE(domain->ParentID);
  auto instance = store_->GetProtocolInstance(bg, first->ProtocolInstanceID);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->AddressFamily, "ipv4");
  auto area = store_->GetArea(bg, first->AreaID);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->AreaType, "normal");
  EXPECT_EQ(area->ProtocolInstanceID, first->ProtocolInstanceID);

  // The new AS has no domain yet when it is counted: one warning, with its fields.
  auto warned = log_->Matching({kGhostWarning, "\"asn\":65001", first->ASID});
  EXPECT_EQ(warned.size(), 1u) << log_->All();

  // The operator's names and types survive later calls, which touch updated_at only.
  Run("UPDATE autonomous_system SET name = 'edge AS' WHERE id = $1::uuid", Args(first->ASID));
  Run("UPDATE routing_domain SET type = 'vrf' WHERE id = $1::uuid", Args(first->RoutingDomainID));
  Run("UPDATE area SET area_type = 'stub' WHERE id = $1::uuid", Args(first->AreaID));
  // This request disagrees with the stored rows on purpose: it asks for global and nssa where the
  // table now holds vrf and stub. If the conflict branch wrote more than updated_at, the type
  // checks below would show it.
  auto vrf = wanted;
  vrf.DomainType = "global";
  vrf.AreaType = "nssa";
  auto second = store_->EnsureHierarchy(bg, vrf);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->NetworkID, first->NetworkID);
  EXPECT_EQ(second->ASID, first->ASID);
  EXPECT_EQ(second->RoutingDomainID, first->RoutingDomainID);
  EXPECT_EQ(second->ProtocolInstanceID, first->ProtocolInstanceID);
  EXPECT_EQ(second->AreaID, first->AreaID);
  EXPECT_EQ(store_->GetAS(bg, first->ASID)->Name, "edge AS");
  EXPECT_EQ(store_->GetRoutingDomain(bg, first->RoutingDomainID)->Type, "vrf");
  EXPECT_EQ(store_->GetArea(bg, first->AreaID)->AreaType, "stub");
  // The area copy read after the first call holds the older time. NOW() is the start of the
  // transaction, and the two calls ran in separate ones, so the second value must be later.
  EXPECT_GT(store_->GetArea(bg, first->AreaID)->UpdatedAt, area->UpdatedAt);
  EXPECT_GT(store_->GetNetwork(bg, first->NetworkID)->UpdatedAt,
            store_->GetNetwork(bg, first->NetworkID)->CreatedAt);
  // The second call counts one domain, so it logs nothing, and the total for this AS stays at the
  // one from the first call.
  EXPECT_EQ(log_->Matching({kGhostWarning, first->ASID}).size(), 1u) << "no second warning";

  // A new domain type is only used when the domain is created.
  auto other = wanted;
  other.DomainName = "customers";
  other.DomainType = "vrf";
  auto third = store_->EnsureHierarchy(bg, other);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->RoutingDomainID, first->RoutingDomainID);
  EXPECT_EQ(third->ASID, first->ASID);
  EXPECT_EQ(store_->GetRoutingDomain(bg, third->RoutingDomainID)->Type, "vrf");
}

// The cases share one network, AS and domain, so instances are told apart only by protocol and
// family. An existing area keeps its type, so the labels within one instance have to differ; a
// repeated label would report the type of the earlier case.
TEST_F(HierarchyTest, EnsureHierarchyDefaultsFamilyAndAreaType) {
  const std::string network = Unique("defaults");
  struct Case {
    std::string protocol, family, label, type;
    std::string want_family, want_type;
  };
  // The three isis rows end in a single instance, as each family given, empty, ipv4 or ipv6,
  // becomes multi. The ospfv2 rows with level labels show that the prefix counts under any
  // protocol and that "level-3" and "level" match neither prefix. The last row shows an explicit
  // type winning over the label.
  const Case cases[] = {
      {"isis", "", "level-2", "", "multi", "level-2"},
      {"isis", "ipv4", "level-1", "", "multi", "level-1"},
      {"isis", "ipv6", "level-1:49.0001", "", "multi", "level-1"},
      {"ospfv3", "", "0.0.0.1", "", "ipv4", "normal"},
      {"ospfv3", "ipv6", "0.0.0.2", "", "ipv6", "normal"},
      {"ospfv2", "", "level-2-extra", "", "ipv4", "level-2"},
      {"ospfv2", "", "level-3", "", "ipv4", "normal"},
      {"ospfv2", "", "level", "", "ipv4", "normal"},
      {"ospfv2", "", "0.0.0.3", "totally_stub", "ipv4", "totally_stub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.family + " " + c.label);
    auto wanted = ChainOf(network);
    wanted.Protocol = c.protocol;
    wanted.AddressFamily = c.family;
    wanted.AreaID = c.label;
    wanted.AreaType = c.type;
    auto got = store_->EnsureHierarchy(bg, wanted);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(store_->GetProtocolInstance(bg, got->ProtocolInstanceID)->AddressFamily,
              c.want_family);
    EXPECT_EQ(store_->GetArea(bg, got->AreaID)->AreaType, c.want_type);
  }
}

// Each case spoils one field of an otherwise good chain, and the phrase at the start of the error
// shows which step refused it.
TEST_F(HierarchyTest, EnsureHierarchyStopsAtTheFirstRefusedStep) {
  struct Case {
    const char* name;
    std::function<void(store::HierarchySpec&)> edit;
    std::string phrase;
  };
  // The two area labels are refused in different places. The 51 letters are not a number, so
  // normalising lets them through and the insert refuses them, whereas 4294967296 is turned down
  // before the area statement is sent.
  const Case cases[] = {
      {"AS number 0", [](auto& s) { s.ASN = 0; }, "ensure AS: "},
      {"unknown domain type", [](auto& s) { s.DomainType = "mesh"; }, "ensure routing domain: "},
      {"unknown protocol", [](auto& s) { s.Protocol = "rip"; }, "ensure protocol instance: "},
      {"unknown area type", [](auto& s) { s.AreaType = "backbone"; }, "ensure area: "},
      {"label too long", [](auto& s) { s.AreaID = std::string(51, 'a'); }, "ensure area: "},
      {"OSPF area past 32 bits", [](auto& s) { s.AreaID = "4294967296"; }, "ensure area: "},
      {"network name too long", [](auto& s) { s.NetworkName = std::string(256, 'n'); },
       "ensure network: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new network name for each case keeps rows left by an earlier one out of the way.
    auto wanted = ChainOf(Unique("refused"));
    c.edit(wanted);
    auto got = store_->EnsureHierarchy(bg, wanted);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.phrase)) << got.error().message();
    // An error that carries an SQLSTATE came from PostgreSQL and is expected as kInternal; one
    // without came from the range check in NormalizeAreaID and is expected as kInvalid.
    EXPECT_EQ(got.error().code(), SQLState(got.error()).empty() ? Code::kInvalid : Code::kInternal) << got.error().message();
  }
  // The rows of the earlier steps stay outside a transaction...
  auto wanted = ChainOf(Unique("kept"));
  // The unknown protocol is refused at the fourth step, after network, AS and domain have been
  // written, so there is something left to look for.
  wanted.Protocol = "rip";
  ASSERT_FALSE(store_->EnsureHierarchy(bg, wanted));
  EXPECT_TRUE(store_->GetNetworkByName(bg, wanted.NetworkName));
  // ...and go with a rolled-back one.
  auto rolled = ChainOf(Unique("rolled"));
  rolled.Protocol = "rip";
  // Returning the error from the callback is what makes WithTx roll back; the network inserted
  // inside it must then be gone, and the look-up by name finds no row.
  ASSERT_FALSE(store_->WithTx(bg, [&](store::Store& tx) -> Status {
    auto r = tx.EnsureHierarchy(bg, rolled);
    if (!r) return std::unexpected(r.error());
    return Ok();
  }));
  EXPECT_TRUE(IsNoRows(store_->GetNetworkByName(bg, rolled.NetworkName).error()));
}

// Many engine workers ensuring one new chain at once, on their own connections and
// inside their own transactions: the chain is created once and every caller gets it.
TEST_F(HierarchyTest, EnsureHierarchyConcurrentCallersConverge) {
  constexpr int kThreads = 16;
  // The two modes wait differently. On the pool each statement commits by itself, so a caller
  // waits for one insert at most; in a transaction the first caller holds its new keys until it
  // commits, and the others wait for the whole chain.
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in transactions" : "on the pool");
    const auto wanted = ChainOf(Unique("race"), 64999);
    // One slot per thread, sized before the threads start. Each thread writes only its own index,
    // so the vectors need no lock, and the results are read only after the joins.
    std::vector<store::ResolvedHierarchy> got(kThreads);
    std::vector<std::string> errors(kThreads);
    // Holds every thread until all 16 have arrived, so that their first inserts overlap. Without
    // it, the early threads could finish before the late ones start, and the test would prove
    // little.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads are running.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (!in_tx) {
          auto r = store_->EnsureHierarchy(bg, wanted);
          if (r) got[i] = *r;
          else errors[i] = r.error().message();
          return;
        }
        auto st = store_->WithTx(bg, [&](store::Store& tx) -> Status {
          auto r = tx.EnsureHierarchy(bg, wanted);
          if (!r) return std::unexpected(r.error());
          got[i] = *r;
          return Ok();
        });
        if (!st) errors[i] = st.error().message();
      });
    }
    for (auto& t : threads) t.join();
    // Comparing with caller 0 shows that all callers got the same IDs, and an empty error text
    // shows that none of them failed on a unique key.
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "") << "caller " << i;
      EXPECT_EQ(got[i].NetworkID, got[0].NetworkID);
      EXPECT_EQ(got[i].ASID, got[0].ASID);
      EXPECT_EQ(got[i].RoutingDomainID, got[0].RoutingDomainID);
      EXPECT_EQ(got[i].ProtocolInstanceID, got[0].ProtocolInstanceID);
      EXPECT_EQ(got[i].AreaID, got[0].AreaID);
    }
    // Equal IDs alone would not reveal a spare row that nobody was handed, so the rows are counted
    // too: the network by its name, and each lower level by the parent that the callers agreed on.
    EXPECT_EQ(Count("SELECT count(*) FROM network WHERE name = $1", Args(wanted.NetworkName)), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM autonomous_system WHERE network_id = $1::uuid",
                    Args(got[0].NetworkID)),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM routing_domain WHERE as_id = $1::uuid", Args(got[0].ASID)),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM protocol_instance WHERE routing_domain_id = $1::uuid",
                    Args(got[0].RoutingDomainID)),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM area WHERE protocol_instance_id = $1::uuid",
                    Args(got[0].ProtocolInstanceID)),
              1);
  }
}

// Uses two separate chains for the mismatches and a sub-domain below the first chain's domain,
// with its own instance and area, for the cases where the parent link matters.
TEST_F(HierarchyTest, VerifyHierarchyChain) {
  Chain c = MakeChain();
  Chain other = MakeChain();
  std::string sub_id, sub_pi;
  const std::string sub_area = AddSubDomainArea(c, c.domain.ID, &sub_id, &sub_pi);
  struct Case {
    const char* name;
    std::string network, as, domain, instance, area;
    bool want;
  };
  // The five ID columns run from the network down to the area, in the order of the function's
  // parameters. The sub-domain rows fix one rule: its instance matches its own domain but not the
  // parent domain, although AS and network match as for any other domain.
  const Case cases[] = {
      {"nothing given", "", "", "", "", "", true},
      {"the whole chain", c.network.ID, c.as.ID, c.domain.ID, c.instance.ID, c.area.ID, true},
      {"network and area", c.network.ID, "", "", "", c.area.ID, true},
      {"network and another network's area", c.network.ID, "", "", "", other.area.ID, false},
      {"AS of another network", c.network.ID, other.as.ID, "", "", "", false},
      {"AS and network", c.network.ID, c.as.ID, "", "", "", true},
      {"network alone", c.network.ID, "", "", "", "", true},
      {"unknown network", kUnknownID, "", "", "", "", false},
      {"unknown area", "", "", "", "", kUnknownID, false},
      {"instance and its domain", "", "", c.domain.ID, c.instance.ID, "", true},
      {"instance of another domain", "", "", other.domain.ID, c.instance.ID, "", false},
      {"sub-domain instance and its own domain", "", "", sub_id, sub_pi, "", true},
      {"sub-domain instance and the parent domain", "", "", c.domain.ID, sub_pi, "", false},
      {"sub-domain area, AS and network", c.network.ID, c.as.ID, "", "", sub_area, true},
      {"area under another instance", "", "", "", c.instance.ID, sub_area, false},
      {"domain and network", c.network.ID, "", c.domain.ID, "", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = store_->VerifyHierarchyChain(bg, tc.network, tc.as, tc.domain, tc.instance, tc.area);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  // The area exists, but "nope" cannot be cast to a UUID. The call has to fail with its phrase and
  // not answer false, which would look like a plain mismatch.
  auto bad = store_->VerifyHierarchyChain(bg, "nope", "", "", "", c.area.ID);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("verify hierarchy chain: ")) << bad.error().message();
}

}  // namespace
}  // namespace lantix::store::postgres
