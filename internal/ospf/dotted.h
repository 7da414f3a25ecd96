// Dotted-decimal text of router, area and link-state IDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lantix::ospf {

// The most memoised IDs; further IDs are formatted on every call.
inline constexpr size_t kDottedCacheCapacity = 65536;

// "a.b.c.d", most significant byte first. Memoised process-wide; safe from any thread.
std::string Uint32ToDottedDecimal(uint32_t value);

// Number of IDs currently memoised (at most kDottedCacheCapacity).
size_t DottedDecimalCacheSize();

}  // namespace lantix::ospf
