// The route table of the HTTP API as data: every route under "/api/v1" with its
// group, method, pattern, guard and endpoint name. Features bind endpoint names to
// handlers; a row no feature binds answers 501 with its endpoint name, a path that
// is no row 404 (or 405 when another method on it is a row).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/api/httpd/http.h"

namespace lantix::api {

inline constexpr std::string_view kAPIPrefix = "/api/v1";

enum class Group { kPublic, kSCIM, kSelfService, kAuthenticated, kWriters, kAdministrators };

enum class Guard {
  kNone,
  kLoginLimiter,
  kRefreshLimiter,
  kSignOnLimiter,
  kSelfServiceLimiter,
  kAreaCloudLimiter,
  kAdminEngineer,
  kAdminOnly,
  kBodyLimit10MiB,
  kBodyLimitMaxRestore,
};

struct Route {
  Group group;
  std::string_view method;
  std::string_view pattern;  // below kAPIPrefix
  std::string_view endpoint;
  Guard guard;
};

// All rows, in registration order.
std::span<const Route> Routes();
std::string_view GroupName(Group g);
std::string_view GuardText(Guard g);
// The table as tab-separated lines, as the golden file holds it.
std::string DumpRoutes();
// Patterns that also answer with a trailing "/" (the roots of one-object and
// collection sub-routers).
bool AcceptsTrailingSlash(const Route& r);

using Bindings = httpd::Bindings;

}  // namespace lantix::api
