/*
 * Issues and validates the signed tokens of the API and makes its random bearer secrets. Each
 * Issue function stamps issuer and times, adds the members of its kind and passes the ordered JSON
 * to Sign. Each Validate function runs Verify first, which checks form, signature, times and
 * issuer in that order, and then reads its own members from the returned claims and looks at
 * `typ`, which keeps one kind from passing as another. Bearer secrets are hex text from
 * RandomBytes, paired with the SHA-256 digest of that text. Base64url, UUID and request-context
 * helpers complete the set.
 */
#include "internal/auth/tokens.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json_depth.h"

namespace lantix::auth {

namespace {

using ojson = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Two digits per byte, high half first: 0xAF gives "af".
std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

// Puts the text in double quotes, with a backslash before quotes and backslashes. An empty value
// stays visible in a message as "".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Builds refusals with the code and leading text that IsInvalidToken looks for; a refusal made
// another way would not be recognised there.
std::unexpected<Error> Invalid(std::string_view cause) {
  return Fail(kInvalidTokenCode, fmt::format("{}: {}", kInvalidTokenMessage, cause));
}

// Null for anything but the three HMAC names, so Verify never computes a signature for "none" or a
// public-key algorithm.
const EVP_MD* HMACFamily(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Affects only the wording of the refusal: a listed name is reported as unexpected, another as
// invalid. Neither is accepted.
bool KnownOtherAlgorithm(std::string_view alg) {
  static constexpr std::string_view kOthers[] = {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256",
                                                 "ES384", "ES512", "EdDSA", "none"};
  for (auto o : kOthers)
    if (o == alg) return true;
  return false;
}

// The result is raw bytes, 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512, and may contain
// NULs, so its length is passed along. The leading :: in the call selects OpenSSL's function
// instead of this one.
std::string HMAC(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Drops the fraction of a second: 1000.7 s becomes 1000.
int64_t Seconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The JSON type keeps insertion order, so the order of these lines is the order in the token.
// Callers run this first, which puts the registered claims ahead of their own.
void PutRegistered(ojson& j, const RegisteredClaims& r) {
  if (!r.Issuer.empty()) j["iss"] = r.Issuer;
  if (!r.Subject.empty()) j["sub"] = r.Subject;
  if (!r.Audience.empty()) j["aud"] = r.Audience;
  if (r.ExpiresAt) j["exp"] = *r.ExpiresAt;
  if (r.NotBefore) j["nbf"] = *r.NotBefore;
  if (r.IssuedAt) j["iat"] = *r.IssuedAt;
  if (!r.ID.empty()) j["jti"] = r.ID;
}

// Signs the encoded text "header.payload" and appends the encoded signature. The header is
// constant, so issued tokens are HS256 whatever Verify accepts.
Result<std::string> Sign(const Config& cfg, const ojson& claims) {
  static const std::string kHeader = EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input;
  // dump() throws when a string is not valid UTF-8, for instance a damaged user name; the caller
  // then gets an internal error instead of an exception.
  try {
    signing_input = kHeader + "." + EncodeBase64URL(claims.dump());
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, std::string("encode claims: ") + e.what());
  }
  return signing_input + "." + EncodeBase64URL(HMAC(EVP_sha256(), cfg.JWTSecret, signing_input));
}

// Reads the clock once, so both times come from the same instant. At 1000.7 s with a lifetime of 2
// minutes, iat is 1000 and exp is 1120.
RegisteredClaims Stamp(const Clock& clock, std::chrono::nanoseconds ttl) {
  Time now = clock();
  RegisteredClaims r;
  r.Issuer = std::string(kIssuer);
  r.IssuedAt = Seconds(now);
  r.ExpiresAt = Seconds(now + ttl);
  return r;
}

// Text member of a claims object; absent is empty, another type refuses the token.
Result<std::string> TextClaim(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Invalid(fmt::format("claim {} is not a string", key));
  return it->get<std::string>();
}

// Two layers: the Result fails on a wrong type, while an absent or null claim succeeds with an
// empty optional. Callers therefore dereference twice to reach the number. Fractions are cut, so
// 1700.9 reads as 1700.
Result<std::optional<int64_t>> DateClaim(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number()) return Invalid(fmt::format("claim {} is not a number", key));
  if (it->is_number_float()) return std::optional<int64_t>(static_cast<int64_t>(it->get<double>()));
  if (it->is_number_unsigned()) return std::optional<int64_t>(static_cast<int64_t>(it->get<uint64_t>()));
  return std::optional<int64_t>(it->get<int64_t>());
}

// Steps 1 to 5 of every validation: the decoded, checked claims object.
Result<nlohmann::json> Verify(const Config& cfg, std::string_view token, bool want_mfa_audience,
                              RegisteredClaims* reg, const Clock& clock) {
  size_t d1 = token.find('.');
  // When there is no first dot, d2 takes npos too; searching from npos + 1 would wrap round to
  // position 0.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are allowed. In "aa.bbb.cc" d1 is 2 and d2 is 6, so the middle part has 6 - 2
  // - 1 = 3 characters.
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Invalid("token is malformed");
  auto header_text = DecodeBase64URL(token.substr(0, d1));
  auto claims_text = DecodeBase64URL(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = DecodeBase64URL(token.substr(d2 + 1));
  if (!header_text || !claims_text || !sig) return Invalid("token is malformed");
  nlohmann::json header, claims;
  // Tested on the raw text, before the parser sees it; a refused text is never parsed.
  if (!JSONDepthWithin(*header_text) || !JSONDepthWithin(*claims_text)) return Invalid("token is malformed");
  try {
    header = nlohmann::json::parse(*header_text);
    claims = nlohmann::json::parse(*claims_text);
  } catch (const std::exception&) {
    return Invalid("token is malformed");
  }
  // Valid JSON may also be an array or a number. Without this test such a payload would look like
  // claims with every member absent.
  if (!header.is_object() || !claims.is_object()) return Invalid("token is malformed");
  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) return Invalid("token is unverifiable: no signing method");
  std::string alg = alg_it->get<std::string>();
  const EVP_MD* md = HMACFamily(alg);
  if (!md) {
    if (KnownOtherAlgorithm(alg)) return Invalid(fmt::format("{}: {}", kUnexpectedSigningMethodMessage, alg));
    return Invalid("token is unverifiable: signing method " + alg + " is invalid");
  }
  // The signature covers the encoded text as received, up to the second dot. Encoding the parsed
  // JSON again could change spacing or member order and break valid tokens.
  std::string expected = HMAC(md, cfg.JWTSecret, token.substr(0, d2));
  // CRYPTO_memcmp takes one length for both sides, so sizes are compared first; its running time
  // does not show how many leading bytes matched.
  if (expected.size() != sig->size() || CRYPTO_memcmp(expected.data(), sig->data(), expected.size()) != 0)
    return Invalid("signature is invalid");

  // Claims are interpreted only from here on, after the signature has matched.
  auto iss = TextClaim(claims, "iss");
  auto sub = TextClaim(claims, "sub");
  auto jti = TextClaim(claims, "jti");
  auto exp = DateClaim(claims, "exp");
  auto nbf = DateClaim(claims, "nbf");
  auto iat = DateClaim(claims, "iat");
  if (!iss) return Fail(iss.error());
  if (!sub) return Fail(sub.error());
  if (!jti) return Fail(jti.error());
  if (!exp) return Fail(exp.error());
  if (!nbf) return Fail(nbf.error());
  if (!iat) return Fail(iat.error());
  std::vector<std::string> aud;
  // `aud` may be a single string or an array of strings; both end up as a list.
  if (auto it = claims.find("aud"); it != claims.end() && !it->is_null()) {
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Invalid("claim aud is not a list of strings");
        aud.push_back(a.get<std::string>());
      }
    } else {
      return Invalid("claim aud is not a list of strings");
    }
  }
  int64_t now = Seconds(clock());
  // The expiry second itself is already too late: with exp 1000, 999 passes and 1000 is refused.
  // nbf is inclusive the other way, so a token with nbf 1000 is valid at 1000.
  if (*exp && now >= **exp) return Invalid("token has expired");
  if (*nbf && **nbf > now) return Invalid("token is not valid yet");
  if (*iss != kIssuer) return Invalid("token has invalid issuer");
  // Only ValidateMFAToken asks for this.
  if (want_mfa_audience && std::find(aud.begin(), aud.end(), "mfa") == aud.end())
    return Invalid("token has invalid audience");
  // Written after the last check, so a refused token leaves the caller's struct untouched.
  reg->Issuer = *iss;
  reg->Subject = *sub;
  reg->ID = *jti;
  reg->ExpiresAt = *exp;
  reg->NotBefore = *nbf;
  reg->IssuedAt = *iat;
  reg->Audience = std::move(aud);
  return claims;
}

// `found` comes from the token, so it is quoted to mark where it begins and ends in the message.
std::unexpected<Error> WrongType(std::string_view found, std::string_view kind) {
  return Invalid(fmt::format("token type {} is not {}", Quote(found), kind));
}

// 32 random bytes become 64 hex digits after the prefix. The digest covers the whole text
// including the prefix, because HashAPIKey later hashes the key as presented. `shown` counts from
// the start of the text, prefix included.
Result<PrefixedSecret> Prefixed(std::string_view prefix, size_t shown, std::string_view what) {
  auto bytes = RandomBytes(32);
  if (!bytes) return FailWrap(bytes.error(), fmt::format("generate {}", what));
  PrefixedSecret s;
  s.Token = std::string(prefix) + Hex(bytes->data(), bytes->size());
  s.Digest = SHA256Hex(s.Token);
  s.Prefix = s.Token.substr(0, shown);
  return s;
}

}  // namespace

// Both conditions matter: an error with the same code but another text is not taken for a token
// refusal.
bool IsInvalidToken(const Error& err) {
  return err.code() == kInvalidTokenCode && err.message().starts_with(kInvalidTokenMessage);
}

ClaimsOption WithForcePasswordChange() {
  return [](Claims& c) { c.ForcePasswordChange = true; };
}

Result<std::string> IssueAccessToken(const Config& cfg, std::string_view user_id, std::string_view username,
                                     std::string_view role, const std::vector<ClaimsOption>& opts,
                                     const Clock& clock) {
  Claims c;
  c.Registered = Stamp(clock, cfg.AccessTokenTTL);
  c.Registered.Subject = std::string(user_id);
  c.TokenType = "access";
  c.UserID = std::string(user_id);
  c.Username = std::string(username);
  c.Role = std::string(role);
  // Options run on the filled struct and before the JSON is built; a change made later would not
  // reach the token.
  for (const auto& o : opts) o(c);
  ojson j = ojson::object();
  PutRegistered(j, c.Registered);
  if (!c.TokenType.empty()) j["typ"] = c.TokenType;
  // These three are written even when empty, unlike the conditional members around them.
  j["uid"] = c.UserID;
  j["usr"] = c.Username;
  j["rol"] = c.Role;
  if (c.ForcePasswordChange) j["fpc"] = true;
  if (!c.KeyName.empty()) j["knm"] = c.KeyName;
  auto t = Sign(cfg, j);
  if (!t) return FailWrap(t.error(), "sign access token");
  return t;
}

// Verify fills c.Registered; the remaining members are copied once their types and `typ` have been
// checked, and the first failure is returned.
Result<Claims> ValidateAccessToken(const Config& cfg, std::string_view token, const Clock& clock) {
  Claims c;
  auto j = Verify(cfg, token, false, &c.Registered, clock);
  if (!j) return Fail(j.error());
  auto typ = TextClaim(*j, "typ");
  auto uid = TextClaim(*j, "uid");
  auto usr = TextClaim(*j, "usr");
  auto rol = TextClaim(*j, "rol");
  auto knm = TextClaim(*j, "knm");
  // The list holds pointers, so the results are examined in place without being copied.
  for (auto* r : {&typ, &uid, &usr, &rol, &knm})
    if (!*r) return Fail(r->error());
  if (auto it = j->find("fpc"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return Invalid("claim fpc is not a boolean");
    c.ForcePasswordChange = it->get<bool>();
  }
  if (!typ->empty() && *typ != "access") return WrongType(*typ, "an access token");
  c.TokenType = *typ;
  c.UserID = *uid;
  c.Username = *usr;
  c.Role = *rol;
  c.KeyName = *knm;
  return c;
}

// Carries the values of one login attempt inside the token, so they can be read back from it on
// return. It expires after kStateTokenTTL, 10 minutes.
Result<std::string> IssueOIDCStateToken(const Config& cfg, std::string_view provider_id, std::string_view state,
                                        std::string_view nonce, std::string_view pkce_verifier,
                                        const Clock& clock) {
  ojson j = ojson::object();
  PutRegistered(j, Stamp(clock, kStateTokenTTL));
  j["typ"] = "oidc_state";
  j["pid"] = provider_id;
  j["st"] = state;
  j["non"] = nonce;
  j["pkv"] = pkce_verifier;
  auto t = Sign(cfg, j);
  if (!t) return FailWrap(t.error(), "sign oidc state token");
  return t;
}

Result<OIDCStateClaims> ValidateOIDCStateToken(const Config& cfg, std::string_view token, const Clock& clock) {
  OIDCStateClaims c;
  auto j = Verify(cfg, token, false, &c.Registered, clock);
  if (!j) return Fail(j.error());
  auto typ = TextClaim(*j, "typ"), pid = TextClaim(*j, "pid"), st = TextClaim(*j, "st"), non = TextClaim(*j, "non"),
       pkv = TextClaim(*j, "pkv");
  for (auto* r : {&typ, &pid, &st, &non, &pkv})
    if (!*r) return Fail(r->error());
  // An absent `typ` reads as an empty string and is refused here as well.
  if (*typ != "oidc_state") return WrongType(*typ, "an oidc state token");
  c.TokenType = *typ;
  c.ProviderID = *pid;
  c.State = *st;
  c.Nonce = *non;
  c.PKCEVerifier = *pkv;
  return c;
}

// Same scheme as the OIDC state token, with the request ID as the only value besides the provider.
Result<std::string> IssueSAMLStateToken(const Config& cfg, std::string_view provider_id, std::string_view request_id,
                                        const Clock& clock) {
  ojson j = ojson::object();
  PutRegistered(j, Stamp(clock, kStateTokenTTL));
  j["typ"] = "saml_state";
  j["pid"] = provider_id;
  j["rid"] = request_id;
  auto t = Sign(cfg, j);
  if (!t) return FailWrap(t.error(), "sign saml state token");
  return t;
}

Result<SAMLStateClaims> ValidateSAMLStateToken(const Config& cfg, std::string_view token, const Clock& clock) {
  SAMLStateClaims c;
  auto j = Verify(cfg, token, false, &c.Registered, clock);
  if (!j) return Fail(j.error());
  auto typ = TextClaim(*j, "typ"), pid = TextClaim(*j, "pid"), rid = TextClaim(*j, "rid");
  for (auto* r : {&typ, &pid, &rid})
    if (!*r) return Fail(r->error());
  if (*typ != "saml_state") return WrongType(*typ, "a saml state token");
  c.TokenType = *typ;
  c.ProviderID = *pid;
  c.RequestID = *rid;
  return c;
}

// The user ID goes into both `sub` and `uid`, and the audience "mfa" is what Verify demands when
// ValidateMFAToken calls it.
Result<std::string> IssueMFAToken(const Config& cfg, std::string_view user_id, std::string_view challenge_id,
                                  const Clock& clock) {
  RegisteredClaims r = Stamp(clock, kMFATokenTTL);
  r.Subject = std::string(user_id);
  r.Audience = {"mfa"};
  ojson j = ojson::object();
  PutRegistered(j, r);
  j["typ"] = "mfa";
  j["uid"] = user_id;
  // r.ID was left empty, so PutRegistered wrote no `jti` and this is its only source.
  j["jti"] = challenge_id;
  auto t = Sign(cfg, j);
  if (!t) return FailWrap(t.error(), "sign mfa token");
  return t;
}

// Passes true for the audience check, so a token must carry both the "mfa" audience and the "mfa"
// type.
Result<MFAClaims> ValidateMFAToken(const Config& cfg, std::string_view token, const Clock& clock) {
  MFAClaims c;
  auto j = Verify(cfg, token, true, &c.Registered, clock);
  if (!j) return Fail(j.error());
  auto typ = TextClaim(*j, "typ"), uid = TextClaim(*j, "uid");
  for (auto* r : {&typ, &uid})
    if (!*r) return Fail(r->error());
  if (*typ != "mfa") return WrongType(*typ, "an mfa token");
  c.TokenType = *typ;
  c.UserID = *uid;
  c.ChallengeID = c.Registered.ID;  // `jti` carries the challenge ID in this kind
  // The ID was copied to ChallengeID on the line before; swapping the two lines would lose it.
  c.Registered.ID.clear();
  return c;
}

Result<RefreshTokenSecret> GenerateRefreshToken() {
  auto bytes = RandomBytes(32);
  if (!bytes) return FailWrap(bytes.error(), "generate refresh token");
  RefreshTokenSecret s;
  s.Token = Hex(bytes->data(), bytes->size());
  // Hashes the hex text, not the 32 raw bytes, so that HashRefreshToken gives the same digest for
  // the text a client sends back.
  s.Digest = HashRefreshToken(s.Token);
  return s;
}

std::string HashRefreshToken(std::string_view token) { return SHA256Hex(token); }
// 15 is the 7 characters of "lantix_" plus 8 hex digits; below, 13 is the 5 of "scim_" plus 8.
Result<PrefixedSecret> GenerateAPIKey() { return Prefixed("lantix_", 15, "API key"); }
Result<PrefixedSecret> GenerateSCIMToken() { return Prefixed("scim_", 13, "SCIM token"); }
std::string HashAPIKey(std::string_view key) { return SHA256Hex(key); }

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

// Zero bytes gives an empty vector without drawing. On failure an error is returned, never a
// partly filled buffer.
Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return Fail(Code::kInternal, "secure random source failed");
  return out;
}

// Sets the high half of byte 6 to 4, the version, and the top two bits of byte 8 to 10, the
// variant: 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
Result<std::string> NewUUIDv4() {
  auto b = RandomBytes(16);
  if (!b) return Fail(b.error());
  (*b)[6] = static_cast<uint8_t>(((*b)[6] & 0x0F) | 0x40);
  (*b)[8] = static_cast<uint8_t>(((*b)[8] & 0x3F) | 0x80);
  std::string h = Hex(b->data(), b->size());
  // Splits the 32 digits as 8-4-4-4-12, which with four hyphens makes 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Encodes as ordinary base64, strips the padding and swaps the two characters that differ: "a"
// gives "YQ==" and then "YQ".
std::string EncodeBase64URL(std::string_view data) {
  std::string s = EncodeBase64(std::vector<uint8_t>(data.begin(), data.end()));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Reverses the encoding. The standard characters '+', '/' and '=' are refused instead of passed
// through, so padded or ordinary base64 text is not accepted as an alternative spelling.
Result<std::string> DecodeBase64URL(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return Fail(Code::kInvalid, "not base64url");
  }
  // One leftover character holds 6 bits, less than a byte, so no encoding has this length. Lengths
  // with remainder 2 or 3 get their padding back: "YQ" becomes "YQ==".
  if (s.size() % 4 == 1) return Fail(Code::kInvalid, "not base64url");
  while (s.size() % 4 != 0) s.push_back('=');
  auto bytes = DecodeBase64(s);
  if (!bytes) return Fail(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// GetClaims looks the value up by the same key and as the type Claims; change either only in both
// functions together.
Context WithClaims(const Context& ctx, Claims claims) {
  return Context::WithValue(ctx, std::string(kClaimsKey), std::move(claims));
}

const Claims* GetClaims(const Context& ctx) { return ctx.ValueAs<Claims>(std::string(kClaimsKey)); }

}  // namespace lantix::auth
