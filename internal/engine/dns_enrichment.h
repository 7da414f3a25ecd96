// DNS enrichment of device and interface names: the two name caches (router ID and
// interface address -> name, "" while unresolved), the per-address back-off of failed
// lookups and the resolution cycles. The engine owns one, fills the caches from
// snapshots and runs the cycles as its "dns-resolver" and "dns-refresh" tasks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/engine/area_cache.h"
#include "internal/engine/dns.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::engine {

struct pruneTestAccess;

class DNSEnrichment {
 public:
  DNSEnrichment(store::Store& st, const logging::Logger& log) : store_(st), log_(log) {}
  DNSEnrichment(const DNSEnrichment&) = delete;
  DNSEnrichment& operator=(const DNSEnrichment&) = delete;

  // The resolver the cycles ask; without one the c-ares resolver with the host's
  // settings is made on first use.
  void SetResolver(std::shared_ptr<ReverseResolver> resolver);

  // Fill the device / interface cache from the stored names.
  void seedDNSCache(const Context& ctx);
  void seedInterfaceDNSCache(const Context& ctx);
  // A cycle at once, then one per 60 s tick, until `ctx` ends.
  void runDNSResolver(const Context& ctx);
  // One enrichment cycle over the keys without a name whose back-off allows it.
  void resolveAllDNS(const Context& ctx);
  // Blanks every cached name, forgets every back-off and runs one cycle.
  void refreshAllDNS(const Context& ctx);
  bool dnsRetryDue(const std::string& address, Time at) const;
  void dnsRecordFailure(const std::string& address, Time at);

  std::optional<std::string> CachedDeviceName(const std::string& router_id) const { return dnsCache_.Load(router_id); }
  std::optional<std::string> CachedInterfaceName(const std::string& ip) const { return ifDNSCache_.Load(ip); }
  // The device's cached name; a router ID not cached yet is queued for resolution
  // and gives "".
  std::string DeviceNameOrQueue(const std::string& router_id) { return dnsCache_.LoadOrStore(router_id, ""); }
  // Queues an interface address not cached yet; true when it was new.
  bool QueueInterfaceAddress(const std::string& ip) {
    if (ifDNSCache_.Load(ip)) return false;
    ifDNSCache_.LoadOrStore(ip, "");
    return true;
  }
  size_t DeviceEntries() const { return dnsCache_.Size(); }
  size_t InterfaceEntries() const { return ifDNSCache_.Size(); }

 private:
  friend struct pruneTestAccess;
  std::shared_ptr<ReverseResolver> reverseResolver();  // the c-ares resolver unless one was given

  store::Store& store_;
  logging::Logger log_;
  ConcurrentMap<std::string, std::string> dnsCache_;    // router ID -> DNS name ("" = unresolved)
  ConcurrentMap<std::string, std::string> ifDNSCache_;  // interface address -> DNS name
  mutable std::mutex resolverMu_;
  std::shared_ptr<ReverseResolver> resolver_;  // guarded by resolverMu_
  ConcurrentMap<std::string, std::shared_ptr<dnsBackoffEntry>> dnsBackoff_;  // address -> failures
};

}  // namespace lantix::engine
