#include "internal/api/authenticate.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "internal/api/authz.h"
#include "internal/base/json_depth.h"
#include "internal/store/errors.h"

namespace lantix::api {

namespace {

class StoreAuthAdapter : public AuthStore {
 public:
  explicit StoreAuthAdapter(store::Store& st) : st_(st) {}
  Result<store::APIKey> GetAPIKeyByHash(const Context& ctx, const std::string& hash) override {
    return st_.GetAPIKeyByHash(ctx, hash);
  }
  Status UpdateAPIKeyLastUsed(const Context& ctx, const std::string& id) override {
    return st_.UpdateAPIKeyLastUsed(ctx, id);
  }
  Status InsertAuditLog(const Context& ctx, store::AuditLog& entry) override { return st_.InsertAuditLog(ctx, entry); }
  Result<store::UserAuthState> GetUserAuthState(const Context& ctx, const std::string& user_id) override {
    return st_.GetUserAuthState(ctx, user_id);
  }

 private:
  store::Store& st_;
};

std::string CanonicalIP(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out)) return out;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out)) return out;
  return "";
}

}  // namespace

std::unique_ptr<AuthStore> StoreAuth(store::Store& st) { return std::make_unique<StoreAuthAdapter>(st); }

APIKeyDenialRecorder::APIKeyDenialRecorder(AuthStore& st, logging::Logger log, Clock clock)
    : store_(st), log_(std::move(log)), now_(std::move(clock)) {}

void APIKeyDenialRecorder::Record(const httpd::Request& req, const store::APIKey& key) {
  uint64_t handed_out = 0;
  {
    std::lock_guard lock(mu_);
    Time now = now_();
    if (!started_) {
      started_ = true;
      last_refill_ = now;
    }
    auto it = next_.find(key.ID);
    if (it != next_.end() && it->second > now) {
      ++suppressed_;
      return;
    }
    std::erase_if(next_, [&](const auto& e) { return e.second <= now; });
    if (next_.size() >= 256 || inflight_ >= 2) {
      ++suppressed_;
      return;
    }
    double elapsed = std::chrono::duration<double>(now - last_refill_).count();
    if (elapsed > 0) tokens_ = std::min(10.0, tokens_ + elapsed / 6.0);
    last_refill_ = now;
    if (tokens_ < 1.0) {
      ++suppressed_;
      return;
    }
    tokens_ -= 1.0;
    ++inflight_;
    next_[key.ID] = now + std::chrono::seconds(60);
    handed_out = suppressed_;
    suppressed_ = 0;
  }
  static constexpr std::string_view kKnown[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  std::string method = "OTHER";
  for (auto m : kKnown)
    if (req.method == m) method = req.method;
  std::string ip = CanonicalIP(req.ClientIP());
  bool upgrade = !req.Header("Upgrade").empty();
  log_.Warn("read-only API key request denied",
            {logging::String("action", "api_key.read_only_denied"), logging::String("key_id", key.ID),
             logging::String("user_id", key.UserID), logging::String("method", method),
             logging::String("client_ip", ip), logging::Int("status", 403),
             logging::Int("suppressed_since_last_record", handed_out)});
  store::AuditLog e;
  e.UserID = key.UserID;
  e.Username = key.OwnerUsername;
  e.Action = "api_key.read_only_denied";
  e.EntityType = "api_key";
  e.EntityID = key.ID;
  e.IPAddress = ip;
  e.Detail = nlohmann::json{{"method", method}, {"status", 403}, {"upgrade", upgrade},
                            {"suppressed_since_last_record", handed_out}};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(250));
  if (auto st = store_.InsertAuditLog(ctx, e); !st) {
    log_.Warn("API key denial audit persistence failed",
              {logging::String("action", "api_key.read_only_denied"), logging::String("key_id", key.ID)});
  }
  cancel();
  std::lock_guard lock(mu_);
  --inflight_;
}

APIKeyUsageQueue::APIKeyUsageQueue(AuthStore& st, size_t capacity) : store_(st), capacity_(capacity) {
  writer_ = std::jthread([this](std::stop_token stop) {
    while (true) {
      std::string id;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        id = std::move(queue_.front());
        queue_.pop_front();
      }
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      try {
        (void)store_.UpdateAPIKeyLastUsed(ctx, id);
      } catch (...) {
        // Best effort: a failed stamp never matters to a request.
      }
      cancel();
    }
  });
}

APIKeyUsageQueue::~APIKeyUsageQueue() {
  writer_.request_stop();
  cv_.notify_all();
}

bool APIKeyUsageQueue::Offer(const std::string& key_id) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(key_id);
  }
  cv_.notify_one();
  return true;
}

UserStateCache::UserStateCache(AuthStore& st, Options opts) : store_(st), opts_(std::move(opts)) {}

Result<store::UserAuthState> UserStateCache::Get(const Context& ctx, const std::string& user_id) {
  uint64_t started;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(user_id);
    if (it != entries_.end() && it->second.held && opts_.clock() - it->second.read_at < opts_.ttl)
      return it->second.state;
    started = generation_;
  }
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto state = store_.GetUserAuthState(ctx, user_id);
  if (!state) return state;
  std::lock_guard lock(mu_);
  // An invalidation that arrived while the read ran may describe a change the read did
  // not see: answer this request with it, but do not keep it.
  if (started < evicted_through_) return state;
  auto it = entries_.find(user_id);
  if (it != entries_.end() && it->second.generation > started) return state;
  if (it == entries_.end() && entries_.size() >= opts_.capacity) {
    entries_.clear();
    evicted_through_ = generation_;
  }
  Entry& e = entries_[user_id];
  e.state = *state;
  e.held = true;
  e.read_at = opts_.clock();
  return state;
}

void UserStateCache::Invalidate(const std::string& user_id) {
  std::lock_guard lock(mu_);
  ++generation_;
  auto it = entries_.find(user_id);
  if (it == entries_.end()) {
    if (entries_.size() >= opts_.capacity) {
      entries_.clear();
      evicted_through_ = generation_;
      return;
    }
    it = entries_.emplace(user_id, Entry{}).first;
  }
  it->second.held = false;
  it->second.generation = generation_;
}

size_t UserStateCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string UserAuthChangedPayload(std::string_view user_id) {
  return nlohmann::json{{"user_id", std::string(user_id)}}.dump();
}

std::string ParseUserAuthChanged(std::string_view payload) {
  if (!JSONDepthWithin(payload)) return "";
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("user_id");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {
constexpr std::string_view kSignOutPath = "/api/v1/auth/logout";
}  // namespace

httpd::Middleware Authenticate(AuthStore& st, const auth::Config& cfg, APIKeyDenialRecorder* recorder,
                               APIKeyUsageQueue* usage, UserStateCache& states, std::function<Time()> clock) {
  return [&st, &states, cfg, recorder, usage, clock](httpd::Handler next) -> httpd::Handler {
    return [&st, &states, cfg, recorder, usage, clock, next = std::move(next)](httpd::Request& req,
                                                                              httpd::Response& res) {
      std::string_view key_text = req.Header("X-API-Key");
      if (!key_text.empty()) {
        auto key = st.GetAPIKeyByHash(req.ctx, auth::HashAPIKey(key_text));
        if (!key) {
          // Only a key that names no row is the caller's fault; a lookup that gave up
          // (a lock, a time-out, the database down) is the server's.
          if (store::IsNotFound(key.error())) return httpd::JSONError(res, 401, "invalid API key");
          return httpd::JSONError(res, 503, "authentication is unavailable, try again");
        }
        if (!key->IsActive) return httpd::JSONError(res, 401, "API key is disabled");
        if (key->ExpiresAt && *key->ExpiresAt < clock()) return httpd::JSONError(res, 401, "API key has expired");
        if (key->ReadOnly && !ReadOnlyAPIRequest(req)) {
          if (recorder) recorder->Record(req, *key);
          return httpd::JSONError(res, 403, "this read-only API key does not allow this operation");
        }
        auth::Claims c;
        c.UserID = key->UserID;
        c.Username = key->OwnerUsername;
        c.Role = EffectiveAPIKeyRole(key->Role, key->OwnerRole);
        c.KeyName = key->Name;
        c.ReadOnlyAPIKey = key->ReadOnly;
        req.ctx = auth::WithClaims(req.ctx, std::move(c));
        if (usage) usage->Offer(key->ID);
        next(req, res);
        return;
      }
      auto cookie = req.Cookie("lantix_access");
      if (!cookie || cookie->empty()) return httpd::JSONError(res, 401, "authentication required");
      auto claims = auth::ValidateAccessToken(cfg, *cookie);
      if (!claims) return httpd::JSONError(res, 401, "invalid or expired token");
      auto state = states.Get(req.ctx, claims->UserID);
      if (!state) {
        if (store::IsNotFound(state.error()) || state.error().code() == Code::kInvalid)
          return httpd::JSONError(res, 401, "invalid or expired token: the account no longer exists");
        // Signing out only ends access: with a token whose signature and expiry hold it
        // goes on when the account cannot be read (a locked row, the database down), so
        // that the cookies are cleared and what can be revoked is.
        if (req.method == "POST" && req.path == kSignOutPath) {
          req.ctx = auth::WithClaims(req.ctx, std::move(*claims));
          return next(req, res);
        }
        return httpd::JSONError(res, 503, "authentication is unavailable, try again");
      }
      if (!state->IsActive) return httpd::JSONError(res, 401, "invalid or expired token: the account is disabled");
      if (state->AuthVersion != claims->AuthVersion)
        return httpd::JSONError(res, 401, "invalid or expired token: the session has ended, sign in again");
      req.ctx = auth::WithClaims(req.ctx, std::move(*claims));
      next(req, res);
    };
  };
}

}  // namespace lantix::api
