// Test fixtures of the stub-network, membership and route tests: areas under a
// hierarchy of their own, devices with router IDs no other test uses, collector
// configurations, and a look at how many statements wrote a table's rows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres::testing {

// Everything one test creates, deleted again when it ends (the areas cascade to their
// rows; devices are deleted by ID).
class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)});
    ASSERT_TRUE(store_);
  }

  void TearDown() override {
    if (!store_) return;
    auto bg = Context::Background();
    for (const auto& id : networks_)
      (void)store_->Exec(bg, "DELETE FROM network WHERE id = $1::uuid", Args(id));
    if (!devices_.empty())
      (void)store_->Exec(bg, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(devices_));
  }

  // A unique text for names.
  static std::string Unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    static const unsigned seed = std::random_device{}();
    return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(seed % 100000) + "-" +
           std::to_string(n++);
  }

  std::string One(std::string_view sql, const Args& args) {
    auto rows = store_->QueryRow(Context::Background(), sql, args);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    if (!rows) return "";
    std::string v;
    EXPECT_TRUE(rows->Scan(v));
    return v;
  }

  // A new network, AS, routing domain and protocol instance; returns the instance ID.
  std::string NewInstance(const std::string& protocol, const std::string& network_name = "",
                          int64_t asn = 65000, const std::string& domain = "default",
                          const std::string& process = "1", const std::string& family = "ipv4") {
    std::string net = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text",
                          Args(network_name.empty() ? Unique("routes-net") : network_name));
    networks_.push_back(net);
    std::string as = One(
        "INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, $2) RETURNING id::text",
        Args(net, asn));
    std::string rd = One(
        "INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, $2) RETURNING id::text",
        Args(as, domain));
    return One(
        "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
        "VALUES ($1::uuid, $2, $3, $4) RETURNING id::text",
        Args(rd, protocol, process, family));
  }

  std::string NewAreaIn(const std::string& instance_id, const std::string& label,
                        const std::string& type = "normal") {
    return One(
        "INSERT INTO area (protocol_instance_id, area_id, area_type) VALUES ($1::uuid, $2, $3) "
        "RETURNING id::text",
        Args(instance_id, label, type));
  }

  // An area of its own instance.
  std::string NewArea(const std::string& type = "normal", const std::string& protocol = "ospfv2") {
    return NewAreaIn(NewInstance(protocol), "0.0.0.1", type);
  }

  // A device whose router ID no other test uses; NewDevice() picks one.
  std::string NewDevice(std::string* router_id = nullptr) {
    std::string rid = NextRouterID();
    if (router_id) *router_id = rid;
    std::string id =
        One("INSERT INTO device (router_id) VALUES ($1::inet) RETURNING id::text", Args(rid));
    devices_.push_back(id);
    return id;
  }

  // Many devices in one statement, for the large batches.
  std::vector<std::string> NewDevices(int n) {
    std::vector<std::string> rids;
    for (int i = 0; i < n; ++i) rids.push_back(NextRouterID());
    auto rows = store_->Query(Context::Background(),
                              "INSERT INTO device (router_id) SELECT unnest($1::inet[]) "
                              "RETURNING id::text",
                              Args(rids));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    if (!rows) return ids;
    for (Row r : *rows) {
      std::string id;
      EXPECT_TRUE(r.Scan(id));
      ids.push_back(id);
    }
    devices_.insert(devices_.end(), ids.begin(), ids.end());
    return ids;
  }

  std::string NewCollector(const std::string& area_id) {
    return One(
        "INSERT INTO collector_config (name, config, area_id) VALUES ($1, '{}'::jsonb, $2::uuid) "
        "RETURNING id::text",
        Args(Unique("routes-collector"), area_id));
  }

  bool Exists(std::string_view table, const std::string& id) {
    return One("SELECT (count(*) > 0)::text FROM " + std::string(table) + " WHERE id = $1::uuid",
               Args(id)) == "true";
  }

  Time LastSeen(std::string_view table, const std::string& id) {
    auto rows = store_->QueryRow(Context::Background(),
                                 "SELECT last_seen FROM " + std::string(table) + " WHERE id = $1::uuid",
                                 Args(id));
    EXPECT_TRUE(rows) << rows.error().message();
    Time t{};
    if (rows) {
      EXPECT_TRUE(rows->Scan(t));
    }
    return t;
  }

  // The number of rows of `table` in the area written by each statement, largest
  // first: every statement outside a transaction is a transaction of its own, so the
  // rows of one statement share their inserting transaction ID.
  std::vector<int64_t> RowsPerStatement(std::string_view table, const std::string& area_id) {
    auto rows = store_->Query(Context::Background(),
                              "SELECT count(*) FROM " + std::string(table) +
                                  " WHERE area_id = $1::uuid GROUP BY xmin::text ORDER BY 1 DESC",
                              Args(area_id));
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> out;
    if (!rows) return out;
    for (Row r : *rows) {
      int64_t n = 0;
      EXPECT_TRUE(r.Scan(n));
      out.push_back(n);
    }
    return out;
  }

  // Moves the area's rows of `table` into the past by `seconds`, for sweeps and
  // point-in-time reads.
  void Age(std::string_view table, const std::string& where, const Args& args, int seconds) {
    auto tag = store_->Exec(Context::Background(),
                            "UPDATE " + std::string(table) +
                                " SET first_seen = first_seen - make_interval(secs => " +
                                std::to_string(seconds) + "), last_seen = last_seen - "
                                "make_interval(secs => " + std::to_string(seconds) + ") WHERE " +
                                where,
                            args);
    EXPECT_TRUE(tag) << tag.error().message();
  }

  template <typename T>
  static std::vector<T*> Refs(std::vector<T>& v) {
    std::vector<T*> out;
    out.reserve(v.size());
    for (auto& r : v) out.push_back(&r);
    return out;
  }

  Context bg_ = Context::Background();
  std::unique_ptr<Store> store_;

 private:
  // Router IDs from 100.64.0.0/10 at a random start, so parallel test programs and
  // other tests' fixed addresses do not meet them.
  static std::string NextRouterID() {
    static std::atomic<uint32_t> next{[] {
      std::mt19937 gen(std::random_device{}());
      return static_cast<uint32_t>((100u << 24 | 64u << 16) + (gen() % (1u << 21)) * 2);
    }()};
    uint32_t v = next++;
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
  }

  std::vector<std::string> networks_;
  std::vector<std::string> devices_;
};

}  // namespace lantix::store::postgres::testing
