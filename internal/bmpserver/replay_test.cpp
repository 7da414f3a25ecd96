// Recorded streams of real exporters (testdata/bmp) sent over TCP to the server,
// with the real bus and database behind it.
#include <gtest/gtest.h>

#include "internal/bus/flow.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/bmpserver/server_test_support.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/subjects.h"

namespace lantix::bmpserver {
namespace {

using testing::Client;
using testing::Eventually;
using testing::ServerTest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string DataDir() { return testutil::SourceDir() + "/testdata/bmp"; }
nlohmann::json ReadJSON(const std::string& name) { return nlohmann::json::parse(std::ifstream(DataDir() + "/" + name)); }

std::set<std::string> FrrLocalPrefixes(const nlohmann::json& j) {
  std::set<std::string> out;
  for (const auto& [prefix, paths] : j["routes"].items()) {
    for (const auto& p : paths) {
      if (p["path"] == "") out.insert(prefix);
    }
  }
  return out;
}

// What the RIB batches leave announced, per peer: prefix -> the last announcement.
std::map<std::string, std::map<std::string, bus::BGPRIBUpdate>> Fold(
    const std::vector<std::pair<std::string, std::string>>& msgs, const std::string& subject) {
  std::map<std::string, std::map<std::string, bus::BGPRIBUpdate>> out;
  for (const auto& [s, d] : msgs) {
    EXPECT_EQ(s, subject);
    auto b = bus::DecodeJSON<bus::BGPRIBUpdateBatch>(d);
    EXPECT_TRUE(b) << d;
    if (!b) continue;
    EXPECT_EQ(b->Type, "bgp.rib.update");
    for (const auto& u : b->Updates) {
      if (u.IsWithdrawn) out[u.PeerIP].erase(u.Prefix);
      else out[u.PeerIP][u.Prefix] = u;
    }
  }
  return out;
}

std::set<std::string> Keys(const std::map<std::string, bus::BGPRIBUpdate>& m) {
  std::set<std::string> out;
  for (const auto& [k, _] : m) out.insert(k);
  return out;
}

class ReplayTest : public ServerTest {};

TEST_F(ReplayTest, FrrStreamReachesBusAndStore) {
  ASSERT_TRUE(fs::exists(DataDir() + "/frr.bmp")) << "missing frr recording " << DataDir() + "/frr.bmp";
  const std::string device = AddDevice();
  auto t = Target("127.0.0.2", 65001, [&](store::BMPTarget& t) {
    t.DeviceID = device;
    t.MaxInitialDumpSeconds = 2;  // the idle threshold, too
  });
  StartServer({});
  Client cl("127.0.0.2", addr);
  ASSERT_TRUE(cl.Send(testing::ReadFile(DataDir() + "/frr.bmp")));
  // The recording ends with its statistics reports: all ten read means the whole stream
  // was; the sync event comes behind every RIB batch of the dump.
  ASSERT_TRUE(rec.WaitFor(
      [&] { return rec.With("lantix.bgp.stats.").size() == 10 && !rec.With("lantix.bgp.sync.").empty(); }, 15s));
  const std::string net = networks_[t.ID];

  // Only the post-policy view is taken; r3's ADD-PATH family is read without path IDs.
  const std::string r2 = "198.18.12.2", r3 = "198.18.13.3";
  auto r2_all = FrrLocalPrefixes(ReadJSON("frr-r2-ipv4.json"));
  auto r2_v6 = FrrLocalPrefixes(ReadJSON("frr-r2-ipv6.json"));
  r2_all.insert(r2_v6.begin(), r2_v6.end());
  auto r3_v4 = FrrLocalPrefixes(ReadJSON("frr-r3-ipv4.json"));
  // The publisher follows the reader by a few batches.
  rec.WaitFor([&] {
    auto f = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65001, "127.0.0.2"));
    return Keys(f[r2]) == r2_all;
  }, 5s);
  auto rib = rec.With("lantix.bgp.rib.");
  auto fold = Fold(rib, bus::BGPRIBSubject(net, 65001, "127.0.0.2"));
  EXPECT_EQ(Keys(fold[r2]), r2_all);
  EXPECT_EQ(Keys(fold[r3]), r3_v4);
  EXPECT_EQ(fold.size(), 2u);
  EXPECT_EQ(fold[r2]["10.2.1.0/24"].MED, 50u);
  // frr wrote r1's own AS in front of the eBGP path; it is read as r2 sent it, and
  // the target records the habit.
  EXPECT_EQ(fold[r2]["10.2.1.0/24"].ASPath, "65002");
  EXPECT_EQ(fold[r2]["10.2.1.0/24"].OriginAS, 65002u);
  EXPECT_EQ(fold[r3]["10.3.0.0/24"].ASPath, "65003");
  EXPECT_EQ(LogLines({"BMP exporter writes the router's own AS in front of eBGP-learned paths"}).size(), 1u);
  EXPECT_TRUE(Eventually([&] {
    auto g = store_->GetBMPTarget(bg, t.ID);
    return g && g->ExporterPrependsLocalAS;
  }));
  EXPECT_EQ(fold[r2]["10.2.1.0/24"].AddressFamily, "ipv4");
  EXPECT_FALSE(fold[r2]["10.2.1.0/24"].PeerDBID.empty());
  EXPECT_EQ(LogLines({"sends NLRI without path identifiers", r3, "\"af\":\"ipv4\""}).size(), 1u);
  EXPECT_EQ(LogLines({"BMP session follows one RIB view", "adj_rib_in_post"}).size(), 1u);
  EXPECT_GT(srv_->Counters().view_dropped, 0u);
  EXPECT_EQ(srv_->Counters().parse_errors, 0u);

  // The sync event came through the idle path (no End-of-RIB for IPv6) after every batch.
  auto all = rec.With("lantix.");
  ASSERT_FALSE(all.empty());
  size_t sync_at = 0, last_rib = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].first.rfind("lantix.bgp.sync.", 0) == 0) sync_at = i;
    if (all[i].first.rfind("lantix.bgp.rib.", 0) == 0 && sync_at == 0) last_rib = i;
  }
  EXPECT_GT(sync_at, last_rib);
  auto sync = bus::DecodeJSON<bus::BGPRIBSyncEvent>(rec.With("lantix.bgp.sync.")[0].second);
  ASSERT_TRUE(sync);
  // The dump ends with End-of-RIB for every peer and family, before r2 withdraws 10.2.0.0/24.
  EXPECT_EQ(sync->PrefixCountIPv4, static_cast<int64_t>(r2_all.size() - r2_v6.size() + 1 + r3_v4.size()));
  EXPECT_EQ(sync->PrefixCountIPv6, static_cast<int64_t>(r2_v6.size()));
  EXPECT_EQ(sync->TargetID, t.ID);
  EXPECT_EQ(rec.With("lantix.bgp.sync.").size(), 1u);
  EXPECT_EQ(LogLines({"initial RIB dump complete, all peers synced"}).size(), 1u);

  // Peers, statistics.
  auto peers = rec.With("lantix.bgp.peer.");
  EXPECT_EQ(peers.size(), 2u);
  for (const auto& [s, d] : peers) {
    auto ev = bus::DecodeJSON<bus::BGPPeerStateEvent>(d);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->State, "up");
    EXPECT_EQ(ev->LocalAS, 65001u);
  }

  // The store: target state, RIB mode, totals; peers with their counts, history, samples.
  auto got = store_->GetBMPTarget(bg, t.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "connected");
  EXPECT_EQ(got->RIBMode, "adj_rib_in_post");
  EXPECT_TRUE(Eventually([&] {
    auto g = store_->GetBMPTarget(bg, t.ID);
    return g && g->StatsPrefixesIPv4 == static_cast<int32_t>(r2_all.size() - r2_v6.size() + r3_v4.size()) &&
           g->StatsPrefixesIPv6 == static_cast<int32_t>(r2_v6.size());
  }));
  store::PaginationParams page;
  page.Limit = 100;
  store::BGPPeerFilter f;
  f.TargetID = t.ID;
  // The counts written at the last statistics report, after the withdrawal.
  auto listed = store_->ListBGPPeers(bg, page, f);
  ASSERT_TRUE(listed);
  std::map<std::string, std::optional<int32_t>> counts;
  for (const auto& p : listed->first) {
    EXPECT_EQ(p.State, "up");
    counts[p.PeerIP + " " + p.AddressFamily] = p.PrefixesReceived;
  }
  std::map<std::string, std::optional<int32_t>> want = {
      {r2 + " ipv4", static_cast<int32_t>(r2_all.size() - r2_v6.size())},
      {r2 + " ipv6", static_cast<int32_t>(r2_v6.size())},
      {r3 + " ipv4", static_cast<int32_t>(r3_v4.size())}};
  EXPECT_EQ(counts, want);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bgp_peer_history WHERE bmp_target_id = $1::uuid AND state = 'up' "
                  "AND valid_to IS NULL",
                  store::postgres::Args(t.ID)),
            3);
  EXPECT_GE(Count("SELECT COUNT(*) FROM bgp_peer_stat_history s JOIN bgp_peer p ON p.id = s.peer_id "
                  "WHERE p.bmp_target_id = $1::uuid",
                  store::postgres::Args(t.ID)),
            2);

  // The router goes away: the target is disconnected, its peers down, their intervals closed.
  cl.Close();
  EXPECT_TRUE(Eventually([&] { return State(t.ID) == "disconnected"; }));
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM bgp_peer WHERE bmp_target_id = $1::uuid AND state = 'down'",
                 store::postgres::Args(t.ID)) == 3;
  }));
  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT COUNT(*) FROM bgp_peer_history WHERE bmp_target_id = $1::uuid AND state = 'down' "
                 "AND valid_to IS NULL",
                 store::postgres::Args(t.ID)) == 3;
  }));
}

// frr sometimes sends a Peer Up without its OPEN messages. The same recording with
// every Peer Up cut after its local address and ports still brings every route of
// both peers, read as with the OPENs (r3's NLRI without path identifiers, r2's path
// without r1's own AS in front, the AS taken from the target), with one warning per peer.
TEST_F(ReplayTest, FrrPeerUpWithoutOpensStillBringsItsRoutes) {
  ASSERT_TRUE(fs::exists(DataDir() + "/frr.bmp")) << "missing frr recording " << DataDir() + "/frr.bmp";
  const auto whole = testing::ReadFile(DataDir() + "/frr.bmp");
  std::vector<uint8_t> cut;
  size_t peer_ups = 0;
  for (size_t p = 0; p + 6 <= whole.size();) {
    const uint32_t len = (uint32_t{whole[p + 1]} << 24) | (uint32_t{whole[p + 2]} << 16) |
                         (uint32_t{whole[p + 3]} << 8) | whole[p + 4];
    ASSERT_GE(len, 6u);
    ASSERT_LE(p + len, whole.size());
    std::vector<uint8_t> body(whole.begin() + static_cast<ptrdiff_t>(p + 6), whole.begin() + static_cast<ptrdiff_t>(p + len));
    if (whole[p + 5] == 3) {
      ASSERT_GT(body.size(), 42u + 20u);
      body.resize(42 + 20);  // per-peer header, local address and ports
      ++peer_ups;
    }
    const auto m = testing::BMPMessage(whole[p + 5], body);
    cut.insert(cut.end(), m.begin(), m.end());
    p += len;
  }
  ASSERT_EQ(peer_ups, 2u);
  const std::string device = AddDevice();
  auto t = Target("127.0.0.4", 65001, [&](store::BMPTarget& t) {
    t.DeviceID = device;
    t.MaxInitialDumpSeconds = 2;
  });
  StartServer({});
  Client cl("127.0.0.4", addr);
  ASSERT_TRUE(cl.Send(cut));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.With("lantix.bgp.stats.").size() == 10; }, 60s));
  const std::string net = networks_[t.ID];
  const std::string r2 = "198.18.12.2", r3 = "198.18.13.3";
  auto r2_all = FrrLocalPrefixes(ReadJSON("frr-r2-ipv4.json"));
  auto r2_v6 = FrrLocalPrefixes(ReadJSON("frr-r2-ipv6.json"));
  r2_all.insert(r2_v6.begin(), r2_v6.end());
  const auto r3_all = FrrLocalPrefixes(ReadJSON("frr-r3-ipv4.json"));
  // Statistics go out from the reader while RIB batches wait their turn in the lane:
  // wait for the batches themselves.
  rec.WaitFor([&] {
    auto f = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65001, "127.0.0.4"));
    return Keys(f[r2]) == r2_all && Keys(f[r3]) == r3_all;
  }, 15s);
  auto fold = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65001, "127.0.0.4"));
  EXPECT_EQ(Keys(fold[r2]), r2_all);
  EXPECT_EQ(Keys(fold[r3]), r3_all);
  EXPECT_EQ(fold[r2]["10.2.1.0/24"].ASPath, "65002");
  EXPECT_EQ(srv_->Counters().parse_errors, 0u);
  EXPECT_EQ(LogLines({"BMP Peer Up without its OPEN messages"}).size(), 2u);
  EXPECT_EQ(LogLines({"BMP Peer Up without its OPEN messages", r2}).size(), 1u);
  // Both peers are stored, up, in the target's AS.
  auto peers = rec.With("lantix.bgp.peer.");
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& [s, d] : peers) {
    auto ev = bus::DecodeJSON<bus::BGPPeerStateEvent>(d);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->State, "up");
    EXPECT_EQ(ev->LocalAS, 65001u);
  }
}

// frr 8.4 monitoring only the pre-policy view still ends each peer's dump with an
// End-of-RIB of the post-policy view as well (seen on a lab router and kept as this
// stream: the recording's post-policy routes left out, its markers of both views kept).
// Such a marker must not turn the session to the post-policy view, which would
// withdraw every pre-policy path and leave the session with none.
TEST_F(ReplayTest, FrrPrePolicySessionKeepsItsRoutesPastPostPolicyEndOfRIB) {
  ASSERT_TRUE(fs::exists(DataDir() + "/frr.bmp")) << "missing frr recording " << DataDir() + "/frr.bmp";
  const auto whole = testing::ReadFile(DataDir() + "/frr.bmp");
  std::vector<uint8_t> pre;
  size_t post_markers = 0, post_routes = 0;
  for (size_t p = 0; p + 6 <= whole.size();) {
    const uint32_t len = (uint32_t{whole[p + 1]} << 24) | (uint32_t{whole[p + 2]} << 16) |
                         (uint32_t{whole[p + 3]} << 8) | whole[p + 4];
    ASSERT_GE(len, 6u);
    ASSERT_LE(p + len, whole.size());
    bool keep = true;
    if (whole[p + 5] == 0) {
      ASSERT_GT(len, 6u + 42u + 19u);
      const bool post = (whole[p + 6 + 1] & 0x40) != 0;
      // The BGP message's length: 23 for the IPv4 marker, 29 for an MP_UNREACH one.
      const size_t bgp_len = (size_t{whole[p + 6 + 42 + 16]} << 8) | whole[p + 6 + 42 + 17];
      const bool marker = bgp_len == 23 || (bgp_len == 29 && whole[p + 6 + 42 + 19 + 4 + 1] == 15);
      if (post && marker) ++post_markers;
      if (post && !marker) {
        ++post_routes;
        keep = false;
      }
    }
    if (keep) pre.insert(pre.end(), whole.begin() + static_cast<ptrdiff_t>(p), whole.begin() + static_cast<ptrdiff_t>(p + len));
    p += len;
  }
  ASSERT_GT(post_routes, 0u);
  ASSERT_GE(post_markers, 2u);
  const std::string device = AddDevice();
  auto t = Target("127.0.0.5", 65001, [&](store::BMPTarget& t) {
    t.DeviceID = device;
    t.RIBMode = "adj_rib_in_pre";
    t.MaxInitialDumpSeconds = 2;
  });
  StartServer({});
  Client cl("127.0.0.5", addr);
  ASSERT_TRUE(cl.Send(pre));
  ASSERT_TRUE(rec.WaitFor(
      [&] { return rec.With("lantix.bgp.stats.").size() == 10 && !rec.With("lantix.bgp.sync.").empty(); }, 15s));
  const std::string net = networks_[t.ID];
  // r2 (soft-reconfiguration inbound) has its routes in the pre-policy view; r3 none.
  const std::string r2 = "198.18.12.2";
  auto r2_all = FrrLocalPrefixes(ReadJSON("frr-r2-ipv4.json"));
  auto r2_v6 = FrrLocalPrefixes(ReadJSON("frr-r2-ipv6.json"));
  r2_all.insert(r2_v6.begin(), r2_v6.end());
  // (Pre-policy, r2 also offers r3's routes, which r1's policy refuses.)
  const auto holds_r2 = [&](const std::set<std::string>& got) {
    return std::includes(got.begin(), got.end(), r2_all.begin(), r2_all.end());
  };
  rec.WaitFor([&] {
    auto f = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65001, "127.0.0.5"));
    return holds_r2(Keys(f[r2]));
  }, 5s);
  auto fold = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65001, "127.0.0.5"));
  EXPECT_TRUE(holds_r2(Keys(fold[r2]))) << Keys(fold[r2]).size() << " prefixes of r2";
  EXPECT_EQ(LogLines({"BMP session follows one RIB view", "adj_rib_in_pre"}).size(), 1u);
  EXPECT_TRUE(LogLines({"BMP session follows one RIB view", "adj_rib_in_post"}).empty());
  EXPECT_TRUE(LogLines({"withdrawing the paths of the earlier BMP view"}).empty());
  EXPECT_TRUE(LogLines({"BMP rib_mode auto-corrected"}).empty());
  EXPECT_GE(srv_->Counters().view_dropped, post_markers);
  EXPECT_EQ(srv_->Counters().parse_errors, 0u);
  auto g = store_->GetBMPTarget(bg, t.ID);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->RIBMode, "adj_rib_in_pre");
}

TEST_F(ReplayTest, GobgpStreamTakesLocRIBAndPublishesEVPN) {
  ASSERT_TRUE(fs::exists(DataDir() + "/gobgp.bmp")) << "missing gobgpd recording " << DataDir() + "/gobgp.bmp";
  auto t = Target("127.0.0.2", 65010, [&](store::BMPTarget& t) {
    t.RIBMode = "adj_rib_in_pre";
  });
  Options opt;
  opt.idle_threshold = 1s;
  StartServer({}, opt);
  Client cl("127.0.0.2", addr);
  ASSERT_TRUE(cl.Send(testing::ReadFile(DataDir() + "/gobgp.bmp")));
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.With("lantix.bgp.sync.").empty(); }, 60s));
  const std::string net = networks_[t.ID];
  // gobgpd sends no End-of-RIB: the dump completes when the session goes idle.
  EXPECT_EQ(LogLines({"initial RIB dump complete (idle; no End-of-RIB received)"}).size(), 1u);

  std::set<std::string> loc_rib;
  const auto g1_rib = ReadJSON("gobgp-g1-ipv4.json");
  for (const auto& [prefix, paths] : g1_rib.items()) loc_rib.insert(prefix);
  auto fold = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(net, 65010, "127.0.0.2"));
  EXPECT_EQ(Keys(fold["0.0.0.0"]), loc_rib);
  for (const auto& [prefix, u] : fold["0.0.0.0"]) EXPECT_TRUE(u.IsLocRIB) << prefix;
  // The first route came as pre- and post-policy copies before any Loc-RIB message:
  // those copies are withdrawn when the session settles on Loc-RIB.
  for (const auto& [peer, routes] : fold) {
    if (peer != "0.0.0.0") {
      EXPECT_TRUE(routes.empty()) << peer << " keeps " << routes.size() << " routes";
    }
  }
  // The Loc-RIB paths are counted though gobgpd sends no Peer Up for them.
  auto sync = bus::DecodeJSON<bus::BGPRIBSyncEvent>(rec.With("lantix.bgp.sync.").front().second);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->PrefixCountIPv4, static_cast<int64_t>(loc_rib.size()));
  EXPECT_TRUE(Eventually([&] {
    auto g = store_->GetBMPTarget(bg, t.ID);
    return g && g->RIBMode == "loc_rib";
  }));

  // The EVPN lane: g2's seven routes of types 1 to 5, from the Loc-RIB view only.
  std::map<std::string, bus::EVPNRouteUpdate> routes;
  for (const auto& [s, d] : rec.With("lantix.evpn.rib.")) {
    EXPECT_EQ(s, bus::EVPNRIBSubject(net, 65010, "127.0.0.2"));
    auto b = bus::DecodeJSON<bus::EVPNRouteBatch>(d);
    ASSERT_TRUE(b) << d;
    EXPECT_FALSE(b->Truncated);
    for (const auto& r : b->Routes) {
      EXPECT_TRUE(r.IsLocRIB);
      routes[fmt::format("{}/{}/{}/{}/{}/{}", r.RouteType, r.RD, r.ESI, r.EthernetTag, r.MAC, r.IP)] = r;
    }
  }
  const size_t want = ReadJSON("gobgp-g2-evpn.json").size();
  EXPECT_EQ(routes.size(), want);
  std::set<int> types;
  for (const auto& [_, r] : routes) types.insert(r.RouteType);
  EXPECT_EQ(types, (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(routes.count("1/65020:100//100//")) << "route type 1 of RD 65020:100";
  EXPECT_EQ(rec.With("lantix.bgp.stats.").size(), 1u);
}

// A batch the bus refused is published again, in its place: nothing of the dump is
// lost, and the sync event follows with the count of what was delivered.
class RefusingBus : public bus::MessageBus {
 public:
  RefusingBus(bus::MessageBus& inner, int refuse) : inner_(inner), refuse_(refuse) {}
  Status Publish(std::string_view subject, std::string_view data) override {
    if (subject.rfind("lantix.bgp.rib.", 0) == 0 && refuse_ > 0) {
      --refuse_;
      return Fail(Code::kUnavailable, "publish refused");
    }
    return inner_.Publish(subject, data);
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view s, bus::Handler h) override {
    return inner_.Subscribe(s, std::move(h));
  }
  void Close() override {}

 private:
  bus::MessageBus& inner_;
  std::atomic<int> refuse_;
};

TEST_F(ReplayTest, RefusedPublishIsRetriedAndTheSyncFollows) {
  ASSERT_TRUE(fs::exists(DataDir() + "/gobgp.bmp")) << "missing gobgpd recording " << DataDir() + "/gobgp.bmp";
  LANTIX_REQUIRE_NATS(nats_url);
  auto real = bus::nats::Connect(bg, nats_url, "");
  ASSERT_TRUE(real);
  RefusingBus refusing(**real, 2);
  auto t = Target("127.0.0.2", 65010);
  Options opt;
  opt.idle_threshold = 1s;
  StartServer({}, opt, &refusing);
  Client cl("127.0.0.2", addr);
  ASSERT_TRUE(cl.Send(testing::ReadFile(DataDir() + "/gobgp.bmp")));
  ASSERT_TRUE(rec.WaitFor([&] { return !rec.With("lantix.bgp.sync.").empty(); }, 60s));
  EXPECT_EQ(LogLines({"failed to publish batch; retrying", "BGP RIB"}).size(), 2u);
  EXPECT_EQ(srv_->Counters().syncs_withheld, 0u);
  EXPECT_EQ(srv_->Counters().batches_dropped, 0u);
  // Every batch carries its place in the session's stream, without a hole.
  uint64_t session = 0, last = 0;
  for (const auto& [subject, data] : rec.With("lantix.bgp.")) {
    if (subject.rfind("lantix.bgp.rib.", 0) != 0 && subject.rfind("lantix.bgp.sync.", 0) != 0) continue;
    auto f = bus::ReadFlowPrefix(data);
    ASSERT_TRUE(f) << data.substr(0, 80);
    if (session == 0) session = f->Session;
    EXPECT_EQ(f->Session, session);
    EXPECT_EQ(f->Seq, last + 1);
    last = f->Seq;
  }
  EXPECT_GT(last, 1u);
  // The sync counts exactly what the delivered batches hold.
  auto sync = bus::DecodeJSON<bus::BGPRIBSyncEvent>(rec.With("lantix.bgp.sync.").front().second);
  ASSERT_TRUE(sync);
  auto fold = Fold(rec.With("lantix.bgp.rib."), bus::BGPRIBSubject(networks_[t.ID], 65010, "127.0.0.2"));
  int64_t live = 0;
  for (const auto& [peer, routes] : fold) live += static_cast<int64_t>(routes.size());
  EXPECT_EQ(sync->PrefixCountIPv4 + sync->PrefixCountIPv6, live);
  StopServer();
  (*real)->Close();
}

}  // namespace
}  // namespace lantix::bmpserver
