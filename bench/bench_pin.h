// Pinning the processes a benchmark measures to a set of cores, so that its figures are
// those of a machine of that many cores however many the host has. LANTIX_BENCH_CPUS
// names the cores as taskset's list does ("0-7", "0,2,4-7"); unset or empty, nothing is
// pinned. The api a benchmark starts is pinned before it runs (every thread it makes
// inherits the set), and PostgreSQL as a whole: its postmaster and every process it has
// started, each of their threads, so that the backends it starts later inherit the set
// as well.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lantix::bench {

// The cores of a list ("0-7", "1,3,8-11") into `set`; false when the list is malformed
// or empty.
inline bool ParseCPUList(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  std::stringstream in(list);
  std::string part;
  int count = 0;
  while (std::getline(in, part, ',')) {
    if (part.empty()) return false;
    size_t dash = part.find('-');
    char* end = nullptr;
    long lo = std::strtol(part.c_str(), &end, 10), hi = lo;
    if (end == part.c_str()) return false;
    if (dash != std::string::npos) {
      const char* rest = part.c_str() + dash + 1;
      hi = std::strtol(rest, &end, 10);
      if (end == rest || *end != '\0') return false;
    } else if (*end != '\0') {
      return false;
    }
    if (lo < 0 || hi < lo || hi >= CPU_SETSIZE) return false;
    for (long c = lo; c <= hi; ++c) {
      CPU_SET(static_cast<int>(c), set);
      ++count;
    }
  }
  return count > 0;
}

// LANTIX_BENCH_CPUS, or "" when unset.
inline std::string PinnedCPUList() {
  const char* v = std::getenv("LANTIX_BENCH_CPUS");
  return v ? v : "";
}

// How many cores LANTIX_BENCH_CPUS names (0: nothing is pinned, or the list is bad).
inline int PinnedCPUCount() {
  cpu_set_t set;
  return ParseCPUList(PinnedCPUList(), &set) ? CPU_COUNT(&set) : 0;
}

// The parent process ID of `pid` from /proc, or -1.
inline pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return -1;
}

// Pins every thread of `pid` to `set`; the number of threads pinned (0 when none could
// be).
inline int PinAllThreads(pid_t pid, const cpu_set_t& set) {
  int pinned = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(t.path().filename().c_str()));
    if (tid > 0 && sched_setaffinity(tid, sizeof set, &set) == 0) ++pinned;
  }
  return pinned;
}

// Pins the PostgreSQL server one of whose backends is `backend_pid` (SELECT
// pg_backend_pid() on a connection of the benchmark's own): its postmaster, the
// backend's parent, and every process whose parent the postmaster is. Returns what was
// done, for the benchmark to print; "" when nothing was asked.
inline std::string PinPostgresFromEnv(pid_t backend_pid) {
  const std::string list = PinnedCPUList();
  if (list.empty()) return "";
  cpu_set_t set;
  if (!ParseCPUList(list, &set)) return "LANTIX_BENCH_CPUS=\"" + list + "\" is no list of cores: nothing pinned";
  const pid_t postmaster = backend_pid > 0 ? ParentOf(backend_pid) : -1;
  if (postmaster <= 1) {
    return "PostgreSQL not pinned: its backend " + std::to_string(backend_pid) +
           " is not a process of this machine that can be read";
  }
  int processes = 0, threads = PinAllThreads(postmaster, set);
  if (threads == 0) return "PostgreSQL not pinned: its postmaster " + std::to_string(postmaster) + " refused";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid <= 0 || ParentOf(pid) != postmaster) continue;
    const int n = PinAllThreads(pid, set);
    if (n > 0) {
      ++processes;
      threads += n;
    }
  }
  return "PostgreSQL pinned to cores " + list + ": its postmaster " + std::to_string(postmaster) + " and " +
         std::to_string(processes) + " processes it started (" + std::to_string(threads) + " threads)";
}

}  // namespace lantix::bench
