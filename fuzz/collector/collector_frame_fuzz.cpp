// Captured-frame decoding and IPv4 reassembly: never crashes, every layer stays
// inside its frame, and whatever is reassembled is one consistent datagram.
//
// Input: one byte choosing the link type, then frames, each as a 2-byte length
// (most significant first) and that many bytes, and a byte of time step.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/collector/wire/capture_frame.h"
#include "internal/collector/wire/gre_frame.h"
#include "internal/collector/wire/reassembly.h"

using namespace lantix;
using namespace lantix::collector::wire;

namespace {

constexpr int kLinkTypes[] = {kLinkTypeEthernet, kLinkTypeRaw,      kLinkTypeLinuxSLL,
                              kLinkTypeLinuxSLL2, kLinkTypeIPv4,    kLinkTypeIPv6,
                              kLinkTypeRawFile,   kLinkTypeRawOpenBSD, 9999};

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int link = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  std::span<const uint8_t> rest(data + 1, size - 1);
  // Small limits, so that eviction and the byte budget are reached.
  Reassembler defrag(ReassemblerLimits{.max_datagrams = 4, .max_fragments = 8,
                                       .max_bytes = 4096, .timeout = std::chrono::seconds(30)});
  Time now = Time{} + std::chrono::seconds(1000);
  while (rest.size() >= 3) {
    size_t len = (size_t{rest[0]} << 8) | rest[1];
    now += std::chrono::seconds(rest[2] % 40);
    rest = rest.subspan(3);
    len = std::min(len, rest.size());
    std::span<const uint8_t> frame = rest.first(len);
    rest = rest.subspan(len);

    Packet p(link, frame);
    const IPv4Layer* v4 = p.IPv4();
    const IPv6Layer* v6 = p.IPv6();
    if (v4 && v6) abort();
    if (!v4 && !v6 && p.Issue() == DecodeIssue::kNone) abort();
    if (v6) {
      if (!Inside(v6->header, frame) || !Inside(v6->payload, frame)) abort();
      (void)ISISPDUFromGRE(v6->payload);
    }
    if (!v4) continue;
    if (!Inside(v4->header, frame) || !Inside(v4->payload, frame)) abort();
    if (v4->header.size() + v4->payload.size() != v4->total_length) abort();

    auto r = defrag.Process(*v4, now);
    if (defrag.BytesHeld() > 4096 || defrag.Pending() > 4) abort();
    if (!r || !*r) continue;
    const Datagram& d = **r;
    if (d.ip().IsFragment()) abort();
    if (d.ip().header.size() + d.payload().size() != d.ip().total_length) abort();
    if (d.reassembled() && InternetChecksum(d.ip().header) != 0) abort();
    if (!d.reassembled() && !Inside(d.payload(), frame)) abort();
    if (auto pdu = ISISPDUFromGRE(d.payload())) {
      if (pdu->size() < kISISMinPDU || !Inside(*pdu, d.payload())) abort();
    }
    if (rest.size() % 7 == 0) defrag.DiscardOlderThan(now - std::chrono::seconds(30));
  }
  return 0;
}
