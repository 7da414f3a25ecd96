/*
 * Converts saved layouts to and from JSON and recognises the refusal of an oversized document.
 * Both directions carry the document through LayoutData; LayoutDataText is neither written nor
 * read here.
 */
#include "internal/store/layout.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const TopologyLayout& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["scope_type"] = v.ScopeType;
  j["scope_id"] = v.ScopeID;
  j["owner_id"] = v.OwnerID;
  PutOmitEmpty(j, "owner_username", v.OwnerUsername);
  j["name"] = v.Name;
  PutOmitEmpty(j, "description", v.Description);
  j["is_public"] = v.IsPublic;
  j["is_default"] = v.IsDefault;
  PutOmitEmpty(j, "deleted_at", v.DeletedAt);
  j["layout_data"] = detail::ToOrdered(v.LayoutData);
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

// A key that is missing or null leaves its field as it was, so defaults survive a partial body.
void from_json(const Json& j, TopologyLayout& v) {
  Get(j, "id", v.ID);
  Get(j, "scope_type", v.ScopeType);
  Get(j, "scope_id", v.ScopeID);
  Get(j, "owner_id", v.OwnerID);
  Get(j, "owner_username", v.OwnerUsername);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "is_public", v.IsPublic);
  Get(j, "is_default", v.IsDefault);
  Get(j, "deleted_at", v.DeletedAt);
  // Unlike the other keys, an explicit null overwrites the field; an array or a string throws.
  detail::GetObject(j, "layout_data", v.LayoutData);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

// Other refusals share kInvalid, so the message decides; a substring match still holds when text
// is put around it.
bool IsLayoutDataTooLarge(const Error& err) {
  return err.code() == Code::kInvalid && err.message().find(kLayoutDataTooLarge) != std::string::npos;
}

}  // namespace lantix::store
