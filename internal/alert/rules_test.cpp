/*
 * Table-driven tests of rule matching, the text form of compared values, the keys derived from an
 * event, and the alert summary. `Rule` and `Event` fill in defaults, so a row of the matching
 * table names little beyond what its case is about. Each test walks its rows in one loop with
 * non-fatal checks, so a single run reports all rows that differ. No store or bus is needed, since
 * rules and events are built by hand.
 */
#include "internal/alert/rules.h"

#include <gtest/gtest.h>

namespace lantix::alert {
namespace {

// The default scope is an area with an empty ID, which the matching table expects to be global, so
// a row giving just an event type tests that type alone. `ScopeAreaIDs` is not touched here; tests
// of an expanded network scope set it themselves.
store::AlertRule Rule(std::string event_type, nlohmann::json condition = nlohmann::json::object(),
                      std::string scope_type = "area", std::string scope_id = "") {
  store::AlertRule r;
  r.ID = "r1";
  r.Name = "Link down";
  r.EventType = std::move(event_type);
  r.Condition = std::move(condition);
  r.ScopeType = std::move(scope_type);
  r.ScopeID = std::move(scope_id);
  return r;
}

// The default area "A1" is the one the scope rows look for. No router ID is set, so a test that
// needs one assigns it afterwards.
store::TopologyEvent Event(std::string type, nlohmann::json detail = nlohmann::json::object(), std::string area = "A1") {
  store::TopologyEvent e;
  e.EventType = std::move(type);
  e.EntityType = "link";
  e.AreaID = std::move(area);
  e.Detail = std::move(detail);
  return e;
}

TEST(MatchRule, EventTypeScopeAndConditions) {
  store::AlertRule net_scoped = Rule("link_state_changed", nlohmann::json::object(), "network", "N1");
  net_scoped.ScopeAreaIDs = std::set<std::string>{"A1"};
  // An expansion that found no areas is a set that is present but empty, unlike `net_failed`
  // below, where no set is assigned. Both must match nothing: reading either as unrestricted would
  // widen the rule to all areas.
  store::AlertRule net_empty = Rule("", nlohmann::json::object(), "network", "N2");
  net_empty.ScopeAreaIDs = std::set<std::string>{};
  store::AlertRule net_failed = Rule("", nlohmann::json::object(), "network", "N3");  // expansion failed

  // A number against a text compares text forms, and a condition's number takes its floating-point
  // form: 10 equals "10", but 1000000 becomes "1e+06" and differs from "1000000". A bare `{}` as
  // the condition makes a null JSON value, so the area rows also check that null sets no
  // condition.
  struct Case {
    const char* name;
    store::AlertRule rule;
    store::TopologyEvent event;
    bool want;
  } cases[] = {
      {"prefix takes link_added", Rule("link_*"), Event("link_added"), true},
      {"prefix takes link_state_changed", Rule("link_*"), Event("link_state_changed"), true},
      {"exact link takes none", Rule("link"), Event("link_added"), false},
      {"lone star takes everything", Rule("*"), Event("device_added"), true},
      {"empty type takes everything", Rule(""), Event("device_added"), true},
      {"area scope exact", Rule("", {}, "area", "A1"), Event("x"), true},
      {"area scope other area", Rule("", {}, "area", "A2"), Event("x"), false},
      {"area scope with empty id is global", Rule("", {}, "area", ""), Event("x", {}, ""), true},
      {"nil scope matches event without area", Rule("", {}, "network", std::string(store::kNilUUID)), Event("x", {}, ""), true},
      {"event without area misses scoped rule", Rule("", {}, "area", "A1"), Event("x", {}, ""), false},
      {"expanded scope holds the area", net_scoped, Event("link_state_changed"), true},
      {"expanded scope with no areas never matches", net_empty, Event("x"), false},
      {"failed expansion never matches", net_failed, Event("x"), false},
      {"condition text equal", Rule("", {{"new_state", "down"}}), Event("x", {{"new_state", "down"}}), true},
      {"condition is case-sensitive", Rule("", {{"new_state", "Down"}}), Event("x", {{"new_state", "down"}}), false},
      {"condition key missing in detail", Rule("", {{"new_state", "down"}}), Event("x"), false},
      {"threshold and window_secs never block", Rule("", {{"threshold", 5}, {"window_secs", 60}, {"type", "t"}}),
       Event("x"), true},
      {"integer condition vs float detail", Rule("", {{"metric", 10}}), Event("x", {{"metric", 10.0}}), true},
      {"large integer condition vs integer detail", Rule("", {{"metric", 1000000}}), Event("x", {{"metric", 1000000}}),
       true},
      {"float condition vs integer detail", Rule("", {{"metric", 1000000.0}}), Event("x", {{"metric", 1000000}}), true},
      {"different numbers", Rule("", {{"metric", 10}}), Event("x", {{"metric", 11}}), false},
      {"number vs its text", Rule("", {{"metric", 10}}), Event("x", {{"metric", "10"}}), true},
      {"large number vs its text differs", Rule("", {{"metric", 1000000}}), Event("x", {{"metric", "1000000"}}), false},
      {"boolean vs text", Rule("", {{"flag", true}}), Event("x", {{"flag", "true"}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchRule(c.rule, c.event), c.want) << c.name;
}

// The integer 1000000 is expected as "1e+06" from a condition and "1000000" from a detail. The
// other rows bracket the switch to exponents: 123456 and 0.0001 stay decimal, 0.00001 does not.
TEST(ValueText, ShortestFloatForms) {
  struct Case {
    nlohmann::json v;
    bool from_condition;
    const char* want;
  } cases[] = {
      {1000000, true, "1e+06"},     {1234567.0, false, "1.234567e+06"}, {123456, true, "123456"},
      {0.0001, false, "0.0001"},    {0.00001, false, "1e-05"},          {10, false, "10"},
      {1000000, false, "1000000"},  {true, false, "true"},              {"Down", false, "Down"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueText(c.v, c.from_condition), c.want) << c.v.dump();
}

TEST(DeriveKeys, EntityAndCorrelation) {
  struct Case {
    const char* name;
    std::string entity_type, router_id, entity_id, event_type;
    nlohmann::json detail;
    const char* entity_key;
    const char* correlation_key;
  } cases[] = {
      {"device by router", "device", "10.0.0.1", "E", "device_removed", {}, "device:10.0.0.1", "device:10.0.0.1"},
      {"device by entity", "device", "", "E", "device_removed", {}, "device:E", "device:E"},
      {"device by type", "device", "", "", "device_removed", {}, "device:device_removed", "device:device_removed"},
      {"bgp prefix with peer", "bgp_prefix", "", "", "bgp_withdraw", {{"prefix", "10.0.0.0/8"}, {"peer_ip", "192.0.2.1"}},
       "bgp_prefix:10.0.0.0/8|192.0.2.1", "bgp_prefix:10.0.0.0/8"},
      {"bgp prefix without peer", "bgp_prefix", "", "", "x", {{"prefix", "10.0.0.0/8"}}, "bgp_prefix:10.0.0.0/8",
       "bgp_prefix:10.0.0.0/8"},
      {"link ends by bytes", "link", "10.0.0.9", "", "link_state_changed", {{"router_a", "10.0.0.9"}, {"router_b", "10.0.0.10"}},
       "link:10.0.0.9", "link:10.0.0.10|10.0.0.9"},
      {"link ends reversed", "link", "10.0.0.10", "", "link_state_changed",
       {{"router_a", "10.0.0.10"}, {"router_b", "10.0.0.9"}}, "link:10.0.0.10", "link:10.0.0.10|10.0.0.9"},
  };
  for (const auto& c : cases) {
    store::TopologyEvent e;
    e.EntityType = c.entity_type;
    e.RouterID = c.router_id;
    e.EntityID = c.entity_id;
    e.EventType = c.event_type;
    e.Detail = c.detail.is_null() ? nlohmann::json::object() : c.detail;
    EXPECT_EQ(deriveEntityKey(e), c.entity_key) << c.name;
    EXPECT_EQ(deriveCorrelationKey(e), c.correlation_key) << c.name;
  }
}

TEST(DeriveSummary, Parts) {
  std::map<std::string, std::string> names{{"1.1.1.1", "r1"}, {"2.2.2.2", "r2"}, {"3.3.3.3", ""}};
  struct Case {
    const char* name;
    std::string router_id;
    nlohmann::json detail;
    const char* want;
  } cases[] = {
      {"link with names and states", "", {{"router_a", "1.1.1.1"}, {"router_b", "2.2.2.2"}, {"old_state", "up"}, {"new_state", "down"}},
       "Link down r1 \u2194 r2 (up \u2192 down)"},
      {"unknown name keeps the ID", "", {{"router_a", "1.1.1.1"}, {"router_b", "3.3.3.3"}}, "Link down r1 \u2194 3.3.3.3"},
      {"router_a without router_b adds nothing", "1.1.1.1", {{"router_a", "1.1.1.1"}}, "Link down"},
      {"router only", "2.2.2.2", {}, "Link down on r2"},
      {"router without name", "9.9.9.9", {}, "Link down on 9.9.9.9"},
      {"numeric states", "", {{"old_state", 1}, {"new_state", 2}}, "Link down (1 \u2192 2)"},
      {"empty network keeps a blank", "", {{"network", ""}}, "Link down "},
  };
  store::AlertRule rule = Rule("x");
  for (const auto& c : cases) {
    // Rows written with `{}` pass a null detail on unchanged, so the router-only rows also cover
    // an event whose detail is not an object.
    store::TopologyEvent e = Event("x", c.detail);
    e.RouterID = c.router_id;
    EXPECT_EQ(deriveSummary(rule, e, names), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lantix::alert
