// Authenticated encryption of the secrets the system stores and later uses again
// (SNMP communities and passphrases, protocol keys, identity-provider secrets, TOTP
// secrets, notification passwords, recorded terminal sessions).
//
// Two stored forms:
//   text   "enc:" + standard base64 (padded) of nonce(12) || ciphertext || tag(16)
//   bytes  45 4E 43 00 ("ENC\0") + nonce(12) || ciphertext || tag(16)
// Input without the form's marker is read back unchanged: it was stored before
// encryption was switched on. Associated data binds a value to its owner (the store
// passes the owning row's ID); it is authenticated, not stored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::crypto {

inline constexpr std::string_view kTextMarker = "enc:";
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// True when `text` is in the text form (begins with "enc:", case-sensitive).
bool IsEncrypted(std::string_view text);

// One AES-256-GCM cipher. Immutable once made; every operation may run concurrently
// from any number of threads.
class Encryptor {
 public:
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  // The text form of `plaintext`; the empty text stays empty. A fresh nonce every
  // call, so two encryptions of one value differ.
  Result<std::string> Encrypt(std::string_view plaintext, std::string_view aad) const;
  // The plaintext of a text-form value. Empty stays empty; a text without the marker
  // is returned unchanged. Errors: "decode ciphertext: ...", "ciphertext too short",
  // "decrypt: ..." (wrong key, wrong associated data, tampering). Never partial output.
  Result<std::string> Decrypt(std::string_view stored, std::string_view aad) const;

  // The bytes form; empty input stays empty.
  Result<std::vector<uint8_t>> EncryptBytes(std::span<const uint8_t> plaintext,
                                            std::string_view aad) const;
  // Empty input, input shorter than the marker or without it comes back unchanged.
  // Errors: "encrypted data too short", "decrypt bytes: ...".
  Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> stored,
                                            std::string_view aad) const;

 private:
  struct Cipher;
  friend Result<std::shared_ptr<const Encryptor>> NewEncryptor(std::string_view key_base64);
  explicit Encryptor(std::unique_ptr<Cipher> cipher);

  // nonce || ciphertext || tag
  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plaintext,
                                    std::string_view aad) const;
  // Opens nonce || ciphertext || tag; `phrase` prefixes the failure.
  Result<std::vector<uint8_t>> open(std::span<const uint8_t> sealed, std::string_view aad,
                                    std::string_view phrase) const;

  std::unique_ptr<Cipher> cipher_;
};

// Makes the cipher from the configured key: standard base64 of exactly 32 bytes.
// Errors: "decode encryption key: ...", "encryption key must be 32 bytes, got N",
// "create AES cipher: ...", "create GCM: ...". The decoded key is wiped once the cipher
// holds it.
Result<std::shared_ptr<const Encryptor>> NewEncryptor(std::string_view key_base64);

}  // namespace lantix::crypto
