/*
 * Walks the whole route table and compares what RouteKind returns for each row with an expectation
 * written out by hand. The check runs both ways: the loop catches a route whose kind differs, and
 * the pass after it catches an expected name that no route carries. No server or database is
 * involved.
 */
#include "internal/api/route_kinds.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lantix::api {
namespace {

using httpd::WorkKind;

// Every route that is not an ordinary one, by endpoint; all the others are ordinary.
// A name here that no route has, or a route of the table classified otherwise, fails.
TEST(RouteKinds, OnlySignInAndTheMonitoredDocumentsRunOnTheLane) {
  // The last five entries stand in none of RouteKind's name lists: they come out heavy only
  // through the "/reports/" pattern prefix.
  const std::map<std::string, WorkKind> want = {
      {"handleHealth", WorkKind::kOpen},          {"handleVersion", WorkKind::kOpen},
      {"Login", WorkKind::kLane},                 {"LoginMFA", WorkKind::kLane},
      {"LoginMFAEnrollStart", WorkKind::kLane},   {"LoginMFAEnrollConfirm", WorkKind::kLane},
      {"Refresh", WorkKind::kLane},               {"Logout", WorkKind::kLane},
      {"ListPublicAuthProviders", WorkKind::kLane}, {"OIDCStart", WorkKind::kLane},
      {"OIDCCallback", WorkKind::kLane},          {"SAMLStart", WorkKind::kLane},
      {"SAMLACS", WorkKind::kLane},               {"SAMLMetadata", WorkKind::kLane},
      {"ExportDevices", WorkKind::kStream},       {"ExportDatabase", WorkKind::kStream},
      {"ExportVisio", WorkKind::kHeavy},          {"ExportConfig", WorkKind::kHeavy},
      {"EvaluateSimulation", WorkKind::kHeavy},   {"FailureAssessment", WorkKind::kHeavy},
      {"GetSimulationBundle", WorkKind::kHeavy},  {"GetTopologyGraph", WorkKind::kHeavy},
      {"GetBGPASFlowGraph", WorkKind::kHeavy},    {"GetL2TopologyGlobal", WorkKind::kHeavy},
      {"GetL2Topology", WorkKind::kHeavy},        {"ImportIconPack", WorkKind::kHeavy},
      {"ImportBGPROAs", WorkKind::kHeavy},        {"ImportConfig", WorkKind::kHeavy},
      {"ImportDatabase", WorkKind::kHeavy},       {"PostDependencyImpact", WorkKind::kHeavy},
      {"GetChangeSummary", WorkKind::kHeavy},     {"GetCongestionReport", WorkKind::kHeavy},
      {"GetStabilityReport", WorkKind::kHeavy},   {"GetDependencyReport", WorkKind::kHeavy},
      {"GetBGPSecurityReport", WorkKind::kHeavy},
  };
  std::map<std::string, int> seen;
  for (const Route& r : Routes()) {
    std::string name(r.endpoint);
    auto it = want.find(name);
    // A name absent from the map must be kStore, so a new route under "/reports/" fails here until
    // it gets an entry.
    WorkKind expected = it == want.end() ? WorkKind::kStore : it->second;
    EXPECT_EQ(static_cast<int>(RouteKind(r)), static_cast<int>(expected)) << r.method << " " << r.pattern;
    seen[name]++;
  }
  // Were ExportVisio renamed in the route table alone, the new name would be kStore on both sides
  // of the loop's comparison, barring a "/reports/" pattern; the stale entry is noticed here.
  for (const auto& [name, kind] : want) EXPECT_TRUE(seen.contains(name)) << name << " names no route";
}

}  // namespace
}  // namespace lantix::api
