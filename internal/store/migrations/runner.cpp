// The migration runner: version table, advisory lock, dirty-state rule.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <pqxx/pqxx>
#include <thread>

#include "internal/auth/password.h"
#include "internal/base/fnv.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::store {

namespace {

constexpr std::string_view kVersionTable = "schema_migrations";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Where the password sits in a URL: [begin, end) offsets, for the user information
// and for every "password=" query parameter.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view url) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t query = url.find('?', start);
  size_t authority_end = query == std::string_view::npos ? url.size() : query;
  // The last '@' before the query ends the user information, so a password holding an
  // unencoded '/' or '@' is still covered.
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string_view::npos && at >= start) {
    size_t colon = url.find(':', start);
    if (colon != std::string_view::npos && colon < at) spans.emplace_back(colon + 1, at);
  }
  if (query != std::string_view::npos) {
    size_t pos = query + 1;
    while (pos <= url.size()) {
      size_t amp = url.find('&', pos);
      size_t end = amp == std::string_view::npos ? url.size() : amp;
      std::string_view param = url.substr(pos, end - pos);
      if (param.starts_with("password=")) spans.emplace_back(pos + 9, end);
      if (amp == std::string_view::npos) break;
      pos = amp + 1;
    }
  }
  return spans;
}

// The client library splits the user information at the first '@' or '/', so a
// password holding one of them unencoded would end up, in pieces, in the host or port
// of its error message, where no scrubbing finds it. Such URLs are refused up front.
Status CheckUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t query = url.find('?', start);
  size_t authority_end = query == std::string_view::npos ? url.size() : query;
  size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string_view::npos || at < start) return Ok();
  std::string_view info = url.substr(start, at - start);
  if (info.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(Code::kInvalid, "malformed database URL: '/', '?', '#' and '@' in the user name or password "
                                "must be percent-encoded");
  }
  for (size_t i = 0; i < info.size(); ++i) {
    if (info[i] != '%') continue;
    if (i + 2 >= info.size() || HexValue(info[i + 1]) < 0 || HexValue(info[i + 2]) < 0) {
      return Fail(Code::kInvalid, "malformed database URL: bad percent-encoding in the user name or password");
    }
  }
  return Ok();
}

// Every form in which the URL's password could show up in a message.
std::vector<std::string> SecretsOf(std::string_view url) {
  std::vector<std::string> secrets;
  for (auto [b, e] : PasswordSpans(url)) {
    if (e <= b) continue;
    std::string raw(url.substr(b, e - b));
    std::string decoded = PercentDecode(raw);
    secrets.push_back(raw);
    if (decoded != raw && !decoded.empty()) secrets.push_back(decoded);
  }
  // Longest first, so that a secret containing another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 5)) {
      text.replace(pos, s.size(), "xxxxx");
    }
  }
  return text;
}

// Server and client messages span several lines ("LINE 3: ...", a caret line); an
// error value is one line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

class Runner {
 public:
  Runner(pqxx::connection& conn, const MigrationSource& source, const MigrateOptions& options,
         const std::vector<std::string>& secrets)
      : conn_(conn), source_(source), options_(options), secrets_(secrets) {}

  ~Runner() {
    if (!locked_) return;
    try {
      pqxx::nontransaction tx(conn_);
      tx.exec_params("SELECT pg_advisory_unlock($1)", lock_key_);
    } catch (...) {
      // Closing the session releases the lock anyway.
    }
  }

  Result<MigrateReport> Run() {
    try {
      return RunLocked();
    } catch (const pqxx::sql_error& e) {
      return Fail(Code::kInternal, Clean(fmt::format("{} (SQLSTATE {})", e.what(), e.sqlstate())));
    } catch (const pqxx::broken_connection& e) {
      return Fail(Code::kUnavailable, Clean(e.what()));
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, Clean(e.what()));
    }
  }

 private:
  std::string Clean(std::string_view text) const { return Scrub(OneLine(text), secrets_); }

  Status Lock() {
    pqxx::nontransaction tx(conn_);
    auto row = tx.exec1("SELECT current_database(), current_schema()");
    if (row[1].is_null()) {
      return Fail(Code::kInvalid, "no current schema: the search_path names no existing schema");
    }
    schema_ = row[1].as<std::string>();
    lock_key_ = MigrationLockKey(row[0].as<std::string>(), schema_);
    auto deadline = std::chrono::steady_clock::now() + options_.lock_timeout;
    for (;;) {
      if (tx.exec_params1("SELECT pg_try_advisory_lock($1)", lock_key_)[0].as<bool>()) {
        locked_ = true;
        return Ok();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Fail(Code::kDeadlineExceeded, "timeout: can't acquire database lock");
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(100), deadline - now));
    }
  }

  // Creates the version table when it is missing; an existing one is left untouched.
  void EnsureVersionTable() {
    pqxx::nontransaction tx(conn_);
    auto exists = tx.exec_params1("SELECT to_regclass(quote_ident($1) || '.' || quote_ident($2)) IS NOT NULL",
                                  schema_, std::string(kVersionTable));
    if (exists[0].as<bool>()) return;
    tx.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version BIGINT NOT NULL PRIMARY KEY, dirty BOOLEAN NOT NULL)");
  }

  void SetVersion(int64_t version, bool dirty) {
    pqxx::work tx(conn_);
    tx.exec0("DELETE FROM schema_migrations");
    tx.exec_params0("INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", version, dirty);
    tx.commit();
  }

  void SetAdminHash(const std::string& value) {
    pqxx::nontransaction tx(conn_);
    tx.exec_params("SELECT set_config($1, $2, false)", std::string(kAdminPasswordHashSetting), value);
  }

  Result<MigrateReport> RunLocked() {
    {
      // Notices such as "extension does not exist, skipping" are not worth a line.
      pqxx::nontransaction tx(conn_);
      tx.exec("SET client_min_messages = warning");
    }
    if (auto st = Lock(); !st) return Fail(st.error());
    EnsureVersionTable();

    MigrateReport report;
    {
      pqxx::nontransaction tx(conn_);
      auto rows = tx.exec("SELECT version, dirty FROM schema_migrations LIMIT 1");
      if (!rows.empty()) {
        report.from_version = rows[0][0].as<int64_t>();
        if (rows[0][1].as<bool>()) {
          return Fail(Code::kConflict,
                      fmt::format("Dirty database version {}. Fix and force version.", report.from_version));
        }
      }
    }
    report.to_version = report.from_version;
    if (report.from_version != 0 && source_.Find(report.from_version) == nullptr) {
      return Fail(Code::kNotFound, fmt::format("no migration found for version {}: {}", report.from_version,
                                               "the migration source has no such version"));
    }

    std::vector<const Migration*> pending;
    for (const auto& m : source_.migrations()) {
      if (m.version > report.from_version) pending.push_back(&m);
    }
    if (pending.empty()) return report;

    // The password is hashed before anything is applied, so a password bcrypt cannot
    // take stops the run with the database untouched.
    bool wants_admin = std::any_of(pending.begin(), pending.end(), [](const Migration* m) {
      return m->up.find(kAdminPasswordHashSetting) != std::string::npos;
    });
    std::string admin_hash;
    if (wants_admin) {
      std::string password = options_.admin_password.value_or("");
      if (!options_.admin_password) {
        const char* env = std::getenv(kAdminPasswordEnv);
        if (env != nullptr) password = env;
      }
      if (!password.empty()) {
        auto hash = auth::BcryptHash(password);
        if (!hash) return FailWrap(hash.error(), fmt::format("hash initial administrator password ({})",
                                                             kAdminPasswordEnv));
        admin_hash = std::move(*hash);
      }
    }

    for (const Migration* m : pending) {
      SetVersion(m->version, true);
      bool seeds_admin = m->up.find(kAdminPasswordHashSetting) != std::string::npos;
      if (seeds_admin) {
        SetAdminHash(admin_hash);
        if (admin_hash.empty()) report.admin_seeded_without_password = true;
      }
      if (!Blank(m->up)) {
        try {
          // One text, one simple query: the server runs its statements in one implicit
          // transaction unless the file itself manages transactions.
          pqxx::nontransaction tx(conn_);
          tx.exec(m->up);
        } catch (const pqxx::sql_error& e) {
          return Fail(Code::kInternal, Clean(fmt::format("migration {:06d}_{}.up.sql failed: {} (SQLSTATE {})",
                                                         m->version, m->title, e.what(), e.sqlstate())));
        } catch (const std::exception& e) {
          return Fail(Code::kUnavailable,
                      Clean(fmt::format("migration {:06d}_{}.up.sql failed: {}", m->version, m->title, e.what())));
        }
      }
      if (seeds_admin) SetAdminHash("");
      SetVersion(m->version, false);
      report.applied.push_back(m->version);
      report.to_version = m->version;
    }
    return report;
  }

  pqxx::connection& conn_;
  const MigrationSource& source_;
  const MigrateOptions& options_;
  const std::vector<std::string>& secrets_;
  std::string schema_;
  int64_t lock_key_ = 0;
  bool locked_ = false;
};

}  // namespace

int64_t MigrationLockKey(std::string_view database, std::string_view schema) {
  std::string key;
  key.append(database).push_back('\0');
  key.append(schema).push_back('\0');
  key.append(kVersionTable);
  return static_cast<int64_t>(FNV1a32(key));
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  auto spans = PasswordSpans(url);
  // Replace from the back so earlier offsets stay valid.
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto [b, e] : spans) {
    if (e > b) out.replace(b, e - b, "xxxxx");
  }
  return out;
}

Result<MigrateReport> Migrate(std::string_view url, const MigrateOptions& options) {
  std::optional<MigrationSource> embedded;
  if (!options.source) {
    auto source = EmbeddedMigrations();
    if (!source) return FailWrap(source.error(), "open migrations source");
    embedded = std::move(*source);
  }
  const MigrationSource& source = options.source ? *options.source : *embedded;

  const auto secrets = SecretsOf(url);
  if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
    size_t colon = url.find("://");
    std::string scheme = colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
    return FailWrap(Error(Code::kInvalid, Scrub(fmt::format("unsupported database URL scheme {:?}: want "
                                                            "\"postgres\" or \"postgresql\"",
                                                            scheme),
                                                secrets)),
                    "create migrator");
  }
  if (auto st = CheckUserInfo(url); !st) {
    return FailWrap(Error(st.error().code(), st.error().message() + " in " + RedactURL(url)), "create migrator");
  }
  std::unique_ptr<pqxx::connection> conn;
  try {
    conn = std::make_unique<pqxx::connection>(std::string(url));
  } catch (const std::exception& e) {
    return FailWrap(Error(Code::kUnavailable, Scrub(OneLine(e.what()), secrets)), "create migrator");
  }

  Result<MigrateReport> report = [&] {
    Runner runner(*conn, source, options, secrets);
    return runner.Run();
  }();
  conn->disconnect();
  if (!report) return FailWrap(report.error(), "run migrations");
  return report;
}

Status RunMigrations(std::string_view url) {
  auto report = Migrate(url);
  if (!report) return Fail(report.error());
  return Ok();
}

}  // namespace lantix::store
