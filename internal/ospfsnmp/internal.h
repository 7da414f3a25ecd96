// Helpers shared by the two discovery runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lantix::ospfsnmp {

std::string JoinList(const std::vector<std::string>& v);
std::span<const uint8_t> AsBytes(std::string_view s);

}  // namespace lantix::ospfsnmp
