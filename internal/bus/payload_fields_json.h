// The JSON encoder and the strict decoder of the event and BGP families, driven by a
// record's field description (payload_fields.h). For the payload families' .cpp files;
// everyone else goes through to_json / from_json.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/bus/json.h"
#include "internal/bus/payload_fields.h"
#include "internal/bus/payloads_events.h"

namespace lantix::bus {

namespace fields {

template <typename M>
bool IsEmptyField(const M& m) {
  if constexpr (std::is_same_v<M, Json>) {
    return m.is_null();  // embedded JSON
  } else {
    return IsEmptyValue(m);
  }
}

template <typename M>
const std::vector<std::uint8_t>& BytesOf(const M& m) {
  if constexpr (std::is_same_v<M, std::optional<std::vector<std::uint8_t>>>) {
    return *m;
  } else {
    return m;
  }
}

template <typename T, typename F>
void PutField(Json& j, const T& v, const F& f) {
  const auto& m = v.*(f.member);
  const char* key = f.key.data();
  if constexpr (F::rule == Rule::kAlways) {
    j[key] = m;
  } else if constexpr (F::rule == Rule::kOmitEmpty) {
    if (!IsEmptyField(m) || (f.written_anyway != nullptr && f.written_anyway(v))) j[key] = m;
  } else if constexpr (F::rule == Rule::kBase64) {
    j[key] = EncodeBase64(m);
  } else {
    static_assert(F::rule == Rule::kBase64OmitEmpty);
    if (!IsEmptyField(m)) j[key] = EncodeBase64(BytesOf(m));
  }
}

}  // namespace fields

// Writes every field of `v` its rule keeps, in the described order, as one object.
template <fields::IsDescribed T>
void EncodeFields(Json& j, const T& v) {
  j = Json::object();
  fields::ForEach<T>([&](const auto& f) { fields::PutField(j, v, f); });
}

namespace strict {

// Base64 text into bytes; null is no bytes (or, into an optional, absent).
void ReadBase64Value(const Json& v, std::vector<std::uint8_t>& out);
void ReadBase64(const Json& j, const char* key, std::vector<std::uint8_t>& out);
void ReadBase64(const Json& j, const char* key, std::optional<std::vector<std::uint8_t>>& out);

// Reads every described field of `v` from the object `j` by the strict rules of
// payloads_events.h: types and ranges strict, a missing key or null the zero value.
template <fields::IsDescribed T>
void ReadFields(const Json& j, T& v) {
  ExpectObject(j);
  fields::ForEach<T>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::rule == fields::Rule::kBase64 || F::rule == fields::Rule::kBase64OmitEmpty) {
      ReadBase64(j, f.key.data(), v.*(f.member));
    } else {
      Read(j, f.key.data(), v.*(f.member));
    }
  });
}

}  // namespace strict

// The pair of functions nlohmann's conversions find for a record of the event and BGP
// families, both driven by its description.
#define LANTIX_STRICT_FIELDS_JSON(T)                        \
  void to_json(Json& j, const T& v) { EncodeFields(j, v); } \
  void from_json(const Json& j, T& v) { strict::ReadFields(j, v); }

}  // namespace lantix::bus
