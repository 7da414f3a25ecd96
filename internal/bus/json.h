// JSON encoding of bus payloads. Payloads are written with nlohmann::ordered_json so
// that keys come out in the order the payload declares them, compact, and every
// optional key is left out exactly when the payload's rule says so.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flex_process_id.h"
#include "internal/base/json_depth.h"
#include "internal/base/time.h"
#include "internal/bus/bus.h"

namespace lantix::bus {

using Json = nlohmann::ordered_json;

// Encodes compactly. Invalid UTF-8 in text is replaced rather than thrown on.
template <typename T>
std::string EncodeJSON(const T& value) {
  Json j = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Decodes `data` into T; any parse or type error becomes an Invalid error value.
// Text nested past kMaxJSONDepth is refused before any value is built: payloads carry
// embedded JSON that is copied and written again later.
template <typename T>
Result<T> DecodeJSON(std::string_view data) {
  if (!JSONDepthWithin(data)) return Fail(Code::kInvalid, std::string("decode JSON: ").append(kJSONTooDeep));
  try {
    Json j = Json::parse(data.begin(), data.end());
    return j.get<T>();
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("decode JSON: ") + e.what());
  }
}

// JSON-encodes `value` and publishes it; returns the encoding or publish error
// unchanged and publishes nothing when encoding fails.
template <typename T>
Status PublishJSON(MessageBus& bus, std::string_view subject, const T& value) {
  std::string data;
  try {
    data = EncodeJSON(value);
  } catch (const std::exception& e) {
    return Fail(Code::kInvalid, std::string("encode JSON: ") + e.what());
  }
  return bus.Publish(subject, data);
}

// ---- helpers for hand-written to_json / from_json ----

// True for the values an "omitted when empty" rule leaves out: "", 0, false, an
// empty list or map, an absent optional.
inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
template <typename T>
  requires std::is_arithmetic_v<T>
bool IsEmptyValue(T v) { return v == T{}; }
template <typename T>
bool IsEmptyValue(const std::vector<T>& v) { return v.empty(); }
template <typename K, typename V>
bool IsEmptyValue(const std::map<K, V>& v) { return v.empty(); }
template <typename T>
bool IsEmptyValue(const std::optional<T>& v) { return !v.has_value(); }

template <typename T>
void PutOmitEmpty(Json& j, const char* key, const T& value) {
  if (!IsEmptyValue(value)) j[key] = value;
}

// A list that was never set encodes as null, an empty one as [].
template <typename T>
void PutNullableList(Json& j, const char* key, const std::optional<std::vector<T>>& value) {
  if (value) j[key] = *value; else j[key] = nullptr;
}

template <typename T>
void GetIfPresent(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

inline void PutTime(Json& j, const char* key, const Time& t) { j[key] = FormatRFC3339(t); }
inline void GetTime(const Json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) throw std::invalid_argument(t.error().message());
  out = *t;
}

}  // namespace lantix::bus

// Times (lantix::Time) and optionals travel as RFC 3339 text / null.
namespace nlohmann {
template <>
struct adl_serializer<lantix::Time> {
  static void to_json(ordered_json& j, const lantix::Time& t) { j = lantix::FormatRFC3339(t); }
  static void to_json(json& j, const lantix::Time& t) { j = lantix::FormatRFC3339(t); }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, lantix::Time& t) {
    auto r = lantix::ParseRFC3339(j.template get<std::string>());
    if (!r) throw std::invalid_argument(r.error().message());
    t = *r;
  }
};
template <>
struct adl_serializer<lantix::FlexProcessID> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const lantix::FlexProcessID& p) { j = p.value; }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, lantix::FlexProcessID& p) {
    if (j.is_string()) {
      p.value = j.template get<std::string>();
    } else if (j.is_number_unsigned() || j.is_number_integer()) {
      p.value = j.dump();
    } else if (j.is_number_float()) {
      double d = j.template get<double>();
      // Out of range (or NaN) is refused before the cast, which would be undefined.
      if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d))
        throw std::invalid_argument("process ID must be a whole number");
      p.value = std::to_string(static_cast<long long>(d));
    } else if (j.is_null()) {
      p.value.clear();
    } else {
      throw std::invalid_argument("process ID must be text or a number");
    }
  }
};
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& v) {
    if (v) j = *v; else j = nullptr;
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, std::optional<T>& v) {
    if (j.is_null()) v.reset(); else v = j.template get<T>();
  }
};
}  // namespace nlohmann
