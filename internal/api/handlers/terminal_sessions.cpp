// The terminal history: the session list, one session, its recording, and the
// clearing of a pinned host key.
#include <charconv>

#include "internal/api/handlers/terminal_handler.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/encryptor.h"
#include "internal/store/ssh.h"

namespace lantix::api::handlers {

namespace {

// The whole text must be one decimal number that fits 64 bits: "25" gives 25, while "", " 5",
// "+5", "25x" and an overflowing value give nothing. The callers choose between a default and a
// 400.
std::optional<int64_t> parseInteger(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position is what refuses "25x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The role is compared exactly, case included; any other role sees just its own sessions. The
// list, the single session and the recording share this test, so a change here moves all three.
bool seesEveryone(const auth::Claims& c) { return c.Role == "admin" || c.Role == "engineer"; }

// Strips white space at both ends. The cast to unsigned char is needed because isspace is
// undefined for a negative char, which bytes above 127 can be.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Returns a copy, since the callers pass a temporary string that is gone after the call.
  return std::string(s);
}

}  // namespace

// Each row ties a name to a handler and to the endpoint description that the same handler hands to
// its Input. A new endpoint needs all three to agree.
void TerminalHandler::Bind(httpd::Bindings& b) {
  bindEndpoints<TerminalHandler>(b, this,
                                 {
                                     {"HandleSSH", &TerminalHandler::HandleSSH, &kHandleSSH},
                                     {"ListSSHSessions", &TerminalHandler::ListSSHSessions, &kListSSHSessions},
                                     {"GetSSHSession", &TerminalHandler::GetSSHSession, &kGetSSHSession},
                                     {"GetSSHSessionLog", &TerminalHandler::GetSSHSessionLog, &kGetSSHSessionLog},
                                     {"ClearSSHKnownHost", &TerminalHandler::ClearSSHKnownHost, &kClearSSHKnownHost},
                                 });
}

namespace {

// What a recorded terminal session answers as.
constexpr std::string_view kTerminalSessionSchema = R"({"type":"object","description":"A recorded terminal session.","required":["id","user_id","username","device_router_id","protocol","client_ip","started_at","bytes_sent","bytes_received"],"properties":{"id":{"type":"string"},"user_id":{"type":"string"},"username":{"type":"string"},"device_username":{"type":"string"},"device_router_id":{"type":"string"},"device_hostname":{"type":"string"},"protocol":{"type":"string","description":"ssh, or telnet after a fallback."},"client_ip":{"type":"string"},"started_at":{"type":"string","format":"date-time"},"ended_at":{"type":"string","format":"date-time","description":"Absent while the session is open."},"bytes_sent":{"type":"integer"},"bytes_received":{"type":"integer"}},"additionalProperties":false})";

}  // namespace

// The paging and time parameters are lenient: a bad value is replaced or ignored, not answered
// with 400. The default of 50 and the bound of 1000 are written again in ListSSHSessions, so
// change both places together.
const Endpoint TerminalHandler::kListSSHSessions = {
    .holds = httpd::kStoreRead,
.summary = "The recorded terminal sessions (the caller's own unless an engineer or administrator)",
    .params = {
        {.name = "router_id", .description = "Only sessions to the device with this router ID."},
        {.name = "protocol", .description = "Only sessions of this protocol (ssh, telnet)."},
        {.name = "from", .type = ParamType::kDateTime, .description = "Not before (RFC 3339); not a time: ignored.", .lenient = true,
         .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no lower bound"},
        {.name = "to", .type = ParamType::kDateTime, .description = "Not after (RFC 3339); not a time: ignored.", .lenient = true,
         .lenient_reads_as = "a value that is not an RFC 3339 time, or one outside the years 1678–2262, is ignored: no upper bound"},
        {.name = "limit", .type = ParamType::kInteger, .description = "Rows per page; below 1: 50, above 1000: 1000.",
         .default_value = "50", .minimum = 1, .maximum = 1000, .lenient = true},
        {.name = "offset", .type = ParamType::kInteger, .description = "Rows to skip.", .default_value = "0",
         .minimum = 0, .lenient = true},
    },
    .answers = {{.status = 200, .description = "One page of sessions.",
                 .schema = httpd::Object(R"("sessions":{"type":"array","items":)" + std::string(kTerminalSessionSchema) + R"(},"total":{"type":"integer"},"limit":{"type":"integer"},"offset":{"type":"integer"})", {"sessions", "total"})}},
    .errors = {401, 500},
};

// Builds a store filter from the query, narrows it to the caller where the role requires it, and
// answers one page with the total.
void TerminalHandler::ListSSHSessions(Request& req, Response& res) {
  const Input in(req, kListSSHSessions);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  store::SSHSessionFilter f;
  // An absent parameter and an empty one both end as an empty filter field.
  f.RouterID = in.Query("router_id").value_or("");
  f.Protocol = in.Query("protocol").value_or("");
  // The bound is set only when the text parses; otherwise the filter keeps its initial value and
  // the request goes on.
  if (auto v = in.Query("from"))
    if (auto t = ParseRFC3339(*v)) f.From = *t;
  if (auto v = in.Query("to"))
    if (auto t = ParseRFC3339(*v)) f.To = *t;
  // These hold the values in force after the corrections below, and they are what the answer
  // reports.
  int64_t limit = 50, offset = 0;
  // Traced: "20" gives 20, "5000" is cut to 1000, and "0", "-3" or "abc" leave the 50.
  if (auto v = in.Query("limit"))
    if (auto n = parseInteger(*v); n && *n >= 1) limit = std::min<int64_t>(*n, 1000);
  // A negative or unreadable offset leaves 0, the start of the list.
  if (auto v = in.Query("offset"))
    if (auto n = parseInteger(*v); n && *n > 0) offset = *n;
  f.Limit = limit;
  f.Offset = offset;
  // The restriction goes into the filter before the query, so the store selects by owner and no
  // rows have to be removed from a page afterwards, which would leave it short.
  if (!seesEveryone(*claims)) f.UserID = claims->UserID;
  auto page = st_.ssh.ListSSHSessions(req.ctx, f);
  if (!page) return writeInternalError(res, page.error(), "list SSH sessions");
  json sessions = json::array();
  for (const auto& s : page->first) sessions.push_back(s);
  // The limit reported is the corrected one: a client that asked for 5000 reads 1000 here and must
  // step its offset by that.
  writeJSON(res, 200, json{{"sessions", std::move(sessions)}, {"total", page->second}, {"limit", limit}, {"offset", offset}});
}

const Endpoint TerminalHandler::kGetSSHSession = {
    .holds = httpd::kStoreRead,
.summary = "One recorded terminal session",
    .params = {PathParam("sessionID", "The terminal session's ID.")},
    .answers = {{.status = 200, .description = "The session.", .schema = std::string(kTerminalSessionSchema)}},
    .errors = {400, 401, 403, 404, 500},
};

// The session has to be loaded before its owner is known, so an unknown ID answers 404 and another
// user's session 403.
void TerminalHandler::GetSSHSession(Request& req, Response& res) {
  const Input in(req, kGetSSHSession);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  auto s = st_.ssh.GetSSHSession(req.ctx, in.Path("sessionID"));
  if (!s) return writeLookupErrorAs404(res, s.error(), "session not found", "get ssh session");
  if (!seesEveryone(*claims) && s->UserID != claims->UserID) return writeError(res, 403, "access denied");
  writeJSON(res, 200, json(*s));
}

const Endpoint TerminalHandler::kGetSSHSessionLog = {
    .holds = httpd::kStoreRead,
.summary = "What a recorded terminal session showed",
    .params = {PathParam("sessionID", "The terminal session's ID.")},
    .answers = {{.status = 200, .description = "The recording, chunk by chunk in order.", .schema = httpd::ArrayOf(R"({"type":"object","required":["id","session_id","chunk_index","data","recorded_at"],"properties":{"id":{"type":"string"},"session_id":{"type":"string"},"chunk_index":{"type":"integer"},"data":{"type":"string","contentEncoding":"base64","description":"What the terminal showed, base64."},"recorded_at":{"type":"string","format":"date-time"}},"additionalProperties":false})")}},
    .errors = {400, 401, 403, 404, 500},
};

// Makes the same checks as GetSSHSession and then reads the chunks, decrypting each where an
// encryptor is configured.
void TerminalHandler::GetSSHSessionLog(Request& req, Response& res) {
  const Input in(req, kGetSSHSessionLog);
  const auth::Claims* claims = auth::GetClaims(req.ctx);
  if (!claims) return writeError(res, 401, "authentication required");
  const std::string id = in.Path("sessionID");
  auto s = st_.ssh.GetSSHSession(req.ctx, id);
  if (!s) return writeLookupErrorAs404(res, s.error(), "session not found", "get ssh session for logs");
  // The owner stands on the session record, not on the chunks, so this test must come before the
  // recording is read.
  if (!seesEveryone(*claims) && s->UserID != claims->UserID) return writeError(res, 403, "access denied");
  auto logs = st_.ssh.GetSessionLogs(req.ctx, id);
  if (!logs) return writeInternalError(res, logs.error(), "get session logs");
  json out = json::array();
  // Taken by reference because the decrypted data replaces the stored data in place before the
  // chunk is serialised.
  for (auto& chunk : *logs) {
    if (hc_.encryptor) {
      auto plain = hc_.encryptor->DecryptBytes(chunk.Data, "");
      // A chunk that does not decrypt is logged with its index and keeps its stored bytes; the
      // rest of the recording is still answered.
      if (plain) {
        chunk.Data = std::move(*plain);
      } else {
        log_.Warn("failed to decrypt session log chunk", {logging::String("session_id", id),
                                                          logging::Int("chunk", chunk.ChunkIndex),
                                                          logging::Err(plain.error())});
      }
    }
    // Runs for every chunk, decrypted or not, so the answer has as many entries as the store
    // returned, in the same order.
    out.push_back(chunk);
  }
  writeJSON(res, 200, out);
}

const Endpoint TerminalHandler::kClearSSHKnownHost = {
    .holds = httpd::kStoreWrite,
.summary = "Forget the pinned host key of a host, so that its new key is accepted",
    .params = {{.name = "host", .description = "The host's name or address.", .required = true,
                .missing = "host is required"},
               {.name = "port", .type = ParamType::kInteger, .description = "The port.", .default_value = "22",
                .minimum = 1, .maximum = 65535, .invalid = "invalid port", .empty_refused = true},
               {.name = "offered_fp", .description = "The fingerprint the host offered now (kept in the audit log)."}},
    .answers = {{.status = 200, .description = "The key that was forgotten.",
                 .schema = httpd::Object(R"("cleared":{"type":"boolean"},"host":{"type":"string"},"port":{"type":"integer"},
                    "fingerprint":{"type":"string"},"key_type":{"type":"string"})")}},
    .errors = {400, 404, 500},
};

// Deletes one pinned key by host and port, then writes the audit entry and answers with the key
// that was removed.
void TerminalHandler::ClearSSHKnownHost(Request& req, Response& res) {
  const Input in(req, kClearSSHKnownHost);
  std::string host = trimSpace(in.Query("host").value_or(""));
  // Tested after trimming, so a host of blanks counts as missing.
  if (host.empty()) return writeError(res, 400, "host is required");
  // Unlike the list's limit, a bad port is refused: "0", "70000" and "ssh" answer 400. Correcting
  // it silently could delete the key of another port.
  int port = 22;
  if (auto v = in.Query("port")) {
    auto n = parseInteger(*v);
    if (!n || *n < 1 || *n > 65535) return writeError(res, 400, "invalid port");
    port = static_cast<int>(*n);
  }
  // Goes to the audit entry alone; it is not compared with the stored key and has no influence on
  // the deletion.
  std::string offered = trimSpace(in.Query("offered_fp").value_or(""));
  // Three outcomes: an error (500 unless the caller's input caused it), success without a key
  // (404), and the removed key.
  auto removed = st_.ssh.DeleteSSHKnownHost(req.ctx, host, port);
  if (!removed) return writeInternalError(res, callerInput(removed.error()), "clear ssh known host");
  if (!*removed) return writeError(res, 404, "no pinned host key for that host:port");
  // Refers into `removed`, which must stay alive and unmoved until the answer below is written.
  const store::SSHKnownHost& h = **removed;
  // Reached only after a key was really removed, so a failed or empty attempt leaves no "clear"
  // entry. The old fingerprint is kept here because its row is gone.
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
