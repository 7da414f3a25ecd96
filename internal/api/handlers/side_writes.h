// What a request records beside its answer: the audit entries of sign-in events and
// the last use of a SCIM token. One background writer makes them, on a database
// connection of its own (the api server owns it), so that a sign-in never waits on a
// busy pool or a locked audit table for them. Offers never wait: when the writer's
// queue is full the request writes its audit entry itself, and a stamp is skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/store/audit.h"

namespace lantix::api::handlers {

class SideWrites {
 public:
  virtual ~SideWrites() = default;
  // False when the queue is full: the entry is the caller's to write.
  virtual bool OfferAudit(const store::AuditLog& entry) = 0;
  // False when the queue is full: the stamp is skipped (the next use makes one).
  virtual bool OfferSCIMTokenUse(const std::string& token_id) = 0;

  // Sign-in audit entries that could not be written, by the writer or by a request.
  std::atomic<uint64_t> audit_failures{0};
  // Sign-in audit entries a request wrote itself because the queue was full.
  std::atomic<uint64_t> audit_written_by_request{0};
  // Sign-ins answered without their session row (it could not be written in time).
  std::atomic<uint64_t> session_failures{0};
};

}  // namespace lantix::api::handlers
