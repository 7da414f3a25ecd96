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
#include <vector>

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
  // Writes the entries in order; `*written` is how many of the first ones are written
  // when it fails (the store writes all or none: 0). By default one at a time.
  virtual Status InsertAuditLogs(const Context& ctx, std::vector<store::AuditLog>& entries, size_t* written);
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
// and SCIM-token last-use stamps and sign-in audit entries, on the database connection
// the pool keeps for it (store::SessionLimits::writer). Offers never wait and never
// write.
//
// Stamps are kept as the latest use of each key or token, so however many requests
// use one key it is one pending stamp, and written together on each round of the
// writer, beside the audit entries rather than behind them. A stamp is tried once (a
// failed one does not matter; the next use makes another); past `stamp_keys` distinct
// pending keys a new one is skipped.
//
// Audit entries keep the time of their event and are written in order, in batches of
// up to `batch`. The queue holds `capacity` of them; past that they spill to memory,
// at most `spill_bytes` of them (counted, with the spill's high mark, and logged as
// it grows). A batch that fails for a lock, a time-out or the database away is tried
// again after a pause that grows to a second, and is written as soon as the cause
// goes; one the store refuses is written entry by entry, so that only the refused
// entry is given up. Every entry that cannot be kept (the spill is full, the writer
// stopped) or written is logged whole at warning level ("auth audit entries not
// written") and counted; when the writer stops, what is left is written within a few
// seconds and the rest is logged so.
class SideWriteQueue final : public handlers::SideWrites {
 public:
  struct Options {
    size_t capacity = 256;
    size_t spill_bytes = size_t{16} << 20;
    size_t batch = 100;
    size_t stamp_keys = 10000;
    // How long one write may take, the pauses after a failure that may go through
    // later, and how long the writer takes to write what is left when it stops.
    std::chrono::milliseconds write_limit{5000}, first_retry{100}, most_retry{1000}, drain_limit{5000};
  };
  SideWriteQueue(AuthStore& st, logging::Logger log) : SideWriteQueue(st, std::move(log), Options{}) {}
  SideWriteQueue(AuthStore& st, logging::Logger log, Options opts);
  ~SideWriteQueue() override;
  SideWriteQueue(const SideWriteQueue&) = delete;
  SideWriteQueue& operator=(const SideWriteQueue&) = delete;

  bool Offer(const std::string& key_id);
  bool OfferSCIMTokenUse(const std::string& token_id) override;
  bool OfferAudit(const store::AuditLog& entry) override;
  // Stamps and entries queued, spilled or being written.
  size_t Pending() const;
  // The audit entries in the spill now, and their bytes.
  size_t Spilled() const;
  size_t SpilledBytes() const;
  // Stops the writer after it wrote what it could of what is left (the destructor does
  // it too); later offers are refused.
  void Stop();

  // The bytes an entry is counted for in the spill.
  static size_t EntryBytes(const store::AuditLog& e);

 private:
  struct Entry {
    store::AuditLog log;
    size_t bytes = 0;
  };
  void Run(std::stop_token stop);
  // Moves spilled entries into the queue as it has room; under mu_.
  void Refill();
  // One round of stamps, each tried once.
  void WriteStamps(std::vector<std::pair<std::string, bool>>& stamps, std::chrono::milliseconds limit);
  // Writes `batch` in order; what is left to try again stays in it (the written and
  // the given-up ones are taken out). True when nothing is left, or the rest failed
  // for a cause that may go.
  bool WriteAudit(std::vector<Entry>& batch, std::chrono::milliseconds limit, bool last_try);
  Context WriteContext(const Context& deadline, std::chrono::milliseconds limit) const;
  // Logs the entries whole, a few in a line, at warning level, and counts them.
  // `wait_out_limit`: a line the log's rate limit dropped is written again after a
  // moment, for a bounded time (the writer's thread only); `counted`: they were
  // counted when they were refused.
  void GiveUp(std::vector<store::AuditLog> entries, std::string_view reason, const Error* cause = nullptr,
              bool wait_out_limit = true, bool counted = false);

  AuthStore& store_;
  logging::Logger log_;
  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> queue_, spill_;
  size_t spill_bytes_ = 0, logged_mark_ = 0;
  // Pending stamps: (id, is a SCIM token); the latest use stands for all before it.
  std::unordered_map<std::string, bool> stamps_;
  std::vector<store::AuditLog> lost_;  // not kept: for the writer to log
  size_t lost_bytes_ = 0;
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
