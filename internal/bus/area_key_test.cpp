#include "internal/bus/area_key.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/fnv.h"

namespace lantix::bus {
namespace {

TEST(AreaKey, JoinsWithColonsAsGiven) {
  EXPECT_EQ(AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", "0.0.0.0"),
            "core:65000:backbone:ospfv2:1:ipv4:0.0.0.0");
  // Nothing is defaulted or escaped: an empty family stays empty.
  EXPECT_EQ(AreaKey("core", 65000, "backbone", "ospfv2", "1", "", "0.0.0.0"),
            "core:65000:backbone:ospfv2:1::0.0.0.0");
  EXPECT_EQ(AreaKey("", 0, "", "", "", "", ""), ":0:::::");
  EXPECT_EQ(AreaKey("dc.east", 4294967295u, "a:b", "isis", "CORE", "multi", "level-1:49.0001"),
            "dc.east:4294967295:a:b:isis:CORE:multi:level-1:49.0001");
}

TEST(WorkerIndex, KnownValues) {
  // FNV-1a 32-bit reference values.
  EXPECT_EQ(FNV1a32(""), 0x811c9dc5u);
  EXPECT_EQ(FNV1a32("a"), 0xe40c292cu);
  EXPECT_EQ(FNV1a32("foobar"), 0xbf9cf968u);

  struct Case {
    std::string key;
    size_t workers;
    size_t want;
  };
  const Case cases[] = {
      {"core:65000:backbone:ospfv2:1:ipv4:0.0.0.0", 4, 2},   // hash 0xed157f1a
      {"core:65000:backbone:ospfv2:1::0.0.0.0", 4, 1},       // hash 0x140c9201
      {"dc1:4200000000:campus:isis:CORE:multi:level-2", 4, 3},  // hash 0xa162932f
      {"dc1:4200000000:campus:isis:CORE:multi:level-2", 7, 5},
      {"", 4, 1},
      {"", 1, 0},
      {"a", 0, 0},  // no workers: never divides by zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkerIndex(c.key, c.workers), c.want) << c.key << " over " << c.workers;
  }
  // The same area always lands on the same worker, whatever else comes and goes.
  std::string key = AreaKey("core", 65000, "backbone", "ospfv2", "1", "ipv4", "0.0.0.0");
  EXPECT_EQ(WorkerIndex(key, 4), WorkerIndex(key, 4));
  EXPECT_EQ(WorkerIndex(key, 4), 2u);
}

}  // namespace
}  // namespace lantix::bus
