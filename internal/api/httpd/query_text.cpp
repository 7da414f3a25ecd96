/*
 * Walks the raw query pair by pair, decodes each name and value, and answers 400 for the first
 * that fails, so the wrapped handler never sees it.
 */
#include "internal/api/httpd/query_text.h"

#include "internal/base/utf8.h"

namespace lantix::api::httpd {

namespace {
bool Storable(std::string_view s) { return s.find('\0') == std::string_view::npos && ValidUTF8(s); }
}  // namespace

std::optional<std::string> CheckQueryText(std::string_view q) {
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    // An empty rest ends the loop, so "a=1&" judges one pair, not two.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Judged after decoding: "%00" holds no NUL until it is unescaped.
    const std::string key = Unescape(pair.substr(0, eq), true);
    if (!Storable(key)) return "invalid query parameter name: must be UTF-8 text without NUL characters";
    if (eq == std::string_view::npos) continue;
    // The name has passed its own check by now, so the message can quote it.
    if (!Storable(Unescape(pair.substr(eq + 1), true)))
      return "invalid " + key + ": must be UTF-8 text without NUL characters";
  }
  return std::nullopt;
}

Middleware RefuseBadQueryText() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) {
      if (auto bad = CheckQueryText(req.query)) {
        JSONError(res, 400, *bad);
        return;
      }
      next(req, res);
    };
  };
}

}  // namespace lantix::api::httpd
