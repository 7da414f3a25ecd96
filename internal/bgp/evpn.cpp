/*
 * Decodes EVPN routes and SRv6 service TLVs from BGP bytes, and combines the two into a route's
 * service SID. AppendEVPNRoutes cuts the NLRI into type, length and body and passes a body to the
 * parser of its type, which must check the size before it loads from raw pointers.
 * ParseSRv6Services runs walkServiceTLVs inside itself, one walk per nesting level, and an error
 * at any level ends the whole parse. ResolveEVPNServiceSID then takes one of those services with
 * the type, tag and raw 24-bit label of a route; pairing them is up to the caller.
 */
#include "internal/bgp/evpn.h"

#include <fmt/format.h>

#include <cstring>

#include "internal/base/bytes.h"

namespace lantix::bgp {

namespace {
Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }
std::unexpected<Error> Bad(std::string msg) { return Fail(Invalid(std::move(msg))); }

// The originating router's address of route types 3 and 4 at `at`.
Status OriginatingIP(EVPNRoute& r, std::span<const uint8_t> b, size_t at) {
  // The length byte sits just in front of the address, so a caller must have checked that b holds
  // at least `at` bytes. Type 3 passes 13 (8 RD + 4 tag + 1 length), type 4 passes 19 (8 RD + 10
  // ESI + 1 length).
  const uint8_t len = b[at - 1];
  r.IPLen = len;
  if (len == 32) {
    if (b.size() < at + 4) return Bad("IPv4 originating address truncated");
    std::memcpy(r.IP.data(), b.data() + at, 4);
  } else if (len == 128) {
    if (b.size() < at + 16) return Bad("IPv6 originating address truncated");
    std::memcpy(r.IP.data(), b.data() + at, 16);
    r.IsIPv6 = true;
  } else {
    return Bad(fmt::format("originating IP length {} bits, must be 32 or 128", len));
  }
  return Ok();
}

}  // namespace

Status EVPNRoute::parseEthernetAD(std::span<const uint8_t> b) {
  // The fixed layout is 8 RD + 10 ESI + 4 tag + 3 label = 25 bytes; bytes beyond that are ignored.
  if (b.size() < 25) return Bad(fmt::format("body {} bytes, need 25", b.size()));
  std::memcpy(RD.data(), b.data(), 8);
  std::memcpy(ESI.data(), b.data() + 8, 10);
  EthernetTag = Load32(b.data() + 18);
  Labels[0] = Load24(b.data() + 22);
  return Ok();
}

Status EVPNRoute::parseMACIP(std::span<const uint8_t> b) {
  // 33 bytes is the form without an IP address and with one label, which covers the fixed fields
  // read up to offset 29. Longer forms are checked again below.
  if (b.size() < 33) return Bad(fmt::format("body {} bytes, need >= 33", b.size()));
  std::memcpy(RD.data(), b.data(), 8);
  std::memcpy(ESI.data(), b.data() + 8, 10);
  EthernetTag = Load32(b.data() + 18);
  MACLen = b[22];
  if (MACLen != 48) return Bad(fmt::format("MAC length {} bits, RFC 7432 requires 48", MACLen));
  std::memcpy(MAC.data(), b.data() + 23, 6);
  IPLen = b[29];
  // p is the offset of the first label: 30 without an address, 34 after IPv4, 46 after IPv6.
  size_t p = 30;
  if (IPLen == 32) {
    if (b.size() < 34) return Bad("IPv4 address truncated");
    std::memcpy(IP.data(), b.data() + 30, 4);
    p += 4;
  } else if (IPLen == 128) {
    if (b.size() < 46) return Bad("IPv6 address truncated");
    std::memcpy(IP.data(), b.data() + 30, 16);
    IsIPv6 = true;
    p += 16;
  } else if (IPLen != 0) {
    return Bad(fmt::format("IP length {} bits, must be 0, 32 or 128", IPLen));
  }
  // The check for 33 bytes is not enough once an address is there: with IPv4 the label ends at 37.
  if (b.size() < p + 3) return Bad("label truncated");
  Labels[0] = Load24(b.data() + p);
  p += 3;
  // The second label is optional, and only the remaining size tells whether it is there. One or
  // two leftover bytes are ignored.
  if (b.size() >= p + 3) {
    Labels[1] = Load24(b.data() + p);
    Label2Present = true;
  }
  return Ok();
}

Status EVPNRoute::parseIMET(std::span<const uint8_t> b) {
  if (b.size() < 13) return Bad(fmt::format("body {} bytes, need >= 13", b.size()));
  std::memcpy(RD.data(), b.data(), 8);
  EthernetTag = Load32(b.data() + 8);
  return OriginatingIP(*this, b, 13);
}

Status EVPNRoute::parseEthernetSegment(std::span<const uint8_t> b) {
  if (b.size() < 19) return Bad(fmt::format("body {} bytes, need >= 19", b.size()));
  std::memcpy(RD.data(), b.data(), 8);
  std::memcpy(ESI.data(), b.data() + 8, 10);
  return OriginatingIP(*this, b, 19);
}

Status EVPNRoute::parseIPPrefix(std::span<const uint8_t> b) {
  // The body size is the only sign of the address family, as the prefix and gateway fields have
  // its full width: 23 + 2 * 4 + 3 = 34 and 23 + 2 * 16 + 3 = 58.
  if (b.size() != 34 && b.size() != 58) {
    return Bad(fmt::format("body {} bytes, must be 34 (IPv4) or 58 (IPv6)", b.size()));
  }
  const bool v6 = b.size() == 58;
  const size_t w = v6 ? 16 : 4;
  std::memcpy(RD.data(), b.data(), 8);
  std::memcpy(ESI.data(), b.data() + 8, 10);
  EthernetTag = Load32(b.data() + 18);
  IPLen = b[22];
  const unsigned max = v6 ? 128 : 32;
  if (IPLen > max) return Bad(fmt::format("prefix length {} exceeds maximum {}", IPLen, max));
  std::memcpy(IP.data(), b.data() + 23, w);
  IsIPv6 = v6;
  // The gateway address is stepped over and not stored, so the label is read at 31 for IPv4 and at
  // 55 for IPv6.
  Labels[0] = Load24(b.data() + 23 + 2 * w);
  return Ok();
}

// Routes decoded before a fault stay in out when this fails; ParseEVPNRoutes hides that by
// returning the error alone.
Status AppendEVPNRoutes(std::span<const uint8_t> d, std::vector<EVPNRoute>& out) {
  Reader r(d);
  while (!r.Empty()) {
    const size_t p = r.Offset();
    if (!r.Has(2)) return Bad(fmt::format("EVPN NLRI header truncated at offset {}", p));
    const uint8_t t = *r.U8();
    const size_t b = *r.U8();
    auto body = r.Bytes(b);
    if (!body) {
      return Bad(fmt::format("EVPN route type {} body truncated: need {} bytes at offset {}, have {}", t, b, p + 2,
                             r.Remaining()));
    }
    // The body is already consumed here, so the loop goes on at the next route. This filter also
    // means that the default branch below sees type 5 only.
    if (t < 1 || t > 5) continue;  // other route types are skipped
    // A fresh route each time keeps fields that a type does not carry at zero.
    EVPNRoute route;
    route.RouteType = t;
    Status st;
    switch (t) {
      case 1: st = route.parseEthernetAD(*body); break;
      case 2: st = route.parseMACIP(*body); break;
      case 3: st = route.parseIMET(*body); break;
      case 4: st = route.parseEthernetSegment(*body); break;
      default: st = route.parseIPPrefix(*body); break;
    }
    if (!st) return FailWrap(st.error(), fmt::format("EVPN route type {}", t));
    out.push_back(route);
  }
  return Ok();
}

Result<std::vector<EVPNRoute>> ParseEVPNRoutes(std::span<const uint8_t> nlri) {
  std::vector<EVPNRoute> out;
  if (auto st = AppendEVPNRoutes(nlri, out); !st) return Fail(st.error());
  return out;
}

Status walkServiceTLVs(std::span<const uint8_t> d,
                       const std::function<Status(uint8_t, std::span<const uint8_t>)>& visit) {
  Reader r(d);
  while (!r.Empty()) {
    // One or two bytes left at the end are an error, not padding.
    if (!r.Has(3)) return Bad("short SRv6 service TLV header");
    const uint8_t t = *r.U8();
    const size_t l = *r.U16();
    auto value = r.Bytes(l);
    if (!value) return Bad("truncated SRv6 service TLV");
    if (auto st = visit(t, *value); !st) return st;
  }
  return Ok();
}

Result<std::vector<SRv6Service>> ParseSRv6Services(std::span<const uint8_t> value) {
  std::vector<SRv6Service> out;
  // The levels are service TLV (5 or 6), SID information (1) and SID structure (1). Other types
  // are stepped over at each level, and a service with several SID informations gives several
  // entries.
  auto st = walkServiceTLVs(value, [&](uint8_t type, std::span<const uint8_t> v) -> Status {
    if (type != 5 && type != 6) return Ok();
    if (v.empty()) return Bad("short SRv6 service value");
    // One byte stands in front of the sub-TLVs and is not looked at.
    return walkServiceTLVs(v.subspan(1), [&](uint8_t sub, std::span<const uint8_t> sv) -> Status {
      if (sub != 1) return Ok();
      // 21 bytes come before the nested TLVs: 1 unread, 16 SID, 1 flags, 2 behavior, 1 unread.
      if (sv.size() < 21) return Bad("short SRv6 SID information");
      SRv6Service svc;
      svc.Type = type;
      std::memcpy(svc.BaseSID.data(), sv.data() + 1, 16);
      svc.Flags = sv[17];
      svc.Behavior = Load16(sv.data() + 18);
      auto inner = walkServiceTLVs(sv.subspan(21), [&](uint8_t ss, std::span<const uint8_t> x) -> Status {
        if (ss != 1) return Ok();
        if (x.size() != 6 || svc.Structure) return Bad("invalid or duplicate SRv6 service structure");
        SRv6ServiceStructure s{x[0], x[1], x[2], x[3], x[4], x[5]};
        // The bytes are added as wider integers, so 64 + 64 + 64 + 16 gives 208 and is refused
        // instead of wrapping.
        const unsigned sum = s.LocatorBlock + s.LocatorNode + s.Function + s.Argument;
        if (sum > 128 || s.TranspositionLength + s.TranspositionOffset > sum ||
            (s.TranspositionLength == 0 && s.TranspositionOffset != 0)) {
          return Bad("invalid SRv6 service structure bounds");
        }
        svc.Structure = s;
        return Ok();
      });
      // The error has to leave here, or the service would be added with its structure missing.
      if (!inner) return inner;
      out.push_back(svc);
      return Ok();
    });
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::array<uint8_t, 16>> ResolveEVPNServiceSID(const SRv6Service& svc, uint8_t route_type,
                                                      uint32_t ethernet_tag, uint32_t label) {
  static constexpr std::array<uint8_t, 16> kZero{};
  // An all-zero or multicast address cannot name a service.
  if (svc.BaseSID == kZero || svc.BaseSID[0] == 0xFF) return Bad("invalid service SID");
  if (route_type == 1 && ethernet_tag == 0xFFFFFFFF) return Bad("ESI argument composition not modeled");
  if (!svc.Structure) return svc.BaseSID;
  const auto& s = *svc.Structure;
  if (s.Argument != 0) return Bad("service SID argument semantics not modeled");
  // Nothing has to be moved in from the label, so the route type does not matter yet: type 3
  // passes here but is refused below.
  if (s.TranspositionLength == 0) return svc.BaseSID;
  if (route_type != 1 && route_type != 2 && route_type != 5) {
    return Bad(fmt::format("transposition unavailable for route type {}", route_type));
  }
  const unsigned lb = s.LocatorBlock, ln = s.LocatorNode, f = s.Function, tl = s.TranspositionLength,
                 to = s.TranspositionOffset;
  // The moved bits must lie wholly inside the function, behind block and node. With 32/16/16 and
  // 16 moved bits, 48 is the only offset that passes. The bound of 128 keeps the byte index below
  // inside the array, also for a service that was not built by ParseSRv6Services.
  if (tl > 24 || f < tl || to < lb + ln || to + tl > lb + ln + f || to + tl > 128 || label > 0xFFFFFF) {
    return Bad("invalid EVPN function transposition");
  }
  std::array<uint8_t, 16> sid = svc.BaseSID;
  for (unsigned i = 0; i < tl; ++i) {
    const unsigned bit = to + i;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if (sid[bit / 8] & mask) return Bad("transposed base SID bits must be zero");
    // Bits are taken from the top of the 24-bit label. With length 16 and offset 48, label
    // 0x123400 puts 0x1234 into bytes 6 and 7, and its low 8 bits are not used.
    if ((label >> (23 - i)) & 1) sid[bit / 8] |= mask;
  }
  return sid;
}

}  // namespace lantix::bgp
