// Rendering drawing shapes: shapes to SVG per second on one core over the sample
// packages' shapes (goal: at least 20,000), a 5,000-shape page to SVG (goal: at most
// 250 ms), and one A* route among 1,000 obstacles (goal: at most 5 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/testutil/testutil.h"
#include "vsdx/export.h"
#include "vsdx/render.h"
#include "vsdx/route.h"
#include "vsdx/vsdxfile.h"

namespace {

using namespace lantix::vsdx;
namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, not an error, so callers test the result of
// OpenBytes instead.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path Samples() { return fs::path(lantix::testutil::SourceDir()) / "testdata" / "vsdx"; }

void BM_ShapeToSVG(benchmark::State& state) {
  // Holds each opened package until the benchmark returns, so its shapes are rendered while the
  // package is still alive.
  std::vector<std::unique_ptr<VisioFile>> files;
  std::vector<ShapePtr> shapes;
  for (const auto& e : fs::directory_iterator(Samples())) {
    if (e.path().extension() != ".vsdx") continue;
    auto vf = VisioFile::OpenBytes(Read(e.path()));
    // A sample that does not open is left out without failing the run; the "shapes" counter shows
    // how many shapes were really measured.
    if (!vf) continue;
    for (const auto& p : (*vf)->Pages) {
      for (const ShapePtr& s : p->AllShapes()) shapes.push_back(s);
    }
    files.push_back(std::move(*vf));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const ShapePtr& s : shapes) {
      auto r = ShapeToSVG(s);
      // A shape that fails to render adds no bytes but still counts as an item in the rate below.
      bytes += r ? r->SVG.size() : 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * shapes.size()));
  state.counters["shapes"] = static_cast<double>(shapes.size());
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ShapeToSVG)->Unit(benchmark::kMillisecond);

// One filled rectangle, 0.3 by 0.2, with its local pin at the middle, so x and y place its centre.
// The geometry rows are fractions of width and height and return to the start to close the
// outline. Patterns cycle with the id: id 7 gets fill pattern 3 and line pattern 2.
std::string BoxXML(int id, double x, double y, int arrow) {
  auto f = [](double v) { return fmtPrec(4, v); };
  return "<Shape ID='" + std::to_string(id) + "' Type='Shape'><Cell N='PinX' V='" + f(x) + "'/><Cell N='PinY' V='" +
         f(y) + "'/><Cell N='Width' V='0.3'/><Cell N='Height' V='0.2'/><Cell N='LocPinX' V='0.15'/>"
         "<Cell N='LocPinY' V='0.1'/><Cell N='FillForegnd' V='#2E75B6'/><Cell N='FillPattern' V='" +
         std::to_string(1 + id % 5) + "'/><Cell N='EndArrow' V='" + std::to_string(arrow) +
         "'/><Cell N='LinePattern' V='" + std::to_string(1 + id % 3) + "'/>"
         "<Section N='Geometry' IX='0'><Row T='RelMoveTo' IX='1'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='2'><Cell N='X' V='1'/><Cell N='Y' V='0'/></Row>"
         "<Row T='RelLineTo' IX='3'><Cell N='X' V='1'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='4'><Cell N='X' V='0'/><Cell N='Y' V='1'/></Row>"
         "<Row T='RelLineTo' IX='5'><Cell N='X' V='0'/><Cell N='Y' V='0'/></Row></Section>"
         "<Text>R" + std::to_string(id) + "</Text></Shape>";
}

void BM_PageOf5000ShapesToSVG(benchmark::State& state) {
  auto vf = VisioFile::OpenBytes(Read(Samples() / "blue-box.vsdx"));
  if (!vf) {
    state.SkipWithError("no sample");
    return;
  }
  Page* page = (*vf)->GetPage(0);
  XMLNode root = RootElement(*page->xml);
  if (XMLNode s = FirstChild(root, "Shapes")) root.remove_child(s);
  // Connects refer to shapes by ID, and the new boxes number from 1, so old entries left here
  // could attach to them.
  if (XMLNode c = FirstChild(root, "Connects")) root.remove_child(c);
  XMLNode shapes = root.prepend_child("Shapes");
  std::string xml;
  // 100 columns by 50 rows: the last box, i = 4999, is centred at 39.8, 14.9 and so still lies
  // inside the 40 by 16 page set below.
  for (int i = 0; i < 5000; ++i) xml += BoxXML(i + 1, 0.2 + (i % 100) * 0.4, 0.2 + (i / 100) * 0.3, i % 46);
  // Parses the text as 5,000 sibling elements directly under Shapes, with no root of their own.
  shapes.append_buffer(xml.data(), xml.size());
  page->SetWidth(40);
  page->SetHeight(16);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = PageSVG(*page, true, {}).value().size();
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageOf5000ShapesToSVG)->Unit(benchmark::kMillisecond);

void BM_AStarAmong1000Obstacles(benchmark::State& state) {
  // The fixed seed repeats the same field on each run of a build, so timings stay comparable.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> pos(1, 49), size(0.2, 1.2);
  std::vector<Rect> obstacles;
  // Rejected rectangles do not count, so the field ends with exactly 1,000.
  while (obstacles.size() < 1000) {
    Rect r{pos(rng), pos(rng), size(rng), size(rng)};
    // Keep the two ends free.
    if (r.X < 2 && r.Y < 2) continue;
    if (r.X + r.Width > 47 && r.Y + r.Height > 47) continue;
    obstacles.push_back(r);
  }
  Router router(nullptr, 0.1, 0.1);
  // Set once before the loop, so the timing covers the routing alone.
  router.SetObstacles(obstacles);
  std::size_t points = 0;
  // A route across a tenth of the field, through the obstacles.
  for (auto _ : state) points = router.routeAStar({0.5, 0.5}, {5.5, 4.5}, true).size();
  state.counters["route_points"] = static_cast<double>(points);
}
BENCHMARK(BM_AStarAmong1000Obstacles)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it must stand outside the namespace; the benchmarks above register themselves
// during static initialisation, before it runs.
BENCHMARK_MAIN();
