// What every handler group shares: the small context (configuration, logger, bus,
// audit trail, the cached display settings, the handler options) and the base each
// group builds on. Store contracts are not in here: each group takes the narrowest
// ones it uses.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/api/handlers/respond.h"
#include "internal/auth/tokens.h"
#include "internal/base/time.h"
#include "internal/logging/logging.h"
#include "internal/store/session_limits.h"

namespace lantix::store {
class SettingsStore;
class AuditStore;
}  // namespace lantix::store
namespace lantix::iconrender {
class Renderer;
}
namespace lantix::bus {
class MessageBus;
}
namespace lantix::crypto {
class Encryptor;
}
namespace lantix::topocache {
class TopoCache;
}

namespace lantix::api::handlers {

class HashSlots;
class CallSlots;
class SideWrites;

struct Options {
  // The first administrator's initial password as the deployment configured it
  // (compared only, never stored or shown): the default-password warning.
  std::string initial_admin_password;
  // Clock of the handlers' own time decisions (tests).
  std::function<Time()> clock = Now;
  // Path computation and the routing table: the live per-area topology cache (absent:
  // every reader goes to the store).
  topocache::TopoCache* topology_cache = nullptr;
  // External identity: a further trusted CA bundle for the TLS of directories and
  // identity providers (deployments with a private CA, and tests); empty: the
  // system's trust store only.
  std::string identity_ca_file;
  // Icon packs: the SVG converter. None given: the handler context builds the default
  // (rsvg-convert with the renderer's defaults), so the icon endpoints always have one.
  std::shared_ptr<iconrender::Renderer> icon_renderer;
  // Sign-ins: the password checks that run at once (api.login_hash_concurrency), and
  // the listener's worker threads, at most half of which sign-ins hold.
  int login_hash_slots = 4;
  int http_workers = 8;
  // Directory binds, and identity-provider calls, that run at once, each on its own
  // (api.directory_slots).
  int directory_slots = 2;
};

// The option that hands the topology cache to the handlers.
inline Options& WithTopologyCache(Options& opts, topocache::TopoCache* cache) {
  opts.topology_cache = cache;
  return opts;
}

// The display settings the topology answers depend on, read through a 30 s cache
// shared by every group (a settings update expires it at once).
class DisplaySettings {
 public:
  DisplaySettings(store::SettingsStore& st, std::function<Time()> clock) : st_(st), clock_(std::move(clock)) {}
  std::string NameMode(const Context& ctx);
  std::string AreaColoring(const Context& ctx);
  void Expire();

 private:
  struct Cached {
    std::mutex mu;
    std::string value;
    Time expiry{};
  };
  std::string get(const Context& ctx, Cached& c, const std::string& key, std::string_view fallback);
  store::SettingsStore& st_;
  std::function<Time()> clock_;
  Cached name_mode_, area_coloring_;
};

class HandlerContext;
// What not every deployment has, or what the api section of the configuration gives:
// each option only stores its argument in the context, in the order given.
using HandlerOpt = std::function<void(HandlerContext&)>;

class HandlerContext {
 public:
  HandlerContext(store::SettingsStore& settings, store::AuditStore& audit_log, auth::Config cfg, logging::Logger log,
                 Options opts, const std::vector<HandlerOpt>& with = {});
  HandlerContext(const HandlerContext&) = delete;
  HandlerContext& operator=(const HandlerContext&) = delete;

  auth::Config cfg;
  logging::Logger log;
  Options opts;
  store::AuditStore& audit_log;
  DisplaySettings display;
  // The hash of a fixed text no one uses as a password: refusals that no stored hash
  // can judge are checked against it, so that they cost as much as a real check.
  std::string dummy_hash;
  // The password checks of sign-ins running at once, in turns across client networks.
  std::shared_ptr<HashSlots> hash_slots;
  // The directory binds and the identity-provider calls running at once (call_slots.h).
  std::shared_ptr<CallSlots> directory_slots, provider_slots;

  // Handler options (see the With... functions).
  bool ssh_recording = false;
  std::function<void(const std::string&)> user_auth_changed;
  bus::MessageBus* bus = nullptr;  // shared with the process, not owned
  int64_t max_restore_size = 0;
  std::string restore_stage_dir;
  std::string restore_database_dir;
  int64_t restore_min_free_bytes = 0;
  int restore_min_free_percent = 0;
  std::string database_url;
  std::shared_ptr<const crypto::Encryptor> encryptor;
  SideWrites* side_writes = nullptr;  // the server's background writer, not owned; none: requests write
};

// The handler options (each stores its argument and nothing else; given twice, the
// later value stays).
HandlerOpt WithSSHRecording(bool on);
HandlerOpt WithMessageBus(bus::MessageBus* mb);
HandlerOpt WithMaxRestoreSize(int64_t bytes);
HandlerOpt WithRestoreStagingDir(std::string dir);
HandlerOpt WithRestoreDiskPolicy(std::string dir, int64_t min_free_bytes, int min_free_percent);
HandlerOpt WithDatabaseURL(std::string url);
HandlerOpt WithEncryptor(std::shared_ptr<const crypto::Encryptor> enc);
// What to do after an account's login changed (the server drops its cached state,
// closes the account's websockets and announces it on the bus).
HandlerOpt WithUserAuthChanged(std::function<void(const std::string&)> fn);
// The background writer of sign-in audit entries and SCIM last-use stamps.
HandlerOpt WithSideWrites(SideWrites* writes);

// The base of every handler group: the shared context and the helpers that need it.
class GroupBase {
 public:
  void writeInternalError(Response& res, const Error& err, std::string_view log_message) const {
    handlers::writeInternalError(log_, res, err, log_message);
  }
  void writeLookupError(Response& res, const Error& err, std::string_view not_found, std::string_view log_message,
                        int status = 404) const {
    handlers::writeLookupError(log_, res, err, not_found, log_message, status);
  }
  void writeLookupErrorAs404(Response& res, const Error& err, std::string_view not_found,
                             std::string_view log_message) const {
    handlers::writeLookupErrorAs404(log_, res, err, not_found, log_message);
  }
  void audit(const Request& req, std::string_view action, std::string_view entity_type, std::string_view entity_id,
             json detail = json()) const {
    handlers::audit(hc_.audit_log, log_, req, action, entity_type, entity_id, std::move(detail));
  }
  void auditAuth(const Request& req, std::string_view action, std::optional<std::string> user_id,
                 std::string_view username, json detail = json()) const {
    handlers::auditAuth(hc_.audit_log, hc_.side_writes, log_, req, action, std::move(user_id), username,
                        std::move(detail));
  }
  // After a change that ends an account's open access (logout, a revoked session, a
  // new password, role or active flag, deletion): every api process forgets what it
  // knew of the account and closes its websockets.
  void userAuthChanged(const std::string& user_id) const {
    if (hc_.user_auth_changed && !user_id.empty()) hc_.user_auth_changed(user_id);
  }
  // The process's bus connection (none: the endpoints that publish answer 503
  // "message bus not available").
  bus::MessageBus* messageBus() const { return hc_.bus; }
  std::string displayNameMode(const Context& ctx) const { return hc_.display.NameMode(ctx); }
  std::string areaColoringPreference(const Context& ctx) const { return hc_.display.AreaColoring(ctx); }
  void expireDisplaySettings() const { hc_.display.Expire(); }
  const std::string& dummyPasswordHash() const { return hc_.dummy_hash; }
  HashSlots& hashSlots() const { return *hc_.hash_slots; }
  CallSlots& directorySlots() const { return *hc_.directory_slots; }
  CallSlots& providerSlots() const { return *hc_.provider_slots; }
  SideWrites* sideWrites() const { return hc_.side_writes; }

 protected:
  explicit GroupBase(HandlerContext& hc) : hc_(hc), cfg_(hc.cfg), log_(hc.log), opts_(hc.opts) {}

  HandlerContext& hc_;
  const auth::Config& cfg_;
  logging::Logger log_;
  const Options& opts_;
};

// A group's endpoint: its name in the route table, the member that serves it and the
// declaration of what it reads and answers (endpoint.h), which the API description
// is made from.
template <class G>
struct EndpointBinding {
  const char* name;
  void (G::*fn)(Request&, Response&);
  httpd::Declared declaration;
};

// Binds each endpoint of `group` to its name; a name bound before (by this group or
// another) is recorded by the bindings, and the server refuses to start. Each screen
// reads its body's "$ref"s from the bindings' component schemas.
template <class G>
void bindEndpoints(httpd::Bindings& b, G* group,
                   std::type_identity_t<std::initializer_list<EndpointBinding<G>>> endpoints) {
  for (const auto& e : endpoints) {
    auto fn = e.fn;
    const Endpoint* decl = e.declaration.get();
    auto screen = std::make_shared<const httpd::Screen>(*decl, b.Components());
    b[e.name] = httpd::Bound{[group, fn, decl, screen](Request& req, Response& res) {
                               req.endpoint = decl;
                               if (decl->holds.reads_only()) req.ctx = store::ReadOnly(req.ctx);
                               if (!screen->Admit(req, res)) return;
                               (group->*fn)(req, res);
                               failCutShort(req, res);
                             },
                             decl};
  }
}

}  // namespace lantix::api::handlers
