// The notifier against real endpoints: a webhook receiver of the test's own in a
// network namespace, aiosmtpd with STARTTLS, implicit TLS and AUTH, and a real
// database for the channel list and the delivery log.
#include "internal/alert/notifier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/alert/alert_test_support.h"

namespace lantix::alert {
namespace {

using namespace std::chrono_literals;
using store::postgres::Args;

// Gives each test an open store with one user, one enabled critical rule and one firing instance
// of it. Tests add channels with Channel, deliver through a notifier from NewNotifier and check
// the outcome with LogRows. The store and the notifier both log into writer_, so log lines can be
// checked too.
class NotifierTest : public ::testing::Test {
 protected:
  // The order follows the references between the rows: the rule names the user as its creator, and
  // the instance takes the ID that CreateAlertRule leaves in rule_. A failed ASSERT returns at
  // once, so later steps never run on a missing row.
  void SetUp() override {
    LANTIX_REQUIRE_DATABASE(admin);
    store_ = store::postgres::testing::OpenStore(store::postgres::testing::MigratedDatabase(admin),
                                                 {store::postgres::WithMaxConns(8)}, writer_);
    ASSERT_TRUE(store_);
    user_ = One("INSERT INTO app_user (username, password_hash, role) VALUES ($1, '!', 'admin') RETURNING id::text",
                Args(Unique("notifier-user")));
    // The unique part keeps this rule apart from those of other runs. Tests that compare with
    // golden files put RULE in place of the whole name.
    rule_.Name = Unique("Link down");
    rule_.Severity = "critical";
    rule_.EventType = "link_state_changed";
    rule_.ScopeType = "network";
    rule_.ScopeID = std::string(store::kNilUUID);
    rule_.Enabled = true;
    rule_.CreatedBy = user_;
    ASSERT_TRUE(store_->CreateAlertRule(bg_, rule_));
    inst_.RuleID = rule_.ID;
    inst_.Severity = "critical";
    inst_.Status = "firing";
    inst_.Summary = "Link down r1 \u2194 r2 (up \u2192 down)";
    inst_.Detail = nlohmann::json::object();
    inst_.EntityKey = "link:" + Unique("e");
    inst_.RouterID = "10.0.0.1";
    ASSERT_TRUE(store_->CreateAlertInstance(bg_, inst_));
    // Set after the insert, so that payloads built from inst_ carry this fixed moment and can be
    // compared with the golden files.
    inst_.FiredAt = ParseRFC3339("2026-12-19T10:00:00.5Z").value();
  }

  // store_ is null when SetUp was skipped or could not open the database, and then there is
  // nothing to remove. The user goes last, because the rule and the channels hold its ID as their
  // creator.
  void TearDown() override {
    if (!store_) return;
    (void)store_->Exec(bg_, "DELETE FROM alert_rule WHERE id = $1::uuid", Args(rule_.ID));
    for (const auto& id : channels_)
      (void)store_->Exec(bg_, "DELETE FROM notification_channel WHERE id = $1::uuid", Args(id));
    (void)store_->Exec(bg_, "DELETE FROM app_user WHERE id = $1::uuid", Args(user_));
  }

  // Joins prefix, process ID and a counter, such as "webhook-4242-3". The counter is shared by all
  // prefixes and the process ID keeps apart test programs that run at the same time.
  static std::string Unique(const std::string& p) {
    static int n = 0;
    return fmt::format("{}-{}-{}", p, getpid(), n++);
  }

  // Returns the single text column of a one-row query. A failure is recorded as a test failure
  // with the SQL text, but the test goes on with an empty string.
  std::string One(std::string_view sql, const Args& args) {
    auto rows = store_->QueryRow(bg_, sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    std::string v;
    if (rows) {
      EXPECT_TRUE(rows->Scan(v));
    }
    return v;
  }

  // A channel row written as a legacy row would be (plain configuration), linked to
  // the rule.
  store::NotificationChannel Channel(const std::string& type, nlohmann::json config, const std::string& notify_on = "both") {
    store::NotificationChannel ch;
    ch.Name = Unique(type);
    ch.ChannelType = type;
    ch.Config = std::move(config);
    ch.Enabled = true;
    // A direct INSERT skips the checks made when a channel is written, so tests can store settings
    // such as framing headers that would be refused there.
    ch.ID = One("INSERT INTO notification_channel (name, channel_type, config, created_by) "
                "VALUES ($1, $2, $3::jsonb, $4::uuid) RETURNING id::text",
                Args(ch.Name, type, ch.Config->dump(), user_));
    // Remembered so that TearDown can delete the row even if the test stops early.
    channels_.push_back(ch.ID);
    EXPECT_TRUE(store_->LinkRuleNotification(bg_, rule_.ID, ch.ID, notify_on));
    return ch;
  }

  // The delivery rows of this test's instance: status and error text.
  std::vector<std::pair<std::string, std::string>> LogRows(const std::string& channel_id) {
    // Filters by instance and channel, so rows of other channels in the same test do not show up.
    auto rows = store_->Query(bg_,
                              "SELECT status, COALESCE(error_message, '') FROM notification_log "
                              "WHERE alert_instance_id = $1::uuid AND channel_id = $2::uuid ORDER BY attempted_at",
                              Args(inst_.ID, channel_id));
    std::vector<std::pair<std::string, std::string>> out;
    // A failed query looks like no rows, so callers that expect a delivery must check the size
    // before they read an entry.
    if (!rows) return out;
    for (auto r : *rows) {
      std::string s, e;
      (void)r.Scan(s, e);
      out.emplace_back(s, e);
    }
    return out;
  }

  // Builds a notifier without bus or metrics, so tests see its effects in the database, the
  // captured log and the receiving servers.
  std::unique_ptr<Notifier> NewNotifier(NotifierOptions o = {}) {
    // Swaps the default of 2 s for 100 ms, which makes the two retry waits 100 ms and 200 ms. A
    // test that sets another value keeps it.
    if (o.RetryBase == NotifierOptions{}.RetryBase) o.RetryBase = 100ms;
    // Fixes the e-mail Date header at one second after the whole second of inst_.FiredAt, as the
    // golden mail needs a constant date.
    o.Now = [] { return ParseRFC3339("2026-12-19T10:00:01Z").value(); };
    return std::make_unique<Notifier>(*store_, nullptr, nullptr, store::postgres::testing::CaptureLogger(writer_), o);
  }

  // A missing file reads as an empty string, which then shows up as a failed comparison in the
  // test that asked for it.
  static std::string Golden(const std::string& name) {
    std::ifstream in(testing::SourceDir() + "/testdata/alert/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  Context bg_ = Context::Background();
  std::shared_ptr<store::postgres::testing::CaptureWriter> writer_ = std::make_shared<store::postgres::testing::CaptureWriter>();
  // Stays null until SetUp has opened the database; TearDown relies on that.
  std::unique_ptr<store::postgres::Store> store_;
  std::string user_;
  store::AlertRule rule_;
  store::AlertInstance inst_;
  // IDs of the rows made by Channel, kept for TearDown.
  std::vector<std::string> channels_;
};

// The payload builders are static and touch no store, so this test needs neither the fixture nor a
// database. It starts with an alert that is critical and resolved at once, to show that the
// resolved look wins over the severity.
TEST(NotifierPayloads, SlackTeamsAndMail) {
  store::AlertRule rule;
  rule.ID = "r";
  rule.Name = "Link down";
  store::AlertInstance inst;
  inst.ID = "i";
  inst.Severity = "critical";
  inst.Status = "resolved";
  inst.Summary = "s";
  auto slack = Notifier::buildSlackPayload(inst, rule);
  ASSERT_TRUE(slack);
  EXPECT_EQ(*slack, R"({"text":":white_check_mark: *[critical] Link down*\ns"})");
  auto teams = nlohmann::json::parse(*Notifier::buildTeamsPayload(inst, rule));
  EXPECT_EQ(teams["themeColor"], "00CC00");
  EXPECT_EQ(teams["sections"][0]["facts"].size(), 2u);  // no router: no Router fact
  EXPECT_EQ(teams["@context"], "https://schema.org/extensions");

  // Now a firing alert that is not critical and has a router: the last choice of emoji and colour,
  // plus the optional router line in all three formats.
  inst.Status = "firing";
  inst.Severity = "warning";
  inst.RouterID = "10.0.0.1";
  EXPECT_EQ(*Notifier::buildSlackPayload(inst, rule), R"({"text":":warning: *[warning] Link down*\ns\nRouter: `10.0.0.1`"})");
  teams = nlohmann::json::parse(*Notifier::buildTeamsPayload(inst, rule));
  EXPECT_EQ(teams["themeColor"], "FFA500");
  EXPECT_EQ(teams["summary"], "[warning] Link down");
  ASSERT_EQ(teams["sections"][0]["facts"].size(), 3u);
  EXPECT_EQ(teams["sections"][0]["facts"][2], (nlohmann::json{{"name", "Router"}, {"value", "10.0.0.1"}}));

  std::string mail = Notifier::buildEmailMessage(inst, rule, "a@example.org", {"b@example.org", "c@example.org"},
                                                 ParseRFC3339("2026-12-19T09:05:07Z").value());
  // The whole message is compared, so header order, CR LF line ends and the empty line before the
  // body are fixed too. Hour, minute and second keep their leading zeros.
  EXPECT_EQ(mail,
            "From: a@example.org\r\nTo: b@example.org, c@example.org\r\nSubject: [Lantix/warning] Link down\r\n"
            "Date: Sat, 19 Dec 2026 09:05:07 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
            "s\r\n\r\nStatus: firing\r\nSeverity: warning\r\nRouter: 10.0.0.1");
}

// Calls dispatchChannel directly, so each delivery has finished, retries included, and its log row
// exists when the call returns.
TEST_F(NotifierTest, WebhookDeliveriesThroughTheGuard) {
  LANTIX_ALERT_LAB_REQUIRE();
  testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  auto n = NewNotifier();

  struct Case {
    const char* name;
    nlohmann::json config;
    size_t requests;       // requests the receiver must have seen for this case
    const char* status;    // the one log row
    const char* error;     // its error text (prefix)
  } cases[] = {
      {"delivered with template and headers",
       {{"url", lab.URL("/ok/hook?token=t0p")}, {"template", "[{{severity}}] {{rule}}: {{summary}}"},
        {"headers", {{"X-Token", "abc"}, {"X-Num", 7}}}},
       1, "sent", ""},
      {"broken template still delivers", {{"url", lab.URL("/ok/broken")}, {"template", "{{rule"}}, 1, "sent", ""},
      {"framing headers of an older row left out",
       {{"url", lab.URL("/ok/framing")},
        {"headers", {{"Content-Length", "1"}, {"transfer-ENCODING", "chunked"}, {"X-Kept", "k"}}}},
       1, "sent", ""},
      {"404 three times", {{"url", lab.URL("/notfound")}}, 3, "failed", "HTTP 404"},
      {"redirect never followed", {{"url", lab.URL("/redirect")}}, 3, "failed",
       "redirects are not followed for webhook delivery"},
      {"private target refused before any request", {{"url", "http://10.1.2.3/hook"}}, 0, "failed",
       "webhook URL rejected: webhook target \"10.1.2.3\" resolves to private/internal IP 10.1.2.3"},
      {"missing URL is a failed delivery", {{"template", "x"}}, 0, "failed", "webhook url not configured"},
  };
  // Requests seen in earlier cases. The receiver's list keeps growing, so a case finds its own
  // from this position on: the first three cases send one each, and the 404 case therefore owns
  // positions 3, 4 and 5.
  size_t seen = 0;
  for (const auto& c : cases) {
    auto ch = Channel("webhook", c.config);
    n->dispatchChannel(bg_, ch, inst_, rule_);
    // Waits for the running total, not for the number of this case. The last two cases send
    // nothing, so their total stays at the 9 already reached.
    auto requests = lab.WaitRequests(seen + c.requests, 2s);
    // The checks below read these requests by position.
    ASSERT_EQ(requests.size(), seen + c.requests) << c.name;
    auto rows = LogRows(ch.ID);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].first, c.status) << c.name;
    // rfind with position 0 tests for a prefix. The empty text of the delivered cases matches
    // anything.
    EXPECT_EQ(rows[0].second.rfind(c.error, 0), 0u) << c.name << ": " << rows[0].second;
    EXPECT_EQ(rows[0].second.find("t0p"), std::string::npos) << "URL query leaked into the log";
    if (std::string(c.name) == "delivered with template and headers") {
      const auto& r = requests[seen];
      EXPECT_EQ(r["path"], "/ok/hook?token=t0p");
      EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
      EXPECT_EQ(r["headers"]["X-Token"], "abc");
      // The number 7 in the configuration must arrive as header text.
      EXPECT_EQ(r["headers"]["X-Num"], "7");
      std::string golden = Golden("webhook_fired.json");
      // Editors and tools often end a file with a newline, which the payload does not have.
      golden.erase(golden.find_last_not_of("\n") + 1);
      std::string body = r["body"];
      // The alert ID is the database's; the golden file holds a placeholder.
      body.replace(body.find(inst_.ID), inst_.ID.size(), "ALERT_ID");
      // The name stands in the rule field and again in the rendered message, so every occurrence
      // is replaced. The loop ends because RULE does not contain the name.
      for (size_t at; (at = body.find(rule_.Name)) != std::string::npos;) body.replace(at, rule_.Name.size(), "RULE");
      EXPECT_EQ(body, golden);
    }
    if (std::string(c.name) == "framing headers of an older row left out") {
      const auto& r = requests[seen];
      EXPECT_EQ(r["headers"]["X-Kept"], "k");
      // Looking up a JSON key is case-sensitive, so the usual spelling and the one from the
      // configuration are both checked.
      EXPECT_FALSE(r["headers"].contains("Transfer-Encoding")) << r["headers"].dump();
      EXPECT_FALSE(r["headers"].contains("transfer-ENCODING")) << r["headers"].dump();
      // The length must be that of the body really sent and not the 1 stored in the channel.
      EXPECT_EQ(r["headers"]["Content-Length"], std::to_string(std::string(r["body"]).size()));
    }
    if (std::string(c.name) == "broken template still delivers") {
      // A template that cannot be rendered costs the message field and nothing else.
      EXPECT_FALSE(nlohmann::json::parse(std::string(requests[seen]["body"])).contains("message"));
    }
    if (std::string(c.name) == "404 three times") {
      // The receiver stamps each request in seconds. The limits below sit 10 ms under the 100 ms
      // and 200 ms waits to allow for small clock differences.
      double gap1 = requests[seen + 1]["at"].get<double>() - requests[seen]["at"].get<double>();
      double gap2 = requests[seen + 2]["at"].get<double>() - requests[seen + 1]["at"].get<double>();
      EXPECT_GE(gap1, 0.09);  // RetryBase, then twice it
      EXPECT_GE(gap2, 0.19);
    }
    seen += c.requests;
  }
  // Of all the cases only the last has no URL, so the warning must appear once.
  EXPECT_EQ(writer_->Matching({"webhook channel missing URL"}).size(), 1u);
}

// Runs `body` in a child process inside fresh network and mount namespaces: the only
// interface is the loopback, holding the given addresses (nothing is routed anywhere
// else), and /etc/hosts, which both resolvers of the delivery read (c-ares for the
// check, the system's for the connection), is `hosts`. The child's failures come back
// as text.
std::string InHostsNamespace(const std::string& hosts, const std::vector<std::string>& addresses,
                             const std::function<std::string()>& body) {
  // The process ID in the name keeps test programs that run at the same time from overwriting each
  // other's file.
  const std::string hosts_file = ::testing::TempDir() + "/notifier-hosts-" + std::to_string(getpid());
  std::ofstream(hosts_file) << hosts;
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // The namespaces are entered in a child so that the test process keeps its own network and its
  // own /etc/hosts.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // Both calls need privileges. The mounts are made private right after, before the bind mount,
    // since a shared mount tree would carry the changed /etc/hosts out to the host.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      out = "unshare failed: not root?";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      out = std::string("bind mount of /etc/hosts failed: ") + std::strerror(errno);
    } else {
      std::string cmd = "ip link set lo up";
      for (const auto& a : addresses) cmd += " && ip addr add " + a + "/32 dev lo";
      if (std::system(cmd.c_str()) != 0) out = "cannot set up the loopback: " + cmd;
      else out = body();
    }
    (void)!write(fds[1], out.data(), out.size());
    // _exit leaves without running the destructors and exit handlers copied from the parent, which
    // would otherwise act a second time on its database connections and test state.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop below would never see the
  // end of the data.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads to the end before waiting for the child. A long text could fill the pipe, and a parent
  // already in waitpid would then wait for a child blocked in write.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::remove(hosts_file.c_str());
  // A child killed by a signal may have written nothing, and an empty text would count as success.
  if (!WIFEXITED(status)) out += "the namespace child died";
  return out;
}

// A listening socket on ip:port, or -1.
int ListenOn(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int one = 1;
  // Allows the bind while old connections on the same port are still in TIME_WAIT, so a repeated
  // run does not fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections waiting on a listening socket, accepted and closed: how many reached it.
int DrainConnections(int listen_fd) {
  int n = 0;
  // A timeout of 0 makes poll report just what is queued now, so accept is called only with a
  // connection waiting and the count returns at once.
  for (pollfd p{listen_fd, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN); p.revents = 0) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) break;
    close(c);
    ++n;
  }
  return n;
}

// A listening socket on ip:port inside a peer network namespace of its own, joined to
// the caller's by a veth pair (the caller's end takes `local`/24): an address the
// caller reaches without owning it, as the outbound guard refuses this host's own
// addresses. The socket keeps the peer namespace alive. -1 on failure.
int ListenInPeerNamespace(const char* ip, const char* local, uint16_t port) {
  // Linux limits interface names to 15 characters. The remainder has at most five digits, so the
  // longest name has ten: process 4194303 gives lxobp94303.
  const std::string peer_if = "lxobp" + std::to_string(getpid() % 100000), here_if = "lxoba" + std::to_string(getpid() % 100000);
  int fd = -1;
  // A network namespace can differ from thread to thread. A short-lived thread therefore enters
  // the new one, while the caller stays where it is.
  std::thread([&] {
    // Only this thread moves; commands it runs start in its namespace.
    if (unshare(CLONE_NEWNET) != 0) return;
    // The pair is created inside the new namespace, and its other end is put into the caller's by
    // process ID, which stands for the main thread's namespace.
    const std::string cmd = "ip link set lo up && ip link add " + peer_if + " type veth peer name " + here_if +
                            " netns " + std::to_string(getpid()) + " && ip addr add " + ip + "/24 dev " + peer_if +
                            " && ip link set " + peer_if + " up";
    if (std::system(cmd.c_str()) != 0) return;
    fd = ListenOn(ip, port);
  }).join();
  // The join above comes first, so fd can be read without a lock. It is still -1 if any step in
  // the thread failed.
  if (fd < 0) return -1;
  // The caller's end can be set up only now that the thread has created it. Its /24 address also
  // brings the route to the peer's address.
  const std::string cmd = "ip addr add " + std::string(local) + "/24 dev " + here_if + " && ip link set " + here_if + " up";
  if (std::system(cmd.c_str()) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A name that resolves to an allowed address and a private one: the delivery refuses it
// before any connection, and the guarded client on its own (a name that changed after
// the check) connects only to the allowed address. The private address is the
// namespace's own, so a connection to it would have been made and counted; the allowed
// one lies in a peer namespace.
TEST_F(NotifierTest, ANameResolvingToAnAllowedAndAPrivateAddressNeverReachesThePrivateOne) {
  LANTIX_ALERT_LAB_REQUIRE();
  // Made before the fork and used in the child, which calls just postWithRetry on it. That method
  // does not use the store, whose database connections the child shares with the parent.
  auto n = NewNotifier();
  constexpr uint16_t kPort = 18080;
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "10.77.0.1 both.hook.test\n198.18.77.1 both.hook.test\n"
      "198.18.77.1 allowed.hook.test\n"
      "10.77.0.1 private.hook.test\n";
  std::string failures = InHostsNamespace(hosts, {"10.77.0.1"}, [&]() -> std::string {
    std::string out;
    // Both sides listen on the same port, so a URL fits either address and the name alone decides
    // where a connection goes.
    int allowed = ListenInPeerNamespace("198.18.77.1", "198.18.77.2", kPort), priv = ListenOn("10.77.0.1", kPort);
    if (allowed < 0 || priv < 0) return "cannot listen in the namespace";
    // The allowed side answers each request with 204.
    std::atomic<int> answered{0};
    std::jthread responder([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{allowed, POLLIN, 0};
        // The 50 ms limit lets the loop look at the stop request regularly; a blocking accept
        // would keep the join below waiting.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(allowed, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[1024];
        // Reads until the end of the headers is followed by the body "{}", which each request here
        // carries. Closing with unread data could reset the connection before the client has the
        // answer.
        for (ssize_t k; req.find("\r\n\r\n{}") == std::string::npos && (k = read(c, buf, sizeof buf)) > 0;)
          req.append(buf, static_cast<size_t>(k));
        // The size less one leaves out the terminating NUL, which is not part of the answer.
        const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
        ++answered;
      }
    });
    auto url = [&](const char* host) { return fmt::format("http://{}:{}/hook?token=t0p", host, kPort); };
    const Context ctx = Context::Background();
    // The private listener is reachable here: a count of zero below means something.
    {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) out += "control connection failed\n";
      close(c);
      std::this_thread::sleep_for(50ms);
      // Also empties the queue, so that the counts taken after each case start from zero.
      if (DrainConnections(priv) != 1) out += "the control connection did not arrive\n";
    }
    // Each case sends one message and states its two visible effects: how many requests the
    // allowed side answered and the exact error, if one is due.
    struct Case {
      const char* what;
      std::function<Result<int>()> send;
      int answered;       // requests the allowed side answered
      const char* error;  // nullptr: delivered
    } cases[] = {
        {"delivery to the name of both",
         [&]() -> Result<int> {
           // A delivery reports success without a status code, so 204 is filled in to let the
           // common check below treat both kinds of send alike.
           auto st = n->postWithRetry(ctx, url("both.hook.test"), "{}", {});
           if (!st) return Fail(st.error());
           return 204;
         },
         0, "webhook URL rejected: webhook target \"both.hook.test\" resolves to private/internal IP 10.77.0.1"},
        {"guarded client to the name of both", [&] { return urlsafe::SafeHTTPClient().Post(ctx, url("both.hook.test"), "{}", {}); },
         1, nullptr},
        {"guarded client to the private name",
         [&] { return urlsafe::SafeHTTPClient().Post(ctx, url("private.hook.test"), "{}", {}); }, 0,
         "post to private.hook.test: blocked connection to private/internal IP 10.77.0.1"},
        {"delivery to the allowed name",
         [&]() -> Result<int> {
           auto st = n->postWithRetry(ctx, url("allowed.hook.test"), "{}", {});
           if (!st) return Fail(st.error());
           return 204;
         },
         1, nullptr},
    };
    for (const auto& c : cases) {
      int before = answered.load();
      auto got = c.send();
      // The responder counts after it has closed the connection, so the client can be back first.
      // The wait ends as soon as the expected number is reached, after 40 * 25 ms = 1 s at the
      // latest; a case that expects none does not wait.
      for (int i = 0; i < 40 && answered.load() - before < c.answered; ++i) std::this_thread::sleep_for(25ms);
      if (c.error && got) out += std::string(c.what) + ": delivered\n";
      if (!c.error && !got) out += std::string(c.what) + ": " + got.error().message() + "\n";
      if (!c.error && got && *got != 204) out += std::string(c.what) + fmt::format(": HTTP {}\n", *got);
      if (c.error && !got && got.error().message() != c.error)
        out += std::string(c.what) + ": " + got.error().message() + "\n";
      if (answered.load() - before != c.answered)
        out += fmt::format("{}: {} requests answered by the allowed address\n", c.what, answered.load() - before);
      // Checked after each case, the successful ones included: no send may have touched the
      // private address.
      if (int k = DrainConnections(priv); k != 0) out += fmt::format("{}: {} connections to the private address\n", c.what, k);
    }
    // The responder has to be stopped and joined before its listening socket is closed, as it
    // polls that descriptor.
    responder.request_stop();
    responder.join();
    close(allowed);
    close(priv);
    return out;
  });
  // The body ran in another process, where a failed EXPECT would not reach this one, so failures
  // come back as text and an empty text means success.
  EXPECT_EQ(failures, "");
}

// Seventeen deliveries meet sixteen slots, so exactly one must be dropped, while the dispatching
// call itself returns quickly.
TEST_F(NotifierTest, SeventeenHungEndpointsSaturateAtOnce) {
  LANTIX_ALERT_LAB_REQUIRE();
  testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  NotifierOptions o;
  // Longer than the 2 s allowed for the dispatch below, so no slot becomes free while the checks
  // run. With three attempts and waits of 10 ms and 20 ms, a delivery ends after about 9 s.
  o.HTTPTimeout = 3s;
  o.RetryBase = 10ms;
  auto n = NewNotifier(o);
  std::vector<store::NotificationChannel> chans;
  for (int i = 0; i < 17; ++i) chans.push_back(Channel("webhook", {{"url", lab.URL(fmt::format("/hang/{:02}", i))}}));
  // in_app channels take no slot and leave no row.
  auto in_app = Channel("in_app", nlohmann::json::object());

  auto started = std::chrono::steady_clock::now();
  n->dispatchChannels(bg_, inst_, rule_);
  auto took = std::chrono::steady_clock::now() - started;
  // Waiting for even one endpoint would take at least the 3 s of its first timeout.
  EXPECT_LT(took, 2s) << "dispatch waited for endpoints";
  EXPECT_EQ(n->inFlight(), 16u);
  auto rows = store_->Query(bg_,
                            "SELECT c.name, l.status, l.error_message FROM notification_log l JOIN notification_channel c "
                            "ON c.id = l.channel_id WHERE l.alert_instance_id = $1::uuid",
                            Args(inst_.ID));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // only the saturated one so far
  std::string name, status, err;
  ASSERT_TRUE((*rows)[0].Scan(name, status, err));
  EXPECT_EQ(status, "failed");
  EXPECT_EQ(err, "notification dispatch saturated");
  // The log line must name the same channel as the row, which shows that both tell of the one
  // dropped delivery.
  EXPECT_EQ(writer_->Matching({"notification dispatch saturated \u2014 dropping (slow/unreachable endpoint)", name}).size(), 1u);
  n->waitIdle();
  EXPECT_TRUE(LogRows(in_app.ID).empty());
  auto all = store_->Query(bg_, "SELECT count(*) FROM notification_log WHERE alert_instance_id = $1::uuid", Args(inst_.ID));
  int64_t count = 0;
  ASSERT_TRUE((*all)[0].Scan(count));
  // 16 timed-out deliveries and the dropped one make 17 rows.
  EXPECT_EQ(count, 17);
}

// Sends the same alert first as firing and then as resolved to three channels that differ only in
// their notify_on setting.
TEST_F(NotifierTest, NotifyOnIsHonoured) {
  LANTIX_ALERT_LAB_REQUIRE();
  testing::WebhookLab lab;
  ASSERT_TRUE(lab.Start());
  auto n = NewNotifier();
  auto firing = Channel("webhook", {{"url", lab.URL("/ok/firing")}}, "firing");
  auto resolved = Channel("webhook", {{"url", lab.URL("/ok/resolved")}}, "resolved");
  auto both = Channel("webhook", {{"url", lab.URL("/ok/both")}}, "both");
  n->dispatchChannels(bg_, inst_, rule_);
  // Waiting here completes the first round before the second starts, and the wait below does the
  // same before the requests are read.
  n->waitIdle();
  store::AlertInstance done = inst_;
  done.Status = "resolved";
  n->dispatchChannels(bg_, done, rule_);
  n->waitIdle();
  std::vector<std::string> paths;
  for (const auto& r : lab.Requests()) paths.push_back(std::string(r["path"]) + ":" +
                                                       std::string(nlohmann::json::parse(std::string(r["body"]))["status"]));
  // Deliveries of one round run on separate threads and arrive in any order, so the list is sorted
  // before it is compared.
  std::sort(paths.begin(), paths.end());
  // Each round reaches two of the three channels: its own and the one set to both.
  EXPECT_EQ(paths, (std::vector<std::string>{"/ok/both:firing", "/ok/both:resolved", "/ok/firing:firing",
                                             "/ok/resolved:resolved"}));
}

// Adds a certificate in a directory of its own, which the test mail servers use and the notifier
// is told to trust.
class SMTPTest : public NotifierTest {
 protected:
  void SetUp() override {
    NotifierTest::SetUp();
    // A failed ASSERT or a skip in the base SetUp returns only from that function, so it has to be
    // checked before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    LANTIX_ALERT_LAB_REQUIRE();
    dir_ = ::testing::TempDir() + "lantix-alert-smtp-" + std::to_string(getpid());
    auto cert = testing::MakeCert(dir_);
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
  }
  std::string dir_;
  testing::TestCert cert_;
};

TEST_F(SMTPTest, StartTLSImplicitTLSAndCredentialRules) {
  testing::SMTPServer starttls, plain, implicit;
  ASSERT_TRUE(starttls.Start(dir_, cert_, "127.0.0.2", 2587, "starttls"));
  ASSERT_TRUE(plain.Start(dir_, cert_, "127.0.0.2", 2525, "plain"));
  ASSERT_TRUE(implicit.Start(dir_, cert_, "127.0.0.2", 465, "implicit"));
  NotifierOptions o;
  // Without this file the client could not verify the certificate made for the test, and both TLS
  // cases would fail.
  o.CAFile = cert_.cert;
  // Sets how long the plain case on port 465 takes: the client waits for a greeting while the
  // server waits for a TLS handshake, until the time is up.
  o.SMTPConversationTimeout = 3s;
  // The servers' ports other than 465 are no mail ports: the test admits them.
  auto admitted = mail::Destinations::Parse({"127.0.0.2:2587", "127.0.0.2:2525", "*:465"});
  ASSERT_TRUE(admitted) << admitted.error().message();
  o.SMTPAllowed = *admitted;
  auto n = NewNotifier(o);
  // Credentials are part of every case, so the failing ones can show that they are held back. The
  // uneven blanks around the comma check that addresses are trimmed.
  auto base = [](int port, bool tls) {
    return nlohmann::json{{"smtp_host", "127.0.0.2"}, {"smtp_port", port}, {"tls", tls}, {"from", "lantix@example.org"},
                          {"to", "ops@example.org ,  noc@example.org"}, {"username", "alice"}, {"password", "s3cret"}};
  };
  struct Case {
    const char* name;
    nlohmann::json config;
    testing::SMTPServer* server;
    const char* status;
    const char* error;
    bool tls_seen;
  } cases[] = {
      {"STARTTLS on 587-style port, then AUTH", base(2587, true), &starttls, "sent", "", true},
      {"remote without STARTTLS keeps the credentials", base(2525, false), &plain, "failed",
       "SMTP auth: unencrypted connection", false},
      {"implicit TLS on 465", base(465, true), &implicit, "sent", "", true},
      {"tls false on 465 talks plain and times out", base(465, false), &implicit, "failed", "SMTP client: ", false},
  };
  for (const auto& c : cases) {
    auto ch = Channel("email", c.config);
    // One server serves two cases, so the records that were there before are cut off below.
    auto before = c.server->Records().size();
    n->dispatchChannel(bg_, ch, inst_, rule_);
    auto rows = LogRows(ch.ID);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].first, c.status) << c.name << ": " << rows[0].second;
    EXPECT_EQ(rows[0].second.rfind(c.error, 0), 0u) << c.name << ": " << rows[0].second;
    auto recs = c.server->Records();
    std::vector<nlohmann::json> fresh(recs.begin() + before, recs.end());
    if (std::string(c.status) == "sent") {
      ASSERT_EQ(fresh.size(), 2u) << c.name;  // auth, then the message
      EXPECT_EQ(fresh[0]["kind"], "auth");
      EXPECT_TRUE(fresh[0]["ok"].get<bool>());
      EXPECT_EQ(fresh[1]["rcpt_tos"], (nlohmann::json{"ops@example.org", "noc@example.org"}));
      EXPECT_EQ(fresh[1]["tls"].get<bool>(), c.tls_seen) << c.name;
      std::string data = fresh[1]["data"];
      // Brings the message into the form of the golden file: LF line ends, RULE for the unique
      // name and no newline at the end.
      for (size_t at; (at = data.find("\r\n")) != std::string::npos;) data.replace(at, 2, "\n");
      for (size_t at; (at = data.find(rule_.Name)) != std::string::npos;) data.replace(at, rule_.Name.size(), "RULE");
      data.erase(data.find_last_not_of("\n") + 1);
      std::string golden = Golden("email_fired.txt");
      golden.erase(golden.find_last_not_of("\n") + 1);
      // aiosmtpd hands the body with LF line ends; the golden file is written so.
      EXPECT_EQ(data, golden) << c.name;
    } else {
      // A refused or timed-out delivery must not have sent user name and password over the open
      // connection.
      for (const auto& r : fresh) EXPECT_NE(r["kind"], "auth") << c.name << ": credentials were sent";
    }
  }
}

TEST_F(SMTPTest, SilentServerIsBoundedByOneDeadline) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the channel
  // and the allowed destinations.
  sa.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing calls accept. The kernel completes the connection from the listen queue by itself, so
  // the client connects and then waits for a greeting that never comes.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  NotifierOptions o;
  o.SMTPConversationTimeout = 1500ms;
  auto admitted = mail::Destinations::Parse({"127.0.0.2:" + std::to_string(port)});
  ASSERT_TRUE(admitted) << admitted.error().message();
  o.SMTPAllowed = *admitted;
  auto n = NewNotifier(o);
  auto ch = Channel("email", {{"smtp_host", "127.0.0.2"}, {"smtp_port", port}, {"from", "a@example.org"}, {"to", "b@example.org"}});
  auto started = std::chrono::steady_clock::now();
  n->dispatchChannel(bg_, ch, inst_, rule_);  // accepted by the kernel, never greeted
  auto took = std::chrono::steady_clock::now() - started;
  close(fd);
  // Leaves room above the 1.5 s set here but stays far below the default of 30 s, so passing shows
  // that the option is what ends the wait.
  EXPECT_LT(took, 5s);
  auto rows = LogRows(ch.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "failed");
  EXPECT_EQ(rows[0].second, "SMTP client: i/o timeout");
}

// Alert mail obeys the allowed destinations as the channel tests do: by default a
// server on a port other than 25, 465 and 587 gets no connection, and an entry for
// the name of the server admits it.
TEST_F(SMTPTest, OnlyAdmittedServersAreReached) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  const std::string addr = "127.0.0.2:" + std::to_string(port);
  // Counts and closes the connections queued so far. The socket is set non-blocking, so accept
  // fails and ends the loop once the queue is empty.
  auto accepted = [&] {
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int n = 0;
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  };
  // The ending shared by the first two cases. In the second, the entries name another host, the
  // right host with another port, and the IPv6 loopback, so none of them admits the server.
  const std::string refused = "destination not allowed by notifications.smtp_allowed_destinations";
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // empty: the default
    std::string host;
    std::string error;
    int connections;
  } cases[] = {
      {"the default", {}, "127.0.0.2", "connect to " + addr + ": " + refused, 0},
      {"other hosts' entries", {"127.0.0.3:*", "127.0.0.2:25", "[::1]:*"}, "127.0.0.2", "connect to " + addr + ": " + refused, 0},
      {"a prefix", {"127.0.0.0/30:" + std::to_string(port)}, "127.0.0.2", "SMTP client: i/o timeout", 1},
      // localhost resolves to 127.0.0.1 (and ::1), where nothing listens on this port:
      // the name's entry let the connection be tried.
      {"a host name", {"LocalHost:" + std::to_string(port)}, "localhost",
       "connect to localhost:" + std::to_string(port) + ": connection failed", 0},
  };
  for (const auto& c : cases) {
    NotifierOptions o;
    o.SMTPConversationTimeout = 500ms;
    // With no entries, SMTPAllowed keeps its default value, which is what the first case is about.
    if (!c.entries.empty()) {
      auto d = mail::Destinations::Parse(c.entries);
      ASSERT_TRUE(d) << d.error().message();
      o.SMTPAllowed = *d;
    }
    auto n = NewNotifier(o);
    auto ch = Channel("email", {{"smtp_host", c.host}, {"smtp_port", port}, {"from", "a@example.org"}, {"to", "b@example.org"}});
    n->dispatchChannel(bg_, ch, inst_, rule_);
    auto rows = LogRows(ch.ID);
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].first, "failed") << c.what;
    EXPECT_EQ(rows[0].second, c.error) << c.what;
    // Counting also empties the queue, so one case's connection is not charged to the next.
    EXPECT_EQ(accepted(), c.connections) << c.what;
  }
  close(fd);
}

// Settings are checked in the order host, from, to, and the first one missing gives the error. All
// cases end before a connection is tried, so no mail server is needed.
TEST_F(NotifierTest, EmailConfigurationFailures) {
  auto n = NewNotifier();
  struct Case {
    nlohmann::json config;
    const char* error;
  } cases[] = {
      {{{"from", "a@example.org"}, {"to", "b@example.org"}}, "smtp_host not configured"},
      {{{"smtp_host", "h"}, {"to", "b@example.org"}}, "from address not configured"},
      {{{"smtp_host", "h"}, {"from", "a@example.org"}, {"to", ""}}, "to address not configured"},
      {{{"smtp_host", 5}, {"from", "a@example.org"}, {"to", "b"}}, "smtp_host not configured"},
  };
  // An empty text and a value of the wrong type, such as the number 5 for the host, must give the
  // same error as a missing setting.
  for (const auto& c : cases) {
    auto ch = Channel("email", c.config);
    n->dispatchChannel(bg_, ch, inst_, rule_);
    auto rows = LogRows(ch.ID);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"failed", c.error}));
  }
}

}  // namespace
}  // namespace lantix::alert
