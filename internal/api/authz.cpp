#include "internal/api/authz.h"

#include <memory>
#include <unordered_set>

#include "internal/api/httpd/middleware.h"
#include "internal/auth/tokens.h"

namespace lantix::api {

httpd::Middleware RequireRole(std::initializer_list<std::string_view> roles) {
  auto set = std::make_shared<std::unordered_set<std::string>>();
  for (auto r : roles) set->insert(std::string(r));
  return [set](httpd::Handler next) -> httpd::Handler {
    return [set, next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      const auth::Claims* c = auth::GetClaims(req.ctx);
      if (!c) {
        httpd::JSONError(res, 401, "authentication required");
        return;
      }
      if (!set->contains(c->Role)) {
        httpd::JSONError(res, 403, "insufficient permissions");
        return;
      }
      next(req, res);
    };
  };
}

httpd::Middleware RequirePasswordChanged() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      const auth::Claims* c = auth::GetClaims(req.ctx);
      if (c && c->ForcePasswordChange) {
        httpd::JSONError(res, 403, "password change required before accessing this resource: change it with PUT /api/v1/auth/password");
        return;
      }
      next(req, res);
    };
  };
}

namespace {
int Rank(std::string_view role) {
  if (role == "operator") return 0;
  if (role == "engineer") return 1;
  if (role == "admin") return 2;
  return -1;
}

bool HexOrHyphen36(std::string_view s) {
  if (s.size() != 36) return false;
  for (char c : s)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}
}  // namespace

std::string EffectiveAPIKeyRole(std::string_view key_role, std::string_view owner_role) {
  int k = Rank(key_role), o = Rank(owner_role);
  if (k < 0 || o < 0) return "operator";
  return std::string(k <= o ? key_role : owner_role);
}

bool ReadOnlyAPIRequest(const httpd::Request& req) {
  if (req.method != "GET") return false;
  if (!req.Header("Upgrade").empty()) return false;
  std::string_view p = req.path;
  static constexpr std::string_view kExact[] = {
      "/api/v1/links",     "/api/v1/alerts",       "/api/v1/events",         "/api/v1/devices",
      "/api/v1/networks",  "/api/v1/incidents",    "/api/v1/capabilities",   "/api/v1/hierarchy/tree",
      "/api/v1/reports/congestion", "/api/v1/reports/change-summary"};
  for (auto e : kExact)
    if (p == e) return true;
  // One device (or its interfaces), one link, one alert or one incident.
  constexpr std::string_view kBase = "/api/v1/";
  if (!p.starts_with(kBase)) return false;
  p.remove_prefix(kBase.size());
  for (std::string_view kind : {"devices/", "links/", "alerts/", "incidents/"}) {
    if (!p.starts_with(kind)) continue;
    std::string_view rest = p.substr(kind.size());
    if (HexOrHyphen36(rest)) return true;
    if (kind == "devices/" && rest.size() == 36 + 11 && rest.substr(36) == "/interfaces" &&
        HexOrHyphen36(rest.substr(0, 36)))
      return true;
    return false;
  }
  return false;
}

}  // namespace lantix::api
