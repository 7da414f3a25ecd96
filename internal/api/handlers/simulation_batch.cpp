// POST /simulation/failure-assessment: every link, router or BGP peer of one protocol
// instance failed in turn, ranked by what each failure cuts off, optionally on a
// network already changed by a list of mutations.
#include <chrono>

#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/paths/model.h"
#include "internal/store/store.h"
#include "internal/whatif/batch.h"
#include "internal/whatif/model_edit.h"
#include "internal/whatif/mutation.h"
#include "internal/whatif/path_context.h"

namespace lantix::api::handlers {

namespace {

// Serves both a body that cannot be read as JSON and one that is JSON of the wrong form.
constexpr std::string_view kBadBody = "invalid request body";

// The request after decoding. A text the client left out, or sent as null, is an empty string
// here; the handler decides which of them may be empty.
struct assessmentRequest {
  std::string piID, target, at;
  std::vector<whatif::SimulationMutation> mutations;
};

// Checks form only, not meaning: false when a known key has the wrong type, while keys it does not
// look for are ignored. On false `out` may be partly filled, so the caller must drop it.
bool decodeAssessment(const json& body, assessmentRequest& out) {
  try {
    if (!body.is_object()) return false;
    // Absent and null both count as fine and leave the field empty: {"at":null} reads like a body
    // without `at`, whereas {"at":5} makes the whole decode fail.
    auto text = [&](const char* key, std::string& v) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      v = it->get<std::string>();
      return true;
    };
    if (!text("pi_id", out.piID) || !text("target", out.target) || !text("at", out.at)) return false;
    if (auto it = body.find("include_traffic"); it != body.end() && !it->is_null() && !it->is_boolean()) return false;
    if (auto it = body.find("mutations"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // The conversion of an element can throw a json::exception; the catch below turns that into
      // the same false as the checks by hand.
      out.mutations = it->get<std::vector<whatif::SimulationMutation>>();
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Counts whole microseconds before dividing, so fractions of a millisecond survive: 1234
// microseconds give 1.234. The steady clock keeps a change of the system time from bending the
// result.
double elapsedMs(std::chrono::steady_clock::time_point started) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  return static_cast<double>(us.count()) / 1000.0;
}

// The answer as writeJSON writes it, with `results` spliced in from the records
// already encoded, so that the listed rows are not held a second time as a tree.
std::string encodeAssessment(const std::string& target, const whatif::RankedAssessment& ranked, const json& skipped,
                             double elapsed_ms) {
  // Sums the records' sizes with one comma each, so that the text seldom has to grow while it is
  // built. Records of 100 and 200 bytes make 302, and 1326 are reserved with the allowance for the
  // other members. It is only a capacity: a larger answer still comes out whole.
  size_t listed = 0;
  for (const auto& t : ranked.results) listed += t.size() + 1;
  std::string out;
  out.reserve(listed + 1024);
  // Writes one member. `first` opens the object instead of writing a comma, so exactly the first
  // call may pass it. The key goes in unescaped and must therefore be plain text, as the literals
  // below are.
  auto value = [&](std::string_view key, const json& v, bool first = false) {
    out += first ? "{\"" : ",\"";
    out += key;
    out += "\":";
    out += EncodeAnswerRecord(v);
  };
  value("target", target, true);
  value("total_entities", ranked.total);
  out += ",\"results\":[";
  // Each record must already be a complete JSON value, since it is copied in untouched. The comma
  // goes before every record but the first, and no records give [].
  for (size_t i = 0; i < ranked.results.size(); ++i) {
    if (i > 0) out += ',';
    out += ranked.results[i];
  }
  out += ']';
  value("results_truncated", ranked.truncated);
  // Null is the caller's sign that no mutation was skipped; the member is then left out rather
  // than written as null.
  if (!skipped.is_null()) value("skipped_mutations", skipped);
  value("computation_time_ms", elapsed_ms);
  out += "}\n";
  return out;
}

}  // namespace

// The schema has to follow two ways of building the answer: `notice` comes only from the BGP peer
// branch, `skipped_mutations` only from the link and node branch. That is why neither is among the
// required members, while the five that both branches write are.
const Endpoint SimulationHandler::kFailureAssessment = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kSimulations, httpd::Access::kReadsOnly},
    .summary = "Fail every link, node or BGP peer in turn and rank the impact",
    .description = "Each entity of `target` fails alone, on top of the optional base mutations.",
    .body = httpd::Object(R"("pi_id":{"type":"string","format":"uuid"},
        "target":{"type":"string","enum":["all_links","all_nodes","all_bgp_peers"]},
        "mutations":{"type":"array","maxItems":1000,"items":{"$ref":"#/components/schemas/Mutation"}},
        "at":{"type":"string","format":"date-time"},"include_traffic":{"type":"boolean"})",
                          {"pi_id", "target"}),
    .body_example = R"({"pi_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11","target":"all_links"})",
    .answers = {{.status = 200,
                 .description = "One row per failed entity.",
                 .schema = httpd::Object(R"("target":{"type":"string","enum":["all_links","all_nodes","all_bgp_peers"]},
                    "total_entities":{"type":"integer","description":"The entities whose failure cuts devices off, listed or not; 0 with a notice."},
                    "results":{"type":"array","description":"The entities whose failure cuts devices off, the most first: the first 2,000, or fewer when their records pass 8 MiB (see results_truncated).",
                      "items":{"type":"object","required":["entity_type","entity_id","entity_label","unreachable_devices"],
                      "properties":{"entity_type":{"type":"string","enum":["link","node","bgp_peer"]},
                        "entity_id":{"type":"string","description":"The link's, device's or BGP peer's ID."},
                        "entity_label":{"type":"string"},
                        "unreachable_devices":{"type":"integer","minimum":1},
                        "unreachable_device_labels":{"type":"array","items":{"type":"string"},"description":"The cut-off devices' labels, ascending: the first 2,000, or fewer past 8 MiB; unreachable_devices counts them all."},
                        "unreachable_device_labels_truncated":{"type":"boolean","description":"True when unreachable_device_labels lists fewer devices than are cut off."}}}},
                    "results_truncated":{"type":"boolean","description":"True when results lists fewer entities than total_entities."},
                    "computation_time_ms":{"type":"number"},"notice":{"type":"string"},
                    "skipped_mutations":{"type":"array","description":"Base mutations that named nothing.",
                      "items":{"$ref":"#/components/schemas/SkippedMutation"}})",
                                         {"target", "total_entities", "results", "results_truncated", "computation_time_ms"})}},
    .errors = {400, 404, 500},
};

// Refuses a malformed request before reading the store, then splits by target. BGP peers are
// ranked by a call of their own and answered as a JSON tree; links and routers are ranked on a
// loaded path model and answered through encodeAssessment.
void SimulationHandler::FailureAssessment(Request& req, Response& res) {
  const Input args(req, kFailureAssessment);
  args.ExpectBody();
  json body;
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  assessmentRequest in;
  if (!decodeAssessment(body, in)) return writeError(res, 400, kBadBody);
  if (in.piID.empty()) return writeError(res, 400, "pi_id is required");
  if (auto msg = whatif::validateSimMutations(in.mutations); !msg.empty()) return writeError(res, 400, msg);
  // Anything that is not one of these three exact names stops here, so further down a target that
  // is not all_links can only be all_nodes.
  if (in.target != "all_links" && in.target != "all_nodes" && in.target != "all_bgp_peers")
    return writeError(res, 400, R"(target must be "all_links", "all_nodes", or "all_bgp_peers")");
  // The clock starts once the body is checked, so the reported time covers loading and ranking but
  // not reading the request.
  const auto started = std::chrono::steady_clock::now();
  // Stays at its initial value when the request names no instant, and is passed on like that to
  // the loads in both branches.
  Time at{};
  if (!in.at.empty()) {
    auto t = ParseRFC3339(in.at);
    if (!t) return writeError(res, 400, TimeRefusal("invalid 'at' field: must be RFC 3339 timestamp", in.at));
    at = *t;
  }
  const Context& ctx = req.ctx;
  json out = json::object();
  out["target"] = in.target;

  if (in.target == "all_bgp_peers") {
    auto a = whatif::assessAllBGPPeers(ctx, store_, in.piID, at, workers_);
    // Not found is singled out first; the line below would otherwise report an unknown instance as
    // an internal error.
    if (!a && a.error().Is(Code::kNotFound)) return writeError(res, 404, "protocol instance not found");
    if (!a) return writeInternalError(res, a.error(), "assess all bgp peers");
    // A notice takes the place of a ranking: the total is then 0 and the list empty, whatever rows
    // came back with it.
    out["total_entities"] = a->notice.empty() ? a->rows.size() : 0;
    // Set by boundedArray when it lists fewer rows than it was given. With a notice that call is
    // not made, so the flag stays false.
    bool cut = false;
    out["results"] = a->notice.empty() ? boundedArray(a->rows, &cut) : json::array();
    out["results_truncated"] = cut;
    out["computation_time_ms"] = elapsedMs(started);
    if (!a->notice.empty()) out["notice"] = a->notice;
    audit(req, "assess", "simulation", in.piID, json{{"target", in.target}});
    return writeJSON(res, 200, out);
  }

  auto areas = store_.ListAreasByProtocolInstance(ctx, in.piID);
  // An identifier that is no UUID names no instance.
  if (!areas && !store::NamesNothing(areas.error()))
    return writeInternalError(res, areas.error(), "list areas for failure assessment");
  // An ID that is no UUID and an instance without areas both end here as 404. GET
  // /simulation/bundle answers the same two cases with empty lists and 200.
  if (!areas || areas->empty()) return writeError(res, 404, "protocol instance has no areas");
  std::vector<std::string> ids;
  for (const auto& a : *areas) ids.push_back(a.ID);

  auto model = paths::loadPerAreaData(ctx, store_, opts_.topology_cache, ids, at);
  if (!model) return writeInternalError(res, model.error(), "load per-area data for failure assessment");
  (*model)->displayMode = displayNameMode(ctx);
  std::unique_ptr<paths::PerAreaData> changed;
  // Points at the loaded model, or at the changed copy once there are mutations, so the ranking
  // below need not know which. It owns nothing: both have to stay alive until the ranking is done.
  const paths::PerAreaData* m = model->get();
  std::vector<whatif::SkippedMutation> skipped;
  // The order matters. Mutations are expanded first, then their link ends and unknown targets are
  // looked up in the model as loaded, and only then are they applied, to a clone. Looking targets
  // up after the change could miss what a mutation had just removed.
  if (!in.mutations.empty()) {
    // A group that cannot be read must not leave a ranking of the unchanged network.
    auto expanded = whatif::expandSRLGMutations(ctx, store_, std::move(in.mutations));
    if (!expanded) return writeInternalError(res, expanded.error(), "expand srlg mutations for failure assessment");
    const auto pairs = whatif::resolveLinkDevicePairs(ctx, store_, **model, expanded->mutations, at, log_);
    skipped = whatif::unknownMutationTargets(ctx, store_, **model, expanded->mutations, pairs);
    changed = whatif::clonePerAreaData(**model);
    whatif::applyMutations(*changed, expanded->mutations, pairs);
    m = changed.get();
  }
  // Ranked from the counts; only the listed rows' labels are ever built.
  const auto ranked = in.target == "all_links" ? whatif::assessAllLinksRanked(*m, workers_, {}, ctx)
                                               : whatif::assessAllNodesRanked(*m, workers_, {}, ctx);
  // A request ended meanwhile has only part of the rows.
  if (ctx.Done()) return writeTimedOut(res);
  // `m` points into one of these two, so nothing below may read through it. The answer needs only
  // `ranked` and `skipped`, and the models need not be held while it is encoded.
  changed.reset();
  model->reset();
  // Mutations that named nothing changed nothing: said, so that a typo does not read
  // as a harmless change.
  const json skipped_json = skipped.empty() ? json() : json(skipped);
  // Taken before the audit entry and the encoding, so neither counts as computation time.
  const double elapsed = elapsedMs(started);
  // Reached only by a finished ranking: a refused, failed or timed-out request has returned
  // earlier and leaves no assess entry.
  audit(req, "assess", "simulation", in.piID, json{{"target", in.target}});
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = encodeAssessment(in.target, ranked, skipped_json, elapsed);
}

}  // namespace lantix::api::handlers
