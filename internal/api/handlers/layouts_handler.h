// The layouts-and-icons group: saved layouts of the drawing and the icon packs.
// Sources: layouts.cpp, icon_packs_admin.cpp.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/api/handlers/context.h"

namespace lantix::store {
class LayoutStore;
class IconPackStore;
class Store;
}  // namespace lantix::store

namespace lantix::api::handlers {

class LayoutsHandler : public GroupBase {
 public:
  // `tx` runs the stencil import's two writes in one transaction.
  LayoutsHandler(HandlerContext& hc, store::LayoutStore& layouts, store::IconPackStore& icon_packs, store::Store& tx)
      : GroupBase(hc), layouts_(layouts), icon_packs_(icon_packs), tx_(tx) {}

  // Binds every endpoint of the group to its name in the route table.
  void Bind(httpd::Bindings& b);

  void ListLayouts(Request& req, Response& res);
  void CreateLayout(Request& req, Response& res);
  void ListDeletedLayouts(Request& req, Response& res);
  void GetActiveLayout(Request& req, Response& res);
  void GetLayout(Request& req, Response& res);
  void UpdateLayout(Request& req, Response& res);
  void DeleteLayout(Request& req, Response& res);
  void RestoreLayout(Request& req, Response& res);
  void ActivateLayout(Request& req, Response& res);
  void SetDefaultLayout(Request& req, Response& res);
  void ListIconPacks(Request& req, Response& res);
  void ListIconPackIcons(Request& req, Response& res);
  void GetIconSVG(Request& req, Response& res);
  void GetIconPNG(Request& req, Response& res);
  void GetBuiltinIconPNG(Request& req, Response& res);
  void ImportIconPack(Request& req, Response& res);
  void UpdateIconPackIcon(Request& req, Response& res);
  void DuplicateIconPackIcon(Request& req, Response& res);
  void DeleteIconPack(Request& req, Response& res);

  // What each endpoint reads and answers (beside its handler).
  static const Endpoint kListLayouts, kCreateLayout, kGetLayout, kUpdateLayout, kDeleteLayout, kListDeletedLayouts, kRestoreLayout, kGetActiveLayout, kActivateLayout, kSetDefaultLayout, kListIconPacks, kListIconPackIcons, kGetIconSVG, kGetIconPNG, kGetBuiltinIconPNG, kImportIconPack, kUpdateIconPackIcon, kDuplicateIconPackIcon, kDeleteIconPack;

  // "<name> (copy)", then "(copy 2)", ... for a name not in `taken` (at most 80 characters of the name).
  static std::string uniqueCopyName(std::string_view name, const std::set<std::string>& taken);

 private:
  store::LayoutStore& layouts_;
  store::IconPackStore& icon_packs_;
  store::Store& tx_;
};

// The process-wide cache of built-in icon PNGs, keyed by pack as written, "/", device
// type, "/", colour: a store into a full cache (512 entries) is dropped.
std::optional<std::string> builtinIconPNGLoad(const std::string& key);
void builtinIconPNGStore(const std::string& key, const std::string& png);

// The device type a stencil master's name suggests, or none.
std::optional<std::string> guessDeviceType(std::string_view master_name);

}  // namespace lantix::api::handlers
