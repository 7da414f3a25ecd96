#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/lantix/commands.h"
#include "internal/snmp/metrics.h"

namespace {

// "  name   description" for every sub-command, in the order they were registered.
std::string CommandList(const CLI::App& app) {
  size_t width = 0;
  auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : commands) width = std::max(width, sub->get_name().size());
  std::string out;
  for (const CLI::App* sub : commands) {
    out += "  " + sub->get_name() + std::string(width - sub->get_name().size() + 2, ' ') +
           sub->get_description() + "\n";
  }
  return out;
}

bool IsCommand(const CLI::App& app, const std::string& word) {
  return !app.get_subcommands([&word](const CLI::App* sub) { return sub->check_name(word); }).empty();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"lantix keeps a living model of a routed network", "lantix"};
  app.set_version_flag("--version", std::string(lantix::cmd::kVersion));
  app.require_subcommand(1);
  lantix::cmd::RegisterCommands(app);
  // The SNMP discovery metrics exist in every process, whichever role it runs.
  if (auto st = lantix::snmp::RegisterDiscoveryMetrics(); !st) {
    std::fprintf(stderr, "lantix: %s\n", st.error().message().c_str());
    return 1;
  }

  // A first word that is no option and no command is a misspelt or not yet built
  // command: say so and list the ones there are.
  if (argc > 1) {
    std::string_view first = argv[1];
    if (!first.starts_with("-") && !IsCommand(app, std::string(first))) {
      std::fprintf(stderr, "lantix: unknown command \"%s\"\n\nCommands:\n%s\nRun 'lantix --help' for more.\n",
                   argv[1], CommandList(app).c_str());
      return 1;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& e) {
    if (app.get_subcommands().empty() && argc <= 1) {
      std::fprintf(stderr, "lantix: a command is required\n\nCommands:\n%s\nRun 'lantix --help' for more.\n",
                   CommandList(app).c_str());
      return 1;
    }
    return app.exit(e) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    return rc == 0 ? 0 : 1;
  }
  return lantix::cmd::ExitCode();
}
