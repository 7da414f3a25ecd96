// Discovery against real routers: four frr routers in namespaces, each with snmpd as
// AgentX master and ospfd/ospf6d as its subagents. r1 is the ABR of areas 0 and 2 and
// redistributes a static prefix, r2 the ABR of areas 0 and 1, r3 sits in stub area 1,
// r4 in area 2. Each router's databases read over SNMP must equal what frr itself
// lists (each LSA by type, link-state ID, advertising router and sequence number, for
// both versions), externals included in areas 0 and 2 and absent from the stub area.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <tuple>

#include "internal/e2e/harness.h"
#include "internal/ospfsnmp/frr_lab_test_support.h"
#include "internal/ospf/dotted.h"
#include "internal/bus/subjects.h"
#include "internal/ospfsnmp/collector.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"

namespace lantix::ospfsnmp {
namespace {

using e2e::Lab;
using e2e::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

std::string Str(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}
int64_t Hex(const json& j, const char* key) {
  if (!j.contains(key)) return -1;
  if (j[key].is_number()) return j[key].get<int64_t>();
  std::string s = Str(j, key);
  if (s.starts_with("0x")) s = s.substr(2);
  return s.empty() ? -1 : std::stoll(s, nullptr, 16);
}

// type, link-state ID, advertising router, sequence number
using Fact = std::tuple<int, std::string, std::string, int64_t>;

// frr's OSPFv2 database of one area, AS-external LSAs included when `externals`.
std::set<Fact> FrrV2(Lab& lab, const std::string& node, const std::string& area, bool externals) {
  std::set<Fact> out;
  struct Kind {
    const char* command;
    const char* list;
    int type;
  };
  for (const Kind& k : {Kind{"router", "routerLinkStates", 1}, {"network", "networkLinkStates", 2},
                        {"summary", "summaryLinkStates", 3}, {"asbr-summary", "asbrSummaryLinkStates", 4},
                        {"external", "asExternalLinkStates", 5}}) {
    auto j = lab.VtyshJSON(node, fmt::format("show ip ospf database {} json", k.command));
    if (!j || !j->contains(k.list)) continue;
    const json* list = &(*j)[k.list];
    if (k.type != 5) {
      if (!list->contains("areas") || !(*list)["areas"].contains(area)) continue;
      list = &(*list)["areas"][area];
    } else if (!externals) {
      continue;
    }
    for (const auto& lsa : *list) {
      out.insert({k.type, Str(lsa, "linkStateId"), Str(lsa, "advertisingRouter"), Hex(lsa, "lsaSeqNumber")});
    }
  }
  return out;
}

std::set<Fact> OursV2(const AreaLSDB& a) {
  std::set<Fact> out;
  const auto& db = *dynamic_cast<const v2LSDB&>(a).db;
  for (int t = 1; t <= 7; ++t) {
    for (const auto& e : db.GetByTypeShallow(static_cast<uint8_t>(t))) {
      out.insert({t, ospf::Uint32ToDottedDecimal(e.Header.LSID), ospf::Uint32ToDottedDecimal(e.Header.AdvRouter),
                  e.Header.SeqNumber});
    }
  }
  return out;
}

std::string Describe(const std::set<Fact>& s) {
  std::string out;
  for (const auto& [t, id, adv, seq] : s) out += fmt::format("  {} {} {} {:x}\n", t, id, adv, seq);
  return out;
}

// OSPFv3 LS types by the names frr's detailed database listing gives them.
int V3Type(const std::string& name) {
  static const std::map<std::string, int> kTypes = {
      {"Router", 0x2001},       {"Network", 0x2002}, {"Inter-Prefix", 0x2003}, {"Inter-Router", 0x2004},
      {"AS-External", 0x4005}, {"Type-7", 0x2007},  {"Link", 0x0008},         {"Intra-Prefix", 0x2009}};
  auto it = kTypes.find(name);
  return it == kTypes.end() ? -1 : it->second;  // an unknown name shows as a difference
}

Fact V3Fact(const json& lsa) {
  return {V3Type(Str(lsa, "type")), Str(lsa, "linkStateId"), Str(lsa, "advertisingRouter"),
          lsa.value("lsSequenceNumber", int64_t{-1})};
}

// frr's OSPFv3 database of one area, each LSA by type, link-state ID, advertising
// router and sequence number: the area-scope LSAs, the interface-scope (Link) LSAs of
// the area's interfaces and, when `externals`, the AS-scope LSAs.
std::set<Fact> FrrV3(Lab& lab, const std::string& node, const std::string& area, bool externals) {
  std::set<Fact> out;
  auto db = lab.VtyshJSON(node, "show ipv6 ospf6 database detail json");
  if (!db) return out;
  for (const auto& a : (*db)["areaScopedLinkStateDb"]) {
    if (Str(a, "areaId") != area) continue;
    for (const auto& l : a["lsa"]) out.insert(V3Fact(l));
  }
  std::set<std::string> devs;
  for (const auto& p : PortsOf(node)) {
    if (p.area == area) devs.insert(p.dev);
  }
  if (db->contains("interfaceScopedLinkStateDb")) {
    for (const auto& i : (*db)["interfaceScopedLinkStateDb"]) {
      if (!devs.contains(Str(i, "interface"))) continue;
      for (const auto& l : i["lsa"]) out.insert(V3Fact(l));
    }
  }
  if (externals && db->contains("asScopedLinkStateDb")) {
    for (const auto& a : (*db)["asScopedLinkStateDb"]) {
      for (const auto& l : a["lsa"]) out.insert(V3Fact(l));
    }
  }
  return out;
}

std::set<Fact> OursV3(const AreaLSDB& a) {
  std::set<Fact> out;
  const auto& db = *dynamic_cast<const v3LSDB&>(a).db;
  for (uint16_t t : {0x2001, 0x2002, 0x2003, 0x2004, 0x4005, 0x2007, 0x0008, 0x2009}) {
    for (const auto& e : db.GetByTypeShallow(t)) {
      out.insert({t, ospf::Uint32ToDottedDecimal(e.Header.LSID), ospf::Uint32ToDottedDecimal(e.Header.AdvRouter),
                  static_cast<int64_t>(static_cast<uint32_t>(e.Header.SeqNumber))});
    }
  }
  return out;
}

// Counts snapshots and heartbeats published.
class CountingBus final : public bus::MessageBus {
 public:
  Status Publish(std::string_view subject, std::string_view) override {
    (subject == bus::kHeartbeatSubject ? heartbeats : snapshots)++;
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  int snapshots = 0, heartbeats = 0;
};

TEST(OSPFDiscoveryFrr, EveryRoutersAreasEqualFrrsDatabases) {
  LANTIX_E2E_REQUIRE({"ospfd", "ospf6d", "staticd"});
  if (access("/usr/lib/x86_64-linux-gnu/frr/modules/ospfd_snmp.so", R_OK) != 0 ||
      !snmp::snmptest::SnmpdAvailable()) {
    LANTIX_MISSING_PEER() << "frr-snmp or snmpd is not installed";
  }
  Lab lab("ospfsnmp");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built.has_value()) << built.error().message();

  // Converged: r3 (stub) knows r1's area-0 router through a summary, r4 holds the
  // external from r1, and OSPFv3 likewise.
  ASSERT_TRUE(WaitUntil([&] {
    auto j = lab.VtyshJSON("r2", "show ip ospf database external json");
    auto s = lab.VtyshJSON("r3", "show ip ospf database summary json");
    return j && j->dump().find("203.0.113.200") != std::string::npos && s &&
           s->dump().find("198.51.100.8") != std::string::npos;
  }, 60s)) << lab.Vtysh("r2", {"show ip ospf database"}).output;
  ASSERT_TRUE(WaitUntil([&] {
    auto o = lab.Vtysh("r2", {"show ipv6 ospf6 database"}).output;
    auto o3 = lab.Vtysh("r3", {"show ipv6 ospf6 database"}).output;
    return o.find("ASE") != std::string::npos && o3.find("IAP") != std::string::npos &&
           o3.find("203.0.113.4") == std::string::npos;
  }, 60s)) << lab.Vtysh("r2", {"show ipv6 ospf6 database"}).output;
  std::this_thread::sleep_for(3s);  // let the last refreshes settle

  ASSERT_TRUE(EnterNamespace(lab.Namespace("r2")));
  auto log = logging::Logger(logging::Options{.level = logging::Level::kError});
  for (const auto& r : kRouters) {
    SCOPED_TRACE(r.name);
    snmp::DiscoveryConfig cfg;
    cfg.SNMPVersion = "v2c";
    cfg.Community = "public";
    auto sess = snmp::createDiscoveryClient(r.poll, cfg);
    ASSERT_TRUE(sess);
    ASSERT_TRUE((*sess)->Connect(Context::Background()));
    snmp::WalkTuning tuning;

    auto v2 = DiscoverOSPFTuned(Context::Background(), **sess, &tuning, {}, log);
    ASSERT_TRUE(v2) << v2.error().message();
    EXPECT_EQ(v2->RouterID, r.rid);
    EXPECT_EQ(v2->IsABR, std::string(r.name) == "r1" || std::string(r.name) == "r2");
    EXPECT_EQ(v2->IsASBR, std::string(r.name) == "r1");
    std::set<std::string> want_areas;
    for (const auto& p : PortsOf(r.name)) want_areas.insert(p.area);
    EXPECT_EQ(std::set<std::string>(v2->Areas.begin(), v2->Areas.end()), want_areas);
    ASSERT_EQ(v2->Neighbors.size(), PortsOf(r.name).size());
    for (const auto& n : v2->Neighbors) EXPECT_EQ(n.State, 8) << n.RouterID;
    for (const auto& area : want_areas) {
      SCOPED_TRACE(area);
      const bool stub = area == "0.0.0.1";
      EXPECT_EQ(v2->AreaTypes[area], stub ? "stub" : "normal");
      ASSERT_TRUE(v2->AreaLSDBs.contains(area));
      auto ours = OursV2(*v2->AreaLSDBs[area]);
      auto frr = FrrV2(lab, r.name, area, !stub);
      EXPECT_EQ(ours, frr) << "ours:\n" << Describe(ours) << "frr:\n" << Describe(frr);
      bool has_ext = false;
      for (const auto& f : ours) has_ext |= std::get<0>(f) == 5;
      EXPECT_EQ(has_ext, !stub);
      EXPECT_FALSE(v2->LSDBTruncatedAreas[area]);
      auto topo = v2->AreaLSDBs[area]->ExtractTopology(area);
      EXPECT_FALSE(topo.Devices.empty());
    }
    EXPECT_TRUE(tuning.Truncated.contains(kV2ExtKey));  // the externals walk is tuned under its own key

    auto v3 = DiscoverOSPFv3Tuned(Context::Background(), **sess, &tuning, {}, log);
    ASSERT_TRUE(v3) << v3.error().message();
    EXPECT_EQ(v3->RouterID, r.rid);
    EXPECT_EQ(std::set<std::string>(v3->Areas.begin(), v3->Areas.end()), want_areas);
    for (const auto& area : want_areas) {
      SCOPED_TRACE("v3 " + area);
      const bool stub = area == "0.0.0.1";
      ASSERT_TRUE(v3->AreaLSDBs.contains(area));
      auto ours = OursV3(*v3->AreaLSDBs[area]);
      auto frr = FrrV3(lab, r.name, area, !stub);
      EXPECT_EQ(ours, frr) << "ours:\n" << Describe(ours) << "frr:\n" << Describe(frr);
      bool has_ext = false;
      for (const auto& f : ours) has_ext |= std::get<0>(f) == 0x4005 && std::get<2>(f) == "203.0.113.1";
      EXPECT_EQ(has_ext, !stub);
    }
    // Every neighbour's interface carries a global address of this router.
    ASSERT_TRUE(v3->NbrIfIndexMap && v3->IfIPv6Map);
    ASSERT_EQ(v3->NbrIfIndexMap->size(), PortsOf(r.name).size());
    for (const auto& [nbr, ifindex] : *v3->NbrIfIndexMap) {
      ASSERT_TRUE(v3->IfIPv6Map->contains(ifindex)) << nbr;
      const std::string& addr = v3->IfIPv6Map->at(ifindex);
      bool mine = false;
      for (const auto& p : PortsOf(r.name)) mine |= std::string(p.v6).starts_with(addr + "/");
      EXPECT_TRUE(mine) << nbr << " on " << ifindex << ": " << addr;
    }
    (*sess)->Close();
  }

  // The collector on r1's real counters: the first poll walks and publishes, the
  // next ones find frr's SPF-run counters unchanged and do not walk; a scoped
  // OSPFv3 collector reads its one counter by GET.
  for (const char* proto : {"ospfv2", "ospfv3"}) {
    SCOPED_TRACE(proto);
    snmp::DiscoveryConfig cfg;
    cfg.TargetIP = "198.51.100.1";
    cfg.SNMPVersion = "v2c";
    cfg.Community = "public";
    cfg.Protocol = proto;
    cfg.Network = "lab";
    if (std::string(proto) == "ospfv3") cfg.AreaID = "0.0.0.2";
    auto counting = std::make_shared<CountingBus>();
    DiscoveryCollector c(cfg, counting, nullptr, log);
    c.pollOnce(Context::Background());
    ASSERT_TRUE(c.lastPollOK());
    EXPECT_EQ(c.walks(), 1);
    EXPECT_EQ(c.topoHash().size(), cfg.AreaID.empty() ? 2u : 1u);
    EXPECT_EQ(c.lastSpfRuns().size(), c.topoHash().size());
    c.pollOnce(Context::Background());
    c.pollOnce(Context::Background());
    EXPECT_TRUE(c.lastPollOK());
    EXPECT_EQ(c.walks(), 1);
    EXPECT_EQ(counting->snapshots, static_cast<int>(c.topoHash().size()));
    EXPECT_EQ(counting->heartbeats, 2);
  }
}

}  // namespace
}  // namespace lantix::ospfsnmp
