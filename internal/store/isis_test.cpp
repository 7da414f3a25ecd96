/*
 * Pins the JSON text of the area, address-family, device-address and collector-liveness records by
 * comparing whole encoded strings, so a renamed or reordered key fails a test. Where a record is
 * also decoded, the result is asserted first, because ASSERT_TRUE leaves the test on failure and
 * the field reads after it never run.
 */
#include "internal/store/isis.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"
#include "internal/store/collector.h"
#include "internal/store/snmp.h"

namespace lantix::store {
namespace {

TEST(ISISRecordJSON, KeysAndRoundTrip) {
  ISISAreaAddress a{.DeviceID = "d1", .ProtocolInstanceID = "p1", .AreaAddress = "49.0001"};
  const std::string text = bus::EncodeJSON(a);
  EXPECT_EQ(text, R"({"device_id":"d1","protocol_instance_id":"p1","area_address":"49.0001"})");
  auto back = bus::DecodeJSON<ISISAreaAddress>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->AreaAddress, "49.0001");
  EXPECT_EQ(back->ProtocolInstanceID, "p1");

  ISISAddressFamily f{.Name = "clns", .Visible = true, .Enabled = false};
  EXPECT_EQ(bus::EncodeJSON(f), R"({"name":"clns","visible":true,"enabled":false})");
  // The flags are the reverse of the record encoded above and differ from each other, so a decoder
  // that swaps the two keys is caught.
  auto fb = bus::DecodeJSON<ISISAddressFamily>(R"({"name":"ipv6","visible":false,"enabled":true})");
  ASSERT_TRUE(fb) << fb.error().message();
  EXPECT_EQ(fb->Name, "ipv6");
  EXPECT_TRUE(fb->Enabled);
  EXPECT_FALSE(fb->Visible);
}

TEST(DeviceIPJSON, EmptyInterfaceNameIsLeftOut) {
  // Both times stay unset and are still written, as the epoch.
  DeviceIP ip{.ID = "i1", .DeviceID = "d1", .Address = "198.18.0.1", .IfIndex = 3};
  EXPECT_EQ(bus::EncodeJSON(ip),
            R"({"id":"i1","device_id":"d1","address":"198.18.0.1","if_index":3,)"
            R"("first_seen":"1970-01-01T00:00:00Z","last_seen":"1970-01-01T00:00:00Z"})");
  ip.IfName = "Gi0/1";
  auto back = bus::DecodeJSON<DeviceIP>(bus::EncodeJSON(ip));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->IfName, "Gi0/1");
  EXPECT_EQ(back->IfIndex, 3);
}

TEST(CollectorLivenessJSON, LastDataOnlyWhenKnown) {
  CollectorLiveness l{.ID = "c1", .Name = "gre-1", .Enabled = true, .Status = "running"};
  EXPECT_EQ(bus::EncodeJSON(l), R"({"id":"c1","name":"gre-1","enabled":true,"status":"running"})");
  // Time{} is the Unix epoch, so 60 seconds later reads 00:01:00Z.
  l.LastDataAt = Time{} + std::chrono::seconds(60);
  EXPECT_EQ(bus::EncodeJSON(l),
            R"({"id":"c1","name":"gre-1","enabled":true,"status":"running",)"
            R"("last_data_at":"1970-01-01T00:01:00Z"})");
}

}  // namespace
}  // namespace lantix::store
