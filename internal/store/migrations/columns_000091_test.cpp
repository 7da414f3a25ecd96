// The tables, keys, triggers, seeds and data repairs of migration versions 91 to 150,
// checked on databases built by real migration runs (so later versions must leave them
// as they are).
#include <gtest/gtest.h>

#include <cstdint>
#include <pqxx/pqxx>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/migrations/migrations.h"
#include "internal/store/migrations/schema_test_support.h"
#include "internal/testutil/testutil.h"

namespace lantix::store {
namespace {

// The shared fixture, records and comparisons of schema_test_support.h.
using namespace schematest;  // NOLINT(google-build-using-namespace)

// Fixed IDs of the rows the schema tests start from.
const IdMap kIds = {
    {"$USER", "11111111-1111-1111-1111-111111111111"},
    {"$NET", "22222222-2222-2222-2222-222222222222"},
    {"$AS", "33333333-3333-3333-3333-333333333333"},
    {"$RD", "44444444-4444-4444-4444-444444444444"},
    {"$PI", "55555555-5555-5555-5555-555555555555"},
    {"$AREA", "66666666-6666-6666-6666-666666666666"},
    {"$DEV1", "77777777-7777-7777-7777-777777777771"},
    {"$DEV2", "77777777-7777-7777-7777-777777777772"},
    {"$LINK", "88888888-8888-8888-8888-888888888888"},
    {"$COLL", "99999999-9999-9999-9999-999999999999"},
    {"$TARGET", "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa"},
    {"$PEER", "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},
    {"$PROVIDER", "cccccccc-cccc-cccc-cccc-cccccccccccc"},
    {"$SRLG", "dddddddd-dddd-dddd-dddd-dddddddddddd"},
    {"$EVPN", "eeeeeeee-eeee-eeee-eeee-eeeeeeeeeeee"},
    {"$VRF", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
    {"$TUNNEL", "12121212-1212-1212-1212-121212121212"},
};

// The hierarchy, and one row of each table these versions create.
const char* const kFixture = R"SQL(
INSERT INTO app_user (id, username, password_hash, role, scim_managed) VALUES ($USER, 'alice', '!', 'operator', TRUE);
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65000);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'isis', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AREA, $PI, 'level-2');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1'), ($DEV2, '10.0.0.2');
INSERT INTO device_area_membership (device_id, area_id) VALUES ($DEV1, $AREA), ($DEV2, $AREA);
INSERT INTO link (id, source_device_id, destination_device_id, link_type, area_id)
    VALUES ($LINK, $DEV1, $DEV2, 'point-to-point', $AREA);
INSERT INTO collector_config (id, name, config, area_id) VALUES ($COLL, 'gre1', '{}', $AREA);
INSERT INTO bmp_target (id, device_id, name, router_ip, as_id, routing_domain_id, protocol_instance_id)
    VALUES ($TARGET, $DEV1, 'r1', '10.0.0.1', $AS, $RD, $PI);
INSERT INTO bgp_peer (id, device_id, as_id, peer_ip, peer_as, bmp_target_id)
    VALUES ($PEER, $DEV1, $AS, '10.0.0.2', 65000, $TARGET);
INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, as_path, source_peer_id, device_id)
    VALUES ($AS, $RD, '192.0.2.0/24', '10.0.0.2', '65001', $PEER, $DEV1);
INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path) VALUES ($PEER, '192.0.2.0/24', '10.0.0.2', '65001');
INSERT INTO isis_area_address (device_id, protocol_instance_id, area_address) VALUES ($DEV1, $PI, '49.0001');
INSERT INTO sr_capability (device_id, srgb_ranges) VALUES ($DEV1, '[{"base": 16000, "range": 8000}]');
INSERT INTO sr_prefix_sid (area_id, prefix, sid_value, adv_router_id) VALUES ($AREA, '10.0.0.1/32', 1, $DEV1);
INSERT INTO sr_adj_sid (area_id, device_id, neighbor_id, sid_label) VALUES ($AREA, $DEV1, $DEV2, 24001);
INSERT INTO device_network_membership (device_id, network_id) VALUES ($DEV2, $NET);
INSERT INTO srlg (id, network_id, name) VALUES ($SRLG, $NET, 'duct-7');
INSERT INTO srlg_member (srlg_id, link_id) VALUES ($SRLG, $LINK);
INSERT INTO device_address (device_id, address, addr_type, source) VALUES ($DEV1, '10.0.0.1', 'router_id', 'lsdb');
INSERT INTO collector_area_coverage (collector_config_id, area_id) VALUES ($COLL, $AREA);
INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, source, change_hash, valid_from)
    VALUES ($AS, $RD, '192.0.2.0/24', $DEV1, '10.0.0.2', 'inferred', 1, NOW() - INTERVAL '1 hour');
INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, valid_from)
    VALUES ($DEV1, $AS, '10.0.0.2', 65000, 'ibgp', 'ipv4', 'up', NOW() - INTERVAL '1 hour');
INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, peer_type,
                                   prefix, next_hop, change_hash, valid_from)
    VALUES ($AS, $RD, $DEV1, '10.0.0.2', 'ipv4', 65000, 'ibgp', '192.0.2.0/24', '10.0.0.2', 1, NOW() - INTERVAL '1 hour');
INSERT INTO mpls_tunnel (id, network_id, tunnel_index, ingress_lsr_id, egress_lsr_id, observed_by_device_id,
                         tunnel_role, admin_status, oper_status)
    VALUES ($TUNNEL, $NET, 1, '10.0.0.1', '10.0.0.2', $DEV1, 1, 1, 1);
INSERT INTO mpls_tunnel_hop (tunnel_id, hop_index, address, source) VALUES ($TUNNEL, 1, '10.0.0.2', 'ero');
INSERT INTO mpls_l3vpn_vrf (id, network_id, device_id, vrf_name, oper_status, admin_status)
    VALUES ($VRF, $NET, $DEV1, 'cust-a', 1, 1);
INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type, address_family) VALUES ($VRF, '65000:100', 3, 'AF_IPv4');
INSERT INTO mpls_pseudowire (network_id, device_id, pw_index, pw_id, pw_type, psn_type, peer_addr, admin_status,
                             oper_status, mib_source)
    VALUES ($NET, $DEV1, 7, 100, 5, 1, '10.0.0.2', 1, 1, 1);
INSERT INTO evpn_instance (id, as_id, target_id, rd) VALUES ($EVPN, $AS, $TARGET, '10.0.0.1:100');
INSERT INTO evpn_instance_rt (instance_id, rt) VALUES ($EVPN, '65000:100');
INSERT INTO evpn_member (instance_id, pe_addr, pe_device_id) VALUES ($EVPN, '10.0.0.2', $DEV2);
INSERT INTO evpn_ethernet_segment (as_id, esi, pe_addr, pe_device_id)
    VALUES ($AS, '00:11:22:33:44:55:66:77:88:99', '10.0.0.2', $DEV2);
INSERT INTO device_ip (device_id, address, if_index) VALUES ($DEV1, '10.1.1.1', 3);
INSERT INTO auth_provider (id, type, name) VALUES ($PROVIDER, 'oidc', 'corp-sso');
UPDATE app_user SET scim_provider_id = $PROVIDER WHERE id = $USER;
INSERT INTO user_identity (user_id, provider_id, subject) VALUES ($USER, $PROVIDER, 'sub-1');
INSERT INTO user_mfa (user_id, secret) VALUES ($USER, 'enciphered');
INSERT INTO mfa_challenge (user_id, expires_at) VALUES ($USER, NOW() + INTERVAL '2 minutes');
INSERT INTO scim_token (provider_id, token_hash, token_prefix) VALUES ($PROVIDER, 'hash-1', 'lx_scim_1');
INSERT INTO eigrp_neighbor (device_id, peer_addr, as_number) VALUES ($DEV1, '10.0.0.2', 100);
)SQL";

// Every TEST_F below works from the kFixture rows, so their exact shape matters to the answers
// expected there. $DEV1 is held by an area membership alone, while $DEV2 has both an area and a
// network membership; that difference decides which device survives in the deletion cases. Several
// statements also update a whole table without a WHERE clause and count on the one row that
// kFixture puts in it. A second row in such a table, or a changed membership, can turn those
// expectations wrong even though the schema is unchanged.
class Schema91To150Test : public schematest::SchemaTest {
 protected:
  // kIds and kFixture belong together: a $ name used in the SQL needs its entry in kIds, because
  // the server can't read $USER as a value. No key in kIds is the beginning of another, which
  // should stay so when names are added. Inside kFixture, parents come before the rows that refer
  // to them. The account is the one loop in that order: it is inserted first, and its
  // scim_provider_id is set by an UPDATE after the auth_provider row exists, since the foreign key
  // would refuse it earlier.
  Schema91To150Test() : SchemaTest("columns91", kIds, kFixture) {}
};

// Every column of the tables these versions create, in table order.
const Column kColumns[] = {
    {"bmp_target", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"bmp_target", "device_id", "uuid", true, 0, nullptr},
    {"bmp_target", "name", kVarchar, false, 255, nullptr},
    {"bmp_target", "description", "text", true, 0, nullptr},
    {"bmp_target", "sys_name", kVarchar, true, 255, nullptr},
    {"bmp_target", "router_ip", "inet", false, 0, nullptr},
    {"bmp_target", "as_id", "uuid", false, 0, nullptr},
    {"bmp_target", "routing_domain_id", "uuid", false, 0, nullptr},
    {"bmp_target", "state", kVarchar, false, 20, "'pending'::character varying"},
    {"bmp_target", "rib_mode", kVarchar, false, 20, "'loc_rib'::character varying"},
    {"bmp_target", "enabled", "boolean", false, 0, "true"},
    {"bmp_target", "last_connected", kTz, true, 0, nullptr},
    {"bmp_target", "last_error", "text", true, 0, nullptr},
    {"bmp_target", "consecutive_failures", "integer", false, 0, "0"},
    {"bmp_target", "max_prefixes", "integer", false, 0, "2000000"},
    {"bmp_target", "stats_prefixes_ipv4", "integer", true, 0, "0"},
    {"bmp_target", "stats_prefixes_ipv6", "integer", true, 0, "0"},
    {"bmp_target", "created_at", kTz, false, 0, "now()"},
    {"bmp_target", "updated_at", kTz, false, 0, "now()"},
    {"bmp_target", "protocol_instance_id", "uuid", true, 0, nullptr},
    {"bmp_target", "max_initial_dump_seconds", "integer", false, 0, "300"},
    {"bmp_target", "history_mode", kVarchar, false, 20, "'best_path_peer'::character varying"},
    {"bmp_target", "history_prefix_filter", "ARRAY", true, 0, nullptr},
    {"bmp_target", "max_evpn_routes", "integer", false, 0, "500000"},
    {"bmp_target", "bgpls_enabled", "boolean", false, 0, "false"},
    {"bmp_target", "max_bgpls_nlri", "integer", false, 0, "100000"},
    {"bmp_target", "bgpls_exceeded", "boolean", false, 0, "false"},
    {"bmp_target", "bgpls_dump_session", "bigint", false, 0, "0"},
    {"bmp_target", "bgpls_refusal_reason", "text", false, 0, "''::text"},
    {"bmp_target", "bgpls_active_session", "bigint", false, 0, "0"},
    {"bmp_target", "bgpls_strict_eor", "boolean", false, 0, "false"},
    {"bmp_target", "bgpls_completion_inferred", "boolean", false, 0, "false"},
    {"bmp_target", "bgpls_completion_af", "text", false, 0, "''::text"},
    {"bmp_target", "bgpls_completion_at", kTz, true, 0, nullptr},
    {"bmp_target", "bgpls_completion_session", "bigint", false, 0, "0"},
    {"bmp_target", "exporter_prepends_local_as", "boolean", false, 0, "false"},
    {"bgp_peer", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"bgp_peer", "device_id", "uuid", false, 0, nullptr},
    {"bgp_peer", "as_id", "uuid", false, 0, nullptr},
    {"bgp_peer", "peer_ip", "inet", false, 0, nullptr},
    {"bgp_peer", "peer_as", "bigint", false, 0, nullptr},
    {"bgp_peer", "local_ip", "inet", true, 0, nullptr},
    {"bgp_peer", "local_as", "bigint", true, 0, nullptr},
    {"bgp_peer", "peer_type", kVarchar, false, 10, "'ibgp'::character varying"},
    {"bgp_peer", "address_family", kVarchar, false, 16, "'ipv4'::character varying"},
    {"bgp_peer", "state", kVarchar, false, 20, "'down'::character varying"},
    {"bgp_peer", "prefixes_received", "integer", true, 0, nullptr},
    {"bgp_peer", "peer_router_id", "inet", true, 0, nullptr},
    {"bgp_peer", "peer_bgp_id", "inet", true, 0, nullptr},
    {"bgp_peer", "add_paths_negotiated", "boolean", true, 0, "false"},
    {"bgp_peer", "send_community", "boolean", true, 0, "false"},
    {"bgp_peer", "bmp_target_id", "uuid", true, 0, nullptr},
    {"bgp_peer", "first_seen", kTz, false, 0, "now()"},
    {"bgp_peer", "last_seen", kTz, false, 0, "now()"},
    {"bgp_peer", "created_at", kTz, false, 0, "now()"},
    {"bgp_peer", "updated_at", kTz, false, 0, "now()"},
    {"bgp_peer", "hold_time", "integer", true, 0, nullptr},
    {"bgp_peer", "keepalive_interval", "integer", true, 0, nullptr},
    {"bgp_peer", "last_notification_code", "smallint", true, 0, nullptr},
    {"bgp_peer", "last_notification_subcode", "smallint", true, 0, nullptr},
    {"bgp_peer", "source", "text", false, 0, "'bmp'::text"},
    {"bgp_best_path", "as_id", "uuid", false, 0, nullptr},
    {"bgp_best_path", "routing_domain_id", "uuid", false, 0, nullptr},
    {"bgp_best_path", "prefix", "cidr", false, 0, nullptr},
    {"bgp_best_path", "next_hop", "inet", false, 0, nullptr},
    {"bgp_best_path", "next_hop_device_id", "uuid", true, 0, nullptr},
    {"bgp_best_path", "origin_as", "bigint", true, 0, nullptr},
    {"bgp_best_path", "as_path", "text", false, 0, nullptr},
    {"bgp_best_path", "local_pref", "integer", true, 0, nullptr},
    {"bgp_best_path", "med", "integer", true, 0, "0"},
    {"bgp_best_path", "communities", "text", true, 0, nullptr},
    {"bgp_best_path", "source_peer_id", "uuid", true, 0, nullptr},
    {"bgp_best_path", "updated_at", kTz, false, 0, "now()"},
    {"bgp_best_path", "igp_metric", "integer", true, 0, nullptr},
    {"bgp_best_path", "source", kVarchar, false, 20, "'inferred'::character varying"},
    {"bgp_best_path", "ecmp_count", "smallint", false, 0, "1"},
    {"bgp_best_path", "device_id", "uuid", false, 0, nullptr},
    {"bgp_best_path", "deciding_step", kVarchar, true, 16, nullptr},
    {"bgp_rib_entry", "peer_id", "uuid", false, 0, nullptr},
    {"bgp_rib_entry", "prefix", "cidr", false, 0, nullptr},
    {"bgp_rib_entry", "path_id", "integer", false, 0, "0"},
    {"bgp_rib_entry", "next_hop", "inet", false, 0, nullptr},
    {"bgp_rib_entry", "as_path", "text", false, 0, nullptr},
    {"bgp_rib_entry", "origin", kVarchar, false, 10, "'igp'::character varying"},
    {"bgp_rib_entry", "local_pref", "integer", true, 0, nullptr},
    {"bgp_rib_entry", "med", "integer", true, 0, "0"},
    {"bgp_rib_entry", "communities", "text", true, 0, nullptr},
    {"bgp_rib_entry", "ext_communities", "text", true, 0, nullptr},
    {"bgp_rib_entry", "large_communities", "text", true, 0, nullptr},
    {"bgp_rib_entry", "is_best", "boolean", false, 0, "false"},
    {"bgp_rib_entry", "origin_as", "bigint", true, 0, nullptr},
    {"bgp_rib_entry", "first_seen", kTz, false, 0, "now()"},
    {"bgp_rib_entry", "last_seen", kTz, false, 0, "now()"},
    {"bgp_rib_entry", "igp_metric", "integer", true, 0, nullptr},
    {"bgp_rib_entry", "as_path_len", "integer", false, 0, "0"},
    {"isis_area_address", "device_id", "uuid", false, 0, nullptr},
    {"isis_area_address", "protocol_instance_id", "uuid", false, 0, nullptr},
    {"isis_area_address", "area_address", kVarchar, false, 40, nullptr},
    {"sr_capability", "device_id", "uuid", false, 0, nullptr},
    {"sr_capability", "srgb_ranges", "jsonb", false, 0, nullptr},
    {"sr_capability", "srlb_ranges", "jsonb", true, 0, nullptr},
    {"sr_capability", "node_msd", "smallint", true, 0, nullptr},
    {"sr_capability", "updated_at", kTz, false, 0, "now()"},
    {"sr_prefix_sid", "area_id", "uuid", false, 0, nullptr},
    {"sr_prefix_sid", "prefix", "cidr", false, 0, nullptr},
    {"sr_prefix_sid", "sid_value", "integer", false, 0, nullptr},
    {"sr_prefix_sid", "algorithm", "smallint", false, 0, "0"},
    {"sr_prefix_sid", "flags", "smallint", false, 0, "0"},
    {"sr_prefix_sid", "adv_router_id", "uuid", false, 0, nullptr},
    {"sr_prefix_sid", "updated_at", kTz, false, 0, "now()"},
    {"sr_adj_sid", "area_id", "uuid", false, 0, nullptr},
    {"sr_adj_sid", "device_id", "uuid", false, 0, nullptr},
    {"sr_adj_sid", "neighbor_id", "uuid", false, 0, nullptr},
    {"sr_adj_sid", "sid_label", "integer", false, 0, nullptr},
    {"sr_adj_sid", "flags", "smallint", false, 0, "0"},
    {"sr_adj_sid", "weight", "smallint", false, 0, "0"},
    {"sr_adj_sid", "updated_at", kTz, false, 0, "now()"},
    {"device_network_membership", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"device_network_membership", "device_id", "uuid", false, 0, nullptr},
    {"device_network_membership", "network_id", "uuid", false, 0, nullptr},
    {"srlg", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"srlg", "network_id", "uuid", false, 0, nullptr},
    {"srlg", "name", kVarchar, false, 100, nullptr},
    {"srlg", "description", "text", false, 0, "''::text"},
    {"srlg", "created_at", kTz, false, 0, "now()"},
    {"srlg", "updated_at", kTz, false, 0, "now()"},
    {"srlg_member", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"srlg_member", "srlg_id", "uuid", false, 0, nullptr},
    {"srlg_member", "link_id", "uuid", false, 0, nullptr},
    {"device_address", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"device_address", "device_id", "uuid", false, 0, nullptr},
    {"device_address", "address", "inet", false, 0, nullptr},
    {"device_address", "addr_type", kVarchar, false, 24, nullptr},
    {"device_address", "source", kVarchar, false, 24, nullptr},
    {"device_address", "priority", "smallint", false, 0, "100"},
    {"device_address", "reachable_confirmed_at", kTz, true, 0, nullptr},
    {"device_address", "last_failed_at", kTz, true, 0, nullptr},
    {"device_address", "consecutive_failures", "integer", false, 0, "0"},
    {"device_address", "created_at", kTz, false, 0, "now()"},
    {"device_address", "updated_at", kTz, false, 0, "now()"},
    {"collector_area_coverage", "collector_config_id", "uuid", false, 0, nullptr},
    {"collector_area_coverage", "area_id", "uuid", false, 0, nullptr},
    {"collector_area_coverage", "last_seen", kTz, false, 0, "now()"},
    {"collector_area_coverage", "lsdb_truncated", "boolean", false, 0, "false"},
    {"collector_area_coverage", "lsdb_lsa_count", "integer", true, 0, nullptr},
    {"collector_area_coverage", "lsdb_truncated_at", kTz, true, 0, nullptr},
    {"collector_area_coverage", "last_retained_at", kTz, true, 0, nullptr},
    {"collector_area_coverage", "verification_state", kVarchar, false, 16, "'unknown'::character varying"},
    {"collector_area_coverage", "last_verified_at", kTz, true, 0, nullptr},
    {"collector_area_coverage", "verification_reason_code", kVarchar, false, 64, "''::character varying"},
    {"bgp_best_path_history", "as_id", "uuid", false, 0, nullptr},
    {"bgp_best_path_history", "routing_domain_id", "uuid", false, 0, nullptr},
    {"bgp_best_path_history", "prefix", "cidr", false, 0, nullptr},
    {"bgp_best_path_history", "device_id", "uuid", false, 0, nullptr},
    {"bgp_best_path_history", "next_hop", "inet", false, 0, nullptr},
    {"bgp_best_path_history", "next_hop_device_id", "uuid", true, 0, nullptr},
    {"bgp_best_path_history", "origin_as", "bigint", true, 0, nullptr},
    {"bgp_best_path_history", "as_path", "text", false, 0, "''::text"},
    {"bgp_best_path_history", "local_pref", "integer", true, 0, nullptr},
    {"bgp_best_path_history", "med", "integer", true, 0, nullptr},
    {"bgp_best_path_history", "communities", "text", true, 0, nullptr},
    {"bgp_best_path_history", "source_peer_id", "uuid", true, 0, nullptr},
    {"bgp_best_path_history", "igp_metric", "integer", true, 0, nullptr},
    {"bgp_best_path_history", "source", kVarchar, false, 20, nullptr},
    {"bgp_best_path_history", "ecmp_count", "smallint", false, 0, "1"},
    {"bgp_best_path_history", "change_hash", "bigint", false, 0, nullptr},
    {"bgp_best_path_history", "origin", kVarchar, false, 16, "'change'::character varying"},
    {"bgp_best_path_history", "valid_from", kTz, false, 0, nullptr},
    {"bgp_best_path_history", "valid_to", kTz, true, 0, nullptr},
    {"bgp_best_path_history", "as_path_asns", "ARRAY", true, 0, nullptr},
    {"bgp_peer_history", "device_id", "uuid", false, 0, nullptr},
    {"bgp_peer_history", "as_id", "uuid", false, 0, nullptr},
    {"bgp_peer_history", "peer_ip", "inet", false, 0, nullptr},
    {"bgp_peer_history", "peer_as", "bigint", false, 0, nullptr},
    {"bgp_peer_history", "peer_type", kVarchar, false, 10, nullptr},
    {"bgp_peer_history", "address_family", kVarchar, false, 10, nullptr},
    {"bgp_peer_history", "state", kVarchar, false, 20, nullptr},
    {"bgp_peer_history", "prefixes_received", "integer", true, 0, nullptr},
    {"bgp_peer_history", "bmp_target_id", "uuid", true, 0, nullptr},
    {"bgp_peer_history", "peer_id", "uuid", true, 0, nullptr},
    {"bgp_peer_history", "origin", kVarchar, false, 16, "'change'::character varying"},
    {"bgp_peer_history", "valid_from", kTz, false, 0, nullptr},
    {"bgp_peer_history", "valid_to", kTz, true, 0, nullptr},
    {"bgp_rib_entry_history", "as_id", "uuid", false, 0, nullptr},
    {"bgp_rib_entry_history", "routing_domain_id", "uuid", false, 0, nullptr},
    {"bgp_rib_entry_history", "device_id", "uuid", false, 0, nullptr},
    {"bgp_rib_entry_history", "peer_ip", "inet", false, 0, nullptr},
    {"bgp_rib_entry_history", "address_family", kVarchar, false, 10, nullptr},
    {"bgp_rib_entry_history", "peer_as", "bigint", false, 0, nullptr},
    {"bgp_rib_entry_history", "peer_router_id", "inet", true, 0, nullptr},
    {"bgp_rib_entry_history", "peer_type", kVarchar, false, 10, nullptr},
    {"bgp_rib_entry_history", "prefix", "cidr", false, 0, nullptr},
    {"bgp_rib_entry_history", "path_id", "integer", false, 0, "0"},
    {"bgp_rib_entry_history", "next_hop", "inet", false, 0, nullptr},
    {"bgp_rib_entry_history", "as_path", "text", false, 0, "''::text"},
    {"bgp_rib_entry_history", "as_path_len", "integer", false, 0, "0"},
    {"bgp_rib_entry_history", "origin", kVarchar, false, 10, "'igp'::character varying"},
    {"bgp_rib_entry_history", "local_pref", "integer", true, 0, nullptr},
    {"bgp_rib_entry_history", "med", "integer", true, 0, nullptr},
    {"bgp_rib_entry_history", "communities", "text", true, 0, nullptr},
    {"bgp_rib_entry_history", "ext_communities", "text", true, 0, nullptr},
    {"bgp_rib_entry_history", "large_communities", "text", true, 0, nullptr},
    {"bgp_rib_entry_history", "is_best", "boolean", false, 0, "false"},
    {"bgp_rib_entry_history", "origin_as", "bigint", true, 0, nullptr},
    {"bgp_rib_entry_history", "igp_metric", "integer", true, 0, nullptr},
    {"bgp_rib_entry_history", "change_hash", "bigint", false, 0, nullptr},
    {"bgp_rib_entry_history", "record_origin", kVarchar, false, 6, "'change'::character varying"},
    {"bgp_rib_entry_history", "valid_from", kTz, false, 0, nullptr},
    {"bgp_rib_entry_history", "valid_to", kTz, true, 0, nullptr},
    {"mpls_tunnel", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mpls_tunnel", "network_id", "uuid", false, 0, nullptr},
    {"mpls_tunnel", "area_id", "uuid", true, 0, nullptr},
    {"mpls_tunnel", "tunnel_index", "bigint", false, 0, nullptr},
    {"mpls_tunnel", "active_instance", "bigint", false, 0, "0"},
    {"mpls_tunnel", "ingress_lsr_id", "inet", false, 0, nullptr},
    {"mpls_tunnel", "egress_lsr_id", "inet", false, 0, nullptr},
    {"mpls_tunnel", "headend_device_id", "uuid", true, 0, nullptr},
    {"mpls_tunnel", "tailend_device_id", "uuid", true, 0, nullptr},
    {"mpls_tunnel", "observed_by_device_id", "uuid", false, 0, nullptr},
    {"mpls_tunnel", "tunnel_role", "smallint", false, 0, nullptr},
    {"mpls_tunnel", "name", kVarchar, false, 255, "''::character varying"},
    {"mpls_tunnel", "admin_status", "smallint", false, 0, nullptr},
    {"mpls_tunnel", "oper_status", "smallint", false, 0, nullptr},
    {"mpls_tunnel", "signalling_proto", "smallint", true, 0, nullptr},
    {"mpls_tunnel", "bandwidth_bps", "bigint", true, 0, nullptr},
    {"mpls_tunnel", "first_seen", kTz, false, 0, "now()"},
    {"mpls_tunnel", "last_seen", kTz, false, 0, "now()"},
    {"mpls_tunnel", "updated_at", kTz, false, 0, "now()"},
    {"mpls_tunnel_hop", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mpls_tunnel_hop", "tunnel_id", "uuid", false, 0, nullptr},
    {"mpls_tunnel_hop", "hop_index", "integer", false, 0, nullptr},
    {"mpls_tunnel_hop", "address", "inet", false, 0, nullptr},
    {"mpls_tunnel_hop", "device_id", "uuid", true, 0, nullptr},
    {"mpls_tunnel_hop", "source", kVarchar, false, 8, nullptr},
    {"mpls_l3vpn_vrf", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mpls_l3vpn_vrf", "network_id", "uuid", false, 0, nullptr},
    {"mpls_l3vpn_vrf", "area_id", "uuid", true, 0, nullptr},
    {"mpls_l3vpn_vrf", "device_id", "uuid", false, 0, nullptr},
    {"mpls_l3vpn_vrf", "vrf_name", kVarchar, false, 255, nullptr},
    {"mpls_l3vpn_vrf", "rd", kVarchar, false, 64, "''::character varying"},
    {"mpls_l3vpn_vrf", "description", kVarchar, false, 255, "''::character varying"},
    {"mpls_l3vpn_vrf", "oper_status", "smallint", false, 0, nullptr},
    {"mpls_l3vpn_vrf", "admin_status", "smallint", false, 0, nullptr},
    {"mpls_l3vpn_vrf", "active_interfaces", "integer", false, 0, "0"},
    {"mpls_l3vpn_vrf", "associated_interfaces", "integer", false, 0, "0"},
    {"mpls_l3vpn_vrf", "route_count", "bigint", true, 0, nullptr},
    {"mpls_l3vpn_vrf", "first_seen", kTz, false, 0, "now()"},
    {"mpls_l3vpn_vrf", "last_seen", kTz, false, 0, "now()"},
    {"mpls_l3vpn_vrf", "updated_at", kTz, false, 0, "now()"},
    {"mpls_l3vpn_rt", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mpls_l3vpn_rt", "vrf_id", "uuid", false, 0, nullptr},
    {"mpls_l3vpn_rt", "rt_value", kVarchar, false, 64, nullptr},
    {"mpls_l3vpn_rt", "rt_type", "smallint", false, 0, nullptr},
    {"mpls_l3vpn_rt", "address_family", kVarchar, false, 64, "''::character varying"},
    {"mpls_pseudowire", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mpls_pseudowire", "network_id", "uuid", false, 0, nullptr},
    {"mpls_pseudowire", "area_id", "uuid", true, 0, nullptr},
    {"mpls_pseudowire", "device_id", "uuid", false, 0, nullptr},
    {"mpls_pseudowire", "pw_index", "bigint", false, 0, nullptr},
    {"mpls_pseudowire", "pw_id", "bigint", false, 0, nullptr},
    {"mpls_pseudowire", "pw_type", "smallint", false, 0, nullptr},
    {"mpls_pseudowire", "psn_type", "smallint", false, 0, nullptr},
    {"mpls_pseudowire", "owner", "smallint", true, 0, nullptr},
    {"mpls_pseudowire", "peer_addr", "inet", false, 0, nullptr},
    {"mpls_pseudowire", "peer_device_id", "uuid", true, 0, nullptr},
    {"mpls_pseudowire", "name", kVarchar, false, 255, "''::character varying"},
    {"mpls_pseudowire", "descr", kVarchar, false, 255, "''::character varying"},
    {"mpls_pseudowire", "admin_status", "smallint", false, 0, nullptr},
    {"mpls_pseudowire", "oper_status", "smallint", false, 0, nullptr},
    {"mpls_pseudowire", "inbound_oper_status", "smallint", true, 0, nullptr},
    {"mpls_pseudowire", "outbound_oper_status", "smallint", true, 0, nullptr},
    {"mpls_pseudowire", "mib_source", "smallint", false, 0, nullptr},
    {"mpls_pseudowire", "first_seen", kTz, false, 0, "now()"},
    {"mpls_pseudowire", "last_seen", kTz, false, 0, "now()"},
    {"mpls_pseudowire", "updated_at", kTz, false, 0, "now()"},
    {"evpn_instance", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"evpn_instance", "as_id", "uuid", false, 0, nullptr},
    {"evpn_instance", "target_id", "uuid", false, 0, nullptr},
    {"evpn_instance", "rd", kVarchar, false, 64, nullptr},
    {"evpn_instance", "service_kind", kVarchar, false, 8, "'elan'::character varying"},
    {"evpn_instance", "encap", kVarchar, false, 8, "''::character varying"},
    {"evpn_instance", "name", kVarchar, false, 255, "''::character varying"},
    {"evpn_instance", "stale", "boolean", false, 0, "false"},
    {"evpn_instance", "first_seen", kTz, false, 0, "now()"},
    {"evpn_instance", "last_seen", kTz, false, 0, "now()"},
    {"evpn_instance", "updated_at", kTz, false, 0, "now()"},
    {"evpn_instance_rt", "instance_id", "uuid", false, 0, nullptr},
    {"evpn_instance_rt", "rt", kVarchar, false, 32, nullptr},
    {"evpn_member", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"evpn_member", "instance_id", "uuid", false, 0, nullptr},
    {"evpn_member", "pe_addr", "inet", false, 0, nullptr},
    {"evpn_member", "pe_device_id", "uuid", true, 0, nullptr},
    {"evpn_member", "vni_or_label", "bigint", false, 0, "0"},
    {"evpn_member", "mac_count", "integer", false, 0, "0"},
    {"evpn_member", "ip_count", "integer", false, 0, "0"},
    {"evpn_member", "etree_role", kVarchar, false, 4, "''::character varying"},
    {"evpn_member", "oper", "boolean", false, 0, "true"},
    {"evpn_member", "first_seen", kTz, false, 0, "now()"},
    {"evpn_member", "last_seen", kTz, false, 0, "now()"},
    {"evpn_member", "srv6_services", "jsonb", true, 0, nullptr},
    {"evpn_ethernet_segment", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"evpn_ethernet_segment", "as_id", "uuid", false, 0, nullptr},
    {"evpn_ethernet_segment", "esi", kVarchar, false, 32, nullptr},
    {"evpn_ethernet_segment", "pe_addr", "inet", false, 0, nullptr},
    {"evpn_ethernet_segment", "pe_device_id", "uuid", true, 0, nullptr},
    {"evpn_ethernet_segment", "first_seen", kTz, false, 0, "now()"},
    {"evpn_ethernet_segment", "last_seen", kTz, false, 0, "now()"},
    {"device_ip", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"device_ip", "device_id", "uuid", false, 0, nullptr},
    {"device_ip", "address", "inet", false, 0, nullptr},
    {"device_ip", "if_index", "integer", false, 0, nullptr},
    {"device_ip", "if_name", "text", false, 0, "''::text"},
    {"device_ip", "first_seen", kTz, false, 0, "now()"},
    {"device_ip", "last_seen", kTz, false, 0, "now()"},
    {"auth_provider", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"auth_provider", "type", kVarchar, false, 10, nullptr},
    {"auth_provider", "name", kVarchar, false, 100, nullptr},
    {"auth_provider", "enabled", "boolean", false, 0, "false"},
    {"auth_provider", "config", "jsonb", false, 0, "'{}'::jsonb"},
    {"auth_provider", "secret", "text", true, 0, nullptr},
    {"auth_provider", "role_mapping", "jsonb", false, 0, "'[]'::jsonb"},
    {"auth_provider", "default_role", kVarchar, true, 20, nullptr},
    {"auth_provider", "created_at", kTz, false, 0, "now()"},
    {"auth_provider", "updated_at", kTz, false, 0, "now()"},
    {"user_identity", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"user_identity", "user_id", "uuid", false, 0, nullptr},
    {"user_identity", "provider_id", "uuid", false, 0, nullptr},
    {"user_identity", "subject", "text", false, 0, nullptr},
    {"user_identity", "dn", "text", true, 0, nullptr},
    {"user_identity", "email", "text", true, 0, nullptr},
    {"user_identity", "display_name", "text", true, 0, nullptr},
    {"user_identity", "groups", "jsonb", false, 0, "'[]'::jsonb"},
    {"user_identity", "last_login_at", kTz, true, 0, nullptr},
    {"user_mfa", "user_id", "uuid", false, 0, nullptr},
    {"user_mfa", "type", kVarchar, false, 10, "'totp'::character varying"},
    {"user_mfa", "secret", "text", false, 0, nullptr},
    {"user_mfa", "confirmed_at", kTz, true, 0, nullptr},
    {"user_mfa", "recovery_codes", "jsonb", false, 0, "'[]'::jsonb"},
    {"user_mfa", "last_timestep", "bigint", true, 0, nullptr},
    {"user_mfa", "created_at", kTz, false, 0, "now()"},
    {"user_mfa", "updated_at", kTz, false, 0, "now()"},
    {"mfa_challenge", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"mfa_challenge", "user_id", "uuid", false, 0, nullptr},
    {"mfa_challenge", "expires_at", kTz, false, 0, nullptr},
    {"mfa_challenge", "created_at", kTz, false, 0, "now()"},
    {"scim_token", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"scim_token", "provider_id", "uuid", true, 0, nullptr},
    {"scim_token", "description", kVarchar, true, 255, nullptr},
    {"scim_token", "token_hash", "text", false, 0, nullptr},
    {"scim_token", "token_prefix", kVarchar, false, 20, nullptr},
    {"scim_token", "expires_at", kTz, true, 0, nullptr},
    {"scim_token", "revoked", "boolean", false, 0, "false"},
    {"scim_token", "last_used_at", kTz, true, 0, nullptr},
    {"scim_token", "created_at", kTz, false, 0, "now()"},
    {"eigrp_neighbor", "id", "uuid", false, 0, "gen_random_uuid()"},
    {"eigrp_neighbor", "device_id", "uuid", false, 0, nullptr},
    {"eigrp_neighbor", "protocol_instance_id", "uuid", true, 0, nullptr},
    {"eigrp_neighbor", "peer_addr", "inet", false, 0, nullptr},
    {"eigrp_neighbor", "address_family", kVarchar, false, 10, "'ipv4'::character varying"},
    {"eigrp_neighbor", "as_number", "bigint", false, 0, nullptr},
    {"eigrp_neighbor", "vrf_name", kVarchar, false, 64, "'default'::character varying"},
    {"eigrp_neighbor", "local_ifindex", "integer", true, 0, nullptr},
    {"eigrp_neighbor", "remote_device_id", "uuid", true, 0, nullptr},
    {"eigrp_neighbor", "hold_time", "integer", true, 0, nullptr},
    {"eigrp_neighbor", "srtt_ms", "integer", true, 0, nullptr},
    {"eigrp_neighbor", "rto_ms", "integer", true, 0, nullptr},
    {"eigrp_neighbor", "uptime", kVarchar, true, 32, nullptr},
    {"eigrp_neighbor", "source", kVarchar, false, 10, "'snmp'::character varying"},
    {"eigrp_neighbor", "first_seen", kTz, false, 0, "now()"},
    {"eigrp_neighbor", "last_seen", kTz, false, 0, "now()"},
    {"eigrp_neighbor", "created_at", kTz, false, 0, "now()"},
    {"eigrp_neighbor", "updated_at", kTz, false, 0, "now()"},
};

// Column order is part of what is pinned. PostgreSQL puts a column added by ALTER TABLE behind the
// existing ones, so a new column belongs at the end of its table's rows in kColumns, however it is
// grouped by meaning. That is why bmp_target lists protocol_instance_id after updated_at, and
// bgp_peer lists hold_time after it as well. A row placed where it reads best, rather than where
// the server has the column, would make this test fail.
TEST_F(Schema91To150Test, TablesHaveExactlyTheirColumnsInOrder) {
  // Filled from kColumns and nothing else, so that array alone decides which tables this test
  // covers. A table these versions merely alter isn't in it: app_user gains a reference to
  // auth_provider here, yet has no rows in kColumns, and its foreign key is looked up by
  // constraint name in the key test instead. A table created in this range needs its full set of
  // rows in kColumns, because a partial set would contradict the exact match.
  ColumnsByTable expected;
  // A kColumns row reads: table, column, type, whether NULL is allowed, length limit with 0 for
  // none, and the default with nullptr for none. Lengths can differ between a table and its
  // history: address_family has 16 characters in bgp_peer but 10 in bgp_peer_history. The longest
  // families the tests store, 'link-state' and 'l2vpn-evpn', have exactly 10 and fit both, while a
  // longer family name would fit the live table and be refused by the history one.
  AddColumns(expected, kColumns);
  // Types and defaults are compared as the server prints them, so a default of 'pending' on a
  // varchar column has to be written with its ::character varying cast, and one on a text column
  // with ::text. AS number columns are bigint because a 32-bit AS number reaches 4294967295,
  // beyond the 2147483647 an integer holds. In bgp_rib_entry_history the column origin is that of
  // the route, with default 'igp', so the kind of record sits in record_origin; the other two
  // history tables use origin for it.
  ExpectColumns(expected);
}

// The index's method and columns as the server prints them ("btree (a, b) WHERE ...").
std::string Index(const char* name) {
  // The pattern strips everything up to the table name and puts back just its first group, which
  // is "UNIQUE " with its trailing blank or nothing. For example, CREATE UNIQUE INDEX
  // idx_bmp_target_router_ip_rd ON public.bmp_target USING btree (router_ip, routing_domain_id)
  // becomes UNIQUE USING btree (router_ip, routing_domain_id). The optional ONLY is needed for the
  // history tables, because the server prints ON ONLY for an index of a partitioned table. The
  // doubled backslashes are for C++; the server sees \S+ and \1.
  return std::string("SELECT regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON (ONLY )?\\S+ ', '\\1') "
                     "FROM pg_indexes WHERE indexname = '") +
         name + "'";
}

// The strings expected from Keys carry one entry per constraint, led by f for foreign, p for
// primary and u for unique, and joined in sorted order. Foreign keys therefore come first, by
// column name: as_id, device_id, protocol_instance_id, routing_domain_id for bmp_target. A new key
// has to be written into its sorted place. CHECK constraints don't show up there, although
// bmp_target has some; they are proved by running statements against them in the next test. The
// expected text describes the newest schema, so it includes what later versions changed.
TEST_F(Schema91To150Test, KeysIndexesAndPartitions) {
  // Pairs of a query and the one text it must give. The partition query counts matches over 3
  // tables and 3 months, hence 9. In March 2026 it looks for bgp_peer_history_2026_03, running
  // from 1 March to 1 April, midnight UTC. The months are added to a timestamp without a zone and
  // converted afterwards, so a daylight saving change in the session's zone can't shift a bound.
  // Both sides of the bound comparison are printed by the same session, which makes the text
  // independent of its time zone.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {Keys("bmp_target"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (protocol_instance_id) REFERENCES protocol_instance(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (routing_domain_id) REFERENCES routing_domain(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {Index("idx_bmp_target_router_ip_rd"), "UNIQUE USING btree (router_ip, routing_domain_id)"},
      {Index("idx_bmp_target_as_id"), "USING btree (as_id)"},
      {Index("idx_bmp_target_pi_id"), "USING btree (protocol_instance_id) WHERE (protocol_instance_id IS NOT NULL)"},
      {Keys("bgp_peer"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (bmp_target_id) REFERENCES bmp_target(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | p:PRIMARY KEY (id)"},
      {Index("idx_bgp_peer_device_peer_af"), "UNIQUE USING btree (device_id, peer_ip, address_family)"},
      {Index("idx_bgp_peer_state_down"),
       "USING btree (state) WHERE ((state)::text = 'down'::text)"},
      {Index("idx_bgp_peer_bmp_target"), "USING btree (bmp_target_id) WHERE (bmp_target_id IS NOT NULL)"},
      {"SELECT col_description('bgp_peer'::regclass, attnum) FROM pg_attribute "
       "WHERE attrelid = 'bgp_peer'::regclass AND attname = 'source'",
       "Discovery source: bmp (BMP Peer Up/Down) or snmp (BGP4-MIB peer walk)"},
      // Version 276 checks the best paths' references per statement instead of by
      // foreign keys. Version 289 leads the primary key with the AS and the prefix (it
      // takes the place of idx_bgp_best_path_as_prefix), drops the GiST index on the
      // prefix, and puts the prefix behind the columns most rows share.
      {Keys("bgp_best_path"), "p:PRIMARY KEY (as_id, prefix, device_id, routing_domain_id)"},
      {"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'bgp_best_path'",
       "bgp_best_path_pkey,idx_bgp_best_path_device,idx_bgp_best_path_device_id,idx_bgp_best_path_next_hop,"
       "idx_bgp_best_path_origin,idx_bgp_best_path_source_peer"},
      {Index("idx_bgp_best_path_source_peer"),
       "USING btree (source_peer_id, prefix) WHERE (source_peer_id IS NOT NULL)"},
      {Index("idx_bgp_best_path_device_id"), "USING btree (device_id, prefix)"},
      {Index("idx_bgp_best_path_origin"), "USING btree (as_id, origin_as, prefix)"},
      // Version 277 leaves room on each page for heap-only rewrites.
      {"SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'bgp_best_path'",
       "autovacuum_vacuum_scale_factor=0.01,fillfactor=50"},
      // Version 232 checks the peer reference per statement instead of by a foreign key.
      {Keys("bgp_rib_entry"), "p:PRIMARY KEY (peer_id, prefix, path_id)"},
      // Version 202 keeps only the primary key and the prefix equality index, and
      // leaves room on each page for heap-only refreshes (version 231: room for a
      // second version of every row).
      {"SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'bgp_rib_entry'",
       "bgp_rib_entry_pkey,idx_bgp_rib_prefix"},
      {Index("idx_bgp_rib_prefix"), "USING btree (prefix)"},
      {"SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'bgp_rib_entry'",
       "autovacuum_vacuum_scale_factor=0.02,autovacuum_vacuum_cost_delay=2,fillfactor=50"},
      {Keys("isis_area_address"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (protocol_instance_id) REFERENCES protocol_instance(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (device_id, protocol_instance_id, area_address)"},
      {Keys("sr_prefix_sid"),
       "f:FOREIGN KEY (adv_router_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (area_id, prefix, algorithm, adv_router_id)"},
      {Keys("sr_adj_sid"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (neighbor_id) REFERENCES device(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (area_id, device_id, neighbor_id, sid_label)"},
      {Keys("device_network_membership"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, network_id)"},
      {"SELECT string_agg(tgrelid::regclass::text || ':' || tgfoid::regproc::text, ' | ' ORDER BY tgname) "
       "FROM pg_trigger WHERE tgname LIKE 'trg_delete_orphan_device%'",
       "device_area_membership:fn_delete_orphan_device | device_network_membership:fn_delete_orphan_device"},
      {Keys("srlg"),
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (network_id, name)"},
      {Keys("srlg_member"),
       "f:FOREIGN KEY (link_id) REFERENCES link(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (srlg_id) REFERENCES srlg(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (srlg_id, link_id)"},
      {Keys("device_address"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, address)"},
      {Keys("collector_area_coverage"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (collector_config_id) REFERENCES collector_config(id) ON DELETE CASCADE | "
       "p:PRIMARY KEY (collector_config_id, area_id)"},
      {Index("idx_collector_area_coverage_area"), "USING btree (area_id)"},
      // The history: no foreign keys, partitioned on valid_to, open rows unique per
      // identity in the default partition, and month partitions from now on.
      {"SELECT string_agg(c.relname || '=' || pg_get_partkeydef(c.oid), ' | ' ORDER BY c.relname) FROM pg_class c "
       "WHERE c.relname IN ('bgp_best_path_history', 'bgp_peer_history', 'bgp_rib_entry_history')",
       "bgp_best_path_history=RANGE (valid_to) | bgp_peer_history=RANGE (valid_to) | "
       "bgp_rib_entry_history=RANGE (valid_to)"},
      {"SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND conrelid IN "
       "('bgp_best_path_history'::regclass, 'bgp_peer_history'::regclass, 'bgp_rib_entry_history'::regclass)",
       "0"},
      {"SELECT string_agg(c.relname || ' ' || pg_get_expr(c.relpartbound, c.oid) || ' ' || "
       "array_to_string(c.reloptions, ','), ' | ' ORDER BY c.relname) FROM pg_class c WHERE c.relname IN "
       "('bgp_best_path_history_default', 'bgp_peer_history_default', 'bgp_rib_entry_history_default')",
       "bgp_best_path_history_default DEFAULT autovacuum_vacuum_scale_factor=0.01,autovacuum_analyze_scale_factor=0.005 | "
       "bgp_peer_history_default DEFAULT autovacuum_vacuum_scale_factor=0.01,autovacuum_analyze_scale_factor=0.005 | "
       "bgp_rib_entry_history_default DEFAULT autovacuum_vacuum_scale_factor=0.01,autovacuum_analyze_scale_factor=0.005"},
      {"SELECT tablename || ' ' || regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON (ONLY )?\\S+ ', '\\1') "
       "FROM pg_indexes WHERE indexname = 'idx_bgp_bph_open'",
       "bgp_best_path_history_default UNIQUE USING btree (as_id, routing_domain_id, prefix, device_id) "
       "WHERE (valid_to IS NULL)"},
      {"SELECT tablename || ' ' || regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON (ONLY )?\\S+ ', '\\1') "
       "FROM pg_indexes WHERE indexname = 'idx_bgp_peer_hist_open'",
       "bgp_peer_history_default UNIQUE USING btree (device_id, peer_ip, address_family) WHERE (valid_to IS NULL)"},
      {"SELECT tablename || ' ' || regexp_replace(indexdef, '^CREATE (UNIQUE )?INDEX \\S+ ON (ONLY )?\\S+ ', '\\1') "
       "FROM pg_indexes WHERE indexname = 'idx_bgp_rib_hist_open'",
       "bgp_rib_entry_history_default UNIQUE USING btree (device_id, peer_ip, address_family, prefix, path_id) "
       "WHERE (valid_to IS NULL)"},
      {Index("idx_bgp_bph_prefix_gist"), "USING gist (prefix inet_ops)"},
      {Index("idx_bgp_bph_scope_from"), "USING btree (as_id, routing_domain_id, valid_from)"},
      {Index("idx_bgp_bph_as_path_asns"), "USING gin (as_path_asns)"},
      {Index("idx_bgp_peer_hist_scope_from"), "USING btree (as_id, valid_from)"},
      {Index("idx_bgp_peer_hist_device"), "USING btree (device_id, valid_from)"},
      {Index("idx_bgp_rib_hist_scope_prefix"), "USING btree (as_id, prefix)"},
      {Index("idx_bgp_rib_hist_peer"), "USING btree (device_id, peer_ip, address_family, valid_from)"},
      {Index("idx_bgp_rib_hist_prefix_gist"), "USING gist (prefix inet_ops)"},
      // The current month (UTC) and the next two exist for each table, with the month
      // storage settings and UTC month bounds.
      {"SELECT count(*) FROM pg_inherits i JOIN pg_class p ON p.oid = i.inhparent JOIN pg_class c ON c.oid = i.inhrelid "
       "CROSS JOIN generate_series(0, 2) AS m(n) "
       "WHERE p.relname IN ('bgp_best_path_history', 'bgp_peer_history', 'bgp_rib_entry_history') "
       "AND c.relname = p.relname || '_' || to_char(date_trunc('month', NOW() AT TIME ZONE 'UTC') + "
       "make_interval(months => m.n), 'YYYY_MM') "
       "AND pg_get_expr(c.relpartbound, c.oid) = format('FOR VALUES FROM (%L) TO (%L)', "
       "(date_trunc('month', NOW() AT TIME ZONE 'UTC') + make_interval(months => m.n)) AT TIME ZONE 'UTC', "
       "(date_trunc('month', NOW() AT TIME ZONE 'UTC') + make_interval(months => m.n + 1)) AT TIME ZONE 'UTC') "
       "AND c.reloptions = ARRAY['autovacuum_vacuum_scale_factor=0.05', 'autovacuum_analyze_scale_factor=0.02']",
       "9"},
      // An open interval lives in the default partition; a closed one in its month.
      {"SELECT string_agg(tableoid::regclass::text, ' | ') FROM bgp_peer_history", "bgp_peer_history_default"},
      {Keys("mpls_tunnel"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (headend_device_id) REFERENCES device(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (observed_by_device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (tailend_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (observed_by_device_id, tunnel_index, ingress_lsr_id, egress_lsr_id)"},
      {Keys("mpls_tunnel_hop"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (tunnel_id) REFERENCES mpls_tunnel(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (tunnel_id, hop_index)"},
      {Keys("mpls_l3vpn_vrf"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, vrf_name)"},
      {Keys("mpls_l3vpn_rt"),
       "f:FOREIGN KEY (vrf_id) REFERENCES mpls_l3vpn_vrf(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (vrf_id, rt_value, rt_type, address_family)"},
      {Index("idx_mpls_l3vpn_rt_value"), "USING btree (rt_value, rt_type)"},
      {Keys("mpls_pseudowire"),
       "f:FOREIGN KEY (area_id) REFERENCES area(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (network_id) REFERENCES network(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (peer_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, pw_index)"},
      {Index("idx_mpls_pw_pairing"), "USING btree (pw_id, pw_type)"},
      {Keys("evpn_instance"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (target_id) REFERENCES bmp_target(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (target_id, rd)"},
      {Keys("evpn_instance_rt"),
       "f:FOREIGN KEY (instance_id) REFERENCES evpn_instance(id) ON DELETE CASCADE | p:PRIMARY KEY (instance_id, rt)"},
      {Keys("evpn_member"),
       "f:FOREIGN KEY (instance_id) REFERENCES evpn_instance(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (pe_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (instance_id, pe_addr)"},
      {Keys("evpn_ethernet_segment"),
       "f:FOREIGN KEY (as_id) REFERENCES autonomous_system(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (pe_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (as_id, esi, pe_addr)"},
      {Keys("device_ip"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, address)"},
      {Keys("auth_provider"), "p:PRIMARY KEY (id) | u:UNIQUE (name)"},
      {Keys("user_identity"),
       "f:FOREIGN KEY (provider_id) REFERENCES auth_provider(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (user_id) REFERENCES app_user(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (provider_id, subject)"},
      {"SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'app_user_scim_provider_id_fkey'",
       "FOREIGN KEY (scim_provider_id) REFERENCES auth_provider(id) ON DELETE SET NULL"},
      {Keys("user_mfa"), "f:FOREIGN KEY (user_id) REFERENCES app_user(id) ON DELETE CASCADE | p:PRIMARY KEY (user_id)"},
      {Index("idx_mfa_challenge_expires"), "USING btree (expires_at)"},
      {Keys("scim_token"),
       "f:FOREIGN KEY (provider_id) REFERENCES auth_provider(id) ON DELETE CASCADE | p:PRIMARY KEY (id) | "
       "u:UNIQUE (token_hash)"},
      {Keys("eigrp_neighbor"),
       "f:FOREIGN KEY (device_id) REFERENCES device(id) ON DELETE CASCADE | "
       "f:FOREIGN KEY (protocol_instance_id) REFERENCES protocol_instance(id) ON DELETE SET NULL | "
       "f:FOREIGN KEY (remote_device_id) REFERENCES device(id) ON DELETE SET NULL | p:PRIMARY KEY (id) | "
       "u:UNIQUE (device_id, vrf_name, address_family, as_number, peer_addr)"},
      {Index("idx_eigrp_neighbor_remote"), "USING btree (remote_device_id) WHERE (remote_device_id IS NOT NULL)"},
  };
  // Three rules meet in the history answers. PostgreSQL sends a row whose valid_to is NULL to the
  // default partition, as no range can hold it. A unique index on the partitioned parent would
  // have to include valid_to, and so couldn't express one open row per identity. The partial
  // unique index therefore sits on the default partition, where the open rows are. Storage options
  // are compared in stored order: for bgp_rib_entry, fillfactor must come after both autovacuum
  // settings, so rewriting an option list in another order shows up here.
  ExpectAnswers(checks);
}

// The expected codes are PostgreSQL's own: 23514 for a violated CHECK and 23505 for a violated
// unique key. Comparing the code rather than mere failure shows that the intended rule refused the
// statement, not a missing column, a bad reference or a NULL. Accepted values stand beside refused
// ones to fix the edge of a list from both sides: 'adj_rib_out' is a valid RIB mode while
// 'adj_rib' isn't, and an interval of zero width is allowed while one that ends a second early
// isn't.
TEST_F(Schema91To150Test, ChecksAcceptTheirValuesAndRefuseOthers) {
  // The expectations hold only if no case sees the changes of an earlier one. Two accepted updates
  // move the peer to 'link-state' and 'l2vpn-evpn'; the later insert of a second peer uses the
  // default family 'ipv4' and must still collide, which it does only while the first row is 'ipv4'
  // again. The updates also need their table filled: an UPDATE that touches no row checks nothing
  // and succeeds, so a case that expects 23514 would fail if kFixture lost that row.
  const StatementCase cases[] = {
      {"target RIB mode adj_rib_out", "UPDATE bmp_target SET rib_mode = 'adj_rib_out'", ""},
      {"target RIB mode outside the list", "UPDATE bmp_target SET rib_mode = 'adj_rib'", "23514"},
      {"target history mode outside the list", "UPDATE bmp_target SET history_mode = 'all'", "23514"},
      {"target state outside the list", "UPDATE bmp_target SET state = 'up'", "23514"},
      {"second target at one address in one domain",
       "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ('r1b', '10.0.0.1', $AS, $RD)",
       "23505"},
      {"peer family link-state", "UPDATE bgp_peer SET address_family = 'link-state'", ""},
      {"peer family l2vpn-evpn", "UPDATE bgp_peer SET address_family = 'l2vpn-evpn'", ""},
      {"peer family outside the list", "UPDATE bgp_peer SET address_family = 'multicast'", "23514"},
      {"peer AS 0", "UPDATE bgp_peer SET peer_as = 0", "23514"},
      {"peer AS above 32 bits", "UPDATE bgp_peer SET local_as = 4294967296", "23514"},
      {"peer source outside the list", "UPDATE bgp_peer SET source = 'cli'", "23514"},
      {"second peer row for one device, address and family",
       "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as) VALUES ($DEV1, $AS, '10.0.0.2', 65002)", "23505"},
      {"best path source outside the list", "UPDATE bgp_best_path SET source = 'bmp'", "23514"},
      {"RIB origin outside the list", "UPDATE bgp_rib_entry SET origin = 'static'", "23514"},
      {"area address with a two-digit last group",
       "INSERT INTO isis_area_address VALUES ($DEV1, $PI, '47.0000.0000.00')", ""},
      {"area address with a one-digit group", "INSERT INTO isis_area_address VALUES ($DEV1, $PI, '49.1')", "23514"},
      {"area address without its first octet", "INSERT INTO isis_area_address VALUES ($DEV1, $PI, '0001')", "23514"},
      {"SRLG name taken in the network", "INSERT INTO srlg (network_id, name) VALUES ($NET, 'duct-7')", "23505"},
      {"link twice in one SRLG", "INSERT INTO srlg_member (srlg_id, link_id) VALUES ($SRLG, $LINK)", "23505"},
      {"address type outside the ladder",
       "INSERT INTO device_address (device_id, address, addr_type, source) VALUES ($DEV1, '10.9.9.9', 'dns', 'lsdb')",
       "23514"},
      {"address source outside the list",
       "INSERT INTO device_address (device_id, address, addr_type, source) VALUES ($DEV1, '10.9.9.9', 'probe', 'cdp')",
       "23514"},
      {"verification state outside the vocabulary",
       "UPDATE collector_area_coverage SET verification_state = 'broken'", "23514"},
      {"interval that ends before it starts",
       "UPDATE bgp_peer_history SET valid_to = valid_from - INTERVAL '1 second'", "23514"},
      {"zero-width interval", "UPDATE bgp_best_path_history SET valid_to = valid_from", ""},
      {"second open interval of one best path",
       "INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, source, "
       "change_hash, valid_from) VALUES ($AS, $RD, '192.0.2.0/24', $DEV1, '10.0.0.3', 'inferred', 2, NOW())",
       "23505"},
      {"second open interval of one session",
       "INSERT INTO bgp_peer_history (device_id, as_id, peer_ip, peer_as, peer_type, address_family, state, "
       "valid_from) VALUES ($DEV1, $AS, '10.0.0.2', 65000, 'ibgp', 'ipv4', 'down', NOW())",
       "23505"},
      {"second open interval of one received path",
       "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, address_family, peer_as, "
       "peer_type, prefix, next_hop, change_hash, valid_from) VALUES ($AS, $RD, $DEV1, '10.0.0.2', 'ipv4', 65000, "
       "'ibgp', '192.0.2.0/24', '10.0.0.9', 2, NOW())",
       "23505"},
      {"best-path origin backfill", "UPDATE bgp_best_path_history SET origin = 'backfill'", "23514"},
      {"session origin backfill", "UPDATE bgp_peer_history SET origin = 'backfill'", ""},
      {"RIB record origin outside the list", "UPDATE bgp_rib_entry_history SET record_origin = 'replay'", "23514"},
      {"hop source outside the list", "UPDATE mpls_tunnel_hop SET source = 'rsvp'", "23514"},
      {"tunnel seen twice by one router",
       "INSERT INTO mpls_tunnel (network_id, tunnel_index, ingress_lsr_id, egress_lsr_id, observed_by_device_id, "
       "tunnel_role, admin_status, oper_status) VALUES ($NET, 1, '10.0.0.1', '10.0.0.2', $DEV1, 1, 1, 2)",
       "23505"},
      {"route target of a long family name",
       "INSERT INTO mpls_l3vpn_rt (vrf_id, rt_value, rt_type, address_family) VALUES ($VRF, '65000:1', 1, 'AF_IPv6_MULTICAST')",
       ""},
      {"pseudowire index twice on one device",
       "INSERT INTO mpls_pseudowire (network_id, device_id, pw_index, pw_id, pw_type, psn_type, peer_addr, "
       "admin_status, oper_status, mib_source) VALUES ($NET, $DEV1, 7, 200, 5, 1, '10.0.0.3', 1, 1, 1)",
       "23505"},
      {"EVPN encapsulation srv6", "UPDATE evpn_instance SET encap = 'srv6'", ""},
      {"EVPN encapsulation outside the list", "UPDATE evpn_instance SET encap = 'gre'", "23514"},
      {"EVPN service kind outside the list", "UPDATE evpn_instance SET service_kind = 'etree'", "23514"},
      {"second observation of one RD by one target",
       "INSERT INTO evpn_instance (as_id, target_id, rd) VALUES ($AS, $TARGET, '10.0.0.1:100')", "23505"},
      {"provider type outside the list", "INSERT INTO auth_provider (type, name) VALUES ('kerberos', 'k')", "23514"},
      {"provider default role outside the list", "UPDATE auth_provider SET default_role = 'viewer'", "23514"},
      {"provider name taken", "INSERT INTO auth_provider (type, name) VALUES ('ldap', 'corp-sso')", "23505"},
      {"identity subject twice at one provider",
       "INSERT INTO user_identity (user_id, provider_id, subject) VALUES ($USER, $PROVIDER, 'sub-1')", "23505"},
      {"factor type outside the list", "UPDATE user_mfa SET type = 'webauthn'", "23514"},
      {"token hash twice", "INSERT INTO scim_token (token_hash, token_prefix) VALUES ('hash-1', 'lx')", "23505"},
      {"EIGRP AS below 0", "UPDATE eigrp_neighbor SET as_number = -1", "23514"},
      {"EIGRP family outside the list", "UPDATE eigrp_neighbor SET address_family = 'clns'", "23514"},
      {"EIGRP neighbour source outside the list", "UPDATE eigrp_neighbor SET source = 'cli'", "23514"},
      {"the same EIGRP peer in another VRF",
       "INSERT INTO eigrp_neighbor (device_id, peer_addr, as_number, vrf_name) VALUES ($DEV1, '10.0.0.2', 100, 'red')",
       ""},
      {"the same EIGRP peer twice",
       "INSERT INTO eigrp_neighbor (device_id, peer_addr, as_number) VALUES ($DEV1, '10.0.0.2', 100)", "23505"},
  };
  // A refused value must fit its column's type and length, or another error comes first. 'replay'
  // has 6 characters, just what record_origin can hold, so it reaches the CHECK and gives 23514; a
  // seventh character would stop with 22001, value too long. The AS number 4294967296 is 2 to the
  // power of 32, one above the largest valid number, yet small enough for bigint, so the CHECK is
  // again what refuses it. Keep new cases within the same limits, using the widths given in
  // kColumns.
  ExpectSqlStates(cases);
}

// These cases show the combined effect of cascades, SET NULL and triggers, which the key texts
// alone can't. The orphan trigger stands on both membership tables and removes a device when the
// last membership of either kind goes. $DEV2 has one of each kind, so losing its area leaves the
// count at 1, and losing both brings it to 0. The case that removes the network reaches the device
// through both paths: its area row is deleted by hand, and its network row goes with the network.
TEST_F(Schema91To150Test, DeletesFollowTheForeignKeysAndTriggers) {
  // A case holds a label, the SQL to run, a query for the state afterwards and its expected text.
  // An action may be several statements separated by semicolons. As with the statement cases, the
  // rows have to be back as kFixture left them each time: the second case deletes $DEV2, and the
  // third expects it to be there. concat_ws joins several counts into one text, so "1,0" for the
  // deleted link means that the group stays and its member row goes. It skips NULL, so a subquery
  // without a result would drop its place.
  const ActionCase cases[] = {
      {"a device kept by its network membership survives losing its areas",
       "DELETE FROM device_area_membership WHERE device_id = $DEV2",
       "SELECT count(*) FROM device WHERE id = $DEV2", "1"},
      {"a device left with no membership of either kind is deleted",
       "DELETE FROM device_area_membership WHERE device_id = $DEV2; "
       "DELETE FROM device_network_membership WHERE device_id = $DEV2",
       "SELECT count(*) FROM device WHERE id = $DEV2", "0"},
      {"a device that still has an area stays when its network membership goes",
       "DELETE FROM device_network_membership WHERE device_id = $DEV2",
       "SELECT count(*) FROM device WHERE id = $DEV2", "1"},
      {"a deleted network takes the devices that only it held",
       "DELETE FROM device_area_membership WHERE device_id = $DEV2; DELETE FROM network",
       "SELECT count(*) FROM device WHERE id = $DEV2", "0"},
      {"a deleted peer takes its RIB entries and leaves best paths unattributed",
       "DELETE FROM bgp_peer",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgp_rib_entry), "
       "(SELECT count(*) FROM bgp_best_path WHERE source_peer_id IS NULL))",
       "0,1"},
      {"a deleted target unbinds its peers and takes its EVPN observations",
       "DELETE FROM bmp_target",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgp_peer WHERE bmp_target_id IS NULL), "
       "(SELECT count(*) FROM evpn_instance), (SELECT count(*) FROM evpn_instance_rt), "
       "(SELECT count(*) FROM evpn_member))",
       "1,0,0,0"},
      {"a deleted link leaves its SRLG", "DELETE FROM link",
       "SELECT concat_ws(',', (SELECT count(*) FROM srlg), (SELECT count(*) FROM srlg_member))", "1,0"},
      {"a deleted far-end device leaves rows that name it unresolved", "DELETE FROM device WHERE id = $DEV2",
       "SELECT concat_ws(',', (SELECT count(*) FROM evpn_member WHERE pe_device_id IS NULL), "
       "(SELECT count(*) FROM evpn_ethernet_segment WHERE pe_device_id IS NULL), "
       "(SELECT count(*) FROM sr_adj_sid))",
       "1,1,0"},
      {"a deleted device takes what it reported; history outlives it", "DELETE FROM device WHERE id = $DEV1",
       "SELECT concat_ws(',', (SELECT count(*) FROM bgp_peer), (SELECT count(*) FROM bgp_best_path), "
       "(SELECT count(*) FROM bmp_target WHERE device_id IS NULL), (SELECT count(*) FROM isis_area_address), "
       "(SELECT count(*) FROM sr_capability), (SELECT count(*) FROM device_address), "
       "(SELECT count(*) FROM device_ip), (SELECT count(*) FROM mpls_tunnel), (SELECT count(*) FROM mpls_tunnel_hop), "
       "(SELECT count(*) FROM mpls_l3vpn_vrf), (SELECT count(*) FROM mpls_l3vpn_rt), "
       "(SELECT count(*) FROM mpls_pseudowire), (SELECT count(*) FROM eigrp_neighbor), "
       "(SELECT count(*) FROM bgp_best_path_history), (SELECT count(*) FROM bgp_peer_history), "
       "(SELECT count(*) FROM bgp_rib_entry_history))",
       "0,0,1,0,0,0,0,0,0,0,0,0,0,1,1,1"},
      {"a deleted area takes its SIDs and coverage, and the devices only it held", "DELETE FROM area",
       "SELECT concat_ws(',', (SELECT count(*) FROM sr_prefix_sid), (SELECT count(*) FROM sr_adj_sid), "
       "(SELECT count(*) FROM collector_area_coverage), (SELECT string_agg(id::text, ',') FROM device))",
       "0,0,0,77777777-7777-7777-7777-777777777772"},
      {"a deleted collector configuration takes its coverage", "DELETE FROM collector_config",
       "SELECT count(*) FROM collector_area_coverage", "0"},
      {"a deleted provider takes identities and bound tokens and unbinds accounts", "DELETE FROM auth_provider",
       "SELECT concat_ws(',', (SELECT count(*) FROM user_identity), (SELECT count(*) FROM scim_token), "
       "(SELECT count(*) FROM app_user WHERE id = $USER AND scim_provider_id IS NULL AND scim_managed))",
       "0,0,1"},
      {"a deleted user takes factor, challenges and identities", "DELETE FROM app_user WHERE id = $USER",
       "SELECT concat_ws(',', (SELECT count(*) FROM user_mfa), (SELECT count(*) FROM mfa_challenge), "
       "(SELECT count(*) FROM user_identity))",
       "0,0,0"},
      {"a closed interval moves to the month partition of its end",
       "UPDATE bgp_peer_history SET valid_to = NOW()",
       "SELECT (tableoid::regclass::text = 'bgp_peer_history_' || to_char(NOW() AT TIME ZONE 'UTC', 'YYYY_MM'))::text "
       "FROM bgp_peer_history",
       "true"},
  };
  // In the $DEV1 case the 16 counts follow the order of the subqueries. The third is 1 because the
  // target stays with its device_id cleared; the last three are 1 because history has no foreign
  // keys. Tunnel hops and route targets go at second hand, through their tunnel and VRF. When the
  // area is deleted, $DEV1 loses its last membership and goes, leaving the ID that ends in 2.
  // Closing an interval changes the partition key, so PostgreSQL moves the row to the month
  // partition that covers the new valid_to.
  ExpectAfterActions(cases);
}

// kFixture writes nothing to system_setting, so what is read here comes from the migration run
// alone. The values are those in force after the newest version: if a later migration changes one
// of these seeds, the expected value here has to change with it. That also guards the other
// direction, since a later version that drops or overwrites one of these keys by accident is
// caught by a test for the older range.
TEST_F(Schema91To150Test, SeedsTheirSettings) {
  // Keys with their values as text, numbers and booleans included: "110" and "false" are strings
  // here, so "0" or "FALSE" in place of "false" would count as a different value. The two OSPF
  // versions have separate keys with the same number, and iBGP and eBGP have keys of their own,
  // 200 and 20, so a change to one of them must not be assumed to carry over to its neighbour in
  // the list.
  const std::pair<const char*, const char*> settings[] = {
      {"routing.ad.ospfv2", "110"},     {"routing.ad.ospfv3", "110"},       {"routing.ad.isis", "115"},
      {"routing.ad.ebgp", "20"},        {"routing.ad.ibgp", "200"},         {"display.webgl_renderer", "false"},
      {"auth.external_url", ""},        {"auth.local_login", "enabled"},    {"auth.link_by_email", "false"},
      {"auth.mfa.required_roles", ""},  {"routing.ad.eigrp", "<missing>"},
  };
  // The list also names routing.ad.eigrp, although it carries "<missing>" where the other
  // routing.ad keys carry a number. This range creates the eigrp_neighbor table but is expected to
  // leave no seeded value for that key. If a migration starts to seed it, this entry is the one to
  // change; removing it instead would stop the test from noticing whether the key is there.
  ExpectSettings(settings);
}

// Data written by older versions, then the data repairs of this range applied to it by a
// real run, in stages: each stage migrates up to its version and then writes its rows.
TEST(Repairs91To150Test, RepairOnlyWhatTheyIntend) {
  // The macro brings admin_url into scope; nothing else in the test declares it. It has to come
  // before the database is created, because both the creation and the later drop take that URL,
  // and the Dropper below keeps a reference to it. This test isn't a TEST_F, so it can't lean on
  // the schema fixture for a database and has to ask for one itself.
  LANTIX_REQUIRE_DATABASE(admin_url);
  // A database of its own is needed here, because the repairs must find old rows already in place
  // when their migrations run. kFixture can't serve that purpose: it fills tables from the whole
  // range and so needs a finished schema, by which time the repairs have passed over empty tables.
  // The URL is kept in a named constant, since the staged runs, the row inserts, the final run,
  // the checks and the drop all have to address this same database.
  const std::string url = testutil::CreateTestDatabase(admin_url, "repairs91");
  // Ties the database's lifetime to the scope of the test. A failed ASSERT returns from the test
  // body at once and a pqxx error leaves it by an exception; in both cases the destructor still
  // runs, which a plain drop call at the end would not. It is set up before the first connection
  // is opened, and locals are destroyed in reverse order, so connections made later are closed by
  // then. That order matters because PostgreSQL refuses to drop a database that still has
  // sessions.
  struct Dropper {
    // A reference, not a copy, so it relies on admin_url outliving the Dropper. That holds because
    // admin_url is declared earlier in the same test, and locals are destroyed last to first. The
    // initialiser fills the members by position, and both are strings, so swapping this member
    // with the next one would still compile while the destructor passed the two URLs the wrong way
    // round.
    const std::string& admin;
    // Refers to the local url, which is likewise declared before the Dropper and therefore still
    // valid in its destructor. Moving the declaration of url into an inner scope, or binding this
    // member to a string that is reassigned later, would make the destructor work on something
    // other than the database this test created.
    const std::string& db;
    // Runs once, at the end of the test body, after the last check has made its query. The checks
    // report mismatches without leaving the test, so on an ordinary run with wrong answers the
    // database exists until all of them have been made, and is removed afterwards. Nothing of the
    // repaired data remains to be looked at then, which is why the failure message has to carry
    // enough to explain itself.
    ~Dropper() { testutil::DropTestDatabase(admin, db); }
  } dropper{admin_url, url};
  // Couples a schema version with rows that fit the schema as it was at that version. The two
  // can't be chosen separately: the SQL may use just the tables and columns that exist by then,
  // and the rows must be written before the migration that is to repair them. A repair in a later
  // version whose input needs a newer column calls for another stage, not for more rows in an
  // earlier one.
  struct Stage {
    // The newest version applied before the rows go in. Stages must be listed by rising version,
    // because the migrations move the schema forward from one stage to the next. A repair is
    // exercised by a stage's rows when its version is above this number: rows written at 121 meet
    // versions 122 and up, while rows written at 137 meet just those from 138 on.
    int64_t version;
    // Points to a string literal, which lives as long as the program, so a bare pointer is enough.
    // The text holds many statements and uses the $ names of kIds, which have to be replaced
    // before it is sent. Some literal IDs are written out in full instead, such as those of the
    // snapshots, because the checks tell these rows apart by the last digit.
    const char* rows;
  };
  // Snapshots in $AREA carry the hashes 1, 1, 2, 1, 1 in time order, so row 3 breaks the first run
  // and row 4 starts a new one with an old hash. Row 6 has the same hash in another area and must
  // not count as a repeat. It uses $NET as its area_id, though no area has that ID, so
  // topology_snapshot can't have a foreign key to area at version 121. The second stage reuses the
  // AS, routing domain and device inserted by the first, and therefore can't run alone.
  const Stage stages[] = {
      {121, R"SQL(
-- Two areas' snapshot histories with runs of equal hashes; two rows share a time.
INSERT INTO topology_snapshot (id, snapshot_time, area_id, topology_hash, topology_data) VALUES
 ('00000000-0000-0000-0000-000000000001', '2026-01-01 00:00Z', $AREA, 1, '{}'),
 ('00000000-0000-0000-0000-000000000002', '2026-01-01 01:00Z', $AREA, 1, '{}'),
 ('00000000-0000-0000-0000-000000000003', '2026-01-01 02:00Z', $AREA, 2, '{}'),
 ('00000000-0000-0000-0000-000000000004', '2026-01-01 03:00Z', $AREA, 1, '{}'),
 ('00000000-0000-0000-0000-000000000005', '2026-01-01 03:00Z', $AREA, 1, '{}'),
 ('00000000-0000-0000-0000-000000000006', '2026-01-01 01:00Z', $NET, 1, '{}');
-- Flag-change events of two routers; a repeat across another event type still repeats.
INSERT INTO topology_event (event_time, area_id, event_type, entity_type, router_id, detail) VALUES
 ('2026-01-01 00:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.1', '{"abr": true}'),
 ('2026-01-01 01:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.1', '{"abr": true}'),
 ('2026-01-01 01:30Z', $AREA, 'link_added', 'link', '10.0.0.1', '{"abr": true}'),
 ('2026-01-01 02:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.1', '{"abr": true}'),
 ('2026-01-01 03:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.1', '{"abr": false}'),
 ('2026-01-01 04:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.1', '{"abr": true}'),
 ('2026-01-01 05:00Z', $AREA, 'device_flags_changed', 'device', '10.0.0.2', '{"abr": true}'),
 ('2026-01-01 06:00Z', $AREA, 'device_flags_changed', 'device', NULL, '{"abr": true}'),
 ('2026-01-01 07:00Z', $AREA, 'device_flags_changed', 'device', NULL, '{"abr": true}');
INSERT INTO system_setting (key, value) VALUES ('l2.enrichment_enabled', 'true'),
 ('snmp.discovery_interval_hours', '6');
INSERT INTO app_user (id, username, password_hash) VALUES ($USER, 'alice', '!');
INSERT INTO network (id, name) VALUES ($NET, 'lab');
INSERT INTO autonomous_system (id, network_id, asn) VALUES ($AS, $NET, 65000);
INSERT INTO routing_domain (id, as_id, name) VALUES ($RD, $AS, 'global');
INSERT INTO protocol_instance (id, routing_domain_id, protocol, process_id) VALUES ($PI, $RD, 'ospfv2', '1');
INSERT INTO area (id, protocol_instance_id, area_id) VALUES ($AREA, $PI, '0.0.0.0');
INSERT INTO alert_rule (id, name, event_type, scope_id, created_by)
    VALUES ($SRLG, 'flaps', 'link_down', '00000000-0000-0000-0000-000000000000', $USER);
INSERT INTO alert_instance (rule_id, severity, summary, entity_key, correlation_key, status) VALUES
 ($SRLG, 'warning', 'a', 'link:1', '', 'resolved'),
 ($SRLG, 'warning', 'b', 'link:2', 'pair:1-2', 'firing');
INSERT INTO device (id, router_id) VALUES ($DEV1, '10.0.0.1'), ($DEV2, '10.0.0.2');
INSERT INTO device_area_membership (device_id, area_id) VALUES ($DEV1, $AREA), ($DEV2, $AREA);
INSERT INTO collector_config (id, name, config, area_id, last_data_at)
    VALUES ($COLL, 'gre1', '{}', $AREA, '2026-01-02 00:00Z'),
           ($TARGET, 'idle', '{}', $AREA, NULL);
INSERT INTO link (source_device_id, destination_device_id, link_type, area_id, reported_by_collector_id, last_seen)
    VALUES ($DEV1, $DEV2, 'point-to-point', $AREA, $COLL, '2026-01-03 00:00Z');
)SQL"},
      {137, R"SQL(
INSERT INTO bgp_best_path_history (as_id, routing_domain_id, prefix, device_id, next_hop, source, change_hash,
                                   as_path, as_path_asns, valid_from, valid_to) VALUES
 ($AS, $RD, '192.0.2.0/24', $DEV1, '10.0.0.2', 'inferred', 1, '65001 {65002 65003} (65004) 65005', NULL,
  '2026-01-01Z', '2026-01-02Z'),
 ($AS, $RD, '198.51.100.0/24', $DEV1, '10.0.0.2', 'inferred', 1, '', NULL, '2026-01-01Z', NULL),
 ($AS, $RD, '203.0.113.0/24', $DEV1, '10.0.0.2', 'inferred', 1, '?', NULL, '2026-01-01Z', NULL),
 ($AS, $RD, '203.0.113.0/25', $DEV1, '10.0.0.2', 'inferred', 1, '65009', '{7}', '2026-01-01Z', NULL);
)SQL"},
  };
  // The same database passes through the stages in order, so a later stage finds the earlier rows
  // in it, already changed by the migrations between them. With the two stages here, versions 122
  // to 137 run over the first set of rows in the second pass of the loop, and what follows 137 is
  // left to the full run after the loop. Each pass ends with its rows committed and its connection
  // closed.
  for (const auto& stage : stages) {
    // Built anew for each stage, so no setting carries over from the one before. The version limit
    // below is the part that differs between the stages; the rest of the options must stay alike
    // if the staged runs are to behave as one continuous upgrade of a single database.
    MigrateOptions options;
    // This limit is what makes the database old. Without it the first pass would go straight to
    // the newest version, the repairs would meet empty tables, and the rows would be written into
    // the finished schema, where nothing would repair them. With the limits 121 and 137, the first
    // pass stops at 121 and the second takes the same database on to 137.
    options.source = EmbeddedUntil(stage.version);
    options.admin_password = "";
    // Works on a database that holds data from the second pass on, as an upgrade of a real
    // installation would. At 121 it builds the tables that the first batch fills; at 137 it has
    // run the intervening migrations over that batch and provides bgp_best_path_history with its
    // as_path_asns column for the second. The result is kept in a variable because the next line
    // needs both its success and its error.
    auto report = Migrate(url, options);
    // Stops the test rather than noting the failure, since the inserts below need the tables this
    // stage should have built and would fail with a less telling error. ASSERT_TRUE returns from
    // the enclosing function, here the test body, and the Dropper then removes the database. The
    // part after << is evaluated only on failure, so error() isn't called on a result that
    // succeeded.
    ASSERT_TRUE(report) << report.error().message();
    // Opened after the migration and inside the loop body, so it lives for one stage. It closes at
    // the end of the pass, before the next run changes the schema. One connection kept across the
    // stages would also have to be closed before the Dropper acts, and a transaction left open on
    // it could hold locks that the next migration's ALTER TABLE waits for.
    pqxx::connection conn(url);
    // Puts all rows of the stage into one transaction. If an insert fails, the work object is
    // destroyed without a commit and libpqxx rolls everything back, so a stage leaves either its
    // full set of rows or none. It is declared after the connection it uses and is therefore
    // destroyed before it, as libpqxx requires.
    pqxx::work tx(conn);
    // Sends the whole batch in one call, which works because the statements carry no separate
    // parameters; the IDs are put into the text beforehand. Order within the batch counts where
    // foreign keys exist: the network comes before the AS, and the rule before its alerts. The
    // names serve as plain unique IDs here: $SRLG identifies an alert rule and $TARGET the idle
    // collector, unlike in kFixture. A refused statement throws and ends the test.
    tx.exec(SubstituteIds(stage.rows, kIds));
    // Makes the rows visible to the next migration run, which works on its own connection. Without
    // the commit the rows would vanish when tx goes out of scope, and the run would repair nothing
    // while still reporting success. The commit also releases the locks on the filled tables,
    // which later migrations may need to alter.
    tx.commit();
  }
  // Takes the database from 137 to the newest version, with no limit this time. Repairs above 137
  // act on both sets of rows in this run, and versions beyond 150 follow as well. The answers
  // below therefore hold for data that has gone through the complete upgrade, and a later
  // migration that undoes or repeats one of these repairs differently would show up in them too.
  auto status = RunMigrations(url);
  // Ends the test here on failure, because the checks below would otherwise query a database
  // stopped partway and report a row of mismatches that hide the real cause. As in the stages, the
  // error is read only when the run has failed, and the database is still dropped on the way out.
  ASSERT_TRUE(status) << status.error().message();

  // In the event answer, "01" is the link_added event of 01:30. The flag event of 01:00 repeats
  // 00:00 and goes, and so does that of 02:00, since an event of another type doesn't end a run.
  // The value changes at 03:00 and back at 04:00, so both stay; 05:00 belongs to another router.
  // The two events without a router ID stay although their details are equal. For alerts, link:2
  // keeps its pair:1-2, while link:1 ends up with its entity key as correlation key.
  const std::pair<const char*, const char*> checks[] = {
      // The oldest row of each run stays; equal times are ordered by ID.
      {"SELECT string_agg(right(id::text, 1), ',' ORDER BY id) FROM topology_snapshot", "1,3,4,6"},
      {"SELECT string_agg(to_char(event_time AT TIME ZONE 'UTC', 'HH24') || coalesce(router_id, '-'), ',' "
       "ORDER BY event_time) FROM topology_event",
       "0010.0.0.1,0110.0.0.1,0310.0.0.1,0410.0.0.1,0510.0.0.2,06-,07-"},
      {"SELECT count(*) FROM system_setting WHERE key IN ('l2.enrichment_enabled', 'snmp.discovery_interval_hours')",
       "0"},
      {"SELECT value FROM system_setting WHERE key = 'snmp.discovery_enabled'", "true"},
      {"SELECT string_agg(entity_key || '=' || correlation_key, ',' ORDER BY entity_key) FROM alert_instance",
       "link:1=link:1,link:2=pair:1-2"},
      // Coverage from attributed topology (its latest sighting) and from the home area
      // of a collector that delivered data; nothing for one that never did.
      {"SELECT string_agg(collector_config_id::text || ' ' || to_char(last_seen AT TIME ZONE 'UTC', 'YYYY-MM-DD') || "
       "' ' || verification_state, ',') FROM collector_area_coverage",
       "99999999-9999-9999-9999-999999999999 2026-01-03 unknown"},
      {"SELECT string_agg(coalesce(array_to_string(as_path_asns, ' '), 'null'), ',' ORDER BY prefix) "
       "FROM bgp_best_path_history",
       "65001 65002 65003 65004 65005,null,null,7"},
  };
  for (const auto& [sql, expected] : checks) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every repair that went
    // wrong, and the query text tells which one it was. The IDs are replaced in the query but not
    // in the expected text, which is why the coverage answer spells out the collector's ID in
    // full; a $ name written there would be compared literally and never match.
    EXPECT_EQ(QueryOne(url, SubstituteIds(sql, kIds)), expected) << sql;
  }
}

}  // namespace
}  // namespace lantix::store
