#include "internal/isis/buffer_pool.h"

#include <mutex>

namespace lantix::isis {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: usable during exit
  return *pool;
}

}  // namespace

std::vector<uint8_t> GetBuffer() {
  Pool& p = ThePool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      std::vector<uint8_t> b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
  }
  return std::vector<uint8_t>(kPDUBufferSize);
}

void PutBuffer(std::vector<uint8_t>&& buffer) {
  if (buffer.size() != kPDUBufferSize) buffer.resize(kPDUBufferSize);
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  if (p.free.size() < kMaxPooledBuffers) p.free.push_back(std::move(buffer));
}

}  // namespace lantix::isis
