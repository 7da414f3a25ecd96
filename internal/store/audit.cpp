/*
 * Converts audit log entries to and from JSON, with both directions using the same keys so that
 * written entries can be read back.
 */
#include "internal/store/audit.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const AuditLog& v) {
  j = Json::object();
  j["id"] = v.ID;
  PutOmitEmpty(j, "user_id", v.UserID);
  j["username"] = v.Username;
  j["action"] = v.Action;
  j["entity_type"] = v.EntityType;
  PutOmitEmpty(j, "entity_id", v.EntityID);
  // Null and an empty object both drop the key, so an entry whose detail is {} reads the same as
  // one without detail.
  if (!v.Detail->is_null() && !v.Detail->empty()) j["detail"] = detail::ToOrdered(v.Detail);
  PutOmitEmpty(j, "ip_address", v.IPAddress);
  j["created_at"] = v.CreatedAt;
}

void from_json(const Json& j, AuditLog& v) {
  Get(j, "id", v.ID);
  Get(j, "user_id", v.UserID);
  Get(j, "username", v.Username);
  Get(j, "action", v.Action);
  Get(j, "entity_type", v.EntityType);
  Get(j, "entity_id", v.EntityID);
  detail::GetObject(j, "detail", v.Detail);
  Get(j, "ip_address", v.IPAddress);
  Get(j, "created_at", v.CreatedAt);
}

}  // namespace lantix::store
