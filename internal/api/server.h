// The api role's HTTP server: the handler groups, the route table bound to them, the
// authentication of the groups, and the server's own small documents (health,
// version, capabilities).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/authenticate.h"
#include "internal/api/handlers/groups.h"
#include "internal/api/router.h"
#include "internal/auth/tokens.h"
#include "internal/bus/bus.h"
#include "internal/config/server.h"
#include "internal/logging/logging.h"
#include "internal/store/store.h"

namespace lantix::metrics {
class HTTPMetrics;
}
namespace lantix::health {
class HealthChecker;
}
namespace lantix::metrics {
class WSMetrics;
}
namespace lantix::bus {
class MessageBus;
}
namespace lantix::topocache {
class TopoCache;
}
namespace lantix::api::wshub {
class Hub;
}
namespace lantix::iconrender {
class Renderer;
}

namespace lantix::api {

struct ServerOptions {
  metrics::HTTPMetrics* http_metrics = nullptr;  // null: no request metrics
  health::HealthChecker* health = nullptr;       // null: the server's own {"status":"ok"}
  std::string initial_admin_password;            // for the default-password warning only
  std::string identity_ca_file;                  // further CA for directories and identity providers
  // The live notifications: with a bus the server builds the websocket hub.
  bus::MessageBus* bus = nullptr;
  metrics::WSMetrics* ws_metrics = nullptr;  // null: the hub counts nothing
  topocache::TopoCache* topology_cache = nullptr;  // null: path readers go to the store
  std::string icon_converter;                // empty: rsvg-convert (the renderer is always built)
  // For backup and restore: the database URL (empty: none configured) and the
  // credential encryptor (null: none installed).
  std::string database_url;
  std::shared_ptr<const crypto::Encryptor> encryptor;
};

class Server {
 public:
  // Fails only on a malformed `api.trusted_proxies` entry.
  static Result<std::unique_ptr<Server>> New(store::Store& st, auth::Config cfg, ServerOptions opts,
                                             const config::APIConfig& api, logging::Logger log);

  // The HTTP handler of the whole server.
  const httpd::Handler& Router() const { return built_.handler; }
  const BuiltRouter& Built() const { return built_; }
  // The lane threads sign-ins may hold at once, hashing or waiting their turn: the
  // listener's lane has these beyond its own, so that health and version always find
  // a thread however many sign-ins arrive.
  int SignInThreads() const { return sign_in_threads_; }
  handlers::Groups& Handlers() { return *handler_; }

  void handleHealth(httpd::Request& req, httpd::Response& res);
  void handleVersion(httpd::Request& req, httpd::Response& res);
  void handleCapabilities(httpd::Request& req, httpd::Response& res);
  void handleTopologyWS(httpd::Request& req, httpd::Response& res);
  void handleLogs(httpd::Request& req, httpd::Response& res);
  static const httpd::Endpoint kHealth, kVersionEndpoint, kCapabilities, kTopologyWS, kLogs;

  // Null when the server was built without a bus.
  wshub::Hub* Hub() { return hub_.get(); }
  // The renderer of the icon endpoints (never null).
  iconrender::Renderer& IconRenderer() { return *icon_renderer_; }
  // The accounts' authentication state the cookie requests are checked against.
  UserStateCache& UserStates() { return *states_; }
  std::shared_ptr<const UserStateCache> SharedUserStates() const { return states_; }
  // The background writer of stamps and sign-in audit entries, and its counts.
  std::shared_ptr<const SideWriteQueue> SharedSideWrites() const { return usage_; }
  // An account's login changed: forget it here, close its websockets here, and tell
  // the other api processes.
  void UserAuthChanged(const std::string& user_id);
  // What an announcement from the bus does in this process.
  void ForgetUser(const std::string& user_id);
  ~Server();

 private:
  Server() = default;
  logging::Logger log_;
  ServerOptions opts_;
  auth::Config cfg_;
  std::unique_ptr<AuthStore> auth_store_;
  std::unique_ptr<APIKeyDenialRecorder> recorder_;
  std::shared_ptr<SideWriteQueue> usage_;  // shared with the metrics, which may outlive the server
  std::shared_ptr<UserStateCache> states_;  // shared with the metrics, which may outlive the server
  httpd::Middleware authenticate_;
  std::shared_ptr<iconrender::Renderer> icon_renderer_;
  std::unique_ptr<handlers::Groups> handler_;
  std::unique_ptr<wshub::Hub> hub_;
  BuiltRouter built_;
  int sign_in_threads_ = 0;
  // Last: gone before what its handler touches.
  std::unique_ptr<bus::Subscription> auth_changes_;
};

}  // namespace lantix::api
