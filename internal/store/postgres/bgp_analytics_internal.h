// What the BGP analytics share: the filter's conditions on history, RIB-history and
// live-RIB tables, validity at an instant, and the IPv4 address-space union. Every
// value travels as a numbered parameter; the SQL is fixed fragments only.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/store/bgp_analytics.h"
#include "internal/store/postgres/db.h"

namespace lantix::store::postgres::analytics {

using Conds = std::vector<std::string>;

std::string joinAnd(const Conds& conds);

// The two conditions of validity of alias h at the instant in parameter n.
std::pair<std::string, std::string> openAt(int n);

// Conditions on a history table aliased h whose arguments already hold the AS ID, the
// window start and the window end (parameters 1-3); `next` is the next free number,
// returned advanced.
int bgpHistBestPathConds(Conds& conds, Args& args, int next, const store::BGPHistoryFilter& f);

// RIB-history scope after the caller's leading conditions: domain, device, family.
int asFlowScopeConds(Conds& conds, Args& args, int next, const store::BGPHistoryFilter& f);

// Live-RIB scope over "bgp_rib_entry r JOIN bgp_peer p": the extra join (empty or the
// BMP target join) and the conditions; the AS ID goes into parameter 1. With
// `family` the prefix family of the filter restricts r.prefix too.
std::string liveRIBScope(Conds& conds, Args& args, const store::BGPHistoryFilter& f, bool family);

// "ipv4" or "ipv6" when the filter's family restricts, else empty.
std::string_view familyOf(const store::BGPHistoryFilter& f);

// The paths containing AS 0, as a text test on the RIB tables' alias.
std::string ribHasASZero(std::string_view alias);

// The address-space union of a selection yielding (key column, prefix) rows; the
// result has the key, the union size, the prefix count and the block count. With an
// empty key there is one row (or none without rows).
std::string addressSpaceUnionSQL(std::string_view selection, std::string_view key);

}  // namespace lantix::store::postgres::analytics
