#include "internal/api/httpd/admission.h"

#include <algorithm>

#include <dlfcn.h>
#include <unistd.h>

#include "internal/api/httpd/server.h"

namespace lantix::api::httpd {

MallctlFunc AllocatorCtl() {
  static const MallctlFunc ctl = reinterpret_cast<MallctlFunc>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return ctl;
}

ThreadCounters ThisThreadCounters() {
  thread_local const ThreadCounters counters = [] {
    ThreadCounters c;
    MallctlFunc ctl = AllocatorCtl();
    if (!ctl) return c;
    uint64_t *a = nullptr, *d = nullptr;
    size_t len = sizeof(a);
    if (ctl("thread.allocatedp", &a, &len, nullptr, 0) != 0) return c;
    len = sizeof(d);
    if (ctl("thread.deallocatedp", &d, &len, nullptr, 0) != 0) return c;
    c.allocated = a;
    c.deallocated = d;
    return c;
  }();
  return counters;
}

bool AllocatorCountsThreads() {
  static const bool counts = static_cast<bool>(ThisThreadCounters());
  return counts;
}

namespace {

int64_t PhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : 0;
}

}  // namespace

int64_t DefaultHeavyBudget() {
  constexpr int64_t kMiB = 1 << 20;
  return std::clamp<int64_t>(PhysicalMemory() / 16, 256 * kMiB, 1024 * kMiB);
}

int64_t DefaultUnsentBudget() {
  constexpr int64_t kMiB = 1 << 20;
  return std::clamp<int64_t>(PhysicalMemory() / 64, 64 * kMiB, 256 * kMiB);
}

}  // namespace lantix::api::httpd
