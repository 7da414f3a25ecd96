// A process's CPU time as /proc/PID/stat tells it, for tests that check a process does
// not spin.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace lantix::testutil {

// User plus system time in clock ticks (sysconf(_SC_CLK_TCK) a second) from the text
// of a /proc/PID/stat file; -1 when it does not parse.
long CPUTicksFromStat(std::string_view stat);
// The same for a running process; -1 when it cannot be read.
long ProcessCPUTicks(pid_t pid);

}  // namespace lantix::testutil
