/*
 * Takes one bus through subscribing, publishing, unsubscribing and closing, with a counter in the
 * handler to show that nothing arrives.
 */
#include "internal/bus/noop.h"

#include <gtest/gtest.h>

#include "internal/bus/json.h"

namespace lantix::bus {
namespace {

TEST(Noop, DropsEverythingAndNeverDelivers) {
  Noop bus;
  int delivered = 0;
  // In NATS syntax ">" matches every subject, so a delivery of any message below would be counted.
  auto sub = bus.Subscribe(">", [&](const std::string&, std::string_view) { ++delivered; });
  ASSERT_TRUE(sub.has_value());
  ASSERT_NE(*sub, nullptr);
  EXPECT_TRUE(bus.Publish("lantix.heartbeat", "{}").has_value());
  EXPECT_TRUE(bus.Publish("", "").has_value());
  EXPECT_TRUE(PublishJSON(bus, "lantix.event", Json{{"type", "x"}}).has_value());
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE((*sub)->Unsubscribe().has_value());
  EXPECT_TRUE((*sub)->Unsubscribe().has_value());
  bus.Close();
  bus.Close();
  EXPECT_TRUE(bus.Publish("lantix.heartbeat", "{}").has_value());
}

}  // namespace
}  // namespace lantix::bus
