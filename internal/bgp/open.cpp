#include "internal/bgp/open.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/bytes.h"

namespace lantix::bgp {

namespace {
Error Invalid(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }
}  // namespace

Status OpenMessage::parseCapabilities(std::span<const uint8_t> v) {
  size_t p = 0;
  while (v.size() - p >= 2) {
    const uint8_t code = v[p];
    const size_t n = v[p + 1];
    const size_t at = p + 2;
    if (v.size() - at < n) return Fail(Invalid(fmt::format("capability {} truncated at offset {}", code, at)));
    auto val = v.subspan(at, n);
    Capabilities.push_back({code, std::vector<uint8_t>(val.begin(), val.end())});
    switch (code) {
      case 1:
        if (n >= 4) MPCaps.push_back({Load16(val.data()), val[3]});
        break;
      case 6:
        ExtendedMsg = true;
        break;
      case 65:
        if (n >= 4) FourByteASN = Load32(val.data());
        break;
      case 69:
        for (size_t i = 0; i + 4 <= n; i += 4) AddPathCaps.push_back({Load16(val.data() + i), val[i + 2], val[i + 3]});
        break;
      default:
        break;
    }
    p = at + n;
  }
  return Ok();
}

Result<OpenMessage> ParseOpen(std::span<const uint8_t> b) {
  const size_t l = b.size();
  if (l < 10) return Fail(Invalid(fmt::format("OPEN message too short: {} bytes, need {}", l, 10)));
  OpenMessage m;
  m.Version = b[0];
  m.MyAS = Load16(b.data() + 1);
  m.HoldTime = Load16(b.data() + 3);
  std::copy_n(b.data() + 5, 4, m.BGPID.begin());
  const size_t o = b[9];
  if (m.Version != 4) return Fail(Invalid(fmt::format("OPEN unsupported BGP version: {}", m.Version)));
  size_t start = 10, end = 10 + o;
  bool extended = false;
  if (o == 255 && l >= 13 && b[10] == 255) {
    extended = true;
    start = 13;
    end = 13 + Load16(b.data() + 11);
  }
  if (l < end) return Fail(Invalid(fmt::format("OPEN optional parameters truncated: need {}, have {}", end, l)));
  const size_t header = extended ? 3 : 2;
  size_t p = start;
  while (end - p >= header) {
    const uint8_t type = b[p];
    const size_t len = extended ? Load16(b.data() + p + 1) : b[p + 1];
    const size_t at = p + header;
    if (end - at < len) return Fail(Invalid(fmt::format("OPEN optional parameter truncated at offset {}", at)));
    if (type == 2) {
      if (auto st = m.parseCapabilities(b.subspan(at, len)); !st) return FailWrap(st.error(), "OPEN capabilities");
    }
    p = at + len;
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
  const size_t total = 29 + caps + 2;
  std::vector<uint8_t> out(total);
  Writer w(out);
  for (int i = 0; i < 16; ++i) w.U8(0xFF);
  w.U16(static_cast<uint16_t>(total));
  w.U8(1);
  w.U8(4);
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
