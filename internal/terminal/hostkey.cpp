#include "internal/terminal/hostkey.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <charconv>

#include "internal/base/base64.h"
#include "internal/store/ssh.h"

namespace lantix::terminal {

std::string HostKeyMismatchError::Message() const {
  return fmt::format("{}: host {}:{} key changed from {} ({}) to {} ({})", kHostKeyMismatch, Host, Port,
                     StoredFingerprint, StoredKeyType, OfferedFingerprint, OfferedKeyType);
}

std::string SSHFingerprint(const std::vector<uint8_t>& wire_key) {
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(wire_key.data(), wire_key.size(), digest.data());
  std::string b64 = EncodeBase64(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::pair<std::string, int> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return {std::string(addr), 22};
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return {std::string(addr), 22};
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size()) p = 22;
  return {std::string(host), p};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Status tofuVerify(const Context& ctx, store::SSHStore& st, const logging::Logger& log, std::string_view addr,
                  const OfferedKey& key, std::optional<HostKeyMismatchError>* mismatch) {
  auto [host, port] = SplitHostPort(addr);
  auto mismatched = [&](const store::SSHKnownHost& pinned) -> Status {
    log.Warn("TOFU: SSH host key CHANGED -- possible man-in-the-middle attack",
             {logging::String("dial_host", host), logging::Int("port", port),
              logging::String("stored_fingerprint", pinned.Fingerprint),
              logging::String("received_fingerprint", key.Fingerprint),
              logging::String("stored_key_type", pinned.KeyType), logging::String("received_key_type", key.KeyType)});
    HostKeyMismatchError e{host, port, pinned.Fingerprint, pinned.KeyType, key.Fingerprint, key.KeyType};
    std::string msg = e.Message();
    if (mismatch) *mismatch = std::move(e);
    return Fail(Code::kPermissionDenied, msg);
  };
  auto pinned = st.GetSSHKnownHost(ctx, host, port);
  if (!pinned) {
    log.Error("TOFU: failed to look up known host key, rejecting connection",
              {logging::String("dial_host", host), logging::Int("port", port), logging::Err(pinned.error())});
    return Fail(Code::kInternal, "host key verification failed: database error");
  }
  if (*pinned && (*pinned)->PublicKey != key.PublicKey) return mismatched(**pinned);

  store::SSHKnownHost offer;
  offer.Host = host;
  offer.Port = port;
  offer.KeyType = key.KeyType;
  offer.PublicKey = key.PublicKey;
  offer.Fingerprint = key.Fingerprint;
  auto pin = st.PinSSHKnownHost(ctx, offer);
  if (!*pinned) {
    if (!pin) {
      log.Error("TOFU: failed to store new host key",
                {logging::String("dial_host", host), logging::Int("port", port), logging::Err(pin.error())});
      return Fail(Code::kInternal, "host key verification failed: unable to store key");
    }
    // Another connection pinned a different key between the read and the insert.
    if (!pin->Matches) return mismatched(pin->Stored);
    log.Info("TOFU: accepted and stored new SSH host key",
             {logging::String("dial_host", host), logging::Int("port", port), logging::String("key_type", key.KeyType),
              logging::String("fingerprint", key.Fingerprint)});
    return Ok();
  }
  if (!pin) {
    log.Warn("TOFU: failed to update last_seen for known host",
             {logging::String("dial_host", host), logging::Int("port", port), logging::Err(pin.error())});
  } else if (!pin->Matches) {
    // Cleared and pinned anew by another connection meanwhile.
    return mismatched(pin->Stored);
  }
  log.Debug("TOFU: SSH host key verified", {logging::String("dial_host", host), logging::Int("port", port),
                                            logging::String("fingerprint", key.Fingerprint)});
  return Ok();
}

}  // namespace lantix::terminal
