// The BGP side of the what-if engine over real HTTP on a migrated PostgreSQL: a
// router with three eBGP upstreams and an iBGP path, a second router of the same AS,
// a second AS, and an inner router between two exits; the peer impact summary, the
// evaluation's peer failures and hot-potato exits, and the batch failure assessment.
#include <ranges>
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/paths/crossdomain_test_support.h"

namespace lantix::api {
namespace {

using store::postgres::Args;

class SimulationBGPHTTP : public AdminHTTP {
 protected:
  // A session of `dev` (in its AS); returns the peer ID.
  std::string Peer(paths::xdtest::Lab& lab, const std::string& dev, const std::string& ip, int64_t peer_as,
                   const std::string& type = "ebgp", const std::string& source = "bmp") {
    return One(
        "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, peer_type, state, source, address_family) "
        "VALUES ($1::uuid, $2::uuid, $3::inet, $4, $5, 'up', $6, 'ipv4') RETURNING id::text",
        Args(lab.ids.at(dev), lab.ases.at(lab.asOf.at(dev)).as, ip, peer_as, type, source));
  }
  struct Path {
    std::string prefix, as_path;
    std::optional<int> local_pref;
    int med = 0;
    bool best = false;
    std::string next_hop{};  // empty: the peer's address
  };
  void RIB(const std::string& peer, const std::string& peer_ip, const Path& p) {
    int64_t len = 0;
    for (auto part : std::views::split(p.as_path, ' ')) len += !std::string_view(part).empty();
    ASSERT_TRUE(DB().Exec(bg,
                          "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                          "local_pref, med, is_best, origin_as) VALUES ($1::uuid, $2::cidr, $3::inet, $4, $5, 'igp', "
                          "$6, $7, $8, 65000)",
                          Args(peer, p.prefix, p.next_hop.empty() ? peer_ip : p.next_hop, p.as_path, len,
                               p.local_pref, p.med, p.best)));
  }

  // AS 64810: r1 - r2 - r3 = r4 (the last pair joined twice in one area). r1 has
  // upstreams U1 (AS 65101), U2 (65102), U3 (65103), an iBGP neighbour I1 and a
  // session found by SNMP; r2 has U4 (65101 again) and U6 (65106).
  struct Upstreams {
    std::unique_ptr<paths::xdtest::Lab> lab;
    std::string pi, u1, u2, u3, u4, u6, i1, snmp;
    std::map<std::string, std::string> link;
  };
  Upstreams MakeUpstreams() {
    Upstreams u;
    u.lab = std::make_unique<paths::xdtest::Lab>(DB());
    auto& lab = *u.lab;
    u.pi = lab.NewAS(64810).pi;
    for (const char* r : {"r1", "r2", "r3", "r4"}) lab.Router(r, 64810);
    auto add = [&](const std::string& a, const std::string& b, const std::string& name) {
      u.link[name] = One(
          "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, "
          "area_id, state, segment_key) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid, 'up', $4) "
          "RETURNING id::text",
          Args(lab.ids.at(a), lab.ids.at(b), lab.ases.at(64810).area, name));
    };
    add("r1", "r2", "r1-r2");
    add("r2", "r3", "r2-r3");
    add("r3", "r4", "r3-r4a");
    add("r3", "r4", "r3-r4b");
    u.u1 = Peer(lab, "r1", "198.18.1.1", 65101);
    u.u2 = Peer(lab, "r1", "198.18.2.1", 65102);
    u.u3 = Peer(lab, "r1", "198.18.3.1", 65103);
    u.i1 = Peer(lab, "r1", "198.18.7.1", 64810, "ibgp");
    u.snmp = Peer(lab, "r1", "198.18.9.1", 65109, "ebgp", "snmp");
    u.u4 = Peer(lab, "r2", "198.18.4.1", 65101);
    u.u6 = Peer(lab, "r2", "198.18.6.1", 65106);
    // P1: U1 best; I1 the same but learned over iBGP; U2 one AS longer; U3 a lower
    // preference.
    RIB(u.u1, "198.18.1.1", {"198.19.1.0/24", "65101 65000", 100, 0, true});
    RIB(u.i1, "198.18.7.1", {"198.19.1.0/24", "65101 65000", 100});
    RIB(u.u2, "198.18.2.1", {"198.19.1.0/24", "65102 65999 65000", 100});
    RIB(u.u3, "198.18.3.1", {"198.19.1.0/24", "65103 65000", 50});
    // P2: only U3 is left, at a lower preference.
    RIB(u.u1, "198.18.1.1", {"198.19.2.0/24", "65101 65000", 100, 0, true});
    RIB(u.u3, "198.18.3.1", {"198.19.2.0/24", "65103 65000", 80});
    // P3: U3 differs in MED only (same origin AS).
    RIB(u.u1, "198.18.1.1", {"198.19.3.0/24", "65101 65000", std::nullopt, 10, true});
    RIB(u.u3, "198.18.3.1", {"198.19.3.0/24", "65103 65000", std::nullopt, 20});
    // P4: U1 alone.
    RIB(u.u1, "198.18.1.1", {"198.19.4.0/24", "65101 65000", 100, 0, true});
    // r2 holds P1 too: U4 best, U6 the other way.
    RIB(u.u4, "198.18.4.1", {"198.19.1.0/24", "65101 65000", 100, 0, true});
    RIB(u.u6, "198.18.6.1", {"198.19.1.0/24", "65106 65000", 100});
    return u;
  }

  static json PeerFailure(const std::string& id) { return {{"type", "peer_failure"}, {"peer_id", id}}; }
  static json ShiftOf(const json& body, const std::string& prefix, const std::string& old_peer) {
    for (const auto& s : body["bgp_shifts"]["prefix_shifts"])
      if (s["prefix"] == prefix && s["old_peer_id"] == old_peer) return s;
    return nullptr;
  }
};

TEST_F(SimulationBGPHTTP, PeerImpactSummary) {
  Upstreams u = MakeUpstreams();
  Reply a = Call("GET", "/bgp/peers/" + u.u1 + "/impact-summary");
  ASSERT_EQ(a.status, 200) << a.raw;
  // P1 moves to I1, P2 and P3 to U3, P4 is lost.
  EXPECT_EQ(a.body, json({{"prefix_count", 4}, {"surviving_peer_count", 2}, {"unreachable_count", 1}})) << a.raw;
  // Every best path of U4 has another way.
  Reply b = Call("GET", "/bgp/peers/" + u.u4 + "/impact-summary");
  EXPECT_EQ(b.body, json({{"prefix_count", 1}, {"surviving_peer_count", 1}, {"unreachable_count", 0}})) << b.raw;
  // A session found by SNMP has no RIB to work on, and says so.
  Reply s = Call("GET", "/bgp/peers/" + u.snmp + "/impact-summary");
  ASSERT_EQ(s.status, 200) << s.raw;
  EXPECT_EQ(s.body["prefix_count"], 0);
  EXPECT_EQ(s.body["notice"],
            "peer 198.18.9.1 (AS 65109): session discovered via SNMP (BGP4-MIB) — no RIB visibility on this router; "
            "RIB impact cannot be computed");
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"/bgp/peers/7b0c5a52-0000-4000-8000-000000000000/impact-summary", 404,
       "bgp peer not found: 7b0c5a52-0000-4000-8000-000000000000"},
      {"/bgp/peers/" + u.u1 + "/impact-summary?at=yesterday", 400, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  // A past instant without a recorded session answers zeros and says why.
  Reply past = Call("GET", "/bgp/peers/" + u.u1 + "/impact-summary?at=2020-01-01T00:00:00Z");
  ASSERT_EQ(past.status, 200) << past.raw;
  EXPECT_EQ(past.body, json({{"prefix_count", 0},
                             {"surviving_peer_count", 0},
                             {"unreachable_count", 0},
                             {"notice", "BGP peer had no recorded session at this time."}}));
  u.lab->Cleanup();
}

TEST_F(SimulationBGPHTTP, EvaluationPeerFailures) {
  Upstreams u = MakeUpstreams();
  // U1 alone: its AS still has U4, so I1's path (through AS 65101) stays usable.
  Reply a = Call("POST", "/simulation/evaluate", {{"pi_id", u.pi}, {"mutations", {PeerFailure(u.u1)}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  const json& sum = a.body["bgp_shifts"]["summary"];
  EXPECT_EQ(sum["affected_prefixes"], 4);
  EXPECT_EQ(sum["unreachable_count"], 1);
  EXPECT_EQ(a.body["bgp_shifts"]["is_approximation"], false);
  struct Want {
    std::string prefix, new_peer, step;
  } wants[] = {{"198.19.1.0/24", u.i1, "peer_type"},
               {"198.19.2.0/24", u.u3, "local_pref"},
               {"198.19.3.0/24", u.u3, "med"},
               {"198.19.4.0/24", "", "no_alternative"}};
  for (const auto& w : wants) {
    json s = ShiftOf(a.body, w.prefix, u.u1);
    ASSERT_FALSE(s.is_null()) << w.prefix << " " << a.raw;
    EXPECT_EQ(s["decision_step"], w.step) << w.prefix;
    EXPECT_EQ(s["old_peer_ip"], "198.18.1.1");
    EXPECT_EQ(s["old_next_hop"], "198.18.1.1");
    if (w.new_peer.empty()) {
      EXPECT_TRUE(s["new_peer_id"].is_null());
      EXPECT_TRUE(s["new_next_hop"].is_null());
      EXPECT_EQ(s["is_unreachable"], true);
    } else {
      EXPECT_EQ(s["new_peer_id"], w.new_peer) << w.prefix;
      EXPECT_EQ(s["is_unreachable"], false);
    }
  }
  ASSERT_EQ(sum["transitions"].size(), 2u);
  EXPECT_EQ(sum["transitions"][0]["new_peer_id"], u.u3);  // two prefixes
  EXPECT_EQ(sum["transitions"][0]["prefix_count"], 2);
  EXPECT_EQ(sum["transitions"][0]["new_peer_as"], 65103);
  EXPECT_EQ(sum["transitions"][0]["mapping_method"], "");

  // U1 and U4: every session to AS 65101 fails, so I1's path through it goes too; the
  // second router of P1 finds its own paths.
  Reply b = Call("POST", "/simulation/evaluate",
                 {{"pi_id", u.pi}, {"mutations", {PeerFailure(u.u1), PeerFailure(u.u4)}}});
  ASSERT_EQ(b.status, 200) << b.raw;
  json p1 = ShiftOf(b.body, "198.19.1.0/24", u.u1);
  EXPECT_EQ(p1["new_peer_id"], u.u2) << b.raw;
  EXPECT_EQ(p1["decision_step"], "as_path_len");
  json p1r2 = ShiftOf(b.body, "198.19.1.0/24", u.u4);
  EXPECT_EQ(p1r2["new_peer_id"], u.u6) << b.raw;
  EXPECT_EQ(p1r2["new_next_hop"], "198.18.6.1");
  EXPECT_EQ(p1r2["decision_step"], "router_id_tiebreak");
  EXPECT_EQ(b.body["bgp_shifts"]["summary"]["affected_prefixes"], 5);

  // The peer failure and the failure of its router name U1 twice: it fails once.
  Reply c = Call("POST", "/simulation/evaluate",
                 {{"pi_id", u.pi},
                  {"mutations", {PeerFailure(u.u1), {{"type", "node_failure"}, {"device_id", u.lab->ids.at("r1")}}}}});
  ASSERT_EQ(c.status, 200) << c.raw;
  std::multiset<std::string> failed;
  for (const auto& p : c.body["bgp_shifts"]["summary"]["failed_peers"]) failed.insert(p["peer_id"]);
  EXPECT_EQ(failed, (std::multiset<std::string>{u.u1, u.u2, u.u3, u.i1, u.snmp})) << c.raw;
  EXPECT_EQ(c.body["bgp_shifts"]["summary"]["failed_peers"][0]["peer_id"], u.u1);
  EXPECT_EQ(c.body["bgp_shifts"]["is_approximation"], true);
  EXPECT_EQ(c.body["bgp_shifts"]["summary"]["notes"].size(), 1u);
  EXPECT_EQ(c.body["bgp_shifts"]["summary"]["affected_prefixes"], 4);
  EXPECT_EQ(c.body["bgp_shifts"]["summary"]["unreachable_count"], 4);

  // Without BGP asked for, a named peer is still failed but the router's sessions are not.
  Reply d = Call("POST", "/simulation/evaluate",
                 {{"pi_id", u.pi},
                  {"include_bgp", false},
                  {"mutations", {{{"type", "node_failure"}, {"device_id", u.lab->ids.at("r2")}}}}});
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_FALSE(d.body.contains("bgp_shifts")) << d.raw;

  Reply nf = Call("POST", "/simulation/evaluate",
                  {{"pi_id", u.pi}, {"mutations", {PeerFailure("7b0c5a52-0000-4000-8000-000000000000")}}});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Message(), "bgp peer not found: 7b0c5a52-0000-4000-8000-000000000000");
  // At a past instant without full received-path history the peer failure is skipped.
  Reply old = Call("POST", "/simulation/evaluate",
                   {{"pi_id", u.pi}, {"at", "2020-01-01T00:00:00Z"}, {"mutations", {PeerFailure(u.u1)}}});
  ASSERT_EQ(old.status, 200) << old.raw;
  ASSERT_EQ(old.body["skipped_mutations"].size(), 1u) << old.raw;
  EXPECT_EQ(old.body["skipped_mutations"][0]["type"], "peer_failure");
  EXPECT_FALSE(old.body.contains("bgp_shifts"));
  ASSERT_TRUE(old.body.contains("notices"));
  EXPECT_EQ(old.body["notices"][0].get<std::string>().rfind("BGP effects (peer failure", 0), 0u);
  u.lab->Cleanup();
}

TEST_F(SimulationBGPHTTP, SecondASOfTheFailedSessions) {
  Upstreams u = MakeUpstreams();
  paths::xdtest::Lab other(DB());
  other.NewAS(64811);
  other.Router("s1", 64811);
  const std::string v1 = Peer(other, "s1", "198.18.11.1", 65201);
  const std::string v2 = Peer(other, "s1", "198.18.12.1", 65202);
  RIB(v1, "198.18.11.1", {"198.19.9.0/24", "65201 65000", 100, 0, true});
  RIB(v2, "198.18.12.1", {"198.19.9.0/24", "65202 65000", 300});
  Reply a = Call("POST", "/simulation/evaluate",
                 {{"pi_id", u.pi}, {"mutations", {PeerFailure(u.u4), PeerFailure(v1)}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["bgp_shifts"]["summary"]["affected_prefixes"], 2) << a.raw;
  json s = ShiftOf(a.body, "198.19.9.0/24", v1);
  ASSERT_FALSE(s.is_null()) << a.raw;
  EXPECT_EQ(s["new_peer_id"], v2);
  EXPECT_EQ(s["decision_step"], "local_pref");
  other.Cleanup();
  u.lab->Cleanup();
}

TEST_F(SimulationBGPHTTP, HotPotatoExitMove) {
  // h1 reaches exits e1 (10) and e2 (20); both announce Q1 over iBGP with equal
  // attributes, so h1 leaves by e1 until that link costs 50.
  paths::xdtest::Lab lab(DB());
  const auto& as = lab.NewAS(64812);
  for (const char* r : {"h1", "e1", "e2"}) lab.Router(r, 64812);
  const std::string link = One(
      "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
      "state) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid, 'up') RETURNING id::text",
      Args(lab.ids.at("h1"), lab.ids.at("e1"), as.area));
  lab.Link("h1", "e2", 20);
  const std::string p1 = Peer(lab, "h1", "198.18.21.1", 64812, "ibgp");
  const std::string p2 = Peer(lab, "h1", "198.18.22.1", 64812, "ibgp");
  RIB(p1, "198.18.21.1", {"198.19.20.0/24", "65300", 100, 0, true});
  RIB(p2, "198.18.22.1", {"198.19.20.0/24", "65300", 100});
  RIB(p2, "198.18.22.1", {"198.19.21.0/24", "65300", 100, 0, true});
  auto best = [&](const std::string& prefix, const std::string& nh, const std::string& exit, const std::string& peer) {
    ASSERT_TRUE(DB().Exec(bg,
                          "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, "
                          "as_path, source, device_id, source_peer_id, local_pref) VALUES ($1::uuid, $2::uuid, "
                          "$3::cidr, $4::inet, $5::uuid, '65300', 'loc_rib', $6::uuid, $7::uuid, 100)",
                          Args(as.as, as.rd, prefix, nh, lab.ids.at(exit), lab.ids.at("h1"), peer)));
  };
  best("198.19.20.0/24", "198.18.21.1", "e1", p1);
  best("198.19.21.0/24", "198.18.22.1", "e2", p2);
  Reply a = Call("POST", "/simulation/evaluate",
                 {{"pi_id", as.pi},
                  {"mutations", {{{"type", "cost_change"}, {"link_id", link}, {"new_cost_forward", 50},
                                  {"new_cost_reverse", 50}}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.body["hot_potato_shifts"].size(), 1u) << a.raw;
  EXPECT_EQ(a.body["hot_potato_shifts"][0],
            json({{"device_id", lab.ids.at("h1")},
                  {"old_exit_device", lab.ids.at("e1")},
                  {"new_exit_device", lab.ids.at("e2")},
                  {"old_peer_id", p1},
                  {"new_peer_id", p2},
                  {"prefix_count", 1},
                  {"old_igp_cost", 10},
                  {"new_igp_cost", 20}}));
  // A change that keeps e1 the nearer exit moves nothing.
  Reply b = Call("POST", "/simulation/evaluate",
                 {{"pi_id", as.pi},
                  {"mutations", {{{"type", "cost_change"}, {"link_id", link}, {"new_cost_forward", 15},
                                  {"new_cost_reverse", 15}}}}});
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_FALSE(b.body.contains("hot_potato_shifts")) << b.raw;
  lab.Cleanup();
}

TEST_F(SimulationBGPHTTP, AtAPastInstantWithFullHistory) {
  Upstreams u = MakeUpstreams();
  auto& lab = *u.lab;
  const auto& as = lab.ases.at(64810);
  const Time t = *ParseRFC3339("2026-06-01T00:00:00Z");
  const Time from = t - std::chrono::hours(1), to = t + std::chrono::hours(1);
  // At that instant r1 had U1 and U3 only: U1 carried P2 (U3 the other way, at a lower
  // preference) and P4 (alone).
  lab.SessionHistory("r1", "198.18.1.1", 65101, from, to);
  lab.SessionHistory("r1", "198.18.3.1", 65103, from, to);
  // U1's interval names its session; U3's does not (its row may have gone since).
  ASSERT_TRUE(DB().Exec(bg, "UPDATE bgp_peer_history SET peer_id = $1::uuid WHERE peer_ip = '198.18.1.1'",
                        Args(u.u1)));
  auto hist = [&](const std::string& ip, int64_t peer_as, const std::string& prefix, int lp, bool best) {
    ASSERT_TRUE(DB().Exec(bg,
                          "INSERT INTO bgp_rib_entry_history (as_id, routing_domain_id, device_id, peer_ip, "
                          "address_family, peer_as, peer_type, prefix, next_hop, as_path, as_path_len, local_pref, "
                          "is_best, origin_as, change_hash, valid_from, valid_to) VALUES ($1::uuid, $2::uuid, "
                          "$3::uuid, $4::inet, 'ipv4', $5, 'ebgp', $6::cidr, $4::inet, $7, 2, $8, $9, 65000, 0, $10, $11)",
                          Args(as.as, as.rd, lab.ids.at("r1"), ip, peer_as, prefix,
                               std::to_string(peer_as) + " 65000", lp, best, from, to)));
  };
  hist("198.18.1.1", 65101, "198.19.2.0/24", 100, true);
  hist("198.18.3.1", 65103, "198.19.2.0/24", 80, false);
  hist("198.18.1.1", 65101, "198.19.4.0/24", 100, true);
  const std::string at = "2026-06-01T00:00:00Z";
  Reply a = Call("GET", "/bgp/peers/" + u.u1 + "/impact-summary?at=" + at);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, json({{"prefix_count", 2}, {"surviving_peer_count", 1}, {"unreachable_count", 1}})) << a.raw;
  Reply e = Call("POST", "/simulation/evaluate", {{"pi_id", u.pi}, {"at", at}, {"mutations", {PeerFailure(u.u1)}}});
  ASSERT_EQ(e.status, 200) << e.raw;
  EXPECT_FALSE(e.body.contains("skipped_mutations")) << e.raw;
  json p2 = ShiftOf(e.body, "198.19.2.0/24", u.u1);
  ASSERT_FALSE(p2.is_null()) << e.raw;
  EXPECT_EQ(p2["new_peer_id"], u.u3);
  EXPECT_EQ(p2["decision_step"], "local_pref");
  EXPECT_EQ(ShiftOf(e.body, "198.19.4.0/24", u.u1)["is_unreachable"], true);
  Reply b = Call("POST", "/simulation/failure-assessment", {{"pi_id", u.pi}, {"target", "all_bgp_peers"}, {"at", at}});
  ASSERT_EQ(b.status, 200) << b.raw;
  ASSERT_EQ(b.body["total_entities"], 1) << b.raw;
  EXPECT_EQ(b.body["results"][0]["entity_id"], u.u1);
  EXPECT_EQ(b.body["results"][0]["unreachable_devices"], 1);
  // Without its ID in history U1 is still known by router and address: its own paths
  // never survive its failure.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE bgp_peer_history SET peer_id = NULL WHERE peer_ip = '198.18.1.1'", Args()));
  Reply c = Call("POST", "/simulation/failure-assessment", {{"pi_id", u.pi}, {"target", "all_bgp_peers"}, {"at", at}});
  ASSERT_EQ(c.status, 200) << c.raw;
  ASSERT_EQ(c.body["total_entities"], 1) << c.raw;
  EXPECT_EQ(c.body["results"][0]["entity_label"], "198.18.1.1 (AS 65101)");
  EXPECT_EQ(c.body["results"][0]["unreachable_devices"], 1);
  u.lab->Cleanup();
}

TEST_F(SimulationBGPHTTP, FailureAssessment) {
  Upstreams u = MakeUpstreams();
  auto assess = [&](json body, const std::string* token = nullptr) {
    return Call("POST", "/simulation/failure-assessment", body, token);
  };
  auto labels = [&](const json& row) {
    std::vector<std::string> out;
    for (const auto& l : row.value("unreachable_device_labels", json::array())) out.push_back(l);
    return out;
  };
  // r1 - r2 - r3 = r4: the doubled pair never counts; r2-r3 splits two and two
  // (the destination's side is reported).
  Reply links = assess({{"pi_id", u.pi}, {"target", "all_links"}});
  ASSERT_EQ(links.status, 200) << links.raw;
  EXPECT_EQ(links.body["target"], "all_links");
  ASSERT_EQ(links.body["total_entities"], 2) << links.raw;
  EXPECT_EQ(links.body["results"][0]["entity_id"], u.link.at("r2-r3"));
  EXPECT_EQ(links.body["results"][0]["entity_label"], "r2 <-> r3");
  EXPECT_EQ(labels(links.body["results"][0]), (std::vector<std::string>{"r3", "r4"}));
  EXPECT_EQ(links.body["results"][1]["entity_id"], u.link.at("r1-r2"));
  EXPECT_EQ(labels(links.body["results"][1]), std::vector<std::string>{"r1"});
  EXPECT_TRUE(links.body["computation_time_ms"].is_number());

  Reply nodes = assess({{"pi_id", u.pi}, {"target", "all_nodes"}});
  ASSERT_EQ(nodes.status, 200) << nodes.raw;
  std::map<std::string, int> cut;
  for (const auto& r : nodes.body["results"]) cut[r["entity_label"]] = r["unreachable_devices"];
  EXPECT_EQ(cut, (std::map<std::string, int>{{"r2", 1}, {"r3", 1}})) << nodes.raw;

  // On a network already without r1-r2 (r1 detached), r2-r3 cuts off r2 alone.
  Reply changed = assess({{"pi_id", u.pi},
                          {"target", "all_links"},
                          {"mutations", {{{"type", "link_failure"}, {"link_id", u.link.at("r1-r2")}}}}});
  ASSERT_EQ(changed.status, 200) << changed.raw;
  ASSERT_EQ(changed.body["total_entities"], 1) << changed.raw;
  EXPECT_EQ(changed.body["results"][0]["unreachable_devices"], 1);

  // BGP peers: one row per peer whose loss leaves prefixes without a path, equal to
  // the peer's impact summary.
  Reply peers = assess({{"pi_id", u.pi}, {"target", "all_bgp_peers"}, {"include_traffic", true}});
  ASSERT_EQ(peers.status, 200) << peers.raw;
  ASSERT_EQ(peers.body["total_entities"], 1) << peers.raw;
  EXPECT_EQ(peers.body["results"][0]["entity_id"], u.u1);
  EXPECT_EQ(peers.body["results"][0]["entity_label"], "198.18.1.1 (AS 65101)");
  EXPECT_EQ(peers.body["results"][0]["unreachable_devices"],
            Call("GET", "/bgp/peers/" + u.u1 + "/impact-summary").body["unreachable_count"]);
  EXPECT_FALSE(peers.body["results"][0].contains("unreachable_device_labels"));
  Reply past = assess({{"pi_id", u.pi}, {"target", "all_bgp_peers"}, {"at", "2020-01-01T00:00:00Z"}});
  ASSERT_EQ(past.status, 200) << past.raw;
  EXPECT_EQ(past.body["total_entities"], 0);
  EXPECT_EQ(past.body["results"], json::array());
  EXPECT_EQ(past.body["notice"],
            "Batch BGP peer-failure assessment is not evaluated at this time — no full-RIB history "
            "(history_mode='full') recorded for the scope.");

  const std::string nobody = "7b0c5a52-0000-4000-8000-000000000000";
  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {json::array({1}), 400, "invalid request body"},
      {{{"target", "all_links"}}, 400, "pi_id is required"},
      {{{"pi_id", u.pi}, {"target", "everything"}}, 400,
       R"(target must be "all_links", "all_nodes", or "all_bgp_peers")"},
      {{{"pi_id", u.pi}, {"target", "all_bgp_peers"}, {"mutations", {{{"type", "link_failure"}}}}}, 400, ""},
      {{{"pi_id", u.pi}, {"target", "all_links"}, {"at", "soon"}}, 400,
       "invalid 'at' field: must be RFC 3339 timestamp"},
      {{{"pi_id", nobody}, {"target", "all_links"}}, 404, "protocol instance has no areas"},
      {{{"pi_id", nobody}, {"target", "all_bgp_peers"}}, 404, "protocol instance not found"},
      {{{"pi_id", "not-an-id"}, {"target", "all_bgp_peers"}}, 404, "protocol instance not found"},
  };
  for (const auto& c : cases) {
    Reply r = assess(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.body.dump();
    }
  }
  // A shared-risk group that cannot be read, or a peer simulation that fails, answers
  // 500 instead of a ranking of the unchanged network or a ranking without the peer.
  const std::string group = One("INSERT INTO srlg (network_id, name) VALUES ($1::uuid, 'duct') RETURNING id::text",
                                Args(u.lab->ases.at(64810).network));
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE srlg_member RENAME TO srlg_member_away", Args()));
  Reply broken = assess({{"pi_id", u.pi}, {"target", "all_links"}, {"mutations", {{{"type", "srlg"}, {"srlg_id", group}}}}});
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE srlg_member_away RENAME TO srlg_member", Args()));
  EXPECT_EQ(broken.status, 500) << broken.raw;
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE bgp_rib_entry RENAME TO bgp_rib_entry_away", Args()));
  Reply no_rib = assess({{"pi_id", u.pi}, {"target", "all_bgp_peers"}});
  ASSERT_TRUE(DB().Exec(bg, "ALTER TABLE bgp_rib_entry_away RENAME TO bgp_rib_entry", Args()));
  EXPECT_EQ(no_rib.status, 500) << no_rib.raw;
  EXPECT_EQ(no_rib.Message(), "internal server error");

  EXPECT_EQ(assess({{"pi_id", u.pi}, {"target", "all_links"}}, &s_->operator_token).status, 403);
  EXPECT_EQ(assess({{"pi_id", u.pi}, {"target", "all_links"}}, &s_->engineer_token).status, 200);
  u.lab->Cleanup();
}

// Over a table whose prefixes the planner has quantiles of, the re-selection walks
// ranges of them side by side: the same shifts as one walk, each with the peers of the
// first prefix in prefix order that made it.
TEST_F(SimulationBGPHTTP, HotPotatoShiftsAreTheSameOverRangesOfPrefixes) {
  paths::xdtest::Lab lab(DB());
  const auto& as = lab.NewAS(64813);
  for (const char* r : {"h1", "e1", "e2"}) lab.Router(r, 64813);
  const std::string link = One(
      "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
      "state) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid, 'up') RETURNING id::text",
      Args(lab.ids.at("h1"), lab.ids.at("e1"), as.area));
  lab.Link("h1", "e2", 20);
  const std::string p1 = Peer(lab, "h1", "198.18.21.1", 64813, "ibgp");
  const std::string p2 = Peer(lab, "h1", "198.18.22.1", 64813, "ibgp");
  const std::string p3 = Peer(lab, "h1", "198.18.23.1", 64813, "ibgp");
  // 600 prefixes by e1 (p1, best), each also heard by e2: over p2 for even rows, p3 for
  // odd ones; and one prefix best by e2 over each of p2 and p3, which names their next
  // hops.
  constexpr int kRows = 600;
  const std::string pfx = "('100.' || (64 + g / 256)::text || '.' || (g % 256)::text || '.0/24')::cidr";
  auto rib = [&](const std::string& peer, const std::string& nh, const std::string& where, bool is_best) {
    ASSERT_TRUE(DB().Exec(bg,
                          "INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, "
                          "local_pref, med, is_best, origin_as) SELECT $1::uuid, " + pfx +
                              ", $2::inet, '65300', 1, 'igp', 100, 0, $3, 65000 FROM generate_series(0, " +
                              std::to_string(kRows + 1) + ") g WHERE " + where,
                          Args(peer, nh, is_best)));
  };
  rib(p1, "198.18.21.1", "g < " + std::to_string(kRows), true);
  rib(p2, "198.18.22.1", "g % 2 = 0", false);
  rib(p3, "198.18.23.1", "g % 2 = 1", false);
  ASSERT_TRUE(DB().Exec(bg,
                        "UPDATE bgp_rib_entry SET is_best = true WHERE peer_id = ANY($1::uuid[]) "
                        "AND prefix >= '100.66.88.0/24'::cidr",
                        Args(std::vector<std::string>{p2, p3})));
  ASSERT_TRUE(DB().Exec(
      bg,
      "INSERT INTO bgp_best_path (as_id, routing_domain_id, prefix, next_hop, next_hop_device_id, as_path, source, "
      "device_id, source_peer_id, local_pref) SELECT $1::uuid, $2::uuid, " + pfx +
          ", CASE WHEN g < $7 THEN '198.18.21.1' WHEN g % 2 = 0 THEN '198.18.22.1' ELSE '198.18.23.1' END::inet, "
          "CASE WHEN g < $7 THEN $3 ELSE $4 END::uuid, '65300', 'loc_rib', $5::uuid, "
          "CASE WHEN g < $7 THEN $6 WHEN g % 2 = 0 THEN $8 ELSE $9 END::uuid, 100 "
          "FROM generate_series(0, $7 + 1) g",
      Args(as.as, as.rd, lab.ids.at("e1"), lab.ids.at("e2"), lab.ids.at("h1"), p1, int64_t{kRows}, p2, p3)));
  auto evaluate = [&] {
    Reply a = Call("POST", "/simulation/evaluate",
                   {{"pi_id", as.pi},
                    {"mutations", {{{"type", "cost_change"}, {"link_id", link}, {"new_cost_forward", 50},
                                    {"new_cost_reverse", 50}}}}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("hot_potato_shifts", json::array());
  };
  const json want = json::array({json({{"device_id", lab.ids.at("h1")},
                                       {"old_exit_device", lab.ids.at("e1")},
                                       {"new_exit_device", lab.ids.at("e2")},
                                       {"old_peer_id", p1},
                                       {"new_peer_id", p2},
                                       {"prefix_count", kRows},
                                       {"old_igp_cost", 10},
                                       {"new_igp_cost", 20}})});
  EXPECT_EQ(evaluate(), want);
  ASSERT_TRUE(DB().Exec(bg, "ANALYZE bgp_best_path"));
  EXPECT_GE(std::stoi(One("SELECT coalesce(array_length(histogram_bounds::text::cidr[], 1), 0)::text FROM pg_stats "
                          "WHERE tablename = 'bgp_best_path' AND attname = 'prefix' "
                          "AND schemaname = current_schema()")),
            10);
  EXPECT_EQ(evaluate(), want);
  lab.Cleanup();
}

}  // namespace
}  // namespace lantix::api
