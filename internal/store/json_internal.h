// Private helpers of the record codecs; included only by this package's .cpp files.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "internal/bus/json.h"

namespace lantix::store::detail {

using Json = nlohmann::ordered_json;
using bus::GetIfPresent;
using bus::PutOmitEmpty;

// Reads `key` into `out` when it is present and not null; any other value of the
// wrong type throws, which DecodeJSON turns into an Invalid error.
template <typename T>
void Get(const Json& j, const char* key, T& out) {
  GetIfPresent(j, key, out);
}

// A free JSON object held as nlohmann::json (sorted keys) written into an ordered
// document; null stays null.
inline Json ToOrdered(const nlohmann::json& v) { return Json(v); }
// Reads a free JSON object member; null reads as null, any other kind is refused.
inline void GetObject(const Json& j, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_object() && !it->is_null()) {
    throw std::invalid_argument(std::string(key) + " must be a JSON object");
  }
  out = nlohmann::json(*it);
}

}  // namespace lantix::store::detail
