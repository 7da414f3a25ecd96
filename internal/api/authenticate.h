// Authentication of the self-service and authenticated groups: an API key in
// X-API-Key, else the access token in the lantix_access cookie. The claims go into
// the request context. Read-only key denials are audited at a bounded rate, and key
// use is stamped by one background writer that never delays a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
  virtual Status InsertAuditLog(const Context& ctx, store::AuditLog& entry) = 0;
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

// One writer task over a queue of 256 key IDs; offers never wait.
class APIKeyUsageQueue {
 public:
  explicit APIKeyUsageQueue(AuthStore& st, size_t capacity = 256);
  ~APIKeyUsageQueue();
  bool Offer(const std::string& key_id);

 private:
  AuthStore& store_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  std::jthread writer_;
};

httpd::Middleware Authenticate(AuthStore& st, const auth::Config& cfg, APIKeyDenialRecorder* recorder,
                               APIKeyUsageQueue* usage, std::function<Time()> clock = Now);

}  // namespace lantix::api
