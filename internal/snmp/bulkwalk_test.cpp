#include "internal/snmp/bulkwalk.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/snmp/oid.h"
#include "internal/snmp/parallel.h"
#include "internal/snmp/snmptest/snmpd.h"
#include "internal/snmp/snmptest/toolform.h"
#include "internal/testutil/testutil.h"

namespace lantix::snmp {
namespace {

using client::Session;
using client::Settings;
using client::Varbind;
using snmptest::ToolForm;
using snmptest::ToolRow;
using namespace std::chrono_literals;

class PrivateNetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!snmptest::SnmpdAvailable()) return;
    auto st = snmptest::EnterPrivateNetns();
    if (!st) ADD_FAILURE() << st.error().message();
  }
};
[[maybe_unused]] ::testing::Environment* const kNetnsEnv =
    ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

constexpr const char* kRows = ".1.3.6.1.4.1.99999.9.1";      // 400 rows of 75 characters
constexpr const char* kLongRows = ".1.3.6.1.4.1.99999.3.1";  // 10 rows of 400 characters
constexpr const char* kTyped = ".1.3.6.1.4.1.99999.4";

// Log lines of a walk, kept to look for the ladder's steps and warnings.
class CaptureWriter final : public logging::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLog {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  logging::Logger log;
  CapturedLog() : log(Make(writer)) {}
  static logging::Logger Make(std::shared_ptr<CaptureWriter> w) {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.max_rate = 100000;
    o.writer = std::move(w);
    return logging::Logger(std::move(o)).Component("walktest");
  }
};

class BulkWalkTest : public ::testing::Test {
 protected:
  // Started by the first test's SetUp and shared by the tests after it in this
  // process; not in SetUpTestSuite, where googletest would report a failure as a skip
  // of every test of the suite.
  static void StartAgent() {
    auto ns = snmptest::EnterPrivateNetns();
    ASSERT_TRUE(ns) << ns.error().message();
    snmptest::SnmpdOptions o;
    o.ExtraConfig = {snmptest::PassPersistLine(".1.3.6.1.4.1.99999.9", "rows.txt"),
                     snmptest::PassPersistLine(".1.3.6.1.4.1.99999.3", "long_rows.txt"),
                     snmptest::PassPersistLine(".1.3.6.1.4.1.99999.4", "typed_rows.txt")};
    auto d = snmptest::StartSnmpd(o);
    ASSERT_TRUE(d) << d.error().message();
    agent_ = d->release();
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    LANTIX_REQUIRE(snmptest::SnmpdAvailable()) << "snmpd not installed (scripts/deps installs it)";
    if (!agent_ && !agent_tried_) {
      agent_tried_ = true;
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    ASSERT_NE(agent_, nullptr) << "the agent did not start (the first test of this process says why)";
  }

  static Settings V2c(const snmptest::Snmpd& a) {
    Settings s;
    s.Target = a.Address();
    s.Port = static_cast<uint16_t>(a.Port());
    s.Timeout = 1s;
    s.Retries = 0;
    s.Community = "public";
    return s;
  }
  static std::unique_ptr<Session> Connected(const Settings& s) {
    auto sess = Session::New(s);
    auto st = sess->Connect(Context::Background());
    EXPECT_TRUE(st) << st.error().message();
    return sess;
  }
  static std::vector<ToolRow> ToolWalk(const snmptest::Snmpd& a, const std::string& root) {
    auto out = a.Tool(fmt::format("snmpbulkwalk -v2c -c public -On -Ox -Cr50 udp:{}:{} {}", a.Address(), a.Port(),
                                  root));
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    auto rows = snmptest::ParseToolOutput(*out);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ToolRow>{};
  }
  // Walks `root` and returns the rows in the tool's form.
  static std::pair<WalkOutcome, std::vector<ToolRow>> Walk(client::SNMPClient& c, const std::string& root,
                                                           uint32_t reps = 0,
                                                           const logging::Logger& log = DiscardLogger()) {
    std::vector<ToolRow> rows;
    WalkOutcome o = resumableBulkWalk(Context::Background(), c, root, reps, [&](const Varbind& vb) {
      rows.push_back(ToolForm(vb));
      return Ok();
    }, log);
    return {o, rows};
  }

  static snmptest::Snmpd* agent_;
  static inline bool agent_tried_ = false;
};
snmptest::Snmpd* BulkWalkTest::agent_ = nullptr;

bool Volatile(const std::string& type) { return type == "Counter32" || type == "Counter64" || type == "Timeticks"; }

// Names and types equal; values too, except for counters and clocks, which move.
void ExpectSameRows(const std::vector<ToolRow>& ours, const std::vector<ToolRow>& tool) {
  ASSERT_EQ(ours.size(), tool.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i].Name);
    EXPECT_EQ(ours[i].Name, tool[i].Name);
    EXPECT_EQ(ours[i].Type, tool[i].Type);
    if (!Volatile(ours[i].Type)) {
      EXPECT_EQ(ours[i].Value, tool[i].Value);
    }
  }
}

TEST_F(BulkWalkTest, WalksEqualTheToolsBulkWalk) {
  struct Case {
    std::string root;
    const char* must_have_type;
  } cases[] = {
      {".1.3.6.1.2.1.2.2", "Counter32"},     // IF-MIB ifTable
      {".1.3.6.1.2.1.31.1.1", "Counter64"},  // ifXTable: the HC counters
      {".1.3.6.1.2.1.4.34", "OID"},          // IP-MIB ipAddressTable: ipAddressPrefix values
      {"1.3.6.1.2.1.1", "Timeticks"},        // no leading dot: walked as .1.3.6.1.2.1.1
      {kRows, "Hex-STRING"},                 // 400 fixture rows, numeric order
      {kTyped, "Gauge32"},                   // every type the fixture serves
  };
  auto sess = Connected(V2c(*agent_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto [o, ours] = Walk(*sess, c.root);
    EXPECT_FALSE(o.Truncated);
    EXPECT_FALSE(o.Err.has_value());
    EXPECT_EQ(o.Delivered, static_cast<int64_t>(ours.size()));
    EXPECT_EQ(o.Repetitions, kDefaultWalkRepetitions);
    EXPECT_EQ(o.Halvings, 0);
    ExpectSameRows(ours, ToolWalk(*agent_, NormalizeRoot(c.root)));
    bool has = false;
    for (const auto& r : ours) has |= r.Type == c.must_have_type;
    EXPECT_TRUE(has) << "no " << c.must_have_type << " under " << c.root;
  }
}

TEST_F(BulkWalkTest, TypedFixtureRowsKeepTheirTypesAndNumericOrder) {
  auto sess = Connected(V2c(*agent_));
  std::vector<Varbind> got;
  WalkOutcome o = resumableBulkWalk(Context::Background(), *sess, kTyped, 0, [&](const Varbind& vb) {
    got.push_back(vb);
    return Ok();
  }, DiscardLogger());
  ASSERT_FALSE(o.Truncated);
  ASSERT_EQ(got.size(), 13u);
  std::map<std::string, std::pair<uint8_t, client::Value>> by_name;
  for (const auto& vb : got) by_name[vb.Name] = {vb.Type, vb.Val};
  struct Want {
    const char* name;
    uint8_t type;
    client::Value val;
  } want[] = {
      {".1.3.6.1.4.1.99999.4.1.1", client::ber::kInteger, int64_t{-42}},
      {".1.3.6.1.4.1.99999.4.2.1", client::ber::kGauge32, uint64_t{4294967295u}},
      {".1.3.6.1.4.1.99999.4.3.1", client::ber::kCounter32, uint64_t{123456}},
      {".1.3.6.1.4.1.99999.4.4.1", client::ber::kCounter64, uint64_t{18446744073709551615u}},
      {".1.3.6.1.4.1.99999.4.5.1", client::ber::kTimeTicks, uint64_t{8640000}},
      {".1.3.6.1.4.1.99999.4.6.1", client::ber::kIpAddress, std::string("\xC6\x33\x64\x07", 4)},
      {".1.3.6.1.4.1.99999.4.7.1", client::ber::kObjectIdentifier, client::ObjectIdentifier{".1.3.6.1.4.1.9.1.1208"}},
      {".1.3.6.1.4.1.99999.4.8.1", client::ber::kOctetString, std::string("GigabitEthernet0/0/1")},
      {".1.3.6.1.4.1.99999.4.9.1", client::ber::kOctetString, std::string("\x00\x1A\x2B\xFF\x00\x7F", 6)},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(by_name.contains(w.name));
    EXPECT_EQ(by_name[w.name].first, w.type);
    EXPECT_EQ(by_name[w.name].second, w.val);
  }
  // .10.2 before .10.10 before .10.4294967295, whatever their text order.
  EXPECT_EQ(got[10].Name, ".1.3.6.1.4.1.99999.4.10.2");
  EXPECT_EQ(got[11].Name, ".1.3.6.1.4.1.99999.4.10.10");
  EXPECT_EQ(got[12].Name, ".1.3.6.1.4.1.99999.4.10.4294967295");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(oidNumericCompare(got[i - 1].Name, got[i].Name), 0);
}

TEST_F(BulkWalkTest, RootsAbsentTablesAndScalars) {
  auto sess = Connected(V2c(*agent_));
  // "" and "." both walk .1.3.6.1: the first 300 rows equal those of ".1.3.6.1"; a
  // callback error ends each walk truncated with that error.
  auto first_rows = [&](const std::string& root) {
    std::vector<std::string> names;
    WalkOutcome o = resumableBulkWalk(Context::Background(), *sess, root, 0, [&](const Varbind& vb) {
      if (names.size() == 300) return Status(Fail(Code::kConflict, "enough rows"));
      names.push_back(vb.Name);
      return Ok();
    }, DiscardLogger());
    EXPECT_TRUE(o.Truncated);
    EXPECT_TRUE(o.Err && o.Err->Is(Code::kConflict));
    EXPECT_EQ(o.Delivered, 300);
    return names;
  };
  std::vector<std::string> full = first_rows(".1.3.6.1");
  ASSERT_EQ(full.size(), 300u);
  EXPECT_TRUE(full[0].starts_with(".1.3.6.1.2.1.1.1.0"));
  EXPECT_EQ(first_rows(""), full);
  EXPECT_EQ(first_rows("."), full);

  // An absent table (ENTITY-MIB on snmpd): complete and empty.
  auto [absent, none] = Walk(*sess, ".1.3.6.1.2.1.47.1.1.1");
  EXPECT_FALSE(absent.Truncated);
  EXPECT_FALSE(absent.Err.has_value());
  EXPECT_EQ(absent.Delivered, 0);
  EXPECT_TRUE(none.empty());

  // A scalar instance as root: exactly its one varbind, as the tool reads it.
  auto [scalar, one] = Walk(*sess, ".1.3.6.1.2.1.1.5.0");
  EXPECT_FALSE(scalar.Truncated);
  EXPECT_EQ(scalar.Delivered, 1);
  auto tool = agent_->Tool(fmt::format("snmpget -v2c -c public -On -Ox udp:{}:{} .1.3.6.1.2.1.1.5.0",
                                       agent_->Address(), agent_->Port()));
  ASSERT_TRUE(tool) << tool.error().message();
  auto rows = snmptest::ParseToolOutput(*tool);
  ASSERT_TRUE(rows);
  EXPECT_EQ(one, *rows);

  // A root that is no OID ends at once, before any request.
  auto [bad, nothing] = Walk(*sess, ".1.3.x");
  EXPECT_TRUE(bad.Truncated);
  ASSERT_TRUE(bad.Err.has_value());
  EXPECT_TRUE(bad.Err->Is(Code::kInvalid)) << bad.Err->message();
}

// Behind a rule that drops every response above 1000 bytes, a walk from 50 repetitions
// halves to 25, 12 and 6, resumes at its cursor and delivers every row once.
TEST_F(BulkWalkTest, LadderHalvesUntilResponsesFitAndResumesAtTheCursor) {
  if (!snmptest::NftAvailable()) {
    LANTIX_MISSING_PEER() << "nft not installed (scripts/deps installs nftables)";
  }
  std::vector<ToolRow> want = ToolWalk(*agent_, kRows);
  ASSERT_EQ(want.size(), 400u);
  auto rule = snmptest::ResponseDropRule::Add(agent_->Port(), 1000);
  ASSERT_TRUE(rule) << rule.error().message();
  Settings s = V2c(*agent_);
  s.Timeout = 1500ms;
  s.Retries = 0;
  auto sess = Connected(s);
  CapturedLog cap;
  auto t0 = std::chrono::steady_clock::now();
  auto [o, ours] = Walk(*sess, kRows, 0, cap.log);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(o.Truncated) << (o.Err ? o.Err->message() : "");
  EXPECT_FALSE(o.Err.has_value());
  EXPECT_EQ(o.Halvings, 3);
  EXPECT_EQ(o.Repetitions, 6u);
  EXPECT_EQ(o.Delivered, 400);
  ExpectSameRows(ours, want);
  auto steps = cap.writer->With("halving repetitions and resuming");
  ASSERT_EQ(steps.size(), 3u);
  const char* reps[] = {"\"reps\":25", "\"reps\":12", "\"reps\":6"};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_NE(steps[i].find(reps[i]), std::string::npos) << steps[i];
    EXPECT_NE(steps[i].find(fmt::format("\"resume_at\":\"{}\"", kRows)), std::string::npos) << steps[i];
    EXPECT_NE(steps[i].find("\"component\":\"walktest\""), std::string::npos) << steps[i];
  }
  // Three dropped responses: 50, 25 and 12 repetitions; the probe and the rest fit.
  auto dropped = (*rule)->Dropped();
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(*dropped, 3);
  // One full time-out of the session, then two of the ladder's 2 s.
  EXPECT_GE(took, 1500ms + 2 * 2s - 100ms);
  EXPECT_LT(took, 15s);
  // The session's own time-out and retries are back.
  EXPECT_EQ(sess->Timeout(), 1500ms);
  EXPECT_EQ(sess->Retries(), 0);

  // The tuning remembers 6 for the table: the next walk sends nothing too large.
  WalkTuning tuning;
  tuning.Learn("rows", o);
  EXPECT_EQ(tuning.Reps["rows"], 6u);
  EXPECT_FALSE(tuning.Truncated["rows"]);
  std::vector<ToolRow> again;
  WalkOutcome o2 = tuning.walk(Context::Background(), *sess, kRows, "rows", [&](const Varbind& vb) {
    again.push_back(ToolForm(vb));
    return Ok();
  }, DiscardLogger());
  EXPECT_FALSE(o2.Truncated);
  EXPECT_EQ(o2.Halvings, 0);
  EXPECT_EQ(o2.Repetitions, 6u);
  ExpectSameRows(again, want);
  EXPECT_EQ(*(*rule)->Dropped(), 3);
  // Both walks completed (the first one after halvings), so both count as clean.
  EXPECT_EQ(tuning.Successes("rows"), 2);
}

// Every response dropped (even one repetition of a 400-character row), the probe
// answered: 25, 12, 6, 3, 1, then truncated with the sixth error.
TEST_F(BulkWalkTest, LadderExhaustedAfterFiveHalvings) {
  if (!snmptest::NftAvailable()) {
    LANTIX_MISSING_PEER() << "nft is not installed";
  }
  auto rule = snmptest::ResponseDropRule::Add(agent_->Port(), 300);
  ASSERT_TRUE(rule) << rule.error().message();
  struct Case {
    uint32_t start;
    int halvings;
    uint32_t reps_at_end;
    int64_t dropped;
  } cases[] = {
      {0, 5, 1, 6},  // 50 -> 25, 12, 6, 3, 1, then the sixth drop ends it
      {1, 0, 1, 1},  // one repetition already: the first drop ends it (after the probe)
      {3, 1, 1, 2},
  };
  int64_t before = *(*rule)->Dropped();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Settings s = V2c(*agent_);
    s.Timeout = 700ms;
    s.Retries = 2;
    auto sess = Connected(s);
    CapturedLog cap;
    auto [o, rows] = Walk(*sess, kLongRows, c.start, cap.log);
    EXPECT_TRUE(o.Truncated);
    ASSERT_TRUE(o.Err.has_value());
    EXPECT_TRUE(o.Err->Is(Code::kDeadlineExceeded)) << o.Err->message();
    EXPECT_EQ(o.Halvings, c.halvings);
    EXPECT_EQ(o.Repetitions, c.reps_at_end);
    EXPECT_EQ(o.Delivered, 0);
    EXPECT_EQ(cap.writer->With("halving repetitions").size(), static_cast<size_t>(c.halvings));
    // The first request runs with the session's 3 tries, every later one with one.
    int64_t now = *(*rule)->Dropped();
    EXPECT_EQ(now - before, c.dropped + 2);
    before = now;
    EXPECT_EQ(sess->Timeout(), 700ms);
    EXPECT_EQ(sess->Retries(), 2);
  }
}

// The agent dies in the middle of a walk: one short probe ends it, truncated with the
// rows delivered so far and the failed request's error.
TEST_F(BulkWalkTest, AgentKilledMidWalkEndsAfterOneProbe) {
  snmptest::SnmpdOptions opts;
  opts.ExtraConfig = {snmptest::PassPersistLine(".1.3.6.1.4.1.99999.9", "rows.txt")};
  auto d = snmptest::StartSnmpd(opts);
  ASSERT_TRUE(d) << d.error().message();
  snmptest::Snmpd& victim = **d;
  Settings s = V2c(victim);
  s.Timeout = 1s;
  s.Retries = 1;
  auto sess = Connected(s);
  int64_t seen = 0;
  auto t_kill = std::chrono::steady_clock::time_point{};
  WalkOutcome o = resumableBulkWalk(Context::Background(), *sess, kRows, 10, [&](const Varbind&) {
    if (++seen == 25) {
      kill(victim.Pid(), SIGKILL);
      t_kill = std::chrono::steady_clock::now();
    }
    return Ok();
  }, DiscardLogger());
  auto took = std::chrono::steady_clock::now() - t_kill;
  victim.Stop();
  EXPECT_TRUE(o.Truncated);
  ASSERT_TRUE(o.Err.has_value());
  EXPECT_TRUE(o.Err->Is(Code::kDeadlineExceeded)) << o.Err->message();
  EXPECT_EQ(o.Delivered, 30);  // the rest of the response in hand when the agent died
  EXPECT_EQ(seen, 30);
  EXPECT_EQ(o.Halvings, 0);
  // The request's two tries of 1 s and one probe of 2 s; not a ladder of time-outs.
  EXPECT_GE(took, 4s - 100ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(sess->Timeout(), 1s);
  EXPECT_EQ(sess->Retries(), 1);
}

// An agent that answers the cursor again: truncated, no error, one warning naming both.
TEST_F(BulkWalkTest, NonIncreasingOIDEndsTheWalk) {
  snmptest::SnmpdOptions opts;
  opts.ExtraConfig = {
      snmptest::PassPersistLine(".1.3.6.1.4.1.99999.9", "rows.txt", "--repeat-after .1.3.6.1.4.1.99999.9.1.7")};
  auto d = snmptest::StartSnmpd(opts);
  ASSERT_TRUE(d) << d.error().message();
  auto sess = Connected(V2c(**d));
  for (uint32_t reps : {50u, 1u}) {
    SCOPED_TRACE(reps);
    CapturedLog cap;
    std::map<std::string, int> times;
    WalkOutcome o = resumableBulkWalk(Context::Background(), *sess, kRows, reps, [&](const Varbind& vb) {
      ++times[vb.Name];
      return Ok();
    }, cap.log);
    EXPECT_TRUE(o.Truncated);
    EXPECT_FALSE(o.Err.has_value());
    EXPECT_EQ(o.Delivered, 7);
    for (const auto& [name, n] : times) EXPECT_EQ(n, 1) << name << " delivered more than once";
    auto warns = cap.writer->With("bulk walk aborted: OID not increasing");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("\"at\":\".1.3.6.1.4.1.99999.9.1.7\""), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("\"got\":\".1.3.6.1.4.1.99999.9.1.7\""), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("\"level\":\"warn\""), std::string::npos) << warns[0];
    Status st = resumableWalkErr(Context::Background(), *sess, kRows, [](const Varbind&) { return Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "walk truncated after 7 varbinds (0 backoffs)");
  }
}

TEST_F(BulkWalkTest, CancelledContextEndsTheWalkWithoutAProbe) {
  auto sess = Connected(V2c(*agent_));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int rows = 0;
  WalkOutcome o = resumableBulkWalk(ctx, *sess, kRows, 5, [&](const Varbind&) {
    if (++rows == 5) cancel();
    return Ok();
  }, DiscardLogger());
  EXPECT_TRUE(o.Truncated);
  ASSERT_TRUE(o.Err.has_value());
  EXPECT_TRUE(o.Err->Is(Code::kCanceled)) << o.Err->message();
  EXPECT_EQ(o.Delivered, 5);
  EXPECT_EQ(o.Halvings, 0);
  EXPECT_EQ(sess->Timeout(), 1s);
}

// A client without GETBULK walks with its own BulkWalk; repetitions are reported as
// passed in.
class NoBulkClient final : public client::SNMPClient {
 public:
  explicit NoBulkClient(Session* s) : s_(s) {}
  Result<client::Packet> Get(const Context& ctx, const std::vector<std::string>& oids) override {
    return s_->Get(ctx, oids);
  }
  Status BulkWalk(const Context& ctx, const std::string& root, const client::WalkFunc& fn) override {
    ++walks;
    last_root = root;
    return s_->BulkWalk(ctx, root, fn);
  }
  int walks = 0;
  std::string last_root;

 private:
  Session* s_;
};

TEST_F(BulkWalkTest, ClientWithoutGetBulkUsesItsOwnWalk) {
  auto sess = Connected(V2c(*agent_));
  NoBulkClient c(sess.get());
  auto [o, rows] = Walk(c, kTyped, 7);
  EXPECT_EQ(c.walks, 1);
  EXPECT_FALSE(o.Truncated);
  EXPECT_EQ(o.Repetitions, 7u);
  EXPECT_EQ(o.Delivered, 0);  // counted by the client's own walk, not here
  EXPECT_EQ(rows.size(), 13u);
  auto [o2, none] = Walk(c, ".1.3.6.1.4.1.99999.4.8.1", 0);
  EXPECT_EQ(o2.Repetitions, 0u);
  EXPECT_EQ(none.size(), 1u);

  // The typed columns and the sequential column walk of a non-session client.
  std::map<int64_t, int64_t> ints;
  std::map<int64_t, std::string> texts;
  WalkErrors errs = doParallelWalk(Context::Background(), c,
                                   {{".1.3.6.1.4.1.99999.4.10", walkIntTableFunc(".1.3.6.1.4.1.99999.4.10", &ints)},
                                    {".1.3.6.1.4.1.99999.4.8", walkStringTableFunc(".1.3.6.1.4.1.99999.4.8", &texts)},
                                    {".1.3.x", walkIntTableFunc(".1.3.x", &ints)}});
  EXPECT_EQ(c.walks, 5);  // the invalid root is refused by the client's walk
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0].has_value());
  EXPECT_FALSE(errs[1].has_value());
  ASSERT_TRUE(errs[2].has_value());
  EXPECT_TRUE(errs[2]->Is(Code::kInvalid));
  EXPECT_EQ(ints, (std::map<int64_t, int64_t>{{2, 2}, {10, 10}, {4294967295, 7}}));
  EXPECT_EQ(texts, (std::map<int64_t, std::string>{{1, "GigabitEthernet0/0/1"}}));
}

TEST(WalkTuningTest, Streaks) {
  auto clean = [](uint32_t reps) { return WalkOutcome{.Truncated = false, .Err = std::nullopt, .Delivered = 10, .Repetitions = reps, .Halvings = 0}; };
  auto cut = [](uint32_t reps) {
    return WalkOutcome{.Truncated = true, .Err = Error(Code::kDeadlineExceeded, "timeout"), .Delivered = 3,
                       .Repetitions = reps, .Halvings = 1};
  };
  // After a truncated walk at 25, 23 clean walks keep 25 and the 24th stores 50.
  WalkTuning t;
  t.Learn("k", cut(25));
  EXPECT_EQ(t.Reps["k"], 25u);
  EXPECT_TRUE(t.Truncated["k"]);
  for (int i = 1; i <= 23; ++i) {
    t.Learn("k", clean(25));
    ASSERT_EQ(t.Reps["k"], 25u) << i;
    ASSERT_EQ(t.Successes("k"), i);
  }
  EXPECT_FALSE(t.Truncated["k"]);
  t.Learn("k", clean(25));
  EXPECT_EQ(t.Reps["k"], 50u);
  EXPECT_EQ(t.Successes("k"), 0);

  // A truncated walk at 12 stores 12 and resets the streak.
  for (int i = 0; i < 5; ++i) t.Learn("j", clean(12));
  EXPECT_EQ(t.Successes("j"), 5);
  t.Learn("j", cut(12));
  EXPECT_EQ(t.Reps["j"], 12u);
  EXPECT_EQ(t.Successes("j"), 0);
  // A truncated walk without an error (the request cap, an OID going back) counts as one.
  WalkOutcome capped = clean(30);
  capped.Truncated = true;
  t.Learn("j", capped);
  EXPECT_EQ(t.Reps["j"], 30u);

  // A clean walk at 50 stores 50 and leaves the streak alone.
  for (int i = 0; i < 3; ++i) t.Learn("m", clean(6));
  t.Learn("m", clean(50));
  EXPECT_EQ(t.Reps["m"], 50u);
  EXPECT_EQ(t.Successes("m"), 3);
  // Growth never passes 50: 24 clean walks at 40 store 50.
  for (int i = 0; i < 24; ++i) t.Learn("n", clean(40));
  EXPECT_EQ(t.Reps["n"], 50u);
  // Keys are independent.
  EXPECT_EQ(t.Reps["k"], 50u);

  // RestoreReps: an empty map changes nothing; a stored one replaces Reps.
  t.RestoreReps({});
  EXPECT_EQ(t.Reps["j"], 30u);
  t.RestoreReps({{"__v2_area_all__", 12}});
  EXPECT_EQ(t.Reps, (std::map<std::string, uint32_t>{{"__v2_area_all__", 12}}));
}

TEST_F(BulkWalkTest, TuningStartsAtTheStoredRepetitions) {
  auto sess = Connected(V2c(*agent_));
  WalkTuning t;
  t.RestoreReps({{"rows", 3}});
  WalkOutcome o = t.walk(Context::Background(), *sess, kRows, "rows", [](const Varbind&) { return Ok(); },
                         DiscardLogger());
  EXPECT_FALSE(o.Truncated);
  EXPECT_EQ(o.Repetitions, 3u);
  EXPECT_EQ(o.Delivered, 400);
  EXPECT_EQ(t.Successes("rows"), 1);
  // No tuning: the default.
  WalkOutcome d = walk(nullptr, Context::Background(), *sess, kTyped, "x", [](const Varbind&) { return Ok(); },
                       DiscardLogger());
  EXPECT_EQ(d.Repetitions, kDefaultWalkRepetitions);
}

TEST_F(BulkWalkTest, ParallelColumnsFillTheirOwnMaps) {
  auto sess = Connected(V2c(*agent_));
  const std::string ifName = ".1.3.6.1.2.1.31.1.1.1.1", ifDescr = ".1.3.6.1.2.1.2.2.1.2",
                    ifAlias = ".1.3.6.1.2.1.31.1.1.1.18", ifHighSpeed = ".1.3.6.1.2.1.31.1.1.1.15",
                    ifMtu = ".1.3.6.1.2.1.2.2.1.4";
  std::map<int64_t, std::string> names, descrs, aliases;
  std::map<int64_t, int64_t> speeds, mtus;
  WalkErrors errs = parallelBulkWalk(Context::Background(), *sess,
                                     {{ifName, walkStringTableFunc(ifName, &names)},
                                      {ifDescr, walkStringTableFunc(ifDescr, &descrs)},
                                      {ifAlias, walkStringTableFunc(ifAlias, &aliases)},
                                      {ifHighSpeed, walkIntTableFunc(ifHighSpeed, &speeds)},
                                      {ifMtu, walkIntTableFunc(ifMtu, &mtus)}});
  EXPECT_TRUE(errs.empty());
  auto tool_map = [&](const std::string& col) {
    std::map<int64_t, std::string> out;
    for (const ToolRow& r : ToolWalk(*agent_, col)) {
      std::string v = r.Value;
      if (r.Type == "Hex-STRING") {
        std::string bytes;
        for (size_t i = 0; i + 1 < v.size(); i += 2) bytes += static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16));
        v = bytes;
      }
      out[extractIfIndex(r.Name, col)] = v;
    }
    return out;
  };
  auto as_text = [](const std::map<int64_t, int64_t>& m) {
    std::map<int64_t, std::string> out;
    for (auto [k, v] : m) out[k] = std::to_string(v);
    return out;
  };
  EXPECT_EQ(names, tool_map(ifName));
  EXPECT_EQ(descrs, tool_map(ifDescr));
  EXPECT_EQ(aliases, tool_map(ifAlias));
  EXPECT_EQ(as_text(speeds), tool_map(ifHighSpeed));
  EXPECT_EQ(as_text(mtus), tool_map(ifMtu));
  EXPECT_GE(names.size(), 3u);  // lo, lab0, lab1
  EXPECT_EQ(speeds[2], 10000);  // veth
}

// Three columns, the second failing: three entries, the first and third empty.
TEST_F(BulkWalkTest, ParallelFailureStaysAtItsColumn) {
  auto sess = Connected(V2c(*agent_));
  std::map<int64_t, std::string> a, c;
  const std::string col_a = ".1.3.6.1.4.1.99999.4.8", col_b = ".1.3.6.1.2.1.2.2.1.2", col_c = kRows;
  WalkErrors errs = parallelBulkWalk(
      Context::Background(), *sess,
      {{col_a, walkStringTableFunc(col_a, &a)},
       {col_b, [](const Varbind&) { return Status(Fail(Code::kConflict, "column refused")); }},
       {col_c, walkStringTableFunc(col_c, &c)}});
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0].has_value());
  EXPECT_FALSE(errs[2].has_value());
  ASSERT_TRUE(errs[1].has_value());
  EXPECT_TRUE(errs[1]->Is(Code::kConflict));
  EXPECT_EQ(errs[1]->message(), fmt::format("BulkWalk {}: column refused", col_b));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(c.size(), 400u);

  // One task walks on the session itself, its error unwrapped.
  errs = parallelBulkWalk(Context::Background(), *sess,
                          {{col_b, [](const Varbind&) { return Status(Fail(Code::kConflict, "column refused")); }}});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message(), "column refused");
  EXPECT_TRUE(parallelBulkWalk(Context::Background(), *sess, {}).empty());

  // A clone that cannot connect (a v3 session without a user) names its column.
  Settings v3 = V2c(*agent_);
  v3.SNMPVersion = client::Version::kV3;
  auto no_user = Session::New(v3);
  errs = parallelBulkWalk(Context::Background(), *no_user,
                          {{col_a, walkStringTableFunc(col_a, &a)}, {col_c, walkStringTableFunc(col_c, &c)}});
  ASSERT_EQ(errs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(errs[i].has_value());
    EXPECT_TRUE(errs[i]->message().starts_with(fmt::format("connect clone for {}: ", i ? col_c : col_a)))
        << errs[i]->message();
  }
}

TEST(CloneTest, CopiesTargetAndSecurityOnly) {
  Settings s;
  s.Target = "2001:db8:51::1";
  s.Port = 1161;
  s.Transport = "udp6";
  s.Timeout = 3s;
  s.Retries = 4;
  s.MaxOids = 40;
  s.MaxRepetitions = 20;
  s.SNMPVersion = client::Version::kV3;
  s.UserSecurityModel = true;
  s.Flags = client::MsgFlags::kAuthPriv;
  s.ContextName = "vrf-a";
  s.Usm = client::UsmSecurityParameters{.UserName = "u", .AuthenticationProtocol = client::AuthProtocol::kSHA256,
                                        .AuthenticationPassphrase = "authpass1", .PrivacyProtocol = client::PrivProtocol::kAES256C,
                                        .PrivacyPassphrase = "privpass1"};
  auto src = Session::New(s);
  src->SetTimeout(2s);  // what the session runs with now is what the clone gets
  src->SetRetries(0);
  auto c = cloneSNMPClient(*src);
  const Settings& g = c->settings();
  EXPECT_EQ(g.Target, s.Target);
  EXPECT_EQ(g.Port, s.Port);
  EXPECT_EQ(g.Transport, s.Transport);
  EXPECT_EQ(c->Timeout(), 2s);
  EXPECT_EQ(c->Retries(), 0);
  EXPECT_EQ(g.MaxOids, 40);
  EXPECT_EQ(g.MaxRepetitions, 20u);
  EXPECT_EQ(g.SNMPVersion, client::Version::kV3);
  EXPECT_TRUE(g.UserSecurityModel);
  EXPECT_EQ(g.Flags, client::MsgFlags::kAuthPriv);
  EXPECT_EQ(g.ContextName, "vrf-a");
  ASSERT_TRUE(g.Usm.has_value());
  EXPECT_EQ(g.Usm->UserName, "u");
  EXPECT_EQ(g.Usm->AuthenticationProtocol, client::AuthProtocol::kSHA256);
  EXPECT_EQ(g.Usm->PrivacyProtocol, client::PrivProtocol::kAES256C);
  EXPECT_EQ(g.Usm->AuthenticationPassphrase, "authpass1");
  EXPECT_EQ(g.Usm->PrivacyPassphrase, "privpass1");
}

}  // namespace
}  // namespace lantix::snmp
