/*
 * Makes and checks one-time codes, renders their key URI as a QR image, and creates recovery
 * codes. A secret travels as unpadded base32 text: GenerateTOTPKey creates it, the URI carries it,
 * and TOTPCode decodes it anew on each call. Validation recomputes the code for three neighbouring
 * steps and returns the step that matched; nothing here remembers used steps, so refusing a
 * repeated code is up to the caller. Recovery codes are hashed in the form that
 * NormalizeRecoveryCode produces, without the dash.
 */
#include "internal/auth/totp.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <png.h>
#include <qrencode.h>

#include <cctype>
#include <memory>

#include "internal/auth/tokens.h"
#include "internal/base/base64.h"

namespace lantix::auth {

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The result is a view into the caller's text and lives no longer than it. The casts matter
// because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Escapes as a URL path does: the unreserved characters and "$&+,/:;=@" stay.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Escapes a query value; a space becomes %20.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::string EncodeBase32(const std::vector<uint8_t>& data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Old bits are pushed out at the top of the 32-bit buffer. That is harmless: at most 4 are
    // left over from the previous byte, so only the low 12 are ever read.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled with zeros on the right. The single byte 0x66 gives 01100 (M),
  // then 110 becomes 11000 (Y): "MY". Twenty bytes are 160 bits, so they leave no rest.
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

Result<std::vector<uint8_t>> DecodeBase32(std::string_view text) {
  std::string s(Trim(text));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (s.size() % 8 != 0) s.push_back('=');
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  bool fill = false;
  for (char c : s) {
    if (c == '=') {
      fill = true;
      continue;
    }
    // Fill may only be followed by more fill; a letter or digit after "=" is refused.
    if (fill) return Fail(Code::kInvalid, "illegal base32 data");
    const char* p = std::strchr(kBase32, c);
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input would
    // pass as value 32 without the second test.
    if (!p || c == '\0') return Fail(Code::kInvalid, "illegal base32 data");
    buffer = (buffer << 5) | static_cast<uint32_t>(p - kBase32);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  // Fewer than 8 bits left at the end are dropped: "MY" holds 10 bits and yields one byte.
  return out;
}

std::string TOTPKeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // The algorithm and digit count are literals here and must agree with what TOTPCode computes, or
  // authenticator apps would show other codes.
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits=6&issuer={}&period={}&secret={}",
                     PathEscape(std::string(issuer) + ":" + std::string(account)), QueryEscape(issuer),
                     kTOTPPeriodSeconds, QueryEscape(secret));
}

Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view account) {
  auto bytes = RandomBytes(20);
  if (!bytes) return Fail(bytes.error());
  TOTPKey key;
  key.Secret = EncodeBase32(*bytes);
  key.URI = TOTPKeyURI(issuer, account, key.Secret);
  return key;
}

int64_t TOTPStep(Time t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t step = secs / kTOTPPeriodSeconds;
  // Integer division rounds toward zero, but steps must round down: -1 s belongs to step -1, not
  // 0, while -30 s is exactly -1 and needs no correction.
  if (secs < 0 && secs % kTOTPPeriodSeconds != 0) --step;
  return step;
}

Result<std::string> TOTPCode(std::string_view secret, int64_t step) {
  auto key = DecodeBase32(secret);
  if (!key) return Fail(key.error());
  unsigned char msg[8];
  uint64_t counter = static_cast<uint64_t>(step);
  // The counter is hashed as 8 bytes, most significant first: step 1 is seven zero bytes and then
  // 01.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &len);
  // The low 4 bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes end at index 18 of the 20-byte SHA-1 result.
  int offset = mac[len - 1] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  // Leading zeros are part of the code: 81804 is returned as "081804".
  return fmt::format("{:06d}", bin % 1000000);
}

std::optional<int64_t> ValidateTOTPWithTimestep(std::string_view secret, std::string_view code, Time now) {
  std::string_view c = Trim(code);
  if (c.size() != 6) return std::nullopt;
  for (auto offset : {-kTOTPPeriodSeconds, 0, kTOTPPeriodSeconds}) {
    int64_t step = TOTPStep(now + std::chrono::seconds(offset));
    auto want = TOTPCode(secret, step);
    // An unreadable secret looks the same to the caller as a wrong code.
    if (!want) return std::nullopt;
    // The comparison takes the same time wherever the digits differ. It reads 6 bytes from each
    // side, which the length check above guarantees for the input.
    if (CRYPTO_memcmp(want->data(), c.data(), 6) == 0) return step;
  }
  return std::nullopt;
}

Result<std::string> QRPNG(std::string_view text, int size) {
  std::string input(text);
  // Version 0 lets the library pick the smallest symbol that fits. The last argument keeps letter
  // case, without which the URI would be altered.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                      QRcode_free);
  if (!qr) return Fail(Code::kInternal, "render qr image: encoding failed");
  int w = qr->width;
  // Modules are whole pixels wide. With 33 modules in 220 pixels the factor is 6, the symbol takes
  // 198, and the remaining 22 make a white margin of 11 on each side.
  int factor = size / w;
  if (factor < 1) return Fail(Code::kInternal, "render qr image: content too large for the image");
  int offset = (size - w * factor) / 2;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size, 0xFF);
  for (int y = 0; y < w * factor; ++y) {
    for (int x = 0; x < w * factor; ++x) {
      // Only the lowest bit tells dark from light; the others are flags of the library.
      bool dark = qr->data[(y / factor) * w + (x / factor)] & 1;
      if (dark) pixels[static_cast<size_t>(y + offset) * size + (x + offset)] = 0;
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Fail(Code::kInternal, "encode qr png: out of memory");
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this line. The buffers are created before it because
  // such a jump runs no destructors.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Fail(Code::kInternal, "encode qr png: libpng failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, pixels.data() + static_cast<size_t>(y) * size);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::string> TOTPQRDataURI(std::string_view text) {
  auto png = QRPNG(text);
  if (!png) return Fail(png.error());
  return "data:image/png;base64," + EncodeBase64(std::vector<uint8_t>(png->begin(), png->end()));
}

Result<RecoveryCodes> GenerateRecoveryCodes(const PasswordHasher& hash) {
  RecoveryCodes codes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    auto bytes = RandomBytes(10);
    if (!bytes) return FailWrap(bytes.error(), "read random");
    std::string raw;
    for (uint8_t b : *bytes) raw.push_back(kRecoveryAlphabet[b % kRecoveryAlphabet.size()]);
    // The hash covers the 10 characters without the dash, so an entered code must be normalised
    // before it is compared.
    auto h = hash(raw, kRecoveryCodeCost);
    if (!h) return FailWrap(h.error(), "hash recovery code");
    // Both lists grow only after hashing succeeded, which keeps their indexes paired.
    codes.Plain.push_back(raw.substr(0, 5) + "-" + raw.substr(5));
    codes.Hashes.push_back(std::move(*h));
  }
  return codes;
}

std::string NormalizeRecoveryCode(std::string_view code) {
  std::string out;
  for (char c : Trim(code)) {
    // Dashes go wherever they stand, but white space inside the code stays, and neither length nor
    // alphabet is checked.
    if (c == '-') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace lantix::auth
