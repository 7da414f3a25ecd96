// The middleware of the API's global chain and route groups that needs no store:
// request IDs, crash recovery, compression, security and cross-origin headers, the
// client address from trusted proxies, body limits, per-address rate limits, the
// path-identifier check and the request log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/api/httpd/http.h"
#include "internal/logging/logging.h"

namespace lantix::api::httpd {

inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr std::string_view kRequestIDKey = "request_id";

// Observes each request after it is answered: method, matched pattern ("" when none),
// status and elapsed time.
using Observer = std::function<void(std::string_view method, std::string_view route, int status,
                                    std::chrono::nanoseconds elapsed)>;
Middleware Metrics(Observer observe);
Middleware RequestID();
Middleware Recovery(logging::Logger log);
// gzip (preferred) or deflate at level 5, for "application/json" and "text/plain" only.
Middleware Compress();
// `in` compressed as gzip, for an answer made once and served many times; "" when
// compression failed.
std::string Gzip(std::string_view in);
// True when an Accept-Encoding value takes gzip (Compress's choice would be gzip).
bool AcceptsGzip(std::string_view accept_encoding);
Middleware SecurityHeaders();
Middleware CORS(std::vector<std::string> origins);

// An address range of trusted proxies ("127.0.0.0/8", "::1", "10.1.2.3").
class AddressSet {
 public:
  // Refuses a text that is neither an address nor a range.
  static Result<AddressSet> Parse(const std::vector<std::string>& texts);
  bool Contains(std::string_view ip) const;

 private:
  struct Range {
    bool v6;
    std::array<uint8_t, 16> bytes;
    int prefix;
  };
  std::vector<Range> ranges_;
};
// Believes X-Real-IP only from a peer in `trusted` (an empty set believes no one);
// X-Forwarded-For is never read. Applying it twice changes nothing.
void ApplyRealIP(const AddressSet& trusted, Request& req);
Middleware XRealIP(AddressSet trusted);

// Marks the body too large past `limit` bytes (0 or less: no limit).
Middleware BodyLimit(int64_t limit);

// A token bucket per client address, cleaned every 3 minutes of entries idle for 5.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimiter(double rate_per_second, int burst, Clock clock = std::chrono::steady_clock::now);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Refuses with 429 through `refuse` (the API's error body unless a route group
  // answers in another form, as SCIM does).
  Middleware Handler(ErrorWriter refuse = JSONError);
  // As Handler, but counting only authentication attempts: a request refused for its
  // form (400, 405, 413, 415, 422: a missing field, a password the policy refuses, a
  // wrong content type) gets its token back, so a user still finding the fields is not
  // locked out. The token is taken before the handler runs, so parallel attempts stay
  // within the budget.
  Middleware AttemptsHandler();
  // Takes one token for `key`; false when the bucket is empty.
  bool Allow(const std::string& key);
  // Judges a request by its client address once: a second call for the same request
  // (the listener judges before the body is read, the chain again) repeats the
  // first verdict without taking another token.
  bool Take(Request& req);
  // Gives back a token Allow took (never above the burst).
  void Refund(const std::string& key);
  // Removes entries not seen for 5 minutes (the clean-up task calls it every 3).
  void Sweep();
  size_t Size() const;

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last_refill, last_seen;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  double rate_;
  int burst_;
  Clock clock_;
  std::jthread cleaner_;
};

// Path parameters named "id" or ending in "ID" must be UUIDs (either case).
Middleware ValidatePathUUIDs();
bool IsUUID(std::string_view s);

// Logs changing requests after they are answered: user and role when the request
// carries claims, method, path, status, duration; warn level from 400 on.
Middleware RequestLogger(logging::Logger log);

}  // namespace lantix::api::httpd
