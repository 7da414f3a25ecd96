// The fixed tables of the handlers: the system settings the API accepts with their
// validators, the keys shown masked, the role levels, and the validators of the
// display settings.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::api::handlers {

// Takes the proposed value; an error's message is the reason shown to the user.
using SettingValidator = std::function<Status(std::string_view value)>;

// Exactly the keys that may be set through the API.
const std::map<std::string, SettingValidator, std::less<>>& settingValidators();
// Keys whose stored values are read out as "***".
const std::set<std::string, std::less<>>& maskedSettingKeys();
// "admin" 3, "engineer" 2, "operator" 1.
const std::map<std::string, int, std::less<>>& roleLevels();

SettingValidator validateIntRange(int64_t min, int64_t max);
Status validateBool(std::string_view v);
Status validateDisplayNameMode(std::string_view v);
Status validateAreaFormat(std::string_view v);
Status validateAreaColoringPreference(std::string_view v);
Status validateExternalURL(std::string_view v);
Status validateLocalLoginPolicy(std::string_view v);
Status validateRoleList(std::string_view v);

// Applies the table to one key and value: "unknown setting: <key>" or
// "invalid value for <key>: <reason>".
Status ValidateSetting(std::string_view key, std::string_view value);

}  // namespace lantix::api::handlers
