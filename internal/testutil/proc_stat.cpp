#include "internal/testutil/proc_stat.h"

#include <sstream>
#include <string>

#include "internal/testutil/testutil.h"

namespace lantix::testutil {

long CPUTicksFromStat(std::string_view stat) {
  // The name in parentheses may hold spaces: the fields are counted from its end.
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 > stat.size()) return -1;
  std::istringstream fields{std::string(stat.substr(paren + 2))};
  std::string f;
  long total = 0;
  int i = 3;  // the state, after the name
  for (; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) total += std::stol(f);  // utime, stime
  }
  return i == 16 ? total : -1;
}

long ProcessCPUTicks(pid_t pid) { return CPUTicksFromStat(ReadFileText("/proc/" + std::to_string(pid) + "/stat")); }

}  // namespace lantix::testutil
