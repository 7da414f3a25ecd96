// Sub-commands of the lantix executable. Each role file registers its own
// sub-command; main() only parses and returns the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <string_view>

namespace lantix::cmd {

inline constexpr std::string_view kVersion = "0.1.0";

void RegisterCommands(CLI::App& app);

// The status main() returns: 0 unless a command failed.
int ExitCode();
void SetExitCode(int code);

}  // namespace lantix::cmd
