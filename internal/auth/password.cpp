/*
 * Turns a password into a salted bcrypt text and checks a password against a stored one, both
 * through libcrypt's crypt_r. HashPassword applies the length policy and hands over to BcryptHash,
 * which draws the salt and runs the hash; CheckPassword reruns the hash with the stored text as
 * its setting. Each run has its own CryptData, so calls share no work area.
 */
#include "internal/auth/password.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace lantix::auth {

namespace {

// crypt_data is large (tens of kilobytes) and holds derived key material: keep it off
// the stack and wipe it after use.
struct CryptData {
  CryptData() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
  // The destructor body runs before the unique_ptr member is destroyed, so the wipe still reaches
  // live memory.
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// 7 characters of "$2b$CC$", 22 of base64 salt (16 bytes) and 31 of hash.
constexpr size_t kHashLength = 60;

bool KnownVariant(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

const Error& ErrPasswordTooShort() {
  static const Error e(Code::kInvalid, "password must be at least 8 characters");
  return e;
}
const Error& ErrPasswordTooLong() {
  static const Error e(Code::kInvalid, "password must not exceed 72 bytes");
  return e;
}
const Error& ErrPasswordHasNUL() {
  static const Error e(Code::kInvalid, "password must not contain a NUL byte");
  return e;
}

// Compares code and text, not object identity, so a copy matches too. The three sentinels share
// one code, which leaves the text to tell them apart.
bool IsPasswordError(const Error& err, const Error& sentinel) {
  if (err.code() != sentinel.code()) return false;
  const std::string& m = err.message();
  const std::string& s = sentinel.message();
  return m == s || (m.size() > s.size() && m.ends_with(s) &&
                    m.compare(m.size() - s.size() - 2, 2, ": ") == 0);
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.empty()) return Fail(Code::kInvalid, "empty password");
  if (password.size() > kMaxPasswordBytes) return Fail(ErrPasswordTooLong());
  if (password.find('\0') != std::string_view::npos) return Fail(ErrPasswordHasNUL());
  if (cost < 4 || cost > 31) return Fail(Code::kInvalid, fmt::format("bcrypt cost {} outside 4..31", cost));

  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(Code::kInternal, "draw bcrypt salt: RAND_bytes failed");
  CryptData cd;
  // crypt_gensalt_rn writes the "$2b$CC$" prefix and the salt in bcrypt's base64.
  char* setting = crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                                   sizeof salt, cd.data->setting, sizeof cd.data->setting);
  OPENSSL_cleanse(salt, sizeof salt);
  // The prefix is compared as well as the pointer, so a setting for another method never reaches
  // crypt_r.
  if (setting == nullptr || std::strncmp(setting, "$2b$", 4) != 0) {
    return Fail(Code::kInternal, "bcrypt (\"$2b$\") is not supported by this system's libcrypt");
  }
  // crypt_r needs a NUL-terminated string, which a string_view does not promise. The copy is wiped
  // straight after the call, before any return.
  std::string phrase(password);
  char* out = crypt_r(phrase.c_str(), setting, cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // libcrypt may report failure as a short text starting with '*' instead of null; storing that as
  // a hash would lock the user out.
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kHashLength) {
    return Fail(Code::kInternal, "bcrypt hashing failed");
  }
  // out points into cd, which is wiped on return, so the text is copied first.
  return std::string(out);
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() < kMinPasswordBytes) return Fail(ErrPasswordTooShort());
  // BcryptHash repeats this test and the next, but its errors come back wrapped; testing here
  // returns the bare sentinel.
  if (password.size() > kMaxPasswordBytes) return Fail(ErrPasswordTooLong());
  if (password.find('\0') != std::string_view::npos) return Fail(ErrPasswordHasNUL());
  if (cost < 4) cost = 10;
  auto hash = BcryptHash(password, cost);
  if (!hash) return FailWrap(hash.error(), "hash password");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() != kHashLength || !KnownVariant(hash)) return false;
  // libcrypt reads the password as a C string: everything after a NUL would be ignored,
  // so "secret\0anything" would match "secret".
  if (password.find('\0') != std::string_view::npos) return false;
  CryptData cd;
  std::string setting(hash);
  std::string phrase(password);
  char* out = crypt_r(phrase.c_str(), setting.c_str(), cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // A failure text such as "*0" has the wrong length and ends here; equal lengths also keep the
  // comparison below within both buffers.
  if (out == nullptr || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace lantix::auth
