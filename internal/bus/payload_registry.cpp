/*
 * Builds the codec list on the first call, topology payloads first, and hands out that one list
 * afterwards.
 */
#include "internal/bus/payload_registry.h"

namespace lantix::bus {

const std::vector<PayloadCodec>& PayloadCodecs() {
  static const std::vector<PayloadCodec> codecs = [] {
    std::vector<PayloadCodec> out;
    RegisterTopologyPayloads(out);
    RegisterEventPayloads(out);
    return out;
  }();
  return codecs;
}

}  // namespace lantix::bus
