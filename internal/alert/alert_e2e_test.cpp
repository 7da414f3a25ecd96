// The alert road end to end: `lantix engine` as a process on a fresh database and a
// real nats-server, a stored rule bound to a webhook (the test's receiver in a
// network namespace) and an e-mail channel (aiosmtpd). Snapshots published on the
// bus take a link down and up again; an MPLS tunnel diff takes a tunnel down.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/alert/alert_test_support.h"
#include "internal/bus/json.h"
#include "internal/bus/nats/nats.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/payloads_topology.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/migrations/migrated_copy.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::alert {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

// Polls f about every 100 ms until it holds or the timeout has passed. f is tried before the clock
// is read, so a condition that already holds succeeds even with a zero timeout, and a slow f can
// carry the call past its deadline.
bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Trailing newlines are cut so that a final newline in an expected-output file does not count in a
// comparison: "a\n\n" gives "a". For text of newlines alone find_last_not_of returns npos, npos +
// 1 wraps to 0 and the whole string is erased. A file that cannot be opened gives "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  s.erase(s.find_last_not_of("\n") + 1);
  return s;
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. An empty `from` would match at every position and is turned away first.
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// Drops the test database when the test function ends, also when a failed ASSERT returns early. It
// is declared before the store and the engine handle, so it is destroyed after both. An empty url
// means that no database was made and there is nothing to drop.
struct Database {
  std::string admin, url;
  ~Database() {
    if (!url.empty()) testutil::DropTestDatabase(admin, url);
  }
};

// The numbered steps build on each other: they share one database, one request log and one mail
// log, and the expected counts are running totals. A step that is moved or added changes the
// numbers in the steps after it.
TEST(AlertRoad, SnapshotToWebhookAndMailAndBack) {
  LANTIX_REQUIRE_DATABASE(admin);
  LANTIX_REQUIRE_NATS(nats_url);
  LANTIX_ALERT_LAB_REQUIRE();
  const std::string binary = e2e::LantixBinary();
  if (binary.empty() || !std::filesystem::exists(binary)) {
    LANTIX_MISSING_PEER() << "LANTIX_BINARY not set";
  }
  const Context bg = Context::Background();
  std::string err;
  Database db{admin, store::testing::NewMigratedDatabase(admin, "alertroad", &err)};
  ASSERT_TRUE(err.empty()) << err;
  auto writer = std::make_shared<store::postgres::testing::CaptureWriter>();
  auto st = store::postgres::testing::OpenStore(db.url, {store::postgres::WithMaxConns(4)}, writer);
  ASSERT_TRUE(st);
  // The engine and this store share one key: channels are written enciphered.
  const std::string key = "bGFudGl4LWFsZXJ0LXRlc3Qta2V5LTAxMjM0NTY3ODk=";
  auto enc = crypto::NewEncryptor(key);
  ASSERT_TRUE(enc) << enc.error().message();
  // This has to come before the channels are created, because the raw read further down expects
  // the stored webhook URL to be enciphered already.
  st->SetEncryptor(*enc);

  testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  const std::string dir = ::testing::TempDir() + "lantix-alert-road-" + std::to_string(getpid());
  auto cert = testing::MakeCert(dir);
  ASSERT_TRUE(cert);
  testing::SMTPServer smtp;
  ASSERT_TRUE(smtp.Start(dir, *cert, "127.0.0.2", 2526, "plain"));

  // The rule and its two channels.
  const std::string user = [&] {
    // Channels and rules need a creator, so the oldest account in the migrated database is used. A
    // failed query leaves the string empty, which the assertion below catches.
    auto r = st->QueryRow(bg, "SELECT id::text FROM app_user ORDER BY created_at LIMIT 1");
    std::string id;
    if (r) (void)r->Scan(id);
    return id;
  }();
  ASSERT_FALSE(user.empty());
  store::AlertRule rule;
  rule.Name = "link state down";
  rule.Severity = "critical";
  rule.EventType = "link_state_changed";
  *rule.Condition = {{"new_state", "down"}};
  rule.ScopeType = "network";
  rule.ScopeID = std::string(store::kNilUUID);
  rule.Enabled = true;
  // With a cooldown of zero, canFire lets every candidate through. The evaluator checks the
  // cooldown before the maintenance window, so a longer one could hold back the second link-down
  // in step 4 and the suppression message waited for there would not appear.
  rule.CooldownSecs = 0;
  rule.CreatedBy = user;
  ASSERT_TRUE(st->CreateAlertRule(bg, rule));
  // The copy keeps the severity, scope, zero cooldown and creator. The condition is emptied
  // because the new_state test belongs to link events.
  store::AlertRule tunnels = rule;
  tunnels.Name = "tunnel down";
  tunnels.EventType = "mpls_tunnel_down";
  tunnels.Condition = nlohmann::json::object();
  ASSERT_TRUE(st->CreateAlertRule(bg, tunnels));
  // Stores a channel and returns the ID that the store wrote into it. A failure is reported with
  // EXPECT because ASSERT cannot be used in a lambda that returns a value.
  auto channel = [&](const std::string& name, const std::string& type, const nlohmann::json& config) {
    store::NotificationChannel ch;
    ch.Name = name;
    ch.ChannelType = type;
    ch.Config = config;
    ch.Enabled = true;
    ch.CreatedBy = user;
    auto created = st->CreateNotificationChannel(bg, ch);
    EXPECT_TRUE(created) << created.error().message();
    return ch.ID;
  };
  const std::string hook = channel("ops hook", "webhook", {{"url", lab.URL("/ok/alerts")}});
  const std::string mail = channel("ops mail", "email",
                                   {{"smtp_host", "127.0.0.2"}, {"smtp_port", 2526}, {"from", "lantix@example.org"},
                                    {"to", "ops@example.org"}});
  {
    // At rest the webhook URL is enciphered.
    auto raw = st->QueryRow(bg, "SELECT config->>'url' FROM notification_channel WHERE id = $1::uuid", Args(hook));
    // Plain SQL reads the column as it is stored, without going through the store's own channel
    // reading.
    std::string url;
    ASSERT_TRUE(raw && raw->Scan(url));
    EXPECT_TRUE(crypto::IsEncrypted(url)) << url;
  }
  // The link modes set the delivery counts used below: a firing goes to the hook and the ops mail,
  // a resolution to the hook and the resolutions mail, two deliveries each time.
  ASSERT_TRUE(st->LinkRuleNotification(bg, rule.ID, hook, "both"));
  ASSERT_TRUE(st->LinkRuleNotification(bg, rule.ID, mail, "firing"));
  // Resolutions by mail to another address: its mail is the proof that a resolution's
  // deliveries went out, the firing-only channel's included had it been chosen.
  const std::string resolutions = channel("ops resolutions", "email",
                                          {{"smtp_host", "127.0.0.2"}, {"smtp_port", 2526},
                                           {"from", "lantix@example.org"}, {"to", "resolved@example.org"}});
  ASSERT_TRUE(st->LinkRuleNotification(bg, rule.ID, resolutions, "resolved"));
  ASSERT_TRUE(st->LinkRuleNotification(bg, tunnels.ID, hook, "firing"));

  // The engine.
  std::filesystem::create_directories(dir);
  {
    // The stream lives in a block of its own, so the file is flushed and closed before the engine
    // is started and reads it.
    std::ofstream y(dir + "/server.yaml");
    // The test's mail server listens on a port of its own, which the file admits.
    y << fmt::format("database:\n  url: \"{}\"\nnats:\n  url: {}\nmetrics:\n  enabled: false\n"
                     "encryption_key: {}\nlogging:\n  level: debug\n  format: json\n"
                     "notifications:\n  smtp_allowed_destinations: [\"127.0.0.2:2526\"]\n",
                     db.url, nats_url, key);
  }
  auto engine = e2e::Spawn({binary, "engine", "-c", dir + "/server.yaml"}, dir + "/engine.out", dir + "/engine.err");
  ASSERT_TRUE(engine);
  auto logs = [&] { return "engine stderr:\n" + (*engine)->Stderr().substr(0, 20000); };
  ASSERT_TRUE((*engine)->WaitForOutput("engine started", 30s)) << logs();
  // Run logs this line after it has loaded the rules and tried to subscribe to the alerts subject.
  // A snapshot published earlier could meet an evaluator that is not listening for resolutions
  // yet.
  ASSERT_TRUE((*engine)->WaitForOutput("alert evaluator started", 60s)) << logs();

  auto mb = bus::nats::Connect(bg, nats_url, "");
  ASSERT_TRUE(mb);
  // Guards both vectors, which the bus callbacks append to while the test polls them. The
  // subscriptions are made before the first snapshot so that no message of the run is missed.
  std::mutex mu;
  std::vector<nlohmann::json> alerts, events;
  auto sub_alerts = (*mb)->Subscribe("lantix.alerts", [&](const std::string&, std::string_view d) {
    std::lock_guard l(mu);
    alerts.push_back(nlohmann::json::parse(d));
  });
  auto sub_events = (*mb)->Subscribe("lantix.event", [&](const std::string&, std::string_view d) {
    std::lock_guard l(mu);
    events.push_back(nlohmann::json::parse(d));
  });
  ASSERT_TRUE(sub_alerts && sub_events);

  // The process ID keeps the network name and the bus subject apart from those of another run on
  // the same nats-server.
  const std::string network = "alertroad" + std::to_string(getpid());
  // Publishes the whole topology of two routers, with or without the link between them. Both
  // devices are present either way, so the link is the one thing that changes between two
  // snapshots.
  auto snapshot = [&](bool with_link) {
    bus::TopologySnapshotEvent evt;
    evt.Type = std::string(bus::kTopologySnapshotType);
    evt.Timestamp = Now();
    evt.Network = network;
    evt.ASN = 65001;
    evt.Domain = "core";
    evt.Protocol = "ospfv2";
    evt.ProcessID.value = "1";
    evt.AreaID = "0.0.0.0";
    bus::SnapshotDevice a, b;
    a.RouterID = "198.18.90.1";
    a.Hostname = "r1";
    b.RouterID = "198.18.90.2";
    b.Hostname = "r2";
    evt.Devices = std::vector<bus::SnapshotDevice>{a, b};
    // The list is set but empty, which says that there are no links, rather than left out. Step 4
    // relies on this: after such a snapshot the stored link is expected in state down.
    evt.Links = std::vector<bus::SnapshotLink>{};
    if (with_link) {
      bus::SnapshotLink l;
      l.RouterA = a.RouterID;
      l.RouterB = b.RouterID;
      l.CostAtoB = 10;
      l.CostBtoA = 10;
      l.Type = "point-to-point";
      l.State = "up";
      evt.Links->push_back(l);
    }
    return (*mb)->Publish("lantix.topology." + network + ".ospfv2", bus::EncodeJSON(evt));
  };
  // Gives -1 when the query or the scan fails, so a database error is not taken for a count of
  // zero in checks such as firing() == 0.
  auto count = [&](const std::string& sql, const Args& args = Args()) {
    auto r = st->QueryRow(bg, sql, args);
    int64_t n = -1;
    if (r) (void)r->Scan(n);
    return n;
  };
  auto firing = [&] { return count("SELECT count(*) FROM alert_instance WHERE rule_id = $1::uuid AND status = 'firing'", Args(rule.ID)); };

  // 1. The link comes up (no alert), 2. it goes down: one alert, both channels.
  ASSERT_TRUE(snapshot(true));
  // The link must be stored as up before the next snapshot leaves it out, otherwise there would be
  // no change from up to down to alert on.
  ASSERT_TRUE(WaitUntil([&] { return count("SELECT count(*) FROM link WHERE state = 'up'") == 1; }, 60s)) << logs();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(snapshot(false));
  ASSERT_TRUE(WaitUntil([&] { return firing() == 1; }, 60s)) << logs();
  // Two rows are due here, one for the webhook and one for the ops mail. The resolutions channel
  // is linked for "resolved" and adds nothing yet.
  ASSERT_TRUE(WaitUntil([&] {
    return count("SELECT count(*) FROM notification_log WHERE status = 'sent'") == 2;
  }, 20s)) << logs();
  auto inst = [&] {
    auto r = st->QueryRow(bg, "SELECT id::text FROM alert_instance WHERE rule_id = $1::uuid", Args(rule.ID));
    std::string id;
    if (r) (void)r->Scan(id);
    return id;
  }();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    for (const auto& a : alerts)
      if (a["type"] == "alert.fired" && a["alert_id"] == inst) return true;
    return false;
  }, 5s));
  auto got = st->GetAlertInstance(bg, inst);
  ASSERT_TRUE(got);
  const std::string fired_at = FormatRFC3339(got->FiredAt);

  auto requests = lab.WaitRequests(1);
  // WaitRequests returns as soon as one request is there, or more; the exact size also catches a
  // duplicate that has arrived by then.
  ASSERT_EQ(requests.size(), 1u);
  std::string body = requests[0]["body"];
  // The alert ID and firing time differ from run to run, so both are swapped for fixed words
  // before the body is compared with the expected file.
  ReplaceAll(body, inst, "ALERT_ID");
  ReplaceAll(body, fired_at, "FIRED_AT");
  EXPECT_EQ(body, ReadFile(testing::SourceDir() + "/testdata/alert/road_webhook_fired.json"));
  ASSERT_TRUE(WaitUntil([&] { return smtp.Records().size() == 1; }, 60s));
  std::string data = smtp.Records()[0]["data"];
  ReplaceAll(data, "\r\n", "\n");
  auto date_at = data.find("Date: ");
  ASSERT_NE(date_at, std::string::npos);
  // "Date: " has 6 characters, so the replaced part starts at date_at + 6 and runs up to the line
  // end. With the header at 100 and its newline at 137, that is 137 - 100 - 6 = 31 characters.
  data.replace(date_at + 6, data.find('\n', date_at) - date_at - 6, "DATE");
  data.erase(data.find_last_not_of("\n") + 1);
  EXPECT_EQ(data, ReadFile(testing::SourceDir() + "/testdata/alert/road_email_fired.txt"));

  // 3. The link comes back: resolved, and the resolution goes to the webhook and to the
  //    resolutions mail, not to the e-mail channel that asked for firings. Every
  //    delivery of one alert starts in one pass over its channels, so once the
  //    resolutions mail has arrived a mail of the firing-only channel would have been
  //    started too; it is looked for again at the end, seconds later.
  ASSERT_TRUE(snapshot(true));
  ASSERT_TRUE(WaitUntil([&] { return firing() == 0; }, 60s)) << logs();
  // The receiver's log keeps growing, so the resolution is the second entry, at index 1.
  requests = lab.WaitRequests(2);
  ASSERT_EQ(requests.size(), 2u) << logs();
  EXPECT_EQ(nlohmann::json::parse(std::string(requests[1]["body"]))["status"], "resolved");
  // Counts recipients of accepted messages, not mails: a mail that named the address twice would
  // count as 2. Records of another kind are passed over.
  auto mails_to = [&](const std::string& rcpt) {
    size_t n = 0;
    for (const auto& r : smtp.Records()) {
      if (r.value("kind", "") != "message") continue;
      for (const auto& to : r.value("rcpt_tos", nlohmann::json::array())) n += to == rcpt;
    }
    return n;
  };
  // Rows count whatever their status, so a failed attempt on the channel would show here as well.
  auto channel_rows = [&](const std::string& id) {
    return count("SELECT count(*) FROM notification_log WHERE channel_id = $1::uuid", Args(id));
  };
  ASSERT_TRUE(WaitUntil([&] { return mails_to("resolved@example.org") == 1 && channel_rows(resolutions) == 1; }, 60s))
      << logs();
  EXPECT_NE(std::string(smtp.Records().back().value("data", "")).find("Status: resolved"), std::string::npos);
  EXPECT_EQ(mails_to("ops@example.org"), 1u);
  EXPECT_EQ(channel_rows(mail), 1);
  // Two deliveries of the firing and two of the resolution make 4.
  ASSERT_TRUE(WaitUntil([&] { return count("SELECT count(*) FROM notification_log WHERE status = 'sent'") == 4; }, 60s));

  // 4. Under a maintenance window over the area the next down fires nothing.
  const std::string area = [&] {
    auto r = st->QueryRow(bg, "SELECT area_id::text FROM alert_instance WHERE id = $1::uuid", Args(inst));
    std::string id;
    if (r) (void)r->Scan(id);
    return id;
  }();
  ASSERT_FALSE(area.empty());
  store::MaintenanceWindow w;
  w.Name = "change window";
  w.ScopeType = "area";
  w.ScopeID = area;
  // Starting a minute back and ending in an hour keeps the window open throughout this step, also
  // with a small difference between clocks.
  w.StartTime = Now() - 1min;
  w.EndTime = Now() + 1h;
  ASSERT_TRUE(st->CreateMaintenanceWindow(bg, w));
  ASSERT_TRUE(snapshot(false));
  // The stored state shows that the change was processed and the log line that the evaluator held
  // it back. Only then does the count mean something: it is still 1, the instance resolved in step
  // 3.
  ASSERT_TRUE(WaitUntil([&] { return count("SELECT count(*) FROM link WHERE state = 'down'") == 1; }, 60s)) << logs();
  ASSERT_TRUE((*engine)->WaitForOutput("alert suppressed by maintenance window", 60s)) << logs();
  EXPECT_EQ(count("SELECT count(*) FROM alert_instance WHERE rule_id = $1::uuid", Args(rule.ID)), 1);
  ASSERT_TRUE(st->DeleteMaintenanceWindow(bg, w.ID));

  // 5. An MPLS tunnel diff: stored, published, alerted.
  const std::string headend = [&] {
    auto r = st->QueryRow(bg, "SELECT id::text FROM device WHERE router_id = '198.18.90.1'::inet");
    std::string id;
    if (r) (void)r->Scan(id);
    return id;
  }();
  const std::string network_id = *st->GetNetworkIDForArea(bg, area);
  bus::MPLSTunnelDiffEvent diff;
  diff.Type = std::string(bus::kMPLSTunnelDiffType);
  diff.Timestamp = Now();
  diff.NetworkID = network_id;
  bus::MPLSTunnelChange c;
  c.Change = "status";
  // The change carries an index but no tunnel name, so the stored event is expected to name the
  // tunnel "idx 17".
  c.TunnelIndex = 17;
  c.IngressLSRID = "198.18.90.1";
  c.EgressLSRID = "198.18.90.2";
  c.ObservedByDeviceID = headend;
  c.HeadendDeviceID = headend;
  // The operational status goes from 1, up, to 2, down, which should be stored as
  // mpls_tunnel_down.
  c.OldOperStatus = 1;
  c.NewOperStatus = 2;
  diff.Changes = {c};
  ASSERT_TRUE((*mb)->Publish("lantix.mpls.tunnel.diff." + network_id, bus::EncodeJSON(diff)));
  ASSERT_TRUE(WaitUntil([&] {
    return count("SELECT count(*) FROM alert_instance WHERE rule_id = $1::uuid", Args(tunnels.ID)) == 1;
  }, 20s)) << logs();
  EXPECT_EQ(count("SELECT count(*) FROM topology_event WHERE event_type = 'mpls_tunnel_down' AND "
                  "detail->>'tunnel_name' = 'idx 17'"),
            1);
  // The event is looked for in its bare form, with event_type and without a "type" field around
  // it.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    for (const auto& e : events)
      if (e["event_type"] == "mpls_tunnel_down" && !e.contains("type")) return true;
    return false;
  }, 5s));
  EXPECT_TRUE((*engine)->Running()) << logs();
  // Still one mail to the firing-only channel, and one delivery row for it.
  EXPECT_EQ(mails_to("ops@example.org"), 1u);
  EXPECT_EQ(channel_rows(mail), 1);
  (void)(*sub_alerts)->Unsubscribe();
  (void)(*sub_events)->Unsubscribe();
  (*engine)->Stop();
  // The connections are closed before db goes out of scope, since PostgreSQL refuses a plain drop
  // of a database that still has sessions.
  st->Close();
}

}  // namespace
}  // namespace lantix::alert
