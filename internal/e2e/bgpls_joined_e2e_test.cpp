// BGP-LS joined from the wire to the stored topology: `lantix bmp-server` takes
// link-state objects over BMP (gobgpd relaying a scripted speaker's UPDATEs into
// Route Monitoring: no End-of-RIB, so the dump is declared complete after the target's
// quiet period) and over its own BGP-LS speaker (dialling exabgp, which answers with an
// End-of-RIB at once, and a scripted passive peer that sends its objects and then its
// End-of-RIB); a running engine stages them, and its projector stores each source's
// areas as topology under "bgpls:<source id>" with coverage. Then, on the same run: a
// first-hand collector homed in an area suppresses the relayed copy, a feeder read that
// fails for a while withdraws nothing, and a source that goes away is withdrawn and its
// record deleted on the cycle after. Every daemon runs on loopback addresses.
//
// The BGP-LS content is synthetic: the objects are what a router exporting the frr
// lab's real OSPFv2 databases (rebuilt from testdata/frr's captures) would send. The
// reference is real: the extractor's topology of the same databases, which the stored
// routers, directed link costs (the broadcast segment as a mesh) and stubs must equal.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <bit>
#include <map>
#include <set>
#include <tuple>

#include "internal/bmpserver/bgpls_testwire.h"
#include "internal/bus/nats/nats.h"
#include "internal/e2e/bmp_support.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/e2e/log_support.h"
#include "internal/engine/bgpls/feed.h"
#include "internal/engine/dns.h"
#include "internal/engine/engine.h"
#include "internal/engine/frr_capture_support.h"
#include "internal/logging/logging.h"
#include "internal/ospf/v2/lsa_body.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"
#include "internal/topology/ospfv2_extract.h"

namespace lantix::e2e {
namespace {

using namespace bmpserver::lswire;
using store::postgres::Args;

constexpr uint32_t kASN = 65030;

std::string HexOf(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// A free TCP port on a loopback address.
int FreePort(const std::string& addr) { return testutil::FreeLoopbackPort(addr); }

bool Listening(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// What a router exporting one OSPFv2 area's database over BGP-LS sends, one object per
// UPDATE (NLRI, BGP-LS attribute): a node per router with its router ID and ABR/ASBR
// flags, a pseudonode per broadcast segment (the DR's router ID and interface
// address), each router's half of every adjacency with its interface address and
// metric, the pseudonode's links to the attached routers, and each stub as an
// intra-area prefix with its metric.
struct Exported {
  std::vector<std::pair<Bytes, Bytes>> objects;
  int64_t nodes = 0, links = 0, prefixes = 0;
};
Exported ExportOSPFv2(const ospf::v2::LSDB& db, uint32_t area) {
  namespace v2 = ospf::v2;
  Exported out;
  auto live = [](const v2::LSAEntry& e) { return (e.Header.LSAge & 0x7FFF) < 3600; };
  auto desc = [&](uint16_t which, const Bytes& igp) { return NodeDesc(which, kASN, igp, area); };
  auto add = [&](uint16_t type, const Bytes& descriptors, const Bytes& attr) {
    out.objects.emplace_back(NLRI(type, 3, descriptors), attr);
    (type == 1 ? out.nodes : type == 2 ? out.links : out.prefixes)++;
  };
  std::map<uint32_t, uint32_t> dr_of_lsid;  // DR interface address -> DR router ID
  std::vector<v2::NetworkLSA> networks;
  for (const auto& e : db.GetByTypeShallow(v2::kNetworkLSA)) {
    if (!live(e)) continue;
    auto n = v2::ParseNetworkLSA(e.Raw());
    if (!n) continue;
    dr_of_lsid[n->Header.LSID] = n->Header.AdvRouter;
    networks.push_back(std::move(*n));
  }
  for (const auto& e : db.GetByTypeShallow(v2::kRouterLSA)) {
    if (!live(e)) continue;
    auto r = v2::ParseRouterLSA(e.Raw());
    if (!r) continue;
    const Bytes self = U32(r->Header.AdvRouter);
    const uint8_t flags = ((r->Flags & v2::kRouterFlagB) ? 0x10 : 0) | ((r->Flags & v2::kRouterFlagE) ? 0x20 : 0);
    add(1, desc(256, self), Cat({TLV(1024, {flags}), TLV(1028, self)}));
    for (const auto& l : r->Links) {
      const Bytes metric = TLV(1095, U16(l.Metric));
      if (l.Type == v2::kLinkStub) {
        const int len = std::popcount(l.LinkData);
        Bytes addr = U32(l.LinkID & l.LinkData);
        addr.resize(static_cast<size_t>((len + 7) / 8));
        add(3, Cat({desc(256, self), TLV(264, {1}), TLV(265, Cat({{static_cast<uint8_t>(len)}, addr}))}),
            TLV(1155, U32(l.Metric)));
      } else if (l.Type == v2::kLinkPointToPoint) {
        // Link Data inside 0.0.0.0/8 is an unnumbered interface's index.
        const Bytes id = (l.LinkData >> 24) == 0 ? TLV(258, Cat({U32(l.LinkData), U32(0)})) : TLV(259, U32(l.LinkData));
        add(2, Cat({desc(256, self), desc(257, U32(l.LinkID)), id}), metric);
      } else if (l.Type == v2::kLinkTransit) {
        auto dr = dr_of_lsid.find(l.LinkID);
        if (dr == dr_of_lsid.end()) continue;  // no segment to attach to
        add(2, Cat({desc(256, self), desc(257, Cat({U32(dr->second), U32(l.LinkID)})), TLV(259, U32(l.LinkData))}),
            metric);
      }
    }
  }
  for (const auto& n : networks) {
    const Bytes pseudonode = Cat({U32(n.Header.AdvRouter), U32(n.Header.LSID)});
    add(1, desc(256, pseudonode), {});
    for (uint32_t attached : n.AttachedRouters) {
      add(2, Cat({desc(256, pseudonode), desc(257, U32(attached))}), TLV(1095, U16(0)));
    }
  }
  return out;
}

// A topology in comparable form: routers, links in one orientation (lower router
// first, costs turned with it) with type and state, stubs.
using LinkKey = std::tuple<std::string, std::string, int64_t, int64_t, std::string, std::string>;
LinkKey Oriented(const std::string& a, const std::string& b, int64_t ab, int64_t ba, const std::string& type,
                 const std::string& state) {
  if (b < a) return {b, a, ba, ab, type, state};
  return {a, b, ab, ba, type, state};
}
struct Drawn {
  std::set<std::string> routers;
  std::multiset<LinkKey> links;
  std::multiset<std::tuple<std::string, std::string, int64_t>> stubs;
  bool operator==(const Drawn&) const = default;
};
std::string Describe(const Drawn& d) {
  std::string out = "routers:";
  for (const auto& r : d.routers) out += " " + r;
  out += "\nlinks:";
  for (const auto& [a, b, ab, ba, type, state] : d.links) out += fmt::format("\n  {} {} {}/{} {} {}", a, b, ab, ba, type, state);
  out += "\nstubs:";
  for (const auto& [net, router, cost] : d.stubs) out += fmt::format("\n  {} {} {}", net, router, cost);
  return out + "\n";
}
Drawn FromExtraction(const topology::Topology& t) {
  Drawn d;
  for (const auto& dev : t.Devices) d.routers.insert(dev.RouterID);
  for (const auto& l : t.Links) d.links.insert(Oriented(l.RouterA, l.RouterB, l.CostAtoB, l.CostBtoA, l.Type, l.State));
  for (const auto& s : t.StubNetworks) d.stubs.insert({s.Network, s.Router, s.Cost});
  return d;
}

// What the store holds for an area as reported by one collector record.
Drawn FromStore(store::postgres::Store& st, const std::string& area_id, const std::string& collector) {
  const Context ctx = Context::Background();
  Drawn d;
  if (auto rows = st.Query(ctx,
                           "SELECT host(d.router_id) FROM device d JOIN device_area_membership m ON m.device_id = d.id "
                           "WHERE m.area_id = $1::uuid AND d.evidence_source = 'router_exported'",
                           Args(area_id))) {
    for (const auto& row : *rows) {
      std::string rid;
      if (row.Scan(rid)) d.routers.insert(rid);
    }
  }
  if (auto rows = st.Query(ctx,
                           "SELECT host(a.router_id), host(b.router_id), l.cost_forward, l.cost_reverse, l.link_type, "
                           "COALESCE(l.state, '') FROM link l JOIN device a ON a.id = l.source_device_id "
                           "JOIN device b ON b.id = l.destination_device_id "
                           "JOIN collector_config c ON c.id = l.reported_by_collector_id "
                           "WHERE l.area_id = $1::uuid AND c.name = $2 AND l.evidence_source = 'router_exported'",
                           Args(area_id, collector))) {
    for (const auto& row : *rows) {
      std::string a, b, type, state;
      int64_t ab = 0, ba = 0;
      if (row.Scan(a, b, ab, ba, type, state)) d.links.insert(Oriented(a, b, ab, ba, type, state));
    }
  }
  if (auto rows = st.Query(ctx,
                           "SELECT s.network::text, host(d.router_id), s.cost FROM stub_network s "
                           "JOIN device d ON d.id = s.device_id JOIN collector_config c ON c.id = "
                           "s.reported_by_collector_id WHERE s.area_id = $1::uuid AND c.name = $2",
                           Args(area_id, collector))) {
    for (const auto& row : *rows) {
      std::string net, rid;
      int64_t cost = 0;
      if (row.Scan(net, rid, cost)) d.stubs.insert({net, rid, cost});
    }
  }
  return d;
}

TEST(BGPLSJoinedE2E, SpeakerAndBMPObjectsThroughTheEngineIntoStoredTopology) {
  LANTIX_E2E_REQUIRE({});
  for (const char* bin : {"/usr/sbin/exabgp", "/usr/bin/gobgpd"}) {
    if (access(bin, X_OK) != 0) {
      LANTIX_MISSING_PEER() << bin << " is missing";
    }
  }
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin);
  const Context ctx = Context::Background();

  // The two areas of the frr lab, each sent by one road: area 1 (point-to-point only)
  // over BMP, the backbone (with the r3-r4 broadcast segment) over the speaker.
  auto area1_db = engine::testing::OSPFv2DatabaseFrom("ospfv2-r1-r2.pcap");
  auto area0_db = engine::testing::OSPFv2DatabaseFrom("ospfv2-r2-r3.pcap");
  const Drawn want1 = FromExtraction(topology::ExtractTopology(*area1_db, "0.0.0.1"));
  const Drawn want0 = FromExtraction(topology::ExtractTopology(*area0_db, "0.0.0.0"));
  ASSERT_GE(want1.routers.size(), 2u);
  ASSERT_FALSE(want1.links.empty());
  ASSERT_GE(want0.routers.size(), 3u);
  ASSERT_TRUE(std::any_of(want0.links.begin(), want0.links.end(),
                          [](const LinkKey& l) { return std::get<4>(l) == topology::kLinkTransit; }))
      << Describe(want0);
  const Exported bmp_objects = ExportOSPFv2(*area1_db, 1);
  const Exported speaker_objects = ExportOSPFv2(*area0_db, 0);

  TestDatabase db{admin, testutil::CreateTestDatabase(admin, "lsjoine2e")};
  ASSERT_FALSE(db.url.empty());
  OpenStore os;
  ASSERT_EQ(MigrateAndOpen(ctx, LantixBinary(), db.url, os), "");
  auto& st = *os.st;
  auto count = [&](const std::string& sql, const Args& args) -> int64_t {
    auto rows = st.QueryRow(ctx, sql, args);
    int64_t n = -1;
    if (rows) (void)rows->Scan(n);
    return n;
  };
  auto run = [&](const std::string& sql, const Args& args = Args()) {
    auto r = st.Exec(ctx, sql, args);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  };

  // One OSPF domain with both areas; the BMP target and the BGP-LS peers report into it.
  const std::string network = "lsjoin" + std::to_string(getpid());
  auto area1 = st.EnsureHierarchy(ctx, {network, kASN, "core", "global", "ospfv2", "1", "", "0.0.0.1", ""});
  ASSERT_TRUE(area1) << area1.error().message();
  auto area0 = st.EnsureHierarchy(ctx, {network, kASN, "core", "global", "ospfv2", "1", "", "0.0.0.0", ""});
  ASSERT_TRUE(area0) << area0.error().message();

  Lab lab("lsjoin");
  ASSERT_TRUE(lab.Reset());

  // The engine on the test's bus and database, with short projector timings.
  auto mb = bus::nats::Connect(ctx, nats_url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  auto log_buf = std::make_shared<LogBuffer>();
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.max_rate = 100000;
  lo.writer = log_buf;
  std::vector<engine::Option> options;
  if (auto r = engine::NewCaresResolver({.servers = "127.0.0.1:9", .tries = 1})) {
    options.push_back(engine::WithReverseResolver(*r));
  }
  auto eng = engine::NewEngine(**mb, st, nullptr, 90, logging::Logger(lo), options);
  engine::BGPLSTimings timings;
  timings.tick = 1000ms;
  timings.debounce = 200ms;
  timings.maxDelay = 1000ms;
  timings.readyRepeat = 1000ms;
  eng->bgplsFeed().SetTimings(timings);
  auto [run_ctx, cancel_run] = Context::WithCancel(Context::Background());
  Status ran = Ok();
  std::thread runner([&, c = run_ctx] { ran = eng->Run(c); });
  struct Join {  // a failed assertion still stops the engine and its bus
    std::function<void()> cancel;
    std::thread& t;
    bus::MessageBus& b;
    ~Join() {
      cancel();
      if (t.joinable()) t.join();
      b.Close();
    }
  } join{cancel_run, runner, **mb};
  ASSERT_TRUE(WaitUntil([&] { return log_buf->Text().find("BGP-LS ingest ready") != std::string::npos; }, 30s))
      << log_buf->Text();

  // The peers. gobgpd on 127.0.0.13 takes the scripted speaker (connecting from
  // 127.0.0.1) and exports to the BMP server; exabgp listens on 127.0.0.41 for the
  // speaker at 127.0.0.42; the scripted passive peer waits on 127.0.0.51.
  const int gob_port = FreePort("127.0.0.13"), api_port = FreePort("127.0.0.1"), bmp_port = FreePort("127.0.0.1");
  const int exa_port = FreePort("127.0.0.41"), passive_port = FreePort("127.0.0.51");
  ASSERT_TRUE(gob_port && api_port && bmp_port && exa_port && passive_port);
  auto gob_toml = lab.WriteFile(
      "gobgpd.toml",
      fmt::format("[global.config]\n  as = 65010\n  router-id = \"198.18.0.13\"\n  port = {}\n"
                  "  local-address-list = [\"127.0.0.13\"]\n"
                  "[[neighbors]]\n  [neighbors.config]\n    neighbor-address = \"127.0.0.1\"\n    peer-as = 65031\n"
                  "  [neighbors.transport.config]\n    passive-mode = true\n"
                  "  [[neighbors.afi-safis]]\n    [neighbors.afi-safis.config]\n      afi-safi-name = \"ls\"\n"
                  "[[bmp-servers]]\n  [bmp-servers.config]\n    address = \"127.0.0.1\"\n    port = {}\n"
                  "    route-monitoring-policy = \"all\"\n    statistics-timeout = 15\n",
                  gob_port, bmp_port));
  auto exa_conf = lab.WriteFile(
      "exabgp.conf", fmt::format("neighbor 127.0.0.42 {{\n  router-id 198.18.0.41;\n  local-address 127.0.0.41;\n"
                                 "  local-as 65040;\n  peer-as {};\n  passive;\n  listen {};\n"
                                 "  family {{\n    bgp-ls bgp-ls;\n  }}\n}}\n",
                                 kASN, exa_port));
  auto objects_file = [&](const std::string& name, const Exported& e) {
    std::string text;
    for (const auto& [n, a] : e.objects) text += HexOf(n) + " " + HexOf(a) + "\n";
    return lab.WriteFile(name, text);
  };
  auto bmp_objects_file = objects_file("bmp-objects.txt", bmp_objects);
  auto speaker_objects_file = objects_file("speaker-objects.txt", speaker_objects);
  ASSERT_TRUE(gob_toml && exa_conf && bmp_objects_file && speaker_objects_file);
  auto exabgp = Spawn({"env", "exabgp.daemon.user=root", "exabgp.daemon.drop=false",
                       "exabgp.log.destination=" + lab.dir() + "/exabgp.log", "exabgp", *exa_conf},
                      lab.dir() + "/exabgp.out", lab.dir() + "/exabgp.err");
  ASSERT_TRUE(exabgp) << exabgp.error().message();
  auto gobgpd = Spawn({"gobgpd", "-f", *gob_toml, "--api-hosts", fmt::format("127.0.0.1:{}", api_port)},
                      lab.dir() + "/gobgpd.out", lab.dir() + "/gobgpd.err");
  ASSERT_TRUE(gobgpd) << gobgpd.error().message();
  const std::string speaker_py = testutil::SourceDir() + "/internal/bmp/ls_speaker.py";
  auto passive = Spawn({"python3", speaker_py, fmt::format("passive:127.0.0.51:{}", passive_port), "65050",
                        "198.18.0.2", "120", lab.dir() + "/passive-received.bgp", lab.dir() + "/passive-sent.txt",
                        *speaker_objects_file},
                       lab.dir() + "/passive.out", lab.dir() + "/passive.err");
  ASSERT_TRUE(passive) << passive.error().message();
  ASSERT_TRUE(WaitUntil([&] { return Listening("127.0.0.41", exa_port); }, 60s)) << (*exabgp)->Stdout();
  // gobgpd is probed on its API port: a probe of its BGP port would come from the
  // feeder's address and hold that neighbour back after the aborted connection.
  ASSERT_TRUE(WaitUntil([&] { return Listening("127.0.0.1", api_port); }, 60s)) << (*gobgpd)->Stderr();
  ASSERT_TRUE((*passive)->WaitForOutput("listening", 20s, true)) << (*passive)->Stderr();

  // The reporters: the BMP target for gobgpd (its session comes from 127.0.0.1; a
  // short longest dump, which also caps the quiet period) and the two BGP-LS peers.
  store::BMPTarget target;
  target.Name = "gobgpd";
  target.RouterIP = "127.0.0.1";
  target.ASID = area1->ASID;
  target.RoutingDomainID = area1->RoutingDomainID;
  target.RIBMode = "loc_rib";
  target.Enabled = true;
  target.HistoryMode = "full";
  target.BGPLSEnabled = true;
  target.MaxInitialDumpSeconds = 8;
  ASSERT_TRUE(st.CreateBMPTarget(ctx, target));
  auto peer = [&](const std::string& name, const std::string& addr, int port, int64_t remote_as,
                  const std::string& source) {
    store::BGPLSPeer p;
    p.ASID = area0->ASID;
    p.RoutingDomainID = area0->RoutingDomainID;
    p.Name = name;
    p.PeerAddress = addr;
    p.PeerPort = port;
    p.RemoteAS = remote_as;
    p.LocalAS = kASN;
    p.SourceAddress = source;
    p.HoldTime = 90;
    p.Enabled = true;
    auto s = st.CreateBGPLSPeer(ctx, p);
    EXPECT_TRUE(s) << s.error().message();
    return p;
  };
  const store::BGPLSPeer exa = peer("exabgp", "127.0.0.41", exa_port, 65040, "127.0.0.42");
  const store::BGPLSPeer scripted = peer("scripted", "127.0.0.51", passive_port, 65050, "127.0.0.52");
  ASSERT_FALSE(exa.ID.empty() || scripted.ID.empty());

  auto srv = StartBMPServer(lab, {.node = "", .db_url = db.url, .nats_url = nats_url,
                                  .listen = fmt::format("127.0.0.1:{}", bmp_port), .allowed_cidrs = "127.0.0.0/8"});
  ASSERT_TRUE(srv) << srv.error().message();
  auto tail = [](const std::string& s) { return s.substr(s.size() > 15000 ? s.size() - 15000 : 0); };
  auto logs = [&] {
    return "engine log (tail):\n" + tail(log_buf->Text()) + "\nbmp-server stderr (tail):\n" + tail((*srv)->Stderr());
  };
  ASSERT_TRUE(WaitUntil([&] { return (*srv)->Stderr().find("BMP connection established") != std::string::npos; }, 30s))
      << logs() << (*gobgpd)->Stderr();
  // The scripted speaker feeds gobgpd once the BMP session runs: the dump's quiet
  // period counts from the session's start.
  auto feeder = Spawn({"python3", speaker_py, fmt::format("127.0.0.13:{}", gob_port), "65031", "198.18.0.31", "120",
                       lab.dir() + "/feeder-received.bgp", lab.dir() + "/feeder-sent.txt", *bmp_objects_file},
                      lab.dir() + "/feeder.out", lab.dir() + "/feeder.err");
  ASSERT_TRUE(feeder) << feeder.error().message();

  auto staged = [&](const std::string& column, const std::string& id) {
    std::map<std::string, int64_t> n;
    for (const char* table : {"bgpls_node", "bgpls_link", "bgpls_prefix"}) {
      n[table] = count(fmt::format("SELECT count(*) FROM {} WHERE {} = $1::uuid", table, column), Args(id));
    }
    return n;
  };
  auto staged_as = [](const Exported& e) {
    return std::map<std::string, int64_t>{{"bgpls_node", e.nodes}, {"bgpls_link", e.links}, {"bgpls_prefix", e.prefixes}};
  };
  // The completion the engine recorded for a reporter: session, inferred.
  auto completion = [&](const std::string& table, const std::string& id) {
    auto rows = st.QueryRow(ctx,
                            fmt::format("SELECT bgpls_dump_session, bgpls_completion_session, "
                                        "bgpls_completion_inferred FROM {} WHERE id = $1::uuid",
                                        table),
                            Args(id));
    std::tuple<int64_t, int64_t, bool> out{0, 0, false};
    if (rows) (void)rows->Scan(std::get<0>(out), std::get<1>(out), std::get<2>(out));
    return out;
  };
  auto completed = [&](const std::string& table, const std::string& id) {
    auto [dump, done, inferred] = completion(table, id);
    return dump > 0 && done == dump;
  };

  // Over the speaker: exabgp's End-of-RIB completes its (empty) dump explicitly; the
  // scripted peer's objects are staged whole, then its End-of-RIB completes the dump.
  ASSERT_TRUE(WaitUntil([&] { return completed("bgpls_peer", exa.ID); }, 30s)) << logs() << (*exabgp)->Stdout();
  EXPECT_FALSE(std::get<2>(completion("bgpls_peer", exa.ID)));
  ASSERT_TRUE(WaitUntil([&] { return completed("bgpls_peer", scripted.ID); }, 30s)) << logs() << (*passive)->Stderr();
  EXPECT_FALSE(std::get<2>(completion("bgpls_peer", scripted.ID)));
  EXPECT_EQ(staged("peer_id", scripted.ID), staged_as(speaker_objects)) << logs();
  // (A marker is sent again until the engine's record of it is seen: one or more.)
  EXPECT_GE(LogLines(log_buf->Text(), {"dump complete — staging is session-faithful", scripted.ID}), 1u) << logs();
  EXPECT_GE(LogLines(log_buf->Text(), {"dump complete — staging is session-faithful", exa.ID}), 1u) << logs();

  // Over BMP: gobgpd's relayed objects are staged whole; without an End-of-RIB the dump
  // completes after the quiet period, inferred.
  ASSERT_TRUE(WaitUntil([&] { return completed("bmp_target", target.ID); }, 45s)) << logs();
  EXPECT_TRUE(std::get<2>(completion("bmp_target", target.ID)));
  EXPECT_EQ(staged("target_id", target.ID), staged_as(bmp_objects)) << logs() << (*feeder)->Stderr();
  EXPECT_GE(LogLines(log_buf->Text(), {"dump completion inferred — epoch opened without sweeping", target.ID}), 1u)
      << logs();

  // The projector stores each source's area under its managed record, with coverage,
  // as the extractor draws it from the same database.
  const std::string target_rec = "bgpls:" + target.ID, peer_rec = "bgpls:" + scripted.ID;
  auto covered = [&](const std::string& record, const std::string& area_id) {
    return count("SELECT count(*) FROM collector_area_coverage v JOIN collector_config c ON c.id = "
                 "v.collector_config_id WHERE c.name = $1 AND v.area_id = $2::uuid",
                 Args(record, area_id));
  };
  // gobgpd re-encodes the BGP-LS attribute it relays and leaves out the Prefix Metric
  // TLV, so the relayed stubs arrive without their metric (cost 0); everything else
  // of the relayed area is as the extractor draws it.
  Drawn relayed1 = want1;
  relayed1.stubs.clear();
  for (const auto& [net, router, cost] : want1.stubs) relayed1.stubs.insert({net, router, 0});
  ASSERT_TRUE(WaitUntil([&] { return FromStore(st, area1->AreaID, target_rec) == relayed1; }, 30s))
      << "want:\n" << Describe(relayed1) << "got:\n" << Describe(FromStore(st, area1->AreaID, target_rec)) << logs();
  ASSERT_TRUE(WaitUntil([&] { return FromStore(st, area0->AreaID, peer_rec) == want0; }, 30s))
      << "want:\n" << Describe(want0) << "got:\n" << Describe(FromStore(st, area0->AreaID, peer_rec)) << logs();
  EXPECT_EQ(covered(target_rec, area1->AreaID), 1);
  EXPECT_EQ(covered(peer_rec, area0->AreaID), 1);
  EXPECT_EQ(covered(target_rec, area0->AreaID), 0);
  for (const auto& [record, kind, id] : {std::tuple{target_rec, "bmp_target", target.ID},
                                         std::tuple{peer_rec, "bgpls_peer", scripted.ID}}) {
    auto rec = st.GetCollectorConfigByName(ctx, record);
    ASSERT_TRUE(rec) << record << ": " << rec.error().message();
    EXPECT_EQ(rec->Config->value("source_kind", ""), kind);
    EXPECT_EQ(rec->Config->value("source_id", ""), id);
  }
  // exabgp sent no object: its record holds no area.
  EXPECT_EQ(count("SELECT count(*) FROM collector_area_coverage v JOIN collector_config c ON c.id = "
                  "v.collector_config_id WHERE c.name = $1",
                  Args("bgpls:" + exa.ID)),
            0);
  auto up_links = [&](const std::string& area_id, const std::string& record) {
    return count("SELECT count(*) FROM link l JOIN collector_config c ON c.id = l.reported_by_collector_id "
                 "WHERE l.area_id = $1::uuid AND c.name = $2 AND l.state = 'up'",
                 Args(area_id, record));
  };
  const int64_t area0_links = up_links(area0->AreaID, peer_rec);
  ASSERT_EQ(area0_links, static_cast<int64_t>(want0.links.size()));

  // A first-hand collector homed in area 1: the relayed copy there is withdrawn.
  store::CollectorConfig reader;
  reader.Name = "ospf-reader-area1";
  reader.Config = nlohmann::json{{"discovery_mode", "ospf"}};
  reader.Enabled = true;
  reader.AreaID = area1->AreaID;
  reader.Status = "pending";
  ASSERT_TRUE(st.CreateCollectorConfig(ctx, reader));
  ASSERT_TRUE(WaitUntil([&] { return covered(target_rec, area1->AreaID) == 0 && up_links(area1->AreaID, target_rec) == 0; },
                        30s))
      << logs();
  EXPECT_GE(LogLines(log_buf->Text(), {"area already fed by a recorder", target.Name, "ospf-reader-area1"}), 1u);
  // The backbone is no business of that collector.
  EXPECT_EQ(covered(peer_rec, area0->AreaID), 1);

  // The feeder read fails for a while (its settings table is away) while a second
  // process carries the backbone's label, so only the feeder lists could place it: the
  // area is held on every cycle of the outage, nothing is withdrawn.
  const std::string held = "feeder check failed";
  run("ALTER TABLE system_setting RENAME TO system_setting_away");
  auto second = st.EnsureHierarchy(ctx, {network, kASN, "core", "global", "ospfv2", "2", "", "0.0.0.0", ""});
  EXPECT_TRUE(second) << second.error().message();
  const size_t held_before = LogLines(log_buf->Text(), {held, scripted.Name});
  const bool outage_seen =
      WaitUntil([&] { return LogLines(log_buf->Text(), {held, scripted.Name}) >= held_before + 2; }, 30s);
  const int64_t covered_in_outage = covered(peer_rec, area0->AreaID);
  const int64_t links_in_outage = up_links(area0->AreaID, peer_rec);
  if (second) run("DELETE FROM protocol_instance WHERE id = $1::uuid", Args(second->ProtocolInstanceID));
  run("ALTER TABLE system_setting_away RENAME TO system_setting");
  ASSERT_TRUE(outage_seen) << logs();
  EXPECT_EQ(covered_in_outage, 1);
  EXPECT_EQ(links_in_outage, area0_links);
  // The outage over, the area projects as before; it never read as ambiguous.
  const uint64_t cycles = eng->bgplsFeed().Cycles();
  ASSERT_TRUE(WaitUntil([&] { return eng->bgplsFeed().Cycles() >= cycles + 2; }, 30s));
  EXPECT_EQ(FromStore(st, area0->AreaID, peer_rec), want0) << logs();
  EXPECT_EQ(covered(peer_rec, area0->AreaID), 1);
  EXPECT_EQ(LogLines(log_buf->Text(), {"none is uniquely recorder-fed"}), 0u) << logs();

  // The scripted peer goes away: its projection is withdrawn, and its record deleted
  // on a later cycle.
  run("UPDATE bgpls_peer SET enabled = false WHERE id = $1::uuid", Args(scripted.ID));
  const std::string withdrew = "source removed — withdrew its projection", deleted = "deleted the managed row";
  ASSERT_TRUE(WaitUntil([&] { return LogLines(log_buf->Text(), {deleted, peer_rec}) == 1; }, 30s)) << logs();
  const std::string text = log_buf->Text();
  const size_t withdrew_at = text.find(withdrew), deleted_at = text.find(deleted);
  ASSERT_NE(withdrew_at, std::string::npos) << logs();
  EXPECT_LT(withdrew_at, deleted_at);
  EXPECT_EQ(LogLines(text, {withdrew, peer_rec, "\"areas\":1"}), 1u) << logs();
  EXPECT_FALSE(st.GetCollectorConfigByName(ctx, peer_rec));
  EXPECT_EQ(count("SELECT count(*) FROM link WHERE area_id = $1::uuid AND state = 'up'", Args(area0->AreaID)), 0);
  // The other sources stay.
  EXPECT_TRUE(st.GetCollectorConfigByName(ctx, target_rec));
  EXPECT_TRUE(st.GetCollectorConfigByName(ctx, "bgpls:" + exa.ID));
  // Nothing came before readiness.
  EXPECT_EQ(eng->bgplsFeed().FencedBatches(), 0u);

  EXPECT_EQ((*srv)->Stop(10s), 0) << logs();
  (*feeder)->Stop();
  (*passive)->Stop();
  (*gobgpd)->Stop();
  (*exabgp)->Stop();
}

}  // namespace
}  // namespace lantix::e2e
