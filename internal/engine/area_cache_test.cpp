/*
 * Checks the engine's in-memory area state in two tests. The first stores a three-level
 * routing-domain tree, warms the cache from it and looks the areas up both by colon key and by
 * message subject. The second stores successive router-ID sets for one collector and follows how
 * the two times of its view move. Both call Build() before they touch the engine, and the first
 * creates its rows before warming, since warm-up reads the tree once.
 */
#include "internal/engine/area_cache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/engine/engine_test_support.h"

namespace lantix::engine {
namespace {

using testing::EngineFixture;

// The process ID keeps parallel test runs apart and the counter keeps calls within one run apart,
// so names do not clash in a shared database.
std::string Unique(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

TEST_F(EngineFixture, WarmUpWalksNestedDomainsAndKeysEachArea) {
  const std::string net_name = Unique("warm");
  store::Network net;
  net.Name = net_name;
  auto created = store_->CreateNetwork(ctx_, net);
  ASSERT_TRUE(created) << created.error().message();
  store::AutonomousSystem as;
  as.NetworkID = net.ID;
  as.ASN = 64512;
  as.Name = "as64512";
  created = store_->CreateAS(ctx_, as);
  ASSERT_TRUE(created) << created.error().message();
  // top -> mid -> leaf, each with an instance and an area of its own.
  std::string parent;
  std::vector<std::pair<std::string, std::string>> want;  // colon key, area UUID
  const char* names[] = {"top", "mid", "leaf"};
  // "mid" is deliberately not "ipv4", so that the subject without a family further down has
  // something to miss.
  const char* families[] = {"ipv4", "ipv6", "ipv6"};
  for (int i = 0; i < 3; ++i) {
    store::RoutingDomain d;
    d.ASID = as.ID;
    // The first domain stays without a parent; each later one hangs below the domain created just
    // before it.
    if (!parent.empty()) d.ParentID = parent;
    d.Name = names[i];
    d.Type = "global";
    auto st = store_->CreateRoutingDomain(ctx_, d);
    ASSERT_TRUE(st) << st.error().message();
    parent = d.ID;
    store::ProtocolInstance pi;
    pi.RoutingDomainID = d.ID;
    pi.Protocol = "ospfv3";
    pi.ProcessID = "7";
    pi.AddressFamily = families[i];
    st = store_->CreateProtocolInstance(ctx_, pi);
    ASSERT_TRUE(st) << st.error().message();
    store::Area a;
    a.ProtocolInstanceID = pi.ID;
    a.AreaID = "0.0.0." + std::to_string(i);
    a.AreaType = "normal";
    st = store_->CreateArea(ctx_, a);
    ASSERT_TRUE(st) << st.error().message();
    // The key is spelled out by hand rather than built with the engine's helper, so a change in
    // the key layout shows up here.
    want.emplace_back(net_name + ":64512:" + names[i] + ":ospfv3:7:" + families[i] + ":0.0.0." + std::to_string(i),
                      a.ID);
  }

  Build();
  engine_->warmAreaCache(ctx_);
  for (const auto& [key, uuid] : want) {
    // The placeholder turns a missing entry into a plain mismatch that prints the key.
    EXPECT_EQ(engine_->cachedAreaUUID(key).value_or("<missing>"), uuid) << key;
  }
  // Areas without devices get no last-seen entry.
  EXPECT_FALSE(engine_->areaLastSeen(want[0].second));
  EXPECT_FALSE(writer_->Matching({"warmed area UUID cache from hierarchy"}).empty());

  // Subject look-ups: a subject without an address family means "ipv4", which "mid" is not.
  const std::string top_subject = "lantix.lsdb." + net_name + ".64512.top.ospfv3-7-ipv4.area-0.0.0.0";
  EXPECT_EQ(engine_->resolveAreaID(top_subject, "0.0.0.0"), want[0].second);
  EXPECT_EQ(engine_->resolveAreaID("lantix.lsdb." + net_name + ".64512.mid.ospfv3-7.area-0.0.0.1", "0.0.0.1"), "");
  engine_->evictAreaUUID(top_subject, "0.0.0.0");
  // Eviction by the same subject must hit the same key, so the look-up that succeeded before now
  // comes back empty.
  EXPECT_EQ(engine_->resolveAreaID(top_subject, "0.0.0.0"), "");
}

TEST_F(EngineFixture, AreaViewsKeepStableSinceWhileTheSetIsUnchanged) {
  Build();
  const Time t1 = Now();
  const Time t2 = t1 + std::chrono::seconds(30);
  const Time t3 = t2 + std::chrono::seconds(30);
  // Nothing has been stored for the area yet, so the load gives null and creates no view.
  EXPECT_EQ(engine_->pipeline().loadAreaView("area-1", "c1"), nullptr);

  engine_->pipeline().storeAreaView("area-1", "c1", {"10.0.0.1", "10.0.0.2"}, t1);
  auto v1 = engine_->pipeline().loadAreaView("area-1", "c1");
  ASSERT_NE(v1, nullptr);
  // A first view has no earlier set to compare with, so both times start at its publishing time.
  EXPECT_EQ(v1->stableSince, t1);
  EXPECT_EQ(v1->publishedAt, t1);
  EXPECT_EQ(engine_->pipeline().loadAreaView("area-1", "c2"), nullptr);  // the set exists, this collector has none

  engine_->pipeline().storeAreaView("area-1", "c1", {"10.0.0.2", "10.0.0.1"}, t2);  // same set, other order
  auto v2 = engine_->pipeline().loadAreaView("area-1", "c1");
  // The set is equal, so only publishedAt moves on, by 30 seconds.
  EXPECT_EQ(v2->stableSince, t1);
  EXPECT_EQ(v2->publishedAt, t2);
  EXPECT_EQ(v1->publishedAt, t1);  // a stored view is never changed

  engine_->pipeline().storeAreaView("area-1", "c1", {"10.0.0.1"}, t3);  // one router fewer
  // Losing a router is a change, so the stable period starts again at t3.
  EXPECT_EQ(engine_->pipeline().loadAreaView("area-1", "c1")->stableSince, t3);
}

}  // namespace
}  // namespace lantix::engine
