/*
 * Checks a user name and password against an LDAP directory and returns the user's stable subject,
 * DN, mail, display name and groups; a separate diagnostic runs the connection steps without a
 * user. Authenticate binds as the service account, finds the user's entry, then binds as that user
 * on the same connection to prove the password. A bind changes the identity of the whole
 * connection, so the service bind is repeated before the optional group searches. The connection
 * handle is owned by Conn and closes on each return path. Failures travel as Error values whose
 * code separates a rejected password from a directory that could not answer.
 */
#include "internal/ldapauth/ldapauth.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lber.h>
#include <ldap.h>
#include <openldap.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "internal/urlsafe/urlsafe.h"

namespace lantix::ldapauth {

namespace {

// Both placeholders receive the same escaped name: jdoe gives (|(uid=jdoe)(sAMAccountName=jdoe)).
constexpr std::string_view kDefaultUserFilter = "(|(uid=%s)(sAMAccountName=%s))";
// Matching rule for the nested search in Authenticate: the server follows the member chain itself,
// so groups that contain the user through other groups come back from one query.
constexpr std::string_view kNestedRule = "1.2.840.113556.1.4.1941";

// Zero and negative timeouts both mean 10 seconds.
std::chrono::milliseconds EffectiveTimeout(const DirectoryConfig& c) {
  return c.Timeout.count() > 0 ? c.Timeout : std::chrono::milliseconds(10000);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7F become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The text put in is not scanned again, so a user name that itself contains %s stays as typed.
// what must not be empty, or the search would match at the same position for ever.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(with);
    pos = at + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The message of an LDAP result: the library's text, the code, and the server's
// diagnostic when it sent one.
Error LDAPError(LDAP* ld, int rc) {
  std::string text = fmt::format("LDAP result code {} \"{}\"", rc, ldap_err2string(rc));
  // ld is null when no handle exists yet, as after a failed ldap_init_fd; the text then ends with
  // the result code.
  if (ld) {
    char* diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
      if (*diag) text += fmt::format(": {}", diag);
      ldap_memfree(diag);
    }
  }
  // Rejected credentials get a code of their own, and Authenticate relies on it to tell a wrong
  // password from other bind failures. The remaining result codes are all reported as unavailable.
  return Error(rc == LDAP_INVALID_CREDENTIALS ? Code::kUnauthenticated : Code::kUnavailable, text);
}

// Keeps the code of the cause, so callers can still branch on it after the text has been extended.
Error Wrapf(const Error& cause, std::string phrase) { return Error(cause.code(), phrase + ": " + cause.message()); }

// Unbinding also closes the socket and frees the handle, which must not be touched afterwards.
struct LDAPDeleter {
  void operator()(LDAP* ld) const {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};
using Conn = std::unique_ptr<LDAP, LDAPDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const {
    if (m) ldap_msgfree(m);
  }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// Connects without the guard (the provider allows private networks).
Result<int> PlainDial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return Fail(Code::kUnavailable, fmt::format("resolve {}: {}", host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  Error last(Code::kUnavailable, "no address");
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Non-blocking, so that poll can limit the wait for the connection. The timeout applies to
    // each address in turn, not to the whole list.
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = poll(&p, 1, static_cast<int>(timeout.count()));
      if (n > 0) {
        int err = 0;
        socklen_t el = sizeof err;
        // A socket also becomes writable when the connection attempt fails, so poll's answer alone
        // proves nothing; SO_ERROR holds the real outcome.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = n == 0 ? ETIMEDOUT : errno;
      }
    }
    if (rc == 0) {
      // Non-blocking mode was needed just for the connect; the caller receives a blocking socket.
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    // The message is built before close, which may overwrite errno. If no address works, the last
    // failure recorded here is the one returned.
    last = Error(Code::kUnavailable, fmt::format("dial {}:{}: {}", host, port, std::strerror(errno)));
    close(fd);
  }
  return Fail(last);
}

bool SetTLSOptions(LDAP* ld, const DirectoryConfig& c) {
  int min = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  // DEMAND ends the handshake when the server certificate does not verify; NEVER goes on without
  // checking it.
  int req = c.InsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &min) != LDAP_OPT_SUCCESS) return false;
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &req) != LDAP_OPT_SUCCESS) return false;
  if (!c.CAFile.empty() && ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, c.CAFile.c_str()) != LDAP_OPT_SUCCESS)
    return false;
  int is_server = 0;
  // Must come last: it builds a new client context from the options set above, and options set
  // later would not be part of it.
  return ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &is_server) == LDAP_OPT_SUCCESS;
}

// Opens the connection in a fixed order: parse the URL, connect a socket, hand it to the library,
// set the options, then start TLS if asked for. Nothing is bound yet; callers run ServiceBind
// next. Errors carry the configured URL, except for StartTLS, which has its own prefix.
Result<Conn> Dial(const Context& ctx, const DirectoryConfig& c) {
  auto timeout = EffectiveTimeout(c);
  auto connect_error = [&](const Error& cause) { return Error(cause.code(), fmt::format("ldap: connect {}: {}", c.URL, cause.message())); };
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(c.URL.c_str(), &lud) != LDAP_URL_SUCCESS || !lud)
    return Fail(connect_error(Error(Code::kInvalid, "malformed URL")));
  std::string scheme = Lower(lud->lud_scheme ? lud->lud_scheme : "");
  std::string host = lud->lud_host ? lud->lud_host : "";
  int port = lud->lud_port;
  // scheme and host are copies by now, so the descriptor can go before the checks that may return
  // early.
  ldap_free_urldesc(lud);
  if (scheme != "ldap" && scheme != "ldaps")
    return Fail(connect_error(Error(Code::kInvalid, "scheme must be ldap or ldaps")));
  if (host.empty()) return Fail(connect_error(Error(Code::kInvalid, "no host")));
  // A port of zero or less falls back to the usual one for the scheme, 636 for ldaps and 389 for
  // ldap.
  if (port <= 0) port = scheme == "ldaps" ? 636 : 389;

  Result<int> fd = c.AllowPrivateNetwork
                       ? PlainDial(host, static_cast<uint16_t>(port), timeout)
                       : urlsafe::SafeDialer(timeout).Dial(ctx, host, static_cast<uint16_t>(port));
  if (!fd) return Fail(connect_error(fd.error()));
  // The library takes the socket over; the URL tells it the host that the server
  // certificate must name.
  std::string url = fmt::format("{}://{}:{}", scheme, host.find(':') != std::string::npos ? "[" + host + "]" : host, port);
  LDAP* raw = nullptr;
  if (int rc = ldap_init_fd(*fd, LDAP_PROTO_TCP, url.c_str(), &raw); rc != LDAP_SUCCESS || !raw) {
    close(*fd);
    return Fail(connect_error(LDAPError(nullptr, rc)));
  }
  // From here on conn owns the handle, so the error returns below release it along with the
  // socket.
  Conn conn(raw);
  int version = LDAP_VERSION3;
  // StartTLS is an LDAPv3 extended operation, so the version has to be set before it is tried.
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  // The library would otherwise follow referrals to other servers, over connections that did not
  // go through the dialing above.
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  int deref = LDAP_DEREF_NEVER;
  ldap_set_option(raw, LDAP_OPT_DEREF, &deref);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (!SetTLSOptions(raw, c)) return Fail(connect_error(Error(Code::kInternal, "TLS configuration failed")));
  // With ldaps the handshake comes before any LDAP message; with StartTLS the client first asks
  // for the upgrade on the plain connection. Both must finish before a bind sends a password.
  if (scheme == "ldaps") {
    if (int rc = ldap_install_tls(raw); rc != LDAP_SUCCESS) return Fail(connect_error(LDAPError(raw, rc)));
  } else if (c.StartTLS) {
    if (int rc = ldap_start_tls_s(raw, nullptr, nullptr); rc != LDAP_SUCCESS)
      return Fail(Error(Code::kUnavailable, fmt::format("ldap: starttls: {}", LDAPError(raw, rc).message())));
  }
  return conn;
}

// Sets the identity for all later operations on ld, replacing the one before. The password goes
// out by length, so a zero byte inside it does not cut it short. An empty DN with an empty
// password is an anonymous bind.
Status SimpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Fail(LDAPError(ld, rc));
  return Ok();
}

Status ServiceBind(LDAP* ld, const DirectoryConfig& c) {
  if (!c.BindDN.empty()) {
    // A simple bind with a DN but no password may be accepted by a server as an unauthenticated
    // one. Refusing it here keeps a forgotten password from looking like a working service
    // account.
    if (c.BindPassword.empty())
      return Fail(Code::kInvalid, fmt::format("ldap: service bind as {}: empty password not allowed", c.BindDN));
    if (auto st = SimpleBind(ld, c.BindDN, c.BindPassword); !st)
      return Fail(Wrapf(st.error(), fmt::format("ldap: service bind as {}", c.BindDN)));
    return Ok();
  }
  if (auto st = SimpleBind(ld, "", ""); !st) return Fail(Wrapf(st.error(), "ldap: anonymous bind"));
  return Ok();
}

// One entry: its DN and, per attribute name as the server sent it (exact case),
// the values of the first attribute of that name.
struct Entry {
  std::string DN;
  std::map<std::string, std::vector<std::string>> Attrs;
  // A missing attribute and one without values both give an empty string, so callers test for just
  // that.
  std::string First(const std::string& name) const {
    auto it = Attrs.find(name);
    return it == Attrs.end() || it->second.empty() ? std::string() : it->second.front();
  }
};

// Copies everything into strings, so the entries stay usable after the caller frees the message.
std::vector<Entry> ReadEntries(LDAP* ld, LDAPMessage* res) {
  std::vector<Entry> out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      std::string name = a;
      if (!entry.Attrs.contains(name)) {
        std::vector<std::string> values;
        if (berval** vals = ldap_get_values_len(ld, e, a)) {
          // The length is passed on because values can be binary: objectGUID may contain zero
          // bytes.
          for (int i = 0; vals[i]; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
          ldap_value_free_len(vals);
        }
        entry.Attrs.emplace(std::move(name), std::move(values));
      }
      ldap_memfree(a);
    }
    // The 0 tells the library not to free the buffer, which belongs to the message.
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

// Keeps the result code next to the entries, because a search can fail and still deliver some;
// FindUser uses both.
struct SearchResult {
  std::vector<Entry> entries;
  int rc = LDAP_SUCCESS;
};

SearchResult Search(LDAP* ld, const std::string& base, int scope, const std::string& filter,
                    const std::vector<std::string>& attrs, int size_limit, std::chrono::milliseconds timeout) {
  std::vector<char*> list;
  for (const auto& a : attrs) list.push_back(const_cast<char*>(a.c_str()));
  // The C interface finds the end of the attribute list by this null pointer.
  list.push_back(nullptr);
  // Whole seconds, at least one: 1500 ms becomes 1 s, and 400 ms is raised from 0 to 1 s.
  timeval tv{static_cast<time_t>(std::max<int64_t>(1, timeout.count() / 1000)), 0};
  LDAPMessage* raw = nullptr;
  SearchResult r;
  r.rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), list.data(), 0, nullptr, nullptr, &tv,
                           size_limit, &raw);
  Message res(raw);
  if (res) r.entries = ReadEntries(ld, res.get());
  return r;
}

// Finds exactly one entry for the name. The size limit of 2 is enough to tell a single match from
// an ambiguous one, so the server need not send more.
Result<Entry> FindUser(LDAP* ld, const DirectoryConfig& c, std::string_view username) {
  std::vector<std::string> attrs = {"mail", "displayName", "cn", c.GroupAttr.empty() ? "memberOf" : c.GroupAttr};
  if (!c.IDAttr.empty()) {
    attrs.push_back(c.IDAttr);
  } else {
    attrs.push_back("objectGUID");
    attrs.push_back("entryUUID");
  }
  SearchResult r = Search(ld, c.BaseDN, LDAP_SCOPE_SUBTREE, ExpandUserFilter(c.UserFilter, username), attrs, 2,
                          EffectiveTimeout(c));
  // Going over the limit means at least a third match. It is let through here so that it ends as
  // the conflict below rather than as a search failure.
  if (r.rc != LDAP_SUCCESS && r.rc != LDAP_SIZELIMIT_EXCEEDED)
    return Fail(Wrapf(LDAPError(ld, r.rc), "ldap: user search"));
  if (r.entries.empty()) return Fail(ErrUserNotFound());
  // Picking one of several entries would test the password against an arbitrary account.
  if (r.entries.size() > 1)
    return Fail(Code::kConflict, fmt::format("ldap: username \"{}\" matches multiple entries", username));
  return std::move(r.entries.front());
}

// A configured attribute is binding: if it is empty, the call fails instead of trying another,
// since a silent switch would give the same person a second subject. Without one, objectGUID is
// tried first and entryUUID second. objectGUID is binary and goes through FormatADGUID; other
// attributes are used as text.
Result<std::string> StableSubject(const Entry& e, const DirectoryConfig& c) {
  // Each message starts with the sentinel's text, which is what IsNoStableIdentity looks for.
  const std::string& nsi = ErrNoStableIdentity().message();
  if (!c.IDAttr.empty() && c.IDAttr != "objectGUID") {
    std::string v = e.First(c.IDAttr);
    if (v.empty()) return Fail(Code::kInvalid, fmt::format("{}: attribute {} is empty", nsi, c.IDAttr));
    return v;
  }
  if (std::string guid = e.First("objectGUID"); !guid.empty()) return FormatADGUID(guid);
  if (c.IDAttr == "objectGUID") return Fail(Code::kInvalid, fmt::format("{}: objectGUID is empty", nsi));
  std::string uuid = e.First("entryUUID");
  if (uuid.empty()) return Fail(ErrNoStableIdentity());
  return uuid;
}

Result<Identity> IdentityFromEntry(const Entry& e, const DirectoryConfig& c) {
  auto subject = StableSubject(e, c);
  if (!subject) return Fail(subject.error());
  Identity id;
  id.Subject = *subject;
  id.DN = e.DN;
  id.Email = e.First("mail");
  id.DisplayName = e.First("displayName");
  if (id.DisplayName.empty()) id.DisplayName = e.First("cn");
  auto it = e.Attrs.find(c.GroupAttr.empty() ? "memberOf" : c.GroupAttr);
  // Merging into an empty list adds the short name for each group DN and drops duplicates.
  id.Groups = mergeGroups({}, it == e.Attrs.end() ? std::vector<std::string>{} : it->second);
  return id;
}

Result<std::vector<std::string>> GroupSearch(LDAP* ld, const DirectoryConfig& c, const std::string& filter) {
  // No attribute values are needed, as the DN comes with each entry. A size limit of 0 asks for no
  // limit on the number of groups.
  SearchResult r = Search(ld, c.BaseDN, LDAP_SCOPE_SUBTREE, filter, {"dn"}, 0, EffectiveTimeout(c));
  if (r.rc != LDAP_SUCCESS) return Fail(LDAPError(ld, r.rc));
  std::vector<std::string> dns;
  for (auto& e : r.entries) dns.push_back(std::move(e.DN));
  return dns;
}

// Compares by value, since errors are copied on their way up and addresses would not match. An
// error extended by Wrapf has a longer message and no longer counts as the same.
bool SameError(const Error& err, const Error& sentinel) {
  return err.code() == sentinel.code() && err.message() == sentinel.message();
}

}  // namespace

const Error& ErrUserNotFound() {
  static const Error e(Code::kNotFound, "ldap: user not found");
  return e;
}
const Error& ErrInvalidCredentials() {
  static const Error e(Code::kUnauthenticated, "ldap: invalid credentials");
  return e;
}
const Error& ErrNoStableIdentity() {
  static const Error e(Code::kInvalid, "ldap: entry has no stable identity attribute");
  return e;
}
bool IsUserNotFound(const Error& err) { return SameError(err, ErrUserNotFound()); }
bool IsInvalidCredentials(const Error& err) { return SameError(err, ErrInvalidCredentials()); }
// Matches by prefix, because StableSubject may add which attribute was empty.
bool IsNoStableIdentity(const Error& err) {
  return err.code() == Code::kInvalid && StartsWith(err.message(), ErrNoStableIdentity().message());
}

// Makes a value literal inside a search filter by writing special and non-ASCII bytes as a
// backslash and two hex digits: a*b becomes a\2ab. Without this a user name of * would match any
// entry that has the attribute.
std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if (ch == 0 || ch == '(' || ch == ')' || ch == '*' || ch == '\\' || ch > 0x7F) {
      out += fmt::format("\\{:02x}", ch);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// A filter of nothing but white space counts as unset and gives the default. The name is escaped
// before it goes in, while the filter itself is used as configured.
std::string ExpandUserFilter(std::string_view filter, std::string_view username) {
  std::string f = Trim(filter).empty() ? std::string(kDefaultUserFilter) : std::string(filter);
  return ReplaceAll(f, "%s", EscapeFilterValue(username));
}

// The first three groups are stored with their low byte first and are reversed: bytes 33 22 11 00
// 55 44 77 66 print as 00112233-4455-6677, and the last eight keep their order. Input of another
// length becomes plain hex, so 01 02 ab gives 0102ab. Changing this output would change the
// subjects of existing users.
std::string FormatADGUID(std::string_view bytes) {
  auto b = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() == 16) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b(3), b(2), b(1), b(0), b(5), b(4), b(7), b(6), b(8), b(9), b(10), b(11), b(12), b(13), b(14),
                       b(15));
  }
  std::string out;
  for (unsigned char ch : bytes) out += fmt::format("{:02x}", ch);
  return out;
}

// Returns the first cn value from left to right, so CN=Admins,OU=Groups,DC=x gives Admins. Text
// that does not parse as a DN, or has no cn, gives an empty string, which mergeGroups then drops.
std::string ExtractCN(std::string_view dn) {
  std::string text(dn);
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed) return "";
  std::string out;
  for (int i = 0; parsed[i] && out.empty(); ++i) {
    // Looks at the first attribute of each name component; further ones joined with a plus sign
    // are not considered.
    LDAPAVA* ava = parsed[i][0];
    if (!ava) continue;
    std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
    if (Lower(type) == "cn") out.assign(ava->la_value.bv_val, ava->la_value.bv_len);
    if (Lower(type) == "cn") break;
  }
  ldap_dnfree(parsed);
  return out;
}

// Groups in more are added twice, as the full DN and as its cn, so either form can be matched
// later: CN=Admins,DC=x yields itself and Admins. Those in existing are taken as they are. Order
// of first appearance is kept, and repeats, which are compared with case, are dropped.
std::vector<std::string> mergeGroups(const std::vector<std::string>& existing, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& g) {
    if (!g.empty() && seen.insert(g).second) out.push_back(g);
  };
  for (const auto& g : existing) add(g);
  for (const auto& g : more) {
    add(g);
    add(ExtractCN(g));
  }
  return out;
}

Result<Identity> Authenticate(const Context& ctx, std::string_view username, std::string_view password,
                              const DirectoryConfig& config) {
  // Has to stay ahead of the user bind: a server may answer a bind with a DN and no password with
  // success, which would let in anyone who knows a user name.
  if (password.empty()) return Fail(ErrInvalidCredentials());
  auto conn = Dial(ctx, config);
  if (!conn) return Fail(conn.error());
  LDAP* ld = conn->get();
  if (auto st = ServiceBind(ld, config); !st) return Fail(st.error());
  auto entry = FindUser(ld, config, username);
  if (!entry) return Fail(entry.error());
  // Proves the password. From this point the connection acts as the user, whose rights may not
  // cover the group searches.
  if (auto st = SimpleBind(ld, entry->DN, std::string(password)); !st) {
    // A timeout or server failure keeps its own code, so it is not reported to the user as a wrong
    // password.
    if (st.error().code() == Code::kUnauthenticated) return Fail(ErrInvalidCredentials());
    return Fail(Wrapf(st.error(), "ldap: user bind"));
  }
  auto id = IdentityFromEntry(*entry, config);
  if (!id) return Fail(id.error());
  if (!config.GroupFilter.empty() || config.NestedGroups) {
    // Group lookup is best effort. If this bind or one of the searches fails, the login still
    // succeeds with the groups collected so far, so a missing group can also mean a failed lookup.
    if (ServiceBind(ld, config)) {
      // A DN may hold characters that are special in filters: the backslash in CN=Doe\, Jane
      // becomes \5c.
      std::string escaped_dn = EscapeFilterValue(entry->DN);
      if (!config.GroupFilter.empty()) {
        if (auto g = GroupSearch(ld, config, ReplaceAll(config.GroupFilter, "%s", escaped_dn)))
          id->Groups = mergeGroups(id->Groups, *g);
      }
      if (config.NestedGroups) {
        if (auto g = GroupSearch(ld, config, fmt::format("(member:{}:={})", kNestedRule, escaped_dn)))
          id->Groups = mergeGroups(id->Groups, *g);
      }
    }
  }
  return id;
}

// Returns the same four checks in the same order whatever happens, and the code below addresses
// them by index. A step that cannot run because an earlier one failed is marked skip.
std::vector<Check> Test(const Context& ctx, const DirectoryConfig& config) {
  std::vector<Check> checks = {{"connect", "Connect to directory", "", ""},
                               {"tls", "Transport security", "", ""},
                               {"bind", "Service bind", "", ""},
                               {"base", "Base DN reachable", "", ""}};
  // Judged from the configuration alone, before connecting. A failure here does not stop the later
  // steps, and a failed TLS handshake shows up under connect, because Dial performs it.
  bool ldaps = StartsWith(Lower(config.URL), "ldaps://");
  if (ldaps || config.StartTLS) {
    checks[1].Status = "ok";
    checks[1].Detail = ldaps ? "ldaps" : "StartTLS";
    if (config.InsecureSkipVerify) checks[1].Detail += " (certificate verification disabled)";
  } else {
    checks[1].Status = "fail";
    checks[1].Detail = "plain ldap:// without StartTLS \u2014 credentials would cross the wire unencrypted";
  }
  auto conn = Dial(ctx, config);
  if (!conn) {
    checks[0].Status = "fail";
    checks[0].Detail = conn.error().message();
    checks[2].Status = checks[3].Status = "skip";
    return checks;
  }
  checks[0].Status = "ok";
  checks[0].Detail = config.URL;
  LDAP* ld = conn->get();
  if (auto st = ServiceBind(ld, config); !st) {
    checks[2].Status = "fail";
    checks[2].Detail = st.error().message();
    checks[3].Status = "skip";
    return checks;
  }
  checks[2].Status = "ok";
  checks[2].Detail = config.BindDN.empty() ? "anonymous" : config.BindDN;
  // Base scope reads just the base entry, and the filter matches any entry, so this tests that the
  // DN exists and the service account can see it.
  SearchResult r = Search(ld, config.BaseDN, LDAP_SCOPE_BASE, "(objectClass=*)", {"dn"}, 1, EffectiveTimeout(config));
  if (r.rc != LDAP_SUCCESS) {
    checks[3].Status = "fail";
    checks[3].Detail = LDAPError(ld, r.rc).message();
  } else if (r.entries.empty()) {
    checks[3].Status = "fail";
    checks[3].Detail = "base DN not found";
  } else {
    checks[3].Status = "ok";
    checks[3].Detail = config.BaseDN;
  }
  return checks;
}

}  // namespace lantix::ldapauth
