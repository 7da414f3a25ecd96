// A BMP byte stream: framing and every message reader never read out of bounds or
// crash; the framer's view has the length it announced; the plain-text account of
// the stream succeeds exactly when framing does.
#include <cstdlib>

#include "internal/bmp/bmp.h"
#include "internal/bmp/describe.h"

using namespace lantix;
using namespace lantix::bmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  MemoryStream s(in, size % 7 + 1);  // short reads as a socket gives them
  constexpr uint32_t kMax = 65536;
  Reader r(s, kMax);
  bool framing_ok = true;
  for (;;) {
    auto m = r.ReadMessage();
    if (!m) {
      framing_ok = IsEndOfStream(m.error());
      break;
    }
    if (m->Data.size() != m->Length || m->Version != 3 || m->Type > 6) abort();
    auto body = m->Body();
    if (m->Type == kInitiation) {
      (void)ParseInitiation(body);
      continue;
    }
    if (m->Type == kTermination) {
      (void)ParseTermination(body);
      continue;
    }
    auto hdr = ParsePerPeerHeader(body);
    if (!hdr) continue;
    auto rest = body.subspan(kPerPeerHeaderLen);
    switch (m->Type) {
      case kPeerUp: {
        auto up = ParsePeerUp(rest, *hdr);
        if (up) {
          (void)up->NegotiatedAddPathRx();
          (void)up->NegotiatedAddPathTx();
          (void)up->FourByteASN();
        }
        break;
      }
      case kPeerDown: (void)ParsePeerDown(rest, *hdr); break;
      case kStatisticsReport: (void)ParseStatsReport(rest, *hdr); break;
      case kRouteMonitoring: {
        bgp::AddPathSet all{{257, true}, {513, true}, {bgp::kFamilyLinkState, true}};
        (void)ParseRouteMonitoring(rest, true, nullptr, *hdr);
        (void)ParseRouteMonitoring(rest, false, &all, *hdr);
        break;
      }
      default: break;
    }
  }
  auto text = DescribeStream(in, kMax);
  if (text.has_value() != framing_ok) abort();
  return 0;
}
