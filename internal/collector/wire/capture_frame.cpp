/*
 * Finds the IP header inside a captured frame and decodes it into a layer whose spans point into
 * the frame's own bytes. A Packet does this on the first call of an accessor: FindNetwork turns
 * the link type into an offset and an IP version, then DecodeIPv4 or DecodeIPv6 checks the lengths
 * and fills the layer. Success and failure are both cached in the Packet, so later calls only
 * read. Each refusal carries a DecodeIssue that says which check stopped it.
 */
#include "internal/collector/wire/capture_frame.h"

namespace lantix::collector::wire {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVLAN = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeQinQOld = 0x9100;
// A frame with three tags ends as kNotIP, because the type after the second tag is again a VLAN
// type.
constexpr int kMaxVLANTags = 2;

// Reads two bytes in network order without a bounds check; callers test the size first. Bytes 08
// 00 give 0x0800.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// kByVersion is for raw link types, which carry no protocol field; Decode then looks at the first
// nibble of the packet.
enum class Net { kNone, kV4, kV6, kByVersion };

// issue has a meaning only while net is kNone.
struct NetStart {
  Net net = Net::kNone;
  size_t offset = 0;
  DecodeIssue issue = DecodeIssue::kNone;
};

NetStart FromEtherType(uint16_t type, size_t offset) {
  if (type == kEtherTypeIPv4) return {Net::kV4, offset};
  if (type == kEtherTypeIPv6) return {Net::kV6, offset};
  return {Net::kNone, offset, DecodeIssue::kNotIP};
}

// Where the network layer starts in a frame of `link_type`, and which one it is.
NetStart FindNetwork(int link_type, std::span<const uint8_t> d) {
  switch (link_type) {
    case kLinkTypeEthernet: {
      // Two 6-byte addresses and the 2-byte type make 14 bytes.
      if (d.size() < 14) return {Net::kNone, 0, DecodeIssue::kTruncatedLink};
      size_t off = 12;
      uint16_t type = Be16(&d[off]);
      for (int tags = 0; (type == kEtherTypeVLAN || type == kEtherTypeQinQ ||
                          type == kEtherTypeQinQOld) && tags < kMaxVLANTags; ++tags) {
        // Each tag moves the type field 4 bytes on. It sits at 12 untagged, 16 after one tag and
        // 20 after two, so IP starts at 14, 18 or 22.
        off += 4;
        if (d.size() < off + 2) return {Net::kNone, 0, DecodeIssue::kTruncatedLink};
        type = Be16(&d[off]);
      }
      return FromEtherType(type, off + 2);
    }
    case kLinkTypeLinuxSLL:
      if (d.size() < 16) return {Net::kNone, 0, DecodeIssue::kTruncatedLink};
      // The cooked header holds its protocol field in the last two of 16 bytes; the second version
      // has it in the first two of 20.
      return FromEtherType(Be16(&d[14]), 16);
    case kLinkTypeLinuxSLL2:
      if (d.size() < 20) return {Net::kNone, 0, DecodeIssue::kTruncatedLink};
      return FromEtherType(Be16(&d[0]), 20);
    case kLinkTypeRaw:
    case kLinkTypeRawOpenBSD:
    case kLinkTypeRawFile:
      return {Net::kByVersion, 0};
    case kLinkTypeIPv4:
      return {Net::kV4, 0};
    case kLinkTypeIPv6:
      return {Net::kV6, 0};
    default:
      return {Net::kNone, 0, DecodeIssue::kUnknownLinkType};
  }
}

// Accepts null for callers that do not want the reason. The decoders use it in a comma expression,
// so one return both records the issue and yields nullopt.
void SetIssue(DecodeIssue* out, DecodeIssue issue) {
  if (out) *out = issue;
}

}  // namespace

const char* DecodeIssueName(DecodeIssue issue) {
  switch (issue) {
    case DecodeIssue::kNone: return "none";
    case DecodeIssue::kUnknownLinkType: return "unknown link type";
    case DecodeIssue::kTruncatedLink: return "truncated link-layer header";
    case DecodeIssue::kNotIP: return "not an IP packet";
    case DecodeIssue::kTruncatedIP: return "truncated IP packet";
    case DecodeIssue::kBadIPHeader: return "malformed IP header";
    case DecodeIssue::kBadIPv4Checksum: return "bad IPv4 header checksum";
  }
  return "unknown";
}

// Over a header that includes its stored checksum the result is 0 when the header is valid. To
// make a checksum, the field must be zero first.
uint16_t InternetChecksum(std::span<const uint8_t> data) {
  uint64_t sum = 0;
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around on empty input.
  for (; i + 1 < data.size(); i += 2) sum += Be16(&data[i]);
  // An odd last byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402,
  // and the result is 0xfbfd.
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// The order of the checks matters: each one makes the next read or subtraction valid, and the
// checksum runs only once the header is known to be complete.
std::optional<IPv4Layer> DecodeIPv4(std::span<const uint8_t> d, DecodeIssue* issue) {
  if (d.size() < 20) return SetIssue(issue, DecodeIssue::kTruncatedIP), std::nullopt;
  if ((d[0] >> 4) != 4) return SetIssue(issue, DecodeIssue::kBadIPHeader), std::nullopt;
  // The field counts 4-byte words, so 5 means 20 bytes and the largest value, 15, means 60.
  size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
  if (ihl < 20) return SetIssue(issue, DecodeIssue::kBadIPHeader), std::nullopt;
  if (d.size() < ihl) return SetIssue(issue, DecodeIssue::kTruncatedIP), std::nullopt;
  uint16_t total = Be16(&d[2]);
  // Also keeps total - ihl below from wrapping around when the payload is cut out.
  if (total < ihl) return SetIssue(issue, DecodeIssue::kBadIPHeader), std::nullopt;
  if (d.size() < total) return SetIssue(issue, DecodeIssue::kTruncatedIP), std::nullopt;
  // The kernel drops a datagram whose header does not verify before any socket sees
  // it; a capture sees it anyway, so the same check is made here.
  if (InternetChecksum(d.first(ihl)) != 0) {
    return SetIssue(issue, DecodeIssue::kBadIPv4Checksum), std::nullopt;
  }
  IPv4Layer l;
  l.tos = d[1];
  l.total_length = total;
  l.id = Be16(&d[4]);
  // Flags and offset share this word: 0x20b9 means more fragments and offset 185, which is byte
  // 1480.
  uint16_t frag = Be16(&d[6]);
  l.dont_fragment = (frag & 0x4000) != 0;
  l.more_fragments = (frag & 0x2000) != 0;
  l.fragment_offset = frag & 0x1fff;
  l.ttl = d[8];
  l.protocol = d[9];
  l.src = IPv4Addr(d.subspan(12, 4));
  l.dst = IPv4Addr(d.subspan(16, 4));
  l.header = d.first(ihl);
  l.payload = d.subspan(ihl, total - ihl);
  SetIssue(issue, DecodeIssue::kNone);
  return l;
}

// Only the fixed header is decoded. Extension headers stay at the front of the payload, and
// next_header names the first of them.
std::optional<IPv6Layer> DecodeIPv6(std::span<const uint8_t> d, DecodeIssue* issue) {
  if (d.size() < 40) return SetIssue(issue, DecodeIssue::kTruncatedIP), std::nullopt;
  if ((d[0] >> 4) != 6) return SetIssue(issue, DecodeIssue::kBadIPHeader), std::nullopt;
  uint16_t plen = Be16(&d[4]);
  // A payload length of 0 with a hop-by-hop header announces a jumbogram, which no
  // link here carries; it reads as an empty payload.
  if (d.size() < 40u + plen) return SetIssue(issue, DecodeIssue::kTruncatedIP), std::nullopt;
  IPv6Layer l;
  // Both fields straddle byte borders: 6c 01 02 03 gives traffic class 0xC0 and flow label
  // 0x10203.
  l.traffic_class = static_cast<uint8_t>(((d[0] & 0x0f) << 4) | (d[1] >> 4));
  l.flow_label = (static_cast<uint32_t>(d[1] & 0x0f) << 16) | Be16(&d[2]);
  l.next_header = d[6];
  l.hop_limit = d[7];
  // An IPv4-mapped source is the IPv4 address it stands for (see packetio_ip.h).
  l.src = Unmap(IPv6Addr(d.subspan(8, 16)));
  l.dst = Unmap(IPv6Addr(d.subspan(24, 16)));
  l.header = d.first(40);
  l.payload = d.subspan(40, plen);
  SetIssue(issue, DecodeIssue::kNone);
  return l;
}

// Writes mutable members from const accessors, so the first access to a Packet must not happen on
// two threads at once.
void Packet::Decode() const {
  // Set before any early return, so a frame that fails is not decoded again.
  decoded_ = true;
  NetStart start = FindNetwork(link_type_, data_);
  if (start.net == Net::kNone) {
    issue_ = start.issue;
    return;
  }
  // FindNetwork has checked that the frame reaches this offset; the rest may still be empty, which
  // the later size checks report as kTruncatedIP.
  std::span<const uint8_t> net = data_.subspan(start.offset);
  Net kind = start.net;
  if (kind == Net::kByVersion) {
    if (net.empty()) {
      issue_ = DecodeIssue::kTruncatedIP;
      return;
    }
    int version = net[0] >> 4;
    if (version == 4) {
      kind = Net::kV4;
    } else if (version == 6) {
      kind = Net::kV6;
    } else {
      issue_ = DecodeIssue::kNotIP;
      return;
    }
  }
  if (kind == Net::kV4) {
    v4_ = DecodeIPv4(net, &issue_);
  } else {
    v6_ = DecodeIPv6(net, &issue_);
  }
}

// The pointer leads into this Packet's own cache and must not outlive it.
const IPv4Layer* Packet::IPv4() const {
  if (!decoded_) Decode();
  return v4_ ? &*v4_ : nullptr;
}

const IPv6Layer* Packet::IPv6() const {
  if (!decoded_) Decode();
  return v6_ ? &*v6_ : nullptr;
}

DecodeIssue Packet::Issue() const {
  if (!decoded_) Decode();
  return issue_;
}

}  // namespace lantix::collector::wire
