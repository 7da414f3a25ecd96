// Signed tokens and bearer secrets of the API.
//
// Four kinds of compact JSON Web Token, all HMAC-SHA-256 under one shared key: the
// access token of browser requests, the OIDC and SAML login state tokens and the
// second-factor token. Three kinds of random bearer secret, of which only a SHA-256
// digest is ever stored: refresh tokens, API keys and SCIM tokens.
//
// Nothing here keeps state or logs; every function is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::auth {

// The token configuration, built once by the api role from the `auth` section.
struct Config {
  std::string JWTSecret;  // HMAC key of every signed token (its bytes)
  std::chrono::nanoseconds AccessTokenTTL = std::chrono::minutes(15);
  std::chrono::nanoseconds RefreshTokenTTL = std::chrono::hours(168);
  int BcryptCost = 12;
  bool SecureCookies = false;
};

// The registered claims; every member is left out of the token when empty.
struct RegisteredClaims {
  std::string Issuer;                 // iss
  std::string Subject;                // sub
  std::vector<std::string> Audience;  // aud, always written as an array
  std::optional<int64_t> ExpiresAt;   // exp, seconds since the epoch
  std::optional<int64_t> NotBefore;   // nbf
  std::optional<int64_t> IssuedAt;    // iat
  std::string ID;                     // jti
};

// The access-token claims, also the record of every authenticated request.
struct Claims {
  RegisteredClaims Registered;
  std::string TokenType;  // typ
  std::string UserID;     // uid
  std::string Username;   // usr
  std::string Role;       // rol
  bool ForcePasswordChange = false;  // fpc, left out when false
  std::string KeyName;               // knm, left out when empty; never set in an issued token
  // ver: the account's authentication version the token was issued under (left out
  // when 0); a request is refused once the account's version has moved on.
  int64_t AuthVersion = 0;
  bool ReadOnlyAPIKey = false;       // never serialised
};

struct OIDCStateClaims {
  RegisteredClaims Registered;
  std::string TokenType, ProviderID, State, Nonce, PKCEVerifier;  // typ pid st non pkv
};

struct SAMLStateClaims {
  RegisteredClaims Registered;
  std::string TokenType, ProviderID, RequestID;  // typ pid rid
};

// The second-factor token: the challenge ID travels in `jti`.
struct MFAClaims {
  RegisteredClaims Registered;  // ID stays empty
  std::string TokenType, UserID, ChallengeID;
};

inline constexpr std::string_view kIssuer = "lantix";
inline constexpr std::string_view kInvalidTokenMessage = "invalid or expired token";
inline constexpr std::string_view kUnexpectedSigningMethodMessage = "unexpected signing method";
inline constexpr std::chrono::minutes kStateTokenTTL{10};
inline constexpr std::chrono::minutes kMFATokenTTL{2};

// Every kind must carry `exp` and its `typ`: a token without either is refused.
// Every validation failure carries this code and a message that begins with
// "invalid or expired token".
inline constexpr Code kInvalidTokenCode = Code::kUnauthenticated;
bool IsInvalidToken(const Error& err);

using ClaimsOption = std::function<void(Claims&)>;
ClaimsOption WithForcePasswordChange();
ClaimsOption WithAuthVersion(int64_t version);

// The clock the token functions read; tests replace it.
using Clock = std::function<Time()>;

Result<std::string> IssueAccessToken(const Config& cfg, std::string_view user_id, std::string_view username,
                                     std::string_view role, const std::vector<ClaimsOption>& opts = {},
                                     const Clock& clock = Now);
Result<Claims> ValidateAccessToken(const Config& cfg, std::string_view token, const Clock& clock = Now);

Result<std::string> IssueOIDCStateToken(const Config& cfg, std::string_view provider_id, std::string_view state,
                                        std::string_view nonce, std::string_view pkce_verifier,
                                        const Clock& clock = Now);
Result<OIDCStateClaims> ValidateOIDCStateToken(const Config& cfg, std::string_view token, const Clock& clock = Now);

Result<std::string> IssueSAMLStateToken(const Config& cfg, std::string_view provider_id, std::string_view request_id,
                                        const Clock& clock = Now);
Result<SAMLStateClaims> ValidateSAMLStateToken(const Config& cfg, std::string_view token, const Clock& clock = Now);

Result<std::string> IssueMFAToken(const Config& cfg, std::string_view user_id, std::string_view challenge_id,
                                  const Clock& clock = Now);
Result<MFAClaims> ValidateMFAToken(const Config& cfg, std::string_view token, const Clock& clock = Now);

// Bearer secrets. The text is returned once; only the digest is stored.
struct RefreshTokenSecret {
  std::string Token;   // 64 lower-case hex digits
  std::string Digest;  // SHA-256 of the text, 64 hex digits
};
struct PrefixedSecret {
  std::string Token;   // "lantix_" or "scim_" + 64 hex digits
  std::string Digest;  // SHA-256 of the whole text
  std::string Prefix;  // the display prefix: the prefix and 8 hex digits
};
Result<RefreshTokenSecret> GenerateRefreshToken();
std::string HashRefreshToken(std::string_view token);
Result<PrefixedSecret> GenerateAPIKey();
Result<PrefixedSecret> GenerateSCIMToken();
// The digest of an API key or a SCIM token.
std::string HashAPIKey(std::string_view key);

// Lower-case hex SHA-256 of the bytes.
std::string SHA256Hex(std::string_view data);
// Bytes from the secure random source.
Result<std::vector<uint8_t>> RandomBytes(size_t n);
// A fresh version-4 UUID in its 36-character canonical form.
Result<std::string> NewUUIDv4();

// Unpadded base64url, the encoding of the token's three parts.
std::string EncodeBase64URL(std::string_view data);
Result<std::string> DecodeBase64URL(std::string_view text);

// The claims of an authenticated request: `Authenticate` stores them, handlers read them.
inline constexpr std::string_view kClaimsKey = "user_claims";
Context WithClaims(const Context& ctx, Claims claims);
// Null when the request was not authenticated.
const Claims* GetClaims(const Context& ctx);

}  // namespace lantix::auth
