// Password hashing: bcrypt over libcrypt, in the standard modular text form
// ("$2b$<cost>$<salt><hash>", 60 characters). Hashes made elsewhere in the "$2a$",
// "$2b$" and "$2y$" variants verify too.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::auth {

inline constexpr size_t kMinPasswordBytes = 8;
// bcrypt reads at most 72 bytes; a longer password would be cut silently.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr int kDefaultBcryptCost = 12;

// Invalid "password must be at least 8 characters".
const Error& ErrPasswordTooShort();
// Invalid "password must not exceed 72 bytes".
const Error& ErrPasswordTooLong();
// Invalid "password must not contain a NUL byte" (libcrypt would stop reading there).
const Error& ErrPasswordHasNUL();
// True when `err` carries `sentinel`, however wrapped.
bool IsPasswordError(const Error& err, const Error& sentinel);

// The hash of a password a user chooses: 8 to 72 bytes (bytes, not characters), no
// NUL byte. A cost below 4 becomes 10; above 31 fails. Failures other than the three
// above read "hash password: ...".
Result<std::string> HashPassword(std::string_view password, int cost);

// bcrypt itself, without the length policy (the initial administrator password of
// a deployment): refuses only what bcrypt cannot take whole (empty, over 72 bytes, a
// NUL byte) and a cost outside 4..31.
Result<std::string> BcryptHash(std::string_view password, int cost = kDefaultBcryptCost);

// Whether `password` matches the stored bcrypt `hash`. Anything malformed (an empty
// or truncated hash, an unknown variant) and any password holding a NUL byte is false.
// The comparison takes constant time in the hash.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace lantix::auth
