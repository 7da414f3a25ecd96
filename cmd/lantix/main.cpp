#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cmd/lantix/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"lantix keeps a living model of a routed network", "lantix"};
  app.set_version_flag("--version", std::string(lantix::cmd::kVersion));
  app.require_subcommand(1);
  lantix::cmd::RegisterCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 1;
  }
  return lantix::cmd::ExitCode();
}
