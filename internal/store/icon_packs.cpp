/*
 * Turns an icon pack or a single icon into a JSON object whose keys keep the order of assignment.
 */
#include "internal/store/icon_packs.h"

#include "internal/store/json_internal.h"

namespace lantix::store {

using detail::Json;
using detail::PutOmitEmpty;

void to_json(Json& j, const IconPack& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["builtin"] = v.Builtin;
  PutOmitEmpty(j, "brand_color", v.BrandColor);
  if (v.CreatedBy) j["created_by"] = *v.CreatedBy;
  j["created_at"] = v.CreatedAt;
  // A zero count is left out, so a missing key means either an empty pack or a count that was
  // never filled in.
  if (v.IconCount != 0) j["icon_count"] = v.IconCount;
}

void to_json(Json& j, const IconPackIcon& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["pack_id"] = v.PackID;
  j["name"] = v.Name;
  if (v.DeviceType) j["device_type"] = *v.DeviceType;
  PutOmitEmpty(j, "svg_data", v.SVGData);
  j["width"] = v.Width;
  j["height"] = v.Height;
}

}  // namespace lantix::store
