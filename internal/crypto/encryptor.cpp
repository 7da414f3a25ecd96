/*
 * Encrypts and decrypts text and byte strings with AES-256-GCM through OpenSSL. NewEncryptor keys
 * one context per direction; seal and open copy the matching one for each call, so concurrent
 * calls share only state that is read. Encrypt and EncryptBytes put their marker in front of what
 * seal returns, while Decrypt and DecryptBytes look for it, strip it and hand the rest to open. A
 * failed open gives one fixed message whatever the cause; failures in seal carry OpenSSL's reason.
 */
#include "internal/crypto/encryptor.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "internal/base/base64.h"

namespace lantix::crypto {

// Held by Encryptor::Cipher, a type other files can name: not in the unnamed namespace.
struct CtxDeleter {
  // Freeing also clears the key schedule held in the context, so each per-call copy is gone on
  // every return path.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

namespace {

// The zero byte belongs to the marker, so comparisons use sizeof (4) and not a string length.
constexpr uint8_t kBytesMarker[4] = {0x45, 0x4E, 0x43, 0x00};

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a stale reason. A code of 0 means nothing was queued.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A view, not a copy: it is valid only as long as the characters behind `s`.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Two key-scheduled contexts, one per direction; each operation works on a copy, so
// the templates are only ever read.
struct Encryptor::Cipher {
  CtxPtr enc;
  CtxPtr dec;
};

bool IsEncrypted(std::string_view text) { return text.starts_with(kTextMarker); }

Encryptor::Encryptor(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}
Encryptor::~Encryptor() = default;

Result<std::shared_ptr<const Encryptor>> NewEncryptor(std::string_view key_base64) {
  auto key = DecodeBase64(key_base64);
  if (!key) return FailWrap(key.error(), "decode encryption key");
  // Wipes the decoded key on every return below, the size refusal included. Declared after `key`,
  // it is destroyed first, while the vector still exists.
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{*key};
  if (key->size() != kKeySize) {
    return Fail(Code::kInvalid, fmt::format("encryption key must be 32 bytes, got {}", key->size()));
  }
  auto cipher = std::make_unique<Encryptor::Cipher>();
  cipher->enc.reset(EVP_CIPHER_CTX_new());
  cipher->dec.reset(EVP_CIPHER_CTX_new());
  if (!cipher->enc || !cipher->dec) {
    return Fail(Code::kInternal, "create AES cipher: " + OpenSSLReason());
  }
  // The null IV sets only the cipher and key here; each operation supplies its own nonce to its
  // copy.
  if (EVP_EncryptInit_ex(cipher->enc.get(), EVP_aes_256_gcm(), nullptr, key->data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(cipher->dec.get(), EVP_aes_256_gcm(), nullptr, key->data(), nullptr) != 1) {
    return Fail(Code::kInternal, "create AES cipher: " + OpenSSLReason());
  }
  // seal and open cut their buffers at fixed offsets and leave the library's default lengths in
  // place, so those must be 12 and 16.
  if (EVP_CIPHER_CTX_get_iv_length(cipher->enc.get()) != static_cast<int>(kNonceSize) ||
      EVP_CIPHER_CTX_get_tag_length(cipher->enc.get()) != static_cast<int>(kTagSize)) {
    return Fail(Code::kInternal, "create GCM: unexpected nonce or tag size");
  }
  // The constructor is private and reachable only through friendship, which std::make_shared does
  // not have.
  return std::shared_ptr<const Encryptor>(new Encryptor(std::move(cipher)));
}

Result<std::vector<uint8_t>> Encryptor::seal(std::span<const uint8_t> plaintext,
                                             std::string_view aad) const {
  // For a 3-byte plaintext this is 31 bytes: nonce at 0-11, ciphertext at 12-14, tag at 15-30.
  std::vector<uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  // GCM loses both secrecy and authenticity if a nonce repeats under one key, so a failed draw
  // must stop here.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    return Fail(Code::kInternal, "generate nonce: " + OpenSSLReason());
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Null cipher and key arguments keep those of the copied template; only the nonce is new.
  bool ok = ctx && EVP_CIPHER_CTX_copy(ctx.get(), cipher_->enc.get()) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, out.data()) == 1;
  // A null output pointer marks the input as associated data, which GCM takes before any
  // plaintext.
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  uint8_t* ct = out.data() + kNonceSize;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1 &&
         static_cast<size_t>(len) == plaintext.size();
  }
  // GCM's final step writes no bytes but completes the tag, which can be fetched only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           ct + plaintext.size()) == 1;
  if (!ok) return Fail(Code::kInternal, "encrypt: " + OpenSSLReason());
  return out;
}

Result<std::vector<uint8_t>> Encryptor::open(std::span<const uint8_t> sealed, std::string_view aad,
                                             std::string_view phrase) const {
  // 28 bytes is the least possible, an empty ciphertext. Anything shorter reads as a failed
  // authentication, and the check keeps the subtraction below from wrapping around.
  if (sealed.size() < kNonceSize + kTagSize) {
    return Fail(Code::kInvalid, fmt::format("{}: message authentication failed", phrase));
  }
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::vector<uint8_t> out(n);
  // Copied because the ctrl call takes a non-const pointer.
  std::vector<uint8_t> tag(sealed.end() - kTagSize, sealed.end());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_CIPHER_CTX_copy(ctx.get(), cipher_->dec.get()) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  }
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonceSize,
                           static_cast<int>(n)) == 1;
  }
  // The expected tag has to be in place before the final call, which does the comparison. Until
  // that succeeds, `out` holds unverified plaintext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                                 tag.data()) == 1;
  uint8_t final_block[16];
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), final_block, &len) == 1;
  if (!ok) {
    // The reason is not reported, so the queue is emptied here; otherwise OpenSSLReason could pick
    // it up later on this thread.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Code::kInvalid, fmt::format("{}: message authentication failed", phrase));
  }
  return out;
}

Result<std::string> Encryptor::Encrypt(std::string_view plaintext, std::string_view aad) const {
  if (plaintext.empty()) return std::string();
  auto sealed = seal(AsBytes(plaintext), aad);
  if (!sealed) return Fail(sealed.error());
  return std::string(kTextMarker) + EncodeBase64(*sealed);
}

Result<std::string> Encryptor::Decrypt(std::string_view stored, std::string_view aad) const {
  if (stored.empty()) return std::string();
  if (!IsEncrypted(stored)) return std::string(stored);
  auto raw = DecodeBase64(stored.substr(kTextMarker.size()));
  if (!raw) return FailWrap(raw.error(), "decode ciphertext");
  // Catches only input without a whole nonce: 5 bytes stop here, while 20 bytes go on and are
  // refused by open.
  if (raw->size() < kNonceSize) return Fail(Code::kInvalid, "ciphertext too short");
  auto plain = open(*raw, aad, "decrypt");
  if (!plain) return Fail(plain.error());
  std::string out(plain->begin(), plain->end());
  // The string now has its own copy, so the intermediate one is wiped before its memory is
  // released.
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

Result<std::vector<uint8_t>> Encryptor::EncryptBytes(std::span<const uint8_t> plaintext,
                                                     std::string_view aad) const {
  if (plaintext.empty()) return std::vector<uint8_t>();
  auto sealed = seal(plaintext, aad);
  if (!sealed) return Fail(sealed.error());
  std::vector<uint8_t> out(std::begin(kBytesMarker), std::end(kBytesMarker));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<std::vector<uint8_t>> Encryptor::DecryptBytes(std::span<const uint8_t> stored,
                                                     std::string_view aad) const {
  // The size test comes first so that memcmp never reads past a short input.
  if (stored.size() < sizeof kBytesMarker ||
      std::memcmp(stored.data(), kBytesMarker, sizeof kBytesMarker) != 0) {
    return std::vector<uint8_t>(stored.begin(), stored.end());
  }
  // 15 stored bytes leave 11 after the marker and are refused on the next line; 24 leave 20 and
  // fail in open.
  auto rest = stored.subspan(sizeof kBytesMarker);
  if (rest.size() < kNonceSize) return Fail(Code::kInvalid, "encrypted data too short");
  return open(rest, aad, "decrypt bytes");
}

}  // namespace lantix::crypto
