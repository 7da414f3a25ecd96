// Live packet capture with libpcap: one handle per interface, read by packet sources
// that hand out decoded Packets, closable from another thread while a read waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/collector/wire/capture_frame.h"

typedef struct pcap pcap_t;

namespace lantix::collector::wire {

inline constexpr int kCaptureSnapLength = 65535;
inline constexpr bool kCapturePromiscuous = true;
inline constexpr std::chrono::milliseconds kCaptureReadTimeout{500};

class Capture {
 public:
  // Opens a live capture on `iface` with snap length 65535, promiscuous mode and a
  // read time-out of 500 ms. Errors: "pcap open <iface>: <cause> (need root or
  // CAP_NET_RAW)", kPermissionDenied without the privilege, kNotFound for an
  // unknown interface.
  static Result<std::shared_ptr<Capture>> OpenLive(const std::string& iface);

  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The data-link type of the handle (kLinkTypeEthernet, ...).
  int LinkType() const { return link_type_; }
  const std::string& Interface() const { return iface_; }

  // Compiles and sets a BPF filter; on failure "set BPF filter "<text>": <cause>".
  Status SetFilter(const std::string& text);

  // Closes the handle. A read waiting in another thread returns at once with an
  // error; later reads fail. Safe to call more than once and from any thread.
  void Close();
  bool Closed() const;

 private:
  friend class CaptureSource;
  Capture(pcap_t* handle, std::string iface, int select_fd, int wake_fd);

  std::string iface_;
  int link_type_ = 0;
  // read_mu_ is held by a read for its whole call (at most the read time-out);
  // close_mu_ serialises Close. The handle is cleared only under both.
  mutable std::mutex read_mu_;
  std::mutex close_mu_;
  pcap_t* handle_ = nullptr;
  // The handle is non-blocking and reads wait in poll() on its descriptor, so that a
  // read ends after the read time-out even when nothing arrives (the kernel's ring
  // buffer alone would wait for the first packet) and Close can wake it through
  // wake_fd_.
  int select_fd_ = -1;
  int wake_fd_ = -1;
};

// Reads packets from a capture. Each source owns one frame buffer: the Packet that
// Next returns points into it and stays valid until the next call to Next.
class CaptureSource {
 public:
  explicit CaptureSource(std::shared_ptr<Capture> capture);

  // The next frame. Errors: kDeadlineExceeded when nothing arrived within the read
  // time-out, kUnavailable once the capture is closed or when it fails.
  Result<Packet> Next();

  int LinkType() const { return capture_ ? capture_->LinkType() : 0; }

 private:
  std::shared_ptr<Capture> capture_;
  std::vector<uint8_t> buffer_;
};

}  // namespace lantix::collector::wire
