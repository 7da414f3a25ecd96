// The hierarchy tree: every network down to its areas, each area with the recorders
// homed in it and the recorders that still feed it from elsewhere. Two statements
// whatever the size of the hierarchy; the tree is assembled in one walk over the
// rows with maps keyed by ID.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/store/postgres/hierarchy_internal.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

using namespace hierarchy;

namespace hierarchy {

namespace {

using nlohmann::json;

// Readers of the state document's members: a missing or null member leaves the
// target as it is; a member of the wrong kind makes the whole document unreadable.
bool ReadText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A whole number is required: 3.0 parses as a floating-point value, so it counts as the wrong
  // kind and fails the document.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool ReadBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadTime(const json& obj, const char* key, std::optional<Time>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  // A time that does not parse is treated like a member of the wrong kind, so one bad timestamp
  // makes the whole document unreadable.
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return false;
  out = *t;
  return true;
}

// An optional object member: null when missing or null, false when not an object.
bool ReadObject(const json& obj, const char* key, const json*& out) {
  // Cleared first, so the caller sees null on each path that finds no object. When set, it points
  // into `obj` and is valid only while that document lives.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

// One entry of the document's "children" object, which is keyed by area. The initial values are
// what a missing or null member leaves behind.
struct Child {
  std::string ConfigID, Target, ManagementSource;
  bool Acked = false;
  int64_t Failures = 0;
  std::optional<Time> NextAttemptAt;
};

// A null entry is accepted and leaves `c` at its initial values. On false `c` may be half filled,
// so the caller has to drop it.
bool ReadChild(const json& v, Child& c) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json* retry = nullptr;
  if (!ReadText(v, "config_id", c.ConfigID) || !ReadText(v, "target", c.Target) ||
      !ReadText(v, "management_source", c.ManagementSource) || !ReadBool(v, "acked", c.Acked) ||
      !ReadObject(v, "retry", retry))
    return false;
  // The failure count and next attempt sit one level down, in "retry"; without that object they
  // stay at zero and unset.
  if (retry && (!ReadInt(*retry, "failures", c.Failures) ||
                !ReadTime(*retry, "next_attempt_at", c.NextAttemptAt)))
    return false;
  return true;
}

}  // namespace

// The result is all or nothing: one unreadable member gives nullopt, not a partial status. For
// version 4, a document written for 4 with desired areas ["49.0002", "49.0001"] and an acked child
// for 49.0001 gives two areas in sorted order, DesiredCount 2 and AckedCount 1.
std::optional<ISISBootstrapStatus> parseISISBootstrapStatus(std::string_view raw_state,
                                                            int64_t config_version) {
  // Version 0 has to be turned away here: `written_for` below starts at 0, so a document that
  // carries no version would otherwise pass as a match.
  if (raw_state.empty() || config_version == 0) return std::nullopt;
  json doc = ParseBoundedOrDiscarded(raw_state);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_null()) return std::nullopt;  // the literal null: no version, so stale
  if (!doc.is_object()) return std::nullopt;

  int64_t written_for = 0;
  const json* bootstrap = nullptr;
  if (!ReadInt(doc, "config_version", written_for) || !ReadObject(doc, "bootstrap", bootstrap))
    return std::nullopt;
  // A status written for another configuration version is never shown.
  if (written_for != config_version || !bootstrap) return std::nullopt;

  ISISBootstrapStatus out;
  std::vector<std::string> desired;
  std::unordered_map<std::string, Child> children;
  if (!ReadText(*bootstrap, "generation_id", out.GenerationID) ||
      !ReadText(*bootstrap, "phase", out.Phase) ||
      !ReadTime(*bootstrap, "handoff_started_at", out.HandoffStartedAt))
    return std::nullopt;
  // A missing or null list means that no area is desired and still gives a status, with zero
  // counts; an entry that is not a string rejects the document.
  if (auto it = bootstrap->find("desired_areas"); it != bootstrap->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& a : *it) {
      if (!a.is_string()) return std::nullopt;
      desired.push_back(a.get<std::string>());
    }
  }
  const json* kids = nullptr;
  if (!ReadObject(*bootstrap, "children", kids)) return std::nullopt;
  if (kids) {
    // The children go into a map first because the areas are reported from the desired list, which
    // looks each one up by name. One malformed child rejects the whole status, even when its area
    // is not desired.
    for (auto it = kids->begin(); it != kids->end(); ++it) {
      Child c;
      if (!ReadChild(it.value(), c)) return std::nullopt;
      children.emplace(it.key(), std::move(c));
    }
  }

  // Sorting makes the order of the areas independent of how the document lists them.
  std::sort(desired.begin(), desired.end());
  out.DesiredCount = static_cast<int64_t>(desired.size());
  out.Areas.reserve(desired.size());
  // The desired list drives the output: a child whose area is no longer desired is left out, and a
  // desired area without a child is still listed, unacked and with empty fields.
  for (const auto& area : desired) {
    ISISBootstrapAreaStatus s;
    s.Area = area;
    if (auto it = children.find(area); it != children.end()) {
      const Child& c = it->second;
      s.CollectorConfigID = c.ConfigID;
      s.Target = c.Target;
      s.ManagementSource = c.ManagementSource;
      s.Acked = c.Acked;
      s.RetryFailures = c.Failures;
      s.NextAttemptAt = c.NextAttemptAt;
      // Counted only for areas in the desired list, so AckedCount cannot exceed DesiredCount.
      if (c.Acked) ++out.AckedCount;
    }
    out.Areas.push_back(std::move(s));
  }
  return out;
}

}  // namespace hierarchy

namespace {

// Collector columns of the tree query: the home collector (c), its coverage row for
// its home area (v), and the coverage's last_seen for EIGRP-over-SNMP recorders.
constexpr std::string_view kCollectorColumns =
    "c.id::text, c.name, COALESCE(c.description, ''), c.config::text,"
    " COALESCE(c.enabled, false), c.area_id::text, COALESCE(c.status, 'pending'), c.last_seen,"
    " c.last_data_at, c.last_error, COALESCE(c.config_version, 1), c.created_at, c.updated_at,"
    " c.collector_state::text,"
    " COALESCE(v.verification_state, ''), v.last_verified_at,"
    " COALESCE(v.verification_reason_code, ''), COALESCE(v.lsdb_truncated, false),"
    " v.lsdb_lsa_count, v.lsdb_truncated_at,"
    " CASE WHEN c.config ->> 'discovery_mode' = 'eigrp-snmp' THEN v.last_seen END";

// Built on the first call and kept for the life of the process. The left joins keep a network, or
// any lower level, that has nothing below it. An area with three collectors comes back as three
// rows that repeat the columns of the upper levels. The six column groups must stay in the order
// in which AddTreeRow scans them.
const std::string& TreeSQL() {
  static const std::string s = fmt::format(
      "SELECT {}, {}, {}, {}, {}, {}"
      " FROM network n"
      " LEFT JOIN autonomous_system s ON s.network_id = n.id"
      " LEFT JOIN routing_domain d ON d.as_id = s.id"
      " LEFT JOIN protocol_instance p ON p.routing_domain_id = d.id"
      " LEFT JOIN area a ON a.protocol_instance_id = p.id"
      " LEFT JOIN collector_config c ON c.area_id = a.id"
      " LEFT JOIN collector_area_coverage v ON v.collector_config_id = c.id AND v.area_id = a.id"
      " ORDER BY n.name, s.asn, d.parent_id NULLS FIRST, d.name, p.protocol, p.process_id,"
      " p.address_family, a.area_id, c.name",
      NetworkColumns("n"), ASColumns("s"), RoutingDomainColumns("d"), ProtocolInstanceColumns("p"),
      AreaColumns("a"), kCollectorColumns);
  return s;
}

// Coverage of areas other than the recorder's home whose newest evidence lies within
// the retention window: the greatest of 24 hours, the stale-retention setting (1 to
// 4 digits within 1..8760, else 168) and twice the covered area's network discovery
// interval (clamped to 1..8760; 12 when the chain to the network is missing).
constexpr std::string_view kForeignCoverageSQL =
    "WITH setting AS ("
    "  SELECT COALESCE(("
    "    SELECT CASE WHEN value ~ '^[0-9]{1,4}$'"
    "      THEN CASE WHEN value::int BETWEEN 1 AND 8760 THEN value::int ELSE 168 END"
    "      ELSE 168 END"
    "    FROM system_setting WHERE key = 'topology.stale_retention_hours'), 168) AS hours)"
    " SELECT v.area_id::text,"
    " CASE WHEN c.config ->> 'discovery_mode' = 'eigrp-snmp' THEN v.last_seen END,"
    " c.id::text, c.name, COALESCE(c.config ->> 'discovery_mode', ''), COALESCE(c.status, ''),"
    " COALESCE(c.enabled, false), COALESCE(h.area_id, ''), v.verification_state,"
    " v.last_verified_at, v.verification_reason_code, v.lsdb_truncated, v.lsdb_lsa_count,"
    " v.lsdb_truncated_at"
    " FROM collector_area_coverage v"
    " JOIN collector_config c ON c.id = v.collector_config_id"
    " LEFT JOIN area h ON h.id = c.area_id"
    " LEFT JOIN area a ON a.id = v.area_id"
    " LEFT JOIN protocol_instance p ON p.id = a.protocol_instance_id"
    " LEFT JOIN routing_domain d ON d.id = p.routing_domain_id"
    " LEFT JOIN autonomous_system s ON s.id = d.as_id"
    " LEFT JOIN network n ON n.id = s.network_id"
    " CROSS JOIN setting"
    " WHERE c.area_id IS DISTINCT FROM v.area_id"
    " AND GREATEST(v.last_seen, v.last_retained_at) >= NOW() - make_interval(hours =>"
    "   GREATEST(24, setting.hours,"
    "            COALESCE(2 * LEAST(GREATEST(n.discovery_interval_hours, 1), 8760), 12)))"
    " ORDER BY c.name";

// The reads follow kCollectorColumns position by position, so a column added or moved there needs
// the same change here. Both JSON documents are read as optional text because either may be NULL.
Status ScanCollector(ColumnReader& r, store::CollectorConfig& c) {
  std::optional<std::string> config_text, state_text;
  if (auto st = r.Read(c.ID, c.Name, c.Description, config_text, c.Enabled, c.AreaID, c.Status,
                       c.LastSeen, c.LastDataAt, c.LastError, c.ConfigVersion, c.CreatedAt,
                       c.UpdatedAt, state_text, c.VerificationState, c.LastVerifiedAt,
                       c.VerificationReasonCode, c.LSDBTruncated, c.LSDBLSACount,
                       c.LSDBTruncatedAt, c.LastObservedAt);
      !st)
    return st;
  // A document that does not decode leaves the record without one; it is still listed.
  if (config_text && !config_text->empty()) {
    auto doc = ParseBoundedOrDiscarded(*config_text);
    if (!doc.is_discarded() && doc.is_object()) c.Config = std::move(doc);
  }
  // Needs ConfigVersion, so it comes after the read. A NULL state becomes empty text and gives no
  // status. The query turns a NULL version into 1, so such a collector matches a state written for
  // version 1.
  c.ISISBootstrap = parseISISBootstrapStatus(state_text.value_or(""), c.ConfigVersion);
  // Called last, so that it gets the record with its configuration and bootstrap status already
  // filled in.
  c.BootstrapProvisioned = store::HasISISBootstrapProvenance(c);
  return Ok();
}

// Starts at the second column of kForeignCoverageSQL: the caller must already have read the
// covered area's ID from the same reader.
Status ScanCoveringRecorder(ColumnReader& r, store::CoveringRecorder& v) {
  return r.Read(v.LastObservedAt, v.CollectorConfigID, v.Name, v.DiscoveryMode, v.Status,
                v.Enabled, v.HomeAreaLabel, v.VerificationState, v.LastVerifiedAt,
                v.VerificationReasonCode, v.LSDBTruncated, v.LSDBLSACount, v.LSDBTruncatedAt);
}

// The nodes as the walk meets them, with the IDs of their children in row order;
// unordered_map keeps each node in place while others are added.
struct TreeParts {
  // Order of first appearance, which is name order because the tree query sorts by network name
  // first. The maps have no order of their own.
  std::vector<std::string> network_order;
  std::unordered_map<std::string, store::NetworkNode> networks;
  // A network without systems has no entry here; the same holds for the other child lists, so
  // readers must allow for a missing key.
  std::unordered_map<std::string, std::vector<std::string>> ases_of_network;
  std::unordered_map<std::string, store::ASNode> ases;
  // Domains of all systems in one list. They are sorted into parents only after the last row,
  // since a child's row can come before its parent's.
  std::vector<std::string> domain_order;
  std::unordered_map<std::string, store::RoutingDomainNode> domains;
  std::unordered_map<std::string, std::vector<std::string>> instances_of_domain;
  std::unordered_map<std::string, store::ProtocolInstanceNode> instances;
  std::unordered_map<std::string, std::vector<std::string>> areas_of_instance;
  std::unordered_map<std::string, store::AreaNode> areas;
};

// Reads one tree row into `parts`; a level whose ID is NULL (nothing below the level
// above) is skipped with everything after it.
Status AddTreeRow(const Row& row, TreeParts& parts) {
  // The reader moves through the row from left to right. Each level is therefore scanned even when
  // its node is already known, because that scan brings the reader to the columns of the next
  // level.
  ColumnReader r(row);
  store::Network n;
  if (auto st = ScanNetwork(r, n); !st) return st;
  // Copied before `n` is moved into its node, because the levels below still need the ID.
  const std::string network_id = n.ID;
  // Later rows of the same network find it here and add nothing, so the first row fixes both its
  // data and its place in the order.
  if (!parts.networks.contains(network_id)) {
    parts.network_order.push_back(network_id);
    store::NetworkNode node;
    static_cast<store::Network&>(node) = std::move(n);
    parts.networks.emplace(network_id, std::move(node));
  }

  if (r.NullAhead()) return Ok();
  store::AutonomousSystem as;
  if (auto st = ScanAS(r, as); !st) return st;
  const std::string as_id = as.ID;
  if (!parts.ases.contains(as_id)) {
    parts.ases_of_network[network_id].push_back(as_id);
    store::ASNode node;
    static_cast<store::AutonomousSystem&>(node) = std::move(as);
    parts.ases.emplace(as_id, std::move(node));
  }

  if (r.NullAhead()) return Ok();
  store::RoutingDomain d;
  if (auto st = ScanRoutingDomain(r, d); !st) return st;
  const std::string domain_id = d.ID;
  if (!parts.domains.contains(domain_id)) {
    parts.domain_order.push_back(domain_id);
    store::RoutingDomainNode node;
    static_cast<store::RoutingDomain&>(node) = std::move(d);
    parts.domains.emplace(domain_id, std::move(node));
  }

  if (r.NullAhead()) return Ok();
  store::ProtocolInstance pi;
  if (auto st = ScanProtocolInstance(r, pi); !st) return st;
  const std::string instance_id = pi.ID;
  if (!parts.instances.contains(instance_id)) {
    parts.instances_of_domain[domain_id].push_back(instance_id);
    store::ProtocolInstanceNode node;
    static_cast<store::ProtocolInstance&>(node) = std::move(pi);
    parts.instances.emplace(instance_id, std::move(node));
  }

  if (r.NullAhead()) return Ok();
  store::Area a;
  if (auto st = ScanArea(r, a); !st) return st;
  const std::string area_id = a.ID;
  // The iterator is kept, unlike at the levels above, because a repeated area row may still bring
  // another collector for the same node.
  auto it = parts.areas.find(area_id);
  if (it == parts.areas.end()) {
    parts.areas_of_instance[instance_id].push_back(area_id);
    store::AreaNode node;
    static_cast<store::Area&>(node) = std::move(a);
    it = parts.areas.emplace(area_id, std::move(node)).first;
  }

  if (r.NullAhead()) return Ok();
  store::CollectorConfig c;
  if (auto st = ScanCollector(r, c); !st) return st;
  auto& collectors = it->second.Collectors;
  // Keeps a collector once per area if the joined rows repeat it; the first row wins.
  const bool listed = std::any_of(collectors.begin(), collectors.end(),
                                  [&](const store::CollectorConfig& x) { return x.ID == c.ID; });
  if (!listed) collectors.push_back(std::move(c));
  return Ok();
}

// Nests the domains and moves every node into its parent, networks in name order.
store::HierarchyTree Assemble(TreeParts& parts) {
  // Hands over a child list and empties the stored one, so each list can be taken only once. Using
  // find avoids adding empty entries for nodes without children.
  auto take_list = [](auto& map, const std::string& id) {
    std::vector<std::string> ids;
    if (auto it = map.find(id); it != map.end()) ids = std::move(it->second);
    return ids;
  };

  std::unordered_map<std::string, std::vector<std::string>> children;
  std::unordered_map<std::string, std::vector<std::string>> top_level;  // by AS
  // Runs over the finished set of domains, so the lookup of a parent works whatever the row order.
  // Nesting goes by ParentID alone, and the system matters only for top-level domains. A domain
  // whose parent is not among the rows goes into neither list and does not appear in the tree.
  for (const auto& id : parts.domain_order) {
    const auto& d = parts.domains.at(id);
    if (d.ParentID) {
      if (parts.domains.contains(*d.ParentID)) children[*d.ParentID].push_back(id);
    } else {
      top_level[d.ASID].push_back(id);
    }
  }

  // Moves the instance and its areas out of `parts`, so it may run once per instance.
  auto build_instance = [&](const std::string& id) {
    store::ProtocolInstanceNode node = std::move(parts.instances.at(id));
    for (const auto& area_id : take_list(parts.areas_of_instance, id))
      node.Areas.push_back(std::move(parts.areas.at(area_id)));
    return node;
  };
  // Each domain is built once: a domain reachable twice (which a tree never has)
  // is kept where it was met first.
  std::unordered_set<std::string> built;
  // A std::function because the lambda calls itself for the children, to any depth.
  std::function<store::RoutingDomainNode(const std::string&)> build_domain =
      [&](const std::string& id) {
        // Marked before the children are walked, so that a domain met again further down is
        // skipped and its moved-out node is not used a second time.
        built.insert(id);
        store::RoutingDomainNode node = std::move(parts.domains.at(id));
        for (const auto& pi_id : take_list(parts.instances_of_domain, id))
          node.ProtocolInstances.push_back(build_instance(pi_id));
        for (const auto& child : take_list(children, id))
          if (!built.contains(child)) node.Children.push_back(build_domain(child));
        return node;
      };

  store::HierarchyTree tree;
  tree.Networks.reserve(parts.network_order.size());
  for (const auto& network_id : parts.network_order) {
    store::NetworkNode node = std::move(parts.networks.at(network_id));
    for (const auto& as_id : take_list(parts.ases_of_network, network_id)) {
      store::ASNode as = std::move(parts.ases.at(as_id));
      // Only top-level domains start here; the others are reached through their parents. With A on
      // top, B below A and C below B, the system gets A alone, and B and C arrive nested inside
      // it.
      for (const auto& domain_id : take_list(top_level, as_id))
        if (!built.contains(domain_id)) as.RoutingDomains.push_back(build_domain(domain_id));
      node.AutonomousSystems.push_back(std::move(as));
    }
    tree.Networks.push_back(std::move(node));
  }
  return tree;
}

}  // namespace

// A failure in either statement or in any row fails the whole call, so a caller does not get a
// partial tree.
Result<store::HierarchyTree> Store::GetHierarchyTree(const Context& ctx) {
  auto rows = Query(ctx, TreeSQL());
  if (!rows) return FailWrap(rows.error(), "get hierarchy tree");
  TreeParts parts;
  for (const Row& row : *rows) {
    if (auto st = AddTreeRow(row, parts); !st) return FailWrap(st.error(), "scan hierarchy tree row");
  }

  // With a retention setting of 168 hours, a network discovered every 100 hours keeps coverage for
  // 200 hours, and one discovered every 12 hours for 168. GREATEST ignores NULL, so either
  // last_seen or last_retained_at is enough. A recorder without a home area counts as foreign to
  // whatever it covers. Rows come by collector name, which gives each area's list its order.
  auto coverage = Query(ctx, kForeignCoverageSQL);
  if (!coverage) return FailWrap(coverage.error(), "query collector area coverage");
  for (const Row& row : *coverage) {
    ColumnReader r(row);
    std::string area_id;
    store::CoveringRecorder v;
    if (auto st = r.Read(area_id); !st) return FailWrap(st.error(), "scan collector area coverage");
    if (auto st = ScanCoveringRecorder(r, v); !st)
      return FailWrap(st.error(), "scan collector area coverage");
    auto it = parts.areas.find(area_id);
    // An area that the first statement did not return has no node to hold the recorder, so the row
    // is passed over and is not an error.
    if (it == parts.areas.end()) continue;
    it->second.CoveringRecorders.push_back(std::move(v));
  }
  // Must come last: it moves the areas out of `parts`, and recorders attached afterwards would be
  // lost.
  return Assemble(parts);
}

// Finds enabled recorders that have covered at least one of the given areas but are homed in none
// of them. For areas A and B, a recorder homed in A that covers B is left out, while one homed in
// C that covers both is listed once, because EXISTS does not multiply rows. The separate NULL test
// keeps recorders without a home, which the NOT condition alone would drop.
Result<std::vector<store::CoveringRecorder>> Store::ListCoveringRecordersForAreas(
    const Context& ctx, const std::vector<std::string>& area_ids) {
  // With no areas nothing can match, so the answer is an empty list and no statement runs, even on
  // a cancelled context.
  if (area_ids.empty()) return std::vector<store::CoveringRecorder>{};
  // Coverage of any age counts here.
  return QueryList<store::CoveringRecorder>(
      *this, ctx,
      "SELECT c.id::text, c.name, COALESCE(c.config ->> 'discovery_mode', ''),"
      " COALESCE(c.status, ''), COALESCE(c.enabled, false), COALESCE(h.area_id, '')"
      " FROM collector_config c"
      " LEFT JOIN area h ON h.id = c.area_id"
      " WHERE c.enabled = TRUE"
      " AND (c.area_id IS NULL OR NOT (c.area_id = ANY($1::uuid[])))"
      " AND EXISTS (SELECT 1 FROM collector_area_coverage v"
      "             WHERE v.collector_config_id = c.id AND v.area_id = ANY($1::uuid[]))"
      " ORDER BY c.name",
      Args(area_ids), "list covering recorders for areas", "scan covering recorder",
      [](ColumnReader& r, store::CoveringRecorder& v) {
        // Only these six fields are filled; the verification, truncation and time fields keep
        // their initial values, unlike in the records of the tree.
        return r.Read(v.CollectorConfigID, v.Name, v.DiscoveryMode, v.Status, v.Enabled,
                      v.HomeAreaLabel);
      });
}

}  // namespace lantix::store::postgres
