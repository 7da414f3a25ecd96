/*
 * Runs the API key, session and audit log methods of the store against a PostgreSQL database and
 * compares what they return with what raw SQL finds in the tables. The fixture supplies the store,
 * the context and new users; unique names and per-user filters keep a test's rows apart from
 * others. Within a test the steps build on each other, so later counts depend on revocations,
 * deletions and backdated times set earlier. Because other rows may exist, the numbers that cover
 * a whole table are checked as bounds, not as exact values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/store/postgres/identity_test_support.h"

namespace lantix::store::postgres {
namespace {

using testing::IdentityFixture;

class AccessStoreTest : public IdentityFixture {
 protected:
  // Stores a key and returns it with the ID the database assigned. A failed insert is reported
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  APIKey Key(const std::string& owner, const std::string& role = "operator") {
    APIKey k{.UserID = owner, .Name = Unique("key"), .KeyHash = Unique("khash"),
             .KeyPrefix = "lantix_01234567", .Role = role, .IsActive = true};
    auto st = store_->CreateAPIKey(bg_, k);
    EXPECT_TRUE(st) << st.error().message();
    return k;
  }
};

TEST_F(AccessStoreTest, APIKeys) {
  AppUser owner = NewUser("engineer");
  // The key's role differs from the owner's, so the checks below would catch the two columns being
  // swapped. k1 is stored before k2, which the newest-first check relies on.
  APIKey k1 = Key(owner.ID, "admin");
  APIKey k2 = Key(owner.ID);
  EXPECT_FALSE(k1.ID.empty());
  auto got = store_->GetAPIKeyByHash(bg_, k1.KeyHash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OwnerUsername, owner.Username);
  EXPECT_EQ(got->OwnerRole, "engineer");
  EXPECT_EQ(got->Role, "admin");
  EXPECT_EQ(got->KeyHash, k1.KeyHash);
  EXPECT_FALSE(got->LastUsedAt);

  // Expired and inactive keys come back as stored; the caller judges them.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE api_key SET is_active = FALSE, expires_at = NOW() - INTERVAL '1 day' "
                                "WHERE id = $1::uuid", Args(k2.ID)));
  got = store_->GetAPIKeyByHash(bg_, k2.KeyHash);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->IsActive);
  EXPECT_TRUE(got->ExpiresAt);

  // A deactivated owner hides the key from the lookup, not from the lists.
  ASSERT_TRUE(store_->SetUserActive(bg_, owner.ID, false));
  auto hidden = store_->GetAPIKeyByHash(bg_, k1.KeyHash);
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(IsNotFound(hidden.error()));
  EXPECT_TRUE(hidden.error().message().starts_with("get API key by hash: "));
  auto mine = store_->ListAPIKeysByUser(bg_, owner.ID);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, k2.ID) << "newest first";
  EXPECT_EQ((*mine)[0].KeyHash, "") << "lists carry no hash";
  // Index 1 is k1, which has not been used and has no expiry; its JSON must leave out the unset
  // times, the hash and the owner's role.
  nlohmann::ordered_json j = (*mine)[1];
  EXPECT_FALSE(j.contains("last_used_at"));
  EXPECT_FALSE(j.contains("expires_at"));
  EXPECT_FALSE(j.contains("key_hash"));
  EXPECT_FALSE(j.contains("owner_role"));

  ASSERT_TRUE(store_->UpdateAPIKeyLastUsed(bg_, k1.ID));
  EXPECT_NE(One("SELECT last_used_at FROM api_key WHERE id = $1::uuid", Args(k1.ID)), "<null>");
  // No key has this ID; the update still succeeds because it does not check the row count.
  EXPECT_TRUE(store_->UpdateAPIKeyLastUsed(bg_, "00000000-0000-4000-8000-0000000000aa"));

  // Both keys break a rule of the table: k1's hash is already taken, and "root" is not an accepted
  // role. k1 must still exist at this point, so its deletion comes after.
  struct Bad {
    const char* name;
    APIKey key;
  } bad[] = {
      {"duplicate hash", {.UserID = owner.ID, .Name = "d", .KeyHash = k1.KeyHash, .KeyPrefix = "p", .Role = "operator"}},
      {"unknown role", {.UserID = owner.ID, .Name = "r", .KeyHash = Unique("r"), .KeyPrefix = "p", .Role = "root"}},
  };
  for (auto& b : bad) {
    auto st = store_->CreateAPIKey(bg_, b.key);
    ASSERT_FALSE(st) << b.name;
    EXPECT_TRUE(st.error().message().starts_with("create API key: ")) << st.error().message();
  }

  // Only k1 goes here, so the owner's later deletion has k2 left to take with it; the final count
  // of 0 shows that it did.
  ASSERT_TRUE(store_->DeleteAPIKey(bg_, k1.ID));
  auto twice = store_->DeleteAPIKey(bg_, k1.ID);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "API key not found: " + k1.ID);
  // Deleting the owner deletes the keys.
  ASSERT_TRUE(store_->DeleteUser(bg_, owner.ID));
  EXPECT_EQ(One("SELECT count(*)::text FROM api_key WHERE user_id = $1::uuid", Args(owner.ID)), "0");
}

TEST_F(AccessStoreTest, Sessions) {
  AppUser u = NewUser(), v = NewUser();
  // No address and no provider: both are stored as NULL, and the JSON below leaves them out.
  UserSession pw{.UserID = u.ID, .IPAddress = "", .UserAgent = "curl/8"};
  ASSERT_TRUE(store_->CreateUserSession(bg_, pw));
  UserSession sso{.UserID = u.ID, .IPAddress = "2001:db8::7", .UserAgent = "", .AuthProvider = "corp-idp"};
  ASSERT_TRUE(store_->CreateUserSession(bg_, sso));
  UserSession other{.UserID = v.ID, .IPAddress = "127.0.0.1"};
  ASSERT_TRUE(store_->CreateUserSession(bg_, other));
  UserSession bad{.UserID = u.ID, .IPAddress = "not-an-address"};
  auto refused = store_->CreateUserSession(bg_, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("create user session: "));
  EXPECT_EQ(One("SELECT ip_address FROM user_session WHERE id = $1::uuid", Args(pw.ID)), "<null>");

  auto mine = store_->ListUserSessions(bg_, {.UserID = u.ID});
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->size(), 2u);
  for (const auto& s : *mine) {
    EXPECT_EQ(s.Username, u.Username);
    nlohmann::ordered_json j = s;
    if (s.ID == pw.ID) {
      EXPECT_FALSE(j.contains("ip_address"));
      EXPECT_FALSE(j.contains("auth_provider"));
    } else {
      EXPECT_EQ(s.IPAddress, "2001:db8::7");
      EXPECT_EQ(s.AuthProvider, "corp-idp");
    }
  }
  ASSERT_TRUE(store_->RevokeUserSession(bg_, pw.ID));
  // Kept to show that the second, refused revocation leaves the first time in place.
  std::string revoked_at = One("SELECT revoked_at::text FROM user_session WHERE id = $1::uuid", Args(pw.ID));
  auto again = store_->RevokeUserSession(bg_, pw.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "session not found or already revoked");
  EXPECT_EQ(One("SELECT revoked_at::text FROM user_session WHERE id = $1::uuid", Args(pw.ID)), revoked_at);
  std::string seen = One("SELECT last_seen::text FROM user_session WHERE id = $1::uuid", Args(pw.ID));
  auto touch = store_->UpdateSessionLastSeen(bg_, pw.ID);
  ASSERT_FALSE(touch);
  EXPECT_EQ(touch.error().message(), "session not found or revoked");
  EXPECT_EQ(One("SELECT last_seen::text FROM user_session WHERE id = $1::uuid", Args(pw.ID)), seen);
  EXPECT_TRUE(store_->UpdateSessionLastSeen(bg_, sso.ID));
  EXPECT_EQ(*store_->GetUserSessionOwner(bg_, pw.ID), u.ID) << "answers for a revoked session";
  EXPECT_TRUE(IsNotFound(store_->GetUserSessionOwner(bg_, "00000000-0000-4000-8000-0000000000ab").error()));

  // pw is revoked by now, which leaves sso as u's one active session.
  auto active = store_->ListUserSessions(bg_, {.UserID = u.ID, .ActiveOnly = true});
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].ID, sso.ID);
  // Without a UserID this covers every account, so sessions of others may appear and only the
  // Revoked flag is checked.
  auto all_active = store_->ListUserSessions(bg_, {.ActiveOnly = true});
  ASSERT_TRUE(all_active);
  for (const auto& s : *all_active) {
    EXPECT_FALSE(s.Revoked);
  }

  ASSERT_TRUE(store_->RevokeUserSessions(bg_, u.ID));
  EXPECT_TRUE(store_->RevokeUserSessions(bg_, u.ID)) << "no live session left is no error";
  EXPECT_TRUE(store_->ListUserSessions(bg_, {.UserID = u.ID, .ActiveOnly = true})->empty());

  // Idle for 91 days goes, 89 days stays, revoked or not.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE user_session SET last_seen = NOW() - INTERVAL '91 days' WHERE id = $1::uuid", Args(pw.ID)));
  // Both sessions are revoked by now, so last_seen alone decides: with a limit of 90 days, pw goes
  // and sso stays, which gives the count of 1.
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE user_session SET last_seen = NOW() - INTERVAL '89 days' WHERE id = $1::uuid", Args(sso.ID)));
  auto n = store_->DeleteExpiredUserSessions(bg_, 90);
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1);
  EXPECT_EQ(One("SELECT count(*)::text FROM user_session WHERE id = ANY($1::uuid[])",
                Args(std::vector<std::string>{pw.ID, sso.ID})),
            "1");
}

// Stores 510 sessions one second apart, 10 more than the limit. The list must hold 500 of them,
// with last_seen never rising from one row to the next.
TEST_F(AccessStoreTest, SessionListIsCappedAt500) {
  AppUser u = NewUser();
  ASSERT_TRUE(store_->Exec(bg_,
                           "INSERT INTO user_session (user_id, last_seen) "
                           "SELECT $1::uuid, NOW() - g * INTERVAL '1 second' FROM generate_series(1, 510) g",
                           Args(u.ID)));
  auto list = store_->ListUserSessions(bg_, {.UserID = u.ID});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  for (size_t i = 1; i < list->size(); ++i) {
    EXPECT_GE((*list)[i - 1].LastSeen, (*list)[i].LastSeen);
  }
}

TEST_F(AccessStoreTest, AuditLog) {
  AppUser u = NewUser();
  // A unique action lets the totals below be exact even when the log holds other entries.
  std::string action = Unique("act");
  // The entries differ in what is absent: the first has no entity ID and a null detail, the second
  // an empty object and no address, the third no user.
  struct Entry {
    std::optional<std::string> user;
    std::string entity_id, ip;
    nlohmann::json detail;
  } entries[] = {
      {u.ID, "", "127.0.0.1", nullptr},
      {u.ID, "dev-1", "", nlohmann::json::object()},
      {std::nullopt, "dev-2", "::1", {{"k", "v"}}},
  };
  std::vector<AuditLog> written;
  for (const auto& e : entries) {
    AuditLog a{.UserID = e.user, .Username = e.user ? u.Username : "system", .Action = action,
               .EntityType = "device", .EntityID = e.entity_id, .Detail = e.detail, .IPAddress = e.ip};
    ASSERT_TRUE(store_->InsertAuditLog(bg_, a));
    EXPECT_FALSE(a.ID.empty());
    written.push_back(a);
  }
  // A null detail and an empty object must stay apart in the table: NULL for the first, {} for the
  // second.
  EXPECT_EQ(One("SELECT detail::text FROM audit_log WHERE id = $1::uuid", Args(written[0].ID)), "<null>");
  EXPECT_EQ(One("SELECT detail::text FROM audit_log WHERE id = $1::uuid", Args(written[1].ID)), "{}");
  // Carries the same action, so the total of 3 below also shows that the refused entry was not
  // stored.
  AuditLog bad{.Username = "x", .Action = action, .EntityType = "device", .IPAddress = "999.1.1.1"};
  auto refused = store_->InsertAuditLog(bg_, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("insert audit log: "));

  auto page = store_->ListAuditLogs(bg_, {.Action = action});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Total, 3);
  ASSERT_EQ(page->Records.size(), 3u);
  EXPECT_EQ(page->Records[0].ID, written[2].ID) << "newest first";
  // Newest first puts the first entry written at index 2; its empty entity ID and null detail are
  // left out of the JSON.
  nlohmann::ordered_json first = page->Records[2];
  EXPECT_FALSE(first.contains("entity_id"));
  EXPECT_FALSE(first.contains("detail"));
  EXPECT_EQ(first["ip_address"], "127.0.0.1");
  EXPECT_EQ(page->Records[0].Detail, (nlohmann::json{{"k", "v"}}));
  EXPECT_FALSE(page->Records[0].UserID);

  // total counts the matches before paging, rows what the page holds. With three matches, limit 1
  // gives 3 and 1, and offset 2 also leaves 1 row. An offset of -5 acts as 0. From and To both
  // include the boundary, so setting both to the second entry's time finds exactly that one.
  struct Case {
    const char* name;
    AuditLogFilter filter;
    int64_t total;
    size_t rows;
  } cases[] = {
      {"user", {.UserID = u.ID, .Action = action}, 2, 2},
      {"entity type", {.EntityType = "nothing-here", .Action = action}, 0, 0},
      {"limit", {.Action = action, .Limit = 1}, 3, 1},
      {"offset", {.Action = action, .Offset = 2}, 3, 1},
      {"negative offset", {.Action = action, .Offset = -5}, 3, 3},
      {"inclusive from", {.Action = action, .From = written[1].CreatedAt}, 2, 2},
      {"inclusive to", {.Action = action, .To = written[1].CreatedAt}, 2, 2},
      {"exact moment", {.Action = action, .From = written[1].CreatedAt, .To = written[1].CreatedAt}, 1, 1},
  };
  for (const auto& c : cases) {
    auto got = store_->ListAuditLogs(bg_, c.filter);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Total, c.total) << c.name;
    EXPECT_EQ(got->Records.size(), c.rows) << c.name;
  }
  auto unfiltered = store_->ListAuditLogs(bg_, {});
  ASSERT_TRUE(unfiltered);
  EXPECT_LE(unfiltered->Records.size(), 50u);
  EXPECT_GE(unfiltered->Total, 3);

  // The entry outlives its user and keeps the name.
  ASSERT_TRUE(store_->DeleteUser(bg_, u.ID));
  auto after = store_->ListAuditLogs(bg_, {.Action = action});
  ASSERT_TRUE(after);
  for (const auto& e : after->Records) {
    EXPECT_FALSE(e.UserID);
  }
  EXPECT_EQ(after->Records[2].Username, u.Username);

  ASSERT_TRUE(store_->Exec(bg_, "UPDATE audit_log SET created_at = NOW() - INTERVAL '91 days' WHERE id = $1::uuid", Args(written[0].ID)));
  ASSERT_TRUE(store_->Exec(bg_, "UPDATE audit_log SET created_at = NOW() - INTERVAL '89 days' WHERE id = $1::uuid", Args(written[1].ID)));
  auto n = store_->DeleteExpiredAuditLogs(bg_, 90);
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1);
  // Of the three entries, the one aged 91 days is gone; the one aged 89 days and the recent one
  // stay.
  EXPECT_EQ(store_->ListAuditLogs(bg_, {.Action = action})->Total, 2);
  (void)store_->Exec(bg_, "DELETE FROM audit_log WHERE action = $1", Args(action));
}

// An entry with a time of its own keeps it (one without gets the database's); a batch
// is written in order, all or none; the sign-in networks are the latest successful
// sign-in of each account and /24, an account's latest few, the latest in all, oldest
// first.
TEST_F(AccessStoreTest, AuditLogTimesBatchesAndSignInNetworks) {
  AppUser u1 = NewUser(), u2 = NewUser();
  // timestamptz holds microseconds and the clock may be finer, so times are cut to microseconds
  // before they are compared.
  const auto us = [](Time t) { return std::chrono::floor<std::chrono::microseconds>(t); };
  // Two hours back keeps each minute offset used below, up to 90, in the past.
  const Time base = us(Now() - std::chrono::hours(2));
  auto at = [&](int minutes) { return base + std::chrono::minutes(minutes); };
  // This action is neither login nor sso_login, so the entry stays out of the sign-in networks
  // checked later.
  AuditLog timed{.UserID = u1.ID, .Username = u1.Username, .Action = Unique("timed"), .EntityType = "auth",
                 .IPAddress = "10.9.0.1", .CreatedAt = at(1)};
  ASSERT_TRUE(store_->InsertAuditLog(bg_, timed));
  EXPECT_EQ(us(timed.CreatedAt), at(1));
  AuditLog now{.Username = "system", .Action = Unique("now"), .EntityType = "auth"};
  ASSERT_TRUE(store_->InsertAuditLog(bg_, now));
  EXPECT_GT(now.CreatedAt, Now() - std::chrono::minutes(5)) << "the database's time";

  auto sign_in = [&](const AppUser& u, const char* action, const char* type, const char* ip, int minutes) {
    return AuditLog{.UserID = u.ID, .Username = u.Username, .Action = action, .EntityType = type,
                    .Detail = nlohmann::json{{"n", minutes}}, .IPAddress = ip, .CreatedAt = at(minutes)};
  };
  std::vector<AuditLog> batch = {
      sign_in(u1, "login", "auth", "10.1.0.5", 10),     sign_in(u1, "login", "auth", "10.1.0.9", 20),
      sign_in(u1, "login", "auth", "10.2.0.1", 30),     sign_in(u1, "sso_login", "auth", "10.3.0.1", 40),
      sign_in(u2, "login_failed", "auth", "10.4.0.1", 50), sign_in(u2, "login", "device", "10.5.0.1", 60),
      sign_in(u2, "login", "auth", "fd00:1:2:3::9", 70),
  };
  batch[6].Detail = nlohmann::json();
  ASSERT_TRUE(store_->InsertAuditLogs(bg_, batch));
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_FALSE(batch[i].ID.empty());
    EXPECT_EQ(us(batch[i].CreatedAt), at(10 * (static_cast<int>(i) + 1))) << i;
  }
  EXPECT_EQ(One("SELECT detail::text FROM audit_log WHERE id = $1::uuid", Args(batch[6].ID)), "<null>");
  EXPECT_EQ(One("SELECT host(ip_address) || ' ' || entity_type FROM audit_log WHERE id = $1::uuid", Args(batch[5].ID)),
            "10.5.0.1 device");
  // One bad address refuses the whole batch.
  std::vector<AuditLog> bad = {sign_in(u2, "login", "auth", "10.6.0.1", 80), sign_in(u2, "login", "auth", "999.1.1.1", 90)};
  ASSERT_FALSE(store_->InsertAuditLogs(bg_, bad));
  // The first entry was valid by itself, so a count of 0 shows that nothing of the batch was kept.
  EXPECT_EQ(One("SELECT count(*) FROM audit_log WHERE host(ip_address) = '10.6.0.1'", Args()), "0");

  // The query covers all accounts, so rows of users other than u1 and u2 are filtered out here,
  // after limit has been applied.
  auto mine = [&](int per_account, int limit) {
    auto got = store_->ListSignInNetworks(bg_, per_account, limit);
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got)
        if (e.UserID == u1.ID || e.UserID == u2.ID) out.push_back(e.IPAddress + "@" + e.Username);
    return out;
  };
  const std::string a = "@" + u1.Username, b = "@" + u2.Username;
  EXPECT_EQ(mine(8, 1000), (std::vector<std::string>{"10.1.0.9" + a, "10.2.0.1" + a, "10.3.0.1" + a, "fd00:1:2:3::9" + b}))
      << "the latest of each /24 and /64; only successful sign-ins of auth";
  EXPECT_EQ(mine(2, 1000), (std::vector<std::string>{"10.2.0.1" + a, "10.3.0.1" + a, "fd00:1:2:3::9" + b}));
}

}  // namespace
}  // namespace lantix::store::postgres
