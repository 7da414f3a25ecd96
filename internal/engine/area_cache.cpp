/*
 * Fills the engine's in-memory area state from the database and answers look-ups from a message
 * subject to an area UUID. Warm-up walks the stored hierarchy to cache the UUIDs, then seeds the
 * pipeline's snapshot hashes and the last-seen times for the areas it found. Look-up and eviction
 * build their key from the subject, and it must come out exactly as bus::AreaKey built it during
 * the walk, or the area is not found.
 */
#include "internal/engine/area_cache.h"

#include <string>

#include "internal/bus/area_key.h"
#include "internal/engine/engine.h"
#include "internal/engine/subscriptions.h"

namespace lantix::engine {

namespace {

std::string subjectAreaKey(std::string_view subject, std::string_view area_id) {
  SubjectProtocol p = parseSubjectProtocol(subject);
  std::string key;
  for (const std::string* part : {&p.network, &p.asn, &p.domain, &p.protocol, &p.processID, &p.addressFamily}) {
    key += *part;
    key += ':';
  }
  key += area_id;
  return key;
}

// Depth first: a domain's own instances before its children, each child keeping the
// network name and AS number of the top.
void walkDomain(const std::string& network, uint32_t asn, const store::RoutingDomainNode& domain,
                ConcurrentMap<std::string, std::string>& cache, std::vector<std::string>& warmed) {
  for (const auto& pi : domain.ProtocolInstances) {
    for (const auto& area : pi.Areas) {
      cache.Store(bus::AreaKey(network, asn, domain.Name, pi.Protocol, pi.ProcessID, pi.AddressFamily, area.AreaID),
                  area.ID);
      warmed.push_back(area.ID);
    }
  }
  for (const auto& child : domain.Children) walkDomain(network, asn, child, cache, warmed);
}

}  // namespace

void Engine::warmAreaCache(const Context& ctx) {
  auto tree = store_.GetHierarchyTree(ctx);
  if (!tree) {
    log_.Warn("failed to warm area UUID cache from hierarchy", {logging::Err(tree.error())});
    // Nothing is thrown or returned: the caches keep what they held and the caller is not told.
    return;
  }
  std::vector<std::string> warmed;
  for (const auto& net : tree->Networks) {
    for (const auto& as : net.AutonomousSystems) {
      for (const auto& domain : as.RoutingDomains) walkDomain(net.Name, as.ASN, domain, areaUUIDs_, warmed);
    }
  }
  if (warmed.empty()) return;
  log_.Info("warmed area UUID cache from hierarchy", {logging::Int("areas", warmed.size())});

  auto hashes = store_.GetLatestSnapshotHashMulti(ctx, warmed);
  if (!hashes) {
    // A failure here costs only the hashes; the last-seen times below are still seeded.
    log_.Warn("failed to seed snapshot hash cache", {logging::Err(hashes.error())});
  } else {
    for (const auto& [area, hash] : *hashes) pipeline_.seedGraphHash(area, hash);
    if (!hashes->empty()) {
      log_.Info("seeded snapshot hash cache from database", {logging::Int("areas", hashes->size())});
    }
  }

  for (const auto& area : warmed) {
    auto devices = store_.ListDevicesByArea(ctx, area);
    // An area whose devices cannot be read, or that has none, gets no last-seen entry instead of a
    // zero time.
    if (!devices || devices->empty()) continue;
    // The newest device time stands for the whole area, so one fresh device is enough to make it
    // fresh.
    Time latest = (*devices)[0].LastSeen;
    for (const auto& d : *devices) {
      if (d.LastSeen > latest) latest = d.LastSeen;
    }
    areaLastSeen_.Store(area, latest);
  }
}

// Asks the cache only, and an empty result means the area is not cached.
std::string Engine::resolveAreaID(std::string_view subject, std::string_view area_id) const {
  return areaUUIDs_.Load(subjectAreaKey(subject, area_id)).value_or("");
}

void Engine::evictAreaUUID(std::string_view subject, std::string_view area_id) {
  areaUUIDs_.Delete(subjectAreaKey(subject, area_id));
}
}  // namespace lantix::engine
