// The tables, keys, triggers, partitions and seeds of migration versions 1 to 30,
// checked on a database built by the full migration run (so later versions must leave
// them as they are).
#include <gtest/gtest.h>

#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "internal/store/migrations/schema_test_support.h"

namespace lantix::store {
namespace {

// The shared fixture, records and comparisons of schema_test_support.h.
using namespace schematest;  // NOLINT(google-build-using-namespace)

// Fixed IDs of the rows every test starts from. No name is a prefix of another.
const IdMap kIds = {
    {"$U1", "11111111-1111-1111-1111-111111111111"},   {"$U2", "11111111-1111-1111-1111-111111111112"},
    {"$NET", "22222222-2222-2222-2222-222222222222"},  {"$AS", "33333333-3333-3333-3333-333333333333"},
    {"$RD", "44444444-4444-4444-4444-444444444441"},   {"$SUB", "44444444-4444-4444-4444-444444444442"},
    {"$PI", "55555555-5555-5555-5555-555555555551"},   {"$ISIS", "55555555-5555-5555-5555-555555555552"},
    {"$AR1", "66666666-6666-6666-6666-666666666661"},  {"$AR2", "66666666-6666-6666-6666-666666666662"},
    {"$D1", "77777777-7777-7777-7777-777777777771"},   {"$D2", "77777777-7777-7777-7777-777777777772"},
    {"$D3", "77777777-7777-7777-7777-777777777773"},   {"$IF1", "88888888-8888-8888-8888-888888888881"},
    {"$IF2", "88888888-8888-8888-8888-888888888882"},  {"$CC", "99999999-9999-9999-9999-999999999999"},
    {"$LA", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaa1"},   {"$LW", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaa2"},
    {"$WS", "00000000-0000-0000-0000-000000000001"},   {"$TERM", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},
    {"$RULE", "cccccccc-cccc-cccc-cccc-cccccccccccc"}, {"$INST", "dddddddd-dddd-dddd-dddd-dddddddddddd"},
    {"$CHAN", "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee"},
};

// Two users; a network with one AS, a routing domain and its sub-domain, an OSPF
// instance with two areas and an IS-IS instance; three devices (D1 in both areas, D2 in
// area 1, D3 in area 2) and one row of every other table these versions create.
const char* const kFixture = R"SQL(
INSERT INTO app_user (id, username, password_hash, role) VALUES ($U1, 'alice', '!', 'operator'), ($U2, 'bob', '!', 'engineer');
INSERT INTO user_settings (user_id) VALUES ($U1);
INSERT INTO refresh_token (user_id, token_hash, family, expires_at) VALUES ($U1, 'h1', gen_random_uuid(), NOW() + INTERVAL '1 day');
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 4294967295);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO routing_domain (id, as_id, name, type, parent_id) VALUES ($SUB, $AS, 'blue', 'vrf', $RD);
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'ospfv2', '1');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id, address_family, isis_system_id,
                               isis_net_address, isis_is_type, isis_metric_style)
    VALUES ($ISIS, $RD, 'isis', '1', 'multi', '0100.0000.0001', '49.0001.0100.0000.0001.00', 'L1L2', 'wide');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AR1, $PI, '0.0.0.0');
INSERT INTO area (id, protocol_instance_id, area_id, area_type) VALUES ($AR2, $PI, '0.0.0.1', 'totally_nssa');
INSERT INTO device (id, router_id, system_id, chassis_id, protocols_supported)
    VALUES ($D1, '10.0.0.1', '0100.0000.0001', 'aa:bb:cc:00:00:01', '{204,142}');
INSERT INTO device (id, router_id) VALUES ($D2, '10.0.0.2'), ($D3, '10.0.0.3');
INSERT INTO device_area_membership (device_id, area_id) VALUES ($D1, $AR1), ($D2, $AR1), ($D1, $AR2), ($D3, $AR2);
INSERT INTO collector_config (id, name, config, area_id) VALUES ($CC, 'c1', '{"discovery_mode": "gre"}', $AR1);
INSERT INTO interface (id, device_id, ip_address, mask, area_id, if_index, peer_system_id, ipv6_address, ipv6_prefix_len)
    VALUES ($IF1, $D1, '10.1.1.1', '255.255.255.252', $AR1, 1, '0100.0000.0002', '2001:db8::1', 64);
INSERT INTO interface (id, device_id, ip_address, mask, area_id) VALUES ($IF2, $D2, '10.1.1.2', '255.255.255.252', $AR1);
INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, link_type,
                  area_id, reported_by_collector_id)
    VALUES ($D1, $D2, $IF1, $IF2, 'point-to-point', $AR1, $CC);
INSERT INTO stub_network (network, device_id, area_id, reported_by_collector_id) VALUES ('10.9.0.0/24', $D1, $AR1, $CC);
INSERT INTO inter_area_route (network, adv_router, device_id, area_id, reported_by_collector_id)
    VALUES ('10.8.0.0/16', '10.0.0.1', $D1, $AR1, $CC);
INSERT INTO asbr_entry (asbr_id, adv_router, device_id, area_id, reported_by_collector_id)
    VALUES ('10.0.0.2', '10.0.0.1', $D1, $AR1, $CC);
INSERT INTO external_route (network, adv_router, device_id, area_id, reported_by_collector_id)
    VALUES ('0.0.0.0/0', '10.0.0.2', $D2, $AR1, $CC);
INSERT INTO interface_stats_latest (interface_id, device_id, if_index) VALUES ($IF1, $D1, 1);
INSERT INTO snmp_target (device_id, hostname) VALUES ($D1, '10.0.0.1');
INSERT INTO topology_layout (id, area_id, owner_id, name, is_area_default, layout_data, scope_type, scope_id)
    VALUES ($LA, $AR1, $U1, 'core', TRUE, '{}', 'area', $AR1),
           ($LW, NULL, $U1, 'all', FALSE, '{}', 'workspace', $WS);
INSERT INTO user_active_layout (user_id, scope_id, layout_id)
    VALUES ($U1, $AR1, $LA), ($U1, $PI, $LA), ($U1, $SUB, $LA), ($U1, $NET, $LA), ($U1, $WS, $LW);
INSERT INTO layout_workspace_default (layout_id) VALUES ($LW);
INSERT INTO api_key (user_id, name, key_hash, key_prefix, role) VALUES ($U1, 'ci', 'kh1', 'lantix_12345678', 'operator');
INSERT INTO ssh_session (id, user_id, device_router_id, protocol, client_ip) VALUES ($TERM, $U1, '10.0.0.1', 'ssh', '192.0.2.1');
INSERT INTO ssh_session_log (session_id, chunk_index, data) VALUES ($TERM, 0, '\x00');
INSERT INTO alert_rule (id, name, event_type, scope_id, created_by)
    VALUES ($RULE, 'down', 'link_down', '00000000-0000-0000-0000-000000000000', $U1);
INSERT INTO alert_instance (id, rule_id, area_id, severity, summary, entity_key, acknowledged_by)
    VALUES ($INST, $RULE, $AR1, 'warning', 'link down', 'e1', $U2);
INSERT INTO notification_channel (id, name, channel_type, created_by) VALUES ($CHAN, 'hook', 'webhook', $U1);
INSERT INTO alert_rule_notification (rule_id, channel_id) VALUES ($RULE, $CHAN);
INSERT INTO notification_log (alert_instance_id, channel_id, status) VALUES ($INST, $CHAN, 'sent');
INSERT INTO topology_event (area_id, event_type, entity_type) VALUES ($AR1, 'link_down', 'link');
INSERT INTO topology_snapshot (area_id, topology_hash, topology_data) VALUES ($AR1, -1, '{}');
)SQL";

// Each test works on a database that holds the full migration run plus the rows of kFixture. The
// first two read the catalog and compare it with lists written out here. The next three try
// statements the constraints must refuse, statements they must accept, and masks the trigger must
// translate. The last two follow deletes and read the seeds. The support header supplies One, Sub,
// url_ and the Expect functions. Tests that write through url_ leave their transaction
// uncommitted, so a later case finds the starting rows again.
class Schema1To30Test : public schematest::SchemaTest {
 protected:
  // kIds must name each $ placeholder that kFixture and the tests use. The fixture inserts parents
  // before the rows that point at them: network, autonomous system, domain, instance and area,
  // then the devices, with the collector and the interfaces ahead of the link that names them.
  // Moving a child above its parent would end in a foreign-key violation (23503). A device may
  // stand without a membership for a moment, because the orphan trigger runs only after a
  // membership is deleted.
  Schema1To30Test() : SchemaTest("columns1", kIds, kFixture) {}
};

// Every column of the tables these versions create, in table order.
const Column kColumns[] = {
    {"network", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"network", "name", kVarchar, false, 255, nullptr},
    {"network", "description", "text", true, 0, nullptr},
    {"network", "created_at", kTz, false, 0, "now()"},
    {"network", "updated_at", kTz, false, 0, "now()"},
    {"network", "l2_enrichment_enabled", "boolean", false, 0, "true"},
    {"network", "l2_crawl_enabled", "boolean", false, 0, "false"},
    {"network", "l2_credential_profile_id", "uuid", true, 0, nullptr},
    {"network", "l2_fallback_credential_profile_id", "uuid", true, 0, nullptr},
    {"network", "counters_enabled", "boolean", false, 0, "true"},
    {"network", "discovery_enabled", "boolean", false, 0, "true"},
    {"network", "discovery_interval_hours", "integer", false, 0, "6"},
    {"network", "l2_enrichment_interval_hours", "integer", false, 0, "6"},
    {"network", "l2_crawl_interval_hours", "integer", false, 0, "6"},
    {"network", "counters_interval_minutes", "integer", false, 0, "5"},
    {"network", "l2_crawl_max_depth", "integer", false, 0, "3"},
    {"network", "poller_paused", "boolean", false, 0, "false"},
    {"network", "snmp_credential_profile_id", "uuid", true, 0, nullptr},
    {"network", "snmp_fallback_credential_profile_id", "uuid", true, 0, nullptr},
    {"network", "snmp_timeout_seconds", "integer", false, 0, "5"},
    {"network", "snmp_retries", "integer", false, 0, "2"},
    {"network", "snmp_auto_disable_threshold", "integer", false, 0, "10"},
    {"network", "counters_poll_interval_seconds", "integer", false, 0, "300"},
    {"network", "l2_crawl_include_routers", "boolean", false, 0, "false"},
    {"network", "l2_stale_hours", "integer", false, 0, "72"},
    {"network", "mpls_discovery", kVarchar, false, 4, "'off'::character varying"},

    {"autonomous_system", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"autonomous_system", "network_id", "uuid", false, 0, nullptr},
    {"autonomous_system", "asn", "bigint", false, 0, nullptr},
    {"autonomous_system", "name", kVarchar, true, 255, nullptr},
    {"autonomous_system", "description", "text", true, 0, nullptr},
    {"autonomous_system", "created_at", kTz, false, 0, "now()"},
    {"autonomous_system", "updated_at", kTz, false, 0, "now()"},

    {"routing_domain", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"routing_domain", "as_id", "uuid", false, 0, nullptr},
    {"routing_domain", "name", kVarchar, false, 255, nullptr},
    {"routing_domain", "type", kVarchar, false, 20, "'global'::character varying"},
    {"routing_domain", "rd", kVarchar, true, 50, nullptr},
    {"routing_domain", "description", "text", true, 0, nullptr},
    {"routing_domain", "created_at", kTz, false, 0, "now()"},
    {"routing_domain", "updated_at", kTz, false, 0, "now()"},
    {"routing_domain", "parent_id", "uuid", true, 0, nullptr},

    {"protocol_instance", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"protocol_instance", "routing_domain_id", "uuid", false, 0, nullptr},
    {"protocol_instance", "protocol", kVarchar, false, 20, nullptr},
    {"protocol_instance", "process_id", kVarchar, false, 50, nullptr},
    {"protocol_instance", "router_id", kVarchar, true, 15, nullptr},
    {"protocol_instance", "reference_bandwidth", "integer", true, 0, nullptr},
    {"protocol_instance", "created_at", kTz, false, 0, "now()"},
    {"protocol_instance", "updated_at", kTz, false, 0, "now()"},
    {"protocol_instance", "description", kVarchar, true, 100, nullptr},
    {"protocol_instance", "address_family", kVarchar, false, 20, "'ipv4'::character varying"},
    {"protocol_instance", "isis_system_id", kVarchar, true, 14, nullptr},
    {"protocol_instance", "isis_net_address", kVarchar, true, 40, nullptr},
    {"protocol_instance", "isis_is_type", kVarchar, true, 4, nullptr},
    {"protocol_instance", "isis_metric_style", kVarchar, true, 10, nullptr},

    {"area", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"area", "protocol_instance_id", "uuid", false, 0, nullptr},
    {"area", "area_id", kVarchar, false, 50, nullptr},
    {"area", "name", kVarchar, true, 255, nullptr},
    {"area", "area_type", kVarchar, false, 20, "'normal'::character varying"},
    {"area", "default_cost", "integer", true, 0, nullptr},
    {"area", "no_summary", "boolean", true, 0, "false"},
    {"area", "created_at", kTz, false, 0, "now()"},
    {"area", "updated_at", kTz, false, 0, "now()"},

    {"device", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"device", "router_id", "inet", false, 0, nullptr},
    {"device", "hostname", kVarchar, true, 255, nullptr},
    {"device", "dns_name", kVarchar, true, 255, nullptr},
    {"device", "vendor", kVarchar, true, 255, "'unknown'::character varying"},
    {"device", "device_type", kVarchar, true, 50, "'unknown'::character varying"},
    {"device", "platform", kVarchar, true, 255, nullptr},
    {"device", "software_version", kVarchar, true, 255, nullptr},
    {"device", "first_seen", kTz, false, 0, "now()"},
    {"device", "last_seen", kTz, false, 0, "now()"},
    {"device", "created_at", kTz, false, 0, "now()"},
    {"device", "updated_at", kTz, false, 0, "now()"},
    {"device", "is_collector", "boolean", false, 0, "false"},
    {"device", "is_asbr", "boolean", false, 0, "false"},
    {"device", "model", kVarchar, true, 255, nullptr},
    {"device", "sys_object_id", kVarchar, true, 255, nullptr},
    {"device", "chassis_id", kVarchar, true, 255, nullptr},
    {"device", "system_id", kVarchar, true, 14, nullptr},
    {"device", "is_ospf_abr", "boolean", false, 0, "false"},
    {"device", "is_isis_l1l2", "boolean", false, 0, "false"},
    {"device", "protocols_supported", "ARRAY", true, 0, nullptr},
    {"device", "crawl_depth", "integer", false, 0, "0"},
    {"device", "management_ip", "inet", true, 0, nullptr},
    {"device", "management_ip_source", kVarchar, true, 24, nullptr},
    {"device", "mpls_capable", "boolean", false, 0, "false"},
    {"device", "l3vpn_pe", "boolean", false, 0, "false"},
    {"device", "pw_capable", "boolean", false, 0, "false"},
    {"device", "evidence_source", kVarchar, false, 16, "'lsdb_read'::character varying"},

    {"interface", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"interface", "device_id", "uuid", false, 0, nullptr},
    {"interface", "name", kVarchar, true, 100, nullptr},
    {"interface", "ip_address", "inet", true, 0, nullptr},
    {"interface", "mask", "inet", true, 0, nullptr},
    {"interface", "cost", "integer", true, 0, nullptr},
    {"interface", "state", kVarchar, true, 20, "'unknown'::character varying"},
    {"interface", "interface_type", kVarchar, true, 50, nullptr},
    {"interface", "bandwidth", "bigint", true, 0, nullptr},
    {"interface", "area_id", "uuid", true, 0, nullptr},
    {"interface", "created_at", kTz, false, 0, "now()"},
    {"interface", "updated_at", kTz, false, 0, "now()"},
    {"interface", "peer_id", "inet", true, 0, nullptr},
    {"interface", "link_type", kVarchar, true, 30, nullptr},
    {"interface", "first_seen", kTz, false, 0, "now()"},
    {"interface", "last_seen", kTz, false, 0, "now()"},
    {"interface", "if_index", "integer", true, 0, nullptr},
    {"interface", "if_name", "text", true, 0, nullptr},
    {"interface", "if_descr", "text", true, 0, nullptr},
    {"interface", "if_alias", "text", true, 0, nullptr},
    {"interface", "speed_mbps", "integer", true, 0, nullptr},
    {"interface", "ospf_hello_interval", "integer", true, 0, nullptr},
    {"interface", "ospf_dead_interval", "integer", true, 0, nullptr},
    {"interface", "ospf_auth_type", kVarchar, true, 20, nullptr},
    {"interface", "ospf_network_type", kVarchar, true, 20, nullptr},
    {"interface", "dns_name", kVarchar, true, 255, nullptr},
    {"interface", "if_mtu", "integer", true, 0, nullptr},
    {"interface", "isis_hello_interval", "integer", true, 0, nullptr},
    {"interface", "isis_hold_time", "integer", true, 0, nullptr},
    {"interface", "isis_metric", "integer", true, 0, nullptr},
    {"interface", "isis_circuit_type", kVarchar, true, 20, nullptr},
    {"interface", "isis_level", kVarchar, true, 10, nullptr},
    {"interface", "isis_priority", "integer", true, 0, nullptr},
    {"interface", "peer_system_id", kVarchar, true, 14, nullptr},
    {"interface", "source", "text", false, 0, "'ospf'::text"},
    {"interface", "prefix_length", "smallint", true, 0, nullptr},
    {"interface", "ipv6_address", "inet", true, 0, nullptr},
    {"interface", "ipv6_prefix_len", "smallint", true, 0, nullptr},
    {"interface", "eigrp_hello_interval", "integer", true, 0, nullptr},
    {"interface", "eigrp_peer_count", "integer", true, 0, nullptr},
    {"interface", "eigrp_mean_srtt", "integer", true, 0, nullptr},

    {"link", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"link", "source_device_id", "uuid", false, 0, nullptr},
    {"link", "destination_device_id", "uuid", true, 0, nullptr},
    {"link", "source_interface_id", "uuid", true, 0, nullptr},
    {"link", "destination_interface_id", "uuid", true, 0, nullptr},
    {"link", "cost_forward", "integer", false, 0, "0"},
    {"link", "cost_reverse", "integer", false, 0, "0"},
    {"link", "link_type", kVarchar, false, 30, nullptr},
    {"link", "state", kVarchar, true, 20, "'up'::character varying"},
    {"link", "area_id", "uuid", false, 0, nullptr},
    {"link", "segment_key", kVarchar, true, 100, nullptr},
    {"link", "reported_by_collector_id", "uuid", true, 0, nullptr},
    {"link", "evidence_source", kVarchar, false, 16, "'lsdb_read'::character varying"},
    {"link", "first_seen", kTz, false, 0, "now()"},
    {"link", "last_seen", kTz, false, 0, "now()"},
    {"link", "created_at", kTz, false, 0, "now()"},
    {"link", "updated_at", kTz, false, 0, "now()"},
    // The area sighting a carried row is renewed under (version 281).
    {"link", "sighting_id", "bigint", true, 0, nullptr},

    {"stub_network", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"stub_network", "network", "cidr", false, 0, nullptr},
    {"stub_network", "device_id", "uuid", false, 0, nullptr},
    {"stub_network", "cost", "integer", false, 0, "0"},
    {"stub_network", "area_id", "uuid", false, 0, nullptr},
    {"stub_network", "first_seen", kTz, false, 0, "now()"},
    {"stub_network", "last_seen", kTz, false, 0, "now()"},
    {"stub_network", "created_at", kTz, false, 0, "now()"},
    {"stub_network", "updated_at", kTz, false, 0, "now()"},
    {"stub_network", "reported_by_collector_id", "uuid", true, 0, nullptr},
    {"stub_network", "sighting_id", "bigint", true, 0, nullptr},

    {"device_area_membership", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"device_area_membership", "device_id", "uuid", false, 0, nullptr},
    {"device_area_membership", "area_id", "uuid", false, 0, nullptr},
    {"device_area_membership", "role", kVarchar, true, 20, "'internal'::character varying"},
    {"device_area_membership", "no_transit", "boolean", false, 0, "false"},

    {"collector_config", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"collector_config", "name", kVarchar, false, 255, nullptr},
    {"collector_config", "description", "text", true, 0, nullptr},
    {"collector_config", "config", "jsonb", false, 0, nullptr},
    {"collector_config", "enabled", "boolean", true, 0, "true"},
    {"collector_config", "area_id", "uuid", true, 0, nullptr},
    {"collector_config", "status", "text", false, 0, "'pending'::text"},
    {"collector_config", "last_seen", kTz, true, 0, nullptr},
    {"collector_config", "last_error", "text", true, 0, nullptr},
    {"collector_config", "config_version", "integer", false, 0, "1"},
    {"collector_config", "collector_state", "jsonb", true, 0, nullptr},
    {"collector_config", "last_data_at", kTz, true, 0, nullptr},
    {"collector_config", "created_at", kTz, false, 0, "now()"},
    {"collector_config", "updated_at", kTz, false, 0, "now()"},

    {"app_user", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"app_user", "username", kVarchar, false, 100, nullptr},
    {"app_user", "password_hash", "text", true, 0, nullptr},
    {"app_user", "display_name", kVarchar, true, 255, nullptr},
    {"app_user", "role", kVarchar, false, 20, "'operator'::character varying"},
    {"app_user", "is_active", "boolean", false, 0, "true"},
    {"app_user", "created_at", kTz, false, 0, "now()"},
    {"app_user", "updated_at", kTz, false, 0, "now()"},
    {"app_user", "force_password_change", "boolean", false, 0, "false"},
    {"app_user", "auth_source", kVarchar, false, 10, "'local'::character varying"},
    {"app_user", "scim_external_id", "text", true, 0, nullptr},
    {"app_user", "scim_provider_id", "uuid", true, 0, nullptr},
    {"app_user", "scim_managed", "boolean", false, 0, "false"},
    {"app_user", "auth_version", "bigint", false, 0, "0"},

    {"refresh_token", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"refresh_token", "user_id", "uuid", false, 0, nullptr},
    {"refresh_token", "token_hash", "text", false, 0, nullptr},
    {"refresh_token", "family", "uuid", false, 0, nullptr},
    {"refresh_token", "used", "boolean", false, 0, "false"},
    {"refresh_token", "expires_at", kTz, false, 0, nullptr},
    {"refresh_token", "created_at", kTz, false, 0, "now()"},

    {"user_settings", "user_id", "uuid", false, 0, nullptr},
    {"user_settings", "settings", "jsonb", false, 0, "'{}'::jsonb"},
    {"user_settings", "updated_at", kTz, false, 0, "now()"},

    {"topology_layout", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"topology_layout", "area_id", "uuid", true, 0, nullptr},
    {"topology_layout", "owner_id", "uuid", false, 0, nullptr},
    {"topology_layout", "name", kVarchar, false, 255, nullptr},
    {"topology_layout", "description", "text", true, 0, nullptr},
    {"topology_layout", "is_public", "boolean", false, 0, "false"},
    {"topology_layout", "is_area_default", "boolean", false, 0, "false"},
    {"topology_layout", "layout_data", "jsonb", false, 0, nullptr},
    {"topology_layout", "created_at", kTz, false, 0, "now()"},
    {"topology_layout", "updated_at", kTz, false, 0, "now()"},
    {"topology_layout", "scope_type", "text", false, 0, "'area'::text"},
    {"topology_layout", "scope_id", "uuid", false, 0, nullptr},
    {"topology_layout", "deleted_at", kTz, true, 0, nullptr},

    {"user_active_layout", "user_id", "uuid", false, 0, nullptr},
    {"user_active_layout", "scope_id", "uuid", false, 0, nullptr},
    {"user_active_layout", "layout_id", "uuid", false, 0, nullptr},

    {"layout_workspace_default", "singleton", "boolean", false, 0, "true"},
    {"layout_workspace_default", "layout_id", "uuid", false, 0, nullptr},

    {"topology_event", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"topology_event", "event_time", kTz, false, 0, "now()"},
    {"topology_event", "area_id", "uuid", false, 0, nullptr},
    {"topology_event", "collector_id", "text", true, 0, nullptr},
    {"topology_event", "event_type", "text", false, 0, nullptr},
    {"topology_event", "entity_type", "text", false, 0, nullptr},
    {"topology_event", "entity_id", "uuid", true, 0, nullptr},
    {"topology_event", "router_id", "text", true, 0, nullptr},
    {"topology_event", "detail", "jsonb", false, 0, "'{}'::jsonb"},

    {"api_key", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"api_key", "user_id", "uuid", false, 0, nullptr},
    {"api_key", "name", kVarchar, false, 255, nullptr},
    {"api_key", "key_hash", "text", false, 0, nullptr},
    {"api_key", "key_prefix", kVarchar, false, 16, nullptr},
    {"api_key", "role", kVarchar, false, 20, nullptr},
    {"api_key", "is_active", "boolean", false, 0, "true"},
    {"api_key", "created_at", kTz, false, 0, "now()"},
    {"api_key", "last_used_at", kTz, true, 0, nullptr},
    {"api_key", "expires_at", kTz, true, 0, nullptr},
    {"api_key", "read_only", "boolean", false, 0, "false"},

    {"ssh_session", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"ssh_session", "user_id", "uuid", false, 0, nullptr},
    {"ssh_session", "device_router_id", "text", false, 0, nullptr},
    {"ssh_session", "device_hostname", "text", true, 0, nullptr},
    {"ssh_session", "protocol", kVarchar, false, 10, nullptr},
    {"ssh_session", "client_ip", "text", false, 0, nullptr},
    {"ssh_session", "started_at", kTz, false, 0, "now()"},
    {"ssh_session", "ended_at", kTz, true, 0, nullptr},
    {"ssh_session", "bytes_sent", "bigint", false, 0, "0"},
    {"ssh_session", "bytes_received", "bigint", false, 0, "0"},
    {"ssh_session", "device_username", "text", true, 0, nullptr},
    {"ssh_session_log", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"ssh_session_log", "session_id", "uuid", false, 0, nullptr},
    {"ssh_session_log", "chunk_index", "integer", false, 0, nullptr},
    {"ssh_session_log", "data", "bytea", false, 0, nullptr},
    {"ssh_session_log", "recorded_at", kTz, false, 0, "now()"},

    {"alert_rule", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"alert_rule", "name", kVarchar, false, 255, nullptr},
    {"alert_rule", "description", "text", true, 0, nullptr},
    {"alert_rule", "severity", kVarchar, false, 20, "'warning'::character varying"},
    {"alert_rule", "event_type", "text", false, 0, nullptr},
    {"alert_rule", "condition", "jsonb", false, 0, "'{}'::jsonb"},
    {"alert_rule", "scope_type", "text", false, 0, "'area'::text"},
    {"alert_rule", "scope_id", "uuid", false, 0, nullptr},
    {"alert_rule", "enabled", "boolean", false, 0, "true"},
    {"alert_rule", "cooldown_secs", "integer", false, 0, "300"},
    {"alert_rule", "created_by", "uuid", true, 0, nullptr},
    {"alert_rule", "created_at", kTz, false, 0, "now()"},
    {"alert_rule", "updated_at", kTz, false, 0, "now()"},
    {"alert_instance", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"alert_instance", "rule_id", "uuid", false, 0, nullptr},
    {"alert_instance", "area_id", "uuid", true, 0, nullptr},
    {"alert_instance", "router_id", "text", true, 0, nullptr},
    {"alert_instance", "severity", kVarchar, false, 20, nullptr},
    {"alert_instance", "status", kVarchar, false, 20, "'firing'::character varying"},
    {"alert_instance", "summary", "text", false, 0, nullptr},
    {"alert_instance", "detail", "jsonb", false, 0, "'{}'::jsonb"},
    {"alert_instance", "entity_key", "text", false, 0, nullptr},
    {"alert_instance", "fired_at", kTz, false, 0, "now()"},
    {"alert_instance", "resolved_at", kTz, true, 0, nullptr},
    {"alert_instance", "acknowledged_at", kTz, true, 0, nullptr},
    {"alert_instance", "acknowledged_by", "uuid", true, 0, nullptr},
    {"alert_instance", "triggering_event_id", "uuid", true, 0, nullptr},
    {"alert_instance", "correlation_key", "text", false, 0, "''::text"},

    {"notification_channel", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"notification_channel", "name", kVarchar, false, 255, nullptr},
    {"notification_channel", "channel_type", kVarchar, false, 20, nullptr},
    {"notification_channel", "config", "jsonb", false, 0, "'{}'::jsonb"},
    {"notification_channel", "enabled", "boolean", false, 0, "true"},
    {"notification_channel", "created_by", "uuid", true, 0, nullptr},
    {"notification_channel", "created_at", kTz, false, 0, "now()"},
    {"notification_channel", "updated_at", kTz, false, 0, "now()"},
    {"alert_rule_notification", "rule_id", "uuid", false, 0, nullptr},
    {"alert_rule_notification", "channel_id", "uuid", false, 0, nullptr},
    {"alert_rule_notification", "notify_on", kVarchar, false, 20, "'both'::character varying"},
    {"notification_log", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"notification_log", "alert_instance_id", "uuid", false, 0, nullptr},
    {"notification_log", "channel_id", "uuid", false, 0, nullptr},
    {"notification_log", "status", kVarchar, false, 20, "'pending'::character varying"},
    {"notification_log", "attempted_at", kTz, false, 0, "now()"},
    {"notification_log", "error_message", "text", true, 0, nullptr},

    // The route tables fix no column order beyond their shared shape; this is the
    // order of their creation.
    {"inter_area_route", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"inter_area_route", "network", "cidr", false, 0, nullptr},
    {"inter_area_route", "adv_router", "inet", false, 0, nullptr},
    {"inter_area_route", "device_id", "uuid", false, 0, nullptr},
    {"inter_area_route", "metric", "integer", false, 0, "0"},
    {"inter_area_route", "area_id", "uuid", false, 0, nullptr},
    {"inter_area_route", "first_seen", kTz, false, 0, "now()"},
    {"inter_area_route", "last_seen", kTz, false, 0, "now()"},
    {"inter_area_route", "reported_by_collector_id", "uuid", true, 0, nullptr},
    {"asbr_entry", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"asbr_entry", "asbr_id", "inet", false, 0, nullptr},
    {"asbr_entry", "adv_router", "inet", false, 0, nullptr},
    {"asbr_entry", "device_id", "uuid", false, 0, nullptr},
    {"asbr_entry", "metric", "integer", false, 0, "0"},
    {"asbr_entry", "area_id", "uuid", false, 0, nullptr},
    {"asbr_entry", "first_seen", kTz, false, 0, "now()"},
    {"asbr_entry", "last_seen", kTz, false, 0, "now()"},
    {"asbr_entry", "reported_by_collector_id", "uuid", true, 0, nullptr},
    {"external_route", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"external_route", "network", "cidr", false, 0, nullptr},
    {"external_route", "adv_router", "inet", false, 0, nullptr},
    {"external_route", "device_id", "uuid", false, 0, nullptr},
    {"external_route", "metric", "integer", false, 0, "0"},
    {"external_route", "metric_type", "smallint", false, 0, "2"},
    {"external_route", "fwd_addr", "inet", true, 0, nullptr},
    {"external_route", "tag", "integer", true, 0, "0"},
    {"external_route", "is_nssa", "boolean", false, 0, "false"},
    {"external_route", "area_id", "uuid", false, 0, nullptr},
    {"external_route", "first_seen", kTz, false, 0, "now()"},
    {"external_route", "last_seen", kTz, false, 0, "now()"},
    {"external_route", "reported_by_collector_id", "uuid", true, 0, nullptr},

    {"snmp_target", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"snmp_target", "device_id", "uuid", true, 0, nullptr},
    {"snmp_target", "hostname", "text", false, 0, nullptr},
    {"snmp_target", "port", "integer", false, 0, "161"},
    {"snmp_target", "version", "text", false, 0, "'v2c'::text"},
    {"snmp_target", "community", "text", true, 0, nullptr},
    {"snmp_target", "v3_config", "jsonb", true, 0, nullptr},
    {"snmp_target", "enabled", "boolean", false, 0, "true"},
    {"snmp_target", "created_at", kTz, false, 0, "now()"},
    {"snmp_target", "updated_at", kTz, false, 0, "now()"},
    {"snmp_target", "last_poll_at", kTz, true, 0, nullptr},
    {"snmp_target", "last_success_at", kTz, true, 0, nullptr},
    {"snmp_target", "last_discovery_at", kTz, true, 0, nullptr},
    {"snmp_target", "last_error", "text", true, 0, nullptr},
    {"snmp_target", "interfaces_found", "integer", false, 0, "0"},
    {"snmp_target", "consecutive_failures", "integer", false, 0, "0"},
    {"snmp_target", "effective_interval_seconds", "integer", false, 0, "300"},
    {"snmp_target", "credential_profile_id", "uuid", true, 0, nullptr},

    {"interface_stats_latest", "interface_id", "uuid", false, 0, nullptr},
    {"interface_stats_latest", "device_id", "uuid", false, 0, nullptr},
    {"interface_stats_latest", "if_index", "integer", false, 0, nullptr},
    {"interface_stats_latest", "collected_at", kTz, false, 0, "now()"},
    {"interface_stats_latest", "speed_mbps", "integer", true, 0, nullptr},
    {"interface_stats_latest", "in_octets", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "out_octets", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "in_ucast_pkts", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "out_ucast_pkts", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "in_errors", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "out_errors", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "in_discards", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "out_discards", "bigint", true, 0, nullptr},
    {"interface_stats_latest", "in_rate_bps", "double precision", true, 0, nullptr},
    {"interface_stats_latest", "out_rate_bps", "double precision", true, 0, nullptr},
    {"interface_stats_latest", "in_pps", "double precision", true, 0, nullptr},
    {"interface_stats_latest", "out_pps", "double precision", true, 0, nullptr},
    {"interface_stats_latest", "utilization_pct", "double precision", true, 0, nullptr},

    {"system_setting", "key", "text", false, 0, nullptr},
    {"system_setting", "value", "text", false, 0, nullptr},
    {"system_setting", "updated_at", kTz, false, 0, "now()"},

    {"topology_snapshot", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"topology_snapshot", "snapshot_time", kTz, false, 0, "now()"},
    {"topology_snapshot", "area_id", "uuid", false, 0, nullptr},
    {"topology_snapshot", "topology_hash", "bigint", false, 0, nullptr},
    {"topology_snapshot", "topology_data", "jsonb", false, 0, nullptr},
};

// A row of kColumns gives table, column, type, whether null is allowed, the character length (0
// where none is declared) and the default as the catalog prints it, nullptr when there is none. So
// {"network", "name", kVarchar, false, 255, nullptr} is a mandatory name of up to 255 characters
// without a default. The rows of one table stand in the table's own column order. PostgreSQL puts
// an added column last, so a migration that adds one to these tables needs its row after the
// table's present last row.
TEST_F(Schema1To30Test, TablesHaveExactlyTheirColumnsInOrder) {
  ColumnsByTable expected;
  // Defaults are given as the text PostgreSQL shows, not as a migration would spell them: 'global'
  // on a varchar column reads back as 'global'::character varying, and NOW() as now(). A row
  // copied from a CREATE TABLE statement has to be put in this form first. The same holds for
  // array columns, whose type reads "ARRAY" whatever their elements are, as for
  // device.protocols_supported.
  AddColumns(expected, kColumns);
  // The comparison is with the shape after the full run, not after version 30. link.sighting_id,
  // for example, comes from version 281 and still has its row in the list. A later migration that
  // alters a default, a length or the nullability of a column in one of these tables has to change
  // the matching row with it.
  ExpectColumns(expected);
}

// Builds catalog queries for keys, indexes, storage options and triggers with the helpers below
// and pairs each with the complete text expected. The index and trigger lists are sorted by name,
// so one that a migration adds, drops or redefines changes the text and has to be entered at its
// sorted place. Not each table has each kind of check: routing_domain has no storage pair, for
// example, so its options may change without touching this list.
TEST_F(Schema1To30Test, KeysIndexesTriggersAndStorage) {
  // The table's own indexes (the search indexes of version 66 have their own test),
  // each as "name [unique ]definition".
  auto indexes = [](const char* table) {
    // The greedy '^.* USING ' strips the statement up to the access method, so CREATE INDEX
    // idx_as_network ON public.autonomous_system USING btree (network_id) becomes "idx_as_network
    // btree (network_id)". Uniqueness stands in the part cut away, which is why the CASE puts the
    // word back. The backslash makes the underscore in LIKE literal instead of a one-character
    // wildcard. An index behind a UNIQUE constraint, such as
    // protocol_instance_rd_proto_pid_af_key, has no idx_ prefix and is checked through Keys.
    return std::string(
               "SELECT string_agg(indexname || ' ' || CASE WHEN indexdef LIKE 'CREATE UNIQUE%' THEN 'unique ' "
               "ELSE '' END || regexp_replace(indexdef, '^.* USING ', ''), ' | ' ORDER BY indexname) "
               "FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%' "
               "AND indexname NOT LIKE '%\\_trgm' AND tablename = '") +
           table + "'";
  };
  // Options are compared in the order the catalog holds them, which array_to_string keeps. That is
  // why kHot starts with fillfactor while kRenewed ends with it. Swapping two options in an
  // expected text breaks the check, although a table with either order behaves the same.
  auto storage = [](const char* table) {
    // reloptions is null for a table without storage options, and array_to_string of null is null.
    // The pairs for asbr_entry and external_route write that as an empty string, so they state
    // that these two tables run on the server's defaults. Giving either of them an option means
    // changing its pair.
    return std::string("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = '") + table + "'";
  };
  // The best paths' reference triggers on their parents have their own test (version 276).
  auto triggers = [](const char* table) {
    // tgisinternal leaves out the triggers PostgreSQL makes itself to enforce foreign keys, which
    // would otherwise fill the list. What remains is each definition without its leading CREATE
    // TRIGGER, joined in name order. A table with no such trigger gives null, written as "" for
    // autonomous_system. The cast to regclass raises an error for a name that does not exist, so a
    // renamed table cannot pass as one without triggers.
    return std::string(
               "SELECT string_agg(regexp_replace(pg_get_triggerdef(oid), '^CREATE TRIGGER ', ''), ' | ' "
               "ORDER BY tgname) FROM pg_trigger WHERE NOT tgisinternal AND tgname NOT LIKE 'trg\\_bgp\\_best\\_path\\_%' "
               "AND tgrelid = '") +
           table + "'::regclass";
  };
  // Begins with a space because fk appends it straight after "(id)". CASCADE stands on each step
  // from network through autonomous system, routing domain and protocol instance down to area,
  // which is what lets one DELETE on a network empty the whole hierarchy in the delete test. If
  // one step lost it, that DELETE would be refused or would stop halfway.
  const char* const kCascade = " ON DELETE CASCADE";
  // SET NULL keeps the child and forgets the parent. It stands on references that only attribute
  // or annotate, such as reported_by_collector_id and acknowledged_by, and it needs a nullable
  // column, which kColumns shows for them as true. With CASCADE in its place, deleting a collector
  // configuration would also delete the links, stubs and routes it reported, and the delete test
  // expects those rows to stay.
  const char* const kSetNull = " ON DELETE SET NULL";
  // Gives the text of one single-column reference to an id column as it stands in the Keys answer.
  // The call fk("network_id", "network", kCascade) yields "f:FOREIGN KEY (network_id) REFERENCES
  // network(id) ON DELETE CASCADE | ". The leading letter is the constraint type, so references
  // sort before the primary key (p) and the unique keys (u). Within one table the calls must
  // follow each other by column name, as area_id, destination_device_id and so on do for link.
  auto fk = [](const char* column, const char* target, const char* action) {
    // The separator is part of the result, so something must follow the last fk call of a table.
    // In these pairs that is the primary key text. Starting from std::string makes the following +
    // an append; two C strings cannot be added.
    return std::string("f:FOREIGN KEY (") + column + ") REFERENCES " + target + "(id)" + action + " | ";
  };
  // A fill factor of 80 leaves a fifth of each page free on insert, so an updated row version can
  // often stay on its page. Autovacuum is due once the dead rows exceed the threshold plus the
  // factor times the rows: with 50 and 0.05, a table of 10000 rows passes the mark at 50 + 500 =
  // 550. Only device_area_membership is expected with this text; the other storage pairs use
  // kRenewed or spell out their own.
  const std::string kHot = "fillfactor=80,autovacuum_vacuum_scale_factor=0.05,autovacuum_vacuum_threshold=50";
  // Versions 240 and 242 leave two thirds of each page free in the tables every snapshot renews.
  const std::string kRenewed = "autovacuum_vacuum_scale_factor=0.05,autovacuum_vacuum_threshold=50,fillfactor=33";
  // The first element is a query that gives one text, the second is that text in full.
  // topology_event has (id, event_time) as primary key because PostgreSQL wants the partition
  // column in each unique key of a partitioned table. The query for named CHECK constraints
  // aggregates only the names it finds, so a renamed constraint drops out of the answer and the
  // pair fails. The tableoid query shows where the fixture's event landed: no monthly partition
  // covers the present time, so it is in topology_event_default.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {Keys("network"),
       fk("l2_credential_profile_id", "snmp_credential_profile", kSetNull) +
           fk("l2_fallback_credential_profile_id", "snmp_credential_profile", kSetNull) +
           fk("snmp_credential_profile_id", "snmp_credential_profile", kSetNull) +
           fk("snmp_fallback_credential_profile_id", "snmp_credential_profile", kSetNull) +
           "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {Keys("autonomous_system"),
       fk("network_id", "network", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (network_id, asn)"},
      {indexes("autonomous_system"), "idx_as_network btree (network_id)"},
      {Keys("routing_domain"), fk("as_id", "autonomous_system", kCascade) + fk("parent_id", "routing_domain", kCascade) +
                                  "p:PRIMARY KEY (id) | u:UNIQUE (as_id, name)"},
      {indexes("routing_domain"), "idx_rd_as btree (as_id) | idx_rd_parent btree (parent_id)"},
      {Keys("protocol_instance"), fk("routing_domain_id", "routing_domain", kCascade) +
                                     "p:PRIMARY KEY (id) | u:UNIQUE (routing_domain_id, protocol, process_id, address_family)"},
      {"SELECT conname FROM pg_constraint WHERE contype = 'u' AND conrelid = 'protocol_instance'::regclass",
       "protocol_instance_rd_proto_pid_af_key"},
      {indexes("protocol_instance"), "idx_pi_rd btree (routing_domain_id)"},
      {Keys("area"), fk("protocol_instance_id", "protocol_instance", kCascade) +
                        "p:PRIMARY KEY (id) | u:UNIQUE (protocol_instance_id, area_id)"},
      {indexes("area"), "idx_area_pi btree (protocol_instance_id)"},
      // The check constraints other code and messages name.
      {"SELECT string_agg(conname, ',' ORDER BY conname) FROM pg_constraint WHERE contype = 'c' AND conname IN ("
       "'network_mpls_discovery_check', 'protocol_instance_address_family_check', 'area_area_type_check', "
       "'chk_interface_source', 'chk_interface_ipv6_family', 'chk_interface_ipv6_prefix_len', "
       "'chk_collector_config_area', 'app_user_role_check', 'app_user_local_needs_hash', 'api_key_role_check', "
       "'notification_channel_channel_type_check')",
       "api_key_role_check,app_user_local_needs_hash,app_user_role_check,area_area_type_check,"
       "chk_collector_config_area,chk_interface_ipv6_family,chk_interface_ipv6_prefix_len,chk_interface_source,"
       "network_mpls_discovery_check,notification_channel_channel_type_check,protocol_instance_address_family_check"},

      {Keys("device"), "p:PRIMARY KEY (id) | u:UNIQUE (router_id)"},
      {indexes("device"),
       "idx_device_chassis_id unique btree (chassis_id) WHERE (chassis_id IS NOT NULL) | "
       "idx_device_hostname_lower btree (lower((hostname)::text)) WHERE (hostname IS NOT NULL) | "
       "idx_device_router_id btree (router_id) | "
       "idx_device_system_id unique btree (system_id) WHERE (system_id IS NOT NULL)"},
      {storage("device"), kRenewed},
      {Keys("interface"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) + "p:PRIMARY KEY (id)"},
      {indexes("interface"),
       // idx_interface_area_updated is dropped again by version 201.
       "idx_interface_area btree (area_id) | "
       "idx_interface_device btree (device_id) | "
       "idx_interface_device_ifindex_area unique btree (device_id, if_index, area_id) WHERE (if_index IS NOT NULL) | "
       "idx_interface_device_ifindex_null_area unique btree (device_id, if_index) "
       "WHERE ((if_index IS NOT NULL) AND (area_id IS NULL)) | "
       "idx_interface_device_ip_area unique btree (device_id, ip_address, area_id) | "
       "idx_interface_device_ip_null_area unique btree (device_id, ip_address) WHERE (area_id IS NULL) | "
       "idx_interface_device_peer btree (device_id, peer_id) WHERE (peer_id IS NOT NULL) | "
       "idx_interface_ipv6_addr btree (ipv6_address) INCLUDE (device_id, area_id) WHERE (ipv6_address IS NOT NULL) | "
       "idx_interface_peer_system_id btree (peer_system_id) WHERE (peer_system_id IS NOT NULL)"},
      {storage("interface"), kRenewed},
      {triggers("interface"),
       // Version 201 splits the trigger: updates run it only when the mask changes.
       "trg_interface_prefix_length BEFORE INSERT ON public.interface FOR EACH ROW "
       "EXECUTE FUNCTION interface_set_prefix_length() | "
       "trg_interface_prefix_length_update BEFORE UPDATE OF mask, prefix_length ON public.interface FOR EACH ROW "
       "WHEN (((old.mask IS DISTINCT FROM new.mask) OR (old.prefix_length IS DISTINCT FROM new.prefix_length))) "
       "EXECUTE FUNCTION interface_set_prefix_length()"},
      {Keys("link"), fk("area_id", "area", kCascade) + fk("destination_device_id", "device", kCascade) +
                        fk("destination_interface_id", "interface", kSetNull) +
                        fk("reported_by_collector_id", "collector_config", kSetNull) +
                        fk("source_device_id", "device", kCascade) + fk("source_interface_id", "interface", kSetNull) +
                        "p:PRIMARY KEY (id)"},
      {indexes("link"),
       "idx_link_area btree (area_id) | idx_link_area_reported_by btree (area_id, reported_by_collector_id) | "
       "idx_link_dst_device btree (destination_device_id) | idx_link_src_device btree (source_device_id) | "
       "idx_link_unique unique btree (source_device_id, destination_device_id, area_id, "
       "COALESCE(segment_key, ''::character varying))"},
      {storage("link"), kRenewed},
      {Keys("stub_network"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) +
                                fk("reported_by_collector_id", "collector_config", kSetNull) +
                                "p:PRIMARY KEY (id) | u:UNIQUE (network, device_id, area_id)"},
      {indexes("stub_network"),
       "idx_stub_area btree (area_id) | idx_stub_device btree (device_id) | "
       "idx_stub_network_area_reported_by btree (area_id, reported_by_collector_id)"},
      {storage("stub_network"), "autovacuum_vacuum_scale_factor=0.05,autovacuum_vacuum_threshold=100,fillfactor=33"},
      {Keys("device_area_membership"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) +
                                          "p:PRIMARY KEY (id) | u:UNIQUE (device_id, area_id)"},
      {indexes("device_area_membership"), "idx_dam_area btree (area_id) | idx_dam_device btree (device_id)"},
      {storage("device_area_membership"), kHot},
      {triggers("device_area_membership"),
       "trg_delete_orphan_device AFTER DELETE ON public.device_area_membership FOR EACH ROW "
       "EXECUTE FUNCTION fn_delete_orphan_device()"},
      {Keys("collector_config"), fk("area_id", "area", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {indexes("collector_config"),
       "idx_collector_config_area btree (area_id) | "
       "idx_collector_config_eigrp_recorder btree (((config ->> 'discovery_mode'::text))) WHERE (enabled = true) | "
       "idx_collector_config_enabled btree (enabled) | idx_collector_config_status btree (status)"},
      {storage("collector_config"),
       "fillfactor=70,autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_threshold=25,"
       "autovacuum_analyze_scale_factor=0.05"},

      // The delete triggers of the hierarchy; the AS level has none.
      {triggers("network"),
       "trg_delete_orphan_layouts_network BEFORE DELETE ON public.network FOR EACH ROW "
       "EXECUTE FUNCTION fn_delete_orphan_layouts_network()"},
      {triggers("routing_domain"),
       "trg_delete_orphan_layouts_rd BEFORE DELETE ON public.routing_domain FOR EACH ROW "
       "EXECUTE FUNCTION fn_delete_orphan_layouts_rd()"},
      {triggers("protocol_instance"),
       "trg_delete_orphan_layouts_pi BEFORE DELETE ON public.protocol_instance FOR EACH ROW "
       "EXECUTE FUNCTION fn_delete_orphan_layouts_pi()"},
      {triggers("area"),
       "trg_delete_orphan_layouts_area BEFORE DELETE ON public.area FOR EACH ROW "
       "EXECUTE FUNCTION fn_delete_orphan_layouts_area()"},
      {triggers("autonomous_system"), ""},

      {Keys("app_user"), fk("scim_provider_id", "auth_provider", kSetNull) + "p:PRIMARY KEY (id) | u:UNIQUE (username)"},
      {indexes("app_user"),
       "idx_app_user_scim_external_id unique btree (scim_external_id) WHERE (scim_external_id IS NOT NULL) | "
       "idx_app_user_scim_provider btree (scim_provider_id) WHERE (scim_provider_id IS NOT NULL)"},
      {"SELECT count(*) FROM pg_attribute WHERE attrelid = 'app_user'::regclass AND "
       "attname IN ('scim_provider_id', 'scim_managed') AND col_description(attrelid, attnum) <> ''",
       "2"},
      {Keys("refresh_token"), fk("user_id", "app_user", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (token_hash)"},
      {indexes("refresh_token"),
       "idx_refresh_token_expires_at btree (expires_at) | idx_refresh_token_family btree (family) | "
       "idx_refresh_token_user_id btree (user_id)"},
      {Keys("user_settings"), fk("user_id", "app_user", kCascade) + "p:PRIMARY KEY (user_id)"},
      {Keys("topology_layout"), fk("area_id", "area", kSetNull) + fk("owner_id", "app_user", kCascade) +
                                   "p:PRIMARY KEY (id)"},
      {"SELECT conname FROM pg_constraint WHERE contype = 'f' AND conrelid = 'topology_layout'::regclass "
       "AND confrelid = 'area'::regclass",
       "topology_layout_area_id_fkey"},
      {indexes("topology_layout"),
       "idx_layout_owner_id btree (owner_id) | idx_layout_scope btree (scope_type, scope_id) | "
       "idx_layout_scope_default unique btree (scope_type, scope_id) WHERE is_area_default | "
       "idx_layout_scope_owner_name unique btree (scope_type, scope_id, owner_id, name) WHERE (deleted_at IS NULL)"},
      {Keys("user_active_layout"), fk("layout_id", "topology_layout", kCascade) + fk("user_id", "app_user", kCascade) +
                                      "p:PRIMARY KEY (user_id, scope_id)"},
      {Keys("layout_workspace_default"), fk("layout_id", "topology_layout", kCascade) + "p:PRIMARY KEY (singleton)"},

      // Events: no reference to the area, monthly range partitions made by the
      // maintenance, and only the default partition from the schema.
      {Keys("topology_event"), "p:PRIMARY KEY (id, event_time)"},
      {"SELECT pg_get_partkeydef('topology_event'::regclass)", "RANGE (event_time)"},
      {"SELECT string_agg(c.relname || ' ' || pg_get_expr(c.relpartbound, c.oid) || ' ' || "
       "array_to_string(c.reloptions, ','), ' | ') FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
       "WHERE i.inhparent = 'topology_event'::regclass",
       "topology_event_default DEFAULT autovacuum_vacuum_scale_factor=0.05,autovacuum_analyze_scale_factor=0.02"},
      {"SELECT tableoid::regclass::text FROM topology_event", "topology_event_default"},
      {indexes("topology_event"),
       "idx_topo_event_area_time btree (area_id, event_time DESC) | "
       "idx_topo_event_cursor btree (event_time DESC, id DESC) | "
       "idx_topo_event_router btree (router_id, event_time DESC) WHERE (router_id IS NOT NULL) | "
       "idx_topo_event_type_time btree (event_type, event_time DESC)"},

      {Keys("api_key"), fk("user_id", "app_user", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (key_hash)"},
      {indexes("api_key"), "idx_api_key_hash btree (key_hash) | idx_api_key_user_id btree (user_id)"},
      {Keys("ssh_session"), fk("user_id", "app_user", kCascade) + "p:PRIMARY KEY (id)"},
      {indexes("ssh_session"),
       "idx_ssh_session_router_id btree (device_router_id) | idx_ssh_session_started_at btree (started_at DESC) | "
       "idx_ssh_session_user_id btree (user_id)"},
      {Keys("ssh_session_log"),
       fk("session_id", "ssh_session", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (session_id, chunk_index)"},
      {indexes("ssh_session_log"), "idx_ssh_session_log_session btree (session_id, chunk_index)"},

      {Keys("alert_rule"), fk("created_by", "app_user", kSetNull) + "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {indexes("alert_rule"),
       "idx_alert_rule_enabled btree (enabled) WHERE (enabled = true) | idx_alert_rule_event_type btree (event_type) | "
       "idx_alert_rule_scope btree (scope_type, scope_id)"},
      {Keys("alert_instance"), fk("acknowledged_by", "app_user", kSetNull) + fk("area_id", "area", kSetNull) +
                                  fk("rule_id", "alert_rule", kCascade) + "p:PRIMARY KEY (id)"},
      {indexes("alert_instance"),
       "idx_alert_instance_area btree (area_id, fired_at DESC) | "
       "idx_alert_instance_correlation btree (correlation_key) WHERE ((status)::text = ANY "
       "((ARRAY['firing'::character varying, 'acknowledged'::character varying])::text[])) | "
       "idx_alert_instance_entity_dedup unique btree (rule_id, entity_key) WHERE ((status)::text = ANY "
       "((ARRAY['firing'::character varying, 'acknowledged'::character varying])::text[])) | "
       "idx_alert_instance_fired_at btree (fired_at DESC) | "
       "idx_alert_instance_rule btree (rule_id) | idx_alert_instance_status btree (status, fired_at DESC)"},
      {Keys("notification_channel"), fk("created_by", "app_user", kSetNull) + "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {Keys("alert_rule_notification"), fk("channel_id", "notification_channel", kCascade) +
                                           fk("rule_id", "alert_rule", kCascade) +
                                           "p:PRIMARY KEY (rule_id, channel_id)"},
      {Keys("notification_log"), fk("alert_instance_id", "alert_instance", kCascade) +
                                    fk("channel_id", "notification_channel", kCascade) + "p:PRIMARY KEY (id)"},
      {indexes("notification_log"),
       "idx_notif_log_instance btree (alert_instance_id) | "
       "idx_notif_log_status btree (status) WHERE ((status)::text = 'failed'::text) | "
       "idx_notification_log_instance_status btree (alert_instance_id, status)"},

      {Keys("inter_area_route"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) +
                                    fk("reported_by_collector_id", "collector_config", kSetNull) +
                                    "p:PRIMARY KEY (id) | u:UNIQUE (network, device_id, area_id)"},
      {indexes("inter_area_route"),
       "idx_inter_area_route_area btree (area_id) | "
       "idx_inter_area_route_area_reported_by btree (area_id, reported_by_collector_id) | "
       "idx_inter_area_route_device btree (device_id)"},
      {storage("inter_area_route"), "autovacuum_vacuum_scale_factor=0.05,autovacuum_vacuum_threshold=500"},
      {Keys("asbr_entry"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) +
                              fk("reported_by_collector_id", "collector_config", kSetNull) +
                              "p:PRIMARY KEY (id) | u:UNIQUE (asbr_id, device_id, area_id)"},
      {indexes("asbr_entry"),
       "idx_asbr_entry_area btree (area_id) | idx_asbr_entry_area_reported_by btree (area_id, reported_by_collector_id) | "
       "idx_asbr_entry_device btree (device_id)"},
      {storage("asbr_entry"), ""},
      {Keys("external_route"), fk("area_id", "area", kCascade) + fk("device_id", "device", kCascade) +
                                  fk("reported_by_collector_id", "collector_config", kSetNull) +
                                  "p:PRIMARY KEY (id) | u:UNIQUE (network, adv_router, area_id)"},
      {indexes("external_route"),
       "idx_external_route_area btree (area_id) | "
       "idx_external_route_area_reported_by btree (area_id, reported_by_collector_id) | "
       "idx_external_route_device btree (device_id)"},
      {storage("external_route"), ""},

      {Keys("snmp_target"), fk("credential_profile_id", "snmp_credential_profile", kSetNull) +
                               fk("device_id", "device", kCascade) + "p:PRIMARY KEY (id) | u:UNIQUE (device_id)"},
      {Keys("interface_stats_latest"), fk("interface_id", "interface", kCascade) + "p:PRIMARY KEY (interface_id)"},
      {indexes("interface_stats_latest"), "idx_interface_stats_latest_device btree (device_id)"},
      {Keys("system_setting"), "p:PRIMARY KEY (key)"},
      {Keys("topology_snapshot"), "p:PRIMARY KEY (id)"},
      {indexes("topology_snapshot"),
       "idx_topo_snap_area_hash btree (area_id, topology_hash) | "
       "idx_topo_snap_area_time btree (area_id, snapshot_time DESC) | idx_topo_snap_time btree (snapshot_time DESC)"},
  };
  // One pair needs data and not just schema: the tableoid query expects a single row, so the
  // fixture must insert exactly one topology_event. Among the index pairs, interface has a unique
  // index with area_id and a second, partial one for rows where area_id is null, for addresses as
  // well as for ifIndex. The second is needed because nulls count as distinct in a unique index:
  // the first alone would let a device hold the same area-less address twice.
  ExpectAnswers(checks);
}

// The SQLSTATE tells which kind of rule stopped a statement, so a row refused for the wrong reason
// does not count as a pass. The row counts taken before and after show that the refused statements
// left nothing behind. A new case has to be valid in its other columns to prove its point: in
// "layout without a scope ID" only scope_id is missing, since the remaining mandatory columns are
// given or have defaults, so 23502 can come from nowhere else.
TEST_F(Schema1To30Test, BadRowsAreRefusedAndNothingIsWritten) {
  // 23514 is a failed CHECK, 23505 a duplicate in a unique index, 23503 a missing parent, 23502 a
  // null in a mandatory column, and 22P02 text that its type cannot read, here a cidr with host
  // bits set. An UPDATE breaks a rule only if it touches a row, so those cases lean on the
  // fixture. The AS number 4294967296 is 2^32: it fits the bigint column, so the CHECK refuses it
  // and not the type. The area-less duplicates insert two rows at once because the fixture has no
  // area-less interface.
  const StatementCase cases[] = {
      {"MPLS discovery outside on/off", "UPDATE network SET mpls_discovery = 'auto'", "23514"},
      {"AS number 0", "INSERT INTO autonomous_system (network_id, asn) VALUES ($NET, 0)", "23514"},
      {"AS number above 32 bits", "INSERT INTO autonomous_system (network_id, asn) VALUES ($NET, 4294967296)", "23514"},
      {"AS number twice in a network",
       "INSERT INTO autonomous_system (network_id, asn) VALUES ($NET, 4294967295)", "23505"},
      {"domain type outside the list",
       "INSERT INTO routing_domain (as_id, name, type) VALUES ($AS, 'red', 'mpls')", "23514"},
      {"domain name taken in the AS at another level",
       "INSERT INTO routing_domain (as_id, name, parent_id) VALUES ($AS, 'global', $SUB)", "23505"},
      {"protocol outside the list",
       "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) VALUES ($RD, 'rip', '1')", "23514"},
      {"address family outside the list",
       "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
       "VALUES ($RD, 'ospfv3', '1', 'ipx')",
       "23514"},
      {"instance key twice in a domain",
       "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) VALUES ($RD, 'ospfv2', '1')", "23505"},
      {"instance system ID of two groups", "UPDATE protocol_instance SET isis_system_id = '0100.0000' WHERE id = $ISIS",
       "23514"},
      {"NET without its final pair", "UPDATE protocol_instance SET isis_net_address = '49.0001.0100' WHERE id = $ISIS",
       "23514"},
      {"IS type outside the list", "UPDATE protocol_instance SET isis_is_type = 'L3' WHERE id = $ISIS", "23514"},
      {"metric style outside the list", "UPDATE protocol_instance SET isis_metric_style = 'both' WHERE id = $ISIS",
       "23514"},
      {"combined level area type", "UPDATE area SET area_type = 'level-1-2' WHERE id = $AR1", "23514"},
      {"area label twice in an instance",
       "INSERT INTO area (protocol_instance_id, area_id) VALUES ($PI, '0.0.0.0')", "23505"},
      {"area of a missing instance",
       "INSERT INTO area (protocol_instance_id, area_id) VALUES (gen_random_uuid(), '0.0.0.9')", "23503"},
      {"device system ID with dashes", "UPDATE device SET system_id = '0100-0000-0002' WHERE id = $D2", "23514"},
      {"device evidence source outside the list", "UPDATE device SET evidence_source = 'guess' WHERE id = $D2",
       "23514"},
      {"router ID taken", "INSERT INTO device (router_id) VALUES ('10.0.0.1')", "23505"},
      {"system ID held by another device", "UPDATE device SET system_id = '0100.0000.0001' WHERE id = $D2", "23505"},
      {"chassis ID held by another device", "UPDATE device SET chassis_id = 'aa:bb:cc:00:00:01' WHERE id = $D2",
       "23505"},
      {"interface source outside the list", "UPDATE interface SET source = 'rip' WHERE id = $IF1", "23514"},
      {"circuit type outside the list", "UPDATE interface SET isis_circuit_type = 'nbma' WHERE id = $IF1", "23514"},
      {"IS-IS level outside the list", "UPDATE interface SET isis_level = 'level-3' WHERE id = $IF1", "23514"},
      {"peer system ID malformed", "UPDATE interface SET peer_system_id = '01000000.0002' WHERE id = $IF1", "23514"},
      {"IPv4 address in the IPv6 column", "UPDATE interface SET ipv6_address = '10.0.0.9' WHERE id = $IF1", "23514"},
      {"IPv6 prefix length 129", "UPDATE interface SET ipv6_prefix_len = 129 WHERE id = $IF1", "23514"},
      {"interface address twice for a device in an area",
       "INSERT INTO interface (device_id, ip_address, area_id) VALUES ($D1, '10.1.1.1', $AR1)", "23505"},
      {"ifIndex twice for a device in an area",
       "INSERT INTO interface (device_id, ip_address, area_id, if_index) VALUES ($D1, '10.1.1.9', $AR1, 1)", "23505"},
      {"area-less address twice for a device",
       "INSERT INTO interface (device_id, ip_address, source) VALUES ($D1, '192.0.2.7', 'bgp'), "
       "($D1, '192.0.2.7', 'bgp')",
       "23505"},
      {"area-less ifIndex twice for a device",
       "INSERT INTO interface (device_id, ip_address, if_index, source) VALUES ($D1, '192.0.2.7', 7, 'bgp'), "
       "($D1, '192.0.2.8', 7, 'bgp')",
       "23505"},
      {"interface of a missing device", "INSERT INTO interface (device_id) VALUES (gen_random_uuid())", "23503"},
      {"link evidence source outside the list", "UPDATE link SET evidence_source = 'guess'", "23514"},
      {"second link of a device pair, area and empty segment",
       "INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, segment_key) "
       "VALUES ($D1, $D2, 'transit', $AR1, '')",
       "23505"},
      {"link without a type",
       "INSERT INTO link (source_device_id, destination_device_id, area_id) VALUES ($D2, $D1, $AR1)", "23502"},
      {"stub twice", "INSERT INTO stub_network (network, device_id, area_id) VALUES ('10.9.0.0/24', $D1, $AR1)",
       "23505"},
      {"membership twice", "INSERT INTO device_area_membership (device_id, area_id) VALUES ($D1, $AR1)", "23505"},
      {"collector without an area that is no BGP-LS source",
       "INSERT INTO collector_config (name, config) VALUES ('c2', '{\"discovery_mode\": \"snmp\"}')", "23514"},
      {"collector without an area or a mode", "INSERT INTO collector_config (name, config) VALUES ('c2', '{}')",
       "23514"},
      {"collector name taken", "INSERT INTO collector_config (name, config, area_id) VALUES ('c1', '{}', $AR1)",
       "23505"},
      {"user role outside the list", "INSERT INTO app_user (username, password_hash, role) VALUES ('c', '!', 'root')",
       "23514"},
      {"auth source outside the list",
       "INSERT INTO app_user (username, auth_source) VALUES ('c', 'kerberos')", "23514"},
      {"local account without a hash", "INSERT INTO app_user (username) VALUES ('carol')", "23514"},
      {"user name taken", "INSERT INTO app_user (username, password_hash) VALUES ('alice', '!')", "23505"},
      {"refresh token hash twice",
       "INSERT INTO refresh_token (user_id, token_hash, family, expires_at) VALUES ($U2, 'h1', gen_random_uuid(), NOW())",
       "23505"},
      {"second live layout of one name in a scope",
       "INSERT INTO topology_layout (owner_id, name, layout_data, scope_type, scope_id) "
       "VALUES ($U1, 'core', '{}', 'area', $AR1)",
       "23505"},
      {"second default of a scope",
       "INSERT INTO topology_layout (owner_id, name, layout_data, scope_type, scope_id, is_area_default) "
       "VALUES ($U2, 'mine', '{}', 'area', $AR1, TRUE)",
       "23505"},
      {"layout without a scope ID",
       "INSERT INTO topology_layout (owner_id, name, layout_data) VALUES ($U1, 'x', '{}')", "23502"},
      {"workspace default that is not the singleton",
       "INSERT INTO layout_workspace_default (singleton, layout_id) VALUES (FALSE, $LA)", "23514"},
      {"second workspace default", "INSERT INTO layout_workspace_default (layout_id) VALUES ($LA)", "23505"},
      {"second choice of a user for a scope",
       "INSERT INTO user_active_layout (user_id, scope_id, layout_id) VALUES ($U1, $AR1, $LW)", "23505"},
      {"API key role outside the list",
       "INSERT INTO api_key (user_id, name, key_hash, key_prefix, role) VALUES ($U1, 'x', 'kh2', 'p', 'root')", "23514"},
      {"API key hash twice",
       "INSERT INTO api_key (user_id, name, key_hash, key_prefix, role) VALUES ($U2, 'x', 'kh1', 'p', 'admin')",
       "23505"},
      {"terminal protocol outside the list",
       "INSERT INTO ssh_session (user_id, device_router_id, protocol, client_ip) VALUES ($U1, 'r', 'rlogin', 'c')",
       "23514"},
      {"recording chunk twice", "INSERT INTO ssh_session_log (session_id, chunk_index, data) VALUES ($TERM, 0, '\\x01')",
       "23505"},
      {"rule severity outside the list",
       "INSERT INTO alert_rule (name, severity, event_type, scope_id, created_by) "
       "VALUES ('x', 'fatal', 'e', gen_random_uuid(), $U1)",
       "23514"},
      {"rule scope outside the list",
       "INSERT INTO alert_rule (name, event_type, scope_type, scope_id, created_by) "
       "VALUES ('x', 'e', 'device', gen_random_uuid(), $U1)",
       "23514"},
      {"rule name taken",
       "INSERT INTO alert_rule (name, event_type, scope_id, created_by) VALUES ('down', 'e', gen_random_uuid(), $U1)",
       "23505"},
      {"instance status outside the list", "UPDATE alert_instance SET status = 'open'", "23514"},
      {"instance severity outside the list", "UPDATE alert_instance SET severity = 'major'", "23514"},
      {"second open instance of a rule and entity",
       "INSERT INTO alert_instance (rule_id, severity, summary, entity_key, status) "
       "VALUES ($RULE, 'info', 's', 'e1', 'acknowledged')",
       "23505"},
      {"channel type outside the list",
       "INSERT INTO notification_channel (name, channel_type, created_by) VALUES ('x', 'sms', $U1)", "23514"},
      {"channel name taken",
       "INSERT INTO notification_channel (name, channel_type, created_by) VALUES ('hook', 'email', $U1)", "23505"},
      {"notify_on outside the list", "UPDATE alert_rule_notification SET notify_on = 'never'", "23514"},
      {"delivery status outside the list", "UPDATE notification_log SET status = 'queued'", "23514"},
      {"inter-area route twice",
       "INSERT INTO inter_area_route (network, adv_router, device_id, area_id) "
       "VALUES ('10.8.0.0/16', '10.0.0.9', $D1, $AR1)",
       "23505"},
      {"ASBR entry twice",
       "INSERT INTO asbr_entry (asbr_id, adv_router, device_id, area_id) VALUES ('10.0.0.2', '10.0.0.9', $D1, $AR1)",
       "23505"},
      {"external route twice from one router",
       "INSERT INTO external_route (network, adv_router, device_id, area_id) VALUES ('0.0.0.0/0', '10.0.0.2', $D1, $AR1)",
       "23505"},
      {"prefix with host bits", "INSERT INTO stub_network (network, device_id, area_id) VALUES ('10.9.0.1/24', $D1, $AR1)",
       "22P02"},
      {"second target for a device", "INSERT INTO snmp_target (device_id, hostname) VALUES ($D1, 'r1')", "23505"},
      {"counters of a missing interface",
       "INSERT INTO interface_stats_latest (interface_id, device_id, if_index) VALUES (gen_random_uuid(), $D1, 1)",
       "23503"},
      {"event without a type", "INSERT INTO topology_event (area_id, entity_type) VALUES ($AR1, 'link')", "23502"},
      {"snapshot without a hash", "INSERT INTO topology_snapshot (area_id, topology_data) VALUES ($AR1, '{}')",
       "23502"},
      {"setting without a value", "INSERT INTO system_setting (key) VALUES ('x.y')", "23502"},
  };
  // One text of sixteen counts joined by commas, so a single comparison covers sixteen tables. The
  // last count differs in kind: it takes networks whose mpls_discovery is still 'off', so a
  // changed value would show there although the number of rows stayed the same. A count is never
  // null, which matters because concat_ws leaves nulls out, and the numbers after a gap would move
  // forward.
  const char* const kCounts =
      "SELECT concat_ws(',', (SELECT count(*) FROM autonomous_system), (SELECT count(*) FROM routing_domain), "
      "(SELECT count(*) FROM protocol_instance), (SELECT count(*) FROM area), (SELECT count(*) FROM device), "
      "(SELECT count(*) FROM interface), (SELECT count(*) FROM link), (SELECT count(*) FROM collector_config), "
      "(SELECT count(*) FROM app_user), (SELECT count(*) FROM topology_layout), "
      "(SELECT count(*) FROM layout_workspace_default), (SELECT count(*) FROM api_key), "
      "(SELECT count(*) FROM alert_instance), (SELECT count(*) FROM snmp_target), "
      "(SELECT count(*) FROM topology_event), (SELECT count(*) FROM network WHERE mpls_discovery = 'off'))";
  // Read once before the cases run. The end of the test compares with this value, so the literal
  // below serves only to prove the starting point.
  const std::string before = One(kCounts);
  // Proves the starting rows before a case is tried: one autonomous system, two domains, two
  // instances, two areas, three devices, two interfaces, one link, one collector configuration and
  // so on in the order of kCounts. With an empty fixture an UPDATE case would hit no row and raise
  // no error, and the mistake would look like a lost constraint. Adding a row to kFixture in a
  // counted table changes this text.
  EXPECT_EQ(before, "1,2,2,2,3,2,1,1,3,2,1,1,1,1,1,1");  // app_user includes the seeded administrator
  // Two of the cases hinge on nulls. The fixture's link has a null segment_key, and the case that
  // inserts '' still collides, because idx_link_unique reads null as '' through COALESCE. A
  // collector with the config {} has no discovery_mode at all. A CHECK passes when its result is
  // null, so the rule on collector_config has to turn a missing mode into false for 23514 to come
  // out.
  ExpectSqlStates(cases);
  // Equal counts mean that no refused INSERT left a row in a counted table. This includes the
  // two-row inserts for area-less interfaces: their first row is acceptable by itself and has to
  // vanish together with the second, because a statement takes effect whole or not at all.
  EXPECT_EQ(One(kCounts), before);
}

// Rows next to the refused ones above that the rules must let through: the partial keys
// are partial, and the checks accept each value of their lists.
TEST_F(Schema1To30Test, RowsBesideTheRulesAreAccepted) {
  // Each string is one case and may hold several statements split by semicolons. A later one sees
  // what an earlier one did, as when resolving the alert frees its rule and entity key for a new
  // firing instance. Nulls count as distinct in a unique index, so two 'stub' links without a
  // destination and two SNMP targets without a device get through. The event for a random area ID
  // shows that topology_event has no foreign key on area_id.
  const char* const cases[] = {
      "INSERT INTO autonomous_system (network_id, asn) VALUES ($NET, 1)",
      "INSERT INTO network (name) VALUES ('lab2'); "
      "INSERT INTO autonomous_system (network_id, asn) SELECT id, 4294967295 FROM network WHERE name = 'lab2'",
      "INSERT INTO routing_domain (as_id, name, type, rd) VALUES ($AS, 'red', 'l3vpn', '65000:1')",
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
      "VALUES ($RD, 'ospfv2', '1', 'ipv6'), ($RD, 'eigrp', '1', 'ipv4'), ($RD, 'bgp', '1', 'ipv4'), "
      "($RD, 'ospfv3', '1', 'ipv4')",
      "UPDATE protocol_instance SET isis_net_address = '49.00', isis_is_type = 'L1', isis_metric_style = 'transition' "
      "WHERE id = $ISIS",
      "INSERT INTO area (protocol_instance_id, area_id, area_type) VALUES ($ISIS, 'level-2', 'level-2'), "
      "($ISIS, 'level-1:49.0001', 'level-1'), ($PI, '0.0.0.2', 'stub'), ($PI, '0.0.0.3', 'totally_stub'), "
      "($PI, '0.0.0.4', 'nssa')",
      "UPDATE device SET evidence_source = 'router_exported' WHERE id = $D2; "
      "UPDATE device SET evidence_source = 'mib_reported', system_id = 'ABCD.ef01.2345' WHERE id = $D3",
      // Area rows and the area-less row of one address and ifIndex live side by side.
      "INSERT INTO interface (device_id, ip_address, area_id, if_index) VALUES ($D1, '10.1.1.1', $AR2, 1), "
      "($D1, '10.1.1.1', NULL, 1)",
      "UPDATE interface SET source = 'eigrp', isis_circuit_type = 'p2p', isis_level = 'level-1-2', "
      "ipv6_prefix_len = 128 WHERE id = $IF1",
      "INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, segment_key, evidence_source) "
      "VALUES ($D1, $D2, 'transit', $AR1, '10.1.1.0', 'mib_reported')",
      "INSERT INTO link (source_device_id, link_type, area_id) VALUES ($D1, 'stub', $AR1), ($D1, 'stub', $AR1)",
      "INSERT INTO collector_config (name, config) VALUES ('bgpls1', '{\"discovery_mode\": \"bgpls\"}')",
      "INSERT INTO app_user (username, auth_source) VALUES ('sso', 'oidc'), ('saml', 'saml'), ('dir', 'ldap')",
      // A trashed layout frees its name; defaults of other scopes are free.
      "UPDATE topology_layout SET deleted_at = NOW() WHERE id = $LA; "
      "INSERT INTO topology_layout (owner_id, name, layout_data, scope_type, scope_id, is_area_default) "
      "VALUES ($U1, 'core', '{}', 'area', $AR1, FALSE), ($U1, 'n', '{}', 'network', $NET, TRUE)",
      "INSERT INTO ssh_session (user_id, device_router_id, protocol, client_ip) VALUES ($U1, 'r', 'telnet', 'c')",
      // A resolved instance makes room for the next one.
      "UPDATE alert_instance SET status = 'resolved'; "
      "INSERT INTO alert_instance (rule_id, severity, summary, entity_key) VALUES ($RULE, 'critical', 's', 'e1')",
      "INSERT INTO notification_channel (name, channel_type, created_by) VALUES ('a', 'email', $U1), "
      "('b', 'slack', $U1), ('c', 'teams', $U1), ('d', 'in_app', $U1)",
      "INSERT INTO snmp_target (hostname) VALUES ('bare1'), ('bare2')",
      "INSERT INTO topology_event (area_id, event_type, entity_type) VALUES (gen_random_uuid(), 'area_stale', 'area')",
  };
  // Each case gets its own connection and transaction. A refused statement aborts the transaction
  // it ran in, and with a shared one the cases after it would fail as well and hide the one that
  // matters. It also means that cases cannot build on each other: what a case needs beyond the
  // fixture, such as the network 'lab2', it has to insert itself.
  for (const char* sql : cases) {
    // Declared before the transaction that refers to it. C++ destroys locals in reverse order, so
    // the transaction's destructor can still roll back over an open connection.
    pqxx::connection conn(url_);
    pqxx::work tx(conn);  // rolled back at the end of each case
    // Only pqxx::sql_error, a statement that the server refused, becomes a recorded failure.
    // Another kind of exception, such as a lost connection, leaves the loop and ends the test,
    // because the remaining cases would then say nothing about the schema.
    try {
      // Sub puts the IDs of kIds in place of names such as $NET. A string with several statements
      // goes to the server in one call, and the first that fails stops those after it, so the
      // message caught below belongs to that one.
      tx.exec(Sub(sql));
    } catch (const pqxx::sql_error& e) {
      // ADD_FAILURE records the failure and lets the loop go on, so a single run lists each
      // refused statement together with the server's message. A fatal assertion would stop at the
      // first.
      ADD_FAILURE() << sql << ": " << e.what();
    }
  }
}

// prefix_length is set by interface_set_prefix_length, which one trigger runs on INSERT and
// another on an UPDATE that changes mask or prefix_length. The test takes both ways in: the
// fixture row and the last statement go through INSERT, the table of masks goes through UPDATE. In
// each the answer is the number of leading one bits in the mask, or null when the mask is null or
// has a gap in its ones.
TEST_F(Schema1To30Test, PrefixLengthFollowsTheMask) {
  EXPECT_EQ(One("SELECT prefix_length::text FROM interface WHERE id = $IF1"), "30");
  struct Case {
    // Holds its own single quotes because it is pasted into the statement as it stands. That lets
    // the last case pass a bare NULL; in quotes it would be the text 'NULL', which is no inet
    // value.
    const char* mask;  // SQL literal
    // Empty means a null prefix_length. That is not the same as "0", which is the proper answer
    // for the mask 0.0.0.0.
    const char* expected;
  };
  const Case cases[] = {
      {"'255.255.255.0'", "24"},
      {"'255.255.255.255'", "32"},
      {"'0.0.0.0'", "0"},
      {"'255.0.255.0'", ""},  // not contiguous
      {"'ffff:ffff:ffff:ffff::'", "64"},
      {"'ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe'", "127"},
      {"NULL", ""},
  };
  for (const auto& c : cases) {
    pqxx::connection conn(url_);
    // Left uncommitted, so the old mask is the fixture's in each case. If the cases were
    // committed, the trigger would compare each new mask with that of the case before, and two
    // equal masks in a row would no longer run it.
    pqxx::work tx(conn);
    // RETURNING hands back the row after the BEFORE trigger has changed it, so the computed length
    // is seen without a second query and before the rollback. The cast to text makes the result
    // comparable with the strings in the table of cases.
    auto r = tx.exec(Sub(std::string("UPDATE interface SET mask = ") + c.mask +
                         " WHERE id = $IF1 RETURNING prefix_length::text"));
    // id is the primary key, so exactly one row is expected back. Null is turned into the empty
    // string first, because converting a null field to std::string throws in libpqxx. The mask
    // after << names the failing case, since the line number is the same for all of them.
    EXPECT_EQ(r[0][0].is_null() ? "" : r[0][0].as<std::string>(), c.expected) << c.mask;
  }
  // A written prefix length never wins over the mask.
  pqxx::connection conn(url_);
  // This transaction is not committed either, so the extra interface of $D3 is gone when the test
  // ends.
  pqxx::work tx(conn);
  // The statement writes 7 next to the mask 255.255.0.0. The insert trigger has no WHEN clause, so
  // it runs for this row too and replaces the 7 before the row is stored. The row breaks no unique
  // key, as $D3 has no interface in the fixture.
  auto r = tx.exec(Sub(
      "INSERT INTO interface (device_id, ip_address, mask, prefix_length, area_id) "
      "VALUES ($D3, '10.3.3.3', '255.255.0.0', 7, $AR2) RETURNING prefix_length::text"));
  EXPECT_EQ(r[0][0].as<std::string>(), "16");
}

// Three mechanisms act together. Foreign keys delete or unbind the rows that point at the deleted
// one. The trigger on device_area_membership deletes a device once its last area membership is
// gone, unless the device also belongs to a network. The triggers on network, routing_domain,
// protocol_instance and area remove the user_active_layout rows of the deleted scope, because
// scope_id has no foreign key that could do it. Saved layouts stay when their scope goes, and so
// do events and snapshots, which hold a plain area ID.
TEST_F(Schema1To30Test, DeletesFollowTheForeignKeysAndTriggers) {
  const ActionCase cases[] = {
      {"a deleted area takes its rows, its choices and the devices left with no membership",
       "DELETE FROM area WHERE id = $AR1",
       "SELECT concat_ws(',', (SELECT count(*) FROM device_area_membership), (SELECT count(*) FROM interface), "
       "(SELECT count(*) FROM link), (SELECT count(*) FROM stub_network), (SELECT count(*) FROM inter_area_route) + "
       "(SELECT count(*) FROM asbr_entry) + (SELECT count(*) FROM external_route), "
       "(SELECT count(*) FROM collector_config), (SELECT count(*) FROM interface_stats_latest), "
       "(SELECT string_agg(host(router_id), '/' ORDER BY router_id) FROM device), "
       "(SELECT count(*) FROM user_active_layout), (SELECT count(*) FROM topology_layout WHERE area_id IS NULL), "
       "(SELECT count(*) FROM alert_instance WHERE area_id IS NULL), (SELECT count(*) FROM topology_event), "
       "(SELECT count(*) FROM topology_snapshot))",
       "2,0,0,0,0,0,0,10.0.0.1/10.0.0.3,4,2,1,1,1"},
      {"a deleted network takes the hierarchy, every choice made in it and its devices",
       "DELETE FROM network WHERE id = $NET",
       "SELECT concat_ws(',', (SELECT count(*) FROM autonomous_system), (SELECT count(*) FROM routing_domain), "
       "(SELECT count(*) FROM protocol_instance), (SELECT count(*) FROM area), (SELECT count(*) FROM device), "
       "(SELECT string_agg(scope_id::text, ',') FROM user_active_layout), (SELECT count(*) FROM topology_layout), "
       "(SELECT count(*) FROM alert_instance), (SELECT count(*) FROM topology_event), "
       "(SELECT count(*) FROM topology_snapshot))",
       "0,0,0,0,0,00000000-0000-0000-0000-000000000001,2,1,1,1"},
      {"a deleted routing domain takes its sub-domains and their choices", "DELETE FROM routing_domain WHERE id = $RD",
       "SELECT concat_ws(',', (SELECT count(*) FROM routing_domain), (SELECT count(*) FROM protocol_instance), "
       "(SELECT count(*) FROM user_active_layout), (SELECT count(*) FROM autonomous_system))",
       "0,0,2,1"},
      {"a deleted protocol instance takes its areas and its choice", "DELETE FROM protocol_instance WHERE id = $PI",
       "SELECT concat_ws(',', (SELECT count(*) FROM area), (SELECT count(*) FROM user_active_layout), "
       "(SELECT count(*) FROM device))",
       "0,3,0"},
      {"a device goes with its last membership, not before", "DELETE FROM device_area_membership WHERE area_id = $AR1",
       "SELECT concat_ws(',', (SELECT string_agg(host(router_id), '/' ORDER BY router_id) FROM device), "
       "(SELECT count(*) FROM interface), (SELECT count(*) FROM link), (SELECT count(*) FROM external_route))",
       "10.0.0.1/10.0.0.3,1,0,0"},
      {"a device that belongs to a network outlives its last area membership",
       "INSERT INTO device_network_membership (device_id, network_id) VALUES ($D3, $NET); "
       "DELETE FROM device_area_membership WHERE device_id = $D3",
       "SELECT count(*) FROM device WHERE id = $D3", "1"},
      {"a deleted collector configuration leaves its rows unattributed", "DELETE FROM collector_config",
       "SELECT concat_ws(',', (SELECT count(*) FROM link WHERE reported_by_collector_id IS NULL), "
       "(SELECT count(*) FROM stub_network WHERE reported_by_collector_id IS NULL), "
       "(SELECT count(*) FROM inter_area_route WHERE reported_by_collector_id IS NULL), "
       "(SELECT count(*) FROM asbr_entry WHERE reported_by_collector_id IS NULL), "
       "(SELECT count(*) FROM external_route WHERE reported_by_collector_id IS NULL))",
       "1,1,1,1,1"},
      {"a deleted interface unbinds its link end and takes its counters", "DELETE FROM interface WHERE id = $IF1",
       "SELECT concat_ws(',', (SELECT count(*) FROM link WHERE source_interface_id IS NULL AND "
       "destination_interface_id IS NOT NULL), (SELECT count(*) FROM interface_stats_latest))",
       "1,0"},
      {"a deleted device takes its interfaces, links, stubs, routes, memberships and target",
       "DELETE FROM device WHERE id = $D1",
       "SELECT concat_ws(',', (SELECT count(*) FROM interface), (SELECT count(*) FROM link), "
       "(SELECT count(*) FROM stub_network), (SELECT count(*) FROM inter_area_route), "
       "(SELECT count(*) FROM asbr_entry), (SELECT count(*) FROM external_route), "
       "(SELECT count(*) FROM device_area_membership), (SELECT count(*) FROM snmp_target), "
       "(SELECT count(*) FROM interface_stats_latest))",
       "1,0,0,0,0,1,2,0,0"},
      {"a deleted layout takes the choices and the workspace default naming it",
       "DELETE FROM topology_layout WHERE id = $LW",
       "SELECT concat_ws(',', (SELECT count(*) FROM user_active_layout), "
       "(SELECT count(*) FROM layout_workspace_default))",
       "4,0"},
      {"a deleted rule takes its instances, bindings and delivery log", "DELETE FROM alert_rule WHERE id = $RULE",
       "SELECT concat_ws(',', (SELECT count(*) FROM alert_instance), (SELECT count(*) FROM alert_rule_notification), "
       "(SELECT count(*) FROM notification_log), (SELECT count(*) FROM notification_channel))",
       "0,0,0,1"},
      {"a deleted channel takes its bindings and log", "DELETE FROM notification_channel",
       "SELECT concat_ws(',', (SELECT count(*) FROM alert_rule_notification), (SELECT count(*) FROM notification_log), "
       "(SELECT count(*) FROM alert_instance))",
       "0,0,1"},
      {"a deleted acknowledging user leaves the instance", "DELETE FROM app_user WHERE id = $U2",
       "SELECT count(*) FROM alert_instance WHERE acknowledged_by IS NULL", "1"},
      {"a deleted user takes tokens, settings, keys, sessions and layouts; rules and channels stay",
       "DELETE FROM app_user WHERE id = $U1",
       "SELECT concat_ws(',', (SELECT count(*) FROM refresh_token), "
       "(SELECT count(*) FROM user_settings WHERE user_id = $U1), (SELECT count(*) FROM api_key), "
       "(SELECT count(*) FROM ssh_session), (SELECT count(*) FROM ssh_session_log), "
       "(SELECT count(*) FROM topology_layout), (SELECT count(*) FROM user_active_layout), "
       "(SELECT count(*) FROM layout_workspace_default), (SELECT count(*) FROM alert_rule WHERE id = $RULE), "
       "(SELECT count(*) FROM alert_instance), (SELECT count(*) FROM notification_channel), "
       "(SELECT count(*) FROM alert_rule))",
       "0,0,0,0,0,0,0,0,1,1,1,2"},
  };
  // Deleting $RD removes the choices for $SUB, $PI and $AR1, which leaves those for $NET and $WS.
  // Deleting $D1 leaves $IF2 and the external route, both held by $D2, and two memberships.
  // Deleting $U1 leaves two alert rules, the fixture's and the seeded one. The answers hold only
  // if each case starts from the fixture rows, and a new fixture row can change several of them.
  // concat_ws skips nulls, so a string_agg over no rows would shorten an answer instead of leaving
  // an empty place in it.
  ExpectAfterActions(cases);
}

// The rows read here come from the migrations and not from kFixture, which adds only alice, bob,
// the rule 'down' and a settings row for alice. A migration that rewords the built-in rule, gives
// it another creator or seeds a second rule has to be matched in this test.
TEST_F(Schema1To30Test, SeedsTheSettingAndTheBuiltInRule) {
  // 168 hours are seven days. The value column is text, so the number is stored and compared as a
  // string, and a value such as "168.0" would not pass.
  EXPECT_EQ(One("SELECT value FROM system_setting WHERE key = 'topology.stale_retention_hours'"), "168");
  // The rule is folded into one string with "|" between its fields, so a single comparison covers
  // it. enabled is cast to text to read "true"; as a bare boolean, concat_ws would print "t". The
  // inner join needs a creator: with a null created_by the query would give no row. The values
  // 3600 and 'network' must be set by the seed itself, because the column defaults are 300 and
  // 'area'.
  EXPECT_EQ(One("SELECT concat_ws('|', r.name, r.description, r.severity, r.event_type, r.condition::text, "
                "r.scope_type, r.scope_id, r.enabled::text, r.cooldown_secs, u.username) "
                "FROM alert_rule r JOIN app_user u ON u.id = r.created_by "
                "WHERE r.id = 'a0000000-0000-0000-0000-000000000001'"),
            "SNMP target auto-disabled|Fires when an SNMP polling target is automatically disabled after repeated "
            "failures|warning|snmp_target_disabled|{}|network|00000000-0000-0000-0000-000000000000|true|3600|admin");
  // $RULE is the fixture's own rule, so leaving it out counts the seeded ones, and the 1 is the
  // rule just read by its ID. The check by ID alone would not notice a second seeded rule.
  EXPECT_EQ(One("SELECT count(*) FROM alert_rule WHERE id <> $RULE"), "1") << "no other rule is seeded";
  // The administrator's settings row must exist and not merely read as empty: without it the join
  // would give no row. The '{}' is an empty JSON object, the same as the column's default. The
  // join by user name is needed because the seeded user's ID is not among those in kIds.
  EXPECT_EQ(One("SELECT settings::text FROM user_settings s JOIN app_user u ON u.id = s.user_id "
                "WHERE u.username = 'admin'"),
            "{}");
}

}  // namespace
}  // namespace lantix::store
