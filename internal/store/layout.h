// Saved topology layouts (positions of devices in a view).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_value.h"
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
  // The free-form positions document ({"positions": {device ID: {"x", "y"}}}) as a
  // value, for one made in memory (a drawing export's positions); null otherwise.
  JSONValue LayoutData;
  // The document as JSON text: what a read of the store fills ("" when the read
  // carries none), and what a write keeps when given (else LayoutData). It stays text
  // from the caller's body to the answer, never built as a value.
  std::string LayoutDataText;
  Time CreatedAt{};
  Time UpdatedAt{};
};

void to_json(nlohmann::ordered_json& j, const TopologyLayout& v);
void from_json(const nlohmann::ordered_json& j, TopologyLayout& v);

// The one scope ID of the whole workspace.
inline constexpr std::string_view WorkspaceScopeID = "00000000-0000-0000-0000-000000000001";

// Saved layouts, their trash, the shared defaults of each scope and of the workspace,
// and each user's chosen layout per scope.
class LayoutStore {
 public:
  virtual ~LayoutStore() = default;
  // Fills ID, CreatedAt and UpdatedAt. A live layout of the same owner, scope and name
  // is a duplicate (SQLSTATE 23505).
  virtual Status CreateLayout(const Context& ctx, TopologyLayout& layout) = 0;
  // Trashed layouts included; NotFound when absent.
  virtual Result<TopologyLayout> GetLayout(const Context& ctx, const std::string& id) = 0;
  // The live layouts of the scope (and of the scopes it contains or, for an instance,
  // of those above it) that the user owns or that are shared; without the document.
  virtual Result<std::vector<TopologyLayout>> ListLayoutsByScope(const Context& ctx, const std::string& scope_type,
                                                                 const std::string& scope_id,
                                                                 const std::string& user_id) = 0;
  // Replaces name, description, flag and document of a live layout; a layout made
  // private loses its default marks (IsDefault cleared). NotFound for a trashed one.
  virtual Status UpdateLayout(const Context& ctx, TopologyLayout& layout) = 0;
  // Moves a live layout to the trash and drops its default marks.
  virtual Status DeleteLayout(const Context& ctx, const std::string& id) = 0;
  // The user's trashed layouts, or every owner's with `all_owners`; latest first.
  virtual Result<std::vector<TopologyLayout>> ListDeletedLayouts(const Context& ctx, const std::string& user_id,
                                                                 bool all_owners) = 0;
  // Takes a layout out of the trash, renamed "<name> (restored <id>)" when its name
  // was taken meanwhile.
  virtual Status RestoreLayout(const Context& ctx, const std::string& id) = 0;
  virtual Status SetScopeDefaultLayout(const Context& ctx, const std::string& scope_type,
                                       const std::string& scope_id, const std::string& layout_id) = 0;
  // The layout to show: the user's choice or a shared default, nearest scope first;
  // absent when none applies.
  virtual Result<std::optional<TopologyLayout>> GetActiveLayout(const Context& ctx, const std::string& user_id,
                                                                const std::string& scope_type,
                                                                const std::string& scope_id) = 0;
  virtual Status SetActiveLayout(const Context& ctx, const std::string& user_id, const std::string& scope_id,
                                 const std::string& layout_id) = 0;
};

}  // namespace lantix::store
