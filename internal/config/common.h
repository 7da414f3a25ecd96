// Sections that both configuration files carry.
#pragma once

#include <string>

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

}  // namespace lantix::config
