#include "internal/collector/wire/socket_capture.h"

#include <mutex>

#include "internal/collector/wire/rawsock.h"

namespace lantix::collector::wire {

void SocketAndCapture::SetSocket(int fd) {
  std::unique_lock lk(mu_);
  if (fd_ > 0) CloseFD(fd_);
  fd_ = fd;
}

Status SocketAndCapture::SendTo(int family, std::span<const uint8_t> data, const IPAddr& dst, uint32_t scope_id) {
  std::shared_lock lk(mu_);
  return wire::SendTo(fd_, family, data, dst, scope_id);
}

void SocketAndCapture::Close() {
  {
    std::unique_lock lk(mu_);
    if (fd_ > 0) {
      CloseFD(fd_);
      fd_ = 0;
    }
  }
  if (capture_) capture_->Close();
}

}  // namespace lantix::collector::wire
