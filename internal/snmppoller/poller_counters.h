// The counter pass of a poll: sysUpTime and eight interface counters by plain GET,
// turned into rates and utilisation, stored as one latest-stats batch and one bucket
// statement per run, and published as one traffic update per device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/snmppoller/poller.h"

namespace lantix::snmppoller {

// The two octet columns decide whether an interface answered.
inline constexpr std::string_view kCounterColumns[8] = {
    ".1.3.6.1.2.1.31.1.1.1.6",   // ifHCInOctets
    ".1.3.6.1.2.1.31.1.1.1.10",  // ifHCOutOctets
    ".1.3.6.1.2.1.31.1.1.1.7",   // ifHCInUcastPkts
    ".1.3.6.1.2.1.31.1.1.1.11",  // ifHCOutUcastPkts
    ".1.3.6.1.2.1.2.2.1.14",     // ifInErrors
    ".1.3.6.1.2.1.2.2.1.20",     // ifOutErrors
    ".1.3.6.1.2.1.2.2.1.13",     // ifInDiscards
    ".1.3.6.1.2.1.2.2.1.19",     // ifOutDiscards
};
inline constexpr size_t kCounterOIDsPerRequest = 48;  // six interfaces

// Whether the larger rate is within 105 % of the speed (10 Tbit/s when unknown).
bool rateSampleValid(int64_t speed_mbps, double in_bps, double out_bps);

struct counterOID {
  int column = -1;  // index into kCounterColumns
  int ifIndex = 0;
};
// The column and ifIndex of a counter OID; nullopt when it is none of ours.
std::optional<counterOID> splitCounterOID(std::string_view oid);

struct CounterResult {
  int polled = 0;     // indexes in the run, donor ports included: the poll's samples
  int answered = 0;   // interfaces with a record this run
  bool collected = false;
};

// One counter run for the target (only its own loop calls it).
CounterResult collectCounters(const Context& ctx, store::Store& st, bus::MessageBus& mb, const logging::Logger& log,
                              snmp::client::SNMPClient& c, targetState& ts, Time now);

// The poll passes with interface discovery and the counter pass; layer-2 enrichment
// comes from `base` when given.
// `alerts` (when given) checks the traffic rules right after each counter run.
// `isis` (when given) reads the IS-IS MIB during discovery, so that the interfaces
// of IS-IS adjacencies are built; without it discovery builds none.
class TrafficAlerts;
class ISISReader;
std::unique_ptr<PollPasses> NewTrafficPasses(store::Store& st, bus::MessageBus& mb, logging::Logger log,
                                             std::shared_ptr<Clock> clock, std::unique_ptr<PollPasses> base = nullptr,
                                             std::shared_ptr<TrafficAlerts> alerts = nullptr,
                                             std::shared_ptr<ISISReader> isis = nullptr);

}  // namespace lantix::snmppoller
