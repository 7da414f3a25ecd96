/*
 * Checks the rules for deriving per-area child recorders from an IS-IS parent, on plain values
 * with no agent, bus or database. The address cases cover which addresses may be polled and how
 * candidates are ordered. The configuration cases build a child from one sample parent and compare
 * the whole result. The last test decides whether an existing recorder counts as an operator's own
 * for exactly one area.
 */
#include "internal/isissnmp/provisioning.h"

#include <gtest/gtest.h>

#include "internal/isissnmp/collector.h"

namespace lantix::isissnmp {
namespace {

using nlohmann::json;

TEST(ISISProvisioning, AddressRules) {
  EXPECT_EQ(sortedUniqueStrings({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  struct Case {
    std::string a, b;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.9", "10.0.0.10", -1},
                                         {"10.0.0.10", "10.0.0.9", 1},
                                         {"203.0.113.1", "203.0.113.1", 0},
                                         {"203.0.113.200", "2001:db8::1", -1},
                                         {"2001:db8::2", "2001:db8::10", -1},
                                         {"fe80::1%eth0", "fe80::1%eth1", -1},
                                         {"router-b", "router-a", 1},
                                         {"zzz", "10.0.0.1", 1}}) {
    EXPECT_EQ(compareBootstrapIP(c.a, c.b), c.want) << c.a << " " << c.b;
  }
  for (const auto& [ip, ok] : std::vector<std::pair<std::string, bool>>{{"203.0.113.7", true},
                                                                         {"198.51.100.1", true},
                                                                         {"198.18.0.3", false},
                                                                         {"198.19.255.1", false},
                                                                         {"0.0.0.0", false},
                                                                         {"127.0.0.1", false},
                                                                         {"224.0.0.5", false},
                                                                         {"::", false},
                                                                         {"::1", false},
                                                                         {"ff02::5", false},
                                                                         {"2001:db8::7", true},
                                                                         {"not-an-ip", false},
                                                                         {"", false}}) {
    EXPECT_EQ(isBootstrapPollTargetIP(ip), ok) << ip;
  }
}

// Built anew on each call, so a test may erase or overwrite keys without affecting the next use.
json Parent() {
  return json{{"discovery_mode", "isis-snmp"},
              {"isis_bootstrap", {{"generation_id", "g1"}}},
              {"hierarchy", {{"network", "lab"}, {"asn", 4200000001}, {"protocol", "isis"}, {"area", "level-2"}}},
              {"snmp",
               {{"target", "198.51.100.2"}, {"version", "v2c"}, {"community", "public"}, {"crawl_abrs", true},
                {"bootstrap_recorders", true}, {"port", 161}}}};
}

TEST(ISISProvisioning, ChildConfiguration) {
  auto c = managedISISBootstrapChildConfig(Parent(), "p-1", "level-1:49.0002", "203.0.113.3");
  ASSERT_TRUE(c) << c.error().message();
  // The expected child is the parent with a few edits, so a key lost or changed on the way, such
  // as port or community, fails the comparison. crawl_abrs must be an explicit false, while
  // bootstrap_recorders must be absent.
  json want = Parent();
  want.erase("isis_bootstrap");
  want["managed_by"] = "isis-bootstrap";
  want["managed_parent_id"] = "p-1";
  want["hierarchy"]["area"] = "level-1:49.0002";
  want["snmp"]["target"] = "203.0.113.3";
  want["snmp"]["crawl_abrs"] = false;
  want["snmp"].erase("bootstrap_recorders");
  EXPECT_EQ(*c, want);
  EXPECT_TRUE(jsonMapsEqual(*c, want));
  EXPECT_FALSE(jsonMapsEqual(*c, Parent()));

  auto noH = Parent();
  noH.erase("hierarchy");
  auto e = managedISISBootstrapChildConfig(noH, "p-1", "level-1:49.0002", "203.0.113.3");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "parent hierarchy config missing");
  auto noS = Parent();
  // A section of the wrong type is reported just like an absent one.
  noS["snmp"] = "x";
  e = managedISISBootstrapChildConfig(noS, "p-1", "level-1:49.0002", "203.0.113.3");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "parent SNMP config missing");
}

TEST(ISISProvisioning, OperatorStrictRecorder) {
  auto op = [](json snmp, json extra = json::object()) {
    store::CollectorConfig r;
    r.Name = "ops-l1";
    json c{{"discovery_mode", "isis-snmp"}, {"hierarchy", {{"area", "level-1:49.0002"}}}, {"snmp", snmp}};
    // extra goes in last and replaces whole top-level keys, so a case can override discovery_mode.
    c.update(extra);
    r.Config = JSONValue(c);
    return r;
  };
  auto strict = op(json{{"crawl_abrs", false}});
  EXPECT_TRUE(isOperatorStrictISISRecorder(&strict, "level-1:49.0002"));
  EXPECT_FALSE(isOperatorStrictISISRecorder(&strict, "level-1:49.0003"));
  EXPECT_FALSE(isOperatorStrictISISRecorder(nullptr, "level-1:49.0002"));
  // Only a boolean false counts as strict: an absent key, true and the string "false" are all
  // refused. So is a recorder with another owner in managed_by.
  for (auto bad : {op(json::object()), op(json{{"crawl_abrs", true}}), op(json{{"crawl_abrs", "false"}}),
                   op(json{{"crawl_abrs", false}}, json{{"managed_by", "someone"}}),
                   op(json{{"crawl_abrs", false}}, json{{"discovery_mode", "snmp"}})}) {
    EXPECT_FALSE(isOperatorStrictISISRecorder(&bad, "level-1:49.0002")) << bad.Config->dump();
  }
  // The configuration is still the accepted one, so the name alone causes the refusal.
  auto reserved = strict;
  reserved.Name = "isis-snmp-managed:v1:pi:level-1:49.0002";
  EXPECT_FALSE(isOperatorStrictISISRecorder(&reserved, "level-1:49.0002"));
}

}  // namespace
}  // namespace lantix::isissnmp
