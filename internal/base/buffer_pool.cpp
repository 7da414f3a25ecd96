/*
 * Hands out the buffer returned last first; new buffers are allocated after the lock is released.
 */
#include "internal/base/buffer_pool.h"

namespace lantix {

std::vector<uint8_t> BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      std::vector<uint8_t> b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(size_);
}

void BufferPool::Put(std::vector<uint8_t>&& buffer) {
  // Resized before locking, so other threads do not wait for it.
  if (buffer.size() != size_) buffer.resize(size_);
  std::lock_guard lock(mu_);
  if (free_.size() < max_) free_.push_back(std::move(buffer));
}

}  // namespace lantix
