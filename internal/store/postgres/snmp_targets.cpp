// SNMP polling targets and named credential profiles. Communities and pass phrases
// are enciphered with the owning row's ID as associated data before they reach the
// database, and deciphered on every read.
#include <fmt/format.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/crypto/uuid.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Shared by the reads of targets; scanSNMPTarget reads these columns by position, so a change here
// needs the same change there. The LEFT JOINs keep targets that have no device or no profile. Most
// NULL texts become empty strings, while device_id, v3_config and credential_profile_id stay
// nullable and are scanned into optionals. The trailing space lets callers append a WHERE or ORDER
// BY directly.
constexpr std::string_view kTargetSelect =
    "SELECT t.id::text, t.device_id::text, t.hostname, t.port, t.version, COALESCE(t.community, ''), "
    "t.v3_config::text, t.effective_interval_seconds, t.enabled, t.created_at, t.updated_at, "
    "t.last_poll_at, t.last_success_at, t.last_discovery_at, COALESCE(t.last_error, ''), t.interfaces_found, "
    "t.consecutive_failures, t.credential_profile_id::text, COALESCE(host(d.router_id), ''), "
    "COALESCE(d.hostname, ''), COALESCE(d.dns_name, ''), COALESCE(d.system_id, ''), COALESCE(p.name, ''), "
    "COALESCE(d.device_type, ''), COALESCE(d.crawl_depth, 0), "
    "(t.device_id IS NOT NULL AND EXISTS (SELECT 1 FROM device_area_membership m WHERE m.device_id = t.device_id)) "
    "FROM snmp_target t LEFT JOIN device d ON d.id = t.device_id "
    "LEFT JOIN snmp_credential_profile p ON p.id = t.credential_profile_id ";

// Binds an empty string as SQL NULL. For the ID columns this is required, since an empty string
// cannot be cast to uuid; for optional texts the selects turn the NULL back into an empty string.
std::optional<std::string> NullIfEmpty(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

// Read by position in both listSNMPCredentialProfiles and GetSNMPCredentialProfile, so the column
// order must stay in step with two Scan calls. The last column counts the targets that refer to
// the profile, and it is computed on each read rather than stored.
constexpr std::string_view kProfileSelect =
    "SELECT p.id::text, p.name, COALESCE(p.description, ''), p.version, COALESCE(p.community, ''), "
    "COALESCE(p.v3_user, ''), COALESCE(p.v3_auth_proto, ''), COALESCE(p.v3_auth_pass, ''), "
    "COALESCE(p.v3_priv_proto, ''), COALESCE(p.v3_priv_pass, ''), p.is_default_l2, p.created_at, p.updated_at, "
    "(SELECT COUNT(*) FROM snmp_target t WHERE t.credential_profile_id = p.id) "
    "FROM snmp_credential_profile p ";

// The devices of a network: layer-2 members united with members of any area under it.
constexpr std::string_view kNetworkDevices =
    "(SELECT device_id FROM device_network_membership WHERE network_id = $1::uuid "
    " UNION SELECT dam.device_id FROM device_area_membership dam "
    " JOIN area a ON a.id = dam.area_id JOIN protocol_instance pi ON pi.id = a.protocol_instance_id "
    " JOIN routing_domain rd ON rd.id = pi.routing_domain_id JOIN autonomous_system s ON s.id = rd.as_id "
    " WHERE s.network_id = $1::uuid)";

// Entries per statement of UpdateSNMPTargetEffectiveIntervals (two parameters each).
constexpr size_t kEffectiveIntervalChunk = 10000;

// Accepts only the 36-character form with hyphens at positions 8, 13, 18 and 23 and hex digits
// elsewhere, in either case. PostgreSQL itself takes more spellings, such as one without hyphens,
// and those are turned down here. The check lets a caller answer for a malformed ID without
// meeting the error a ::uuid cast would raise.
bool LooksLikeUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char below is needed because isxdigit is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Enciphers the two pass phrases in a copy, so the caller's config keeps its plain values and can
// go on being used after the save. The aad must be the ID of the row that will hold the result,
// because scanSNMPTarget deciphers with that ID.
Result<std::string> Store::encodeV3ForStorage(const store::SNMPV3& v3, const std::string& aad) const {
  store::SNMPV3 copy = v3;
  auto auth = encryptCred("snmp v3 auth_pass", copy.AuthPass, aad);
  if (!auth) return Fail(auth.error());
  auto priv = encryptCred("snmp v3 priv_pass", copy.PrivPass, aad);
  if (!priv) return Fail(priv.error());
  copy.AuthPass = std::move(*auth);
  copy.PrivPass = std::move(*priv);
  return store::EncodeSNMPV3ForStorage(copy);
}

// Turns one kTargetSelect row into a target with plain credentials. The order matters: the ID has
// to be scanned and the v3 JSON parsed before anything can be deciphered, as the ID is an input to
// decryptCred and the pass phrases sit inside the JSON.
Result<store::SNMPTarget> Store::scanSNMPTarget(const Row& row) const {
  store::SNMPTarget t;
  std::optional<std::string> device_id, v3, profile_id;
  // Integers are read at 64 bits and narrowed to int afterwards.
  int64_t port = 0, interval = 0, found = 0, failures = 0, depth = 0;
  auto st = row.Scan(t.ID, device_id, t.Hostname, port, t.Version, t.Community, v3, interval, t.Enabled, t.CreatedAt,
                     t.UpdatedAt, t.LastPollAt, t.LastSuccessAt, t.LastDiscoveryAt, t.LastError, found, failures,
                     profile_id, t.RouterID, t.DeviceHostname, t.DeviceDNSName, t.DeviceSystemID,
                     t.CredentialProfileName, t.DeviceType, depth, t.HasAreaMembership);
  if (!st) return FailWrap(st.error(), "scan snmp target");
  // A NULL reference becomes an empty ID, the same form that NullIfEmpty turns back into NULL on a
  // write.
  t.DeviceID = device_id.value_or("");
  t.CredentialProfileID = profile_id.value_or("");
  t.Port = static_cast<int>(port);
  t.EffectiveIntervalSeconds = static_cast<int>(interval);
  t.InterfacesFound = static_cast<int>(found);
  t.ConsecutiveFailures = static_cast<int>(failures);
  t.CrawlDepth = static_cast<int>(depth);
  // SQL NULL, an empty text and the JSON literal null all mean that there is no v3 config, and
  // V3Config then stays unset.
  if (v3 && !v3->empty() && *v3 != "null") {
    // Parsing and conversion report errors by throwing; the catch turns that into a Result, the
    // way the rest of the store reports failure.
    try {
      auto j = ParseOrderedBoundedOrThrow(*v3);
      store::SNMPV3 cfg;
      from_json(j, cfg);
      t.V3Config = std::move(cfg);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal v3_config: {}", e.what()));
    }
  }
  // The label and the ID are the same pair that CreateSNMPTarget and UpdateSNMPTarget pass when
  // they encipher.
  t.Community = decryptCred("snmp community", t.Community, t.ID);
  if (t.V3Config) {
    t.V3Config->AuthPass = decryptCred("snmp v3 auth_pass", t.V3Config->AuthPass, t.ID);
    t.V3Config->PrivPass = decryptCred("snmp v3 priv_pass", t.V3Config->PrivPass, t.ID);
  }
  return t;
}

// The ID is made here rather than by the database, because the credentials must be enciphered with
// it before the row exists. Any ID already in the target is ignored and replaced once the insert
// has succeeded. The target keeps its plain credentials; only the bound values are enciphered.
Status Store::CreateSNMPTarget(const Context& ctx, store::SNMPTarget& target) {
  auto id = crypto::NewRandomUUID();
  if (!id) return FailWrap(id.error(), "create snmp target");
  auto community = encryptCred("snmp community", target.Community, *id);
  if (!community) return Fail(community.error());
  // Stays empty when there is no v3 config, which stores NULL rather than an empty JSON object.
  std::optional<std::string> v3;
  if (target.V3Config) {
    auto enc = encodeV3ForStorage(*target.V3Config, *id);
    if (!enc) return FailWrap(enc.error(), "marshal v3_config");
    v3 = std::move(*enc);
  }
  // The interval, poll times and failure count are not listed, so a new row starts with whatever
  // defaults the table gives them.
  auto rows = QueryRow(ctx,
                       "INSERT INTO snmp_target (id, device_id, hostname, port, version, community, v3_config, "
                       "enabled, credential_profile_id) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7::jsonb, $8, "
                       "$9::uuid) RETURNING created_at, updated_at",
                       Args(*id, NullIfEmpty(target.DeviceID), target.Hostname, target.Port, target.Version,
                            *community, v3, target.Enabled, NullIfEmpty(target.CredentialProfileID)));
  if (!rows) return Fail(rows.error());
  // Set before the timestamps are scanned, so the caller knows the ID of the inserted row even if
  // that scan fails.
  target.ID = *id;
  if (auto st = rows->Scan(target.CreatedAt, target.UpdatedAt); !st) return Fail(st.error());
  return Ok();
}

// Takes row 0 without testing for an empty result, so it depends on QueryRow to report a missing
// row as an error. GetSNMPTargetByDevice uses Query and makes that test itself.
Result<store::SNMPTarget> Store::GetSNMPTarget(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, std::string(kTargetSelect) + "WHERE t.id = $1::uuid", Args(id));
  if (!rows) return FailWrap(rows.error(), "get snmp target");
  auto t = scanSNMPTarget((*rows)[0]);
  if (!t) return FailWrap(t.error(), "get snmp target");
  return t;
}

// A device without a target is a normal answer here: the call succeeds with an empty optional, and
// an error means that the query or the decoding failed.
Result<std::optional<store::SNMPTarget>> Store::GetSNMPTargetByDevice(const Context& ctx,
                                                                      const std::string& device_id) {
  auto rows = Query(ctx, std::string(kTargetSelect) + "WHERE t.device_id = $1::uuid", Args(device_id));
  if (!rows) return FailWrap(rows.error(), "get snmp target by device");
  if (rows->empty()) return std::optional<store::SNMPTarget>();
  auto t = scanSNMPTarget((*rows)[0]);
  if (!t) return FailWrap(t.error(), "get snmp target by device");
  return std::optional<store::SNMPTarget>(std::move(*t));
}

// Serves both public list calls. A single row that cannot be decoded fails the whole list, so
// callers never get a partial one. The ID breaks ties between rows created at the same instant and
// keeps the order repeatable.
Result<std::vector<store::SNMPTarget>> Store::listSNMPTargets(const Context& ctx, bool enabled_only) {
  auto rows = Query(ctx, std::string(kTargetSelect) + (enabled_only ? "WHERE t.enabled " : "") +
                             "ORDER BY t.created_at, t.id");
  if (!rows) return FailWrap(rows.error(), "list snmp targets");
  std::vector<store::SNMPTarget> out;
  for (Row row : *rows) {
    auto t = scanSNMPTarget(row);
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<store::SNMPTarget>> Store::ListSNMPTargets(const Context& ctx) {
  return listSNMPTargets(ctx, false);
}

Result<std::vector<store::SNMPTarget>> Store::ListEnabledSNMPTargets(const Context& ctx) {
  return listSNMPTargets(ctx, true);
}

// Returns one page plus the count of the whole table, disabled targets included. The two come from
// separate statements, so outside a transaction a row added between them can make Total differ
// from what the pages hold.
Result<store::SNMPTargetPage> Store::ListSNMPTargetsPaginated(const Context& ctx, int64_t limit, int64_t offset) {
  // Out-of-range input is corrected, not rejected: a limit of 0 becomes 100, 5000 becomes 1000,
  // and an offset of -5 becomes 0.
  if (limit < 1) limit = 100;
  if (limit > 1000) limit = 1000;
  if (offset < 0) offset = 0;
  store::SNMPTargetPage page;
  auto count = QueryRow(ctx, "SELECT COUNT(*) FROM snmp_target");
  if (!count) return FailWrap(count.error(), "count snmp targets");
  if (auto st = count->Scan(page.Total); !st) return FailWrap(st.error(), "count snmp targets");
  // Paging needs a total order. With created_at alone, rows that share a timestamp could repeat on
  // one page and be missed on the next.
  auto rows = Query(ctx, std::string(kTargetSelect) + "ORDER BY t.created_at, t.id LIMIT $1 OFFSET $2",
                    Args(limit, offset));
  if (!rows) return FailWrap(rows.error(), "list snmp targets paginated");
  for (Row row : *rows) {
    auto t = scanSNMPTarget(row);
    if (!t) return Fail(t.error());
    page.Targets.push_back(std::move(*t));
  }
  return page;
}

// Replaces every column it lists, so the caller must pass a complete target with plain
// credentials, usually one just read. Without a V3Config the stored one is set to NULL. The device
// link is not written here; that is the work of BindSNMPTargetDevice.
Status Store::UpdateSNMPTarget(const Context& ctx, store::SNMPTarget& target) {
  auto community = encryptCred("snmp community", target.Community, target.ID);
  if (!community) return FailWrap(community.error(), "update snmp target");
  std::optional<std::string> v3;
  if (target.V3Config) {
    auto enc = encodeV3ForStorage(*target.V3Config, target.ID);
    if (!enc) return FailWrap(enc.error(), "marshal v3_config");
    v3 = std::move(*enc);
  }
  auto rows = Query(ctx,
                    "UPDATE snmp_target SET hostname = $2, port = $3, version = $4, community = $5, "
                    "v3_config = $6::jsonb, enabled = $7, credential_profile_id = $8::uuid, updated_at = NOW() "
                    "WHERE id = $1::uuid RETURNING updated_at",
                    Args(target.ID, target.Hostname, target.Port, target.Version, *community, v3, target.Enabled,
                         NullIfEmpty(target.CredentialProfileID)));
  if (!rows) return FailWrap(rows.error(), "update snmp target");
  // No row came back, so no target has this ID. The call still returns success, and the unchanged
  // UpdatedAt is the only sign of it.
  if (!rows->empty()) {
    if (auto st = rows->Scan(target.UpdatedAt); !st) return FailWrap(st.error(), "update snmp target");
  }
  return Ok();
}

// Deleting an ID that has no row also succeeds, as the number of deleted rows is not looked at.
Status Store::DeleteSNMPTarget(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM snmp_target WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete snmp target");
  return Ok();
}

// IS DISTINCT FROM treats NULL as an ordinary value, so a target with no device yet is bound; with
// <> the comparison would be NULL and the row skipped. Binding to the same device again changes
// nothing and leaves updated_at alone.
Status Store::BindSNMPTargetDevice(const Context& ctx, const std::string& id, const std::string& device_id) {
  auto tag = Exec(ctx,
                  "UPDATE snmp_target SET device_id = $2::uuid, updated_at = NOW() WHERE id = $1::uuid "
                  "AND device_id IS DISTINCT FROM $2::uuid",
                  Args(id, device_id));
  if (!tag) return FailWrap(tag.error(), "bind snmp target device");
  return Ok();
}

// Records one of three outcomes. Success with interfaces_found of 0 or more is a discovery and
// moves the poll, success and discovery times. Success with a negative count is a plain poll,
// which leaves the last discovery time and interface count as they were. A failure stores the
// error text, moves last_poll_at and adds one to the failure count, while last_success_at keeps
// its old value. For example, two failures followed by a plain poll take the count 1, 2, 0. None
// of the cases touches updated_at.
Status Store::UpdateSNMPTargetStatus(const Context& ctx, const std::string& id, bool success,
                                     const std::string& error_text, int interfaces_found) {
  // A placeholder only: exactly one of the branches below runs and overwrites it.
  Result<CommandTag> tag = Fail(Code::kInternal, "unreached");
  if (success && interfaces_found >= 0) {
    tag = Exec(ctx,
               "UPDATE snmp_target SET last_poll_at = NOW(), last_success_at = NOW(), last_discovery_at = NOW(), "
               "last_error = NULL, interfaces_found = $2, consecutive_failures = 0 WHERE id = $1::uuid",
               Args(id, interfaces_found));
  } else if (success) {
    tag = Exec(ctx,
               "UPDATE snmp_target SET last_poll_at = NOW(), last_success_at = NOW(), last_error = NULL, "
               "consecutive_failures = 0 WHERE id = $1::uuid",
               Args(id));
  } else {
    // The count is raised inside the statement rather than read first and written back, so two
    // failures reported at the same time both count.
    tag = Exec(ctx,
               "UPDATE snmp_target SET last_poll_at = NOW(), last_error = $2, "
               "consecutive_failures = consecutive_failures + 1 WHERE id = $1::uuid",
               Args(id, error_text));
  }
  if (!tag) return FailWrap(tag.error(), "update snmp target status");
  return Ok();
}

// Applies to whatever targets are linked to the device, and does nothing when there are none. A
// row that already has this host is not rewritten, so updated_at marks real changes only.
Status Store::UpdateSNMPTargetHostByDevice(const Context& ctx, const std::string& device_id, const std::string& host) {
  auto tag = Exec(ctx,
                  "UPDATE snmp_target SET hostname = $2, updated_at = NOW() WHERE device_id = $1::uuid "
                  "AND hostname IS DISTINCT FROM $2",
                  Args(device_id, host));
  if (!tag) return FailWrap(tag.error(), "update snmp target host by device");
  return Ok();
}

// The condition on enabled keeps a second call from moving updated_at. An unknown ID and an
// already disabled target both return success.
Status Store::DisableSNMPTarget(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "UPDATE snmp_target SET enabled = false, updated_at = NOW() WHERE id = $1::uuid AND enabled",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "disable snmp target");
  return Ok();
}

// Clears only the counter; last_error and the poll times stay. In GetNetworkEnrichmentSummary an
// enabled target then leaves the errored group and becomes active or stale by its times.
Status Store::ResetSNMPTargetFailures(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx,
                  "UPDATE snmp_target SET consecutive_failures = 0, updated_at = NOW() WHERE id = $1::uuid "
                  "AND consecutive_failures <> 0",
                  Args(id));
  if (!tag) return FailWrap(tag.error(), "reset snmp target failures");
  return Ok();
}

// Two parameters per entry and at most 65535 per statement: a large map goes in chunks,
// all in one transaction so that it still changes everything or nothing.
Status Store::UpdateSNMPTargetEffectiveIntervals(const Context& ctx, const std::map<std::string, int>& seconds) {
  // Needed because a VALUES list with no rows is not valid SQL.
  if (seconds.empty()) return Ok();
  // The store is a parameter, not the captured this, because a chunk inside a transaction has to
  // run on the store that WithTx hands out.
  auto run_chunk = [&ctx](Store& st, std::map<std::string, int>::const_iterator from,
                          std::map<std::string, int>::const_iterator to) -> Status {
    std::string values;
    Args args;
    int n = 0;
    for (auto it = from; it != to; ++it) {
      if (!values.empty()) values += ",";
      // The first entry becomes ($1::uuid,$2::integer), the second ($3::uuid,$4::integer). The
      // casts are required: PostgreSQL would otherwise take bare parameters in a VALUES list as
      // text, and the join on a uuid column would fail.
      values += fmt::format("(${}::uuid,${}::integer)", n + 1, n + 2);
      args.Add(it->first);
      args.Add(it->second);
      n += 2;
    }
    // IDs that match no target are ignored, and rows that already hold the value are not
    // rewritten.
    auto tag = st.Exec(ctx,
                       "UPDATE snmp_target t SET effective_interval_seconds = v.secs FROM (VALUES " + values +
                           ") AS v(id, secs) WHERE t.id = v.id AND t.effective_interval_seconds <> v.secs",
                       args);
    if (!tag) return Fail(tag.error());
    return Ok();
  };
  Status st = Ok();
  // Up to 10,000 entries need at most 20,000 parameters and fit one statement, which is atomic by
  // itself and so needs no transaction.
  if (seconds.size() <= kEffectiveIntervalChunk) {
    st = run_chunk(*this, seconds.begin(), seconds.end());
  } else {
    st = WithTx(ctx, [&](store::Store& tx) -> Status {
      // WithTx passes the general store interface; the cast relies on the object behind it being
      // this PostgreSQL store.
      auto& pg = static_cast<Store&>(tx);
      auto it = seconds.begin();
      while (it != seconds.end()) {
        auto to = it;
        // Map iterators can only step one at a time, so the end of the chunk is found by walking,
        // stopping early at the end of the map. With 25,000 entries the chunks are 10,000, 10,000
        // and 5,000.
        for (size_t i = 0; i < kEffectiveIntervalChunk && to != seconds.end(); ++i) ++to;
        // Returning the error out of the callback is what makes the transaction undo the chunks
        // already sent.
        if (auto s = run_chunk(pg, it, to); !s) return s;
        it = to;
      }
      return Ok();
    });
  }
  if (!st) return FailWrap(st.error(), "update effective intervals");
  return Ok();
}

// Counts enabled targets, leaving out those on collectors; a target with no device is kept, since
// COALESCE reads its missing flag as false. Active means that the last poll is younger than twice
// the target's own interval, so 600 seconds for an interval of 300. Failures are not considered: a
// failed poll moves last_poll_at too, so a failing target can be active here though
// GetNetworkEnrichmentSummary calls it errored.
Result<store::SNMPTargetSummary> Store::GetSNMPTargetSummary(const Context& ctx) {
  auto rows = QueryRow(ctx,
                       "SELECT COUNT(*), COUNT(*) FILTER (WHERE t.last_poll_at > NOW() - "
                       "make_interval(secs => 2 * t.effective_interval_seconds)) "
                       "FROM snmp_target t LEFT JOIN device d ON d.id = t.device_id "
                       "WHERE t.enabled AND NOT COALESCE(d.is_collector, false)");
  if (!rows) return FailWrap(rows.error(), "get snmp target summary");
  store::SNMPTargetSummary s;
  if (auto st = rows->Scan(s.Total, s.Active); !st) return FailWrap(st.error(), "get snmp target summary");
  // A target that was never polled ends up here, because its NULL comparison does not pass the
  // FILTER.
  s.Stale = s.Total - s.Active;
  return s;
}

// Gathers all the figures in one statement, so they describe the same moment. A network that does
// not exist gives zeros and no error, because the device and target parts both require a row in
// net.
Result<store::NetworkEnrichmentSummary> Store::GetNetworkEnrichmentSummary(const Context& ctx,
                                                                            const std::string& network_id) {
  store::NetworkEnrichmentSummary s;
  s.NetworkID = network_id;
  // A malformed ID names no network: zeros, as for one that does not exist.
  if (!LooksLikeUUID(network_id)) return s;
  // Each target gets one state, decided in this order: disabled, then errored if it has failures,
  // then active if polled or discovered recently, else stale. The IS NOT NULL tests make polled
  // and discovered plain false for a target never reached; as NULL, NOT polled would also be NULL
  // and the target would drop out of every group. Discovery is recent within twice the network's
  // interval, so 12 hours for 6, and a missing interval counts as 0, so nothing is. Routers are
  // judged on polls alone.
  auto row = QueryRow(
      ctx,
      fmt::format(
          "WITH nd AS {0}, "
          "net AS (SELECT discovery_interval_hours AS dih FROM network WHERE id = $1::uuid), "
          "tg AS (SELECT t.enabled, t.consecutive_failures, t.last_poll_at, t.last_discovery_at, "
          "  (t.last_poll_at IS NOT NULL AND t.last_poll_at > NOW() - make_interval(secs => 2 * "
          "   t.effective_interval_seconds)) AS polled, "
          "  (t.last_discovery_at IS NOT NULL AND t.last_discovery_at > NOW() - make_interval(hours => 2 * "
          "   COALESCE((SELECT dih FROM net), 0))) AS discovered, "
          "  EXISTS (SELECT 1 FROM device_area_membership m WHERE m.device_id = t.device_id) AS router "
          "  FROM snmp_target t WHERE t.device_id IN (SELECT device_id FROM nd) AND EXISTS (SELECT 1 FROM net)) "
          "SELECT "
          " (SELECT COUNT(*) FROM device d WHERE d.id IN (SELECT device_id FROM nd) AND NOT d.is_collector "
          "   AND host(d.router_id) NOT LIKE '198.18.%' AND host(d.router_id) NOT LIKE '198.19.%' "
          "   AND EXISTS (SELECT 1 FROM net)), "
          " (SELECT COUNT(*) FROM tg), "
          " (SELECT COUNT(*) FROM tg WHERE enabled AND consecutive_failures = 0 AND (polled OR discovered)), "
          " (SELECT COUNT(*) FROM tg WHERE enabled AND consecutive_failures = 0 AND NOT polled AND NOT discovered), "
          " (SELECT COUNT(*) FROM tg WHERE enabled AND consecutive_failures > 0), "
          " (SELECT COUNT(*) FROM tg WHERE NOT enabled), "
          " (SELECT COUNT(*) FROM tg WHERE router), "
          " (SELECT COUNT(*) FROM tg WHERE router AND enabled AND consecutive_failures = 0 AND polled), "
          " (SELECT max(last_discovery_at) FROM tg WHERE enabled), "
          " (SELECT max(last_poll_at) FROM tg WHERE enabled AND router), "
          " (SELECT COUNT(*) FROM l2_neighbor WHERE network_id = $1::uuid), "
          " (SELECT COUNT(*) FROM l2_neighbor WHERE network_id = $1::uuid AND remote_device_id IS NULL), "
          " (SELECT max(last_seen) FROM l2_neighbor WHERE network_id = $1::uuid)",
          kNetworkDevices),
      Args(network_id));
  if (!row) return FailWrap(row.error(), "get network enrichment summary");
  // The order follows the SELECT list. The three times are NULL when no row qualifies; LastPollAt
  // looks at enabled routers only, LastDiscoveryAt at any enabled target.
  if (auto st = row->Scan(s.TotalDevices, s.DevicesWithSNMP, s.SNMPActive, s.SNMPStale, s.SNMPErrored,
                          s.SNMPDisabled, s.RouterTargets, s.RouterActive, s.LastDiscoveryAt, s.LastPollAt,
                          s.L2NeighborCount, s.L2UnresolvedCount, s.LastL2EnrichmentAt);
      !st)
    return FailWrap(st.error(), "get network enrichment summary");
  return s;
}

// Devices found in no network are absent from the map, so callers must look up with that in mind.
// The a part walks from area up to the autonomous system that names the network, and l reads the
// layer-2 table; each keeps one row per device. Where a device's areas lie in several networks, no
// order decides which is kept. One malformed ID fails the whole call, as the array is cast to
// uuid.
Result<std::map<std::string, std::string>> Store::GetNetworkIDsForDevices(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::map<std::string, std::string> out;
  if (device_ids.empty()) return out;
  // An area's network wins over a layer-2 membership, as for one device; set joins,
  // not a lookup per device.
  auto rows = Query(ctx,
                    "WITH d(id) AS (SELECT DISTINCT unnest($1::uuid[])), "
                    "a AS (SELECT DISTINCT ON (dam.device_id) dam.device_id, asys.network_id "
                    "  FROM device_area_membership dam JOIN area ar ON ar.id = dam.area_id"
                    "  JOIN protocol_instance pi ON pi.id = ar.protocol_instance_id"
                    "  JOIN routing_domain rd ON rd.id = pi.routing_domain_id"
                    "  JOIN autonomous_system asys ON asys.id = rd.as_id"
                    "  WHERE dam.device_id IN (SELECT id FROM d) ORDER BY dam.device_id), "
                    "l AS (SELECT DISTINCT ON (device_id) device_id, network_id FROM device_network_membership "
                    "  WHERE device_id IN (SELECT id FROM d) ORDER BY device_id) "
                    "SELECT d.id::text, COALESCE(a.network_id, l.network_id)::text FROM d "
                    "LEFT JOIN a ON a.device_id = d.id LEFT JOIN l ON l.device_id = d.id "
                    "WHERE COALESCE(a.network_id, l.network_id) IS NOT NULL",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "get network ids for devices");
  for (Row row : *rows) {
    std::string dev, net;
    if (auto st = row.Scan(dev, net); !st) return FailWrap(st.error(), "scan device network");
    // Keys cannot collide: d holds distinct IDs, and each of the two joins adds at most one row to
    // a device.
    out.emplace(std::move(dev), std::move(net));
  }
  return out;
}

// A device without an area has no entry at all, rather than an empty list. The IDs travel as a
// single array parameter, so their number does not run into the limit on parameters per statement.
// The order of the areas within a list is not fixed.
Result<std::map<std::string, std::vector<std::string>>> Store::ListAreaIDsForDevices(
    const Context& ctx, const std::vector<std::string>& device_ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (device_ids.empty()) return out;
  auto rows = Query(ctx,
                    "SELECT device_id::text, area_id::text FROM device_area_membership "
                    "WHERE device_id = ANY($1::uuid[])",
                    Args(device_ids));
  if (!rows) return FailWrap(rows.error(), "list area ids for devices");
  for (Row row : *rows) {
    std::string dev, area;
    if (auto st = row.Scan(dev, area); !st) return FailWrap(st.error(), "scan area ID");
    // The first row of a device creates its list; later rows append to it.
    out[std::move(dev)].push_back(std::move(area));
  }
  return out;
}

// Applies the same device filter as TotalDevices in GetNetworkEnrichmentSummary: no collectors and
// no router IDs in 198.18 or 198.19. A disabled target still counts as having one, so its device
// is not listed. There is no format check on the network ID, so a malformed one returns the
// database's error instead of an empty list.
Result<std::vector<store::DeviceWithoutSNMP>> Store::ListDevicesWithoutSNMP(const Context& ctx,
                                                                             const std::string& network_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT d.id::text, host(d.router_id), COALESCE(d.hostname, ''), "
                                "COALESCE(d.dns_name, ''), COALESCE(d.device_type, '') FROM device d "
                                "WHERE d.id IN {} AND NOT d.is_collector "
                                "AND NOT EXISTS (SELECT 1 FROM snmp_target t WHERE t.device_id = d.id) "
                                "AND host(d.router_id) NOT LIKE '198.18.%' AND host(d.router_id) NOT LIKE '198.19.%' "
                                "ORDER BY COALESCE(d.hostname, host(d.router_id))",
                                kNetworkDevices),
                    Args(network_id));
  if (!rows) return FailWrap(rows.error(), "list devices without snmp");
  std::vector<store::DeviceWithoutSNMP> out;
  for (Row row : *rows) {
    store::DeviceWithoutSNMP d;
    if (auto st = row.Scan(d.DeviceID, d.RouterID, d.Hostname, d.DNSName, d.DeviceType); !st)
      return FailWrap(st.error(), "scan device without snmp");
    out.push_back(std::move(d));
  }
  return out;
}

// ---- credential profiles ----

Status Store::CreateSNMPCredentialProfile(const Context& ctx, store::SNMPCredentialProfile& p) {
  auto id = crypto::NewRandomUUID();
  if (!id) return FailWrap(id.error(), "create snmp credential profile");
  auto community = encryptCred("snmp profile community", p.Community, *id);
  if (!community) return Fail(community.error());
  auto auth = encryptCred("snmp profile v3_auth_pass", p.V3AuthPass, *id);
  if (!auth) return Fail(auth.error());
  auto priv = encryptCred("snmp profile v3_priv_pass", p.V3PrivPass, *id);
  if (!priv) return Fail(priv.error());
  // Optional fields that are empty are stored as NULL and come back from kProfileSelect as empty
  // strings.
  auto rows = QueryRow(ctx,
                       "INSERT INTO snmp_credential_profile (id, name, description, version, community, v3_user, "
                       "v3_auth_proto, v3_auth_pass, v3_priv_proto, v3_priv_pass, is_default_l2) VALUES "
                       "($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING created_at, updated_at",
                       Args(*id, p.Name, NullIfEmpty(p.Description), p.Version, NullIfEmpty(*community),
                            NullIfEmpty(p.V3User), NullIfEmpty(p.V3AuthProto), NullIfEmpty(*auth),
                            NullIfEmpty(p.V3PrivProto), NullIfEmpty(*priv), p.IsDefaultL2));
  if (!rows) return Fail(rows.error());
  p.ID = *id;
  if (auto st = rows->Scan(p.CreatedAt, p.UpdatedAt); !st) return Fail(st.error());
  return Ok();
}

// The where text is joined into the SQL as it stands and no parameters are bound, so it must be a
// fixed literal, as both callers pass; a value from outside belongs in a bound parameter, as in
// GetSNMPCredentialProfile. The phrase only names the operation in a query error.
Result<std::vector<store::SNMPCredentialProfile>> Store::listSNMPCredentialProfiles(const Context& ctx,
                                                                                    std::string_view where,
                                                                                    std::string_view phrase) {
  auto rows = Query(ctx, std::string(kProfileSelect) + std::string(where) + " ORDER BY p.name");
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::SNMPCredentialProfile> out;
  for (Row row : *rows) {
    store::SNMPCredentialProfile p;
    if (auto st = row.Scan(p.ID, p.Name, p.Description, p.Version, p.Community, p.V3User, p.V3AuthProto,
                           p.V3AuthPass, p.V3PrivProto, p.V3PrivPass, p.IsDefaultL2, p.CreatedAt, p.UpdatedAt,
                           p.TargetCount);
        !st)
      return FailWrap(st.error(), "scan snmp credential profile");
    // Deciphering uses the profile's own ID, so it can only follow the scan.
    p.Community = decryptCred("snmp profile community", p.Community, p.ID);
    p.V3AuthPass = decryptCred("snmp profile v3_auth_pass", p.V3AuthPass, p.ID);
    p.V3PrivPass = decryptCred("snmp profile v3_priv_pass", p.V3PrivPass, p.ID);
    out.push_back(std::move(p));
  }
  return out;
}

Result<store::SNMPCredentialProfile> Store::GetSNMPCredentialProfile(const Context& ctx, const std::string& id) {
  // The ID travels as a parameter; only the fixed WHERE text is spliced.
  auto rows = Query(ctx, std::string(kProfileSelect) + "WHERE p.id = $1::uuid", Args(id));
  if (!rows) return FailWrap(rows.error(), "get snmp credential profile");
  // Query treats zero rows as success, so the missing profile is turned into the no-rows error
  // here, before row 0 is read.
  if (rows->empty()) return FailWrap(ErrNoRows(), "get snmp credential profile");
  store::SNMPCredentialProfile p;
  Row row = (*rows)[0];
  // Must list the same fields in the same order as the Scan in listSNMPCredentialProfiles, since
  // both read kProfileSelect.
  if (auto st = row.Scan(p.ID, p.Name, p.Description, p.Version, p.Community, p.V3User, p.V3AuthProto, p.V3AuthPass,
                         p.V3PrivProto, p.V3PrivPass, p.IsDefaultL2, p.CreatedAt, p.UpdatedAt, p.TargetCount);
      !st)
    return FailWrap(st.error(), "get snmp credential profile");
  p.Community = decryptCred("snmp profile community", p.Community, p.ID);
  p.V3AuthPass = decryptCred("snmp profile v3_auth_pass", p.V3AuthPass, p.ID);
  p.V3PrivPass = decryptCred("snmp profile v3_priv_pass", p.V3PrivPass, p.ID);
  return p;
}

Result<std::vector<store::SNMPCredentialProfile>> Store::ListSNMPCredentialProfiles(const Context& ctx) {
  return listSNMPCredentialProfiles(ctx, "", "list snmp credential profiles");
}

// Returns the profiles marked as layer-2 defaults with TargetCount set to 0, so the field says
// nothing about use here; ListSNMPCredentialProfiles gives the real count.
Result<std::vector<store::SNMPCredentialProfile>> Store::ListDefaultL2CredentialProfiles(const Context& ctx) {
  auto out = listSNMPCredentialProfiles(ctx, "WHERE p.is_default_l2", "list default l2 credential profiles");
  // A failed result holds no list to walk, so it is passed on as it is.
  if (out) {
    for (auto& p : *out) p.TargetCount = 0;
  }
  return out;
}

// Writes the whole profile, so an empty field in p clears the stored one, secrets included.
// Callers should start from a profile that was read, whose secrets are already plain. p.ID must be
// the row's real ID, because the secrets are enciphered with it and read back with it.
Status Store::UpdateSNMPCredentialProfile(const Context& ctx, store::SNMPCredentialProfile& p) {
  auto community = encryptCred("snmp profile community", p.Community, p.ID);
  if (!community) return FailWrap(community.error(), "update snmp credential profile");
  auto auth = encryptCred("snmp profile v3_auth_pass", p.V3AuthPass, p.ID);
  if (!auth) return FailWrap(auth.error(), "update snmp credential profile");
  auto priv = encryptCred("snmp profile v3_priv_pass", p.V3PrivPass, p.ID);
  if (!priv) return FailWrap(priv.error(), "update snmp credential profile");
  auto rows = Query(ctx,
                    "UPDATE snmp_credential_profile SET name = $2, description = $3, version = $4, community = $5, "
                    "v3_user = $6, v3_auth_proto = $7, v3_auth_pass = $8, v3_priv_proto = $9, v3_priv_pass = $10, "
                    "is_default_l2 = $11, updated_at = NOW() WHERE id = $1::uuid RETURNING updated_at",
                    Args(p.ID, p.Name, NullIfEmpty(p.Description), p.Version, NullIfEmpty(*community),
                         NullIfEmpty(p.V3User), NullIfEmpty(p.V3AuthProto), NullIfEmpty(*auth),
                         NullIfEmpty(p.V3PrivProto), NullIfEmpty(*priv), p.IsDefaultL2));
  if (!rows) return FailWrap(rows.error(), "update snmp credential profile");
  // As with UpdateSNMPTarget, an unknown ID still returns success and leaves UpdatedAt as it was.
  if (!rows->empty()) {
    if (auto st = rows->Scan(p.UpdatedAt); !st) return FailWrap(st.error(), "update snmp credential profile");
  }
  return Ok();
}

// Succeeds whether or not the profile existed.
Status Store::DeleteSNMPCredentialProfile(const Context& ctx, const std::string& id) {
  auto tag = Exec(ctx, "DELETE FROM snmp_credential_profile WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), "delete snmp credential profile");
  return Ok();
}

}  // namespace lantix::store::postgres
