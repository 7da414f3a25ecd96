// Incidents: bursts of topology events of one area grouped under an inferred root
// cause, with their links to the events, status changes and retention.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

#include "internal/store/postgres/batch.h"
#include "internal/store/postgres/pgbinary.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Page size of ListIncidents when the filter's limit is below 1; larger requests are cut to
// kMaxIncidentPage.
constexpr int64_t kDefaultIncidentPage = 50;
constexpr int64_t kMaxIncidentPage = 1000;
// Used by ListOpenIncidents for a limit below 1; that method sets no upper bound.
constexpr int64_t kDefaultOpenIncidents = 20;
// Event IDs per link insert: parameter 1 is the incident.
constexpr size_t kLinkChunk = kMaxBindParams - 1;

// The fifteen incident columns of alias i, in the order ScanIncident reads them.
constexpr std::string_view kIncidentColumns =
    "i.id::text, i.area_id::text, i.status, i.severity, i.root_cause_type, "
    "COALESCE(i.root_cause_id, ''), i.summary, i.event_count, i.first_event_at, "
    "i.last_event_at, i.resolved_at, i.acknowledged_at, i.acknowledged_by::text, "
    "i.detail::text, i.created_at";

// Scan works by position, so both branches must follow kIncidentColumns exactly. With
// with_area_deleted the query has to add a sixteenth column at the end, as ListIncidents does; the
// other queries pass false and leave AreaDeleted untouched.
Status ScanIncident(const Row& row, store::TopologyIncident& v, bool with_area_deleted) {
  std::string detail;
  Status st = with_area_deleted
                  ? row.Scan(v.ID, v.AreaID, v.Status, v.Severity, v.RootCauseType, v.RootCauseID,
                             v.Summary, v.EventCount, v.FirstEventAt, v.LastEventAt, v.ResolvedAt,
                             v.AcknowledgedAt, v.AcknowledgedBy, detail, v.CreatedAt,
                             v.AreaDeleted)
                  : row.Scan(v.ID, v.AreaID, v.Status, v.Severity, v.RootCauseType, v.RootCauseID,
                             v.Summary, v.EventCount, v.FirstEventAt, v.LastEventAt, v.ResolvedAt,
                             v.AcknowledgedAt, v.AcknowledgedBy, detail, v.CreatedAt);
  if (!st) return st;
  // Decoded only after a successful scan, since detail may be empty or stale text otherwise.
  v.Detail = Store::decodeDetailObject(detail);
  return Ok();
}

// The detail as written: an object's JSON text, {} for a missing one (a JSON null
// would turn the later merge of a resolution reason into an array).
Result<std::string> EncodeIncidentDetail(const nlohmann::json& detail) {
  // Both errors below begin with this phrase, which is why the callers pass them on without
  // wrapping them again.
  static constexpr std::string_view kPhrase = "marshal incident detail";
  if (detail.is_null()) return std::string("{}");
  if (!detail.is_object()) {
    return Fail(Code::kInvalid, fmt::format("{}: detail is a JSON {}, not an object", kPhrase,
                                            detail.type_name()));
  }
  // The strict handler makes dump throw on text that is not valid UTF-8. The catch turns that into
  // kInvalid, so the problem is reported before any statement is sent.
  try {
    return detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("{}: {}", kPhrase, e.what()));
  }
}

// Links the events to the incident, skipping links that exist; returns the number
// inserted. The incident is parameter 1, the events one array in the order given (a
// VALUES list of thousands of pairs cost the server more to parse and plan than to
// write).
Result<int64_t> InsertLinks(Store& s, const Context& ctx, const std::string& incident_id,
                            std::span<const std::string> event_ids) {
  // The SQL is built once, on first use, and fits every chunk size because the events travel as
  // one array. The 2 passed to BatchArraysSelect is the parameter number of that array, after the
  // incident as $1. ON CONFLICT DO NOTHING is what lets a caller send the same events again.
  static constexpr BatchColumn kEvent[] = {{"event_id", "{}::uuid"}};
  static const std::string kSQL = fmt::format(
      "INSERT INTO topology_incident_event (incident_id, event_id) "
      "SELECT $1::text::uuid, v.event_id FROM ({}) AS v(event_id, ordinal) ORDER BY v.ordinal "
      "ON CONFLICT DO NOTHING",
      BatchArraysSelect(kEvent, 2));
  int64_t inserted = 0;
  // Cuts the list into chunks of at most kLinkChunk, each its own statement: a list one longer
  // than two chunks takes three, the last with a single ID. An empty list runs nothing and returns
  // 0. An error in a later chunk returns without the count of the earlier ones.
  for (size_t start = 0; start < event_ids.size(); start += kLinkChunk) {
    auto chunk = event_ids.subspan(start, std::min(kLinkChunk, event_ids.size() - start));
    Args rows;
    rows.Reserve(chunk.size());
    for (const std::string& id : chunk) rows.Add(id);
    // PostgreSQL text cannot hold a NUL byte, so the incident ID is checked before it is added as
    // a raw value, and the error names the argument.
    if (!pgbinary::TextFits(incident_id)) return Fail(Code::kInvalid, "argument $1 holds a NUL byte");
    // Each row holds one value, the event ID, so the result has a single column array, read below
    // as Value(0).
    auto events = BatchColumnArrays(rows, 1, 2);
    if (!events) return Fail(events.error());
    // Every argument of a statement goes in one format: the incident as a text value.
    Args args;
    // The order of these two calls sets the numbering: incident $1, event array $2.
    args.AddBinary(incident_id);
    args.AddBinary(events->Value(0));
    auto tag = s.Exec(ctx, kSQL, args);
    if (!tag) return Fail(tag.error());
    // Skipped conflicts are not in the affected rows, so five IDs of which two are already linked
    // add 3.
    inserted += tag->RowsAffected();
  }
  return inserted;
}

// Shared read behind the incident lists. The SQL must select kIncidentColumns, plus the area flag
// when with_area_deleted is set. One row that fails to scan fails the whole list. Errors are
// wrapped here with the caller's phrases, so callers return them as they are.
Result<std::vector<store::TopologyIncident>> QueryIncidents(Store& s, const Context& ctx,
                                                           std::string_view sql, const Args& args,
                                                           std::string_view query_phrase,
                                                           std::string_view scan_phrase,
                                                           bool with_area_deleted = false) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), query_phrase);
  std::vector<store::TopologyIncident> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::TopologyIncident v;
    if (auto st = ScanIncident(row, v, with_area_deleted); !st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(v));
  }
  return out;
}

// The counterpart of QueryIncidents for events: the SQL must select topologyEventColumns(), the
// list scanTopologyEvent reads, and errors come back already wrapped.
Result<std::vector<store::TopologyEvent>> QueryEvents(Store& s, const Context& ctx,
                                                     std::string_view sql, const Args& args,
                                                     std::string_view query_phrase,
                                                     std::string_view scan_phrase) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), query_phrase);
  std::vector<store::TopologyEvent> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::TopologyEvent e;
    if (auto st = Store::scanTopologyEvent(row, e); !st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(e));
  }
  return out;
}

// For bulk updates and deletes: returns how many rows changed, and 0 is a success.
Result<int64_t> ExecCount(Store& s, const Context& ctx, std::string_view sql, const Args& args,
                          std::string_view phrase) {
  auto tag = s.Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), phrase);
  return tag->RowsAffected();
}

// Drops the number of rows changed. A status update whose WHERE matches nothing, for an unknown ID
// or an incident in the wrong state, therefore returns Ok just like one that took effect.
Status ExecPhrase(Store& s, const Context& ctx, std::string_view sql, const Args& args,
                  const std::string& phrase) {
  auto tag = s.Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), phrase);
  return Ok();
}

}  // namespace

// Inserts the incident first, because the links need its new ID. EventCount is stored as the
// caller set it and is not derived from event_ids, so the two should agree; AttachEventsToIncident
// later adds to this number. If linking fails, the error is returned although incident.ID and
// CreatedAt are already filled. No transaction is opened here.
Status Store::CreateIncident(const Context& ctx, store::TopologyIncident& incident,
                             const std::vector<std::string>& event_ids) {
  // Encoded before any SQL runs, so a bad detail leaves no row behind.
  auto detail = EncodeIncidentDetail(incident.Detail);
  if (!detail) return Fail(detail.error());
  static constexpr std::string_view kSQL =
      "INSERT INTO topology_incident (area_id, status, severity, root_cause_type, root_cause_id, "
      "summary, event_count, first_event_at, last_event_at, detail) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8::timestamptz, $9::timestamptz, $10::jsonb) "
      "RETURNING id::text, created_at";
  // The values must be added in the order of $1 to $10; the calls are split only because the root
  // cause ID may be NULL.
  Args args(incident.AreaID, incident.Status, incident.Severity, incident.RootCauseType);
  // No root cause ID is stored as NULL, which kIncidentColumns reads back as an empty string.
  if (incident.RootCauseID.empty()) args.AddNull();
  else args.Add(incident.RootCauseID);
  args.Add(incident.Summary).Add(incident.EventCount).Add(incident.FirstEventAt);
  args.Add(incident.LastEventAt).Add(*detail);
  auto rows = QueryRow(ctx, kSQL, args);
  if (!rows) return FailWrap(rows.error(), "create incident");
  // Scanned into locals first, so a failed scan leaves the caller's incident unchanged.
  std::string id;
  Time created{};
  if (auto st = rows->Scan(id, created); !st) return FailWrap(st.error(), "create incident");
  incident.ID = std::move(id);
  incident.CreatedAt = created;
  if (event_ids.empty()) return Ok();
  auto linked = InsertLinks(*this, ctx, incident.ID, event_ids);
  if (!linked) return FailWrap(linked.error(), "link incident events");
  return Ok();
}

// Raises event_count by the links that are new, not by the length of event_ids, so repeating a
// call does not count events twice. Four IDs with one already linked add 3 and return 3. The
// status is not checked: a resolved incident also takes events and stays resolved.
Result<int64_t> Store::AttachEventsToIncident(const Context& ctx, const std::string& incident_id,
                                              const std::vector<std::string>& event_ids,
                                              Time last_event_at) {
  if (event_ids.empty()) return int64_t{0};
  auto linked = InsertLinks(*this, ctx, incident_id, event_ids);
  if (!linked) return FailWrap(linked.error(), "attach incident events");
  // With no new link the incident is not touched at all, and last_event_at keeps its value even if
  // the one given is later.
  if (*linked == 0) return int64_t{0};
  // GREATEST keeps last_event_at from moving back when older events arrive late: a stored 10:05
  // stays when 10:02 is attached.
  auto tag = Exec(ctx,
                  "UPDATE topology_incident SET event_count = event_count + $2, "
                  "last_event_at = GREATEST(last_event_at, $3::timestamptz) WHERE id = $1::uuid",
                  Args(incident_id, *linked, last_event_at));
  if (!tag) {
    // The links stay; the caller learns how many there are along with the failure.
    Error err = Wrap(tag.error(), "bump incident after attach");
    // Keeps the error code, so callers can still branch on it, and adds the count to the text, for
    // example "(3 links created)".
    return Fail(Error(err.code(), fmt::format("{} ({} links created)", err.message(), *linked)));
  }
  return *linked;
}

// Replaces the stored detail as a whole, so keys missing from the new one are lost. Setting
// last_event_at to NOW() also postpones both cutoff-based resolvers below, which compare that
// column. Resolved incidents are left alone, and the call still returns Ok.
Status Store::UpdateIncidentClassification(const Context& ctx, const std::string& incident_id,
                                           const std::string& severity,
                                           const std::string& summary,
                                           const nlohmann::json& detail) {
  auto encoded = EncodeIncidentDetail(detail);
  if (!encoded) return Fail(encoded.error());
  return ExecPhrase(*this, ctx,
                    "UPDATE topology_incident SET severity = $2, summary = $3, detail = $4::jsonb, "
                    "last_event_at = NOW() "
                    "WHERE id = $1::uuid AND status IN ('active', 'acknowledged')",
                    Args(incident_id, severity, summary, *encoded),
                    fmt::format("update incident classification {}", incident_id));
}

// Finds an incident in whatever status, resolved ones included. AreaDeleted is not filled here;
// ListIncidents is the method that works it out.
Result<store::TopologyIncident> Store::GetIncident(const Context& ctx,
                                                   const std::string& incident_id) {
  const std::string phrase = fmt::format("get incident {}", incident_id);
  auto rows = QueryRow(
      ctx, fmt::format("SELECT {} FROM topology_incident i WHERE i.id = $1::uuid", kIncidentColumns),
      Args(incident_id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::TopologyIncident v;
  if (auto st = ScanIncident((*rows)[0], v, false); !st) return FailWrap(st.error(), phrase);
  return v;
}

// Builds one WHERE text and one argument list, used first for the total and then for the page. A
// filter with only Status and To gives status = $1 and created_at <= $2, then LIMIT $3 OFFSET $4.
// The two queries are separate statements, so Total can differ from the list if incidents are
// added in between.
Result<store::TopologyPage<store::TopologyIncident>> Store::ListIncidents(
    const Context& ctx, const store::IncidentFilter& f) {
  std::vector<std::string> conds;
  Args args;
  if (!f.AreaID.empty()) {
    // The number is taken before Add, when size() + 1 is the place this value will get; adding
    // first would shift every placeholder by one.
    conds.push_back(fmt::format("area_id = ${}::uuid", args.size() + 1));
    args.Add(f.AreaID);
  }
  if (!f.Status.empty()) {
    conds.push_back(fmt::format("status = ${}", args.size() + 1));
    args.Add(f.Status);
  }
  // A default Time means no bound on that side. Both bounds are inclusive and apply to created_at,
  // not to the event times.
  if (f.From != Time{}) {
    conds.push_back(fmt::format("created_at >= ${}::timestamptz", args.size() + 1));
    args.Add(f.From);
  }
  if (f.To != Time{}) {
    conds.push_back(fmt::format("created_at <= ${}::timestamptz", args.size() + 1));
    args.Add(f.To);
  }
  std::string where;
  // The leading space lets the text follow a table name or an alias directly. The columns carry no
  // alias, so the same text works in the count query, which has none, and in the list query with
  // alias i. Without conditions it stays empty.
  for (size_t i = 0; i < conds.size(); ++i) where += (i ? " AND " : " WHERE ") + conds[i];

  store::TopologyPage<store::TopologyIncident> page;
  // Must run before the limit and offset join args, since this statement has no placeholders for
  // them. Total covers all matches, not just the page.
  auto count = QueryRow(ctx, "SELECT COUNT(*) FROM topology_incident" + where, args);
  if (!count) return FailWrap(count.error(), "count incidents");
  if (auto st = count->Scan(page.Total); !st) return FailWrap(st.error(), "count incidents");

  // A limit of 0 becomes 50, 200 stays 200 and 5000 becomes 1000.
  const int64_t limit = f.Limit < 1 ? kDefaultIncidentPage : std::min(f.Limit, kMaxIncidentPage);
  const int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  // Taken before the two Adds, so p is the number of the limit and p + 1 that of the offset.
  const size_t p = args.size() + 1;
  args.Add(limit).Add(offset);
  // NOT EXISTS marks incidents whose area row is gone; an inner join with area would drop them
  // from the page while Total still counted them. It is the sixteenth column, hence the true at
  // the end.
  auto list = QueryIncidents(
      *this, ctx,
      fmt::format("SELECT {}, NOT EXISTS (SELECT 1 FROM area a WHERE a.id = i.area_id) "
                  "FROM topology_incident i{} ORDER BY i.created_at DESC LIMIT ${} OFFSET ${}",
                  kIncidentColumns, where, p, p + 1),
      args, "list incidents", "scan incident", true);
  if (!list) return Fail(list.error());
  page.Records = std::move(*list);
  return page;
}

// Oldest event first. An unknown incident gives an empty list, not an error, because nothing here
// looks at topology_incident.
Result<std::vector<store::TopologyEvent>> Store::ListIncidentEvents(
    const Context& ctx, const std::string& incident_id) {
  return QueryEvents(*this, ctx,
                     fmt::format("SELECT {} FROM topology_event e "
                                 "JOIN topology_incident_event ie ON ie.event_id = e.id "
                                 "WHERE ie.incident_id = $1::uuid ORDER BY e.event_time ASC",
                                 topologyEventColumns()),
                     Args(incident_id), "list incident events", "scan incident event");
}

// Looks for an open incident, acknowledged ones included, by area and root cause type;
// root_cause_id is not compared. With several matches the newest is returned.
Result<std::optional<store::TopologyIncident>> Store::GetActiveIncidentByRootCause(
    const Context& ctx, const std::string& area_id, const std::string& root_cause_type) {
  // Read as a list of at most one row, so that no match is an empty result and not a failure.
  auto list = QueryIncidents(
      *this, ctx,
      fmt::format("SELECT {} FROM topology_incident i WHERE i.area_id = $1::uuid "
                  "AND i.root_cause_type = $2 AND i.status IN ('active', 'acknowledged') "
                  "ORDER BY i.created_at DESC LIMIT 1",
                  kIncidentColumns),
      Args(area_id, root_cause_type), "get active incident by root cause",
      "get active incident by root cause");
  if (!list) return Fail(list.error());
  // An empty optional within a successful result means there is no such incident; callers must
  // test both levels.
  if (list->empty()) return std::optional<store::TopologyIncident>();
  return std::optional<store::TopologyIncident>(std::move(list->front()));
}

// Newest first, for one area; open means active or acknowledged. With the limit at 20 and 30 open
// incidents, the ten oldest are left out.
Result<std::vector<store::TopologyIncident>> Store::ListOpenIncidents(const Context& ctx,
                                                                      const std::string& area_id,
                                                                      int64_t limit) {
  if (limit < 1) limit = kDefaultOpenIncidents;
  return QueryIncidents(*this, ctx,
                        fmt::format("SELECT {} FROM topology_incident i WHERE i.area_id = $1::uuid "
                                    "AND i.status IN ('active', 'acknowledged') "
                                    "ORDER BY i.created_at DESC LIMIT $2",
                                    kIncidentColumns),
                        Args(area_id, limit), "list open incidents", "scan open incident");
}

// The LEFT JOIN gives events without a link a NULL incident_id, and the WHERE keeps just those, so
// an event linked to some incident, open or resolved, is not returned. The bound since is
// inclusive, and the oldest event comes first.
Result<std::vector<store::TopologyEvent>> Store::ListRecentUncorrelatedEvents(
    const Context& ctx, const std::string& area_id, Time since) {
  return QueryEvents(*this, ctx,
                     fmt::format("SELECT {} FROM topology_event e "
                                 "LEFT JOIN topology_incident_event ie ON ie.event_id = e.id "
                                 "WHERE e.area_id = $1::uuid AND e.event_time >= $2::timestamptz "
                                 "AND ie.incident_id IS NULL ORDER BY e.event_time ASC",
                                 topologyEventColumns()),
                     Args(area_id, since), "list uncorrelated events", "scan uncorrelated event");
}

// Maps event ID to incident ID. Events without a link have no entry, so look them up with find
// rather than expecting each input. Should an event be linked to several incidents, the row read
// last wins. The keys are the database's text form of the uuid, so an ID passed in upper case
// comes back in lower case.
Result<std::unordered_map<std::string, std::string>> Store::GetEventIncidentIDs(
    const Context& ctx, const std::vector<std::string>& event_ids) {
  std::unordered_map<std::string, std::string> out;
  if (event_ids.empty()) return out;
  std::span<const std::string> ids(event_ids);
  // A chunk may use all of kMaxBindParams because the IDs are the only parameters, unlike in
  // InsertLinks.
  for (size_t start = 0; start < ids.size(); start += kMaxBindParams) {
    auto chunk = ids.subspan(start, std::min(kMaxBindParams, ids.size() - start));
    std::string in;
    in.reserve(chunk.size() * 8);
    Args args;
    args.Reserve(chunk.size());
    // Placeholders start at $1 again for each chunk, matching its fresh Args; three IDs give
    // "$1::uuid, $2::uuid, $3::uuid".
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i) in += ", ";
      in += fmt::format("${}::uuid", i + 1);
      args.Add(chunk[i]);
    }
    auto rows = Query(ctx,
                      fmt::format("SELECT event_id::text, incident_id::text "
                                  "FROM topology_incident_event WHERE event_id IN ({})",
                                  in),
                      args);
    if (!rows) return FailWrap(rows.error(), "get event incident IDs");
    for (const Row& row : *rows) {
      std::string event_id, incident_id;
      if (auto st = row.Scan(event_id, incident_id); !st)
        return FailWrap(st.error(), "scan event incident ID");
      out[std::move(event_id)] = std::move(incident_id);
    }
  }
  return out;
}

// Only an active incident changes, so a second acknowledgement keeps the first user and time, and
// a resolved incident is not reopened. Both cases still return Ok.
Status Store::AcknowledgeIncident(const Context& ctx, const std::string& incident_id,
                                  const std::string& user_id) {
  return ExecPhrase(*this, ctx,
                    "UPDATE topology_incident SET status = 'acknowledged', acknowledged_at = NOW(), "
                    "acknowledged_by = $2::uuid WHERE id = $1::uuid AND status = 'active'",
                    Args(incident_id, user_id), fmt::format("acknowledge incident {}", incident_id));
}

// Works from both open states and leaves the acknowledgement columns as they are. The status
// condition keeps the first resolved_at when the call is repeated.
Status Store::ResolveIncident(const Context& ctx, const std::string& incident_id) {
  return ExecPhrase(*this, ctx,
                    "UPDATE topology_incident SET status = 'resolved', resolved_at = NOW() "
                    "WHERE id = $1::uuid AND status IN ('active', 'acknowledged')",
                    Args(incident_id), fmt::format("resolve incident {}", incident_id));
}

// As ResolveIncident, but records the reason in the detail. The || merge keeps the other keys:
// {"a": 1} with reason "x" becomes {"a": 1, "resolution_reason": "x"}, and an earlier reason is
// replaced. A NULL detail also takes the ELSE branch and starts from {}. The cast on $2 is needed
// because jsonb_build_object accepts values of differing types and gives the server no type to
// infer.
Status Store::ResolveIncidentWithReason(const Context& ctx, const std::string& incident_id,
                                        const std::string& reason) {
  // A stored detail that is not an object would turn the merge into an array.
  return ExecPhrase(
      *this, ctx,
      "UPDATE topology_incident SET status = 'resolved', resolved_at = NOW(), "
      "detail = (CASE WHEN jsonb_typeof(detail) = 'object' THEN detail ELSE '{}'::jsonb END) || "
      "jsonb_build_object('resolution_reason', $2::text) "
      "WHERE id = $1::uuid AND status IN ('active', 'acknowledged')",
      Args(incident_id, reason), fmt::format("resolve incident {} with reason", incident_id));
}

// Closes incidents of root cause type 'unknown', acknowledged ones too, that have been quiet since
// before the cutoff. One whose last event is exactly at the cutoff stays open. Returns how many
// were resolved.
Result<int64_t> Store::ResolveStaleInfoIncidents(const Context& ctx, Time cutoff) {
  return ExecCount(*this, ctx,
                   "UPDATE topology_incident SET status = 'resolved', resolved_at = NOW() "
                   "WHERE status IN ('active', 'acknowledged') AND root_cause_type = 'unknown' "
                   "AND last_event_at < $1::timestamptz",
                   Args(cutoff), "resolve stale info incidents");
}

// With linked links A up and B down the incident stays open, however old it is; once B is up too,
// it is resolved whatever the cutoff. If its events name no link, or the link rows are gone, age
// decides: a last event at 10:00 is resolved with cutoff 10:30 but not with 09:30. Any state other
// than 'down' counts as recovered.
Result<int64_t> Store::ResolveRecoveredFailureIncidents(const Context& ctx, Time cutoff) {
  // Open failures with no linked link still down, resolved once a linked link exists
  // again (and is up) or, without any, once the last event is older than the cutoff.
  static constexpr std::string_view kSQL =
      "UPDATE topology_incident i SET status = 'resolved', resolved_at = NOW() "
      "WHERE i.status IN ('active', 'acknowledged') "
      "AND i.root_cause_type IN ('link_down', 'node_failure', 'device_down') "
      "AND NOT EXISTS (SELECT 1 FROM topology_incident_event ie "
      "  JOIN topology_event e ON e.id = ie.event_id AND e.entity_type = 'link' "
      "  JOIN link l ON l.id = e.entity_id "
      "  WHERE ie.incident_id = i.id AND l.state = 'down') "
      "AND (EXISTS (SELECT 1 FROM topology_incident_event ie "
      "       JOIN topology_event e ON e.id = ie.event_id AND e.entity_type = 'link' "
      "       JOIN link l ON l.id = e.entity_id "
      "       WHERE ie.incident_id = i.id) "
      "     OR i.last_event_at < $1::timestamptz)";
  return ExecCount(*this, ctx, kSQL, Args(cutoff), "resolve recovered failure incidents");
}

// Age is measured from created_at and the status is not considered, so an incident still open
// after that many days is deleted as well. With days = 30 rows older than 30 days go; 0 removes
// everything created before now. Returns the number of incidents deleted.
Result<int64_t> Store::DeleteExpiredIncidents(const Context& ctx, int64_t days) {
  return ExecCount(*this, ctx,
                   "DELETE FROM topology_incident WHERE created_at < NOW() - INTERVAL '1 day' * $1",
                   Args(days), "delete expired incidents");
}

}  // namespace lantix::store::postgres
