// The password hashing of sign-ins that runs at once. Each check costs a bcrypt
// comparison (a quarter of a second of one core at cost 12), known user name or not,
// so failed sign-ins from many addresses would otherwise take every core. A few checks
// run at once; a few more wait their turn for a moment; past that, a sign-in is
// refused at once.
//
// Who waits and whose turn comes next is decided by the client's network (a /24 for
// IPv4, a /64 for IPv6) and by that network's aggregate (its /16, its /48): turns go
// round the aggregates, and inside one aggregate round its networks, so a flood from
// one /16 or one /48 is one claimant however many of its networks it uses. A sign-in
// for a name that recently signed in from the client's network waits in a line of its
// own, whose turns go round its (network, account) pairs, that takes every other freed
// slot and may take a place from the other line; so neither a flood from networks that
// never signed in, nor one for other names from networks where some account did,
// keeps out a user from where it signed in before. The known pairs are (network,
// account): a successful sign-in records the account under the name it was typed with,
// folded (case and surrounding spaces do not count, as a directory matches names), so
// that no spelling of one account adds a pair of its own. One account counts for its
// last few networks only, so that signing in from many networks buys no room, and when
// the pairs are full the one that goes is the oldest of an account holding more than
// one, so that no account's sign-ins push out another's latest network. The line is
// chosen from what this process holds in memory, before the name is looked up, so
// known and unknown names are treated alike; the api fills that memory at start from
// the successful sign-ins on record, so that a restart forgets none of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lantix::api::handlers {

// The last `capacity` keys touched, each with a value; touching a key makes it the
// most recent, and a key past the capacity drops the least recently touched one.
class RecentKeys {
 public:
  explicit RecentKeys(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  // The key dropped to make room, if one was.
  std::optional<std::string> Touch(const std::string& key, uint64_t value);
  void Erase(const std::string& key);
  // The key's value, 0 when it is not held.
  uint64_t Get(const std::string& key) const;
  bool Has(const std::string& key) const { return at_.contains(key); }
  size_t Size() const { return at_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, uint64_t>> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, uint64_t>>::iterator> at_;
};

// The turns of the sign-in checks, without threads or clocks: who gets a slot, who
// waits, whose place goes and who is refused. HashSlots runs it under its lock.
class SignInTurns {
 public:
  struct Options {
    int slots = 4;             // checks running at once
    int queue = 16;            // checks waiting, both lines together
    int queue_per_prefix = 4;  // checks waiting from one aggregate in one line
    size_t known_networks = 4096;   // (network, account) pairs remembered for a successful sign-in
    size_t networks_per_name = 8;   // of them at most this many for one account, its latest
    // The known line may hold this many waiting, beyond `queue` when the other line has
    // none to give up: one more than an account's networks, so that one account's pairs
    // never take every known place (at least one of them then waits twice, and gives
    // way to a pair waiting none). 0: the known line holds no more than the queue.
    int known_places = 0;
    size_t served_history = 8192;   // networks and aggregates remembered for their last turn
  };
  using Ticket = uint64_t;
  struct Arrival {
    enum Kind { kGranted, kWaiting, kRefused } kind = kRefused;
    Ticket ticket = 0;                 // kWaiting: the place's ticket
    std::optional<Ticket> displaced;   // a waiter whose place this one took (refused now)
  };

  explicit SignInTurns(Options opts);

  // A sign-in for `name` from `client_ip`: a slot at once when one is free and no one
  // waits; else a place in its line when the line has room for its claimant and the
  // queue for it. When not, it takes the newest place of the busiest claimant where
  // that makes the shares more even: a known (network, account) takes one from the other
  // line; else a claimant (an aggregate, or a known pair) waiting less than the
  // busiest other one by two, or by one and given a turn longer ago (never counts as
  // longest ago), takes that one's; else a network inside its own aggregate, by the
  // same rule, from the aggregate's busiest other network. Otherwise it is refused.
  Arrival Arrive(std::string_view client_ip, std::string_view name);
  // A slot given back: the waiter it passes to (it stays in use), none when no one
  // waits. With both lines waiting they take turns.
  std::optional<Ticket> Release();
  // A waiter that stops waiting (its wait ran out); nothing when it no longer waits.
  void Leave(Ticket t);
  // A successful sign-in (or refresh) of the account `account_id`, typed as `name`,
  // from `client_ip`: the folded name names the account from now on, and the pair
  // (network, account) joins (or renews its place among) the known ones; past the
  // account's few networks its least recently signed-in one goes, past the whole bound
  // the least recently signed-in pair of an account that holds more than one (when none
  // does, the least recently signed-in pair). Without an account ID the folded name is
  // the account. Failed sign-ins never change this list.
  void SignedIn(std::string_view client_ip, std::string_view name, std::string_view account_id = {});
  // Whether a sign-in typed as `name` from `client_ip` is of a known pair.
  bool Known(std::string_view client_ip, std::string_view name) const;
  // Pairs held, and accounts and names they are held for.
  size_t KnownPairs() const { return pairs_.size(); }
  size_t KnownAccounts() const { return accounts_.size(); }
  size_t KnownNames() const { return names_.size(); }

  // A typed name as the known pairs are keyed: surrounding spaces cut, letters in
  // lower case.
  static std::string FoldName(std::string_view name);

  int InUse() const { return in_use_; }
  int Waiting() const { return waiting_; }

  // The client's network and its aggregate: "a.b.c.0/24" and "a.b.0.0/16" for IPv4
  // (IPv4-mapped IPv6 too), "x:x:x:x::/64" and "x:x:x::/48" for IPv6; any other text
  // is both as it is.
  static std::pair<std::string, std::string> Networks(std::string_view ip);

 private:
  // The key of a known (network, account) pair; a network's text holds no control
  // character, so no two pairs share one.
  static std::string PairKey(const std::string& net, std::string_view account);
  // The known pair of a sign-in typed as `name` from the network `net`, if it is one.
  std::optional<std::string> KnownPair(const std::string& net, std::string_view name) const;
  // Takes one pair out, and its account and names when it was their last.
  void ForgetPair(const std::string& key);
  struct Aggregate {
    std::map<std::string, std::deque<Ticket>> nets;  // only networks with waiters
    std::deque<std::string> turns;                   // those networks, round robin
    size_t count = 0;
  };
  struct Line {
    std::map<std::string, Aggregate> aggs;  // only aggregates with waiters
    std::deque<std::string> turns;          // those aggregates, round robin
    size_t count = 0;
  };
  struct Place {
    int line;
    std::string agg, net;
  };
  // Whether a claimant waiting `have`, last given a turn at `mine`, evens the shares
  // by taking a place of one waiting `theirs`, last given a turn at `their`.
  static bool Fairer(size_t theirs, uint64_t their, size_t have, uint64_t mine);
  // The newest waiter of `agg`'s busiest network other than `skip_net` (of those, the
  // one given a turn last), when `fair` holds for it.
  template <typename Fair>
  std::optional<Ticket> NewestOf(const Aggregate& agg, const std::string& skip_net, Fair fair) const;
  // The busiest aggregate of the line other than `skip` (of those, the one given a
  // turn last); null when there is none.
  const std::pair<const std::string, Aggregate>* Busiest(const Line& line, const std::string& skip) const;
  void Remove(Ticket t);
  void Served(const std::string& agg, const std::string& net);

  const Options opts_;
  int in_use_ = 0;
  int waiting_ = 0;
  Line lines_[2];        // 0: by aggregate and network; 1: known pairs, each its own claimant
  int last_line_ = 0;    // the line given the last freed slot
  std::unordered_map<Ticket, Place> places_;
  Ticket next_ticket_ = 0;
  uint64_t grants_ = 0;
  RecentKeys served_;    // network or aggregate -> its last turn's number
  // The known pairs, the latest sign-in first, and where each is in that order.
  struct Pair {
    std::string account, net;
  };
  std::list<Pair> pairs_;
  std::unordered_map<std::string, std::list<Pair>::iterator> pair_at_;
  // Each account's known networks and the folded names it signed in with, the latest
  // first; and the account each folded name names.
  struct Account {
    std::deque<std::string> nets, names;
  };
  std::unordered_map<std::string, Account> accounts_;
  std::unordered_map<std::string, std::string> names_;
};

class HashSlots {
 public:
  struct Options {
    int slots = 4;             // checks running at once
    int queue = 16;            // checks waiting, all networks together
    int queue_per_prefix = 4;  // checks waiting from one aggregate
    int known_places = 0;      // see SignInTurns::Options
    std::chrono::milliseconds max_wait{3000};
    // The lane threads sign-ins may hold at once, running and waiting.
    int Threads() const { return slots + std::max(queue, known_places); }
  };
  // `slots` checks at once (below 1 means 1, above half the listener's `workers` that
  // half), with up to four times as many waiting within the other half of the workers,
  // but never fewer places than slots, and as many as `slots` from one claimant; the
  // known line has room for 9 (one more than an account's networks). Each check, running or
  // waiting, holds a thread the lane has beyond its own (api::Server::SignInThreads),
  // so a small machine still has places to wait in.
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

  // A slot for one sign-in for `name` from `client_ip` (see SignInTurns::Arrive): at
  // once, or after waiting its turn for at most max_wait; empty when refused, when
  // another took its place, or when the wait ran out.
  Permit Acquire(std::string_view client_ip, std::string_view name);
  // Called for every sign-in once it has been answered as a success, whichever way it
  // was made, and for every refresh (see SignInTurns::SignedIn).
  void SignedIn(std::string_view client_ip, std::string_view name, std::string_view account_id = {});
  // The successful sign-ins on record, the oldest first, each as SignedIn takes it.
  struct PastSignIn {
    std::string client_ip, name, account_id;
  };
  void Remember(const std::vector<PastSignIn>& past);
  size_t KnownPairs() const;

  // The /24 of an IPv4 address (also IPv4-mapped), the /64 of an IPv6 address; any
  // other text as it is.
  static std::string Prefix(std::string_view ip) { return SignInTurns::Networks(ip).first; }

  int InUse() const;
  int Waiting() const;
  bool Known(std::string_view client_ip, std::string_view name) const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false, evicted = false;
  };
  void Release();

  const Options opts_;
  mutable std::mutex mu_;
  SignInTurns turns_;
  std::unordered_map<SignInTurns::Ticket, Waiter*> waiters_;
};

}  // namespace lantix::api::handlers
