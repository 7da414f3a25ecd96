// The metrics listener: serves a registry's text exposition under "/metrics" over
// plain HTTP until a context is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

inline constexpr std::string_view kDefaultMetricsListen = ":9090";
inline constexpr std::string_view kMetricsPath = "/metrics";

struct MetricsServerOptions {
  // Longest wait for a whole request (headers and body) on a connection, the first
  // and every following one on a kept-alive connection.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
};

class MetricsServer {
 public:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port actually bound (useful with port 0).
  uint16_t Port() const;
  // Serves until ctx is cancelled or its deadline passes, then closes the listening
  // socket and returns Ok. Call it once.
  Status Run(const Context& ctx);

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds `listen` ("host:port", ":port" for every interface, "[v6-address]:port") at
// once, so that a taken or malformed address fails before the role goes on; the
// error names the address.
Result<std::unique_ptr<MetricsServer>> NewMetricsServer(std::string_view listen, Registry& registry = DefaultRegistry(),
                                                        MetricsServerOptions opts = {});

// NewMetricsServer followed by Run.
Status ServeMetrics(const Context& ctx, std::string_view listen, Registry& registry = DefaultRegistry(),
                    MetricsServerOptions opts = {});

}  // namespace lantix::metrics
