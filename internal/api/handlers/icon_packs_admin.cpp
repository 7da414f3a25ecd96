// Icon packs: lists, the SVG of an icon (sanitised, served so that a browser can
// neither run nor sniff it), its PNG rendering (shared, bounded, cached), device-type
// assignment, duplication and deletion.
#include "internal/api/handlers/admin_common.h"
#include "internal/api/handlers/layouts_handler.h"
#include "internal/iconrender/iconrender.h"
#include "internal/store/errors.h"
#include "internal/store/icon_packs.h"

namespace lantix::api::handlers {

using admin::Got;

namespace {

constexpr int kIconPNGWidth = 256;

json ToJSON(const auto& rec) {
  json j;
  to_json(j, rec);
  return j;
}

// The document is served on the API's own origin: nothing in it may run, load or be
// reinterpreted, and it is not kept by shared caches.
void SetIconHeaders(Response& res, std::string_view type) {
  res.status = 200;
  res.headers.Set("Content-Type", std::string(type));
  res.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Cache-Control", "private, max-age=86400");
}

}  // namespace

std::string LayoutsHandler::uniqueCopyName(std::string_view name, const std::set<std::string>& taken) {
  std::string base(name);
  if (admin::CharCount(base) > 80) {
    size_t chars = 0, i = 0;
    for (; i < base.size(); ++i) {
      if ((static_cast<unsigned char>(base[i]) & 0xC0) != 0x80) {
        if (chars == 80) break;
        ++chars;
      }
    }
    base.resize(i);
    while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.pop_back();
    size_t start = 0;
    while (start < base.size() && std::isspace(static_cast<unsigned char>(base[start]))) ++start;
    base.erase(0, start);
  }
  std::string candidate = base + " (copy)";
  for (int n = 2; taken.count(candidate); ++n) candidate = base + " (copy " + std::to_string(n) + ")";
  return candidate;
}

void LayoutsHandler::ListIconPacks(Request& req, Response& res) {
  auto list = icon_packs_.ListIconPacks(req.ctx);
  if (!list) return writeInternalError(res, list.error(), "list icon packs");
  json arr = json::array();
  for (const auto& p : *list) arr.push_back(ToJSON(p));
  writeJSON(res, 200, arr);
}

void LayoutsHandler::ListIconPackIcons(Request& req, Response& res) {
  auto list = icon_packs_.ListIconPackIcons(req.ctx, req.Param("packID"));
  if (!list) return writeInternalError(res, list.error(), "list icon pack icons");
  json arr = json::array();
  for (const auto& i : *list) arr.push_back(ToJSON(i));
  writeJSON(res, 200, arr);
}

void LayoutsHandler::GetIconSVG(Request& req, Response& res) {
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, req.Param("iconID"));
  if (!icon) return writeError(res, 404, "icon not found");
  // Stored icons are sanitised on the way in; rows from elsewhere (a restore) are
  // sanitised again on the way out.
  auto clean = iconrender::SanitizeSVG(icon->SVGData);
  if (!clean) return writeError(res, 422, "stored icon is not a usable SVG document");
  SetIconHeaders(res, "image/svg+xml");
  res.body = iconrender::EnsureSVGDimensions(*clean);
}

void LayoutsHandler::GetIconPNG(Request& req, Response& res) {
  const std::string id = req.Param("iconID");
  if (auto cached = opts_.icon_renderer->Cached(id)) {
    SetIconHeaders(res, "image/png");
    res.body = std::move(*cached);
    return;
  }
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, id);
  if (!icon) return writeError(res, 404, "icon not found");
  Result<std::string> png = Fail(Code::kInvalid, "icon is not a usable SVG document");
  if (auto clean = iconrender::SanitizeSVG(icon->SVGData)) {
    png = opts_.icon_renderer->Render(req.ctx, id, iconrender::EnsureSVGDimensions(*clean), kIconPNGWidth);
  }
  SetIconHeaders(res, "image/png");
  if (!png) {
    log_.Warn("icon png render failed; serving fallback", {logging::Err(png.error()), logging::String("icon_id", id)});
    res.body = iconrender::FallbackPNG();
    return;
  }
  res.body = std::move(*png);
}

void LayoutsHandler::UpdateIconPackIcon(Request& req, Response& res) {
  json body;
  if (!decodeBody(req, res, &body, true)) return;
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, req.Param("iconID"));
  if (!icon) return writeError(res, 404, "icon not found");
  std::string type;
  Got g = admin::GetText(body, "device_type", type);
  if (g == Got::kBad) return admin::WriteBadType(res, "device_type", "string or null");
  if (admin::CharCount(type) > 50) return writeError(res, 400, "device_type exceeds maximum length (50 chars)");
  icon->DeviceType = g == Got::kValue ? std::optional<std::string>(type) : std::nullopt;
  if (auto st = icon_packs_.UpdateIconPackIcon(req.ctx, *icon); !st)
    return writeInternalError(res, st.error(), "update icon pack icon");
  icon->SVGData.clear();
  writeJSON(res, 200, ToJSON(*icon));
}

void LayoutsHandler::DuplicateIconPackIcon(Request& req, Response& res) {
  auto icon = icon_packs_.GetIconPackIcon(req.ctx, req.Param("iconID"));
  if (!icon) return writeError(res, 404, "icon not found");
  auto siblings = icon_packs_.ListIconPackIcons(req.ctx, icon->PackID);
  if (!siblings) return writeInternalError(res, siblings.error(), "list icon pack icons");
  std::set<std::string> taken;
  for (const auto& s : *siblings) taken.insert(s.Name);
  auto clean = iconrender::SanitizeSVG(icon->SVGData);
  if (!clean) return writeError(res, 422, "stored icon is not a usable SVG document");
  store::IconPackIcon copy;
  copy.PackID = icon->PackID;
  copy.Name = uniqueCopyName(icon->Name, taken);
  copy.SVGData = std::move(*clean);
  copy.Width = icon->Width;
  copy.Height = icon->Height;
  std::vector<store::IconPackIcon> batch{copy};
  if (auto st = icon_packs_.CreateIconPackIconsBatch(req.ctx, batch); !st)
    return writeInternalError(res, st.error(), "duplicate icon pack icon");
  copy = batch.front();
  audit(req, "create", "icon_pack_icon", copy.ID, json{{"duplicated_from", icon->ID}});
  copy.SVGData.clear();
  writeJSON(res, 201, ToJSON(copy));
}

void LayoutsHandler::DeleteIconPack(Request& req, Response& res) {
  const std::string id = req.Param("packID");
  auto icons = icon_packs_.ListIconPackIcons(req.ctx, id);
  if (auto st = icon_packs_.DeleteIconPack(req.ctx, id); !st) {
    if (st.error().message().find("builtin") != std::string::npos)
      return writeError(res, 403, "cannot delete builtin icon pack");
    if (store::IsNotFound(st.error())) return writeError(res, 404, "icon pack not found");
    return writeInternalError(res, st.error(), "delete icon pack");
  }
  if (icons) {
    for (const auto& i : *icons) opts_.icon_renderer->Forget(i.ID);
  }
  audit(req, "delete", "icon_pack", id);
  res.status = 204;
}

}  // namespace lantix::api::handlers
