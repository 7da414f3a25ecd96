// The tables, keys, checks and data repairs of migration versions 151 to 200, checked
// on databases built by real migration runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

// The shared fixture, records and comparisons of schema_test_support.h.
using namespace schematest;  // NOLINT(google-build-using-namespace)

// Fixed row IDs, written into the SQL below as $NAME.
const IdMap kIds = {
    {"$NET", "15100000-0000-0000-0000-000000000001"},
    {"$AS", "15100000-0000-0000-0000-000000000002"},
    {"$RD", "15100000-0000-0000-0000-000000000003"},
    {"$PI", "15100000-0000-0000-0000-000000000004"},
    {"$AREA", "15100000-0000-0000-0000-000000000005"},
    {"$DEV1", "15100000-0000-0000-0000-0000000000d1"},
    {"$DEV2", "15100000-0000-0000-0000-0000000000d2"},
    {"$TARGET", "15100000-0000-0000-0000-0000000000a1"},
    {"$TARGET2", "15100000-0000-0000-0000-0000000000a2"},
    {"$PEER1", "15100000-0000-0000-0000-0000000000b1"},
    {"$PEER2", "15100000-0000-0000-0000-0000000000b2"},
    {"$LSPEER", "15100000-0000-0000-0000-0000000000c1"},
    {"$IF1", "15100000-0000-0000-0000-0000000000e1"},
    {"$IF2", "15100000-0000-0000-0000-0000000000e2"},
    {"$BGPIF1", "15100000-0000-0000-0000-0000000000e3"},
    {"$BGPIF2", "15100000-0000-0000-0000-0000000000e4"},
    {"$STUB1", "15100000-0000-0000-0000-0000000000f1"},
    {"$STUB2", "15100000-0000-0000-0000-0000000000f2"},
};

// The hierarchy every test starts from.
const char* const kHierarchy = R"SQL(
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'ospfv2', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AREA, $PI, '0.0.0.0');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1');
INSERT INTO device (id, router_id, system_id) VALUES ($DEV2, '10.0.0.2', '0000.0000.0002');
INSERT INTO device_area_membership (device_id, area_id) VALUES ($DEV1, $AREA), ($DEV2, $AREA);
INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id, created_at)
    VALUES ($TARGET, 'r1', '10.0.0.1', $AS, $RD, '2020-01-01Z');
INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, state, bmp_target_id, first_seen, prefixes_received)
    VALUES ($PEER1, $DEV1, $AS, '192.0.2.1', 65001, 'up', $TARGET, '2023-01-01Z', 5);
)SQL";

// One row of each table versions 151 to 200 create.
const char* const kRows = R"SQL(
INSERT INTO eigrp_route (device_id, as_number, dest_prefix) VALUES ($DEV1, 100, '10.1.0.0/24');
INSERT INTO deleted_area (id, area_label) VALUES ($AREA, '0.0.0.1');
INSERT INTO bgp_peer_stat_history (peer_id, recorded_at) VALUES ($PEER1, NOW());
INSERT INTO bgp_history_suppression (bmp_target_id, as_id, kind, started_at) VALUES ($TARGET, $AS, 'rib', NOW());
INSERT INTO bgp_roa (as_id, asn, prefix, max_length) VALUES ($AS, 65001, '192.0.2.0/24', 24);
INSERT INTO bgpls_peer (id, as_id, routing_domain_id, name, peer_address, remote_as, local_as)
    VALUES ($LSPEER, $AS, $RD, 'ls1', '10.0.0.9', 65, 65);
INSERT INTO bgpls_node (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier)
    VALUES ($AS, $TARGET, '\x01', '\x01', 2, 0);
INSERT INTO bgpls_link (as_id, peer_id, nlri_hash, nlri_raw, protocol_id, identifier)
    VALUES ($AS, $LSPEER, '\x02', '\x02', 2, 0);
INSERT INTO bgpls_prefix (as_id, peer_id, nlri_hash, nlri_raw, protocol_id, identifier)
    VALUES ($AS, $LSPEER, '\x03', '\x03', 2, 0);
INSERT INTO bgpls_policy (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier, policy)
    VALUES ($AS, $TARGET, decode(repeat('ab', 32), 'hex'), '\x05', 9, 0, '{}');
INSERT INTO bgpls_srv6_sid (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier)
    VALUES ($AS, $TARGET, '\x06', '\x06', 2, 0);
INSERT INTO eigrp_route_snapshot (device_id, walk_started_at, observed_at, last_confirmed_at, coverage_until,
                                  content_hash, route_count, scope_area_ids, route_data)
    VALUES ($DEV1, NOW(), NOW(), NOW(), NOW() + INTERVAL '1 hour', decode(repeat('00', 32), 'hex'), 0,
            ARRAY[$AREA]::UUID[], '[]');
INSERT INTO srv6_observation (area_id, device_id, data) VALUES ($AREA, $DEV1, '{}');
INSERT INTO srv6_locator (area_id, device_id, locator, mtid, algorithm, flags)
    VALUES ($AREA, $DEV1, 'fc00:0:1::/48', 0, 0, 0);
)SQL";

// Each test migrates the database to the versions it needs before writing rows.
class Schema151To200Test : public schematest::SchemaTest {
 protected:
  // Hands the base fixture the $NAME map, so the SQL that the tests execute can name its rows as
  // $DEV1 or $AREA. The expected strings of the repairs test spell the same UUIDs out in full, for
  // example the one ending in 00d2 for $DEV2, so an ID changed in the map must be changed there
  // too.
  Schema151To200Test() : SchemaTest("columns151", kIds) {}

  // Migrates up to max_version (the whole embedded set when 0).
  void MigrateTo(int64_t max_version) {
    // Each call starts from fresh options, so the version limit of one step does not carry over to
    // the next. The repairs test depends on this when it goes from 150 to 156, then to 185 and
    // last to the whole set.
    MigrateOptions options;
    options.admin_password = "";
    // The limit is inclusive: the repairs test writes EIGRP rows right after MigrateTo(156) and
    // needs every version up to and including that one. For 0, or a negative value, the source
    // keeps its default, which takes the database to the newest embedded version.
    if (max_version > 0) options.source = EmbeddedUntil(max_version);
    // Repeated calls work on the same database through url_, so rows written after one step are
    // still there when the next step runs its versions over them. That is what lets a test put old
    // data in front of a repair.
    auto report = Migrate(url_, options);
    // A fatal assertion returns from this helper only, not from the test that called it. After a
    // failed migration the test goes on against a half-built schema, so the first failure in the
    // log is the one that explains those below it. The message is read only on failure, because
    // the streamed part of an assertion is not evaluated when the condition holds.
    ASSERT_TRUE(report) << report.error().message();
  }
};

// A short name that keeps the column rows below on one line each. A row gives table, column, type,
// whether NULL is allowed, maximum length and default. So eigrp_route.vrf_name, with kVc, false
// and 64, is a NOT NULL varchar of at most 64 characters, and a length of 0 stands for a type that
// has none.
constexpr const char* kVc = kVarchar;
// Defaults are compared as the text the server prints, not as the migration wrote them. A string
// default therefore carries its cast, as in 'ipv4'::character varying or 'import'::text, while
// numbers and booleans appear bare, as 0 or false. A nullptr in the default position means that
// the column has no default.
constexpr const char* kUuidDefault = "gen_random_uuid()";
// The server prints the function in lower case whatever case the migration used, so the expected
// text has to be lower case as well.
constexpr const char* kNow = "now()";

// The staging columns bgpls_node has and bgpls_srv6_sid copies.
const Column kNodeColumns[] = {
    {"", "id", "uuid", false, 0, kUuidDefault},
    {"", "as_id", "uuid", false, 0, nullptr},
    {"", "target_id", "uuid", true, 0, nullptr},
    {"", "peer_id", "uuid", true, 0, nullptr},
    {"", "session_start", "bigint", false, 0, "0"},
    {"", "nlri_hash", "bytea", false, 0, nullptr},
    {"", "nlri_raw", "bytea", false, 0, nullptr},
    {"", "protocol_id", "smallint", false, 0, nullptr},
    {"", "identifier", "bigint", false, 0, nullptr},
    {"", "mt_id", "integer", true, 0, nullptr},
    {"", "withheld", "boolean", false, 0, "false"},
    {"", "attrs_discarded", "boolean", false, 0, "false"},
    {"", "stale", "boolean", false, 0, "false"},
    {"", "first_seen", kTz, false, 0, kNow},
    {"", "last_seen", kTz, false, 0, kNow},
    {"", "local_asn", "bigint", true, 0, nullptr},
    {"", "igp_router_id", "bytea", true, 0, nullptr},
    {"", "router_kind", kVc, false, 10, "'unknown'::character varying"},
    {"", "ospf_area_id", "bigint", true, 0, nullptr},
    {"", "node_name", kVc, false, 255, "''::character varying"},
    {"", "isis_area", "bytea", true, 0, nullptr},
    {"", "ipv4_router_id", "inet", true, 0, nullptr},
    {"", "node_flags", "smallint", true, 0, nullptr},
    {"", "sr_capability", "jsonb", true, 0, nullptr},
    {"", "srv6", "jsonb", true, 0, nullptr},
};

// Every other column of the tables these versions create, in table order.
const Column kColumns[] = {
    {"eigrp_route", "id", "uuid", false, 0, kUuidDefault},
    {"eigrp_route", "device_id", "uuid", false, 0, nullptr},
    {"eigrp_route", "protocol_instance_id", "uuid", true, 0, nullptr},
    {"eigrp_route", "address_family", kVc, false, 10, "'ipv4'::character varying"},
    {"eigrp_route", "as_number", "bigint", false, 0, nullptr},
    {"eigrp_route", "vrf_name", kVc, false, 64, "'default'::character varying"},
    {"eigrp_route", "dest_prefix", "cidr", false, 0, nullptr},
    {"eigrp_route", "next_hop", "inet", true, 0, nullptr},
    {"eigrp_route", "next_hop_interface", kVc, true, 64, nullptr},
    {"eigrp_route", "next_hop_device_id", "uuid", true, 0, nullptr},
    {"eigrp_route", "fdistance", "bigint", true, 0, nullptr},
    {"eigrp_route", "computed_distance", "bigint", true, 0, nullptr},
    {"eigrp_route", "reported_distance", "bigint", true, 0, nullptr},
    {"eigrp_route", "route_origin", kVc, true, 32, nullptr},
    {"eigrp_route", "successors", "integer", true, 0, nullptr},
    {"eigrp_route", "alt_next_hops", "jsonb", true, 0, nullptr},
    {"eigrp_route", "installed", "boolean", true, 0, nullptr},
    {"eigrp_route", "active", "boolean", false, 0, "false"},
    {"eigrp_route", "stuck_in_active", "boolean", false, 0, "false"},
    {"eigrp_route", "source", kVc, false, 10, "'snmp'::character varying"},
    {"eigrp_route", "first_seen", kTz, false, 0, kNow},
    {"eigrp_route", "last_seen", kTz, false, 0, kNow},
    {"eigrp_route", "created_at", kTz, false, 0, kNow},
    {"eigrp_route", "updated_at", kTz, false, 0, kNow},

    {"deleted_area", "id", "uuid", false, 0, nullptr},
    {"deleted_area", "area_label", kVc, false, 64, nullptr},
    {"deleted_area", "area_name", kVc, true, 255, nullptr},
    {"deleted_area", "protocol", kVc, false, 16, "''::character varying"},
    {"deleted_area", "network_name", kVc, false, 255, "''::character varying"},
    {"deleted_area", "deleted_at", kTz, false, 0, kNow},

    {"bgp_peer_stat_history", "peer_id", "uuid", false, 0, nullptr},
    {"bgp_peer_stat_history", "recorded_at", kTz, false, 0, nullptr},
    {"bgp_peer_stat_history", "prefixes_rejected", "bigint", false, 0, "0"},
    {"bgp_peer_stat_history", "as_path_loops", "bigint", false, 0, "0"},
    {"bgp_peer_stat_history", "adj_rib_in", "bigint", false, 0, "0"},
    {"bgp_peer_stat_history", "loc_rib", "bigint", false, 0, "0"},

    {"bgp_history_suppression", "id", "uuid", false, 0, kUuidDefault},
    {"bgp_history_suppression", "bmp_target_id", "uuid", false, 0, nullptr},
    {"bgp_history_suppression", "as_id", "uuid", false, 0, nullptr},
    {"bgp_history_suppression", "kind", kVc, false, 12, nullptr},
    {"bgp_history_suppression", "started_at", kTz, false, 0, nullptr},
    {"bgp_history_suppression", "ended_at", kTz, true, 0, nullptr},
    {"bgp_history_suppression", "suppressed_rows", "bigint", false, 0, "0"},

    {"bgp_roa", "id", "uuid", false, 0, kUuidDefault},
    {"bgp_roa", "as_id", "uuid", false, 0, nullptr},
    {"bgp_roa", "asn", "bigint", false, 0, nullptr},
    {"bgp_roa", "prefix", "cidr", false, 0, nullptr},
    {"bgp_roa", "max_length", "integer", false, 0, nullptr},
    {"bgp_roa", "source", "text", false, 0, "'import'::text"},
    {"bgp_roa", "valid_from", kTz, false, 0, kNow},
    {"bgp_roa", "valid_to", kTz, true, 0, nullptr},

    {"bgpls_peer", "id", "uuid", false, 0, kUuidDefault},
    {"bgpls_peer", "as_id", "uuid", false, 0, nullptr},
    {"bgpls_peer", "routing_domain_id", "uuid", true, 0, nullptr},
    {"bgpls_peer", "name", kVc, false, 255, nullptr},
    {"bgpls_peer", "description", "text", false, 0, "''::text"},
    {"bgpls_peer", "peer_address", "inet", false, 0, nullptr},
    {"bgpls_peer", "peer_port", "integer", false, 0, "179"},
    {"bgpls_peer", "remote_as", "bigint", false, 0, nullptr},
    {"bgpls_peer", "local_as", "bigint", false, 0, nullptr},
    {"bgpls_peer", "source_address", "inet", true, 0, nullptr},
    {"bgpls_peer", "hold_time", "integer", false, 0, "90"},
    {"bgpls_peer", "enabled", "boolean", false, 0, "true"},
    {"bgpls_peer", "state", kVc, false, 16, "'idle'::character varying"},
    {"bgpls_peer", "last_established", kTz, true, 0, nullptr},
    {"bgpls_peer", "last_error", "text", false, 0, "''::text"},
    {"bgpls_peer", "consecutive_failures", "integer", false, 0, "0"},
    {"bgpls_peer", "max_bgpls_nlri", "integer", false, 0, "100000"},
    {"bgpls_peer", "bgpls_exceeded", "boolean", false, 0, "false"},
    {"bgpls_peer", "bgpls_refusal_reason", "text", false, 0, "''::text"},
    {"bgpls_peer", "bgpls_active_session", "bigint", false, 0, "0"},
    {"bgpls_peer", "bgpls_dump_session", "bigint", false, 0, "0"},
    {"bgpls_peer", "bgpls_strict_eor", "boolean", false, 0, "false"},
    {"bgpls_peer", "bgpls_completion_inferred", "boolean", false, 0, "false"},
    {"bgpls_peer", "bgpls_completion_af", "text", false, 0, "''::text"},
    {"bgpls_peer", "bgpls_completion_at", kTz, true, 0, nullptr},
    {"bgpls_peer", "bgpls_completion_session", "bigint", false, 0, "0"},
    {"bgpls_peer", "created_at", kTz, false, 0, kNow},
    {"bgpls_peer", "updated_at", kTz, false, 0, kNow},

    {"bgpls_link", "id", "uuid", false, 0, kUuidDefault},
    {"bgpls_link", "as_id", "uuid", false, 0, nullptr},
    {"bgpls_link", "target_id", "uuid", true, 0, nullptr},
    {"bgpls_link", "peer_id", "uuid", true, 0, nullptr},
    {"bgpls_link", "session_start", "bigint", false, 0, "0"},
    {"bgpls_link", "nlri_hash", "bytea", false, 0, nullptr},
    {"bgpls_link", "nlri_raw", "bytea", false, 0, nullptr},
    {"bgpls_link", "protocol_id", "smallint", false, 0, nullptr},
    {"bgpls_link", "identifier", "bigint", false, 0, nullptr},
    {"bgpls_link", "mt_id", "integer", true, 0, nullptr},
    {"bgpls_link", "withheld", "boolean", false, 0, "false"},
    {"bgpls_link", "attrs_discarded", "boolean", false, 0, "false"},
    {"bgpls_link", "stale", "boolean", false, 0, "false"},
    {"bgpls_link", "first_seen", kTz, false, 0, kNow},
    {"bgpls_link", "last_seen", kTz, false, 0, kNow},
    {"bgpls_link", "local_asn", "bigint", true, 0, nullptr},
    {"bgpls_link", "local_igp_router_id", "bytea", true, 0, nullptr},
    {"bgpls_link", "local_router_kind", kVc, false, 10, "'unknown'::character varying"},
    {"bgpls_link", "remote_asn", "bigint", true, 0, nullptr},
    {"bgpls_link", "remote_igp_router_id", "bytea", true, 0, nullptr},
    {"bgpls_link", "remote_router_kind", kVc, false, 10, "'unknown'::character varying"},
    {"bgpls_link", "ospf_area_id", "bigint", true, 0, nullptr},
    {"bgpls_link", "iface_addr", "inet", true, 0, nullptr},
    {"bgpls_link", "neighbor_addr", "inet", true, 0, nullptr},
    {"bgpls_link", "link_local_id", "bigint", true, 0, nullptr},
    {"bgpls_link", "link_remote_id", "bigint", true, 0, nullptr},
    {"bgpls_link", "igp_metric", "bigint", true, 0, nullptr},
    {"bgpls_link", "te_metric", "bigint", true, 0, nullptr},
    {"bgpls_link", "max_bandwidth_bps", "double precision", true, 0, nullptr},
    {"bgpls_link", "admin_group", "bigint", true, 0, nullptr},
    {"bgpls_link", "sr_adj_sids", "jsonb", true, 0, nullptr},
    {"bgpls_link", "srv6", "jsonb", true, 0, nullptr},

    {"bgpls_prefix", "id", "uuid", false, 0, kUuidDefault},
    {"bgpls_prefix", "as_id", "uuid", false, 0, nullptr},
    {"bgpls_prefix", "target_id", "uuid", true, 0, nullptr},
    {"bgpls_prefix", "peer_id", "uuid", true, 0, nullptr},
    {"bgpls_prefix", "session_start", "bigint", false, 0, "0"},
    {"bgpls_prefix", "nlri_hash", "bytea", false, 0, nullptr},
    {"bgpls_prefix", "nlri_raw", "bytea", false, 0, nullptr},
    {"bgpls_prefix", "protocol_id", "smallint", false, 0, nullptr},
    {"bgpls_prefix", "identifier", "bigint", false, 0, nullptr},
    {"bgpls_prefix", "mt_id", "integer", true, 0, nullptr},
    {"bgpls_prefix", "withheld", "boolean", false, 0, "false"},
    {"bgpls_prefix", "attrs_discarded", "boolean", false, 0, "false"},
    {"bgpls_prefix", "stale", "boolean", false, 0, "false"},
    {"bgpls_prefix", "first_seen", kTz, false, 0, kNow},
    {"bgpls_prefix", "last_seen", kTz, false, 0, kNow},
    {"bgpls_prefix", "nlri_type", "smallint", false, 0, "3"},
    {"bgpls_prefix", "local_asn", "bigint", true, 0, nullptr},
    {"bgpls_prefix", "igp_router_id", "bytea", true, 0, nullptr},
    {"bgpls_prefix", "router_kind", kVc, false, 10, "'unknown'::character varying"},
    {"bgpls_prefix", "ospf_area_id", "bigint", true, 0, nullptr},
    {"bgpls_prefix", "prefix", "cidr", true, 0, nullptr},
    {"bgpls_prefix", "ospf_route_type", "smallint", true, 0, nullptr},
    {"bgpls_prefix", "prefix_metric", "bigint", true, 0, nullptr},
    {"bgpls_prefix", "updown", "boolean", true, 0, nullptr},
    {"bgpls_prefix", "sr_prefix_sids", "jsonb", true, 0, nullptr},
    {"bgpls_prefix", "srv6", "jsonb", true, 0, nullptr},

    {"bgpls_policy", "id", "uuid", false, 0, kUuidDefault},
    {"bgpls_policy", "as_id", "uuid", false, 0, nullptr},
    {"bgpls_policy", "target_id", "uuid", true, 0, nullptr},
    {"bgpls_policy", "peer_id", "uuid", true, 0, nullptr},
    {"bgpls_policy", "session_start", "bigint", false, 0, "0"},
    {"bgpls_policy", "nlri_hash", "bytea", false, 0, nullptr},
    {"bgpls_policy", "nlri_raw", "bytea", false, 0, nullptr},
    {"bgpls_policy", "protocol_id", "smallint", false, 0, nullptr},
    {"bgpls_policy", "identifier", "bigint", false, 0, nullptr},
    {"bgpls_policy", "mt_id", "integer", true, 0, nullptr},
    {"bgpls_policy", "withheld", "boolean", false, 0, "false"},
    {"bgpls_policy", "attrs_discarded", "boolean", false, 0, "false"},
    {"bgpls_policy", "stale", "boolean", false, 0, "false"},
    {"bgpls_policy", "first_seen", kTz, false, 0, kNow},
    {"bgpls_policy", "last_seen", kTz, false, 0, kNow},
    {"bgpls_policy", "policy_source", "text", false, 0, "''::text"},
    {"bgpls_policy", "policy_peer", "text", false, 0, "''::text"},
    {"bgpls_policy", "path_id", "bigint", false, 0, "0"},
    {"bgpls_policy", "policy", "jsonb", false, 0, nullptr},

    {"eigrp_route_snapshot", "id", "uuid", false, 0, kUuidDefault},
    {"eigrp_route_snapshot", "device_id", "uuid", false, 0, nullptr},
    {"eigrp_route_snapshot", "walk_started_at", kTz, false, 0, nullptr},
    {"eigrp_route_snapshot", "observed_at", kTz, false, 0, nullptr},
    {"eigrp_route_snapshot", "last_confirmed_at", kTz, false, 0, nullptr},
    {"eigrp_route_snapshot", "coverage_until", kTz, false, 0, nullptr},
    {"eigrp_route_snapshot", "content_hash", "bytea", false, 0, nullptr},
    {"eigrp_route_snapshot", "format_version", "smallint", false, 0, "1"},
    {"eigrp_route_snapshot", "route_count", "integer", false, 0, nullptr},
    {"eigrp_route_snapshot", "scope_area_ids", "ARRAY", false, 0, nullptr},
    {"eigrp_route_snapshot", "route_data", "jsonb", false, 0, nullptr},

    {"srv6_observation", "area_id", "uuid", false, 0, nullptr},
    {"srv6_observation", "device_id", "uuid", false, 0, nullptr},
    {"srv6_observation", "data", "jsonb", false, 0, nullptr},
    {"srv6_observation", "observed_at", kTz, false, 0, kNow},

    {"srv6_locator", "area_id", "uuid", false, 0, nullptr},
    {"srv6_locator", "device_id", "uuid", false, 0, nullptr},
    {"srv6_locator", "locator", "cidr", false, 0, nullptr},
    {"srv6_locator", "mtid", "integer", false, 0, nullptr},
    {"srv6_locator", "algorithm", "smallint", false, 0, nullptr},
    {"srv6_locator", "flags", "smallint", false, 0, nullptr},
    {"srv6_locator", "prefix_flags", "smallint", true, 0, nullptr},
};

// Builds the expected columns from the two arrays above and compares them with the migrated
// schema, order included. A column that is added, dropped, retyped or given another default in one
// of these tables needs the matching edit in its array, at the position the server reports. The
// separate query at the end is needed because information_schema gives the type of an array column
// only as ARRAY; the element type shows in udt_name, where PostgreSQL names an array type after
// its element with a leading underscore.
TEST_F(Schema151To200Test, TablesHaveExactlyTheirColumnsInOrder) {
  // Columns are checked after the last embedded version and not right after 200, so a later
  // migration that alters one of these tables shows up here too.
  MigrateTo(0);
  // Both arrays are gathered here before a single comparison, so the shared staging columns and
  // the per-table ones are judged in the same way.
  ColumnsByTable expected;
  // The rows of kNodeColumns have an empty table field, so the name is supplied here and the same
  // 25 columns are expected of both tables. If a migration changes only one of the two, they can
  // no longer share the array and need a list each.
  for (const char* table : {"bgpls_node", "bgpls_srv6_sid"}) AddColumns(expected, kNodeColumns, table);
  // These rows name their own table, so no name is passed. Rows of one table must stay in the
  // server's column order: moving eigrp_route.next_hop above dest_prefix, for instance, would
  // describe another table.
  AddColumns(expected, kColumns);
  // The schema is passed as an SQL expression, not as a quoted name, so the server resolves it to
  // whichever schema the test's connection works in.
  ExpectColumns(expected, "current_schema()");
  // The snapshot's area list is an array of UUIDs.
  EXPECT_EQ(One("SELECT udt_name FROM information_schema.columns "
                "WHERE table_name = 'eigrp_route_snapshot' AND column_name = 'scope_area_ids'"),
            "_uuid");
}

// The index's method, columns and predicate as the server prints them.
std::string Index(const char* name) {
  // Cuts the head off the stored CREATE INDEX statement and keeps the rest. The index name, the
  // schema and the table all go, so the answer does not depend on the schema the test runs in. The
  // captured group puts the word UNIQUE back when it was there and adds nothing otherwise:
  // idx_bgp_hist_suppr_open gives "UNIQUE USING btree (bmp_target_id, kind) WHERE (ended_at IS
  // NULL)", and idx_eigrp_route_device gives "USING btree (device_id)". The name is pasted into
  // the SQL as it is, so pass plain literals.
  return std::string("SELECT regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON \\S+ ', '\\1') "
                     "FROM pg_indexes WHERE indexname = '") +
         name + "'";
}

// The primary, unique and foreign keys of a table, ordered by kind and definition.
std::string KeysByDefinition(const char* table) {
  // Puts the one-letter constraint kind before each definition and joins them with ' | '. Sorting
  // by kind first gives foreign keys (f), then the primary key (p), then unique keys (u), and by
  // definition text within a kind, so expected strings must follow that order and not the order of
  // the migration. Constraint names do not appear, so a renamed key still matches. Check
  // constraints are filtered out here and read by Checks. The cast to regclass makes the query
  // fail with an error when the table does not exist.
  return std::string(
             "SELECT string_agg(contype::text || ':' || pg_get_constraintdef(oid), ' | ' ORDER BY contype, "
             "pg_get_constraintdef(oid)) FROM pg_constraint WHERE contype IN ('p', 'u', 'f') AND conrelid = '") +
         table + "'::regclass";
}

// The unique and plain indexes of a table by definition, names left out (for the copy
// whose index names the server generates).
std::string IndexDefs(const char* table) {
  // Applies the same trimming as Index to all the indexes of one table, then sorts and joins the
  // results. The index behind the primary key is listed as well, which is why the expected text
  // for bgpls_srv6_sid starts with "UNIQUE USING btree (id)". Sorting by the trimmed text puts the
  // UNIQUE entries before the plain ones, and it keeps the answer stable although the index names
  // are not known.
  return std::string(
             "SELECT string_agg(d, ' | ' ORDER BY d) FROM (SELECT regexp_replace(indexdef, "
             "'^CREATE (UNIQUE )?INDEX \\S+ ON \\S+ ', '\\1') AS d FROM pg_indexes WHERE tablename = '") +
         table + "') defs";
}

// The check constraints of a table by definition, in a stable order.
std::string Checks(const char* table) {
  // The result is itself used as a subquery: the test below puts two of these in parentheses and
  // lets the server compare them, so no check has to be spelled out. With no checks on a table the
  // aggregate would be NULL, the comparison would be NULL too, and the expected t would not come
  // back; equal answers therefore also mean that both tables have checks.
  return std::string(
             "SELECT string_agg(d, ' | ' ORDER BY d) FROM (SELECT pg_get_constraintdef(oid) AS d "
             "FROM pg_constraint WHERE contype = 'c' AND conrelid = '") +
         table + "'::regclass) defs";
}

// Reads keys, indexes and storage settings from the system catalogs and compares them as text.
// This covers what inserting rows would not reveal, such as the predicate of a partial index, the
// GiST operator class or the fill factor of the snapshot table. Expected strings are in the
// server's own spelling, with its added parentheses, so copy them from the server's output and not
// from the migration file.
TEST_F(Schema151To200Test, KeysIndexesAndStorage) {
  // No rows are written after this step, since every answer below comes from the catalogs.
  MigrateTo(0);
  // The five BGP-LS staging tables share these keys. A row points to its reporter through
  // target_id or peer_id, and both cascade, so staging rows disappear with whichever reporter sent
  // them. The foreign keys are listed by column name, as_id, peer_id, target_id, because the query
  // sorts by definition. That exactly one reporter is set is a check constraint, which the next
  // test exercises.
  const std::string kStagingKeys =
      "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
      "f:FOREIGN KEY (peer_id) REFERENCES bgpls_peer(id) ON DELETE CASCADE | "
      "f:FOREIGN KEY (target_id) REFERENCES bmp_target(id) ON DELETE CASCADE | p:PRIMARY KEY (id)";
  // Each pair is a query and its one-value answer. The identity indexes use COALESCE(target_id,
  // peer_id) because a unique index treats NULLs as distinct: over the two plain columns, the NULL
  // one would let the same object in twice from the same reporter. Policies add policy_source and
  // path_id, so one hash may have several candidates. The suppression index is unique only while
  // ended_at is NULL, so closed episodes can repeat and open ones cannot. The snapshot table has
  // no foreign key at all, which is why its rows outlive the device.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {KeysByDefinition("eigrp_route"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (next_hop_device_id) REFERENCES device(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (protocol_instance_id) REFERENCES protocol_instance(id) ON DELETE SET NULL | "
       "p:PRIMARY KEY (id) | u:UNIQUE (device_id, vrf_name, address_family, as_number, dest_prefix)"},
      {Index("idx_eigrp_route_device"), "USING btree (device_id)"},
      {Index("idx_eigrp_route_pi"), "USING btree (protocol_instance_id) WHERE (protocol_instance_id IS NOT NULL)"},
      {Index("idx_eigrp_route_prefix"), "USING btree (dest_prefix)"},
      {Index("idx_eigrp_route_sia"), "USING btree (device_id) WHERE stuck_in_active"},
      {KeysByDefinition("deleted_area"), "p:PRIMARY KEY (id)"},
      {Index("idx_deleted_area_deleted_at"), "USING btree (deleted_at)"},
      {KeysByDefinition("bgp_peer_stat_history"),
       "f:FOREIGN KEY (peer_id) REFERENCES bgp_peer(id) ON DELETE CASCADE | p:PRIMARY KEY (peer_id, recorded_at)"},
      {Index("idx_bgp_peer_stat_hist_recorded"), "USING btree (recorded_at)"},
      {KeysByDefinition("bgp_history_suppression"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (bmp_target_id) REFERENCES bmp_target(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {Index("idx_bgp_hist_suppr_open"), "UNIQUE USING btree (bmp_target_id, kind) WHERE (ended_at IS NULL)"},
      {Index("idx_bgp_hist_suppr_scope"), "USING btree (as_id, started_at)"},
      {Index("idx_bgp_rib_prefix"), "USING btree (prefix)"},
      {KeysByDefinition("bgp_roa"), "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {Index("idx_bgp_roa_open"), "USING btree (as_id, source) WHERE (valid_to IS NULL)"},
      {Index("idx_bgp_roa_prefix_gist"), "USING gist (prefix inet_ops)"},
      {KeysByDefinition("bgpls_peer"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (routing_domain_id) REFERENCES routing_domain(id) ON DELETE SET NULL | "
       "p:PRIMARY KEY (id) | u:UNIQUE (as_id, peer_address)"},
      {Index("idx_bgpls_peer_as"), "USING btree (as_id)"},
      {Index("idx_bgpls_peer_rd"), "USING btree (routing_domain_id)"},
      {KeysByDefinition("bgpls_node"), kStagingKeys},
      {KeysByDefinition("bgpls_link"), kStagingKeys},
      {KeysByDefinition("bgpls_prefix"), kStagingKeys},
      {KeysByDefinition("bgpls_policy"), kStagingKeys},
      {KeysByDefinition("bgpls_srv6_sid"), kStagingKeys},
      {Index("idx_bgpls_node_identity"), "UNIQUE USING btree (nlri_hash, COALESCE(target_id, peer_id))"},
      {Index("idx_bgpls_link_identity"), "UNIQUE USING btree (nlri_hash, COALESCE(target_id, peer_id))"},
      {Index("idx_bgpls_prefix_identity"), "UNIQUE USING btree (nlri_hash, COALESCE(target_id, peer_id))"},
      {Index("idx_bgpls_policy_identity"),
       "UNIQUE USING btree (nlri_hash, COALESCE(target_id, peer_id), policy_source, path_id)"},
      {Index("idx_bgpls_link_as"), "USING btree (as_id)"},
      {Index("idx_bgpls_prefix_target"), "USING btree (target_id)"},
      {Index("idx_bgpls_policy_peer"), "USING btree (peer_id)"},
      // The SRv6 SID table carries the node table's indexes under generated names.
      {IndexDefs("bgpls_srv6_sid"),
       "UNIQUE USING btree (id) | UNIQUE USING btree (nlri_hash, COALESCE(target_id, peer_id)) | "
       "USING btree (as_id) | USING btree (peer_id) | USING btree (target_id)"},
      {"SELECT (" + Checks("bgpls_srv6_sid") + ") = (" + Checks("bgpls_node") + ")", "t"},
      {KeysByDefinition("eigrp_route_snapshot"),
       "p:PRIMARY KEY (id) | u:UNIQUE (device_id, observed_at)"},
      {"SELECT conname FROM pg_constraint WHERE contype = 'u' AND conrelid = 'eigrp_route_snapshot'::regclass",
       "uq_eigrp_route_snapshot_device_observed"},
      {"SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'eigrp_route_snapshot'",
       "fillfactor=80"},
      {KeysByDefinition("srv6_observation"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | p:PRIMARY KEY (area_id, device_id)"},
      {KeysByDefinition("srv6_locator"),
       "f:FOREIGN KEY (area_id, device_id) REFERENCES srv6_observation(area_id, device_id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (area_id, device_id, locator, mtid, algorithm)"},
      {Index("idx_srv6_locator_containment"), "USING gist (locator inet_ops)"},
  };
  // The answers are compared as text, so a true comparison is written as t, the way the server
  // prints a boolean.
  ExpectAnswers(checks);
}

// Runs statements against one valid row per table and checks the SQLSTATE of the refused ones:
// 23505 is a unique violation, 23514 a check violation and 23503 a foreign key violation. The code
// shows which kind of rule stopped the statement, so a case cannot pass because some other kind of
// constraint fired first. Allowed values stand beside refused ones where a limit matters, such as
// NLRI type 4 next to 5.
TEST_F(Schema151To200Test, ChecksAndKeysAcceptTheirValuesAndRefuseOthers) {
  MigrateTo(0);
  // The parents come first, because the rows of kRows refer to the AS, the area, the device, the
  // BMP target and the peer made here.
  Exec(kHierarchy);
  // These rows are what the UPDATE cases act on. An UPDATE that meets no row succeeds without
  // testing any check, so a table left empty here would turn its refusals into unexpected
  // successes. Within kRows the order matters as well: bgpls_peer goes before the link and prefix
  // rows it reports, and srv6_observation before its locator.
  Exec(kRows);
  // Limits are probed just past the edge: 4294967296 is 2^32, one above the largest 32-bit AS
  // number or path ID, and a policy hash of 31 bytes is one short of the 32 in kRows. The three
  // snapshot times are equal in kRows, which shows that equality is allowed, and a shift of one
  // second then breaks the order walk, observed, confirmed, covered. Hash bytes in INSERT cases
  // must repeat those of kRows exactly to meet the unique index. The last locator case uses $DEV2,
  // a real device without an observation, so only the composite foreign key can refuse it.
  const StatementCase cases[] = {
      {"route in a second VRF", "INSERT INTO eigrp_route (device_id, as_number, dest_prefix, vrf_name) "
                                "VALUES ($DEV1, 100, '10.1.0.0/24', 'red')", ""},
      {"route repeated", "INSERT INTO eigrp_route (device_id, as_number, dest_prefix) VALUES ($DEV1, 100, '10.1.0.0/24')",
       "23505"},
      {"route AS above 32 bits", "UPDATE eigrp_route SET as_number = 4294967296", "23514"},
      {"route family outside the list", "UPDATE eigrp_route SET address_family = 'ipv5'", "23514"},
      {"route source outside the list", "UPDATE eigrp_route SET source = 'bmp'", "23514"},
      {"second open suppression of a kind",
       "INSERT INTO bgp_history_suppression (bmp_target_id, as_id, kind, started_at) VALUES ($TARGET, $AS, 'rib', NOW())",
       "23505"},
      {"open suppression of the other kind",
       "INSERT INTO bgp_history_suppression (bmp_target_id, as_id, kind, started_at) "
       "VALUES ($TARGET, $AS, 'best_path', NOW())", ""},
      {"suppression kind outside the list", "UPDATE bgp_history_suppression SET kind = 'peer'", "23514"},
      {"peer port 0", "UPDATE bgpls_peer SET peer_port = 0", "23514"},
      {"peer port 65535", "UPDATE bgpls_peer SET peer_port = 65535", ""},
      {"peer remote AS 0", "UPDATE bgpls_peer SET remote_as = 0", "23514"},
      {"peer local AS 2^32", "UPDATE bgpls_peer SET local_as = 4294967296", "23514"},
      {"peer hold time 0", "UPDATE bgpls_peer SET hold_time = 0", ""},
      {"peer hold time 2", "UPDATE bgpls_peer SET hold_time = 2", "23514"},
      {"peer state established", "UPDATE bgpls_peer SET state = 'established'", ""},
      {"peer state outside the list", "UPDATE bgpls_peer SET state = 'up'", "23514"},
      {"second peer at one address of one AS",
       "INSERT INTO bgpls_peer (as_id, name, peer_address, remote_as, local_as) VALUES ($AS, 'ls2', '10.0.0.9', 65, 65)",
       "23505"},
      {"node with both reporters", "UPDATE bgpls_node SET peer_id = $LSPEER", "23514"},
      {"link with no reporter", "UPDATE bgpls_link SET peer_id = NULL", "23514"},
      {"node router kind outside the list", "UPDATE bgpls_node SET router_kind = 'switch'", "23514"},
      {"link remote router kind pseudonode", "UPDATE bgpls_link SET remote_router_kind = 'pseudonode'", ""},
      {"prefix NLRI type 4", "UPDATE bgpls_prefix SET nlri_type = 4", ""},
      {"prefix NLRI type 5", "UPDATE bgpls_prefix SET nlri_type = 5", "23514"},
      {"same object from a second reporter",
       "INSERT INTO bgpls_node (as_id, peer_id, nlri_hash, nlri_raw, protocol_id, identifier) "
       "VALUES ($AS, $LSPEER, '\\x01', '\\x01', 2, 0)", ""},
      {"same object from the same reporter",
       "INSERT INTO bgpls_node (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier) "
       "VALUES ($AS, $TARGET, '\\x01', '\\x01', 2, 0)", "23505"},
      {"policy hash of 31 bytes", "UPDATE bgpls_policy SET nlri_hash = decode(repeat('ab', 31), 'hex')", "23514"},
      {"policy protocol 2", "UPDATE bgpls_policy SET protocol_id = 2", "23514"},
      {"policy path ID above 32 bits", "UPDATE bgpls_policy SET path_id = 4294967296", "23514"},
      {"policy candidate of another path ID",
       "INSERT INTO bgpls_policy (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier, path_id, policy) "
       "VALUES ($AS, $TARGET, decode(repeat('ab', 32), 'hex'), '\\x05', 9, 0, 1, '{}')", ""},
      {"policy candidate repeated",
       "INSERT INTO bgpls_policy (as_id, target_id, nlri_hash, nlri_raw, protocol_id, identifier, policy) "
       "VALUES ($AS, $TARGET, decode(repeat('ab', 32), 'hex'), '\\x05', 9, 0, '{}')", "23505"},
      {"SRv6 SID with both reporters", "UPDATE bgpls_srv6_sid SET peer_id = $LSPEER", "23514"},
      {"SRv6 SID of an unknown target", "UPDATE bgpls_srv6_sid SET target_id = gen_random_uuid()", "23503"},
      {"snapshot hash of 16 bytes", "UPDATE eigrp_route_snapshot SET content_hash = decode(repeat('00', 16), 'hex')",
       "23514"},
      {"snapshot with no area", "UPDATE eigrp_route_snapshot SET scope_area_ids = '{}'", "23514"},
      {"snapshot with a negative count", "UPDATE eigrp_route_snapshot SET route_count = -1", "23514"},
      {"snapshot walk after observation", "UPDATE eigrp_route_snapshot SET walk_started_at = observed_at + "
                                          "INTERVAL '1 second'", "23514"},
      {"snapshot confirmed before observed", "UPDATE eigrp_route_snapshot SET last_confirmed_at = observed_at - "
                                             "INTERVAL '1 second'", "23514"},
      {"snapshot lease before confirmation", "UPDATE eigrp_route_snapshot SET coverage_until = last_confirmed_at - "
                                             "INTERVAL '1 second'", "23514"},
      {"second snapshot at one instant",
       "INSERT INTO eigrp_route_snapshot (device_id, walk_started_at, observed_at, last_confirmed_at, coverage_until, "
       "content_hash, route_count, scope_area_ids, route_data) SELECT device_id, walk_started_at, observed_at, "
       "last_confirmed_at, coverage_until, content_hash, 1, scope_area_ids, route_data FROM eigrp_route_snapshot",
       "23505"},
      {"IPv4 locator", "UPDATE srv6_locator SET locator = '10.0.0.0/8'", "23514"},
      {"locator MT ID 4096", "UPDATE srv6_locator SET mtid = 4096", "23514"},
      {"locator algorithm 256", "UPDATE srv6_locator SET algorithm = 256", "23514"},
      {"locator without observation",
       "INSERT INTO srv6_locator (area_id, device_id, locator, mtid, algorithm, flags) "
       "VALUES ($AREA, $DEV2, 'fc00:0:2::/48', 0, 0, 0)", "23503"},
  };
  ExpectSqlStates(cases);
}

// Deletes one parent at a time and counts what is left, which shows the cascade, set-null and
// no-key choices at work on real rows and not just in the catalog text. The expected counts come
// from kRows, where each table has a single row, so adding a row there changes the numbers here.
TEST_F(Schema151To200Test, DeletesFollowTheForeignKeys) {
  // The actions are tested as they stand after the last version, so a constraint replaced by a
  // later migration counts in its final form.
  MigrateTo(0);
  // Every row that the cases delete, apart from the BGP-LS peer and the observation, is made here.
  Exec(kHierarchy);
  // One row in each table gives the zeros below a meaning: without a row to lose, a count of 0
  // would hold even if the key did not cascade.
  Exec(kRows);
  // Who reported a row decides its fate. In kRows the node, policy and SID come from $TARGET, the
  // link and prefix from $LSPEER. Deleting the BGP-LS peer therefore gives 1,0,0 for node, link
  // and prefix, and deleting the BMP target empties the first group but leaves the link. Deleting
  // $DEV1 reaches the locator in two steps, through srv6_observation, while the route snapshot
  // stays. The tombstone has the ID of $AREA but no key to it; kRows wrote it, so the count of 1
  // shows that it survives the delete, not that the delete creates it.
  const ActionCase cases[] = {
      {"a deleted routing domain leaves its BGP-LS peers unplaced", "DELETE FROM routing_domain",
       "SELECT count(*) FROM bgpls_peer WHERE routing_domain_id IS NULL", "1"},
      {"a deleted AS takes peers, staging rows, ROAs and episodes",
       "DELETE FROM autonomous_system",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgpls_peer), (SELECT count(*) FROM bgpls_node), "
       "(SELECT count(*) FROM bgpls_link), (SELECT count(*) FROM bgpls_policy), "
       "(SELECT count(*) FROM bgpls_srv6_sid), (SELECT count(*) FROM bgp_roa), "
       "(SELECT count(*) FROM bgp_history_suppression))",
       "0,0,0,0,0,0,0"},
      {"a deleted BGP-LS peer takes only its own staging rows", "DELETE FROM bgpls_peer",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgpls_node), (SELECT count(*) FROM bgpls_link), "
       "(SELECT count(*) FROM bgpls_prefix))",
       "1,0,0"},
      {"a deleted BMP target takes its staging rows and episodes", "DELETE FROM bmp_target",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgpls_node), (SELECT count(*) FROM bgpls_policy), "
       "(SELECT count(*) FROM bgpls_srv6_sid), (SELECT count(*) FROM bgp_history_suppression), "
       "(SELECT count(*) FROM bgpls_link))",
       "0,0,0,0,1"},
      {"a deleted peer takes its statistics samples", "DELETE FROM bgp_peer",
       "SELECT count(*) FROM bgp_peer_stat_history", "0"},
      {"a deleted device takes its routes and observations but not its history", "DELETE FROM device WHERE id = $DEV1",
       "SELECT concat_ws(',', (SELECT count(*) FROM eigrp_route), (SELECT count(*) FROM srv6_observation), "
       "(SELECT count(*) FROM srv6_locator), (SELECT count(*) FROM eigrp_route_snapshot))",
       "0,0,0,1"},
      {"a deleted observation takes its locators", "DELETE FROM srv6_observation",
       "SELECT count(*) FROM srv6_locator", "0"},
      {"a deleted area leaves its tombstone", "DELETE FROM area", "SELECT count(*) FROM deleted_area", "1"},
  };
  // The expected counts hold only when every action starts from the same full set of rows. After
  // the AS is deleted no node is left, yet the next case expects one node to remain, so the cases
  // cannot be run one after another on the same data without undoing each action.
  ExpectAfterActions(cases);
}

// Rows of a database at version 150 that the repairs of 157 to 182 must change or keep.
const char* const kAt150 = R"SQL(
INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id, bgpls_exceeded, bgpls_refusal_reason,
                        bgpls_dump_session)
    VALUES ($TARGET2, 'r2', '10.0.0.2', $AS, $RD, TRUE, 'dump completion not observed', 5);
UPDATE bmp_target SET bgpls_exceeded = TRUE WHERE id = $TARGET;
INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, state, source, prefixes_received, last_seen)
    VALUES ($PEER2, $DEV1, $AS, '192.0.2.2', 65002, 'down', 'snmp', 0, '2024-06-01Z');
INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_device_id, remote_chassis_id, remote_port_id, protocol)
    VALUES ($DEV1, 'hairpin', $DEV1, 'c1', 'p', 'lldp'), ($DEV1, 'uplink', $DEV2, 'c2', 'p', 'lldp');
INSERT INTO interface (id, device_id, ip_address, area_id) VALUES ($IF1, $DEV1, '10.0.12.1', $AREA);
INSERT INTO interface (id, device_id, ip_address, area_id) VALUES ($IF2, $DEV1, '10.0.13.1', $AREA);
INSERT INTO interface (id, device_id, ip_address, area_id, source)
    VALUES ($BGPIF1, $DEV1, '10.0.12.1', NULL, 'bgp'), ($BGPIF2, $DEV1, '192.0.2.101', NULL, 'bgp');
INSERT INTO interface_stats_latest (interface_id, device_id, if_index, speed_mbps, in_rate_bps, out_rate_bps,
                                    utilization_pct, in_octets)
    VALUES ($IF1, $DEV1, 1, 100, 5e9, 1, 100, 42), ($IF2, $DEV1, 2, 0, 1e12, 1, NULL, 43);
INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, max_in_bps, avg_in_bps)
    VALUES ($IF1, $DEV1, '2024-01-01Z', 50, 20000000000000, 7), ($IF2, $DEV1, '2024-01-01Z', 50, 1000, 7);
INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, valid_from,
                              valid_to, bmp_target_id)
    VALUES ($DEV1, $AS, '192.0.2.1', 65001, 'ebgp', 'ipv4', 'up', '1970-01-01Z', NULL, $TARGET),
           ($DEV1, $AS, '192.0.2.1', 65001, 'ebgp', 'ipv4', 'down', '1999-01-01Z', '2024-01-01Z', $TARGET),
           ($DEV1, $AS, '192.0.2.1', 65001, 'ebgp', 'ipv4', 'down', '1970-01-01Z', '1970-01-01Z', $TARGET),
           ($DEV1, $AS, '192.0.2.2', 65002, 'ebgp', 'ipv4', 'up', '2024-02-01Z', NULL, NULL),
           ($DEV1, $AS, '192.0.2.9', 65009, 'ebgp', 'ipv4', 'up', '2024-03-01Z', NULL, NULL);
INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, as_path, source, device_id)
    VALUES ($AS, $RD, '203.0.113.0/24', '192.0.2.1', '65001 65 65002', 'inferred', $DEV1),
           ($AS, $RD, '203.0.114.0/24', '192.0.2.1', '65001 6500', 'inferred', $DEV1),
           ($AS, $RD, '203.0.115.0/24', '192.0.2.1', '65', 'loc_rib', $DEV1);
INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, is_best)
    VALUES ($PEER1, '203.0.113.0/24', '192.0.2.1', '{65} 1', TRUE), ($PEER1, '203.0.114.0/24', '192.0.2.1', '650', TRUE);
INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, source, change_hash,
                                   valid_from, as_path_asns)
    VALUES ($AS, $RD, '203.0.113.0/24', $DEV1, '192.0.2.1', 'inferred', 1, '2024-01-01Z', '{65001,65,65002}'),
           ($AS, $RD, '203.0.114.0/24', $DEV1, '192.0.2.1', 'inferred', 1, '2024-01-01Z', '{65001,6500}');
INSERT INTO stub_network (id, network, device_id, area_id)
    VALUES ($STUB1, '10.9.0.0/24', $DEV1, $AREA), ($STUB2, '10.9.0.0/24', $DEV2, $AREA);
INSERT INTO topology_event (area_id, event_type, entity_type, router_id, detail)
    VALUES ($AREA, 'stub_added', 'stub_network', '10.0.0.1', '{"network": "10.9.0.0/24"}'),
           ($AREA, 'stub_added', 'stub_network', '0000.0000.0002', '{"network": "10.9.0.0/24"}'),
           ($AREA, 'stub_added', 'stub_network', '10.0.0.1', '{"network": "not a prefix"}'),
           ($AREA, 'stub_added', 'stub_network', '10.0.0.1', '{"network": "10.8.0.0/24"}');
)SQL";

// Rows of version 156 (eigrp_route exists) for the EIGRP repairs of 168 and 181.
const char* const kAt156 = R"SQL(
INSERT INTO eigrp_route (device_id, as_number, dest_prefix, next_hop, installed, alt_next_hops, fdistance, successors)
    VALUES ($DEV1, 100, '10.1.0.0/24', '0.0.0.0', TRUE, '[]', 4294967295, 1),
           ($DEV1, 100, '10.2.0.0/24', '10.0.12.2', TRUE, '[{"ip": "10.0.12.2"}]', 300, 0),
           ($DEV1, 100, '10.3.0.0/24', '10.0.12.2', FALSE, '[]', 300, 1);
)SQL";

// Rows of version 185 (bgpls_peer exists) for the reporter repairs of 186 to 190.
const char* const kAt185 = R"SQL(
INSERT INTO bgpls_peer (as_id, name, peer_address, remote_as, local_as, bgpls_exceeded, bgpls_dump_session)
    VALUES ($AS, 'ls1', '10.0.0.9', 65, 65, TRUE, 77);
)SQL";

// Stops the migration at three versions to plant rows in the state the repairs are meant for, then
// runs on to the end and reads the result. Each batch has to go in after its tables exist and
// before the repairs that act on it. Beside the rows to be changed stand near misses that must
// stay as they are, so a repair with too wide a condition fails here just as one that does
// nothing. A new repair needs both kinds of row, in the batch of the right version.
TEST_F(Schema151To200Test, RepairsChangeOnlyWhatTheyMeanTo) {
  // The last version before the range under test. Rows written here are seen by every repair from
  // 157 on.
  MigrateTo(150);
  // The same hierarchy is used here at version 150 and in the other tests at the newest version,
  // so it may name only tables and columns that exist in both. $PEER1 gets its first_seen of
  // 2023-01-01 here, which the session history repair later uses as a start date.
  Exec(kHierarchy);
  // The AS of the hierarchy is 65, and the paths test that it is matched as a whole number: '65001
  // 65 65002' and the set '{65} 1' loop through it, while '65001 6500' and '650' only share its
  // digits. The path '65' from loc_rib is kept because only inferred paths are removed. For rates,
  // $IF1 reports 5e9 bit/s on a 100 Mbit/s link, which is impossible, while $IF2 has speed 0, so
  // its 1e12 has nothing to be measured against and stays.
  Exec(kAt150);
  // At 156 eigrp_route exists, but the repairs of 168 and 181 have not run. Writing the EIGRP rows
  // any later would put them behind the first of these repairs.
  MigrateTo(156);
  Exec(kAt156);
  MigrateTo(185);
  // Written before the versions 186 to 190 that complete it. The row has no routing domain, no
  // refusal reason and only a dump session. Since its AS has a single domain, it ends up in $RD,
  // its unexplained latch reads budget, and session 77 is taken over as the active one.
  Exec(kAt185);
  // Runs the remaining versions, the reporter repairs among them, so the queries below see the
  // final schema and may use columns that did not exist when the rows were written.
  MigrateTo(0);
  // Confirms that the staged runs together reached the newest embedded version. If they stopped
  // short, the cases below would look like faulty repairs when the repairs had simply not run. The
  // number is turned into a string because query answers are compared as text.
  EXPECT_EQ(One("SELECT version FROM schema_migrations"), std::to_string(EmbeddedMigrations()->Latest()));

  // One repair to verify: a label for the failure message, a query that folds the relevant rows
  // into one string, and that string. Folding whole tables means that a row lost or left over by a
  // repair shows up as well as a wrong value.
  struct Case {
    const char* what;
    const char* query;
    const char* expected;
  };
  // concat_ws leaves out NULLs together with their separator, so a cleared value simply vanishes:
  // 1/42 is interface 1 with its rate and utilisation gone. An empty string is kept, hence the
  // double slash in r2/f//5, where the reason is empty but not NULL. Booleans print as t or f
  // inside concat_ws, but as true or false when joined with the || operator. Each aggregate has
  // its own ORDER BY, since row order is otherwise undefined, and dates are converted to UTC so
  // that the session's time zone cannot shift them by a day.
  const Case cases[] = {
      {"a self-resolved neighbour is unresolved, the other kept",
       "SELECT string_agg(local_port_name || '=' || COALESCE(remote_device_id::text, '-'), ',' "
       "ORDER BY local_port_name) "
       "FROM l2_neighbor",
       "hairpin=-,uplink=15100000-0000-0000-0000-0000000000d2"},
      {"rates above the speed are cleared, counters and plausible rates kept",
       "SELECT string_agg(concat_ws('/', if_index, in_rate_bps, utilization_pct, in_octets), ',' ORDER BY if_index) "
       "FROM interface_stats_latest",
       "1/42,2/1000000000000/43"},
      {"bucket rates no link carries are cleared, utilisation kept",
       "SELECT string_agg(concat_ws('/', max_in_bps, avg_in_bps, max_util), ',' ORDER BY max_in_bps NULLS FIRST) "
       "FROM utilization_history",
       "50,1000/7/50"},
      {"session history: backfilled start, closed orphan, closed down session, repaired bogus start",
       "SELECT string_agg(concat_ws('/', host(peer_ip), state, to_char(valid_from AT TIME ZONE 'UTC', 'YYYY-MM-DD'), "
       "COALESCE(to_char(valid_to AT TIME ZONE 'UTC', 'YYYY-MM-DD'), 'open'), origin), ',' "
       "ORDER BY peer_ip, valid_from, state DESC) FROM bgp_peer_history WHERE host(peer_ip) <> '192.0.2.9'",
       "192.0.2.1/up/2023-01-01/open/backfill,192.0.2.1/down/2023-01-01/2024-01-01/reconcile,"
       "192.0.2.2/up/2024-02-01/2024-06-01/reconcile"},
      {"an orphan open session interval is closed now",
       "SELECT concat_ws('/', origin, valid_to > NOW() - INTERVAL '1 hour') FROM bgp_peer_history "
       "WHERE host(peer_ip) = '192.0.2.9'",
       "reconcile/t"},
      {"a BGP row shadowing an IGP interface goes, the others stay",
       "SELECT string_agg(host(ip_address) || ':' || COALESCE(area_id::text, 'none'), ',' ORDER BY ip_address, area_id) "
       "FROM interface",
       "10.0.12.1:15100000-0000-0000-0000-000000000005,10.0.13.1:15100000-0000-0000-0000-000000000005,"
       "192.0.2.101:none"},
      {"connected routes lose installed and the RIB set, the saturated or successor-less distance goes",
       "SELECT string_agg(concat_ws('/', dest_prefix, COALESCE(installed::text, '-'), COALESCE(alt_next_hops::text, '-'), "
       "COALESCE(fdistance::text, '-')), ',' ORDER BY dest_prefix) FROM eigrp_route",
       "10.1.0.0/24/-/-/-,10.2.0.0/24/true/[{\"ip\": \"10.0.12.2\"}]/-,10.3.0.0/24/false/[]/300"},
      {"only the inferred path looping through its own AS goes",
       "SELECT string_agg(prefix::text || ':' || source, ',' ORDER BY prefix) FROM bgp_best_path",
       "203.0.114.0/24:inferred,203.0.115.0/24:loc_rib"},
      {"only the looping received path loses its best mark",
       "SELECT string_agg(prefix::text || ':' || is_best, ',' ORDER BY prefix) FROM bgp_rib_entry",
       "203.0.113.0/24:false,203.0.114.0/24:true"},
      {"only the looping best-path interval is closed",
       "SELECT string_agg(prefix::text || ':' || (valid_to IS NULL), ',' ORDER BY prefix) FROM bgp_best_path_history",
       "203.0.113.0/24:false,203.0.114.0/24:true"},
      {"stub events get their stub by router ID or system ID, the unmatched stay empty",
       "SELECT string_agg(router_id || ' ' || (detail->>'network') || '=' || COALESCE(entity_id::text, '-'), ',' "
       "ORDER BY router_id, detail->>'network') FROM topology_event",
       "0000.0000.0002 10.9.0.0/24=15100000-0000-0000-0000-0000000000f2,10.0.0.1 10.8.0.0/24=-,"
       "10.0.0.1 10.9.0.0/24=15100000-0000-0000-0000-0000000000f1,10.0.0.1 not a prefix=-"},
      {"SNMP prefix counts become unmeasured, BMP ones stay",
       "SELECT string_agg(source || '=' || COALESCE(prefixes_received::text, '-'), ',' ORDER BY source) FROM bgp_peer",
       "bmp=5,snmp=-"},
      {"latches: an unexplained one reads budget, an unobserved completion is cleared, sessions move up",
       "SELECT string_agg(concat_ws('/', name, bgpls_exceeded, bgpls_refusal_reason, bgpls_active_session), ',' "
       "ORDER BY name) FROM bmp_target",
       "r1/t/budget/0,r2/f//5"},
      {"a BGP-LS peer of a one-domain AS is placed there, with its latch reason and session",
       "SELECT concat_ws('/', routing_domain_id, bgpls_refusal_reason, bgpls_active_session) FROM bgpls_peer",
       "15100000-0000-0000-0000-000000000003/budget/77"},
  };
  // All cases read the same final state and change nothing, so their order does not matter and a
  // new one can go anywhere in the array.
  for (const auto& c : cases) {
    // A non-fatal check, so one broken repair does not hide the results of the others; the label
    // tells which one failed.
    EXPECT_EQ(One(c.query), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace lantix::store
