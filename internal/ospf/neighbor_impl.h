// The definitions of the neighbour machine of neighbor.h. Included only by the
// version's neighbor.cpp, which instantiates it once for that version.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "internal/ospf/dotted.h"
#include "internal/ospf/neighbor.h"

namespace lantix::ospf {

namespace neighbor_detail {
inline constexpr uint8_t kFlagMS = 0x01;
inline constexpr uint8_t kFlagM = 0x02;
inline constexpr uint8_t kFlagI = 0x04;
inline constexpr uint8_t kInitialFlags = kFlagI | kFlagM | kFlagMS;
}  // namespace neighbor_detail

// ---- BasicNeighbor ----

template <class V>
BasicNeighbor<V>::BasicNeighbor(uint32_t router_id, Address address, std::chrono::milliseconds dead_interval,
                                uint16_t mtu, std::shared_ptr<Clock> clock, logging::Logger logger)
    : router_id_(router_id),
      address_(std::move(address)),
      dead_interval_(dead_interval),
      mtu_(mtu),
      clock_(std::move(clock)),
      log_(logger.With({logging::String("neighbor", Uint32ToDottedDecimal(router_id))})) {}

template <class V>
BasicNeighbor<V>::~BasicNeighbor() {
  CancelDeadTimer();
}

template <class V>
typename V::Options BasicNeighbor<V>::OurOptions() const {
  std::lock_guard lock(mu_);
  return our_options_;
}

template <class V>
void BasicNeighbor<V>::SetOurOptions(Options options) {
  std::lock_guard lock(mu_);
  our_options_ = static_cast<Options>(options & V::kOptionsMask);
}

template <class V>
void BasicNeighbor<V>::SetOnStateChange(StateChangeFunc fn) {
  std::lock_guard lock(mu_);
  if (!stopped_) on_state_change_ = std::move(fn);
}

template <class V>
bool BasicNeighbor<V>::HasOnStateChange() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(on_state_change_);
}

template <class V>
NeighborState BasicNeighbor<V>::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

template <class V>
uint8_t BasicNeighbor<V>::Priority() const {
  std::lock_guard lock(mu_);
  return priority_;
}

template <class V>
uint32_t BasicNeighbor<V>::DesignatedRouter() const {
  std::lock_guard lock(mu_);
  return dr_;
}

template <class V>
uint32_t BasicNeighbor<V>::BackupDesignatedRouter() const {
  std::lock_guard lock(mu_);
  return bdr_;
}

template <class V>
typename V::Options BasicNeighbor<V>::GetOptions() const {
  std::lock_guard lock(mu_);
  return options_;
}

template <class V>
uint32_t BasicNeighbor<V>::InterfaceID() const {
  std::lock_guard lock(mu_);
  return interface_id_;
}

template <class V>
uint32_t BasicNeighbor<V>::DDSequence() const {
  std::lock_guard lock(mu_);
  return dd_seq_;
}

template <class V>
bool BasicNeighbor<V>::IsMaster() const {
  std::lock_guard lock(mu_);
  return is_master_;
}

template <class V>
void BasicNeighbor<V>::SetState(NeighborState s) {
  if (s == state_) return;
  pending_.emplace_back(state_, s);
  state_ = s;
}

template <class V>
void BasicNeighbor<V>::ResetExchange() {
  request_list_.clear();
  last_received_.reset();
  last_reply_.reset();
  last_sent_bytes_.reset();
  last_sent_more_ = false;
}

template <class V>
void BasicNeighbor<V>::EnterExStart() {
  SetState(NeighborState::kExStart);
  ResetExchange();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  uint32_t seq = static_cast<uint32_t>(secs) & 0x7FFFFFFF;
  // A restart soon after an earlier exchange must still move past the numbers that
  // exchange used, or a late DBD of it could be taken for one of the new exchange.
  if (dd_seq_ != 0 && seq <= dd_seq_) seq = (dd_seq_ + 1) & 0x7FFFFFFF;
  dd_seq_ = seq;
  is_master_ = true;
  last_sent_more_ = true;  // the initial DBD carries M
}

template <class V>
void BasicNeighbor<V>::ExchangeDone() {
  SetState(request_list_.empty() ? NeighborState::kFull : NeighborState::kLoading);
}

template <class V>
void BasicNeighbor<V>::RestartDeadTimer() {
  CancelDeadTimer();
  if (stopped_) return;
  uint64_t gen = ++dead_generation_;
  std::weak_ptr<BasicNeighbor> self = this->weak_from_this();
  dead_timer_ = clock_->AfterFunc(dead_interval_, [self, gen] {
    if (auto n = self.lock()) n->DeadTimerFired(gen);
  });
}

template <class V>
void BasicNeighbor<V>::CancelDeadTimer() {
  if (!dead_timer_) return;
  clock_->StopTimer(*dead_timer_);
  dead_timer_.reset();
}

template <class V>
void BasicNeighbor<V>::DeadTimerFired(uint64_t generation) {
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || generation != dead_generation_) return;
    dead_timer_.reset();
    if (state_ != NeighborState::kDown) {
      SetState(NeighborState::kDown);
      ResetExchange();
      retransmit_list_.clear();
      expired = true;
    }
  }
  if (expired) log_.Warn("dead timer expired, neighbor down");
  Deliver();
}

template <class V>
void BasicNeighbor<V>::HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id) {
  bool one_way = false;
  {
    std::lock_guard lock(mu_);
    priority_ = hello.RouterPriority;
    dr_ = hello.DesignatedRouter;
    bdr_ = hello.BackupDesignatedRouter;
    options_ = static_cast<Options>(hello.Options & V::kOptionsMask);
    interface_id_ = V::HelloInterfaceID(hello);
    RestartDeadTimer();
    if (state_ < NeighborState::kInit) SetState(NeighborState::kInit);
    bool lists_us =
        std::find(hello.Neighbors.begin(), hello.Neighbors.end(), our_router_id) != hello.Neighbors.end();
    if (lists_us) {
      if (state_ == NeighborState::kInit) {
        SetState(NeighborState::kTwoWay);
        // A point-to-point neighbour always becomes adjacent.
        EnterExStart();
      }
    } else if (state_ >= NeighborState::kTwoWay) {
      SetState(NeighborState::kInit);
      ResetExchange();
      one_way = true;
    }
  }
  if (one_way) log_.Info("neighbor lost bidirectional connectivity (1-Way received)");
  Deliver();
}

template <class V>
typename V::DBDPacket BasicNeighbor<V>::MakeDBD(uint8_t flags) const {
  DBDPacket d;
  d.InterfaceMTU = mtu_;
  d.Options = our_options_;
  d.Flags = flags;
  V::SetSequence(d, dd_seq_);
  return d;
}

template <class V>
std::optional<typename V::DBDPacket> BasicNeighbor<V>::BuildInitialExStartDBD() const {
  std::lock_guard lock(mu_);
  if (state_ != NeighborState::kExStart) return std::nullopt;
  return MakeDBD(neighbor_detail::kInitialFlags);
}

template <class V>
void BasicNeighbor<V>::SeqNumberMismatch(DBDResponse& resp) {
  EnterExStart();
  resp.Reply = MakeDBD(neighbor_detail::kInitialFlags);
}

// The sequence number has been checked by the caller.
template <class V>
void BasicNeighbor<V>::AcceptDBD(const DBDPacket& dbd, DBDResponse& resp, size_t& dropped) {
  const uint32_t seq = V::Sequence(dbd);
  last_received_ = ReceivedDBD{dbd.Flags, dbd.Options, seq};
  options_ = static_cast<Options>(dbd.Options & V::kOptionsMask);
  resp.Described.reserve(dbd.LSAHeaders.size());
  for (const LSAHeader& h : dbd.LSAHeaders) {
    LSAKey k = V::KeyOf(h);
    resp.Described.push_back(k);
    if (request_list_.size() >= kRequestListCapacity && !request_list_.contains(k)) {
      ++dropped;
      continue;
    }
    request_list_.insert(k);
  }
  bool more = (dbd.Flags & neighbor_detail::kFlagM) != 0;
  if (is_master_) {
    if (!more && !last_sent_more_) {
      // Both sides have said everything: the slave acknowledged our last DBD.
      ExchangeDone();
      return;
    }
    ++dd_seq_;
    last_sent_more_ = false;
    resp.Reply = MakeDBD(neighbor_detail::kFlagMS);
  } else {
    dd_seq_ = seq;
    resp.Reply = MakeDBD(0);
    last_reply_ = resp.Reply;
    // The slave's reply never carries M, so the master's last DBD ends it.
    if (!more) ExchangeDone();
  }
}

// The exchange, for a side that describes no LSAs of its own:
//  - Below ExStart a DBD is ignored.
//  - ExStart: the neighbour's initial DBD (I, M, MS, no headers) from a higher router
//    ID makes this side slave: it adopts the DD sequence number, moves to Exchange and
//    answers. From a lower router ID, an answer to our own initial DBD (neither I nor
//    MS, our sequence number) makes this side master and moves to Exchange.
//  - Exchange: a repeat of the last DBD received is answered again by the slave and
//    dropped by the master. The I bit, a wrong MS bit, changed options or a sequence
//    number other than the next one is a sequence-number mismatch: back to ExStart,
//    answered with a new initial DBD.
//  - Loading and Full: a repeat is handled as in Exchange; anything else restarts.
// The exchange ends in Loading when requests are pending, else in Full.
template <class V>
typename BasicNeighbor<V>::DBDResponse BasicNeighbor<V>::HandleDBDReceived(const DBDPacket& dbd,
                                                                           uint32_t our_router_id) {
  using namespace neighbor_detail;
  DBDResponse resp;
  std::vector<Note> notes;
  size_t dropped = 0;
  const uint32_t seq = V::Sequence(dbd);
  {
    std::lock_guard lock(mu_);
    bool duplicate = last_received_ && last_received_->flags == dbd.Flags &&
                     last_received_->options == dbd.Options && last_received_->seq == seq;
    bool init = (dbd.Flags & kFlagI) != 0;
    bool ms = (dbd.Flags & kFlagMS) != 0;
    switch (state_) {
      case NeighborState::kDown:
      case NeighborState::kAttempt:
      case NeighborState::kInit:
      case NeighborState::kTwoWay:
        break;
      case NeighborState::kExStart:
        if (router_id_ == our_router_id) {
          notes.push_back({logging::Level::kWarn, "neighbor has same Router ID as us, cannot form adjacency"});
          break;
        }
        if ((dbd.Flags & kInitialFlags) == kInitialFlags && dbd.LSAHeaders.empty() && router_id_ > our_router_id) {
          // The neighbour is master: take its sequence number and answer as slave.
          is_master_ = false;
          last_sent_more_ = false;
          SetState(NeighborState::kExchange);
          AcceptDBD(dbd, resp, dropped);
        } else if (!init && !ms && seq == dd_seq_ && router_id_ < our_router_id) {
          // The neighbour acknowledged our initial DBD as slave.
          is_master_ = true;
          SetState(NeighborState::kExchange);
          AcceptDBD(dbd, resp, dropped);
        }
        // Otherwise (our own initial DBD is pending as master, or the packet fits
        // neither role) nothing: the master's retransmission carries on.
        break;
      case NeighborState::kExchange:
        if (duplicate) {
          if (!is_master_ && last_reply_) resp.Reply = last_reply_;
          break;
        }
        if (init) {
          notes.push_back({logging::Level::kInfo, "DBD with Init bit during exchange, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (ms == is_master_) {
          notes.push_back({logging::Level::kWarn, "DBD master/slave bit inconsistent, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (last_received_ && dbd.Options != last_received_->options) {
          notes.push_back({logging::Level::kWarn, "DBD options changed during exchange, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (seq != (is_master_ ? dd_seq_ : dd_seq_ + 1)) {
          notes.push_back({logging::Level::kWarn, "DD sequence number mismatch, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        AcceptDBD(dbd, resp, dropped);
        break;
      case NeighborState::kLoading:
      case NeighborState::kFull:
        if (duplicate) {
          // The slave answers the master's repeat; the master drops the slave's.
          if (!is_master_ && last_reply_) resp.Reply = last_reply_;
          break;
        }
        if (init) {
          notes.push_back({logging::Level::kInfo, "DBD with Init bit after exchange, restarting exchange"});
        } else {
          notes.push_back({logging::Level::kWarn, "unexpected DBD after exchange, restarting exchange"});
        }
        SeqNumberMismatch(resp);
        break;
    }
  }
  for (const Note& n : notes) {
    log_.Log(n.level, n.message,
             std::initializer_list<logging::Field>{logging::Int("dd_seq", seq), logging::Int("flags", dbd.Flags)});
  }
  if (dropped > 0) {
    log_.Warn("request list at capacity, dropping described LSAs",
              {logging::Int("dropped", dropped), logging::Int("capacity", kRequestListCapacity)});
  }
  Deliver();
  return resp;
}

template <class V>
void BasicNeighbor<V>::SetLastSentDBD(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  last_sent_bytes_ = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <class V>
std::optional<std::vector<uint8_t>> BasicNeighbor<V>::LastSentDBDBytes() const {
  std::lock_guard lock(mu_);
  return last_sent_bytes_;
}

template <class V>
bool BasicNeighbor<V>::NeedsDBDRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExStart || state_ == NeighborState::kExchange) && is_master_ &&
         last_sent_bytes_.has_value();
}

template <class V>
bool BasicNeighbor<V>::NeedsLSRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExchange || state_ == NeighborState::kLoading) && !request_list_.empty();
}

template <class V>
std::vector<typename V::LSAKey> BasicNeighbor<V>::GetRequestList() const {
  std::lock_guard lock(mu_);
  return std::vector<LSAKey>(request_list_.begin(), request_list_.end());
}

template <class V>
void BasicNeighbor<V>::RemoveFromRequestList(const LSAKey& key) {
  {
    std::lock_guard lock(mu_);
    request_list_.erase(key);
    if (request_list_.empty() && state_ == NeighborState::kLoading) SetState(NeighborState::kFull);
  }
  Deliver();
}

template <class V>
void BasicNeighbor<V>::HandleBadLSReq() {
  bool restarted = false;
  {
    std::lock_guard lock(mu_);
    if (state_ >= NeighborState::kExchange) {
      EnterExStart();
      restarted = true;
    }
  }
  if (restarted) log_.Warn("BadLSReq event, restarting exchange");
  Deliver();
}

template <class V>
void BasicNeighbor<V>::AddToRetransmitList(std::span<const LSAKey> keys) {
  Time now = clock_->Now();
  std::lock_guard lock(mu_);
  for (const LSAKey& k : keys) retransmit_list_[k] = now;
}

template <class V>
size_t BasicNeighbor<V>::RemoveFromRetransmitList(std::span<const LSAKey> keys) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const LSAKey& k : keys) n += retransmit_list_.erase(k);
  return n;
}

template <class V>
void BasicNeighbor<V>::ClearRetransmitList() {
  std::lock_guard lock(mu_);
  retransmit_list_.clear();
}

template <class V>
size_t BasicNeighbor<V>::RetransmitListSize() const {
  std::lock_guard lock(mu_);
  return retransmit_list_.size();
}

template <class V>
void BasicNeighbor<V>::Stop() {
  StateChangeFunc dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  stopped_ = true;
  dropped = std::move(on_state_change_);
  on_state_change_ = nullptr;
  pending_.clear();
  CancelDeadTimer();
  ++dead_generation_;
}

template <class V>
void BasicNeighbor<V>::Deliver() {
  std::unique_lock lock(mu_);
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty()) {
    auto [from, to] = pending_.front();
    pending_.pop_front();
    StateChangeFunc cb = on_state_change_;
    if (!cb) continue;
    lock.unlock();
    try {
      cb(from, to);
    } catch (...) {
      lock.lock();
      delivering_ = false;
      throw;
    }
    lock.lock();
  }
  delivering_ = false;
}

// ---- BasicNeighborTable ----

template <class V>
BasicNeighborTable<V>::BasicNeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock)
    : mtu_(mtu),
      log_(std::move(logger)),
      clock_(clock ? std::move(clock) : NewSystemClock()),
      core_(std::make_shared<Core>()) {}

template <class V>
BasicNeighborTable<V>::~BasicNeighborTable() {
  StopAll();
}

template <class V>
std::shared_ptr<BasicNeighbor<V>> BasicNeighborTable<V>::GetOrCreate(uint32_t router_id, const Address& address,
                                                                     std::chrono::milliseconds dead_interval) {
  std::shared_ptr<Neighbor> n;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->neighbors.find(router_id);
    if (it != core_->neighbors.end()) return it->second;
    if (core_->neighbors.size() < kNeighborTableCapacity) {
      n = std::make_shared<Neighbor>(router_id, address, dead_interval, mtu_, clock_, log_);
      core_->neighbors.emplace(router_id, n);
    }
  }
  if (!n) {
    log_.Warn("neighbor table at capacity, rejecting new neighbor",
              {logging::String("router_id", Uint32ToDottedDecimal(router_id)),
               logging::Int("capacity", kNeighborTableCapacity)});
    return nullptr;
  }
  log_.Info(V::kNewNeighborMessage, {logging::String("router_id", Uint32ToDottedDecimal(router_id)),
                                     logging::String("address", V::AddressText(address))});
  return n;
}

template <class V>
std::shared_ptr<BasicNeighbor<V>> BasicNeighborTable<V>::Get(uint32_t router_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->neighbors.find(router_id);
  return it == core_->neighbors.end() ? nullptr : it->second;
}

template <class V>
size_t BasicNeighborTable<V>::Size() const {
  std::lock_guard lock(core_->mu);
  return core_->neighbors.size();
}

template <class V>
std::vector<uint32_t> BasicNeighborTable<V>::ActiveNeighborIDs() const {
  std::vector<std::shared_ptr<Neighbor>> all;
  {
    std::lock_guard lock(core_->mu);
    all.reserve(core_->neighbors.size());
    for (const auto& [id, n] : core_->neighbors) all.push_back(n);
  }
  std::vector<uint32_t> out;
  for (const auto& n : all) {
    if (n->GetState() >= NeighborState::kInit) out.push_back(n->RouterID());
  }
  return out;
}

template <class V>
void BasicNeighborTable<V>::ScheduleRemoveDown(uint32_t router_id) {
  std::weak_ptr<Core> weak = core_;
  logging::Logger log = log_;
  std::lock_guard lock(core_->mu);
  if (!core_->neighbors.contains(router_id)) return;
  auto it = core_->removals.find(router_id);
  if (it != core_->removals.end()) clock_->StopTimer(it->second);
  // The timer's ID is known only once AfterFunc returns; the callback reads it under
  // the table's lock, which is held here until it is stored.
  auto id = std::make_shared<TimerID>(0);
  TimerID timer = clock_->AfterFunc(kDownRemovalDelay, [weak, log, router_id, id] {
    if (auto core = weak.lock()) RemoveIfDown(core, log, router_id, *id);
  });
  *id = timer;
  core_->removals[router_id] = timer;
}

template <class V>
void BasicNeighborTable<V>::RemoveIfDown(const std::shared_ptr<Core>& core, const logging::Logger& log,
                                         uint32_t router_id, TimerID timer) {
  std::shared_ptr<Neighbor> removed;
  {
    std::lock_guard lock(core->mu);
    auto r = core->removals.find(router_id);
    if (r == core->removals.end() || r->second != timer) return;
    core->removals.erase(r);
    auto it = core->neighbors.find(router_id);
    if (it == core->neighbors.end() || it->second->GetState() != NeighborState::kDown) return;
    removed = std::move(it->second);
    core->neighbors.erase(it);
  }
  removed->Stop();
  log.Debug("removed down neighbor", {logging::String("router_id", Uint32ToDottedDecimal(router_id))});
}

template <class V>
void BasicNeighborTable<V>::StopAll() {
  std::map<uint32_t, std::shared_ptr<Neighbor>> all;
  std::map<uint32_t, TimerID> removals;
  {
    std::lock_guard lock(core_->mu);
    all.swap(core_->neighbors);
    removals.swap(core_->removals);
  }
  for (auto& [id, timer] : removals) clock_->StopTimer(timer);
  for (auto& [id, n] : all) n->Stop();
}

}  // namespace lantix::ospf
