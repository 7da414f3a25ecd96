// Work for one request may run on threads other than the one that took it (pages
// read and computed side by side). Whoever keeps the request's memory account puts a
// ThreadCharger in its context; each helper thread holds a ChargeThread while it
// works for the request, so what it allocates meanwhile is charged to that request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"

namespace lantix {

class ThreadCharger {
 public:
  virtual ~ThreadCharger() = default;
  // Starts charging the calling thread; charging stops when the returned token goes.
  virtual std::shared_ptr<void> Attach() = 0;
  // What the request expects to hold at most, in bytes, from what it knows of its work
  // (the size of the network it reads): the account's figure where the allocator
  // counts nothing per thread (the C library's malloc, a sanitizer's).
  virtual void Expect(int64_t bytes) { (void)bytes; }
};

inline const std::string kThreadChargerKey = "lantix.thread_charger";

// The context of `ctx` with `charger` as its request's account.
inline Context WithThreadCharger(const Context& ctx, std::shared_ptr<ThreadCharger> charger) {
  return Context::WithValue(ctx, kThreadChargerKey, std::move(charger));
}

// Tells the request of `ctx` what it expects to hold (ThreadCharger::Expect); nothing
// when the context carries no account.
inline void ExpectCharge(const Context& ctx, int64_t bytes) {
  if (const auto* c = ctx.ValueAs<std::shared_ptr<ThreadCharger>>(kThreadChargerKey); c && *c) (*c)->Expect(bytes);
}

// Charges the calling thread to the request of `ctx` while it lives; nothing when the
// context carries no account.
class ChargeThread {
 public:
  explicit ChargeThread(const Context& ctx) {
    if (const auto* c = ctx.ValueAs<std::shared_ptr<ThreadCharger>>(kThreadChargerKey); c && *c)
      token_ = (*c)->Attach();
  }
  ChargeThread(const ChargeThread&) = delete;
  ChargeThread& operator=(const ChargeThread&) = delete;

 private:
  std::shared_ptr<void> token_;
};

}  // namespace lantix
