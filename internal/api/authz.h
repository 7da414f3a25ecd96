// The role gates of the route table and the rules for API keys that need no store.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/api/httpd/http.h"

namespace lantix::api {

// 401 "authentication required" without claims; 403 "insufficient permissions" when
// the claims' role is not one of `roles`.
httpd::Middleware RequireRole(std::initializer_list<std::string_view> roles);
// 403 while the caller's token carries a pending forced password change.
httpd::Middleware RequirePasswordChanged();

// The lower-ranked of the key's and the owner's role (the key's on a tie); "operator"
// when either is unknown.
std::string EffectiveAPIKeyRole(std::string_view key_role, std::string_view owner_role);
// Whether a read-only API key may make this request.
bool ReadOnlyAPIRequest(const httpd::Request& req);
// Whether a read-only API key may call the route of `method` and `pattern` (a path
// under the API prefix, its parameters as "{name}"): the same list ReadOnlyAPIRequest
// holds requests to, so that what the document says and what the server does agree.
bool ReadOnlyAPIOperation(std::string_view method, std::string_view pattern);

}  // namespace lantix::api
