// The terminal history: the session list, one session, its recording, and the
// clearing of a pinned host key.
#include <charconv>

#include "internal/api/handlers/terminal_handler.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/ssh.h"

namespace lantix::api::handlers {

namespace {

std::optional<int64_t> parseInteger(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool seesEveryone(const auth::Claims& c) { return c.Role == "admin" || c.Role == "engineer"; }

std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void TerminalHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<TerminalHandler>(b, this,
                                 {
                                     {"HandleSSH", &TerminalHandler::HandleSSH},
                                     {"ListSSHSessions", &TerminalHandler::ListSSHSessions},
                                     {"GetSSHSession", &TerminalHandler::GetSSHSession},
                                     {"GetSSHSessionLog", &TerminalHandler::GetSSHSessionLog},
                                     {"ClearSSHKnownHost", &TerminalHandler::ClearSSHKnownHost},
                                 });
}

void TerminalHandler::ListSSHSessions(Request& req, Response& res) {
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  store::SSHSessionFilter f;
  f.RouterID = req.Query("router_id").value_or("");
  f.Protocol = req.Query("protocol").value_or("");
  if (auto v = req.Query("from"))
    if (auto t = ParseRFC3339(*v)) f.From = *t;
  if (auto v = req.Query("to"))
    if (auto t = ParseRFC3339(*v)) f.To = *t;
  int64_t limit = 50, offset = 0;
  if (auto v = req.Query("limit"))
    if (auto n = parseInteger(*v); n && *n >= 1) limit = std::min<int64_t>(*n, 1000);
  if (auto v = req.Query("offset"))
    if (auto n = parseInteger(*v); n && *n > 0) offset = *n;
  f.Limit = limit;
  f.Offset = offset;
  if (!seesEveryone(*claims)) f.UserID = claims->UserID;
  auto page = st_.ssh.ListSSHSessions(req.ctx, f);
  if (!page) return writeInternalError(res, page.error(), "list SSH sessions");
  json sessions = json::array();
  for (const auto& s : page->first) sessions.push_back(s);
  writeJSON(res, 200, json{{"sessions", std::move(sessions)}, {"total", page->second}, {"limit", limit}, {"offset", offset}});
}

void TerminalHandler::GetSSHSession(Request& req, Response& res) {
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  auto s = st_.ssh.GetSSHSession(req.ctx, req.Param("sessionID"));
  if (!s) return writeError(res, 404, "session not found");
  if (!seesEveryone(*claims) && s->UserID != claims->UserID) return writeError(res, 403, "access denied");
  writeJSON(res, 200, json(*s));
}

void TerminalHandler::GetSSHSessionLog(Request& req, Response& res) {
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  const std::string id = req.Param("sessionID");
  auto s = st_.ssh.GetSSHSession(req.ctx, id);
  if (!s) return writeError(res, 404, "session not found");
  if (!seesEveryone(*claims) && s->UserID != claims->UserID) return writeError(res, 403, "access denied");
  auto logs = st_.ssh.GetSessionLogs(req.ctx, id);
  if (!logs) return writeInternalError(res, logs.error(), "get session logs");
  json out = json::array();
  for (auto& chunk : *logs) {
    if (hc_.encryptor) {
      auto plain = hc_.encryptor->DecryptBytes(chunk.Data, "");
      if (plain) {
        chunk.Data = std::move(*plain);
      } else {
        log_.Warn("failed to decrypt session log chunk", {logging::String("session_id", id),
                                                          logging::Int("chunk", chunk.ChunkIndex),
                                                          logging::Err(plain.error())});
      }
    }
    out.push_back(chunk);
  }
  writeJSON(res, 200, out);
}

void TerminalHandler::ClearSSHKnownHost(Request& req, Response& res) {
  std::string host = trimSpace(req.Query("host").value_or(""));
  if (host.empty()) return writeError(res, 400, "host is required");
  int port = 22;
  if (auto v = req.Query("port")) {
    auto n = parseInteger(*v);
    if (!n || *n < 1 || *n > 65535) return writeError(res, 400, "invalid port");
    port = static_cast<int>(*n);
  }
  std::string offered = trimSpace(req.Query("offered_fp").value_or(""));
  auto removed = st_.ssh.DeleteSSHKnownHost(req.ctx, host, port);
  if (!removed) return writeInternalError(res, removed.error(), "clear ssh known host");
  if (!*removed) return writeError(res, 404, "no pinned host key for that host:port");
  const store::SSHKnownHost& h = **removed;
  audit(req, "clear", "ssh_known_host", host + ":" + std::to_string(port),
        json{{"host", host},
             {"port", port},
             {"cleared_fingerprint", h.Fingerprint},
             {"cleared_key_type", h.KeyType},
             {"reported_offered_fingerprint", offered}});
  writeJSON(res, 200,
            json{{"cleared", true}, {"host", host}, {"port", port}, {"fingerprint", h.Fingerprint},
                 {"key_type", h.KeyType}});
}

}  // namespace lantix::api::handlers
