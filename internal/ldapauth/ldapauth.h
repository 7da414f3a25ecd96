// The directory client of LDAP logins: connection (plain, StartTLS or ldaps),
// service and user binds, the user search, the user's identity and groups, and a
// connection test. It knows nothing of providers, accounts or HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::ldapauth {

struct DirectoryConfig {
  std::string URL;  // "ldap://host[:port]" or "ldaps://host[:port]"
  bool StartTLS = false;
  bool InsecureSkipVerify = false;
  std::string BindDN;  // empty: anonymous bind
  std::string BindPassword;
  std::string BaseDN;
  std::string UserFilter;   // "%s" is the escaped user name
  std::string GroupAttr;    // empty: "memberOf"
  std::string GroupFilter;  // "%s" is the escaped user DN; empty: no group search
  bool NestedGroups = false;
  std::string IDAttr;  // empty: "objectGUID", then "entryUUID"
  // Off: the outbound address guard refuses private, loopback and internal addresses.
  bool AllowPrivateNetwork = false;
  std::chrono::milliseconds Timeout{0};  // zero or less: 10 s
  // A further trusted CA bundle for the server certificate (deployments with a
  // private CA, and tests); empty: the system's trust store.
  std::string CAFile;
};

struct Identity {
  std::string Subject;
  std::string DN;
  std::string Email;
  std::string DisplayName;
  std::vector<std::string> Groups;
};

struct Check {
  std::string ID;
  std::string Label;
  std::string Status;  // "ok", "fail" or "skip"
  std::string Detail;
};

// The errors callers tell apart.
const Error& ErrUserNotFound();        // "ldap: user not found"
const Error& ErrInvalidCredentials();  // "ldap: invalid credentials"
const Error& ErrNoStableIdentity();    // "ldap: entry has no stable identity attribute"
bool IsUserNotFound(const Error& err);
bool IsInvalidCredentials(const Error& err);
bool IsNoStableIdentity(const Error& err);

Result<Identity> Authenticate(const Context& ctx, std::string_view username, std::string_view password,
                              const DirectoryConfig& config);
// Four checks, always in the order connect, tls, bind, base.
std::vector<Check> Test(const Context& ctx, const DirectoryConfig& config);

// Escapes a filter value: NUL, "(", ")", "*", "\" and every byte above 0x7F become
// "\" and two lower-case hex digits.
std::string EscapeFilterValue(std::string_view value);
// The user filter (default "(|(uid=%s)(sAMAccountName=%s))") with every "%s"
// replaced by the escaped user name.
std::string ExpandUserFilter(std::string_view filter, std::string_view username);
// An Active Directory GUID of 16 bytes in its text form; other lengths in plain hex.
std::string FormatADGUID(std::string_view bytes);
// The value of the first "cn" of a distinguished name, or "" when it does not parse.
std::string ExtractCN(std::string_view dn);
// The groups so far (non-empty, without repeats), then each further group followed
// by its common name, each added once.
std::vector<std::string> mergeGroups(const std::vector<std::string>& existing,
                                     const std::vector<std::string>& more);

}  // namespace lantix::ldapauth
