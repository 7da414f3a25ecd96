// The simulation group: the what-if evaluation, the path on a simulated topology, the
// what-if view's drawing bundle, the stored scenarios, the batch failure assessment
// and the impact summary of one BGP peer. Sources: simulation.cpp
// (binding, bundle), simulation_evaluate.cpp, simulation_path.cpp,
// simulation_scenarios.cpp, simulation_batch.cpp (batch failure assessment),
// simulation_impact.cpp (a BGP peer's impact summary). The engine is internal/whatif.
#pragma once

#include <memory>

#include "internal/api/handlers/context.h"

namespace lantix::store {
class Store;
}
namespace lantix::whatif {
class EffectsEvaluator;
}

namespace lantix::api::handlers {

class SimulationHandler : public GroupBase {
 public:
  // The path engine reads across every domain of the store.
  SimulationHandler(HandlerContext& hc, store::Store& st);
  ~SimulationHandler();

  void Bind(httpd::Bindings& b);

  // The traffic and BGP effects of an evaluation (none: their keys are left out).
  void setEffectsEvaluator(std::shared_ptr<whatif::EffectsEvaluator> e) { effects_ = std::move(e); }
  // Path-change workers of one evaluation (0: one per processor); for tests.
  void setEvaluationWorkers(size_t n) { workers_ = n; }

  void EvaluateSimulation(Request& req, Response& res);
  void SimulatePathCompute(Request& req, Response& res);
  void GetSimulationBundle(Request& req, Response& res);
  void ListSimulationScenarios(Request& req, Response& res);
  void CreateSimulationScenario(Request& req, Response& res);
  void GetSimulationScenario(Request& req, Response& res);
  void UpdateSimulationScenario(Request& req, Response& res);
  void DeleteSimulationScenario(Request& req, Response& res);
  void FailureAssessment(Request& req, Response& res);
  void BGPPeerImpactSummary(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kEvaluateSimulation, kSimulatePathCompute, kGetSimulationBundle, kListSimulationScenarios,
      kCreateSimulationScenario, kGetSimulationScenario, kUpdateSimulationScenario, kDeleteSimulationScenario,
      kFailureAssessment, kBGPPeerImpactSummary;

 private:
  store::Store& store_;
  std::shared_ptr<whatif::EffectsEvaluator> effects_;
  size_t workers_ = 0;
  // How many evaluations and assessments run at once (each holds two models and
  // their trees) is the listener's: they are heavy work, within the memory budget
  // all heavy requests share (ServerOptions::heavy_budget).
};

}  // namespace lantix::api::handlers
