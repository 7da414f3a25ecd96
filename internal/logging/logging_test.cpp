/*
 * Drives the logger through its public interface and checks the lines that reach an in-memory
 * writer. Each fixture wires a root logger to that writer and to a clock that moves only when a
 * test moves it, so whole lines can be compared byte for byte and rate limits worked out exactly.
 * The tests cover line encoding, hostile input, field merging, shared levels, rate budgets with
 * their drop summaries, hooks, stack cutting and concurrent logging. The one for the process
 * default uses the real clocks and puts the old default back.
 */
#include "internal/logging/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace lantix::logging {
namespace {

using namespace std::chrono_literals;

// Lines returns a copy taken under the lock, so a test can index into its result while later log
// calls append to the original.
class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The two clocks move separately. Tests here advance only `steady`, which feeds the rate limiter,
// so the time text in the expected lines stays the same even after an hour has been simulated.
struct FakeClock {
  Time wall = Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 9h + 26min + 53s + 589ms);
  std::chrono::steady_clock::time_point steady{};
};

// The clock lambdas capture `this`, so a fixture must not be copied or moved, and loggers derived
// from it must not log after it is gone. The debug level lets every line past the level check
// unless a test asks for another, and a `max_rate` of 0 selects the default rate.
struct Fixture {
  explicit Fixture(Format format = Format::kJSON, int max_rate = 0, Level level = Level::kDebug) {
    Options o;
    o.level = level;
    o.format = format;
    o.max_rate = max_rate;
    o.writer = writer;
    o.now = [this] { return clock.wall; };
    o.steady_now = [this] { return clock.steady; };
    // The member was first built as a plain default logger; this replaces it, and only children
    // made afterwards share the captured writer and the fake clock.
    logger = Logger(o);
  }
  FakeClock clock;
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  Logger logger;
};

// Fixes the key order (level, time, message, logger fields, call fields) and some number edges.
// The `links` value is the largest uint64_t and would print as -1 if it went through a signed
// type, and 1500 ms plus 700 us is cut to 1500, not rounded up. An empty message is still written
// as a key.
TEST(Logger, JSONLineGolden) {
  Fixture fx;
  Logger log = fx.logger.Component("engine").With({String("area_id", "0.0.0.0")});
  log.Info("snapshot stored", {Int("devices", 12), Int("links", uint64_t{18446744073709551615u}),
                               Bool("truncated", false), Duration("elapsed", 1500ms + 700us),
                               Err(Error(Code::kUnavailable, "upsert links batch: connection refused"))});
  log.Warn("", {});
  auto lines = fx.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"level":"info","time":"2026-03-14T09:26:53.589Z","message":"snapshot stored",)"
            R"("component":"engine","area_id":"0.0.0.0","devices":12,"links":18446744073709551615,)"
            R"("truncated":false,"elapsed":1500,"error":"upsert links batch: connection refused"})"
            "\n");
  EXPECT_EQ(lines[1],
            R"({"level":"warn","time":"2026-03-14T09:26:53.589Z","message":"","component":"engine","area_id":"0.0.0.0"})"
            "\n");
}

// The level is padded to five characters, hence the two spaces after INFO. The message may keep
// its inner spaces bare while a field value with a space is quoted, an empty value shows as a pair
// of quotes, and an equals sign forces quotes even on the message.
TEST(Logger, TextLineGolden) {
  Fixture fx(Format::kText);
  Logger log = fx.logger.Component("ws-hub");
  log.Info("WebSocket client connected", {Int("total_clients", 3), Duration("wait", 2s)});
  log.Error("failed to accept WebSocket", {Err(Error(Code::kInternal, "bad handshake")), String("user", ""),
                                          Bool("admin", true)});
  log.Debug("x=1 looks like a field", {});
  auto lines = fx.writer->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "2026-03-14T09:26:53.589Z INFO  WebSocket client connected component=ws-hub total_clients=3 wait=2000\n");
  EXPECT_EQ(lines[1],
            "2026-03-14T09:26:53.589Z ERROR failed to accept WebSocket component=ws-hub error=\"bad handshake\" "
            "user=\"\" admin=true\n");
  EXPECT_EQ(lines[2], "2026-03-14T09:26:53.589Z DEBUG \"x=1 looks like a field\" component=ws-hub\n");
}

TEST(Logger, HostileInputCannotForgeLines) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_json;  // the JSON string as written, quotes included
    std::string want_text;  // the console value as written
  };
  // JSON output must stay valid UTF-8, so each bad byte becomes one replacement character: the
  // three surrogate bytes give three. The console form shows such bytes as hex escapes instead. In
  // the C1 case the literal is split because the hex escape would otherwise take in the digit 2,
  // and the NUL case passes its length, since the string would otherwise end after "a".
  const std::vector<Case> cases = {
      {"newline and fake record", "ok\n{\"level\":\"error\",\"message\":\"forged\"}",
       R"("ok\n{\"level\":\"error\",\"message\":\"forged\"}")",
       R"("ok\n{\"level\":\"error\",\"message\":\"forged\"}")"},
      {"carriage return", "a\rb", R"("a\rb")", R"("a\rb")"},
      {"terminal escape", "\x1b[31mred\x1b[0m", R"("\u001b[31mred\u001b[0m")", R"("\u001b[31mred\u001b[0m")"},
      {"C1 control", "a\xc2\x9b" "2J", R"("a\u009b2J")", R"("a\u009b2J")"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), R"("a\u0000b\u007f")", R"("a\u0000b\u007f")"},
      {"invalid UTF-8", "caf\xe9 \xc0\xaf", "\"caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\"", R"("caf\xe9 \xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\xed\xa0\x80")"},
      {"quotes, backslash, equals", "a\"b\\c=d", R"("a\"b\\c=d")", R"("a\"b\\c=d")"},
      {"fake text field", "x user=admin", R"("x user=admin")", R"("x user=admin")"},
      {"plain unicode", "Zürich–Genève", R"("Zürich–Genève")", "Zürich–Genève"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture json;
    // The same input serves as message, as value and as key, since a key is written through the
    // same escaping and could break a line just as well.
    json.logger.Info(c.input, {String("v", c.input), String(c.input, "k")});
    Fixture text(Format::kText);
    text.logger.Info(c.input, {String("v", c.input)});

    auto jl = json.writer->Lines();
    ASSERT_EQ(jl.size(), 1u);
    EXPECT_EQ(std::count(jl[0].begin(), jl[0].end(), '\n'), 1);
    EXPECT_EQ(jl[0], R"({"level":"info","time":"2026-03-14T09:26:53.589Z","message":)" + c.want_json +
                         R"(,"v":)" + c.want_json + "," + c.want_json + R"(:"k"})" + "\n");
    auto parsed = nlohmann::json::parse(jl[0]);  // throws (and fails the test) on invalid JSON
    // Five keys are level, time, message, `v` and the input itself. Input that broke out of its
    // string would change this count, the level below or the parse itself.
    EXPECT_EQ(parsed.size(), 5u);
    EXPECT_EQ(parsed["level"], "info");

    auto tl = text.writer->Lines();
    ASSERT_EQ(tl.size(), 1u);
    EXPECT_EQ(std::count(tl[0].begin(), tl[0].end(), '\n'), 1);
    // Each of the other inputs holds something that forces quotes even where spaces are allowed,
    // so the message and the field value look alike.
    bool message_bare = c.name == "plain unicode";
    std::string want_message = message_bare ? c.input : c.want_text;
    EXPECT_EQ(tl[0], "2026-03-14T09:26:53.589Z INFO  " + want_message + " v=" + c.want_text + "\n");
  }
}

// In the second With, `a` takes the value 3 but keeps its first place; the call then replaces `b`
// in its slot and appends `c`, which gives a=3, b=4, c=5.
TEST(Logger, FieldsMergeByKey) {
  Fixture fx;
  Logger log = fx.logger.With({String("a", "1"), String("b", "2")}).With({String("a", "3")});
  log.Info("m", {String("b", "4"), String("c", "5")});
  ASSERT_EQ(fx.writer->Lines().size(), 1u);
  EXPECT_EQ(fx.writer->Lines()[0],
            R"({"level":"info","time":"2026-03-14T09:26:53.589Z","message":"m","a":"3","b":"4","c":"5"})"
            "\n");
}

// Levels are set through the child and tested through the parent as well, so a level kept per
// logger would fail here. Of the four lines logged, only the one after the switch to debug and the
// final error get through.
TEST(Logger, MinimumLevelIsSharedByChildren) {
  Fixture fx(Format::kJSON, 0, Level::kInfo);
  Logger child = fx.logger.Component("api");
  child.Debug("hidden");
  EXPECT_FALSE(child.Enabled(Level::kDebug));
  child.SetLevel(Level::kDebug);  // acts on the root
  fx.logger.Debug("shown");
  child.SetLevel(Level::kError);
  fx.logger.Warn("hidden too");
  child.Error("shown too");
  auto lines = fx.writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"shown\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"shown too\""), std::string::npos);
}

TEST(Logger, ParseLevelAndFormat) {
  EXPECT_EQ(ParseLevel("").value(), Level::kInfo);
  EXPECT_EQ(ParseLevel("DEBUG").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("warning").value(), Level::kWarn);
  EXPECT_EQ(ParseLevel("error").value(), Level::kError);
  // The trailing newline shows that the error quotes the text in escaped form, so the message
  // stays on one line.
  auto bad = ParseLevel("verbose\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalid);
  EXPECT_EQ(bad.error().message(), "unknown log level \"verbose\\n\" (want debug, info, warn or error)");

  EXPECT_EQ(ParseFormat("").value(), Format::kJSON);
  EXPECT_EQ(ParseFormat("json").value(), Format::kJSON);
  EXPECT_EQ(ParseFormat("text").value(), Format::kText);
  // The level is valid here, so the error comes from the format check and carries that setting's
  // name in front.
  auto opts = OptionsFromConfig("info", "console", 100);
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().message(), "logging.format: unknown log format \"console\" (want json or text)");
  auto good = OptionsFromConfig("warn", "text", 100);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->level, Level::kWarn);
  EXPECT_EQ(good->format, Format::kText);
  EXPECT_EQ(good->max_rate, 100);
}

struct Counts {
  int info = 0, warn = 0, error = 0, summaries = 0;
  std::vector<long long> summary_counts;
};
Counts Count(const std::vector<std::string>& lines) {
  Counts c;
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    // Summaries are logged at warn level but take no token, so they are tallied apart and skipped
    // below; counted as warnings, they would push the severe total over its budget.
    if (j["message"] == "log lines dropped") {
      ++c.summaries;
      c.summary_counts.push_back(j["count"].get<long long>());
      continue;
    }
    if (j["level"] == "info") ++c.info;
    if (j["level"] == "warn") ++c.warn;
    if (j["level"] == "error") ++c.error;
  }
  return c;
}

// Warn and error lines share one budget, separate from that of info lines. In the table it is a
// quarter of the rate, except that a rate of 40 gives 25 and not 10; a rate of 0 behaves as 200.
TEST(RateLimit, BothBudgetsHoldUnderAFlood) {
  struct Case {
    int max_rate;
    int info_budget;
    int severe_budget;
  };
  const Case cases[] = {{0, 200, 50}, {200, 200, 50}, {400, 400, 100}, {40, 40, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_rate);
    Fixture fx(Format::kJSON, c.max_rate);
    // A flood in one instant: info lines cannot use up the warn budget, nor the reverse.
    for (int i = 0; i < 5000; ++i) {
      fx.logger.Info("flood");
      fx.logger.Error("flood");
      if (i % 2) fx.logger.Warn("flood");
    }
    Counts first = Count(fx.writer->Lines());
    EXPECT_EQ(first.info, c.info_budget);
    EXPECT_EQ(first.warn + first.error, c.severe_budget);
    // Info lines went on after the severe budget ran out and reported those drops once.
    EXPECT_EQ(first.summaries, 1);
    // The loop logs 5000 info lines, 5000 errors and 2500 warnings, so 7500 are severe. At a rate
    // of 200 that makes 4800 + 7450 = 12250 drops.
    uint64_t dropped = 5000 - c.info_budget + 7500 - c.severe_budget;
    EXPECT_EQ(fx.logger.DroppedLines(), dropped);

    // Half a second refills half of each budget; the last report is too recent to repeat.
    fx.clock.steady += 500ms;
    // Marks where the second flood starts in the captured lines, so that its counts leave out the
    // first.
    size_t seen = fx.writer->Lines().size();
    for (int i = 0; i < 5000; ++i) {
      fx.logger.Info("flood");
      fx.logger.Error("flood");
    }
    auto lines = fx.writer->Lines();
    Counts second = Count(std::vector<std::string>(lines.begin() + seen, lines.end()));
    EXPECT_EQ(second.info, c.info_budget / 2);
    // Integer division matches whole tokens: half of a 25-line budget is 12.5, which lets 12 lines
    // through.
    EXPECT_EQ(second.error, c.severe_budget / 2);
    EXPECT_EQ(second.summaries, 0);
    dropped += 5000 - c.info_budget / 2 + 5000 - c.severe_budget / 2;
    EXPECT_EQ(fx.logger.DroppedLines(), dropped);

    // A second after the last report, the next accepted line reports everything since.
    fx.clock.steady += 500ms;
    fx.logger.Info("calm again");
    Counts all = Count(fx.writer->Lines());
    ASSERT_EQ(all.summaries, 2);
    // The two summaries together must add up to every drop so far, which shows that none is lost
    // or reported twice, even though the second flood ended without a report.
    EXPECT_EQ(uint64_t(all.summary_counts[0] + all.summary_counts[1]), dropped);
    EXPECT_NE(fx.writer->Lines().back().find("calm again"), std::string::npos);
  }
}

// The first 50 drops wait for an accepted line. At 10 ms one token is back, so the first "b"
// passes and reports 50 while the second is dropped. Each later step also accepts one and drops
// one, so the reports at 1010 ms and 2010 ms each cover 100 steps and 100 drops. Total drops are
// 50 + 300 = 350, which leaves 100 unreported at the end of the loop.
TEST(RateLimit, SummaryAtMostOnceASecondAndBucketNeverOverfills) {
  Fixture fx(Format::kJSON, 100);  // 100 info a second, 25 warn-or-worse
  for (int i = 0; i < 150; ++i) fx.logger.Info("a");  // 50 dropped
  // A sustained trickle over the budget: 2 lines every 10 ms is 200 a second.
  for (int step = 0; step < 300; ++step) {
    fx.clock.steady += 10ms;
    fx.logger.Info("b");
    fx.logger.Info("b");
  }
  Counts c = Count(fx.writer->Lines());
  // 100 at start plus 100 a second for 3 s; the rest was dropped and reported.
  EXPECT_EQ(c.info, 400);
  ASSERT_EQ(c.summaries, 3);  // at 10 ms, 1010 ms and 2010 ms
  EXPECT_EQ(c.summary_counts, (std::vector<long long>{50, 100, 100}));
  EXPECT_EQ(fx.logger.DroppedLines(), 350u);

  // An idle hour refills no more than one second's budget.
  fx.clock.steady += 1h;
  for (int i = 0; i < 1000; ++i) fx.logger.Info("c");
  Counts after = Count(fx.writer->Lines());
  EXPECT_EQ(after.info - c.info, 100);
  ASSERT_EQ(after.summaries - c.summaries, 1);
  // These are the 100 drops left over from the trickle. The first "c" reports them, and the 900
  // dropped after it fall in the same instant, too soon for another summary.
  EXPECT_EQ(after.summary_counts.back(), 100);  // the drops since the last report
}

// Keeps copies, because the views in a record end with the call. The lock is released before
// logging back, and only the message "one" triggers that, so if hooks were called again from
// within, the test would see an extra entry instead of hanging on the mutex or looping.
class RecordingHook : public Hook {
 public:
  explicit RecordingHook(Logger* log_from_hook = nullptr) : log_(log_from_hook) {}
  void OnLine(const Record& r) override {
    {
      std::lock_guard lock(mu);
      messages.emplace_back(r.message);
      levels.push_back(r.level);
      fields.push_back(FieldsJSON(r.fields));
    }
    // A hook whose work logs (as a failing publish might) must not feed itself.
    if (log_ && r.message == "one") log_->Warn("hook saw a line");
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<Level> levels;
  std::vector<std::string> fields;

 private:
  Logger* log_;
};

TEST(Hooks, SeeAcceptedLinesOnceWithoutRecursion) {
  Fixture fx(Format::kJSON, 40);  // 40 info a second
  auto hook = std::make_shared<RecordingHook>(&fx.logger);
  fx.logger.AddHook(hook);
  Logger log = fx.logger.Component("engine");
  log.Info("one", {Int("n", 1), String("q", "a\"b")});
  log.Debug("two");
  ASSERT_EQ(hook->messages.size(), 2u);
  EXPECT_EQ(hook->messages[0], "one");
  EXPECT_EQ(hook->fields[0], R"({"component":"engine","n":1,"q":"a\"b"})");
  EXPECT_EQ(hook->levels[1], Level::kDebug);
  // The hook's own line was written but never handed back to it.
  EXPECT_EQ(fx.writer->Lines().size(), 3u);

  // Dropped lines never reach hooks; the summary does.
  for (int i = 0; i < 100; ++i) log.Info("flood");
  size_t seen = hook->messages.size();
  // The debug line draws on the same budget as info, while the hook's warning takes from the
  // severe one. That leaves 38 tokens for the 100 flood lines, so the hook has seen 2 + 38 = 40
  // records and 62 lines were dropped.
  EXPECT_EQ(seen, 40u);  // the two earlier lines used two of the 40 tokens
  fx.clock.steady += 1s;
  log.Info("after");
  ASSERT_EQ(hook->messages.size(), seen + 2);
  EXPECT_EQ(hook->messages[seen], "log lines dropped");
  EXPECT_EQ(hook->levels[seen], Level::kWarn);
  // The summary carries only its count and not the `component` of the logger whose line brought it
  // out; that field comes with the line itself in the next record.
  EXPECT_EQ(hook->fields[seen], R"({"count":62})");
  EXPECT_EQ(hook->fields[seen + 1], R"({"component":"engine"})");

  fx.logger.RemoveHook(hook.get());
  log.Info("gone");
  EXPECT_EQ(hook->messages.size(), seen + 2);
  EXPECT_EQ(FieldsJSON({}), "");
}

TEST(CrashLines, StackIsCutToLimitOnACharacterBoundary) {
  // Puts the two bytes of the next character at 4095 and 4096, so a plain cut at the limit would
  // leave its first byte alone at the end. The expected text is therefore one byte shorter than
  // the limit.
  std::string trace(kMaxStackBytes - 1, 'x');
  trace += "\xc3\xa9";  // "é" straddles the limit
  trace += std::string(1000, 'y');
  Field f = Stack(trace);
  EXPECT_EQ(f.key(), "stack");
  EXPECT_EQ(f.text(), std::string(kMaxStackBytes - 1, 'x'));
  EXPECT_EQ(Stack("short").text(), "short");
  EXPECT_EQ(Panic("boom").key(), "panic");

  std::string here = CurrentStack();
  // googletest builds a class name from the suite and test names, so the frame of this test
  // contains this text, provided that symbol names can be resolved at run time.
  EXPECT_NE(here.find("CrashLines_StackIsCutToLimitOnACharacterBoundary"), std::string::npos) << here;
  EXPECT_EQ(here.find("CurrentStack"), std::string::npos) << here;  // starts at the caller
  Fixture fx;
  fx.logger.Error("recovered panic, restarting", {Panic("std::bad_alloc"), String("task", "sweeper"), Stack(here)});
  auto j = nlohmann::json::parse(fx.writer->Lines().at(0));
  EXPECT_EQ(j["panic"], "std::bad_alloc");
  EXPECT_LE(j["stack"].get<std::string>().size(), kMaxStackBytes);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  // The rate is far above the 4000 lines logged, so none is dropped; the fake clock stands still
  // and is only read by the threads.
  Fixture fx(Format::kJSON, 1000000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      Logger log = fx.logger.With({Int("thread", t)});
      for (int i = 0; i < 500; ++i) log.Info("concurrent", {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = fx.writer->Lines();
  ASSERT_EQ(lines.size(), 4000u);
  std::vector<int> per_thread(8);
  // Two lines mixed together would fail to parse here, and a wrong thread number makes `at` throw
  // instead of writing out of range.
  for (const auto& l : lines) ++per_thread.at(nlohmann::json::parse(l)["thread"].get<int>());
  for (int n : per_thread) EXPECT_EQ(n, 500);
}

TEST(Default, IsReplaceable) {
  auto writer = std::make_shared<CaptureWriter>();
  Options o;
  o.writer = writer;
  Logger previous = Default();
  SetDefault(Logger(o));
  Default().Info("via default");
  // The old default goes back before any check, so a failed assertion cannot leave the capturing
  // logger in place for other tests in the process.
  SetDefault(previous);
  Default().Debug("not captured");
  ASSERT_EQ(writer->Lines().size(), 1u);
  EXPECT_NE(writer->Lines()[0].find("\"via default\""), std::string::npos);
}

}  // namespace
}  // namespace lantix::logging
