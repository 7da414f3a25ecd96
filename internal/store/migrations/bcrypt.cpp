// bcrypt over libcrypt, with the salt drawn from OpenSSL's generator.
#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "internal/store/migrations/migrations.h"

namespace lantix::store {

namespace {

// crypt_data is large (tens of kilobytes) and holds derived key material: keep it off
// the stack and wipe it after use.
struct CryptData {
  CryptData() : data(std::make_unique<crypt_data>()) { std::memset(data.get(), 0, sizeof(crypt_data)); }
  ~CryptData() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// bcrypt uses the first 72 bytes of a password; longer ones would be cut silently.
constexpr size_t kMaxPasswordBytes = 72;

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.empty()) return Fail(Code::kInvalid, "empty password");
  if (password.size() > kMaxPasswordBytes) {
    return Fail(Code::kInvalid, fmt::format("password longer than {} bytes, which bcrypt cannot use whole",
                                            kMaxPasswordBytes));
  }
  if (password.find('\0') != std::string_view::npos) return Fail(Code::kInvalid, "password holds a NUL byte");
  if (cost < 4 || cost > 31) return Fail(Code::kInvalid, fmt::format("bcrypt cost {} outside 4..31", cost));

  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail(Code::kInternal, "draw bcrypt salt: RAND_bytes failed");
  CryptData cd;
  // crypt_gensalt_rn writes the "$2b$CC$" prefix and the salt in bcrypt's base64.
  char* setting = crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                                   sizeof salt, cd.data->setting, sizeof cd.data->setting);
  OPENSSL_cleanse(salt, sizeof salt);
  if (setting == nullptr || std::strncmp(setting, "$2b$", 4) != 0) {
    return Fail(Code::kInternal, "bcrypt (\"$2b$\") is not supported by this system's libcrypt");
  }
  std::string phrase(password);
  char* out = crypt_r(phrase.c_str(), setting, cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || out[0] == '*' || std::strlen(out) != 60) {
    return Fail(Code::kInternal, "bcrypt hashing failed");
  }
  return std::string(out);
}

bool BcryptVerify(std::string_view password, const std::string& hash) {
  if (hash.size() != 60 || !hash.starts_with("$2")) return false;
  CryptData cd;
  std::string phrase(password);
  char* out = crypt_r(phrase.c_str(), hash.c_str(), cd.data.get());
  OPENSSL_cleanse(phrase.data(), phrase.size());
  if (out == nullptr || std::strlen(out) != hash.size()) return false;
  return CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

}  // namespace lantix::store
