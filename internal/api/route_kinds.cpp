#include "internal/api/route_kinds.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace lantix::api {

namespace {

// Sign-in and the two documents a monitor or a proxy polls: cheap, and needed most
// when the rest of the API is busy.
constexpr std::array<std::string_view, 14> kLane = {
    "handleHealth", "handleVersion", "Login",     "LoginMFA",  "LoginMFAEnrollStart",     "LoginMFAEnrollConfirm",
    "Refresh",      "Logout",        "ListPublicAuthProviders", "OIDCStart", "OIDCCallback", "SAMLStart",
    "SAMLACS",      "SAMLMetadata"};

// The answers written as they are made: the worker stays with the client until the
// last byte.
constexpr std::array<std::string_view, 2> kStream = {"ExportDevices", "ExportDatabase"};

// Work that grows with a whole network or a whole upload.
constexpr std::array<std::string_view, 14> kHeavy = {
    "ExportVisio",        "ExportConfig",         "EvaluateSimulation", "FailureAssessment",
    "GetSimulationBundle", "GetTopologyGraph",    "GetBGPASFlowGraph",  "GetL2TopologyGlobal",
    "GetL2Topology",      "ImportIconPack",       "ImportBGPROAs",      "ImportConfig",
    "ImportDatabase",     "PostDependencyImpact"};

bool In(auto const& names, std::string_view endpoint) {
  return std::find(names.begin(), names.end(), endpoint) != names.end();
}

}  // namespace

httpd::WorkKind RouteKind(const Route& r) {
  // Of the lane, the two documents a monitor polls have a line of their own: a flood
  // of them never stands in front of a sign-in.
  if (r.endpoint == "handleHealth" || r.endpoint == "handleVersion") return httpd::WorkKind::kOpen;
  if (In(kLane, r.endpoint)) return httpd::WorkKind::kLane;
  if (In(kStream, r.endpoint)) return httpd::WorkKind::kStream;
  if (In(kHeavy, r.endpoint)) return httpd::WorkKind::kHeavy;
  // The reports read whole networks.
  if (r.pattern.starts_with("/reports/")) return httpd::WorkKind::kHeavy;
  return httpd::WorkKind::kStore;
}

}  // namespace lantix::api
