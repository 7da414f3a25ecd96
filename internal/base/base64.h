// Standard base64 with padding, the text form of byte fields in JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix {

std::string EncodeBase64(const std::vector<std::uint8_t>& data);
// Refuses characters outside the alphabet, a length that is not a multiple of 4,
// misplaced padding and non-zero padding bits (so every byte string has one text form).
Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace lantix
