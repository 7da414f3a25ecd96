// Record IDs for the networks the benchmarks build: random version-4 UUIDs in the
// store's text form, drawn from the benchmark's own seeded generator so that a run
// builds the same network every time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace lantix::bench {

inline std::string RandomUUID(std::mt19937_64& rng) {
  const uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace lantix::bench
