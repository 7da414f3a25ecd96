// Imported sets of device icons: packs and their SVG icons.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace lantix::store {

struct IconPack {
  std::string ID;
  std::string Name;
  bool Builtin = false;
  std::string BrandColor;
  std::optional<std::string> CreatedBy;
  Time CreatedAt{};
  int64_t IconCount = 0;
};

struct IconPackIcon {
  std::string ID;
  std::string PackID;
  std::string Name;
  std::optional<std::string> DeviceType;
  std::string SVGData;  // empty when not loaded
  float Width = 0;
  float Height = 0;
};

void to_json(nlohmann::ordered_json& j, const IconPack& v);
void to_json(nlohmann::ordered_json& j, const IconPackIcon& v);

class IconPackStore {
 public:
  virtual ~IconPackStore() = default;
  // By name, each with its icon count.
  virtual Result<std::vector<IconPack>> ListIconPacks(const Context& ctx) = 0;
  virtual Result<IconPack> GetIconPack(const Context& ctx, const std::string& id) = 0;
  // Fills ID and CreatedAt.
  virtual Status CreateIconPack(const Context& ctx, IconPack& pack) = 0;
  // Refuses a built-in pack with "cannot delete builtin icon pack"; NotFound when absent.
  virtual Status DeleteIconPack(const Context& ctx, const std::string& id) = 0;
  // By name, without SVG data.
  virtual Result<std::vector<IconPackIcon>> ListIconPackIcons(const Context& ctx, const std::string& pack_id) = 0;
  virtual Result<IconPackIcon> GetIconPackIcon(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<IconPackIcon>> GetIconPackIconsByIDs(const Context& ctx,
                                                                  const std::vector<std::string>& ids) = 0;
  // Inserts in order, filling each ID; the first failure names that icon.
  virtual Status CreateIconPackIconsBatch(const Context& ctx, std::vector<IconPackIcon>& icons) = 0;
  // Replaces the device type only.
  virtual Status UpdateIconPackIcon(const Context& ctx, const IconPackIcon& icon) = 0;
};

}  // namespace lantix::store
