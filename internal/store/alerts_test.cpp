/*
 * Checks at compile time that a Store can be passed as its hierarchy interface, then tests how
 * rule scopes are expanded, how rules match device areas, and what rules and channels look like as
 * JSON. The expansion test runs against an in-memory hierarchy that logs its look-ups, so it can
 * check the resulting area sets and also which rules caused a query. The matching test sets the
 * area sets by hand and does not depend on expansion. The JSON tests compare encoded text, so key
 * order and omitted keys count as well.
 */
#include "internal/store/alerts.h"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "internal/bus/json.h"
#include "internal/store/hierarchy.h"
#include "internal/store/store.h"

namespace lantix::store {
namespace {

// The contract reaches its domain interfaces by
// plain conversion, so a helper can take the one interface it needs.
static_assert(std::is_abstract_v<Store>);
// Stops compiling if HierarchyStore becomes an ambiguous or non-public base of Store.
static_assert(std::is_convertible_v<Store&, HierarchyStore&>);

// The hierarchy look-ups ExpandAlertRuleScopes makes, answered from tables.
class TableHierarchy : public HierarchyStore {
 public:
  // An ID mapped to an empty list is a successful empty answer; an ID missing from the table is a
  // failed look-up.
  std::map<std::string, std::vector<std::string>> networks, domains, instances;
  std::vector<std::string> calls;

  Result<std::vector<std::string>> ListAreaIDsByNetwork(const Context&, const std::string& id) override {
    return Answer("network", networks, id);
  }
  Result<std::vector<std::string>> ListAreaIDsByRoutingDomain(const Context&, const std::string& id) override {
    return Answer("routing_domain", domains, id);
  }
  Result<std::vector<std::string>> ListAreaIDsByProtocolInstance(const Context&, const std::string& id) override {
    return Answer("protocol_instance", instances, id);
  }

 private:
  Result<std::vector<std::string>> Answer(const std::string& kind, const std::map<std::string, std::vector<std::string>>& t,
                                          const std::string& id) {
    // Logged before the search, so a failed look-up such as "network:n-missing" appears in `calls`
    // too.
    calls.push_back(kind + ":" + id);
    auto it = t.find(id);
    if (it == t.end()) return Fail(Code::kUnavailable, "list area IDs by " + kind + ": connection refused");
    return it->second;
  }
};

AlertRule Rule(std::string name, std::string type, std::string id) {
  AlertRule r;
  r.Name = std::move(name);
  r.ScopeType = std::move(type);
  r.ScopeID = std::move(id);
  return r;
}

TEST(ExpandAlertRuleScopes, ExpandsOnlyTreeScopes) {
  TableHierarchy h;
  h.networks["n1"] = {"a1", "a2"};
  h.domains["rd1"] = {"a3"};
  h.instances["pi-empty"] = {};
  std::vector<AlertRule> rules{
      Rule("net", "network", "n1"),
      Rule("dom", "routing_domain", "rd1"),
      Rule("empty", "protocol_instance", "pi-empty"),
      Rule("broken", "network", "n-missing"),
      Rule("area", "area", "a9"),
      Rule("global", "network", ""),
      Rule("nil", "routing_domain", std::string(kNilUUID)),
      Rule("other", "device", "d1"),
  };
  // Rules are changed in place, so the checks below read the same vector by index.
  auto warnings = ExpandAlertRuleScopes(Context::Background(), h, rules);

  // Eight rules give four look-ups, in rule order: the area, empty-ID, nil-ID and device rules
  // must not reach the hierarchy.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"network:n1", "routing_domain:rd1", "protocol_instance:pi-empty",
                                               "network:n-missing"}));
  EXPECT_EQ(rules[0].ScopeAreaIDs, (std::set<std::string>{"a1", "a2"}));
  EXPECT_EQ(rules[1].ScopeAreaIDs, (std::set<std::string>{"a3"}));
  // A present but empty set marks a scope without areas, while the failed look-up of rules[3]
  // leaves the set absent. The assertion ends the test before an absent set could be dereferenced.
  ASSERT_TRUE(rules[2].ScopeAreaIDs.has_value());
  EXPECT_TRUE(rules[2].ScopeAreaIDs->empty());
  EXPECT_FALSE(rules[3].ScopeAreaIDs.has_value());
  for (size_t i = 4; i < rules.size(); ++i) EXPECT_FALSE(rules[i].ScopeAreaIDs.has_value()) << rules[i].Name;

  // Asserted because the lines below index the vector. Warnings follow rule order, so "empty"
  // (rule 2) comes before "broken" (rule 3).
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].RuleName, "empty");
  EXPECT_TRUE(warnings[0].Empty);
  EXPECT_FALSE(warnings[0].Err.has_value());
  EXPECT_EQ(warnings[1].RuleName, "broken");
  EXPECT_EQ(warnings[1].ScopeType, "network");
  EXPECT_EQ(warnings[1].ScopeID, "n-missing");
  ASSERT_TRUE(warnings[1].Err.has_value());
  EXPECT_EQ(warnings[1].Err->code(), Code::kUnavailable);
  EXPECT_FALSE(warnings[1].Empty);
}

TEST(AppliesToDeviceAreas, Table) {
  AlertRule expanded = Rule("n", "network", "n1");
  expanded.ScopeAreaIDs = std::set<std::string>{"a1", "a2"};
  // Same scope as `expanded` but without an area set: it must match nothing, even for area "a1".
  AlertRule unexpanded = Rule("n", "network", "n1");
  struct Case {
    const char* name;
    AlertRule rule;
    std::vector<std::string> areas;
    bool want;
  } cases[] = {
      {"global empty ID", Rule("g", "network", ""), {}, true},
      {"global nil ID", Rule("g", "area", std::string(kNilUUID)), {"x"}, true},
      {"area match", Rule("a", "area", "a1"), {"a0", "a1"}, true},
      {"area miss", Rule("a", "area", "a1"), {"a2"}, false},
      {"expanded match", expanded, {"a9", "a2"}, true},
      {"expanded miss", expanded, {"a9"}, false},
      {"not expanded", unexpanded, {"a1"}, false},
      {"other scope type", Rule("d", "device", "d1"), {"d1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AppliesToDeviceAreas(c.rule, c.areas), c.want) << c.name;
}

// The empty description is left out, the unset condition becomes {}, and unset times print as the
// 1970 epoch.
TEST(AlertRuleJSON, ScopeAreasNeverSerialised) {
  AlertRule r = Rule("r", "network", "n1");
  r.ID = "id1";
  r.Severity = "critical";
  r.EventType = "device_down";
  r.Enabled = true;
  r.CooldownSecs = 300;
  r.CreatedBy = "u1";
  r.ScopeAreaIDs = std::set<std::string>{"a1"};
  EXPECT_EQ(bus::EncodeJSON(r),
            R"({"id":"id1","name":"r","severity":"critical","event_type":"device_down","condition":{},)"
            R"("scope_type":"network","scope_id":"n1","enabled":true,"cooldown_secs":300,"created_by":"u1",)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
}

// The password is masked even when empty. The expected keys are in alphabetical order because
// nlohmann::json sorts object keys, whatever the input order.
TEST(NotificationChannelJSON, SecretsMasked) {
  NotificationChannel ch;
  ch.ID = "c1";
  ch.Name = "ops";
  ch.ChannelType = "webhook";
  ch.Config = nlohmann::json::parse(R"({"url":"https://hooks.example/x","webhook_url":"https://s/x","password":""})");
  std::string out = bus::EncodeJSON(ch);
  // A generic webhook's URL often carries its token, so it is masked like the others.
  EXPECT_NE(out.find(R"("config":{"password":"***","url":"***","webhook_url":"***"})"),
            std::string::npos)
      << out;
  (*ch.Config)["webhook_url"] = "";
  // Unlike the password, an empty webhook_url stays visible as empty.
  EXPECT_NE(bus::EncodeJSON(ch).find(R"("webhook_url":"")"), std::string::npos);
}

}  // namespace
}  // namespace lantix::store
