// Package-private helpers shared by the store's .cpp files: turning libpqxx
// exceptions into Error values and running one statement.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/postgres/db.h"

namespace pqxx {
class transaction_base;
class connection_base;
}  // namespace pqxx

namespace lantix::store::postgres::internal {

struct DBFailure {
  Error error;
  // The connection can no longer be trusted and must not return to the pool.
  bool broken = false;
};

// Maps the exception in flight (call from a catch block) to a database error. A
// cancellation (57014) while `ctx` ended becomes Canceled or DeadlineExceeded.
// `conninfo` only serves to scrub its password from the message.
DBFailure CurrentException(const Context& ctx, std::string_view conninfo);

// A server error message ("ERROR:  text\nDETAIL: ...", or in the verbose form
// "ERROR:  42501: text\n...") as "ERROR: text (SQLSTATE code)"; `sqlstate` when
// given wins over the one in the message.
std::string FormatServerError(std::string_view what, std::string_view sqlstate);
// The SQLSTATE at the front of a verbose server message, or "".
std::string SQLStateOf(std::string_view what);

// Runs `sql` with `args` on `txn`; throws what libpqxx throws (the caller catches
// and guards cancellation).
Rows ExecParams(pqxx::transaction_base& txn, std::string_view sql, const Args& args);

// As ExecParams, through the statement prepared on `conn` under `name` (prepared
// there at its first use; `sql` must be the same text at every call with `name`).
Rows ExecPreparedParams(pqxx::transaction_base& txn, pqxx::connection_base& conn, const std::string& name,
                        std::string_view sql, const Args& args);

// Fails when an argument cannot be sent as text (it holds a NUL byte).
Status CheckArgs(const Args& args);

}  // namespace lantix::store::postgres::internal
