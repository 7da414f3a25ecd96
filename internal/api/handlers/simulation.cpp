// The simulation group's binding and GET /simulation/bundle: everything the what-if
// view draws for one protocol instance, read live (no topology cache).
#include <unordered_set>

#include "internal/api/handlers/graph_elements.h"
#include "internal/api/handlers/isis_enrichment.h"
#include "internal/api/handlers/simulation_handler.h"
#include "internal/base/answer_list.h"
#include "internal/store/store.h"
#include "internal/whatif/traffic_effects.h"
#include "internal/whatif/evaluate.h"

namespace lantix::api::handlers {

// One traffic-effects evaluator is made with the handler and lent to each EvaluateSimulation call
// by plain pointer, so it outlives any single request.
SimulationHandler::SimulationHandler(HandlerContext& hc, store::Store& st)
    : GroupBase(hc), store_(st), effects_(std::make_shared<whatif::TrafficEffectsEvaluator>(hc.log)) {}
SimulationHandler::~SimulationHandler() = default;

// Each row ties an operation name to its method and to the Endpoint that describes it.
// GetSimulationBundle, FailureAssessment and EvaluateSimulation build their Input from that same
// constant, so a row must not pair a method with another method's Endpoint.
void SimulationHandler::Bind(httpd::Bindings& b) {
  bindEndpoints(b, this,
                {
                    {"EvaluateSimulation", &SimulationHandler::EvaluateSimulation, &kEvaluateSimulation},
                    {"SimulatePathCompute", &SimulationHandler::SimulatePathCompute, &kSimulatePathCompute},
                    {"GetSimulationBundle", &SimulationHandler::GetSimulationBundle, &kGetSimulationBundle},
                    {"ListSimulationScenarios", &SimulationHandler::ListSimulationScenarios,
                     &kListSimulationScenarios},
                    {"CreateSimulationScenario", &SimulationHandler::CreateSimulationScenario,
                     &kCreateSimulationScenario},
                    {"GetSimulationScenario", &SimulationHandler::GetSimulationScenario, &kGetSimulationScenario},
                    {"UpdateSimulationScenario", &SimulationHandler::UpdateSimulationScenario,
                     &kUpdateSimulationScenario},
                    {"DeleteSimulationScenario", &SimulationHandler::DeleteSimulationScenario,
                     &kDeleteSimulationScenario},
                    {"FailureAssessment", &SimulationHandler::FailureAssessment, &kFailureAssessment},
                    {"BGPPeerImpactSummary", &SimulationHandler::BGPPeerImpactSummary, &kBGPPeerImpactSummary},
                });
}

namespace {

// Turns store rows into a JSON array, keeping their order. The to_json call is unqualified, so the
// overload is found through the row type's own namespace; a row type without one does not compile.
template <class T>
json listJSON(const std::vector<T>& rows) {
  // Starting from an explicit array matters for no rows: a default json would print as null, while
  // this prints as [].
  json a = json::array();
  for (const auto& r : rows) {
    json j;
    to_json(j, r);
    a.push_back(std::move(j));
  }
  return a;
}

}  // namespace

const Endpoint SimulationHandler::kGetSimulationBundle = {
    .holds = {httpd::WorkKind::kHeavy, httpd::Deadline::kSimulations, httpd::Access::kReadsOnly},
    .summary = "Everything the what-if view draws for one protocol instance",
    .description = "The graph elements and the route tables of the instance's areas, read live. An ID that names "
                   "no instance answers empty lists.",
    .params = {{.name = "pi_id", .type = ParamType::kString, .description = "The protocol instance's ID (a UUID).",
                .required = true, .missing = "pi_id query parameter is required"}},
    .answers = {{.status = 200,
                 .description = "The drawing bundle.",
                 .schema = httpd::Object(R"("elements":{"type":"array","description":"The graph of the instance's areas, as GET /topology/graph draws it.",
                     "items":{"$ref":"#/components/schemas/GraphElement"}},
                   "inter_area_routes":{"type":"array","items":{"$ref":"#/components/schemas/InterAreaRoute"}},
                   "external_routes":{"type":"array","items":{"$ref":"#/components/schemas/ExternalRoute"}},
                   "asbr_entries":{"type":"array","items":{"$ref":"#/components/schemas/ASBREntry"}})",
                                         {"elements", "inter_area_routes", "external_routes", "asbr_entries"})}},
    .errors = {400, 500},
};

// Answers in one of two ways: an instance without areas gets the ready-made empty bundle, any
// other gets a body assembled as text from the encoded elements and three route lists. Both carry
// the same four members, so a new member has to be added to the empty object, to the text below
// and to the schema.
void SimulationHandler::GetSimulationBundle(Request& req, Response& res) {
  const Input in(req, kGetSimulationBundle);
  const std::string pi = in.Text("pi_id");
  // The text repeats the endpoint's `missing` text; keep the two equal so that the refusals read
  // alike.
  if (pi.empty()) return writeError(res, 400, "pi_id query parameter is required");
  const Context& ctx = req.ctx;
  json out = json::object();
  out["elements"] = json::array();
  out["inter_area_routes"] = json::array();
  out["external_routes"] = json::array();
  out["asbr_entries"] = json::array();
  // An identifier that is no UUID names no instance.
  auto areas = store_.ListAreasByProtocolInstance(ctx, pi);
  // This test has to come before the general one below, or an ID that is no UUID would answer 500
  // instead of an empty bundle.
  if (!areas && store::NamesNothing(areas.error())) return writeJSON(res, 200, out);
  if (!areas) return writeInternalError(res, areas.error(), "list areas for simulation bundle");
  if (areas->empty()) return writeJSON(res, 200, out);
  std::vector<std::string> ids;
  for (const auto& a : *areas) ids.push_back(a.ID);

  // The empty case has returned above, so front() has an element to give.
  auto graph = ids.size() == 1 ? store_.GetTopologyGraph(ctx, ids.front()) : store_.GetTopologyGraphMulti(ctx, ids);
  if (!graph) return writeInternalError(res, graph.error(), "get topology graph for simulation bundle");
  std::vector<store::Interface> area_ifaces;
  // A failed interface read is tolerated here and for the extra devices below: the list stays
  // empty and the graph is still drawn.
  if (auto ifs = store_.ListInterfacesByAreas(ctx, ids)) area_ifaces = std::move(*ifs);
  std::vector<std::string> need;
  std::unordered_set<std::string> wanted;
  // Collects the devices with an interface that has a peer but no name. insert().second is true
  // only the first time, so a device is asked for once: such interfaces on A, A and B give need =
  // [A, B].
  for (const auto& i : area_ifaces)
    if (!i.PeerID.empty() && i.IfName.empty() && wanted.insert(i.DeviceID).second) need.push_back(i.DeviceID);
  std::vector<store::Interface> extra;
  if (!need.empty())
    if (auto ifs = store_.ListInterfacesByDevices(ctx, need)) extra = std::move(*ifs);
  // The enrichment reads the graph and toGraphElements reads both, so the graph can be emptied
  // only after these two calls.
  auto isis = readISISEnrichment(ctx, store_, store_, *graph);
  auto elements = toGraphElements(*graph, std::move(area_ifaces), extra, isis.overloaded, isis.areaAddresses,
                                  {displayNameMode(ctx), areaColoringPreference(ctx)}, ElementForm::kEncoded);
  *graph = store::TopologyGraph();
  // The graph and these rows have served their purpose once the elements are encoded; dropping
  // them now keeps them from standing in memory beside the route tables read next.
  extra = {};

  // Unlike the interfaces, a route list that cannot be read ends the request with an error, since
  // an empty list would read as a network without such routes. Nothing has been put into the
  // answer yet at this point.
  auto inter = store_.ListInterAreaRoutesByAreas(ctx, ids);
  if (!inter) return writeInternalError(res, inter.error(), "list inter-area routes for simulation bundle");
  auto ext = store_.ListExternalRoutesByAreas(ctx, ids);
  if (!ext) return writeInternalError(res, ext.error(), "list external routes for simulation bundle");
  auto asbr = store_.ListASBREntriesByAreas(ctx, ids);
  if (!asbr) return writeInternalError(res, asbr.error(), "list ASBR entries for simulation bundle");
  // The members in the order the empty bundle above writes them; the elements are
  // joined from their encoded texts rather than made into one tree.
  std::string body = "{\"elements\":";
  AppendElementsText(body, std::move(elements));
  body += ",\"inter_area_routes\":";
  // An indent of -1 gives compact text, and the replace handler puts U+FFFD in place of bytes that
  // are not valid UTF-8. With the default handler, dump would throw on one such label and lose the
  // whole answer.
  AppendEscapedJSON(body, listJSON(*inter).dump(-1, ' ', false, json::error_handler_t::replace));
  body += ",\"external_routes\":";
  AppendEscapedJSON(body, listJSON(*ext).dump(-1, ' ', false, json::error_handler_t::replace));
  body += ",\"asbr_entries\":";
  AppendEscapedJSON(body, listJSON(*asbr).dump(-1, ' ', false, json::error_handler_t::replace));
  body += "}\n";
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.body = std::move(body);
}

}  // namespace lantix::api::handlers
