// Phase 1, after the devices: IS-IS area addresses, links with their segment-key
// re-keys, stub networks and the OSPF routes, with the link and stub events.
#include "internal/engine/phase1_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/engine/engine.h"

namespace lantix::engine {

// Turns a snapshot's links, stub networks and routes into store rows inside the caller's
// transaction. Links and stubs are compared with the stored rows in st.prevLinks and st.prevStubs:
// unchanged ones are only renewed, the rest upserted. phase1Links drives the steps, and links come
// first because they may move the area sighting that the stub step then uses. Router IDs are
// mapped to devices through the maps in snapshotState, which must be filled beforehand. Changes
// and events gather in st as rows are built, and an added link or stub gets its event's entity ID
// only after the upsert. The seen sets left in st tell phase 2 which stored rows vanished.
std::optional<std::string> segmentDR(std::string_view key) {
  const size_t colon = key.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view addr = key.substr(0, colon);
  const std::string_view num = key.substr(colon + 1);
  if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (std::count(addr.begin(), addr.end(), '.') != 3) return std::nullopt;
  return std::string(addr);
}

// Returns a reference either to the argument itself or to the map's entry, so the result lives no
// longer than router_id does when there is no replacement. The replacement is looked up once and
// not followed further.
const std::string& substitutedRouterID(const snapshotState& st, const std::string& router_id) {
  auto it = st.routerIDRemap.find(router_id);
  return it == st.routerIDRemap.end() ? router_id : it->second;
}

// The pointer refers into st.deviceIDByRouterID and holds only while that entry stays there. Null
// is an ordinary result that callers handle in their own way: links are counted as skipped, stubs
// dropped, external routes looked up more widely.
const std::string* resolveDeviceID(const snapshotState& st, const std::string& router_id) {
  auto it = st.deviceIDByRouterID.find(substitutedRouterID(st, router_id));
  return it == st.deviceIDByRouterID.end() ? nullptr : &it->second;
}

// Events of one snapshot share st.processingStart as their time rather than the moment each is
// built. st.snapshot must be set. An empty entity_id is allowed: the link and stub steps use it to
// mark events whose ID is filled in after the upsert.
store::TopologyEvent snapshotEvent(const snapshotState& st, std::string type, std::string entity_type,
                                   std::string entity_id, std::string router_id, nlohmann::json detail) {
  store::TopologyEvent e;
  e.EventTime = st.processingStart;
  e.AreaID = st.areaUUID;
  e.CollectorID = st.snapshot->CollectorID;
  e.EventType = std::move(type);
  e.EntityType = std::move(entity_type);
  e.EntityID = std::move(entity_id);
  e.RouterID = std::move(router_id);
  e.Detail = std::move(detail);
  return e;
}

namespace {

// A diff entry and an event with equal data.
void appendLinkChange(snapshotState& st, const std::string& action, const std::string& link_id,
                      const bus::Json& data) {
  // Serves changes to links that already have an ID. An added link does not come through here,
  // since its event carries more fields than its diff entry and has no ID yet.
  st.changes.push_back(bus::Change{action, data});
  st.events.push_back(snapshotEvent(st, action, "link", link_id, "", nlohmann::json(data)));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Keeps one row per store key (the later one, at the first one's place): a batch
// statement cannot write a key twice.
template <typename Row, typename KeyFn>
void keepLastPerKey(std::vector<Row>& rows, KeyFn key) {
  // The decltype is never evaluated, so rows may be empty. The key function must return its parts
  // by value, as std::pair{...} does, because the map outlives the rows that are moved out below.
  std::map<decltype(key(rows.front())), size_t> at;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // out.size() is the place the row will take if its key is new; for a known key try_emplace
    // leaves the old index alone. Rows A=10, B=20, A=30 become A=30, B=20.
    auto [it, fresh] = at.try_emplace(key(r), out.size());
    if (fresh) {
      out.push_back(std::move(r));
    } else {
      out[it->second] = std::move(r);
    }
  }
  rows = std::move(out);
}

}  // namespace

// Used both to decide whether a link is unchanged and to predict the evidence a refreshed row
// holds, so it has to agree with what the store's upsert does. Stored "lsdb_read" offered
// "router_exported" stays "lsdb_read"; stored "router_exported" offered "" becomes "lsdb_read".
std::string refreshedLinkEvidence(std::string_view stored, std::string_view offered) {
  const std::string_view incoming = offered.empty() ? std::string_view("lsdb_read") : offered;
  if (incoming == "router_exported" && stored != "router_exported") return std::string(stored);
  return std::string(incoming);
}

// A link that passes is renewed and not upserted, so any further column the upsert writes has to
// be compared here too, or its changes would not reach the store. Evidence is compared after the
// refresh rule: an offer the rule would reject does not count as a change.
bool linkRowUnchanged(const store::Link& stored, const store::Link& row) {
  return stored.CostForward == row.CostForward && stored.CostReverse == row.CostReverse &&
         stored.LinkType == row.LinkType && stored.State == row.State &&
         stored.SegmentKey == row.SegmentKey &&
         stored.ReportedByCollectorID == row.ReportedByCollectorID &&
         refreshedLinkEvidence(stored.EvidenceSource, row.EvidenceSource) == stored.EvidenceSource;
}

// Network and device need no comparison, because the stored row was found under exactly that key.
bool stubRowUnchanged(const store::StubNetwork& stored, const store::StubNetwork& row) {
  return stored.Cost == row.Cost && stored.ReportedByCollectorID == row.ReportedByCollectorID;
}

namespace {

// Phase 1's stub networks of the snapshot: their events, then the rows (renewed when
// unchanged, upserted otherwise).
Status writeStubNetworks(const Context& ctx, store::Store& tx, snapshotState& st,
                         const std::vector<bus::SnapshotStub>& stubs, bool quiet) {
  // Phase 2 reads this set to find vanished stubs. It must start empty, since an entry left from
  // an earlier run would make the loop below take the stub for a duplicate and skip its row.
  st.seenStubs.clear();
  st.seenStubs.reserve(stubs.size());
  std::vector<store::StubNetwork> stubRows;
  std::vector<size_t> unchangedStubs;  // indexes into stubRows
  stubRows.reserve(stubs.size());
  for (const auto& s : stubs) {
    const std::string* dev = resolveDeviceID(st, s.Router);
    // Leaves before the stub enters seenStubs, so a stub without a written device counts as not
    // carried by the snapshot.
    if (!dev) continue;
    // The first entry for a network and device wins and later ones are ignored, cost included:
    // costs 10 and then 20 for one key store 10. The route steps do the opposite and keep the
    // last.
    auto [seenAt, firstSeen] = st.seenStubs.emplace(s.Network, *dev);
    if (!firstSeen) continue;
    const stubKey& key = *seenAt;
    const auto cost = static_cast<int64_t>(s.Cost);
    const auto prev = st.prevStubs.find(key);
    // Warm-up silences only the events; the rows below are built and written either way.
    if (!quiet) {
      if (auto it = prev; it != st.prevStubs.end()) {
        if (it->second.Cost != cost) {
          st.events.push_back(snapshotEvent(st, "stub_cost_changed", "stub_network", it->second.ID, s.Router,
                                       nlohmann::json{{"network", s.Network},
                                                      {"old_cost", it->second.Cost},
                                                      {"new_cost", cost}}));
        }
      } else {
        // The ID stays empty because a new stub has none before the upsert; the loop at the end of
        // this function fills it in.
        st.events.push_back(snapshotEvent(st, "stub_added", "stub_network", "", s.Router,
                                     nlohmann::json{{"network", s.Network}, {"cost", cost}}));
      }
    }
    store::StubNetwork row;
    row.Network = s.Network;
    row.DeviceID = *dev;
    row.Cost = static_cast<int>(s.Cost);
    row.AreaID = st.areaUUID;
    row.ReportedByCollectorID = st.collectorConfigID;
    // An unchanged row may skip the upsert, so it takes its ID and first sighting from the stored
    // row. The ID is needed later for the record.
    if (prev != st.prevStubs.end() && stubRowUnchanged(prev->second, row)) {
      row.ID = prev->second.ID;
      row.FirstSeen = prev->second.FirstSeen;
      // Taken before the push, so this is the index the row is about to get, and the list comes
      // out in ascending order, which the split below depends on.
      unchangedStubs.push_back(stubRows.size());
    }
    stubRows.push_back(std::move(row));
  }
  {
    // Pointers into stubRows are taken only now that the vector has stopped growing; a
    // reallocation would leave them dangling.
    std::vector<store::StubNetwork*> touch, ptrs;
    touch.reserve(unchangedStubs.size());
    ptrs.reserve(stubRows.size() - unchangedStubs.size());
    size_t next = 0;
    for (size_t i = 0; i < stubRows.size(); ++i) {
      // Walks both sequences in step: with four rows and unchanged indexes 0 and 2, rows 0 and 2
      // are touched and rows 1 and 3 upserted.
      if (next < unchangedStubs.size() && unchangedStubs[next] == i) {
        touch.push_back(&stubRows[i]);
        ++next;
      } else {
        ptrs.push_back(&stubRows[i]);
      }
    }
    // Under the sighting phase 1 moved (see the links), only rows that change carrier
    // are written.
    Result<std::vector<store::StubNetwork*>> gone = std::vector<store::StubNetwork*>{};
    // The link step sets the sighting before this runs, unless it was told to touch every row;
    // then it is empty and each unchanged stub is touched instead.
    if (st.sighting) {
      std::vector<std::string> released;
      for (const auto& [key, stub] : st.prevStubs) {
        if (!st.seenStubs.contains(key)) released.push_back(stub.ID);
      }
      gone = tx.RenewStubNetworks(ctx, touch, *st.sighting, released);
    } else {
      gone = tx.TouchStubNetworks(ctx, touch);
    }
    if (!gone) return FailWrap(gone.error(), "touch unchanged stub networks");
    {
      // Rows the store could not renew come back as the same pointers that were passed in, so
      // comparing addresses is enough to keep them out of the renewed record.
      std::unordered_set<const store::StubNetwork*> missing(gone->begin(), gone->end());
      st.record.stubsRenewed.reserve(st.record.stubsRenewed.size() + touch.size());
      for (const store::StubNetwork* r : touch) {
        // LastSeen is not set when the row is built, so what is recorded here is the value the
        // store call left in the row. Reading it before that call would record nothing useful.
        if (!missing.contains(r)) st.record.stubsRenewed[r->ID] = r->LastSeen;
      }
    }
    // Rows that turned out to be gone join the upsert, so a stub deleted since it was read is
    // written again.
    ptrs.insert(ptrs.end(), gone->begin(), gone->end());
    if (auto s = tx.UpsertStubNetworksBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert stub networks batch");
    // Must come after the upsert: an added row has no ID until then.
    for (const store::StubNetwork* r : ptrs) st.record.stubsWritten.insert(r->ID);
  }
  std::unordered_map<stubKey, std::string, stubKeyHash> stubIDByKey;  // built at the first added stub's event
  for (auto& e : st.events) {
    // An empty ID singles out the stub_added events; cost changes already carry the stored ID.
    if (e.EntityType != "stub_network" || !e.EntityID.empty()) continue;
    if (stubIDByKey.empty()) {
      stubIDByKey.reserve(stubRows.size());
      for (const auto& r : stubRows) stubIDByKey.emplace(stubKey{r.Network, r.DeviceID}, r.ID);
    }
    // The event holds the router ID as the snapshot gave it, so it is resolved again here to
    // arrive at the same key as the row.
    const std::string* dev = resolveDeviceID(st, e.RouterID);
    if (!dev) continue;
    if (auto id = stubIDByKey.find(stubKey{e.Detail->value("network", std::string{}), *dev}); id != stubIDByKey.end()) {
      e.EntityID = id->second;
    }
  }
  return Ok();
}

// Phase 1's inter-area routes and ASBR entries of the snapshot.
Status writeInterAreaRoutes(const Context& ctx, store::Store& tx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  {
    // Unlike links and stubs, routes are neither compared with stored rows nor reported as events:
    // every resolved one is upserted.
    std::vector<store::InterAreaRoute> routes;
    for (const auto& r : evt.InterAreaRoutes) {
      const std::string* dev = resolveDeviceID(st, r.AdvRouter);
      if (!dev) continue;
      store::InterAreaRoute row;
      row.Network = r.Network;
      row.AdvRouter = r.AdvRouter;
      row.DeviceID = *dev;
      row.Metric = r.Metric;
      row.AreaID = st.areaUUID;
      row.ReportedByCollectorID = st.collectorConfigID;
      routes.push_back(std::move(row));
    }
    // The key uses the device and not the advertising router, so two router IDs that resolve to
    // one device share a row per network.
    keepLastPerKey(routes, [](const store::InterAreaRoute& r) { return std::pair{r.Network, r.DeviceID}; });
    std::vector<store::InterAreaRoute*> ptrs;
    // Pointers are taken after the duplicates are removed, because keepLastPerKey replaces the
    // vector's contents.
    for (auto& r : routes) ptrs.push_back(&r);
    if (auto s = tx.UpsertInterAreaRoutesBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert inter-area routes batch");
  }
  {
    std::vector<store::ASBREntry> entries;
    for (const auto& r : evt.ASBREntries) {
      const std::string* dev = resolveDeviceID(st, r.AdvRouter);
      if (!dev) continue;
      store::ASBREntry row;
      row.ASBRID = r.ASBRID;
      row.AdvRouter = r.AdvRouter;
      row.DeviceID = *dev;
      row.Metric = r.Metric;
      row.AreaID = st.areaUUID;
      row.ReportedByCollectorID = st.collectorConfigID;
      entries.push_back(std::move(row));
    }
    // Two entries for one ASBR from the same device, with metrics 10 and then 20, leave a single
    // row with metric 20.
    keepLastPerKey(entries, [](const store::ASBREntry& r) { return std::pair{r.ASBRID, r.DeviceID}; });
    std::vector<store::ASBREntry*> ptrs;
    for (auto& r : entries) ptrs.push_back(&r);
    if (auto s = tx.UpsertASBREntriesBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert asbr entries batch");
  }
  return Ok();
}

// Phase 1's external routes of the snapshot: the ASBR may be a device of another area
// of the instance.
Status writeExternalRoutes(const Context& ctx, store::Store& tx, snapshotState& st, const logging::Logger& log,
                           metrics::EngineMetrics* metrics) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  {
    // The device ID is passed in separately because it comes either from the snapshot's own
    // devices or from the wider lookup below.
    auto rowOf = [&](const bus::SnapshotExternalRoute& r, const std::string& dev) {
      store::ExternalRoute row;
      row.Network = r.Network;
      row.AdvRouter = r.AdvRouter;
      row.DeviceID = dev;
      row.MetricType = r.MetricType;
      row.Metric = r.Metric;
      // With no forwarding address the column stays unset and is not stored as an empty string.
      if (!r.FwdAddr.empty()) row.FwdAddr = r.FwdAddr;
      row.Tag = r.Tag;
      row.IsNSSA = r.IsNSSA;
      row.AreaID = st.areaUUID;
      row.ReportedByCollectorID = st.collectorConfigID;
      return row;
    };
    std::vector<store::ExternalRoute> routes;
    // Points into the snapshot's own list, which is not modified here, so the pointers hold until
    // the second pass.
    std::vector<const bus::SnapshotExternalRoute*> pending;
    for (const auto& r : evt.ExternalRoutes) {
      if (const std::string* dev = resolveDeviceID(st, r.AdvRouter)) {
        routes.push_back(rowOf(r, *dev));
      } else {
        pending.push_back(&r);
      }
    }
    // The wider lookup costs a query, so it is made only when some ASBR is not among the
    // snapshot's devices.
    if (!pending.empty()) {
      std::vector<std::string> asbrs;
      std::unordered_set<std::string> listed;
      for (const auto* r : pending) {
        const std::string& rid = substitutedRouterID(st, r->AdvRouter);
        // Each ASBR is asked for once however many routes it advertises; a thousand routes from
        // one router give one ID in the query.
        if (listed.insert(rid).second) asbrs.push_back(rid);
      }
      auto found = tx.FindDeviceIDsByRouterIDsInPI(ctx, st.areaUUID, asbrs);
      // A failed lookup ends the phase, whereas an ASBR that is merely not found costs only its
      // routes.
      if (!found) return FailWrap(found.error(), "resolve external ASBRs in pi");
      size_t dropped = 0;
      for (const auto* r : pending) {
        // Has to use the substituted ID, since that is the form the lookup was given.
        auto it = found->find(substitutedRouterID(st, r->AdvRouter));
        if (it == found->end()) {
          ++dropped;
          continue;
        }
        // Appending these after the directly resolved routes does not alter which duplicate wins,
        // because routes with the same AdvRouter either all resolve directly or all wait here.
        routes.push_back(rowOf(*r, it->second));
      }
      if (dropped > 0) {
        // Counts routes, not ASBRs: one unknown ASBR with 50 routes adds 50. The metrics pointer
        // may be null.
        if (metrics) metrics->ExternalRoutesUnresolved().Add(static_cast<double>(dropped));
        log.Debug("external routes dropped: advertising ASBR unknown even protocol-instance-wide",
                   {logging::Int("count", dropped), logging::String("area_id", st.areaUUID)});
      }
    }
    // Here the key is the router ID from the snapshot and not the device, so two router IDs of one
    // device keep separate rows.
    keepLastPerKey(routes, [](const store::ExternalRoute& r) { return std::pair{r.Network, r.AdvRouter}; });
    std::vector<store::ExternalRoute*> ptrs;
    for (auto& r : routes) ptrs.push_back(&r);
    if (auto s = tx.UpsertExternalRoutesBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert external routes batch");
  }
  return Ok();
}

}  // namespace

Status SnapshotPipeline::phase1Links(const Context& ctx, store::Store& tx, snapshotState& st) {
  const bus::TopologySnapshotEvent& evt = *st.snapshot;
  // An absent list is handled as an empty one. The fallbacks are static so that the references
  // below stay valid and no list is copied.
  static const std::vector<bus::SnapshotDevice> kNoDevices;
  static const std::vector<bus::SnapshotLink> kNoLinks;
  static const std::vector<bus::SnapshotStub> kNoStubs;
  const auto& devices = evt.Devices ? *evt.Devices : kNoDevices;
  const auto& links = evt.Links ? *evt.Links : kNoLinks;
  const auto& stubs = evt.StubNets ? *evt.StubNets : kNoStubs;
  // Holds back diff entries and events only; every write still takes place.
  const bool quiet = st.warmupSuppressed;

  // IS-IS area addresses of the written devices.
  if (evt.Protocol == "isis") {
    for (const auto& d : devices) {
      // A device without addresses is passed over, so an empty list is never sent to the store.
      if (d.SystemID.empty() || d.AreaAddresses.empty()) continue;
      const std::string* id = resolveDeviceID(st, d.RouterID);
      if (!id) continue;
      // A failure here is logged and the phase goes on, unlike the link, stub and route writes,
      // whose errors are returned.
      if (auto s = tx.UpsertISISAreaAddresses(ctx, *id, st.protocolInstanceID, d.AreaAddresses); !s) {
        log_.Warn("failed to upsert IS-IS area addresses",
                  {logging::String("device", substitutedRouterID(st, d.RouterID)),
                   logging::String("addresses", joined(d.AreaAddresses)), logging::Err(s.error())});
      }
    }
  }

  // ---- links ----
  st.seenLinks.clear();
  st.seenLinks.reserve(links.size());
  // Cleared so that the stub step cannot pick up a sighting from an earlier run when this one
  // touches every row.
  st.sighting.reset();
  // Stored links of a device pair whose segment key the snapshot no longer carries:
  // when a pair has exactly one, a new key of that pair is the same link re-keyed.
  // Only keyed links take part, so without a stored one the snapshot's keys are not
  // gathered.
  std::map<std::pair<std::string, std::string>, std::vector<linkKey>> rekeyCandidates;
  const bool keyedStored =
      std::any_of(st.prevLinks.begin(), st.prevLinks.end(), [](const auto& e) { return !std::get<2>(e.first).empty(); });
  if (keyedStored) {
    std::unordered_set<linkKey, linkKeyHash> incomingLinkKeys;
    for (const auto& l : links) {
      if (l.SegmentKey.empty()) continue;
      const std::string* src = resolveDeviceID(st, l.RouterA);
      const std::string* dst = resolveDeviceID(st, l.RouterB);
      if (src && dst) incomingLinkKeys.emplace(*src, *dst, l.SegmentKey);
    }
    for (const auto& [key, link] : st.prevLinks) {
      if (std::get<2>(key).empty() || incomingLinkKeys.contains(key)) continue;
      rekeyCandidates[{std::get<0>(key), std::get<1>(key)}].push_back(key);
    }
  }

  struct segRekey {
    std::string linkID;
    std::string newKey;
  };
  // Gathered during the loop and applied to the store afterwards, while st.prevLinks is changed at
  // once.
  std::vector<segRekey> rekeys;
  std::unordered_set<std::string> rekeyedIDs;  // their stored type may differ from prevLinks
  std::vector<store::Link> rows;
  std::vector<size_t> unchanged;  // indexes into rows of stored links the snapshot leaves as they are
  rows.reserve(links.size());
  size_t skipped = 0;

  for (const auto& l : links) {
    const std::string* srcp = resolveDeviceID(st, l.RouterA);
    const std::string* dstp = resolveDeviceID(st, l.RouterB);
    if (!srcp || !dstp) {
      ++skipped;
      continue;
    }
    // Held as pointers because the two ends may be swapped below, which references could not do.
    const std::string* src = srcp;
    const std::string* dst = dstp;
    const std::string* routerAp = &l.RouterA;
    const std::string* routerBp = &l.RouterB;
    uint32_t costAB = l.CostAtoB, costBA = l.CostBtoA;
    const std::string& seg = l.SegmentKey;
    // Write a segment's link the way it is stored.
    if (!seg.empty() && !st.prevLinks.contains(linkKey{*src, *dst, seg}) &&
        st.prevLinks.contains(linkKey{*dst, *src, seg})) {
      // Ends, router IDs and costs must swap together. If the row is stored as B to A and the
      // snapshot gives A to B with costs 10 and 20, it is written from B to A with forward 20 and
      // reverse 10.
      std::swap(src, dst);
      std::swap(routerAp, routerBp);
      std::swap(costAB, costBA);
    }
    const std::string& routerA = *routerAp;
    const std::string& routerB = *routerBp;
    // The key is taken after the swap, so a stored segment reported from both ends counts once,
    // with the first report winning.
    auto [seenAt, firstSeen] = st.seenLinks.emplace(*src, *dst, seg);
    if (!firstSeen) continue;
    const linkKey& key = *seenAt;  // the set's elements stay where they are

    if (!seg.empty() && !st.prevLinks.contains(key)) {
      auto cand = rekeyCandidates.find({*src, *dst});
      // With two or more candidates there is no telling which link moved, so the new key is
      // treated as an added link and the old ones are left unseen.
      if (cand != rekeyCandidates.end() && cand->second.size() == 1) {
        // Copied, because the erase on the next line destroys the vector it comes from.
        const linkKey oldKey = cand->second.front();
        rekeyCandidates.erase(cand);
        // Extracting the node moves no Link, so `stored` stays valid while the key is changed and
        // after the node goes back in.
        auto node = st.prevLinks.extract(oldKey);
        store::Link& stored = node.mapped();
        const std::string oldSeg = std::get<2>(oldKey);
        stored.SegmentKey = seg;
        rekeys.push_back({stored.ID, seg});
        rekeyedIDs.insert(stored.ID);
        if (stored.LinkType != l.Type) {
          log_.Info("link network type changed — re-keyed existing link",
                    {logging::String("link_id", stored.ID), logging::String("old_type", stored.LinkType),
                     logging::String("new_type", l.Type), logging::String("old_segment", oldSeg),
                     logging::String("new_segment", seg)});
          const std::string oldType = stored.LinkType;
          // From here the stored copy matches the snapshot although the database still has the old
          // type. rekeyedIDs records this, so the row is not mistaken for unchanged.
          stored.LinkType = l.Type;
          if (!quiet) {
            appendLinkChange(st, "link_type_changed", stored.ID,
                             bus::Json{{"router_a", routerA},
                                       {"router_b", routerB},
                                       {"old_segment_key", oldSeg},
                                       {"new_segment_key", seg},
                                       {"old_link_type", oldType},
                                       {"new_link_type", l.Type}});
          }
        } else {
          log_.Info("segment DR changed — re-keyed existing link",
                    {logging::String("link_id", stored.ID), logging::String("old_segment", oldSeg),
                     logging::String("new_segment", seg)});
          if (!quiet) {
            bus::Json data{{"router_a", routerA},
                           {"router_b", routerB},
                           {"old_segment_key", oldSeg},
                           {"new_segment_key", seg}};
            auto oldDR = segmentDR(oldSeg);
            auto newDR = segmentDR(seg);
            if (oldDR && newDR) {
              data["old_dr"] = *oldDR;
              data["new_dr"] = *newDR;
            }
            appendLinkChange(st, "link_dr_changed", stored.ID, data);
          }
        }
        node.key() = key;
        // The insert cannot collide, as the key was found absent above. The lookup that follows
        // now finds the link, so it is compared as a stored one and not reported as added.
        st.prevLinks.insert(std::move(node));
      }
    }

    std::string state = l.State.empty() ? std::string(store::kLinkStateUp) : l.State;
    int64_t fwd = costAB, rev = costBA;
    const auto prev = st.prevLinks.find(key);
    if (prev != st.prevLinks.end()) {
      const store::Link& stored = prev->second;
      if (!quiet && stored.State != state) {
        appendLinkChange(st, "link_state_changed", stored.ID,
                         bus::Json{{"router_a", routerA},
                                   {"router_b", routerB},
                                   {"old_state", stored.State},
                                   {"new_state", state}});
      }
      // A cost of 0 means the side was not measured: keep a positive stored cost.
      if (costAB == 0) fwd = stored.CostForward > 0 ? stored.CostForward : 0;
      // With stored costs 10 and 20 and a snapshot giving 0 and 30, the row gets 10 and 30.
      // Because the kept value is what gets compared next, an unmeasured side alone raises no cost
      // event.
      if (costBA == 0) rev = stored.CostReverse > 0 ? stored.CostReverse : 0;
      if (!quiet && (fwd != stored.CostForward || rev != stored.CostReverse)) {
        appendLinkChange(st, "link_cost_changed", stored.ID,
                         bus::Json{{"router_a", routerA},
                                   {"router_b", routerB},
                                   {"old_cost_fwd", stored.CostForward},
                                   {"new_cost_fwd", fwd},
                                   {"old_cost_rev", stored.CostReverse},
                                   {"new_cost_rev", rev}});
      }
    } else if (!quiet) {
      st.changes.push_back(bus::Change{"link_added", bus::Json{{"router_a", routerA}, {"router_b", routerB}}});
      // The event carries substituted router IDs, unlike the diff entry above, because the loop
      // that fills in its ID looks them up directly in deviceIDByRouterID.
      st.events.push_back(snapshotEvent(st, "link_added", "link", "", "",
                                   nlohmann::json{{"router_a", substitutedRouterID(st, routerA)},
                                                  {"router_b", substitutedRouterID(st, routerB)},
                                                  {"segment_key", seg},
                                                  {"cost_fwd", fwd},
                                                  {"cost_rev", rev}}));
    }

    store::Link row;
    row.SourceDeviceID = *src;
    row.DestDeviceID = *dst;
    row.CostForward = static_cast<int>(fwd);
    row.CostReverse = static_cast<int>(rev);
    row.LinkType = l.Type;
    row.State = std::move(state);
    row.AreaID = st.areaUUID;
    // A link without a key leaves the column unset; lookups read that back as "", the form used in
    // linkKey.
    if (!seg.empty()) row.SegmentKey = seg;
    row.ReportedByCollectorID = st.collectorConfigID;
    row.EvidenceSource = st.evidenceSource;
    // A re-keyed link always takes the full upsert, since its in-memory copy may already hold a
    // type the database does not.
    if (prev != st.prevLinks.end() && !rekeyedIDs.contains(prev->second.ID) && linkRowUnchanged(prev->second, row)) {
      row.ID = prev->second.ID;
      row.FirstSeen = prev->second.FirstSeen;
      row.CreatedAt = prev->second.CreatedAt;
      unchanged.push_back(rows.size());
    }
    rows.push_back(std::move(row));
  }
  if (skipped > 0) log_.Warn("skipped links referencing unknown devices", {logging::Int("count", skipped)});

  // Re-keys first, so that the batch finds each re-keyed row under its new key.
  for (const auto& r : rekeys) {
    if (auto s = tx.UpdateLinkSegmentKey(ctx, r.linkID, r.newKey); !s) {
      return FailWrap(s.error(), "update link segment key");
    }
    // Recorded as written at once, so the record reads the row again whatever the batch does with
    // it.
    st.record.linksWritten.insert(r.linkID);
  }
  {
    // Unchanged links only have their last sighting renewed; the rest (and any link
    // gone since it was read) go through the full upsert.
    std::vector<store::Link*> touch, ptrs;
    touch.reserve(unchanged.size());
    ptrs.reserve(rows.size() - unchanged.size());
    size_t next = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (next < unchanged.size() && unchanged[next] == i) {
        touch.push_back(&rows[i]);
        ++next;
      } else {
        ptrs.push_back(&rows[i]);
      }
    }
    // The collector's sighting of the area moves to this transaction's time; links
    // (and stub networks) carried unchanged take that time without a write of their
    // own, and the stored ones the snapshot no longer carries are let go with the
    // sighting's earlier time.
    Result<std::vector<store::Link*>> gone = std::vector<store::Link*>{};
    if (touchEveryRow_.load()) {
      gone = tx.TouchLinks(ctx, touch);
    } else {
      auto sighting = tx.AdvanceAreaSighting(ctx, st.areaUUID, st.collectorConfigID);
      if (!sighting) return FailWrap(sighting.error(), "advance area sighting");
      // Kept in st because the stub step renews its rows under the same sighting.
      st.sighting = *sighting;
      std::vector<std::string> released;
      for (const auto& [key, link] : st.prevLinks) {
        // Re-keyed links already sit in prevLinks under their new key, which is in seenLinks, so
        // they are not released.
        if (!st.seenLinks.contains(key)) released.push_back(link.ID);
      }
      gone = tx.RenewLinks(ctx, touch, *st.sighting, released);
    }
    if (!gone) return FailWrap(gone.error(), "touch unchanged links");
    {
      std::unordered_set<const store::Link*> missing(gone->begin(), gone->end());
      st.record.linksRenewed.reserve(st.record.linksRenewed.size() + touch.size());
      for (const store::Link* r : touch) {
        if (!missing.contains(r)) st.record.linksRenewed[r->ID] = {r->LastSeen, r->UpdatedAt};
      }
    }
    ptrs.insert(ptrs.end(), gone->begin(), gone->end());
    if (auto s = tx.UpsertLinksBatch(ctx, ptrs); !s) return FailWrap(s.error(), "upsert links batch");
    // A stored link the upsert refreshed holds the values sent, its evidence by the
    // refresh rule, its bindings as they were, and the times the upsert returned; any
    // other row written is read again for the record.
    for (const store::Link* r : ptrs) {
      auto was = st.prevLinks.find(linkKey{r->SourceDeviceID, r->DestDeviceID, r->SegmentKey.value_or("")});
      // Three cases need a fresh read: a link with no stored row, one whose ID differs from the
      // stored one, and a re-keyed one.
      if (was == st.prevLinks.end() || was->second.ID != r->ID || rekeyedIDs.contains(r->ID)) {
        st.record.linksWritten.insert(r->ID);
        continue;
      }
      store::Link row = *r;
      row.EvidenceSource = refreshedLinkEvidence(was->second.EvidenceSource, r->EvidenceSource);
      // The row built from the snapshot has no interface bindings, so they are copied from the
      // stored link; otherwise the record would show them as empty.
      row.SourceInterfaceID = was->second.SourceInterfaceID;
      row.DestInterfaceID = was->second.DestInterfaceID;
      st.record.linksRefreshed.insert_or_assign(r->ID, std::move(row));
    }
  }
  // Events of links added take the IDs the writes gave them (the index only built
  // when there is such an event).
  std::unordered_map<linkKey, std::string, linkKeyHash> linkIDByKey;
  for (auto& e : st.events) {
    // Only link_added events lack an ID at this point. During warm-up there are none, and the
    // index is not built.
    if (e.EntityType != "link" || !e.EntityID.empty()) continue;
    if (linkIDByKey.empty()) {
      linkIDByKey.reserve(rows.size());
      for (const auto& r : rows) {
        linkIDByKey.emplace(linkKey{r.SourceDeviceID, r.DestDeviceID, r.SegmentKey.value_or("")}, r.ID);
      }
    }
    auto a = st.deviceIDByRouterID.find(e.Detail->value("router_a", std::string{}));
    auto b = st.deviceIDByRouterID.find(e.Detail->value("router_b", std::string{}));
    if (a == st.deviceIDByRouterID.end() || b == st.deviceIDByRouterID.end()) continue;
    // The router IDs were stored in the event after any swap, so source and destination line up
    // with the row. If no row matches, the event keeps its empty ID.
    if (auto id = linkIDByKey.find(linkKey{a->second, b->second, e.Detail->value("segment_key", std::string{})});
        id != linkIDByKey.end()) {
      e.EntityID = id->second;
    }
  }

  // ---- stub networks ----
  if (auto s = writeStubNetworks(ctx, tx, st, stubs, quiet); !s) return s;
  // ---- inter-area routes and ASBR entries ----
  if (auto s = writeInterAreaRoutes(ctx, tx, st); !s) return s;
  // ---- external routes ----
  return writeExternalRoutes(ctx, tx, st, log_, metrics_);
}

}  // namespace lantix::engine
