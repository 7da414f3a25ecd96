// The second factor: time-based one-time passwords (RFC 6238 with HMAC-SHA-1, 6
// digits, 30-second steps), their key URI and QR image, and recovery codes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::auth {

inline constexpr std::string_view kTOTPIssuer = "Lantix";
inline constexpr int kTOTPPeriodSeconds = 30;
inline constexpr int kRecoveryCodeCount = 10;
inline constexpr int kRecoveryCodeCost = 10;
inline constexpr int kQRImageSize = 220;

struct TOTPKey {
  std::string Secret;  // base32, no "=" fill: 32 characters for 20 bytes
  std::string URI;     // otpauth://totp/...
};

// RFC 4648 base32 without fill.
std::string EncodeBase32(const std::vector<uint8_t>& data);
// Trims, upper-cases and fills with "=" to a multiple of 8 before decoding.
Result<std::vector<uint8_t>> DecodeBase32(std::string_view text);

// A fresh 20-byte secret and its key URI for `account` under `issuer`.
Result<TOTPKey> GenerateTOTPKey(std::string_view issuer, std::string_view account);
std::string TOTPKeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The 6-digit code of `secret` at time step `step`; an unreadable secret fails.
Result<std::string> TOTPCode(std::string_view secret, int64_t step);
int64_t TOTPStep(Time t);
// Checks `code` (trimmed; exactly 6 characters) at the steps of now - 30 s, now and
// now + 30 s in this order; the first that matches gives its step.
std::optional<int64_t> ValidateTOTPWithTimestep(std::string_view secret, std::string_view code, Time now = Now());

// "data:image/png;base64,..." of a 220 x 220 PNG of the QR code (level M) of `text`.
Result<std::string> TOTPQRDataURI(std::string_view text);
// The PNG bytes themselves.
Result<std::string> QRPNG(std::string_view text, int size = kQRImageSize);

// Recovery codes: 10 characters of "ABCDEFGHIJKLMNPQRSTUVWXYZ23456789", shown as
// XXXXX-XXXXX and stored as bcrypt hashes of the 10 characters.
inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHIJKLMNPQRSTUVWXYZ23456789";
struct RecoveryCodes {
  std::vector<std::string> Plain;   // dashed, for display once
  std::vector<std::string> Hashes;  // same order
};
using PasswordHasher = std::function<Result<std::string>(std::string_view text, int cost)>;
Result<RecoveryCodes> GenerateRecoveryCodes(const PasswordHasher& hash);
// Surrounding white space and every "-" removed, letters upper-cased.
std::string NormalizeRecoveryCode(std::string_view code);

}  // namespace lantix::auth
