// The IS-IS bootstrap hand-off: acknowledgements, completion and the ownership
// transfer of parents completed in the older form.
//
// The completion and the manager's legacy transfer both take SHARE ROW EXCLUSIVE on
// collector_config before they update rows: the mode conflicts with itself, so two of
// them run one after the other instead of deadlocking (a SHARE lock followed by an
// UPDATE lets two holders each wait for the other's share lock), while FOR SHARE
// readers still pass and other writers wait for the commit.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

using nlohmann::json;

// Returns a bare unexpected value, which converts to Status as well as to any Result, so every
// check can return it directly.
std::unexpected<Error> Precondition(const std::string& detail) {
  return Fail(store::WithDetail(store::ErrISISBootstrapHandoffPrecondition(), detail));
}

// Walks nested objects and gives null as soon as a step is not an object or lacks the key. The
// test for the key matters because operator[] on a const json must not be used with a missing one.
// The pointer refers into doc and is good only while doc lives and that part is not changed.
const json* At(const json& doc, std::initializer_list<const char*> path) {
  const json* cur = &doc;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return nullptr;
    cur = &(*cur)[k];
  }
  return cur;
}

// A missing key, a value of another type and an empty string all give "", so callers cannot tell
// them apart and treat them alike.
std::string Text(const json& doc, std::initializer_list<const char*> path) {
  const json* v = At(doc, path);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Only the JSON boolean counts: the string "true" or the number 1 gives false, as does a missing
// key.
bool IsTrue(const json& doc, std::initializer_list<const char*> path) {
  const json* v = At(doc, path);
  return v && v->is_boolean() && v->get<bool>();
}

// The label belongs to the home area of the config, while lastSeen comes from the coverage row of
// the area named in the reference. Validation brings the two together.
struct isisBootstrapAckRow {
  store::CollectorConfig config;
  std::string areaLabel;
  Time lastSeen{};
};

// Reads one child with its coverage of the referenced area. An empty optional means that the
// config, its home area or that coverage row does not exist, while a database failure is an error.
// With lock set, the config and coverage rows stay locked until the transaction ends, so what was
// validated still holds when the handoff is written.
Result<std::optional<isisBootstrapAckRow>> readISISBootstrapAckRow(Store& s, const Context& ctx,
                                                                   const store::ISISBootstrapChildRef& ref,
                                                                   bool lock) {
  auto rows = s.QueryRow(
      ctx,
      std::string("SELECT cc.id::text, cc.name, cc.config::text, COALESCE(cc.enabled, false), cc.area_id::text, "
                  "cc.config_version, a.area_id, cov.last_seen "
                  "FROM collector_config cc "
                  "JOIN collector_area_coverage cov ON cov.collector_config_id = cc.id AND cov.area_id = $2::uuid "
                  "JOIN area a ON a.id = cc.area_id "
                  "WHERE cc.id = $1::uuid") +
          (lock ? " FOR UPDATE OF cc, cov" : ""),
      Args(ref.CollectorConfigID, ref.AreaID));
  if (!rows) {
    if (IsNoRows(rows.error())) return std::optional<isisBootstrapAckRow>();
    return Fail(rows.error());
  }
  isisBootstrapAckRow r;
  std::string raw;
  if (auto st = rows->Scan(r.config.ID, r.config.Name, raw, r.config.Enabled, r.config.AreaID,
                           r.config.ConfigVersion, r.areaLabel, r.lastSeen);
      !st)
    return Fail(st.error());
  // The parser throws on bad input, and this turns the exception into an error result as the
  // callers expect.
  try {
    r.config.Config = ParseBoundedOrThrow(raw);
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("unmarshal IS-IS bootstrap child config: {}", e.what()));
  }
  return std::optional<isisBootstrapAckRow>(std::move(r));
}

// Decides whether a child has taken over its area, for both the polling list and the final
// handoff, so the two apply the same rules. The tests run from existence to freshness, and the
// first that fails supplies the message.
Status validateISISBootstrapAck(const std::string& parent_id, Time started,
                                const std::optional<isisBootstrapAckRow>& row,
                                const store::ISISBootstrapChildRef& ref) {
  const std::string& id = ref.CollectorConfigID;
  if (!row) return Precondition(fmt::format("missing child {}", id));
  const auto& c = row->config;
  if (!c.Enabled) return Precondition(fmt::format("child {} is disabled", id));
  // The version must be exactly the one referenced, so any edit that raised it voids the
  // acknowledgement, even if the config still looks right.
  if (c.ConfigVersion != ref.ConfigVersion) {
    return Precondition(fmt::format("child {} config version is {}, expected {}", id, c.ConfigVersion,
                                    ref.ConfigVersion));
  }
  // The area id and the label must both match, since either can change without the other. A config
  // without an area compares as "" and is refused.
  if (c.AreaID.value_or("") != ref.AreaID || row->areaLabel != ref.Area) {
    return Precondition(fmt::format("child {} no longer has home scope {}", id, ref.Area));
  }
  const json& doc = *c.Config;
  // A child may record only its own area. One that still crawls across areas is refused, while an
  // absent crawl_abrs counts as off.
  if (Text(doc, {"discovery_mode"}) != "isis-snmp" || Text(doc, {"hierarchy", "area"}) != ref.Area ||
      IsTrue(doc, {"snmp", "crawl_abrs"})) {
    return Precondition(fmt::format("child {} is not a strict recorder for {}", id, ref.Area));
  }
  // A managed child must still point at this very parent. An operator's child must carry no
  // management mark, because the handoff rewrites only managed ones. Any other source is refused.
  if (ref.ManagementSource == store::kISISBootstrapManaged) {
    if (!store::IsManagedISISBootstrapCollector(&c) || Text(doc, {"managed_parent_id"}) != parent_id) {
      return Precondition(fmt::format("child {} no longer has its managed parent shape", id));
    }
  } else if (ref.ManagementSource == store::kISISBootstrapOperator) {
    if (!Text(doc, {"managed_by"}).empty() || store::IsLantixManagedCollector(&c)) {
      return Precondition(fmt::format("child {} is no longer operator-managed", id));
    }
  } else {
    return Precondition(fmt::format("child {} has unknown management source \"{}\"", id, ref.ManagementSource));
  }
  // Coverage must be strictly later than the start. With a start of 12:00:00, coverage at 12:00:00
  // is refused and at 12:00:01 accepted, so coverage from before the handoff cannot acknowledge
  // it.
  if (!(row->lastSeen > started)) {
    return Precondition(fmt::format("child {} coverage at {} does not follow handoff start {}", id,
                                    FormatRFC3339(row->lastSeen), FormatRFC3339(started)));
  }
  return Ok();
}

// Needs no database, so a malformed request is turned away before a transaction or lock is taken.
// At least one child is required.
Status validateISISBootstrapHandoffRequest(const store::ISISBootstrapHandoffRequest& req) {
  if (req.ParentConfigID.empty() || req.ExpectedParentConfigVersion < 1 || req.GenerationID.empty() ||
      req.HandoffStartedAt == Time{} || req.HomeAreaID.empty() || req.Children.empty()) {
    return Precondition("incomplete handoff request");
  }
  for (const auto& c : req.Children) {
    if (c.Area.empty() || c.AreaID.empty() || c.CollectorConfigID.empty() || c.ConfigVersion < 1) {
      return Precondition("incomplete child reference");
    }
  }
  // Areas and config ids must each be unique. The completion relies on this when it compares only
  // the number of children with the number of desired areas.
  std::set<std::string> areas, ids;
  for (const auto& c : req.Children) {
    if (!areas.insert(c.Area).second || !ids.insert(c.CollectorConfigID).second) {
      return Precondition("duplicate child area or config");
    }
  }
  return Ok();
}

// Copies and sorts; a duplicate gives nothing, which matches no set of children.
std::optional<std::vector<std::string>> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  if (std::adjacent_find(v.begin(), v.end()) != v.end()) return std::nullopt;
  return v;
}

// Tells whether a bootstrap generation is still recorded. No state or empty text means none, but
// text that cannot be parsed or is not an object counts as active, so an ownership transfer is
// held back when in doubt.
bool bootstrapStateActive(const std::optional<std::string>& state) {
  if (!state || state->empty()) return false;
  auto j = ParseBoundedOrDiscarded(*state);
  if (j.is_discarded() || !j.is_object()) return true;
  return !Text(j, {"bootstrap", "generation_id"}).empty();
}

// Turns a managed child into an operator's one by replacing the two managed keys with four
// provisioned ones, and returns those four for the audit entry. Both the completion and the later
// transfer use it. The caller must hold the transaction and have validated the child.
Result<json> transferISISBootstrapChildConfig(Store& tx, const Context& ctx, const store::CollectorConfig& child,
                                              const std::string& parent_id, const std::string& generation,
                                              Time at) {
  if (!store::IsManagedISISBootstrapCollector(&child)) {
    return Precondition(fmt::format("child {} no longer has a complete managed shape", child.ID));
  }
  store::CollectorConfig next = child;
  json& doc = *next.Config;
  doc.erase("managed_by");
  doc.erase("managed_parent_id");
  doc["provisioned_by"] = std::string(store::kISISBootstrapManager);
  doc["provisioned_parent_id"] = parent_id;
  doc["provisioned_generation"] = generation;
  doc["provisioned_at"] = FormatRFC3339(at);
  // The rewritten document is tested before it is stored, so a child cannot lose its managed marks
  // without gaining provenance that is recognised.
  if (!store::HasISISBootstrapProvenance(next)) {
    return Precondition(fmt::format("child {} produced invalid bootstrap provenance", child.ID));
  }
  std::string text;
  // Serialising throws when a string holds invalid UTF-8.
  try {
    text = doc.dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("marshal transferred IS-IS child {}: {}", child.ID, e.what()));
  }
  // The statement matches only while the version is the one read, and zero affected rows is
  // reported as a change in between. The version itself is not raised, so references to the child
  // at that version still match.
  auto tag = tx.Exec(ctx,
                     "UPDATE collector_config SET config = $2::jsonb, updated_at = NOW() "
                     "WHERE id = $1::uuid AND config_version = $3",
                     Args(child.ID, text, child.ConfigVersion));
  if (!tag) return FailWrap(tag.error(), fmt::format("transfer IS-IS child {} ownership", child.ID));
  if (tag->RowsAffected() != 1) return Precondition(fmt::format("child {} changed during ownership transfer", child.ID));
  return json{{"provisioned_by", store::kISISBootstrapManager},
              {"provisioned_parent_id", parent_id},
              {"provisioned_generation", generation},
              {"provisioned_at", FormatRFC3339(at)}};
}

// PostgreSQL holds a table lock until the transaction ends and accepts the statement only inside
// one. Callers therefore run within WithTx and take it before they read rows they will rewrite.
// The phrase becomes the prefix of the error.
Status lockCollectorConfigs(Store& tx, const Context& ctx, std::string_view phrase) {
  if (auto st = tx.Exec(ctx, "LOCK TABLE collector_config IN SHARE ROW EXCLUSIVE MODE"); !st) {
    return FailWrap(st.error(), phrase);
  }
  return Ok();
}

}  // namespace

// Returns the children that currently pass validation, in the order given. A child that is missing
// or fails a check is left out without an error, so callers compare the result with what they
// asked for. Nothing is locked, which is why the completion validates again.
Result<std::vector<store::ISISBootstrapChildAck>> Store::ListISISBootstrapChildAcks(
    const Context& ctx, const std::string& parent_id, Time started,
    const std::vector<store::ISISBootstrapChildRef>& children) {
  std::vector<store::ISISBootstrapChildAck> out;
  if (children.empty()) return out;
  // One statement for every child: the recorder asks on each of its cycles.
  std::vector<std::string> ids, areas;
  // The two arrays run in parallel: unnest pairs the entries at the same position into one wanted
  // child.
  for (const auto& c : children) ids.push_back(c.CollectorConfigID), areas.push_back(c.AreaID);
  // The joins promise no row order, so each row carries its position in the arrays, counted from
  // 1. Children without a config or coverage row simply yield no row.
  auto rows = Query(ctx,
                    "SELECT want.n, cc.id::text, cc.name, cc.config::text, COALESCE(cc.enabled, false), "
                    "cc.area_id::text, cc.config_version, a.area_id, cov.last_seen "
                    "FROM unnest($1::uuid[], $2::uuid[]) WITH ORDINALITY AS want(id, area, n) "
                    "JOIN collector_config cc ON cc.id = want.id "
                    "JOIN collector_area_coverage cov ON cov.collector_config_id = cc.id AND cov.area_id = want.area "
                    "JOIN area a ON a.id = cc.area_id",
                    Args(ids, areas));
  if (!rows) return Fail(rows.error());
  // One slot per child, and a slot that no row fills stays empty and is skipped below.
  std::vector<std::optional<isisBootstrapAckRow>> found(children.size());
  for (Row row : *rows) {
    int64_t n = 0;
    isisBootstrapAckRow r;
    std::string raw;
    if (auto st = row.Scan(n, r.config.ID, r.config.Name, raw, r.config.Enabled, r.config.AreaID,
                           r.config.ConfigVersion, r.areaLabel, r.lastSeen);
        !st)
      return Fail(st.error());
    try {
      r.config.Config = ParseBoundedOrThrow(raw);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal IS-IS bootstrap child config: {}", e.what()));
    }
    // Position 2 goes to found[1]. The range is tested first so that the index stays inside the
    // vector.
    if (n >= 1 && static_cast<size_t>(n) <= found.size()) found[n - 1] = std::move(r);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    // The empty slot is tested first, and the reason for a failed validation is dropped because a
    // child that is not ready is normal while polling.
    if (!found[i] || !validateISISBootstrapAck(parent_id, started, found[i], children[i])) continue;
    store::ISISBootstrapChildAck ack;
    // Assigns only the base part, which carries the reference over, and the time is then added.
    static_cast<store::ISISBootstrapChildRef&>(ack) = children[i];
    ack.LastSeen = found[i]->lastSeen;
    out.push_back(std::move(ack));
  }
  return out;
}

// Finishes a handoff in one transaction: lock, check the parent, check every child, transfer the
// managed ones, narrow the parent, drop its other coverage and write the audit entry. All checks
// on parent and children come before the first update. On success the result holds the new parent
// version, the completion time and the number of coverage rows deleted.
Result<store::ISISBootstrapHandoffResult> Store::CompleteISISBootstrapHandoff(
    const Context& ctx, const store::ISISBootstrapHandoffRequest& req) {
  if (auto st = validateISISBootstrapHandoffRequest(req); !st) return Fail(st.error());
  store::ISISBootstrapHandoffResult res;
  auto st = WithTx(ctx, [&](store::Store& tx_base) -> Status {
    // WithTx passes the general store type, while the helpers here need the Postgres one.
    auto& tx = static_cast<Store&>(tx_base);
    if (auto l = lockCollectorConfigs(tx, ctx, "lock collector configs for IS-IS handoff"); !l) return l;
    // The parent, locked.
    auto prow = tx.QueryRow(ctx,
                            "SELECT cc.config::text, COALESCE(cc.enabled, false), cc.config_version, "
                            "cc.area_id::text, a.area_id, cc.collector_state::text "
                            "FROM collector_config cc JOIN area a ON a.id = cc.area_id "
                            "WHERE cc.id = $1::uuid FOR UPDATE OF cc",
                            Args(req.ParentConfigID));
    // A parent that does not exist, or has no home area to join, is reported here as a wrapped
    // error and not as a failed precondition.
    if (!prow) return FailWrap(prow.error(), "lock IS-IS bootstrap parent");
    std::string raw, area_id, label;
    bool enabled = false;
    int64_t version = 0;
    std::optional<std::string> state;
    if (auto sc = prow->Scan(raw, enabled, version, area_id, label, state); !sc)
      return FailWrap(sc.error(), "lock IS-IS bootstrap parent");
    json doc;
    try {
      doc = ParseBoundedOrThrow(raw);
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("unmarshal IS-IS bootstrap parent config: {}", e.what()));
    }
    // The expected version ties the request to the config it was prepared for, and a disabled
    // parent is refused as well.
    if (!enabled || version != req.ExpectedParentConfigVersion) {
      return Precondition(fmt::format("parent enabled/version changed (enabled={} version={} expected={})", enabled,
                                      version, req.ExpectedParentConfigVersion));
    }
    if (area_id != req.HomeAreaID || label != "level-2") return Precondition("parent is no longer homed on level-2");
    // The parent must not itself be managed. A managed_by that is missing, empty or not a string
    // does not stop the handoff.
    const json* mb = At(doc, {"managed_by"});
    if (Text(doc, {"discovery_mode"}) != "isis-snmp" || (mb && mb->is_string() && !mb->get<std::string>().empty()) ||
        Text(doc, {"hierarchy", "area"}) != "level-2" || !IsTrue(doc, {"snmp", "crawl_abrs"}) ||
        !IsTrue(doc, {"snmp", "bootstrap_recorders"})) {
      return Precondition("parent no longer has the opted-in multi-area IS-IS shape");
    }
    // Parsing is skipped when there is no state, since dereferencing an empty optional is not
    // allowed.
    json sj = state ? ParseBoundedOrDiscarded(*state) : json();
    if (!state || sj.is_discarded() || !sj.is_object()) return Precondition("parent has no readable bootstrap state");
    // A missing or malformed time leaves this empty, which the next check refuses.
    std::optional<Time> boundary;
    if (auto t = ParseRFC3339(Text(sj, {"bootstrap", "handoff_started_at"}))) boundary = *t;
    const json* sv = At(sj, {"config_version"});
    // The state must describe the same config version, generation, phase and start time as the
    // request. Otherwise the children would be judged against the start of a different handoff.
    if (!sv || !sv->is_number_integer() || sv->get<int64_t>() != req.ExpectedParentConfigVersion ||
        Text(sj, {"bootstrap", "generation_id"}) != req.GenerationID || Text(sj, {"bootstrap", "phase"}) != "handoff" ||
        !boundary || *boundary != req.HandoffStartedAt) {
      return Precondition("parent bootstrap generation, phase, or acknowledgement boundary changed");
    }
    // Entries that are not strings are ignored and repeated ones collapse, so the size is the
    // number of distinct areas.
    std::set<std::string> desired;
    if (const json* d = At(sj, {"bootstrap", "desired_areas"}); d && d->is_array()) {
      for (const auto& a : *d) {
        if (a.is_string()) desired.insert(a.get<std::string>());
      }
    }
    // Equal counts, distinct child areas and the membership test below together prove that the two
    // sets are equal. With desired areas A and B, children A and C pass the count but fail on C.
    if (desired.size() != req.Children.size()) {
      return Precondition(
          fmt::format("desired area count is {}, handoff contains {} children", desired.size(), req.Children.size()));
    }
    for (const auto& c : req.Children) {
      if (!desired.contains(c.Area)) {
        return Precondition(fmt::format("handoff child area {} is not in the active generation", c.Area));
      }
    }
    std::vector<store::CollectorConfig> managed;
    // The count must be one, and the child validated below must be enabled, in the same mode and
    // homed in the same area. So the recorder counted is the child itself, and no second one is
    // active there. The table lock keeps that true until the commit.
    for (const auto& c : req.Children) {
      auto n = tx.QueryRow(ctx,
                           "SELECT count(*) FROM collector_config WHERE COALESCE(enabled, false) "
                           "AND config->>'discovery_mode' = 'isis-snmp' AND area_id = $1::uuid",
                           Args(c.AreaID));
      if (!n) return FailWrap(n.error(), fmt::format("count IS-IS SNMP recorders for {}", c.Area));
      int64_t count = 0;
      if (auto sc = n->Scan(count); !sc) return FailWrap(sc.error(), fmt::format("count IS-IS SNMP recorders for {}", c.Area));
      if (count != 1) {
        return Precondition(
            fmt::format("area {} has {} enabled IS-IS SNMP recorders, expected exactly one", c.Area, count));
      }
      // Reads with the lock on, as the coverage time and config must not change between this check
      // and the updates.
      auto row = readISISBootstrapAckRow(tx, ctx, c, true);
      if (!row) return Fail(row.error());
      if (!*row) return Precondition(fmt::format("child {} has no coverage for {}", c.CollectorConfigID, c.Area));
      if (auto v = validateISISBootstrapAck(req.ParentConfigID, req.HandoffStartedAt, *row, c); !v) return v;
      // Managed children are only collected here, so no child is rewritten until all of them have
      // passed. Operator children are never rewritten.
      if (c.ManagementSource == store::kISISBootstrapManaged) managed.push_back((*row)->config);
    }
    // One reading of the database clock serves all stamps, so the children, the parent record and
    // the audit entry agree.
    auto now = tx.DatabaseTime(ctx);
    if (!now) return Fail(now.error());
    std::vector<std::string> ids;
    for (const auto& c : req.Children) ids.push_back(c.CollectorConfigID);
    // Sorting makes the stored list independent of the order of the request.
    std::sort(ids.begin(), ids.end());
    json transfers = json::array();
    for (const auto& child : managed) {
      auto prov = transferISISBootstrapChildConfig(tx, ctx, child, req.ParentConfigID, req.GenerationID, *now);
      if (!prov) return Fail(prov.error());
      // The version recorded is the one read, which the transfer leaves in place.
      transfers.push_back({{"collector_config_id", child.ID}, {"from", "managed"}, {"to", "operator"},
                           {"config_version", child.ConfigVersion}, {"provenance", *prov}});
    }
    // The parent stops crawling across areas now that the children cover them. It also makes a
    // repeated handoff fail the shape check above, which needs this flag to be true.
    doc["snmp"]["crawl_abrs"] = false;
    // Recording ownership_transferred_at here keeps the parent out of the later ownership
    // transfer, which selects only records without it.
    doc["isis_bootstrap"] = {{"completed_generation", req.GenerationID},
                             {"completed_at", FormatRFC3339(*now)},
                             {"child_config_ids", ids},
                             {"ownership_model", "operator"},
                             {"ownership_transferred_at", FormatRFC3339(*now)}};
    std::string text;
    try {
      text = doc.dump();
    } catch (const std::exception& e) {
      return Fail(Code::kInternal, fmt::format("marshal completed IS-IS parent config: {}", e.what()));
    }
    // Raises the version, so an expected version of 7 returns 8. Clearing collector_state removes
    // the finished generation along with its phase. If the version no longer matches, no row comes
    // back and the step fails.
    auto up = tx.QueryRow(ctx,
                          "UPDATE collector_config SET config = $2::jsonb, config_version = config_version + 1, "
                          "collector_state = NULL, status = 'pending', updated_at = NOW() "
                          "WHERE id = $1::uuid AND config_version = $3 RETURNING config_version",
                          Args(req.ParentConfigID, text, req.ExpectedParentConfigVersion));
    if (!up) return FailWrap(up.error(), "scope IS-IS bootstrap parent");
    if (auto sc = up->Scan(res.NewConfigVersion); !sc) return FailWrap(sc.error(), "scope IS-IS bootstrap parent");
    // Keeps only the coverage of the home area, since the other areas now belong to the children.
    auto del = tx.Exec(ctx,
                       "DELETE FROM collector_area_coverage WHERE collector_config_id = $1::uuid AND area_id <> $2::uuid",
                       Args(req.ParentConfigID, req.HomeAreaID));
    if (!del) return FailWrap(del.error(), "delete parent cross-area coverage");
    res.CoverageDeleted = del->RowsAffected();
    store::AuditLog entry;
    entry.Username = "system";
    entry.Action = "isis_bootstrap_handoff";
    entry.EntityType = "collector";
    entry.EntityID = req.ParentConfigID;
    entry.Detail = json{{"generation_id", req.GenerationID},
                        {"completed_at", FormatRFC3339(*now)},
                        {"child_config_ids", ids},
                        {"coverage_rows_deleted", res.CoverageDeleted},
                        {"child_ownership_transfers", transfers}};
    // The entry is written through the same transaction as the changes it describes, and failing
    // to write it fails the handoff.
    if (auto a = tx.InsertAuditLog(ctx, entry); !a) return FailWrap(a.error(), "audit IS-IS bootstrap handoff");
    res.CompletedAt = *now;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return res;
}

namespace {

// Converts one parent that was completed while its children were still marked as managed. Returns
// the number of children transferred, or 0 if the record already shows a transfer. A record that
// is incomplete gives kInvalid, and one that disagrees with the current rows gives kConflict.
Result<int> transferCompletedISISBootstrapParent(Store& tx, const Context& ctx, const std::string& parent_id) {
  if (auto l = lockCollectorConfigs(tx, ctx, "lock collector configs"); !l) return Fail(l.error());
  auto prow = tx.QueryRow(ctx,
                          "SELECT config::text, config_version, collector_state::text FROM collector_config "
                          "WHERE id = $1::uuid FOR UPDATE",
                          Args(parent_id));
  if (!prow) return FailWrap(prow.error(), "lock completed parent");
  std::string raw;
  int64_t version = 0;
  std::optional<std::string> state;
  if (auto sc = prow->Scan(raw, version, state); !sc) return FailWrap(sc.error(), "lock completed parent");
  json doc = ParseBoundedOrDiscarded(raw);
  if (doc.is_discarded()) return Fail(Code::kInternal, "decode completed parent config: invalid JSON");
  const json* rec = At(doc, {"isis_bootstrap"});
  if (!rec || !rec->is_object()) return Fail(Code::kInvalid, "completion record is missing");
  // The list of parents was read before this lock was taken, so another transaction may have
  // finished the work meanwhile. Testing again under the lock avoids a second transfer and a
  // second audit entry.
  if (!Text(*rec, {"ownership_transferred_at"}).empty()) return 0;
  std::string generation = Text(*rec, {"completed_generation"});
  if (generation.empty()) return Fail(Code::kInvalid, "completed_generation is missing or invalid");
  std::string completed = Text(*rec, {"completed_at"});
  if (completed.empty()) return Fail(Code::kInvalid, "completed_at is missing or invalid");
  auto completed_at = ParseRFC3339(completed);
  if (!completed_at) return FailWrap(completed_at.error(), "completed_at is invalid");
  const json* list = At(*rec, {"child_config_ids"});
  std::vector<std::string> recorded;
  // An empty list is as invalid as a missing one, and a single entry that is empty or not a string
  // spoils the whole list.
  bool ok = list && list->is_array() && !list->empty();
  if (ok) {
    for (const auto& v : *list) {
      if (!v.is_string() || v.get<std::string>().empty()) ok = false;
      else recorded.push_back(v.get<std::string>());
    }
  }
  if (!ok) return Fail(Code::kInvalid, "child_config_ids is missing or invalid");
  // A repeated id leaves this empty. That is reported further down as a conflict between the sets,
  // not as an invalid record.
  auto want = sortedUnique(recorded);
  if (bootstrapStateActive(state)) return Fail(Code::kConflict, "an active bootstrap generation is still persisted");
  // Finds the children by the marks in their own configs, not by the recorded ids, so the
  // comparison below also reveals a managed child that the record does not name.
  auto rows = tx.Query(ctx,
                       "SELECT id::text, name, config::text, COALESCE(enabled, false), area_id::text, config_version "
                       "FROM collector_config WHERE config->>'managed_by' = 'isis-bootstrap' "
                       "AND config->>'managed_parent_id' = $1 ORDER BY id FOR UPDATE",
                       Args(parent_id));
  if (!rows) return FailWrap(rows.error(), "lock managed bootstrap children");
  std::vector<store::CollectorConfig> children;
  for (Row row : *rows) {
    store::CollectorConfig c;
    std::string craw;
    if (auto sc = row.Scan(c.ID, c.Name, craw, c.Enabled, c.AreaID, c.ConfigVersion); !sc)
      return FailWrap(sc.error(), "scan managed bootstrap child");
    auto cj = ParseBoundedOrDiscarded(craw);
    if (cj.is_discarded()) return Fail(Code::kInternal, fmt::format("decode managed bootstrap child {}: invalid JSON", c.ID));
    c.Config = std::move(cj);
    children.push_back(std::move(c));
  }
  std::vector<std::string> have;
  for (const auto& c : children) have.push_back(c.ID);
  // The database ordered by uuid, while the recorded ids were sorted as strings. Sorting again as
  // strings gives both lists the same order, which the vector comparison needs.
  std::sort(have.begin(), have.end());
  if (!want || *want != have) return Fail(Code::kConflict, "completion child set does not match the managed child set");
  // The area is removed because it is expected to differ between parent and child. Everything else
  // under hierarchy must be equal, and a missing hierarchy counts as an empty object on both
  // sides.
  json parentHierarchy = doc.contains("hierarchy") ? doc["hierarchy"] : json::object();
  if (parentHierarchy.is_object()) parentHierarchy.erase("area");
  // Every child is checked before the first is rewritten.
  for (const auto& c : children) {
    if (!store::IsManagedISISBootstrapCollector(&c)) {
      return Fail(Code::kConflict, fmt::format("child {} has an incomplete managed shape", c.ID));
    }
    std::string p = Text(*c.Config, {"managed_parent_id"});
    if (p != parent_id) return Fail(Code::kConflict, fmt::format("child {} points at parent {}", c.ID, p));
    json h = c.Config->contains("hierarchy") ? (*c.Config)["hierarchy"] : json::object();
    if (h.is_object()) h.erase("area");
    if (h != parentHierarchy) {
      return Fail(Code::kConflict, fmt::format("child {} belongs to a different protocol instance", c.ID));
    }
  }
  auto now = tx.DatabaseTime(ctx);
  if (!now) return Fail(now.error());
  // The children are stamped with the recorded completion time, not the present one, and with the
  // recorded generation. The moment of the transfer itself goes only into the parent and the audit
  // entry.
  for (const auto& c : children) {
    if (auto t = transferISISBootstrapChildConfig(tx, ctx, c, parent_id, generation, *completed_at); !t) {
      return Fail(t.error());
    }
  }
  // Adds to the existing record, so the generation, completion time and child ids stay as they
  // were.
  doc["isis_bootstrap"]["ownership_model"] = "operator";
  doc["isis_bootstrap"]["ownership_transferred_at"] = FormatRFC3339(*now);
  // Unlike the completion, this leaves the parent's version, status and state alone and changes
  // only the stored document.
  auto tag = tx.Exec(ctx,
                     "UPDATE collector_config SET config = $2::jsonb, updated_at = NOW() "
                     "WHERE id = $1::uuid AND config_version = $3",
                     Args(parent_id, doc.dump(), version));
  if (!tag) return FailWrap(tag.error(), "mark completed parent ownership transfer");
  if (tag->RowsAffected() != 1) return Fail(Code::kConflict, "completed parent changed during ownership transfer");
  store::AuditLog entry;
  entry.Username = "system";
  entry.Action = "isis_bootstrap_ownership_transfer";
  entry.EntityType = "collector";
  entry.EntityID = parent_id;
  entry.Detail = json{{"generation_id", generation},
                      {"child_config_ids", *want},
                      {"ownership_transferred_at", FormatRFC3339(*now)}};
  if (auto a = tx.InsertAuditLog(ctx, entry); !a) {
    return FailWrap(a.error(), "audit completed IS-IS bootstrap ownership transfer");
  }
  // The list cannot be empty here, because it equals the recorded one, so 0 is returned only for a
  // parent that was already done.
  return static_cast<int>(children.size());
}

}  // namespace

// Goes through all parents of the older form, each in its own transaction, so one that cannot be
// converted does not hold up the others. Only a failure to list the parents fails the call, and
// problems with single parents are returned as Issues. Converted parents are no longer selected,
// so the call can be repeated.
Result<store::ISISBootstrapOwnershipTransferResult> Store::TransferCompletedISISBootstrapOwnership(
    const Context& ctx) {
  // The ? operator tests whether a key exists, whatever its value. The type test limits the result
  // to parents whose record is an object.
  auto rows = Query(ctx,
                    "SELECT id::text FROM collector_config WHERE jsonb_typeof(config->'isis_bootstrap') = 'object' "
                    "AND config->'isis_bootstrap' ? 'completed_generation' "
                    "AND NOT (config->'isis_bootstrap' ? 'ownership_transferred_at') ORDER BY id");
  if (!rows) return FailWrap(rows.error(), "list legacy completed IS-IS bootstrap parents");
  // The ids are read in full before the first transaction starts.
  std::vector<std::string> parents;
  for (Row row : *rows) {
    std::string id;
    if (auto sc = row.Scan(id); !sc) return FailWrap(sc.error(), "scan legacy completed IS-IS bootstrap parent");
    parents.push_back(std::move(id));
  }
  store::ISISBootstrapOwnershipTransferResult res;
  for (const auto& id : parents) {
    // The count is passed out through this variable because the Status returned by the lambda
    // carries no number.
    int n = 0;
    auto st = WithTx(ctx, [&](store::Store& tx_base) -> Status {
      auto r = transferCompletedISISBootstrapParent(static_cast<Store&>(tx_base), ctx, id);
      if (!r) return Fail(r.error());
      n = *r;
      return Ok();
    });
    // With three parents, of which one fails, one was already done and one has two children,
    // PendingParents is 1, TransferredParents 1 and TransferredChildren 2. The one already done
    // appears in no counter.
    if (!st) {
      ++res.PendingParents;
      res.Issues.push_back(fmt::format("parent {}: {}", id, st.error().message()));
    } else if (n > 0) {
      ++res.TransferredParents;
      res.TransferredChildren += n;
    }
  }
  return res;
}

}  // namespace lantix::store::postgres
