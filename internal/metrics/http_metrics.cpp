/*
 * Creates and registers the two HTTP request metrics and updates both for each observed request.
 * Status is a label of the counter but not of the histogram, which keeps the number of histogram
 * series down: 2 methods, 3 routes and 4 statuses give up to 24 counter series but at most 6
 * histogram series.
 */
#include "internal/metrics/http_metrics.h"

#include <string>

#include "internal/metrics/set_builder.h"

namespace lantix::metrics {

Result<std::unique_ptr<HTTPMetrics>> NewHTTPMetrics(Registry& registry) {
  std::unique_ptr<HTTPMetrics> m(new HTTPMetrics());
  detail::SetBuilder b;
  m->requests_ = b.AddCounterVec("lantix_http_requests_total", "Total number of HTTP requests by method, route and status.",
                                 {"method", "route", "status"});
  m->duration_ = b.AddHistogramVec("lantix_http_request_duration_seconds",
                                   "HTTP request duration in seconds by method and route.", {"method", "route"});
  if (auto s = b.RegisterIn(registry); !s) return FailWrap(s.error(), "HTTP metrics");
  return m;
}

void HTTPMetrics::Observe(std::string_view method, std::string_view route, int status,
                          std::chrono::nanoseconds elapsed) {
  // The replacement is made before either metric is touched, so an unmatched request appears as
  // "unknown" in both.
  if (route.empty()) route = kUnknownRoute;
  const std::string code = std::to_string(status);
  requests_->WithLabelValues(method, route, code).Inc();
  // Converts to fractional seconds to match the metric's unit; 1,500,000 ns is observed as 0.0015.
  duration_->WithLabelValues(method, route).Observe(std::chrono::duration<double>(elapsed).count());
}

}  // namespace lantix::metrics
