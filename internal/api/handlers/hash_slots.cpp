/*
 * Shares a fixed number of sign-in slots among clients, so that one network cannot take all the
 * waiting places. HashSlots::Acquire asks SignInTurns::Arrive for a slot, a place to wait or a
 * refusal, and a waiting thread blocks until it is granted, displaced or out of time. When a
 * Permit is reset, Release hands its slot to the next ticket in turn. Successful sign-ins reported
 * through SignedIn are remembered as pairs of network and account, and arrivals that match one
 * wait in a line of their own. SignInTurns takes no lock here; HashSlots calls it with mu_ held.
 */
#include "internal/api/handlers/hash_slots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace lantix::api::handlers {

// Sets the value and makes the key the most recent, returning the key that fell out, if one did.
// With a capacity of 2, touching a, b and then c returns a. Splicing moves the list node without
// invalidating the iterator kept in at_.
std::optional<std::string> RecentKeys::Touch(const std::string& key, uint64_t value) {
  if (auto it = at_.find(key); it != at_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    it->second->second = value;
    return std::nullopt;
  }
  order_.emplace_front(key, value);
  at_.emplace(key, order_.begin());
  if (order_.size() <= capacity_) return std::nullopt;
  std::string dropped = std::move(order_.back().first);
  at_.erase(dropped);
  order_.pop_back();
  return dropped;
}

void RecentKeys::Erase(const std::string& key) {
  auto it = at_.find(key);
  if (it == at_.end()) return;
  order_.erase(it->second);
  at_.erase(it);
}

// An absent key reads as 0, below any grant number, so a network that was forgotten or never
// served ranks as served longest ago. Reading does not refresh the key.
uint64_t RecentKeys::Get(const std::string& key) const {
  auto it = at_.find(key);
  return it == at_.end() ? 0 : it->second->second;
}

SignInTurns::SignInTurns(Options opts) : opts_(opts), served_(opts.served_history) {}

// Trims ASCII whitespace and lowers A to Z, so " Bob" and "bob" are one name. Other bytes pass
// through, and accented capitals stay distinct from their small letters.
std::string SignInTurns::FoldName(std::string_view name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns the narrow network and the wide aggregate: /64 and /48 for IPv6, /24 and /16 for IPv4.
// An IPv4-mapped IPv6 address is treated as IPv4, so a client gets the same keys in either form.
// Text that does not parse serves as both keys itself.
std::pair<std::string, std::string> SignInTurns::Networks(std::string_view ip) {
  std::string text(ip);
  in_addr a4{};
  in6_addr a6{};
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a6.s6_addr, kMapped, 12) != 0) {
      // Clearing the last 8 bytes leaves 64 bits, and clearing bytes 6 and 7 as well leaves 48, so
      // the narrow prefix has to be formatted before the second step.
      std::memset(a6.s6_addr + 8, 0, 8);
      inet_ntop(AF_INET6, &a6, out, sizeof out);
      std::string net = std::string(out) + "/64";
      std::memset(a6.s6_addr + 6, 0, 2);
      inet_ntop(AF_INET6, &a6, out, sizeof out);
      return {std::move(net), std::string(out) + "/48"};
    }
    std::memcpy(&a4, a6.s6_addr + 12, 4);
  } else if (inet_pton(AF_INET, text.c_str(), &a4) != 1) {
    return {text, text};
  }
  auto* b = reinterpret_cast<uint8_t*>(&a4);
  b[3] = 0;
  inet_ntop(AF_INET, &a4, out, sizeof out);
  std::string net = std::string(out) + "/24";
  b[2] = 0;
  inet_ntop(AF_INET, &a4, out, sizeof out);
  return {std::move(net), std::string(out) + "/16"};
}

// Tells whether taking a place from a holder of theirs for one of have is fair. With 3 against 1
// it is, as both then hold 2. With 2 against 1 the counts would merely swap, so the holder loses
// only if it was served more recently. Equal counts never move.
bool SignInTurns::Fairer(size_t theirs, uint64_t their, size_t have, uint64_t mine) {
  return theirs >= have + 2 || (theirs == have + 1 && their > mine);
}

// Looks in the network with the most waiters, the more recently served on a tie, and offers its
// last ticket, the one that has waited least. The fair callback gets that network's count and
// stamp and can veto.
template <typename Fair>
std::optional<SignInTurns::Ticket> SignInTurns::NewestOf(const Aggregate& agg, const std::string& skip_net,
                                                          Fair fair) const {
  const std::pair<const std::string, std::deque<Ticket>>* busiest = nullptr;
  for (const auto& n : agg.nets) {
    if (n.first == skip_net) continue;
    if (!busiest || n.second.size() > busiest->second.size() ||
        (n.second.size() == busiest->second.size() && served_.Get(n.first) > served_.Get(busiest->first)))
      busiest = &n;
  }
  if (!busiest || !fair(busiest->second.size(), served_.Get(busiest->first))) return std::nullopt;
  return busiest->second.back();
}

const std::pair<const std::string, SignInTurns::Aggregate>* SignInTurns::Busiest(const Line& line,
                                                                                 const std::string& skip) const {
  const std::pair<const std::string, Aggregate>* busiest = nullptr;
  for (const auto& a : line.aggs) {
    if (a.first == skip) continue;
    if (!busiest || a.second.count > busiest->second.count ||
        (a.second.count == busiest->second.count && served_.Get(a.first) > served_.Get(busiest->first)))
      busiest = &a;
  }
  return busiest;
}

// The separator keeps the two parts apart, so that different splits of the same characters do not
// give one key.
std::string SignInTurns::PairKey(const std::string& net, std::string_view account) {
  std::string key = net;
  key.push_back('\x1f');
  key.append(account);
  return key;
}

// The name leads to an account and the account to the pair, so any name remembered for an account
// matches a network where it signed in under another.
std::optional<std::string> SignInTurns::KnownPair(const std::string& net, std::string_view name) const {
  auto who = names_.find(FoldName(name));
  if (who == names_.end()) return std::nullopt;
  std::string key = PairKey(net, who->second);
  if (!pair_at_.contains(key)) return std::nullopt;
  return key;
}

// Grants a slot, queues a ticket or refuses. When places run out, a waiter with a weaker claim may
// be displaced; its ticket is returned so that the caller can wake it.
SignInTurns::Arrival SignInTurns::Arrive(std::string_view client_ip, std::string_view name) {
  auto [net, agg] = Networks(client_ip);
  // A known pair is a claimant of its own in the known line: its turns and its share
  // of the places are its own, whatever else comes from its network or aggregate.
  const std::optional<std::string> pair = KnownPair(net, name);
  const int li = pair ? 1 : 0;
  if (pair) agg = net = *pair;
  // With anyone waiting, a newcomer queues even if a slot is free, so it cannot overtake them.
  if (waiting_ == 0 && in_use_ < opts_.slots) {
    ++in_use_;
    Served(agg, net);
    return {.kind = Arrival::kGranted};
  }
  Line& line = lines_[li];
  const Aggregate* mine = nullptr;
  if (auto it = line.aggs.find(agg); it != line.aggs.end()) mine = &it->second;
  size_t have_agg = mine ? mine->count : 0;
  size_t have_net = 0;
  if (mine)
    if (auto it = mine->nets.find(net); it != mine->nets.end()) have_net = it->second.size();
  // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
  // one. At 0, an arrival that gets no slot at once is refused.
  const bool agg_full = have_agg >= static_cast<size_t>(std::max(0, opts_.queue_per_prefix));
  // The known line keeps room of its own when the other line has no place to give up.
  const bool known_room =
      li == 1 && lines_[0].count == 0 && line.count < static_cast<size_t>(std::max(0, opts_.known_places));
  const bool queue_full = waiting_ >= opts_.queue && !known_room;
  std::optional<Ticket> victim;
  if (agg_full || queue_full) {
    if (!agg_full) {
      if (li == 1 && lines_[0].count > 0) {
        // A network that signed in lately before one that never did.
        if (auto* b = Busiest(lines_[0], ""); b) victim = NewestOf(b->second, "", [](size_t, uint64_t) { return true; });
      } else if (auto* b = Busiest(line, agg); b) {
        const uint64_t stamp = served_.Get(agg);
        victim = NewestOf(b->second, "", [&](size_t, uint64_t) {
          return Fairer(b->second.count, served_.Get(b->first), have_agg, stamp);
        });
      }
    }
    // Networks of one aggregate share its places the same way.
    if (!victim && mine) {
      const uint64_t stamp = served_.Get(net);
      victim = NewestOf(*mine, net, [&](size_t theirs, uint64_t their) { return Fairer(theirs, their, have_net, stamp); });
    }
    if (!victim) return {.kind = Arrival::kRefused};
    Remove(*victim);
  }
  Ticket t = ++next_ticket_;
  // Looked up afresh, because Remove may have erased the aggregate that mine pointed to. A zero
  // count means it is new here and has to join the turns.
  Aggregate& a = line.aggs[agg];
  if (a.count == 0) line.turns.push_back(agg);
  auto& q = a.nets[net];
  if (q.empty()) a.turns.push_back(net);
  q.push_back(t);
  ++a.count;
  ++line.count;
  ++waiting_;
  places_.emplace(t, Place{li, std::move(agg), std::move(net)});
  return {.kind = Arrival::kWaiting, .ticket = t, .displaced = victim};
}

// Takes a ticket out of all the books; an unknown one is ignored. Networks and aggregates left
// empty go too, so whatever is listed in turns has a waiter, which Release relies on when it takes
// the front without a check.
void SignInTurns::Remove(Ticket t) {
  auto pit = places_.find(t);
  if (pit == places_.end()) return;
  Place place = std::move(pit->second);
  places_.erase(pit);
  Line& line = lines_[place.line];
  auto ait = line.aggs.find(place.agg);
  Aggregate& a = ait->second;
  auto nit = a.nets.find(place.net);
  auto& q = nit->second;
  q.erase(std::find(q.begin(), q.end(), t));
  --a.count;
  --line.count;
  --waiting_;
  if (q.empty()) {
    a.nets.erase(nit);
    a.turns.erase(std::find(a.turns.begin(), a.turns.end(), place.net));
  }
  if (a.count == 0) {
    line.aggs.erase(ait);
    line.turns.erase(std::find(line.turns.begin(), line.turns.end(), place.agg));
  }
}

void SignInTurns::Leave(Ticket t) { Remove(t); }

// With nobody waiting the slot becomes free. Otherwise it goes to the returned ticket and in_use_
// stays as it is. If aggregate A has two waiters and B one, with A in front, the order is A, B, A.
std::optional<SignInTurns::Ticket> SignInTurns::Release() {
  if (waiting_ == 0) {
    if (in_use_ > 0) --in_use_;
    return std::nullopt;
  }
  int li = lines_[1].count == 0 ? 0 : lines_[0].count == 0 ? 1 : 1 - last_line_;
  last_line_ = li;
  Line& line = lines_[li];
  // These are copies, since Remove may erase the entries they come from and both names are needed
  // afterwards.
  std::string agg = line.turns.front();
  Aggregate& a = line.aggs.at(agg);
  std::string net = a.turns.front();
  Ticket t = a.nets.at(net).front();
  Remove(t);
  // The aggregate and the network that were served go to the back of their turns.
  if (auto it = line.aggs.find(agg); it != line.aggs.end()) {
    line.turns.erase(std::find(line.turns.begin(), line.turns.end(), agg));
    line.turns.push_back(agg);
    auto& nt = it->second.turns;
    if (auto n = std::find(nt.begin(), nt.end(), net); n != nt.end()) {
      nt.erase(n);
      nt.push_back(net);
    }
  }
  Served(agg, net);
  return t;
}

void SignInTurns::Served(const std::string& agg, const std::string& net) {
  // Forgetting the least recently served first keeps the order: one forgotten counts
  // as served longest ago, which it was.
  ++grants_;
  served_.Touch(agg, grants_);
  // A known pair uses one key for both, and touching it once is enough.
  if (net != agg) served_.Touch(net, grants_);
}

// Records a successful sign-in, linking the folded name to the account and the account to the
// network. Without an account ID the folded name stands for the account.
void SignInTurns::SignedIn(std::string_view client_ip, std::string_view name, std::string_view account_id) {
  const std::string net = Networks(client_ip).first;
  const std::string folded = FoldName(name);
  const std::string account = account_id.empty() ? folded : std::string(account_id);
  Account& acct = accounts_[account];
  // The folded name names this account now; an account keeps its latest few names.
  if (!folded.empty()) {
    auto [at, added] = names_.try_emplace(folded, account);
    if (!added && at->second != account) {
      // The name belonged to another account, so it leaves that account's list; otherwise it would
      // take up one of that account's few places for names.
      if (auto old = accounts_.find(at->second); old != accounts_.end()) {
        auto& n = old->second.names;
        if (auto f = std::find(n.begin(), n.end(), folded); f != n.end()) n.erase(f);
      }
      at->second = account;
    }
    if (auto f = std::find(acct.names.begin(), acct.names.end(), folded); f != acct.names.end()) acct.names.erase(f);
    acct.names.push_front(folded);
    while (acct.names.size() > std::max<size_t>(1, opts_.networks_per_name)) {
      if (auto n = names_.find(acct.names.back()); n != names_.end() && n->second == account) names_.erase(n);
      acct.names.pop_back();
    }
  }
  const std::string key = PairKey(net, account);
  if (auto it = pair_at_.find(key); it != pair_at_.end()) {
    pairs_.splice(pairs_.begin(), pairs_, it->second);
    if (auto n = std::find(acct.nets.begin(), acct.nets.end(), net); n != acct.nets.end()) acct.nets.erase(n);
  } else {
    pairs_.push_front(Pair{account, net});
    pair_at_.emplace(key, pairs_.begin());
  }
  // Trimming runs only above one network and so leaves at least one, which means ForgetPair cannot
  // erase the account that acct refers to.
  acct.nets.push_front(net);
  // One account holds its latest few networks only: signing in from many networks buys
  // it no more of the known line.
  while (acct.nets.size() > std::max<size_t>(1, opts_.networks_per_name)) ForgetPair(PairKey(acct.nets.back(), account));
  // Past the bound the oldest pair of an account that holds more than one goes, so that
  // every account keeps its latest network while any holds two.
  while (pairs_.size() > std::max<size_t>(1, opts_.known_networks)) {
    // The scan runs from the oldest pair. With a bound of 3 and, newest first, C1, B2, B1, A1, it
    // passes A1, the only network of A, and drops B1. If no account holds two, the oldest pair
    // goes.
    auto victim = std::prev(pairs_.end());
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
      if (accounts_.at(it->account).nets.size() > 1) {
        victim = std::prev(it.base());
        break;
      }
    }
    ForgetPair(PairKey(victim->net, victim->account));
  }
}

void SignInTurns::ForgetPair(const std::string& key) {
  auto it = pair_at_.find(key);
  if (it == pair_at_.end()) return;
  // Copied before the list node is erased, because the account and network are needed to clean up
  // the other tables.
  const Pair pair = *it->second;
  pairs_.erase(it->second);
  pair_at_.erase(it);
  auto acct = accounts_.find(pair.account);
  if (acct == accounts_.end()) return;
  auto& nets = acct->second.nets;
  if (auto n = std::find(nets.begin(), nets.end(), pair.net); n != nets.end()) nets.erase(n);
  if (!nets.empty()) return;
  // Its last network gone, the account and the names that named it are forgotten.
  for (const auto& n : acct->second.names)
    if (auto at = names_.find(n); at != names_.end() && at->second == pair.account) names_.erase(at);
  accounts_.erase(acct);
}

bool SignInTurns::Known(std::string_view client_ip, std::string_view name) const {
  return KnownPair(Networks(client_ip).first, name).has_value();
}

// Sizes the lane to at most half the workers. With 4 slots and 64 workers, 32 are held and the
// queue is min(16, 28) = 16. With 4 workers only 2 are held, so slots drop to 2 and the queue,
// min(8, 0) = 0, is raised to 2.
HashSlots::Options HashSlots::ForSlots(int slots, int workers) {
  Options o;
  int held = std::max(1, workers / 2);
  o.slots = std::clamp(slots, 1, held);
  // The waiting places come out of the threads the lane is given for sign-ins, so on a
  // machine of few cores (whose listener has few workers) there are still as many as
  // there are slots: without them every sign-in past the running checks is refused.
  o.queue = std::max(o.slots, std::min(4 * o.slots, held - o.slots));
  o.queue_per_prefix = o.slots;
  // One more than the networks an account keeps by default, so one waiter from each of them still
  // leaves a place for another account.
  o.known_places = static_cast<int>(SignInTurns::Options{}.networks_per_name) + 1;
  return o;
}

HashSlots::HashSlots(Options opts)
    : opts_(opts),
      turns_(SignInTurns::Options{.slots = opts.slots,
                                  .queue = opts.queue,
                                  .queue_per_prefix = opts.queue_per_prefix,
                                  .known_places = opts.known_places}) {}

// The slot already held is given back before the other's is taken over; on self-assignment that
// would release the very slot to be kept.
HashSlots::Permit& HashSlots::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void HashSlots::Permit::Reset() {
  if (owner_) owner_->Release();
  owner_ = nullptr;
}

// Blocks for at most max_wait. An empty Permit means refused, displaced or timed out, and the
// caller has to check for it.
HashSlots::Permit HashSlots::Acquire(std::string_view client_ip, std::string_view name) {
  std::unique_lock lock(mu_);
  SignInTurns::Arrival a = turns_.Arrive(client_ip, name);
  if (a.displaced) {
    if (auto it = waiters_.find(*a.displaced); it != waiters_.end()) {
      // Arrive has already removed this ticket, so the woken thread must not leave again. Its
      // Waiter lives on its own stack and stays valid here, as that thread cannot return before it
      // gets mu_.
      it->second->evicted = true;
      it->second->cv.notify_one();
      waiters_.erase(it);
    }
  }
  if (a.kind == SignInTurns::Arrival::kGranted) return Permit(this);
  if (a.kind == SignInTurns::Arrival::kRefused) return {};
  Waiter w;
  waiters_.emplace(a.ticket, &w);
  w.cv.wait_for(lock, opts_.max_wait, [&] { return w.granted || w.evicted; });
  // The flag decides, not the result of the wait: a grant that arrives just as the time runs out
  // still owns a slot and has to become a Permit.
  if (w.granted) return Permit(this);
  if (!w.evicted) {
    // A ticket that timed out must leave the turns, or it would keep a place and later be handed a
    // slot nobody is waiting for.
    turns_.Leave(a.ticket);
    waiters_.erase(a.ticket);
  }
  return {};
}

// Ends with one waiter woken or, when no ticket is left, with the slot free.
void HashSlots::Release() {
  std::lock_guard lock(mu_);
  // The slot passes straight to the next in turn; it stays in use.
  while (auto t = turns_.Release()) {
    auto it = waiters_.find(*t);
    if (it == waiters_.end()) continue;  // not a waiter of ours: pass the slot on
    it->second->granted = true;
    it->second->cv.notify_one();
    waiters_.erase(it);
    return;
  }
}

void HashSlots::SignedIn(std::string_view client_ip, std::string_view name, std::string_view account_id) {
  std::lock_guard lock(mu_);
  turns_.SignedIn(client_ip, name, account_id);
}

// Replays past sign-ins under one lock. Each one replayed counts as the newest, so the list should
// run from oldest to newest for the bounds to drop the oldest.
void HashSlots::Remember(const std::vector<PastSignIn>& past) {
  std::lock_guard lock(mu_);
  for (const auto& p : past) turns_.SignedIn(p.client_ip, p.name, p.account_id);
}

size_t HashSlots::KnownPairs() const {
  std::lock_guard lock(mu_);
  return turns_.KnownPairs();
}

int HashSlots::InUse() const {
  std::lock_guard lock(mu_);
  return turns_.InUse();
}

// A snapshot: the count may change as soon as the lock is dropped.
int HashSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return turns_.Waiting();
}

// True when an arrival with this address and name would now join the known line; asking does not
// refresh the pair.
bool HashSlots::Known(std::string_view client_ip, std::string_view name) const {
  std::lock_guard lock(mu_);
  return turns_.Known(client_ip, name);
}

}  // namespace lantix::api::handlers
