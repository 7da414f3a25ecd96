// The area cloud overview: per area its size, active alerts and incidents and a
// health verdict, the devices that join areas of one protocol instance, and the
// edges between areas, from the current tables or rebuilt for a past moment from the
// nearest snapshots.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// An area passes on a single nonzero figure, so an area with no devices but one active incident is
// still shown. With include_empty set, all areas pass.
bool Included(const store::AreaCloudEntry& e, bool include_empty) {
  return include_empty || e.DeviceCount > 0 || e.LinkCountTotal > 0 || e.ABRCount > 0 ||
         e.ActiveAlerts.Info + e.ActiveAlerts.Warning + e.ActiveAlerts.Critical > 0 || e.ActiveIncidents > 0;
}

// The same three types stand in the link_type IN list of the current-state aggregate query. Change
// both together, or the current and the past overview will count links differently.
bool CountedLink(std::string_view type) {
  return type == "point-to-point" || type == "transit" || type == "virtual-link";
}

// Fills ABRCount from the AreaIDs of the ABRs, matching on the AreaID of each entry. ABRs spanning
// {A, B} and {A, C} give A 2, B 1 and C 1. An ABR must name an area once at most, since a repeat
// would count the device twice; both callers build AreaIDs from distinct values. Entries that no
// ABR names are left as they were.
void CountABRs(std::vector<store::AreaCloudEntry>& entries, const std::vector<store::AreaCloudABR>& abrs) {
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& abr : abrs)
    for (const auto& a : abr.AreaIDs) ++counts[a];
  for (auto& e : entries)
    if (auto it = counts.find(e.AreaID); it != counts.end()) e.ABRCount = it->second;
}

// One edge from each transit area to each backbone area.
std::vector<store::AreaCloudEdge> VirtualEdges(const std::vector<std::pair<std::string, std::vector<std::string>>>& transit,
                                               const std::vector<std::string>& backbones) {
  // The result is the full product of the two lists: two transit areas and two backbones give four
  // edges, and an empty list on either side gives none.
  std::vector<store::AreaCloudEdge> out;
  for (const auto& [area, devices] : transit) {
    for (const auto& bb : backbones) {
      store::AreaCloudEdge e;
      e.FromAreaID = area;
      e.ToAreaID = bb;
      // The list is copied, not moved, because the same devices go on the edge to each further
      // backbone.
      e.ABRDeviceIDs = devices;
      e.ABRCount = static_cast<int64_t>(devices.size());
      e.Kind = "virtual";
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Select list shared by the current and the past query, which must alias area as a and
// protocol_instance as pi. Both Scan calls read these eight columns first and in this order. The
// first is the row's own ID, used as the key throughout; the second is the area's label within the
// protocol, such as 0.0.0.0.
constexpr std::string_view kScopeColumns =
    "a.id::text, a.area_id, COALESCE(a.name, ''), a.area_type, pi.protocol, pi.address_family, pi.id::text, "
    "pi.process_id";

}  // namespace

// Builds the overview from the current tables in up to four separate queries: area aggregates,
// ABRs, virtual links and, if there are any of those, backbones. The edges and the ABR counts are
// then worked out in memory. A failed query or scan returns an error in place of a partial
// overview.
Result<store::AreaCloudOverview> Store::GetAreaCloudOverview(const Context& ctx,
                                                             const std::vector<std::string>& protocol_instance_ids,
                                                             bool include_empty) {
  store::AreaCloudOverview out;
  // No instances in scope is a valid request with an empty answer, so the database is not asked.
  if (protocol_instance_ids.empty()) return out;
  const Args scope(protocol_instance_ids);

  // Aggregates.
  {
    // Each LATERAL subquery aggregates without GROUP BY and so yields exactly one row, which keeps
    // areas without links, alerts or incidents in the result with zero counts. Counting in
    // separate subqueries also stops the tables multiplying each other: plainly joined, 3 links
    // and 2 alerts would make 6 rows and inflate both counts. Acknowledged alerts and incidents
    // still count as active.
    auto rows = Query(
        ctx,
        fmt::format(
            "SELECT {}, "
            "(SELECT count(DISTINCT m.device_id) FROM device_area_membership m WHERE m.area_id = a.id), "
            "lk.total, lk.down, al.info, al.warning, al.critical, inc.total, inc.critical, inc.warning, "
            "EXISTS (SELECT 1 FROM collector_area_coverage c WHERE c.area_id = a.id AND c.lsdb_truncated) "
            "FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
            "CROSS JOIN LATERAL (SELECT count(*) AS total, count(*) FILTER (WHERE l.state = 'down') AS down "
            "  FROM link l WHERE l.area_id = a.id AND l.link_type IN ('point-to-point', 'transit', 'virtual-link')) lk "
            "CROSS JOIN LATERAL (SELECT count(*) FILTER (WHERE ai.severity = 'info') AS info, "
            "  count(*) FILTER (WHERE ai.severity = 'warning') AS warning, "
            "  count(*) FILTER (WHERE ai.severity = 'critical') AS critical "
            "  FROM alert_instance ai WHERE ai.area_id = a.id AND ai.status IN ('firing', 'acknowledged')) al "
            "CROSS JOIN LATERAL (SELECT count(*) AS total, count(*) FILTER (WHERE ti.severity = 'critical') AS critical, "
            "  count(*) FILTER (WHERE ti.severity = 'warning') AS warning "
            "  FROM topology_incident ti WHERE ti.area_id = a.id AND ti.status IN ('active', 'acknowledged')) inc "
            "WHERE a.protocol_instance_id = ANY($1::uuid[]) ORDER BY a.id",
            kScopeColumns),
        scope);
    if (!rows) return FailWrap(rows.error(), "query area aggregates");
    for (Row r : *rows) {
      store::AreaCloudEntry e;
      // The entry stores just the incident total, so the split by severity is held here for the
      // health verdict.
      int64_t inc_critical = 0, inc_warning = 0;
      if (auto st = r.Scan(e.AreaID, e.AreaLabel, e.Name, e.AreaType, e.Protocol, e.AddressFamily, e.ProtocolInstanceID,
                           e.PID, e.DeviceCount, e.LinkCountTotal, e.LinkCountDown, e.ActiveAlerts.Info,
                           e.ActiveAlerts.Warning, e.ActiveAlerts.Critical, e.ActiveIncidents, inc_critical,
                           inc_warning, e.Flags.LSDBTruncated);
          !st)
        return FailWrap(st.error(), "scan area aggregate");
      if (!Included(e, include_empty)) continue;
      e.Health = store::AreaCloudHealth(e, inc_critical, inc_warning);
      out.Areas.push_back(std::move(e));
    }
  }

  // ABRs: devices in more than one area of one instance.
  {
    // spans keeps a device for an instance if it sits in at least two areas of that instance.
    // instances and joined then fold the spans into one row per device. A device in areas A and B
    // of one instance and in C of another is listed with the first instance and A, B; C is left
    // out. COLLATE "C" sorts the IDs bytewise, as the std::set does in GetAreaCloudOverviewAt.
    auto rows = Query(
        ctx,
        "WITH spans AS (SELECT m.device_id, a.protocol_instance_id AS pi, "
        "  array_agg(DISTINCT a.id::text COLLATE \"C\" ORDER BY a.id::text COLLATE \"C\") AS areas "
        "  FROM device_area_membership m JOIN area a ON a.id = m.area_id "
        "  WHERE a.protocol_instance_id = ANY($1::uuid[]) "
        "  GROUP BY m.device_id, a.protocol_instance_id HAVING count(DISTINCT a.id) > 1), "
        "instances AS (SELECT device_id, array_agg(pi::text COLLATE \"C\" ORDER BY pi::text COLLATE \"C\") AS pis "
        "  FROM spans GROUP BY device_id), "
        "joined AS (SELECT s.device_id, array_agg(DISTINCT x COLLATE \"C\" ORDER BY x COLLATE \"C\") AS areas "
        "  FROM spans s CROSS JOIN LATERAL unnest(s.areas) x GROUP BY s.device_id) "
        "SELECT d.id::text, COALESCE(host(d.router_id), ''), COALESCE(d.hostname, ''), COALESCE(d.dns_name, ''), "
        "COALESCE(d.system_id, ''), d.is_ospf_abr, d.is_isis_l1l2, d.is_asbr, i.pis, j.areas "
        "FROM instances i JOIN joined j ON j.device_id = i.device_id JOIN device d ON d.id = i.device_id "
        "ORDER BY d.id",
        scope);
    if (!rows) return FailWrap(rows.error(), "query ABRs");
    for (Row r : *rows) {
      store::AreaCloudABR abr;
      if (auto st = r.Scan(abr.DeviceID, abr.RouterID, abr.Hostname, abr.DNSName, abr.SystemID, abr.IsOSPFABR,
                           abr.IsISISL1L2, abr.IsASBR, abr.ProtocolInstanceIDs, abr.AreaIDs);
          !st)
        return FailWrap(st.error(), "scan ABR");
      abr.Role = store::AreaCloudRole(abr.IsASBR, abr.IsOSPFABR, abr.IsISISL1L2);
      out.ABRs.push_back(std::move(abr));
    }
  }

  // Virtual links: transit areas and their devices, towards every backbone area.
  std::vector<std::pair<std::string, std::vector<std::string>>> transit;
  {
    // DISTINCT lists a device once per area however many virtual links start from it, and the
    // ORDER BY keeps the rows of an area together, which the grouping below depends on.
    auto rows = Query(ctx,
                      "SELECT DISTINCT l.area_id::text COLLATE \"C\", l.source_device_id::text COLLATE \"C\" "
                      "FROM link l JOIN area a ON a.id = l.area_id "
                      "WHERE a.protocol_instance_id = ANY($1::uuid[]) AND l.link_type = 'virtual-link' ORDER BY 1, 2",
                      scope);
    if (!rows) return FailWrap(rows.error(), "query virtual links");
    for (Row r : *rows) {
      std::string area, dev;
      if (auto st = r.Scan(area, dev); !st) return FailWrap(st.error(), "scan virtual link");
      // A new group starts when the area changes. Rows (A, d1), (A, d2), (B, d1) become A with d1,
      // d2 and B with d1. Unsorted rows would split an area into several groups and so repeat its
      // edges.
      if (transit.empty() || transit.back().first != area) transit.push_back({area, {}});
      transit.back().second.push_back(std::move(dev));
    }
  }
  std::vector<std::string> backbones;
  // Without transit areas VirtualEdges returns nothing, so the backbone query is skipped.
  if (!transit.empty()) {
    auto rows = Query(ctx,
                      "SELECT a.id::text FROM area a WHERE a.protocol_instance_id = ANY($1::uuid[]) "
                      "AND a.area_id = '0.0.0.0' ORDER BY 1",
                      scope);
    if (!rows) return FailWrap(rows.error(), "query backbone areas");
    for (Row r : *rows) {
      std::string id;
      if (auto st = r.Scan(id); !st) return FailWrap(st.error(), "scan backbone area");
      backbones.push_back(std::move(id));
    }
  }

  // Both calls read out.ABRs, so they have to follow the ABR query. The virtual edges go after the
  // ones computed from the ABRs.
  out.Edges = store::computeABREdges(out.ABRs);
  CountABRs(out.Areas, out.ABRs);
  auto virt = VirtualEdges(transit, backbones);
  out.Edges.insert(out.Edges.end(), std::make_move_iterator(virt.begin()), std::make_move_iterator(virt.end()));
  return out;
}

// Rebuilds the overview for a past moment. Devices, links and ABRs come from stored graphs, alerts
// and incidents from their start and resolve times. The list of areas with their names and types
// is read from the current tables, so those show today's values.
Result<store::AreaCloudOverview> Store::GetAreaCloudOverviewAt(const Context& ctx,
                                                               const std::vector<std::string>& protocol_instance_ids,
                                                               Time at, bool include_empty) {
  store::AreaCloudOverview out;
  if (protocol_instance_ids.empty()) return out;

  // Scope, by area ID.
  std::vector<store::AreaCloudEntry> scope;
  {
    auto rows = Query(ctx,
                      fmt::format("SELECT {} FROM area a JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
                                  "WHERE a.protocol_instance_id = ANY($1::uuid[]) ORDER BY a.id",
                                  kScopeColumns),
                      Args(protocol_instance_ids));
    if (!rows) return FailWrap(rows.error(), "query area cloud scope");
    for (Row r : *rows) {
      store::AreaCloudEntry e;
      if (auto st = r.Scan(e.AreaID, e.AreaLabel, e.Name, e.AreaType, e.Protocol, e.AddressFamily,
                           e.ProtocolInstanceID, e.PID);
          !st)
        return FailWrap(st.error(), "scan area cloud scope");
      scope.push_back(std::move(e));
    }
  }
  // With no areas there is nothing to look up, so the snapshot and count queries are skipped.
  if (scope.empty()) return out;
  std::vector<std::string> area_ids;
  for (const auto& e : scope) area_ids.push_back(e.AreaID);

  // Stored graphs nearest at or before the moment.
  std::unordered_map<std::string, store::TopologyGraph> graphs;
  {
    auto snaps = GetNearestSnapshotMulti(ctx, area_ids, at);
    if (!snaps) return FailWrap(snaps.error(), "area cloud snapshots at");
    // A snapshot without topology data is passed over, and its area is then treated like one that
    // has no snapshot.
    for (auto& s : *snaps)
      if (s.TopologyData) graphs[s.AreaID] = std::move(*s.TopologyData);
  }

  // Alerts and incidents open at the moment.
  struct alertCounts {
    int64_t info = 0, warning = 0, critical = 0;
  };
  struct incidentCounts {
    int64_t total = 0, critical = 0, warning = 0;
  };
  std::unordered_map<std::string, alertCounts> alerts;
  {
    // An alert is open from fired_at inclusive to resolved_at exclusive. One fired at 10:00 and
    // resolved at 10:30 counts for 10:00 and 10:29, but not for 10:30. The status column is not
    // used, as it tells the present state and not that of the moment. GROUP BY returns no row for
    // an area without open alerts, so lookups must allow for a missing key.
    auto rows = Query(ctx,
                      "SELECT area_id::text, count(*) FILTER (WHERE severity = 'info'), "
                      "count(*) FILTER (WHERE severity = 'warning'), count(*) FILTER (WHERE severity = 'critical') "
                      "FROM alert_instance WHERE area_id = ANY($1::uuid[]) AND fired_at <= $2 "
                      "AND (resolved_at IS NULL OR resolved_at > $2) GROUP BY area_id",
                      Args(area_ids, at));
    if (!rows) return FailWrap(rows.error(), "query area alert counts at");
    for (Row r : *rows) {
      std::string id;
      alertCounts c;
      if (auto st = r.Scan(id, c.info, c.warning, c.critical); !st)
        return FailWrap(st.error(), "scan area alert counts at");
      alerts[id] = c;
    }
  }
  std::unordered_map<std::string, incidentCounts> incidents;
  {
    // Same half-open interval as for the alerts, from first_event_at to resolved_at. The total
    // takes in all severities, so it can exceed critical plus warning.
    auto rows = Query(ctx,
                      "SELECT area_id::text, count(*), count(*) FILTER (WHERE severity = 'critical'), "
                      "count(*) FILTER (WHERE severity = 'warning') FROM topology_incident "
                      "WHERE area_id = ANY($1::uuid[]) AND first_event_at <= $2 "
                      "AND (resolved_at IS NULL OR resolved_at > $2) GROUP BY area_id",
                      Args(area_ids, at));
    if (!rows) return FailWrap(rows.error(), "query area incident counts at");
    for (Row r : *rows) {
      std::string id;
      incidentCounts c;
      if (auto st = r.Scan(id, c.total, c.critical, c.warning); !st)
        return FailWrap(st.error(), "scan area incident counts at");
      incidents[id] = c;
    }
  }

  // ABRs from the graphs: the first record of each device is kept.
  struct abrAgg {
    // Points into graphs, which must not be changed or destroyed until the ABRs have been built.
    const store::Device* dev = nullptr;
    std::map<std::string, std::set<std::string>> piAreas;  // instance -> areas holding the device
  };
  std::map<std::string, abrAgg> devices;  // by device ID, so the ABRs come out sorted
  // The walk follows scope, which is sorted by area ID, and not the unordered graphs map. This
  // makes the choice of the first record the same on each run.
  for (const auto& e : scope) {
    auto g = graphs.find(e.AreaID);
    if (g == graphs.end()) continue;
    for (const auto& d : g->second.Devices) {
      auto& agg = devices[d.ID];
      if (!agg.dev) agg.dev = &d;
      agg.piAreas[e.ProtocolInstanceID].insert(e.AreaID);
    }
  }
  for (const auto& [id, agg] : devices) {
    std::set<std::string> instances, areas;
    for (const auto& [pi, set] : agg.piAreas) {
      // The two-area rule holds per instance, as in the current query: one area in each of two
      // instances does not make a device an ABR.
      if (set.size() < 2) continue;
      instances.insert(pi);
      areas.insert(set.begin(), set.end());
    }
    // Devices with no instance that spans two areas are dropped here.
    if (instances.empty()) continue;
    store::AreaCloudABR abr;
    abr.DeviceID = id;
    abr.RouterID = agg.dev->RouterID;
    abr.Hostname = agg.dev->Hostname;
    abr.DNSName = agg.dev->DNSName;
    abr.SystemID = agg.dev->SystemID;
    abr.IsOSPFABR = agg.dev->IsOSPFABR;
    abr.IsISISL1L2 = agg.dev->IsISISL1L2;
    abr.IsASBR = agg.dev->IsASBR;
    abr.ProtocolInstanceIDs.assign(instances.begin(), instances.end());
    abr.AreaIDs.assign(areas.begin(), areas.end());
    abr.Role = store::AreaCloudRole(abr.IsASBR, abr.IsOSPFABR, abr.IsISISL1L2);
    out.ABRs.push_back(std::move(abr));
  }

  // Virtual-link edges from the graphs.
  std::vector<std::string> backbones;
  std::vector<std::pair<std::string, std::vector<std::string>>> transit;
  for (const auto& e : scope) {
    // Noted before the graph lookup, so a backbone without a snapshot still serves as the far end
    // of virtual edges.
    if (e.AreaLabel == "0.0.0.0") backbones.push_back(e.AreaID);
    auto g = graphs.find(e.AreaID);
    if (g == graphs.end()) continue;
    // The set removes repeats and sorts the devices, matching the DISTINCT and ORDER BY of the
    // current query.
    std::set<std::string> sources;
    for (const auto& l : g->second.Links)
      if (l.LinkType == "virtual-link") sources.insert(l.SourceDeviceID);
    if (!sources.empty()) transit.push_back({e.AreaID, {sources.begin(), sources.end()}});
  }
  auto virt = VirtualEdges(transit, backbones);
  // Each transit area appears once, so a from and to pair is unique and the order is fully
  // determined.
  std::sort(virt.begin(), virt.end(), [](const auto& a, const auto& b) {
    return std::tie(a.FromAreaID, a.ToAreaID) < std::tie(b.FromAreaID, b.ToAreaID);
  });

  out.Edges = store::computeABREdges(out.ABRs);
  out.Edges.insert(out.Edges.end(), std::make_move_iterator(virt.begin()), std::make_move_iterator(virt.end()));
  // Counts are set on scope before the loop below, because Included tests ABRCount and the entries
  // are moved out there.
  CountABRs(scope, out.ABRs);

  for (auto& e : scope) {
    // An area without a stored graph gets no device or link counts, but can still be listed for
    // its alerts or incidents.
    if (auto g = graphs.find(e.AreaID); g != graphs.end()) {
      e.DeviceCount = static_cast<int64_t>(g->second.Devices.size());
      for (const auto& l : g->second.Links) {
        if (!CountedLink(l.LinkType)) continue;
        ++e.LinkCountTotal;
        if (l.State == "down") ++e.LinkCountDown;
      }
    }
    if (auto a = alerts.find(e.AreaID); a != alerts.end()) {
      e.ActiveAlerts.Info = a->second.info;
      e.ActiveAlerts.Warning = a->second.warning;
      e.ActiveAlerts.Critical = a->second.critical;
    }
    // Starts at zero for each area, so one without open incidents passes zeros to the health
    // verdict.
    incidentCounts ic;
    if (auto i = incidents.find(e.AreaID); i != incidents.end()) ic = i->second;
    e.ActiveIncidents = ic.total;
    if (!Included(e, include_empty)) continue;
    // Runs after the counts above are filled in, since the verdict is drawn from the entry. The
    // move that follows empties the scope entry, so scope must not be read after this loop.
    e.Health = store::AreaCloudHealth(e, ic.critical, ic.warning);
    out.Areas.push_back(std::move(e));
  }
  return out;
}

}  // namespace lantix::store::postgres
