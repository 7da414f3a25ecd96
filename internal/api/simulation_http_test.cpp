// The simulation group over real HTTP on a migrated PostgreSQL: the what-if
// evaluation and the simulated path on a ring of six routers with a chord in the
// backbone and a seventh router in area 1 behind two border routers, the bundle, and
// the stored scenarios with the rights of each role.
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/api/handlers/respond.h"
#include "internal/paths/crossdomain_test_support.h"
#include "internal/paths/model.h"
#include "internal/whatif/model_edit.h"

namespace lantix::api {
namespace {

using store::postgres::Args;

// The replies are compared with this text as a whole, as one entry of "notices" on the evaluation
// and as "warning" on the path, so the wording here has to match the server's to the last
// character.
constexpr const char* kPathNotice =
    "simulated paths are shown as an SPF projection (source-rooted least-cost tree) so before and after stay "
    "comparable; the live path panel shows the hop-by-hop forwarding chain, which can differ where an intermediate "
    "router's own routing table disagrees with the source's view";

// Each test on the ring calls MakeRing with an AS number no other test here uses, works through
// Evaluate or Call, and turns the device IDs in the replies back into names with Change and Names.
// Cleanup is called by hand as the last step of such a test.
class SimulationHTTP : public AdminHTTP {
 protected:
  // The ring owns its lab through a unique_ptr, so it can be moved out of MakeRing but not copied.
  // The expectations are written in router names, and the two lookups translate between them and
  // database IDs.
  struct Ring {
    std::unique_ptr<paths::xdtest::Lab> lab;
    std::string pi, area0, area1;
    // The key follows the order in which the link was added, so the closing link of the ring is
    // "r6-r1" and not "r1-r6". The tests read the map with at(), which throws on a key in the
    // wrong order.
    std::map<std::string, std::string> link;  // "r1-r2" -> link ID
    // Both lookups throw on an unknown name or ID, so a reply that carries a device outside the
    // lab stops the test instead of comparing as an empty name.
    std::string id(const std::string& name) const { return lab->ids.at(name); }
    std::string name(const std::string& id) const { return lab->names.at(id); }
  };

  // r1..r6 in a ring (cost 10) with the chord r2-r5 (15) in area 0; r7 in area 1
  // behind r1 (5) and r4 (20).
  Ring MakeRing(uint32_t asn) {
    Ring r;
    r.lab = std::make_unique<paths::xdtest::Lab>(DB());
    const auto& as = r.lab->NewAS(asn);
    r.pi = as.pi;
    r.area0 = as.area;
    // All seven routers start in the one area that came with the AS. The statements below move r7
    // out of it and give r1 and r4 a second area.
    for (int i = 1; i <= 7; ++i) r.lab->Router("r" + std::to_string(i), asn);
    r.area1 = One("INSERT INTO area (protocol_instance_id, area_id, area_type) VALUES ($1::uuid, '0.0.0.1', 'normal') "
                  "RETURNING id::text",
                  Args(r.pi));
    // r7 lives in area 1 only; r1 and r4 are its border routers.
    EXPECT_TRUE(DB().Exec(bg, "UPDATE device_area_membership SET area_id = $2::uuid WHERE device_id = $1::uuid",
                          Args(r.id("r7"), r.area1)));
    // The stub networks of r7 follow it into area 1, so its prefixes and its membership name the
    // same area.
    EXPECT_TRUE(DB().Exec(bg, "UPDATE stub_network SET area_id = $2::uuid WHERE device_id = $1::uuid",
                          Args(r.id("r7"), r.area1)));
    // The border routers get an added membership, in contrast to r7: they keep the backbone row
    // and are therefore in both areas.
    for (const char* abr : {"r1", "r4"}) {
      EXPECT_TRUE(DB().Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                            Args(r.id(abr), r.area1)));
      EXPECT_TRUE(DB().Exec(bg, "UPDATE device SET is_ospf_abr = true WHERE id = $1::uuid", Args(r.id(abr))));
    }
    // The cost goes into both directions through $3, so at the start a path costs the same both
    // ways. That is what lets Change ignore the orientation of a pair.
    auto add = [&](const std::string& a, const std::string& b, int cost, const std::string& area) {
      r.link[a + "-" + b] =
          One("INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, "
              "area_id, state) VALUES ($1::uuid, $2::uuid, $3, $3, 'point-to-point', $4::uuid, 'up') RETURNING id::text",
              Args(r.id(a), r.id(b), cost, area));
    };
    // With the chord this gives uneven detours. From r3 to r1 the way over r2 costs 20, the one
    // over r4, r5 and r6 costs 40, and the one over r2, r5 and r6 costs 45, so the tests can tell
    // from the hops which way was taken.
    for (auto [a, b] : {std::pair{"r1", "r2"}, std::pair{"r2", "r3"}, std::pair{"r3", "r4"}, std::pair{"r4", "r5"},
                        std::pair{"r5", "r6"}, std::pair{"r6", "r1"}})
      add(a, b, 10, r.area0);
    add("r2", "r5", 15, r.area0);
    add("r1", "r7", 5, r.area1);
    add("r4", "r7", 20, r.area1);
    return r;
  }

  json LinkFailure(const std::string& id) { return {{"type", "link_failure"}, {"link_id", id}}; }
  json NodeFailure(const std::string& id) { return {{"type", "node_failure"}, {"device_id", id}}; }

  // The members of extra are written over the body last, so they can add an optional field such as
  // "at" or replace one of the two standard ones. An empty mutation list is sent as an empty
  // array.
  Reply Evaluate(const Ring& r, const std::vector<json>& mutations, json extra = json::object()) {
    json body = {{"pi_id", r.pi}, {"mutations", json(mutations)}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return Call("POST", "/simulation/evaluate", body);
  }

  // The path change of the named pair in either orientation, or null.
  static json Change(const Ring& r, const json& body, const std::string& a, const std::string& b) {
    // The pair is compared as a set, so a change listed as r7 to r2 is found when r2 and r7 are
    // asked for. The first match is returned. Callers test for null before they read a cost,
    // because null means the pair did not change.
    for (const auto& c : body["path_changes"]) {
      std::set<std::string> got{r.name(c["source_device_id"]), r.name(c["dest_device_id"])};
      if (got == std::set<std::string>{a, b}) return c;
    }
    return nullptr;
  }

  static std::vector<std::string> Names(const Ring& r, const json& ids) {
    std::vector<std::string> out;
    // An entry may be an object with a device_id or the bare ID itself. The order of the reply is
    // kept, so a caller can check the sequence of hops.
    for (const auto& i : ids) out.push_back(r.name(i.is_object() ? i["device_id"] : i));
    return out;
  }
};

// The cases below are grouped by what refuses them: the shape of the body, the declared ranges of
// a mutation's members, the rules of each mutation type, the options, and last the lookup of the
// instance.
TEST_F(SimulationHTTP, EvaluationRefusals) {
  Ring r = MakeRing(64801);
  const json lf = LinkFailure(r.link.at("r1-r2"));
  // Most cases differ from a valid request in one point, so the message shows which check
  // answered. Positions in the messages count from 0: in a list with a valid mutation first, the
  // bad second one is reported as mutations[1]. The link "x" need not exist, since these requests
  // are refused for their form before any link is looked up.
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {json::array({1}), 400, "invalid request body"},
      {{{"pi_id", r.pi}, {"mutations", "link_failure"}}, 400, "invalid request body"},
      {{{"pi_id", r.pi}, {"mutations", {{{"type", "link_failure"}, {"link_id", 7}}}}}, 400, "invalid request body"},
      {{{"mutations", {lf}}}, 400, "pi_id is required"},
      {{{"pi_id", r.pi}, {"mutations", json::array()}}, 400, "mutations array is required and must not be empty"},
      {{{"pi_id", r.pi}, {"mutations", {lf, {{"type", "Link_failure"}}}}}, 400, "unknown mutation type: Link_failure"},
      // A mutation's members are held to what its record declares before the handler runs.
      {{{"pi_id", r.pi}, {"mutations", {lf, {{"type", "hypothetical_link"}, {"cost_forward", -1}}}}},
       400,
       "mutations[1].cost_forward: must be an integer of at least 0"},
      {{{"pi_id", r.pi}, {"mutations", {{{"type", "link_failure"}, {"link_id", nullptr}}}}},
       400,
       "mutations[0].link_id: must not be null"},
      {{{"pi_id", r.pi}, {"mutations", {{{"type", "cost_change"}, {"link_id", "x"}, {"new_cost_forward", "5"}}}}},
       400,
       "mutations[0].new_cost_forward: must be an integer"},
      {{{"pi_id", r.pi}, {"mutations", {{{"type", "cost_change"}, {"link_id", "x"}}}}},
       400,
       "mutation 0: at least one cost must be positive for cost_change"},
      {{{"pi_id", r.pi}, {"mutations", {lf}}, {"traffic_profile", "max"}},
       400,
       "invalid traffic_profile: must be 'current', 'average', or 'peak'"},
      {{{"pi_id", r.pi}, {"mutations", {lf}}, {"at", "yesterday"}}, 400, "invalid 'at' field: must be RFC 3339 timestamp"},
      {{{"pi_id", r.pi}, {"mutations", {lf}}, {"at", FormatRFC3339(Now() + std::chrono::hours(1))}},
       400,
       "'at' field must not be in the future"},
      {{{"pi_id", "7b0c5a52-0000-4000-8000-000000000000"}, {"mutations", {lf}}}, 404, "protocol instance has no areas"},
      {{{"pi_id", "not-an-id"}, {"mutations", {lf}}}, 404, "protocol instance has no areas"},
  };
  // EXPECT lets the loop go on after a failed case, and the dumped body in the output tells which
  // one it was. The last two cases show that an unknown instance ID and one that is not a UUID get
  // the same 404.
  for (const auto& c : cases) {
    Reply got = Call("POST", "/simulation/evaluate", c.body);
    EXPECT_EQ(got.status, c.status) << c.body.dump() << " " << got.raw;
    EXPECT_EQ(got.Message(), c.message) << c.body.dump();
  }
  // A second ahead is accepted (and answers from history: no snapshot, nothing to change).
  const std::string soon = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(Now()) + std::chrono::seconds(1));
  // The time is cut to the whole second before one is added, so it lies at most one second ahead.
  // At 12:00:00.7 it becomes 12:00:01, which is 0.3 seconds away, while the hour ahead in the
  // table above is refused.
  Reply ok = Evaluate(r, {lf}, {{"at", soon}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // The time asked for comes back as the same text, not the moment at which the server answered.
  EXPECT_EQ(ok.body["evaluated_at"], soon);
  // The type chooses the record: a member another record declares is not held on this
  // one (a link failure with a cost no hypothetical link may have evaluates), and a
  // time the server cannot hold is refused with the range.
  json extra = lf;
  extra["cost_forward"] = -1;
  Reply chosen = Evaluate(r, {extra});
  EXPECT_EQ(chosen.status, 200) << chosen.raw;
  Reply far = Call("POST", "/simulation/evaluate", {{"pi_id", r.pi}, {"mutations", {lf}}, {"at", "1500-01-01T00:00:00Z"}});
  EXPECT_EQ(far.status, 400) << far.raw;
  // The message quotes the refused time and gives the range with an en dash, not a hyphen. The
  // comparison is byte for byte, so the source file has to keep that character.
  EXPECT_EQ(far.Message(), "invalid 'at' field: must be RFC 3339 timestamp: time \"1500-01-01T00:00:00Z\" is outside "
                           "the supported range 1678–2262");
  r.lab->Cleanup();
}

// On each of the three routes that take mutations: a list longer than 1000 is refused
// whole, and a mutation that names a link, device or area that does not exist is
// reported under skipped_mutations with the unknown identifier (it still changes
// nothing), while the real change beside it is evaluated.
TEST_F(SimulationHTTP, UnknownIdentifiersAreReportedAndTheListIsBounded) {
  Ring r = MakeRing(64809);
  // These three are well-formed UUIDs that match no row. The list below also names "r9", which is
  // no UUID at all, and expects it to be reported in the same way and not to fail the request.
  const std::string no_link = "7b0c5a52-0000-4000-8000-00000000a001";
  const std::string no_device = "7b0c5a52-0000-4000-8000-00000000d002";
  const std::string no_area = "7b0c5a52-0000-4000-8000-0000000a4e03";
  // Entries 0 and 6 name a real link and a real device, and 1 to 5 each hold one unknown
  // identifier. The real ones stand at both ends, so the reported index must be the position in
  // the list as sent and not a count of the skipped entries.
  const std::vector<json> mutations = {
      LinkFailure(r.link.at("r1-r2")),
      LinkFailure(no_link),
      NodeFailure(no_device),
      NodeFailure("r9"),
      {{"type", "cost_change"}, {"link_id", no_link}, {"new_cost_forward", 5}},
      {{"type", "hypothetical_link"},
       {"source_device_id", r.id("r3")},
       {"target_device_id", r.id("r6")},
       {"area_id", no_area},
       {"cost_forward", 1}},
      NodeFailure(r.id("r7")),
  };
  // The whole array is compared, so the order, the reasons and the absence of further members all
  // count. The hypothetical link at index 5 has two real routers as its ends and is skipped for
  // its area alone.
  const json want = json::array({
      {{"index", 1}, {"type", "link_failure"}, {"reason", "link not found: " + no_link}},
      {{"index", 2}, {"type", "node_failure"}, {"reason", "device not found: " + no_device}},
      {{"index", 3}, {"type", "node_failure"}, {"reason", "device not found: r9"}},
      {{"index", 4}, {"type", "cost_change"}, {"reason", "link not found: " + no_link}},
      {{"index", 5}, {"type", "hypothetical_link"}, {"reason", "area not in the simulated topology: " + no_area}},
  });
  // Each body holds just what its route needs besides the mutations, which the loop puts in. A
  // further route that takes mutations can be covered by one more row.
  struct Route {
    const char* path;
    json body;
  } routes[] = {
      {"/simulation/evaluate", {{"pi_id", r.pi}}},
      {"/simulation/path", {{"pi_id", r.pi}, {"source_id", r.id("r3")}, {"dest_id", r.id("r1")}}},
      {"/simulation/failure-assessment", {{"pi_id", r.pi}, {"target", "all_links"}}},
  };
  for (const auto& route : routes) {
    json body = route.body;
    body["mutations"] = mutations;
    Reply got = Call("POST", route.path, body);
    ASSERT_EQ(got.status, 200) << route.path << " " << got.raw;
    EXPECT_EQ(got.body["skipped_mutations"], want) << route.path;
    // Only known names: nothing is reported, and the key is left out.
    body["mutations"] = json::array({LinkFailure(r.link.at("r1-r2"))});
    // The same body is sent again with only the real failure in it, which shows that the report
    // depends on the list and not on the route.
    Reply clean = Call("POST", route.path, body);
    ASSERT_EQ(clean.status, 200) << route.path << " " << clean.raw;
    EXPECT_FALSE(clean.body.contains("skipped_mutations")) << route.path << " " << clean.raw;
    // The bound: 1000 pass, 1001 are refused by the screen while the body is parsed.
    body["mutations"] = std::vector<json>(1000, LinkFailure(r.link.at("r2-r3")));
    // The bound counts entries, not different mutations: a thousand copies of the same link
    // failure are still accepted.
    Reply most = Call("POST", route.path, body);
    // The reply is cut to 300 characters in the failure output, since the evaluation of a list
    // this long can be large.
    EXPECT_EQ(most.status, 200) << route.path << " " << most.raw.substr(0, 300);
    body["mutations"] = std::vector<json>(1001, {{"type", "srlg"}, {"srlg_id", no_link}});
    Reply over = Call("POST", route.path, body);
    EXPECT_EQ(over.status, 400) << route.path;
    EXPECT_EQ(over.Message(), "mutations: at most 1000 items") << route.path;
  }
  // The real change of the mixed list is evaluated: r1-r2 down moves r3's path to r1.
  json body = {{"pi_id", r.pi}, {"source_id", r.id("r3")}, {"dest_id", r.id("r1")}, {"mutations", mutations}};
  // The mixed list is sent once more because the loop above looks only at the report. This request
  // shows that the skipped entries do not stop the real ones from being applied.
  Reply path = Call("POST", "/simulation/path", body);
  ASSERT_EQ(path.status, 200) << path.raw;
  // With r1-r2 down, the way over r4, r5 and r6 costs 40 and the one over r2, r5 and r6 costs 10 +
  // 15 + 10 + 10 = 45. Had the hypothetical link r3-r6 of cost 1 been applied in spite of its
  // unknown area, the path would be r3, r6, r1 at 11.
  EXPECT_EQ(Names(r, path.body["forward_path"]["hops"]), (std::vector<std::string>{"r3", "r4", "r5", "r6", "r1"}));
  r.lab->Cleanup();
}

TEST_F(SimulationHTTP, EvaluationOnTheRing) {
  Ring r = MakeRing(64802);
  // A backbone link down: r2 reaches r7 the long way round.
  Reply a = Evaluate(r, {LinkFailure(r.link.at("r1-r2"))});
  ASSERT_EQ(a.status, 200) << a.raw;
  // Before the failure r2 goes over r1 to r7, which is 10 + 5 = 15. Afterwards two ways tie: r3
  // and r4 give 10 + 10 + 20 = 40, and r5, r6 and r1 give 15 + 10 + 10 + 5 = 40. Only the cost is
  // checked here, so the test does not depend on which of the two is chosen.
  json c = Change(r, a.body, "r2", "r7");
  ASSERT_FALSE(c.is_null()) << a.raw;
  EXPECT_EQ(c["before_cost"], 15);
  EXPECT_EQ(c["after_cost"], 40);
  EXPECT_EQ(c["after_route_type"], "O IA");
  // One missing link leaves the ring connected and r7 behind both border routers, so nothing is
  // cut off and no router becomes critical. These lists are still sent, as empty arrays.
  EXPECT_EQ(a.body["isolated_devices"], json::array());
  EXPECT_EQ(a.body["spofs"], json::array());
  EXPECT_FALSE(a.body["affected_links"].empty());
  EXPECT_EQ(a.body["notices"], json::array({kPathNotice}));
  // Unlike the lists above, these members are left out of the reply when there is nothing to say
  // in them.
  for (const char* k : {"traffic_shifts", "bgp_shifts", "hot_potato_shifts", "skipped_mutations"})
    EXPECT_FALSE(a.body.contains(k)) << k;
  EXPECT_TRUE(a.body["compute_time_ms"].is_number());
  EXPECT_TRUE(ParseRFC3339(a.body["evaluated_at"].get<std::string>()).has_value());
  // The count must be exactly one, so this check belongs between the first evaluation of this ring
  // and the next. Another Evaluate placed above it would have to raise the expected number.
  EXPECT_EQ(One("SELECT count(*)::text FROM audit_log WHERE action = 'evaluate' AND entity_type = 'simulation' "
                "AND entity_id = $1",
                Args(r.pi)),
            "1");

  // r7 loses r1: r4 becomes its single point of failure.
  Reply s = Evaluate(r, {LinkFailure(r.link.at("r1-r7"))});
  ASSERT_EQ(s.status, 200) << s.raw;
  // Only r4-r7 still leads to r7, so stopping r4 would cut off one router. That is the
  // isolated_count of 1 below.
  ASSERT_EQ(s.body["spofs"].size(), 1u) << s.raw;
  EXPECT_EQ(r.name(s.body["spofs"][0]["device_id"]), "r4");
  EXPECT_EQ(s.body["spofs"][0]["isolated_count"], 1);
  EXPECT_EQ(s.body["spofs"][0]["label"], "r4");

  // Both border routers stopped: they come first, then the cut-off r7.
  Reply n = Evaluate(r, {NodeFailure(r.id("r1")), NodeFailure(r.id("r4"))});
  ASSERT_EQ(n.status, 200) << n.raw;
  // The chord matters here. Without r1 and r4 the rest hangs together as r3-r2-r5-r6, so r7 is the
  // only surviving router that is cut off. With no chord, r2-r3 and r5-r6 would be two separate
  // pieces.
  auto isolated = Names(r, n.body["isolated_devices"]);
  ASSERT_EQ(isolated.size(), 3u) << n.raw;
  // The two stopped routers are compared as a set because their order between themselves is not
  // fixed by this test. That r7 comes after them is.
  EXPECT_EQ(std::set<std::string>(isolated.begin(), isolated.begin() + 2), (std::set<std::string>{"r1", "r4"}));
  EXPECT_EQ(isolated[2], "r7");
  EXPECT_EQ(n.body["isolated_devices"][2]["router_id"], r.lab->rids.at("r7"));

  // A cost change with only the forward value keeps the way back usable.
  Reply k = Evaluate(r, {{{"type", "cost_change"}, {"link_id", r.link.at("r1-r7")}, {"new_cost_forward", 50}}});
  // If the missing reverse cost were taken as zero or as unusable, r7 could lose its way over r1
  // and r4 would show up under spofs. Both lists are therefore expected to be empty.
  ASSERT_EQ(k.status, 200) << k.raw;
  EXPECT_EQ(k.body["isolated_devices"], json::array());
  EXPECT_EQ(k.body["spofs"], json::array());
  Reply one_way = Call("POST", "/simulation/path",
                       {{"pi_id", r.pi},
                        {"source_id", r.id("r1")},
                        {"dest_id", r.id("r7")},
                        {"mutations", {{{"type", "cost_change"}, {"link_id", r.link.at("r1-r7")}, {"new_cost_forward", 50}}}}});
  ASSERT_EQ(one_way.status, 200) << one_way.raw;
  // The forward direction takes the new 50, while the reverse keeps the 5 from MakeRing because
  // the mutation does not name it.
  EXPECT_EQ(one_way.body["forward_path"]["total_cost"], 50);
  EXPECT_EQ(one_way.body["reverse_path"]["total_cost"], 5);
  EXPECT_EQ(Names(r, one_way.body["reverse_path"]["hops"]), (std::vector<std::string>{"r7", "r1"}));

  // Shared-risk groups: members fail together; an unknown group is a no-op with a notice.
  const std::string group = One("INSERT INTO srlg (network_id, name) VALUES ($1::uuid, 'conduit') RETURNING id::text",
                                Args(r.lab->ases.at(64802).network));
  for (const char* l : {"r1-r2", "r6-r1"})
    One("INSERT INTO srlg_member (srlg_id, link_id) VALUES ($1::uuid, $2::uuid) RETURNING id::text",
        Args(group, r.link.at(l)));
  Reply g = Evaluate(r, {{{"type", "srlg"}, {"srlg_id", group}}});
  ASSERT_EQ(g.status, 200) << g.raw;
  // Both backbone links of r1 are members of the group, so one mutation takes them down together.
  // With r1-r2 alone down, r1 would still reach r2 over r6 and r5 at 10 + 10 + 15 = 35.
  json gone = Change(r, g.body, "r1", "r2");
  ASSERT_FALSE(gone.is_null());
  // r1 is cut from the backbone and reaches r2 through area 1 and r4: 5 + 20 + 10 + 10.
  EXPECT_EQ(gone["after_cost"], 45);
  EXPECT_EQ(gone["after_route_type"], "O IA");
  const std::string unknown = "5d7f0000-0000-4000-8000-0000000000aa";
  Reply u = Evaluate(r, {{{"type", "srlg"}, {"srlg_id", unknown}}});
  ASSERT_EQ(u.status, 200) << u.raw;
  for (const char* key : {"isolated_devices", "path_changes", "spofs", "affected_links"})
    EXPECT_EQ(u.body[key], json::array()) << key;
  EXPECT_EQ(u.body["path_changes_total"], 0);
  EXPECT_EQ(u.body["path_changes_truncated"], false);
  // The ring's changes are all listed.
  EXPECT_EQ(g.body["path_changes_total"], g.body["path_changes"].size());
  EXPECT_EQ(g.body["path_changes_truncated"], false);
  // The array holds this notice alone. The note on how paths are shown is missing because no path
  // changed.
  EXPECT_EQ(u.body["notices"], json::array({"shared-risk group " + unknown + " has no member links"}));
  // A group that cannot be read fails the evaluation instead of answering "no change".
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE srlg_member RENAME TO srlg_member_away", Args()));
  Reply broken = Evaluate(r, {{{"type", "srlg"}, {"srlg_id", group}}});
  EXPECT_EQ(broken.status, 500) << broken.raw;
  // The client gets the general text only, with no word of the database error behind it.
  EXPECT_EQ(broken.Message(), "internal server error");
  // The path route has to give the same answer: a plain unchanged path would look like a valid
  // result for a group that was never read.
  Reply path_broken = Call("POST", "/simulation/path",
                           {{"pi_id", r.pi},
                            {"source_id", r.id("r3")},
                            {"dest_id", r.id("r7")},
                            {"mutations", {{{"type", "srlg"}, {"srlg_id", group}}}}});
  EXPECT_EQ(path_broken.status, 500) << path_broken.raw;
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE srlg_member_away RENAME TO srlg_member", Args()));
  r.lab->Cleanup();
}

// This test calls the model functions directly, without HTTP, because it looks at what the loaded
// model holds after a link from outside its areas has been resolved.
TEST_F(SimulationHTTP, ALinkOfAnotherInstanceLoadsItsAreasWithTheirProtocol) {
  Ring r = MakeRing(64803);
  paths::xdtest::Lab other(DB());
  // The second AS is made with IS-IS as its protocol, while the ring uses OSPF areas. The
  // statement below gives its area a level-2 IS-IS form to match.
  const auto& as = other.NewAS(64804, "isis-core", "isis");
  ASSERT_TRUE(DB().Exec(bg, "UPDATE area SET area_id = '49.0001', area_type = 'level-2' WHERE id = $1::uuid",
                        Args(as.area)));
  other.Router("i1", 64804);
  other.Router("i2", 64804);
  const std::string link =
      One("INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
          "state) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid, 'up') RETURNING id::text",
          Args(other.ids.at("i1"), other.ids.at("i2"), as.area));
  // Only the two areas of the ring are loaded, so the IS-IS area found in the model further down
  // can only have come from resolving the link.
  auto m = paths::loadPerAreaData(bg, DB(), nullptr, {r.area0, r.area1}, Time{});
  ASSERT_TRUE(m) << m.error().message();
  whatif::SimulationMutation mu;
  mu.Type = "link_failure";
  mu.LinkID = link;
  logging::Options quiet;
  quiet.level = logging::Level::kError;
  // Besides returning the two ends of the link, this call adds the area of the link to the model
  // it is given. It therefore has to run before the clone is made, or the clone would lack the
  // graph in which the link is to be taken down.
  auto pairs = whatif::resolveLinkDevicePairs(bg, DB(), **m, {mu}, Time{}, logging::Logger(quiet));
  ASSERT_TRUE(pairs.contains(link));
  EXPECT_EQ(pairs.at(link).src, other.ids.at("i1"));
  ASSERT_TRUE((*m)->graphs.contains(as.area));
  EXPECT_EQ((*m)->areaProtocols.at(as.area), "isis");
  // The area is a backbone area by the rules of its own protocol. Its text "49.0001" has nothing
  // in common with the OSPF backbone, so the protocol must be stored along with the area.
  EXPECT_TRUE((*m)->isBackboneArea(as.area));
  EXPECT_EQ((*m)->areasOf(other.ids.at("i1")), std::vector<std::string>{as.area});
  // The failure is evaluated on the loaded area: the two IS-IS routers part.
  auto after = whatif::clonePerAreaData(**m);
  // The mutation goes to the clone. The two checks after it show that the links are copied with
  // it: the state turns to "down" there and stays "up" in the model it came from. front() is
  // enough, as the area has a single link.
  whatif::applyMutations(*after, {mu}, pairs);
  EXPECT_EQ(after->graphs.at(as.area)->Links.front().State, "down");
  EXPECT_EQ((*m)->graphs.at(as.area)->Links.front().State, "up");
  other.Cleanup();
  r.lab->Cleanup();
}

TEST_F(SimulationHTTP, SimulatedPath) {
  Ring r = MakeRing(64805);
  // The helper fixes r3 as source and r7 as destination, so the requests built with it differ only
  // in their mutations.
  auto body = [&](json mutations) {
    return json{{"pi_id", r.pi}, {"source_id", r.id("r3")}, {"dest_id", r.id("r7")}, {"mutations", mutations}};
  };
  // An empty list of mutations is accepted on this route and gives the unchanged path, whereas the
  // evaluation refuses it.
  Reply base = Call("POST", "/simulation/path", body(json::array()));
  ASSERT_EQ(base.status, 200) << base.raw;
  // Over r2 and r1 the path costs 10 + 10 + 5 = 25, against 10 + 20 = 30 over r4. Once r1-r2 is
  // down, the second one is used below.
  EXPECT_EQ(Names(r, base.body["forward_path"]["hops"]), (std::vector<std::string>{"r3", "r2", "r1", "r7"}));
  Reply cut = Call("POST", "/simulation/path", body({LinkFailure(r.link.at("r1-r2"))}));
  ASSERT_EQ(cut.status, 200) << cut.raw;
  EXPECT_EQ(Names(r, cut.body["forward_path"]["hops"]), (std::vector<std::string>{"r3", "r4", "r7"}));
  EXPECT_EQ(cut.body["forward_path"]["total_cost"], 30);
  EXPECT_EQ(Names(r, cut.body["reverse_path"]["hops"]), (std::vector<std::string>{"r7", "r4", "r3"}));
  EXPECT_EQ(cut.body["warning"], kPathNotice);
  EXPECT_EQ(cut.body["sr_enabled"], false);
  // A hypothetical shortcut in area 1 is used.
  const std::string x = "9a1c0000-0000-4000-8000-00000000cafe";
  // The new device is known only to this request, under an ID the client made up. The first
  // mutation brings it into the topology and the second ties it to r7 in area 1, the only area r7
  // is in.
  Reply hyp = Call("POST", "/simulation/path",
                   {{"pi_id", r.pi},
                    {"source_id", r.id("r3")},
                    {"dest_id", x},
                    {"mutations",
                     {{{"type", "hypothetical_node"}, {"device_id", x}, {"display_name", "new"}},
                      {{"type", "hypothetical_link"},
                       {"source_device_id", r.id("r7")},
                       {"target_device_id", x},
                       {"area_id", r.area1},
                       {"cost_forward", 1},
                       {"cost_reverse", 1}}}}});
  ASSERT_EQ(hyp.status, 200) << hyp.raw;
  // This is the 25 from r3 to r7 and 1 for the new link.
  EXPECT_EQ(hyp.body["forward_path"]["total_cost"], 26);

  // A stopped router is gone from the simulated topology, so as an endpoint it gives a 404 and not
  // an empty path. The last case uses "a" and "b" as devices and still gets the message about the
  // instance, so the instance is settled first.
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"pi_id", r.pi}, {"source_id", r.id("r3")}}, 400, "source_id and dest_id are required"},
      {{{"source_id", r.id("r3")}, {"dest_id", r.id("r7")}}, 400, "pi_id or area_ids required"},
      {{{"pi_id", r.pi}, {"source_id", r.id("r3")}, {"dest_id", r.id("r3")}},
       400,
       "source and destination must be different"},
      {body({{{"type", "node_failure"}}}), 400, "mutation 0: device_id required for node_failure"},
      {body({{{"type", "hypothetical_link"}, {"cost_reverse", -1}}}), 400,
       "mutations[0].cost_reverse: must be an integer of at least 0"},
      {{{"area_ids", {r.area0}}, {"protocol", "isis"}, {"source_id", r.id("r3")}, {"dest_id", r.id("r7")}},
       400,
       "no areas match protocol isis"},
      {{{"pi_id", r.pi}, {"source_id", r.id("r3")}, {"dest_id", r.id("r7")}, {"address_family", "ipx"}},
       400,
       "address_family must be one of: clns, ipv4, ipv6"},
      {body({NodeFailure(r.id("r3"))}), 404, "source device not found in topology"},
      {body({NodeFailure(r.id("r7"))}), 404, "destination device not found in topology"},
      {{{"pi_id", "7b0c5a52-0000-4000-8000-000000000001"}, {"source_id", "a"}, {"dest_id", "b"}},
       404,
       "protocol instance has no areas"},
  };
  for (const auto& c : cases) {
    Reply got = Call("POST", "/simulation/path", c.body);
    EXPECT_EQ(got.status, c.status) << c.body.dump() << " " << got.raw;
    EXPECT_EQ(got.Message(), c.message) << c.body.dump();
  }
  r.lab->Cleanup();
}

TEST_F(SimulationHTTP, SimulatedPathAcrossTwoDomains) {
  paths::xdtest::Lab lab(DB());
  lab.NewAS(64811);
  lab.NewAS(64812);
  lab.Router("s", 64811);
  lab.Router("m", 64811);
  lab.Router("b", 64811);
  lab.Router("e", 64812);
  lab.Router("d", 64812);
  // Inside the first AS the direct link costs 10 and the way over m costs 3 + 3 = 6. Taking s-m
  // down therefore changes the segment within the AS but leaves the exit at b as it is.
  lab.Link("s", "b", 10);
  lab.Link("s", "m", 3);
  lab.Link("m", "b", 3);
  lab.Link("e", "d", 5);
  lab.Interface("b", "172.30.2.1");
  lab.Interface("e", "172.30.2.2");
  // The session and the best path are entered on both sides because the reverse path is checked
  // too: b needs a route to d, and e needs one back to s.
  lab.Session("b", "172.30.2.1", "172.30.2.2", 64812);
  lab.Session("e", "172.30.2.2", "172.30.2.1", 64811);
  lab.BestPath("b", lab.rids.at("d") + "/32", "64812", "e");
  lab.BestPath("e", lab.rids.at("s") + "/32", "64811", "b");
  // The link is looked up by its direction, so s and m have to stand in the order used in the Link
  // call above.
  const std::string sm = One("SELECT id::text FROM link WHERE source_device_id = $1::uuid AND destination_device_id = "
                             "$2::uuid",
                             Args(lab.ids.at("s"), lab.ids.at("m")));
  // Names works on a Ring, which this test does not have, so the same translation is done here
  // from the lab directly.
  auto names = [&](const json& hops) {
    std::vector<std::string> out;
    for (const auto& h : hops) out.push_back(lab.names.at(h["device_id"].get<std::string>()));
    return out;
  };
  // The two domains are separate instances, so the request lists the area of each instead of a
  // single pi_id.
  auto ask = [&](json mutations) {
    return Call("POST", "/simulation/path",
                {{"area_ids", {lab.ases.at(64811).area, lab.ases.at(64812).area}},
                 {"source_id", lab.ids.at("s")},
                 {"dest_id", lab.ids.at("d")},
                 {"mutations", mutations}});
  };
  // Inside the first AS the segment is the shortest path on the changed model.
  Reply as_is = ask(json::array());
  ASSERT_EQ(as_is.status, 200) << as_is.raw;
  EXPECT_EQ(as_is.body["path_kind"], "multi-domain");
  // All five routers of both domains are in one list, in the order they are passed. The reverse
  // path is the exact mirror, since it uses the return route entered on e.
  EXPECT_EQ(names(as_is.body["forward_path"]["hops"]), (std::vector<std::string>{"s", "m", "b", "e", "d"}));
  EXPECT_EQ(names(as_is.body["reverse_path"]["hops"]), (std::vector<std::string>{"d", "e", "b", "m", "s"}));
  // The request names no address family, so this is what the server settles on for these two
  // routers.
  EXPECT_EQ(as_is.body["address_family"], "ipv4");
  Reply cut = ask({{{"type", "link_failure"}, {"link_id", sm}}});
  ASSERT_EQ(cut.status, 200) << cut.raw;
  EXPECT_EQ(cut.body["path_kind"], "multi-domain");
  // Without s-m the segment falls back to the direct link of cost 10. The crossing from b to e
  // stays, which shows that the routes between the domains still apply on the changed model.
  EXPECT_EQ(names(cut.body["forward_path"]["hops"]), (std::vector<std::string>{"s", "b", "e", "d"}));
  EXPECT_EQ(cut.body["warning"], kPathNotice);
  lab.Cleanup();
}

TEST_F(SimulationHTTP, Bundle) {
  Reply missing = Call("GET", "/simulation/bundle");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Message(), "pi_id query parameter is required");
  // The members come in one order whether the instance has areas or not.
  Reply empty = Call("GET", "/simulation/bundle?pi_id=7b0c5a52-0000-4000-8000-000000000002");
  // An instance that is not known gives a 200 with four empty lists here, while the evaluation
  // answers 404 for the same situation.
  ASSERT_EQ(empty.status, 200) << empty.raw;
  // The raw text is compared, including the newline at its end, because the parsed json object
  // sorts its keys and would hide a change in their order.
  EXPECT_EQ(empty.raw, "{\"elements\":[],\"inter_area_routes\":[],\"external_routes\":[],\"asbr_entries\":[]}\n");
  Ring r = MakeRing(64806);
  const std::string r1 = r.id("r1");
  // One row of each kind is put on r1 in the backbone, so each of the three record lists must come
  // back with exactly one entry.
  for (const char* sql :
       {"INSERT INTO inter_area_route (network, adv_router, device_id, area_id) VALUES ('10.8.0.0/16', '10.0.0.1', $1::uuid, $2::uuid)",
        "INSERT INTO external_route (network, adv_router, device_id, area_id) VALUES ('0.0.0.0/0', '10.0.0.1', $1::uuid, $2::uuid)",
        "INSERT INTO asbr_entry (asbr_id, adv_router, device_id, area_id) VALUES ('10.0.0.2', '10.0.0.1', $1::uuid, $2::uuid)"})
    ASSERT_TRUE(DB().Exec(bg, sql, Args(r1, r.area0)));
  // The operator's token is used to show that reading the bundle does not need the engineer or
  // admin role.
  Reply b = Call("GET", "/simulation/bundle?pi_id=" + r.pi, nullptr, &s_->operator_token);
  ASSERT_EQ(b.status, 200) << b.raw;
  int nodes = 0, edges = 0;
  for (const auto& e : b.body["elements"]) (e["group"] == "nodes" ? nodes : edges)++;
  // The border routers r1 and r4 are in two areas but must appear once each, which gives 7 nodes.
  // The edges are the 6 links of the ring, the chord and the 2 links to r7.
  EXPECT_EQ(nodes, 7);
  EXPECT_EQ(edges, 9);
  for (const char* k : {"inter_area_routes", "external_routes", "asbr_entries"}) EXPECT_EQ(b.body[k].size(), 1u) << k;
  // The same elements, byte for byte, as the live graph view of the instance writes.
  Reply g = Call("GET", "/topology/graph?pi_id=" + r.pi);
  ASSERT_EQ(g.status, 200) << g.raw;
  // The next step takes one from the size of this text, which would wrap around to a huge number
  // if it were empty.
  ASSERT_FALSE(g.raw.empty());
  // The last byte of the graph reply, its newline, is dropped so that the array can stand inside
  // the bundle's text. The key that follows is part of the expected prefix, so the bundle's array
  // must also end at the same place.
  const std::string elements_text = "{\"elements\":" + g.raw.substr(0, g.raw.size() - 1) + ",\"inter_area_routes\":";
  EXPECT_EQ(b.raw.substr(0, elements_text.size()), elements_text);
  // Joined from encoded parts, the text is what encoding the whole object in its
  // members' order writes: the bundle's four lists, then each element's group, data
  // and classes, and each record's members as the record declares them.
  const auto ordered = nlohmann::ordered_json::parse(b.raw);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"elements", "inter_area_routes", "external_routes", "asbr_entries"}));
  for (const auto& e : ordered["elements"]) {
    std::vector<std::string> members;
    for (const auto& [k, v] : e.items()) members.push_back(k);
    // Only the first two members are fixed for each element. The min keeps resize from adding
    // empty names to an element that has fewer.
    members.resize(std::min<size_t>(members.size(), 2));
    EXPECT_EQ(members, (std::vector<std::string>{"group", "data"})) << e.dump();
  }
  EXPECT_EQ(ordered["asbr_entries"][0].begin().key(), "id");
  // Parsing into ordered_json keeps the members in the order they were written, so encoding it
  // again must give the same bytes. A stray space, another escape or a missing newline in the
  // joined text would show up here.
  EXPECT_EQ(b.raw, handlers::encodeJSON(ordered));
  r.lab->Cleanup();
}

TEST_F(SimulationHTTP, StoredScenariosAndRights) {
  static const std::string kNobody;
  const std::string* admin = &s_->admin_token;
  const std::string* eng = &s_->engineer_token;
  const std::string* op = &s_->operator_token;
  const std::string scope = "3c0a0000-0000-4000-8000-000000000042";
  // The list has a member no mutation uses and a link that does not exist. Both must be accepted
  // on creation, since a scenario is checked for its form and not against a topology.
  const json muts = json::array({{{"type", "link_failure"}, {"link_id", "x"}, {"extra", 1}}});
  // The body starts out valid, and the members passed in replace its own. A refusal can thus name
  // just the one member it breaks, and an empty object sends the valid body unchanged.
  auto create = [&](json body, const std::string* who) {
    json b = {{"scope_type", "protocol_instance"}, {"scope_id", scope}, {"name", "n"}, {"mutations", muts}};
    for (auto& [k, v] : body.items()) b[k] = v;
    return Call("POST", "/simulation-scenarios", b, who);
  };
  // Lengths are tried just past the limit for the name (101) and the description (1001). The
  // braces matter for the mutations: json::array gives a list, whereas a bare {{"type",
  // "link_failure"}} becomes an object and is refused as not being an array. The first case sends
  // a valid body, so its 403 comes from the role alone.
  struct Case {
    json body;
    const std::string* who;
    int status;
    std::string message;
  } refusals[] = {
      {json::object(), op, 403, "admin or engineer role required"},
      {{{"name", ""}}, eng, 400, "name is required (1-100 characters)"},
      {{{"name", std::string(101, 'n')}}, eng, 400, "name is required (1-100 characters)"},
      {{{"description", std::string(1001, 'd')}}, eng, 400, "description must be at most 1000 characters"},
      {{{"scope_type", "area"}}, eng, 400, "scope_type must be 'protocol_instance' or 'network'"},
      {{{"scope_id", ""}}, eng, 400, "scope_id is required"},
      {{{"mutations", json::array()}}, eng, 400, "mutations array is required and must not be empty"},
      {{{"mutations", nullptr}}, eng, 400, "mutations: must not be null"},
      {{{"mutations", {{"type", "link_failure"}}}}, eng, 400, "mutations array is required and must not be empty"},
      {{{"mutations", 5}}, eng, 400, "mutations array is required and must not be empty"},
      {{{"context_note", std::string(600, 'c')}}, eng, 400, "context_note must be at most 500 characters"},
      {{{"name", 7}}, eng, 400, "invalid request body"},
      // What an evaluation of the list would refuse, in its words.
      {{{"mutations", json::array({0, 1, "x", nullptr})}}, eng, 400, "mutations[3]: must not be null"},
      {{{"mutations", json::array({{{"type", "link_failure"}, {"link_id", 5}}})}}, eng, 400, "invalid request body"},
      {{{"mutations", json::array({{{"type", "bogus"}}})}}, eng, 400, "unknown mutation type: bogus"},
      {{{"mutations", json::array({{{"type", "link_failure"}, {"link_id", "x"}}, {{"type", "link_failure"}}})}}, eng,
       400, "mutation 1: link_id required for link_failure"},
      {{{"mutations", json::array({{{"type", "cost_change"}, {"link_id", "x"}}})}}, eng, 400,
       "mutation 0: at least one cost must be positive for cost_change"},
      // What the list's records declare holds before anything is stored.
      {{{"mutations", json::array({{{"type", "hypothetical_link"}, {"capacity_mbps", -5}}})}}, eng, 400,
       "mutations[0].capacity_mbps: must be an integer of at least 0"},
  };
  for (const auto& c : refusals) {
    Reply got = create(c.body, c.who);
    EXPECT_EQ(got.status, c.status) << c.body.dump() << " " << got.raw;
    EXPECT_EQ(got.Message(), c.message) << c.body.dump();
  }
  // The count is taken from the rows the given user gets to see, so it measures visibility as well
  // as what is stored.
  auto count = [&](const std::string* who) {
    Reply l = Call("GET", "/simulation-scenarios?scope_type=protocol_instance&scope_id=" + scope, nullptr, who);
    EXPECT_EQ(l.status, 200) << l.raw;
    return l.body["data"].size();
  };
  // After all the refusals the engineer's list must still be empty, so none of them left a row
  // behind.
  EXPECT_EQ(count(eng), 0u);

  // A name of exactly 100 characters is the longest that is accepted, next to the 101 refused
  // above.
  Reply made = create({{"name", std::string(100, 'n')}, {"context_note", "first"}}, eng);
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.body["id"];
  EXPECT_EQ(made.body["username"], "adm-engineer");
  EXPECT_EQ(made.body["shared"], false);
  EXPECT_EQ(made.body["mutations"], muts);  // kept as sent, keys the check would refuse included
  // The same user, scope and name a second time is a conflict, even though the other members of
  // the two requests differ.
  EXPECT_EQ(create({{"name", std::string(100, 'n')}}, eng).status, 409);

  // Private: the operator and the administrator see nothing in the list.
  EXPECT_EQ(count(op), 0u);
  EXPECT_EQ(count(admin), 0u);
  EXPECT_EQ(Call("GET", "/simulation-scenarios/" + id, nullptr, op).status, 403);
  // The administrator may open a private scenario by its ID, although the list just above does not
  // show it to them.
  EXPECT_EQ(Call("GET", "/simulation-scenarios/" + id, nullptr, admin).status, 200);
  EXPECT_EQ(Call("GET", "/simulation-scenarios/" + id, nullptr, op).Message(), "access denied");

  // The administrator can read this scenario and later delete it, but cannot change it, because
  // updating is left to the owner. Some messages differ from those on creation for the same
  // mistake, so the two tables cannot share their texts.
  struct Upd {
    json body;
    const std::string* who;
    int status;
    std::string message;
  } updates[] = {
      {{{"shared", true}}, op, 403, "admin or engineer role required"},
      {{{"shared", true}}, admin, 403, "only the scenario owner can update"},
      {{{"name", ""}}, eng, 400, "name must be 1-100 characters"},
      {{{"context_note", std::string(600, 'c')}}, eng, 400, "context_note must be at most 500 characters"},
      {{{"mutations", json::array()}}, eng, 400, "mutations must be a non-empty array"},
      {{{"mutations", {{"type", "x"}}}}, eng, 400, "mutations must be a non-empty array"},
      {{{"mutations", json::array({"x"})}}, eng, 400, "invalid request body"},
      {{{"mutations", json::array({{{"type", "hypothetical_node"}, {"device_id", "d"}, {"display_name", nullptr}}})}},
       eng, 400, "mutations[0].display_name: must not be null"},
      {{{"mutations", json::array({{{"type", "node_failure"}}})}}, eng, 400,
       "mutation 0: device_id required for node_failure"},
  };
  // The requests all go to the same stored scenario. Its note and its mutation count are read
  // again below, after the refused updates.
  for (const auto& c : updates) {
    Reply got = Call("PUT", "/simulation-scenarios/" + id, c.body, c.who);
    EXPECT_EQ(got.status, c.status) << c.body.dump() << " " << got.raw;
    EXPECT_EQ(got.Message(), c.message) << c.body.dump();
  }
  // {} changes nothing but the time; an absent note stays, "" empties it.
  Reply same = Call("PUT", "/simulation-scenarios/" + id, json::object(), eng);
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["context_note"], "first");
  EXPECT_EQ(same.body["mutation_count"], 1);
  // The note is sent as an empty string and must be stored as such, unlike the absent note in the
  // request before, which kept "first".
  Reply shared = Call("PUT", "/simulation-scenarios/" + id, {{"shared", true}, {"context_note", ""}}, eng);
  ASSERT_EQ(shared.status, 200) << shared.raw;
  EXPECT_EQ(shared.body["context_note"], "");
  EXPECT_EQ(shared.body["shared"], true);
  // Sharing is what changes the operator's view: the same list was empty before, and the same ID
  // was answered with a 403.
  EXPECT_EQ(count(op), 1u);
  EXPECT_EQ(Call("GET", "/simulation-scenarios/" + id, nullptr, op).status, 200);

  // A row stored before writes were checked still reads, and an update that leaves its
  // mutations alone keeps them.
  const json old_list = json::array({0, 1, "x", nullptr});
  // The row is written by SQL to get round the checks on creation, which refuse this very list. It
  // takes the user_id of the scenario made above, because the update that follows is open to the
  // owner only.
  const std::string old_id = One(
      "INSERT INTO simulation_scenario (user_id, scope_type, scope_id, name, mutations) "
      "VALUES ($1::uuid, 'protocol_instance', $2::uuid, 'stored-before', $3::jsonb) RETURNING id::text",
      Args(made.body["user_id"].get<std::string>(), scope, old_list.dump()));
  Reply old_read = Call("GET", "/simulation-scenarios/" + old_id, nullptr, eng);
  ASSERT_EQ(old_read.status, 200) << old_read.raw;
  EXPECT_EQ(old_read.body["mutations"], old_list);
  // Every entry is counted, the null and the plain numbers included, so the count is the length of
  // the list and not the number of usable mutations.
  EXPECT_EQ(old_read.body["mutation_count"], 4);
  Reply old_upd = Call("PUT", "/simulation-scenarios/" + old_id, {{"description", "kept"}}, eng);
  ASSERT_EQ(old_upd.status, 200) << old_upd.raw;
  EXPECT_EQ(old_upd.body["mutations"], old_list);
  // The row has to go before the paging checks, which count on four scenarios in this scope.
  EXPECT_EQ(Call("DELETE", "/simulation-scenarios/" + old_id, nullptr, eng).status, 204);

  // Paging: the envelope tells the page size the store can give.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(create({{"name", "more-" + std::to_string(i)}}, eng).status, 201);
  Reply page = Call("GET", "/simulation-scenarios?scope_type=protocol_instance&scope_id=" + scope + "&limit=500",
                    nullptr, eng);
  ASSERT_EQ(page.status, 200) << page.raw;
  // A limit of 500 is lowered to 100, and the reply says so, so a client that steps by the
  // returned limit skips no rows.
  EXPECT_EQ(page.body["limit"], 100);
  // The total is the first scenario and the three just created. The deleted row is no longer
  // counted.
  EXPECT_EQ(page.body["total"], 4);
  // The list leaves out the mutations themselves. A missing key reads as null here as well, so the
  // check holds for both forms.
  EXPECT_TRUE(page.body["data"][0]["mutations"].is_null());
  Reply page2 = Call("GET", "/simulation-scenarios?scope_type=protocol_instance&scope_id=" + scope + "&limit=2&offset=2",
                     nullptr, eng);
  // With four rows in all, an offset of 2 leaves exactly the two that fit the limit.
  EXPECT_EQ(page2.body["data"].size(), 2u);
  for (auto [q, msg] : {std::pair{"?scope_type=protocol_instance", "scope_type and scope_id are required"},
                        std::pair{"?scope_type=area&scope_id=x", "scope_type must be 'protocol_instance' or 'network'"}}) {
    Reply bad = Call("GET", std::string("/simulation-scenarios") + q, nullptr, op);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.Message(), msg);
  }

  // Delete: the operator may not, whatever exists; the admin may delete another's.
  EXPECT_EQ(Call("DELETE", "/simulation-scenarios/" + id, nullptr, op).status, 403);
  Reply gone = Call("DELETE", "/simulation-scenarios/5d7f0000-0000-4000-8000-0000000000bb", nullptr, op);
  // The operator gets a 404 for an ID that does not exist and a 403 for one that does, so the
  // scenario is looked up before the role is judged.
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Message(), "scenario not found");
  // An ID that is not a UUID is a bad request, in contrast to a well-formed one that matches
  // nothing.
  EXPECT_EQ(Call("GET", "/simulation-scenarios/not-a-uuid", nullptr, op).status, 400);
  // The administrator's delete works on a scenario they do not own, where their update was
  // refused. The owner's read after it confirms that the row is gone.
  EXPECT_EQ(Call("DELETE", "/simulation-scenarios/" + id, nullptr, admin).status, 204);
  EXPECT_EQ(Call("GET", "/simulation-scenarios/" + id, nullptr, eng).status, 404);
  Reply no_auth = Call("GET", "/simulation-scenarios?scope_type=network&scope_id=" + scope, nullptr, &kNobody);
  EXPECT_EQ(no_auth.status, 401);
}

}  // namespace
}  // namespace lantix::api
