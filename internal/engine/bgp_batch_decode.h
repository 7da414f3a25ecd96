// RIB update batches decoded straight from their text with simdjson: the engine's
// hottest input. Accepts and refuses exactly what the generic bus decoder does for
// well-formed JSON (types and ranges are strict, null is the zero value, unknown keys
// are ignored, the last of duplicate keys wins), and refuses any text that is not
// one valid JSON document.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::engine {

Result<bus::BGPRIBUpdateBatch> decodeBGPRIBBatch(std::string_view data);

}  // namespace lantix::engine
