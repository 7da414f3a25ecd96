// The message templates of webhook channels.
//
// Syntax: plain text with placeholders "{{key}}"; white space inside the braces is
// allowed ("{{ summary }}") and a leading dot is optional ("{{.summary}}"). A key
// names a member of the flat data map (for an alert: alert_id, rule, severity,
// status, summary, fired_at and, when the alert has one, router_id) and is made of
// letters, digits and "_". The member's value is written as it stands, without any
// escaping; a value that is not text is written as JSON. Text outside placeholders,
// a lone "{" or "}" included, is copied unchanged. Rendering fails on an unclosed
// "{{", an empty or malformed key, and a key the map does not hold.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::alert {

// Renders `text` with the members of `data` (a JSON object).
Result<std::string> RenderTemplate(std::string_view text, const nlohmann::json& data);

}  // namespace lantix::alert
