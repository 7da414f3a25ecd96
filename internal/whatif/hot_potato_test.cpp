// The hot-potato screen on a hand-built square whose costs are worked out by hand:
// which routers have their best paths re-selected after a cost change.
#include <gtest/gtest.h>

#include "internal/paths/paths_test_support.h"
#include "internal/whatif/hot_potato.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/path_context.h"

namespace lantix::whatif {
namespace {

using paths::pathtest::AreaPlan;
using paths::pathtest::Model;

// r1 - r2 - r3 - r4 - r1, every cost 10: links A0-l1 (r1-r2), A0-l2 (r2-r3),
// A0-l3 (r3-r4), A0-l4 (r4-r1).
std::unique_ptr<paths::PerAreaData> Square() {
  return Model({AreaPlan{.id = "A0",
                         .label = "0.0.0.0",
                         .protocol = "ospfv2",
                         .type = "normal",
                         .devices = {"r1", "r2", "r3", "r4"},
                         .links = {{"r1", "r2", 10}, {"r2", "r3", 10}, {"r3", "r4", 10}, {"r4", "r1", 10}}}});
}

TEST(HotPotatoScreen, RoutersWhoseExitCostsChange) {
  struct Case {
    const char* name;
    std::vector<std::string> exits;
    const char* link;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      // One known exit (every stored best path leaves by r1; r3 may be an exit no best
      // path uses yet): r2's cost to r1 rises from 10 to 30, so r2 may now leave by
      // another exit and is re-selected; r3 and r4 keep their costs to r1.
      {"one known exit, its cost rises", {"r1"}, "A0-l1", {"r2"}},
      // r2-r3 dearer: nobody's cost to r1 changes.
      {"one known exit, its costs unchanged", {"r1"}, "A0-l2", {}},
      // Two exits tied for r2 (10 each, r1 first in list order); after the change r3 is
      // nearer. r4 keeps 10 to both.
      {"nearest exit changes", {"r1", "r3"}, "A0-l1", {"r2"}},
      {"no router but exits", {"r1", "r2", "r3", "r4"}, "A0-l1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Square();
    auto after = clonePerAreaData(*before);
    SimulationMutation m;
    m.Type = "cost_change";
    m.LinkID = c.link;
    m.NewCostForward = 30;
    m.NewCostReverse = 30;
    const std::string a = std::string(c.link) == "A0-l1" ? "r1" : "r2", b = a == "r1" ? "r2" : "r3";
    applyMutations(*after, {m}, {{c.link, DevicePair{a, b}}});
    PathContext pb(*before), pa(*after);
    EXPECT_EQ(screenHotPotatoRouters(pb, pa, c.exits), c.want);
  }
}

}  // namespace
}  // namespace lantix::whatif
