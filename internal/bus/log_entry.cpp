/*
 * Maps LogEntry to and from JSON through one field table, so both directions agree on the keys.
 */
#include "internal/bus/log_entry.h"

#include "internal/bus/json.h"
#include "internal/bus/payload_fields_json.h"

namespace lantix::bus {

namespace fields {
LANTIX_DESCRIBE(LogEntry, std::tuple{Always("type", &E::Type), Always("timestamp", &E::Timestamp),
                                     Always("level", &E::Level), Always("service", &E::Service),
                                     Always("message", &E::Message), OmitEmpty("fields", &E::Fields)});
}  // namespace fields

void to_json(Json& j, const LogEntry& e) { EncodeFields(j, e); }

void from_json(const Json& j, LogEntry& e) {
  // Looking up a key in an array finds nothing, so without this check an array would decode as an
  // empty entry.
  if (!j.is_object()) throw std::invalid_argument("log entry must be a JSON object");
  // GetIfPresent leaves a member alone when its key is absent or null, so old text must be cleared
  // first.
  e = LogEntry{};
  fields::ForEach<LogEntry>([&](const auto& f) { GetIfPresent(j, f.key.data(), e.*(f.member)); });
}

}  // namespace lantix::bus
