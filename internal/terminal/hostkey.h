// Trust on first use of device host keys: the first key a host and port present is
// pinned, later connections must present the same key. Two racing first connections
// cannot both pin: the store keeps the first and the later one sees a changed key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logging.h"

namespace lantix::store {
class SSHStore;
}

namespace lantix::terminal {

inline constexpr std::string_view kHostKeyMismatch = "SSH host key mismatch";

// The key a device offered: its type name in wire format ("ssh-rsa" whatever RSA
// signature was negotiated), its wire-format bytes and "SHA256:" fingerprint.
struct OfferedKey {
  std::string KeyType;
  std::vector<uint8_t> PublicKey;
  std::string Fingerprint;
};

struct HostKeyMismatchError {
  std::string Host;
  int Port = 22;
  std::string StoredFingerprint, StoredKeyType, OfferedFingerprint, OfferedKeyType;
  std::string Message() const;
};

// "SHA256:" and the unpadded standard base64 of the SHA-256 digest of the key.
std::string SSHFingerprint(const std::vector<uint8_t>& wire_key);

// Host and port of "host:port" ("[v6]:port" too); unsplittable text is all host and
// port 22, a port that is not a number counts as 22.
std::pair<std::string, int> SplitHostPort(std::string_view addr);
// "host:port", or "[host]:port" when the host holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// The host-key check of one handshake with `addr` ("host:port"). Ok accepts the key;
// a changed key fills `*mismatch` and fails with the mismatch's message; store
// failures fail with "host key verification failed: ...".
Status tofuVerify(const Context& ctx, store::SSHStore& st, const logging::Logger& log, std::string_view addr,
                  const OfferedKey& key, std::optional<HostKeyMismatchError>* mismatch);

}  // namespace lantix::terminal
