// The small TLV decoders and the IP reachability decoders; the first byte picks
// the decoder, the rest is the TLV value.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/isis/reachability.h"
#include "internal/isis/tlvs.h"

using namespace lantix::isis;

// Runs one decoder on the value, chosen by the first byte modulo 13, then both general TLV parsers
// on the same bytes whatever was chosen. Three of the choices encode their result again and want
// the input bytes back; the four reachability choices share one check of their prefixes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // A TLV value is at most 255 bytes.
  std::span<const uint8_t> v(data + 1, std::min<size_t>(size - 1, 255));
  switch (data[0] % 13) {
    case 0: {
      if (auto a = DecodeAreaAddressesTLV(v)) {
        auto t = MarshalAreaAddressesTLV(*a);
        // The decoder took these bytes, so the encoder must accept the result too.
        if (!t || t->Value != std::vector<uint8_t>(v.begin(), v.end())) abort();
      }
      break;
    }
    case 1: (void)DecodeProtocolsSupportedTLV(v); break;
    case 2: {
      if (auto a = DecodeIPInterfaceAddressTLV(v)) {
        auto t = MarshalIPInterfaceAddressTLV(*a);
        if (!t || t->Value != std::vector<uint8_t>(v.begin(), v.end())) abort();
      }
      break;
    }
    case 3: (void)DecodeIPv6InterfaceAddressTLV(v); break;
    case 4: (void)DecodeTERouterIDTLV(v); break;
    case 5: (void)DecodeIPv6TERouterIDTLV(v); break;
    case 6: (void)DecodeHostnameTLV(v); break;
    case 7: {
      if (auto s = DecodeP2PAdjStateTLV(v)) {
        if (MarshalP2PAdjStateTLV(*s).Value != std::vector<uint8_t>(v.begin(), v.end())) abort();
      }
      break;
    }
    case 8: (void)DecodeAuthenticationTLV(v); break;
    case 9:
    case 10:
    case 11:
    case 12: {
      // Four cases share this body, so the remainder is tested again: a first byte of 23 leaves 10
      // and picks DecodeMTIPReachabilityTLV.
      auto r = data[0] % 13 == 9    ? DecodeExtIPReachabilityTLV(v)
               : data[0] % 13 == 10 ? DecodeMTIPReachabilityTLV(v)
               : data[0] % 13 == 11 ? DecodeIPv6ReachabilityTLV(v)
                                    : DecodeMTIPv6ReachabilityTLV(v);
      if (r) {
        for (const auto& e : *r) {
          // Family 6 allows 128 bits and any other family 32, so an IPv4 length of 33 aborts.
          if (e.Prefix.Bits > (e.Prefix.Address.Family == 6 ? 128 : 32)) abort();
          if (!PrefixContains(e.Prefix, e.Prefix.Address)) abort();
          (void)FormatIPPrefix(e.Prefix);
        }
      }
      break;
    }
  }
  (void)ParseTLVs(v);
  (void)ParseTLVsLenient(v);
  return 0;
}
