// Builds the API's HTTP handler from the route table: the global middleware chain,
// the route groups with their guards, the rate-limiter instances, and the answers
// for unknown paths and wrong methods.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/httpd/http.h"
#include "internal/api/httpd/middleware.h"
#include "internal/api/httpd/router.h"
#include "internal/api/routes.h"
#include "internal/config/server.h"
#include "internal/logging/logging.h"

namespace lantix::api {

struct RouterDeps {
  config::APIConfig api;
  httpd::AddressSet trusted_proxies;
  logging::Logger log;
  httpd::Observer metrics;           // empty: no request metrics
  httpd::Middleware authenticate;    // the self-service and authenticated groups
  httpd::Middleware scim_auth;       // empty: the SCIM group has no token check yet
  // The account (user ID) an access token names once its signature and expiry are
  // checked, without a store read; "" for one that fails them. Empty: a cookie's
  // request counts as its client's network.
  std::function<std::string(std::string_view)> access_user;
  Bindings bindings;
};

// The rate-limiter instances, each created once and shared by every route using it.
struct Limiters {
  httpd::RateLimiter login{1.0 / 12.0, 5};
  httpd::RateLimiter refresh{0.5, 15};
  httpd::RateLimiter sign_on{0.5, 10};
  httpd::RateLimiter self_service{1.0 / 20.0, 3};
  httpd::RateLimiter group{50, 200};
  httpd::RateLimiter second_group{50, 200};
  httpd::RateLimiter scim{1, 30};
  httpd::RateLimiter area_cloud{0.5, 5};
};

struct BuiltRouter {
  httpd::Handler handler;  // the whole server
  // For the listener: judges a request on its header (the route's limiters that run
  // before authentication, whether it carries credentials at all, the route's body
  // limit) before any of its body is read.
  httpd::Admit admit;
  std::shared_ptr<httpd::Router> router;
  std::shared_ptr<Limiters> limiters;
  std::vector<std::string> registered;  // "METHOD pattern" of each bound row
  // "METHOD pattern" of each row no feature binds: it answers 501 with its endpoint.
  std::vector<std::string> not_implemented;
  // The OpenAPI document of the bound rows, served at kOpenAPIPath.
  std::shared_ptr<const std::string> openapi;
};

BuiltRouter BuildRouter(RouterDeps deps);

// The answer of a route this build has no handler for: 501 "not implemented in this
// build: <endpoint>", the endpoint also in its own field.
httpd::Handler NotImplemented(std::string_view endpoint);

// Refuses bindings that name an endpoint twice or one the route table does not have
// (a typo that would leave the row unserved).
Status CheckBindings(const Bindings& bindings);

// The body limit of a decoded request path: 20 MiB, and `max_restore_size` for the
// database restore.
int64_t BodyLimitForPath(const config::APIConfig& api, std::string_view path);

// What anyone may send before signing in, and what the sign-in routes of the
// self-service group take, are small JSON documents; the SAML assertion consumer
// takes a posted form holding a signed assertion.
inline constexpr int64_t kSmallBodyLimit = 8LL << 10;    // 8 KiB
inline constexpr int64_t kSAMLBodyLimit = 256LL << 10;   // 256 KiB
// Where restore uploads and staged dumps go when `restore_staging_dir` is not set.
inline constexpr std::string_view kDefaultRestoreStagingDir = "/var/lib/lantix/restore";
// The body limit of one route (0 or less: none): the smallest that applies of the
// path's limit, the group's and the route's own.
int64_t RouteBodyLimit(const config::APIConfig& api, const Route& r);

}  // namespace lantix::api
