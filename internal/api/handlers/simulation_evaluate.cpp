// POST /simulation/evaluate: what a list of changes would do to one protocol
// instance's routed network, live or at a past instant.
#include <chrono>

#include "internal/api/handlers/simulation_handler.h"
#include "internal/api/httpd/json_body.h"
#include "internal/paths/model.h"
#include "internal/store/store.h"
#include "internal/whatif/evaluate.h"
#include "internal/whatif/mutation.h"

namespace lantix::api::handlers {

namespace {

// Given for a body that is no readable JSON as well as for one whose keys have the wrong types.
constexpr std::string_view kBadBody = "invalid request body";

// The request after decoding, before any check of meaning. Empty texts and lists stand for keys
// that were absent or null. includeBGP is optional because a client saying false differs from one
// saying nothing, and that difference is handed on to the evaluation.
struct evaluateRequest {
  std::string piID;
  std::vector<whatif::SimulationMutation> mutations;
  std::vector<std::string> compute;
  std::string at;
  std::string trafficProfile;
  std::optional<bool> includeBGP;
};

// False when the body is not the request's form (a key of the wrong type included).
bool decodeEvaluate(const json& body, evaluateRequest& out) {
  // The checks by hand cover the outer form; the try is for what they do not reach, such as a
  // mutation whose own conversion throws.
  try {
    // Reads one text key. Absent and null leave `v` as it was and count as fine, while another
    // type fails the decode: {"pi_id":null} passes here and is refused later as a missing pi_id,
    // {"pi_id":7} is refused as a bad body.
    auto text = [&](const char* key, std::string& v) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      v = it->get<std::string>();
      return true;
    };
    // Stops at the first key of the wrong type. What was read before it stays in `out`, so after a
    // false the struct is not to be used.
    if (!text("pi_id", out.piID) || !text("at", out.at) || !text("traffic_profile", out.trafficProfile)) return false;
    // A missing, null or empty list leaves the vector empty without failing; the handler then
    // refuses it with a message that names the field, which is clearer than the general one for a
    // bad body.
    if (auto it = body.find("mutations"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      out.mutations = it->get<std::vector<whatif::SimulationMutation>>();
    }
    if (auto it = body.find("compute"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      // Elements are taken one at a time so that one wrong type fails the request:
      // ["traffic_estimate", 3] returns false at the second. The names themselves are not compared
      // with anything here.
      for (const auto& c : *it) {
        if (!c.is_string()) return false;
        out.compute.push_back(c.get<std::string>());
      }
    }
    // Three outcomes are kept apart: absent or null leaves the optional without a value, true and
    // false set it.
    if (auto it = body.find("include_bgp"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) return false;
      out.includeBGP = it->get<bool>();
    }
    return true;
  } catch (const json::exception&) {
    // Only JSON errors become a bad request; an exception of another kind, such as a failed
    // allocation, passes through.
    return false;
  }
}

}  // namespace

// Several limits stand both here and in the handler: the required keys, the non-empty mutation
// list and the three traffic profiles. A new profile has to be added to the enum and to the
// comparison in EvaluateSimulation, or the description and the behaviour part ways. Answer members
// missing from the required list, such as traffic_shifts or bgp_shifts, may be absent, so a client
// has to allow for that.
const Endpoint SimulationHandler::kEvaluateSimulation = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kSimulations, httpd::Access::kReadsOnly},
    .summary = "Evaluate a what-if: the paths, reachability and traffic that change",
    .description =
        "Applies the mutations to the protocol instance's topology (live, or as of `at`) and answers what "
        "changes. Each mutation is chosen by its `type` (link_failure, node_failure, cost_change, srlg, "
        "peer_failure, hypothetical_link, hypothetical_node; see the Mutation schema); another type is refused "
        "with \"unknown mutation type: <type>\". Devices are named by their IDs (UUIDs), not router IDs. The lab's "
        "line r1–r2–r3 has no second way round: failing a link cuts it, and a hypothetical_link between r1 and r3 "
        "gives the traffic a way back.",
    .body = httpd::Object(R"("pi_id":{"type":"string","format":"uuid","description":"The protocol instance's ID."},
        "mutations":{"type":"array","minItems":1,"maxItems":1000,"items":{"$ref":"#/components/schemas/Mutation"}},
        "compute":{"type":"array","maxItems":100,"items":{"type":"string"},"description":"Extra answers to compute (traffic_estimate)."},
        "at":{"type":"string","format":"date-time","description":"Evaluate as of this past instant."},
        "traffic_profile":{"type":"string","enum":["current","average","peak"],"default":"current"},
        "include_bgp":{"type":"boolean"})",
                          {"pi_id", "mutations"}),
    .body_example = R"({"pi_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11",
        "mutations":[{"type":"link_failure","link_id":"3f2a9c71-5d4e-4b8a-a1c6-7e0f9d2b4c53"}]})",
    .answers = {{.status = 200,
                 .description = "What the mutations change: affected paths, unreachable destinations and effects.",
                 .schema = httpd::Object(R"("isolated_devices":{"type":"array","description":"Devices the change cuts off.","items":{"type":"object","required":["device_id","router_id","label"],"properties":{
                      "device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},"hostname":{"type":"string"},
                      "dns_name":{"type":"string"},"label":{"type":"string","description":"The display name."}}}},
                    "path_changes":{"type":"array","description":"Device pairs whose path changes, by source then destination ID: the first 2,000, or fewer when their records pass 8 MiB (see path_changes_truncated).","items":{"type":"object",
                      "required":["source_device_id","dest_device_id","source_label","dest_label","before_cost","after_cost",
                        "before_route_type","after_route_type","before_hops","after_hops","before_link_ids","after_link_ids"],
                      "properties":{"source_device_id":{"type":"string","format":"uuid"},"dest_device_id":{"type":"string","format":"uuid"},
                        "source_label":{"type":"string"},"dest_label":{"type":"string"},
                        "before_cost":{"type":"integer","description":"-1 without a path."},"after_cost":{"type":"integer","description":"-1 without a path."},
                        "before_route_type":{"type":"string"},"after_route_type":{"type":"string"},
                        "before_hops":{"type":"array","items":{"type":"string"},"description":"The path's device IDs, in order."},
                        "after_hops":{"type":"array","items":{"type":"string"},"description":"The path's device IDs, in order."},
                        "before_link_ids":{"type":"array","items":{"type":"string"}},
                        "after_link_ids":{"type":"array","items":{"type":"string"}}}}},
                    "path_changes_total":{"type":"integer","minimum":0,"description":"The pairs whose path changes, listed or not."},
                    "path_changes_truncated":{"type":"boolean","description":"True when path_changes lists fewer pairs than changed."},
                    "spofs":{"type":"array","description":"Devices that become single points of failure.","items":{"type":"object","required":["device_id","router_id","label"],"properties":{
                      "device_id":{"type":"string","format":"uuid"},"router_id":{"type":"string"},"hostname":{"type":"string"},
                      "dns_name":{"type":"string"},"label":{"type":"string","description":"The display name."},
                      "isolated_count":{"type":"integer","description":"Devices its failure would cut off."}}}},
                    "affected_links":{"type":"array","items":{"type":"string"},"description":"The IDs of the links on the changed paths (of every changed pair, listed or not), ascending."},
                    "traffic_shifts":{"type":"array","description":"With compute traffic_estimate: the links and peering interfaces whose load moves, the largest move first: the first 2,000, or fewer when their records pass 8 MiB (see traffic_shifts_truncated).","items":{"$ref":"#/components/schemas/TrafficShift"}},
                    "traffic_shifts_total":{"type":"integer","minimum":0,"description":"With traffic_shifts: the rows there are, listed or not."},
                    "traffic_shifts_truncated":{"type":"boolean","description":"With traffic_shifts: true when it lists fewer rows than there are."},
                    "bgp_shifts":{"type":"object","description":"What failed BGP sessions move.","required":["summary","prefix_shifts","prefix_shifts_total","prefix_shifts_truncated","is_approximation"],
                      "properties":{"summary":{"type":"object","required":["failed_peers","affected_prefixes","unreachable_count","transitions"],
                        "properties":{"failed_peers":{"type":"array","items":{"type":"object","required":["peer_id","peer_ip","peer_as","peer_type"],
                            "properties":{"peer_id":{"type":"string"},"peer_ip":{"type":"string"},"peer_as":{"type":"integer"},
                            "peer_type":{"type":"string"},"source":{"type":"string"}}}},
                          "affected_prefixes":{"type":"integer"},"unreachable_count":{"type":"integer"},
                          "transitions":{"type":"array","items":{"type":"object",
                            "required":["new_peer_id","new_peer_ip","new_peer_as","prefix_count","mapping_method"],
                            "properties":{"new_peer_id":{"type":"string"},"new_peer_ip":{"type":"string"},"new_peer_as":{"type":"integer"},
                            "prefix_count":{"type":"integer"},"mapping_method":{"type":"string"}}}},
                          "notes":{"type":"array","items":{"type":"string"}}}},
                        "prefix_shifts":{"type":"array","description":"One per (prefix, device) whose best path came over a failed session, by prefix (as text), then device ID: the first 2,000, or fewer when their records pass 8 MiB (see prefix_shifts_truncated). The summary counts every pair.","items":{"type":"object",
                          "required":["prefix","old_peer_id","old_peer_ip","new_peer_id","new_peer_ip","old_next_hop","new_next_hop",
                            "is_unreachable","decision_step"],
                          "properties":{"prefix":{"type":"string"},"old_peer_id":{"type":"string"},"old_peer_ip":{"type":"string"},
                            "new_peer_id":{"type":["string","null"]},"new_peer_ip":{"type":["string","null"]},
                            "old_next_hop":{"type":"string"},"new_next_hop":{"type":["string","null"],"description":"null when unreachable."},
                            "is_unreachable":{"type":"boolean"},
                            "decision_step":{"type":"string","description":"The best-path step that chose the new route; no_alternative without one."}}}},
                        "prefix_shifts_total":{"type":"integer","minimum":0,"description":"The affected (prefix, device) pairs, listed or not (summary.affected_prefixes)."},
                        "prefix_shifts_truncated":{"type":"boolean","description":"True when prefix_shifts lists fewer pairs than are affected."},
                        "is_approximation":{"type":"boolean"}}},
                    "hot_potato_shifts":{"type":"array","description":"Devices whose nearest BGP exit changes with the IGP costs, the most prefixes first, then by device, old and new exit: the first 2,000, or fewer when their records pass 8 MiB (see hot_potato_shifts_truncated).",
                      "items":{"type":"object","required":["device_id","old_exit_device","new_exit_device","old_peer_id","new_peer_id",
                        "prefix_count","old_igp_cost","new_igp_cost"],
                      "properties":{"device_id":{"type":"string"},"old_exit_device":{"type":"string"},"new_exit_device":{"type":"string"},
                        "old_peer_id":{"type":"string"},"new_peer_id":{"type":"string"},"prefix_count":{"type":"integer"},
                        "old_igp_cost":{"type":"integer"},"new_igp_cost":{"type":"integer"},
                        "shift_bps":{"type":"number","description":"Bits per second that move."}}}},
                    "hot_potato_shifts_total":{"type":"integer","minimum":0,"description":"With hot_potato_shifts: the exit moves there are, listed or not."},
                    "hot_potato_shifts_truncated":{"type":"boolean","description":"With hot_potato_shifts: true when it lists fewer moves than there are."},
                    "skipped_mutations":{"type":"array","items":{"$ref":"#/components/schemas/SkippedMutation"}},
                    "notices":{"type":"array","items":{"type":"string"}},
                    "evaluated_at":{"type":"string","format":"date-time","description":"The request's at, or the time of evaluation."},
                    "compute_time_ms":{"type":"number"})",
                                         {"isolated_devices", "path_changes", "path_changes_total", "path_changes_truncated",
                                          "spofs", "affected_links", "evaluated_at", "compute_time_ms"})}},
    .errors = {400, 404, 500},
};

// Takes the request through decoding, checks, expansion of the mutations and loading of the
// instance's areas, then leaves the computing to whatif::Evaluate. Unlike FailureAssessment it
// does not apply the mutations itself: it hands over the model as loaded together with the list.
// The answer's success status is set only at the very end, so each earlier exit writes an error
// and nothing else.
void SimulationHandler::EvaluateSimulation(Request& req, Response& res) {
  const Input args(req, kEvaluateSimulation);
  args.ExpectBody();
  json body;
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  evaluateRequest in;
  if (!decodeEvaluate(body, in)) return writeError(res, 400, kBadBody);
  // The order of the checks decides which message a client sees: a body of {} is told about pi_id
  // first, and about the mutations only once pi_id is there.
  if (in.piID.empty()) return writeError(res, 400, "pi_id is required");
  if (in.mutations.empty()) return writeError(res, 400, "mutations array is required and must not be empty");
  // Runs before the expansion, so the store is not asked about mutations that are refused anyway.
  // An empty message means the list is acceptable.
  if (auto msg = whatif::validateSimMutations(in.mutations); !msg.empty()) return writeError(res, 400, msg);
  const Context& ctx = req.ctx;
  // The list is moved away here, so in.mutations must not be read afterwards; everything below
  // works with expanded->mutations. A read that fails ends the request, as evaluating without a
  // group's members would understate the change.
  auto expanded = whatif::expandSRLGMutations(ctx, store_, std::move(in.mutations));
  if (!expanded) return writeInternalError(res, expanded.error(), "expand srlg mutations");
  // Filling in the default before the comparison makes an absent, null or empty profile mean
  // "current". The comparison is exact, so "Peak" is refused.
  if (in.trafficProfile.empty()) in.trafficProfile = "current";
  if (in.trafficProfile != "current" && in.trafficProfile != "average" && in.trafficProfile != "peak")
    return writeError(res, 400, "invalid traffic_profile: must be 'current', 'average', or 'peak'");
  // This start time is handed to Evaluate, so what is measured from it includes loading the areas
  // and the model, but not the body checks or the expansion above.
  const auto started = std::chrono::steady_clock::now();
  // Keeps its initial value when the request gives no instant; the load and the evaluation both
  // receive it in that form.
  Time at{};
  if (!in.at.empty()) {
    auto t = ParseRFC3339(in.at);
    if (!t) return writeError(res, 400, TimeRefusal("invalid 'at' field: must be RFC 3339 timestamp", in.at));
    // Two seconds of leeway let a client whose clock runs slightly ahead send its own present
    // time. With the server at 12:00:00, 12:00:02 is accepted and 12:00:03 refused. The clock
    // comes from the options rather than from the system directly, so whoever supplies it decides
    // what counts as the future.
    if (*t > opts_.clock() + std::chrono::seconds(2)) return writeError(res, 400, "'at' field must not be in the future");
    at = *t;
  }
  auto areas = store_.ListAreasByProtocolInstance(ctx, in.piID);
  // An identifier that is no UUID names no instance.
  if (!areas && !store::NamesNothing(areas.error()))
    return writeInternalError(res, areas.error(), "list areas for simulation evaluate");
  // Three cases share this answer: an ID that is no UUID, an instance the store does not know, and
  // one that has no areas. The `!areas` half is needed because the first of them arrives as an
  // error, which must not be dereferenced.
  if (!areas || areas->empty()) return writeError(res, 404, "protocol instance has no areas");
  // The same IDs select what is loaded and are passed to Evaluate, so model and evaluation speak
  // of the same areas.
  std::vector<std::string> ids;
  for (const auto& a : *areas) ids.push_back(a.ID);

  // The model is loaded for the instant in `at`, so a past evaluation starts from the network of
  // that time.
  auto model = paths::loadPerAreaData(ctx, store_, opts_.topology_cache, ids, at);
  if (!model) return writeInternalError(res, model.error(), "load per-area data for simulation evaluate");
  (*model)->displayMode = displayNameMode(ctx);

  // Gathers what the request chose for the evaluation. The instant travels twice: `at` as the
  // parsed time, and `atText` as the client spelled it, empty when none was given.
  whatif::EvaluateOptions eo;
  eo.compute = std::move(in.compute);
  eo.trafficProfile = in.trafficProfile;
  // Passed on as an optional, not resolved to true or false, so that the evaluation can still tell
  // an unset choice from a refusal.
  eo.includeBGP = in.includeBGP;
  eo.at = at;
  eo.atText = in.at;
  eo.workers = workers_;
  // The notices from the expansion are moved in, but the mutations are not, because the audit
  // entry below still counts them. The evaluator is only lent: the handler keeps it for later
  // requests.
  auto out = whatif::Evaluate(ctx, store_, **model, ids, expanded->mutations, std::move(expanded->notices), eo,
                              effects_.get(), log_, started);
  if (!out) {
    // Only a 500 that carries a cause goes through writeInternalError, with the cause as the error
    // and the message as its context. Any other failure, a 500 without a cause included, is
    // answered with its own status and message.
    if (out.error().status == 500 && out.error().cause)
      return writeInternalError(res, *out.error().cause, out.error().message);
    return writeError(res, out.error().status, out.error().message);
  }
  // Written for successful evaluations only. The number is that of the list after expansion, so it
  // can differ from the number the client sent.
  audit(req, "evaluate", "simulation", in.piID, json{{"mutations", expanded->mutations.size()}});
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  // Encoded straight into the body text, which is why status and content type are set by hand here
  // instead of by writeJSON.
  res.body = whatif::EncodeEvaluateResponse(*out);
}

}  // namespace lantix::api::handlers
