// The worker pool of the what-if analyses: a batch of items split over
// min(items, workers) workers (workers defaults to the processors, at least 1),
// each taking one contiguous chunk of ceil(items / workers) items and writing only
// its own result slot; the slots come back in worker order once every worker has
// finished, so the merged answer never depends on scheduling.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace lantix::whatif {

// The processors of this machine, at least 1.
inline size_t processorCount() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// `work(begin, end)` returns the result of items [begin, end). With no item no worker
// starts and the answer is empty. `workers` 0 means the processor count.
template <class R, class Work>
std::vector<R> runChunked(size_t items, Work&& work, size_t workers = 0) {
  std::vector<R> slots;
  if (items == 0) return slots;
  size_t n = std::min(items, workers == 0 ? processorCount() : workers);
  n = std::max<size_t>(n, 1);
  const size_t chunk = (items + n - 1) / n;
  n = (items + chunk - 1) / chunk;  // a worker whose run would be empty is not started
  slots.resize(n);
  if (n == 1) {
    slots[0] = work(size_t{0}, items);
    return slots;
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t begin = k * chunk, end = std::min(items, begin + chunk);
      threads.emplace_back([&slots, &work, k, begin, end] { slots[k] = work(begin, end); });
    }
  }
  return slots;
}

}  // namespace lantix::whatif
