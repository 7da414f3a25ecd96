// Device terminal sessions: session history, recorded output and pinned host keys.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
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

// Store contract domain interface: terminal sessions, recordings and host keys.
// Operations take the request context first and return a Result; the operations arrive
// with the persistence code that implements them.
class SSHStore {
 public:
  virtual ~SSHStore() = default;
};

}  // namespace lantix::store
