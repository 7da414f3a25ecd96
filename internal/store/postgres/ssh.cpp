// Terminal session records, their recorded output and the host keys pinned on first
// use.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// Runs the SQL behind terminal sessions, their recorded output and pinned host keys, over the
// tables ssh_session, ssh_session_log and ssh_known_host. A session row comes first, because the
// id the database generates for it is what the log chunks, the protocol change and the closing
// update refer to. Column lists are shared between queries and read back by position through the
// scan helpers, with bytea columns fetched as hex text and decoded here. Pinning leaves the choice
// of the first key to the table's conflict rule and then reads the stored row back, so no state in
// the process decides the winner.
constexpr std::string_view kSessionColumns =
    "s.id::text, s.user_id::text, COALESCE(u.username, ''), s.device_username, s.device_router_id, "
    "COALESCE(s.device_hostname, ''), s.protocol, s.client_ip, s.started_at, s.ended_at, s.bytes_sent, "
    "s.bytes_received";

// Reads by position, so the argument order must stay in step with kSessionColumns; change both
// together. The list names the aliases s and u, so a query that uses it has to join app_user as u.
Status ScanSession(const Row& row, store::SSHSession& s) {
  return row.Scan(s.ID, s.UserID, s.Username, s.DeviceUsername, s.DeviceRouterID, s.DeviceHostname, s.Protocol,
                  s.ClientIP, s.StartedAt, s.EndedAt, s.BytesSent, s.BytesReceived);
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; 'c' gives 'c' - 'a' + 10 = 12.
// Callers test for a negative value before they combine two digits.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a column selected as encode(x, 'hex').
Status ScanHexBytes(std::string_view hex, std::vector<uint8_t>& out) {
  // The loop reads digits in pairs, so an odd length would make the last step read past the final
  // digit. An empty string passes and gives an empty vector.
  if (hex.size() % 2 != 0) return Fail(Code::kInternal, "odd hex length");
  out.clear();
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexNibble(hex[i]), lo = HexNibble(hex[i + 1]);
    // On this failure out already holds the bytes decoded so far, so its content counts only when
    // the status is ok.
    if (hi < 0 || lo < 0) return Fail(Code::kInternal, "bad hex digit");
    // The first digit of a pair is the high half: "2f" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return Ok();
}

// A view of the vector's own bytes, not a copy, so it must not outlive the vector or a change to
// its size. The length is passed along, so zero bytes do not cut it short.
std::string_view AsChars(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ScanKnownHost reads the columns in this order. They carry no table alias, which lets the same
// list serve both a SELECT and a DELETE with RETURNING.
constexpr std::string_view kKnownHostColumns =
    "host, port, key_type, encode(public_key, 'hex'), fingerprint, first_seen, last_seen";

// The key arrives as hex text, so it goes through a local string and is decoded last; a malformed
// value fails the scan like a bad column would.
Status ScanKnownHost(const Row& row, store::SSHKnownHost& h) {
  std::string hex;
  if (auto st = row.Scan(h.Host, h.Port, h.KeyType, hex, h.Fingerprint, h.FirstSeen, h.LastSeen); !st) return st;
  return ScanHexBytes(hex, h.PublicKey);
}

}  // namespace

// The session is both input and output: ID and StartedAt are filled from the inserted row, and the
// other fields stay as the caller set them.
Status Store::CreateSSHSession(const Context& ctx, store::SSHSession& s) {
  auto rows = QueryRow(ctx,
                       "INSERT INTO ssh_session (user_id, device_router_id, device_hostname, protocol, client_ip, "
                       "device_username) VALUES ($1::uuid, $2, $3, $4, $5, $6) RETURNING id::text, started_at",
                       Args(s.UserID, s.DeviceRouterID, s.DeviceHostname, s.Protocol, s.ClientIP, s.DeviceUsername));
  if (!rows) return FailWrap(rows.error(), "create SSH session");
  if (auto st = rows->Scan(s.ID, s.StartedAt); !st) return FailWrap(st.error(), "create SSH session");
  return Ok();
}

// The byte counts replace the stored ones and are not added to them, so pass totals for the whole
// session. Ending with 10 and 20 and again with 11 and 22 leaves 11 and 22, and ended_at moves to
// the later call.
Status Store::EndSSHSession(const Context& ctx, const std::string& id, int64_t bytes_sent, int64_t bytes_received) {
  auto tag = Exec(ctx,
                  "UPDATE ssh_session SET ended_at = now(), bytes_sent = $2, bytes_received = $3 "
                  "WHERE id = $1::uuid",
                  Args(id, bytes_sent, bytes_received));
  if (!tag) return FailWrap(tag.error(), "end SSH session");
  // An UPDATE that matches no row is not an error in SQL; the row count is what reveals an unknown
  // id.
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, fmt::format("SSH session not found: {}", id));
  return Ok();
}

// The protocol is not checked here; a value the table's constraint refuses comes back as the
// wrapped statement error.
Status Store::SetSSHSessionProtocol(const Context& ctx, const std::string& id, const std::string& protocol) {
  auto tag = Exec(ctx, "UPDATE ssh_session SET protocol = $2 WHERE id = $1::uuid", Args(id, protocol));
  if (!tag) return FailWrap(tag.error(), "set SSH session protocol");
  if (tag->RowsAffected() == 0) return Fail(Code::kNotFound, fmt::format("SSH session not found: {}", id));
  return Ok();
}

// The caller chooses chunk_index, which gives the playback order. An index the session already has
// is refused, and so is a session that does not exist.
Status Store::AppendSessionLog(const Context& ctx, const std::string& session_id, int chunk_index,
                               const std::vector<uint8_t>& data) {
  Args args(session_id, chunk_index);
  args.AddBytes(AsChars(data));
  auto tag = Exec(ctx,
                  "INSERT INTO ssh_session_log (session_id, chunk_index, data) VALUES ($1::uuid, $2, $3::bytea)",
                  args);
  if (!tag) return FailWrap(tag.error(), "append session log");
  return Ok();
}

// Writes all chunks with one INSERT, so either every row is stored or none is. Chunk i gets
// first_index + i: three chunks from index 5 become 5, 6 and 7.
Status Store::AppendSessionLogs(const Context& ctx, const std::string& session_id, int first_index,
                                const std::vector<std::vector<uint8_t>>& chunks) {
  // With no chunks the statement would end right after VALUES, which is not valid SQL.
  if (chunks.empty()) return Ok();
  // Every argument in binary form: the chunks go as raw bytes, with no hex text to
  // build or to parse (the statement's arguments are all binary or all text).
  std::string uuid;
  // Collects digit values from 0 to 15, not characters, and skips dashes wherever they stand.
  for (char c : session_id) {
    if (c == '-') continue;
    int hi = HexNibble(c);
    if (hi < 0) return Fail(Code::kInvalid, "append session logs: invalid session id");
    uuid.push_back(static_cast<char>(hi));
  }
  // A uuid is 16 bytes, so exactly 32 digits are needed; this also keeps the pairing loop below
  // within the string.
  if (uuid.size() != 32) return Fail(Code::kInvalid, "append session logs: invalid session id");
  std::string id_bytes;
  for (size_t i = 0; i < 32; i += 2) id_bytes.push_back(static_cast<char>(uuid[i] << 4 | uuid[i + 1]));
  Args args;
  args.Reserve(1 + 2 * chunks.size());
  args.AddBinary(std::move(id_bytes));
  std::string sql = "INSERT INTO ssh_session_log (session_id, chunk_index, data) VALUES ";
  for (size_t i = 0; i < chunks.size(); ++i) {
    // PostgreSQL's binary integer is four bytes with the highest first, so index 258 is sent as 0,
    // 0, 1, 2. The cast to integer in the SQL matches that width.
    uint32_t idx = static_cast<uint32_t>(first_index + static_cast<int>(i));
    std::string be = {static_cast<char>(idx >> 24), static_cast<char>(idx >> 16), static_cast<char>(idx >> 8),
                      static_cast<char>(idx)};
    args.AddBinary(std::move(be));
    args.AddBinary(std::string(AsChars(chunks[i])));
    // Both values are added before the text is built, so the last two argument numbers are theirs:
    // $2 and $3 for the first chunk, $4 and $5 for the second. All rows share $1, the session id.
    sql += fmt::format("{}($1::uuid, ${}::integer, ${}::bytea)", i ? ", " : "", args.size() - 1, args.size());
  }
  auto tag = Exec(ctx, sql, args);
  if (!tag) return FailWrap(tag.error(), "append session logs");
  return Ok();
}

// Builds the condition text together with its arguments, in matching order, for the count and the
// page alike. Filter values travel only as arguments, and an empty filter gives an empty string
// and no arguments.
std::pair<std::string, Args> Store::sshSessionWhere(const store::SSHSessionFilter& f) {
  std::vector<std::string> conds;
  Args args;
  auto add = [&](std::string_view fmt_text, auto value) {
    // The value goes in first, so args.size() is already its own placeholder number, counted from
    // 1. Unset filters use up no number.
    args.Add(value);
    conds.push_back(fmt::format(fmt::runtime(fmt_text), args.size()));
  };
  if (!f.UserID.empty()) add("s.user_id = ${}::uuid", f.UserID);
  if (!f.RouterID.empty()) add("s.device_router_id = ${}", f.RouterID);
  if (!f.Protocol.empty()) add("s.protocol = ${}", f.Protocol);
  // A default Time means no bound. Both bounds include their own instant.
  if (f.From != Time{}) add("s.started_at >= ${}", f.From);
  if (f.To != Time{}) add("s.started_at <= ${}", f.To);
  std::string where;
  if (!conds.empty()) where = " WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  return {where, std::move(args)};
}

// Returns one page, newest first, and the number of sessions that match the filter regardless of
// the page. The LEFT JOIN keeps a session without a matching user, with an empty username.
Result<std::pair<std::vector<store::SSHSession>, int64_t>> Store::ListSSHSessions(const Context& ctx,
                                                                                  const store::SSHSessionFilter& f) {
  auto [where, args] = sshSessionWhere(f);
  auto count_rows = QueryRow(ctx, "SELECT COUNT(*) FROM ssh_session s" + where, args);
  if (!count_rows) return FailWrap(count_rows.error(), "count SSH sessions");
  int64_t total = 0;
  if (auto st = count_rows->Scan(total); !st) return FailWrap(st.error(), "count SSH sessions");
  // A limit below 1 becomes 50 and one above 1000 becomes 1000, so 0 gives 50 and 5000 gives 1000.
  int64_t limit = f.Limit < 1 ? 50 : std::min<int64_t>(f.Limit, 1000);
  // Taken after the count has run and before the paging values are added, since the count has no
  // placeholders for them. With two filters set, LIMIT is $3 and OFFSET is $4.
  const size_t n = args.size();
  args.Add(limit);
  args.Add(f.Offset);
  auto rows = Query(ctx,
                    fmt::format("SELECT {} FROM ssh_session s LEFT JOIN app_user u ON u.id = s.user_id{} "
                                "ORDER BY s.started_at DESC LIMIT ${} OFFSET ${}",
                                kSessionColumns, where, n + 1, n + 2),
                    args);
  if (!rows) return FailWrap(rows.error(), "list SSH sessions");
  std::vector<store::SSHSession> out;
  for (Row r : *rows) {
    store::SSHSession s;
    if (auto st = ScanSession(r, s); !st) return FailWrap(st.error(), "scan SSH session");
    out.push_back(std::move(s));
  }
  return std::make_pair(std::move(out), total);
}

Result<store::SSHSession> Store::GetSSHSession(const Context& ctx, const std::string& id) {
  const std::string phrase = fmt::format("get SSH session {}", id);
  auto rows = QueryRow(ctx,
                       fmt::format("SELECT {} FROM ssh_session s LEFT JOIN app_user u ON u.id = s.user_id "
                                   "WHERE s.id = $1::uuid",
                                   kSessionColumns),
                       Args(id));
  if (!rows) return FailWrap(rows.error(), phrase);
  store::SSHSession s;
  if (auto st = ScanSession((*rows)[0], s); !st) return FailWrap(st.error(), phrase);
  return s;
}

// Age is measured from started_at, so a session that has not ended goes too once it is old enough.
// The result is the number of sessions removed, not of their log chunks.
Result<int64_t> Store::DeleteExpiredSSHSessions(const Context& ctx, int days) {
  auto tag = Exec(ctx, "DELETE FROM ssh_session WHERE started_at < now() - $1::int * interval '1 day'", Args(days));
  if (!tag) return FailWrap(tag.error(), "delete expired SSH sessions");
  return tag->RowsAffected();
}

// Orders by chunk index, not by time of arrival, and leaves gaps as they are. A session without
// chunks, or an unknown one, gives an empty vector and no error.
Result<std::vector<store::SSHSessionLog>> Store::GetSessionLogs(const Context& ctx, const std::string& session_id) {
  auto rows = Query(ctx,
                    "SELECT id::text, session_id::text, chunk_index, encode(data, 'hex'), recorded_at "
                    "FROM ssh_session_log WHERE session_id = $1::uuid ORDER BY chunk_index",
                    Args(session_id));
  if (!rows) return FailWrap(rows.error(), "get session logs");
  std::vector<store::SSHSessionLog> out;
  for (Row r : *rows) {
    store::SSHSessionLog l;
    std::string hex;
    if (auto st = r.Scan(l.ID, l.SessionID, l.ChunkIndex, hex, l.RecordedAt); !st)
      return FailWrap(st.error(), "scan session log");
    if (auto st = ScanHexBytes(hex, l.Data); !st) return FailWrap(st.error(), "scan session log");
    out.push_back(std::move(l));
  }
  return out;
}

// Has three outcomes: an error, an empty optional for a host and port with no key, or the stored
// key. Check the result before the optional inside it.
Result<std::optional<store::SSHKnownHost>> Store::GetSSHKnownHost(const Context& ctx, const std::string& host,
                                                                  int port) {
  const std::string phrase = fmt::format("get SSH known host {}:{}", host, port);
  auto rows = Query(ctx, fmt::format("SELECT {} FROM ssh_known_host WHERE host = $1 AND port = $2", kKnownHostColumns),
                    Args(host, port));
  if (!rows) return FailWrap(rows.error(), phrase);
  if (rows->size() == 0) return std::optional<store::SSHKnownHost>();
  store::SSHKnownHost h;
  if (auto st = ScanKnownHost((*rows)[0], h); !st) return FailWrap(st.error(), phrase);
  return std::optional<store::SSHKnownHost>(std::move(h));
}

// Replaces whatever key is stored, unlike PinSSHKnownHost. first_seen is left out of the update
// and so keeps its value.
Status Store::UpsertSSHKnownHost(const Context& ctx, const store::SSHKnownHost& h) {
  Args args(h.Host, h.Port, h.KeyType);
  args.AddBytes(AsChars(h.PublicKey));
  args.Add(h.Fingerprint);
  auto tag = Exec(ctx,
                  "INSERT INTO ssh_known_host (host, port, key_type, public_key, fingerprint) "
                  "VALUES ($1, $2, $3, $4::bytea, $5) ON CONFLICT (host, port) DO UPDATE SET "
                  "key_type = EXCLUDED.key_type, public_key = EXCLUDED.public_key, "
                  "fingerprint = EXCLUDED.fingerprint, last_seen = now()",
                  args);
  if (!tag) return FailWrap(tag.error(), fmt::format("upsert SSH known host {}:{}", h.Host, h.Port));
  return Ok();
}

// A different key is not an error here: the call succeeds with Matches false and the stored key in
// Stored, and the caller must act on that.
Result<store::SSHKnownHostPin> Store::PinSSHKnownHost(const Context& ctx, const store::SSHKnownHost& h) {
  const std::string phrase = fmt::format("pin SSH known host {}:{}", h.Host, h.Port);
  Args args(h.Host, h.Port, h.KeyType);
  args.AddBytes(AsChars(h.PublicKey));
  args.Add(h.Fingerprint);
  // Only the first key of a host and port is stored; a concurrent first connection
  // whose insert loses sees the winner's key below and is compared against it.
  auto ins = Exec(ctx,
                  "INSERT INTO ssh_known_host (host, port, key_type, public_key, fingerprint) "
                  "VALUES ($1, $2, $3, $4::bytea, $5) ON CONFLICT (host, port) DO NOTHING",
                  args);
  if (!ins) return FailWrap(ins.error(), phrase);
  store::SSHKnownHostPin pin;
  // A conflict under DO NOTHING affects no row, so a count of 1 means that this call stored the
  // key.
  pin.Inserted = ins->RowsAffected() == 1;
  auto stored = GetSSHKnownHost(ctx, h.Host, h.Port);
  if (!stored) return FailWrap(stored.error(), phrase);
  // A delete can fall between the insert and the read. Reporting a conflict avoids returning a pin
  // with no stored key behind it.
  if (!*stored) return Fail(Code::kConflict, phrase + ": key removed while it was being pinned");
  pin.Stored = std::move(**stored);
  // Key type and key bytes decide; the fingerprint is not compared.
  pin.Matches = pin.Stored.KeyType == h.KeyType && pin.Stored.PublicKey == h.PublicKey;
  // Stored was read before this update, so the LastSeen returned is the earlier one.
  if (pin.Matches && !pin.Inserted) {
    // Confirms the key without replacing it: the update applies only to these bytes.
    Args touch(h.Host, h.Port);
    touch.AddBytes(AsChars(h.PublicKey));
    auto tag = Exec(ctx,
                    "UPDATE ssh_known_host SET last_seen = now() WHERE host = $1 AND port = $2 "
                    "AND public_key = $3::bytea",
                    touch);
    if (!tag) return FailWrap(tag.error(), phrase);
  }
  return pin;
}

// RETURNING hands back the removed row in the same statement, so no separate read can see a
// different key. Once it is gone, the next pin stores whatever key it is given.
Result<std::optional<store::SSHKnownHost>> Store::DeleteSSHKnownHost(const Context& ctx, const std::string& host,
                                                                     int port) {
  const std::string phrase = fmt::format("delete SSH known host {}:{}", host, port);
  auto rows = Query(ctx,
                    fmt::format("DELETE FROM ssh_known_host WHERE host = $1 AND port = $2 RETURNING {}",
                                kKnownHostColumns),
                    Args(host, port));
  if (!rows) return FailWrap(rows.error(), phrase);
  if (rows->size() == 0) return std::optional<store::SSHKnownHost>();
  store::SSHKnownHost h;
  if (auto st = ScanKnownHost((*rows)[0], h); !st) return FailWrap(st.error(), phrase);
  return std::optional<store::SSHKnownHost>(std::move(h));
}

}  // namespace lantix::store::postgres
