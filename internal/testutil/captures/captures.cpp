/*
 * Reads whole pcap files into frames and strips the link and network headers off one frame at a
 * time until an OSPF packet or an IS-IS PDU is left. Link picks a header parser by link type and
 * yields a classified body; from there OSPF goes through the IPv4 or IPv6 parser, IS-IS through
 * the LLC header check. Each step narrows a span over the frame's own bytes, so results copy the
 * addresses but only point at the payload, and the frame has to outlive them. Lengths are checked
 * before the bytes they cover are read, and failures come back as Result errors.
 */
#include "internal/testutil/captures/captures.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/testutil/testutil.h"

namespace lantix::testutil::captures {
namespace {

using Bytes = std::span<const uint8_t>;

// Big-endian read of two bytes: 0x86 0xDD gives 0x86DD. The span index is unchecked, so callers
// test the size first.
uint16_t Be16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
// Ethernet steps over these three tag types, 4 bytes at a time, to reach the type of the payload.
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr uint16_t kSLLProtocolLLC = 0x0004;  // 802.2 LLC frame in a cooked capture
constexpr uint8_t kISISDiscriminator = 0x83;

// What the link layer of a frame carries.
struct LinkPayload {
  enum Kind { kIPv4, kIPv6, kLLC, kOther } kind = kOther;
  // Stays 0 for 802.3 frames, whose field holds a length. Only error messages read it.
  uint16_t ethertype = 0;
  std::array<uint8_t, 6> source_mac{};
  std::array<uint8_t, 6> destination_mac{};
  Bytes body;
};

// An unknown type is no error here: it becomes kOther and the caller decides. The MAC addresses
// are left zero for the caller to fill in.
LinkPayload FromEthertype(uint16_t type, Bytes body) {
  LinkPayload p;
  p.ethertype = type;
  p.body = body;
  p.kind = type == kEtherIPv4 ? LinkPayload::kIPv4
           : type == kEtherIPv6 ? LinkPayload::kIPv6
                                : LinkPayload::kOther;
  return p;
}

Result<LinkPayload> Ethernet(Bytes data) {
  if (data.size() < 14) {
    return Fail(Code::kInvalid,
                fmt::format("frame too short for Ethernet header: need 14, have {}", data.size()));
  }
  size_t at = 12;
  uint16_t type = Be16(data, at);
  // The current type field sits at `at`. A tag adds 2 bytes of tag data and the next 2-byte type,
  // so the frame must reach at + 6: 18 bytes for the first tag, 22 for a second.
  while (type == kEtherVLAN || type == kEtherQinQ || type == kEtherQinQOld) {
    if (data.size() < at + 6) {
      return Fail(Code::kInvalid,
                  fmt::format("frame too short for VLAN tag: need {}, have {}", at + 6, data.size()));
    }
    at += 4;
    type = Be16(data, at);
  }
  at += 2;
  LinkPayload p;
  // Up to 1500 the field is a length, from 0x0600 (1536) a type; 1501 to 1535 are neither and are
  // refused.
  if (type <= 1500) {
    // 802.3: the field is the length of the LLC frame; what follows it is padding.
    if (data.size() - at < type) {
      return Fail(Code::kInvalid,
                  fmt::format("802.3 length {} exceeds the {} bytes captured", type, data.size() - at));
    }
    p.kind = LinkPayload::kLLC;
    p.body = data.subspan(at, type);
  } else if (type < 0x0600) {
    return Fail(Code::kInvalid, fmt::format("invalid Ethernet type/length field 0x{:04x}", type));
  } else {
    p = FromEthertype(type, data.subspan(at));
  }
  // Has to follow the branches above: assigning the result of FromEthertype replaces all of p,
  // which would wipe addresses set earlier.
  std::copy_n(data.begin(), 6, p.destination_mac.begin());
  std::copy_n(data.begin() + 6, 6, p.source_mac.begin());
  return p;
}

// Linux cooked captures: protocol, then (first version) or before (second version) the
// link-layer address of the sender.
Result<LinkPayload> Cooked(Bytes data, bool v2) {
  const size_t header = v2 ? 20 : 16;
  if (data.size() < header) {
    return Fail(Code::kInvalid, fmt::format("frame too short for Linux cooked header: need {}, have {}",
                                            header, data.size()));
  }
  const uint16_t protocol = v2 ? Be16(data, 0) : Be16(data, 14);
  const size_t addr_len = v2 ? data[11] : Be16(data, 4);
  const size_t addr_at = v2 ? 12 : 6;
  LinkPayload p;
  if (protocol == kSLLProtocolLLC) {
    p.kind = LinkPayload::kLLC;
    p.ethertype = protocol;
    // The cooked header has no length for the LLC frame, so the body runs to the end of the
    // captured data.
    p.body = data.subspan(header);
  } else {
    p = FromEthertype(protocol, data.subspan(header));
  }
  // Other address lengths leave source_mac zero. The 6 bytes lie inside the header checked above:
  // they end at 12 of 16, or at 18 of 20.
  if (addr_len == 6) std::copy_n(data.begin() + addr_at, 6, p.source_mac.begin());
  return p;
}

Result<LinkPayload> Raw(Bytes data) {
  if (data.empty()) return Fail(Code::kInvalid, "empty raw IP frame");
  // Nothing announces the protocol in a raw capture, so the version nibble of the IP header
  // decides.
  switch (data[0] >> 4) {
    case 4: return FromEthertype(kEtherIPv4, data);
    case 6: return FromEthertype(kEtherIPv6, data);
    default: return Fail(Code::kInvalid, fmt::format("raw frame with IP version {}", data[0] >> 4));
  }
}

Result<LinkPayload> Link(const Frame& frame) {
  Bytes data(frame.data);
  switch (frame.link_type) {
    case kLinkEthernet: return Ethernet(data);
    case kLinkLinuxSLL: return Cooked(data, false);
    case kLinkLinuxSLL2: return Cooked(data, true);
    case kLinkRaw: return Raw(data);
    default: return Fail(Code::kInvalid, fmt::format("unsupported link type {}", frame.link_type));
  }
}

Result<OSPFPacket> FromIPv4(Bytes ip) {
  if (ip.size() < 20) {
    return Fail(Code::kInvalid, fmt::format("packet too short for IPv4 header: need 20, have {}", ip.size()));
  }
  if (ip[0] >> 4 != 4) return Fail(Code::kInvalid, fmt::format("IPv4 header with version {}", ip[0] >> 4));
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, a header without options.
  const size_t header = (ip[0] & 0x0F) * 4u;
  const size_t total = Be16(ip, 2);
  if (header < 20 || header > ip.size()) {
    return Fail(Code::kInvalid, fmt::format("invalid IPv4 header length {} ({} bytes captured)", header, ip.size()));
  }
  // Also keeps total - header below from wrapping around.
  if (total < header || total > ip.size()) {
    return Fail(Code::kInvalid,
                fmt::format("IPv4 total length {} does not fit header {} and {} bytes captured", total,
                            header, ip.size()));
  }
  // Tested before the fragment check, so a fragment of another protocol is kNotFound and not
  // kInvalid.
  if (ip[9] != kIPProtocolOSPF) {
    return Fail(Code::kNotFound, fmt::format("IPv4 protocol {} is not OSPF", ip[9]));
  }
  // The mask covers the more-fragments bit (0x2000) and the 13-bit offset, but not don't-fragment
  // (0x4000), which whole packets may carry.
  if ((Be16(ip, 6) & 0x3FFF) != 0) {
    return Fail(Code::kInvalid, "OSPF packet is an IPv4 fragment");
  }
  OSPFPacket p;
  p.source.version = p.destination.version = 4;
  std::copy_n(ip.begin() + 12, 4, p.source.bytes.begin());
  std::copy_n(ip.begin() + 16, 4, p.destination.bytes.begin());
  p.ttl = ip[8];
  // Cut by the total length, not by the capture: with total 28 and 20 bytes of Ethernet padding
  // behind it, the payload is 8 bytes.
  p.payload = ip.subspan(header, total - header);
  return p;
}

Result<OSPFPacket> FromIPv6(Bytes ip) {
  if (ip.size() < 40) {
    return Fail(Code::kInvalid, fmt::format("packet too short for IPv6 header: need 40, have {}", ip.size()));
  }
  if (ip[0] >> 4 != 6) return Fail(Code::kInvalid, fmt::format("IPv6 header with version {}", ip[0] >> 4));
  const size_t length = Be16(ip, 4);
  if (length == 0) return Fail(Code::kInvalid, "IPv6 jumbo payloads are not supported");
  // The length field leaves out the fixed 40-byte header but includes extension headers.
  if (length > ip.size() - 40) {
    return Fail(Code::kInvalid,
                fmt::format("IPv6 payload length {} exceeds the {} bytes captured", length, ip.size() - 40));
  }
  Bytes rest = ip.subspan(40, length);
  uint8_t next = ip[6];
  // Extension headers that may stand before an upper-layer header.
  while (next == 0 || next == 43 || next == 60 || next == 51) {
    if (rest.size() < 2) return Fail(Code::kInvalid, fmt::format("truncated IPv6 extension header {}", next));
    // The authentication header (51) counts 4-byte words less 2, the others 8-byte units less 1: a
    // length byte of 0 means 8 bytes for both. As ext is at least 8, each round shortens rest and
    // the loop ends.
    const size_t ext = next == 51 ? (rest[1] + 2u) * 4u : (rest[1] + 1u) * 8u;
    if (ext > rest.size()) {
      return Fail(Code::kInvalid, fmt::format("IPv6 extension header {} of {} bytes exceeds the {} left",
                                              next, ext, rest.size()));
    }
    // Read before rest moves on, since the next header's number is stored in the header being
    // skipped.
    next = rest[0];
    rest = rest.subspan(ext);
  }
  if (next == 44) return Fail(Code::kInvalid, "OSPF packet is an IPv6 fragment");
  if (next != kIPProtocolOSPF) {
    return Fail(Code::kNotFound, fmt::format("IPv6 next header {} is not OSPF", next));
  }
  OSPFPacket p;
  p.source.version = p.destination.version = 6;
  std::copy_n(ip.begin() + 8, 16, p.source.bytes.begin());
  std::copy_n(ip.begin() + 24, 16, p.destination.bytes.begin());
  p.ttl = ip[7];
  p.payload = rest;
  return p;
}

}  // namespace

uint32_t IPAddress::V4() const {
  if (version != 4) return 0;
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string IPAddress::String() const {
  // Zeroed, so an address with any other version gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (version == 4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else if (version == 6) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

Result<std::vector<Frame>> ReadPcap(const std::string& path) {
  std::error_code ec;
  // Tells a missing file (kNotFound) from one libpcap can't open (kInvalid). With ec the call
  // reports errors without throwing.
  if (!std::filesystem::exists(path, ec)) {
    return Fail(Code::kNotFound, fmt::format("open capture {}: no such file", path));
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  // Closes the capture on every return below. Nanosecond precision makes libpcap scale microsecond
  // files up, so both kinds of file give the same unit.
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf),
      &pcap_close);
  if (!handle) return Fail(Code::kInvalid, fmt::format("open capture {}: {}", path, errbuf));

  int link_type = pcap_datalink(handle.get());
  // libpcap hands raw IP captures over under platform-dependent values.
  if (link_type == DLT_RAW || link_type == DLT_IPV4 || link_type == DLT_IPV6) link_type = kLinkRaw;

  std::vector<Frame> frames;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    const int rc = pcap_next_ex(handle.get(), &header, &bytes);
    if (rc == PCAP_ERROR_BREAK) break;  // end of file
    // A damaged record fails the whole read; frames gathered so far are dropped and only their
    // number is reported.
    if (rc != 1) {
      return Fail(Code::kInvalid, fmt::format("read capture {} after {} frames: {}", path, frames.size(),
                                              pcap_geterr(handle.get())));
    }
    Frame f;
    // With nanosecond precision the microsecond field carries nanoseconds.
    f.timestamp = Time(std::chrono::seconds(header->ts.tv_sec) + std::chrono::nanoseconds(header->ts.tv_usec));
    f.link_type = link_type;
    f.original_length = header->len;
    // Copied because libpcap may reuse its buffer on the next read. caplen counts the bytes
    // present, len those on the wire.
    f.data.assign(bytes, bytes + header->caplen);
    frames.push_back(std::move(f));
  }
  return frames;
}

Result<OSPFPacket> OSPFPayload(const Frame& frame) {
  auto link = Link(frame);
  if (!link) return Fail(link.error());
  switch (link->kind) {
    // The body points into frame.data and not into link, so the payload stays valid after link is
    // gone.
    case LinkPayload::kIPv4: return FromIPv4(link->body);
    case LinkPayload::kIPv6: return FromIPv6(link->body);
    case LinkPayload::kLLC: return Fail(Code::kNotFound, "802.2 LLC frame is not OSPF");
    default: return Fail(Code::kNotFound, fmt::format("ethertype 0x{:04x} is not IP", link->ethertype));
  }
}

Result<ISISPDU> ISISPayload(const Frame& frame) {
  auto link = Link(frame);
  if (!link) return Fail(link.error());
  if (link->kind != LinkPayload::kLLC) {
    return Fail(Code::kNotFound, fmt::format("ethertype 0x{:04x} frame is not IS-IS", link->ethertype));
  }
  Bytes llc = link->body;
  if (llc.size() < 3) {
    return Fail(Code::kInvalid, fmt::format("frame too short for LLC header: need 3, have {}", llc.size()));
  }
  if (llc[0] != 0xFE || llc[1] != 0xFE || llc[2] != 0x03) {
    return Fail(Code::kNotFound,
                fmt::format("LLC header {:02x} {:02x} {:02x} is not OSI", llc[0], llc[1], llc[2]));
  }
  // Separate from the check for 3 bytes, so a short frame with another LLC header is still
  // kNotFound.
  if (llc.size() < 4) return Fail(Code::kInvalid, "OSI frame ends after its LLC header");
  if (llc[3] != kISISDiscriminator) {
    // ES-IS (0x82) and CLNP (0x81) share the OSI SAP.
    return Fail(Code::kNotFound, fmt::format("OSI protocol discriminator 0x{:02x} is not IS-IS", llc[3]));
  }
  ISISPDU p;
  p.source_mac = link->source_mac;
  p.destination_mac = link->destination_mac;
  // Skips the LLC header but keeps the discriminator as byte 0 of the PDU.
  p.pdu = llc.subspan(3);
  return p;
}

// Only joins the path; a missing file shows up when it is opened.
std::string FrrFixture(const std::string& name) { return SourceDir() + "/testdata/frr/" + name; }

}  // namespace lantix::testutil::captures
