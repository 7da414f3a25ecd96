// The users-and-keys group: user accounts, their sessions, API keys and the audit
// log. Sources: users.cpp, api_keys.cpp, audit_log.cpp.
#pragma once

#include "internal/api/handlers/context.h"

namespace lantix::store {
class Store;
class UserStore;
class UserSessionStore;
class APIKeyStore;
class AuditStore;
class SettingsStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

class UsersHandler : public GroupBase {
 public:
  struct Stores {
    store::UserStore& users;
    store::UserSessionStore& sessions;
    store::APIKeyStore& api_keys;
    store::AuditStore& audit;
    store::SettingsStore& settings;
  };
  // Changes of an account and its sessions are one transaction: the whole store for
  // them, the narrow contracts for everything else.
  UsersHandler(HandlerContext& hc, store::Store& tx, Stores st) : GroupBase(hc), store_(tx), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListUsers(Request& req, Response& res);
  void CreateUser(Request& req, Response& res);
  void GetUser(Request& req, Response& res);
  void UpdateUser(Request& req, Response& res);
  void ResetUserPassword(Request& req, Response& res);
  void DeleteUser(Request& req, Response& res);
  void ListSessions(Request& req, Response& res);
  void RevokeSession(Request& req, Response& res);
  void RevokeUserSessions(Request& req, Response& res);
  void CreateAPIKey(Request& req, Response& res);
  void ListAPIKeys(Request& req, Response& res);
  void DeleteAPIKey(Request& req, Response& res);
  void ListAuditLog(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListUsers, kCreateUser, kGetUser, kUpdateUser, kResetUserPassword, kDeleteUser, kListSessions, kRevokeSession, kRevokeUserSessions, kCreateAPIKey, kListAPIKeys, kDeleteAPIKey, kListAuditLog;

 private:
  store::Store& store_;  // transactions only
  Stores stores_;
};

}  // namespace lantix::api::handlers
