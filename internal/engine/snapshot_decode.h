// The full decode of a topology snapshot taken from the bus. A changed snapshot of a
// large area is a message of megabytes; it is read with simdjson's on-demand parser
// straight into the event, without building a document tree first.
//
// The result is the event the bus's own decoder (bus::DecodeJSON) makes of the same
// text, field for field: absent and null members keep their zero value, a repeated
// member counts as its last occurrence, unknown members are passed over once they are
// well formed. Whatever this reader does not take (a wrong type, a number out of range
// or fractional, malformed text, or anything it cannot read as the bus decoder would)
// goes to the bus decoder, which gives the verdict and its error message, so the two
// never differ on what is refused and why.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bus/payloads_topology.h"

namespace lantix::engine {

// The snapshot in `buffer`. The buffer is read in place when it has the parser's
// padding spare behind its text (as paddedSnapshotCopy makes it), from a padded copy
// otherwise.
Result<bus::TopologySnapshotEvent> decodeSnapshot(const std::string& buffer);
Result<bus::TopologySnapshotEvent> decodeSnapshot(std::string_view payload);

// The on-demand reader alone: true with `out` filled when it read the text, false
// when it did not (then `out` holds a partial event and must be thrown away). For the
// comparisons with the bus decoder; the engine calls decodeSnapshot.
bool decodeSnapshotOnDemand(const std::string& buffer, bus::TopologySnapshotEvent& out);

}  // namespace lantix::engine
