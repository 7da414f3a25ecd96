#include "internal/ospf/buffer_pool.h"

#include <mutex>

namespace lantix::ospf {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

std::vector<uint8_t> GetBuffer() {
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      std::vector<uint8_t> b = std::move(pool.free.back());
      pool.free.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(kPacketBufferSize);
}

void PutBuffer(std::vector<uint8_t>&& buffer) {
  buffer.resize(kPacketBufferSize);
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kMaxPooledBuffers) pool.free.push_back(std::move(buffer));
}

}  // namespace lantix::ospf
