// The diagram export: its numbers and texts as tables of cases, and whole drawings
// read back by the library and by LibreOffice, vsd2raw, xmllint and the OPC reader.
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/export/visio/visio.h"
#include "internal/base/fnv.h"
#include "internal/iconrender/iconrender.h"
#include "internal/testutil/testutil.h"
#include "vsdx/stencil_builder.h"
#include "vsdx/export.h"
#include "vsdx/number.h"
#include "vsdx/test_support.h"
#include "vsdx/vsdxfile.h"
#include "vsdx/zip.h"

namespace lantix::visio {
namespace {

namespace fs = std::filesystem;
using testutil::CommandOutput;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/visio-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A converter script that stands in for rsvg-convert.
fs::path Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  WriteFile(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// ---------------------------------------------------------------- layout

TEST(VisioLayout, PageDimsTransformerAndGrid) {
  struct Case {
    int n;
    double w, h;
  } cases[] = {{0, 11.6929, 8.2677}, {1, 11.6929, 8.2677}, {20, 11.6929, 8.2677}, {45, 17.53935, 12.40155},
               {80, 23.3858, 16.5354}, {500, 58.4645, 41.3385}};
  for (const auto& c : cases) {
    auto [w, h] = PageDims(c.n);
    EXPECT_NEAR(w, c.w, 1e-4) << c.n;
    EXPECT_NEAR(h, c.h, 1e-4) << c.n;
  }
  // All on one point: spans become 1.
  std::vector<std::string> ids{"a", "b"};
  std::map<std::string, Position> same{{"a", {5, 5}}, {"b", {5, 5}}};
  Transformer t = BuildTransformer(ids, same, 11.6929, 8.2677);
  EXPECT_NEAR(t.Scale, 6.6677, 1e-4);
  auto p = TransformPositions(ids, same, 11.6929, 8.2677);
  EXPECT_NEAR(p["a"].X, 2.5126, 1e-4);
  EXPECT_NEAR(p["a"].Y, 1.1, 1e-4);
  // 100 apart horizontally.
  std::map<std::string, Position> wide{{"a", {0, 0}}, {"b", {100, 0}}};
  t = BuildTransformer(ids, wide, 11.6929, 8.2677);
  EXPECT_NEAR(t.Scale, 0.106929, 1e-6);
  p = TransformPositions(ids, wide, 11.6929, 8.2677);
  EXPECT_NEAR(p["a"].X, 0.5, 1e-6);
  EXPECT_NEAR(p["b"].X, 11.1929, 1e-4);
  EXPECT_NEAR(p["a"].Y, 4.3803855, 1e-6);
  // Larger browser y is lower on the page.
  EXPECT_LT(t.Map(0, 10).Y, t.Map(0, 0).Y);
  // Only some saved: only those placed; none saved: grid.
  std::map<std::string, Position> some{{"a", {1, 1}}};
  p = TransformPositions(ids, some, 11.6929, 8.2677);
  EXPECT_EQ(p.size(), 1u);
  std::vector<std::string> five{"e", "d", "c", "b", "a"};
  auto g = TransformPositions(five, {}, 11.6929, 8.2677);
  double cell = std::min(10.6929 / 3, 6.6677 / 2);
  EXPECT_NEAR(cell, 3.33385, 1e-5);
  EXPECT_NEAR(g["a"].X, 0.5 + cell / 2, 1e-9);
  EXPECT_NEAR(g["a"].Y, 8.2677 - 0.5 - cell / 2, 1e-9);
  EXPECT_NEAR(g["d"].Y, 8.2677 - 0.5 - cell * 1.5, 1e-9);
  // Saved positions: an "x" given as text skips that device only.
  auto saved = ExtractSavedPositions(nlohmann::json::parse(
      R"({"positions":{"a":{"x":1,"y":2.5},"b":{"x":"1","y":2},"c":5}})"));
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved["a"].Y, 2.5);
  EXPECT_TRUE(ExtractSavedPositions(nlohmann::json::parse(R"({"positions":[1]})")).empty());
}

// ---------------------------------------------------------------- icons

TEST(VisioIcons, BuiltinRecolourAndFaceTint) {
  auto cisco = BuiltinIconSVG("cisco", "switch", "");
  auto ind = BuiltinIconSVG("industrial", "switch", "");
  ASSERT_TRUE(cisco && ind);
  EXPECT_EQ(*cisco, *ind);
  // Unknown pack: the default pack recoloured with its brand colours.
  auto other = BuiltinIconSVG("some-pack-id", "router", "#3B82F6");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->find("#2C3E50"), std::string::npos);
  EXPECT_EQ(other->find("#2c3e50"), std::string::npos);
  EXPECT_NE(other->find("#3B82F6"), std::string::npos);
  EXPECT_NE(other->find("white"), std::string::npos);
  // Unknown type: the pack's router.
  EXPECT_EQ(*BuiltinIconSVG("default", "pseudonode", ""), *BuiltinIconSVG("default", "router", ""));
  EXPECT_EQ(*BuiltinIconSVG("default", "", ""), *BuiltinIconSVG("default", "router", ""));
  // Industrial: all eight blues; a mixed-case blue is not a brand colour.
  std::string svg = "#0e6f9c #0E6F9C #126d99 #126D99 #0d6a96 #0D6A96 #0c6a96 #0C6A96 #0e6F9c";
  EXPECT_EQ(RecolorSVG(svg, "cisco", "#FF0000"),
            "#FF0000 #FF0000 #FF0000 #FF0000 #FF0000 #FF0000 #FF0000 #FF0000 #0e6F9c");
  // Face tint.
  HSL h = HexToHSL("#3B82F6");
  EXPECT_NEAR(h.H, 0.6034, 1e-4);
  EXPECT_NEAR(h.S, 0.9122, 1e-4);
  EXPECT_NEAR(h.L, 0.5980, 1e-4);
  struct Tint {
    const char* in;
    const char* out;
  } tints[] = {{"fill=\"#ffffff\"", "fill=\"#9dc0fa\""},
               {"fill=\"#c0c0c0\"", "fill=\"#5794f7\""},
               {"fill=\"#8c8c8c\"", "fill=\"#8c8c8c\""},
               {"fill=\"#202020\"", "fill=\"#202020\""},
               {"fill=\"#ffffff0\"", "fill=\"#ffffff0\""}};
  for (const auto& t : tints) EXPECT_EQ(FaceTintSVG(t.in, "#3B82F6"), t.out) << t.in;
  EXPECT_EQ(RecolorSVG("a #FFFFFF b", "lantix3d", "#3B82F6"), "a #9dc0fa b");
  EXPECT_EQ(HSLToHex(0, 0, 0.5), "#808080");
  // Every built-in pack's artwork carries what its recolouring needs.
  for (const char* type : {"router", "router_abr", "router_asbr", "router_abr_asbr", "switch", "firewall"}) {
    std::string d = *BuiltinIconSVG("default", type, "");
    EXPECT_TRUE(d.find("#2C3E50") != std::string::npos || d.find("#2c3e50") != std::string::npos) << type;
    std::string i = *BuiltinIconSVG("industrial", type, "#00FF00");
    EXPECT_NE(i.find("#00FF00"), std::string::npos) << type;
    std::string t = *BuiltinIconSVG("lantix3d", type, "");
    EXPECT_NE(*BuiltinIconSVG("lantix3d", type, "#3B82F6"), t) << type;
  }
}

TEST(VisioIcons, FallbackPNGColours) {
  struct Case {
    const char* color;
    int r, g, b;
  } cases[] = {{"#10B981", 16, 185, 129}, {"10B981", 16, 185, 129}, {"#abc", 128, 128, 128},
               {"#GG4444", 0, 0, 0}, {"#1G4444", 1, 0, 0}};
  TempDir dir;
  for (const auto& c : cases) {
    std::string png = CreateFallbackPNG(c.color, 512);
    auto size = PNGSize(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 512);
    EXPECT_EQ(size->second, 512);
  }
  LANTIX_REQUIRE_TOOL("python3");
  for (const auto& c : cases) {
    std::string png = CreateFallbackPNG(c.color, 512);
    WriteFile(dir.path / "f.png", png);
    // Decode with an independent reader: zlib through Python, first pixel.
    std::string px = CommandOutput(
        "python3 -c \"import zlib,struct,sys;d=open('" + (dir.path / "f.png").string() +
        "','rb').read();i=d.index(b'IDAT');n=struct.unpack('>I',d[i-4:i])[0];r=zlib.decompress(d[i+4:i+4+n]);"
        "print(r[1],r[2],r[3],r[4])\"");
    EXPECT_EQ(px, fmt::format("{} {} {} 255\n", c.r, c.g, c.b)) << c.color;
  }
}

TEST(VisioIcons, ConverterRunsCacheAndFailures) {
  TempDir dir;
  std::string png = CreateFallbackPNG("#112233", 4);
  WriteFile(dir.path / "out.png", png);
  fs::path count = dir.path / "count";
  fs::path ok = Script(dir.path, "ok.sh", "cat >/dev/null; echo x >> '" + count.string() + "'; cat '" +
                                              (dir.path / "out.png").string() + "'");
  IconRenderer r(ConverterSettings{ok.string(), std::chrono::milliseconds(5000)});
  ASSERT_TRUE(r.RenderIcon("default", "router", "#3B82F6"));
  ASSERT_TRUE(r.RenderIcon("default", "router", "#3B82F6"));
  EXPECT_EQ(CommandOutput("wc -l < '" + count.string() + "'"), "1\n");
  ASSERT_TRUE(r.RenderIcon("default", "router", "#EF4444"));
  EXPECT_EQ(CommandOutput("wc -l < '" + count.string() + "'"), "2\n");
  auto a = r.RenderIconFromSVG("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "#000000");
  auto b = r.RenderIconFromSVG("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "#111111");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->PNG, b->PNG);
  EXPECT_EQ(CommandOutput("wc -l < '" + count.string() + "'"), "4\n");

  fs::path fail = Script(dir.path, "fail.sh", "cat >/dev/null; echo 'bad svg here' >&2; exit 1");
  auto f = SvgToPNG("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 64, {fail.string(), std::chrono::milliseconds(5000)});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("failed (status 256): bad svg here"), std::string::npos) << f.error().message();
  fs::path junk = Script(dir.path, "junk.sh", "cat >/dev/null; echo hello");
  f = SvgToPNG("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 64, {junk.string(), std::chrono::milliseconds(5000)});
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("decoding PNG config"), std::string::npos) << f.error().message();
  // A converter that hangs is killed in time.
  fs::path hang = Script(dir.path, "hang.sh", "sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  f = SvgToPNG("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 64, {hang.string(), std::chrono::milliseconds(300)});
  EXPECT_FALSE(f);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Sanitising comes first: a document that is not XML never reaches the converter.
  f = SvgToPNG("not xml", 64, {ok.string(), std::chrono::milliseconds(5000)});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message().starts_with("sanitizing svg: ")) << f.error().message();
}

// ---------------------------------------------------------------- texts

TEST(VisioTexts, CostsAddressesSubnetsNamesColours) {
  EXPECT_EQ(CostDisplayString(10, 10, "up"), "10");
  EXPECT_EQ(CostDisplayString(10, 0, "up"), "10");
  EXPECT_EQ(CostDisplayString(0, 20, "up"), "");
  EXPECT_EQ(CostDisplayString(10, 20, "up"), "→10 / ←20");
  EXPECT_EQ(CostDisplayString(10, 20, "down"), "∞");
  struct {
    const char *in, *out;
  } ips[] = {{"2001:db8:0:0:0:0:0:1", "::1"}, {"2001:db8::10:1", "::10:1"}, {"10.0.0.254", ".254"},
             {"fe80::1", "::1"}, {"fe80::", "::"}, {"", ""}};
  for (const auto& c : ips) EXPECT_EQ(ShortHostIP(c.in), c.out) << c.in;
  struct {
    const char *a, *m, *out;
  } subnets[] = {{"10.1.2.3", "255.255.255.252", "10.1.2.0/30"}, {"10.1.2.3", "255.255.255.255", "10.1.2.3/32"},
                 {"10.1.2.3", "255.255.0.255", ""},              {"10.1.2.3", "", ""},
                 {"10.1.2.3", "garbage", ""},                    {"10.1.2.3", "0.0.0.0", ""},
                 {"2001:db8::5", "ffff:ffff:ffff:ffff::", "2001:db8::/64"}};
  for (const auto& c : subnets) EXPECT_EQ(ComputeSubnet(c.a, c.m), c.out) << c.a << " " << c.m;
  EXPECT_EQ(ResolveDisplayName("", "", "198.18.0.5", "router_id", "0000.0000.0005"), "0000.0000.0005");
  EXPECT_EQ(ResolveDisplayName("", "", "198.18.0.5", "router_id", ""), "198.18.0.5");
  EXPECT_EQ(ResolveDisplayName("", "r1.example", "10.0.0.1", "hostname_ip", ""), "r1.example (10.0.0.1)");
  EXPECT_EQ(ResolveDisplayName("r1", "r1.example", "10.0.0.1", "dns", ""), "r1.example");
  EXPECT_EQ(ResolveDisplayName("r1", "", "10.0.0.1", "", ""), "r1");
  struct {
    const char *in, *out;
  } rgb[] = {{"#EF4444", "RGB(239,68,68)"}, {"EF4444", "RGB(239,68,68)"}, {"#EF44", "RGB(0,0,0)"},
             {"#GG4444", "RGB(0,68,68)"},   {"#374151", "RGB(55,65,81)"}};
  for (const auto& c : rgb) EXPECT_EQ(HexToVisioRGB(c.in), c.out) << c.in;
  EXPECT_EQ(VisioRGBToHex("RGB(239,68,68)"), "#EF4444");

  auto above = RectEdgeIntersect(1, 1, 0.5, 0.25, 1, 5);
  EXPECT_NEAR(above.first, 1, 1e-12);
  EXPECT_NEAR(above.second, 1.25, 1e-12);
  auto self = RectEdgeIntersect(1, 1, 0.5, 0.25, 1, 1);
  EXPECT_EQ(self, (std::pair<double, double>{1.5, 1}));
  // Label placement beyond a 0.6 box: down 0.26, across 0.14, up 0.12 beyond the edge.
  EXPECT_NEAR(EdgeLabelCentre(0, 0, 0, -10, 1, 0.6, 0.6).second, -(0.3 + 0.26), 1e-9);
  EXPECT_NEAR(EdgeLabelCentre(0, 0, 10, 0, 1, 0.6, 0.6).first, 0.3 + 0.14, 1e-9);
  EXPECT_NEAR(EdgeLabelCentre(0, 0, 0, 10, 1, 0.6, 0.6).second, 0.3 + 0.12, 1e-9);
  EXPECT_NEAR(EdgeLabelCentre(0, 0, 0.5, 0, 0.35, 0.6, 0.6).first, 0.35 * 0.5, 1e-9);
  EXPECT_NEAR(EdgeLabelCentre(0, 0, 0.005, 0, 0.35, 0.6, 0.6).first, 0.35 * 0.005, 1e-12);

  // Joins keep first occurrences per list.
  EXPECT_EQ(JoinEdgeParts({"::1"}, {"eth0", "eth0", ""}, {".1"}), "::1\neth0\n.1");
  store::InterfaceLabel i1{.ID = "i1", .DeviceID = "a", .AreaID = "A", .IPAddress = "fe80::1", .Mask = "", .PeerID = "2.2.2.2", .IfName = "eth0", .IfDescr = "", .IfAlias = ""};
  store::InterfaceLabel i2{.ID = "i2", .DeviceID = "b", .AreaID = "A", .IPAddress = "10.0.0.2", .Mask = "255.255.255.0", .PeerID = "1.1.1.1", .IfName = "eth1", .IfDescr = "", .IfAlias = ""};
  store::Link l1{.ID = "l1", .SourceDeviceID = "a", .DestDeviceID = "b", .AreaID = "A"};
  store::Link l2{.ID = "l2", .SourceDeviceID = "b", .DestDeviceID = "a", .AreaID = "A"};
  LinkIndexes ix;
  ix.router_ids = {{"a", "1.1.1.1"}, {"b", "2.2.2.2"}};
  ix.by_key[{"a", "2.2.2.2", "A"}] = &i1;
  ix.by_key[{"b", "1.1.1.1", "A"}] = &i2;
  auto [src, dst] = BuildEdgeLabels({&l1, &l1}, ix);
  EXPECT_EQ(src, "::1\neth0");
  EXPECT_EQ(dst, "eth1\n.2");
  EXPECT_EQ(BuildSubnetLabel({&l1, &l2, &l2}, ix), "10.0.0.0/24");
}

TEST(VisioTexts, AreaColoursOrderAndLegendRows) {
  auto m = BuildAreaColorMap({"0.0.0.10", "0.0.0.0", "0.0.0.2", "0.0.0.10"});
  EXPECT_EQ(m["0.0.0.0"], "#3B82F6");
  EXPECT_EQ(m["0.0.0.2"], "#EF4444");
  EXPECT_EQ(m["0.0.0.10"], "#22C55E");
  std::vector<std::string> many;
  for (int i = 0; i < 29; ++i) many.push_back("0.0.0." + std::to_string(i));
  EXPECT_EQ(BuildAreaColorMap(many)["0.0.0.28"], "#3B82F6");
  EXPECT_EQ(AreaLabelToUint32("1.2.3.256"), AreaLabelToUint32("1.2.3.0"));
  EXPECT_EQ(AreaLabelToUint32("1.2.3.4"), 16909060u);
  EXPECT_EQ(AreaLabelToUint32("0.0.0.10"), 10u);
  EXPECT_EQ(AreaLabelToUint32("1.2.3"), 0u);
  EXPECT_EQ(AreaLabelToUint32("a.b.c.d"), 0u);
  EXPECT_EQ(ResolveColorArea(true, {"0.0.0.5", "0.0.0.0"}), "0.0.0.0");
  EXPECT_EQ(ResolveColorArea(false, {"0.0.0.5", "0.0.0.0"}), "0.0.0.0");
  EXPECT_EQ(ResolveColorArea(true, {"0.0.0.7", "0.0.0.3"}), "0.0.0.3");
  EXPECT_EQ(ResolveColorArea(true, {}), "");
  EXPECT_NEAR(LegendLineRowY(3), 0.28, 1e-12);
  EXPECT_NEAR(L2LegendRowY(3), 0.15, 1e-12);
  EXPECT_NEAR(L2LegendRowY(0), 0.41, 1e-12);
}

TEST(VisioTexts, BrowserDrawingPiecesAndLabels) {
  auto one = CurvePieces({{0, 0}, {1, 1}, {2, 0}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0].ex, 2);
  EXPECT_NEAR(one[0].ax, 2.0 / 3, 1e-12);
  EXPECT_NEAR(one[0].bx, 2 + 2.0 / 3 * (1 - 2), 1e-12);
  auto three = CurvePieces({{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 0}});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_DOUBLE_EQ(three[0].ex, 1.5);
  EXPECT_DOUBLE_EQ(three[1].ex, 2.5);
  EXPECT_DOUBLE_EQ(three[2].ex, 4);
  EXPECT_DOUBLE_EQ(ModelEdgeWeight(3), 0.03);
  EXPECT_DOUBLE_EQ(ModelEdgeWeight(0), 0.01);
  EXPECT_DOUBLE_EQ(ModelEdgeWeight(-2), 0.01);
  EXPECT_DOUBLE_EQ(ModelEdgeWeight(20), 0.06);
  EXPECT_EQ(ModelEdgePattern("dotted"), 3);
  EXPECT_EQ(ModelEdgePattern("dashed"), 2);
  EXPECT_EQ(ModelEdgePattern("Dotted"), 1);
  EXPECT_NEAR(ModelLabelFontSize(6), 3.9, 1e-12);
  EXPECT_DOUBLE_EQ(ModelLabelFontSize(2), 3.5);
  EXPECT_DOUBLE_EQ(ModelLabelFontSize(12), 5);
  EXPECT_NEAR(EdgeLabelPos(0, 0, 0.5, 0).first, 0.2, 1e-12);
  EXPECT_NEAR(EdgeLabelPos(0, 0, 5, 0).first, 0.35, 1e-12);
  EXPECT_NEAR(UprightAngle(-1, 0), 0, 1e-12);
  EXPECT_NEAR(UprightAngle(-1, -1), M_PI / 4, 1e-12);
  EXPECT_EQ(HullLabelText("0.0.0.5"), "Area 0.0.0.5");
  EXPECT_EQ(HullLabelText("level-2"), "Level 2");
  auto m = RenderModelFromJSON(nlohmann::json::parse(
      R"({"nodes":[{"id":"x","w":"bad"}],"edges":[{"source":"a","width":"3","labels":[{"text":"t","slot":"source"}]}],"hulls":7})"));
  EXPECT_EQ(m.nodes.size(), 1u);
  ASSERT_EQ(m.edges.size(), 1u);
  EXPECT_EQ(m.edges[0].width, 0);
  EXPECT_EQ(m.edges[0].labels[0].slot, "source");
  EXPECT_TRUE(m.hulls.empty());
}

// ---------------------------------------------------------------- whole drawings

store::TopologyGraph FourRouters() {
  store::TopologyGraph g;
  auto dev = [&](const char* id, const char* host, const char* rid) {
    g.Devices.push_back({.ID = id, .RouterID = rid, .Hostname = host, .DeviceType = "router"});
  };
  dev("d1", "r1", "10.0.0.1");
  dev("d2", "r2", "10.0.0.2");
  dev("d3", "r3", "10.0.0.3");
  dev("d4", "r4", "10.0.0.4");
  auto mem = [&](const char* d, const char* area, const char* label, const char* role) {
    g.Memberships.push_back({.DeviceID = d, .AreaID = area, .AreaLabel = label, .Role = role});
  };
  mem("d1", "A0", "0.0.0.0", "internal");
  mem("d2", "A0", "0.0.0.0", "abr");
  mem("d2", "A1", "0.0.0.1", "abr");
  mem("d3", "A1", "0.0.0.1", "asbr");
  mem("d4", "A1", "0.0.0.1", "internal");
  auto link = [&](const char* id, const char* s, const char* d, const char* area, int f, int r, const char* state) {
    g.Links.push_back({.ID = id, .SourceDeviceID = s, .DestDeviceID = d, .CostForward = f, .CostReverse = r,
                       .LinkType = "point-to-point", .State = state, .AreaID = area});
  };
  link("l1", "d1", "d2", "A0", 10, 10, "up");
  link("l2", "d2", "d3", "A1", 20, 30, "up");
  link("l3", "d3", "d4", "A1", 40, 40, "up");
  link("l3b", "d4", "d3", "A1", 40, 40, "down");
  link("l4", "d2", "d4", "A1", 5, 5, "down");
  return g;
}

struct Drawn {
  std::string bytes;
  std::unique_ptr<vsdx::VisioFile> vf;
};

Drawn Export(store::TopologyGraph g, ExportOptions opt, const store::TopologyLayout* layout = nullptr) {
  auto bytes = ExportTopology(g, layout, {}, std::move(opt));
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message());
  if (!bytes) return {};
  auto vf = vsdx::VisioFile::OpenBytes(*bytes);
  EXPECT_TRUE(vf);
  return {*bytes, vf ? std::move(*vf) : nullptr};
}

std::string PageXML(const Drawn& d) { return d.vf->ZipFileContents.at("visio/pages/page1.xml"); }

TEST(VisioExport, EmptyGraphIsBlankA4) {
  auto d = Export({}, {});
  ASSERT_TRUE(d.vf);
  EXPECT_NEAR(d.vf->GetPage(0)->Width(), 11.6929, 1e-3);
  EXPECT_NEAR(d.vf->GetPage(0)->Height(), 8.2677, 1e-3);
  EXPECT_EQ(PageXML(d).find("LANTIX"), std::string::npos);
  // The template's package relationships are relative and its page root declares r.
  auto entries = vsdx::ReadZip(BlankTemplate());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (e.name == "_rels/.rels") {
      EXPECT_EQ(e.data.find("Target=\"/"), std::string::npos);
    }
    if (e.name == "visio/pages/page1.xml") {
      EXPECT_NE(e.data.find("xmlns:r="), std::string::npos);
    }
  }
}

TEST(VisioExport, DevicesLinksColoursAndSharedMedia) {
  TempDir dir;
  std::string png = CreateFallbackPNG("#112233", 8);
  WriteFile(dir.path / "out.png", png);
  fs::path ok = Script(dir.path, "ok.sh", "cat >/dev/null; cat '" + (dir.path / "out.png").string() + "'");
  ExportOptions opt;
  opt.Converter = ok.string();
  auto d = Export(FourRouters(), opt);
  ASSERT_TRUE(d.vf);
  std::string page = PageXML(d);
  // Every line colour value is #RRGGBB; the RGB text stays as formula only.
  std::regex any_color(R"re(N=['"]LineColor['"] V=['"]([^'"]*)['"])re");
  int colours = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), any_color); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(std::regex_match((*it)[1].str(), std::regex("#[0-9A-F]{6}"))) << (*it)[1];
    ++colours;
  }
  EXPECT_GT(colours, 4) << page.substr(0, 3000);
  EXPECT_NE(page.find("V='#EF4444' F='RGB(239,68,68)'"), std::string::npos);
  // All four pictures share one media part (the converter gives one PNG).
  int media = 0;
  for (const auto& [name, data] : d.vf->ZipFileContents) media += name.starts_with("visio/media/");
  EXPECT_EQ(media, 1);
  // Roles, areas, merged r3-r4 links: one connector with cost 40, up.
  EXPECT_NE(page.find("ABR"), std::string::npos);
  EXPECT_NE(page.find("ASBR"), std::string::npos);
  EXPECT_NE(page.find("0.0.0.0 (backbone)"), std::string::npos);
  EXPECT_NE(page.find(">40<"), std::string::npos);
  EXPECT_NE(page.find("→20 / ←30"), std::string::npos);
  EXPECT_NE(page.find("∞"), std::string::npos);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
}

// The page as saved from shapes written out while drawing: connectors and other lines
// at the back, then every device as a group of its picture and name, then the
// labels, then the title and legend; every ID once, every connection naming shapes
// that are there, nothing of the splicing left.
TEST(VisioExport, WrittenOutPageKeepsItsOrderAndReferences) {
  auto g = FourRouters();
  ExportOptions opt;
  for (const char* id : {"l2-a", "l2-b"}) {
    g.Links.push_back({.ID = id, .SourceDeviceID = "d1", .DestDeviceID = "d3", .LinkType = "l2", .State = "up", .AreaID = ""});
    opt.L2Links[id] = {"ge-0/0/1", "Gi0/1", "ae0"};
  }
  auto d = Export(g, opt);
  ASSERT_TRUE(d.vf);
  const std::string page = PageXML(d);
  for (const auto& [name, data] : d.vf->ZipFileContents) EXPECT_EQ(data.find("lantix:text"), std::string::npos) << name;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(page.c_str()));
  pugi::xml_node shapes = doc.document_element().child("Shapes");
  auto layer = [](pugi::xml_node s) {
    std::string_view type = s.attribute("Type").value();
    if (type == "Group" || type == "Foreign") return 1;
    bool filled = false;
    for (auto c : s.children("Cell")) {
      filled |= std::string_view(c.attribute("N").value()) == "FillPattern" && std::string_view(c.attribute("V").value()) == "1";
    }
    return s.child("Text") && filled ? 2 : 0;
  };
  std::vector<int> layers;
  std::map<std::string, std::string> type_of;  // every shape, members too
  int groups = 0;
  for (auto s : shapes.children("Shape")) {
    if (std::string_view(s.child_value("Text")) == "LANTIX") break;
    layers.push_back(layer(s));
    if (std::string_view(s.attribute("Type").value()) == "Group") {
      ++groups;
      std::vector<std::string> member_types;
      for (auto m : s.child("Shapes").children("Shape")) member_types.push_back(m.attribute("Type").value());
      EXPECT_EQ(member_types, (std::vector<std::string>{"Foreign", "Shape"}));
    }
  }
  EXPECT_EQ(groups, 4);
  EXPECT_TRUE(std::is_sorted(layers.begin(), layers.end())) << ::testing::PrintToString(layers);
  EXPECT_EQ(std::count(layers.begin(), layers.end(), 0) > 0 && std::count(layers.begin(), layers.end(), 2) > 0, true);
  for (auto x : doc.select_nodes("//Shape")) {
    auto s = x.node();
    EXPECT_TRUE(type_of.emplace(s.attribute("ID").value(), s.attribute("Type").value()).second) << s.attribute("ID").value();
  }
  int connects = 0;
  for (auto c : doc.document_element().child("Connects").children("Connect")) {
    ++connects;
    EXPECT_EQ(type_of[c.attribute("ToSheet").value()], "Foreign");
    EXPECT_EQ(type_of[c.attribute("FromSheet").value()], "Shape");
  }
  EXPECT_EQ(connects, 8);  // four connectors (two links merged), each glued at both ends
  EXPECT_NE(page.find("ge-0/0/1"), std::string::npos);
  // The colours of written-out shapes reach the document's list: black is the text
  // colour of the device names only, which are all written out.
  const std::string document = d.vf->ZipFileContents.at("visio/document.xml");
  EXPECT_NE(document.find("RGB='#000000'"), std::string::npos) << document.substr(0, 2000);
}

// A small network of many areas with everything the drawing writes: border routers
// in two areas, links of the same pair in two areas and twice in one, interfaces with
// addresses (costs, subnets and port labels), the transit links of a segment, layer-2 links
// with their ports, an aggregation of two and a switch known only by layer 2.
struct SmallNetwork {
  store::TopologyGraph graph;
  std::vector<store::InterfaceLabel> interfaces;
  std::map<std::string, L2LinkInfo> l2;
};

SmallNetwork ManyAreas() {
  SmallNetwork n;
  const int areas = 4, per = 6;
  auto dev = [](int i) { return "d" + std::to_string(i); };
  for (int i = 0; i < areas * per; ++i) {
    const int a = i / per;
    const bool abr = a > 0 && i % per == 0;
    n.graph.Devices.push_back({.ID = dev(i), .RouterID = "10.9.0." + std::to_string(i + 1),
                               .Hostname = "r" + std::to_string(i), .Vendor = i % 5 == 0 ? "acme" : "",
                               .DeviceType = i % 7 == 3 ? "switch" : "router"});
    n.graph.Memberships.push_back({.DeviceID = dev(i), .AreaID = "A" + std::to_string(a),
                                   .AreaLabel = "0.0.0." + std::to_string(a), .Role = abr ? "abr" : i == 2 ? "asbr" : "internal"});
    if (abr) n.graph.Memberships.push_back({.DeviceID = dev(i), .AreaID = "A0", .AreaLabel = "0.0.0.0", .Role = "abr"});
  }
  int k = 0;
  auto link = [&](int a, int b, int area, const char* state) {
    const std::string ia = "i" + std::to_string(k) + "a", ib = "i" + std::to_string(k) + "b";
    for (auto [iid, d, host] : {std::tuple{ia, a, 1}, std::tuple{ib, b, 2}}) {
      store::InterfaceLabel i;
      i.ID = iid, i.DeviceID = dev(d), i.AreaID = "A" + std::to_string(area);
      i.IPAddress = "100.64." + std::to_string(k / 64) + "." + std::to_string(k % 64 * 4 + host);
      i.Mask = "255.255.255.252", i.IfName = "ge-0/0/" + std::to_string(k);
      n.interfaces.push_back(std::move(i));
    }
    n.graph.Links.push_back({.ID = "l" + std::to_string(k), .SourceDeviceID = dev(a), .DestDeviceID = dev(b),
                             .SourceInterfaceID = ia, .DestInterfaceID = ib, .CostForward = 10 + k % 3,
                             .CostReverse = 10 + k % 4, .LinkType = "point-to-point", .State = state,
                             .AreaID = "A" + std::to_string(area)});
    ++k;
  };
  for (int i = 0; i < areas * per; ++i) {
    for (int j : {i + 1, i + 3}) {
      if (j < areas * per && j / per == i / per) link(i, j, i / per, k % 9 == 4 ? "down" : "up");
    }
  }
  for (int a = 1; a + 1 < areas; ++a) link(a * per, (a + 1) * per, 0, "up");
  link(6, 7, 0, "up");  // the pair also meets in the backbone
  link(7, 6, 1, "up");  // and twice in its own area
  // A segment of three routers.
  for (int d : {13, 14, 15}) {
    n.graph.Links.push_back({.ID = "seg-" + std::to_string(d), .SourceDeviceID = dev(d), .DestDeviceID = dev(d == 15 ? 13 : d + 1),
                             .CostForward = 5, .CostReverse = 5, .LinkType = "transit", .State = "up", .AreaID = "A2",
                             .SegmentKey = "10.2.2.1"});
  }
  n.graph.Devices.push_back({.ID = "sw", .RouterID = "", .Hostname = "access-switch", .DeviceType = "switch"});
  for (auto [id, a, b, lp, rp, lag] : {std::tuple{"l2-1", "d1", "sw", "xe-0/0/1", "Gi1/0/1", "ae1"},
                                       std::tuple{"l2-2", "d1", "sw", "xe-0/0/2", "Gi1/0/2", "ae1"},
                                       std::tuple{"l2-3", "d20", "d21", "et-1", "et-2", ""}}) {
    n.graph.Links.push_back({.ID = id, .SourceDeviceID = a, .DestDeviceID = b, .LinkType = "l2", .State = "up", .AreaID = ""});
    n.l2[id] = {lp, rp, lag};
  }
  return n;
}

// Every part of a package as text: XML as it is (the title's date and time read as
// one fixed text), other parts by size and FNV-1a 64.
std::string PartsText(std::string_view package) {
  auto entries = vsdx::ReadZip(package);
  EXPECT_TRUE(entries);
  if (!entries) return {};
  std::string out;
  const std::regex when(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC)");
  for (const auto& e : *entries) {
    if (e.name.ends_with(".xml") || e.name.ends_with(".rels")) {
      out += "== " + e.name + "\n" + std::regex_replace(e.data, when, "YYYY-MM-DD HH:MM UTC") + "\n";
    } else {
      out += fmt::format("== {} {} bytes, FNV-1a {:016x}\n", e.name, e.data.size(), FNV1a64(e.data));
    }
  }
  return out;
}

// An export asked to stop (its requester left) ends with kCanceled at the step it is
// in, wherever that is; one never asked finishes.
TEST(VisioExport, StopsWhenCancelled) {
  for (int after : {0, 1, 3, 1000000}) {
    SCOPED_TRACE(after);
    SmallNetwork n = ManyAreas();
    ExportOptions opt;
    opt.Converter = "/nonexistent/rsvg-convert";
    opt.IconThreads = 1;
    std::atomic<int> asked{0};
    opt.Cancelled = [&] { return asked++ >= after; };
    auto bytes = ExportTopology(n.graph, nullptr, n.interfaces, opt);
    if (after == 1000000) {
      EXPECT_TRUE(bytes) << bytes.error().message();
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().code(), Code::kCanceled);
    }
  }
}

// The drawing of a network of many areas part by part as this export has always
// written it (testdata/vsdx/export/many-areas.parts; LANTIX_WRITE_GOLDEN=1 writes it
// anew from the build under test).
TEST(VisioExport, ManyAreaDrawingKeepsItsParts) {
  SmallNetwork n = ManyAreas();
  ExportOptions opt;
  opt.Converter = "/nonexistent/rsvg-convert";
  opt.L2Links = n.l2;
  auto bytes = ExportTopology(n.graph, nullptr, n.interfaces, opt);
  ASSERT_TRUE(bytes) << bytes.error().message();
  const std::string got = PartsText(*bytes);
  const fs::path golden = fs::path(testutil::SourceDir()) / "testdata/vsdx/export/many-areas.parts";
  if (const char* w = std::getenv("LANTIX_WRITE_GOLDEN"); w && std::string_view(w) == "1") {
    fs::create_directories(golden.parent_path());
    WriteFile(golden, got);
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), want.begin()).first);
  // What the fixture holds is a drawing of the whole network: every device a group.
  const std::string page = got.substr(got.find("== visio/pages/page1.xml"));
  size_t groups = 0;
  for (size_t at = page.find("Type='Group'"); at != std::string::npos; at = page.find("Type='Group'", at + 1)) ++groups;
  EXPECT_EQ(groups, n.graph.Devices.size());
}

TEST(VisioExport, NoConverterGivesSquaresAndModelDrawing) {
  ExportOptions opt;
  opt.Converter = "/nonexistent/rsvg-convert";
  store::TopologyLayout layout;
  layout.LayoutData = nlohmann::json::parse(
      R"({"positions":{"d1":{"x":0,"y":0},"d2":{"x":100,"y":0},"d3":{"x":100,"y":100},"d4":{"x":0,"y":100}}})");
  opt.Model = RenderModelFromJSON(nlohmann::json::parse(R"({
    "hulls":[{"area_label":"0.0.0.1","color":"#EF4444","polygon":[{"x":90,"y":-10},{"x":110,"y":-10},{"x":110,"y":110}]},
             {"area_label":"x","color":"#EF4444","polygon":[{"x":0,"y":0},{"x":1,"y":1}]}],
    "edges":[{"source":"d1","target":"d2","sx":0,"sy":0,"tx":100,"ty":0,"color":"#22C55E","width":3,"line_style":"dashed",
              "control_points":[{"x":50,"y":20}],"label_size":6,"labels":[{"text":"mid","slot":""},{"text":"","slot":"source"}]}]})"));
  auto d = Export(FourRouters(), opt, &layout);
  ASSERT_TRUE(d.vf);
  std::string page = PageXML(d);
  EXPECT_NE(page.find("Area 0.0.0.1"), std::string::npos);
  EXPECT_EQ(page.find("Area x"), std::string::npos);
  EXPECT_NE(page.find("RelCubBezTo"), std::string::npos);
  EXPECT_NE(page.find(">mid<"), std::string::npos);
  // No driver connectors with a model that has edges.
  EXPECT_EQ(page.find("→20 / ←30"), std::string::npos);
  // Fallback squares: 512 by 512 pictures, one per distinct colour.
  std::set<std::string> media;
  for (const auto& [name, data] : d.vf->ZipFileContents) {
    if (!name.starts_with("visio/media/")) continue;
    media.insert(data);
    auto sz = PNGSize(data);
    ASSERT_TRUE(sz);
    EXPECT_EQ(sz->first, 512);
  }
  EXPECT_EQ(media.size(), 2u);  // area 0 blue (r1, r2 as ABR), area 1 red (r3, r4)
}

// The text of each connector on a page, by the device labels of the shapes its begin
// and its end are glued to (each device is a group of its picture and its label).
std::map<std::pair<std::string, std::string>, std::string> ConnectorLabels(const std::string& page) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(page.c_str()));
  std::map<std::string, pugi::xml_node> shapes;
  for (const auto& x : doc.select_nodes("//Shape")) shapes[x.node().attribute("ID").value()] = x.node();
  auto text = [](const pugi::xml_node& shape) {
    std::string out;
    for (const auto& t : shape.child("Text").select_nodes(".//text()")) out += t.node().value();
    return out;
  };
  auto device = [&](const std::string& id) {
    auto it = shapes.find(id);
    if (it == shapes.end()) return std::string("?");
    for (const auto& member : it->second.parent().children("Shape")) {
      if (std::string t = text(member); !t.empty()) return t;
    }
    return std::string("?");
  };
  std::map<std::string, std::pair<std::string, std::string>> ends;
  for (const auto& x : doc.select_nodes("//Connect")) {
    const pugi::xml_node c = x.node();
    auto& e = ends[c.attribute("FromSheet").value()];
    (std::string(c.attribute("FromCell").value()) == "BeginX" ? e.first : e.second) = device(c.attribute("ToSheet").value());
  }
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [connector, e] : ends) out[e] = text(shapes[connector]);
  return out;
}

// The words of each page of `pdftotext -bbox`, with their centres.
std::vector<std::vector<std::tuple<std::string, double, double>>> PDFWords(const std::string& html) {
  std::vector<std::vector<std::tuple<std::string, double, double>>> pages;
  const std::regex word(R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re");
  std::istringstream in(html);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("<page ") != std::string::npos) pages.emplace_back();
    if (!pages.empty() && std::regex_search(line, m, word)) {
      pages.back().emplace_back(m[5], (std::stod(m[1]) + std::stod(m[3])) / 2, (std::stod(m[2]) + std::stod(m[4])) / 2);
    }
  }
  return pages;
}

// The drawing as real readers see it.
TEST(VisioExport, ReadersOpenTheDownload) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdftotext");
  LANTIX_REQUIRE_TOOL("vsd2raw");
  LANTIX_REQUIRE_TOOL("xmllint");
  TempDir dir;
  ExportOptions opt;
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  auto d = Export(FourRouters(), opt);
  ASSERT_TRUE(d.vf);
  fs::path file = dir.path / "topology.vsdx";
  WriteFile(file, d.bytes);
  CommandOutput("cd '" + dir.path.string() + "' && soffice --headless --norestore -env:UserInstallation=file://" +
                (dir.path / "profile").string() + " --convert-to pdf --outdir '" + dir.path.string() + "' '" +
                file.string() + "' >/dev/null 2>&1");
  std::string text = CommandOutput("pdftotext '" + (dir.path / "topology.pdf").string() + "' - 2>&1");
  for (const char* want : {"r1", "r2", "r3", "r4", "LANTIX", "0.0.0.0 (backbone)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Each link's label on the link it labels: in the drawing, the text of the connector
  // glued from the one device to the other (merged r3-r4 links at 40, the r2-r3 link
  // with its two costs, the down r2-r4 link at infinity); in the PDF, the label on the
  // one page, nearest the middle of its two devices of all linked pairs.
  const std::map<std::pair<std::string, std::string>, std::string> want_labels = {
      {{"r1", "r2"}, "10"}, {{"r2", "r3"}, "→20 / ←30"}, {{"r3", "r4"}, "40"}, {{"r2", "r4"}, "∞"}};
  EXPECT_EQ(ConnectorLabels(PageXML(d)), want_labels);
  auto pages = PDFWords(CommandOutput("pdftotext -bbox '" + (dir.path / "topology.pdf").string() + "' - 2>&1"));
  ASSERT_EQ(pages.size(), 1u);
  const auto& words = pages.front();
  auto centre = [&](const std::string& w) -> std::optional<std::pair<double, double>> {
    std::optional<std::pair<double, double>> at;
    for (const auto& [t, x, y] : words) {
      if (t != w) continue;
      if (at) return std::nullopt;  // more than one
      at = std::pair{x, y};
    }
    return at;
  };
  std::map<std::string, std::pair<double, double>> device_at;
  for (const char* r : {"r1", "r2", "r3", "r4"}) {
    auto c = centre(r);
    ASSERT_TRUE(c) << r << " is not on the page exactly once";
    device_at[r] = *c;
  }
  for (const auto& [label, ends] : std::vector<std::pair<std::string, std::pair<std::string, std::string>>>{
           {"10", {"r1", "r2"}}, {"20", {"r2", "r3"}}, {"30", {"r2", "r3"}}, {"40", {"r3", "r4"}}, {"∞", {"r2", "r4"}}}) {
    SCOPED_TRACE(label);
    auto at = centre(label);
    ASSERT_TRUE(at) << label << " is not on the page exactly once\n" << text;
    std::pair<std::string, std::string> nearest;
    double best = 1e9;
    for (const auto& [pair, _] : want_labels) {  // the linked pairs (r1-r4's middle is r2-r3's)
      const auto& pa = device_at[pair.first];
      const auto& pb = device_at[pair.second];
      const double mx = (pa.first + pb.first) / 2, my = (pa.second + pb.second) / 2;
      const double dist = std::hypot(at->first - mx, at->second - my);
      if (dist < best) best = dist, nearest = pair;
    }
    EXPECT_EQ(nearest, ends);
    EXPECT_LT(best, 40.0);  // points: within the space between the two devices' labels and icons
  }
  std::string raw = CommandOutput("vsd2raw '" + file.string() + "' 2>&1");
  size_t images = 0;
  for (size_t p = raw.find("drawGraphicObject"); p != std::string::npos; p = raw.find("drawGraphicObject", p + 1)) ++images;
  EXPECT_EQ(images, 4u) << raw.substr(0, 2000);
  auto entries = vsdx::ReadZip(d.bytes);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".xml") && !e.name.ends_with(".rels")) continue;
    fs::path x = dir.path / "part.xml";
    WriteFile(x, e.data);
    EXPECT_EQ(CommandOutput("xmllint --noout '" + x.string() + "' 2>&1"), "") << e.name;
  }
  std::string cp;
  for (const char* jar : {"poi", "poi-ooxml", "commons-collections4", "commons-compress", "xmlbeans", "commons-codec",
                          "commons-math3"}) {
    fs::path p = fs::path("/usr/share/java") / (std::string(jar) + ".jar");
    if (fs::exists(p)) cp += p.string() + ":";
  }
  LANTIX_REQUIRE_TOOL("java");
  LANTIX_REQUIRE(cp.find("poi-ooxml") != std::string::npos) << "libapache-poi-java is not installed (scripts/deps)";
  fs::path src = fs::path(testutil::SourceDir()) / "testdata" / "vsdx-tools" / "OpcCheck.java";
  std::string opc = CommandOutput("java -cp '" + cp + "' '" + src.string() + "' '" + file.string() + "' 2>&1");
  EXPECT_TRUE(opc.starts_with("ok ")) << opc;
}

}  // namespace
}  // namespace lantix::visio

namespace lantix::visio {
namespace {

// The stencil's masters convert in parallel (also run under ThreadSanitizer), in master
// order, each one sanitised.
TEST(VisioStencil, MastersConvertInOrderAndSanitised) {
  std::ifstream in(std::string(testutil::SourceDir()) + "/testdata/vsdx/testfile1.vsdx", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto vf = vsdx::VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(vf);
  while (!(*vf)->Pages.empty()) (*vf)->RemovePageByIndex(0);
  ASSERT_TRUE((*vf)->IsStencil());
  for (int round = 0; round < 3; ++round) {
    auto icons = ConvertStencilMasters(**vf);
    ASSERT_EQ(icons.size(), (*vf)->MasterPages.size());
    for (size_t i = 0; i < icons.size(); ++i) {
      EXPECT_EQ(icons[i].Name, (*vf)->MasterPages[i]->Name());
      EXPECT_TRUE(icons[i].Error.empty()) << icons[i].Error;
      EXPECT_TRUE(icons[i].SVG.starts_with("<svg") || icons[i].SVG.starts_with("<?xml")) << icons[i].SVG.substr(0, 40);
      EXPECT_GT(icons[i].Width, 0);
    }
  }
}

}  // namespace
}  // namespace lantix::visio

namespace lantix::visio {
namespace {

// A stencil of a few KB whose font name is a 60,000-character unterminated reference: the
// import converts it (the name dropped from the style, as an unknown font is) and
// the process stays up. A name of 256 bytes is still a font.
TEST(VisioStencil, HostileFontNamesAreDroppedNotFollowed) {
  const std::string hostile = "url(" + std::string(60000, 'x');
  const std::string longest(256, 'F');
  const std::string bytes = vsdx::testing::BuildStencil(
      {{"Hostile", "master1.xml"}, {"Longest", "master2.xml"}, {"One past", "master3.xml"}},
      {{"master1.xml", vsdx::testing::MasterContents(vsdx::testing::FontBoxShape(hostile))},
       {"master2.xml", vsdx::testing::MasterContents(vsdx::testing::FontBoxShape(longest))},
       {"master3.xml", vsdx::testing::MasterContents(vsdx::testing::FontBoxShape(longest + "F"))}});
  EXPECT_LT(bytes.size(), 4096u) << "the upload stays a few KB";
  auto vf = vsdx::VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(vf) << vf.error().message();
  auto icons = ConvertStencilMasters(**vf);
  ASSERT_EQ(icons.size(), 3u);
  for (const auto& i : icons) {
    ASSERT_TRUE(i.Error.empty()) << i.Name << ": " << i.Error;
    EXPECT_NE(i.SVG.find(">t</"), std::string::npos) << i.Name << ": the text is drawn";
    EXPECT_EQ(i.SVG.find("xxxxxxxx"), std::string::npos) << i.Name;
  }
  EXPECT_EQ(icons[0].SVG.find("font-family"), std::string::npos);
  EXPECT_NE(icons[1].SVG.find("font-family=\"" + longest + "\""), std::string::npos) << icons[1].SVG.substr(0, 400);
  EXPECT_EQ(icons[2].SVG.find("font-family"), std::string::npos);
}

// What reaches the converter: in-document references and embedded rasters stay,
// everything that would fetch from elsewhere goes.
TEST(VisioSanitiser, IconSVGCases) {
  const std::string open = R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)~";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> kept, gone;
  } cases[] = {
      {"png data href", R"~(<image href="data:image/png;base64,iVBORw0KGgo="/>)~", {"<image", "data:image/png"}, {}},
      {"png data xlink", R"~(<image xlink:href="data:image/png;base64,iVBORw0KGgo="/>)~", {"<image", "data:image/png"}, {}},
      {"leading spaces", R"~(<image href="  data:image/png;base64,iVBORw0KGgo="/>)~", {"<image"}, {}},
      {"capital scheme", R"~(<image href="DATA:IMAGE/PNG;base64,iVBORw0KGgo="/>)~", {"<image"}, {}},
      {"web image", R"~(<image href="https://x.invalid/a.png"/>)~", {}, {"<image", "x.invalid"}},
      // Stricter than a plain reference check: feImage goes whatever it points at.
      {"feImage", R"~(<filter id="f"><feImage href="#r"/></filter><rect id="r"/>)~", {"<filter"}, {"feImage"}},
      {"use external", R"~(<use href="https://x.invalid/s.svg#a"/>)~", {"<use"}, {"x.invalid"}},
      {"style local gradient", R"~(<rect style="fill:url(#grad1)"/>)~", {"url(#grad1)"}, {}},
      {"style web", R"~(<rect style="fill:url('https://x.invalid/a')"/>)~", {"<rect"}, {"x.invalid"}},
      {"style blank url", R"~(<rect style="fill:url(   )"/>)~", {"<rect"}, {"url(   )"}},
      {"style element mixed case", R"~(<style>rect{fill:Url("https://x.invalid/a")}</style>)~", {}, {"x.invalid"}},
      {"svg data", R"~(<image href="data:image/svg+xml;base64,PHN2Zz4="/>)~", {}, {"svg+xml"}},
      {"prefix before data", R"~(<image href="xdata:image/png;base64,iVBORw0KGgo="/>)~", {}, {"xdata"}},
      {"script", R"~(<script>alert(1)</script><rect onclick="x()"/>)~", {"<rect"}, {"script", "onclick"}},
  };
  for (const auto& c : cases) {
    auto out = iconrender::SanitizeSVG(open + c.body + "</svg>");
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    for (const auto& k : c.kept) EXPECT_NE(out->find(k), std::string::npos) << c.name << " lost " << k << "\n" << *out;
    for (const auto& g : c.gone) EXPECT_EQ(out->find(g), std::string::npos) << c.name << " kept " << g << "\n" << *out;
  }
  EXPECT_FALSE(iconrender::SanitizeSVG("not xml at all"));
  EXPECT_FALSE(iconrender::SanitizeSVG("<!-- only a comment -->"));
}

}  // namespace
}  // namespace lantix::visio

// ---------------------------------------------------------------- stencil icons against a reader

namespace lantix::visio {
namespace {

using Pixels = vsdx::testing::Image;
constexpr auto ReadPNG = vsdx::testing::LoadPNG;

// The icon the stencil import stores for testfile3's "Process" master, drawn where a
// page holding that master has it, differs from LibreOffice's drawing of that page in
// at most 2 % of the pixels of the shape's box (the box and a margin around it).
TEST(VisioStencil, ProcessIconOfTestfile3AgainstLibreOffice) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdftoppm");
  fs::path sample = fs::path(testutil::SourceDir()) / "testdata" / "vsdx" / "testfile3.vsdx";
  std::ifstream in(sample, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stencil = vsdx::VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(stencil);
  while (!(*stencil)->Pages.empty()) (*stencil)->RemovePageByIndex(0);
  std::vector<MasterIcon> icons = ConvertStencilMasters(**stencil);
  auto icon = std::find_if(icons.begin(), icons.end(), [](const MasterIcon& m) { return m.Name == "Process"; });
  ASSERT_NE(icon, icons.end());
  ASSERT_TRUE(icon->Error.empty()) << icon->Error;
  // The page: testfile3's own, holding one instance of the master and nothing else.
  auto doc = vsdx::VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(doc);
  vsdx::Page* page = (*doc)->GetPage(0);
  ASSERT_TRUE(page);
  vsdx::XMLNode root = vsdx::RootElement(*page->xml);
  if (vsdx::XMLNode c = vsdx::FirstChild(root, "Connects")) root.remove_child(c);
  if (vsdx::XMLNode sh = vsdx::FirstChild(root, "Shapes")) root.remove_child(sh);
  const char* shape = "<Shape ID='1' Type='Shape' Master='4'><Cell N='PinX' V='5'/><Cell N='PinY' V='4'/></Shape>";
  ASSERT_TRUE(root.prepend_child("Shapes").append_buffer(shape, std::strlen(shape)));
  TempDir dir;
  fs::path pkg = dir.path / "process.vsdx";
  ASSERT_TRUE((*doc)->SaveVsdx(pkg.string()));
  CommandOutput("cd '" + dir.path.string() + "' && soffice --headless --norestore -env:UserInstallation=file://" +
                (dir.path / "profile").string() + " --convert-to pdf --outdir '" + dir.path.string() + "' '" +
                pkg.string() + "' >/dev/null 2>&1");
  ASSERT_TRUE(fs::exists(dir.path / "process.pdf")) << "LibreOffice made no PDF";
  constexpr int kDPI = 288;
  CommandOutput("pdftoppm -r " + std::to_string(kDPI) + " -singlefile -png '" + (dir.path / "process.pdf").string() +
                "' '" + (dir.path / "lo").string() + "'");
  Pixels lo = ReadPNG(dir.path / "lo.png");
  ASSERT_GT(lo.w, 0);
  // The master shape's box on the page, in inches from the top left.
  vsdx::ShapePtr inst = (*doc)->GetPage(0)->ChildShapes().at(0);
  double w = inst->Width(), h = inst->Height(), pw = page->Width(), ph = page->Height();
  double left = 5 - vsdx::toFloat(inst->CellValue("LocPinX")), top = ph - (4 - vsdx::toFloat(inst->CellValue("LocPinY")) + h);
  ASSERT_GT(w, 0);
  // The icon's own box: its drawn size is the shape's, its view box pads it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(icon->SVG, m, std::regex(R"re(viewBox="([-0-9.]+) ([-0-9.]+) ([0-9.]+) ([0-9.]+)")re")));
  double vx = std::stod(m[1]), vy = std::stod(m[2]), vw = std::stod(m[3]), vh = std::stod(m[4]);
  double per_in = icon->Width / w;  // icon units per inch
  std::string body = icon->SVG.substr(icon->SVG.find("<svg"));
  body = body.substr(body.find('>') + 1);
  body = body.substr(0, body.rfind("</svg>"));
  std::string placed = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}pt" height="{1}pt" viewBox="0 0 {0} {1}">)"
      R"(<rect width="100%" height="100%" fill="#FFFFFF"/><svg x="{2}" y="{3}" width="{4}" height="{5}" viewBox="{6} {7} {8} {9}">)",
      pw * 72, ph * 72, (left + vx / per_in) * 72, (top + vy / per_in) * 72, vw / per_in * 72, vh / per_in * 72, vx, vy,
      vw, vh);
  placed += body + "</svg></svg>";
  auto png = vsdx::RenderSVGToPNG(placed, lo.w, lo.h, 96);
  ASSERT_TRUE(png) << png.error().message();
  WriteFile(dir.path / "ours.png", *png);
  Pixels ours = ReadPNG(dir.path / "ours.png");
  ASSERT_EQ(ours.w, lo.w);
  ASSERT_EQ(ours.h, lo.h);
  int margin = kDPI / 10;
  int x0 = std::max(0, static_cast<int>(left * kDPI) - margin), x1 = std::min(lo.w - 1, static_cast<int>((left + w) * kDPI) + margin);
  int y0 = std::max(0, static_cast<int>(top * kDPI) - margin), y1 = std::min(lo.h - 1, static_cast<int>((top + h) * kDPI) + margin);
  std::size_t total = 0, differ = 0, lo_ink = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      std::uint32_t a = ours.px[static_cast<std::size_t>(y) * ours.w + x], b = lo.px[static_cast<std::size_t>(y) * lo.w + x];
      ++total;
      lo_ink += b != 0xFFFFFF;
      for (int sh : {16, 8, 0}) {
        if (std::abs(static_cast<int>((a >> sh) & 0xFF) - static_cast<int>((b >> sh) & 0xFF)) > 64) {
          ++differ;
          break;
        }
      }
    }
  }
  double share = static_cast<double>(differ) / static_cast<double>(total);
  std::cout << "  Process icon: " << fmt::format("{:.2f}", share * 100) << " % of " << total
            << " pixels of its box differ from LibreOffice\n";
  EXPECT_GT(lo_ink, 0u) << "LibreOffice drew nothing there";
  if (const char* keep = std::getenv("VSDX_KEEP_COMPARE")) {
    fs::copy_file(dir.path / "ours.png", fs::path(keep) / "process-ours.png", fs::copy_options::overwrite_existing);
    fs::copy_file(dir.path / "lo.png", fs::path(keep) / "process-lo.png", fs::copy_options::overwrite_existing);
  }
  EXPECT_LE(share, 0.02);
}

}  // namespace
}  // namespace lantix::visio

namespace lantix::visio {
namespace {

// Every master of testfile3's stencil shows its drawing inside its icon: the
// connector master, of negative height (it runs downwards), among them.
TEST(VisioStencil, IconsOfTestfile3ShowTheirDrawing) {
  fs::path sample = fs::path(testutil::SourceDir()) / "testdata" / "vsdx" / "testfile3.vsdx";
  std::ifstream in(sample, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto stencil = vsdx::VisioFile::OpenBytes(bytes);
  ASSERT_TRUE(stencil);
  while (!(*stencil)->Pages.empty()) (*stencil)->RemovePageByIndex(0);
  TempDir dir;
  std::vector<MasterIcon> icons = ConvertStencilMasters(**stencil);
  ASSERT_FALSE(icons.empty());
  bool connector = false;
  for (const MasterIcon& icon : icons) {
    ASSERT_TRUE(icon.Error.empty()) << icon.Name << ": " << icon.Error;
    auto png = vsdx::RenderSVGToPNG(icon.SVG, 100, 100, 96);
    ASSERT_TRUE(png) << icon.Name << ": " << png.error().message();
    WriteFile(dir.path / "icon.png", *png);
    Pixels im = ReadPNG(dir.path / "icon.png");
    ASSERT_EQ(im.w, 100) << icon.Name;
    // The drawn pixels (any not white, hairlines included) and the box they span.
    int ink = 0, x0 = im.w, y0 = im.h, x1 = -1, y1 = -1;
    for (int y = 0; y < im.h; ++y) {
      for (int x = 0; x < im.w; ++x) {
        std::uint32_t v = im.px[static_cast<std::size_t>(y) * im.w + x];
        if (std::min({(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF}) >= 250) continue;
        ++ink;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    int span = std::max(x1 - x0, y1 - y0) + 1;
    std::cout << "  " << icon.Name << ": " << ink << " of 10000 pixels drawn, spanning " << span << "\n";
    // Each drawing fills its icon across its longer side.
    EXPECT_GE(ink, 100) << icon.Name << "\n" << icon.SVG.substr(0, 400);
    EXPECT_GE(span, 90) << icon.Name << "\n" << icon.SVG.substr(0, 400);
    connector = connector || icon.Name == "Dynamic connector";
  }
  EXPECT_TRUE(connector) << "the stencil's connector master";
}

}  // namespace
}  // namespace lantix::visio

// ---------------------------------------------------------------- the download as a picture

namespace lantix::visio {
namespace {

// How dark the picture is at (x, y), between pixel centres read bilinearly: 0 white,
// 255 black.
double Darkness(const Pixels& im, double x, double y) {
  auto at = [&](int px, int py) {
    px = std::clamp(px, 0, im.w - 1), py = std::clamp(py, 0, im.h - 1);
    std::uint32_t v = im.px[static_cast<std::size_t>(py) * im.w + px];
    return 255 - static_cast<double>(((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3;
  };
  int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  double fx = x - x0, fy = y - y0;
  return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// How thick, in pixels, a line running along (dx, dy) through (x, y) is drawn: the ink
// met walking across it, `reach` pixels to either side, in units of the darkest point
// near by, at the step along it (within 10 pixels) where the most is met, so that a gap
// between dashes does not count as a thin line.
double Thickness(const Pixels& im, double x, double y, double dx, double dy, int reach) {
  double len = std::hypot(dx, dy);
  double ux = dx / len, uy = dy / len, nx = -uy, ny = ux;
  double peak = 0;
  for (int s = -10; s <= 10; ++s) {
    for (double i = -reach; i <= reach; i += 0.5) peak = std::max(peak, Darkness(im, x + ux * s + nx * i, y + uy * s + ny * i));
  }
  if (peak < 64) return 0;
  double best = 0;
  for (int s = -10; s <= 10; ++s) {
    double ink = 0;
    for (double i = -reach; i <= reach; i += 0.5) ink += Darkness(im, x + ux * s + nx * i, y + uy * s + ny * i) * 0.5;
    best = std::max(best, ink / peak);
  }
  return best;
}

// The topology download drawn as a PNG page draws every link as thick as LibreOffice's
// PNG of the same download does (a line of 1.44 points is about 2 pixels at 96 dpi,
// not a bar), and as our PDF of the page does at the same size.
TEST(VisioExport, PNGOfTheDownloadDrawsLinksAsLibreOfficeDoes) {
  LANTIX_REQUIRE_TOOL("soffice");
  LANTIX_REQUIRE_TOOL("pdftoppm");
  LANTIX_REQUIRE_TOOL("rsvg-convert");
  auto d = Export(FourRouters(), {});
  ASSERT_TRUE(d.vf);
  TempDir dir;
  fs::path file = dir.path / "topology.vsdx";
  WriteFile(file, d.bytes);
  CommandOutput("cd '" + dir.path.string() + "' && soffice --headless --norestore -env:UserInstallation=file://" +
                (dir.path / "profile").string() + " --convert-to png --outdir '" + dir.path.string() + "' '" +
                file.string() + "' >/dev/null 2>&1");
  Pixels lo = ReadPNG(dir.path / "topology.png");
  ASSERT_GT(lo.w, 0) << "LibreOffice made no PNG";
  const vsdx::Page& page = *d.vf->GetPage(0);
  fs::path png = dir.path / "ours.png", pdf = dir.path / "ours.pdf";
  vsdx::Status st = vsdx::ExportPagePNG(page, png.string(), {vsdx::ExportOptions{96, lo.w, lo.h}});
  ASSERT_TRUE(st) << st.error().message();
  st = vsdx::ExportPagePDF(page, pdf.string());
  ASSERT_TRUE(st) << st.error().message();
  CommandOutput("pdftoppm -scale-to-x " + std::to_string(lo.w) + " -scale-to-y " + std::to_string(lo.h) +
                " -singlefile -png '" + pdf.string() + "' '" + (dir.path / "ours-pdf").string() + "'");
  Pixels ours = ReadPNG(png), ours_pdf = ReadPNG(dir.path / "ours-pdf.png");
  if (const char* keep = std::getenv("VSDX_KEEP_COMPARE")) {
    for (const char* f : {"ours.png", "ours-pdf.png", "topology.png", "topology.vsdx"}) {
      fs::copy_file(dir.path / f, fs::path(keep) / (std::string("download-") + f), fs::copy_options::overwrite_existing);
    }
  }
  ASSERT_EQ(ours.w, lo.w);
  ASSERT_EQ(ours.h, lo.h);
  ASSERT_EQ(ours_pdf.w, lo.w);
  double per_in = lo.w / page.Width();
  int links = 0;
  for (const vsdx::ShapePtr& s : page.ChildShapes()) {
    if (!s->HasBeginX()) continue;
    double bx = s->BeginX() * per_in, by = (page.Height() - s->BeginY()) * per_in;
    double ex = s->EndX() * per_in, ey = (page.Height() - s->EndY()) * per_in;
    // A quarter of the way from each end: clear of the cost label in the middle and of
    // the pictures at the ends.
    for (double t : {0.25, 0.75}) {
      double x = bx + (ex - bx) * t, y = by + (ey - by) * t;
      double a = Thickness(ours, x, y, ex - bx, ey - by, 30), b = Thickness(lo, x, y, ex - bx, ey - by, 30);
      double c = Thickness(ours_pdf, x, y, ex - bx, ey - by, 30);
      std::cout << fmt::format("  link {} at {}: our PNG {:.1f} px thick, our PDF {:.1f}, LibreOffice {:.1f}\n", s->ID, t,
                               a, c, b);
      EXPECT_GT(b, 0.5) << "LibreOffice draws no link " << s->ID << " there";
      EXPECT_LE(std::fabs(a - b), 1) << "link " << s->ID << ": our PNG " << a << " px, LibreOffice " << b << " px";
      EXPECT_LE(std::fabs(a - c), 0.5) << "link " << s->ID << ": our PNG " << a << " px, our PDF " << c << " px";
    }
    ++links;
  }
  EXPECT_EQ(links, 4) << "the four links between r1 to r4 (r3-r4 merged)";
}

}  // namespace
}  // namespace lantix::visio
