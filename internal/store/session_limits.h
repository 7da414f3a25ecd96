// What bounds the database session of a caller's statements, carried on its context.
// The api sets it on every request; a context without it (the engine, the collectors'
// writers, background tasks) leaves the session's own settings alone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"

namespace lantix::store {

struct SessionLimits {
  // How long one statement waits for a lock another session holds before it fails
  // (SQLSTATE 55P03); 0 waits as long as the context lives.
  std::chrono::milliseconds lock_timeout{0};
  // With a deadline on the context, every statement also carries a statement time-out
  // under the remaining time: a backstop should the cancel request at the deadline
  // not reach the server.

  // Every transaction of the caller is read-only (default_transaction_read_only): a
  // route declared as only reading cannot write by mistake; its write fails.
  bool read_only = false;
  // The caller takes its connections from the few the pool keeps apart for sign-in,
  // never from those the other requests share.
  bool reserved = false;
  // The caller is the api's one background writer (sign-in audit entries, last-use
  // stamps): it takes the single connection the pool keeps for it, so that neither a
  // busy pool nor a locked table it writes to holds up the requests' connections.
  bool writer = false;

  // Set by the store when a statement of the caller gave up on a lock or passed its
  // time-out, so that the caller's answer can say it ran out of time however the
  // failure was handed on. Shared by the copies of the context.
  std::shared_ptr<std::atomic<bool>> ran_out = std::make_shared<std::atomic<bool>>(false);
  // The helper slots (helper_connections.h) the caller holds now, against its
  // allowance; shared by the copies of the context.
  std::shared_ptr<std::atomic<int>> helpers = std::make_shared<std::atomic<int>>(0);
};

inline const std::string kSessionLimitsKey = "lantix.store.session_limits";

inline Context WithSessionLimits(const Context& parent, SessionLimits limits) {
  return Context::WithValue(parent, kSessionLimitsKey, limits);
}

inline const SessionLimits* GetSessionLimits(const Context& ctx) {
  return ctx.ValueAs<SessionLimits>(kSessionLimitsKey);
}

// `ctx` with every transaction read-only, when it carries session limits (a request
// of the api); other callers are left alone.
inline Context ReadOnly(const Context& ctx) {
  const SessionLimits* l = GetSessionLimits(ctx);
  if (!l || l->read_only) return ctx;
  SessionLimits r = *l;
  r.read_only = true;
  return WithSessionLimits(ctx, r);
}

// `ctx` with its statements free to write again, for what a reading route records on the
// side (its audit entry); the other limits stay.
inline Context AllowWrites(const Context& ctx) {
  const SessionLimits* l = GetSessionLimits(ctx);
  if (!l || !l->read_only) return ctx;
  SessionLimits w = *l;
  w.read_only = false;
  return WithSessionLimits(ctx, w);
}

// Whether a statement of a caller with session limits ran out of time (see ran_out).
inline bool RanOutOfTime(const Context& ctx) {
  const SessionLimits* l = GetSessionLimits(ctx);
  return l && l->ran_out && l->ran_out->load();
}

}  // namespace lantix::store
