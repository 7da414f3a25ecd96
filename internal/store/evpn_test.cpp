// Grouping EVPN observations into services.
#include "internal/store/evpn.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lantix::store {
namespace {

// Builds one sighting of a PE. The IP count is half the MAC count, rounded down; no expectation
// here reads it.
EVPNMemberRollup M(std::string pe, int64_t macs, bool oper = true, int64_t vni = 0, std::string dev = "") {
  EVPNMemberRollup m;
  m.PEAddr = std::move(pe);
  m.MACCount = macs;
  m.IPCount = macs / 2;
  m.Oper = oper;
  m.VNIOrLabel = vni;
  m.PEDeviceID = std::move(dev);
  return m;
}

evpnObsRow O(std::string id, std::string rd, std::vector<std::string> rts, std::string kind = "elan",
             bool stale = false, std::vector<EVPNMemberRollup> members = {}, std::string name = "",
             std::string encap = "") {
  // The braces fill evpnObsRow in its declared field order, which differs from the parameter order
  // above, so a field moved or added there must be followed here.
  return evpnObsRow{std::move(id), std::move(rd), std::move(kind), std::move(encap), std::move(name),
                    stale,         std::move(rts), std::move(members)};
}

TEST(EVPNRollup, ClustersKindsNamesAndStaleness) {
  struct Case {
    const char* name;
    std::vector<evpnObsRow> obs;
    // per service in name order: name|kind|stale|observations|rds|ids
    std::vector<std::string> want;
  };
  // Flattens a service into one comparable string. RDs come out sorted and without repeats, IDs in
  // load order.
  auto desc = [](const EVPNInstanceRollup& s) {
    std::string rds, ids;
    for (const auto& r : s.RDs) rds += r + ";";
    for (const auto& r : s.InstanceIDs) ids += r + ";";
    return s.Name + "|" + s.ServiceKind + "|" + (s.Stale ? "stale" : "live") + "|" + std::to_string(s.Observations) +
           "|" + rds + "|" + ids;
  };
  // In the first case observation 3 carries A and B and so ties 1 and 2 together, though they
  // share nothing themselves; 4, without route targets, stands alone. In the second, the last
  // observation joins three separate clusters. The empty-RD case expects nothing before the first
  // bar and an empty first entry in the RD list. In the stale case 1 and 2 share X, so the live 2
  // keeps their service live, while 3 is a stale service of its own.
  const Case cases[] = {
      {"chain through a shared route target",
       {O("1", "10.0.0.1:1", {"A"}), O("2", "10.0.0.2:1", {"B"}), O("3", "10.0.0.3:1", {"A", "B"}),
        O("4", "10.0.0.4:1", {})},
       {"10.0.0.1:1|elan|live|3|10.0.0.1:1;10.0.0.2:1;10.0.0.3:1;|1;2;3;", "10.0.0.4:1|elan|live|1|10.0.0.4:1;|4;"}},
      {"late link joins two earlier clusters",
       {O("1", "a:1", {"X"}), O("2", "b:1", {"Y"}), O("3", "c:1", {"Z"}), O("4", "d:1", {"Z", "Y", "X"})},
       {"a:1|elan|live|4|a:1;b:1;c:1;d:1;|1;2;3;4;"}},
      {"one elan makes the service elan", {O("1", "a:1", {"X"}, "vpws"), O("2", "b:1", {"X"}, "elan")},
       {"a:1|elan|live|2|a:1;b:1;|1;2;"}},
      {"all vpws stays vpws", {O("1", "a:1", {"X"}, "vpws"), O("2", "b:1", {"X"}, "vpws")},
       {"a:1|vpws|live|2|a:1;b:1;|1;2;"}},
      {"a name equal to its own RD is skipped",
       {O("1", "b:1", {"X"}, "elan", false, {}, "b:1"), O("2", "c:1", {"X"}, "elan", false, {}, "blue")},
       {"blue|elan|live|2|b:1;c:1;|1;2;"}},
      {"without names the smallest RD names it",
       {O("1", "z:1", {"X"}, "elan", false, {}, "z:1"), O("2", "m:1", {"X"})}, {"m:1|elan|live|2|m:1;z:1;|1;2;"}},
      {"an empty RD is the smallest and names the service",
       {O("1", "z:1", {"X"}), O("2", "", {"X"}), O("3", "m:1", {"X"})}, {"|elan|live|3|;m:1;z:1;|1;2;3;"}},
      {"stale only when every observation is",
       {O("1", "a:1", {"X"}, "elan", true), O("2", "b:1", {"X"}, "elan", false), O("3", "c:1", {"Y"}, "elan", true)},
       {"a:1|elan|live|2|a:1;b:1;|1;2;", "c:1|elan|stale|1|c:1;|3;"}},
      {"no observations", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& s : rollupEVPNInstances(c.obs)) got.push_back(desc(s));
    // Comparing whole lists checks the number and order of the services as well as their content.
    EXPECT_EQ(got, c.want);
  }
}

TEST(EVPNRollup, MembersMergePreferLiveObservations) {
  struct Case {
    const char* name;
    std::vector<evpnObsRow> obs;
    std::string want;  // pe:macs:oper:vni:dev per member, then the service's MAC total
  };
  auto desc = [](const EVPNInstanceRollup& s) {
    std::string out;
    for (const auto& m : s.Members)
      out += m.PEAddr + ":" + std::to_string(m.MACCount) + ":" + (m.Oper ? "up" : "down") + ":" +
             std::to_string(m.VNIOrLabel) + ":" + m.PEDeviceID + " ";
    // The total is the service's own field, so it shows that merged members are summed and not raw
    // sightings.
    return out + "=" + std::to_string(s.MACCount);
  };
  const Case cases[] = {
      {"live beats stale", {O("1", "a:1", {"X"}, "elan", false, {M("10.0.0.1", 10)}), O("2", "b:1", {"X"}, "elan", true, {M("10.0.0.1", 50)})},
       "10.0.0.1:10:up:0: =10"},
      {"stale replaced by a later live one",
       {O("1", "a:1", {"X"}, "elan", true, {M("10.0.0.1", 50, true, 7, "d1")}),
        O("2", "b:1", {"X"}, "elan", false, {M("10.0.0.1", 10, false)})},
       "10.0.0.1:10:down:0: =10"},
      {"both live: larger counts, either up, first non-zero VNI and device",
       {O("1", "a:1", {"X"}, "elan", false, {M("10.0.0.1", 10, false, 0, "")}),
        O("2", "b:1", {"X"}, "elan", false, {M("10.0.0.1", 50, true, 9, "d2")})},
       "10.0.0.1:50:up:9:d2 =50"},
      {"members sorted as text, MACs summed",
       {O("1", "a:1", {"X"}, "elan", false, {M("10.0.0.2", 1), M("10.0.0.10", 2)}),
        O("2", "b:1", {"X"}, "elan", false, {M("10.0.0.1", 4)})},
       "10.0.0.1:4:up:0: 10.0.0.10:2:up:0: 10.0.0.2:1:up:0: =7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rollupEVPNInstances(c.obs);
    // Every observation in the table carries X, so each case is one service; the assertion also
    // stops the test before got[0] is read from an empty list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(desc(got[0]), c.want);
  }
}

TEST(EVPNRollup, SRv6ServicesAreListedOncePerIdentity) {
  auto svc = [](std::string sid, std::string status, std::string reason = "") {
    SRv6Service s;
    s.SID = std::move(sid);
    s.Status = std::move(status);
    s.Behavior = 19;
    s.Reason = std::move(reason);
    return s;
  };
  // Both members name the same PE and both observations below are live, so their SRv6 lists are
  // merged rather than one replacing the other.
  auto a = M("10.0.0.1", 1), b = M("10.0.0.1", 1);
  a.SRv6Services = {svc("fd00::1", "complete")};
  // The same identity (reason plays no part), then one differing only in status.
  b.SRv6Services = {svc("fd00::1", "complete", "again"), svc("fd00::1", "unresolved")};
  auto got = rollupEVPNInstances({O("1", "a:1", {"X"}, "elan", false, {a}), O("2", "b:1", {"X"}, "elan", false, {b})});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Members.size(), 1u);
  // Of three entries two remain: the one with reason "again" equals the first in every compared
  // field, the unresolved one differs in Status.
  ASSERT_EQ(got[0].Members[0].SRv6Services.size(), 2u);
  // The first copy is kept, so its empty reason survives the repeat.
  EXPECT_EQ(got[0].Members[0].SRv6Services[0].Reason, "");
  EXPECT_EQ(got[0].Members[0].SRv6Services[1].Status, "unresolved");

  // Lists are arrays even when empty; optional keys are left out.
  nlohmann::ordered_json j = rollupEVPNInstances({O("9", "c:1", {})})[0];
  // The dump is compared as text, so key order counts too. With no name given, the RD serves as
  // the name.
  EXPECT_EQ(j.dump(),
            R"({"name":"c:1","service_kind":"elan","encap":"","rds":["c:1"],"rts":[],"members":[],"mac_count":0,)"
            R"("stale":false,"observations":1,"instance_ids":["9"]})");
}

}  // namespace
}  // namespace lantix::store
