// Announces fired alerts on the bus and delivers fired and resolved alerts to the
// notification channels of their rule: generic webhooks, Slack and Teams incoming
// webhooks and e-mail. Each delivery runs as its own task, at most 16 at a time; a
// delivery that finds every slot taken is dropped at once and recorded as failed, so
// slow endpoints never hold up the caller. Every attempt leaves one row in the
// delivery log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/alert/metrics.h"
#include "internal/base/context.h"
#include "internal/bus/bus.h"
#include "internal/logging/logging.h"
#include "internal/mail/smtp.h"
#include "internal/store/store.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::alert {

inline constexpr size_t kDeliverySlots = 16;

struct NotifierOptions {
  // The wait before retry n (n = 1, 2) is RetryBase * 2^(n-1): 2 s, then 4 s.
  std::chrono::milliseconds RetryBase{2000};
  // Limits of one HTTP attempt.
  std::chrono::milliseconds HTTPConnectTimeout{10000};
  std::chrono::milliseconds HTTPTimeout{10000};
  // Limits of one e-mail delivery (connection, then the rest of the conversation).
  std::chrono::milliseconds SMTPConnectTimeout{10000};
  std::chrono::milliseconds SMTPConversationTimeout{30000};
  // Extra trusted CA file for https and SMTP TLS (tests).
  std::string CAFile;
  // The SMTP servers e-mail deliveries may reach (notifications.smtp_allowed_destinations).
  mail::Destinations SMTPAllowed;
  // The clock of the e-mail Date header (tests fix it).
  std::function<Time()> Now;
};

class Notifier {
 public:
  Notifier(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics, logging::Logger log,
           NotifierOptions opts = {});
  // Waits for the delivery tasks still running.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Publishes the alert event on "lantix.alerts", then dispatches to the channels.
  // With `channels`, those (read beforehand for the rule) are used instead of a read.
  void notify(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule,
              std::string_view event_type, const std::vector<store::RuleChannel>* channels = nullptr);
  // Starts one delivery per enabled channel of the rule that asked for this kind of
  // alert (its link's notify_on: "firing", "resolved" or "both"; a resolved instance
  // is a resolution, anything else a firing), in_app channels excepted.
  void dispatchChannels(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule);
  // The same over channels already read for the rule.
  void dispatchTo(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule,
                  const std::vector<store::RuleChannel>& channels);
  // One delivery by channel type; other types do nothing.
  void dispatchChannel(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                       const store::AlertRule& rule);

  static Result<std::string> buildWebhookPayload(const store::AlertInstance& inst, const store::AlertRule& rule,
                                                 const std::string& tmpl);
  static Result<std::string> buildSlackPayload(const store::AlertInstance& inst, const store::AlertRule& rule);
  static Result<std::string> buildTeamsPayload(const store::AlertInstance& inst, const store::AlertRule& rule);
  // The e-mail message (headers and body) for the instance, dated `now`.
  static std::string buildEmailMessage(const store::AlertInstance& inst, const store::AlertRule& rule,
                                       const std::string& from, const std::vector<std::string>& to, Time now);

  // Up to three POSTs; the error of the last attempt, or none.
  Status postWithRetry(const Context& ctx, const std::string& url, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers);

  // Deliveries running now (tests).
  size_t inFlight() const { return in_flight_.load(); }
  // Blocks until no delivery runs (tests).
  void waitIdle();

 private:
  void sendWebhook(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                   const store::AlertRule& rule);
  void sendSlack(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                 const store::AlertRule& rule);
  void sendTeams(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                 const store::AlertRule& rule);
  void sendEmail(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                 const store::AlertRule& rule);
  void record(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
              const Status& outcome);
  void logNotification(const Context& ctx, const std::string& instance_id, const std::string& channel_id,
                       std::string_view status, const std::string& error_text);
  bool tryAcquire();
  void release();

  store::Store& store_;
  bus::MessageBus* mb_;
  AlertingMetrics* metrics_;
  logging::Logger log_;
  NotifierOptions opts_;
  urlsafe::SafeHTTPClient client_;
  std::atomic<size_t> in_flight_{0};
  std::mutex mu_;
  std::condition_variable idle_;
};

}  // namespace lantix::alert
