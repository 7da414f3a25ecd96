// The address-family narrowing of a path request over memberships seeded in a real
// PostgreSQL: which areas both ends can use, and each refusal outcome.
#include "internal/paths/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::paths {
namespace {

// Gives each test a store on a migrated database, with helpers that seed areas through the store's
// own call and devices through plain SQL. The helpers return ids as text, which is the form the
// function under test takes.
class SharedAFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(url);
    auto st = store::postgres::New(ctx_, store::postgres::testing::MigratedDatabase(url), log_);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has failed, when the store pointer may still be null.
    if (store_) store_->Close();
  }
  // An area of its own protocol instance with the given address family.
  std::string Area(const std::string& af, const std::string& label) {
    auto h = store_->EnsureHierarchy(ctx_, store::HierarchySpec{network_, 65020, "core", "global", "ospfv3",
                                                                "af-" + af, af, label, ""});
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns a string. On failure the helper returns an empty id, and the test stops at its
    // HasFailure check.
    EXPECT_TRUE(h) << h.error().message();
    return h ? h->AreaID : "";
  }
  std::string Device(const std::string& router_id, const std::vector<std::string>& areas) {
    auto row = store_->QueryRow(ctx_, "INSERT INTO device (router_id) VALUES ($1) RETURNING id::text",
                                store::postgres::Args(router_id));
    EXPECT_TRUE(row) << row.error().message();
    std::string id;
    if (row) {
      EXPECT_TRUE(row->Scan(id));
    }
    for (const auto& a : areas) {
      auto r = store_->Exec(ctx_, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                            store::postgres::Args(id, a));
      EXPECT_TRUE(r) << r.error().message();
    }
    return id;
  }

  Context ctx_ = Context::Background();
  logging::Logger log_;
  std::unique_ptr<store::postgres::Store> store_;
  // The process id keeps the network name apart from that of another test process running at the
  // same time.
  std::string network_ = fmt::format("shared-af-{}", ::getpid());
};

TEST_F(SharedAFTest, KeepsTheSharedFamilyOrRefuses) {
  const std::string v4 = Area("ipv4", "0.0.0.1"), v6 = Area("ipv6", "0.0.0.2"), multi = Area("multi", "0.0.0.3");
  const std::string v4b = Area("ipv4", "0.0.0.4"), outside = Area("ipv6", "0.0.0.5");
  ASSERT_FALSE(HasFailure());
  // The IPv6 area stands before the IPv4 ones so that a result in any other order than the list's
  // shows up. The area called outside is left out on purpose, to give a device with memberships
  // but none in scope.
  const std::vector<std::string> scope{v6, v4, multi, v4b};
  auto families = store_->GetAreaAddressFamilies(ctx_, scope);
  ASSERT_TRUE(families) << families.error().message();
  ASSERT_EQ(families->at(multi), "multi");

  // The remainder stays within 0 to 199 and so fits an address octet: process id 4321 gives 121,
  // and the first device gets 192.0.121.1.
  const int suffix = ::getpid() % 200;
  auto rid = [&](int n) { return fmt::format("192.0.{}.{}", suffix, n); };
  const std::string both = Device(rid(1), {v4, v6});
  const std::string only4 = Device(rid(2), {v4b});
  const std::string only6 = Device(rid(3), {v6});
  const std::string via_multi = Device(rid(4), {multi});
  const std::string elsewhere = Device(rid(5), {outside});
  // Well-formed but never inserted, so the membership read succeeds with no rows and gives outcome
  // 1, not the 3 of a failed read.
  const std::string unknown = "6f1d7f7e-0000-4000-8000-0000000000ff";
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* name;
    std::string source, dest;
    int outcome;
    std::vector<std::string> areas;
  };
  // In the first row the source has both families and the destination has IPv4, so IPv4 is shared
  // and v6 drops out. In the fourth both ends have both families through the multi area, and IPv4
  // wins because it is tried first.
  const std::vector<Case> cases = {
      {"both have IPv4: its areas and multi, in list order", both, only4, 0, {v4, multi, v4b}},
      {"IPv6 only in common", both, only6, 0, {v6, multi}},
      {"multi counts as both families", via_multi, only6, 0, {v6, multi}},
      {"a multi area with itself", via_multi, via_multi, 0, {v4, multi, v4b}},
      {"source in no listed area", elsewhere, only4, 1, {}},
      {"destination in no listed area", only4, elsewhere, 2, {}},
      {"a device with no memberships", unknown, only4, 1, {}},
      {"no family in common", only4, only6, 3, {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message; the EXPECT checks then let the remaining cases
    // run.
    SCOPED_TRACE(c.name);
    auto r = filterAreasBySharedAF(ctx_, *store_, scope, *families, c.source, c.dest);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.areas, c.areas);
  }

  // A failed membership read is outcome 3, not a missing family.
  auto r = filterAreasBySharedAF(ctx_, *store_, scope, *families, "not-a-uuid", only4);
  // The destination is a valid device, so the outcome comes from the source id, which cannot be
  // read as a UUID.
  EXPECT_EQ(r.outcome, 3);
  EXPECT_TRUE(r.areas.empty());
}

}  // namespace
}  // namespace lantix::paths
