// Whether an alert rule applies to a topology event, and what an alert of that rule
// is keyed by and called. Pure functions: no input or output, no state.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/store/alerts.h"
#include "internal/store/events.h"

namespace lantix::alert {

// The default text form of a value, as rule conditions compare them: texts as they
// are, booleans "true"/"false", integers in decimal, floating-point numbers in the
// shortest form that reads back exactly ("1e+06", "0.0001", "1e-05"). `from_condition`
// treats every number as floating point, since conditions come from stored JSON.
std::string ValueText(const nlohmann::json& v, bool from_condition = false);

// True when the two values are equal under condition matching: numerically when both
// are numbers (so a condition 1000000 matches a detail 1000000), otherwise by their
// text forms, exactly and case-sensitively.
bool ConditionValueMatches(const nlohmann::json& condition, const nlohmann::json& detail);

bool matchRule(const store::AlertRule& rule, const store::TopologyEvent& event);
std::string deriveEntityKey(const store::TopologyEvent& event);
std::string deriveCorrelationKey(const store::TopologyEvent& event);
// `host_names`: router ID to host name, built per batch.
std::string deriveSummary(const store::AlertRule& rule, const store::TopologyEvent& event,
                          const std::map<std::string, std::string>& host_names);

}  // namespace lantix::alert
