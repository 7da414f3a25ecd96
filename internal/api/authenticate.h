// Authentication of the self-service and authenticated groups: an API key in
// X-API-Key, else the access token in the lantix_access cookie, checked against the
// account's current state (active, and the authentication version the token was issued
// under) so that logout, a revoked session, a password reset, deactivation or a new
// role end the token's access at once. The claims go into the request context.
// Read-only key denials are audited at a bounded rate, and key use is stamped by the
// background writer of side writes, which never delays a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/api/handlers/side_writes.h"
#include "internal/api/httpd/http.h"
#include "internal/auth/tokens.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::api {

// The store operations authentication needs.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual Result<store::APIKey> GetAPIKeyByHash(const Context& ctx, const std::string& hash) = 0;
  virtual Status UpdateAPIKeyLastUsed(const Context& ctx, const std::string& id) = 0;
  virtual Status UpdateSCIMTokenLastUsed(const Context& ctx, const std::string& id) = 0;
  virtual Status InsertAuditLog(const Context& ctx, store::AuditLog& entry) = 0;
  virtual Result<store::UserAuthState> GetUserAuthState(const Context& ctx, const std::string& user_id) = 0;
};
// The whole store as an AuthStore.
std::unique_ptr<AuthStore> StoreAuth(store::Store& st);

// Records read-only denials: per key at most one a minute, 10 a minute overall (burst
// 10), at most 2 writes in flight; every denial not recorded is counted into the next
// record.
class APIKeyDenialRecorder {
 public:
  using Clock = std::function<Time()>;
  APIKeyDenialRecorder(AuthStore& st, logging::Logger log, Clock clock = Now);
  void Record(const httpd::Request& req, const store::APIKey& key);

 private:
  AuthStore& store_;
  logging::Logger log_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Time> next_;
  double tokens_ = 10;
  Time last_refill_{};
  bool started_ = false;
  int inflight_ = 0;
  uint64_t suppressed_ = 0;
};

// The one background writer of what requests record beside their answers: API-key
// and SCIM-token last-use stamps and sign-in audit entries, over one queue of
// `capacity` items, on the database connection the pool keeps for it
// (store::SessionLimits::writer). Offers never wait. A stamp is tried once (a failed
// one does not matter; the next use makes another). An audit entry that failed for a
// lock, a time-out or the database away is tried again until it is written, so that a
// locked audit table delays entries and loses none; one the store refuses is given up,
// logged and counted, as is what is still queued when the writer stops and cannot be
// written within a few seconds.
class SideWriteQueue final : public handlers::SideWrites {
 public:
  SideWriteQueue(AuthStore& st, logging::Logger log, size_t capacity = 256);
  ~SideWriteQueue() override;
  SideWriteQueue(const SideWriteQueue&) = delete;
  SideWriteQueue& operator=(const SideWriteQueue&) = delete;

  bool Offer(const std::string& key_id);
  bool OfferSCIMTokenUse(const std::string& token_id) override;
  bool OfferAudit(const store::AuditLog& entry) override;
  // Items queued or being written.
  size_t Pending() const;
  // Stops the writer after one more try of what is left (the destructor does it too);
  // later offers are refused.
  void Stop();

 private:
  struct Item {
    enum Kind { kAPIKey, kSCIMToken, kAudit } kind = kAPIKey;
    std::string id;
    store::AuditLog entry;
  };
  bool Push(Item item);
  void Run(std::stop_token stop);
  // One try; true when the item is done with (written, or not worth another try).
  bool Write(Item& item, std::chrono::milliseconds limit, bool last_try);

  AuthStore& store_;
  logging::Logger log_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> queue_;
  size_t writing_ = 0;
  bool stopped_ = false;
  std::jthread writer_;
};

// The accounts' authentication state as this process last read it. A cookie request
// costs no store read while the account's entry is held and younger than the time to
// live; otherwise exactly one. Every change to an account is announced on the bus and
// drops the entry in every api process (Invalidate); the time to live only bounds how
// long an announcement lost on the bus (or a change made without one, such as the
// break-glass command) can go unseen.
class UserStateCache {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::chrono::milliseconds ttl = std::chrono::seconds(30);
    size_t capacity = 10000;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
  };
  explicit UserStateCache(AuthStore& st) : UserStateCache(st, Options{}) {}
  UserStateCache(AuthStore& st, Options opts);

  // The account's state: the held entry when fresh, else one store read (kept unless
  // the account was invalidated while the read ran).
  Result<store::UserAuthState> Get(const Context& ctx, const std::string& user_id);
  // Forgets the account; a read already under way is not kept either.
  void Invalidate(const std::string& user_id);
  // Store reads made so far.
  uint64_t StoreReads() const { return reads_.load(std::memory_order_relaxed); }
  size_t Size() const;

 private:
  struct Entry {
    store::UserAuthState state;
    bool held = false;
    std::chrono::steady_clock::time_point read_at{};
    uint64_t generation = 0;  // the invalidation that last touched it
  };
  AuthStore& store_;
  Options opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t generation_ = 0;       // invalidations so far
  uint64_t evicted_through_ = 0;  // entries of invalidations up to this one may be gone
  std::atomic<uint64_t> reads_{0};
};

// The bus subject of account changes; the payload is {"user_id":"..."}.
inline constexpr std::string_view kUserAuthChangedSubject = "lantix.auth.user_changed";
std::string UserAuthChangedPayload(std::string_view user_id);
// The user ID of a payload; empty when it is not one.
std::string ParseUserAuthChanged(std::string_view payload);

httpd::Middleware Authenticate(AuthStore& st, const auth::Config& cfg, APIKeyDenialRecorder* recorder,
                               SideWriteQueue* usage, UserStateCache& states,
                               std::function<Time()> clock = Now);

}  // namespace lantix::api
