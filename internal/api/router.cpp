#include "internal/api/router.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <list>
#include <mutex>
#include <unordered_map>

#include "internal/api/authz.h"
#include "internal/api/httpd/json_body.h"
#include "internal/api/httpd/query_text.h"
#include "internal/api/httpd/server.h"
#include "internal/api/openapi.h"
#include "internal/api/httpd/endpoint.h"
#include "internal/auth/tokens.h"
#include "internal/base/fnv.h"
#include "internal/base/ipaddr.h"
#include "internal/store/session_limits.h"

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

int64_t RouteBodyLimit(const config::APIConfig& api, const Route& r) {
  std::string path = std::string(kAPIPrefix) + std::string(r.pattern);
  int64_t limit = BodyLimitForPath(api, path);
  auto tighten = [&](int64_t l) {
    if (l > 0 && (limit <= 0 || l < limit)) limit = l;
  };
  if (r.endpoint == "SAMLACS") {
    tighten(kSAMLBodyLimit);
  } else if (r.group == Group::kPublic || r.group == Group::kSelfService) {
    tighten(kSmallBodyLimit);
  }
  if (r.guard == Guard::kBodyLimit10MiB) tighten(10LL << 20);
  if (r.guard == Guard::kBodyLimitMaxRestore) tighten(api.MaxRestoreSize);
  return limit;
}

namespace {

// What the listener checks of one route before reading a body: the limiters that
// run ahead of authentication, in the chain's order, and whether the route's
// authentication can pass at all without any credential.
struct Gate {
  enum class Credential { kNone, kSession, kBearer };
  std::vector<httpd::RateLimiter*> limiters;
  Credential credential = Credential::kNone;
  int64_t body_limit = httpd::kDefaultBodyLimit;
  // Uploads of any size (a database restore) go to a file as they arrive.
  std::string spool_dir;
  // What the route's declaration says it may hold: the workers it runs on, its
  // deadline, how long its statements wait for a lock, whether it only reads, and
  // whether its statements take the connections kept for sign-in.
  httpd::WorkKind kind = httpd::WorkKind::kStore;
  std::chrono::milliseconds deadline{0}, lock_timeout{0};
  bool reads_only = false;
  bool reserved = false;
  // The credential is verified and the role checked (the chain, run on the header
  // alone) before a body is read.
  bool precheck = false;
};

std::chrono::milliseconds DeadlineOf(httpd::Deadline d, const config::APIConfig::Deadlines& all) {
  switch (d) {
    case httpd::Deadline::kLane: return all.Lane;
    case httpd::Deadline::kReads: return all.Reads;
    case httpd::Deadline::kWrites: return all.Writes;
    case httpd::Deadline::kReports: return all.Reports;
    case httpd::Deadline::kSimulations: return all.Simulations;
    case httpd::Deadline::kExports: return all.Exports;
    case httpd::Deadline::kImports: return all.Imports;
  }
  return all.Writes;
}

// The gate's share of the declaration. A route that only reads, and every route of the
// lane or open to anyone, gives up on a lock after api.read_lock_timeout, so that a
// table locked by another session costs a worker that long; a write waits for a
// concurrent edit up to its deadline. The lane's statements take the connections kept
// for it, so that sign-in never waits behind the other requests' pool.
void Declare(Gate& g, const Route& r, const httpd::Holds& holds, const config::APIConfig::Deadlines& d) {
  g.kind = holds.kind();
  g.reads_only = holds.reads_only();
  g.deadline = DeadlineOf(holds.deadline(), d);
  const bool lane = g.kind == httpd::WorkKind::kLane;
  if (g.reads_only || lane || r.group == Group::kPublic) g.lock_timeout = d.ReadLock;
  g.reserved = lane;
}

// A request that ran out of time answers 503 "request timed out" however its handler
// answered the failure, and the log says which route it was; the cause stays in the
// log. A request whose client went away is answered alike (nobody reads it).
httpd::Middleware AnswerTimedOut(logging::Logger log) {
  return [log](httpd::Handler next) -> httpd::Handler {
    return [log, next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      next(req, res);
      if (res.stream || res.upgrade) return;
      const Status ended = req.ctx.Err();
      const bool answered = res.Status() == 503 && res.body.find("\"request timed out\"") != std::string::npos;
      // A statement that gave up on a lock or passed its time-out, however the handler
      // handed the failure on.
      const bool ran_out = store::RanOutOfTime(req.ctx);
      if (!answered && ((ended && !ran_out) || res.Status() < 500)) return;
      const int status = res.Status();
      if (!answered) {
        // Nothing of the handler's answer describes this one.
        for (std::string_view h : {"ETag", "Content-Disposition", "Last-Modified"}) res.headers.Del(h);
        // SCIM clients read errors in their protocol's shape.
        if (req.path.starts_with("/api/v1/scim/")) {
          httpd::SCIMError(res, 503, "request timed out");
        } else {
          httpd::JSONError(res, 503, "request timed out");
        }
      }
      std::vector<logging::Field> fields = {
          logging::String("method", req.method),
          logging::String("route", req.route_pattern.empty() ? req.path : req.route_pattern),
          logging::Int("status", status)};
      if (!ended) {
        fields.push_back(logging::Err(ended.error()));
      } else if (ran_out) {
        fields.push_back(logging::String("error", "a statement gave up on a lock or passed its time-out"));
      }
      const bool gone = !ended && ended.error().Is(Code::kCanceled);
      log.Log(gone ? logging::Level::kWarn : logging::Level::kError, "request timed out", fields);
    };
  };
}

// Where a route's chain has decided everything a request's header can decide (its
// credential, its role): on the run that precedes the body it stops there, unanswered,
// which lets the listener read the body; on the run after the body it passes.
httpd::Middleware BodyGate() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      if (req.precheck.running) {
        req.precheck.passed = true;
        return;
      }
      next(req, res);
    };
  };
}

// A credential check (a store lookup, and a refusal's audit) made once per request: a
// request whose run before the body passed the gate behind it carries its result (the
// claims, the SCIM token) in its context already.
httpd::Middleware CheckedOnce(httpd::Middleware check) {
  return [check = std::move(check)](httpd::Handler next) -> httpd::Handler {
    httpd::Handler checked = check(next);
    return [checked = std::move(checked), next = std::move(next)](httpd::Request& req, httpd::Response& res) {
      if (req.precheck.passed && !req.precheck.running) return next(req, res);
      checked(req, res);
    };
  };
}

// The credential forms Authenticate and the SCIM token check read: without any, the
// request is refused before its body matters.
bool CarriesCredential(Gate::Credential c, const httpd::Request& req) {
  switch (c) {
    case Gate::Credential::kNone: return true;
    case Gate::Credential::kSession: {
      if (!req.Header("X-API-Key").empty()) return true;
      auto cookie = req.Cookie("lantix_access");
      return cookie && !cookie->empty();
    }
    case Gate::Credential::kBearer: return !req.Header("Authorization").empty();
  }
  return true;
}

// The owners of the API keys seen lately: a key's digest to its owner's user ID, at
// most kRemembered of them, the least recently used forgotten first. Only for counting
// a key's request as its owner's: the key is still looked up and judged on every
// request, so a deleted key stops working with the next one and a key's role follows
// its owner's.
class KeyOwners {
 public:
  static constexpr size_t kRemembered = 4096;

  std::string Find(const std::string& digest) {
    std::lock_guard lock(mu_);
    auto at = index_.find(digest);
    if (at == index_.end()) return {};
    order_.splice(order_.begin(), order_, at->second);
    return at->second->second;
  }
  void Put(const std::string& digest, const std::string& owner) {
    std::lock_guard lock(mu_);
    if (auto at = index_.find(digest); at != index_.end()) {
      at->second->second = owner;
      order_.splice(order_.begin(), order_, at->second);
      return;
    }
    order_.emplace_front(digest, owner);
    index_[digest] = order_.begin();
    if (order_.size() > kRemembered) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::string>> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
};

// Only a digest of a credential is kept, and only to tell callers apart.
std::string Digest(std::string_view kind, std::string_view secret) {
  return fmt::format("{}:{:016x}", kind, FNV1a64Hasher().Bytes(secret).Sum());
}

// The client's network: a /24, or a /64, which one client holds whole.
std::string NetworkOf(const httpd::Request& req) {
  std::optional<IPAddr> addr = ParseIPAddr(req.ClientIP());
  if (!addr) return "net:" + req.ClientIP();
  IPAddr net = Unmap(*addr);
  net.Zone.clear();
  ClearHostBits(net.Bytes, net.Family == 4 ? 24 : 64);
  return "net:" + FormatIPAddr(net);
}

// Who the listener's lines and budgets count a request as: the account its credential
// names, however many sessions and keys that account holds. A session's cookie counts
// as the user its access token names (known from the token's signature, without a
// store read); an API key as its owner once a lookup of it has told the owner. A
// SCIM request counts as its bearer token (a SCIM token has no account), and only the
// credential its route checks is read. A request with no credential, or one that
// names no account yet (a made-up key, a forged or expired cookie), counts as its
// client's network: a stranger's many made-up credentials are one caller, its answer a
// 401 as soon as its turn comes.
std::string CallerOf(Gate::Credential c, const httpd::Request& req, KeyOwners& owners,
                     const std::function<std::string(std::string_view)>& access_user) {
  switch (c) {
    case Gate::Credential::kNone: break;
    case Gate::Credential::kSession: {
      if (auto key = req.Header("X-API-Key"); !key.empty()) {
        if (std::string owner = owners.Find(Digest("key", key)); !owner.empty()) return "user:" + owner;
        break;
      }
      auto cookie = req.Cookie("lantix_access");
      if (cookie && !cookie->empty() && access_user) {
        if (std::string uid = access_user(*cookie); !uid.empty()) return "user:" + uid;
      }
      break;
    }
    case Gate::Credential::kBearer:
      if (auto bearer = req.Header("Authorization"); !bearer.empty()) return Digest("bearer", bearer);
      break;
  }
  return NetworkOf(req);
}

// Authentication as the groups run it: once it has passed, the request counts as the
// account its claims name (and an API key's owner is remembered for the key's next
// requests); a refusal because the store could not be asked in time tells the client
// when to try again.
httpd::Middleware CountedAs(httpd::Middleware check, std::shared_ptr<KeyOwners> owners) {
  return [check = std::move(check), owners](httpd::Handler next) -> httpd::Handler {
    httpd::Handler counted = [owners, next](httpd::Request& req, httpd::Response& res) {
      if (const auth::Claims* claims = auth::GetClaims(req.ctx); claims && !claims->UserID.empty()) {
        if (auto key = req.Header("X-API-Key"); !key.empty()) owners->Put(Digest("key", key), claims->UserID);
        req.caller = "user:" + claims->UserID;
      }
      next(req, res);
    };
    httpd::Handler checked = check(counted);
    return [checked = std::move(checked)](httpd::Request& req, httpd::Response& res) {
      checked(req, res);
      if (res.Status() == 503 && !res.headers.Has("Retry-After") && req.caller.empty())
        res.headers.Set("Retry-After", "2");
    };
  };
}

}  // namespace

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
  auto owners = std::make_shared<KeyOwners>();
  httpd::Middleware authenticate =
      deps.authenticate ? CountedAs(CheckedOnce(deps.authenticate), owners) : nullptr;
  std::vector<httpd::Middleware> self_service = {lim.group.Handler(), authenticate, request_log};
  std::vector<httpd::Middleware> authenticated = {lim.group.Handler(),        authenticate,
                                                  request_log,                RequirePasswordChanged(),
                                                  lim.second_group.Handler(), httpd::ValidatePathUUIDs()};
  std::vector<httpd::Middleware> writers = authenticated;
  writers.push_back(RequireRole({"admin", "engineer"}));
  std::vector<httpd::Middleware> admins = authenticated;
  admins.push_back(RequireRole({"admin"}));
  std::vector<httpd::Middleware> scim = {lim.scim.Handler(httpd::SCIMError)};
  if (deps.scim_auth) scim.push_back(CountedAs(CheckedOnce(deps.scim_auth), owners));
  scim.push_back(request_log);

  auto gates = std::make_shared<std::unordered_map<std::string, Gate>>();
  // Checked when the configuration was loaded; without them every request has the
  // write limit.
  auto deadlines = deps.api.RequestDeadlines();
  if (!deadlines) log.Error("request deadlines not set", {logging::Err(deadlines.error())});
  std::vector<BoundRow> bound_rows;
  for (const Route& r : Routes()) {
    auto bound = deps.bindings.find(std::string(r.endpoint));
    if (bound == deps.bindings.end() || !bound->second.handler) {
      // A row of the table that no feature of this build serves yet: it is a real
      // route, so say so instead of answering as for a mistyped path.
      std::string pattern = std::string(kAPIPrefix) + std::string(r.pattern);
      if (out.router->Add(r.method, pattern, NotImplemented(r.endpoint), AcceptsTrailingSlash(r))) {
        out.not_implemented.push_back(std::string(r.method) + " " + pattern);
      }
      continue;
    }
    std::vector<httpd::Middleware> chain;
    Gate gate;
    gate.body_limit = RouteBodyLimit(deps.api, r);
    const httpd::Endpoint& declared = *bound->second.endpoint();
    if (deadlines) {
      Declare(gate, r, declared.holds, *deadlines);
    } else {
      gate.kind = declared.holds.kind();
      gate.reads_only = declared.holds.reads_only();
    }
    if (r.guard == Guard::kBodyLimitMaxRestore)
      gate.spool_dir = deps.api.RestoreStagingDir.empty() ? std::string(kDefaultRestoreStagingDir)
                                                         : deps.api.RestoreStagingDir;
    switch (r.group) {
      case Group::kPublic: break;
      case Group::kSCIM:
        chain = scim;
        gate.limiters.push_back(&lim.scim);
        if (deps.scim_auth) gate.credential = Gate::Credential::kBearer;
        break;
      case Group::kSelfService: chain = self_service; break;
      case Group::kAuthenticated: chain = authenticated; break;
      case Group::kWriters: chain = writers; break;
      case Group::kAdministrators: chain = admins; break;
    }
    if (r.group != Group::kPublic && r.group != Group::kSCIM) {
      gate.limiters.push_back(&lim.group);
      if (authenticate) gate.credential = Gate::Credential::kSession;
    }
    if (r.group == Group::kPublic) {
      switch (r.guard) {
        case Guard::kLoginLimiter: gate.limiters.push_back(&lim.login); break;
        case Guard::kRefreshLimiter: gate.limiters.push_back(&lim.refresh); break;
        case Guard::kSignOnLimiter: gate.limiters.push_back(&lim.sign_on); break;
        default: break;
      }
    }
    // The route's role comes before the gate; its other guards run once the body is in.
    if (r.guard == Guard::kAdminEngineer) chain.push_back(RequireRole({"admin", "engineer"}));
    if (r.guard == Guard::kAdminOnly) chain.push_back(RequireRole({"admin"}));
    if (gate.credential != Gate::Credential::kNone) {
      chain.push_back(BodyGate());
      gate.precheck = true;
    }
    switch (r.guard) {
      case Guard::kNone: break;
      case Guard::kAdminEngineer: break;
      case Guard::kAdminOnly: break;
      case Guard::kLoginLimiter: chain.push_back(lim.login.Handler()); break;
      case Guard::kRefreshLimiter: chain.push_back(lim.refresh.Handler()); break;
      case Guard::kSignOnLimiter: chain.push_back(lim.sign_on.Handler()); break;
      case Guard::kSelfServiceLimiter: chain.push_back(lim.self_service.AttemptsHandler()); break;
      case Guard::kAreaCloudLimiter: chain.push_back(lim.area_cloud.Handler()); break;
      case Guard::kBodyLimit10MiB: chain.push_back(httpd::BodyLimit(10LL << 20)); break;
      case Guard::kBodyLimitMaxRestore: chain.push_back(httpd::BodyLimit(deps.api.MaxRestoreSize)); break;
    }
    // The group's smaller limit also holds where the chain is called without the
    // listener's admission.
    if (r.guard != Guard::kBodyLimit10MiB && r.guard != Guard::kBodyLimitMaxRestore &&
        gate.body_limit > 0 && gate.body_limit < httpd::kDefaultBodyLimit)
      chain.push_back(httpd::BodyLimit(gate.body_limit));
    // Text no store can keep and JSON nested too deeply are refused before the endpoint
    // looks anything up. SCIM endpoints answer in their own error format and read
    // bodies by the same bound themselves.
    if (r.group != Group::kSCIM) {
      chain.push_back(httpd::RefuseBadQueryText());
      chain.push_back(httpd::RefuseDeepJSON());
    }
    std::string pattern = std::string(kAPIPrefix) + std::string(r.pattern);
    if (out.router->Add(r.method, pattern, httpd::Chain(chain, bound->second.handler), AcceptsTrailingSlash(r))) {
      out.registered.push_back(std::string(r.method) + " " + pattern);
      bound_rows.push_back({&r, bound->second.endpoint()});
      gates->emplace(std::string(r.method) + " " + pattern, std::move(gate));
    } else {
      log.Error("route registered twice", {logging::String("method", r.method), logging::String("pattern", pattern)});
    }
  }

  // The description of what this build serves, made once; public, like the table.
  out.openapi = std::make_shared<const std::string>(OpenAPIDocument(bound_rows, deps.api));
  // Served from memory as it is, or compressed once here: thousands of readers at once
  // cost neither a copy each nor a compression each.
  auto gzipped = std::make_shared<const std::string>(httpd::Gzip(*out.openapi));
  out.router->Add("GET", std::string(kOpenAPIPath),
                  [doc = out.openapi, gzipped](httpd::Request& req, httpd::Response& res) {
                    res.status = 200;
                    res.headers.Set("Content-Type", "application/json");
                    res.headers.Set("Vary", "Accept-Encoding");
                    if (!gzipped->empty() && httpd::AcceptsGzip(req.Header("Accept-Encoding"))) {
                      res.headers.Set("Content-Encoding", "gzip");
                      res.shared_body = gzipped;
                    } else {
                      res.shared_body = doc;
                    }
                  });

  std::vector<httpd::Middleware> global;
  if (deps.metrics) global.push_back(httpd::Metrics(deps.metrics));
  global.push_back(httpd::RequestID());
  global.push_back(httpd::XRealIP(deps.trusted_proxies));
  global.push_back(httpd::Recovery(log));
  global.push_back(httpd::Compress());
  global.push_back(AnswerTimedOut(log));
  global.push_back(BodyLimitByPath(deps.api));
  global.push_back(httpd::SecurityHeaders());
  global.push_back(httpd::CORS(deps.api.CORSOrigins));
  auto router = out.router;
  out.handler = httpd::Chain(global, [router](httpd::Request& req, httpd::Response& res) { router->Serve(req, res); });

  // The listener's step between a request's header and its body. It takes the same
  // decisions the chain takes later, in the same order, and records the limiters'
  // verdicts on the request so that the chain does not charge them again: a refusal
  // is still answered by the chain, only without the body having been read.
  std::shared_ptr<Limiters> keep = out.limiters;
  // The whole chain on the header alone, up to the route's BodyGate: a forged, expired
  // or under-privileged request is answered as the chain answers it, and nothing of
  // its body is read or spooled.
  httpd::Handler whole = out.handler;
  // It runs under the route's deadline and, whatever the route, the read lock wait: it
  // only looks a credential up. The values it leaves on the context (the claims) stay
  // for the run after the body; its deadline does not, as the request's counts from
  // when the body was read.
  auto precheck = [whole](httpd::Request& req, httpd::Response& res, std::chrono::milliseconds deadline,
                          std::chrono::milliseconds lock_timeout) {
    struct Running {
      httpd::Request& req;
      explicit Running(httpd::Request& r) : req(r) { req.precheck.running = true; }
      ~Running() { req.precheck.running = false; }
    } running(req);
    const Context base = req.ctx;
    store::SessionLimits limits;
    if (const store::SessionLimits* l = store::GetSessionLimits(base)) limits = *l;
    limits.lock_timeout = lock_timeout;
    const Context limited = store::WithSessionLimits(base, limits);
    auto [timed, cancel] = deadline.count() > 0 ? Context::WithTimeout(limited, deadline) : Context::WithCancel(limited);
    req.ctx = timed;
    whole(req, res);
    req.ctx = Context::Rebase(req.ctx, timed, base);
    cancel();
  };
  const std::chrono::milliseconds read_lock = deadlines ? deadlines->ReadLock : std::chrono::milliseconds(5000);
  const std::chrono::milliseconds busy_lock =
      deadlines ? deadlines->BusyReadLock : std::chrono::milliseconds(250);
  // A read that starts while others wait for its workers waits on a lock only briefly
  // (the listener decides when); its session limits are otherwise the route's.
  auto shorten = [busy_lock](httpd::Request& q) {
    const store::SessionLimits* l = store::GetSessionLimits(q.ctx);
    if (!l || (l->lock_timeout.count() > 0 && l->lock_timeout <= busy_lock)) return;
    store::SessionLimits shorter = *l;
    shorter.lock_timeout = busy_lock;
    q.ctx = store::WithSessionLimits(q.ctx, shorter);
  };
  out.admit = [router, gates, keep, precheck, read_lock, busy_lock, shorten, owners, access_user = deps.access_user,
               trusted = deps.trusted_proxies](httpd::Request& req) -> httpd::Admission {
    httpd::ApplyRealIP(trusted, req);
    std::string_view path = req.raw_path.empty() ? std::string_view(req.path) : std::string_view(req.raw_path);
    httpd::Router::Match m = router->Find(req.method, path);
    // No route: a 404, a 405 or a preflight answer, none of which reads a body.
    if (!m.handler) return {.read_body = false, .reads_only = true};
    auto it = gates->find(req.method + " " + *m.pattern);
    // A route served by the server itself (not a row of the table) or a row that no
    // handler serves yet (501) reads no body either.
    // The served API document is read by tools and browsers whatever else is busy.
    if (it == gates->end())
      return {.read_body = false,
              .kind = *m.pattern == kOpenAPIPath ? httpd::WorkKind::kOpen : httpd::WorkKind::kStore,
              .reads_only = true};
    const Gate& g = it->second;
    // A flag of its own per request: whether a statement of it ran out of time.
    req.ctx = store::WithSessionLimits(req.ctx, {.lock_timeout = g.lock_timeout, .reserved = g.reserved});
    // A refusal decided here costs nothing of the route's kind.
    httpd::WorkKind refused =
        g.kind == httpd::WorkKind::kLane || g.kind == httpd::WorkKind::kOpen ? g.kind : httpd::WorkKind::kStore;
    for (httpd::RateLimiter* l : g.limiters)
      if (!l->Take(req))
        return {.read_body = false, .kind = refused, .reads_only = true, .deadline = g.deadline};
    if (!CarriesCredential(g.credential, req))
      return {.read_body = false, .kind = refused, .reads_only = true, .deadline = g.deadline};
    httpd::Admission a{.body_limit = g.body_limit,
                       .spool_dir = g.spool_dir,
                       .kind = g.kind,
                       .reads_only = g.reads_only,
                       .deadline = g.deadline,
                       .caller = CallerOf(g.credential, req, *owners, access_user)};
    if (g.reads_only && g.lock_timeout.count() > 0) a.shorten_lock_wait = shorten;
    if (g.precheck) {
      // Started while others wait for the workers, its lookups wait on a lock only
      // briefly, as a busy read's do.
      a.precheck = [precheck, deadline = g.deadline, read_lock, busy_lock](httpd::Request& q, httpd::Response& r) {
        precheck(q, r, deadline, q.precheck.short_lock ? std::min(read_lock, busy_lock) : read_lock);
      };
    }
    return a;
  };
  return out;
}

}  // namespace lantix::api
