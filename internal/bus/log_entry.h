// LogEntry: one log line as it travels on "lantix.logs.<service>.<level>".
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace lantix::bus {

// The `type` every republished log line carries.
inline constexpr std::string_view kLogEntryType = "log";

struct LogEntry {
  std::string Type;       // "type": kLogEntryType
  std::string Timestamp;  // "timestamp": RFC 3339 text
  std::string Level;      // "level": "debug", "info", "warn", "error"
  std::string Service;    // "service": the publishing role's service name
  std::string Message;    // "message"
  std::string Fields;     // "fields": the line's other fields as one JSON object text; omitted when empty

  bool operator==(const LogEntry&) const = default;
};

// Every key is text; a missing or null key decodes as "". Any other type is refused.
void to_json(nlohmann::ordered_json& j, const LogEntry& e);
void from_json(const nlohmann::ordered_json& j, LogEntry& e);

}  // namespace lantix::bus
