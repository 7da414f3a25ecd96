/*
 * Serves GetBuffer and PutBuffer from one BufferPool, built on the first call to either with the
 * size and limit from the header.
 */
#include "internal/isis/buffer_pool.h"

#include "internal/base/buffer_pool.h"

namespace lantix::isis {
namespace {

BufferPool& ThePool() {
  static BufferPool* pool = new BufferPool(kPDUBufferSize, kMaxPooledBuffers);  // never destroyed: usable during exit
  return *pool;
}

}  // namespace

std::vector<uint8_t> GetBuffer() { return ThePool().Get(); }

void PutBuffer(std::vector<uint8_t>&& buffer) { ThePool().Put(std::move(buffer)); }

}  // namespace lantix::isis
