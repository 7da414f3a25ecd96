// The settings group: the system settings, the caller's own settings, the DNS
// refresh, and the global search. Sources: settings_admin.cpp, search_admin.cpp.
#pragma once

#include "internal/api/handlers/context.h"

namespace lantix::store {
class Store;
class SettingsStore;
class SearchStore;
}  // namespace lantix::store

namespace lantix::api::handlers {

class SettingsHandler : public GroupBase {
 public:
  struct Stores {
    store::SettingsStore& settings;
    store::SearchStore& search;
  };
  // A settings update is one transaction over the settings: the whole store for it,
  // the narrow contracts for the reads.
  SettingsHandler(HandlerContext& hc, store::Store& tx, Stores st) : GroupBase(hc), store_(tx), stores_(st) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void GetSystemSettings(Request& req, Response& res);
  void UpdateSystemSettings(Request& req, Response& res);
  void RefreshDNS(Request& req, Response& res);
  void GetMySettings(Request& req, Response& res);
  void UpdateMySettings(Request& req, Response& res);
  void GlobalSearch(Request& req, Response& res);
  static const Endpoint kGlobalSearch, kGetSystemSettings, kUpdateSystemSettings, kRefreshDNS, kGetMySettings, kUpdateMySettings;

 private:
  store::Store& store_;  // transactions only
  Stores stores_;
};

}  // namespace lantix::api::handlers
