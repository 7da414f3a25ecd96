/*
 * Formats 32-bit IDs as text and remembers the results in a process-wide map. Lookups take a
 * shared lock, so readers do not block one another, and only an insertion takes the exclusive
 * lock.
 */
#include "internal/ospf/dotted.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace lantix::ospf {
namespace {

std::string Format(uint32_t v) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (v >> shift) & 0xFF;
    if (octet >= 100) out.push_back(static_cast<char>('0' + octet / 100));
    // Tests the whole octet, not the digit, so the zero in 105 is kept.
    if (octet >= 10) out.push_back(static_cast<char>('0' + (octet / 10) % 10));
    out.push_back(static_cast<char>('0' + octet % 10));
    if (shift != 0) out.push_back('.');
  }
  return out;
}

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, std::string> entries;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: usable during static teardown
  return *cache;
}

}  // namespace

std::string Uint32ToDottedDecimal(uint32_t value) {
  Cache& cache = TheCache();
  {
    std::shared_lock lock(cache.mu);
    auto it = cache.entries.find(value);
    if (it != cache.entries.end()) return it->second;
  }
  std::string text = Format(value);
  std::unique_lock lock(cache.mu);
  // Checked under the exclusive lock, so the cap holds across threads. Nothing is evicted, and if
  // another thread added the value meanwhile, emplace leaves that entry alone.
  if (cache.entries.size() < kDottedCacheCapacity) cache.entries.emplace(value, text);
  return text;
}

size_t DottedDecimalCacheSize() {
  Cache& cache = TheCache();
  std::shared_lock lock(cache.mu);
  return cache.entries.size();
}

}  // namespace lantix::ospf
