/*
 * Checks the token code from outside: tokens are issued under one fixed clock, validated under
 * another, and their raw claims are read back to pin the wire form. Because time comes in through
 * At, expiry is tested to the second without waiting. Forge builds tokens with headers other than
 * the issued one, while the Python script signs variants that need a good signature under the
 * shared test key. The remaining tests cover the shape of generated secrets and the passing of
 * claims through a context.
 */
#include "internal/auth/tokens.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/testutil/testutil.h"

namespace lantix::auth {
namespace {

using namespace std::chrono_literals;

// The Python script below repeats this key literally, so the two must change together.
Config TestConfig() {
  Config c;
  c.JWTSecret = "a-test-signing-key-of-32-bytes!!";
  return c;
}

// The clock gives the same instant on each call, so iat and exp are both counted from exactly this
// second.
Clock At(int64_t seconds) {
  return [seconds] { return Time(std::chrono::seconds(seconds)); };
}

// Index 0 reads the header, any other index the claims. The signature is not checked, and the
// decoded result is dereferenced directly, so this is for well-formed tokens only.
nlohmann::json Part(const std::string& token, int index) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  std::string text = index == 0 ? token.substr(0, a) : token.substr(a + 1, b - a - 1);
  return nlohmann::json::parse(*DecodeBase64URL(text));
}

// A token with any header, claims and signature text.
std::string Forge(const std::string& header, const std::string& claims, const std::string& sig) {
  // The signature text is appended as it is, not encoded. An empty one leaves the token ending in
  // a dot, which still makes three parts.
  return EncodeBase64URL(header) + "." + EncodeBase64URL(claims) + "." + sig;
}

TEST(AccessToken, IssuedClaimsAreExactlyTheDocumentedOnes) {
  Config cfg = TestConfig();
  auto tok = IssueAccessToken(cfg, "u-1", "alice", "engineer", {}, At(1'700'000'000));
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(Part(*tok, 0), nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  nlohmann::json c = Part(*tok, 1);
  // The whole object is compared, so an extra claim fails as surely as a missing one: fpc and ver
  // must be absent unless their option was given. The lifetime is 900 s, hence 1700000000 + 900 =
  // 1700000900.
  EXPECT_EQ(c, nlohmann::json::parse(R"({"iss":"lantix","sub":"u-1","exp":1700000900,"iat":1700000000,
                                         "typ":"access","uid":"u-1","usr":"alice","rol":"engineer"})"));

  auto forced = IssueAccessToken(cfg, "u-1", "alice", "engineer", {WithForcePasswordChange()}, At(1'700'000'000));
  EXPECT_EQ(Part(*forced, 1)["fpc"], true);
  auto back = ValidateAccessToken(cfg, *forced, At(1'700'000'001));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->ForcePasswordChange);
  EXPECT_EQ(back->UserID, "u-1");
  EXPECT_EQ(back->Username, "alice");
  EXPECT_EQ(back->Role, "engineer");
  EXPECT_TRUE(back->KeyName.empty());
  // A token issued without WithAuthVersion carries no ver claim and reads back as version 0.
  EXPECT_EQ(back->AuthVersion, 0);

  auto versioned = IssueAccessToken(cfg, "u-1", "alice", "engineer", {WithAuthVersion(7)}, At(1'700'000'000));
  EXPECT_EQ(Part(*versioned, 1)["ver"], 7);
  auto vback = ValidateAccessToken(cfg, *versioned, At(1'700'000'001));
  ASSERT_TRUE(vback) << vback.error().message();
  EXPECT_EQ(vback->AuthVersion, 7);
}

TEST(AccessToken, ExpiryIsExactToTheSecond) {
  Config cfg = TestConfig();
  auto tok = IssueAccessToken(cfg, "u", "n", "admin", {}, At(1000));
  // Issued at 1000, the token has exp 1900. Second 1899 is the last one accepted; at 1900 itself
  // it is already refused.
  EXPECT_TRUE(ValidateAccessToken(cfg, *tok, At(1000 + 899)));
  auto late = ValidateAccessToken(cfg, *tok, At(1000 + 900));
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsInvalidToken(late.error()));
}

TEST(AccessToken, RefusedTokens) {
  Config cfg = TestConfig();
  // Claims and algorithm are ordinary here; only the key differs, so the refusal has to come from
  // the signature.
  auto other_key = IssueAccessToken(Config{.JWTSecret = "another key"}, "u", "n", "admin", {}, At(1000));
  auto mfa = IssueMFAToken(cfg, "u", "c", At(1000));
  struct Case {
    const char* name;
    std::string token;
    // Text the message must hold beyond the common prefix. Where it is the prefix itself, the case
    // pins only the kind of error and not the detail.
    std::string contains;
  };
  // The forged tokens have no exp and no valid signature, so a message that names the signing
  // method shows that the algorithm is judged before either of those. The second-factor token is
  // signed with the right key and is still fresh, so only its typ gives it away.
  std::vector<Case> cases = {
      {"another key", *other_key, "signature"},
      {"alg none", Forge(R"({"alg":"none","typ":"JWT"})", R"({"iss":"lantix"})", ""), "unexpected signing method"},
      {"alg RS256", Forge(R"({"alg":"RS256","typ":"JWT"})", R"({"iss":"lantix"})", "AAAA"), "unexpected signing method"},
      {"alg ES256", Forge(R"({"alg":"ES256","typ":"JWT"})", R"({"iss":"lantix"})", "AAAA"), "unexpected signing method"},
      {"unknown alg", Forge(R"({"alg":"XX1","typ":"JWT"})", R"({"iss":"lantix"})", "AAAA"), "invalid or expired token"},
      {"two parts", "abc.def", "invalid or expired token"},
      {"garbage", "not a token at all", "invalid or expired token"},
      {"mfa token as access", *mfa, "token type \"mfa\" is not an access token"},
  };
  for (const auto& c : cases) {
    auto r = ValidateAccessToken(cfg, c.token, At(1001));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("invalid or expired token")) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_TRUE(IsInvalidToken(r.error())) << c.name;
  }
}

// Tokens are cross-checked with an independent implementation: python3-jwt signs with
// HS256/HS384/HS512 and with other issuers or without typ; it also verifies ours.
std::string Python(const std::string& script) {
  std::string path = ::testing::TempDir() + "/jwt_check.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(path) << script;
  // Standard error is merged in, so a Python traceback ends up in the output that the line count
  // assertion prints.
  return testutil::CommandOutput("/usr/bin/python3 " + path + " 2>&1");
}

TEST(AccessToken, AgreesWithPythonJWT) {
  if (testutil::CommandOutput("/usr/bin/python3 -c 'import jwt; print(1)' 2>/dev/null") != "1\n") {
    LANTIX_MISSING_PEER() << "python3-jwt is missing";
  }
  Config cfg = TestConfig();
  // No clock is passed: PyJWT compares exp with the real time, so a token issued at a fixed past
  // second would be refused there.
  auto ours = IssueAccessToken(cfg, "u-7", "bob", "operator", {WithForcePasswordChange()});
  ASSERT_TRUE(ours);
  // The raw string is closed and reopened to splice our token into the script. It prints 14 lines:
  // our decoded claims, then 12 access token variants in the order of the want table, then one
  // state token without exp.
  std::string out = Python(R"(
import jwt, time, json
key = "a-test-signing-key-of-32-bytes!!"
now = int(time.time())
print(json.dumps(jwt.decode(")" + *ours + R"(", key, algorithms=["HS256"], issuer="lantix"), sort_keys=True))
base = {"iss": "lantix", "sub": "u", "uid": "u", "usr": "carol", "rol": "admin", "iat": now, "exp": now + 60,
        "typ": "access"}
print(jwt.encode(base, key, algorithm="HS384"))
print(jwt.encode(base, key, algorithm="HS512"))
print(jwt.encode(dict(base, ver=3), key, algorithm="HS256"))
print(jwt.encode(dict(base, iss="other"), key, algorithm="HS256"))
print(jwt.encode({k: v for k, v in base.items() if k != "iss"}, key, algorithm="HS256"))
print(jwt.encode(dict(base, exp=now - 1), key, algorithm="HS256"))
print(jwt.encode(dict(base, nbf=now + 60), key, algorithm="HS256"))
print(jwt.encode(dict(base, typ="oidc_state"), key, algorithm="HS256"))
print(jwt.encode({k: v for k, v in base.items() if k != "typ"}, key, algorithm="HS256"))
print(jwt.encode({k: v for k, v in base.items() if k != "exp"}, key, algorithm="HS256"))
print(jwt.encode(dict(base, typ=""), key, algorithm="HS256"))
print(jwt.encode(dict(base, ver="3"), key, algorithm="HS256"))
print(jwt.encode({"iss": "lantix", "iat": now, "typ": "oidc_state", "pid": "p", "st": "s", "non": "n", "pkv": "v"},
                 key, algorithm="HS256"))
)");
  std::vector<std::string> lines;
  // Splits at newlines. A final newline adds no empty line, because pos then equals the size;
  // without one, the oversized count makes substr stop at the end of the text.
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  // Must be fatal, since the lines are indexed up to 13 below.
  ASSERT_EQ(lines.size(), 14u) << out;
  auto decoded = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(decoded["uid"], "u-7");
  EXPECT_EQ(decoded["fpc"], true);
  EXPECT_EQ(decoded["typ"], "access");
  EXPECT_EQ(decoded["exp"].get<int64_t>() - decoded["iat"].get<int64_t>(), 900);

  struct Want {
    const char* name;
    bool accepted;
    const char* contains;
  };
  // Entry i describes lines[i + 1], so a case added here needs its print statement at the same
  // place in the script.
  const Want want[] = {
      {"HS384", true, ""},
      {"HS512", true, ""},
      {"with an authentication version", true, ""},
      {"another issuer", false, "invalid issuer"},
      {"no issuer", false, "invalid issuer"},
      {"expired", false, "expired"},
      {"not valid yet", false, "not valid yet"},
      {"another kind", false, "is not an access token"},
      {"no typ", false, "is not an access token"},
      {"no exp", false, "token has no expiry"},
      {"empty typ", false, "is not an access token"},
      {"ver as text", false, "claim ver is not an integer"},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    auto r = ValidateAccessToken(cfg, lines[i + 1]);
    EXPECT_EQ(r.has_value(), want[i].accepted) << want[i].name << ": " << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->Username, "carol");
      // Index 2 is the variant signed with ver=3; the other accepted ones have no ver and give 0.
      EXPECT_EQ(r->AuthVersion, i == 2 ? 3 : 0) << want[i].name;
    } else {
      EXPECT_NE(r.error().message().find(want[i].contains), std::string::npos)
          << want[i].name << ": " << r.error().message();
    }
  }
  // The state and second-factor kinds share the rule: no expiry, no token.
  auto state = ValidateOIDCStateToken(cfg, lines[13]);
  ASSERT_FALSE(state);
  EXPECT_NE(state.error().message().find("token has no expiry"), std::string::npos) << state.error().message();
}

TEST(StateTokens, KindsAreNeverConfused) {
  Config cfg = TestConfig();
  auto oidc = IssueOIDCStateToken(cfg, "p1", "st", "nn", "verifier", At(5000));
  auto saml = IssueSAMLStateToken(cfg, "p2", "rid-1", At(5000));
  auto mfa = IssueMFAToken(cfg, "u-1", "challenge-9", At(5000));
  auto access = IssueAccessToken(cfg, "u", "n", "admin", {}, At(5000));

  auto o = ValidateOIDCStateToken(cfg, *oidc, At(5001));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->PKCEVerifier, "verifier");
  // State tokens live 600 s: 5000 + 600 = 5600.
  EXPECT_EQ(Part(*oidc, 1)["exp"].get<int64_t>(), 5600);
  auto s = ValidateSAMLStateToken(cfg, *saml, At(5001));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RequestID, "rid-1");
  auto m = ValidateMFAToken(cfg, *mfa, At(5001));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ChallengeID, "challenge-9");
  // The challenge comes back in its own field and does not fill the registered token ID.
  EXPECT_TRUE(m->Registered.ID.empty());
  // The audience is written as an array even though it holds a single value.
  EXPECT_EQ(Part(*mfa, 1)["aud"], nlohmann::json::parse(R"(["mfa"])"));
  // The second-factor token lives only 120 s: 5000 + 120 = 5120.
  EXPECT_EQ(Part(*mfa, 1)["exp"].get<int64_t>(), 5120);

  // The tokens swapped here share the key and are one second old, so the refusal must rest on the
  // kind alone.
  auto r1 = ValidateSAMLStateToken(cfg, *oidc, At(5001));
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().message().find("token type \"oidc_state\" is not a saml state token"), std::string::npos);
  auto r2 = ValidateOIDCStateToken(cfg, *saml, At(5001));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("token type \"saml_state\" is not an oidc state token"), std::string::npos);
  auto r3 = ValidateMFAToken(cfg, *access, At(5001));
  ASSERT_FALSE(r3);  // no "mfa" audience
  EXPECT_FALSE(ValidateMFAToken(cfg, *mfa, At(5120)));
}

TEST(Secrets, FormsAndDigests) {
  auto key = GenerateAPIKey();
  ASSERT_TRUE(key);
  // The 7 characters of "lantix_" and 64 more make 71. The prefix kept beside the digest covers
  // the first 8 of those 64: 7 + 8 = 15.
  EXPECT_EQ(key->Token.size(), 71u);
  EXPECT_TRUE(key->Token.starts_with("lantix_"));
  EXPECT_EQ(key->Prefix, key->Token.substr(0, 15));
  EXPECT_EQ(HashAPIKey(key->Token), key->Digest);
  EXPECT_EQ(key->Digest.size(), 64u);

  auto scim = GenerateSCIMToken();
  // The same layout with the 5 characters of "scim_": 5 + 64 = 69, and 5 + 8 = 13 for the prefix.
  EXPECT_EQ(scim->Token.size(), 69u);
  EXPECT_TRUE(scim->Token.starts_with("scim_"));
  EXPECT_EQ(scim->Prefix.size(), 13u);

  auto rt = GenerateRefreshToken();
  EXPECT_EQ(rt->Token.size(), 64u);
  EXPECT_EQ(HashRefreshToken(rt->Token), rt->Digest);
  // Refresh tokens have no leading tag: all 64 characters are lower-case hex.
  EXPECT_EQ(rt->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(GenerateRefreshToken()->Token, rt->Token);
  // SHA-256 of "abc".
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto u = NewUUIDv4();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size(), 36u);
  // In the 8-4-4-4-12 layout the version digit opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ((*u)[14], '4');
}

TEST(Claims, TravelInTheContext) {
  Context base = Context::Background();
  // A context without claims gives a null pointer rather than an empty Claims, so callers have to
  // test it before use.
  EXPECT_EQ(GetClaims(base), nullptr);
  Claims c;
  c.UserID = "u-3";
  Context with = WithClaims(base, c);
  ASSERT_NE(GetClaims(with), nullptr);
  EXPECT_EQ(GetClaims(with)->UserID, "u-3");
}

}  // namespace
}  // namespace lantix::auth
