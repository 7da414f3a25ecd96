// Standard base64 (with padding), the JSON form of byte fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::store {

std::string EncodeBase64(const std::vector<uint8_t>& data);
// Refuses characters outside the alphabet, bad padding and a truncated last group.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace lantix::store
