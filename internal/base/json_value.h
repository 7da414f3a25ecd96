// A JSON value that a record can hold by value while its header includes only the
// JSON library's forward declarations. The value lives in place (no allocation);
// reach it with * or ->, or pass the holder where a `const nlohmann::json&` is taken.
// Code that reads or builds the value includes <nlohmann/json.hpp> itself.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <new>
#include <nlohmann/json_fwd.hpp>

namespace lantix {

class JSONValue {
 public:
  JSONValue() noexcept;  // null
  JSONValue(std::nullptr_t) noexcept : JSONValue() {}
  explicit JSONValue(const nlohmann::json& value);
  explicit JSONValue(nlohmann::json&& value) noexcept;
  static JSONValue Object();  // an empty object
  JSONValue(const JSONValue& other);
  JSONValue(JSONValue&& other) noexcept;
  JSONValue& operator=(const JSONValue& other);
  JSONValue& operator=(JSONValue&& other) noexcept;
  JSONValue& operator=(const nlohmann::json& value);
  JSONValue& operator=(nlohmann::json&& value) noexcept;
  JSONValue& operator=(std::nullptr_t) noexcept;
  // From an ordered value: the same members, kept in the unordered type's key order.
  explicit JSONValue(const nlohmann::ordered_json& value);
  JSONValue& operator=(const nlohmann::ordered_json& value);
  ~JSONValue();

  nlohmann::json& operator*() noexcept { return *ptr(); }
  const nlohmann::json& operator*() const noexcept { return *ptr(); }
  nlohmann::json* operator->() noexcept { return ptr(); }
  const nlohmann::json* operator->() const noexcept { return ptr(); }
  operator nlohmann::json&() & noexcept { return *ptr(); }
  operator const nlohmann::json&() const& noexcept { return *ptr(); }

  friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;
  friend bool operator==(const JSONValue& a, const nlohmann::json& b) noexcept;

 private:
  nlohmann::json* ptr() noexcept { return std::launder(reinterpret_cast<nlohmann::json*>(storage_)); }
  const nlohmann::json* ptr() const noexcept {
    return std::launder(reinterpret_cast<const nlohmann::json*>(storage_));
  }

  // The size and alignment of nlohmann::json (a one-byte type tag and an 8-byte
  // union); json_value.cpp checks them.
  static constexpr std::size_t kSize = 16;
  static constexpr std::size_t kAlign = 8;
  alignas(kAlign) std::byte storage_[kSize];
};

// Writes the compact JSON text (as test failure messages show it).
std::ostream& operator<<(std::ostream& os, const JSONValue& v);

// Let nlohmann's conversions treat the holder as the value it holds.
void to_json(nlohmann::json& j, const JSONValue& v);
void to_json(nlohmann::ordered_json& j, const JSONValue& v);
void from_json(const nlohmann::json& j, JSONValue& v);
void from_json(const nlohmann::ordered_json& j, JSONValue& v);

}  // namespace lantix
