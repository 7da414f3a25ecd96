// Second authentication factors (TOTP with recovery codes) and the single-use
// challenges that link a login's password step to its second-factor step.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct UserMFA {
  std::string UserID;
  std::string Type;    // "totp"
  std::string Secret;  // the plain base32 secret in memory; never serialised
  std::optional<Time> ConfirmedAt;
  std::vector<std::string> RecoveryCodes;  // bcrypt hashes; never serialised
  std::optional<int64_t> LastTimestep;     // never serialised
  Time CreatedAt{};
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const UserMFA& v);

struct MFAChallenge {
  std::string ID;
  std::string UserID;
  Time ExpiresAt{};
  Time CreatedAt{};
};

void to_json(nlohmann::ordered_json& j, const MFAChallenge& v);

// Store contract domain interface: second factors and MFA challenges. Expiry is always
// judged by the database's clock. The consuming operations return ErrMFAFactorConsumed
// and ErrMFAChallengeConsumed bare, and a failed consumption leaves no trace.
class MFAStore {
 public:
  virtual ~MFAStore() = default;

  // Creates or replaces the factor (an empty Type becomes "totp" in `mfa`); the secret
  // is stored enciphered with the user ID as associated data. Fills the times.
  virtual Status UpsertUserMFA(const Context& ctx, UserMFA& mfa) = 0;
  // The factor with the secret deciphered (unreadable reads empty); a user without one
  // fails with the wrapped no-rows error.
  virtual Result<UserMFA> GetUserMFA(const Context& ctx, const std::string& user_id) = 0;
  // Confirms a pending factor: sets the recovery-code hashes and the proving time step.
  virtual Status ConfirmUserMFA(const Context& ctx, const std::string& user_id,
                                const std::vector<std::string>& recovery_codes,
                                int64_t timestep) = 0;
  // The same, and consumes the challenge, in one transaction.
  virtual Status ConfirmUserMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                         const std::string& user_id, int64_t timestep,
                                         const std::vector<std::string>& recovery_codes) = 0;
  // Consumes exactly one factor (a time step strictly above the last, or one stored
  // recovery-code hash) and the challenge, in one transaction. Both or neither offered:
  // "exactly one mfa factor must be consumed".
  virtual Status ConsumeMFAChallenge(const Context& ctx, const std::string& challenge_id,
                                     const std::string& user_id,
                                     std::optional<int64_t> timestep,
                                     const std::string& recovery_code_hash) = 0;
  virtual Status SetMFATimestep(const Context& ctx, const std::string& user_id,
                                int64_t timestep) = 0;
  virtual Status SetRecoveryCodes(const Context& ctx, const std::string& user_id,
                                  const std::vector<std::string>& recovery_codes) = 0;
  virtual Status DeleteUserMFA(const Context& ctx, const std::string& user_id) = 0;

  // Inserts (UserID, ExpiresAt); fills ID and CreatedAt.
  virtual Status CreateMFAChallenge(const Context& ctx, MFAChallenge& challenge) = 0;
  // The challenge while it has not expired; otherwise the wrapped no-rows error.
  virtual Result<MFAChallenge> GetMFAChallenge(const Context& ctx, const std::string& id) = 0;
  virtual Status DeleteMFAChallenge(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> DeleteExpiredMFAChallenges(const Context& ctx) = 0;
};

}  // namespace lantix::store
