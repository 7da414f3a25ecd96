// The one reader of JSON request bodies. Every endpoint that takes a JSON body reads
// it here, so that a body nested too deeply, or one whose text cannot be stored,
// is refused the same way everywhere before any value is built from it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

enum class BodyFault {
  kNone,
  kTooLarge,   // the body passed its limit and was not kept: 413
  kTooDeep,    // arrays or objects nest past kMaxJSONDepth: 400 kJSONTooDeep
  kNotJSON,    // not JSON text: 400 in the endpoint's own words
  kNotObject,  // JSON, but not an object: 400 in the endpoint's own words
  kNULText,    // a string or key holds a NUL character, which no stored text can: 400
};

// Reads the body as one JSON object into `out`. `allow_empty`: a body of white space
// only reads as {}.
BodyFault ReadJSONBody(const Request& req, nlohmann::ordered_json& out, bool allow_empty = false);
// The same rules over a text already in hand (a body read earlier, a websocket frame).
BodyFault ReadJSONText(std::string_view text, nlohmann::ordered_json& out, bool allow_empty = false);

inline constexpr std::string_view kNULTextMessage = "JSON text must not contain NUL characters";

// The status and message a fault is answered with; `not_json` is the endpoint's own
// message for kNotJSON and kNotObject.
int BodyFaultStatus(BodyFault f);
std::string_view BodyFaultMessage(BodyFault f, std::string_view not_json);

// Refuses, before the endpoint runs, a body sent as JSON (a media type of
// "application/json" or one ending in "+json") that nests past kMaxJSONDepth: 400
// "JSON nested too deeply". Endpoints that look a resource up before they read the
// body then answer the same as those that read it first. Other bodies pass untouched
// (uploads are not JSON); the endpoint's own reader keeps the same bound for them.
Middleware RefuseDeepJSON();
bool IsJSONMediaType(std::string_view content_type);

}  // namespace lantix::api::httpd
