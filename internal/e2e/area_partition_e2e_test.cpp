// An area cut in two, watched from both ends: two `lantix collector` processes, each
// adjacent over its own user-space GRE tunnel to one of two frr routers joined by one
// link, publish to a real nats-server; an engine (in this process, so that the
// partition detector's timings can be shortened) applies their snapshots to
// PostgreSQL. Cutting the link between the routers opens one "area_partition"
// incident naming both sides; bringing it back resolves it.
//
//   colA lxgre 198.18.71.1 <- GRE over 198.18.70.0/30 -> 198.18.71.2 r1
//   r1 to-r2 198.18.72.1/30 -- 198.18.72.2/30 to-r1 r2       (the link that is cut)
//   colB lxgre 198.18.74.1 <- GRE over 198.18.73.0/30 -> 198.18.74.2 r2
//   area 0 everywhere; loopbacks 198.18.75.1 (r1), .2 (r2); collectors .101 and .102
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <set>
#include <thread>

#include "internal/e2e/harness.h"
#include "internal/e2e/ospfv2_lab.h"
#include "internal/engine/engine_test_support.h"

namespace lantix::e2e {
namespace {

using store::postgres::Args;

constexpr const char* kRA = "198.18.75.1";
constexpr const char* kRB = "198.18.75.2";
constexpr const char* kColA = "198.18.75.101";
constexpr const char* kColB = "198.18.75.102";

std::string Interface(const std::string& dev) {
  return fmt::format(
      "interface {}\n ip ospf area 0.0.0.0\n ip ospf network point-to-point\n ip ospf cost 10\n"
      " ip ospf hello-interval 1\n ip ospf dead-interval 4\n!\n",
      dev);
}

std::string OSPFd(const std::string& host, const std::string& rid, const std::string& interfaces) {
  return fmt::format("hostname {}\n!\ninterface lo\n ip ospf area 0.0.0.0\n!\n{}router ospf\n ospf router-id {}\n!\n",
                     host, interfaces, rid);
}

Status BuildLab(Lab& lab) {
  if (auto st = lab.Reset(); !st) return st;
  for (const char* n : {"cola", "colb", "r1", "r2"}) {
    if (auto st = lab.AddNode(n); !st) return st;
  }
  if (auto st = lab.AddAddress("r1", "lo", std::string(kRA) + "/32"); !st) return st;
  if (auto st = lab.AddAddress("r2", "lo", std::string(kRB) + "/32"); !st) return st;
  if (auto st = lab.Link("cola", "ul", "198.18.70.1/30", "r1", "ula", "198.18.70.2/30"); !st) return st;
  if (auto st = lab.Link("r1", "to-r2", "198.18.72.1/30", "r2", "to-r1", "198.18.72.2/30"); !st) return st;
  if (auto st = lab.Link("colb", "ul", "198.18.73.1/30", "r2", "ulb", "198.18.73.2/30"); !st) return st;
  struct Tunnel {
    const char *node, *local, *remote, *addr;
  };
  for (const Tunnel& t : {Tunnel{"cola", "198.18.70.1", "198.18.70.2", "198.18.71.1/30"},
                          Tunnel{"r1", "198.18.70.2", "198.18.70.1", "198.18.71.2/30"},
                          Tunnel{"colb", "198.18.73.1", "198.18.73.2", "198.18.74.1/30"},
                          Tunnel{"r2", "198.18.73.2", "198.18.73.1", "198.18.74.2/30"}}) {
    if (auto p = lab.StartGREEndpoint(t.node, "ip", kTunnelDev, t.local, t.remote, {t.addr}); !p) return Fail(p.error());
  }
  if (auto st = lab.StartFrr("r1", {{"ospfd", OSPFd("r1", kRA, Interface(kTunnelDev) + Interface("to-r2"))}}); !st) {
    return st;
  }
  if (auto st = lab.StartFrr("r2", {{"ospfd", OSPFd("r2", kRB, Interface(kTunnelDev) + Interface("to-r1"))}}); !st) {
    return st;
  }
  // The routers are one area before the collectors arrive; otherwise each collector's
  // first view is its own half, which is a split of its own.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (FullNeighbors(lab, "r1") != 1 || FullNeighbors(lab, "r2") != 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Code::kDeadlineExceeded, "r1 and r2 did not reach Full: " + lab.Vtysh("r1", {"show ip ospf neighbor"}).output);
    }
    std::this_thread::sleep_for(250ms);
  }
  return Ok();
}

std::set<std::string> SnapshotRouters(const nlohmann::json& snap) {
  std::set<std::string> out;
  if (snap.contains("devices") && snap["devices"].is_array()) {
    for (const auto& d : snap["devices"]) out.insert(d.value("router_id", ""));
  }
  return out;
}

std::set<std::string> Strings(const nlohmann::json& list) {
  std::set<std::string> out;
  for (const auto& s : list) out.insert(s.get<std::string>());
  return out;
}

class AreaPartitionLab : public engine::testing::EngineFixture {};

TEST_F(AreaPartitionLab, CuttingTheMiddleLinkOpensOneIncidentAndRestoringItResolvesIt) {
  LANTIX_E2E_REQUIRE();
  const std::string network = "part" + std::to_string(getpid());
  const std::string name_a = network + "-west", name_b = network + "-east";

  // Both recorders, registered, enabled and running with fresh data, as the collector
  // manager would leave them.
  auto home = store_->EnsureHierarchy(
      ctx_, store::HierarchySpec{network + "-home", 65010, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(home) << home.error().message();
  std::map<std::string, std::string> id_of;
  for (const auto& name : {name_a, name_b}) {
    store::CollectorConfig cfg;
    cfg.Name = name;
    cfg.Enabled = true;
    cfg.Config = nlohmann::json::object();
    cfg.AreaID = home->AreaID;
    ASSERT_TRUE(store_->CreateCollectorConfig(ctx_, cfg));
    id_of[name] = cfg.ID;
    ASSERT_TRUE(store_->Exec(
        ctx_, "UPDATE collector_config SET status = 'running', last_data_at = now() WHERE id = $1::uuid", Args(cfg.ID)));
  }

  engine::PartitionTuning tuning;
  tuning.EvalInterval = std::chrono::seconds(1);
  tuning.ConfirmWindow = std::chrono::seconds(2);
  Build({engine::WithPartitionTuning(tuning)});
  Start();
  engine::testing::SubjectRecorder incidents(*bus_, "lantix.incident");

  Lab lab("part");
  auto built = BuildLab(lab);
  ASSERT_TRUE(built) << built.error().message();
  auto inbox = BusInbox::Open(nats_url_, OSPFv2Subject("topology", network));
  ASSERT_TRUE(inbox) << inbox.error().message();
  struct Side {
    const char *node, *name_tag, *rid, *tunnel_ip, *peer_ip, *ul_local, *ul_remote;
    std::string name;
  };
  std::vector<Side> sides{{"cola", "a", kColA, "198.18.71.1", "198.18.71.2", "198.18.70.1", "198.18.70.2", name_a},
                          {"colb", "b", kColB, "198.18.74.1", "198.18.74.2", "198.18.73.1", "198.18.73.2", name_b}};
  std::vector<Process*> collectors;
  for (const auto& s : sides) {
    auto relay = lab.RelayToNode(s.node, nats_url_);
    ASSERT_TRUE(relay) << relay.error().message();
    CollectorFileOptions co;
    co.id = s.name;
    co.network = network;
    co.nats_url = "nats://127.0.0.1:" + std::to_string((*relay)->port());
    co.log_level = "info";
    co.router_id = s.rid;
    co.tunnel_ip = s.tunnel_ip;
    co.peer_ip = s.peer_ip;
    co.underlay_local = s.ul_local;
    co.underlay_remote = s.ul_remote;
    auto file = lab.WriteFile(fmt::format("collector-{}.yaml", s.name_tag), OSPFv2CollectorFile(co));
    ASSERT_TRUE(file) << file.error().message();
    auto col = lab.StartLantix(s.node, fmt::format("collector-{}", s.name_tag), {"collector", "-c", *file});
    ASSERT_TRUE(col) << col.error().message();
    collectors.push_back(*col);
  }
  auto logs = [&] {
    return "engine:\n" + writer_->All().substr(0, 12000) + "\ncollector a:\n" + collectors[0]->Stderr().substr(0, 6000) +
           "\ncollector b:\n" + collectors[1]->Stderr().substr(0, 6000);
  };
  // The latest snapshot of one recorder that satisfies `pred`.
  auto snapshot_of = [&](const std::string& name, const std::function<bool(const std::set<std::string>&)>& pred,
                         std::chrono::milliseconds limit) {
    return (*inbox)
        ->WaitFor(OSPFv2Subject("topology", network),
                  [&](const BusMessage& m) {
                    return m.body.value("collector_id", "") == name && m.body.contains("devices") &&
                           pred(SnapshotRouters(m.body));
                  },
                  limit)
        .has_value();
  };
  const std::set<std::string> whole{kColA, kColB, kRA, kRB};
  const std::set<std::string> west{kColA, kRA}, east{kColB, kRB};

  // Joined: both ends see all four routers, and nothing is opened.
  for (const auto& s : sides) {
    ASSERT_TRUE(snapshot_of(s.name, [&](const auto& r) { return r == whole; }, 60s)) << s.name << "\n" << logs();
  }
  // The area the engine filed the snapshots under.
  std::string area;
  ASSERT_TRUE(WaitUntil([&] {
    auto dev = store_->GetDeviceByRouterID(ctx_, kRA);
    if (!dev) return false;
    auto members = store_->ListMembershipsByDevice(ctx_, dev->ID);
    if (!members || members->empty()) return false;
    area = members->front().AreaID;
    return true;
  }, 10s)) << logs();
  auto active = [&]() -> std::optional<store::TopologyIncident> {
    auto inc = store_->GetActiveIncidentByRootCause(ctx_, area, "area_partition");
    EXPECT_TRUE(inc) << inc.error().message();
    return inc ? *inc : std::nullopt;
  };
  EXPECT_FALSE(active());

  // The cut: each end now reports only its own half, although each database still
  // holds the other half's LSAs, and the detector opens one incident naming both.
  ASSERT_TRUE(lab.IP("r1", {"link", "set", "to-r2", "down"}));
  EXPECT_TRUE(snapshot_of(name_a, [&](const auto& r) { return r == west; }, 30s)) << logs();
  EXPECT_TRUE(snapshot_of(name_b, [&](const auto& r) { return r == east; }, 30s)) << logs();
  std::optional<store::TopologyIncident> opened;
  ASSERT_TRUE(WaitUntil([&] { return (opened = active()).has_value(); }, 30s)) << logs();
  EXPECT_EQ(opened->Status, "active");
  EXPECT_EQ(opened->Severity, "critical");
  EXPECT_EQ(opened->Detail->value("consequence", ""), "backbone_partition");
  EXPECT_EQ(opened->Detail->value("area_label", ""), "0.0.0.0");
  const auto& comps = (*opened->Detail)["components"];
  ASSERT_EQ(comps.size(), 2u) << opened->Detail->dump();
  std::map<std::string, std::set<std::string>> routers_of;
  for (const auto& c : comps) {
    ASSERT_EQ(c["collector_names"].size(), 1u) << c.dump();
    const std::string name = c["collector_names"][0];
    EXPECT_EQ(c["collector_ids"], (nlohmann::json{id_of[name]}));
    routers_of[name] = Strings(c["router_ids"]);
  }
  EXPECT_EQ(routers_of[name_a], west) << opened->Detail->dump();
  EXPECT_EQ(routers_of[name_b], east) << opened->Detail->dump();
  // Both sides hold two routers; ties are ordered by recorder name.
  EXPECT_EQ(opened->Summary, fmt::format("Backbone area 0.0.0.0 partition: 2 routers ({}) vs 2 routers ({}) \u2014 "
                                         "inter-area routing between the halves is broken, virtual links required "
                                         "(RFC 2328 \u00a715)",
                                         std::min(name_a, name_b), std::max(name_a, name_b)));

  // Restored: the views overlap again and the same incident is resolved.
  ASSERT_TRUE(lab.IP("r1", {"link", "set", "to-r2", "up"}));
  ASSERT_TRUE(WaitUntil([&] { return !active(); }, 60s)) << logs();
  auto resolved = store_->GetIncident(ctx_, opened->ID);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->Status, "resolved");
  EXPECT_EQ(resolved->Detail->value("resolution_reason", ""), "recorder views overlap again");
  auto count = store_->QueryRow(
      ctx_, "SELECT count(*)::text FROM topology_incident WHERE area_id = $1::uuid AND root_cause_type = 'area_partition'",
      Args(area));
  ASSERT_TRUE(count) << count.error().message();
  std::string n;
  ASSERT_TRUE(count->Scan(n));
  EXPECT_EQ(n, "1");
  // On the bus: the partition incident opened once, then resolved (the subject also
  // carries the correlator's incidents of the routers each side lost).
  auto partition_events = [&] {
    std::vector<nlohmann::json> out;
    for (auto& m : incidents.ForArea(area)) {
      if (m.value("root_cause_type", "") == "area_partition") out.push_back(m);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return partition_events().size() >= 2; }, 60s));
  auto published = partition_events();
  ASSERT_EQ(published.size(), 2u) << nlohmann::json(published).dump();
  EXPECT_EQ(published[0]["status"], "active");
  EXPECT_EQ(published[1]["status"], "resolved");
  EXPECT_EQ(published[1]["incident_id"], opened->ID);

  for (auto* c : collectors) EXPECT_TRUE(c->Running()) << logs();
}

}  // namespace
}  // namespace lantix::e2e
