// The password policy of every password set through the API.
#pragma once

#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::store {
class SettingsStore;
}

namespace lantix::api::handlers {

// The rules of the system settings (length, character classes), every broken one in
// the error, whose message is the text shown to the user.
Status validatePasswordPolicy(store::SettingsStore& st, const Context& ctx, std::string_view password);

}  // namespace lantix::api::handlers
