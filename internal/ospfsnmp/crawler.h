// The ABR crawler behind a crawling SNMP-mode collector: from its seed router it
// learns the areas of the OSPF domain, probes the area border routers it finds in
// the link-state databases, reads each area not yet known from as few of them as
// possible (a greedy set cover) and publishes one snapshot per area. Wave follows
// wave with the ABRs of the newly read areas until none is new. The result is a
// source per area: the router whose LSDB is read for it.
//
// Afterwards only the SPF-run counters of every source are read; an area is walked
// again when its counter moved, and published when its topology hash changed (or
// once an hour). Each discovered area that no enabled collector covers gets a child
// collector configuration of its own; when the crawl is complete (or has given up on
// unreachable ABRs) the parent's crawl is switched off.
//
// An ABR that could not be probed or read is kept as unprobed and probed again at the
// next cycle, also when no newly read area names it any more; so is one that returned
// no LSDB for an area assigned to it, whose area is forgotten until then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/ospfsnmp/discovery.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/ospf_mib.h"
#include "internal/store/store.h"
#include "internal/topology/topology.h"

namespace lantix::ospfsnmp {

// Time-out and retries a crawler request sets before connecting.
struct ClientTiming {
  std::chrono::milliseconds timeout;
  int retries;
};
// A connected client for `address`; without timing the factory's defaults apply.
using CrawlClientFactory = std::function<Result<std::unique_ptr<snmp::client::SNMPClient>>(
    const Context&, const std::string& address, const snmp::DiscoveryConfig&, std::optional<ClientTiming>)>;
Result<std::unique_ptr<snmp::client::SNMPClient>> ConnectCrawlClient(const Context& ctx, const std::string& address,
                                                                     const snmp::DiscoveryConfig& cfg,
                                                                     std::optional<ClientTiming> timing);

inline constexpr int kCrawlConcurrency = 10;
inline constexpr int kCrawlGiveUpStall = 5;

struct abrProbe {
  topology::ABRInfo ABR;
  std::string ReachableIP;
  std::vector<std::string> Areas;
};

// Addresses to probe an ABR at: the LSDB's addresses that have no failure stored,
// then the other stored addresses in the store's order, then the LSDB's addresses
// with failures stored; each address once, empty ones left out.
std::vector<std::string> orderABRProbeCandidates(const std::string& management_ip,
                                                 const std::vector<std::string>& interface_ips,
                                                 const std::vector<store::DeviceAddress>& stored);

struct CoverResult {
  std::vector<abrProbe> selected;                              // in the order chosen
  std::map<std::string, std::vector<std::string>> assignment;  // router ID to its areas
};
// Greedy set cover of the probes' unknown areas; ties go to the earlier probe.
CoverResult greedyCoverABRs(const std::vector<abrProbe>& probes, const std::set<std::string>& known);

// A copy of a parent's configuration document for the child of one area.
nlohmann::json cloneSNMPConfig(const nlohmann::json& parent, const std::string& area, const std::string& source);

class Crawler {
 public:
  // `st` may be null (nothing is stored); `clock` null means the system clock.
  Crawler(const snmp::DiscoveryConfig& cfg, std::shared_ptr<bus::MessageBus> mb, store::Store* st,
          const logging::Logger& log, std::shared_ptr<Clock> clock = nullptr);

  // One cycle: the initial discovery while something is left to discover, else the
  // steady state; the state is saved after a cycle that succeeded.
  Status CrawlOnce(const Context& ctx);

  // Set by the owning collector around its hourly full republication.
  bool forcePublishAll = false;
  CrawlClientFactory clientFactory = ConnectCrawlClient;

  // Read-only views for the owner and tests.
  std::map<std::string, std::string> areaSource() const;
  std::map<std::string, int64_t> areaSpfRuns() const;
  std::map<std::string, uint64_t> topoHash() const;
  std::set<std::string> knownAreas() const;
  std::vector<std::string> unprobedABRs() const;
  int crawlStall() const;
  // LSDB discovery runs per address so far.
  std::map<std::string, int> lsdbReads() const;
  // Initial-discovery cycles run so far.
  int initialCycles() const;

 private:
  struct pollResult {
    abrProbe probe;
    std::vector<std::string> areas;
    std::vector<topology::ABRInfo> newABRs;
  };
  struct areaCheckResult {
    std::string sourceIP;
    std::vector<std::string> areas;  // every area read from this source
    std::vector<std::string> changedAreas;
    std::optional<std::map<std::string, int64_t>> newSpfRuns;
  };

  Status initialDiscoveryCycle(const Context& ctx);
  Status steadyStateCycle(const Context& ctx);
  Result<OSPFDiscoveryResult> discover(const Context& ctx, snmp::client::SNMPClient& c, const std::string& address,
                                       const std::vector<std::string>& scope);
  Result<OSPFDiscoveryResult> pollRouter(const Context& ctx, const std::string& address);
  void publishAreas(const OSPFDiscoveryResult& res, const std::string& address);
  // Keeps the router's counters of `areas` only: SPF runs are counted per router, so
  // an area's counter is comparable only with a later one from the same source.
  void storeAreaSpfRuns(const Context& ctx, snmp::client::SNMPClient& c, const std::set<std::string>& areas);
  std::map<std::string, int64_t> readSpfRuns(const Context& ctx, snmp::client::SNMPClient& c);
  Result<abrProbe> probeABRAreas(const Context& ctx, const topology::ABRInfo& abr);
  void recordProbeOutcome(const Context& ctx, const std::optional<store::Device>& device, const std::string& reachable,
                          const std::vector<std::string>& failed);
  // The ABRs found in the assigned areas read; `missing` gets the assigned areas the
  // ABR returned no LSDB for.
  Result<std::vector<topology::ABRInfo>> pollABRAreas(const Context& ctx, const abrProbe& probe,
                                                      const std::vector<std::string>& areas,
                                                      std::vector<std::string>& missing);
  Result<std::vector<areaCheckResult>> checkAllAreaSpfRuns(const Context& ctx);
  void pollChangedSources(const Context& ctx, const std::vector<areaCheckResult>& results);
  void publishHeartbeat();
  std::map<std::string, std::vector<std::string>> groupBySource() const;
  bool publish(const topology::Topology& topo, const std::string& area);

  void saveState(const Context& ctx);
  void autoCreateSNMPTargets(const Context& ctx);
  Status spawnChildCollectors(const Context& ctx, bool disable_parent);
  Status disableParentCrawl(const Context& ctx, store::CollectorConfig parent);
  store::HierarchySpec hierarchyFor(const std::string& area) const;

  snmp::DiscoveryConfig cfg_;
  std::shared_ptr<bus::MessageBus> mb_;
  store::Store* st_;
  logging::Logger log_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::set<std::string> knownAreas_;
  std::map<std::string, uint64_t> topoHash_;
  std::map<std::string, int64_t> areaSpfRuns_;
  std::map<std::string, std::string> areaSource_;
  std::vector<std::string> unprobedABRs_;
  int crawlStall_ = 0;
  bool snmpTargetsSynced_ = false;
  bool firstCycle_ = true;
  // What the LSDBs said about every ABR met, for probing an unprobed one again.
  std::map<std::string, topology::ABRInfo> abrInfo_;
  std::map<std::string, int> lsdbReads_;
  int initialCycles_ = 0;
  bool crawlHandedOver_ = false;  // the parent's crawl was switched off
};

}  // namespace lantix::ospfsnmp
