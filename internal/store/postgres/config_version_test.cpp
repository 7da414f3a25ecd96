// The configuration version a caller may set leaves room for every raise the server
// makes later: a collector stored with the largest accepted version still takes each
// write that raises it (hierarchy updates and renames, its own update, a credential
// change, a device's deletion), and a version past it is refused before it is stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/store/collector.h"
#include "internal/store/postgres/hierarchy_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::HierarchyTest;

TEST_F(HierarchyTest, EveryRaiseOfTheConfigVersionSucceedsAfterTheLargestACallerMaySet) {
  auto c = MakeChain(65010);
  const std::string profile = "3f9a6c1e-2b4d-4e8f-9a7c-5d1e3b6f8a20";

  // Past the bound, or below zero: refused, nothing stored.
  for (int64_t bad : {kMaxConfigVersion + 1, int64_t{2147483647}, int64_t{-1}}) {
    SCOPED_TRACE(bad);
    store::CollectorConfig rec;
    rec.Name = Unique("refused");
    rec.Config = HierarchyConfig(c.network.Name, c.area.AreaID);
    rec.AreaID = c.area.ID;
    rec.ConfigVersion = bad;
    auto st = store_->CreateCollectorConfig(bg, rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::kInvalid) << st.error().message();
    EXPECT_EQ(Count("SELECT count(*) FROM collector_config WHERE name = $1", Args(rec.Name)), 0);
  }

  // At the bound: stored as sent.
  nlohmann::json config = HierarchyConfig(c.network.Name, c.area.AreaID);
  config["discovery_mode"] = "eigrp-snmp";
  config["snmp"] = {{"credential_profile_id", profile}, {"targets", {"13.250.0.1", "198.51.100.9"}},
                    {"target", "13.250.0.1"}};
  store::CollectorConfig rec;
  rec.Name = Unique("top");
  rec.Config = config;
  rec.AreaID = c.area.ID;
  rec.Enabled = true;
  rec.ConfigVersion = kMaxConfigVersion;
  ASSERT_TRUE(store_->CreateCollectorConfig(bg, rec));
  int64_t want = kMaxConfigVersion;
  ASSERT_EQ(Collector(rec.ID).version, want);

  // A device of the collector's network whose deletion prunes it from the seeds.
  store::Device d;
  d.RouterID = "13.250.0.1";
  ASSERT_TRUE(store_->UpsertDevice(bg, d, "eigrp"));
  Run("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)", Args(d.ID, c.area.ID));

  struct Raise {
    const char* name;
    std::function<Status()> write;
  };
  const Raise raises[] = {
      {"network update", [&]() -> Status {
         c.network.Name = Unique("net-renamed");
         return store_->UpdateNetwork(bg, c.network);
       }},
      {"network patch", [&]() -> Status {
         store::NetworkPatch p{.Fields = {"name"}};
         p.Name = Unique("net-patched");
         return store_->PatchNetwork(bg, c.network.ID, p);
       }},
      {"AS number rename", [&]() -> Status {
         auto n = store_->CascadeASNRename(bg, c.as.ID, 65011);
         if (!n) return Fail(n.error());
         return Ok();
       }},
      {"routing domain update", [&]() -> Status {
         c.domain.Name = Unique("rd-renamed");
         return store_->UpdateRoutingDomain(bg, c.domain);
       }},
      {"protocol instance update", [&]() -> Status {
         c.instance.ProcessID = "2";
         return store_->UpdateProtocolInstance(bg, c.instance);
       }},
      {"area update", [&]() -> Status {
         c.area.AreaID = "0.0.0.9";
         return store_->UpdateArea(bg, c.area);
       }},
      {"collector update", [&]() -> Status {
         auto got = store_->GetCollectorConfig(bg, rec.ID);
         if (!got) return Fail(got.error());
         got->Description = "changed";
         return store_->UpdateCollectorConfig(bg, *got);
       }},
      {"collector toggle", [&]() -> Status {
         auto got = store_->GetCollectorConfig(bg, rec.ID);
         if (!got) return Fail(got.error());
         got->Enabled = !got->Enabled;
         return store_->UpdateCollectorConfig(bg, *got);
       }},
      {"credential profile change", [&]() -> Status {
         auto n = store_->BumpCollectorVersionsByCredentialProfile(bg, profile);
         if (!n) return Fail(n.error());
         return *n == 1 ? Ok() : Fail(Code::kInternal, fmt::format("{} configurations raised", *n));
       }},
      {"device deletion prunes the seeds", [&]() -> Status { return store_->DeleteDevice(bg, d.ID); }},
  };
  for (const auto& r : raises) {
    SCOPED_TRACE(r.name);
    auto st = r.write();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Collector(rec.ID).version, ++want);
  }
  EXPECT_EQ(Collector(rec.ID).config["snmp"]["targets"], nlohmann::json::array({"198.51.100.9"}));
}

}  // namespace
}  // namespace lantix::store::postgres
