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

constexpr std::string_view kBadBody = "invalid request body";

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
  try {
    auto text = [&](const char* key, std::string& v) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      v = it->get<std::string>();
      return true;
    };
    if (!text("pi_id", out.piID) || !text("at", out.at) || !text("traffic_profile", out.trafficProfile)) return false;
    if (auto it = body.find("mutations"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      out.mutations = it->get<std::vector<whatif::SimulationMutation>>();
    }
    if (auto it = body.find("compute"); it != body.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      for (const auto& c : *it) {
        if (!c.is_string()) return false;
        out.compute.push_back(c.get<std::string>());
      }
    }
    if (auto it = body.find("include_bgp"); it != body.end() && !it->is_null()) {
      if (!it->is_boolean()) return false;
      out.includeBGP = it->get<bool>();
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

const Endpoint SimulationHandler::kEvaluateSimulation = {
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
        "compute":{"type":"array","items":{"type":"string"},"description":"Extra answers to compute (traffic_estimate)."},
        "at":{"type":"string","format":"date-time","description":"Evaluate as of this past instant."},
        "traffic_profile":{"type":"string","enum":["current","average","peak"],"default":"current"},
        "include_bgp":{"type":"boolean"})",
                          {"pi_id", "mutations"}),
    .body_example = R"({"pi_id":"8a3c5e10-6f2b-4c1d-9e7a-0b4d2f6c8e11",
        "mutations":[{"type":"link_failure","link_id":"3f2a9c71-5d4e-4b8a-a1c6-7e0f9d2b4c53"}]})",
    .answers = {{.status = 200,
                 .description = "What the mutations change: affected paths, unreachable destinations and effects.",
                 .schema = R"({"type":"object","additionalProperties":true})"}},
    .errors = {400, 404, 500},
};

void SimulationHandler::EvaluateSimulation(Request& req, Response& res) {
  const Input args(req, kEvaluateSimulation);
  args.ExpectBody();
  json body;
  if (auto f = httpd::ReadJSONBody(req, body); f != httpd::BodyFault::kNone)
    return writeError(res, httpd::BodyFaultStatus(f), httpd::BodyFaultMessage(f, kBadBody));
  evaluateRequest in;
  if (!decodeEvaluate(body, in)) return writeError(res, 400, kBadBody);
  if (in.piID.empty()) return writeError(res, 400, "pi_id is required");
  if (in.mutations.empty()) return writeError(res, 400, "mutations array is required and must not be empty");
  if (auto msg = whatif::validateSimMutations(in.mutations); !msg.empty()) return writeError(res, 400, msg);
  const Context& ctx = req.ctx;
  // The slot comes before the first store read: a request waiting here has cost
  // nothing yet, however many groups it names.
  evaluations_.acquire();
  struct release {
    std::counting_semaphore<64>& s;
    ~release() { s.release(); }
  } hold{evaluations_};
  auto expanded = whatif::expandSRLGMutations(ctx, store_, std::move(in.mutations));
  if (!expanded) return writeInternalError(res, expanded.error(), "expand srlg mutations");
  if (in.trafficProfile.empty()) in.trafficProfile = "current";
  if (in.trafficProfile != "current" && in.trafficProfile != "average" && in.trafficProfile != "peak")
    return writeError(res, 400, "invalid traffic_profile: must be 'current', 'average', or 'peak'");
  const auto started = std::chrono::steady_clock::now();
  Time at{};
  if (!in.at.empty()) {
    auto t = ParseRFC3339(in.at);
    if (!t) return writeError(res, 400, "invalid 'at' field: must be RFC 3339 timestamp");
    if (*t > opts_.clock() + std::chrono::seconds(2)) return writeError(res, 400, "'at' field must not be in the future");
    at = *t;
  }
  auto areas = store_.ListAreasByProtocolInstance(ctx, in.piID);
  // An identifier that is no UUID names no instance.
  if (!areas && !areas.error().Is(Code::kInvalid))
    return writeInternalError(res, areas.error(), "list areas for simulation evaluate");
  if (!areas || areas->empty()) return writeError(res, 404, "protocol instance has no areas");
  std::vector<std::string> ids;
  for (const auto& a : *areas) ids.push_back(a.ID);

  auto model = paths::loadPerAreaData(ctx, store_, opts_.topology_cache, ids, at);
  if (!model) return writeInternalError(res, model.error(), "load per-area data for simulation evaluate");
  (*model)->displayMode = displayNameMode(ctx);

  whatif::EvaluateOptions eo;
  eo.compute = std::move(in.compute);
  eo.trafficProfile = in.trafficProfile;
  eo.includeBGP = in.includeBGP;
  eo.at = at;
  eo.atText = in.at;
  eo.workers = workers_;
  auto out = whatif::Evaluate(ctx, store_, **model, ids, expanded->mutations, std::move(expanded->notices), eo,
                              effects_.get(), log_, started);
  if (!out) {
    if (out.error().status == 500 && out.error().cause)
      return writeInternalError(res, *out.error().cause, out.error().message);
    return writeError(res, out.error().status, out.error().message);
  }
  audit(req, "evaluate", "simulation", in.piID, json{{"mutations", expanded->mutations.size()}});
  writeJSON(res, 200, json(*out));
}

}  // namespace lantix::api::handlers
