// Every bus payload type, by name, as a decode-then-encode function. The tests use it
// to push each golden document in testdata/payloads/ through a real NATS server and
// check that it comes back byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lantix::bus {

struct PayloadCodec {
  std::string name;  // the payload type's name, e.g. "TopologySnapshotEvent"
  std::function<Result<std::string>(std::string_view)> reencode;
};

// The codecs of every payload type.
const std::vector<PayloadCodec>& PayloadCodecs();

// Each payload family adds its types.
void RegisterTopologyPayloads(std::vector<PayloadCodec>& out);
void RegisterEventPayloads(std::vector<PayloadCodec>& out);

}  // namespace lantix::bus
