// LSDB mode through a real snmpd: a pass_persist agent serves r2's LSP tables, built
// from the lab's captured LSPs, under the standard MIB root and as a copy under the
// Cisco root. What the walk rebuilds over UDP must equal the captured databases, and
// the recorder must choose LSDB mode and publish the level-2 topology.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/lsdb.h"
#include "internal/isissnmp/lsdb_test_support.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/testutil/testutil.h"
#include "internal/topology/hash.h"
#include "internal/topology/isis_extract.h"

namespace lantix::isissnmp {
namespace {

using namespace lsdbtesting;

// Keeps the parsed topology snapshots in the order they were published, so tests can count them
// and read their fields. Messages on other subjects are accepted and dropped.
class CountingBus final : public bus::MessageBus {
 public:
  // Reports Ok for every subject, so the collector never sees a publishing error here. Data on a
  // topology subject that is not valid JSON throws out of parse.
  Status Publish(std::string_view subject, std::string_view data) override {
    if (subject.starts_with("lantix.topology.")) snapshots.push_back(nlohmann::json::parse(data));
    return Ok();
  }
  Result<std::unique_ptr<bus::Subscription>> Subscribe(std::string_view, bus::Handler) override {
    return Fail(Code::kInvalid, "not subscribable");
  }
  void Close() override {}
  std::vector<nlohmann::json> snapshots;
};

// Works in two stages against one agent: first the walk functions are called directly on a session
// for both roots, then a collector with its own connection polls the same agent twice.
TEST(ISISLSDBSnmpd, PassPersistAgentRebuildsTheCapturedDatabases) {
  if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
    LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
  }
  // Has to come before the agent and the session are started, because a socket belongs to the
  // network namespace it was opened in.
  ASSERT_TRUE(snmp::snmptest::EnterPrivateNetns());
  R2 r2;
  std::string dir = testutil::ScratchDir() + "/isissnmp-lsdb-XXXXXX";
  // mkdtemp replaces the X's inside dir itself, so the paths that write builds from dir are right
  // only after this call.
  ASSERT_TRUE(mkdtemp(dir.data()));
  // Returns the path so that it can be used inside the option list. The temporary stream is closed
  // at the end of its statement, so the file is complete before the agent is told about it.
  auto write = [&](const std::string& name, const std::vector<MIBRow>& rows) {
    std::ofstream(dir + "/" + name) << PassPersistText(rows);
    return dir + "/" + name;
  };
  snmp::snmptest::SnmpdOptions o;
  o.Address = "198.51.100.1";
  o.ExtraConfig = {snmp::snmptest::PassPersistLine(std::string(kStdISISBase), write("std.txt", r2.Rows())),
                   snmp::snmptest::PassPersistLine(std::string(kCiscoISISBase), write("cisco.txt", r2.Rows(ciscoISISOIDs())))};
  auto agent = snmp::snmptest::StartSnmpd(o);
  ASSERT_TRUE(agent) << agent.error().message();

  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.1";
  // The port is taken from the running agent, so the configuration can only be filled in after the
  // start.
  cfg.Port = (*agent)->Port();
  cfg.SNMPVersion = "v2c";
  cfg.Community = "public";
  auto sess = snmp::createDiscoveryClient(cfg.TargetIP, cfg);
  ASSERT_TRUE(sess);
  ASSERT_TRUE((*sess)->Connect(Context::Background()));
  auto base = probeISISMIB(Context::Background(), **sess, Quiet());
  ASSERT_TRUE(base) << base.error().message();
  // Both roots are served, so this also pins which one the probe prefers.
  EXPECT_EQ(*base, kStdISISBase);
  for (const auto& ois : {stdISISOIDs(), ciscoISISOIDs()}) {
    SCOPED_TRACE(ois.Base);
    EXPECT_TRUE(ProbeLSDBTable(Context::Background(), **sess, ois));
    // No summary is passed and the level is 0, so this one call walks both tables for both levels.
    auto res = DiscoverISISLSDB(Context::Background(), **sess, ois, nullptr, 0, Quiet());
    ASSERT_TRUE(res);
    // operator[] would add an empty verdict for a level that was never judged, so this check
    // belongs together with the next one, which demands both databases.
    for (int lv : {1, 2}) EXPECT_TRUE(res->Verdicts[lv].Reasons.empty()) << lv;
    ASSERT_TRUE(res->L1 && res->L2);
    EXPECT_EQ(Facts(*res->L1), Facts(*r2.l1)) << Describe(Facts(*res->L1)) << "want\n" << Describe(Facts(*r2.l1));
    EXPECT_EQ(Facts(*res->L2), Facts(*r2.l2)) << Describe(Facts(*res->L2)) << "want\n" << Describe(Facts(*r2.l2));
    // The builder leaves out TLV types 10 and 133, so the captured side goes through WithoutAuth
    // before the two topologies are hashed.
    EXPECT_EQ(topology::HashTopology(topology::ExtractTopologyISIS(*res->L1, "level-1:49.0001", 1)),
              topology::HashTopology(topology::ExtractTopologyISIS(*WithoutAuth(*r2.l1), "level-1:49.0001", 1)));
  }
  (*sess)->Close();

  // The configuration gets its recorder fields only now; the direct walks above needed just the
  // address, port and credentials.
  cfg.Network = "lab", cfg.Protocol = "isis", cfg.AreaID = "level-2";
  auto bus = std::make_shared<CountingBus>();
  ISISDiscoveryCollector c(cfg, bus, nullptr, Quiet());
  c.pollOnce(Context::Background());
  ASSERT_TRUE(c.lastPollOK());
  EXPECT_TRUE(c.lsdbMode());
  // One snapshot, although the agent serves both levels: only the configured area is published.
  ASSERT_EQ(bus->snapshots.size(), 1u);
  EXPECT_EQ(bus->snapshots[0]["area_id"], "level-2");
  // The count must match the captured level-2 database alone, without the level-1 LSPs.
  EXPECT_EQ(bus->snapshots[0]["lsdb_lsa_count"], static_cast<int>(r2.l2->Size()));
  // Nothing changed on the agent, so the second poll must leave both the TLV walk count and the
  // number of snapshots where they were.
  c.pollOnce(Context::Background());
  EXPECT_EQ(c.tlvWalks(), 1);
  EXPECT_EQ(bus->snapshots.size(), 1u);
}

// The probe of an agent that refuses the credentials says why: it answered, so the fault
// is neither "no response" nor a missing MIB.
TEST(ISISLSDBSnmpd, ProbeOfAnAgentThatRefusesTheCredentialsNamesTheCause) {
  LANTIX_REQUIRE(snmp::snmptest::SnmpdAvailable()) << "snmpd and the net-snmp tools are needed";
  snmp::snmptest::SnmpdOptions o;
  // One user with both an authentication and a privacy password, so that each can be wrong on its
  // own.
  o.Users = {{.Name = "isis", .Auth = "SHA", .AuthPass = "auth-pass-42", .Priv = "AES", .PrivPass = "priv-pass-42"}};
  auto agent = snmp::snmptest::StartSnmpd(o);
  ASSERT_TRUE(agent) << agent.error().message();
  // Each case departs from the agent's user in exactly one field, so the expected cause can come
  // from that field only.
  struct Case {
    const char* name;
    std::string user, auth_pass, priv_pass;
    std::string_view cause;
  } cases[] = {
      {"wrong authentication key", "isis", "wrong-pass-42", "priv-pass-42", snmp::client::kV3AuthenticationFailure},
      {"unknown user", "nobody", "auth-pass-42", "priv-pass-42", snmp::client::kV3UnknownUserName},
      {"wrong privacy key", "isis", "auth-pass-42", "wrong-priv-42", snmp::client::kV3DecryptionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snmp::DiscoveryConfig cfg;
    cfg.Port = (*agent)->Port();
    cfg.SNMPVersion = "v3";
    cfg.V3Config = store::SNMPV3{.User = c.user, .AuthProto = "SHA", .AuthPass = c.auth_pass, .PrivProto = "AES",
                                 .PrivPass = c.priv_pass, .ContextName = ""};
    auto sess = snmp::createDiscoveryClient("127.0.0.1", cfg);
    ASSERT_TRUE(sess);
    // Connecting succeeds even with bad credentials; the refusal shows up only when the probe
    // sends its request.
    ASSERT_TRUE((*sess)->Connect(Context::Background()));
    auto base = probeISISMIB(Context::Background(), **sess, Quiet());
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().code(), Code::kUnauthenticated) << base.error().message();
    // The cause text must come through unchanged behind the probe's prefix, so a user can tell a
    // wrong password from an unknown name.
    EXPECT_EQ(base.error().message(), "ISIS-MIB probe: " + std::string(c.cause));
    EXPECT_FALSE(IsISISProbeNoResponse(base.error()));
    EXPECT_FALSE(IsISISMIBUnsupported(base.error()));
    (*sess)->Close();
  }
}

// A level-2 recorder with crawl_abrs reads area 49.0002 from r3's own agent. The
// lab's synthetic 198.18.0.0/15 addresses are moved to 203.0.113.0/24 so that r3 is a
// usable source; both agents listen on the same port, as real routers would.
std::unique_ptr<isis::LSDB> Renumbered(const isis::LSDB& db) {
  // Builds a new database and edits copies of the entries, so the captured one keeps its
  // addresses.
  auto out = isis::NewLSDB(Quiet());
  for (auto e : db.GetAll()) {
    for (auto& t : e.LSP.TLVs) {
      auto& v = t.Value;
      // Scans the raw bytes at every offset without parsing the TLV: 198 18 0 7 becomes 203 0 113
      // 7. The bound is written as i + 2 because size() - 2 would wrap around for values shorter
      // than two bytes. Three bytes replace three, so the TLV length stays right.
      for (size_t i = 0; i + 2 < v.size(); ++i) {
        if (v[i] == 198 && v[i + 1] == 18 && v[i + 2] == 0) v[i] = 203, v[i + 1] = 0, v[i + 2] = 113;
      }
    }
    out->Install(e.LSP);
  }
  return out;
}

// The seed agent serves r2's level-1 and level-2 databases and the second agent serves only r3's
// level-1 database. Area 49.0002 can therefore be published only if the collector finds r3 and
// walks it as well.
TEST(ISISLSDBSnmpd, MultiAreaCrawlThroughTheRemoteBorderRouter) {
  if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
    LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
  }
  ASSERT_TRUE(snmp::snmptest::EnterPrivateNetns());
  // Must follow the switch to the private namespace, so that the address lands on that namespace's
  // loopback. The r3 agent listens on it.
  ASSERT_EQ(std::system("ip addr add 203.0.113.3/32 dev lo"), 0);
  R2 r2;
  // The level-2 database and r3's own are renumbered alike, so both sides agree on r3's new
  // address.
  auto l2 = Renumbered(*r2.l2);
  auto r3l1 = Renumbered(*Captured("isis-r3-r4.pcap", 1));
  std::string dir = testutil::ScratchDir() + "/isissnmp-multi-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  auto write = [&](const std::string& name, const std::vector<MIBRow>& rows) {
    std::ofstream(dir + "/" + name) << PassPersistText(rows);
    return dir + "/" + name;
  };
  auto seedRows = SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 2}), 3, 0, 9);
  for (const auto* db : {r2.l1.get(), l2.get()}) {
    auto more = LSPRows(*db, kStd);
    seedRows.insert(seedRows.end(), more.begin(), more.end());
  }
  auto r3Rows = SeedRows(kStd, Bytes({0, 0, 0, 0, 0, 3}), 3, 4, 9);
  auto more = LSPRows(*r3l1, kStd);
  r3Rows.insert(r3Rows.end(), more.begin(), more.end());
  snmp::snmptest::SnmpdOptions o;
  o.Address = "198.51.100.1";
  o.ExtraConfig = {snmp::snmptest::PassPersistLine(std::string(kStdISISBase), write("seed.txt", seedRows))};
  auto seed = snmp::snmptest::StartSnmpd(o);
  ASSERT_TRUE(seed) << seed.error().message();
  o.Address = "203.0.113.3";
  // The seed has to be running before its port can be reused here. The two agents can share a port
  // because they listen on different addresses.
  o.Port = (*seed)->Port();
  o.ExtraConfig = {snmp::snmptest::PassPersistLine(std::string(kStdISISBase), write("r3.txt", r3Rows))};
  auto r3 = snmp::snmptest::StartSnmpd(o);
  ASSERT_TRUE(r3) << r3.error().message();

  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.1", cfg.Port = (*seed)->Port(), cfg.SNMPVersion = "v2c", cfg.Community = "public";
  // Only the level-2 area is configured; with CrawlABRs set, one poll is expected to cover the
  // level-1 areas too.
  cfg.Network = "lab", cfg.Protocol = "isis", cfg.AreaID = "level-2", cfg.CrawlABRs = true;
  auto bus = std::make_shared<CountingBus>();
  ISISDiscoveryCollector c(cfg, bus, nullptr, Quiet());
  c.pollOnce(Context::Background());
  ASSERT_TRUE(c.lastPollOK());
  std::vector<std::string> areas;
  for (const auto& s : bus->snapshots) areas.push_back(s["area_id"]);
  // Sorted first, so the test does not depend on the order in which the areas are published.
  std::sort(areas.begin(), areas.end());
  EXPECT_EQ(areas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002", "level-2"}));
  // Only 49.0002 has a remote source; 49.0001 is missing from the map because the seed itself
  // holds that area.
  EXPECT_EQ(c.remoteAreaSources(), (std::map<std::string, std::string>{{"level-1:49.0002", "203.0.113.3"}}));
  EXPECT_EQ(c.remoteSpfRuns().at("203.0.113.3").at(1), 4);  // the baseline, over UDP
  // Quiet: counters only.
  c.pollOnce(Context::Background());
  EXPECT_EQ(c.tlvWalks(), 1);
  // Still the three snapshots of the first poll: no area is published again.
  EXPECT_EQ(bus->snapshots.size(), 3u);
}

}  // namespace
}  // namespace lantix::isissnmp
