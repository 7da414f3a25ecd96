// A multi-area recorder in a four-byte AS (4200000001, beyond any signed 32-bit
// integer) against agents that answer only under the Cisco IS-IS root: real snmpd
// with pass_persist rows built from the lab's captured LSPs, a real nats-server and a
// real PostgreSQL. The snapshots it publishes, its heartbeat, its health verdicts and
// the level-1 children it provisions all carry the AS number exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/subjects.h"
#include "internal/crypto/encryptor.h"
#include "internal/isissnmp/collector.h"
#include "internal/isissnmp/lsdb_test_support.h"
#include "internal/metrics/metrics.h"
#include "internal/snmp/metrics.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::isissnmp {
namespace {

using namespace lsdbtesting;
using nlohmann::json;

// Still fits in 32 unsigned bits (the maximum is 4294967295); squeezed through a signed 32-bit
// integer it would come out as -94967295.
constexpr uint32_t kASN = 4200000001;

// The lab's synthetic 198.18.0.0/24 addresses moved to 203.0.113.0/24, so that r3's
// loopback is a usable remote source.
std::unique_ptr<isis::LSDB> Renumbered(const isis::LSDB& db) {
  auto out = isis::NewLSDB(Quiet());
  // Each entry is taken by value, so the rewriting below works on a copy and the caller's database
  // keeps its addresses.
  for (auto e : db.GetAll()) {
    for (auto& t : e.LSP.TLVs) {
      auto& v = t.Value;
      // Prefixes can start at any byte of a TLV, so every offset is tried: 198 18 0 3 becomes 203
      // 0 113 3. The replacement has the same length, which keeps the TLV's inner lengths valid.
      // Writing the bound as i + 2 < size avoids the unsigned wrap that size - 2 would give for
      // values shorter than two bytes.
      for (size_t i = 0; i + 2 < v.size(); ++i) {
        if (v[i] == 198 && v[i + 1] == 18 && v[i + 2] == 0) v[i] = 203, v[i + 1] = 0, v[i + 2] = 113;
      }
    }
    out->Install(e.LSP);
  }
  return out;
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return pred();
}

// Filled by the subscription callback and read by the test, hence the lock. Copy hands out a
// snapshot, so the test can loop over it, or leave on a failed assertion, without blocking the
// callback.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> msgs;  // subject, raw payload
  std::vector<std::pair<std::string, std::string>> Copy() {
    std::lock_guard lock(mu);
    return msgs;
  }
};

TEST(ISISCiscoRecorder, FourByteASKeptExactlyThroughSubjectsBeatsHealthAndChildren) {
  // Root is needed to create a network namespace and to add an address inside it.
  if (!snmp::snmptest::SnmpdAvailable() || getuid() != 0) {
    LANTIX_MISSING_PEER() << "snmpd, the net-snmp tools and root are needed";
  }
  const std::string admin = testutil::ServerFromEnv("LANTIX_TEST_DATABASE_URL");
  std::string why;
  const std::string nats_url = testutil::NatsURL(&why);
  if (admin.empty() || nats_url.empty()) {
    LANTIX_MISSING_PEER() << "LANTIX_TEST_DATABASE_URL or NATS not set (scripts/test sets them)";
  }
  const Context ctx = Context::Background();
  // Everything that lives outside the agents' namespace is opened here, on this
  // thread; the polls run on a thread inside that namespace and reach the database
  // and the bus through these connections.
  std::string err;
  const std::string url = store::testing::NewMigratedDatabase(admin, "isiscisco", &err);
  ASSERT_TRUE(err.empty()) << err;
  // Declared before the store, so it is destroyed after it: the database is dropped only once the
  // store is gone, also when an assertion returns early.
  struct Drop {
    std::string admin, url;
    ~Drop() { testutil::DropTestDatabase(admin, url); }
  } drop{admin, url};
  auto opened = store::postgres::New(ctx, url, logging::Logger());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& pg = *opened;
  auto enc = crypto::NewEncryptor(EncodeBase64(std::vector<uint8_t>(32, 0x5a)));
  ASSERT_TRUE(enc);
  pg->SetEncryptor(*enc);
  {
    // Holding all four at once makes the pool open four separate connections; acquiring and
    // releasing one at a time could hand back the same one. A socket stays in the namespace it was
    // created in, so these keep working for the polls.
    std::vector<store::postgres::Conn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pg->Pool().Acquire(ctx);
      ASSERT_TRUE(c) << c.error().message();
      held.push_back(std::move(*c));
    }
  }
  auto mb = bus::nats::Connect(ctx, nats_url, "");
  ASSERT_TRUE(mb) << mb.error().message();
  std::shared_ptr<bus::MessageBus> nats = std::move(*mb);
  Seen seen;
  // Subscribed before the first poll, because core NATS doesn't keep messages for late
  // subscribers. The wildcard also matches the end marker published later. The payload is only a
  // view, so it is copied before the callback returns.
  auto sub = nats->Subscribe("lantix.>", [&](const std::string& subject, std::string_view data) {
    std::lock_guard lock(seen.mu);
    seen.msgs.emplace_back(subject, std::string(data));
  });
  ASSERT_TRUE(sub) << sub.error().message();

  // Used for the parent's home area and again at the end to look up the areas the children should
  // be in, so both sides come from the same fields.
  auto hierarchy = [&](const std::string& area) {
    return store::HierarchySpec{.NetworkName = "lab", .ASN = kASN, .DomainName = "core", .DomainType = "global",
                                .Protocol = "isis", .ProcessID = "1", .AddressFamily = "", .AreaID = area,
                                .AreaType = area == "level-2" ? "" : "level-1"};
  };
  auto home = pg->EnsureHierarchy(ctx, hierarchy("level-2"));
  ASSERT_TRUE(home) << home.error().message();
  store::CollectorConfig parent;
  parent.Name = "isis-as4b";
  parent.Enabled = true;
  parent.AreaID = home->AreaID;
  parent.Config = JSONValue(json{{"discovery_mode", "isis-snmp"},
                                 {"hierarchy",
                                  {{"network", "lab"}, {"asn", kASN}, {"routing_domain", "core"},
                                   {"protocol", "isis"}, {"process_id", "1"}, {"area", "level-2"}}},
                                 {"snmp",
                                  {{"target", "198.51.100.1"}, {"version", "v2c"}, {"community", "public"},
                                   {"crawl_abrs", true}, {"bootstrap_recorders", true}}}});
  ASSERT_TRUE(pg->CreateCollectorConfig(ctx, parent));
  // Read back for the version the database holds: the collector is started with it, and the
  // hand-off is later measured against it.
  auto stored_parent = pg->GetCollectorConfig(ctx, parent.ID);
  ASSERT_TRUE(stored_parent);

  R2 r2;
  // The seed agent serves both of r2's levels, while r3's agent serves only r3's level-1 database.
  // The contents of area 49.0002 therefore have to be fetched from the second agent.
  auto l2 = Renumbered(*r2.l2);
  auto r3l1 = Renumbered(*Captured("isis-r3-r4.pcap", 1));
  const auto cisco = ciscoISISOIDs();
  auto seedRows = SeedRows(cisco, Bytes({0, 0, 0, 0, 0, 2}), 3, 0, 9);
  for (const auto* db : {r2.l1.get(), l2.get()}) {
    auto more = LSPRows(*db, cisco);
    seedRows.insert(seedRows.end(), more.begin(), more.end());
  }
  auto r3Rows = SeedRows(cisco, Bytes({0, 0, 0, 0, 0, 3}), 3, 4, 9);
  auto more = LSPRows(*r3l1, cisco);
  r3Rows.insert(r3Rows.end(), more.begin(), more.end());
  std::string dir = testutil::ScratchDir() + "/isissnmp-cisco-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real name from here on.
  ASSERT_TRUE(mkdtemp(dir.data()));
  auto write = [&](const std::string& name, const std::vector<MIBRow>& rows) {
    // The temporary stream closes at the end of the statement, so each file is complete before an
    // agent is pointed at it.
    std::ofstream(dir + "/" + name) << PassPersistText(rows);
    return dir + "/" + name;
  };
  const std::string seedFile = write("seed.txt", seedRows), r3File = write("r3.txt", r3Rows);

  // Port is left out here because it is known only once the seed agent runs; the lab thread sets
  // it on its own copy.
  snmp::DiscoveryConfig cfg;
  cfg.TargetIP = "198.51.100.1", cfg.SNMPVersion = "v2c", cfg.Community = "public";
  cfg.Network = "lab", cfg.ASN = kASN, cfg.Domain = "core", cfg.Protocol = "isis", cfg.ProcessID = "1";
  cfg.AreaID = "level-2", cfg.CrawlABRs = true, cfg.CollectorID = "isis-as4b";
  cfg.ConfigID = parent.ID, cfg.ConfigVersion = stored_parent->ConfigVersion;
  cfg.ISISBootstrapEnabled = true, cfg.BootstrapRecorders = true;

  // The agents' namespace, the agents and both polls, on a thread of their own.
  struct Outcome {
    // The lab thread writes these fields and the test reads them after the join, so no lock is
    // needed. Set-up errors travel as text because a fatal assertion inside the thread would leave
    // only the lambda, not the test.
    std::string failure;
    bool first_ok = false, second_ok = false, lsdb = false;
    std::string mib;
    int64_t tlv_walks = 0;
    std::map<std::string, std::string> sources;
    std::optional<ISISBootstrapState> bootstrap;
    // The starting values here and below are ones the expectations reject, so a reading that was
    // never taken can't pass for a real zero or false.
    double desired = -1, acked = -1;  // the bootstrap gauge after the first poll
    // After both children covered their areas and one more (quiet) poll:
    bool handed_over = false, crawl_after = true;
    double desired_after = -1, acked_after = -1;
  } out;
  static metrics::Registry registry;
  // The gauge is a global, so registration is skipped when it already exists, for example when the
  // test is repeated in one process. The registry is static to outlive a single run.
  if (!snmp::ISISBootstrapAreas) {
    ASSERT_TRUE(snmp::RegisterDiscoveryMetrics(registry));
  }
  auto gauge = [](const char* state) {
    return snmp::ISISBootstrapAreas->WithLabelValues(std::string("isis-as4b"), std::string(state)).Value();
  };
  std::thread lab([&] {
    if (auto st = snmp::snmptest::EnterPrivateNetns(); !st) {
      out.failure = st.error().message();
      return;
    }
    // The child process inherits this thread's namespace, so the address appears only there. It
    // has to exist before the second agent can bind to it.
    if (std::system("ip addr add 203.0.113.3/32 dev lo") != 0) {
      out.failure = "ip addr add 203.0.113.3/32 failed";
      return;
    }
    snmp::snmptest::SnmpdOptions o;
    o.Address = "198.51.100.1";
    o.ExtraConfig = {snmp::snmptest::PassPersistLine(std::string(kCiscoISISBase), seedFile)};
    auto seed = snmp::snmptest::StartSnmpd(o);
    if (!seed) {
      out.failure = seed.error().message();
      return;
    }
    o.Address = "203.0.113.3";
    // The collector has a single port setting for all its targets, so both agents must listen on
    // the same port and differ only in address.
    o.Port = (*seed)->Port();
    o.ExtraConfig = {snmp::snmptest::PassPersistLine(std::string(kCiscoISISBase), r3File)};
    auto r3 = snmp::snmptest::StartSnmpd(o);
    if (!r3) {
      out.failure = r3.error().message();
      return;
    }
    auto c = cfg;
    c.Port = (*seed)->Port();
    ISISDiscoveryCollector rec(c, nats, pg.get(), Quiet());
    rec.pollOnce(ctx);
    out.first_ok = rec.lastPollOK();
    // Read straight after the first poll, while both areas are wanted and neither child has
    // reported coverage: 2 desired, 0 acked.
    out.desired = gauge("desired"), out.acked = gauge("acked");
    out.lsdb = rec.lsdbMode();
    out.mib = rec.ois() ? rec.ois()->Base : "";
    out.sources = rec.remoteAreaSources();
    rec.pollOnce(ctx);  // quiet: counters only
    out.second_ok = rec.lastPollOK();
    out.tlv_walks = rec.tlvWalks();
    rec.publishHeartbeat();
    // Copied before the last poll, since the hand-off clears the collector's own state and the
    // checks below still need the children's IDs.
    out.bootstrap = rec.bootstrap();
    if (!out.bootstrap) return;
    // No child recorder runs here, so the test writes the coverage rows that would show them at
    // work. last_seen is set one second past the database clock, so it is later than the
    // children's creation.
    for (const auto& [area, child] : out.bootstrap->Children) {
      auto st = pg->Exec(ctx,
                         "INSERT INTO collector_area_coverage (collector_config_id, area_id, last_seen) "
                         "VALUES ($1::uuid, $2::uuid, clock_timestamp() + interval '1 second')",
                         store::postgres::Args(child.ConfigID, child.AreaID));
      if (!st) {
        out.failure = st.error().message();
        return;
      }
    }
    // With both areas covered, this poll completes the hand-off: the bootstrap state disappears,
    // crawling is switched off and both gauges fall to 0.
    rec.pollOnce(ctx);
    out.handed_over = !rec.bootstrap();
    out.crawl_after = rec.config().CrawlABRs;
    out.desired_after = gauge("desired"), out.acked_after = gauge("acked");
  });
  // Joined before any further assertion, because returning with a joinable thread would end the
  // process through std::terminate.
  lab.join();
  ASSERT_TRUE(out.failure.empty()) << out.failure;
  ASSERT_TRUE(out.first_ok);
  EXPECT_TRUE(out.second_ok);
  EXPECT_TRUE(out.lsdb);
  EXPECT_EQ(out.mib, kCiscoISISBase);  // the standard root answers nothing
  // Only the remote area is listed; 49.0001 is read from the seed itself.
  EXPECT_EQ(out.sources, (std::map<std::string, std::string>{{"level-1:49.0002", "203.0.113.3"}}));
  // Still 1 after two polls: the quiet one did not walk the TLV table again.
  EXPECT_EQ(out.tlv_walks, 1);
  EXPECT_EQ(out.desired, 2);
  EXPECT_EQ(out.acked, 0);
  EXPECT_TRUE(out.handed_over);
  EXPECT_FALSE(out.crawl_after);
  EXPECT_EQ(out.desired_after, 0);
  EXPECT_EQ(out.acked_after, 0);

  // One connection keeps its order: once this marker is back, so is everything the
  // recorder published before it.
  ASSERT_TRUE(nats->Publish("lantix.test.isis-as4b.end", "{}"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [s, _] : seen.Copy()) {
      if (s == "lantix.test.isis-as4b.end") return true;
    }
    return false;
  }, std::chrono::seconds(20)));
  // Checks type as well as value: the string "4200000001" or the float 4200000001.0 would fail,
  // although both look right when printed.
  auto exact = [](const json& j) {
    const auto it = j.find("asn");
    return it != j.end() && it->is_number_unsigned() && it->get<uint64_t>() == kASN;
  };
  std::vector<std::string> areas;
  int beats = 0, health = 0;
  for (const auto& [subject, raw] : seen.Copy()) {
    SCOPED_TRACE(subject);
    // With exceptions off, malformed text yields a discarded value that is not an object, so the
    // next line fails and shows the payload.
    auto j = json::parse(raw, nullptr, false);
    ASSERT_TRUE(j.is_object()) << raw;
    if (subject.starts_with("lantix.topology.")) {
      const std::string area = j.value("area_id", "");
      areas.push_back(area);
      // The subject is rebuilt from the area named in the body, so subject and payload must agree.
      // The search in the raw text then pins the digits as sent, before any parser could normalise
      // them.
      EXPECT_EQ(subject, bus::TopologySubject("lab", kASN, "core", "isis", "1", "", area));
      EXPECT_NE(subject.find(".4200000001."), std::string::npos);
      EXPECT_TRUE(exact(j)) << raw.substr(0, 300);
      EXPECT_NE(raw.find("\"asn\":4200000001"), std::string::npos);
      EXPECT_FALSE(j.value("devices", json::array()).empty());
    } else if (subject == "lantix.test.isis-as4b.end") {
      continue;
    } else if (subject == bus::kHeartbeatSubject) {
      ++beats;
      EXPECT_TRUE(exact(j)) << raw;
      EXPECT_EQ(j["collector_id"], "isis-as4b");
    } else if (subject == bus::kAreaHealthSubject) {
      ++health;
      EXPECT_TRUE(exact(j)) << raw;
      EXPECT_NE(raw.find("\"asn\":4200000001"), std::string::npos) << raw;
    }
  }
  // Sorted because the order between areas is not part of the check. Comparing the whole list also
  // catches a second snapshot from a later poll.
  std::sort(areas.begin(), areas.end());
  EXPECT_EQ(areas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002", "level-2"}));  // once each
  EXPECT_EQ(beats, 3);  // the two quiet polls' and the explicit one
  EXPECT_GE(health, 3);

  // Both level-1 areas got a child in the same AS, handed over to the operator by now,
  // and their stored configurations keep the AS number as the same unsigned integer;
  // so does the parent's, rewritten by the hand-off.
  ASSERT_TRUE(out.bootstrap);
  // This is the copy taken before the hand-off, so it still awaits acknowledgement, while the rows
  // read from the database below are already handed over.
  EXPECT_EQ(out.bootstrap->Phase, "awaiting_ack");
  EXPECT_EQ(out.bootstrap->DesiredAreas, (std::vector<std::string>{"level-1:49.0001", "level-1:49.0002"}));
  for (const auto& area : out.bootstrap->DesiredAreas) {
    SCOPED_TRACE(area);
    const auto& child = out.bootstrap->Children.at(area);
    auto h = pg->EnsureHierarchy(ctx, hierarchy(area));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(child.AreaID, h->AreaID);
    auto rec = pg->GetCollectorConfig(ctx, child.ConfigID);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->AreaID, h->AreaID);
    EXPECT_EQ(rec->Name, "isis-snmp-managed:v1:" + h->ProtocolInstanceID + ":" + area);
    const json& hc = (*rec->Config)["hierarchy"];
    EXPECT_TRUE(exact(hc)) << hc.dump();
    EXPECT_EQ(hc["area"], area);
    // A new child carries managed_by; after the hand-off only provisioned_by records where it came
    // from.
    EXPECT_EQ((*rec->Config).value("provisioned_by", ""), "isis-bootstrap");
    EXPECT_FALSE(rec->Config->contains("managed_by"));
    // Reads the number as PostgreSQL holds it, without going through the store's own JSON
    // decoding.
    auto raw = pg->QueryRow(ctx, "SELECT config->'hierarchy'->>'asn' FROM collector_config WHERE id = $1::uuid",
                            store::postgres::Args(child.ConfigID));
    ASSERT_TRUE(raw) << raw.error().message();
    std::string text;
    ASSERT_TRUE(raw->Scan(text));
    EXPECT_EQ(text, "4200000001");
  }
  auto after = pg->GetCollectorConfig(ctx, parent.ID);
  ASSERT_TRUE(after);
  // Exactly one step up: of the three polls, only the hand-off rewrote the parent, and the audit
  // count below must likewise be 1.
  EXPECT_EQ(after->ConfigVersion, stored_parent->ConfigVersion + 1);
  EXPECT_TRUE(exact((*after->Config)["hierarchy"])) << after->Config->dump();
  auto audits = pg->QueryRow(ctx,
                             "SELECT count(*) FROM audit_log WHERE action = 'isis_bootstrap_handoff' "
                             "AND entity_id = $1",
                             store::postgres::Args(parent.ID));
  ASSERT_TRUE(audits) << audits.error().message();
  int64_t n = 0;
  ASSERT_TRUE(audits->Scan(n));
  EXPECT_EQ(n, 1);
  // Each child polls the agent its area was read from: the seed for 49.0001, r3's loopback for
  // 49.0002.
  EXPECT_EQ(out.bootstrap->Children.at("level-1:49.0001").Target, "198.51.100.1");
  EXPECT_EQ(out.bootstrap->Children.at("level-1:49.0002").Target, "203.0.113.3");
}

}  // namespace
}  // namespace lantix::isissnmp
