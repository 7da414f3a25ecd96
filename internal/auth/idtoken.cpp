/*
 * Turns a provider's key set into OpenSSL public keys, verifies compact JWS tokens against them
 * and judges the claims; two further functions make the PKCE pair. KeySet::Parse builds keys
 * through RSAKey or ECKey, which both end in FromData, and keeps only those that could be built.
 * Verify takes the algorithm from the token's header, has AlgOf map it to a digest, signature kind
 * and coordinate size, and tries the keys that fit. It does not look at the claims: the caller
 * passes the returned payload to CheckIDTokenClaims. Failures come back as Result errors.
 */
#include "internal/auth/idtoken.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "internal/auth/tokens.h"
#include "internal/base/json_depth.h"

namespace lantix::auth {

// Held by KeySet::Key, a type other files can name: not in the unnamed namespace.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

namespace {

using json = nlohmann::json;

// Gives a failure the code kUnauthenticated. The missing-key error in Verify is built without it,
// because callers tell that case apart by its kNotFound code.
Error Unauth(std::string_view why) { return Error(Code::kUnauthenticated, fmt::format("id token: {}", why)); }

// A missing member and one of another type both read as "", so a numeric "kid" is treated like no
// "kid" at all.
std::string JString(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// A key from its parameters (OSSL_PARAM list), for RSA or EC.
PKey FromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PKey out;
  if (params) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    // A key OpenSSL refuses leaves `out` null, which KeySet::Parse takes as the sign to skip the
    // entry.
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1)
      out.reset(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  return out;
}

PKey RSAKey(const std::string& n, const std::string& e) {
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PKey out;
  // The builder only refers to the pushed numbers until FromData converts it, so they may be freed
  // only after that call. The free functions accept null, which lets every failure share the same
  // exit.
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1)
    out = FromData("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return out;
}

PKey ECKey(const char* group, size_t coord, const std::string& x, const std::string& y) {
  // A coordinate is written at the curve's full length, but some key-set writers drop
  // its leading zero bytes: put them back; a longer one is no point of this curve.
  if (x.empty() || y.empty() || x.size() > coord || y.size() > coord) return nullptr;
  // The byte 0x04 marks an uncompressed point. For P-256 the result is 1 + 32 + 32 = 65 bytes, and
  // an x of 31 bytes gets one zero byte in front.
  std::string point = "\x04" + std::string(coord - x.size(), '\0') + x + std::string(coord - y.size(), '\0') + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  PKey out;
  // The length 0 makes OpenSSL measure the group name itself, so it must end in a NUL.
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    out = FromData("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  return out;
}

struct Alg {
  // Belongs to OpenSSL and is not freed here.
  const EVP_MD* md;
  enum Kind { kRSA, kPSS, kEC } kind;
  size_t ec_coord;  // bytes of one coordinate (EC only)
};

// The list of accepted algorithms: "none" and the HMAC names give nullopt, so Verify refuses them
// before it tries a key. The 66 for ES512 is 521 bits rounded up to whole bytes.
std::optional<Alg> AlgOf(std::string_view name) {
  if (name == "RS256") return Alg{EVP_sha256(), Alg::kRSA, 0};
  if (name == "RS384") return Alg{EVP_sha384(), Alg::kRSA, 0};
  if (name == "RS512") return Alg{EVP_sha512(), Alg::kRSA, 0};
  if (name == "PS256") return Alg{EVP_sha256(), Alg::kPSS, 0};
  if (name == "PS384") return Alg{EVP_sha384(), Alg::kPSS, 0};
  if (name == "PS512") return Alg{EVP_sha512(), Alg::kPSS, 0};
  if (name == "ES256") return Alg{EVP_sha256(), Alg::kEC, 32};
  if (name == "ES384") return Alg{EVP_sha384(), Alg::kEC, 48};
  if (name == "ES512") return Alg{EVP_sha512(), Alg::kEC, 66};
  return std::nullopt;
}

// The raw r||s form of a JWS ECDSA signature as the DER form OpenSSL verifies.
std::string ECSigToDER(std::string_view raw) {
  // Verify has already checked the length, so both halves are whole coordinates: 64 bytes for
  // ES256 split into 32 and 32.
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
  std::string out;
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    // Without this the BN_free calls below would free both numbers a second time after
    // ECDSA_SIG_free.
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    // With `der` null OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
    int len = i2d_ECDSA_SIG(sig, &der);
    if (len > 0) out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

// An empty `alg` means that the key set puts no limit on the algorithm; `ec_coord` stays 0 for RSA
// keys.
struct KeySet::Key {
  std::string kid, kty, alg;
  PKey pkey;
  size_t ec_coord = 0;
};

Result<KeySet> KeySet::Parse(std::string_view jwks_json) {
  json doc;
  if (!JSONDepthWithin(jwks_json)) return Fail(Code::kInvalid, fmt::format("jwks is not valid JSON: {}", kJSONTooDeep));
  try {
    doc = json::parse(jwks_json);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("jwks is not valid JSON: {}", e.what()));
  }
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array())
    return Fail(Code::kInvalid, "jwks is not valid JSON: no keys list");
  KeySet out;
  for (const auto& k : doc["keys"]) {
    if (!k.is_object() || JString(k, "use") == "enc") continue;
    auto key = std::make_shared<Key>();
    key->kid = JString(k, "kid");
    key->kty = JString(k, "kty");
    key->alg = JString(k, "alg");
    // Bad base64url reads as an empty part, the same as a missing one; the RSA branch and ECKey
    // both refuse empty parts.
    auto part = [&](const char* name) -> std::string {
      auto v = DecodeBase64URL(JString(k, name));
      return v ? *v : std::string();
    };
    if (key->kty == "RSA") {
      std::string n = part("n"), e = part("e");
      if (n.empty() || e.empty()) continue;
      key->pkey = RSAKey(n, e);
    } else if (key->kty == "EC") {
      std::string crv = JString(k, "crv");
      const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : crv == "P-521" ? "secp521r1"
                                                                                                       : nullptr;
      if (!group) continue;
      key->ec_coord = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
      key->pkey = ECKey(group, key->ec_coord, part("x"), part("y"));
    }
    // Verify uses `pkey` without a null check, so a key that could not be built must not get into
    // the list. A set that ends up empty is still a success.
    if (key->pkey) out.keys_.push_back(std::move(key));
  }
  return out;
}

bool KeySet::HasKeyID(std::string_view kid) const {
  for (const auto& k : keys_)
    if (k->kid == kid) return true;
  return false;
}

Result<std::string> KeySet::Verify(std::string_view token) const {
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both malformed. For "aaa.bbbb.cc" d1 is
  // 3 and d2 is 8, so the payload part is the 4 characters from position 4.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return Fail(Unauth("malformed JWS"));
  auto header_text = DecodeBase64URL(token.substr(0, d1));
  auto payload = DecodeBase64URL(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = DecodeBase64URL(token.substr(d2 + 1));
  if (!header_text || !payload || !sig) return Fail(Unauth("malformed JWS"));
  json header;
  if (!JSONDepthWithin(*header_text)) return Fail(Unauth("malformed JWS header"));
  try {
    header = json::parse(*header_text);
  } catch (const std::exception&) {
    return Fail(Unauth("malformed JWS header"));
  }
  if (!header.is_object()) return Fail(Unauth("malformed JWS header"));
  std::string alg_name = JString(header, "alg");
  auto alg = AlgOf(alg_name);
  if (!alg) return Fail(Unauth(fmt::format("unsupported signing algorithm \"{}\"", alg_name)));
  std::string kid = JString(header, "kid");
  std::string want_kty = alg->kind == Alg::kEC ? "EC" : "RSA";
  // The signature covers the encoded header and payload as received, with the dot between them, so
  // this is cut from the token and not rebuilt from the decoded parts.
  std::string_view signing_input = token.substr(0, d2);
  bool kid_known = false;
  for (const auto& k : keys_) {
    // A token without a "kid" is tried against every key that passes the type, algorithm and curve
    // checks.
    if (!kid.empty() && k->kid != kid) continue;
    if (k->kty != want_kty || (!k->alg.empty() && k->alg != alg_name)) continue;
    if (alg->kind == Alg::kEC && k->ec_coord != alg->ec_coord) continue;
    // Set before the signature is looked at, so a wrong length or a bad signature ends as
    // kUnauthenticated. A "kid" that exists only under another key type, algorithm or curve leaves
    // it false and ends as kNotFound.
    kid_known = true;
    std::string der;
    std::string_view signature = *sig;
    if (alg->kind == Alg::kEC) {
      if (sig->size() != 2 * alg->ec_coord) continue;
      der = ECSigToDER(*sig);
      // `signature` is only a view, so `der` is declared outside this block to live until the
      // verify call.
      signature = der;
    }
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = mctx && EVP_DigestVerifyInit(mctx, &pctx, alg->md, nullptr, k->pkey.get()) == 1;
    // RSA keys default to PKCS #1 v1.5 padding, so the PS algorithms must switch to PSS, with a
    // salt as long as the digest: 32 bytes for PS256. `pctx` belongs to `mctx` and is freed with
    // it.
    if (ok && alg->kind == Alg::kPSS)
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                reinterpret_cast<const unsigned char*>(signing_input.data()),
                                signing_input.size()) == 1;
    EVP_MD_CTX_free(mctx);
    if (ok) return *payload;
  }
  if (!kid_known) return Fail(Code::kNotFound, fmt::format("id token: no key \"{}\" for {} in the key set", kid, alg_name));
  return Fail(Unauth("signature does not verify"));
}

Result<std::string> CheckIDTokenClaims(std::string_view payload, std::string_view issuer,
                                       std::string_view client_id, Time now) {
  json c;
  if (!JSONDepthWithin(payload)) return Fail(Unauth(fmt::format("claims: {}", kJSONTooDeep)));
  try {
    c = json::parse(payload);
  } catch (const std::exception&) {
    return Fail(Unauth("claims are not JSON"));
  }
  if (!c.is_object()) return Fail(Unauth("claims are not a JSON object"));
  if (JString(c, "iss") != issuer)
    return Fail(Unauth(fmt::format("issuer \"{}\" is not \"{}\"", JString(c, "iss"), issuer)));
  bool aud_ok = false;
  // One matching entry in a list is enough, and entries that are not strings are passed over.
  if (auto it = c.find("aud"); it != c.end()) {
    if (it->is_string()) aud_ok = it->get<std::string>() == client_id;
    if (it->is_array())
      for (const auto& a : *it) aud_ok = aud_ok || (a.is_string() && a.get<std::string>() == client_id);
  }
  if (!aud_ok) return Fail(Unauth("audience does not contain the client ID"));
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Fractions are cut off, so 1700000000.9 counts as 1700000000; a number written as a string
  // counts as missing.
  auto number = [&](const char* key) -> std::optional<int64_t> {
    auto it = c.find(key);
    if (it == c.end() || !it->is_number()) return std::nullopt;
    return static_cast<int64_t>(it->get<double>());
  };
  auto exp = number("exp");
  if (!exp) return Fail(Unauth("no expiry"));
  // Expiry has no leeway, while "nbf" below has 300 seconds. At time 1000 an "exp" of 1000 is
  // refused and 1001 passes; an "nbf" of 1300 passes and 1301 is refused.
  if (secs >= *exp) return Fail(Unauth("token is expired"));
  // Only its presence is checked; the value is not compared with `now`.
  if (!number("iat")) return Fail(Unauth("no issue time"));
  if (auto nbf = number("nbf"); nbf && *nbf > secs + 300) return Fail(Unauth("token is not valid yet"));
  // The text is written anew from the parsed claims, so spacing and member order can differ from
  // the signed payload.
  return c.dump();
}

Result<std::string> NewPKCEVerifier() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::string PKCEChallengeS256(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The hash runs over the verifier's text, not over the random bytes it was encoded from.
  EVP_Digest(verifier.data(), verifier.size(), md, &len, EVP_sha256(), nullptr);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace lantix::auth
