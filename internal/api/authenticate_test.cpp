#include "internal/api/authenticate.h"

#include "internal/store/errors.h"
#include "internal/store/session_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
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
// or for good, holds a write while it is "gated" (a lock waited on), and records what
// it was given and on which connection.
class AuditTable : public KeyTable {
 public:
  std::atomic<bool> locked{false};
  std::atomic<int> refused{0}, on_writer{0}, entered{0};
  std::optional<Error> refuse_with;  // read before the writer starts
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gated = false;
  Status InsertAuditLog(const Context& ctx, store::AuditLog& e) override {
    if (const store::SessionLimits* l = store::GetSessionLimits(ctx); l && l->writer) ++on_writer;
    ++entered;
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return !gated; });
    }
    if (locked) {
      ++refused;
      return Fail(Code::kDeadlineExceeded, "insert audit log: canceling statement due to lock timeout");
    }
    if (refuse_with && e.Action == "bad") return Fail(*refuse_with);
    return KeyTable::InsertAuditLog(ctx, e);
  }
  void Gate(bool on) {
    std::lock_guard lock(gate_mu);
    gated = on;
    gate_cv.notify_all();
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

store::AuditLog Entry(std::string action, std::string user = "admin") {
  store::AuditLog e;
  e.Action = std::move(action);
  e.EntityType = "auth";
  e.Username = std::move(user);
  return e;
}

// The lines a logger wrote.
class Lines : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // The entries of every "auth audit entries not written" line, by user name.
  std::vector<std::string> NotWritten() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_discarded() || j.value("message", "") != "auth audit entries not written") continue;
      EXPECT_EQ(j.value("level", ""), "warn") << l;
      auto entries = nlohmann::json::parse(j.value("entries", "[]"), nullptr, false);
      EXPECT_TRUE(entries.is_array()) << l;
      if (!entries.is_array()) continue;
      EXPECT_EQ(j.value("count", -1), static_cast<int>(entries.size())) << l;
      for (const auto& e : entries) {
        // Whole: what the row would have held, its time included.
        EXPECT_TRUE(e.contains("action") && e.contains("entity_type") && e.contains("created_at")) << e.dump();
        out.push_back(e.value("username", ""));
      }
    }
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

logging::Logger Capture(std::shared_ptr<Lines> lines) {
  logging::Options o;
  o.writer = std::move(lines);
  o.max_rate = 100000;
  return logging::Logger(o);
}

SideWriteQueue::Options Small(size_t capacity) {
  SideWriteQueue::Options o;
  o.capacity = capacity;
  o.first_retry = std::chrono::milliseconds(5);
  o.most_retry = std::chrono::milliseconds(20);
  return o;
}

// The side writer takes its writes on the connection kept for it. Audit entries that
// meet a lock are tried again and all written, in order, once it goes; one the store
// refuses for good is logged whole, counted and does not hold up the rest; stamps of
// keys and tokens are made, and made while the entries wait out the lock.
TEST(SideWriteQueue, EntriesWaitOutALockAndNoneIsLost) {
  AuditTable table;
  table.locked = true;
  table.refuse_with = Error(Code::kInvalid, "insert audit log: invalid input syntax for type inet");
  auto lines = std::make_shared<Lines>();
  {
    SideWriteQueue q(table, Capture(lines), Small(7));
    for (const char* a : {"login", "login_failed", "bad", "logout"}) ASSERT_TRUE(q.OfferAudit(Entry(a, a)));
    ASSERT_TRUE(Eventually([&] { return table.refused >= 3; })) << "the writer tries the locked table again";
    EXPECT_EQ(table.audits, 0);
    ASSERT_TRUE(q.Offer("key-1"));
    ASSERT_TRUE(q.OfferSCIMTokenUse("token-1"));
    EXPECT_TRUE(Eventually([&] { return table.stamps == 1 && table.scim_stamps == 1; }))
        << "stamps are written while the entries wait";
    EXPECT_TRUE(q.OfferAudit(Entry("login", "late-1")));
    EXPECT_TRUE(q.OfferAudit(Entry("login", "late-2")));
    table.locked = false;
    ASSERT_TRUE(Eventually([&] { return q.Pending() == 0; }));
    EXPECT_EQ(q.audit_failures.load(), 1u) << "the refused entry is counted";
  }
  EXPECT_EQ(table.audits, 5);
  std::vector<std::string> actions;
  for (const auto& e : table.entries) actions.push_back(e.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "login_failed", "logout", "login", "login"}));
  EXPECT_EQ(lines->NotWritten(), std::vector<std::string>{"bad"});
  EXPECT_GE(table.on_writer, 5) << "every write on the writer's own connection";
}

// With the writer held in a write: past the queue's room entries spill to memory up to
// its bytes, counted with the high mark, and past those an entry is refused, logged
// whole and counted. 400 uses of one key are one stamp. Once the write goes on, every
// entry kept is written in the order offered, each with the time it was offered at.
TEST(SideWriteQueue, PastItsRoomTheQueueSpillsToMemoryBoundedByBytes) {
  AuditTable table;
  table.Gate(true);
  auto lines = std::make_shared<Lines>();
  const size_t each = SideWriteQueue::EntryBytes(Entry("login", "user-00"));
  SideWriteQueue::Options o = Small(4);
  o.spill_bytes = 3 * each;
  SideWriteQueue q(table, Capture(lines), o);
  std::vector<Time> offered;
  auto offer = [&](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user-%02d", i);
    offered.push_back(Now());
    return q.OfferAudit(Entry("login", name));
  };
  ASSERT_TRUE(offer(0));
  ASSERT_TRUE(Eventually([&] { return table.entered == 1; })) << "the writer holds the first entry";
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(offer(i)) << "the queue's room";
  EXPECT_EQ(q.Spilled(), 0u);
  for (int i = 5; i <= 7; ++i) ASSERT_TRUE(offer(i)) << "the spill";
  EXPECT_EQ(q.Spilled(), 3u);
  EXPECT_EQ(q.SpilledBytes(), 3 * each);
  EXPECT_FALSE(offer(8)) << "past the spill's bytes";
  offered.pop_back();
  EXPECT_EQ(q.audit_spilled.load(), 3u);
  EXPECT_EQ(q.audit_spill_high_bytes.load(), 3 * each);
  EXPECT_EQ(q.audit_failures.load(), 1u);
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(q.Offer("key-1"));
  EXPECT_EQ(q.Pending(), 1u + 4 + 3 + 1) << "the entries and one stamp";
  table.Gate(false);
  ASSERT_TRUE(Eventually([&] { return q.Pending() == 0; }));
  // The refused one is logged by the writer, not on the offering request's thread.
  ASSERT_TRUE(Eventually([&] { return !lines->NotWritten().empty(); }));
  EXPECT_EQ(lines->NotWritten(), std::vector<std::string>{"user-08"});
  EXPECT_EQ(q.audit_failures.load(), 1u);
  EXPECT_EQ(table.stamps, 1);
  std::lock_guard lock(table.mu);
  ASSERT_EQ(table.entries.size(), 8u);
  for (size_t i = 0; i < table.entries.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user-%02d", static_cast<int>(i));
    EXPECT_EQ(table.entries[i].Username, name);
    // Its event's time: given when it was offered, not when it was written.
    EXPECT_GE(table.entries[i].CreatedAt, offered[i]) << i;
    if (i + 1 < offered.size()) {
      EXPECT_LE(table.entries[i].CreatedAt, offered[i + 1]) << i;
    }
  }
  EXPECT_EQ(q.SpilledBytes(), 0u);
}

// A writer stopped while entries wait: with the table free they are all written on the
// way out; with it locked each is tried for the drain time, then logged whole and
// counted. Offers after it stopped are refused, logged and counted too.
TEST(SideWriteQueue, AtShutdownWhatIsLeftIsWrittenOrLoggedWhole) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "free");
    AuditTable table;
    table.Gate(true);
    auto lines = std::make_shared<Lines>();
    SideWriteQueue::Options o = Small(2);
    o.drain_limit = std::chrono::milliseconds(300);
    SideWriteQueue q(table, Capture(lines), o);
    ASSERT_TRUE(q.OfferAudit(Entry("login", "first")));
    ASSERT_TRUE(Eventually([&] { return table.entered == 1; }));
    for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(q.OfferAudit(Entry("login", n)));
    table.locked = locked;
    std::thread stop([&] { q.Stop(); });
    table.Gate(false);
    stop.join();
    EXPECT_FALSE(q.OfferAudit(Entry("login", "after")));
    EXPECT_EQ(q.Pending(), 0u);
    std::vector<std::string> lost = lines->NotWritten();
    if (!locked) {
      EXPECT_EQ(table.audits, 6);
      EXPECT_EQ(lost, std::vector<std::string>{"after"});
      EXPECT_EQ(q.audit_failures.load(), 1u);
    } else {
      EXPECT_EQ(table.audits, 0);
      std::sort(lost.begin(), lost.end());
      EXPECT_EQ(lost, (std::vector<std::string>{"a", "after", "b", "c", "d", "e", "first"}));
      EXPECT_EQ(q.audit_failures.load(), 7u);
    }
  }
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
