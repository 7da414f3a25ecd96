// Saved topology layouts (positions of devices in a view).
#pragma once

#include <cstdint>
#include <functional>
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

// The most bytes a saved document's text may take as the database keeps it (jsonb
// prints a number in full: "1e308" is kept as 309 digits): what one request may carry,
// so that whatever a write reports saved can be read back whole.
inline constexpr int64_t kMaxLayoutDataText = int64_t{20} << 20;
// The refusal of a write whose document's stored text passes kMaxLayoutDataText
// (Code::kInvalid; IsLayoutDataTooLarge tells it from other refusals).
inline constexpr std::string_view kLayoutDataTooLarge = "layout_data: the document as stored passes the limit";
bool IsLayoutDataTooLarge(const Error& err);

// The one scope ID of the whole workspace.
inline constexpr std::string_view WorkspaceScopeID = "00000000-0000-0000-0000-000000000001";

// Saved layouts, their trash, the shared defaults of each scope and of the workspace,
// and each user's chosen layout per scope.
class LayoutStore {
 public:
  virtual ~LayoutStore() = default;
  // Fills ID, CreatedAt and UpdatedAt. A live layout of the same owner, scope and name
  // is a duplicate (SQLSTATE 23505). A document whose text as stored passes
  // kMaxLayoutDataText is refused (kLayoutDataTooLarge), measured by the statement
  // that writes it.
  virtual Status CreateLayout(const Context& ctx, TopologyLayout& layout) = 0;
  // Trashed layouts included; NotFound when absent.
  virtual Result<TopologyLayout> GetLayout(const Context& ctx, const std::string& id) = 0;
  // The live layouts of the scope (and of the scopes it contains or, for an instance,
  // of those above it) that the user owns or that are shared; without the document.
  virtual Result<std::vector<TopologyLayout>> ListLayoutsByScope(const Context& ctx, const std::string& scope_type,
                                                                 const std::string& scope_id,
                                                                 const std::string& user_id) = 0;
  // Replaces name, description, flag and document of a live layout; a layout made
  // private loses its default marks (IsDefault cleared). NotFound for a trashed one;
  // a document past kMaxLayoutDataText as CreateLayout refuses it.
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

  // GetLayout and GetActiveLayout without the document (LayoutDataText empty), for a
  // reader that takes the document through ReadLayoutData.
  virtual Result<TopologyLayout> GetLayoutHead(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::optional<TopologyLayout>> GetActiveLayoutHead(const Context& ctx, const std::string& user_id,
                                                                    const std::string& scope_type,
                                                                    const std::string& scope_id) = 0;
  // Hands the stored document's JSON text to `take` in pieces, in order, as they are
  // read (a piece holds at most kLayoutDataPiece bytes, and may end inside a character
  // that the next one completes), so that what a reader holds does not grow with the
  // document. NotFound when the layout is gone; `take`
  // answering false ends the read (Canceled).
  static constexpr int64_t kLayoutDataPiece = int64_t{1} << 19;
  virtual Status ReadLayoutData(const Context& ctx, const std::string& id,
                                const std::function<bool(std::string_view)>& take) = 0;
};

}  // namespace lantix::store
