// A bound on the nesting of JSON that comes from outside the process (request bodies,
// websocket frames, bus payloads, identity-provider answers, stored documents).
// The JSON library copies, compares and writes values by recursion, so a value nested
// deep enough exhausts a thread's stack wherever it is next touched; text past the
// bound is refused before any value is built from it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace lantix {

// The deepest nesting of arrays and objects accepted (the outermost one is level 1).
inline constexpr int kMaxJSONDepth = 64;
// The message of a refusal for depth, the same wherever it is given.
inline constexpr std::string_view kJSONTooDeep = "JSON nested too deeply";

// False when an array or object in `text` opens deeper than `max_depth` levels. One
// pass over the bytes that skips string contents; it does not judge whether the text
// is JSON (the parser does), but every text the parser accepts and this passes nests
// at most `max_depth` deep.
bool JSONDepthWithin(std::string_view text, int max_depth = kMaxJSONDepth) noexcept;

// False when a built value nests deeper than `max_depth` (checked without recursion).
bool JSONValueDepthWithin(const nlohmann::json& value, int max_depth = kMaxJSONDepth);
bool JSONValueDepthWithin(const nlohmann::ordered_json& value, int max_depth = kMaxJSONDepth);

// Parses text from outside: Invalid with kJSONTooDeep past `max_depth` (before any
// value is built), Invalid "invalid JSON: <parser's reason>" for text that is not JSON.
Result<nlohmann::json> ParseJSON(std::string_view text, int max_depth = kMaxJSONDepth);
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text, int max_depth = kMaxJSONDepth);

// The first JSON value of `text`, as a stream reader takes it: anything after that
// value is not read (neither parsed nor judged), while the value itself nests at most
// `max_depth` deep. The same errors as ParseJSON.
Result<nlohmann::json> ParseFirstJSONValue(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace lantix
