// This process's memory as /proc/self/status reports it, for the benchmarks that
// count memory beside time.
#pragma once

#include <fstream>
#include <string>

namespace lantix::bench {

// A line of /proc/self/status ("VmRSS" now, "VmHWM" peak) in MiB, or -1.
inline double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024.0;
  return -1;
}

}  // namespace lantix::bench
