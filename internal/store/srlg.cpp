/*
 * Converts link groups and their membership records to and from JSON. The form with members builds
 * on the plain group's conversion, so a key added there appears in both.
 */
#include "internal/store/srlg.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Get;
using detail::Json;

void to_json(Json& j, const SRLG& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["network_id"] = v.NetworkID;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["member_count"] = v.MemberCount;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, SRLG& v) {
  Get(j, "id", v.ID);
  Get(j, "network_id", v.NetworkID);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "member_count", v.MemberCount);
  Get(j, "created_at", v.CreatedAt);
  Get(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const SRLGWithMembers& v) {
  // The cast picks the base overload; without it this function would call itself endlessly. It has
  // to run first, since it resets j and would discard member_link_ids.
  to_json(j, static_cast<const SRLG&>(v));
  j["member_link_ids"] = v.MemberLinkIDs;
}

void from_json(const Json& j, SRLGWithMembers& v) {
  // The cast prevents self-recursion here too. member_count is read as sent, not derived from the
  // list.
  from_json(j, static_cast<SRLG&>(v));
  Get(j, "member_link_ids", v.MemberLinkIDs);
}

void to_json(Json& j, const SRLGMember& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["srlg_id"] = v.SRLGID;
  j["link_id"] = v.LinkID;
}

void from_json(const Json& j, SRLGMember& v) {
  Get(j, "id", v.ID);
  Get(j, "srlg_id", v.SRLGID);
  Get(j, "link_id", v.LinkID);
}

}  // namespace lantix::store
