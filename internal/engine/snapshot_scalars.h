// Scalar readers shared by the snapshot intake's header reader and the full on-demand
// decode, so that both read a field the way the bus decoder does.
#pragma once

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/flex_process_id.h"

namespace lantix::engine::snapshot_scalars {

namespace od = simdjson::ondemand;

inline bool isNull(od::value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

// A process ID: text as it stands, or a number that is whole, written in decimal;
// null leaves it empty. False for anything else (the bus decoder then gives the verdict).
inline bool readProcessID(od::value v, FlexProcessID& out) {
  out.value.clear();
  if (isNull(v)) return true;
  od::json_type type;
  if (v.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.value.assign(s);
    return true;
  }
  if (type != od::json_type::number) return false;
  od::number_type kind;
  if (v.get_number_type().get(kind)) return false;
  if (kind == od::number_type::unsigned_integer) {
    uint64_t u = 0;
    if (v.get_uint64().get(u)) return false;
    out.value = std::to_string(u);
    return true;
  }
  if (kind == od::number_type::signed_integer) {
    int64_t i = 0;
    if (v.get_int64().get(i)) return false;
    out.value = std::to_string(i);
    return true;
  }
  if (kind != od::number_type::floating_point_number) return false;
  double d = 0;
  if (v.get_double().get(d)) return false;
  // Only what converts to a whole 64-bit number.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return false;
  const auto whole = static_cast<long long>(d);
  if (d != static_cast<double>(whole)) return false;
  out.value = std::to_string(whole);
  return true;
}

}  // namespace lantix::engine::snapshot_scalars
