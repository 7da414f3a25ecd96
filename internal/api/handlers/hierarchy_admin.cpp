// Administration of the routing hierarchy (network > autonomous system > routing
// domain > protocol instance > area): partial updates, creation of the lower levels,
// the chain and covering-recorder guards, and the one-transaction deletion that
// disables the doomed areas' collectors, leaves tombstones and optionally purges their
// history. Renames and ASN changes reach the collectors' stored hierarchy copies
// through the store.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/hierarchy_handler.h"
#include "internal/bus/bus.h"
#include "internal/bus/subjects.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

// Answered wherever admin::IsSimpleName refuses the name of a network or a routing domain. Process
// IDs go through the same test but answer with kProcessIDChars, which names their own key.
constexpr std::string_view kNamePatternMessage = "name must contain only letters, numbers, hyphens, and underscores";

// Compares exactly, case included, so "OSPFv2" does not match "ospfv2". An empty value matches
// only if the list holds an empty string, which is why callers with a default fill it in before
// they ask.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// The unqualified to_json call also looks in the namespace of the record's own type, so a store
// record can be answered by these handlers once an overload for it stands beside it. A record
// without one fails to compile rather than giving an empty answer.
json ToJSON(const auto& rec) {
  json j;
  to_json(j, rec);
  return j;
}

// Keeps the first occurrence of each ID and the order of the input: {"a", "b", "a"} gives {"a",
// "b"}. The set only remembers what was seen; returning it instead would sort the IDs. An empty
// input gives an empty list.
std::vector<std::string> Unique(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Creation bodies refuse a wrongly typed member as a whole; partial updates name the
// key, and a null there clears the field.
enum class BodyMode { kCreate, kPatch };

// Reads text members into their fields; false after answering 400.
bool ReadTextFields(Response& res, const json& body, BodyMode mode,
                    std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // Fields are handled in list order and the loop stops at the first wrong type, so the ones
  // before it are already written when false is returned. Callers therefore pass members of a
  // local record and drop that record on false; nothing half read reaches the store.
  for (auto [key, out] : fields) {
    std::string v;
    Got g = admin::GetText(body, key, v);
    // The key is named only for partial updates. A creation body gets one general message
    // whichever member was wrong, so the caller of a creation cannot tell from the answer which
    // key to correct.
    if (g == Got::kBad) {
      if (mode == BodyMode::kCreate) writeError(res, 400, "invalid JSON body");
      else admin::WriteBadType(res, key, "string");
      return false;
    }
    // An absent key leaves the field alone in both modes. A null differs: {"description":null}
    // empties the description in kPatch, while in kCreate it counts as absent and the field keeps
    // the value the new record started with. Checks for required fields must come after this call,
    // since an emptied field is not refused here.
    if (g == Got::kValue || (g == Got::kNull && mode == BodyMode::kPatch)) *out = v;
  }
  return true;
}

// The stored row a change starts from; nothing after answering 404 "<what> not found"
// or 500.
template <typename T>
std::optional<T> StoredOrAnswer(const HierarchyHandler& h, Response& res, Result<T> row, const std::string& what) {
  // The result was taken by value, so the row can be moved out of it. On the failure paths below
  // the answer is already written, and a caller that gets nullopt must return without writing
  // another.
  if (row) return std::move(*row);
  if (store::IsNotFound(row.error())) writeError(res, 404, what + " not found");
  else h.writeInternalError(res, row.error(), "get " + what);
  return std::nullopt;
}

// A failed write of a partial update: 404 for a row gone meanwhile, else 500.
void AnswerUpdateFailure(const HierarchyHandler& h, Response& res, const Error& err, const std::string& what) {
  if (store::IsNotFound(err)) return writeError(res, 404, what + " not found");
  h.writeInternalError(res, callerInput(err), "update " + what);
}

}  // namespace

// ---- guards ----

bool HierarchyHandler::guardCoveredDelete(const Input& in, Response& res, const std::vector<std::string>& area_ids,
                                 std::string_view label) const {
  // Returns true when the deletion may go on and false when the answer is already written, be it
  // the 409 or a failed lookup. Callers run it before runHierarchyDeletion, so a refusal leaves
  // the store untouched. The label only serves the wording of the message.
  const Request& req = in.request();
  if (area_ids.empty()) return true;
  // With force the recorders are not even looked up, so a failure of that query cannot stop a
  // forced deletion either. The caller accepts that the recorder may bring the area back.
  if (admin::QueryFlag(in, "force")) return true;
  // An ID repeated in the list would only widen the query, so duplicates go first. The list itself
  // stays as it was for the caller, who hands it on to the deletion.
  auto recs = stores_.routing_hierarchy.ListCoveringRecordersForAreas(req.ctx, Unique(area_ids));
  if (!recs) {
    writeInternalError(res, recs.error(), "check covering recorders");
    return false;
  }
  if (recs->empty()) return true;
  // The message names the first recorder only, even if several cover the areas. A caller who
  // disables that one and tries again may therefore get a second 409 naming the next.
  const auto& r = recs->front();
  // A recorder without a home area label still has to give a readable sentence, so the text
  // becomes (home area unknown) instead of empty brackets.
  std::string home = r.HomeAreaLabel.empty() ? "unknown" : r.HomeAreaLabel;
  // The name is quoted and escaped as a JSON string is.
  std::string quoted = nlohmann::json(r.Name).dump();
  writeError(res, 409,
             fmt::format("cannot delete {}: it is fed by recorder {} (home area {}), which would recreate it within "
                         "the hour. Disable or re-scope that recorder first, or pass ?force=true to accept that "
                         "history, layouts and alert scopes will not survive the round-trip.",
                         label, quoted, home));
  return false;
}

// ---- deletion procedure ----

Status HierarchyHandler::runHierarchyDeletion(const Context& ctx, const HierarchyDeletion& d,
                                     const std::function<Status(store::Store&)>& delete_node) const {
  // The kind is a plain string that steers which steps run and how the log lines read. The callers
  // in this file pass "network", "AS", "RD", "PI" or "area"; a misspelt kind would compile and
  // silently skip the steps tied to it, such as the BMP targets of "PI".
  const bool network = d.kind == "network";
  const bool area = d.kind == "area";
  const std::string label = d.kind;  // "network", "AS", "RD", "PI", "area"
  // Built once and captured by the lambda, so log lines of one deletion carry the same key and
  // value, for example asID with the ID of the autonomous system.
  logging::Field id_field = logging::String(d.id_field, d.id);
  // One transaction spans all steps. An error returned from this lambda undoes everything,
  // collectors and tombstones included, whereas a step that is merely logged lets the rest go on.
  // The steps run inside savepoints so that such a failed step is rolled back by itself and the
  // transaction stays usable for delete_node.
  return store_.WithTx(ctx, [&](store::Store& tx) -> Status {
    // The deletion description is const and may be given without areas, so the lambda works on its
    // own copy, which the network branch replaces.
    std::vector<std::string> areas = d.area_ids;
    bool have_areas = true;
    // Only a network arrives without its areas: DeleteNetwork passes an empty list and the IDs are
    // read here, inside the transaction. The other kinds bring theirs, because their callers
    // needed them earlier for guardCoveredDelete.
    if (network) {
      auto st = tx.WithSavepoint(ctx, [&](store::Store& sp) -> Status {
        auto ids = sp.ListAreaIDsByNetwork(ctx, d.id);
        if (!ids) return Fail(ids.error());
        areas = std::move(*ids);
        return Ok();
      });
      if (!st) {
        log_.Warn("failed to list areas for network delete", {logging::Err(st.error()), id_field});
        have_areas = false;
      }
    }
    // DeleteAS joins the lists of several routing domains, so the combined list is reduced to
    // distinct IDs here. The steps below and the logged area count then see each area once.
    areas = Unique(areas);
    // A node without areas, such as a routing domain with no protocol instances yet, skips
    // collectors, tombstones and history and goes straight to the deletion of the node.
    if (have_areas && !areas.empty()) {
      // The count leaves the savepoint's lambda through this variable, since the lambda itself can
      // only return a Status. It is read only after the savepoint succeeded; zero means there was
      // nothing to disable and nothing is logged.
      int64_t disabled = 0;
      auto st = tx.WithSavepoint(ctx, [&](store::Store& sp) -> Status {
        auto n = sp.DisableCollectorsByAreaIDs(ctx, areas);
        if (!n) return Fail(n.error());
        disabled = *n;
        return Ok();
      });
      if (!st) {
        std::string text = fmt::format("failed to disable collectors for {} delete", label);
        if (network || d.kind == "RD") {
          log_.Warn(text, {logging::Err(st.error())});
        } else {
          log_.Warn(text, {logging::Err(st.error()), id_field});
        }
        // With the history going too, a collector left running would write new
        // history into the areas: the deletion is undone rather than half done.
        if (d.delete_history) return FailWrap(st.error(), "disable collectors");
      } else if (disabled > 0) {
        log_.Info(fmt::format("disabled collectors for {} deletion", label),
                  {logging::Int("disabled", disabled), id_field});
      }
      // Tombstones are written while the area rows still exist, before delete_node runs. Losing
      // them is tolerated: the failure is logged and the deletion goes on, unlike a failed history
      // purge.
      st = tx.WithSavepoint(ctx, [&](store::Store& sp) { return sp.RecordDeletedAreas(ctx, areas); });
      if (!st) {
        log_.Warn(area ? "failed to record area tombstone" : "failed to record area tombstones",
                  {logging::Err(st.error()), id_field});
      }
      // The purge comes after the collectors were disabled. In the reverse order a collector still
      // running could add new history between the purge and its own stop.
      if (d.delete_history) {
        st = tx.WithSavepoint(ctx, [&](store::Store& sp) { return sp.DeleteHistoryByAreaIDs(ctx, areas); });
        if (!st) {
          // The caller asked for the history to go: a deletion that keeps it would be
          // reported as done while the data stays, so the whole deletion is undone.
          log_.Warn(fmt::format("failed to delete history for {} delete", label), {logging::Err(st.error()), id_field});
          return FailWrap(st.error(), "delete history");
        }
        // For a single area the ID in id_field already says everything. For the higher kinds that
        // ID names the deleted node, so the number of areas purged is logged beside it.
        if (area) {
          log_.Info("deleted topology history", {id_field});
        } else {
          log_.Info("deleted topology history", {logging::Int("areas", static_cast<int64_t>(areas.size())), id_field});
        }
      }
    }
    // BMP targets are found through the protocol instance and not through its areas, so this step
    // stands outside the area block and also runs for an instance that has no areas. A failure is
    // logged and does not stop the deletion.
    if (d.kind == "PI") {
      int64_t disabled = 0;
      auto st = tx.WithSavepoint(ctx, [&](store::Store& sp) -> Status {
        auto n = sp.DisableBMPTargetsByPI(ctx, d.id);
        if (!n) return Fail(n.error());
        disabled = *n;
        return Ok();
      });
      if (!st) {
        log_.Warn("failed to disable BMP targets for PI delete", {logging::Err(st.error()), id_field});
      } else if (disabled > 0) {
        log_.Info("disabled BMP targets for PI deletion", {logging::Int("disabled", disabled), id_field});
      }
    }
    // The node goes last because the steps above look things up by area or instance ID, and those
    // rows must still be there. The status of this call decides the transaction: if it fails, the
    // disabled collectors, the tombstones and the purged history are all restored by the rollback.
    return delete_node(tx);
  });
}

// ---- networks ----

const Endpoint HierarchyHandler::kUpdateNetwork = {
    .holds = httpd::kStoreWrite,
.summary = "Change a network (its name, description and SNMP and layer-2 settings)",
    .params = HierarchyPath(1),
    .body = R"({"type":"object","description":"Only the keys given change.","properties":{"name":{"type":"string","maxLength":255,"pattern":"^[A-Za-z0-9_-]+$","x-lantix-checked-by-handler":true},"description":{"type":["string","null"],"description":"null: the empty text, which clears the description."},"poller_paused":{"type":"boolean"},"snmp_credential_profile_id":{"type":["string","null"]},"snmp_fallback_credential_profile_id":{"type":["string","null"]},"snmp_timeout_seconds":{"type":"integer","minimum":1,"maximum":30,"x-lantix-checked-by-handler":true},"snmp_retries":{"type":"integer","minimum":0,"maximum":10,"x-lantix-checked-by-handler":true},"snmp_auto_disable_threshold":{"type":"integer","minimum":1,"maximum":100,"x-lantix-checked-by-handler":true},"discovery_interval_hours":{"type":"integer","minimum":1,"maximum":2147483647,"x-lantix-checked-by-handler":true},"counters_interval_minutes":{"type":"integer","minimum":1,"maximum":2147483647,"x-lantix-checked-by-handler":true},"counters_poll_interval_seconds":{"type":"integer","minimum":10,"maximum":3600,"x-lantix-checked-by-handler":true},"l2_enrichment_interval_hours":{"type":"integer","minimum":1,"maximum":2147483647,"x-lantix-checked-by-handler":true},"l2_crawl_interval_hours":{"type":"integer","minimum":1,"maximum":2147483647,"x-lantix-checked-by-handler":true},"l2_crawl_max_depth":{"type":"integer","minimum":1,"maximum":5,"x-lantix-checked-by-handler":true},"l2_stale_hours":{"type":"integer","minimum":1,"maximum":720,"x-lantix-checked-by-handler":true},"mpls_discovery":{"type":"string","maxLength":4,"x-lantix-checked-by-handler":true},"counters_enabled":{"type":"boolean"},"discovery_enabled":{"type":"boolean"},"l2_enrichment_enabled":{"type":"boolean"},"l2_crawl_enabled":{"type":"boolean"},"l2_crawl_include_routers":{"type":"boolean"},"l2_credential_profile_id":{"type":["string","null"]},"l2_fallback_credential_profile_id":{"type":["string","null"]}},"additionalProperties":true})",
    .body_example = R"({"description":"the lab network","discovery_enabled":true})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The network as stored.", .schema = std::string(kHierNetworkSchema)}},
    .errors = {400, 404, 409, 500},
};

// Applies a partial update in stages: read the body, load the stored row, collect the given keys
// by type, check ranges and names, then write one NetworkPatch. No write happens before all checks
// have passed, so an answer of 400 or 409 means the network is unchanged. Keys outside kKeys are
// ignored, which is what additionalProperties in the endpoint's schema announces.
void HierarchyHandler::UpdateNetwork(Request& req, Response& res) {
  const Input in(req, kUpdateNetwork);
  const std::string id = in.Path("networkID");
  json body;
  // The body is read raw first because an empty one is valid here and must not reach the JSON
  // parser, which would refuse it.
  auto raw = req.ReadBody();
  if (!raw) {
    writeError(res, 413, "request body too large");
    return;
  }
  // A body of blanks only, or exactly the text null, counts as a patch without keys. Anything else
  // is parsed, and decodeBody has already answered when it returns false.
  if (raw->find_first_not_of(" \t\r\n") == std::string_view::npos || *raw == "null") {
    body = json::object();
  } else if (!decodeBody(in, res, &body)) {
    return;
  }
  // The comparison above matches only the bare text null. A body such as null followed by a
  // newline goes through the parser and comes out as a JSON null, which is turned into an empty
  // object here so that the key lookups below have an object to search.
  if (body.is_null()) body = json::object();

  // Loading the row first gives an unknown network its 404 even when the body is faulty too. The
  // row is needed again below, where its name is matched against the EIGRP recorders.
  auto stored = StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetNetwork(req.ctx, id), "network");
  if (!stored) return;

  store::NetworkPatch p;
  // Decides how a key is read and what null means for it. Null empties a kText value, except for
  // mpls_discovery, which refuses it; it clears a kNullableText reference; for kFlag and kInt it
  // is a wrong type.
  enum class Kind { kText, kNullableText, kFlag, kInt };
  struct Key {
    const char* key;
    Kind kind;
  };
  // The order matters in two ways: the first wrongly typed key in this order is the one reported,
  // and NetworkPatch::Fields lists the given keys in it. A new setting needs a row here and an
  // assignment to the patch below; an integer also needs a row in kRanges.
  static constexpr Key kKeys[] = {
      {"name", Kind::kText},
      {"description", Kind::kText},
      {"poller_paused", Kind::kFlag},
      {"snmp_credential_profile_id", Kind::kNullableText},
      {"snmp_fallback_credential_profile_id", Kind::kNullableText},
      {"snmp_timeout_seconds", Kind::kInt},
      {"snmp_retries", Kind::kInt},
      {"snmp_auto_disable_threshold", Kind::kInt},
      {"counters_enabled", Kind::kFlag},
      {"discovery_enabled", Kind::kFlag},
      {"discovery_interval_hours", Kind::kInt},
      {"counters_interval_minutes", Kind::kInt},
      {"counters_poll_interval_seconds", Kind::kInt},
      {"l2_enrichment_enabled", Kind::kFlag},
      {"l2_enrichment_interval_hours", Kind::kInt},
      {"l2_crawl_enabled", Kind::kFlag},
      {"l2_crawl_interval_hours", Kind::kInt},
      {"l2_crawl_max_depth", Kind::kInt},
      {"l2_crawl_include_routers", Kind::kFlag},
      {"l2_stale_hours", Kind::kInt},
      {"l2_credential_profile_id", Kind::kNullableText},
      {"l2_fallback_credential_profile_id", Kind::kNullableText},
      {"mpls_discovery", Kind::kText},
  };
  // One map per kind holds only the keys that were given, so a missing entry means the setting
  // stays as it is. This keeps an explicit false or 0 apart from an absent key: {"snmp_retries":0}
  // puts 0 into ints, while {} leaves ints empty.
  std::map<std::string, std::string> texts;
  std::map<std::string, std::optional<std::string>> refs;
  std::map<std::string, bool> flags;
  std::map<std::string, int64_t> ints;
  for (const Key& k : kKeys) {
    Got g = Got::kAbsent;
    switch (k.kind) {
      case Kind::kText: {
        std::string v;
        g = admin::GetText(body, k.key, v);
        if (g == Got::kBad) return admin::WriteBadType(res, k.key, "string");
        // This setting knows only on and off, so there is no empty state a null could stand for.
        // It gets the same message as any other unsuitable value, rather than the one for a wrong
        // type.
        if (g == Got::kNull && std::string_view(k.key) == "mpls_discovery")
          return writeError(res, 400, "mpls_discovery must be 'on' or 'off'");
        if (g != Got::kAbsent) texts[k.key] = v;
        break;
      }
      case Kind::kNullableText: {
        std::string v;
        g = admin::GetText(body, k.key, v);
        if (g == Got::kBad) return admin::WriteBadType(res, k.key, "string or null");
        // An empty string means the same as null here: both store nullopt and clear the reference.
        // Any other text must have the form of a UUID, so a malformed ID gets a 400 naming its key
        // instead of failing in the store. Whether the profile exists is not checked at this
        // point.
        if (g == Got::kValue) {
          if (!v.empty() && !admin::IsUUID(v)) return writeError(res, 400, std::string(k.key) + " must be a UUID");
          refs[k.key] = v.empty() ? std::nullopt : std::optional<std::string>(v);
        } else if (g == Got::kNull) {
          refs[k.key] = std::nullopt;
        }
        break;
      }
      case Kind::kFlag: {
        bool v = false;
        g = admin::GetBool(body, k.key, v);
        // The column is required: null would only fail in the database.
        if (g == Got::kBad || g == Got::kNull) return admin::WriteBadType(res, k.key, "boolean");
        if (g == Got::kValue) flags[k.key] = v;
        break;
      }
      case Kind::kInt: {
        int64_t v = 0;
        g = admin::GetInt(body, k.key, v);
        if (g == Got::kBad || g == Got::kNull) return admin::WriteBadType(res, k.key, "integer");
        if (g == Got::kValue) ints[k.key] = v;
        break;
      }
    }
    // Null counts as given: a cleared reference ends up as nullopt in the patch, and only its key
    // in Fields tells it from a reference that was not mentioned. If the list stays empty, the
    // write below is skipped.
    if (g != Got::kAbsent) p.Fields.push_back(k.key);
  }

  // Range checks, in this order.
  if (auto it = texts.find("mpls_discovery"); it != texts.end()) {
    // The value "auto" is still accepted and stored as "on". For example {"mpls_discovery":"auto"}
    // becomes "on" here and the answer shows the stored value; "ON" is refused, since the
    // comparison respects case.
    std::string v = it->second == "auto" ? "on" : it->second;
    if (v != "on" && v != "off") return writeError(res, 400, "mpls_discovery must be 'on' or 'off'");
    it->second = v;
  }
  struct Range {
    const char* key;
    int64_t min, max;
    const char* message;
  };
  static constexpr int64_t kIntMax = 2147483647;
  // Bounds are inclusive on both ends, so 30 passes for snmp_timeout_seconds and 31 does not. The
  // minimum and maximum values in the body schema of kUpdateNetwork repeat these numbers and have
  // to be changed with them. The checks follow the order of this table, and the first violation is
  // the one answered.
  static constexpr Range kRanges[] = {
      {"snmp_timeout_seconds", 1, 30, "snmp_timeout_seconds must be between 1 and 30"},
      {"snmp_retries", 0, 10, "snmp_retries must be between 0 and 10"},
      {"snmp_auto_disable_threshold", 1, 100, "snmp_auto_disable_threshold must be between 1 and 100"},
      {"discovery_interval_hours", 1, kIntMax, "discovery_interval_hours must be >= 1"},
      {"counters_interval_minutes", 1, kIntMax, "counters_interval_minutes must be >= 1"},
      {"counters_poll_interval_seconds", 10, 3600, "counters_poll_interval_seconds must be between 10 and 3600"},
      {"l2_enrichment_interval_hours", 1, kIntMax, "l2_enrichment_interval_hours must be >= 1"},
      {"l2_crawl_interval_hours", 1, kIntMax, "l2_crawl_interval_hours must be >= 1"},
      {"l2_crawl_max_depth", 1, 5, "l2_crawl_max_depth must be between 1 and 5"},
      {"l2_stale_hours", 1, 720, "l2_stale_hours must be between 1 and 720"},
  };
  for (const Range& r : kRanges) {
    auto it = ints.find(r.key);
    if (it == ints.end()) continue;
    if (it->second < r.min || it->second > r.max) return writeError(res, 400, r.message);
  }
  // The pattern is tested before the length, so a name that is both too long and holds a blank
  // gets the pattern message. The length counts characters through CharCount.
  if (texts.count("name")) {
    const std::string& n = texts["name"];
    if (!admin::IsSimpleName(n)) return writeError(res, 400, kNamePatternMessage);
    if (admin::CharCount(n) > 255) return writeError(res, 400, "name exceeds maximum length");
  }

  // Runs only when the patch explicitly turns the enrichment off; leaving the key out or sending
  // true costs no lookup. The recorders are matched by the stored name and not by a new name in
  // the same patch, because the rename has not happened yet and their hierarchy still carries the
  // old one.
  if (auto it = flags.find("l2_enrichment_enabled"); it != flags.end() && !it->second) {
    auto recorders = stores_.eigrp_recorders.ListEigrpRecorders(req.ctx);
    if (recorders) {
      for (const auto& r : *recorders) {
        if (r.Hierarchy.NetworkName == stored->Name) {
          return writeError(res, 409,
                            "cannot disable L2 enrichment on '" + stored->Name +
                                "': an EIGRP recorder builds its topology from LLDP/CDP data (EIGRP has no LSDB). "
                                "Remove the recorder first.");
        }
      }
    }
  }

  // The count test comes first because operator[] would insert a missing key with a default value,
  // and an untouched flag would then be patched to false.
  auto opt_flag = [&](const char* k) { return flags.count(k) ? std::optional<bool>(flags[k]) : std::nullopt; };
  // The narrowing cast loses nothing because each kInt key in kKeys has a row in kRanges, whose
  // upper bounds do not exceed 2147483647. An integer key added without such a row would be cut
  // off here without any message.
  auto opt_int = [&](const char* k) {
    return ints.count(k) ? std::optional<int>(static_cast<int>(ints[k])) : std::nullopt;
  };
  if (texts.count("name")) p.Name = texts["name"];
  if (texts.count("description")) p.Description = texts["description"];
  p.PollerPaused = opt_flag("poller_paused");
  p.CountersEnabled = opt_flag("counters_enabled");
  p.DiscoveryEnabled = opt_flag("discovery_enabled");
  p.L2EnrichmentEnabled = opt_flag("l2_enrichment_enabled");
  p.L2CrawlEnabled = opt_flag("l2_crawl_enabled");
  p.L2CrawlIncludeRouters = opt_flag("l2_crawl_include_routers");
  p.SNMPTimeoutSeconds = opt_int("snmp_timeout_seconds");
  p.SNMPRetries = opt_int("snmp_retries");
  p.SNMPAutoDisableThreshold = opt_int("snmp_auto_disable_threshold");
  p.DiscoveryIntervalHours = opt_int("discovery_interval_hours");
  p.CountersIntervalMinutes = opt_int("counters_interval_minutes");
  p.CountersPollIntervalSeconds = opt_int("counters_poll_interval_seconds");
  p.L2EnrichmentIntervalHours = opt_int("l2_enrichment_interval_hours");
  p.L2CrawlIntervalHours = opt_int("l2_crawl_interval_hours");
  p.L2CrawlMaxDepth = opt_int("l2_crawl_max_depth");
  p.L2StaleHours = opt_int("l2_stale_hours");
  if (refs.count("snmp_credential_profile_id")) p.SNMPCredentialProfileID = refs["snmp_credential_profile_id"];
  if (refs.count("snmp_fallback_credential_profile_id"))
    p.SNMPFallbackCredentialProfileID = refs["snmp_fallback_credential_profile_id"];
  if (refs.count("l2_credential_profile_id")) p.L2CredentialProfileID = refs["l2_credential_profile_id"];
  if (refs.count("l2_fallback_credential_profile_id"))
    p.L2FallbackCredentialProfileID = refs["l2_fallback_credential_profile_id"];
  if (texts.count("mpls_discovery")) p.MPLSDiscovery = texts["mpls_discovery"];

  // A patch without keys writes nothing but still answers 200 with the current row below, so
  // sending {} is harmless and leaves the settings as they are.
  if (!p.Fields.empty()) {
    // The patch and its renames of the collectors' hierarchy copies are one unit.
    auto st = store_.WithTx(req.ctx, [&](store::Store& tx) { return tx.PatchNetwork(req.ctx, id, p); });
    if (!st) {
      if (store::IsNotFound(st.error())) return writeError(res, 404, "network not found");
      return writeInternalError(res, callerInput(st.error()), "update network");
    }
  }
  // The patch holds only the keys given, so the complete row is read again for the answer. This
  // also shows values the way they were stored, such as "on" for a given "auto".
  auto n = stores_.routing_hierarchy.GetNetwork(req.ctx, id);
  if (!n) return writeInternalError(res, n.error(), "get network after patch");
  audit(req, "update", "network", id);
  writeJSON(res, 200, ToJSON(*n));
}

// The argument of HierarchyPath counts the levels in the path: 1 ends at networkID, 2 at asID, 3
// at rdID, 4 at piID and 5 at areaID. A creation uses the depth of its parent, so kCreateAS takes
// 1 while kUpdateAS takes 2. The query flags are lenient: ?delete_history=1 is not refused but
// reads as false, and the history stays.
const Endpoint HierarchyHandler::kDeleteNetwork = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a network and everything below it",
    .params = Params({HierarchyPath(1), {{.name = "delete_history", .type = ParamType::kBoolean, .description = "Also purge the history (snapshots and events) of the areas that go.", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// A network has no parent to check, so looking it up takes the place of requireHierarchyChain and
// provides the 404.
void HierarchyHandler::DeleteNetwork(Request& req, Response& res) {
  const Input in(req, kDeleteNetwork);
  const std::string id = in.Path("networkID");
  if (!StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetNetwork(req.ctx, id), "network")) return;
  // The empty list is deliberate: runHierarchyDeletion lists the areas of a network itself, within
  // its transaction.
  HierarchyDeletion d{"network", "networkID", id, {}, admin::QueryFlag(in, "delete_history")};
  auto st = runHierarchyDeletion(req.ctx, d, [&](store::Store& tx) { return tx.DeleteNetwork(req.ctx, id); });
  if (!st) return writeInternalError(res, callerInput(st.error()), "delete network");
  audit(req, "delete", "network", id);
  res.status = 204;
}

// ---- autonomous systems ----

const Endpoint HierarchyHandler::kCreateAS = {
    .holds = httpd::kStoreWrite,
.summary = "Create an autonomous system in a network",
    .params = HierarchyPath(1),
    .body = R"({"type":"object","required":["asn"],"properties":{"asn":{"type":"integer","minimum":0,"maximum":4294967295,"x-lantix-checked-by-handler":true},"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"}}})",
    .body_example = R"({"asn":65001,"name":"lab"})",
    .answers = {{.status = 201, .description = "The autonomous system as stored.", .schema = std::string(kHierASSchema)}},
    .errors = {400, 404, 409, 500},
};

// The path is checked before the body is read, so a wrong network is reported ahead of a faulty
// body. After the store call the record holds the generated ID, which the audit entry and the
// answer take from it.
void HierarchyHandler::CreateAS(Request& req, Response& res) {
  const Input in(req, kCreateAS);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::AutonomousSystem as;
  as.NetworkID = in.Path("networkID");
  // A missing or null asn is left at 0 here and is answered further down with "asn is required".
  // An explicit 0 passes this block and gets that same answer, while -1, 4294967296 or a text is
  // refused as an invalid body.
  if (auto it = body.find("asn"); it != body.end() && !it->is_null()) {
    int64_t v = 0;
    if (admin::GetInt(body, "asn", v) != Got::kValue || v < 0 || v > 4294967295LL)
      return writeError(res, 400, "invalid JSON body");
    // The value was read as 64 bits so that the range test could see numbers beyond 32 bits. After
    // the test the cast is exact: 4294967295 still fits into uint32_t, whereas 4294967296 would
    // have wrapped to 0.
    as.ASN = static_cast<uint32_t>(v);
  }
  if (!ReadTextFields(res, body, BodyMode::kCreate, {{"name", &as.Name}, {"description", &as.Description}})) return;
  if (as.ASN == 0) return writeError(res, 400, "asn is required");
  if (admin::CharCount(as.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  if (auto st = stores_.routing_hierarchy.CreateAS(req.ctx, as); !st) return writeInternalError(res, callerInput(st.error()), "create autonomous system");
  audit(req, "create", "autonomous_system", as.ID, json{{"asn", as.ASN}});
  writeJSON(res, 201, ToJSON(as));
}

const Endpoint HierarchyHandler::kUpdateAS = {
    .holds = httpd::kStoreWrite,
.summary = "Change an autonomous system",
    .params = HierarchyPath(2),
    .body = R"({"type":"object","properties":{"asn":{"type":"integer","minimum":0,"maximum":4294967295,"x-lantix-checked-by-handler":true},"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"description":{"type":"string"}}})",
    .body_example = R"({"name":"lab core"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The autonomous system as stored.", .schema = std::string(kHierASSchema)}},
    .errors = {400, 404, 409, 500},
};

// Starts from the stored row, overlays the given keys and writes the whole record back. A changed
// ASN takes a longer path than the other fields: it is cascaded to the stored copies in the same
// transaction and announced on the bus afterwards.
void HierarchyHandler::UpdateAS(Request& req, Response& res) {
  const Input in(req, kUpdateAS);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  const std::string as_id = in.Path("asID");
  auto stored = StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetAS(req.ctx, as_id), "autonomous system");
  if (!stored) return;
  // The changes go into a copy because the stored row is needed unchanged for the comparison of
  // the ASN below.
  store::AutonomousSystem as = *stored;
  if (!ReadTextFields(res, body, BodyMode::kPatch, {{"name", &as.Name}, {"description", &as.Description}})) return;
  bool asn_given = false;
  int64_t asn = 0;
  Got g = admin::GetInt(body, "asn", asn);
  if (g == Got::kBad || g == Got::kNull) return admin::WriteBadType(res, "asn", "integer");
  if (g == Got::kValue) {
    if (asn < 1 || asn > 4294967295LL) return writeError(res, 400, "asn must be between 1 and 4294967295");
    asn_given = true;
  }
  if (admin::CharCount(as.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  // Sending the current number again is no change: with 65001 stored, {"asn":65001} leaves this
  // false, and neither the cascade nor the bus messages run. The order of the operands keeps an
  // absent asn, which still reads 0, from looking like a change.
  const bool asn_changed = asn_given && static_cast<uint32_t>(asn) != stored->ASN;
  if (asn_given) as.ASN = static_cast<uint32_t>(asn);
  Status st = Ok();
  if (asn_changed) {
    // The cascade and the row itself belong together. If the update failed after a committed
    // cascade, the copies would carry a number the autonomous system does not have. Only success
    // or failure of the cascade matters here, so its result value is not used.
    st = store_.WithTx(req.ctx, [&](store::Store& tx) -> Status {
      auto n = tx.CascadeASNRename(req.ctx, as_id, as.ASN);
      if (!n) return Fail(n.error());
      return tx.UpdateAS(req.ctx, as);
    });
  } else {
    st = stores_.routing_hierarchy.UpdateAS(req.ctx, as);
  }
  if (!st) return AnswerUpdateFailure(*this, res, st.error(), "autonomous system");
  audit(req, "update", "autonomous_system", as_id, json{{"asn", as.ASN}, {"asn_changed", asn_changed}});
  // Messages go out after the commit, so a receiver that reads the store on arrival finds the new
  // ASN. The change is already stored by then: a failed publish is logged and the caller still
  // gets 200. Without a message bus the whole block is skipped.
  if (asn_changed && messageBus()) {
    auto targets = stores_.bgp.ListBMPTargetsByAS(req.ctx, as_id);
    if (targets) {
      // Each BMP target below the autonomous system gets a message of its own, with a payload of
      // the form {"id":"<target ID>"}. One failed publish does not keep the remaining targets from
      // being announced, and the message for the autonomous system follows in either case.
      for (const auto& t : *targets) {
        if (auto p = messageBus()->Publish(bus::kBMPTargetUpdatedSubject, "{\"id\":\"" + t.ID + "\"}"); !p) {
          log_.Warn("failed to publish ASN rename event — engine cache may be stale until next restart",
                    {logging::Err(p.error()), logging::String("target_id", t.ID)});
        }
      }
    }
    if (auto p = messageBus()->Publish(bus::kASUpdatedSubject, "{\"id\":\"" + as_id + "\"}"); !p) {
      log_.Warn("failed to publish ASN rename event — BMP server caches may be stale until next restart",
                {logging::Err(p.error()), logging::String("as_id", as_id)});
    }
  }
  // The answer is the record as it was handed to the store, not a second read as in UpdateNetwork.
  writeJSON(res, 200, ToJSON(as));
}

const Endpoint HierarchyHandler::kDeleteAS = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an autonomous system and everything below it",
    .params = Params({HierarchyPath(2), {{.name = "delete_history", .type = ParamType::kBoolean, .description = "Also purge the history (snapshots and events) of the areas that go.", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}, {.name = "force", .type = ParamType::kBoolean, .description = "Delete even though an enabled recorder homed elsewhere still feeds the areas (otherwise 409).", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// The areas are collected before the transaction because guardCoveredDelete needs them to decide
// whether the deletion may start at all. The same list is then handed to runHierarchyDeletion.
void HierarchyHandler::DeleteAS(Request& req, Response& res) {
  const Input in(req, kDeleteAS);
  if (!requireHierarchyChain(res, in)) return;
  const std::string as_id = in.Path("asID");
  auto domains = stores_.routing_hierarchy.ListRoutingDomainsByAS(req.ctx, as_id);
  if (!domains) return writeInternalError(res, callerInput(domains.error()), "list routing domains for AS");
  // The store lists areas per routing domain, so the lists are joined here, for example two
  // domains with three and two areas give five IDs. One failed lookup ends the request, because a
  // shorter list would hide areas from the guard and leave their collectors running.
  std::vector<std::string> areas;
  for (const auto& d : *domains) {
    auto ids = stores_.hierarchy.ListAreaIDsByRoutingDomain(req.ctx, d.ID);
    if (!ids) return writeInternalError(res, ids.error(), "list areas for routing domain");
    areas.insert(areas.end(), ids->begin(), ids->end());
  }
  if (!guardCoveredDelete(in, res, areas, "autonomous system")) return;
  HierarchyDeletion d{"AS", "asID", as_id, areas, admin::QueryFlag(in, "delete_history")};
  auto st = runHierarchyDeletion(req.ctx, d, [&](store::Store& tx) { return tx.DeleteAS(req.ctx, as_id); });
  if (!st) return writeInternalError(res, callerInput(st.error()), "delete autonomous system");
  audit(req, "delete", "autonomous_system", as_id);
  // The deletion is announced on the same subject as an ASN change, with only the ID in the
  // payload, so a receiver cannot tell the two apart from the message alone. It is sent after the
  // commit, and a failure is logged without changing the 204.
  if (messageBus()) {
    if (auto p = messageBus()->Publish(bus::kASUpdatedSubject, "{\"id\":\"" + as_id + "\"}"); !p) {
      log_.Warn("failed to publish AS delete event — BMP server caches may be stale until next restart",
                {logging::Err(p.error()), logging::String("as_id", as_id)});
    }
  }
  res.status = 204;
}

// ---- routing domains ----

namespace {

// One text covers a malformed ID, an unknown domain and a domain of another autonomous system, so
// the caller learns the rule but not which of the three cases applied.
constexpr std::string_view kParentMessage = "parent_id must name another routing domain of the same autonomous system";
constexpr std::string_view kParentLoopMessage =
    "parent_id must not be the routing domain itself or one of its descendants";

// With cascading parent links, a parent in another AS would let that AS's deletion
// remove this domain: the parent must be a domain of the same AS. False after
// answering 400 or 500.
bool CheckParentDomain(const HierarchyHandler& h, store::RoutingHierarchyStore& st, const Request& req, Response& res,
                       const std::string& parent, const std::string& as_id) {
  // The form is tested before the store is asked, so a malformed ID is answered as bad input and
  // never takes part in a query.
  if (!admin::IsUUID(parent)) {
    writeError(res, 400, kParentMessage);
    return false;
  }
  auto parent_rd = st.GetRoutingDomain(req.ctx, parent);
  // An unknown parent is a mistake in the body and not in the path, hence 400 rather than the 404
  // a missing path element gets. Other failures of the lookup are internal errors.
  if (!parent_rd) {
    if (store::IsNotFound(parent_rd.error())) writeError(res, 400, kParentMessage);
    else h.writeInternalError(res, parent_rd.error(), "get parent routing domain");
    return false;
  }
  // Existence alone is not enough: the parent's autonomous system must equal the one given by the
  // caller. A domain passed as its own parent would satisfy this test, so UpdateRoutingDomain
  // excludes that case itself beforehand.
  if (parent_rd->ASID != as_id) {
    writeError(res, 400, kParentMessage);
    return false;
  }
  return true;
}

}  // namespace

const Endpoint HierarchyHandler::kCreateRoutingDomain = {
    .holds = httpd::kStoreWrite,
.summary = "Create a routing domain in an autonomous system",
    .params = HierarchyPath(2),
    .body = R"({"type":"object","required":["name"],"properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"type":{"type":"string","enum":["global","vrf","l3vpn"]},"rd":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"parent_id":{"type":"string","format":"uuid"},"description":{"type":"string"}}})",
    .body_example = R"({"name":"global","type":"global"})",
    .answers = {{.status = 201, .description = "The routing domain as stored.", .schema = std::string(kHierRoutingDomainSchema)}},
    .errors = {400, 404, 409, 500},
};

// Checks on the body alone come first and the parent, which costs a store lookup, comes last. An
// empty parent_id is treated like an absent one, and the domain is created without a parent.
void HierarchyHandler::CreateRoutingDomain(Request& req, Response& res) {
  const Input in(req, kCreateRoutingDomain);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::RoutingDomain d;
  d.ASID = in.Path("asID");
  if (!ReadTextFields(res, body, BodyMode::kCreate,
                      {{"name", &d.Name}, {"type", &d.Type}, {"rd", &d.RD}, {"description", &d.Description}}))
    return;
  std::string parent;
  Got pg = admin::GetText(body, "parent_id", parent);
  if (pg == Got::kBad) return writeError(res, 400, "invalid JSON body");
  if (pg == Got::kValue && !parent.empty()) d.ParentID = parent;
  if (d.Name.empty()) return writeError(res, 400, "name is required");
  // Here the length is tested before the pattern, while UpdateRoutingDomain does it the other way
  // round. A name of 300 characters with a blank in it is therefore answered as too long on
  // creation and as malformed on update.
  if (admin::CharCount(d.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  if (!admin::IsSimpleName(d.Name)) return writeError(res, 400, kNamePatternMessage);
  // The default must be set before the check below, which does not accept an empty type.
  // {"name":"core"} thus creates a domain of type global.
  if (d.Type.empty()) d.Type = "global";
  if (!OneOf(d.Type, {"global", "vrf", "l3vpn"})) return writeError(res, 400, "type must be one of global, vrf, l3vpn");
  if (admin::CharCount(d.RD) > 50) return writeError(res, 400, "rd exceeds maximum length (50 chars)");
  if (d.ParentID && !CheckParentDomain(*this, stores_.routing_hierarchy, req, res, *d.ParentID, d.ASID)) return;
  // CheckParentDomain ran outside the insert, so the store can still refuse the record. A refusal
  // classed as kInvalid is answered with the parent message instead of going through
  // writeInternalError.
  if (auto st = stores_.routing_hierarchy.CreateRoutingDomain(req.ctx, d); !st) {
    if (callerInput(st.error()).Is(Code::kInvalid)) return writeError(res, 400, kParentMessage);
    return writeInternalError(res, callerInput(st.error()), "create routing domain");
  }
  audit(req, "create", "routing_domain", d.ID, json{{"name", d.Name}});
  writeJSON(res, 201, ToJSON(d));
}

const Endpoint HierarchyHandler::kUpdateRoutingDomain = {
    .holds = httpd::kStoreWrite,
.summary = "Change a routing domain",
    .params = HierarchyPath(3),
    .body = R"({"type":"object","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"type":{"type":"string","enum":["global","vrf","l3vpn"]},"rd":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"description":{"type":"string"},"parent_id":{"type":["string","null"],"description":"The parent routing domain's ID (one of the same autonomous system, not the domain itself nor one below it); null or empty: the domain is detached from its parent; absent: the parent stays."}}})",
    .body_example = R"({"description":"the global table"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The routing domain as stored.", .schema = std::string(kHierRoutingDomainSchema)}},
    .errors = {400, 404, 409, 500},
};

// Overlays the given keys on a copy of the stored row and checks the result as a whole, so the
// rules apply to the combined record and not just to what was sent. The parent is the exception
// and is examined only when the body names one.
void HierarchyHandler::UpdateRoutingDomain(Request& req, Response& res) {
  const Input in(req, kUpdateRoutingDomain);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  const std::string rd_id = in.Path("rdID");
  auto stored = StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetRoutingDomain(req.ctx, rd_id), "routing domain");
  if (!stored) return;
  store::RoutingDomain d = *stored;
  if (!ReadTextFields(res, body, BodyMode::kPatch,
                      {{"name", &d.Name}, {"type", &d.Type}, {"description", &d.Description}, {"rd", &d.RD}}))
    return;
  std::string parent;
  Got pg = admin::GetText(body, "parent_id", parent);
  if (pg == Got::kBad) return admin::WriteBadType(res, "parent_id", "string or null");
  // Three cases are kept apart: an absent key leaves the parent as stored, null or an empty text
  // detaches the domain, and any other text becomes the new parent. ReadTextFields could not
  // express this, because it would turn null into an empty string rather than an unset parent.
  if (pg == Got::kNull || (pg == Got::kValue && parent.empty())) d.ParentID.reset();
  if (pg == Got::kValue && !parent.empty()) d.ParentID = parent;
  if (!d.Type.empty() && !OneOf(d.Type, {"global", "vrf", "l3vpn"}))
    return writeError(res, 400, "type must be one of global, vrf, l3vpn");
  // Reached when the type was emptied by null or an empty text. Unlike on creation there is no
  // fallback to "global", so a type can be replaced but not cleared.
  if (d.Type.empty()) return writeError(res, 400, "type must be one of global, vrf, l3vpn");
  if (d.Name.empty()) return writeError(res, 400, "name is required");
  if (!admin::IsSimpleName(d.Name)) return writeError(res, 400, kNamePatternMessage);
  if (admin::CharCount(d.Name) > 255) return writeError(res, 400, "name exceeds maximum length");
  if (admin::CharCount(d.RD) > 50) return writeError(res, 400, "rd exceeds maximum length (50 chars)");
  // A stored parent that the body does not mention is not checked again, so changing only the
  // description needs no parent lookup.
  if (pg == Got::kValue && d.ParentID) {
    // Only the direct loop is caught here, and it must be caught before CheckParentDomain, which
    // would accept the domain itself as one of the same autonomous system. A longer loop, such as
    // making a grandchild the parent, is left to the store's update below.
    if (*d.ParentID == rd_id) return writeError(res, 400, kParentLoopMessage);
    if (!CheckParentDomain(*this, stores_.routing_hierarchy, req, res, *d.ParentID, d.ASID)) return;
  }
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) { return tx.UpdateRoutingDomain(req.ctx, d); });
  if (!st) {
    if (callerInput(st.error()).Is(Code::kInvalid)) {
      // The store reports a loop and an unsuitable parent with the same code, so the two are told
      // apart by this phrase in its message. If the store's wording changes without this line, a
      // loop is still refused with 400 but gets the general parent text.
      bool loop = st.error().message().find("lies below it") != std::string::npos;
      return writeError(res, 400, loop ? kParentLoopMessage : kParentMessage);
    }
    return AnswerUpdateFailure(*this, res, st.error(), "routing domain");
  }
  audit(req, "update", "routing_domain", rd_id);
  writeJSON(res, 200, ToJSON(d));
}

const Endpoint HierarchyHandler::kDeleteRoutingDomain = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a routing domain and everything below it",
    .params = Params({HierarchyPath(3), {{.name = "delete_history", .type = ParamType::kBoolean, .description = "Also purge the history (snapshots and events) of the areas that go.", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}, {.name = "force", .type = ParamType::kBoolean, .description = "Delete even though an enabled recorder homed elsewhere still feeds the areas (otherwise 409).", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// The areas are read once and serve both the guard and the deletion, so the recorders are checked
// for exactly the areas whose collectors will be disabled.
void HierarchyHandler::DeleteRoutingDomain(Request& req, Response& res) {
  const Input in(req, kDeleteRoutingDomain);
  if (!requireHierarchyChain(res, in)) return;
  const std::string rd_id = in.Path("rdID");
  auto areas = stores_.hierarchy.ListAreaIDsByRoutingDomain(req.ctx, rd_id);
  if (!areas) return writeInternalError(res, callerInput(areas.error()), "list areas for routing domain");
  if (!guardCoveredDelete(in, res, *areas, "routing domain")) return;
  HierarchyDeletion d{"RD", "rdID", rd_id, *areas, admin::QueryFlag(in, "delete_history")};
  auto st = runHierarchyDeletion(req.ctx, d, [&](store::Store& tx) { return tx.DeleteRoutingDomain(req.ctx, rd_id); });
  if (!st) return writeInternalError(res, callerInput(st.error()), "delete routing domain");
  audit(req, "delete", "routing_domain", rd_id);
  res.status = 204;
}

// ---- protocol instances ----

namespace {

// The list in this text, in ValidProtocol and in the enum of kCreateProtocolInstance must stay the
// same. A new protocol also needs a look at the address family rules in CreateProtocolInstance,
// whose last branch takes whatever is not BGP or OSPF.
constexpr std::string_view kProtocolMessage = "protocol must be one of: ospfv2, ospfv3, isis, eigrp, bgp";
constexpr std::string_view kProcessIDLength = "process_id exceeds maximum length (50 chars)";
constexpr std::string_view kProcessIDChars =
    "process_id contains invalid characters (alphanumeric, hyphen, underscore only)";

// Exact lower-case names only, so "BGP" or "ospf" is refused. An empty text is refused as well;
// CreateProtocolInstance tests for it first to answer that the protocol is required.
bool ValidProtocol(std::string_view p) { return OneOf(p, {"ospfv2", "ospfv3", "isis", "eigrp", "bgp"}); }

// The rules of a process ID (required, the column's 50 characters, a simple name).
std::optional<std::string_view> ProcessIDError(const std::string& id) {
  // The tests run from the general to the specific, and the first failure supplies the message.
  // Returning nullopt means the ID is acceptable, so callers write if (auto e = ...) and answer
  // with *e. The returned views point to string literals or constants and stay valid.
  if (id.empty()) return "process_id is required";
  if (admin::CharCount(id) > 50) return kProcessIDLength;
  if (!admin::IsSimpleName(id)) return kProcessIDChars;
  return std::nullopt;
}

// The stored columns hold at most 100 characters of description and 15 of router ID.
std::optional<std::string_view> DescriptionError(const store::ProtocolInstance& pi) {
  if (admin::CharCount(pi.Description) > 100) return "description exceeds maximum length";
  return std::nullopt;
}
std::optional<std::string_view> RouterIDError(const store::ProtocolInstance& pi) {
  if (admin::CharCount(pi.RouterID) > 15) return "router_id exceeds maximum length (15 chars)";
  return std::nullopt;
}

// Accepts a decimal number from 1 to 4294967295 and nothing around it. "65001" gives 65001; "0",
// "4294967296", "+1" and "65001 " are refused, and so is the dotted form "1.10". Leading zeros are
// allowed, so "007" reads as 7. The value in out is meaningful only when the result is true.
bool ParseASN(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // A process ID may have up to 50 digits, more than 64 bits can hold. In that case from_chars
  // reports result_out_of_range instead of wrapping, and ec is no longer empty. Comparing end with
  // the end of the text makes sure the whole input was consumed.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 1 && out <= 4294967295ULL;
}

}  // namespace

const Endpoint HierarchyHandler::kCreateProtocolInstance = {
    .holds = httpd::kStoreWrite,
.summary = "Create a protocol instance in a routing domain",
    .params = HierarchyPath(3),
    .body = R"({"type":"object","required":["protocol"],"properties":{"protocol":{"type":"string","enum":["ospfv2","ospfv3","isis","eigrp","bgp"]},"process_id":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"address_family":{"type":"string","maxLength":20},"router_id":{"type":"string","maxLength":15,"x-lantix-checked-by-handler":true},"reference_bandwidth":{"type":["integer","null"],"minimum":1,"maximum":2147483647},"description":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true}}})",
    .body_example = R"({"protocol":"ospfv2","process_id":"1"})",
    .answers = {{.status = 201, .description = "The protocol instance as stored.", .schema = std::string(kHierProtocolInstanceSchema)}},
    .errors = {400, 404, 409, 500},
};

// Validates the fields in a fixed order: description, protocol, process ID, address family, router
// ID. The first violation is the one answered. The address family depends on the protocol, so the
// protocol has to be known as valid before the branches below.
void HierarchyHandler::CreateProtocolInstance(Request& req, Response& res) {
  const Input in(req, kCreateProtocolInstance);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::ProtocolInstance pi;
  pi.RoutingDomainID = in.Path("rdID");
  if (!ReadTextFields(res, body, BodyMode::kCreate,
                      {{"protocol", &pi.Protocol},
                       {"process_id", &pi.ProcessID},
                       {"address_family", &pi.AddressFamily},
                       {"router_id", &pi.RouterID},
                       {"description", &pi.Description}}))
    return;
  int64_t bw = 0;
  Got bg = admin::GetInt(body, "reference_bandwidth", bw);
  if (bg == Got::kBad) return writeError(res, 400, "invalid JSON body");
  // Null and an absent key both leave the bandwidth unset on a new record; only an update needs to
  // tell them apart.
  if (bg == Got::kValue) pi.ReferenceBandwidth = bw;
  if (auto e = DescriptionError(pi)) return writeError(res, 400, *e);
  if (pi.Protocol.empty()) return writeError(res, 400, "protocol is required");
  if (!ValidProtocol(pi.Protocol))
    return writeErrorWithCode(res, 400, "INVALID_PROTOCOL", kProtocolMessage, "protocol");
  if (auto e = ProcessIDError(pi.ProcessID)) return writeError(res, 400, *e);
  // For BGP the process ID carries the autonomous system number, so the general rule of a simple
  // name is not enough: "core-1" passes ProcessIDError but is refused here. The parsed number only
  // serves the check, the text is what gets stored. An address family sent by the caller is
  // replaced by "multi" without a message.
  if (pi.Protocol == "bgp") {
    uint64_t asn = 0;
    if (!ParseASN(pi.ProcessID, asn)) return writeError(res, 400, "BGP process_id must be a valid ASN (1-4294967295)");
    pi.AddressFamily = "multi";
  } else if (pi.Protocol == "ospfv2") {
    // The default is filled in before the test, so an absent family passes as "ipv4" and only an
    // explicit other value is refused. The branches for the other protocols work the same way,
    // with "ipv6" as the default for ospfv3: {"protocol":"ospfv3","process_id":"1"} is stored with
    // "ipv6".
    if (pi.AddressFamily.empty()) pi.AddressFamily = "ipv4";
    if (pi.AddressFamily != "ipv4") return writeError(res, 400, "OSPFv2 only supports address_family 'ipv4'");
  } else if (pi.Protocol == "ospfv3") {
    if (pi.AddressFamily.empty()) pi.AddressFamily = "ipv6";
    if (!OneOf(pi.AddressFamily, {"ipv4", "ipv6"})) return writeError(res, 400, "address_family must be 'ipv4' or 'ipv6'");
  } else {
    // This branch takes isis and eigrp, the two protocols left after the cases above. They alone
    // may choose "multi" themselves.
    if (pi.AddressFamily.empty()) pi.AddressFamily = "ipv4";
    if (!OneOf(pi.AddressFamily, {"ipv4", "ipv6", "multi"}))
      return writeError(res, 400, "address_family must be one of ipv4, ipv6, multi");
  }
  if (auto e = RouterIDError(pi)) return writeError(res, 400, *e);
  // For BGP a duplicate key gets a message of its own, since the usual reason is a second instance
  // in the same routing domain. Duplicates of other protocols take the common path of
  // writeInternalError.
  if (auto st = stores_.routing_hierarchy.CreateProtocolInstance(req.ctx, pi); !st) {
    if (pi.Protocol == "bgp" && isDuplicateKeyError(st.error()))
      return writeError(res, 409, "a BGP protocol instance already exists for this routing domain");
    return writeInternalError(res, callerInput(st.error()), "create protocol instance");
  }
  audit(req, "create", "protocol_instance", pi.ID, json{{"protocol", pi.Protocol}, {"process_id", pi.ProcessID}});
  writeJSON(res, 201, ToJSON(pi));
}

const Endpoint HierarchyHandler::kUpdateProtocolInstance = {
    .holds = httpd::kStoreWrite,
.summary = "Change a protocol instance",
    .params = HierarchyPath(4),
    .body = R"({"type":"object","properties":{"description":{"type":"string","maxLength":100,"x-lantix-checked-by-handler":true},"router_id":{"type":"string","maxLength":15,"x-lantix-checked-by-handler":true},"process_id":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"reference_bandwidth":{"type":["integer","null"],"minimum":1,"maximum":2147483647}}})",
    .body_example = R"({"description":"OSPF process 1"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The protocol instance as stored.", .schema = std::string(kHierProtocolInstanceSchema)}},
    .errors = {400, 404, 409, 500},
};

// Only description, router ID, process ID and reference bandwidth can change. Protocol and address
// family are read as well, but just to refuse a change, which would otherwise be dropped without a
// word and look like a success.
void HierarchyHandler::UpdateProtocolInstance(Request& req, Response& res) {
  const Input in(req, kUpdateProtocolInstance);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  const std::string pi_id = in.Path("piID");
  auto stored = StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetProtocolInstance(req.ctx, pi_id), "protocol instance");
  if (!stored) return;
  store::ProtocolInstance pi = *stored;
  if (!ReadTextFields(res, body, BodyMode::kPatch,
                      {{"description", &pi.Description}, {"router_id", &pi.RouterID}, {"process_id", &pi.ProcessID}}))
    return;
  int64_t bw = 0;
  Got bg = admin::GetInt(body, "reference_bandwidth", bw);
  if (bg == Got::kBad) return admin::WriteBadType(res, "reference_bandwidth", "integer or null");
  if (bg == Got::kValue) pi.ReferenceBandwidth = bw;
  // A stored bandwidth can be removed only by an explicit null. Leaving the key out keeps the
  // value copied from the stored row.
  if (bg == Got::kNull) pi.ReferenceBandwidth.reset();
  std::string protocol, af;
  Got prg = admin::GetText(body, "protocol", protocol);
  if (prg == Got::kBad) return admin::WriteBadType(res, "protocol", "string");
  Got afg = admin::GetText(body, "address_family", af);
  if (afg == Got::kBad) return admin::WriteBadType(res, "address_family", "string");
  // An unknown protocol is answered with 400 before the comparison below, so 409 is kept for a
  // valid protocol that differs from the stored one.
  if (prg == Got::kValue && !ValidProtocol(protocol))
    return writeErrorWithCode(res, 400, "INVALID_PROTOCOL", kProtocolMessage, "protocol");
  // The stored values may be sent back unchanged, so a client can edit an object it has read and
  // return it whole. With "ospfv2" stored, {"protocol":"ospfv2"} passes and {"protocol":"isis"}
  // gets 409. A null for either key is neither a wrong type nor a value and is ignored.
  if ((prg == Got::kValue && protocol != stored->Protocol) || (afg == Got::kValue && af != stored->AddressFamily)) {
    return writeError(res, 409,
                      "protocol and address_family identify the collector publish subject and cannot be changed in "
                      "place — create a new protocol instance instead");
  }
  // These checks see the combined record. An update that empties process_id with null is therefore
  // refused as missing, although null is a legal way to empty the description.
  if (auto e = ProcessIDError(pi.ProcessID)) return writeError(res, 400, *e);
  if (auto e = DescriptionError(pi)) return writeError(res, 400, *e);
  if (auto e = RouterIDError(pi)) return writeError(res, 400, *e);
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) { return tx.UpdateProtocolInstance(req.ctx, pi); });
  if (!st) return AnswerUpdateFailure(*this, res, st.error(), "protocol instance");
  audit(req, "update", "protocol_instance", pi_id);
  writeJSON(res, 200, ToJSON(pi));
}

const Endpoint HierarchyHandler::kDeleteProtocolInstance = {
    .holds = httpd::kStoreWrite,
.summary = "Delete a protocol instance and its areas",
    .params = Params({HierarchyPath(4), {{.name = "delete_history", .type = ParamType::kBoolean, .description = "Also purge the history (snapshots and events) of the areas that go.", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}, {.name = "force", .type = ParamType::kBoolean, .description = "Delete even though an enabled recorder homed elsewhere still feeds the areas (otherwise 409).", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// Besides the areas, this kind makes runHierarchyDeletion disable the BMP targets of the instance,
// also when the area list is empty.
void HierarchyHandler::DeleteProtocolInstance(Request& req, Response& res) {
  const Input in(req, kDeleteProtocolInstance);
  if (!requireHierarchyChain(res, in)) return;
  const std::string pi_id = in.Path("piID");
  auto areas = stores_.hierarchy.ListAreaIDsByProtocolInstance(req.ctx, pi_id);
  if (!areas) return writeInternalError(res, callerInput(areas.error()), "list areas for protocol instance");
  if (!guardCoveredDelete(in, res, *areas, "protocol instance")) return;
  HierarchyDeletion d{"PI", "piID", pi_id, *areas, admin::QueryFlag(in, "delete_history")};
  auto st =
      runHierarchyDeletion(req.ctx, d, [&](store::Store& tx) { return tx.DeleteProtocolInstance(req.ctx, pi_id); });
  if (!st) return writeInternalError(res, callerInput(st.error()), "delete protocol instance");
  audit(req, "delete", "protocol_instance", pi_id);
  res.status = 204;
}

// ---- areas ----

namespace {

constexpr std::string_view kAreaTypeMessage =
    "area_type must be one of: normal, stub, totally_stub, nssa, totally_nssa, level-1, level-2";

// The same list is spelled out in kAreaTypeMessage and has to be kept in step with it. The types
// of OSPF areas and the two IS-IS levels share one list, and the protocol of the instance is not
// consulted here.
bool ValidAreaType(std::string_view t) {
  return OneOf(t, {"normal", "stub", "totally_stub", "nssa", "totally_nssa", "level-1", "level-2"});
}

// Reads default_cost (a 32-bit non-negative integer; null clears it in a partial
// update); false after answering 400.
bool ReadDefaultCost(Response& res, const json& body, BodyMode mode, store::Area& a) {
  // Read as 64 bits so that a number beyond the 32-bit range is seen as such: 2147483648 is
  // refused with the range message instead of turning negative in the cast. The value 0 is valid
  // and differs from an unset cost.
  int64_t cost = 0;
  Got g = admin::GetInt(body, "default_cost", cost);
  if (g == Got::kBad) {
    if (mode == BodyMode::kCreate) writeError(res, 400, "invalid JSON body");
    else admin::WriteBadType(res, "default_cost", "integer or null");
    return false;
  }
  if (g == Got::kValue) {
    if (cost < 0 || cost > 2147483647) {
      writeError(res, 400, "default_cost must be between 0 and 2147483647");
      return false;
    }
    a.DefaultCost = static_cast<int>(cost);
  }
  // On creation a null simply leaves the cost unset, so only a partial update has something to
  // clear.
  if (g == Got::kNull && mode == BodyMode::kPatch) a.DefaultCost.reset();
  return true;
}

constexpr std::string_view kAreaIDRangeMessage =
    "area_id is out of range: an OSPF area is a dotted IPv4 value or a number from 0 to 4294967295";

// The identifying columns: the area ID is required and holds 50 characters, the name 255.
std::optional<std::string_view> AreaFieldsError(const store::Area& a) {
  // Checks presence and length only. Whether an area ID is a proper OSPF value is decided by the
  // store, whose refusal CreateArea and UpdateArea translate into INVALID_AREA_ID.
  if (a.AreaID.empty()) return "area_id is required";
  if (admin::CharCount(a.AreaID) > 50) return "area_id exceeds maximum length (50 chars)";
  if (admin::CharCount(a.Name) > 255) return "name exceeds maximum length";
  return std::nullopt;
}

}  // namespace

const Endpoint HierarchyHandler::kCreateArea = {
    .holds = httpd::kStoreWrite,
.summary = "Create an area in a protocol instance",
    .params = HierarchyPath(4),
    .body = R"({"type":"object","required":["area_id"],"properties":{"area_id":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"area_type":{"type":"string","maxLength":20},"no_summary":{"type":"boolean"},"default_cost":{"type":"integer","minimum":0,"maximum":2147483647,"x-lantix-checked-by-handler":true}}})",
    .body_example = R"({"area_id":"0.0.0.0","name":"backbone"})",
    .answers = {{.status = 201, .description = "The area as stored.", .schema = std::string(kHierAreaSchema)}},
    .errors = {400, 404, 409, 500},
};

// Validation here covers what can be judged from the body alone; the form of the area ID depends
// on the protocol of the parent instance and is left to the store. The record then carries its new
// ID into the audit entry and the answer.
void HierarchyHandler::CreateArea(Request& req, Response& res) {
  const Input in(req, kCreateArea);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body)) return;
  store::Area a;
  a.ProtocolInstanceID = in.Path("piID");
  if (!ReadTextFields(res, body, BodyMode::kCreate,
                      {{"area_id", &a.AreaID}, {"name", &a.Name}, {"area_type", &a.AreaType}}))
    return;
  if (!ReadDefaultCost(res, body, BodyMode::kCreate, a)) return;
  bool ns = false;
  Got ng = admin::GetBool(body, "no_summary", ns);
  if (ng == Got::kBad) return writeError(res, 400, "invalid JSON body");
  if (ng == Got::kValue) a.NoSummary = ns;
  if (auto e = AreaFieldsError(a)) return writeError(res, 400, *e);
  // The default comes before the check because ValidAreaType refuses an empty text. A body with
  // only an area_id thus creates a normal area.
  if (a.AreaType.empty()) a.AreaType = "normal";
  if (!ValidAreaType(a.AreaType))
    return writeErrorWithCode(res, 400, "INVALID_AREA_TYPE", kAreaTypeMessage, "area_type");
  if (auto st = stores_.routing_hierarchy.CreateArea(req.ctx, a); !st) {
    // An OSPF area label that is no 32-bit value.
    if (st.error().code() == Code::kInvalid && store::SQLState(st.error()).empty())
      return writeErrorWithCode(res, 400, "INVALID_AREA_ID", kAreaIDRangeMessage, "area_id");
    // An error that carries an SQL state came from the database and not from the store's own check
    // of the area ID, so it is answered here and does not claim that the ID was out of range.
    return writeInternalError(res, callerInput(st.error()), "create area");
  }
  audit(req, "create", "area", a.ID, json{{"area_id", a.AreaID}});
  writeJSON(res, 201, ToJSON(a));
}

const Endpoint HierarchyHandler::kUpdateArea = {
    .holds = httpd::kStoreWrite,
.summary = "Change an area",
    .params = HierarchyPath(5),
    .body = R"({"type":"object","description":"Only the keys given change.","properties":{"name":{"type":"string","maxLength":255,"x-lantix-checked-by-handler":true},"area_id":{"type":"string","maxLength":50,"x-lantix-checked-by-handler":true},"area_type":{"type":"string","maxLength":20,"x-lantix-checked-by-handler":true},"no_summary":{"type":"boolean"},"default_cost":{"type":["integer","null"],"minimum":0,"maximum":2147483647,"x-lantix-checked-by-handler":true,"description":"null clears it."}}})",
    .body_example = R"({"name":"backbone"})",
    .body_optional = true,
    .answers = {{.status = 200, .description = "The area as stored.", .schema = std::string(kHierAreaSchema)}},
    .errors = {400, 404, 409, 500},
};

// Follows the pattern of the other updates: copy the stored row, overlay the given keys, check the
// combined record and write it in one transaction. The area_id in the body is the label of the
// area, while areaID in the path is the key of its row and does not change.
void HierarchyHandler::UpdateArea(Request& req, Response& res) {
  const Input in(req, kUpdateArea);
  if (!requireHierarchyChain(res, in)) return;
  json body;
  if (!decodeBody(in, res, &body, true)) return;
  const std::string area_id = in.Path("areaID");
  auto stored = StoredOrAnswer(*this, res, stores_.routing_hierarchy.GetArea(req.ctx, area_id), "area");
  if (!stored) return;
  store::Area a = *stored;
  if (!ReadTextFields(res, body, BodyMode::kPatch, {{"name", &a.Name}, {"area_id", &a.AreaID}})) return;
  if (!ReadDefaultCost(res, body, BodyMode::kPatch, a)) return;
  bool ns = false;
  Got ng = admin::GetBool(body, "no_summary", ns);
  // Null is refused here although CreateArea lets it pass as absent: an update would have to give
  // it a meaning, and the flag has no unset state to return to.
  if (ng == Got::kBad || ng == Got::kNull) return admin::WriteBadType(res, "no_summary", "boolean");
  if (ng == Got::kValue) a.NoSummary = ns;
  std::string type;
  Got tg = admin::GetText(body, "area_type", type);
  if (tg == Got::kBad) return admin::WriteBadType(res, "area_type", "string");
  // The type is read into a local variable and tested only when the key was sent, so a stored type
  // is not judged again by an unrelated update. A null is checked as an empty text and gets
  // INVALID_AREA_TYPE, which means the type cannot be cleared.
  if (tg == Got::kValue || tg == Got::kNull) {
    if (!ValidAreaType(type)) return writeErrorWithCode(res, 400, "INVALID_AREA_TYPE", kAreaTypeMessage, "area_type");
    a.AreaType = type;
  }
  if (auto e = AreaFieldsError(a)) return writeError(res, 400, *e);
  auto st = store_.WithTx(req.ctx, [&](store::Store& tx) { return tx.UpdateArea(req.ctx, a); });
  // Must come before the general failure answer below. An invalid-input error without an SQL state
  // was raised by the store itself about the area label, and AnswerUpdateFailure would not name
  // the field.
  if (!st && st.error().code() == Code::kInvalid && store::SQLState(st.error()).empty())
    return writeErrorWithCode(res, 400, "INVALID_AREA_ID", kAreaIDRangeMessage, "area_id");
  if (!st) return AnswerUpdateFailure(*this, res, st.error(), "area");
  audit(req, "update", "area", area_id);
  writeJSON(res, 200, ToJSON(a));
}

const Endpoint HierarchyHandler::kDeleteArea = {
    .holds = httpd::kStoreWrite,
.summary = "Delete an area",
    .params = Params({HierarchyPath(5), {{.name = "delete_history", .type = ParamType::kBoolean, .description = "Also purge the history (snapshots and events) of the areas that go.", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}, {.name = "force", .type = ParamType::kBoolean, .description = "Delete even though an enabled recorder homed elsewhere still feeds the areas (otherwise 409).", .default_value = "false", .lenient = true,
         .lenient_reads_as = "any value other than \"true\" exactly reads as false"}}}),
    .answers = {{.status = 204, .description = "Deleted."}},
    .errors = {400, 404, 409, 500},
};

// An area is its own list of affected areas, so no lookup is needed before the guard, and the same
// single ID is both the node to delete and the area whose collectors, tombstone and history are
// handled.
void HierarchyHandler::DeleteArea(Request& req, Response& res) {
  const Input in(req, kDeleteArea);
  if (!requireHierarchyChain(res, in)) return;
  const std::string area_id = in.Path("areaID");
  if (!guardCoveredDelete(in, res, {area_id}, "area")) return;
  HierarchyDeletion d{"area", "areaID", area_id, {area_id}, admin::QueryFlag(in, "delete_history")};
  auto st = runHierarchyDeletion(req.ctx, d, [&](store::Store& tx) { return tx.DeleteArea(req.ctx, area_id); });
  if (!st) return writeInternalError(res, callerInput(st.error()), "delete area");
  audit(req, "delete", "area", area_id);
  res.status = 204;
}

}  // namespace lantix::api::handlers
