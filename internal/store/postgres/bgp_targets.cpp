// BMP targets: the routers allowed to send BMP, their configuration (written by the
// API) and their connection state, RIB mode, prefix statistics and device binding
// (written by the BMP server).
#include <fmt/format.h>

#include "internal/store/postgres/bgp_internal.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using bgp::strOrNil;

// The 38 columns of the common read form, in the order ScanTarget reads them.
constexpr std::string_view kTargetSelect =
    "SELECT b.id::text, b.device_id::text, b.name, COALESCE(b.description, ''), "
    "COALESCE(b.sys_name, ''), host(b.router_ip), b.as_id::text, b.routing_domain_id::text, "
    "b.protocol_instance_id::text, b.state, b.rib_mode, b.enabled, b.last_connected, "
    "COALESCE(b.last_error, ''), b.consecutive_failures, b.max_prefixes, b.max_initial_dump_seconds, "
    "COALESCE(b.stats_prefixes_ipv4, 0), COALESCE(b.stats_prefixes_ipv6, 0), b.created_at, "
    "b.updated_at, COALESCE(d.hostname, ''), COALESCE(a.name, ''), COALESCE(rd.name, ''), "
    "b.history_mode, COALESCE(b.history_prefix_filter, '{}'::text[]), b.max_evpn_routes, "
    "b.bgpls_enabled, b.max_bgpls_nlri, b.bgpls_exceeded, b.bgpls_refusal_reason, "
    "b.bgpls_dump_session, b.bgpls_strict_eor, b.bgpls_completion_inferred, "
    "b.bgpls_completion_af, b.bgpls_completion_at, b.bgpls_completion_session, "
    "b.exporter_prepends_local_as "
    "FROM bmp_target b "
    "LEFT JOIN device d ON b.device_id = d.id "
    "LEFT JOIN autonomous_system a ON b.as_id = a.id "
    "LEFT JOIN routing_domain rd ON b.routing_domain_id = rd.id";

// Scan matches by position, so a column added to kTargetSelect needs its field at the same place
// here. For example, b.last_connected is the 13th column and t.LastConnected the 13th argument.
// Text columns that COALESCE guards arrive as empty strings, and so do the joined names when the
// target has no matching device, AS or domain.
Status ScanTarget(const Row& row, store::BMPTarget& t) {
  return row.Scan(t.ID, t.DeviceID, t.Name, t.Description, t.SysName, t.RouterIP, t.ASID,
                  t.RoutingDomainID, t.ProtocolInstanceID, t.State, t.RIBMode, t.Enabled,
                  t.LastConnected, t.LastError, t.ConsecutiveFailures, t.MaxPrefixes,
                  t.MaxInitialDumpSeconds, t.StatsPrefixesIPv4, t.StatsPrefixesIPv6, t.CreatedAt,
                  t.UpdatedAt, t.DeviceHostname, t.ASName, t.RDName, t.HistoryMode,
                  t.HistoryPrefixFilter, t.MaxEVPNRoutes, t.BGPLSEnabled, t.MaxBGPLSNLRI,
                  t.BGPLSExceeded, t.BGPLSRefusalReason, t.BGPLSDumpSession, t.BGPLSStrictEOR,
                  t.BGPLSCompletionInferred, t.BGPLSCompletionAF, t.BGPLSCompletionAt,
                  t.BGPLSCompletionSession, t.ExporterPrependsLocalAS);
}

// An empty filter is stored as NULL, and kTargetSelect turns NULL back into an empty array, so
// callers see an empty list both ways. Both branches add exactly one argument; otherwise the
// placeholders after the filter would shift.
void AddFilter(Args& args, const std::vector<std::string>& filter) {
  if (filter.empty()) {
    args.AddNull();
  } else {
    args.Add(filter);
  }
}

// Runs the common read form with a condition and returns the targets oldest first. The condition
// is pasted into the SQL, so it must begin with a space, use the alias b and carry its values
// through args. One row that fails to scan discards the whole list.
Result<std::vector<store::BMPTarget>> ListTargets(Store& s, const Context& ctx, std::string_view where,
                                                  const Args& args, std::string_view phrase) {
  // The '{}' inside kTargetSelect is harmless here because the select text is an argument of the
  // format call and not its format string.
  auto rows = s.Query(ctx, fmt::format("{}{} ORDER BY b.created_at", kTargetSelect, where), args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::BMPTarget> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::BMPTarget t;
    if (auto st = ScanTarget(row, t); !st) return FailWrap(st.error(), "scan bmp target");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Fills defaults into the caller's object before the insert, so they remain visible there even
// when the insert fails. On success the id, state and both timestamps come back from the database.
// The State the caller set is not sent.
Status Store::CreateBMPTarget(const Context& ctx, store::BMPTarget& t) {
  // Values below 1 count as unset: 0 and -5 both become 300. The two route limits below follow the
  // same rule.
  if (t.MaxInitialDumpSeconds < 1) t.MaxInitialDumpSeconds = 300;
  if (t.HistoryMode.empty()) t.HistoryMode = "best_path_peer";
  if (t.MaxEVPNRoutes < 1) t.MaxEVPNRoutes = 500000;
  if (t.MaxBGPLSNLRI < 1) t.MaxBGPLSNLRI = 100000;
  Args args;
  // The order of the Add calls fixes the placeholder numbers: the device is $1, the router address
  // $5, the filter $14 and the strict End-of-RIB flag $18. Moving one call means renumbering the
  // statement.
  args.Add(strOrNil(t.DeviceID)).Add(t.Name).Add(strOrNil(t.Description)).Add(strOrNil(t.SysName));
  args.Add(t.RouterIP).Add(t.ASID).Add(t.RoutingDomainID).Add(strOrNil(t.ProtocolInstanceID));
  args.Add(t.RIBMode).Add(t.Enabled).Add(t.MaxPrefixes).Add(t.MaxInitialDumpSeconds).Add(t.HistoryMode);
  AddFilter(args, t.HistoryPrefixFilter);
  args.Add(t.MaxEVPNRoutes).Add(t.BGPLSEnabled).Add(t.MaxBGPLSNLRI).Add(t.BGPLSStrictEOR);
  auto rows = QueryRow(ctx,
                       "INSERT INTO bmp_target (device_id, name, description, sys_name, router_ip, "
                       "as_id, routing_domain_id, protocol_instance_id, rib_mode, enabled, max_prefixes, "
                       "max_initial_dump_seconds, history_mode, history_prefix_filter, max_evpn_routes, "
                       "bgpls_enabled, max_bgpls_nlri, bgpls_strict_eor) VALUES ($1::uuid, $2, $3, $4, "
                       "$5::inet, $6::uuid, $7::uuid, $8::uuid, $9, $10, $11, $12, $13, $14::text[], $15, "
                       "$16, $17, $18) RETURNING id::text, state, created_at, updated_at",
                       args);
  // The database error itself, so that the caller can read its SQLSTATE.
  if (!rows) return Fail(rows.error());
  // The fields follow the order of the RETURNING list.
  if (auto st = rows->Scan(t.ID, t.State, t.CreatedAt, t.UpdatedAt); !st) return Fail(st.error());
  return Ok();
}

Result<store::BMPTarget> Store::GetBMPTarget(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, fmt::format("{} WHERE b.id = $1::uuid", kTargetSelect), Args(id));
  if (!rows) return FailWrap(rows.error(), "get bmp target");
  store::BMPTarget t;
  if (auto st = ScanTarget((*rows)[0], t); !st) return FailWrap(st.error(), "get bmp target");
  return t;
}

Result<std::vector<store::BMPTarget>> Store::ListBMPTargets(const Context& ctx) {
  return ListTargets(*this, ctx, "", Args(), "list bmp targets");
}

// Filters on the enabled flag alone; the connection state plays no part.
Result<std::vector<store::BMPTarget>> Store::ListEnabledBMPTargets(const Context& ctx) {
  return ListTargets(*this, ctx, " WHERE b.enabled = true", Args(), "list bmp targets");
}

Result<std::vector<store::BMPTarget>> Store::ListBMPTargetsByAS(const Context& ctx, const std::string& as_id) {
  return ListTargets(*this, ctx, " WHERE b.as_id = $1::uuid", Args(as_id), "list bmp targets by AS");
}

Result<std::vector<store::BMPTarget>> Store::ListBMPTargetsByPI(const Context& ctx, const std::string& pi_id) {
  return ListTargets(*this, ctx, " WHERE b.protocol_instance_id = $1::uuid", Args(pi_id),
                     "list bmp targets by PI");
}

// Disables the instance's targets and sets them disconnected in one statement. The enabled
// condition leaves targets that are already off untouched, including their updated_at, so the
// result counts those switched off by this call and a second call returns 0.
Result<int64_t> Store::DisableBMPTargetsByPI(const Context& ctx, const std::string& pi_id) {
  auto tag = Exec(ctx,
                  "UPDATE bmp_target SET enabled = false, state = 'disconnected', updated_at = now() "
                  "WHERE protocol_instance_id = $1::uuid AND enabled = true",
                  Args(pi_id));
  if (!tag) return FailWrap(tag.error(), "disable bmp targets by PI");
  return tag->RowsAffected();
}

// Rewrites all configuration columns from t, so a caller should start from a target it has read:
// an empty description or an absent device is stored as NULL. State, failure count, last error and
// prefix statistics are left alone. Unlike CreateBMPTarget, it gives MaxEVPNRoutes no default, so
// a stored budget can be set to 0. The new updated_at is not copied back into t.
Status Store::UpdateBMPTarget(const Context& ctx, store::BMPTarget& t) {
  if (t.MaxInitialDumpSeconds < 1) t.MaxInitialDumpSeconds = 300;
  if (t.HistoryMode.empty()) t.HistoryMode = "best_path_peer";
  if (t.MaxBGPLSNLRI < 1) t.MaxBGPLSNLRI = 100000;
  Args args;
  // The numbering differs from the insert: the id takes $1 and the device moves to $13, so the two
  // argument lists are not interchangeable.
  args.Add(t.ID).Add(t.Name).Add(strOrNil(t.Description)).Add(strOrNil(t.SysName)).Add(t.RouterIP);
  args.Add(t.ASID).Add(t.RoutingDomainID).Add(strOrNil(t.ProtocolInstanceID)).Add(t.RIBMode);
  args.Add(t.Enabled).Add(t.MaxPrefixes).Add(t.MaxInitialDumpSeconds).Add(strOrNil(t.DeviceID));
  args.Add(t.HistoryMode);
  AddFilter(args, t.HistoryPrefixFilter);
  args.Add(t.MaxEVPNRoutes).Add(t.BGPLSEnabled).Add(t.MaxBGPLSNLRI).Add(t.BGPLSStrictEOR);
  auto tag = Exec(ctx,
                  "UPDATE bmp_target SET name = $2, description = $3, sys_name = $4, "
                  "router_ip = $5::inet, as_id = $6::uuid, routing_domain_id = $7::uuid, "
                  "protocol_instance_id = $8::uuid, rib_mode = $9, enabled = $10, max_prefixes = $11, "
                  "max_initial_dump_seconds = $12, device_id = $13::uuid, history_mode = $14, "
                  "history_prefix_filter = $15::text[], max_evpn_routes = $16, bgpls_enabled = $17, "
                  "max_bgpls_nlri = $18, bgpls_strict_eor = $19, updated_at = now() WHERE id = $1::uuid",
                  args);
  if (!tag) return FailWrap(tag.error(), "update bmp target");
  // PostgreSQL counts matched rows even when their values stay the same, so zero means that no
  // target has this id.
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "update bmp target: not found");
  return Ok();
}

// Deleting an id a second time reports kNotFound, because no row matches any more.
Status Store::DeleteBMPTarget(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM bmp_target WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete bmp target");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "delete bmp target: not found");
  return Ok();
}

// Chooses one of three updates. "connected" clears the error and the failure count and ignores any
// error text; another state with a non-empty text records it and counts a failure; another state
// without text changes the state alone. Two errors followed by a plain disconnect leave the count
// at 2, and a connect then sets it to 0.
Status Store::UpdateBMPTargetState(const Context& ctx, const std::string& id, const std::string& state,
                                   const std::optional<std::string>& error_text) {
  Result<CommandTag> tag;
  if (state == "connected") {
    tag = Exec(ctx,
               "UPDATE bmp_target SET state = $2, last_connected = now(), last_error = NULL, "
               "consecutive_failures = 0, updated_at = now() WHERE id = $1::uuid",
               Args(id, state));
  } else if (error_text && !error_text->empty()) {
    // The increment happens in the database, so two concurrent reports both count, with no read
    // beforehand.
    tag = Exec(ctx,
               "UPDATE bmp_target SET state = $2, last_error = $3, "
               "consecutive_failures = consecutive_failures + 1, updated_at = now() WHERE id = $1::uuid",
               Args(id, state, *error_text));
  } else {
    // The last error and the failure count are kept here, so the reason for earlier failures stays
    // readable after a plain disconnect.
    tag = Exec(ctx, "UPDATE bmp_target SET state = $2, updated_at = now() WHERE id = $1::uuid",
               Args(id, state));
  }
  if (!tag) return FailWrap(tag.error(), "update bmp target state");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "update bmp target state: not found");
  return Ok();
}

// Both counts are replaced, not added to, so the caller passes current totals for the two
// families.
Status Store::UpdateBMPTargetStats(const Context& ctx, const std::string& id, int32_t ipv4, int32_t ipv6) {
  auto tag = Exec(ctx,
                  "UPDATE bmp_target SET stats_prefixes_ipv4 = $2, stats_prefixes_ipv6 = $3, "
                  "updated_at = now() WHERE id = $1::uuid",
                  Args(id, ipv4, ipv6));
  if (!tag) return FailWrap(tag.error(), "update bmp target stats");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, "update bmp target stats: not found");
  return Ok();
}

// A one-way mark: it sets the flag and has no means to clear it. The NOT condition makes repeated
// calls write nothing and keeps updated_at as it was. Zero rows is therefore a normal outcome and
// is not reported as an error.
Status Store::MarkBMPTargetExporterPrependsLocalAS(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx,
                  "UPDATE bmp_target SET exporter_prepends_local_as = TRUE, updated_at = now() "
                  "WHERE id = $1::uuid AND NOT exporter_prepends_local_as",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "mark bmp target exporter prepends local as");
  return Ok();
}

// The row count is not examined, so an unknown id returns Ok. A mode the table does not accept
// comes back as the database's error.
Status Store::UpdateBMPTargetRIBMode(const Context& ctx, const std::string& id, const std::string& rib_mode) {
  auto tag = Exec(ctx, "UPDATE bmp_target SET rib_mode = $2, updated_at = now() WHERE id = $1::uuid",
                  Args(id, rib_mode));
  if (!tag) return FailWrap(tag.error(), "update bmp target rib_mode");
  return Ok();
}

// An absent device id becomes NULL and removes the binding. UpdateBMPTarget writes the same
// column, so whichever call runs later decides the binding. An unknown target id returns Ok.
Status Store::UpdateBMPTargetDeviceID(const Context& ctx, const std::string& id,
                                      const std::optional<std::string>& device_id) {
  auto tag = Exec(ctx, "UPDATE bmp_target SET device_id = $2::uuid, updated_at = now() WHERE id = $1::uuid",
                  Args(id, strOrNil(device_id)));
  if (!tag) return FailWrap(tag.error(), "update bmp target device_id");
  return Ok();
}

}  // namespace lantix::store::postgres
