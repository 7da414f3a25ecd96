// FlexProcessID: a routing process ID as the bus and configuration files carry it.
// Readers accept text ("1", "core") or a number (1); it is written as text.
#pragma once

#include <string>
#include <utility>

namespace lantix {

struct FlexProcessID {
  std::string value;

  FlexProcessID() = default;
  FlexProcessID(std::string v) : value(std::move(v)) {}  // NOLINT: implicit by design
  FlexProcessID(const char* v) : value(v) {}             // NOLINT

  const std::string& String() const { return value; }
  bool empty() const { return value.empty(); }
  friend bool operator==(const FlexProcessID&, const FlexProcessID&) = default;
};

}  // namespace lantix
