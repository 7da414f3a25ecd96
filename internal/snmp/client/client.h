// The SNMP v2c/v3 client: GET, GETBULK and walks over UDP.
//
// libsnmp keeps global state (its USM user list, its transport and request tables) and
// is not built for concurrent use, so every library call runs on one process-wide I/O
// thread. A Session posts each request to that thread and waits for the answer with the
// caller's Context; many sessions can have requests in flight at once without a thread
// per session. This header stays free of libsnmp's headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace lantix::snmp::client {

enum class Version { kV2c, kV3 };
enum class AuthProtocol { kMD5, kSHA, kSHA224, kSHA256, kSHA384, kSHA512 };
// AES192/AES256 extend the localized key as the draft does; the "C" variants extend it
// the way Cisco devices do. The two differ only when the hash is shorter than the key.
enum class PrivProtocol { kDES, kAES, kAES192, kAES256, kAES192C, kAES256C };
enum class MsgFlags { kNoAuthNoPriv, kAuthNoPriv, kAuthPriv };

std::string_view AuthProtocolName(AuthProtocol p);
std::string_view PrivProtocolName(PrivProtocol p);

struct UsmSecurityParameters {
  std::string UserName;
  AuthProtocol AuthenticationProtocol = AuthProtocol::kMD5;
  std::string AuthenticationPassphrase;
  PrivProtocol PrivacyProtocol = PrivProtocol::kDES;
  std::string PrivacyPassphrase;
};

struct Settings {
  std::string Target{};
  uint16_t Port = 161;
  std::string Transport = "udp";  // "udp" or "udp6"
  std::chrono::milliseconds Timeout{5000};
  int Retries = 2;
  int MaxOids = 60;               // OIDs per request; longer GETs are split
  uint32_t MaxRepetitions = 25;   // repetitions of the client's own walk
  Version SNMPVersion = Version::kV2c;
  std::string Community{};
  // SNMPv3 only. Without Usm, the session has no user and connecting fails.
  bool UserSecurityModel = false;
  MsgFlags Flags = MsgFlags::kNoAuthNoPriv;
  std::string ContextName{};
  std::optional<UsmSecurityParameters> Usm{};
};

// The texts of the SNMPv3 failures whose cause the agent's answer shows (each with the
// code Unauthenticated): a report of the agent, the client's check of an answer, or, for
// a wrong privacy key, an agent that drops what it cannot decrypt but answers the same
// user without privacy.
inline constexpr std::string_view kV3AuthenticationFailure =
    "SNMPv3 authentication failure (wrong authentication key or protocol)";
inline constexpr std::string_view kV3UnknownUserName = "SNMPv3 unknown user name";
inline constexpr std::string_view kV3DecryptionError = "SNMPv3 decryption error (wrong privacy key or protocol)";

// BER type codes of a varbind, kept as the agent sent them.
namespace ber {
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kIpAddress = 0x40;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kGauge32 = 0x42;
inline constexpr uint8_t kTimeTicks = 0x43;
inline constexpr uint8_t kOpaque = 0x44;
inline constexpr uint8_t kCounter64 = 0x46;
inline constexpr uint8_t kUinteger32 = 0x47;
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;
}  // namespace ber

// An OBJECT IDENTIFIER value, as dotted text with a leading dot.
struct ObjectIdentifier {
  std::string Dotted;
  bool operator==(const ObjectIdentifier&) const = default;
};

// The decoded value: INTEGER as int64_t; Counter32, Gauge32, TimeTicks, Uinteger32 and
// Counter64 as uint64_t; OCTET STRING, Opaque and IpAddress (4 or 16 raw bytes) as bytes;
// OBJECT IDENTIFIER as its dotted text; NULL and the exceptions as monostate.
using Value = std::variant<std::monostate, int64_t, uint64_t, std::string, ObjectIdentifier>;

struct Varbind {
  std::string Name;  // dotted text with a leading dot
  uint8_t Type = ber::kNull;
  Value Val;
};

struct Packet {
  int ErrorStatus = 0;
  int ErrorIndex = 0;
  std::vector<Varbind> Variables;
};

// Receives the answer of an asynchronous request, on the SNMP I/O thread: it must be
// quick and must not block (hand the result to another thread).
using Completion = std::function<void(Result<Packet>)>;

// Row callback of a walk; an error stops the walk and is returned by it.
using WalkFunc = std::function<Status(const Varbind&)>;

// The client contract the pollers and walks use.
class SNMPClient {
 public:
  virtual ~SNMPClient() = default;
  virtual Result<Packet> Get(const Context& ctx, const std::vector<std::string>& oids) = 0;
  virtual Status BulkWalk(const Context& ctx, const std::string& root, const WalkFunc& fn) = 0;
};

// The optional GETBULK operation.
class BulkGetter {
 public:
  virtual ~BulkGetter() = default;
  virtual Result<Packet> GetBulk(const Context& ctx, const std::vector<std::string>& oids,
                                 uint8_t non_repeaters, uint32_t max_repetitions) = 0;
};

// One session with one agent. Settings are fixed at construction apart from the
// time-out and retries, which a walk may lower for a while. Methods may be called from
// any thread; one walk at a time per session.
class Session : public SNMPClient, public BulkGetter {
 public:
  static std::unique_ptr<Session> New(Settings settings);
  ~Session() override;

  // Opens the transport; for SNMPv3 this also learns the agent's engine identity.
  Status Connect(const Context& ctx);
  // Closes the transport; requests still waiting end with Unavailable. Idempotent.
  void Close();

  Result<Packet> Get(const Context& ctx, const std::vector<std::string>& oids) override;
  Result<Packet> GetBulk(const Context& ctx, const std::vector<std::string>& oids,
                         uint8_t non_repeaters, uint32_t max_repetitions) override;
  // The same requests without waiting: `done` runs once, on the SNMP I/O thread (or at
  // once on the caller's thread for a request that cannot be sent, such as a bad OID).
  // An asynchronous GET is one request: more than Settings::MaxOids OIDs is Invalid.
  void GetAsync(const std::vector<std::string>& oids, Completion done);
  void GetBulkAsync(const std::vector<std::string>& oids, uint8_t non_repeaters, uint32_t max_repetitions,
                    Completion done);
  // Walks `root` with GETBULK requests of Settings::MaxRepetitions repetitions.
  Status BulkWalk(const Context& ctx, const std::string& root, const WalkFunc& fn) override;

  const Settings& settings() const { return settings_; }
  std::chrono::milliseconds Timeout() const;
  void SetTimeout(std::chrono::milliseconds timeout);
  int Retries() const;
  void SetRetries(int retries);

  struct Impl;

 private:
  explicit Session(Settings settings);
  Settings settings_;
  std::shared_ptr<Impl> impl_;
};

// Dotted text of a numeric OID with a leading dot; a parse failure gives Invalid.
Result<std::vector<uint32_t>> ParseOID(const std::string& text);

}  // namespace lantix::snmp::client
