/*
 * Converts the LSA header between its 20 wire bytes and the struct, and builds complete
 * Router-LSAs. The encoder runs its checks and computes the length before it writes anything, then
 * lays down header, body and checksum in that order, so a refused encode leaves the buffer
 * untouched. Header decoding checks for room only; judging the type and length is left to callers
 * such as OpenLSA.
 */
#include "internal/ospf/v2/lsa.h"

#include <fmt/format.h>

#include "internal/ospf/bytes.h"
#include "internal/ospf/fletcher.h"

namespace lantix::ospf::v2 {

Status LSAHeader::Unmarshal(std::span<const uint8_t> data, size_t offset) {
  // The offset is tested first because the unsigned subtraction would wrap for an offset past the
  // end and then pass the size test.
  if (offset > data.size() || data.size() - offset < kLSAHeaderLength) {
    size_t have = offset > data.size() ? 0 : data.size() - offset;
    return Fail(Code::kInvalid, fmt::format("buffer too small for LSA header at offset {}: need {}, have {}",
                                            offset, kLSAHeaderLength, have));
  }
  const uint8_t* p = data.data() + offset;
  LSAge = Load16(p);
  Options = p[2];
  LSType = p[3];
  LSID = Load32(p + 4);
  AdvRouter = Load32(p + 8);
  SeqNumber = Load32(p + 12);
  Checksum = Load16(p + 16);
  Length = Load16(p + 18);
  return Ok();
}

Status LSAHeader::Marshal(std::span<uint8_t> buf, size_t offset) const {
  if (offset > buf.size() || buf.size() - offset < kLSAHeaderLength) {
    size_t have = offset > buf.size() ? 0 : buf.size() - offset;
    return Fail(Code::kInvalid, fmt::format("buffer too small for LSA header at offset {}: need {}, have {}",
                                            offset, kLSAHeaderLength, have));
  }
  uint8_t* p = buf.data() + offset;
  Store16(p, LSAge);
  p[2] = Options;
  p[3] = LSType;
  Store32(p + 4, LSID);
  Store32(p + 8, AdvRouter);
  Store32(p + 12, SeqNumber);
  Store16(p + 16, Checksum);
  Store16(p + 18, Length);
  return Ok();
}

int CompareLSA(const LSAHeader& a, const LSAHeader& b) { return CompareLSAInstances(a, b); }


Result<size_t> MarshalRouterLSA(std::span<uint8_t> buf, size_t offset, uint8_t flags,
                                std::span<const RouterLink> links, const LSAHeader& header) {
  size_t need = 24;
  for (size_t i = 0; i < links.size(); ++i) {
    // The two must agree because a decoder finds the next link from the count alone. It also caps
    // a link at 255 metrics.
    if (links[i].NumTOS != links[i].TOSMetrics.size()) {
      return Fail(Code::kInvalid, fmt::format("router link {}: NumTOS {} but {} TOS metrics", i,
                                              links[i].NumTOS, links[i].TOSMetrics.size()));
    }
    need += 12 + 4 * links[i].TOSMetrics.size();
  }
  // The length field has 16 bits, so without TOS metrics the limit is 5459 links: 24 + 12 * 5459 =
  // 65532.
  if (links.size() > 0xFFFF || need > 0xFFFF) {
    return Fail(Code::kInvalid, fmt::format("Router-LSA too long: {} links, {} bytes", links.size(), need));
  }
  size_t have = offset > buf.size() ? 0 : buf.size() - offset;
  if (have < need) {
    return Fail(Code::kInvalid, fmt::format("buffer too small for Router-LSA: need {}, have {}", need, have));
  }
  std::span<uint8_t> out = buf.subspan(offset, need);
  LSAHeader h = header;
  h.LSType = kRouterLSA;
  h.Length = static_cast<uint16_t>(need);
  h.Checksum = 0;
  (void)h.Marshal(out);
  Writer w(out.subspan(kLSAHeaderLength));
  w.U8(flags);
  w.U8(0);
  w.U16(static_cast<uint16_t>(links.size()));
  for (const RouterLink& l : links) {
    w.U32(l.LinkID);
    w.U32(l.LinkData);
    w.U8(l.Type);
    w.U8(l.NumTOS);
    w.U16(l.Metric);
    for (const TOSMetric& t : l.TOSMetrics) {
      w.U8(t.TOS);
      w.U8(0);
      w.U16(t.Metric);
    }
  }
  // Comes last because the checksum depends on the body bytes written above. It fills bytes 16 and
  // 17, which the header write left at zero.
  Store16(out.data() + 16, FletcherChecksum(out, 16));
  return need;
}

}  // namespace lantix::ospf::v2
