#include "internal/api/authenticate.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "internal/api/authz.h"
#include "internal/base/json_depth.h"
#include "internal/store/errors.h"
#include "internal/store/session_limits.h"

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
  Status UpdateSCIMTokenLastUsed(const Context& ctx, const std::string& id) override {
    return st_.UpdateSCIMTokenLastUsed(ctx, id);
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

namespace {
// How long one write may take, and how long the writer waits before it tries a failed
// audit entry again (growing to the most).
constexpr std::chrono::seconds kSideWriteLimit{5};
constexpr std::chrono::milliseconds kFirstRetry{100}, kMostRetry{1000};
// What is left when the writer stops is tried once more within this time in all.
constexpr std::chrono::seconds kDrainLimit{5};

// A write that may well go through later: a lock given up on, a time-out, the
// database away. Anything else the store would refuse again.
bool TryAgain(const Error& err) {
  return err.Is(Code::kDeadlineExceeded) || err.Is(Code::kCanceled) || err.Is(Code::kUnavailable) ||
         store::IsOutage(err);
}
}  // namespace

SideWriteQueue::SideWriteQueue(AuthStore& st, logging::Logger log, size_t capacity)
    : store_(st), log_(std::move(log)), capacity_(capacity < 1 ? 1 : capacity) {
  writer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SideWriteQueue::~SideWriteQueue() { Stop(); }

void SideWriteQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  writer_.request_stop();
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool SideWriteQueue::Push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

bool SideWriteQueue::Offer(const std::string& key_id) { return Push({.kind = Item::kAPIKey, .id = key_id}); }

bool SideWriteQueue::OfferSCIMTokenUse(const std::string& token_id) {
  return Push({.kind = Item::kSCIMToken, .id = token_id});
}

bool SideWriteQueue::OfferAudit(const store::AuditLog& entry) { return Push({.kind = Item::kAudit, .entry = entry}); }

size_t SideWriteQueue::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + writing_;
}

bool SideWriteQueue::Write(Item& item, std::chrono::milliseconds limit, bool last_try) {
  auto [deadline, cancel] = Context::WithTimeout(Context::Background(), limit);
  // The writer's own connection; a lock wait no longer than the write may take.
  Context ctx = store::WithSessionLimits(
      deadline, {.lock_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit), .writer = true});
  Status st = Ok();
  try {
    switch (item.kind) {
      case Item::kAPIKey: st = store_.UpdateAPIKeyLastUsed(ctx, item.id); break;
      case Item::kSCIMToken: st = store_.UpdateSCIMTokenLastUsed(ctx, item.id); break;
      case Item::kAudit: st = store_.InsertAuditLog(ctx, item.entry); break;
    }
  } catch (...) {
    st = Fail(Code::kInternal, "side write failed");
  }
  cancel();
  // A stamp is tried once: the next use of the key or token makes another.
  if (st || item.kind != Item::kAudit) return true;
  const bool again = !last_try && TryAgain(st.error());
  log_.Warn("auth audit log insert failed", {logging::Err(st.error()), logging::String("action", item.entry.Action),
                                             logging::Bool("will_retry", again)});
  if (!again) audit_failures.fetch_add(1, std::memory_order_relaxed);
  return !again;
}

void SideWriteQueue::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Item item;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      ++writing_;
    }
    auto pause = kFirstRetry;
    bool done = Write(item, kSideWriteLimit, false);
    while (!done && !stop.stop_requested()) {
      // Waits out the pause unless the writer is stopped meanwhile.
      std::mutex m;
      std::unique_lock l(m);
      std::condition_variable_any().wait_for(l, stop, pause, [] { return false; });
      pause = std::min(kMostRetry, pause * 2);
      if (!stop.stop_requested()) done = Write(item, kSideWriteLimit, false);
    }
    if (!done) {
      std::lock_guard lock(mu_);
      queue_.push_front(std::move(item));
    }
    std::lock_guard lock(mu_);
    --writing_;
  }
  // Stopping: what is left gets one more try each, within a few seconds in all;
  // whatever is not written then is counted, and said once.
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  uint64_t lost = 0;
  std::deque<Item> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (Item& item : left) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      if (item.kind == Item::kAudit) ++lost;
      continue;
    }
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    (void)Write(item, std::max(std::chrono::milliseconds(1), std::min<std::chrono::milliseconds>(rest, kSideWriteLimit)),
                true);
  }
  if (lost > 0) {
    audit_failures.fetch_add(lost, std::memory_order_relaxed);
    log_.Warn("auth audit log insert failed", {logging::String("reason", "the writer stopped"),
                                               logging::Int("entries", static_cast<int64_t>(lost))});
  }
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
                               SideWriteQueue* usage, UserStateCache& states, std::function<Time()> clock) {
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
