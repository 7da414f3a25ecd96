// The decisions of GREManager and CleanupStaleGREInterfaces over an in-memory kernel.
#include "internal/collector/wire/gre.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "internal/collector/wire/packetio_test_support.h"

namespace lantix::collector::wire {
namespace {

using testing::IP;

// A kernel's links in memory, recording each change and failing the operations a
// test names.
class FakeLinks : public GRELinkOps {
 public:
  struct Entry {
    GRELink link;
    std::vector<LinkAddress> addresses;
    uint8_t ttl = 0;
  };

  Result<GRELink> LinkByName(const std::string& name) override {
    if (fail_lookup) return Fail(Code::kUnavailable, "Operation not permitted");
    for (const auto& e : entries) {
      if (e.link.name == name) return e.link;
    }
    return Fail(Code::kNotFound, "Object not found");
  }
  Status AddGRELink(const GRETunnelSpec& link_def) override {
    calls.push_back("add " + link_def.name);
    if (fail == "add") return Fail(Code::kUnavailable, "Operation not supported");
    if (fail == "add denied") return Fail(Code::kPermissionDenied, "Operation not permitted");
    Entry e;
    e.link.index = next_index++;
    e.link.name = link_def.name;
    e.link.kind = link_def.kind;
    e.link.local = link_def.local;
    e.link.remote = link_def.remote;
    e.ttl = link_def.ttl;
    entries.push_back(e);
    return Ok();
  }
  Status AddAddress(const GRELink& link, const LinkAddress& a) override {
    calls.push_back("addr " + FormatIPPrefix(a.prefix) + (a.peer ? " peer " + AddrText(a.peer) : "") +
                    (a.nodad ? " nodad" : ""));
    if (fail == "addr") return Fail(Code::kInvalid, "Invalid input data or parameter");
    Find(link.index)->addresses.push_back(a);
    return Ok();
  }
  Result<std::vector<IPAddr>> ListAddresses(const GRELink& link, int family) override {
    calls.push_back(std::string("list ") + (family == AF_INET ? "inet" : "inet6"));
    if (fail == "list") return Fail(Code::kUnavailable, "Message truncated");
    std::vector<IPAddr> out;
    for (const auto& a : Find(link.index)->addresses) {
      if ((family == AF_INET) == (a.prefix.Address.Family == 4)) out.push_back(a.prefix.Address);
    }
    return out;
  }
  Status SetUp(const GRELink& link) override {
    calls.push_back("up");
    if (fail == "up") return Fail(Code::kUnavailable, "Device or resource busy");
    Find(link.index)->link.up = true;
    return Ok();
  }
  Status DeleteLink(const GRELink& link) override {
    calls.push_back("delete " + link.name);
    if (fail == "delete" || fail == "delete " + link.name) {
      return Fail(Code::kPermissionDenied, "Operation not permitted");
    }
    std::erase_if(entries, [&](const Entry& e) { return e.link.index == link.index; });
    return Ok();
  }
  Result<std::vector<GRELink>> ListLinks() override {
    if (fail == "links") return Fail(Code::kUnavailable, "Operation not permitted");
    std::vector<GRELink> out;
    for (const auto& e : entries) out.push_back(e.link);
    return out;
  }

  Entry* Find(int index) {
    for (auto& e : entries) {
      if (e.link.index == index) return &e;
    }
    return nullptr;
  }
  Entry* Named(const std::string& name) {
    for (auto& e : entries) {
      if (e.link.name == name) return &e;
    }
    return nullptr;
  }
  void Put(const std::string& name, const std::string& kind, const char* local = nullptr,
           const char* remote = nullptr, bool up = false) {
    Entry e;
    e.link.index = next_index++;
    e.link.name = name;
    e.link.kind = kind;
    if (local) e.link.local = IP(local);
    if (remote) e.link.remote = IP(remote);
    e.link.up = up;
    entries.push_back(e);
  }

  std::vector<Entry> entries;
  std::vector<std::string> calls;
  std::string fail;
  bool fail_lookup = false;
  int next_index = 10;
};

struct Fixture {
  std::shared_ptr<FakeLinks> links = std::make_shared<FakeLinks>();
  std::shared_ptr<testing::LineRecorder> rec = std::make_shared<testing::LineRecorder>();
  logging::Logger log = testing::RecordingLogger(rec);

  GREManager V4() {
    return NewGREManager("gre-t1", IP("198.18.0.1"), IP("198.18.0.2"), IP("10.254.0.2"), 64, log,
                         links);
  }
  GREManager V6() {
    return NewGREManager("gre-t6", IP("fd00::1"), IP("fd00::2"), IP("fe80::2"), 255, log, links);
  }
};

TEST(GREManager, CreatesANewTunnel) {
  struct Case {
    const char* name;
    bool v6_underlay;
    const char* cidr;
    std::vector<std::string> calls;
    const char* kind;
  } cases[] = {
      {"IPv4 in IPv4", false, "10.254.0.1/30",
       {"add gre-t1", "addr 10.254.0.1/30 peer 10.254.0.2", "up"}, "gre"},
      {"IPv6 in IPv6", true, "fe80::1/64", {"add gre-t6", "addr fe80::1/64 nodad", "up"}, "ip6gre"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    GREManager m = c.v6_underlay ? f.V6() : f.V4();
    ASSERT_TRUE(m.Create(c.cidr));
    // The IPv4 address has the router's end as its peer; the IPv6 one skips
    // duplicate-address detection.
    EXPECT_EQ(f.links->calls, c.calls);
    auto* e = f.links->Named(m.name());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->link.kind, c.kind);
    EXPECT_TRUE(e->link.up);
    EXPECT_EQ(e->ttl, c.v6_underlay ? 255 : 64);
    auto creating = f.rec->With("creating GRE tunnel");
    ASSERT_EQ(creating.size(), 1u);
    EXPECT_NE(creating[0].find(c.v6_underlay ? "\"outer_ipv6\":true" : "\"outer_ipv6\":false"),
              std::string::npos)
        << creating[0];
    EXPECT_NE(creating[0].find("\"component\":\"gre\""), std::string::npos);
    EXPECT_NE(creating[0].find("\"iface\":\"" + m.name() + "\""), std::string::npos);
    auto done = f.rec->With("GRE tunnel created and up");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find(std::string("\"ip\":\"") + c.cidr + "\""), std::string::npos);
    EXPECT_NE(done[0].find(c.v6_underlay ? "\"ipv6\":true" : "\"ipv6\":false"), std::string::npos);
  }
}

TEST(GREManager, VerifiesAnExistingTunnel) {
  struct Case {
    const char* name;
    bool has_address;
    bool up;
    bool v6;
    std::vector<std::string> calls;
  } cases[] = {
      {"address present, down", true, false, false, {"list inet", "up"}},
      {"address present, up", true, true, false, {"list inet", "up"}},
      {"address missing", false, false, false,
       {"list inet", "addr 10.254.0.1/30 peer 10.254.0.2", "up"}},
      {"IPv6 address missing: added without nodad", false, false, true,
       {"list inet6", "addr fe80::1/64", "up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.v6) {
      f.links->Put("gre-t6", "ip6gre", "fd00::1", "fd00::2", c.up);
    } else {
      f.links->Put("gre-t1", "gre", "198.18.0.1", "198.18.0.2", c.up);
    }
    auto* e = f.links->entries.data();
    if (c.has_address) {
      // Another prefix length on the same IP counts as present.
      e->addresses.push_back({*ParseIPPrefix("10.254.0.1/24"), {}, false});
    }
    GREManager m = c.v6 ? f.V6() : f.V4();
    ASSERT_TRUE(m.Create(c.v6 ? "fe80::1/64" : "10.254.0.1/30"));
    EXPECT_EQ(f.links->calls, c.calls);
    EXPECT_TRUE(f.links->entries[0].link.up);
    EXPECT_EQ(f.rec->Count("GRE tunnel already exists, verifying endpoints"), 1u);
    EXPECT_EQ(f.rec->Count("GRE tunnel verified and up"), 1u);
    EXPECT_EQ(f.rec->Count("creating GRE tunnel"), 0u);
  }
}

TEST(GREManager, KeepsATunnelThatDiffersOnlyInTTL) {
  Fixture f;
  f.links->Put("gre-t1", "gre", "::ffff:198.18.0.1", "198.18.0.2", true);
  f.links->entries[0].ttl = 17;
  f.links->entries[0].addresses.push_back({*ParseIPPrefix("10.254.0.1/30"), {}, false});
  ASSERT_TRUE(f.V4().Create("10.254.0.1/30"));
  EXPECT_EQ(f.links->calls, (std::vector<std::string>{"list inet", "up"}));
  EXPECT_EQ(f.links->entries[0].ttl, 17);
}

TEST(GREManager, ReplacesWhatIsNotTheConfiguredTunnel) {
  struct Case {
    const char* name;
    const char* kind;
    const char* local;
    const char* remote;
    const char* warning;
  } cases[] = {
      {"a dummy interface", "dummy", nullptr, nullptr, "existing interface is not a GRE tunnel"},
      {"a link without kind", "", nullptr, nullptr, "existing interface is not a GRE tunnel"},
      {"wrong local", "gre", "198.18.0.9", "198.18.0.2", "GRE tunnel endpoint mismatch"},
      {"wrong remote", "gre", "198.18.0.1", "198.18.0.9", "GRE tunnel endpoint mismatch"},
      {"remote not reported", "gre", "198.18.0.1", nullptr, "GRE tunnel endpoint mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.links->Put("gre-t1", c.kind, c.local, c.remote, true);
    ASSERT_TRUE(f.V4().Create("10.254.0.1/30"));
    EXPECT_EQ(f.links->calls,
              (std::vector<std::string>{"delete gre-t1", "add gre-t1",
                                        "addr 10.254.0.1/30 peer 10.254.0.2", "up"}));
    ASSERT_EQ(f.links->entries.size(), 1u);
    EXPECT_EQ(f.links->entries[0].link.kind, "gre");
    EXPECT_EQ(f.rec->Count(c.warning), 1u);
    EXPECT_EQ(f.rec->Count("existing GRE tunnel has wrong endpoints, recreating"), 1u);
    EXPECT_EQ(f.rec->Count("recreating GRE tunnel with correct endpoints"), 1u);
    auto lines = f.rec->Lines();
    auto pos = [&](const std::string& m) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
               return l.find("\"message\":\"" + m + "\"") != std::string::npos;
             }) - lines.begin();
    };
    EXPECT_LT(pos("existing GRE tunnel has wrong endpoints, recreating"),
              pos("recreating GRE tunnel with correct endpoints"));
    if (std::string(c.warning) == "GRE tunnel endpoint mismatch") {
      auto w = f.rec->With(c.warning)[0];
      EXPECT_NE(w.find("\"configured_local\":\"198.18.0.1\""), std::string::npos) << w;
      EXPECT_NE(w.find("\"configured_remote\":\"198.18.0.2\""), std::string::npos);
      EXPECT_EQ(w.find("\"actual_remote\"") == std::string::npos, c.remote == nullptr) << w;
    } else {
      auto w = f.rec->With(c.warning)[0];
      EXPECT_NE(w.find(std::string("\"type\":\"") + c.kind + "\""), std::string::npos) << w;
    }
  }
}

TEST(GREManager, ReportsEachFailureWithItsPhrase) {
  struct Case {
    const char* name;
    bool existing;
    std::string fail;
    const char* cidr;
    const char* message;
    Code code;
  } cases[] = {
      {"bad CIDR, no link", false, "", "10.254.0.1",
       "parse tunnel IP \"10.254.0.1\": invalid CIDR address: 10.254.0.1", Code::kInvalid},
      {"bad CIDR, link kept", true, "", "bogus",
       "parse tunnel IP \"bogus\": invalid CIDR address: bogus", Code::kInvalid},
      {"add refused", false, "add", "10.254.0.1/30",
       "create GRE tunnel gre-t1: Operation not supported", Code::kUnavailable},
      {"add without privilege", false, "add denied", "10.254.0.1/30",
       "create GRE tunnel gre-t1: Operation not permitted (needs root or CAP_NET_ADMIN)", Code::kPermissionDenied},
      {"address refused", false, "addr", "10.254.0.1/30",
       "assign IP 10.254.0.1/30 to gre-t1: Invalid input data or parameter", Code::kInvalid},
      {"up refused", false, "up", "10.254.0.1/30", "bring up gre-t1: Device or resource busy",
       Code::kUnavailable},
      {"list refused", true, "list", "10.254.0.1/30", "list addresses on gre-t1: Message truncated",
       Code::kUnavailable},
      {"existing: address refused", true, "addr", "10.254.0.1/30",
       "assign IP 10.254.0.1/30 to gre-t1: Invalid input data or parameter", Code::kInvalid},
      {"existing: up refused", true, "up", "10.254.0.1/30",
       "bring up gre-t1: Device or resource busy", Code::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.existing) f.links->Put("gre-t1", "gre", "198.18.0.1", "198.18.0.2");
    f.links->fail = c.fail;
    auto st = f.V4().Create(c.cidr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(st.error().code(), c.code);
  }
  {
    // A wrong tunnel that cannot be deleted stops the run.
    Fixture f;
    f.links->Put("gre-t1", "bridge");
    f.links->fail = "delete";
    auto st = f.V4().Create("10.254.0.1/30");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "delete mismatched GRE tunnel gre-t1: Operation not permitted (needs root or CAP_NET_ADMIN)");
    EXPECT_FALSE(IsEndpointMismatch(st.error()));
  }
  {
    // A failure after the link was added leaves it for the next Create to verify.
    Fixture f;
    f.links->fail = "up";
    ASSERT_FALSE(f.V4().Create("10.254.0.1/30"));
    f.links->fail = "";
    f.links->calls.clear();
    ASSERT_TRUE(f.V4().Create("10.254.0.1/30"));
    EXPECT_EQ(f.links->calls, (std::vector<std::string>{"list inet", "up"}));
  }
}

TEST(GREManager, EnsureUpSignalsTheMismatch) {
  Fixture f;
  f.links->Put("gre-t1", "gre", "198.18.0.1", "198.18.0.7");
  auto st = f.V4().EnsureUp("10.254.0.1/30");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kErrEndpointMismatchText);
  EXPECT_TRUE(IsEndpointMismatch(st.error()));
  EXPECT_TRUE(IsEndpointMismatch(Wrap(st.error(), "outer")));
  EXPECT_FALSE(IsEndpointMismatch(Error(Code::kConflict, "something else")));
  EXPECT_TRUE(f.links->entries.empty());
}

TEST(GREManager, ExistsAndDestroy) {
  Fixture f;
  GREManager m = f.V4();
  EXPECT_FALSE(m.Exists());
  ASSERT_TRUE(m.Destroy());
  EXPECT_EQ(f.rec->Count("GRE tunnel does not exist, nothing to destroy"), 1u);
  EXPECT_TRUE(f.links->calls.empty());

  f.links->Put("gre-t1", "gre", "198.18.0.1", "198.18.0.2");
  EXPECT_TRUE(m.Exists());
  f.links->fail_lookup = true;
  EXPECT_FALSE(m.Exists()) << "any failed lookup counts as absent";
  f.links->fail_lookup = false;

  f.links->fail = "delete";
  auto st = m.Destroy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete GRE tunnel gre-t1: Operation not permitted (needs root or CAP_NET_ADMIN)");
  f.links->fail = "";
  ASSERT_TRUE(m.Destroy());
  EXPECT_FALSE(m.Exists());
  EXPECT_EQ(f.rec->Count("GRE tunnel destroyed"), 1u);
}

TEST(CleanupStaleGREInterfaces, RemovesUnkeptLinksByPrefix) {
  Fixture f;
  for (const char* n : {"lo", "gre0", "gre-keep", "gre-old", "isis-", "isis-x", "gre-off", "eth0",
                        "isis", "xgre-a"}) {
    f.links->Put(n, std::string(n) == "gre0" ? "gre" : "bridge");
  }
  f.links->fail = "delete isis-x";
  CleanupStaleGREInterfaces({{"gre-keep", true}, {"gre-off", false}}, f.log, f.links);
  std::vector<std::string> left;
  for (const auto& e : f.links->entries) left.push_back(e.link.name);
  EXPECT_EQ(left, (std::vector<std::string>{"lo", "gre0", "gre-keep", "isis-x", "eth0", "isis",
                                            "xgre-a"}));
  // Kernel order, a failure logged and skipped.
  EXPECT_EQ(f.links->calls, (std::vector<std::string>{"delete gre-old", "delete isis-",
                                                      "delete isis-x", "delete gre-off"}));
  EXPECT_EQ(f.rec->Count("removed orphaned GRE interface from previous run"), 3u);
  EXPECT_EQ(f.rec->Count("failed to remove orphaned GRE interface"), 1u);
  auto summary = f.rec->With("GRE interface cleanup complete");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("\"cleaned\":3"), std::string::npos);
}

TEST(CleanupStaleGREInterfaces, QuietWhenNothingIsRemovedAndOnListFailure) {
  Fixture f;
  f.links->Put("gre0", "gre");
  f.links->Put("gre-keep", "gre");
  CleanupStaleGREInterfaces({{"gre-keep", true}}, f.log, f.links);
  EXPECT_TRUE(f.links->calls.empty());
  EXPECT_TRUE(f.rec->Lines().empty());

  f.links->fail = "links";
  CleanupStaleGREInterfaces({}, f.log, f.links);
  EXPECT_EQ(f.rec->Count("failed to list network interfaces for GRE cleanup"), 1u);
}

}  // namespace
}  // namespace lantix::collector::wire
