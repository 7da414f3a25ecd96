// A plain-text account of a BMP stream: one block per message with every decoded
// field, routes one per line. Used to compare recorded streams with their golden
// files and to look into a recording by hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace lantix::bmp {

// Frames and decodes every message of `stream`. Route Monitoring messages are read
// with the AS width of the per-peer header's A flag and the ADD-PATH directions that
// the peer's Peer Up negotiated. A message that does not decode is written as an
// "error" line and the account goes on; a framing fault ends it with an error, and so
// does a message longer than `max_message` (the framer's limit, as a session's).
inline constexpr uint32_t kDescribeMaxMessage = 1u << 24;
Result<std::string> DescribeStream(std::span<const uint8_t> stream, uint32_t max_message = kDescribeMaxMessage);

}  // namespace lantix::bmp
