// BGP peers: one row per device, peer address and address family, written by the BMP
// server (which always takes the row over) and the SNMP poller (which never changes
// a row BMP owns).
#include <fmt/format.h>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using bgp::strOrNil;

// The 27 columns of the common read form.
constexpr std::string_view kPeerSelect =
    "SELECT p.id::text, p.device_id::text, p.as_id::text, host(p.peer_ip), p.peer_as, "
    "COALESCE(host(p.local_ip), ''), p.local_as, p.peer_type, p.address_family, p.state, "
    "p.prefixes_received, COALESCE(host(p.peer_router_id), ''), COALESCE(host(p.peer_bgp_id), ''), "
    "COALESCE(p.add_paths_negotiated, false), COALESCE(p.send_community, false), p.hold_time, "
    "p.keepalive_interval, p.last_notification_code, p.last_notification_subcode, "
    "p.bmp_target_id::text, p.source, p.first_seen, p.last_seen, p.created_at, p.updated_at, "
    "COALESCE(d.hostname, ''), COALESCE(pd.hostname, '') "
    "FROM bgp_peer p LEFT JOIN device d ON p.device_id = d.id "
    "LEFT JOIN device pd ON pd.router_id = p.peer_router_id";

// Fields are filled by position, so this list has to follow the column order of kPeerSelect
// exactly. A column added to one needs its field at the same place in the other. The last two, the
// device's and the peer's hostnames, come from the joined device rows and are '' where no device
// matched.
Status ScanPeer(const Row& row, store::BGPPeer& p) {
  return row.Scan(p.ID, p.DeviceID, p.ASID, p.PeerIP, p.PeerAS, p.LocalIP, p.LocalAS, p.PeerType,
                  p.AddressFamily, p.State, p.PrefixesReceived, p.PeerRouterID, p.PeerBGPID,
                  p.AddPathsNegotiated, p.SendCommunity, p.HoldTime, p.KeepaliveInterval,
                  p.LastNotificationCode, p.LastNotificationSubcode, p.BMPTargetID, p.Source,
                  p.FirstSeen, p.LastSeen, p.CreatedAt, p.UpdatedAt, p.DeviceHostname, p.PeerHostname);
}

}  // namespace

// The row's key is device, peer address and address family. On a conflict the existing row is
// overwritten whatever its source was, and source becomes 'bmp', which shuts out later SNMP
// updates. first_seen and the last notification columns are not in the update list, so an existing
// row keeps them.
Status Store::UpsertBGPPeer(const Context& ctx, store::BGPPeer& p) {
  Args args;
  // The order of the Add calls is the order of $1 to $17, across all four lines. Optional
  // addresses and the target ID go through strOrNil, since PostgreSQL cannot cast an empty text to
  // inet or uuid.
  args.Add(p.DeviceID).Add(p.ASID).Add(p.PeerIP).Add(p.PeerAS).Add(strOrNil(p.LocalIP)).Add(p.LocalAS);
  args.Add(p.PeerType).Add(p.AddressFamily).Add(p.State).Add(p.PrefixesReceived);
  args.Add(strOrNil(p.PeerRouterID)).Add(strOrNil(p.PeerBGPID)).Add(p.AddPathsNegotiated).Add(p.SendCommunity);
  args.Add(p.HoldTime).Add(p.KeepaliveInterval).Add(strOrNil(p.BMPTargetID));
  // A NULL prefix count means no news and keeps the stored one: with 900 stored, NULL leaves 900,
  // while 0 overwrites it with 0. The other listed columns take the new value even when it is
  // NULL.
  auto rows = QueryRow(
      ctx,
      "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, local_as, peer_type, "
      "address_family, state, prefixes_received, peer_router_id, peer_bgp_id, add_paths_negotiated, "
      "send_community, hold_time, keepalive_interval, bmp_target_id, source) VALUES ($1::uuid, $2::uuid, "
      "$3::inet, $4, $5::inet, $6, $7, $8, $9, $10, $11::inet, $12::inet, $13, $14, $15, $16, $17::uuid, 'bmp') "
      "ON CONFLICT (device_id, peer_ip, address_family) DO UPDATE SET as_id = EXCLUDED.as_id, "
      "peer_as = EXCLUDED.peer_as, local_ip = EXCLUDED.local_ip, local_as = EXCLUDED.local_as, "
      "peer_type = EXCLUDED.peer_type, state = EXCLUDED.state, "
      "prefixes_received = COALESCE(EXCLUDED.prefixes_received, bgp_peer.prefixes_received), "
      "peer_router_id = EXCLUDED.peer_router_id, peer_bgp_id = EXCLUDED.peer_bgp_id, "
      "add_paths_negotiated = EXCLUDED.add_paths_negotiated, send_community = EXCLUDED.send_community, "
      "hold_time = EXCLUDED.hold_time, keepalive_interval = EXCLUDED.keepalive_interval, "
      "bmp_target_id = EXCLUDED.bmp_target_id, source = 'bmp', last_seen = now(), updated_at = now() "
      "RETURNING id::text, first_seen, last_seen, created_at, updated_at",
      args);
  if (!rows) return Fail(rows.error());
  // p is written back to, so the caller gets the row's real ID and times. After a conflict these
  // are the existing row's ID and its original first_seen.
  if (auto st = rows->Scan(p.ID, p.FirstSeen, p.LastSeen, p.CreatedAt, p.UpdatedAt); !st) return Fail(st.error());
  return Ok();
}

// The WHERE at the end of the conflict clause is what protects BMP rows: on such a row the update
// is skipped, last_seen included. Only the ten columns the poller supplies are written, and p is
// not given the row's ID.
Status Store::UpsertBGPPeerFromSNMP(const Context& ctx, const store::BGPPeer& p) {
  Args args;
  args.Add(p.DeviceID).Add(p.ASID).Add(p.PeerIP).Add(p.PeerAS).Add(strOrNil(p.LocalIP)).Add(p.LocalAS);
  args.Add(p.PeerType).Add(p.AddressFamily).Add(p.State).Add(p.PrefixesReceived);
  auto tag = Exec(ctx,
                  "INSERT INTO bgp_peer (device_id, as_id, peer_ip, peer_as, local_ip, local_as, peer_type, "
                  "address_family, state, prefixes_received, source) VALUES ($1::uuid, $2::uuid, $3::inet, $4, "
                  "$5::inet, $6, $7, $8, $9, $10, 'snmp') "
                  "ON CONFLICT (device_id, peer_ip, address_family) DO UPDATE SET as_id = EXCLUDED.as_id, "
                  "peer_as = EXCLUDED.peer_as, local_ip = EXCLUDED.local_ip, local_as = EXCLUDED.local_as, "
                  "peer_type = EXCLUDED.peer_type, state = EXCLUDED.state, "
                  "prefixes_received = COALESCE(EXCLUDED.prefixes_received, bgp_peer.prefixes_received), "
                  "last_seen = now(), updated_at = now() WHERE bgp_peer.source = 'snmp'",
                  args);
  // The affected row count is not looked at: when BMP owns the row nothing is written and the
  // result is still Ok.
  if (!tag) return FailWrap(tag.error(), "upsert bgp peer from snmp");
  return Ok();
}

// Works together with UpsertBGPPeerFromSNMP, which moves last_seen forward for each peer it
// writes; rows left behind the cutoff were not refreshed since. The comparison is strict, so a row
// seen exactly at the cutoff stays. A row BMP has taken over no longer has source 'snmp' and is
// out of reach here. last_seen is set by the database clock, so the cutoff has to be comparable
// with it.
Result<int64_t> Store::RemoveStaleSNMPBGPPeers(const Context& ctx, const std::string& device_id, Time cutoff) {
  auto tag = Exec(ctx,
                  "DELETE FROM bgp_peer WHERE device_id = $1::uuid AND source = 'snmp' AND last_seen < $2",
                  Args(device_id, cutoff));
  if (!tag) return FailWrap(tag.error(), "remove stale snmp bgp peers");
  return tag->RowsAffected();
}

Result<store::BGPPeer> Store::GetBGPPeer(const Context& ctx, const std::string& id) {
  // LIMIT 1 keeps the result to one row even if several devices carry the peer's router ID and the
  // hostname join yields a row for each.
  auto rows = QueryRow(ctx, fmt::format("{} WHERE p.id = $1::uuid LIMIT 1", kPeerSelect), Args(id));
  if (!rows) return FailWrap(rows.error(), "get bgp peer");
  store::BGPPeer p;
  // Row 0 is read with no size check, which relies on QueryRow reporting an empty result as an
  // error.
  if (auto st = ScanPeer((*rows)[0], p); !st) return FailWrap(st.error(), "get bgp peer");
  return p;
}

// The same conditions and bound values serve two statements: first the totals over everything the
// filter matches, then one page of rows. The stats therefore describe the whole filtered set, not
// the page.
Result<std::pair<std::vector<store::BGPPeer>, store::BGPPeerStats>> Store::ListBGPPeers(
    const Context& ctx, const store::PaginationParams& page, const store::BGPPeerFilter& filter) {
  std::vector<std::string> conds;
  Args args;
  // An empty filter value means no condition. The value is bound before the condition is
  // formatted, so args.size() is already its 1-based placeholder number. With only State and AF
  // set, the conditions become p.state = $1 and p.address_family = $2. Values travel as parameters
  // and are not put into the SQL text.
  auto add = [&](const std::string& value, std::string_view cond) {
    if (value.empty()) return;
    args.Add(value);
    conds.push_back(fmt::format(fmt::runtime(cond), args.size()));
  };
  add(filter.DeviceID, "p.device_id = ${}");
  add(filter.ASID, "p.as_id = ${}");
  add(filter.TargetID, "p.bmp_target_id = ${}");
  add(filter.State, "p.state = ${}");
  add(filter.PeerType, "p.peer_type = ${}");
  add(filter.AF, "p.address_family = ${}");
  // The text carries its own leading space because it is appended directly to both statements.
  // Both name the table p, which the conditions depend on.
  const std::string where = conds.empty() ? "" : " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  store::BGPPeerStats stats;
  // UniquePeers counts address and family pairs across devices: one peer address seen by three
  // devices in one family adds 3 to Total and 1 to UniquePeers.
  auto counted = QueryRow(ctx,
                          "SELECT COUNT(*), COUNT(*) FILTER (WHERE p.state = 'up'), "
                          "COUNT(DISTINCT (p.peer_ip, p.address_family)) FROM bgp_peer p" + where,
                          args);
  if (!counted) return FailWrap(counted.error(), "count bgp peers");
  if (auto st = counted->Scan(stats.Total, stats.Up, stats.UniquePeers); !st)
    return FailWrap(st.error(), "count bgp peers");
  // Limit and offset are added only after the count has run, as its text has no placeholders for
  // them. With two filters n is 2, so they become $3 and $4.
  const size_t n = args.size();
  args.Add(page.Limit).Add(page.Offset);
  auto rows = Query(ctx, fmt::format("{}{} ORDER BY p.peer_ip LIMIT ${} OFFSET ${}", kPeerSelect, where, n + 1, n + 2),
                    args);
  if (!rows) return FailWrap(rows.error(), "list bgp peers");
  std::vector<store::BGPPeer> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPPeer p;
    if (auto st = ScanPeer(row, p); !st) return FailWrap(st.error(), "scan bgp peer");
    out.push_back(std::move(p));
  }
  return std::make_pair(std::move(out), stats);
}

Result<std::vector<store::BGPPeer>> Store::ListEstablishedEBGPPeersByASes(const Context& ctx,
                                                                         const std::vector<std::string>& as_ids) {
  // An empty array would match no row, so the query is spared.
  if (as_ids.empty()) return std::vector<store::BGPPeer>{};
  auto rows = Query(ctx,
                    fmt::format("{} WHERE p.as_id = ANY($1::uuid[]) AND p.peer_type = 'ebgp' AND p.state = 'up' "
                                "ORDER BY p.peer_ip",
                                kPeerSelect),
                    Args(as_ids));
  if (!rows) return FailWrap(rows.error(), "list established ebgp peers");
  std::vector<store::BGPPeer> out;
  for (const Row& row : *rows) {
    store::BGPPeer p;
    if (auto st = ScanPeer(row, p); !st) return FailWrap(st.error(), "scan established ebgp peer");
    out.push_back(std::move(p));
  }
  return out;
}

// Both branches refresh last_seen, so a state report also counts as a sign of life for the stale
// sweeps.
Status Store::UpdateBGPPeerState(const Context& ctx, const std::string& id, const std::string& state,
                                 std::optional<int32_t> code, std::optional<int32_t> subcode) {
  Result<CommandTag> tag;
  // Without a code the stored notification is left as it was, and a subcode passed alone is
  // ignored. With a code both columns are replaced, so an old subcode does not linger beside a new
  // code.
  if (code) {
    tag = Exec(ctx,
               "UPDATE bgp_peer SET state = $2, last_notification_code = $3, last_notification_subcode = $4, "
               "last_seen = now(), updated_at = now() WHERE id = $1::uuid",
               Args(id, state, code, subcode));
  } else {
    tag = Exec(ctx, "UPDATE bgp_peer SET state = $2, last_seen = now(), updated_at = now() WHERE id = $1::uuid",
               Args(id, state));
  }
  if (!tag) return FailWrap(tag.error(), "update bgp peer state");
  // An UPDATE that matches nothing is no SQL error, so an unknown ID shows only in the row count.
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "update bgp peer state: not found");
  return Ok();
}

// last_seen is left alone, so a new count does not keep a peer from being marked stale. An unknown
// ID changes nothing and still returns Ok.
Status Store::UpdateBGPPeerPrefixCount(const Context& ctx, const std::string& id, int32_t count) {
  auto tag = Exec(ctx, "UPDATE bgp_peer SET prefixes_received = $2, updated_at = now() WHERE id = $1::uuid",
                  Args(id, count));
  if (!tag) return FailWrap(tag.error(), "update bgp peer prefix count");
  return Ok();
}

// Matches on the target alone, so a row that began with the SNMP poller and was taken over by this
// target goes too. Rows with a NULL target never match.
Status Store::DeleteBGPPeersByTarget(const Context& ctx, const std::string& target_id) {
  auto tag = Exec(ctx, "DELETE FROM bgp_peer WHERE bmp_target_id = $1::uuid", Args(target_id));
  if (!tag) return FailWrap(tag.error(), "delete bgp peers by target");
  return Ok();
}

// Peers go down but their rows stay. The state = 'up' condition means a repeated sweep with no
// news in between returns nothing, so the caller hears of each transition once.
Result<std::vector<store::BGPPeerIdentity>> Store::MarkBGPPeersStale(const Context& ctx,
                                                                    const std::string& target_id, Time cutoff) {
  // Updating and returning in one statement makes the returned identities exactly the rows
  // changed, with no gap for another writer between a read and an update.
  auto rows = Query(ctx,
                    "UPDATE bgp_peer SET state = 'down', updated_at = now() "
                    "WHERE bmp_target_id = $1::uuid AND last_seen < $2 AND state = 'up' "
                    "RETURNING device_id::text, host(peer_ip), address_family, peer_as, peer_type",
                    Args(target_id, cutoff));
  if (!rows) return FailWrap(rows.error(), "mark bgp peers stale");
  std::vector<store::BGPPeerIdentity> out;
  for (const Row& row : *rows) {
    store::BGPPeerIdentity id;
    if (auto st = row.Scan(id.DeviceID, id.PeerIP, id.AddressFamily, id.PeerAS, id.PeerType); !st)
      return FailWrap(st.error(), "scan stale bgp peer identity");
    out.push_back(std::move(id));
  }
  return out;
}

// Returns the session addresses on the device's own side that none of its known interfaces
// carries. host() drops the mask length on both sides, so an interface address stored with /30
// still matches the same address stored with /32. DISTINCT folds sessions that share a local
// address.
Result<std::vector<std::string>> Store::ListBGPPeerLocalIPs(const Context& ctx, const std::string& device_id) {
  auto rows = Query(ctx,
                    "SELECT DISTINCT host(bp.local_ip) FROM bgp_peer bp WHERE bp.device_id = $1::uuid "
                    "AND bp.local_ip IS NOT NULL AND NOT EXISTS (SELECT 1 FROM interface i "
                    "WHERE i.device_id = bp.device_id AND host(i.ip_address) = host(bp.local_ip))",
                    Args(device_id));
  if (!rows) return FailWrap(rows.error(), "list bgp peer local ips");
  std::vector<std::string> out;
  for (const Row& row : *rows) {
    std::string ip;
    if (auto st = row.Scan(ip); !st) return FailWrap(st.error(), "scan bgp peer local ip");
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace lantix::store::postgres
