// Pure rules of phase 1's device step.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/bus/payloads_topology.h"
#include "internal/store/snmp.h"
#include "internal/store/topology.h"

namespace lantix::engine {

// A router ID that a collector made up for a node it knows only by system ID: it
// begins "198.18." or "198.19.".
bool isSyntheticRouterID(std::string_view router_id);

// "abr+asbr", "abr", "asbr" or "internal" from the snapshot's own flags.
std::string membershipRole(bool is_abr, bool is_asbr);

// Whether the device upsert would leave the stored row `stored` exactly as it is for
// the record `row` (apart from its sighting times): an empty hostname, DNS name or
// system ID keeps the stored one, the collector flag once set stays, the crawl depth
// keeps the smaller value, a relayed evidence source never replaces a first-hand one,
// and an OSPF writer owns the OSPF ABR and ASBR flags while any other owns the
// level-1-2 flag.
bool deviceRowUnchanged(const store::Device& stored, const store::Device& row, bool ospf_writer);

// The management-address candidate a snapshot device offers for the written device
// `device_id`; seeded and probed addresses count as confirmed reachable at `at`.
store::DeviceAddress managementAddressCandidate(const std::string& device_id, Time at,
                                                const bus::SnapshotDevice& device);

}  // namespace lantix::engine
