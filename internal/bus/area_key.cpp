/*
 * Joins area attributes into one colon-separated key and hashes a key to a worker index, so equal
 * keys share a worker while the worker count stays the same.
 */
#include "internal/bus/area_key.h"

#include <charconv>

#include "internal/base/fnv.h"

namespace lantix::bus {

std::string AreaKey(std::string_view network, uint32_t asn, std::string_view domain,
                    std::string_view protocol, std::string_view process_id,
                    std::string_view address_family, std::string_view area) {
  // A uint32_t has at most ten digits, so to_chars cannot run out of room.
  char num[16];
  auto [num_end, ec] = std::to_chars(num, num + sizeof num, asn);
  std::string key;
  // The extra 16 covers six colons and up to ten digits.
  key.reserve(network.size() + domain.size() + protocol.size() + process_id.size() +
              address_family.size() + area.size() + 16);
  key.append(network);
  key.push_back(':');
  key.append(num, num_end);
  key.push_back(':');
  key.append(domain);
  key.push_back(':');
  key.append(protocol);
  key.push_back(':');
  key.append(process_id);
  key.push_back(':');
  key.append(address_family);
  key.push_back(':');
  key.append(area);
  return key;
}

size_t WorkerIndex(std::string_view key, size_t workers) {
  if (workers == 0) return 0;
  return static_cast<size_t>(FNV1a32(key) % workers);
}

}  // namespace lantix::bus
