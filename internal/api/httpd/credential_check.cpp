#include "internal/api/httpd/credential_check.h"

namespace lantix::api::httpd {

std::shared_ptr<WorkerPool::Job> CredentialCheck::Submit(WorkerPool& pool, size_t kind, std::string caller,
                                                         bool may_shorten, const Admission& admission,
                                                         std::shared_ptr<Request> req, std::function<bool()> gone,
                                                         Done done, std::function<void()> displaced,
                                                         WorkerPool::Refusal* why) {
  auto check = admission.precheck;
  auto run = [check = std::move(check), req, gone = std::move(gone), done = std::move(done)] {
    auto res = std::make_shared<Response>();
    if (!gone()) {
      // Started while others wait for the workers (or past the part of long lock
      // waits): a lookup that meets a lock gives up soon, and the answer says to retry.
      req->precheck.short_lock = WorkerPool::ShortLockWait();
      try {
        check(*req, *res);
      } catch (...) {
        *res = Response();
        JSONError(*res, 500, "internal server error");
      }
      req->precheck.short_lock = false;
    }
    done(res);
  };
  return pool.TrySubmit(kind, std::move(run), nullptr, std::move(caller), may_shorten, why, std::move(displaced));
}

}  // namespace lantix::api::httpd
