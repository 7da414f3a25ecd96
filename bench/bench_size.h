// The size a benchmark runs at. scripts/bench-smoke runs every program once to see
// that it still runs and measures, not to read its figures, and sets
// LANTIX_BENCH_SMALL=1: benchmarks whose full size takes minutes then take the small
// size given beside it. Read when the benchmarks register (static initialisation).
#pragma once

#include <cstdlib>
#include <string_view>

namespace lantix::bench {

inline bool SmallSize() {
  const char* v = std::getenv("LANTIX_BENCH_SMALL");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// `full` normally, `small` under LANTIX_BENCH_SMALL.
template <typename T>
T Sized(T full, T small) {
  return SmallSize() ? small : full;
}

}  // namespace lantix::bench
