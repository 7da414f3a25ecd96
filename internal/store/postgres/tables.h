// Fixed values the store's operations share: ordering fragments, the sort-key
// whitelists of the paged and sorted lists, the accepted synchronous_commit values,
// the link-key normaliser and the store's one metric. Built once before any store
// exists, never changed, read by every task without a lock.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lantix::store::postgres {

// A device's candidate management addresses with 3 or more consecutive failures
// rank last.
inline constexpr int kManagementAddressFailureThreshold = 3;

// The ORDER BY terms that rank a device's candidate management addresses
// (`device_address`): failing ones last, then confirmed reachable first, lower
// priority, fewer failures, latest confirmation, oldest row. The device-address list
// writes it after "ORDER BY ", the management-address selection after
// "ORDER BY device_id, ".
const std::string& ManagementAddressRankOrder();

// The accepted values of the database setting synchronous_commit.
inline constexpr std::array<std::string_view, 5> kSynchronousCommitValues = {
    "on", "off", "local", "remote_write", "remote_apply"};

// The text the server writes for the UUID `text` names (lowercase hex, hyphenated as
// 8-4-4-4-12) from any form it reads (upper case, braces, other hyphens), or `text`
// itself when it names none. An area's list fills its rows' area column from its
// argument with it instead of having the server write that one value on every row.
std::string UUIDText(std::string_view text);

// Joined after a link or stub network table (aliased or not): the time of the area
// sighting the row is carried under, as sighting_seen_at (NULL when none). The row's
// effective last_seen and updated_at are the later of its own and that time
// (GREATEST ignores the NULL); kLinkSeen and the other helpers below write them.
inline constexpr std::string_view kSightingJoin =
    " LEFT JOIN (SELECT id AS sighting_id, seen_at AS sighting_seen_at FROM area_sighting) sighting "
    "USING (sighting_id)";

// The condition that the effective last_seen of a link or stub network row (see
// kSightingJoin) is before `cutoff` (a parameter or expression), in a statement on the
// bare table: the sightings newer than the cut-off are looked up once, not per row.
std::string SeenBefore(std::string_view cutoff);

// The link-key normaliser: `text` without any "-", "{" or "}" (the link key applies
// it before lower-casing).
std::string NormalizeLinkKeyText(std::string_view text);

// A list's sort keys (as the API names them) and the SQL column or result alias each
// orders by; the right-hand sides are the only texts that ever reach an ORDER BY from
// a request. Keys match exactly, letter case included.
struct SortWhitelist {
  std::map<std::string, std::string, std::less<>> columns;
  std::string default_column;
  std::vector<std::string> tie_break;
};

extern const SortWhitelist kInterfaceSort;                 // ListInterfacesByAreasPaginated
extern const SortWhitelist kInterAreaRouteSort;            // ListInterAreaRoutesByAreasPaginated
extern const SortWhitelist kASBREntrySort;                 // ListASBREntriesByAreasPaginated
extern const SortWhitelist kExternalRouteSort;             // ListExternalRoutesByAreasPaginated
extern const SortWhitelist kInterAreaRouteSummarySort;     // ListInterAreaRouteSummary
extern const SortWhitelist kExternalRouteSummarySort;      // ListExternalRouteSummary
extern const SortWhitelist kInterAreaRoutesByNetworkSort;  // ListInterAreaRoutesByNetwork
extern const SortWhitelist kExternalRoutesByNetworkSort;   // ListExternalRoutesByNetwork
extern const SortWhitelist kStubNetworkSort;               // ListStubNetworksPaginated

// "<column> <ASC|DESC>[, <tie-break terms>]": the whitelist's column for `sort_key`,
// or `default_column` when the key is not in it (the empty key included); DESC only
// when `order` is exactly "desc". It cannot fail.
std::string sanitizeOrderBy(std::string_view sort_key, std::string_view order,
                            const std::map<std::string, std::string, std::less<>>& whitelist,
                            std::string_view default_column,
                            std::span<const std::string> tie_break);
std::string sanitizeOrderBy(std::string_view sort_key, std::string_view order,
                            const SortWhitelist& list);

// lantix_store_eigrp_history_stale_writes_total: out-of-order EIGRP history writers
// rejected with content differing from the current timeline. Registered with the
// default registry at the first increment.
void IncEigrpHistoryStaleWrites();

}  // namespace lantix::store::postgres
