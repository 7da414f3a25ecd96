// A process-wide pool of PDU buffers, so that periodic IIHs, CSNPs and PSNPs do
// not allocate one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lantix::isis {

inline constexpr size_t kPDUBufferSize = 4096;
// Buffers kept for reuse; buffers given back beyond this are freed.
inline constexpr size_t kMaxPooledBuffers = 64;

// A buffer of kPDUBufferSize bytes (contents unspecified), from the pool or new.
std::vector<uint8_t> GetBuffer();
// Gives a buffer back. One that no longer has the pool's size is resized to it;
// when the pool is full the buffer is freed.
void PutBuffer(std::vector<uint8_t>&& buffer);

}  // namespace lantix::isis
