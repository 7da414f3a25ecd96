// `lantix snmp-poller` as a process in a namespace, polling real snmpd agents (v2c and
// v3) in two other namespaces, with the test's PostgreSQL and nats-server reached
// through relays: heartbeats and metrics, reconciliation of store edits, the network's
// fallback profile, failover to a device's second management address when nft drops
// the first, automatic disabling at the threshold (deferred by a maintenance window),
// re-enabling, and a prompt stop with a thousand targets.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "internal/bus/nats/nats.h"
#include "internal/crypto/encryptor.h"
#include "internal/e2e/db_support.h"
#include "internal/e2e/harness.h"
#include "internal/store/postgres/store.h"
#include "internal/testutil/testutil.h"

namespace lantix::e2e {
namespace {

using store::postgres::Args;

// Both sides take this key: the test's store through its encryptor and the poller through its
// yaml. They have to agree, because the test writes the targets' credentials and the poller reads
// them from the same database.
constexpr const char* kEncKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr const char* kA1 = "198.18.70.2";      // a1's first address
constexpr const char* kA1Second = "198.18.70.3";
constexpr const char* kA2 = "198.18.70.10";

// The helpers all go through os_.st, which is filled by MigrateAndOpen in the test body, so none
// of them may be called before that step.
class PollerE2E : public ::testing::Test {
 protected:
  // Returns the first column as text, so the SQL has to cast it. A query error, a failed scan and
  // NULL come back as bracketed text such as "<null>"; that equals no expected value, so a
  // WaitUntil comparing it simply tries again.
  std::string Col(const std::string& sql, const std::string& arg) {
    auto row = os_.st->QueryRow(bg_, sql, Args(arg));
    if (!row) return "<" + row.error().message() + ">";
    std::optional<std::string> v;
    if (!row->Scan(v)) return "<scan>";
    return v.value_or("<null>");
  }
  // ASSERT_TRUE needs a void function. A failure here ends Exec alone; the calling test records it
  // and carries on.
  void Exec(const std::string& sql, const Args& args = Args()) {
    auto r = os_.st->Exec(bg_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The membership row ties the device to the area and so to the network whose SNMP settings the
  // test edits. If the first insert fails, id holds Col's bracketed error text, which the ::uuid
  // cast in the second statement rejects, so the failure is reported there.
  std::string Device(const std::string& rid, const std::string& area) {
    std::string id = Col("INSERT INTO device (router_id, hostname) VALUES ($1::inet, 'dev-' || $1) RETURNING id::text", rid);
    Exec("INSERT INTO device_area_membership (device_id, area_id) VALUES ($1::uuid, $2::uuid)", Args(id, area));
    return id;
  }
  // Counts occurrences of a in the whole log since the process started, so results never fall and
  // later expectations include earlier events. With b given, an occurrence counts if b stands
  // between a and the end of that line; text before a is not searched.
  size_t Count(Process* p, const std::string& a, const std::string& b = "") {
    size_t n = 0;
    std::string err = p->Stderr();
    for (size_t pos = 0; (pos = err.find(a, pos)) != std::string::npos; ++pos) {
      // On an unfinished last line eol is npos; the length then becomes huge and substr cuts it at
      // the end of the text.
      size_t eol = err.find('\n', pos);
      if (b.empty() || err.substr(pos, eol - pos).find(b) != std::string::npos) ++n;
    }
    return n;
  }

  Context bg_ = Context::Background();
  OpenStore os_;
};

// The stages share one process, one database and one growing log, so their order matters. T1 lives
// until the reconciliation stage, T2 runs throughout as the undisturbed target, and T3 appears
// midway and goes through failover, disabling and re-enabling.
TEST_F(PollerE2E, PollsReconcilesFailsOverAndDisables) {
  LANTIX_E2E_REQUIRE(std::vector<std::string>{});
  LANTIX_REQUIRE_TOOL("/usr/sbin/snmpd");
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_REQUIRE_DATABASE(admin_url);
  const std::string binary = LantixBinary();

  TestDatabase db{admin_url, testutil::CreateTestDatabase(admin_url, "pollere2e")};
  ASSERT_FALSE(db.url.empty());
  ASSERT_EQ(MigrateAndOpen(bg_, binary, db.url, os_), "");
  auto enc = crypto::NewEncryptor(kEncKey);
  ASSERT_TRUE(enc);
  // Has to precede the profile and targets below, since those rows carry credentials.
  os_.st->SetEncryptor(*enc);
  store::Store& st = *os_.st;

  // The network: threshold 3, 1 s time-out without retries, counters every minute.
  auto home = st.EnsureHierarchy(bg_, store::HierarchySpec{"polnet", 65070, "core", "global", "ospfv2", "1", "ipv4",
                                                          "0.0.0.0", "normal"});
  ASSERT_TRUE(home) << home.error().message();
  store::SNMPCredentialProfile rescue{.Name = "rescue", .Version = "v2c", .Community = "public"};
  ASSERT_TRUE(st.CreateSNMPCredentialProfile(bg_, rescue));
  // The short time-out without retries keeps polls of a dropped address brief. The one-minute
  // counter interval is what later shows up as an effective interval of 60 seconds.
  Exec("UPDATE network SET snmp_auto_disable_threshold = 3, snmp_timeout_seconds = 1, snmp_retries = 0, "
       "counters_enabled = true, counters_interval_minutes = 1, discovery_enabled = true, "
       "snmp_fallback_credential_profile_id = $2::uuid WHERE id = $1::uuid",
       Args(home->NetworkID, rescue.ID));
  const std::string d1 = Device("198.18.71.1", home->AreaID), d2 = Device("198.18.71.2", home->AreaID),
                    d3 = Device("198.18.71.3", home->AreaID);
  // T1: a wrong community the fallback rescues; T2: SNMPv3.
  store::SNMPTarget t1{.DeviceID = d1, .Hostname = kA1, .Port = 161, .Version = "v2c", .Community = "wrong",
                       .Enabled = true};
  // The call fills in t1.ID, which the later queries use; the same holds for the other Create
  // calls here.
  ASSERT_TRUE(st.CreateSNMPTarget(bg_, t1));
  store::SNMPTarget t2{.DeviceID = d2, .Hostname = kA2, .Port = 161, .Version = "v3",
                       .V3Config = store::SNMPV3{.User = "poller", .AuthProto = "SHA-256", .AuthPass = "authpass-e2e",
                                                 .PrivProto = "AES", .PrivPass = "privpass-e2e"},
                       .Enabled = true};
  ASSERT_TRUE(st.CreateSNMPTarget(bg_, t2));

  Lab lab("snmppoll");
  ASSERT_TRUE(lab.Reset());
  for (const char* n : {"pol", "a1", "a2"}) ASSERT_TRUE(lab.AddNode(n));
  // The two links use separate subnets: the /29 spans .0 to .7 and holds both addresses of a1, the
  // /30 spans .8 to .11 and holds .9 and .10. Overlapping ranges would leave the poller's route to
  // a2 ambiguous.
  ASSERT_TRUE(lab.Link("pol", "to-a1", "198.18.70.1/29", "a1", "eth0", std::string(kA1) + "/29"));
  ASSERT_TRUE(lab.AddAddress("a1", "eth0", std::string(kA1Second) + "/29"));
  ASSERT_TRUE(lab.Link("pol", "to-a2", "198.18.70.9/30", "a2", "eth0", std::string(kA2) + "/30"));
  ASSERT_TRUE(lab.StartSnmpd("a1"));
  // User, protocols and passphrases must match t2's V3Config. "priv" demands encryption as well as
  // authentication, so a successful poll of T2 proves both passphrases reached the poller intact.
  ASSERT_TRUE(lab.StartSnmpd("a2", {"createUser poller SHA-256 authpass-e2e AES privpass-e2e", "rouser poller priv"}));

  auto nats_relay = lab.RelayToNode("pol", nats_url);
  ASSERT_TRUE(nats_relay);
  auto pg_relay = lab.RelayToNode("pol", db.url);
  ASSERT_TRUE(pg_relay);
  std::string pg_in = db.url;
  {
    auto at = pg_in.find('@');
    auto slash = pg_in.find('/', at);
    pg_in = pg_in.substr(0, at + 1) + "127.0.0.1:" + std::to_string((*pg_relay)->port()) + pg_in.substr(slash);
  }
  auto yaml = lab.WriteFile("poller.yaml",
                            fmt::format("database:\n  url: \"{}\"\nnats:\n  url: nats://127.0.0.1:{}\n"
                                        "metrics:\n  enabled: true\n  listen: \"127.0.0.1:19611\"\n"
                                        "encryption_key: \"{}\"\nlogging:\n  level: info\n  format: json\n",
                                        pg_in, (*nats_relay)->port(), kEncKey));
  ASSERT_TRUE(yaml);
  // Both inboxes open before the poller starts: core NATS delivers to existing subscribers, so a
  // heartbeat sent at start-up would otherwise be lost.
  auto heartbeats = BusInbox::Open(nats_url, "lantix.service.heartbeat");
  ASSERT_TRUE(heartbeats);
  auto alerts = BusInbox::Open(nats_url, "lantix.alerts");
  ASSERT_TRUE(alerts);
  auto publisher = bus::nats::Connect(bg_, nats_url, "");

  auto started_at = std::chrono::steady_clock::now();
  auto proc = lab.StartLantix("pol", "poller", {"snmp-poller", "-c", *yaml});
  ASSERT_TRUE(proc);
  Process* p = *proc;
  ASSERT_TRUE(p->WaitForOutput("SNMP poller starting", 30s)) << p->Stderr();
  auto hb = (*heartbeats)->WaitFor("lantix.service.heartbeat",
                                   [](const BusMessage& m) { return m.body == nlohmann::json{{"service", "snmp-poller"}}; },
                                   10s);
  ASSERT_TRUE(hb) << p->Stderr();

  // The endpoint listens on the namespace's loopback, hence curl inside "pol". The space after the
  // name keeps longer names, labelled series and comment lines from matching:
  // "lantix_snmp_targets_active 2" gives 2. A missing metric gives nullopt, which equals no
  // number, so waits go on.
  auto metric = [&](const std::string& name) -> std::optional<double> {
    auto r = lab.Exec("pol", {"curl", "-s", "http://127.0.0.1:19611/metrics"});
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    return std::nullopt;
  };
  auto publish = [&](const std::string& subject, const nlohmann::json& body) {
    ASSERT_TRUE(publisher);
    ASSERT_TRUE((*publisher)->Publish(subject, body.dump()));
  };

  // Both first polls (30 s apart at a 1-minute interval): T1 by the fallback, T2 over v3.
  ASSERT_TRUE(WaitUntil([&] { return Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", t1.ID) == "true" &&
                                     Col("SELECT (last_success_at IS NOT NULL)::text FROM snmp_target WHERE id = $1::uuid", t2.ID) == "true"; },
                        45s))
      << p->Stderr();
  EXPECT_GE(Count(p, "fallback credentials succeeded"), 1u);
  EXPECT_EQ(st.GetSNMPTarget(bg_, t1.ID)->Community, "wrong") << "stored credentials unchanged";
  EXPECT_EQ(metric("lantix_snmp_targets_active"), 2);

  // The rule is in place before T3 exists, so T3's first poll already meets it. A drop sends
  // nothing back, so the poller has to run into its time-out.
  ASSERT_TRUE(lab.Exec("a1", {"nft", "add table inet pol; add chain inet pol in { type filter hook input priority 0; }; "
                                     "add rule inet pol in ip daddr " + std::string(kA1) + " udp dport 161 drop"}).ok());
  // One synchronisation reconciles: T3 added, T1 disabled, T2's interval edited (kept).
  store::SNMPTarget t3{.DeviceID = d3, .Hostname = kA1, .Port = 161, .Version = "v2c", .Community = "public",
                       .Enabled = true};
  ASSERT_TRUE(st.CreateSNMPTarget(bg_, t3));
  // Type, source and priority are the same for both addresses, so none of these decides between
  // them.
  for (const char* a : {kA1, kA1Second}) {
    std::vector<store::DeviceAddress> addr{
        {.DeviceID = d3, .Address = a, .AddrType = "loopback", .Source = "manual", .Priority = 10}};
    ASSERT_TRUE(st.UpsertDeviceAddressesBatch(bg_, addr));
  }
  ASSERT_TRUE(st.SelectManagementIPForDevices(bg_, {d3}));
  Exec("UPDATE snmp_target SET enabled = false WHERE id = $1::uuid", Args(t1.ID));
  Exec("UPDATE snmp_target SET effective_interval_seconds = 999, consecutive_failures = 1 WHERE id = $1::uuid", Args(t2.ID));
  // Two starts on the first address are T1's at launch and T3's now; T2's line carries another
  // address. The single stop is T1's.
  ASSERT_TRUE(WaitUntil([&] { return Count(p, "started polling target", kA1) == 2 && Count(p, "stopped polling target") == 1; }, 35s))
      << p->Stderr();
  EXPECT_EQ(Count(p, "config changed, restarting poll loop"), 0u) << "interval and failure count keep the loop";
  EXPECT_TRUE(WaitUntil([&] { return metric("lantix_snmp_targets_active") == 2; }, 60s));

  // nft drops T3's first address: its first poll fails, the host moves to the second
  // (the store's ranking after that failure) and the poll after it succeeds there.
  ASSERT_TRUE(WaitUntil([&] { return Count(p, "started polling target", kA1) == 2; }, 35s)) << p->Stderr();
  // The failed first poll ends after every pass's walk timed out on the dropped address.
  ASSERT_TRUE(WaitUntil([&] { return Col("SELECT hostname FROM snmp_target WHERE id = $1::uuid", t3.ID) == kA1Second; }, 90s))
      << p->Stderr();
  EXPECT_EQ(Count(p, "management-address failover"), 1u);
  publish("lantix.snmp.discover_now", {{"device_ids", {d3}}});
  ASSERT_TRUE(WaitUntil([&] { return Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t3.ID) == "0"; }, 60s));
  // A synchronisation has run once it rewrote T2's effective interval.
  Exec("UPDATE snmp_target SET effective_interval_seconds = 999 WHERE id = $1::uuid", Args(t2.ID));
  // 60 is the one-minute counter interval in seconds, replacing the 999 put in as a marker.
  // Without this wait the next check could pass before any synchronisation had compared the
  // changed host.
  ASSERT_TRUE(WaitUntil([&] { return Col("SELECT effective_interval_seconds::text FROM snmp_target WHERE id = $1::uuid", t2.ID) == "60"; }, 35s));
  EXPECT_EQ(Count(p, "config changed, restarting poll loop"), 0u) << "the persisted host keeps the loop";

  // Both addresses dropped; a window on the area's routing domain defers disabling.
  ASSERT_TRUE(lab.Exec("a1", {"nft", "add rule inet pol in ip daddr " + std::string(kA1Second) + " udp dport 161 drop"}).ok());
  // The scope is the routing domain above T3's area, so deferral works only if the window is found
  // through the device's place in the hierarchy. An hour on either side keeps it open for the
  // whole stage.
  store::MaintenanceWindow w{.Name = "mw", .ScopeType = "routing_domain", .ScopeID = home->RoutingDomainID,
                             .StartTime = Now() - std::chrono::hours(1), .EndTime = Now() + std::chrono::hours(1)};
  ASSERT_TRUE(st.CreateMaintenanceWindow(bg_, w));
  // Each round waits until its failure is recorded before asking for the next poll. The test is >=
  // since a regular poll may add a failure of its own.
  for (int i = 1; i <= 3; ++i) {
    publish("lantix.snmp.discover_now", {{"device_ids", {d3}}});
    ASSERT_TRUE(WaitUntil([&] { return std::stoi(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t3.ID)) >= i; }, 90s));
  }
  EXPECT_EQ(Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t3.ID), "true")
      << "three failures, threshold 3, but inside the window";
  // The count already stands at 3 or more, so the next failure takes it to at least 4: disabling
  // has to trigger above the threshold too, not just on reaching it.
  ASSERT_TRUE(st.DeleteMaintenanceWindow(bg_, w.ID));
  publish("lantix.snmp.discover_now", {{"device_ids", {d3}}});
  ASSERT_TRUE(WaitUntil([&] { return Col("SELECT enabled::text FROM snmp_target WHERE id = $1::uuid", t3.ID) == "false"; }, 90s))
      << p->Stderr();
  auto fired = (*alerts)->WaitFor("lantix.alerts", [](const BusMessage& m) { return m.body["type"] == "alert.fired"; }, 5s);
  ASSERT_TRUE(fired);
  // One row means that the failures past the threshold did not open a second alert for this
  // target.
  EXPECT_EQ(Col("SELECT COUNT(*)::text FROM alert_instance WHERE entity_key = $1", "snmp_target:" + t3.ID), "1");

  // The next synchronisation stops the disabled target's loop. Re-enabled (and a
  // thousand targets nobody answers added): the count is reset and the alert resolved
  // at the synchronisation after.
  ASSERT_TRUE(WaitUntil([&] { return Count(p, "stopped polling target") == 2; }, 35s)) << p->Stderr();
  // The failure count is left as it is here, so the 0 expected below has to come from the poller.
  Exec("UPDATE snmp_target SET enabled = true WHERE id = $1::uuid", Args(t3.ID));
  // g % 250 + 1 runs from 1 to 250 (g = 249 gives 250, g = 250 gives 1), so the thousand rows
  // share 250 addresses, four rows each.
  Exec("INSERT INTO snmp_target (hostname, version, community, enabled) SELECT '198.18.73.' || (g % 250 + 1), 'v2c', '', true "
       "FROM generate_series(1, 1000) g");
  auto resolved = (*alerts)->WaitFor("lantix.alerts", [](const BusMessage& m) { return m.body["type"] == "alert.resolved"; }, 35s);
  ASSERT_TRUE(resolved) << p->Stderr();
  EXPECT_EQ(resolved->body["alert_id"], fired->body["alert_id"]);
  EXPECT_EQ(Col("SELECT consecutive_failures::text FROM snmp_target WHERE id = $1::uuid", t3.ID), "0");
  // 1002 is the thousand new targets plus T2 and T3; T1 is still disabled.
  ASSERT_TRUE(WaitUntil([&] { return metric("lantix_snmp_targets_active") == 1002; }, 60s));
  // The division drops the fraction: after 100 s it asks for 6, while beats at 0, 15 and so on up
  // to 90 s make 7. The immediate first beat thus leaves room for one that is late.
  EXPECT_GE((*heartbeats)->Matching("lantix.service.heartbeat").size(),
            static_cast<size_t>((std::chrono::steady_clock::now() - started_at) / 15s))
      << "one heartbeat at once and every 15 s";

  const auto stop_at = std::chrono::steady_clock::now();
  // The limit given to Stop is longer than the 5 s asserted below, so a slow stop is still
  // measured and reported with its time.
  const int status = p->Stop(10s);
  const auto took = std::chrono::steady_clock::now() - stop_at;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s) << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(status, 0) << "a clean exit after the signal, not a kill";
}

}  // namespace
}  // namespace lantix::e2e
