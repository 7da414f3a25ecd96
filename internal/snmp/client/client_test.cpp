/*
 * Runs the SNMP client against a real snmpd and takes the net-snmp command-line tools as the
 * reference: both sides are turned into ToolRow values and compared. The fixture starts one agent
 * in a private network namespace, and its tests open their own sessions to it. A bound but mute
 * UDP port stands in for an agent that gives no answer, to measure time-outs and retries. Entering
 * the namespace has to come before the first session, since the I/O thread keeps the namespace it
 * was started in.
 */
#include "internal/snmp/client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmp/snmptest/toolform.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmp::client {
namespace {

// The SNMP I/O thread takes the namespace of the thread that starts it, so the test
// process enters its private namespace before any test opens a session.
class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!snmptest::SnmpdAvailable()) return;
    auto st = snmptest::EnterPrivateNetns();
    if (!st) ADD_FAILURE() << st.error().message();
  }
};
// Registered during static initialisation, so googletest runs its SetUp before the first test.
// Googletest takes ownership of the object and deletes it; the pointer exists only to make the
// registration an initialiser.
[[maybe_unused]] ::testing::Environment* const kNetnsEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

using snmptest::ToolForm;
using snmptest::ToolRow;

bool IsCounter(const std::string& type) { return type == "Counter32" || type == "Counter64"; }

// Googletest builds a new fixture object for each test, so the agent and the record of the start
// attempt are static. The helpers read agent_ without a check and may be called only after SetUp
// has passed.
class ClientTest : public ::testing::Test {
 protected:
  // Started by the first test's SetUp and shared by the tests after it in this
  // process; not in SetUpTestSuite, where googletest would report a failure as a skip
  // of every test of the suite.
  static void StartAgent() {
    auto ns = snmptest::EnterPrivateNetns();
    ASSERT_TRUE(ns) << ns.error().message();
    auto d = snmptest::StartSnmpd({});
    ASSERT_TRUE(d) << d.error().message();
    // Ownership moves to the raw static pointer; TearDownTestSuite deletes it.
    agent_ = d->release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    LANTIX_REQUIRE(snmptest::SnmpdAvailable()) << "snmpd not installed (scripts/deps installs it)";
    if (!agent_ && !agent_tried_) {
      // Set before the attempt, so a failed start is not repeated for each test: later tests skip
      // this block and fail at the null check below.
      agent_tried_ = true;
      // An ASSERT inside StartAgent returns from StartAgent only; this wrapper makes its failure
      // end SetUp too.
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    ASSERT_NE(agent_, nullptr) << "the agent did not start (the first test of this process says why)";
  }

  static Settings V2c() {
    return Settings{.Target = agent_->Address(), .Port = static_cast<uint16_t>(agent_->Port()),
                    .Timeout = std::chrono::seconds(2), .Retries = 1, .Community = "public"};
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed connect
  // therefore marks the test as failed but still hands back the session.
  static std::unique_ptr<Session> Connected(Settings s) {
    auto sess = Session::New(std::move(s));
    auto st = sess->Connect(Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    return sess;
  }
  static std::vector<ToolRow> ToolWalk(const std::string& root) {
    // Numeric names (-On) and hex strings (-Ox) keep the output independent of MIB files and of
    // printable text; -Cr25 equals the default MaxRepetitions of the session.
    auto out = agent_->Tool(fmt::format("snmpbulkwalk -v2c -c public -On -Ox -Cr25 udp:{}:{} {}",
                                        agent_->Address(), agent_->Port(), root));
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    auto rows = snmptest::ParseToolOutput(*out);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ToolRow>{};
  }

  static snmptest::Snmpd* agent_;
  static inline bool agent_tried_ = false;
};
snmptest::Snmpd* ClientTest::agent_ = nullptr;

TEST_F(ClientTest, WalksEqualTheToolsBulkWalk) {
  struct Case {
    const char* root;
    const char* must_have_type;  // a type the subtree must hold, to show it is kept
  } cases[] = {
      {".1.3.6.1.2.1.2.2", "Counter32"},     // IF-MIB ifTable
      {".1.3.6.1.2.1.31.1.1", "Counter64"},  // IF-MIB ifXTable: the HC counters
      {".1.3.6.1.2.1.4.34", "OID"},          // IP-MIB ipAddressTable: ipAddressPrefix
      {".1.3.6.1.2.1.1", "Timeticks"},       // system group
      {".1.3.6.1.2.1.4.20", "IpAddress"},    // IP-MIB ipAddrTable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto sess = Connected(V2c());
    std::vector<ToolRow> before = ToolWalk(c.root);
    std::vector<ToolRow> ours;
    auto st = sess->BulkWalk(Context::Background(), c.root, [&](const Varbind& vb) {
      ours.push_back(ToolForm(vb));
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    // The second tool walk gives the upper bound for moving values; the first one gives the lower
    // bound.
    std::vector<ToolRow> after = ToolWalk(c.root);
    // Both size checks must end the test on a mismatch, because the loop indexes before and after
    // with positions of ours.
    ASSERT_EQ(ours.size(), before.size());
    ASSERT_EQ(ours.size(), after.size());
    ASSERT_FALSE(ours.empty());
    bool has_type = false;
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(ours[i].Name);
      EXPECT_EQ(ours[i].Name, before[i].Name);
      EXPECT_EQ(ours[i].Type, before[i].Type);
      has_type |= ours[i].Type == c.must_have_type;
      // Counters and sysUpTime move while the three walks run: ours lies between the two.
      if (IsCounter(ours[i].Type) || ours[i].Type == "Timeticks") {
        EXPECT_LE(std::stoull(before[i].Value), std::stoull(ours[i].Value));
        EXPECT_LE(std::stoull(ours[i].Value), std::stoull(after[i].Value));
      } else {
        EXPECT_EQ(ours[i].Value, before[i].Value);
      }
    }
    EXPECT_TRUE(has_type) << "no " << c.must_have_type << " value under " << c.root;
  }
}

// GETBULK answers with whatever follows the requested OID, so rows from beyond the missing subtree
// must end the walk with success and never reach the callback.
TEST_F(ClientTest, AbsentTableIsCompleteAndEmpty) {
  auto sess = Connected(V2c());
  int rows = 0;
  auto st = sess->BulkWalk(Context::Background(), ".1.3.6.1.2.1.47.1.1.1", [&](const Varbind&) {
    ++rows;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rows, 0);
}

// A GETBULK from an instance returns only what comes after it, so a walk rooted at a scalar's
// instance has to obtain that one value all the same.
TEST_F(ClientTest, ScalarRootGivesItsOneVarbind) {
  auto sess = Connected(V2c());
  std::vector<ToolRow> ours;
  auto st = sess->BulkWalk(Context::Background(), ".1.3.6.1.2.1.1.5.0", [&](const Varbind& vb) {
    ours.push_back(ToolForm(vb));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto tool = agent_->Tool(fmt::format("snmpget -v2c -c public -On -Ox udp:{}:{} .1.3.6.1.2.1.1.5.0",
                                       agent_->Address(), agent_->Port()));
  ASSERT_TRUE(tool);
  auto rows = snmptest::ParseToolOutput(*tool);
  ASSERT_TRUE(rows);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours, *rows);
}

TEST_F(ClientTest, WalkCallbackErrorStopsTheWalk) {
  auto sess = Connected(V2c());
  int rows = 0;
  auto st = sess->BulkWalk(Context::Background(), ".1.3.6.1.2.1.2.2", [&](const Varbind&) {
    ++rows;
    // Rows 1 and 2 return Ok and row 3 fails. The count staying at 3 shows that rows already
    // received in the same answer are not delivered after the error.
    return rows == 3 ? Status(Fail(Code::kConflict, "enough")) : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kConflict));
  EXPECT_EQ(rows, 3);
}

TEST_F(ClientTest, GetKeepsExceptionTypesAndSplitsLongRequests) {
  auto sess = Connected(V2c());
  // 130 OIDs go out as 60 + 60 + 10 and come back in order.
  std::vector<std::string> oids;
  // Even positions ask for one name and odd positions for the other, so a varbind lost or shifted
  // by one breaks the name comparison.
  for (int i = 0; i < 130; ++i) oids.push_back(i % 2 ? ".1.3.6.1.2.1.1.5.0" : ".1.3.6.1.2.1.1.2.0");
  auto r = sess->Get(Context::Background(), oids);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Variables.size(), 130u);
  for (size_t i = 0; i < oids.size(); ++i) EXPECT_EQ(r->Variables[i].Name, oids[i]);
  EXPECT_EQ(r->Variables[0].Type, ber::kObjectIdentifier);
  EXPECT_EQ(std::get<ObjectIdentifier>(r->Variables[0].Val).Dotted, ".1.3.6.1.4.1.8072.3.2.10");

  // The first OID names no object the agent has; the second names an existing object with an
  // instance it lacks. Each exception arrives as a varbind type within a successful Get.
  auto ex = sess->Get(Context::Background(), {".1.3.6.1.2.1.1.99.0", ".1.3.6.1.2.1.1.5.99"});
  ASSERT_TRUE(ex) << ex.error().message();
  ASSERT_EQ(ex->Variables.size(), 2u);
  EXPECT_EQ(ex->Variables[0].Type, ber::kNoSuchObject);
  EXPECT_EQ(ex->Variables[1].Type, ber::kNoSuchInstance);

  // The start lies past the agent's last object, so the repetitions run off the end of the view.
  auto end = sess->GetBulk(Context::Background(), {".1.3.6.1.6.3.99"}, 0, 3);
  ASSERT_TRUE(end) << end.error().message();
  ASSERT_FALSE(end->Variables.empty());
  EXPECT_EQ(end->Variables.back().Type, ber::kEndOfMibView);
}

TEST_F(ClientTest, BadInputIsRejected) {
  auto sess = Connected(V2c());
  // Among these, 1.3..6 has an empty component, .1.3.6. ends in a dot, and 99999999999 exceeds the
  // 32-bit limit of 4294967295.
  for (const char* bad : {"", ".", "1.3..6", ".1.3.x", ".1.3.6.", ".1.99999999999"}) {
    SCOPED_TRACE(bad);
    auto r = sess->Get(Context::Background(), {bad});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Code::kInvalid)) << r.error().message();
  }
}

// A UDP port that is bound but never answers.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back. Keeping the socket bound makes requests queue here instead of drawing an ICMP port
    // unreachable error.
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentPort() { close(fd); }
};

TEST_F(ClientTest, TimeoutsAndCancellation) {
  SilentPort silent;
  Settings s = V2c();
  s.Port = static_cast<uint16_t>(silent.port);
  s.Timeout = std::chrono::milliseconds(200);
  s.Retries = 1;
  auto sess = Connected(s);
  auto t0 = std::chrono::steady_clock::now();
  auto r = sess->Get(Context::Background(), {".1.3.6.1.2.1.1.3.0"});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded)) << r.error().message();
  // One try and one retry make 400 ms; the bound leaves 50 ms of slack for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(350));  // two tries of 200 ms
  char buf[2048];
  // The unanswered requests are still queued in the socket, so draining it without blocking counts
  // what was really sent.
  int datagrams = 0;
  while (recv(silent.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++datagrams;
  EXPECT_EQ(datagrams, 2);

  // The caller's deadline ends the wait even when the session would wait longer.
  sess->SetTimeout(std::chrono::seconds(10));
  // On its own the session would now wait up to 4 tries of 10 s. An end within 5 s, less than even
  // one try, can only come from the 150 ms context.
  sess->SetRetries(3);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  t0 = std::chrono::steady_clock::now();
  r = sess->Get(ctx, {".1.3.6.1.2.1.1.3.0"});
  took = std::chrono::steady_clock::now() - t0;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));

  // The session stays usable after abandoned requests: the agent still answers.
  auto live = Connected(V2c());
  auto ok = live->Get(Context::Background(), {".1.3.6.1.2.1.1.3.0"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Variables[0].Type, ber::kTimeTicks);
}

TEST_F(ClientTest, ManySessionsInFlightAtOnce) {
  // 32 sessions on 32 caller threads share the one I/O thread; each walk is whole.
  std::vector<ToolRow> want = ToolWalk(".1.3.6.1.2.1.2.2.1.2");
  ASSERT_FALSE(want.empty());
  std::vector<size_t> got(32);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing i. Each walk increments
    // only its own element of got, so no lock is needed.
    threads.emplace_back([&, i] {
      Settings s = V2c();
      s.MaxRepetitions = 1;  // many round trips per walk
      auto sess = Session::New(s);
      // A failed connect leaves this count at 0, which the final comparison reports because want
      // is not empty.
      if (!sess->Connect(Context::Background())) return;
      (void)sess->BulkWalk(Context::Background(), ".1.3.6.1.2.1.2.2.1.2", [&](const Varbind&) {
        ++got[i];
        return Ok();
      });
    });
  }
  // Destroying the jthreads joins them, so every count is final before it is read.
  threads.clear();
  for (size_t n : got) EXPECT_EQ(n, want.size());
}

}  // namespace
}  // namespace lantix::snmp::client
