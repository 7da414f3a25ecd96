// Helpers shared by the BGP-LS files of the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/bgpls.h"
#include "internal/store/postgres/db.h"

namespace lantix::store::postgres::bgpls {

// Exactly one of the target and the peer is set.
inline bool validReporter(const store::BGPLSReporter& r) { return r.TargetID.empty() != r.PeerID.empty(); }

inline Status checkReporter(const store::BGPLSReporter& r) {
  if (!validReporter(r)) return Fail(Code::kInvalid, std::string(store::kBGPLSReporterError));
  return Ok();
}

// The reporter row's table: "bmp_target" or "bgpls_peer".
inline std::string_view sourceTable(const store::BGPLSReporter& r) {
  return r.TargetID.empty() ? "bgpls_peer" : "bmp_target";
}

inline const std::string& reporterID(const store::BGPLSReporter& r) {
  return r.TargetID.empty() ? r.PeerID : r.TargetID;
}

// The reporter as one predicate over a staging table, with placeholder `n`; binds
// the reporter's ID into `args`.
std::string reporterClause(const store::BGPLSReporter& r, int n, Args& args);

// The staging table of an NLRI type, or an error naming the type.
Result<std::string_view> tableFor(uint16_t nlri_type);

// The staging tables in the order marks and sweeps walk them.
inline constexpr std::string_view kStagingTables[] = {"bgpls_node", "bgpls_link", "bgpls_prefix", "bgpls_policy",
                                                      "bgpls_srv6_sid"};

// Decodes a column selected as encode(x, 'hex').
Status decodeHex(std::string_view hex, std::string& out);

}  // namespace lantix::store::postgres::bgpls
