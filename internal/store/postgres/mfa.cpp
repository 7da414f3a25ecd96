// Second factors and MFA challenges. Replay protection lives in the statements: a
// time step is consumed by one conditional update, a recovery code under a row lock,
// and the challenge by one conditional delete, all in the consuming transaction, so a
// login that fails either half consumes nothing. Expiry uses the database's clock.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/store/errors.h"
#include "internal/base/json_bounded.h"
#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Turns the codes into the JSON array text that the jsonb column takes. An empty vector gives
// "[]", not null. The dump throws on a string that is not valid UTF-8, and that surfaces as
// kInvalid because the text came from the caller.
Result<std::string> MarshalCodes(const std::vector<std::string>& codes) {
  try {
    return nlohmann::json(codes).dump();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, fmt::format("marshal recovery codes: {}", e.what()));
  }
}

// Reverses MarshalCodes. Empty text yields an empty list, while text that is not a JSON array, or
// an array holding anything but strings, fails as a whole. The failure is kInternal because the
// text comes from the database, not from the caller.
Result<std::vector<std::string>> UnmarshalCodes(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  try {
    auto j = ParseBoundedOrThrow(text);
    if (!j.is_array()) throw std::invalid_argument("not a JSON array");
    for (const auto& v : j) out.push_back(v.get<std::string>());
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("unmarshal recovery codes: {}", e.what()));
  }
  return out;
}

}  // namespace

// Deletes the challenge only if it exists, belongs to this user and has not expired; each mismatch
// ends in the same error, so a caller cannot tell them apart. Both callers run it last on the
// transaction's store, so its failure also undoes the factor written before it.
Status Store::consumeLiveMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                      const std::string& user_id) {
  auto res = Exec(ctx,
                  "DELETE FROM mfa_challenge WHERE id = $1::uuid AND user_id = $2::uuid "
                  "AND expires_at > NOW()",
                  Args(challenge_id, user_id));
  if (!res) return FailWrap(res.error(), "consume mfa challenge");
  if (res->RowsAffected() != 1) return Fail(store::ErrMFAChallengeConsumed());
  return Ok();
}

// Replaces the whole factor row, so a field left unset clears its column: without ConfirmedAt a
// confirmed factor becomes pending again, and without LastTimestep the replay mark is lost. The
// argument is also an output, receiving the default type and both timestamps. On conflict
// created_at is not assigned, so it keeps its first value.
Status Store::UpsertUserMFA(const Context& ctx, store::UserMFA& mfa) {
  if (mfa.Type.empty()) mfa.Type = "totp";
  auto codes = MarshalCodes(mfa.RecoveryCodes);
  if (!codes) return Fail(codes.error());
  // The user ID goes into the encryption, and GetUserMFA must pass the same label and ID to read
  // the secret back. This runs before the insert, so a refused secret writes nothing.
  auto secret = encryptCred("mfa secret", mfa.Secret, mfa.UserID);
  if (!secret) return Fail(secret.error());
  auto rows = QueryRow(ctx,
                       "INSERT INTO user_mfa (user_id, type, secret, confirmed_at, recovery_codes, "
                       "last_timestep) VALUES ($1::uuid, $2, $3, $4, $5::jsonb, $6) "
                       "ON CONFLICT (user_id) DO UPDATE SET type = EXCLUDED.type, "
                       "secret = EXCLUDED.secret, confirmed_at = EXCLUDED.confirmed_at, "
                       "recovery_codes = EXCLUDED.recovery_codes, "
                       "last_timestep = EXCLUDED.last_timestep, updated_at = NOW() "
                       "RETURNING created_at, updated_at",
                       Args(mfa.UserID, mfa.Type, *secret, mfa.ConfirmedAt, *codes, mfa.LastTimestep));
  if (!rows) return FailWrap(rows.error(), "upsert user mfa");
  if (auto st = rows->Scan(mfa.CreatedAt, mfa.UpdatedAt); !st)
    return FailWrap(st.error(), "upsert user mfa");
  return Ok();
}

// A user without a factor gets a not-found error that keeps its kind under the "get user mfa"
// prefix.
Result<store::UserMFA> Store::GetUserMFA(const Context& ctx, const std::string& user_id) {
  auto rows = QueryRow(ctx,
                       "SELECT user_id::text, type, secret, confirmed_at, recovery_codes::text, "
                       "last_timestep, created_at, updated_at FROM user_mfa WHERE user_id = $1::uuid",
                       Args(user_id));
  if (!rows) return FailWrap(rows.error(), "get user mfa");
  store::UserMFA m;
  std::string stored, codes;
  if (auto st = rows->Scan(m.UserID, m.Type, stored, m.ConfirmedAt, codes, m.LastTimestep,
                           m.CreatedAt, m.UpdatedAt);
      !st)
    return FailWrap(st.error(), "get user mfa");
  // A secret that cannot be decrypted does not fail the read: the other fields are filled as usual
  // and Secret comes back empty.
  m.Secret = decryptCred("mfa secret", stored, user_id);
  auto list = UnmarshalCodes(codes);
  if (!list) return Fail(list.error());
  m.RecoveryCodes = std::move(*list);
  return m;
}

// The confirmed_at IS NULL condition lets a pending factor be confirmed once, so a repeat cannot
// replace the recovery codes. No row at all and a row already confirmed both give
// ErrMFAFactorConsumed. The stored time step is the one used to confirm, so that same step cannot
// be used again to log in.
Status Store::confirmPendingMFA(const Context& ctx, const std::string& user_id,
                                const std::string& codes, int64_t timestep,
                                std::string_view phrase) {
  auto res = Exec(ctx,
                  "UPDATE user_mfa SET confirmed_at = NOW(), recovery_codes = $2::jsonb, "
                  "last_timestep = $3, updated_at = NOW() "
                  "WHERE user_id = $1::uuid AND confirmed_at IS NULL",
                  Args(user_id, codes, timestep));
  if (!res) return FailWrap(res.error(), phrase);
  if (res->RowsAffected() != 1) return Fail(store::ErrMFAFactorConsumed());
  return Ok();
}

// Confirms without a challenge. It is one statement, so it opens no transaction of its own.
Status Store::ConfirmUserMFA(const Context& ctx, const std::string& user_id,
                             const std::vector<std::string>& recovery_codes, int64_t timestep) {
  auto codes = MarshalCodes(recovery_codes);
  if (!codes) return Fail(codes.error());
  return confirmPendingMFA(ctx, user_id, *codes, timestep, "confirm user mfa");
}

// Confirms the factor and uses up the challenge together. The codes are marshalled first, so bad
// input is refused before a transaction starts.
Status Store::ConfirmUserMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                      const std::string& user_id, int64_t timestep,
                                      const std::vector<std::string>& recovery_codes) {
  auto codes = MarshalCodes(recovery_codes);
  if (!codes) return Fail(codes.error());
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    // The helpers belong to this class, not to the interface the callback receives. They must be
    // called on tx: a call on the outer store would run outside the transaction and survive its
    // rollback.
    auto& tx = static_cast<Store&>(tx_store);
    if (auto st = tx.confirmPendingMFA(ctx, user_id, *codes, timestep, "confirm user mfa challenge");
        !st)
      return st;
    return tx.consumeLiveMFAChallenge(ctx, challenge_id, user_id);
  });
}

Status Store::ConsumeMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                  const std::string& user_id, std::optional<int64_t> timestep,
                                  const std::string& recovery_code_hash) {
  // Compares "has a step" with "has a code". Step 11 with "h1" is true == true and no step with ""
  // is false == false, so both are refused; exactly one factor makes the sides differ.
  if (timestep.has_value() == !recovery_code_hash.empty())
    return Fail(Code::kInvalid, "exactly one mfa factor must be consumed");
  return WithTx(ctx, [&](store::Store& tx_store) -> Status {
    auto& tx = static_cast<Store&>(tx_store);
    if (timestep) {
      // The step must be larger than the stored one: with 100 stored, 101 passes while 100 and 99
      // match no row. NULL means no step was used yet, so the first is accepted. Comparing and
      // writing in one statement leaves no gap between check and update for a second login.
      auto res = tx.Exec(ctx,
                         "UPDATE user_mfa SET last_timestep = $2, updated_at = NOW() "
                         "WHERE user_id = $1::uuid AND confirmed_at IS NOT NULL "
                         "AND (last_timestep IS NULL OR last_timestep < $2)",
                         Args(user_id, *timestep));
      if (!res) return FailWrap(res.error(), "consume mfa timestep");
      if (res->RowsAffected() != 1) return Fail(store::ErrMFAFactorConsumed());
    } else {
      // The list is read, edited here and written back, so the row lock must last until the
      // transaction ends. Without it two logins could both read the same code and both succeed.
      auto rows = tx.Query(ctx,
                           "SELECT recovery_codes::text FROM user_mfa WHERE user_id = $1::uuid "
                           "AND confirmed_at IS NOT NULL FOR UPDATE",
                           Args(user_id));
      if (!rows) return FailWrap(rows.error(), "lock mfa recovery codes");
      if (rows->empty()) return Fail(store::ErrMFAFactorConsumed());
      std::string text;
      if (auto st = rows->Scan(text); !st) return FailWrap(st.error(), "lock mfa recovery codes");
      auto codes = UnmarshalCodes(text);
      if (!codes) return Fail(codes.error());
      // Only the first match is removed: offering h1 against [h1, h2, h1] leaves [h2, h1], and the
      // other copy can still be used once.
      auto it = std::find(codes->begin(), codes->end(), recovery_code_hash);
      if (it == codes->end()) return Fail(store::ErrMFAFactorConsumed());
      codes->erase(it);
      auto out = MarshalCodes(*codes);
      if (!out) return Fail(out.error());
      auto res = tx.Exec(ctx,
                         "UPDATE user_mfa SET recovery_codes = $2::jsonb, updated_at = NOW() "
                         "WHERE user_id = $1::uuid",
                         Args(user_id, *out));
      if (!res) return FailWrap(res.error(), "consume recovery code");
    }
    return tx.consumeLiveMFAChallenge(ctx, challenge_id, user_id);
  });
}

// Overwrites the mark without comparing, so unlike ConsumeMFAChallenge it can also lower it. A
// user without a factor is not an error.
Status Store::SetMFATimestep(const Context& ctx, const std::string& user_id, int64_t timestep) {
  auto res = Exec(ctx,
                  "UPDATE user_mfa SET last_timestep = $2, updated_at = NOW() WHERE user_id = $1::uuid",
                  Args(user_id, timestep));
  if (!res) return FailWrap(res.error(), "set mfa timestep");
  return Ok();
}

// Replaces the entire list, pending factor or not; an empty vector leaves no usable codes.
Status Store::SetRecoveryCodes(const Context& ctx, const std::string& user_id,
                               const std::vector<std::string>& recovery_codes) {
  auto codes = MarshalCodes(recovery_codes);
  if (!codes) return Fail(codes.error());
  auto res = Exec(ctx,
                  "UPDATE user_mfa SET recovery_codes = $2::jsonb, updated_at = NOW() "
                  "WHERE user_id = $1::uuid",
                  Args(user_id, *codes));
  if (!res) return FailWrap(res.error(), "set recovery codes");
  return Ok();
}

Status Store::DeleteUserMFA(const Context& ctx, const std::string& user_id) {
  auto res = Exec(ctx, "DELETE FROM user_mfa WHERE user_id = $1::uuid", Args(user_id));
  if (!res) return FailWrap(res.error(), "delete user mfa");
  return Ok();
}

// Reads only UserID and ExpiresAt; the ID and creation time are assigned by the database and
// written back into the argument.
Status Store::CreateMFAChallenge(const Context& ctx, store::MFAChallenge& challenge) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO mfa_challenge (user_id, expires_at) VALUES ($1::uuid, $2) "
                       "RETURNING id::text, created_at",
                       Args(challenge.UserID, challenge.ExpiresAt));
  if (!rows) return FailWrap(rows.error(), "create mfa challenge");
  if (auto st = rows->Scan(challenge.ID, challenge.CreatedAt); !st)
    return FailWrap(st.error(), "create mfa challenge");
  return Ok();
}

// An expired challenge reads as not found even while its row still waits for the purge.
Result<store::MFAChallenge> Store::GetMFAChallenge(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx,
                       "SELECT id::text, user_id::text, expires_at, created_at FROM mfa_challenge "
                       "WHERE id = $1::uuid AND expires_at > NOW()",
                       Args(id));
  if (!rows) return FailWrap(rows.error(), "get mfa challenge");
  store::MFAChallenge c;
  if (auto st = rows->Scan(c.ID, c.UserID, c.ExpiresAt, c.CreatedAt); !st)
    return FailWrap(st.error(), "get mfa challenge");
  return c;
}

// Deletes whatever the owner or expiry, and succeeds when the row is already gone.
Status Store::DeleteMFAChallenge(const Context& ctx, const std::string& id) {
  auto res = Exec(ctx, "DELETE FROM mfa_challenge WHERE id = $1::uuid", Args(id));
  if (!res) return FailWrap(res.error(), "delete mfa challenge");
  return Ok();
}

// Returns how many rows were removed. The comparison is strict, so a challenge expiring exactly at
// NOW() is already refused as live but stays until a later purge.
Result<int64_t> Store::DeleteExpiredMFAChallenges(const Context& ctx) {
  auto res = Exec(ctx, "DELETE FROM mfa_challenge WHERE expires_at < NOW()");
  if (!res) return FailWrap(res.error(), "delete expired mfa challenges");
  return res->RowsAffected();
}

}  // namespace lantix::store::postgres
