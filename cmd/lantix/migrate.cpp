// `lantix migrate --db-url URL`: builds or upgrades the database schema and exits.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/base/time.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::cmd {

namespace {

// One structured line on stderr. Stands in for the logging package until the one-shot
// commands are switched to it.
void LogLine(const char* level, const std::string& message, nlohmann::ordered_json fields = {}) {
  nlohmann::ordered_json line;
  line["level"] = level;
  line["time"] = FormatRFC3339(Now());
  line["message"] = message;
  line["component"] = "migrate";
  for (auto& [key, value] : fields.items()) line[key] = value;
  std::fprintf(stderr, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void RunMigrate(const std::string& db_url) {
  LogLine("info", "running database migrations");
  auto report = store::Migrate(db_url);
  if (!report) {
    LogLine("error", "migration failed: " + report.error().message());
    SetExitCode(1);
    return;
  }
  if (report->admin_seeded_without_password) {
    LogLine("warn",
            std::string("administrator account \"admin\" created switched off because ") + store::kAdminPasswordEnv +
                " was not set; set its password with `lantix auth reset-password`");
  }
  LogLine("info", "migrations completed successfully",
          {{"from_version", report->from_version},
           {"to_version", report->to_version},
           {"applied", report->applied.size()}});
}

}  // namespace

void RegisterMigrate(CLI::App& app) {
  auto* cmd = app.add_subcommand("migrate", "Apply the database schema migrations and exit");
  auto db_url = std::make_shared<std::string>();
  cmd->add_option("--db-url", *db_url, "PostgreSQL URL (postgres:// or postgresql://)")->required();
  cmd->callback([db_url] { RunMigrate(*db_url); });
}

}  // namespace lantix::cmd
