// The ID-token verifier against tokens signed by an independent implementation
// (PyJWT over python3-cryptography).
#include "internal/auth/idtoken.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/testutil/testutil.h"

namespace lantix::auth {
namespace {

TEST(IDToken, VerifiesIndependentTokensAndRefusesTheRest) {
  // Standard error is merged in, so a Python import error makes the text invalid JSON and ends in
  // the missing-peer branch below.
  std::string out = testutil::CommandOutput("/usr/bin/python3 " + testutil::SourceDir() +
                                            "/internal/auth/testdata/id_tokens.py 2>&1");
  nlohmann::json fx;
  try {
    fx = nlohmann::json::parse(out);
  } catch (const std::exception&) {
    LANTIX_MISSING_PEER() << "python3-jwt is needed: " << out;
  }
  auto keys = KeySet::Parse(fx["jwks"].dump());
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 3u);  // the encryption key and the symmetric key are skipped
  EXPECT_TRUE(keys->HasKeyID("r1"));
  // The fixture supplies the clock, so the time claims are judged against the script's time and
  // not the moment of the check.
  Time now = Time(std::chrono::seconds(fx["now"].get<int64_t>()));
  struct Case {
    const char* name;
    std::optional<Code> verify;  // nothing: the signature verifies
    bool claims_ok;
  } cases[] = {
      {"rs256", std::nullopt, true},
      {"ps256", std::nullopt, true},
      {"es256", std::nullopt, true},
      {"es256_short_x", std::nullopt, true},
      {"unknown_kid", Code::kNotFound, false},
      {"wrong_key", Code::kUnauthenticated, false},
      {"hs256", Code::kUnauthenticated, false},
      {"none", Code::kUnauthenticated, false},
      {"expired", std::nullopt, false},
      {"wrong_aud", std::nullopt, false},
      {"wrong_iss", std::nullopt, false},
      {"future_nbf", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string token = fx["tokens"][c.name];
    auto payload = keys->Verify(token);
    if (c.verify) {
      // An ASSERT, because the next line reads the error, which exists only when verification
      // failed.
      ASSERT_FALSE(payload) << c.name;
      EXPECT_EQ(payload.error().code(), *c.verify) << c.name << ": " << payload.error().message();
      continue;
    }
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().message();
    auto claims = CheckIDTokenClaims(*payload, "https://idp.test", "lantix", now);
    // The cases with a good signature and bad claims, such as "expired" and "wrong_aud", pass
    // Verify and must be stopped here.
    EXPECT_EQ(claims.has_value(), c.claims_ok) << c.name << ": " << (claims ? *claims : claims.error().message());
    if (claims) {
      EXPECT_EQ(nlohmann::json::parse(*claims)["nonce"], "n1");
    }
  }
  // One changed byte of the payload breaks the signature.
  std::string t = fx["tokens"]["rs256"];
  size_t dot = t.find('.');
  // Swapping in 'A' or 'B' always changes the character and keeps the base64url valid, so the
  // refusal comes from the signature and not from decoding.
  t[dot + 5] = t[dot + 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(keys->Verify(t).error().code(), Code::kUnauthenticated);
  // Valid JSON without a "keys" list and text that is no JSON at all are refused at different
  // points in Parse.
  EXPECT_FALSE(KeySet::Parse(R"({"nokeys": []})"));
  EXPECT_FALSE(KeySet::Parse("not json"));
}

TEST(IDToken, PKCEChallengeAgreesWithPython) {
  auto a = NewPKCEVerifier(), b = NewPKCEVerifier();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // This alphabet holds no character special to the shell, which the unquoted argument below
  // depends on.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Python pads the 32-byte digest to 44 characters with one "=", which is stripped to match the
  // unpadded form; write adds no newline, so the strings can be compared exactly.
  std::string python = testutil::CommandOutput(
      "/usr/bin/python3 -c 'import hashlib,base64,sys; "
      "sys.stdout.write(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest()).decode().rstrip(\"=\"))' " + *a);
  EXPECT_EQ(PKCEChallengeS256(*a), python);
}

}  // namespace
}  // namespace lantix::auth
