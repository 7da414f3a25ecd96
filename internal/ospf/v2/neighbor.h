// The OSPFv2 neighbour state machine of a point-to-point interface, as a router
// that describes no LSAs of its own runs it: Hello processing with the dead timer,
// master/slave negotiation and the Database Description exchange, the request list
// that drives Loading, and the retransmission list of flooded LSAs. A table holds
// the neighbours of one interface.
//
// State-change callbacks run once per transition, in the order of the transitions,
// after the neighbour's lock is released (also when a callback itself causes a
// transition: that one is delivered after the callback returns).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/ospf/clock.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/packet.h"

namespace lantix::ospf::v2 {

enum class NeighborState : uint8_t {
  kDown = 0,
  kAttempt = 1,
  kInit = 2,
  kTwoWay = 3,
  kExStart = 4,
  kExchange = 5,
  kLoading = 6,
  kFull = 7,
};

// "Down", "Attempt", "Init", "2-Way", "ExStart", "Exchange", "Loading", "Full",
// otherwise "Unknown(%d)".
std::string String(NeighborState state);

inline constexpr size_t kNeighborTableCapacity = 10000;
inline constexpr size_t kRequestListCapacity = 100000;
inline constexpr std::chrono::seconds kRetransmitInterval{5};
inline constexpr std::chrono::seconds kDownRemovalDelay{60};

// What a received DBD gives: the DBD to send back, if any, and the LSA keys it
// described that went onto the request list.
struct DBDResponse {
  std::optional<DBDPacket> Reply;
  std::vector<LSAKey> Described;
};

class Neighbor : public std::enable_shared_from_this<Neighbor> {
 public:
  using StateChangeFunc = std::function<void(NeighborState old_state, NeighborState new_state)>;

  // Built by NeighborTable::GetOrCreate.
  Neighbor(uint32_t router_id, uint32_t address, std::chrono::milliseconds dead_interval, uint16_t mtu,
           std::shared_ptr<Clock> clock, logging::Logger logger);
  ~Neighbor();
  Neighbor(const Neighbor&) = delete;
  Neighbor& operator=(const Neighbor&) = delete;

  uint32_t RouterID() const { return router_id_; }
  uint32_t Address() const { return address_; }
  std::chrono::milliseconds DeadInterval() const { return dead_interval_; }
  std::chrono::seconds RetransmitInterval() const { return kRetransmitInterval; }
  uint16_t MTU() const { return mtu_; }

  // The options byte written into the DBDs this neighbour builds.
  uint8_t OurOptions() const;
  void SetOurOptions(uint8_t options);
  void SetOnStateChange(StateChangeFunc fn);
  bool HasOnStateChange() const;

  NeighborState GetState() const;
  // From the last Hello (and DBD for the options).
  uint8_t Priority() const;
  uint32_t DesignatedRouter() const;
  uint32_t BackupDesignatedRouter() const;
  uint8_t Options() const;
  // The DD sequence number of the exchange, and whether this side is master.
  uint32_t DDSequence() const;
  bool IsMaster() const;

  // Records priority, DR, BDR and options, restarts the dead timer and moves the
  // state: Down to Init; Init to 2-Way and at once ExStart when the Hello lists
  // `our_router_id`; 2-Way or higher back to Init when it does not.
  void HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id);
  // Runs negotiation and exchange for one received DBD.
  DBDResponse HandleDBDReceived(const DBDPacket& dbd, uint32_t our_router_id);
  // The first DBD of ExStart (flags I, M, MS), or none outside ExStart.
  std::optional<DBDPacket> BuildInitialExStartDBD() const;

  void SetLastSentDBD(std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> LastSentDBDBytes() const;
  // ExStart or Exchange as master with a DBD sent.
  bool NeedsDBDRetransmit() const;
  // Exchange or Loading with requests pending.
  bool NeedsLSRetransmit() const;

  std::vector<LSAKey> GetRequestList() const;
  // Removes `key`; an empty list in Loading takes the neighbour to Full.
  void RemoveFromRequestList(const LSAKey& key);
  // In Exchange or later restarts the exchange in ExStart.
  void HandleBadLSReq();

  void AddToRetransmitList(std::span<const LSAKey> keys);
  // Removes the keys given and returns how many were on the list.
  size_t RemoveFromRetransmitList(std::span<const LSAKey> keys);
  void ClearRetransmitList();
  size_t RetransmitListSize() const;

  // Drops the state-change callback and stops the dead timer for good.
  void Stop();

 private:
  struct ReceivedDBD {
    uint8_t flags;
    uint8_t options;
    uint32_t seq;
  };

  void SetState(NeighborState s);
  void ResetExchange();
  void EnterExStart();
  void ExchangeDone();
  void RestartDeadTimer();
  void DeadTimerFired(uint64_t generation);
  DBDPacket MakeDBD(uint8_t flags) const;
  // Restarts the exchange after an inconsistent DBD and answers with the new initial DBD.
  void SeqNumberMismatch(DBDResponse& resp);
  void AcceptDBD(const DBDPacket& dbd, DBDResponse& resp);
  // Delivers pending transitions to the callback, outside the lock.
  void Deliver();

  const uint32_t router_id_;
  const uint32_t address_;
  const std::chrono::milliseconds dead_interval_;
  const uint16_t mtu_;
  const std::shared_ptr<Clock> clock_;
  logging::Logger log_;

  mutable std::mutex mu_;
  NeighborState state_ = NeighborState::kDown;
  uint8_t our_options_ = 0;
  uint8_t priority_ = 0;
  uint32_t dr_ = 0;
  uint32_t bdr_ = 0;
  uint8_t options_ = 0;
  uint32_t dd_seq_ = 0;
  bool is_master_ = false;
  bool last_sent_more_ = false;  // the M bit of the last DBD this side sent
  std::optional<ReceivedDBD> last_received_;
  std::optional<DBDPacket> last_reply_;
  std::optional<std::vector<uint8_t>> last_sent_bytes_;
  std::unordered_set<LSAKey, LSAKeyHash> request_list_;
  std::unordered_map<LSAKey, Time, LSAKeyHash> retransmit_list_;
  std::optional<TimerID> dead_timer_;
  uint64_t dead_generation_ = 0;
  bool stopped_ = false;
  StateChangeFunc on_state_change_;
  std::deque<std::pair<NeighborState, NeighborState>> pending_;
  bool delivering_ = false;
};

class NeighborTable : public std::enable_shared_from_this<NeighborTable> {
 public:
  NeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock);
  ~NeighborTable();

  uint16_t MTU() const { return mtu_; }
  // The neighbour of `router_id`, created in Down when absent; null when the table
  // is full.
  std::shared_ptr<Neighbor> GetOrCreate(uint32_t router_id, uint32_t address,
                                        std::chrono::milliseconds dead_interval);
  std::shared_ptr<Neighbor> Get(uint32_t router_id) const;
  size_t Size() const;
  // Router IDs of the neighbours in Init or higher, in no fixed order.
  std::vector<uint32_t> ActiveNeighborIDs() const;
  // After 60 s removes the neighbour if it is then Down (a later call replaces an
  // earlier pending one).
  void ScheduleRemoveDown(uint32_t router_id);
  // Drops every callback, stops every timer and empties the table.
  void StopAll();

 private:
  void RemoveIfDown(uint32_t router_id, const std::shared_ptr<TimerID>& timer);

  const uint16_t mtu_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Neighbor>> neighbors_;
  std::unordered_map<uint32_t, TimerID> removals_;
};

// An empty table for an interface of `mtu`, holding at most 10,000 neighbours. The
// timers run on a task of `clock` (a new system clock when null).
std::shared_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace lantix::ospf::v2
