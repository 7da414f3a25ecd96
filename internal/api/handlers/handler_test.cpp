// The handler conventions and the user rules on a migrated database.
#include "internal/api/handlers/groups.h"
#include "internal/api/handlers/password_policy.h"
#include "internal/api/handlers/auth_handler.h"
#include "internal/api/handlers/users_handler.h"

#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/store/postgres/test_support.h"

namespace lantix::api::handlers {
namespace {

TEST(Conventions, JSONAndErrorBodies) {
  Response r;
  writeJSON(r, 200, nullptr);
  EXPECT_EQ(r.body, "[]\n");
  writeJSON(r, 201, json{{"t", "<a&b>"}});
  EXPECT_EQ(r.body, "{\"t\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(r.Status(), 201);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The last three rows have no code of their own and fall back to INTERNAL_ERROR, even 402 and
  // 422, which are client errors by their number.
  struct Case {
    int status;
    const char* code;
  } cases[] = {{400, "BAD_REQUEST"}, {401, "AUTH_REQUIRED"}, {403, "AUTH_FORBIDDEN"},
               {404, "NOT_FOUND"},   {405, "METHOD_NOT_ALLOWED"}, {409, "CONFLICT_DUPLICATE"},
               {413, "PAYLOAD_TOO_LARGE"}, {429, "RATE_LIMITED"}, {402, "INTERNAL_ERROR"}, {422, "INTERNAL_ERROR"},
               {503, "INTERNAL_ERROR"}};
  for (const auto& c : cases) {
    Response e;
    writeError(e, c.status, "m");
    auto j = json::parse(e.body);
    EXPECT_EQ(j["error"]["code"], c.code) << c.status;
    // Without a field the key is left out altogether, not sent as null or empty.
    EXPECT_FALSE(j["error"].contains("field"));
  }
  // Either sign is enough: the kDuplicate code, or PostgreSQL's unique violation state 23505 in
  // the text of an error that carries another code.
  EXPECT_TRUE(isDuplicateKeyError(Error(Code::kInternal, "x: SQLSTATE 23505")));
  EXPECT_TRUE(isDuplicateKeyError(Error(Code::kDuplicate, "taken")));
  EXPECT_FALSE(isDuplicateKeyError(Error(Code::kInternal, "boom")));
}

// Bad paging input falls back instead of failing: a limit that is missing, zero, negative or not a
// number becomes 100, one above 1000 is cut to 1000, and a negative or unreadable offset becomes
// 0.
TEST(Conventions, Pagination) {
  struct Case {
    const char* query;
    int64_t limit, offset;
  } cases[] = {{"", 100, 0},           {"limit=0", 100, 0},        {"limit=-5", 100, 0}, {"limit=abc", 100, 0},
               {"limit=5000", 1000, 0}, {"limit=7&offset=3", 7, 3}, {"offset=-1", 100, 0}, {"offset=x", 100, 0}};
  const Endpoint declared = {.holds = httpd::kStoreRead, .summary = "a list", .params = kPageParams()};
  for (const auto& c : cases) {
    Request req;
    req.query = c.query;
    auto p = parsePagination(Input(req, declared));
    EXPECT_EQ(p.limit, c.limit) << c.query;
    EXPECT_EQ(p.offset, c.offset) << c.query;
  }
}

// Runs handlers against a real PostgreSQL store. The store is shared and its rows stay from test
// to test, so each test has to pick usernames that no other test uses; the handler groups are
// built anew for each test.
class Users : public ::testing::Test {
 protected:
  // Opened by the first test's SetUp and shared by the tests after it in this process;
  // not in SetUpTestSuite, where googletest would report a failure as a skip of every
  // test of the suite.
  static void OpenStore(const std::string& admin) {
    url_ = new std::string(store::postgres::testing::MigratedDatabase(admin));
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto st = store::postgres::New(Context::Background(), *url_, logging::Logger(quiet));
    // A failed ASSERT returns from OpenStore alone, which is why SetUp wraps the call in
    // ASSERT_NO_FATAL_FAILURE. store_ then stays null, and the next test's SetUp tries again.
    ASSERT_TRUE(st) << st.error().message();
    store_ = st->release();
  }

  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin_url);
    if (!store_) {
      ASSERT_NO_FATAL_FAILURE(OpenStore(admin_url));
    }
    ASSERT_NE(store_, nullptr);
    auth::Config cfg;
    cfg.JWTSecret = "handler-test-secret-of-32-bytes!";
    // Cost 4 is the lowest bcrypt accepts; each step up doubles the work, and these tests hash
    // many passwords.
    cfg.BcryptCost = 4;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    h_ = std::make_unique<Groups>(*store_, cfg, logging::Logger(quiet));
  }

  // Writes the account straight to the store, past the handlers' checks, with the password
  // "Passw0rd!" that the tests later send as the current one. The returned record supplies the ID
  // used in claims and path parameters.
  store::AppUser MakeUser(const std::string& name, const std::string& role) {
    store::AppUser u;
    u.Username = name;
    u.PasswordHash = *auth::HashPassword("Passw0rd!", 4);
    u.Role = role;
    u.IsActive = true;
    u.AuthSource = "local";
    EXPECT_TRUE(store_->CreateUser(Context::Background(), u));
    return u;
  }

  // Calls a handler method directly, with no routing or sign-in step: the claims are put in the
  // context and the path parameters given by hand. G is deduced from the method pointer and picks
  // the group object to call it on.
  template <class G>
  Response As(const store::AppUser& caller, void (G::*fn)(Request&, Response&), std::string body,
              std::vector<std::pair<std::string, std::string>> params = {}, Context ctx = Context::Background()) {
    Request req;
    auth::Claims c;
    // The claims copy the record passed in and not the stored row, so a test can act with a token
    // whose name or role is out of date.
    c.UserID = caller.ID;
    c.Username = caller.Username;
    c.Role = caller.Role;
    req.ctx = auth::WithClaims(ctx, c);
    if (!body.empty()) req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    req.params = std::move(params);
    req.remote_addr = "127.0.0.1:9";
    Response res;
    (h_->Of<G>().*fn)(req, res);
    return res;
  }

  static inline std::string* url_ = nullptr;
  static inline store::postgres::Store* store_ = nullptr;
  std::unique_ptr<Groups> h_;
};

// Each row gives a password and the exact message expected, with nullptr for one that is accepted.
// Several broken rules are joined by "; " in a fixed order: length, capital, number, special
// character. Seventy letters plus "A1!" make 73, one past the limit, and in the accented row the
// only character that is neither letter nor digit is the trailing space.
TEST_F(Users, PasswordPolicyWithTheSeededSettings) {
  struct Case {
    std::string password;
    const char* error;
  } cases[] = {
      {"Abcdefg1", "password must contain at least one special character"},
      {"Abcdefg1!", nullptr},
      {"abcdefg1!", "password must contain at least one uppercase letter"},
      {"Abcdefgh!", "password must contain at least one number"},
      {"Ab1!", "password must be at least 8 characters"},
      {std::string(70, 'a') + "A1!", "password must not exceed 72 characters"},
      {"\xC3\x9C" "bergr\xC3\xB6\xC3\x9F" "e1 ", nullptr},  // the only capital is U with diaeresis
      // Every rule broken is named in the one answer.
      {"abc",
       "password must be at least 8 characters; password must contain at least one uppercase letter; password must "
       "contain at least one number; password must contain at least one special character"},
      {std::string(73, 'a'),
       "password must not exceed 72 characters; password must contain at least one uppercase letter; password must "
       "contain at least one number; password must contain at least one special character"},
  };
  for (const auto& c : cases) {
    Status st = validatePasswordPolicy(*store_, Context::Background(), c.password);
    if (c.error) {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.password << ": " << st.error().message();
    }
  }
}

// Rows without a code expect success and skip the look at the error body. The first two sit on
// either side of the limit, 100 and 101 characters, and "Admin" shows that role names are matched
// by case.
TEST_F(Users, CreateValidatesBeforeTheStore) {
  store::AppUser admin = MakeUser("creator-admin", "admin");
  struct Case {
    json body;
    int status;
    const char* code;
    const char* field;
  } cases[] = {
      {{{"username", std::string(100, 'n')}, {"password", "Passw0rd!"}}, 201, nullptr, nullptr},
      {{{"username", std::string(101, 'n')}, {"password", "Passw0rd!"}}, 400, "VALIDATION_ERROR", "username"},
      {{{"username", ""}, {"password", "Passw0rd!"}}, 400, "VALIDATION_REQUIRED", "username"},
      {{{"username", "x1"}, {"password", ""}}, 400, "VALIDATION_REQUIRED", "password"},
      {{{"username", "x2"}, {"password", "Passw0rd!"}, {"role", "Admin"}}, 400, "VALIDATION_ERROR", "role"},
      {{{"username", "x3"}, {"password", "Passw0rd!"}, {"display_name", std::string(256, 'd')}}, 400,
       "VALIDATION_ERROR", "display_name"},
  };
  for (const auto& c : cases) {
    Response r = As(admin, &UsersHandler::CreateUser, c.body.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(r.Status(), c.status) << r.body;
    if (c.code) {
      auto j = json::parse(r.body);
      EXPECT_EQ(j["error"]["code"], c.code) << r.body;
      EXPECT_EQ(j["error"]["field"], c.field) << r.body;
    }
  }
  // One hundred characters of two bytes each fit the column.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  json wide = {{"username", accented}, {"password", "Passw0rd!"}};
  EXPECT_EQ(As(admin, &UsersHandler::CreateUser, wide.dump()).Status(), 201);
  // One character more, 101 in 201 bytes, is refused, so the limit counts characters: a byte limit
  // of 100 would have refused the name before it too.
  json one_more = {{"username", "z" + accented}, {"password", "Passw0rd!"}};
  EXPECT_EQ(As(admin, &UsersHandler::CreateUser, one_more.dump()).Status(), 400);
}

// An administrator may neither demote nor delete the account the token names, but may demote
// another one; a is still an administrator after b loses the role.
TEST_F(Users, SelfProtectionAndTheLastAdministrator) {
  store::AppUser a = MakeUser("solo-admin-a", "admin");
  store::AppUser b = MakeUser("solo-admin-b", "admin");
  Response self = As(a, &UsersHandler::UpdateUser, R"({"role":"engineer"})", {{"userID", a.ID}});
  EXPECT_EQ(self.Status(), 400);
  EXPECT_EQ(json::parse(self.body)["error"]["message"],
            "cannot remove your own admin role or deactivate your own account");
  Response del = As(a, &UsersHandler::DeleteUser, "", {{"userID", a.ID}});
  EXPECT_EQ(json::parse(del.body)["error"]["message"], "cannot delete your own account");
  Response demote = As(a, &UsersHandler::UpdateUser, R"({"role":"engineer"})", {{"userID", b.ID}});
  EXPECT_EQ(demote.Status(), 200) << demote.body;
  EXPECT_EQ(json::parse(demote.body)["role"], "engineer");
  // The body has no role, and b stays an engineer: a field left out of an update keeps its stored
  // value.
  Response kept = As(a, &UsersHandler::UpdateUser, R"({"display_name":""})", {{"userID", b.ID}});
  EXPECT_EQ(json::parse(kept.body)["role"], "engineer");
}

// Reading another account answers 404 for every failure of the read but one that ran
// out of time (its context ended), which answers 503 "request timed out" as every
// request out of time does; the caller's own account, which the session names,
// answers a failed read as the server's.
TEST_F(Users, StoreFailuresOfAReadOfAnAccount) {
  store::AppUser admin = MakeUser("failing-admin", "admin");
  // Cancelled before any call, so a read given this context fails at once and stands in for a
  // request that ran out of time.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The ID is well formed but belongs to no account, and the context is live, so this 404 comes
  // from a missing row.
  Response missing = As(admin, &UsersHandler::GetUser, "", {{"userID", "00000000-0000-4000-8000-000000000000"}});
  EXPECT_EQ(missing.Status(), 404);
  Response failed = As(admin, &UsersHandler::GetUser, "", {{"userID", admin.ID}}, ctx);
  EXPECT_EQ(failed.Status(), 503) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error"]["message"], "request timed out");
  Response me = As(admin, &AuthHandler::GetMe, "", {}, ctx);
  EXPECT_EQ(me.Status(), 503) << me.body;
}

TEST_F(Users, ChangePasswordFollowsTheTokensUserID) {
  store::AppUser renamed = MakeUser("cp-renamed", "operator");
  // The caller's token still carries the old name; another account now holds it.
  ASSERT_TRUE(store_->UpdateUser(Context::Background(), [&] {
    store::AppUser u = renamed;
    u.Username = "cp-renamed-new";
    return u;
  }()));
  // Both accounts have the same password, so a lookup by the token's name would pass the
  // current-password check and change this account instead; the status alone would not show it,
  // hence the two hash checks at the end.
  store::AppUser squatter = MakeUser("cp-renamed", "operator");
  store::AppUser caller = renamed;  // Username still "cp-renamed" in the token
  Response r = As(caller, &AuthHandler::ChangePassword, R"({"current_password":"Passw0rd!","new_password":"N3w-pass!"})");
  EXPECT_EQ(r.Status(), 200) << r.body;
  auto renamed_now = store_->GetUserByUsername(Context::Background(), "cp-renamed-new");
  auto squatter_now = store_->GetUserByUsername(Context::Background(), "cp-renamed");
  EXPECT_TRUE(auth::CheckPassword(renamed_now->PasswordHash, "N3w-pass!"));
  EXPECT_TRUE(auth::CheckPassword(squatter_now->PasswordHash, "Passw0rd!"));
}

}  // namespace
}  // namespace lantix::api::handlers
