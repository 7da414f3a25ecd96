// The topology diagram export: turns a stored topology graph into a one-page drawing
// package (device icons in area colours, connectors with cost, subnet and port texts,
// layer-2 lines and aggregation marks, area outlines as the browser drew them, a title
// block and a legend) and returns the package bytes.
//
// Page geometry is in inches with the origin at the lower left and Y upwards; the
// browser's coordinates (positions, render model) are pixels with Y downwards and
// reach the page through a Transformer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/layout.h"
#include "internal/store/topology.h"

namespace lantix::vsdx {
struct Page;
class VisioFile;
class Shape;
}  // namespace lantix::vsdx

namespace lantix::visio {

// ---------------------------------------------------------------- records

struct Position {
  double X = 0, Y = 0;
};

// An icon for one device: SVG of a stored icon, or a built-in pack and icon type.
struct ResolvedIcon {
  std::string PackID;
  std::string DeviceType;
  std::string SVGData;
};

// Port names and aggregation membership of one synthetic layer-2 link.
struct L2LinkInfo {
  std::string LocalPort;
  std::string RemotePort;
  std::string LagIfName;
};

// The browser's drawing of the graph view (pixels, Y down).
struct RenderPoint {
  double x = 0, y = 0;
};
struct RenderEdgeLabel {
  std::string text, slot;
};
struct RenderEdge {
  std::string id, source, target;
  double sx = 0, sy = 0, tx = 0, ty = 0;
  std::vector<RenderPoint> control_points;
  std::string color;
  double width = 0;
  std::string line_style;
  double opacity = 0;
  std::string label_color;
  double label_size = 0;
  std::string label_bg;
  std::vector<RenderEdgeLabel> labels;
};
struct RenderHull {
  std::string area_label, color;
  std::vector<RenderPoint> polygon;
};
struct RenderNode {
  std::string id;
  double x = 0, y = 0, w = 0, h = 0;
  std::string shape, label, label_color;
  double label_size = 0;
  std::string border_color;
  double border_width = 0;
  std::string border_style;
  double opacity = 0;
  std::string classes;
};
struct RenderModel {
  std::vector<RenderNode> nodes;
  std::vector<RenderEdge> edges;
  std::vector<RenderHull> hulls;
};
// Lenient: members of the wrong type read as their zero value.
RenderModel RenderModelFromJSON(const nlohmann::json& j);

struct ExportOptions {
  std::string IconPack;         // built-in pack; empty: "default"; "cisco" reads "industrial"
  std::string DisplayNameMode;  // empty: "hostname"
  std::map<std::string, ResolvedIcon> DeviceOverrides;
  std::map<std::string, ResolvedIcon> IconTypeDefaults;
  std::map<std::string, L2LinkInfo> L2Links;
  std::string BaseURL;  // carried, not drawn
  std::optional<RenderModel> Model;
  // The SVG converter and its limits (a run longer than the timeout is killed and the
  // device gets the one-colour square).
  std::string Converter = "rsvg-convert";
  std::chrono::milliseconds ConverterTimeout{10000};
  // Icon jobs at once; 0: the number of processors.
  int IconThreads = 0;
  // Asked between steps (and from the icon jobs): true ends the export with kCanceled,
  // so that work whose requester left or ran out of time stops. Absent: never.
  std::function<bool()> Cancelled;
  // The request the export works for: the icon jobs' threads are charged to it.
  Context Request = Context::Background();
};

// Fills `graph.Devices` with only the devices that get a position (order kept) and
// returns the package bytes.
Result<std::string> ExportTopology(store::TopologyGraph& graph, const store::TopologyLayout* layout,
                                   const std::vector<store::InterfaceLabel>& interfaces, ExportOptions options);

// The blank one-page metric drawing every export starts from.
const std::string& BlankTemplate();

// ---------------------------------------------------------------- layout

struct Transformer {
  double Scale = 0, MinX = 0, MaxY = 0, OffsetX = 0, OffsetY = 0;
  bool Valid = false;
  Position Map(double x, double y) const;
};

std::pair<double, double> PageDims(int devices);
std::map<std::string, Position> ExtractSavedPositions(const nlohmann::json& layout_data);
Transformer BuildTransformer(const std::vector<std::string>& ids, const std::map<std::string, Position>& saved,
                             double page_w, double page_h);
std::map<std::string, Position> TransformPositions(const std::vector<std::string>& ids,
                                                   const std::map<std::string, Position>& saved, double page_w,
                                                   double page_h);
std::map<std::string, Position> GridLayout(std::vector<std::string>& ids, double page_w, double page_h);

// ---------------------------------------------------------------- icons

struct IconResult {
  std::string PNG;
  int Width = 0, Height = 0;
};

// Pack name after the "cisco" alias.
std::string NormalizePackID(std::string_view pack);
bool IsBuiltinPack(std::string_view pack);
// Whether the built-in pack (after the alias) has the icon type.
bool PackHasIcon(std::string_view pack, std::string_view icon_type);
Result<std::string> BuiltinIconSVG(std::string_view pack, std::string_view icon_type, std::string_view color);
std::string RecolorSVG(std::string_view svg, std::string_view pack, std::string_view color);
std::string FaceTintSVG(std::string_view svg, std::string_view color);
struct HSL {
  double H = 0, S = 0, L = 0;
};
HSL HexToHSL(std::string_view color);
std::string HSLToHex(double h, double s, double l);
// Width and height from a PNG header.
Result<std::pair<int, int>> PNGSize(std::string_view png);
// A size by size PNG of one colour (grey 128 for a colour that is not six characters).
std::string CreateFallbackPNG(std::string_view color, int size);

struct ConverterSettings {
  std::string program = "rsvg-convert";
  std::chrono::milliseconds timeout{10000};
};
// Sanitises the SVG and rasterises it at `width` pixels through the converter.
Result<IconResult> SvgToPNG(std::string_view svg, int width, const ConverterSettings& conv = {});

// Renders icons for one export, caching every result by pack, type and colour (or by
// colour and SVG text); safe for concurrent use.
class IconRenderer {
 public:
  explicit IconRenderer(ConverterSettings conv = {}) : conv_(std::move(conv)) {}
  Result<IconResult> RenderIcon(std::string_view pack, std::string_view icon_type, std::string_view color);
  Result<IconResult> RenderIconFromSVG(std::string_view svg, std::string_view color);
  Result<IconResult> RenderResolved(const ResolvedIcon& icon, std::string_view color);
  int64_t ConverterRuns() const;

 private:
  std::optional<IconResult> lookup(const std::string& key) const;
  void store(const std::string& key, const IconResult& r);
  ConverterSettings conv_;
  mutable std::mutex mu_;
  std::map<std::string, IconResult> cache_;
  int64_t runs_ = 0;
};

// One stencil master turned into a stored icon's SVG (sanitised), or why it was not.
struct MasterIcon {
  std::string Name;
  std::string SVG;
  std::string BrandColor;
  double Width = 0, Height = 0;  // 200 by 200 when the master reports no size
  std::string Error;             // non-empty: the master was skipped
};
// Converts every master of a stencil at 200 by 200 on at most min(processors, 8)
// threads; the results keep the stencil's master order.
std::vector<MasterIcon> ConvertStencilMasters(const vsdx::VisioFile& stencil);
// The same, bounded by what it produces: fails (Code::kInvalid, the only failure)
// once the icons' SVG, each master counted (masters naming one part share its one
// conversion, but each stores a copy), would hold more than `max_svg_bytes`. It stops
// converting as soon as the sum passes the bound, and copies nothing then.
// Its threads work for the request of `ctx`, charged to it.
Result<std::vector<MasterIcon>> ConvertStencilMasters(const vsdx::VisioFile& stencil, size_t max_svg_bytes,
                                                      const Context& ctx = Context::Background());

// The pseudonode cloud in one colour.
std::string CloudIconSVG(std::string_view color);

// ---------------------------------------------------------------- links and labels

std::string CostDisplayString(int forward, int reverse, std::string_view state);
std::string ShortHostIP(std::string_view addr);
std::string ComputeSubnet(std::string_view addr, std::string_view mask);
std::string JoinEdgeParts(const std::vector<std::string>& a, const std::vector<std::string>& b,
                          const std::vector<std::string>& c);
std::string ResolveDisplayName(std::string_view hostname, std::string_view dns, std::string_view router_id,
                               std::string_view mode, std::string_view system_id);
// "RGB(r,g,b)" of "#RRGGBB" ("RGB(0,0,0)" when not six characters).
std::string HexToVisioRGB(std::string_view color);
// "#RRGGBB" of an "RGB(r,g,b)" text ("#000000" when it does not read).
std::string VisioRGBToHex(std::string_view rgb);
// Writes a line colour: the value as "#RRGGBB" (what readers draw), the RGB text as formula.
void SetLineColorCell(vsdx::Shape& s, std::string_view rgb_text);
std::pair<double, double> RectEdgeIntersect(double cx, double cy, double hw, double hh, double tx, double ty);

struct IfaceKey {
  std::string device, peer_router_id, area;
  auto operator<=>(const IfaceKey&) const = default;
};
struct LinkIndexes {
  std::map<std::string, std::string> router_ids;  // device ID to router ID
  std::map<IfaceKey, const store::InterfaceLabel*> by_key;
  // Keyed by the interfaces' own IDs, which outlive the index.
  std::map<std::string_view, const store::InterfaceLabel*, std::less<>> by_id;
};
std::pair<std::string, std::string> BuildEdgeLabels(const std::vector<const store::Link*>& links,
                                                    const LinkIndexes& ix);
std::string BuildSubnetLabel(const std::vector<const store::Link*>& links, const LinkIndexes& ix);

// Label centre of addEdgeLabelShape (exposed for its table of cases).
std::pair<double, double> EdgeLabelCentre(double x1, double y1, double x2, double y2, double max_frac, double box_w,
                                          double box_h);
double UprightAngle(double dx, double dy);
std::pair<double, double> EdgeLabelPos(double ax, double ay, double bx, double by);

// ---------------------------------------------------------------- colours, title, legend

extern const std::vector<std::string> kAreaPalette;
uint32_t AreaLabelToUint32(std::string_view label);
std::map<std::string, std::string> BuildAreaColorMap(const std::vector<std::string>& labels);
std::string ResolveColorArea(bool border, const std::vector<std::string>& labels);
std::vector<std::string> SortedAreaLabels(const std::map<std::string, std::string>& colors);
// Rows of the legend as drawn: label text and centre y; then the up/down and layer-2 rows' y.
double LegendLineRowY(size_t areas);
double L2LegendRowY(size_t areas);

// ---------------------------------------------------------------- browser drawing

// One cubic row of a curve piece: end point, first handle, second handle (page inches).
struct CurvePiece {
  double ex, ey, ax, ay, bx, by;
};
std::vector<CurvePiece> CurvePieces(const std::vector<std::pair<double, double>>& pts);
double ModelEdgeWeight(double width);
int ModelEdgePattern(std::string_view style);
double ModelLabelFontSize(double label_size);
std::string HullLabelText(std::string_view area_label);

}  // namespace lantix::visio
