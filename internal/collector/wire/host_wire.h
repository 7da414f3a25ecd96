// The host's wire for the OSPF collectors: a packet I/O of either IP version (raw
// socket and live capture on one interface) behind the Wire interface.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "internal/base/error.h"
#include "internal/collector/wire/capture.h"
#include "internal/collector/wire/wire.h"

namespace lantix::collector::wire {

template <class PacketIO>
class HostWire final : public Wire {
 public:
  explicit HostWire(std::unique_ptr<PacketIO> pio) : pio_(std::move(pio)), source_(pio_->PacketSource()) {}
  Status Send(std::span<const uint8_t> packet, const IPAddr& dst) override { return pio_->Send(packet, dst); }
  Result<Packet> Next() override { return source_.Next(); }
  void Close() override { pio_->Close(); }

 private:
  std::unique_ptr<PacketIO> pio_;
  CaptureSource source_;
};

// The opened packet I/O as a wire, or its error.
template <class PacketIO>
Result<std::unique_ptr<Wire>> AsWire(Result<std::unique_ptr<PacketIO>> pio) {
  if (!pio) return Fail(pio.error());
  return std::unique_ptr<Wire>(std::make_unique<HostWire<PacketIO>>(std::move(*pio)));
}

}  // namespace lantix::collector::wire
