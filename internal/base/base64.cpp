/*
 * Turns bytes into text and back in groups: three bytes are packed into a 24-bit number, first
 * byte highest, and read out as four 6-bit digits. The decoder goes the other way through a
 * reverse table built from the encoder's own alphabet, so the two cannot disagree. Only the last
 * group may carry padding, and a refusal in any group drops the bytes decoded before it.
 */
#include "internal/base/base64.h"

#include <array>

namespace lantix {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character's byte value to its digit, or to -1. '=' maps to -1 as well, so padding
// anywhere but the end of the last group is refused as an unexpected character.
constexpr std::array<std::int8_t, 256> MakeBase64Index() {
  std::array<std::int8_t, 256> index{};
  for (auto& x : index) x = -1;
  for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return index;
}
constexpr auto kBase64Index = MakeBase64Index();

}  // namespace

std::string EncodeBase64(const std::vector<std::uint8_t>& data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail(Code::kInvalid, "invalid base64: length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      if (text[i + 3] == '=') ++pad;
      if (pad == 1 && text[i + 2] == '=') ++pad;
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // A padded place shifts in a zero digit, so the bytes keep their positions: "Zg==" gives n =
      // 0x660000, and only the top byte, 0x66, is output.
      if (k >= 4 - pad) {
        n <<= 6;
        continue;
      }
      std::int8_t d = kBase64Index[static_cast<unsigned char>(text[i + k])];
      if (d < 0) {
        return Fail(Code::kInvalid, "invalid base64: unexpected character at offset " + std::to_string(i + k));
      }
      n = (n << 6) | std::uint32_t(d);
    }
    // The bits that padding leaves over must be zero, so that every byte string
    // has exactly one text form.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
      // "Zh==" ends here: n = 0x661000 has the same top byte as "Zg==", but its low 16 bits are
      // not zero.
      return Fail(Code::kInvalid, "invalid base64: non-zero padding bits");
    }
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

}  // namespace lantix
