// Audit-log entries.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
#include "internal/base/time.h"

namespace lantix::store {

struct AuditLog {
  std::string ID;
  std::optional<std::string> UserID;
  std::string Username;
  std::string Action;
  std::string EntityType;
  std::string EntityID;
  JSONValue Detail;  // an object; left out when null or empty
  std::string IPAddress;
  Time CreatedAt{};
};

void to_json(nlohmann::ordered_json& j, const AuditLog& v);
void from_json(const nlohmann::ordered_json& j, AuditLog& v);

struct AuditLogFilter {
  std::string UserID;
  std::string EntityType;
  std::string Action;
  Time From{};  // inclusive; the zero time for no lower bound
  Time To{};    // inclusive; the zero time for no upper bound
  int Limit = 0;   // below 1: 50; above 1000: 1000
  int Offset = 0;  // below 0: 0
};

struct AuditLogPage {
  std::vector<AuditLog> Records;
  int64_t Total = 0;
};

// Store contract domain interface: the audit log. Entries are never updated.
class AuditStore {
 public:
  virtual ~AuditStore() = default;

  // Appends the entry (an absent detail is stored as null); fills ID and CreatedAt.
  // The entry's time is the database's when CreatedAt is the zero time, else CreatedAt
  // (an entry written later than its event keeps the event's time).
  virtual Status InsertAuditLog(const Context& ctx, AuditLog& entry) = 0;
  // Appends the entries in one statement, all or none, in order, each as
  // InsertAuditLog would; fills their IDs and times.
  virtual Status InsertAuditLogs(const Context& ctx, std::vector<AuditLog>& entries) = 0;
  // The successful sign-ins on record (entries "login" and "sso_login" of "auth" with
  // an account and an address): the latest of each account and /24 (IPv4) or /64
  // (IPv6) network, at most `per_account` of an account (its latest), the latest
  // `limit` in all, the oldest first. The entries carry UserID, Username, IPAddress
  // and CreatedAt.
  virtual Result<std::vector<AuditLog>> ListSignInNetworks(const Context& ctx, int per_account, int limit) = 0;
  // One page, newest first, and the number of matching entries.
  virtual Result<AuditLogPage> ListAuditLogs(const Context& ctx, const AuditLogFilter& filter) = 0;
  // Deletes entries older than `days` days; returns how many.
  virtual Result<int64_t> DeleteExpiredAuditLogs(const Context& ctx, int days) = 0;
};

}  // namespace lantix::store
