// The MPLS-TE tunnel inventory's SNMP side: the two scalars that tell whether a device
// speaks MPLS-TE-STD-MIB, and the walk of its tunnel table (every column on discovery
// polls, the role and status columns on counter polls).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/snmp/client/client.h"
#include "internal/snmp/mpls_te.h"

namespace lantix::snmppoller {

struct mplsProbe {
  bool answered = false;
  uint32_t configured = 0;
  uint32_t active = 0;
};
// One GET of both scalars; a request error or no response is no answer.
mplsProbe probeMplsScalars(const Context& ctx, snmp::client::SNMPClient& c);

// The walked rows and the walk's error; the rows read before a failure are kept.
std::pair<snmp::mplsTunnelRows, std::optional<Error>> walkMplsTunnelRows(const Context& ctx,
                                                                         snmp::client::SNMPClient& c, bool full);

}  // namespace lantix::snmppoller
