/*
 * Runs the second-factor and challenge methods against a real database and checks both the
 * returned errors and the rows left behind. Each test enrols a user, opens challenges whose expiry
 * is set by SQL, calls the store, then reads the tables directly. The central rule under test is
 * that a factor and its challenge are used up together or not at all. That is tried with bad
 * factors, bad challenges and two threads racing for the same factor or the same challenge.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

class MFAStoreTest : public IdentityFixture {
 protected:
  // A user with a confirmed factor (last time step `step`, or none) and codes.
  AppUser Enrolled(std::optional<int64_t> step, std::vector<std::string> codes = {"h1", "h2"}) {
    // UpsertUserMFA writes ConfirmedAt as given, so the factor is confirmed here without a
    // separate confirm call.
    AppUser u = NewUser();
    UserMFA m{.UserID = u.ID, .Secret = "JBFHX9CSUMMI2IFV", .ConfirmedAt = Now(),
              .RecoveryCodes = std::move(codes), .LastTimestep = step};
    EXPECT_TRUE(store_->UpsertUserMFA(bg_, m));
    return u;
  }
  // The interval may be negative or zero: "-1 second" gives a challenge that has already expired,
  // and "0 seconds" one that is no longer live for any later statement, because the store requires
  // expires_at > NOW().
  std::string Challenge(const std::string& user_id, const char* valid_for = "2 minutes") {
    // This expiry only satisfies the insert; the update below overwrites it.
    MFAChallenge c{.UserID = user_id, .ExpiresAt = Now()};
    EXPECT_TRUE(store_->CreateMFAChallenge(bg_, c));
    // Expiry is set on the database's clock.
    EXPECT_TRUE(store_->Exec(bg_, "UPDATE mfa_challenge SET expires_at = NOW() + $2::interval WHERE id = $1::uuid",
                             Args(c.ID, std::string(valid_for))));
    return c.ID;
  }
  // Renders both replay-relevant columns as one string, such as "(50,[])", so a single comparison
  // before and after a call catches a change in either.
  std::string State(const std::string& user_id) {
    return One("SELECT row(last_timestep, recovery_codes)::text FROM user_mfa WHERE user_id = $1::uuid",
               Args(user_id));
  }
  // Counts the row whether or not it has expired, unlike GetMFAChallenge, so it can tell a refused
  // challenge from a deleted one.
  bool ChallengeExists(const std::string& id) {
    return One("SELECT count(*)::text FROM mfa_challenge WHERE id = $1::uuid", Args(id)) == "1";
  }
};

TEST_F(MFAStoreTest, UpsertStoresTheSecretEncipheredAndBoundToTheUser) {
  AppUser u = NewUser();
  UserMFA m{.UserID = u.ID, .Secret = "JBFHX9CSUMMI2IFV"};
  ASSERT_TRUE(store_->UpsertUserMFA(bg_, m));
  EXPECT_EQ(m.Type, "totp");
  EXPECT_NE(m.CreatedAt, Time{});
  // Reads the column directly, since GetUserMFA would already have decrypted it.
  std::string raw = One("SELECT secret FROM user_mfa WHERE user_id = $1::uuid", Args(u.ID));
  EXPECT_TRUE(raw.starts_with("enc:")) << raw;
  EXPECT_EQ(raw.find("JBSWY3DP"), std::string::npos);
  // An unset list is stored as an empty JSON array, not as NULL.
  EXPECT_EQ(One("SELECT recovery_codes::text FROM user_mfa WHERE user_id = $1::uuid", Args(u.ID)), "[]");

  auto got = store_->GetUserMFA(bg_, u.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Secret, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(got->Type, "totp");
  EXPECT_TRUE(got->RecoveryCodes.empty());
  EXPECT_FALSE(got->ConfirmedAt);
  EXPECT_FALSE(got->LastTimestep);

  // The ciphertext copied into another user's row does not open there.
  AppUser v = NewUser();
  UserMFA mv{.UserID = v.ID, .Secret = "OTHERSECRET"};
  ASSERT_TRUE(store_->UpsertUserMFA(bg_, mv));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE user_mfa SET secret = $2 WHERE user_id = $1::uuid", Args(v.ID, raw)));
  // The row now holds a ciphertext made for u under v's ID. The read itself succeeds; only the
  // secret comes back empty, and the log records the failed decryption.
  auto copied = store_->GetUserMFA(bg_, v.ID);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->Secret, "");
  EXPECT_FALSE(log_->Matching({"failed to decrypt credential"}).empty());

  // Re-enrolment replaces every column and keeps the first creation time.
  UserMFA again{.UserID = u.ID, .Secret = "NEWSECRET", .RecoveryCodes = {"x"}, .LastTimestep = 9};
  ASSERT_TRUE(store_->UpsertUserMFA(bg_, again));
  // m was filled by the first upsert and again by the second, so equal values show that the
  // conflict branch left created_at alone.
  EXPECT_EQ(again.CreatedAt, m.CreatedAt);
  got = store_->GetUserMFA(bg_, u.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Secret, "NEWSECRET");
  EXPECT_EQ(got->RecoveryCodes, std::vector<std::string>{"x"});
  EXPECT_EQ(got->LastTimestep, 9);

  // This user exists but never enrolled, which must read as not found rather than as an empty
  // factor.
  auto none = store_->GetUserMFA(bg_, NewUser().ID);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
  EXPECT_TRUE(none.error().message().starts_with("get user mfa: "));

  // Without an encryption key the secret is refused, naming the field only.
  store_->SetEncryptor(nullptr);
  UserMFA plain{.UserID = NewUser().ID, .Secret = "PLAINSECRET"};
  auto refused = store_->UpsertUserMFA(bg_, plain);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("mfa secret"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("encryption key"), std::string::npos);
  EXPECT_EQ(refused.error().message().find("PLAINSECRET"), std::string::npos);
  // Encryption comes before the insert, so the refusal leaves no row behind.
  EXPECT_EQ(One("SELECT count(*)::text FROM user_mfa WHERE user_id = $1::uuid", Args(plain.UserID)), "0");
}

TEST_F(MFAStoreTest, ConsumeTakesExactlyOneFactorOnce) {
  // Each case stores one factor and offers one step or one code. An empty offer_code means no code
  // is offered, matching how ConsumeMFAChallenge reads it. want_codes is compared only when the
  // call should succeed; a refused case is checked against the state captured before the call.
  struct Case {
    const char* name;
    std::optional<int64_t> stored_step;
    std::vector<std::string> codes;
    bool confirmed;
    std::optional<int64_t> offer_step;
    std::string offer_code;
    const Error* want;  // null: success
    std::string want_codes;  // recovery_codes afterwards on success
  } cases[] = {
      {"larger step", 100, {"h1"}, true, 101, "", nullptr, R"(["h1"])"},
      {"equal step", 100, {"h1"}, true, 100, "", &ErrMFAFactorConsumed(), ""},
      {"smaller step", 100, {"h1"}, true, 99, "", &ErrMFAFactorConsumed(), ""},
      {"first login", std::nullopt, {"h1"}, true, 5, "", nullptr, R"(["h1"])"},
      {"recovery code", 1, {"h1", "h2"}, true, std::nullopt, "h2", nullptr, R"(["h1"])"},
      {"duplicate code removes the first only", 1, {"h1", "h2", "h1"}, true, std::nullopt, "h1",
       nullptr, R"(["h2", "h1"])"},
      {"unknown code", 1, {"h1"}, true, std::nullopt, "zz", &ErrMFAFactorConsumed(), ""},
      {"pending factor by step", std::nullopt, {}, false, 5, "", &ErrMFAFactorConsumed(), ""},
      {"pending factor by code", std::nullopt, {"h1"}, false, std::nullopt, "h1", &ErrMFAFactorConsumed(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUser u = NewUser();
    // ConfirmedAt stays unset unless the case asks for it, which leaves the factor pending and so
    // unusable for a login.
    UserMFA m{.UserID = u.ID, .Secret = "S", .RecoveryCodes = c.codes, .LastTimestep = c.stored_step};
    if (c.confirmed) m.ConfirmedAt = Now();
    ASSERT_TRUE(store_->UpsertUserMFA(bg_, m));
    std::string ch = Challenge(u.ID);
    // Captured after the setup and just before the call, so any difference later comes from the
    // call itself.
    std::string before = State(u.ID);
    auto st = store_->ConsumeMFAChallenge(bg_, ch, u.ID, c.offer_step, c.offer_code);
    if (!c.want) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(ChallengeExists(ch));
      EXPECT_EQ(One("SELECT recovery_codes::text FROM user_mfa WHERE user_id = $1::uuid", Args(u.ID)),
                c.want_codes);
      // Only the step path moves last_timestep, so cases that offer a code have no step to check.
      if (c.offer_step) {
        EXPECT_EQ(One("SELECT last_timestep::text FROM user_mfa WHERE user_id = $1::uuid", Args(u.ID)),
                  std::to_string(*c.offer_step));
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsError(st.error(), *c.want)) << st.error().message();
      EXPECT_EQ(State(u.ID), before);
      EXPECT_TRUE(ChallengeExists(ch)) << "a refused factor leaves the challenge";
    }
  }
}

// The factor offered is good each time, 11 being above the stored 10 and h1 being in the list, so
// only the challenge can cause the refusal. All cases share one user: if a rollback failed, the
// next attempt would report a consumed factor instead of a consumed challenge.
TEST_F(MFAStoreTest, AFailedChallengeConsumesNothing) {
  AppUser u = Enrolled(10);
  AppUser other = NewUser();
  struct Case {
    const char* name;
    // A function rather than a ready ID, so each challenge is created when its case runs.
    std::function<std::string()> challenge;
  } cases[] = {
      {"expired", [&] { return Challenge(u.ID, "-1 second"); }},
      {"expiring now", [&] { return Challenge(u.ID, "0 seconds"); }},
      {"missing", [&] { return std::string("00000000-0000-4000-8000-0000000000cc"); }},
      {"another user's", [&] { return Challenge(other.ID); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ch = c.challenge();
    // Tries both kinds of factor, since each takes its own path before reaching the shared
    // challenge delete.
    for (auto [step, code] : {std::pair<std::optional<int64_t>, std::string>{11, ""}, {std::nullopt, "h1"}}) {
      std::string before = State(u.ID);
      auto st = store_->ConsumeMFAChallenge(bg_, ch, u.ID, step, code);
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsError(st.error(), ErrMFAChallengeConsumed())) << st.error().message();
      EXPECT_EQ(State(u.ID), before) << "the time step or code is rolled back";
    }
  }
  // Both or neither factor: refused before any row is touched.
  std::string ch = Challenge(u.ID);
  for (auto [step, code] : {std::pair<std::optional<int64_t>, std::string>{11, "h1"}, {std::nullopt, ""}}) {
    auto st = store_->ConsumeMFAChallenge(bg_, ch, u.ID, step, code);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exactly one mfa factor must be consumed");
  }
  // The same challenge served both refused calls and must still be there, as the argument check
  // comes before the transaction.
  EXPECT_TRUE(ChallengeExists(ch));
}

TEST_F(MFAStoreTest, ConfirmationAndChallenges) {
  AppUser u = NewUser();
  UserMFA m{.UserID = u.ID, .Secret = "S"};
  ASSERT_TRUE(store_->UpsertUserMFA(bg_, m));
  // A bad challenge rolls the confirmation back.
  auto bad = store_->ConfirmUserMFAChallenge(bg_, Challenge(u.ID, "-1 second"), u.ID, 7, {"c1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsError(bad.error(), ErrMFAChallengeConsumed()));
  // "<null>" is how the helper shows an SQL NULL: the factor is still pending, which is why the
  // next confirmation can succeed.
  EXPECT_EQ(One("SELECT confirmed_at FROM user_mfa WHERE user_id = $1::uuid", Args(u.ID)), "<null>");

  std::string ch = Challenge(u.ID);
  ASSERT_TRUE(store_->ConfirmUserMFAChallenge(bg_, ch, u.ID, 7, {"c1", "c2"}));
  EXPECT_FALSE(ChallengeExists(ch));
  auto got = store_->GetUserMFA(bg_, u.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ConfirmedAt);
  EXPECT_EQ(got->LastTimestep, 7);
  EXPECT_EQ(got->RecoveryCodes, (std::vector<std::string>{"c1", "c2"}));

  // Already confirmed, or no factor at all.
  auto twice = store_->ConfirmUserMFA(bg_, u.ID, {}, 8);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(IsError(twice.error(), ErrMFAFactorConsumed()));
  auto nobody = store_->ConfirmUserMFAChallenge(bg_, Challenge(u.ID), NewUser().ID, 8, {});
  // The challenge is live but belongs to u, and the new user has no factor. The factor is checked
  // first, so the error names the factor and not the challenge.
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(IsError(nobody.error(), ErrMFAFactorConsumed()));

  // Challenge reads and the purge, on the database's clock.
  std::string live = Challenge(u.ID), dead = Challenge(u.ID, "-1 second");
  EXPECT_TRUE(store_->GetMFAChallenge(bg_, live));
  // The row still exists here; it is the expiry condition in the query that hides it.
  auto expired = store_->GetMFAChallenge(bg_, dead);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsNotFound(expired.error()));
  EXPECT_TRUE(expired.error().message().starts_with("get mfa challenge: "));
  auto purged = store_->DeleteExpiredMFAChallenges(bg_);
  ASSERT_TRUE(purged);
  // At least two expired rows are waiting: dead, and the challenge from the rolled-back
  // confirmation at the top. It is a lower bound, so other expired rows in the table do no harm.
  EXPECT_GE(*purged, 2);
  EXPECT_FALSE(ChallengeExists(dead));
  EXPECT_TRUE(ChallengeExists(live));
  auto again = store_->DeleteExpiredMFAChallenges(bg_);
  ASSERT_TRUE(again);
  // The remaining challenges here were given two minutes, so a second purge finds nothing.
  EXPECT_EQ(*again, 0);

  ASSERT_TRUE(store_->SetMFATimestep(bg_, u.ID, 50));
  ASSERT_TRUE(store_->SetRecoveryCodes(bg_, u.ID, {}));
  // Both setters overwrite without conditions: the step goes from 7 to 50 and the two codes are
  // cleared.
  EXPECT_EQ(State(u.ID), "(50,[])");
  ASSERT_TRUE(store_->DeleteMFAChallenge(bg_, live));
  EXPECT_FALSE(ChallengeExists(live));
  ASSERT_TRUE(store_->DeleteUserMFA(bg_, u.ID));
  EXPECT_FALSE(store_->GetUserMFA(bg_, u.ID));
}

// A double submission of the same second-factor step: one login only.
TEST_F(MFAStoreTest, DoubleConsumptionSucceedsOnce) {
  for (bool by_code : {false, true}) {
    SCOPED_TRACE(by_code ? "recovery code" : "time step");
    AppUser u = Enrolled(10);
    // Each attempt gets its own challenge, so the factor is the only thing the two threads compete
    // for.
    std::string ch1 = Challenge(u.ID), ch2 = Challenge(u.ID);
    // Holds both threads until each has arrived, so the calls start as close together as possible.
    std::barrier start(2);
    Status r1, r2;
    auto consume = [&](const std::string& ch) {
      start.arrive_and_wait();
      return by_code ? store_->ConsumeMFAChallenge(bg_, ch, u.ID, std::nullopt, "h1")
                     : store_->ConsumeMFAChallenge(bg_, ch, u.ID, 11, "");
    };
    {
      // Both threads are joined when the block closes, so r1 and r2 are finished before they are
      // read.
      std::jthread a([&] { r1 = consume(ch1); });
      std::jthread b([&] { r2 = consume(ch2); });
    }
    EXPECT_EQ((r1 ? 1 : 0) + (r2 ? 1 : 0), 1);
    for (const Status* r : {&r1, &r2})
      if (!*r) {
        EXPECT_TRUE(IsError(r->error(), ErrMFAFactorConsumed())) << r->error().message();
      }
    // The losing attempt's challenge is still there.
    EXPECT_EQ(ChallengeExists(ch1) + ChallengeExists(ch2), 1);
  }
  // The same challenge twice with two different steps.
  AppUser u = Enrolled(10);
  // Now the challenge is shared and both steps exceed the stored 10. If 11 commits first, 12
  // passes the step check but finds the challenge gone; if 12 commits first, 11 is already too
  // small. The loser's error depends on that order, so only the number of successes is checked.
  std::string ch = Challenge(u.ID);
  std::barrier start(2);
  Status r1, r2;
  {
    std::jthread a([&] { start.arrive_and_wait(); r1 = store_->ConsumeMFAChallenge(bg_, ch, u.ID, 11, ""); });
    std::jthread b([&] { start.arrive_and_wait(); r2 = store_->ConsumeMFAChallenge(bg_, ch, u.ID, 12, ""); });
  }
  EXPECT_EQ((r1 ? 1 : 0) + (r2 ? 1 : 0), 1);
}

}  // namespace
}  // namespace lantix::store::postgres
