/*
 * Deletes devices from a migrated PostgreSQL database and checks what is left of the device, of
 * the rows that refer to it and of the seed lists in stored recorder configurations. SetUp opens
 * the store with a log writer that the tests read back. The helpers insert a network down to its
 * area, devices through UpsertDevice, and recorders as JSON. A test then calls DeleteDevice and
 * reads configuration, version and log to see which recorders were rewritten.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::CaptureWriter;
using testing::MigratedDatabase;
using testing::OpenStore;

// Devices of these tests live in 13.<fixture>.0.0/16.
int NextFixture() {
  // The counter lasts for the whole process, so tests run in it get different second octets: the
  // first gets 13.1.0.x.
  static int n = 0;
  return ++n;
}

class DeviceDeleteTest : public ::testing::Test {
 protected:
  // The macro comes first because it brings `admin` into scope. A failed ASSERT here makes
  // GoogleTest skip the test body, so the tests can use store_ without a check.
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    log_ = std::make_shared<CaptureWriter>();
    store_ = OpenStore(MigratedDatabase(admin), {WithMaxConns(4)}, log_);
    ASSERT_TRUE(store_);
    fixture_ = NextFixture();
  }

  // Gives the first column of the row as text. A function that returns a value cannot use ASSERT,
  // so a failed query is recorded with its SQL and the test goes on.
  std::string One(std::string_view sql, const Args& args = Args()) {
    auto rows = store_->QueryRow(ctx_, sql, args);
    if (!rows) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return "";
    }
    return std::string((*rows)[0].Text(0));
  }

  struct Net {
    std::string name, id, area;
  };
  Net MakeNetwork() {
    Net n;
    n.name = fmt::format("delete-{}-{}", fixture_, ++names_);
    n.id = One("INSERT INTO network (name) VALUES ($1) RETURNING id::text", Args(n.name));
    std::string as = One("INSERT INTO autonomous_system (network_id, asn) VALUES ($1::uuid, 65000) "
                         "RETURNING id::text",
                         Args(n.id));
    std::string rd = One("INSERT INTO routing_domain (as_id, name) VALUES ($1::uuid, 'default') "
                         "RETURNING id::text",
                         Args(as));
    std::string pi = One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) "
                         "VALUES ($1::uuid, 'eigrp', '100') RETURNING id::text",
                         Args(rd));
    n.area = One("INSERT INTO area (protocol_instance_id, area_id) VALUES ($1::uuid, '0.0.0.0') "
                 "RETURNING id::text",
                 Args(pi));
    return n;
  }
  Device MakeDevice() {
    Device d;
    d.RouterID = fmt::format("13.{}.0.{}", fixture_, ++devices_);
    auto st = store_->UpsertDevice(ctx_, d, "eigrp");
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  // A recorder configuration in `area` with `snmp` as its seed object.
  std::string MakeRecorder(const std::string& network, const std::string& area, std::string snmp) {
    // Doubled braces are format escapes. `snmp` goes in as raw JSON, so a case can pass an array
    // instead of an object. The limits expose a round trip through native numbers: the 30-digit
    // value fits no 64-bit integer, and 1.10 would lose its last zero.
    std::string config = fmt::format(
        R"({{"discovery_mode": "eigrp-snmp", "hierarchy": {{"network": "{}"}}, "snmp": {}, )"
        R"("limits": {{"big": 4294967295, "huge": 123456789012345678901234567890, "ratio": 1.10}}}})",
        network, snmp);
    return One("INSERT INTO collector_config (name, config, area_id) VALUES ($1, $2::jsonb, $3::uuid) "
               "RETURNING id::text",
               Args(fmt::format("recorder-{}-{}", fixture_, ++names_), config, area));
  }
  // The raw text is kept beside the parsed part because parsing would round the large number.
  struct Stored {
    nlohmann::json snmp;
    std::string text;
    int version = 0;
  };
  Stored Recorder(const std::string& id) {
    auto rows = store_->QueryRow(ctx_, "SELECT config::text, config_version FROM collector_config WHERE id = $1::uuid",
                                 Args(id));
    Stored s;
    EXPECT_TRUE(rows && rows->Scan(s.text, s.version));
    s.snmp = nlohmann::json::parse(s.text).at("snmp");
    return s;
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<CaptureWriter> log_;
  std::unique_ptr<Store> store_;
  // names_ numbers networks and recorders alike: after two networks, the first recorder of fixture
  // 1 is recorder-1-3.
  int fixture_ = 0, names_ = 0, devices_ = 0;
};

TEST_F(DeviceDeleteTest, PrunesTheNetworksRecorders) {
  // The second network gets a recorder with the same router ID, which shows that pruning stays
  // within the device's own network.
  const Net net = MakeNetwork(), other = MakeNetwork();
  Device d = MakeDevice(), peer = MakeDevice();
  const std::string rid = d.RouterID;
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO device_area_membership (device_id, area_id) VALUES "
                           "($1::uuid, $3::uuid), ($2::uuid, $3::uuid)",
                           Args(d.ID, peer.ID, net.area)));
  // The host name here and the address below are further names of the device, and the cases expect
  // seeds matching either to go.
  ASSERT_TRUE(store_->Exec(ctx_, "INSERT INTO snmp_target (device_id, hostname) VALUES ($1::uuid, 'snmp-host.example')",
                           Args(d.ID)));
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO device_address (device_id, address, addr_type, source) "
                           "VALUES ($1::uuid, '192.0.2.77', 'loopback', 'lsdb')",
                           Args(d.ID)));
  Link l;
  l.SourceDeviceID = peer.ID;
  l.DestDeviceID = d.ID;
  l.AreaID = net.area;
  l.LinkType = "point-to-point";
  l.State = "up";
  ASSERT_TRUE(store_->UpsertLink(ctx_, l));

  struct Case {
    const char* name;
    bool other_network;
    std::string snmp;
    bool rewritten;
    nlohmann::json want_targets;
    std::optional<std::string> want_target;  // nullopt: no `target` member
  };
  const Case cases[] = {
      {"router ID and another seed", false,
       fmt::format(R"({{"targets": ["{}", "192.0.2.50"], "target": "{}", "port": 161}})", rid, rid), true,
       {"192.0.2.50"}, "192.0.2.50"},
      {"only the SNMP host name", false, R"({"targets": ["snmp-host.example"], "target": "snmp-host.example"})",
       true, nlohmann::json::array(), std::nullopt},
      {"repeats, non-texts and the former target", false,
       fmt::format(R"({{"targets": ["{}", "{}", 5, "", "192.0.2.60", "192.0.2.77"], "target": "192.0.2.61"}})",
                   rid, rid),
       true, {"192.0.2.60", "192.0.2.61"}, "192.0.2.60"},
      {"none of the device's addresses", false, R"({"targets": ["198.51.100.1"], "target": "198.51.100.1"})",
       false, {"198.51.100.1"}, "198.51.100.1"},
      {"snmp is not an object", false, fmt::format(R"(["{}"])", rid), false, nullptr, std::nullopt},
      {"another network", true, fmt::format(R"({{"targets": ["{}"], "target": "{}"}})", rid, rid), false,
       {rid}, rid},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases)
    ids.push_back(MakeRecorder(c.other_network ? other.name : net.name, c.other_network ? other.area : net.area,
                               c.snmp));

  ASSERT_TRUE(store_->DeleteDevice(ctx_, d.ID));

  auto gone = store_->GetDevice(ctx_, d.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNoRows(gone.error()));
  EXPECT_EQ(One("SELECT count(*) FROM link WHERE destination_device_id = $1::uuid", Args(d.ID)), "0");
  EXPECT_EQ(One("SELECT count(*) FROM snmp_target WHERE hostname = 'snmp-host.example'"), "0");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Stored s = Recorder(ids[i]);
    // A new row has version 1. A rewrite raises it by one, and a recorder with nothing to remove
    // keeps 1.
    EXPECT_EQ(s.version, c.rewritten ? 2 : 1);
    // A null want_targets marks the case whose snmp value is an array, on which the lookups below
    // would throw.
    if (c.want_targets.is_null()) {
      EXPECT_TRUE(s.snmp.is_array());
      continue;
    }
    EXPECT_EQ(s.snmp.at("targets"), c.want_targets);
    if (c.want_target) {
      EXPECT_EQ(s.snmp.at("target"), *c.want_target);
    } else {
      EXPECT_FALSE(s.snmp.contains("target"));
    }
    // Everything else stays as it was, numbers with all their digits.
    EXPECT_NE(s.text.find(R"("big": 4294967295)"), std::string::npos) << s.text;
    EXPECT_NE(s.text.find(R"("huge": 123456789012345678901234567890)"), std::string::npos) << s.text;
    EXPECT_NE(s.text.find(R"("ratio": 1.10)"), std::string::npos) << s.text;
    if (i == 0) {
      EXPECT_EQ(s.snmp.at("port"), 161);
    }
  }
  auto info = log_->Matching({"removed deleted device from EIGRP recorder seed lists", d.ID});
  // One log entry covers the deletion, though three recorders were rewritten.
  ASSERT_EQ(info.size(), 1u) << log_->All();
  EXPECT_NE(info[0].find("recorders"), std::string::npos);
  EXPECT_NE(info[0].find(net.name), std::string::npos);
}

TEST_F(DeviceDeleteTest, UnknownAndUnresolvedDevices) {
  const Net net = MakeNetwork();
  Device loose = MakeDevice();
  const std::string recorder =
      MakeRecorder(net.name, net.area, fmt::format(R"({{"targets": ["{}"]}})", loose.RouterID));

  // Unknown: nothing changes.
  const std::string unknown = "00000000-0000-0000-0000-0000000000dd";
  auto st = store_->DeleteDevice(ctx_, unknown);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device " + unknown + " not found");
  EXPECT_TRUE(IsNotFound(st.error()));
  // The prefix shows that seed addresses are read before the row is deleted, so a malformed UUID
  // fails there and not as a missing device.
  auto bad = store_->DeleteDevice(ctx_, "not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("read seed addresses for device not-a-uuid: "))
      << bad.error().message();

  // No membership of any kind: deleted, the seeds left alone, and a warning says so.
  ASSERT_TRUE(store_->DeleteDevice(ctx_, loose.ID));
  EXPECT_FALSE(store_->GetDevice(ctx_, loose.ID));
  EXPECT_EQ(Recorder(recorder).version, 1);
  auto warn = log_->Matching({"deleted device has no resolvable network; EIGRP recorder seeds left untouched",
                              loose.ID, loose.RouterID});
  EXPECT_EQ(warn.size(), 1u) << log_->All();

  // Only a network membership: its network's recorders are pruned.
  Device member = MakeDevice();
  // This row names the network directly, without an area membership, so the network has to be
  // found by this second route.
  ASSERT_TRUE(store_->Exec(ctx_,
                           "INSERT INTO device_network_membership (device_id, network_id) "
                           "VALUES ($1::uuid, $2::uuid)",
                           Args(member.ID, net.id)));
  const std::string seeded = MakeRecorder(
      net.name, net.area, fmt::format(R"({{"targets": ["{}", "192.0.2.9"]}})", member.RouterID));
  ASSERT_TRUE(store_->DeleteDevice(ctx_, member.ID));
  Stored s = Recorder(seeded);
  EXPECT_EQ(s.version, 2);
  EXPECT_EQ(s.snmp.at("targets"), nlohmann::json({"192.0.2.9"}));
  // The configuration had no target; the rewrite sets it to the first remaining seed.
  EXPECT_EQ(s.snmp.at("target"), "192.0.2.9");
}

}  // namespace
}  // namespace lantix::store::postgres
