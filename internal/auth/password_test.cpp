/*
 * Exercises password hashing and checking from the outside: round trips, byte limits, cost rules,
 * NUL bytes, malformed hashes and the accepted prefixes. The last test compares results with
 * Python's bcrypt module in both directions, so an error made the same way in hashing and checking
 * would still show. Nearly all hashes use cost 4, the lowest accepted, because each further step
 * doubles the work.
 */
#include "internal/auth/password.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/testutil/testutil.h"

namespace lantix::auth {
namespace {

// The system interpreter, where the Debian packages the tests use are installed.
const std::string kPython = "/usr/bin/python3";

TEST(PasswordTest, HashesAndVerifies) {
  auto hash = HashPassword("correct horse battery staple", 4);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$04$")) << *hash;
  EXPECT_TRUE(CheckPassword(*hash, "correct horse battery staple"));
  // One character short, then one letter in another case: both near misses must fail.
  EXPECT_FALSE(CheckPassword(*hash, "correct horse battery stapl"));
  EXPECT_FALSE(CheckPassword(*hash, "Correct horse battery staple"));
  auto again = HashPassword("correct horse battery staple", 4);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash) << "two hashes of one password must have different salts";

  // No cost is passed, so this covers the default argument, 12.
  auto cost12 = BcryptHash("first-login-p4ss");
  ASSERT_TRUE(cost12);
  EXPECT_TRUE(cost12->starts_with("$2b$12$"));
}

// Runs passwords on both sides of each limit, 7 and 8 bytes, then 72 and 73. The NUL case is 9
// bytes long, so it passes the length tests and only the NUL test can refuse it.
TEST(PasswordTest, LengthBoundsCountBytes) {
  struct Case {
    std::string password;
    const Error* want;  // null: hashed
  } cases[] = {
      {std::string(7, 'a'), &ErrPasswordTooShort()},
      {std::string(8, 'a'), nullptr},
      {std::string(72, 'a'), nullptr},
      {std::string(73, 'a'), &ErrPasswordTooLong()},
      // 4 characters of 2 bytes each: 8 bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", &ErrPasswordTooShort()},
      {std::string("abcd\0efgh", 9), &ErrPasswordHasNUL()},
  };
  for (const auto& c : cases) {
    auto h = HashPassword(c.password, 4);
    if (!c.want) {
      ASSERT_TRUE(h) << c.password.size() << ": " << h.error().message();
      EXPECT_TRUE(CheckPassword(*h, c.password));
    } else {
      ASSERT_FALSE(h) << c.password.size();
      // Exact equality, not a suffix match: policy errors must come back without the "hash
      // password: " prefix.
      EXPECT_EQ(h.error().message(), c.want->message());
      EXPECT_TRUE(IsPasswordError(h.error(), *c.want));
    }
  }
  EXPECT_EQ(ErrPasswordTooShort().message(), "password must be at least 8 characters");
  EXPECT_EQ(ErrPasswordTooLong().message(), "password must not exceed 72 bytes");
}

// 2 is raised to 10, while 32 is passed on unchanged and refused by BcryptHash, whose error comes
// back wrapped.
TEST(PasswordTest, CostRules) {
  auto low = HashPassword("password1", 2);
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->starts_with("$2b$10$")) << "a cost below 4 becomes 10: " << *low;
  auto high = HashPassword("password1", 32);
  ASSERT_FALSE(high);
  EXPECT_TRUE(high.error().message().starts_with("hash password: ")) << high.error().message();
}

TEST(PasswordTest, NULBytesNeverMatch) {
  auto h = HashPassword("secretpw", 4);
  ASSERT_TRUE(h);
  // libcrypt reads up to the NUL, so without the check these would match.
  EXPECT_FALSE(CheckPassword(*h, std::string("secretpw\0", 9)));
  // The explicit length 17 is 8 bytes, the NUL and 8 more; without it the string would be built
  // only up to the NUL.
  EXPECT_FALSE(CheckPassword(*h, std::string("secretpw\0anything", 17)));
  EXPECT_TRUE(CheckPassword(*h, "secretpw"));
}

TEST(PasswordTest, MalformedHashesAreFalse) {
  auto h = HashPassword("secretpw", 4);
  ASSERT_TRUE(h);
  // The 59 and 61 character texts fail on length. The "$2x$" and "$1$" texts keep 60 characters,
  // so the prefix test must refuse them. The last one has 7 + 53 = 60 characters and a known
  // prefix, so it gets as far as crypt_r.
  std::string cases[] = {
      "",
      "!",
      h->substr(0, 59),
      *h + "x",
      "$2x$" + h->substr(4),  // the variant with the old sign-extension bug
      "$1$" + h->substr(3),
      "$2b$04$" + std::string(53, '*'),
  };
  for (const auto& c : cases) EXPECT_FALSE(CheckPassword(c, "secretpw")) << c;
}

TEST(PasswordTest, VerifiesEveryStandardVariant) {
  // "$2a$" and "$2y$" are the same computation as "$2b$" for passwords of 72 bytes or
  // less; hashes written by other bcrypt implementations must keep working.
  auto h = HashPassword("variant-check", 4);
  ASSERT_TRUE(h);
  for (std::string prefix : {"$2a$", "$2y$", "$2b$"}) {
    // Only the 4-character prefix changes; cost, salt and hash stay as computed.
    std::string v = prefix + h->substr(4);
    EXPECT_TRUE(CheckPassword(v, "variant-check")) << v;
    EXPECT_FALSE(CheckPassword(v, "variant-checK")) << v;
  }
}

TEST(PasswordTest, AgreesWithAnIndependentImplementation) {
  // Probes for the module first: if the import fails, "ok" is not printed.
  if (testutil::CommandOutput(kPython + " -c 'import bcrypt; print(\"ok\")' 2>/dev/null").find("ok") ==
      std::string::npos) {
    LANTIX_MISSING_PEER() << "python3-bcrypt is missing (scripts/deps installs it)";
  }
  auto h = HashPassword("cross-checked pw", 4);
  ASSERT_TRUE(h);
  // The hash stands in single quotes because the shell would expand its '$' signs.
  std::string out = testutil::CommandOutput(
      kPython + " -c 'import bcrypt,sys; print(bcrypt.checkpw(b\"cross-checked pw\", sys.argv[1].encode()))' '" +
      *h + "'");
  EXPECT_EQ(out, "True\n");
  // The other direction: Python hashes with a "2a" prefix and CheckPassword must accept the
  // result.
  std::string theirs = testutil::CommandOutput(
      kPython + " -c 'import bcrypt; print(bcrypt.hashpw(b\"from python pw\", bcrypt.gensalt(4, b\"2a\")).decode())'");
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  EXPECT_TRUE(theirs.starts_with("$2a$04$")) << theirs;
  EXPECT_TRUE(CheckPassword(theirs, "from python pw"));
  EXPECT_FALSE(CheckPassword(theirs, "from python pW"));
}

}  // namespace
}  // namespace lantix::auth
