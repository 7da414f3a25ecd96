/*
 * Turns stored OSPFv2 LSAs into typed structs. Each decoder first has OpenLSA check the header,
 * type and minimum length, which yields a reader that ends at the LSA's own length, so bytes
 * beyond it are ignored. The fixed fields are then read without further tests, as the minimum
 * length covers them, while the variable part is checked before it is read. The checksum is not
 * verified here.
 */
#include "internal/ospf/v2/lsa_body.h"

#include <fmt/format.h>

#include "internal/ospf/v2/lsa_internal.h"

namespace lantix::ospf::v2 {

using internal::OpenLSA;

Result<RouterLSA> ParseRouterLSA(std::span<const uint8_t> lsa) {
  Reader r;
  // The minimum of 24 is the header plus flags, a skipped byte and the link count, so the reads
  // before the loop cannot run short.
  auto h = OpenLSA(lsa, "Router-LSA", {kRouterLSA}, 24, r);
  if (!h) return Fail(h.error());
  RouterLSA out;
  out.Header = *h;
  out.Flags = *r.U8();
  r.Skip(1);
  uint16_t count = *r.U16();
  // Bounds the reservation by the bytes present. It is only a lower bound on the space needed,
  // since TOS metrics take more, hence the checks inside the loop.
  if (count > r.Remaining() / 12) {
    return Fail(Code::kInvalid,
                fmt::format("Router-LSA claims {} links but holds only {} bytes", count, r.Remaining()));
  }
  out.Links.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    if (!r.Has(12)) return Fail(Code::kInvalid, fmt::format("Router-LSA truncated at link {}", i));
    RouterLink l;
    l.LinkID = *r.U32();
    l.LinkData = *r.U32();
    l.Type = *r.U8();
    l.NumTOS = *r.U8();
    l.Metric = *r.U16();
    if (!r.Has(4 * static_cast<size_t>(l.NumTOS))) {
      return Fail(Code::kInvalid, fmt::format("Router-LSA truncated in the TOS metrics of link {}", i));
    }
    for (uint8_t t = 0; t < l.NumTOS; ++t) {
      TOSMetric m;
      m.TOS = *r.U8();
      r.Skip(1);
      m.Metric = *r.U16();
      l.TOSMetrics.push_back(m);
    }
    out.Links.push_back(std::move(l));
  }
  if (!r.Empty()) {
    return Fail(Code::kInvalid, fmt::format("Router-LSA has {} bytes after its {} links", r.Remaining(), count));
  }
  return out;
}

Result<NetworkLSA> ParseNetworkLSA(std::span<const uint8_t> lsa) {
  Reader r;
  auto h = OpenLSA(lsa, "Network-LSA", {kNetworkLSA}, 24, r);
  if (!h) return Fail(h.error());
  NetworkLSA out;
  out.Header = *h;
  out.NetworkMask = *r.U32();
  // An empty router list passes: a 24-byte LSA gives a mask and no routers.
  if (r.Remaining() % 4 != 0) {
    return Fail(Code::kInvalid,
                fmt::format("Network-LSA router list of {} bytes is not a multiple of 4", r.Remaining()));
  }
  out.AttachedRouters.reserve(r.Remaining() / 4);
  while (!r.Empty()) out.AttachedRouters.push_back(*r.U32());
  return out;
}

Result<SummaryLSA> ParseSummaryLSA(std::span<const uint8_t> lsa) {
  Reader r;
  auto h = OpenLSA(lsa, "Summary-LSA", {kSummaryLSA, kASBRSummaryLSA}, 28, r);
  if (!h) return Fail(h.error());
  SummaryLSA out;
  out.Header = *h;
  out.NetworkMask = *r.U32();
  r.Skip(1);  // TOS 0
  out.Metric = *r.U24();
  if (r.Remaining() % 4 != 0) {
    return Fail(Code::kInvalid,
                fmt::format("Summary-LSA TOS metrics of {} bytes are not a multiple of 4", r.Remaining()));
  }
  while (!r.Empty()) {
    SummaryTOSMetric m;
    m.TOS = *r.U8();
    m.Metric = *r.U24();
    out.TOSMetrics.push_back(m);
  }
  return out;
}

namespace {

Result<ASExternalLSA> ParseExternal(std::span<const uint8_t> lsa, const char* name, uint8_t type) {
  Reader r;
  // 36 is the header, the mask and one 12-byte block, so the loop below runs at least once and the
  // main route is set.
  auto h = OpenLSA(lsa, name, {type}, 36, r);
  if (!h) return Fail(h.error());
  ASExternalLSA out;
  out.Header = *h;
  out.NetworkMask = *r.U32();
  if (r.Remaining() % 12 != 0) {
    return Fail(Code::kInvalid, fmt::format("{} metric blocks of {} bytes are not a multiple of 12", name,
                                            r.Remaining()));
  }
  bool first = true;
  while (!r.Empty()) {
    ExternalTOSRoute t;
    uint8_t bits = *r.U8();
    // One byte holds both values: 0x88 gives TOS 8 and metric type 2.
    t.TOS = bits & 0x7F;
    t.MetricType = (bits & kExternalBitE) ? 2 : 1;
    t.Metric = *r.U24();
    t.ForwardingAddress = *r.U32();
    t.ExternalRouteTag = *r.U32();
    // Position decides which block becomes the main route, not its TOS value.
    if (first) {
      out.MetricType = t.MetricType;
      out.Metric = t.Metric;
      out.ForwardingAddress = t.ForwardingAddress;
      out.ExternalRouteTag = t.ExternalRouteTag;
      first = false;
    } else {
      out.TOSRoutes.push_back(t);
    }
  }
  // Stays false for type 5 even when that option bit is set.
  out.PropagateNSSA = type == kNSSALSA && (h->Options & kOptionNP) != 0;
  return out;
}

}  // namespace

Result<ASExternalLSA> ParseASExternalLSA(std::span<const uint8_t> lsa) {
  return ParseExternal(lsa, "AS-external-LSA", kASExternalLSA);
}

Result<ASExternalLSA> ParseNSSAExternalLSA(std::span<const uint8_t> lsa) {
  return ParseExternal(lsa, "NSSA-LSA", kNSSALSA);
}

}  // namespace lantix::ospf::v2
