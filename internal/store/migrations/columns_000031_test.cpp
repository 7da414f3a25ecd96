// The tables, keys and seeds of migration versions 31 to 90, checked on a database
// built by the full migration run (so later versions must leave them as they are).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

// The shared fixture, records and comparisons of schema_test_support.h.
using namespace schematest;  // NOLINT(google-build-using-namespace)

// Fixed IDs of the rows every test starts from.
const IdMap kIds = {
    {"$USER", "11111111-1111-1111-1111-111111111111"},    {"$NET", "22222222-2222-2222-2222-222222222222"},
    {"$AREA", "66666666-6666-6666-6666-666666666666"},    {"$DEV1", "77777777-7777-7777-7777-777777777771"},
    {"$DEV2", "77777777-7777-7777-7777-777777777772"},    {"$IFACE", "88888888-8888-8888-8888-888888888888"},
    {"$PROFILE", "99999999-9999-9999-9999-999999999999"}, {"$RULE", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"},
    {"$PACK", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},    {"$INCIDENT", "cccccccc-cccc-cccc-cccc-cccccccccccc"},
};

// One row of each table these versions create, and the hierarchy they hang from.
const char* const kFixture = R"SQL(
INSERT INTO app_user (id, username, password_hash, role) VALUES ($USER, 'alice', '!', 'operator');
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ('33333333-3333-3333-3333-333333333333', $NET, 65000);
INSERT INTO routing_domain (id, as_id, name)
    VALUES ('44444444-4444-4444-4444-444444444444', '33333333-3333-3333-3333-333333333333', 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id)
    VALUES ('55555555-5555-5555-5555-555555555555', '44444444-4444-4444-4444-444444444444', 'ospfv2', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AREA, '55555555-5555-5555-5555-555555555555', '0.0.0.0');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1'), ($DEV2, '10.0.0.2');
INSERT INTO interface (id, device_id, name, ip_address, area_id) VALUES ($IFACE, $DEV1, 'eth0', '10.1.1.1', $AREA);
INSERT INTO snmp_credential_profile (id, name, version) VALUES ($PROFILE, 'lab-v2c', 'v2c');
UPDATE network SET snmp_credential_profile_id = $PROFILE, snmp_fallback_credential_profile_id = $PROFILE,
                   l2_credential_profile_id = $PROFILE, l2_fallback_credential_profile_id = $PROFILE;
INSERT INTO snmp_target (device_id, hostname, credential_profile_id) VALUES ($DEV1, '10.0.0.1', $PROFILE);
INSERT INTO alert_rule (id, name, event_type, scope_id, created_by)
    VALUES ($RULE, 'flaps', 'link_down', '00000000-0000-0000-0000-000000000000', $USER);
INSERT INTO alert_suppression (rule_id, entity_key, created_by) VALUES ($RULE, 'r1', $USER);
INSERT INTO topology_incident (id, area_id, root_cause_type, summary, first_event_at, last_event_at)
    VALUES ($INCIDENT, $AREA, 'link_down', 'link down', NOW(), NOW());
INSERT INTO topology_incident_event (incident_id, event_id) VALUES ($INCIDENT, gen_random_uuid());
INSERT INTO maintenance_window (name, start_time, end_time, created_by)
    VALUES ('upgrade', NOW(), NOW() + INTERVAL '1 hour', $USER);
INSERT INTO audit_log (user_id, username, action, entity_type) VALUES ($USER, 'alice', 'login', 'auth');
INSERT INTO user_session (user_id, ip_address) VALUES ($USER, '192.0.2.1');
INSERT INTO icon_pack (id, name, created_by) VALUES ($PACK, 'stencils', $USER);
INSERT INTO icon_pack_icon (pack_id, name, svg_data, width, height) VALUES ($PACK, 'router', '<svg/>', 32, 32);
INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_device_id, remote_chassis_id, remote_port_id,
                         protocol, network_id)
    VALUES ($DEV1, 'Gi0/1', $DEV2, 'aa:bb:cc:00:00:02', 'Gi0/2', 'lldp', $NET);
INSERT INTO l2_discovered_neighbor (chassis_id, discovered_from, protocol, network_id)
    VALUES ('aa:bb:cc:00:00:03', $DEV1, 'cdp', $NET);
INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name) VALUES ($USER, 'network', $NET, 'cut core');
INSERT INTO ssh_known_host (host, key_type, public_key, fingerprint) VALUES ('r1', 'ssh-ed25519', '\x00', 'SHA256:x');
INSERT INTO login_attempt (username) VALUES ('alice');
INSERT INTO lsdb_header (area_id, lsa_type, ls_id, adv_router, seq_number, ls_age, checksum)
    VALUES ($AREA, 1, '10.0.0.1', '10.0.0.1', -2147483647, 1, 0);
INSERT INTO isis_lsp_header (area_id, system_id, pseudonode_id, fragment, seq_number, remaining_lifetime, checksum)
    VALUES ($AREA, '0100.0000.0001', 0, 0, 1, 1200, 0);
INSERT INTO utilization_history (interface_id, device_id, bucket_time) VALUES ($IFACE, $DEV1, date_trunc('hour', NOW()));
)SQL";

// Binds the shared schema fixture to this file's IDs and seed rows, so every test below starts
// from the same small network: one row in each table these versions create, and two devices.
// Several expected answers are plain row counts that lean on this. A second row added to kFixture
// for a counted table changes the "1" expected in the refusal test and may change the answers of
// the delete test too.
class Schema31To90Test : public schematest::SchemaTest {
 protected:
  // Each $NAME used in kFixture, or in a statement or query below, needs its entry in kIds. The
  // seed statements run parents first, because a row can only point at one that exists: user and
  // network, then the routing hierarchy down to the area, then devices and the interface. The
  // network row is inserted before the credential profile, which is why its four profile columns
  // are filled by a separate UPDATE once $PROFILE exists.
  Schema31To90Test() : SchemaTest("columns31", kIds, kFixture) {}
};

// Every column of the tables these versions create, in table order.
const Column kColumns[] = {
    {"topology_incident", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"topology_incident", "area_id", "uuid", false, 0, nullptr},
    {"topology_incident", "status", "text", false, 0, "'active'::text"},
    {"topology_incident", "severity", "text", false, 0, "'warning'::text"},
    {"topology_incident", "root_cause_type", "text", false, 0, nullptr},
    {"topology_incident", "root_cause_id", "text", true, 0, nullptr},
    {"topology_incident", "summary", "text", false, 0, nullptr},
    {"topology_incident", "event_count", "integer", false, 0, "0"},
    {"topology_incident", "first_event_at", kTz, false, 0, nullptr},
    {"topology_incident", "last_event_at", kTz, false, 0, nullptr},
    {"topology_incident", "resolved_at", kTz, true, 0, nullptr},
    {"topology_incident", "acknowledged_at", kTz, true, 0, nullptr},
    {"topology_incident", "acknowledged_by", "uuid", true, 0, nullptr},
    {"topology_incident", "detail", "jsonb", false, 0, "'{}'::jsonb"},
    {"topology_incident", "created_at", kTz, false, 0, "now()"},
    {"topology_incident_event", "incident_id", "uuid", false, 0, nullptr},
    {"topology_incident_event", "event_id", "uuid", false, 0, nullptr},

    {"maintenance_window", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"maintenance_window", "name", kVarchar, false, 255, nullptr},
    {"maintenance_window", "description", "text", true, 0, nullptr},
    {"maintenance_window", "scope_type", kVarchar, false, 50, "'global'::character varying"},
    {"maintenance_window", "scope_id", "uuid", true, 0, nullptr},
    {"maintenance_window", "start_time", kTz, false, 0, nullptr},
    {"maintenance_window", "end_time", kTz, false, 0, nullptr},
    {"maintenance_window", "recurring", "boolean", false, 0, "false"},
    {"maintenance_window", "recurrence", "jsonb", true, 0, nullptr},
    {"maintenance_window", "created_by", "uuid", true, 0, nullptr},
    {"maintenance_window", "created_at", kTz, false, 0, "now()"},
    {"maintenance_window", "updated_at", kTz, false, 0, "now()"},

    {"audit_log", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"audit_log", "user_id", "uuid", true, 0, nullptr},
    {"audit_log", "username", kVarchar, false, 255, nullptr},
    {"audit_log", "action", kVarchar, false, 50, nullptr},
    {"audit_log", "entity_type", kVarchar, false, 50, nullptr},
    {"audit_log", "entity_id", kVarchar, true, 255, nullptr},
    {"audit_log", "detail", "jsonb", true, 0, nullptr},
    {"audit_log", "ip_address", "inet", true, 0, nullptr},
    {"audit_log", "created_at", kTz, false, 0, "now()"},

    {"user_session", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"user_session", "user_id", "uuid", false, 0, nullptr},
    {"user_session", "ip_address", "inet", true, 0, nullptr},
    {"user_session", "user_agent", "text", true, 0, nullptr},
    {"user_session", "created_at", kTz, false, 0, "now()"},
    {"user_session", "last_seen", kTz, false, 0, "now()"},
    {"user_session", "revoked", "boolean", false, 0, "false"},
    {"user_session", "revoked_at", kTz, true, 0, nullptr},
    {"user_session", "auth_provider", kVarchar, true, 100, nullptr},

    {"utilization_history", "interface_id", "uuid", false, 0, nullptr},
    {"utilization_history", "device_id", "uuid", false, 0, nullptr},
    {"utilization_history", "bucket_time", kTz, false, 0, nullptr},
    {"utilization_history", "max_util", "double precision", false, 0, "0"},
    {"utilization_history", "avg_util", "double precision", false, 0, "0"},
    {"utilization_history", "samples", "integer", false, 0, "0"},
    {"utilization_history", "max_in_bps", "bigint", true, 0, nullptr},
    {"utilization_history", "avg_in_bps", "bigint", true, 0, nullptr},
    {"utilization_history", "max_out_bps", "bigint", true, 0, nullptr},
    {"utilization_history", "avg_out_bps", "bigint", true, 0, nullptr},
    {"utilization_history", "in_errors_total", "bigint", true, 0, nullptr},
    {"utilization_history", "out_errors_total", "bigint", true, 0, nullptr},

    {"snmp_credential_profile", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"snmp_credential_profile", "name", kVarchar, false, 255, nullptr},
    {"snmp_credential_profile", "description", "text", true, 0, nullptr},
    {"snmp_credential_profile", "version", kVarchar, false, 5, nullptr},
    {"snmp_credential_profile", "community", kVarchar, true, 255, nullptr},
    {"snmp_credential_profile", "v3_user", kVarchar, true, 255, nullptr},
    {"snmp_credential_profile", "v3_auth_proto", kVarchar, true, 10, nullptr},
    {"snmp_credential_profile", "v3_auth_pass", kVarchar, true, 255, nullptr},
    {"snmp_credential_profile", "v3_priv_proto", kVarchar, true, 10, nullptr},
    {"snmp_credential_profile", "v3_priv_pass", kVarchar, true, 255, nullptr},
    {"snmp_credential_profile", "is_default_l2", "boolean", false, 0, "false"},
    {"snmp_credential_profile", "created_at", kTz, false, 0, "now()"},
    {"snmp_credential_profile", "updated_at", kTz, false, 0, "now()"},

    {"ssh_known_host", "host", "text", false, 0, nullptr},
    {"ssh_known_host", "port", "integer", false, 0, "22"},
    {"ssh_known_host", "key_type", "text", false, 0, nullptr},
    {"ssh_known_host", "public_key", "bytea", false, 0, nullptr},
    {"ssh_known_host", "fingerprint", "text", false, 0, nullptr},
    {"ssh_known_host", "first_seen", kTz, false, 0, "now()"},
    {"ssh_known_host", "last_seen", kTz, false, 0, "now()"},

    {"login_attempt", "username", kVarchar, false, 255, nullptr},
    {"login_attempt", "failure_count", "integer", false, 0, "0"},
    {"login_attempt", "locked_until", kTz, true, 0, nullptr},
    {"login_attempt", "last_attempt", kTz, false, 0, "now()"},

    {"icon_pack", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"icon_pack", "name", kVarchar, false, 100, nullptr},
    {"icon_pack", "builtin", "boolean", false, 0, "false"},
    {"icon_pack", "brand_color", kVarchar, true, 7, nullptr},
    {"icon_pack", "created_by", "uuid", true, 0, nullptr},
    {"icon_pack", "created_at", kTz, false, 0, "now()"},
    {"icon_pack_icon", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"icon_pack_icon", "pack_id", "uuid", false, 0, nullptr},
    {"icon_pack_icon", "name", kVarchar, false, 100, nullptr},
    {"icon_pack_icon", "device_type", kVarchar, true, 50, nullptr},
    {"icon_pack_icon", "svg_data", "text", false, 0, nullptr},
    {"icon_pack_icon", "width", "real", false, 0, nullptr},
    {"icon_pack_icon", "height", "real", false, 0, nullptr},

    {"lsdb_header", "area_id", "uuid", false, 0, nullptr},
    {"lsdb_header", "lsa_type", "smallint", false, 0, nullptr},
    {"lsdb_header", "ls_id", kVarchar, false, 50, nullptr},
    {"lsdb_header", "adv_router", kVarchar, false, 50, nullptr},
    {"lsdb_header", "seq_number", "bigint", false, 0, nullptr},
    {"lsdb_header", "ls_age", "smallint", false, 0, nullptr},
    {"lsdb_header", "checksum", "integer", false, 0, nullptr},
    {"lsdb_header", "options", "smallint", false, 0, "0"},
    {"lsdb_header", "collector_id", kVarchar, true, 100, nullptr},
    {"lsdb_header", "updated_at", kTz, false, 0, "now()"},
    {"lsdb_header", "first_seen", kTz, false, 0, "now()"},

    {"alert_suppression", "rule_id", "uuid", false, 0, nullptr},
    {"alert_suppression", "entity_key", "text", false, 0, nullptr},
    {"alert_suppression", "reason", "text", false, 0, "''::text"},
    {"alert_suppression", "created_by", "uuid", true, 0, nullptr},
    {"alert_suppression", "created_at", kTz, false, 0, "now()"},

    {"l2_neighbor", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"l2_neighbor", "local_device_id", "uuid", false, 0, nullptr},
    {"l2_neighbor", "local_if_index", "integer", true, 0, nullptr},
    {"l2_neighbor", "local_port_name", kVarchar, false, 255, nullptr},
    {"l2_neighbor", "remote_device_id", "uuid", true, 0, nullptr},
    {"l2_neighbor", "remote_chassis_id", kVarchar, false, 255, nullptr},
    {"l2_neighbor", "remote_port_id", kVarchar, false, 255, nullptr},
    {"l2_neighbor", "remote_port_descr", kVarchar, true, 255, nullptr},
    {"l2_neighbor", "remote_sys_name", kVarchar, true, 255, nullptr},
    {"l2_neighbor", "remote_mgmt_ip", "inet", true, 0, nullptr},
    {"l2_neighbor", "remote_capabilities", "integer", true, 0, nullptr},
    {"l2_neighbor", "remote_platform", kVarchar, true, 255, nullptr},
    {"l2_neighbor", "remote_software_version", kVarchar, true, 512, nullptr},
    {"l2_neighbor", "remote_native_vlan", "integer", true, 0, nullptr},
    {"l2_neighbor", "lag_if_name", kVarchar, true, 255, nullptr},
    {"l2_neighbor", "protocol", kVarchar, false, 10, nullptr},
    {"l2_neighbor", "network_id", "uuid", true, 0, nullptr},
    {"l2_neighbor", "hidden", "boolean", false, 0, "false"},
    {"l2_neighbor", "first_seen", kTz, false, 0, "now()"},
    {"l2_neighbor", "last_seen", kTz, false, 0, "now()"},
    {"l2_discovered_neighbor", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"l2_discovered_neighbor", "chassis_id", kVarchar, false, 255, nullptr},
    {"l2_discovered_neighbor", "sys_name", kVarchar, true, 255, nullptr},
    {"l2_discovered_neighbor", "mgmt_ip", "inet", true, 0, nullptr},
    {"l2_discovered_neighbor", "capabilities", "integer", true, 0, nullptr},
    {"l2_discovered_neighbor", "platform", kVarchar, true, 255, nullptr},
    {"l2_discovered_neighbor", "discovered_from", "uuid", false, 0, nullptr},
    {"l2_discovered_neighbor", "protocol", kVarchar, false, 10, nullptr},
    {"l2_discovered_neighbor", "network_id", "uuid", true, 0, nullptr},
    {"l2_discovered_neighbor", "reachable", "boolean", false, 0, "false"},
    {"l2_discovered_neighbor", "crawl_depth", "integer", false, 0, "0"},
    {"l2_discovered_neighbor", "last_error", "text", true, 0, nullptr},
    {"l2_discovered_neighbor", "first_seen", kTz, false, 0, "now()"},
    {"l2_discovered_neighbor", "last_seen", kTz, false, 0, "now()"},

    {"simulation_scenario", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"simulation_scenario", "user_id", "uuid", false, 0, nullptr},
    {"simulation_scenario", "scope_type", kVarchar, false, 30, nullptr},
    {"simulation_scenario", "scope_id", "uuid", false, 0, nullptr},
    {"simulation_scenario", "name", kVarchar, false, 100, nullptr},
    {"simulation_scenario", "description", "text", false, 0, "''::text"},
    {"simulation_scenario", "mutations", "jsonb", false, 0, "'[]'::jsonb"},
    {"simulation_scenario", "shared", "boolean", false, 0, "false"},
    {"simulation_scenario", "created_at", kTz, false, 0, "now()"},
    {"simulation_scenario", "updated_at", kTz, false, 0, "now()"},
    {"simulation_scenario", "context_note", "text", true, 0, nullptr},

    {"isis_lsp_header", "area_id", "uuid", false, 0, nullptr},
    {"isis_lsp_header", "system_id", kVarchar, false, 14, nullptr},
    {"isis_lsp_header", "pseudonode_id", "smallint", false, 0, nullptr},
    {"isis_lsp_header", "fragment", "smallint", false, 0, nullptr},
    {"isis_lsp_header", "seq_number", "bigint", false, 0, nullptr},
    {"isis_lsp_header", "remaining_lifetime", "integer", false, 0, nullptr},
    {"isis_lsp_header", "checksum", "integer", false, 0, nullptr},
    {"isis_lsp_header", "overload_bit", "boolean", false, 0, "false"},
    {"isis_lsp_header", "attached_bit", "boolean", false, 0, "false"},
    {"isis_lsp_header", "is_type_bits", "smallint", false, 0, "3"},
    {"isis_lsp_header", "pdu_length", "integer", true, 0, nullptr},
    {"isis_lsp_header", "first_seen", kTz, false, 0, "now()"},
    {"isis_lsp_header", "updated_at", kTz, false, 0, "now()"},
};

// Compares the column catalogue with kColumns, whose fields read as table, column, type, nullable,
// length and default. For example, user_session.auth_provider with true, 100 and nullptr is a
// nullable varchar(100) without a default. Length is 0 for types that carry none. Defaults are
// written as PostgreSQL prints them back, with the cast and in lower case, so DEFAULT 'active' on
// a text column has to be listed as 'active'::text, and NOW() as now().
TEST_F(Schema31To90Test, TablesHaveExactlyTheirColumnsInOrder) {
  // Starts empty and is filled from kColumns alone, so a table with no entry there is not among
  // the expected ones. A new table from these versions needs its full set of columns added to the
  // array, not just the interesting ones.
  ColumnsByTable expected;
  // Array order within a table is the expected column order. PostgreSQL appends a column added by
  // ALTER TABLE ... ADD COLUMN at the end, so a column that a later migration adds to one of these
  // tables belongs after that table's last entry, not next to related columns. Sorting the entries
  // by name would break the test.
  AddColumns(expected, kColumns);
  // The database has been through every migration, so this compares the final shape of each table,
  // not the shape it had when its own version ran. A later version that widens a varchar, drops a
  // NOT NULL or changes a default of these tables therefore needs its entry in kColumns changed in
  // the same step.
  ExpectColumns(expected);
}

// Compares keys, indexes, partitions and storage options with the text the server gives for them.
// In the answers for Keys, the prefix is the constraint type: f for foreign key, p for primary
// key, u for unique, in that order and joined by " | ". CHECK constraints do not show up there:
// maintenance_window refuses a window that ends at its start, yet its answer lists just f and p.
// Those rules are covered by the test of refused rows.
TEST_F(Schema31To90Test, KeysIndexesAndPartitions) {
  // Index definitions as the server prints them; the search relies on the trigram
  // expressions being exactly these.
  auto index = [](const char* name) {
    // The pattern drops everything up to " USING ", so "CREATE INDEX idx_audit_log_user ON
    // public.audit_log USING btree (user_id)" becomes "btree (user_id)". What remains is the
    // access method, the columns with their sort order, INCLUDE and the WHERE of a partial index.
    // Lost with the prefix is the word UNIQUE, so the unique index on scenario names is checked by
    // its own query against the full definition. The name is pasted into a quoted SQL literal and
    // must contain no quote.
    return std::string("SELECT regexp_replace(indexdef, '^.* USING ', '') FROM pg_indexes WHERE indexname = '") +
           name + "'";
  };
  // Each pair is a query and its expected answer. The strings are owned because index() builds its
  // query at run time and returns a temporary; a const char* into it would dangle once the list is
  // built. The queries that join several indexes sort by index name, which does not appear in the
  // answer: a new idx_ index on l2_neighbor must have its definition inserted where its name
  // sorts, not at the end. The LIKE 'idx_%' filter leaves out the indexes that back the primary
  // key and the unique constraint, already covered by Keys.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {Keys("topology_incident"), "p:PRIMARY KEY (id)"},
      {Keys("topology_incident_event"),
       "f:FOREIGN KEY (incident_id) REFERENCES topology_incident(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (incident_id, event_id)"},
      {index("idx_incident_area_time"), "btree (area_id, created_at DESC)"},
      {index("idx_incident_status"), "btree (status, created_at DESC)"},
      {index("idx_incident_event_eid"), "btree (event_id)"},
      {Keys("maintenance_window"),
       "f:FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL | p:PRIMARY KEY (id)"},
      {"SELECT conname FROM pg_constraint WHERE conrelid = 'maintenance_window'::regclass AND contype = 'f'",
       "maintenance_window_created_by_fkey"},
      {index("idx_mw_active"), "btree (start_time, end_time)"},
      {index("idx_mw_scope"), "btree (scope_type, scope_id)"},
      {Keys("audit_log"), "f:FOREIGN KEY (user_id) REFERENCES app_user(id) ON DELETE SET NULL | p:PRIMARY KEY (id)"},
      {index("idx_audit_log_created"), "btree (created_at DESC)"},
      {index("idx_audit_log_user"), "btree (user_id)"},
      {index("idx_audit_log_entity"), "btree (entity_type, entity_id)"},
      {Keys("user_session"), "f:FOREIGN KEY (user_id) REFERENCES app_user(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {index("idx_user_session_user_id"), "btree (user_id)"},
      {index("idx_user_session_last_seen"), "btree (last_seen DESC)"},
      {Keys("utilization_history"),
       "f:FOREIGN KEY (interface_id) REFERENCES interface(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (interface_id, bucket_time)"},
      {index("idx_utilization_history_bucket"), "btree (bucket_time)"},
      {index("idx_utilization_history_device"), "btree (device_id)"},
      {index("idx_utilization_history_iface_bucket"), "btree (interface_id, bucket_time) INCLUDE (max_util, avg_util)"},
      {"SELECT pg_get_partkeydef('utilization_history'::regclass)", "RANGE (bucket_time)"},
      {"SELECT pg_get_expr(c.relpartbound, c.oid) || ' ' || array_to_string(c.reloptions, ',') FROM pg_class c "
       "WHERE c.relname = 'utilization_history_default'",
       "DEFAULT autovacuum_vacuum_scale_factor=0.05,autovacuum_analyze_scale_factor=0.02"},
      // The current month (UTC) has its own partition, so fresh samples skip the default one.
      {"SELECT (tableoid::regclass::text = 'utilization_history_' || to_char(NOW() AT TIME ZONE 'UTC', 'YYYY_MM'))::text "
       "FROM utilization_history",
       "true"},
      {"SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
       "WHERE i.inhparent = 'utilization_history'::regclass AND c.relname ~ '^utilization_history_[0-9]{4}_[0-9]{2}$' "
       "AND c.reloptions @> ARRAY['autovacuum_vacuum_scale_factor=0.05', 'autovacuum_analyze_scale_factor=0.02']",
       "3"},
      {Keys("snmp_credential_profile"), "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {"SELECT string_agg(pg_get_constraintdef(oid), ' | ' ORDER BY conname) FROM pg_constraint "
       "WHERE contype = 'f' AND confrelid = 'snmp_credential_profile'::regclass",
       "FOREIGN KEY (l2_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL | "
       "FOREIGN KEY (l2_fallback_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL | "
       "FOREIGN KEY (snmp_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL | "
       "FOREIGN KEY (snmp_fallback_credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL | "
       "FOREIGN KEY (credential_profile_id) REFERENCES snmp_credential_profile(id) ON DELETE SET NULL"},
      {Keys("ssh_known_host"), "p:PRIMARY KEY (host, port)"},
      {Keys("login_attempt"), "p:PRIMARY KEY (username)"},
      {Keys("icon_pack"), "f:FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL | p:PRIMARY KEY (id)"},
      {Keys("icon_pack_icon"),
       "f:FOREIGN KEY (pack_id) REFERENCES icon_pack(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (pack_id, name)"},
      {index("idx_icon_pack_icon_pack_id"), "btree (pack_id)"},
      {index("idx_icon_pack_icon_device_type"), "btree (device_type) WHERE (device_type IS NOT NULL)"},
      {Keys("lsdb_header"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (area_id, lsa_type, ls_id, adv_router)"},
      {index("idx_lsdb_header_first_seen"), "btree (area_id, first_seen)"},
      {"SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'lsdb_header'",
       "autovacuum_vacuum_scale_factor=0.05,autovacuum_analyze_scale_factor=0.02"},
      {"SELECT count(*) FROM pg_extension WHERE extname = 'pg_trgm'", "1"},
      {index("idx_device_hostname_trgm"), "gin (COALESCE(hostname, ''::character varying) gin_trgm_ops)"},
      {index("idx_device_dns_name_trgm"), "gin (COALESCE(dns_name, ''::character varying) gin_trgm_ops)"},
      {index("idx_device_router_id_text_trgm"), "gin (host(router_id) gin_trgm_ops)"},
      {index("idx_device_vendor_trgm"), "gin (COALESCE(vendor, ''::character varying) gin_trgm_ops)"},
      {index("idx_device_model_trgm"), "gin (COALESCE(model, ''::character varying) gin_trgm_ops)"},
      {index("idx_interface_if_alias_trgm"), "gin (COALESCE(if_alias, ''::text) gin_trgm_ops)"},
      {index("idx_interface_if_name_trgm"), "gin (COALESCE(if_name, ''::text) gin_trgm_ops)"},
      {index("idx_interface_ip_text_trgm"), "gin (COALESCE(host(ip_address), ''::text) gin_trgm_ops)"},
      {Keys("alert_suppression"),
       "f:FOREIGN KEY (created_by) REFERENCES app_user(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (rule_id) REFERENCES alert_rule(id) ON DELETE CASCADE | p:PRIMARY KEY (rule_id, entity_key)"},
      {index("idx_alert_suppression_rule"), "btree (rule_id)"},
      {Keys("l2_neighbor"),
       "f:FOREIGN KEY (local_device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (remote_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (local_device_id, local_port_name, remote_chassis_id, remote_port_id)"},
      {"SELECT string_agg(regexp_replace(indexdef, '^.* USING ', ''), ' | ' ORDER BY indexname) FROM pg_indexes "
       "WHERE tablename = 'l2_neighbor' AND indexname LIKE 'idx_%'",
       "btree (last_seen) | btree (local_device_id) | btree (network_id) | btree (remote_chassis_id) | "
       "btree (remote_device_id) WHERE (remote_device_id IS NOT NULL) | "
       "btree (remote_mgmt_ip) WHERE (remote_mgmt_ip IS NOT NULL) | "
       "btree (network_id) WHERE (remote_device_id IS NULL)"},
      {Keys("l2_discovered_neighbor"),
       "f:FOREIGN KEY (discovered_from) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (chassis_id, network_id)"},
      {"SELECT string_agg(regexp_replace(indexdef, '^.* USING ', ''), ' | ' ORDER BY indexname) FROM pg_indexes "
       "WHERE tablename = 'l2_discovered_neighbor' AND indexname LIKE 'idx_%'",
       "btree (network_id) | btree (reachable) WHERE (reachable = false)"},
      {Keys("simulation_scenario"),
       "f:FOREIGN KEY (user_id) REFERENCES app_user(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {index("idx_sim_scenario_user_scope"), "btree (user_id, scope_type, scope_id, updated_at DESC)"},
      {index("idx_sim_scenario_shared_scope"), "btree (scope_type, scope_id, updated_at DESC) WHERE shared"},
      {"SELECT (indexdef LIKE 'CREATE UNIQUE INDEX %' || ' USING btree (user_id, scope_type, scope_id, name)')::text "
       "FROM pg_indexes WHERE indexname = 'idx_sim_scenario_user_scope_name'",
       "true"},
      {Keys("isis_lsp_header"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (area_id, system_id, pseudonode_id, fragment)"},
      {index("idx_isis_lsp_header_updated"), "btree (area_id, updated_at)"},
      {index("idx_isis_lsp_header_first_seen"), "btree (area_id, first_seen)"},
  };
  // The partition answers depend on the fixture and on names. The tableoid query has no WHERE and
  // yields a single "true" because kFixture inserts one utilization_history row, stamped with the
  // current hour. The count of 3 takes in partitions whose name ends in a year and month, such as
  // utilization_history_2024_05, and which carry both autovacuum settings; the default partition
  // fails the name pattern and is checked by its own query. A monthly partition created without
  // those settings would not be counted.
  ExpectAnswers(checks);
}

// Tries one statement per rule and expects the SQLSTATE of that rule: 23514 for a CHECK, 23505 for
// a duplicate key, 23503 for a missing referenced row and 23502 for a NULL in a NOT NULL column.
// The code matters as much as the refusal, since a statement with a mistake of its own would also
// fail, but with another code. The counts at the end then show that no attempt left a row behind.
TEST_F(Schema31To90Test, BadRowsAreRefusedAndNothingIsWritten) {
  // Each statement breaks one rule and satisfies the rest, so the code points at that rule. The
  // window with a bad scope ends an hour after it starts, and the taken profile name comes with
  // the accepted version v3. The window that ends at its start uses NOW() twice, which gives the
  // same instant within a statement, so equality itself is refused. The malformed system ID has 9
  // characters and fits varchar(14), so it is the CHECK that stops it and not the length. Several
  // cases collide on purpose with a fixture row and depend on its exact values.
  const StatementCase cases[] = {
      {"window ends at its start",
       "INSERT INTO maintenance_window (name, start_time, end_time) VALUES ('w', NOW(), NOW())", "23514"},
      {"window scope outside the list",
       "INSERT INTO maintenance_window (name, scope_type, start_time, end_time) "
       "VALUES ('w', 'site', NOW(), NOW() + INTERVAL '1 hour')",
       "23514"},
      {"scenario scope outside the list",
       "INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name) VALUES ($USER, 'area', $AREA, 'x')",
       "23514"},
      {"scenario name taken in the scope",
       "INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name) VALUES ($USER, 'network', $NET, 'cut core')",
       "23505"},
      {"neighbour protocol outside the list",
       "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_chassis_id, remote_port_id, protocol) "
       "VALUES ($DEV1, 'Gi0/9', 'x', 'y', 'stp')",
       "23514"},
      {"neighbour seen twice on one port",
       "INSERT INTO l2_neighbor (local_device_id, local_port_name, remote_chassis_id, remote_port_id, protocol) "
       "VALUES ($DEV1, 'Gi0/1', 'aa:bb:cc:00:00:02', 'Gi0/2', 'cdp')",
       "23505"},
      {"queue entry twice in one network",
       "INSERT INTO l2_discovered_neighbor (chassis_id, discovered_from, protocol, network_id) "
       "VALUES ('aa:bb:cc:00:00:03', $DEV2, 'lldp', $NET)",
       "23505"},
      {"queue protocol outside the list",
       "INSERT INTO l2_discovered_neighbor (chassis_id, discovered_from, protocol) VALUES ('z', $DEV1, 'edp')",
       "23514"},
      {"icon name taken in the pack",
       "INSERT INTO icon_pack_icon (pack_id, name, svg_data, width, height) VALUES ($PACK, 'router', '<svg/>', 1, 1)",
       "23505"},
      {"profile version v1", "INSERT INTO snmp_credential_profile (name, version) VALUES ('old', 'v1')", "23514"},
      {"profile name taken", "INSERT INTO snmp_credential_profile (name, version) VALUES ('lab-v2c', 'v3')", "23505"},
      {"network names a missing profile",
       "UPDATE network SET l2_credential_profile_id = gen_random_uuid()", "23503"},
      {"LSP of a malformed system ID",
       "INSERT INTO isis_lsp_header (area_id, system_id, pseudonode_id, fragment, seq_number, remaining_lifetime, "
       "checksum) VALUES ($AREA, '0100.0000', 0, 0, 1, 1, 0)",
       "23514"},
      {"host key twice for one host and port",
       "INSERT INTO ssh_known_host (host, port, key_type, public_key, fingerprint) "
       "VALUES ('r1', 22, 'ssh-rsa', '\\x01', 'SHA256:y')",
       "23505"},
      {"LSA header of a missing area",
       "INSERT INTO lsdb_header (area_id, lsa_type, ls_id, adv_router, seq_number, ls_age, checksum) "
       "VALUES (gen_random_uuid(), 1, '1.1.1.1', '1.1.1.1', 1, 1, 0)",
       "23503"},
      {"link to a missing incident",
       "INSERT INTO topology_incident_event (incident_id, event_id) VALUES (gen_random_uuid(), gen_random_uuid())",
       "23503"},
      {"suppression given twice", "INSERT INTO alert_suppression (rule_id, entity_key) VALUES ($RULE, 'r1')", "23505"},
      {"session of a missing user", "INSERT INTO user_session (user_id) VALUES (gen_random_uuid())", "23503"},
      {"audit entry without a user name",
       "INSERT INTO audit_log (action, entity_type) VALUES ('login', 'auth')", "23502"},
      {"incident without a cause",
       "INSERT INTO topology_incident (area_id, summary, first_event_at, last_event_at) VALUES ($AREA, 's', NOW(), NOW())",
       "23502"},
  };
  // One number for each table the cases above touch, in a fixed order, so the position in the
  // answer tells which table changed. The last number is different: it counts networks that still
  // have $PROFILE as their layer-2 profile, because the case on network is an UPDATE, and a plain
  // row count would not notice a changed value. A case on another table needs its own count here
  // and one more "1" in the expected answer.
  const char* const kCounts =
      "SELECT concat_ws(',', (SELECT count(*) FROM maintenance_window), (SELECT count(*) FROM simulation_scenario), "
      "(SELECT count(*) FROM l2_neighbor), (SELECT count(*) FROM l2_discovered_neighbor), "
      "(SELECT count(*) FROM icon_pack_icon), (SELECT count(*) FROM snmp_credential_profile), "
      "(SELECT count(*) FROM isis_lsp_header), (SELECT count(*) FROM ssh_known_host), "
      "(SELECT count(*) FROM lsdb_header), (SELECT count(*) FROM topology_incident_event), "
      "(SELECT count(*) FROM alert_suppression), (SELECT count(*) FROM user_session), "
      "(SELECT count(*) FROM audit_log), (SELECT count(*) FROM topology_incident), "
      "(SELECT count(*) FROM network WHERE l2_credential_profile_id = $PROFILE))";
  // Runs before the counts are read; the other way round they would only describe the fixture. The
  // duplicate cases also show which columns are not part of a key. The repeated neighbour arrives
  // as cdp while the fixture has lldp, and the repeated queue entry comes from $DEV2 instead of
  // $DEV1, yet both are refused. The second host key names port 22 explicitly and collides with
  // the fixture row, which got 22 from the column default.
  ExpectSqlStates(cases);
  // Fifteen ones are the fixture's own rows. Had the second maintenance window been stored, the
  // answer would begin with 2; had the network's profile been replaced, it would end with 0.
  // concat_ws skips NULLs, but count(*) never returns one, so no position can drop out and shift
  // the others.
  EXPECT_EQ(One(kCounts), "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1");
}

// Each case gives a label, a delete, a query and the answer expected after the delete. The cases
// must each begin with the fixture rows and not with what the previous case left: the third
// deletes all incidents, while the area case further down expects one incident to remain. This is
// the behaviour behind the ON DELETE clauses that the key test compares as text.
TEST_F(Schema31To90Test, DeletesFollowTheForeignKeys) {
  // Some effects take more than one step. utilization_history has no foreign key on device_id, so
  // its row goes with $DEV1 by way of the interface: device, then interface, then history. $DEV2
  // is only the far end of the neighbour row, so deleting it clears remote_device_id and keeps the
  // row. topology_incident has no foreign key at all, which is why its area can be deleted and the
  // count stays 1. The audit entry keeps the name 'alice' in its own column after user_id becomes
  // NULL.
  const ActionCase cases[] = {
      {"a deleted profile leaves networks and targets without one", "DELETE FROM snmp_credential_profile",
       "SELECT concat_ws(',', (SELECT count(*) FROM network WHERE snmp_credential_profile_id IS NULL AND "
       "snmp_fallback_credential_profile_id IS NULL AND l2_credential_profile_id IS NULL AND "
       "l2_fallback_credential_profile_id IS NULL), (SELECT count(*) FROM snmp_target WHERE credential_profile_id IS NULL))",
       "1,1"},
      {"a deleted rule takes its suppressions", "DELETE FROM alert_rule WHERE id = $RULE",
       "SELECT count(*) FROM alert_suppression", "0"},
      {"a deleted incident takes its event links", "DELETE FROM topology_incident",
       "SELECT count(*) FROM topology_incident_event", "0"},
      {"a deleted far-end device leaves the neighbour unresolved", "DELETE FROM device WHERE id = $DEV2",
       "SELECT count(*) FROM l2_neighbor WHERE remote_device_id IS NULL", "1"},
      {"a deleted local device takes its neighbours, queue entries and history", "DELETE FROM device WHERE id = $DEV1",
       "SELECT concat_ws(',', (SELECT count(*) FROM l2_neighbor), (SELECT count(*) FROM l2_discovered_neighbor), "
       "(SELECT count(*) FROM utilization_history))",
       "0,0,0"},
      {"a deleted network takes its layer-2 rows", "DELETE FROM network",
       "SELECT concat_ws(',', (SELECT count(*) FROM l2_neighbor), (SELECT count(*) FROM l2_discovered_neighbor))",
       "0,0"},
      {"a deleted area takes its link-state headers; incidents outlive it", "DELETE FROM area",
       "SELECT concat_ws(',', (SELECT count(*) FROM lsdb_header), (SELECT count(*) FROM isis_lsp_header), "
       "(SELECT count(*) FROM topology_incident))",
       "0,0,1"},
      {"a deleted user takes sessions and scenarios; windows, packs and the audit trail stay",
       "DELETE FROM app_user WHERE id = $USER",
       "SELECT concat_ws(',', (SELECT count(*) FROM user_session), (SELECT count(*) FROM simulation_scenario), "
       "(SELECT count(*) FROM maintenance_window WHERE created_by IS NULL), "
       "(SELECT count(*) FROM icon_pack WHERE created_by IS NULL), "
       "(SELECT count(*) FROM audit_log WHERE user_id IS NULL AND username = 'alice'))",
       "0,0,1,1,1"},
  };
  // A "0" means something only because the fixture put a row there first; a table left empty by
  // kFixture would pass without any cascade. Where a row must survive, the query counts rows whose
  // reference IS NULL, so "1" proves both that the row is still there and that the link was
  // cleared. This also ties the user case to the seeds: if a migration added an icon pack without
  // a creator, that count would become 2.
  ExpectAfterActions(cases);
}

// Checks data that the migrations themselves write. kFixture inserts no settings, and its only
// user is 'alice', so both the settings and the 'admin' row must come from the migration run. As
// the run is complete, the values are those left after the last version: a later migration that
// changes one of these defaults has to change it here as well.
TEST_F(Schema31To90Test, SeedsSettingsAndMarksTheAdministrator) {
  // Pairs of setting key and expected value. Values are compared as text, whatever they stand for,
  // so a number is written "8" and a flag "true"; "08" or "TRUE" would be a different value. Plain
  // const char* pairs are enough here, unlike in the key test, because both halves are literals
  // that live as long as the program.
  const std::pair<const char*, const char*> settings[] = {
      {"security.min_password_length", "8"},
      {"security.require_uppercase", "true"},
      {"security.require_number", "true"},
      {"security.require_special_char", "true"},
      {"security.max_login_attempts", "5"},
      {"security.lockout_duration_minutes", "15"},
      {"display.device_name_mode", "hostname"},
      {"display.area_format", "dotted_quad"},
      {"display.area_coloring_preference", "ospf"},
      {"ssh.allow_telnet_fallback", "false"},
      {"snmp.stats_retention_days", "30"},
      {"snmp.counters_enabled", "true"},
      {"snmp.discovery_enabled", "true"},
      {"snmp.fallback_credential_profile_id", ""},
      {"retention.alerts_days", "90"},
      {"retention.incidents_days", "90"},
      {"retention.user_sessions_days", "90"},
  };
  // Keys are full dotted names, so renaming a setting in a migration fails here even when its
  // value is kept. A new seeded setting from these versions should get its pair in the list above,
  // or its default goes unchecked by this test.
  ExpectSettings(settings);
  // The cast makes the server answer "true" or "false"; an uncast boolean is sent in text form as
  // "t" or "f" and would not match. The WHERE picks the migrated administrator by name, so the
  // fixture's own user has no influence on the answer, and a migration that renames that account
  // or clears its flag fails here.
  EXPECT_EQ(One("SELECT force_password_change::text FROM app_user WHERE username = 'admin'"), "true");
}

}  // namespace
}  // namespace lantix::store
