// The API's request metric set, built only when metrics are enabled. The API's
// middleware calls Observe once per request after the handler returns.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/metrics/metrics.h"

namespace lantix::metrics {

// The route label of a request that matched no route pattern.
inline constexpr std::string_view kUnknownRoute = "unknown";

class HTTPMetrics {
 public:
  // Counts one request under method, route (the matched pattern, or kUnknownRoute) and
  // status (written in decimal), and observes its duration under method and route.
  void Observe(std::string_view method, std::string_view route, int status, std::chrono::nanoseconds elapsed);

 private:
  friend Result<std::unique_ptr<HTTPMetrics>> NewHTTPMetrics(Registry& registry);
  HTTPMetrics() = default;
  std::shared_ptr<CounterVec> requests_;
  std::shared_ptr<HistogramVec> duration_;
};

Result<std::unique_ptr<HTTPMetrics>> NewHTTPMetrics(Registry& registry = DefaultRegistry());

}  // namespace lantix::metrics
