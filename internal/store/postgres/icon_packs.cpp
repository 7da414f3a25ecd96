// Icon packs and their SVG icons.
#include <fmt/format.h>

#include "internal/store/postgres/store.h"

namespace lantix::store::postgres {

namespace {

// The full icon row, in the order ScanIcon reads it when with_svg is true, so a column added or
// moved here must change there too. The names carry no alias: joined with icon_pack, which also
// has id and name, they would be ambiguous.
constexpr std::string_view kIconColumns = "id::text, pack_id::text, name, device_type, svg_data, width, height";

// Scan fills its targets by position, so with_svg must match the query: seven columns with
// svg_data, six without. Width and height are read as doubles and narrowed to the struct's floats;
// CreateIconPackIconsBatch widens them again on the way in.
Status ScanIcon(const Row& row, store::IconPackIcon& icon, bool with_svg) {
  double w = 0, h = 0;
  Status st = with_svg ? row.Scan(icon.ID, icon.PackID, icon.Name, icon.DeviceType, icon.SVGData, w, h)
                       : row.Scan(icon.ID, icon.PackID, icon.Name, icon.DeviceType, w, h);
  // These run after a failed scan as well; the callers test the status first and drop the icon
  // then.
  icon.Width = static_cast<float>(w);
  icon.Height = static_cast<float>(h);
  return st;
}

}  // namespace

// The LEFT JOIN keeps packs that have no icons, and COUNT(i.id) skips the NULL such a pack gets
// from the join, so it reports 0 where COUNT(*) would report 1. A NULL brand color is read as an
// empty string.
Result<std::vector<store::IconPack>> Store::ListIconPacks(const Context& ctx) {
  auto rows = Query(ctx,
                    "SELECT p.id::text, p.name, p.builtin, COALESCE(p.brand_color, ''), p.created_by::text, "
                    "p.created_at, COUNT(i.id) FROM icon_pack p LEFT JOIN icon_pack_icon i ON i.pack_id = p.id "
                    "GROUP BY p.id ORDER BY p.name");
  if (!rows) return FailWrap(rows.error(), "list icon packs");
  std::vector<store::IconPack> out;
  for (Row row : *rows) {
    store::IconPack p;
    if (auto st = row.Scan(p.ID, p.Name, p.Builtin, p.BrandColor, p.CreatedBy, p.CreatedAt, p.IconCount); !st)
      return FailWrap(st.error(), "scan icon pack");
    out.push_back(std::move(p));
  }
  return out;
}

// Reads the same seven values in the same order as ListIconPacks, but counts the icons in a
// subquery, which needs no GROUP BY for the single pack.
Result<store::IconPack> Store::GetIconPack(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx,
                       "SELECT p.id::text, p.name, p.builtin, COALESCE(p.brand_color, ''), p.created_by::text, "
                       "p.created_at, (SELECT COUNT(*) FROM icon_pack_icon i WHERE i.pack_id = p.id) "
                       "FROM icon_pack p WHERE p.id = $1::uuid",
                       Args(id));
  if (!rows) return FailWrap(rows.error(), fmt::format("get icon pack {}", id));
  store::IconPack p;
  if (auto st = rows->Scan(p.ID, p.Name, p.Builtin, p.BrandColor, p.CreatedBy, p.CreatedAt, p.IconCount); !st)
    return FailWrap(st.error(), fmt::format("get icon pack {}", id));
  return p;
}

// Fills pack.ID and pack.CreatedAt from the inserted row; the caller's other fields stay as they
// were.
Status Store::CreateIconPack(const Context& ctx, store::IconPack& pack) {
  // An empty color is stored as NULL, the reverse of the COALESCE in the reads.
  std::optional<std::string> color;
  if (!pack.BrandColor.empty()) color = pack.BrandColor;
  auto rows = QueryRow(ctx,
                       "INSERT INTO icon_pack (name, builtin, brand_color, created_by) VALUES ($1, $2, $3, $4::uuid) "
                       "RETURNING id::text, created_at",
                       Args(pack.Name, pack.Builtin, color, pack.CreatedBy));
  if (!rows) return FailWrap(rows.error(), "create icon pack");
  if (auto st = rows->Scan(pack.ID, pack.CreatedAt); !st) return FailWrap(st.error(), "create icon pack");
  return Ok();
}

// The builtin flag is read first, because the DELETE itself has no condition on it; a builtin pack
// ends in kPermissionDenied and keeps its row.
Status Store::DeleteIconPack(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, "SELECT builtin FROM icon_pack WHERE id = $1::uuid", Args(id));
  if (!rows) return FailWrap(rows.error(), fmt::format("delete icon pack {}", id));
  bool builtin = false;
  if (auto st = rows->Scan(builtin); !st) return FailWrap(st.error(), fmt::format("delete icon pack {}", id));
  if (builtin) return Fail(Code::kPermissionDenied, "cannot delete builtin icon pack");
  auto tag = Exec(ctx, "DELETE FROM icon_pack WHERE id = $1::uuid", Args(id));
  if (!tag) return FailWrap(tag.error(), fmt::format("delete icon pack {}", id));
  return Ok();
}

// Leaves out svg_data to keep the list small, so SVGData stays unset in these icons;
// GetIconPackIcon and GetIconPackIconsByIDs load it. A pack without icons gives an empty list, not
// an error.
Result<std::vector<store::IconPackIcon>> Store::ListIconPackIcons(const Context& ctx, const std::string& pack_id) {
  auto rows = Query(ctx,
                    "SELECT id::text, pack_id::text, name, device_type, width, height FROM icon_pack_icon "
                    "WHERE pack_id = $1::uuid ORDER BY name",
                    Args(pack_id));
  if (!rows) return FailWrap(rows.error(), "list icon pack icons");
  std::vector<store::IconPackIcon> out;
  for (Row row : *rows) {
    store::IconPackIcon i;
    if (auto st = ScanIcon(row, i, false); !st) return FailWrap(st.error(), "scan icon pack icon");
    out.push_back(std::move(i));
  }
  return out;
}

Result<store::IconPackIcon> Store::GetIconPackIcon(const Context& ctx, const std::string& id) {
  auto rows = QueryRow(ctx, fmt::format("SELECT {} FROM icon_pack_icon WHERE id = $1::uuid", kIconColumns), Args(id));
  if (!rows) return FailWrap(rows.error(), fmt::format("get icon pack icon {}", id));
  store::IconPackIcon i;
  if (auto st = ScanIcon((*rows)[0], i, true); !st) return FailWrap(st.error(), fmt::format("get icon pack icon {}", id));
  return i;
}

// The result follows neither the order nor the length of ids, so match icons by ID. For a, a, b
// with no row for b, it holds one icon. One malformed id fails the uuid cast and with it the whole
// query.
Result<std::vector<store::IconPackIcon>> Store::GetIconPackIconsByIDs(const Context& ctx,
                                                                      const std::vector<std::string>& ids) {
  std::vector<store::IconPackIcon> out;
  if (ids.empty()) return out;
  auto rows = Query(ctx, fmt::format("SELECT {} FROM icon_pack_icon WHERE id = ANY($1::uuid[])", kIconColumns),
                    Args(ids));
  if (!rows) return FailWrap(rows.error(), "get icon pack icons by ids");
  for (Row row : *rows) {
    store::IconPackIcon i;
    if (auto st = ScanIcon(row, i, true); !st) return FailWrap(st.error(), "scan icon pack icon");
    out.push_back(std::move(i));
  }
  return out;
}

// Runs one INSERT per icon and writes each new ID back into the caller's vector. It stops at the
// first failure: if the third of five fails, the first two have their IDs and the last two were
// not tried.
Status Store::CreateIconPackIconsBatch(const Context& ctx, std::vector<store::IconPackIcon>& icons) {
  for (auto& i : icons) {
    auto rows = QueryRow(ctx,
                         "INSERT INTO icon_pack_icon (pack_id, name, device_type, svg_data, width, height) "
                         "VALUES ($1::uuid, $2, $3, $4, $5, $6) RETURNING id::text",
                         Args(i.PackID, i.Name, i.DeviceType, i.SVGData, static_cast<double>(i.Width),
                              static_cast<double>(i.Height)));
    if (!rows) return FailWrap(rows.error(), fmt::format("insert icon \"{}\"", i.Name));
    if (auto st = rows->Scan(i.ID); !st) return FailWrap(st.error(), "insert icon");
  }
  return Ok();
}

// Writes device_type alone; changes to the name, SVG or size in icon are ignored.
Status Store::UpdateIconPackIcon(const Context& ctx, const store::IconPackIcon& icon) {
  auto tag = Exec(ctx, "UPDATE icon_pack_icon SET device_type = $2 WHERE id = $1::uuid", Args(icon.ID, icon.DeviceType));
  if (!tag) return FailWrap(tag.error(), "update icon pack icon");
  return Ok();
}

}  // namespace lantix::store::postgres
