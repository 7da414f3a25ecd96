/*
 * Turns each log call into one written line plus a call to the hooks, and holds the state a root
 * logger shares with its children. A call passes the level check, then the rate limiter; an
 * accepted line snapshots the writer and hooks under one mutex, is rendered with no lock held, is
 * written under a second mutex and last goes to the hooks, again with no lock held. A logger value
 * is a pointer to the shared core and a pointer to its own field list, so setters reach every
 * logger built on that core. The process default sits behind a mutex of its own.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "internal/logging/format.h"
#include "internal/logging/rate_limiter.h"

namespace lantix::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

// Only ASCII letters are folded and nothing is trimmed, so "WARN" is accepted while " info" fails.
// The refused text goes through the JSON escaper, which keeps a newline in it from splitting the
// error message.
Result<Level> ParseLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.empty() || lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  std::string quoted;
  AppendJSONString(quoted, text);
  return Fail(Code::kInvalid, "unknown log level " + quoted + " (want debug, info, warn or error)");
}

// Unlike level names, format names are matched as written, so "JSON" is refused.
Result<Format> ParseFormat(std::string_view text) {
  if (text.empty() || text == "json") return Format::kJSON;
  if (text == "text") return Format::kText;
  std::string quoted;
  AppendJSONString(quoted, text);
  return Fail(Code::kInvalid, "unknown log format " + quoted + " (want json or text)");
}

// The level is checked first, so when both texts are bad the error names only the level.
// `max_rate` passes through unchecked.
Result<Options> OptionsFromConfig(std::string_view level, std::string_view format, int max_rate) {
  auto lv = ParseLevel(level);
  if (!lv) return FailWrap(lv.error(), "logging.level");
  auto fm = ParseFormat(format);
  if (!fm) return FailWrap(fm.error(), "logging.format");
  Options o;
  o.level = *lv;
  o.format = *fm;
  o.max_rate = max_rate;
  return o;
}

Field Panic(std::string_view value) { return String("panic", value); }

Field Stack(std::string_view trace) {
  if (trace.size() > kMaxStackBytes) {
    // `trace[cut]` is the first byte to be dropped; if it is a continuation byte, its character
    // began earlier and the cut moves back to that start. With a two-byte character at 4095 and
    // 4096, the cut goes from 4096 to 4095 and the whole character is left out.
    size_t cut = kMaxStackBytes;
    // Do not split a multi-byte character.
    while (cut > 0 && (static_cast<unsigned char>(trace[cut]) & 0xC0) == 0x80) --cut;
    trace = trace.substr(0, cut);
  }
  return String("stack", trace);
}

std::string CurrentStack() {
  try {
    std::ostringstream os;
    os << boost::stacktrace::stacktrace(1, 64);  // from the caller on
    return os.str();
  } catch (const std::exception& e) {
    return std::string("stack trace unavailable: ") + e.what();
  }
}

// ---- writers ----

namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // One write per line keeps lines whole when several processes share the stream.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing standard error
      }
      // After a short write the loop goes on with the tail: if 60 of 100 bytes were taken, the
      // next turn writes the last 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// A depth instead of a flag, so that ending an inner guard leaves an outer one in force. Being
// thread-local, it does not affect lines that other threads log meanwhile.
thread_local int suppress_depth = 0;

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(STDERR_FILENO);
  return w;
}

SuppressHooks::SuppressHooks() { ++suppress_depth; }
SuppressHooks::~SuppressHooks() { --suppress_depth; }
bool SuppressHooks::Active() { return suppress_depth > 0; }

// ---- logger ----

using HookList = std::vector<std::shared_ptr<Hook>>;

struct Logger::Core {
  // Members are initialised in the order they are declared, so `steady_now` has to stay above
  // `limiter`, which calls it for its start time.
  explicit Core(Options o)
      : level(static_cast<int>(o.level)),
        format(o.format),
        now(o.now ? std::move(o.now) : std::function<Time()>(lantix::Now)),
        steady_now(o.steady_now ? std::move(o.steady_now)
                                : std::function<std::chrono::steady_clock::time_point()>(
                                      [] { return std::chrono::steady_clock::now(); })),
        writer(o.writer ? std::move(o.writer) : StderrWriter()),
        limiter(o.max_rate, steady_now()),
        hooks(std::make_shared<const HookList>()) {}

  // Atomic, so that Enabled can turn a line away without taking `mu`.
  std::atomic<int> level;
  const Format format;
  const std::function<Time()> now;
  const std::function<std::chrono::steady_clock::time_point()> steady_now;

  std::mutex mu;  // guards writer, limiter, hooks
  std::shared_ptr<Writer> writer;
  RateLimiter limiter;
  // A list is not changed once it is published here: AddHook and RemoveHook swap in a new one, so
  // a logging thread can walk its snapshot without a lock.
  std::shared_ptr<const HookList> hooks;

  // Kept apart from `mu` so that a slow write does not hold up rate checks or SetWriter. It is not
  // recursive, so a Writer must not log to the same core from inside Write.
  std::mutex write_mu;  // serialises Writer::Write

  std::string Render(Time t, Level lv, std::string_view msg, std::span<const Field* const> fields) const {
    return format == Format::kText ? FormatTextLine(t, lv, msg, fields) : FormatJSONLine(t, lv, msg, fields);
  }
};

// The field list starts empty, not null, because With and LogUnchecked dereference it without a
// check.
Logger::Logger(Options options)
    : core_(std::make_shared<Core>(std::move(options))),
      fields_(std::make_shared<const std::vector<Field>>()) {}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return With(std::span<const Field>(fields.begin(), fields.size()));
}

// Works on a copy, so the parent keeps its fields. A replaced field stays at its old position, and
// a key repeated within `fields` ends with its last value.
Logger Logger::With(std::span<const Field> fields) const {
  auto merged = std::make_shared<std::vector<Field>>(*fields_);
  for (const Field& f : fields) {
    bool replaced = false;
    for (Field& old : *merged) {
      if (old.key() == f.key()) {
        old = f;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged->push_back(f);
  }
  return Logger(core_, std::move(merged));
}

Logger Logger::Component(std::string_view name) const { return With({String("component", name)}); }

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= core_->level.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view message, std::span<const Field> fields) const {
  if (!Enabled(level)) return;
  // Logging never throws at its caller; a line that cannot be built (out of memory,
  // a failing writer or hook) is lost rather than ending the caller's work.
  try {
    LogUnchecked(level, message, fields);
  } catch (...) {
  }
}

void Logger::LogUnchecked(Level level, std::string_view message, std::span<const Field> fields) const {
  Core& core = *core_;
  auto steady = core.steady_now();

  uint64_t dropped_report;
  std::shared_ptr<Writer> writer;
  std::shared_ptr<const HookList> hooks;
  {
    std::lock_guard lock(core.mu);
    if (!core.limiter.Allow(level, steady)) return;
    // Asked only once a line has been accepted, so a drop summary always travels with a line that
    // follows it.
    dropped_report = core.limiter.TakeDropReport(steady);
    writer = core.writer;
    hooks = core.hooks;
  }

  // Logger fields first; a call field replaces a logger field of the same key.
  std::vector<const Field*> merged;
  // The slots point into `fields_` and the caller's `fields`, so no field is copied; both outlive
  // the write and the hook calls below.
  merged.reserve(fields_->size() + fields.size());
  for (const Field& f : *fields_) merged.push_back(&f);
  for (const Field& f : fields) {
    bool replaced = false;
    for (auto& slot : merged) {
      if (slot->key() == f.key()) {
        slot = &f;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(&f);
  }

  Time t = core.now();
  const Field count = Int("count", dropped_report);
  const Field* count_ptr = &count;
  std::span<const Field* const> summary_fields(&count_ptr, 1);
  constexpr std::string_view kSummary = "log lines dropped";
  std::string line = core.Render(t, level, message, merged);
  {
    // One lock spans both writes, so no other thread's line can come between the summary and the
    // line that carried it. The summary is written directly and passes no rate check of its own.
    std::lock_guard lock(core.write_mu);
    if (dropped_report > 0) writer->Write(core.Render(t, Level::kWarn, kSummary, summary_fields));
    writer->Write(line);
  }

  if (hooks->empty() || SuppressHooks::Active()) return;
  // Lines a hook logs while it runs are written but not fed back to the hooks.
  SuppressHooks guard;
  if (dropped_report > 0) {
    Record summary{t, Level::kWarn, kSummary, summary_fields};
    for (const auto& h : *hooks) h->OnLine(summary);
  }
  Record rec{t, level, message, merged};
  // A hook that throws ends the loop and Log swallows the exception: later hooks miss the record,
  // but the line has already been written.
  for (const auto& h : *hooks) h->OnLine(rec);
}

void Logger::SetLevel(Level level) const { core_->level.store(static_cast<int>(level)); }

void Logger::SetWriter(std::shared_ptr<Writer> writer) const {
  std::lock_guard lock(core_->mu);
  // A line that has already taken its snapshot still goes to the old writer, which that snapshot
  // keeps alive.
  core_->writer = writer ? std::move(writer) : StderrWriter();
}

void Logger::AddHook(std::shared_ptr<Hook> hook) const {
  if (!hook) return;
  std::lock_guard lock(core_->mu);
  // Duplicates are not checked: a hook added twice is called twice for each record, and one
  // RemoveHook takes out both entries.
  auto next = std::make_shared<HookList>(*core_->hooks);
  next->push_back(std::move(hook));
  core_->hooks = std::move(next);
}

// A line accepted just before the removal may still call the hook after this returns; its snapshot
// keeps the object alive until then.
void Logger::RemoveHook(const Hook* hook) const {
  std::lock_guard lock(core_->mu);
  auto next = std::make_shared<HookList>();
  for (const auto& h : *core_->hooks) {
    if (h.get() != hook) next->push_back(h);
  }
  core_->hooks = std::move(next);
}

uint64_t Logger::DroppedLines() const {
  std::lock_guard lock(core_->mu);
  return core_->limiter.TotalDropped();
}

// ---- process default ----

namespace {
// Function-local statics are built on first use, so code that logs from the constructor of another
// static object finds them ready.
std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}
Logger& DefaultSlot() {
  static Logger* logger = new Logger();  // never destroyed: lines may be logged during exit
  return *logger;
}
}  // namespace

// The copy shares the default's core, so SetLevel on it changes the default too. A later
// SetDefault does not redirect copies already handed out.
Logger Default() {
  std::lock_guard lock(DefaultMu());
  return DefaultSlot();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(DefaultMu());
  DefaultSlot() = std::move(logger);
}

}  // namespace lantix::logging
