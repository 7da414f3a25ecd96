/*
 * Checks bus server and listen addresses from the configuration and loads a configuration file
 * into memory. Both address checks end in IsHostPort, whose flags set how strict the form is: a
 * bus server may omit its port but not its host, a listen address the reverse. They judge only the
 * text and make no connection. Failures come back as values whose message carries the
 * configuration key or the quoted path.
 */
#include "internal/config/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/config/netaddr.h"
#include "internal/config/quote.h"

namespace lantix::config {
namespace {

// Takes the errno value as an argument because a later call such as close may overwrite errno;
// callers save it before they clean up.
Error FileError(const std::string& path, int err) {
  Code code = err == ENOENT ? Code::kNotFound : err == EACCES ? Code::kPermissionDenied : Code::kInvalid;
  return Error(code, "read config file " + QuoteText(path) + ": " + std::strerror(err));
}

bool IsHostNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A port text of 1 to 5 digits within 0..65535.
bool IsPortText(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  // from_chars reports where it stopped, so "80x" ends at the x and is refused.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && ptr == port.data() + port.size() && value >= 0 && value <= 65535;
}

// "host", "host:port" or "[v6]:port"; an IPv6 address needs its brackets once a port
// follows. `require_port` asks for the port.
bool IsHostPort(std::string_view text, bool require_port, bool allow_empty_host) {
  std::string_view host;
  // A missing port and an empty one differ: "host" leaves this unset, while "host:" sets an empty
  // text that IsPortText refuses.
  std::optional<std::string_view> port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    auto ip = net::ParseIP(host);
    if (!ip || ip->Family != 6) return false;
  } else {
    auto colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return false;  // IPv6 without brackets
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    } else {
      host = text;
    }
    if (host.empty()) {
      if (!allow_empty_host) return false;
    } else {
      if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) return false;
      // Only digits and dots reads as an IPv4 address, which must then be one.
      bool numeric = std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
      if (numeric && !net::ParseIP(host)) return false;
    }
  }
  if (require_port && !port) return false;
  return !port || IsPortText(*port);
}

}  // namespace

// Stops at the first bad entry, so one faulty server refuses the whole list.
Status CheckNATSURL(std::string_view key, std::string_view url) {
  size_t start = 0;
  for (;;) {
    size_t end = url.find(',', start);
    std::string_view item = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    // Catches an empty url and a trailing comma too: for "a," start equals the size, where substr
    // still returns an empty view.
    if (item.empty()) return Fail(Code::kInvalid, fmt::format("{} holds an empty server address", key));
    std::string_view authority = item;
    if (auto sep = item.find("://"); sep != std::string_view::npos) {
      std::string scheme(item.substr(0, sep));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (scheme != "nats" && scheme != "tls") {
        // The text before "://" is repeated in the message only if it is made of scheme
        // characters. Something like "user:pw@host" holds ':' and '@' and gets the message without
        // it.
        bool plain = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
        return Fail(Code::kInvalid,
                    plain ? fmt::format("{}: the scheme {} is not nats:// or tls://", key, QuoteText(scheme))
                          : fmt::format("{} must be a nats:// or tls:// URL", key));
      }
      authority = item.substr(sep + 3);
    }
    // The path is cut first, so an '@' or ':' in it is not taken for user info or a port. The last
    // '@' then ends the user info: "u:p@w@h:4222/x" leaves "h:4222".
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty() || !IsHostPort(authority, false, false)) {
      return Fail(Code::kInvalid, fmt::format("{} does not name a server as host or host:port", key));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Ok();
}

Status CheckListenAddress(std::string_view key, std::string_view address) {
  if (!IsHostPort(address, true, true)) {
    return Fail(Code::kInvalid,
                fmt::format("{}: {} is not a listen address (host:port or :port, with a port from 0 to 65535)", key,
                            QuoteText(address)));
  }
  return Ok();
}

Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError(path, errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(FileError(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Code::kInvalid, "read config file " + QuoteText(path) + ": not a regular file");
  }
  std::string text;
  char buf[8192];
  // Reads until end of file instead of relying on st_size, so a file that grows or shrinks
  // meanwhile is still handled.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(FileError(path, err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace lantix::config
