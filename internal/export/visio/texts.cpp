// The texts and numbers of the drawing: page size and placement, link costs, port and
// subnet texts, device names, colours, area order, and the browser drawing's curves.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/export/visio/visio.h"
#include "vsdx/shape.h"

namespace lantix::visio {

// ---------------------------------------------------------------- layout

constexpr double kA4W = 11.6929, kA4H = 8.2677;

// Flips Y as well as scaling: the largest pixel Y lands lowest, 1.1 inches plus OffsetY above the
// page bottom. Without a valid fit the input comes back unscaled.
Position Transformer::Map(double x, double y) const {
  if (!Valid) return {x, y};
  return {(x - MinX) * Scale + OffsetX + 0.5, (MaxY - y) * Scale + OffsetY + 1.1};
}

std::pair<double, double> PageDims(int n) {
  // Page area, not side length, grows with the device count. Up to 20 devices keep one A4
  // landscape sheet; 80 devices give s = sqrt(4) = 2, so 23.39 by 16.54 inches.
  double s = std::max(1.0, std::sqrt(n / 20.0));
  return {kA4W * s, kA4H * s};
}

// A malformed entry drops only that device; a missing or wrongly typed "positions" gives an empty
// map, which later leads to the grid layout.
std::map<std::string, Position> ExtractSavedPositions(const nlohmann::json& data) {
  std::map<std::string, Position> out;
  if (!data.is_object()) return out;
  auto it = data.find("positions");
  if (it == data.end() || !it->is_object()) return out;
  for (const auto& [id, v] : it->items()) {
    if (!v.is_object()) continue;
    auto x = v.find("x"), y = v.find("y");
    if (x == v.end() || y == v.end() || !x->is_number() || !y->is_number()) continue;
    out[id] = {x->get<double>(), y->get<double>()};
  }
  return out;
}

// Fits the bounding box of the saved positions into the page's usable area. Ids without a saved
// position do not influence the fit, and if none has one the result stays invalid.
Transformer BuildTransformer(const std::vector<std::string>& ids, const std::map<std::string, Position>& saved,
                             double pw, double ph) {
  double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
  bool any = false;
  for (const auto& id : ids) {
    auto it = saved.find(id);
    if (it == saved.end()) continue;
    any = true;
    minx = std::min(minx, it->second.X), maxx = std::max(maxx, it->second.X);
    miny = std::min(miny, it->second.Y), maxy = std::max(maxy, it->second.Y);
  }
  if (!any) return {};
  // A span of at least 1 pixel keeps the divisions below finite when there is one device, or when
  // all share a row or column.
  double sx = std::max(maxx - minx, 1.0), sy = std::max(maxy - miny, 1.0);
  // Margins are 0.5 inch left, right and top, and 1.1 at the bottom, above the heights the legend
  // rows use. Map, GridLayout and this line repeat the same numbers and must change together.
  double uw = pw - 1, uh = ph - 0.5 - 1.1;
  Transformer t;
  // One scale for both axes keeps the drawing's proportions, and the offsets centre the slack of
  // the looser axis. For 1000 by 500 pixels on A4 the candidates are 0.01069 and 0.01334; the
  // first wins, the height used is 5.35 of 6.67 inches, and OffsetY becomes 0.66.
  t.Scale = std::min(uw / sx, uh / sy);
  t.OffsetX = (uw - sx * t.Scale) / 2;
  t.OffsetY = (uh - sy * t.Scale) / 2;
  t.MinX = minx, t.MaxY = maxy, t.Valid = true;
  return t;
}

// Sorts the caller's vector in place, so the same set of devices gets the same cells whatever
// order it arrives in.
std::map<std::string, Position> GridLayout(std::vector<std::string>& ids, double pw, double ph) {
  std::sort(ids.begin(), ids.end());
  std::map<std::string, Position> out;
  if (ids.empty()) return out;
  int n = static_cast<int>(ids.size());
  // The nearest square grid that holds all devices: 5 devices give c = 3 columns and r = 7 / 3 = 2
  // rows.
  int c = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
  int r = (n + c - 1) / c;
  // Cells are square, sized by the tighter direction. The 1 inch minimum takes precedence over
  // fitting the page.
  double cell = std::max(std::min((pw - 1) / c, (ph - 0.5 - 1.1) / r), 1.0);
  for (int i = 0; i < n; ++i) {
    int col = i % c, row = i / c;
    // Rows fill from the top down, hence the subtraction from the page height. With 5 devices on
    // A4 the cell is 3.33 inches and the first centre is at about (2.17, 6.10).
    out[ids[i]] = {0.5 + cell * col + cell / 2, ph - 0.5 - cell * row - cell / 2};
  }
  return out;
}

// Chooses between two layouts: the grid when no device has a saved position, otherwise the saved
// ones alone. In the second case devices without a position are absent from the result, so callers
// must not expect an entry for each id.
std::map<std::string, Position> TransformPositions(const std::vector<std::string>& ids,
                                                   const std::map<std::string, Position>& saved, double pw,
                                                   double ph) {
  std::map<std::string, Position> out;
  if (ids.empty()) return out;
  bool any = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return saved.contains(id); });
  if (!any) {
    // GridLayout reorders its argument, and these ids are const.
    std::vector<std::string> copy = ids;
    return GridLayout(copy, pw, ph);
  }
  Transformer t = BuildTransformer(ids, saved, pw, ph);
  for (const auto& id : ids) {
    auto it = saved.find(id);
    if (it != saved.end()) out[id] = t.Map(it->second.X, it->second.Y);
  }
  return out;
}

// ---------------------------------------------------------------- links and labels

std::string CostDisplayString(int f, int r, std::string_view state) {
  // The state is tested first, so a down link shows infinity even when it has costs.
  if (state == "down") return "∞";
  // Both directions appear only when they differ: 10 and 20 give "→10 / ←20", while 10 and 10 give
  // "10". Without a positive forward cost the text is empty.
  if (f > 0 && r > 0 && f != r) return fmt::format("→{} / ←{}", f, r);
  if (f > 0) return std::to_string(f);
  return "";
}

std::string ShortHostIP(std::string_view a) {
  if (a.empty()) return "";
  if (a.find(':') == std::string_view::npos) {
    size_t dot = a.rfind('.');
    return "." + std::string(dot == std::string_view::npos ? a : a.substr(dot + 1));
  }
  size_t dc = a.rfind("::");
  if (dc != std::string_view::npos) return "::" + std::string(a.substr(dc + 2));
  return "::" + std::string(a.substr(a.rfind(':') + 1));
}

std::string ComputeSubnet(std::string_view addr_t, std::string_view mask_t) {
  std::string addr(addr_t), mask(mask_t);
  bool v6 = addr.find(':') != std::string::npos;
  unsigned char a[16] = {}, m[16] = {};
  int len = 4;
  if (!v6) {
    if (inet_pton(AF_INET, addr.c_str(), a) != 1) return "";
    if (inet_pton(AF_INET, mask.c_str(), m) != 1) return "";
  } else {
    len = 16;
    if (inet_pton(AF_INET6, addr.c_str(), a) != 1) return "";
    if (inet_pton(AF_INET6, mask.c_str(), m) != 1) {
      // A mask of the other family: its 4 bytes in the IPv4-mapped form cannot be a
      // contiguous 128-bit mask from the top, so the text stays empty.
      return "";
    }
  }
  int bits = 0;
  bool zero = false;
  for (int i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = (m[i] >> b) & 1;
      if (one && zero) return "";
      if (one) ++bits;
      else zero = true;
    }
  }
  // An all-zero mask gives no text rather than a "/0".
  if (bits < 1) return "";
  for (int i = 0; i < len; ++i) a[i] &= m[i];
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, a, buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

// Duplicates are dropped within each list, not across lists, because the seen set starts afresh
// for each one. First appearance sets the order, and empty texts leave no blank line.
std::string JoinEdgeParts(const std::vector<std::string>& a, const std::vector<std::string>& b,
                          const std::vector<std::string>& c) {
  std::string out;
  for (const auto* list : {&a, &b, &c}) {
    std::set<std::string> seen;
    for (const auto& s : *list) {
      if (s.empty() || !seen.insert(s).second) continue;
      if (!out.empty()) out += "\n";
      out += s;
    }
  }
  return out;
}

namespace {

// Finds the interface at one end of a link, first by device, the peer's router ID and area, then
// by the link's own interface ID. The result points to a record the index refers to, or is null
// when neither lookup matches.
const store::InterfaceLabel* FindEnd(const store::Link& l, bool source, const LinkIndexes& ix) {
  const std::string& dev = source ? l.SourceDeviceID : l.DestDeviceID;
  const std::string& peer = source ? l.DestDeviceID : l.SourceDeviceID;
  auto rid = ix.router_ids.find(peer);
  if (rid != ix.router_ids.end()) {
    auto it = ix.by_key.find({dev, rid->second, l.AreaID});
    if (it != ix.by_key.end()) return it->second;
  } else {
    // The key with an empty peer is tried only when the peer has no router ID entry; a known peer
    // that misses goes straight to the interface ID.
    auto it = ix.by_key.find({dev, "", l.AreaID});
    if (it != ix.by_key.end()) return it->second;
  }
  const auto& id = source ? l.SourceInterfaceID : l.DestInterfaceID;
  if (id) {
    auto it = ix.by_id.find(*id);
    if (it != ix.by_id.end()) return it->second;
  }
  return nullptr;
}

}  // namespace

// Returns the source end's text first and the destination's second; index 0 of the arrays is the
// source. Parallel links are merged into one text per end, ordered IPv6, port names, IPv4.
std::pair<std::string, std::string> BuildEdgeLabels(const std::vector<const store::Link*>& links,
                                                    const LinkIndexes& ix) {
  std::vector<std::string> v6[2], names[2], v4[2];
  for (const auto* l : links) {
    for (int end = 0; end < 2; ++end) {
      const store::InterfaceLabel* i = FindEnd(*l, end == 0, ix);
      if (!i) continue;
      std::string name = i->IfName.empty() ? i->IfAlias : i->IfName;
      if (!name.empty()) names[end].push_back(name);
      std::string s = ShortHostIP(i->IPAddress);
      // The name is stored before this test, so a port without an address still shows its name.
      if (s.empty()) continue;
      (s.starts_with("::") ? v6[end] : v4[end]).push_back(s);
    }
  }
  return {JoinEdgeParts(v6[0], names[0], v4[0]), JoinEdgeParts(v6[1], names[1], v4[1])};
}

// Only the source end of each link is consulted. Parallel links in one subnet collapse to a single
// line through JoinEdgeParts.
std::string BuildSubnetLabel(const std::vector<const store::Link*>& links, const LinkIndexes& ix) {
  std::vector<std::string> subnets;
  for (const auto* l : links) {
    const store::InterfaceLabel* i = FindEnd(*l, true, ix);
    if (!i || i->IPAddress.empty() || i->Mask.empty()) continue;
    std::string s = ComputeSubnet(i->IPAddress, i->Mask);
    if (!s.empty()) subnets.push_back(s);
  }
  return JoinEdgeParts(subnets, {}, {});
}

std::string ResolveDisplayName(std::string_view host, std::string_view dns, std::string_view rid,
                               std::string_view mode, std::string_view sysid) {
  std::string r(rid);
  if ((rid.starts_with("198.18.") || rid.starts_with("198.19.")) && !sysid.empty()) r = sysid;
  if (mode == "router_id") return r;
  if (mode == "hostname_ip") {
    std::string n(host.empty() ? dns : host);
    return n.empty() ? r : n + " (" + r + ")";
  }
  if (mode == "dns") {
    if (!dns.empty()) return std::string(dns);
    if (host.empty()) return r;
    return std::string(host);
  }
  // An empty or unknown mode also ends up here: hostname, then DNS name, then ID.
  if (!host.empty()) return std::string(host);
  if (!dns.empty()) return std::string(dns);
  return r;
}

namespace {
// One bad digit makes the whole pair 0, so a colour with a typo loses a channel instead of
// failing. "3B" gives 3 * 16 + 11 = 59.
int HexPair(std::string_view p) {
  int v = 0;
  for (char c : p) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v * 16 + d;
  }
  return v;
}
}  // namespace

std::string HexToVisioRGB(std::string_view c) {
  if (!c.empty() && c[0] == '#') c.remove_prefix(1);
  // Three-digit short forms such as "#FFF" are not expanded; they come out black.
  if (c.size() != 6) return "RGB(0,0,0)";
  return fmt::format("RGB({},{},{})", HexPair(c.substr(0, 2)), HexPair(c.substr(2, 2)), HexPair(c.substr(4, 2)));
}

std::string VisioRGBToHex(std::string_view rgb) {
  int r = 0, g = 0, b = 0;
  std::string s(rgb);
  if (std::sscanf(s.c_str(), "RGB(%d,%d,%d)", &r, &g, &b) != 3) return "#000000";
  // Without the clamp an out-of-range channel would print more than two digits and break the
  // "#RRGGBB" shape; 300 becomes FF.
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  return fmt::format("#{:02X}{:02X}{:02X}", clamp(r), clamp(g), clamp(b));
}

void SetLineColorCell(vsdx::Shape& s, std::string_view rgb_text) {
  // Readers draw the value; an "RGB(...)" value makes some of them refuse the whole file.
  s.setCellValueFormula("LineColor", VisioRGBToHex(rgb_text), rgb_text);
}

// Finds where the ray from the rectangle's centre towards the target crosses the border. The
// smaller factor is the side met first: half sizes 1 and 0.5 with a target offset of (4, 1) give
// 0.25 and 0.5, so the exit is at offset (1, 0.25).
std::pair<double, double> RectEdgeIntersect(double cx, double cy, double hw, double hh, double tx, double ty) {
  double dx = std::fabs(tx - cx), dy = std::fabs(ty - cy);
  // Coinciding points have no direction, so the middle of the right side is used.
  if (dx < 1e-9 && dy < 1e-9) return {cx + hw, cy};
  double sx = dx <= 1e-9 ? INFINITY : hw / dx;
  double sy = dy <= 1e-9 ? INFINITY : hh / dy;
  double s = std::min(sx, sy);
  return {cx + s * (tx - cx), cy + s * (ty - cy)};
}

// Places a label box just clear of the line's first point, as a fraction t of the line. For a line
// from (0,0) to (4,0) and a box 0.6 wide, m is 0.3 and the gap 0.14, so t is 0.11 if max_frac
// allows; the centre is at x = 0.44 and the box starts at 0.14.
std::pair<double, double> EdgeLabelCentre(double x1, double y1, double x2, double y2, double max_frac, double bw,
                                          double bh) {
  double dx = x2 - x1, dy = y2 - y1, len = std::hypot(dx, dy);
  double t;
  if (len <= 0.01) {
    t = 0.35;
  } else {
    // The distance along the line from the box's centre to its border. A line parallel to an axis
    // never meets the sides of that axis' other direction, hence infinity.
    double mx = std::fabs(dx) <= 1e-9 ? INFINITY : (bw / 2) / std::fabs(dx) * len;
    double my = std::fabs(dy) <= 1e-9 ? INFINITY : (bh / 2) / std::fabs(dy) * len;
    double m = std::min(mx, my);
    double o;
    // With Y upwards this is a line leaving downwards; its gap widens from 0.12 towards 0.26 as it
    // nears vertical.
    if (dy / len < 0) {
      o = 0.12 + 0.14 * (-dy / len);
    } else if (std::fabs(dx / len) > 0.7) {
      o = 0.14;
    } else {
      o = 0.12;
    }
    // The cap stops the label on a short line from sliding too far towards the other end.
    t = std::min(max_frac, (m + o) / len);
  }
  return {x1 + t * dx, y1 + t * dy};
}

// Turns the angle by half a circle when needed so text along the line is not upside down:
// direction (-1, 1) is 135 degrees and becomes -45. The result stays within -90 to 90 degrees.
double UprightAngle(double dx, double dy) {
  double a = std::atan2(dy, dx);
  if (a > M_PI / 2) a -= M_PI;
  if (a < -M_PI / 2) a += M_PI;
  return a;
}

std::pair<double, double> EdgeLabelPos(double ax, double ay, double bx, double by) {
  double d = std::hypot(bx - ax, by - ay);
  if (d < 1e-9) return {ax, ay};
  // The label sits 40% along a short line but at most 0.35 from the first point; the cap takes
  // over at length 0.875.
  double k = std::min(0.4 * d, 0.35) / d;
  return {ax + (bx - ax) * k, ay + (by - ay) * k};
}

// ---------------------------------------------------------------- colours

const std::vector<std::string> kAreaPalette = {
    "#3B82F6", "#EF4444", "#22C55E", "#F59E0B", "#A855F7", "#06B6D4", "#F97316", "#EC4899", "#14B8A6", "#84CC16",
    "#6366F1", "#F43F5E", "#0EA5E9", "#D946EF", "#10B981", "#EAB308", "#8B5CF6", "#FB923C", "#2DD4BF", "#A3E635",
    "#38BDF8", "#F87171", "#34D399", "#C084FC", "#FBBF24", "#FB7185", "#4ADE80", "#E879F9"};

uint32_t AreaLabelToUint32(std::string_view label) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = label.find('.', start);
    parts.push_back(label.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return 0;
  uint32_t v = 0;
  for (auto p : parts) {
    uint64_t n = 0;
    bool ok = !p.empty();
    for (char c : p) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
      // Ends the loop long before a very long digit run could overflow 64 bits.
      if (n > (1ULL << 40)) break;
    }
    v = (v << 8) | (ok ? static_cast<uint32_t>(n & 0xFF) : 0);
  }
  return v;
}

std::vector<std::string> SortedAreaLabels(const std::map<std::string, std::string>& colors) {
  std::vector<std::string> out;
  for (const auto& [k, v] : colors) out.push_back(k);
  // Equal values keep text order, a fixed rule.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return AreaLabelToUint32(a) < AreaLabelToUint32(b); });
  return out;
}

// Colours go by rank in the sorted set, so adding an area can shift the colours of those after it.
// Duplicates collapse into one key, and the 29th area reuses the first of the 28 colours.
std::map<std::string, std::string> BuildAreaColorMap(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> m;
  for (const auto& l : labels) m[l];
  auto sorted = SortedAreaLabels(m);
  for (size_t i = 0; i < sorted.size(); ++i) m[sorted[i]] = kAreaPalette[i % kAreaPalette.size()];
  return m;
}

std::string ResolveColorArea(bool border, const std::vector<std::string>& labels) {
  if (labels.empty()) return "";
  if (border && std::find(labels.begin(), labels.end(), "0.0.0.0") != labels.end()) return "0.0.0.0";
  const std::string* best = &labels[0];
  for (const auto& l : labels) {
    // The strict comparison keeps the earliest label among equal values.
    if (AreaLabelToUint32(l) < AreaLabelToUint32(*best)) best = &l;
  }
  return *best;
}

// Rows are 0.13 inch apart, so three areas put this one at 0.7 - 0.39 - 0.03 = 0.28.
double LegendLineRowY(size_t n) { return 0.7 - 0.13 * static_cast<double>(n) - 0.03; }
// One row below the up/down row; with no areas it still leaves room for one, giving 0.41.
double L2LegendRowY(size_t n) { return 0.7 - 0.13 * static_cast<double>(std::max<size_t>(n, 1)) - 0.03 - 0.13; }

// ---------------------------------------------------------------- browser drawing

std::vector<CurvePiece> CurvePieces(const std::vector<std::pair<double, double>>& p) {
  // Treats the inner points as quadratic control points and emits one cubic per control point.
  // Fewer than three points means there is no curve, and the result is empty.
  std::vector<CurvePiece> out;
  size_t n = p.size();
  if (n < 3) return out;
  auto start = p[0];
  for (size_t i = 0; i + 2 < n; ++i) {
    auto q = p[i + 1];
    // Pieces meet halfway between neighbouring control points, which keeps the direction
    // continuous at the joint; the last one ends on the final point.
    std::pair<double, double> end =
        i + 3 == n ? p[n - 1] : std::pair<double, double>{(p[i + 1].first + p[i + 2].first) / 2,
                                                          (p[i + 1].second + p[i + 2].second) / 2};
    // Handles two thirds of the way from each end to the control point reproduce the quadratic
    // exactly: ends (0,0) and (6,0) with control (3,3) give handles (2,2) and (4,2).
    out.push_back({end.first, end.second, start.first + 2.0 / 3 * (q.first - start.first),
                   start.second + 2.0 / 3 * (q.second - start.second), end.first + 2.0 / 3 * (q.first - end.first),
                   end.second + 2.0 / 3 * (q.second - end.second)});
    start = end;
  }
  return out;
}

// A missing width arrives as 0 and still gives a visible 0.01 line; a width of 3 gives 0.03, and 6
// or more gives 0.06.
double ModelEdgeWeight(double width) { return std::clamp(width * 0.01, 0.01, 0.06); }

// The numbers are Visio line patterns; an unknown or empty style is drawn solid.
int ModelEdgePattern(std::string_view s) {
  if (s == "dashed") return 2;
  if (s == "dotted") return 3;
  return 1;
}

double ModelLabelFontSize(double size) { return std::clamp(0.65 * size, 3.5, 5.0); }

std::string HullLabelText(std::string_view l) {
  if (l == "level-1") return "Level 1";
  if (l == "level-2") return "Level 2";
  return "Area " + std::string(l);
}

namespace {
// A missing number and a real 0 look the same to the caller, so a node without "opacity" reads as
// 0.
double Num(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
std::vector<RenderPoint> Points(const nlohmann::json& j, const char* k) {
  std::vector<RenderPoint> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    // A point lacking a coordinate is kept with 0 for it; only entries that are not objects are
    // dropped.
    if (p.is_object()) out.push_back({Num(p, "x"), Num(p, "y")});
  }
  return out;
}
// Returns a reference into `j`, which must outlive the loop using it. The static empty array gives
// the fallback a lifetime beyond the call.
const nlohmann::json& Arr(const nlohmann::json& j, const char* k) {
  static const nlohmann::json empty = nlohmann::json::array();
  auto it = j.find(k);
  return it != j.end() && it->is_array() ? *it : empty;
}
}  // namespace

// Edge ends are not checked against the node ids, so an edge may name a node that is not in the
// model.
RenderModel RenderModelFromJSON(const nlohmann::json& j) {
  RenderModel m;
  if (!j.is_object()) return m;
  for (const auto& n : Arr(j, "nodes")) {
    if (!n.is_object()) continue;
    // Values are matched by position to the members of RenderNode. Neighbouring strings or numbers
    // swapped here or in the struct would still compile.
    m.nodes.push_back({Str(n, "id"), Num(n, "x"), Num(n, "y"), Num(n, "w"), Num(n, "h"), Str(n, "shape"),
                       Str(n, "label"), Str(n, "label_color"), Num(n, "label_size"), Str(n, "border_color"),
                       Num(n, "border_width"), Str(n, "border_style"), Num(n, "opacity"), Str(n, "classes")});
  }
  for (const auto& e : Arr(j, "edges")) {
    if (!e.is_object()) continue;
    RenderEdge r;
    r.id = Str(e, "id"), r.source = Str(e, "source"), r.target = Str(e, "target");
    r.sx = Num(e, "sx"), r.sy = Num(e, "sy"), r.tx = Num(e, "tx"), r.ty = Num(e, "ty");
    r.control_points = Points(e, "control_points");
    r.color = Str(e, "color"), r.width = Num(e, "width"), r.line_style = Str(e, "line_style");
    r.opacity = Num(e, "opacity"), r.label_color = Str(e, "label_color"), r.label_size = Num(e, "label_size");
    r.label_bg = Str(e, "label_bg");
    for (const auto& l : Arr(e, "labels")) {
      if (l.is_object()) r.labels.push_back({Str(l, "text"), Str(l, "slot")});
    }
    m.edges.push_back(std::move(r));
  }
  for (const auto& h : Arr(j, "hulls")) {
    if (!h.is_object()) continue;
    m.hulls.push_back({Str(h, "area_label"), Str(h, "color"), Points(h, "polygon")});
  }
  return m;
}

}  // namespace lantix::visio
