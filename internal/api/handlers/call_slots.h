// Calls to a service outside this process (a directory's bind, an identity provider's
// discovery, keys and token exchange) that may run at once. Such a call can wait for
// its whole time-out on a service that accepts and never answers; holding a fixed few
// threads at most, it leaves the others to health checks and local sign-in. One more
// is refused at once (503) instead of waiting for a slot.
#pragma once

#include <atomic>
#include <memory>

namespace lantix::api::handlers {

class CallSlots {
 public:
  explicit CallSlots(int slots) : free_(std::make_shared<std::atomic<int>>(slots < 1 ? 1 : slots)) {}

  // A slot, given back when the permit goes; empty when every slot is taken.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : free_(std::move(o.free_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Reset();
        free_ = std::move(o.free_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Reset(); }
    explicit operator bool() const { return free_ != nullptr; }
    void Reset() {
      if (free_) free_->fetch_add(1);
      free_.reset();
    }

   private:
    friend class CallSlots;
    explicit Permit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
    std::shared_ptr<std::atomic<int>> free_;
  };

  Permit TryTake() {
    int n = free_->load();
    while (n > 0)
      if (free_->compare_exchange_weak(n, n - 1)) return Permit(free_);
    return Permit();
  }

 private:
  std::shared_ptr<std::atomic<int>> free_;
};

}  // namespace lantix::api::handlers
