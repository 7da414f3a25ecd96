// The depth bound of json_depth.h for readers of stored or relayed documents that
// handle failure the parser's way.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "internal/base/json_depth.h"

namespace lantix {

// For readers of stored or relayed documents that handle failure the parser's way: the
// parser's own answers (a discarded value; a thrown parse_error) for text past the
// bound too, so that such text never becomes a value.
nlohmann::json ParseBoundedOrDiscarded(std::string_view text, int max_depth = kMaxJSONDepth);
nlohmann::ordered_json ParseOrderedBoundedOrDiscarded(std::string_view text, int max_depth = kMaxJSONDepth);
nlohmann::json ParseBoundedOrThrow(std::string_view text, int max_depth = kMaxJSONDepth);
nlohmann::ordered_json ParseOrderedBoundedOrThrow(std::string_view text, int max_depth = kMaxJSONDepth);

}  // namespace lantix
