#include "internal/ospf/v2/neighbor.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/ospf/dotted.h"

namespace lantix::ospf::v2 {

std::string String(NeighborState state) {
  switch (state) {
    case NeighborState::kDown:
      return "Down";
    case NeighborState::kAttempt:
      return "Attempt";
    case NeighborState::kInit:
      return "Init";
    case NeighborState::kTwoWay:
      return "2-Way";
    case NeighborState::kExStart:
      return "ExStart";
    case NeighborState::kExchange:
      return "Exchange";
    case NeighborState::kLoading:
      return "Loading";
    case NeighborState::kFull:
      return "Full";
  }
  return fmt::format("Unknown({})", static_cast<int>(state));
}

namespace {

constexpr uint8_t kInitialFlags = kDBDFlagI | kDBDFlagM | kDBDFlagMS;

// A message to log once the neighbour's lock is released.
struct Pending {
  logging::Level level;
  std::string message;
};

}  // namespace

Neighbor::Neighbor(uint32_t router_id, uint32_t address, std::chrono::milliseconds dead_interval, uint16_t mtu,
                   std::shared_ptr<Clock> clock, logging::Logger logger)
    : router_id_(router_id),
      address_(address),
      dead_interval_(dead_interval),
      mtu_(mtu),
      clock_(std::move(clock)),
      log_(logger.With({logging::String("neighbor", Uint32ToDottedDecimal(router_id))})) {}

Neighbor::~Neighbor() {
  if (dead_timer_) clock_->StopTimer(*dead_timer_);
}

uint8_t Neighbor::OurOptions() const {
  std::lock_guard lock(mu_);
  return our_options_;
}

void Neighbor::SetOurOptions(uint8_t options) {
  std::lock_guard lock(mu_);
  our_options_ = options;
}

void Neighbor::SetOnStateChange(StateChangeFunc fn) {
  std::lock_guard lock(mu_);
  if (!stopped_) on_state_change_ = std::move(fn);
}

bool Neighbor::HasOnStateChange() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(on_state_change_);
}

NeighborState Neighbor::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint8_t Neighbor::Priority() const {
  std::lock_guard lock(mu_);
  return priority_;
}

uint32_t Neighbor::DesignatedRouter() const {
  std::lock_guard lock(mu_);
  return dr_;
}

uint32_t Neighbor::BackupDesignatedRouter() const {
  std::lock_guard lock(mu_);
  return bdr_;
}

uint8_t Neighbor::Options() const {
  std::lock_guard lock(mu_);
  return options_;
}

uint32_t Neighbor::DDSequence() const {
  std::lock_guard lock(mu_);
  return dd_seq_;
}

bool Neighbor::IsMaster() const {
  std::lock_guard lock(mu_);
  return is_master_;
}

void Neighbor::SetState(NeighborState s) {
  if (s == state_) return;
  pending_.emplace_back(state_, s);
  state_ = s;
}

void Neighbor::ResetExchange() {
  request_list_.clear();
  last_received_.reset();
  last_reply_.reset();
  last_sent_bytes_.reset();
  last_sent_more_ = false;
}

void Neighbor::EnterExStart() {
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

void Neighbor::ExchangeDone() {
  SetState(request_list_.empty() ? NeighborState::kFull : NeighborState::kLoading);
}

void Neighbor::RestartDeadTimer() {
  if (stopped_) return;
  if (dead_timer_) clock_->StopTimer(*dead_timer_);
  uint64_t gen = ++dead_generation_;
  std::weak_ptr<Neighbor> self = weak_from_this();
  dead_timer_ = clock_->AfterFunc(dead_interval_, [self, gen] {
    if (auto n = self.lock()) n->DeadTimerFired(gen);
  });
}

void Neighbor::DeadTimerFired(uint64_t generation) {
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

void Neighbor::HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id) {
  bool one_way = false;
  {
    std::lock_guard lock(mu_);
    priority_ = hello.RouterPriority;
    dr_ = hello.DesignatedRouter;
    bdr_ = hello.BackupDesignatedRouter;
    options_ = hello.Options;
    RestartDeadTimer();
    if (state_ < NeighborState::kInit) SetState(NeighborState::kInit);
    bool lists_us = std::find(hello.Neighbors.begin(), hello.Neighbors.end(), our_router_id) != hello.Neighbors.end();
    if (lists_us) {
      if (state_ == NeighborState::kInit) {
        SetState(NeighborState::kTwoWay);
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

DBDPacket Neighbor::MakeDBD(uint8_t flags) const {
  DBDPacket d;
  d.InterfaceMTU = mtu_;
  d.Options = our_options_;
  d.Flags = flags;
  d.DDSequence = dd_seq_;
  return d;
}

std::optional<DBDPacket> Neighbor::BuildInitialExStartDBD() const {
  std::lock_guard lock(mu_);
  if (state_ != NeighborState::kExStart) return std::nullopt;
  return MakeDBD(kInitialFlags);
}

void Neighbor::SeqNumberMismatch(DBDResponse& resp) {
  EnterExStart();
  resp.Reply = MakeDBD(kInitialFlags);
}

// Takes the described headers and answers as master or slave. The sequence number
// has been checked by the caller.
void Neighbor::AcceptDBD(const DBDPacket& dbd, DBDResponse& resp) {
  last_received_ = ReceivedDBD{dbd.Flags, dbd.Options, dbd.DDSequence};
  options_ = dbd.Options;
  for (const LSAHeader& h : dbd.LSAHeaders) {
    LSAKey k = h.Key();
    resp.Described.push_back(k);
    if (request_list_.size() < kRequestListCapacity) request_list_.insert(k);
  }
  bool more = (dbd.Flags & kDBDFlagM) != 0;
  if (is_master_) {
    if (!more && !last_sent_more_) {
      // Both sides have said everything: the slave acknowledged our last DBD.
      ExchangeDone();
      return;
    }
    ++dd_seq_;
    last_sent_more_ = false;
    resp.Reply = MakeDBD(kDBDFlagMS);
  } else {
    dd_seq_ = dbd.DDSequence;
    resp.Reply = MakeDBD(0);
    last_reply_ = resp.Reply;
    // The slave's reply never carries M, so the master's last DBD ends it.
    if (!more) ExchangeDone();
  }
}

DBDResponse Neighbor::HandleDBDReceived(const DBDPacket& dbd, uint32_t our_router_id) {
  DBDResponse resp;
  std::vector<Pending> logs;
  {
    std::lock_guard lock(mu_);
    bool duplicate = last_received_ && last_received_->flags == dbd.Flags &&
                     last_received_->options == dbd.Options && last_received_->seq == dbd.DDSequence;
    bool init = (dbd.Flags & kDBDFlagI) != 0;
    bool ms = (dbd.Flags & kDBDFlagMS) != 0;
    switch (state_) {
      case NeighborState::kDown:
      case NeighborState::kAttempt:
      case NeighborState::kInit:
      case NeighborState::kTwoWay:
        break;
      case NeighborState::kExStart:
        if (router_id_ == our_router_id) {
          logs.push_back({logging::Level::kWarn, "neighbor has same Router ID as us, cannot form adjacency"});
          break;
        }
        if ((dbd.Flags & kInitialFlags) == kInitialFlags && dbd.LSAHeaders.empty() && router_id_ > our_router_id) {
          // The neighbour is master: take its sequence number and answer as slave.
          is_master_ = false;
          last_sent_more_ = false;
          SetState(NeighborState::kExchange);
          AcceptDBD(dbd, resp);
        } else if (!init && !ms && dbd.DDSequence == dd_seq_ && router_id_ < our_router_id) {
          // The neighbour acknowledged our initial DBD as slave.
          is_master_ = true;
          SetState(NeighborState::kExchange);
          AcceptDBD(dbd, resp);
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
          logs.push_back({logging::Level::kInfo, "DBD with Init bit during exchange, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (ms == is_master_) {
          logs.push_back({logging::Level::kWarn, "DBD master/slave bit inconsistent, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (last_received_ && dbd.Options != last_received_->options) {
          logs.push_back({logging::Level::kWarn, "DBD options changed during exchange, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        if (dbd.DDSequence != (is_master_ ? dd_seq_ : dd_seq_ + 1)) {
          logs.push_back({logging::Level::kWarn, "DD sequence number mismatch, restarting exchange"});
          SeqNumberMismatch(resp);
          break;
        }
        AcceptDBD(dbd, resp);
        break;
      case NeighborState::kLoading:
      case NeighborState::kFull:
        if (duplicate) {
          // The slave answers the master's repeat; the master drops the slave's.
          if (!is_master_ && last_reply_) resp.Reply = last_reply_;
          break;
        }
        if (init) {
          logs.push_back({logging::Level::kInfo, "DBD with Init bit after exchange, restarting exchange"});
        } else {
          logs.push_back({logging::Level::kWarn, "unexpected DBD after exchange, restarting exchange"});
        }
        SeqNumberMismatch(resp);
        break;
    }
  }
  for (const auto& l : logs) {
    log_.Log(l.level, l.message,
             std::initializer_list<logging::Field>{logging::Int("dd_seq", dbd.DDSequence),
                                                   logging::Int("flags", dbd.Flags)});
  }
  Deliver();
  return resp;
}

void Neighbor::SetLastSentDBD(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  last_sent_bytes_ = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> Neighbor::LastSentDBDBytes() const {
  std::lock_guard lock(mu_);
  return last_sent_bytes_;
}

bool Neighbor::NeedsDBDRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExStart || state_ == NeighborState::kExchange) && is_master_ &&
         last_sent_bytes_.has_value();
}

bool Neighbor::NeedsLSRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExchange || state_ == NeighborState::kLoading) && !request_list_.empty();
}

std::vector<LSAKey> Neighbor::GetRequestList() const {
  std::lock_guard lock(mu_);
  return std::vector<LSAKey>(request_list_.begin(), request_list_.end());
}

void Neighbor::RemoveFromRequestList(const LSAKey& key) {
  {
    std::lock_guard lock(mu_);
    request_list_.erase(key);
    if (request_list_.empty() && state_ == NeighborState::kLoading) SetState(NeighborState::kFull);
  }
  Deliver();
}

void Neighbor::HandleBadLSReq() {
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

void Neighbor::AddToRetransmitList(std::span<const LSAKey> keys) {
  Time now = clock_->Now();
  std::lock_guard lock(mu_);
  for (const LSAKey& k : keys) retransmit_list_[k] = now;
}

size_t Neighbor::RemoveFromRetransmitList(std::span<const LSAKey> keys) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const LSAKey& k : keys) n += retransmit_list_.erase(k);
  return n;
}

void Neighbor::ClearRetransmitList() {
  std::lock_guard lock(mu_);
  retransmit_list_.clear();
}

size_t Neighbor::RetransmitListSize() const {
  std::lock_guard lock(mu_);
  return retransmit_list_.size();
}

void Neighbor::Stop() {
  StateChangeFunc dropped;
  std::lock_guard lock(mu_);
  stopped_ = true;
  dropped = std::move(on_state_change_);
  on_state_change_ = nullptr;
  pending_.clear();
  if (dead_timer_) {
    clock_->StopTimer(*dead_timer_);
    dead_timer_.reset();
  }
  ++dead_generation_;
}

void Neighbor::Deliver() {
  std::unique_lock lock(mu_);
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty()) {
    auto [from, to] = pending_.front();
    pending_.pop_front();
    StateChangeFunc cb = on_state_change_;
    lock.unlock();
    if (cb) cb(from, to);
    lock.lock();
  }
  delivering_ = false;
}

NeighborTable::NeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock)
    : mtu_(mtu), log_(std::move(logger)), clock_(clock ? std::move(clock) : NewSystemClock()) {}

NeighborTable::~NeighborTable() {
  for (auto& [id, timer] : removals_) clock_->StopTimer(timer);
  for (auto& [id, n] : neighbors_) n->Stop();
}

std::shared_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock) {
  return std::make_shared<NeighborTable>(mtu, std::move(logger), std::move(clock));
}

std::shared_ptr<Neighbor> NeighborTable::GetOrCreate(uint32_t router_id, uint32_t address,
                                                     std::chrono::milliseconds dead_interval) {
  {
    std::lock_guard lock(mu_);
    auto it = neighbors_.find(router_id);
    if (it != neighbors_.end()) return it->second;
    if (neighbors_.size() < kNeighborTableCapacity) {
      auto n = std::make_shared<Neighbor>(router_id, address, dead_interval, mtu_, clock_, log_);
      neighbors_.emplace(router_id, n);
      return n;
    }
  }
  log_.Warn("neighbor table at capacity, rejecting new neighbor",
            {logging::String("router_id", Uint32ToDottedDecimal(router_id)),
             logging::Int("capacity", kNeighborTableCapacity)});
  return nullptr;
}

std::shared_ptr<Neighbor> NeighborTable::Get(uint32_t router_id) const {
  std::lock_guard lock(mu_);
  auto it = neighbors_.find(router_id);
  return it == neighbors_.end() ? nullptr : it->second;
}

size_t NeighborTable::Size() const {
  std::lock_guard lock(mu_);
  return neighbors_.size();
}

std::vector<uint32_t> NeighborTable::ActiveNeighborIDs() const {
  std::vector<std::shared_ptr<Neighbor>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, n] : neighbors_) all.push_back(n);
  }
  std::vector<uint32_t> out;
  for (const auto& n : all) {
    if (n->GetState() >= NeighborState::kInit) out.push_back(n->RouterID());
  }
  return out;
}

void NeighborTable::ScheduleRemoveDown(uint32_t router_id) {
  std::weak_ptr<NeighborTable> self = weak_from_this();
  std::lock_guard lock(mu_);
  if (!neighbors_.count(router_id)) return;
  auto it = removals_.find(router_id);
  if (it != removals_.end()) clock_->StopTimer(it->second);
  // The ID is known only after AfterFunc returns, so the callback reads it under the
  // table's lock, which is held here until it is stored.
  auto id = std::make_shared<TimerID>(0);
  TimerID timer = clock_->AfterFunc(kDownRemovalDelay, [self, router_id, id] {
    if (auto t = self.lock()) t->RemoveIfDown(router_id, id);
  });
  *id = timer;
  removals_[router_id] = timer;
}

void NeighborTable::RemoveIfDown(uint32_t router_id, const std::shared_ptr<TimerID>& timer) {
  std::shared_ptr<Neighbor> removed;
  {
    std::lock_guard lock(mu_);
    auto r = removals_.find(router_id);
    if (r == removals_.end() || r->second != *timer) return;
    removals_.erase(r);
    auto it = neighbors_.find(router_id);
    if (it == neighbors_.end() || it->second->GetState() != NeighborState::kDown) return;
    removed = it->second;
    neighbors_.erase(it);
  }
  removed->Stop();
  log_.Debug("removed Down neighbor", {logging::String("neighbor", Uint32ToDottedDecimal(router_id))});
}

void NeighborTable::StopAll() {
  std::vector<std::shared_ptr<Neighbor>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, timer] : removals_) clock_->StopTimer(timer);
    removals_.clear();
    for (auto& [id, n] : neighbors_) all.push_back(n);
    neighbors_.clear();
  }
  for (auto& n : all) n->Stop();
}

}  // namespace lantix::ospf::v2
