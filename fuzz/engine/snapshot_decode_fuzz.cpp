// Topology snapshot texts: no crash, no read out of bounds; whatever the on-demand
// reader takes, the bus decoder takes too and makes the same event of; the engine's
// decode gives the bus decoder's verdict and error message.
#include <cstdlib>
#include <string>

#include "internal/bus/json.h"
#include "internal/engine/snapshot_decode.h"

using namespace lantix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto ref = bus::DecodeJSON<bus::TopologySnapshotEvent>(text);
  bus::TopologySnapshotEvent fast;
  if (engine::decodeSnapshotOnDemand(text, fast)) {
    if (!ref || bus::EncodeJSON(fast) != bus::EncodeJSON(*ref)) abort();
  }
  auto got = engine::decodeSnapshot(text);
  if (got.has_value() != ref.has_value()) abort();
  if (got && bus::EncodeJSON(*got) != bus::EncodeJSON(*ref)) abort();
  if (!got && got.error().message() != ref.error().message()) abort();
  return 0;
}
