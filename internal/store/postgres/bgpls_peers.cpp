// BGP-LS peers (configured by the API, dialled by the speaker) and the reporter-state
// writers shared by BMP targets and peers. Every reporter-state write is one guarded
// update comparing session numbers in the database, so a dying older session can
// never undo what a newer one wrote, whatever the order of arrival.
#include <fmt/format.h>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/bgpls_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace bgpls {

// Keeps BGP-LS peer records and the session state of reporters, which live in one of two tables.
// Peer reads share one column list and one scanner, and peer writes fill in defaults before
// binding. The reporter-state writers check the reporter, choose its table and ID, then issue a
// single UPDATE guarded by bgpls_active_session. Of these, SetBGPLSRefusal alone advances that
// column; the dump and completion writers merely compare against it. The clause helper appends an
// ID to the caller's arguments, so its placeholder number must equal the position that ID lands
// in.
std::string reporterClause(const store::BGPLSReporter& r, int n, Args& args) {
  args.Add(reporterID(r));
  return fmt::format("{} = ${}::uuid", r.TargetID.empty() ? "peer_id" : "target_id", n);
}

// IPv4 and IPv6 prefix NLRIs share a table, so the type number can't be recovered from the table
// name alone.
Result<std::string_view> tableFor(uint16_t nlri_type) {
  switch (nlri_type) {
    case store::kBGPLSNLRINode: return std::string_view("bgpls_node");
    case store::kBGPLSNLRILink: return std::string_view("bgpls_link");
    case store::kBGPLSNLRIPrefixV4:
    case store::kBGPLSNLRIPrefixV6: return std::string_view("bgpls_prefix");
    case store::kBGPLSNLRIPolicy: return std::string_view("bgpls_policy");
    case store::kBGPLSNLRISRv6SID: return std::string_view("bgpls_srv6_sid");
    default: return Fail(Code::kInvalid, fmt::format("bgpls: no staging table for NLRI type {}", nlri_type));
  }
}

namespace {
// Returns -1 for a character outside both hex cases, which lets the caller test a pair of digits
// with one sign check.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Turns "0aff" into the two bytes 0x0a and 0xff; empty input gives empty output and success. After
// a bad digit, `out` still holds the bytes decoded before it, so use it only on success.
Status decodeHex(std::string_view hex, std::string& out) {
  out.clear();
  if (hex.size() % 2 != 0) return Fail(Code::kInternal, "odd hex length");
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Code::kInternal, "bad hex digit");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return Ok();
}

}  // namespace bgpls

namespace {

using bgp::strOrNil;

// Column order must match scanBGPLSPeer, which reads by position. The left joins keep a peer that
// has no routing domain, and COALESCE turns the missing text values into empty strings. The text
// ends without a space, so a fragment appended to it must begin with one.
constexpr std::string_view kPeerSelect =
    "SELECT p.id::text, p.as_id::text, COALESCE(p.routing_domain_id::text, ''), p.name, p.description, "
    "host(p.peer_address), p.peer_port, p.remote_as, p.local_as, COALESCE(host(p.source_address), ''), "
    "p.hold_time, p.enabled, p.state, p.last_established, p.last_error, p.consecutive_failures, "
    "p.max_bgpls_nlri, p.bgpls_exceeded, p.bgpls_refusal_reason, p.bgpls_dump_session, p.bgpls_strict_eor, "
    "p.bgpls_completion_inferred, p.bgpls_completion_af, p.bgpls_completion_at, p.bgpls_completion_session, "
    "p.created_at, p.updated_at, COALESCE(a.name, ''), COALESCE(rd.name, '') "
    "FROM bgpls_peer p "
    "LEFT JOIN autonomous_system a ON a.id = p.as_id "
    "LEFT JOIN routing_domain rd ON rd.id = p.routing_domain_id";

Status scanBGPLSPeer(const Row& row, store::BGPLSPeer& p) {
  return row.Scan(p.ID, p.ASID, p.RoutingDomainID, p.Name, p.Description, p.PeerAddress, p.PeerPort, p.RemoteAS,
                  p.LocalAS, p.SourceAddress, p.HoldTime, p.Enabled, p.State, p.LastEstablished, p.LastError,
                  p.ConsecutiveFailures, p.MaxBGPLSNLRI, p.BGPLSExceeded, p.BGPLSRefusalReason,
                  p.BGPLSDumpSession, p.BGPLSStrictEOR, p.BGPLSCompletionInferred, p.BGPLSCompletionAF,
                  p.BGPLSCompletionAt, p.BGPLSCompletionSession, p.CreatedAt, p.UpdatedAt, p.ASName,
                  p.RoutingDomainName);
}

// `where` is pasted into the SQL as it stands. Callers pass fixed text and bind their values
// through `args`.
Result<std::vector<store::BGPLSPeer>> listBGPLSPeers(Store& s, const Context& ctx, std::string_view where,
                                                     const Args& args) {
  auto rows = s.Query(ctx, fmt::format("{}{} ORDER BY p.created_at", kPeerSelect, where), args);
  if (!rows) return FailWrap(rows.error(), "list bgpls peers");
  std::vector<store::BGPLSPeer> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BGPLSPeer p;
    if (auto st = scanBGPLSPeer(row, p); !st) return FailWrap(st.error(), "scan bgpls peer");
    out.push_back(std::move(p));
  }
  return out;
}

// Replaces zero and negative values in the caller's own struct, so the caller sees the values that
// are stored. As updates use it too, a port of 0 in an update stores 179 and does not keep the old
// port.
void applyPeerDefaults(store::BGPLSPeer& p) {
  if (p.PeerPort < 1) p.PeerPort = 179;
  if (p.MaxBGPLSNLRI < 1) p.MaxBGPLSNLRI = 100000;
}

}  // namespace

Status Store::CreateBGPLSPeer(const Context& ctx, store::BGPLSPeer& p) {
  applyPeerDefaults(p);
  Args args;
  // An empty string is neither a valid uuid nor a valid inet, so the optional fields go through
  // strOrNil and not straight into the casts.
  args.Add(p.ASID).Add(strOrNil(p.RoutingDomainID)).Add(p.Name).Add(p.Description).Add(p.PeerAddress);
  args.Add(p.PeerPort).Add(p.RemoteAS).Add(p.LocalAS).Add(strOrNil(p.SourceAddress)).Add(p.HoldTime);
  args.Add(p.Enabled).Add(p.MaxBGPLSNLRI).Add(p.BGPLSStrictEOR);
  auto rows = QueryRow(ctx,
                       "INSERT INTO bgpls_peer (as_id, routing_domain_id, name, description, peer_address, "
                       "peer_port, remote_as, local_as, source_address, hold_time, enabled, max_bgpls_nlri, "
                       "bgpls_strict_eor) VALUES ($1::uuid, $2::uuid, $3, $4, $5::inet, $6, $7, $8, $9::inet, "
                       "$10, $11, $12, $13) RETURNING id::text, state, created_at, updated_at",
                       args);
  // Unwrapped, so that the caller can read a duplicate's SQLSTATE.
  if (!rows) return Fail(rows.error());
  // Copies back what the database produced; the joined names ASName and RoutingDomainName are not
  // filled in here.
  if (auto st = rows->Scan(p.ID, p.State, p.CreatedAt, p.UpdatedAt); !st) return Fail(st.error());
  return Ok();
}

Result<store::BGPLSPeer> Store::GetBGPLSPeer(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, fmt::format("{} WHERE p.id = $1::uuid", kPeerSelect), Args(id));
  if (!rows) return FailWrap(rows.error(), "get bgpls peer");
  store::BGPLSPeer p;
  if (auto st = scanBGPLSPeer((*rows)[0], p); !st) return FailWrap(st.error(), "get bgpls peer");
  return p;
}

Result<std::vector<store::BGPLSPeer>> Store::ListBGPLSPeers(const Context& ctx) {
  return listBGPLSPeers(*this, ctx, "", Args());
}

Result<std::vector<store::BGPLSPeer>> Store::ListEnabledBGPLSPeers(const Context& ctx) {
  return listBGPLSPeers(*this, ctx, " WHERE p.enabled = true", Args());
}

Result<std::vector<store::BGPLSPeer>> Store::ListBGPLSPeersByAS(const Context& ctx, const std::string& as_id) {
  return listBGPLSPeers(*this, ctx, " WHERE p.as_id = $1::uuid", Args(as_id));
}

// Overwrites the editable configuration as a whole, so load the peer first and change the loaded
// copy. The AS, the connection state and the failure count are left alone, and the new updated_at
// is not read back into `p`.
Status Store::UpdateBGPLSPeer(const Context& ctx, store::BGPLSPeer& p) {
  applyPeerDefaults(p);
  Args args;
  args.Add(p.ID).Add(p.Name).Add(p.Description).Add(p.PeerAddress).Add(p.PeerPort).Add(p.RemoteAS);
  args.Add(p.LocalAS).Add(strOrNil(p.SourceAddress)).Add(p.HoldTime).Add(p.Enabled).Add(p.MaxBGPLSNLRI);
  args.Add(strOrNil(p.RoutingDomainID)).Add(p.BGPLSStrictEOR);
  auto tag = Exec(ctx,
                  "UPDATE bgpls_peer SET name = $2, description = $3, peer_address = $4::inet, peer_port = $5, "
                  "remote_as = $6, local_as = $7, source_address = $8::inet, hold_time = $9, enabled = $10, "
                  "max_bgpls_nlri = $11, routing_domain_id = $12::uuid, bgpls_strict_eor = $13, "
                  "updated_at = now() WHERE id = $1::uuid",
                  args);
  if (!tag) return FailWrap(tag.error(), "update bgpls peer");
  // PostgreSQL counts matched rows even when their values stay the same, so zero here means that
  // no peer has this ID.
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "update bgpls peer: not found");
  return Ok();
}

Status Store::DeleteBGPLSPeer(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM bgpls_peer WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete bgpls peer");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "delete bgpls peer: not found");
  return Ok();
}

// Writes the flag without the other settings, so a toggle can't undo a configuration edit made at
// the same time.
Status Store::SetBGPLSPeerEnabled(const Context& ctx, const std::string& id, bool enabled) {
  auto tag = Exec(ctx, "UPDATE bgpls_peer SET enabled = $2, updated_at = now() WHERE id = $1::uuid",
                  Args(id, enabled));
  if (!tag) return FailWrap(tag.error(), "toggle bgpls peer");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "toggle bgpls peer: not found");
  return Ok();
}

// Failures accumulate until a session is established: error, error, idle leaves the count at 2,
// and established then resets it to 0 and clears the error text. States other than "error" ignore
// `last_error`. A peer that no longer exists is not reported, since the row count goes unchecked.
Status Store::UpdateBGPLSPeerState(const Context& ctx, const std::string& id, const std::string& state,
                                   const std::string& last_error) {
  Result<CommandTag> tag;
  if (state == "error") {
    // The increment happens inside the UPDATE, so concurrent error reports are both counted.
    tag = Exec(ctx,
               "UPDATE bgpls_peer SET state = $2, last_error = $3, consecutive_failures = consecutive_failures + 1, "
               "updated_at = now() WHERE id = $1::uuid",
               Args(id, state, last_error));
  } else if (state == "established") {
    tag = Exec(ctx,
               "UPDATE bgpls_peer SET state = $2, last_established = now(), last_error = '', "
               "consecutive_failures = 0, updated_at = now() WHERE id = $1::uuid",
               Args(id, state));
  } else {
    tag = Exec(ctx, "UPDATE bgpls_peer SET state = $2, updated_at = now() WHERE id = $1::uuid", Args(id, state));
  }
  if (!tag) return FailWrap(tag.error(), "update bgpls peer state");
  return Ok();
}

// Sets or clears the refusal flag and moves the active session forward in the same statement. A
// SessionStart of 0 means no session: it skips the session guard and leaves bgpls_active_session
// unchanged.
Status Store::SetBGPLSRefusal(const Context& ctx, const store::BGPLSReporter& r, bool exceeded,
                              const std::string& reason) {
  // Must come first: with both IDs empty or both set, the helpers below would still pick a table
  // and an ID.
  if (auto st = bgpls::checkReporter(r); !st) return st;
  // A table name can't be a bound parameter, so it is formatted into the SQL; sourceTable yields
  // one of two constants.
  const std::string_view table = bgpls::sourceTable(r);
  const int64_t s = r.SessionStart;
  Args args(bgpls::reporterID(r), s);
  std::string sql;
  if (exceeded) {
    // Bound in this branch alone, because the clearing statement has no $3 and PostgreSQL rejects
    // a surplus parameter.
    args.Add(reason);
    // With active session 50 and no refusal, session 40 changes nothing, while session 60 sets the
    // flag and makes 60 active. A second call from 60 matches no row, so the first reason is kept;
    // session 70 would replace it.
    sql = fmt::format(
        "UPDATE {} SET bgpls_exceeded = true, bgpls_refusal_reason = $3, "
        "bgpls_active_session = CASE WHEN $2::bigint > 0 THEN $2::bigint ELSE bgpls_active_session END, "
        "updated_at = now() WHERE id = $1::uuid AND ($2::bigint = 0 OR bgpls_active_session <= $2::bigint) "
        "AND (NOT bgpls_exceeded OR ($2::bigint > 0 AND bgpls_active_session < $2::bigint))",
        table);
  } else {
    // A newer session writes even when there is nothing to clear: on a clean row at 50, session 60
    // still advances the active session, which shuts out late writes from 50. Repeating the call
    // matches no row.
    sql = fmt::format(
        "UPDATE {} SET bgpls_exceeded = false, bgpls_refusal_reason = '', "
        "bgpls_active_session = CASE WHEN $2::bigint > 0 THEN $2::bigint ELSE bgpls_active_session END, "
        "updated_at = now() WHERE id = $1::uuid AND ($2::bigint = 0 OR bgpls_active_session <= $2::bigint) "
        "AND (bgpls_exceeded OR bgpls_refusal_reason <> '' "
        "OR ($2::bigint > 0 AND bgpls_active_session < $2::bigint))",
        table);
  }
  auto tag = Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), fmt::format("set bgpls refusal ({})", table));
  // Zero updated rows also counts as success, since a stale session or an unchanged state is an
  // expected outcome.
  return Ok();
}

// The strict comparison makes a repeat for the same session a no-op. With dump session 50 and
// active session 60, session 55 passes the first test but fails the second, so it is dropped
// without an error.
Status Store::SetBGPLSDumpSession(const Context& ctx, const store::BGPLSReporter& r, int64_t session) {
  if (auto st = bgpls::checkReporter(r); !st) return st;
  const std::string_view table = bgpls::sourceTable(r);
  auto tag = Exec(ctx,
                  fmt::format("UPDATE {} SET bgpls_dump_session = $2, updated_at = now() WHERE id = $1::uuid "
                              "AND bgpls_dump_session < $2 AND bgpls_active_session <= $2",
                              table),
                  Args(bgpls::reporterID(r), session));
  if (!tag) return FailWrap(tag.error(), fmt::format("set bgpls dump session ({})", table));
  return Ok();
}

// Unlike the dump marker, this accepts an equal session, so one session can record completion
// again with a new address family, inferred flag and time. With completion session 60 stored, a
// write from 59 is ignored and still returns Ok.
Status Store::setBGPLSCompletion(const Context& ctx, const store::BGPLSReporter& r, int64_t session, bool inferred,
                                 const std::string& af) {
  if (auto st = bgpls::checkReporter(r); !st) return st;
  const std::string_view table = bgpls::sourceTable(r);
  auto tag = Exec(ctx,
                  fmt::format("UPDATE {} SET bgpls_completion_inferred = $3, bgpls_completion_af = $4, "
                              "bgpls_completion_at = now(), bgpls_completion_session = $2, updated_at = now() "
                              "WHERE id = $1::uuid AND bgpls_completion_session <= $2 "
                              "AND bgpls_active_session <= $2",
                              table),
                  Args(bgpls::reporterID(r), session, inferred, af));
  if (!tag) return FailWrap(tag.error(), fmt::format("set bgpls completion ({})", table));
  return Ok();
}

}  // namespace lantix::store::postgres
