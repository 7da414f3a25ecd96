#include "internal/ospf/v3/neighbor.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal/ospf/dotted.h"

namespace lantix::ospf::v3 {
namespace {

using ::lantix::ospf::Uint32ToDottedDecimal;

std::string AddressText(const IPv6Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) return "";
  return buf;
}

bool Has(uint8_t flags, uint8_t bit) { return (flags & bit) != 0; }

}  // namespace

std::string String(NeighborState state) {
  switch (state) {
    case NeighborState::kDown: return "Down";
    case NeighborState::kAttempt: return "Attempt";
    case NeighborState::kInit: return "Init";
    case NeighborState::kTwoWay: return "2-Way";
    case NeighborState::kExStart: return "ExStart";
    case NeighborState::kExchange: return "Exchange";
    case NeighborState::kLoading: return "Loading";
    case NeighborState::kFull: return "Full";
  }
  return fmt::format("Unknown({})", static_cast<int>(state));
}

// ---- Neighbor ----

Neighbor::Neighbor(Params p)
    : RouterID(p.router_id),
      Address(p.address),
      dead_interval_(p.dead_interval),
      mtu_(p.mtu),
      log_(p.log.With({logging::String("neighbor", Uint32ToDottedDecimal(p.router_id))})),
      clock_(std::move(p.clock)) {}

Neighbor::~Neighbor() { CancelDeadTimer(); }

void Neighbor::SetOurOptions(uint32_t options) {
  std::lock_guard lock(mu_);
  our_options_ = options & 0xFFFFFF;
}

uint32_t Neighbor::OurOptions() const {
  std::lock_guard lock(mu_);
  return our_options_;
}

void Neighbor::SetOnStateChange(StateChangeFunc fn) {
  std::lock_guard lock(mu_);
  on_state_change_ = std::move(fn);
}

bool Neighbor::HasOnStateChange() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(on_state_change_);
}

NeighborState Neighbor::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}
uint32_t Neighbor::GetInterfaceID() const {
  std::lock_guard lock(mu_);
  return interface_id_;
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
uint32_t Neighbor::Options() const {
  std::lock_guard lock(mu_);
  return options_;
}
uint32_t Neighbor::DDSeqNumber() const {
  std::lock_guard lock(mu_);
  return dd_seq_;
}
bool Neighbor::IsMaster() const {
  std::lock_guard lock(mu_);
  return master_;
}

void Neighbor::SetState(NeighborState to) {
  if (to == state_) return;
  pending_.push_back(Transition{state_, to});
  state_ = to;
}

void Neighbor::ClearExchange() {
  requests_.clear();
  last_built_.reset();
  last_sent_.reset();
  master_ = false;
  last_more_ = false;
}

void Neighbor::EnterExStart() {
  Time now = clock_->Now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  uint32_t seq = static_cast<uint32_t>(secs) & 0x7FFFFFFF;
  // A restart soon after an exchange that advanced the number past the clock moves on
  // from the last number used, so no DBD of the old exchange can pass for a new one.
  if (seq <= dd_seq_ && dd_seq_ - seq < (1u << 20)) seq = (dd_seq_ + 1) & 0x7FFFFFFF;
  dd_seq_ = seq;
  master_ = true;
  last_more_ = true;  // the initial DBD carries M
  requests_.clear();
  last_built_.reset();
  // The last DBD sent stays: after a restart it is what the retransmission resends
  // until the neighbour's new initial DBD arrives.
  SetState(NeighborState::kExStart);
}

void Neighbor::ExchangeDone() {
  SetState(requests_.empty() ? NeighborState::kFull : NeighborState::kLoading);
}

DBDPacket Neighbor::BuildDBD(uint8_t flags) const {
  DBDPacket d;
  d.Options = our_options_;
  d.InterfaceMTU = mtu_;
  d.Flags = flags;
  d.DDSeqNumber = dd_seq_;
  return d;
}

void Neighbor::AddRequests(const std::vector<LSAHeader>& headers, std::vector<LSAKey>& described) {
  size_t dropped = 0;
  described.reserve(headers.size());
  for (const LSAHeader& h : headers) {
    LSAKey k = KeyOf(h);
    described.push_back(k);
    if (requests_.size() >= kMaxRequestList && !requests_.contains(k)) {
      ++dropped;
      continue;
    }
    requests_.insert(k);
  }
  if (dropped > 0) {
    log_.Warn("request list at capacity, dropping described LSAs",
              {logging::Int("dropped", dropped), logging::Int("capacity", kMaxRequestList)});
  }
}

void Neighbor::RestartDeadTimer() {
  CancelDeadTimer();
  if (stopped_) return;
  uint64_t gen = ++dead_generation_;
  std::weak_ptr<Neighbor> self = weak_from_this();
  dead_timer_ = clock_->AfterFunc(dead_interval_, [self, gen] {
    if (auto n = self.lock()) n->OnDeadTimer(gen);
  });
}

void Neighbor::CancelDeadTimer() {
  if (dead_timer_ == 0) return;
  clock_->StopTimer(dead_timer_);
  dead_timer_ = 0;
}

void Neighbor::OnDeadTimer(uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || generation != dead_generation_ || state_ == NeighborState::kDown) return;
    dead_timer_ = 0;
    ClearExchange();
    SetState(NeighborState::kDown);
  }
  log_.Warn("dead timer expired, neighbor down");
  Deliver();
}

void Neighbor::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  on_state_change_ = nullptr;
  pending_.clear();
  CancelDeadTimer();
}

void Neighbor::Deliver() {
  std::unique_lock lock(mu_);
  if (delivering_) return;
  delivering_ = true;
  while (!pending_.empty()) {
    Transition t = pending_.front();
    pending_.pop_front();
    StateChangeFunc cb = on_state_change_;
    if (!cb) continue;
    lock.unlock();
    try {
      cb(t.from, t.to);
    } catch (...) {
      lock.lock();
      delivering_ = false;
      throw;
    }
    lock.lock();
  }
  delivering_ = false;
}

void Neighbor::HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id) {
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    priority_ = hello.RouterPriority;
    dr_ = hello.DesignatedRouter;
    bdr_ = hello.BackupDesignatedRouter;
    options_ = hello.Options & 0xFFFFFF;
    interface_id_ = hello.InterfaceID;
    RestartDeadTimer();

    if (state_ == NeighborState::kDown || state_ == NeighborState::kAttempt) {
      SetState(NeighborState::kInit);
    }
    bool lists_us = std::find(hello.Neighbors.begin(), hello.Neighbors.end(), our_router_id) !=
                    hello.Neighbors.end();
    if (lists_us) {
      if (state_ == NeighborState::kInit) {
        SetState(NeighborState::kTwoWay);
        // A point-to-point neighbour always becomes adjacent.
        EnterExStart();
      }
    } else if (state_ >= NeighborState::kTwoWay) {
      ClearExchange();
      SetState(NeighborState::kInit);
      lost = true;
    }
  }
  if (lost) log_.Info("neighbor lost bidirectional connectivity (1-Way received)");
  Deliver();
}

// The exchange, for a side that describes no LSAs of its own:
//  - Below ExStart a DBD is ignored.
//  - ExStart: the neighbour's initial DBD (I, M, MS, no headers) from a higher router ID
//    makes this side slave: it adopts the DD sequence number, moves to Exchange and
//    answers. From a lower router ID this side stays master and waits for the answer
//    to its own initial DBD: one without I and MS carrying our DD sequence number
//    makes this side master, moves to Exchange and is processed as below.
//  - Exchange, master: the answer carrying our sequence number is new; its headers go
//    onto the request list; the exchange ends when it has M clear and answers a DBD of
//    ours with M clear, else the next DBD (MS, sequence + 1) goes out. The previous
//    sequence number is a duplicate and is ignored.
//  - Exchange, slave: the master's DBD with our sequence + 1 is new: its headers go
//    onto the request list, we answer with its sequence number, and M clear ends the
//    exchange. A repeat of the current one is answered with the last DBD built.
//  - Loading and Full: a repeat of the master's last DBD is answered again (slave); the
//    slave's repeat is ignored (master).
//  - Anything else from Exchange on (the I bit, a wrong MS bit or sequence number) is a
//    sequence-number mismatch: back to ExStart, answered with a new initial DBD.
// The exchange ends in Loading when requests are pending, else in Full.
DBDResult Neighbor::HandleDBDReceived(const DBDPacket& dbd, uint32_t our_router_id) {
  DBDResult out;
  bool same_id = false;
  bool mismatch = false;
  {
    std::lock_guard lock(mu_);
    const bool init = Has(dbd.Flags, kDBDFlagI);
    const bool more = Has(dbd.Flags, kDBDFlagM);
    const bool ms = Has(dbd.Flags, kDBDFlagMS);
    bool accept = false;

    switch (state_) {
      case NeighborState::kDown:
      case NeighborState::kAttempt:
      case NeighborState::kInit:
      case NeighborState::kTwoWay:
        break;

      case NeighborState::kExStart:
        if (RouterID == our_router_id) {
          same_id = true;
          break;
        }
        if (init && more && ms && dbd.LSAHeaders.empty()) {
          if (RouterID > our_router_id) {
            master_ = false;
            dd_seq_ = dbd.DDSeqNumber;
            SetState(NeighborState::kExchange);
            last_more_ = false;
            last_built_ = BuildDBD(0);
            out.Reply = last_built_;
          }
          break;
        }
        if (!init && !ms && dbd.DDSeqNumber == dd_seq_ && RouterID < our_router_id) {
          master_ = true;
          SetState(NeighborState::kExchange);
          accept = true;
        }
        break;

      case NeighborState::kExchange:
        if (init || ms == master_) {
          mismatch = true;
        } else if (master_) {
          if (dbd.DDSeqNumber == dd_seq_) {
            accept = true;
          } else if (dbd.DDSeqNumber != dd_seq_ - 1) {
            mismatch = true;
          }
        } else {
          if (dbd.DDSeqNumber == dd_seq_ + 1) {
            accept = true;
          } else if (dbd.DDSeqNumber == dd_seq_) {
            out.Reply = last_built_;
          } else {
            mismatch = true;
          }
        }
        break;

      case NeighborState::kLoading:
      case NeighborState::kFull:
        if (init || ms == master_) {
          mismatch = true;
        } else if (dbd.DDSeqNumber == dd_seq_) {
          if (!master_) out.Reply = last_built_;
        } else {
          mismatch = true;
        }
        break;
    }

    if (accept) {
      AddRequests(dbd.LSAHeaders, out.Described);
      if (master_) {
        if (!more && !last_more_) {
          ExchangeDone();
        } else {
          ++dd_seq_;
          last_more_ = false;
          last_built_ = BuildDBD(kDBDFlagMS);
          out.Reply = last_built_;
        }
      } else {
        dd_seq_ = dbd.DDSeqNumber;
        last_built_ = BuildDBD(0);
        out.Reply = last_built_;
        if (!more) ExchangeDone();
      }
    }
    if (mismatch) {
      EnterExStart();
      out.Reply = BuildDBD(kDBDFlagI | kDBDFlagM | kDBDFlagMS);
    }
  }
  if (same_id) log_.Warn("neighbor has same Router ID as us, cannot form adjacency");
  if (mismatch) log_.Info("DD sequence number mismatch, restarting exchange");
  Deliver();
  return out;
}

std::optional<DBDPacket> Neighbor::BuildInitialExStartDBD() const {
  std::lock_guard lock(mu_);
  if (state_ != NeighborState::kExStart) return std::nullopt;
  return BuildDBD(kDBDFlagI | kDBDFlagM | kDBDFlagMS);
}

void Neighbor::SetLastSentDBD(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  last_sent_.emplace(packet.begin(), packet.end());
}

std::optional<std::vector<uint8_t>> Neighbor::LastSentDBDBytes() const {
  std::lock_guard lock(mu_);
  return last_sent_;
}

bool Neighbor::NeedsDBDRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExStart || state_ == NeighborState::kExchange) && master_ &&
         last_sent_.has_value();
}

bool Neighbor::NeedsLSRetransmit() const {
  std::lock_guard lock(mu_);
  return (state_ == NeighborState::kExchange || state_ == NeighborState::kLoading) &&
         !requests_.empty();
}

std::vector<LSAKey> Neighbor::GetRequestList() const {
  std::lock_guard lock(mu_);
  return std::vector<LSAKey>(requests_.begin(), requests_.end());
}

void Neighbor::RemoveFromRequestList(const LSAKey& key) {
  {
    std::lock_guard lock(mu_);
    requests_.erase(key);
    if (requests_.empty() && state_ == NeighborState::kLoading) SetState(NeighborState::kFull);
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
  if (restarted) {
    log_.Warn("BadLSReq event, restarting exchange");
    Deliver();
  }
}

// ---- NeighborTable ----

NeighborTable::NeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock)
    : mtu_(mtu),
      log_(std::move(logger)),
      clock_(clock ? std::move(clock) : NewSystemClock()),
      core_(std::make_shared<Core>()) {}

NeighborTable::~NeighborTable() { StopAll(); }

std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger,
                                                std::shared_ptr<Clock> clock) {
  return std::make_unique<NeighborTable>(mtu, std::move(logger), std::move(clock));
}

std::shared_ptr<Neighbor> NeighborTable::GetOrCreate(uint32_t router_id,
                                                     const IPv6Address& address,
                                                     std::chrono::milliseconds dead_interval) {
  std::shared_ptr<Neighbor> n;
  {
    std::lock_guard lock(core_->mu);
    auto it = core_->neighbors.find(router_id);
    if (it != core_->neighbors.end()) return it->second;
    if (core_->neighbors.size() < kMaxNeighbors) {
      n = std::make_shared<Neighbor>(Neighbor::Params{router_id, address, dead_interval, mtu_,
                                                      log_, clock_});
      core_->neighbors.emplace(router_id, n);
    }
  }
  if (!n) {
    log_.Warn("neighbor table at capacity, rejecting new neighbor",
              {logging::Int("capacity", kMaxNeighbors),
               logging::String("router_id", Uint32ToDottedDecimal(router_id))});
    return nullptr;
  }
  log_.Info("new v3 neighbor discovered",
            {logging::String("router_id", Uint32ToDottedDecimal(router_id)),
             logging::String("address", AddressText(address))});
  return n;
}

std::shared_ptr<Neighbor> NeighborTable::Get(uint32_t router_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->neighbors.find(router_id);
  return it == core_->neighbors.end() ? nullptr : it->second;
}

std::vector<uint32_t> NeighborTable::ActiveNeighborIDs() const {
  std::vector<std::shared_ptr<Neighbor>> all;
  {
    std::lock_guard lock(core_->mu);
    all.reserve(core_->neighbors.size());
    for (const auto& [id, n] : core_->neighbors) all.push_back(n);
  }
  std::vector<uint32_t> out;
  for (const auto& n : all) {
    if (n->GetState() >= NeighborState::kInit) out.push_back(n->RouterID);
  }
  return out;
}

void NeighborTable::ScheduleRemoveDown(uint32_t router_id) {
  std::weak_ptr<Core> core = core_;
  logging::Logger log = log_;
  // The timer's ID is known only once it is set; the callback finds it through this.
  auto id = std::make_shared<TimerID>(0);
  std::lock_guard lock(core_->mu);
  *id = clock_->AfterFunc(kRemoveDownDelay, [core, router_id, log, id] {
    auto c = core.lock();
    if (!c) return;
    std::shared_ptr<Neighbor> removed;
    {
      std::lock_guard lock(c->mu);
      c->removals.erase(*id);
      auto it = c->neighbors.find(router_id);
      if (it == c->neighbors.end() || it->second->GetState() != NeighborState::kDown) return;
      removed = std::move(it->second);
      c->neighbors.erase(it);
    }
    removed->Stop();
    log.Debug("removed down neighbor",
              {logging::String("router_id", Uint32ToDottedDecimal(router_id))});
  });
  core_->removals.insert(*id);
}

void NeighborTable::StopAll() {
  std::map<uint32_t, std::shared_ptr<Neighbor>> all;
  std::set<TimerID> removals;
  {
    std::lock_guard lock(core_->mu);
    all.swap(core_->neighbors);
    removals.swap(core_->removals);
  }
  for (TimerID id : removals) clock_->StopTimer(id);
  for (auto& [id, n] : all) n->Stop();
}

size_t NeighborTable::Size() const {
  std::lock_guard lock(core_->mu);
  return core_->neighbors.size();
}

}  // namespace lantix::ospf::v3
