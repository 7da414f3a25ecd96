#include "internal/api/authz.h"

#include <algorithm>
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

namespace {

// The paths a read-only API key may read, under the API prefix; "{}" stands for one
// record's identifier, 36 hexadecimal digits and hyphens. The server's gate and the
// document's x-lantix-read-only-key are both read from this one list.
constexpr std::string_view kReadOnlyPaths[] = {
    "/links",     "/alerts",    "/events",       "/devices",        "/networks",
    "/incidents", "/capabilities", "/hierarchy/tree", "/reports/congestion", "/reports/change-summary",
    // One device (or its interfaces), one link, one alert or one incident.
    "/devices/{}", "/devices/{}/interfaces", "/links/{}", "/alerts/{}", "/incidents/{}",
};

constexpr std::string_view kAPIBase = "/api/v1";

// Whether `path` matches the listed `entry` segment by segment; `segment_fits`
// judges a segment where the entry has "{}".
template <class Fits>
bool Matches(std::string_view entry, std::string_view path, Fits segment_fits) {
  while (true) {
    if (entry.empty() || path.empty()) return entry.empty() && path.empty();
    if (entry.front() != '/' || path.front() != '/') return false;
    entry.remove_prefix(1);
    path.remove_prefix(1);
    const size_t e = std::min(entry.find('/'), entry.size()), q = std::min(path.find('/'), path.size());
    const std::string_view want = entry.substr(0, e), got = path.substr(0, q);
    if (want == "{}" ? !segment_fits(got) : want != got) return false;
    entry.remove_prefix(e);
    path.remove_prefix(q);
  }
}

}  // namespace

bool ReadOnlyAPIRequest(const httpd::Request& req) {
  if (req.method != "GET") return false;
  if (!req.Header("Upgrade").empty()) return false;
  std::string_view p = req.path;
  if (!p.starts_with(kAPIBase)) return false;
  p.remove_prefix(kAPIBase.size());
  for (std::string_view entry : kReadOnlyPaths)
    if (Matches(entry, p, HexOrHyphen36)) return true;
  return false;
}

bool ReadOnlyAPIOperation(std::string_view method, std::string_view pattern) {
  if (method != "GET") return false;
  // A route's "{name}" takes any identifier; a listed "{}" only a 36-character one,
  // which no literal segment of the route table is.
  auto parameter = [](std::string_view segment) {
    return (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') || HexOrHyphen36(segment);
  };
  for (std::string_view entry : kReadOnlyPaths)
    if (Matches(entry, pattern, parameter)) return true;
  return false;
}

}  // namespace lantix::api
