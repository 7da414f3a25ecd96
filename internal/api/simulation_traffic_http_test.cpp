// The traffic side of the what-if engine over real HTTP on a migrated PostgreSQL:
// the estimate of a link failure on a square of seeded utilisation rows, a cost
// change, the traffic a failed BGP session moves to the interface of the peer that
// takes over, the peers sharing one interface, and the congestion report.
#include <set>

#include "internal/api/admin_http_fixture.h"
#include "internal/paths/crossdomain_test_support.h"
#include "internal/whatif/bgp_traffic.h"

namespace lantix::api {
namespace {

using store::postgres::Args;

class SimulationTrafficHTTP : public AdminHTTP {
 protected:
  static void Exec(const std::string& sql, const Args& args) {
    auto r = DB().Exec(bg, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // An interface of `dev` with its speed and, when `util` is given, its latest
  // counters.
  static std::string Iface(paths::xdtest::Lab& lab, const std::string& dev, const std::string& ip, int speed,
                           std::optional<double> util = std::nullopt, double in_bps = 0, double out_bps = 0,
                           const std::string& name = "") {
    static int if_index = 0;
    const int idx = ++if_index;
    std::string id = One(
        "INSERT INTO interface (device_id, area_id, ip_address, mask, speed_mbps, if_index, if_name) "
        "VALUES ($1::uuid, $2::uuid, $3::inet, '255.255.255.0', NULLIF($4, 0), $5, NULLIF($6, '')) RETURNING id::text",
        Args(lab.ids.at(dev), lab.ases.at(lab.asOf.at(dev)).area, ip, speed, idx, name));
    if (util)
      Exec("INSERT INTO interface_stats_latest (interface_id, device_id, if_index, speed_mbps, in_rate_bps, "
           "out_rate_bps, utilization_pct) VALUES ($1::uuid, $2::uuid, $3, NULLIF($4, 0), $5, $6, $7)",
           Args(id, lab.ids.at(dev), idx, speed, in_bps, out_bps, *util));
    return id;
  }

  // r1 - r2 - r3 - r4 - r1, every link at cost 10, 1000 Mbit/s at each end and
  // `util` percent measured on it.
  struct Square {
    std::unique_ptr<paths::xdtest::Lab> lab;
    std::string pi;
    std::map<std::string, std::string> link;
  };
  Square MakeSquare(uint32_t asn, double util) {
    Square s;
    s.lab = std::make_unique<paths::xdtest::Lab>(DB());
    auto& lab = *s.lab;
    s.pi = lab.NewAS(asn).pi;
    for (const char* r : {"r1", "r2", "r3", "r4"}) lab.Router(r, asn);
    int net = 0;
    auto add = [&](const std::string& a, const std::string& b) {
      ++net;
      const std::string ia = Iface(lab, a, fmt::format("10.59.{}.1", net), 1000, util);
      const std::string ib = Iface(lab, b, fmt::format("10.59.{}.2", net), 1000, util);
      s.link[a + "-" + b] = One(
          "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, "
          "destination_interface_id, cost_forward, cost_reverse, link_type, area_id, state) VALUES ($1::uuid, "
          "$2::uuid, $3::uuid, $4::uuid, 10, 10, 'point-to-point', $5::uuid, 'up') RETURNING id::text",
          Args(lab.ids.at(a), lab.ids.at(b), ia, ib, lab.ases.at(asn).area));
    };
    add("r1", "r2");
    add("r2", "r3");
    add("r3", "r4");
    add("r4", "r1");
    return s;
  }

  static std::map<std::string, json> Rows(const json& body) {
    std::map<std::string, json> out;
    for (const auto& r : body["traffic_shifts"]) out[r["link_id"]] = r;
    return out;
  }
};

// Each router weighs 100 Mbit/s, each pair 25, each link's base load 50, so the failed
// r1-r2 link's 100 Mbit/s calibrate a factor of 2: the pairs (r1, r2), (r1, r3) and
// (r2, r4) crossed it and move 50 Mbit/s each. After the failure (r1, r2) takes
// r1-r4-r3-r2, (r1, r3) the r4 side only, (r2, r4) the r3 side only: r3-r4 gains 100,
// r4-r1 and r2-r3 50 each.
TEST_F(SimulationTrafficHTTP, LinkFailureOnTheSquare) {
  Square s = MakeSquare(64901, 10);
  json body = {{"pi_id", s.pi},
               {"compute", {"traffic_estimate"}},
               {"mutations", {{{"type", "link_failure"}, {"link_id", s.link["r1-r2"]}}}}};
  Reply r = Call("POST", "/simulation/evaluate", body);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["traffic_shifts"].size(), 4u) << r.raw;
  struct Want {
    std::string link;
    double before, after, delta;
    bool failed;
  } wants[] = {{"r3-r4", 10, 20, 10, false},
               {"r4-r1", 10, 15, 5, false},
               {"r2-r3", 10, 15, 5, false},
               {"r1-r2", 10, 0, -10, true}};
  auto rows = Rows(r.body);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.link);
    const json& row = rows[s.link[w.link]];
    EXPECT_DOUBLE_EQ(row["before_utilization_pct"].get<double>(), w.before);
    EXPECT_DOUBLE_EQ(row["after_utilization_pct"].get<double>(), w.after);
    EXPECT_DOUBLE_EQ(row["delta_pct"].get<double>(), w.delta);
    EXPECT_EQ(row["is_failed"], w.failed);
    EXPECT_EQ(row["capacity_mbps"], 1000);
    EXPECT_EQ(row["congestion_risk"], "ok");
    EXPECT_FALSE(row.contains("bgp_delta_bps"));
  }
  EXPECT_EQ(r.body["traffic_shifts"][0]["link_id"], s.link["r3-r4"]);
  EXPECT_EQ(r.body["traffic_shifts"][3]["link_id"], s.link["r1-r2"]);
  EXPECT_DOUBLE_EQ(rows[s.link["r3-r4"]]["after_bps"].get<double>(), 200e6);
  EXPECT_EQ(rows[s.link["r3-r4"]]["source_label"], "r3");

  // At 45 % the same moves take r3-r4 to 90 %: a warning; the failed row stays "ok".
  Square hot = MakeSquare(64902, 45);
  body["pi_id"] = hot.pi;
  body["mutations"][0]["link_id"] = hot.link["r1-r2"];
  Reply h = Call("POST", "/simulation/evaluate", body);
  ASSERT_EQ(h.status, 200) << h.raw;
  auto hrows = Rows(h.body);
  EXPECT_DOUBLE_EQ(hrows[hot.link["r3-r4"]]["after_utilization_pct"].get<double>(), 90);
  EXPECT_EQ(hrows[hot.link["r3-r4"]]["congestion_risk"], "warning");
  EXPECT_EQ(hrows[hot.link["r1-r2"]]["congestion_risk"], "ok");

  // Without "traffic_estimate" there is no traffic key; a bad profile is refused.
  body.erase("compute");
  Reply none = Call("POST", "/simulation/evaluate", body);
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_FALSE(none.body.contains("traffic_shifts"));
  body["traffic_profile"] = "busiest";
  Reply bad = Call("POST", "/simulation/evaluate", body);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Message(), "invalid traffic_profile: must be 'current', 'average', or 'peak'");
  s.lab->Cleanup();
  hot.lab->Cleanup();
}

// A forward-only change makes r1 -> r2 dear; r2 -> r1 keeps its cost. Each pair is
// estimated from its smaller device ID to its larger, so which pairs move depends on
// how the IDs sort: r1 -> r2 goes round by r4 and r3, r1 -> r3 leaves the r2 side,
// r4 -> r2 leaves the r1 side, and their reverses (over r2 -> r1) keep their ways.
// Every moving pair's scaled demand of 50 Mbit/s is capped at 5 % of the 400 total.
TEST_F(SimulationTrafficHTTP, ForwardOnlyCostChange) {
  Square s = MakeSquare(64903, 10);
  Reply r = Call("POST", "/simulation/evaluate",
                 {{"pi_id", s.pi},
                  {"compute", {"traffic_estimate"}},
                  {"mutations", {{{"type", "cost_change"}, {"link_id", s.link["r1-r2"]}, {"new_cost_forward", 50}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  auto id = [&](const char* d) { return s.lab->ids.at(d); };
  std::map<std::string, double> moved;  // Mbit/s per link
  auto move = [&](std::initializer_list<std::pair<const char*, double>> m) {
    for (const auto& [l, d] : m) moved[l] += d;
  };
  if (id("r1") < id("r2")) move({{"r1-r2", -20}, {"r4-r1", 20}, {"r3-r4", 20}, {"r2-r3", 20}});
  if (id("r1") < id("r3")) move({{"r1-r2", -10}, {"r2-r3", -10}, {"r4-r1", 10}, {"r3-r4", 10}});
  if (id("r4") < id("r2")) move({{"r4-r1", -10}, {"r1-r2", -10}, {"r3-r4", 10}, {"r2-r3", 10}});
  std::map<std::string, double> want;  // points of 1000 Mbit/s
  for (const auto& [l, d] : moved)
    if (d != 0) want[s.link[l]] = d / 10;
  std::map<std::string, double> got;
  if (r.body.contains("traffic_shifts"))
    for (const auto& row : r.body["traffic_shifts"]) got[row["link_id"]] = row["delta_pct"];
  EXPECT_EQ(got, want) << r.raw;

  // Both directions: every pair of the three moves, whatever the order of the IDs.
  Reply both = Call("POST", "/simulation/evaluate",
                    {{"pi_id", s.pi},
                     {"compute", {"traffic_estimate"}},
                     {"mutations",
                      {{{"type", "cost_change"}, {"link_id", s.link["r1-r2"]}, {"new_cost_forward", 50},
                        {"new_cost_reverse", 50}}}}});
  ASSERT_EQ(both.status, 200) << both.raw;
  auto rows = Rows(both.body);
  const std::map<std::string, double> sym{{"r1-r2", -4}, {"r2-r3", 2}, {"r3-r4", 4}, {"r4-r1", 2}};
  for (const auto& [l, d] : sym) EXPECT_DOUBLE_EQ(rows[s.link[l]]["delta_pct"].get<double>(), d) << l;
  s.lab->Cleanup();
}

// r1 of AS 64910 has two upstreams: U1 (198.18.1.1) over an interface that carries
// 400 + 600 Mbit/s and U2 (198.18.2.1) over one that carries 200. U1 is best for ten
// prefixes; six of them have a second path over U2, four have none. Failing U1 moves (10 - 4) / 10 of its
// 1 Gbit/s, 600 Mbit/s, of which U2 takes its six prefixes' share: 360 Mbit/s on its
// interface.
TEST_F(SimulationTrafficHTTP, PeerFailureMovesTrafficToTheNewPeer) {
  auto lab = std::make_unique<paths::xdtest::Lab>(DB());
  const std::string pi = lab->NewAS(64910).pi;
  lab->Router("r1", 64910);
  lab->Router("r2", 64910);
  const std::string i1 = Iface(*lab, "r1", "10.91.1.2", 10000, 10, 400e6, 600e6);
  const std::string i2 = Iface(*lab, "r1", "10.91.2.2", 1000, 20, 100e6, 100e6);
  const std::string ia = Iface(*lab, "r1", "10.91.9.1", 10000, 5);
  const std::string ib = Iface(*lab, "r2", "10.91.9.2", 10000, 5);
  const std::string link = One(
      "INSERT INTO link (source_device_id, destination_device_id, source_interface_id, destination_interface_id, "
      "cost_forward, cost_reverse, link_type, area_id, state) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, 10, "
      "10, 'point-to-point', $5::uuid, 'up') RETURNING id::text",
      Args(lab->ids.at("r1"), lab->ids.at("r2"), ia, ib, lab->ases.at(64910).area));
  auto peer = [&](const std::string& dev, const std::string& ip, const std::string& local, int64_t as, int count) {
    return One(
        "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, peer_type, state, source, "
        "address_family, prefixes_received) VALUES ($1::uuid, $2::uuid, $3::inet, $4, $5::inet, 'ebgp', 'up', "
        "'bmp', 'ipv4', $6) RETURNING id::text",
        Args(lab->ids.at(dev), lab->ases.at(64910).as, ip, as, local, count));
  };
  const std::string u1 = peer("r1", "198.18.1.1", "10.91.1.2", 65101, 10);
  const std::string u2 = peer("r1", "198.18.2.1", "10.91.2.2", 65102, 6);
  for (int p = 0; p < 10; ++p) {
    const std::string prefix = fmt::format("198.19.{}.0/24", p);
    Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, med, "
         "is_best, origin_as) VALUES ($1::uuid, $2::cidr, '198.18.1.1', '65101 65000', 2, 'igp', 100, 0, true, 65000)",
         Args(u1, prefix));
    if (p < 6)
      Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, med, "
           "is_best, origin_as) VALUES ($1::uuid, $2::cidr, '198.18.2.1', '65102 65000', 2, 'igp', 90, 0, false, "
           "65000)",
           Args(u2, prefix));
  }
  Reply r = Call("POST", "/simulation/evaluate",
                 {{"pi_id", pi},
                  {"compute", {"traffic_estimate"}},
                  {"mutations", {{{"type", "peer_failure"}, {"peer_id", u1}}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& sum = r.body["bgp_shifts"]["summary"];
  ASSERT_EQ(sum["affected_prefixes"], 10) << r.raw;
  ASSERT_EQ(sum["unreachable_count"], 4);
  ASSERT_EQ(sum["transitions"].size(), 1u);
  EXPECT_EQ(sum["transitions"][0]["mapping_method"], "exact");
  auto rows = Rows(r.body);
  ASSERT_TRUE(rows.contains(i2)) << r.raw;
  const json& peering = rows[i2];
  EXPECT_DOUBLE_EQ(peering["bgp_delta_bps"].get<double>(), 360e6);
  EXPECT_DOUBLE_EQ(peering["before_bps"].get<double>(), 200e6);
  EXPECT_DOUBLE_EQ(peering["after_bps"].get<double>(), 560e6);
  EXPECT_EQ(peering["dest_label"], "AS65102 198.18.2.1 (eBGP)");
  EXPECT_EQ(peering["source_device_id"], lab->ids.at("r1"));
  EXPECT_EQ(peering["source_label"], "r1");
  EXPECT_DOUBLE_EQ(peering["after_utilization_pct"].get<double>(), 56);
  // Every router sends an equal share of the egress: r1 is both the old and the new
  // exit, so only r2's share crosses the link, 300 Mbit/s more to U2 and 500 less to
  // U1.
  ASSERT_TRUE(rows.contains(link)) << r.raw;
  EXPECT_DOUBLE_EQ(rows[link]["bgp_delta_bps"].get<double>(), -200e6);
  EXPECT_DOUBLE_EQ(rows[link]["before_bps"].get<double>(), 500e6);

  // A second AS enters the scope through a failed link of its own area: its sessions
  // are read under it. Its W1 (500 Mbit/s) fails too and W2 takes two of its three
  // prefixes: (13 - 5) / 13 of 1.5 Gbit/s move, 6/13 of that to U2 and 2/13 to W2,
  // each peer found on its own interface.
  auto lab2 = std::make_unique<paths::xdtest::Lab>(DB());
  lab2->NewAS(64911);
  lab2->Router("s1", 64911);
  lab2->Router("s2", 64911);
  const std::string w1i = Iface(*lab2, "s1", "10.91.5.2", 1000, 50, 300e6, 200e6);
  const std::string w2i = Iface(*lab2, "s1", "10.91.6.2", 1000, 10, 50e6, 50e6);
  const std::string far = One(
      "INSERT INTO link (source_device_id, destination_device_id, cost_forward, cost_reverse, link_type, area_id, "
      "state) VALUES ($1::uuid, $2::uuid, 10, 10, 'point-to-point', $3::uuid, 'up') RETURNING id::text",
      Args(lab2->ids.at("s1"), lab2->ids.at("s2"), lab2->ases.at(64911).area));
  auto peer2 = [&](const std::string& ip, const std::string& local, int64_t as) {
    return One(
        "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, peer_type, state, source, "
        "address_family, prefixes_received) VALUES ($1::uuid, $2::uuid, $3::inet, $4, $5::inet, 'ebgp', 'up', "
        "'bmp', 'ipv4', 2) RETURNING id::text",
        Args(lab2->ids.at("s1"), lab2->ases.at(64911).as, ip, as, local));
  };
  const std::string w1 = peer2("198.18.5.1", "10.91.5.2", 65201);
  const std::string w2 = peer2("198.18.6.1", "10.91.6.2", 65202);
  for (int p = 0; p < 3; ++p) {
    const std::string prefix = fmt::format("198.20.{}.0/24", p);
    Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, med, "
         "is_best, origin_as) VALUES ($1::uuid, $2::cidr, '198.18.5.1', '65201 65000', 2, 'igp', 100, 0, true, 65000)",
         Args(w1, prefix));
    if (p < 2)
      Exec("INSERT INTO bgp_rib_entry (peer_id, prefix, next_hop, as_path, as_path_len, origin, local_pref, med, "
         "is_best, origin_as) VALUES ($1::uuid, $2::cidr, '198.18.6.1', '65202 65000', 2, 'igp', 90, 0, false, 65000)",
         Args(w2, prefix));
  }
  Reply two = Call("POST", "/simulation/evaluate",
                   {{"pi_id", pi},
                    {"compute", {"traffic_estimate"}},
                    {"mutations",
                     {{{"type", "peer_failure"}, {"peer_id", u1}},
                      {{"type", "peer_failure"}, {"peer_id", w1}},
                      {{"type", "link_failure"}, {"link_id", far}}}}});
  ASSERT_EQ(two.status, 200) << two.raw;
  const json& sum2 = two.body["bgp_shifts"]["summary"];
  ASSERT_EQ(sum2["affected_prefixes"], 13) << two.raw;
  ASSERT_EQ(sum2["transitions"].size(), 2u);
  for (const auto& t : sum2["transitions"]) EXPECT_EQ(t["mapping_method"], "exact") << t;
  auto rows2 = Rows(two.body);
  ASSERT_TRUE(rows2.contains(i2) && rows2.contains(w2i)) << two.raw;
  const double moved = 8 * 1.5e9 / 13;
  EXPECT_NEAR(rows2[i2]["bgp_delta_bps"].get<double>(), 6 * moved / 13, 1);
  EXPECT_NEAR(rows2[w2i]["bgp_delta_bps"].get<double>(), 2 * moved / 13, 1);
  EXPECT_EQ(rows2[w2i]["dest_label"], "AS65202 198.18.6.1 (eBGP)");
  lab2->Cleanup();
  lab->Cleanup();
}

// Two sessions over one interface with 300 and 100 received prefixes split its rates
// 3 : 1; with no counts they split evenly; a session without a local address, or whose
// address no interface holds, is weighed by its prefixes only.
TEST_F(SimulationTrafficHTTP, PeersSharingAnInterface) {
  auto lab = std::make_unique<paths::xdtest::Lab>(DB());
  lab->NewAS(64920);
  lab->Router("r1", 64920);
  const std::string ifc = Iface(*lab, "r1", "10.92.1.1", 0, 50, 800e6, 400e6);
  Exec("UPDATE interface_stats_latest SET speed_mbps = 2500 WHERE interface_id = $1::uuid", Args(ifc));
  auto session = [&](const std::string& local, std::optional<int> count) {
    store::BGPPeer p;
    p.ID = "p-" + local + std::to_string(count.value_or(-1));
    p.DeviceID = lab->ids.at("r1");
    p.LocalIP = local;
    if (count) p.PrefixesReceived = *count;
    return p;
  };
  auto infos = whatif::ResolvePeerTrafficBatch(bg, DB(), {session("10.92.1.1", 300), session("10.92.1.7", 100),
                                                         session("", 5), session("10.93.0.1", 5)});
  ASSERT_TRUE(infos) << infos.error().message();
  ASSERT_EQ(infos->size(), 4u);
  const auto& a = (*infos)[0];
  const auto& b = (*infos)[1];
  EXPECT_EQ(a.InterfaceID, ifc);
  EXPECT_EQ(a.MappingMethod, "exact");
  EXPECT_EQ(b.MappingMethod, "subnet");
  EXPECT_TRUE(a.IsShared && b.IsShared);
  EXPECT_DOUBLE_EQ(a.InBps, 600e6);
  EXPECT_DOUBLE_EQ(a.OutBps, 300e6);
  EXPECT_DOUBLE_EQ(b.InBps, 200e6);
  EXPECT_DOUBLE_EQ(b.OutBps, 100e6);
  EXPECT_EQ(a.CapacityMbps, 2500);  // the statistics' speed when the interface has none
  for (size_t k : {2u, 3u}) {
    EXPECT_TRUE((*infos)[k].IsUnmappable) << k;
    EXPECT_EQ((*infos)[k].MappingMethod, "prefix_count_fallback");
    EXPECT_EQ((*infos)[k].InBps, 0);
  }
  auto even = whatif::ResolvePeerTrafficBatch(bg, DB(), {session("10.92.1.1", std::nullopt),
                                                        session("10.92.1.9", std::nullopt)});
  ASSERT_TRUE(even);
  EXPECT_DOUBLE_EQ((*even)[0].InBps, 400e6);
  EXPECT_DOUBLE_EQ((*even)[1].OutBps, 200e6);
  lab->Cleanup();
}

// Hourly rows of three interfaces: e0 of r1 peaks at 92 % in the last hours after a
// quiet hour five days ago (rising), e1 of r1 at 85 % two days ago only, e0 of r2
// never above 50 %.
TEST_F(SimulationTrafficHTTP, CongestionReport) {
  auto lab = std::make_unique<paths::xdtest::Lab>(DB());
  lab->NewAS(64930);
  lab->Router("r1", 64930);
  lab->Router("r2", 64930);
  const std::string area = lab->ases.at(64930).area;
  const std::string a0 = Iface(*lab, "r1", "10.93.1.1", 1000, std::nullopt, 0, 0, "e0");
  const std::string a1 = Iface(*lab, "r1", "10.93.2.1", 1000, std::nullopt, 0, 0, "e1");
  const std::string b0 = Iface(*lab, "r2", "10.93.3.1", 0, std::nullopt, 0, 0, "e0");
  auto bucket = [&](const std::string& ifc, const std::string& dev, int hours_ago, double max, double avg) {
    Exec("INSERT INTO utilization_history (interface_id, device_id, bucket_time, max_util, avg_util, samples) "
         "VALUES ($1::uuid, $2::uuid, date_trunc('hour', NOW()) - make_interval(hours => $3), $4, $5, 1)",
         Args(ifc, lab->ids.at(dev), hours_ago, max, avg));
  };
  for (int h = 1; h <= 6; ++h) bucket(a0, "r1", h, h <= 3 ? 92 : 40, h <= 3 ? 70 : 20);
  bucket(a0, "r1", 120, 30, 10);
  bucket(a1, "r1", 48, 85, 60);
  bucket(b0, "r2", 2, 50, 30);
  struct Case {
    std::string query;
    double threshold;
    std::string period;
    std::vector<std::string> hot;  // interface IDs in order
    int checked;
  } cases[] = {
      {"", 80, "7d", {a0, a1}, 3},
      {"&threshold=0", 80, "7d", {a0, a1}, 3},
      {"&threshold=-5", 80, "7d", {a0, a1}, 3},
      {"&threshold=101", 80, "7d", {a0, a1}, 3},
      {"&threshold=lots", 80, "7d", {a0, a1}, 3},
      {"&threshold=100", 100, "7d", {}, 3},
      {"&threshold=45.5", 45.5, "7d", {a0, a1, b0}, 3},
      {"&period=24h", 80, "24h", {a0}, 2},
      {"&period=1d", 80, "24h", {a0}, 2},  // not understood: the day used is echoed
      {"&period=2w", 80, "24h", {a0}, 2},
      {"&period=30d&threshold=90", 90, "30d", {a0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Call("GET", "/reports/congestion?area_id=" + area + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> got;
    for (const auto& h : r.body["hotspots"]) got.push_back(h["interface_id"]);
    EXPECT_EQ(got, c.hot);
    EXPECT_DOUBLE_EQ(r.body["summary"]["threshold"].get<double>(), c.threshold);
    EXPECT_EQ(r.body["summary"]["period"], c.period);
    EXPECT_EQ(r.body["summary"]["interfaces_checked"], c.checked);
    EXPECT_EQ(r.body["summary"]["above_threshold"], c.hot.size());
  }
  Reply r = Call("GET", "/reports/congestion?area_id=" + area);
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& top = r.body["hotspots"][0];
  EXPECT_EQ(top["hostname"], "r1");
  EXPECT_EQ(top["router_id"], lab->rids.at("r1"));
  EXPECT_EQ(top["if_name"], "e0");
  EXPECT_EQ(top["speed_mbps"], 1000);
  EXPECT_DOUBLE_EQ(top["max_utilization"].get<double>(), 92);
  EXPECT_DOUBLE_EQ(top["avg_utilization"].get<double>(), 40);
  EXPECT_EQ(top["hours_above_threshold"], 3);
  EXPECT_EQ(top["total_hours"], 7);
  EXPECT_EQ(top["trend"], "increasing");
  ASSERT_EQ(top["history"].size(), 7u);
  const std::string first = top["history"][0]["bucket_time"];
  EXPECT_EQ(first.back(), 'Z') << first;
  EXPECT_DOUBLE_EQ(top["history"][0]["max_util"].get<double>(), 30);
  EXPECT_LT(first, top["history"][6]["bucket_time"].get<std::string>());
  EXPECT_DOUBLE_EQ(top["history"][6]["max_util"].get<double>(), 92);

  Reply noscope = Call("GET", "/reports/congestion");
  EXPECT_EQ(noscope.status, 400) << noscope.raw;
  // An instance without areas: an empty report whose period is empty.
  const std::string bare = One(
      "INSERT INTO protocol_instance (routing_domain_id, protocol, process_id, address_family) "
      "VALUES ($1::uuid, 'ospfv2', '59', 'ipv4') RETURNING id::text",
      Args(lab->ases.at(64930).rd));
  Reply empty = Call("GET", "/reports/congestion?pi_id=" + bare + "&period=30d");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, json({{"hotspots", json::array()},
                              {"summary",
                               {{"interfaces_checked", 0},
                                {"above_threshold", 0},
                                {"threshold", 80.0},
                                {"period", ""}}}}))
      << empty.raw;
  lab->Cleanup();
}

}  // namespace
}  // namespace lantix::api
