// Shared by the hierarchy tests: a store on the program's migrated database, unique
// names, a whole chain built through the create operations, and raw access to the
// collector configurations the renames and the tree touch.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/store/postgres/store.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres::testing {

struct Chain {
  store::Network network;
  store::AutonomousSystem as;
  store::RoutingDomain domain;
  store::ProtocolInstance instance;
  store::Area area;
};

class HierarchyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    url_ = MigratedDatabase(admin);
    log_ = std::make_shared<CaptureWriter>();
    store_ = OpenStore(url_, {}, log_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) store_->Close();
  }

  // A name no other test of the program uses.
  static std::string Unique(std::string_view prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  // Network > AS > top-level "global" domain > OSPFv2 process 1 > area 0.0.0.0.
  Chain MakeChain(uint32_t asn = 65000) {
    Chain c;
    c.network.Name = Unique("net");
    EXPECT_TRUE(store_->CreateNetwork(bg, c.network));
    c.as.NetworkID = c.network.ID;
    c.as.ASN = asn;
    c.as.Name = "core";
    EXPECT_TRUE(store_->CreateAS(bg, c.as));
    c.domain = Domain(c.as.ID, Unique("rd"));
    EXPECT_TRUE(store_->CreateRoutingDomain(bg, c.domain));
    c.instance = Instance(c.domain.ID, "ospfv2", "1");
    EXPECT_TRUE(store_->CreateProtocolInstance(bg, c.instance));
    c.area = AreaOf(c.instance.ID, "0.0.0.0");
    EXPECT_TRUE(store_->CreateArea(bg, c.area));
    return c;
  }
  static store::RoutingDomain Domain(const std::string& as_id, std::string name,
                                     std::optional<std::string> parent = std::nullopt) {
    store::RoutingDomain d;
    d.ASID = as_id;
    d.Name = std::move(name);
    d.Type = "global";
    d.ParentID = std::move(parent);
    return d;
  }
  static store::ProtocolInstance Instance(const std::string& rd_id, std::string protocol,
                                          std::string process) {
    store::ProtocolInstance p;
    p.RoutingDomainID = rd_id;
    p.Protocol = std::move(protocol);
    p.ProcessID = std::move(process);
    return p;
  }
  static store::Area AreaOf(const std::string& pi_id, std::string label) {
    store::Area a;
    a.ProtocolInstanceID = pi_id;
    a.AreaID = std::move(label);
    a.AreaType = "normal";
    return a;
  }
  // A domain, instance and area below `parent` (a routing domain ID).
  std::string AddSubDomainArea(const Chain& c, const std::string& parent, std::string* domain_id,
                               std::string* instance_id = nullptr) {
    auto d = Domain(c.as.ID, Unique("sub"), parent);
    EXPECT_TRUE(store_->CreateRoutingDomain(bg, d));
    auto p = Instance(d.ID, "ospfv2", "1");
    EXPECT_TRUE(store_->CreateProtocolInstance(bg, p));
    auto a = AreaOf(p.ID, "0.0.0.1");
    EXPECT_TRUE(store_->CreateArea(bg, a));
    if (domain_id) *domain_id = d.ID;
    if (instance_id) *instance_id = p.ID;
    return a.ID;
  }

  // A collector configuration homed in `area_id` (none for a BGP-LS source).
  std::string AddCollector(const std::string& name, std::optional<std::string> area_id,
                           const nlohmann::json& config, bool enabled = true) {
    auto rows = store_->QueryRow(bg,
                                 "INSERT INTO collector_config (name, config, area_id, enabled)"
                                 " VALUES ($1, $2::jsonb, $3::uuid, $4) RETURNING id::text",
                                 Args(name, config.dump(), area_id, enabled));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string id;
    if (rows) {
      EXPECT_TRUE(rows->Scan(id));
    }
    return id;
  }
  static nlohmann::json HierarchyConfig(const std::string& network, const std::string& area) {
    return {{"discovery_mode", "ospf"},
            {"hierarchy",
             {{"network", network},
              {"asn", 65000},
              {"routing_domain", "default"},
              {"process_id", 1},
              {"area", area},
              {"protocol", "ospfv2"}}}};
  }
  struct Stored {
    nlohmann::json config;
    int64_t version = 0;
  };
  Stored Collector(const std::string& id) {
    Stored s;
    auto rows = store_->QueryRow(bg,
                                 "SELECT config::text, config_version FROM collector_config"
                                 " WHERE id = $1::uuid",
                                 Args(id));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string text;
    if (rows) {
      EXPECT_TRUE(rows->Scan(text, s.version));
    }
    if (!text.empty()) s.config = nlohmann::json::parse(text);
    return s;
  }
  // Runs one statement and fails the test when it fails.
  void Run(std::string_view sql, const Args& args = Args()) {
    auto r = store_->Exec(bg, sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  }
  int64_t Count(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(bg, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    int64_t n = -1;
    if (rows) {
      EXPECT_TRUE(rows->Scan(n));
    }
    return n;
  }

  // Every network's ID in the database's order of names.
  std::vector<std::string> NetworkIDsByName() {
    auto rows = store_->Query(bg, "SELECT id::text FROM network ORDER BY name");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<std::string> ids;
    if (!rows) return ids;
    for (const Row& row : *rows) {
      std::string id;
      EXPECT_TRUE(row.Scan(id));
      ids.push_back(id);
    }
    return ids;
  }

  const Context bg = Context::Background();
  std::string url_;
  std::shared_ptr<CaptureWriter> log_;
  std::unique_ptr<Store> store_;
};

// A context already cancelled: an operation that reaches the database with it fails,
// so success shows that no statement ran.
inline Context CancelledContext() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

// A UUID that no row has.
inline constexpr const char* kUnknownID = "00000000-0000-4000-8000-00000000dead";

}  // namespace lantix::store::postgres::testing
