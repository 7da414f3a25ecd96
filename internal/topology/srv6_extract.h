// What one IS-IS node advertises about SRv6, read from the TLVs of all its LSP
// fragments: its SRv6 capabilities, its locators with their End SIDs and its End.X
// (adjacency) SIDs, plus how many advertisements had to be dropped. Used inside this
// package by the IS-IS extraction (isis_extract.h).
#pragma once

#include <span>

#include "internal/bus/payloads_topology.h"
#include "internal/isis/srv6.h"
#include "internal/isis/tlv.h"

namespace lantix::topology {

// Builds the node's SRv6 record from its merged TLV list. Never fails: an
// undecodable Router Capability (242) or SRv6 Locator (27) TLV, every locator of a
// key (MTID and prefix) advertised with two different algorithms, and every End.X
// SID that no locator of the same topology and algorithm contains each add 1 to
// InvalidAdvertisements and are left out. The three lists are always present (empty
// when there is nothing) and sorted with bus::SortSRv6, so the result does not depend
// on the order of the TLVs or fragments. EndSIDs of the record stays empty.
bus::SRv6DeviceEvent extractSRv6(std::span<const isis::TLV> tlvs);

// One decoded SRv6 SID as its bus record: the address in canonical IPv6 text, the
// behaviour and flags, and the SID structure when the SID carries one.
bus::SRv6SIDEvent srv6SIDEvent(const isis::SRv6SID& sid);

}  // namespace lantix::topology
