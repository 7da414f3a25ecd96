// Small helpers shared by the external-identity handlers (single sign-on
// completion, OIDC, SAML): configuration reads, query escaping and the outbound
// client toward identity providers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/api/httpd/endpoint.h"
#include "internal/store/auth_providers.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::api::handlers::sso {

// The string under `key` of a provider configuration; "" when absent or not a string.
std::string ConfigString(const nlohmann::json& config, const char* key);
// Without white space at both ends.
std::string Trimmed(std::string_view s);
// The JSON boolean true, or a string equal to "true" without regard to case once
// trimmed; everything else is false.
bool ConfigTrue(const nlohmann::json& config, const char* key);
// Escaped as a query component (space as "+").
std::string QueryEscape(std::string_view s);
// A fresh client toward a provider: 10 s per request, the address guard unless the
// provider allows private networks, the deployment's extra CA when set.
urlsafe::SafeHTTPClient ProviderHTTPClient(const store::AuthProvider& provider, const std::string& ca_file);

// The provider of a sign-on route (start, callback, assertion consumer). An ID of any
// form that names no provider ends the sign-in as every failed one ends, with a
// redirect to the sign-in page that carries the error, not with a 400 a browser would
// show bare.
httpd::Param SignOnProviderParam();
// The provider whose metadata is asked for: an ID of any form that names none is 404.
httpd::Param MetadataProviderParam();

}  // namespace lantix::api::handlers::sso
