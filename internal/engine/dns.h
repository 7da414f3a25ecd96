// Reverse DNS for device and interface names: the resolver the engine asks (c-ares,
// asynchronous, one channel per lookup so lookups of different tasks never share
// state) and the per-address back-off of failed lookups.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::engine {

// Concurrent reverse lookups (PTR) of a cycle.
inline constexpr size_t kDNSLookupConcurrency = 10;
inline constexpr std::chrono::seconds kDNSResolveInterval{60};
inline constexpr std::chrono::seconds kDNSBackoffBase{120};
inline constexpr std::chrono::seconds kDNSBackoffMax{3600};

// Looks up the names of an IPv4 or IPv6 address. Implementations are safe for
// concurrent use and return when the context is cancelled.
class ReverseResolver {
 public:
  virtual ~ReverseResolver() = default;
  // The names the address's PTR records give (the primary name first); NotFound when
  // there is none, Invalid for text that is no address, Canceled when `ctx` ended.
  virtual Result<std::vector<std::string>> LookupAddr(const Context& ctx, const std::string& address) = 0;
};

struct CaresOptions {
  // Name servers as "address[:port]" items joined by ","; IPv6 as "[address]:port".
  // Empty: the host's resolver configuration.
  std::string servers;
  // Per-try time-out and number of tries; 0 keeps the host's configuration.
  int timeoutMs = 0;
  int tries = 0;
};

// A resolver over c-ares. Fails only when the library cannot be initialised or the
// server list does not parse.
Result<std::shared_ptr<ReverseResolver>> NewCaresResolver(const CaresOptions& options = {});

// Failed lookups of one address since its last success.
struct dnsBackoffEntry {
  std::mutex mu;
  int failures = 0;  // guarded by mu
  Time nextRetry{};  // guarded by mu
};

// The wait after the (n+1)-th consecutive failure: 120 s doubled n times (n capped at
// 5), at most one hour.
std::chrono::seconds dnsBackoffDelay(int previous_failures);

// The tick a periodic loop waits for after a cycle that began on tick `tick` ended at
// `now`: the next tick, or, when ticks fell due during the cycle, the latest of them
// (already due, so the next cycle starts at once; the others are dropped).
std::chrono::steady_clock::time_point nextTickAfter(std::chrono::steady_clock::time_point tick,
                                                    std::chrono::steady_clock::duration interval,
                                                    std::chrono::steady_clock::time_point now);

// `name` without one trailing dot.
std::string trimTrailingDot(std::string name);

}  // namespace lantix::engine
