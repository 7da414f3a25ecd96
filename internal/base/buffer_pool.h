// A pool of equal-sized byte buffers, so that code sending packets periodically does
// not allocate one per packet. Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lantix {

class BufferPool {
 public:
  // Buffers of `buffer_size` bytes; at most `max_pooled` are kept for reuse.
  BufferPool(size_t buffer_size, size_t max_pooled) : size_(buffer_size), max_(max_pooled) {}

  size_t BufferSize() const { return size_; }
  // A buffer of BufferSize() bytes (contents unspecified), from the pool or new.
  std::vector<uint8_t> Get();
  // Gives a buffer back. One that no longer has the pool's size is resized to it;
  // when the pool is full the buffer is freed.
  void Put(std::vector<uint8_t>&& buffer);

 private:
  const size_t size_;
  const size_t max_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

}  // namespace lantix
