// The device terminal group: the SSH/telnet proxy on a websocket, the session
// history, the recordings and the clearing of pinned host keys. Sources:
// terminal_ssh.cpp (the proxy), terminal_sessions.cpp (the REST endpoints).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/handlers/context.h"

namespace lantix::store {
class SSHStore;
class SettingsStore;
class TopologyStore;
class SNMPStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

class TerminalHandler : public GroupBase {
 public:
  struct Stores {
    store::SSHStore& ssh;
    store::SettingsStore& settings;
    store::TopologyStore& topology;
    store::SNMPStore& snmp;
  };
  TerminalHandler(HandlerContext& hc, Stores st) : GroupBase(hc), st_(st) {}
  // Ends the open terminals and waits for their tasks.
  ~TerminalHandler();

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);
  // The origins the API admits for cross-origin requests (api.cors_origins): a
  // terminal websocket from one of them is accepted besides same-host pages.
  void SetAllowedOrigins(std::vector<std::string> origins) { origins_ = std::move(origins); }

  void HandleSSH(Request& req, Response& res);
  void ListSSHSessions(Request& req, Response& res);
  void GetSSHSession(Request& req, Response& res);
  void GetSSHSessionLog(Request& req, Response& res);
  void ClearSSHKnownHost(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListSSHSessions, kGetSSHSession, kGetSSHSessionLog, kClearSSHKnownHost, kHandleSSH;

  // Whether sessions are recorded now: the system setting, else the configuration.
  bool recordingEnabled(const Context& ctx);

  // Terminals one user may have open at once (each holds a websocket, its tasks and
  // a device connection), as the hub bounds a user's websockets.
  static constexpr int kMaxSessionsPerUser = 10;

 private:
  struct Terminal;
  std::string resolveDialHost(const Context& ctx, const std::string& device_id, const std::string& router_id);
  bool originAllowed(const Request& req) const;
  void serve(Terminal& t);

  Stores st_;
  std::vector<std::string> origins_;
  // Open terminals (their tasks run apart from the request), for the shutdown.
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  std::vector<Terminal*> live_;
  bool stopping_ = false;
  // Open terminals per user, counted from the accepted upgrade request until the
  // terminal ends; shared with the terminals' slots, which may outlive a request.
  struct SessionCounts {
    std::mutex mu;
    std::map<std::string, int> per_user;
  };
  std::shared_ptr<SessionCounts> sessions_ = std::make_shared<SessionCounts>();
  // One of the user's slots (released when the last holder lets it go), or none when
  // all are taken.
  std::shared_ptr<void> takeSessionSlot(const std::string& user_id);
};

}  // namespace lantix::api::handlers
