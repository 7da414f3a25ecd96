/*
 * Parses the bodies of BGP OPEN and NOTIFICATION messages and builds a complete OPEN to send.
 * ParseOpen checks the fixed fields, finds the end of the optional parameters and passes each
 * capability parameter to parseCapabilities, which appends to the message. The parsers expect the
 * 19-byte message header to be gone already, while SerializeOpen writes it.
 */
#include "internal/bgp/open.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/bytes.h"

namespace lantix::bgp {

namespace {
Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }
}  // namespace

Status OpenMessage::parseCapabilities(std::span<const uint8_t> v) {
  Reader r(v);
  while (r.Has(2)) {
    const uint8_t code = *r.U8();
    const size_t n = *r.U8();
    const size_t at = r.Offset();
    auto val = r.Bytes(n);
    if (!val) return Fail(Invalid(fmt::format("capability {} truncated at offset {}", code, at)));
    // Each capability is kept raw, whether or not the switch below interprets it. One that is too
    // short for its code is kept too, without a decoded form.
    Capabilities.push_back({code, std::vector<uint8_t>(val->begin(), val->end())});
    Reader cv(*val);
    switch (code) {
      case 1:
        // The value is AFI, a reserved byte and SAFI, hence index 3.
        if (n >= 4) MPCaps.push_back({*cv.U16(), (*val)[3]});
        break;
      case 6:
        ExtendedMsg = true;
        break;
      case 65:
        if (n >= 4) FourByteASN = *cv.U32();
        break;
      case 69:
        // Takes 4-byte entries until fewer than 4 bytes remain; a shorter rest is ignored.
        while (cv.Has(4)) {
          const uint16_t afi = *cv.U16();
          const uint8_t safi = *cv.U8();
          AddPathCaps.push_back({afi, safi, *cv.U8()});
        }
        break;
      default:
        break;
    }
  }
  return Ok();
}

Result<OpenMessage> ParseOpen(std::span<const uint8_t> b) {
  const size_t l = b.size();
  if (l < 10) return Fail(Invalid(fmt::format("OPEN message too short: {} bytes, need {}", l, 10)));
  Reader r(b);
  OpenMessage m;
  m.Version = *r.U8();
  m.MyAS = *r.U16();
  m.HoldTime = *r.U16();
  r.CopyTo(m.BGPID.data(), 4);
  const size_t o = *r.U8();
  if (m.Version != 4) return Fail(Invalid(fmt::format("OPEN unsupported BGP version: {}", m.Version)));
  size_t end = 10 + o;
  bool extended = false;
  // A length of 255 followed by type 255 marks the extended form: a 2-byte total length follows
  // and parameters start at offset 13 instead of 10.
  if (o == 255 && l >= 13 && b[10] == 255) {
    extended = true;
    r.Skip(1);
    end = 13 + *r.U16();
  }
  if (l < end) return Fail(Invalid(fmt::format("OPEN optional parameters truncated: need {}, have {}", end, l)));
  // The parameters, as a reader of their own that ends at `end`.
  Reader params(b.first(end));
  // Skips to the first parameter while still counting from the start of the body, so offsets in
  // errors refer to the body.
  params.Skip(r.Offset());
  const size_t header = extended ? 3 : 2;
  while (params.Has(header)) {
    const uint8_t type = *params.U8();
    const size_t len = extended ? *params.U16() : *params.U8();
    const size_t at = params.Offset();
    auto value = params.Bytes(len);
    if (!value) return Fail(Invalid(fmt::format("OPEN optional parameter truncated at offset {}", at)));
    if (type == 2) {
      if (auto st = m.parseCapabilities(*value); !st) return FailWrap(st.error(), "OPEN capabilities");
    }
  }
  return m;
}

Result<Notification> ParseNotification(std::span<const uint8_t> b) {
  if (b.size() < 2) return Fail(Invalid(fmt::format("NOTIFICATION too short: {} bytes, need at least 2", b.size())));
  Notification n;
  n.Code = b[0];
  n.Subcode = b[1];
  n.Data.assign(b.begin() + 2, b.end());
  return n;
}

std::vector<uint8_t> SerializeOpen(const OpenParams& params) {
  const size_t f = params.Families.size();
  const size_t caps = 6 * (f + 1);
  // 19 bytes of header, 10 of fixed fields, 2 of parameter header and 6 per capability: one family
  // gives 29 + 12 + 2 = 43.
  const size_t total = 29 + caps + 2;
  std::vector<uint8_t> out(total);
  Writer w(out);
  for (int i = 0; i < 16; ++i) w.U8(0xFF);
  w.U16(static_cast<uint16_t>(total));
  w.U8(1);
  w.U8(4);
  // An AS number above 65535 does not fit this field, so AS_TRANS (23456) stands in and capability
  // 65 below carries the real one.
  w.U16(params.LocalAS <= 65535 ? static_cast<uint16_t>(params.LocalAS) : 23456);
  w.U16(params.HoldTime);
  w.Bytes(params.BGPID);
  w.U8(static_cast<uint8_t>(caps + 2));
  w.U8(2);
  w.U8(static_cast<uint8_t>(caps));
  for (const auto& fam : params.Families) {
    w.U8(1);
    w.U8(4);
    w.U16(fam.AFI);
    w.U8(0);
    w.U8(fam.SAFI);
  }
  w.U8(65);
  w.U8(4);
  w.U32(params.LocalAS);
  return out;
}

}  // namespace lantix::bgp
