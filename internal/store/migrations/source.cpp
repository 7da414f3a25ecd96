// Migration sources: the embedded set and plain directories, checked the same way.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "internal/store/migrations/embedded.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::store {

namespace {

struct ParsedName {
  int64_t version;
  std::string title;
  bool up;
};

// Matching covers the whole name, so a prefix or a suffix such as .bak is refused. Exactly six
// digits also keep std::stoll far from overflow. For example 000007_seed_admin_user.up.sql gives
// version 7, title seed_admin_user and up true.
Result<ParsedName> ParseName(const std::string& name) {
  static const std::regex kPattern(R"(^([0-9]{6})_([a-z0-9]+(?:_[a-z0-9]+)*)\.(up|down)\.sql$)");
  std::smatch m;
  if (!std::regex_match(name, m, kPattern)) {
    return Fail(Code::kInvalid,
                fmt::format("file {:?} is not named NNNNNN_title.up.sql or NNNNNN_title.down.sql", name));
  }
  return ParsedName{std::stoll(m[1].str()), m[2].str(), m[3].str() == "up"};
}

}  // namespace

Result<MigrationSource> MigrationSource::FromFiles(std::vector<MigrationFile> files) {
  // An ordered map, because the final loop copies it out in ascending version order, which Find
  // and Latest rely on.
  std::map<int64_t, Migration> by_version;
  // Presence is tracked apart from the text, so a file with empty content still counts as present.
  std::map<int64_t, std::pair<bool, bool>> seen;  // up, down
  for (auto& file : files) {
    auto parsed = ParseName(file.name);
    if (!parsed) return Fail(parsed.error());
    // Zero is reserved: below it marks an entry that has no file yet, and Latest returns it for an
    // empty set.
    if (parsed->version == 0) {
      return Fail(Code::kInvalid, fmt::format("file {:?}: version 0 is not a migration", file.name));
    }
    auto& m = by_version[parsed->version];
    auto& flags = seen[parsed->version];
    if (m.version != 0 && m.title != parsed->title) {
      return Fail(Code::kInvalid, fmt::format("version {} has two titles, {:?} and {:?}", parsed->version,
                                              m.title, parsed->title));
    }
    // A reference into the map entry, so setting it to true further down is what makes a second
    // file of the same direction a duplicate.
    bool& present = parsed->up ? flags.first : flags.second;
    if (present) {
      return Fail(Code::kDuplicate,
                  fmt::format("version {} has two {} files", parsed->version, parsed->up ? "up" : "down"));
    }
    present = true;
    m.version = parsed->version;
    m.title = parsed->title;
    (parsed->up ? m.up : m.down) = std::move(file.content);
  }
  MigrationSource source;
  for (auto& [version, m] : by_version) {
    const auto& flags = seen[version];
    // An entry exists only once one of its files was accepted, so at most one direction is missing
    // here.
    if (!flags.first || !flags.second) {
      return Fail(Code::kInvalid, fmt::format("version {} ({}) has no {} file", version, m.title,
                                              flags.first ? "down" : "up"));
    }
    source.migrations_.push_back(std::move(m));
  }
  return source;
}

const Migration* MigrationSource::Find(int64_t version) const {
  // Binary search for the first version not below the wanted one. With versions 2 and 10, asking
  // for 5 lands on 10, and the equality check turns that into nullptr. The returned pointer refers
  // into migrations_ and lives no longer than it.
  auto it = std::lower_bound(migrations_.begin(), migrations_.end(), version,
                             [](const Migration& m, int64_t v) { return m.version < v; });
  return it != migrations_.end() && it->version == version ? &*it : nullptr;
}

int64_t MigrationSource::Latest() const { return migrations_.empty() ? 0 : migrations_.back().version; }

std::vector<MigrationFile> EmbeddedMigrationFiles() {
  std::vector<MigrationFile> files;
  files.reserve(internal_embedded::kFileCount);
  for (size_t i = 0; i < internal_embedded::kFileCount; ++i) {
    const auto& f = internal_embedded::kFiles[i];
    // The size is passed explicitly, so the bytes need no terminator and embedded zero bytes
    // survive.
    files.push_back({f.name, std::string(reinterpret_cast<const char*>(f.data), f.size)});
  }
  return files;
}

Result<MigrationSource> EmbeddedMigrations() { return MigrationSource::FromFiles(EmbeddedMigrationFiles()); }

Result<MigrationSource> MigrationsFromDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Code::kNotFound, fmt::format("read directory {}: {}", dir, ec.message()));
  std::vector<MigrationFile> files;
  for (const auto& entry : it) {
    // Subdirectories are skipped, but a regular file with any other name is kept and makes
    // FromFiles reject the whole set.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    // For an empty file this sets the fail state on content, not on in, so it passes as empty
    // text, while a file that could not be opened is reported.
    content << in.rdbuf();
    if (!in) return Fail(Code::kInternal, fmt::format("read {}", entry.path().string()));
    files.push_back({entry.path().filename().string(), content.str()});
  }
  // Directory order is unspecified; sorting makes the first error reported the same on every run.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return MigrationSource::FromFiles(std::move(files));
}

}  // namespace lantix::store
