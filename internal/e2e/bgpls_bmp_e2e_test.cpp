// BGP-LS over BMP from end to end: a scripted BGP-LS speaker sends UPDATEs to gobgpd,
// which relays them byte for byte into BMP Route Monitoring to `lantix bmp-server`;
// the objects reach the test's nats-server, and since gobgpd sends no BGP-LS
// End-of-RIB the dump is declared complete after the target's quiet period.
//
// The BGP-LS content is synthetic: its nodes and inter-area prefixes are derived from
// the frr lab's real OSPFv2 link-state database (testdata/frr/r1-ospf-database.json),
// which is the reference the published objects are checked against.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

#include "internal/base/ipaddr.h"
#include "internal/bmpserver/bgpls_testwire.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_bgp.h"
#include "internal/bus/payloads_bgpls.h"
#include "internal/bus/subjects.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/logging/logging.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using namespace bmpserver::lswire;

Bytes IPv4(const std::string& text) {
  Bytes b;
  for (size_t at = 0; at <= text.size();) {
    size_t dot = text.find('.', at);
    if (dot == std::string::npos) dot = text.size();
    b.push_back(static_cast<uint8_t>(std::stoi(text.substr(at, dot - at))));
    at = dot + 1;
  }
  return b;
}
std::string HexOf(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}
uint32_t AreaNumber(const std::string& dotted) {
  auto b = IPv4(dotted);
  return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

// What the speaker sends, derived from one area of the frr database: a node per router
// LSA and an inter-area IPv4 prefix per summary LSA, originated by its advertising router.
struct Derived {
  std::vector<std::pair<Bytes, Bytes>> objects;  // NLRI, attribute
  std::set<std::string> routers;                 // router IDs
  std::map<std::string, std::string> prefixes;   // prefix -> advertising router
};
Derived FromDatabase(const nlohmann::json& db, const std::string& area) {
  Derived d;
  const uint32_t area_id = AreaNumber(area);
  const Bytes ls_id = TLV(513, U32(7));
  auto local = [&](const std::string& rid) {
    return TLV(256, Cat({TLV(512, U32(65030)), ls_id, TLV(514, U32(area_id)), TLV(515, IPv4(rid))}));
  };
  for (const auto& lsa : db["areas"][area]["routerLinkStates"]) {
    std::string rid = lsa["lsId"];
    d.routers.insert(rid);
    d.objects.emplace_back(NLRI(1, 3, local(rid)), TLV(1028, IPv4(rid)));
  }
  for (const auto& lsa : db["areas"][area]["summaryLinkStates"]) {
    std::string prefix = lsa["summaryAddress"], adv = lsa["advertisedRouter"];
    auto slash = prefix.find('/');
    int len = std::stoi(prefix.substr(slash + 1));
    Bytes addr = IPv4(prefix.substr(0, slash));
    addr.resize(static_cast<size_t>((len + 7) / 8));
    d.prefixes[prefix] = adv;
    d.objects.emplace_back(NLRI(3, 3, Cat({local(adv), TLV(264, {3}), TLV(265, Cat({{static_cast<uint8_t>(len)}, addr}))})),
                           TLV(1152, {0}));
  }
  return d;
}

TEST(BGPLSBMPE2E, GobgpRelaysObjectsAndTheDumpTimesOut) {
  LANTIX_E2E_REQUIRE({});
  if (access("/usr/bin/gobgpd", X_OK) != 0) {
    LANTIX_MISSING_PEER() << "gobgpd is missing";
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const Context ctx = Context::Background();
  auto db_json = nlohmann::json::parse(std::ifstream(testutil::SourceDir() + "/testdata/frr/r1-ospf-database.json"));
  const Derived want = FromDatabase(db_json, "0.0.0.1");
  ASSERT_GE(want.routers.size(), 2u);
  ASSERT_GE(want.prefixes.size(), 3u);

  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "lsbmpe2e")};
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, LantixBinary(), db.url, os), "");
  auto& st = *os.st;
  store::Network net;
  net.Name = "lslab";
  ASSERT_TRUE(st.CreateNetwork(ctx, net));
  store::AutonomousSystem as;
  as.NetworkID = net.ID;
  as.ASN = 65010;
  as.Name = "gobgp";
  ASSERT_TRUE(st.CreateAS(ctx, as));
  store::RoutingDomain rd;
  rd.ASID = as.ID;
  rd.Name = "gobgp-rd";
  rd.Type = "global";
  ASSERT_TRUE(st.CreateRoutingDomain(ctx, rd));
  store::BMPTarget t;
  t.Name = "gobgp-g3";
  t.RouterIP = "198.18.3.1";
  t.ASID = as.ID;
  t.RoutingDomainID = rd.ID;
  t.RIBMode = "loc_rib";
  t.Enabled = true;
  t.HistoryMode = "full";
  t.BGPLSEnabled = true;
  // The longest initial dump, which also caps the quiet period (15 s by default) after
  // which a dump without End-of-RIB counts as complete.
  t.MaxInitialDumpSeconds = 8;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, t));

  Lab lab("lsbmp");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"col", "g3", "s1"}) ASSERT_TRUE(lab.AddNode(n));
  ASSERT_TRUE(lab.Link("g3", "to-col", "198.18.3.1/24", "col", "to-g3", "198.18.3.2/24"));
  ASSERT_TRUE(lab.Link("g3", "to-s1", "198.18.113.1/24", "s1", "to-g3", "198.18.113.3/24"));
  auto inbox = BusInbox::Open(nats_url, "lantix.bgpls.>");
  ASSERT_TRUE(inbox) << inbox.error().message();
  auto srv = StartBMPServer(lab, {.node = "col", .db_url = db.url, .nats_url = nats_url, .allowed_cidrs = "198.18.0.0/16"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto logs = [&] {
    const std::string e = (*srv)->Stderr();
    return "bmp-server stderr (tail):\n" + e.substr(e.size() > 20000 ? e.size() - 20000 : 0);
  };

  auto toml = lab.WriteFile("g3.toml",
                            "[global.config]\n  as = 65010\n  router-id = \"198.18.0.13\"\n  port = 179\n"
                            "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"198.18.113.3\"\n"
                            "    peer-as = 65030\n  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n"
                            "      afi-safi-name = \"ls\"\n"
                            "[[bmp-servers]]\n  [bmp-servers.config]\n    address = \"198.18.3.2\"\n"
                            "    port = 11019\n    route-monitoring-policy = \"all\"\n    statistics-timeout = 15\n");
  ASSERT_TRUE(toml);
  auto gobgpd = Spawn({"ip", "netns", "exec", lab.Namespace("g3"), "gobgpd", "-f", *toml, "--api-hosts", "127.0.0.1:50063"},
                      lab.dir() + "/g3-gobgpd.out", lab.dir() + "/g3-gobgpd.err");
  ASSERT_TRUE(gobgpd) << gobgpd.error().message();
  // gobgpd's BMP session first: the dump's quiet period runs from its last message.
  ASSERT_TRUE(WaitUntil([&] { return (*srv)->Stderr().find("BMP connection established") != std::string::npos; }, 30s))
      << logs();

  std::string objects_text;
  for (const auto& [n, a] : want.objects) objects_text += HexOf(n) + " " + HexOf(a) + "\n";
  auto objects = lab.WriteFile("objects.txt", objects_text);
  ASSERT_TRUE(objects);
  auto speaker = Spawn({"ip", "netns", "exec", lab.Namespace("s1"), "python3",
                        testutil::SourceDir() + "/internal/bmp/ls_speaker.py", "198.18.113.1", "65030", "198.18.0.31",
                        "40", lab.dir() + "/speaker-received.bgp", lab.dir() + "/speaker-sent.txt", *objects},
                       lab.dir() + "/speaker.out", lab.dir() + "/speaker.err");
  ASSERT_TRUE(speaker) << speaker.error().message();

  // Every object the speaker sent reaches the bus from the Loc-RIB view, then the
  // dump-complete marker, inferred after the quiet period.
  const std::string subject = bus::BGPLSRIBSubject(net.Name, 65010, "198.18.3.1");
  auto marker = (*inbox)->WaitFor(subject, [](const BusMessage& m) { return m.body.value("dump_complete", false); }, 60s);
  ASSERT_TRUE(marker) << logs() << "\nspeaker: " << (*speaker)->Stderr();
  EXPECT_TRUE(marker->body.value("dump_timed_out", false)) << marker->body.dump();
  EXPECT_EQ(marker->body.value("target_id", ""), t.ID);
  EXPECT_FALSE(marker->body.contains("exceeded")) << marker->body.dump();

  std::set<std::string> sent, got, routers;
  for (const auto& [n, a] : want.objects) sent.insert(HexOf(n));
  std::map<std::string, std::string> prefixes;
  bool marker_seen = false;
  for (const auto& m : (*inbox)->Matching(subject)) {
    auto b = bus::DecodeJSON<bus::BGPLSObjectBatch>(m.body.dump());
    ASSERT_TRUE(b) << m.body.dump();
    EXPECT_FALSE(b->Exceeded) << b->RefusalReason;
    EXPECT_EQ(b->SessionStart, bus::DecodeJSON<bus::BGPLSObjectBatch>(marker->body.dump())->SessionStart);
    if (b->DumpComplete) {
      marker_seen = true;
      continue;
    }
    EXPECT_FALSE(marker_seen) << "objects after the dump-complete marker";
    for (const auto& o : b->Objects) {
      got.insert(HexOf(o.Raw));
      EXPECT_EQ(o.LocalASN, 65030);
      EXPECT_EQ(o.OSPFAreaID, 1);
      EXPECT_EQ(o.LocalRouterKind, "router");
      if (o.NLRIType == 1 && o.IPv4RouterID) routers.insert(*o.IPv4RouterID);
      if (o.NLRIType == 3 && o.Prefix && o.LocalIGPRouterID && o.LocalIGPRouterID->size() == 4) {
        prefixes[*o.Prefix] = FormatIPv4(o.LocalIGPRouterID->data());
        EXPECT_EQ(o.OSPFRouteType, 3);
      }
    }
  }
  EXPECT_EQ(got, sent) << logs();
  EXPECT_EQ(routers, want.routers);
  EXPECT_EQ(prefixes, want.prefixes);
  auto has_log = [&](const std::string& text) { return (*srv)->Stderr().find(text) != std::string::npos; };
  EXPECT_TRUE(has_log("BGP-LS dump completion inferred from quiet")) << logs();
  auto row = st.GetBMPTarget(ctx, t.ID);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->BGPLSExceeded);

  // The server stops: the session's last word is its session-end marker.
  EXPECT_EQ((*srv)->Stop(10s), 0) << logs();
  auto ended = (*inbox)->WaitFor(subject, [](const BusMessage& m) { return m.body.value("session_ended", false); }, 10s);
  EXPECT_TRUE(ended) << logs();
  (*speaker)->Stop();
  (*gobgpd)->Stop();
}

}  // namespace
}  // namespace lantix::e2e
