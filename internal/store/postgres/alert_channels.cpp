// Notification channels, their bindings to alert rules and the delivery log.
//
// Channel secrets never rest in the clear: "password" and "webhook_url", and the
// "url" and every "headers" value of a generic webhook (which commonly carry tokens),
// are enciphered with the store's credential encryptor, without associated data.
// Without an encryptor a write that carries such a value is refused, naming the
// field and never the value.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "internal/crypto/encryptor.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The order here is a contract: ScanChannel and the two dispatch lists read these eight columns by
// position, and the dispatch lists append their own columns after them. The "c." prefix obliges
// each query that splices this in to alias notification_channel as c. A NULL creator arrives as an
// empty string.
constexpr std::string_view kChannelColumns =
    "c.id::text, c.name, c.channel_type, c.config::text, c.enabled, COALESCE(c.created_by::text, ''), c.created_at, "
    "c.updated_at";

// Every secret text of a configuration, with its field name, for in-place change.
template <typename Fn>
Status ForEachSecret(nlohmann::json& config, Fn&& fn) {
  // A null or otherwise non-object configuration has no named members, so it passes through
  // untouched and counts as success.
  if (!config.is_object()) return Ok();
  // The keys are tried whatever the channel type is. Empty strings are skipped, so a channel with
  // a blank password can be written even when no encryptor is set.
  for (const char* key : {"password", "webhook_url", "url"}) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string() || it->template get_ref<const std::string&>().empty()) continue;
    // The first failure ends the walk. Values visited before it may already have been replaced in
    // place, so after an error the configuration must not be taken for the original.
    if (auto st = fn(std::string("config.") + key, *it); !st) return st;
  }
  if (auto it = config.find("headers"); it != config.end() && it->is_object()) {
    // The loop binds references into config, which is what lets fn replace a header value where it
    // stands. Values that are not strings are passed over.
    for (auto& [name, value] : it->items()) {
      if (!value.is_string() || value.template get_ref<const std::string&>().empty()) continue;
      // The reported field carries the header's name but not its value: a header called X-Token is
      // named "config.headers.X-Token" in an error.
      if (auto st = fn("config.headers." + name, value); !st) return st;
    }
  }
  return Ok();
}

// Drops the null members of a configuration and of the objects it holds (webhook
// headers): a channel's read declares each member of a type, never null, and every
// reader takes a null member for an absent one. Arrays are left as they are.
void DropNullMembers(nlohmann::json& config) {
  // An explicit work list replaces recursion, so nesting costs heap rather than stack. With
  // {"a":null,"headers":{"X":null}} the first round erases "a" and queues "headers"; the second
  // erases "X", leaving {"headers":{}}.
  std::vector<nlohmann::json*> todo{&config};
  while (!todo.empty()) {
    nlohmann::json* j = todo.back();
    todo.pop_back();
    if (!j->is_object()) continue;
    for (auto it = j->begin(); it != j->end();) {
      if (it->is_null()) {
        // erase returns the following iterator, so the loop must not advance again here. The
        // object is map-based, so removing one member leaves the pointers already queued for its
        // siblings valid.
        it = j->erase(it);
      } else {
        todo.push_back(&*it);
        ++it;
      }
    }
  }
}

// Stored text that does not parse, or that is not an object, becomes an empty object, so one bad
// configuration cannot fail a read. The migration sweep parses for itself instead, because it has
// to tell bad text apart from an empty configuration.
nlohmann::json DecodeConfig(std::string_view text) {
  nlohmann::json j = ParseBoundedOrDiscarded(text);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  DropNullMembers(j);
  return j;
}

// Yields compact JSON. The strict handler makes dump throw on text that is not valid UTF-8, and
// the catch turns that into kInvalid instead of letting an exception leave the store.
Result<std::string> EncodeConfig(const nlohmann::json& config) {
  try {
    // Nulls are dropped from a copy, so the caller's object keeps its members. A null
    // configuration is stored as {}.
    nlohmann::json kept = config.is_null() ? nlohmann::json::object() : config;
    DropNullMembers(kept);
    return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal config: {}", e.what()));
  }
}

}  // namespace

// Works in place: after a successful create or update the caller's channel holds the enciphered
// values, not the ones it passed in. A caller that still needs the clear values must keep its own
// copy.
Status Store::encryptChannelConfig(nlohmann::json& config) {
  return ForEachSecret(config, [&](const std::string& field, nlohmann::json& value) -> Status {
    const std::string& plain = value.get_ref<const std::string&>();
    // A value already in the stored form (a caller handing back what it read with no
    // key) is kept; anything else is enciphered, or refused without a key.
    if (crypto::IsEncrypted(plain) && GetEncryptor()) return Ok();
    auto enc = encryptCred(field, plain, "");
    if (!enc) return Fail(enc.error());
    // "plain" refers to the string inside value, so it is gone once this assignment runs and must
    // not be used afterwards.
    value = *enc;
    return Ok();
  });
}

// Visits the same fields under the same names as encryptChannelConfig, since both go through
// ForEachSecret; a new secret key added there is covered in both directions. The status can be
// dropped because the walk fails only when its callback does, and this one always returns Ok.
void Store::decryptChannelConfig(nlohmann::json& config) {
  (void)ForEachSecret(config, [&](const std::string& field, nlohmann::json& value) -> Status {
    value = decryptCred(field, value.get_ref<const std::string&>(), "");
    return Ok();
  });
}

namespace {

// The configuration is scanned as text, then decoded, then deciphered. That order matters, as the
// secrets can only be found by name in the parsed object. The row must hold exactly the columns of
// kChannelColumns.
Status ScanChannel(Store& s, const Row& row, store::NotificationChannel& c) {
  std::string config;
  if (auto st = row.Scan(c.ID, c.Name, c.ChannelType, config, c.Enabled, c.CreatedBy, c.CreatedAt, c.UpdatedAt); !st) {
    return st;
  }
  c.Config = DecodeConfig(config);
  s.decryptChannelConfig(c.Config);
  return Ok();
}

// Shared by the lists that select only kChannelColumns. "phrase" labels a failed query and
// "scan_phrase" a failed row. One unreadable row fails the whole list, so a caller does not get a
// partial result.
Result<std::vector<store::NotificationChannel>> QueryChannels(Store& s, const Context& ctx, std::string_view sql,
                                                              const Args& args, std::string_view phrase,
                                                              std::string_view scan_phrase) {
  auto rows = s.Query(ctx, sql, args);
  if (!rows) return FailWrap(rows.error(), phrase);
  std::vector<store::NotificationChannel> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::NotificationChannel c;
    if (auto st = ScanChannel(s, row, c); !st) return FailWrap(st.error(), scan_phrase);
    out.push_back(std::move(c));
  }
  return out;
}

// The command tag is looked at only for failure, not for its row count. An update or delete that
// matches nothing therefore returns Ok.
Status ExecPhrase(Store& s, const Context& ctx, std::string_view sql, const Args& args, std::string_view phrase) {
  auto tag = s.Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), phrase);
  return Ok();
}

}  // namespace

Status Store::CreateNotificationChannel(const Context& ctx, store::NotificationChannel& channel) {
  // Validation comes before encryption so that it judges the values the caller supplied;
  // afterwards the secret fields would hold enciphered text.
  if (auto st = store::ValidateNotificationChannel(channel); !st) return FailWrap(st.error(), "create notification channel");
  if (auto st = encryptChannelConfig(channel.Config); !st) return FailWrap(st.error(), "create notification channel");
  auto config = EncodeConfig(channel.Config);
  if (!config) return Fail(config.error());
  Args args(channel.Name, channel.ChannelType, *config, channel.Enabled);
  // An empty creator is bound as NULL, because the $5::uuid cast would reject an empty string. It
  // has to be added last to line up with $5.
  if (channel.CreatedBy.empty()) args.AddNull();
  else args.Add(channel.CreatedBy);
  auto rows = QueryRow(ctx,
                       "INSERT INTO notification_channel (name, channel_type, config, enabled, created_by) "
                       "VALUES ($1, $2, $3::jsonb, $4, $5::uuid) RETURNING id::text, created_at, updated_at",
                       args);
  if (!rows) return FailWrap(rows.error(), "create notification channel");
  // The server assigns the ID and both times; they are copied back so the caller's object matches
  // the new row.
  if (auto st = rows->Scan(channel.ID, channel.CreatedAt, channel.UpdatedAt); !st) {
    return FailWrap(st.error(), "create notification channel");
  }
  return Ok();
}

Result<store::NotificationChannel> Store::GetNotificationChannel(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get notification channel {}", id);
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM notification_channel c WHERE c.id = $1::uuid", kChannelColumns),
                       Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::NotificationChannel c;
  // Row 0 is read without an emptiness check, so this relies on QueryRow yielding a row whenever
  // it succeeds.
  if (auto st = ScanChannel(*this, (*rows)[0], c); !st) return FailWrap(st.error(), phrase);
  return c;
}

// Newest first, with disabled channels included and secrets deciphered.
Result<std::vector<store::NotificationChannel>> Store::ListNotificationChannels(const Context& ctx) {
  return QueryChannels(*this, ctx,
                       fmt::format("SELECT {} FROM notification_channel c ORDER BY c.created_at DESC", kChannelColumns),
                       Args(), "list notification channels", "scan notification channel");
}

// The configuration is replaced whole, not merged: a secret missing from channel.Config is gone
// from the row afterwards. created_by is not written, and the caller's UpdatedAt keeps its old
// value because nothing is returned. An ID that matches no row still gives Ok.
Status Store::UpdateNotificationChannel(const Context& ctx, store::NotificationChannel& channel) {
  if (auto st = store::ValidateNotificationChannel(channel); !st) return FailWrap(st.error(), "update notification channel");
  if (auto st = encryptChannelConfig(channel.Config); !st) return FailWrap(st.error(), "update notification channel");
  auto config = EncodeConfig(channel.Config);
  if (!config) return Fail(config.error());
  return ExecPhrase(*this, ctx,
                    "UPDATE notification_channel SET name = $1, channel_type = $2, config = $3::jsonb, enabled = $4, "
                    "updated_at = NOW() WHERE id = $5::uuid",
                    Args(channel.Name, channel.ChannelType, *config, channel.Enabled, channel.ID),
                    "update notification channel");
}

Status Store::DeleteNotificationChannel(const Context& ctx, const std::string& id) {
  return ExecPhrase(*this, ctx, "DELETE FROM notification_channel WHERE id = $1::uuid", Args(id),
                    "delete notification channel");
}

// Adds one delivery attempt. The server supplies the ID and the attempt time, and both are written
// back into entry.
Status Store::InsertNotificationLog(const Context& ctx, store::NotificationLog& entry) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO notification_log (alert_instance_id, channel_id, status, error_message) "
                       "VALUES ($1::uuid, $2::uuid, $3, $4) RETURNING id::text, attempted_at",
                       Args(entry.AlertInstanceID, entry.ChannelID, entry.Status, entry.ErrorMessage));
  if (!rows) return FailWrap(rows.error(), "insert notification log");
  if (auto st = rows->Scan(entry.ID, entry.AttemptedAt); !st) return FailWrap(st.error(), "insert notification log");
  return Ok();
}

// Enabled channels bound to the rule, without their notify_on and in no promised order.
// ListRuleDispatchChannels is the variant that carries notify_on and sorts by name.
Result<std::vector<store::NotificationChannel>> Store::ListRuleNotificationChannels(const Context& ctx,
                                                                                   const std::string& rule_id) {
  return QueryChannels(*this, ctx,
                       fmt::format("SELECT {} FROM notification_channel c "
                                   "JOIN alert_rule_notification arn ON arn.channel_id = c.id "
                                   "WHERE arn.rule_id = $1::uuid AND c.enabled = TRUE",
                                   kChannelColumns),
                       Args(rule_id), "list rule notification channels", "scan rule notification channel");
}

// The additional notify_on column keeps this from using ScanChannel, so the scan, decode and
// decipher steps are repeated here. A change to kChannelColumns has to be carried into this scan,
// the one in ListRulesDispatchChannels and ScanChannel alike.
Result<std::vector<store::RuleChannel>> Store::ListRuleDispatchChannels(const Context& ctx, const std::string& rule_id) {
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, arn.notify_on FROM notification_channel c "
                                "JOIN alert_rule_notification arn ON arn.channel_id = c.id "
                                "WHERE arn.rule_id = $1::uuid AND c.enabled = TRUE ORDER BY c.name",
                                kChannelColumns),
                    Args(rule_id));
  if (!rows) return FailWrap(rows.error(), "list rule notification channels");
  std::vector<store::RuleChannel> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    store::RuleChannel rc;
    std::string config;
    if (auto st = row.Scan(rc.Channel.ID, rc.Channel.Name, rc.Channel.ChannelType, config, rc.Channel.Enabled,
                           rc.Channel.CreatedBy, rc.Channel.CreatedAt, rc.Channel.UpdatedAt, rc.NotifyOn);
        !st) {
      return FailWrap(st.error(), "scan rule notification channel");
    }
    rc.Channel.Config = DecodeConfig(config);
    decryptChannelConfig(rc.Channel.Config);
    out.push_back(std::move(rc));
  }
  return out;
}

// Batch form of ListRuleDispatchChannels: one query for all the rules, with rule_id selected last
// so each row can be filed under its rule. A channel bound to two of the rules comes back as two
// rows and is deciphered for each.
Result<std::map<std::string, std::vector<store::RuleChannel>>> Store::ListRulesDispatchChannels(
    const Context& ctx, const std::vector<std::string>& rule_ids) {
  std::map<std::string, std::vector<store::RuleChannel>> out;
  if (rule_ids.empty()) return out;
  // Gives each requested rule an entry up front. Asked for r1 and r2 when only r1 has a channel,
  // the result is r1 with one channel and r2 with an empty list, so a lookup of r2 still finds a
  // key.
  for (const auto& id : rule_ids) out[id];
  auto rows = Query(ctx,
                    fmt::format("SELECT {}, arn.notify_on, arn.rule_id::text FROM notification_channel c "
                                "JOIN alert_rule_notification arn ON arn.channel_id = c.id "
                                "WHERE arn.rule_id = ANY($1::uuid[]) AND c.enabled = TRUE ORDER BY c.name",
                                kChannelColumns),
                    Args(rule_ids));
  if (!rows) return FailWrap(rows.error(), "list rule notification channels");
  for (const Row& row : *rows) {
    store::RuleChannel rc;
    std::string config, rule_id;
    if (auto st = row.Scan(rc.Channel.ID, rc.Channel.Name, rc.Channel.ChannelType, config, rc.Channel.Enabled,
                           rc.Channel.CreatedBy, rc.Channel.CreatedAt, rc.Channel.UpdatedAt, rc.NotifyOn, rule_id);
        !st) {
      return FailWrap(st.error(), "scan rule notification channel");
    }
    rc.Channel.Config = DecodeConfig(config);
    decryptChannelConfig(rc.Channel.Config);
    // Rows arrive ordered by channel name across all rules, so appending keeps each rule's list in
    // name order too.
    out[rule_id].push_back(std::move(rc));
  }
  return out;
}

// Binding the same pair again does not fail or add a second row; it replaces notify_on. Linking
// with one value and then another leaves a single binding holding the second.
Status Store::LinkRuleNotification(const Context& ctx, const std::string& rule_id, const std::string& channel_id,
                                   const std::string& notify_on) {
  if (auto st = store::ValidateNotifyOn(notify_on); !st) return FailWrap(st.error(), "link rule notification");
  return ExecPhrase(*this, ctx,
                    "INSERT INTO alert_rule_notification (rule_id, channel_id, notify_on) VALUES ($1::uuid, $2::uuid, $3) "
                    "ON CONFLICT (rule_id, channel_id) DO UPDATE SET notify_on = EXCLUDED.notify_on",
                    Args(rule_id, channel_id, notify_on), "link rule notification");
}

// Removing a binding that does not exist also returns Ok, so the call can be repeated.
Status Store::UnlinkRuleNotification(const Context& ctx, const std::string& rule_id, const std::string& channel_id) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_rule_notification WHERE rule_id = $1::uuid AND channel_id = $2::uuid",
                    Args(rule_id, channel_id), "unlink rule notification");
}

Status Store::UnlinkAllRuleNotifications(const Context& ctx, const std::string& rule_id) {
  return ExecPhrase(*this, ctx, "DELETE FROM alert_rule_notification WHERE rule_id = $1::uuid", Args(rule_id),
                    "unlink all rule notifications");
}

// Unlike the dispatch lists this keeps disabled channels and reports their state in Enabled. The
// configuration is not selected, so no secret is deciphered here.
Result<std::vector<store::RuleNotificationLink>> Store::ListRuleNotificationLinks(const Context& ctx,
                                                                                 const std::string& rule_id) {
  auto rows = Query(ctx,
                    "SELECT c.id::text, c.name, c.channel_type, arn.notify_on, c.enabled FROM alert_rule_notification arn "
                    "JOIN notification_channel c ON c.id = arn.channel_id WHERE arn.rule_id = $1::uuid ORDER BY c.name",
                    Args(rule_id));
  if (!rows) return FailWrap(rows.error(), "list rule notification links");
  std::vector<store::RuleNotificationLink> out;
  for (const Row& row : *rows) {
    store::RuleNotificationLink l;
    if (auto st = row.Scan(l.ChannelID, l.ChannelName, l.ChannelType, l.NotifyOn, l.Enabled); !st) {
      return FailWrap(st.error(), "scan rule notification link");
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The start-up sweep of channel secrets written while no key was configured. A row is
// rewritten only if its configuration is still the one read, so a change made
// meanwhile is never overwritten with older values; such a row is left for the next
// start. Returns the number of rows rewritten.
Result<int64_t> Store::migrateNotificationChannels(const Context& ctx) {
  // With no encryptor there is nothing to encipher with, so the sweep reports zero rows instead of
  // an error.
  if (!GetEncryptor()) return int64_t{0};
  auto rows = Query(ctx, "SELECT id::text, config::text FROM notification_channel");
  if (!rows) return Fail(rows.error());
  struct Read {
    std::string id;
    // Kept exactly as read, because the update below compares the row against this text.
    std::string config;
  };
  std::vector<Read> read;
  for (const Row& row : *rows) {
    Read r;
    if (auto st = row.Scan(r.id, r.config); !st) return Fail(st.error());
    read.push_back(std::move(r));
  }
  int64_t rewritten = 0;
  for (const Read& r : read) {
    nlohmann::json config = ParseBoundedOrDiscarded(r.config);
    // Text that does not parse stops the sweep with an error naming the row, where DecodeConfig
    // would have turned it into {}. Carrying on with {} could write an empty configuration over
    // the stored one.
    if (config.is_discarded()) {
      return Fail(Code::kInvalid, fmt::format("unmarshal notification_channel config for {}: invalid JSON", r.id));
    }
    if (!config.is_object()) continue;
    bool changed = false;
    auto st = ForEachSecret(config, [&](const std::string& field, nlohmann::json& value) -> Status {
      const std::string& plain = value.get_ref<const std::string&>();
      // Values already enciphered are left alone, which makes the sweep repeatable: on a second
      // run such a row has changed == false and is not written. The same test lets a row with a
      // mix of clear and enciphered values be finished.
      if (crypto::IsEncrypted(plain)) return Ok();
      auto enc = encryptCred(field, plain, "");
      if (!enc) return Fail(enc.error());
      value = *enc;
      changed = true;
      return Ok();
    });
    if (!st) return Fail(Wrap(st.error(), fmt::format("encrypt notification_channel {}", r.id)));
    // Null members are dropped by EncodeConfig only for rows that get past this point, so a row is
    // not rewritten just to tidy it.
    if (!changed) continue;
    auto encoded = EncodeConfig(config);
    if (!encoded) return Fail(Code::kInvalid, fmt::format("marshal notification_channel config for {}", r.id));
    // Only a row still holding what was read is rewritten: a change made meanwhile
    // (through the API, which enciphers itself) is never overwritten with old values.
    auto tag = Exec(ctx, "UPDATE notification_channel SET config = $2::jsonb WHERE id = $1::uuid AND config = $3::jsonb",
                    Args(r.id, *encoded, r.config));
    if (!tag) return FailWrap(tag.error(), fmt::format("update notification_channel {}", r.id));
    // Zero rows affected means the row was changed or deleted since it was read, which is not an
    // error and is not counted. The comparison is between jsonb values, so key order and spacing
    // play no part in it.
    if (tag->RowsAffected() == 1) ++rewritten;
  }
  return rewritten;
}

}  // namespace lantix::store::postgres
