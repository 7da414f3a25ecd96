// The SNMP-mode OSPF collector: reads one router's link-state databases from its MIB
// over SNMP and publishes one topology snapshot per area, as a tunnel collector does.
//
// Walking an LSDB over SNMP is slow and loads the router, so a poll first reads the
// per-area SPF-run counters and walks only when one moved; after a walk only areas
// whose topology hash changed are published, and once an hour everything is. An
// area's counter and hash are remembered only once its snapshot went out (or was
// unchanged): a walk or a publication that fails leaves the area to be walked and
// published again at the next poll, never stale until the hourly republication.
//
// A collector whose configuration asks for an ABR crawl hands each poll to its
// Crawler instead (crawler.h), which reads the whole domain from several routers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/bus/payloads_topology.h"
#include "internal/logging/logging.h"
#include "internal/ospfsnmp/crawler.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/snmp/bulkwalk.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/store/store.h"
#include "internal/topology/topology.h"

namespace lantix::ospfsnmp {

inline constexpr int kCollectorStateVersion = 2;
inline constexpr std::chrono::seconds kPublishAllInterval{3600};
inline constexpr std::chrono::seconds kAreaHeartbeatInterval{60};

// The state saved in the collector configuration's row between runs. Unknown keys
// are ignored; empty ones are left out.
struct CollectorState {
  int Version = 0;
  std::map<std::string, int64_t> SPFRuns;
  std::map<std::string, std::string> AreaSource;
  std::map<std::string, uint64_t> TopoHash;
  std::map<std::string, uint32_t> WalkReps;
  int64_t ConfigVersion = 0;
  std::vector<std::string> CrawlUnprobed;
  int CrawlStall = 0;
};
// JSON text; 64-bit hashes keep all their digits.
std::string EncodeCollectorState(const CollectorState& s);
Result<CollectorState> DecodeCollectorState(std::string_view text);

// Two polls at a time per target address, shared by every collector of that address.
class PollSemaphore {
 public:
  virtual ~PollSemaphore() = default;
  virtual bool Acquire(const Context& ctx) = 0;
  virtual void Release() = 0;
};

using ClientFactory =
    std::function<Result<std::unique_ptr<snmp::client::SNMPClient>>(const Context&, const std::string& address,
                                                                   const snmp::DiscoveryConfig&)>;
// createDiscoveryClient, connected.
Result<std::unique_ptr<snmp::client::SNMPClient>> ConnectDiscoveryClient(const Context& ctx,
                                                                         const std::string& address,
                                                                         const snmp::DiscoveryConfig& cfg);

// OSPFv3: the polled router's own interfaces as its MIB has them. For each interface
// of the result's router whose peer the neighbour table names, the ifIndex of that
// neighbour's row and, when the address table has one for it, that interface's IPv6
// address (global preferred). Without both maps (OSPFv2) nothing changes.
void repairPolledInterfaces(topology::Topology& t, const OSPFDiscoveryResult& res);

bus::TopologySnapshotEvent topologyToEvent(const topology::Topology& t, const snmp::DiscoveryConfig& cfg, Time now);

// Creates an enabled SNMP target, with the collector's SNMP settings, for every device
// of the protocol instance's areas that has none (collectors excepted); `backbone`
// names the instance through its backbone area. False when a read failed: the caller
// tries again at its next poll.
bool createMissingSNMPTargets(const Context& ctx, store::Store& st, const snmp::DiscoveryConfig& cfg,
                              const store::HierarchySpec& backbone, const logging::Logger& log);

class DiscoveryCollector {
 public:
  // `st` may be null (no state, healing or targets); `clock` null means the system clock.
  DiscoveryCollector(snmp::DiscoveryConfig cfg, std::shared_ptr<bus::MessageBus> mb, store::Store* st,
                     logging::Logger log, std::shared_ptr<Clock> clock = nullptr);

  // Polls until `ctx` ends; never fails.
  Status Run(const Context& ctx);
  // One poll (the loop's body), for tests and the crawler's children.
  void pollOnce(const Context& ctx);
  void publishHeartbeat();

  std::function<void(const std::string&)> onStatus;
  std::function<void()> onDataPublished;
  std::shared_ptr<PollSemaphore> semaphore;
  ClientFactory clientFactory = ConnectDiscoveryClient;
  // The clients of the ABR crawler, in crawl mode.
  CrawlClientFactory crawlClientFactory = ConnectCrawlClient;

  const snmp::DiscoveryConfig& config() const { return cfg_; }
  const std::map<std::string, int64_t>& lastSpfRuns() const { return lastSpfRuns_; }
  const std::map<std::string, uint64_t>& topoHash() const { return topoHash_; }
  const snmp::WalkTuning& walkTuning() const { return walkTuning_; }
  bool lastPollOK() const { return lastPollOK_; }
  // Number of LSDB discovery runs so far.
  int64_t walks() const { return walks_; }
  // The ABR crawler, once a crawl-mode poll made it.
  Crawler* crawler() const { return crawler_.get(); }

 private:
  struct SpfCheck {
    bool changed = true;
    std::map<std::string, int64_t> observed;
  };
  SpfCheck checkSpfRuns(const Context& ctx, snmp::client::SNMPClient& c);
  std::optional<std::map<std::string, int64_t>> readSpfRuns(const Context& ctx, snmp::client::SNMPClient& c);
  // The areas whose snapshot went out or was unchanged.
  std::vector<std::string> publishResults(const OSPFDiscoveryResult& res);
  void saveState(const Context& ctx);
  void healAreaTypes(const Context& ctx, const std::map<std::string, std::string>& types);
  void autoCreateSNMPTargets(const Context& ctx);
  store::HierarchySpec hierarchyFor(const std::string& area, const std::string& type) const;

  snmp::DiscoveryConfig cfg_;
  std::shared_ptr<bus::MessageBus> mb_;
  store::Store* st_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;
  bool lastPollOK_ = false;
  std::map<std::string, int64_t> lastSpfRuns_;
  std::map<std::string, uint64_t> topoHash_;
  bool firstPoll_ = true;
  bool snmpTargetsSynced_ = false;
  Time lastPublishAll_{};
  bool forcePublishAll_ = false;
  snmp::WalkTuning walkTuning_;
  int64_t stableSkips_ = 0;
  Time stableSummaryAt_{};
  int64_t walks_ = 0;
  std::unique_ptr<Crawler> crawler_;
};

}  // namespace lantix::ospfsnmp
