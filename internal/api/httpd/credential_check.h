// The check of a request's credential before its body is read (Admission::precheck):
// a request of its caller like any other, in its caller's line and share of the
// workers, with the short lock wait while others wait for them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/httpd/admission.h"
#include "internal/api/httpd/http.h"

namespace lantix::api::httpd {

struct CredentialCheck {
  // The outcome of a check, on the worker that ran it: an unwritten response lets the
  // body be read; a written one is the answer, the body left unread.
  using Done = std::function<void(std::shared_ptr<Response>)>;

  // Queues the admission's check of `req` (its header alone) in `kind`'s line of `pool`
  // as a job of `caller` (empty: bound by the line alone), its lock wait shortened
  // while others wait when `may_shorten`. Null when refused (`why` says whether as the
  // caller's excess). `gone` tells, as the job starts, whether the client left (nothing
  // is then looked up); `displaced` is told when a newcomer of another caller took its
  // place in a full line. Once checked, the request counts as the account its
  // credential names (Request::caller), when the check tells it.
  static std::shared_ptr<WorkerPool::Job> Submit(WorkerPool& pool, size_t kind, std::string caller, bool may_shorten,
                                                 const Admission& admission, std::shared_ptr<Request> req,
                                                 std::function<bool()> gone, Done done,
                                                 std::function<void()> displaced, WorkerPool::Refusal* why);
};

}  // namespace lantix::api::httpd
