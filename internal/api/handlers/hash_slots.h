// The password hashing of sign-ins that runs at once. Each check costs a bcrypt
// comparison (a quarter of a second of one core at cost 12), known user name or not,
// so failed sign-ins from many addresses would otherwise take every core. A few checks
// run at once; a few more wait their turn for a moment, the turns going round the
// client address prefixes (a /24 for IPv4, a /64 for IPv6) so that a flood from a few
// networks delays a sign-in from elsewhere by a few checks at most; past that, a
// sign-in is refused at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lantix::api::handlers {

class HashSlots {
 public:
  struct Options {
    int slots = 4;             // checks running at once
    int queue = 16;            // checks waiting, all prefixes together
    int queue_per_prefix = 4;  // checks waiting from one prefix
    std::chrono::milliseconds max_wait{3000};
  };
  // `slots` checks at once (below 1 means 1), with up to four times as many waiting
  // and as many as `slots` from one prefix. Every check, running or waiting, holds one
  // of the listener's `workers` threads: together they hold at most half of them, so
  // that the other requests always have threads left.
  static Options ForSlots(int slots, int workers);
  explicit HashSlots(Options opts);
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // A held slot; gives it back when it goes. An empty permit is a refusal.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Reset(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void Reset();

   private:
    friend class HashSlots;
    explicit Permit(HashSlots* owner) : owner_(owner) {}
    HashSlots* owner_ = nullptr;
  };

  // A slot for one sign-in from `client_ip`: at once when one is free and no one
  // waits, else after waiting in the prefix's turn (at most max_wait); empty when the
  // prefix's queue or the whole queue is full (a prefix waiting less than the busiest
  // one, or as little but served longer ago, takes the busiest one's newest place), or
  // the wait ran out.
  Permit Acquire(std::string_view client_ip);

  // The /24 of an IPv4 address (also IPv4-mapped), the /64 of an IPv6 address; any
  // other text as it is.
  static std::string Prefix(std::string_view ip);

  int InUse() const;
  int Waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false, evicted = false;
  };
  void Release();
  // Records that `prefix` was given a slot now / when it last was (0: not lately);
  // under mu_.
  void Served(const std::string& prefix);
  uint64_t LastServed(const std::string& prefix) const;
  // Takes the waiter out of its prefix's queue (the prefix leaves the turns when its
  // queue empties); under mu_.
  void Remove(std::string prefix, Waiter* w);

  const Options opts_;
  mutable std::mutex mu_;
  int in_use_ = 0;
  int waiting_ = 0;
  std::map<std::string, std::deque<Waiter*>> queues_;  // only prefixes with waiters
  std::deque<std::string> turns_;                      // those prefixes, round robin
  std::unordered_map<std::string, uint64_t> served_;   // prefix -> its last grant's number
  uint64_t grants_ = 0;
};

}  // namespace lantix::api::handlers
