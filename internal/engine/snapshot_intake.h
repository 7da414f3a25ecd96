// The first look at a topology snapshot arriving on the bus: the fields that decide
// where it goes and whether it may be skipped, read without decoding its lists. A
// snapshot whose publisher hash matches the last full write of its area is then
// dropped without ever being decoded in full.
//
// Two readers: readSnapshotHeaderEnds reads only both ends of the text (the scalar
// members ahead of the first list and those behind the last one), which is where the
// publisher puts them, so its cost does not grow with the area; readSnapshotHeader
// walks every member and serves any other member order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/bus/payloads_topology.h"

namespace lantix::engine {

struct snapshotHeader {
  // The event with every scalar field the intake and the skip read (type, collector,
  // hierarchy, area, truncation flag, count, hash); its lists are absent.
  bus::TopologySnapshotEvent evt;
  bool hasDevices = false;  // "devices" holds at least one entry
};

// The header from the two ends of the text, or nothing when the text is not laid out
// as `{scalars, "devices": [...], ..., scalars}` with plain keys and number, true,
// false or null values behind the last list (then readSnapshotHeader applies). The
// text between the first list and the trailing scalars is not looked at: it is
// checked by the full decode, which every snapshot that is not skipped goes through.
std::optional<snapshotHeader> readSnapshotHeaderEnds(std::string_view payload);

// The header of a snapshot payload, or nothing when the payload is not a JSON object
// whose header fields have the types the full decoder reads (the full decoder then
// gives the exact error). Other members are passed over as the parser skips them;
// the entries of the lists are left to the full decode.
std::optional<snapshotHeader> readSnapshotHeader(std::string_view payload);
// The same over a buffer the intake keeps anyway, read in place when the buffer has
// the parser's padding spare behind its text (as paddedSnapshotCopy makes it), from a
// padded copy otherwise.
std::optional<snapshotHeader> readSnapshotHeader(const std::string& buffer);
// A copy of `payload` with the parser's padding reserved behind its text.
std::string paddedSnapshotCopy(std::string_view payload);

}  // namespace lantix::engine
