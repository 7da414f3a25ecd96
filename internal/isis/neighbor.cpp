#include "internal/isis/neighbor.h"

#include <fmt/format.h>

#include "internal/isis/tlvs.h"

namespace lantix::isis {
namespace {

uint8_t StateCode(AdjState s) {
  switch (s) {
    case AdjState::kUp: return kP2PAdjStateUp;
    case AdjState::kInit: return kP2PAdjStateInitializing;
    case AdjState::kDown: break;
  }
  return kP2PAdjStateDown;
}

// The three-way handshake: our next state from our state and the state the
// neighbour reports.
AdjState Next(AdjState ours, uint8_t received) {
  switch (received) {
    case kP2PAdjStateDown: return AdjState::kInit;
    case kP2PAdjStateInitializing: return AdjState::kUp;
    default:  // Up: the neighbour sees us, so keep an adjacency we have; from Down wait
      return ours == AdjState::kDown ? AdjState::kDown : AdjState::kUp;
  }
}

}  // namespace

std::string String(AdjState state) {
  switch (state) {
    case AdjState::kDown: return "Down";
    case AdjState::kInit: return "Init";
    case AdjState::kUp: return "Up";
  }
  return fmt::format("Unknown({})", static_cast<int>(state));
}

Neighbor::Neighbor(isis::SystemID local_system_id, uint32_t local_circuit_id, StateChangeCallback on_state_change,
                   logging::Logger logger, NeighborOptions options)
    : local_system_id_(local_system_id),
      local_circuit_id_(local_circuit_id),
      on_state_change_(std::move(on_state_change)),
      log_(std::move(logger)),
      clock_(options.clock ? std::move(options.clock) : NewSystemClock()),
      timer_link_(std::make_shared<TimerLink>()) {
  timer_link_->self = this;
}

Neighbor::~Neighbor() {
  Stop();
  std::lock_guard wait_for_callback(timer_link_->mu);
  timer_link_->self = nullptr;
}

void Neighbor::ProcessIIH(const P2PIIH& iih) {
  std::optional<TimerID> old_timer;
  AdjState old_state, new_state;
  bool bad_tlv = false;
  std::string bad_reason;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    peer_system_id_ = iih.SourceID;
    last_iih_ = clock_->Now();
    hold_time_ = std::chrono::seconds(iih.HoldingTime);
    uint64_t gen = ++generation_;
    old_timer = hold_timer_;
    // A callback of an older generation that runs anyway changes nothing.
    hold_timer_ = clock_->AfterFunc(hold_time_, [link = timer_link_, gen] {
      std::lock_guard hold(link->mu);
      if (link->self) link->self->OnHoldExpired(gen);
    });

    old_state = state_;
    if (const TLV* tlv = FindTLV(iih.TLVs, kTLVP2PAdjState)) {
      three_way_ = true;
      auto adj = DecodeP2PAdjStateTLV(tlv->Value);
      if (!adj) {
        bad_tlv = true;
        bad_reason = adj.error().message();
      } else {
        if (adj->ExtLocalCircuitID) peer_ext_circuit_id_ = *adj->ExtLocalCircuitID;
        // A neighbour that names someone else as its peer is not talking about
        // this adjacency.
        bool other = (adj->NeighborSystemID && *adj->NeighborSystemID != local_system_id_) ||
                     (adj->NeighborExtLocalCircuitID && *adj->NeighborExtLocalCircuitID != local_circuit_id_);
        if (!other) state_ = Next(state_, adj->State);
      }
    } else {
      three_way_ = false;
      state_ = AdjState::kUp;
    }
    new_state = state_;
  }
  if (old_timer) clock_->StopTimer(*old_timer);
  if (bad_tlv) {
    log_.Warn("failed to decode P2P Adj State TLV",
              {logging::String("peer", iih.SourceID.String()), logging::String("error", bad_reason)});
    return;
  }
  if (old_state != new_state && on_state_change_) on_state_change_(old_state, new_state);
}

void Neighbor::OnHoldExpired(uint64_t generation) {
  AdjState old_state;
  isis::SystemID peer;
  std::chrono::seconds hold{0};
  {
    std::lock_guard lock(mu_);
    if (stopped_ || generation != generation_ || state_ == AdjState::kDown) return;
    old_state = state_;
    state_ = AdjState::kDown;
    peer = peer_system_id_;
    hold = hold_time_;
  }
  log_.Warn("IS-IS hold timer expired, adjacency down",
            {logging::String("peer", peer.String()), logging::Int("hold_time", static_cast<int64_t>(hold.count())),
             logging::String("old_state", String(old_state))});
  if (on_state_change_) on_state_change_(old_state, AdjState::kDown);
}

TLV Neighbor::BuildP2PAdjStateTLV() const {
  std::lock_guard lock(mu_);
  P2PAdjState s;
  s.State = StateCode(state_);
  s.ExtLocalCircuitID = local_circuit_id_;
  if (state_ != AdjState::kDown) {
    s.NeighborSystemID = peer_system_id_;
    s.NeighborExtLocalCircuitID = peer_ext_circuit_id_;
  }
  return MarshalP2PAdjStateTLV(s);
}

isis::SystemID Neighbor::PeerSystemID() const {
  std::lock_guard lock(mu_);
  return peer_system_id_;
}

AdjState Neighbor::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

uint32_t Neighbor::PeerExtCircuitID() const {
  std::lock_guard lock(mu_);
  return peer_ext_circuit_id_;
}

std::chrono::seconds Neighbor::HoldTime() const {
  std::lock_guard lock(mu_);
  return hold_time_;
}

bool Neighbor::ThreeWay() const {
  std::lock_guard lock(mu_);
  return three_way_;
}

std::optional<Time> Neighbor::LastIIH() const {
  std::lock_guard lock(mu_);
  return last_iih_;
}

void Neighbor::Stop() {
  std::optional<TimerID> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    state_ = AdjState::kDown;
    ++generation_;
    timer = hold_timer_;
    hold_timer_.reset();
  }
  if (timer) clock_->StopTimer(*timer);
}

}  // namespace lantix::isis
