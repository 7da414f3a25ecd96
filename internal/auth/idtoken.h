// ID tokens of OpenID providers: the provider's published key set, the signature
// check of a compact JWS against it (RS256/384/512, PS256/384/512, ES256/384/512),
// the claim checks of the code flow, and the PKCE pair.
//
// Nothing here fetches or keeps state: the caller brings the key set it fetched and
// decides what to do when a token names a key the set does not hold (an error with
// Code::kNotFound, so that the caller can fetch the set again once).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::auth {

// A parsed key set; cheap to copy (the keys are shared).
class KeySet {
 public:
  struct Key;
  // Parses a JWKS document ({"keys": [...]}). Keys of unknown type, keys meant for
  // encryption ("use": "enc") and keys that do not parse are skipped; a document that
  // is not a key set is an error.
  static Result<KeySet> Parse(std::string_view jwks_json);
  size_t size() const { return keys_.size(); }
  bool HasKeyID(std::string_view kid) const;

  // Verifies the compact JWS `token` and returns its payload bytes. A token whose
  // "kid" names no key of the set fails with Code::kNotFound; any other failure
  // (malformed, "none" or an HMAC algorithm, bad signature) with Code::kUnauthenticated.
  Result<std::string> Verify(std::string_view token) const;

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// The checks of an ID token's claims once its signature verified: issuer equal to
// `issuer`, audience (a string or a list) containing `client_id`, "exp" present and
// not past `now`, "iat" present, "nbf" (when present) not more than five minutes
// ahead. Returns the claims as JSON text.
Result<std::string> CheckIDTokenClaims(std::string_view payload, std::string_view issuer,
                                       std::string_view client_id, Time now);

// A fresh PKCE code verifier (43 characters of unpadded base64url from 32 random
// bytes) and the S256 challenge of a verifier.
Result<std::string> NewPKCEVerifier();
std::string PKCEChallengeS256(std::string_view verifier);

}  // namespace lantix::auth
