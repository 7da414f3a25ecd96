// What a request records beside its answer: the audit entries of sign-in events and
// the last use of a SCIM token. One background writer makes them, on a database
// connection of its own (the api server owns it), so that a sign-in never waits on a
// busy pool or a locked audit table for them. Offers never wait and the request never
// writes the entry itself: an entry the writer cannot keep is logged whole and counted
// by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "internal/store/audit.h"

namespace lantix::api::handlers {

class SideWrites {
 public:
  virtual ~SideWrites() = default;
  // The entry with its event's time (now, when it has none). False when it could not
  // be kept: it has been logged whole and counted.
  virtual bool OfferAudit(const store::AuditLog& entry) = 0;
  // False when the queue is full: the stamp is skipped (the next use makes one).
  virtual bool OfferSCIMTokenUse(const std::string& token_id) = 0;

  // Sign-in audit entries that could not be written, by the writer or by a request.
  std::atomic<uint64_t> audit_failures{0};
  // Sign-in audit entries that went past the queue's room into memory, and the most
  // bytes of them held at once.
  std::atomic<uint64_t> audit_spilled{0};
  std::atomic<uint64_t> audit_spill_high_bytes{0};
  // Sign-ins answered without their session row (it could not be written in time).
  std::atomic<uint64_t> session_failures{0};
};

}  // namespace lantix::api::handlers
