/*
 * Runs the store's account and refresh token operations against a real Postgres database and
 * checks both the returned Status and the rows left behind. Many of the tests are tables of cases:
 * a lambda makes the store call, then one loop compares the result, reading back through the store
 * or with raw SQL through One. The account table is shared with rows the tests did not create, so
 * names come from Unique and totals are measured, not assumed. The race tests release their
 * threads from a barrier and read the results only after those threads have joined.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <functional>
#include <thread>

#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

class UserStoreTest : public IdentityFixture {};

TEST_F(UserStoreTest, CreateAndRead) {
  AppUser u = NewUser("engineer");
  EXPECT_FALSE(u.ID.empty());
  EXPECT_NE(u.CreatedAt, Time{});
  // Equal stamps mark a row that has not been written since its creation.
  EXPECT_EQ(u.CreatedAt, u.UpdatedAt);

  auto got = store_->GetUser(bg_, u.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Username, u.Username);
  EXPECT_EQ(got->DisplayName, u.DisplayName);
  EXPECT_EQ(got->Role, "engineer");
  EXPECT_EQ(got->AuthSource, "local");
  EXPECT_TRUE(got->IsActive);
  EXPECT_FALSE(got->ForcePasswordChange);
  EXPECT_FALSE(got->MFAEnabled);
  EXPECT_EQ(got->PasswordHash, "") << "only the login read returns the hash";
  EXPECT_FALSE(got->SCIMExternalID);
  EXPECT_FALSE(got->SCIMManaged);

  auto login = store_->GetUserByUsername(bg_, u.Username);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->PasswordHash, FakeHash());
  EXPECT_EQ(login->ID, u.ID);

  // Case-sensitive: another case is another name.
  std::string upper = u.Username;
  // The lookup below must miss, so this relies on generated usernames not already beginning with a
  // capital U.
  upper[0] = 'U';
  auto other = store_->GetUserByUsername(bg_, upper);
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsNotFound(other.error()));
  // The prefix names the operation and the key looked up, and the wrapped error must still answer
  // to IsNotFound.
  EXPECT_TRUE(other.error().message().starts_with("get user by username " + upper + ": "));

  // A well-formed UUID, so the read fails because no row has it and not because the text cannot be
  // cast to uuid.
  auto missing = store_->GetUser(bg_, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_TRUE(missing.error().message().starts_with("get user 00000000-0000-4000-8000-000000000000: "));

  // The MFA flag follows a confirmed factor only.
  UserMFA m{.UserID = u.ID, .Secret = "JBFHX9CSUMMI2IFV"};
  ASSERT_TRUE(store_->UpsertUserMFA(bg_, m));
  EXPECT_FALSE(store_->GetUser(bg_, u.ID)->MFAEnabled);
  ASSERT_TRUE(store_->ConfirmUserMFA(bg_, u.ID, {}, 1));
  EXPECT_TRUE(store_->GetUser(bg_, u.ID)->MFAEnabled);
  auto list = store_->ListUsers(bg_);
  ASSERT_TRUE(list);
  bool found = false;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) {
      // Strictly less, so an account listed twice fails as well as a wrong sort. The comparison is
      // byte-wise, and the order the database returns has to agree with it for the names present.
      EXPECT_LT((*list)[i - 1].Username, (*list)[i].Username);
    }
    if ((*list)[i].ID == u.ID) {
      found = true;
      EXPECT_TRUE((*list)[i].MFAEnabled);
    }
  }
  EXPECT_TRUE(found);
}

// The authentication version moves on with every change that must end the account's
// open access, and with nothing else.
TEST_F(UserStoreTest, AuthVersionMovesOnWithWhatEndsAccess) {
  // change receives the account by reference and may edit it before writing it back. moves is the
  // expected difference in AuthVersion: 1 where open access must end, 0 where it must go on.
  struct Case {
    const char* name;
    std::function<Status(Store&, AppUser&)> change;
    int64_t moves;
  } cases[] = {
      {"a new role", [](Store& st, AppUser& u) { u.Role = "operator"; return st.UpdateUser(Context::Background(), u); },
       1},
      {"deactivation",
       [](Store& st, AppUser& u) { u.IsActive = false; return st.UpdateUser(Context::Background(), u); }, 1},
      {"a new password",
       [](Store& st, AppUser& u) { return st.UpdateUserPassword(Context::Background(), u.ID, "$2b$04$other"); }, 1},
      {"deactivation by provider clean-up",
       [](Store& st, AppUser& u) { return st.SetUserActive(Context::Background(), u.ID, false); }, 1},
      {"one session revoked",
       [](Store& st, AppUser& u) {
         UserSession s{.UserID = u.ID, .IPAddress = "127.0.0.1"};
         // The session has to exist before it can be revoked, and its ID is read from the record
         // after this call. The case expects 1 for both calls together, so creating a session must
         // not move the version itself.
         if (auto c = st.CreateUserSession(Context::Background(), s); !c) return c;
         return st.RevokeUserSession(Context::Background(), s.ID);
       },
       1},
      {"every session revoked, none live",
       [](Store& st, AppUser& u) { return st.RevokeUserSessions(Context::Background(), u.ID); }, 1},
      {"an explicit bump (logout)",
       [](Store& st, AppUser& u) { return st.BumpUserAuthVersion(Context::Background(), u.ID); }, 1},
      {"a rename",
       [](Store& st, AppUser& u) { u.Username += "-renamed"; return st.UpdateUser(Context::Background(), u); }, 0},
      {"a new display name",
       [](Store& st, AppUser& u) { u.DisplayName = "Someone Else"; return st.UpdateUser(Context::Background(), u); },
       0},
      {"the same role again", [](Store& st, AppUser& u) { return st.UpdateUser(Context::Background(), u); }, 0},
      {"a forced password change", [](Store& st, AppUser& u) { return st.SetForcePasswordChange(Context::Background(), u.ID); },
       0},
  };
  for (const auto& c : cases) {
    // A fresh account for each case, so the version starts at 0 and no earlier change carries
    // over.
    AppUser u = NewUser("engineer");
    auto before = store_->GetUserAuthState(bg_, u.ID);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->AuthVersion, 0) << c.name;
    EXPECT_TRUE(before->IsActive);
    EXPECT_EQ(before->Role, "engineer");
    ASSERT_TRUE(c.change(*store_, u)) << c.name;
    auto after = store_->GetUserAuthState(bg_, u.ID);
    ASSERT_TRUE(after) << c.name;
    // A changed role takes the version from 0 to 1, a difference of 1; a rename leaves it at 0, a
    // difference of 0. An operation that bumped twice would fail here too.
    EXPECT_EQ(after->AuthVersion - before->AuthVersion, c.moves) << c.name;
  }
  auto missing = store_->GetUserAuthState(bg_, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // Unlike the read above, a bump for an account that does not exist counts as success.
  EXPECT_TRUE(store_->BumpUserAuthVersion(bg_, "00000000-0000-4000-8000-000000000000"));
}

TEST_F(UserStoreTest, CreateEdgeCases) {
  // An empty source asks for the default. stored_hash is compared only when ok is true, since a
  // refused account has no row.
  struct Case {
    const char* name;
    std::string hash, source, role;
    bool ok;
    std::string stored_hash;  // "<null>" for NULL
  } cases[] = {
      {"local without hash", "", "", "operator", false, ""},
      {"oidc without hash", "", "oidc", "operator", true, "<null>"},
      {"local with hash", FakeHash(), "", "admin", true, FakeHash()},
      {"unknown role", FakeHash(), "local", "root", false, ""},
      {"unknown source", "", "kerberos", "operator", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inactive, so the admin case does not add an active administrator to the table.
    AppUser u{.Username = Unique("edge"), .PasswordHash = c.hash, .Role = c.role,
              .AuthSource = c.source, .IsActive = false};
    auto st = store_->CreateUser(bg_, u);
    // Checked before the outcome because the default is filled in even when creation fails: the
    // first case has an empty source and no hash, is refused, and still leaves "local" in the
    // record.
    EXPECT_EQ(u.AuthSource, c.source.empty() ? "local" : c.source) << "filled in the caller's record";
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (!c.ok) {
      EXPECT_TRUE(st.error().message().starts_with("create user: ")) << st.error().message();
      continue;
    }
    // This account was not made by NewUser, so the test adds its id to the fixture's list itself.
    users_.push_back(u.ID);
    // One gives "<null>" for NULL, which tells a missing hash from an empty string: the oidc
    // account must store NULL.
    EXPECT_EQ(One("SELECT password_hash FROM app_user WHERE id = $1::uuid", Args(u.ID)),
              c.stored_hash);
  }
  AppUser dup = NewUser();
  // Valid apart from the username, so the taken name is the only reason left for the refusal.
  AppUser again{.Username = dup.Username, .PasswordHash = FakeHash(), .Role = "operator"};
  auto st = store_->CreateUser(bg_, again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kDuplicate)) << st.error().message();
}

TEST_F(UserStoreTest, PaginationNormalisesThePage) {
  // 105 rows make sure the table holds more than the 100 records of a default page. The oidc
  // source lets them be inserted without a password hash.
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO app_user (username, role, auth_source) "
                           "SELECT 'page-' || g, 'operator', 'oidc' FROM generate_series(1, 105) g"));
  auto cleanup = [&] { (void)store_->Exec(bg_, "DELETE FROM app_user WHERE username LIKE 'page-%'"); };
  // Counts the whole table, as other accounts may be present; the expectations below are worked
  // out from this number.
  int64_t total = std::stoll(One("SELECT count(*)::text FROM app_user", Args()));
  // want is the number of records returned. A limit of 0 becomes 100; a limit of 5000 is cut to
  // 1000, so a table of 105 rows gives min(105, 1000) = 105. An offset of -7 counts as 0, and an
  // offset two short of the total leaves 2 of the 10 asked for.
  struct Case {
    int64_t limit, offset;
    size_t want;
  } cases[] = {
      {0, 0, 100},
      {5000, 0, static_cast<size_t>(std::min<int64_t>(total, 1000))},
      {3, -7, 3},
      {10, total - 2, 2},
  };
  for (const auto& c : cases) {
    auto page = store_->ListUsersPaginated(bg_, {c.limit, c.offset});
    ASSERT_TRUE(page) << page.error().message();
    // Total covers the whole table whatever the page, so a page of 3 still reports every account.
    EXPECT_EQ(page->Total, total);
    EXPECT_EQ(page->Records.size(), c.want) << c.limit << "/" << c.offset;
  }
  auto first = store_->ListUsersPaginated(bg_, {3, 0});
  auto negative = store_->ListUsersPaginated(bg_, {3, -7});
  ASSERT_TRUE(first && negative);
  // The size alone would not show where the page began; equal ids in equal places prove that
  // offset -7 starts at the first row.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first->Records[i].ID, negative->Records[i].ID);
  }
  cleanup();
}

TEST_F(UserStoreTest, WritesByIDReportAMissingAccount) {
  AppUser u = NewUser();
  const std::string missing = "00000000-0000-4000-8000-00000000abcd";
  // The cases share one account and run in this order: clearing the forced change undoes the case
  // before it, and so does setting the account active, so those writes have something to change.
  // op takes the id so that the same write can be tried on a missing account. column is an SQL
  // expression, cast to text where needed because One returns a string.
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> op;
    std::string column, want;  // column checked after the write on `u`
  } cases[] = {
      {"update password", [&](auto& id) { return store_->UpdateUserPassword(bg_, id, "$2b$new"); },
       "password_hash", "$2b$new"},
      {"set force", [&](auto& id) { return store_->SetForcePasswordChange(bg_, id); },
       "force_password_change::text", "true"},
      {"clear force", [&](auto& id) { return store_->ClearForcePasswordChange(bg_, id); },
       "force_password_change::text", "false"},
      {"set inactive", [&](auto& id) { return store_->SetUserActive(bg_, id, false); },
       "is_active::text", "false"},
      {"set active", [&](auto& id) { return store_->SetUserActive(bg_, id, true); },
       "is_active::text", "true"},
      {"external id", [&](auto& id) { return store_->SetUserExternalID(bg_, id, "ext-1"); },
       "scim_external_id", "ext-1"},
      {"scim provider", [&](auto& id) { return store_->SetUserSCIMProvider(bg_, id, ""); },
       "scim_managed::text", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so each write has to move updated_at by itself.
    std::string before = One("SELECT updated_at::text FROM app_user WHERE id = $1::uuid", Args(u.ID));
    auto st = c.op(u.ID);
    ASSERT_TRUE(st) << st.error().message();
    // A column expression cannot be a bound parameter, so it is formatted into the query from the
    // fixed table above; the id is still bound.
    EXPECT_EQ(One(fmt::format("SELECT {} FROM app_user WHERE id = $1::uuid", c.column), Args(u.ID)),
              c.want);
    EXPECT_NE(One("SELECT updated_at::text FROM app_user WHERE id = $1::uuid", Args(u.ID)), before);
    auto miss = c.op(missing);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().message(), "user not found: " + missing);
    EXPECT_TRUE(IsNotFound(miss.error()));
  }
  // The password write touches nothing else.
  EXPECT_EQ(One("SELECT auth_source FROM app_user WHERE id = $1::uuid", Args(u.ID)), "local");

  auto del = store_->DeleteUser(bg_, missing);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "user not found: " + missing);
  auto upd = store_->UpdateUser(bg_, AppUser{.ID = missing, .Username = "x", .Role = "operator"});
  ASSERT_FALSE(upd);
  // UpdateUser reads the account before it writes, so a missing one fails in that read and carries
  // its prefix instead of the plain message of the other writes.
  EXPECT_TRUE(upd.error().message().starts_with("get user for update: ")) << upd.error().message();
  EXPECT_TRUE(IsNotFound(upd.error()));

  // Deleting removes the account and its refresh tokens.
  RefreshToken t{.UserID = u.ID, .TokenHash = Unique("th"), .Family = u.ID, .ExpiresAt = Now()};
  ASSERT_TRUE(store_->CreateRefreshToken(bg_, t));
  ASSERT_TRUE(store_->DeleteUser(bg_, u.ID));
  // Counted in the table itself, because a lookup by hash can also fail for reasons other than the
  // row being gone.
  EXPECT_EQ(One("SELECT count(*)::text FROM refresh_token WHERE user_id = $1::uuid", Args(u.ID)), "0");
  EXPECT_FALSE(store_->GetUser(bg_, u.ID));
}

TEST_F(UserStoreTest, TheLastActiveAdministratorStays) {
  AppUser a = NewUser("admin");
  // An inactive administrator must not count as the one who remains: the refusals below have to
  // hold although this row exists.
  AppUser inactive = NewUser("admin", false);
  OnlyActiveAdmins({a.ID});
  struct Case {
    const char* name;
    std::function<Status()> op;
    bool refused;
  } cases[] = {
      {"demote to engineer",
       [&] { AppUser x = a; x.Role = "engineer"; return store_->UpdateUser(bg_, x); }, true},
      {"deactivate by update",
       [&] { AppUser x = a; x.IsActive = false; return store_->UpdateUser(bg_, x); }, true},
      {"deactivate", [&] { return store_->SetUserActive(bg_, a.ID, false); }, true},
      {"delete", [&] { return store_->DeleteUser(bg_, a.ID); }, true},
      {"rename", [&] { AppUser x = a; x.Username = Unique("renamed"); return store_->UpdateUser(bg_, x); },
       false},
      {"deactivate an inactive admin",
       [&] { AppUser x = inactive; x.IsActive = false; x.Role = "operator"; return store_->UpdateUser(bg_, x); },
       false},
      {"switch on another", [&] { return store_->SetUserActive(bg_, inactive.ID, true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a as the sole active administrator, whatever the previous case changed. It comes
    // before the snapshot so that its own writes are not taken for those of the case.
    OnlyActiveAdmins({a.ID});
    // updated_at is part of the snapshot, so a refused operation may not even touch the row's time
    // stamp.
    std::string before = One("SELECT row(role, is_active, updated_at)::text FROM app_user WHERE id = $1::uuid",
                             Args(a.ID));
    auto st = c.op();
    if (c.refused) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsError(st.error(), ErrLastActiveAdmin()));
      EXPECT_EQ(st.error().message(), "cannot remove the last active admin");
      EXPECT_EQ(One("SELECT row(role, is_active, updated_at)::text FROM app_user WHERE id = $1::uuid",
                    Args(a.ID)),
                before);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    EXPECT_GE(ActiveAdmins(), 1);
  }
  // With a second active administrator the first may go.
  AppUser b = NewUser("admin");
  OnlyActiveAdmins({a.ID, b.ID});
  AppUser demoted = a;
  demoted.Role = "operator";
  EXPECT_TRUE(store_->UpdateUser(bg_, demoted));
  EXPECT_EQ(store_->GetUser(bg_, a.ID)->Role, "operator");
}

// Two transactions that each remove a different one of two active administrators,
// at the same moment on separate connections: exactly one succeeds.
TEST_F(UserStoreTest, ConcurrentRemovalsLeaveOneAdministrator) {
  struct Kind {
    const char* name;
    std::function<Status(const AppUser&)> op;
  } kinds[] = {
      {"demote", [&](const AppUser& u) { AppUser x = u; x.Role = "engineer"; return store_->UpdateUser(bg_, x); }},
      {"deactivate", [&](const AppUser& u) { return store_->SetUserActive(bg_, u.ID, false); }},
      {"delete", [&](const AppUser& u) { return store_->DeleteUser(bg_, u.ID); }},
  };
  for (const auto& k : kinds) {
    // Repeated because two threads may happen not to overlap in a single run; three kinds of five
    // rounds make 15 races.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
      AppUser a = NewUser("admin"), b = NewUser("admin");
      OnlyActiveAdmins({a.ID, b.ID});
      std::barrier start(2);
      Status ra, rb;
      {
        // Each thread writes only its own result, and both join at the end of this block, so ra
        // and rb can be read after it without a lock.
        std::jthread ta([&] { start.arrive_and_wait(); ra = k.op(a); });
        std::jthread tb([&] { start.arrive_and_wait(); rb = k.op(b); });
      }
      // A Status is true on success. A sum of 2 would mean that both removals went through and no
      // administrator is left; 0 would mean that each blocked the other.
      int ok = (ra ? 1 : 0) + (rb ? 1 : 0);
      EXPECT_EQ(ok, 1);
      for (const Status* r : {&ra, &rb})
        if (!*r) {
          // The loser must be refused by the administrator rule, not fail with a deadlock or
          // another database error.
          EXPECT_TRUE(IsError(r->error(), ErrLastActiveAdmin())) << r->error().message();
        }
      EXPECT_EQ(ActiveAdmins(), 1);
    }
  }
}

TEST_F(UserStoreTest, RefreshTokens) {
  AppUser u = NewUser();
  // Already an hour past its expiry, so the lookups below show that expiry does not hide a token.
  RefreshToken t{.UserID = u.ID, .TokenHash = Unique("hash"), .Family = u.ID,
                 .ExpiresAt = Now() - std::chrono::hours(1)};
  ASSERT_TRUE(store_->CreateRefreshToken(bg_, t));
  EXPECT_FALSE(t.ID.empty());
  EXPECT_FALSE(t.Used);

  // Returned whatever its expiry or used flag.
  auto got = store_->GetRefreshTokenByHash(bg_, t.TokenHash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, t.ID);
  EXPECT_EQ(got->Family, u.ID);
  ASSERT_TRUE(store_->MarkRefreshTokenUsed(bg_, t.ID));
  // Marking twice must fail with its own error, since that is how a caller tells a reused token
  // from a first use.
  auto second = store_->MarkRefreshTokenUsed(bg_, t.ID);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrRefreshTokenUsed()));
  EXPECT_EQ(second.error().message(), "mark refresh token used " + t.ID + ": refresh token already used");
  // Fetched again, because the earlier copy was read before the token was marked.
  got = store_->GetRefreshTokenByHash(bg_, t.TokenHash);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Used);

  ASSERT_TRUE(store_->SetUserActive(bg_, u.ID, false));
  auto inactive = store_->GetRefreshTokenByHash(bg_, t.TokenHash);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(), "get refresh token by hash: user is inactive");
  // Needed for the rest of the test: with the owner inactive, every lookup would fail for that
  // reason, and the checks for revoked tokens would prove nothing.
  ASSERT_TRUE(store_->SetUserActive(bg_, u.ID, true));
  auto none = store_->GetRefreshTokenByHash(bg_, "no-such-hash");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));

  // Family and user revocations, and the purge on the database's clock.
  std::string fam1 = "11111111-1111-4111-8111-" + std::string("111111111111");
  // Both tokens share fam1 while t has the user's id as its family, so revoking fam1 must leave t
  // for the checks below.
  RefreshToken a{.UserID = u.ID, .TokenHash = Unique("a"), .Family = fam1, .ExpiresAt = Now()};
  RefreshToken b{.UserID = u.ID, .TokenHash = Unique("b"), .Family = fam1, .ExpiresAt = Now()};
  ASSERT_TRUE(store_->CreateRefreshToken(bg_, a) && store_->CreateRefreshToken(bg_, b));
  ASSERT_TRUE(store_->RevokeRefreshTokenFamily(bg_, fam1));
  EXPECT_FALSE(store_->GetRefreshTokenByHash(bg_, a.TokenHash));
  EXPECT_FALSE(store_->GetRefreshTokenByHash(bg_, b.TokenHash));
  EXPECT_TRUE(store_->RevokeRefreshTokenFamily(bg_, fam1)) << "nothing left is no error";

  // t was created expired, so without this the purge would delete it and the later check that it
  // stays would fail.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE refresh_token SET expires_at = NOW() + INTERVAL '1 hour' "
                                "WHERE id = $1::uuid", Args(t.ID)));
  // Clears expired tokens that may already be in the table. The count is unknown, so only success
  // is checked.
  auto none_expired = store_->DeleteExpiredRefreshTokens(bg_);
  ASSERT_TRUE(none_expired);
  RefreshToken old{.UserID = u.ID, .TokenHash = Unique("old"), .Family = u.ID, .ExpiresAt = Now()};
  ASSERT_TRUE(store_->CreateRefreshToken(bg_, old));
  // The expiry is set from the database's clock, which the purge also uses, so a difference from
  // this machine's clock cannot matter.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE refresh_token SET expires_at = NOW() - INTERVAL '1 second' "
                                "WHERE id = $1::uuid", Args(old.ID)));
  auto purged = store_->DeleteExpiredRefreshTokens(bg_);
  ASSERT_TRUE(purged);
  // At least one, since other tokens in the table may have expired in the meantime.
  EXPECT_GE(*purged, 1);
  EXPECT_FALSE(store_->GetRefreshTokenByHash(bg_, old.TokenHash));
  EXPECT_TRUE(store_->GetRefreshTokenByHash(bg_, t.TokenHash)) << "a token still valid stays";
  auto zero = store_->DeleteExpiredRefreshTokens(bg_);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);

  ASSERT_TRUE(store_->RevokeRefreshTokensByUser(bg_, u.ID));
  // The token was still found just before, so only the revocation by user can have removed it.
  EXPECT_FALSE(store_->GetRefreshTokenByHash(bg_, t.TokenHash));
}

TEST_F(UserStoreTest, ParallelRotationsUseATokenOnce) {
  AppUser u = NewUser();
  RefreshToken t{.UserID = u.ID, .TokenHash = Unique("race"), .Family = u.ID,
                 .ExpiresAt = Now() + std::chrono::hours(1)};
  ASSERT_TRUE(store_->CreateRefreshToken(bg_, t));
  constexpr int kN = 8;
  std::barrier start(kN);
  // Sized in advance so that each thread writes its own element and the vector never reallocates
  // under them.
  std::vector<Status> results(kN);
  {
    // Leaving this block destroys the threads, which joins them, before results is read. The
    // barrier and results are declared outside it and so outlive them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each mark runs in a transaction of its own, and WithTx must hand the error back in a
        // form IsError still recognises.
        results[i] = store_->WithTx(bg_, [&](store::Store& tx) { return tx.MarkRefreshTokenUsed(bg_, t.ID); });
      });
  }
  int ok = 0;
  for (const auto& r : results) {
    if (r) ++ok;
    else {
      EXPECT_TRUE(IsError(r.error(), ErrRefreshTokenUsed())) << r.error().message();
    }
  }
  // One of the eight wins; the other seven must each have seen the token as used.
  EXPECT_EQ(ok, 1);
}

}  // namespace
}  // namespace lantix::store::postgres
