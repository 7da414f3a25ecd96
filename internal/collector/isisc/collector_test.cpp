#include "internal/collector/isisc/collector.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <future>
#include <sstream>
#include <thread>

#include "internal/collector/isisc/test_support.h"
#include "internal/isis/tlvs.h"

namespace lantix::collector::isisc {
namespace {

using namespace testing;
namespace lisis = lantix::isis;
using wire::testing::LineRecorder;
using wire::testing::RecordingLogger;

const lisis::SystemID kRouter = Sys("0000.0000.0001");
const lisis::SystemID kOwn = Sys("1921.6800.1001");

// Metrics live in the process-wide registry: every collector of these tests gets an
// ID of its own.
std::string UniqueID(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A collector running on a scripted wire, stopped (and checked to stop cleanly) at
// the end of the test.
struct Harness {
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<LineRecorder> lines = std::make_shared<LineRecorder>();
  ScriptedWire* wire = nullptr;
  std::shared_ptr<ISISCollector> col;
  std::function<void()> cancel;
  std::future<Status> done;
  std::vector<std::string> statuses;
  std::mutex status_mu;
  std::atomic<int> data_published{0};
  std::ostringstream display;

  explicit Harness(config::CollectorConfig cfg) {
    auto c = NewISISCollector(cfg, bus, RecordingLogger(lines));
    EXPECT_TRUE(c.has_value());
    col = *c;
    col->SetPacketIOOpener([this](const std::string& iface, const lantix::IPAddr& local, const lantix::IPAddr& remote,
                                  const logging::Logger&) -> Result<std::unique_ptr<isisPacketIO>> {
      EXPECT_EQ(iface, "lo");
      auto w = std::make_unique<ScriptedWire>(local, remote);
      wire = w.get();
      return std::unique_ptr<isisPacketIO>(std::move(w));
    });
    col->SetStatusFunc([this](const std::string& s) {
      std::lock_guard lock(status_mu);
      statuses.push_back(s);
    });
    col->SetDisplayStream(&display);
    col->SetDisplay(true);
    col->SetOnDataPublished([this] { ++data_published; });
  }
  void Start() {
    auto [ctx, c] = Context::WithCancel(Context::Background());
    cancel = c;
    done = std::async(std::launch::async, [this, ctx = ctx] { return col->Run(ctx); });
    for (int i = 0; i < 200 && !wire; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(wire, nullptr);
  }
  Status Stop() {
    cancel();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(7)), std::future_status::ready);
    return done.get();
  }
  ~Harness() {
    if (done.valid()) {
      cancel();
      done.wait();
    }
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(status_mu);
    return statuses;
  }
};

bool IsOwnLSP(std::span<const uint8_t> p) {
  if (TypeOf(p) != lisis::kPDUTypeL2LSP) return false;
  auto l = lisis::ParseLSP(p);
  return l && l->LSPID.SystemID == kOwn && l->RemainingLifetime != 0;
}

std::optional<lisis::PSNP> PSNPListing(std::span<const uint8_t> p, const lisis::LSPID& id) {
  if (TypeOf(p) != lisis::kPDUTypeL2PSNP) return std::nullopt;
  auto ps = lisis::ParsePSNP(p);
  if (!ps) return std::nullopt;
  for (const auto& e : ps->Entries) {
    if (e.LSPID == id) return *ps;
  }
  return std::nullopt;
}

TEST(ISISCollector, ConstructionDerivesLevelsAreaAndSubjects) {
  struct Case {
    const char* level;
    int want_level;
    const char* level_id;
    const char* area_label;
    bool accepts1, accepts2;
    int lsp_level;
  };
  const Case cases[] = {
      {"level-1", 1, "L1", "level-1:49.0001", true, false, 1},
      {"level-2", 2, "L2", "level-2", false, true, 2},
      {"level-1-2", 3, "L1L2", "level-2", true, true, 2},
      {"something-else", 2, "L2", "level-2", false, true, 2},
  };
  for (const auto& c : cases) {
    auto col = NewISISCollector(TestConfig("construct", c.level), nullptr, logging::Logger());
    ASSERT_TRUE(col.has_value()) << c.level;
    EXPECT_EQ((*col)->Level(), c.want_level) << c.level;
    EXPECT_EQ((*col)->circuitType(), c.want_level) << c.level;
    EXPECT_EQ((*col)->LevelID(), c.level_id) << c.level;
    EXPECT_EQ((*col)->AreaLabel(), c.area_label) << c.level;
    EXPECT_EQ((*col)->acceptsLevel(1), c.accepts1) << c.level;
    EXPECT_EQ((*col)->acceptsLevel(2), c.accepts2) << c.level;
    EXPECT_EQ((*col)->lspLevel(), c.lsp_level) << c.level;
    EXPECT_EQ((*col)->SysID().String(), "1921.6800.1001");
    EXPECT_EQ((*col)->AreaAddr().String(), "49.0001");
    EXPECT_EQ(lantix::FormatIPAddr((*col)->LocalIP()), "198.18.254.1");
    EXPECT_EQ((*col)->TopologySubject().find(c.area_label) != std::string::npos, true) << (*col)->TopologySubject();
  }
  // Authentication needs both a known type and a key; an empty key runs without.
  auto cfg = TestConfig("construct-auth");
  cfg.ISIS.Authentication.Type = "md5";
  cfg.ISIS.Authentication.Key = "";
  EXPECT_FALSE((*NewISISCollector(cfg, nullptr, logging::Logger()))->AuthEnabled());
  cfg.ISIS.Authentication.Key = "k";
  EXPECT_TRUE((*NewISISCollector(cfg, nullptr, logging::Logger()))->AuthEnabled());
}

TEST(ISISCollector, ConstructionRefusesBadNETAndInterfaceAddress) {
  auto cfg = TestConfig("bad");
  cfg.ISIS.NET = "49.0001.zz";
  auto r = NewISISCollector(cfg, nullptr, logging::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("parse NET \"49.0001.zz\": ")) << r.error().message();
  cfg = TestConfig("bad");
  cfg.ISIS.Interface.IP = "198.18.254.1";
  r = NewISISCollector(cfg, nullptr, logging::Logger());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("parse interface IP \"198.18.254.1\": ")) << r.error().message();
}

TEST(ISISCollector, DeriveInnerPeer) {
  struct Case {
    const char* own;
    int len;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"10.254.0.1", 30, "10.254.0.2"}, {"10.254.0.2", 30, "10.254.0.1"}, {"10.254.0.4", 31, "10.254.0.5"},
      {"10.254.0.5", 31, "10.254.0.4"}, {"10.254.0.1", 24, ""},           {"fd00::1", 127, ""},
  };
  for (const auto& c : cases) {
    auto got = deriveInnerPeer(IP(c.own), c.len);
    EXPECT_EQ(wire::AddrText(got), c.want) << c.own << "/" << c.len;
  }
}

TEST(ISISCollector, RunFailsWhenNoInterfaceCarriesTheUnderlayAddress) {
  auto cfg = TestConfig("no-underlay");
  cfg.GRE.Local = "198.19.255.254";
  auto col = *NewISISCollector(cfg, nullptr, logging::Logger());
  auto st = col->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("find underlay interface for 198.19.255.254: ")) << st.error().message();
}

// The whole life of one adjacency against a scripted router: IIHs, adjacency Up,
// own LSP, acknowledgements and requests, the synchronisation gate, the snapshot,
// duplicate and damaged LSPs, PSNP answers, hold-timer expiry with the empty
// topology, and the purge at shutdown.
TEST(ISISCollector, AdjacencyDatabaseSnapshotLossAndPurge) {
  const std::string id = UniqueID("flow");
  Harness h(TestConfig(id));
  h.Start();
  auto& w = *h.wire;

  // The first IIH goes out at once, whatever the adjacency state.
  auto iih = w.WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeP2PIIH; });
  ASSERT_TRUE(iih);
  auto parsed = lisis::ParseP2PIIH(*iih);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->CircuitType, 2);
  EXPECT_EQ(parsed->HoldingTime, 30);
  EXPECT_EQ(parsed->SourceID, kOwn);
  std::vector<uint8_t> types;
  for (const auto& t : parsed->TLVs) types.push_back(t.Type);
  EXPECT_EQ(types, (std::vector<uint8_t>{1, 129, 132, 240}));
  auto adj = lisis::DecodeP2PAdjStateTLV(lisis::FindTLV(parsed->TLVs, 240)->Value);
  EXPECT_EQ(adj->State, lisis::kP2PAdjStateDown);

  // A packet that is GRE but not 0x00FE, and one with the key flag: dropped.
  w.InjectGRE(std::vector<uint8_t>{0, 0, 0x08, 0x00, 0x45, 0, 0, 0, 0, 0, 0, 0});
  auto keyed = wire::EncodeGREISIS(RouterIIH(kRouter, 2));
  keyed[0] = 0x20;
  w.InjectGRE(keyed);

  // The router's IIH without TLV 240 brings the adjacency up (two-way rule).
  w.Inject(RouterIIH(kRouter, 30));
  auto own = w.WaitSent([](auto& p) { return IsOwnLSP(p); });
  ASSERT_TRUE(own) << "no own LSP";
  auto own_lsp = lisis::ParseLSP(*own);
  EXPECT_EQ(own_lsp->SeqNumber, 1u);
  EXPECT_TRUE(own_lsp->OLBit);
  EXPECT_EQ(own_lsp->RemainingLifetime, 1200);
  auto nbrs = lisis::DecodeExtISReachabilityTLV(lisis::FindTLV(own_lsp->TLVs, 22)->Value);
  ASSERT_EQ(nbrs.size(), 1u);
  EXPECT_EQ(nbrs[0].NeighborID.SystemID, kRouter);
  EXPECT_EQ(nbrs[0].Metric, 16777215u);
  EXPECT_TRUE(lisis::VerifyFletcherChecksum(*own));

  auto ups = h.bus->WaitOn(h.col->AdjacencySubject(), 1, [](auto& b) { return b.value("new_state", "") == "Up"; });
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].body["old_state"], "Down");
  EXPECT_EQ(ups[0].body["neighbor_router_id"], "0000.0000.0001");
  EXPECT_FALSE(ups[0].body.contains("local_router_id"));
  EXPECT_TRUE(h.col->AdjacencyUp());

  // The router's LSP: acknowledged, stored, reported.
  auto r1 = RouterLSP(2, LID("0000.0000.0001.00-00"), 5, "r1", {{kOwn, 10}});
  w.Inject(r1);
  ASSERT_TRUE(w.WaitSent([&](auto& p) { return PSNPListing(p, LID("0000.0000.0001.00-00")).has_value(); }));
  auto ev = h.bus->WaitOn(h.col->LSDBSubject(), 1, [](auto& b) { return b.value("lsp_id", "") == "0000.0000.0001.00-00"; });
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].body["action"], "install");
  EXPECT_EQ(ev[0].body["seq_number"], 5);
  EXPECT_EQ(ev[0].body["hostname"], "r1");
  EXPECT_EQ(ev[0].body["level"], 2);
  EXPECT_EQ(ev[0].body["area_id"], "level-2");

  // Nothing is published before the gate opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(h.bus->On(h.col->TopologySubject()).empty());

  // A CSNP that lists an LSP the collector lacks: requested; then the full CSNP.
  lisis::SNPEntry r2_entry{900, LID("0000.0000.0002.00-00"), 3, 0x1234};
  const size_t mark = w.SentCount();
  w.Inject(RouterCSNP(2, kRouter, {EntryOfBytes(r1), EntryOfBytes(*own), r2_entry}));
  auto req = w.WaitSent([&](auto& p) { return PSNPListing(p, r2_entry.LSPID).has_value(); },
                        std::chrono::seconds(5), mark);
  ASSERT_TRUE(req);
  EXPECT_EQ(PSNPListing(*req, r2_entry.LSPID)->Entries.size(), 1u);  // r1 and the own LSP are held
  // The gate waits for r2; the router then purges it at the listed sequence number.
  w.Inject(RouterLSP(2, r2_entry.LSPID, 3, "r2", {}, 0));
  auto snaps = h.bus->WaitOn(h.col->TopologySubject(), 1, [](auto& b) { return b.contains("devices") && b["devices"].is_array(); });
  ASSERT_EQ(snaps.size(), 1u);
  const auto& snap = snaps[0].body;
  EXPECT_EQ(snap["type"], "topology.snapshot");
  EXPECT_EQ(snap["area_id"], "level-2");
  EXPECT_EQ(snap["collector_id"], id);
  EXPECT_EQ(snap["protocol"], "isis");
  EXPECT_NE(snap["topo_hash"], 0);
  EXPECT_TRUE(snap.contains("collector_router_id"));
  std::set<std::string> sysids;
  for (const auto& d : snap["devices"]) sysids.insert(d.value("system_id", ""));
  EXPECT_TRUE(sysids.count("0000.0000.0001"));
  EXPECT_TRUE(sysids.count("1921.6800.1001"));
  EXPECT_NE(h.display.str().find("0000.0000.0001"), std::string::npos) << "display prints JSON for format json";

  // A refresh of r1 with the same content: extracted, unchanged, not published, but
  // the collector still reports that it delivers data.
  for (int i = 0; i < 100 && h.data_published.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int published_before = h.data_published.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  w.Inject(RouterLSP(2, LID("0000.0000.0001.00-00"), 6, "r1", {{kOwn, 10}}));
  for (int i = 0; i < 150 && h.lines->Count("IS-IS topology unchanged, skipping publish") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.lines->Count("IS-IS topology unchanged, skipping publish"), 1u);
  EXPECT_EQ(h.data_published.load(), published_before + 1);
  {
    auto all_snaps = h.bus->On(h.col->TopologySubject());
    EXPECT_EQ(all_snaps.size(), 1u);
    if (all_snaps.size() > 1) ADD_FAILURE() << all_snaps[0].body.dump() << "\n" << all_snaps[1].body.dump();
  }
  r1 = RouterLSP(2, LID("0000.0000.0001.00-00"), 6, "r1", {{kOwn, 10}});

  // The same LSP again: acknowledged again, not stored again, counted.
  const size_t before_dup = w.SentCount();
  w.Inject(r1);
  ASSERT_TRUE(w.WaitSent([&](auto& p) { return PSNPListing(p, LID("0000.0000.0001.00-00")).has_value(); },
                         std::chrono::seconds(5), before_dup));
  for (int i = 0; i < 100 && MetricValue("lantix_isis_lsp_dedup_skipped_total", id) < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MetricValue("lantix_isis_lsp_dedup_skipped_total", id), 1);

  // A newer LSP with a damaged checksum: no acknowledgement, not stored.
  auto bad = RouterLSP(2, LID("0000.0000.0001.00-00"), 7, "r1", {{kOwn, 10}});
  bad[lisis::kLSPChecksumOffset] ^= 0x55;
  const size_t before_bad = w.SentCount();
  w.Inject(bad);
  for (int i = 0; i < 100 && h.lines->Count("LSP checksum verification failed, ignoring") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(h.lines->Count("LSP checksum verification failed, ignoring"), 1u);
  EXPECT_FALSE(w.WaitSent([&](auto& p) { return PSNPListing(p, LID("0000.0000.0001.00-00")).has_value(); },
                          std::chrono::milliseconds(300), before_bad));
  EXPECT_EQ(h.col->Database().Get(LID("0000.0000.0001.00-00"))->LSP.SeqNumber, 6u);

  // A level-1 LSP at a level-2 collector: dropped before parsing, no acknowledgement.
  w.Inject(RouterLSP(1, LID("0000.0000.0007.00-00"), 1, "l1", {}));
  EXPECT_FALSE(w.WaitSent([&](auto& p) { return PSNPListing(p, LID("0000.0000.0007.00-00")).has_value(); },
                          std::chrono::milliseconds(300)));

  // A PSNP that acknowledges r1 (the copy we hold) is not answered.
  auto r1_entry = EntryOfBytes(r1);
  const size_t before_ack = w.SentCount();
  w.Inject(RouterPSNP(2, kRouter, {r1_entry}));
  EXPECT_FALSE(w.WaitSent([&](auto& p) { return p == r1; }, std::chrono::milliseconds(300), before_ack));
  // A PSNP that requests r1 twice (sequence number 0): r1's bytes go out once, exactly
  // as received.
  const size_t before_psnp = w.SentCount();
  auto r1_request = r1_entry;
  r1_request.SeqNumber = 0;
  w.Inject(RouterPSNP(2, kRouter, {r1_request, r1_request}));
  ASSERT_TRUE(w.WaitSent([&](auto& p) { return p == r1; }, std::chrono::seconds(5), before_psnp));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto sent = w.Sent();
  EXPECT_EQ(std::count(sent.begin() + before_psnp, sent.end(), r1), 1);

  // A last IIH with a holding time of 1 s, then no more: the adjacency is lost.
  w.Inject(RouterIIH(kRouter, 1));
  auto downs = h.bus->WaitOn(h.col->AdjacencySubject(), 1, [](auto& b) { return b.value("new_state", "") == "Down"; });
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].body["old_state"], "Up");
  auto empties = h.bus->WaitOn(h.col->TopologySubject(), 1, [](auto& b) { return b.contains("devices") && b["devices"].is_null(); });
  ASSERT_EQ(empties.size(), 1u);
  EXPECT_TRUE(empties[0].body["links"].is_null());
  EXPECT_TRUE(empties[0].body["stub_networks"].is_null());
  EXPECT_FALSE(empties[0].body.contains("topo_hash"));
  EXPECT_EQ(h.lines->Count("IS-IS adjacency DOWN — publishing empty topology"), 1u);
  EXPECT_FALSE(h.col->AdjacencyUp());
  // The status goes out after the empty snapshot, on the thread that published it.
  for (int i = 0; i < 100 && h.Statuses().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.Statuses(), (std::vector<std::string>{"running", "degraded"}));

  // Shutdown: the purge of the own LSP, one sequence number above the last.
  const size_t before_stop = w.SentCount();
  ASSERT_TRUE(h.Stop().has_value());
  auto all = w.Sent();
  std::optional<lisis::LSP> purge;
  for (size_t i = before_stop; i < all.size(); ++i) {
    auto l = lisis::ParseLSP(all[i]);
    if (l && l->LSPID.SystemID == kOwn && l->RemainingLifetime == 0) purge = *l;
  }
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->SeqNumber, 2u);
  EXPECT_TRUE(purge->TLVs.empty());
  EXPECT_EQ(h.lines->Count("IS-IS collector shutdown complete"), 1u);
}

// A router that shuts down reports Down in its last IIH (Up -> Init) and then goes
// silent (Init -> Down at hold-timer expiry): the adjacency that was up is lost and
// its topology is cleared.
TEST(ISISCollector, UpThenInitThenDownStillClearsTheTopology) {
  Harness h(TestConfig(UniqueID("upinitdown")));
  h.Start();
  auto& w = *h.wire;
  w.Inject(RouterIIH(kRouter, 30));
  ASSERT_EQ(h.bus->WaitOn(h.col->AdjacencySubject(), 1, [](auto& b) { return b.value("new_state", "") == "Up"; })
                .size(),
            1u);
  lisis::P2PAdjState down;
  down.State = lisis::kP2PAdjStateDown;
  down.ExtLocalCircuitID = 1;
  w.Inject(RouterIIH(kRouter, 2, nullptr, down));
  auto downs = h.bus->WaitOn(h.col->AdjacencySubject(), 1, [](auto& b) { return b.value("new_state", "") == "Down"; });
  ASSERT_EQ(downs.size(), 1u);
  auto empties = h.bus->WaitOn(h.col->TopologySubject(), 1,
                               [](auto& b) { return b.contains("devices") && b["devices"].is_null(); });
  EXPECT_EQ(empties.size(), 1u);
  ASSERT_TRUE(h.Stop().has_value());
}

// The circuit is point to point: while the adjacency is up, another system's IIHs
// (with or without the collector named in their adjacency TLV) are dropped and counted,
// and neither take the adjacency over nor end it.
TEST(ISISCollector, StrangersIIHsLeaveTheAdjacencyAlone) {
  Harness h(TestConfig(UniqueID("stranger")));
  h.Start();
  auto& w = *h.wire;
  w.Inject(RouterIIH(kRouter, 30));
  ASSERT_EQ(h.bus->WaitOn(h.col->AdjacencySubject(), 1, [](auto& b) { return b.value("new_state", "") == "Up"; })
                .size(),
            1u);
  const size_t adj_before = h.bus->On(h.col->AdjacencySubject()).size();
  const lisis::SystemID stranger = Sys("0000.0000.0099");
  lisis::P2PAdjState names_us;
  names_us.State = lisis::kP2PAdjStateDown;
  names_us.ExtLocalCircuitID = 1;
  names_us.NeighborSystemID = kOwn;
  names_us.NeighborExtLocalCircuitID = 1;
  for (int i = 0; i < 3; ++i) {
    w.Inject(RouterIIH(stranger, 2));
    w.Inject(RouterIIH(stranger, 2, nullptr, names_us));
  }
  for (int i = 0; i < 200 && h.col->StrangerIIHs() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(h.col->StrangerIIHs(), 6u);
  // Past the stranger's short hold time: the router's adjacency is still the one up.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(h.col->AdjacencyUp());
  EXPECT_EQ(h.bus->On(h.col->AdjacencySubject()).size(), adj_before);
  for (const auto& m : h.bus->On(h.col->TopologySubject())) {
    EXPECT_FALSE(m.body.contains("devices") && m.body["devices"].is_null()) << m.body.dump();
  }
  ASSERT_TRUE(h.Stop().has_value());
}

// A collector of level 1 in area 49.0001: level-1 PDUs, its own LSP of level 1, and
// snapshots of the area level-1:49.0001.
TEST(ISISCollector, LevelOneCollectorPublishesItsArea) {
  Harness h(TestConfig(UniqueID("l1"), "level-1"));
  h.Start();
  auto& w = *h.wire;
  auto iih = w.WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeP2PIIH; });
  ASSERT_TRUE(iih);
  EXPECT_EQ(lisis::ParseP2PIIH(*iih)->CircuitType, 1);
  w.Inject(RouterIIH(kRouter, 30));
  auto own = w.WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeL1LSP; });
  ASSERT_TRUE(own);
  auto own_lsp = lisis::ParseLSP(*own);
  EXPECT_EQ(own_lsp->ISType, 1);
  EXPECT_TRUE(own_lsp->OLBit);
  // A level-2 LSP is not for this collector: no acknowledgement.
  w.Inject(RouterLSP(2, LID("0000.0000.0009.00-00"), 1, "l2", {}));
  auto r1 = RouterLSP(1, LID("0000.0000.0001.00-00"), 3, "r1", {{kOwn, 10}});
  w.Inject(r1);
  ASSERT_TRUE(w.WaitSent([](auto& p) {
    if (TypeOf(p) != lisis::kPDUTypeL1PSNP) return false;
    auto ps = lisis::ParsePSNP(p);
    return ps && ps->Entries.size() == 1 && ps->Entries[0].LSPID == LID("0000.0000.0001.00-00");
  }));
  w.Inject(RouterCSNP(1, kRouter, {EntryOfBytes(r1), EntryOfBytes(*own)}));
  auto snaps = h.bus->WaitOn(h.col->TopologySubject(), 1,
                             [](auto& b) { return b.contains("devices") && b["devices"].is_array(); });
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].body["area_id"], "level-1:49.0001");
  EXPECT_EQ(snaps[0].body["devices"].size(), 2u);
  auto ev = h.bus->On(h.col->LSDBSubject());
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].body["area_id"], "level-1:49.0001");
  EXPECT_EQ(ev[0].body["level"], 1);
  EXPECT_FALSE(h.col->Database().Get(LID("0000.0000.0009.00-00")).has_value());
  ASSERT_TRUE(h.Stop().has_value());
}

// Ten LSPs within a few milliseconds while Up: one batch of ten, one extraction.
TEST(ISISCollector, ABurstOfLSPsIsOneBatch) {
  const std::string id = UniqueID("burst");
  Harness h(TestConfig(id));
  h.Start();
  auto& w = *h.wire;
  w.Inject(RouterIIH(kRouter, 30));
  ASSERT_TRUE(w.WaitSent([](auto& p) { return IsOwnLSP(p); }));
  // The signal of the change to Up forms a batch of its own; the burst comes more
  // than 1 s later so that its batch is not discarded by the spacing rule.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(MetricValue("lantix_isis_flood_batch_size_count", id), 1);
  for (int i = 0; i < 10; ++i) {
    std::string sys = fmt::format("0000.0000.01{:02x}", i);
    w.Inject(RouterLSP(2, LID((sys + ".00-00").c_str()), 1, "b", {}));
  }
  for (int i = 0; i < 150 && MetricValue("lantix_isis_flood_batch_size_count", id) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MetricValue("lantix_isis_flood_batch_size_count", id), 2);
  EXPECT_EQ(MetricValue("lantix_isis_flood_batch_size_sum", id), 11);
  EXPECT_EQ(MetricValue("lantix_isis_lsp_updates_total", id), 11);  // ten LSPs and the own one
  // The gate is still collecting: signals extract nothing.
  EXPECT_EQ(MetricValue("lantix_isis_topology_extractions_total", id), -1);
  ASSERT_TRUE(h.Stop().has_value());
}

TEST(ISISCollector, StaleOwnLSPRaisesTheSequenceNumber) {
  Harness h(TestConfig(UniqueID("stale")));
  h.Start();
  auto& w = *h.wire;
  // Before the adjacency is up: the number is raised, nothing is originated yet.
  w.Inject(RouterLSP(2, LID("1921.6800.1001.00-00"), 7, "old-me", {}));
  for (int i = 0; i < 100 && h.col->NextOwnSeq() != 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.col->NextOwnSeq(), 8u);
  EXPECT_EQ(h.lines->Count("detected stale self-originated LSP, superseding"), 1u);
  w.Inject(RouterIIH(kRouter, 30));
  auto own = w.WaitSent([](auto& p) { return IsOwnLSP(p); });
  ASSERT_TRUE(own);
  EXPECT_EQ(lisis::ParseLSP(*own)->SeqNumber, 8u);
  ASSERT_TRUE(h.Stop().has_value());
}

TEST(ISISCollector, MD5AuthenticationSignsAndDropsUnsignedPDUs) {
  const std::string id = UniqueID("md5");
  auto cfg = TestConfig(id);
  cfg.ISIS.Authentication.Type = "md5";
  cfg.ISIS.Authentication.Key = "s3cret";
  cfg.ISIS.Authentication.KeyID = 1;
  Harness h(cfg);
  h.Start();
  auto& w = *h.wire;
  const std::string key = "s3cret";
  lisis::Authenticator good("md5", std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), 1);
  const std::string other = "wrong";
  lisis::Authenticator wrong("md5", std::span(reinterpret_cast<const uint8_t*>(other.data()), other.size()), 1);

  auto iih = w.WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeP2PIIH; });
  ASSERT_TRUE(iih);
  EXPECT_TRUE(good.Verify(*iih).has_value()) << "the collector's IIH verifies with the shared key";
  EXPECT_FALSE(wrong.Verify(*iih).has_value());

  // Unsigned and wrongly signed IIHs are counted and dropped.
  w.Inject(RouterIIH(kRouter, 30));
  w.Inject(RouterIIH(kRouter, 30, &wrong));
  for (int i = 0; i < 100 && MetricValue("lantix_isis_auth_failures_total", id) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MetricValue("lantix_isis_auth_failures_total", id), 2);
  EXPECT_FALSE(h.col->AdjacencyUp());
  EXPECT_EQ(h.lines->Count("IS-IS PDU failed authentication, dropping"), 1u) << "one warning per 10 s";

  // A correctly signed IIH brings it up; the own LSP is signed and its checksum valid.
  w.Inject(RouterIIH(kRouter, 30, &good));
  auto own = w.WaitSent([](auto& p) { return IsOwnLSP(p); });
  ASSERT_TRUE(own);
  EXPECT_TRUE(good.Verify(*own).has_value());
  EXPECT_TRUE(lisis::VerifyFletcherChecksum(*own));
  ASSERT_TRUE(h.Stop().has_value());
}

// HMAC-SHA-256 (TLV 10 type 3 with key ID): the collector's PDUs checked against a
// digest computed here from the definition, independently of the library.
TEST(ISISCollector, HMACSHA256MatchesAHandComputedDigest) {
  auto cfg = TestConfig(UniqueID("sha"));
  cfg.ISIS.Authentication.Type = "hmac-sha-256";
  cfg.ISIS.Authentication.Key = "lab-key-256";
  cfg.ISIS.Authentication.KeyID = 0x0102;
  Harness h(cfg);
  h.Start();
  auto& w = *h.wire;
  auto check = [&](std::vector<uint8_t> pdu, bool lsp) {
    const auto* tlv_start = pdu.data();
    // Find TLV 10 after the fixed header.
    const size_t hdr = lsp ? lisis::kLSPHeaderLength : lisis::kP2PIIHHeaderLength;
    size_t off = hdr;
    size_t auth_off = 0;
    while (off + 2 <= pdu.size()) {
      if (pdu[off] == 10) auth_off = off;
      off += 2 + pdu[off + 1];
    }
    ASSERT_NE(auth_off, 0u);
    ASSERT_EQ(pdu[auth_off + 1], 35);
    EXPECT_EQ(pdu[auth_off + 2], 3);
    EXPECT_EQ(pdu[auth_off + 3], 0x01);
    EXPECT_EQ(pdu[auth_off + 4], 0x02);
    std::vector<uint8_t> digest(pdu.begin() + auth_off + 5, pdu.begin() + auth_off + 37);
    std::vector<uint8_t> zeroed = pdu;
    std::fill(zeroed.begin() + auth_off + 5, zeroed.begin() + auth_off + 37, 0);
    if (lsp) {
      zeroed[10] = zeroed[11] = 0;  // remaining lifetime
      zeroed[24] = zeroed[25] = 0;  // checksum
    }
    unsigned int len = 0;
    uint8_t out[32];
    const std::string key = "lab-key-256";
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), zeroed.data(), zeroed.size(), out, &len);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(digest, std::vector<uint8_t>(out, out + 32));
    (void)tlv_start;
  };
  auto iih = w.WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeP2PIIH; });
  ASSERT_TRUE(iih);
  check(*iih, false);
  const std::string key = "lab-key-256";
  lisis::Authenticator auth("hmac-sha-256", std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                            0x0102);
  w.Inject(RouterIIH(kRouter, 30, &auth));
  auto own = w.WaitSent([](auto& p) { return IsOwnLSP(p); });
  ASSERT_TRUE(own);
  check(*own, true);
  EXPECT_TRUE(lisis::VerifyFletcherChecksum(*own));
  const size_t mark = w.SentCount();
  ASSERT_TRUE(h.Stop().has_value());
  auto all = w.Sent();
  bool purge_signed = false;
  for (size_t i = mark; i < all.size(); ++i) {
    auto l = lisis::ParseLSP(all[i]);
    if (l && l->RemainingLifetime == 0) {
      purge_signed = auth.Verify(all[i]).has_value() && lisis::FindTLV(l->TLVs, 10) != nullptr;
    }
  }
  EXPECT_TRUE(purge_signed);
}

TEST(ISISCollector, StopBeforeTheRouterAnswersPurgesAndPublishesNoAdjacency) {
  Harness h(TestConfig(UniqueID("early")));
  h.Start();
  ASSERT_TRUE(h.wire->WaitSent([](auto& p) { return TypeOf(p) == lisis::kPDUTypeP2PIIH; }));
  ASSERT_TRUE(h.Stop().has_value());
  bool purge = false;
  for (const auto& p : h.wire->Sent()) {
    auto l = lisis::ParseLSP(p);
    if (l && l->RemainingLifetime == 0 && l->SeqNumber == 1) purge = true;
  }
  EXPECT_TRUE(purge);
  EXPECT_TRUE(h.bus->On(h.col->AdjacencySubject()).empty());
  EXPECT_TRUE(h.bus->On(h.col->TopologySubject()).empty());
}

}  // namespace
}  // namespace lantix::collector::isisc
