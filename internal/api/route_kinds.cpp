#include "internal/api/route_kinds.h"

#include <algorithm>
#include <array>
#include <string>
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
  if (In(kLane, r.endpoint)) return httpd::WorkKind::kLane;
  if (In(kStream, r.endpoint)) return httpd::WorkKind::kStream;
  if (In(kHeavy, r.endpoint)) return httpd::WorkKind::kHeavy;
  // The reports read whole networks.
  if (r.pattern.starts_with("/reports/")) return httpd::WorkKind::kHeavy;
  return httpd::WorkKind::kStore;
}

bool HeavyBeyondOneArea(const Route& r) { return r.endpoint == "GetTopologyGraph"; }

bool ScopeIsOneArea(std::string_view query) {
  std::string_view area_ids, area_id;
  bool wider = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    const std::string name = httpd::Unescape(pair.substr(0, eq), true);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (value.empty()) continue;
    if (name == "area_ids" && area_ids.empty()) area_ids = value;
    else if (name == "area_id" && area_id.empty()) area_id = value;
    else if (name == "pi_id" || name == "rd_id" || name == "network_id") wider = true;
  }
  if (wider) return false;
  if (!area_ids.empty()) return httpd::Unescape(area_ids, true).find(',') == std::string::npos;
  return !area_id.empty();
}

}  // namespace lantix::api
