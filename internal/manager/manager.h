// The collector manager: keeps the recorders that run inside this process in line
// with the stored collector configurations. Every sync it reads all configurations,
// stops the recorders whose configuration was removed, disabled or changed, and
// starts every enabled configuration without a recorder according to its discovery
// mode. Around that loop it removes tunnel devices an earlier run left behind,
// publishes the service heartbeat, keeps each recorder's run status and retries
// failed starts of managed IS-IS bootstrap children with back-off.
//
// A recorder's status comes from the recorder: a GRE collector is "starting" until its
// own hook reports the adjacency up. A recorder being replaced is awaited before its
// successor starts (one tunnel device never has two owners), and once a recorder is
// cancelled its hooks write nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/config/collector.h"
#include "internal/logging/logging.h"
#include "internal/manager/configbuilder.h"
#include "internal/metrics/manager_metrics.h"
#include "internal/store/collector.h"
#include "internal/store/hierarchy.h"
#include "internal/store/snmp_targets.h"
#include "internal/store/isis_bootstrap.h"
#include "internal/store/store.h"

namespace lantix::collector::wire {
class GRELinkOps;
}

namespace lantix::manager {

inline constexpr std::chrono::seconds kSyncInterval{10};
inline constexpr std::chrono::seconds kHeartbeatInterval{15};
inline constexpr std::chrono::seconds kStopTimeout{10};

// What the manager reads and writes in the store.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::vector<store::CollectorConfig>> ListCollectorConfigs(const Context& ctx) = 0;
  virtual Status UpdateCollectorStatus(const Context& ctx, const std::string& id, const std::string& status,
                                       const std::optional<std::string>& last_error) = 0;
  virtual Status UpdateCollectorLastData(const Context& ctx, const std::string& id) = 0;
  // One statement for all IDs: keeps last_seen fresh and leaves the status alone.
  virtual Status TouchCollectorsLastSeen(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<store::Area> GetArea(const Context& ctx, const std::string& id) = 0;
  virtual Result<store::SNMPCredentialProfile> GetSNMPCredentialProfile(const Context& ctx,
                                                                        const std::string& id) = 0;
  virtual Result<std::vector<store::SNMPTarget>> ListSNMPTargets(const Context& ctx) = 0;
  virtual Status CreateSNMPTarget(const Context& ctx, store::SNMPTarget& target) = 0;
  virtual Result<std::string> GetCollectorState(const Context& ctx, const std::string& id) = 0;
  // Converts parents whose IS-IS bootstrap hand-off left the children recorder-managed.
  virtual Result<store::ISISBootstrapOwnershipTransferResult> TransferCompletedISISBootstrapOwnership(
      const Context& ctx) = 0;
};

// At most `capacity` polls against one SNMP target address at a time.
class PollSlots {
 public:
  explicit PollSlots(int capacity) : free_(capacity) {}
  // False when `ctx` ended first.
  bool Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// One recorder run by the manager: a collector over GRE or an SNMP recorder.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // Runs until `ctx` ends. The hooks are set before Run is called.
  virtual Status Run(const Context& ctx) = 0;
  std::function<void()> onDataPublished;
  std::function<void(const std::string&)> onStatus;
};

enum class SNMPKind { kOSPF, kISIS };

// Where the recorders come from. The defaults build the link-state collectors; the
// SNMP recorders and the EIGRP poller are not part of this build, and their factories
// answer with the error the starter records.
struct Recorders {
  // OSPFv2 / OSPFv3 (by `cfg`'s protocol word) or IS-IS over GRE.
  std::function<Result<std::unique_ptr<Recorder>>(const config::CollectorConfig& cfg,
                                                  std::shared_ptr<bus::MessageBus> bus, logging::Logger log)>
      gre;
  std::function<Result<std::unique_ptr<Recorder>>(SNMPKind kind, const DiscoveryConfig& cfg,
                                                  std::shared_ptr<PollSlots> slots, logging::Logger log)>
      snmp;
  // Whether an SNMP poller records EIGRP from the seed targets; without one an EIGRP
  // recorder is reported as an error instead of "running".
  std::function<Status(const EigrpRecorderConfig& cfg)> eigrp;
};
Recorders DefaultRecorders();
// The SNMP-mode OSPF collector as the recorder of SNMPKind::kOSPF, on `st` and `bus`
// (which outlive the manager); the IS-IS kind keeps its factory.
void UseOSPFSNMPDiscovery(Recorders& r, store::Store& st, std::shared_ptr<bus::MessageBus> bus);
// The SNMP-mode IS-IS recorder as the recorder of SNMPKind::kISIS; the OSPF kind keeps
// its factory.
void UseISISSNMPDiscovery(Recorders& r, store::Store& st, std::shared_ptr<bus::MessageBus> bus);
// EIGRP recorders as registrations for `lantix snmp-poller`, which reads the enabled
// ones from the store at each target synchronisation and polls their seeds and networks.
void UseEigrpSNMPPoller(Recorders& r);

// The text of the error the SNMP recorders and the EIGRP registration end on in this build.
inline constexpr const char* kSNMPPollerNotBuilt = "the SNMP discovery poller is not built yet";

struct Options {
  std::string NATSToken;
  bool ISISBootstrapEnabled = false;
  // False when another program provides the tunnel devices ("gre-<8 hex>" or
  // "isis-<8 hex>"); the collectors then use the device as they find it.
  bool CreateTunnels = true;
  std::chrono::milliseconds SyncInterval = kSyncInterval;
  std::chrono::milliseconds HeartbeatInterval = kHeartbeatInterval;
  std::chrono::milliseconds StopTimeout = kStopTimeout;
  std::shared_ptr<Clock> clock;                            // system clock when null
  std::shared_ptr<collector::wire::GRELinkOps> links;      // rtnetlink when null
  std::optional<Recorders> recorders;                      // DefaultRecorders() when unset
  // Run before anything else and checked at every sync: one manager per database. When
  // absent the manager runs without one.
  std::function<Status(const Context&)> acquire_lock;
  std::function<Status(const Context&)> check_lock;
};

// The back-off before the next start of a managed IS-IS bootstrap child after its
// `failures`-th failed start: 10 s doubling to 300 s, plus a jitter of up to a quarter
// that is fixed for one (ID, failures) pair.
std::chrono::nanoseconds managedStartRetryDelay(const std::string& id, int failures);

class Manager {
 public:
  Manager(Store& store, std::shared_ptr<bus::MessageBus> bus, std::string nats_url, logging::Logger log,
          metrics::ManagerMetrics* metrics, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The main loop; returns Ok when `ctx` ends, an error when the lock is lost.
  Status Run(const Context& ctx);

  // One reconciliation (Run calls it every SyncInterval). Public for tests.
  Status sync(const Context& ctx);
  // Cancels every recorder, waits for them under one shared deadline, writes "stopped".
  void stopAll();
  // Deletes the tunnel devices of an earlier run that no configuration owns.
  void cleanupStaleGRE(const Context& ctx);

  // For tests and the benchmark.
  size_t Tracked();
  size_t Errored();
  int64_t TrackedVersion(const std::string& id);

 private:
  struct Running;
  struct ManagedRetry {
    int64_t version = 0;
    int failures = 0;
    Time nextAttempt{};
  };
  struct StopDecision {
    std::string id;
    std::shared_ptr<Running> rc;
    std::string status;  // written once it has stopped; empty for none
    bool removed = false;
  };

  void startOne(const Context& ctx, const store::CollectorConfig& cfg);
  void startGRECollector(const Context& ctx, const store::CollectorConfig& cfg);
  void startISISGRECollector(const Context& ctx, const store::CollectorConfig& cfg);
  void startSNMPCollector(const Context& ctx, const store::CollectorConfig& cfg, SNMPKind kind);
  void startEigrpRecorder(const Context& ctx, const store::CollectorConfig& cfg);
  void registerBGPLSDeclaration(const Context& ctx, const store::CollectorConfig& cfg);
  void resolveAreaType(const Context& ctx, const store::CollectorConfig& stored, config::CollectorConfig& cfg);
  void overlayCredentials(const Context& ctx, const store::CollectorConfig& stored, DiscoveryConfig& d,
                          std::string_view info_text);
  Status ensureEigrpSeedTargets(const Context& ctx, const EigrpRecorderConfig& cfg);
  // Runs `rec` on a task of its own and tracks it.
  void launch(const Context& ctx, const store::CollectorConfig& cfg, std::unique_ptr<Recorder> rec,
              std::shared_ptr<Running> rc, std::string_view run_failure, std::string_view crash_text);
  void failStart(const store::CollectorConfig& cfg, std::string_view text, const Error& err);
  void trackDeclaration(const store::CollectorConfig& cfg);
  void recordManagedStartOutcome(const store::CollectorConfig& cfg);
  bool managedStartRetryDue(const store::CollectorConfig& cfg);
  void setStatus(const Context& ctx, const std::string& id, const std::string& status,
                 const std::optional<std::string>& error = std::nullopt);
  void runServiceHeartbeat(const Context& ctx);
  void transferCompletedISISBootstrapOwnership(const Context& ctx);
  // Waits for the recorders until one deadline; returns those still running.
  std::vector<StopDecision> awaitStops(std::vector<StopDecision> stops);
  void deleteTunnelsOf(const std::string& id);
  void reapEnded();

  Store& store_;
  std::shared_ptr<bus::MessageBus> bus_;
  std::string natsURL_;
  std::string natsToken_;
  logging::Logger log_;
  metrics::ManagerMetrics* metrics_;
  Options opts_;
  Recorders recorders_;
  std::shared_ptr<Clock> clock_;

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Running>> collectors_;
  std::unordered_map<std::string, int64_t> errorCache_;
  std::unordered_map<std::string, ManagedRetry> managedRetry_;
  std::unordered_map<std::string, std::shared_ptr<PollSlots>> targetSem_;
  // Recorders cancelled but not yet ended: no successor of the same ID starts (the
  // tunnel device is still theirs); a removed one's devices go once it has ended.
  std::unordered_map<std::string, StopDecision> stopping_;
};

}  // namespace lantix::manager

namespace lantix::store::postgres {
class Store;
}

namespace lantix::manager {
// The manager's store over the PostgreSQL store.
std::unique_ptr<Store> NewPostgresStore(store::postgres::Store& st);
}  // namespace lantix::manager
