// Alert rules and their scopes, maintenance windows and notification channels.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"
#include "internal/store/common.h"

namespace lantix::store {

class HierarchyStore;

// The all-zero UUID: a rule scoped to it is global.
inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

struct AlertRule {
  std::string ID{};
  std::string Name;
  std::string Description{};
  std::string Severity;
  std::string EventType;
  JSONValue Condition;  // an object; null is written as {}
  std::string ScopeType;     // "area", "network", "routing_domain", "protocol_instance", ...
  std::string ScopeID;
  bool Enabled = false;
  int64_t CooldownSecs = 0;
  std::string CreatedBy{};  // user ID
  Time CreatedAt{};
  Time UpdatedAt{};
  // The area IDs below a network, routing-domain or protocol-instance scope. Filled
  // only by ExpandAlertRuleScopes and never serialised.
  std::optional<std::set<std::string>> ScopeAreaIDs{};
};

struct ScopeExpansionWarning {
  std::string RuleName;
  std::string ScopeType;
  std::string ScopeID;
  std::optional<Error> Err;  // the look-up failure, if any
  bool Empty = false;        // the scope holds no area
};

// For every rule with a non-empty, non-nil scope ID and scope type "network",
// "routing_domain" (nested domains included) or "protocol_instance", sets
// `ScopeAreaIDs` to the area IDs below that node. A failed look-up leaves the set
// absent and adds a warning with `Err`; an empty answer sets an empty set and adds a
// warning with `Empty`. Other rules are left untouched.
std::vector<ScopeExpansionWarning> ExpandAlertRuleScopes(const Context& ctx, HierarchyStore& store,
                                                         std::vector<AlertRule>& rules);

// Whether the rule applies to a device in the given areas: always for a global rule
// (empty or nil scope ID); for "area" when the list holds the scope ID; for the
// expanded scope types when one of the areas is in `ScopeAreaIDs`; otherwise never.
bool AppliesToDeviceAreas(const AlertRule& rule, const std::vector<std::string>& device_area_ids);

struct MaintenanceWindow {
  std::string ID{};
  std::string Name;
  std::string Description{};
  std::string ScopeType;
  std::optional<std::string> ScopeID;
  Time StartTime{};
  Time EndTime{};
  bool Recurring = false;
  std::optional<JSONValue> Recurrence{};  // an object
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct NotificationChannel {
  std::string ID;
  std::string Name;
  std::string ChannelType;
  // Settings; after a read the secret keys ("password", "webhook_url") hold plain text.
  JSONValue Config;
  bool Enabled = false;
  std::string CreatedBy;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A copy of a channel configuration with "password" (whenever present) and a
// non-empty text "webhook_url" replaced by "***". Null stays null.
nlohmann::json MaskChannelConfigSecrets(const nlohmann::json& config);

void to_json(nlohmann::ordered_json& j, const AlertRule& v);
void from_json(const nlohmann::ordered_json& j, AlertRule& v);
void to_json(nlohmann::ordered_json& j, const MaintenanceWindow& v);
void from_json(const nlohmann::ordered_json& j, MaintenanceWindow& v);
// Written with the configuration's secrets masked: the JSON form is for API output.
void to_json(nlohmann::ordered_json& j, const NotificationChannel& v);
void from_json(const nlohmann::ordered_json& j, NotificationChannel& v);

// ---- alert instances, suppressions, delivery records ----

inline constexpr std::string_view kAlertFiring = "firing";
inline constexpr std::string_view kAlertAcknowledged = "acknowledged";
inline constexpr std::string_view kAlertResolved = "resolved";

// The rule the SNMP poller raises its auto-disable alerts under.
inline constexpr std::string_view kSNMPTargetDisabledRuleID = "a0000000-0000-0000-0000-000000000001";

struct AlertInstance {
  std::string ID;
  std::string RuleID;
  std::optional<std::string> AreaID;
  std::optional<std::string> RouterID;
  std::string Severity;
  std::string Status;
  std::string Summary;
  JSONValue Detail;  // an object, or null when absent
  std::string EntityKey;
  std::string CorrelationKey;
  Time FiredAt{};
  std::optional<Time> ResolvedAt;
  std::optional<Time> AcknowledgedAt;
  std::optional<std::string> AcknowledgedBy;
  std::optional<std::string> TriggeringEventID;
};

// Empty texts and zero times mean "no filter".
struct AlertInstanceFilter {
  std::string Status;
  std::string Severity;
  std::string AreaID;
  std::string RuleID;
  std::string RouterID;
  Time From{};
  Time To{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct AlertSuppression {
  std::string RuleID;
  std::string EntityKey;
  std::string Reason;
  std::optional<std::string> CreatedBy{};
  Time CreatedAt{};
  std::string RuleName{};  // filled by the listing only
};

inline constexpr std::string_view kNotifySent = "sent";
inline constexpr std::string_view kNotifyFailed = "failed";

struct NotificationLog {
  std::string ID;
  std::string AlertInstanceID;
  std::string ChannelID;
  std::string Status;
  Time AttemptedAt{};
  std::string ErrorMessage;
};

struct RuleNotificationLink {
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelType;
  std::string NotifyOn;  // "firing", "resolved" or "both"
  bool Enabled = false;
};

// A channel bound to a rule as the notifier reads it: the channel (secrets
// deciphered) and the link's notify-on value.
struct RuleChannel {
  NotificationChannel Channel;
  std::string NotifyOn;
};

// ---- validation shared by the store's writes and the API ----

// Refuses a CR, LF or NUL in `value`: such text must never reach a mail header, an
// SMTP command or an HTTP header. The error names `field`, never the value.
Status RefuseControlChars(std::string_view field, std::string_view value);
// A rule name that may travel into mail subjects and chat messages.
Status ValidateAlertRule(const AlertRule& rule);
// The channel type, its name and every configuration value that reaches a protocol
// line: e-mail host, addresses, user name and password, webhook header names and
// values, and the URLs (no CR, LF or NUL); and an e-mail channel's addresses, which
// must be bare (no "<" or ">").
Status ValidateNotificationChannel(const NotificationChannel& channel);
// True for a webhook header that decides how the request is framed ("Content-Length",
// "Transfer-Encoding", in any case): the HTTP client sets those itself. The API
// refuses them when a channel is written; the store accepts them (a backup holding one
// still restores, without it), and the senders leave a stored one out.
bool IsFramingHeader(std::string_view name);
// One of "firing", "resolved", "both".
Status ValidateNotifyOn(std::string_view notify_on);

void to_json(nlohmann::ordered_json& j, const AlertInstance& v);
void from_json(const nlohmann::ordered_json& j, AlertInstance& v);
void to_json(nlohmann::ordered_json& j, const AlertSuppression& v);
void to_json(nlohmann::ordered_json& j, const NotificationLog& v);
void to_json(nlohmann::ordered_json& j, const RuleNotificationLink& v);

// The areas and devices a maintenance window covers at one time.
struct MaintenanceCoverage {
  std::set<std::string> Areas;
  std::set<std::string> Devices;
};

// Store contract domain interface: alert rules, alerts, suppressions, notification
// channels and maintenance windows. Operations take the request context first.
class AlertStore {
 public:
  virtual ~AlertStore() = default;

  // ---- rules ----
  virtual Status CreateAlertRule(const Context& ctx, AlertRule& rule) = 0;
  virtual Result<AlertRule> GetAlertRule(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<AlertRule>> ListAlertRules(const Context& ctx, bool enabled_only) = 0;
  virtual Result<std::pair<std::vector<AlertRule>, int64_t>> ListAlertRulesPaginated(
      const Context& ctx, bool enabled_only, PaginationParams page) = 0;
  virtual Status UpdateAlertRule(const Context& ctx, AlertRule& rule) = 0;
  virtual Status DeleteAlertRule(const Context& ctx, const std::string& id) = 0;

  // ---- instances ----
  // True when a row was written; false (no error) when an open instance of the same
  // rule and entity already exists.
  virtual Result<bool> CreateAlertInstance(const Context& ctx, AlertInstance& instance) = 0;
  // CreateAlertInstance for many instances in one statement: element i of the result
  // tells whether instances[i] was written (its ID and fired time are then filled in).
  // Of several instances of one rule and entity only the first is tried.
  virtual Result<std::vector<bool>> CreateAlertInstances(const Context& ctx, std::vector<AlertInstance>& instances) = 0;
  virtual Result<AlertInstance> GetAlertInstance(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::pair<std::vector<AlertInstance>, int64_t>> ListAlertInstances(
      const Context& ctx, const AlertInstanceFilter& filter) = 0;
  virtual Status AcknowledgeAlert(const Context& ctx, const std::string& id, const std::string& user_id) = 0;
  virtual Status ResolveAlert(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteAlertInstance(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteAllAlertInstances(const Context& ctx) = 0;
  virtual Result<std::vector<AlertInstance>> ListFiringAlertsByRuleIDs(const Context& ctx,
                                                                       const std::vector<std::string>& rule_ids) = 0;
  virtual Result<int64_t> DeleteExpiredAlertInstances(const Context& ctx, int64_t days) = 0;
  // The driver's no-rows error itself when nothing is open.
  virtual Result<AlertInstance> GetFiringAlertByEntityKey(const Context& ctx, const std::string& rule_id,
                                                          const std::string& entity_key) = 0;
  virtual Result<std::vector<AlertInstance>> ResolveAlertsForRecovery(const Context& ctx,
                                                                      const std::string& entity_key,
                                                                      const std::string& network_id) = 0;
  // ResolveAlertsForRecovery for many (entity key, network ID) pairs in one statement.
  virtual Result<std::vector<AlertInstance>> ResolveAlertsForRecoveries(
      const Context& ctx, const std::vector<std::pair<std::string, std::string>>& recoveries) = 0;
  virtual Result<std::vector<AlertInstance>> ResolveStuckDeviceDownAlerts(const Context& ctx, Time seen_after,
                                                                          Time fired_before) = 0;
  virtual Result<std::vector<AlertInstance>> ResolveAlertsByCorrelationKey(const Context& ctx,
                                                                           const std::string& key) = 0;
  virtual Result<std::vector<AlertInstance>> AcknowledgeAlertsByCorrelationKey(const Context& ctx,
                                                                               const std::string& key,
                                                                               const std::string& user_id) = 0;
  virtual Result<std::vector<AlertInstance>> ListActiveAlertsByCorrelationKey(const Context& ctx,
                                                                              const std::string& key) = 0;

  // ---- suppressions ----
  virtual Status CreateAlertSuppression(const Context& ctx, AlertSuppression& s) = 0;
  virtual Status DeleteAlertSuppression(const Context& ctx, const std::string& rule_id,
                                        const std::string& entity_key) = 0;
  virtual Result<std::vector<AlertSuppression>> ListAlertSuppressions(const Context& ctx) = 0;
  virtual Result<bool> IsAlertSuppressed(const Context& ctx, const std::string& rule_id,
                                         const std::string& entity_key) = 0;
  // Absent (no error, no query) for an empty list.
  virtual Result<std::optional<std::map<std::string, std::set<std::string>>>> ListSuppressedEntityKeys(
      const Context& ctx, const std::vector<std::string>& rule_ids) = 0;
  // A text that changes whenever a rule or a suppression is created, changed or
  // deleted: callers that keep rules and suppressions in memory compare it to know
  // when to read them again.
  virtual Result<std::string> GetAlertRulesVersion(const Context& ctx) = 0;

  // ---- notification channels ----
  virtual Status CreateNotificationChannel(const Context& ctx, NotificationChannel& channel) = 0;
  virtual Result<NotificationChannel> GetNotificationChannel(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<NotificationChannel>> ListNotificationChannels(const Context& ctx) = 0;
  virtual Status UpdateNotificationChannel(const Context& ctx, NotificationChannel& channel) = 0;
  virtual Status DeleteNotificationChannel(const Context& ctx, const std::string& id) = 0;
  virtual Status InsertNotificationLog(const Context& ctx, NotificationLog& entry) = 0;
  virtual Result<std::vector<NotificationChannel>> ListRuleNotificationChannels(const Context& ctx,
                                                                                const std::string& rule_id) = 0;
  // The enabled channels of the rule with the link's notify-on value, for dispatch.
  virtual Result<std::vector<RuleChannel>> ListRuleDispatchChannels(const Context& ctx,
                                                                    const std::string& rule_id) = 0;
  // ListRuleDispatchChannels for several rules in one statement, by rule ID (a rule
  // without channels has an empty list).
  virtual Result<std::map<std::string, std::vector<RuleChannel>>> ListRulesDispatchChannels(
      const Context& ctx, const std::vector<std::string>& rule_ids) = 0;
  virtual Status LinkRuleNotification(const Context& ctx, const std::string& rule_id,
                                      const std::string& channel_id, const std::string& notify_on) = 0;
  virtual Status UnlinkRuleNotification(const Context& ctx, const std::string& rule_id,
                                        const std::string& channel_id) = 0;
  virtual Status UnlinkAllRuleNotifications(const Context& ctx, const std::string& rule_id) = 0;
  virtual Result<std::vector<RuleNotificationLink>> ListRuleNotificationLinks(const Context& ctx,
                                                                              const std::string& rule_id) = 0;

  // ---- maintenance windows ----
  virtual Status CreateMaintenanceWindow(const Context& ctx, MaintenanceWindow& w) = 0;
  virtual Result<MaintenanceWindow> GetMaintenanceWindow(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<MaintenanceWindow>> ListMaintenanceWindows(const Context& ctx) = 0;
  virtual Status UpdateMaintenanceWindow(const Context& ctx, MaintenanceWindow& w) = 0;
  virtual Status DeleteMaintenanceWindow(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> DeleteExpiredMaintenanceWindows(const Context& ctx) = 0;
  virtual Result<bool> IsInMaintenanceWindow(const Context& ctx, const std::string& scope_type,
                                             const std::string& scope_id, Time at) = 0;
  // IsInMaintenanceWindow for many areas and devices at once, in one statement: the
  // subsets of the given area IDs and device IDs that a window covers at `at`.
  virtual Result<MaintenanceCoverage> ListMaintenanceCoverage(const Context& ctx,
                                                              const std::vector<std::string>& area_ids,
                                                              const std::vector<std::string>& device_ids,
                                                              Time at) = 0;

  // The network above an area (through its protocol instance, routing domain and
  // autonomous system), as text.
  virtual Result<std::string> GetNetworkIDForArea(const Context& ctx, const std::string& area_id) = 0;
};

}  // namespace lantix::store
