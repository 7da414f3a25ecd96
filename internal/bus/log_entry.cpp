#include "internal/bus/log_entry.h"

#include "internal/bus/json.h"

namespace lantix::bus {

void to_json(Json& j, const LogEntry& e) {
  j = Json::object();
  j["type"] = e.Type;
  j["timestamp"] = e.Timestamp;
  j["level"] = e.Level;
  j["service"] = e.Service;
  j["message"] = e.Message;
  PutOmitEmpty(j, "fields", e.Fields);
}

void from_json(const Json& j, LogEntry& e) {
  if (!j.is_object()) throw std::invalid_argument("log entry must be a JSON object");
  e = LogEntry{};
  GetIfPresent(j, "type", e.Type);
  GetIfPresent(j, "timestamp", e.Timestamp);
  GetIfPresent(j, "level", e.Level);
  GetIfPresent(j, "service", e.Service);
  GetIfPresent(j, "message", e.Message);
  GetIfPresent(j, "fields", e.Fields);
}

}  // namespace lantix::bus
