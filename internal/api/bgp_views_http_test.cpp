// The BGP views over real HTTP, on a migrated PostgreSQL database and a real
// nats-server: BMP target and BGP-LS peer administration with every refusal and what
// it leaves written, the peer, route and RIB-path views live and at an instant, the
// overlays, the traffic boost, the history and AS-flow parsers, and the ROA import.
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/api/handlers/respond.h"
#include "internal/store/bgp.h"
#include "internal/store/mpls.h"

namespace lantix::api {
namespace {

using store::postgres::Args;

// Adds request bodies and a row counter to the admin fixture, whose Call, MakeChain, AddDevice and
// One the tests use for requests, parent rows and direct SQL. The tests check most writes twice,
// once in the HTTP answer and once in the table, because an answer alone would not show a row left
// behind by a refusal.
class BGPViewsHTTP : public AdminHTTP {
 protected:
  // The count comes back as text, so it is compared with strings such as "1". `table` and `where`
  // are spliced into the SQL as they stand and must be fixed text from the test; ids and other
  // values belong in `args`, bound to $1 and up. Without `where` the whole table is counted, so
  // such a count is useful only against an earlier one.
  static std::string Count(const std::string& table, const std::string& where = "true",
                           const Args& args = Args()) {
    return One("SELECT count(*)::text FROM " + table + " WHERE " + where, args);
  }
  // A BGP protocol instance under the chain's routing domain.
  static std::string BGPInstance(const Chain& c) {
    // Written straight to the table because the tests need an instance whose protocol is 'bgp':
    // the chain's own `c.pi` is of another protocol and serves as the refused case. It hangs under
    // `c.rd`, the same routing domain TargetBody names.
    return One("INSERT INTO protocol_instance (routing_domain_id, protocol, process_id) VALUES ($1::uuid, 'bgp', $2) "
               "RETURNING id::text",
               Args(c.rd, Unique("bgp")));
  }
  // The smallest target body that is accepted: leaving any of these four members empty is refused.
  // Tests lay a patch over it, so a refusal can be traced to the patched member. The name is new
  // on each call, which also lets a test notice an update that should not have gone through.
  static json TargetBody(const Chain& c, const std::string& router_ip) {
    return {{"name", Unique("bmp")}, {"router_ip", router_ip}, {"as_id", c.as}, {"routing_domain_id", c.rd}};
  }
  // Leaves out peer_port, hold_time, max_bgpls_nlri and enabled so that the answer to a create
  // shows their defaults. The peer address is fixed, so a test that creates a second peer beside
  // the first gives it another address.
  static json PeerBody(const Chain& c) {
    return {{"name", Unique("ls")}, {"as_id", c.as}, {"routing_domain_id", c.rd}, {"peer_address", "198.18.7.1"},
            {"remote_as", 64512}, {"local_as", 64513}};
  }
  static std::string Err(const Reply& r) { return r.Message(); }
};

TEST_F(BGPViewsHTTP, TargetCreateTakesDefaultsAndRefusesBadFieldsWritingNothing) {
  Chain c = MakeChain(64801);
  Chain other = MakeChain(64802);
  // The body asks for `enabled` false and the answer is expected to say true: a create does not
  // take the flag, and a new target starts enabled. Switching it off is a separate toggle request.
  Reply ok = Call("POST", "/bgp/targets", [&] {
    json b = TargetBody(c, "198.18.1.1");
    b["enabled"] = false;
    return b;
  }(), &s_->engineer_token);
  ASSERT_EQ(ok.status, 201) << ok.raw;
  // Apart from `enabled`, none of the members checked here was sent, so these numbers are the
  // server's defaults. The update test expects the same 2000000, 500000 and "best_path_peer" to
  // survive its PUT.
  EXPECT_EQ(ok.body["rib_mode"], "loc_rib");
  EXPECT_EQ(ok.body["history_mode"], "best_path_peer");
  EXPECT_EQ(ok.body["max_prefixes"], 2000000);
  EXPECT_EQ(ok.body["enabled"], true);
  EXPECT_EQ(ok.body["max_initial_dump_seconds"], 300);
  EXPECT_EQ(ok.body["max_evpn_routes"], 500000);
  EXPECT_EQ(ok.body["max_bgpls_nlri"], 100000);
  EXPECT_EQ(Count("audit_log", "action = 'create' AND entity_type = 'bmp_target' AND entity_id = $1",
                  Args(ok.body.value("id", ""))),
            "1");

  std::vector<std::string> filter1025, filter1024;
  for (int i = 0; i < 1025; ++i) filter1025.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  filter1024.assign(filter1025.begin(), filter1025.end() - 1);
  const std::string pi_bgp = BGPInstance(c);
  // `patch` replaces members of a valid body and `message` is the whole expected text. The wording
  // is part of what the test holds, down to the list of allowed modes and the quoted filter entry.
  struct Case {
    const char* name;
    json patch;
    std::string message;
  } cases[] = {
      {"no name", {{"name", ""}}, "name is required"},
      {"no router", {{"router_ip", ""}}, "router_ip is required"},
      {"no as", {{"as_id", ""}}, "as_id is required"},
      {"no rd", {{"routing_domain_id", ""}}, "routing_domain_id is required"},
      {"router not an address", {{"router_ip", "core-1"}}, "router_ip must be a valid IP address"},
      {"router with length", {{"router_ip", "198.18.1.9/32"}}, "router_ip must be a valid IP address"},
      {"negative prefix limit", {{"max_prefixes", -1}}, "max_prefixes must not be negative"},
      {"rd of another AS", {{"routing_domain_id", other.rd}},
       "routing_domain_id belongs to a different autonomous system than as_id"},
      {"unknown rd", {{"routing_domain_id", "00000000-0000-4000-8000-000000000001"}},
       "routing_domain_id does not name an existing routing domain"},
      {"rib mode", {{"rib_mode", "LOC_RIB"}},
       "rib_mode must be one of: none, loc_rib, adj_rib_in_pre, adj_rib_in_post, adj_rib_out"},
      {"history mode capital", {{"history_mode", "Full"}},
       "history_mode must be one of: off, best_path, best_path_peer, full"},
      {"filter too long", {{"history_prefix_filter", filter1025}}, "history_prefix_filter has 1025 entries, max 1024"},
      {"filter length 33", {{"history_prefix_filter", {"10.0.0.0/33"}}},
       "history_prefix_filter entry \"10.0.0.0/33\" is not a valid CIDR"},
      {"filter without length", {{"history_prefix_filter", {"10.0.0.0"}}},
       "history_prefix_filter entry \"10.0.0.0\" is not a valid CIDR"},
      {"pi of another protocol", {{"protocol_instance_id", c.pi}}, "protocol_instance must have protocol 'bgp'"},
      {"pi unknown", {{"protocol_instance_id", "00000000-0000-4000-8000-000000000002"}}, "protocol_instance_id not found"},
      {"name not text", {{"name", 5}}, "invalid JSON body"},
  };
  // Taken after the first successful create, so that target is already counted. The refusals must
  // leave this number as it is, and the one further create below must raise it by exactly one.
  const std::string before = Count("bmp_target");
  for (const auto& tc : cases) {
    json b = TargetBody(c, "198.18.1.2");
    // `update` overwrites top-level members and keeps the rest, so the request differs from an
    // accepted one in just the patched member. A new case should patch a single member too, or the
    // message may come from a different check than the one meant.
    b.update(tc.patch);
    Reply r = Call("POST", "/bgp/targets", b, &s_->engineer_token);
    EXPECT_EQ(r.status, 400) << tc.name << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message) << tc.name;
    EXPECT_EQ(r.body["error"].value("code", ""), "BAD_REQUEST") << tc.name;
  }
  EXPECT_EQ(Count("bmp_target"), before);

  // What passes: 1024 filter entries, host bits set, a BGP instance.
  json b = TargetBody(c, "2001:db8::1");
  b["history_prefix_filter"] = filter1024;
  b["history_prefix_filter"].push_back("10.0.0.1/8");
  b["history_prefix_filter"].erase(0);
  b["protocol_instance_id"] = pi_bgp;
  Reply r = Call("POST", "/bgp/targets", b, &s_->admin_token);
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.body["history_prefix_filter"].size(), 1024u);
  EXPECT_EQ(r.body["protocol_instance_id"], pi_bgp);

  // The writes need a writer; a refusal writes nothing.
  const std::string none;
  // Both verbs of the toggle route are listed because POST and PUT are accepted for it, and a role
  // gate missing on one would not show through the other. The operator is signed in but may not
  // write, hence 403 where the anonymous caller gets 401.
  for (auto [method, path] : {std::pair{"POST", std::string("/bgp/targets")},
                              std::pair{"PUT", "/bgp/targets/" + ok.body.value("id", "")},
                              std::pair{"POST", "/bgp/targets/" + ok.body.value("id", "") + "/toggle"},
                              std::pair{"PUT", "/bgp/targets/" + ok.body.value("id", "") + "/toggle"},
                              std::pair{"DELETE", "/bgp/targets/" + ok.body.value("id", "")}}) {
    Reply anon = Call(method, path, TargetBody(c, "198.18.1.3"), &none);
    EXPECT_EQ(anon.status, 401) << method << " " << path;
    EXPECT_EQ(Err(anon), "authentication required");
    Reply op = Call(method, path, TargetBody(c, "198.18.1.3"), &s_->operator_token);
    EXPECT_EQ(op.status, 403) << method << " " << path;
    EXPECT_EQ(Err(op), "insufficient permissions");
  }
  // One more than `before`, for the IPv6 target created above. The ten refused requests add
  // nothing and delete nothing.
  EXPECT_EQ(Count("bmp_target"), std::to_string(std::stoi(before) + 1));
  // Reads the first target back to see that the refused writes left it alone. A delete that got
  // through would make this a 404, and an update that got through would show another name, since
  // TargetBody had made a new one. The read itself is open to the operator.
  Reply got = Call("GET", "/bgp/targets/" + ok.body.value("id", ""), nullptr, &s_->operator_token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["enabled"], true);
  EXPECT_EQ(got.body["name"], ok.body["name"]);
}

TEST_F(BGPViewsHTTP, TargetUpdateMergesPublishesAndToggleDoesNot) {
  Chain c = MakeChain(64803);
  Chain other = MakeChain(64804);
  json b = TargetBody(c, "198.18.2.1");
  b["history_prefix_filter"] = {"10.1.0.0/16"};
  b["bgpls_enabled"] = true;
  Reply cr = Call("POST", "/bgp/targets", b, &s_->engineer_token);
  ASSERT_EQ(cr.status, 201) << cr.raw;
  const std::string id = cr.body.value("id", "");
  const std::string dev = AddDevice("198.18.2.10", c.area);
  // Subscribed before the first update, because a plain NATS subscription does not receive what
  // was published before it existed.
  Subscriber sub(*s_->bus, bus::kBMPTargetUpdatedSubject);

  // Sends one member to set and three that must not take effect. The device is stored;
  // max_evpn_routes 7 is not taken and stays 500000; a zero max_prefixes and an empty history_mode
  // read as "not given", so 2000000 and "best_path_peer" remain. Members left out, the filter and
  // bgpls_enabled, keep their stored values.
  Reply up = Call("PUT", "/bgp/targets/" + id,
                  {{"device_id", dev}, {"max_evpn_routes", 7}, {"max_prefixes", 0}, {"history_mode", ""}},
                  &s_->engineer_token);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["device_id"], dev);
  EXPECT_EQ(up.body["max_evpn_routes"], 500000);
  EXPECT_EQ(up.body["max_prefixes"], 2000000);
  EXPECT_EQ(up.body["history_mode"], "best_path_peer");
  EXPECT_EQ(up.body["history_prefix_filter"], json({"10.1.0.0/16"}));
  EXPECT_EQ(up.body["bgpls_enabled"], true);
  // The message carries the id alone, so a subscriber has to read the target itself to learn what
  // changed. Successive updates of one target send identical text, which is why the next wait asks
  // for two occurrences.
  EXPECT_TRUE(sub.WaitFor(json({{"id", id}}).dump()));

  // Here empty values do clear: an empty device_id unlinks the device, an empty array removes the
  // filter, and both members vanish from the answer. False is taken as a value and not as
  // "absent". The empty history_mode above behaves differently, so the meaning of empty has to be
  // known member by member.
  up = Call("PUT", "/bgp/targets/" + id,
            {{"device_id", ""}, {"history_prefix_filter", json::array()}, {"bgpls_enabled", false}},
            &s_->engineer_token);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_FALSE(up.body.contains("device_id"));
  EXPECT_FALSE(up.body.contains("history_prefix_filter"));
  EXPECT_EQ(up.body["bgpls_enabled"], false);
  // Looks at the column itself, with NULL turned into the word 'none', so that the test tells a
  // cleared link from an empty result.
  EXPECT_EQ(One("SELECT coalesce(device_id::text, 'none') FROM bmp_target WHERE id = $1::uuid", Args(id)), "none");
  EXPECT_TRUE(sub.WaitFor(json({{"id", id}}).dump(), 2));

  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {{{"router_ip", "not-an-address"}}, "router_ip must be a valid IP address"},
      {{{"max_prefixes", -5}}, "max_prefixes must not be negative"},
      {{{"as_id", other.as}}, "routing_domain_id belongs to a different autonomous system than as_id"},
      {{{"device_id", "00000000-0000-4000-8000-000000000003"}}, "device_id not found"},
      {{{"history_mode", "BEST_PATH"}}, "history_mode must be one of: off, best_path, best_path_peer, full"},
      {{{"history_prefix_filter", {"10.0.0.0/33"}}}, "history_prefix_filter entry \"10.0.0.0/33\" is not a valid CIDR"},
      {{{"rib_mode", "all"}}, "rib_mode must be one of: none, loc_rib, adj_rib_in_pre, adj_rib_in_post, adj_rib_out"},
  };
  // The row's timestamp before the refused updates. Comparing it afterwards also catches a write
  // that put the same values back, which a comparison of single members would miss.
  const std::string stored = One("SELECT updated_at::text FROM bmp_target WHERE id = $1::uuid", Args(id));
  // Checks run on the merged target and not just on the members sent. The case with `as_id` alone
  // is refused because the stored routing domain belongs to the old autonomous system, although
  // the body does not mention a routing domain.
  for (const auto& tc : cases) {
    Reply r = Call("PUT", "/bgp/targets/" + id, tc.body, &s_->engineer_token);
    EXPECT_EQ(r.status, 400) << tc.body.dump() << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message) << tc.body.dump();
  }
  EXPECT_EQ(One("SELECT updated_at::text FROM bmp_target WHERE id = $1::uuid", Args(id)), stored);
  EXPECT_EQ(One("SELECT host(router_ip) FROM bmp_target WHERE id = $1::uuid", Args(id)), "198.18.2.1");

  // The toggles must not publish an update. The number of messages is noted here, the flag goes to
  // false by POST and back to true by PUT, and the number must be the same afterwards.
  const size_t seen = sub.Seen().size();
  Reply t1 = Call("POST", "/bgp/targets/" + id + "/toggle", nullptr, &s_->engineer_token);
  ASSERT_EQ(t1.status, 200) << t1.raw;
  EXPECT_EQ(t1.body["enabled"], false);
  Reply t2 = Call("PUT", "/bgp/targets/" + id + "/toggle", nullptr, &s_->engineer_token);
  EXPECT_EQ(t2.body["enabled"], true);
  // The absence of a message cannot be waited for, so the test gives a stray one 300 ms to arrive
  // before it counts. A shorter pause could let a wrongly sent message go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sub.Seen().size(), seen);
  EXPECT_EQ(Count("audit_log", "action = 'toggle' AND entity_id = $1", Args(id)), "2");

  const std::string unknown = "00000000-0000-4000-8000-0000000000aa";
  for (auto [method, path] : {std::pair{"GET", "/bgp/targets/" + unknown}, std::pair{"PUT", "/bgp/targets/" + unknown},
                              std::pair{"POST", "/bgp/targets/" + unknown + "/toggle"},
                              std::pair{"DELETE", "/bgp/targets/" + unknown}}) {
    // Only the PUT carries a body, so that it gets as far as looking up the target. `method` is a
    // plain character pointer here; comparing it with a std::string compares the text and not the
    // addresses.
    Reply r = Call(method, path, method == std::string("PUT") ? json{{"name", "x"}} : json(nullptr));
    EXPECT_EQ(r.status, 404) << method << ": " << r.raw;
    EXPECT_EQ(Err(r), "bmp target not found");
  }
}

TEST_F(BGPViewsHTTP, TargetDeleteTakesPeersAlongAndKeepsThemWhenTheTargetStays) {
  Chain c = MakeChain(64805);
  const std::string dev = AddDevice("198.18.3.10", c.area);
  // Creates a target over HTTP and writes one peer bound to it straight through the store,
  // standing in for what a BMP session would report. Both calls use the same device and peer
  // address, so the second call has to come after the first target and its peer are gone.
  auto make = [&](const std::string& name) {
    json b = TargetBody(c, "198.18.3.1");
    b["name"] = name;
    Reply r = Call("POST", "/bgp/targets", b, &s_->engineer_token);
    EXPECT_EQ(r.status, 201) << r.raw;
    std::string id = r.body.value("id", "");
    store::BGPPeer p;
    p.DeviceID = dev;
    p.ASID = c.as;
    p.PeerIP = "198.18.3.2";
    p.PeerAS = 65001;
    p.PeerType = "ebgp";
    p.AddressFamily = "ipv4";
    p.State = "up";
    p.BMPTargetID = id;
    p.Source = "bmp";
    EXPECT_TRUE(DB().UpsertBGPPeer(bg, p));
    return id;
  };
  // The normal path: removing the target also removes the peer that refers to it. The next step
  // makes the same delete fail to see that the two removals cannot come apart.
  const std::string id = make(Unique("gone"));
  Reply del = Call("DELETE", "/bgp/targets/" + id, nullptr, &s_->engineer_token);
  EXPECT_EQ(del.status, 204) << del.raw;
  EXPECT_EQ(Count("bmp_target", "id = $1::uuid", Args(id)), "0");
  EXPECT_EQ(Count("bgp_peer", "bmp_target_id = $1::uuid", Args(id)), "0");

  // A target whose delete fails keeps its peers: both go in one transaction.
  const std::string locked_name = Unique("locked");
  const std::string locked = make(locked_name);
  EXPECT_TRUE(DB().Exec(bg,
            "CREATE OR REPLACE FUNCTION bgpviews_refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
  // Makes the database refuse the delete of this one target. The trigger's WHEN clause matches the
  // unique name, so deletes of other targets go through. The function is made with OR REPLACE
  // because it is not dropped afterwards and a later run finds it in place.
  EXPECT_TRUE(DB().Exec(bg, "CREATE TRIGGER bgpviews_refuse BEFORE DELETE ON bmp_target FOR EACH ROW WHEN (OLD.name = '" +
                    locked_name + "') EXECUTE FUNCTION bgpviews_refuse()"));
  Reply fail = Call("DELETE", "/bgp/targets/" + locked, nullptr, &s_->engineer_token);
  // Dropped right after the request and before its result is checked, so the trigger does not
  // outlive the step that needs it.
  EXPECT_TRUE(DB().Exec(bg, "DROP TRIGGER bgpviews_refuse ON bmp_target"));
  EXPECT_EQ(fail.status, 500) << fail.raw;
  // The caller gets the general text and not the 'refused by test' raised inside the database. The
  // peer count below is the real point: it stays 1 only if a removal of the peers is rolled back
  // together with the failed delete.
  EXPECT_EQ(Err(fail), "internal server error");
  EXPECT_EQ(Count("bmp_target", "id = $1::uuid", Args(locked)), "1");
  EXPECT_EQ(Count("bgp_peer", "bmp_target_id = $1::uuid", Args(locked)), "1");
}

TEST_F(BGPViewsHTTP, BGPLSPeerAdministration) {
  Chain c = MakeChain(64806);
  Chain other = MakeChain(64807);
  Reply cr = Call("POST", "/bgpls/peers", PeerBody(c), &s_->engineer_token);
  ASSERT_EQ(cr.status, 201) << cr.raw;
  EXPECT_EQ(cr.body["peer_port"], 179);
  EXPECT_EQ(cr.body["hold_time"], 90);
  EXPECT_EQ(cr.body["max_bgpls_nlri"], 100000);
  EXPECT_EQ(cr.body["enabled"], true);
  const std::string id = cr.body.value("id", "");
  // Zero is a real hold time, meaning disabled, and must be stored instead of being replaced by
  // the default of 90. 4294967295 is the largest AS number that fits 32 bits; the cases below
  // refuse the next one up.
  json zero = PeerBody(c);
  zero["hold_time"] = 0;
  zero["peer_address"] = "198.18.7.2";
  zero["local_as"] = 4294967295LL;
  Reply z = Call("POST", "/bgpls/peers", zero, &s_->engineer_token);
  ASSERT_EQ(z.status, 201) << z.raw;
  EXPECT_EQ(z.body["hold_time"], 0);

  // hold_time shows two layers of checking. -1 lies outside 0 to 65535 and is refused with the
  // "hold_time: must be an integer" form; 2 passes that range and is then refused by the rule that
  // allows 0 or 3 and above. The order of the checks decides which message the caller sees.
  struct Case {
    json patch;
    std::string message;
  } cases[] = {
      {{{"name", ""}}, "name is required"},
      {{{"as_id", ""}}, "as_id is required"},
      {{{"routing_domain_id", ""}},
       "routing_domain_id is required (the projector places rows in the hierarchy and never guesses the domain)"},
      {{{"peer_address", "198.18.7.0/24"}}, "peer_address must be a valid IP address"},
      {{{"source_address", "nowhere"}}, "source_address must be a valid IP address"},
      {{{"peer_port", 70000}}, "peer_port must be 1-65535"},
      {{{"remote_as", 0}}, "remote_as must be 1-4294967295"},
      {{{"local_as", 0}}, "local_as must be 1-4294967295"},
      {{{"local_as", 4294967296LL}}, "local_as must be 1-4294967295"},
      {{{"hold_time", 2}}, "hold_time must be 0 (disabled) or 3-65535 seconds"},
      {{{"max_bgpls_nlri", 0}},
       "max_bgpls_nlri must be >= 1 (0 or negative would silently disable the NO-PARTIAL-TOPOLOGY budget)"},
      // A value sent is held to its bounds as sent: -1 is not read as "absent".
      {{{"max_bgpls_nlri", -1}},
       "max_bgpls_nlri must be >= 1 (0 or negative would silently disable the NO-PARTIAL-TOPOLOGY budget)"},
      {{{"hold_time", -1}}, "hold_time: must be an integer from 0 to 65535"},
      {{{"routing_domain_id", other.rd}}, "routing_domain_id belongs to a different autonomous system than as_id"},
  };
  const std::string before = Count("bgpls_peer");
  for (const auto& tc : cases) {
    json b = PeerBody(c);
    b.update(tc.patch);
    // The case with local_as 0 is sent without the member altogether, so it holds the server to
    // giving the 1-4294967295 message for an absent local_as. The case with 4294967296 is sent as
    // written.
    if (tc.patch.contains("local_as") && tc.patch["local_as"] == 0) b.erase("local_as");
    Reply r = Call("POST", "/bgpls/peers", b, &s_->engineer_token);
    EXPECT_EQ(r.status, 400) << tc.patch.dump() << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message) << tc.patch.dump();
  }
  EXPECT_EQ(Count("bgpls_peer"), before);

  Subscriber sub(*s_->bus, bus::kBGPLSPeerUpdatedSubject);
  // A peer's autonomous system cannot be changed by an update: another as_id is passed over
  // without an error and the old one is answered. This differs from the BMP target, where a new
  // as_id is taken up and checked. The hold time goes from 90 to an explicit 0.
  Reply up = Call("PUT", "/bgpls/peers/" + id, {{"description", ""}, {"as_id", other.as}, {"hold_time", 0}},
                  &s_->engineer_token);
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["as_id"], c.as);
  EXPECT_EQ(up.body["hold_time"], 0);
  EXPECT_TRUE(sub.WaitFor(json({{"id", id}}).dump()));
  // Renames the peer without sending a hold time. The stored 0 must remain, which shows that an
  // absent member keeps the row's value and does not bring the default of 90 back.
  up = Call("PUT", "/bgpls/peers/" + id, {{"name", "kept-hold"}}, &s_->engineer_token);
  EXPECT_EQ(up.body["hold_time"], 0);
  Reply bad = Call("PUT", "/bgpls/peers/" + id, {{"routing_domain_id", other.rd}}, &s_->engineer_token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Err(bad), "routing_domain_id belongs to a different autonomous system than as_id");

  Reply tg = Call("POST", "/bgpls/peers/" + id + "/toggle", nullptr, &s_->engineer_token);
  EXPECT_EQ(tg.body["enabled"], false);
  EXPECT_EQ(One("SELECT enabled::text FROM bgpls_peer WHERE id = $1::uuid", Args(id)), "false");

  // Despite the variable's name this request carries the operator's token, which is why the answer
  // is 403 and not 401.
  Reply anon = Call("DELETE", "/bgpls/peers/" + id, nullptr, &s_->operator_token);
  EXPECT_EQ(anon.status, 403);
  Reply del = Call("DELETE", "/bgpls/peers/" + id, nullptr, &s_->engineer_token);
  EXPECT_EQ(del.status, 204) << del.raw;
  // Unlike a toggle, a delete is published, with the same id-only text as an update. The toggle
  // before it has to leave the total at three as well.
  EXPECT_TRUE(sub.WaitFor(json({{"id", id}}).dump(), 3));
  EXPECT_EQ(sub.Seen().size(), 3u);  // two updates and the delete; the refused update sent nothing
  Reply again = Call("DELETE", "/bgpls/peers/" + id, nullptr, &s_->engineer_token);
  EXPECT_EQ(again.status, 404) << again.raw;
  EXPECT_EQ(Err(again), "bgpls peer not found");
  EXPECT_EQ(Call("GET", "/bgpls/peers/" + id).status, 404);

  // Objects and policy associations: the parsers.
  struct Q {
    std::string query;
    int status;
    std::string message;
  } queries[] = {
      {"/bgpls/objects?type=nodes", 400, "type must be one of: node, link, prefix, policy, srv6_sid"},
      {"/bgpls/objects", 400, "type must be one of: node, link, prefix, policy, srv6_sid"},
      {"/bgpls/objects?type=node&protocol_id=256", 400, "protocol_id must be 0-255"},
      {"/bgpls/objects?type=node&protocol_id=-1", 400, "protocol_id must be 0-255"},
      {"/bgpls/policies/" + id + "/associations?at=2026-01-01T00:00:00Z", 400, "Policy associations are live-only"},
      {"/bgpls/policies/" + id + "/associations", 404, "Policy observation withdrawn or no longer available"},
      {"/bgpls/policies/not-a-uuid/associations", 400, "invalid id: must be a valid UUID"},
  };
  // `id` belongs to the peer deleted above, a well-formed UUID that no policy has. Without `at` it
  // reaches the lookup and gets 404; with `at` it is refused with 400, so the live-only rule comes
  // before the lookup.
  for (const auto& q : queries) {
    Reply r = Call("GET", q.query, nullptr, &s_->operator_token);
    EXPECT_EQ(r.status, q.status) << q.query << ": " << r.raw;
    EXPECT_EQ(Err(r), q.message) << q.query;
  }
  // A limit of 1001 falls back to the default of 50 and is not cut to the maximum, unlike
  // /bgp/peers, where 5000 becomes 1000. The negative offset reads as 0.
  Reply objs = Call("GET", "/bgpls/objects?type=link&limit=1001&offset=-4", nullptr, &s_->operator_token);
  ASSERT_EQ(objs.status, 200) << objs.raw;
  EXPECT_EQ(objs.body["limit"], 50);
  EXPECT_EQ(objs.body["offset"], 0);
  EXPECT_EQ(objs.body["data"], json::array());
}

TEST_F(BGPViewsHTTP, PeersRoutesAndRIBPathsClampAndTellWhenHistoryIsMissing) {
  Chain c = MakeChain(64808);
  const std::string dev = AddDevice("198.18.4.10", c.area);
  store::BGPPeer p;
  p.DeviceID = dev;
  p.ASID = c.as;
  p.PeerIP = "198.18.4.2";
  p.PeerAS = 65002;
  p.PeerType = "ebgp";
  p.AddressFamily = "ipv4";
  p.State = "up";
  p.Source = "bmp";
  ASSERT_TRUE(DB().UpsertBGPPeer(bg, p));
  std::vector<store::BGPBestPath> paths;
  for (const char* pfx : {"198.18.64.0/18", "198.18.64.0/20", "198.18.64.0/24"}) {
    store::BGPBestPath b;
    b.ASID = c.as;
    b.RoutingDomainID = c.rd;
    b.Prefix = pfx;
    b.DeviceID = dev;
    b.NextHop = "198.18.4.2";
    b.OriginAS = 65002;
    b.ASPath = "65002";
    b.Source = "loc_rib";
    paths.push_back(b);
  }
  ASSERT_TRUE(DB().UpsertBGPBestPathBatch(bg, paths));

  // Each row gives a query and the paging the answer must report. Too large a limit is cut to the
  // view's maximum: 5000 becomes 1000 for peers but passes for routes, whose maximum of 10000 cuts
  // 20000. Zero and text give the default of 50, and an offset of 250000 is cut to 100000. None of
  // it is an error.
  struct Clamp {
    std::string query;
    int64_t limit, offset;
  } clamps[] = {
      {"/bgp/peers?limit=0&offset=-3", 50, 0},       {"/bgp/peers?limit=x", 50, 0},
      {"/bgp/peers?limit=5000", 1000, 0},            {"/bgp/routes?limit=5000", 5000, 0},
      {"/bgp/routes?limit=20000&offset=250000", 10000, 100000},
      {"/bgp/routes?limit=abc&offset=-3", 50, 0},
  };
  for (const auto& cl : clamps) {
    // The autonomous system is appended with "&", so a query in the table must already contain a
    // "?" and one parameter.
    Reply r = Call("GET", cl.query + "&as_id=" + c.as, nullptr, &s_->operator_token);
    ASSERT_EQ(r.status, 200) << cl.query << ": " << r.raw;
    EXPECT_EQ(r.body["limit"], cl.limit) << cl.query;
    EXPECT_EQ(r.body["offset"], cl.offset) << cl.query;
    EXPECT_FALSE(r.body.contains("notice")) << cl.query;
  }
  Reply peers = Call("GET", "/bgp/peers?as_id=" + c.as, nullptr, &s_->operator_token);
  EXPECT_EQ(peers.body["total"], 1);
  EXPECT_EQ(peers.body["up"], 1);
  Reply longest = Call("GET", "/bgp/routes?as_id=" + c.as + "&prefix=198.18.64.7&match=longest");
  ASSERT_EQ(longest.status, 200) << longest.raw;
  ASSERT_EQ(longest.body["routes"].size(), 1u);
  EXPECT_EQ(longest.body["routes"][0]["prefix"], "198.18.64.0/24");
  EXPECT_EQ(longest.body["total"], 1);
  // The address family is accepted in mixed case here, while the as-graph view refuses the same
  // "IPv4".
  EXPECT_EQ(Call("GET", "/bgp/routes?as_id=" + c.as + "&af=IPv4").body["total"], 3);
  // The device that holds the best paths is found by selecting_device_id, which gives all three
  // routes. The same id passed as device_id matches none of them, so the two filters are not
  // interchangeable.
  EXPECT_EQ(Call("GET", "/bgp/routes?as_id=" + c.as + "&selecting_device_id=" + dev).body["total"], 3);
  EXPECT_EQ(Call("GET", "/bgp/routes?as_id=" + c.as + "&device_id=" + dev).body["total"], 0);

  const std::string past = "2020-01-01T00:00:00Z";
  const std::string notice = "No BGP history recorded at the selected time — BGP history may not cover this period.";
  for (const char* view : {"/bgp/peers", "/bgp/routes"}) {
    // The instant lies before anything this test wrote. The views answer 200 with no rows and a
    // notice, so that a reader can tell "nothing was recorded then" from "there were no peers or
    // routes".
    Reply r = Call("GET", std::string(view) + "?as_id=" + c.as + "&at=" + past);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["total"], 0);
    EXPECT_EQ(r.body.value("notice", ""), notice) << view;
  }
  // Per-peer paths have a notice of their own, because here the instant itself is unsupported and
  // not merely empty. The request names an existing prefix, device and autonomous system, so the
  // zero is not due to a missing match.
  Reply rib = Call("GET", "/bgp/rib-paths?prefix=198.18.64.0/24&device_id=" + dev + "&as_id=" + c.as + "&at=" + past);
  ASSERT_EQ(rib.status, 200) << rib.raw;
  EXPECT_EQ(rib.body["path_count"], 0);
  EXPECT_EQ(rib.body.value("notice", ""),
            "Per-peer path history is not available in time-travel mode (requires full-RIB history).");

  struct Bad {
    std::string query;
    std::string message;
  } bads[] = {
      {"/bgp/rib-paths?prefix=198.18.64.0/24&device_id=" + dev + "&at=garbage",
       "prefix, device_id and as_id query parameters are required"},
      {"/bgp/routes?at=garbage", "invalid at parameter: "},
      {"/bgp/peers?at=2200-01-01T00:00:00Z", "at parameter must not be in the future"},
      {"/bgp/summary", "as_id query parameter is required"},
  };
  // Only the start of the message is compared, since the parser's own text follows "invalid at
  // parameter: ". The first case lacks as_id and also has an unreadable instant: the answer names
  // the required parameters, so presence is checked first.
  for (const auto& b : bads) {
    Reply r = Call("GET", b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(Err(r).substr(0, b.message.size()), b.message) << b.query;
  }
  // A new chain has no peers or routes. The whole object is compared, so the summary must send its
  // five zeros and no further member, instead of answering 404 or leaving members out.
  Reply empty = Call("GET", "/bgp/summary?as_id=" + MakeChain(64809).as);
  EXPECT_EQ(empty.body, json({{"peer_count", 0}, {"peers_up", 0}, {"peers_down", 0}, {"prefixes_ipv4", 0},
                              {"prefixes_ipv6", 0}}));
  Reply sum = Call("GET", "/bgp/summary?as_id=" + c.as);
  EXPECT_EQ(sum.body["prefixes_ipv4"], 3);
  EXPECT_TRUE(Call("GET", "/bgp/asbr-mapping").body.is_array());
}

TEST_F(BGPViewsHTTP, OverlaysCheckTheirFilters) {
  Chain c = MakeChain(64810);
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {c.Path(0) + "/mpls-tunnels?status=UP", 400, "status must be 'up' or 'down'"},
      {c.Path(0) + "/mpls-tunnels?role=headend", 400, "role must be 'head', 'transit', or 'tail'"},
      {"/mpls-tunnels/00000000-0000-4000-8000-000000000004", 404, "mpls tunnel not found"},
      {"/evpn/instances/00000000-0000-4000-8000-000000000005", 404, "evpn instance not found"},
  };
  for (const auto& tc : cases) {
    Reply r = Call("GET", tc.query, nullptr, &s_->operator_token);
    EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message);
  }
  // The page size is cut to 1000 here as well, but the default is 100 and not the 50 of the BGP
  // views.
  Reply page = Call("GET", c.Path(0) + "/mpls-tunnels?limit=5000", nullptr, &s_->operator_token);
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body["limit"], 1000);
  EXPECT_EQ(page.body["total"], 0);
  EXPECT_EQ(Call("GET", c.Path(0) + "/mpls-tunnels?limit=0").body["limit"], 100);
  EXPECT_EQ(Call("GET", c.Path(0) + "/evpn/instances").body, json::array());

  // One tunnel seen by its head end (up), its transit router and its tail end (down).
  const std::string head = AddDevice("198.18.5.1", c.area), mid = AddDevice("198.18.5.2", c.area),
                    tail = AddDevice("198.18.5.3", c.area);
  std::vector<store::MPLSTunnel> rows;
  // The tuples hold the device, its role (1 head, 2 transit, 3 tail) and the operational status (1
  // up, 2 down). Index, ingress and egress are the same in all three rows, which makes them
  // observations of one tunnel and not three tunnels.
  for (auto [dev, role, oper] : {std::tuple{head, 1, 1}, std::tuple{mid, 2, 1}, std::tuple{tail, 3, 2}}) {
    store::MPLSTunnel t;
    t.NetworkID = c.network;
    t.TunnelIndex = 7;
    t.IngressLSRID = "198.18.5.1";
    t.EgressLSRID = "198.18.5.3";
    t.ObservedByDeviceID = dev;
    t.TunnelRole = static_cast<int16_t>(role);
    t.Name = "to-tail";
    t.AdminStatus = 1;
    t.OperStatus = static_cast<int16_t>(oper);
    rows.push_back(t);
  }
  ASSERT_TRUE(DB().UpsertMPLSTunnels(bg, rows));
  struct List {
    std::string query;
    int total;
  } lists[] = {
      {"", 1},                       // one row per tunnel, the head end's
      {"?include=transit", 3},       // every observation
      {"?role=tail", 1},             // every observation with role 3 or 4
      {"?role=transit", 1},
      {"?status=down&include=transit", 1},
      {"?device_id=" + mid + "&include=transit", 1},
  };
  std::string one;
  // The plain query runs first and supplies the id for the detail request after the loop. It
  // answers 1 because the three observations fold into the head end's; with include=transit they
  // are all counted, and adding status=down leaves just the tail's.
  for (const auto& l : lists) {
    Reply r = Call("GET", c.Path(0) + "/mpls-tunnels" + l.query, nullptr, &s_->operator_token);
    ASSERT_EQ(r.status, 200) << l.query << ": " << r.raw;
    EXPECT_EQ(r.body["total"], l.total) << l.query << ": " << r.raw;
    if (l.query.empty() && !r.body["data"].empty()) {
      one = r.body["data"][0].value("id", "");
      EXPECT_EQ(r.body["data"][0].value("observed_by_device_id", ""), head);
    }
  }
  Reply got = Call("GET", "/mpls-tunnels/" + one, nullptr, &s_->operator_token);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body.value("name", ""), "to-tail");
  EXPECT_EQ(Call("GET", c.Path(0) + "/evpn/segments").body, json::array());
}

// The network's services are written as they are read, a page of them at a time: the
// answer is the whole list, in order, as the store's own list encodes it.
TEST_F(BGPViewsHTTP, EVPNServicesOfManyPagesAreAnsweredWhole) {
  Chain c = MakeChain(64812);
  const std::string target = One(
      "INSERT INTO bmp_target (name, router_ip, as_id, routing_domain_id) VALUES ($1, '127.0.9.1', $2::uuid, "
      "$3::uuid) RETURNING id::text",
      Args(Unique("evpn-pages"), c.as, c.rd));
  // 4,101 observations, pairs of them sharing a target: 2,051 services over two pages
  // and a part, names with characters the answer escapes.
  One("WITH i AS (INSERT INTO evpn_instance (as_id, target_id, rd, service_kind, name) "
      "SELECT $1::uuid, $2::uuid, '10.9.' || (g / 250) || '.' || (g % 250) || ':' || g, 'elan', "
      "CASE WHEN g % 7 = 0 THEN '' ELSE 'svc<' || (g / 2) || '>&' END FROM generate_series(1, 4101) g "
      "RETURNING id, rd) "
      ", r AS (INSERT INTO evpn_instance_rt (instance_id, rt) SELECT id, '64812:' || (split_part(rd, ':', 2)::int / 2) "
      "FROM i RETURNING 1) "
      ", m AS (INSERT INTO evpn_member (instance_id, pe_addr, vni_or_label, mac_count) "
      "SELECT id, ('10.99.' || (split_part(rd, ':', 2)::int % 200) || '.1')::inet, 7, 3 FROM i RETURNING 1) "
      "SELECT count(*)::text FROM i",
      Args(c.as, target));
  // The route target is g / 2 in whole numbers: g = 1 gives 0, 2 and 3 give 1, and 4100 and 4101
  // give 2050. Targets 0 to 2050 make the 2,051 services checked below. The insert finds g again
  // after the colon of `rd`, so that form must stay in step with the split_part calls.
  auto want = DB().ListEVPNInstances(bg, c.network);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_EQ(want->size(), 2051u);
  Reply r = Call("GET", c.Path(0) + "/evpn/instances", nullptr, &s_->operator_token);
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  // Compares bytes and not parsed JSON, so the order of services, the order of members and the
  // escaping must all match. A service lost or repeated at a page boundary would show here too.
  EXPECT_EQ(r.raw, handlers::encodeJSON(nlohmann::ordered_json(*want)));
  // The names contain "<", so finding none in the raw answer proves that the character was escaped
  // on the way out.
  EXPECT_EQ(r.raw.find('<'), std::string::npos);
}

TEST_F(BGPViewsHTTP, L3VPNAndPseudowireViewsCheckTheirFiltersAndRollUp) {
  Chain c = MakeChain(64811);
  struct Case {
    std::string query;
    int status;
    std::string message;
  } cases[] = {
      {c.Path(0) + "/l3vpn/vrfs?status=UP", 400, "status must be 'up' or 'down'"},
      {c.Path(0) + "/pseudowires?status=Down", 400, "status must be 'up' or 'down'"},
      {c.Path(0) + "/pseudowires?pw_id=-1", 400, "pw_id must be a non-negative integer"},
      {c.Path(0) + "/pseudowires?status=up&pw_id=x", 400, "pw_id must be a non-negative integer"},
      {"/l3vpn/vrfs/00000000-0000-4000-8000-000000000006", 404, "l3vpn vrf not found"},
      {"/pseudowires/00000000-0000-4000-8000-000000000007", 404, "pseudowire not found"},
  };
  for (const auto& tc : cases) {
    Reply r = Call("GET", tc.query, nullptr, &s_->operator_token);
    EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message);
  }
  // A network without overlays.
  for (const char* p : {"/l3vpns", "/vpws", "/vpls"}) EXPECT_EQ(Call("GET", c.Path(0) + p).body, json::array()) << p;
  Reply none = Call("GET", c.Path(0) + "/l3vpn/vrfs?limit=5000");
  EXPECT_EQ(none.body["total"], 0);
  EXPECT_EQ(none.body["limit"], 1000);

  // RED on two PEs exchanging one route target; a pseudowire wire between them, with
  // each end naming the other as its peer.
  const std::string pe1 = AddDevice("198.18.6.1", c.area), pe2 = AddDevice("198.18.6.2", c.area);
  std::vector<store::MPLSL3VPNVRF> vrfs;
  // The two rows share the VRF name but differ in device and route distinguisher, as one VPN does
  // on two routers. The second is down, which gives the status filter below exactly one match.
  for (const auto& [dev, rd, oper] : {std::tuple{pe1, "65000:1", 1}, std::tuple{pe2, "65000:2", 2}}) {
    store::MPLSL3VPNVRF v;
    v.NetworkID = c.network;
    v.DeviceID = dev;
    v.VRFName = "RED";
    v.RD = rd;
    v.OperStatus = static_cast<int16_t>(oper);
    v.AdminStatus = 1;
    vrfs.push_back(v);
  }
  ASSERT_TRUE(DB().UpsertL3VPNVRFs(bg, vrfs));
  Reply vrf_page = Call("GET", c.Path(0) + "/l3vpn/vrfs?l3vpn=RED", nullptr, &s_->operator_token);
  ASSERT_EQ(vrf_page.status, 200) << vrf_page.raw;
  ASSERT_EQ(vrf_page.body["total"], 2) << vrf_page.raw;
  for (const auto& v : vrf_page.body["data"]) {
    // Route targets are stored per VRF id, and the ids are taken from the page just read. Both
    // VRFs get the same target, so /l3vpns has to roll them up into a single entry named RED.
    std::vector<store::MPLSL3VPNRT> rts = {{.RTValue = "65000:100", .RTType = 3}};
    ASSERT_TRUE(DB().ReplaceVRFRTs(bg, v.value("id", ""), rts));
  }
  EXPECT_EQ(Call("GET", c.Path(0) + "/l3vpn/vrfs?status=down").body["total"], 1);
  EXPECT_EQ(Call("GET", c.Path(0) + "/l3vpn/vrfs?device_id=" + pe1).body["total"], 1);
  Reply one_vrf = Call("GET", "/l3vpn/vrfs/" + vrf_page.body["data"][0].value("id", ""));
  ASSERT_EQ(one_vrf.status, 200) << one_vrf.raw;
  EXPECT_EQ(one_vrf.body["route_targets"].size(), 1u) << one_vrf.raw;
  Reply vpns = Call("GET", c.Path(0) + "/l3vpns");
  ASSERT_EQ(vpns.body.size(), 1u) << vpns.raw;
  EXPECT_EQ(vpns.body[0].value("name", ""), "RED");

  std::vector<store::MPLSPseudowire> pws;
  // The two ends mirror each other: same pseudowire id 42, and each one's peer address and peer
  // device are the other's. That pairing lets /vpws show one wire, "PW 42", where the plain list
  // shows two rows.
  for (const auto& [dev, peer, peer_dev] :
       {std::tuple{pe1, "198.18.6.2", pe2}, std::tuple{pe2, "198.18.6.1", pe1}}) {
    store::MPLSPseudowire w;
    w.NetworkID = c.network;
    w.DeviceID = dev;
    w.PWIndex = 1;
    w.PWID = 42;
    w.PWType = 5;
    w.PSNType = 1;
    w.Owner = 2;
    w.PeerAddr = peer;
    w.PeerDeviceID = peer_dev;
    w.AdminStatus = 1;
    w.OperStatus = 1;
    w.MIBSource = 1;
    pws.push_back(w);
  }
  ASSERT_TRUE(DB().UpsertMPLSPseudowires(bg, pws));
  // No pseudowire here has id 0, yet both rows come back: zero means "no filter". An id that
  // matches nothing, 43, gives an empty list, and a negative one is refused in the cases above.
  Reply pw_page = Call("GET", c.Path(0) + "/pseudowires?pw_id=0");
  ASSERT_EQ(pw_page.status, 200) << pw_page.raw;
  EXPECT_EQ(pw_page.body["total"], 2) << pw_page.raw;
  EXPECT_EQ(Call("GET", c.Path(0) + "/pseudowires?pw_id=43").body["total"], 0);
  EXPECT_EQ(Call("GET", "/pseudowires/" + pw_page.body["data"][0].value("id", "")).status, 200);
  Reply wires = Call("GET", c.Path(0) + "/vpws");
  ASSERT_EQ(wires.body.size(), 1u) << wires.raw;
  EXPECT_EQ(wires.body[0].value("name", ""), "PW 42") << wires.raw;
  EXPECT_EQ(Call("GET", c.Path(0) + "/vpls").body, json::array());
}

TEST_F(BGPViewsHTTP, TrafficBoostPublishesOnceOnlyWithABus) {
  Subscriber sub(*s_->bus, bus::kTrafficBoostSubject);
  std::vector<std::string> ten, eleven;
  // The last digit is i % 10, so the first ten ids are distinct and the eleventh repeats the
  // first. The refusal of eleven therefore shows that the list is measured as sent, before any
  // repeats could be dropped.
  for (int i = 0; i < 11; ++i) eleven.push_back("00000000-0000-4000-8000-00000000010" + std::to_string(i % 10));
  ten.assign(eleven.begin(), eleven.end() - 1);
  struct Case {
    json body;
    std::string message;
  } cases[] = {
      {{{"device_ids", eleven}, {"action", "boost"}}, "device_ids: at most 10 items"},
      {{{"device_ids", json::array()}, {"action", "boost"}}, "device_ids is required"},
      {{{"device_ids", ten}, {"action", "Boost"}}, "action must be 'boost' or 'unboost'"},
      {{{"device_ids", {ten[0], "not-a-uuid"}}, {"action", "boost"}}, "invalid device_ids[1]: must be a valid UUID"},
      {{{"device_ids", {""}}, {"action", "boost"}}, "invalid device_ids[0]: must be a valid UUID"},
  };
  for (const auto& tc : cases) {
    Reply r = Call("POST", "/traffic/boost", tc.body, &s_->operator_token);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(Err(r), tc.message);
  }
  Reply ok = Call("POST", "/traffic/boost", {{"device_ids", ten}, {"action", "boost"}}, &s_->operator_token);
  EXPECT_EQ(ok.status, 204) << ok.raw;
  // The message is compared as text, so the order of its members counts, and an ordered object is
  // used to fix it. ttl_sec was not in the request: the server adds its 60 seconds.
  nlohmann::ordered_json want = {{"device_ids", ten}, {"action", "boost"}, {"ttl_sec", 60}};
  EXPECT_TRUE(sub.WaitFor(want.dump())) << (sub.Seen().empty() ? "none" : sub.Seen().front());
  // Without a bus the request is still answered 204 and simply has nowhere to publish. The count
  // of one after the pause covers this request and the five refused ones.
  Reply quiet = Call("POST", "/traffic/boost", {{"device_ids", ten}, {"action", "unboost"}}, &s_->operator_token,
                     /*with_bus=*/false);
  EXPECT_EQ(quiet.status, 204);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sub.Seen().size(), 1u);
}

TEST_F(BGPViewsHTTP, HistoryAndASFlowParsersAnswerTheirMessages) {
  Chain c = MakeChain(64811);
  const std::string as = "as_id=" + c.as;
  // Begins with "&" so that it can follow another parameter. It spans exactly one day, 86,400
  // seconds, on which the bucket size checked below depends.
  const std::string win = "&from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z";
  struct Case {
    std::string query;
    std::string message;
  } cases[] = {
      {"/bgp/history/as-graph?" + as + "&af=IPv4", "af must be ipv4 or ipv6"},
      {"/bgp/history/as-graph?af=ipv4", "as_id is required"},
      {"/bgp/history/as-graph?" + as + "&source=all", "source must be best or candidates"},
      {"/bgp/history/as-graph?" + as + "&rank_by=size", "rank_by must be origins or via_transit"},
      {"/bgp/history/as-graph?" + as + "&rank_at=yesterday", "invalid rank_at: "},
      {"/bgp/history/as-graph?" + as + "&center_asn=0", "center_asn must be a valid AS number"},
      {"/bgp/history/as-graph?" + as + "&pin_asns=100,0", "pin_asns must be comma-separated AS numbers"},
      {"/bgp/history/as-graph?" + as + "&presence_from=2026-01-01T00:00:00Z",
       "presence_from and presence_to must both be set (RFC3339)"},
      {"/bgp/history/as-flows?" + as, "from and to are required (RFC3339)"},
      {"/bgp/history/as-flows?" + as + "&from=x&to=2026-01-01T00:00:00Z", "invalid from parameter: "},
      {"/bgp/history/as-flows?" + as + "&from=2026-01-01T00:00:00Z&to=y", "invalid to parameter: "},
      {"/bgp/history/as-flows?" + as + "&from=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z", "from must be before to"},
      {"/bgp/history/as-detail?" + as + win, "asn is required (a valid AS number)"},
      {"/bgp/history/scenario?" + as + win, "prefix is required for a scenario (use /bgp/history/bins for an AS-wide overview)"},
      {"/bgp/history/scenario?prefix=10.0.0.0/8" + win, "as_id is required"},
      {"/bgp/history/bins?" + win, "as_id is required"},
      {"/bgp/history/candidates?" + as + "&prefix=10.0.0.0/8" + win, "as_id, prefix, and device_id are required"},
      {"/bgp/peers/stat-history", "as_id or target_id is required"},
      {"/bgp/history/half-life?" + as + win + "&group=peer_as", "group must be peer or origin"},
      {"/bgp/history/half-life?" + as + win + "&asn=-5", "invalid asn"},
      {"/bgp/history/blind-spots?" + as + "&to=2026-01-01T00:00:00Z", "from and to are required (RFC3339)"},
      {"/bgp/history/churn-shapes?" + as + "&af=v4" + win, "af must be ipv4 or ipv6"},
      {"/reports/bgp-security?" + as + "&at=soon", "invalid at parameter: "},
      {"/bgp/selection-funnel?" + as + "&to_asn=5", "from_asn must be a valid AS number"},
      {"/bgp/selection-funnel?" + as + "&from_asn=0&to_asn=x", "to_asn must be a valid AS number"},
      {"/bgp/selection-funnel?" + as + "&from_asn=0&to_asn=0", "the fold column carries no per-adjacency claim"},
      {"/bgp/roa/summary", "as_id is required"},
  };
  // Compares the start of the message, because a time that cannot be parsed adds the parser's
  // text. In the funnel cases 0 is a legal AS number for one side, standing for the fold column:
  // from_asn=0 with a bad to_asn is refused over to_asn, and 0 on both sides has a message of its
  // own.
  for (const auto& tc : cases) {
    Reply r = Call("GET", tc.query, nullptr, &s_->operator_token);
    EXPECT_EQ(r.status, 400) << tc.query << ": " << r.raw;
    EXPECT_EQ(Err(r).substr(0, tc.message.size()), tc.message) << tc.query;
  }
  // Builds "1,2,...,51", all valid AS numbers and one more than the cap, so the refusal can only
  // be about their number.
  std::string pins;
  for (int i = 1; i <= 51; ++i) pins += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(Err(Call("GET", "/bgp/history/as-graph?" + as + "&pin_asns=" + pins)), "pin_asns is capped at 50");

  Reply bins = Call("GET", "/bgp/history/bins?" + as + win);
  ASSERT_EQ(bins.status, 200) << bins.raw;
  // 86,400 seconds at 432 seconds a bucket are 200 buckets, what the view uses when none are asked
  // for. The next request wants 1000 buckets over 100 seconds, which would be 0.1 seconds each,
  // and gets the floor of 1.
  EXPECT_EQ(bins.body["bucket_seconds"], 432);
  EXPECT_EQ(bins.body["bins"], json::array());
  EXPECT_EQ(Call("GET", "/bgp/history/bins?" + as +
                            "&from=2026-01-01T00:00:00Z&to=2026-01-01T00:01:40Z&buckets=1000")
                .body["bucket_seconds"],
            1);
  Reply sc = Call("GET", "/bgp/history/scenario?" + as + "&prefix=10.0.0.0/8&cap=0" + win);
  ASSERT_EQ(sc.status, 200) << sc.raw;
  EXPECT_EQ(sc.body["events"], json::array());
  EXPECT_EQ(sc.body["initial_state"], json::array());
  Reply stat = Call("GET", "/bgp/peers/stat-history?target_id=00000000-0000-4000-8000-000000000006&hours=abc");
  ASSERT_EQ(stat.status, 200) << stat.raw;
  EXPECT_EQ(stat.body["peers"], json::array());
  // An asn of 0 is accepted here while -5 is refused in the cases above. The grouping was not
  // given, and the answer reports "peer".
  Reply half = Call("GET", "/bgp/history/half-life?" + as + win + "&asn=0");
  ASSERT_EQ(half.status, 200) << half.raw;
  EXPECT_EQ(half.body["group"], "peer");
  EXPECT_EQ(half.body["rows"], json::array());
  // Valid requests on an autonomous system without history must give 200 and not an error. Some
  // also carry a zero cap or a very large limit, which are not grounds for refusal, and the
  // candidates query passes an area's id as its device, since any well-formed UUID will do.
  for (const std::string& q : {"/bgp/history/blind-spots?" + as + win, "/bgp/history/churn-shapes?" + as + win,
                              "/bgp/history/candidates?" + as + "&prefix=10.0.0.0/8&device_id=" + c.area + win,
                              "/bgp/history/as-flows?" + as + win + "&cap=0",
                              "/bgp/history/as-detail?" + as + win + "&asn=65001",
                              "/bgp/history/as-graph?" + as + "&source=candidates&top_origins=500",
                              "/reports/bgp-security?" + as + "&limit=9999",
                              "/bgp/selection-funnel?" + as + "&from_asn=0&to_asn=65001",
                              "/bgp/roa/summary?" + as}) {
    Reply r = Call("GET", q);
    EXPECT_EQ(r.status, 200) << q << ": " << r.raw;
  }
}

TEST_F(BGPViewsHTTP, ROAImportChecksEveryEntryAndWritesNothingOnRefusal) {
  Chain c = MakeChain(64812);
  // Sends a list for the chain's autonomous system. `extra` is appended to the query and so must
  // start with "&". A null `tok` means the engineer; to send no token, pass a pointer to an empty
  // string.
  auto imp = [&](const json& roas, const std::string& extra = "", const std::string* tok = nullptr) {
    return Call("POST", "/bgp/roa/import?as_id=" + c.as + extra, json{{"roas", roas}}, tok ? tok : &s_->engineer_token);
  };
  json good = json::array({
      {{"prefix", "198.18.10.0/24"}, {"asn", 645}},
      {{"prefix", "198.18.11.0/24"}, {"asn", "645"}},
      {{"prefix", "198.18.12.0/24"}, {"asn", " AS645 "}},
      {{"prefix", "198.18.13.0/24"}, {"asn", "as645"}},
      {{"prefix", "198.18.14.0/24"}, {"asn", 0}},
      {{"prefix", "198.18.15.0/24"}, {"asn", 4294967295LL}},
      {{"prefix", "198.18.16.1/24"}, {"asn", 645}},
      {{"prefix", "2001:db8::/32"}, {"asn", 645}, {"maxLength", 128}},
      {{"prefix", "198.18.17.0/24"}, {"asn", 645}, {"maxLength", 26}, {"max_length", 30}},
      {{"prefix", "198.18.18.0/24"}, {"asn", 645}, {"max_length", 25}},
  });
  Reply ok = imp(good);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, json({{"added", 10}, {"removed", 0}, {"unchanged", 0}, {"open_total", 10}}));
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid AND prefix = '198.18.16.0/24' AND max_length = 24", Args(c.as)), "1");
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid AND prefix = '198.18.17.0/24' AND max_length = 26", Args(c.as)), "1");
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid AND prefix = '198.18.18.0/24' AND max_length = 25", Args(c.as)), "1");
  // Ten entries less the one for AS 0 and the one for 4294967295. The number, the text, " AS645 "
  // with its spaces and "as645" all have to end up as the same 645.
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid AND asn = 645", Args(c.as)), "8");
  EXPECT_EQ(Count("audit_log",
                  "action = 'import' AND entity_type = 'bgp_roa' AND entity_id = $1 AND detail->>'source' = 'import' "
                  "AND (detail->>'added')::int = 10 AND (detail->>'open_total')::int = 10",
                  Args(c.as)),
            "1");
  // Importing the same list again changes nothing: the ten entries are recognised even though
  // several were written in a form other than the stored one.
  Reply again = imp(good);
  EXPECT_EQ(again.body, json({{"added", 0}, {"removed", 0}, {"unchanged", 10}, {"open_total", 10}}));

  struct Case {
    json entry;
    std::string message;
  } cases[] = {
      {{{"prefix", "198.18.20.0/24"}, {"asn", "As645"}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", "AS"}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", nullptr}}, "roas[1].asn: must not be null"},
      {{{"prefix", "198.18.20.0/24"}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", 1.5}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", -1}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", 4294967296LL}}, "roas[1]: invalid asn"},
      {{{"prefix", "198.18.20.0"}, {"asn", 1}}, "roas[1]: invalid prefix \"198.18.20.0\""},
      {{{"prefix", "198.18.20.0/24"}, {"asn", 1}, {"maxLength", 23}}, "roas[1]: maxLength 23 outside [24, 32]"},
      {{{"prefix", "198.18.20.0/24"}, {"asn", 1}, {"maxLength", 33}}, "roas[1]: maxLength 33 outside [24, 32]"},
  };
  const std::string before = Count("bgp_roa", "as_id = $1::uuid", Args(c.as));
  for (const auto& tc : cases) {
    Reply r = imp(json::array({{{"prefix", "198.18.30.0/24"}, {"asn", 7}}, tc.entry}));
    EXPECT_EQ(r.status, 400) << tc.entry.dump() << ": " << r.raw;
    EXPECT_EQ(Err(r), tc.message) << tc.entry.dump();
  }
  json many = json::array();
  // None of these entries has a valid prefix, but the answer is about their number, so the size
  // limit is checked before the entries are.
  for (int i = 0; i < 200003; ++i) many.push_back({{"prefix", "x"}, {"asn", 1}});
  Reply too = imp(many);
  EXPECT_EQ(too.status, 400);
  EXPECT_EQ(Err(too), "too many entries (200003 > 200000) — split the import or use a narrower source");
  EXPECT_EQ(imp(good, "&source=" + std::string(65, 's')).status, 400);
  EXPECT_EQ(Err(imp(good, "&source=" + std::string(65, 's'))), "source must be at most 64 characters");
  // A bare JSON string is valid JSON but not the expected object. Only the fixed 19 characters up
  // to the space after the colon are compared, as the rest is the parser's own wording.
  Reply bodybad = Call("POST", "/bgp/roa/import?as_id=" + c.as, json("text"), &s_->engineer_token);
  EXPECT_EQ(bodybad.status, 400);
  EXPECT_EQ(Err(bodybad).substr(0, 19), "invalid JSON body: ");
  const std::string none;
  EXPECT_EQ(imp(good, "", &none).status, 401);
  EXPECT_EQ(imp(good, "", &s_->operator_token).status, 403);
  EXPECT_EQ(Err(imp(good, "", &s_->operator_token)), "insufficient permissions");
  EXPECT_EQ(Call("POST", "/bgp/roa/import", json{{"roas", good}}, &s_->engineer_token).status, 400);
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid", Args(c.as)), before);
  // The row count alone would miss a refused import that closed entries, since a closed row
  // remains in the table with valid_to set. The ten entries still have to be open.
  EXPECT_EQ(Count("bgp_roa", "as_id = $1::uuid AND valid_to IS NULL", Args(c.as)), "10");

  // A source of exactly 64 bytes is its own set; the summary counts both sources.
  Reply s64 = imp(json::array({{{"prefix", "198.18.40.0/24"}, {"asn", 9}}}), "&source=" + std::string(64, 'k'));
  EXPECT_EQ(s64.status, 200) << s64.raw;
  Reply sum = Call("GET", "/bgp/roa/summary?as_id=" + c.as);
  ASSERT_EQ(sum.status, 200) << sum.raw;
  // Ten entries from the first import and one under the 64-character source. Had the second import
  // replaced the first one's set, the summary would say 1.
  EXPECT_EQ(sum.body["open_roas"], 11);
}

}  // namespace
}  // namespace lantix::api
