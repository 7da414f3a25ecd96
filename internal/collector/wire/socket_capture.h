// The send socket and the live capture that each packet I/O of the collectors holds.
#pragma once

#include <memory>
#include <shared_mutex>
#include <span>

#include "internal/base/error.h"
#include "internal/collector/wire/capture.h"
#include "internal/collector/wire/packetio_ip.h"

namespace lantix::collector::wire {

// Senders share the socket and Close takes it exclusively, so no send can reach a
// descriptor number that was closed and handed out again.
class SocketAndCapture {
 public:
  SocketAndCapture() = default;
  ~SocketAndCapture() { Close(); }
  SocketAndCapture(const SocketAndCapture&) = delete;
  SocketAndCapture& operator=(const SocketAndCapture&) = delete;

  // Takes the descriptor (closed with the rest).
  void SetSocket(int fd);
  void SetCapture(std::shared_ptr<Capture> capture) { capture_ = std::move(capture); }

  // One datagram on the socket (see SendTo in rawsock.h); fails once closed.
  Status SendTo(int family, std::span<const uint8_t> data, const IPAddr& dst, uint32_t scope_id = 0);
  // A source of the captured packets, decoded from the capture's link type.
  CaptureSource Source() const { return CaptureSource(capture_); }
  int LinkType() const { return capture_ ? capture_->LinkType() : 0; }
  // Closes the socket and the capture; safe to call more than once, and while another
  // thread sends or reads (those calls then fail).
  void Close();

 private:
  std::shared_mutex mu_;
  int fd_ = 0;
  std::shared_ptr<Capture> capture_;
};

}  // namespace lantix::collector::wire
