// The OSPF neighbour state machine of a point-to-point interface, one for both
// protocol versions, as a router that describes no LSAs of its own runs it: Hello
// processing with the dead timer, master/slave negotiation and the Database
// Description exchange, the request list that drives Loading, and the
// retransmission list of flooded LSAs. A table holds the neighbours of one
// interface.
//
// The version enters through a small policy type `V` (see v2/neighbor.h and
// v3/neighbor.h): the packet and LSA types, the neighbour's address type, the width
// of the options field, where the DD sequence number sits in a DBD and whether a
// Hello carries an interface ID.
//
// Each neighbour has one lock. State-change callbacks run once per transition, in
// the order of the transitions, after that lock is released; a transition made
// while another thread is delivering callbacks of the same neighbour (or by a
// callback itself) is delivered by that thread, after the ones before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/base/clock.h"

namespace lantix::ospf {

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

// What a received DBD gives: the DBD to send back, if any, and the keys of the LSA
// headers it described (those that fit went onto the request list).
template <class DBD, class Key>
struct BasicDBDResponse {
  std::optional<DBD> Reply;
  std::vector<Key> Described;
};

template <class V>
class BasicNeighborTable;

template <class V>
class BasicNeighbor : public std::enable_shared_from_this<BasicNeighbor<V>> {
 public:
  using Address = typename V::Address;
  using Options = typename V::Options;
  using HelloPacket = typename V::HelloPacket;
  using DBDPacket = typename V::DBDPacket;
  using LSAHeader = typename V::LSAHeader;
  using LSAKey = typename V::LSAKey;
  using DBDResponse = BasicDBDResponse<DBDPacket, LSAKey>;
  using StateChangeFunc = std::function<void(NeighborState old_state, NeighborState new_state)>;

  // Built by the table's GetOrCreate.
  BasicNeighbor(uint32_t router_id, Address address, std::chrono::milliseconds dead_interval, uint16_t mtu,
                std::shared_ptr<Clock> clock, logging::Logger logger);
  ~BasicNeighbor();
  BasicNeighbor(const BasicNeighbor&) = delete;
  BasicNeighbor& operator=(const BasicNeighbor&) = delete;

  uint32_t RouterID() const { return router_id_; }
  // The source address of the neighbour's Hellos when it was first seen.
  const Address& GetAddress() const { return address_; }
  std::chrono::milliseconds DeadInterval() const { return dead_interval_; }
  std::chrono::seconds RetransmitInterval() const { return kRetransmitInterval; }
  uint16_t MTU() const { return mtu_; }

  // The options written into the DBDs this neighbour builds.
  Options OurOptions() const;
  void SetOurOptions(Options options);
  // The state-change callback; ignored once the neighbour is stopped.
  void SetOnStateChange(StateChangeFunc fn);
  bool HasOnStateChange() const;

  NeighborState GetState() const;
  // From the last Hello (and DBD for the options).
  uint8_t Priority() const;
  uint32_t DesignatedRouter() const;
  uint32_t BackupDesignatedRouter() const;
  Options GetOptions() const;
  // The interface ID of the neighbour's last Hello; 0 before the first and for a
  // version whose Hellos carry none.
  uint32_t InterfaceID() const;
  // The DD sequence number of the exchange, and whether this side is master.
  uint32_t DDSequence() const;
  bool IsMaster() const;

  // Records priority, DR, BDR, options (and interface ID), restarts the dead timer
  // and moves the state: Down to Init; Init to 2-Way and at once ExStart when the
  // Hello lists `our_router_id`; 2-Way or higher back to Init when it does not.
  void HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id);
  // Runs negotiation and exchange for one received DBD.
  DBDResponse HandleDBDReceived(const DBDPacket& dbd, uint32_t our_router_id);
  // The first DBD of ExStart (flags I, M, MS), or none outside ExStart.
  std::optional<DBDPacket> BuildInitialExStartDBD() const;

  // A copy of the bytes of the last DBD sent, kept for retransmission.
  void SetLastSentDBD(std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> LastSentDBDBytes() const;
  // ExStart or Exchange as master with a DBD sent.
  bool NeedsDBDRetransmit() const;
  // Exchange or Loading with requests pending.
  bool NeedsLSRetransmit() const;

  // A copy of the request list, in key order.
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
    Options options;
    uint32_t seq;
  };
  struct Note {
    logging::Level level;
    const char* message;
  };

  // All below run with mu_ held, except Deliver.
  void SetState(NeighborState s);
  void ResetExchange();
  void EnterExStart();
  void ExchangeDone();
  void RestartDeadTimer();
  void CancelDeadTimer();
  void DeadTimerFired(uint64_t generation);
  DBDPacket MakeDBD(uint8_t flags) const;
  // Restarts the exchange after an inconsistent DBD and answers with the new initial DBD.
  void SeqNumberMismatch(DBDResponse& resp);
  // Takes the described headers and answers as master or slave.
  void AcceptDBD(const DBDPacket& dbd, DBDResponse& resp, size_t& dropped);
  // Delivers pending transitions to the callback, outside the lock.
  void Deliver();

  const uint32_t router_id_;
  const Address address_;
  const std::chrono::milliseconds dead_interval_;
  const uint16_t mtu_;
  const std::shared_ptr<Clock> clock_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  NeighborState state_ = NeighborState::kDown;
  Options our_options_ = 0;
  uint8_t priority_ = 0;
  uint32_t dr_ = 0;
  uint32_t bdr_ = 0;
  Options options_ = 0;
  uint32_t interface_id_ = 0;
  uint32_t dd_seq_ = 0;
  bool is_master_ = false;
  bool last_sent_more_ = false;  // the M bit of the last DBD this side built
  std::optional<ReceivedDBD> last_received_;
  std::optional<DBDPacket> last_reply_;
  std::optional<std::vector<uint8_t>> last_sent_bytes_;
  std::set<LSAKey> request_list_;
  std::map<LSAKey, Time> retransmit_list_;
  std::optional<TimerID> dead_timer_;
  uint64_t dead_generation_ = 0;
  bool stopped_ = false;
  StateChangeFunc on_state_change_;
  std::deque<std::pair<NeighborState, NeighborState>> pending_;
  bool delivering_ = false;
};

template <class V>
class BasicNeighborTable {
 public:
  using Neighbor = BasicNeighbor<V>;
  using Address = typename V::Address;

  BasicNeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock);
  ~BasicNeighborTable();
  BasicNeighborTable(const BasicNeighborTable&) = delete;
  BasicNeighborTable& operator=(const BasicNeighborTable&) = delete;

  uint16_t MTU() const { return mtu_; }
  // The neighbour of `router_id`, created in Down with `address` when absent; null
  // when the table is full. An existing neighbour keeps the address it was created
  // with.
  std::shared_ptr<Neighbor> GetOrCreate(uint32_t router_id, const Address& address,
                                        std::chrono::milliseconds dead_interval);
  std::shared_ptr<Neighbor> Get(uint32_t router_id) const;
  size_t Size() const;
  // Router IDs of the neighbours in Init or higher, in ascending order.
  std::vector<uint32_t> ActiveNeighborIDs() const;
  // After 60 s removes the neighbour if it is then Down (a later call replaces an
  // earlier pending one).
  void ScheduleRemoveDown(uint32_t router_id);
  // Drops every callback, stops every timer and empties the table.
  void StopAll();

 private:
  // Shared with the removal timers, which may outlive the table.
  struct Core {
    mutable std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Neighbor>> neighbors;
    std::map<uint32_t, TimerID> removals;
  };
  static void RemoveIfDown(const std::shared_ptr<Core>& core, const logging::Logger& log, uint32_t router_id,
                           TimerID timer);

  const uint16_t mtu_;
  const logging::Logger log_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Core> core_;
};

}  // namespace lantix::ospf
