// The point-to-point adjacency with one neighbour: the three-way handshake of
// TLV 240 (or the two-way rule when the neighbour sends no TLV 240) and the hold
// timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/isis/ids.h"
#include "internal/isis/pdu.h"
#include "internal/isis/tlv.h"
#include "internal/logging/logging.h"

namespace lantix::isis {

// The adjacency states. TLV 240 numbers them the other way round (Up 0,
// Initializing 1, Down 2); BuildP2PAdjStateTLV translates.
enum class AdjState : int { kDown = 0, kInit = 1, kUp = 2 };

// "Down", "Init", "Up", or "Unknown(%d)".
std::string String(AdjState state);

struct NeighborOptions {
  std::shared_ptr<Clock> clock;  // the time and the hold timer; null gives a system clock
};

class Neighbor {
 public:
  // Called with the old and the new state after each transition, with no lock held.
  using StateChangeCallback = std::function<void(AdjState old_state, AdjState new_state)>;

  // A neighbour in Down.
  Neighbor(isis::SystemID local_system_id, uint32_t local_circuit_id, StateChangeCallback on_state_change,
           logging::Logger logger, NeighborOptions options = {});
  ~Neighbor();
  Neighbor(const Neighbor&) = delete;
  Neighbor& operator=(const Neighbor&) = delete;

  // Records the peer's system ID, the time and the holding time and restarts the
  // hold timer. With TLV 240 it takes the peer's extended circuit ID and runs the
  // three-way handshake (a TLV that does not decode is logged at warn level "failed
  // to decode P2P Adj State TLV" and ends the processing; one that names another
  // system or circuit as the peer's neighbour changes no state). Without TLV 240 the
  // adjacency comes up at once. Ignored after Stop.
  void ProcessIIH(const P2PIIH& iih);

  // TLV 240 for the next IIH: our state code and extended local circuit ID (5
  // bytes) while Down, otherwise also the peer's system ID and extended circuit ID
  // (15 bytes).
  TLV BuildP2PAdjStateTLV() const;

  isis::SystemID PeerSystemID() const;
  AdjState State() const;
  uint32_t PeerExtCircuitID() const;
  std::chrono::seconds HoldTime() const;
  bool ThreeWay() const;
  std::optional<Time> LastIIH() const;

  // Stops the hold timer and sets the state to Down without calling the callback;
  // later IIHs are ignored, so a neighbour being shut down reports nothing more.
  void Stop();

 private:
  void OnHoldExpired(uint64_t generation);

  const isis::SystemID local_system_id_;
  const uint32_t local_circuit_id_;
  const StateChangeCallback on_state_change_;
  logging::Logger log_;
  // What a hold-timer callback reaches the neighbour through: null once the
  // neighbour is destroyed. A callback holds `mu` while it runs, so the destructor
  // waits for one that is running (the clock cannot stop it any more); recursive, so
  // that a callback whose state change destroys the neighbour does not wait for
  // itself. The owner must therefore not destroy the neighbour while holding a lock
  // the state-change callback takes.
  struct TimerLink {
    std::recursive_mutex mu;
    Neighbor* self = nullptr;
  };
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<TimerLink> timer_link_;

  mutable std::mutex mu_;
  AdjState state_ = AdjState::kDown;
  isis::SystemID peer_system_id_;
  uint32_t peer_ext_circuit_id_ = 0;
  std::chrono::seconds hold_time_{0};
  bool three_way_ = false;
  std::optional<Time> last_iih_;
  uint64_t generation_ = 0;
  std::optional<TimerID> hold_timer_;
  bool stopped_ = false;
};

}  // namespace lantix::isis
