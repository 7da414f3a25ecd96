/*
 * Turns one alert change into an optional bus event and a set of parallel deliveries. notify
 * publishes and then reaches dispatchTo, with the caller's channels or with those dispatchChannels
 * reads; dispatchTo filters them, takes a slot for each delivery and starts a detached thread that
 * runs dispatchChannel. The sender for the channel type checks its configuration, builds the
 * message and hands it to postWithRetry or to the mail client, and record turns the outcome into a
 * log row and a count. The threads share in_flight_, and the destructor waits for them through
 * waitIdle.
 */
#include "internal/alert/notifier.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/alert/template.h"
#include "internal/bus/json.h"
#include "internal/bus/payloads_events.h"
#include "internal/bus/subjects.h"

namespace lantix::alert {

namespace {

using OJson = nlohmann::ordered_json;

// Reads one text setting and folds the unusable cases (a configuration that is no object, a
// missing key, a value of another type) into an empty string. The senders therefore test just for
// empty: an smtp_host of 5 counts as not configured.
std::string ConfigText(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Strict handling makes dump throw on text that is not valid UTF-8. The exception becomes a
// kInvalid error here, so such a summary ends as a failed delivery with its reason in the log. An
// indent of -1 writes the JSON on one line.
Result<std::string> Dump(const OJson& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, e.what());
  }
}

// The casts to unsigned char matter: isspace is undefined for negative values, which bytes above
// 127 have where char is signed.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// True when the link asks for this kind of delivery.
bool Wants(const std::string& notify_on, bool resolution) {
  // An empty setting means both. A value other than the three known words matches neither side, so
  // such a link delivers nothing.
  if (notify_on.empty() || notify_on == "both") return true;
  return resolution ? notify_on == "resolved" : notify_on == "firing";
}

// "Mon, 02 Jan 2006 15:04:05 +0000".
std::string MailDate(Time t) {
  // Dropping the fraction first keeps the seconds at two digits: 10:00:00.5 is written as
  // 10:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} +0000", secs);
}

}  // namespace

// The store, bus and metrics are not owned and must outlive the notifier. Bus and metrics may be
// null, which turns off publishing and counting.
Notifier::Notifier(store::Store& st, bus::MessageBus* mb, AlertingMetrics* metrics, logging::Logger log,
                   NotifierOptions opts)
    : store_(st), mb_(mb), metrics_(metrics), log_(std::move(log)), opts_(std::move(opts)) {
  client_.SetTimeouts(opts_.HTTPConnectTimeout, opts_.HTTPTimeout);
  if (!opts_.CAFile.empty()) client_.SetCAFile(opts_.CAFile);
  // A caller that sets no clock gets the real one, so sendEmail can call opts_.Now() without a
  // check; calling an empty std::function would throw.
  if (!opts_.Now) opts_.Now = [] { return Now(); };
}

// Delivery threads are detached and use this object's store, logger and client, so it must not go
// away under them. The wait lasts as long as the slowest delivery, retries included.
Notifier::~Notifier() { waitIdle(); }

void Notifier::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return in_flight_.load() == 0; });
}

// Takes a slot without waiting. A failed exchange reloads cur and the loop tests the limit again,
// so the count never passes kDeliverySlots: with 15 in use and two callers, one makes it 16 and
// the other reads 16 and returns false. Each success must be paired with one release.
bool Notifier::tryAcquire() {
  size_t cur = in_flight_.load();
  while (cur < kDeliverySlots) {
    if (in_flight_.compare_exchange_weak(cur, cur + 1)) return true;
  }
  return false;
}

// The count drops and the signal is sent under mu_. A waiter thus cannot test the count, miss the
// signal and sleep on, and the destructor cannot leave its wait while notify_all still uses idle_.
void Notifier::release() {
  std::lock_guard lock(mu_);
  if (in_flight_.fetch_sub(1) == 1) idle_.notify_all();
}

void Notifier::notify(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule,
                      std::string_view event_type, const std::vector<store::RuleChannel>* channels) {
  // A failed publish is logged and goes no further: the channels are served whether or not the bus
  // takes the event.
  if (mb_) {
    bus::AlertEvent ev;
    ev.Type = std::string(event_type);
    ev.AlertID = inst.ID;
    ev.RuleID = rule.ID;
    ev.Severity = inst.Severity;
    ev.Status = inst.Status;
    ev.Summary = inst.Summary;
    ev.CorrelationKey = inst.CorrelationKey;
    ev.FiredAt = inst.FiredAt;
    ev.Timestamp = Now();
    ev.AreaID = inst.AreaID.value_or("");
    ev.RouterID = inst.RouterID.value_or("");
    if (auto st = bus::PublishJSON(*mb_, bus::kAlertsSubject, ev); !st) {
      log_.Warn("failed to publish alert event to NATS", {logging::Err(st.error())});
    }
  }
  if (channels) dispatchTo(ctx, inst, rule, *channels);
  else dispatchChannels(ctx, inst, rule);
}

// If the channels cannot be read, nothing is delivered. No delivery row can be written either, as
// no channel is known, so the error line in the log has to tell of it.
void Notifier::dispatchChannels(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule) {
  auto channels = store_.ListRuleDispatchChannels(ctx, rule.ID);
  if (!channels) {
    log_.Error("failed to list notification channels", {logging::Err(channels.error()), logging::String("rule", rule.ID)});
    return;
  }
  dispatchTo(ctx, inst, rule, *channels);
}

void Notifier::dispatchTo(const Context& ctx, const store::AlertInstance& inst, const store::AlertRule& rule,
                          const std::vector<store::RuleChannel>& channels) {
  const bool resolution = inst.Status == store::kAlertResolved;
  for (const store::RuleChannel& rc : channels) {
    const store::NotificationChannel& ch = rc.Channel;
    // Both filters come before tryAcquire: a channel that gets no delivery must not use up a slot.
    if (ch.ChannelType == "in_app") continue;
    if (!Wants(rc.NotifyOn, resolution)) continue;
    if (!tryAcquire()) {
      log_.Warn("notification dispatch saturated \u2014 dropping (slow/unreachable endpoint)",
                {logging::String("channel", ch.Name), logging::String("alert", inst.ID)});
      // Written on the caller's thread, as no delivery thread exists. The loop then goes on, since
      // a slot may be free again for the next channel.
      logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "notification dispatch saturated");
      continue;
    }
    try {
      // The lambda copies the context, channel, instance and rule because the caller's objects may
      // be gone while the delivery still runs. The catch inside is needed as well: an exception
      // that leaves a thread function ends the process.
      std::thread([this, ctx, ch, inst, rule] {
        try {
          dispatchChannel(ctx, ch, inst, rule);
        } catch (const std::exception& e) {
          log_.Error("notification delivery crashed", {logging::Panic(e.what()), logging::String("channel", ch.Name)});
        }
        // Placed after the catch so that a crashed delivery gives its slot back too. A slot never
        // returned would make waitIdle, and with it the destructor, block forever.
        release();
      }).detach();
    } catch (const std::system_error& e) {
      // The thread never started, so its own release will not run and the slot is returned here.
      release();
      logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, std::string("start delivery: ") + e.what());
    }
  }
}

// Runs the delivery on the calling thread and takes no slot; the limit applies to what dispatchTo
// starts.
void Notifier::dispatchChannel(const Context& ctx, const store::NotificationChannel& ch,
                               const store::AlertInstance& inst, const store::AlertRule& rule) {
  if (ch.ChannelType == "email") sendEmail(ctx, ch, inst, rule);
  else if (ch.ChannelType == "slack") sendSlack(ctx, ch, inst, rule);
  else if (ch.ChannelType == "teams") sendTeams(ctx, ch, inst, rule);
  else if (ch.ChannelType == "webhook") sendWebhook(ctx, ch, inst, rule);
}

// Ends a delivery with one log row and one count under the channel's name and status. Missing
// settings and payload errors go straight to logNotification and move no counter.
void Notifier::record(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                      const Status& outcome) {
  if (!outcome) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, outcome.error().message());
    IncNotification(metrics_, ch.Name, store::kNotifyFailed);
  } else {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifySent, "");
    IncNotification(metrics_, ch.Name, store::kNotifySent);
  }
}

void Notifier::logNotification(const Context& ctx, const std::string& instance_id, const std::string& channel_id,
                               std::string_view status, const std::string& error_text) {
  store::NotificationLog entry;
  entry.AlertInstanceID = instance_id;
  entry.ChannelID = channel_id;
  entry.Status = std::string(status);
  entry.ErrorMessage = error_text;
  // The record outlives a cancelled delivery: the attempt happened.
  Context bg = ctx.Done() ? Context::Background() : ctx;
  // A row that cannot be written is just logged, since the message may already have gone out.
  if (auto st = store_.InsertNotificationLog(bg, entry); !st) {
    log_.Warn("failed to log notification", {logging::Err(st.error())});
  }
}

// ---- payloads ----

Result<std::string> Notifier::buildWebhookPayload(const store::AlertInstance& inst, const store::AlertRule& rule,
                                                  const std::string& tmpl) {
  // The ordered type keeps the fields in the order written here, where plain nlohmann::json would
  // sort them by name.
  OJson body = OJson::object();
  body["alert_id"] = inst.ID;
  body["rule"] = rule.Name;
  body["severity"] = inst.Severity;
  body["status"] = inst.Status;
  body["summary"] = inst.Summary;
  body["fired_at"] = FormatRFC3339(inst.FiredAt);
  if (inst.RouterID && !inst.RouterID->empty()) body["router_id"] = *inst.RouterID;
  if (!tmpl.empty()) {
    // The template sees the fields set above. One that fails to render leaves message out, and the
    // payload is still sent.
    if (auto msg = RenderTemplate(tmpl, nlohmann::json(body))) body["message"] = *msg;
  }
  return Dump(body);
}

Result<std::string> Notifier::buildSlackPayload(const store::AlertInstance& inst, const store::AlertRule& rule) {
  // Resolved is tested first and wins over severity: a resolved critical alert gets the check
  // mark, a firing critical one the light, and other firing ones the warning sign.
  std::string emoji = inst.Status == store::kAlertResolved ? ":white_check_mark:"
                      : inst.Severity == "critical"        ? ":rotating_light:"
                                                           : ":warning:";
  std::string text = fmt::format("{} *[{}] {}*\n{}", emoji, inst.Severity, rule.Name, inst.Summary);
  if (inst.RouterID && !inst.RouterID->empty()) text += fmt::format("\nRouter: `{}`", *inst.RouterID);
  OJson body = OJson::object();
  body["text"] = text;
  return Dump(body);
}

Result<std::string> Notifier::buildTeamsPayload(const store::AlertInstance& inst, const store::AlertRule& rule) {
  // The same order of choice as for Slack: resolved is green whatever the severity, then red for
  // critical and orange for the rest.
  std::string color = inst.Status == store::kAlertResolved ? "00CC00" : inst.Severity == "critical" ? "FF0000" : "FFA500";
  OJson facts = OJson::array();
  facts.push_back(OJson{{"name", "Severity"}, {"value", inst.Severity}});
  facts.push_back(OJson{{"name", "Status"}, {"value", inst.Status}});
  if (inst.RouterID && !inst.RouterID->empty()) facts.push_back(OJson{{"name", "Router"}, {"value", *inst.RouterID}});
  OJson section = OJson::object();
  section["activityTitle"] = rule.Name;
  section["facts"] = facts;
  section["text"] = inst.Summary;
  OJson body = OJson::object();
  body["@type"] = "MessageCard";
  body["@context"] = "https://schema.org/extensions";
  body["themeColor"] = color;
  body["summary"] = fmt::format("[{}] {}", inst.Severity, rule.Name);
  body["sections"] = OJson::array({section});
  return Dump(body);
}

std::string Notifier::buildEmailMessage(const store::AlertInstance& inst, const store::AlertRule& rule,
                                        const std::string& from, const std::vector<std::string>& to, Time now) {
  std::string subject = fmt::format("[Lantix/{}] {}", inst.Severity, rule.Name);
  // The body needs no folding: it follows the empty line that ends the headers, where a line break
  // opens no new header.
  std::string body = fmt::format("{}\r\n\r\nStatus: {}\r\nSeverity: {}", inst.Summary, inst.Status, inst.Severity);
  if (inst.RouterID && !inst.RouterID->empty()) body += fmt::format("\r\nRouter: {}", *inst.RouterID);
  // A summary or rule name reaching this point with a line break would open a header
  // of its own; such text is refused where it is written, and folded here for rows
  // stored before that check.
  auto oneline = [](std::string s) {
    // Each such character becomes one space, so the length stays the same: a CR LF pair between
    // two words leaves two spaces.
    for (char& c : s)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return s;
  };
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
      "charset=UTF-8\r\n\r\n{}",
      oneline(from), oneline(fmt::format("{}", fmt::join(to, ", "))), oneline(subject), MailDate(now), body);
}

// ---- deliveries ----

Status Notifier::postWithRetry(const Context& ctx, const std::string& url, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  // The check runs once, ahead of the loop, so a refused URL is not retried and no request is
  // sent.
  if (auto st = urlsafe::ValidateWebhookURL(ctx, url); !st) return FailWrap(st.error(), "webhook URL rejected");
  Error last(Code::kUnavailable, "no attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The wait blocks the delivery thread, which keeps its slot throughout. With the default
    // options an endpoint that times out each time holds it for about 3 * 10 s + 2 s + 4 s = 36 s.
    if (attempt > 0) std::this_thread::sleep_for(opts_.RetryBase * (1 << (attempt - 1)));
    auto status = client_.Post(ctx, url, body, headers);
    // An error here means no HTTP answer, while a value is the status code. Both kinds of failure
    // are retried alike, so a 404 costs three requests, and last keeps the newest cause.
    if (status) {
      if (*status >= 200 && *status <= 299) return Ok();
      last = Error(Code::kUnavailable, fmt::format("HTTP {}", *status));
      continue;
    }
    last = status.error();
  }
  return Fail(last);
}

void Notifier::sendWebhook(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                           const store::AlertRule& rule) {
  std::string url = ConfigText(ch.Config, "url");
  if (url.empty()) {
    // A delivery that cannot happen is a failed delivery, as for the chat channels.
    log_.Warn("webhook channel missing URL", {logging::String("channel", ch.ID)});
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "webhook url not configured");
    return;
  }
  auto body = buildWebhookPayload(inst, rule, ConfigText(ch.Config, "template"));
  if (!body) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, body.error().message());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (ch.Config->is_object()) {
    if (auto it = ch.Config->find("headers"); it != ch.Config->end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        // Refused when the channel is written; a row stored before keeps the client's
        // own framing.
        if (store::IsFramingHeader(name)) continue;
        std::string text;
        // Values that are not text are sent as their JSON form: 7 becomes "7" and true becomes
        // "true".
        if (value.is_string()) text = value.get<std::string>();
        else if (value.is_null()) text = "";
        else text = value.dump();
        // Refused when the channel is written; checked again for older rows, since a
        // line break here would forge headers of its own.
        if (!store::RefuseControlChars("header " + name, name) || !store::RefuseControlChars("header " + name, text)) {
          // One bad header fails the whole delivery before any request, rather than sending
          // without it.
          record(ctx, ch, inst, Fail(Code::kInvalid, "header " + name + " holds CR, LF or NUL characters"));
          return;
        }
        headers.emplace_back(name, std::move(text));
      }
    }
  }
  record(ctx, ch, inst, postWithRetry(ctx, url, *body, headers));
}

void Notifier::sendSlack(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                         const store::AlertRule& rule) {
  std::string url = ConfigText(ch.Config, "webhook_url");
  if (url.empty()) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "slack webhook_url not configured");
    return;
  }
  auto body = buildSlackPayload(inst, rule);
  if (!body) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, body.error().message());
    return;
  }
  record(ctx, ch, inst, postWithRetry(ctx, url, *body, {}));
}

void Notifier::sendTeams(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                         const store::AlertRule& rule) {
  std::string url = ConfigText(ch.Config, "webhook_url");
  if (url.empty()) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "teams webhook_url not configured");
    return;
  }
  auto body = buildTeamsPayload(inst, rule);
  if (!body) {
    logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, body.error().message());
    return;
  }
  record(ctx, ch, inst, postWithRetry(ctx, url, *body, {}));
}

void Notifier::sendEmail(const Context& ctx, const store::NotificationChannel& ch, const store::AlertInstance& inst,
                         const store::AlertRule& rule) {
  const std::string host = ConfigText(ch.Config, "smtp_host");
  if (host.empty()) return logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "smtp_host not configured");
  const std::string from = ConfigText(ch.Config, "from");
  if (from.empty()) return logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "from address not configured");
  const std::string to_text = ConfigText(ch.Config, "to");
  if (to_text.empty()) return logNotification(ctx, inst.ID, ch.ID, store::kNotifyFailed, "to address not configured");

  std::vector<std::string> to;
  size_t start = 0;
  for (;;) {
    size_t comma = to_text.find(',', start);
    to.push_back(Trim(std::string_view(to_text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  int port = 25;
  // Config is known to be an object here, since ConfigText has already found smtp_host in it.
  // Reading through double accepts 587 as well as 587.0; without a number the port stays 25.
  if (auto it = ch.Config->find("smtp_port"); it != ch.Config->end() && it->is_number()) {
    port = static_cast<int>(it->get<double>());
  }
  bool tls = false;
  if (auto it = ch.Config->find("tls"); it != ch.Config->end() && it->is_boolean()) tls = it->get<bool>();

  mail::SMTPMessage msg;
  msg.Host = host;
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
  // ::1 with port 25 gives [::1]:25.
  msg.Address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  msg.From = from;
  msg.To = to;
  msg.Username = ConfigText(ch.Config, "username");
  msg.Password = ConfigText(ch.Config, "password");
  msg.Message = buildEmailMessage(inst, rule, from, to, opts_.Now());

  mail::SMTPOptions o;
  // TLS from the first byte needs both the setting and port 465. With tls set on another port,
  // such as 587, this stays false and encryption is left to STARTTLS.
  o.ImplicitTLS = tls && port == 465;
  o.ConnectTimeout = opts_.SMTPConnectTimeout;
  o.ConversationTimeout = opts_.SMTPConversationTimeout;
  o.CAFile = opts_.CAFile;
  o.WritePhrase = "write";
  o.Allowed = opts_.SMTPAllowed;
  record(ctx, ch, inst, mail::SendMail(ctx, msg, o));
}

}  // namespace lantix::alert
