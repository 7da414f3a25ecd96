// Conditional lists: a page is encoded once and tagged with a weak validator over who
// asked, what was asked and the exact bytes of the answer, so that a poller already
// holding the page gets 304 without a body. The database is still read every time.
#include <algorithm>

#include "internal/api/handlers/topology_handler.h"
#include "internal/auth/tokens.h"

namespace lantix::api::handlers {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && SpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TopologyHandler::canonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = httpd::Unescape(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : httpd::Unescape(part.substr(eq + 1), true);
      pairs.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Sorted by name; the values of one name keep the order they were given in.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string TopologyHandler::listETag(const Request& req, std::string_view body) {
  json identity = json::array({req.path, canonicalQuery(req.query)});
  if (const auth::Claims* c = auth::GetClaims(req.ctx)) {
    identity.push_back(c->UserID);
    identity.push_back(c->Role);
    if (c->ReadOnlyAPIKey) identity.push_back("read-only");
  }
  // The identity's JSON (with its trailing newline) and then the page, in one digest.
  std::string data = encodeJSON(identity);
  data.append(body);
  return "W/\"" + auth::SHA256Hex(data) + "\"";
}

bool TopologyHandler::matchesListETag(const std::vector<std::string_view>& values, std::string_view own) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) joined.push_back(',');
    joined += values[i];
  }
  std::string_view list = TrimSpaceTab(joined);
  if (list.empty()) return false;
  if (list == "*") return true;
  if (own.starts_with("W/")) own.remove_prefix(2);
  bool matched = false;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (SpaceOrTab(list[i]) || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    if (list.substr(i).starts_with("W/")) i += 2;
    if (i >= list.size() || list[i] != '"') return false;
    size_t open = i++;
    while (i < list.size() && list[i] != '"') {
      unsigned char c = static_cast<unsigned char>(list[i]);
      if (c <= ' ' || c == 0x7f) return false;
      ++i;
    }
    if (i >= list.size()) return false;  // no closing quote
    std::string_view entry = list.substr(open, i - open + 1);
    ++i;
    while (i < list.size() && SpaceOrTab(list[i])) ++i;
    if (i < list.size() && list[i] != ',') return false;
    if (entry == own) matched = true;
  }
  // A malformed entry anywhere fails the whole header, so the verdict waits for the end.
  return matched;
}

void TopologyHandler::writeConditionalList(Response& res, const Request& req, json list, int64_t total, int64_t limit,
                                   int64_t offset) const {
  if (list.is_null()) list = json::array();
  json envelope;
  envelope["data"] = std::move(list);
  envelope["total"] = total;
  envelope["limit"] = limit;
  envelope["offset"] = offset;
  std::string body;
  try {
    body = encodeJSON(envelope);
  } catch (const std::exception& e) {
    writeInternalError(res, Error(Code::kInternal, e.what()), "encode conditional list");
    return;
  }
  std::string tag = listETag(req, body);
  res.headers.Set("ETag", tag);
  res.headers.Set("Cache-Control", "private, no-cache");
  res.headers.Add("Vary", "Cookie");
  res.headers.Add("Vary", "X-API-Key");
  if (matchesListETag(req.headers.Values("If-None-Match"), tag)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  res.headers.Set("Content-Type", "application/json");
  res.status = 200;
  res.body = std::move(body);
}

}  // namespace lantix::api::handlers
