// Saved topology layouts (positions of devices in a view).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct TopologyLayout {
  std::string ID;
  std::string ScopeType;
  std::string ScopeID;
  std::string OwnerID;
  std::string OwnerUsername;
  std::string Name;
  std::string Description;
  bool IsPublic = false;
  bool IsDefault = false;
  std::optional<Time> DeletedAt;
  // The free-form positions document ({"positions": {device ID: {"x", "y"}}}); null
  // when not loaded.
  nlohmann::json LayoutData;
  Time CreatedAt{};
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const TopologyLayout& v);
void from_json(const nlohmann::ordered_json& j, TopologyLayout& v);

// Store contract domain interface: saved layouts and their defaults. Operations take the
// request context first and return a Result; the operations arrive with the persistence
// code that implements them.
class LayoutStore {
 public:
  virtual ~LayoutStore() = default;
};

}  // namespace lantix::store
