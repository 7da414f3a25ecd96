// Audit-log entries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct AuditLog {
  std::string ID;
  std::optional<std::string> UserID;
  std::string Username;
  std::string Action;
  std::string EntityType;
  std::string EntityID;
  nlohmann::json Detail;  // an object; left out when null or empty
  std::string IPAddress;
  Time CreatedAt{};
};

void to_json(nlohmann::ordered_json& j, const AuditLog& v);
void from_json(const nlohmann::ordered_json& j, AuditLog& v);

// Store contract domain interface: the audit log. Operations take the request context
// first and return a Result; the operations arrive with the persistence code that
// implements them.
class AuditStore {
 public:
  virtual ~AuditStore() = default;
};

}  // namespace lantix::store
