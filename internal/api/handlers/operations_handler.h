// The operations group: incidents, maintenance windows, alert rules and their channel
// bindings, alerts and their suppressions, notification channels and their test
// sends. Sources: incidents.cpp, maintenance.cpp, alert_rules.cpp, alerts.cpp,
// channels.cpp, channel_sends.cpp.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handlers/context.h"
#include "internal/mail/destinations.h"

namespace lantix::store {
class Store;
class AlertStore;
class IncidentStore;
class TopologyStore;
class RoutingHierarchyStore;
struct AlertInstance;
struct NotificationChannel;
}  // namespace lantix::store

namespace lantix::api::handlers {

// The limits of the test sends. Production keeps the default limits and sets the
// allowed SMTP destinations from the configuration; tests shorten the limits, add the
// CA of their own servers or admit their mail servers' ports.
struct DeliveryOptions {
  std::chrono::milliseconds http_connect_timeout{10000};
  std::chrono::milliseconds http_timeout{10000};
  std::chrono::milliseconds smtp_connect_timeout{10000};
  // The whole SMTP dialogue after the connection is up.
  std::chrono::milliseconds smtp_conversation_timeout{30000};
  // Extra trusted CA file for https and SMTP TLS (empty: the system's roots only).
  std::string ca_file;
  // The SMTP servers e-mail tests may reach (notifications.smtp_allowed_destinations).
  mail::Destinations smtp_allowed;
};

class OperationsHandler : public GroupBase {
 public:
  struct Stores {
    store::AlertStore& alerts;
    store::IncidentStore& incidents;
    store::TopologyStore& topology;    // device display names
    store::RoutingHierarchyStore& hierarchy;  // area scope labels
  };
  // `tx` only runs the transaction that replaces a rule's channel bindings.
  OperationsHandler(HandlerContext& hc, store::Store& tx, Stores stores)
      : GroupBase(hc), tx_(tx), stores_(stores) {}

  void Bind(httpd::Bindings& b);

  void SetDeliveryOptions(DeliveryOptions opts) { delivery_ = std::move(opts); }

  // incidents
  void ListIncidents(Request& req, Response& res);
  void GetIncident(Request& req, Response& res);
  void AcknowledgeIncident(Request& req, Response& res);
  void ResolveIncident(Request& req, Response& res);

  // maintenance windows
  void CreateMaintenanceWindow(Request& req, Response& res);
  void ListMaintenanceWindows(Request& req, Response& res);
  void GetMaintenanceWindow(Request& req, Response& res);
  void UpdateMaintenanceWindow(Request& req, Response& res);
  void DeleteMaintenanceWindow(Request& req, Response& res);

  // alert rules
  void ListAlertRules(Request& req, Response& res);
  void CreateAlertRule(Request& req, Response& res);
  void GetAlertRule(Request& req, Response& res);
  void UpdateAlertRule(Request& req, Response& res);
  void DeleteAlertRule(Request& req, Response& res);
  void ToggleAlertRule(Request& req, Response& res);
  void ListRuleChannels(Request& req, Response& res);
  void SetRuleChannels(Request& req, Response& res);

  // alerts
  void ListAlerts(Request& req, Response& res);
  void GetAlert(Request& req, Response& res);
  void AcknowledgeAlert(Request& req, Response& res);
  void ResolveAlertManually(Request& req, Response& res);
  void IgnoreAlert(Request& req, Response& res);
  void DeleteAlert(Request& req, Response& res);
  void DeleteAllAlerts(Request& req, Response& res);
  void ResolveAlertGroup(Request& req, Response& res);
  void AcknowledgeAlertGroup(Request& req, Response& res);
  void IgnoreAlertGroup(Request& req, Response& res);
  void ListAlertSuppressions(Request& req, Response& res);
  void DeleteAlertSuppression(Request& req, Response& res);

  // notification channels
  void CreateNotificationChannel(Request& req, Response& res);
  void ListNotificationChannels(Request& req, Response& res);
  void UpdateNotificationChannel(Request& req, Response& res);
  void DeleteNotificationChannel(Request& req, Response& res);
  void TestNotificationChannel(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListAlerts, kGetAlert, kAcknowledgeAlert, kResolveAlertManually, kIgnoreAlert, kDeleteAlert, kDeleteAllAlerts, kResolveAlertGroup, kAcknowledgeAlertGroup, kIgnoreAlertGroup, kListAlertSuppressions, kDeleteAlertSuppression, kListAlertRules, kCreateAlertRule, kGetAlertRule, kUpdateAlertRule, kToggleAlertRule, kDeleteAlertRule, kListRuleChannels, kSetRuleChannels, kCreateNotificationChannel, kListNotificationChannels, kUpdateNotificationChannel, kDeleteNotificationChannel, kTestNotificationChannel, kCreateMaintenanceWindow, kListMaintenanceWindows, kGetMaintenanceWindow, kUpdateMaintenanceWindow, kDeleteMaintenanceWindow, kListIncidents, kGetIncident, kAcknowledgeIncident, kResolveIncident;

  // The test sends, each returning the delivery's error.
  Status testWebhook(const Context& ctx, const store::NotificationChannel& ch) const;
  Status testSlack(const Context& ctx, const store::NotificationChannel& ch) const;
  Status testTeams(const Context& ctx, const store::NotificationChannel& ch) const;
  Status sendEmail(const Context& ctx, const store::NotificationChannel& ch, std::string_view subject,
                   std::string_view body) const;

  // The label of an area's scope, e.g. "OSPFv3 (IPv6) · pid 10 · 0.0.0.0".
  static std::string scopeLabel(std::string_view protocol, std::string_view process_id,
                                std::string_view address_family, std::string_view area_id);
  // An event type the rules accept: one of the documented ones, or a "prefix*" glob.
  static bool isValidEventType(std::string_view event_type);

 private:
  // Publishes "alert.resolved" for the instance on "lantix.alerts" (nothing without a bus).
  void publishAlertResolved(const store::AlertInstance& inst) const;
  // Correlation key and reason of a group action; false after answering 400.
  bool decodeGroupAction(const Request& req, Response& res, std::string& key, std::string& reason) const;

  store::Store& tx_;
  Stores stores_;
  DeliveryOptions delivery_;
};

}  // namespace lantix::api::handlers
