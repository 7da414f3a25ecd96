// The first look at a topology snapshot arriving on the bus: the fields that decide
// where it goes and whether it may be skipped, read without decoding its lists. A
// snapshot whose publisher hash matches the last full write of its area is then
// dropped without ever being decoded in full.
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
  size_t devices = 0;  // entries of "devices" (0 when null or absent)
  size_t links = 0;    // entries of "links"
};

// The header of a snapshot payload, or nothing when the payload is not a JSON object
// whose header fields have the types the full decoder reads (the full decoder then
// gives the exact error). Every other member is checked only for well-formed JSON.
std::optional<snapshotHeader> readSnapshotHeader(std::string_view payload);
// The same over a buffer the intake keeps anyway, read in place when the buffer has
// the parser's padding spare behind its text (as paddedSnapshotCopy makes it), from a
// padded copy otherwise.
std::optional<snapshotHeader> readSnapshotHeader(const std::string& buffer);
// A copy of `payload` with the parser's padding reserved behind its text.
std::string paddedSnapshotCopy(std::string_view payload);

}  // namespace lantix::engine
