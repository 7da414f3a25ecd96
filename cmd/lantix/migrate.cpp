// `lantix migrate --db-url URL`: builds or upgrades the database schema and exits.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/logging/logging.h"
#include "internal/store/migrations/migrations.h"

namespace lantix::cmd {

namespace {

// Runs as a command callback and returns nothing, so a failure reaches the shell through
// SetExitCode, whose value main returns once parsing is over.
void RunMigrate(const std::string& db_url) {
  logging::Logger log = logging::Default().Component("migrate");
  log.Info("running database migrations");
  auto report = store::Migrate(db_url);
  if (!report) {
    log.Error("migration failed: " + report.error().message());
    SetExitCode(1);
    return;
  }
  // Only a warning: the migrations have succeeded, so the exit code stays as it was and the
  // success line still follows.
  if (report->admin_seeded_without_password) {
    log.Warn(std::string("administrator account \"admin\" created switched off because ") + store::kAdminPasswordEnv +
                " was not set; set its password with `lantix auth reset-password`");
  }
  log.Info("migrations completed successfully",
           {logging::Int("from_version", report->from_version), logging::Int("to_version", report->to_version),
            logging::Int("applied", report->applied.size())});
}

}  // namespace

void RegisterMigrate(CLI::App& app) {
  auto* cmd = app.add_subcommand("migrate", "Apply the database schema migrations and exit");
  // The option is bound to this string now but filled in only when main parses the arguments,
  // after this function has returned. The callback's copy of the shared pointer keeps the string
  // alive until then; a local string would leave the option writing to a dead object.
  auto db_url = std::make_shared<std::string>();
  cmd->add_option("--db-url", *db_url, "PostgreSQL URL (postgres:// or postgresql://)")->required();
  cmd->footer(std::string("Environment:\n  ") + store::kAdminPasswordEnv +
              "\n      The initial password of the administrator account \"admin\", read when the\n"
              "      migration that creates the account runs (the first run on an empty database);\n"
              "      only its hash is stored. Without it the account is created switched off; set\n"
              "      its password later with `lantix auth reset-password`.\n");
  cmd->callback([db_url] { RunMigrate(*db_url); });
}

}  // namespace lantix::cmd
