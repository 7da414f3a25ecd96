/*
 * Both functions share one pool, created on the first call; C++ guarantees that a function-local
 * static is initialised once even with concurrent callers.
 */
#include "internal/ospf/buffer_pool.h"

#include "internal/base/buffer_pool.h"

namespace lantix::ospf {
namespace {

BufferPool& ThePool() {
  static BufferPool* pool = new BufferPool(kPacketBufferSize, kMaxPooledBuffers);  // never destroyed: usable during exit
  return *pool;
}

}  // namespace

std::vector<uint8_t> GetBuffer() { return ThePool().Get(); }

void PutBuffer(std::vector<uint8_t>&& buffer) { ThePool().Put(std::move(buffer)); }

}  // namespace lantix::ospf
