/*
 * Builds, assigns and destroys a nlohmann::json inside the raw bytes of JSONValue, here where the
 * full type is known. Each constructor creates the value with placement new, assignments work on
 * that live value through ptr(), and the destructor ends it.
 */
#include "internal/base/json_value.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

namespace lantix {

// The header fixes the storage from a forward declaration, so a library build with another layout
// must stop here instead of writing past storage_.
static_assert(sizeof(nlohmann::json) == 16 && alignof(nlohmann::json) <= 8,
              "JSONValue's in-place storage no longer fits nlohmann::json");

JSONValue::JSONValue() noexcept { new (storage_) nlohmann::json(); }
JSONValue::JSONValue(const nlohmann::json& value) { new (storage_) nlohmann::json(value); }
JSONValue::JSONValue(nlohmann::json&& value) noexcept {
  new (storage_) nlohmann::json(std::move(value));
}
JSONValue JSONValue::Object() { return JSONValue(nlohmann::json::object()); }
JSONValue::JSONValue(const JSONValue& other) { new (storage_) nlohmann::json(*other); }
JSONValue::JSONValue(JSONValue&& other) noexcept {
  // The source is left holding a null value that is still alive, so its destructor remains valid.
  new (storage_) nlohmann::json(std::move(*other));
}
JSONValue& JSONValue::operator=(const JSONValue& other) {
  if (this != &other) *ptr() = *other;
  return *this;
}
JSONValue& JSONValue::operator=(JSONValue&& other) noexcept {
  if (this != &other) *ptr() = std::move(*other);
  return *this;
}
JSONValue& JSONValue::operator=(const nlohmann::json& value) {
  // `value` may be the held value itself, reached through operator*.
  if (ptr() != &value) *ptr() = value;
  return *this;
}
JSONValue& JSONValue::operator=(nlohmann::json&& value) noexcept {
  *ptr() = std::move(value);
  return *this;
}
JSONValue::JSONValue(const nlohmann::ordered_json& value) {
  new (storage_) nlohmann::json(value);
}
JSONValue& JSONValue::operator=(const nlohmann::ordered_json& value) {
  *ptr() = nlohmann::json(value);
  return *this;
}
JSONValue& JSONValue::operator=(std::nullptr_t) noexcept {
  *ptr() = nullptr;
  return *this;
}
// storage_ is plain bytes, so nothing else would run the value's destructor.
JSONValue::~JSONValue() { ptr()->~basic_json(); }

bool operator==(const JSONValue& a, const JSONValue& b) noexcept { return *a == *b; }
bool operator==(const JSONValue& a, const nlohmann::json& b) noexcept { return *a == b; }

std::ostream& operator<<(std::ostream& os, const JSONValue& v) { return os << *v; }

void to_json(nlohmann::json& j, const JSONValue& v) { j = *v; }
void to_json(nlohmann::ordered_json& j, const JSONValue& v) { j = nlohmann::ordered_json(*v); }
void from_json(const nlohmann::json& j, JSONValue& v) { v = j; }
void from_json(const nlohmann::ordered_json& j, JSONValue& v) { v = nlohmann::json(j); }

}  // namespace lantix
