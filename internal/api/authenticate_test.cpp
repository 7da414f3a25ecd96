#include "internal/api/authenticate.h"

#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<int> lookups{0}, stamps{0}, audits{0};
  std::vector<store::AuditLog> entries;
  std::mutex mu;

  Result<store::APIKey> GetAPIKeyByHash(const Context&, const std::string& hash) override {
    lookups++;
    auto it = by_hash.find(hash);
    if (it == by_hash.end()) return Fail(Code::kNotFound, "get api key by hash: no rows");
    return it->second;
  }
  Status UpdateAPIKeyLastUsed(const Context&, const std::string&) override {
    stamps++;
    return Ok();
  }
  Status InsertAuditLog(const Context&, store::AuditLog& e) override {
    audits++;
    std::lock_guard lock(mu);
    entries.push_back(e);
    return Ok();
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

TEST(Authenticate, CookieRequestsNeverTouchTheStore) {
  KeyTable keys;
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  auto mw = Authenticate(keys, cfg, nullptr, nullptr);
  auto tok = auth::IssueAccessToken(cfg, "u-1", "bob", "engineer", {auth::WithForcePasswordChange()});
  Seen seen;
  Response r = Call(mw, &seen, "GET", "/api/v1/capabilities", {{"Cookie", "lantix_access=" + *tok}});
  EXPECT_EQ(r.Status(), 200);
  EXPECT_TRUE(seen.reached);
  EXPECT_EQ(seen.claims.Username, "bob");
  EXPECT_TRUE(seen.claims.ForcePasswordChange);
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

TEST(Authenticate, APIKeys) {
  KeyTable keys;
  auth::Config cfg;
  cfg.JWTSecret = "authenticate-test-secret-32-byte";
  APIKeyUsageQueue usage(keys);
  auto mw = Authenticate(keys, cfg, nullptr, &usage);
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
