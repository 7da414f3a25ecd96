// This process's memory as /proc/self/status reports it, for the benchmarks that
// count memory beside time.
#pragma once

#include <fstream>
#include <string>

namespace lantix::bench {

// A line of /proc/<proc>/status ("VmRSS" now, "VmHWM" peak) in MiB, or -1; proc is
// "self" or a process ID.
// The path of a file of /proc/<proc>.
inline std::string ProcFile(const std::string& proc, const char* name) {
  std::string path = "/proc/";
  path.append(proc).append("/").append(name);
  return path;
}

inline double StatusMiBOf(const std::string& proc, const char* key) {
  std::ifstream in(ProcFile(proc, "status"));
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024.0;
  return -1;
}

// The same line of this process.
inline double StatusMiB(const char* key) { return StatusMiBOf("self", key); }

// Resets a process's peak (VmHWM) to what is resident now, so that a measured step's
// peak is its own (needs the right to write the process's clear_refs: root, or the
// owner).
inline void ResetPeakOf(const std::string& proc) { std::ofstream(ProcFile(proc, "clear_refs")) << "5"; }
inline void ResetPeak() { ResetPeakOf("self"); }

// The machine's load average over the last minute, reported beside the figures.
inline double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace lantix::bench
