// Pure rules of phase 1's link, stub and route steps, and the router-ID resolution
// that every step after the devices shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/snapshot_state.h"

namespace lantix::engine {

// The designated router's address in a transit segment key "<address>:<number>": the
// text before the last ":" when that colon is not the first character, the text
// before it holds exactly three "." and the text after it is one or more decimal
// digits; nothing otherwise.
std::optional<std::string> segmentDR(std::string_view segment_key);

// A snapshot router ID after the synthetic-ID replacement of the device step.
const std::string& substitutedRouterID(const snapshotState& st, const std::string& router_id);

// The written device of a snapshot router ID (replaced first), or null.
const std::string* resolveDeviceID(const snapshotState& st, const std::string& router_id);

// The evidence source a link row holds after a refresh offering `offered`: an empty
// offer reads as "lsdb_read", and a relayed "router_exported" never replaces a
// first-hand source already stored.
std::string refreshedLinkEvidence(std::string_view stored, std::string_view offered);

// Whether writing `row` over the stored link would leave every stored column except
// last_seen and updated_at as it is (costs, type, state, segment key, reporting
// collector, evidence source).
bool linkRowUnchanged(const store::Link& stored, const store::Link& row);

// The same for a stub network row (cost and reporting collector).
bool stubRowUnchanged(const store::StubNetwork& stored, const store::StubNetwork& row);

// A topology event of the snapshot: its area and collector, at the processing start.
store::TopologyEvent snapshotEvent(const snapshotState& st, std::string type, std::string entity_type,
                                   std::string entity_id, std::string router_id, nlohmann::json detail);

}  // namespace lantix::engine
