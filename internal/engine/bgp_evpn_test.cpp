// The engine's EVPN processing: the MAC/IP count aggregator, the mobility tracker and
// its gates on their own, then route batches, peer loss and the flush against real
// PostgreSQL and nats-server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_support.h"
#include "internal/store/postgres/bgp_test_support.h"

namespace lantix::engine {
namespace {

using store::postgres::Args;
using testing::Eventually;
using testing::SubjectRecorder;

bus::EVPNRouteUpdate MACRoute(std::string mac, std::string rd, std::vector<std::string> rts, uint32_t seq = 0,
                              std::string esi = "") {
  bus::EVPNRouteUpdate r;
  r.RouteType = 2;
  r.MAC = std::move(mac);
  r.RD = std::move(rd);
  r.RTs = std::move(rts);
  r.MobilitySeq = seq;
  r.ESI = std::move(esi);
  r.VNIOrLabel = 5010;
  return r;
}

TEST(EVPNRouteRules, PEAddressOfARoute) {
  struct Case {
    const char* name;
    std::string nh, ip, rd;
    std::string wantA, wantB;
  };
  const Case cases[] = {
      {"next hop first", "10.0.0.1", "10.9.9.9", "10.0.0.2:1", "10.0.0.1", "10.0.0.1"},
      {"IP next for rule A only", "", "10.9.9.9", "10.0.0.2:1", "10.9.9.9", "10.0.0.2"},
      {"RD host part", "", "", "10.0.0.2:100", "10.0.0.2", "10.0.0.2"},
      {"ASN RD has no host", "", "", "65000:1", "", ""},
      {"no colon", "", "", "10.0.0.2", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus::EVPNRouteUpdate r;
    r.NextHop = c.nh;
    r.IP = c.ip;
    r.RD = c.rd;
    EXPECT_EQ(evpnPEByRuleA(r), c.wantA);
    EXPECT_EQ(evpnPEByRuleB(r), c.wantB);
  }
  EXPECT_EQ(rtKeyOf({}), "");
  EXPECT_EQ(rtKeyOf({"65000:2"}), "65000:2");
  EXPECT_EQ(rtKeyOf({"65000:2", "65000:10", "65000:1"}), "65000:1,65000:10,65000:2");
}

TEST(EVPNMobility, MovesFollowSequenceNumbersAndSegments) {
  struct Step {
    std::string pe;
    uint32_t seq;
    std::string esi;
    std::string want;  // "" no move, else "old>new@seq"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"higher sequence on another PE moves", {{"10.0.0.1", 0, "", ""}, {"10.0.0.2", 1, "00:02", "10.0.0.1>10.0.0.2@1"}}},
      {"equal sequence is no move", {{"10.0.0.1", 3, "", ""}, {"10.0.0.2", 3, "", ""}}},
      {"one multi-homed segment is no move", {{"10.0.0.1", 0, "00:01", ""}, {"10.0.0.2", 1, "00:01", ""}}},
      {"a lower re-advertisement keeps the higher claim",
       {{"10.0.0.1", 5, "", ""}, {"10.0.0.1", 2, "", ""}, {"10.0.0.2", 4, "", ""}, {"10.0.0.2", 6, "", "10.0.0.1>10.0.0.2@6"}}},
      {"the mover repeating itself moves again",
       {{"10.0.0.1", 0, "", ""}, {"10.0.0.2", 1, "", "10.0.0.1>10.0.0.2@1"}, {"10.0.0.2", 1, "", "10.0.0.1>10.0.0.2@1"}}},
      {"the highest other claim is the old PE",
       {{"10.0.0.1", 0, "", ""}, {"10.0.0.3", 4, "", "10.0.0.1>10.0.0.3@4"}, {"10.0.0.2", 5, "", "10.0.0.3>10.0.0.2@5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    evpnMoveState st;
    for (const auto& s : c.steps) {
      auto [move, capped] = st.observe("as", MACRoute("aa:bb", "10.0.0.9:1", {"65000:1"}, s.seq, s.esi), s.pe);
      EXPECT_FALSE(capped);
      std::string got = move ? move->oldPE + ">" + move->newPE + "@" + std::to_string(move->seq) : "";
      EXPECT_EQ(got, s.want);
      if (move) {
        EXPECT_EQ(move->rtKey, "65000:1");
        EXPECT_EQ(move->newESI, s.esi);
        EXPECT_EQ(move->vni, 5010u);
      }
    }
  }
  // Without route targets nothing is tracked.
  evpnMoveState st;
  EXPECT_FALSE(st.observe("as", MACRoute("aa:bb", "r", {}), "10.0.0.1").first);
  EXPECT_EQ(st.sizes().macs, 0u);
}

TEST(EVPNMobility, WithdrawalsUntrackAndTheInstanceCapHolds) {
  evpnMoveState st;
  const std::vector<std::string> rts{"65000:7"};
  (void)st.observe("as", MACRoute("m", "10.0.0.1:1", rts), "10.0.0.1");
  (void)st.observe("as", MACRoute("m", "10.0.0.2:1", rts, 1), "10.0.0.2");
  st.withdraw("as", "10.0.0.2:1", "m", "10.0.0.2");
  EXPECT_EQ(st.sizes().macs, 1u);
  // The MAC is found again through its first RD's filing.
  st.withdraw("as", "10.0.0.1:1", "m", "10.0.0.1");
  auto sz = st.sizes();
  EXPECT_EQ(sz.macs, 0u);
  EXPECT_EQ(sz.rdIndex, 0u);
  EXPECT_EQ(sz.instances, 0u);

  for (size_t i = 0; i < kEVPNInstanceMACCap; ++i) {
    auto [move, capped] = st.observe("as", MACRoute("m" + std::to_string(i), "10.0.0.1:1", rts), "10.0.0.1");
    ASSERT_FALSE(capped);
  }
  auto first = st.observe("as", MACRoute("over", "10.0.0.1:1", rts), "10.0.0.1");
  auto second = st.observe("as", MACRoute("over2", "10.0.0.1:1", rts), "10.0.0.1");
  EXPECT_TRUE(first.second);    // the cap is reported once per instance
  EXPECT_FALSE(second.second);
  EXPECT_EQ(st.sizes().macs, kEVPNInstanceMACCap);
  // Another instance is not capped.
  EXPECT_FALSE(st.observe("as", MACRoute("over", "10.0.0.1:1", {"65000:8"}), "10.0.0.1").second);
}

TEST(EVPNMobility, GatesDebounceStormAndPrune) {
  evpnMoveState st;
  const Time t0 = Now();
  using std::chrono::minutes, std::chrono::seconds;
  EXPECT_EQ(st.moveGate("t", "as", "rt", "m", t0, false), "");
  EXPECT_EQ(st.moveGate("t", "as", "rt", "m", t0, true), "");
  EXPECT_EQ(st.moveGate("t", "as", "rt", "m", t0 + seconds(59), false), "debounce");
  EXPECT_EQ(st.moveGate("t", "as", "rt", "m", t0 + seconds(60), false), "");  // also sweeps m's entry
  // 500 reported moves per target per hour (one is already counted).
  for (int i = 1; i < kEVPNStormCeiling; ++i) ASSERT_EQ(st.moveGate("t", "as", "rt", "m" + std::to_string(i), t0, true), "");
  EXPECT_EQ(st.moveGate("t", "as", "rt", "fresh", t0, false), "storm");
  EXPECT_EQ(st.moveGate("other-target", "as", "rt", "fresh", t0, false), "");
  auto before = st.sizes();
  EXPECT_EQ(before.lastFired, static_cast<size_t>(kEVPNStormCeiling - 1));
  EXPECT_EQ(before.storm, 2u);
  // An hour on: a new window, and every entry whose window has passed is swept.
  EXPECT_EQ(st.moveGate("t", "as", "rt", "fresh", t0 + minutes(60), false), "");
  auto after = st.sizes();
  EXPECT_EQ(after.lastFired, 0u);
  EXPECT_EQ(after.storm, 1u);

  EXPECT_TRUE(st.allowPELost("as", "rd", "10.0.0.1", t0));
  EXPECT_FALSE(st.allowPELost("as", "rd", "10.0.0.1", t0 + minutes(14)));
  EXPECT_TRUE(st.allowPELost("as", "rd", "10.0.0.2", t0 + minutes(14)));
  EXPECT_TRUE(st.allowPELost("as", "rd", "10.0.0.1", t0 + minutes(15)));
  EXPECT_EQ(st.sizes().peLostFired, 2u);
  EXPECT_TRUE(st.allowPELost("as", "rd", "10.0.0.3", t0 + minutes(120)));
  EXPECT_EQ(st.sizes().peLostFired, 1u);
  EXPECT_FALSE(st.allowPELost("as", "rd", "10.0.0.3", t0 + minutes(121)));
  EXPECT_EQ(st.moveGate("t", "as", "rt", "late", t0 + minutes(120), true), "");
  EXPECT_EQ(st.moveGate("t", "as", "rt", "late", t0 + minutes(120) + seconds(30), false), "debounce");
}

// ---- against the database ----

class EVPNEngineDB : public store::postgres::testing::BGPStoreTest {
 protected:
  void SetUp() override {
    BGPStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    LANTIX_REQUIRE_NATS(nats_url);
    auto mb = bus::nats::Connect(bg, nats_url, "");
    ASSERT_TRUE(mb) << mb.error().message();
    bus_ = std::move(*mb);
    s_ = MakeScope("off");
    pe1_ = RouterID(s_.device);
    pe2_ = RouterID(s_.device2);
    for (const auto& d : {s_.device, s_.device2}) {
      ASSERT_TRUE(store_->Exec(bg, "INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)",
                               Args(d, s_.chain.area.ID)));
    }
    peer_ = NextAddress();
    // Reverse DNS stays on this host (nothing listens on the discard port).
    std::vector<Option> options;
    if (auto r = NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) options.push_back(WithReverseResolver(*r));
    engine_ = NewEngine(*bus_, *store_, nullptr, 90, logger_, options);
  }
  void TearDown() override {
    engine_.reset();
    if (bus_) bus_->Close();
    BGPStoreTest::TearDown();
  }

  std::string RouterID(const std::string& device) {
    auto rows = store_->QueryRow(bg, "SELECT host(router_id) FROM device WHERE id = $1::uuid", Args(device));
    std::string out;
    if (rows) {
      EXPECT_TRUE(rows->Scan(out));
    }
    return out;
  }

  nlohmann::json Route(int type, const std::string& rd, const std::string& nh, bool withdrawn = false) {
    nlohmann::json r = {{"peer_ip", peer_}, {"peer_as", 65000}, {"route_type", type}, {"rd", rd},
                        {"is_withdrawn", withdrawn}};
    if (!nh.empty()) r["next_hop"] = nh;
    return r;
  }
  nlohmann::json Mac(const std::string& rd, const std::string& nh, const std::string& mac, uint32_t seq,
                     const std::string& ip = "", bool withdrawn = false) {
    auto r = Route(2, rd, nh, withdrawn);
    r["mac"] = mac;
    r["rts"] = {"65000:100"};
    r["vni_or_label"] = 5010;
    if (seq) r["mobility_seq"] = seq;
    if (!ip.empty()) r["ip"] = ip;
    return r;
  }
  std::string Batch(std::vector<nlohmann::json> routes, int64_t session = 1000, const std::string& target = "") {
    nlohmann::json b = {{"type", "evpn.rib.update"}, {"timestamp", FormatRFC3339(Now())},
                        {"network", "n"},           {"asn", 65000},
                        {"router_ip", "127.0.0.1"},  {"target_id", target.empty() ? s_.target : target},
                        {"session_start", session}, {"routes", routes}};
    return b.dump();
  }
  int64_t Q(const std::string& sql, const Args& args) { return Count(sql, args); }
  // The one value of a query; empty when it has no row (the callers compare it).
  std::string Text(const std::string& sql, const Args& args) {
    auto rows = store_->QueryRow(bg, sql, args);
    std::string out;
    if (rows) {
      EXPECT_TRUE(rows->Scan(out));
    }
    return out;
  }
  std::string MemberState(const std::string& rd, const std::string& pe) {
    return Text(
        "SELECT COALESCE(m.pe_device_id::text, '-') || '|' || m.vni_or_label || '|' || m.mac_count || '|' || "
        "m.ip_count || '|' || m.oper FROM evpn_member m JOIN evpn_instance i ON i.id = m.instance_id "
        "WHERE i.target_id = $1::uuid AND i.rd = $2 AND m.pe_addr = $3::inet",
        Args(s_.target, rd, pe));
  }
  int64_t Events(const std::string& type) {
    return Q("SELECT count(*) FROM topology_event WHERE area_id = $1::uuid AND event_type = $2",
             Args(s_.chain.area.ID, type));
  }

  std::unique_ptr<bus::MessageBus> bus_;
  std::shared_ptr<testing::CaptureWriter> writer_ = std::make_shared<testing::CaptureWriter>();
  logging::Logger logger_ = testing::CaptureLogger(writer_);
  Scope s_;
  std::string pe1_, pe2_, peer_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EVPNEngineDB, RouteTypesBecomeInstancesMembersAndSegments) {
  const std::string rdA = pe1_ + ":100", rdB = pe2_ + ":100";
  auto imet = Route(3, rdA, pe1_);
  imet["rts"] = {"65000:100"};
  imet["encap"] = "vxlan";
  imet["vni_or_label"] = 5010;
  auto ead = Route(1, rdB, "");  // PE from the RD's host part
  ead["ethernet_tag"] = 7;
  ead["rts"] = {"65000:100"};
  auto perES = Route(1, rdB, pe2_);
  perES["ethernet_tag"] = kEVPNPerSegmentTag;
  perES["esi"] = "00:11:22:33:44:55:66:77:88:99";
  auto es = Route(4, rdA, pe1_);
  es["esi"] = "00:11:22:33:44:55:66:77:88:99";
  auto t5a = Route(5, rdA, pe1_), t5b = Route(5, rdB, pe2_);
  engine_->handleEVPNRIB(bg, Batch({imet, ead, perES, es, t5a, t5b, nlohmann::json{{"route_type", 9}, {"rd", rdA}}}));

  EXPECT_EQ(Text("SELECT service_kind || '|' || encap FROM evpn_instance WHERE target_id = $1::uuid AND rd = $2",
                 Args(s_.target, rdA)),
            "elan|vxlan");
  EXPECT_EQ(Text("SELECT service_kind FROM evpn_instance WHERE target_id = $1::uuid AND rd = $2", Args(s_.target, rdB)),
            "vpws");
  EXPECT_EQ(MemberState(rdA, pe1_), s_.device + "|5010|0|0|true");
  EXPECT_EQ(MemberState(rdB, pe2_), s_.device2 + "|0|0|0|true");
  EXPECT_EQ(Q("SELECT count(*) FROM evpn_ethernet_segment WHERE as_id = $1::uuid", Args(s_.as_id)), 2);
  EXPECT_EQ(Q("SELECT count(*) FROM evpn_instance WHERE target_id = $1::uuid", Args(s_.target)), 2);
  EXPECT_EQ(writer_->Matching({"route type not modeled", "\"route_type\":5", "\"count\":2"}).size(), 1u) << writer_->All();
  EXPECT_EQ(writer_->Matching({"route type not modeled", "\"route_type\":9", "\"count\":1"}).size(), 1u);

  // An E-LAN observation keeps its kind when a per-EVI auto-discovery route arrives.
  auto ead2 = Route(1, rdA, pe1_);
  ead2["ethernet_tag"] = 1;
  engine_->handleEVPNRIB(bg, Batch({ead2}));
  EXPECT_EQ(Text("SELECT service_kind FROM evpn_instance WHERE target_id = $1::uuid AND rd = $2", Args(s_.target, rdA)),
            "elan");

  // Withdrawing the per-segment route changes nothing; a membership without a PE finds none.
  auto perESGone = perES;
  perESGone["is_withdrawn"] = true;
  auto noPE = Route(3, "65000:1", "", true);
  engine_->handleEVPNRIB(bg, Batch({perESGone, noPE}));
  EXPECT_EQ(Q("SELECT count(*) FROM evpn_ethernet_segment WHERE as_id = $1::uuid", Args(s_.as_id)), 2);
  EXPECT_EQ(Q("SELECT count(*) FROM evpn_member m JOIN evpn_instance i ON i.id = m.instance_id WHERE "
              "i.target_id = $1::uuid AND NOT m.oper",
              Args(s_.target)),
            0);

  // Nothing at all for a batch without target or routes, or for an unknown target.
  const int64_t before = Q("SELECT count(*) FROM evpn_instance WHERE as_id = $1::uuid", Args(s_.as_id));
  auto other = Route(3, "10.200.0.1:5", "10.200.0.1");
  nlohmann::json noTarget = nlohmann::json::parse(Batch({other}));
  noTarget.erase("target_id");
  engine_->handleEVPNRIB(bg, noTarget.dump());
  engine_->handleEVPNRIB(bg, Batch({}));
  engine_->handleEVPNRIB(bg, Batch({other}, 1000, "00000000-0000-0000-0000-0000000000ee"));
  engine_->handleEVPNRIB(bg, "{\"routes\": 7}");
  EXPECT_EQ(Q("SELECT count(*) FROM evpn_instance WHERE as_id = $1::uuid", Args(s_.as_id)), before);
  EXPECT_EQ(writer_->Matching({"evpn: malformed route batch"}).size(), 1u);
}

TEST_F(EVPNEngineDB, WithdrawalLosesThePEOnceAndPeerDownSweeps) {
  SubjectRecorder events(*bus_, "lantix.event");
  const std::string rd1 = pe1_ + ":1", rd2 = pe1_ + ":2";
  auto m1 = Route(3, rd1, pe1_), m2 = Route(3, rd2, pe1_);
  m1["rts"] = {"65000:100"};
  m2["rts"] = {"65000:200"};
  std::vector<nlohmann::json> routes{m1, m2};
  for (int i = 0; i < 3; ++i) {
    routes.push_back(Mac(rd1, pe1_, "00:00:00:00:01:0" + std::to_string(i), 0, i == 0 ? "10.99.0.1" : ""));
    auto m = Mac(rd2, pe1_, "00:00:00:00:02:0" + std::to_string(i), 0);
    m["rts"] = {"65000:200"};
    routes.push_back(m);
  }
  engine_->handleEVPNRIB(bg, Batch(routes));
  engine_->evpnState().agg.flush(bg);
  EXPECT_EQ(MemberState(rd1, pe1_), s_.device + "|5010|3|1|true");

  // A withdrawal of the membership: member down, one PE-lost event.
  engine_->handleEVPNRIB(bg, Batch({Route(3, rd1, pe1_, true)}));
  EXPECT_EQ(MemberState(rd1, pe1_), s_.device + "|5010|3|1|false");
  EXPECT_EQ(Events("evpn_pe_lost"), 1) << writer_->All();
  auto detail = Text("SELECT detail::text FROM topology_event WHERE area_id = $1::uuid AND event_type = 'evpn_pe_lost'",
                     Args(s_.chain.area.ID));
  auto d = nlohmann::json::parse(detail);
  EXPECT_EQ(d["rd"], rd1);
  EXPECT_EQ(d["pe_addr"], pe1_);
  EXPECT_EQ(d["router_a"], pe1_);
  ASSERT_TRUE(Eventually([&] { return !events.All().empty(); }));
  EXPECT_EQ(events.All()[0]["event_type"], "evpn_pe_lost");
  EXPECT_EQ(events.All()[0]["entity_type"], "evpn_instance");
  // The aggregator forgot the member; its stored counts stay.
  EXPECT_FALSE(engine_->evpnState().agg.peek({s_.target, rd1, pe1_}));

  // Up again, then its peer goes down: both memberships swept, one line, no second
  // PE-lost event for rd1 within the gate, one for rd2.
  engine_->handleEVPNRIB(bg, Batch({m1, Mac(rd1, pe1_, "00:00:00:00:01:00", 0), Mac(rd1, pe1_, "00:00:00:00:01:01", 0),
                                    Mac(rd1, pe1_, "00:00:00:00:01:02", 0)}));
  EXPECT_EQ(MemberState(rd1, pe1_), s_.device + "|5010|3|1|true");
  nlohmann::json down = {{"type", "bgp.peer.state"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                         {"peer_ip", peer_},         {"peer_as", 65000},                  {"state", "down"}};
  engine_->handleBGPPeerState(bg, down.dump());
  EXPECT_EQ(writer_->Matching({"evpn: peer down", "\"members\":2", "\"macs\":6"}).size(), 1u) << writer_->All();
  EXPECT_EQ(MemberState(rd1, pe1_).substr(MemberState(rd1, pe1_).size() - 5), "false");
  EXPECT_EQ(MemberState(rd2, pe1_).substr(MemberState(rd2, pe1_).size() - 5), "false");
  EXPECT_EQ(Events("evpn_pe_lost"), 2);
  EXPECT_EQ(engine_->evpnState().moves.sizes().macs, 0u);
  // A second down of the same peer has nothing left to sweep.
  engine_->handleBGPPeerState(bg, down.dump());
  EXPECT_EQ(writer_->Matching({"evpn: peer down"}).size(), 1u);
}

// A member that goes down with count changes not yet flushed has them written first:
// the stored counts are the member's last ones, not those of the flush before. A
// failed write of them is retried with those counts.
TEST_F(EVPNEngineDB, MemberDownWritesItsPendingCounts) {
  const std::string rd = pe1_ + ":7";
  engine_->handleEVPNRIB(bg, Batch({Route(3, rd, pe1_), Mac(rd, pe1_, "00:00:00:00:07:01", 0, "10.97.0.1"),
                                    Mac(rd, pe1_, "00:00:00:00:07:02", 0, "10.97.0.2"),
                                    Mac(rd, pe1_, "00:00:00:00:07:03", 0)}));
  engine_->evpnState().agg.flush(bg);
  EXPECT_EQ(MemberState(rd, pe1_), s_.device + "|5010|3|2|true");
  // One MAC (with its IP) goes, then the membership, before the next flush.
  engine_->handleEVPNRIB(bg, Batch({Mac(rd, pe1_, "00:00:00:00:07:01", 0, "", true)}));
  engine_->handleEVPNRIB(bg, Batch({Route(3, rd, pe1_, true)}));
  EXPECT_EQ(MemberState(rd, pe1_), s_.device + "|5010|2|1|false");
  EXPECT_FALSE(engine_->evpnState().agg.peek({s_.target, rd, pe1_}));

  // The observing target does not exist: the write fails and is kept, with the
  // member's counts, for the next flush.
  auto& agg = engine_->evpnState().agg;
  const std::string target = Text("SELECT gen_random_uuid()::text", Args());
  agg.addMAC(target, rd, pe1_, s_.as_id, 0, "a", "10.0.0.5", 1);
  agg.addMAC(target, rd, pe1_, s_.as_id, 0, "b", "", 1);
  agg.dropMember(bg, target, rd, pe1_);
  EXPECT_EQ(writer_->Matching({"evpn-agg: instance upsert failed", rd}).size(), 1u) << writer_->All();
  auto retry = agg.peek({target, rd, pe1_});
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, std::make_tuple(int64_t{2}, int64_t{1}, true));
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id) VALUES ($1::uuid, $2, "
                           "$3::inet, $4::uuid, $5::uuid)",
                           Args(target, Unique("late"), NextAddress(), s_.as_id, s_.rd_id)));
  agg.flush(bg);
  EXPECT_EQ(Text("SELECT m.mac_count || '|' || m.ip_count FROM evpn_member m JOIN evpn_instance i ON i.id = "
                 "m.instance_id WHERE i.target_id = $1::uuid AND i.rd = $2",
                 Args(target, rd)),
            "2|1");
  EXPECT_FALSE(agg.peek({target, rd, pe1_}));
}

// A withdrawal carries no next hop: when the RD or the route's IP field names another
// address than the next hop the announcement gave, the withdrawal still reaches the
// member the announcement made.
TEST_F(EVPNEngineDB, WithdrawalsWithoutNextHopFindTheAnnouncedMember) {
  auto& ev = engine_->evpnState();
  const std::string rd = "192.0.2.77:5";  // its host part is no PE of the lab
  engine_->handleEVPNRIB(bg, Batch({Mac(rd, pe1_, "00:00:00:00:07:01", 0, "10.99.7.1"), Mac(rd, pe1_, "00:00:00:00:07:02", 0)}));
  ASSERT_TRUE(ev.agg.peek({s_.target, rd, pe1_}));
  EXPECT_EQ(std::get<0>(*ev.agg.peek({s_.target, rd, pe1_})), 2);
  EXPECT_EQ(ev.moves.sizes().macs, 2u);
  engine_->handleEVPNRIB(bg, Batch({Mac(rd, "", "00:00:00:00:07:01", 0, "10.99.7.1", true)}));
  auto left = ev.agg.peek({s_.target, rd, pe1_});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::make_tuple(int64_t{1}, int64_t{0}, true));
  EXPECT_FALSE(ev.agg.peek({s_.target, rd, "192.0.2.77"}));
  EXPECT_EQ(ev.moves.sizes().macs, 1u);
  // A MAC no member holds changes nothing.
  engine_->handleEVPNRIB(bg, Batch({Mac(rd, "", "00:00:00:00:07:09", 0, "", true)}));
  EXPECT_EQ(*ev.agg.peek({s_.target, rd, pe1_}), std::make_tuple(int64_t{1}, int64_t{0}, true));
  EXPECT_EQ(ev.moves.sizes().macs, 1u);
  ev.agg.flush(bg);
  EXPECT_EQ(MemberState(rd, pe1_), "-|5010|1|0|true");

  // An inclusive-multicast membership whose IP field names the router, not the next
  // hop: its withdrawal marks the member the announcement made down, and a peer down
  // later has no claim of it left to sweep.
  auto imet = Route(3, rd, pe1_);
  imet["ip"] = "192.0.2.77";
  imet["rts"] = {"65000:100"};
  engine_->handleEVPNRIB(bg, Batch({imet}));
  EXPECT_EQ(MemberState(rd, pe1_), s_.device + "|5010|1|0|true");
  auto gone = Route(3, rd, "", true);
  gone["ip"] = "192.0.2.77";
  engine_->handleEVPNRIB(bg, Batch({gone}));
  EXPECT_EQ(MemberState(rd, pe1_), s_.device + "|5010|1|0|false");
  EXPECT_EQ(MemberState(rd, "192.0.2.77"), "");
  EXPECT_EQ(Events("evpn_pe_lost"), 1);
  nlohmann::json down = {{"type", "bgp.peer.state"}, {"timestamp", FormatRFC3339(Now())}, {"target_id", s_.target},
                         {"peer_ip", peer_},         {"peer_as", 65000},                  {"state", "down"}};
  engine_->handleBGPPeerState(bg, down.dump());
  EXPECT_TRUE(writer_->Matching({"evpn: peer down"}).empty()) << writer_->All();
}

TEST_F(EVPNEngineDB, MACMoveBetweenPEsGivesOneEventWithinTheGate) {
  const std::string rd1 = pe1_ + ":1", rd2 = pe2_ + ":1";
  const std::string mac = "00:aa:00:00:00:01";
  engine_->handleEVPNRIB(bg, Batch({Mac(rd1, pe1_, mac, 0)}));
  engine_->handleEVPNRIB(bg, Batch({Mac(rd2, pe2_, mac, 1)}));
  ASSERT_EQ(Events("evpn_mac_move"), 1) << writer_->All();
  auto d = nlohmann::json::parse(
      Text("SELECT detail::text FROM topology_event WHERE area_id = $1::uuid AND event_type = 'evpn_mac_move'",
           Args(s_.chain.area.ID)));
  EXPECT_EQ(d["mac"], mac);
  EXPECT_EQ(d["evi_rt"], "65000:100");
  EXPECT_EQ(d["rd"], rd2);
  EXPECT_EQ(d["old_pe"], pe1_);
  EXPECT_EQ(d["new_pe"], pe2_);
  EXPECT_EQ(d["mobility_seq"], 1);
  EXPECT_EQ(d["vni_or_label"], 5010);
  EXPECT_EQ(d["router_a"], pe1_);
  EXPECT_EQ(d["router_b"], pe2_);
  EXPECT_EQ(Text("SELECT router_id FROM topology_event WHERE area_id = $1::uuid AND event_type = 'evpn_mac_move'",
                 Args(s_.chain.area.ID)),
            pe2_);
  // Back and forth within 60 s: found, but debounced.
  engine_->handleEVPNRIB(bg, Batch({Mac(rd1, pe1_, mac, 2)}));
  engine_->handleEVPNRIB(bg, Batch({Mac(rd2, pe2_, mac, 3)}));
  EXPECT_EQ(Events("evpn_mac_move"), 1);
  EXPECT_EQ(writer_->Matching({"mac move suppressed", "debounce"}).size(), 2u) << writer_->All();

  // A move whose PEs and target resolve to no area is not stored.
  const std::string far1 = NextAddress(), far2 = NextAddress();
  const std::string mac2 = "00:aa:00:00:00:02";
  ASSERT_TRUE(store_->Exec(bg, "UPDATE bmp_target SET device_id = NULL WHERE id = $1::uuid", Args(s_.target)));
  engine_->evpnTargetUpdated(s_.target);
  engine_->handleEVPNRIB(bg, Batch({Mac(far1 + ":1", far1, mac2, 0)}));
  engine_->handleEVPNRIB(bg, Batch({Mac(far2 + ":1", far2, mac2, 4)}));
  EXPECT_EQ(writer_->Matching({"mac move has no resolvable area"}).size(), 1u);
  EXPECT_EQ(Q("SELECT count(*) FROM topology_event WHERE event_type = 'evpn_mac_move' AND detail->>'mac' = $1",
              Args(mac2)),
            0);
  // Its gate budget was not used: the same move with the target device back reports.
  ASSERT_TRUE(store_->Exec(bg, "UPDATE bmp_target SET device_id = $2::uuid WHERE id = $1::uuid",
                           Args(s_.target, s_.device)));
  engine_->evpnTargetUpdated(s_.target);
  engine_->handleEVPNRIB(bg, Batch({Mac(far1 + ":1", far1, mac2, 5)}));
  EXPECT_EQ(Events("evpn_mac_move"), 2);
}

TEST_F(EVPNEngineDB, AggregatorCountsFlushesAndRetries) {
  auto& agg = engine_->evpnState().agg;
  const std::string rd = pe1_ + ":9";
  const evpnAggKey key{s_.target, rd, pe1_};
  auto peek = [&] {
    auto p = agg.peek(key);
    return p ? std::to_string(std::get<0>(*p)) + "/" + std::to_string(std::get<1>(*p)) + (std::get<2>(*p) ? "*" : "")
             : "none";
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    std::string want;
  };
  const Step steps[] = {
      {"first MAC", [&] { agg.addMAC(s_.target, rd, pe1_, s_.as_id, 7, "m1", "", 10); }, "1/0*"},
      {"flush clears dirty", [&] { agg.flush(bg); }, "1/0"},
      {"same IP presence again", [&] { agg.addMAC(s_.target, rd, pe1_, s_.as_id, 7, "m1", "", 11); }, "1/0"},
      {"now with an IP", [&] { agg.addMAC(s_.target, rd, pe1_, s_.as_id, 7, "m1", "10.1.1.1", 11); }, "1/1*"},
      {"withdrawn", [&] { agg.removeMAC(s_.target, rd, pe1_, "m1"); }, "0/0*"},
      {"flushed empty member is forgotten", [&] { agg.flush(bg); }, "none"},
  };
  std::vector<std::string> stored;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(peek(), s.want);
    if (std::string_view(s.name).starts_with("flush")) stored.push_back(MemberState(rd, pe1_));
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "-|7|1|0|true");
  EXPECT_EQ(stored[1], "-|7|0|0|true");

  // End-of-RIB: only the MACs of older sessions of this target go.
  const std::string t2 = MakeScope("off").target;
  agg.addMAC(s_.target, rd, pe1_, s_.as_id, 0, "old", "", 100);
  agg.addMAC(s_.target, rd, pe1_, s_.as_id, 0, "new", "10.0.0.1", 200);
  agg.addMAC(t2, rd, pe1_, s_.as_id, 0, "old", "", 100);
  agg.reconcileTarget(s_.target, 0);
  EXPECT_EQ(peek(), "2/1*");
  agg.reconcileTarget(s_.target, 200);
  EXPECT_EQ(peek(), "1/1*");
  EXPECT_EQ(std::get<0>(*agg.peek({t2, rd, pe1_})), 1);
  EXPECT_EQ(writer_->Matching({"swept MACs not re-seen", "\"macs\":1"}).size(), 1u);
  EXPECT_EQ(agg.removeMACByRD(s_.target, rd, "new"), pe1_);
  EXPECT_EQ(agg.removeMACByRD(s_.target, rd, "new"), "");

  // The cap: the 100001st MAC is not counted, logged once; room again after a withdrawal.
  const std::string rdCap = pe2_ + ":9";
  for (size_t i = 0; i < kEVPNMemberMACCap + 2; ++i)
    agg.addMAC(s_.target, rdCap, pe2_, s_.as_id, 0, "c" + std::to_string(i), "", 1);
  EXPECT_EQ(agg.memberMACs(s_.target, rdCap, pe2_).size(), kEVPNMemberMACCap);
  EXPECT_EQ(writer_->Matching({"member MAC set capped", "\"cap\":100000"}).size(), 1u);
  agg.removeMAC(s_.target, rdCap, pe2_, "c0");
  agg.addMAC(s_.target, rdCap, pe2_, s_.as_id, 0, "again", "", 1);
  EXPECT_EQ(agg.memberMACs(s_.target, rdCap, pe2_).size(), kEVPNMemberMACCap);
  agg.flush(bg);
  EXPECT_EQ(MemberState(rdCap, pe2_), "-|0|100000|0|true");

}

TEST_F(EVPNEngineDB, AFailedWriteOfAnEmptiedMemberIsRetriedWithZeroCounts) {
  auto& agg = engine_->evpnState().agg;
  const std::string rd = pe1_ + ":5";
  // The observing target does not exist yet: the instance write fails.
  const std::string target = Text("SELECT gen_random_uuid()::text", Args());
  agg.addMAC(target, rd, pe1_, s_.as_id, 0, "a", "", 1);
  agg.addMAC(target, rd, pe1_, s_.as_id, 0, "b", "10.0.0.5", 1);
  agg.removeMAC(target, rd, pe1_, "a");
  agg.removeMAC(target, rd, pe1_, "b");
  agg.flush(bg);  // the emptied member leaves the buffer, its write fails
  EXPECT_EQ(writer_->Matching({"evpn-agg: instance upsert failed", rd}).size(), 1u) << writer_->All();
  auto retry = agg.peek({target, rd, pe1_});
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, std::make_tuple(int64_t{0}, int64_t{0}, true));
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id) VALUES ($1::uuid, $2, "
                           "$3::inet, $4::uuid, $5::uuid)",
                           Args(target, Unique("late"), NextAddress(), s_.as_id, s_.rd_id)));
  agg.flush(bg);
  EXPECT_EQ(Text("SELECT m.mac_count || '|' || m.ip_count FROM evpn_member m JOIN evpn_instance i ON i.id = "
                 "m.instance_id WHERE i.target_id = $1::uuid AND i.rd = $2",
                 Args(target, rd)),
            "0|0");
  EXPECT_FALSE(agg.peek({target, rd, pe1_}));
  EXPECT_EQ(writer_->Matching({"evpn-agg: instance upsert failed"}).size(), 1u);
}

// The flush writes changed members in batches: split over several statements the rows
// are those of one statement; a batch that fails (one member's observing target is
// missing) is written member by member, so the others land at once and only the bad
// one waits for its retry, which succeeds once its target exists.
TEST_F(EVPNEngineDB, BatchedFlushMatchesAndAFailingBatchLosesNothing) {
  auto& agg = engine_->evpnState().agg;
  const std::string t2 = MakeScope("off").target;
  // Per target: seven members, member i holding i+1 MACs, every other one with an IP.
  auto fill = [&](const std::string& target, const std::string& tag) {
    for (int m = 0; m < 7; ++m) {
      const std::string rd = pe1_ + ":" + tag + std::to_string(m);
      for (int k = 0; k <= m; ++k)
        agg.addMAC(target, rd, m % 2 ? pe1_ : pe2_, s_.as_id, m, "mac" + std::to_string(k), k % 2 ? "10.0.0.1" : "", 1);
    }
  };
  auto stored = [&](const std::string& target) {
    return Text("SELECT string_agg(i.rd || '/' || host(m.pe_addr) || '/' || m.vni_or_label || '/' || m.mac_count || '/' "
                "|| m.ip_count || '/' || i.service_kind, ' ' ORDER BY i.rd) FROM evpn_instance i JOIN evpn_member m "
                "ON m.instance_id = i.id WHERE i.target_id = $1::uuid",
                Args(target));
  };
  fill(s_.target, "b");
  agg.setFlushBatch(3);  // three statements: 3 + 3 + 1
  agg.flush(bg);
  fill(t2, "b");
  agg.setFlushBatch(1000);
  agg.flush(bg);
  const std::string want = stored(s_.target);
  EXPECT_EQ(stored(t2), want);
  // Member 6: seven MACs, three with an IP, VNI 6, under PE 2.
  EXPECT_TRUE(want.contains(pe1_ + ":b6/" + pe2_ + "/6/7/3/elan")) << want;
  EXPECT_EQ(std::count(want.begin(), want.end(), ' '), 6) << want;
  EXPECT_TRUE(writer_->Matching({"evpn-agg:", "failed"}).empty()) << writer_->All();

  // A failing batch: the unknown target fails the statement.
  const std::string late = Text("SELECT gen_random_uuid()::text", Args());
  const std::string t3 = MakeScope("off").target;
  fill(t3, "f");
  agg.addMAC(late, pe1_ + ":late", pe1_, s_.as_id, 0, "x", "10.0.0.9", 1);
  agg.flush(bg);
  EXPECT_EQ(writer_->Matching({"evpn-agg: batched counts flush failed", "\"members\":8"}).size(), 1u) << writer_->All();
  EXPECT_EQ(writer_->Matching({"evpn-agg: instance upsert failed", pe1_ + ":late"}).size(), 1u) << writer_->All();
  EXPECT_EQ(writer_->Matching({"evpn-agg: instance upsert failed"}).size(), 1u) << writer_->All();
  // The others are written as a batch would have written them.
  std::string got = stored(t3);
  for (size_t at; (at = got.find(":f")) != std::string::npos;) got.replace(at, 2, ":b");
  EXPECT_EQ(got, want);
  auto pending = agg.peek({late, pe1_ + ":late", pe1_});
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::make_tuple(int64_t{1}, int64_t{1}, true));
  for (int m = 0; m < 7; ++m) {
    auto p = agg.peek({t3, pe1_ + ":f" + std::to_string(m), m % 2 ? pe1_ : pe2_});
    ASSERT_TRUE(p);
    EXPECT_FALSE(std::get<2>(*p)) << m;  // written, nothing left to retry
  }
  ASSERT_TRUE(store_->Exec(bg,
                           "INSERT INTO bmp_target (id, name, router_ip, as_id, routing_domain_id) VALUES ($1::uuid, $2, "
                           "$3::inet, $4::uuid, $5::uuid)",
                           Args(late, Unique("late"), NextAddress(), s_.as_id, s_.rd_id)));
  agg.flush(bg);
  EXPECT_EQ(stored(late), pe1_ + ":late/" + pe1_ + "/0/1/1/elan");
  EXPECT_FALSE(std::get<2>(*agg.peek({late, pe1_ + ":late", pe1_})));
  EXPECT_EQ(writer_->Matching({"evpn-agg: batched counts flush failed"}).size(), 1u);
}

// The engine running on the bus: batches reach the worker, counts appear after the
// flush window, and the last changes are written at shutdown.
TEST_F(EVPNEngineDB, RunningEngineFlushesCountsAndWritesTheLastOnesAtShutdown) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Status run = Ok();
  std::thread runner([&, c = ctx] { run = engine_->Run(c); });
  struct Join {  // a failed assertion still stops the engine
    std::function<void()> cancel;
    std::thread& t;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
    }
  } join{cancel, runner};
  ASSERT_TRUE(Eventually([&] { return !writer_->Matching({"engine started"}).empty(); })) << writer_->All();
  const std::string rd = pe1_ + ":3";
  auto imet = Route(3, rd, pe1_);
  imet["rts"] = {"65000:300"};
  std::vector<nlohmann::json> routes{imet};
  for (int i = 0; i < 4; ++i) routes.push_back(Mac(rd, pe1_, "00:00:00:00:03:0" + std::to_string(i), 0, i < 2 ? "10.3.0.1" : ""));
  ASSERT_TRUE(bus_->Publish(bus::EVPNRIBSubject("n", 65000, "127.0.0.1"), Batch(routes)));
  // The membership first (its route carries no label), the counts and VNI after the flush.
  ASSERT_TRUE(Eventually([&] { return MemberState(rd, pe1_) == s_.device + "|0|0|0|true"; })) << writer_->All();
  ASSERT_TRUE(Eventually([&] { return MemberState(rd, pe1_) == s_.device + "|5010|4|2|true"; },
                         std::chrono::milliseconds(8000)));
  // Changed just before shutdown: the final flush writes it though the context ended.
  ASSERT_TRUE(bus_->Publish(bus::EVPNRIBSubject("n", 65000, "127.0.0.1"),
                            Batch({Mac(rd, pe1_, "00:00:00:00:03:00", 0, "", true)})));
  ASSERT_TRUE(Eventually([&] {
    auto p = engine_->evpnState().agg.peek({s_.target, rd, pe1_});
    return p && std::get<0>(*p) == 3;
  }));
  cancel();
  runner.join();
  EXPECT_TRUE(run) << run.error().message();
  EXPECT_EQ(MemberState(rd, pe1_), s_.device + "|5010|3|1|true");
}

}  // namespace
}  // namespace lantix::engine
