// Structured logging: one line per call on standard error, JSON by default or a
// console form, with typed fields, component loggers, a per-process rate limit and
// hooks that see every accepted line (the bus republisher is one).
//
// A Logger is a cheap value: children made by With/Component share the root's
// level, writer, limiter and hooks, and only add fields. There is one process
// default logger (Default/SetDefault); everything else is passed explicitly.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::logging {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// Accepts the four names (any case) and "warning"; "" gives info.
Result<Level> ParseLevel(std::string_view text);

enum class Format { kJSON, kText };
// "" and "json" give JSON, "text" the console form; anything else is refused.
Result<Format> ParseFormat(std::string_view text);

// The largest stack trace a crash line carries.
inline constexpr size_t kMaxStackBytes = 4096;

// One named value of a line. Build fields with the functions below.
class Field {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDuration, kError };

  Field(std::string key, Kind kind, std::string text, int64_t integer = 0, uint64_t uinteger = 0)
      : key_(std::move(key)), kind_(kind), text_(std::move(text)), int_(integer), uint_(uinteger) {}

  const std::string& key() const { return key_; }
  Kind kind() const { return kind_; }
  // The text of a string or error field.
  const std::string& text() const { return text_; }
  // The value of an integer, boolean (0/1) or duration (milliseconds) field.
  int64_t integer() const { return int_; }
  uint64_t uinteger() const { return uint_; }

 private:
  std::string key_;
  Kind kind_;
  std::string text_;
  int64_t int_;
  uint64_t uint_;
};

inline Field String(std::string key, std::string_view value) {
  return Field(std::move(key), Field::Kind::kString, std::string(value));
}
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field Int(std::string key, T value) {
  if constexpr (std::is_signed_v<T>) {
    return Field(std::move(key), Field::Kind::kInt, {}, static_cast<int64_t>(value));
  } else {
    return Field(std::move(key), Field::Kind::kUint, {}, 0, static_cast<uint64_t>(value));
  }
}
inline Field Bool(std::string key, bool value) {
  return Field(std::move(key), Field::Kind::kBool, {}, value ? 1 : 0);
}
// Logged as whole milliseconds.
inline Field Duration(std::string key, std::chrono::nanoseconds value) {
  return Field(std::move(key), Field::Kind::kDuration, {}, DurationMillis(value));
}
// The error's message under "error" (or `key`).
inline Field Err(const Error& err) { return Field("error", Field::Kind::kError, err.message()); }
inline Field Err(std::string key, const Error& err) {
  return Field(std::move(key), Field::Kind::kError, err.message());
}
// Crash lines carry the crash value under "panic" and at most kMaxStackBytes of the
// stack trace under "stack" (cut on a character boundary).
Field Panic(std::string_view value);
Field Stack(std::string_view trace);
// The calling thread's stack trace, one frame a line.
std::string CurrentStack();

// One accepted line as hooks see it. The views are valid only during the call.
struct Record {
  Time time;
  Level level;
  std::string_view message;
  // Logger fields then call fields; a call field replaces a logger field of the same key.
  std::span<const Field* const> fields;
};

// The fields of a record as one compact JSON object, "" when there are none.
std::string FieldsJSON(std::span<const Field* const> fields);

// Receives each formatted line (ending in a newline). Calls are serialised.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};
std::shared_ptr<Writer> StderrWriter();

// Sees every line the limiter accepts, after it was written, on the logging thread,
// with no logger lock held. It must not block; a line it logs itself is written but
// not handed to hooks again while the call runs (see SuppressHooks).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void OnLine(const Record& record) = 0;
};

// While one is alive on a thread, lines logged on that thread are written but not
// handed to hooks. The bus republisher's own thread runs under one, so a failing
// publish that logs cannot feed itself; a bus transport may use one around callbacks
// that log about the transport.
class SuppressHooks {
 public:
  SuppressHooks();
  ~SuppressHooks();
  SuppressHooks(const SuppressHooks&) = delete;
  SuppressHooks& operator=(const SuppressHooks&) = delete;
  static bool Active();
};

struct Options {
  Level level = Level::kInfo;
  Format format = Format::kJSON;
  // Lines per second; 0 or less gives kDefaultMaxRate.
  int max_rate = 0;
  // Null gives standard error.
  std::shared_ptr<Writer> writer{};
  // The wall clock of the `time` field and the monotonic clock of the limiter;
  // null gives the system clocks. Tests inject fixed ones.
  std::function<Time()> now{};
  std::function<std::chrono::steady_clock::time_point()> steady_now{};
};
inline constexpr int kDefaultMaxRate = 200;

// Options from the `logging` section's level, format and max_rate values.
Result<Options> OptionsFromConfig(std::string_view level, std::string_view format, int max_rate);

class Logger {
 public:
  // A new root logger with its own level, writer, limiter and hooks.
  explicit Logger(Options options = {});

  // A child that adds `fields` to every line (a key given again replaces the old value).
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::span<const Field> fields) const;
  // A child whose lines carry `component`.
  Logger Component(std::string_view name) const;

  void Debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Log(Level level, std::string_view message, std::span<const Field> fields) const;

  // False when lines of `level` are below the minimum (for skipping costly fields).
  bool Enabled(Level level) const;

  // These act on the root, so on every logger derived from it.
  void SetLevel(Level level) const;
  void SetWriter(std::shared_ptr<Writer> writer) const;
  void AddHook(std::shared_ptr<Hook> hook) const;
  void RemoveHook(const Hook* hook) const;
  // Lines the rate limit dropped since the root was built.
  uint64_t DroppedLines() const;

  struct Core;

 private:
  void LogUnchecked(Level level, std::string_view message, std::span<const Field> fields) const;
  Logger(std::shared_ptr<Core> core, std::shared_ptr<const std::vector<Field>> fields)
      : core_(std::move(core)), fields_(std::move(fields)) {}
  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process default logger (JSON, info, standard error until SetDefault).
Logger Default();
void SetDefault(Logger logger);

}  // namespace lantix::logging
