/*
 * Turns a stored polling target and its optional network into client settings, and those into an
 * unconnected session. Every check happens while the settings are built, so a bad port, version or
 * protocol name comes back as an Invalid error before a session exists. The protocol mappers serve
 * the v3 branch and can also be called alone.
 */
#include "internal/snmp/session.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace lantix::snmp {

namespace {

// The unsigned char parameter matters: toupper is undefined for negative values, which plain char
// can give for bytes above 127.
std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// "udp6" only for an IPv6 literal that is not an IPv4-mapped address.
std::string TransportFor(const std::string& host) {
  in6_addr a6{};
  // Only literals are parsed and no name is looked up, so a host name fails here and gets "udp".
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    return IN6_IS_ADDR_V4MAPPED(&a6) ? "udp" : "udp6";
  }
  return "udp";
}

}  // namespace

Result<AuthProtocol> mapAuthProto(std::string_view text) {
  const std::string t = Upper(text);
  if (t.empty() || t == "MD5") return AuthProtocol::kMD5;
  if (t == "SHA") return AuthProtocol::kSHA;
  if (t == "SHA224" || t == "SHA-224") return AuthProtocol::kSHA224;
  if (t == "SHA256" || t == "SHA-256") return AuthProtocol::kSHA256;
  if (t == "SHA384" || t == "SHA-384") return AuthProtocol::kSHA384;
  if (t == "SHA512" || t == "SHA-512") return AuthProtocol::kSHA512;
  // The debug format puts the name in quotes, so a stray blank such as in "SHA256 " shows in the
  // message.
  return Fail(Code::kInvalid, fmt::format("unknown SNMPv3 authentication protocol {:?}", std::string(text)));
}

Result<PrivProtocol> mapPrivProto(std::string_view text) {
  const std::string t = Upper(text);
  if (t.empty() || t == "DES") return PrivProtocol::kDES;
  if (t == "AES" || t == "AES128" || t == "AES-128") return PrivProtocol::kAES;
  if (t == "AES192" || t == "AES-192") return PrivProtocol::kAES192;
  if (t == "AES256" || t == "AES-256") return PrivProtocol::kAES256;
  if (t == "AES192C" || t == "AES-192C") return PrivProtocol::kAES192C;
  if (t == "AES256C" || t == "AES-256C") return PrivProtocol::kAES256C;
  return Fail(Code::kInvalid, fmt::format("unknown SNMPv3 privacy protocol {:?}", std::string(text)));
}

Result<client::Settings> SNMPClientSettings(const store::SNMPTarget& target, const store::Network* network) {
  client::Settings s;
  s.Target = target.Hostname;
  // Checked before the narrowing cast below, which would turn 65536 into port 0.
  if (target.Port < 0 || target.Port > 65535) {
    return Fail(Code::kInvalid, fmt::format("invalid SNMP port {}", target.Port));
  }
  s.Port = static_cast<uint16_t>(target.Port);
  s.Transport = TransportFor(target.Hostname);
  if (network) {
    // A time-out below 1 second falls back to 5, while the retries are taken as stored, so 0 means
    // a single attempt.
    s.Timeout = std::chrono::seconds(network->SNMPTimeoutSeconds >= 1 ? network->SNMPTimeoutSeconds : 5);
    s.Retries = network->SNMPRetries;
  } else {
    s.Timeout = std::chrono::seconds(5);
    s.Retries = 2;
  }
  s.MaxOids = 60;
  s.MaxRepetitions = 25;
  if (target.Version == "v2c") {
    s.SNMPVersion = client::Version::kV2c;
    s.Community = target.Community;
  } else if (target.Version == "v3") {
    s.SNMPVersion = client::Version::kV3;
    if (target.V3Config) {
      const store::SNMPV3& v3 = *target.V3Config;
      // Both names are mapped before the security level is chosen, so an unknown privacy name
      // fails the target even when no privacy passphrase is set.
      auto auth = mapAuthProto(v3.AuthProto);
      if (!auth) return std::unexpected(auth.error());
      auto priv = mapPrivProto(v3.PrivProto);
      if (!priv) return std::unexpected(priv.error());
      s.UserSecurityModel = true;
      if (!v3.PrivProto.empty() && !v3.PrivPass.empty()) {
        s.Flags = client::MsgFlags::kAuthPriv;
      } else if (!v3.AuthProto.empty() && !v3.AuthPass.empty()) {
        // The stored texts decide, not the mapped protocols: SHA with an empty passphrase ends as
        // noAuthNoPriv, though Usm still records SHA.
        s.Flags = client::MsgFlags::kAuthNoPriv;
      } else {
        s.Flags = client::MsgFlags::kNoAuthNoPriv;
      }
      s.Usm = client::UsmSecurityParameters{
          .UserName = v3.User,
          .AuthenticationProtocol = *auth,
          .AuthenticationPassphrase = v3.AuthPass,
          .PrivacyProtocol = *priv,
          .PrivacyPassphrase = v3.PrivPass,
      };
      if (!v3.ContextName.empty()) s.ContextName = v3.ContextName;
    }
  } else {
    // Versions are compared exactly, unlike protocol names: "V2C" and "v1" both end here.
    return Fail(Code::kInvalid, fmt::format("unsupported SNMP version: {}", target.Version));
  }
  return s;
}

Result<std::unique_ptr<client::Session>> createSNMPClient(const store::SNMPTarget& target,
                                                          const store::Network* network) {
  auto s = SNMPClientSettings(target, network);
  if (!s) return std::unexpected(s.error());
  return client::Session::New(std::move(*s));
}

}  // namespace lantix::snmp
