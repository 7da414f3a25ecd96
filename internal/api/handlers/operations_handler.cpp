/*
 * Connects the operations group's HTTP operations to the member functions that answer them. One
 * table pairs an operation name with a handler method and the static Endpoint describing what that
 * method reads and answers, and bindEndpoints enters the rows into the server's bindings. No
 * request is handled and no store is touched here; the methods do that when a request arrives. A
 * method declared in the class is not reachable through this table until it has a row.
 */
#include "internal/api/handlers/operations_handler.h"

namespace lantix::api::handlers {

// Needs a constructed handler, because the rows hold pointers to member functions, which can only
// be called on an object; `this` supplies it. The rows take just the addresses of the Endpoint
// constants and read none of their contents.
void OperationsHandler::Bind(httpd::Bindings& b) {
  using H = OperationsHandler;
  // The three columns of a row must name the same operation. The methods share one signature and
  // the constants one type, so the compiler accepts a mixed row: "ListAlerts" beside
  // `&H::GetAlert` would build and send the list operation to the single-alert method. A new
  // operation needs its method and constant declared in the class, both defined, and a row here.
  bindEndpoints<H>(b, this,
                   {
                       {"ListIncidents", &H::ListIncidents, &H::kListIncidents},
                       {"GetIncident", &H::GetIncident, &H::kGetIncident},
                       {"AcknowledgeIncident", &H::AcknowledgeIncident, &H::kAcknowledgeIncident},
                       {"ResolveIncident", &H::ResolveIncident, &H::kResolveIncident},
                       {"CreateMaintenanceWindow", &H::CreateMaintenanceWindow, &H::kCreateMaintenanceWindow},
                       {"ListMaintenanceWindows", &H::ListMaintenanceWindows, &H::kListMaintenanceWindows},
                       {"GetMaintenanceWindow", &H::GetMaintenanceWindow, &H::kGetMaintenanceWindow},
                       {"UpdateMaintenanceWindow", &H::UpdateMaintenanceWindow, &H::kUpdateMaintenanceWindow},
                       {"DeleteMaintenanceWindow", &H::DeleteMaintenanceWindow, &H::kDeleteMaintenanceWindow},
                       {"ListAlertRules", &H::ListAlertRules, &H::kListAlertRules},
                       {"CreateAlertRule", &H::CreateAlertRule, &H::kCreateAlertRule},
                       {"GetAlertRule", &H::GetAlertRule, &H::kGetAlertRule},
                       {"UpdateAlertRule", &H::UpdateAlertRule, &H::kUpdateAlertRule},
                       {"DeleteAlertRule", &H::DeleteAlertRule, &H::kDeleteAlertRule},
                       {"ToggleAlertRule", &H::ToggleAlertRule, &H::kToggleAlertRule},
                       {"ListRuleChannels", &H::ListRuleChannels, &H::kListRuleChannels},
                       {"SetRuleChannels", &H::SetRuleChannels, &H::kSetRuleChannels},
                       {"ListAlerts", &H::ListAlerts, &H::kListAlerts},
                       {"GetAlert", &H::GetAlert, &H::kGetAlert},
                       {"AcknowledgeAlert", &H::AcknowledgeAlert, &H::kAcknowledgeAlert},
                       {"ResolveAlertManually", &H::ResolveAlertManually, &H::kResolveAlertManually},
                       {"IgnoreAlert", &H::IgnoreAlert, &H::kIgnoreAlert},
                       {"DeleteAlert", &H::DeleteAlert, &H::kDeleteAlert},
                       {"DeleteAllAlerts", &H::DeleteAllAlerts, &H::kDeleteAllAlerts},
                       {"ResolveAlertGroup", &H::ResolveAlertGroup, &H::kResolveAlertGroup},
                       {"AcknowledgeAlertGroup", &H::AcknowledgeAlertGroup, &H::kAcknowledgeAlertGroup},
                       {"IgnoreAlertGroup", &H::IgnoreAlertGroup, &H::kIgnoreAlertGroup},
                       {"ListAlertSuppressions", &H::ListAlertSuppressions, &H::kListAlertSuppressions},
                       {"DeleteAlertSuppression", &H::DeleteAlertSuppression, &H::kDeleteAlertSuppression},
                       {"CreateNotificationChannel", &H::CreateNotificationChannel, &H::kCreateNotificationChannel},
                       {"ListNotificationChannels", &H::ListNotificationChannels, &H::kListNotificationChannels},
                       {"UpdateNotificationChannel", &H::UpdateNotificationChannel, &H::kUpdateNotificationChannel},
                       {"DeleteNotificationChannel", &H::DeleteNotificationChannel, &H::kDeleteNotificationChannel},
                       {"TestNotificationChannel", &H::TestNotificationChannel, &H::kTestNotificationChannel},
                   });
}

}  // namespace lantix::api::handlers
