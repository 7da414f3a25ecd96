// Shared checks of the OSPFv2 fuzz targets: a decoder refuses or accepts any input
// without reading out of bounds, and what it accepts survives an encode and a
// second decode unchanged.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/ospf/v2/auth.h"
#include "internal/ospf/v2/lsa.h"
#include "internal/ospf/v2/packet.h"

namespace ospfv2_fuzz {

using namespace lantix::ospf::v2;

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Encoding needs only the authentication type; the real authenticators live in a
// library the fuzz build does not link.
class NoAuth final : public Authenticator {
 public:
  uint16_t AuType() const override { return kAuTypeNull; }
  std::string_view Name() const override { return "none"; }
  lantix::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> p) override {
    return std::vector<uint8_t>(p.begin(), p.end());
  }
  lantix::Status Verify(std::span<const uint8_t>) override { return {}; }
};

// Decodes, re-encodes and decodes again: the second decode equals the first (the
// header apart, whose checksum and authentication fields are rewritten), and the
// encoding of the second equals the encoding of the first.
template <typename ParseFn>
void PacketRoundTrip(std::span<const uint8_t> in, ParseFn parse) {
  auto first = parse(in);
  if (!first) return;
  NoAuth auth;
  Check(first->Hdr.PacketLength <= in.size());
  std::vector<uint8_t> buf(first->Hdr.PacketLength + 64);
  auto n = first->Marshal(buf, first->Hdr.RouterID, first->Hdr.AreaID, auth);
  Check(n.has_value() && *n <= first->Hdr.PacketLength);
  Check(PacketChecksum(std::span(buf).first(*n)) == static_cast<uint16_t>((buf[12] << 8) | buf[13]));
  auto second = parse(std::span<const uint8_t>(buf).first(*n));
  Check(second.has_value());
  auto a = *first;
  auto b = *second;
  a.Hdr = b.Hdr = Header{};
  Check(a == b);
  std::vector<uint8_t> again(*n);
  auto m = second->Marshal(again, second->Hdr.RouterID, second->Hdr.AreaID, auth);
  Check(m.has_value() && *m == *n && std::equal(again.begin(), again.end(), buf.begin()));
  // Too small a buffer is an error, never an overrun.
  if (*n > 0) {
    std::vector<uint8_t> small(*n - 1);
    Check(!first->Marshal(small, 1, 2, auth).has_value());
  }
}

// Any LSA decoder: accepting an LSA means its length fits the bytes given.
template <typename ParseFn>
void LSADecode(std::span<const uint8_t> in, ParseFn parse) {
  auto r = parse(in);
  if (!r) return;
  Check(r->Header.Length >= kLSAHeaderLength && r->Header.Length <= in.size());
  (void)VerifyFletcherChecksum(in);
}

}  // namespace ospfv2_fuzz
