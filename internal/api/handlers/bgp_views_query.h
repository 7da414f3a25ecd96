// Query readers the BGP views share: texts, bounded counts with their defaults, AS
// numbers, and the JSON of store records.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "internal/api/handlers/respond.h"
#include "internal/base/answer_list.h"
#include "internal/base/time.h"

namespace lantix::api::handlers::bgpviews {

// The first value of a query parameter; "" when absent.
template <class R>
std::string Q(const R& req, std::string_view name) {
  return req.Query(name).value_or("");
}

// A whole decimal number of the type (sign allowed for signed types); nothing for
// any other text.
template <typename T>
std::optional<T> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A count of 1 or more, capped at `max`; `def` for anything else (absent, text, 0,
// negative).
template <class R>
int64_t BoundedCount(const R& req, std::string_view name, int64_t def, int64_t max) {
  auto v = Decimal<int64_t>(Q(req, name));
  if (!v || *v < 1) return def;
  return *v > max ? max : *v;
}

// An offset: 0 when absent, unparsable or negative; capped at `max`.
template <class R>
int64_t Offset(const R& req, std::string_view name, int64_t max) {
  auto v = Decimal<int64_t>(Q(req, name));
  if (!v || *v < 0) return 0;
  return *v > max ? max : *v;
}

// A decimal unsigned 32-bit AS number (no sign).
inline std::optional<uint32_t> ASNumber(std::string_view s) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  return Decimal<uint32_t>(s);
}

// Bucket width in whole seconds: the window over the bucket count, rounded up, at
// least 1.
inline int64_t BucketSeconds(Time from, Time to, int64_t buckets) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  const int64_t w = (secs + buckets - 1) / buckets;
  return w < 1 ? 1 : w;
}

template <typename T>
json ToJSON(const T& v) {
  json j;
  to_json(j, v);
  return j;
}

template <typename T>
json ToArray(const std::vector<T>& list) {
  json arr = json::array();
  for (const auto& v : list) arr.push_back(ToJSON(v));
  return arr;
}

// Writes a JSON array to a streamed answer as writeJSON would encode it, one element at
// a time, handing the text on in chunks.
class JSONArrayWriter {
 public:
  explicit JSONArrayWriter(httpd::BodyWriter& w) : w_(w), chunk_("[") {}
  template <typename T>
  bool Add(const T& v) {
    if (!first_) chunk_.push_back(',');
    first_ = false;
    AppendEscapedJSON(chunk_, ToJSON(v).dump(-1, ' ', false, json::error_handler_t::replace));
    if (chunk_.size() < kChunk) return true;
    bool ok = w_.Write(chunk_);
    chunk_.clear();
    return ok;
  }
  bool Finish() {
    chunk_ += "]\n";
    return w_.Write(chunk_);
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  httpd::BodyWriter& w_;
  std::string chunk_;
  bool first_ = true;
};

}  // namespace lantix::api::handlers::bgpviews
