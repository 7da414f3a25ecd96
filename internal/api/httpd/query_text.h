// The API's rule for query text: every decoded query parameter name and value is
// well-formed UTF-8 without NUL characters, as every text the stores keep must be.
#pragma once

#include <optional>
#include <string>

#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

// The message of the first parameter that breaks the rule, or nothing.
std::optional<std::string> CheckQueryText(std::string_view query);

// Answers 400 with that message before the endpoint runs.
Middleware RefuseBadQueryText();

}  // namespace lantix::api::httpd
