// A user-space GRE endpoint (RFC 2784: a 4-byte header, no key, checksum or
// sequence number) for tests on kernels that have no GRE link kind.
//
// Mode kIP bridges a TUN device to the underlay: every IPv4 or IPv6 packet read from
// the TUN goes out as GRE with protocol type 0x0800 or 0x86DD, and the payload of every
// GRE packet of those types from the remote end is written to the TUN.
//
// Mode kISISLLC bridges a TAP device: an Ethernet frame read from the TAP that carries
// 802.2 LLC with DSAP/SSAP 0xFE (IS-IS) goes out as GRE protocol type 0x00FE without
// its Ethernet and LLC headers; a GRE 0x00FE payload is written to the TAP inside an
// 802.3 frame to AllISs (09:00:2b:00:00:05) with an LLC header, so that a routing
// daemon on the TAP sees an ordinary point-to-point Ethernet circuit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace lantix::greendpoint {

inline constexpr uint16_t kGREProtoIPv4 = 0x0800;
inline constexpr uint16_t kGREProtoIPv6 = 0x86DD;
inline constexpr uint16_t kGREProtoISIS = 0x00FE;
inline constexpr size_t kGREHeaderSize = 4;
inline constexpr size_t kLLCHeaderSize = 3;
inline constexpr size_t kEthHeaderSize = 14;
inline constexpr std::array<uint8_t, 6> kAllISs = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x05};
// The source address of the frames written to the TAP (locally administered).
inline constexpr std::array<uint8_t, 6> kPeerMAC = {0x02, 0x00, 0x5e, 0x47, 0x00, 0x01};
// The text of the line logged when the device is configured and traffic flows.
inline constexpr const char* kReadyText = "gre endpoint ready";

enum class Mode { kIP, kISISLLC };

// A GRE packet of protocol type `proto` around `payload`.
std::vector<uint8_t> EncapGRE(uint16_t proto, std::span<const uint8_t> payload);

struct GREPacket {
  uint16_t proto = 0;
  std::span<const uint8_t> payload;
};
// The protocol type and payload of a GRE packet; nothing when it is shorter than the
// header, is not version 0, or carries checksum, key, sequence or routing fields
// (this endpoint never negotiates them, so such packets are not for it).
std::optional<GREPacket> DecapGRE(std::span<const uint8_t> packet);

// The GRE protocol type for an IP packet read from a TUN: by its version nibble.
std::optional<uint16_t> IPProtoOf(std::span<const uint8_t> packet);

// The IS-IS PDU of an 802.3 frame with an LLC header FE FE 03, trimmed to the length
// field (a short frame arrives padded); nothing for any other frame.
std::optional<std::span<const uint8_t>> ISISFromFrame(std::span<const uint8_t> frame);

// An 802.3 frame from `src` to AllISs carrying `pdu` behind the LLC header, padded to
// the Ethernet minimum; nothing when the PDU does not fit an 802.3 length field.
std::optional<std::vector<uint8_t>> FrameForISIS(std::span<const uint8_t> pdu,
                                                 const std::array<uint8_t, 6>& src);

struct Options {
  Mode mode = Mode::kIP;
  std::string name;
  std::string local;   // underlay IPv4 address
  std::string remote;  // underlay IPv4 address
  int mtu = 1476;
  std::vector<std::string> addresses;  // CIDR, put on the device
};

// Parses the command line of lantix-gre-endpoint (argv[0] skipped).
Result<Options> ParseArgs(std::span<char* const> args);

// Counters of one endpoint, read after Run returns.
struct Counters {
  uint64_t to_underlay = 0;
  uint64_t from_underlay = 0;
  uint64_t dropped = 0;  // not ours, not decodable, or the wrong protocol type
};

// Creates the device, configures its MTU and addresses and sets it up (through the
// `ip` program, given every argument separately), opens the raw socket bound to the
// local address, calls `ready` once, and forwards until `stop` is requested.
Result<Counters> Run(const Options& opts, std::stop_token stop, void (*ready)(const Options&));

}  // namespace lantix::greendpoint
