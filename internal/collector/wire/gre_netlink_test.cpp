// GREManager and the rtnetlink link operations against the real kernel, inside a
// network namespace of the test's own. A bridge stands in for a link that is no GRE
// tunnel; creating the GRE link itself gets whatever this kernel answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/collector/wire/gre.h"
#include "internal/collector/wire/packetio_test_support.h"

namespace lantix::collector::wire {
namespace {

using testing::IP;
using testing::Netns;

class GRENetlink : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_ROOT();
    ns_ = std::make_unique<Netns>("gre");
    ASSERT_TRUE(ns_->ok()) << ns_->error();
  }

  std::vector<std::string> LinkNames() {
    return ns_->In([&] {
      std::vector<std::string> names;
      auto all = NetlinkGRELinkOps()->ListLinks();
      EXPECT_TRUE(all) << all.error().message();
      if (all) {
        for (const auto& l : *all) names.push_back(l.name);
      }
      return names;
    });
  }

  std::unique_ptr<Netns> ns_;
  std::shared_ptr<testing::LineRecorder> rec_ = std::make_shared<testing::LineRecorder>();
  logging::Logger log_ = testing::RecordingLogger(rec_);
};

TEST_F(GRENetlink, LinkOperationsOnARealLink) {
  ASSERT_TRUE(ns_->Ip("link add gre-br0 type bridge"));
  ns_->In([&] {
    auto ops = NetlinkGRELinkOps();
    auto missing = ops->LinkByName("gre-nothere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), Code::kNotFound);

    auto link = ops->LinkByName("gre-br0");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->name, "gre-br0");
    EXPECT_EQ(link->kind, "bridge");
    EXPECT_GT(link->index, 0);
    EXPECT_FALSE(link->up);
    EXPECT_FALSE(link->local.has_value());

    // A point-to-point IPv4 address with its peer, and an IPv6 one without DAD.
    ASSERT_TRUE(ops->AddAddress(*link, {*ParseIPPrefix("10.254.0.1/30"), IP("10.254.0.2"), false}));
    ASSERT_TRUE(ops->AddAddress(*link, {*ParseIPPrefix("fd00::1/64"), {}, true}));
    auto v4 = ops->ListAddresses(*link, AF_INET);
    ASSERT_TRUE(v4) << v4.error().message();
    EXPECT_EQ(*v4, (std::vector<IPAddr>{IP("10.254.0.1")}));
    auto v6 = ops->ListAddresses(*link, AF_INET6);
    ASSERT_TRUE(v6) << v6.error().message();
    EXPECT_NE(std::find(v6->begin(), v6->end(), IP("fd00::1")), v6->end());
    EXPECT_EQ(std::find(v6->begin(), v6->end(), IP("10.254.0.1")), v6->end());

    ASSERT_TRUE(ops->SetUp(*link));
    EXPECT_TRUE(ops->LinkByName("gre-br0")->up);
    ASSERT_TRUE(ops->DeleteLink(*link));
    EXPECT_FALSE(ops->LinkByName("gre-br0"));
    auto again = ops->DeleteLink(*link);
    ASSERT_FALSE(again);
  });
  std::string out;
  ASSERT_TRUE(ns_->Ip("-4 addr show", &out));
  EXPECT_EQ(out.find("10.254.0.1"), std::string::npos);
}

TEST_F(GRENetlink, CreateReplacesALinkThatIsNoTunnel) {
  ASSERT_TRUE(ns_->Ip("link add gre-t1 type bridge"));
  auto st = ns_->In([&] {
    auto m = NewGREManager("gre-t1", IP("198.18.0.1"), IP("198.18.0.2"), IP("10.254.0.2"), 255, log_);
    EXPECT_TRUE(m.Exists());
    return m.Create("10.254.0.1/30");
  });
  EXPECT_EQ(rec_->Count("existing interface is not a GRE tunnel"), 1u);
  EXPECT_EQ(rec_->Count("recreating GRE tunnel with correct endpoints"), 1u);
  EXPECT_EQ(rec_->Count("creating GRE tunnel"), 1u);
  auto names = LinkNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "gre-t1"), st ? 1 : 0) << "the bridge is gone";
  std::string out;
  if (st) {
    // A kernel with GRE: the tunnel is there, up, with its address.
    ASSERT_TRUE(ns_->Ip("-d link show gre-t1", &out));
    EXPECT_NE(out.find("gre remote 198.18.0.2 local 198.18.0.1"), std::string::npos) << out;
    EXPECT_EQ(rec_->Count("GRE tunnel created and up"), 1u);
  } else {
    // This kernel has no GRE link kind: the kernel's refusal, in the create phrase.
    EXPECT_TRUE(st.error().message().starts_with("create GRE tunnel gre-t1: "))
        << st.error().message();
    EXPECT_EQ(rec_->Count("GRE tunnel created and up"), 0u);
    RecordProperty("kernel_refusal", st.error().message());
  }
}

TEST_F(GRENetlink, DestroyAndExists) {
  ASSERT_TRUE(ns_->Ip("link add gre-t2 type bridge"));
  ns_->In([&] {
    auto m = NewGREManager("gre-t2", IP("198.18.0.1"), IP("198.18.0.2"), IP("10.254.0.2"), 255, log_);
    EXPECT_TRUE(m.Exists());
    ASSERT_TRUE(m.Destroy());
    EXPECT_FALSE(m.Exists());
    ASSERT_TRUE(m.Destroy()) << "nothing to destroy is no error";
  });
  EXPECT_EQ(rec_->Count("GRE tunnel destroyed"), 1u);
  EXPECT_EQ(rec_->Count("GRE tunnel does not exist, nothing to destroy"), 1u);
}

TEST_F(GRENetlink, CleanupRemovesOrphansByName) {
  for (const char* n : {"gre-old", "gre-keep", "isis-", "gre0", "isis", "xgre-a"}) {
    ASSERT_TRUE(ns_->Ip(std::string("link add ") + n + " type bridge")) << n;
  }
  ns_->In([&] { CleanupStaleGREInterfaces({{"gre-keep", true}}, log_); });
  auto names = LinkNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gre-keep", "gre0", "isis", "lo", "xgre-a"}));
  EXPECT_EQ(rec_->Count("removed orphaned GRE interface from previous run"), 2u);
  auto summary = rec_->With("GRE interface cleanup complete");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("\"cleaned\":2"), std::string::npos);

  // A second pass finds nothing and says nothing.
  size_t before = rec_->Lines().size();
  ns_->In([&] { CleanupStaleGREInterfaces({{"gre-keep", true}}, log_); });
  EXPECT_EQ(rec_->Lines().size(), before);
}

}  // namespace
}  // namespace lantix::collector::wire
