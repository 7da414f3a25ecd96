// The engine's form of the area key and the worker choice made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lantix::bus {

// network ":" AS in decimal ":" domain ":" protocol ":" process ID ":" address
// family ":" area, each as given: nothing is escaped or defaulted, so an empty
// address family stays empty and differs from "ipv4".
std::string AreaKey(std::string_view network, uint32_t asn, std::string_view domain,
                    std::string_view protocol, std::string_view process_id,
                    std::string_view address_family, std::string_view area);

// The worker (0 .. workers-1) that owns `key`: 32-bit FNV-1a of its bytes modulo
// the number of workers. With no workers it answers 0.
size_t WorkerIndex(std::string_view key, size_t workers);

}  // namespace lantix::bus
