// Reading YAML into configuration records, for this package's loaders only.
//
// Every key is looked up by name, so a refusal always names the dotted key
// ("database.max_connections must be a 32-bit integer"). Keys nobody asked for and
// duplicate keys are refused. Messages never show a value: a value may be a secret
// that came from the environment.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flex_process_id.h"
#include "internal/config/env.h"

namespace lantix::config::yaml {

// Holds the first error met while reading; later ones are dropped so the operator
// sees the first thing to fix.
class Problems {
 public:
  void Add(Error err) {
    if (!first_) first_ = std::move(err);
  }
  void Add(std::string message) { Add(Error(Code::kInvalid, std::move(message))); }
  bool ok() const { return !first_.has_value(); }
  Status status() const { return first_ ? Status(std::unexpected(*first_)) : Ok(); }

  // The 1-based line of the value of each dotted key read, so that a later refusal of
  // a key can be traced to the environment references on its line.
  void NoteLine(std::string key, int line) { lines_.emplace_back(std::move(key), line); }
  std::optional<int> LineOf(std::string_view key) const {
    for (const auto& [k, line] : lines_) {
      if (k == key) return line;
    }
    return std::nullopt;
  }

 private:
  std::optional<Error> first_;
  std::vector<std::pair<std::string, int>> lines_;
};

// Parses one YAML document. Parse errors give the line and column and the parser's
// reason, never the offending text.
Result<YAML::Node> ParseDocument(std::string_view text);

// One mapping of the file. A missing or null node reads as an empty mapping, so an
// absent section leaves every field at its default.
class MapReader {
 public:
  MapReader(const YAML::Node& node, std::string path, Problems* problems);

  void Text(std::string_view key, std::string* out);
  void Bool(std::string_view key, bool* out);
  void OptionalBool(std::string_view key, std::optional<bool>* out);
  void Int(std::string_view key, int* out);
  void OptionalInt(std::string_view key, std::optional<int>* out);
  void Int64(std::string_view key, int64_t* out);
  void Uint32(std::string_view key, uint32_t* out);
  void TextList(std::string_view key, std::vector<std::string>* out);
  void ProcessID(std::string_view key, lantix::FlexProcessID* out);
  MapReader Map(std::string_view key);

  // Whether the file gives the key at all (with any value, null included).
  bool Has(std::string_view key) const;

  // Reports the first key of this mapping (in file order) that no reader asked for.
  void Finish();

 private:
  struct Entry {
    std::string key;
    YAML::Node value;
    bool used = false;
  };

  // The entry for `key`, marked as used, or nullptr when absent.
  Entry* Find(std::string_view key);
  std::string KeyPath(std::string_view key) const;
  // Scalar text of the entry; nullopt when absent, null or empty (left at default).
  std::optional<std::string> ScalarOf(std::string_view key, std::string_view expected);
  template <typename T>
  std::optional<T> Integer(std::string_view key, std::string_view expected);

  std::string path_;
  Problems* problems_;
  std::vector<Entry> entries_;
};

// A refusal that names (at its start) a key whose value stands on a line with
// environment references left unset gets the names of those variables added, so that
// "nats.url is required" says which variable was missing.
Error NoteUnsetReferences(const Error& err, const Problems& problems, const std::vector<Expansion>& used);

}  // namespace lantix::config::yaml
