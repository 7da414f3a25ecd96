/*
 * Holds the string-level work around one HTTP exchange: looking up headers, picking parameters,
 * cookies and the client address out of a request, wrapping a handler in middleware, and filling
 * error responses. Lookups run on demand over the raw text, and nothing parsed is cached. Header
 * names are compared through EqualFold, while parameter and cookie names must match exactly. The
 * error writers fill status, headers and body in memory, and the nonzero status is what makes
 * Response::Written true.
 */
#include "internal/api/httpd/http.h"
#include "internal/api/httpd/middleware.h"

#include <cctype>

#include <fmt/format.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace lantix::api::httpd {

SpooledBody::~SpooledBody() {
  // The unlink result is ignored, so a file that is already gone does no harm. Copying is deleted,
  // so two objects cannot share one path through a copy.
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool IsJSONMediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  constexpr std::string_view kApp = "application/";
  // The size test also refuses a bare "application/" with no subtype.
  if (t.size() <= kApp.size() || !EqualFold(t.substr(0, kApp.size()), kApp)) return false;
  std::string_view sub = t.substr(kApp.size());
  if (EqualFold(sub, "json")) return true;
  // "application/scim+json; charset=utf-8" leaves "scim+json", which passes. More than 5
  // characters are needed, so "+json" with nothing before it fails, as does a subtype holding a
  // slash or blank.
  return sub.size() > 5 && EqualFold(sub.substr(sub.size() - 5), "+json") &&
         sub.find_first_of(" /\t") == std::string_view::npos;
}

// Folds ASCII letters only and ignores the locale; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The view points into the stored line, so Add, Set or Del may leave it dangling. An empty result
// can also mean a header sent with no value; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& l : lines_)
    if (EqualFold(l.name, name)) return l.value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& l : lines_)
    if (EqualFold(l.name, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& l : lines_)
    if (EqualFold(l.name, name)) out.push_back(l.value);
  return out;
}

void Headers::Add(std::string name, std::string value) { lines_.push_back({std::move(name), std::move(value)}); }

void Headers::Set(std::string name, std::string value) {
  // Del must come first: the next line moves `name` away, and deleting after adding would remove
  // the new line too.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.name, name); });
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. The byte goes straight to the output, so "%2B"
        // stays a plus even when plus_is_space is set.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The query is split before it is decoded, so an escaped "%26" stays inside its value instead
    // of starting a new pair.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    // A name without "=" counts as present with an empty value: for "a&b=1", "a" gives "" and "c"
    // gives nullopt.
    if (key == name) return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      // The line moves past this part before the checks below, so each `continue` goes on to the
      // next cookie.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of surrounding quotes is dropped. The size test keeps a lone quote from matching
      // as both ends.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

Result<std::string_view> Request::ReadBody() const {
  if (body_too_large) return Fail(Code::kInvalid, std::string(kBodyTooLarge));
  // The view borrows from `body` and holds only while that string is unchanged.
  return std::string_view(body);
}

std::string Request::ClientIP() const {
  std::string_view a = remote_addr;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    // "[::1]:8080" gives "::1", without brackets or port.
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

Handler Chain(const std::vector<Middleware>& mws, Handler h) {
  // Wrapping runs from the last to the first: {A, B} builds A(B(h)), so A sees the request before
  // B.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  out += fmt::format("; Max-Age={}", c.max_age);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

std::string_view ErrorCodeForStatus(int status) {
  switch (status) {
    case 400: return "BAD_REQUEST";
    case 401: return "AUTH_REQUIRED";
    case 403: return "AUTH_FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 405: return "METHOD_NOT_ALLOWED";
    case 409: return "CONFLICT_DUPLICATE";
    case 413: return "PAYLOAD_TOO_LARGE";
    case 429: return "RATE_LIMITED";
    case 501: return "NOT_IMPLEMENTED";
    // Any status not listed, such as 503, gets this code, so a new status needs its own case to be
    // told apart.
    default: return "INTERNAL_ERROR";
  }
}

void JSONError(Response& res, int status, std::string_view message) {
  nlohmann::ordered_json j;
  // The ordered type keeps "code" ahead of "message" in the output.
  j["error"]["code"] = ErrorCodeForStatus(status);
  j["error"]["message"] = message;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = j.dump() + "\n";
}

void SCIMError(Response& res, int status, std::string_view message) {
  nlohmann::json j;
  j["detail"] = message;
  j["schemas"] = nlohmann::json::array({"urn:ietf:params:scim:api:messages:2.0:Error"});
  j["status"] = std::to_string(status);
  res.status = status;
  res.headers.Set("Content-Type", "application/scim+json");
  // Invalid UTF-8 in the message is replaced, where the default handler would throw while the
  // error is being written.
  res.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Declared with the middleware that checks path IDs; kept here, with the plain forms
// of a request, so that the body screen alone links it.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    // These are the hyphens of the 8-4-4-4-12 grouping. Hex digits of either case pass, and the
    // version and variant digits are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace lantix::api::httpd
