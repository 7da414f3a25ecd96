// Sections that both configuration files carry.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lantix::config {

// The `nats` section: the bus server and its token (a secret).
struct NATSConfig {
  std::string URL;    // "url"
  std::string Token;  // "token"
};

inline constexpr int kDefaultLogMaxRate = 200;

// The `logging` section. The collector file has `level` and `format` only.
struct LoggingConfig {
  std::string Level;   // "level": "info" by default
  std::string Format;  // "format": "json" or "text" (console form)
  int MaxRate = kDefaultLogMaxRate;  // "max_rate": lines per second (server file)
};

// The whole text of a configuration file.
Result<std::string> ReadConfigFile(const std::string& path);

// Checks a bus server URL (or a comma-separated list of them): each a nats:// or
// tls:// URL, or a bare host:port. The refusal names `key` and never shows the URL,
// which may carry a user and password.
Status CheckNATSURL(std::string_view key, std::string_view url);

// Checks a listen address: "host:port", "[v6-address]:port" or ":port" (every
// interface), with a port from 0 to 65535.
Status CheckListenAddress(std::string_view key, std::string_view address);

}  // namespace lantix::config
