/*
 * Turns YAML text into typed settings while collecting complaints in a shared Problems object
 * instead of stopping at the first one. ParseDocument yields one root node; a MapReader copies
 * that node's entries into its own list, and the typed getters look keys up there, overwriting the
 * caller's default only when a usable value is present. Lookups mark keys as used and note their
 * lines, so Finish has to come after the reads. NoteUnsetReferences later uses the noted lines to
 * explain an error by unset environment variables.
 */
#include "internal/config/yaml_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "internal/config/quote.h"

namespace lantix::config::yaml {
namespace {

// The parser's reason without any text it may have quoted from the document: a few
// reasons end in ": " followed by part of the input (an escape, a version).
std::string SafeReason(const std::string& msg) {
  auto cut = msg.find(": ");
  return cut == std::string::npos ? msg : msg.substr(0, cut);
}

// Base ten only, and the whole text must be consumed: "12ab" and "0x10" stop early and fail, as
// does a value too large for T. On failure *out is untouched.
template <typename T>
bool ParseInteger(const std::string& text, T* out) {
  std::string_view s = text;
  // std::from_chars accepts a minus sign but not a plus, so "+5" is reduced to "5" first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = value;
  return true;
}

}  // namespace

Result<YAML::Node> ParseDocument(std::string_view text) {
  try {
    // LoadAll rather than Load, because Load would return the first document and silently ignore
    // the rest.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) {
      return Fail(Code::kInvalid, "parse YAML: the file holds more than one YAML document");
    }
    // Empty input gives a null node, which MapReader treats as a mapping without keys.
    return docs.empty() ? YAML::Node() : docs.front();
  } catch (const YAML::Exception& e) {
    // Marks count from zero, hence the + 1 below; a null mark has no position worth printing.
    if (e.mark.is_null()) return Fail(Code::kInvalid, "parse YAML: " + SafeReason(e.msg));
    return Fail(Code::kInvalid, fmt::format("parse YAML: line {}, column {}: {}", e.mark.line + 1,
                                            e.mark.column + 1, SafeReason(e.msg)));
  } catch (const std::exception&) {
    return Fail(Code::kInvalid, "parse YAML: the text could not be read");
  }
}

MapReader::MapReader(const YAML::Node& node, std::string path, Problems* problems)
    : path_(std::move(path)), problems_(problems) {
  // A missing or null section is not a problem: the reader stays empty and every getter leaves its
  // default.
  if (!node.IsDefined() || node.IsNull()) return;
  if (!node.IsMap()) {
    problems_->Add(path_.empty() ? std::string("the top level of the file must be a mapping")
                                 : path_ + " must be a mapping");
    return;
  }
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) {
      problems_->Add((path_.empty() ? std::string("the top level") : path_) +
                     " has a key that is not a text");
      continue;
    }
    std::string key = kv.first.Scalar();
    bool duplicate = false;
    for (const Entry& e : entries_) duplicate = duplicate || e.key == key;
    if (duplicate) {
      // The first occurrence wins; later ones are reported and dropped.
      problems_->Add("duplicate key " + QuoteText(KeyPath(key)));
      continue;
    }
    entries_.push_back(Entry{key, kv.second, false});
  }
}

std::string MapReader::KeyPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// The returned pointer stays valid because entries_ is filled only in the constructor. The line is
// noted under the full key path, which is how NoteUnsetReferences finds it again.
MapReader::Entry* MapReader::Find(std::string_view key) {
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.used = true;
      if (!e.value.Mark().is_null()) problems_->NoteLine(KeyPath(key), e.value.Mark().line + 1);
      return &e;
    }
  }
  return nullptr;
}

// Does not mark the key as used, so a key that is only tested here is still reported by Finish.
bool MapReader::Has(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return true;
  }
  return false;
}

// An absent key, a null and a non-scalar all give nullopt, but only the non-scalar is reported.
// The expected text completes the sentence "<path> must be ...".
std::optional<std::string> MapReader::ScalarOf(std::string_view key, std::string_view expected) {
  Entry* e = Find(key);
  if (e == nullptr || e->value.IsNull()) return std::nullopt;
  if (!e->value.IsScalar()) {
    problems_->Add(fmt::format("{} must be {}", KeyPath(key), expected));
    return std::nullopt;
  }
  return e->value.Scalar();
}

void MapReader::Text(std::string_view key, std::string* out) {
  // Unlike the boolean and integer getters, an empty string counts as a value here and replaces
  // the default.
  if (auto v = ScalarOf(key, "a text value")) *out = std::move(*v);
}

namespace {
std::optional<bool> ParseBool(const std::string& s) {
  // Matching is by exact spelling, so "tRUE", "y" and "1" are rejected.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}
}  // namespace

void MapReader::OptionalBool(std::string_view key, std::optional<bool>* out) {
  auto v = ScalarOf(key, "true or false");
  // Empty text keeps the default without a complaint, as in Integer.
  if (!v || v->empty()) return;
  auto b = ParseBool(*v);
  if (!b) {
    problems_->Add(KeyPath(key) + " must be true or false");
    return;
  }
  *out = *b;
}

void MapReader::Bool(std::string_view key, bool* out) {
  // The local optional tells "no usable value" apart from false, so *out keeps its default in the
  // first case.
  std::optional<bool> v;
  OptionalBool(key, &v);
  if (v) *out = *v;
}

template <typename T>
std::optional<T> MapReader::Integer(std::string_view key, std::string_view expected) {
  auto v = ScalarOf(key, expected);
  // Empty text (an unset environment reference) leaves the key at its default.
  if (!v || v->empty()) return std::nullopt;
  T value{};
  // T sets the range: 2147483648 fails as int but fits int64_t, and "-1" fails as uint32_t.
  if (!ParseInteger(*v, &value)) {
    problems_->Add(fmt::format("{} must be {}", KeyPath(key), expected));
    return std::nullopt;
  }
  return value;
}

void MapReader::Int(std::string_view key, int* out) {
  if (auto v = Integer<int>(key, "a 32-bit integer")) *out = *v;
}

void MapReader::OptionalInt(std::string_view key, std::optional<int>* out) {
  if (auto v = Integer<int>(key, "a 32-bit integer")) *out = *v;
}

void MapReader::Int64(std::string_view key, int64_t* out) {
  if (auto v = Integer<int64_t>(key, "a 64-bit integer")) *out = *v;
}

void MapReader::Uint32(std::string_view key, uint32_t* out) {
  if (auto v = Integer<uint32_t>(key, "an unsigned 32-bit integer")) *out = *v;
}

void MapReader::TextList(std::string_view key, std::vector<std::string>* out) {
  Entry* e = Find(key);
  if (e == nullptr || e->value.IsNull()) return;
  if (!e->value.IsSequence()) {
    problems_->Add(KeyPath(key) + " must be a list of text values");
    return;
  }
  // Items gather in a local list so that one bad item leaves *out whole. For [a, [b]] the problem
  // names index 1 and nothing is stored; an empty sequence does clear *out.
  std::vector<std::string> items;
  size_t index = 0;
  for (const auto& item : e->value) {
    if (!item.IsScalar()) {
      problems_->Add(fmt::format("{}[{}] must be a text value", KeyPath(key), index));
      return;
    }
    items.push_back(item.Scalar());
    ++index;
  }
  *out = std::move(items);
}

void MapReader::ProcessID(std::string_view key, lantix::FlexProcessID* out) {
  // The scalar is kept as written, so 007 does not lose its zeros.
  if (auto v = ScalarOf(key, "a text or a number")) out->value = std::move(*v);
}

// A missing key yields an empty child reader, so callers can read nested keys unconditionally. The
// child shares problems_ but tracks its own used keys and needs its own Finish call.
MapReader MapReader::Map(std::string_view key) {
  Entry* e = Find(key);
  return MapReader(e == nullptr ? YAML::Node() : e->value, KeyPath(key), problems_);
}

void MapReader::Finish() {
  for (const Entry& e : entries_) {
    if (!e.used) {
      problems_->Add("unknown key " + QuoteText(KeyPath(e.key)));
      // Only the first unknown key of this mapping is reported.
      return;
    }
  }
}

Error NoteUnsetReferences(const Error& err, const Problems& problems, const std::vector<Expansion>& used) {
  const std::string& msg = err.message();
  // Relies on messages that begin with the key path: "server.port must be a 32-bit integer" gives
  // "server.port". If no line was noted for that text, the error is returned unchanged.
  std::string_view key = std::string_view(msg).substr(0, msg.find_first_of(" :"));
  auto line = problems.LineOf(key);
  if (!line) return err;
  std::vector<std::string> names = UnsetVariablesOnLine(used, *line);
  if (names.empty()) return err;
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
  // The code is kept and only the message grows; for A and B it gains "(the environment variables
  // A, B are not set)".
  return Error(err.code(), fmt::format("{} (the environment variable{} {} {} not set)", msg,
                                       names.size() == 1 ? "" : "s", list, names.size() == 1 ? "is" : "are"));
}

}  // namespace lantix::config::yaml
