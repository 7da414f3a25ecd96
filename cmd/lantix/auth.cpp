// `lantix auth <command> --db-url URL`: the break-glass commands an operator runs on
// the server when nobody can log in. Each opens the store, makes its change, writes
// one audit entry, and exits 1 with a message on standard error when it fails. A new
// password is read from standard input or a prompt, never from the command line.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/lantix/commands.h"
#include "internal/auth/password.h"
#include "internal/logging/logging.h"
#include "internal/store/errors.h"
#include "internal/store/postgres/store.h"

namespace lantix::cmd {

namespace {

// Who the audit log names for these commands: no account is logged in.
constexpr const char* kAuditActor = "break-glass";

void Failed(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  SetExitCode(1);
}

// Reads one line from `fd` (without its line ending), echo off when it is a terminal.
Result<std::string> ReadSecretLine(int fd, const char* prompt) {
  bool tty = isatty(fd) == 1;
  termios saved{};
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (tcgetattr(fd, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  char c;
  bool got_any = false;
  ssize_t n;
  while ((n = read(fd, &c, 1)) == 1) {
    got_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (tty) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (n < 0) return Fail(Code::kInternal, "read password: input error");
  if (!got_any) return Fail(Code::kInvalid, "no password given on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadNewPassword() {
  auto first = ReadSecretLine(STDIN_FILENO, "New password: ");
  if (!first) return first;
  if (isatty(STDIN_FILENO) == 1) {
    auto again = ReadSecretLine(STDIN_FILENO, "Repeat the new password: ");
    if (!again) return again;
    if (*again != *first) return Fail(Code::kInvalid, "the two passwords differ");
  }
  return first;
}

Result<std::unique_ptr<store::postgres::Store>> Open(const std::string& db_url) {
  // The commands' own lines go to standard error; the store logs nothing secret.
  logging::Logger log = logging::Default().Component("auth");
  auto st = store::postgres::New(Context::Background(), db_url, log);
  if (!st) return FailWrap(st.error(), "open database");
  return st;
}

// One audit entry; a failed write is a warning and the command still succeeds.
void Audit(store::postgres::Store& st, const std::string& action, const std::string& entity_type,
           const std::string& entity_id, nlohmann::json detail) {
  store::AuditLog entry{.Username = kAuditActor, .Action = action, .EntityType = entity_type,
                        .EntityID = entity_id, .Detail = std::move(detail)};
  if (auto w = st.InsertAuditLog(Context::Background(), entry); !w)
    std::fprintf(stderr, "warning: could not write the audit entry: %s\n", w.error().message().c_str());
}

Result<store::AppUser> FindUser(store::postgres::Store& st, const std::string& username) {
  auto user = st.GetUserByUsername(Context::Background(), username);
  if (!user) {
    if (store::IsNotFound(user.error())) return Fail(Code::kNotFound, "user \"" + username + "\" not found");
    return Fail(user.error());
  }
  return user;
}

void ResetPassword(const std::string& db_url, const std::string& username) {
  auto st = Open(db_url);
  if (!st) return Failed(st.error().message());
  auto user = FindUser(**st, username);
  if (!user) return Failed(user.error().message());
  auto password = ReadNewPassword();
  if (!password) return Failed(password.error().message());
  auto hash = auth::HashPassword(*password, auth::kDefaultBcryptCost);
  std::fill(password->begin(), password->end(), '\0');
  if (!hash) return Failed(hash.error().message());

  const Context ctx = Context::Background();
  // Break-glass: switching the account on is never a removal, so no administrator
  // rule stands in the way; the MFA factor, refresh logins and sessions go with the
  // old password.
  auto done = (*st)->WithTx(ctx, [&](store::Store& tx) -> Status {
    if (auto s = tx.DeleteUserMFA(ctx, user->ID); !s) return s;
    if (auto s = tx.SetUserActive(ctx, user->ID, true); !s) return s;
    if (user->AuthSource != "local") {
      if (auto s = tx.ConvertUserToLocal(ctx, user->ID, *hash); !s) return s;
    } else if (auto s = tx.UpdateUserPassword(ctx, user->ID, *hash); !s) {
      return s;
    }
    if (auto s = tx.SetForcePasswordChange(ctx, user->ID); !s) return s;
    if (auto s = tx.RevokeRefreshTokensByUser(ctx, user->ID); !s) return s;
    return tx.RevokeUserSessions(ctx, user->ID);
  });
  if (!done) return Failed("reset password: " + done.error().message());
  if (auto s = (*st)->ClearLoginFailures(ctx, user->Username); !s)
    return Failed("reset password: " + s.error().message());
  Audit(**st, "reset_password", "user", user->ID,
        {{"username", user->Username}, {"previous_auth_source", user->AuthSource}});
  std::printf("password of user \"%s\" reset; the account is active and local, its second factor and lockout "
              "are cleared, and a new password must be chosen at the next login\n",
              user->Username.c_str());
  (*st)->Close();
}

void ResetMFA(const std::string& db_url, const std::string& username) {
  auto st = Open(db_url);
  if (!st) return Failed(st.error().message());
  auto user = FindUser(**st, username);
  if (!user) return Failed(user.error().message());
  if (auto s = (*st)->DeleteUserMFA(Context::Background(), user->ID); !s)
    return Failed("reset mfa: " + s.error().message());
  Audit(**st, "reset_mfa", "user", user->ID, {{"username", user->Username}});
  std::printf("second factor of user \"%s\" removed\n", user->Username.c_str());
  (*st)->Close();
}

void SetSetting(const std::string& db_url, const char* key, const char* value, const char* action,
                const char* done_message) {
  auto st = Open(db_url);
  if (!st) return Failed(st.error().message());
  if (auto s = (*st)->SetSystemSetting(Context::Background(), key, value); !s) return Failed(s.error().message());
  Audit(**st, action, "system_setting", key, {{"value", value}});
  std::printf("%s\n", done_message);
  (*st)->Close();
}

void DisableProvider(const std::string& db_url, const std::string& name) {
  auto st = Open(db_url);
  if (!st) return Failed(st.error().message());
  auto provider = (*st)->GetAuthProviderByName(Context::Background(), name);
  if (!provider) {
    if (store::IsNotFound(provider.error())) return Failed("identity provider \"" + name + "\" not found");
    return Failed(provider.error().message());
  }
  if (auto s = (*st)->SetAuthProviderEnabled(Context::Background(), provider->ID, false); !s)
    return Failed(s.error().message());
  Audit(**st, "disable_provider", "auth_provider", provider->ID, {{"name", provider->Name}});
  std::printf("identity provider \"%s\" disabled\n", provider->Name.c_str());
  (*st)->Close();
}

CLI::App* Sub(CLI::App* auth, const char* name, const char* help, std::shared_ptr<std::string> db_url) {
  auto* cmd = auth->add_subcommand(name, help);
  cmd->add_option("--db-url", *db_url, "PostgreSQL URL (postgres:// or postgresql://)")->required();
  return cmd;
}

}  // namespace

void RegisterAuth(CLI::App& app) {
  auto* auth = app.add_subcommand("auth", "Break-glass account recovery");
  auth->require_subcommand(1);
  auto db_url = std::make_shared<std::string>();
  auto name = std::make_shared<std::string>();

  auto* reset = Sub(auth, "reset-password",
                    "Set a new local password for USER (read from standard input or a prompt); clears the "
                    "second factor and the lockout, switches the account on, and forces a password change",
                    db_url);
  reset->add_option("user", *name, "User name")->required();
  reset->callback([db_url, name] { ResetPassword(*db_url, *name); });

  auto* mfa = Sub(auth, "reset-mfa", "Remove the second factor of USER", db_url);
  mfa->add_option("user", *name, "User name")->required();
  mfa->callback([db_url, name] { ResetMFA(*db_url, *name); });

  Sub(auth, "clear-mfa-requirement", "Require a second factor of no role", db_url)->callback([db_url] {
    SetSetting(*db_url, store::kSettingMFARequiredRoles, "", "clear_mfa_requirement",
               "no role requires a second factor any more");
  });
  Sub(auth, "enable-local-login", "Allow logins with local passwords", db_url)->callback([db_url] {
    SetSetting(*db_url, store::kSettingLocalLogin, "enabled", "enable_local_login", "local login enabled");
  });

  auto* disable = Sub(auth, "disable-provider", "Disable the identity provider NAME", db_url);
  disable->add_option("name", *name, "Provider name")->required();
  disable->callback([db_url, name] { DisableProvider(*db_url, *name); });
}

}  // namespace lantix::cmd
