/*
 * Converts terminal sessions, recorded output chunks and host keys to and from JSON. Raw bytes
 * travel as base64 text: the encoders call EncodeBase64 directly, while the decoders share
 * GetBytes, which turns malformed text into an exception.
 */
#include "internal/store/ssh.h"

#include "internal/base/base64.h"
#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

namespace {

// Reads the value as text first and assigns out only after a successful decode, so bad base64
// leaves the field as it was.
void GetBytes(const Json& j, const char* key, std::vector<uint8_t>& out) {
  std::string text;
  Get(j, key, text);
  auto bytes = DecodeBase64(text);
  // A from_json function returns nothing, so failure has to be thrown. The key is put in front to
  // identify the field, as in "public_key: " followed by the decoder's message.
  if (!bytes) throw std::invalid_argument(std::string(key) + ": " + bytes.error().message());
  out = std::move(*bytes);
}

}  // namespace

void to_json(Json& j, const SSHSession& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["user_id"] = v.UserID;
  j["username"] = v.Username;
  PutOmitEmpty(j, "device_username", v.DeviceUsername);
  j["device_router_id"] = v.DeviceRouterID;
  PutOmitEmpty(j, "device_hostname", v.DeviceHostname);
  j["protocol"] = v.Protocol;
  j["client_ip"] = v.ClientIP;
  j["started_at"] = v.StartedAt;
  // An open session has no end time and so no ended_at key, which lets a client tell it from a
  // closed one.
  PutOmitEmpty(j, "ended_at", v.EndedAt);
  j["bytes_sent"] = v.BytesSent;
  j["bytes_received"] = v.BytesReceived;
}

void from_json(const Json& j, SSHSession& v) {
  Get(j, "id", v.ID);
  Get(j, "user_id", v.UserID);
  Get(j, "username", v.Username);
  Get(j, "device_username", v.DeviceUsername);
  Get(j, "device_router_id", v.DeviceRouterID);
  Get(j, "device_hostname", v.DeviceHostname);
  Get(j, "protocol", v.Protocol);
  Get(j, "client_ip", v.ClientIP);
  Get(j, "started_at", v.StartedAt);
  Get(j, "ended_at", v.EndedAt);
  Get(j, "bytes_sent", v.BytesSent);
  Get(j, "bytes_received", v.BytesReceived);
}

void to_json(Json& j, const SSHSessionLog& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["session_id"] = v.SessionID;
  j["chunk_index"] = v.ChunkIndex;
  // Assigning the byte vector itself would make nlohmann write an array of numbers, which GetBytes
  // could not read back as text.
  j["data"] = EncodeBase64(v.Data);
  j["recorded_at"] = v.RecordedAt;
}

void from_json(const Json& j, SSHSessionLog& v) {
  Get(j, "id", v.ID);
  Get(j, "session_id", v.SessionID);
  Get(j, "chunk_index", v.ChunkIndex);
  GetBytes(j, "data", v.Data);
  Get(j, "recorded_at", v.RecordedAt);
}

void to_json(Json& j, const SSHKnownHost& v) {
  j = Json::object();
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["key_type"] = v.KeyType;
  j["public_key"] = EncodeBase64(v.PublicKey);
  j["fingerprint"] = v.Fingerprint;
  j["first_seen"] = v.FirstSeen;
  j["last_seen"] = v.LastSeen;
}

void from_json(const Json& j, SSHKnownHost& v) {
  Get(j, "host", v.Host);
  Get(j, "port", v.Port);
  Get(j, "key_type", v.KeyType);
  GetBytes(j, "public_key", v.PublicKey);
  // Taken from the JSON as it stands, not computed from PublicKey.
  Get(j, "fingerprint", v.Fingerprint);
  Get(j, "first_seen", v.FirstSeen);
  Get(j, "last_seen", v.LastSeen);
}

}  // namespace lantix::store
