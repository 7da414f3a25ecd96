/*
 * Makes the codec for one payload type: a decoding error is passed on, and the value is encoded
 * only when decoding succeeded.
 */
#pragma once

#include "internal/bus/json.h"
#include "internal/bus/payload_registry.h"

namespace lantix::bus {

template <typename T>
PayloadCodec MakeCodec(std::string name) {
  return PayloadCodec{std::move(name), [](std::string_view data) -> Result<std::string> {
                        auto v = DecodeJSON<T>(data);
                        if (!v) return Fail(v.error());
                        return EncodeJSON(*v);
                      }};
}

}  // namespace lantix::bus
