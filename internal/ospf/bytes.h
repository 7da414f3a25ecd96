// The bounds-checked big-endian reader and writer, under the names the OSPF code uses.
#pragma once

#include "internal/base/bytes.h"

namespace lantix::ospf {

using ::lantix::Load16;
using ::lantix::Load24;
using ::lantix::Load32;
using ::lantix::Store16;
using ::lantix::Store24;
using ::lantix::Store32;
using ::lantix::Reader;
using ::lantix::Writer;

}  // namespace lantix::ospf
