// Fixed store errors that callers recognise after any amount of wrapping, and the
// not-found convention of the store operations.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::store {

// The whole message of an update or delete that matched no row.
inline constexpr std::string_view kEntityNotFoundText = "entity not found";

// "entity not found" with code NotFound; handlers answer 404 for any NotFound error.
Error ErrEntityNotFound();
// A NotFound error with a message of its own, such as "device <id> not found".
Error NotFoundError(std::string message);
bool IsNotFound(const Error& err);
// A missing row, or an ID the database could not read as its column's type (22P02),
// which names no row either.
bool NamesNothing(const Error& err);

// Database failures end their message with "(SQLSTATE xxxxx)", which wrapping keeps;
// SQLState reads the code back ("" for any other error). Callers outside the store
// ask the two questions below instead of comparing codes.
std::string SQLState(const Error& err);
// A deadlock (40P01) or a serialization failure (40001): the whole transaction may
// run again from its start.
bool IsRetryable(const Error& err);
// A written row referred to a row that does not exist (23503), such as an area
// deleted meanwhile.
bool IsForeignKeyViolation(const Error& err);
// The work could not be done for the server's reasons, not the data's: the request
// ran out of time or was given up (its context, a lock or statement time-out), or the
// database cannot be reached. Work that fails so is never answered as if done.
bool IsOutage(const Error& err);

// The fixed errors. Each has a stable code and an exact text; wrapping keeps both.
//   ErrLastActiveAdmin                  Conflict  "cannot remove the last active admin"
//   ErrRefreshTokenUsed                 Conflict  "refresh token already used"
//   ErrMFAChallengeConsumed             Conflict  "mfa challenge already consumed"
//   ErrMFAFactorConsumed                Conflict  "mfa factor already consumed"
//   ErrISISBootstrapHandoffPrecondition Conflict  "IS-IS bootstrap handoff precondition failed"
//   ErrEigrpHistoryNotCovered           NotFound  "EIGRP route history not covered"
//   ErrNoEncryptionKey                  Internal  "an encryption key must be configured to store it"
//     (a secret handed to a store that has no key: the deployment's condition, which
//     the caller cannot mend)
const Error& ErrLastActiveAdmin();
const Error& ErrRefreshTokenUsed();
const Error& ErrMFAChallengeConsumed();
const Error& ErrMFAFactorConsumed();
const Error& ErrISISBootstrapHandoffPrecondition();
const Error& ErrEigrpHistoryNotCovered();
const Error& ErrNoEncryptionKey();

// `sentinel` followed by ": " and a detail, keeping the sentinel's code:
// WithDetail(ErrISISBootstrapHandoffPrecondition(), "collector x is disabled").
Error WithDetail(const Error& sentinel, std::string_view detail);

// True when `err` is `sentinel`, possibly wrapped ("phrase: <sentinel>") or carrying a
// detail ("<sentinel>: detail"): the codes agree and the sentinel's text is one whole
// ": "-separated segment of the message.
bool IsError(const Error& err, const Error& sentinel);

}  // namespace lantix::store
