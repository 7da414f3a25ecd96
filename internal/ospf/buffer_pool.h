// A process-wide pool of packet buffers, so senders do not allocate per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lantix::ospf {

inline constexpr size_t kPacketBufferSize = 2048;
// Buffers kept for reuse; buffers given back beyond this are freed.
inline constexpr size_t kMaxPooledBuffers = 256;

// A buffer of kPacketBufferSize bytes (contents unspecified), from the pool or new.
std::vector<uint8_t> GetBuffer();
// Gives a buffer back for reuse. A buffer that no longer has the pool's size is
// resized to it; when the pool is full the buffer is freed.
void PutBuffer(std::vector<uint8_t>&& buffer);

}  // namespace lantix::ospf
