#include "internal/api/server.h"

#include "internal/api/openapi.h"
#include "internal/api/wshub/hub.h"

#include "internal/base/version.h"
#include "internal/iconrender/iconrender.h"
#include "internal/health/health.h"
#include "internal/metrics/http_metrics.h"

namespace lantix::api {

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
  s->usage_ = std::make_unique<APIKeyUsageQueue>(*s->auth_store_);
  handlers::Options hopts;
  hopts.initial_admin_password = opts.initial_admin_password;
  handlers::WithTopologyCache(hopts, opts.topology_cache);
  hopts.identity_ca_file = opts.identity_ca_file;
  if (!opts.icon_converter.empty()) {
    iconrender::RendererOptions ro;
    ro.converter = opts.icon_converter;
    hopts.icon_renderer = std::make_shared<iconrender::Renderer>(ro);
  }
  // In the order of the api section; no two options write the same field.
  std::vector<handlers::HandlerOpt> with = {
      handlers::WithSSHRecording(api.SSHRecording),
      handlers::WithMessageBus(opts.bus),
      handlers::WithMaxRestoreSize(api.MaxRestoreSize),
      handlers::WithRestoreStagingDir(api.RestoreStagingDir),
      handlers::WithRestoreDiskPolicy(api.RestoreDatabaseDir, api.RestoreMinFreeBytes, api.RestoreMinFreePercent),
  };
  if (!opts.database_url.empty()) with.push_back(handlers::WithDatabaseURL(opts.database_url));
  if (opts.encryptor) with.push_back(handlers::WithEncryptor(opts.encryptor));
  s->handler_ = std::make_unique<handlers::Handler>(st, cfg, log, hopts, with);

  if (opts.bus) {
    wshub::HubOptions hub_opts;
    hub_opts.allowed_origins = api.CORSOrigins;
    s->hub_ = std::make_unique<wshub::Hub>(*opts.bus, opts.ws_metrics, 100, 10, log, hub_opts);
  }

  RouterDeps deps;
  deps.api = api;
  deps.trusted_proxies = std::move(*trusted);
  deps.log = s->log_;
  if (opts.http_metrics) {
    metrics::HTTPMetrics* m = opts.http_metrics;
    deps.metrics = [m](std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed) {
      m->Observe(method, route.empty() ? metrics::kUnknownRoute : route, status, elapsed);
    };
  }
  deps.authenticate = Authenticate(*s->auth_store_, s->cfg_, s->recorder_.get(), s->usage_.get());
  deps.scim_auth = s->handler_->SCIMAuth();
  s->handler_->Bind(deps.bindings);
  Server* self = s.get();
  deps.bindings["handleHealth"] = [self](httpd::Request& q, httpd::Response& r) { self->handleHealth(q, r); };
  deps.bindings["handleVersion"] = [self](httpd::Request& q, httpd::Response& r) { self->handleVersion(q, r); };
  deps.bindings["handleCapabilities"] = [self](httpd::Request& q, httpd::Response& r) {
    self->handleCapabilities(q, r);
  };
  if (s->hub_) {
    deps.bindings["handleTopologyWS"] = [self](httpd::Request& q, httpd::Response& r) {
      self->handleTopologyWS(q, r);
    };
    deps.bindings["handleLogs"] = [self](httpd::Request& q, httpd::Response& r) { self->handleLogs(q, r); };
  }
  if (auto ok = CheckBindings(deps.bindings); !ok) return Fail(ok.error());
  s->built_ = BuildRouter(std::move(deps));
  return s;
}

Server::~Server() = default;

void Server::handleTopologyWS(httpd::Request& req, httpd::Response& res) {
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  hub_->HandleWebSocket(req, res, claims ? claims->UserID : "", claims ? claims->Role : "");
}

void Server::handleLogs(httpd::Request& req, httpd::Response& res) { hub_->HandleLogs(req, res); }

void Server::handleHealth(httpd::Request& req, httpd::Response& res) {
  if (opts_.health) {
    health::Response h = opts_.health->Handle(req.ctx);
    res.status = h.status;
    res.headers.Set("Content-Type", h.content_type);
    res.body = h.body;
    return;
  }
  handlers::Handler::writeJSON(res, 200, handlers::json{{"status", "ok"}});
}

void Server::handleVersion(httpd::Request&, httpd::Response& res) {
  handlers::Handler::writeJSON(res, 200, handlers::json{{"version", std::string(kVersion)}});
}

void Server::handleCapabilities(httpd::Request&, httpd::Response& res) {
  res.headers.Set("Cache-Control", "private, no-store");
  handlers::json j;
  j["api_version"] = "v1";
  j["features"] = {"api_keys.read_only", "observations.multi_area_scope", "events.history_cursor",
                   "observations.list_etag", "api_keys.read_only_incidents"};
  j["openapi_url"] = std::string(kOpenAPIPath);
  handlers::Handler::writeJSON(res, 200, j);
}

}  // namespace lantix::api
