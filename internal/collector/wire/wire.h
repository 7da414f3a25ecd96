// The OSPF collectors' wire: sends to an address and reads captured frames. The
// host's packet I/O is the real one; tests put a scripted router behind another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/packetio_ip.h"
#include "internal/logging/logging.h"

namespace lantix::collector::wire {

class Wire {
 public:
  virtual ~Wire() = default;
  virtual Status Send(std::span<const uint8_t> packet, const IPAddr& dst) = 0;
  // The next captured frame; valid until the next call. Fails on a read time-out
  // and once the wire is closed.
  virtual Result<Packet> Next() = 0;
  virtual void Close() = 0;
};

using WireOpener =
    std::function<Result<std::unique_ptr<Wire>>(const std::string& iface, const IPAddr& local, const logging::Logger&)>;

}  // namespace lantix::collector::wire
