// Device terminal sessions: session history, recorded output and pinned host keys.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct SSHSession {
  std::string ID;
  std::string UserID;
  std::string Username;  // filled by the store when reading
  std::optional<std::string> DeviceUsername;
  std::string DeviceRouterID;
  std::string DeviceHostname;
  std::string Protocol;  // "ssh", or "telnet" after a fallback
  std::string ClientIP;
  Time StartedAt{};
  std::optional<Time> EndedAt;  // absent while the session is open
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
};

// One recorded piece of a session's output (bytes; base64 text in JSON).
struct SSHSessionLog {
  std::string ID;
  std::string SessionID;
  int ChunkIndex = 0;
  std::vector<uint8_t> Data;
  Time RecordedAt{};
};

// A host key pinned on first use, one per host and port.
struct SSHKnownHost {
  std::string Host;
  int Port = 0;
  std::string KeyType;
  std::vector<uint8_t> PublicKey;  // SSH wire format; base64 text in JSON
  std::string Fingerprint;         // "SHA256:" + unpadded base64 of the digest
  Time FirstSeen{};
  Time LastSeen{};
};

// The session list filter (no JSON form): empty texts and zero times mean any.
struct SSHSessionFilter {
  std::string UserID;
  std::string RouterID;
  std::string Protocol;
  Time From{};
  Time To{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

void to_json(nlohmann::ordered_json& j, const SSHSession& v);
void from_json(const nlohmann::ordered_json& j, SSHSession& v);
void to_json(nlohmann::ordered_json& j, const SSHSessionLog& v);
void from_json(const nlohmann::ordered_json& j, SSHSessionLog& v);
void to_json(nlohmann::ordered_json& j, const SSHKnownHost& v);
void from_json(const nlohmann::ordered_json& j, SSHKnownHost& v);

// The outcome of pinning a host key on first use.
struct SSHKnownHostPin {
  SSHKnownHost Stored;    // the key held for the host and port after the call
  bool Inserted = false;  // true when this call stored it
  // True when the stored key is the offered one (type and bytes).
  bool Matches = false;
};

// Store contract domain interface: terminal sessions, recordings and host keys.
// Operations take the request context first and return a Result.
class SSHStore {
 public:
  virtual ~SSHStore() = default;
  // Inserts the session (UserID, DeviceRouterID, DeviceHostname, Protocol, ClientIP,
  // DeviceUsername); fills ID and StartedAt.
  virtual Status CreateSSHSession(const Context& ctx, SSHSession& s) = 0;
  virtual Status EndSSHSession(const Context& ctx, const std::string& id, int64_t bytes_sent,
                               int64_t bytes_received) = 0;
  virtual Status SetSSHSessionProtocol(const Context& ctx, const std::string& id, const std::string& protocol) = 0;
  virtual Status AppendSessionLog(const Context& ctx, const std::string& session_id, int chunk_index,
                                  const std::vector<uint8_t>& data) = 0;
  // Appends consecutive chunks (indexes from `first_index`) in one statement: a
  // recorder keeps up with fast output by storing what piled up in one round trip.
  virtual Status AppendSessionLogs(const Context& ctx, const std::string& session_id, int first_index,
                                   const std::vector<std::vector<uint8_t>>& chunks) = 0;
  // One page (limit 50 when below 1, at most 1000) newest first, and the match count.
  virtual Result<std::pair<std::vector<SSHSession>, int64_t>> ListSSHSessions(const Context& ctx,
                                                                              const SSHSessionFilter& f) = 0;
  virtual Result<SSHSession> GetSSHSession(const Context& ctx, const std::string& id) = 0;
  virtual Result<int64_t> DeleteExpiredSSHSessions(const Context& ctx, int days) = 0;
  virtual Result<std::vector<SSHSessionLog>> GetSessionLogs(const Context& ctx, const std::string& session_id) = 0;
  virtual Result<std::optional<SSHKnownHost>> GetSSHKnownHost(const Context& ctx, const std::string& host,
                                                              int port) = 0;
  // Stores or replaces the key of the host and port (an administrator's decision).
  virtual Status UpsertSSHKnownHost(const Context& ctx, const SSHKnownHost& h) = 0;
  // Trust on first use: stores the key only when the host and port hold none, then
  // reads back what is stored and compares it with the offered key. A matching key
  // has its last_seen advanced. Two concurrent first connections with different keys
  // cannot both win: the later one sees the earlier key and Matches is false.
  virtual Result<SSHKnownHostPin> PinSSHKnownHost(const Context& ctx, const SSHKnownHost& h) = 0;
  virtual Result<std::optional<SSHKnownHost>> DeleteSSHKnownHost(const Context& ctx, const std::string& host,
                                                                 int port) = 0;
};

}  // namespace lantix::store
