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

// Resets the peak (VmHWM) to what is resident now, so that a measured step's peak is
// its own (needs the right to write the process's clear_refs: root, or the owner).
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The machine's load average over the last minute, reported beside the figures.
inline double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace lantix::bench
