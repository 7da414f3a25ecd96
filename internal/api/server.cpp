/*
 * Assembles the HTTP API server and answers the few endpoints that belong to the server itself:
 * health, version, capabilities, the log list and the websocket feed. Construction goes from
 * stores and caches to the feature handlers, then the optional websocket hub, then the bindings,
 * and ends with the router, which takes over everything collected for it. An account change made
 * here drops the user's cached state and sockets, then goes out on the bus, where a subscription
 * does the same dropping on receipt. Without a bus there is no hub, and the two endpoints that
 * need one stay unbound.
 */
#include "internal/api/server.h"

#include "internal/api/handlers/hash_slots.h"

#include "internal/api/openapi.h"
#include "internal/api/wshub/hub.h"
#include "internal/api/handlers/terminal_handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/version.h"
#include "internal/base/work_pool.h"
#include "internal/iconrender/iconrender.h"
#include "internal/health/health.h"
#include "internal/metrics/http_metrics.h"
#include "internal/store/session_limits.h"

namespace lantix::api {

namespace {
// The sign-in turns' known networks as the successful sign-ins on record leave them,
// so that a restart does not forget them. A read that fails leaves them empty, said.
void RememberSignIns(store::AuditStore& st, handlers::HashSlots& slots, const logging::Logger& log) {
  // Default options, used only for their two limits, so the query reads no more networks per name
  // and in total than those limits name.
  const handlers::SignInTurns::Options o;
  // Server::New calls this while starting, so the read gets ten seconds at most to hold up the
  // start.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto past = st.ListSignInNetworks(ctx, static_cast<int>(o.networks_per_name), static_cast<int>(o.known_networks));
  cancel();
  if (!past) {
    log.Warn("the sign-in turns start without the networks signed in from before", {logging::Err(past.error())});
    return;
  }
  // The strings are moved out of the rows, which are not used again. A sign-in recorded without a
  // user ID is passed on with an empty one.
  std::vector<handlers::HashSlots::PastSignIn> in;
  in.reserve(past->size());
  for (auto& e : *past) in.push_back({std::move(e.IPAddress), std::move(e.Username), e.UserID.value_or("")});
  slots.Remember(in);
  log.Info("sign-in turns remember the networks signed in from before",
           {logging::Int("pairs", slots.KnownPairs()), logging::Int("sign_ins_read", in.size())});
}
}  // namespace

// Fails on an unreadable trusted proxy list or on bindings that do not pass their check; other
// troubles, such as a failed subscription, are logged and the server starts anyway. An early
// return destroys the half-built server, which is why the destructor tests its members before
// using them.
Result<std::unique_ptr<Server>> Server::New(store::Store& st, auth::Config cfg, ServerOptions opts,
                                            const config::APIConfig& api, logging::Logger log) {
  std::unique_ptr<Server> s(new Server());
  s->log_ = log.Component("api");
  s->opts_ = opts;
  s->cfg_ = cfg;
  auto trusted = httpd::AddressSet::Parse(api.TrustedProxies);
  if (!trusted) return FailWrap(trusted.error(), "api.trusted_proxies");
  s->auth_store_ = StoreAuth(st);
  s->recorder_ = std::make_unique<APIKeyDenialRecorder>(*s->auth_store_, s->log_);
  {
    SideWriteQueue::Options so;
    // Zero or a negative size keeps the queue's own default.
    if (api.AuditSpillBytes > 0) so.spill_bytes = static_cast<size_t>(api.AuditSpillBytes);
    s->usage_ = std::make_shared<SideWriteQueue>(*s->auth_store_, s->log_, so);
  }
  s->states_ = std::make_shared<UserStateCache>(*s->auth_store_);
  // The callbacks below capture this plain pointer. It stays valid when the unique_ptr is
  // returned, since the object itself does not move, but it must not be used once the server is
  // destroyed.
  Server* self = s.get();
  handlers::Options hopts;
  hopts.initial_admin_password = opts.initial_admin_password;
  if (api.Lane.DirectorySlots > 0) hopts.directory_slots = api.Lane.DirectorySlots;
  hopts.login_hash_slots = api.LoginHashConcurrency > 0 ? api.LoginHashConcurrency : config::kDefaultLoginHashConcurrency;
  // The listener's pool when its size is not set: twice the cores, at least 8.
  hopts.http_workers = std::max(8, 2 * static_cast<int>(processorCount()));
  {
    // Depends on both the hash slots and the worker count, so it has to come after the two are
    // settled. With 2 cores the worker count is 8, with 16 cores it is 32.
    const auto slots = handlers::HashSlots::ForSlots(hopts.login_hash_slots, hopts.http_workers);
    s->sign_in_threads_ = slots.Threads();
  }
  handlers::WithTopologyCache(hopts, opts.topology_cache);
  hopts.identity_ca_file = opts.identity_ca_file;
  // The icon renderer is always built: with the converter given, else the default.
  iconrender::RendererOptions ro;
  if (!opts.icon_converter.empty()) ro.converter = opts.icon_converter;
  hopts.icon_renderer = std::make_shared<iconrender::Renderer>(ro);
  s->icon_renderer_ = hopts.icon_renderer;
  // In the order of the api section; no two options write the same field.
  std::vector<handlers::HandlerOpt> with = {
      handlers::WithSSHRecording(api.SSHRecording),
      handlers::WithMessageBus(opts.bus),
      handlers::WithMaxRestoreSize(api.MaxRestoreSize),
      handlers::WithRestoreStagingDir(api.RestoreStagingDir),
      handlers::WithRestoreDiskPolicy(api.RestoreDatabaseDir, api.RestoreMinFreeBytes, api.RestoreMinFreePercent),
  };
  // The URL and the encryptor are passed only when given, so the handlers can tell an absent one
  // by the option not being applied.
  if (!opts.database_url.empty()) with.push_back(handlers::WithDatabaseURL(opts.database_url));
  if (opts.encryptor) with.push_back(handlers::WithEncryptor(opts.encryptor));
  // Gives the handlers the way to report a changed account; they reach the caches, the hub and the
  // bus through this one call.
  with.push_back(handlers::WithUserAuthChanged([self](const std::string& id) { self->UserAuthChanged(id); }));
  with.push_back(handlers::WithSideWrites(s->usage_.get()));
  s->handler_ = std::make_unique<handlers::Groups>(st, cfg, log, hopts, with);
  s->handler_->Terminal().SetAllowedOrigins(api.CORSOrigins);
  // Needs the hash slots that the handlers' construction has just made, and runs before the router
  // exists, so no routed request meets slots that have not yet been filled.
  RememberSignIns(st, *s->handler_->Context().hash_slots, s->log_);

  if (opts.bus) {
    wshub::HubOptions hub_opts;
    hub_opts.allowed_origins = api.CORSOrigins;
    s->hub_ = std::make_unique<wshub::Hub>(*opts.bus, opts.ws_metrics, 100, 10, log, hub_opts);
    // Calls ForgetUser and not UserAuthChanged: the latter publishes, so each received message
    // would cause another one without end. A payload that yields no user ID is ignored.
    auto sub = opts.bus->Subscribe(kUserAuthChangedSubject, [self](const std::string&, std::string_view data) {
      std::string id = ParseUserAuthChanged(data);
      if (!id.empty()) self->ForgetUser(id);
    });
    if (!sub) {
      s->log_.Error("failed to subscribe to account changes; changes made through other api processes are seen "
                    "within 30 s",
                    {logging::Err(sub.error())});
    } else {
      // Kept so that the destructor can end the subscription, whose callback points at this
      // server.
      s->auth_changes_ = std::move(*sub);
    }
  }

  RouterDeps deps;
  deps.api = api;
  deps.trusted_proxies = std::move(*trusted);
  deps.log = s->log_;
  // Metrics are optional. A request with an empty route is counted under one shared name for
  // unknown routes.
  if (opts.http_metrics) {
    metrics::HTTPMetrics* m = opts.http_metrics;
    deps.metrics = [m](std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed) {
      m->Observe(method, route.empty() ? metrics::kUnknownRoute : route, status, elapsed);
    };
  }
  // Kept in the server as well as given to the router, because handleHealth runs it on its own to
  // find out whether a caller is signed in. It reads the same user state cache that ForgetUser
  // invalidates.
  s->authenticate_ = Authenticate(*s->auth_store_, s->cfg_, s->recorder_.get(), s->usage_.get(), *s->states_);
  deps.authenticate = s->authenticate_;
  // The listener counts a cookie's request as the user its token names: the token's
  // signature and expiry only, no store read (Authenticate judges the rest).
  deps.access_user = [cfg = s->cfg_](std::string_view token) -> std::string {
    // A token that does not validate gives an empty user and not an error.
    auto claims = auth::ValidateAccessToken(cfg, token);
    return claims ? claims->UserID : std::string();
  };
  deps.scim_auth = s->handler_->SCIMAuth();
  // The screens read the records a body's declaration names from the document's
  // components, so they hold what the document declares of them.
  deps.bindings.SetComponents(ComponentSchemas());
  s->handler_->Bind(deps.bindings);
  // Binds one of the server's own methods under its endpoint name. The screen is built once here
  // and shared by all requests to that endpoint; keeping only the declaration's address is enough
  // because the declarations are static members.
  auto bind = [&](const char* name, void (Server::*fn)(httpd::Request&, httpd::Response&),
                  const httpd::Endpoint& declared) {
    auto screen = std::make_shared<const httpd::Screen>(declared, deps.bindings.Components());
    deps.bindings[name] = httpd::Bound{[self, fn, decl = &declared, screen](httpd::Request& q, httpd::Response& r) {
                                         q.endpoint = decl;
                                         // The context is narrowed before the screen and the
                                         // method run, so both see a read-only store for an
                                         // endpoint declared as only reading.
                                         if (decl->holds.reads_only()) q.ctx = store::ReadOnly(q.ctx);
                                         // A request that is not admitted ends here, with whatever
                                         // response the screen has written; the method does not
                                         // see it.
                                         if (!screen->Admit(q, r)) return;
                                         (self->*fn)(q, r);
                                       },
                                       &declared};
  };
  bind("handleHealth", &Server::handleHealth, kHealth);
  bind("handleVersion", &Server::handleVersion, kVersionEndpoint);
  bind("handleCapabilities", &Server::handleCapabilities, kCapabilities);
  // Both methods use the hub without testing it, so they may be bound only when it exists.
  // Otherwise their rows in the route table answer 501.
  if (s->hub_) {
    bind("handleTopologyWS", &Server::handleTopologyWS, kTopologyWS);
    bind("handleLogs", &Server::handleLogs, kLogs);
  }
  // Has to follow the last binding, since it judges the complete set.
  if (auto ok = CheckBindings(deps.bindings); !ok) return Fail(ok.error());
  // Gives the dependencies away, so nothing after this may use them or the bind helper, which
  // refers to them.
  s->built_ = BuildRouter(std::move(deps));
  return s;
}

// The subscription goes first, as its callback reaches into the state cache and the hub. A failure
// to unsubscribe is ignored because the server is going away regardless.
Server::~Server() {
  if (auth_changes_) (void)auth_changes_->Unsubscribe();
  // The writer may outlive the server through the metrics that read its counts; its
  // store may not: it writes what is left and stops now.
  if (usage_) usage_->Stop();
}

// Acts on this process alone. The cached state goes before the sockets are closed, so a client
// that reconnects at once is not judged by the old entry.
void Server::ForgetUser(const std::string& user_id) {
  states_->Invalidate(user_id);
  if (hub_) hub_->CloseUser(user_id);
}

// The local effect comes first and does not depend on the bus: if publishing fails, this process
// has already dropped the user and only the others lag behind.
void Server::UserAuthChanged(const std::string& user_id) {
  ForgetUser(user_id);
  if (opts_.bus) {
    if (auto st = opts_.bus->Publish(kUserAuthChangedSubject, UserAuthChangedPayload(user_id)); !st)
      log_.Warn("failed to announce an account change; other api processes see it within 30 s",
                {logging::Err(st.error())});
  }
}

const httpd::Endpoint Server::kTopologyWS = {
    .holds = httpd::kStoreRead,
    .summary = "The change feed: a websocket of topology, alert and log events",
    .description = "Upgrade to a websocket (GET with Upgrade: websocket); each message is one JSON event.",
    .answers = {{.status = 101, .description = "Switching to the websocket."}},
    .errors = {400, 403, 503},
};

// Claims may be absent from the context; the hub then gets an empty user ID and role.
void Server::handleTopologyWS(httpd::Request& req, httpd::Response& res) {
  const httpd::Input in(req, kTopologyWS);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  hub_->HandleWebSocket(req, res, claims ? claims->UserID : "", claims ? claims->Role : "");
}

// The limit is lenient, so a bad value does not cause a 400: by this declaration a limit of 60000
// reads as 200, not as the maximum of 50000. The total is counted before the limit, so 700
// matching lines with a limit of 200 report a total of 700.
const httpd::Endpoint Server::kLogs = {
    .holds = httpd::kStoreRead,
    .summary = "The recent log lines of every role, newest first",
    .params = {
        {.name = "limit", .type = httpd::ParamType::kInteger,
         .description = "At most this many lines; a value that is no number or out of range reads as 200.",
         .default_value = "200", .minimum = 1, .maximum = 50000, .lenient = true},
        {.name = "level", .description = "Only lines of this level."},
        {.name = "service", .description = "Only this role's lines."},
        {.name = "search", .description = "Only lines holding this text."},
    },
    .answers = {{.status = 200, .description = "The lines.",
                 .schema = httpd::Object(R"("logs":{"type":"array","items":{"type":"object","description":"One log line of a role, as it published it on the bus.","required":["type","timestamp","level","service","message"],"properties":{"type":{"type":"string","enum":["log"]},"timestamp":{"type":"string","description":"When the line was written (RFC 3339)."},"level":{"type":"string","enum":["debug","info","warn","error"]},"service":{"type":"string","description":"The role that wrote it."},"message":{"type":"string"},"fields":{"type":"string","description":"The line's other fields as the text of one JSON object; absent when it had none."}},"additionalProperties":false}},"total":{"type":"integer","description":"The lines that match, before the limit."})",
                                         {"logs", "total"})}},
    .errors = {400},
};

void Server::handleLogs(httpd::Request& req, httpd::Response& res) { hub_->HandleLogs(httpd::Input(req, kLogs), res); }

// Declared open and read-only, so a probe without credentials gets an answer; the handler decides
// by itself how much a caller may see.
const httpd::Endpoint Server::kHealth = {
    .holds = {httpd::WorkKind::kOpen, httpd::Deadline::kLane, httpd::Access::kReadsOnly},
    .summary = "Whether the server is up",
    .description = "Anyone learns the status; a signed-in caller also the components and services seen.",
    .answers = {{.status = 200, .description = "Up.",
                 .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})},
                {.status = 503, .description = "Degraded.", .schema = httpd::Object(R"("status":{"type":"string"})", {"status"})}},
    .errors = {500},
};

// Keeps the status code and content type of the health source for everyone and varies only the
// body: the full one for signed-in callers, a lone status field for the rest. Without a health
// source the answer is a fixed "ok".
void Server::handleHealth(httpd::Request& req, httpd::Response& res) {
  const httpd::Input in(req, kHealth);
  if (opts_.health) {
    health::Response h = opts_.health->Handle(req.ctx);
    res.status = h.status;
    res.headers.Set("Content-Type", h.content_type);
    // The components, their versions and the services seen are for signed-in users;
    // anyone else learns only whether the server is up.
    bool signed_in = false;
    // Only a cheap test of whether a credential was sent at all; anonymous probes skip the
    // authentication below.
    if (req.headers.Has("X-API-Key") || req.Cookie("lantix_access")) {
      // Authentication runs on a copy of the request and a throwaway response, so a bad or expired
      // credential gives the short answer and not an error. The flag is set only if authentication
      // passes the request on to the inner handler.
      httpd::Request probe = req;
      httpd::Response ignored;
      authenticate_([&signed_in](httpd::Request&, httpd::Response&) { signed_in = true; })(probe, ignored);
    }
    if (signed_in) {
      res.body = h.body;
      return;
    }
    // Parsing without exceptions gives a value that is no object when the body is not JSON. The
    // status then follows the code: 503 becomes "degraded", 200 stays "ok". A body with status
    // "degraded" and a list of components is cut down to the status alone.
    auto full = nlohmann::json::parse(h.body, nullptr, false);
    std::string status = "ok";
    if (full.is_object() && full.contains("status") && full["status"].is_string())
      status = full["status"].get<std::string>();
    else if (h.status >= 500)
      status = "degraded";
    res.body = nlohmann::json{{"status", status}}.dump() + "\n";
    return;
  }
  handlers::writeJSON(res, 200, handlers::json{{"status", "ok"}});
}

const httpd::Endpoint Server::kVersionEndpoint = {
    .holds = {httpd::WorkKind::kOpen, httpd::Deadline::kLane, httpd::Access::kReadsOnly},
    .summary = "The server's version",
    .answers = {{.status = 200, .description = "The version.",
                 .schema = httpd::Object(R"("version":{"type":"string"})", {"version"})}},
    .errors = {500},
};

// Needs neither store nor hub, so it is bound in every configuration.
void Server::handleVersion(httpd::Request& req, httpd::Response& res) {
  const httpd::Input in(req, kVersionEndpoint);
  handlers::writeJSON(res, 200, handlers::json{{"version", std::string(kVersion)}});
}

const httpd::Endpoint Server::kCapabilities = {
    .holds = httpd::kStoreRead,
    .summary = "What this server offers, and where its API description is",
    .answers = {{.status = 200, .description = "The capabilities.",
                 .schema = httpd::Object(R"("api_version":{"type":"string"},"features":{"type":"array","items":{"type":"string"}},
                    "openapi_url":{"type":"string"})", {"api_version", "features", "openapi_url"})}},
    .errors = {500},
};

void Server::handleCapabilities(httpd::Request& req, httpd::Response& res) {
  const httpd::Input in(req, kCapabilities);
  // Keeps caches from storing the answer, so a client asking again gets the list of the server now
  // running and not one from before an upgrade.
  res.headers.Set("Cache-Control", "private, no-store");
  handlers::json j;
  j["api_version"] = "v1";
  // A braced list of plain strings becomes a JSON array. Clients can test for these names, so
  // renaming or removing one changes what they detect.
  j["features"] = {"api_keys.read_only", "observations.multi_area_scope", "events.history_cursor",
                   "observations.list_etag", "api_keys.read_only_incidents"};
  j["openapi_url"] = std::string(kOpenAPIPath);
  handlers::writeJSON(res, 200, j);
}

}  // namespace lantix::api
