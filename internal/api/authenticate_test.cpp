#include "internal/api/authenticate.h"

#include "internal/store/errors.h"
#include "internal/store/session_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

namespace lantix::api {
namespace {

using httpd::Request;
using httpd::Response;

// A key table in memory that counts what authentication asks of it.
class KeyTable : public AuthStore {
 public:
  std::map<std::string, store::APIKey> by_hash;
  std::atomic<int> lookups{0}, stamps{0}, scim_stamps{0}, audits{0}, state_reads{0};
  // Accounts by ID; "fail-<anything>" answers a store failure.
  std::map<std::string, store::UserAuthState> users;
  // Runs inside a state read (a change racing with it).
  std::function<void()> during_state_read;
  std::vector<store::AuditLog> entries;
  std::mutex mu;

  // Set: every key lookup fails with it (a lock given up on, a time-out, the database down).
  std::optional<Error> lookup_error;

  Result<store::APIKey> GetAPIKeyByHash(const Context&, const std::string& hash) override {
    lookups++;
    if (lookup_error) return Fail(*lookup_error);
    auto it = by_hash.find(hash);
    if (it == by_hash.end()) return Fail(Code::kNotFound, "get api key by hash: no rows");
    return it->second;
  }
  Status UpdateAPIKeyLastUsed(const Context&, const std::string&) override {
    stamps++;
    return Ok();
  }
  Status UpdateSCIMTokenLastUsed(const Context&, const std::string&) override {
    scim_stamps++;
    return Ok();
  }
  Status InsertAuditLog(const Context&, store::AuditLog& e) override {
    audits++;
    std::lock_guard lock(mu);
    entries.push_back(e);
    return Ok();
  }
  Result<store::UserAuthState> GetUserAuthState(const Context&, const std::string& id) override {
    state_reads++;
    if (id.starts_with("fail-")) return Fail(Code::kUnavailable, "get user auth state: connection lost");
    std::optional<store::UserAuthState> found;
    {
      std::lock_guard lock(mu);
      auto it = users.find(id);
      if (it != users.end()) found = it->second;
    }
    // The change lands after the row was read, before the answer is back.
    if (during_state_read) during_state_read();
    if (!found) return Fail(store::NotFoundError("get user auth state: no rows"));
    return *found;
  }
  void SetUser(const std::string& id, bool active, int64_t version, std::string role = "engineer") {
    std::lock_guard lock(mu);
    users[id] = store::UserAuthState{id, std::move(role), active, version};
  }
  std::string Add(std::string role, std::string owner_role, bool read_only, bool active = true,
                  std::optional<Time> expires = std::nullopt) {
    auto key = auth::GenerateAPIKey();
    store::APIKey k;
    k.ID = "key-" + std::to_string(by_hash.size());
    k.UserID = "owner-1";
    k.Name = "script";
    k.Role = std::move(role);
    k.OwnerRole = std::move(owner_role);
    k.OwnerUsername = "alice";
    k.ReadOnly = read_only;
    k.IsActive = active;
    k.ExpiresAt = expires;
    by_hash[key->Digest] = k;
    return key->Token;
  }
};

struct Seen {
  bool reached = false;
  auth::Claims claims;
};

Response Call(httpd::Middleware mw, Seen* seen, std::string method, std::string path,
              std::vector<httpd::Headers::Line> headers) {
  httpd::Handler h = mw([seen](Request& req, Response& res) {
    seen->reached = true;
    if (const auth::Claims* c = auth::GetClaims(req.ctx)) seen->claims = *c;
    res.status = 200;
  });
  Request req;
  req.method = method;
  req.path = req.raw_path = path;
  req.remote_addr = "127.0.0.1:5000";
  for (auto& l : headers) req.headers.Add(l.name, l.value);
  Response res;
  h(req, res);
  return res;
}

std::string Message(const Response& r) { return nlohmann::json::parse(r.body)["error"]["message"]; }

// A key that names no row is the caller's 401; a lookup that failed for the server's
// reasons is a 503, whatever key was sent, and the request goes no further.
TEST(Authenticate, AKeyLookupThatFailsForTheServersReasonsIs503) {
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  struct Case {
    std::optional<Error> failure;
    bool known;
    int status;
    std::string message;
  } cases[] = {
      {std::nullopt, false, 401, "invalid API key"},
      {std::nullopt, true, 200, ""},
      {Error(Code::kDeadlineExceeded, "get api key by hash: canceling statement due to lock timeout"), true, 503,
       "authentication is unavailable, try again"},
      {Error(Code::kUnavailable, "get api key by hash: connection refused"), true, 503,
       "authentication is unavailable, try again"},
      {Error(Code::kCanceled, "get api key by hash: canceling statement due to user request"), false, 503,
       "authentication is unavailable, try again"},
      {Error(Code::kInternal, "get api key by hash: relation does not exist"), true, 503,
       "authentication is unavailable, try again"},
  };
  for (const auto& c : cases) {
    KeyTable keys;
    UserStateCache states(keys);
    std::string token = keys.Add("operator", "admin", false);
    if (!c.known) token = auth::GenerateAPIKey()->Token;
    keys.lookup_error = c.failure;
    Seen seen;
    Response r = Call(Authenticate(keys, cfg, nullptr, nullptr, states), &seen, "GET", "/api/v1/networks",
                      {{"X-API-Key", token}});
    SCOPED_TRACE(c.failure ? c.failure->message() : std::string(c.known ? "known" : "unknown"));
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(seen.reached, c.status == 200);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
}

// An account state that cannot be read answers 503, except to a sign-out with a token
// whose signature and expiry hold: that one goes on, so that its cookies are cleared.
TEST(Authenticate, ASignOutGoesOnWhenTheAccountCannotBeRead) {
  KeyTable keys;
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  UserStateCache states(keys);
  auto mw = Authenticate(keys, cfg, nullptr, nullptr, states);
  auto tok = auth::IssueAccessToken(cfg, "fail-1", "bob", "engineer");
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {{"POST", "/api/v1/auth/logout", 200}, {"GET", "/api/v1/networks", 503},
               {"GET", "/api/v1/auth/logout", 503}, {"POST", "/api/v1/auth/refresh", 503}};
  for (const auto& c : cases) {
    Seen seen;
    Response r = Call(mw, &seen, c.method, c.path, {{"Cookie", "lantix_access=" + *tok}});
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.Status(), c.status);
    EXPECT_EQ(seen.reached, c.status == 200);
    if (c.status == 200) {
      EXPECT_EQ(seen.claims.UserID, "fail-1");
    }
  }
}

TEST(Authenticate, CookieRequestsAreCheckedAgainstTheAccountState) {
  KeyTable keys;
  keys.SetUser("u-1", true, 4);
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  UserStateCache states(keys);
  auto mw = Authenticate(keys, cfg, nullptr, nullptr, states);
  auto tok = auth::IssueAccessToken(cfg, "u-1", "bob", "engineer",
                                    {auth::WithForcePasswordChange(), auth::WithAuthVersion(4)});
  Seen seen;
  Response r = Call(mw, &seen, "GET", "/api/v1/capabilities", {{"Cookie", "lantix_access=" + *tok}});
  EXPECT_EQ(r.Status(), 200);
  EXPECT_TRUE(seen.reached);
  EXPECT_EQ(seen.claims.Username, "bob");
  EXPECT_TRUE(seen.claims.ForcePasswordChange);
  EXPECT_EQ(keys.state_reads, 1);
  // Nothing changed: no further store read, however many requests.
  for (int i = 0; i < 100; ++i) {
    Seen s;
    ASSERT_EQ(Call(mw, &s, "GET", "/api/v1/capabilities", {{"Cookie", "lantix_access=" + *tok}}).Status(), 200);
  }
  EXPECT_EQ(keys.state_reads, 1);
  EXPECT_EQ(states.StoreReads(), 1u);
  EXPECT_EQ(keys.lookups, 0);

  struct Case {
    std::vector<httpd::Headers::Line> headers;
    const char* message;
  } cases[] = {
      {{}, "authentication required"},
      {{{"Cookie", "lantix_access=garbage"}}, "invalid or expired token"},
      {{{"Authorization", "Bearer " + *tok}}, "authentication required"},
      {{{"X-API-Key", ""}, {"Cookie", "lantix_access=" + *tok}}, nullptr},
  };
  for (const auto& c : cases) {
    Seen s;
    Response res = Call(mw, &s, "GET", "/api/v1/capabilities", c.headers);
    if (c.message) {
      EXPECT_EQ(res.Status(), 401);
      EXPECT_EQ(Message(res), c.message);
      EXPECT_FALSE(s.reached);
    } else {
      EXPECT_EQ(res.Status(), 200);  // an empty key header counts as absent
    }
  }
  EXPECT_EQ(keys.lookups, 0);
}

// What each change of the account does to a token issued before it, once the change
// is announced (Invalidate): one store read, then the verdict.
TEST(Authenticate, ChangedAccountsRefuseTheirOldTokens) {
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  struct Case {
    const char* name;
    std::function<void(KeyTable&)> change;
    std::string user;
    int status;
    const char* message;
  } cases[] = {
      {"nothing changed", [](KeyTable&) {}, "u-1", 200, nullptr},
      {"a role or anything else moved the version on", [](KeyTable& k) { k.SetUser("u-1", true, 8, "operator"); },
       "u-1", 401, "invalid or expired token: the session has ended, sign in again"},
      {"deactivated", [](KeyTable& k) { k.SetUser("u-1", false, 8); }, "u-1", 401,
       "invalid or expired token: the account is disabled"},
      {"deleted", [](KeyTable& k) { k.users.erase("u-1"); }, "u-1", 401,
       "invalid or expired token: the account no longer exists"},
      {"the store is unreachable", [](KeyTable&) {}, "fail-1", 503, "authentication is unavailable, try again"},
  };
  for (const auto& c : cases) {
    KeyTable keys;
    keys.SetUser(c.user, true, 7);
    UserStateCache states(keys);
    auto mw = Authenticate(keys, cfg, nullptr, nullptr, states);
    auto tok = auth::IssueAccessToken(cfg, c.user, "bob", "engineer", {auth::WithAuthVersion(7)});
    Seen warm;
    Response first = Call(mw, &warm, "GET", "/api/v1/devices", {{"Cookie", "lantix_access=" + *tok}});
    c.change(keys);
    states.Invalidate(c.user);
    int before = keys.state_reads;
    Seen s;
    Response r = Call(mw, &s, "GET", "/api/v1/devices", {{"Cookie", "lantix_access=" + *tok}});
    EXPECT_EQ(r.Status(), c.status) << c.name;
    EXPECT_EQ(s.reached, c.status == 200) << c.name;
    if (c.message) {
      EXPECT_EQ(Message(r), c.message) << c.name;
    }
    EXPECT_EQ(keys.state_reads - before, 1) << c.name;
  }
}

TEST(UserStateCache, TimeToLiveAndInvalidationDuringARead) {
  KeyTable keys;
  keys.SetUser("u-1", true, 1);
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  UserStateCache::Options o;
  o.ttl = std::chrono::seconds(30);
  o.clock = [&] { return now; };
  UserStateCache states(keys, o);
  ASSERT_TRUE(states.Get(Context::Background(), "u-1"));
  now += std::chrono::seconds(29);
  EXPECT_EQ(states.Get(Context::Background(), "u-1")->AuthVersion, 1);
  EXPECT_EQ(keys.state_reads, 1);
  // Past the time to live the entry is read again, once.
  keys.SetUser("u-1", true, 2);
  now += std::chrono::seconds(2);
  EXPECT_EQ(states.Get(Context::Background(), "u-1")->AuthVersion, 2);
  EXPECT_EQ(states.Get(Context::Background(), "u-1")->AuthVersion, 2);
  EXPECT_EQ(keys.state_reads, 2);

  // A change announced while a read runs: that read answers its own request but is
  // not kept, so the next request reads the changed account.
  states.Invalidate("u-1");
  keys.during_state_read = [&] {
    keys.during_state_read = nullptr;
    keys.SetUser("u-1", false, 3);
    states.Invalidate("u-1");
  };
  EXPECT_EQ(states.Get(Context::Background(), "u-1")->AuthVersion, 2);
  EXPECT_EQ(keys.state_reads, 3);
  auto after = states.Get(Context::Background(), "u-1");
  EXPECT_FALSE(after->IsActive);
  EXPECT_EQ(keys.state_reads, 4);
  EXPECT_EQ(states.Get(Context::Background(), "u-1")->AuthVersion, 3);
  EXPECT_EQ(keys.state_reads, 4);

  // A full cache starts over rather than growing.
  UserStateCache::Options small = o;
  small.capacity = 3;
  UserStateCache bounded(keys, small);
  for (int i = 0; i < 10; ++i) {
    keys.SetUser("v-" + std::to_string(i), true, 0);
    ASSERT_TRUE(bounded.Get(Context::Background(), "v-" + std::to_string(i)));
    EXPECT_LE(bounded.Size(), 3u);
  }
}

TEST(UserAuthChanged, PayloadRoundTrip) {
  EXPECT_EQ(ParseUserAuthChanged(UserAuthChangedPayload("3f1c0a4e-0000-4000-8000-000000000001")),
            "3f1c0a4e-0000-4000-8000-000000000001");
  for (const char* bad : {"", "null", "[]", "{}", "{\"user_id\":7}", "{\"user_id\":", "not json"})
    EXPECT_EQ(ParseUserAuthChanged(bad), "") << bad;
}

TEST(Authenticate, APIKeys) {
  KeyTable keys;
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  SideWriteQueue usage(keys, logging::Logger());
  UserStateCache states(keys);
  auto mw = Authenticate(keys, cfg, nullptr, &usage, states);
  std::string capped = keys.Add("admin", "operator", false);
  std::string disabled = keys.Add("admin", "admin", false, false);
  std::string expired = keys.Add("admin", "admin", false, true, Now() - std::chrono::seconds(1));
  std::string reader = keys.Add("engineer", "admin", true);
  auto cookie = auth::IssueAccessToken(cfg, "u", "n", "admin");

  Seen s1;
  EXPECT_EQ(Call(mw, &s1, "POST", "/api/v1/users", {{"X-API-Key", capped}}).Status(), 200);
  EXPECT_EQ(s1.claims.Role, "operator");
  EXPECT_EQ(s1.claims.KeyName, "script");
  EXPECT_EQ(s1.claims.Username, "alice");
  EXPECT_TRUE(s1.claims.TokenType.empty());

  struct Case {
    std::string key;
    const char* method;
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"lantix_" + std::string(64, '0'), "GET", "/api/v1/devices", 401, "invalid API key"},
      {disabled, "GET", "/api/v1/devices", 401, "API key is disabled"},
      {expired, "GET", "/api/v1/devices", 401, "API key has expired"},
      {reader, "POST", "/api/v1/devices", 403, "this read-only API key does not allow this operation"},
      {reader, "GET", "/api/v1/devices/", 403, "this read-only API key does not allow this operation"},
      {reader, "GET", "/api/v1/devices", 200, nullptr},
  };
  for (const auto& c : cases) {
    Seen s;
    // A valid cookie beside the key changes nothing: the key decides.
    Response r = Call(mw, &s, c.method, c.path, {{"X-API-Key", c.key}, {"Cookie", "lantix_access=" + *cookie}});
    EXPECT_EQ(r.Status(), c.status) << c.path;
    if (c.message) {
      EXPECT_EQ(Message(r), c.message);
    }
  }
  for (int i = 0; i < 50 && keys.stamps < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(keys.stamps, 2);  // the two requests that passed
}

// An audit table that refuses writes while it is "locked" (as a lock given up on does),
// or for good, and records what it was given and on which connection.
class AuditTable : public KeyTable {
 public:
  std::atomic<bool> locked{false};
  std::atomic<int> refused{0}, on_writer{0};
  std::optional<Error> refuse_with;  // read before the writer starts
  Status InsertAuditLog(const Context& ctx, store::AuditLog& e) override {
    if (const store::SessionLimits* l = store::GetSessionLimits(ctx); l && l->writer) ++on_writer;
    if (locked) {
      ++refused;
      return Fail(Code::kDeadlineExceeded, "insert audit log: canceling statement due to lock timeout");
    }
    if (refuse_with && e.Action == "bad") return Fail(*refuse_with);
    return KeyTable::InsertAuditLog(ctx, e);
  }
};

// Waits (bounded) until `cond` holds; the verdict is the condition, not the time.
template <typename Cond>
bool Eventually(Cond cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

store::AuditLog Entry(std::string action) {
  store::AuditLog e;
  e.Action = std::move(action);
  e.EntityType = "auth";
  e.Username = "admin";
  return e;
}

// The side writer takes its writes on the connection kept for it. Audit entries that
// meet a lock are tried again and all written, in order, once it goes; one the store
// refuses for good is counted and does not hold up the rest; stamps of keys and
// tokens are made; past the queue's capacity an offer is refused at once.
TEST(SideWriteQueue, EntriesWaitOutALockAndNoneIsLost) {
  AuditTable table;
  table.locked = true;
  table.refuse_with = Error(Code::kInvalid, "insert audit log: invalid input syntax for type inet");
  {
    SideWriteQueue q(table, logging::Logger(), 7);
    for (const char* a : {"login", "login_failed", "bad", "logout"}) ASSERT_TRUE(q.OfferAudit(Entry(a)));
    ASSERT_TRUE(q.Offer("key-1"));
    ASSERT_TRUE(q.OfferSCIMTokenUse("token-1"));
    ASSERT_TRUE(Eventually([&] { return table.refused >= 3; })) << "the writer tries the locked table again";
    EXPECT_EQ(table.audits, 0);
    // 5 queued and one being tried: two more fit, the third does not.
    EXPECT_TRUE(q.OfferAudit(Entry("login")));
    EXPECT_TRUE(q.OfferAudit(Entry("login")));
    EXPECT_FALSE(q.OfferAudit(Entry("over")));
    EXPECT_FALSE(q.Offer("key-2"));
    EXPECT_EQ(q.Pending(), 8u);
    table.locked = false;
    ASSERT_TRUE(Eventually([&] { return q.Pending() == 0; }));
    EXPECT_EQ(q.audit_failures.load(), 1u) << "the refused entry is counted";
  }
  EXPECT_EQ(table.audits, 5);
  std::vector<std::string> actions;
  for (const auto& e : table.entries) actions.push_back(e.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "login_failed", "logout", "login", "login"}));
  EXPECT_EQ(table.stamps, 1);
  EXPECT_EQ(table.scim_stamps, 1);
  EXPECT_GE(table.on_writer, 5) << "every write on the writer's own connection";
}

// A writer stopped while the table is locked tries what is left once more and counts
// every entry it could not write; offers after it stopped are refused.
TEST(SideWriteQueue, AStoppedWriterCountsWhatItCouldNotWrite) {
  AuditTable table;
  table.locked = true;
  SideWriteQueue q(table, logging::Logger(), 8);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.OfferAudit(Entry("login")));
  ASSERT_TRUE(Eventually([&] { return table.refused >= 1; }));
  const int before = table.refused;
  q.Stop();
  EXPECT_EQ(q.audit_failures.load(), 3u);
  EXPECT_GE(table.refused, before + 3) << "each entry tried once more on the way out";
  EXPECT_EQ(table.audits, 0);
  EXPECT_FALSE(q.OfferAudit(Entry("login")));
  EXPECT_EQ(q.Pending(), 0u);
}

TEST(DenialRecorder, OneRecordPerKeyAMinuteWithTheSuppressedCount) {
  KeyTable keys;
  Time now = Time(std::chrono::seconds(1'800'000'000));
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  APIKeyDenialRecorder rec(keys, logging::Logger(quiet), [&] { return now; });
  store::APIKey k;
  k.ID = "k1";
  k.UserID = "owner";
  k.OwnerUsername = "alice";
  Request req;
  req.method = "POST";
  req.remote_addr = "127.0.0.1:1";
  for (int i = 0; i < 20; ++i) rec.Record(req, k);
  EXPECT_EQ(keys.audits, 1);
  now += std::chrono::seconds(61);
  rec.Record(req, k);
  ASSERT_EQ(keys.audits, 2);
  EXPECT_EQ((*keys.entries[1].Detail)["suppressed_since_last_record"], 19);
  EXPECT_EQ(keys.entries[1].Action, "api_key.read_only_denied");
  EXPECT_EQ(keys.entries[1].IPAddress, "127.0.0.1");
  // Ten keys a minute overall: the eleventh distinct key in a burst is only counted.
  for (int i = 0; i < 12; ++i) {
    store::APIKey other = k;
    other.ID = "burst-" + std::to_string(i);
    rec.Record(req, other);
  }
  EXPECT_EQ(keys.audits, 2 + 9);  // the budget had 9 tokens left after the two records
}

}  // namespace
}  // namespace lantix::api
