#include "internal/base/work_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace lantix {
namespace {

// The workers a request is sized by follow the cores the process may run on: a thread
// limited to one core (as under taskset or a container's cpuset) counts one, however
// many the machine has.
TEST(WorkPool, ProcessorsAreThoseOfTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processorCount(), static_cast<size_t>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  size_t seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = processorCount();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace lantix
