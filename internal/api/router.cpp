#include "internal/api/router.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/api/authz.h"
#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/query_text.h"
#include "internal/api/httpd/server.h"
#include "internal/api/openapi.h"

namespace lantix::api {

namespace {
constexpr std::string_view kRestoreDatabasePath = "/api/v1/admin/restore/database";

httpd::Middleware BodyLimitByPath(config::APIConfig api) {
  return [api](httpd::Handler next) -> httpd::Handler {
    return [api, next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      int64_t limit = BodyLimitForPath(api, req.path);
      if (limit > 0 && static_cast<int64_t>(req.body.size()) > limit) {
        req.body.clear();
        req.body_too_large = true;
      }
      next(req, res);
    };
  };
}
}  // namespace

httpd::Handler NotImplemented(std::string_view endpoint) {
  return [endpoint = std::string(endpoint)](httpd::Request&, httpd::Response& res) {
    nlohmann::ordered_json j;
    j["error"]["code"] = "NOT_IMPLEMENTED";
    j["error"]["message"] = "not implemented in this build: " + endpoint;
    j["error"]["endpoint"] = endpoint;
    res.status = 501;
    res.headers.Set("Content-Type", "application/json");
    res.body = j.dump() + "\n";
  };
}

Status CheckBindings(const Bindings& bindings) {
  if (!bindings.Duplicates().empty()) {
    return Fail(Code::kInternal, fmt::format("endpoint bound twice: {}", fmt::join(bindings.Duplicates(), ", ")));
  }
  std::vector<std::string> unknown;
  for (const auto& [name, h] : bindings) {
    bool known = false;
    for (const Route& r : Routes()) known = known || r.endpoint == name;
    if (!known) unknown.push_back(name);
  }
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) {
    return Fail(Code::kInternal,
                fmt::format("endpoint bound but not in the route table: {}", fmt::join(unknown, ", ")));
  }
  return Ok();
}

int64_t BodyLimitForPath(const config::APIConfig& api, std::string_view path) {
  if (path == kRestoreDatabasePath) return api.MaxRestoreSize;
  return httpd::kDefaultBodyLimit;
}

BuiltRouter BuildRouter(RouterDeps deps) {
  BuiltRouter out;
  out.router = std::make_shared<httpd::Router>();
  out.limiters = std::make_shared<Limiters>();
  Limiters& lim = *out.limiters;
  logging::Logger log = deps.log;

  if (deps.api.CORSOrigins.empty())
    log.Warn("no CORS origins configured — cross-origin requests will be blocked");

  out.router->SetNotFound([](httpd::Request&, httpd::Response& res) {
    httpd::JSONError(res, 404, "endpoint not found");
  });
  std::weak_ptr<httpd::Router> weak = out.router;
  out.router->SetMethodNotAllowed([weak](httpd::Request& req, httpd::Response& res) {
    if (auto r = weak.lock()) {
      for (auto m : r->Allowed(req.raw_path.empty() ? req.path : req.raw_path)) res.headers.Add("Allow", std::string(m));
    }
    httpd::JSONError(res, 405, "method not allowed");
  });

  httpd::Middleware request_log = httpd::RequestLogger(log);
  auto authenticate = deps.authenticate;
  std::vector<httpd::Middleware> self_service = {lim.group.Handler(), authenticate, request_log};
  std::vector<httpd::Middleware> authenticated = {lim.group.Handler(),        authenticate,
                                                  request_log,                RequirePasswordChanged(),
                                                  lim.second_group.Handler(), httpd::ValidatePathUUIDs()};
  std::vector<httpd::Middleware> writers = authenticated;
  writers.push_back(RequireRole({"admin", "engineer"}));
  std::vector<httpd::Middleware> admins = authenticated;
  admins.push_back(RequireRole({"admin"}));
  std::vector<httpd::Middleware> scim = {lim.scim.Handler()};
  if (deps.scim_auth) scim.push_back(deps.scim_auth);
  scim.push_back(request_log);

  std::vector<const Route*> bound_rows;
  for (const Route& r : Routes()) {
    auto bound = deps.bindings.find(std::string(r.endpoint));
    if (bound == deps.bindings.end() || !bound->second) {
      // A row of the table that no feature of this build serves yet: it is a real
      // route, so say so instead of answering as for a mistyped path.
      std::string pattern = std::string(kAPIPrefix) + std::string(r.pattern);
      if (out.router->Add(r.method, pattern, NotImplemented(r.endpoint), AcceptsTrailingSlash(r))) {
        out.not_implemented.push_back(std::string(r.method) + " " + pattern);
      }
      continue;
    }
    std::vector<httpd::Middleware> chain;
    switch (r.group) {
      case Group::kPublic: break;
      case Group::kSCIM: chain = scim; break;
      case Group::kSelfService: chain = self_service; break;
      case Group::kAuthenticated: chain = authenticated; break;
      case Group::kWriters: chain = writers; break;
      case Group::kAdministrators: chain = admins; break;
    }
    switch (r.guard) {
      case Guard::kNone: break;
      case Guard::kLoginLimiter: chain.push_back(lim.login.Handler()); break;
      case Guard::kRefreshLimiter: chain.push_back(lim.refresh.Handler()); break;
      case Guard::kSignOnLimiter: chain.push_back(lim.sign_on.Handler()); break;
      case Guard::kSelfServiceLimiter: chain.push_back(lim.self_service.AttemptsHandler()); break;
      case Guard::kAreaCloudLimiter: chain.push_back(lim.area_cloud.Handler()); break;
      case Guard::kAdminEngineer: chain.push_back(RequireRole({"admin", "engineer"})); break;
      case Guard::kAdminOnly: chain.push_back(RequireRole({"admin"})); break;
      case Guard::kBodyLimit10MiB: chain.push_back(httpd::BodyLimit(10LL << 20)); break;
      case Guard::kBodyLimitMaxRestore: chain.push_back(httpd::BodyLimit(deps.api.MaxRestoreSize)); break;
    }
    // Text no store can keep and JSON nested too deeply are refused before the endpoint
    // looks anything up. SCIM endpoints answer in their own error format and read
    // bodies by the same bound themselves.
    if (r.group != Group::kSCIM) {
      chain.push_back(httpd::RefuseBadQueryText());
      chain.push_back(httpd::RefuseDeepJSON());
    }
    std::string pattern = std::string(kAPIPrefix) + std::string(r.pattern);
    if (out.router->Add(r.method, pattern, httpd::Chain(chain, bound->second), AcceptsTrailingSlash(r))) {
      out.registered.push_back(std::string(r.method) + " " + pattern);
      bound_rows.push_back(&r);
    } else {
      log.Error("route registered twice", {logging::String("method", r.method), logging::String("pattern", pattern)});
    }
  }

  // The description of what this build serves, made once; public, like the table.
  out.openapi = std::make_shared<const std::string>(OpenAPIDocument(bound_rows, deps.api));
  out.router->Add("GET", std::string(kOpenAPIPath), [doc = out.openapi](httpd::Request&, httpd::Response& res) {
    res.status = 200;
    res.headers.Set("Content-Type", "application/json");
    res.body = *doc;
  });

  std::vector<httpd::Middleware> global;
  if (deps.metrics) global.push_back(httpd::Metrics(deps.metrics));
  global.push_back(httpd::RequestID());
  global.push_back(httpd::XRealIP(deps.trusted_proxies));
  global.push_back(httpd::Recovery(log));
  global.push_back(httpd::Compress());
  global.push_back(BodyLimitByPath(deps.api));
  global.push_back(httpd::SecurityHeaders());
  global.push_back(httpd::CORS(deps.api.CORSOrigins));
  auto router = out.router;
  out.handler = httpd::Chain(global, [router](httpd::Request& req, httpd::Response& res) { router->Serve(req, res); });
  return out;
}

}  // namespace lantix::api
