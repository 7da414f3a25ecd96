// Sub-commands of the lantix executable. Each role file registers its own
// sub-command; main() only parses and returns the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <string_view>

#include "internal/base/version.h"

namespace lantix::cmd {

using lantix::kVersion;

void RegisterCommands(CLI::App& app);

// The status main() returns: 0 unless a command failed.
int ExitCode();
void SetExitCode(int code);

}  // namespace lantix::cmd
