// RIB update batches decoded straight from their text with simdjson: the engine's
// hottest input. Accepts and refuses exactly what the generic bus decoder does for
// well-formed JSON (types and ranges are strict, null is the zero value, unknown keys
// are ignored, the last of duplicate keys wins), and refuses any text that is not
// one valid JSON document.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/bus/payloads_bgp.h"

namespace lantix::engine {

Result<bus::BGPRIBUpdateBatch> decodeBGPRIBBatch(std::string_view data);

// Update records handed back once a batch is done with: a later decode, on any
// thread, writes into them again, so that a batch's texts allocate nothing once their
// buffers have grown. `updates` ends empty.
void recycleBGPUpdates(std::vector<bus::BGPRIBUpdate>& updates);

}  // namespace lantix::engine
