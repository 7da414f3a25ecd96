/*
 * Runs the IS-IS identity methods of the store against a database reached through the shared
 * fixture and checks what they return. The tests seed devices, memberships, prefixes and addresses
 * with plain SQL or fixture helpers, call the store, then compare IDs, address lists or flags. The
 * lookups search the whole device table, so system IDs, hostnames and synthetic router IDs are
 * generated to keep clear of other rows. Devices with a synthetic router ID are inserted directly,
 * and their IDs are collected for deletion when the test ends.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "internal/store/postgres/routes_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::RoutesFixture;

// Device and Synthetic seed the two kinds of device, and Lookup reduces a search to a device ID,
// or "" for no match, so that a table of cases can compare plain strings.
class ISISIdentityTest : public RoutesFixture {
 protected:
  void TearDown() override {
    // Runs before the base TearDown, while the fixture's store is still there to use. The result
    // is dropped on purpose: a failed delete does not fail the test.
    if (!synthetic_.empty())
      (void)store_->Exec(bg_, "DELETE FROM device WHERE id = ANY($1::uuid[])", Args(synthetic_));
    RoutesFixture::TearDown();
  }

  // A system ID no other test of the program uses ("xxxx.xxxx.xxxx", lower case).
  static std::string NewSystemID() {
    // The counter starts at 40 random bits shifted left by 4, so runs of the program start far
    // apart and the first 16 IDs stay within one random block. A start of 0x12345678900 gives
    // "0123.4567.8900".
    static std::atomic<uint64_t> next{[] {
      std::mt19937_64 gen(std::random_device{}());
      return (gen() & 0xffffffffffULL) << 4;
    }()};
    // The mask keeps 48 bits, which is exactly three groups of four hex digits, even if the
    // counter runs past that.
    uint64_t v = next++ & 0xffffffffffffULL;
    return fmt::format("{:04x}.{:04x}.{:04x}", (v >> 32) & 0xffff, (v >> 16) & 0xffff, v & 0xffff);
  }

  // A device with a real router ID and the given identity columns.
  std::string Device(const std::optional<std::string>& system_id,
                     const std::optional<std::string>& hostname,
                     const std::optional<std::string>& chassis = std::nullopt) {
    // NewDevice supplies the row and its router ID; the update then overwrites all three identity
    // columns, so nullopt clears a column rather than leaving it alone. EXPECT is used because
    // ASSERT cannot appear in a function that returns a value.
    std::string id = NewDevice();
    auto tag = store_->Exec(bg_,
                            "UPDATE device SET system_id = $2, hostname = $3, chassis_id = $4 "
                            "WHERE id = $1::uuid",
                            Args(id, system_id, hostname, chassis));
    EXPECT_TRUE(tag) << tag.error().message();
    return id;
  }

  // Inserts the row itself because the router ID has to be chosen by the caller. An empty hostname
  // is stored as NULL, and the new ID goes into synthetic_ for TearDown.
  std::string Synthetic(const std::string& router_id, const std::string& system_id,
                        const std::string& hostname = "") {
    std::string id = One(
        "INSERT INTO device (router_id, system_id, hostname) VALUES ($1::inet, $2, NULLIF($3, '')) "
        "RETURNING id::text",
        Args(router_id, system_id, hostname));
    synthetic_.push_back(id);
    return id;
  }

  std::string Lookup(const std::string& system_id, const std::string& hostname,
                     const std::string& network) {
    auto d = store_->GetDeviceBySystemIDOrChassisID(bg_, system_id, hostname, network);
    if (!d) {
      // "No rows" is the one accepted failure. Any other error is flagged here, since the returned
      // "" alone would look like a plain miss.
      EXPECT_TRUE(IsNoRows(d.error())) << d.error().message();
      // rfind with position 0 tests for a prefix: it is 0 when the message starts with the phrase
      // and npos otherwise.
      EXPECT_EQ(d.error().message().rfind(
                    "get device by system_id/hostname/chassis_id " + system_id + ": ", 0),
                0u)
          << d.error().message();
      return "";
    }
    return d->ID;
  }

  // An unused synthetic router ID in 198.18.0.0/15.
  static std::string SyntheticRouterID() {
    // Sixteen random bits doubled give an even start below 131072, the number of addresses in a
    // /15.
    static std::atomic<uint32_t> n{[] {
      std::mt19937 gen(std::random_device{}());
      return static_cast<uint32_t>(gen() % (1u << 16)) << 1;
    }()};
    // The 17 bits kept are the host part of a /15, and bit 16 chooses between 18 and 19 in the
    // second octet. For v = 65794 (0x10102) the last three octets are 19, 1 and 2.
    uint32_t v = n++ & 0x1ffff;
    return fmt::format("198.{}.{}.{}", 18 + (v >> 16), (v >> 8) & 255, v & 255);
  }

  std::vector<std::string> synthetic_;
};

TEST_F(ISISIdentityTest, LookupRanksSystemIDHostnameInNetworkUniqueHostnameChassis) {
  // NewInstance returns a protocol instance, so the joins climb through routing domain and
  // autonomous system to the network it belongs to.
  std::string net = One("SELECT n.id::text FROM network n JOIN autonomous_system a ON a.network_id "
                        "= n.id JOIN routing_domain r ON r.as_id = a.id JOIN protocol_instance p "
                        "ON p.routing_domain_id = r.id WHERE p.id = $1::uuid",
                        Args(NewInstance("isis")));
  const std::string shared_host = Unique("shared");
  const std::string lone_host = Unique("lone");
  std::string by_sys_id_sys = NewSystemID();
  // This device shares its hostname with shared_b, which makes the name ambiguous: two real
  // devices hold it.
  std::string by_sys = Device(by_sys_id_sys, shared_host);
  std::string shared_b = Device(std::nullopt, shared_host);
  std::string lone = Device(std::nullopt, lone_host);
  // Only shared_b joins the network, so the same hostname finds nothing without the network and
  // finds shared_b with it.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO device_network_membership (device_id, network_id) "
                           "VALUES ($1::uuid, $2::uuid)",
                           Args(shared_b, net)));
  // A chassis ID derived from a system ID that no device carries.
  std::string chassis_sys = NewSystemID();
  // Offsets 0, 2, 5, 7, 10 and 12 step over the dots at 4 and 9. The text is built here by hand,
  // so the test does not lean on the conversion it checks.
  std::string chassis_text = chassis_sys.substr(0, 2) + ":" + chassis_sys.substr(2, 2) + ":" +
                             chassis_sys.substr(5, 2) + ":" + chassis_sys.substr(7, 2) + ":" +
                             chassis_sys.substr(10, 2) + ":" + chassis_sys.substr(12, 2);
  std::string by_chassis = Device(std::nullopt, std::nullopt, chassis_text);
  // Upper case changes only the letters: a system ID of digits alone would keep its case.
  std::string upper_sys;
  // An ID without letters would equal its upper case form, and the case below that expects no
  // match would then find the device.
  do {
    upper_sys = NewSystemID();
  } while (upper_sys.find_first_of("abcdef") == std::string::npos);
  std::string upper_chassis;
  for (char ch : upper_sys)
    if (ch != '.') upper_chassis += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper_chassis = fmt::format("{}:{}:{}:{}:{}:{}", upper_chassis.substr(0, 2),
                              upper_chassis.substr(2, 2), upper_chassis.substr(4, 2),
                              upper_chassis.substr(6, 2), upper_chassis.substr(8, 2),
                              upper_chassis.substr(10, 2));
  std::string upper = Device(std::nullopt, std::nullopt, upper_chassis);
  (void)upper;

  struct Case {
    const char* name;
    std::string system_id, hostname, network, want;
  };
  // In the first case the system ID ranks by_sys at 0 and the hostname ranks lone at 2, so by_sys
  // wins. The ID in the last case has 13 characters and fails the length test, which leaves no
  // rule able to match.
  const Case cases[] = {
      {"system ID wins over a hostname", by_sys_id_sys, lone_host, "", by_sys},
      {"ambiguous hostname alone matches nothing", NewSystemID(), shared_host, "", ""},
      {"ambiguous hostname within the network", NewSystemID(), shared_host, net, shared_b},
      {"unique hostname", NewSystemID(), lone_host, "", lone},
      {"chassis ID from the system ID", chassis_sys, "", "", by_chassis},
      {"chassis ID case is kept", upper_sys, "", "", ""},
      {"no hostname, no match", NewSystemID(), "", net, ""},
      {"a system ID of another shape gives no chassis ID", "0100000000.01", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup(c.system_id, c.hostname, c.network), c.want);
  }
}

TEST_F(ISISIdentityTest, SyntheticDevicesAreNeverReturnedAndReleaseTheirSystemID) {
  const std::string sys = NewSystemID();
  const std::string host = Unique("twin");
  const std::string rid = SyntheticRouterID();
  std::string twin = Synthetic(rid, sys, host);
  // The twin matches by system ID and by hostname, yet is filtered out by its router ID. The
  // direct lookup that follows shows that the row does exist.
  EXPECT_EQ(Lookup(sys, host, ""), "");
  auto direct = store_->GetDeviceBySystemID(bg_, sys);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->ID, twin);
  EXPECT_EQ(direct->RouterID, rid);

  // The real device takes the system ID only once the twin released it.
  std::string real = Device(std::nullopt, std::nullopt);
  // The statement must fail while the twin still holds the system ID; the same update succeeds
  // after the clear.
  EXPECT_FALSE(store_->Exec(bg_, "UPDATE device SET system_id = $2 WHERE id = $1::uuid",
                            Args(real, sys)));
  auto cleared = store_->ClearDeviceSystemID(bg_, rid);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(*cleared);
  // A second clear finds system_id already NULL, which is a false result and not an error.
  auto again = store_->ClearDeviceSystemID(bg_, rid);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE device SET system_id = $2 WHERE id = $1::uuid",
                           Args(real, sys)));
  EXPECT_EQ(Lookup(sys, "", ""), real);

  auto missing = store_->GetDeviceBySystemID(bg_, NewSystemID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRows(missing.error()));
  auto bad = store_->ClearDeviceSystemID(bg_, "not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("clear device system_id not-an-address: ", 0), 0u);
}

TEST_F(ISISIdentityTest, AreaAddressesAreReplacedPerDeviceAndInstance) {
  std::string pi = NewInstance("isis");
  std::string other_pi = NewInstance("isis");
  std::string dev = NewDevice();
  std::string dev2 = NewDevice();
  // The third call drops 49.0001 for dev in pi. The same address under other_pi must survive,
  // which shows that the delete is bound to the instance as well as the device.
  ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, dev, pi, {"49.0001", "49.0002"}));
  ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, dev, other_pi, {"49.0001"}));
  ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, dev, pi, {"49.0003", "49.0002"}));
  ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, dev2, pi, {"47.0000.0000.00"}));

  auto list = store_->ListISISAreaAddresses(bg_, pi);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> mine;
  for (const auto& a : *list) {
    EXPECT_EQ(a.ProtocolInstanceID, pi);
    if (a.DeviceID == dev) mine.push_back(a.AreaAddress);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"49.0002", "49.0003"}));
  // Two addresses of dev and one of dev2; a stale 49.0001 would make it four.
  EXPECT_EQ(list->size(), 3u);

  // The third device has no addresses, so it has no key and the map holds two entries.
  auto by_dev = store_->ListISISAreaAddressesByDevices(bg_, pi, {dev, dev2, NewDevice()});
  ASSERT_TRUE(by_dev);
  EXPECT_EQ(by_dev->size(), 2u);
  EXPECT_EQ((*by_dev)[dev], (std::vector<std::string>{"49.0002", "49.0003"}));
  EXPECT_EQ((*by_dev)[dev2], (std::vector<std::string>{"47.0000.0000.00"}));
  auto none = store_->ListISISAreaAddressesByDevices(bg_, pi, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The other instance keeps its own.
  auto other = store_->ListISISAreaAddressesByDevices(bg_, other_pi, {dev});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[dev], (std::vector<std::string>{"49.0001"}));

  // A malformed address fails with its text; those before it stay.
  auto st = store_->UpsertISISAreaAddresses(bg_, dev, pi, {"49.0009", "zz.1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("upsert isis area address zz.1: ", 0), 0u)
      << st.error().message();
  auto after = store_->ListISISAreaAddressesByDevices(bg_, pi, {dev});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[dev], (std::vector<std::string>{"49.0009"}));

  // An empty list removes the device's addresses of the instance.
  ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, dev, pi, {}));
  after = store_->ListISISAreaAddressesByDevices(bg_, pi, {dev});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// Each case builds an instance of its own with one area, so the counts cannot pick up devices or
// prefixes of another case.
TEST_F(ISISIdentityTest, AddressFamiliesFollowNLPIDsOnceReported) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> protocols;  // one device each; array literal
    std::vector<std::string> stubs;
    bool area_address;
    bool v4_visible, v4_enabled, v6_visible, v6_enabled, clns_enabled;
  };
  // In the first case one of two devices has reported, which is enough for the NLPIDs to decide.
  // IPv4 is counted once; 129 is not a value the query counts for IPv6, so ipv6 is hidden although
  // its prefix makes it enabled.
  const Case cases[] = {
      {"NLPIDs 204 and 129 decide", {"{204,129}", std::nullopt}, {"10.0.0.0/24", "2001:db8::/64"},
       true, true, true, false, true, true},
      {"no TLV 129: prefixes decide", {std::nullopt}, {"10.0.0.0/24"}, false, true, true, false,
       false, false},
      {"IPv6 only by NLPID", {"{142}"}, {}, false, false, false, true, false, false},
      {"empty instance", {}, {}, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pi = NewInstance("isis");
    std::string area = NewAreaIn(pi, "49.0001");
    std::string first;
    for (const auto& p : c.protocols) {
      std::string dev = NewDevice();
      // The first device also owns the stub networks and the area address of the case.
      if (first.empty()) first = dev;
      ASSERT_TRUE(store_->Exec(bg_,
                               "UPDATE device SET protocols_supported = $2::smallint[] "
                               "WHERE id = $1::uuid",
                               Args(dev, p)));
      // Without the membership the device would not belong to the instance, and its NLPIDs would
      // not be counted.
      ASSERT_TRUE(store_->Exec(bg_,
                               "INSERT INTO device_area_membership (device_id, area_id) "
                               "VALUES ($1::uuid, $2::uuid)",
                               Args(dev, area)));
    }
    for (const auto& s : c.stubs) {
      // A case with prefixes but no devices would still need an owner for the row. Such a device
      // gets no area membership, so it stays out of the counts.
      std::string dev = first.empty() ? NewDevice() : first;
      ASSERT_TRUE(store_->Exec(bg_,
                               "INSERT INTO stub_network (network, device_id, area_id) "
                               "VALUES ($1::cidr, $2::uuid, $3::uuid)",
                               Args(s, dev, area)));
    }
    if (c.area_address) {
      ASSERT_FALSE(first.empty());
      ASSERT_TRUE(store_->UpsertISISAreaAddresses(bg_, first, pi, {"49.0001"}));
    }
    auto fam = store_->GetISISAddressFamilies(bg_, pi);
    ASSERT_TRUE(fam) << fam.error().message();
    ASSERT_EQ(fam->size(), 3u);
    EXPECT_EQ((*fam)[0].Name, "ipv4");
    EXPECT_EQ((*fam)[1].Name, "ipv6");
    EXPECT_EQ((*fam)[2].Name, "clns");
    EXPECT_EQ((*fam)[0].Visible, c.v4_visible);
    EXPECT_EQ((*fam)[0].Enabled, c.v4_enabled);
    EXPECT_EQ((*fam)[1].Visible, c.v6_visible);
    EXPECT_EQ((*fam)[1].Enabled, c.v6_enabled);
    EXPECT_TRUE((*fam)[2].Visible);
    EXPECT_EQ((*fam)[2].Enabled, c.clns_enabled);
  }
}

}  // namespace
}  // namespace lantix::store::postgres
