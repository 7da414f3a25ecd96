#include "internal/auth/totp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/base64.h"
#include "internal/testutil/testutil.h"

namespace lantix::auth {
namespace {

// RFC 6238 appendix B, SHA-1 key "12345678901234567890", last six digits.
TEST(TOTP, ReferenceVectors) {
  std::string secret = EncodeBase32(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0',
                                                         '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  struct Case {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}};
  // The two times around 1111111110 are only 2 s apart but fall in steps 37037036 and 37037037, so
  // they also pin the step boundary.
  for (const auto& c : cases) EXPECT_EQ(*TOTPCode(secret, c.t / 30), c.code) << c.t;
}

TEST(TOTP, AcceptsOneStepEitherWay) {
  std::string secret = "JBFHX9CSUMMI2IFV";
  // This time lies 5 s into step 56666667, which starts at 1700000010.
  Time now = Time(std::chrono::seconds(1'700'000'015));
  int64_t step = TOTPStep(now);
  struct Case {
    std::string code;
    // The step itself is compared, not mere acceptance: a code of the previous step must report
    // step - 1.
    std::optional<int64_t> want;
  } cases[] = {
      {*TOTPCode(secret, step), step},
      {*TOTPCode(secret, step - 1), step - 1},
      {*TOTPCode(secret, step + 1), step + 1},
      {"  " + *TOTPCode(secret, step) + " ", step},
      {*TOTPCode(secret, step - 2), std::nullopt},
      {*TOTPCode(secret, step) + "0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateTOTPWithTimestep(secret, c.code, now), c.want) << c.code;
  // Lower case and missing fill are read alike.
  EXPECT_EQ(ValidateTOTPWithTimestep("jbakq3syrdoz7pza", *TOTPCode(secret, step), now), step);
}

TEST(TOTP, AgreesWithOathtool) {
  if (testutil::CommandOutput("command -v oathtool").empty()) {
    LANTIX_MISSING_PEER() << "oathtool is missing";
  }
  auto key = GenerateTOTPKey(kTOTPIssuer, "alice");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Secret.size(), 32u);
  std::string code = testutil::CommandOutput("oathtool --totp -b " + key->Secret);
  // Six digits and the newline.
  ASSERT_EQ(code.size(), 7u) << code;
  // If a new step begins between oathtool's run and this check, the code is one step old and still
  // accepted.
  EXPECT_TRUE(ValidateTOTPWithTimestep(key->Secret, code.substr(0, 6)));
}

TEST(TOTP, KeyURI) {
  EXPECT_EQ(TOTPKeyURI("Lantix", "alice", "ABC"),
            "otpauth://totp/Lantix:alice?algorithm=SHA1&digits=6&issuer=Lantix&period=30&secret=ABC");
  EXPECT_EQ(TOTPKeyURI("My Org", "j doe?", "ABC"),
            "otpauth://totp/My%20Org:j%20doe%3F?algorithm=SHA1&digits=6&issuer=My%20Org&period=30&secret=ABC");
}

TEST(TOTP, QRImageDecodesBackToTheURI) {
  auto key = GenerateTOTPKey(kTOTPIssuer, "administrator");
  auto uri = TOTPQRDataURI(key->URI);
  ASSERT_TRUE(uri) << uri.error().message();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(uri->starts_with(prefix));
  auto png = DecodeBase64(uri->substr(prefix.size()));
  ASSERT_TRUE(png);
  // The fields read below end at byte 24: 8 of signature, 4 of chunk length, 4 of chunk type, then
  // 4 each for width and height.
  ASSERT_GT(png->size(), 24u);
  // The IHDR chunk: width and height 220.
  EXPECT_EQ(((*png)[16] << 24 | (*png)[17] << 16 | (*png)[18] << 8 | (*png)[19]), 220);
  EXPECT_EQ(((*png)[20] << 24 | (*png)[21] << 16 | (*png)[22] << 8 | (*png)[23]), 220);
  if (testutil::CommandOutput("command -v zbarimg").empty()) {
    LANTIX_MISSING_PEER() << "zbarimg is missing";
  }
  std::string path = ::testing::TempDir() + "/totp_qr.png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  // This covers the whole path, since the reader must recover the exact URI from the pixels; it
  // adds a newline of its own.
  EXPECT_EQ(testutil::CommandOutput("zbarimg --quiet --raw " + path), key->URI + "\n");
}

TEST(RecoveryCodes, FormAndNormalisation) {
  int hashed = 0;
  auto codes = GenerateRecoveryCodes([&](std::string_view text, int cost) -> Result<std::string> {
    EXPECT_EQ(cost, 10);
    EXPECT_EQ(text.size(), 10u);
    ++hashed;
    // The text is kept readable behind "h:", so the loop below can tell which code each hash came
    // from.
    return "h:" + std::string(text);
  });
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->Plain.size(), 10u);
  EXPECT_EQ(hashed, 10);
  for (size_t i = 0; i < 10; ++i) {
    const std::string& p = codes->Plain[i];
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[5], '-');
    EXPECT_EQ(p.find_first_not_of(std::string(kRecoveryAlphabet) + "-"), std::string::npos);
    // Normalising the displayed code must give back exactly the text that was hashed, or no stored
    // code could be matched.
    EXPECT_EQ(codes->Hashes[i], "h:" + NormalizeRecoveryCode(p));
  }
  EXPECT_EQ(NormalizeRecoveryCode("  abcde-fgh2k \n"), "ABCDEFGH2K");
  EXPECT_EQ(NormalizeRecoveryCode("AB-CD--EFGH2K"), "ABCDEFGH2K");
  auto failing = GenerateRecoveryCodes([](std::string_view, int) -> Result<std::string> {
    return Fail(Code::kInternal, "boom");
  });
  ASSERT_FALSE(failing);
  // The first hashing failure ends the whole generation, and the cause stays in the message behind
  // the added context.
  EXPECT_EQ(failing.error().message(), "hash recovery code: boom");
}

}  // namespace
}  // namespace lantix::auth
