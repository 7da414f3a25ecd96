// The test sends of the notification channels: JSON POSTs to webhooks, Slack and
// Teams through the guarded HTTP client (every connection checked against the
// private ranges, no redirects, one time limit for the whole exchange), and one
// plain-text e-mail through the project's SMTP sender.
#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "internal/api/handlers/operations_handler.h"
#include "internal/mail/smtp.h"
#include "internal/store/alerts.h"
#include "internal/urlsafe/urlsafe.h"

namespace lantix::api::handlers {

namespace {

// Anything other than a string under the key reads as "", just like a missing key or a
// configuration that isn't an object. Callers therefore need one test for "not configured": an
// smtp_host stored as the number 5 is reported as missing.
std::string ConfigText(const store::NotificationChannel& ch, const char* key) {
  if (!ch.Config->is_object()) return "";
  auto it = ch.Config->find(key);
  if (it == ch.Config->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sets a header, replacing an earlier one of the same name (names compare without case).
void SetHeader(Headers& h, const std::string& name, std::string value) {
  // The replacement takes the new spelling as well as the new value: setting "content-type" over
  // "Content-Type" leaves one entry, spelled "content-type". A list filled through this function
  // thus holds each name once.
  const std::string key = Lower(name);
  for (auto& [n, v] : h) {
    if (Lower(n) == key) {
      n = name;
      v = std::move(value);
      return;
    }
  }
  h.emplace_back(name, std::move(value));
}

}  // namespace

// POSTs `payload` as JSON; with `config`, its "headers" object adds or replaces
// request headers. Error texts never carry the URL (a chat webhook's URL is a secret).
static Status postJSON(const Context& ctx, const DeliveryOptions& opts, const std::string& url, const json& payload,
                       const nlohmann::json* config) {
  // Runs before the body is built, so a refused URL costs no further work; the validator's own
  // error code is passed on.
  if (auto st = urlsafe::ValidateWebhookURL(ctx, url); !st)
    return Fail(st.error().code(), "webhook URL rejected: " + st.error().message());
  std::string body;
  try {
    // dump throws on a string that isn't valid UTF-8, and the webhook payload carries the
    // channel's stored name. The catch turns that into a Status like the other failures.
    body = payload.dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("marshal payload: ") + e.what());
  }
  // Set first so that a configured Content-Type can replace it in the loop below.
  Headers headers{{"Content-Type", "application/json"}};
  // The Slack and Teams sends pass a null config, so a "headers" object in their configuration has
  // no effect.
  if (config && config->is_object()) {
    if (auto h = config->find("headers"); h != config->end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        // A row stored before the checks of today: the client keeps its own framing,
        // and a line break would forge headers of its own, as the notifier refuses.
        if (store::IsFramingHeader(name)) continue;
        // A string is taken as it is, since dump would put quotes round it; other types go out in
        // their JSON text, so 5 is sent as "5" and true as "true".
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        // Name and value are both checked, and a bad one ends the whole send, whereas a framing
        // header is just left out and the rest still go.
        if (!store::RefuseControlChars("header " + name, name) || !store::RefuseControlChars("header " + name, text))
          return Fail(Code::kInvalid, "header " + name + " holds CR, LF or NUL characters");
        SetHeader(headers, name, std::move(text));
      }
    }
  }
  urlsafe::SafeHTTPClient client;
  client.SetTimeouts(opts.http_connect_timeout, opts.http_timeout);
  if (!opts.ca_file.empty()) client.SetCAFile(opts.ca_file);
  auto got = client.PostForResponse(ctx, url, body, headers, 256);
  if (!got) return Fail(got.error().code(), "request failed: " + got.error().message());
  // Tested before the general range so that a 302 gets a message saying why it failed, and
  // kInvalid instead of the kUnavailable given to other statuses.
  if (got->status >= 300 && got->status < 400)
    return Fail(Code::kInvalid, "request failed: redirects are not followed for webhook delivery");
  // A 204 passes; a 404 becomes "HTTP 404: " followed by the response body the client returned.
  if (got->status < 200 || got->status > 299)
    return Fail(Code::kUnavailable, fmt::format("HTTP {}: {}", got->status, got->body));
  return Ok();
}

// Sends a fixed payload: a "template" in the configuration isn't applied here, so a passing test
// says nothing about it. The configured headers are applied, because the configuration is handed
// to postJSON.
Status OperationsHandler::testWebhook(const Context& ctx, const store::NotificationChannel& ch) const {
  const std::string url = ConfigText(ch, "url");
  if (url.empty()) return Fail(Code::kInvalid, "webhook URL not configured");
  json payload;
  payload["test"] = true;
  payload["source"] = "lantix";
  payload["channel"] = ch.Name;
  payload["message"] = "This is a test notification from Lantix.";
  payload["timestamp"] = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Now()));
  const nlohmann::json& config = *ch.Config;
  return postJSON(ctx, delivery_, url, payload, &config);
}

// The address is under "webhook_url" here and for Teams, but under "url" for a plain webhook.
Status OperationsHandler::testSlack(const Context& ctx, const store::NotificationChannel& ch) const {
  const std::string url = ConfigText(ch, "webhook_url");
  if (url.empty()) return Fail(Code::kInvalid, "slack webhook_url not configured");
  json payload;
  payload["text"] =
      ":white_check_mark: *Lantix test notification*\nThis confirms the Slack channel integration is working.";
  return postJSON(ctx, delivery_, url, payload, nullptr);
}

Status OperationsHandler::testTeams(const Context& ctx, const store::NotificationChannel& ch) const {
  const std::string url = ConfigText(ch, "webhook_url");
  if (url.empty()) return Fail(Code::kInvalid, "teams webhook_url not configured");
  json section;
  section["activityTitle"] = "Lantix Test Notification";
  // The inner braces make one object with the members name and value; json::array around it keeps
  // "facts" a list although it has a single entry.
  section["facts"] = json::array({json{{"name", "Status"}, {"value", "Connected"}}});
  section["text"] = "This confirms the Teams channel integration is working.";
  json payload;
  payload["@type"] = "MessageCard";
  payload["@context"] = "https://schema.org/extensions";
  payload["themeColor"] = "0076D7";
  payload["summary"] = "Lantix Test Notification";
  payload["sections"] = json::array({section});
  return postJSON(ctx, delivery_, url, payload, nullptr);
}

namespace {

// "Mon, 02 Jan 2006 15:04:05 +0000" in UTC, independent of the locale.
std::string MailDate(Time t) {
  // Both tables follow struct tm's numbering: tm_wday 0 is Sunday and tm_mon 0 is January, so the
  // order of the entries matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Converts to UTC, which is what makes the literal +0000 below true. The _r form fills the
  // caller's struct instead of a shared static one, so requests on several threads don't overwrite
  // each other's date.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900: 106 gives 2006.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Text of white space alone gives "". Otherwise the last position is sure to exist: for " abc "
// the ends are 1 and 3, and the length is 3 - 1 + 1 = 3.
std::string TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Status OperationsHandler::sendEmail(const Context& ctx, const store::NotificationChannel& ch,
                                    std::string_view subject, std::string_view body) const {
  const std::string host = ConfigText(ch, "smtp_host");
  if (host.empty()) return Fail(Code::kInvalid, "smtp_host not configured");
  const std::string from = ConfigText(ch, "from");
  if (from.empty()) return Fail(Code::kInvalid, "from address not configured");
  const std::string to_text = ConfigText(ch, "to");
  if (to_text.empty()) return Fail(Code::kInvalid, "to address not configured");
  // Empty entries stay: a trailing comma is a recipient the server refuses.
  std::vector<std::string> to;
  // With "a, b," the commas are at 1 and 4, so the entries are "a", "b" and "". The last start is
  // 5, the text's own length, where substr still returns an empty piece instead of throwing.
  for (size_t start = 0;;) {
    const size_t comma = to_text.find(',', start);
    to.push_back(TrimSpace(std::string_view(to_text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  int64_t port = 25;
  bool tls = false;
  // Calling find is fine here because a non-empty smtp_host has already shown the configuration to
  // be an object. A port that isn't a number, is negative, or is 65536 or more leaves 25 in place;
  // a fraction is cut off, so 587.9 becomes 587. The range is tested before the cast, which is
  // undefined for a double that int64_t can't hold.
  if (auto it = ch.Config->find("smtp_port"); it != ch.Config->end() && it->is_number()) {
    const double p = it->get<double>();
    if (p >= 0 && p < 65536) port = static_cast<int64_t>(p);
  }
  if (auto it = ch.Config->find("tls"); it != ch.Config->end() && it->is_boolean()) tls = it->get<bool>();

  mail::SMTPMessage msg;
  msg.Host = host;
  // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 25 becomes "[::1]:25".
  msg.Address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  msg.From = from;
  msg.To = to;
  // Credentials only as a pair: a user name alone means no authentication.
  const std::string user = ConfigText(ch, "username"), password = ConfigText(ch, "password");
  if (!user.empty() && !password.empty()) {
    msg.Username = user;
    msg.Password = password;
  }
  // This is the To line the reader sees; the list in msg.To is handed over separately, and both
  // come from the same trimmed entries.
  std::string joined;
  for (size_t i = 0; i < to.size(); ++i) joined += (i ? ", " : "") + to[i];
  // The empty line after Content-Type ends the headers. The body is inserted unchanged, so callers
  // supply CRLF line ends themselves.
  msg.Message = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n\r\n{}\r\n",
      from, joined, subject, MailDate(Now()), body);

  mail::SMTPOptions opts;
  // Both conditions are needed: tls with port 587 leaves this false, and so does port 465 without
  // tls.
  opts.ImplicitTLS = tls && port == 465;
  opts.ConnectTimeout = delivery_.smtp_connect_timeout;
  opts.ConversationTimeout = delivery_.smtp_conversation_timeout;
  opts.CAFile = delivery_.ca_file;
  opts.WritePhrase = "write message";
  opts.Allowed = delivery_.smtp_allowed;
  return mail::SendMail(ctx, msg, opts);
}

}  // namespace lantix::api::handlers
