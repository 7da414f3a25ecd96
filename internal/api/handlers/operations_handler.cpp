#include "internal/api/handlers/operations_handler.h"

namespace lantix::api::handlers {

void OperationsHandler::Bind(httpd::Bindings& b) {
  using H = OperationsHandler;
  bindEndpoints<H>(b, this,
                   {
                       {"ListIncidents", &H::ListIncidents},
                       {"GetIncident", &H::GetIncident},
                       {"AcknowledgeIncident", &H::AcknowledgeIncident},
                       {"ResolveIncident", &H::ResolveIncident},
                       {"CreateMaintenanceWindow", &H::CreateMaintenanceWindow},
                       {"ListMaintenanceWindows", &H::ListMaintenanceWindows},
                       {"GetMaintenanceWindow", &H::GetMaintenanceWindow},
                       {"UpdateMaintenanceWindow", &H::UpdateMaintenanceWindow},
                       {"DeleteMaintenanceWindow", &H::DeleteMaintenanceWindow},
                       {"ListAlertRules", &H::ListAlertRules},
                       {"CreateAlertRule", &H::CreateAlertRule},
                       {"GetAlertRule", &H::GetAlertRule},
                       {"UpdateAlertRule", &H::UpdateAlertRule},
                       {"DeleteAlertRule", &H::DeleteAlertRule},
                       {"ToggleAlertRule", &H::ToggleAlertRule},
                       {"ListRuleChannels", &H::ListRuleChannels},
                       {"SetRuleChannels", &H::SetRuleChannels},
                       {"ListAlerts", &H::ListAlerts},
                       {"GetAlert", &H::GetAlert},
                       {"AcknowledgeAlert", &H::AcknowledgeAlert},
                       {"ResolveAlertManually", &H::ResolveAlertManually},
                       {"IgnoreAlert", &H::IgnoreAlert},
                       {"DeleteAlert", &H::DeleteAlert},
                       {"DeleteAllAlerts", &H::DeleteAllAlerts},
                       {"ResolveAlertGroup", &H::ResolveAlertGroup},
                       {"AcknowledgeAlertGroup", &H::AcknowledgeAlertGroup},
                       {"IgnoreAlertGroup", &H::IgnoreAlertGroup},
                       {"ListAlertSuppressions", &H::ListAlertSuppressions},
                       {"DeleteAlertSuppression", &H::DeleteAlertSuppression},
                       {"CreateNotificationChannel", &H::CreateNotificationChannel},
                       {"ListNotificationChannels", &H::ListNotificationChannels},
                       {"UpdateNotificationChannel", &H::UpdateNotificationChannel},
                       {"DeleteNotificationChannel", &H::DeleteNotificationChannel},
                       {"TestNotificationChannel", &H::TestNotificationChannel},
                   });
}

}  // namespace lantix::api::handlers
