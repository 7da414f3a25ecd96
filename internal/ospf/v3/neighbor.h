// The OSPFv3 neighbour state machine of a point-to-point interface and the table of
// neighbours. The machine is the one of OSPFv2 (RFC 2328 section 10) with the v3
// packets: Hellos carry the neighbour's interface ID, options are 24 bits, and the
// neighbour keeps no retransmission list (the collector does not retransmit updates).
//
// The owner of this side presents an empty database: its Database Description packets
// describe no LSAs, and every LSA header the neighbour describes goes onto the request
// list.
//
// Each neighbour has one lock. State-change callbacks run once per transition, in the
// order of the transitions, after that lock is released; a transition made while
// another thread is delivering callbacks of the same neighbour is delivered by that
// thread, after the ones before it.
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
#include <vector>

#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/ospf/clock.h"
#include "internal/ospf/v3/lsa.h"
#include "internal/ospf/v3/packet.h"

namespace lantix::ospf::v3 {

inline constexpr size_t kMaxNeighbors = 10000;
inline constexpr size_t kMaxRequestList = 100000;
inline constexpr std::chrono::seconds kRetransmitInterval{5};
inline constexpr std::chrono::seconds kRemoveDownDelay{60};

enum class NeighborState : int {
  kDown = 0,
  kAttempt = 1,
  kInit = 2,
  kTwoWay = 3,
  kExStart = 4,
  kExchange = 5,
  kLoading = 6,
  kFull = 7,
};

// "Down", "Attempt", "Init", "2-Way", "ExStart", "Exchange", "Loading", "Full", else
// "Unknown(%d)".
std::string String(NeighborState state);

// What HandleDBDReceived returns: the DBD to send back (if any) and the keys of the
// LSA headers the received DBD described.
struct DBDResult {
  std::optional<DBDPacket> Reply;
  std::vector<LSAKey> Described;
};

class NeighborTable;

class Neighbor : public std::enable_shared_from_this<Neighbor> {
 public:
  using StateChangeFunc = std::function<void(NeighborState old_state, NeighborState new_state)>;

  const uint32_t RouterID;
  // The source address of the neighbour's Hellos when it was first seen (link-local).
  const IPv6Address Address;

  // The options written into the DBDs this neighbour builds (24 bits).
  void SetOurOptions(uint32_t options);
  uint32_t OurOptions() const;
  // The state-change callback; the collector installs one on a new neighbour.
  void SetOnStateChange(StateChangeFunc fn);
  bool HasOnStateChange() const;

  // Records the Hello's priority, DR, BDR, options and interface ID, restarts the dead
  // timer and moves the state: Down to Init; Init through 2-Way to ExStart when the
  // Hello lists `our_router_id`; 2-Way or higher back to Init when it does not.
  void HandleHelloReceived(const HelloPacket& hello, uint32_t our_router_id);

  // Master/slave negotiation and the exchange of DBDs (see the .cpp for the rules).
  DBDResult HandleDBDReceived(const DBDPacket& dbd, uint32_t our_router_id);

  // The first DBD of ExStart (I, M and MS; the table's MTU, OurOptions and the DD
  // sequence number), or none outside ExStart.
  std::optional<DBDPacket> BuildInitialExStartDBD() const;

  // A copy of the bytes of the last DBD sent, kept for retransmission.
  void SetLastSentDBD(std::span<const uint8_t> packet);
  std::optional<std::vector<uint8_t>> LastSentDBDBytes() const;

  // ExStart or Exchange, this side master, and a DBD sent.
  bool NeedsDBDRetransmit() const;
  // Exchange or Loading with requests pending.
  bool NeedsLSRetransmit() const;

  // A copy of the request list (ordered by LS type, link-state ID, advertising router).
  std::vector<LSAKey> GetRequestList() const;
  // Removes one key; the list becoming empty in Loading takes the neighbour to Full.
  void RemoveFromRequestList(const LSAKey& key);

  // In Exchange or later: back to ExStart to restart the exchange; otherwise nothing.
  void HandleBadLSReq();

  NeighborState GetState() const;
  // The interface ID of the neighbour's Hellos; 0 before the first.
  uint32_t GetInterfaceID() const;
  uint8_t Priority() const;
  uint32_t DesignatedRouter() const;
  uint32_t BackupDesignatedRouter() const;
  uint32_t Options() const;
  uint32_t DDSeqNumber() const;
  bool IsMaster() const;
  std::chrono::milliseconds DeadInterval() const { return dead_interval_; }
  std::chrono::seconds RetransmitInterval() const { return kRetransmitInterval; }
  uint16_t MTU() const { return mtu_; }

  // Built by NeighborTable only.
  struct Params {
    uint32_t router_id;
    IPv6Address address;
    std::chrono::milliseconds dead_interval;
    uint16_t mtu;
    logging::Logger log;
    std::shared_ptr<Clock> clock;
  };
  explicit Neighbor(Params params);
  ~Neighbor();

 private:
  friend class NeighborTable;

  struct Transition {
    NeighborState from;
    NeighborState to;
  };

  // All below run with mu_ held.
  void SetState(NeighborState to);
  void EnterExStart();
  void ClearExchange();
  void ExchangeDone();
  DBDPacket BuildDBD(uint8_t flags) const;
  void AddRequests(const std::vector<LSAHeader>& headers, std::vector<LSAKey>& described);
  void RestartDeadTimer();
  void CancelDeadTimer();

  // Delivers the queued transitions unless another thread is delivering them.
  void Deliver();
  void OnDeadTimer(uint64_t generation);
  // Cancels the dead timer and drops the callback (the table's StopAll).
  void Stop();

  const std::chrono::milliseconds dead_interval_;
  const uint16_t mtu_;
  const logging::Logger log_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  NeighborState state_ = NeighborState::kDown;
  uint32_t our_options_ = 0;
  StateChangeFunc on_state_change_;
  std::deque<Transition> pending_;
  bool delivering_ = false;
  bool stopped_ = false;

  uint8_t priority_ = 0;
  uint32_t dr_ = 0;
  uint32_t bdr_ = 0;
  uint32_t options_ = 0;
  uint32_t interface_id_ = 0;

  uint32_t dd_seq_ = 0;
  bool master_ = false;
  // The M bit of the last DBD built with the current sequence number.
  bool last_more_ = false;
  std::optional<DBDPacket> last_built_;
  std::optional<std::vector<uint8_t>> last_sent_;
  std::set<LSAKey> requests_;

  uint64_t dead_generation_ = 0;
  TimerID dead_timer_ = 0;  // 0: none
};

class NeighborTable {
 public:
  NeighborTable(uint16_t mtu, logging::Logger logger, std::shared_ptr<Clock> clock);
  ~NeighborTable();
  NeighborTable(const NeighborTable&) = delete;
  NeighborTable& operator=(const NeighborTable&) = delete;

  // The neighbour of `router_id`, created in Down with `address` when absent ("new v3
  // neighbor discovered"); none when the table is full. An existing neighbour keeps
  // the address it was created with.
  std::shared_ptr<Neighbor> GetOrCreate(uint32_t router_id, const IPv6Address& address,
                                        std::chrono::milliseconds dead_interval);
  std::shared_ptr<Neighbor> Get(uint32_t router_id) const;
  // Router IDs of the neighbours in Init or higher, in ascending order.
  std::vector<uint32_t> ActiveNeighborIDs() const;
  // After 60 s removes the neighbour if it is then in Down.
  void ScheduleRemoveDown(uint32_t router_id);
  // Drops every neighbour's callback, stops every timer and empties the table.
  void StopAll();
  size_t Size() const;
  uint16_t MTU() const { return mtu_; }

 private:
  struct Core {
    mutable std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Neighbor>> neighbors;
    std::set<TimerID> removals;  // pending ScheduleRemoveDown timers
  };

  const uint16_t mtu_;
  const logging::Logger log_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<Core> core_;
};

// An empty table of at most kMaxNeighbors neighbours whose DBDs carry `mtu`. Dead
// timers and delayed removals run on a task of `clock` (a new system clock when null),
// whose time also seeds DD sequence numbers.
std::unique_ptr<NeighborTable> NewNeighborTable(uint16_t mtu, logging::Logger logger,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace lantix::ospf::v3
